/* ccr_families.h: working state of the arithmetic coder families kept in the coder blocks
 * (eparms.efam, dparms.dfam): the JBIG template coders and the ABIC coder, and the status
 * codes of their own.
 *
 * The JBIG/ABIC coders own this file and may change these records freely; the T.4/T.6
 * coders, the line input and output and the dispatch never look inside them. The coders
 * allocate nothing: every register and context state lives here, so a block can be
 * abandoned at any point without leaking.
 */
#ifndef ANYB_CCR_CCR_FAMILIES_H
#define ANYB_CCR_CCR_FAMILIES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of the arithmetic coder families (errors, like every code from 0x8000 up).
 * A stream that runs out before its end-of-stripe marker leaves CCR_D_NODATA (ccr.h). */
#define CCR_JBIG_BADSTREAM 0x8F11u /* decoder: JBIG header or marker not accepted */
#define CCR_JBIG_ROWS 0x8F12u      /* encoder: lines coded disagree with einrow (or einrow 0) */
#define CCR_ABIC_WIDTH 0x8F13u     /* decoder: the ABIC line width dincol is 0 */

/* Words of one packed row of the JBIG coders: a white word, the pels of the widest line
 * (65535, 64 a word, pel 0 in the top bit of the second word, 1 black), then two white
 * words, so that reads a little before the first pel or past the width see white. */
#define CCR_JBIG_ROW_WORDS 1027

/* JBIG (T.82 single stripe) coder registers and context states. */
struct ccr_jbig_state {
  uint32_t Ckeep;     /* C register */
  uint32_t Akeep;     /* A register */
  uint32_t sc_keep;   /* encoder: pending 0xFF bytes */
  int32_t ct_keep;    /* CT */
  int32_t OutByte;    /* encoder: byte held back for a carry (-1: none yet) */
  uint32_t dcurrow;   /* lines coded or decoded so far */
  uint32_t dtotrow;   /* lines in the image (encoder: einrow at set-up) */
  uint16_t width;     /* pels per line (XD) */
  uint8_t tpbon;      /* decoder: typical prediction on */
  uint8_t old_lntp;   /* decoder: previous line's typical-prediction state */
  uint8_t at_lag;     /* adaptive pel offset on the current line (0: default place) */
  uint8_t three_line; /* three-line template */
  uint8_t dataend;    /* decoder: how the coded data ended (kmx::ccr::QmEnd) */
  /* which of the packed rows holds the line being coded (the two before it in the ring
   * hold the lines above) */
  uint8_t row_cur;
  uint16_t* above1;         /* the line above the current one */
  uint16_t* above2;         /* the line two above (three-line template) */
  uint16_t white[8];        /* the white line above the first line */
  uint16_t CurDQVMPS[1024]; /* per context: 2*Qe with the MPS in bit 0 */
  uint8_t QIndex[1024];     /* per context: state index */
  /* The line being coded and the two above it as packed rows: each line is packed once,
   * when it is coded, and serves as a line above for the next two lines. */
  uint64_t rows[3][CCR_JBIG_ROW_WORDS];
};

/* ABIC coder registers and context states. */
struct ccr_abic_state {
  uint32_t Ckeep;       /* encoder: top of the interval with marker; decoder: code register */
  uint16_t Akeep;       /* interval size */
  uint16_t Contextkeep; /* context of the next pel */
  uint16_t OutByte;     /* encoder: byte held back for a carry */
  uint8_t InMask;       /* decoder: next bit to read in InByte (0: load a byte) */
  uint8_t WasStuff;     /* decoder: InByte is 0xFF, so the next byte starts with a carry bit */
  uint8_t InByte;       /* decoder: the byte being read */
  uint8_t skip;         /* encoder: leading bytes still to drop */
  uint16_t width;       /* pels per line */
  uint16_t* above;      /* the line above the current one */
  uint16_t white[8];    /* the white line above the first line */
  uint16_t CurDQVMPS[128];
  uint8_t QIndex[128];
};

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ANYB_CCR_CCR_FAMILIES_H */
