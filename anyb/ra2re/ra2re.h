/* ra2re.h: conversion between packed bilevel rows and run-end lines, and the trace
 * routines of the conversion's internal checks.
 *
 * Packed rows: one bit per pixel, 1 black, the first pixel in the high bit of the first
 * byte. Encline buffer: RLBufferHeader, then the transition positions in increasing
 * order (the line starts white; the last position is the line's length, written twice
 * when their number is odd, so they form black-start/black-end pairs), then two more
 * copies of the last position. An all-white line of width W: 16, 0, 0, 0, W, W, W, W.
 */
#ifndef ANYB_RA2RE_RA2RE_H
#define ANYB_RA2RE_RA2RE_H

#include <stdarg.h>
#include <stdint.h>

#include "kmxapi.h"

#ifdef __cplusplus
#define RA2RE_NOEXCEPT noexcept
#else
#define RA2RE_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t byte;
typedef uint16_t halfword;
typedef uint16_t PelPosition; /* a pixel position within a line */

typedef struct RLBufferHeader {
  halfword CountInBytes; /* the whole buffer in bytes, header and terminators included */
  halfword zero1, zero2, zero3;
} RLBufferHeader;

struct F_FILE;

/* Leading zero (one) bits of a byte before its first one (zero) bit; 8 for 0 (255). */
KMX_API extern const byte leadingZeroes[256];
KMX_API extern const byte leadingOnes[256];
/* The tables are constant data: nothing to do; returns 1. */
KMX_API int initializelookuptable(void) RA2RE_NOEXCEPT;

/* Transitions of the pixels from bit startbit (0 = high bit) of the first byte to bit
 * stopbit of the last, counted from the first converted pixel, written from runs[0],
 * followed by the line length. Returns the number of positions, the length included.
 * The row is not modified. runs must hold 8 * NumberOfBytes + 1 positions. */
KMX_API int32_t ScanlineToRunEnds(int32_t NumberOfBytes, int32_t startbit, int32_t stopbit,
                                  const byte* StartByte, PelPosition* runs) RA2RE_NOEXCEPT;
/* Transitions of count whole bytes, starting at position OutputStart[0] with colour
 * *StartColorP (0 white, 1 black); then the position after the last byte (not counted).
 * Stores the colour of the last pixel back; returns the number of transitions. */
KMX_API int32_t FullBytesToRunEnds(int32_t count, const byte* ScanLineStart, PelPosition* OutputStart,
                                   int32_t* StartColorP) RA2RE_NOEXCEPT;
/* A whole encline buffer at header; returns the positions written, terminators included. */
KMX_API int32_t ScanlineToEnclineREBuffer(int32_t NumberOfBytes, int32_t startbit, int32_t stopbit,
                                          const byte* StartByte, RLBufferHeader* header) RA2RE_NOEXCEPT;
/* The encline buffer of Nbits pixels of a row from pixel startbit; returns CountInBytes. */
KMX_API int32_t ConvertScanlineToEnclineRE(const byte* scanlineP, int32_t startbit, int32_t Nbits,
                                           RLBufferHeader* header) RA2RE_NOEXCEPT;
/* The packed row of nruns positions taken as (black start, black end) pairs; returns the
 * number of pairs. A row of W pixels fills (W + 7) / 8 bytes. */
KMX_API int32_t NaiveOneBufferRE2Raster(int32_t nruns, const PelPosition* pairs, byte* output) RA2RE_NOEXCEPT;
/* The packed row of an encline buffer; returns the number of pairs. */
KMX_API int32_t ReallyBasicEnclineBuffer2RasterLine(const RLBufferHeader* header,
                                                    byte* scanline) RA2RE_NOEXCEPT;

/* Trace routines. */
KMX_API void traceInit(const char* name) RA2RE_NOEXCEPT;
KMX_API int32_t Trace(const char* culprit, const char* format, ...) RA2RE_NOEXCEPT
    __attribute__((format(printf, 2, 3)));
KMX_API void traceAbort(void) RA2RE_NOEXCEPT __attribute__((noreturn));
KMX_API struct F_FILE* traceGetTraceFile(void) RA2RE_NOEXCEPT;
KMX_API void traceTurnOnIndenting(void) RA2RE_NOEXCEPT;
KMX_API void traceTurnOffIndenting(void) RA2RE_NOEXCEPT;
KMX_API int32_t traceIncrementIndentLevel(void) RA2RE_NOEXCEPT;
KMX_API int32_t traceDecrementIndentLevel(void) RA2RE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
