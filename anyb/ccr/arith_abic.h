// arith_abic.h: the ABIC adaptive bilevel arithmetic coder: its 30-state probability
// table, the encoder (top-of-interval register with a marker bit, held-back byte, a stuffed
// carry bit after every 0xFF) and the decoder, and the line loops over the seven-pel
// context of the continuous pel stream.
//
// The image is one stream of pels, line after line. The context of pel i holds pels i-1
// (bit 0), i-2 (bit 1) and i-W+2, i-W+1, i-W, i-W-1, i-W-2 (bits 2 to 6); pels before the
// image are white. In lines narrower than three pels the upper window would hold pels not
// yet coded, so bits 2 to 6 stay white there and every width decodes.
#ifndef ANYB_CCR_ARITH_ABIC_H
#define ANYB_CCR_ARITH_ABIC_H

#include <stdint.h>
#include <stdio.h>

#include "arith_contexts.h"
#include "arith_runs.h"

namespace kmx::ccr {

// The warning both ABIC directions print at set-up for a width not a multiple of 8.
inline void abicWidthWarning(unsigned width) {
  if (width % 8 == 0) return;
  fputs("WARNING:\n", stderr);
  fputs(" Using ABIC on images with widths not a multiple of 8 pixels\n", stderr);
  fputs(" may cause compatibility problems with other ABIC products.\n", stderr);
}

inline constexpr unsigned kAbicContexts = 128;
inline constexpr unsigned kAbicStates = 30;
inline constexpr unsigned kAbicTop = 29;  // the last state an MPS can reach

struct AbicState {
  uint16_t qe;   // probability of the LPS, 0x1000 = 1.0
  uint8_t nlps;  // state after an LPS (state 0 switches the MPS instead)
};

inline constexpr AbicState kAbicTable[kAbicStates] = {
    {0x0AC1, 0},  {0x0A81, 0},  {0x0A01, 1},  {0x0901, 2},  {0x0701, 3},  {0x0681, 4},
    {0x0601, 5},  {0x0501, 5},  {0x0481, 6},  {0x0441, 7},  {0x0381, 8},  {0x0301, 9},
    {0x02C1, 10}, {0x0281, 11}, {0x0241, 12}, {0x0181, 13}, {0x0121, 14}, {0x00E1, 15},
    {0x00A1, 16}, {0x0071, 17}, {0x0059, 18}, {0x0053, 19}, {0x0027, 20}, {0x0017, 21},
    {0x0013, 21}, {0x000B, 23}, {0x0007, 23}, {0x0005, 25}, {0x0003, 25}, {0x0001, 27},
};

// The constants of ABIC's coder (see arith_contexts.h): a renormalisation keeps the
// interval at 0x1000 or more; an MPS moves one state up to kAbicTop; an LPS in state 0
// switches the MPS.
struct AbicTraits {
  static constexpr uint32_t kMinInterval = 0x1000;
  static constexpr uint32_t qe(unsigned s) { return kAbicTable[s].qe; }
  static constexpr unsigned nextMps(unsigned s) { return s < kAbicTop ? s + 1 : s; }
  static constexpr unsigned nextLps(unsigned s) { return kAbicTable[s].nlps; }
  static constexpr unsigned switchesMps(unsigned s) { return s == 0; }
};

using AbicContexts = ArithContexts<AbicTraits>;

// Encoder registers: C is the top of the interval above a marker bit that says when the
// next byte is complete; the first two bytes out are dropped (they lie above the interval).
struct AbicEncRegs {
  uint32_t c = 0x201000;
  uint32_t a = 0x1000;
  uint32_t outByte = 0;
  uint32_t skip = 2;
};

template <class Sink>
class AbicEncoder {
 public:
  AbicEncoder(AbicEncRegs& r, Sink& sink) : c_(r.c), a_(r.a), out_(r.outByte), skip_(r.skip), sink_(sink) {}

  void save(AbicEncRegs& r) const {
    r.c = c_;
    r.a = a_;
    r.outByte = out_;
    r.skip = skip_;
  }

  // Codes `pix` in context `cx`: the MPS takes the upper part of the interval, the LPS the
  // lower part of size Qe.
  KMX_CCR_PEL void encode(const AbicContexts& st, unsigned cx, unsigned pix) {
    const unsigned w = st.word[cx];
    const uint32_t qe = w >> 1;
    a_ -= qe;
    if (pix == (w & 1)) {
      if (a_ >= 0x1000) return;
      renorm();
      st.afterMps(cx);
    } else {
      c_ -= a_;  // the top moves down to bottom + Qe
      a_ = qe;
      renorm();
      st.afterLps(cx);
    }
  }

  // Codes `n` white pels in context 0 (arithEncodeWhiteRun).
  inline unsigned encodeWhiteRun(const AbicContexts& st, unsigned n) {
    return arithEncodeWhiteRun(st, a_, n, [&] { encode(st, 0, 0); });
  }

  // Ends the data: the bottom of the interval goes out in full, then the held byte.
  void flush() {
    c_ -= a_;
    unsigned n = 0;
    do {
      c_ <<= 1;
      if (c_ & 0x2000000u) byteOut();
      ++n;
    } while (n < 16 || c_ != 0x20000u);
    emit(static_cast<uint8_t>(out_));
  }

 private:
  KMX_CCR_PEL void renorm() {
    c_ -= a_;
    do {
      a_ <<= 1;
      c_ <<= 1;
      if (c_ & 0x2000000u) byteOut();
    } while (a_ < 0x1000);
    c_ += a_;
  }

  inline void emit(uint8_t b) {
    if (skip_)
      --skip_;
    else
      sink_.put(b);
  }

  void byteOut() {
    if ((c_ & 0x1000000u) && out_ != 0xFF) {
      ++out_;
      c_ &= ~0x1000000u;
    }
    emit(static_cast<uint8_t>(out_));
    if (out_ != 0xFF) {
      out_ = (c_ >> 16) & 0xFF;
      c_ = (c_ & 0xFFFF) | 0x20000u;
    } else {  // the next byte starts with a stuffed bit that can take a carry
      out_ = (c_ >> 17) & 0xFF;
      c_ = (c_ & 0x1FFFF) | 0x40000u;
    }
  }

  uint32_t c_, a_, out_, skip_;
  Sink& sink_;
};

// Decoder registers: C is the coded value less the bottom of the interval.
struct AbicDecRegs {
  uint32_t c = 0;
  uint32_t a = 0x1000;
  uint8_t inMask = 0;
  uint8_t inByte = 0;
  uint8_t wasStuff = 0;
  uint8_t primed = 0;
};

// Source needs bool next(uint8_t&); false when no more coded bytes can be had.
template <class Source>
class AbicDecoder {
 public:
  AbicDecoder(AbicDecRegs& r, Source& src)
      : c_(r.c),
        a_(r.a),
        mask_(r.inMask),
        byte_(r.inByte),
        stuff_(r.wasStuff),
        primed_(r.primed),
        src_(src) {}

  void save(AbicDecRegs& r) const {
    r.c = c_;
    r.a = a_;
    r.inMask = mask_;
    r.inByte = byte_;
    r.wasStuff = stuff_;
    r.primed = primed_;
  }

  // True once the coded data has run out.
  bool ended() const { return ended_; }

  // Loads the first twelve bits on first use.
  void prime() {
    if (primed_) return;
    for (int i = 0; i < 12; ++i) shiftIn();
    primed_ = 1;
  }

  // Decodes up to `n` pels in context 0 while they are white and need no renormalisation;
  // returns how many.
  inline unsigned decodeWhiteRun(const AbicContexts& st, unsigned n) {
    const unsigned w = st.word[0];
    if (w & 1) return 0;
    const uint32_t qe = w >> 1;
    uint32_t k = (a_ - 0x1000) / qe;
    if (c_ / qe < k) k = c_ / qe;  // the code stays at Qe or more: every pel an MPS
    if (n < k) k = n;
    a_ -= k * qe;
    c_ -= k * qe;
    return k;
  }

  KMX_CCR_PEL unsigned decode(const AbicContexts& st, unsigned cx) {
    const unsigned w = st.word[cx];
    const uint32_t qe = w >> 1;
    const unsigned mps = w & 1;
    if (c_ < qe) {
      a_ = qe;
      renorm();
      st.afterLps(cx);
      return mps ^ 1;
    }
    c_ -= qe;
    a_ -= qe;
    if (a_ < 0x1000) {
      renorm();
      st.afterMps(cx);
    }
    return mps;
  }

 private:
  KMX_CCR_PEL void renorm() {
    do {
      a_ <<= 1;
      shiftIn();
    } while (a_ < 0x1000);
  }

  KMX_CCR_PEL void shiftIn() {
    if (mask_ == 0) load();
    const uint32_t b = (byte_ & mask_) ? 1 : 0;
    mask_ >>= 1;
    c_ = (c_ << 1) | b;
  }

  void load() {
    uint8_t b = 0;
    if (!src_.next(b)) {
      ended_ = true;
      b = 0;
    }
    if (stuff_) {  // first bit: the carry into the last bit of the 0xFF byte
      c_ += b >> 7;
      mask_ = 0x40;
    } else {
      mask_ = 0x80;
    }
    stuff_ = b == 0xFF;
    byte_ = b;
  }

  uint32_t c_, a_;
  uint8_t mask_, byte_, stuff_, primed_;
  Source& src_;
  bool ended_ = false;
};

namespace detail {

// Walks one line of `w` pels in the continuous-stream context, starting from context
// `ctx` (the context of the line's first pel); code(x, cx) codes or decodes one pel and
// returns it. While the context is 0 and the line above stays white, white(x, kmax) may
// take k <= kmax white pels at once and returns k. Returns the context of the next line's
// first pel.
template <class Code, class White>
inline unsigned abicWalk(const uint16_t* above, unsigned w, unsigned ctx, Code&& code, White&& white) {
  RunBits pu;
  pu.start(above, w);
  unsigned first3 = 0;
  const unsigned main = w > 3 ? w - 3 : 0;
  unsigned x = 0;
  while (x < main) {
    // pu has given the line above up to x+2 (white when the context is 0).
    unsigned kmax = 0;
    if (ctx == 0) {  // the line above is white up to x+2
      kmax = pu.nextBlack(x + 3) - (x + 3);
      if (main - x < kmax) kmax = main - x;
    }
    if (kmax) {
      const unsigned k = white(x, kmax);
      if (k) {
        x += k;
        continue;
      }
    }
    const unsigned pix = code(x, ctx);
    if (x < 3) first3 |= pix << x;
    ctx = ((ctx << 1) & 0x7A) | pix | (pu.at(x + 3) << 2);
    ++x;
  }
  for (; x < w; ++x) {  // the window's upper edge enters the current line
    const unsigned pix = code(x, ctx);
    if (x < 3) first3 |= pix << x;
    const unsigned k = x + 3 - w;
    const unsigned up = k <= x ? (first3 >> k) & 1 : 0;
    ctx = ((ctx << 1) & 0x7A) | pix | (up << 2);
  }
  return ctx;
}

}  // namespace detail

// Codes the checked run-end line `cur` of `w` pels; returns the next context.
template <class Sink>
unsigned abicEncodeLine(AbicEncoder<Sink>& enc, const AbicContexts& st, const uint16_t* cur,
                        const uint16_t* above, unsigned w, unsigned ctx) {
  RunBits pc;
  pc.start(cur, w);
  return detail::abicWalk(
      above, w, ctx,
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

// Decodes one line into the run-end line `out` (room for runLineBytes(w) bytes); returns
// the next context.
template <class Source>
unsigned abicDecodeLine(AbicDecoder<Source>& dec, const AbicContexts& st, uint16_t* out,
                        const uint16_t* above, unsigned w, unsigned ctx) {
  RunWriter wr;
  wr.start(out);
  dec.prime();
  ctx = detail::abicWalk(
      above, w, ctx,
      [&](unsigned x, unsigned cx) __attribute__((always_inline)) {
        const unsigned pix = dec.decode(st, cx);
        wr.pel(x, pix);
        return pix;
      },
      [&](unsigned, unsigned kmax) { return dec.decodeWhiteRun(st, kmax); });
  wr.finish(w);
  return ctx;
}

}  // namespace kmx::ccr

#endif  // ANYB_CCR_ARITH_ABIC_H
