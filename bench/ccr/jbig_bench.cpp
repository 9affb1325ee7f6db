// jbig_bench.cpp: speed and size of the JBIG template coders and the ABIC coder on an A4
// page at 300 dpi (2480 x 3508 pels, coder_pages.h): a text page, a page halftoned by error
// diffusion, one by ordered dither and random noise.
// The two- and three-line template benchmarks run jbigkit's library (libjbig) in-process
// on the same page beside ours: the same template, one layer, one stripe, no typical
// prediction (what pbmtojbg -q -p 64|0 writes). Coder against coder: every buffer is made
// once, outside the timed region, the page is coded from its rows in place and decoded
// into one page-sized buffer, and the two sides run alternately in one loop.
//   counters: bytes (ours), Mpel/s, and beside jbigkit: jbigkit_bytes, ours_ms/ours_min
//   and jbigkit_ms/jbigkit_min (median and minimum of the rounds), speedup and
//   speedup_min (jbigkit / ours: above 1, ours is faster), load1 (load average); the label
//   compares our stream with jbigkit's: "identical" or the first differing offset.
#include <benchmark/benchmark.h>

extern "C" {  // jbig.h declares C functions without saying so
#include <jbig.h>
}

#include <stdio.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "coder_pages.h"
#include "jbig_harness.h"
#include "side_by_side.h"

namespace {

using jbigtest::Bitmap;

// The page as a bitmap (coder_pages.h); empty when netpbm is missing.
const Bitmap& page(int which) {
  static std::map<int, Bitmap> pages;
  auto it = pages.find(which);
  if (it == pages.end()) {
    const ccrtest::Page& p = ccrtest::coderPage(static_cast<ccrtest::CoderPage>(which));
    Bitmap b;
    b.w = p.width;
    b.h = p.rows;
    b.bits = p.bits;
    it = pages.emplace(which, std::move(b)).first;
  }
  return it->second;
}

const char* pageName(int which) { return ccrtest::coderPageName(static_cast<ccrtest::CoderPage>(which)); }

// ---- jbigkit's library in-process ----
// The stream pbmtojbg -q -s 100000 -m 0 -p 64|0 writes: one layer, one stripe, no typical
// or deterministic prediction, the adaptive pel at its default place.
void collect(unsigned char* start, size_t len, void* file) {
  auto* out = static_cast<std::vector<uint8_t>*>(file);
  out->insert(out->end(), start, start + len);
}

// Codes the page into `out` (emptied first; its capacity is kept).
void jbigkitEncode(const Bitmap& img, bool twoLine, std::vector<uint8_t>& out) {
  out.clear();
  unsigned char* planes[1] = {const_cast<unsigned char*>(img.bits.data())};
  jbg_enc_state s;
  jbg_enc_init(&s, img.w, img.h, 1, planes, collect, &out);
  jbg_enc_layers(&s, 0);
  jbg_enc_options(&s, 0, twoLine ? JBG_LRLTWO : 0, img.h, 0, 0);
  jbg_enc_out(&s);
  jbg_enc_free(&s);
}

// Decodes a whole stream; the page stays in jbigkit's state (same pels as `img`?).
bool jbigkitDecode(const std::vector<uint8_t>& data, const Bitmap* img) {
  jbg_dec_state s;
  jbg_dec_init(&s);
  size_t used = 0;
  bool same = jbg_dec_in(&s, const_cast<unsigned char*>(data.data()), data.size(), &used) == JBG_EOK;
  if (same && img) {
    Bitmap b;
    b.w = static_cast<unsigned>(jbg_dec_getwidth(&s));
    b.h = static_cast<unsigned>(jbg_dec_getheight(&s));
    const unsigned char* bits = jbg_dec_getimage(&s, 0);
    b.bits.assign(bits, bits + jbg_dec_getsize(&s));
    same = b.samePels(*img);
  }
  benchmark::DoNotOptimize(jbg_dec_getimage(&s, 0));
  jbg_dec_free(&s);
  return same;
}

void setCounters(benchmark::State& state, const Bitmap& img, size_t bytes) {
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["Mpel/s"] = benchmark::Counter(static_cast<double>(img.w) * img.h / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// args: page (0 text, 1 halftone by error diffusion, 2 ordered dither, 3 noise), algorithm code as a
// positive number (1 ABIC, 2 two-line, 3 three-line, 5 two-line with the adaptive pel 6 pels left).
uint16_t alg(int64_t code) { return static_cast<uint16_t>(-code); }

bool jbigkitPeer(uint16_t a) { return a == 0xFFFE || a == 0xFFFD; }

// Our encoder block over a copy of the page made once, coding into an output buffer large
// enough for the whole stream, so no callback runs inside the timed region.
struct OurEncoder {
  std::vector<uint8_t> raster;
  std::vector<uint16_t> b1, b2, b3;
  std::vector<uint8_t> obuf;
  eparms fresh{}, e{};
  OurEncoder(const Bitmap& img, uint16_t a) : raster(img.bits), obuf(2 * img.bits.size() + 65536) {
    const size_t lineBytes = 2 * static_cast<size_t>(img.w) + 32;
    b1.assign(lineBytes / 2, 0);
    b2.assign(lineBytes / 2, 0);
    b3.assign(lineBytes / 2, 0);
    fresh.ereset = CCR_RESET_GLUE;
    fresh.eoalg = a;
    fresh.eibuffer = raster.data();
    fresh.einmax = static_cast<uint32_t>(raster.size());
    fresh.eiwid = static_cast<uint16_t>(img.bpl());
    fresh.eincol = fresh.eoncol = static_cast<uint16_t>(img.w);
    fresh.eobuffer = obuf.data();
    fresh.eonmax = static_cast<uint32_t>(obuf.size());
    fresh.ebuf1 = b1.data();
    fresh.ebuf2 = b2.data();
    fresh.ebuf3 = b3.data();
    fresh.ebuflen = static_cast<uint16_t>(lineBytes);
    fresh.einrow = static_cast<uint16_t>(img.h);
    fresh.ein_fct = jbigtest::endInput;
    fresh.eout_fct = [](eparms*) { return -1; };  // the buffer holds the whole stream
  }
  void encode() {
    e = fresh;
    encline(&e);
  }
  bool ok() const { return e.erc != CCR_E_CONTINUE && e.eonvalid < obuf.size(); }
};

void BM_Encode(benchmark::State& state) {
  const Bitmap& img = page(static_cast<int>(state.range(0)));
  if (img.w == 0) return state.SkipWithError("netpbm is not installed");
  const uint16_t a = alg(state.range(1));
  const bool peer = jbigkitPeer(a);
  OurEncoder ours(img, a);
  std::vector<uint8_t> theirs;
  theirs.reserve(2 * img.bits.size() + 65536);
  ccrbench::SideBySide times("jbigkit");
  for (auto _ : state) {
    if (!peer) {
      ours.encode();
      continue;
    }
    times.round(
        state, [&] { ours.encode(); }, [&] { jbigkitEncode(img, a == 0xFFFE, theirs); });
    benchmark::DoNotOptimize(ours.obuf.data());
  }
  if (!ours.ok()) state.SkipWithError("our encoder did not end the page");
  setCounters(state, img, ours.e.eonvalid);
  std::string label = pageName(static_cast<int>(state.range(0)));
  if (peer) {
    times.report(state);
    state.counters["jbigkit_bytes"] = static_cast<double>(theirs.size());
    label += ", " + ccrbench::compareBytes(ours.obuf.data(), ours.e.eonvalid, theirs.data(), theirs.size());
  }
  state.SetLabel(label);
}

void BM_Decode(benchmark::State& state) {
  const Bitmap& img = page(static_cast<int>(state.range(0)));
  if (img.w == 0) return state.SkipWithError("netpbm is not installed");
  const uint16_t a = alg(state.range(1));
  const bool peer = jbigkitPeer(a);
  const jbigtest::Coded c = jbigtest::encodePage(img, a, -1, 1 << 16);
  // Our decoder block: the whole stream at once, the lines straight into one page-sized
  // buffer (the output callback is never reached).
  const unsigned bpl = img.bpl();
  const size_t lineBytes = 2 * static_cast<size_t>(img.w) + 32;
  std::vector<uint16_t> b1(lineBytes / 2), b2(lineBytes / 2), b3(lineBytes / 2);
  std::vector<uint8_t> out(static_cast<size_t>(bpl) * (img.h + 1) + 16);
  jbigtest::DecodeState src{nullptr, 0, img.h, &c.data, 0, c.data.size(), SIZE_MAX};
  dparms fresh{};
  fresh.dreset = CCR_RESET_GLUE;
  fresh.dialg = a;
  fresh.dobuffer = out.data();
  fresh.donmax = static_cast<uint32_t>(out.size());
  fresh.doymax = static_cast<uint16_t>(img.h);
  fresh.dbuf1 = b1.data();
  fresh.dbuf2 = b2.data();
  fresh.dbuf3 = b3.data();
  fresh.dbuflen = static_cast<uint16_t>(lineBytes);
  fresh.dincol = fresh.doncol = static_cast<uint16_t>(img.w);
  fresh.dowid = static_cast<uint16_t>(bpl);
  fresh.din_fct = jbigtest::giveCoded;
  fresh.dout_fct = ccrtest::decOutRefuse;
  fresh.duparms = &src;
  dparms d{};
  auto ours = [&] {
    d = fresh;
    src.fed = 0;
    decline(&d);
  };
  ours();
  Bitmap got;
  got.w = img.w;
  got.h = img.h;
  got.bits.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(bpl) * img.h);
  if (d.donvalid < bpl * img.h || !got.samePels(img)) state.SkipWithError("decoded page differs");
  // jbigkit decodes its own stream of the page.
  std::vector<uint8_t> theirStream;
  if (peer) jbigkitEncode(img, a == 0xFFFE, theirStream);
  if (peer && !jbigkitDecode(theirStream, &img)) state.SkipWithError("jbigkit decoded page differs");
  ccrbench::SideBySide times("jbigkit");
  for (auto _ : state) {
    if (!peer) {
      ours();
      continue;
    }
    times.round(state, ours, [&] { jbigkitDecode(theirStream, nullptr); });
    benchmark::DoNotOptimize(out.data());
  }
  setCounters(state, img, c.data.size());
  if (peer) times.report(state);
  state.SetLabel(pageName(static_cast<int>(state.range(0))));
}

void codes(benchmark::internal::Benchmark* b) {
  for (int p : {0, 1, 2, 3})
    for (int code : {2, 3, 5, 1}) b->Args({p, code});
  b->Unit(benchmark::kMillisecond)->MinTime(1.0);
}

BENCHMARK(BM_Encode)->Apply(codes);
BENCHMARK(BM_Decode)->Apply(codes);

}  // namespace

BENCHMARK_MAIN();
