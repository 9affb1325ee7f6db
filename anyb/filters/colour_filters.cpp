// colour_filters.cpp: the colour-model and bit-depth filters that take one stream per
// input plane: bilevel to gray with reduction (GRAY), photometric inversion (FLIP), RGB
// and CMYK to gray (CLR2BW, CMYK2BW), colour and black planes to bilevel (BLACK) and
// palette indices to gray (LUT2BW). The palette filters with shared records are in
// palette_filters.cpp.

#include <array>
#include <cstring>

#include "velrfilt_int.h"

namespace {

using kmx::filters::allocBytes;
using kmx::filters::Bytes;
using kmx::filters::closeWork;
using kmx::filters::drainFlush;
using kmx::filters::readUpTo;
using kmx::filters::workOf;

const module_marker kMarker = {__FILE__, "", __DATE__};

// ---- Graying with reduction ------------------------------------------------------------

constexpr int kSwathRows = 64;  // output rows per reveal

// Gray value for each count of set bits in an s x s block: 255 x count / s^2, rounded
// half up.
constexpr std::array<std::array<uint8_t, 17>, 5> kGrayTables = {{
    {},
    {0, 255},
    {0, 64, 128, 191, 255},
    {0, 28, 57, 85, 113, 142, 170, 198, 227, 255},
    {0, 16, 32, 48, 64, 80, 96, 112, 128, 143, 159, 175, 191, 207, 223, 239, 255},
}};

// Output pixels per counting group: the pixels of a last group the row does not fill
// stay 0 (one input byte gives 8, 4 or 2 pixels; three bytes give 8 at s = 3).
constexpr int kGroupPixels[5] = {0, 1, 4, 8, 2};

struct graywork {
  int32_t status;
  int32_t width;      // input pixels per row
  int32_t pixwidth;   // output pixels per row
  int32_t bytewidth;  // input bytes per row
  int32_t scalefactor;
  int32_t inlinesperswath;
  Bytes rbuf;         // one swath of input rows
  Bytes swath;        // one swath of output rows
  int32_t filledpix;  // output pixels per row taken from the data
  grayflt_param cp;
};

// The s bits of a row starting at bit x (the first pixel in the top bit), as a count.
int countBits(const unsigned char* row, int x, int s) {
  int n = 0;
  for (int i = 0; i < s; ++i, ++x) n += (row[x >> 3] >> (7 - (x & 7))) & 1;
  return n;
}

int grayOpen(F_FILE* f, void* parms) noexcept {
  const auto* p = static_cast<const grayflt_param*>(parms);
  if (p == nullptr || VelrPlaneOk("VelrGrayFilter", p->width_in, p->height_in, 1) != 0) return -1;
  const int s = p->scalefactor >= 1 && p->scalefactor <= 3 ? p->scalefactor : 4;
  const int32_t pixwidth = p->width_in / s;
  const int32_t bytewidth = (p->width_in + 7) / 8;
  if (pixwidth < 1) {
    Iutprintf(kMarker, 8, "%s: no output pixel from a row of %d.\n", "VelrGrayFilter", p->width_in);
    return -1;
  }
  if (VelrAllocOk("VelrGrayFilter", int64_t{kSwathRows} * s * bytewidth) != 0) return -1;
  auto* w = new (std::nothrow) graywork{};
  if (w == nullptr) return -1;
  w->cp = *p;
  w->width = p->width_in;
  w->scalefactor = s;
  w->pixwidth = pixwidth;
  w->bytewidth = bytewidth;
  w->inlinesperswath = kSwathRows * s;
  w->filledpix = pixwidth / kGroupPixels[s] * kGroupPixels[s];
  w->rbuf = allocBytes(int64_t{w->inlinesperswath} * bytewidth);
  w->swath = allocBytes(int64_t{kSwathRows} * pixwidth);
  if (!w->rbuf || !w->swath) {
    delete w;
    return -1;
  }
  f->envP = w;
  return 0;
}

int grayReveal(F_FILE* f, unsigned char** where, int) noexcept {
  auto* w = workOf<graywork>(f);
  const int s = w->scalefactor;
  const int want = w->inlinesperswath * w->bytewidth;
  const int got = readUpTo(f->fd, w->rbuf.get(), want);
  int rows = kSwathRows;
  if (got < want) {
    const int lines = got / w->bytewidth;
    rows = lines / s;  // input rows that do not fill a group of s are dropped
    Iutprintf(kMarker, 0, "flgray: %d not %d bytes read. %d lines %d groups\n", got, want, lines, rows);
  }
  if (rows == 0) {
    F_fseteof(f);
    return 0;
  }
  const auto& table = kGrayTables[static_cast<size_t>(s)];
  for (int y = 0; y < rows; ++y) {
    unsigned char* out = w->swath.get() + static_cast<size_t>(y) * w->pixwidth;
    std::memset(out, 0, static_cast<size_t>(w->pixwidth));
    for (int x = 0; x < w->filledpix; ++x) {
      int count = 0;
      for (int r = 0; r < s; ++r)
        count += countBits(w->rbuf.get() + static_cast<size_t>(y * s + r) * w->bytewidth, x * s, s);
      out[x] = table[static_cast<size_t>(count)];
    }
  }
  const int length = rows * w->pixwidth;
  F_setvbuf(f, w->swath.get(), 1, length);
  *where = w->swath.get();
  return length;
}

// ---- Photometric inversion --------------------------------------------------------------

struct flipwork {
  F_FILE* file;
  int64_t bytes;
  flipflt_param cp;
};

int flipOpen(F_FILE* f, void* parms) noexcept {
  const auto* p = static_cast<const flipflt_param*>(parms);
  if (p == nullptr) return -1;
  auto* w = new (std::nothrow) flipwork{f->fd, 0, *p};
  if (w == nullptr) return -1;
  f->envP = w;
  return 0;
}

int flipRead(F_FILE* f, unsigned char* dest, int count) noexcept {
  auto* w = workOf<flipwork>(f);
  const int got = readUpTo(w->file, dest, count);
  for (int i = 0; i < got; ++i) dest[i] = static_cast<unsigned char>(dest[i] ^ 0xFF);
  w->bytes += got;
  return got;
}

// ---- RGB and CMYK to gray ---------------------------------------------------------------

struct clr2bwwork {
  int64_t bytes;
  clr2bwflt_param cp;
};

int clr2bwOpen(F_FILE* f, void* parms) noexcept {
  const auto* p = static_cast<const clr2bwflt_param*>(parms);
  if (p == nullptr || p->redfd == nullptr || p->grnfd == nullptr || p->blufd == nullptr) return -1;
  auto* w = new (std::nothrow) clr2bwwork{0, *p};
  if (w == nullptr) return -1;
  f->envP = w;
  return 0;
}

int clr2bwRead(F_FILE* f, unsigned char* dest, int count) noexcept {
  auto* w = workOf<clr2bwwork>(f);
  int i = 0;
  for (; i < count; ++i) {
    const int r = F_fgetc(w->cp.redfd);
    const int g = F_fgetc(w->cp.grnfd);
    const int b = F_fgetc(w->cp.blufd);
    if (r < 0 || g < 0 || b < 0) {
      Iutprintf(kMarker, 0, "EOF reached in clr2bw at %d bytes(%d %d %d)\n", i, r, g, b);
      break;
    }
    dest[i] = static_cast<unsigned char>((299 * r + 587 * g + 114 * b) / 1000);
  }
  w->bytes += i;
  return i;
}

struct cmyk2bwwork {
  int64_t bytes;
  cmyk2bwflt_param cp;
};

int cmyk2bwOpen(F_FILE* f, void* parms) noexcept {
  const auto* p = static_cast<const cmyk2bwflt_param*>(parms);
  if (p == nullptr || p->cynfd == nullptr || p->magfd == nullptr || p->yelfd == nullptr ||
      p->blkfd == nullptr)
    return -1;
  auto* w = new (std::nothrow) cmyk2bwwork{0, *p};
  if (w == nullptr) return -1;
  f->envP = w;
  return 0;
}

int cmyk2bwRead(F_FILE* f, unsigned char* dest, int count) noexcept {
  auto* w = workOf<cmyk2bwwork>(f);
  int i = 0;
  for (; i < count; ++i) {
    const int k = F_fgetc(w->cp.blkfd);
    const int c = F_fgetc(w->cp.cynfd);
    const int m = F_fgetc(w->cp.magfd);
    const int y = F_fgetc(w->cp.yelfd);
    if (k < 0 || c < 0 || m < 0 || y < 0) {
      Iutprintf(kMarker, 0, "EOF reached in cmyk2bw at %d bytes(%d %d %d %d)\n", i, c, m, y, k);
      break;
    }
    dest[i] = static_cast<unsigned char>(
        (60 * (255 - (k | c)) + 30 * (255 - (k | m)) + 10 * (255 - (k | y))) / 100);
  }
  w->bytes += i;
  return i;
}

// ---- Colour and black planes to bilevel ---------------------------------------------------

struct blackwork {
  int64_t expected;  // bytes the plane still has to deliver
  blackflt_param cp;
};

int blackOpen(F_FILE* f, void* parms) noexcept {
  const auto* p = static_cast<const blackflt_param*>(parms);
  if (p == nullptr || p->clrfd == nullptr || p->blkfd == nullptr ||
      VelrPlaneOk("VelrBlackFilter", p->width, p->height, 1) != 0)
    return -1;
  auto* w = new (std::nothrow) blackwork{int64_t{(p->width + 7) / 8} * p->height, *p};
  if (w == nullptr) return -1;
  f->envP = w;
  return 0;
}

int blackRead(F_FILE* f, unsigned char* dest, int count) noexcept {
  auto* w = workOf<blackwork>(f);
  int i = 0;
  for (; i < count; ++i) {
    int c = F_fgetc(w->cp.clrfd);
    int k = F_fgetc(w->cp.blkfd);
    if (c < 0 || k < 0) {
      // A plane that has ended pads with 0 up to the plane's size, then ends the read.
      if (w->expected <= 0) break;
      c = c < 0 ? 0 : c;
      k = k < 0 ? 0 : k;
    }
    dest[i] = static_cast<unsigned char>(~(c | k));
    --w->expected;
  }
  return i;
}

// ---- Palette indices to gray ---------------------------------------------------------------

struct lut2bwwork {
  F_FILE* file;
  int32_t LUTnents;
  std::array<uint8_t, 256> LUTgrays;
  lut2bwflt_param cp;
};

int lut2bwOpen(F_FILE* f, void* parms) noexcept {
  const auto* p = static_cast<const lut2bwflt_param*>(parms);
  if (p == nullptr || p->lutfd == nullptr) return -1;
  unsigned char lut[256 * 3] = {};
  const int n = F_fread(lut, 3, 256, p->lutfd);
  if (n < 0) return n;
  auto* w = new (std::nothrow) lut2bwwork{f->fd, n, {}, *p};
  if (w == nullptr) return -1;
  for (int i = 0; i < n; ++i)
    w->LUTgrays[static_cast<size_t>(i)] =
        static_cast<uint8_t>((60 * lut[3 * i] + 30 * lut[3 * i + 1] + 10 * lut[3 * i + 2]) / 100);
  f->envP = w;
  return 0;
}

int lut2bwRead(F_FILE* f, unsigned char* dest, int count) noexcept {
  auto* w = workOf<lut2bwwork>(f);
  const int got = readUpTo(w->file, dest, count);
  for (int i = 0; i < got; ++i) dest[i] = w->LUTgrays[dest[i]];
  if (got < count) Iutprintf(kMarker, 0, "EOF reached in lut2bw %d bytes short\n", count - got);
  return got;
}

}  // namespace

KMX_API filter VelrGrayFilter = {grayOpen, nullptr,    grayReveal,          nullptr, nullptr,
                                 nullptr,  drainFlush, closeWork<graywork>, nullptr};
KMX_API filter VelrFlipFilter = {
    flipOpen, flipRead, nullptr, nullptr, nullptr, nullptr, drainFlush, closeWork<flipwork>, nullptr};
KMX_API filter VelrClr2bwFilter = {
    clr2bwOpen, clr2bwRead, nullptr, nullptr, nullptr, nullptr, drainFlush, closeWork<clr2bwwork>, nullptr};
KMX_API filter VelrCmyk2bwFilter = {cmyk2bwOpen, cmyk2bwRead, nullptr,    nullptr,
                                    nullptr,     nullptr,     drainFlush, closeWork<cmyk2bwwork>,
                                    nullptr};
KMX_API filter VelrBlackFilter = {
    blackOpen, blackRead, nullptr, nullptr, nullptr, nullptr, drainFlush, closeWork<blackwork>, nullptr};
KMX_API filter VelrLut2bwFilter = {
    lut2bwOpen, lut2bwRead, nullptr, nullptr, nullptr, nullptr, drainFlush, closeWork<lut2bwwork>, nullptr};
