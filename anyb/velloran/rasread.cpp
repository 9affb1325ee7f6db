// rasread.cpp: the reader of raw raster files (rows "ras" and "ras8").
//
// A raw raster file holds image rows and nothing else: 1 bit per pixel (1 is black) for
// the row whose extension is "ras", 8 bits per pixel (0 is black) for the other. The size
// comes from a companion text file named like the image with the extension ".size"
// ("width height"); without one the image is taken as 640 x 480. A file that does not
// hold whole pages of that size is refused at open.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "format_common_int.h"
#include "formats_int.h"
#include "image_limits.h"
#include "sidefile_int.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

struct rasheader {
  int32_t xsize;
  int32_t ysize;
};

struct filedata {
  public_imageread pi;
  F_FILE* file;
  int32_t xsize;
  int32_t ysize;
  int32_t bps;   // 1 or 8
  int64_t left;  // bytes of the page not yet delivered
};

filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

// Fills the size from the image's ".size" file: 0, or -1 when the size file exists but
// does not hold a width and a height.
int GetImageSize(rasheader* rh, const char* filename) {
  const std::string side = kmx::velloran::sideFileName(filename, ".size");
  F_FILE* f = side.empty() ? nullptr : F_fopen(side.c_str(), "rb");
  if (f == nullptr) {
    Iutprintf(kMarker, 4, "Can't find a '.size' file!\n");
    Iutprintf(kMarker, 4, "Assumimg 640x480 (good luck).\n");
    rh->xsize = 640;
    rh->ysize = 480;
    return 0;
  }
  char text[128];
  const int got = F_fread(text, 1, static_cast<int>(sizeof text) - 1, f);
  F_fclose(f);
  text[got > 0 ? got : 0] = '\0';
  long w = 0;
  long h = 0;
  if (std::sscanf(text, "%ld %ld", &w, &h) != 2 || w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) {
    Iutprintf(kMarker, 8, "Size file %s does not hold a width and a height.\n", side.c_str());
    return -1;
  }
  rh->xsize = static_cast<int32_t>(w);
  rh->ysize = static_cast<int32_t>(h);
  return 0;
}

int64_t pageBytes(const filedata* d) {
  return d->bps == 1 ? (int64_t{d->xsize} + 7) / 8 * d->ysize : int64_t{d->xsize} * d->ysize;
}

image_page* position_ras(public_imageread* pi, int32_t /*page*/) {
  filedata* d = dataOf(pi);
  image_page& up = d->pi.userpage;
  up.type = static_cast<int16_t>(d->pi.image_code);
  up.subtype = 1;
  up.color = 1;
  up.nplanes = 1;
  up.plane = 0;
  up.length = 0;
  up.initial = image_transform{IMAGE_MODEL_GRAY,
                               IMAGE_COMPRESS_NONE,
                               static_cast<int16_t>(d->bps),
                               d->xsize,
                               d->ysize,
                               100,
                               100,
                               static_cast<int16_t>(d->bps == 1 ? 0 : 1),
                               ZERO_ROTATION};
  if (F_fseek(d->file, 0, 0) != 0) return nullptr;
  d->left = pageBytes(d);
  return &up;
}

int32_t rasterread_ras(public_imageread* pi, unsigned char* buffer, int32_t count, int32_t /*plane*/) {
  filedata* d = dataOf(pi);
  // Only the first image: a written file may hold more pages after it.
  return kmx::velloran::ReadCounted(d->file, d->left, buffer, count);
}

int32_t close_ras(public_imageread* pi) { return kmx::velloran::CloseReader<filedata>(pi); }

}  // namespace

extern "C" KMX_API public_imageread* index_rasfile(const image_table* it, const char* filename) noexcept {
  if (it == nullptr || filename == nullptr) return nullptr;
  auto* d = kmx::velloran::NewReader<filedata>(it, filename);
  if (d == nullptr) return nullptr;
  d->pi.fileread = rasterread_ras;
  d->pi.filepos = position_ras;
  d->pi.fileend = close_ras;
  d->pi.pagecount = 1;
  d->bps = it->image_type_short != nullptr && std::strcmp(it->image_type_short, "ras") == 0 ? 1 : 8;
  d->pi.filename = kmx::velloran::CopyName(filename);  // freed by IrdFreePublic
  rasheader rh{};
  if (d->pi.filename == nullptr || GetImageSize(&rh, filename) != 0 ||
      VelrPlaneOk("index_rasfile", rh.xsize, rh.ysize, 1) != 0) {
    close_ras(&d->pi);
    return nullptr;
  }
  d->xsize = rh.xsize;
  d->ysize = rh.ysize;
  // Nothing in the rows says what they are: a file of another size (another format, or
  // another size than the side file or the default says) is refused.
  if (!kmx::velloran::WholePages(d->file, pageBytes(d), "Raw raster file", filename, d->xsize, d->ysize)) {
    close_ras(&d->pi);
    return nullptr;
  }
  return &d->pi;
}
