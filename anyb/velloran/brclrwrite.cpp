// brclrwrite.cpp: the writer of colour files (row "color"): every page appends a 6-byte
// header (width, height, depth 24, little-endian) and the pixels as red, green, blue.
// A failed write ends the page with -5, a source that ends early with -8.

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

struct brclrdata {
  public_imagewrite pw;
};

// pagecount rises before any check, so a page that fails is counted too. Negative ReadFully
// results are passed on unchanged.
int32_t brclr_imgfilewr(public_imagewrite* pw, public_imageread* pi, int32_t page) {
  pw->pagecount++;
  image_page* pg = kmx::velloran::PositionGrayOrRgb(pi, page);
  if (pg == nullptr) return -6;
  const bool rgb = pg->final.model == IMAGE_MODEL_RGB;
  const int64_t w = pg->final.width;
  const int64_t h = pg->final.height;
  // The header stores each dimension in 16 bits, so sizes from 1 to 65535 are accepted.
  if (w <= 0 || h <= 0 || w > 65535 || h > 65535) {
    Iutprintf(kMarker, 8, "%s: a page of %lld x %lld pixels does not fit a colour file header.\n",
              "brclr_imgfilewr", static_cast<long long>(w), static_cast<long long>(h));
    return -6;
  }
  // Width and height are written low byte first; for example, 800 becomes 0x20 0x03. Depth is
  // always 24.
  const unsigned char hd[6] = {static_cast<unsigned char>(w),
                               static_cast<unsigned char>(w >> 8),
                               static_cast<unsigned char>(h),
                               static_cast<unsigned char>(h >> 8),
                               24,
                               0};
  if (F_fwrite(hd, 1, 6, pw->file) != 6) return -5;
  // Each plane buffer holds one row of its plane.
  std::vector<unsigned char> planes[3];
  for (auto& p : planes) p.resize(static_cast<size_t>(w));
  std::vector<unsigned char> out(static_cast<size_t>(3 * w));
  for (int64_t y = 0; y < h; ++y) {
    // A gray source is read once per row, and its value goes to all three channels, so v is
    // written as v, v, v.
    for (int p = 0; p < (rgb ? 3 : 1); ++p) {
      // The plane is switched before each row, so an RGB source is read one row per plane in turn.
      if (rgb) IrdSetPlane(pi, p);
      const int64_t got = kmx::velloran::ReadFully(pi, planes[p].data(), w);
      if (got < 0) return static_cast<int32_t>(got);
      if (got < w) return -8;
    }
    for (int64_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        out[static_cast<size_t>(3 * x + c)] = planes[rgb ? c : 0][static_cast<size_t>(x)];
    if (F_fwrite(out.data(), 1, static_cast<int>(3 * w), pw->file) != 3 * w) return -5;
  }
  // Only a page that succeeds leaves the source set back on plane 0.
  if (rgb) IrdSetPlane(pi, 0);
  return 0;
}

// pw is the only member, so the cast recovers the block that new created.
int32_t brclr_imgclose(public_imagewrite* pw) {
  IwrFreePublic(pw);
  delete reinterpret_cast<brclrdata*>(pw);
  return 0;
}

}  // namespace

extern "C" KMX_API public_imagewrite* wrimg_initbrclr(const image_table* it, F_FILE* file,
                                                      const char* filename) noexcept {
  // A writer needs either an open stream or a name to open.
  if (it == nullptr || (file == nullptr && filename == nullptr)) return nullptr;
  F_FILE* opened = nullptr;
  if (file == nullptr) {
    opened = F_fopen(filename, "wb");
    if (opened == nullptr) return nullptr;
    file = opened;
  }
  auto* d = new (std::nothrow) brclrdata{};
  if (d == nullptr) {
    // Only a stream opened here is closed, so the caller's stream is left untouched.
    if (opened != nullptr) F_fclose(opened);
    return nullptr;
  }
  IwrInitPublic(&d->pw, it);
  d->pw.fromfilewr = brclr_imgfilewr;
  d->pw.fileend = brclr_imgclose;
  d->pw.file = file;
  if (opened != nullptr) {
    // Opened here by name: the head owns the name and closes the stream at the end.
    d->pw.filename = static_cast<char*>(std::malloc(std::strlen(filename) + 1));
    // If the name copy fails, filename stays null, but the writer is still returned.
    if (d->pw.filename != nullptr) std::strcpy(d->pw.filename, filename);
  }
  return &d->pw;
}
