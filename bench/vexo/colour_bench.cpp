// Benchmark of the colour features: the colour start-up (every table built), ComputeFeature
// of the average colour and colour histogram classes on a 1000 x 1000 palette image, and
// 100,000 comparisons each of the fast quadratic form, of the distribution distance under
// method 1 and of a plain loop evaluating the same quadratic form over the same two share
// vectors. Prints the times and the ratios to the plain loop.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "kmxvexo.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

volatile double sink = 0;

}  // namespace

int main() {
  // The first construction runs the start-up; a forced rebuild repeats it in full.
  auto start = Clock::now();
  std::unique_ptr<ZvFeatureClass> hist(ZvCreateFeatureClass("ZvColorHistogramFeatureClass"));
  std::unique_ptr<ZvFeatureClass> avg(ZvCreateFeatureClass("ZvColorFeatureClass"));
  const double firstMs = msSince(start);
  const int rebuilds = 10;
  start = Clock::now();
  for (int i = 0; i < rebuilds; ++i) {
    lastSigma = -1.0;
    ZvSetRuntimeEnv();
  }
  const double rebuildMs = msSince(start) / rebuilds;
  std::printf("start-up: first construction %.1f ms, full rebuild %.1f ms\n", firstMs, rebuildMs);

  // A 1000 x 1000 palette image of 256 random colours in 10 x 10 tiles.
  std::mt19937 rng(1);
  const uint32_t side = 1000;
  std::vector<unsigned char> pels(side * side), lut(768), mask(side * side, 1);
  for (auto& v : lut) v = static_cast<unsigned char>(rng());
  for (uint32_t y = 0; y < side; ++y)
    for (uint32_t x = 0; x < side; ++x)
      pels[y * side + x] = static_cast<unsigned char>(((y / 10) * 37 + (x / 10) * 11) & 255);
  ZvGenericImageDataClass data;
  data.GetImageDataFromMemory(side, side, pels.data(), lut.data(), mask.data(), 0, 0);
  data.SetIsQuery(True);
  const int computes = 10;
  for (ZvFeatureClass* f : {avg.get(), hist.get()}) {
    start = Clock::now();
    for (int i = 0; i < computes; ++i) f->ComputeFeature(&data, nullptr);
    std::printf("ComputeFeature %s: %.2f ms\n", f->Type(), msSince(start) / computes);
  }

  // Two catalogued-like histograms of 40 colours; the query keeps its product vector.
  std::unique_ptr<ZvFeatureClass> image(ZvCreateFeatureClass("ZvColorHistogramFeatureClass"));
  auto* q = dynamic_cast<ZvColorHistogramFeatureClass*>(hist.get());
  auto* d = dynamic_cast<ZvColorHistogramFeatureClass*>(image.get());
  std::memset(d->ColorFeatures.RGBHist, 0, sizeof d->ColorFeatures.RGBHist);
  for (int i = 0; i < 40; ++i) d->ColorFeatures.RGBHist[(i * 53) & 255] = 25;
  d->ZvCalcColorNormDist();
  const int n = 100000;
  start = Clock::now();
  for (int i = 0; i < n; ++i) sink = sink + q->Distance(d, nullptr, 0);
  const double fastMs = msSince(start);

  // Method 1 over single-colour-rich queries of five colours (the walk, not the form).
  std::unique_ptr<ZvFeatureClass> few(ZvCreateFeatureClass("ZvColorHistogramFeatureClass"));
  auto* f5 = dynamic_cast<ZvColorHistogramFeatureClass*>(few.get());
  for (int i = 0; i < 5; ++i) f5->ColorFeatures.RGBHist[i * 40] = 200;
  start = Clock::now();
  for (int i = 0; i < n; ++i) sink = sink + f5->Distance(d, nullptr, 0);
  const double methodMs = msSince(start);

  // The plain loop: the quadratic form of the same two share vectors in N^2 steps.
  double hq[256], hd[256];
  ReduceColor(q->ColorFeatures.RGBHist, hq);
  ReduceColor(d->ColorFeatures.RGBHist, hd);
  start = Clock::now();
  for (int i = 0; i < n; ++i) {
    double s = 0;
    for (int a = 0; a < 256; ++a) {
      const double da = hq[a] - hd[a];
      double inner = 0;
      for (int b = 0; b < 256; ++b) inner += ColorSimilarityMatrix[a][b] * (hq[b] - hd[b]);
      s += da * inner;
    }
    sink = sink + s;
  }
  const double plainMs = msSince(start);
  std::printf("100,000 comparisons: fast form %.1f ms, method 1 %.1f ms, plain loop %.1f ms\n", fastMs,
              methodMs, plainMs);
  std::printf("ratio fast form / plain loop %.3f, method 1 / plain loop %.3f\n", fastMs / plainMs,
              methodMs / plainMs);
  return 0;
}
