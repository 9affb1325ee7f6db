// imgread_int.h: the read pipeline's internal operations (the filters' parameter records
// come from velrfilt.h).
//
// The reader API (imgread.cpp) positions a page, computes each plane's target and, on
// the first read, builds the per-plane filter stacks: model recipes across planes and,
// for one plane at a time, the step sequence crop, rotation, resolution, size, bits per
// sample, photometric and compression (pipeline.cpp). Every install goes through
// AddFilterToTop, which names the filter for the diagnostics.
#ifndef IMGREAD_INT_H
#define IMGREAD_INT_H

#include <cstdint>

#include "velloran.h"
#include "velrfilt.h"

namespace kmx::velloran {

// The quarter-turn table: entry [cur][want] is the turn that takes orientation cur to
// want (1 left, 2 right, 3 half).
int32_t quarterTurn(int32_t cur, int32_t want) noexcept;

// Whether a plane read through the filters can be delivered in `format` (the coders, run
// ends, the LZW variants, PostScript and RLE8X run lengths, JBIG by name, raster): BMP's RLE8,
// RLE4, PackBits and JPEG data are decoded but not made again.
bool ReadEncodes(int32_t format) noexcept;

// A page scaled to an exact size. A resolution is a whole number of dots an inch, so the
// ratio of two resolutions rarely gives the size a caller asked for; a caller that scales
// to a size (the conversion command's -x, -y and -s) names the resolution it asks for and
// the size in pixels that resolution stands for. Each direction on its own: a request whose
// horizontal resolution is `hres` scales the planes to `width` pixels (in the requested
// orientation), and likewise `vres` and `height`; -1 where nothing is set. Another
// resolution is scaled by the ratio as before.
struct ScaledSize {
  int32_t hres = -1;
  int32_t width = -1;
  int32_t vres = -1;
  int32_t height = -1;
};

// Sets (or, with the default, forgets) the exact size of the reader's pages; IrdClose
// forgets it too.
void SetScaledSize(const public_imageread* pi, const ScaledSize& size) noexcept;
// The exact size set for the reader (all -1 when none).
ScaledSize ScaledSizeOf(const public_imageread* pi) noexcept;
// The width (height) the request `want` scales the reader's planes to: the exact size when
// want's resolution is the one it was set for, else -1.
int32_t ExactWidth(const public_imageread* pi, const image_transform* want) noexcept;
int32_t ExactHeight(const public_imageread* pi, const image_transform* want) noexcept;

// A side of `side` pixels at resolution `stored` read at `wanted`: side x wanted / stored (as
// stored when `stored` is unknown, 0 or less), in single precision and cut towards zero, into
// *out; false, *out untouched, when that is no int (a hostile file's 2 dpi asked at 32767).
bool ScaledSide(int32_t side, int32_t wanted, int32_t stored, int32_t* out) noexcept;

}  // namespace kmx::velloran

extern "C" {

// Computes the target f of one stored plane t under the request w: 0, or -6 when a side at the
// resolution asked lies beyond an int (refused as a plane above the library's limit).
int32_t PreCalcFilters(public_imageread* pi, const image_transform* t, image_transform* f,
                       const image_transform* w) noexcept;
// Builds the filters of the positioned page: 0 or the first negative result.
int32_t OpenReadFilters(public_imageread* pi) noexcept;
// Closes, for planes 5 down to 0, every filter from the top down to index first.
int32_t CloseReadFilters(public_imageread* pi, int32_t first) noexcept;
// Reports the built configuration at level 0.
void PrintReadFilters(public_imageread* pi) noexcept;
// Adds a model stage of nplanes planes of model: 0, or -1 when five stages exist.
int32_t AddModelToTop(public_imageread* pi, int32_t nplanes, int32_t model) noexcept;
// Opens desc on the plane's top stream (none when the plane has none) and makes it the
// new top: 0, or -1 when the open fails or the plane already holds ten filters.
int32_t AddFilterToTop(public_imageread* pi, int32_t plane, filter* desc, void* parms,
                       const char* name) noexcept;
// Steps one plane from cur to want; cur ends as what the plane delivers.
int32_t OpenPlaneFilters(public_imageread* pi, int32_t plane, image_transform* cur,
                         const image_transform* want) noexcept;
int32_t InsertCropFilter(public_imageread* pi, int32_t plane, image_transform* cur,
                         const image_transform* want) noexcept;
int32_t InsertRotateFilter(public_imageread* pi, int32_t plane, image_transform* cur,
                           const image_transform* want) noexcept;
int32_t InsertScaleFilter(public_imageread* pi, int32_t plane, image_transform* cur,
                          const image_transform* want) noexcept;
int32_t InsertPadFilter(public_imageread* pi, int32_t plane, image_transform* cur,
                        const image_transform* want) noexcept;
int32_t InsertBPSFilter(public_imageread* pi, int32_t plane, image_transform* cur,
                        const image_transform* want) noexcept;
int32_t InsertPhotoFilter(public_imageread* pi, int32_t plane, image_transform* cur,
                          const image_transform* want) noexcept;
int32_t InsertFormatFilter(public_imageread* pi, int32_t plane, image_transform* cur,
                           int32_t format) noexcept;
// Runs the format step only when cur's format differs from format.
int32_t ChkDecodeFilter(public_imageread* pi, int32_t plane, image_transform* cur, int32_t format) noexcept;
// Runs the bits step to 8 only when cur is not 8 bits per sample.
int32_t ChkBPS8Filter(public_imageread* pi, int32_t plane, image_transform* cur) noexcept;

// Memory and callback sources (memfile.cpp).

public_imageread* index_memfile(const image_table* it, unsigned char* pgbuffer, int32_t pglen,
                                const image_transform* pgtrans) noexcept;
public_imageread* index_callfile(const image_table* it, velr_readcallback ReadCallback, void* env,
                                 const image_transform* pgtrans) noexcept;

// Installs the base filters of a freshly opened reader and clears its request.
void IrdCompleteOpen(public_imageread* pi) noexcept;
}

#endif
