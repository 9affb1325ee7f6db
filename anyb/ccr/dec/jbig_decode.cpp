// jbig_decode.cpp: JBIG template decoding (algorithm codes -2 to -13): the image header
// and an ATMOVE segment at the start of the stripe, then one line per call of the line
// decoders, with typical prediction when the header switches it on.
//
// Only single-stripe, single-layer streams with the adaptive pel on the current line at
// most 8 pels away are accepted; the rest are refused with a message on the standard
// error stream and CCR_JBIG_BADSTREAM. Data that ends before the end-of-stripe marker
// gives CCR_D_NODATA; after the marker the arithmetic decoder reads zero bytes, as the
// standard says.
#include <stdio.h>

#include "arith_jbig.h"
#include "arith_stage.h"
#include "ccr_int.h"

namespace kmx::ccr {
namespace {

QmContexts contexts(ccr_jbig_state& s) { return QmContexts{s.CurDQVMPS, s.QIndex}; }

QmDecRegs loadRegs(const ccr_jbig_state& s) {
  QmDecRegs r;
  r.c = s.Ckeep;
  r.a = s.Akeep;
  r.ct = s.ct_keep;
  return r;
}

void storeRegs(ccr_jbig_state& s, const QmDecRegs& r) {
  s.Ckeep = r.c;
  s.Akeep = r.a;
  s.ct_keep = r.ct;
}

// Refuses the stream: the message goes to the standard error stream.
int refuse(dparms* d, const char* msg, uint16_t code = CCR_JBIG_BADSTREAM) {
  fputs(msg, stderr);
  d->drc = code;
  return -1;
}

// The coded input could not be had: the data ended, or the input callback refused in the
// middle of the arithmetic code, which cannot be resumed there.
int inputFailed(dparms* d) {
  d->drc = CCR_D_NODATA;
  return -1;
}

// Reads n header bytes; false when the input fails.
bool readBytes(StageSource& in, uint8_t* buf, unsigned n) {
  for (unsigned i = 0; i < n; ++i)
    if (!in.next(buf[i])) return false;
  return true;
}

uint32_t get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Algorithm code for a template and adaptive pel.
uint16_t algFor(bool three, unsigned at) {
  if (three) return at ? static_cast<uint16_t>(CCR_ALG_JBIG3LA_HI - (at - 3)) : CCR_ALG_JBIG3L;
  return at ? static_cast<uint16_t>(CCR_ALG_JBIG2LA_HI - (at - 5)) : CCR_ALG_JBIG2L;
}

// Decodes the next line into the row ring and a free run-end buffer, which writere then
// writes. Lines that can go to the caller's raster buffer as they are (writeRasterLine)
// are written there from the packed row, without a run-end line, and the next line is
// decoded at once.
int decodeLine(dparms* d) {
  ccr_jbig_state& s = d->dfam.jbig;
  const unsigned w = s.width;
  for (;;) {
    if (s.dcurrow >= s.dtotrow) {
      // Every line has been decoded: the end code stands, so a caller that calls again
      // is told the page is over instead of being asked to go on.
      d->drc = CCR_END;
      return -1;
    }
    if (s.dataend == static_cast<uint8_t>(QmEnd::kTruncated) ||
        s.dataend == static_cast<uint8_t>(QmEnd::kRefused))
      return inputFailed(d);
    if (s.dataend == static_cast<uint8_t>(QmEnd::kBadMarker))
      return refuse(d, "Unrecognized marker code in JBIG stream\n");

    uint16_t* out = freeBuffer(d->dbuf1, d->dbuf2, s.three_line ? d->dbuf3 : nullptr, s.above1,
                               s.three_line ? s.above2 : nullptr);
    if (out == nullptr) {
      d->drc = CCR_RE_TOO_SMALL;
      return -1;
    }

    StageSource src(d);
    QmByteIn<StageSource> in(src);
    in.setEnd(static_cast<QmEnd>(s.dataend));
    QmDecRegs r = loadRegs(s);
    QmDecoder<QmByteIn<StageSource>> dec(r, in);
    const QmContexts st = contexts(s);

    bool typical = false;
    if (s.tpbon) {
      const unsigned slntp = dec.decode(st, s.three_line ? kTpbContext3 : kTpbContext2);
      s.old_lntp = !(slntp ^ s.old_lntp);
      typical = s.old_lntp == 0;
    }
    // The packed row made here serves as a line above for the next two lines.
    uint64_t* row = s.rows[s.row_cur];
    if (typical) {  // the line repeats the line above
      const uint64_t* upRow = rowAbove1(s);
      for (unsigned i = 0, n = rowWords(w); i < n; ++i) row[i] = upRow[i];
    } else {
      const JbigTemplate t{s.three_line != 0, s.at_lag};
      jbigDecodeLine(dec, st, t, row, rowAbove1(s), rowAbove2(s), w);
    }
    dec.save(r);
    storeRegs(s, r);
    s.dataend = static_cast<uint8_t>(in.end());
    if (in.end() == QmEnd::kTruncated || in.end() == QmEnd::kRefused) return inputFailed(d);
    if (in.end() == QmEnd::kBadMarker) return refuse(d, "Unrecognized marker code in JBIG stream\n");
    advanceRows(s);
    ++s.dcurrow;

    if (uint8_t* raster = d->dincol == w ? writeRasterLine(d) : nullptr) {
      rasterOfRow(row, d->ipels, d->dowid, raster);
      continue;
    }
    runEndsOfRow(row, w, out);
    s.above2 = s.above1;
    s.above1 = out;
    d->dcursv = out;
    d->dhstsv = out;
    d->drc = CCR_END;
    return 0;
  }
}

}  // namespace
}  // namespace kmx::ccr

using namespace kmx::ccr;

// Reads and checks the image header and an ATMOVE segment that follows it at once, sets
// the algorithm code to the stream's template, and starts the arithmetic decoder on the
// first bytes of the stripe.
extern "C" int dinitjbig(dparms* d) {
  ccr_jbig_state& s = d->dfam.jbig;
  StageSource src(d);
  uint8_t h[kBihBytes];
  if (!readBytes(src, h, kBihBytes)) return inputFailed(d);
  if (h[0] != 0) return refuse(d, "Unexpected JBIG \"d_l\" value\n");
  if (h[1] != 0) return refuse(d, "Unexpected JBIG \"d\" value\n");
  if (h[2] != 1) return refuse(d, "Unexpected JBIG \"p\" value\n");
  const uint32_t xd = get32(h + 4);
  const uint32_t yd = get32(h + 8);
  const uint32_t l0 = get32(h + 12);
  // The width must be the caller's; an unknown coded width is taken from the stream.
  if (xd == 0 || (xd != d->doncol && xd != d->dincol) || (d->dincol != 0 && xd != d->dincol))
    return refuse(d, "Unexpected JBIG image width\n");
  if (d->dbuflen != 0 && d->dbuflen < runLineBytes(xd))
    return refuse(d, "Unexpected JBIG image width\n", CCR_RE_TOO_SMALL);
  if (l0 < yd) return refuse(d, "Can't handle more than one stripe per image!\n");
  if (h[16] > 8) return refuse(d, "Can't handle JBIG \"m_x\" value greater than 8\n");
  if (h[17] != 0) return refuse(d, "Can't handle JBIG \"m_y\" value greater than 0\n");
  const uint8_t options = h[19];
  const bool three = (options & kOptLrltwo) == 0;
  if (d->dbuf1 == nullptr || d->dbuf2 == nullptr || (three && d->dbuf3 == nullptr)) {
    d->drc = CCR_RE_TOO_SMALL;
    return -1;
  }
  // A private deterministic-prediction table serves only differential layers; skip it.
  if ((options & (kOptDpon | kOptDppriv | kOptDplast)) == (kOptDpon | kOptDppriv)) {
    uint8_t skip;
    for (unsigned i = 0; i < kDpTableBytes; ++i)
      if (!src.next(skip)) return inputFailed(d);
  }

  unsigned at = 0;
  uint8_t b;
  if (src.peek(b) && b == kMarkerEsc) {
    src.next(b);
    uint8_t m;
    if (src.peek(m) && m == kMarkerAtmove) {
      src.next(m);
      uint8_t seg[6];
      if (!readBytes(src, seg, 6)) return inputFailed(d);
      if (get32(seg) != 0) return refuse(d, "Can't handle ATMOVE except at start of stripe!\n");
      if (seg[4] > 8) return refuse(d, "Can't handle ATMOVE with horizontal movement more than 8!\n");
      if (seg[5] != 0) return refuse(d, "Can't handle ATMOVE with vertical movement!\n");
      const unsigned tx = seg[4];
      if ((three && tx >= 3) || (!three && tx >= 5)) at = tx;  // other places keep the plain template
    } else {
      src.pushBack(kMarkerEsc);  // the stripe data begins with an escaped byte or a marker
    }
  }
  if (src.why() == QmEnd::kRefused) return inputFailed(d);

  s.three_line = three;
  s.at_lag = static_cast<uint8_t>(at);
  s.tpbon = (options & kOptTpbon) != 0;
  s.old_lntp = 1;
  s.width = static_cast<uint16_t>(xd);
  s.dtotrow = yd;
  s.dcurrow = 0;
  whiteLine(s.white, xd);
  s.above1 = s.white;
  s.above2 = s.white;
  whiteRows(s);
  d->dhstsv = s.white;
  d->dialg = algFor(three, at);
  if (d->dincol == 0) d->dincol = static_cast<uint16_t>(xd);
  d->dixmax = static_cast<uint16_t>(xd);
  contexts(s).reset(kJbigContexts);

  QmByteIn<StageSource> in(src);
  QmDecRegs r;
  QmDecoder<QmByteIn<StageSource>> dec(r, in);
  dec.start();
  dec.save(r);
  storeRegs(s, r);
  s.dataend = static_cast<uint8_t>(in.end());
  // A stream with lines must have stripe data; one without lines may end here.
  if (yd != 0 && (in.end() == QmEnd::kTruncated || in.end() == QmEnd::kRefused)) return inputFailed(d);
  if (yd != 0 && in.end() == QmEnd::kBadMarker) return refuse(d, "Unrecognized marker code in JBIG stream\n");
  d->dreset = 0;
  return 0;
}

extern "C" int dlinej2(dparms* d) { return decodeLine(d); }
extern "C" int dlinej3(dparms* d) { return decodeLine(d); }
extern "C" int dlinej2a(dparms* d) { return decodeLine(d); }
extern "C" int dlinej3a(dparms* d) { return decodeLine(d); }
