// arith_stage.h: byte sinks and sources of the arithmetic coders over the coder blocks'
// staging areas: the encoder side puts coded bytes at eoptr and hands a full staging area
// to writecd; the decoder side takes bytes from diptr and refills through readcd. Both are
// used once per coded byte, never per pel. outputFailed() ends an encoder call whose
// hand-over failed.
#ifndef ANYB_CCR_ARITH_STAGE_H
#define ANYB_CCR_ARITH_STAGE_H

#include <stdint.h>

#include <initializer_list>

#include "arith_qm.h"
#include "ccr_int.h"

namespace kmx::ccr {

// Coded bytes into the encoder block's staging area. After a failed hand-over the bytes
// are dropped and failed() tells the line coder to stop.
class StageSink {
 public:
  explicit StageSink(eparms* e) : e_(e), p_(e->eoptr), end_(e->eoptrend) {}

  inline void put(uint8_t b) {
    if (p_ == end_) spill();
    *p_++ = b;
  }

  // Hands everything staged to the caller's buffer; false on failure.
  bool flush() {
    e_->eoptr = p_;
    if (!failed_ && writecd(e_) != 0) failed_ = true;
    p_ = e_->ecbuf;
    return !failed_;
  }

  // Leaves the staging position in the block.
  void park() { e_->eoptr = p_; }

  bool failed() const { return failed_; }

 private:
  void spill() {
    flush();
    end_ = e_->eoptrend;
  }

  eparms* e_;
  uint8_t* p_;
  uint8_t* end_;
  bool failed_ = false;
};

// Stops an encoder call after a failed hand-over of coded bytes; returns -1. A callback
// that asked to resume later cannot be honoured in the middle of the arithmetic code, so
// that request becomes an error.
inline int outputFailed(eparms* e) {
  if (e->erc == CCR_E_CONTINUE || e->erc == CCR_END) e->erc = CCR_E_OUTFAIL;
  return -1;
}

// Coded bytes from the decoder block's staging area, with one byte of push-back for the
// header reader.
class StageSource {
 public:
  explicit StageSource(dparms* d) : d_(d) {}

  inline bool next(uint8_t& b) {
    if (back_ >= 0) {
      b = static_cast<uint8_t>(back_);
      back_ = -1;
      return true;
    }
    if (d_->diptr >= d_->diptrend && !fill()) return false;
    b = *d_->diptr++;
    return true;
  }

  inline bool peek(uint8_t& b) {
    if (back_ >= 0) {
      b = static_cast<uint8_t>(back_);
      return true;
    }
    if (d_->diptr >= d_->diptrend && !fill()) return false;
    b = *d_->diptr;
    return true;
  }

  void pushBack(uint8_t b) { back_ = b; }

  // Why the last next()/peek() failed: the data ended, or the input callback refused.
  QmEnd why() const { return why_; }

 private:
  bool fill() {
    if (readcd(d_) != 0) {
      why_ = d_->drc == CCR_D_NODATA ? QmEnd::kTruncated : QmEnd::kRefused;
      return false;
    }
    if (d_->diptr >= d_->diptrend) {
      why_ = QmEnd::kTruncated;
      return false;
    }
    return true;
  }

  dparms* d_;
  int back_ = -1;
  QmEnd why_ = QmEnd::kNone;
};

// Picks the run-end buffer that is neither of the lines still needed as context.
inline uint16_t* freeBuffer(uint16_t* b1, uint16_t* b2, uint16_t* b3, const uint16_t* keep1,
                            const uint16_t* keep2) {
  for (uint16_t* b : {b1, b2, b3})
    if (b && b != keep1 && b != keep2) return b;
  return nullptr;
}

}  // namespace kmx::ccr

#endif  // ANYB_CCR_ARITH_STAGE_H
