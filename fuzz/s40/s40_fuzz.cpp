// s40_fuzz.cpp: the St.40 standard image reader over arbitrary files, opened through its
// exported entry with a null row; every page (at most 8) is read under a request chosen
// from the input's last byte.
#include <unistd.h>

#include "read_image.h"
#include "s40.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char name[] = "/tmp/kmx_fuzz_s40_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return 0;
  const bool written = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  if (written) {
    public_imageread* r = index_s40file(nullptr, name);
    if (r != nullptr) {
      const uint8_t choice = size > 0 ? data[size - 1] : 0;
      fuzz_image::readAll(r, choice);
      for (int32_t p = 1; p < r->pagecount && p < 8; ++p) {
        image_transform t{-1, IMAGE_COMPRESS_NONE, -1, -1, -1, -1, -1, -1, -1};
        IrdReplaceTransform(r, &t);
        if (IrdPosition(r, p) == nullptr) continue;
        unsigned char buf[4096];
        for (int guard = 0; guard < 1 << 12; ++guard)
          if (IrdRead(r, buf, sizeof buf) < static_cast<int32_t>(sizeof buf)) break;
      }
      IrdClose(r);
    }
  }
  unlink(name);
  return 0;
}
