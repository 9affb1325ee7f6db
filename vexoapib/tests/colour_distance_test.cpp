// Tests of the colour distribution distance, the fast quadratic form and the other colour
// distances.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "kmxvexo.h"

namespace {

// The default colour start-up (256 colours, quadratic form, sigma 7).
class ColourDistance : public testing::Test {
 protected:
  // SetUp and TearDown both restore the defaults, so a test that calls startUp with a histogram
  // setting does not carry it into the next test.
  void SetUp() override { startUp(nullptr); }
  void TearDown() override { startUp(nullptr); }
  static void startUp(const char* hist) {
    Zvsetenv("VexoMTMmetricType", nullptr);
    Zvsetenv("VexoColorDistSigma", nullptr);
    Zvsetenv("VexoColorHistString", hist);
    // The settings are written before ZvComputeAndMatchingInit, which runs after them so the
    // tables it builds follow the new values.
    ZvComputeAndMatchingInit();
  }
};

// Parameter values in the histogram feature's order, method first.
struct Codes {
  // text owns the strings and ptr points into them; ptr is filled only after padding to nine
  // entries, so no later push_back on text moves the strings it points to.
  std::vector<std::string> text;
  std::vector<char*> ptr;
  explicit Codes(std::vector<std::string> values) : text(std::move(values)) {
    while (text.size() < 9) text.push_back(".");
    // &t[0] gives the writable char* that the char** parameter list needs.
    for (auto& t : text) ptr.push_back(&t[0]);
  }
  char** get() { return ptr.data(); }
  int32_t count() const { return static_cast<int32_t>(ptr.size()); }
};

// The similarity matrix is passed as a flat pointer to its first element, and the count is the
// padded size, nine or more.
float dist(const std::vector<int16_t>& q, const std::vector<int16_t>& d, Codes codes) {
  return ZvColorDistributionDist(q.data(), d.data(), &ColorSimilarityMatrix[0][0], codes.get(), nullptr,
                                 codes.count());
}

std::vector<int16_t> single(int bin) {
  std::vector<int16_t> h(256, 0);
  // Histogram cells are in thousandths, so 1000 puts the whole image in one colour.
  h[static_cast<size_t>(bin)] = 1000;
  return h;
}

// (hq - hd)^T A (hq - hd) in double precision over the shares.
double quadratic(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  // Each difference is scaled by 0.001 to a share; for single(9) against single(10) the sum is
  // A[9][9] - A[9][10] - A[10][9] + A[10][10].
  double sum = 0;
  for (int i = 0; i < 256; ++i)
    for (int j = 0; j < 256; ++j)
      sum += (a[i] - b[i]) * 0.001 * ColorSimilarityMatrix[i][j] * (a[j] - b[j]) * 0.001;
  return sum;
}

// Spreads exactly 1000 thousandths over up to `colours` random bins, each draw taking between 0
// and what is left, with the remainder going to one more bin; bins can repeat, so there may be
// fewer distinct colours, and colours = 1 puts all 1000 in one bin.
std::vector<int16_t> randomHistogram(std::mt19937& rng, int colours) {
  std::vector<int16_t> h(256, 0);
  std::uniform_int_distribution<int> bin(0, 255);
  int left = 1000;
  for (int i = 0; i < colours - 1 && left > 0; ++i) {
    const int v = static_cast<int>(rng() % static_cast<unsigned>(left + 1));
    h[static_cast<size_t>(bin(rng))] += static_cast<int16_t>(v);
    left -= v;
  }
  h[static_cast<size_t>(bin(rng))] += static_cast<int16_t>(left);
  return h;
}

TEST_F(ColourDistance, ScalesAndThresholds) {
  EXPECT_EQ(PercentScale(0.005), 0.0);
  EXPECT_EQ(PercentScale(0.015), 0.30103);
  EXPECT_NEAR(PercentScale(0.02), 0.150515, 1e-6);
  EXPECT_DOUBLE_EQ(PercentScale(1.0), 1.0);
  // The ScalingFnc checks give 1 at or below the low bound, 0 at or above the high bound, 0.5 at
  // the midpoint (6.5 + 50) / 2 = 28.25, and 1 when the bounds are swapped.
  EXPECT_EQ(ScalingFnc(6.5, 6.5, 50), 1.0);
  EXPECT_EQ(ScalingFnc(50, 6.5, 50), 0.0);
  EXPECT_EQ(ScalingFnc(60, 6.5, 50), 0.0);
  EXPECT_EQ(ScalingFnc(1, 6.5, 50), 1.0);
  EXPECT_EQ(ScalingFnc(30, 50, 6.5), 1.0);
  EXPECT_DOUBLE_EQ(ScalingFnc(28.25, 6.5, 50), 0.5);
}

TEST_F(ColourDistance, SameSingleColourIsZeroUnderEveryMethod) {
  // Method 5 divides the image cells by the root of their sum, not of their squares, so
  // it is not 0 here.
  for (const char* m : {".", "O", "1", "2", "3", "4", "T"}) {
    EXPECT_EQ(dist(single(40), single(40), Codes({m})), 0.0f) << m;
  }
  // Method 6 takes its table choices from the following codes; these digits are inside the tables,
  // so the result is 0.
  EXPECT_EQ(dist(single(40), single(40), Codes({"6", "0", "2", "0", "0"})), 0.0f);
}

TEST_F(ColourDistance, MethodChoice) {
  // 'T' takes the quadratic form even for one colour.
  const std::vector<int16_t> q = single(9), d = single(10);
  EXPECT_NEAR(dist(q, d, Codes({"T"})), quadratic(q, d), 1e-6);
  // The two results differ, so method '1' does not use the quadratic form for a single colour.
  EXPECT_NE(dist(q, d, Codes({"1"})), dist(q, d, Codes({"T"})));
  // Six or more query colours take the quadratic form whatever the method says.
  std::vector<int16_t> many(256, 0);
  // Five cells of 167 and one of 165 make exactly 1000 over six colours.
  for (int i = 0; i < 6; ++i) many[static_cast<size_t>(20 * i)] = i < 5 ? 167 : 165;
  for (const char* m : {"1", "3", "Z"}) EXPECT_NEAR(dist(many, d, Codes({m})), quadratic(many, d), 1e-6);
  // "." is its own method, not the default '1'.
  std::vector<int16_t> two(256, 0);
  two[9] = 500;
  two[100] = 500;
  EXPECT_NE(dist(two, d, Codes({"."})), dist(two, d, Codes({"1"})));
  // Unknown methods and method 6 digits outside the tables: -1.0 with error 10010.
  for (Codes c : {Codes({"Z"}), Codes({"6", "2"}), Codes({"6", "0", "3"}), Codes({"6", "0", "0", "1"})}) {
    // The error state is cleared before each call, so the error number checked belongs to that
    // call alone.
    ZvInitializeErrorStructure();
    EXPECT_EQ(dist(q, d, c), -1.0f) << c.text[0] << c.text[1] << c.text[2] << c.text[3];
    EXPECT_EQ(GetErrorMSGNumber(), QERR_CLR_METHOD);
  }
  ZvInitializeErrorStructure();
  dist(q, d, Codes({"Z"}));
  EXPECT_NE(std::string(GetErrorMSG()).find("method: 90"), std::string::npos) << GetErrorMSG();
}

// The absolute difference of shares is |1 - 0.99| + |0 - 0.01| = 0.02, the bound checked below.
TEST_F(ColourDistance, MethodOneTakesTheAbsoluteDifferenceWhenSmaller) {
  // A query of one colour against an image holding it and a little of a distant colour.
  std::vector<int16_t> q = single(9), d = single(9);
  d[9] = 990;
  d[255] = 10;
  const float one = dist(q, d, Codes({"1"}));
  EXPECT_LE(one, 0.02f + 1e-6f);
  EXPECT_GE(one, 0.0f);
}

TEST_F(ColourDistance, DamagedAndOverfullHistogramsEnd) {
  // One cell of 2000 and one of -5, as a damaged byte string would give.
  std::vector<int16_t> bad(256, 0);
  bad[3] = 2000;
  bad[200] = -5;
  const std::vector<int16_t> q = single(7);
  for (const char* m : {".", "O", "1", "2", "3", "4", "5", "T"}) {
    // The ten-second bound checks that the loops end on damaged input; each method is run with the
    // damaged histogram as query, as image, and against itself.
    const auto start = std::chrono::steady_clock::now();
    const float a = dist(bad, q, Codes({m}));
    const float b = dist(q, bad, Codes({m}));
    const float c = dist(bad, bad, Codes({m}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << m;
    for (float v : {a, b, c}) {
      EXPECT_TRUE(std::isfinite(v)) << m;
      EXPECT_GE(v, 0.0f) << m;
    }
  }
  // Fewer colours: cells that fold together pass 1000.
  startUp("100");
  std::vector<int16_t> h(256, 0);
  // The reduced colour with the most rows takes 1003 thousandths spread over its rows.
  std::vector<int> rows(256, 0);
  // Counts how many of the 256 colours HistogramMap sends to each reduced colour, then picks the
  // one with the most.
  for (int c = 0; c < 256; ++c) ++rows[static_cast<size_t>(HistogramMap[c])];
  const int target = static_cast<int>(std::max_element(rows.begin(), rows.end()) - rows.begin());
  const int members = rows[static_cast<size_t>(target)];
  ASSERT_GE(members, 2);
  int placed = 0;
  for (int c = 0; c < 256; ++c)
    if (HistogramMap[c] == target) {
      // 1003 is split as evenly as possible: with 3 members the cells get 335, 334 and 334, each
      // under 1000 but summing past it once folded together.
      h[static_cast<size_t>(c)] = static_cast<int16_t>(1003 / members + (placed < 1003 % members ? 1 : 0));
      ++placed;
    }
  int folded = 0;
  for (int c = 0; c < 256; ++c)
    if (HistogramMap[c] == target) folded += h[static_cast<size_t>(c)];
  ASSERT_EQ(folded, 1003) << "colour " << target << " holds too few rows";
  for (const char* m : {".", "O", "1", "2"}) {
    const float v = dist(h, h, Codes({m}));
    EXPECT_TRUE(std::isfinite(v)) << m;
    EXPECT_GE(v, 0.0f) << m;
  }
}

TEST_F(ColourDistance, FastFormAgainstTheQuadraticForm) {
  std::mt19937 rng(11);
  double worst = 0;
  // Colour counts cycle from 1 to 40 on both sides with different steps, so sparse and dense
  // histograms meet in many pairings.
  for (int trial = 0; trial < 1000; ++trial) {
    ZvColorFeatureType q = {}, d = {};
    const std::vector<int16_t> hq = randomHistogram(rng, 1 + trial % 40);
    const std::vector<int16_t> hd = randomHistogram(rng, 1 + (trial * 7) % 40);
    std::copy(hq.begin(), hq.end(), q.RGBHist);
    std::copy(hd.begin(), hd.end(), d.RGBHist);
    // Only the image side gets its norm, and the query side gets the product vector from
    // ZvMakeCovarHist; that vector is released with ZvFree after use.
    ZvComputeColorNorm(&d);
    double* fast = ZvMakeCovarHist(q.RGBHist);
    ASSERT_NE(fast, nullptr);
    const double want = quadratic(hq, hd);
    const double got = ZvClrHstFastDist(fast, &q, &d, nullptr, nullptr, 0);
    ZvFree(fast);
    worst = std::max(worst, std::fabs(got - want));
    double a[256], b[256];
    ReduceColor(q.RGBHist, a);
    ReduceColor(d.RGBHist, b);
    // The reduced-colour match over doubles must agree with the quadratic form to 1e-9, tighter
    // than the 1e-6 allowed for the fast form.
    EXPECT_NEAR(TRLHistogramMatch(a, b, &ColorSimilarityMatrix[0][0]), want, 1e-9);
  }
  EXPECT_LT(worst, 1e-6);
}

TEST_F(ColourDistance, QueryAgainstItsOwnCopyIsZero) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 50; ++trial) {
    ZvColorFeatureType f = {};
    const std::vector<int16_t> h = randomHistogram(rng, 30);
    std::copy(h.begin(), h.end(), f.RGBHist);
    ZvComputeColorNorm(&f);
    double* fast = ZvMakeCovarHist(f.RGBHist);
    // Exact equality, not a tolerance: a histogram against itself must give exactly 0.0.
    EXPECT_EQ(ZvClrHstFastDist(fast, &f, &f, nullptr, nullptr, 0), 0.0);
    ZvFree(fast);
  }
  ZvColorFeatureType f = {};
  // With no product vector the fast distance returns -1.0.
  EXPECT_EQ(ZvClrHstFastDist(nullptr, &f, &f, nullptr, nullptr, 0), -1.0);
}

TEST_F(ColourDistance, QuadTruncatesTowardZero) {
  std::vector<double> a(256, 0.0), b(256, 0.0);
  a[0] = 1.9e-6;
  b[0] = 1.0;
  // Mirrored inputs give mirrored integers, 1 and -1, so the negative result is cut toward zero
  // and not pushed further down.
  EXPECT_EQ(ZvComputeQuad(a.data(), b.data()), 1);
  a[0] = -1.9e-6;
  EXPECT_EQ(ZvComputeQuad(a.data(), b.data()), -1);
}

TEST_F(ColourDistance, AverageColourDistanceBothWays) {
  ZvColorFeatureType a = {}, b = {};
  for (int k = 0; k < 3; ++k) {
    a.ColorAvgsRGB[k] = 100 * (k + 1);
    b.ColorAvgsRGB[k] = 100 * (k + 2);
    a.ColorAvgsMTM[k] = 150 * (k + 1);
    b.ColorAvgsMTM[k] = -50 * k;
  }
  std::vector<double> w(12, 1.0);
  double x[12] = {0}, y[12] = {0};
  for (int k = 0; k < 3; ++k) {
    x[k] = a.ColorAvgsRGB[k];
    y[k] = b.ColorAvgsRGB[k];
    x[9 + k] = a.ColorAvgsMTM[k];
    y[9 + k] = b.ColorAvgsMTM[k];
  }
  // With no codes the distance equals the weighted squared Euclidean distance of a 12-value
  // vector: RGB means in slots 0 to 2, MTM means in 9 to 11, and zeros in between.
  EXPECT_EQ(ZvColorDist(&a, &b, nullptr, w.data(), 12), NormWtdEucDistSqr(x, y, w.data(), 12));
  Codes dotted({".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", "."});
  EXPECT_EQ(ZvColorDist(&a, &b, dotted.get(), w.data(), 13), NormWtdEucDistSqr(x, y, w.data(), 12));
  // The expected metric inputs are the MTM means divided by 100: 150, 300, 450 become 1.5, 3.0,
  // 4.5, and 0, -50, -100 become 0, -0.5, -1.0.
  const double m1[3] = {1.5, 3.0, 4.5}, m2[3] = {0, -0.5, -1.0};
  struct Case {
    const char* code;
    ZvMTMmetricType kind;
    double normaliser;
  } cases[] = {{"Q", MTMQFM, 0.000283421}, {"H", MTMHUE, 0.000399469}, {"E", MTMEUC, 0.000376446}};
  for (const Case& c : cases) {
    Codes codes({".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", c.code});
    EXPECT_DOUBLE_EQ(ZvColorDist(&a, &b, codes.get(), w.data(), 13),
                     ZvMTMmetric(m1, m2, c.kind) * c.normaliser);
  }
}

TEST_F(ColourDistance, LocalHistogramDistance) {
  ZvLocalColorHistogramFeatureType q = {}, d = {};
  // Centre region of 200 thousandths: not counted, 0.0.
  q.RGBHist[4 * 64 + 3] = 200;
  d.RGBHist[4 * 64 + 9] = 1000;
  Codes centre({".", ".", ".", ".", ".", ".", "C", "0"});
  EXPECT_EQ(ZvLocalColorHistogramDist(&q, &d, centre.get(), nullptr, centre.count()), 0.0);
  q.RGBHist[4 * 64 + 3] = 201;
  EXPECT_DOUBLE_EQ(ZvLocalColorHistogramDist(&q, &d, centre.get(), nullptr, centre.count()),
                   201.0 * 1000 / 1e6);
  // Means beyond the threshold: 1.0.
  d.Mean[4][1] = 481;
  EXPECT_EQ(ZvLocalColorHistogramDist(&q, &d, centre.get(), nullptr, centre.count()), 1.0);
  Codes wide({".", ".", ".", ".", ".", ".", "C500", "0"});
  EXPECT_LT(ZvLocalColorHistogramDist(&q, &d, wide.get(), nullptr, wide.count()), 1.0);
  Codes other({".", ".", ".", ".", ".", ".", "X", "0"});
  EXPECT_EQ(ZvLocalColorHistogramDist(&q, &d, other.get(), nullptr, other.count()), 0.0);
  // 'Q' mode compares regions as colour histograms: a region against itself is 0.
  Codes quad({"1", ".", ".", ".", ".", ".", "CQ", ""});
  EXPECT_EQ(ZvLocalColorHistogramDist(&q, &q, quad.get(), nullptr, quad.count()), 0.0);
}

TEST_F(ColourDistance, MethodSixVerboseAndTheWeightCache) {
  std::vector<int16_t> q(256, 0), d(256, 0);
  q[9] = 600;
  q[200] = 400;
  d[9] = 300;
  d[10] = 300;
  d[250] = 400;
  testing::internal::CaptureStdout();
  // A fifth code of "1" makes method 6 print its trace; stdout is captured to check its fields and
  // that it shows the first six characters of the returned distance.
  const float v = dist(q, d, Codes({"6", "0", "2", "0", "1"}));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("imageIndex=9("), std::string::npos) << out;
  EXPECT_NE(out.find("binValues:"), std::string::npos);
  EXPECT_NE(out.find(" mismatch:"), std::string::npos);
  EXPECT_NE(out.find("dist=" + std::to_string(static_cast<double>(v)).substr(0, 6)), std::string::npos)
      << out;
  // Rows built for one weight code are rebuilt for another: one rank includes only the
  // colour itself, a wide rank every colour.
  const float narrow = dist(q, d, Codes({"6", "0", "1 1"}));
  const float wideRank = dist(q, d, Codes({"6", "0", "1 256"}));
  const float narrowAgain = dist(q, d, Codes({"6", "0", "1 1"}));
  EXPECT_NE(narrow, wideRank);
  // Going back to "1 1" after "1 256" gives the narrow result again, so the cached rows follow the
  // weight code in use.
  EXPECT_EQ(narrow, narrowAgain);
  // A weight code longer than 32 characters is kept whole.
  const std::string longCode = "1 " + std::string(40, '0') + "3";
  EXPECT_EQ(dist(q, d, Codes({"6", "0", longCode})), dist(q, d, Codes({"6", "0", "1 3"})));
}

}  // namespace
