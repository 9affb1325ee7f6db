// trace_dump.cpp: the hex and character dump of binary data that the formatter and the
// crash report use: kmxtDumpBinaryData and hextoascii.
//
// Uses no allocation and no locale, so the crash report may call it from a signal handler.
#include <cstring>

#include "kmxtrace.h"

extern "C" KMX_API char hextoascii(long h) noexcept {
  if (h >= 0 && h <= 9) return static_cast<char>('0' + h);
  if (h >= 10 && h <= 15) return static_cast<char>('a' + (h - 10));
  return ' ';
}

extern "C" KMX_API void kmxtDumpBinaryData(unsigned char* fmt, unsigned char* dataPtr,
                                           long dataLen) noexcept {
  if (!fmt || !dataPtr || dataLen <= 0) return;
  unsigned char* out = fmt + std::strlen(reinterpret_cast<char*>(fmt));
  for (long at = 0; at < dataLen; at += 16) {
    const long n = dataLen - at < 16 ? dataLen - at : 16;
    *out++ = '\t';
    for (long i = 0; i < 16; ++i) {
      if (i < n) {
        *out++ = static_cast<unsigned char>(hextoascii(dataPtr[at + i] >> 4));
        *out++ = static_cast<unsigned char>(hextoascii(dataPtr[at + i] & 0x0f));
      } else {
        *out++ = ' ';
        *out++ = ' ';
      }
    }
    for (int i = 0; i < 4; ++i) *out++ = ' ';
    for (long i = 0; i < 16; ++i) {
      // Printable as the C locale's isprint counts it: 0x20 to 0x7e.
      const unsigned char c = i < n ? dataPtr[at + i] : ' ';
      *out++ = i >= n ? ' ' : (c >= 0x20 && c < 0x7f ? c : '.');
    }
    *out++ = '\n';
  }
  *out = '\0';
}
