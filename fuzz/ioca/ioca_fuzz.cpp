// ioca_fuzz.cpp: the IOCA segment file reader over arbitrary files: opened as "img",
// every page positioned as stored and read to its end as raw data.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "velloran.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char name[] = "/tmp/ioca_fuzz_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return 0;
  const bool written = write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  if (written) {
    public_imageread* r = IrdOpen(name, IrdTypeIndex(nullptr, "img"));
    if (r != nullptr) {
      // Every page, but not thousands of them: each one reads from its own offset.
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
