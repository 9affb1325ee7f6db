// arith_qm.h: the adaptive binary arithmetic coder of ITU-T T.82 (the QM coder) used by the
// JBIG template coders: the 113-state probability estimation table, the encoder with its
// held-back byte, pending 0xFF count and byte stuffing, and the decoder with marker
// detection.
//
// Both coders are templates over a byte sink or source so that the same inner loop serves
// the coder blocks (staging area, writecd/readcd) and the unit tests (plain memory).
// Per-context state and the white-run coding are shared with ABIC (arith_contexts.h).
#ifndef ANYB_CCR_ARITH_QM_H
#define ANYB_CCR_ARITH_QM_H

#include <stdint.h>

#include "arith_contexts.h"
#include "arith_runs.h"

namespace kmx::ccr {

// One row of the probability estimation table: Qe, next state after an LPS, next state
// after an MPS, and whether an LPS in this state switches the MPS.
struct QmState {
  uint16_t qe;
  uint8_t nlps;
  uint8_t nmps;
  uint8_t swtch;
};

inline constexpr int kQmStates = 113;

// ITU-T T.82 probability estimation table.
inline constexpr QmState kQmTable[kQmStates] = {
    {0x5A1D, 1, 1, 1},     {0x2586, 14, 2, 0},    {0x1114, 16, 3, 0},    {0x080B, 18, 4, 0},
    {0x03D8, 20, 5, 0},    {0x01DA, 23, 6, 0},    {0x00E5, 25, 7, 0},    {0x006F, 28, 8, 0},
    {0x0036, 30, 9, 0},    {0x001A, 33, 10, 0},   {0x000D, 35, 11, 0},   {0x0006, 9, 12, 0},
    {0x0003, 10, 13, 0},   {0x0001, 12, 13, 0},   {0x5A7F, 15, 15, 1},   {0x3F25, 36, 16, 0},
    {0x2CF2, 38, 17, 0},   {0x207C, 39, 18, 0},   {0x17B9, 40, 19, 0},   {0x1182, 42, 20, 0},
    {0x0CEF, 43, 21, 0},   {0x09A1, 45, 22, 0},   {0x072F, 46, 23, 0},   {0x055C, 48, 24, 0},
    {0x0406, 49, 25, 0},   {0x0303, 51, 26, 0},   {0x0240, 52, 27, 0},   {0x01B1, 54, 28, 0},
    {0x0144, 56, 29, 0},   {0x00F5, 57, 30, 0},   {0x00B7, 59, 31, 0},   {0x008A, 60, 32, 0},
    {0x0068, 62, 33, 0},   {0x004E, 63, 34, 0},   {0x003B, 32, 35, 0},   {0x002C, 33, 9, 0},
    {0x5AE1, 37, 37, 1},   {0x484C, 64, 38, 0},   {0x3A0D, 65, 39, 0},   {0x2EF1, 67, 40, 0},
    {0x261F, 68, 41, 0},   {0x1F33, 69, 42, 0},   {0x19A8, 70, 43, 0},   {0x1518, 72, 44, 0},
    {0x1177, 73, 45, 0},   {0x0E74, 74, 46, 0},   {0x0BFB, 75, 47, 0},   {0x09F8, 77, 48, 0},
    {0x0861, 78, 49, 0},   {0x0706, 79, 50, 0},   {0x05CD, 48, 51, 0},   {0x04DE, 50, 52, 0},
    {0x040F, 50, 53, 0},   {0x0363, 51, 54, 0},   {0x02D4, 52, 55, 0},   {0x025C, 53, 56, 0},
    {0x01F8, 54, 57, 0},   {0x01A4, 55, 58, 0},   {0x0160, 56, 59, 0},   {0x0125, 57, 60, 0},
    {0x00F6, 58, 61, 0},   {0x00CB, 59, 62, 0},   {0x00AB, 61, 63, 0},   {0x008F, 61, 32, 0},
    {0x5B12, 65, 65, 1},   {0x4D04, 80, 66, 0},   {0x412C, 81, 67, 0},   {0x37D8, 82, 68, 0},
    {0x2FE8, 83, 69, 0},   {0x293C, 84, 70, 0},   {0x2379, 86, 71, 0},   {0x1EDF, 87, 72, 0},
    {0x1AA9, 87, 73, 0},   {0x174E, 72, 74, 0},   {0x1424, 72, 75, 0},   {0x119C, 74, 76, 0},
    {0x0F6B, 74, 77, 0},   {0x0D51, 75, 78, 0},   {0x0BB6, 77, 79, 0},   {0x0A40, 77, 48, 0},
    {0x5832, 80, 81, 1},   {0x4D1C, 88, 82, 0},   {0x438E, 89, 83, 0},   {0x3BDD, 90, 84, 0},
    {0x34EE, 91, 85, 0},   {0x2EAE, 92, 86, 0},   {0x299A, 93, 87, 0},   {0x2516, 86, 71, 0},
    {0x5570, 88, 89, 1},   {0x4CA9, 95, 90, 0},   {0x44D9, 96, 91, 0},   {0x3E22, 97, 92, 0},
    {0x3824, 99, 93, 0},   {0x32B4, 99, 94, 0},   {0x2E17, 93, 86, 0},   {0x56A8, 95, 96, 1},
    {0x4F46, 101, 97, 0},  {0x47E5, 102, 98, 0},  {0x41CF, 103, 99, 0},  {0x3C3D, 104, 100, 0},
    {0x375E, 99, 93, 0},   {0x5231, 105, 102, 0}, {0x4C0F, 106, 103, 0}, {0x4639, 107, 104, 0},
    {0x415E, 103, 99, 0},  {0x5627, 105, 106, 1}, {0x50E7, 108, 107, 0}, {0x4B85, 109, 103, 0},
    {0x5597, 110, 109, 0}, {0x504F, 111, 107, 0}, {0x5A10, 110, 111, 1}, {0x5522, 112, 109, 0},
    {0x59EB, 112, 111, 1},
};

// The constants of the QM coder (see arith_contexts.h): a renormalisation keeps the
// interval at 0x8000 or more; the table gives the next states and where an LPS switches
// the MPS. All contexts start in state 0 with MPS 0.
struct QmTraits {
  static constexpr uint32_t kMinInterval = 0x8000;
  static constexpr uint32_t qe(unsigned s) { return kQmTable[s].qe; }
  static constexpr unsigned nextMps(unsigned s) { return kQmTable[s].nmps; }
  static constexpr unsigned nextLps(unsigned s) { return kQmTable[s].nlps; }
  static constexpr unsigned switchesMps(unsigned s) { return kQmTable[s].swtch; }
};

using QmContexts = ArithContexts<QmTraits>;

// The state change of a context after a coded pel, as one table row per state and event
// (0: no renormalisation, 1: an MPS that renormalised, 2: an LPS; 3 unused): the new
// context word with the MPS switch in bit 0 (the old MPS is xored into it) and the new
// state index. The flat coding steps below update a context from it without a branch.
struct QmStep {
  uint16_t word;
  uint8_t index;
  uint8_t unused;
};

struct QmStepTable {
  QmStep row[kQmStates * 4];
};

constexpr QmStepTable makeQmSteps() {
  QmStepTable t{};
  for (unsigned s = 0; s < kQmStates; ++s) {
    const unsigned nm = kQmTable[s].nmps, nl = kQmTable[s].nlps;
    t.row[s * 4 + 0] = QmStep{static_cast<uint16_t>(kQmTable[s].qe << 1), static_cast<uint8_t>(s), 0};
    t.row[s * 4 + 1] = QmStep{static_cast<uint16_t>(kQmTable[nm].qe << 1), static_cast<uint8_t>(nm), 0};
    t.row[s * 4 + 2] = QmStep{static_cast<uint16_t>((kQmTable[nl].qe << 1) | kQmTable[s].swtch),
                              static_cast<uint8_t>(nl), 0};
    t.row[s * 4 + 3] = t.row[s * 4 + 0];
  }
  return t;
}

inline constexpr QmStepTable kQmSteps = makeQmSteps();

// Qe of each state shifted up to 0x8000 or more, and by how many places: what A becomes
// when a pel takes the upper part of the interval.
struct QmNorm {
  uint16_t a;
  uint8_t shift;
  uint8_t unused;
};

struct QmNormTable {
  QmNorm row[kQmStates];
};

constexpr QmNormTable makeQmNorm() {
  QmNormTable t{};
  for (unsigned s = 0; s < kQmStates; ++s) {
    unsigned a = kQmTable[s].qe, n = 0;
    for (; a < 0x8000; a <<= 1) ++n;
    t.row[s] = QmNorm{static_cast<uint16_t>(a), static_cast<uint8_t>(n), 0};
  }
  return t;
}

inline constexpr QmNormTable kQmNorm = makeQmNorm();

// Moves context cx of `st` on after event `ev` (see QmStep) without a branch.
// `w` and `index` are the context's word and state index.
KMX_CCR_PEL void qmStep(const QmContexts& st, unsigned cx, unsigned w, unsigned index, unsigned ev) {
  const QmStep& n = kQmSteps.row[index * 4u + ev];
  st.word[cx] = static_cast<uint16_t>(n.word ^ (w & 1));
  st.index[cx] = n.index;
}

inline constexpr uint8_t kMarkerEsc = 0xFF;
inline constexpr uint8_t kMarkerStuff = 0x00;
inline constexpr uint8_t kMarkerSdnorm = 0x02;
inline constexpr uint8_t kMarkerSdrst = 0x03;
inline constexpr uint8_t kMarkerAtmove = 0x06;

// QM encoder registers. Sink needs put(uint8_t).
struct QmEncRegs {
  uint32_t c = 0;        // code register
  uint32_t a = 0x10000;  // interval size
  uint32_t sc = 0;       // pending 0xFF bytes
  int32_t ct = 11;       // shifts until the next byte leaves C
  int32_t buffer = -1;   // byte held back for a carry; -1 before the first
};

// C and CT after a renormalisation that moved bytes (the slow paths return them by value,
// so that the per-pel registers of a coder can stay in machine registers).
struct QmShifted {
  uint32_t c;
  int32_t ct;
};

// The QM encoder. C, A and CT are copied in and out (save); the held byte and the pending
// 0xFF bytes, touched once per byte, stay in the register block given at construction.
// Copies of an encoder code into the same block and sink.
template <class Sink>
class QmEncoder {
 public:
  QmEncoder(QmEncRegs& r, Sink& sink) : c_(r.c), a_(r.a), ct_(r.ct), regs_(&r), sink_(&sink) {}

  void save(QmEncRegs& r) const {
    r.c = c_;
    r.a = a_;
    r.ct = ct_;
    r.sc = regs_->sc;
    r.buffer = regs_->buffer;
  }

  // Codes one pel `pix` (0 or 1) in context `cx`.
  KMX_CCR_PEL void encode(const QmContexts& st, unsigned cx, unsigned pix) {
    unsigned lps = 0;
    encode(st, cx, pix, lps);
  }

  // encode() that adds 1 to `lps` when the pel was the context's LPS.
  KMX_CCR_PEL void encode(const QmContexts& st, unsigned cx, unsigned pix, unsigned& lps) {
    const unsigned w = st.word[cx];
    const uint32_t qe = w >> 1;
    a_ -= qe;
    if (pix == (w & 1)) {
      if (a_ & 0xFFFF8000u) return;  // still at least 0x8000: no renormalisation
      if (a_ < qe) {                 // conditional exchange: the MPS takes the lower part
        c_ += a_;
        a_ = qe;
      }
      st.afterMps(cx);
    } else {
      if (a_ >= qe) {  // LPS takes the upper part unless the exchange applies
        c_ += a_;
        a_ = qe;
      }
      st.afterLps(cx);
      ++lps;
    }
    renorm();
  }

  // Codes one pel as encode() does, without a branch on the outcome: for pages whose
  // outcomes the processor cannot predict (halftones by error diffusion, noise). Returns 1
  // when the pel was the context's LPS.
  KMX_CCR_PEL unsigned encodeFlat(const QmContexts& st, unsigned cx, unsigned pix) {
    const unsigned w = st.word[cx], index = st.index[cx];
    const QmNorm q = kQmNorm.row[index];
    const uint32_t qe = w >> 1;
    const unsigned lps = (w ^ pix) & 1;
    const uint32_t a = a_ - qe;
    // The pel takes the upper part of the interval when it is the LPS, or the MPS after a
    // conditional exchange; A is then Qe, whose renormalisation the table gives. In the
    // lower part A is 0x2000 or more: at most two shifts. (Masks, not conditions: the
    // compiler would turn those back into the branch.)
    const uint32_t upper = 0u - (lps ^ static_cast<unsigned>(a < qe));
    const uint32_t lowShift = static_cast<uint32_t>(a < 0x8000) + static_cast<uint32_t>(a < 0x4000);
    const uint32_t n = lowShift ^ ((lowShift ^ q.shift) & upper);
    const uint32_t lowA = a << lowShift;
    c_ += a & upper;
    a_ = lowA ^ ((lowA ^ q.a) & upper);
    qmStep(st, cx, w, index, static_cast<unsigned>(n != 0) + lps);
    shiftOut(static_cast<int32_t>(n));
    return lps;
  }

  // Codes `n` white pels in context 0, as arithEncodeWhiteRun does, written out here so
  // that nothing takes the address of the registers: the pels that leave A at 0x8000 or
  // more only shrink it. Returns n, or 0 when white is not the context's MPS.
  KMX_CCR_PEL unsigned encodeWhiteRun(const QmContexts& st, unsigned n) {
    if (st.word[0] & 1) return 0;
    unsigned left = n;
    while (left) {
      const uint32_t qe = st.word[0] >> 1;
      const uint32_t fit = (a_ - QmTraits::kMinInterval) / qe;
      if (fit >= left) {
        a_ -= left * qe;
        break;
      }
      a_ -= fit * qe;
      left -= fit;
      encode(st, 0, 0);  // this one renormalises
      --left;
    }
    return n;
  }

  // Final flush: the value in the interval with the most trailing zeros, then the held
  // byte, the pending 0xFF bytes and the two bytes left in C. Zero bytes at the very end
  // are left out: a decoder reads zeros where a marker ends the data, so the stream
  // decodes the same and is as short as the standard allows.
  void flush() {
    QmEncRegs& t = *regs_;
    Sink& sink = *sink_;
    uint32_t v = (a_ - 1 + c_) & 0xFFFF0000u;
    c_ = v < c_ ? v + 0x8000u : v;
    c_ <<= ct_;
    const bool lastBytes = (c_ & 0x7FFF800u) != 0;  // either byte left in C is not zero
    if (c_ & 0xF8000000u) {
      if (t.buffer >= 0) putStuffed(sink, static_cast<uint8_t>(t.buffer + 1));
      // The pending bytes became zeros with the carry: trailing unless C's bytes follow.
      if (lastBytes)
        for (; t.sc; --t.sc) sink.put(0x00);
      t.sc = 0;
    } else {
      if (t.buffer >= 0) putStuffed(sink, static_cast<uint8_t>(t.buffer));
      for (; t.sc; --t.sc) {
        sink.put(0xFF);
        sink.put(kMarkerStuff);
      }
    }
    if (lastBytes) {
      putStuffed(sink, static_cast<uint8_t>(c_ >> 19));
      if (c_ & 0x7F800u) putStuffed(sink, static_cast<uint8_t>(c_ >> 11));
    }
    t.buffer = -1;
    c_ = 0;
    ct_ = 11;
    a_ = 0x10000;
  }

 private:
  // Doubles A and C until A is 0x8000 or more, a byte leaving C each time CT runs out: the
  // shifts are counted at once, and a byte is due only every eight shifts.
  KMX_CCR_PEL void renorm() {
    const int32_t n = __builtin_clz(a_) - 16;  // A is below 0x8000 and not 0
    a_ <<= n;
    shiftOut(n);
  }

  // The C side of a renormalisation by n shifts (0 or more), A being shifted already.
  KMX_CCR_PEL void shiftOut(int32_t n) {
    if (n < ct_) {
      c_ <<= n;
      ct_ -= n;
      return;
    }
    const QmShifted r = renormBytes(c_, ct_, n, *regs_, *sink_);
    c_ = r.c;
    ct_ = r.ct;
  }

  __attribute__((noinline)) static QmShifted renormBytes(uint32_t c, int32_t ct, int32_t n, QmEncRegs& t,
                                                         Sink& sink) {
    while (n >= ct) {
      c <<= ct;
      n -= ct;
      c = byteOut(c, t, sink);
      ct = 8;
    }
    return QmShifted{c << n, ct - n};
  }

  static void putStuffed(Sink& sink, uint8_t b) {
    sink.put(b);
    if (b == kMarkerEsc) sink.put(kMarkerStuff);
  }

  // Moves the byte at the top of C out (held back for a carry); returns C without it.
  static uint32_t byteOut(uint32_t c, QmEncRegs& r, Sink& sink) {
    const uint32_t t = c >> 19;
    if (t > 0xFF) {  // carry into the held byte; pending 0xFF bytes become 0x00
      if (r.buffer >= 0) putStuffed(sink, static_cast<uint8_t>(r.buffer + 1));
      for (; r.sc; --r.sc) sink.put(0x00);
      r.buffer = static_cast<int32_t>(t & 0xFF);
    } else if (t == 0xFF) {
      ++r.sc;
    } else {
      if (r.buffer >= 0) putStuffed(sink, static_cast<uint8_t>(r.buffer));
      for (; r.sc; --r.sc) {
        sink.put(0xFF);
        sink.put(kMarkerStuff);
      }
      r.buffer = static_cast<int32_t>(t);
    }
    return c & 0x7FFFFu;
  }

  uint32_t c_, a_;
  int32_t ct_;
  QmEncRegs* regs_;
  Sink* sink_;
};

// QM decoder registers.
struct QmDecRegs {
  uint32_t c = 0;
  uint32_t a = 0x10000;
  int32_t ct = 0;
};

// Why the data feeding a QM decoder ended early.
enum class QmEnd : uint8_t {
  kNone = 0,   // still reading coded data
  kMarker,     // end-of-stripe marker met: zero bytes follow, as the standard says
  kTruncated,  // the coded data ran out before the end-of-stripe marker
  kBadMarker,  // a marker other than stuffing or an end of stripe inside the data
  kRefused,    // the input callback refused to deliver (the call is to end)
};

// Byte reader over a source with marker handling. Source needs: bool next(uint8_t&)
// (false when no byte can be had, with why() telling kTruncated or kRefused) and
// bool peek(uint8_t&).
template <class Source>
class QmByteIn {
 public:
  explicit QmByteIn(Source& src) : src_(src) {}

  // Next data byte of the stripe; 0 once the data has ended for any reason.
  inline uint32_t byte() {
    if (end_ != QmEnd::kNone) return 0;
    uint8_t b;
    if (!src_.next(b)) {
      end_ = src_.why();
      return 0;
    }
    if (b != kMarkerEsc) return b;
    uint8_t m;
    if (!src_.peek(m)) {
      end_ = src_.why();
      return 0;
    }
    if (m == kMarkerStuff) {
      src_.next(m);
      return 0xFF;
    }
    end_ = (m == kMarkerSdnorm || m == kMarkerSdrst) ? QmEnd::kMarker : QmEnd::kBadMarker;
    if (end_ == QmEnd::kMarker) src_.next(m);
    return 0;
  }

  QmEnd end() const { return end_; }
  void setEnd(QmEnd e) { end_ = e; }

 private:
  Source& src_;
  QmEnd end_ = QmEnd::kNone;
};

template <class ByteIn>
class QmDecoder {
 public:
  QmDecoder(QmDecRegs& r, ByteIn& in) : c_(r.c), a_(r.a), ct_(r.ct), in_(&in) {}

  void save(QmDecRegs& r) const {
    r.c = c_;
    r.a = a_;
    r.ct = ct_;
  }

  // Loads C from the first three bytes of the stripe data.
  void start() {
    c_ = in_->byte() << 24;
    c_ |= in_->byte() << 16;
    c_ |= in_->byte() << 8;
    a_ = 0x10000;
    ct_ = 8;
  }

  // Decodes up to `n` pels in context 0 while they are white and need no renormalisation;
  // returns how many (0 when white is not the context's MPS or the next pel needs the full
  // decoding step).
  KMX_CCR_PEL unsigned decodeWhiteRun(const QmContexts& st, unsigned n) {
    const unsigned w = st.word[0];
    if (w & 1) return 0;
    const uint32_t qe = w >> 1;
    uint32_t k = (a_ - 0x8000) / qe;  // A stays at 0x8000 or more
    const uint32_t chigh = c_ >> 16;
    const uint32_t room = chigh < a_ ? (a_ - chigh - 1) / qe : 0;  // C stays below A: every pel an MPS
    if (room < k) k = room;
    if (n < k) k = n;
    a_ -= k * qe;
    return k;
  }

  // Decodes one pel as decode() does, without a branch on the outcome (see
  // QmEncoder::encodeFlat); `lps` is set to 1 when the pel was the context's LPS.
  // The caller gives the context's word `w` and state index, read beforehand.
  KMX_CCR_PEL unsigned decodeFlat(const QmContexts& st, unsigned cx, unsigned w, unsigned index,
                                  unsigned& lps) {
    const QmNorm q = kQmNorm.row[index];
    const uint32_t qe = w >> 1;
    const uint32_t a = a_ - qe;
    const unsigned lower = static_cast<unsigned>((c_ >> 16) < a);
    // In the lower part the pel is the MPS unless the exchange gave that part to the LPS;
    // in the upper part the other way round. A and the shifts as in encodeFlat.
    lps = lower ^ static_cast<unsigned>(a >= qe);
    const uint32_t upper = lower - 1u;  // all ones in the upper part
    const uint32_t lowShift = static_cast<uint32_t>(a < 0x8000) + static_cast<uint32_t>(a < 0x4000);
    const uint32_t n = lowShift ^ ((lowShift ^ q.shift) & upper);
    const uint32_t lowA = a << lowShift;
    c_ -= (a << 16) & upper;
    a_ = lowA ^ ((lowA ^ q.a) & upper);
    qmStep(st, cx, w, index, static_cast<unsigned>(n != 0) + lps);
    shiftIn(static_cast<int32_t>(n));
    return (w & 1) ^ lps;
  }

  // Decodes one pel in context `cx`.
  KMX_CCR_PEL unsigned decode(const QmContexts& st, unsigned cx) {
    bool changed;
    unsigned lps = 0;
    return decodeWord(st, cx, st.word[cx], changed, lps);
  }

  // decode() of a pel whose context word `w` the caller has read; `changed` tells whether
  // the context's state changed (the caller then reads words again), and 1 is added to
  // `lps` when the pel was the context's LPS.
  KMX_CCR_PEL unsigned decodeWord(const QmContexts& st, unsigned cx, unsigned w, bool& changed,
                                  unsigned& lps) {
    const uint32_t qe = w >> 1;
    const unsigned mps = w & 1;
    unsigned pix;
    a_ -= qe;
    changed = false;
    if ((c_ >> 16) < a_) {
      if (a_ & 0xFFFF8000u) return mps;
      if (a_ < qe) {  // exchange: the lower part belonged to the LPS
        pix = mps ^ 1;
        st.afterLps(cx);
        ++lps;
      } else {
        pix = mps;
        st.afterMps(cx);
      }
    } else {
      c_ -= a_ << 16;
      if (a_ < qe) {
        pix = mps;
        st.afterMps(cx);
      } else {
        pix = mps ^ 1;
        st.afterLps(cx);
        ++lps;
      }
      a_ = qe;
    }
    changed = true;
    renorm();
    return pix;
  }

 private:
  // Doubles A and C until A is 0x8000 or more, a byte entering C before each shift that
  // finds CT at 0: the shifts are counted at once.
  KMX_CCR_PEL void renorm() {
    const int32_t n = __builtin_clz(a_) - 16;  // A is below 0x8000 and not 0
    a_ <<= n;
    shiftIn(n);
  }

  // The C side of a renormalisation by n shifts (0 or more), A being shifted already.
  KMX_CCR_PEL void shiftIn(int32_t n) {
    if (n <= ct_) {
      c_ <<= n;
      ct_ -= n;
      return;
    }
    const QmShifted r = renormBytes(c_, ct_, n, *in_);
    c_ = r.c;
    ct_ = r.ct;
  }

  __attribute__((noinline)) static QmShifted renormBytes(uint32_t c, int32_t ct, int32_t n, ByteIn& in) {
    while (n > 0) {
      if (ct == 0) {
        c |= in.byte() << 8;
        ct = 8;
      }
      const int32_t m = n < ct ? n : ct;
      c <<= m;
      ct -= m;
      n -= m;
    }
    return QmShifted{c, ct};
  }

  uint32_t c_, a_;
  int32_t ct_;
  ByteIn* in_;
};

}  // namespace kmx::ccr

#endif  // ANYB_CCR_ARITH_QM_H
