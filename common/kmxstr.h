// kmxstr.h: small text and number utilities shared by the system's programs: the
// re-entrant tokenizer, case-blind comparison, in-place case conversion, zero-filled
// numbers, IString formatting (strip, compress, repeat, justify, centre) and byte reversal
// of 16- and 32-bit values.
//
// Every function works only on its arguments and may be called from any thread.
#ifndef KMXSTR_H
#define KMXSTR_H

#include <cstdint>

#include "istring.h"
#include "kmxapi.h"

extern "C" {

// Next token of a scan whose position is kept in *save, so several scans can run at once.
// A non-null str starts a new scan of str. Delimiters (any character of chs) before the
// token are skipped; the delimiter that ends the token is overwritten with a NUL. Returns the
// token's start, or null when save or chs is null or no token remains.
KMX_API char* _bestStrtok(char* str, const char* chs, char** save) noexcept;

// Compares without regard to the case of letters: negative, zero or positive. A proper
// prefix sorts first. A null string sorts before every other string.
KMX_API int strcompare(const char* str1, const char* str2) noexcept;

// Change the letters of str to upper / lower case in place (other bytes unchanged) and
// return str; a null str is returned as it is.
KMX_API char* convertToUpper(char* str) noexcept;
KMX_API char* convertToLower(char* str) noexcept;

// Writes value into buffer with at least `columns` digits, zero-filled ("%0*.*ld" with
// columns as width and precision: 7 in 4 columns is 0007, -7 is -0007), and returns
// buffer. buffer must hold max(columns, 20) + 2 bytes.
KMX_API char* _bestPadInt(char* buffer, long value, long columns) noexcept;

// The value with its bytes in reverse order, whatever the host's byte order.
KMX_API int16_t swap_int16(int16_t value) noexcept;
KMX_API uint16_t swap_uint16(uint16_t value) noexcept;
KMX_API int32_t swap_int32(int32_t value) noexcept;
KMX_API uint32_t swap_uint32(uint32_t value) noexcept;
}

// Which ends strip() cleans.
enum StripFlag {
  stripLeadingX = 1,
  stripTrailingX = 2,
  stripBoth = 3,
};

// str without the white space at the start (bit 1 of flags) and/or at the end (bit 2).
KMX_API IString strip(const IString& str, StripFlag flags);
// str stripped at both ends, with every inner run of white space replaced by one blank.
KMX_API IString compress(const IString& str);
// str repeated count times.
KMX_API IString copies(const IString& str, uint32_t count);
// Exactly width characters: a longer str is cut to its first width characters; a shorter
// one is padded with pad after it (leftJustify), before it (rightJustify), or on both sides
// with (width - length) / 2 before and the rest after (center).
KMX_API IString leftJustify(const IString& str, uint32_t width, char pad);
KMX_API IString rightJustify(const IString& str, uint32_t width, char pad);
KMX_API IString center(const IString& str, uint32_t width, char pad);

#endif
