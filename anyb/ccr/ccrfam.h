/* ccrfam.h: working state of the arithmetic coder families kept in the coder blocks
 * (eparms.efam, dparms.dfam): the JBIG template coders and the ABIC coder.
 *
 * The JBIG/ABIC coders own this file and may change these records freely; the T.4/T.6
 * coders, the line input and output and the dispatch never look inside them.
 */
#ifndef ANYB_CCR_CCRFAM_H
#define ANYB_CCR_CCRFAM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* JBIG (T.82 single stripe) coder registers and context states. */
struct ccr_jbig_state {
  uint32_t Ckeep;   /* C register */
  uint32_t Akeep;   /* A register */
  uint32_t sc_keep; /* pending 0xFF bytes */
  int32_t ct_keep;  /* CT */
  int32_t OutByte;  /* byte held back for a carry (-1: none yet) */
  uint16_t dcurrow; /* decoder: lines decoded */
  uint16_t dtotrow; /* decoder: lines in the image */
  uint8_t tpbon;    /* typical prediction on */
  uint8_t old_lntp; /* previous line's typical-prediction state */
  uint8_t at_lag;   /* adaptive pel offset */
  uint8_t jdum;
  uint8_t* NextJBIGctxt;    /* next-context table, allocated at set-up */
  const void* jbig_ad;      /* probability table */
  uint16_t CurDQVMPS[1024]; /* per context: 2*Qe with the MPS in bit 0 */
  uint8_t QIndex[1024];     /* per context: state index */
};

/* ABIC coder registers and context states. */
struct ccr_abic_state {
  uint32_t Ckeep;
  uint16_t Akeep;
  uint16_t Contextkeep; /* context at the end of the last line */
  uint16_t OutByte;     /* byte held back for a carry */
  uint8_t InMask;       /* decoder: next bit to read */
  uint8_t WasStuff;     /* decoder: current byte was 0xFF */
  uint16_t CurDQVMPS[128];
  uint8_t QIndex[128];
};

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ANYB_CCR_CCRFAM_H */
