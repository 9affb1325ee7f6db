// legacy_pages.h: what the raw and legacy format fuzz targets share: every page of an
// open reader positioned under a request chosen from one byte and every plane read.
#ifndef FUZZ_LEGACY_PAGES_H
#define FUZZ_LEGACY_PAGES_H

#include "read_image.h"

namespace fuzz_legacy {

// Pages positioned at most, so that a run stays fast.
constexpr int kMaxPages = 8;

inline void readPages(public_imageread* r, uint8_t choice) {
  std::vector<unsigned char> buf(4096);
  const int pages = r->pagecount < kMaxPages ? r->pagecount : kMaxPages;
  for (int page = 0; page < pages; ++page) {
    image_transform want = fuzz_image::requestOf(static_cast<uint8_t>(choice + page));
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

// Writes data to path; false when it could not.
inline bool writeAll(const char* path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// Opens path by each row named and by content and reads every page.
inline void readAllRows(const char* path, const char* const* types, int ntypes, uint8_t choice) {
  for (int i = 0; i <= ntypes; ++i) {
    const int32_t index = i < ntypes ? IrdTypeIndex(nullptr, types[i]) : -4;
    public_imageread* r = IrdOpen(path, index);
    if (r == nullptr) continue;
    readPages(r, choice);
    IrdClose(r);
  }
}

}  // namespace fuzz_legacy

#endif
