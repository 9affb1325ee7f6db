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
// A moved adaptive pel takes the bit of the default one. The lines above are read from
// packed rows (each line is packed once, when it is coded) through 64-pel windows that
// shift one pel per step; the current line is kept in a shift register.
#ifndef ANYB_CCR_ARITH_JBIG_H
#define ANYB_CCR_ARITH_JBIG_H

#include <stdint.h>
#include <string.h>

#include "arith_qm.h"
#include "arith_runs.h"
#include "ccr.h"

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

// Where the window of the line above starts, to the left of the pel being coded: the
// template reaches x-2 (three-line) or x-3 (two-line) on that line.
template <bool Three>
inline constexpr int kUp1Lead = Three ? 2 : 3;

// Context of pel x: h1 holds the current line up to x-1 (bit 0); w1 the line above from
// x-kUp1Lead (bit 63), w2 the line two above from x-1 (bit 63).
template <bool Three, bool At>
KMX_CCR_PEL unsigned jbigContext(uint64_t h1, uint64_t w1, uint64_t w2, unsigned at) {
  const unsigned h = static_cast<unsigned>(h1);
  if constexpr (Three) {
    const unsigned top = static_cast<unsigned>(w2 >> 61) << 7;
    if constexpr (At)
      return top | (static_cast<unsigned>(w1 >> 60) << 3) | (((h >> (at - 1)) & 1) << 2) | (h & 3);
    else
      return top | (static_cast<unsigned>(w1 >> 59) << 2) | (h & 3);
  } else {
    if constexpr (At)
      return (static_cast<unsigned>(w1 >> 59) << 5) | (((h >> (at - 1)) & 1) << 4) | (h & 0xF);
    else
      return (static_cast<unsigned>(w1 >> 58) << 4) | (h & 0xF);
  }
}

inline uint64_t shiftLeft(uint64_t h, unsigned k) { return k < 64 ? h << k : 0; }

// Pels coded per stretch of the walk: the windows of the lines above, loaded at its start,
// hold the whole template for that many pels.
inline constexpr unsigned kStretch = 56;
// A stretch whose lines above hold at least this many black pels in its windows is coded
// without looking for white runs: on halftones they are too short to pay for the check.
inline constexpr int kBusyBlack = 8;
// A busy stretch with at least this many LPSs makes the next one use the flat coding step.
inline constexpr unsigned kFlatLps = 6;

// Walks one line of `w` pels below the packed rows up1 (and up2 for Three). The coder c:
//   begin(x)          a stretch starts at pel x;
//   pel(x, cx)        codes or decodes pel x (the next of the stretch) in context cx and
//                     returns it;
//   busy<Three, At>(x, end, h1, w1, w2, at)
//                     codes or decodes the pels x .. end-1 of a busy stretch, moving x,
//                     h1 (the current line up to x-1), w1 and w2 (the windows) on;
//   end(x, n, bits)   the stretch's n pels from x, the first in bit n-1 of bits, are done
//                     (n may be 0);
//   white(x, kmax)    where the whole template is white for a while (context 0), may take
//                     k <= kmax pels at once, all white in context 0, and returns k (0:
//                     take the pel one by one); the next stretch then starts after them.
template <bool Three, bool At, class Coder>
inline void jbigWalk(const uint64_t* up1, const uint64_t* up2, unsigned w, unsigned at, Coder& coder) {
  constexpr int lead = kUp1Lead<Three>;
  // A local copy of the coder whose address is never taken: its registers can stay in
  // machine registers for the whole line.
  Coder c = coder;
  // Template pels of the current line that must be white before a white run (the pels from
  // the adaptive pel on, so that the whole span stays white while the template moves on).
  const uint64_t m1 = At ? (uint64_t{1} << at) - 1 : (Three ? 0x3u : 0xFu);
  uint64_t h1 = 0;
  unsigned x = 0;
  while (x < w) {
    uint64_t w1 = rowWindow(up1, static_cast<int>(x) - lead);
    uint64_t w2 = Three ? rowWindow(up2, static_cast<int>(x) - 1) : 0;
    const unsigned start = x;
    const unsigned end = w - x < kStretch ? w : x + kStretch;
    c.begin(x);
    if (blackPels(w1 | w2) >= kBusyBlack) {
      c.template busy<Three, At>(x, end, h1, w1, w2, at);
      c.end(start, x - start, h1);
      continue;
    }
    unsigned k = 0;
    while (x < end) {
      // The line above white from x-lead to x+2 and the line two above from x-1 to x+1.
      if ((h1 & m1) == 0 && (w1 >> (61 - lead)) == 0 && (!Three || (w2 >> 61) == 0)) {
        // The run may go on while the line above stays white from x+2 (and the line two
        // above from x+1).
        unsigned stop = rowNextBlack(up1, x + 2, w) - 2;
        if constexpr (Three) {
          const unsigned s2 = rowNextBlack(up2, x + 1, w) - 1;
          if (s2 < stop) stop = s2;
        }
        if (w < stop) stop = w;
        k = stop > x ? c.white(x, stop - x) : 0;
        if (k) break;  // a new stretch after the run
      }
      const unsigned pix = c.pel(x, jbigContext<Three, At>(h1, w1, w2, at));
      h1 = (h1 << 1) | pix;
      w1 <<= 1;
      w2 <<= 1;
      ++x;
    }
    c.end(start, x - start, h1);
    h1 = shiftLeft(h1, k);
    x += k;
  }
  coder = c;
}

template <class Coder>
inline void jbigDispatch(const JbigTemplate& t, const uint64_t* up1, const uint64_t* up2, unsigned w,
                         Coder& c) {
  if (t.threeLine) {
    if (t.at)
      jbigWalk<true, true>(up1, up2, w, t.at, c);
    else
      jbigWalk<true, false>(up1, up2, w, 0, c);
  } else {
    if (t.at)
      jbigWalk<false, true>(up1, up2, w, t.at, c);
    else
      jbigWalk<false, false>(up1, up2, w, 0, c);
  }
}

// Encoding side of the walk: the pels come from the packed row of the line being coded.
template <class Sink>
struct JbigLineEncoder {
  QmEncoder<Sink> enc;
  QmContexts st;
  const uint64_t* row;
  unsigned width;
  uint64_t win = 0;  // the stretch's pels still to code, the next in bit 63

  KMX_CCR_PEL void begin(unsigned x) { win = rowWindow(row, static_cast<int>(x)); }
  bool flat = false;

  KMX_CCR_PEL unsigned pel(unsigned, unsigned cx) {
    const unsigned pix = static_cast<unsigned>(win >> 63);
    win <<= 1;
    enc.encode(st, cx, pix);
    return pix;
  }
  // A busy stretch: where the last one had many LPSs, the outcomes are hard to predict
  // and the pels are coded without a branch on them.
  template <bool Three, bool At>
  KMX_CCR_PEL void busy(unsigned& x, unsigned end, uint64_t& h1, uint64_t& w1, uint64_t& w2, unsigned at) {
    unsigned lps = 0;
    if (flat) {
      for (; x < end; ++x) {
        const unsigned pix = static_cast<unsigned>(win >> 63);
        win <<= 1;
        lps += enc.encodeFlat(st, jbigContext<Three, At>(h1, w1, w2, at), pix);
        h1 = (h1 << 1) | pix;
        w1 <<= 1;
        w2 <<= 1;
      }
    } else {
      for (; x < end; ++x) {
        const unsigned pix = static_cast<unsigned>(win >> 63);
        win <<= 1;
        enc.encode(st, jbigContext<Three, At>(h1, w1, w2, at), pix, lps);
        h1 = (h1 << 1) | pix;
        w1 <<= 1;
        w2 <<= 1;
      }
    }
    flat = lps >= kFlatLps;
  }
  KMX_CCR_PEL void end(unsigned, unsigned, uint64_t) {}
  KMX_CCR_PEL unsigned white(unsigned x, unsigned kmax) {
    // Pel x-1 is white (context 0): the line stays white up to its next black pel.
    const unsigned nb = rowNextBlack(row, x, width);
    const unsigned run = nb < width ? nb - x : width - x;
    const unsigned k = run < kmax ? run : kmax;
    if (k == 0) return 0u;
    return enc.encodeWhiteRun(st, k);
  }
};

// Decoding side of the walk: the pels go into a packed row, cleared beforehand.
template <class ByteIn>
struct JbigLineDecoder {
  QmDecoder<ByteIn> dec;
  QmContexts st;
  uint64_t* row;

  // The words of contexts cx and cx + 1 (cx even), the first in the low half.
  KMX_CCR_PEL uint32_t wordPair(unsigned cx) const {
    uint32_t v;
    memcpy(&v, st.word + cx, sizeof v);
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) v = (v << 16) | (v >> 16);
    return v;
  }

  KMX_CCR_PEL void begin(unsigned) {}
  bool flat = false;

  KMX_CCR_PEL unsigned pel(unsigned, unsigned cx) { return dec.decode(st, cx); }
  // A busy stretch, flat or not as the encoder's. The context of the next pel differs
  // only in its last bit, the pel being decoded: the context words of both are read before
  // that pel is known, so the next pel's word waits for no load. They are read again when
  // the pel changed one of them: after the ordinary step when it changed a state, after
  // the flat one (which stores every time) when the next pel's contexts hold the one just
  // decoded.
  // The context of the next pel is the even one of the pair with the decoded pel in bit 0
  // (the adaptive pel lies further left), so it is carried, not built again.
  template <bool Three, bool At>
  KMX_CCR_PEL void busy(unsigned& x, unsigned end, uint64_t& h1, uint64_t& w1, uint64_t& w2, unsigned at) {
    unsigned lps = 0;
    unsigned cx = jbigContext<Three, At>(h1, w1, w2, at);
    unsigned wd = st.word[cx];
    if (flat) {
      for (; x < end; ++x) {
        const unsigned next = jbigContext<Three, At>(h1 << 1, w1 << 1, w2 << 1, at);
        uint32_t pair = wordPair(next);
        unsigned l;
        const unsigned pix = dec.decodeFlat(st, cx, wd, st.index[cx], l);
        if ((cx >> 1) == (next >> 1)) pair = wordPair(next);
        lps += l;
        wd = (pair >> (pix << 4)) & 0xFFFF;
        cx = next | pix;
        h1 = (h1 << 1) | pix;
        w1 <<= 1;
        w2 <<= 1;
      }
    } else {
      for (; x < end; ++x) {
        const unsigned next = jbigContext<Three, At>(h1 << 1, w1 << 1, w2 << 1, at);
        uint32_t pair = wordPair(next);
        bool changed;
        const unsigned pix = dec.decodeWord(st, cx, wd, changed, lps);
        if (changed) pair = wordPair(next);
        wd = (pair >> (pix << 4)) & 0xFFFF;
        cx = next | pix;
        h1 = (h1 << 1) | pix;
        w1 <<= 1;
        w2 <<= 1;
      }
    }
    flat = lps >= kFlatLps;
  }
  KMX_CCR_PEL void end(unsigned x, unsigned n, uint64_t bits) {
    if (n) rowPut(row, x, n, bits);
  }
  KMX_CCR_PEL unsigned white(unsigned, unsigned kmax) { return dec.decodeWhiteRun(st, kmax); }
};

}  // namespace detail

// Codes the line of `w` pels in the packed row `cur` below the packed rows up1 (and up2).
template <class Sink>
void jbigEncodeLine(QmEncoder<Sink>& enc, const QmContexts& st, const JbigTemplate& t, const uint64_t* cur,
                    const uint64_t* up1, const uint64_t* up2, unsigned w) {
  detail::JbigLineEncoder<Sink> c{enc, st, cur, w};
  detail::jbigDispatch(t, up1, up2, w, c);
  enc = c.enc;
}

// Decodes one line of `w` pels below the packed rows up1 (and up2) into the packed row
// `cur`.
template <class ByteIn>
void jbigDecodeLine(QmDecoder<ByteIn>& dec, const QmContexts& st, const JbigTemplate& t, uint64_t* cur,
                    const uint64_t* up1, const uint64_t* up2, unsigned w) {
  for (unsigned i = 0, n = rowWords(w); i < n; ++i) cur[i] = 0;
  detail::JbigLineDecoder<ByteIn> c{dec, st, cur};
  detail::jbigDispatch(t, up1, up2, w, c);
  dec = c.dec;
}

// The ring of packed rows in the coder state: the row for the line being coded, and the
// rows of the lines above it (the two before it in the ring).
inline const uint64_t* rowAbove1(const ccr_jbig_state& s) { return s.rows[(s.row_cur + 2) % 3]; }
inline const uint64_t* rowAbove2(const ccr_jbig_state& s) { return s.rows[(s.row_cur + 1) % 3]; }
// After a line: its row becomes the row of the line above.
inline void advanceRows(ccr_jbig_state& s) { s.row_cur = static_cast<uint8_t>((s.row_cur + 1) % 3); }
// At the start of a page: the lines above the first line are white.
inline void whiteRows(ccr_jbig_state& s) {
  s.row_cur = 0;
  for (auto& row : s.rows)
    for (unsigned i = 0, n = rowWords(s.width); i < n; ++i) row[i] = 0;
}

static_assert(rowWords(0xFFFF) == CCR_JBIG_ROW_WORDS, "a packed row holds the widest line");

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
