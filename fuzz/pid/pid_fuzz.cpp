// pid_fuzz.cpp: the patent image data reader over arbitrary files, opened as "pid" and by
// content, every page positioned and read under a request chosen from one byte.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "legacy_pages.h"

namespace {

// The reader dumps its headers into the current directory: a directory of the target's own.
struct OwnDirectory {
  std::string path;
  OwnDirectory() {
    char tmpl[] = "/tmp/pid_fuzz_dir_XXXXXX";
    if (mkdtemp(tmpl) != nullptr && chdir(tmpl) == 0) path = tmpl;
  }
  ~OwnDirectory() {
    if (path.empty()) return;
    unlink((path + "/pid_header.txt").c_str());
    if (chdir("/") == 0) rmdir(path.c_str());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static OwnDirectory own;
  static const char* const kTypes[] = {"pid"};
  char name[] = "/tmp/pid_fuzz_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return 0;
  close(fd);
  const uint8_t choice = size > 0 ? data[size - 1] : 0;
  if (fuzz_legacy::writeAll(name, data, size)) fuzz_legacy::readAllRows(name, kTypes, 1, choice);
  unlink(name);
  return 0;
}
