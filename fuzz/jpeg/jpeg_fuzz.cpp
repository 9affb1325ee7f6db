// jpeg_fuzz.cpp: the JPEG reader over arbitrary files, opened by its row and by content,
// read under a request chosen from the input's last byte.
#include "read_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kTypes[] = {"jpeg"};
  fuzz_image::run(data, size, kTypes, 1);
  return 0;
}
