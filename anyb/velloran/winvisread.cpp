// winvisread.cpp: the reader of WINVIS90 images (row "image"): a 32-byte little-endian
// header, then either palette indexes (type 1, with the fixed 6 x 7 x 6 colour cube
// `lut676`) or, for each row, its red, green and blue rows (type 2).
//
// Type 1 is always offered as the colour-table model (index plane and table); the
// core's palette filters deliver gray or RGB when those are wanted. Type 2 is offered as
// RGB. Every plane delivers exactly xsize x ysize samples, read by their offsets, so the
// planes may be read in any order.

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

struct winvisheader {
  char name[8];
  uint32_t hdrlen;
  uint32_t xsize;
  uint32_t ysize;
  uint32_t type;
  uint32_t ptype;
  uint32_t userdata;
};

struct filedata {
  public_imageread pi;
  winvisheader hdrinfo;
  F_FILE* file;
  int64_t fpos[3];  // per plane, samples delivered
  long currentplane;
  int32_t model;
  long LUTnextdata;
  long LUTbytesleft;
  unsigned char LUT[768];
};

filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

uint32_t get32(const unsigned char* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void lut676(unsigned char* lut) {
  static const unsigned char G[7] = {0, 42, 85, 127, 170, 212, 255};
  std::memset(lut, 0, 768);
  lut[3] = lut[4] = lut[5] = 255;
  for (int r = 0; r < 6; ++r)
    for (int g = 0; g < 7; ++g)
      for (int b = 0; b < 6; ++b) {
        unsigned char* e = lut + 3 * (2 + 42 * r + 6 * g + b);
        e[0] = static_cast<unsigned char>(51 * r);
        e[1] = G[g];
        e[2] = static_cast<unsigned char>(51 * b);
      }
}

int32_t rasterread_winvis(public_imageread* pi, unsigned char* buf, int32_t cnt, int32_t plane) {
  filedata* d = dataOf(pi);
  d->currentplane = plane;
  const int64_t w = d->hdrinfo.xsize;
  const int64_t total = w * d->hdrinfo.ysize;
  if (d->hdrinfo.type == 1 && plane != 0) {
    const long n = std::max(0L, std::min<long>(cnt, d->LUTbytesleft));
    std::memcpy(buf, d->LUT + d->LUTnextdata, static_cast<size_t>(n));
    d->LUTnextdata += n;
    d->LUTbytesleft -= n;
    return static_cast<int32_t>(n);
  }
  if (plane < 0 || plane > 2) return 0;
  int32_t out = 0;
  while (out < cnt && d->fpos[plane] < total) {
    const int64_t row = d->fpos[plane] / w;
    const int64_t col = d->fpos[plane] % w;
    const int64_t at =
        d->hdrinfo.type == 1 ? 32 + d->fpos[plane] : 32 + row * 3 * w + static_cast<int64_t>(plane) * w + col;
    const int64_t want = d->hdrinfo.type == 1 ? std::min<int64_t>(cnt - out, total - d->fpos[plane])
                                              : std::min<int64_t>(cnt - out, w - col);
    if (F_fseek(d->file, static_cast<long>(at), 0) != 0) break;
    const int got = F_fread(buf + out, 1, static_cast<int>(want), d->file);
    if (got <= 0) break;
    out += got;
    d->fpos[plane] += got;
    if (got < want) break;
  }
  return out;
}

image_page* position_winvis(public_imageread* pi, int32_t /*page*/) {
  filedata* d = dataOf(pi);
  image_page& up = d->pi.userpage;
  up.type = static_cast<int16_t>(d->pi.image_code);
  up.subtype = 1;
  up.plane = 0;
  up.color = 1;
  up.length = 0;
  d->model = d->hdrinfo.type == 1 ? IMAGE_MODEL_RGBLUT : IMAGE_MODEL_RGB;
  up.nplanes = static_cast<int16_t>(d->model == IMAGE_MODEL_RGB ? 3 : 2);
  kmx::velloran::InitPagePlanes(up, d->model, d->hdrinfo.xsize, d->hdrinfo.ysize, d->fpos);
  d->LUTnextdata = 0;
  d->LUTbytesleft = 768;
  d->currentplane = 0;
  if (F_fseek(d->file, 32, 0) != 0) return nullptr;
  return &up;
}

int32_t close_winvis(public_imageread* pi) { return kmx::velloran::CloseReader<filedata>(pi); }

}  // namespace

extern "C" KMX_API public_imageread* index_winvisfile(const image_table* it, const char* filename) noexcept {
  if (it == nullptr || filename == nullptr) return nullptr;
  auto* d = kmx::velloran::NewReader<filedata>(it, filename);
  if (d == nullptr) return nullptr;
  F_FILE* f = d->file;
  d->pi.fileread = rasterread_winvis;
  d->pi.filepos = position_winvis;
  d->pi.fileend = close_winvis;
  d->pi.maxplanes = 3;
  d->pi.pagecount = 1;
  d->pi.filename = kmx::velloran::CopyName(filename);  // freed by IrdFreePublic
  unsigned char h[32];
  if (d->pi.filename == nullptr || !kmx::velloran::ReadHeader(f, h, 32, "IMAGE")) {
    close_winvis(&d->pi);
    return nullptr;
  }
  d->hdrinfo.xsize = get32(h + 12);
  d->hdrinfo.ysize = get32(h + 16);
  d->hdrinfo.type = get32(h + 20);
  Iutprintf(kMarker, 0, "Type of BR Color file =%d,xsize=%d,ysize=%d\n", static_cast<int>(d->hdrinfo.type),
            static_cast<int>(d->hdrinfo.xsize), static_cast<int>(d->hdrinfo.ysize));
  if (d->hdrinfo.type != 1 && d->hdrinfo.type != 2) {
    Iutprintf(kMarker, 8, "irdwinvis:Can't handle type %d files\n", static_cast<int>(d->hdrinfo.type));
    close_winvis(&d->pi);
    return nullptr;
  }
  if (VelrPlaneOk("index_winvisfile", d->hdrinfo.xsize, d->hdrinfo.ysize, 3) != 0) {
    close_winvis(&d->pi);
    return nullptr;
  }
  if (d->hdrinfo.type == 1) lut676(d->LUT);
  return &d->pi;
}
