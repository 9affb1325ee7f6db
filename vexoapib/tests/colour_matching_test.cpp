// Tests of the colour palettes, the colour start-up and its matrices, and the clustering
// that reduces the histogram palette.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "colour_int.h"
#include "kmxvexo.h"

namespace {

using kmx::vexo::colourBuildCounts;
using kmx::vexo::ColourBuildCounts;

// Cell bits 8-11 give the red level, 4-7 the green and 0-3 the blue. The centre of level n is 16n
// + 8, so cell 0x6A3 becomes (104, 168, 56) before conversion to MTM.
void cellCentreMtm(int cell, double* m) {
  const unsigned char r = static_cast<unsigned char>(16 * (cell >> 8) + 8);
  const unsigned char g = static_cast<unsigned char>(16 * ((cell >> 4) & 15) + 8);
  const unsigned char b = static_cast<unsigned char>(16 * (cell & 15) + 8);
  rgbLutToMTM(&r, &g, &b, &m[0], &m[1], &m[2], 1);
}

// Linear scan by Euclidean MTM distance; the strict comparison keeps the lowest index when two
// rows tie.
int nearestRow(const ColorValuesType* rows, int n, const double* m) {
  int best = 0;
  double bestD = std::numeric_limits<double>::infinity();
  for (int j = 0; j < n; ++j) {
    const double q[3] = {rows[j].MTM1, rows[j].MTM2, rows[j].MTM3};
    const double d = ZvMTMmetric(m, q, MTMEUC);
    if (d < bestD) {
      bestD = d;
      best = j;
    }
  }
  return best;
}

TEST(ColourPalettes, DrawPaletteRows) {
  // A few rows as typed: (red, green, blue; MTM1, MTM2, MTM3; weight, pinned).
  struct Row {
    int i, r, g, b;
    double m1, m2, m3, w;
    int pinned;
  } rows[] = {{0, 8, 8, 8, -0.08, -0.06, -2.82, 2, 1},         {7, 248, 248, 248, -0.96, -0.75, 39.06, 2, 1},
              {11, 200, 200, 200, -0.82, -0.64, 32.37, 11, 1}, {12, 145, 224, 81, -9.37, -8.95, 32.58, 38, 0},
              {28, 91, 111, 147, 0, 4.69, 18.62, 26, 0},       {63, 225, 52, 159, 14.86, 2.86, 21.29, 14, 0}};
  // Rows are compared exactly, so a stored value changed in its last decimal fails here.
  for (const Row& w : rows) {
    const ColorValuesType& c = OrigHistogramColors64[w.i];
    EXPECT_EQ(c.red, w.r) << w.i;
    EXPECT_EQ(c.green, w.g) << w.i;
    EXPECT_EQ(c.blue, w.b) << w.i;
    EXPECT_EQ(c.MTM1, w.m1) << w.i;
    EXPECT_EQ(c.MTM2, w.m2) << w.i;
    EXPECT_EQ(c.MTM3, w.m3) << w.i;
    EXPECT_EQ(c.weight, w.w) << w.i;
    EXPECT_EQ(c.pinned_flag, w.pinned) << w.i;
  }
  double total = 0;
  // Across the whole draw palette, exactly the first 12 rows are pinned and the weights add up to
  // 1353.
  for (int i = 0; i < 64; ++i) {
    total += OrigHistogramColors64[i].weight;
    EXPECT_EQ(OrigHistogramColors64[i].pinned_flag, i < 12 ? 1 : 0);
  }
  EXPECT_EQ(total, 1353.0);
}

TEST(ColourPalettes, DrawIndexTableIsTheNearestRowBarEightCells) {
  // Each pair is a cell and the row stored for it where the table departs from the row nearest the
  // cell centre by Euclidean MTM distance.
  const int exceptions[8][2] = {{103, 28},  {444, 18},  {759, 2},   {2438, 19},
                                {2721, 14}, {2848, 55}, {2850, 55}, {3095, 63}};
  std::vector<int> targets(64, 0);
  for (int cell = 0; cell < 4096; ++cell) {
    double m[3];
    cellCentreMtm(cell, m);
    int want = nearestRow(OrigHistogramColors64, 64, m);
    for (const auto& e : exceptions)
      if (e[0] == cell) want = e[1];
    EXPECT_EQ(OrigRGBHistogramColorIndices64[cell], want) << cell;
    ++targets[OrigRGBHistogramColorIndices64[cell]];
  }
  // Every one of the 64 rows must be the target of at least one cell.
  for (int j = 0; j < 64; ++j) EXPECT_GT(targets[j], 0) << j;
}

TEST(ColourPalettes, HistogramPaletteProperties) {
  // Weights of the 12 pinned rows of the 256-colour palette, which differ from the weights of the
  // same rows in the 64-colour palette.
  const int weights[12] = {2, 1, 1, 6, 3, 2, 2, 2, 3, 2, 4, 3};
  double total = 0;
  for (int i = 0; i < 256; ++i) {
    const ColorValuesType& c = OrigHistogramColors256[i];
    total += c.weight;
    // -2.82 and 39.06 are the MTM3 values of the pinned black and white, so no row is darker or
    // lighter than those two.
    EXPECT_GE(c.MTM3, -2.82) << i;
    EXPECT_LE(c.MTM3, 39.06) << i;
    if (i < 12) {
      const ColorValuesType& p = OrigHistogramColors64[i];
      EXPECT_EQ(c.pinned_flag, 1);
      EXPECT_EQ(c.red, p.red);
      EXPECT_EQ(c.green, p.green);
      EXPECT_EQ(c.blue, p.blue);
      EXPECT_EQ(c.MTM1, p.MTM1);
      EXPECT_EQ(c.MTM2, p.MTM2);
      EXPECT_EQ(c.MTM3, p.MTM3);
      EXPECT_EQ(c.weight, weights[i]) << i;
      continue;
    }
    // Rows from 12 on are unpinned, weigh between 1 and 11, and hold the codes MTMTorgbLut gives
    // for their stored MTM.
    EXPECT_EQ(c.pinned_flag, 0) << i;
    EXPECT_GE(c.weight, 1) << i;
    EXPECT_LE(c.weight, 11) << i;
    // The codes are the 8-bit codes of the stored MTM.
    unsigned char r, g, b;
    MTMTorgbLut(&c.MTM1, &c.MTM2, &c.MTM3, &r, &g, &b, 1);
    EXPECT_EQ(c.red, r) << i;
    EXPECT_EQ(c.green, g) << i;
    EXPECT_EQ(c.blue, b) << i;
  }
  // The 256-colour palette keeps the same total weight, 1353, as the 64-colour palette.
  EXPECT_EQ(total, 1353.0);
  struct Seed {
    int i, r, g, b;
    double m1, m2, m3, w;
  } seeds[] = {{12, 81, 236, 59, -13.5, -10.5, 33.0, 4},
               {100, 117, 109, 132, 1.0, 2.0, 19.0, 4},
               {255, 159, 26, 244, 16.0, 16.67, 18.67, 3}};
  for (const Seed& s : seeds) {
    const ColorValuesType& c = OrigHistogramColors256[s.i];
    EXPECT_EQ(c.red, s.r);
    EXPECT_EQ(c.green, s.g);
    EXPECT_EQ(c.blue, s.b);
    EXPECT_EQ(c.MTM1, s.m1);
    EXPECT_EQ(c.MTM2, s.m2);
    EXPECT_EQ(c.MTM3, s.m3);
    EXPECT_EQ(c.weight, s.w);
    // The seed's own cell maps to it.
    EXPECT_EQ(OrigRGBHistogramColorIndices256[(s.r / 16) * 256 + (s.g / 16) * 16 + s.b / 16], s.i);
  }
  // Each pinned colour's own cell maps back to that pinned row.
  for (int i = 0; i < 12; ++i) {
    const ColorValuesType& c = OrigHistogramColors256[i];
    EXPECT_EQ(OrigRGBHistogramColorIndices256[(c.red / 16) * 256 + (c.green / 16) * 16 + c.blue / 16], i);
  }
  std::vector<int> targets(256, 0);
  for (int cell = 0; cell < 4096; ++cell) {
    double m[3];
    cellCentreMtm(cell, m);
    // Unlike the 64-colour table, this one is the nearest row by Euclidean MTM distance for every
    // cell centre, with no exceptions.
    EXPECT_EQ(OrigRGBHistogramColorIndices256[cell], nearestRow(OrigHistogramColors256, 256, m)) << cell;
    ++targets[OrigRGBHistogramColorIndices256[cell]];
  }
  for (int j = 0; j < 256; ++j) EXPECT_GT(targets[j], 0) << j;
}

// Sets the three colour settings (none clears one) and runs the start-up.
void startUp(const char* metric, const char* sigma, const char* hist) {
  // ZvComputeAndMatchingInit reads these settings, so all three are written before it runs.
  Zvsetenv("VexoMTMmetricType", metric);
  Zvsetenv("VexoColorDistSigma", sigma);
  Zvsetenv("VexoColorHistString", hist);
  ZvComputeAndMatchingInit();
}

void expectDiagonals() {
  // Each colour is at distance 0 from itself and has similarity 1 to itself, both in the active
  // palette of Available_Hist_Colors rows and in the 64-colour draw palette.
  for (int i = 0; i < Available_Hist_Colors; ++i) {
    EXPECT_EQ(ColorDistanceMatrix[i][i], 0.0f);
    EXPECT_EQ(ColorSimilarityMatrix0[i][i], 1.0f);
    EXPECT_EQ(ColorSimilarityMatrix[i][i], 1.0f);
  }
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(DrawColorDistanceMatrix[i][i], 0.0f);
    EXPECT_EQ(DrawColorSimilarityMatrix[i][i], 1.0f);
  }
}

TEST(ColourStartUp, DefaultsAndWhatARepeatRebuilds) {
  startUp(nullptr, nullptr, nullptr);
  EXPECT_EQ(Available_Hist_Colors, 256);
  EXPECT_EQ(defaultMTMmetricType, MTMQFM);
  EXPECT_EQ(colorDistanceSigma, 7.0);
  EXPECT_EQ(ColorMatchingMethod, 13);
  EXPECT_EQ(defaultMTMmetricNormalizer, 0.000283421);
  // Unreduced, each of the 256 colours maps to itself and ranks itself as its own most similar
  // colour.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(HistogramMap[i], i);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(ColorSimilarityRank[i][0], i);
  expectDiagonals();
  ASSERT_NE(RGBHistogramLut, nullptr);

  // An unchanged environment rebuilds nothing.
  const ColourBuildCounts before = colourBuildCounts();
  startUp(nullptr, nullptr, nullptr);
  const ColourBuildCounts same = colourBuildCounts();
  EXPECT_EQ(std::memcmp(&before, &same, sizeof before), 0);

  // A new sigma rebuilds the two similarity matrices only.
  startUp(nullptr, "0", nullptr);
  const ColourBuildCounts sigma = colourBuildCounts();
  // Sigma 0 rebuilds only the two similarity tables. As the checks below show, the histogram
  // similarity then equals ColorSimilarityMatrix0, and the draw similarity falls linearly to 0 at
  // the largest draw distance.
  EXPECT_EQ(sigma.similarity, same.similarity + 1);
  EXPECT_EQ(sigma.drawSimilarity, same.drawSimilarity + 1);
  EXPECT_EQ(sigma.reduce, same.reduce);
  EXPECT_EQ(sigma.histogramMatrices, same.histogramMatrices);
  EXPECT_EQ(sigma.drawDistance, same.drawDistance);
  EXPECT_EQ(std::memcmp(ColorSimilarityMatrix, ColorSimilarityMatrix0, sizeof ColorSimilarityMatrix), 0);
  for (int i = 0; i < 64; ++i)
    for (int j = 0; j < 64; ++j)
      EXPECT_EQ(DrawColorSimilarityMatrix[i][j], 1.0f - DrawColorDistanceMatrix[i][j] / maxDrawDistance);
  expectDiagonals();

  // A new colour count leaves the draw tables alone.
  startUp(nullptr, "0", "64M5");
  const ColourBuildCounts n = colourBuildCounts();
  // "64M5" asks for 64 colours with matching method 5; the palette is reduced once more while the
  // draw counters stay put.
  EXPECT_EQ(Available_Hist_Colors, 64);
  EXPECT_EQ(ColorMatchingMethod, 5);
  EXPECT_EQ(n.reduce, sigma.reduce + 1);
  EXPECT_EQ(n.drawDistance, sigma.drawDistance);
  EXPECT_EQ(n.drawSimilarity, sigma.drawSimilarity);
  // The 12 pinned colours survive the reduction unmoved and keep their own slots.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(NewHistogramColors[i].pinned_flag, 1);
    EXPECT_EQ(NewHistogramColors[i].MTM3, OrigHistogramColors256[i].MTM3);
    EXPECT_EQ(HistogramMap[i], i);
  }
  // Every original colour maps into the reduced palette of 64.
  for (int i = 0; i < 256; ++i) {
    EXPECT_GE(HistogramMap[i], 0);
    EXPECT_LT(HistogramMap[i], 64);
  }
  expectDiagonals();

  startUp(nullptr, nullptr, "100");
  EXPECT_EQ(Available_Hist_Colors, 100);
  // With no M part, the method falls to 0.
  EXPECT_EQ(ColorMatchingMethod, 0);
  // The colour tables are globals, so each test that changes the settings ends by restoring the
  // defaults.
  startUp(nullptr, nullptr, nullptr);
}

TEST(ColourStartUp, CountsTheReductionCannotGive) {
  // 300 is more colours than the 256-colour palette holds, 5 is fewer than its 12 pinned rows, and
  // the last two are not a usable count. Each leaves the palette at 256 and reports QERR_CLST_SZ.
  const char* bad[] = {"300", "5", "abc", "12345678901234567890"};
  for (const char* value : bad) {
    ZvInitializeErrorStructure();
    startUp(nullptr, nullptr, value);
    EXPECT_EQ(GetErrorMSGNumber(), QERR_CLST_SZ) << value;
    EXPECT_EQ(Available_Hist_Colors, 256) << value;
  }
  // Only 13 characters are read: "64" followed by eleven letters and then "m7".
  startUp(nullptr, nullptr, "64xxxxxxxxxxxm7");
  EXPECT_EQ(Available_Hist_Colors, 64);
  EXPECT_EQ(ColorMatchingMethod, 0);
  startUp(nullptr, nullptr, nullptr);
}

TEST(ColourStartUp, MetricNamesAndAFreshStart) {
  struct Case {
    const char* name;
    ZvMTMmetricType kind;
    double normaliser;
    const char* line;
  } cases[] = {{"MTMEUC", MTMEUC, 0.000376446, "Setting MTM metric type to Euclidean\n"},
               {"MTMHUE", MTMHUE, 0.000399469, "Setting MTM metric type to Hue localizer\n"},
               {"MTMQFM", MTMQFM, 0.000283421, "Setting MTM metric type to special Quadratic form\n"},
               {"mtmeuc", MTMQFM, 0.000283421,
                "Unknown MTM metric type \"mtmeuc\" specified in env VexoMTMmetricType, "
                "defaulting to special Quadratic form\n"}};
  // Names are matched case-sensitively, so the lower-case "mtmeuc" counts as unknown and falls
  // back to the quadratic form.
  for (const Case& c : cases) {
    // ZvQuiet 0 lets the setting line print; it goes back to 1 straight after the capture so the
    // remaining tests run quiet.
    ZvQuiet = 0;
    testing::internal::CaptureStdout();
    startUp(c.name, nullptr, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    ZvQuiet = 1;
    EXPECT_EQ(defaultMTMmetricType, c.kind) << c.name;
    EXPECT_EQ(defaultMTMmetricNormalizer, c.normaliser) << c.name;
    // Only the first printed line is compared, up to and including its newline.
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), c.line);
  }
  // The unknown name's line shows even when the engine is quiet.
  testing::internal::CaptureStdout();
  startUp("nonsense", nullptr, nullptr);
  // Output is captured here because the unknown-name line prints even with ZvQuiet at 1.
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Unknown MTM metric type"), std::string::npos);

  // Switching from the quadratic form to Euclidean gives the matrices of a fresh start
  // under Euclidean: every maximum belongs to its own build.
  startUp("MTMQFM", nullptr, nullptr);
  startUp("MTMEUC", nullptr, nullptr);
  // Copies of the tables are taken right after the switch, before the expected maxima are computed
  // from the palette.
  std::vector<float> switched(ColorSimilarityMatrix[0], ColorSimilarityMatrix[0] + 256 * 256);
  const float switchedMax = maxColorDistance, switchedDraw = maxDrawDistance;
  std::vector<float> draw(DrawColorSimilarityMatrix[0], DrawColorSimilarityMatrix[0] + 64 * 64);
  // A fresh start: the maxima computed directly from the palette.
  float wantMax = 0;
  for (int i = 0; i < 256; ++i)
    for (int j = 0; j < 256; ++j) {
      const double p[3] = {NewHistogramColors[i].MTM1, NewHistogramColors[i].MTM2,
                           NewHistogramColors[i].MTM3};
      const double q[3] = {NewHistogramColors[j].MTM1, NewHistogramColors[j].MTM2,
                           NewHistogramColors[j].MTM3};
      // ZvMTMmetric returns the squared distance (see the metric tests), so the root is taken
      // before keeping the largest value over all pairs of the active palette.
      wantMax = std::max(wantMax, static_cast<float>(std::sqrt(ZvMTMmetric(p, q, MTMEUC))));
    }
  EXPECT_EQ(switchedMax, wantMax);
  float wantDraw = 0;
  for (int i = 0; i < 64; ++i)
    for (int j = 0; j < 64; ++j) wantDraw = std::max(wantDraw, DrawColorDistanceMatrix[i][j]);
  EXPECT_EQ(switchedDraw, wantDraw);
  for (int i = 0; i < 256; ++i)
    for (int j = 0; j < 256; j += 17) {
      // Similarity is exp(-x^2) with x = 7 d / max, 7 being the default sigma; every 17th column
      // is sampled.
      const double x = 7.0 * ColorDistanceMatrix[i][j] / wantMax;
      EXPECT_EQ(switched[static_cast<size_t>(i) * 256 + j], static_cast<float>(std::exp(-x * x)));
    }
  (void)draw;
  startUp(nullptr, nullptr, nullptr);
}

// Brute force: every step merges the pair of least cost over all pairs.
std::vector<ZvClusterType> bruteCluster(std::vector<ZvClusterType> c, int nOut) {
  // Two pinned clusters never merge. Merging with a pinned cluster costs the squared distance
  // times the other cluster's weight, and two unpinned clusters cost s w_j w_k / (w_j + w_k). For
  // example, weight 1 at 0 and weight 3 at 2 on one axis give s = 4, a cost of 4 * 3 / 4 = 3, and
  // a merged centroid of (0 + 6) / 4 = 1.5.
  while (static_cast<int>(c.size()) > nOut) {
    double best = std::numeric_limits<double>::infinity();
    size_t bj = 0, bk = 0;
    for (size_t j = 0; j < c.size(); ++j)
      for (size_t k = j + 1; k < c.size(); ++k) {
        if (c[j].pinned_flag && c[k].pinned_flag) continue;
        double s = 0;
        for (int d = 0; d < 3; ++d)
          s += (c[j].centroid[d] - c[k].centroid[d]) * (c[j].centroid[d] - c[k].centroid[d]);
        double cost = c[j].pinned_flag   ? s * c[k].weight
                      : c[k].pinned_flag ? s * c[j].weight
                                         : s * c[j].weight * c[k].weight / (c[j].weight + c[k].weight);
        // The strict comparison keeps the first pair in scan order on a tie.
        if (cost < best) {
          best = cost;
          bj = j;
          bk = k;
        }
      }
    // The pinned member survives if either is pinned, otherwise the earlier one; a pinned centroid
    // never moves, and the weights always add.
    const size_t kept = c[bk].pinned_flag ? bk : bj, gone = kept == bk ? bj : bk;
    if (!c[kept].pinned_flag)
      for (int d = 0; d < 3; ++d)
        c[kept].centroid[d] = (c[kept].centroid[d] * c[kept].weight + c[gone].centroid[d] * c[gone].weight) /
                              (c[kept].weight + c[gone].weight);
    c[kept].weight += c[gone].weight;
    // Erasing keeps the survivors in input order, so the outputs line up position by position with
    // ZvCluster's.
    c.erase(c.begin() + static_cast<std::ptrdiff_t>(gone));
  }
  return c;
}

TEST(ColourClustering, WeightedMergeMatchesBruteForce) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> coord(-20, 40);
  std::uniform_int_distribution<int> weight(1, 9);
  for (int trial = 0; trial < 20; ++trial) {
    // Trials run from 12 to 31 inputs, with 0 to 3 pinned at the front and one to five more
    // outputs than pinned. Trial 6, for example, gives 18 inputs, 2 pinned and 4 outputs.
    const int nIn = 12 + trial, pinned = trial % 4, nOut = pinned + 1 + trial % 5;
    std::vector<ZvClusterType> in(static_cast<size_t>(nIn));
    for (int i = 0; i < nIn; ++i)
      in[i] = ZvClusterType{{coord(rng), coord(rng), coord(rng)},
                            static_cast<double>(weight(rng)),
                            0.0,
                            static_cast<uint8_t>(i < pinned ? 1 : 0)};
    std::vector<ZvClusterType> out(static_cast<size_t>(nOut));
    ZvCluster(in.data(), nIn, out.data(), nOut);
    const std::vector<ZvClusterType> want = bruteCluster(in, nOut);
    ASSERT_EQ(want.size(), out.size());
    for (int j = 0; j < nOut; ++j) {
      for (int d = 0; d < 3; ++d) EXPECT_NEAR(out[j].centroid[d], want[j].centroid[d], 1e-9);
      // Weights are sums of small integers held as doubles, so they compare exactly; centroids are
      // weighted means and get a tolerance.
      EXPECT_EQ(out[j].weight, want[j].weight);
      EXPECT_EQ(out[j].pinned_flag, want[j].pinned_flag);
      if (j < pinned) {
        // Pinned inputs stay at the front and keep their exact centroids.
        for (int d = 0; d < 3; ++d) EXPECT_EQ(out[j].centroid[d], in[j].centroid[d]);
      }
    }
  }
}

TEST(ColourClustering, SizesItCannotGive) {
  std::vector<ZvClusterType> in(4, ZvClusterType{{0, 0, 0}, 1, 0, 1});
  std::vector<ZvClusterType> out(4);
  ZvInitializeErrorStructure();
  // Four pinned clusters cannot be brought down to two, and the message states both counts.
  ZvCluster(in.data(), 4, out.data(), 2);  // four pinned into two
  EXPECT_EQ(GetErrorMSGNumber(), QERR_CLST_SZ);
  EXPECT_NE(std::string(GetErrorMSG()).find("Can't convert 4 clusters (with 4 pinned) to 2"),
            std::string::npos);
  std::vector<int32_t> map(4);
  ZvInitializeErrorStructure();
  // With the unique flag set, four points cannot each get one of only two outputs, which gives
  // QERR_CLST_MAP.
  ZvNnClustMap(in.data(), 4, out.data(), 2, 1, map.data());
  EXPECT_EQ(GetErrorMSGNumber(), QERR_CLST_MAP);
  // The unique map hands each output out once; the plain map takes the first nearest.
  std::vector<ZvClusterType> pts = {{{0, 0, 0}, 1, 0, 0}, {{0.1, 0, 0}, 1, 0, 0}};
  std::vector<ZvClusterType> centres = {{{0, 0, 0}, 1, 0, 0}, {{5, 0, 0}, 1, 0, 0}};
  // Both points are nearest centre 0. The unique map gives it to the first point and sends the
  // second to the only centre left.
  ZvNnClustMap(pts.data(), 2, centres.data(), 2, 1, map.data());
  EXPECT_EQ(map[0], 0);
  EXPECT_EQ(map[1], 1);
  ZvNnClustMap(pts.data(), 2, centres.data(), 2, 0, map.data());
  EXPECT_EQ(map[1], 0);
}

TEST(ColourStartUp, CornerOrderedTableOfTheTwelvePinnedColours) {
  // "12" leaves exactly the 12 pinned colours.
  startUp(nullptr, nullptr, "12");
  ASSERT_EQ(Available_Hist_Colors, 12);
  // By hand: each corner in turn takes its nearest remaining colour.
  // Slot 0: corner 0 (black) takes 8,8,8; corner 1 (blue) 8,8,248; corner 2 (green)
  // 8,248,8; corner 3 (cyan) 8,248,248; 4 red; 5 magenta; 6 yellow; 7 white 248,248,248.
  // Slot 1: black takes grey 56; blue grey 104 (104^2*2+144^2 = 42368 against 152's
  // 2*152^2+103^2 = 56817); green then grey 152 (2*152^2 + 103^2 against 200's
  // 2*200^2+55^2 = 83025); cyan grey 200; nothing remains.
  const int want[12][3] = {{8, 8, 8},    {8, 8, 248},     {8, 248, 8},     {8, 248, 248},
                           {248, 8, 8},  {248, 8, 248},   {248, 248, 8},   {248, 248, 248},
                           {56, 56, 56}, {104, 104, 104}, {152, 152, 152}, {200, 200, 200}};
  // Entries are laid out as 32 * corner + slot, so slot 1 of corner 3 is entry 97.
  const int entry[12] = {0, 32, 64, 96, 128, 160, 192, 224, 1, 33, 65, 97};
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(RGBHistogramLut[entry[i]], want[i][0]) << i;
    EXPECT_EQ(RGBHistogramLut[256 + entry[i]], want[i][1]) << i;
    EXPECT_EQ(RGBHistogramLut[512 + entry[i]], want[i][2]) << i;
  }
  int nonZero = 0;
  for (int e = 0; e < 256; ++e)
    nonZero += RGBHistogramLut[e] | RGBHistogramLut[256 + e] | RGBHistogramLut[512 + e] ? 1 : 0;
  // The remaining 244 entries stay black.
  EXPECT_EQ(nonZero, 12);
  startUp(nullptr, nullptr, nullptr);
}

}  // namespace
