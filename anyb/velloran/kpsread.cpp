// kpsread.cpp: the reader of 7716 screen dumps (row "kps"): a 32-byte header (height at
// 8, width at 10, big-endian), then one index byte per pixel; the colours come from the
// palette file beside the dump (256 records red, blue, green, pad).
//
// The palette's name is the dump's name with its extension replaced by ".pal", the
// extension taken from the last path component only, so that a dot in a directory name
// never makes the reader look elsewhere; a name without an extension gets ".pal"
// appended. Without the palette the table is the gray ramp; a short palette fills the
// entries it holds and leaves the rest gray.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "format_common_int.h"
#include "formats_int.h"
#include "image_limits.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

struct filedata {
  public_imageread pi;
  long xsize;
  long ysize;
  F_FILE* file;
  int64_t fpos[3];  // plane 0: index bytes delivered
  long currentplane;
  long LUTnextdata;
  long LUTbytesleft;
  unsigned char LUT[768];
};

filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

// The palette beside the dump `filename`.
std::string paletteName(const char* filename) {
  std::string name(filename);
  const size_t slash = name.find_last_of('/');
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) name.erase(dot);
  return name + ".pal";
}

int GetLut(unsigned char* lut, const char* filename) {
  for (int i = 0; i < 256; ++i) lut[3 * i] = lut[3 * i + 1] = lut[3 * i + 2] = static_cast<unsigned char>(i);
  const std::string pal = paletteName(filename);
  F_FILE* f = F_fopen(pal.c_str(), "rb");
  if (f == nullptr) {
    Iutprintf(kMarker, 8, " File '%s' not found!  Grayscale assumed.\n", pal.c_str());
    return 0;
  }
  unsigned char rec[4];
  for (int i = 0; i < 256 && F_fread(rec, 1, 4, f) == 4; ++i) {
    lut[3 * i] = rec[0];
    lut[3 * i + 1] = rec[2];
    lut[3 * i + 2] = rec[1];
  }
  F_fclose(f);
  return 0;
}

int32_t rasterread_kps(public_imageread* pi, unsigned char* buf, int32_t cnt, int32_t plane) {
  filedata* d = dataOf(pi);
  d->currentplane = plane;
  if (plane != 0) {
    const long n = std::max(0L, std::min<long>(cnt, d->LUTbytesleft));
    std::memcpy(buf, d->LUT + d->LUTnextdata, static_cast<size_t>(n));
    d->LUTnextdata += n;
    d->LUTbytesleft -= n;
    return static_cast<int32_t>(n);
  }
  const int64_t left = int64_t{d->xsize} * d->ysize - d->fpos[0];
  const auto want = static_cast<int32_t>(std::min<int64_t>(cnt, left));
  if (want <= 0 || F_fseek(d->file, static_cast<long>(32 + d->fpos[0]), 0) != 0) return 0;
  const int got = F_fread(buf, 1, want, d->file);
  if (got <= 0) return 0;
  d->fpos[0] += got;
  return got;
}

image_page* position_kps(public_imageread* pi, int32_t /*page*/) {
  filedata* d = dataOf(pi);
  image_page& up = d->pi.userpage;
  up.type = static_cast<int16_t>(d->pi.image_code);
  up.subtype = 1;
  up.plane = 0;
  up.color = 1;
  up.length = 0;
  up.nplanes = 2;
  up.initials[0] = image_transform{IMAGE_MODEL_RGBLUT,
                                   IMAGE_COMPRESS_NONE,
                                   8,
                                   static_cast<int32_t>(d->xsize),
                                   static_cast<int32_t>(d->ysize),
                                   100,
                                   100,
                                   1,
                                   ZERO_ROTATION};
  up.initials[1] = up.initials[0];
  up.initials[1].width = 3;
  up.initials[1].height = 256;
  if (F_fseek(d->file, 32, 0) != 0) return nullptr;
  d->fpos[0] = d->fpos[1] = d->fpos[2] = 0;
  d->LUTnextdata = 0;
  d->LUTbytesleft = 768;
  d->currentplane = 0;
  return &up;
}

int32_t close_kps(public_imageread* pi) { return kmx::velloran::CloseReader<filedata>(pi); }

}  // namespace

extern "C" KMX_API public_imageread* index_kpsfile(const image_table* it, const char* filename) noexcept {
  if (it == nullptr || filename == nullptr) return nullptr;
  auto* d = kmx::velloran::NewReader<filedata>(it, filename);
  if (d == nullptr) return nullptr;
  F_FILE* f = d->file;
  d->pi.fileread = rasterread_kps;
  d->pi.filepos = position_kps;
  d->pi.fileend = close_kps;
  d->pi.maxplanes = 2;
  d->pi.pagecount = 1;
  d->pi.filename = kmx::velloran::CopyName(filename);  // freed by IrdFreePublic
  unsigned char h[32];
  if (d->pi.filename == nullptr || !kmx::velloran::ReadHeader(f, h, 32, "KPS")) {
    close_kps(&d->pi);
    return nullptr;
  }
  d->ysize = static_cast<int16_t>((h[8] << 8) | h[9]);
  d->xsize = static_cast<int16_t>((h[10] << 8) | h[11]);
  if (VelrPlaneOk("index_kpsfile", d->xsize, d->ysize, 1) != 0 || GetLut(d->LUT, filename) != 0) {
    close_kps(&d->pi);
    return nullptr;
  }
  return &d->pi;
}
