// small_headers_fuzz.cpp: the colour file, WINVIS90, screen dump and raw RGB readers over
// arbitrary files (the dump without its palette, raw RGB at 7 x 5); the
// first byte chooses the row, the rest is the file, read under a request chosen from
// the input's last byte.
#include <cstdlib>

#include "read_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kTypes[] = {"color", "image", "kps", "iraw"};
  // Raw RGB takes its size from the environment here.
  setenv("VELLORAN_WIDTH", "7", 1);
  setenv("VELLORAN_HEIGHT", "5", 1);
  fuzz_image::run(data + 1, size - 1, kTypes + data[0] % 4, 1);
  return 0;
}
