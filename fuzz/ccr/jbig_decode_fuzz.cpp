// jbig_decode_fuzz.cpp: fuzz target of the JBIG template decoder (decline with a JBIG
// algorithm code). The input is a coded stream; the line width is taken from its header
// so that most inputs get past the width check, and decoding stops after a bounded number
// of lines, as a caller would.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "ccr.h"

namespace {

constexpr unsigned kMaxWidth = 4096;
constexpr unsigned kMaxLines = 2048;

struct Feed {
  const uint8_t* data;
  size_t size;
  size_t pos;
  unsigned lines;
};

int give(dparms* d) {
  auto* f = static_cast<Feed*>(d->duparms);
  const size_t n = f->size - f->pos < 97 ? f->size - f->pos : 97;
  d->dibuffer = const_cast<uint8_t*>(f->data + f->pos);
  d->dinused = 0;
  d->dinmax = static_cast<uint32_t>(n);
  f->pos += n;
  return 0;
}

int take(dparms* d) {
  auto* f = static_cast<Feed*>(d->duparms);
  f->lines += d->donvalid / (d->dowid ? d->dowid : 1);
  d->donvalid = 0;
  return f->lines >= kMaxLines ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  unsigned width = 64;
  if (size >= 8) width = (unsigned{data[6]} << 8) | data[7];
  if (width == 0 || width > kMaxWidth) width = 64;
  const size_t lineBytes = 2 * static_cast<size_t>(width) + 32;
  std::vector<uint16_t> b1(lineBytes / 2), b2(lineBytes / 2), b3(lineBytes / 2);
  std::vector<uint8_t> out((width + 7) / 8 * 8);
  Feed feed{data, size, 0, 0};
  dparms d;
  memset(&d, 0, sizeof d);
  d.dreset = CCR_RESET_GLUE;
  d.dialg = 0xFFFE;
  d.dbuf1 = b1.data();
  d.dbuf2 = b2.data();
  d.dbuf3 = b3.data();
  d.dbuflen = static_cast<uint16_t>(lineBytes);
  d.dincol = d.doncol = static_cast<uint16_t>(width);
  d.dowid = static_cast<uint16_t>((width + 7) / 8);
  d.dobuffer = out.data();
  d.donmax = static_cast<uint32_t>(out.size());
  d.din_fct = give;
  d.dout_fct = take;
  d.duparms = &feed;
  decline(&d);
  return 0;
}
