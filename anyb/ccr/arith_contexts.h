// arith_contexts.h: what the two adaptive binary arithmetic coders share: the per-context
// state with its updates, and the coding of a run of white pels in context 0. ABIC
// (arith_abic.h) and the QM coder of JBIG (arith_qm.h) each give their constants and
// tables as a traits class:
//
//   kMinInterval   the interval size at or above which a coded pel needs no renormalisation
//   qe(s)          Qe of state s
//   nextMps(s)     the state after an MPS that renormalised
//   nextLps(s)     the state after an LPS
//   switchesMps(s) 1 when an LPS in state s switches the more probable symbol
//
// Per-context state is one 16-bit word, 2*Qe with the more probable symbol in bit 0, beside
// a byte holding the state index: coding a pel that needs no renormalisation reads one word.
#ifndef ANYB_CCR_ARITH_CONTEXTS_H
#define ANYB_CCR_ARITH_CONTEXTS_H

#include <stdint.h>

#include "arith_runs.h"

namespace kmx::ccr {

template <class Traits>
struct ArithContexts {
  uint16_t* word;  // 2*Qe of the context's state, MPS in bit 0
  uint8_t* index;  // state index

  // Every one of the first `count` contexts in state 0 with MPS 0 (white).
  void reset(unsigned count) const {
    for (unsigned i = 0; i < count; ++i) {
      word[i] = static_cast<uint16_t>(Traits::qe(0) << 1);
      index[i] = 0;
    }
  }

  // After an MPS that needed renormalisation.
  KMX_CCR_PEL void afterMps(unsigned cx) const {
    const unsigned s = Traits::nextMps(index[cx]);
    index[cx] = static_cast<uint8_t>(s);
    word[cx] = static_cast<uint16_t>((Traits::qe(s) << 1) | (word[cx] & 1));
  }

  // After an LPS: the next state, the MPS switched where the table says so.
  KMX_CCR_PEL void afterLps(unsigned cx) const {
    const unsigned s = index[cx];
    const unsigned mps = (word[cx] & 1) ^ Traits::switchesMps(s);
    const unsigned n = Traits::nextLps(s);
    index[cx] = static_cast<uint8_t>(n);
    word[cx] = static_cast<uint16_t>((Traits::qe(n) << 1) | mps);
  }
};

// Codes `n` white pels in context 0 of `st` for an encoder whose interval size is `a`: the
// same as n calls of encodeOne() (which codes one white pel in context 0), but the pels
// that leave the interval at kMinInterval or more only shrink it. Returns n, or 0 when
// white is not the context's MPS (the pels are then coded one by one).
template <class Traits, class EncodeOne>
KMX_CCR_PEL unsigned arithEncodeWhiteRun(const ArithContexts<Traits>& st, uint32_t& a, unsigned n,
                                         EncodeOne&& encodeOne) {
  if (st.word[0] & 1) return 0;
  unsigned left = n;
  while (left) {
    const uint32_t qe = st.word[0] >> 1;
    const uint32_t fit = (a - Traits::kMinInterval) / qe;
    if (fit >= left) {
      a -= left * qe;
      break;
    }
    a -= fit * qe;
    left -= fit;
    encodeOne();  // this one renormalises
    --left;
  }
  return n;
}

}  // namespace kmx::ccr

#endif  // ANYB_CCR_ARITH_CONTEXTS_H
