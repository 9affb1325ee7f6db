// Tests of the measures: correlation, histograms, the dissolve signal and its state
// machine, and the further exported measures, each as a table of small cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "detect_state_int.h"
#include "kmxshot.h"

namespace {
std::vector<unsigned char> uniform(size_t n, unsigned char v) { return std::vector<unsigned char>(n, v); }
std::vector<unsigned char> texture(size_t n, unsigned seed, int base, int spread) {
  std::vector<unsigned char> img(n);
  srand(seed);
  for (auto& p : img) p = static_cast<unsigned char>(base + rand() % spread);
  return img;
}
}  // namespace

TEST(ShotMeasures, CorrelationCases) {
  const size_t n = 44 * 36;
  const auto t1 = texture(n, 1, 20, 200), t2 = texture(n, 2, 20, 200);
  struct Case {
    const char* name;
    std::vector<unsigned char> x, y;
    int32_t cut;
    double r2;  // r squared, or -1 where it does not matter
  } cases[] = {
      {"identical textures", t1, t1, 0, 1.0},
      {"two textures", t1, t2, 1, -1},
      {"uniform 10 against 40", uniform(n, 10), uniform(n, 40), 1, 0.0},  // no variance: r2 is 0
      {"uniform 10 against 20", uniform(n, 10), uniform(n, 20), 0, 0.0},
      {"uniform 40 against 10", uniform(n, 40), uniform(n, 10), 1, 0.0},
  };
  for (const Case& c : cases) {
    double r2 = -1;
    EXPECT_EQ(measureCorrelation(c.x.data(), c.y.data(), static_cast<uint32_t>(n), 60, &r2), c.cut) << c.name;
    if (c.r2 >= 0) {
      EXPECT_DOUBLE_EQ(r2, c.r2) << c.name;
    }
  }
}

TEST(ShotMeasures, HistogramDifference) {
  int32_t empty[64] = {}, a[64] = {}, b[64] = {};
  a[0] = 10;
  b[1] = 10;
  float score = -1;
  EXPECT_EQ(HistDiffThreshDet(empty, a, 10, &score), 0);
  EXPECT_EQ(score, 0.0f) << "an empty first histogram scores 0";
  EXPECT_EQ(HistDiffThreshDet(a, b, 10, &score), 1);
  EXPECT_FLOAT_EQ(score, 1.0f);
  EXPECT_EQ(HistDiffThreshDet(a, a, 10, &score), 0);
  // 64 bins of 4 grey levels: 3 and 4 fall into neighbouring bins, 0 and 3 into one.
  const std::vector<unsigned char> lo{0, 3}, mid{4, 4}, same{3, 0};
  EXPECT_EQ(HistDiffDetFromIms(lo.data(), same.data(), 2, 10, &score), 0);
  EXPECT_EQ(HistDiffDetFromIms(lo.data(), mid.data(), 2, 10, &score), 1);
  int32_t h[64];
  Histogram8BitPelBasic(lo.data(), 2, h);
  EXPECT_EQ(h[0], 2);
  uint32_t rx = 0, ry = 0;
  AvgRedImageSizeForCorrHist(352, 288, &rx, &ry);
  EXPECT_EQ(rx, 44u);
  EXPECT_EQ(ry, 36u);
}

// The dissolve signal: every pixel on a steady ramp counts; a still or a jump does not.
TEST(ShotMeasures, LinearMeasure) {
  const uint32_t X = 4, Y = 2;
  struct Case {
    const char* name;
    int step;  // grey levels per frame
    int32_t signal;
  } cases[] = {{"still", 0, 0},
               {"ramp of 3", 3, 100},
               {"ramp of -3", -3, 100},
               {"ramp of 1", 1, 0},
               {"ramp of 20", 20, 0}};
  for (const Case& c : cases) {
    std::vector<std::vector<unsigned char>> imgs(10);
    std::vector<unsigned char*> ring(10);
    for (int k = 0; k < 10; ++k) {
      imgs[k].assign(X * Y, static_cast<unsigned char>((c.step >= 0 ? 10 : 200) + c.step * k));
      ring[k] = imgs[k].data();
    }
    EXPECT_EQ(GetLinearMeasure(ring.data(), 10, 0, 4, 7, X, Y), c.signal) << c.name;
  }
}

// Idle, rising, peak, in progress, end: start frame f - 1 at the peak, end f + M - 1.
TEST(ShotMeasures, DissolveStateMachine) {
  kmx::shot::state().diss = {};
  const kmx::shot::DissolveState& d = kmx::shot::state().diss;
  struct Step {
    int32_t s, f;
    bool started, inProgress;
  } steps[] = {{3, 10, false, false}, {20, 11, true, false}, {30, 12, true, false},
               {25, 13, false, true}, {40, 14, false, true}, {10, 15, false, false}};
  for (const Step& st : steps) {
    EXPECT_EQ(ProcessDissolveSignal(st.s, 15, st.f, 7), st.s);
    EXPECT_EQ(d.started, st.started) << "frame " << st.f;
    EXPECT_EQ(d.inProgress, st.inProgress) << "frame " << st.f;
  }
  EXPECT_EQ(d.start, 12);
  EXPECT_EQ(d.end, 15 + 7 - 1);
}

TEST(ShotMeasures, FurtherMeasures) {
  // SetDiffSignImage: d = a - b.
  struct Sign {
    int d;
    unsigned char v;
  } signs[] = {{-36, 10}, {-35, 255}, {-5, 255}, {-4, 10}, {0, 0}, {4, 10}, {5, 1}, {35, 1}, {36, 10}};
  for (const Sign& s : signs) {
    const unsigned char a = static_cast<unsigned char>(100 + s.d), b = 100;
    unsigned char out = 7;
    SetDiffSignImage(&a, &b, 1, &out);
    EXPECT_EQ(out, s.v) << "d = " << s.d;
  }
  // ComputeFDCount: the values plus the zeros come to 3 (one 1 and two zeros; three 1s;
  // three zeros), not for a 10 and two zeros.
  const unsigned char s1[] = {1, 1, 10, 0}, s2[] = {0, 1, 0, 0}, s3[] = {0, 1, 0, 0};
  EXPECT_EQ(ComputeFDCount(s1, s2, s3, 4), 3u);
  // EqualizeHist: two levels spread to 0 and 255, three to 0, 128, 255.
  std::vector<unsigned char> two{50, 50, 60, 60}, three{10, 20, 30, 30};
  EqualizeHist(two.data(), 4);
  EXPECT_EQ(two, (std::vector<unsigned char>{0, 0, 255, 255}));
  EqualizeHist(three.data(), 4);
  EXPECT_EQ(three, (std::vector<unsigned char>{0, 85, 255, 255}));
  uint32_t rx, ry, thresh;
  AvgRedImageSize(352, 288, &rx, &ry, &thresh);
  EXPECT_EQ(rx, 44u);
  EXPECT_EQ(ry, 36u);
  EXPECT_EQ(thresh, 600u);
  const int32_t h1[4] = {2, 2, 0, 0}, h2[4] = {0, 2, 2, 0};
  EXPECT_DOUBLE_EQ(ArrayL2Diff(h1, h2, 4), std::sqrt(8.0 / 32.0));
  int32_t df = 0;
  EXPECT_DOUBLE_EQ(chstwoInt(h1, h2, 4, 1, &df), (4.0 / 2 + 4.0 / 2) / 8.0);
  EXPECT_EQ(df, 4 - 1 - 1);
  // d = (2, 0, -2, 0); weights 1 - |i - j| / 3: sum d^2 = 8, cross 2 * (1/3) * 2 * -2.
  EXPECT_DOUBLE_EQ(HistQFormDistDij(h1, h2, 4), (8.0 + 2.0 * (1.0 / 3.0) * -4.0) / 4.0);
  EXPECT_DOUBLE_EQ(HistQFormDistDijV1(h1, h2, 4), 2.0 + 2.0 * (1.0 / 3.0) * -1.0);
  EXPECT_EQ(ComputeThresh(), 0.3);
  EXPECT_EQ(ComputeThreshForCorrHist(), 5.0);
  // Reduced images: 8 x 8 means, samples, the closest neighbour.
  std::vector<unsigned char> img(16 * 8);
  for (size_t i = 0; i < img.size(); ++i)
    img[i] = (i % 16) < 8 ? 10 : static_cast<unsigned char>(i % 16 == 8 ? 90 : 30);
  unsigned char red[2];
  SetAvgRedImage(img.data(), 16, 8, red);
  EXPECT_EQ(red[0], 10);
  EXPECT_EQ(red[1], (90 + 7 * 30) / 8);
  SetSampRedImage(img.data(), 16, 8, red);
  EXPECT_EQ(red[1], 90);
  EXPECT_EQ(closestNbPix(img.data(), 16, 8, 9, 4, 1, 85), 90);
  EXPECT_EQ(closestNbPix(img.data(), 16, 8, 4, 4, 1, 85), 10);
  unsigned char* made = CreateAvgRedImage(img.data(), 16, 8);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made[0], 10);
  std::free(made);
  double count, mean, var, third;
  int32_t h[64] = {};
  h[1] = 2;
  h[3] = 2;
  Moments8bit(h, &count, &mean, &var, &third);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(mean, 2);
  EXPECT_EQ(var, 1);
  EXPECT_EQ(third, 0);
  const unsigned char a[] = {0, 200}, b[] = {150, 199};
  EXPECT_EQ(DiffImgHistThreshDet(a, b, 2, 0), 1);
  EXPECT_EQ(DiffImgHistThreshDet(a, b, 2, 1), 0);
  unsigned char* diff = AbsDiffByteImage(a, b, 2);
  EXPECT_EQ(diff[0], 150);
  EXPECT_EQ(diff[1], 1);
  std::free(diff);
  const double ys[] = {1, 3, 5};
  double m[4];
  Fill2X2ScatterMatrix(ys, 3, m);
  EXPECT_EQ(m[0], 2);
  EXPECT_EQ(m[1], 4);
  EXPECT_EQ(m[3], 8);
  SetDebugFlag(1);
  EXPECT_EQ(DebugFlagOn(), 1);
  SetDebugFlag(0);
  EXPECT_EQ(DebugFlagOn(), 0);
}
