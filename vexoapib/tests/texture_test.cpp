// Tests of the texture computation: contrast, the direction histogram and its peak
// sharpness, coarseness with its rolling window, halving, and the three measures together.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kmxvexo.h"

namespace {

// Each of the three 256-entry planes maps entry i to i, so pel values pass through unchanged as
// grey.
std::vector<unsigned char> identityLut() {
  std::vector<unsigned char> lut(768);
  for (int i = 0; i < 768; ++i) lut[static_cast<size_t>(i)] = static_cast<unsigned char>(i % 256);
  return lut;
}

// Vertical stripes `width` pels wide, alternately grey 0 and `high`.
std::vector<unsigned char> stripes(int w, int h, int width, unsigned char high, bool horizontal = false) {
  // A pel is `high` in odd bands counted along x, or along y when horizontal.
  std::vector<unsigned char> image(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      image[static_cast<size_t>(y) * w + x] = (((horizontal ? y : x) / width) % 2) ? high : 0;
  return image;
}

ZvTextureFeatureType measures(const std::vector<unsigned char>& image, const std::vector<unsigned char>& mask,
                              int w, int h) {
  // SkipFlag starts at 7 so the tests can see the computation leave it untouched; the three
  // measures start at 0.
  ZvTextureFeatureType t{7, 0, 0, 0};
  const auto lut = identityLut();
  ZvComputeTextureFeatures(nullptr, image.data(), lut.data(), mask.data(), static_cast<uint32_t>(w),
                           static_cast<uint32_t>(h), &t);
  return t;
}

// The per-level counts of the coarseness pass, driven through its exported steps.
std::vector<int32_t> coarsenessCounts(const std::vector<unsigned char>& image,
                                      const std::vector<unsigned char>& mask, int w, int h, int levels) {
  // B = 2^(levels-1) is the largest window reach. For 4 levels, B = 8 and each level keeps 2·8+4+1
  // = 21 rows of w+16 averages. Row pointers start B columns in, so columns -B to w+B-1 can be
  // indexed.
  const int B = 1 << (levels - 1);
  const int rows = 2 * B + B / 2 + 1;
  const int width = w + 2 * B;
  std::vector<int16_t> values(static_cast<size_t>(levels) * rows * width);
  std::vector<int16_t*> rowPointers(static_cast<size_t>(levels) * rows);
  std::vector<int16_t**> avgs(static_cast<size_t>(levels));
  for (int l = 0; l < levels; ++l) {
    avgs[static_cast<size_t>(l)] = rowPointers.data() + static_cast<size_t>(l) * rows;
    for (int r = 0; r < rows; ++r)
      avgs[static_cast<size_t>(l)][r] = values.data() + (static_cast<size_t>(l) * rows + r) * width + B;
  }
  std::vector<int32_t> counts(static_cast<size_t>(levels), 0);
  // The first B calls only fill the window with rows ahead. From row B on, each call adds one
  // row's per-level counts, for B + h calls in all.
  for (int n = 0; n < B + h; ++n) {
    ZvUpdateAvgs(n, image.data(), mask.data(), w, h, levels, avgs.data());
    if (n >= B) ZvUpdateHistFromAvgs(avgs.data(), w, levels, counts.data());
  }
  return counts;
}

TEST(TextureContrast, UniformHalfAndHalfAndMoments) {
  const std::vector<unsigned char> flat(64, 90), mask(64, 1);
  // A flat image has no variance and gives contrast 1.0, not 0.
  EXPECT_EQ(ZvTamContrast(flat.data(), mask.data(), 8, 8), 1.0);
  std::vector<unsigned char> half(64, 0);
  for (int i = 32; i < 64; ++i) half[static_cast<size_t>(i)] = 100;
  // Half 0 and half 100 give mean 50, variance 2500 and kurtosis 1, so the contrast equals the
  // standard deviation 50.
  EXPECT_DOUBLE_EQ(ZvTamContrast(half.data(), mask.data(), 8, 8), 50.0);

  int32_t hist[256] = {0};
  ZvCountGray(half.data(), mask.data(), 8, 8, hist);
  ZvCountGray(half.data(), mask.data(), 8, 8, hist);  // adds, does not clear
  EXPECT_EQ(hist[0], 64);
  EXPECT_EQ(hist[100], 64);
  EXPECT_DOUBLE_EQ(ZvHistAve(hist, 256), 50.0);
  EXPECT_DOUBLE_EQ(ZvHistVariance(hist, 256), 2500.0);
  EXPECT_DOUBLE_EQ(ZvHistKurtosis(hist, 256), 1.0);
  // The mean of the squares is (0 + 10000)/2 over the 128 counted pels.
  EXPECT_DOUBLE_EQ(ZvHistAveSq(hist, 256), 5000.0);
  // An empty histogram gives 0 from every moment.
  const int32_t empty[256] = {0};
  EXPECT_EQ(ZvHistAve(empty, 256), 0.0);
  EXPECT_EQ(ZvHistVariance(empty, 256), 0.0);
  EXPECT_EQ(ZvHistKurtosis(empty, 256), 0.0);
  EXPECT_EQ(ZvHistAveSq(empty, 256), 0.0);
}

TEST(TextureDirection, OneWindowPerBin) {
  // A 3 x 3 image holds one window; base 100 with one pel raised gives the differences.
  struct Case {
    int row, col, raise;
    int bin;  // -1: not an edge window
    const char* what;
  };
  // Rows count downward. Raising the top-right pel changes both differences, raising the
  // middle-right or top-middle pel changes only one, and a rise of 12 is too small for an edge.
  const Case cases[] = {
      {0, 2, 30, 11, "dV 30, dH 30"}, {2, 2, 30, 3, "dV -30, dH 30"}, {1, 2, 30, 7, "dV 0, dH 30"},
      {0, 1, 30, 15, "dV 30, dH 0"},  {0, 2, 12, -1, "dV 12, dH 12"},
  };
  const std::vector<unsigned char> mask(9, 1);
  for (const Case& c : cases) {
    std::vector<unsigned char> image(9, 100);
    image[static_cast<size_t>(c.row * 3 + c.col)] = static_cast<unsigned char>(100 + c.raise);
    int32_t hist[16];
    ZvCountTamDir(image.data(), mask.data(), 3, 3, hist);
    for (int b = 0; b < 16; ++b) {
      // The histogram totals 1000. One edge window takes all of it, and with no edge window the
      // 1000 is spread as 62 per bin by integer division.
      const int32_t want = c.bin < 0 ? 1000 / 16 : (b == c.bin ? 1000 : 0);
      EXPECT_EQ(hist[b], want) << c.what << " bin " << b;
    }
  }
}

TEST(TextureDirection, NormalisationAndSmallObjects) {
  // 12 x 12 gives 100 windows; a vertical step edge makes 20 of them edges in bin 7.
  std::vector<unsigned char> image(144, 0);
  // Columns 0 to 5 stay 0 and 6 to 11 become 100, so windows centred on columns 5 and 6 straddle
  // the step.
  for (int y = 0; y < 12; ++y)
    for (int x = 6; x < 12; ++x) image[static_cast<size_t>(y * 12 + x)] = 100;
  const std::vector<unsigned char> mask(144, 1);
  int32_t hist[16];
  ZvCountTamDir(image.data(), mask.data(), 12, 12, hist);
  int32_t total = 0;
  for (int b = 0; b < 16; ++b) {
    // 20 edges in bin 7, plus 80 other windows spread as 5 per bin, give 25 in bin 7 and 5
    // elsewhere out of 100, scaled by 10 to 250 and 50.
    EXPECT_EQ(hist[b], b == 7 ? 250 : 50) << b;
    total += hist[b];
  }
  EXPECT_EQ(total, 1000);

  // A window needs its whole 3 x 3 neighbourhood inside the mask.
  std::vector<unsigned char> holed(mask);
  // Masking column 6 removes the windows centred on columns 5, 6 and 7, which are all the windows
  // that see the step, so the rest are flat and the histogram is even.
  for (int y = 0; y < 12; ++y) holed[static_cast<size_t>(y * 12 + 6)] = 0;
  ZvCountTamDir(image.data(), holed.data(), 12, 12, hist);
  EXPECT_EQ(hist[7], 1000 / 16);

  // Under 3 x 3 there is no window: a flat histogram, marked at bins 0 and 8.
  ZvCountTamDir(image.data(), mask.data(), 2, 2, hist);
  // Each bin holds 1 here, not 62, so the total is 16 rather than 1000.
  for (int b = 0; b < 16; ++b) EXPECT_EQ(hist[b], 1);
  char pv[16];
  ZvFindPeaksAndValleys(hist, pv);
  EXPECT_EQ(std::string(pv, 16), "V       P       ");
}

TEST(TextureSharpness, FlatAndSinglePeakHistograms) {
  int32_t flat[16];
  for (int32_t& b : flat) b = 62;
  // sqrt(1240/15) is about 9.092, which rounds to 909 hundredths.
  EXPECT_EQ(ZvToFixed100(ZvHistPeakSharpness(flat)), 909);
  EXPECT_DOUBLE_EQ(ZvHistPeakSharpness(flat), std::sqrt(1240.0 / 15.0));

  // One hill peaking at bin 4, with its valley at bin 12.
  const int32_t peaked[16] = {10, 20, 100, 300, 500, 300, 100, 20, 10, 10, 10, 10, 10, 10, 10, 10};
  char pv[16];
  ZvFindPeaksAndValleys(peaked, pv);
  EXPECT_EQ(std::string(pv, 16), "    P       V   ");
  ZvHistSeg segs[8];
  // Indices run on a doubled circle: the valley at 12, the peak at 4 + 16 = 20 and the valley
  // again at 12 + 16 = 28, so one segment covers all 16 bins.
  ASSERT_EQ(ZvFillSegStruct(peaked, pv, segs), 1);
  EXPECT_EQ(segs[0].start_idx, 12);
  EXPECT_EQ(segs[0].peak_idx, 20);
  EXPECT_EQ(segs[0].end_idx, 28);
  // The segments form a circular list, and a single segment points to itself.
  EXPECT_EQ(segs[0].next, &segs[0]);
  EXPECT_DOUBLE_EQ(ZvHistPeakSharpness(peaked), 1.0);
  EXPECT_EQ(ZvToFixed100(ZvHistPeakSharpness(peaked)), 100);
}

TEST(TextureSharpness, ShortPeaksGoAndHandTheirValleysOn) {
  // Two hills: one of 500 at bin 4 and one of 60 at bin 12 (60 x 5 < 500: short).
  const int32_t two[16] = {10, 20, 100, 300, 500, 300, 100, 20, 10, 10, 30, 40, 60, 40, 30, 10};
  char pv[16];
  ZvFindPeaksAndValleys(two, pv);
  ZvHistSeg segs[8];
  ASSERT_EQ(ZvFillSegStruct(two, pv, segs), 2);
  // The short hill is dropped, and the returned list holds only the 500 hill, again linked to
  // itself.
  ZvHistSeg* first = ZvDeleteShortPeaks(&segs[0], two, pv);
  ASSERT_EQ(first->next, first);
  EXPECT_EQ(first->peak_height, 500);
  // The remaining hill spans the circle: its walk is the single-peak one.
  EXPECT_DOUBLE_EQ(ZvHistPeakSharpness(two), 1.0);
  // The peak and valley marks are rewritten too, leaving one P.
  EXPECT_EQ(std::count(pv, pv + 16, 'P'), 1);
}

TEST(TextureSharpness, SquaresAboutPeak) {
  const int32_t a[7] = {5, 40, 100, 60, 36, 10, 0};
  // Right: 60 (0.6), 36 (0.36), then 10 stops; left: 40 (0.4), then index 0 is not walked.
  const double want = std::sqrt((60.0 * 1 + 36.0 * 4 + 40.0 * 1) / (60 + 36 + 40));
  // Each walked neighbour counts in proportion to its height and is weighted by its squared
  // distance from the peak: (60·1 + 36·4 + 40·1) / (60 + 36 + 40), under the root.
  EXPECT_DOUBLE_EQ(ZvComputeSquaresAboutPeak(a, 7, 2), want);
  const int32_t lonely[3] = {1, 100, 1};
  // The neighbours of 1 are too low to be walked, so nothing is summed and the result is 0; a zero
  // peak gives 0 as well.
  EXPECT_EQ(ZvComputeSquaresAboutPeak(lonely, 3, 1), 0.0);
  const int32_t zero[3] = {0, 0, 0};
  EXPECT_EQ(ZvComputeSquaresAboutPeak(zero, 3, 1), 0.0);
}

TEST(TextureCoarseness, StripesOfTheKnownCounts) {
  const std::vector<unsigned char> mask(32 * 32, 255);
  const auto four = stripes(32, 32, 4, 200);
  // All 1024 pels are counted, 672 at level 1 and 352 at level 3. Coarseness is the mean of
  // 2^level: (672·2 + 352·8)/1024 = 4.0625.
  EXPECT_EQ(coarsenessCounts(four, mask, 32, 32, 4), (std::vector<int32_t>{0, 672, 0, 352}));
  EXPECT_DOUBLE_EQ(ZvTamCoarseness(four.data(), mask.data(), 32, 32, 4), 4.0625);
  const auto two = stripes(32, 32, 2, 200);
  EXPECT_EQ(coarsenessCounts(two, mask, 32, 32, 4), (std::vector<int32_t>{952, 0, 0, 72}));
  // Here the mean is (952·1 + 72·8)/1024 = 1528/1024 = 1.4921875.
  EXPECT_DOUBLE_EQ(ZvTamCoarseness(two.data(), mask.data(), 32, 32, 4), 1.4921875);
  // The orientation does not matter.
  const auto across = stripes(32, 32, 4, 200, true);
  EXPECT_DOUBLE_EQ(ZvTamCoarseness(across.data(), mask.data(), 32, 32, 4), 4.0625);
  // No masked pel: nothing counted.
  const std::vector<unsigned char> none(32 * 32, 0);
  // With no pel in the mask the counts stay zero and coarseness is 0.
  EXPECT_EQ(ZvTamCoarseness(four.data(), none.data(), 32, 32, 4), 0.0);
}

TEST(TextureHalving, OddSizesAndMaskedAverages) {
  // 3 x 3: the last column and row contribute alone.
  const std::vector<unsigned char> image = {10, 20, 30, 40, 50, 60, 70, 80, 90};
  const std::vector<unsigned char> mask = {1, 1, 1, 0, 1, 1, 0, 0, 1};
  unsigned char out[4], outMask[4];
  // Each output pel averages the masked pels of its 2 x 2 block. Pel 40 is masked out of the first
  // block, which gives 80/3 = 26.
  ZvImageMaskChop2(3, 3, image.data(), mask.data(), 2, 2, out, outMask);
  EXPECT_EQ(out[0], (10 + 20 + 50) / 3);
  EXPECT_EQ(out[1], (30 + 60) / 2);
  // Pel 80 is outside the mask as well, so that block has no pel to average.
  EXPECT_EQ(outMask[2], 0);  // pel 70 is outside the mask
  EXPECT_EQ(out[2], 0);      // and its value is defined: 0
  EXPECT_EQ(out[3], 90);
  for (int k : {0, 1, 3}) EXPECT_EQ(outMask[k], 255);
}

TEST(TextureFeatures, TheThreeMeasures) {
  const std::vector<unsigned char> all(128 * 128, 255);
  struct Case {
    const char* what;
    std::vector<unsigned char> image;
    Fixed100 coarseness, contrast, directionality;
  };
  // Values are in hundredths: coarseness 4.06 and 1.49 for 16- and 8-wide stripes, contrast 100.00
  // for 0/200 stripes, directionality 0 for stripes and 9.01 for flat grey.
  const Case cases[] = {
      {"flat", std::vector<unsigned char>(128 * 128, 128), 101, 100, 901},
      {"stripes 16 wide", stripes(128, 128, 16, 200), 406, 10000, 0},
      {"stripes 16 high", stripes(128, 128, 16, 200, true), 406, 10000, 0},
      {"stripes 8 wide", stripes(128, 128, 8, 200), 149, 10000, 0},
      {"stripes 8 high", stripes(128, 128, 8, 200, true), 149, 10000, 0},
  };
  for (const Case& c : cases) {
    const ZvTextureFeatureType t = measures(c.image, all, 128, 128);
    EXPECT_EQ(t.TamCoarseness, c.coarseness) << c.what;
    EXPECT_EQ(t.TamContrast, c.contrast) << c.what;
    EXPECT_EQ(t.TamDirectionality, c.directionality) << c.what;
    EXPECT_EQ(t.SkipFlag, 7u) << c.what;  // left alone
  }
  // Half 0, half 100: contrast 50.00.
  std::vector<unsigned char> half(64 * 64, 0);
  std::fill(half.begin() + 64 * 32, half.end(), 100);
  // Mask value 1 counts as inside, just like 255.
  EXPECT_EQ(measures(half, std::vector<unsigned char>(64 * 64, 1), 64, 64).TamContrast, 5000);
}

TEST(TextureFeatures, EmptyMaskRecordsTheErrorAndStillGivesValues) {
  // Clears the recorded error first, so the number read after the call comes from it.
  ZvInitializeErrorStructure();
  const ZvTextureFeatureType t =
      measures(stripes(16, 16, 4, 200), std::vector<unsigned char>(16 * 16, 0), 16, 16);
  EXPECT_EQ(GetErrorMSGNumber(), 10002);
  EXPECT_NE(std::string(GetErrorMSG()).find("ZvComputeTextureFeatures()"), std::string::npos);
  // The values equal those of a flat image: contrast 1.00, directionality 9.01, coarseness 1.01.
  EXPECT_EQ(t.TamContrast, 100);
  EXPECT_EQ(t.TamDirectionality, 901);
  EXPECT_EQ(t.TamCoarseness, 101);
}

TEST(TextureFeatures, Fixed100Rounding) {
  // Rounds to the nearest hundredth symmetrically for negatives: 234.6 becomes 235 and -234.6
  // becomes -235.
  EXPECT_EQ(ZvToFixed100(2.346), 235);
  EXPECT_EQ(ZvToFixed100(-2.346), -235);
  EXPECT_EQ(ZvToFixed100(11.0), 1100);
}

TEST(TextureDifferences, HorizontalVerticalAndDiagonalPairs) {
  // 4 x 4, grey = 10 x column + row.
  std::vector<unsigned char> image(16);
  // Every horizontal neighbour differs by 10 and every vertical one by 1.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      image[static_cast<size_t>(y * 4 + x)] = static_cast<unsigned char>(10 * x + y);
  const std::vector<unsigned char> mask(16, 1);
  int32_t hist[256];
  ZvCountDiffHV(image.data(), mask.data(), 4, 4, hist, 1);
  EXPECT_EQ(hist[10], 9);  // right neighbours of the 3 x 3 pels with both neighbours
  EXPECT_EQ(hist[1], 9);   // and the ones below
  ZvCountDiffDiag(image.data(), mask.data(), 4, 4, hist, 1);
  // Down-right pairs differ by 11 and up-right pairs by 10 - 1 = 9.
  EXPECT_EQ(hist[11], 6);  // down-right, rows 1..2, columns 0..2
  EXPECT_EQ(hist[9], 6);   // up-right
}

}  // namespace
