// raswrite.cpp: the writers of raw raster files (rows "ras", 1 bit per pixel with 1
// black, and "ras8", 8 bits per pixel with 0 black).
//
// Only the rows are written; every page is appended to the same stream and no ".size"
// file is written.

#include <cstdlib>
#include <cstring>
#include <new>

#include "format_common_int.h"
#include "formats_int.h"

namespace {

struct rasdata {
  public_imagewrite pw;
  int32_t bps;
  int32_t newpage;
};

rasdata* dataOf(public_imagewrite* pw) { return reinterpret_cast<rasdata*>(pw); }

// Copies the positioned page, `total` bytes in pieces of at most 1000: 0 when complete,
// -5 when a write failed, -8 when the source ended early, a negative read result.
int32_t copyPage(public_imagewrite* pw, public_imageread* pi, int64_t total) {
  unsigned char buf[1000];
  int64_t done = 0;
  while (done < total) {
    const auto want = static_cast<int32_t>(total - done < 1000 ? total - done : 1000);
    const int32_t got = IrdRead(pi, buf, want);
    if (got < 0) return got;
    if (got == 0) return -8;
    if (F_fwrite(buf, 1, got, pw->file) != got) return -5;
    done += got;
  }
  return 0;
}

int32_t writePage(public_imagewrite* pw, public_imageread* pi, int32_t page) {
  rasdata* d = dataOf(pw);
  d->newpage++;
  image_transform t = pw->wrwant;
  t.model = IMAGE_MODEL_GRAY;
  t.format = IMAGE_COMPRESS_NONE;
  t.bitsPerSample = static_cast<int16_t>(d->bps);
  t.photometric = static_cast<int16_t>(d->bps == 1 ? 0 : 1);
  IrdReplaceTransform(pi, &t);
  image_page* pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;
  pw->pagecount++;
  const int64_t w = pg->final.width;
  const int64_t h = pg->final.height;
  const int64_t total = d->bps == 1 ? (w + 7) / 8 * h : w * h;
  const int32_t rc = copyPage(pw, pi, total);
  if (rc == 0 && F_fflush(pw->file) != 0) return -5;
  return rc;
}

int32_t ras_imgfilewr(public_imagewrite* pw, public_imageread* pi, int32_t page) {
  return writePage(pw, pi, page);
}
int32_t ras8_imgfilewr(public_imagewrite* pw, public_imageread* pi, int32_t page) {
  return writePage(pw, pi, page);
}

int32_t closeWriter(public_imagewrite* pw) {
  const int32_t rc = IwrFreePublic(pw);
  delete dataOf(pw);
  return rc;
}
int32_t ras_imgclose(public_imagewrite* pw) { return closeWriter(pw); }
int32_t ras8_imgclose(public_imagewrite* pw) { return closeWriter(pw); }

public_imagewrite* initRas(const image_table* it, F_FILE* file, const char* filename, int32_t bps) {
  if (it == nullptr || (file == nullptr && filename == nullptr)) return nullptr;
  auto* d = kmx::velloran::NewWriter<rasdata>(it, file, filename);
  if (d == nullptr) return nullptr;
  d->bps = bps;
  d->pw.fromfilewr = bps == 1 ? ras_imgfilewr : ras8_imgfilewr;
  d->pw.fileend = bps == 1 ? ras_imgclose : ras8_imgclose;
  return &d->pw;
}

}  // namespace

extern "C" KMX_API public_imagewrite* wrimg_initras(const image_table* it, F_FILE* f,
                                                    const char* filename) noexcept {
  return initRas(it, f, filename, 1);
}
extern "C" KMX_API public_imagewrite* wrimg_initras8(const image_table* it, F_FILE* f,
                                                     const char* filename) noexcept {
  return initRas(it, f, filename, 8);
}
