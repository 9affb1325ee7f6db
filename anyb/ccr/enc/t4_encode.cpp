// t4_encode.cpp: T.4 and T.6 encoding (algorithm codes 0 to 6): set-up by algorithm code,
// one line one- or two-dimensionally from run ends, and the end of page.
//
// Divisions: bit output; run and mode codes; einitmmr; elinemmr; enceop.
#include <algorithm>
#include <cstring>

#include "ccr_int.h"
#include "t4_tables.h"

namespace kmx::ccr {
namespace {

using t4::Code;
using t4::RunCodes;

// ---- bit output ----
// Bits gather left-aligned in a 64-bit accumulator; after each code the whole bytes leave
// with one unaligned 8-byte store, so fewer than 8 bits stay behind (the bytes past the
// last whole one are scratch, overwritten by the next store). The bytes go straight into
// the caller's buffer (eobuffer) while 8 bytes of room are left there, otherwise into the
// staging area, which writecd hands on. The block keeps the accumulator between lines.
// eonumstw counts every bit written (for the alignment of end-of-line codes and the
// minimum line length).
struct BitOut {
  eparms* e;
  uint64_t acc;
  uint32_t n;
  uint8_t* p;
  const uint8_t* lim;  // the last position an 8-byte store may start at
  uint32_t total;
  bool direct = false;
  bool ok = true;

  explicit BitOut(eparms* blk)
      : e(blk),
        acc(blk->eodatasvw),
        n(blk->eonumsvw),
        p(blk->eoptr),
        lim(stageLimit()),
        total(blk->eonumstw) {
    if (p == e->ecbuf) goDirect();
  }

  const uint8_t* stageLimit() const { return e->ecbuf + sizeof e->ecbuf - 8; }

  // Codes into the caller's buffer when nothing is staged and it has room.
  void goDirect() {
    if (e->eobuffer == nullptr || e->eonvalid > e->eonmax || e->eonmax - e->eonvalid < 16) return;
    direct = true;
    p = e->eobuffer + e->eonvalid;
    lim = e->eobuffer + e->eonmax - 8;
  }

  void save() {
    e->eodatasvw = acc;
    e->eonumsvw = n;
    e->eonumstw = total;
    if (direct) {
      e->eonvalid = static_cast<uint32_t>(p - e->eobuffer);
      e->eoptr = e->ecbuf;
    } else {
      e->eoptr = p;
    }
  }

  // 1 <= len <= 32, and no bits of `bits` above len.
  void put(uint32_t bits, unsigned len) {
    if (putNoCheck(bits, len)) full();
  }
  void put(const Code& c) { put(c.bits, c.len); }

  // Zero bits of any count.
  void zeros(uint32_t count) {
    while (count > 32) {
      put(0, 32);
      count -= 32;
    }
    if (count) put(0, count);
  }

  void flush() {
    if (store()) full();
  }

  // Puts without the room check; true when full() is due.
  bool putNoCheck(uint32_t bits, unsigned len) {
    acc |= static_cast<uint64_t>(bits) << (64 - n - len);
    n += len;
    total += len;
    return store();
  }

  // The whole bytes leave with one store; true when full() is due.
  bool store() {
    const uint64_t be = __builtin_bswap64(acc);
    std::memcpy(p, &be, 8);
    p += n >> 3;
    acc <<= n & ~7u;
    n &= 7;
    return p > lim;
  }

  // The caller's buffer has less than 8 bytes of room, or the staging area is full.
  [[gnu::noinline]] void full() {
    if (direct) {
      direct = false;
      e->eonvalid = static_cast<uint32_t>(p - e->eobuffer);
      p = e->ecbuf;
      lim = stageLimit();
      return;
    }
    flushStage();
  }

  // Hands the staging area to the caller's buffer. After a failure the bits keep going
  // into the staging area (nothing more reaches the caller) and ok says so.
  void flushStage() {
    e->eoptr = p;
    p = e->ecbuf;
    if (writecd(e) != 0) {
      ok = false;
      return;
    }
    goDirect();
  }

  // Pads with zero bits to a byte boundary; every whole byte has left by then.
  void padToByte() {
    if (n == 0) return;
    total += 8 - n;
    n = 8;
    flush();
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

// Codes packed as bits << 8 | length, for the two-dimensional loop: terminating codes by
// colour, and the pass and vertical modes ([0..6] V(a1 - b1 + 3), that is VL3 .. VR3;
// [7] pass).
struct PackedCodes {
  uint32_t term[2][64];
  uint32_t passVertical[8];
  PackedCodes() {
    const auto pack = [](const Code& c) { return static_cast<uint32_t>(c.bits) << 8 | c.len; };
    for (int r = 0; r < 64; ++r) {
      term[0][r] = pack(t4::kWhite.term[r]);
      term[1][r] = pack(t4::kBlack.term[r]);
    }
    const t4::Mode order[8] = {t4::kVL3, t4::kVL2, t4::kVL1, t4::kV0,
                               t4::kVR1, t4::kVR2, t4::kVR3, t4::kPass};
    for (int i = 0; i < 8; ++i) passVertical[i] = pack(t4::kModeCode[order[i]]);
  }
};
const PackedCodes kPacked;

// One line two-dimensionally against the reference line: pass, vertical or horizontal
// mode for each changing element. The reference line is walked on the entries of the
// current colour (entry i ends run i, so b1 is the first entry > a0 whose index has the
// colour's parity); after a vertical mode the walk steps to the entry before or after
// b1, which have the new colour's parity (before the first entry is a head word, always
// 0 in the lines the input builds, so the step back stays on the line). A horizontal
// mode with runs shorter than 64 pels is put as one code. The bit output works on a copy
// held in registers.
void codeLine2D(BitOut& out, const uint16_t* cur, const uint16_t* ref, int32_t width) {
  BitOut b = out;
  const auto put = [&](uint32_t code) {
    if (b.putNoCheck(code >> 8, code & 0xFF)) {
      out = b;
      out.full();
      b = out;
    }
  };
  const uint16_t* c = cur + CCR_RE_HEAD;
  const uint16_t* r = ref + CCR_RE_HEAD;
  int32_t a0 = -1;
  uint32_t colour = 0;
  for (;;) {
    const int32_t a1 = c[0];
    while (r[0] <= a0) r += 2;
    const int32_t b1 = r[0];
    const int32_t b2 = r[1];
    const uint32_t vi = static_cast<uint32_t>(a1 - b1 + 3);
    if (b2 < a1) {
      put(kPacked.passVertical[7]);
      a0 = b2;
      r += 2;
    } else if (vi <= 6) {
      put(kPacked.passVertical[vi]);
      a0 = a1;
      colour ^= 1;
      ++c;
      r += r[-1] > a1 ? -1 : 1;
    } else {
      const int32_t a2 = c[1];
      const uint32_t run1 = static_cast<uint32_t>(a1 - (a0 < 0 ? 0 : a0));
      const uint32_t run2 = static_cast<uint32_t>(a2 - a1);
      if ((run1 | run2) < 64) {
        const uint32_t t1 = kPacked.term[colour][run1];
        const uint32_t t2 = kPacked.term[colour ^ 1][run2];
        const uint32_t l1 = t1 & 0xFF;
        const uint32_t l2 = t2 & 0xFF;
        // H is 001: its 1 lands l1 + l2 bits above the second run's code.
        put(((((1u << l1) | (t1 >> 8)) << l2 | (t2 >> 8)) << 8) | (3u + l1 + l2));
      } else {
        out = b;
        out.put(t4::kModeCode[t4::kHoriz]);
        putRun(out, colourCodes(static_cast<int>(colour)), run1);
        putRun(out, colourCodes(static_cast<int>(colour ^ 1)), run2);
        b = out;
      }
      a0 = a2;
      c += 2;
    }
    if (a0 >= width) break;
  }
  out = b;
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
