// abic_encode.cpp: ABIC encoding (algorithm code -1): set-up, one line per call, and the
// flush at the end of the data. The coded data has no header and no end marker.
#include "arith_abic.h"
#include "arith_stage.h"
#include "ccr_int.h"

namespace kmx::ccr {
namespace {

// Views the state's CurDQVMPS and QIndex arrays as the ABIC coder's context set, so a reset or a
// coded line changes the state itself.
AbicContexts contexts(ccr_abic_state& s) { return AbicContexts{s.CurDQVMPS, s.QIndex}; }

// The coder's registers live in the state between calls; each call loads them, codes, and stores
// them back.
AbicEncRegs loadRegs(const ccr_abic_state& s) {
  AbicEncRegs r;
  r.c = s.Ckeep;
  r.a = s.Akeep;
  r.outByte = s.OutByte;
  r.skip = s.skip;
  return r;
}

void storeRegs(ccr_abic_state& s, const AbicEncRegs& r) {
  s.Ckeep = r.c;
  s.Akeep = static_cast<uint16_t>(r.a);
  s.OutByte = static_cast<uint16_t>(r.outByte);
  s.skip = static_cast<uint8_t>(r.skip);
}

}  // namespace
}  // namespace kmx::ccr

using namespace kmx::ccr;

// Needs both line buffers; the all-white line stands in as the line above the first line.
extern "C" int einitabic(eparms* e) {
  ccr_abic_state& s = e->efam.abic;
  if (e->ebuf1 == nullptr || e->ebuf2 == nullptr) {
    e->erc = CCR_RE_TOO_SMALL;
    return -1;
  }
  const unsigned width = e->eoxmax;  // the coded width, margins included
  abicWidthWarning(width);
  s.width = static_cast<uint16_t>(width);
  whiteLine(s.white, width);
  s.above = s.white;
  e->ehstsv = s.white;
  s.Contextkeep = 0;
  contexts(s).reset(kAbicContexts);
  storeRegs(s, AbicEncRegs{});
  e->ereset = 0;
  return 0;
}

// The line is checked before any coding, so bad input leaves the coder registers and contexts
// unchanged.
extern "C" int elineabic(eparms* e) {
  ccr_abic_state& s = e->efam.abic;
  const unsigned w = s.width;
  uint16_t* cur = e->ecursv;
  const size_t maxWords = e->ebuflen ? e->ebuflen / 2u : static_cast<size_t>(w) + 8;
  if (cur == nullptr || !runEndsValid(cur, w, maxWords)) {
    e->erc = CCR_E_INDATA;
    return -1;
  }
  StageSink out(e);
  AbicEncRegs r = loadRegs(s);
  AbicEncoder<StageSink> enc(r, out);
  // Contextkeep carries the value returned for one line into the coding of the next.
  s.Contextkeep = static_cast<uint16_t>(abicEncodeLine(enc, contexts(s), cur, s.above, w, s.Contextkeep));
  enc.save(r);
  storeRegs(s, r);
  out.park();
  if (out.failed()) return outputFailed(e);
  // The line just coded is kept as the line above only after its bytes were staged without
  // failure.
  s.above = cur;
  e->ehstsv = cur;
  e->ecursv = freeBuffer(e->ebuf1, e->ebuf2, nullptr, cur, nullptr);
  e->erc = CCR_END;
  return 0;
}

extern "C" int etermabic(eparms* e) {
  ccr_abic_state& s = e->efam.abic;
  StageSink out(e);
  AbicEncRegs r = loadRegs(s);
  AbicEncoder<StageSink> enc(r, out);
  // Only the flush writes here, since the coded data has no end marker.
  enc.flush();
  enc.save(r);
  storeRegs(s, r);
  if (!out.flush()) return outputFailed(e);
  e->erc = CCR_END;
  return 0;
}
