// texture_compute.cpp: the texture measures of an object (coarseness, contrast and
// directionality in the manner of Tamura) from a grey copy of a palette image and its mask.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kmxvexo.h"

namespace {

// The direction histogram has 16 bins. wrap maps any index into 0..15, including negative ones:
// wrap(-1) is 15 and wrap(17) is 1.
constexpr int kBins = 16;
// ZvComputeSquaresAboutPeak stops walking away from a peak at the first bin not above this
// fraction of the peak's height.
constexpr double kPeakRatio = 0.35;
// ZvUpdateHistFromAvgs counts a level as a drop when its contrast falls below this factor times
// the largest contrast seen at finer levels.
constexpr double kDropFactor = 0.90000000001;

inline int wrap(int32_t i) { return ((i % kBins) + kBins) % kBins; }

// The grey levels of the masked pels as a 256-bin histogram.
void greyHistogram(const unsigned char* image, const unsigned char* mask, int32_t xsize, int32_t ysize,
                   int32_t* hist) {
  // The histogram is cleared first because ZvCountGray only increments bins.
  for (int i = 0; i < 256; ++i) hist[i] = 0;
  ZvCountGray(image, mask, xsize, ysize, hist);
}

// The masked pels' count and the sums of (i - mu)^k of a histogram, k = 2 and 4.
struct Moments {
  // n is the total count. m2 and m4 are count-weighted sums of the second and fourth powers of (i
  // - mean), not yet divided by n.
  double n = 0;
  double mean = 0;
  double m2 = 0;
  double m4 = 0;
};

Moments moments(const int32_t* array, int32_t range) {
  Moments m;
  double s = 0;
  for (int32_t i = 0; i < range; ++i) {
    // Bins with zero or negative counts are skipped in both passes.
    if (array[i] <= 0) continue;
    m.n += array[i];
    s += static_cast<double>(i) * array[i];
  }
  // An empty histogram returns all zeros, and each caller checks n before dividing.
  if (m.n == 0) return m;
  m.mean = s / m.n;
  for (int32_t i = 0; i < range; ++i) {
    if (array[i] <= 0) continue;
    const double d = i - m.mean;
    const double d2 = d * d;
    m.m2 += array[i] * d2;
    m.m4 += array[i] * d2 * d2;
  }
  return m;
}

}  // namespace

// ---- Moments and contrast ----------------------------------------------------------------

void ZvCountGray(const unsigned char* img, const unsigned char* img_mask, int32_t xsize, int32_t ysize,
                 int32_t* hist) {
  const int64_t n = static_cast<int64_t>(xsize) * ysize;
  for (int64_t i = 0; i < n; ++i)
    if (img_mask[i]) ++hist[img[i]];
}

double ZvHistAve(const int32_t* array, int32_t range) { return moments(array, range).mean; }

double ZvHistVariance(const int32_t* array, int32_t range) {
  const Moments m = moments(array, range);
  // This is the population variance, m2 / n.
  return m.n == 0 ? 0.0 : m.m2 / m.n;
}

double ZvHistKurtosis(const int32_t* array, int32_t range) {
  const Moments m = moments(array, range);
  if (m.n == 0 || m.m2 == 0) return 0.0;
  // Kurtosis is computed as n * m4 / m2^2, which equals (m4/n) / (m2/n)^2. An empty histogram or a
  // single grey level returns 0.
  return m.n * m.m4 / (m.m2 * m.m2);
}

// Returns the count-weighted mean of i squared, which ZvTamContrast pairs with the mean to get the
// variance.
double ZvHistAveSq(const int32_t* array, int32_t range) {
  double n = 0, s = 0;
  for (int32_t i = 0; i < range; ++i) {
    if (array[i] <= 0) continue;
    n += array[i];
    s += static_cast<double>(i) * i * array[i];
  }
  return n == 0 ? 0.0 : s / n;
}

double ZvTamContrast(const unsigned char* image, const unsigned char* mask, int32_t xsize, int32_t ysize) {
  int32_t hist[256];
  greyHistogram(image, mask, xsize, ysize, hist);
  const double mean = ZvHistAve(hist, 256);
  // The variance is taken as E[i^2] - mean^2. Rounding can make this slightly negative, hence the
  // clamp to 0 below.
  const double variance = ZvHistAveSq(hist, 256) - mean * mean;
  const double sigma = variance > 0 ? std::sqrt(variance) : 0.0;
  // Near-uniform objects return 1.0; for example, a single grey level has variance 0.
  if (sigma < 1.0) return 1.0;
  const double alpha4 = ZvHistKurtosis(hist, 256);
  if (!(alpha4 > 0)) return 1.0;
  // Contrast is sigma divided by the fourth root of the kurtosis. For example, sigma 40 with
  // kurtosis 16 gives 40 / 2 = 20.
  return sigma / std::pow(alpha4, 0.25);
}

// ---- Halving -----------------------------------------------------------------------------

void ZvImageMaskChop2(int32_t xsize, int32_t ysize, const unsigned char* monoimage, const unsigned char* mask,
                      int32_t xsize2, int32_t ysize2, unsigned char* monoimage2, unsigned char* mask2) {
  // Each output pel averages the masked pels of its 2x2 input block. halfX and halfY stop an
  // odd-sized last column or row from taking a partner: with xsize 5, halfX is 2, so i = 2 takes
  // only x = 4. The callers size the output as (size + 1) / 2.
  const int32_t halfX = xsize / 2;
  const int32_t halfY = ysize / 2;
  for (int32_t j = 0; j < ysize2; ++j) {
    for (int32_t i = 0; i < xsize2; ++i) {
      int32_t sum = 0;
      int32_t count = 0;
      auto take = [&](int32_t x, int32_t y) {
        if (x >= xsize || y >= ysize) return;
        const int64_t at = static_cast<int64_t>(y) * xsize + x;
        if (mask[at]) {
          sum += monoimage[at];
          ++count;
        }
      };
      take(2 * i, 2 * j);
      if (i < halfX) take(2 * i + 1, 2 * j);
      if (j < halfY) take(2 * i, 2 * j + 1);
      if (i < halfX && j < halfY) take(2 * i + 1, 2 * j + 1);
      const int64_t out = static_cast<int64_t>(j) * xsize2 + i;
      // An output pel without a masked input is outside the object: 0 in both planes.
      monoimage2[out] = count > 0 ? static_cast<unsigned char>(sum / count) : 0;
      mask2[out] = count > 0 ? 255 : 0;
    }
  }
}

// ---- Direction histogram -----------------------------------------------------------------

void ZvCountTamDir(const unsigned char* img, const unsigned char* img_mask, int32_t xsize, int32_t ysize,
                   int32_t* hist) {
  for (int b = 0; b < kBins; ++b) hist[b] = 0;
  int64_t windows = 0;
  int64_t edges = 0;
  // Only rows 1..ysize-2 are visited, so every window has a row above and a row below.
  for (int32_t r = 1; r + 1 < ysize; ++r) {
    const unsigned char* up = img + static_cast<int64_t>(r - 1) * xsize;
    const unsigned char* mid = up + xsize;
    const unsigned char* down = mid + xsize;
    const unsigned char* mUp = img_mask + static_cast<int64_t>(r - 1) * xsize;
    const unsigned char* mMid = mUp + xsize;
    const unsigned char* mDown = mMid + xsize;
    // run: consecutive columns ending at c whose three pels are all masked.
    int32_t run = 0;
    for (int32_t c = 0; c < xsize; ++c) {
      // run counts consecutive fully masked columns. When run is at least 3, columns c-2..c are
      // all masked, so the 3x3 window centred on c-1 lies inside the object.
      run = (mUp[c] && mMid[c] && mDown[c]) ? run + 1 : 0;
      if (run < 3) continue;
      const int32_t x = c - 1;  // the window's centre column
      // dH is the right column sum minus the left one, and dV is the top row sum minus the bottom
      // one.
      const int32_t dH = (up[x + 1] + mid[x + 1] + down[x + 1]) - (up[x - 1] + mid[x - 1] + down[x - 1]);
      const int32_t dV = (up[x - 1] + up[x] + up[x + 1]) - (down[x - 1] + down[x] + down[x + 1]);
      ++windows;
      // Every full window counts toward windows. Those with a mean absolute gradient of 12 or less
      // are weak and are not binned here.
      const int32_t magnitude = (std::abs(dV) + std::abs(dH)) / 2;
      if (magnitude <= 12) continue;
      int bin = 15;
      if (dH != 0) {
        // atan(dV/dH) / pi + 0.5 lies in (0, 1); scaled by 15 and clamped, it gives bins 0..14.
        // For example, dV = dH gives 0.75 * 15 = 11.25, so bin 11. Windows with dH = 0 go to bin
        // 15.
        bin = static_cast<int>((std::atan(static_cast<double>(dV) / dH) / M_PI + 0.5) * 15.0);
        if (bin < 0) bin = 0;
        if (bin > 14) bin = 14;
      }
      ++hist[bin];
      ++edges;
    }
  }
  // With no full window at all, the histogram is set to a flat run of ones.
  if (windows == 0) {
    for (int b = 0; b < kBins; ++b) hist[b] = 1;
    return;
  }
  // Weak windows are spread evenly over the 16 bins, and the result is per mille of all windows.
  // Example: 100 windows, 20 edges all in bin 3 and 80 weak give bin 3 = (20000 + 5000) / 100 =
  // 250 and every other bin 50, for a total of 1000.
  const int64_t weak = windows - edges;
  for (int b = 0; b < kBins; ++b) {
    // Above 2,000,000 weak windows the same formula is evaluated in double.
    if (weak <= 2000000) {
      hist[b] = static_cast<int32_t>((int64_t{hist[b]} * 1000 + (weak * 1000) / 16) / windows);
    } else {
      hist[b] =
          static_cast<int32_t>((hist[b] * 1000.0 + weak * 1000.0 * 0.0625) / static_cast<double>(windows));
    }
  }
}

// ---- Peak sharpness ------------------------------------------------------------------------

void ZvFindPeaksAndValleys(const int32_t* hist, char* pv) {
  int32_t s[kBins];
  int d[kBins];
  // s is the histogram after a circular three-bin maximum filter, which merges peaks that are only
  // one bin apart.
  for (int i = 0; i < kBins; ++i) {
    int32_t m = hist[i];
    if (hist[wrap(i - 1)] > m) m = hist[wrap(i - 1)];
    if (hist[wrap(i + 1)] > m) m = hist[wrap(i + 1)];
    s[i] = m;
  }
  // d[i] is the sign of the step from smoothed bin i to bin i+1.
  for (int i = 0; i < kBins; ++i) {
    const int32_t next = s[wrap(i + 1)];
    d[i] = next > s[i] ? 1 : (next == s[i] ? 0 : -1);
  }
  for (int i = 0; i < kBins; ++i) pv[i] = ' ';
  int start = -1;
  // The scan starts at the first bin whose incoming slope is nonzero. If every slope is zero,
  // fixed marks are placed: a valley at 0 and a peak at 8.
  for (int i = 0; i < kBins; ++i) {
    if (d[wrap(i - 1)] != 0) {
      start = i;
      break;
    }
  }
  if (start < 0) {
    pv[0] = 'V';
    pv[8] = 'P';
    return;
  }
  int plateauOpen = -1;
  int plateauDirection = 0;
  // The loop makes exactly one full circle from start. A falling-then-rising slope marks a valley
  // and a rising-then-falling slope marks a peak. A flat run opens a plateau that is closed when
  // the slope resumes.
  for (int i = start; i <= start + 15; ++i) {
    const int p = d[wrap(i - 1)];
    const int q = d[wrap(i)];
    if (p == -1 && q == 1) {
      pv[wrap(i)] = 'V';
    } else if (p == 1 && q == -1) {
      pv[wrap(i)] = 'P';
    } else if (p != 0 && q == 0) {
      plateauOpen = i;
      plateauDirection = p;
    } else if (p == 0 && q != 0 && plateauOpen >= 0) {
      // A plateau gets a mark only when the slope reverses across it. The mark goes to the raw
      // extreme bin within the plateau, with ties broken toward the plateau's middle; a plateau
      // the slope simply crosses gets no mark.
      const bool valley = plateauDirection == -1 && q == 1;
      const bool peak = plateauDirection == 1 && q == -1;
      if (valley || peak) {
        const double middle = (plateauOpen + i) / 2.0;
        int best = plateauOpen;
        for (int k = plateauOpen + 1; k <= i; ++k) {
          const int32_t hk = hist[wrap(k)];
          const int32_t hb = hist[wrap(best)];
          const bool better = valley ? hk < hb : hk > hb;
          if (better || (hk == hb && std::fabs(k - middle) < std::fabs(best - middle))) best = k;
        }
        pv[wrap(best)] = valley ? 'V' : 'P';
      }
      plateauOpen = -1;
    }
  }
}

int32_t ZvFillSegStruct(const int32_t* hist, char* pv, ZvHistSeg* seg_list) {
  // Segments run from valley to valley, starting at the first valley. Indices are left unwrapped,
  // so end_idx exceeds start_idx, and the last segment closes at first + 16, which is the first
  // valley again. No valley gives 0 segments. seg_list must hold 8 entries.
  int first = -1;
  for (int i = 0; i < kBins; ++i) {
    if (pv[i] == 'V') {
      first = i;
      break;
    }
  }
  if (first < 0) return 0;
  int32_t n = 0;
  int32_t segStart = first;
  int32_t peak = -1;
  for (int32_t k = first + 1; k <= first + kBins; ++k) {
    const char mark = pv[wrap(k)];
    // Only the first peak mark inside a segment is kept. The bound k < first + kBins keeps the
    // closing valley's bin from counting as that peak.
    if (mark == 'P' && peak < 0 && k < first + kBins) peak = k;
    if (mark == 'V' || k == first + kBins) {
      if (n == 8) break;  // 16 bins hold at most 8 hills
      ZvHistSeg& seg = seg_list[n++];
      seg.start_idx = segStart;
      seg.start_height = hist[wrap(segStart)];
      // A valley pair without a peak between keeps the larger end as its peak.
      if (peak < 0) peak = hist[wrap(segStart)] >= hist[wrap(k)] ? segStart : k;
      seg.peak_idx = peak;
      seg.peak_height = hist[wrap(peak)];
      seg.end_idx = k;
      seg.end_height = hist[wrap(k)];
      seg.std_dev = 0;
      segStart = k;
      peak = -1;
    }
  }
  // The segments are linked into a circular list; a single segment links to itself.
  for (int32_t i = 0; i < n; ++i) {
    seg_list[i].next = &seg_list[(i + 1) % n];
    seg_list[i].prev = &seg_list[(i + n - 1) % n];
  }
  return n;
}

void ZvDeleteHistSeg(ZvHistSeg* doomed_seg, char* pv) {
  // The segment merges into the neighbour on its lower side. If its start is lower, the next
  // segment's start is moved back to it; otherwise the previous segment's end is moved forward.
  // The shared valley mark is cleared, and no memory is freed.
  ZvHistSeg* next = doomed_seg->next;
  ZvHistSeg* prev = doomed_seg->prev;
  pv[wrap(doomed_seg->peak_idx)] = ' ';
  if (doomed_seg->start_height < doomed_seg->end_height) {
    pv[wrap(next->start_idx)] = ' ';
    next->start_idx = doomed_seg->start_idx;
    next->start_height = doomed_seg->start_height;
  } else {
    pv[wrap(prev->end_idx)] = ' ';
    prev->end_idx = doomed_seg->end_idx;
    prev->end_height = doomed_seg->end_height;
  }
  prev->next = next;
  next->prev = prev;
}

namespace {

// The segments of the list in order from first, for a pass that visits each once.
int listOf(ZvHistSeg* first, ZvHistSeg** out) {
  // The segments are snapshotted first so that unlinking during a pass does not disturb the
  // traversal. The snapshot is capped at 8 entries.
  int n = 0;
  if (first == nullptr) return 0;
  ZvHistSeg* s = first;
  do {
    out[n++] = s;
    s = s->next;
  } while (s != first && n < 8);
  return n;
}

// Unlinks seg unless it is the last one; the (new) first segment.
ZvHistSeg* unlink(ZvHistSeg* first, ZvHistSeg* seg, char* pv) {
  // A segment linked to itself is the last one and is never unlinked. Removing the first segment
  // makes its successor the new first.
  if (seg->next == seg) return first;
  ZvHistSeg* successor = seg->next;
  ZvDeleteHistSeg(seg, pv);
  return seg == first ? successor : first;
}

}  // namespace

ZvHistSeg* ZvDeleteShortPeaks(ZvHistSeg* old_first_seg, const int32_t* hist, char* pv) {
  // largest is taken from the histogram, not from the segments. Segments whose peak is below a
  // fifth of it are dropped: with largest 500, a peak of 99 goes and a peak of 100 stays.
  int32_t largest = hist[0];
  for (int i = 1; i < kBins; ++i)
    if (hist[i] > largest) largest = hist[i];
  ZvHistSeg* segs[8];
  const int n = listOf(old_first_seg, segs);
  ZvHistSeg* first = old_first_seg;
  for (int k = 0; k < n; ++k) {
    if (int64_t{segs[k]->peak_height} * 5 < largest) first = unlink(first, segs[k], pv);
  }
  return first;
}

ZvHistSeg* ZvDeleteShallowValleys(ZvHistSeg* old_first_seg, const int32_t* hist, char* pv) {
  ZvHistSeg* segs[8];
  const int n = listOf(old_first_seg, segs);
  ZvHistSeg* first = old_first_seg;
  for (int k = 0; k < n; ++k) {
    ZvHistSeg* s = segs[k];
    const int64_t peak = s->peak_height;
    // A segment is shallow when its peak is under twice either end's height. It is removed only if
    // its peak is also no higher than both neighbours' peaks; for a lone segment the neighbours
    // are itself, so that test always holds.
    const bool shallow = peak < 2 * int64_t{s->start_height} || peak < 2 * int64_t{s->end_height};
    const bool notAbove = peak <= s->prev->peak_height && peak <= s->next->peak_height;
    if (!(shallow && notAbove)) continue;
    if (s->next != s) {
      first = unlink(first, s, pv);
      continue;
    }
    // The only segment left is redrawn around the histogram's largest bin.
    int top = 0;
    for (int i = 1; i < kBins; ++i)
      if (hist[i] > hist[top]) top = i;
    // The redrawn segment has start and end at the bin opposite the peak; for example, top 3 gives
    // opposite 11. Because start equals end, ZvCalcSegStdDev then uses the whole histogram.
    const int opposite = (top + 8) % kBins;
    pv[wrap(s->peak_idx)] = ' ';
    pv[wrap(s->start_idx)] = ' ';
    pv[wrap(s->end_idx)] = ' ';
    s->peak_idx = top;
    s->peak_height = hist[top];
    s->start_idx = opposite;
    s->end_idx = opposite;
    s->start_height = hist[opposite];
    s->end_height = hist[opposite];
    pv[top] = 'P';
    pv[opposite] = 'V';
  }
  return first;
}

double ZvComputeSquaresAboutPeak(const int32_t* array, int32_t range, int32_t peakPosition) {
  if (peakPosition < 0 || peakPosition >= range) return 0.0;
  const double peak = array[peakPosition];
  if (!(peak > 0)) return 0.0;
  double counts = 0;
  double squares = 0;
  // The walk moves outward from the peak on both sides while a bin exceeds 0.35 of the peak, and
  // returns the RMS distance of those bins. Example: peak 100 at 2 with 50 at 1 and 3 and 20 at 4
  // gives sqrt(100/100) = 1. The peak bin itself is not counted.
  for (int32_t k = peakPosition + 1; k < range && array[k] / peak > kPeakRatio; ++k) {
    counts += array[k];
    squares += static_cast<double>(array[k]) * (k - peakPosition) * (k - peakPosition);
  }
  // The leftward walk stops before index 0.
  for (int32_t k = peakPosition - 1; k > 0 && array[k] / peak > kPeakRatio; --k) {
    counts += array[k];
    squares += static_cast<double>(array[k]) * (peakPosition - k) * (peakPosition - k);
  }
  return counts > 0 ? std::sqrt(squares / counts) : 0.0;
}

void ZvCalcSegStdDev(ZvHistSeg* first_seg, const int32_t* hist) {
  if (first_seg == nullptr) return;
  ZvHistSeg* s = first_seg;
  do {
    int32_t array[2 * kBins + 1];
    int32_t range;
    int32_t peakPosition;
    // A segment whose wrapped start and end coincide spans the whole circle and uses all 16 bins.
    // Any other segment is copied out unwrapped so that its peak index becomes relative to its
    // start; that copy is capped at 33 bins.
    if (wrap(s->start_idx) == wrap(s->end_idx)) {
      for (int i = 0; i < kBins; ++i) array[i] = hist[i];
      range = kBins;
      peakPosition = wrap(s->peak_idx);
    } else {
      range = s->end_idx - s->start_idx + 1;
      if (range > 2 * kBins + 1) range = 2 * kBins + 1;
      for (int32_t k = 0; k < range; ++k) array[k] = hist[wrap(s->start_idx + k)];
      peakPosition = s->peak_idx - s->start_idx;
    }
    s->std_dev = ZvComputeSquaresAboutPeak(array, range, peakPosition);
    s = s->next;
  } while (s != first_seg);
}

double ZvCalcSharpness(ZvHistSeg* first_seg) {
  if (first_seg == nullptr) return 0.0;
  double sum = 0;
  int n = 0;
  ZvHistSeg* s = first_seg;
  do {
    sum += s->std_dev;
    ++n;
    s = s->next;
  } while (s != first_seg && n < 8);
  // Returns the mean of std_dev over the list, which holds at most 8 segments.
  return sum / n;
}

double ZvHistPeakSharpness(const int32_t* hist) {
  char pv[kBins];
  ZvHistSeg segs[8];
  // The order is fixed: marks, segments, short-peak removal, then shallow-valley removal. Indices
  // are then normalised to 0..15, and peak and end are moved up by 16 where needed so that start
  // <= peak <= end before the spreads are computed.
  ZvFindPeaksAndValleys(hist, pv);
  if (ZvFillSegStruct(hist, pv, segs) == 0) return 0.0;
  ZvHistSeg* first = ZvDeleteShortPeaks(&segs[0], hist, pv);
  first = ZvDeleteShallowValleys(first, hist, pv);
  ZvHistSeg* s = first;
  do {
    s->start_idx = wrap(s->start_idx);
    s->peak_idx = wrap(s->peak_idx);
    s->end_idx = wrap(s->end_idx);
    if (s->peak_idx < s->start_idx) s->peak_idx += kBins;
    if (s->end_idx < s->peak_idx) s->end_idx += kBins;
    s = s->next;
  } while (s != first);
  ZvCalcSegStdDev(first, hist);
  return ZvCalcSharpness(first);
}

void ZvPrintHistSegs(const ZvHistSeg* first_seg, const int32_t* hist, const char* pv) {
  if (first_seg != nullptr) {
    const ZvHistSeg* s = first_seg;
    do {
      std::printf("Segment address = 0x%lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(s)));
      std::printf("  start_idx = %d, start_height = %ld\n", s->start_idx, static_cast<long>(s->start_height));
      std::printf("  peak_idx = %d, peak_height = %ld\n", s->peak_idx, static_cast<long>(s->peak_height));
      std::printf("  end_idx = %d, end_height = %ld\n", s->end_idx, static_cast<long>(s->end_height));
      std::printf("  prev_ptr = 0x%lx, next_ptr = 0x%lx\n",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(s->prev)),
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(s->next)));
      std::printf("  std_dev = %.2f\n", s->std_dev);
      s = s->next;
    } while (s != first_seg);
  }
  int32_t largest = 0;
  for (int i = 0; i < kBins; ++i)
    if (hist[i] > largest) largest = hist[i];
  // scale is the ceiling of largest / 40, so the tallest bar has at most 40 stars. For example,
  // largest 1000 gives a scale of 25.
  const int32_t scale = largest > 0 ? (largest + 39) / 40 : 1;
  for (int i = 0; i < kBins; ++i) {
    std::printf("TamDirHist[%2ld] = %6ld   ", static_cast<long>(i), static_cast<long>(hist[i]));
    for (int32_t k = 0; k < hist[i] / scale; ++k) std::putchar('*');
    std::printf("%c", pv[i]);
    std::printf("\n");
  }
}

// ---- Grey-level difference histograms ------------------------------------------------------

void ZvCountDiffHV(const unsigned char* img, const unsigned char* img_mask, int32_t xsize, int32_t ysize,
                   int32_t* hist, int32_t distance) {
  for (int i = 0; i < 256; ++i) hist[i] = 0;
  if (distance < 0) return;
  // Each pel whose right and lower neighbours at distance are also masked adds two absolute
  // differences. Pels within distance of the right or bottom edge are skipped. A distance of 0
  // puts every masked pel twice into bin 0.
  for (int32_t r = 0; r < ysize - distance; ++r) {
    for (int32_t c = 0; c < xsize - distance; ++c) {
      const int64_t at = static_cast<int64_t>(r) * xsize + c;
      const int64_t right = at + distance;
      const int64_t below = at + static_cast<int64_t>(distance) * xsize;
      if (!(img_mask[at] && img_mask[right] && img_mask[below])) continue;
      ++hist[std::abs(img[at] - img[right])];
      ++hist[std::abs(img[at] - img[below])];
    }
  }
}

void ZvCountDiffDiag(const unsigned char* img, const unsigned char* img_mask, int32_t xsize, int32_t ysize,
                     int32_t* hist, int32_t distance) {
  for (int i = 0; i < 256; ++i) hist[i] = 0;
  if (distance < 0) return;
  // Starting at row distance keeps the up-right neighbour inside the image, and the upper bound
  // does the same for the down-right one.
  for (int32_t r = distance; r < ysize - distance; ++r) {
    for (int32_t c = 0; c < xsize - distance; ++c) {
      const int64_t at = static_cast<int64_t>(r) * xsize + c;
      const int64_t downRight = at + static_cast<int64_t>(distance) * xsize + distance;
      const int64_t upRight = at - static_cast<int64_t>(distance) * xsize + distance;
      if (!(img_mask[at] && img_mask[downRight] && img_mask[upRight])) continue;
      ++hist[std::abs(img[at] - img[downRight])];
      ++hist[std::abs(img[at] - img[upRight])];
    }
  }
}

// ---- Coarseness ----------------------------------------------------------------------------
//
// avgs[l] holds the rows of level l at positions -B .. B + B/2 around the centre row (index
// position + B); each row pointer points B values into its buffer, so x - B .. x + B stay
// inside. -1 marks a missing value.

void ZvNewHighResAvgs(const unsigned char* image, const unsigned char* mask, int32_t xsize, int32_t ysize,
                      int32_t img_row, int16_t*** avgs, int32_t avgs_row) {
  int16_t* row = avgs[0][avgs_row];
  // Image rows outside 0..ysize-1 become all -1, and so do unmasked pels, so that every level
  // treats them as missing.
  if (img_row < 0 || img_row >= ysize) {
    for (int32_t x = 0; x < xsize; ++x) row[x] = -1;
    return;
  }
  const int64_t base = static_cast<int64_t>(img_row) * xsize;
  for (int32_t x = 0; x < xsize; ++x) row[x] = mask[base + x] ? static_cast<int16_t>(image[base + x]) : -1;
}

void ZvNewOtherResAvgs(int32_t xsize, int16_t*** avgs, int32_t avgs_row, int32_t log_res, int32_t res) {
  (void)res;
  int16_t* out = avgs[log_res][avgs_row];
  // Level 1 averages the available values of the 2x2 block ending at (row, x). Because here[x] is
  // known, n is at least 1 and the division is safe. The x-1 read at x = 0 lands in the left
  // padding.
  if (log_res == 1) {
    const int16_t* here = avgs[0][avgs_row];
    const int16_t* above = avgs[0][avgs_row - 1];
    for (int32_t x = 0; x < xsize; ++x) {
      if (here[x] < 0) {
        out[x] = -1;
        continue;
      }
      int32_t sum = 0, n = 0;
      for (int16_t v : {here[x], here[x - 1], above[x], above[x - 1]}) {
        if (v >= 0) {
          sum += v;
          ++n;
        }
      }
      out[x] = static_cast<int16_t>(sum / n);
    }
    return;
  }
  // Level l averages four level l-1 values diagonally offset by q = 2^(l-2): q is 1 at level 2 and
  // 2 at level 3. The result is -1 when the centre is missing or all four values are missing.
  const int32_t q = 1 << (log_res - 2);
  const int16_t* here = avgs[log_res - 1][avgs_row];
  const int16_t* above = avgs[log_res - 1][avgs_row - q];
  const int16_t* below = avgs[log_res - 1][avgs_row + q];
  for (int32_t x = 0; x < xsize; ++x) {
    if (here[x] < 0) {
      out[x] = -1;
      continue;
    }
    int32_t sum = 0, n = 0;
    for (int16_t v : {above[x - q], above[x + q], below[x - q], below[x + q]}) {
      if (v >= 0) {
        sum += v;
        ++n;
      }
    }
    out[x] = n > 0 ? static_cast<int16_t>(sum / n) : -1;
  }
}

void ZvUpdateAvgs(int32_t NewRow, const unsigned char* image, const unsigned char* mask, int32_t xsize,
                  int32_t ysize, int32_t coarselvls, int16_t*** avgs) {
  // Each level has rows = 2B + B/2 + 1 row buffers; coarselvls 4 gives B = 8 and 21 rows. Calls
  // must run with NewRow = 0, 1, 2, and so on.
  const int32_t B = 1 << (coarselvls - 1);
  const int32_t rows = 2 * B + B / 2 + 1;
  if (NewRow == 0) {
    // The first call clears every buffer including its padding. Later calls write only columns
    // 0..xsize-1, so the padding stays -1 for good.
    for (int32_t l = 0; l < coarselvls; ++l)
      for (int32_t r = 0; r < rows; ++r)
        for (int32_t x = -B; x < xsize + B; ++x) avgs[l][r][x] = -1;
    for (int32_t p = B; p <= B + B / 2; ++p) ZvNewHighResAvgs(image, mask, xsize, ysize, p - B, avgs, p + B);
    for (int32_t l = 1; l < coarselvls; ++l) {
      const int32_t top = B + (B - (1 << l)) / 2;
      for (int32_t p = B; p <= top; ++p) ZvNewOtherResAvgs(xsize, avgs, p + B, l, 1 << l);
    }
    return;
  }
  // Every level's rows move one position towards -B; the oldest buffer becomes the newest.
  for (int32_t l = 0; l < coarselvls; ++l) {
    int16_t* oldest = avgs[l][0];
    for (int32_t r = 0; r + 1 < rows; ++r) avgs[l][r] = avgs[l][r + 1];
    avgs[l][rows - 1] = oldest;
    for (int32_t x = 0; x < xsize; ++x) oldest[x] = -1;
  }
  // Level 0's newest row is image row NewRow + B/2. Each level l lags (B - 2^l)/2 positions behind
  // it: with B 8, levels 0..3 end at positions 12, 11, 10 and 8. Level l thereby reaches position
  // 2^l, which ZvUpdateHistFromAvgs reads. The centre row then holds image row NewRow - B.
  ZvNewHighResAvgs(image, mask, xsize, ysize, NewRow + B / 2, avgs, B + B / 2 + B);
  for (int32_t l = 1; l < coarselvls; ++l) {
    const int32_t p = B + (B - (1 << l)) / 2;
    ZvNewOtherResAvgs(xsize, avgs, p + B, l, 1 << l);
  }
}

void ZvUpdateHistFromAvgs(int16_t*** avgs, int32_t xsize, int32_t coarselvls, int32_t* best_hist) {
  const int32_t B = 1 << (coarselvls - 1);
  const int16_t* centre0 = avgs[0][B];
  for (int32_t x = 0; x < xsize; ++x) {
    if (centre0[x] < 0) continue;
    int32_t best = -1;
    int32_t bestValue = 0;
    bool noDrop = true;
    // At level l the contrast is the larger of the horizontal and vertical differences between
    // values 2^l away on either side. best ends as the last level not below 90% of the largest
    // contrast seen so far. Example: 10, 30, 20, 29 gives best 3, since 20 < 27 is a drop but 29
    // is not.
    for (int32_t l = 0; l < coarselvls; ++l) {
      const int32_t d = 1 << l;
      const int16_t* row = avgs[l][B];
      const int16_t* up = avgs[l][B - d];
      const int16_t* down = avgs[l][B + d];
      const int32_t eh = (row[x + d] >= 0 && row[x - d] >= 0) ? std::abs(row[x + d] - row[x - d]) : -1;
      const int32_t ev = (down[x] >= 0 && up[x] >= 0) ? std::abs(down[x] - up[x]) : -1;
      const int32_t e = eh > ev ? eh : ev;
      if (e < 0) {
        // A missing value before any drop credits the coarsest level; after a drop, the level
        // already chosen stands.
        if (noDrop) best = coarselvls - 1;
        break;
      }
      if (e < bestValue * kDropFactor) {
        noDrop = false;
      } else {
        best = l;
        if (e > bestValue) bestValue = e;
      }
    }
    if (best >= 0) ++best_hist[best];
  }
}

double ZvTamCoarseness(const unsigned char* image, const unsigned char* mask, int32_t xsize, int32_t ysize,
                       int32_t coarselvls) {
  // The number of levels is limited to 1..8; anything outside that range, or an empty image,
  // returns 0.
  if (xsize <= 0 || ysize <= 0 || coarselvls < 1 || coarselvls > 8) return 0.0;
  const int32_t B = 1 << (coarselvls - 1);
  const int32_t rows = 2 * B + B / 2 + 1;
  const size_t width = static_cast<size_t>(xsize) + 2 * static_cast<size_t>(B);
  // One block for the values, one for the row pointers of every level.
  auto* values = static_cast<int16_t*>(
      ZvMalloc(sizeof(int16_t) * width * static_cast<size_t>(rows) * static_cast<size_t>(coarselvls),
               QERR_MEM, QERR_FATAL));
  auto* rowPointers = static_cast<int16_t**>(ZvMalloc(
      sizeof(int16_t*) * static_cast<size_t>(rows) * static_cast<size_t>(coarselvls), QERR_MEM, QERR_FATAL));
  auto* levels = static_cast<int16_t***>(
      ZvMalloc(sizeof(int16_t**) * static_cast<size_t>(coarselvls), QERR_MEM, QERR_FATAL));
  auto* counts =
      static_cast<int32_t*>(ZvCalloc(static_cast<size_t>(coarselvls), sizeof(int32_t), QERR_MEM, QERR_FATAL));
  double result = 0.0;
  if (values != nullptr && rowPointers != nullptr && levels != nullptr && counts != nullptr) {
    for (int32_t l = 0; l < coarselvls; ++l) {
      levels[l] = rowPointers + static_cast<size_t>(l) * rows;
      for (int32_t r = 0; r < rows; ++r)
        levels[l][r] = values + (static_cast<size_t>(l) * rows + static_cast<size_t>(r)) * width + B;
    }
    // The histogram is updated only from call B onward, when the centre row is image row 0, so
    // each image row is the centre exactly once.
    for (int32_t n = 0; n < B + ysize; ++n) {
      ZvUpdateAvgs(n, image, mask, xsize, ysize, coarselvls, levels);
      if (n >= B) ZvUpdateHistFromAvgs(levels, xsize, coarselvls, counts);
    }
    double weighted = 0, total = 0;
    for (int32_t l = 0; l < coarselvls; ++l) {
      weighted += static_cast<double>(1 << l) * counts[l];
      total += counts[l];
    }
    // The result is the count-weighted mean of 2^l. For example, counts {0, 10, 30, 0} give (2*10
    // + 4*30) / 40 = 3.5.
    result = total > 0 ? weighted / total : 0.0;
  }
  ZvFree(counts);
  ZvFree(levels);
  ZvFree(rowPointers);
  ZvFree(values);
  return result;
}

// ---- The three measures ----------------------------------------------------------------------

void ZvComputeTextureFeatures(const WeightClassType*, const unsigned char* image, const unsigned char* lut,
                              const unsigned char* mask, uint32_t xsize_ul, uint32_t ysize_ul,
                              ZvTextureFeatureType* TextureFeatures) {
  if (TextureFeatures == nullptr) return;
  const auto xsize = static_cast<int32_t>(xsize_ul);
  const auto ysize = static_cast<int32_t>(ysize_ul);
  const int64_t pels = static_cast<int64_t>(xsize_ul) * ysize_ul;
  bool any = false;
  for (int64_t i = 0; mask != nullptr && i < pels && !any; ++i) any = mask[i] != 0;
  // An empty mask is reported as a non-fatal error, and the computation goes on.
  if (!any) ZvError(QERR_OBJ_NULL, QERR_NON_FATAL, "ZvComputeTextureFeatures()");
  // Each halving rounds up, so 101 becomes 51 and then 26.
  const int32_t x1 = (xsize + 1) / 2, y1 = (ysize + 1) / 2;
  const int32_t x2 = (x1 + 1) / 2, y2 = (y1 + 1) / 2;
  const size_t n0 = static_cast<size_t>(pels);
  const size_t n1 = static_cast<size_t>(x1) * static_cast<size_t>(y1);
  const size_t n2 = static_cast<size_t>(x2) * static_cast<size_t>(y2);
  auto* grey = static_cast<unsigned char*>(ZvMalloc(n0 + 1, QERR_MEM, QERR_FATAL));
  auto* grey1 = static_cast<unsigned char*>(ZvMalloc(n1 + 1, QERR_MEM, QERR_FATAL));
  auto* mask1 = static_cast<unsigned char*>(ZvMalloc(n1 + 1, QERR_MEM, QERR_FATAL));
  auto* grey2 = static_cast<unsigned char*>(ZvMalloc(n2 + 1, QERR_MEM, QERR_FATAL));
  auto* mask2 = static_cast<unsigned char*>(ZvMalloc(n2 + 1, QERR_MEM, QERR_FATAL));
  if (grey != nullptr && grey1 != nullptr && mask1 != nullptr && grey2 != nullptr && mask2 != nullptr &&
      image != nullptr && lut != nullptr && mask != nullptr) {
    std::memcpy(grey, image, n0);
    ZvMkGray(grey, static_cast<int32_t>(n0), lut);
    ZvImageMaskChop2(xsize, ysize, grey, mask, x1, y1, grey1, mask1);
    ZvImageMaskChop2(x1, y1, grey1, mask1, x2, y2, grey2, mask2);
    // Contrast and directionality use the full-resolution grey copy, while coarseness uses the
    // quarter-size copy with 4 levels. If any buffer or input is null, TextureFeatures is left
    // unchanged.
    TextureFeatures->TamContrast = ZvToFixed100(ZvTamContrast(grey, mask, xsize, ysize));
    // When the contrast value is below 1100, the other two measures are skipped and the fixed
    // values 901 and 101 are stored instead.
    if (TextureFeatures->TamContrast < 1100) {
      TextureFeatures->TamDirectionality = 901;
      TextureFeatures->TamCoarseness = 101;
    } else {
      int32_t directions[kBins];
      ZvCountTamDir(grey, mask, xsize, ysize, directions);
      TextureFeatures->TamDirectionality = ZvToFixed100(ZvHistPeakSharpness(directions));
      TextureFeatures->TamCoarseness = ZvToFixed100(ZvTamCoarseness(grey2, mask2, x2, y2, 4));
    }
  }
  ZvFree(mask2);
  ZvFree(grey2);
  ZvFree(mask1);
  ZvFree(grey1);
  ZvFree(grey);
}
