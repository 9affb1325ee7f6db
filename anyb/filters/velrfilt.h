/* velrfilt.h: the raster filters of the image conversion library.
 *
 * Each plane of an open reader is a stack of filter streams: at the bottom the base
 * filter VelLoranFilter, which pulls the plane's bytes from the format reader, and above
 * it raster filters that change compression, colour model, bits per sample, orientation,
 * size and extent. A raster filter is a filter descriptor (filtsys.h): its open takes a
 * parameter record of its own type, copies it into a private work record (the caller
 * may reuse its record afterwards) and keeps the stream underneath; its close frees the
 * work record and never closes the stream underneath. Bilevel rows are packed 8 pixels
 * to a byte, the first in the most significant bit, each row padded to a whole byte;
 * gray and colour samples are one byte each.
 *
 * Multi-plane filters (LUT2RGB, RGB2LUT, BW2LUT) serve several plane streams from one
 * shared work record: the stream opened with a null basefd makes it, the others name
 * that stream as basefd.
 *
 * Divisions: the registry and the base filter; colour model and bit depth; geometry;
 * dither and halftone; decode and encode; run-end lines; LZW and GIF-LZW.
 */
#ifndef VELRFILT_H
#define VELRFILT_H

#include <stdint.h>

#include "filtsys.h"
#include "kmxapi.h"
#include "velloran.h"

#ifdef __cplusplus
#define VELRFILT_NOEXCEPT noexcept
extern "C" {
#else
#define VELRFILT_NOEXCEPT
#endif

/* ---- Registry and base filter ----------------------------------------------------- */

/* The 33 raster filters by name, null-terminated; the list F_init takes. */
#define VELR_FILTER_COUNT 33
KMX_API extern namedfilter* filterlist[VELR_FILTER_COUNT + 1];
/* The registry name of the descriptor serving f, or "UnknownFilter". */
KMX_API const char* GetFilterName(F_FILE* f) VELRFILT_NOEXCEPT;

/* Base filter: the rows of one plane from the format reader. */
typedef struct velrflt_param {
  int32_t plane;
  public_imageread* pi;
} velrflt_param;
KMX_API extern filter VelLoranFilter;
int VelrOpen(F_FILE* f, void* parms) VELRFILT_NOEXCEPT;
int VelrRead(F_FILE* f, unsigned char* dest, int count) VELRFILT_NOEXCEPT;
int VelrClose(F_FILE* f) VELRFILT_NOEXCEPT;
/* Starts a base stream over on its reader's page, just positioned: nothing of it delivered. */
void VelrRestart(F_FILE* f) VELRFILT_NOEXCEPT;

/* A descriptor with no operations: a stream on it delivers nothing. */
KMX_API extern filter VelrBitpadFilter;

/* Entry of a multi-plane filter's shared record that a plane stream's envP points at. */
typedef struct base_S {
  void* work_P;  /* the shared record */
  int32_t plane; /* the plane this stream delivers */
} base_S;

/* ---- Colour model and bit depth ---------------------------------------------------- */

/* Bilevel to 8-bit gray, reducing s x s blocks (s = scalefactor when 1 to 3, else 4). */
typedef struct grayflt_param {
  int32_t height_in;
  int32_t width_in; /* pixels */
  int32_t width_out;
  int16_t scalefactor;
} grayflt_param;
KMX_API extern filter VelrGrayFilter;

/* Inverts every bit (photometric change); the record is kept but not used. */
typedef struct flipflt_param {
  int32_t width;
  int32_t height;
  int16_t bitsPerSample;
  int16_t photometric;
} flipflt_param;
KMX_API extern filter VelrFlipFilter;

/* RGB planes to gray: (299 R + 587 G + 114 B) / 1000. */
typedef struct clr2bwflt_param {
  int16_t bitsPerSample;
  F_FILE* redfd;
  F_FILE* grnfd;
  F_FILE* blufd;
} clr2bwflt_param;
KMX_API extern filter VelrClr2bwFilter;

/* CMYK planes to gray. */
typedef struct cmyk2bwflt_param {
  int16_t bitsPerSample;
  F_FILE* cynfd;
  F_FILE* magfd;
  F_FILE* yelfd;
  F_FILE* blkfd;
} cmyk2bwflt_param;
KMX_API extern filter VelrCmyk2bwFilter;

/* A bilevel colour plane and a black plane to one bilevel plane. */
typedef struct blackflt_param {
  int16_t bitsPerSample;
  int32_t width;
  int32_t height;
  F_FILE* clrfd;
  F_FILE* blkfd;
} blackflt_param;
KMX_API extern filter VelrBlackFilter;

/* Palette indices (the stream underneath) to gray by the palette on lutfd. */
typedef struct lut2bwflt_param {
  int16_t bitsPerSample;
  F_FILE* imagefd;
  F_FILE* lutfd;
} lut2bwflt_param;
KMX_API extern filter VelrLut2bwFilter;

/* Palette indices to R, G, B planes (one stream per plane). */
typedef struct lut2rgbflt_param {
  int16_t bitsPerSample;
  F_FILE* basefd; /* null for the first plane's stream */
  int32_t width;
  int32_t height;
  int32_t plane;
  F_FILE* imagefd;
  F_FILE* lutfd; /* null: a gray ramp, or no palette at 1 bit per sample */
} lut2rgbflt_param;
KMX_API extern filter VelrLut2rgbFilter;

/* RGB planes to at most 256 palette colours: plane 0 the indices, plane 1 the palette. */
typedef struct rgb2lutflt_param {
  int16_t bitsPerSample;
  F_FILE* redfd;
  F_FILE* grnfd;
  F_FILE* blufd;
  F_FILE* basefd; /* null for the first plane's stream */
  int32_t plane;
  int32_t width;
  int32_t height;
} rgb2lutflt_param;
KMX_API extern filter VelrRgb2lutFilter;

/* Gray or bilevel plane plus a ramp palette: plane 0 the image, plane 1 768 bytes. */
typedef struct bw2lutflt_param {
  int16_t bitsPerSample;
  F_FILE* basefd; /* null for the first plane's stream */
  int32_t width;
  int32_t height;
  int32_t plane;
  int32_t photometric;
  F_FILE* imagefd;
} bw2lutflt_param;
KMX_API extern filter VelrBw2lutFilter;

/* ---- Geometry ---------------------------------------------------------------------- */

/* Crop and pad to width_out x height_out at (x_origin, y_origin). */
typedef struct cropflt_param {
  int32_t height_in;
  int32_t width_in;
  int32_t height_out;
  int32_t width_out;
  int32_t y_origin;
  int32_t x_origin;
  int16_t bitsPerSample;
  int16_t pad_value;     /* low byte pads */
  int16_t bleed_padding; /* 1: the right margin repeats the last byte written */
} cropflt_param;
KMX_API extern filter VelrCropFilter;

/* Quarter and half turns of 8-bit planes: 1 counter-clockwise, 2 clockwise, 3 half. */
typedef struct rotateflt_param {
  int32_t width; /* of the input plane, bytes */
  int32_t height;
  int32_t function;
} rotateflt_param;
KMX_API extern filter VelrRotateFilter;

/* Area-averaging resize of 8-bit planes. */
typedef struct scalingflt_param {
  int32_t old_width;
  int32_t old_height;
  int32_t new_width;
  int32_t new_height;
} scalingflt_param;
KMX_API extern filter VelrScalingFilter;

/* Doubles every line. */
typedef struct scaleflt_param {
  int32_t bytesperline;
  int16_t yscale; /* not used */
} scaleflt_param;
KMX_API extern filter VelrScaleFilter;

/* ---- Dither and halftone ------------------------------------------------------------ */

/* 8-bit gray to bilevel by an 8 x 8 ordered-dither matrix. */
typedef struct ditherflt_param {
  int32_t width;
  int32_t height;
  int16_t bitsPerSample;
} ditherflt_param;
KMX_API extern filter VelrDitherFilter;

/* 8-bit gray to bilevel by a clustered halftone screen, resizing at the same time.
 * The environment variable HALFTONE_PSIZE (decimal) replaces psize in this record. */
typedef struct ht_parms {
  int32_t inrows;
  int32_t incols;
  uint8_t minimum;
  uint8_t maximum;
  uint8_t negative;
  uint8_t contrast;
  int32_t psize;   /* cell size 1 to 63; 0 keeps the default 2 */
  int32_t outrows; /* 0 or less: the input size */
  int32_t outcols;
} ht_parms;
KMX_API extern filter VelrHalftoneFilter;

/* ---- Decode and encode filters ------------------------------------------------------ */

/* Parameters of the decoders (bilevel coders, RLE8, zero-byte runs, LZW and GIF-LZW) and
 * of the run-end decoder and gray reduction. Each filter uses the fields its comment
 * names; the run-end gray reduction writes xnew and ynew back into the caller's record. */
typedef struct decodeflt_param {
  int32_t width;  /* pixels (GIF: bytes per row) */
  int32_t height; /* rows; below 1: not known (the bilevel decoder) */
  int16_t bitsPerSample;
  int16_t alg;    /* coder algorithm code: 0 to 4, 6, or -1 (ABIC) */
  int16_t yscale; /* each decoded line written yscale times (0: once) */
  int16_t id;
  int16_t is_tiff;       /* LZW: an end code may be followed by the next strip */
  int16_t is_gif;        /* LZW: the GIF variant */
  int16_t is_interlaced; /* GIF: rows stored in the four interlace passes */
  int16_t wantrunends;   /* bilevel decoder: deliver run-end lines instead of rows */
  int16_t xreduction;    /* run-end gray reduction factors */
  int16_t yreduction;
  int16_t xnew; /* written by the gray reduction: output width and height */
  int16_t ynew;
  int16_t photometric; /* gray reduction: nonzero inverts (0 white) */
  const char* what;    /* decoders: the format's keyword, naming it where its data end (null: none) */
} decodeflt_param;

/* Parameters of the bilevel encoder, the run-end encoder and the GIF encoder (width:
 * bytes per row, height: rows). */
typedef struct encodeflt_param {
  int32_t width;
  int32_t height;
  int16_t alg;        /* coder algorithm code, as for decodeflt_param */
  int16_t userunends; /* 1: the input already is run-end lines */
} encodeflt_param;

/* PostScript run-length encoding; the filter keeps a pointer to the caller's record. */
typedef struct psrle_param {
  int32_t id;
} psrle_param;

KMX_API extern filter VelrDecodeFilter;  /* decodeflt_param: bilevel rows or run-end lines */
KMX_API extern filter VelrEncodeFilter;  /* encodeflt_param: coded bytes */
KMX_API extern filter VelrDrle8Filter;   /* decodeflt_param: RLE8, lines delivered bottom first */
KMX_API extern filter VelrDrle8xFilter;  /* decodeflt_param: RLE8, lines in stored order */
KMX_API extern filter VelrErle8xFilter;  /* no parameters: (count, value) pairs */
KMX_API extern filter VelrDzbyteFilter;  /* decodeflt_param: zero-byte runs */
KMX_API extern filter VelrPsrleFilter;   /* psrle_param: PostScript RunLengthEncode */
KMX_API extern filter Ascii85Decode;     /* no parameters */
KMX_API extern filter Ascii85Encode;     /* no parameters: write side, or read side by reveal */
KMX_API extern filter VelrDecJbigFilter; /* refuses every open */
KMX_API extern filter VelrEncJbigFilter; /* refuses every open */

/* ---- Run-end filters ------------------------------------------------------------------ */

/* Rotation of run-end images by quarter turns between two orientation codes. */
typedef struct runrotateparam {
  int32_t width; /* of the stored image */
  int32_t height;
  int32_t startrotate;
  int32_t finishrotate;
  int32_t swaph_v; /* written by the filter: 1 when width and height are exchanged */
} runrotateparam;

/* Exchange of black and white in run-end lines. */
typedef struct runflipparam {
  int32_t width;
  int32_t height;
} runflipparam;

KMX_API extern filter VelrRunDecodeFilter; /* decodeflt_param: run-end lines to rows */
KMX_API extern filter VelrRunEncodeFilter; /* encodeflt_param: rows to run-end lines */
KMX_API extern filter VelrRunToGrayFilter; /* decodeflt_param: to 8-bit gray, reducing */
KMX_API extern filter VelrRunScaleFilter;  /* scalingflt_param */
KMX_API extern filter VelrRunCropFilter;   /* cropflt_param (padding is white) */
KMX_API extern filter VelrRunRotateFilter; /* runrotateparam */
KMX_API extern filter VelrRunFlipFilter;   /* runflipparam */

/* 1 when line is a well-formed run-end line of the width: at least three positions, the
 * three header words 0, the last three words equal to width, the words after the byte
 * count non-decreasing and the byte count no more than the longest line of the width;
 * else 0. */
KMX_API int VerifyRunline(const uint16_t* line, int32_t width) VELRFILT_NOEXCEPT;

/* ---- LZW and GIF-LZW -------------------------------------------------------------------- */

KMX_API extern filter VelrDeclzwFilter; /* decodeflt_param (null: TIFF) */
KMX_API extern filter VelrEnclzwFilter; /* no parameters: TIFF LZW */
KMX_API extern filter VelrEncGifFilter; /* encodeflt_param: width bytes per row, height rows */
/* The initial code width of the next VelrEncGifFilter (minimum code size + 1); its first
 * read takes it and sets it back to 9. */
KMX_API extern int32_t glb_init_bps;
/* Whether LZW data held in memory, as a reader hands them out stored (GIF: the code size
 * byte, the sub-blocks and their terminator; TIFF: a strip), decode to the whole plane p
 * describes (width, height, bitsPerSample, is_gif, is_tiff, is_interlaced, what), as
 * VelrDeclzwFilter decodes them: 0 when they do; else the failure that filter meets, the person
 * converting told where and why in the same words: -8 when the data end before the plane's last
 * pixel, -1 when they hold a code the table does not, -2 when memory is short. */
KMX_API int32_t VelrLzwCheck(const unsigned char* data, int64_t n,
                             const decodeflt_param* p) VELRFILT_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
