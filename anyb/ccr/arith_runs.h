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

#include "ccr.h"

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

// Walks a checked run-end line pel by pel: at(pos) for pos = 0, 1, 2, ... in order, each
// below the width, gives the pel's colour (1 black).
struct RunPels {
  const uint16_t* p;
  unsigned next;
  unsigned col;

  void start(const uint16_t* line) {
    p = line + CCR_RE_HEAD;
    next = *p;
    col = 0;
  }
  inline unsigned at(unsigned pos) {
    if (pos == next) {
      do {  // equal run ends are zero-length runs
        col ^= 1;
        next = *++p;
      } while (next == pos);
    }
    return col;
  }
};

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
  inline void pel(unsigned x, unsigned pix) {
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
