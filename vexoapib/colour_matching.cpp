// The colour start-up: the three colour settings, the reduced histogram palette, the
// corner-ordered colour table and the distance, similarity and rank matrices of palette
// colours that the histogram and draw distances read.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "colour_int.h"
#include "kmxvexo.h"

// Colour count of the reduced histogram palette. ZvGetRuntimeEnv keeps it in 12..256, and the
// palette, lookup-table and histogram-matrix builders loop only over this many rows.
int32_t Available_Hist_Colors = 256;
// The number after the first 'm' (or else 'M') of the histogram setting, or 0 when the setting has
// neither letter.
int32_t ColorMatchingMethod = 13;
double colorDistanceSigma = 7.0;
ZvMTMmetricType defaultMTMmetricType = MTMQFM;
double defaultMTMmetricNormalizer = 0.000283421;
ColorValuesType NewHistogramColors[256];
// For each of the 256 original colours, the index of the reduced palette colour whose centroid is
// nearest to it.
int32_t HistogramMap[256];
float ColorDistanceMatrix[256][256];
float maxColorDistance = 0;
float ColorSimilarityMatrix0[256][256];
// Row i lists the palette indices in order of falling ColorSimilarityMatrix0 similarity to colour
// i.
int32_t ColorSimilarityRank[256][256];
float ColorSimilarityMatrix[256][256];
float DrawColorDistanceMatrix[64][64];
float maxDrawDistance = 0;
float DrawColorSimilarityMatrix[64][64];
unsigned char* RGBHistogramLut = nullptr;
// These three record the settings the tables were last built with. The negative sigma tells
// ZvSetRuntimeEnv that nothing has been built yet.
double lastSigma = -1.0;
int32_t lastAvailableHistColors = 0;
int32_t lastMTMmetricType = 0;

namespace {

// Guards the start-up and the counts. The builders below take no lock themselves and run under it
// only when reached through ZvComputeAndMatchingInit.
std::mutex startupLock;
kmx::vexo::ColourBuildCounts counts = {0, 0, 0, 0, 0, 0};

constexpr double kInf = std::numeric_limits<double>::infinity();

// Squared centroid distance accumulated coordinate by coordinate; none (infinity) as
// soon as the partial sum is not below the bound.
double boundedSqDist(const double* a, const double* b, double bound) {
  double s = 0;
  for (int i = 0; i < 3; ++i) {
    s += (a[i] - b[i]) * (a[i] - b[i]);
    if (!(s < bound)) return kInf;
  }
  return s;
}

// The merge cost of two clusters with squared distance s; infinity when both are pinned.
double mergeCost(const ZvClusterType& j, const ZvClusterType& k, double s) {
  if (j.pinned_flag && k.pinned_flag) return kInf;
  if (j.pinned_flag) return s * k.weight;
  if (k.pinned_flag) return s * j.weight;
  return s * j.weight * k.weight / (j.weight + k.weight);
}

// Square root of the squared metric named by defaultMTMmetricType, so every distance matrix
// changes when that setting changes.
double colourDistance(const ColorValuesType& a, const ColorValuesType& b) {
  const double p[3] = {a.MTM1, a.MTM2, a.MTM3};
  const double q[3] = {b.MTM1, b.MTM2, b.MTM3};
  return std::sqrt(ZvMTMmetric(p, q, defaultMTMmetricType));
}

}  // namespace

namespace kmx {
namespace vexo {
ColourBuildCounts colourBuildCounts() {
  std::lock_guard<std::mutex> hold(startupLock);
  return counts;
}

// std::mutex is not recursive, so work that calls ZvComputeAndMatchingInit or colourBuildCounts
// would lock it a second time from the same thread.
void underColourStartupLock(void (*work)()) {
  std::lock_guard<std::mutex> hold(startupLock);
  work();
}
}  // namespace vexo
}  // namespace kmx

void ZvComputeAndMatchingInit() {
  std::lock_guard<std::mutex> hold(startupLock);
  ZvComputeInit();
  ZvMatchingInit();
}

void ZvComputeInit() {}

void ZvMatchingInit() {
  ZvGetRuntimeEnv();
  ZvSetRuntimeEnv();
}

// An unset variable gives the default. An unknown metric name is printed even when ZvQuiet is set.
void ZvGetRuntimeEnv() {
  const char* metric = Zvgetenv("VexoMTMmetricType");
  if (metric == nullptr || std::strcmp(metric, "MTMQFM") == 0) {
    defaultMTMmetricType = MTMQFM;
    defaultMTMmetricNormalizer = 0.000283421;
    if (!ZvQuiet) std::printf("Setting MTM metric type to special Quadratic form\n");
  } else if (std::strcmp(metric, "MTMEUC") == 0) {
    defaultMTMmetricType = MTMEUC;
    defaultMTMmetricNormalizer = 0.000376446;
    if (!ZvQuiet) std::printf("Setting MTM metric type to Euclidean\n");
  } else if (std::strcmp(metric, "MTMHUE") == 0) {
    defaultMTMmetricType = MTMHUE;
    defaultMTMmetricNormalizer = 0.000399469;
    if (!ZvQuiet) std::printf("Setting MTM metric type to Hue localizer\n");
  } else {
    std::printf(
        "Unknown MTM metric type \"%s\" specified in env VexoMTMmetricType, defaulting to "
        "special Quadratic form\n",
        metric);
    defaultMTMmetricType = MTMQFM;
    defaultMTMmetricNormalizer = 0.000283421;
  }

  const char* sigma = Zvgetenv("VexoColorDistSigma");
  // atof gives 0 for text that is not a number, and a sigma of 0 makes both similarity builders
  // use the linear form instead of the Gaussian.
  colorDistanceSigma = sigma == nullptr ? 7.0 : std::atof(sigma);

  // At most 13 characters of the histogram colour setting are read.
  char text[14];
  const char* hist = Zvgetenv("VexoColorHistString");
  if (hist == nullptr)
    std::snprintf(text, sizeof text, "%d%s", 256, "m13");
  else
    std::snprintf(text, sizeof text, "%s", hist);
  if (!ZvQuiet) std::printf("Calling Histogram Color Merger for string: %s\n", text);
  char* end = nullptr;
  // Example: "64m2" gives n = 64 with end on the 'm'. "300" or "8m1" falls outside 12..256, so the
  // error is recorded and 256 colours are used.
  const long n = std::strtol(text, &end, 10);
  // strtol would skip leading spaces, so requiring a sign or digit at text[0] rejects a setting
  // such as " 64".
  const bool leading =
      end != text && (text[0] == '-' || text[0] == '+' || (text[0] >= '0' && text[0] <= '9'));
  if (!leading || n < 12 || n > 256) {
    // A count the reduction cannot give: recorded, and the full palette is used.
    ZvError(QERR_CLST_SZ, QERR_FATAL, 256, 12, static_cast<int>(leading ? n : 0));
    Available_Hist_Colors = 256;
  } else {
    Available_Hist_Colors = static_cast<int32_t>(n);
  }
  const char* m = std::strchr(text, 'm');
  if (m == nullptr) m = std::strchr(text, 'M');
  // Example: "64m2" selects method 2, and "128" selects 0.
  ColorMatchingMethod = m == nullptr ? 0 : std::atoi(m + 1);
}

// Rebuilds only what the changed setting touches, comparing with the last* values saved at the
// end. Each branch is tried only when those above it did not match, and inside a branch the order
// matters because similarities read the distance matrices and their maxima.
void ZvSetRuntimeEnv() {
  const int32_t n = Available_Hist_Colors;
  if (lastSigma < 0) {
    // First call: everything is built, the palette before the lookup table and the distances
    // before the similarities.
    ReduceHistogramColors(OrigHistogramColors256, 256, NewHistogramColors, n, HistogramMap);
    setRGBHistogramLut();
    ZvBuildColorHistogramMatrices();
    ZvBuildDrawColorDistanceMatrix();
    ZvBuildAllColorSimilarityMatrices();
  } else if (n != lastAvailableHistColors) {
    ReduceHistogramColors(OrigHistogramColors256, 256, NewHistogramColors, n, HistogramMap);
    setRGBHistogramLut();
    ZvBuildColorHistogramMatrices();
    ZvBuildColorSimilarityMatrix();
  } else if (defaultMTMmetricType != lastMTMmetricType) {
    ZvBuildColorHistogramMatrices();
    ZvBuildDrawColorDistanceMatrix();
    ZvBuildAllColorSimilarityMatrices();
  } else if (colorDistanceSigma != lastSigma) {
    ZvBuildAllColorSimilarityMatrices();
  }
  lastSigma = colorDistanceSigma;
  lastAvailableHistColors = n;
  lastMTMmetricType = defaultMTMmetricType;
}

// Turns each input colour into a cluster, merges them down to nOut with ZvCluster, maps every
// input to its nearest result, then converts each centroid back to RGB. The reduce count rises
// even when a size is not positive.
void ReduceHistogramColors(const ColorValuesType* in, int32_t nIn, ColorValuesType* out, int32_t nOut,
                           int32_t* map) {
  ++counts.reduce;
  if (nIn <= 0 || nOut <= 0) return;
  std::vector<ZvClusterType> clusters(static_cast<size_t>(nIn));
  for (int32_t i = 0; i < nIn; ++i) {
    clusters[i] = ZvClusterType{{in[i].MTM1, in[i].MTM2, in[i].MTM3}, in[i].weight, 0.0, in[i].pinned_flag};
  }
  // Rows the clustering could not fill stay zero.
  std::vector<ZvClusterType> reduced(static_cast<size_t>(nOut), ZvClusterType{{0, 0, 0}, 0, 0, 0});
  ZvCluster(clusters.data(), nIn, reduced.data(), nOut);
  if (map != nullptr) ZvNnClustMap(clusters.data(), nIn, reduced.data(), nOut, 0, map);
  for (int32_t j = 0; j < nOut; ++j) {
    const ZvClusterType& c = reduced[j];
    ColorValuesType& o = out[j];
    o.MTM1 = c.centroid[0];
    o.MTM2 = c.centroid[1];
    o.MTM3 = c.centroid[2];
    o.weight = c.weight;
    o.pinned_flag = c.pinned_flag;
    // A pinned cluster takes the RGB of the input entry at the same index; every other row is
    // converted from its centroid through MTMTorgbLut, one colour at a time.
    if (c.pinned_flag && j < nIn) {
      o.red = in[j].red;
      o.green = in[j].green;
      o.blue = in[j].blue;
    } else {
      unsigned char r, g, b;
      MTMTorgbLut(&o.MTM1, &o.MTM2, &o.MTM3, &r, &g, &b, 1);
      o.red = r;
      o.green = g;
      o.blue = b;
    }
  }
}

// Greedy agglomerative merging. Each round merges the valid pair with the lowest mergeCost, until
// nIn - nOut rounds are done or no pair may merge. info[j] caches j's cheapest partner among
// higher indices, and infinity marks a cache that must be searched again.
void ZvCluster(const ZvClusterType* in, int32_t nIn, ZvClusterType* out, int32_t nOut) {
  int32_t pinned = 0;
  for (int32_t i = 0; i < nIn; ++i) pinned += in[i].pinned_flag ? 1 : 0;
  if (nIn < nOut || nOut < pinned) ZvError(QERR_CLST_SZ, QERR_FATAL, nIn, pinned, nOut);
  if (nIn <= 0) return;
  auto* work = static_cast<ZvClusterType*>(
      ZvCalloc(static_cast<size_t>(nIn), sizeof(ZvClusterType), QERR_MEM, QERR_FATAL));
  auto* info = static_cast<ZvClusterInfoType*>(
      ZvCalloc(static_cast<size_t>(nIn), sizeof(ZvClusterInfoType), QERR_MEM, QERR_FATAL));
  if (work == nullptr || info == nullptr) {
    ZvFree(work);
    ZvFree(info);
    return;
  }
  std::memcpy(work, in, static_cast<size_t>(nIn) * sizeof(ZvClusterType));
  for (int32_t i = 0; i < nIn; ++i) info[i] = ZvClusterInfoType{-1, kInf, 1};

  for (int32_t round = 0; round < nIn - nOut; ++round) {
    for (int32_t j = 0; j < nIn - 1; ++j) {
      // Only rows whose cache was cleared are searched; the others reuse their cached partner.
      if (!info[j].valid_flag || info[j].best_dist != kInf) continue;
      double bound = kInf;
      for (int32_t k = j + 1; k < nIn; ++k) {
        if (!info[k].valid_flag) continue;
        const double s = boundedSqDist(work[j].centroid, work[k].centroid, bound);
        if (s == kInf) continue;
        const double cost = mergeCost(work[j], work[k], s);
        if (cost < info[j].best_dist) {
          info[j].best_dist = cost;
          info[j].best_idx = k;
          // After a hit, later partners whose partial squared distance reaches twice that cost are
          // cut off by boundedSqDist.
          bound = 2 * cost;
        }
      }
    }
    int32_t j = -1;
    for (int32_t i = 0; i < nIn - 1; ++i) {
      if (!info[i].valid_flag || info[i].best_dist == kInf) continue;
      // Strict comparison, so among equal costs the lowest index is merged first.
      if (j < 0 || info[i].best_dist < info[j].best_dist) j = i;
    }
    if (j < 0) break;  // nothing left that may merge (all pinned)
    const int32_t k = info[j].best_idx;
    // A pinned partner k survives; otherwise j survives, whether or not j itself is pinned.
    const int32_t kept = work[k].pinned_flag ? k : j;
    const int32_t gone = kept == k ? j : k;
    ZvClusterType& a = work[kept];
    const ZvClusterType& b = work[gone];
    // Example: weight 1 at 0 merged with weight 3 at 4 gives centroid 3 and weight 4. A pinned
    // survivor keeps its centroid but still absorbs the weight.
    if (!a.pinned_flag) {
      for (int c = 0; c < 3; ++c)
        a.centroid[c] = (a.centroid[c] * a.weight + b.centroid[c] * b.weight) / (a.weight + b.weight);
    }
    a.weight += b.weight;
    info[gone].valid_flag = 0;
    for (int32_t i = 0; i < nIn; ++i) {
      if (!info[i].valid_flag) continue;
      // Caches that point at the survivor or the removed cluster, and the survivor's own cache, no
      // longer hold, so they are cleared for the next round.
      if (i == kept || info[i].best_idx == kept || info[i].best_idx == gone) {
        info[i].best_dist = kInf;
        continue;
      }
      // Caches look only at higher indices, so only rows below the survivor can take it as a new
      // partner.
      if (i > kept) continue;  // pairs are searched from the lower index
      const double s = boundedSqDist(work[i].centroid, a.centroid, 2 * info[i].best_dist);
      if (s == kInf) continue;
      const double cost = mergeCost(work[i], a, s);
      if (cost < info[i].best_dist) {
        info[i].best_dist = cost;
        info[i].best_idx = kept;
      }
    }
  }
  // Survivors are copied in index order. Output rows beyond them are not written, which is why
  // ReduceHistogramColors zero-fills its buffer.
  int32_t o = 0;
  for (int32_t i = 0; i < nIn && o < nOut; ++i)
    if (info[i].valid_flag) out[o++] = work[i];
  ZvFree(work);
  ZvFree(info);
}

// Each input gets the output with the smallest squared centroid distance, and strict comparison
// keeps the lower index on ties. With unique set, each output is taken at most once, and an input
// left without a candidate maps to 0.
void ZvNnClustMap(const ZvClusterType* in, int32_t nIn, const ZvClusterType* out, int32_t nOut,
                  unsigned char unique, int32_t* map) {
  if (unique && nIn > nOut) ZvError(QERR_CLST_MAP, QERR_FATAL, nIn, nOut);
  std::vector<unsigned char> used(static_cast<size_t>(std::max(nOut, 0)), 0);
  for (int32_t i = 0; i < nIn; ++i) {
    double best = kInf;
    int32_t bestJ = -1;
    for (int32_t j = 0; j < nOut; ++j) {
      if (unique && used[j]) continue;
      const double s = boundedSqDist(in[i].centroid, out[j].centroid, best);
      if (s < best) {
        best = s;
        bestJ = j;
      }
    }
    map[i] = bestJ < 0 ? 0 : bestJ;
    if (bestJ >= 0) used[bestJ] = 1;
  }
}

// Fills three 256-byte planes (red, green, blue) with the palette, arranged so that each cube
// corner owns a block of 32 entries.
void setRGBHistogramLut() {
  ++counts.histogramLut;
  // The new table is allocated before the old one is freed, so a failed allocation leaves the
  // previous table in place.
  auto* lut = static_cast<unsigned char*>(ZvCalloc(768, 1, QERR_MEM, QERR_FATAL));
  if (lut == nullptr) return;
  ZvFree(RGBHistogramLut);
  RGBHistogramLut = lut;
  const int32_t n = Available_Hist_Colors;
  std::vector<int32_t> key(static_cast<size_t>(n) * 8);
  for (int32_t i = 0; i < n; ++i) {
    const ColorValuesType& c = NewHistogramColors[i];
    for (int corner = 0; corner < 8; ++corner) {
      // Corner bit 4 is full red, bit 2 full green and bit 1 full blue, so the key is the squared
      // RGB distance from colour i to that corner.
      const int32_t r = (corner & 4) ? 255 : 0, g = (corner & 2) ? 255 : 0, b = (corner & 1) ? 255 : 0;
      key[static_cast<size_t>(i) * 8 + corner] =
          (c.red - r) * (c.red - r) + (c.green - g) * (c.green - g) + (c.blue - b) * (c.blue - b);
    }
  }
  std::vector<unsigned char> taken(static_cast<size_t>(n), 0);
  int32_t left = n;
  // Round robin: in each slot, every corner in turn takes the nearest colour not yet taken, with
  // the lowest index winning ties.
  for (int32_t slot = 0; left > 0; ++slot) {
    for (int corner = 0; corner < 8 && left > 0; ++corner) {
      int32_t best = -1;
      for (int32_t i = 0; i < n; ++i) {
        if (taken[i]) continue;
        if (best < 0 ||
            key[static_cast<size_t>(i) * 8 + corner] < key[static_cast<size_t>(best) * 8 + corner])
          best = i;
      }
      taken[best] = 1;
      --left;
      // Example: corner 5 (red and blue full) in slot 2 writes entry 162, and its green goes to
      // byte 418.
      const int32_t e = 32 * corner + slot;
      lut[e] = static_cast<unsigned char>(NewHistogramColors[best].red);
      lut[256 + e] = static_cast<unsigned char>(NewHistogramColors[best].green);
      lut[512 + e] = static_cast<unsigned char>(NewHistogramColors[best].blue);
    }
  }
}

// The order is required: Matrix0 divides by the maxColorDistance this distance build leaves, and
// the rank sorts Matrix0 rows.
void ZvBuildColorHistogramMatrices() {
  ++counts.histogramMatrices;
  ZvBuildColorDistanceMatrix();
  ZvBuildColorSimilarityMatrix0();
  ZvBuildColorSimilarityRank();
}

void ZvBuildColorDistanceMatrix() {
  // The maximum belongs to this build: a stale one from another metric would skew the
  // similarities.
  maxColorDistance = 0;
  const int32_t n = Available_Hist_Colors;
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = i; j < n; ++j) {
      const double d = colourDistance(NewHistogramColors[i], NewHistogramColors[j]);
      ColorDistanceMatrix[i][j] = ColorDistanceMatrix[j][i] = static_cast<float>(d);
      maxColorDistance = std::max(maxColorDistance, static_cast<float>(d));
    }
}

// Example: maxColorDistance 10 and a distance of 2.5 give 0.75. The farthest pair gets 0.
void ZvBuildColorSimilarityMatrix0() {
  const int32_t n = Available_Hist_Colors;
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = i; j < n; ++j)
      ColorSimilarityMatrix0[i][j] = ColorSimilarityMatrix0[j][i] =
          1.0f - ColorDistanceMatrix[i][j] / maxColorDistance;
}

// Compares b with a, so higher val sorts first.
int ZvCompFcn(const void* a, const void* b) {
  const double d = static_cast<const ZvSortType*>(b)->val - static_cast<const ZvSortType*>(a)->val;
  return d > 0 ? 1 : d < 0 ? -1 : 0;
}

void ZvBuildColorSimilarityRank() {
  const int32_t n = Available_Hist_Colors;
  auto* sort =
      static_cast<ZvSortType*>(ZvMalloc(static_cast<size_t>(n) * sizeof(ZvSortType), QERR_MEM, QERR_FATAL));
  if (sort == nullptr) return;
  for (int32_t i = 0; i < n; ++i) {
    // Example: a row of {0.2, 0.9, 0.9} ranks as 1, 2, 0, with the stable sort keeping 1 before 2.
    for (int32_t j = 0; j < n; ++j) sort[j] = ZvSortType{j, ColorSimilarityMatrix0[i][j]};
    // Equal similarities keep the lower colour first.
    std::stable_sort(sort, sort + n,
                     [](const ZvSortType& a, const ZvSortType& b) { return ZvCompFcn(&a, &b) < 0; });
    for (int32_t j = 0; j < n; ++j) ColorSimilarityRank[i][j] = sort[j].idx;
  }
  ZvFree(sort);
}

void ZvBuildAllColorSimilarityMatrices() {
  ZvBuildColorSimilarityMatrix();
  ZvBuildDrawColorSimilarityMatrix();
}

void ZvBuildColorSimilarityMatrix() {
  ++counts.similarity;
  const int32_t n = Available_Hist_Colors;
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = i; j < n; ++j) {
      float v;
      if (colorDistanceSigma == 0.0) {
        v = ColorSimilarityMatrix0[i][j];
      } else {
        const double x = colorDistanceSigma * ColorDistanceMatrix[i][j] / maxColorDistance;
        v = static_cast<float>(std::exp(-x * x));
      }
      ColorSimilarityMatrix[i][j] = ColorSimilarityMatrix[j][i] = v;
    }
}

// Distances among the fixed 64 original colours, which depend on the metric but not on the palette
// size.
void ZvBuildDrawColorDistanceMatrix() {
  ++counts.drawDistance;
  maxDrawDistance = 0;
  for (int32_t i = 0; i < 64; ++i)
    for (int32_t j = i; j < 64; ++j) {
      const double d = colourDistance(OrigHistogramColors64[i], OrigHistogramColors64[j]);
      DrawColorDistanceMatrix[i][j] = DrawColorDistanceMatrix[j][i] = static_cast<float>(d);
      maxDrawDistance = std::max(maxDrawDistance, static_cast<float>(d));
    }
}

// Same rule as ColorSimilarityMatrix, but the linear form for sigma 0 is computed here from the
// draw maxima.
void ZvBuildDrawColorSimilarityMatrix() {
  ++counts.drawSimilarity;
  for (int32_t i = 0; i < 64; ++i)
    for (int32_t j = i; j < 64; ++j) {
      float v;
      if (colorDistanceSigma == 0.0) {
        v = 1.0f - DrawColorDistanceMatrix[i][j] / maxDrawDistance;
      } else {
        const double x = colorDistanceSigma * DrawColorDistanceMatrix[i][j] / maxDrawDistance;
        v = static_cast<float>(std::exp(-x * x));
      }
      DrawColorSimilarityMatrix[i][j] = DrawColorSimilarityMatrix[j][i] = v;
    }
}
