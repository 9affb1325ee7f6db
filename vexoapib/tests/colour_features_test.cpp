// Tests of the colour feature computation: palette counts, averages and the per-mille
// colour histogram.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "kmxvexo.h"

namespace {

// A palette image: pels, a planar 768-byte table, a mask.
struct Picture {
  // Pels hold one palette index per pel in row-major order, lut holds the palette as three
  // 256-byte planes (red, then green, then blue), and mask marks the pels of the object. The
  // constructor sets every pel to entry 0 and every mask byte to 1, so an untouched picture is one
  // colour over the whole image.
  int32_t w, h;
  std::vector<unsigned char> pels, lut, mask;
  Picture(int32_t width, int32_t height)
      : w(width),
        h(height),
        pels(static_cast<size_t>(width) * height, 0),
        lut(768, 0),
        mask(static_cast<size_t>(width) * height, 1) {}
  // Writes one palette entry into all three planes; entries never written stay black (0, 0, 0).
  void entry(int i, int r, int g, int b) {
    lut[i] = static_cast<unsigned char>(r);
    lut[256 + i] = static_cast<unsigned char>(g);
    lut[512 + i] = static_cast<unsigned char>(b);
  }
  std::vector<int16_t> histogram(int32_t k) const {
    // Filling with -1 makes any cell the call leaves unwritten stand out from a real 0.
    std::vector<int16_t> hist(256, -1);
    // The third argument points at the last pel rather than one past it. The tests treat k as the
    // side of square blocks: 3 for 3 x 3 blocks, 1 for single pels.
    ZvComputeColorHistogram(pels.data(), mask.data(), pels.data() + pels.size() - 1, w, lut.data(),
                            lut.data() + 256, lut.data() + 512, k, OrigRGBHistogramColorIndices256,
                            lut.data(), 256, hist.data());
    return hist;
  }
};

// Quantises each channel to 16 levels and indexes the 4096-cell table red-major: (250, 10, 10)
// gives 15 * 256 + 0 * 16 + 0 = 3840.
int binOf(int r, int g, int b) {
  return OrigRGBHistogramColorIndices256[(r / 16) * 256 + (g / 16) * 16 + b / 16];
}

TEST(ColourHistogram, UniformImageFillsOneBin) {
  Picture p(30, 30);
  p.entry(0, 100, 100, 100);
  const std::vector<int16_t> hist = p.histogram(3);
  // The same cell as binOf(100, 100, 100), since 100 / 16 is 6 on each channel.
  const int bin = OrigRGBHistogramColorIndices256[6 * 256 + 6 * 16 + 6];
  // Cells hold per-mille shares, so one colour covering every counted pel gives 1000 in its bin
  // and 0 in every other.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(hist[i], i == bin ? 1000 : 0) << i;
}

// A 2 x 2 image is smaller than one 3 x 3 block, yet the shares are 1 of 4 and 3 of 4 pels, so
// such an image is counted pel by pel.
TEST(ColourHistogram, SmallImageIsCountedPelByPel) {
  Picture p(2, 2);
  p.entry(0, 10, 10, 10);
  p.entry(1, 250, 10, 10);
  p.pels = {0, 1, 1, 1};
  const std::vector<int16_t> hist = p.histogram(3);
  EXPECT_EQ(hist[binOf(10, 10, 10)], 250);
  EXPECT_EQ(hist[binOf(250, 10, 10)], 750);
}

TEST(ColourHistogram, ThirdsRoundHalvesUp) {
  Picture p(3, 1);
  p.entry(0, 10, 10, 10);
  p.entry(1, 250, 250, 10);
  p.pels = {0, 1, 1};
  // One pel in three is 333.3, kept as 333; two in three is 666.7, rounded up to 667.
  const std::vector<int16_t> hist = p.histogram(3);
  EXPECT_EQ(hist[binOf(10, 10, 10)], 333);
  EXPECT_EQ(hist[binOf(250, 250, 10)], 667);
}

TEST(ColourHistogram, CityBlockClusteringWithinABlock) {
  // One 3 x 3 block over a 9 x 9 image of 81 pels: blocks of one colour, and one block
  // mixing two colours whose distance is 224 (one cluster, the mean's bin) or 225 (two).
  for (int d : {224, 225}) {
    Picture p(9, 9);
    p.entry(0, 0, 0, 0);
    p.entry(1, d, 0, 0);
    // The top-left block alternates the two colours; the other blocks are colour 0.
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 3; ++x) p.pels[y * 9 + x] = static_cast<unsigned char>((x + y) & 1);
    const std::vector<int16_t> hist = p.histogram(3);
    // Four pels of colour 1 among the block's nine.
    if (d == 224) {
      // One cluster of mean 224 * 4 / 9 = 99.6 -> code 100.
      const int meanBin = binOf(100, 0, 0);
      // The mixed block adds its 9 pels as 9 / 81 = 111.1, rounded to 111. The other eight blocks
      // give 72 / 81 = 888.9, rounded to 889, and that lands in the same cell only if black's bin
      // is the mean's bin.
      EXPECT_EQ(hist[meanBin],
                static_cast<int16_t>(9.0 / 81 * 1000 + 0.5) + (meanBin == binOf(0, 0, 0) ? 889 : 0));
    } else {
      // Apart, the four colour-1 pels form their own cluster: 4 / 81 = 49.4, stored as 49.
      EXPECT_EQ(hist[binOf(225, 0, 0)], static_cast<int16_t>(4.0 / 81 * 1000 + 0.5));
    }
  }
}

TEST(ColourHistogram, BlockWithAnUnsetCornerCountsNothing) {
  Picture p(9, 9);
  p.entry(0, 10, 10, 10);
  p.entry(1, 250, 250, 250);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) p.pels[y * 9 + x] = 1;
  p.mask[0] = 0;  // the top-left block's corner
  // A single unset pel drops its whole block, so none of the block's nine pels counts. The other
  // 72 pels, all colour 0, make up the full 1000, so the dropped block is left out of the
  // denominator too.
  const std::vector<int16_t> hist = p.histogram(3);
  EXPECT_EQ(hist[binOf(250, 250, 250)], 0);
  EXPECT_EQ(hist[binOf(10, 10, 10)], 1000);
}

TEST(ColourHistogram, OnePelBlocksAreAPlainCount) {
  std::mt19937 rng(3);
  Picture p(37, 23);
  for (int i = 0; i < 256; ++i) p.entry(i, rng() & 255, rng() & 255, rng() & 255);
  for (auto& v : p.pels) v = static_cast<unsigned char>(rng() & 255);
  // About one pel in five is outside the object, so the reference leaves those pels out of both
  // the count and the total.
  for (auto& m : p.mask) m = (rng() % 5) != 0;
  std::vector<int> count(256, 0);
  int total = 0;
  for (size_t i = 0; i < p.pels.size(); ++i) {
    if (!p.mask[i]) continue;
    const int v = p.pels[i];
    ++count[binOf(p.lut[v], p.lut[256 + v], p.lut[512 + v])];
    ++total;
  }
  // With k = 1 every pel is its own block, so each cell is its count over the total, times 1000,
  // rounded half up as in the reference below.
  const std::vector<int16_t> hist = p.histogram(1);
  for (int i = 0; i < 256; ++i)
    EXPECT_EQ(hist[i], static_cast<int16_t>(static_cast<double>(count[i]) / total * 1000 + 0.5));
}

TEST(ColourHistogram, ObjectWithoutPels) {
  Picture p(4, 4);
  for (auto& m : p.mask) m = 0;
  ZvInitializeErrorStructure();
  const std::vector<int16_t> hist = p.histogram(3);
  // With no pel set, the call reports QERR_OBJ_NULL and still writes 0 over the -1 fill in every
  // cell. The error structure is reset first, so an earlier error cannot match.
  EXPECT_EQ(GetErrorMSGNumber(), QERR_OBJ_NULL);
  for (int16_t cell : hist) EXPECT_EQ(cell, 0);
}

TEST(ColourFeatures, AveragesOfATwoColourImage) {
  Picture p(4, 1);
  p.entry(0, 0, 0, 0);
  p.entry(1, 200, 100, 50);
  p.pels = {0, 1, 1, 1};
  ZvColorFeatureType f = {};
  ZvComputeColorFeatures(p.pels.data(), p.lut.data(), p.mask.data(), 4, 1, &f);
  // Three of the four pels are (200, 100, 50), so the averages are 150, 75 and 37.5, stored times
  // 100 as 15000, 7500 and 3750.
  EXPECT_EQ(f.ColorAvgsRGB[0], 15000);
  EXPECT_EQ(f.ColorAvgsRGB[1], 7500);
  EXPECT_EQ(f.ColorAvgsRGB[2], 3750);
  unsigned char r[2] = {0, 200}, g[2] = {0, 100}, b[2] = {0, 50};
  double m1[2], m2[2], m3[2];
  rgbLutToMTM(r, g, b, m1, m2, m3, 2);
  // The MTM averages weight each entry's MTM by its pel count, 1 and 3, before the same
  // fixed-point conversion.
  EXPECT_EQ(f.ColorAvgsMTM[2], ZvToFixed100((m3[0] + 3 * m3[1]) / 4));
  EXPECT_EQ(f.ColorAvgsMTM[0], ZvToFixed100((m1[0] + 3 * m1[1]) / 4));
}

TEST(ColourFeatures, PickedColours) {
  const int32_t red[2] = {10, 250}, green[2] = {10, 10}, blue[2] = {10, 10};
  for (int32_t scale : {1, 10}) {
    // Scaling both weights by 10 leaves every expected value unchanged, so the weights are taken
    // relative to their sum: 30 and 70 give 300 and 700 per mille.
    const int32_t weight[2] = {30 * scale, 70 * scale};
    ZvColorFeatureType f = {};
    ZvComputePickerColorHistogramFeatures(nullptr, 2, red, green, blue, weight, &f);
    EXPECT_EQ(f.RGBHist[binOf(10, 10, 10)], 300);
    EXPECT_EQ(f.RGBHist[binOf(250, 10, 10)], 700);
    ZvComputePickerColorFeatures(nullptr, 2, red, green, blue, weight, &f);
    EXPECT_EQ(f.ColorAvgsRGB[0], 17800);  // (300 + 17500) / 100
  }
}

TEST(ColourFeatures, NotRealImagesAreScaledByTheirMask) {
  Picture p(4, 4);
  p.entry(0, 10, 10, 10);
  for (int i = 8; i < 16; ++i) p.mask[static_cast<size_t>(i)] = 0;
  ZvColorFeatureType f = {};
  ZvComputeColorHistogramFeatures(p.pels.data(), p.lut.data(), p.mask.data(), 4, 4, False, &f);
  // Every pel is entry 0, but only the top 8 of 16 pels are set. With False the share is 500
  // rather than 1000, which is 8 set pels out of 16.
  EXPECT_EQ(f.RGBHist[binOf(10, 10, 10)], 500);
}

TEST(ColourFeatures, StandardDeviation) {
  // The arguments act as sum, sum of squares and count: with 6, 14 and 3 the mean is 2, so the
  // result is sqrt(14 / 3 - 4).
  EXPECT_DOUBLE_EQ(ZvComputeStdInt(6, 14, 3), std::sqrt(14.0 / 3 - 4));
  ZvInitializeErrorStructure();
  // Sum 10, sum of squares 1 and count 2 give a negative variance, 0.5 - 25. For that case the
  // result is 0 and the error is QERR_CLR_SQRT.
  EXPECT_EQ(ZvComputeStdDbl(10, 1, 2), 0.0);
  EXPECT_EQ(GetErrorMSGNumber(), QERR_CLR_SQRT);
}

}  // namespace
