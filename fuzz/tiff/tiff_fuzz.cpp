// tiff_fuzz.cpp: the TIFF reader over arbitrary files, opened as "tif" and by content;
// every page (up to 16) is positioned under a request chosen from the input's last byte
// and every plane read to its end.
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "read_image.h"

namespace {

void readPages(public_imageread* r, uint8_t choice) {
  const int pages = r->pagecount < 16 ? r->pagecount : 16;
  std::vector<unsigned char> buf(4096);
  for (int page = 0; page < pages; ++page) {
    image_transform want = fuzz_image::requestOf(choice);
    IrdReplaceTransform(r, &want);
    image_page* pg = IrdPosition(r, page);
    if (pg == nullptr) continue;
    bool small = true;
    for (int p = 0; p < pg->nplanes; ++p) {
      const image_transform& f = pg->finals[p];
      if (int64_t{f.width} * (f.height > 0 ? f.height : 1) > fuzz_image::kMaxReadPixels) small = false;
    }
    if (!small) continue;
    for (int p = 0; p < pg->nplanes; ++p) {
      if (IrdSetPlane(r, p) == nullptr) break;
      for (int guard = 0; guard < 1 << 16; ++guard)
        if (IrdRead(r, buf.data(), static_cast<int32_t>(buf.size())) < static_cast<int32_t>(buf.size()))
          break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char name[] = "/tmp/kmx_fuzz_tiff_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return 0;
  const bool written = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  if (written) {
    const uint8_t choice = size > 0 ? data[size - 1] : 0;
    for (const int32_t index : {IrdTypeIndex(nullptr, "tif"), int32_t{-4}}) {
      public_imageread* r = IrdOpen(name, index);
      if (r == nullptr) continue;
      readPages(r, choice);
      IrdClose(r);
    }
  }
  unlink(name);
  return 0;
}
