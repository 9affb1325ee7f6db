// yuvread.cpp: the reader of YUV video frames (row "yuv").
//
// A file is exactly one frame of 720 x 486 pixels in 4:2:2 form: each pixel pair is the
// bytes U, Y0, V, Y1, rows from the top, no header. The frame is converted to three RGB
// planes once, at open (a file cut short is refused there, telling the row its data end in); the planes
// belong to the reader, so several YUV readers may be open at once, and every positioning delivers the frame
// from its start.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "format_common_int.h"
#include "formats_int.h"
#include "iutprintf_int.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

constexpr int32_t kWidth = 720;
constexpr int32_t kHeight = 486;
constexpr int32_t kPlaneBytes = kWidth * kHeight;  // 349920
constexpr int32_t kFrameBytes = kPlaneBytes * 2;   // 699840
constexpr int32_t kRowBytes = kWidth * 2;

struct filedata {
  public_imageread pi;
  F_FILE* file;
  long fpos;
  int32_t currentplane;
  std::vector<unsigned char> planes[3];  // red, green, blue
  int32_t index[3];                      // per plane, the next byte to deliver
  int32_t filereadin;
};

filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

unsigned char clampSample(int64_t v) {
  if (v >= 0x1000000) return 255;
  if (v < 0x10000) return 0;
  return static_cast<unsigned char>(v >> 16);
}

// Converts the frame of f into d's planes: the frame's byte count, or 0 when the file is
// not exactly one frame.
int32_t init_rgb_arrays(filedata* d, F_FILE* f, const char* filename) {
  for (auto& p : d->planes) p.assign(kPlaneBytes, 0);
  unsigned char row[kRowBytes];
  for (int32_t y = 0; y < kHeight; ++y) {
    const int got = F_fread(row, 1, kRowBytes, f);
    if (got != kRowBytes) {
      Iutprintf(kMarker, 8, "File %s is too short (< %d bytes) for a YUV file.\n", filename, kFrameBytes);
      // A frame cut short: the person converting is told the row its data end in.
      kmx::velloran::tellDataEnd("yuv", y + 1, got > 0, nullptr, nullptr);
      return 0;
    }
    for (int32_t x = 0; x < kWidth; x += 2) {
      const unsigned char* g = row + 2 * x;
      const int64_t u = int64_t{g[0]} - 128;
      const int64_t v = int64_t{g[2]} - 128;
      const int64_t rTerm = v * 104635;
      const int64_t gTerm = -u * 25690 - v * 53294;
      const int64_t bTerm = u * 132278;
      for (int k = 0; k < 2; ++k) {
        const int64_t yy = int64_t{std::max(g[1 + 2 * k] - 16, 0)} * 76310;
        const int32_t at = y * kWidth + x + k;
        d->planes[0][at] = clampSample(yy + rTerm);
        d->planes[1][at] = clampSample(yy + gTerm);
        d->planes[2][at] = clampSample(yy + bTerm);
      }
    }
  }
  unsigned char extra = 0;
  if (F_fread(&extra, 1, 1, f) == 1) {
    Iutprintf(kMarker, 8, "File %s is too long (> %d bytes) for a YUV file.\n", filename, kFrameBytes);
    return 0;
  }
  for (auto& i : d->index) i = 0;
  d->filereadin = 1;
  return kFrameBytes;
}

image_page* position_yuv(public_imageread* pi, int32_t /*page*/) {
  filedata* d = dataOf(pi);
  image_page& up = d->pi.userpage;
  up.type = static_cast<int16_t>(d->pi.image_code);
  up.subtype = 1;
  up.color = 1;
  up.nplanes = 3;
  up.plane = 0;
  up.length = 0;
  const image_transform t{IMAGE_MODEL_RGB, IMAGE_COMPRESS_NONE, 8, kWidth, kHeight, 100, 100, 1,
                          ZERO_ROTATION};
  for (int p = 0; p < 3; ++p) up.initials[p] = t;
  d->currentplane = 0;
  // The frame stays converted; every positioning delivers it again from the start.
  for (auto& i : d->index) i = 0;
  return &up;
}

int32_t rasterread_yuv(public_imageread* pi, unsigned char* buffer, int32_t count, int32_t plane) {
  filedata* d = dataOf(pi);
  if (plane < 0 || plane > 2 || count <= 0 || d->filereadin == 0) return 0;
  const int32_t n = std::min(count, kPlaneBytes - d->index[plane]);
  std::memcpy(buffer, d->planes[plane].data() + d->index[plane], static_cast<size_t>(n));
  d->index[plane] += n;
  return n;
}

int32_t close_yuv(public_imageread* pi) {
  filedata* d = dataOf(pi);
  if (d->file != nullptr) F_fclose(d->file);
  IrdFreePublic(pi);
  delete d;
  return 0;
}

}  // namespace

extern "C" KMX_API public_imageread* index_yuvfile(const image_table* it, const char* filename) noexcept {
  if (it == nullptr || filename == nullptr) return nullptr;
  F_FILE* f = F_fopen(filename, "rb");
  if (f == nullptr) return nullptr;
  filedata* d = nullptr;
  try {
    d = new filedata{};
  } catch (...) {
    F_fclose(f);
    return nullptr;
  }
  IrdInitPublic(&d->pi, it);
  d->file = f;
  d->pi.fileread = rasterread_yuv;
  d->pi.filepos = position_yuv;
  d->pi.fileend = close_yuv;
  d->pi.pagecount = 1;
  d->pi.maxplanes = 3;
  d->pi.filename = kmx::velloran::CopyName(filename);  // freed by IrdFreePublic
  int32_t frame = 0;
  if (d->pi.filename != nullptr) {
    try {
      frame = init_rgb_arrays(d, f, filename);
    } catch (...) {
      frame = 0;
    }
  }
  if (frame != kFrameBytes) {
    close_yuv(&d->pi);
    return nullptr;
  }
  return &d->pi;
}
