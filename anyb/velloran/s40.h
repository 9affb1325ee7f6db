/* s40.h: the exported entries of the St.40 standard image reader, which no registry row
 * names. Called with a null row they use the "s40" row. */
#ifndef S40_H
#define S40_H

#include "velloran.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when the stream's first 256 bytes hold "IM2" at offset 184, else -1. */
KMX_API int peek_s40(const image_table* it, const char* filename, F_FILE* filep) VELR_NOEXCEPT;
KMX_API public_imageread* index_s40file(const image_table* it, const char* filename) VELR_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
