/* iax.h: the exported entry of the IAX data set format that no registry row names (the
 * writer). */
#ifndef IAX_H
#define IAX_H

#include "velloran.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The IAX data set writer; called with a null row it uses the "iax1" row. */
KMX_API public_imagewrite* wrimg_initiax1(const image_table* it, F_FILE* file,
                                          const char* filename) VELR_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
