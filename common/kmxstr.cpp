// kmxstr.cpp: tokenizer, case-blind comparison and conversion, zero-filled numbers, IString
// formatting and byte reversal.
#include "kmxstr.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" KMX_API char* _bestStrtok(char* str, const char* chs, char** save) noexcept {
  // Without save or chs there is no scan position or delimiter set, so nothing is read or written.
  if (!save || !chs) return nullptr;
  // A null str continues from where the previous call left *save.
  if (str) *save = str;
  char* p = *save;
  // A finished scan, or one never started, yields no token.
  if (!p || *p == '\0') return nullptr;
  p += std::strspn(p, chs);
  char* token = p;
  p += std::strcspn(p, chs);
  // A delimiter that ends the token becomes its NUL and the next scan starts after it; at the
  // string's end *save stays on the NUL, so the next call returns null. With "a,,b" and chs ",":
  // first "a", then the second "," is skipped and "b" comes back.
  if (*p != '\0') {
    *p = '\0';
    *save = p + 1;
  } else {
    *save = p;
  }
  // Only delimiters were left (say ",," after the last token), so token points at the NUL and null
  // is returned.
  return *token ? token : nullptr;
}

extern "C" KMX_API int strcompare(const char* str1, const char* str2) noexcept {
  // Exactly one null: that side compares lower (-1 or 1); both null: 0.
  if (!str1 || !str2) return (str1 ? 1 : 0) - (str2 ? 1 : 0);
  const auto* a = reinterpret_cast<const unsigned char*>(str1);
  const auto* b = reinterpret_cast<const unsigned char*>(str2);
  for (; *a && *b; ++a, ++b) {
    // Bytes go through unsigned char so values above 127 are valid toupper arguments; "abc"
    // against "ABD" gives 'C' - 'D' = -1.
    const int d = std::toupper(*a) - std::toupper(*b);
    if (d != 0) return d;
  }
  // Reached when one string ends: "ab" against "abc" gives 0 - 'c', negative.
  return static_cast<int>(*a) - static_cast<int>(*b);
}

extern "C" KMX_API char* convertToUpper(char* str) noexcept {
  if (str) {
    for (char* p = str; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  }
  return str;
}

extern "C" KMX_API char* convertToLower(char* str) noexcept {
  if (str) {
    for (char* p = str; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  }
  return str;
}

// The existing comment's claim does not match this code; columns also sets the width, so negative
// numbers are space-filled: 7 in 4 columns is 0007, but -7 in 5 columns gives " -0007" (six
// characters, not zero-filled to five).
extern "C" KMX_API char* _bestPadInt(char* buffer, long value, long columns) noexcept {
  if (!buffer) return buffer;
  const int c = static_cast<int>(columns);
  // The system's format is "%0*.*d"; with the precision equal to the width the digits
  // already fill the width, so the zero flag (which printf ignores with a precision) is
  // left out and the result is the same.
  std::sprintf(buffer, "%*.*ld", c, c, value);
  return buffer;
}

extern "C" KMX_API int16_t swap_int16(int16_t value) noexcept {
  return static_cast<int16_t>(swap_uint16(static_cast<uint16_t>(value)));
}

extern "C" KMX_API uint16_t swap_uint16(uint16_t value) noexcept {
  // 0x1234 gives 0x12 | 0x3400 (the cast drops the higher bits), that is 0x3412.
  return static_cast<uint16_t>((value >> 8) | (value << 8));
}

extern "C" KMX_API int32_t swap_int32(int32_t value) noexcept {
  return static_cast<int32_t>(swap_uint32(static_cast<uint32_t>(value)));
}

extern "C" KMX_API uint32_t swap_uint32(uint32_t value) noexcept {
  // Each byte is shifted to its mirrored place and masked: 0x11223344 becomes 0x44332211.
  return (value >> 24) | ((value >> 8) & 0x0000ff00u) | ((value << 8) & 0x00ff0000u) | (value << 24);
}

KMX_API IString strip(const IString& str, StripFlag flags) {
  IString out(str);
  if (flags & stripLeadingX) out.stripLeadingBlanks();
  if (flags & stripTrailingX) out.stripTrailingBlanks();
  return out;
}

KMX_API IString compress(const IString& str) {
  IString out;
  for (const IString& word : str.words()) {
    // Words are joined by single blanks with none before the first, so white space at both ends
    // disappears.
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

KMX_API IString copies(const IString& str, uint32_t count) {
  std::string out;
  // Reserving the full length avoids regrowth; a count of 0 gives an empty result.
  out.reserve(str.length() * count);
  for (uint32_t i = 0; i < count; ++i) out += str.str();
  return IString(std::move(out));
}

KMX_API IString leftJustify(const IString& str, uint32_t width, char pad) {
  if (str.length() >= width) return str.subString(0, width);
  return IString(str.str() + std::string(width - str.length(), pad));
}

KMX_API IString rightJustify(const IString& str, uint32_t width, char pad) {
  if (str.length() >= width) return str.subString(0, width);
  return IString(std::string(width - str.length(), pad) + str.str());
}

KMX_API IString center(const IString& str, uint32_t width, char pad) {
  if (str.length() >= width) return str.subString(0, width);
  // An odd amount of padding puts the extra pad after: width 7, length 2 gives 2 before and 3
  // after.
  const size_t before = (width - str.length()) / 2;
  const size_t after = width - str.length() - before;
  return IString(std::string(before, pad) + str.str() + std::string(after, pad));
}
