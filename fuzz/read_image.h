// read_image.h: what the BMP and PNM fuzz targets share: the input written to a
// temporary file, opened by its row and by content, positioned and read to the end of
// every plane under a request chosen from the input's last byte.
#ifndef FUZZ_READ_IMAGE_H
#define FUZZ_READ_IMAGE_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "velloran.h"

namespace fuzz_image {

// Pages larger than this are positioned but not read, so that a run stays fast.
constexpr int64_t kMaxReadPixels = int64_t{1} << 22;

// The request chosen by byte b: model, bits per sample, a quarter turn, a resolution
// change and a crop, each on or off.
inline image_transform requestOf(uint8_t b) {
  image_transform t{-1, -1, -1, -1, -1, -1, -1, -1, -1};
  const int32_t models[4] = {-1, IMAGE_MODEL_GRAY, IMAGE_MODEL_RGB, IMAGE_MODEL_RGBLUT};
  t.model = models[b & 3];
  if ((b & 4) != 0) t.bitsPerSample = 1;
  if ((b & 8) != 0) t.orient = RIGHT_NINETY;
  if ((b & 16) != 0) t.hres = t.vres = 50;
  if ((b & 32) != 0) t.photometric = 0;
  return t;
}

inline void readAll(public_imageread* r, uint8_t choice) {
  image_transform want = requestOf(choice);
  IrdReplaceTransform(r, &want);
  image_page* pg = IrdPosition(r, 0);
  if (pg == nullptr) return;
  for (int p = 0; p < pg->nplanes; ++p) {
    const image_transform& f = pg->finals[p];
    if (int64_t{f.width} * (f.height > 0 ? f.height : 1) > kMaxReadPixels) return;
  }
  if ((choice & 64) != 0) {
    // A crop to half the page from a shifted origin.
    want.width = pg->final.width / 2;
    want.height = pg->final.height / 2;
    IrdSetCropOrigin(r, pg->final.width / 4, 1);
    IrdReplaceTransform(r, &want);
    pg = IrdPosition(r, 0);
    IrdSetCropOrigin(r, 0, 0);
    if (pg == nullptr) return;
  }
  std::vector<unsigned char> buf(4096);
  for (int p = 0; p < pg->nplanes; ++p) {
    if (IrdSetPlane(r, p) == nullptr) break;
    for (int guard = 0; guard < 1 << 16; ++guard)
      if (IrdRead(r, buf.data(), static_cast<int32_t>(buf.size())) < static_cast<int32_t>(buf.size())) break;
  }
}

// Writes the input to a temporary file and reads it through each row named and by
// content.
inline void run(const uint8_t* data, size_t size, const char* const* types, int ntypes) {
  char name[] = "/tmp/kmx_fuzz_image_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return;
  const bool written = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  if (written) {
    const uint8_t choice = size > 0 ? data[size - 1] : 0;
    for (int i = 0; i <= ntypes; ++i) {
      const int32_t index = i < ntypes ? IrdTypeIndex(nullptr, types[i]) : -4;
      public_imageread* r = IrdOpen(name, index);
      if (r == nullptr) continue;
      readAll(r, choice);
      IrdClose(r);
    }
  }
  unlink(name);
}

}  // namespace fuzz_image

#endif
