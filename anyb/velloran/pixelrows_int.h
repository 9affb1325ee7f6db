// pixelrows_int.h: reading a positioned page as whole pixels, the samples of a pixel side
// by side as the file holds them, for the writers that take them so (JPEG, PNM, TIFF).
//
// A page read plane by plane is split into planes by its reader and joined again by such a
// writer. When nothing stands between the stored planes and what the writer asked for (no
// filter above the base streams, no model stage) and the format can hand out its pixels
// whole, the writer takes them from the format directly. The bytes are those the planes
// would deliver, in the same order.
#ifndef KMX_VELLORAN_PIXELROWS_INT_H
#define KMX_VELLORAN_PIXELROWS_INT_H

#include <cstdint>

#include "velloran.h"

namespace kmx::velloran {

// A format's source of whole pixels of the positioned page: up to `pixels` pixels from where
// the last call stopped, into buffer (pixels x samples bytes). The pixels copied: fewer at the
// page's end or where the file ends early, 0 after it, negative on an error.
using PixelRead = int32_t (*)(public_imageread* pi, unsigned char* buffer, int32_t pixels);

// One format's offer: its pixel source when the reader is the format's, the positioned page
// is stored as `samples` 8-bit samples a pixel and no plane has been read; null otherwise.
using PixelOffer = PixelRead (*)(public_imageread* pi, int32_t samples);

// The offers of the formats that can (pnmread.cpp, jpeg.cpp, tiffread.cpp: TIFF pages of
// 8-bit gray or chunky RGB pixels that the reader decodes).
PixelRead PnmPixelOffer(public_imageread* pi, int32_t samples) noexcept;
PixelRead JpegPixelOffer(public_imageread* pi, int32_t samples) noexcept;
PixelRead TiffPixelOffer(public_imageread* pi, int32_t samples) noexcept;

// The pixels of one strip of the positioned page of a TIFF reader (0 for another reader):
// reads of whole strips, from the start of one, are decoded straight into the caller's
// buffer, so a caller that reads a multiple of them copies nothing more.
int32_t TiffPixelRun(public_imageread* pi) noexcept;

// The pixel source of the positioned page when the page is read as stored in `samples`
// planes (1 gray, 3 RGB) with nothing between them and the caller; null when the caller
// reads plane by plane. Builds the page's filters first (as the first IrdRead does).
PixelRead PixelSource(public_imageread* pi, int32_t samples) noexcept;

}  // namespace kmx::velloran

#endif
