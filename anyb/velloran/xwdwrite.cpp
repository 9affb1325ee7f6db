// xwdwrite.cpp: the writer of X11 window dumps, reached through the exported entry
// `wrimg_initxwd` (the "xwd" row names no writer). Each page appends a complete dump:
// the header in the machine's byte order, the window name, the colour records and the
// rows.
//
// One-bit pages carry the map white, black and are asked for 1 bits black; 8-bit gray
// pages a ramp of 256 entries; colour-table pages the source's table; RGB pages 32-bit
// pixels 0, red, green, blue with the masks and rows of 4 x width bytes. Buffers are
// sized by the page within the library's limits. A source that ends before the page is
// complete ends it with -8.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "format_common_int.h"
#include "formats_int.h"
#include "image_limits.h"
#include "x11formats.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

struct xwddata {
  public_imagewrite pw;
};

void put32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put16(unsigned char* p, uint16_t v) { std::memcpy(p, &v, 2); }

// Reads exactly n bytes of the selected plane: n, fewer at the plane's end, or < 0.
int32_t writeColour(F_FILE* f, uint32_t pixel, uint16_t r, uint16_t g, uint16_t b) {
  unsigned char rec[12];
  put32(rec, pixel);
  put16(rec + 4, r);
  put16(rec + 6, g);
  put16(rec + 8, b);
  rec[10] = 7;
  rec[11] = 0;
  return F_fwrite(rec, 1, 12, f) == 12 ? 0 : -5;
}

enum Kind { kOneBit, kGray8, kLut, kRgb };

int32_t xwd_imgfilewr(public_imagewrite* pw, public_imageread* pi, int32_t page) {
  pw->pagecount++;
  image_transform want = pw->wrwant;
  IrdReplaceTransform(pi, &want);
  image_page* pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;
  if (want.model == -1) {
    const int32_t m = pg->initial.model != -1 ? pg->initial.model : pg->initials[0].model;
    if (m == IMAGE_MODEL_RGB || m == IMAGE_MODEL_CMYK) {
      Iutprintf(kMarker, 4, "model set to RGB as default\n");
      want.model = IMAGE_MODEL_RGB;
    } else if (m == IMAGE_MODEL_RGBLUT) {
      Iutprintf(kMarker, 4, "model set to RGB LUT as default\n");
      want.model = IMAGE_MODEL_RGBLUT;
    } else {
      Iutprintf(kMarker, 4, "model set to B&W/gray as default\n");
      want.model = IMAGE_MODEL_GRAY;
    }
  } else if (want.model == IMAGE_MODEL_CMYK) {
    Iutprintf(kMarker, 4, "CMYK not supported..going to RGB\n");
    want.model = IMAGE_MODEL_RGB;
  }
  IrdReplaceTransform(pi, &want);
  IrdSetPlane(pi, 0);
  pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;

  Kind kind = kOneBit;
  const int32_t bits = pg->final.bitsPerSample;
  if (want.model == IMAGE_MODEL_RGB) {
    kind = kRgb;
    want.bitsPerSample = 8;
  } else if (bits == 8) {
    kind = want.model == IMAGE_MODEL_RGBLUT ? kLut : kGray8;
    want.bitsPerSample = 8;
  } else {
    if (bits != 1) Iutprintf(kMarker, 4, "BitsPerSample of %d not supported.  Using 1 BPS\n", bits);
    want.model = IMAGE_MODEL_GRAY;
    want.bitsPerSample = 1;
  }
  // The gray and colour maps below say 0 is black. One-bit pages are written as netpbm
  // writes them, entry 0 white and 1 bits black, since its reader ignores a 1-bit map.
  want.photometric = static_cast<int16_t>(kind == kOneBit ? 0 : 1);
  want.format = IMAGE_COMPRESS_NONE;
  IrdReplaceTransform(pi, &want);
  pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;
  const int64_t w = pg->final.width;
  const int64_t h = pg->final.height;
  const int64_t bpl = kind == kOneBit ? (w + 7) / 8 : kind == kRgb ? 4 * w : w;
  if (VelrAllocOk("xwd_imgfilewr", bpl) != 0) return -2;

  const char* name = pi->filename != nullptr ? pi->filename : "";
  const size_t namelen = std::strlen(name) + 1;
  unsigned char hd[100];
  const uint32_t fields[25] = {static_cast<uint32_t>(100 + namelen),
                               7,
                               2,
                               kind == kRgb      ? 24U
                               : kind == kOneBit ? 1U
                                                 : 8U,
                               static_cast<uint32_t>(w),
                               static_cast<uint32_t>(h),
                               0,
                               1,
                               kind == kRgb ? 32U : 8U,
                               1,
                               kind == kRgb ? 32U : 8U,
                               kind == kRgb      ? 32U
                               : kind == kOneBit ? 1U
                                                 : 8U,
                               static_cast<uint32_t>(bpl),
                               kind == kOneBit ? 0U
                               : kind == kRgb  ? 4U
                                               : 3U,
                               kind == kRgb ? 0xFF0000U : 0U,
                               kind == kRgb ? 0xFF00U : 0U,
                               kind == kRgb ? 0xFFU : 0U,
                               8,
                               kind == kOneBit ? 2U
                               : kind == kRgb  ? 4096U
                                               : 256U,
                               kind == kOneBit ? 2U
                               : kind == kRgb  ? 0U
                                               : 256U,
                               static_cast<uint32_t>(w),
                               static_cast<uint32_t>(h),
                               0,
                               0,
                               0};
  for (int i = 0; i < 25; ++i) put32(hd + 4 * i, fields[i]);
  if (F_fwrite(hd, 1, 100, pw->file) != 100) return -5;
  if (F_fwrite(name, 1, static_cast<int>(namelen), pw->file) != static_cast<int>(namelen)) return -5;

  if (kind == kOneBit) {
    if (writeColour(pw->file, 0, 0xFFFF, 0xFFFF, 0xFFFF) != 0 || writeColour(pw->file, 1, 0, 0, 0) != 0)
      return -5;
  } else if (kind == kGray8) {
    for (uint32_t i = 0; i < 256; ++i) {
      const auto v = static_cast<uint16_t>(i * 256);
      if (writeColour(pw->file, i, v, v, v) != 0) return -5;
    }
  } else if (kind == kLut) {
    unsigned char lut[768] = {};
    if (IrdSetPlane(pi, 1) == nullptr) return -6;
    const int64_t got = kmx::velloran::ReadFully(pi, lut, 768);
    if (got < 0) return static_cast<int32_t>(got);
    if (got < 768) Iutprintf(kMarker, 4, "Read %d, asked for %d during write\n", static_cast<int>(got), 768);
    for (uint32_t i = 0; i < 256; ++i) {
      if (writeColour(pw->file, i, static_cast<uint16_t>(lut[3 * i] * 256),
                      static_cast<uint16_t>(lut[3 * i + 1] * 256),
                      static_cast<uint16_t>(lut[3 * i + 2] * 256)) != 0)
        return -5;
    }
    if (IrdSetPlane(pi, 0) == nullptr) return -6;
  }

  std::vector<unsigned char> row(static_cast<size_t>(bpl));
  if (kind != kRgb) {
    for (int64_t y = 0; y < h; ++y) {
      const int64_t got = kmx::velloran::ReadFully(pi, row.data(), bpl);
      if (got < 0) return static_cast<int32_t>(got);
      if (got < bpl) return -8;
      if (F_fwrite(row.data(), 1, static_cast<int>(bpl), pw->file) != bpl) return -5;
    }
    return 0;
  }
  std::vector<unsigned char> plane(static_cast<size_t>(w));
  for (int64_t y = 0; y < h; ++y) {
    for (int p = 0; p < 3; ++p) {
      if (IrdSetPlane(pi, p) == nullptr) return -6;
      const int64_t got = kmx::velloran::ReadFully(pi, plane.data(), w);
      if (got < 0) return static_cast<int32_t>(got);
      if (got < w) return -8;
      for (int64_t x = 0; x < w; ++x) {
        row[static_cast<size_t>(4 * x)] = 0;
        row[static_cast<size_t>(4 * x + 1 + p)] = plane[static_cast<size_t>(x)];
      }
    }
    if (F_fwrite(row.data(), 1, static_cast<int>(bpl), pw->file) != bpl) return -5;
  }
  IrdSetPlane(pi, 0);
  return 0;
}

int32_t xwd_imgclose(public_imagewrite* pw) {
  IwrFreePublic(pw);
  delete reinterpret_cast<xwddata*>(pw);
  return 0;
}

}  // namespace

extern "C" KMX_API public_imagewrite* wrimg_initxwd(const image_table* it, F_FILE* file,
                                                    const char* filename) noexcept {
  if (it == nullptr) {
    const int32_t i = findtype("xwd");
    it = i >= 0 ? &imagetable[i] : nullptr;
  }
  if (it == nullptr || (file == nullptr && filename == nullptr)) return nullptr;
  F_FILE* opened = nullptr;
  if (file == nullptr) {
    opened = F_fopen(filename, "wb");
    if (opened == nullptr) return nullptr;
    file = opened;
  }
  auto* d = new (std::nothrow) xwddata{};
  if (d == nullptr) {
    if (opened != nullptr) F_fclose(opened);
    return nullptr;
  }
  IwrInitPublic(&d->pw, it);
  d->pw.fromfilewr = xwd_imgfilewr;
  d->pw.fileend = xwd_imgclose;
  d->pw.file = file;
  if (opened != nullptr) {
    // Opened here by name: the head owns the name and closes the stream at the end.
    d->pw.filename = static_cast<char*>(std::malloc(std::strlen(filename) + 1));
    if (d->pw.filename != nullptr) std::strcpy(d->pw.filename, filename);
  }
  return &d->pw;
}
