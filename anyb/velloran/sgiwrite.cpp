// sgiwrite.cpp: the SGI image writer, reached through the exported `wrimg_initsgirgb`
// (the "rgb" row names no writer). One page: a run-length file of three 8-bit channels,
// big-endian, created by name on a descriptor of its own; the writer's stream is closed
// once, here, before the file is rewritten. A writer without a file name is refused.
//
// Results: -6 when the source cannot be positioned, -7 when the file cannot be created,
// -5 at the first row that cannot be written, -8 when the source ends early, the value
// of a failed source read, else 0.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "format_common_int.h"
#include "formats_int.h"
#include "image_limits.h"
#include "sgi.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

struct sgirgbdata {
  public_imagewrite pw;
  IMAGE* sgi_imageptr;
  char* name;  // the file rewritten by name
};

sgirgbdata* dataOf(public_imagewrite* pw) { return reinterpret_cast<sgirgbdata*>(pw); }

int32_t sgirgb_imgfilewr(public_imagewrite* pw, public_imageread* pi, int32_t page) {
  sgirgbdata* d = dataOf(pw);
  pw->pagecount++;
  if (pw->pagecount > 1) {
    Iutprintf(kMarker, 4, "SGI RGB is a single page format\n");
    return 0;
  }
  image_page* pg = kmx::velloran::PositionGrayOrRgb(pi, page);
  if (pg == nullptr) return -6;
  const bool rgb = pg->final.model == IMAGE_MODEL_RGB;
  const int64_t w = pg->final.width;
  const int64_t h = pg->final.height;
  if (w <= 0 || h <= 0 || w > 65535 || h > 65535) {
    Iutprintf(kMarker, 8, "%s: a page of %lld x %lld pixels does not fit an SGI header.\n",
              "sgirgb_imgfilewr", static_cast<long long>(w), static_cast<long long>(h));
    return -6;
  }
  if (VelrAllocOk("sgirgb_imgfilewr", 5 * w) != 0) return -2;
  // The head's stream is closed once here; the file is rewritten by name.
  if (pw->file != nullptr && pw->filename != nullptr) {
    F_fclose(pw->file);
    pw->file = nullptr;
  }
  d->sgi_imageptr = iopen(d->name, "w", 0x0101, 3, static_cast<unsigned>(w), static_cast<unsigned>(h), 3);
  if (d->sgi_imageptr == nullptr) return -7;
  std::vector<unsigned char> planes[3];
  for (auto& p : planes) p.resize(static_cast<size_t>(w));
  std::vector<unsigned short> row(static_cast<size_t>(w));
  for (int64_t n = 0; n < h; ++n) {
    const auto y = static_cast<unsigned>(h - 1 - n);
    const int np = rgb ? 3 : 1;
    for (int p = 0; p < np; ++p) {
      if (rgb) IrdSetPlane(pi, p);
      const int64_t got = kmx::velloran::ReadFully(pi, planes[p].data(), w);
      if (got < 0) return static_cast<int32_t>(got);
      if (got < w) return -8;
    }
    for (int z = 0; z < 3; ++z) {
      const std::vector<unsigned char>& src = planes[rgb ? z : 0];
      for (int64_t x = 0; x < w; ++x) row[static_cast<size_t>(x)] = src[static_cast<size_t>(x)];
      if (putrow(d->sgi_imageptr, row.data(), y, static_cast<unsigned>(z)) != static_cast<int>(w)) return -5;
    }
  }
  if (rgb) IrdSetPlane(pi, 0);
  return 0;
}

int32_t sgirgb_imgclose(public_imagewrite* pw) {
  sgirgbdata* d = dataOf(pw);
  int32_t rc = 0;
  if (d->sgi_imageptr != nullptr && iclose(d->sgi_imageptr) != 0) rc = -5;
  IwrFreePublic(pw);
  std::free(d->name);
  delete d;
  return rc;
}

}  // namespace

extern "C" KMX_API public_imagewrite* wrimg_initsgirgb(const image_table* it, F_FILE* file,
                                                       const char* filename) noexcept {
  if (it == nullptr) {
    const int32_t i = findtype("rgb");
    it = i >= 0 ? &imagetable[i] : nullptr;
  }
  // The file is rewritten by name: a writer without one cannot write it.
  if (it == nullptr || filename == nullptr) return nullptr;
  auto* d = new (std::nothrow) sgirgbdata{};
  char* name = static_cast<char*>(std::malloc(std::strlen(filename) + 1));
  if (d == nullptr || name == nullptr) {
    delete d;
    std::free(name);
    return nullptr;
  }
  std::strcpy(name, filename);
  IwrInitPublic(&d->pw, it);
  d->name = name;
  d->pw.fromfilewr = sgirgb_imgfilewr;
  d->pw.fileend = sgirgb_imgclose;
  d->pw.file = file;
  return &d->pw;
}
