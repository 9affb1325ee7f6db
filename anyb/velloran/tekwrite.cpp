// tekwrite.cpp: the Tektronix colour printer raster writer ("tek"). There is no reader.
//
// A job is one page: a header (grey and palette pages carry a 256-entry palette in 6-bit
// characters, RGB pages a short header), one line per pel row ended by X'02', and X'01'.
// The page ends the job and closes the stream the writer opened; a second page is refused.
// Pages wider than 512 pels are reduced by up to 4 so that they come out about 512 wide.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "formats_int.h"
#include "image_limits.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

// The widest row the header's two 6-bit digits and the row staging hold.
constexpr int32_t kMaxWidth = 3999;
// 4095 is the largest height whose two digits, height / 64 and height % 64, both stay within 63.
constexpr int32_t kMaxHeight = 64 * 64 - 1;
// Target bytes per plane for one batch of RGB rows; tekPage reads max(4000 / width, 1) rows at a
// time.
constexpr int32_t kRgbChunk = 4000;

struct tekdata {
  public_imagewrite pw;
  int32_t jobdone;  // the first page ended the job
};

tekdata* tekOf(public_imagewrite* pw) { return reinterpret_cast<tekdata*>(pw); }

unsigned char orientByte(int32_t w, int32_t h) { return h < w ? 0xC1 : 0xC3; }

}  // namespace

// The 1048-byte header of a grey or palette page; lut holds 256 (r, g, b) triplets.
extern "C" void init_header_lut(unsigned char* hdr, int32_t width, int32_t height, const unsigned char* lut,
                                int32_t palette) noexcept {
  static const unsigned char kHead[12] = {0x14, 0xD0, 0x96, 0xC0, 0x80, 0xC0,
                                          0x80, 0xC1, 0xC1, 0xC0, 0xC8, 0x83};
  static const unsigned char kTail[10] = {0xC1, 0xC3, 0xC4, 0xC1, 0xC1, 0xC1, 0xC0, 0xC9, 0x95, 0x82};
  std::memcpy(hdr, kHead, 12);
  // Width and height are ORed into the template as two base-64 digits: width 1000 gives 15 and 40,
  // since 15 * 64 + 40 = 1000.
  hdr[3] |= static_cast<unsigned char>(width / 64);
  hdr[4] |= static_cast<unsigned char>(width % 64);
  hdr[5] |= static_cast<unsigned char>(height / 64);
  hdr[6] |= static_cast<unsigned char>(height % 64);
  for (int i = 0; i < 256; ++i) {
    const int r = lut[3 * i];
    const int g = lut[3 * i + 1];
    const int b = lut[3 * i + 2];
    // Each palette entry takes four bytes from offset 12, so the 256 entries end at 12 + 1024 =
    // 1036, where the tail is copied.
    unsigned char* e = hdr + 12 + 4 * i;
    // The 24 bits of r, g and b are split into four 6-bit groups with the high bit set: r = 255, g
    // = 128, b = 1 gives 63, 56, 0 and 1 before the OR.
    e[0] = static_cast<unsigned char>(0x80 | (r / 4));
    e[1] = static_cast<unsigned char>(0x80 | ((r % 4) * 16 + g / 16));
    e[2] = static_cast<unsigned char>(0x80 | ((g % 16) * 4 + b / 64));
    e[3] = static_cast<unsigned char>(0x80 | (b % 64));
  }
  std::memcpy(hdr + 1036, kTail, 10);
  hdr[1038] = palette != 0 ? 0xC4 : 0xD3;
  hdr[1042] = orientByte(width, height);
  unsigned sum = 0;
  // The check byte is the sum of all 1046 bytes before it, mod 128, with the high bit set; 0x02
  // then ends the header as it ends each row.
  for (int i = 0; i < 1046; ++i) sum += hdr[i];
  hdr[1046] = static_cast<unsigned char>(0x80 | (sum % 128));
  hdr[1047] = 0x02;
}

// The 22-byte header of an RGB page.
extern "C" void init_header_rgb(unsigned char* hdr, int32_t width, int32_t height) noexcept {
  static const unsigned char kMid[10] = {0xC1, 0xC1, 0xC0, 0xCD, 0xC1, 0xC3, 0xC4, 0xC1, 0xC1, 0xC1};
  hdr[0] = 0x14;
  hdr[1] = 0xC0 | 20;
  hdr[2] = static_cast<unsigned char>(0xC0 | (width / 64));
  hdr[3] = static_cast<unsigned char>(0x80 | (width % 64));
  hdr[4] = static_cast<unsigned char>(0xC0 | (height / 64));
  hdr[5] = static_cast<unsigned char>(0x80 | (height % 64));
  std::memcpy(hdr + 6, kMid, 10);
  hdr[16] = orientByte(width, height);
  hdr[17] = 0xC9;
  hdr[18] = 0x95;
  hdr[19] = 0x82;
  unsigned sum = 0;
  for (int i = 0; i < 20; ++i) sum += hdr[i];
  hdr[20] = static_cast<unsigned char>(0x80 | (sum % 128));
  hdr[21] = 0x02;
}

namespace {

// Reads until count bytes arrive or IrdRead gives 0; a negative result is passed on, and a smaller
// count tells the caller the source ended.
int32_t readFull(public_imageread* pi, unsigned char* buf, int32_t count) {
  int32_t done = 0;
  while (done < count) {
    const int32_t got = IrdRead(pi, buf + done, count - done);
    if (got < 0) return got;
    if (got == 0) break;
    done += got;
  }
  return done;
}

bool put(F_FILE* f, const void* p, int32_t n) { return n == 0 || F_fwrite(p, 1, n, f) == n; }

// The source is positioned two or three times: at the wanted size as 8-bit uncompressed, again
// after any reduction, and again with the model fixed, so pg always describes the transform last
// installed.
int32_t tekPage(public_imagewrite* pw, public_imageread* pi, int32_t page) {
  F_FILE* f = pw->file;
  image_transform t{};
  IrdClearTransform(pi, &t);
  t.format = IMAGE_COMPRESS_NONE;
  t.bitsPerSample = 8;
  t.width = pw->wrwant.width;
  t.height = pw->wrwant.height;
  t.hres = pw->wrwant.hres;
  t.vres = pw->wrwant.vres;
  t.orient = pw->wrwant.orient;
  IrdReplaceTransform(pi, &t);
  image_page* pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;
  if (pg->final.width > 512) {
    // The factor rounds width / 512 to the nearest whole number and caps it at 4: width 900 gives
    // 2, 1700 gives 3, 2500 gives 5 and then 4; widths 513 to 767 give 1.
    const int32_t fct = std::min<int32_t>((pg->final.width + 256) / 512, 4);
    if (pg->final.hres >= fct && pg->final.vres >= fct) {
      t.hres = static_cast<int16_t>(pg->final.hres / fct);
      t.vres = static_cast<int16_t>(pg->final.vres / fct);
    } else {
      // No resolution to divide: the same reduction by size.
      t.width = std::max<int32_t>(pg->final.width / fct, 1);
      t.height = std::max<int32_t>(pg->final.height / fct, 1);
    }
    IrdReplaceTransform(pi, &t);
    pg = IrdPosition(pi, page);
    if (pg == nullptr) return -6;
  }
  // The model comes from the source's initial page, so anything neither grey nor palette is
  // written as RGB.
  const int32_t model = pg->initial.model;
  enum { kGrey, kLut, kRgb } kind = kGrey;
  if (model == IMAGE_MODEL_GRAY) {
    Iutprintf(kMarker, 2, "Gray scale image.\n");
    t.model = IMAGE_MODEL_GRAY;
    t.photometric = 1;  // the identity palette has 0 black
  } else if (model == IMAGE_MODEL_RGBLUT) {
    Iutprintf(kMarker, 2, "RGBLUT image.\n");
    t.model = IMAGE_MODEL_RGBLUT;
    kind = kLut;
  } else {
    Iutprintf(kMarker, 2, "RGB color image.\n");
    t.model = IMAGE_MODEL_RGB;
    kind = kRgb;
  }
  IrdReplaceTransform(pi, &t);
  pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;
  const int32_t w = pg->final.width;
  const int32_t h = pg->final.height;
  // This is checked after the final positioning, since reduction and the model change can alter
  // the size; the limits keep both base-64 digits within 6 bits.
  if (w < 1 || h < 1 || w > kMaxWidth || h > kMaxHeight) {
    Iutprintf(kMarker, 8, "tek_imgfilewr: a page of %d x %d pels is beyond the printer's %d x %d pels.\n", w,
              h, kMaxWidth, kMaxHeight);
    return -6;
  }

  if (kind != kRgb) {
    unsigned char lut[768];
    // A grey page gets the palette whose entry k is (k, k, k), each byte being its index / 3.
    for (int i = 0; i < 768; ++i) lut[i] = static_cast<unsigned char>(i / 3);
    if (kind == kLut) {
      // A palette page starts from all zeros; when the source has plane 1, up to 768 bytes are
      // read from it, and a shorter palette leaves the remaining entries zero.
      std::memset(lut, 0, sizeof lut);
      if (IrdSetPlane(pi, 1) != nullptr) {
        const int32_t got = readFull(pi, lut, 768);
        if (got < 0) return got;
      }
      IrdSetPlane(pi, 0);
    }
    std::vector<unsigned char> hdr(1048);
    init_header_lut(hdr.data(), w, h, lut, kind == kLut ? 1 : 0);
    if (!put(f, hdr.data(), 1048)) return -5;
    std::vector<unsigned char> row(static_cast<size_t>(w) + 1);
    for (int32_t y = 0; y < h; ++y) {
      const int32_t got = readFull(pi, row.data(), w);
      if (got < 0) return got;
      // A source that ends early is padded with zero rows rather than failing the page.
      if (got < w) std::memset(row.data() + got, 0, static_cast<size_t>(w - got));
      row[w] = 0x02;
      if (!put(f, row.data(), w + 1)) return -5;
    }
  } else {
    unsigned char hdr[22];
    init_header_rgb(hdr, w, h);
    if (!put(f, hdr, 22)) return -5;
    // Width 1000 gives 4 rows per batch and width 3999 gives 1, so each plane's share stays near
    // 4000 bytes.
    const int32_t rows = std::max<int32_t>(kRgbChunk / w, 1);
    std::vector<unsigned char> planes(3 * static_cast<size_t>(rows) * w);
    std::vector<unsigned char> line(3 * static_cast<size_t>(w) + 1);
    for (int32_t y = 0; y < h; y += rows) {
      const int32_t n = std::min(rows, h - y);
      for (int p = 0; p < 3; ++p) {
        unsigned char* dst = planes.data() + static_cast<size_t>(p) * rows * w;
        // The buffer is zeroed for every batch, so a plane the source lacks comes out as 0, as do
        // bytes a short read leaves unfilled.
        std::memset(dst, 0, static_cast<size_t>(rows) * w);
        if (IrdSetPlane(pi, p) == nullptr) continue;
        const int32_t got = readFull(pi, dst, n * w);
        if (got < 0) return got;
      }
      IrdSetPlane(pi, 0);
      for (int32_t r = 0; r < n; ++r) {
        // Interleaves the three planes into r, g, b triplets per pel before the 0x02 line end.
        for (int32_t x = 0; x < w; ++x)
          for (int p = 0; p < 3; ++p)
            line[3 * static_cast<size_t>(x) + p] = planes[(static_cast<size_t>(p) * rows + r) * w + x];
        line[3 * static_cast<size_t>(w)] = 0x02;
        if (!put(f, line.data(), 3 * w + 1)) return -5;
      }
    }
  }
  if (!put(f, "\x01", 1)) return -5;
  return 0;
}

int32_t tek_imgfilewr(public_imagewrite* pw, public_imageread* pi, int32_t page) {
  tekdata* d = tekOf(pw);
  // jobdone is set only after a page succeeds, so a failed page does not block a later call;
  // pagecount counts only finished pages.
  if (d->jobdone != 0) {
    Iutprintf(kMarker, 8, "tek_imgfilewr: a Tektronix job holds one page; page %d refused.\n", page + 1);
    return -6;
  }
  const int32_t rc = tekPage(pw, pi, page);
  if (rc != 0) return rc;
  // The page ends the job: the stream is closed here, once (the close callback sees none).
  d->jobdone = 1;
  pw->pagecount++;
  // With a filename, the stream is closed here and pw->file is cleared; without one, it is only
  // flushed and left to its owner.
  if (pw->filename != nullptr) {
    const int rcClose = F_fclose(pw->file);
    pw->file = nullptr;
    if (rcClose != 0) return -5;
  } else if (F_fflush(pw->file) != 0) {
    return -5;
  }
  return 0;
}

int32_t tek_imgclose(public_imagewrite* pw) {
  IwrFreePublic(pw);
  delete tekOf(pw);
  return 0;
}

}  // namespace

extern "C" KMX_API public_imagewrite* wrimg_inittek(const image_table* it, F_FILE* file,
                                                    const char* filename) noexcept {
  // Needs a stream or a name; a stream passed in is used as is, and the name is then not kept.
  if (it == nullptr || (file == nullptr && filename == nullptr)) return nullptr;
  F_FILE* opened = nullptr;
  if (file == nullptr) {
    opened = F_fopen(filename, "wb");
    if (opened == nullptr) return nullptr;
    file = opened;
  }
  auto* d = new (std::nothrow) tekdata{};
  if (d == nullptr) {
    if (opened != nullptr) F_fclose(opened);
    return nullptr;
  }
  IwrInitPublic(&d->pw, it);
  d->pw.fromfilewr = tek_imgfilewr;
  d->pw.fileend = tek_imgclose;
  d->pw.file = file;
  if (opened != nullptr) {
    const size_t n = std::strlen(filename) + 1;
    d->pw.filename = static_cast<char*>(std::malloc(n));  // the head closes the stream it names
    if (d->pw.filename != nullptr) std::memcpy(d->pw.filename, filename, n);
  }
  return &d->pw;
}
