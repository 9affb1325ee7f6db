// winviswrite.cpp: the writer of WINVIS90 images (row "image"): every page appends the
// header "DFIMAG10", 32, width, height, 2, 0, 0 and, for each row, its red, green and
// blue rows. Rows are sized by the page; a failed write ends the page with -5, a source
// that ends early with -8.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "format_common_int.h"
#include "formats_int.h"
#include "image_limits.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

struct winvisdata {
  public_imagewrite pw;
};

void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

int32_t winvis_imgfilewr(public_imagewrite* pw, public_imageread* pi, int32_t page) {
  pw->pagecount++;
  image_page* pg = kmx::velloran::PositionGrayOrRgb(pi, page);
  if (pg == nullptr) return -6;
  const bool rgb = pg->final.model == IMAGE_MODEL_RGB;
  const int64_t w = pg->final.width;
  const int64_t h = pg->final.height;
  if (VelrAllocOk("winvis_imgfilewr", 3 * w) != 0) return -2;
  unsigned char hd[32];
  std::memcpy(hd, "DFIMAG10", 8);
  put32(hd + 8, 32);
  put32(hd + 12, static_cast<uint32_t>(w));
  put32(hd + 16, static_cast<uint32_t>(h));
  put32(hd + 20, 2);
  put32(hd + 24, 0);
  put32(hd + 28, 0);
  if (F_fwrite(hd, 1, 32, pw->file) != 32) return -5;
  Iutprintf(kMarker, 0, "size: %d X %d\n", static_cast<int>(w), static_cast<int>(h));
  std::vector<unsigned char> rows(static_cast<size_t>(3 * w));
  for (int64_t y = 0; y < h; ++y) {
    for (int p = 0; p < (rgb ? 3 : 1); ++p) {
      if (rgb) IrdSetPlane(pi, p);
      const int64_t got = kmx::velloran::ReadFully(pi, rows.data() + p * w, w);
      if (got < 0) return static_cast<int32_t>(got);
      if (got < w) return -8;
    }
    if (!rgb) {
      std::memcpy(rows.data() + w, rows.data(), static_cast<size_t>(w));
      std::memcpy(rows.data() + 2 * w, rows.data(), static_cast<size_t>(w));
    }
    if (F_fwrite(rows.data(), 1, static_cast<int>(3 * w), pw->file) != 3 * w) return -5;
  }
  if (rgb) IrdSetPlane(pi, 0);
  return 0;
}

int32_t winvis_imgclose(public_imagewrite* pw) {
  IwrFreePublic(pw);
  delete reinterpret_cast<winvisdata*>(pw);
  return 0;
}

}  // namespace

extern "C" KMX_API public_imagewrite* wrimg_initwinvis(const image_table* it, F_FILE* file,
                                                       const char* filename) noexcept {
  if (it == nullptr || (file == nullptr && filename == nullptr)) return nullptr;
  F_FILE* opened = nullptr;
  if (file == nullptr) {
    opened = F_fopen(filename, "wb");
    if (opened == nullptr) return nullptr;
    file = opened;
  }
  auto* d = new (std::nothrow) winvisdata{};
  if (d == nullptr) {
    if (opened != nullptr) F_fclose(opened);
    return nullptr;
  }
  IwrInitPublic(&d->pw, it);
  d->pw.fromfilewr = winvis_imgfilewr;
  d->pw.fileend = winvis_imgclose;
  d->pw.file = file;
  if (opened != nullptr) {
    // Opened here by name: the head owns the name and closes the stream at the end.
    d->pw.filename = static_cast<char*>(std::malloc(std::strlen(filename) + 1));
    if (d->pw.filename != nullptr) std::strcpy(d->pw.filename, filename);
  }
  return &d->pw;
}
