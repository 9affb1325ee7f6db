// measures.cpp: the image and histogram measures of shot detection: correlation of two
// reduced frames, 64-bin histograms and their differences, the dissolve signal, and the
// further exported measures that the detectors do not use. All are pure functions of
// their arguments except the diagnostic switches (detect_state_int.h).
#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "detect_state_int.h"
#include "kmxshot.h"
#include "userfile.h"

namespace {
constexpr double kDelta = 16.0;    // mean difference that confirms a correlation cut
constexpr double kEpsilon = 16.0;  // variance that confirms a correlation cut
constexpr double kPercent = 100.0;
constexpr int kBins = kmx::shot::kHistogramBins;
}  // namespace

// ---- correlation and histograms ----

extern "C" KMX_API int32_t measureCorrelation(const unsigned char* x, const unsigned char* y, uint32_t n,
                                              int32_t normalCorrValue, double* r2) noexcept {
  // The sums give the squared Pearson correlation r2 = c*c / (vx*vy), which lies in 0..1. For
  // example x = {0, 2} and y = {0, 2} give vx = vy = 4 and c = 4, so r2 = 1.
  double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const double a = x[i], b = y[i];
    sx += a;
    sy += b;
    sxx += a * a;
    syy += b * b;
    sxy += a * b;
  }
  const double dn = n;
  const double vx = dn * sxx - sx * sx, vy = dn * syy - sy * sy, d = vx * vy;
  const double c = dn * sxy - sx * sy;
  // A frame of one constant value makes d zero, and r2 is then 0 rather than a division by zero.
  const double r = d == 0.0 ? 0.0 : c * c / d;
  if (r2) *r2 = r;
  // normalCorrValue is a percentage, so 60 means r2 >= 0.60 keeps the frames in one shot. With n
  // == 0, r2 is still written (it is 0) and the result is 0.
  if (n == 0 || r >= normalCorrValue / kPercent) return 0;
  // n squared formed as a 32-bit integer, as the detector always has.
  const double n2 = static_cast<double>(static_cast<int32_t>(n * n));
  // The mean difference is truncated before the absolute value is taken. For example, sx - sy =
  // -50 over n = 3 gives -16.67, then -16, then 16, which is not above kDelta.
  const double meanDiff = std::fabs(std::trunc((sx - sy) / dn));
  // A low correlation alone is not a cut. It also needs the means to differ by more than kDelta,
  // or the variance of either frame (vx / n2 or vy / n2) to exceed kEpsilon, so two flat frames of
  // similar brightness stay in one shot.
  return meanDiff > kDelta || vx / n2 > kEpsilon || vy / n2 > kEpsilon ? 1 : 0;
}

// Shifting by 2 puts the values 0..255 into 64 bins of width 4; for example pixel 130 lands in bin
// 32. hist must hold kBins entries and is cleared first.
extern "C" KMX_API void Histogram8BitPelBasic(const unsigned char* img, uint32_t n, int32_t* hist) noexcept {
  std::fill(hist, hist + kBins, 0);
  for (uint32_t i = 0; i < n; ++i) ++hist[img[i] >> 2];
}

// Half the L1 distance, divided by the total of h1, so histograms of equal totals score 0..1. For
// example h1 = {4, 0} and h2 = {0, 4} give diff 8 and sum 4, so 8 / 8 = 1. An empty h1 scores 0
// whatever h2 holds.
extern "C" KMX_API double ArrayL1Diff(const int32_t* h1, const int32_t* h2, int32_t bins) noexcept {
  double sum = 0, diff = 0;
  for (int32_t i = 0; i < bins; ++i) {
    sum += h1[i];
    diff += std::abs(h1[i] - h2[i]);
  }
  return sum == 0 ? 0.0 : diff / (2.0 * sum);
}

extern "C" KMX_API int32_t HistDiffThreshDet(const int32_t* h1, const int32_t* h2, int32_t thresh,
                                             float* score) noexcept {
  const double s = ArrayL1Diff(h1, h2, kBins);
  if (score) *score = static_cast<float>(s);
  // thresh is in percent: 10 means a score strictly above 0.10 is a cut.
  return s > thresh / kPercent ? 1 : 0;
}

extern "C" KMX_API int32_t HistDiffDetFromIms(const unsigned char* a, const unsigned char* b, uint32_t n,
                                              int32_t thresh, float* score) noexcept {
  // Both images must hold n pixels; each gets its own 64-bin histogram before the comparison.
  int32_t h1[kBins], h2[kBins];
  Histogram8BitPelBasic(a, n, h1);
  Histogram8BitPelBasic(b, n, h2);
  return HistDiffThreshDet(h1, h2, thresh, score);
}

extern "C" KMX_API void AvgRedImageSizeForCorrHist(uint32_t dx, uint32_t dy, uint32_t* rx,
                                                   uint32_t* ry) noexcept {
  // Each side is divided by 8 and truncated; for example 352 x 288 gives 44 x 36.
  if (rx) *rx = dx / 8;
  if (ry) *ry = dy / 8;
}

// ---- the dissolve signal ----

extern "C" KMX_API int32_t GetLinearMeasure(unsigned char* const* ring, int32_t R, int32_t start, int32_t N,
                                            int32_t M, uint32_t X, uint32_t Y) noexcept {
  // Bad arguments return 0. For each pixel, a least-squares line is fitted to its values over N
  // consecutive ring frames, in M windows that each begin one frame later.
  if (!ring || R <= 0 || N < 2 || M < 1 || X == 0 || Y == 0) return 0;
  // st is the sum of t and stt the sum of t squared for t = 0..N-1, and N >= 2 keeps d positive.
  // For example N = 4 gives st = 6, stt = 14 and d = 56 - 36 = 20.
  const double st = N * (N - 1) / 2.0;
  const double stt = (N - 1) * N * (2.0 * N - 1) / 6.0;
  const double d = N * stt - st * st;
  const uint32_t pixels = X * Y;
  std::vector<int> changes(static_cast<size_t>(M));
  uint32_t counted = 0;
  for (uint32_t p = 0; p < pixels; ++p) {
    bool steady = true;
    for (int32_t k = 0; k < M && steady; ++k) {
      double sv = 0, stv = 0;
      for (int32_t t = 0; t < N; ++t) {
        // The double modulo wraps negative positions too: with R = 7, position -1 gives (-1 % 7 +
        // 7) % 7 = 6.
        const double v = ring[((start + k + t) % R + R) % R][p];
        sv += v;
        stv += t * v;
      }
      const double slope = (N * stv - st * sv) / d;
      // (N - 1) * slope is the fitted change across the window. For example N = 4 and values 10,
      // 20, 30, 40 give sv = 100, stv = 200, slope = (800 - 600) / 20 = 10, so c = 30.
      const int c = static_cast<int>((N - 1) * slope);  // truncated toward zero
      changes[static_cast<size_t>(k)] = c;
      // A pixel is counted only when every window's change lies strictly between 5 and 50 in size;
      // the first window that fails ends the loop over k.
      if (std::abs(c) <= 5 || std::abs(c) >= 50) steady = false;
      // Consecutive windows must change in the same direction. A zero change has already failed
      // the size test.
      if (k > 0 && changes[static_cast<size_t>(k - 1)] * c <= 0) steady = false;
    }
    counted += steady;
  }
  // The percentage of counted pixels, truncated: 37 of 99 gives 37.37, then 37.
  return static_cast<int32_t>(100.0 * counted / pixels);
}

extern "C" KMX_API int32_t ProcessDissolveSignal(int32_t s, int32_t T, int32_t f, int32_t M) noexcept {
  // The state is shared through state(), so calls must come in frame order for one video. It moves
  // idle, then started (tracking the peak), then in progress, then back to idle.
  kmx::shot::DissolveState& d = kmx::shot::state().diss;
  if (d.inProgress) {
    if (s < T) {
      d.inProgress = false;
      // The first value below T ends the dissolve M - 1 frames after f.
      d.end = f + M - 1;
    }
  } else if (d.started) {
    // An equal value also counts as past the peak. For example with T = 15 and s = 10, 16, 20, 18
    // at f = 1..4, f = 2 starts, f = 3 raises the maximum to 20, and f = 4 sets inProgress with
    // start 3.
    if (s > d.maximum) {
      d.maximum = s;
    } else {
      d.inProgress = true;
      d.started = false;
      d.start = f - 1;
    }
  } else if (s >= T) {
    d.started = true;
    d.maximum = s;
  }
  return s;
}

// ---- further measures ----

extern "C" KMX_API unsigned char closestNbPix(const unsigned char* img, uint32_t dx, uint32_t dy, uint32_t x,
                                              uint32_t y, uint32_t w, unsigned char ref) noexcept {
  unsigned char best = img[size_t{y} * dx + x];
  // bestDiff starts above any possible difference, so the first pixel scanned always replaces the
  // centre value. Ties keep the earlier pixel in row order.
  int bestDiff = 256;
  // The lower corner is clamped to 0 without unsigned wrap-around, and the loop conditions clip
  // the upper corner to dx and dy.
  const uint32_t y0 = y >= w ? y - w : 0, x0 = x >= w ? x - w : 0;
  for (uint32_t j = y0; j <= y + w && j < dy; ++j)
    for (uint32_t i = x0; i <= x + w && i < dx; ++i) {
      const unsigned char v = img[size_t{j} * dx + i];
      const int diff = std::abs(v - ref);
      if (diff < bestDiff) {
        bestDiff = diff;
        best = v;
      }
    }
  return best;
}

extern "C" KMX_API int32_t measureCorrelationSamp(const unsigned char* red, uint32_t rx, uint32_t ry,
                                                  const unsigned char* full, uint32_t dx, uint32_t dy,
                                                  int32_t sceneCutSkipXY, int32_t normalCorrValue) noexcept {
  // A step of zero or less is treated as 1.
  const uint32_t step = sceneCutSkipXY > 0 ? static_cast<uint32_t>(sceneCutSkipXY) : 1;
  double n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  // The border rows and columns of the reduced image are skipped, and every step-th pixel is
  // sampled inside them.
  for (uint32_t j = 1; j + 1 < ry; j += step)
    for (uint32_t i = 1; i + 1 < rx; i += step) {
      const double a = red[size_t{j} * rx + i];
      // The reduced pixel maps to the centre of its 8 x 8 block in the full image, clamped to the
      // last row and column; for example i = 5 gives x = 44.
      const uint32_t fx = std::min(dx - 1, i * 8 + 4), fy = std::min(dy - 1, j * 8 + 4);
      // Taking the neighbour within 3 pixels that is closest to the reduced value lets small
      // motion still correlate.
      const double b = closestNbPix(full, dx, dy, fx, fy, 3, static_cast<unsigned char>(a));
      n += 1;
      sx += a;
      sy += b;
      sxx += a * a;
      syy += b * b;
      sxy += a * b;
    }
  const double d = (n * sxx - sx * sx) * (n * syy - sy * sy);
  const double c = n * sxy - sx * sy;
  const double r2 = d == 0 ? 0 : c * c / d;
  // Unlike measureCorrelation, there is no mean or variance confirmation. With no samples, r2 is
  // 0, so any positive threshold reports a cut.
  return r2 < normalCorrValue / kPercent ? 1 : 0;
}

extern "C" KMX_API double ArrayL2Diff(const int32_t* h1, const int32_t* h2, int32_t bins) noexcept {
  double sum = 0, sq = 0;
  for (int32_t i = 0; i < bins; ++i) {
    sum += h1[i];
    const double d = h1[i] - h2[i];
    sq += d * d;
  }
  // The Euclidean distance divided by sqrt(2) times the total of h1. For example {4, 0} against
  // {0, 4} gives sq = 32 and sum = 4, so sqrt(32 / 32) = 1.
  return sum == 0 ? 0.0 : std::sqrt(sq / (2.0 * sum * sum));
}

extern "C" KMX_API double chstwoInt(const int32_t* b1, const int32_t* b2, int32_t bins, int32_t constraints,
                                    int32_t* df) noexcept {
  double chsq = 0, sum1 = 0;
  int32_t empty = 0;
  for (int32_t j = 0; j < bins; ++j) {
    sum1 += b1[j];
    // Bins empty in both histograms are skipped, which avoids 0 / 0, and each one lowers the
    // degrees of freedom. For example {4, 0} against {0, 4} gives chsq = 8, divided by 2 * 4 = 1.
    if (b1[j] == 0 && b2[j] == 0) {
      ++empty;
      continue;
    }
    const double d = b1[j] - b2[j];
    chsq += d * d / (b1[j] + b2[j]);
  }
  if (df) *df = bins - constraints - empty;
  return sum1 == 0 ? 0.0 : chsq / (2.0 * sum1);
}

extern "C" KMX_API double HistQFormDistDij(const int32_t* h1, const int32_t* h2, int32_t n) noexcept {
  double sum = 0, q = 0;
  for (int32_t i = 0; i < n; ++i) {
    sum += h1[i];
    const double di = h1[i] - h2[i];
    q += di * di;
    // The weight 1 - |i - j| / (n - 1) lets differences in nearby bins add up or cancel. Each pair
    // is visited once, so it is doubled. With n = 1 the inner loop never runs, so n - 1 is never a
    // divisor of zero.
    for (int32_t j = i + 1; j < n; ++j)
      q += 2.0 * (1.0 - std::abs(i - j) / double(n - 1)) * di * (h1[j] - h2[j]);
  }
  return sum == 0 ? 0.0 : q / sum;
}

extern "C" KMX_API double HistQFormDistDijV1(const int32_t* h1, const int32_t* h2, int32_t n) noexcept {
  std::vector<double> d(static_cast<size_t>(std::max(n, 0)));
  for (int32_t i = 0; i < n; ++i) {
    const double s = h1[i] + h2[i];
    // Each bin difference is first divided by its combined count, with empty bins giving 0. The
    // result is therefore not scaled by the histogram totals.
    d[static_cast<size_t>(i)] = (h1[i] - h2[i]) / (s == 0 ? 1.0 : s);
  }
  double q = 0;
  for (int32_t i = 0; i < n; ++i) {
    q += d[static_cast<size_t>(i)] * d[static_cast<size_t>(i)];
    for (int32_t j = i + 1; j < n; ++j)
      q += 2.0 * (1.0 - std::abs(i - j) / double(n - 1)) * d[static_cast<size_t>(i)] *
           d[static_cast<size_t>(j)];
  }
  return q;
}

extern "C" KMX_API void Histogram8BitPel(const unsigned char* img, uint32_t dx, uint32_t dy,
                                         int32_t* hist) noexcept {
  std::fill(hist, hist + kBins, 0);
  // Each complete 8 x 8 block adds one count for its pixel sum (0..16320) divided by 256. For
  // example a block of all 128 sums to 8192 and goes to bin 32. Partial blocks at the right and
  // bottom edges are ignored.
  for (uint32_t by = 0; by + 8 <= dy; by += 8)
    for (uint32_t bx = 0; bx + 8 <= dx; bx += 8) {
      uint32_t sum = 0;
      for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) sum += img[size_t{by + y} * dx + bx + x];
      ++hist[std::min<uint32_t>(sum / 256, kBins - 1)];
    }
}

extern "C" KMX_API void Histogram8BitPelV1(const unsigned char* img, uint32_t dx, uint32_t dy,
                                           int32_t* hist) noexcept {
  Histogram8BitPel(img, dx, dy, hist);
}

extern "C" KMX_API void SetAvgRedImageSampIn(const unsigned char* img, uint32_t dx, uint32_t dy,
                                             uint32_t block, unsigned char* red) noexcept {
  // A block of 0 returns and leaves red untouched. red must hold (dx / block) * (dy / block)
  // bytes, and each mean is truncated.
  if (block == 0) return;
  const uint32_t rx = dx / block, ry = dy / block;
  for (uint32_t j = 0; j < ry; ++j)
    for (uint32_t i = 0; i < rx; ++i) {
      uint32_t sum = 0;
      for (uint32_t y = 0; y < block; ++y)
        for (uint32_t x = 0; x < block; ++x) sum += img[size_t{j * block + y} * dx + i * block + x];
      red[size_t{j} * rx + i] = static_cast<unsigned char>(sum / (block * block));
    }
}

extern "C" KMX_API void SetAvgRedImage(const unsigned char* img, uint32_t dx, uint32_t dy,
                                       unsigned char* red) noexcept {
  SetAvgRedImageSampIn(img, dx, dy, 8, red);
}

// A new buffer the caller releases with free.
extern "C" KMX_API unsigned char* CreateAvgRedImage(const unsigned char* img, uint32_t dx,
                                                    uint32_t dy) noexcept {
  // At least one byte is requested, so a frame smaller than 8 x 8 still yields a buffer to free.
  auto* red = static_cast<unsigned char*>(std::malloc(std::max<size_t>(1, size_t{dx / 8} * (dy / 8))));
  if (red) SetAvgRedImage(img, dx, dy, red);
  return red;
}

extern "C" KMX_API void SetSampRedImage(const unsigned char* img, uint32_t dx, uint32_t dy,
                                        unsigned char* red) noexcept {
  // This takes the top-left pixel of each 8 x 8 block instead of averaging the block.
  const uint32_t rx = dx / 8, ry = dy / 8;
  for (uint32_t j = 0; j < ry; ++j)
    for (uint32_t i = 0; i < rx; ++i) red[size_t{j} * rx + i] = img[size_t{j * 8} * dx + i * 8];
}

extern "C" KMX_API void Moments8bit(const int32_t* hist, double* count, double* mean, double* variance,
                                    double* third) noexcept {
  // The moments are of the bin index, weighted by the counts. For example one count each in bins 0
  // and 2 gives count 2, mean 1, variance 1 and third moment 0. An empty histogram yields all
  // zeros.
  double n = 0, s = 0;
  for (int i = 0; i < kBins; ++i) {
    n += hist[i];
    s += double(i) * hist[i];
  }
  const double m = n == 0 ? 0 : s / n;
  double v = 0, t = 0;
  for (int i = 0; i < kBins; ++i) {
    const double d = i - m;
    v += d * d * hist[i];
    t += d * d * d * hist[i];
  }
  if (count) *count = n;
  if (mean) *mean = m;
  if (variance) *variance = n == 0 ? 0 : v / n;
  if (third) *third = n == 0 ? 0 : t / n;
}

extern "C" KMX_API void SetAbsDiffByteImage(const unsigned char* a, const unsigned char* b, uint32_t n,
                                            unsigned char* out) noexcept {
  for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(std::abs(a[i] - b[i]));
}

// A new buffer the caller releases with free.
extern "C" KMX_API unsigned char* AbsDiffByteImage(const unsigned char* a, const unsigned char* b,
                                                   uint32_t n) noexcept {
  auto* out = static_cast<unsigned char*>(std::malloc(n ? n : 1));
  if (out) SetAbsDiffByteImage(a, b, n, out);
  return out;
}

extern "C" KMX_API void SetDiffSignImage(const unsigned char* a, const unsigned char* b, uint32_t n,
                                         unsigned char* out) noexcept {
  for (uint32_t i = 0; i < n; ++i) {
    const int d = a[i] - b[i];
    const int m = std::abs(d);
    // Codes: a difference of 5..35 in size gives 255 when a < b and 1 when a > b. Equal pixels
    // give 0, and any other difference gives 10.
    if (m >= 5 && m <= 35)
      out[i] = d < 0 ? 255 : 1;
    else
      out[i] = d == 0 ? 0 : 10;
  }
}

extern "C" KMX_API uint32_t ComputeFDCount(const unsigned char* s1, const unsigned char* s2,
                                           const unsigned char* s3, uint32_t n) noexcept {
  uint32_t count = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // Each zero code adds 1 through zeros, and the cast wraps the sum mod 256, so 255 acts as -1.
    // Checking the codes from SetDiffSignImage case by case, a pixel is counted only when each of
    // its three codes is 0 or 1.
    const unsigned zeros = (s1[i] == 0) + (s2[i] == 0) + (s3[i] == 0);
    if (static_cast<unsigned char>(s1[i] + s2[i] + s3[i] + zeros) == 3) ++count;
  }
  return count;
}

extern "C" KMX_API void EqualizeHist(unsigned char* img, uint32_t n) noexcept {
  uint32_t hist[256] = {};
  for (uint32_t i = 0; i < n; ++i) ++hist[img[i]];
  // c0 is the count of the lowest grey level present. n == 0 also returns here, since c0 stays 0.
  uint32_t cum[256], c0 = 0;
  uint32_t run = 0;
  for (int v = 0; v < 256; ++v) {
    run += hist[v];
    cum[v] = run;
    if (c0 == 0 && run != 0) c0 = run;
  }
  if (n == c0) return;  // a single grey level: nothing to spread
  unsigned char table[256];
  for (int v = 0; v < 256; ++v) {
    // The cumulative counts are spread over 0..255 with rounding. For example the values 0, 0,
    // 100, 200 give c0 = 2, so 100 maps to (3 - 2) / 2 * 255 + 0.5, which truncates to 128, and
    // 200 maps to 255.
    const double t = (double(cum[v]) - c0) / (double(n) - c0) * 255.0 + 0.5;
    table[v] = static_cast<unsigned char>(std::clamp(std::trunc(t), 0.0, 255.0));
  }
  for (uint32_t i = 0; i < n; ++i) img[i] = table[img[i]];
}

extern "C" KMX_API int32_t DiffImgHistThreshDet(const unsigned char* a, const unsigned char* b, uint32_t n,
                                                uint32_t thresh) noexcept {
  uint32_t count = 0;
  // Only differences above 100 count, and the result is a cut only when the count strictly exceeds
  // thresh.
  for (uint32_t i = 0; i < n; ++i) count += std::abs(a[i] - b[i]) > 100;
  return count > thresh ? 1 : 0;
}

extern "C" KMX_API void AvgRedImageSize(uint32_t dx, uint32_t dy, uint32_t* rx, uint32_t* ry,
                                        uint32_t* thresh) noexcept {
  if (rx) *rx = dx / 8;
  if (ry) *ry = dy / 8;
  // thresh scales linearly with the reduced area: 44 x 36 = 1584 gives 1584 / 1320 * 500, which
  // truncates to 600.
  if (thresh) *thresh = static_cast<uint32_t>(std::trunc((dx / 8) * (dy / 8) / 1320.0 * 500.0));
}

extern "C" KMX_API double ComputeThresh(void) noexcept { return 0.3; }
extern "C" KMX_API double ComputeThreshForCorrHist(void) noexcept { return 5.0; }

// m receives the 2 x 2 scatter matrix of the points (i, y[i]), row by row.
extern "C" KMX_API void Fill2X2ScatterMatrix(const double* y, int32_t n, double* m) noexcept {
  // m must hold 4 doubles, filled as a, b, b, c. With n == 0 all four are 0.
  double si = 0, sy = 0;
  for (int32_t i = 0; i < n; ++i) {
    si += i;
    sy += y[i];
  }
  const double mi = n ? si / n : 0, my = n ? sy / n : 0;
  double a = 0, b = 0, c = 0;
  for (int32_t i = 0; i < n; ++i) {
    a += (i - mi) * (i - mi);
    b += (i - mi) * (y[i] - my);
    c += (y[i] - my) * (y[i] - my);
  }
  m[0] = a;
  m[1] = b;
  m[2] = b;
  m[3] = c;
}

extern "C" KMX_API int32_t Write1dByteImageRaw(const char* name, const unsigned char* img, uint32_t dx,
                                               uint32_t dy) noexcept {
  if (!name || !img) return DBV_RC_FAILED;
  const std::string base(name);
  // The raw bytes go to name + ".ras8" and the dimensions to name + ".size"; a failure on either
  // file returns DBV_RC_FAILED.
  if (MyWriteByteFile((base + ".ras8").c_str(), dx * dy, img) != 0) return DBV_RC_FAILED;
  std::FILE* f = kmx::os::openRegularStream(base + ".size", "w");
  if (!f) return DBV_RC_FAILED;
  std::fprintf(f, "%d %d\n", static_cast<int>(dx), static_cast<int>(dy));
  return std::fclose(f) == 0 ? 0 : DBV_RC_FAILED;
}

// These switches live in the shared state, so they affect every later call that reads it.
extern "C" KMX_API void SetDebugFlag(int32_t on) noexcept { kmx::shot::state().debug = on != 0; }
extern "C" KMX_API int32_t DebugFlagOn(void) noexcept { return kmx::shot::state().debug ? 1 : 0; }
extern "C" KMX_API void SetExtraDebugOne(int32_t on) noexcept { kmx::shot::state().extraDebug = on != 0; }
extern "C" KMX_API void SetExtraDebugTwo(int32_t frame) noexcept { kmx::shot::state().histFrame = frame; }
