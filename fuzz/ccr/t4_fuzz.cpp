// t4_fuzz.cpp: the T.4/T.6 decoder (codes 0 to 6) over arbitrary coded bytes, with the
// output geometry, output form and input chunking taken from the first bytes.
//
// Input: [alg][width lo][width hi][flags][skip][coded bytes...]
//   flags bit 0-1 output form (0 raster, 1 run ends), bit 2 reverse video, bit 3 width
//   unknown, bits 4-5 input chunk (all, 1, 7, 64 bytes), bit 6 padding and repetition.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ccr.h"

namespace {

struct Env {
  const uint8_t* data;
  size_t size;
  size_t at;
  size_t chunk;
  size_t written;
};

int feed(dparms* d) {
  auto* env = static_cast<Env*>(d->duparms);
  size_t n = env->size - env->at;
  if (env->chunk && n > env->chunk) n = env->chunk;
  d->dibuffer = const_cast<uint8_t*>(env->data + env->at);
  d->dinused = 0;
  d->dinmax = static_cast<uint32_t>(n);
  env->at += n;
  return 0;
}

int drain(dparms* d) {
  static_cast<Env*>(d->duparms)->written += d->donvalid;
  d->donvalid = 0;
  return 0;
}

int stop(dparms*) { return -1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5 || size > 1 << 16) return 0;
  const uint16_t alg = data[0] % 7;
  const uint32_t width = 1 + ((data[1] | (data[2] << 8)) % 3000);
  const uint8_t flags = data[3];
  const size_t chunks[] = {0, 1, 7, 64};
  Env env{data + 5, size - 5, 0, chunks[(flags >> 4) & 3], 0};

  std::vector<uint16_t> b1(width + 8), b2(width + 8);
  std::vector<uint8_t> out(4096);
  dparms d{};
  d.dreset = CCR_RESET_GLUE;
  d.dialg = alg;
  d.dincol = (flags & 8) ? 0 : static_cast<uint16_t>(width);
  d.dbuf1 = b1.data();
  d.dbuf2 = b2.data();
  d.dbuflen = static_cast<uint16_t>(2 * width + 16);
  d.dorunend = flags & 1;
  d.dorv = (flags >> 2) & 1;
  d.dixskip = static_cast<uint16_t>((flags & 8) ? 0 : data[4] % (width + 1));
  if (flags & 0x40) {
    d.doypad = 2;
    d.dolftpad = 3;
    d.doyscale = 2;
    d.diyscale = 2;
  }
  d.dobuffer = out.data();
  d.donmax = static_cast<uint32_t>(out.size());
  d.doymax = 7;
  d.din_fct = feed;
  d.dout_fct = drain;
  d.dany_fct = stop;
  d.duparms = &env;
  // Resume after every seven output lines, as a filter does; a bounded number of calls.
  for (int call = 0; call < 10000; ++call) {
    decline(&d);
    if (d.drc != CCR_D_CONTINUE) break;
  }
  return 0;
}
