// im0read.cpp: the reader of IM0 bilevel image files (row "im0").
//
// A 32-byte big-endian header ("DFIMAG10", header length, width, height, three zero
// words) and rows of (width + 7) / 8 bytes, most significant bit first, 0 black. The
// pages are fax pages: 203 x 196 dots per inch.

#include <cstdlib>
#include <cstring>
#include <new>

#include "format_common_int.h"
#include "formats_int.h"
#include "image_limits.h"

namespace {

struct filedata {
  public_imageread pi;
  int32_t xsize;
  int32_t ysize;
  F_FILE* file;
  int64_t left;  // bytes of the page not yet delivered
};

filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

int32_t bigEndian32(const unsigned char* p) {
  return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]);
}

image_page* position_im0(public_imageread* pi, int32_t /*page*/) {
  filedata* d = dataOf(pi);
  image_page& up = d->pi.userpage;
  up.type = static_cast<int16_t>(d->pi.image_code);
  up.subtype = 1;
  up.color = 1;
  up.nplanes = 1;
  up.plane = 0;
  up.length = 0;
  up.initial = image_transform{IMAGE_MODEL_BILEVEL, IMAGE_COMPRESS_NONE, 1, d->xsize, d->ysize, 203, 196, 1,
                               ZERO_ROTATION};
  if (F_fseek(d->file, 32, 0) != 0) return nullptr;
  d->left = (int64_t{d->xsize} + 7) / 8 * d->ysize;
  return &up;
}

int32_t rasterread_im0(public_imageread* pi, unsigned char* buffer, int32_t count, int32_t /*plane*/) {
  filedata* d = dataOf(pi);
  return kmx::velloran::ReadCounted(d->file, d->left, buffer, count);
}

int32_t close_im0(public_imageread* pi) { return kmx::velloran::CloseReader<filedata>(pi); }

}  // namespace

extern "C" KMX_API public_imageread* index_im0file(const image_table* it, const char* filename) noexcept {
  if (it == nullptr || filename == nullptr) return nullptr;
  auto* d = kmx::velloran::NewReader<filedata>(it, filename);
  if (d == nullptr) return nullptr;
  F_FILE* f = d->file;
  d->pi.fileread = rasterread_im0;
  d->pi.filepos = position_im0;
  d->pi.fileend = close_im0;
  d->pi.pagecount = 1;
  d->pi.filename = kmx::velloran::CopyName(filename);  // freed by IrdFreePublic
  unsigned char head[32];
  if (d->pi.filename == nullptr || !kmx::velloran::ReadHeader(f, head, 32, "IM0", "DFIMAG10") ||
      std::memcmp(head, "DFIMAG10", 8) != 0) {
    close_im0(&d->pi);
    return nullptr;
  }
  d->xsize = bigEndian32(head + 12);
  d->ysize = bigEndian32(head + 16);
  if (VelrPlaneOk("index_im0file", d->xsize, d->ysize, 1) != 0) {
    close_im0(&d->pi);
    return nullptr;
  }
  return &d->pi;
}
