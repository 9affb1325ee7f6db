// g4_bench.cpp: Group 4 encoding and decoding of an A4 page at 300 dpi (2480 x 3508
// pels), ours (encline/decline on raster lines) beside libtiff's codec on the same page
// (a single-strip TIFF in memory). Pages (coder_pages.h): text, a ramp halftoned by error
// diffusion and one by ordered dither, and random noise.
// The coder is timed against the coder: every buffer and libtiff's TIFF handle are made
// once, outside the timed region (libtiff rewrites the same strip in place and reads it
// from a mapped buffer), and the two sides run alternately in one loop.
//   counters: bytes (coded size), Mpel/s, ours_ms/ours_min and libtiff_ms/libtiff_min
//   (median and minimum of the rounds), speedup and speedup_min (libtiff / ours: above 1,
//   ours is faster), load1 (load average); the label compares the coded bytes (encode)
//   with libtiff's: "identical" or the first differing offset.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ccr_testutil.h"
#include "coder_pages.h"
#include "side_by_side.h"

namespace {

using ccrtest::Page;

const Page& page(int which) { return ccrtest::coderPage(static_cast<ccrtest::CoderPage>(which)); }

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
// Maps the buffer, so libtiff decodes straight from it instead of copying the strip.
int memMap(thandle_t h, tdata_t* base, toff_t* size) {
  auto* m = static_cast<MemFile*>(h);
  *base = m->data.data();
  *size = m->data.size();
  return 1;
}
void memUnmap(thandle_t, tdata_t, toff_t) {}

TIFF* openMem(MemFile& m, const char* mode) {
  return TIFFClientOpen("mem", mode, &m, memRead, memWrite, memSeek, memClose, memSize, memMap, memUnmap);
}

// A single-strip Group 4 TIFF in memory, opened for writing once: each encode rewrites
// its one strip in place (same size, same offset), so an iteration holds only libtiff's
// coder, its output buffer's copy into the file and nothing allocated.
struct LibtiffWriter {
  MemFile m;
  TIFF* t = nullptr;
  explicit LibtiffWriter(const Page& p) {
    m.data.reserve(4 * p.bits.size() + 65536);
    t = openMem(m, "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.rows);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, p.rows);
  }
  ~LibtiffWriter() { TIFFClose(t); }
  void encode(const Page& p) {
    TIFFWriteEncodedStrip(t, 0, const_cast<uint8_t*>(p.bits.data()), static_cast<tsize_t>(p.bits.size()));
  }
  const uint8_t* strip() const { return m.data.data() + TIFFGetStrileOffset(t, 0); }
  size_t stripBytes() const { return static_cast<size_t>(TIFFGetStrileByteCount(t, 0)); }
};

// The whole TIFF file of the page, for the decode benchmark.
MemFile libtiffFile(const Page& p) {
  MemFile copy;
  {
    LibtiffWriter w(p);
    w.encode(p);
    TIFFFlush(w.t);
    copy.data = w.m.data;
  }
  return copy;
}

void setCounters(benchmark::State& state, size_t bytes, const Page& p) {
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["Mpel/s"] = benchmark::Counter(static_cast<double>(p.width) * p.rows / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// Our encoder block over the page's rows in place (read only), coding straight into an
// output buffer large enough for the whole page, so no output callback runs.
struct OurEncoder {
  ccrtest::Encoder enc;
  eparms fresh;
  explicit OurEncoder(const Page& p)
      : enc(CCR_ALG_G4, p.width, static_cast<uint32_t>(4 * p.bits.size() + 65536)) {
    enc.e.eibuffer = const_cast<uint8_t*>(p.bits.data());  // read only
    enc.e.einused = 0;
    enc.e.einmax = static_cast<uint32_t>(p.bits.size());
    fresh = enc.e;
  }
  void encode() {
    enc.e = fresh;
    encline(&enc.e);
  }
  const uint8_t* out() const { return enc.obuf.data(); }
  size_t bytes() const { return enc.e.eonvalid + enc.sink.out.size(); }
};

void BM_G4Encode(benchmark::State& state) {
  const Page& p = page(static_cast<int>(state.range(0)));
  if (p.width == 0) return state.SkipWithError("netpbm is not installed");
  OurEncoder ours(p);
  LibtiffWriter theirs(p);
  ccrbench::SideBySide times("libtiff");
  for (auto _ : state) {
    times.round(
        state, [&] { ours.encode(); }, [&] { theirs.encode(p); });
    benchmark::DoNotOptimize(ours.out());
  }
  if (!ours.enc.sink.out.empty()) state.SkipWithError("the output buffer overflowed");
  state.SetLabel(ccrbench::compareBytes(ours.out(), ours.bytes(), theirs.strip(), theirs.stripBytes()));
  setCounters(state, ours.bytes(), p);
  times.report(state);
}

void BM_G4Decode(benchmark::State& state) {
  const Page& p = page(static_cast<int>(state.range(0)));
  if (p.width == 0) return state.SkipWithError("netpbm is not installed");
  const auto coded = ccrtest::encodePage(CCR_ALG_G4, p);
  // Buffers made once; the rows go straight into the page-sized output buffer on both
  // sides, and libtiff reads the coded strip from its mapped file.
  ccrtest::Decoder dec(CCR_ALG_G4, p.width, p.rows, coded);
  const dparms fresh = dec.d;
  MemFile src = libtiffFile(p);
  TIFF* t = openMem(src, "rM");
  std::vector<uint8_t> theirOut(p.bits.size());
  ccrbench::SideBySide times("libtiff");
  for (auto _ : state) {
    times.round(
        state,
        [&] {
          dec.d = fresh;
          dec.src.at = 0;
          decline(&dec.d);
        },
        [&] { TIFFReadEncodedStrip(t, 0, theirOut.data(), static_cast<tsize_t>(theirOut.size())); });
    benchmark::DoNotOptimize(dec.obuf.data());
    benchmark::DoNotOptimize(theirOut.data());
  }
  TIFFClose(t);
  if (dec.d.drc != CCR_D_CONTINUE || !std::equal(p.bits.begin(), p.bits.end(), dec.obuf.begin()))
    state.SkipWithError("decoded page differs");
  if (theirOut != p.bits) state.SkipWithError("libtiff decoded page differs");
  setCounters(state, coded.size(), p);
  times.report(state);
}

// Argument: 0 text page, 1 halftone by error diffusion, 2 ordered dither, 3 random noise.
BENCHMARK(BM_G4Encode)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_G4Decode)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
