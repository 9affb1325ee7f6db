// sgi_fuzz.cpp: the SGI reader over arbitrary files through its exported entry with a
// null row, the routines iopen/getrow over the same file, and img_rle_expand over the
// input's bytes as packets of either width.
#include <unistd.h>

#include <cstring>
#include <vector>

#include "read_image.h"
#include "sgi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char name[] = "/tmp/kmx_fuzz_sgi_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return 0;
  const bool written = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  if (written) {
    public_imageread* r = index_sgirgbfile(nullptr, name);
    if (r != nullptr) {
      fuzz_image::readAll(r, size > 0 ? data[size - 1] : 0);
      IrdClose(r);
    }
    IMAGE* im = iopen(name, "r", 0, 0, 0, 0, 0);
    if (im != nullptr) {
      std::vector<unsigned short> row(im->xsize);
      for (unsigned z = 0; z < 4 && z <= im->zsize; ++z)
        for (unsigned y = 0; y < im->ysize && y < 64; ++y) getrow(im, row.data(), y, z);
      iclose(im);
    }
  }
  unlink(name);
  std::vector<unsigned short> out(512);
  std::vector<unsigned short> words(size / 2 + 1);
  if (size >= 2) std::memcpy(words.data(), data, size & ~size_t{1});
  img_rle_expand(data, 1, out.data(), 2, static_cast<long>(size), static_cast<long>(out.size()));
  img_rle_expand(words.data(), 2, out.data(), 2, static_cast<long>(size & ~size_t{1}),
                 static_cast<long>(out.size()));
  return 0;
}
