/* pidfile.h: the EBCDIC field routines of the patent image data reader, exported by
 * kmxiany. Each takes a cursor into a record header and advances it past the field. */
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

#ifdef __cplusplus
}
#endif

#endif
