// ccr.cpp: the coder entry points encline and decline: block reset, the tables of coder
// families (T.4/T.6, ABIC, JBIG) they dispatch through, the callback wrappers and the
// decoder trace.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "ccr_int.h"
#include "ccr_trace.h"

extern "C" {
KMX_API int decline_verbose = 0;
KMX_API struct F_FILE* ccr_verbose_file = nullptr;
}

namespace {

// Clears the working fields of a block from the offset in the low byte of the reset word
// (clamped to [lo, hi]) up to and including the field that ends at `end`.
// A reset word of 0 (no request) clears the working fields only: its low byte would
// otherwise reach down into the caller's geometry, buffers and callbacks.
void clearFrom(void* block, unsigned resetWord, size_t lo, size_t hi, size_t end) {
  size_t off = resetWord == 0 ? hi : resetWord & 0xFFu;
  if (off < lo) off = lo;
  if (off > hi) off = hi;
  std::memset(static_cast<unsigned char*>(block) + off, 0, end - off);
}

// The two blank run-end lines of width w sharing one array: black at t, white at t + 1.
void blankLines(uint16_t* t, uint16_t w) {
  t[0] = 16;
  t[1] = 16;
  t[2] = t[3] = t[4] = 0;
  t[5] = t[6] = t[7] = t[8] = w;
}

// After the encoder's line loop: the page is closed when the input ended, was flagged
// as ended, or an input callback or the input line limit stopped it; not after an error
// or a refused output (the code stays), and not when the call is to be resumed.
bool endPageAfterLoop(const eparms* e, bool inputEnded) {
  if (inputEnded) return true;  // erc may still hold the continue code of the last call
  if (e->erc == CCR_E_CONTINUE) return false;
  return e->erc == CCR_T4_ENDFLAG || e->erc == CCR_E_INPUT || e->erc == CCR_E_INLIMIT;
}

// ---- the coder families ----------------------------------------------------------------

using EncodeLine = int (*)(eparms*);
using DecodeLine = int (*)(dparms*);

// The T.4/T.6 line coder: each input line is coded eoyscale times (once for 0).
int elinet4(eparms* e) {
  e->eonumv = e->eoyscale ? e->eoyscale : 1;
  return elinemmr(e);
}

EncodeLine t4EncLine(uint16_t) { return elinet4; }
DecodeLine t4DecLine(uint16_t) { return dlinemmr; }
EncodeLine abicEncLine(uint16_t) { return elineabic; }
DecodeLine abicDecLine(uint16_t) { return dlineabic; }

EncodeLine jbigEncLine(uint16_t alg) {
  if (alg == CCR_ALG_JBIG2L) return elinej2;
  if (alg == CCR_ALG_JBIG3L) return elinej3;
  if (alg >= CCR_ALG_JBIG2LA_LO) return elinej2a;
  return elinej3a;
}

DecodeLine jbigDecLine(uint16_t alg) {
  if (alg == CCR_ALG_JBIG2L) return dlinej2;
  if (alg == CCR_ALG_JBIG3L) return dlinej3;
  if (alg >= CCR_ALG_JBIG2LA_LO) return dlinej2a;
  return dlinej3a;
}

// One family of encoders: encline calls init on an initialising call, then for each line
// readre delivers the family's line coder, and term when the page ends.
struct EncoderFamily {
  uint16_t lo, hi;                   // the family's algorithm codes, lo to hi
  bool endFlag;                      // bit 7 of eirunend ends the page before the next line
  int (*init)(eparms*);              // 0, or nonzero with erc set (the call ends)
  EncodeLine (*line)(uint16_t alg);  // the coder of one line of alg: 0, or nonzero with erc set
  int (*term)(eparms*);              // closes the page (trailer, last bytes); erc tells
};

constexpr EncoderFamily kEncoderFamilies[] = {
    {CCR_ALG_KTXMMR, CCR_ALG_MH_ALIGNED, true, einitmmr, t4EncLine, enceop},
    {CCR_ALG_ABIC, CCR_ALG_ABIC, false, einitabic, abicEncLine, etermabic},
    {CCR_ALG_JBIG3LA_LO, CCR_ALG_JBIG2L, false, einitjbig, jbigEncLine, etermjbig},
};

// One family of decoders: decline calls init on an initialising call, then the family's
// line decoder and writere for each line until either stops.
struct DecoderFamily {
  uint16_t lo, hi;                   // the family's algorithm codes, lo to hi
  bool endFlag;                      // bit 7 of dorunend ends the page before the next line (0x1F03)
  bool checkLines;                   // checkre checks each line unless bit 6 of dorunend is set
  int (*init)(dparms*);              // 0, or nonzero with drc set (the call ends)
  DecodeLine (*line)(uint16_t alg);  // the decoder of one line of alg, asked after init (which may
                                     // change the code): 0 with the line at dcursv, or nonzero with drc set
};

constexpr DecoderFamily kDecoderFamilies[] = {
    {CCR_ALG_KTXMMR, CCR_ALG_MH_ALIGNED, true, false, dinitmmr, t4DecLine},  // dlinemmr checks its lines
    {CCR_ALG_ABIC, CCR_ALG_ABIC, false, false, dinitabic, abicDecLine},
    {CCR_ALG_JBIG3LA_LO, CCR_ALG_JBIG2L, false, false, dinitjbig, jbigDecLine},
};

// The family of alg, or null for a code no family has.
template <typename Family, size_t N>
const Family* familyOf(const Family (&families)[N], uint16_t alg) {
  for (const Family& f : families)
    if (alg >= f.lo && alg <= f.hi) return &f;
  return nullptr;
}

}  // namespace

extern "C" {

int ccrEin(eparms* e) {
  e->erc = CCR_E_INPUT;
  return e->ein_fct ? e->ein_fct(e) : -1;
}

int ccrEout(eparms* e) {
  e->erc = CCR_E_OUTPUT;
  return e->eout_fct ? e->eout_fct(e) : -1;
}

int ccrEany(eparms* e, uint16_t why) {
  e->erc = why;
  return e->eany_fct ? e->eany_fct(e) : -1;
}

int ccrDin(dparms* d) {
  d->drc = CCR_D_INPUT;
  return d->din_fct ? d->din_fct(d) : -1;
}

int ccrDout(dparms* d) {
  d->drc = CCR_D_OUTPUT;
  return d->dout_fct ? d->dout_fct(d) : -1;
}

int ccrDany(dparms* d, uint16_t why) {
  d->drc = why;
  return d->dany_fct ? d->dany_fct(d) : -1;
}

int erset(eparms* e) {
  clearFrom(e, e->ereset, offsetof(eparms, ecursv), offsetof(eparms, emaxlen),
            offsetof(eparms, ecomend) + sizeof e->ecomend);
  // The line-input state always starts afresh: a line left half-read by an earlier page
  // must not leak into this one.
  std::memset(&e->checkflag, 0, offsetof(eparms, efam) - offsetof(eparms, checkflag));
  blankLines(e->etembuf, e->eoncol);
  if (e->eoncol == 0) {
    e->erc = CCR_T4_WIDTH;
    return -1;
  }
  e->eoxmax = e->eoncol;
  if (e->ebuflen != 0 && e->ebuflen < 2u * e->eoncol + 16 && e->ebuflen < 2u * e->eincol + 26) {
    e->erc = CCR_RE_TOO_SMALL;
    return -1;
  }
  if (e->ebuf1 == nullptr || e->ebuf2 == nullptr) {
    e->erc = CCR_RE_TOO_SMALL;
    return -1;
  }
  e->eoptrend = e->ecbuf + 256;
  e->erl2w[0] = (e->ereset & CCR_RESET_RL2) ? 0x20 : 0;
  e->ereset &= CCR_RESET_REQUEST;
  e->eresv1 = e->eresv2 = 0;
  e->ehstsv = e->etembuf + 1;
  e->ecursv = e->ebuf1;
  return 0;
}

int drset(dparms* d) {
  clearFrom(d, d->dreset, offsetof(dparms, dbuflen), offsetof(dparms, dirtc),
            offsetof(dparms, dicntrtc) + sizeof d->dicntrtc);
  // The rest of the coder state and the line-output state start afresh as well.
  std::memset(&d->dtembuf, 0, offsetof(dparms, dcbuf) - offsetof(dparms, dtembuf));
  std::memset(&d->deof, 0, offsetof(dparms, dfam) - offsetof(dparms, deof));
  static const uint8_t kStart[8] = {0xFF, 0x7F, 0x3F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
  static const uint8_t kEnd[8] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
  std::memcpy(d->dbitss, kStart, 8);
  std::memcpy(d->dbitse, kEnd, 8);
  if (d->dbuf1 == nullptr || d->dbuf2 == nullptr) {
    d->drc = CCR_RE_TOO_SMALL;
    return -1;
  }
  if (d->dbuflen != 0 && (d->dbuflen <= 16 || (d->dbuflen - 16u) / 2 < d->dincol)) {
    d->drc = CCR_RE_TOO_SMALL;
    return -1;
  }
  if (d->dincol != 0) {
    d->dixmax = d->dincol;
  } else if (d->dbuflen != 0) {
    d->dixmax = static_cast<uint16_t>((d->dbuflen - 16u) / 2);
  } else {
    // Neither the width nor the buffer size is known: nothing bounds the decoded line.
    d->drc = CCR_RE_TOO_SMALL;
    return -1;
  }
  // Until the width is known the blank lines end at the buffer limit, so a first line
  // decoded against the white line finds no change before it.
  blankLines(d->dtembuf, d->dincol ? d->dincol : d->dixmax);
  d->dresv1 = d->dresv2 = 0;
  d->dhstsv = d->dtembuf + 1;
  d->dcursv = nullptr;
  d->dreset &= CCR_RESET_REQUEST;
  return 0;
}

void encline(eparms* e) noexcept {
  const bool init = e->ereset != 0 || e->erc != CCR_E_CONTINUE;
  if (init) {
    if (erset(e) != 0) return;
    e->eoptr = e->ecbuf;
    e->eichange = 1;
  }
  e->eiyval = 0;
  const EncoderFamily* f = familyOf(kEncoderFamilies, e->eoalg);
  if (!f) {
    e->erc = CCR_BAD_ALG;
    return;
  }
  if (init && f->init(e) != 0) return;
  const EncodeLine line = f->line(e->eoalg);
  int r;
  while ((r = readre(e)) == 1) {
    if (f->endFlag && (e->eirunend & 0x80)) {
      e->erc = CCR_T4_ENDFLAG;
      break;
    }
    if (line(e) != 0) return;  // its code stands: an error, a refusal or a stop
  }
  const bool inputEnded = r == 0 || e->checkflag == 0xFF;
  if (endPageAfterLoop(e, inputEnded)) f->term(e);
}

void decline(dparms* d) noexcept {
  if (decline_verbose) kmx::ccr::traceDparms(d);
  const bool init = d->dreset != 0 || d->drc != CCR_D_CONTINUE;
  if (init) {
    if (decline_verbose) kmx::ccr::traceLine("decline: starting initialization\n");
    if (drset(d) != 0) return;
    d->diptr = d->diptrend = d->dcbuf + sizeof d->dcbuf;
    d->dinumv = d->diyscale;
    d->dochange = 1;
    if (decline_verbose) kmx::ccr::traceLine("decline: done with initialization\n");
  }
  d->doyval = 0;
  // A resumed call first writes what the last one still owed (a split line, padding
  // lines, repetitions of the last decoded line).
  if (!init && writepending(d) != 0) return;
  const DecoderFamily* f = familyOf(kDecoderFamilies, d->dialg);
  if (!f) {
    d->drc = CCR_BAD_ALG;
    return;
  }
  if (init && f->init(d) != 0) return;
  const DecodeLine line = f->line(d->dialg);
  for (;;) {
    if (f->endFlag && (d->dorunend & 0x80)) {
      d->drc = CCR_D_LASTLINE;  // end flagged by the caller: nothing more is decoded
      return;
    }
    if (line(d) != 0) return;
    // A decoded line must be a well-formed run-end line before it is written (0x8510).
    if (f->checkLines && !(d->dorunend & 0x40) && checkre(d, 0) != 0) return;
    if (writere(d) != 0) return;
  }
}

}  // extern "C"
