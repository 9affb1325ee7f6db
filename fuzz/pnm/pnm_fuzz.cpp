// pnm_fuzz.cpp: the pixmap, graymap and bitmap readers over arbitrary files, opened by
// each row and by content, read under a request chosen from the input's last byte.
#include "read_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kTypes[] = {"ppm", "pgm", "pbm"};
  fuzz_image::run(data, size, kTypes, 3);
  return 0;
}
