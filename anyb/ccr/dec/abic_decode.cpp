// abic_decode.cpp: ABIC decoding (algorithm code -1): set-up and one line per call. The
// data has no end of its own: decoding stops when the caller has its lines or when the
// coded data runs out (CCR_D_NODATA, the line in progress is dropped).
#include "arith_abic.h"
#include "arith_stage.h"
#include "ccr_int.h"

namespace kmx::ccr {

namespace {

AbicContexts contexts(ccr_abic_state& s) { return AbicContexts{s.CurDQVMPS, s.QIndex}; }

AbicDecRegs loadRegs(const ccr_abic_state& s) {
  AbicDecRegs r;
  r.c = s.Ckeep;
  r.a = s.Akeep;
  r.inMask = s.InMask;
  r.inByte = s.InByte;
  r.wasStuff = s.WasStuff;
  r.primed = s.skip;
  return r;
}

void storeRegs(ccr_abic_state& s, const AbicDecRegs& r) {
  s.Ckeep = r.c;
  s.Akeep = static_cast<uint16_t>(r.a);
  s.InMask = r.inMask;
  s.InByte = r.inByte;
  s.WasStuff = r.wasStuff;
  s.skip = r.primed;
}

}  // namespace
}  // namespace kmx::ccr

using namespace kmx::ccr;

// Set-up. The width must be known (dincol); the first coded bits are read with the first
// line, so an empty page needs no data.
extern "C" int dinitabic(dparms* d) {
  ccr_abic_state& s = d->dfam.abic;
  const unsigned width = d->dincol;
  if (width == 0) {
    d->drc = CCR_ABIC_WIDTH;
    return -1;
  }
  if (d->dbuf1 == nullptr || d->dbuf2 == nullptr) {
    d->drc = CCR_RE_TOO_SMALL;
    return -1;
  }
  abicWidthWarning(width);
  s.width = static_cast<uint16_t>(width);
  whiteLine(s.white, width);
  s.above = s.white;
  d->dhstsv = s.white;
  s.Contextkeep = 0;
  contexts(s).reset(kAbicContexts);
  storeRegs(s, AbicDecRegs{});
  d->dreset = 0;
  return 0;
}

extern "C" int dlineabic(dparms* d) {
  ccr_abic_state& s = d->dfam.abic;
  const unsigned w = s.width;
  uint16_t* out = freeBuffer(d->dbuf1, d->dbuf2, nullptr, s.above, nullptr);
  if (out == nullptr) {
    d->drc = CCR_RE_TOO_SMALL;
    return -1;
  }
  d->dcursv = out;
  StageSource src(d);
  AbicDecRegs r = loadRegs(s);
  AbicDecoder<StageSource> dec(r, src);
  const unsigned next = abicDecodeLine(dec, contexts(s), out, s.above, w, s.Contextkeep);
  if (dec.ended()) {
    d->drc = CCR_D_NODATA;
    return -1;
  }
  dec.save(r);
  storeRegs(s, r);
  s.Contextkeep = static_cast<uint16_t>(next);
  s.above = out;
  d->dhstsv = out;
  d->drc = CCR_END;
  return 0;
}
