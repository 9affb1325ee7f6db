// dither_filters.cpp: 8-bit gray to bilevel by an 8 x 8 ordered-dither matrix (DITHER)
// and by a clustered halftone screen with resizing (HALFTONE).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

// ---- Ordered dither ---------------------------------------------------------------------------

// Four times the 8 x 8 Bayer matrix, indexed [column mod 8][row mod 8].
constexpr uint8_t dithermat[8][8] = {
    {0, 128, 32, 160, 8, 136, 40, 168},   {192, 64, 224, 96, 200, 72, 232, 104},
    {48, 176, 16, 144, 56, 184, 24, 152}, {240, 112, 208, 80, 248, 120, 216, 88},
    {12, 140, 44, 172, 4, 132, 36, 164},  {204, 76, 236, 108, 196, 68, 228, 100},
    {60, 188, 28, 156, 52, 180, 20, 148}, {252, 124, 220, 92, 244, 116, 212, 84},
};

struct ditherwork {
  int64_t xpos;  // next input column
  int64_t ypos;  // input row
  int64_t bytesperline;
  F_FILE* file;
  Bytes row;        // the current input row
  int64_t rowhave;  // samples of the row that were read; -1 before the row is read
  bool ended;       // the input has ended
  ditherflt_param cp;
};

int ditherOpen(F_FILE* f, void* parms) noexcept {
  const auto* p = static_cast<const ditherflt_param*>(parms);
  if (p == nullptr || VelrPlaneOk("VelrDitherFilter", p->width, p->height, 1) != 0) return -1;
  auto* w = new (std::nothrow)
      ditherwork{0, 0, (int64_t{p->width} + 7) / 8, f->fd, allocBytes(p->width), -1, false, *p};
  if (w == nullptr || !w->row) {
    delete w;
    return -1;
  }
  f->envP = w;
  return 0;
}

int ditherRead(F_FILE* f, unsigned char* dest, int count) noexcept {
  auto* w = workOf<ditherwork>(f);
  const int64_t width = w->cp.width;
  int done = 0;
  while (done < count && !w->ended) {
    if (w->rowhave < 0) w->rowhave = readUpTo(w->file, w->row.get(), static_cast<int>(width));
    const unsigned char* row = w->row.get();
    const uint8_t* t = nullptr;
    uint8_t column[8];
    for (int k = 0; k < 8; ++k) column[k] = dithermat[k][w->ypos & 7];
    t = column;
    // Whole bytes of this row that the caller wants and the input holds.
    while (done < count) {
      const int64_t n = std::min<int64_t>(8, width - w->xpos);
      if (w->xpos + n > w->rowhave) {  // the input ended inside this byte: it is dropped
        w->ended = true;
        break;
      }
      const unsigned char* s = row + w->xpos;
      unsigned int byte = 0;
      for (int64_t k = 0; k < n; ++k) byte |= static_cast<unsigned int>(s[k] <= t[k]) << (7 - k);
      dest[done++] = static_cast<unsigned char>(byte);
      w->xpos += n;
      if (w->xpos == width) {  // the row ends: the next byte starts the next row
        w->xpos = 0;
        ++w->ypos;
        w->rowhave = -1;
        break;
      }
    }
  }
  return done;
}

// ---- Halftone ----------------------------------------------------------------------------------

constexpr int kDefaultCell = 2;

struct state {
  std::unique_ptr<int[]> matrixP;  // matside x matside thresholds, row by row
  int matside;
  int patterns;  // gray levels of the screen
  int matindex;  // start of the matrix row for the next output row
  int32_t inrows, incols;
  Bytes inbufP;  // one input row
  int32_t baseh, currenth, remainh, extrah, remainw, basew;
  int valueP[256];   // screen level of each gray value
  Bytes outbufP;     // one output row
  int32_t lrecl;     // output bytes per row
  int32_t leftover;  // bytes of outbufP not yet delivered
  int32_t rowsleft;
};

// The threshold matrix of side 4n holding 1 .. 8n^2 in a clustered arrangement.
void buildMatrix(state* st, int n) {
  const int side = 4 * n;
  st->matside = side;
  st->patterns = 8 * n * n + 1;
  st->matrixP.reset(new (std::nothrow) int[static_cast<size_t>(side * side)]());
  if (!st->matrixP) return;
  auto M = [st, side](int r, int c) -> int& { return st->matrixP[static_cast<size_t>(r * side + c)]; };
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const int v = i < j ? j * j + 2 * i + 2 : j < i ? i * i + 2 * j + 1 : (i + 1) * (i + 1);
      M(n - 1 - i, 3 * n - 1 - j) = 4 * v - 3;
    }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      M(i, 3 * n + j) = M(n - 1 - j, 2 * n + i) + 2;
      M(n + i, 3 * n + j) = M(n - 1 - i, 3 * n - 1 - j) + 1;
      M(n + i, 2 * n + j) = M(j, 3 * n - 1 - i) + 3;
    }
  for (int i = 0; i < 2 * n; ++i)
    for (int j = 0; j < 2 * n; ++j) {
      M(2 * n + i, 2 * n + j) = st->patterns - M(i, 2 * n + j);
      M(i, j) = M(2 * n + i, 2 * n + j);
      M(2 * n + i, j) = M(i, 2 * n + j);
    }
}

// The screen level of every gray value for the range [lo, hi].
void buildLevels(state* st, int lo, int hi, bool negative) {
  const int P = st->patterns;
  const int L = hi - lo + 1;
  double acc = 0;
  for (int g = 0; g < 256; ++g) {
    int v = 0;
    if (g < lo) {
      v = P - 1;
    } else if (g > hi) {
      v = 0;
    } else if (P < L) {
      v = static_cast<int>(acc);
      acc += static_cast<double>(P) / L;
    } else if (P > L) {
      v = static_cast<int>(std::floor(acc + 0.5));
      if (L > 1) acc += static_cast<double>(P - 1) / (L - 1);
    } else {
      v = g - lo;
    }
    st->valueP[g] = negative ? v : P - 1 - v;
  }
}

int halftoneOpen(F_FILE* f, void* parms) noexcept {
  auto* p = static_cast<ht_parms*>(parms);
  if (p == nullptr) return -1;
  if (p->inrows < 1 || p->incols < 1) return 1;
  if (const char* size = std::getenv("HALFTONE_PSIZE"); size != nullptr)
    p->psize = static_cast<int32_t>(std::strtol(size, nullptr, 10));  // replaces the caller's value
  int cell = kDefaultCell;
  if (p->psize != 0) {
    if (p->psize < 1 || p->psize > 63) return 2;
    cell = p->psize;
  }
  const int32_t outrows = p->outrows > 0 && p->outcols > 0 ? p->outrows : p->inrows;
  const int32_t outcols = p->outrows > 0 && p->outcols > 0 ? p->outcols : p->incols;
  if (VelrPlaneOk("VelrHalftoneFilter", p->incols, p->inrows, 1) != 0 ||
      VelrPlaneOk("VelrHalftoneFilter", outcols, outrows, 1) != 0)
    return -1;
  int lo = 0;
  int hi = 255;
  if (p->contrast != 0) {
    if (p->minimum != 0) lo = p->minimum;
    if (p->maximum != 0) hi = p->maximum;
  }
  if (lo > hi) {
    Iutprintf(kMarker, 8, "%s: gray range %d to %d is empty.\n", "VelrHalftoneFilter", lo, hi);
    return -1;
  }
  auto* st = new (std::nothrow) state{};
  if (st == nullptr) return -1;
  st->inrows = p->inrows;
  st->incols = p->incols;
  st->lrecl = (outcols + 7) / 8;
  st->inbufP = allocBytes(p->incols);
  st->outbufP = allocBytes(st->lrecl);
  if (!st->inbufP || !st->outbufP) {
    delete st;
    return -1;
  }
  buildMatrix(st, cell);
  if (!st->matrixP) {
    delete st;
    return -1;
  }
  buildLevels(st, lo, hi, p->negative != 0);
  st->baseh = outrows / p->inrows;
  st->remainh = outrows % p->inrows;
  st->basew = outcols / p->incols;
  st->remainw = outcols % p->incols;
  st->rowsleft = outrows;
  f->envP = st;
  return 0;
}

// Makes the next output row into out: 0, 1 when the input ends early, -1 when no rows
// are left.
int makeRow(state* st, F_FILE* in, unsigned char* out) {
  if (st->rowsleft <= 0) return -1;
  while (st->currenth == 0) {
    if (readUpTo(in, st->inbufP.get(), st->incols) < st->incols) {
      std::fputs("Not enough bytes in the input file\n", stdout);
      return 1;
    }
    st->extrah += st->remainh;
    st->currenth = st->baseh;
    if (st->extrah >= st->inrows) {
      ++st->currenth;
      st->extrah -= st->inrows;
    }
  }
  const int side = st->matside;
  if (st->matindex >= side * side) st->matindex = 0;
  const int* mrow = st->matrixP.get() + st->matindex;
  std::memset(out, 0, static_cast<size_t>(st->lrecl));
  const int64_t bits = int64_t{st->lrecl} * 8;
  int64_t bit = 0;
  int mc = 0;
  int32_t counter = 0;
  const unsigned char* in_row = st->inbufP.get();
  for (int32_t c = 0; c < st->incols; ++c) {
    counter += st->remainw;
    int32_t reps = st->basew;
    if (counter >= st->incols) {
      ++reps;
      counter -= st->incols;
    }
    const int level = st->valueP[in_row[c]];
    for (int32_t r = 0; r < reps && bit < bits; ++r, ++bit) {
      if (mrow[mc] <= level) out[bit >> 3] = static_cast<unsigned char>(out[bit >> 3] | (0x80 >> (bit & 7)));
      if (++mc == side) mc = 0;
    }
  }
  --st->currenth;
  st->matindex += side;
  --st->rowsleft;
  return 0;
}

int halftoneReveal(F_FILE* f, unsigned char** where, int) noexcept {
  auto* st = workOf<state>(f);
  unsigned char* from = st->outbufP.get();
  int n = st->lrecl;
  if (st->leftover > 0) {
    from += st->lrecl - st->leftover;
    n = st->leftover;
    st->leftover = 0;
  } else if (st->rowsleft <= 0) {
    F_fseteof(f);
    return 0;
  } else if (makeRow(st, f->fd, from) != 0) {
    F_fseterror(f, 1);
    return 0;
  }
  F_setvbuf(f, from, 1, n);
  *where = from;
  return n;
}

// The next row into out: true, or false at the end of the rows (the stream's end) or on an
// input that came up short (the stream's error).
bool nextRow(F_FILE* f, state* st, unsigned char* out) {
  const int rc = makeRow(st, f->fd, out);
  if (rc < 0) F_fseteof(f);
  if (rc > 0) F_fseterror(f, 1);
  return rc == 0;
}

int halftoneRead(F_FILE* f, unsigned char* dest, int count) noexcept {
  auto* st = workOf<state>(f);
  int done = 0;
  if (st->leftover > 0) {
    const int n = std::min(count, st->leftover);
    std::memcpy(dest, st->outbufP.get() + (st->lrecl - st->leftover), static_cast<size_t>(n));
    st->leftover -= n;
    done += n;
  }
  while (count - done >= st->lrecl) {
    if (!nextRow(f, st, dest + done)) return done;
    done += st->lrecl;
  }
  if (count > done) {
    if (!nextRow(f, st, st->outbufP.get())) return done;
    const int n = count - done;
    std::memcpy(dest + done, st->outbufP.get(), static_cast<size_t>(n));
    st->leftover = st->lrecl - n;
    done += n;
  }
  return done;
}

}  // namespace

KMX_API filter VelrDitherFilter = {
    ditherOpen, ditherRead, nullptr, nullptr, nullptr, nullptr, drainFlush, closeWork<ditherwork>, nullptr};
KMX_API filter VelrHalftoneFilter = {halftoneOpen, halftoneRead, halftoneReveal,   nullptr, nullptr,
                                     nullptr,      drainFlush,   closeWork<state>, nullptr};
