// yuvwrite.cpp: the writer of YUV video frames (row "yuv").
//
// Every page is scaled by the core to the fixed frame of 720 x 486 pixels and written as
// 4:2:2 rows (U, Y0, V, Y1 per pixel pair); pages are appended to the same stream.

#include <cstdlib>
#include <cstring>
#include <new>

#include "format_common_int.h"
#include "formats_int.h"

namespace {

constexpr int32_t kWidth = 720;
constexpr int32_t kHeight = 486;

struct yuvdata {
  public_imagewrite pw;
  int32_t newpage;
  int32_t writepending;
};

yuvdata* dataOf(public_imagewrite* pw) { return reinterpret_cast<yuvdata*>(pw); }

// Converts n pixels (n even; an odd last pixel pairs with itself) of one row to 2n bytes.
// Fixed point with 16 fraction bits; the fractions are carried along the row and start at
// 0 for each row.
void rgb_to_yuv(const unsigned char* r, const unsigned char* g, const unsigned char* b, int32_t n,
                unsigned char* out) noexcept {
  int64_t yfrac = 0;
  int64_t ufrac = 0;
  int64_t vfrac = 0;
  int64_t uprev = 0;
  int64_t vprev = 0;
  for (int32_t x = 0; x < n; x += 2) {
    const int32_t x1 = x + 1 < n ? x + 1 : x;
    const int64_t r0 = r[x], g0 = g[x], b0 = b[x];
    const int64_t r1 = r[x1], g1 = g[x1], b1 = b[x1];
    const int64_t y0 = yfrac + 16829 * r0 + 33039 * g0 + 6416 * b0;
    const int64_t y1 = (y0 & 0xFFFF) + 16829 * r1 + 33039 * g1 + 6416 * b1;
    yfrac = y1 & 0xFFFF;
    const int64_t u1 = -2426 * r1 - 4765 * g1 + 7191 * b1;
    const int64_t v1 = 7193 * r1 - 6023 * g1 - 1170 * b1;
    const int64_t u = ufrac - 4853 * r0 - 9530 * g0 + 14383 * b0 + u1 + uprev;
    const int64_t v = vfrac + 14386 * r0 - 12046 * g0 - 2340 * b0 + v1 + vprev;
    ufrac = u & 0xFFFF;
    vfrac = v & 0xFFFF;
    uprev = u1;
    vprev = v1;
    unsigned char* o = out + 2 * x;
    o[0] = static_cast<unsigned char>(((u >> 16) + 128) & 0xFF);
    o[1] = static_cast<unsigned char>((y0 >> 16) + 16);
    o[2] = static_cast<unsigned char>(((v >> 16) + 128) & 0xFF);
    o[3] = static_cast<unsigned char>((y1 >> 16) + 16);
  }
}

int32_t yuv_imgfilewr(public_imagewrite* pw, public_imageread* pi, int32_t page) {
  dataOf(pw)->newpage++;
  image_transform t = pw->wrwant;
  t.format = IMAGE_COMPRESS_NONE;
  t.bitsPerSample = 8;
  t.photometric = 1;
  t.width = kWidth;
  t.height = kHeight;
  IrdReplaceTransform(pi, &t);
  image_page* pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;
  if (pg->final.model != IMAGE_MODEL_GRAY && pg->final.model != IMAGE_MODEL_RGB) {
    t.model = IMAGE_MODEL_RGB;
    IrdReplaceTransform(pi, &t);
    pg = IrdPosition(pi, page);
    if (pg == nullptr) return -6;
  }
  pw->pagecount++;
  const bool rgb = pg->final.model == IMAGE_MODEL_RGB;
  unsigned char in[3][kWidth];
  unsigned char out[2 * kWidth];
  for (int32_t y = 0; y < kHeight; ++y) {
    int32_t got = 0;
    for (int p = 0; p < (rgb ? 3 : 1); ++p) {
      IrdSetPlane(pi, p);
      got = IrdRead(pi, in[p], kWidth);
      if (got < 0) return got;
    }
    if (rgb) IrdSetPlane(pi, 0);
    if (got <= 0) return -8;
    const unsigned char* r = in[0];
    const unsigned char* g = rgb ? in[1] : in[0];
    const unsigned char* b = rgb ? in[2] : in[0];
    rgb_to_yuv(r, g, b, got, out);
    const int32_t bytes = 2 * got;
    if (F_fwrite(out, 1, bytes, pw->file) != bytes) return -5;
    if (got < kWidth) return -8;  // the source ended inside the frame
  }
  return F_fflush(pw->file) == 0 ? 0 : -5;
}

int32_t yuv_imgclose(public_imagewrite* pw) {
  const int32_t rc = IwrFreePublic(pw);
  delete dataOf(pw);
  return rc;
}

}  // namespace

extern "C" KMX_API public_imagewrite* wrimg_inityuv(const image_table* it, F_FILE* file,
                                                    const char* filename) noexcept {
  if (it == nullptr || (file == nullptr && filename == nullptr)) return nullptr;
  auto* d = kmx::velloran::NewWriter<yuvdata>(it, file, filename);
  if (d == nullptr) return nullptr;
  d->pw.fromfilewr = yuv_imgfilewr;
  d->pw.fileend = yuv_imgclose;
  return &d->pw;
}
