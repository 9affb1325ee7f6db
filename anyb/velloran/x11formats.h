/* x11formats.h: the exported entries of the X11 window dump format, which no registry
 * row names. Called with a null row they use the "xwd" row. */
#ifndef X11FORMATS_H
#define X11FORMATS_H

#include "velloran.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One 12-byte colour record of a window dump. */
typedef struct xwd_colour_record {
  uint32_t pixel;
  uint16_t red, green, blue;
  uint8_t flags;
  uint8_t pad;
} xwd_colour_record;

/* 256 colour records for callers; the reader and writer do not use them. */
KMX_API extern xwd_colour_record XWDColor[256];

KMX_API public_imageread* index_xwdfile(const image_table* it, const char* filename) VELR_NOEXCEPT;
KMX_API public_imagewrite* wrimg_initxwd(const image_table* it, F_FILE* file,
                                         const char* filename) VELR_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
