/* ccr.h: the bilevel coder interface: parameter blocks eparms and dparms, the status
 * codes left in them, the algorithm codes, and the two entry points encline and decline.
 *
 * A caller owns one block per page being coded. It fills the caller fields, sets the
 * reset word, and calls encline/decline again and again; the coder keeps all of its
 * state in the block between calls and reports why it stopped in erc/drc.
 *
 * Divisions: algorithm codes; status codes; run-end lines; the family state (ccr_families.h);
 * the encoder block; the decoder block; entry points.
 */
#ifndef ANYB_CCR_CCR_H
#define ANYB_CCR_CCR_H

#include <stddef.h>
#include <stdint.h>

#include "kmxapi.h"

#ifdef __cplusplus
#define CCR_NOEXCEPT noexcept
#else
#define CCR_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- algorithm codes (eoalg, dialg); 0 to 6 equal compression_code 0 to 6 ---- */
#define CCR_ALG_KTXMMR 0     /* EOL+tag before the first two lines only, then 2-D, 6 EOL at the end */
#define CCR_ALG_G3_1D 1      /* modified Huffman, EOL before every line */
#define CCR_ALG_G3_2D_K2 2   /* two-dimensional, K = 2 */
#define CCR_ALG_G3_2D_K4 3   /* two-dimensional, K = 4 */
#define CCR_ALG_G4 4         /* T.6 */
#define CCR_ALG_T4_CALLER 5  /* line coder with the caller's K and end-of-line fields */
#define CCR_ALG_MH_ALIGNED 6 /* modified Huffman, byte-aligned lines, no EOL (TIFF compression 2) */
#define CCR_ALG_ABIC 0xFFFFu
#define CCR_ALG_JBIG2L 0xFFFEu     /* two-line template */
#define CCR_ALG_JBIG3L 0xFFFDu     /* three-line template */
#define CCR_ALG_JBIG2LA_LO 0xFFF9u /* 0xFFF9..0xFFFC: two-line, adaptive pel */
#define CCR_ALG_JBIG2LA_HI 0xFFFCu
#define CCR_ALG_JBIG3LA_LO 0xFFF3u /* 0xFFF3..0xFFF8: three-line, adaptive pel */
#define CCR_ALG_JBIG3LA_HI 0xFFF8u

/* ---- status codes (erc, drc). 0x4F0A and 0x8000 up are errors, except 0x9F00, 0xBF00 ---- */
#define CCR_E_CONTINUE 0x1F03u    /* encoder: stopped at eoymax; call again to resume */
#define CCR_D_CONTINUE 0x1501u    /* decoder: doymax lines written; call again to resume */
#define CCR_T4_EVENT 0x1F01u      /* enc: T.4 init without reset (eany_fct asked); dec: diymax reached */
#define CCR_T4_ENDFLAG 0x1F02u    /* enc: end of input flagged in eirunend; dec: init without reset */
#define CCR_D_LASTLINE 0x1F03u    /* decoder: last line finished after dorunend bit 7 */
#define CCR_E_INPUT 0x1400u       /* encoder: ein_fct called for input */
#define CCR_E_INLIMIT 0x1401u     /* encoder: eiymax input lines reached, eany_fct called */
#define CCR_D_INPUT 0x2000u       /* decoder: din_fct called for coded input */
#define CCR_D_OUTPUT 0x1500u      /* decoder: dout_fct called (buffer full or run-end line ready) */
#define CCR_E_OUTPUT 0x2100u      /* encoder: eout_fct called (coded buffer full) */
#define CCR_END 0x9F00u           /* end of page or stripe written / met */
#define CCR_E_END_PENDING 0xBF00u /* encoder: end written, coded bytes still in eobuffer */
#define CCR_RE_TOO_SMALL 0x4F0Au  /* run-end buffers too small for the line width */
#define CCR_D_NODATA 0x8008u      /* decoder: the input callback delivered no more coded bytes */
#define CCR_E_OUTFAIL 0x8108u     /* encoder: output indices inconsistent or no room made */
#define CCR_E_INUSED 0x8408u      /* input indices inconsistent / input ended */
#define CCR_E_INGEOM 0x8409u      /* eincol + eixskip > 8 * eiwid */
#define CCR_E_INWIDTH 0x840Au     /* eincol + eolftpad + eortpad != coded width */
#define CCR_E_INFORM 0x840Cu      /* input form 3 */
#define CCR_E_INODD 0x840Du       /* run-end input at an odd position or of odd length */
#define CCR_E_INCOL0 0x840Eu      /* eincol is 0 */
#define CCR_E_INDATA 0x840Fu      /* raster run end beyond the line data; bad caller run-end line */
#define CCR_D_OUTUSED 0x8508u     /* output indices inconsistent */
#define CCR_D_OUTGEOM 0x8509u     /* doncol + doxskip > 8 * dowid */
#define CCR_D_OUTPAD 0x850Au      /* dolftpad + dortpad > doncol */
#define CCR_D_OUTCOL 0x850Bu      /* dincol - dixskip < pels to write */
#define CCR_D_OUTFORM 0x850Cu     /* output form 3 */
#define CCR_D_OUTODD 0x850Du      /* run-end output at an odd position */
#define CCR_D_OUTROOM 0x850Eu     /* run-end output room odd */
#define CCR_D_BADLINE 0x8510u     /* decoded run-end line not well formed */
#define CCR_T4_WIDTH 0x8F09u      /* enc: eoncol is 0; dec: EOL at a position other than the width */
#define CCR_D_TOOLONG 0x8F0Au     /* dec: unknown width and the line outgrows the run-end buffer */
#define CCR_BAD_ALG 0x8F0Bu       /* unknown algorithm code */
#define CCR_T4_PAST 0x8F0Cu       /* coding runs past the width */
#define CCR_T4_SHORT 0x8F0Du      /* coding stops short of the width; glue: first read empty */
#define CCR_D_BADCODE 0x8F0Eu     /* dec: invalid code */
#define CCR_D_BADUNCMP 0x8F0Fu    /* dec: more than ten zeros in uncompressed mode */
#define CCR_D_EOLS 0x8F10u        /* dec: error after two or more EOL codes in a row */

/* Reset word bits (ereset, dreset): low byte = clearing offset; 0x1000 caller request;
 * 0x2000 sets the first byte of erl2w. The glue uses CCR_RESET_GLUE. */
#define CCR_RESET_REQUEST 0x1000u
#define CCR_RESET_RL2 0x2000u
#define CCR_RESET_GLUE 0x50FFu

/* ---- run-end lines ----
 * u16 words: byte count, three reserved words, ascending run ends (white first), then the
 * width at least three times. All-white width W: 16,0,0,0,W,W,W,W. */
#define CCR_RE_HEAD 4 /* words before the first run end */

struct eparms;
struct dparms;
struct F_FILE;

typedef int (*ccr_efct)(struct eparms*); /* 0: done, coder goes on; else the coder stops */
typedef int (*ccr_dfct)(struct dparms*);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* Per-family working state of the arithmetic coders (JBIG, ABIC). */
#include "ccr_families.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- encoder block ---- */
typedef struct eparms {
  /* head: caller fields */
  uint16_t enbytes; /* reserved, not read */
  uint16_t erc;     /* status code; the caller leaves CCR_E_CONTINUE to resume */
  uint16_t eresv1, eresv2;
  uint16_t ereset;   /* reset request word */
  uint8_t eichange;  /* input change flags: bit 7 end, bits 2/1 discard partial line, any: recheck */
  uint8_t eirunend;  /* bits 0-1 input form (0 raster, 1 run ends in buffer, 2 run ends via ein_fct);
                        bit 7 end of input (T.4 family) */
  uint8_t* eibuffer; /* input buffer */
  uint32_t einused;  /* bytes consumed */
  uint32_t einmax;   /* bytes valid */
  uint8_t* eobuffer; /* coded output buffer */
  uint32_t eonvalid; /* coded bytes waiting */
  uint32_t eonmax;   /* capacity */
  uint16_t* ebuf1;   /* run-end line buffers */
  uint16_t* ebuf2;
  uint16_t ebuflen;  /* bytes of each (0: not checked) */
  uint16_t eincol;   /* pels taken from each input line */
  uint16_t eoncol;   /* coded width */
  uint16_t eiwid;    /* bytes per raster input line */
  uint16_t* ecursv;  /* coder: current run-end line */
  uint16_t eixskip;  /* pels skipped at the start of each raster line */
  uint16_t eiyskip;  /* input lines skipped first */
  uint16_t eiyscale; /* one line coded of every eiyscale */
  uint16_t eiymax;   /* input line limit (0: none) */
  uint16_t edumT;
  uint16_t eoyscale; /* each input line coded eoyscale times (T.4 family) */
  uint16_t eoymax;   /* coded lines at which a T.4 call stops with CCR_E_CONTINUE */
  uint16_t eoypad;   /* blank lines before the first input line */
  uint16_t eolftpad, eortpad;
  uint8_t eopadclr;  /* padding colour, 0 white 1 black */
  uint8_t eorv;      /* reverse video */
  uint16_t eoalg;    /* algorithm code */
  uint16_t eok;      /* T.4: K factor (0xFFFF: no 1-D lines after the first) */
  uint16_t eofrqeol; /* T.4: lines between EOL codes before 2-D lines (0xFFFF: none) */
  uint16_t eortc;    /* T.4: EOL codes at the end of the page */
  uint16_t eombpl;   /* minimum coded bits per line */
  uint8_t eoalign1, eoalign2;
  uint16_t edumn;
  ccr_efct ein_fct, eout_fct, eany_fct;
  void* euparms;   /* the caller's own data */
  uint16_t* ebuf3; /* third run-end buffer (JBIG) */

  /* working state; reset clears from emaxlen (with 0x50FF) up to ecomend */
  uint16_t einrow;  /* lines in the image (caller sets it for JBIG) */
  uint16_t emaxlen; /* longest run-end line seen, bytes */
  uint16_t eiyval;  /* input lines taken in this call */
  uint16_t eoyval;  /* coded lines */
  uint16_t eoxmax;  /* coded width */
  uint16_t einumv;
  uint16_t eonumv;    /* remaining repetitions of the current line */
  uint16_t eoyk;      /* lines since the last 1-D line */
  uint16_t eoyeol;    /* lines since the last EOL code */
  uint8_t eeol;       /* current line one-dimensional */
  uint8_t emh;        /* modified Huffman: 12-bit EOL without tag */
  uint16_t* ehstsv;   /* reference line */
  uint8_t* eoptr;     /* staging position */
  uint8_t* eoptrend;  /* staging end */
  uint8_t* eoptrst;   /* start of the current line (minimum line length) */
  uint64_t eodatasvw; /* bit accumulator, bits left-aligned */
  uint32_t eonumsvw;  /* bits in the accumulator */
  uint32_t eonumstw;  /* bits written since eoptrst */
  uint32_t eominw;    /* minimum bits per line */
  uint8_t erl2w[4];
  uint16_t ecomend;
  uint16_t etembuf[11]; /* the blank lines: black at 0, white at 1 */
  const void* ewrladdr; /* white and black code tables */
  const void* ebrladdr;
  const void* eresrv;
  uint8_t cbufdum[4]; /* slack before the staging area */
  uint8_t ecbuf[259]; /* 256-byte staging area for coded bytes, and slack */
  uint8_t ecbufend;

  /* line-input state */
  uint8_t checkflag;  /* 0; 1 restart the line; 0xFF end flagged */
  uint8_t format;     /* input form */
  uint8_t inprog;     /* a line is partly built */
  uint8_t pclr;       /* colour so far in the line being built */
  uint32_t svneeded;  /* bytes of the current input line consumed so far */
  uint32_t svlim;     /* bytes of the current input line */
  uint16_t* svopt;    /* next run end of the line being built */
  uint16_t pelsdone;  /* pels of the line converted so far */
  uint16_t svdel;     /* run-end input: words of the caller's line read */
  uint16_t svwre;     /* run-end input: words of the caller's line */
  uint16_t svrv;      /* run-end input: colour parity of the caller's line */
  uint16_t svprev;    /* run-end input: last caller run end */
  uint16_t svneededw; /* writecd: staged bytes still to hand out */
  uint8_t* svipt;     /* writecd: where they start */

  union {
    struct ccr_abic_state abic;
    struct ccr_jbig_state jbig;
  } efam;
} eparms;

/* ---- decoder block ---- */
typedef struct dparms {
  uint16_t dnbytes; /* reserved, not read */
  uint16_t drc;     /* status code; the caller leaves CCR_D_CONTINUE to resume */
  uint16_t dresv1, dresv2;
  uint16_t dreset;
  uint8_t dochange;  /* output change flags: bit 7 end, bits 3/1 line control, any: recheck */
  uint8_t dorunend;  /* bits 0-1 output form (0 raster, 1 run ends in buffer, 2 via dout_fct);
                        bit 6 no run-end check; bit 7 end (T.4 family) */
  uint8_t* dibuffer; /* coded input */
  uint32_t dinused;
  uint32_t dinmax;
  uint8_t* dobuffer; /* output */
  uint32_t donvalid;
  uint32_t donmax;
  uint16_t* dbuf1;
  uint16_t* dbuf2;
  uint16_t dbuflen;
  uint16_t dincol;   /* coded width (0: not known) */
  uint16_t doncol;   /* output pels per line, padding included (0: derived) */
  uint16_t dowid;    /* bytes per output raster line (0: derived) */
  uint16_t* dcursv;  /* coder: current decoded line */
  uint16_t dixskip;  /* decoded pels skipped at the start of each line */
  uint16_t diyskip;  /* decoded lines skipped first */
  uint16_t diyscale; /* one of every diyscale decoded lines written */
  uint16_t diymax;   /* decoded line limit (T.4; 0 none) */
  uint16_t doxskip;  /* bits skipped at the start of each output line */
  uint16_t doyscale; /* each written line repeated */
  uint16_t doymax;   /* output lines per call */
  uint16_t doypad;   /* blank lines first */
  uint16_t dolftpad, dortpad;
  uint8_t dopadclr;
  uint8_t dorv;
  uint16_t dialg;
  uint16_t dreservedBG, ddum2;
  ccr_dfct din_fct, dout_fct, dany_fct;
  void* duparms;
  uint16_t* dbuf3; /* third run-end buffer (JBIG) */

  /* working state; reset clears from dirtc (with 0x50FF) up to dicntrtc */
  uint16_t dirtc; /* EOL codes seen in a row */
  uint16_t ddum1;
  uint64_t didatasvw; /* bit accumulator, bits left-aligned */
  uint8_t* diptr;     /* staging position */
  uint8_t* diptrend;  /* staging end */
  uint16_t* dhstsv;   /* reference line */
  uint16_t dmaxlen;   /* longest line seen, bytes */
  uint16_t diyval;    /* decoded lines */
  uint16_t doyval;    /* output lines in this call */
  uint16_t dixmax;    /* decoded width / run-end limit */
  uint16_t doyskip;
  uint16_t dinumv;
  uint8_t deol;      /* next line one-dimensional */
  uint8_t dmh;       /* modified Huffman EOLs (no tag bit) */
  uint16_t duncmp;   /* uncompressed-mode entries */
  uint16_t dicntrtc; /* EOL codes that end a page */
  uint16_t dtembuf[10];
  uint8_t dbitss[8], dbitse[8];
  uint16_t ddum5;
  const void* dwrladdr;
  const void* dbrladdr;
  const void* dnxtrladdr;
  uint16_t* dsvA1;
  uint32_t dibits; /* bits valid in didatasvw */
  uint32_t leftguard;
  uint8_t dcbuf[256]; /* coded-byte staging */
  uint8_t deof;       /* coded data ended; zero bits are supplied past the end */
  uint8_t dbroken;    /* a line was abandoned inside; a resume fails */
  int32_t dpadbits;   /* bits of didatasvw that lie past the end of the data */

  /* line-output state */
  uint16_t ct;      /* repetitions of the current line still to write */
  uint8_t lineflag; /* the current line is to be written */
  uint8_t checkflag;
  uint8_t format;
  uint8_t inprog;    /* a line is partly written */
  uint16_t ipels;    /* decoded pels written per line */
  uint32_t svneeded; /* bytes of the current output line written */
  uint32_t svlim;    /* bytes of the current output line */
  uint16_t* padline; /* the line being written (a blank line or dcursv) */

  union {
    struct ccr_abic_state abic;
    struct ccr_jbig_state jbig;
  } dfam;
} dparms;

/* ---- entry points ---- */

/* Encodes lines until the input ends, a limit is reached, a callback stops it or an
 * error occurs. The outcome is in e->erc. */
KMX_API void encline(eparms* e) CCR_NOEXCEPT;

/* Decodes lines likewise; the outcome is in d->drc. */
KMX_API void decline(dparms* d) CCR_NOEXCEPT;

/* Decoder trace switch and the trace file once open. */
KMX_API extern int decline_verbose;
KMX_API extern struct F_FILE* ccr_verbose_file;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ANYB_CCR_CCR_H */
