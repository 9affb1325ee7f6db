// krv_fuzz.cpp: the KRV reader over arbitrary files, read under a request chosen from the
// input's last byte.
#include "read_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kTypes[] = {"_im"};
  fuzz_image::run(data, size, kTypes, 1);
  return 0;
}
