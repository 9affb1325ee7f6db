// arith_runs.h: run-end line helpers of the arithmetic coders: a check that a line can be
// walked safely, a pel-by-pel reader that touches memory only at colour changes, and a
// writer that builds a run-end line from decoded pels.
//
// A run-end line: byte count, three reserved words, the ascending positions where the
// colour changes (white first), then the width repeated (see ccr.h).
#ifndef ANYB_CCR_ARITH_RUNS_H
#define ANYB_CCR_ARITH_RUNS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "ccr.h"

// Forces the per-pel steps of the arithmetic coders into their line loops.
#define KMX_CCR_PEL inline __attribute__((always_inline))

namespace kmx::ccr {

// Fills `line` (8 words) with the all-white line of `width` pels.
inline void whiteLine(uint16_t* line, unsigned width) {
  line[0] = 16;
  line[1] = line[2] = line[3] = 0;
  for (int i = 4; i < 8; ++i) line[i] = static_cast<uint16_t>(width);
}

// True when the run ends of `line` never descend and one of them reaches `width` within
// `maxWords` words of the line's start, so that RunPels can walk the line without reading
// past that word.
inline bool runEndsValid(const uint16_t* line, unsigned width, size_t maxWords) {
  unsigned prev = 0;
  for (size_t i = CCR_RE_HEAD; i < maxWords; ++i) {
    const unsigned v = line[i];
    if (v >= width) return true;
    if (v < prev) return false;
    prev = v;
  }
  return false;
}

// Reads a checked run-end line pel by pel: at(pos) for ascending positions below the width
// gives the pel's colour (1 black). The pels are unpacked 32 at a time from the run ends,
// so a halftone's frequent changes cost no branch per pel.
struct RunBits {
  const uint16_t* p;  // the first run end not yet unpacked
  unsigned width;
  unsigned col;   // colour after the last unpacked run end
  unsigned base;  // first pel of the unpacked word
  uint32_t bits;  // pels base .. base+31, the first in bit 31

  void start(const uint16_t* line, unsigned w) {
    p = line + CCR_RE_HEAD;
    width = w;
    col = 0;
    fill(0);
  }

  // Unpacks the pels from `b` on; run ends before b only change the colour.
  void fill(unsigned b) {
    while (*p < b && *p < width) {
      col ^= 1;
      ++p;
    }
    uint32_t w = col ? ~0u : 0u;
    const unsigned end = b + 32 < width ? b + 32 : width;
    while (*p < end) {  // the first run end at or past the width ends the line
      w ^= ~0u >> (*p - b);
      col ^= 1;
      ++p;
    }
    base = b;
    bits = w;
  }

  KMX_CCR_PEL unsigned at(unsigned pos) {
    unsigned off = pos - base;
    if (off >= 32) {
      fill(pos);
      off = 0;
    }
    return (bits >> (31 - off)) & 1;
  }

  // First black pel at or after `q`, given that the pel before q is white (the width when
  // none is left). A zero-length run may be reported as a change: callers only use it as a
  // bound.
  unsigned nextBlack(unsigned q) {
    if (q - base >= 32) fill(q);
    const uint32_t rest = bits & (~0u >> (q - base));
    if (rest) return base + static_cast<unsigned>(__builtin_clz(rest));
    return *p < width ? *p : width;
  }
};

// Packed rows: a line's pels 64 to a word, pel 0 in bit 63 of word 1, 1 black; word 0 and
// the words after the line are white, so a window that starts a few pels before the first
// pel or runs past the width reads white there.
inline constexpr unsigned rowWords(unsigned width) { return (width + 63) / 64 + 3; }

// Packs the run-end line `line` of `w` pels into `row` (rowWords(w) words) if its run
// ends never descend and one of them reaches the width within `maxWords` words of the
// line's start; false (the row then undefined) otherwise. A bit is set at every run end,
// and a prefix parity per word turns those change marks into colours: the cost follows
// the width in words and the changes, not the pels.
inline bool packRunEnds(const uint16_t* line, unsigned w, size_t maxWords, uint64_t* row) {
  const unsigned n = rowWords(w);
  for (unsigned i = 0; i < n; ++i) row[i] = 0;
  uint64_t* d = row + 1;
  const uint16_t* p = line + CCR_RE_HEAD;
  const uint16_t* const end = line + maxWords;
  unsigned prev = 0;
  // The marks of the word being filled are gathered in a register and stored after each
  // mark (a store, never a read back): the last store to a word holds all its marks.
  uint64_t marks = 0;
  unsigned word = 0;
  for (;; ++p) {
    if (p >= end) return false;
    const unsigned v = *p;
    if (v >= w) break;
    if (v < prev) return false;
    prev = v;
    const unsigned i = v >> 6;
    marks = (i == word ? marks : 0) ^ ((uint64_t{1} << 63) >> (v & 63));
    word = i;
    d[i] = marks;
  }
  const unsigned words = (w + 63) / 64;
  uint64_t col = 0;  // all ones while the colour carried into the word is black
  for (unsigned i = 0; i < words; ++i) {
    uint64_t x = d[i];
    x ^= x >> 1;
    x ^= x >> 2;
    x ^= x >> 4;
    x ^= x >> 8;
    x ^= x >> 16;
    x ^= x >> 32;
    x ^= col;
    d[i] = x;
    col = (x & 1) ? ~uint64_t{0} : 0;
  }
  if (w & 63) d[words - 1] &= ~(~uint64_t{0} >> (w & 63));
  return true;
}

// Packs the raster line at `p` (`w` pels, the first in the top bit of p[0], 1 black; `inv`
// all ones for reverse video) into `row` (rowWords(w) words), reading no byte past the
// line's last pel.
inline void packRaster(const uint8_t* p, unsigned w, uint64_t inv, uint64_t* row) {
  uint64_t* d = row + 1;
  row[0] = 0;
  const unsigned whole = w / 64;
  for (unsigned i = 0; i < whole; ++i) {
    uint64_t x;
    memcpy(&x, p + 8 * i, 8);
    d[i] = __builtin_bswap64(x) ^ inv;
  }
  unsigned i = whole;
  if (w & 63) {
    uint64_t x = 0;
    const uint8_t* q = p + 8 * i;
    for (unsigned k = 0, n = ((w & 63) + 7) / 8; k < n; ++k) x |= static_cast<uint64_t>(q[k]) << (56 - 8 * k);
    d[i++] = (x ^ inv) & ~(~uint64_t{0} >> (w & 63));
  }
  for (const unsigned n = rowWords(w) - 1; i < n; ++i) d[i] = 0;
}

// Writes the first `pels` pels of a packed row as a raster line of `bytes` bytes (pels at
// most 8 * bytes and at most the row's width), white after them.
inline void rasterOfRow(const uint64_t* row, unsigned pels, unsigned bytes, uint8_t* dst) {
  const uint64_t* d = row + 1;
  const unsigned words = (pels + 63) / 64;
  unsigned at = 0;
  for (unsigned i = 0; i < words; ++i, at += 8) {
    uint64_t x = d[i];
    if (pels - 64 * i < 64) x &= ~(~uint64_t{0} >> (pels & 63));
    x = __builtin_bswap64(x);
    if (bytes - at < 8) {
      memcpy(dst + at, &x, bytes - at);
      return;
    }
    memcpy(dst + at, &x, 8);
  }
  memset(dst + at, 0, bytes - at);
}

// Ors `n` pels (1 to 64), the first in bit n-1 of `bits`, into a packed row from pel `x` on.
KMX_CCR_PEL void rowPut(uint64_t* row, unsigned x, unsigned n, uint64_t bits) {
  const uint64_t v = bits << (64 - n);  // the first pel in bit 63
  const unsigned i = (x >> 6) + 1, s = x & 63;
  row[i] |= v >> s;
  row[i + 1] |= (v << 1) << (63 - s);
}

// Writes the run-end line of a packed row of `w` pels into `line` (room for
// runLineBytes(w) bytes): the pels where the colour changes, white first, then the width
// so that the words after the head are an even number and the width appears at least
// three times (see RunWriter).
inline void runEndsOfRow(const uint64_t* row, unsigned w, uint16_t* line) {
  const uint64_t* d = row + 1;
  uint16_t* p = line + CCR_RE_HEAD;
  const unsigned words = (w + 63) / 64;
  uint64_t prev = 0;  // the last pel of the word before, in bit 63
  for (unsigned i = 0; i < words; ++i) {
    const uint64_t x = d[i];
    uint64_t ch = x ^ ((x >> 1) | prev);  // a change at each pel that differs from the one before
    prev = x << 63;
    if (i + 1 == words && (w & 63)) ch &= ~(~uint64_t{0} >> (w & 63));
    while (ch) {
      const unsigned b = static_cast<unsigned>(__builtin_clzll(ch));
      *p++ = static_cast<uint16_t>(i * 64 + b);
      ch ^= (uint64_t{1} << 63) >> b;
    }
  }
  const size_t n = static_cast<size_t>(p - (line + CCR_RE_HEAD));
  for (int k = (n & 1) ? 3 : 4; k > 0; --k) *p++ = static_cast<uint16_t>(w);
  line[0] = static_cast<uint16_t>(2 * (p - line));
  line[1] = line[2] = line[3] = 0;
}

// Black pels of x (a population count without a library call where the target has no
// instruction for it).
inline int blackPels(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555u;
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<int>((x * 0x0101010101010101u) >> 56);
}

// Pels pos .. pos+63 of a packed row, pel pos in bit 63; pos from -64 up to the width + 1.
KMX_CCR_PEL uint64_t rowWindow(const uint64_t* row, int pos) {
  const unsigned b = static_cast<unsigned>(pos + 64);
  const unsigned i = b >> 6, s = b & 63;
  return (row[i] << s) | ((row[i + 1] >> 1) >> (63 - s));
}

// Beyond every pel of a line: what rowNextBlack gives when no black pel is left.
inline constexpr unsigned kNoBlack = 0x20000;

// First black pel at or after `pos` of a packed row of `w` pels (kNoBlack when none).
inline unsigned rowNextBlack(const uint64_t* row, unsigned pos, unsigned w) {
  if (pos >= w) return kNoBlack;
  const uint64_t* d = row + 1;
  const unsigned last = (w - 1) >> 6;
  unsigned i = pos >> 6;
  uint64_t x = d[i] & (~uint64_t{0} >> (pos & 63));
  while (x == 0) {
    if (++i > last) return kNoBlack;
    x = d[i];
  }
  return i * 64 + static_cast<unsigned>(__builtin_clzll(x));
}

// Builds a run-end line from pels given in order; finish() closes it with the width so
// that the words after the head are an even number and the width appears at least three
// times: an all-white line of width W is 16, 0, 0, 0, W, W, W, W.
struct RunWriter {
  uint16_t* line;
  uint16_t* p;
  unsigned col;

  void start(uint16_t* l) {
    line = l;
    p = l + CCR_RE_HEAD;
    col = 0;
  }
  // The position is stored every time and kept only at a change, without a branch that
  // halftones would mispredict; the store lands at most on the first closing word.
  KMX_CCR_PEL void pel(unsigned x, unsigned pix) {
    *p = static_cast<uint16_t>(x);
    p += pix ^ col;
    col = pix;
  }
  void finish(unsigned width) {
    const size_t n = static_cast<size_t>(p - (line + CCR_RE_HEAD));
    for (int k = (n & 1) ? 3 : 4; k > 0; --k) *p++ = static_cast<uint16_t>(width);
    line[0] = static_cast<uint16_t>(2 * (p - line));
    line[1] = line[2] = line[3] = 0;
  }
};

// Bytes a run-end line of `width` pels may need: the head, a change at every pel and four
// closing words.
inline constexpr size_t runLineBytes(unsigned width) { return 2 * (static_cast<size_t>(width) + 8); }

}  // namespace kmx::ccr

#endif  // ANYB_CCR_ARITH_RUNS_H
