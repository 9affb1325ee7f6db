/* iraw.h: the exported entries of the interleaved raw RGB format that no registry row
 * names (the writer) or that other readers share (the size list), and the rule for the
 * side files of a data set. */
#ifndef IRAW_H
#define IRAW_H

#include "velloran.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Lists, at level 8, the picture sizes of `size` pixels for the file named suf: the
 * square when there is one, then every factor pair with the smaller factor below the
 * root. */
KMX_API void possible_sizes(long size, const char* suf) VELR_NOEXCEPT;
/* The raw RGB writer; called with a null row it uses the "iraw" row. */
KMX_API public_imagewrite* wrimg_initiraw(const image_table* it, F_FILE* file,
                                          const char* filename) VELR_NOEXCEPT;

#ifdef __cplusplus
}

#include <string>

/* The root of a data set: the name without its extension (the side-file rule of
 * sidefile_int.h), or the whole name when it has none. */
std::string IrawRoot(const std::string& name);
#endif

#endif
