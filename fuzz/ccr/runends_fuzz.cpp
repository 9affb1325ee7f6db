// runends_fuzz.cpp: the encoders over caller run-end lines (input form 1) made of
// arbitrary words, and the run-end to raster conversion over arbitrary encline buffers.
//
// Input: [alg][width lo][width hi][flags][run-end bytes...]
//   flags bit 0 reverse video, bits 1-2 chunk (all, 2, 6, 100 bytes), bit 3 margins.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ccr.h"
#include "ra2re.h"

namespace {

struct Env {
  std::vector<uint8_t> data;  // even-aligned copy of the input
  size_t at;
  size_t chunk;
};

int feed(eparms* e) {
  auto* env = static_cast<Env*>(e->euparms);
  size_t n = env->data.size() - env->at;
  if (env->chunk && n > env->chunk) n = env->chunk;
  e->eibuffer = env->data.data() + env->at;
  e->einused = 0;
  e->einmax = static_cast<uint32_t>(n);
  env->at += n;
  return 0;
}

int sink(eparms* e) {
  e->eonvalid = 0;
  return 0;
}

int stop(eparms*) { return -1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 1 << 16) return 0;
  const uint16_t algs[] = {0, 1, 2, 3, 4, 6};
  const uint16_t alg = algs[data[0] % 6];
  const uint32_t width = 1 + ((data[1] | (data[2] << 8)) % 3000);
  const uint8_t flags = data[3];
  const size_t chunks[] = {0, 2, 6, 100};
  Env env;
  env.data.assign(data + 4, data + size);
  if (env.data.size() & 1) env.data.pop_back();
  env.at = 0;
  env.chunk = chunks[(flags >> 1) & 3];

  std::vector<uint16_t> b1(width + 8), b2(width + 8);
  std::vector<uint8_t> out(512);
  eparms e{};
  e.ereset = CCR_RESET_GLUE;
  e.eoalg = alg;
  e.eirunend = 1;
  e.eorv = flags & 1;
  const uint16_t pad = (flags & 8) ? static_cast<uint16_t>(width / 4) : 0;
  e.eoncol = static_cast<uint16_t>(width);
  e.eincol = static_cast<uint16_t>(width - pad);
  e.eolftpad = pad;
  e.eixskip = static_cast<uint16_t>(data[0] >> 3);
  e.ebuf1 = b1.data();
  e.ebuf2 = b2.data();
  e.ebuflen = static_cast<uint16_t>(2 * width + 16);
  e.eobuffer = out.data();
  e.eonmax = static_cast<uint32_t>(out.size());
  e.ein_fct = feed;
  e.eout_fct = sink;
  e.eany_fct = stop;
  e.euparms = &env;
  encline(&e);

  // The same words as an encline buffer back to a row.
  std::vector<uint16_t> words((size - 4) / 2 + 4, 0);
  std::memcpy(words.data(), data + 4, (size - 4) & ~size_t{1});
  if (words[0] > 2 * (words.size())) words[0] = static_cast<uint16_t>(2 * words.size());
  std::vector<uint8_t> row(65536 / 8 + 1);
  ReallyBasicEnclineBuffer2RasterLine(reinterpret_cast<const RLBufferHeader*>(words.data()), row.data());
  return 0;
}
