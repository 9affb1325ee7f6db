// t4_encode.cpp: T.4 and T.6 encoding (algorithm codes 0 to 6): set-up by algorithm code,
// one line one- or two-dimensionally from run ends, and the end of page.
//
// Divisions: bit output; run and mode codes; einitmmr; elinemmr; enceop.
#include <algorithm>

#include "ccr_int.h"
#include "t4_tables.h"

namespace kmx::ccr {
namespace {

using t4::Code;
using t4::RunCodes;

// ---- bit output ----
// Bits gather right-aligned in a 64-bit accumulator and leave 32 at a time for the
// staging area; the block keeps the accumulator between lines. eonumstw counts every
// bit written (for the alignment of end-of-line codes and the minimum line length).
struct BitOut {
  eparms* e;
  uint64_t acc;
  uint32_t n;
  uint8_t* p;
  uint32_t total;
  bool ok = true;

  explicit BitOut(eparms* blk)
      : e(blk), acc(blk->eodatasvw), n(blk->eonumsvw), p(blk->eoptr), total(blk->eonumstw) {}

  void save() {
    e->eodatasvw = acc;
    e->eonumsvw = n;
    e->eoptr = p;
    e->eonumstw = total;
  }

  void put(uint32_t bits, unsigned len) {
    acc = (acc << len) | bits;
    n += len;
    total += len;
    if (n >= 32) spill();
  }
  void put(const Code& c) { put(c.bits, c.len); }

  // Zero bits of any count.
  void zeros(uint32_t count) {
    while (count > 16) {
      put(0, 16);
      count -= 16;
    }
    if (count) put(0, count);
  }

  void spill() {
    n -= 32;
    const uint32_t w = static_cast<uint32_t>(acc >> n);
    p[0] = static_cast<uint8_t>(w >> 24);
    p[1] = static_cast<uint8_t>(w >> 16);
    p[2] = static_cast<uint8_t>(w >> 8);
    p[3] = static_cast<uint8_t>(w);
    p += 4;
    if (p >= e->eoptrend) flushStage();
  }

  // Hands the staging area to the caller's buffer. After a failure the bits keep going
  // into the staging area (nothing more reaches the caller) and ok says so.
  void flushStage() {
    e->eoptr = p;
    if (writecd(e) != 0) ok = false;
    p = e->ecbuf;
  }

  // Pads with zero bits to a byte boundary and moves every whole byte to the staging area.
  void padToByte() {
    if (n & 7) put(0, 8 - (n & 7));
    while (n >= 8) {
      n -= 8;
      *p++ = static_cast<uint8_t>(acc >> n);
      if (p >= e->eoptrend) flushStage();
    }
  }
};

// ---- run and mode codes ----
inline void putRun(BitOut& b, const RunCodes& rc, uint32_t run) {
  while (run >= 2560) {
    b.put(rc.makeup[39]);
    run -= 2560;
  }
  if (run >= 64) {
    b.put(rc.makeup[run / 64 - 1]);
    run &= 63;
  }
  b.put(rc.term[run]);
}

inline const RunCodes& colourCodes(int colour) { return colour ? t4::kBlack : t4::kWhite; }

// One line one-dimensionally: the runs, white first.
void codeLine1D(BitOut& b, const uint16_t* cur, uint32_t width) {
  uint32_t pos = 0;
  int colour = 0;
  for (const uint16_t* r = cur + CCR_RE_HEAD;; ++r) {
    const uint32_t next = *r;
    putRun(b, colourCodes(colour), next - pos);
    pos = next;
    if (pos >= width) break;
    colour ^= 1;
  }
}

// One line two-dimensionally against the reference line: pass, vertical or horizontal
// mode for each changing element.
void codeLine2D(BitOut& b, const uint16_t* cur, const uint16_t* ref, int32_t width) {
  const uint16_t* c = cur + CCR_RE_HEAD;
  const uint16_t* rbase = ref + CCR_RE_HEAD;
  const uint16_t* r = rbase;
  int32_t a0 = -1;
  int colour = 0;
  for (;;) {
    const int32_t a1 = *c;
    while (*r <= a0) ++r;
    const uint16_t* bp = r + (((r - rbase) & 1) != colour);
    const int32_t b1 = bp[0];
    const int32_t b2 = bp[1];
    if (b2 < a1) {
      b.put(t4::kModeCode[t4::kPass]);
      a0 = b2;
    } else if (a1 - b1 <= 3 && b1 - a1 <= 3) {
      static const uint8_t kV[7] = {t4::kVL3, t4::kVL2, t4::kVL1, t4::kV0, t4::kVR1, t4::kVR2, t4::kVR3};
      b.put(t4::kModeCode[kV[a1 - b1 + 3]]);
      a0 = a1;
      colour ^= 1;
      ++c;
    } else {
      const int32_t a2 = c[1];
      b.put(t4::kModeCode[t4::kHoriz]);
      putRun(b, colourCodes(colour), static_cast<uint32_t>(a1 - std::max(a0, 0)));
      putRun(b, colourCodes(colour ^ 1), static_cast<uint32_t>(a2 - a1));
      a0 = a2;
      c += 2;
    }
    if (a0 >= width) break;
  }
}

// Fill before an end-of-line code of `len` bits (tag included), per the alignment mode.
void alignEol(BitOut& b, uint8_t mode, unsigned len) {
  if (mode == 0) return;
  const uint32_t t = b.total;
  uint32_t fill;
  if (mode == 1) {
    fill = (8 - (t + len) % 8) % 8;
  } else {
    const uint32_t r = t % 16;
    const uint32_t span = r == 0 ? 16 : (r <= 8 ? 24 - r : 32 - r);
    fill = span - len;
  }
  b.zeros(fill);
}

inline uint16_t satInc(uint16_t v) { return v < 0xFFFE ? static_cast<uint16_t>(v + 1) : v; }

}  // namespace
}  // namespace kmx::ccr

using kmx::ccr::BitOut;

extern "C" {

int einitmmr(eparms* e) {
  e->ewrladdr = &kmx::ccr::t4::kWhite;
  e->ebrladdr = &kmx::ccr::t4::kBlack;
  e->eodatasvw = 0;
  e->eonumsvw = 0;
  e->eonumstw = 0;
  switch (e->eoalg) {
    case CCR_ALG_KTXMMR:
      e->eok = e->eoyk = e->eofrqeol = 0xFFFF;
      e->eortc = 6;
      break;
    case CCR_ALG_G3_1D:
      e->eok = e->eoyk = e->eofrqeol = 1;
      e->eortc = 6;
      e->emh = 1;
      break;
    case CCR_ALG_G3_2D_K2:
      e->eok = e->eoyk = 2;
      e->eofrqeol = 1;
      e->eortc = 6;
      break;
    case CCR_ALG_G3_2D_K4:
      e->eok = e->eoyk = 4;
      e->eofrqeol = 1;
      e->eortc = 6;
      break;
    case CCR_ALG_G4:
      e->eok = e->eofrqeol = 0xFFFF;
      e->eoyk = 2;
      e->eortc = 2;
      e->eeol = 0;
      break;
    case CCR_ALG_MH_ALIGNED:
      e->eok = e->eofrqeol = 0xFFFF;
      e->eoyk = 2;
      e->eortc = 0;
      e->eeol = 1;
      e->emh = 1;
      break;
    default:  // code 5: the fields as the caller set them
      break;
  }
  if (e->eoalg == CCR_ALG_KTXMMR || e->eoalg == CCR_ALG_G4 || e->eoalg == CCR_ALG_MH_ALIGNED) e->eombpl = 0;
  if (e->eombpl != 0) {
    e->eofrqeol = 1;
    e->eoptrst = e->ecbuf;
    e->eominw = (e->eombpl + 22u) / 8;
  }
  if (e->ereset == 0) {
    if (ccrEany(e, CCR_T4_EVENT) != 0) return -1;
  }
  e->ereset = 0;
  return 0;
}

int elinemmr(eparms* e) {
  uint16_t* cur = e->ecursv;
  const uint32_t width = e->eoxmax;
  e->emaxlen = std::max(e->emaxlen, cur[0]);
  BitOut b(e);
  while (e->eonumv > 0) {
    const uint32_t lineStart = b.total;
    // Line head: the end-of-line code and its tag, and whether the line is 1-D.
    if (e->eoyk == e->eok) {
      e->eoyk = 0;
      e->eoyeol = 0;
      e->eeol = 1;
      const unsigned len = e->emh ? 12 : 13;
      kmx::ccr::alignEol(b, e->eoalign1, len);
      b.put(e->emh ? 1u : 3u, len);
    } else if (e->eoyk == 1 || e->eoyeol == e->eofrqeol) {
      e->eoyeol = 0;
      e->eeol = 0;
      kmx::ccr::alignEol(b, e->eoalign2, 13);
      b.put(2u, 13);
    }
    if (e->eeol) {
      kmx::ccr::codeLine1D(b, cur, width);
      if (e->eoalg == CCR_ALG_MH_ALIGNED) b.padToByte();
    } else {
      kmx::ccr::codeLine2D(b, cur, e->ehstsv, static_cast<int32_t>(width));
    }
    if (e->eombpl != 0) {
      const uint32_t used = b.total - lineStart;
      if (used < e->eombpl) b.zeros(e->eombpl - used);
    }
    if (!b.ok) {
      b.save();
      return -1;
    }
    e->eoyk = kmx::ccr::satInc(e->eoyk);
    e->eoyeol = kmx::ccr::satInc(e->eoyeol);
    ++e->eoyval;
    --e->eonumv;
    e->ehstsv = cur;
    if (e->eoymax != 0 && e->eoyval == e->eoymax) {
      // The coded line is the reference of the next call's first line, so a page coded
      // over several calls stays one consistent stream; repetitions left are dropped.
      e->erc = CCR_E_CONTINUE;
      e->eonumv = 0;
      b.save();
      e->ecursv = cur == e->ebuf1 ? e->ebuf2 : e->ebuf1;
      return -1;
    }
  }
  b.save();
  e->ecursv = cur == e->ebuf1 ? e->ebuf2 : e->ebuf1;
  return 0;
}

int enceop(eparms* e) {
  BitOut b(e);
  const bool shortEol = e->emh || e->eoalg == CCR_ALG_G4;
  if (e->eoalign1 == 0) {
    for (unsigned i = 0; i < e->eortc; ++i) b.put(shortEol ? 1u : 3u, shortEol ? 12 : 13);
    b.padToByte();
  } else {
    b.padToByte();
    for (unsigned i = 0; i < e->eortc; ++i) b.put(shortEol ? 0x0001u : 0x0003u, 16);
    b.padToByte();
  }
  b.save();
  if (!b.ok) return -1;
  if (e->eoptr != e->ecbuf && writecd(e) != 0) return -1;
  e->erc = e->eonvalid != 0 ? CCR_E_END_PENDING : CCR_END;
  return -1;
}

}  // extern "C"
