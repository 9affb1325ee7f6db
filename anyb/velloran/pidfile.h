/* pidfile.h: the EBCDIC field routines of the patent image data reader, exported by
 * kmxiany (each takes a cursor into a record header and advances it past the field), and the
 * switch of the reader's side files. */
#ifndef KMX_VELLORAN_PIDFILE_H
#define KMX_VELLORAN_PIDFILE_H

#include <stdint.h>

#include "velloran.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Translates n EBCDIC bytes into dest (which holds n + 1 bytes) and ends it with a NUL. */
KMX_API void CopyFromEBCDIC(char* dest, const unsigned char** cursor, int32_t n) VELR_NOEXCEPT;
/* The decimal value of n EBCDIC bytes (at most 21 are read): leading blanks are skipped and
 * reading stops at the first byte that is not a digit. */
KMX_API long EBCDICToInt(const unsigned char** cursor, int32_t n) VELR_NOEXCEPT;
/* A 2- or 4-byte big-endian unsigned integer; 0 for other widths. */
KMX_API long BinaryBytesToLong(const unsigned char** cursor, int32_t n) VELR_NOEXCEPT;
/* Whether the reader writes its side files into the current directory: the header dump
 * "pid_header.txt" and, with MAKEPIDS set, one file per document of a file of several. 0, the
 * default, writes none: inside a database server the current directory is the cluster's data
 * directory. The any2any program turns them on (nonzero) for the person converting. */
KMX_API void SetPIDSideFiles(int32_t on) VELR_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
