// small_headers_fuzz.cpp: the colour file, WINVIS90 and screen dump readers over arbitrary
// files (the dump without its palette); the
// first byte chooses the row, the rest is the file, read under a request chosen from
// the input's last byte.
#include "read_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kTypes[] = {"color", "image", "kps"};
  fuzz_image::run(data + 1, size - 1, kTypes + data[0] % 3, 1);
  return 0;
}
