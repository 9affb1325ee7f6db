// t4_decode.cpp: T.4 and T.6 decoding (algorithm codes 0 to 6): set-up, output geometry,
// and one coded line to a run-end line.
//
// Divisions: bit input; the slow path (end-of-line codes, extensions, uncompressed
// mode); one-dimensional lines; two-dimensional lines; dinitmmr, dinit, dlinemmr.
//
// Bits are decoded from a 64-bit left-aligned accumulator refilled from the staging
// area; runs and modes are looked up in one table step each (the hot two-dimensional loop
// reads two short codes per step where it can). Past the end of the coded
// data the accumulator is topped up with zero bits, which decode to no code at all; a code
// the data end inside (not found within the last bits), or one made with some of those zeros,
// is the data's end too, so a truncated page always ends with CCR_D_NODATA, wherever the cut
// falls.
#include <algorithm>
#include <cstring>

#include "ccr_int.h"
#include "t4_tables.h"

namespace kmx::ccr {
namespace {

using t4::RunEntry;

enum Outcome { kDone, kEolStart, kEolMid, kFail };

// a1 - b1 by vertical mode.
constexpr int8_t kVerticalDelta[] = {0, 0, 0, 1, 2, 3, -1, -2, -3};

// The longest code of the codings (a black run's, 13 bits): where fewer bits of the data are
// left once they have ended, a code that is not found may be one they end inside.
constexpr int32_t kLongestCode = 13;

// The mode table as the two-dimensional hot loop reads it, two codes per lookup: indexed
// by the next kPairBits bits, an entry gives the first code and, when that code is a pass
// or vertical mode and a second pass or vertical mode follows within those bits, the
// second as well (halftones are long chains of short vertical and pass modes, and the
// lookups of one line otherwise wait for each other). `op` is a1 - b1 for a vertical
// mode, or one of the kinds below.
constexpr int kPairBits = 11;
enum HotOp : int8_t { kOpPass = 8, kOpHoriz = 9, kOpOther = 10, kOpNone = 11 };
inline bool isVertical(int op) { return static_cast<unsigned>(op + 3) <= 6u; }
struct HotPair {
  uint8_t len1;  // length of the first code
  uint8_t len2;  // length of the second, 0 when there is none
  int8_t op1;
  int8_t op2;  // kOpNone when there is no second code
};
struct HotPairTable {
  HotPair e[1 << kPairBits];
  HotPairTable() {
    const t4::ModeEntry* modes = t4::modeTable();
    auto opOf = [](uint8_t mode) -> int8_t {
      if (mode == t4::kPass) return kOpPass;
      if (mode == t4::kHoriz) return kOpHoriz;
      if (mode >= t4::kV0 && mode <= t4::kVL3) return kVerticalDelta[mode];
      return kOpOther;
    };
    constexpr int kShift = kPairBits - t4::kModeBits;
    constexpr uint32_t kMask = (1u << kPairBits) - 1;
    for (uint32_t i = 0; i < (1u << kPairBits); ++i) {
      const t4::ModeEntry first = modes[i >> kShift];
      HotPair h{first.len, 0, opOf(first.mode), kOpNone};
      if (h.op1 == kOpPass || isVertical(h.op1)) {
        // The bits after the first code, zeros past the index: the second code counts
        // only when all of its bits are within the index.
        const t4::ModeEntry second = modes[((i << first.len) & kMask) >> kShift];
        const int8_t op = opOf(second.mode);
        if ((op == kOpPass || isVertical(op)) && first.len + second.len <= kPairBits) {
          h.len2 = second.len;
          h.op2 = op;
        }
      }
      e[i] = h;
    }
  }
};
const HotPair* hotPairs() {
  static const HotPairTable t;
  return t.e;
}

// The two runs of a horizontal mode in one lookup, for each order of colours: indexed by
// the next kRunPairBits bits after the mode code, an entry gives both runs and the length
// of both codes when each is a single terminating code (a run below 64) and both lie
// within those bits; len 0 sends the mode to the run tables.
constexpr int kRunPairBits = 12;
struct RunPair {
  uint8_t r1;
  uint8_t r2;
  uint8_t len;  // 0: not both here
  uint8_t pad;
};
struct RunPairTables {
  RunPair whiteFirst[1 << kRunPairBits];
  RunPair blackFirst[1 << kRunPairBits];
  RunPairTables() {
    build(whiteFirst, t4::whiteTable(), t4::kWhiteBits, t4::blackTable(), t4::kBlackBits);
    build(blackFirst, t4::blackTable(), t4::kBlackBits, t4::whiteTable(), t4::kWhiteBits);
  }
  static void build(RunPair* out, const RunEntry* first, int firstBits, const RunEntry* second,
                    int secondBits) {
    constexpr uint32_t kMask = (1u << kRunPairBits) - 1;
    for (uint32_t i = 0; i <= kMask; ++i) {
      // Both run tables are indexed by at least kRunPairBits bits: the bits past the index
      // are zeros, and a code counts only when all of its bits are within the index.
      const RunEntry e1 = first[i << (firstBits - kRunPairBits)];
      RunPair rp{0, 0, 0, 0};
      if (e1.kind == t4::kTerm && e1.len < kRunPairBits) {
        const RunEntry e2 = second[((i << e1.len) & kMask) << (secondBits - kRunPairBits)];
        if (e2.kind == t4::kTerm && e1.len + e2.len <= kRunPairBits)
          rp = RunPair{static_cast<uint8_t>(e1.run), static_cast<uint8_t>(e2.run),
                       static_cast<uint8_t>(e1.len + e2.len), 0};
      }
      out[i] = rp;
    }
  }
};
const RunPairTables& runPairs() {
  static const RunPairTables t;
  return t;
}

// Eight coded bytes as one word, the first byte in the high bits.
inline uint64_t load64be(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return __builtin_bswap64(w);
}

struct LineDec {
  dparms* d;
  uint64_t acc;
  int32_t nb;    // bits valid in acc
  int32_t real;  // of them, bits that come from the data (negative: padding was used)
  const uint8_t* p;
  const uint8_t* end;
  // output
  uint16_t* cur;
  uint16_t* o;
  uint16_t* olim;
  int32_t width;  // known width, or the run-end limit while the width is not known
  bool known;
  bool eofbCandidate = false;  // the last tag bit read may be the first bit of an EOL
  bool stopped = false;        // the input callback refused: the line cannot go on
  bool ordered = false;        // line2DKnown made the line without uncompressed mode
  bool direct = false;         // p and end point into the caller's dibuffer

  explicit LineDec(dparms* blk) : d(blk) {
    acc = d->didatasvw;
    nb = static_cast<int32_t>(d->dibits);
    real = nb - d->dpadbits;
    p = d->diptr;
    end = d->diptrend;
    if (p == end) takeDirect();
  }

  // Once the staging area is empty the coded bytes are read where the caller left them
  // (dibuffer from dinused on) instead of being copied into the staging area first.
  bool takeDirect() {
    if (d->dibuffer == nullptr || d->dinused >= d->dinmax) return false;
    p = d->dibuffer + d->dinused;
    end = d->dibuffer + d->dinmax;
    direct = true;
    return true;
  }

  // Between calls the block holds no pointer into the caller's buffer: dinused tells how
  // far it was read, and the accumulator keeps only its valid bits (the hot loop's word
  // load leaves bits of the next byte past them, which the caller may change).
  void save() {
    d->didatasvw = nb <= 0 ? 0 : nb >= 64 ? acc : acc & ~(~uint64_t{0} >> nb);
    d->dibits = static_cast<uint32_t>(nb);
    d->dpadbits = nb - real;
    if (direct) {
      d->dinused = static_cast<uint32_t>(p - d->dibuffer);
      d->diptr = d->diptrend = d->dcbuf + sizeof d->dcbuf;
    } else {
      d->diptr = const_cast<uint8_t*>(p);
    }
  }

  int fail(uint16_t code) {
    d->drc = code;
    return kFail;
  }

  // Tops the accumulator up to at least 57 bits. False when the input callback refused
  // (the code it left stays in drc).
  bool refill() {
    while (nb <= 56) {
      if (end - p >= 8) {
        const uint64_t w = load64be(p);
        const int take = (64 - nb) >> 3;
        const int spare = 64 - nb - take * 8;
        acc |= (w >> nb) & ~((uint64_t{1} << spare) - 1);
        nb += take * 8;
        real += take * 8;
        p += take;
      } else if (p < end) {
        acc |= static_cast<uint64_t>(*p++) << (56 - nb);
        nb += 8;
        real += 8;
      } else if (!d->deof) {
        if (direct) {
          direct = false;  // the caller's bytes are all read: ask for more
          d->dinused = d->dinmax;
          p = end = d->dcbuf + sizeof d->dcbuf;
          d->diptrend = d->dcbuf + sizeof d->dcbuf;
        } else if (takeDirect()) {
          continue;
        }
        d->diptr = const_cast<uint8_t*>(p);
        if (readcd(d) != 0) {
          if (d->drc != CCR_D_NODATA) {
            stopped = true;
            return false;
          }
          d->deof = 1;
        }
        p = d->diptr;
        end = d->diptrend;
      } else {
        nb += 8;  // zero padding past the end of the data
      }
    }
    return true;
  }

  bool need() { return nb >= 32 || refill(); }
  uint32_t peek(int bits) const { return static_cast<uint32_t>(acc >> (64 - bits)); }
  void skip(int bits) {
    acc <<= bits;
    nb -= bits;
    real -= bits;
  }
  // skip() for counts that may reach the whole accumulator.
  void skipMany(int bits) {
    acc = bits < 64 ? acc << bits : 0;
    nb -= bits;
    real -= bits;
  }
  bool onlyPad() const { return d->deof && real <= 0; }
  // The data have ended within the longest code from here: a code not found here is one
  // they end inside (a page cut short), not an invalid one.
  bool endsInCode() const { return d->deof && real < kLongestCode; }

  // ---- output ----
  bool emit(int32_t pos) {
    if (o > cur + CCR_RE_HEAD && o[-1] == pos) {
      --o;  // a zero-length run: the two changes cancel
      return true;
    }
    if (o >= olim) return false;
    *o++ = static_cast<uint16_t>(pos);
    return true;
  }

  // ---- the slow path ----
  enum Special { kEol, kUncompressed, kBadCode, kNoData, kStop };

  // At a place where no run or mode code starts: an end-of-line code after any number of
  // fill zeros, the uncompressed-mode extension, or an invalid code.
  Special special(bool twoD) {
    if (!need()) return kStop;
    if (twoD ? peek(10) == 0x00F : peek(12) == 0x00F) {
      skip(twoD ? 10 : 12);
      return kUncompressed;
    }
    // No code starts here: the data end inside one, or the code is invalid.
    const Special bad = endsInCode() ? kNoData : kBadCode;
    if (twoD && peek(7) == 1) return bad;  // another extension
    int32_t z = 0;
    for (;;) {
      if (!need()) return kStop;
      if (onlyPad()) return kNoData;
      int k = acc == 0 ? nb : __builtin_clzll(acc);
      if (k > nb) k = nb;
      skipMany(k);
      if (z < 1000) z += k;
      if (real < 0) return kNoData;
      if (nb > 0 && (acc >> 63)) break;
    }
    if (z >= 11 || (z == 10 && eofbCandidate)) {
      skip(1);
      if (real < 0) return kNoData;
      eofbCandidate = false;
      return kEol;
    }
    return bad;
  }

  // Uncompressed mode: pels until the exit code, whose tag bit gives the next colour.
  int uncompressed(int32_t& pos, int& colour) {
    auto paint = [&](int c, int32_t n) -> bool {
      if (n == 0) return true;
      if (c != colour) {
        if (!emit(pos)) return false;
        colour = c;
      }
      pos += n;
      return pos <= width;
    };
    ++d->duncmp;
    for (;;) {
      if (!need()) return fail(d->drc);
      if (onlyPad()) return fail(CCR_D_NODATA);
      const int z = acc == 0 ? 64 : __builtin_clzll(acc);
      if (z > 10) return fail(real <= 10 ? CCR_D_NODATA : CCR_D_BADUNCMP);  // zeros past the data
      skip(z + 1);
      if (real < 0) return fail(CCR_D_NODATA);
      bool ok;
      if (z <= 4) {
        ok = paint(0, z) && paint(1, 1);
      } else if (z == 5) {
        ok = paint(0, 5);
      } else {
        ok = paint(0, z - 6);
        if (!ok) break;
        const int tag = static_cast<int>(acc >> 63);
        skip(1);
        if (real < 0) return fail(CCR_D_NODATA);
        if (tag != colour) {
          if (!emit(pos)) return fail(known ? CCR_T4_PAST : CCR_D_TOOLONG);
          colour = tag;
        }
        return kDone;
      }
      if (!ok) break;
    }
    return fail(known ? CCR_T4_PAST : CCR_D_TOOLONG);
  }

  // A run of one colour: makeup codes and the terminating code. -1: no code here (the
  // slow path decides); -2: input refused; -3: longer than any line.
  int32_t run(const RunEntry* table, int bits) {
    int32_t total = 0;
    for (;;) {
      if (nb < 32 && !refill()) return -2;
      const RunEntry& e = table[peek(bits)];
      if (e.kind == t4::kBad) return total == 0 ? -1 : -4;
      skip(e.len);
      total += e.run;
      if (e.kind == t4::kTerm) return total;
      if (total > 0xFFFF) return -3;
    }
  }

  // The error for a run that could not be decoded.
  int runFailure(int32_t r) {
    if (r == -2) return fail(d->drc);
    if (r == -3) return fail(known ? CCR_T4_PAST : CCR_D_TOOLONG);
    if (onlyPad() || real < 0 || endsInCode()) return fail(CCR_D_NODATA);
    return fail(CCR_D_BADCODE);
  }

  // A change that does not fit the run-end buffer: with the width known, the line does not
  // fit the buffer the caller states, and is refused as a bad run-end line would be.
  int roomFailure() { return fail(known ? CCR_D_BADLINE : CCR_D_TOOLONG); }

  int specialFailure(Special s) {
    if (s == kStop) return fail(d->drc);
    if (s == kNoData) return fail(CCR_D_NODATA);
    return fail(CCR_D_BADCODE);
  }

  // ---- one-dimensional line ----
  int line1D(bool& started) {
    const RunEntry* white = t4::whiteTable();
    const RunEntry* black = t4::blackTable();
    int32_t pos = 0;
    int colour = 0;
    for (;;) {
      const int32_t r = colour ? run(black, t4::kBlackBits) : run(white, t4::kWhiteBits);
      if (r < 0) {
        if (r != -1) return runFailure(r);
        const Special s = special(false);
        if (s == kEol) {
          lastPos = pos;
          return started ? kEolMid : kEolStart;
        }
        if (s != kUncompressed) return specialFailure(s);
        started = true;
        if (uncompressed(pos, colour) == kFail) return kFail;
        if (known && pos == width) return kDone;
        continue;
      }
      started = true;
      eofbCandidate = false;
      pos += r;
      if (pos > width) return fail(known ? CCR_T4_PAST : CCR_D_TOOLONG);
      if (known && pos == width) return kDone;
      if (!emit(pos)) return roomFailure();
      colour ^= 1;
    }
  }

  // ---- two-dimensional line ----
  int line2D(bool& started) {
    const t4::ModeEntry* modes = t4::modeTable();
    const RunEntry* white = t4::whiteTable();
    const RunEntry* black = t4::blackTable();
    const uint16_t* rbase = d->dhstsv + CCR_RE_HEAD;
    const uint16_t* r = rbase;
    int32_t a0 = -1;
    int colour = 0;
    for (;;) {
      if (nb < 32 && !refill()) return fail(d->drc);
      const t4::ModeEntry me = modes[peek(t4::kModeBits)];
      if (me.mode >= t4::kExt || a0 >= width) {
        // An end-of-line code, an extension, or (width not known yet) the line at the
        // run-end limit, where only an end-of-line code may follow.
        const Special s = special(true);
        if (s == kEol) {
          lastPos = std::max(a0, 0);
          return started ? kEolMid : kEolStart;
        }
        if (a0 >= width) return fail(s == kNoData ? CCR_D_NODATA : CCR_D_TOOLONG);
        if (s != kUncompressed) return specialFailure(s);
        started = true;
        int32_t pos = std::max(a0, 0);
        if (uncompressed(pos, colour) == kFail) return kFail;
        a0 = pos;
        if (known && a0 >= width) return kDone;
        continue;
      }
      skip(me.len);
      started = true;
      eofbCandidate = false;
      while (*r <= a0) ++r;
      const uint16_t* bp = r + (((r - rbase) & 1) != colour);
      const int32_t b1 = bp[0];
      switch (me.mode) {
        case t4::kPass: {
          const int32_t b2 = bp[1];
          if (b2 > width) return fail(known ? CCR_T4_PAST : CCR_D_TOOLONG);
          a0 = b2;
          break;
        }
        case t4::kHoriz: {
          const int32_t r1 = colour ? run(black, t4::kBlackBits) : run(white, t4::kWhiteBits);
          if (r1 < 0) return runFailure(r1 == -1 ? -4 : r1);
          const int32_t r2 = colour ? run(white, t4::kWhiteBits) : run(black, t4::kBlackBits);
          if (r2 < 0) return runFailure(r2 == -1 ? -4 : r2);
          const int32_t a1 = std::max(a0, 0) + r1;
          const int32_t a2 = a1 + r2;
          if (a2 > width) return fail(known ? CCR_T4_PAST : CCR_D_TOOLONG);
          if (a1 < width || !known) {
            if (!emit(a1)) return roomFailure();
          }
          if (a2 < width || !known) {
            if (!emit(a2)) return roomFailure();
          }
          a0 = a2;
          break;
        }
        default: {
          const int32_t a1 = b1 + kVerticalDelta[me.mode];
          if (a1 <= a0 || a1 < 0) return fail(CCR_T4_SHORT);
          if (a1 > width) return fail(known ? CCR_T4_PAST : CCR_D_TOOLONG);
          if (a1 < width || !known) {
            if (!emit(a1)) return roomFailure();
          }
          a0 = a1;
          colour ^= 1;
          break;
        }
      }
      if (known && a0 >= width) return kDone;
    }
  }

  // ---- two-dimensional line, width known: the hot loop ----
  // The same decoding as line2D with the accumulator, the input and output pointers in
  // locals (kept in registers: nothing takes their address); anything unusual (an
  // end-of-line code, an extension, a bad code, the end of the staged bytes) goes through
  // the members and the general paths.
  // Only the count of valid bits moves in the loop: the padding bits among them (nb - real)
  // change only in refill(), so real is rebuilt from it at each hand-over. The loop's word
  // load takes whole bytes up to 56 to 63 valid bits and leaves the first bits of the next
  // byte after them; every path that adds that byte later ORs the same bits in again, and
  // those past nb are never taken for data.
  // The reference line is walked two entries at a time: r always points at an entry whose
  // parity is the current colour (even entries start black runs, odd ones end them), and
  // every entry of that parity before r is at most a0, so b1 is the first entry of that
  // parity from r on that lies beyond a0, and the colour is the parity of r. After a
  // vertical mode the colour changes and b1 of the next mode is the entry after b1, or,
  // when a1 lies left of the entry before b1, that entry. The entry before the first one
  // is the last word of the line's head, which is zero in every line the decoder makes and
  // in its blank line, so that test needs no bound.
  // Past the first mode code a0 is at least 0; that is how the loop knows a code was read
  // (the line has started, and the last tag bit was not the start of an end-of-line code).
#define KMX_T4_SYNC() \
  (acc = A, real = N - heldPad, nb = N, o = O, p = in, a0 >= 0 ? (eofbCandidate = false) : false)
#define KMX_T4_LOAD() (A = acc, N = nb, heldPad = nb - real, O = o, in = p, inEnd = end)
#define KMX_T4_LEAVE() (KMX_T4_SYNC(), started = started || a0 >= 0)
  // Leaving with an error after a mode code was read.
#define KMX_T4_LEAVE_READ() (a0 = std::max(a0, 0), KMX_T4_LEAVE())
#define KMX_T4_REFILL()                 \
  do {                                  \
    if (N < 32) {                       \
      if (inEnd - in >= 8) {            \
        A |= load64be(in) >> N;         \
        in += (63 - N) >> 3;            \
        N |= 56;                        \
      } else {                          \
        KMX_T4_SYNC();                  \
        if (!refill()) {                \
          started = started || a0 >= 0; \
          return fail(d->drc);          \
        }                               \
        KMX_T4_LOAD();                  \
      }                                 \
    }                                   \
  } while (0)
  // A run (makeup codes and a terminating code) into total.
#define KMX_T4_RUN(table, bits, total)              \
  do {                                              \
    total = 0;                                      \
    for (;;) {                                      \
      KMX_T4_REFILL();                              \
      const RunEntry e = table[A >> (64 - (bits))]; \
      if (e.kind == t4::kBad) {                     \
        KMX_T4_LEAVE_READ();                        \
        return runFailure(-4);                      \
      }                                             \
      A <<= e.len;                                  \
      N -= e.len;                                   \
      total += e.run;                               \
      if (e.kind == t4::kTerm) break;               \
      if (total > 0xFFFF) {                         \
        KMX_T4_LEAVE_READ();                        \
        return runFailure(-3);                      \
      }                                             \
    }                                               \
  } while (0)

  // A vertical mode with a1 - b1 = delta; the line ends when a1 reaches the width.
  // a0 < a1 < w, the common case, in one unsigned comparison (a0 < w here); outside it,
  // a1 = w ends the line and anything else is an error.
#define KMX_T4_VERTICAL(delta)                                                     \
  do {                                                                             \
    while (*r <= a0) r += 2;                                                       \
    const int32_t a1 = *r + (delta);                                               \
    if (static_cast<uint32_t>(a1 - a0 - 1) >= static_cast<uint32_t>(w - a0 - 1)) { \
      if (a1 == w) {                                                               \
        a0 = a1;                                                                   \
        goto lineDone;                                                             \
      }                                                                            \
      KMX_T4_LEAVE_READ();                                                         \
      return fail(a1 > w ? CCR_T4_PAST : CCR_T4_SHORT);                            \
    }                                                                              \
    a0 = a1;                                                                       \
    *O++ = static_cast<uint16_t>(a1); /* beyond the last change: no cancelling */  \
    ++r;                                                                           \
    if (r[-2] > a1) r -= 2; /* r[-2] is at worst the zero before the line */       \
  } while (0)
  // A pass mode: a0 moves to b2, the colour stays; b2 = w ends the line.
#define KMX_T4_PASS()             \
  do {                            \
    while (*r <= a0) r += 2;      \
    const int32_t b2 = r[1];      \
    if (b2 >= w) {                \
      if (b2 > w) {               \
        KMX_T4_LEAVE_READ();      \
        return fail(CCR_T4_PAST); \
      }                           \
      a0 = b2;                    \
      goto lineDone;              \
    }                             \
    a0 = b2;                      \
    r += 2;                       \
  } while (0)

  // One pass or vertical mode code of len bits, op from the pair table.
#define KMX_T4_PASS_OR_VERTICAL(len, op) \
  do {                                   \
    A <<= (len);                         \
    N -= (len);                          \
    if ((op) == kOpPass) {               \
      KMX_T4_PASS();                     \
    } else {                             \
      KMX_T4_VERTICAL(op);               \
    }                                    \
  } while (0)

  // Its own function, not inlined into dlinemmr, so that its values stay in registers.
  // The caller makes sure the run-end buffer holds a line of a change at every pel: the
  // loop writes changes without checking for room.
  __attribute__((noinline)) int line2DKnown(bool& started) {
    ordered = true;
    const HotPair* pairs = hotPairs();
    const RunPairTables& runPairTables = runPairs();
    const RunEntry* white = t4::whiteTable();
    const RunEntry* black = t4::blackTable();
    const uint16_t* rbase = d->dhstsv + CCR_RE_HEAD;
    const uint16_t* r = rbase;
    uint16_t* const obase = cur + CCR_RE_HEAD;
    const int32_t w = width;
    int32_t a0 = -1;
    uint64_t A = acc;
    int32_t N = nb;
    heldPad = nb - real;
    uint16_t* O = o;
    const uint8_t* in = p;
    const uint8_t* inEnd = end;
    for (;;) {
      KMX_T4_REFILL();  // at least 32 bits: both codes of a pair are in A
      const HotPair e = pairs[A >> (64 - kPairBits)];
      if (isVertical(e.op1) || e.op1 == kOpPass) {
        KMX_T4_PASS_OR_VERTICAL(e.len1, e.op1);
        if (e.op2 == kOpNone) continue;
        KMX_T4_PASS_OR_VERTICAL(e.len2, e.op2);
        continue;
      }
      if (e.op1 == kOpHoriz) {
        A <<= e.len1;
        N -= e.len1;  // at least 29 bits left: the run pair's index is in A
        const bool blackFirst = (r - rbase) & 1;
        const RunPair* pairsOfRuns = blackFirst ? runPairTables.blackFirst : runPairTables.whiteFirst;
        const RunPair rp = pairsOfRuns[A >> (64 - kRunPairBits)];
        int32_t r1, r2;
        if (rp.len != 0) {
          r1 = rp.r1;
          r2 = rp.r2;
          A <<= rp.len;
          N -= rp.len;
        } else if (blackFirst) {
          KMX_T4_RUN(black, t4::kBlackBits, r1);
          KMX_T4_RUN(white, t4::kWhiteBits, r2);
        } else {
          KMX_T4_RUN(white, t4::kWhiteBits, r1);
          KMX_T4_RUN(black, t4::kBlackBits, r2);
        }
        const int32_t a1 = std::max(a0, 0) + r1;
        const int32_t a2 = a1 + r2;
        if (a2 > w) {
          KMX_T4_LEAVE_READ();
          return fail(CCR_T4_PAST);
        }
        if ((r1 != 0) & (r2 != 0)) {
          // Both changes lie beyond a0, which no change written before lies beyond, and
          // a1 < a2 <= w: nothing to cancel, and only a2 may reach the width.
          *O++ = static_cast<uint16_t>(a1);
          if (a2 < w) *O++ = static_cast<uint16_t>(a2);
        } else if (a1 < w) {
          // Zero-length runs make two equal changes, which cancel.
          if (O > obase && O[-1] == a1) {
            --O;
          } else {
            *O++ = static_cast<uint16_t>(a1);
          }
          if (a2 < w) {
            if (O > obase && O[-1] == a2) {
              --O;
            } else {
              *O++ = static_cast<uint16_t>(a2);
            }
          }
        }
        a0 = a2;
        if (a0 >= w) break;
        continue;
      }
      // An end-of-line code, an extension or no code.
      KMX_T4_LEAVE();
      const Special s = special(true);
      if (s == kEol) {
        lastPos = std::max(a0, 0);
        return started ? kEolMid : kEolStart;
      }
      if (s != kUncompressed) return specialFailure(s);
      started = true;
      ordered = false;
      int32_t pos = std::max(a0, 0);
      int colour = static_cast<int>((r - rbase) & 1);
      if (uncompressed(pos, colour) == kFail) return kFail;
      KMX_T4_LOAD();
      a0 = pos;
      r = rbase + colour;  // the colour may have changed: walk again from the start
      if (a0 >= w) break;
    }
  lineDone:
    KMX_T4_LEAVE();
    return kDone;
  }
#undef KMX_T4_PASS_OR_VERTICAL
#undef KMX_T4_PASS
#undef KMX_T4_VERTICAL
#undef KMX_T4_RUN
#undef KMX_T4_REFILL
#undef KMX_T4_LEAVE_READ
#undef KMX_T4_LEAVE
#undef KMX_T4_LOAD
#undef KMX_T4_SYNC

  int32_t lastPos = 0;
  int32_t heldPad = 0;  // line2DKnown: padding bits among the valid ones while they sit in locals
};

}  // namespace
}  // namespace kmx::ccr

using kmx::ccr::LineDec;

extern "C" {

int dinit(dparms* d) {
  if (d->dbuflen != 0 && (d->dbuflen <= 16 || (d->dbuflen - 16u) / 2 < d->dincol)) {
    d->drc = CCR_RE_TOO_SMALL;
    return -1;
  }
  if (d->doncol == 0) {
    const int32_t n = d->dolftpad + d->dincol + d->dortpad - d->dixskip;
    d->doncol = static_cast<uint16_t>(std::clamp(n, 0, 0xFFFF));
  }
  if (d->dowid == 0) {
    const uint32_t bits = static_cast<uint32_t>(d->doncol) + d->doxskip;
    const uint32_t wid = (bits + 7) / 8;
    const uint32_t extra = wid * 8 - bits;
    if (wid > 0xFFFF || d->doncol + extra > 0xFFFF) {
      d->drc = CCR_D_OUTGEOM;
      return -1;
    }
    d->dowid = static_cast<uint16_t>(wid);
    d->dortpad = static_cast<uint16_t>(d->dortpad + extra);
    d->doncol = static_cast<uint16_t>(d->doncol + extra);
  }
  return 0;
}

int dinitmmr(dparms* d) {
  d->dwrladdr = kmx::ccr::t4::whiteTable();
  d->dbrladdr = kmx::ccr::t4::blackTable();
  d->dnxtrladdr = kmx::ccr::t4::modeTable();
  d->didatasvw = 0;
  d->dibits = 0;
  d->dpadbits = 0;
  d->deof = 0;
  d->dbroken = 0;
  d->deol = 0;
  d->dmh = 0;
  if (d->dialg == CCR_ALG_G3_1D || d->dialg == CCR_ALG_MH_ALIGNED) {
    d->dmh = 1;
    d->deol = 1;
  }
  d->dicntrtc = d->dialg == CCR_ALG_MH_ALIGNED ? 0 : 2;
  if (d->dreset == 0) {
    d->drc = CCR_T4_ENDFLAG;
    return -1;
  }
  d->dreset = 0;
  if (d->dincol != 0) return dinit(d);
  return 0;
}

int dlinemmr(dparms* d) {
  if (d->dbroken) {
    // An earlier call stopped inside a line; its bits are gone.
    d->drc = CCR_D_NODATA;
    return -1;
  }
  LineDec ld(d);
  uint16_t* cur = d->dhstsv == d->dbuf1 ? d->dbuf2 : d->dbuf1;
  const uint32_t capWords = d->dbuflen ? d->dbuflen / 2u : d->dixmax + 8u;
  ld.cur = cur;
  ld.known = d->dincol != 0;
  ld.width = ld.known ? d->dincol : d->dixmax;
  ld.olim = cur + capWords - 4;
  const bool noTag = d->dmh || d->dialg == CCR_ALG_G4;

  int res;
  bool endedByEol = false;
  for (;;) {
    ld.o = cur + CCR_RE_HEAD;
    bool started = false;
    ld.ordered = false;
    // The hot loop writes a change per pel at most without checking for room, so it runs
    // only when the run-end buffer holds such a line (dinit makes sure of it, but the
    // caller may have changed the width or the buffer since); otherwise line2D checks
    // every change it writes.
    const bool roomy = capWords >= static_cast<uint32_t>(ld.width) + 2 * CCR_RE_HEAD;
    res = d->deol ? ld.line1D(started) : ld.known && roomy ? ld.line2DKnown(started) : ld.line2D(started);
    if (res != kmx::ccr::kEolStart) break;
    // End-of-line code before any pel of the line.
    if (d->diyval == 0 && d->dirtc == 0) d->dicntrtc = 6;
    if (d->dirtc < 0xFFFF) ++d->dirtc;
    if (d->diyval > 0 && d->dirtc == d->dicntrtc) {
      ld.save();
      d->drc = CCR_END;
      return -1;
    }
    if (!noTag) {
      if (!ld.need()) {
        res = kmx::ccr::kFail;
        break;
      }
      if (ld.onlyPad()) {
        res = ld.fail(CCR_D_NODATA);
        break;
      }
      d->deol = static_cast<uint8_t>(ld.acc >> 63);
      ld.skip(1);
      ld.eofbCandidate = d->deol == 0;
    }
  }

  if (res == kmx::ccr::kEolMid) {
    // The line ended at an end-of-line code: it gives the width when that is not known.
    const int32_t pos = ld.lastPos;
    if (ld.known || pos == 0) {
      res = ld.fail(ld.known ? CCR_T4_WIDTH : CCR_T4_SHORT);
    } else {
      while (ld.o > cur + CCR_RE_HEAD && ld.o[-1] >= pos) --ld.o;
      d->dincol = d->dixmax = static_cast<uint16_t>(pos);
      ld.width = pos;
      ld.known = true;
      d->dtembuf[5] = d->dtembuf[6] = d->dtembuf[7] = d->dtembuf[8] = d->dincol;
      if (dinit(d) != 0) {
        res = kmx::ccr::kFail;
      } else {
        res = kmx::ccr::kDone;
        endedByEol = true;
        if (!noTag) {
          if (!ld.need()) {
            res = kmx::ccr::kFail;
          } else {
            d->deol = static_cast<uint8_t>(ld.acc >> 63);
            ld.skip(1);
          }
        }
      }
    }
  }
  if (res == kmx::ccr::kDone && ld.real < 0) res = ld.fail(CCR_D_NODATA);
  if (res != kmx::ccr::kDone) {
    if (ld.stopped)
      d->dbroken = 1;  // the input callback stopped the call inside a line
    else if (ld.real < 0)
      d->drc = CCR_D_NODATA;  // a code was read from the zeros past the data: they end there
    else if (d->dirtc >= 2 && (d->drc == CCR_T4_SHORT || d->drc == CCR_T4_PAST || d->drc == CCR_D_TOOLONG))
      d->drc = CCR_D_EOLS;
    ld.save();
    return -1;
  }

  // Close the line: four terminators, the byte count with three or four of them.
  const uint16_t w = static_cast<uint16_t>(ld.width);
  uint16_t* o = ld.o;
  o[0] = o[1] = o[2] = o[3] = w;
  const uint32_t used = static_cast<uint32_t>((o + 4 - cur) * 2);
  cur[0] = static_cast<uint16_t>(used & ~3u);
  cur[1] = cur[2] = cur[3] = 0;
  d->dmaxlen = std::max(d->dmaxlen, cur[0]);
  // An end-of-line code that ended the line counts towards the codes that end the page.
  d->dirtc = endedByEol ? 1 : 0;
  d->dcursv = cur;
  if (d->diyval < 0xFFFF) ++d->diyval;  // saturates: "no line yet" must not come back
  if (d->diymax != 0 && d->diyval == d->diymax) {
    d->drc = CCR_T4_EVENT;
  } else {
    d->dhstsv = cur;
  }
  if (d->dialg == CCR_ALG_MH_ALIGNED) {
    const int drop = ld.nb & 7;
    ld.skip(drop);
  }
  ld.save();
  // A decoded line must be a well-formed run-end line before it is written (0x8510). The
  // hot loop makes its changes ascending and below the width (each mode checks its
  // position, equal changes cancel) and runs only when the buffer holds the longest such
  // line, so of its lines only the length is checked; the other paths' lines are checked
  // whole. A line that does not fit the buffer is refused while it is decoded, whatever
  // dorunend says: no path writes past the run-end buffer the caller states.
  if (!(d->dorunend & 0x40)) {
    if (!ld.ordered || endedByEol) {
      if (checkre(d, 0) != 0) return -1;
    } else if (cur[0] / 2u > capWords) {
      d->drc = CCR_D_BADLINE;
      return -1;
    }
  }
  return 0;
}

}  // extern "C"
