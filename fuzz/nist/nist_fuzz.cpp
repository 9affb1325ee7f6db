// nist_fuzz.cpp: the NIST IHEAD reader over arbitrary files, opened as "pct", "mis" and
// by content, every page read under a request chosen from the first byte.
#include <unistd.h>

#include "legacy_pages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kTypes[] = {"pct", "mis"};
  char name[] = "/tmp/kmx_fuzz_nist_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return 0;
  close(fd);
  if (fuzz_legacy::writeAll(name, data, size))
    fuzz_legacy::readAllRows(name, kTypes, 2, size > 0 ? data[0] : 0);
  unlink(name);
  return 0;
}
