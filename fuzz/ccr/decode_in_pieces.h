// decode_in_pieces.h: the decoder block of the fuzz targets of the arithmetic decoders.
// The coded bytes are handed to decline in pieces of a fixed size, and the lines it writes
// are counted and dropped; decoding stops when the data runs out or after a bounded number
// of lines, as a caller would stop it.
#ifndef FUZZ_CCR_DECODE_IN_PIECES_H
#define FUZZ_CCR_DECODE_IN_PIECES_H

#include <stdint.h>
#include <string.h>

#include <vector>

#include "ccr.h"

namespace kmxfuzz {

constexpr unsigned kMaxWidth = 4096;
constexpr unsigned kMaxLines = 2048;

namespace detail {

struct Feed {
  const uint8_t* data;
  size_t size;
  size_t pos;
  size_t piece;
  unsigned lines;
};

inline int give(dparms* d) {
  auto* f = static_cast<Feed*>(d->duparms);
  const size_t n = f->size - f->pos < f->piece ? f->size - f->pos : f->piece;
  d->dibuffer = const_cast<uint8_t*>(f->data + f->pos);
  d->dinused = 0;
  d->dinmax = static_cast<uint32_t>(n);
  f->pos += n;
  return 0;
}

inline int take(dparms* d) {
  auto* f = static_cast<Feed*>(d->duparms);
  f->lines += d->donvalid / (d->dowid ? d->dowid : 1);
  d->donvalid = 0;
  return f->lines >= kMaxLines ? 1 : 0;
}

}  // namespace detail

// Decodes coded[0, size) with the algorithm code alg into lines of width pels (1 to
// kMaxWidth), handing the coded bytes over at most piece bytes at a time.
inline void decodeInPieces(uint16_t alg, unsigned width, const uint8_t* coded, size_t size, size_t piece) {
  const size_t lineBytes = 2 * static_cast<size_t>(width) + 32;
  std::vector<uint16_t> b1(lineBytes / 2), b2(lineBytes / 2), b3(lineBytes / 2);
  std::vector<uint8_t> out((width + 7) / 8 * 8);
  detail::Feed feed{coded, size, 0, piece, 0};
  dparms d;
  memset(&d, 0, sizeof d);
  d.dreset = CCR_RESET_GLUE;
  d.dialg = alg;
  d.dbuf1 = b1.data();
  d.dbuf2 = b2.data();
  d.dbuf3 = b3.data();  // the third line of the three-line JBIG templates
  d.dbuflen = static_cast<uint16_t>(lineBytes);
  d.dincol = d.doncol = static_cast<uint16_t>(width);
  d.dowid = static_cast<uint16_t>((width + 7) / 8);
  d.dobuffer = out.data();
  d.donmax = static_cast<uint32_t>(out.size());
  d.din_fct = detail::give;
  d.dout_fct = detail::take;
  d.duparms = &feed;
  decline(&d);
}

}  // namespace kmxfuzz

#endif
