// bmpwrite.cpp: the writer of BMP files (row "bmp").
//
// Every page is written as a complete bitmap with the 12-byte core header and 3-byte
// palette entries, rows bottom row first, each padded to a multiple of 4 bytes. A second
// page follows the first as another complete bitmap.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "format_common_int.h"
#include "formats_int.h"
#include "image_limits.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

struct bmpdata {
  public_imagewrite pw;
};

void put16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

// Reads up to n bytes of the selected plane into buf; stops at the plane's end.
int32_t readFully(public_imageread* pi, unsigned char* buf, int64_t n) {
  return static_cast<int32_t>(kmx::velloran::ReadFully(pi, buf, n));
}

// Writes the palette plane of the source as `entries` blue, green, red triples.
int32_t writergblut(public_imagewrite* pw, public_imageread* pi, int32_t entries) {
  unsigned char lut[768] = {};
  if (IrdSetPlane(pi, 1) != nullptr) {
    const int32_t got = readFully(pi, lut, 3 * entries);
    if (got < 0) return got;
  }
  IrdSetPlane(pi, 0);
  for (int32_t i = 0; i < entries; ++i) std::swap(lut[3 * i], lut[3 * i + 2]);
  return F_fwrite(lut, 1, 3 * entries, pw->file) == 3 * entries ? 0 : -5;
}

int32_t bmp_imgfilewr(public_imagewrite* pw, public_imageread* pi, int32_t page) {
  image_transform want = pw->wrwant;
  want.format = IMAGE_COMPRESS_NONE;
  IrdReplaceTransform(pi, &want);
  image_page* pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;

  // The form written, from the page as the core will deliver it.
  const int32_t model = pg->final.model;
  const int32_t bits = pg->final.bitsPerSample;
  int32_t bps = 8;
  if (model == IMAGE_MODEL_RGB && bits == 1) {
    want.model = IMAGE_MODEL_RGBLUT;
    want.bitsPerSample = 8;
    bps = 4;
  } else if (model == IMAGE_MODEL_RGB || model == IMAGE_MODEL_CMYK) {
    want.model = IMAGE_MODEL_RGB;
    want.bitsPerSample = 8;  // the header says 24 bits whatever the source's depth
    bps = 24;
  } else if (model == IMAGE_MODEL_RGBLUT) {
    want.model = IMAGE_MODEL_RGBLUT;
    if (pg->final.photometric != 0 && pg->final.photometric != 1) want.photometric = 1;
    bps = bits == 1 ? 1 : 8;
    want.bitsPerSample = static_cast<int16_t>(bps);
  } else if (bits == 1) {
    want.model = IMAGE_MODEL_BILEVEL;
    want.photometric = 0;  // 1 bits black; the palette below says so
    bps = 1;
  } else {
    want.model = IMAGE_MODEL_GRAY;
    want.bitsPerSample = 8;
    want.photometric = 1;
    bps = 8;
  }
  IrdReplaceTransform(pi, &want);
  pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;
  const int32_t width = pg->final.width;
  const int32_t height = pg->final.height;
  if (width <= 0 || height <= 0 || width > 32767 || height > 32767) {
    // The core header holds 16-bit sizes.
    Iutprintf(kMarker, 8, "%s: a page of %d x %d pixels does not fit a bitmap header.\n", "bmp_imgfilewr",
              width, height);
    return -6;
  }
  const bool lut = model == IMAGE_MODEL_RGBLUT || bps == 4;
  const int32_t palbytes = bps == 1 ? 6 : bps == 4 ? 48 : bps == 8 ? 768 : 0;
  const int64_t rowbytes = bps == 1 ? (int64_t{width} + 7) / 8 : bps == 24 ? 3 * int64_t{width} : width;
  const int64_t stored = bps == 4 ? (int64_t{width} + 1) / 2 : rowbytes;
  const int64_t padded = (stored + 3) / 4 * 4;
  const int64_t bitoff = 26 + palbytes;
  const int64_t size = bitoff + int64_t{height} * padded;
  const int64_t pagebytes = int64_t{height} * rowbytes;
  if (VelrAllocOk("bmp_imgfilewr", pagebytes) != 0) return -2;

  unsigned char h[26];
  put16(h, 0x4D42);
  put32(h + 2, static_cast<uint32_t>(size));
  put16(h + 6, 0);
  put16(h + 8, 0);
  put32(h + 10, static_cast<uint32_t>(bitoff));
  put32(h + 14, 12);
  put16(h + 18, static_cast<uint32_t>(width));
  put16(h + 20, static_cast<uint32_t>(height));
  put16(h + 22, 1);
  put16(h + 24, static_cast<uint32_t>(bps));
  if (F_fwrite(h, 1, 26, pw->file) != 26) return -5;

  int32_t rc = 0;
  if (bps == 1 && !lut) {
    // The source delivers 1 bits black: entry 0 white, entry 1 black.
    const unsigned char pal[6] = {255, 255, 255, 0, 0, 0};
    rc = F_fwrite(pal, 1, 6, pw->file) == 6 ? 0 : -5;
  } else if (lut) {
    rc = writergblut(pw, pi, palbytes / 3);
  } else if (bps == 8) {
    unsigned char ramp[768];
    for (int i = 0; i < 256; ++i)
      ramp[3 * i] = ramp[3 * i + 1] = ramp[3 * i + 2] = static_cast<unsigned char>(i);
    rc = F_fwrite(ramp, 1, 768, pw->file) == 768 ? 0 : -5;
  }
  if (rc != 0) return rc;

  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[static_cast<size_t>(pagebytes)]());
  if (!buf) return -2;
  if (bps == 24) {
    // Red, green and blue go to bytes 2, 1 and 0 of each pixel; no plane writes past
    // the page.
    std::vector<unsigned char> chunk(1 << 16);
    const int64_t samples = int64_t{width} * height;
    for (int32_t p = 0; p < 3; ++p) {
      if (IrdSetPlane(pi, p) == nullptr) continue;
      int64_t at = 0;
      while (at < samples) {
        const auto want1 =
            static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(chunk.size()), samples - at));
        const int32_t got = IrdRead(pi, chunk.data(), want1);
        if (got < 0) return got;
        // A source that ends before the page: its error, nothing more written.
        if (got < want1) return -8;
        for (int32_t i = 0; i < got; ++i) buf[static_cast<size_t>(3 * (at + i) + 2 - p)] = chunk[i];
        at += got;
      }
    }
    IrdSetPlane(pi, 0);
  } else {
    const int32_t got = readFully(pi, buf.get(), pagebytes);
    if (got < 0) return got;
    if (got < pagebytes) return -8;  // the source ended before the page
  }

  std::unique_ptr<unsigned char[]> row(new (std::nothrow) unsigned char[static_cast<size_t>(padded)]());
  if (!row) return -2;
  for (int32_t y = height - 1; y >= 0; --y) {
    const unsigned char* src = buf.get() + int64_t{y} * rowbytes;
    std::memset(row.get(), 0, static_cast<size_t>(padded));
    if (bps == 4) {
      for (int32_t x = 0; x < width; ++x)
        row[static_cast<size_t>(x / 2)] |=
            static_cast<unsigned char>((src[x] & 0x0F) << (x % 2 == 0 ? 4 : 0));
    } else {
      std::memcpy(row.get(), src, static_cast<size_t>(rowbytes));
    }
    if (F_fwrite(row.get(), 1, static_cast<int>(padded), pw->file) != padded) return -5;
  }
  pw->pagecount++;
  return 0;
}

int32_t bmp_imgclose(public_imagewrite* pw) {
  IwrFreePublic(pw);
  delete reinterpret_cast<bmpdata*>(pw);
  return 0;
}

}  // namespace

extern "C" KMX_API public_imagewrite* wrimg_initbmp(const image_table* it, F_FILE* file,
                                                    const char* filename) noexcept {
  if (it == nullptr || (file == nullptr && filename == nullptr)) return nullptr;
  F_FILE* opened = nullptr;
  if (file == nullptr) {
    opened = F_fopen(filename, "wb");
    if (opened == nullptr) return nullptr;
    file = opened;
  }
  auto* d = new (std::nothrow) bmpdata{};
  if (d == nullptr) {
    Iutprintf(kMarker, 8, "Out of memory\n");
    if (opened != nullptr) F_fclose(opened);
    return nullptr;
  }
  IwrInitPublic(&d->pw, it);
  d->pw.fromfilewr = bmp_imgfilewr;
  d->pw.fileend = bmp_imgclose;
  d->pw.file = file;
  if (opened != nullptr) {
    // Opened here by name: the head owns the name and closes the stream at the end.
    const size_t n = std::strlen(filename) + 1;
    d->pw.filename = static_cast<char*>(std::malloc(n));
    if (d->pw.filename != nullptr) std::memcpy(d->pw.filename, filename, n);
  }
  return &d->pw;
}
