// The colour distribution distance of a query histogram to an image histogram: the
// quadratic form of their difference for queries of many colours, and for queries of a
// few colours a walk over the image's colours in order of similarity to each query colour
// (the area under the similarity curve, plus a penalty for surplus similar colours).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kmxvexo.h"

namespace {

// Code i of the parameter values; "." (the default) past the end of a short list.
const char* code(char** codes, int32_t count, int32_t i) {
  // A null list, an index past count or a null entry all read as ".", so every caller treats
  // absent codes exactly like an explicit default.
  if (codes == nullptr || i >= count || codes[i] == nullptr) return ".";
  return codes[i];
}

bool isDefault(const char* c) { return std::strcmp(c, ".") == 0; }

// Any code other than "." goes through atof, so text that is not a number yields 0 rather than the
// fallback.
double number(const char* c, double fallback) { return isDefault(c) ? fallback : std::atof(c); }

// A share, held within 0..1 so that both walks end on any input.
double share(double v) { return v < 0 ? 0 : v > 1 ? 1 : v; }

// Where the share walk of one query colour stopped: the penalty walk goes on from there.
struct Walk {
  int32_t c;     // the query colour
  int32_t r;     // order position reached
  double s;      // similarity at which the share ran out
  double area;   // area of the share walk
  // When the last image colour taken holds more than the share still left, the walk keeps that
  // colour's similarity and the surplus, so the penalty walk can spend that surplus first.
  bool over;     // an overshoot is remembered
  double overS;  // its similarity
  double overA;  // its amount
};

// The share walk of colour c with share p over the image shares x.
Walk shareWalk(int32_t c, double p, const double* x) {
  const int32_t n = Available_Hist_Colors;
  // The walk starts at similarity 1 with no rank taken; r is raised before each use, so the first
  // step reads rank 0.
  Walk w = {c, -1, 1.0, 0.0, false, 0.0, 0.0};
  double R = p;
  do {
    const double R0 = R, s0 = w.s;
    ++w.r;
    if (w.r < n) {
      const int32_t k = ColorSimilarityRank[c][w.r];
      w.s = ColorSimilarityMatrix0[c][k];
      // R is the query share not yet covered by image colours at least as similar as the current
      // one.
      R -= x[k];
    } else {
      // Past the last rank the rest of the image mass is put at similarity 0; since p is within
      // 0..1, R = p - 1 is never positive, so the loop ends here at the latest.
      w.s = 0;
      R = p - 1;
    }
    if (R <= 0) {
      w.over = true;
      w.overS = w.s;
      w.overA = -R;
      // The stop similarity is interpolated linearly at the point where R reached zero. Example:
      // s0 = 0.9, R0 = 0.1, then a rank of similarity 0.8 and share 0.3 gives R = -0.2, overA =
      // 0.2 and s = 0.9 - 0.1 * 0.1 / 0.3 ≈ 0.867. A zero share stops at 1 at once, since R0 - R
      // could be zero there.
      w.s = p == 0 ? 1.0 : s0 + (w.s - s0) * R0 / (R0 - R);
      R = 0;
    }
    // Each step adds a trapezoid of the remaining share over the similarity drop; with p = 0.3, a
    // first rank of similarity 0.9 and share 0.2 adds (0.1 + 0.3) * 0.1 / 2 = 0.02.
    w.area += (R + R0) * (s0 - w.s) / 2;
  } while (R > 0);
  return w;
}

// The penalty walk from where the share walk stopped, down to the threshold t1; the area
// it integrates and t2 (0 when there is no walk).
double penaltyArea(Walk w, double p, double t1, const double* x, double* t2out) {
  const int32_t n = Available_Hist_Colors;
  // t2 is the similarity span from the stop point down to t1; when the share ran out at or below
  // t1 there is nothing to penalise and 0 is returned.
  double t2 = w.s - t1;
  if (t2 < 0) t2 = 0;
  *t2out = t2;
  if (t2 == 0) return 0;
  double taken = 0, area2 = 0, s = w.s;
  do {
    const double taken0 = taken, s0 = s;
    double a;
    // The overshoot remembered by shareWalk is spent first, at its own similarity, and only once,
    // since the local copy's flag is cleared.
    if (w.over) {
      s = w.overS;
      a = w.overA;
      w.over = false;
    } else {
      ++w.r;
      if (w.r < n) {
        const int32_t k = ColorSimilarityRank[w.c][w.r];
        s = ColorSimilarityMatrix0[w.c][k];
        a = x[k];
      } else {
        s = 0;
        // Past the last rank, whatever of 1 - p is not yet taken is placed at similarity 0, which
        // ends the loop for any t1 of 0 or more, as every caller here passes.
        a = 1 - p - taken;
        if (a < 0) a = 0;
      }
    }
    taken += a;
    if (s <= t1) {
      // The amount taken is interpolated back to exactly t1; s0 is always above t1 (t2 > 0 on
      // entry and the loop runs only while s > t1), so s - s0 is never zero here.
      taken = taken0 + (t1 - s0) * (taken - taken0) / (s - s0);
      s = t1;
    }
    // area2 integrates the surplus image amount over similarity from the stop point down to t1;
    // callers divide it by t2 to get its mean height.
    area2 += (taken + taken0) * (s0 - s) / 2;
  } while (s > t1);
  return area2;
}

// The colours a few-colour method goes over: those of the query, or all when many.
std::vector<int32_t> queryList(const int32_t* hq) {
  const int32_t n = Available_Hist_Colors;
  std::vector<int32_t> list;
  for (int32_t k = 0; k < n; ++k)
    if (hq[k] != 0) list.push_back(k);
  // Up to five non-zero query colours are walked one by one; beyond that every colour is walked.
  if (list.size() > 5) {
    list.clear();
    for (int32_t k = 0; k < n; ++k) list.push_back(k);
  }
  return list;
}

// The cache of colorPairWeightFunction1, kept per thread: rows built for one weight code.
struct PairWeightCache {
  // Rows are indexed by query colour and columns by image colour; an entry of 1 marks an image
  // colour among the first n ranked for that query colour.
  int32_t colorPairWeightTable[256][256];
  int32_t colorPairWeightTableRowFlags[256];
  std::string old_cpwf_code;
};

PairWeightCache& pairWeightCache() {
  // The cache is per thread, so threads never share rows, and it is held through a pointer so the
  // large table lives on the heap.
  thread_local std::unique_ptr<PairWeightCache> cache;
  if (!cache) {
    cache.reset(new PairWeightCache());
    std::memset(cache->colorPairWeightTableRowFlags, 0, sizeof cache->colorPairWeightTableRowFlags);
  }
  return *cache;
}

// The parameter of a method 6 code: the text from its third character, when present.
const char* tail(char** codes, int32_t i) {
  const char* c = codes[i];
  // A code of at most two characters yields null and so the callers' defaults; longer codes give
  // their text from the third character on, read by atof or atoi.
  return std::strlen(c) > 2 ? c + 2 : nullptr;
}

// The method 6 digit of code i, 0 by default.
int digit(const char* c) { return isDefault(c) ? 0 : c[0] - '0'; }

}  // namespace

double PercentScale(double pct) {
  // Shares under 1% count as absent and those under 2% get a fixed value; above that the value
  // grows with the logarithm, so 0.5 gives 0.5 * log10(50) ≈ 0.85 and 1.0 gives 1.
  if (pct < 0.01) return 0;
  if (pct < 0.02) return 0.30103;
  return 0.5 * std::log10(100 * pct);
}

double ScalingFnc(double dist, double threshhold1, double threshhold2) {
  // The factor is 1 below threshhold1, falls linearly to 0 at threshhold2 and stays 0 past it;
  // with 6.5 and 50.413 a distance of 28.4565 gives 0.5. An empty or inverted range gives 1.
  if (dist < threshhold1 || threshhold2 <= threshhold1) return 1.0;
  if (dist <= threshhold2) return (dist - threshhold2) / (threshhold1 - threshhold2);
  return 0.0;
}

double TRLHistogramMatch(const double* histogram1, const double* histogram2, const float* weightingMatrix) {
  const int32_t n = Available_Hist_Colors;
  std::vector<int32_t> idx;
  std::vector<double> d;
  // Only bins whose values differ enter the form, so the double loop costs the square of the
  // number of differing bins rather than of all colours.
  for (int32_t i = 0; i < n; ++i) {
    const double v = histogram1[i] - histogram2[i];
    if (v != 0) {
      idx.push_back(i);
      d.push_back(v);
    }
  }
  double sum = 0;
  for (size_t a = 0; a < idx.size(); ++a) {
    // Matrix rows are read 256 wide, whatever the number of colours in use.
    const float* row = weightingMatrix + static_cast<size_t>(idx[a]) * 256;
    double inner = 0;
    for (size_t b = 0; b < idx.size(); ++b) inner += row[idx[b]] * d[b];
    sum += d[a] * inner;
  }
  return sum;
}

double binValueMismatchMeasure0(double vImage, double vQuery, char** FeaCodes) {
  const char* t = tail(FeaCodes, 1);
  const double k = t ? std::atof(t) : 0.5;
  // A shortfall of the image against the query counts fully and a surplus by the factor k: with
  // 0.3 asked, 0.2 gives 0.1 and 0.4 gives 0.05 at the default 0.5.
  return vImage < vQuery ? vQuery - vImage : (vImage - vQuery) * k;
}

double binValueMismatchMeasure1(double vImage, double vQuery, char** FeaCodes) {
  const char* t = tail(FeaCodes, 1);
  const double e = t ? std::atof(t) : 0.0005;
  // The offset e keeps the logarithm finite when a bin is 0; the result is the absolute log ratio
  // of the two offset values.
  return std::fabs(std::log(vImage + e) - std::log(vQuery + e));
}

double colorPairWeightFunction0(int32_t iImage, int32_t iQuery, char** FeaCodes) {
  const char* t = tail(FeaCodes, 2);
  const double limit = t ? std::atof(t) : 0.125;
  // The pair weighs 1 when the two colours' dissimilarity is under the limit, else 0.
  return 1 - ColorSimilarityMatrix0[iImage][iQuery] < limit ? 1.0 : 0.0;
}

double colorPairWeightFunction1(int32_t iImage, int32_t iQuery, char** FeaCodes) {
  PairWeightCache& cache = pairWeightCache();
  const char* weightCode = FeaCodes[2];
  // The cached rows depend on code 2, so a different code clears every row flag and rows are
  // rebuilt on demand.
  if (cache.old_cpwf_code != weightCode) {
    std::memset(cache.colorPairWeightTableRowFlags, 0, sizeof cache.colorPairWeightTableRowFlags);
    cache.old_cpwf_code = weightCode;
  }
  if (!cache.colorPairWeightTableRowFlags[iQuery]) {
    const int32_t N = Available_Hist_Colors;
    const char* t = tail(FeaCodes, 2);
    // n defaults to an eighth of the colours in use and is capped at their count; a zero or
    // negative n leaves the whole row at 0.
    int32_t n = t ? std::atoi(t) : N / 8;
    if (n > N) n = N;
    std::memset(cache.colorPairWeightTable[iQuery], 0, sizeof cache.colorPairWeightTable[iQuery]);
    for (int32_t j = 0; j < n; ++j) cache.colorPairWeightTable[iQuery][ColorSimilarityRank[iQuery][j]] = 1;
    cache.colorPairWeightTableRowFlags[iQuery] = 1;
  }
  return cache.colorPairWeightTable[iQuery][iImage] ? 1.0 : 0.0;
}

double colorPairWeightFunction2(int32_t iImage, int32_t iQuery, char** FeaCodes) {
  (void)FeaCodes;
  // Unlike the other two, this weight is the similarity value itself rather than 0 or 1.
  return ColorSimilarityMatrix[iQuery][iImage];
}

double binValueMismatchCombine0(const double* binValues, int32_t numBinValues, char** FeaCodes) {
  (void)FeaCodes;
  double sum = 0;
  // With no query bins the sum is 0.
  for (int32_t i = 0; i < numBinValues; ++i) sum += binValues[i];
  return sum;
}

// These tables are indexed by the method 6 digits M, G and C, whose ranges ZvColorDistributionDist
// checks before any call.
const ZvBinValueMismatchMeasure binValueMismatchMeasures[2] = {binValueMismatchMeasure0,
                                                               binValueMismatchMeasure1};
const ZvColorPairWeightFunction colorPairWeightFunctions[3] = {
    colorPairWeightFunction0, colorPairWeightFunction1, colorPairWeightFunction2};
const ZvBinValueMismatchCombine binValueMismatchCombines[1] = {binValueMismatchCombine0};

void ZvPlotHist(const double* hist, int32_t numbins, const char* str) {
  // Nothing is printed in quiet mode or when more than 32 colours are in use.
  if (ZvQuiet || Available_Hist_Colors > 32) return;
  std::printf("%s\n", str ? str : "");
  for (int32_t i = 0; i < numbins; ++i) {
    // Each bar is the value times 50, rounded, and capped at 50 stars; a value of 0.123 prints 6
    // stars, a negative one none.
    const int bars = static_cast<int>(hist[i] * 50 + 0.5);
    std::printf("%3d %8.4f ", i, hist[i]);
    for (int b = 0; b < bars && b < 50; ++b) std::putchar('*');
    std::putchar('\n');
  }
}

double ZvColorHistogramDist(const ZvColorFeatureType* Obj1, const ZvColorFeatureType* Obj2, char** FeaCodes,
                            const double* weights, int32_t CodeAndWeightCount) {
  // The generic similarity matrix is passed flattened; TRLHistogramMatch reads it with rows 256
  // wide.
  return ZvColorDistributionDist(Obj1->RGBHist, Obj2->RGBHist, &ColorSimilarityMatrix[0][0], FeaCodes,
                                 weights, CodeAndWeightCount);
}

float ZvColorDistributionDist(const int16_t* RGBOldHist1, const int16_t* RGBOldHist2,
                              const float* weightingMatrix, char** FeaCodes, const double* weights,
                              int32_t CodeAndWeightCount) {
  (void)weights;
  const int32_t n = Available_Hist_Colors;
  const int32_t count = CodeAndWeightCount;
  // Folded in 32-bit sums: damaged cells cannot wrap.
  int32_t hq[256] = {0}, hd[256] = {0};
  int32_t adSum = 0;
  for (int c = 0; c < 256; ++c) {
    // The 256 cells are folded into the colours in use through HistogramMap; cell values are
    // thousandths, hence the divisions by 1000 below.
    hq[HistogramMap[c]] += RGBOldHist1[c];
    hd[HistogramMap[c]] += RGBOldHist2[c];
    // adSum, the summed absolute cell difference, is used only by method 1 to cap small distances.
    adSum += std::abs(RGBOldHist1[c] - RGBOldHist2[c]);
  }
  const double ad = adSum / 1000.0;
  double q[256], x[256];
  int32_t nz = 0;
  for (int32_t k = 0; k < n; ++k) {
    q[k] = hq[k] / 1000.0;
    x[k] = hd[k] / 1000.0;
    if (hq[k] > 0) ++nz;
  }
  // The method is the first character of code 0, "." when the list is short or empty; more than
  // five present query colours, or method T, always use the quadratic form of the difference
  // whatever the code asks.
  const char method = code(FeaCodes, count, 0)[0];
  if (nz > 5 || method == 'T') return static_cast<float>(TRLHistogramMatch(q, x, weightingMatrix));

  // The walks take shares within 0..1.
  double xs[256];
  for (int32_t k = 0; k < n; ++k) xs[k] = share(x[k]);

  switch (method) {
    case '.':
    case 'O':
    case '2': {
      float dist = 0;
      for (int32_t c : queryList(hq)) {
        const double p = share(q[c]);
        const Walk w = shareWalk(c, p, xs);
        if (method == '2') {
          // Method 2 lowers the walk's mean by a tenth of the dissimilarity where the share ran
          // out, and scales the surplus penalty by the share left free and by that lowered mean.
          double fudged = p == 0 ? 0 : w.area / p - (1 - w.s) * 0.1;
          if (fudged < 0) fudged = 0;
          double de = 0;
          if (p < 1) {
            double t1 = 1 - fudged - 0.15;
            if (t1 < 0) t1 = 0;
            double t2;
            const double area2 = penaltyArea(w, p, t1, xs, &t2);
            if (t2 != 0) de = (1 - p) * (area2 / t2) * fudged;
          }
          dist += static_cast<float>(fudged + de);
          continue;
        }
        // The walk area divided by the share is the mean dissimilarity the query colour had to
        // accept; a query colour with a zero share adds nothing.
        const double distSim = p == 0 ? 0 : w.area / p;
        double penalty = 0;
        if (method == '.' && p < 1) {
          // The penalty walk runs from the stop point down to t1 = 1 - distSim - 0.15, clamped at
          // 0; method O skips it.
          double t1 = 1 - distSim - 0.15;
          if (t1 < 0) t1 = 0;
          double t2;
          const double area2 = penaltyArea(w, p, t1, xs, &t2);
          if (t2 != 0) penalty = area2 / t2;
        }
        dist += static_cast<float>(distSim + penalty);
      }
      return dist;
    }
    case '1': {
      const double hiLoCut = number(code(FeaCodes, count, 1), 0.05);
      const double loMult = number(code(FeaCodes, count, 2), 2.0);
      const double hiMult = number(code(FeaCodes, count, 3), 1.0);
      const double minPct = number(code(FeaCodes, count, 4), 0.05);
      const double excess = number(code(FeaCodes, count, 5), 0.15);
      float dist = 0;
      for (int32_t c : queryList(hq)) {
        const double p = share(q[c]);
        const Walk w = shareWalk(c, p, xs);
        double suff = 0, fudged = 0;
        if (p != 0) {
          const double f = (1 - w.s) * 0.1;
          suff = w.area / p;
          fudged = suff - f;
          if (suff < 0) suff = 0;
          if (fudged < 0) fudged = 0;
        }
        // P is the share the query colour may take before surplus counts. With the defaults, p =
        // 0.2 gives 0.05 * 2 + 0.15 * 1 = 0.25, and p = 0.02 gives 0.04, raised to the minimum
        // 0.05.
        double P = p > hiLoCut ? hiLoCut * loMult + (p - hiLoCut) * hiMult : loMult * p;
        if (P <= minPct) P = minPct;
        if (P >= 1.0) P = 1.0;
        double de = 0;
        if (P < 1) {
          double t1 = 1 - suff - excess;
          if (t1 < 0) t1 = 0;
          double t2;
          const double area2 = penaltyArea(w, p, t1, xs, &t2);
          if (t2 != 0) {
            // Only surplus beyond the allowance P - p is charged, weighted by 1 - suff; the
            // negated test also zeroes a NaN.
            de = (area2 / t2 - (P - p)) * (1 - suff);
            if (!(de > 0)) de = 0;
          }
        }
        dist += static_cast<float>(fudged + de);
      }
      // A total under 0.5 is replaced by the summed absolute cell difference when that is smaller.
      if (dist < 0.5 && ad < dist) dist = static_cast<float>(ad);
      return dist;
    }
    case '3': {
      const double DT = number(code(FeaCodes, count, 6), 6.5);
      const double DM = number(code(FeaCodes, count, 7), 50.413);
      const double PW = number(code(FeaCodes, count, 8), 1.0);
      const double D0 = 50.413;
      double qs[256], xp[256];
      int32_t hqs[256];
      for (int32_t k = 0; k < n; ++k) {
        // Shares are log-scaled by PercentScale, and only query colours whose scaled share is
        // above 0 (at least 1%) are walked.
        qs[k] = PercentScale(hq[k] / 1000.0);
        xp[k] = PercentScale(hd[k] / 1000.0);
        hqs[k] = qs[k] > 0 ? 1 : 0;
      }
      float dist = 0;
      for (int32_t c : queryList(hqs)) {
        const double p = qs[c];
        if (p <= 0) continue;
        const double m = xp[c];
        // A is the still-unmatched query share and B the surplus, both weighted by distance; the
        // image's own share m of the colour settles A or starts B before any neighbour is read.
        double A = (p - m) * DM, B = 0;
        if (A <= 0) {
          B = -A;
          A = 0;
        }
        double prevD = 0, cum = m, prevCum = m;
        // Neighbours are read in similarity order from rank 1 on, and the loop stops once their
        // scaled distance reaches DM or is NaN.
        for (int32_t r = 1; r < n; ++r) {
          const int32_t k = ColorSimilarityRank[c][r];
          const double d = (1 - ColorSimilarityMatrix0[c][k]) * D0;
          if (!(d < DM)) break;
          const double w = ScalingFnc(d, DT, DM) * xp[k];
          cum += w;
          if (w > 0) {
            // dm is the distance at which the cumulative image share reaches p, interpolated
            // within this step. If it lies at or beyond d the whole step still fills the
            // shortfall; if within, the step is split between A and B; otherwise p was already
            // covered and the step is all surplus.
            const double dm = prevD + (d - prevD) * (p - prevCum) / w;
            if (dm >= d) {
              A -= (DM - (prevD + d) / 2) * w;
            } else if (prevD < dm) {
              A -= (p - prevCum) * (DM - (prevD + dm) / 2);
              B += (cum - p) * (DM - (d + dm) / 2);
            } else {
              B += (DM - (prevD + d) / 2) * w;
            }
          }
          prevD = d;
          prevCum = cum;
        }
        // Each colour adds its unmatched and weighted surplus amounts per unit of its share; the
        // total is scaled by D0 on return.
        dist += static_cast<float>(A / p + PW * B / p);
      }
      return static_cast<float>(dist / D0);
    }
    case '4': {
      double y[256], Sq = 0, Sy = 0;
      for (int32_t k = 0; k < n; ++k) {
        // y is the image with the query's shares put in at the query's colours.
        y[k] = q[k] != 0 ? q[k] : x[k];
        if (q[k] != 0) Sq += q[k];
        Sy += y[k];
      }
      // Example: query shares totalling 0.6 and y totalling 1.2 scale the other 0.6 by 0.4 / 0.6,
      // so y sums to 1.
      if (Sy > 1 && Sy > Sq)  // with no room left (damaged shares) the image stays
        for (int32_t k = 0; k < n; ++k)
          if (q[k] == 0) y[k] = x[k] * (1 - Sq) / (Sy - Sq);
      return static_cast<float>(TRLHistogramMatch(y, x, weightingMatrix));
    }
    case '5': {
      int64_t cells = 0;
      for (int32_t k = 0; k < n; ++k) cells += hd[k];
      const double S = cells > 0 ? std::sqrt(static_cast<double>(cells)) : 0;
      double y[256], x5[256], E = 0, Sa = 0, Sb = 0;
      for (int32_t k = 0; k < n; ++k) {
        // Image cells are divided by the square root of their total instead of by 1000.
        x5[k] = S > 0 ? hd[k] / S : 0;  // an image without cells counts as empty
        y[k] = q[k] != 0 ? q[k] : x5[k];
        E += y[k] * y[k];
        if (q[k] != 0)
          Sa += q[k] * q[k];
        else
          Sb += x5[k] * x5[k];
      }
      if (E > 1 && Sb > 0) {
        // f makes the squares of y sum to 1, Sa + f * f * Sb = 1; when the query's squares already
        // exceed 1, fmax makes f 0 and the non-query colours drop out.
        const double f = std::sqrt(std::fmax(0.0, (1 - Sa) / Sb));
        for (int32_t k = 0; k < n; ++k)
          if (q[k] == 0) y[k] = x5[k] * f;
      }
      return static_cast<float>(TRLHistogramMatch(y, x5, weightingMatrix));
    }
    case '6': {
      // A default code gives 0; a non-digit first character gives a value outside 0..9, which the
      // check below refuses for M, G and C.
      const int M = digit(code(FeaCodes, count, 1)), G = digit(code(FeaCodes, count, 2));
      const int C = digit(code(FeaCodes, count, 3)), V = digit(code(FeaCodes, count, 4));
      // V is only compared with 1, so any other value just leaves the trace off.
      if (M < 0 || M > 1 || G < 0 || G > 2 || C != 0) {
        ZvError(QERR_CLR_METHOD, QERR_NON_FATAL, static_cast<int>(method));
        return -1.0f;
      }
      // The functions read codes 1 and 2: a short list gets "." in their place.
      char dot[] = ".";
      char* codes[3] = {const_cast<char*>(code(FeaCodes, count, 0)),
                        const_cast<char*>(code(FeaCodes, count, 1)),
                        const_cast<char*>(code(FeaCodes, count, 2))};
      if (isDefault(codes[1])) codes[1] = dot;
      std::vector<int32_t> list;
      for (int32_t k = 0; k < n; ++k)
        if (hq[k] != 0) list.push_back(k);
      const int32_t nQ = static_cast<int32_t>(list.size());
      std::vector<double> bins(list.size(), 0.0);
      if (nQ > 0) {
        for (int32_t i = 0; i < n; ++i) {
          int32_t best = 0;
          // Each image colour goes to the query colour most similar to it; on ties the earlier
          // query colour wins, because the comparison is strict.
          for (int32_t b = 1; b < nQ; ++b)
            if (ColorSimilarityMatrix0[i][list[b]] > ColorSimilarityMatrix0[i][list[best]]) best = b;
          const int32_t c = list[best];
          const double weight = colorPairWeightFunctions[G](i, c, codes);
          // bins[b] collects the weighted image shares assigned to query colour b, later compared
          // with its query share.
          bins[best] += weight * x[i];
          if (V == 1 && weight != 0) {
            const ColorValuesType& a = NewHistogramColors[i];
            const ColorValuesType& b = NewHistogramColors[c];
            std::printf(
                "imageIndex=%d(%d,%d,%d), queryIndex=%d(%d,%d,%d), imgHist[]=%f, cpWt=%f, "
                "product=%f\n",
                i, a.red, a.green, a.blue, c, b.red, b.green, b.blue, x[i], weight, weight * x[i]);
          }
        }
      }
      if (V == 1) {
        std::printf("binValues:");
        for (double v : bins) std::printf(" %f", v);
        std::printf("\n");
      }
      // Each bin is compared with its query share by the chosen measure and the results combined;
      // with no query colours the bins stay empty and the sum is 0.
      for (int32_t b = 0; b < nQ; ++b) bins[b] = binValueMismatchMeasures[M](bins[b], q[list[b]], codes);
      if (V == 1) {
        std::printf(" mismatch:");
        for (double v : bins) std::printf(" %f", v);
        std::printf("\n");
      }
      const double dist = binValueMismatchCombines[C](bins.data(), nQ, codes);
      if (V == 1) std::printf("dist=%f\n\n", dist);
      return static_cast<float>(dist);
    }
    default:
      // The character goes through unsigned char so a byte above 127 is reported as a non-negative
      // value.
      ZvError(QERR_CLR_METHOD, QERR_NON_FATAL, static_cast<int>(static_cast<unsigned char>(method)));
      return -1.0f;
  }
}

// ---- The quadratic form -----------------------------------------------------------------

void ReduceColor(const int16_t* RGBHist, double* floatHist) {
  const int32_t n = Available_Hist_Colors;
  // With all 256 colours in use the cells are copied without folding through HistogramMap.
  if (n == 256) {
    for (int c = 0; c < 256; ++c) floatHist[c] = RGBHist[c] * 0.001;
    return;
  }
  int32_t folded[256] = {0};
  for (int c = 0; c < 256; ++c) folded[HistogramMap[c]] += RGBHist[c];
  for (int32_t k = 0; k < n; ++k) floatHist[k] = folded[k] * 0.001;
}

double* ZvMakeCovarHist(const int16_t* RGBHist) {
  const int32_t n = Available_Hist_Colors;
  // The caller owns the result and releases it with ZvFree; when either allocation returns null,
  // both are released and null is returned.
  auto* result = static_cast<double*>(ZvCalloc(static_cast<size_t>(n), sizeof(double), QERR_MEM, QERR_FATAL));
  auto* h = static_cast<double*>(ZvCalloc(static_cast<size_t>(n), sizeof(double), QERR_MEM, QERR_FATAL));
  if (result == nullptr || h == nullptr) {
    ZvFree(result);
    ZvFree(h);
    return nullptr;
  }
  int32_t folded[256] = {0};
  for (int c = 0; c < 256; ++c) folded[HistogramMap[c]] += RGBHist[c];
  for (int32_t k = 0; k < n; ++k) h[k] = folded[k] * 0.001;
  // The result is the similarity matrix times the folded histogram, the vector ZvClrHstFastDist
  // takes as fastHist.
  for (int32_t i = 0; i < n; ++i) {
    double s = 0;
    for (int32_t j = 0; j < n; ++j) s += h[j] * ColorSimilarityMatrix[i][j];
    result[i] = s;
  }
  ZvFree(h);
  return result;
}

int32_t ZvComputeQuad(const double* q1, const double* q2) {
  const int32_t n = Available_Hist_Colors;
  double sum = 0;
  for (int32_t i = 0; i < n; ++i) {
    double inner = 0;
    for (int32_t j = 0; j < n; ++j) inner += q2[j] * ColorSimilarityMatrix[i][j];
    sum += q1[i] * inner;
  }
  // The form is kept in millionths, truncated toward zero and held within the int32 range: a sum
  // of 0.0123456789 gives 12345.
  const double v = std::trunc(sum * 1e6);
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int32_t>(v);
}

void ZvComputeColorNorm(ZvColorFeatureType* colorFeature) {
  double r[256];
  ReduceColor(colorFeature->RGBHist, r);
  // The norm is the histogram's quadratic form with itself in millionths, which ZvClrHstFastDist
  // adds as obj2's own term.
  colorFeature->ColorNormDist = ZvComputeQuad(r, r);
}

double ZvClrHstFastDist(const double* fastHist, const ZvColorFeatureType* obj1,
                        const ZvColorFeatureType* obj2, char** FeaCodes, const double* weights,
                        int32_t CodeAndWeightCount) {
  (void)FeaCodes;
  (void)weights;
  (void)CodeAndWeightCount;
  const int32_t n = Available_Hist_Colors;
  double d = -100;
  if (fastHist != nullptr) {
    double hq[256], hd[256];
    ReduceColor(obj1->RGBHist, hq);
    ReduceColor(obj2->RGBHist, hd);
    d = 0;
    // When fastHist is the matrix times obj1's folded histogram and the matrix is symmetric, this
    // sum plus obj2's norm is the quadratic form of the histogram difference.
    for (int32_t i = 0; i < n; ++i) d += (hq[i] - 2 * hd[i]) * fastHist[i];
    d += obj2->ColorNormDist * 1e-6;
  }
  // Without fastHist d stays -100 and -1 is returned; a slightly negative result, within the
  // rounding of the truncated norm, becomes 0, anything lower -1.
  if (d < -1e-6) return -1.0;
  if (d < 0) return 0.0;
  return d;
}

double ZvColorDist(const ZvColorFeatureType* Obj1, const ZvColorFeatureType* Obj2, char** FeaCodes,
                   const double* weights, int32_t CodeAndWeightCount) {
  double a[12], b[12];
  const ZvColorFeatureType* objs[2] = {Obj1, Obj2};
  double* out[2] = {a, b};
  for (int o = 0; o < 2; ++o)
    for (int k = 0; k < 3; ++k) {
      out[o][k] = objs[o]->ColorAvgsRGB[k];
      out[o][3 + k] = objs[o]->ColorAvgsLab[k];
      out[o][6 + k] = objs[o]->ColorAvgsYiq[k];
      out[o][9 + k] = objs[o]->ColorAvgsMTM[k];
    }
  // Code 12, when present and not ".", selects a metric on the last three averages scaled by
  // 1/100; otherwise all twelve averages go to the weighted squared Euclidean distance.
  if (CodeAndWeightCount > 12 && FeaCodes != nullptr && FeaCodes[12] != nullptr && !isDefault(FeaCodes[12])) {
    const double m1[3] = {a[9] / 100, a[10] / 100, a[11] / 100};
    const double m2[3] = {b[9] / 100, b[10] / 100, b[11] / 100};
    switch (FeaCodes[12][0]) {
      case 'Q':
        return ZvMTMmetric(m1, m2, MTMQFM) * 0.000283421;
      case 'H':
        return ZvMTMmetric(m1, m2, MTMHUE) * 0.000399469;
      case 'E':
        return ZvMTMmetric(m1, m2, MTMEUC) * 0.000376446;
      default:
        return ZvMTMmetric(m1, m2, defaultMTMmetricType) * defaultMTMmetricNormalizer;
    }
  }
  return NormWtdEucDistSqr(a, b, weights, 12);
}

double ZvLocalColorHistogramDist(const ZvLocalColorHistogramFeatureType* Obj1,
                                 const ZvLocalColorHistogramFeatureType* Obj2, char** FeaCodes,
                                 const double* weights, int32_t CodeAndWeightCount) {
  const char* mode = code(FeaCodes, CodeAndWeightCount, 6);
  std::vector<int> regions;
  // The first character of code 6 picks which of the five 64-bin regions are compared; any other
  // character, "." included, gives distance 0.
  switch (mode[0]) {
    case 'A':
      regions = {0, 1, 2, 3, 4};
      break;
    case 'F':
      regions = {0, 1, 2, 3};
      break;
    case 'T':
      regions = {0, 1};
      break;
    case 'B':
      regions = {2, 3};
      break;
    case 'L':
      regions = {0, 2};
      break;
    case 'R':
      regions = {1, 3};
      break;
    case 'C':
      regions = {4};
      break;
    default:
      return 0.0;
  }
  if (mode[1] == 'Q') {
    // Region bin c is draw colour c: it goes to the histogram row of that colour's cell.
    double sum = 0;
    for (int g : regions) {
      int16_t h1[256] = {0}, h2[256] = {0};
      for (int c = 0; c < 64; ++c) {
        const ColorValuesType& col = OrigHistogramColors64[c];
        // Each channel is cut into 16 levels to index a 4096-cell cube: colour (200, 40, 120)
        // gives 12 * 256 + 2 * 16 + 7 = 3111.
        const int cell = (col.red / 16) * 256 + (col.green / 16) * 16 + col.blue / 16;
        const int row = OrigRGBHistogramColorIndices256[cell];
        h1[row] = static_cast<int16_t>(h1[row] + Obj1->RGBHist[g * 64 + c]);
        h2[row] = static_cast<int16_t>(h2[row] + Obj2->RGBHist[g * 64 + c]);
      }
      sum += ZvColorDistributionDist(h1, h2, &ColorSimilarityMatrix[0][0], FeaCodes, weights,
                                     CodeAndWeightCount);
    }
    return sum;
  }
  int T = 480;
  // The rest of code 6 after the region letter is the mean threshold, left at 480 when absent or
  // not a number; likewise code 7 gives W, left 0 when it is "." or not a number.
  if (mode[1] != '\0') std::sscanf(mode + 1, "%d", &T);
  int W = 0;
  const char* centre = code(FeaCodes, CodeAndWeightCount, 7);
  if (centre[0] != '\0') std::sscanf(centre, "%d", &W);
  // Mode A tests each region alone against T; the others sum each channel's differences over the
  // chosen regions against T times their count. Either way a mean difference past the limit
  // returns the maximum, 1.
  if (mode[0] == 'A') {
    for (int g = 0; g < 5; ++g) {
      int64_t d = 0;
      for (int ch = 0; ch < 3; ++ch) d += std::llabs(int64_t{Obj1->Mean[g][ch]} - Obj2->Mean[g][ch]);
      if (d > T) return 1.0;
    }
  } else {
    for (int ch = 0; ch < 3; ++ch) {
      int64_t d = 0;
      for (int g : regions) d += std::llabs(int64_t{Obj1->Mean[g][ch]} - Obj2->Mean[g][ch]);
      if (d > int64_t{T} * static_cast<int64_t>(regions.size())) return 1.0;
    }
  }
  double sum = 0;
  int counted = 0;
  for (int g : regions) {
    int64_t I = 0, S = 0;
    for (int c = 0; c < 64; ++c) {
      const int16_t a = Obj1->RGBHist[g * 64 + c], b = Obj2->RGBHist[g * 64 + c];
      I += a < b ? a : b;
      S += a;
    }
    // Regions whose obj1 bins sum to 200 or less are skipped; a region with S = 1000 and
    // intersection 800 adds 1000 * 200, i.e. 0.2 after the division, and in mode A region 4 is
    // scaled by (W + 100) / 100.
    if (S > 200) {
      double term = static_cast<double>(S) * static_cast<double>(1000 - I);
      if (g == 4 && mode[0] == 'A') term *= (W + 100) / 100.0;
      sum += term;
      ++counted;
    }
  }
  // The result is the mean over counted regions, 0 when none counted.
  return counted > 0 ? sum / (counted * 1e6) : 0.0;
}
