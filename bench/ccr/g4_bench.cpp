// g4_bench.cpp: Group 4 encoding and decoding of an A4 page at 300 dpi (2480 x 3508
// pels), ours (encline/decline on raster lines) beside libtiff's codec on the same page
// (a single-strip TIFF in memory). Pages: text (pbmtext lines down the page), a ramp
// halftoned by error diffusion and one by ordered dither (pgmramp through pgmtopbm).
//   counters: bytes (coded size), Mpel/s; ours also runs libtiff on the same page in the
//   same loop, alternately, and reports ours_ms, libtiff_ms (medians) and speedup
//   (libtiff_ms / ours_ms: above 1, ours is faster).
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ccr_testutil.h"

namespace {

using ccrtest::Page;

constexpr uint32_t kWidth = 2480;
constexpr uint32_t kHeight = 3508;

Page textPage() {
  Page page = ccrtest::blankPage(kWidth, kHeight);
  Page line;
  if (!ccrtest::pbmFromCommand(
          "printf 'Facsimile pages are mostly white, with dense lines of glyphs across the page.\\n"
          "0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz (),.;:!?\\n' | pbmtext | "
          "pnmenlarge 3",
          line))
    line = ccrtest::noisePage(2000, 60, 1, 20);
  for (uint32_t top = 150; top + line.rows < kHeight - 150; top += line.rows + 20)
    for (uint32_t y = 0; y < line.rows; ++y)
      for (uint32_t x = 0; x < line.width && x + 150 < kWidth - 150; ++x)
        if (line.pel(x, y)) page.set(x + 150, top + y, true);
  return page;
}

// method: "-fs -randomseed=1" (error diffusion, fixed seed) or "-dither8" (ordered dither).
Page halftonePage(const std::string& method) {
  Page p;
  if (!ccrtest::pbmFromCommand("pgmramp -ellipse 2480 3508 | pgmtopbm " + method, p))
    p = ccrtest::noisePage(kWidth, kHeight, 2, 30);
  return p;
}

const Page& page(int which) {
  static std::map<int, Page> pages;
  auto it = pages.find(which);
  if (it == pages.end())
    it = pages
             .emplace(which, which == 0   ? textPage()
                             : which == 1 ? halftonePage("-fs -randomseed=1")
                                          : halftonePage("-dither8"))
             .first;
  return it->second;
}

// ---- libtiff in memory ----
struct MemFile {
  std::vector<uint8_t> data;
  toff_t pos = 0;
};
tsize_t memRead(thandle_t h, tdata_t buf, tsize_t n) {
  auto* m = static_cast<MemFile*>(h);
  const tsize_t k = std::min<tsize_t>(n, static_cast<tsize_t>(m->data.size() - m->pos));
  std::memcpy(buf, m->data.data() + m->pos, k);
  m->pos += k;
  return k;
}
tsize_t memWrite(thandle_t h, tdata_t buf, tsize_t n) {
  auto* m = static_cast<MemFile*>(h);
  if (m->pos + n > m->data.size()) m->data.resize(m->pos + n);
  std::memcpy(m->data.data() + m->pos, buf, n);
  m->pos += n;
  return n;
}
toff_t memSeek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<MemFile*>(h);
  m->pos = whence == SEEK_SET ? off : whence == SEEK_CUR ? m->pos + off : m->data.size() + off;
  return m->pos;
}
int memClose(thandle_t) { return 0; }
toff_t memSize(thandle_t h) { return static_cast<MemFile*>(h)->data.size(); }
int memMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void memUnmap(thandle_t, tdata_t, toff_t) {}

TIFF* openMem(MemFile& m, const char* mode) {
  return TIFFClientOpen("mem", mode, &m, memRead, memWrite, memSeek, memClose, memSize, memMap, memUnmap);
}

// Writes the page as one Group 4 strip; returns the TIFF and the strip size.
MemFile libtiffEncode(const Page& p, size_t* stripBytes) {
  MemFile m;
  TIFF* t = openMem(m, "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.rows);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, p.rows);
  TIFFWriteEncodedStrip(t, 0, const_cast<uint8_t*>(p.bits.data()), static_cast<tsize_t>(p.bits.size()));
  if (stripBytes) *stripBytes = TIFFStripSize(t) ? static_cast<size_t>(TIFFGetStrileByteCount(t, 0)) : 0;
  TIFFClose(t);
  return m;
}

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Ours and libtiff's times of the same work, taken alternately in one loop so that the
// load of a shared machine falls on both alike.
struct SideBySide {
  std::vector<double> ours, theirs;
  void report(benchmark::State& state) const {
    const double o = median(ours), t = median(theirs);
    state.counters["ours_ms"] = o;
    state.counters["libtiff_ms"] = t;
    if (o > 0 && t > 0) state.counters["speedup"] = t / o;
  }
};

void setCounters(benchmark::State& state, size_t bytes, const Page& p) {
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["Mpel/s"] = benchmark::Counter(static_cast<double>(p.width) * p.rows / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// Codes the page straight from its rows, as libtiff is handed them (no copy of the page).
std::vector<uint8_t> ourEncode(const Page& p) {
  ccrtest::Encoder enc(CCR_ALG_G4, p.width);
  enc.e.eibuffer = const_cast<uint8_t*>(p.bits.data());  // read only
  enc.e.einused = 0;
  enc.e.einmax = static_cast<uint32_t>(p.bits.size());
  encline(&enc.e);
  if (enc.e.eonvalid) ccrtest::encOut(&enc.e);
  return std::move(enc.sink.out);
}

void BM_G4EncodeOurs(benchmark::State& state) {
  const Page& p = page(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  SideBySide times;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto coded = ourEncode(p);
    bytes = coded.size();
    benchmark::DoNotOptimize(coded.data());
    times.ours.push_back(msSince(t0));
    state.PauseTiming();
    const auto t1 = std::chrono::steady_clock::now();
    MemFile m = libtiffEncode(p, nullptr);
    benchmark::DoNotOptimize(m.data.data());
    times.theirs.push_back(msSince(t1));
    state.ResumeTiming();
  }
  setCounters(state, bytes, p);
  times.report(state);
}

void BM_G4EncodeLibtiff(benchmark::State& state) {
  const Page& p = page(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    MemFile m = libtiffEncode(p, &bytes);
    benchmark::DoNotOptimize(m.data.data());
  }
  setCounters(state, bytes, p);
}

void BM_G4DecodeOurs(benchmark::State& state) {
  const Page& p = page(static_cast<int>(state.range(0)));
  const auto coded = ccrtest::encodePage(CCR_ALG_G4, p);
  // Buffers made once, like libtiff's strip buffer below; the rows go straight into the
  // page-sized output buffer.
  ccrtest::Decoder dec(CCR_ALG_G4, p.width, p.rows, coded);
  MemFile src = libtiffEncode(p, nullptr);
  std::vector<uint8_t> theirOut(p.bits.size());
  SideBySide times;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memset(&dec.d, 0, sizeof dec.d);
    dec.src.at = 0;
    dec.d.dreset = CCR_RESET_GLUE;
    dec.d.dialg = CCR_ALG_G4;
    dec.d.dincol = static_cast<uint16_t>(p.width);
    dec.d.dbuf1 = dec.b1.data();
    dec.d.dbuf2 = dec.b2.data();
    dec.d.dbuflen = static_cast<uint16_t>(2 * p.width + 16);
    dec.d.dobuffer = dec.obuf.data();
    dec.d.donmax = static_cast<uint32_t>(dec.obuf.size());
    dec.d.doymax = static_cast<uint16_t>(p.rows);
    dec.d.din_fct = ccrtest::decIn;
    dec.d.dout_fct = ccrtest::decOutRefuse;
    dec.d.dany_fct = ccrtest::decAny;
    dec.d.duparms = &dec.src;
    decline(&dec.d);
    benchmark::DoNotOptimize(dec.obuf.data());
    times.ours.push_back(msSince(t0));
    state.PauseTiming();
    const auto t1 = std::chrono::steady_clock::now();
    src.pos = 0;
    TIFF* t = openMem(src, "r");
    TIFFReadEncodedStrip(t, 0, theirOut.data(), static_cast<tsize_t>(theirOut.size()));
    TIFFClose(t);
    benchmark::DoNotOptimize(theirOut.data());
    times.theirs.push_back(msSince(t1));
    state.ResumeTiming();
  }
  if (dec.d.drc != CCR_D_CONTINUE || !std::equal(p.bits.begin(), p.bits.end(), dec.obuf.begin()))
    state.SkipWithError("decoded page differs");
  if (theirOut != p.bits) state.SkipWithError("libtiff decoded page differs");
  setCounters(state, coded.size(), p);
  times.report(state);
}

void BM_G4DecodeLibtiff(benchmark::State& state) {
  const Page& p = page(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  MemFile src = libtiffEncode(p, &bytes);
  std::vector<uint8_t> out(p.bits.size());
  for (auto _ : state) {
    src.pos = 0;
    TIFF* t = openMem(src, "r");
    TIFFReadEncodedStrip(t, 0, out.data(), static_cast<tsize_t>(out.size()));
    TIFFClose(t);
    benchmark::DoNotOptimize(out.data());
  }
  if (out != p.bits) state.SkipWithError("libtiff decoded page differs");
  setCounters(state, bytes, p);
}

// Argument: 0 text page, 1 halftone by error diffusion, 2 ordered dither.
BENCHMARK(BM_G4EncodeOurs)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_G4EncodeLibtiff)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_G4DecodeOurs)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_G4DecodeLibtiff)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
