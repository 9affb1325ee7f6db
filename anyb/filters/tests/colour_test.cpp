// colour_test.cpp: the colour-model and bit-depth filters: graying with reduction,
// inversion, colour and palette planes to gray, black combination, palette expansion,
// reduction of RGB to a palette, and gray with a ramp palette.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>

#include "filters_testutil.h"
#include "iutprintf_int.h"

namespace {

using filters_test::asBytes;
using filters_test::asString;
using filters_test::Bytes;
using filters_test::runFilter;

class ColourFilters : public filtsys_test::StreamTest {};

// ---- Graying with reduction ---------------------------------------------------------------

TEST_F(ColourFilters, GrayFactorTwoLeavesTheLastPartialGroupZero) {
  kmx::velloran::DiagnosticCapture diag;
  const Bytes rows(6, 0xFF);  // 2 rows of 20 black pixels (3 bytes each)
  const Bytes out = runFilter(&VelrGrayFilter, grayflt_param{2, 20, 10, 2}, rows);
  EXPECT_EQ(out, (Bytes{255, 255, 255, 255, 255, 255, 255, 255, 0, 0}));
  EXPECT_TRUE(diag.has(0, "flgray: 6 not 384 bytes read. 2 lines 1 groups\n"));
}

TEST_F(ColourFilters, GrayFactorOneTakesEveryPixel) {
  const Bytes out = runFilter(&VelrGrayFilter, grayflt_param{1, 13, 13, 1}, Bytes{0xAA, 0xF8});
  EXPECT_EQ(out, (Bytes{255, 0, 255, 0, 255, 0, 255, 0, 255, 255, 255, 255, 255}));
}

TEST_F(ColourFilters, GrayFactorFiveReducesByFour) {
  // 8 x 4 pixels: the left 4 x 4 block has 4 bits set, the right one 16.
  const Bytes rows = {0x8F, 0x4F, 0x2F, 0x1F};
  EXPECT_EQ(runFilter(&VelrGrayFilter, grayflt_param{4, 8, 2, 5}, rows), (Bytes{64, 255}));
}

TEST_F(ColourFilters, GrayCountTables) {
  const std::map<int, std::vector<int>> tables = {
      {2, {0, 64, 128, 191, 255}},
      {3, {0, 28, 57, 85, 113, 142, 170, 198, 227, 255}},
      {4, {0, 16, 32, 48, 64, 80, 96, 112, 128, 143, 159, 175, 191, 207, 223, 239, 255}},
  };
  const std::map<int, int> groupPixels = {{2, 4}, {3, 8}, {4, 2}};
  for (const auto& [s, table] : tables) {
    const int width = s * groupPixels.at(s);
    const int bytes = (width + 7) / 8;
    for (int k = 0; k <= s * s; ++k) {
      SCOPED_TRACE("s " + std::to_string(s) + " count " + std::to_string(k));
      Bytes rows(static_cast<size_t>(bytes * s), 0);
      for (int i = 0; i < k; ++i) {  // the first k pixels of the block of output pixel 0
        const int r = i / s;
        const int x = i % s;
        rows[static_cast<size_t>(r * bytes + x / 8)] |= static_cast<unsigned char>(0x80 >> (x % 8));
      }
      const Bytes out =
          runFilter(&VelrGrayFilter, grayflt_param{s, width, width / s, static_cast<int16_t>(s)}, rows);
      ASSERT_EQ(out.size(), static_cast<size_t>(width / s));
      EXPECT_EQ(out[0], table[static_cast<size_t>(k)]);
      for (size_t x = 1; x < out.size(); ++x) EXPECT_EQ(out[x], 0);
    }
  }
}

TEST_F(ColourFilters, FlipInvertsEveryBit) {
  const Bytes in = filters_test::testPlane(37, 5);
  Bytes inverted = in;
  for (auto& b : inverted) b = static_cast<unsigned char>(~b);
  EXPECT_EQ(runFilter(&VelrFlipFilter, flipflt_param{37, 5, 8, 0}, in), inverted);
}

// ---- Colour planes to gray --------------------------------------------------------------

// Opens one memory stream per plane, runs desc over them and closes everything.
template <typename P, typename Bind>
Bytes runPlanes(filter* desc, P parms, const std::vector<std::string>& planes, Bind bind) {
  std::vector<F_FILE*> streams;
  for (const auto& p : planes) streams.push_back(filtsys_test::memoryStream(p));
  bind(parms, streams);
  F_FILE* f = F_ffilter(nullptr, desc, &parms);
  EXPECT_NE(f, nullptr);
  Bytes out;
  if (f != nullptr) {
    out = filters_test::drainBytes(f, 7);
    F_fclose(f);
  }
  for (F_FILE* s : streams) F_fclose(s);
  return out;
}

TEST_F(ColourFilters, RgbToGray) {
  kmx::velloran::DiagnosticCapture diag;
  const std::vector<std::string> planes = {std::string("\xFF\xFF\x00\x00\x0A", 5),
                                           std::string("\xFF\x00\xFF\x00\x14", 5),
                                           std::string("\xFF\x00\x00\xFF\x1E\x01", 6)};
  const Bytes out = runPlanes(&VelrClr2bwFilter, clr2bwflt_param{8, nullptr, nullptr, nullptr}, planes,
                              [](clr2bwflt_param& p, const std::vector<F_FILE*>& s) {
                                p.redfd = s[0];
                                p.grnfd = s[1];
                                p.blufd = s[2];
                              });
  EXPECT_EQ(out, (Bytes{255, 76, 149, 29, 18}));  // (299 R + 587 G + 114 B) / 1000
  EXPECT_TRUE(diag.has(0, "EOF reached in clr2bw at 5 bytes(-1 -1 1)\n"));
}

TEST_F(ColourFilters, CmykToGray) {
  const std::vector<std::string> planes = {
      std::string("\x00\xFF\x00\x0F", 4), std::string("\x00\x00\x00\x00", 4),
      std::string("\x00\x00\x00\x00", 4), std::string("\x00\x00\xFF\xF0", 4)};
  const Bytes out = runPlanes(&VelrCmyk2bwFilter, cmyk2bwflt_param{8, nullptr, nullptr, nullptr, nullptr},
                              planes, [](cmyk2bwflt_param& p, const std::vector<F_FILE*>& s) {
                                p.cynfd = s[0];
                                p.magfd = s[1];
                                p.yelfd = s[2];
                                p.blkfd = s[3];
                              });
  EXPECT_EQ(out, (Bytes{255, 102, 0, 6}));
}

TEST_F(ColourFilters, BlackPadsToThePlaneSize) {
  // Width 8, height 3: three bytes expected; the colour plane ends after one.
  const std::vector<std::string> planes = {std::string("\x0F", 1), std::string("\xF0\x01\x80\x55", 4)};
  const Bytes out = runPlanes(&VelrBlackFilter, blackflt_param{1, 8, 3, nullptr, nullptr}, planes,
                              [](blackflt_param& p, const std::vector<F_FILE*>& s) {
                                p.clrfd = s[0];
                                p.blkfd = s[1];
                              });
  EXPECT_EQ(out, (Bytes{0x00, 0xFE, 0x7F}));
}

TEST_F(ColourFilters, PaletteToGray) {
  const std::string palette("\xFF\xFF\xFF\x64\x32\xC8\x01\x02\x03", 9);  // 3 entries
  F_FILE* lut = filtsys_test::memoryStream(palette);
  kmx::velloran::DiagnosticCapture diag;
  const Bytes out =
      filters_test::runOnMemory(&VelrLut2bwFilter, lut2bwflt_param{8, nullptr, lut}, Bytes{0, 1, 2, 5});
  F_fclose(lut);
  EXPECT_EQ(out, (Bytes{255, 95, 1, 0}));  // (60 R + 30 G + 10 B) / 100; entries beyond give 0
  EXPECT_TRUE(diag.has(0, "EOF reached in lut2bw 329 bytes short\n"));
}

// ---- Palette expansion ----------------------------------------------------------------------

// Opens `planes` streams of a shared-record filter, reads each to its end, and closes
// them in the order given.
template <typename P>
std::vector<Bytes> readPlanes(filter* desc, P first, int planes, const std::vector<int>& closeOrder) {
  std::vector<F_FILE*> s;
  P parms = first;
  for (int p = 0; p < planes; ++p) {
    parms.plane = p;
    parms.basefd = p == 0 ? nullptr : s[0];
    s.push_back(F_ffilter(nullptr, desc, &parms));
    EXPECT_NE(s.back(), nullptr) << "plane " << p;
  }
  std::vector<Bytes> out;
  for (F_FILE* f : s) out.push_back(f != nullptr ? filters_test::drainBytes(f, 5) : Bytes{});
  for (int i : closeOrder)
    if (s[static_cast<size_t>(i)] != nullptr) F_fclose(s[static_cast<size_t>(i)]);
  return out;
}

TEST_F(ColourFilters, PaletteToColourPlanes) {
  const std::string palette("\x0A\x14\x1E\x28\x32\x3C\x46\x50\x5A", 9);
  const std::string image("\x00\x01\x02\x00\x01\x01\x02\x02", 8);
  F_FILE* lut = filtsys_test::memoryStream(palette);
  F_FILE* img = filtsys_test::memoryStream(image);
  const auto planes =
      readPlanes(&VelrLut2rgbFilter, lut2rgbflt_param{8, nullptr, 4, 2, 0, img, lut}, 3, {0, 1, 2});
  EXPECT_EQ(planes[0], (Bytes{10, 40, 70, 10, 40, 40, 70, 70}));
  EXPECT_EQ(planes[1], (Bytes{20, 50, 80, 20, 50, 50, 80, 80}));
  EXPECT_EQ(planes[2], (Bytes{30, 60, 90, 30, 60, 60, 90, 90}));
  F_fclose(lut);
  F_fclose(img);
}

TEST_F(ColourFilters, PaletteExpansionWithoutPalette) {
  struct Case {
    const char* what;
    int16_t bits;
    int32_t width;
    std::string image;
    Bytes expected;
  } cases[] = {
      {"1 bit inverts", 1, 12, std::string("\x0F\xF0\x00\xFF", 4), {0xF0, 0x0F, 0xFF, 0x00}},
      {"8 bits gray ramp", 8, 2, std::string("\x00\x7F\x80\xFF", 4), {0x00, 0x7F, 0x80, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    F_FILE* img = filtsys_test::memoryStream(c.image);
    const auto planes = readPlanes(
        &VelrLut2rgbFilter, lut2rgbflt_param{c.bits, nullptr, c.width, 2, 0, img, nullptr}, 3, {2, 1, 0});
    for (const auto& p : planes) EXPECT_EQ(p, c.expected);
    F_fclose(img);
  }
}

TEST_F(ColourFilters, SharedRecordOutlivesPlaneZero) {
  // Closing plane 0 first must leave the other planes' streams safe to close.
  const std::string image("\x01\x02", 2);  // the stream reads these bytes in place
  F_FILE* img = filtsys_test::memoryStream(image);
  const auto planes =
      readPlanes(&VelrLut2rgbFilter, lut2rgbflt_param{8, nullptr, 2, 1, 0, img, nullptr}, 3, {0, 1, 2});
  EXPECT_EQ(planes[2], (Bytes{1, 2}));
  F_fclose(img);
}

TEST_F(ColourFilters, GrayWithRampPalette) {
  for (const int32_t photometric : {0, 1}) {
    SCOPED_TRACE(photometric);
    const std::string image("\x05\x06\x07", 3);
    F_FILE* img = filtsys_test::memoryStream(image);
    bw2lutflt_param p{8, nullptr, 3, 1, 0, photometric, img};
    F_FILE* plane0 = F_ffilter(nullptr, &VelrBw2lutFilter, &p);
    ASSERT_NE(plane0, nullptr);
    p.plane = 1;
    p.basefd = plane0;
    F_FILE* plane1 = F_ffilter(nullptr, &VelrBw2lutFilter, &p);
    ASSERT_NE(plane1, nullptr);
    EXPECT_EQ(filters_test::drainBytes(plane0), (Bytes{5, 6, 7}));
    Bytes lut(768);
    EXPECT_EQ(F_fread(lut.data(), 1, 768, plane1), 768);
    for (int i = 0; i < 256; ++i) {
      const int v = photometric == 1 ? i : 255 - i;
      for (int k = 0; k < 3; ++k) ASSERT_EQ(lut[static_cast<size_t>(3 * i + k)], v) << i;
    }
    unsigned char more = 0;
    EXPECT_EQ(F_fread(&more, 1, 1, plane1), -1);  // the palette has been delivered
    F_fclose(plane1);
    F_fclose(plane0);
    F_fclose(img);
  }
}

// ---- RGB to palette -------------------------------------------------------------------------

struct Rgb {
  unsigned char r, g, b;
};

// Runs RGB2LUT over the pixels: {index plane, palette plane}.
std::vector<Bytes> toPalette(const std::vector<Rgb>& pixels, int width, int height) {
  std::string r, g, b;
  for (const auto& p : pixels) {
    r += static_cast<char>(p.r);
    g += static_cast<char>(p.g);
    b += static_cast<char>(p.b);
  }
  F_FILE* red = filtsys_test::memoryStream(r);
  F_FILE* grn = filtsys_test::memoryStream(g);
  F_FILE* blu = filtsys_test::memoryStream(b);
  auto planes = readPlanes(&VelrRgb2lutFilter, rgb2lutflt_param{8, red, grn, blu, nullptr, 0, width, height},
                           2, {1, 0});
  F_fclose(red);
  F_fclose(grn);
  F_fclose(blu);
  return planes;
}

// The quantizer's cell of a colour: the top 5 bits of red and green, 3 of blue.
int cellOf(const Rgb& p) { return (p.r >> 3) << 8 | (p.g >> 3) << 3 | (p.b >> 5); }

// The colour of each pixel's cell: the mean of the cell's pixels, rounded.
std::vector<std::array<int, 3>> cellMeans(const std::vector<Rgb>& pixels) {
  std::map<int, std::array<long, 4>> sums;  // red, green, blue, count
  for (const Rgb& p : pixels) {
    std::array<long, 4>& s = sums[cellOf(p)];
    s[0] += p.r;
    s[1] += p.g;
    s[2] += p.b;
    ++s[3];
  }
  std::vector<std::array<int, 3>> out;
  for (const Rgb& p : pixels) {
    const std::array<long, 4>& s = sums[cellOf(p)];
    out.push_back({static_cast<int>((s[0] + s[3] / 2) / s[3]), static_cast<int>((s[1] + s[3] / 2) / s[3]),
                   static_cast<int>((s[2] + s[3] / 2) / s[3])});
  }
  return out;
}

// The index of the palette entry nearest to from by squared distance, the first of equal
// distances, measured against every entry.
int nearestEntry(const std::array<int, 3>& from, const Bytes& palette) {
  int best = -1;
  long bestD = 0;
  for (size_t k = 0; 3 * k < palette.size(); ++k) {
    long d = 0;
    for (size_t j = 0; j < 3; ++j) {
      const long diff = from[j] - palette[3 * k + j];
      d += diff * diff;
    }
    if (best < 0 || d < bestD) {
      best = static_cast<int>(k);
      bestD = d;
    }
  }
  return best;
}

TEST_F(ColourFilters, FewColoursAreKeptExactlyByAscendingCount) {
  const Rgb red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255};
  const std::vector<Rgb> pixels = {red, blue, red, green, red, blue, red, blue, red};
  const auto planes = toPalette(pixels, 3, 3);
  EXPECT_EQ(planes[1], (Bytes{0, 255, 0, 0, 0, 255, 255, 0, 0}));
  EXPECT_EQ(planes[0], (Bytes{2, 1, 2, 0, 2, 1, 2, 1, 2}));
}

TEST_F(ColourFilters, AtMostAPaletteOfColoursKeepsEveryColour) {
  // Colours that share the quantizer's cells (steps of 4 levels), in rows of 16 pixels: 64
  // colours, and 256, every one found again through the palette.
  for (const int colours : {64, 256}) {
    std::vector<Rgb> pixels;
    for (int i = 0; i < colours; ++i)
      for (int k = 0; k < 16; ++k)
        pixels.push_back(Rgb{static_cast<unsigned char>(4 * (i % 16) + 1),
                             static_cast<unsigned char>(4 * (i / 16) + 2),
                             static_cast<unsigned char>(i % 3)});
    const auto planes = toPalette(pixels, 16, colours);
    ASSERT_EQ(planes[1].size(), static_cast<size_t>(3 * colours));
    ASSERT_EQ(planes[0].size(), pixels.size());
    for (size_t i = 0; i < pixels.size(); ++i) {
      const size_t at = 3 * static_cast<size_t>(planes[0][i]);
      ASSERT_EQ((std::array<int, 3>{planes[1][at], planes[1][at + 1], planes[1][at + 2]}),
                (std::array<int, 3>{pixels[i].r, pixels[i].g, pixels[i].b}))
          << colours << " colours, pixel " << i;
    }
  }
}

TEST_F(ColourFilters, ThreeHundredColoursKeepTheMostFrequent) {
  // Colour i lies in a cell of its own and covers i + 1 pixels.
  std::vector<Rgb> colours;
  std::vector<Rgb> pixels;
  for (int i = 0; i < 300; ++i) {
    const Rgb c{static_cast<unsigned char>((i % 32) * 8), static_cast<unsigned char>((i / 32) * 8),
                static_cast<unsigned char>((i * 7 % 8) * 32)};
    colours.push_back(c);
    pixels.insert(pixels.end(), static_cast<size_t>(i + 1), c);
  }
  const auto planes = toPalette(pixels, 150, 301);
  ASSERT_EQ(planes[1].size(), 256u * 3);
  // Entry k is colour 44 + k (the mean of its cell, which holds it alone), the least frequent
  // kept colour first.
  for (int k = 0; k < 256; ++k) {
    const Rgb& want = colours[static_cast<size_t>(44 + k)];
    ASSERT_EQ(
        (std::array<int, 3>{planes[1][static_cast<size_t>(3 * k)], planes[1][static_cast<size_t>(3 * k + 1)],
                            planes[1][static_cast<size_t>(3 * k + 2)]}),
        (std::array<int, 3>{want.r, want.g, want.b}))
        << k;
  }
  // Each dropped colour takes its nearest entry, the first of equal distances.
  std::vector<int> expectedIndex(300);
  for (int i = 0; i < 300; ++i) {
    if (i >= 44) {
      expectedIndex[static_cast<size_t>(i)] = i - 44;
      continue;
    }
    const Rgb& c = colours[static_cast<size_t>(i)];
    expectedIndex[static_cast<size_t>(i)] = nearestEntry({c.r, c.g, c.b}, planes[1]);
  }
  ASSERT_EQ(planes[0].size(), pixels.size());
  size_t at = 0;
  for (int i = 0; i < 300; ++i)
    for (int n = 0; n <= i; ++n, ++at) ASSERT_EQ(planes[0][at], expectedIndex[static_cast<size_t>(i)]) << i;
}

TEST_F(ColourFilters, EveryPixelOfAManyColouredImageTakesItsNearestPaletteEntry) {
  // Random images of more colours than a palette, spread over the whole cube, over a narrow
  // range (many equal distances) and clustered around a few colours: each pixel's index is
  // the entry nearest to its cell's colour (the mean of the cell's pixels), the first of equal
  // distances; and the palette keeps the image's mean colour within a level or two.
  struct Case {
    const char* name;
    int spread;  // range of each channel around the centre
    int clusters;
  };
  for (const Case& c : {Case{"whole cube", 256, 1}, Case{"narrow range", 48, 1}, Case{"few clusters", 40, 5},
                        Case{"many clusters", 24, 60}}) {
    for (const unsigned seed : {1u, 7u, 99u}) {
      std::mt19937 random(seed);
      std::vector<Rgb> centres;
      for (int k = 0; k < c.clusters; ++k)
        centres.push_back(Rgb{static_cast<unsigned char>(random() & 255),
                              static_cast<unsigned char>(random() & 255),
                              static_cast<unsigned char>(random() & 255)});
      const auto channel = [&](unsigned char centre) {
        if (c.spread >= 256) return static_cast<unsigned char>(random() & 255);
        const int v = centre - c.spread / 2 + static_cast<int>(random() % static_cast<unsigned>(c.spread));
        return static_cast<unsigned char>(std::clamp(v, 0, 255));
      };
      const int width = 120, height = 90;
      std::vector<Rgb> pixels;
      for (int i = 0; i < width * height; ++i) {
        const Rgb& centre = centres[random() % centres.size()];
        pixels.push_back(Rgb{channel(centre.r), channel(centre.g), channel(centre.b)});
      }
      const auto planes = toPalette(pixels, width, height);
      ASSERT_EQ(planes[0].size(), pixels.size()) << c.name;
      ASSERT_EQ(planes[1].size() % 3, 0u) << c.name;
      const auto means = cellMeans(pixels);
      std::array<double, 3> before{0, 0, 0}, after{0, 0, 0};
      for (size_t i = 0; i < pixels.size(); ++i) {
        ASSERT_EQ(planes[0][i], nearestEntry(means[i], planes[1]))
            << c.name << ", seed " << seed << ", pixel " << i;
        const size_t at = 3 * static_cast<size_t>(planes[0][i]);
        for (size_t j = 0; j < 3; ++j) after[j] += planes[1][at + j];
        before[0] += pixels[i].r;
        before[1] += pixels[i].g;
        before[2] += pixels[i].b;
      }
      for (size_t j = 0; j < 3; ++j)
        EXPECT_NEAR(after[j] / pixels.size(), before[j] / pixels.size(), 2.0) << c.name << ", channel " << j;
    }
  }
}

TEST_F(ColourFilters, ThirdStreamOnOnePaletteFails) {
  F_FILE* red = filtsys_test::memoryStream("ab");
  rgb2lutflt_param p{8, red, red, red, nullptr, 0, 2, 1};
  F_FILE* plane0 = F_ffilter(nullptr, &VelrRgb2lutFilter, &p);
  ASSERT_NE(plane0, nullptr);
  p.basefd = plane0;
  p.plane = 1;
  F_FILE* plane1 = F_ffilter(nullptr, &VelrRgb2lutFilter, &p);
  ASSERT_NE(plane1, nullptr);
  EXPECT_EQ(F_ffilter(nullptr, &VelrRgb2lutFilter, &p), nullptr);
  p.plane = 0;
  EXPECT_EQ(F_ffilter(nullptr, &VelrRgb2lutFilter, &p), nullptr);
  p.basefd = red;  // not a palette stream
  EXPECT_EQ(F_ffilter(nullptr, &VelrRgb2lutFilter, &p), nullptr);
  F_fclose(plane0);  // either order frees the record once
  F_fclose(plane1);
  F_fclose(red);
}

}  // namespace
