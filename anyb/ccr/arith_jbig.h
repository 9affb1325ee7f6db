// arith_jbig.h: context modelling of the JBIG template coders: the two-line and three-line
// templates of the lowest resolution layer of ITU-T T.82, with the adaptive pel at its
// default place or moved along the current line, and the line loops that code or decode
// one line with them.
//
// Context numbers (bit 9 down to bit 0):
//   two-line:   line above at x-3 .. x+2 (the default adaptive pel is the last), then the
//               current line at x-4 .. x-1;
//   three-line: two lines above at x-1 .. x+1, line above at x-2 .. x+2 (the default
//               adaptive pel is the last), then the current line at x-2, x-1.
// A moved adaptive pel takes the bit of the default one. The context is kept in shift
// registers fed one pel per line per step from packed rows made from the run-end lines
// once per coded line.
#ifndef ANYB_CCR_ARITH_JBIG_H
#define ANYB_CCR_ARITH_JBIG_H

#include <stdint.h>

#include "arith_qm.h"
#include "arith_runs.h"

namespace kmx::ccr {

inline constexpr unsigned kJbigContexts = 1024;
// Context in which a typical-prediction line flag is coded (it shares its statistics
// with the pel context of the same pattern).
inline constexpr unsigned kTpbContext2 = 0x195;
inline constexpr unsigned kTpbContext3 = 0x0E5;

// Template and adaptive pel of one stream.
struct JbigTemplate {
  bool threeLine;
  unsigned at;  // offset of the adaptive pel to the left on the current line; 0: default
};

namespace detail {

// Context of the pel at x from the shift registers: h1 holds the current line up to x-1
// (bit 0), h2 the line above up to x+2, h3 the line two above up to x+1.
template <bool Three, bool At>
KMX_CCR_PEL unsigned jbigContext(uint32_t h1, uint32_t h2, uint32_t h3, unsigned at) {
  if constexpr (Three) {
    if constexpr (At)
      return ((h3 & 7) << 7) | ((h2 & 0x1E) << 2) | (((h1 >> (at - 1)) & 1) << 2) | (h1 & 3);
    else
      return ((h3 & 7) << 7) | ((h2 & 0x1F) << 2) | (h1 & 3);
  } else {
    if constexpr (At)
      return ((h2 & 0x3E) << 4) | (((h1 >> (at - 1)) & 1) << 4) | (h1 & 0xF);
    else
      return ((h2 & 0x3F) << 4) | (h1 & 0xF);
  }
}

inline uint32_t shiftLeft(uint32_t h, unsigned k) { return k < 32 ? h << k : 0; }

// Walks one line of `w` pels. For each pel x, code(x, cx) codes or decodes it in context
// cx and returns it. Where the whole template is white for a while (context 0), the walk
// first offers white(x, kmax): the coder may take k <= kmax pels at once, all white in
// context 0, and returns k (0: take the pel one by one). up1/up2 are the lines above (up2
// only for Three).
template <bool Three, bool At, class Code, class White>
inline void jbigWalk(const uint16_t* up1, const uint16_t* up2, unsigned w, unsigned at, Code&& code,
                     White&& white) {
  uint64_t b1[kMaxPackedWords], b2[Three ? kMaxPackedWords : 1];
  PackedRow p1, p2;
  p1.start(up1, w, b1);
  uint32_t h1 = 0, h2 = 0, h3 = 0;
  if (w > 0) h2 = p1.at(0);
  h2 = (h2 << 1) | (w > 1 ? p1.at(1) : 0);
  if constexpr (Three) {
    p2.start(up2, w, b2);
    if (w > 0) h3 = p2.at(0);
  }
  // Template pels already in the registers at the top of a step (the current line from the
  // adaptive pel on, so that the whole span stays white while the template moves on).
  const uint32_t m1 = At ? (1u << at) - 1 : (Three ? 0x3u : 0xFu);
  const uint32_t m2 = Three ? 0xFu : 0x1Fu;
  const uint32_t m3 = Three ? 0x3u : 0u;
  const unsigned main = w > 2 ? w - 2 : 0;
  unsigned x = 0;
  while (x < main) {
    // The run may go on while the line above is white from x+2 (and the line two above
    // from x+1); the pels before those are in the registers, white.
    unsigned kmax = 0;
    if (((h1 & m1) | (h2 & m2) | (h3 & m3)) == 0) {
      kmax = p1.nextBlack(x + 2) - (x + 2);
      if (main - x < kmax) kmax = main - x;
      if constexpr (Three) {
        const unsigned k2 = p2.nextBlack(x + 1) - (x + 1);
        if (k2 < kmax) kmax = k2;
      }
    }
    if (kmax) {
      const unsigned k = white(x, kmax);
      if (k) {
        h1 = shiftLeft(h1, k);
        h2 = shiftLeft(h2, k);
        h3 = shiftLeft(h3, k);
        x += k;
        continue;
      }
    }
    h2 = (h2 << 1) | p1.at(x + 2);
    if constexpr (Three) h3 = (h3 << 1) | p2.at(x + 1);
    const unsigned pix = code(x, jbigContext<Three, At>(h1, h2, h3, at));
    h1 = (h1 << 1) | pix;
    ++x;
  }
  for (; x < w; ++x) {  // the last two pels: the line above ends
    h2 <<= 1;
    if constexpr (Three) h3 = (h3 << 1) | (x + 1 < w ? p2.at(x + 1) : 0);
    const unsigned pix = code(x, jbigContext<Three, At>(h1, h2, h3, at));
    h1 = (h1 << 1) | pix;
  }
}

template <class Code, class White>
inline void jbigDispatch(const JbigTemplate& t, const uint16_t* up1, const uint16_t* up2, unsigned w,
                         Code&& code, White&& white) {
  if (t.threeLine) {
    if (t.at)
      jbigWalk<true, true>(up1, up2, w, t.at, code, white);
    else
      jbigWalk<true, false>(up1, up2, w, 0, code, white);
  } else {
    if (t.at)
      jbigWalk<false, true>(up1, up2, w, t.at, code, white);
    else
      jbigWalk<false, false>(up1, up2, w, 0, code, white);
  }
}

}  // namespace detail

// Codes the checked run-end line `cur` of `w` pels below up1 (and up2).
template <class Sink>
void jbigEncodeLine(QmEncoder<Sink>& enc, const QmContexts& st, const JbigTemplate& t, const uint16_t* cur,
                    const uint16_t* up1, const uint16_t* up2, unsigned w) {
  uint64_t bc[kMaxPackedWords];
  PackedRow pc;
  pc.start(cur, w, bc);
  detail::jbigDispatch(
      t, up1, up2, w,
      [&](unsigned x, unsigned cx) __attribute__((always_inline)) {
        const unsigned pix = pc.at(x);
        enc.encode(st, cx, pix);
        return pix;
      },
      [&](unsigned x, unsigned kmax) -> unsigned {
        // Pel x-1 is white (context 0): the line stays white up to its next black pel.
        const unsigned run = pc.nextBlack(x) - x;
        const unsigned k = run < kmax ? run : kmax;
        if (k == 0) return 0u;
        return enc.encodeWhiteRun(st, k);
      });
}

// Decodes one line of `w` pels below up1 (and up2) into the run-end line `out`, which has
// room for runLineBytes(w) bytes.
template <class ByteIn>
void jbigDecodeLine(QmDecoder<ByteIn>& dec, const QmContexts& st, const JbigTemplate& t, uint16_t* out,
                    const uint16_t* up1, const uint16_t* up2, unsigned w) {
  RunWriter wr;
  wr.start(out);
  detail::jbigDispatch(
      t, up1, up2, w,
      [&](unsigned x, unsigned cx) __attribute__((always_inline)) {
        const unsigned pix = dec.decode(st, cx);
        wr.pel(x, pix);
        return pix;
      },
      [&](unsigned, unsigned kmax) { return dec.decodeWhiteRun(st, kmax); });
  wr.finish(w);
}

// Bytes of the image header written by the encoder (the ATMOVE segment follows for a
// moved adaptive pel).
inline constexpr unsigned kBihBytes = 20;
inline constexpr unsigned kAtmoveBytes = 8;

// Options of the image header.
inline constexpr uint8_t kOptLrltwo = 0x40;
inline constexpr uint8_t kOptVlength = 0x20;
inline constexpr uint8_t kOptTpdon = 0x10;
inline constexpr uint8_t kOptTpbon = 0x08;
inline constexpr uint8_t kOptDpon = 0x04;
inline constexpr uint8_t kOptDppriv = 0x02;
inline constexpr uint8_t kOptDplast = 0x01;
// Bytes of a private deterministic-prediction table that may follow the header.
inline constexpr unsigned kDpTableBytes = 1728;

}  // namespace kmx::ccr

#endif  // ANYB_CCR_ARITH_JBIG_H
