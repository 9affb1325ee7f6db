// craswrite.cpp: the writer of compressed raster files (row "craster"). Every page is
// appended as its page header, one plane block per colour plane and the end-of-page plane
// header (plane -1, its comp bytes 0). Bilevel pages are written Group 4 coded (or
// uncompressed when compression none is wanted), other pages as 8-bit planes LZW coded
// (or uncompressed); gray pages as a Black block, RGB pages as Red, Green and Blue blocks,
// CMYK pages as Cyan, Magenta, Yellow and Black blocks. No closing 0 x 0 page header is
// written: readers stop at the end of the file.
//
// Results: -6 when the source cannot be positioned, a plane header cannot be written or
// a plane's length does not add up; -5 when a page header, data or a rewritten plane
// header cannot be written; -8 when an uncompressed plane ends before the page does; the
// value of a failed source read; else 0.

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "cras_int.h"
#include "format_common_int.h"
#include "formats_int.h"

namespace {

using namespace kmx::velloran::cras;

const module_marker kMarker = {__FILE__, "", __DATE__};

struct crasdata {
  public_imagewrite pw;
  unsigned char comp[2];
};

crasdata* dataOf(public_imagewrite* pw) { return reinterpret_cast<crasdata*>(pw); }

bool writePlaneHeader(F_FILE* f, int16_t plane, const unsigned char comp[2], uint32_t len) {
  const auto p = static_cast<uint16_t>(plane);
  const unsigned char raw[8] = {static_cast<unsigned char>(p),
                                static_cast<unsigned char>(p >> 8),
                                comp[0],
                                comp[1],
                                static_cast<unsigned char>(len),
                                static_cast<unsigned char>(len >> 8),
                                static_cast<unsigned char>(len >> 16),
                                static_cast<unsigned char>(len >> 24)};
  return F_fwrite(raw, 1, 8, f) == 8;
}

// Writes the selected plane of the source as one block of colour `plane`.
int32_t WriteCrasPlane(crasdata* d, int16_t plane, const image_page* pg, public_imageread* ird, int16_t bps) {
  F_FILE* f = d->pw.file;
  const long start = F_ftell(f);
  if (start < 0 || !writePlaneHeader(f, plane, d->comp, 0)) return -6;
  std::vector<unsigned char> buf(5000);
  int64_t total = 0;
  // Read until the source ends: a short read is not its end, and a source that fails after
  // its last bytes (coded data copied as stored that do not decode whole) says so only then.
  for (;;) {
    const int32_t got = IrdRead(ird, buf.data(), 5000);
    if (got < 0) return got;
    if (got == 0) break;
    if (F_fwrite(buf.data(), 1, got, f) != got) return -5;
    total += got;
  }
  const long end = F_ftell(f);
  if (end - start - 8 != total || total > 0xFFFFFFFFLL) {
    Iutprintf(kMarker, 8, "xxx Unexpected plane length %d not %d\n", static_cast<int>(end - start - 8),
              static_cast<int>(total));
    return -6;
  }
  if (F_fseek(f, start, 0) != 0 || !writePlaneHeader(f, plane, d->comp, static_cast<uint32_t>(total)) ||
      F_fseek(f, end, 0) != 0)
    return -5;
  if (pg->final.format == IMAGE_COMPRESS_NONE) {
    const int64_t w = pg->final.width;
    const int64_t expected = bps == 1 ? (w + 7) / 8 * pg->final.height : w * pg->final.height;
    if (total < expected) return -8;
  }
  return 0;
}

int32_t cras_imgfilewr(public_imagewrite* pw, public_imageread* ird, int32_t page) {
  crasdata* d = dataOf(pw);
  pw->pagecount++;
  image_transform t{};
  IrdClearTransform(ird, &t);
  t = pw->wrwant;
  IrdReplaceTransform(ird, &t);
  image_page* pg = IrdPosition(ird, page);
  if (pg == nullptr) return -6;
  const bool none = pw->wrwant.format == IMAGE_COMPRESS_NONE;
  int16_t bps = 8;
  if (pg->initial.bitsPerSample == 1) {
    bps = 1;
    d->comp[0] = none ? 0 : 1;
    d->comp[1] = none ? 0 : 4;
    t.format = none ? IMAGE_COMPRESS_NONE : IMAGE_COMPRESS_GROUP4;
  } else {
    d->comp[0] = 2;
    d->comp[1] = none ? 0 : 3;
    t.format = none ? IMAGE_COMPRESS_NONE : IMAGE_COMPRESS_LZW;
  }
  t.bitsPerSample = bps;
  int32_t model = pg->final.model;
  if (model != IMAGE_MODEL_GRAY && model != IMAGE_MODEL_RGB && model != IMAGE_MODEL_CMYK)
    model = IMAGE_MODEL_RGB;
  t.model = model;
  t.photometric = model == IMAGE_MODEL_RGB ? 1 : 0;
  IrdReplaceTransform(ird, &t);
  pg = IrdPosition(ird, page);
  if (pg == nullptr) return -6;
  const int32_t w = pg->final.width;
  const int32_t h = pg->final.height;
  if (w < 1 || h < 1 || w > 0xFFFF || h > 0xFFFF) {
    Iutprintf(kMarker, 8, "Page of %d x %d pixels does not fit a compressed raster page header\n",
              static_cast<int>(w), static_cast<int>(h));
    return -6;
  }
  const unsigned char hd[4] = {static_cast<unsigned char>(w), static_cast<unsigned char>(w >> 8),
                               static_cast<unsigned char>(h), static_cast<unsigned char>(h >> 8)};
  if (F_fwrite(hd, 1, 4, pw->file) != 4) return -5;
  static constexpr int16_t gray[] = {kBlack};
  static constexpr int16_t rgb[] = {kRed, kGreen, kBlue};
  static constexpr int16_t cmyk[] = {kCyan, kMagenta, kYellow, kBlack};
  const int16_t* codes = model == IMAGE_MODEL_RGB ? rgb : model == IMAGE_MODEL_CMYK ? cmyk : gray;
  const int n = model == IMAGE_MODEL_RGB ? 3 : model == IMAGE_MODEL_CMYK ? 4 : 1;
  int32_t rc = 0;
  for (int p = 0; p < n && rc == 0; ++p) {
    if (IrdSetPlane(ird, p) == nullptr) return -6;
    rc = WriteCrasPlane(d, codes[p], pg, ird, bps);
  }
  IrdSetPlane(ird, 0);
  if (rc != 0 && rc != -8) return rc;
  const unsigned char end[2] = {0, 0};
  if (!writePlaneHeader(pw->file, -1, end, 0)) return -5;
  return rc;
}

int32_t cras_imgclose(public_imagewrite* pw) {
  IwrFreePublic(pw);
  delete dataOf(pw);
  return 0;
}

}  // namespace

extern "C" KMX_API public_imagewrite* wrimg_initcras(const image_table* it, F_FILE* file,
                                                     const char* filename) noexcept {
  if (it == nullptr || (file == nullptr && filename == nullptr)) return nullptr;
  crasdata* d = kmx::velloran::NewWriter<crasdata>(it, file, filename);
  if (d == nullptr) {
    Iutprintf(kMarker, 8, "Out of memory\n");
    return nullptr;
  }
  d->pw.fromfilewr = cras_imgfilewr;
  d->pw.fileend = cras_imgclose;
  return &d->pw;
}
