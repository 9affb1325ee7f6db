// mbcase.cpp: in-place case conversion of multibyte text with the locale's case tables.
#include <climits>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "kmxbrpc.h"

namespace {

// Converts str in place with caseOf (towupper or towlower). Each character is decoded in
// the thread's locale, converted, and encoded again; the result replaces the character only
// when it has the same length, because the text is changed in its own buffer.
void convertCase(unsigned char* str, wint_t (*caseOf)(wint_t)) {
  if (!str) return;
  char* p = reinterpret_cast<char*>(str);
  size_t left = std::strlen(p);
  std::mbstate_t in{};
  while (left > 0) {
    wchar_t wc = 0;
    size_t n = std::mbrtowc(&wc, p, left, &in);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
      // Not a valid character here: keep the byte and start afresh after it.
      in = std::mbstate_t{};
      ++p;
      --left;
      continue;
    }
    wint_t other = caseOf(static_cast<wint_t>(wc));
    if (other != static_cast<wint_t>(wc)) {
      char out[MB_LEN_MAX];
      std::mbstate_t st{};
      size_t m = std::wcrtomb(out, static_cast<wchar_t>(other), &st);
      if (m == n) std::memcpy(p, out, n);
    }
    p += n;
    left -= n;
  }
}

}  // namespace

extern "C" KMX_API void ConvertToUpper(unsigned char* str) noexcept {
  convertCase(str, [](wint_t c) { return std::towupper(c); });
}

extern "C" KMX_API void ConvertToLower(unsigned char* str) noexcept {
  convertCase(str, [](wint_t c) { return std::towlower(c); });
}
