// pid_fuzz.cpp: the patent image data reader over arbitrary files: opened as "pid", every
// page positioned as stored and read to its end as raw data.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "velloran.h"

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
  char name[] = "/tmp/pid_fuzz_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return 0;
  const bool written = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  if (written) {
    public_imageread* r = IrdOpen(name, IrdTypeIndex(nullptr, "pid"));
    if (r != nullptr) {
      const int32_t pages = r->pagecount < 256 ? r->pagecount : 256;
      for (int32_t p = 0; p < pages; ++p) {
        image_transform asStored{-1, -1, -1, -1, -1, -1, -1, -1, -1};
        IrdReplaceTransform(r, &asStored);
        if (IrdPosition(r, p) == nullptr) continue;
        unsigned char buf[4096];
        int64_t total = 0;
        int32_t got = 0;
        while (total < (int64_t{1} << 22) && (got = IrdRead(r, buf, sizeof buf)) > 0) total += got;
      }
      IrdClose(r);
    }
  }
  unlink(name);
  return 0;
}
