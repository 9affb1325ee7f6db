// jbig_bench.cpp: speed and size of the JBIG template coders and the ABIC coder on an A4
// page at 300 dpi (2480 x 3508 pels): a text page and a halftoned photograph, made with
// netpbm. Each JBIG benchmark reports our coded size beside the size pbmtojbg (jbigkit)
// gives the same page with the same template and no typical prediction.
//   counters: bytes (ours), jbigkit_bytes, size_ratio (ours / jbigkit), Mpel/s, and
//   jbigkit_ms: the time of one pbmtojbg or jbgtopbm run on the same page (a whole
//   process with its PBM file, so an upper bound of the codec's own time).
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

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

Bitmap halftonePage() {
  jbigtest::TempDir dir;
  const std::string f = dir.file("h.pbm");
  jbigtest::run("pgmramp -ellipse " + std::to_string(kWidth) + " " + std::to_string(kHeight) +
                " | pgmtopbm -fs -randomseed=1 > '" + f + "' 2>/dev/null");
  const Bitmap b = jbigtest::readPbm(f);
  return b.w ? b : jbigtest::checker(kWidth, kHeight);
}

const Bitmap& page(int which) {
  static std::map<int, Bitmap> pages;
  auto it = pages.find(which);
  if (it == pages.end()) it = pages.emplace(which, which == 0 ? textPage() : halftonePage()).first;
  return it->second;
}

const char* pageName(int which) { return which == 0 ? "text" : "halftone"; }

struct Theirs {
  double bytes = 0;     // pbmtojbg's stream
  double encodeMs = 0;  // pbmtojbg run, best of three (process, PBM reading included)
  double decodeMs = 0;  // jbgtopbm run, best of three (process, PBM writing included)
};

double bestMs(const std::string& cmd) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (jbigtest::run(cmd) != 0) return 0;
    const std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - t0;
    best = std::min(best, d.count());
  }
  return best;
}

// pbmtojbg's single-stripe stream for the page: -p 64 selects the two-line template, -p 0
// the three-line one; -m 0 keeps the adaptive pel at its default place.
Theirs jbigkit(int which, bool twoLine) {
  static std::map<std::pair<int, bool>, Theirs> cache;
  const auto key = std::make_pair(which, twoLine);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  jbigtest::TempDir dir;
  jbigtest::writePbm(dir.file("p.pbm"), page(which));
  Theirs t;
  const std::string jbg = "'" + dir.file("p.jbg") + "'";
  t.encodeMs = bestMs(std::string("pbmtojbg -q -s 100000 -m 0 -p ") + (twoLine ? "64" : "0") + " '" +
                      dir.file("p.pbm") + "' " + jbg + " 2>/dev/null");
  t.bytes = static_cast<double>(jbigtest::readFile(dir.file("p.jbg")).size());
  t.decodeMs = bestMs("jbgtopbm " + jbg + " '" + dir.file("back.pbm") + "' 2>/dev/null");
  cache[key] = t;
  return t;
}

void setCounters(benchmark::State& state, const Bitmap& img, size_t bytes) {
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["Mpel/s"] = benchmark::Counter(static_cast<double>(img.w) * img.h / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// args: page (0 text, 1 halftone), algorithm code as a positive number (1 ABIC, 2 two-line,
// 3 three-line, 5 two-line with the adaptive pel 6 pels left).
uint16_t alg(int64_t code) { return static_cast<uint16_t>(-code); }

void BM_Encode(benchmark::State& state) {
  const Bitmap& img = page(static_cast<int>(state.range(0)));
  const uint16_t a = alg(state.range(1));
  size_t bytes = 0;
  for (auto _ : state) {
    const jbigtest::Coded c = jbigtest::encodePage(img, a, -1, 1 << 16);
    bytes = c.data.size();
    benchmark::DoNotOptimize(bytes);
  }
  setCounters(state, img, bytes);
  if (a == 0xFFFE || a == 0xFFFD) {
    const Theirs t = jbigkit(static_cast<int>(state.range(0)), a == 0xFFFE);
    state.counters["jbigkit_bytes"] = t.bytes;
    if (t.bytes > 0) state.counters["size_ratio"] = static_cast<double>(bytes) / t.bytes;
    state.counters["jbigkit_ms"] = t.encodeMs;
  }
  state.SetLabel(pageName(static_cast<int>(state.range(0))));
}

void BM_Decode(benchmark::State& state) {
  const Bitmap& img = page(static_cast<int>(state.range(0)));
  const uint16_t a = alg(state.range(1));
  const jbigtest::Coded c = jbigtest::encodePage(img, a, -1, 1 << 16);
  jbigtest::DecodeOptions opt;
  opt.maxRows = img.h;
  opt.chunk = 1 << 16;
  if (!jbigtest::decodePage(c.data, img.w, a, opt).image.samePels(img))
    state.SkipWithError("decoded page differs");
  for (auto _ : state) {
    const jbigtest::Decoded d = jbigtest::decodePage(c.data, img.w, a, opt);
    benchmark::DoNotOptimize(d.lines);
  }
  setCounters(state, img, c.data.size());
  if (a == 0xFFFE || a == 0xFFFD)
    state.counters["jbigkit_ms"] = jbigkit(static_cast<int>(state.range(0)), a == 0xFFFE).decodeMs;
  state.SetLabel(pageName(static_cast<int>(state.range(0))));
}

void codes(benchmark::internal::Benchmark* b) {
  for (int p : {0, 1})
    for (int code : {2, 3, 5, 1}) b->Args({p, code});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Encode)->Apply(codes);
BENCHMARK(BM_Decode)->Apply(codes);

}  // namespace

BENCHMARK_MAIN();
