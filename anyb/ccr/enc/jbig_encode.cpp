// jbig_encode.cpp: JBIG template encoding (algorithm codes -2 to -13): set-up with the
// image header and the ATMOVE segment, one line per call of the line coders, and the end
// of the single stripe.
//
// The stream is a single-stripe, single-layer ITU-T T.82 image: no typical or
// deterministic prediction. The header's line count comes from einrow; the coder counts
// the lines it codes against it, so the data always agrees with the header or the call
// ends with CCR_JBIG_ROWS.
#include <stdio.h>

#include "arith_jbig.h"
#include "arith_stage.h"
#include "ccr_int.h"
#include "jbig_enc_line.h"

namespace kmx::ccr {
namespace {

QmContexts contexts(ccr_jbig_state& s) { return QmContexts{s.CurDQVMPS, s.QIndex}; }

QmEncRegs loadRegs(const ccr_jbig_state& s) {
  QmEncRegs r;
  r.c = s.Ckeep;
  r.a = s.Akeep;
  r.sc = s.sc_keep;
  r.ct = s.ct_keep;
  r.buffer = s.OutByte;
  return r;
}

void storeRegs(ccr_jbig_state& s, const QmEncRegs& r) {
  s.Ckeep = r.c;
  s.Akeep = r.a;
  s.sc_keep = r.sc;
  s.ct_keep = r.ct;
  s.OutByte = r.buffer;
}

void put32(StageSink& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.put(static_cast<uint8_t>(v >> shift));
}

// Flushes the arithmetic coder and writes the end-of-stripe marker.
int endStripe(eparms* e) {
  ccr_jbig_state& s = e->efam.jbig;
  StageSink out(e);
  QmEncRegs r = loadRegs(s);
  QmEncoder<StageSink> enc(r, out);
  enc.flush();
  enc.save(r);
  storeRegs(s, r);
  out.put(kMarkerEsc);
  out.put(kMarkerSdnorm);
  if (!out.flush()) return outputFailed(e);
  return 0;
}

// Codes the packed row of the current line (in the ring) and moves the rows on.
int codeRow(eparms* e) {
  ccr_jbig_state& s = e->efam.jbig;
  StageSink out(e);
  QmEncRegs r = loadRegs(s);
  QmEncoder<StageSink> enc(r, out);
  const JbigTemplate t{s.three_line != 0, s.at_lag};
  jbigEncodeRow(enc, contexts(s), t, s.rows[s.row_cur], rowAbove1(s), rowAbove2(s), s.width);
  enc.save(r);
  storeRegs(s, r);
  out.park();
  if (out.failed()) return outputFailed(e);
  advanceRows(s);
  ++s.dcurrow;
  e->erc = CCR_END;
  return 0;
}

// More lines than the header announced: the stripe is closed after the announced lines
// and the call ends with an error, so the stream stays complete and the caller learns
// that lines were left over.
int tooManyLines(eparms* e) {
  if (endStripe(e) != 0) return -1;
  e->erc = CCR_JBIG_ROWS;
  return -1;
}

// Codes the line at ecursv and moves the lines up; then the raster lines that follow it
// whole in the input buffer, packed straight from their bytes (readre would turn each
// into run ends first).
int codeLine(eparms* e) {
  ccr_jbig_state& s = e->efam.jbig;
  const unsigned w = s.width;
  if (s.dcurrow >= s.dtotrow) return tooManyLines(e);
  uint16_t* cur = e->ecursv;
  const size_t maxWords = e->ebuflen ? e->ebuflen / 2u : static_cast<size_t>(w) + 8;
  // The line is packed once into the ring of rows; it is then the line above of the next
  // two lines.
  if (cur == nullptr || !packRunEnds(cur, w, maxWords, s.rows[s.row_cur])) {
    e->erc = CCR_E_INDATA;
    return -1;
  }
  if (codeRow(e) != 0) return -1;
  s.above2 = s.above1;
  s.above1 = cur;
  e->ehstsv = cur;
  e->ecursv = freeBuffer(e->ebuf1, e->ebuf2, s.three_line ? e->ebuf3 : nullptr, s.above1,
                         s.three_line ? s.above2 : nullptr);
  const uint64_t inv = e->eorv ? ~uint64_t{0} : 0;
  while (s.dcurrow < s.dtotrow && e->eincol == w) {
    const uint8_t* raster = readRasterLine(e);
    if (raster == nullptr) break;
    packRaster(raster, w, inv, s.rows[s.row_cur]);
    if (codeRow(e) != 0) return -1;
  }
  return 0;
}

}  // namespace
}  // namespace kmx::ccr

using namespace kmx::ccr;

// Set-up: template and adaptive pel from the algorithm code, context states, coder
// registers, and the header written through the staging area.
extern "C" int einitjbig(eparms* e) {
  ccr_jbig_state& s = e->efam.jbig;
  const unsigned alg = e->eoalg;
  bool three;
  unsigned at;
  if (alg == CCR_ALG_JBIG2L) {
    three = false;
    at = 0;
  } else if (alg == CCR_ALG_JBIG3L) {
    three = true;
    at = 0;
  } else if (alg >= CCR_ALG_JBIG2LA_LO && alg <= CCR_ALG_JBIG2LA_HI) {
    three = false;
    at = CCR_ALG_JBIG2LA_HI - alg + 5;  // -4 .. -7: 5 .. 8 pels to the left
  } else if (alg >= CCR_ALG_JBIG3LA_LO && alg <= CCR_ALG_JBIG3LA_HI) {
    three = true;
    at = CCR_ALG_JBIG3LA_HI - alg + 3;  // -8 .. -13: 3 .. 8 pels to the left
  } else {
    fputs("Error - unrecognized algorithm!\n", stderr);
    e->erc = CCR_BAD_ALG;
    return -1;
  }
  if (e->ebuf1 == nullptr || e->ebuf2 == nullptr || (three && e->ebuf3 == nullptr)) {
    e->erc = CCR_RE_TOO_SMALL;
    return -1;
  }
  // The lines are coded at the coded width, margins included.
  const unsigned width = e->eoxmax;
  if (e->einrow == 0) {
    e->erc = CCR_JBIG_ROWS;
    return -1;
  }

  s.three_line = three;
  s.at_lag = static_cast<uint8_t>(at);
  s.width = static_cast<uint16_t>(width);
  s.dcurrow = 0;
  s.dtotrow = e->einrow;
  s.tpbon = 0;
  s.old_lntp = 1;
  s.dataend = 0;
  whiteLine(s.white, width);
  s.above1 = s.white;
  s.above2 = s.white;
  whiteRows(s);
  e->ehstsv = s.white;
  contexts(s).reset(kJbigContexts);
  storeRegs(s, QmEncRegs{});

  StageSink out(e);
  out.put(0);  // DL
  out.put(0);  // D
  out.put(1);  // P
  out.put(0);
  put32(out, width);
  put32(out, e->einrow);
  put32(out, e->einrow);              // L0: the whole image is one stripe
  out.put(static_cast<uint8_t>(at));  // MX
  out.put(0);                         // MY
  out.put(0);                         // order
  out.put(three ? 0 : kOptLrltwo);
  if (at) {
    out.put(kMarkerEsc);
    out.put(kMarkerAtmove);
    put32(out, 0);  // from the first line
    out.put(static_cast<uint8_t>(at));
    out.put(0);
  }
  if (!out.flush()) return outputFailed(e);
  e->ereset = 0;
  return 0;
}

extern "C" int elinej2(eparms* e) { return codeLine(e); }
extern "C" int elinej3(eparms* e) { return codeLine(e); }
extern "C" int elinej2a(eparms* e) { return codeLine(e); }
extern "C" int elinej3a(eparms* e) { return codeLine(e); }

// End of the stripe: the arithmetic coder's flush and SDNORM. Fewer lines than einrow end
// the call with CCR_JBIG_ROWS after the stripe is closed.
extern "C" int etermjbig(eparms* e) {
  if (endStripe(e) != 0) return -1;
  const ccr_jbig_state& s = e->efam.jbig;
  if (s.dcurrow != s.dtotrow) {
    e->erc = CCR_JBIG_ROWS;
    return -1;
  }
  e->erc = CCR_END;
  return 0;
}
