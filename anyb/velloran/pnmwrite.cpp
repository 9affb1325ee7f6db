// pnmwrite.cpp: the writers of raw portable pixmaps, graymaps and bitmaps ("P6", "P5",
// "P4"). Every page is written as a complete image, so several pages make a file of
// images one after the other.
//
// The meaning of a sample is fixed by the format (in a pixmap or graymap 0 is black, in
// a bitmap 1 is black), so the source is always asked for that photometric.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "formats_int.h"
#include "pixelrows_int.h"

namespace {

enum Kind { kPixmap = 0, kGraymap = 1, kBitmap = 2 };

struct pnmdata {
  public_imagewrite pw;
  Kind kind;
  int32_t newpage;
  int32_t writepending;
};

pnmdata* dataOf(public_imagewrite* pw) { return reinterpret_cast<pnmdata*>(pw); }

// Writes the pixels of a source that hands them out whole, samples side by side as the file
// holds them: 0, -5 on a failed write, the source's error, or -8 when it ends before the page.
int32_t writePixels(public_imagewrite* pw, public_imageread* pi, kmx::velloran::PixelRead pixels,
                    int64_t width, int64_t height, int samples) {
  // About 256 KiB of whole rows a write (at least one row).
  const int64_t rows = std::max<int64_t>(1, (int64_t{256} << 10) / (width * samples));
  const auto piece = static_cast<int32_t>(std::min(rows, height) * width);
  std::unique_ptr<unsigned char[]> out(
      new (std::nothrow) unsigned char[static_cast<size_t>(piece) * samples]);
  if (out == nullptr) return -2;
  const int64_t total = width * height;
  int64_t done = 0;
  while (done < total) {
    const auto want = static_cast<int32_t>(std::min<int64_t>(piece, total - done));
    const int32_t got = pixels(pi, out.get(), want);
    if (got < 0) return got;
    if (got > 0 && F_fwrite(out.get(), 1, got * samples, pw->file) != got * samples) return -5;
    done += got;
    if (got < want) break;
  }
  return done < total ? -8 : 0;  // the source ended before the page
}

int32_t pnm_imgfilewr(public_imagewrite* pw, public_imageread* pi, int32_t page) {
  const Kind kind = dataOf(pw)->kind;
  const image_transform& ww = pw->wrwant;
  image_transform t{};
  IrdClearTransform(pi, &t);
  t.model = kind == kPixmap ? IMAGE_MODEL_RGB : IMAGE_MODEL_GRAY;
  t.format = IMAGE_COMPRESS_NONE;
  t.width = ww.width;
  t.height = ww.height;
  t.hres = ww.hres;
  t.vres = ww.vres;
  t.orient = ww.orient;
  // One byte a sample: the core delivers no other sample size to these writers.
  t.bitsPerSample = static_cast<int16_t>(kind == kBitmap ? 1 : 8);
  t.photometric = static_cast<int16_t>(kind == kBitmap ? 0 : 1);
  IrdReplaceTransform(pi, &t);
  image_page* pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;
  pw->pagecount++;
  const long width = pg->final.width;
  const long height = pg->final.height;
  const char* magic = kind == kPixmap ? "P6" : kind == kGraymap ? "P5" : "P4";
  if (F_fwrite(magic, 1, 2, pw->file) != 2) return -5;
  int rc = 0;
  if (kind == kBitmap) {
    rc = F_fprintf(pw->file, " %ld %ld\n", width, height);
  } else {
    const int bits = pg->final.bitsPerSample;
    rc = F_fprintf(pw->file, " %ld %ld %d\n", width, height, bits >= 16 ? 65535 : (1 << bits) - 1);
  }
  if (rc < 0) return -5;
  F_fflush(pw->file);

  // Samples moved per read of a plane: large enough that each write of the pixels is one
  // system call for many rows' worth, not one per 512 pixels.
  if (kind != kBitmap) {
    const int samples = kind == kPixmap ? 3 : 1;
    if (const kmx::velloran::PixelRead pixels = kmx::velloran::PixelSource(pi, samples))
      return writePixels(pw, pi, pixels, width, height, samples);
  }
  constexpr int32_t kPiece = 8192;
  unsigned char buf[3][kPiece];
  if (kind == kPixmap) {
    const int64_t total = int64_t{width} * height;
    int64_t done = 0;
    unsigned char out[3 * kPiece];
    while (done < total) {
      const auto want = static_cast<int32_t>(std::min<int64_t>(kPiece, total - done));
      int32_t got[3] = {0, 0, 0};
      for (int p = 0; p < 3; ++p) {
        IrdSetPlane(pi, p);
        got[p] = IrdRead(pi, buf[p], want);
        if (got[p] < 0) return got[p];
      }
      IrdSetPlane(pi, 0);
      if (got[2] == 0) break;
      const int32_t n = got[2];
      for (int32_t i = 0; i < n; ++i) {
        // A colour plane that ended before the blue one contributes zero samples.
        out[3 * i] = i < got[0] ? buf[0][i] : 0;
        out[3 * i + 1] = i < got[1] ? buf[1][i] : 0;
        out[3 * i + 2] = buf[2][i];
      }
      if (F_fwrite(out, 1, 3 * n, pw->file) != 3 * n) return -5;
      done += n;
      if (n < want) break;
    }
    return done < total ? -8 : 0;  // the source ended before the page
  }
  const int64_t total = kind == kGraymap ? int64_t{width} * height : (int64_t{width} + 7) / 8 * height;
  int64_t done = 0;
  while (done < total) {
    const auto want = static_cast<int32_t>(std::min<int64_t>(kPiece, total - done));
    const int32_t got = IrdRead(pi, buf[0], want);
    if (got <= 0) return got < 0 ? got : -8;  // the source ended before the page
    if (F_fwrite(buf[0], 1, got, pw->file) != got) return -5;
    done += got;
  }
  return 0;
}

int32_t pnm_imgclose(public_imagewrite* pw) {
  IwrFreePublic(pw);
  delete dataOf(pw);
  return 0;
}

public_imagewrite* initPnm(const image_table* it, F_FILE* file, const char* filename, Kind kind) {
  if (it == nullptr || (file == nullptr && filename == nullptr)) return nullptr;
  F_FILE* opened = nullptr;
  if (file == nullptr) {
    opened = F_fopen(filename, "wb");
    if (opened == nullptr) return nullptr;
    file = opened;
  }
  auto* d = new (std::nothrow) pnmdata{};
  if (d == nullptr) {
    if (opened != nullptr) F_fclose(opened);
    return nullptr;
  }
  IwrInitPublic(&d->pw, it);
  d->kind = kind;
  d->pw.fromfilewr = pnm_imgfilewr;
  d->pw.fileend = pnm_imgclose;
  d->pw.file = file;
  d->writepending = 0;
  if (opened != nullptr) {
    const size_t n = std::strlen(filename) + 1;
    d->pw.filename = static_cast<char*>(std::malloc(n));  // the head closes the stream it names
    if (d->pw.filename != nullptr) std::memcpy(d->pw.filename, filename, n);
  }
  return &d->pw;
}

}  // namespace

extern "C" KMX_API public_imagewrite* wrimg_initppm(const image_table* it, F_FILE* f,
                                                    const char* filename) noexcept {
  return initPnm(it, f, filename, kPixmap);
}
extern "C" KMX_API public_imagewrite* wrimg_initpgm(const image_table* it, F_FILE* f,
                                                    const char* filename) noexcept {
  return initPnm(it, f, filename, kGraymap);
}
extern "C" KMX_API public_imagewrite* wrimg_initpbm(const image_table* it, F_FILE* f,
                                                    const char* filename) noexcept {
  return initPnm(it, f, filename, kBitmap);
}
