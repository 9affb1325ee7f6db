// krvread.cpp: the reader of KRV image files (row "_im"): a big-endian directory of
// objects, of which the first 8-bit palette image (run-length or transition-table
// coded) and the 256-entry colour map are read. The picture is decoded at open; the page
// is its index plane and the colour table.
//
// A file without an image object is refused; one without a colour map gets the gray
// ramp with a warning. Directory counts below 1 are refused. Every count, length and
// offset from the file is checked before it sizes a buffer or a read: decoding stops
// where the data end (or turn invalid), and the page delivers the rows decoded whole before
// that, then -8, the person converting told the row.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "format_common_int.h"
#include "formats_int.h"
#include "iutprintf_int.h"
#include "image_limits.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

// The signature a KRV file begins with (its NUL included).
constexpr std::string_view kKrvMagic("+K+R+V+\0", 8);

struct filedata {
  public_imageread pi;
  long xsize;
  long ysize;
  F_FILE* file;
  long LUTnextdata;
  long LUTbytesleft;
  int64_t Datanextdata;
  int64_t Databytesleft;
  unsigned char LUT[768];
  std::vector<unsigned char> decompressed_pixels;
  std::vector<unsigned char> compressed_pixels;
  int64_t wholeBytes;  // bytes of the rows decoded whole: the plane ends after them
  // Data that end (or turn invalid) before the last pixel: the pixels decoded and why.
  int64_t decoded;
  bool invalid;
  const char* coding;
  bool told;  // where the data end was told for the positioned page
};

// The picture's data ended early: the person converting is told the row, once a page; -8.
int32_t dataEnd(filedata* d) {
  if (!d->told) {
    d->told = true;
    const int64_t row = d->decoded / d->xsize + 1;
    if (d->invalid)
      kmx::velloran::tellUser(8, "KRV row %lld: invalid %s data; the page ends there",
                              static_cast<long long>(row), d->coding);
    else
      kmx::velloran::tellDataEnd("krv", row, d->decoded % d->xsize != 0, d->coding, nullptr);
  }
  return -8;
}

filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
int16_t be16(const unsigned char* p) { return static_cast<int16_t>((p[0] << 8) | p[1]); }

bool readAt(F_FILE* f, long at, unsigned char* buf, int n) {
  return at >= 0 && F_fseek(f, at, 0) == 0 && F_fread(buf, 1, n, f) == n;
}

}  // namespace

namespace {

// Run-length decoding: the pixels decoded, all of the picture's or fewer when the data end or
// turn invalid first (*invalid: a run reaches past its row).
int64_t runLengthPixels(long xsize, long ysize, const unsigned char* krv_iobuff, unsigned char* tmp_ptr,
                        long compressed_size, bool* invalid) {
  long in = 0;
  *invalid = false;
  for (long y = 0; y < ysize; ++y) {
    long x = 0;
    unsigned char* row = tmp_ptr + y * xsize;
    const int64_t before = int64_t{y} * xsize;
    while (x < xsize) {
      if (compressed_size - in < 2) return before + x;
      const int16_t c = be16(krv_iobuff + in);
      in += 2;
      if (c < 0) {
        const long n = c & 0x7FFF;
        *invalid = n > xsize - x;
        if (*invalid || in >= compressed_size) return before + x;
        std::memset(row + x, krv_iobuff[in++], static_cast<size_t>(n));
        x += n;
      } else {
        const long n = c;
        *invalid = n > xsize - x;
        if (*invalid || n > compressed_size - in) return before + x;
        std::memcpy(row + x, krv_iobuff + in, static_cast<size_t>(n));
        in += n;
        x += n;
      }
    }
  }
  return int64_t{xsize} * ysize;
}

}  // namespace

// 0, or -1 when the data do not fill the picture; what was decoded stays.
int decompress_run_length(long xsize, long ysize, const unsigned char* krv_iobuff, unsigned char* tmp_ptr,
                          long compressed_size) {
  bool invalid = false;
  return runLengthPixels(xsize, ysize, krv_iobuff, tmp_ptr, compressed_size, &invalid) ==
                 int64_t{xsize} * ysize
             ? 0
             : -1;
}

// The pixels decoded: decompressed_size, or fewer when the data end first.
long decompress_transition_table(const unsigned char (*krv_decode)[16], const unsigned char* krv_iobuff,
                                 unsigned char* tmp_ptr, long compressed_size, long decompressed_size,
                                 long /*xsize*/) {
  if (compressed_size < 1 || decompressed_size < 1) return 0;
  unsigned p = krv_iobuff[0];
  tmp_ptr[0] = static_cast<unsigned char>(p);
  const int64_t bits = (int64_t{compressed_size} - 1) * 8;
  int64_t at = 0;  // bit position in the nibble stream after the first byte
  const unsigned char* s = krv_iobuff + 1;
  const auto take = [&](int n) -> unsigned {
    unsigned v = 0;
    for (int i = 0; i < n; ++i, ++at) v = (v << 1) | ((s[at / 8] >> (7 - at % 8)) & 1U);
    return v;
  };
  long out = 1;
  while (out < decompressed_size) {
    if (at + 4 > bits) break;
    const unsigned c = take(4);
    if (c != 0) {
      p = krv_decode[p][c];
    } else {
      if (at + 8 > bits) break;
      p = take(8);
    }
    tmp_ptr[out++] = static_cast<unsigned char>(p);
  }
  return out;
}

namespace {

int32_t rasterread_krv(public_imageread* pi, unsigned char* buf, int32_t cnt, int32_t plane) {
  filedata* d = dataOf(pi);
  if (plane != 0) {
    const long n = std::max(0L, std::min<long>(cnt, d->LUTbytesleft));
    std::memcpy(buf, d->LUT + d->LUTnextdata, static_cast<size_t>(n));
    d->LUTnextdata += n;
    d->LUTbytesleft -= n;
    return static_cast<int32_t>(n);
  }
  // A picture whose data end early: its rows decoded whole, then -8.
  const int64_t whole = std::min(d->Databytesleft, d->wholeBytes - d->Datanextdata);
  const int64_t n = std::max<int64_t>(0, std::min<int64_t>(cnt, whole));
  std::memcpy(buf, d->decompressed_pixels.data() + d->Datanextdata, static_cast<size_t>(n));
  d->Datanextdata += n;
  d->Databytesleft -= n;
  return n == 0 && d->Databytesleft > 0 ? dataEnd(d) : static_cast<int32_t>(n);
}

image_page* position_krv(public_imageread* pi, int32_t /*page*/) {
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
  d->LUTnextdata = 0;
  d->LUTbytesleft = 768;
  d->Datanextdata = 0;
  d->Databytesleft = int64_t{d->xsize} * d->ysize;
  d->told = false;
  return &up;
}

int32_t close_krv(public_imageread* pi) { return kmx::velloran::CloseReader<filedata>(pi); }

// Reads the image object of entry `e`: true when the picture was made.
bool readImage(filedata* d, const unsigned char* e, const char* filename) {
  const long off = static_cast<long>(be32(e + 20));
  const uint32_t siz = be32(e + 12);
  const uint32_t sfx = static_cast<uint16_t>(be16(e + 6));
  unsigned char h[80];
  if (!readAt(d->file, off, h, 80)) {
    Iutprintf(kMarker, 8, "KRV: image header of %s cannot be read.\n", filename);
    return false;
  }
  if (be16(h + 16) != 1041) {
    Iutprintf(kMarker, 8, "Image not in '7716' format.  Not currently handled.  Filename: %s", filename);
    return false;
  }
  d->xsize = be16(h + 18);
  d->ysize = be16(h + 20);
  if (VelrPlaneOk("index_krvfile", d->xsize, d->ysize, 1) != 0) return false;
  if (siz < sfx) {
    Iutprintf(kMarker, 8, "KRV: object size %u below its suffix %u in %s.\n", siz, sfx, filename);
    return false;
  }
  int64_t size = int64_t{siz} - sfx;
  const int16_t cmp = be16(h + 10);
  unsigned char table[256][16] = {};
  if (cmp == 3) {
    unsigned char l[2];
    if (F_fread(l, 1, 2, d->file) != 2) return false;
    const int16_t L = be16(l);
    if (L < 0 || L % 16 != 0 || L > size) {
      Iutprintf(kMarker, 8, "KRV: transition table of %d bytes in %s cannot be read.\n", L, filename);
      return false;
    }
    for (int i = 0; i < L / 16; ++i) {
      unsigned char rec[16];
      if (F_fread(rec, 1, 16, d->file) != 16) return false;
      std::memcpy(&table[rec[0]][1], rec + 1, 15);
    }
    size -= L;
  } else if (cmp != 1) {
    Iutprintf(kMarker, 8, "Image not in compressed format.  Not currently handled. Filename: %s", filename);
    return false;
  }
  if (size > 0 && VelrAllocOk("index_krvfile", size) != 0) return false;
  d->compressed_pixels.resize(static_cast<size_t>(size));
  const int got = size > 0 ? F_fread(d->compressed_pixels.data(), 1, static_cast<int>(size), d->file) : 0;
  const long have = std::max(got, 0);
  if (have < size) Iutprintf(kMarker, 4, "KRV: compressed data of %s end after %ld bytes.\n", filename, have);
  const int64_t pixels = int64_t{d->xsize} * d->ysize;
  d->decompressed_pixels.assign(static_cast<size_t>(pixels), 0);
  int64_t n = 0;
  bool invalid = false;
  if (cmp == 1) {
    n = runLengthPixels(d->xsize, d->ysize, d->compressed_pixels.data(), d->decompressed_pixels.data(), have,
                        &invalid);
    if (n < pixels) Iutprintf(kMarker, 4, "Run length decompression error.  Filename: %s", filename);
  } else {
    n = decompress_transition_table(table, d->compressed_pixels.data(), d->decompressed_pixels.data(), have,
                                    static_cast<long>(pixels), d->xsize);
    if (n < pixels)
      Iutprintf(kMarker, 4, "KRV: transition data of %s end after %ld pixels.\n", filename, long(n));
  }
  // Data that end (or turn invalid) before the picture's last pixel: its rows before are
  // delivered, then -8, and the person converting is told the row.
  d->wholeBytes = n / d->xsize * d->xsize;
  d->decoded = n;
  d->invalid = invalid;
  d->coding = cmp == 1 ? "run-length" : "transition-table";
  return true;
}

}  // namespace

extern "C" KMX_API public_imageread* index_krvfile(const image_table* it, const char* filename) noexcept {
  if (it == nullptr || filename == nullptr) return nullptr;
  auto* d = kmx::velloran::NewReader<filedata>(it, filename);
  if (d == nullptr) return nullptr;
  F_FILE* f = d->file;
  d->pi.fileread = rasterread_krv;
  d->pi.filepos = position_krv;
  d->pi.fileend = close_krv;
  d->pi.maxplanes = 3;
  d->pi.pagecount = 1;
  d->pi.filename = kmx::velloran::CopyName(filename);  // freed by IrdFreePublic
  unsigned char h[160];
  if (d->pi.filename == nullptr || !kmx::velloran::ReadHeader(f, h, 160, "KRV", kKrvMagic) ||
      std::memcmp(h, kKrvMagic.data(), kKrvMagic.size()) != 0) {
    Iutprintf(kMarker, 8, "Not an KRV format file.  Filename: %s", filename);
    close_krv(&d->pi);
    return nullptr;
  }
  const int16_t dir = be16(h + 20);
  if (dir >= 24) {
    Iutprintf(kMarker, 8, "4 or more entries in file.  not currently handled");
    close_krv(&d->pi);
    return nullptr;
  }
  if (dir < 1) {
    Iutprintf(kMarker, 8, "KRV: %d directory entries in %s.\n", dir, filename);
    close_krv(&d->pi);
    return nullptr;
  }
  std::vector<unsigned char> entries(static_cast<size_t>(dir) * 32);
  if (F_fread(entries.data(), 1, dir * 32, f) != dir * 32) {
    kmx::velloran::tellUser(8, "KRV: the file ends in its directory of %d entries.", static_cast<int>(dir));
    close_krv(&d->pi);
    return nullptr;
  }
  bool image = false;
  bool map = false;
  for (int i = 0; i < dir; ++i) {
    const unsigned char* e = entries.data() + 32 * i;
    const auto typ = static_cast<uint16_t>(be16(e));
    if (typ == 512 && !image) {
      if (!readImage(d, e, filename)) {
        close_krv(&d->pi);
        return nullptr;
      }
      image = true;
    } else if (typ == 513) {
      unsigned char mh[80];
      if (!readAt(f, static_cast<long>(be32(e + 20)), mh, 80) || be16(mh + 16) != 256 ||
          F_fread(d->LUT, 1, 768, f) != 768) {
        Iutprintf(kMarker, 8, "Error in color table read.  Not 256 entries. Filename: %s", filename);
        close_krv(&d->pi);
        return nullptr;
      }
      map = true;
    }
  }
  if (!image) {
    Iutprintf(kMarker, 8, "KRV: %s holds no image object.\n", filename);
    close_krv(&d->pi);
    return nullptr;
  }
  if (!map) {
    Iutprintf(kMarker, 4, "KRV: %s holds no colour map.  Grayscale assumed.\n", filename);
    for (int i = 0; i < 256; ++i)
      d->LUT[3 * i] = d->LUT[3 * i + 1] = d->LUT[3 * i + 2] = static_cast<unsigned char>(i);
  }
  return &d->pi;
}
