// craster_fuzz.cpp: the compressed raster reader over arbitrary files: the first page read
// under a request chosen from the input's last byte, up to seven more pages decoded to
// plain samples plane by plane.
#include <unistd.h>

#include "read_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char name[] = "/tmp/kmx_fuzz_cras_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return 0;
  const bool written = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  if (written) {
    public_imageread* r = IrdOpen(name, IrdTypeIndex(nullptr, "craster"));
    if (r != nullptr) {
      fuzz_image::readAll(r, size > 0 ? data[size - 1] : 0);
      for (int32_t p = 1; p < r->pagecount && p < 8; ++p) {
        image_transform t{-1, IMAGE_COMPRESS_NONE, -1, -1, -1, -1, -1, -1, -1};
        IrdReplaceTransform(r, &t);
        image_page* pg = IrdPosition(r, p);
        if (pg == nullptr || int64_t{pg->final.width} * pg->final.height > fuzz_image::kMaxReadPixels)
          continue;
        unsigned char buf[4096];
        for (int k = 0; k < pg->nplanes; ++k) {
          if (IrdSetPlane(r, k) == nullptr) break;
          for (int guard = 0; guard < 1 << 12; ++guard)
            if (IrdRead(r, buf, sizeof buf) < static_cast<int32_t>(sizeof buf)) break;
        }
      }
      IrdClose(r);
    }
  }
  unlink(name);
  return 0;
}
