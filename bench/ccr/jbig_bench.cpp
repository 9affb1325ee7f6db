// jbig_bench.cpp: speed and size of the JBIG template coders and the ABIC coder on an A4
// page at 300 dpi (2480 x 3508 pels): a text page, a page halftoned by error diffusion and
// one by ordered dither, made with netpbm. The two- and three-line template benchmarks run
// jbigkit's library (libjbig) in-process on the same page beside ours: the same template,
// one layer, one stripe, no typical prediction (what pbmtojbg -q -p 64|0 writes).
//   counters: bytes (ours), Mpel/s, and beside jbigkit: jbigkit_bytes, size_ratio
//   (ours / jbigkit), ours_ms and jbigkit_ms (medians of the same iterations, taken
//   alternately) and speedup (jbigkit_ms / ours_ms: above 1, ours is faster).
#include <benchmark/benchmark.h>

extern "C" {  // jbig.h declares C functions without saying so
#include <jbig.h>
}

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "jbig_harness.h"

namespace {

using jbigtest::Bitmap;

constexpr unsigned kWidth = 2480;
constexpr unsigned kHeight = 3508;

// A text page: lines of pbmtext output stacked down the page with margins.
Bitmap textPage() {
  Bitmap page = jbigtest::blank(kWidth, kHeight);
  jbigtest::TempDir dir;
  const std::string f = dir.file("t.pbm");
  jbigtest::run(
      "printf 'The bilevel coders compress and decompress images of one bit per pel, one scan line at "
      "a time.\\nEach coder is called again and again with one parameter block that the caller owns.\\n"
      "0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz (),.;:!?\\n' | pbmtext | pnmenlarge "
      "3 "
      "> '" +
      f + "' 2>/dev/null");
  const Bitmap line = jbigtest::readPbm(f);
  if (line.w == 0) return jbigtest::thinLines();
  for (unsigned top = 150; top + line.h < kHeight - 150; top += line.h + 20)
    for (unsigned y = 0; y < line.h; ++y)
      for (unsigned x = 0; x < line.w && x + 150 < kWidth - 150; ++x)
        if (line.pel(x, y)) page.set(x + 150, top + y);
  return page;
}

// method: "-fs -randomseed=1" (error diffusion, fixed seed) or "-dither8" (ordered dither).
Bitmap halftonePage(const std::string& method) {
  jbigtest::TempDir dir;
  const std::string f = dir.file("h.pbm");
  jbigtest::run("pgmramp -ellipse " + std::to_string(kWidth) + " " + std::to_string(kHeight) +
                " | pgmtopbm " + method + " > '" + f + "' 2>/dev/null");
  const Bitmap b = jbigtest::readPbm(f);
  return b.w ? b : jbigtest::checker(kWidth, kHeight);
}

const Bitmap& page(int which) {
  static std::map<int, Bitmap> pages;
  auto it = pages.find(which);
  if (it == pages.end())
    it = pages
             .emplace(which, which == 0   ? textPage()
                             : which == 1 ? halftonePage("-fs -randomseed=1")
                                          : halftonePage("-dither8"))
             .first;
  return it->second;
}

const char* pageName(int which) { return which == 0 ? "text" : which == 1 ? "halftone" : "dither"; }

// ---- jbigkit's library in-process ----
// The stream pbmtojbg -q -s 100000 -m 0 -p 64|0 writes: one layer, one stripe, no typical
// or deterministic prediction, the adaptive pel at its default place.
void collect(unsigned char* start, size_t len, void* file) {
  auto* out = static_cast<std::vector<uint8_t>*>(file);
  out->insert(out->end(), start, start + len);
}

std::vector<uint8_t> jbigkitEncode(const Bitmap& img, bool twoLine) {
  std::vector<uint8_t> out;
  unsigned char* planes[1] = {const_cast<unsigned char*>(img.bits.data())};
  jbg_enc_state s;
  jbg_enc_init(&s, img.w, img.h, 1, planes, collect, &out);
  jbg_enc_layers(&s, 0);
  jbg_enc_options(&s, 0, twoLine ? JBG_LRLTWO : 0, img.h, 0, 0);
  jbg_enc_out(&s);
  jbg_enc_free(&s);
  return out;
}

// Decodes a whole stream; returns the page (empty when jbigkit refuses the stream).
Bitmap jbigkitDecode(const std::vector<uint8_t>& data) {
  jbg_dec_state s;
  jbg_dec_init(&s);
  size_t used = 0;
  Bitmap b;
  const int rc = jbg_dec_in(&s, const_cast<unsigned char*>(data.data()), data.size(), &used);
  if (rc == JBG_EOK) {
    b.w = static_cast<unsigned>(jbg_dec_getwidth(&s));
    b.h = static_cast<unsigned>(jbg_dec_getheight(&s));
    const unsigned char* img = jbg_dec_getimage(&s, 0);
    b.bits.assign(img, img + jbg_dec_getsize(&s));
  }
  jbg_dec_free(&s);
  return b;
}

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Ours and jbigkit's times of the same work, taken alternately in one loop so that the
// load of a shared machine falls on both alike; the medians and their ratio (above 1: ours
// is faster) become counters.
struct SideBySide {
  std::vector<double> ours, theirs;
  void report(benchmark::State& state) const {
    const double o = median(ours), t = median(theirs);
    state.counters["ours_ms"] = o;
    state.counters["jbigkit_ms"] = t;
    if (o > 0 && t > 0) state.counters["speedup"] = t / o;
  }
};

void setCounters(benchmark::State& state, const Bitmap& img, size_t bytes) {
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["Mpel/s"] = benchmark::Counter(static_cast<double>(img.w) * img.h / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// args: page (0 text, 1 halftone by error diffusion, 2 ordered dither), algorithm code as a positive number
// (1 ABIC, 2 two-line, 3 three-line, 5 two-line with the adaptive pel 6 pels left).
uint16_t alg(int64_t code) { return static_cast<uint16_t>(-code); }

bool jbigkitPeer(uint16_t a) { return a == 0xFFFE || a == 0xFFFD; }

void BM_Encode(benchmark::State& state) {
  const Bitmap& img = page(static_cast<int>(state.range(0)));
  const uint16_t a = alg(state.range(1));
  const bool peer = jbigkitPeer(a);
  size_t bytes = 0, theirBytes = 0;
  SideBySide times;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const jbigtest::Coded c = jbigtest::encodePage(img, a, -1, 1 << 16);
    bytes = c.data.size();
    benchmark::DoNotOptimize(bytes);
    times.ours.push_back(msSince(t0));
    if (!peer) continue;
    state.PauseTiming();
    const auto t1 = std::chrono::steady_clock::now();
    const std::vector<uint8_t> theirs = jbigkitEncode(img, a == 0xFFFE);
    times.theirs.push_back(msSince(t1));
    theirBytes = theirs.size();
    state.ResumeTiming();
  }
  setCounters(state, img, bytes);
  if (peer) {
    times.report(state);
    state.counters["jbigkit_bytes"] = static_cast<double>(theirBytes);
    if (theirBytes > 0) state.counters["size_ratio"] = static_cast<double>(bytes) / theirBytes;
  }
  state.SetLabel(pageName(static_cast<int>(state.range(0))));
}

void BM_Decode(benchmark::State& state) {
  const Bitmap& img = page(static_cast<int>(state.range(0)));
  const uint16_t a = alg(state.range(1));
  const bool peer = jbigkitPeer(a);
  const jbigtest::Coded c = jbigtest::encodePage(img, a, -1, 1 << 16);
  jbigtest::DecodeOptions opt;
  opt.maxRows = img.h;
  opt.chunk = 1 << 16;
  if (!jbigtest::decodePage(c.data, img.w, a, opt).image.samePels(img))
    state.SkipWithError("decoded page differs");
  // jbigkit decodes its own stream of the page (the same pels; ours has two more bytes).
  const std::vector<uint8_t> theirStream = peer ? jbigkitEncode(img, a == 0xFFFE) : std::vector<uint8_t>{};
  if (peer && !jbigkitDecode(theirStream).samePels(img)) state.SkipWithError("jbigkit decoded page differs");
  SideBySide times;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const jbigtest::Decoded d = jbigtest::decodePage(c.data, img.w, a, opt);
    benchmark::DoNotOptimize(d.lines);
    times.ours.push_back(msSince(t0));
    if (!peer) continue;
    state.PauseTiming();
    const auto t1 = std::chrono::steady_clock::now();
    const Bitmap b = jbigkitDecode(theirStream);
    benchmark::DoNotOptimize(b.bits.data());
    times.theirs.push_back(msSince(t1));
    state.ResumeTiming();
  }
  setCounters(state, img, c.data.size());
  if (peer) times.report(state);
  state.SetLabel(pageName(static_cast<int>(state.range(0))));
}

void codes(benchmark::internal::Benchmark* b) {
  for (int p : {0, 1, 2})
    for (int code : {2, 3, 5, 1}) b->Args({p, code});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Encode)->Apply(codes);
BENCHMARK(BM_Decode)->Apply(codes);

}  // namespace

BENCHMARK_MAIN();
