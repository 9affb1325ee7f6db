// dwi_fuzz.cpp: the document image reader over arbitrary files, opened as "dwimage" and
// by content, every page positioned and read under a request chosen from the first byte
// (the first byte also stays part of the file: mutations reach the magic through it).
#include <unistd.h>

#include "legacy_pages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kTypes[] = {"dwimage"};
  char name[] = "/tmp/kmx_fuzz_dwi_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return 0;
  close(fd);
  const uint8_t choice = size > 10 ? data[10] : 0;
  if (fuzz_legacy::writeAll(name, data, size)) fuzz_legacy::readAllRows(name, kTypes, 1, choice);
  unlink(name);
  return 0;
}
