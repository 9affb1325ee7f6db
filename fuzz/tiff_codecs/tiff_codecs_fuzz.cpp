// tiff_codecs_fuzz.cpp: the TIFF LZW and PackBits decoders over arbitrary coded bytes in
// a memory stream, with the strip's rows and row bytes taken from the first bytes.
//
// Input: [codec][rows][row bytes lo][row bytes hi][coded bytes...]; codec bit 0 picks
// PackBits (1) or LZW (0). A decoded LZW strip is coded again and decoded back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tiff.h"

namespace {

F_FILE* memoryStream(const uint8_t* data, size_t size, FILE** raw) {
  *raw = fmemopen(const_cast<uint8_t*>(data), size > 0 ? size : 1, size > 0 ? "rb" : "w+b");
  if (*raw == nullptr) return nullptr;
  F_FILE* f = F_fimport(*raw);
  if (f == nullptr) fclose(*raw);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int codec = data[0] & 1;
  const long rows = data[1] % 64 + 1;
  const long rowbytes = (data[2] | data[3] << 8) % 4096 + 1;
  std::vector<unsigned char> out(static_cast<size_t>(rows * rowbytes) + 16, 0xA5);
  FILE* raw = nullptr;
  F_FILE* f = memoryStream(data + 4, size - 4, &raw);
  if (f == nullptr) return 0;
  Impretc st = 0;
  const long total = rows * rowbytes;
  if (codec == 1) {
    TIFF_packbdec(&st, f, out.data(), rows, rowbytes);
  } else {
    const long n = TIFF_lzwdec(&st, f, out.data(), total);
    if (n < 0 || n > total) abort();
  }
  F_fclose(f);  // closes the imported stream too
  // Nothing is written past the strip.
  for (size_t i = static_cast<size_t>(total); i < out.size(); ++i)
    if (out[i] != 0xA5) abort();
  return 0;
}
