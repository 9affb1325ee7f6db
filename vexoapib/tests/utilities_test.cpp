// Tests of the utilities: strings, byte order, the palette and error diffusion,
// thumbnails, file names and feature weights.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kmxvexo.h"
#include "test_dir.h"

namespace {

// Returns each image through impmarkf and ignores its return code. Image thus owns images from
// impalloc and from the library calls that return new images.
struct ImageDeleter {
  void operator()(impvaru* image) const {
    Impretc rc;
    impmarkf(&rc, image);
  }
};
using Image = std::unique_ptr<impvaru, ImageDeleter>;

TEST(Strings, WordsDuplicatesAndPaths) {
  const char* one = "word";
  // ZvNextWord returns the end of the string when there is only one word, and otherwise the start
  // of the next word after all blanks.
  EXPECT_EQ(ZvNextWord(one), one + 4);
  const char* two = "ab  cd";
  EXPECT_EQ(ZvNextWord(two), two + 4);
  EXPECT_EQ(ZvNextWordSize("ab cd"), 2);
  // The size runs up to the first blank, and an empty string has size 0.
  EXPECT_EQ(ZvNextWordSize(""), 0);

  // A null source gives null; otherwise the copy has room for the text, its terminator and the
  // extra count.
  EXPECT_EQ(ZvStrDup(nullptr, 5), nullptr);
  std::unique_ptr<char[]> dup(ZvStrDup("x", 5));
  std::strcpy(dup.get(), "abcdef");  // room for 7 characters, the sanitizer checks
  EXPECT_STREQ(dup.get(), "abcdef");

  // A null argument and an empty string add nothing to the joined text.
  std::unique_ptr<char[]> cat(ZvStrCat("a", nullptr, "bc", "", "d", "ef"));
  EXPECT_STREQ(cat.get(), "abcdef");
  // Everything up to the last slash is dropped, and a name without a slash comes back whole.
  EXPECT_STREQ(ZvStripPath("/x/y/name.gif"), "name.gif");
  EXPECT_STREQ(ZvStripPath("plain"), "plain");
}

TEST(ByteOrder, SwapsAndBigEndianForms) {
  EXPECT_EQ(ZvSwabShort(0x1234), 0x3412);
  EXPECT_EQ(ZvSwabLong(0x12345678u), 0x78563412u);
  const uint32_t big = ZvLongToBigEndian(0x01020304u);
  unsigned char bytes[4];
  // Copying to bytes shows the memory order: most significant byte first.
  std::memcpy(bytes, &big, 4);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[3], 4);
  const uint16_t bigShort = ZvShortToBigEndian(0x0102);
  std::memcpy(bytes, &bigShort, 2);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(ZvIsBigEndian(), 0);  // the build machines are little-endian
}

struct PaletteEntry {
  int entry;
  int red, green, blue;
};

TEST(Palette, EntriesAndCubeLevels) {
  // The table is planar: 256 red entries, then 256 green, then 256 blue.
  const unsigned char* lut = ZvGetColorLut();
  // Entries 0 and 127 are black and 255 is white. Entry 128 + 32r + 4g + b holds red level r of
  // 0..3, green g of 0..7 and blue b of 0..3. Red and blue step by 85 and green by 255/7, so g = 3
  // gives 109.
  const PaletteEntry cases[] = {
      {0, 0, 0, 0},          {127, 0, 0, 0},        {128, 0, 0, 0},        {255, 255, 255, 255},
      {128 + 32, 85, 0, 0},  {128 + 64, 170, 0, 0}, {128 + 96, 255, 0, 0}, {128 + 4, 0, 36, 0},
      {128 + 8, 0, 72, 0},   {128 + 12, 0, 109, 0}, {128 + 16, 0, 145, 0}, {128 + 20, 0, 182, 0},
      {128 + 24, 0, 218, 0}, {128 + 28, 0, 255, 0}, {128 + 1, 0, 0, 85},   {128 + 2, 0, 0, 170},
      {128 + 3, 0, 0, 255},
  };
  for (const PaletteEntry& c : cases) {
    EXPECT_EQ(lut[c.entry], c.red) << c.entry;
    EXPECT_EQ(lut[256 + c.entry], c.green) << c.entry;
    EXPECT_EQ(lut[512 + c.entry], c.blue) << c.entry;
  }
  // The copy is a 256 x 3 image, one row per colour plane, byte-equal to the table.
  Image copy(ZvCreateColorLut());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->xsize, 256);
  EXPECT_EQ(copy->ysize, 3);
  EXPECT_EQ(std::memcmp(copy->datptr, lut, 768), 0);
  EXPECT_EQ(ZvGetNumberOfColors('r'), 4);
  EXPECT_EQ(ZvGetNumberOfColors('g'), 8);
  EXPECT_EQ(ZvGetNumberOfColors('b'), 4);
  // These are the levels per colour of the cube; any other letter gives 128, the product 4 x 8 x
  // 4.
  EXPECT_EQ(ZvGetNumberOfColors('x'), 128);
}

// A planar table whose entry i is (r, g, b) of the given function.
std::vector<unsigned char> planarLut(int (*r)(int), int (*g)(int), int (*b)(int)) {
  // Each table is 768 bytes, plane by plane, in the same layout as the palette.
  std::vector<unsigned char> lut(768);
  for (int i = 0; i < 256; ++i) {
    lut[i] = static_cast<unsigned char>(r(i));
    lut[256 + i] = static_cast<unsigned char>(g(i));
    lut[512 + i] = static_cast<unsigned char>(b(i));
  }
  return lut;
}

Image constantImage(int32_t w, int32_t h, unsigned char value) {
  Impretc rc;
  // One byte per pel; the return code in rc is not checked.
  Image image(impalloc(&rc, w, h, 1, "test"));
  std::memset(image->datptr, value, static_cast<size_t>(w) * h);
  return image;
}

TEST(ErrorDiffusion, WhiteAndBlackMapToTheCubeCorners) {
  const auto grey = planarLut([](int i) { return i; }, [](int i) { return i; }, [](int i) { return i; });
  Image white = constantImage(7, 5, 255);
  Image black = constantImage(7, 5, 0);
  // Each result is a new image of palette indices.
  Image w(ZvErrorDiffuseImage(white.get(), grey.data()));
  Image b(ZvErrorDiffuseImage(black.get(), grey.data()));
  for (int i = 0; i < 35; ++i) {
    // White maps to 128 + 32·3 + 4·7 + 3 = 255 and black to entry 128, the two opposite corners of
    // the colour cube.
    EXPECT_EQ(w->datptr[i], 255);
    EXPECT_EQ(b->datptr[i], 128);
  }
}

TEST(ErrorDiffusion, WideImagesAreDiffusedWholeAndTheSameTwice) {
  const auto ramp =
      planarLut([](int i) { return i; }, [](int i) { return 255 - i; }, [](int i) { return i / 2; });
  Impretc rc;
  Image image(impalloc(&rc, 2500, 3, 1, "test"));
  // A fixed seed makes the random grey values the same on every run.
  std::mt19937 gen(5);
  for (int i = 0; i < 7500; ++i) image->datptr[i] = static_cast<unsigned char>(gen());
  Image a(ZvErrorDiffuseImage(image.get(), ramp.data()));
  Image b(ZvErrorDiffuseImage(image.get(), ramp.data()));
  ASSERT_NE(a, nullptr);
  // Diffusing the same image twice must give identical output, so nothing left from the first call
  // may affect the second.
  EXPECT_EQ(std::memcmp(a->datptr, b->datptr, 7500), 0);
  // Every output is a cube entry, index 128 or above.
  for (int i = 0; i < 7500; ++i) ASSERT_GE(a->datptr[i], 128);
}

TEST(ErrorDiffusion, MidGreyAlternatesLevels) {
  // The first two pixels of a 128 grey row, computed by hand from the levels and weights.
  const auto grey = planarLut([](int i) { return i; }, [](int i) { return i; }, [](int i) { return i; });
  Image mid = constantImage(2, 1, 128);
  // The output index is 128 + (red level × 8 + green level) × 4 + blue level, with red and blue
  // equal here.
  Image out(ZvErrorDiffuseImage(mid.get(), grey.data()));
  // pixel 0: r=b level 2 (170, error -42), g level (1024+128)/256=4 (145, error -17)
  EXPECT_EQ(out->datptr[0], 128 + (2 * 8 + 4) * 4 + 2);
  // pixel 1: r = 128 + (7 x -42)/16 = 128 - 18 = 110 -> 2; g = 128 + (7 x -17)/16 = 121 -> 4
  EXPECT_EQ(out->datptr[1], 128 + (2 * 8 + 4) * 4 + 2);
}

TEST(Thumbnail, WideImageIsPaddedTopAndBottom) {
  const auto grey = planarLut([](int i) { return i; }, [](int i) { return i; }, [](int i) { return i; });
  Image image = constantImage(200, 100, 255);
  // Prefilling with 0xAA shows that the padding rows are really written.
  std::vector<unsigned char> thumb(100 * 100, 0xAA);
  // The 200 x 100 picture scales to 100 x 50 and is centred, leaving 25 rows of 0 above and below.
  ASSERT_EQ(ZvBuildImageThumbnail(image->datptr, 200, 100, grey.data(), thumb.data(), 100, 100), 0);
  for (int y = 0; y < 100; ++y) {
    const bool picture = y >= 25 && y < 75;
    for (int x = 0; x < 100; ++x) ASSERT_EQ(thumb[y * 100 + x], picture ? 255 : 0) << x << "," << y;
  }
}

TEST(Thumbnail, WideThumbnailsUseRowsOfTheirWidth) {
  const auto grey = planarLut([](int i) { return i; }, [](int i) { return i; }, [](int i) { return i; });
  Impretc rc;
  Image image(impalloc(&rc, 2500, 10, 1, "test"));
  for (int i = 0; i < 25000; ++i) image->datptr[i] = static_cast<unsigned char>(i * 7);
  std::vector<unsigned char> a(2500 * 10), b(2500 * 10);
  // Two builds of a 2500-wide thumbnail must agree byte for byte.
  ASSERT_EQ(ZvBuildImageThumbnail(image->datptr, 2500, 10, grey.data(), a.data(), 2500, 10), 0);
  ASSERT_EQ(ZvBuildImageThumbnail(image->datptr, 2500, 10, grey.data(), b.data(), 2500, 10), 0);
  EXPECT_EQ(a, b);
  // A zero thumbnail width is refused with -1.
  EXPECT_EQ(ZvBuildImageThumbnail(image->datptr, 2500, 10, grey.data(), a.data(), 0, 10), -1);
  EXPECT_EQ(ZvReadImageWrite24bitThumbnail("a", "b", 1, 1, 0), 1);
}

TEST(FileNames, DirectoryFromTheSetting) {
  struct Case {
    const char* setting;  // none: unset
    const char* fn;
    const char* want;
  };
  const Case cases[] = {
      {nullptr, "/a/b/img.gif", "./img.gif"},
      {"/masks", "img.gif", "/masks/img.gif"},
      {"/masks/", "x/img.gif", "/masks/img.gif"},
  };
  for (const Case& c : cases) {
    // A null setting removes the variable.
    Zvsetenv("VexoMaskPath", c.setting);
    char* out = AppendPathToFilename(c.fn, "VexoMaskPath");
    // Without the setting the directory is "./". With it, the stripped file name follows the
    // setting with a single slash, whether or not the setting ends in one.
    EXPECT_STREQ(out, c.want);
    std::free(out);
  }
  Zvsetenv("VexoMaskPath", "/m");
  // The directory comes from VexoMaskPath, the source directory is dropped and the suffix is
  // appended.
  char* mask = ZvBuildFilename("dir/pic", ".msk");
  EXPECT_STREQ(mask, "/m/pic.msk");
  std::free(mask);
  Zvsetenv("VexoMaskPath", nullptr);
  Zvsetenv("VexoTextPath", "/t/");
  char* text = ZvBuildFilenameWithEVPath("a/b.gif", ".txt", "VexoTextPath");
  // The suffix follows the whole name, existing extension included; each result is released with
  // free.
  EXPECT_STREQ(text, "/t/b.gif.txt");
  std::free(text);
  Zvsetenv("VexoTextPath", nullptr);
}

TEST(Weights, CodesGiveWeights) {
  char v[] = "v", v2[] = "V2", three[] = "3", zero[] = "0";
  char* codes[] = {v, v2, three, zero};
  const double variances[] = {4.0, 0.0, 9.0, 1.0};
  double weights[4];
  // v divides by the variance, so 4 gives 0.25. V2 with zero variance yields its factor 2, and a
  // plain number is the weight itself, 3 or 0.
  ZvCalcWeights(4, codes, variances, weights);
  EXPECT_DOUBLE_EQ(weights[0], 0.25);
  EXPECT_DOUBLE_EQ(weights[1], 2.0);
  EXPECT_DOUBLE_EQ(weights[2], 3.0);
  EXPECT_DOUBLE_EQ(weights[3], 0.0);

  const double a[] = {1, 5, 3}, b[] = {0, 0, 0}, w[] = {1, 0, 1}, none[] = {0, 0, 0};
  // The weighted squares 1 + 0 + 9 = 10 are divided by the weight sum 2 to give 5; all-zero
  // weights give 0.
  EXPECT_DOUBLE_EQ(NormWtdEucDistSqr(a, b, w, 3), 5.0);
  EXPECT_DOUBLE_EQ(NormWtdEucDistSqr(a, b, none, 3), 0.0);
}

TEST(FeatureLines, ParseNamesAndValues) {
  char line[] = "obj1 1.5 2 -3\n";
  char name[16];
  double values[8];
  // Returns the number of values after the name.
  EXPECT_EQ(ZvParseDbLine(line, name, 15, values, 8), 3);
  EXPECT_STREQ(name, "obj1");
  EXPECT_DOUBLE_EQ(values[0], 1.5);
  EXPECT_DOUBLE_EQ(values[2], -3.0);

  char limited[] = "o 1 2 3 4";
  long ints[2];
  // Stops at the given limit of two values, though four are present.
  EXPECT_EQ(ZvParseDbIntLine(limited, name, 15, ints, 2), 2);
  EXPECT_EQ(ints[1], 2);

  char empty[] = " \n";
  // A blank line gives -1, and a name with no values gives 0.
  EXPECT_EQ(ZvParseDbLine(empty, name, 15, values, 8), -1);
  char nameOnly[] = "lonely\n";
  EXPECT_EQ(ZvParseDbLine(nameOnly, name, 15, values, 8), 0);

  ZvInitializeErrorStructure();
  char longName[] = "averyveryverylongobjectname 1";
  std::strcpy(name, "kept");
  // A name longer than 15 characters is refused with an error and leaves name unchanged, yet the
  // value is still parsed.
  EXPECT_EQ(ZvParseDbLine(longName, name, 15, values, 8), 1);
  EXPECT_EQ(GetErrorMSGNumber(), QERR_OBJ_NAME);
  EXPECT_STREQ(GetErrorMSG(), "qmUtil: Not enough room for object name: <averyveryverylongobjectname>");
  EXPECT_STREQ(name, "kept");
}

TEST(FeatureFiles, PopulationVariancesOfTheVColumns) {
  vexotest::TempDir dir;
  const std::string path = dir.path() + "/features.txt";
  std::ofstream(path) << "a 9 1 10 5\nb 9 3 20 5\n\nc 9 5 30 5\n";
  char v1[] = "V", x[] = "1", v3[] = "V";
  char* codes[] = {v1, x, v3};
  // -1 marks entries the call should not touch.
  double variances[3] = {-1, -1, -1};
  // Blank lines are skipped and the first value column is left out. The column 1, 3, 5 has mean 3
  // and squared deviations 4 + 0 + 4 over 3 lines, giving 8/3.
  ZvCalcVariances(3, codes, path.c_str(), variances);
  // Columns after the first value: (1, 3, 5) and (5, 5, 5) for the 'V' codes 0 and 2.
  EXPECT_DOUBLE_EQ(variances[0], 8.0 / 3.0);
  // Code "1" is not a V code, so its entry stays -1.
  EXPECT_DOUBLE_EQ(variances[1], -1);
  EXPECT_DOUBLE_EQ(variances[2], 0.0);

  const std::string emptyPath = dir.path() + "/empty.txt";
  std::ofstream(emptyPath) << "\n\n";
  double unchanged[3] = {7, 7, 7};
  ZvCalcVariances(3, codes, emptyPath.c_str(), unchanged);
  for (double v : unchanged) EXPECT_EQ(v, 7.0);  // no line counted: nothing computed, no NaN
  double weights[3];
  ZvCalcWeights(3, codes, unchanged, weights);
  // Weights computed from the untouched values of 7 stay numbers.
  for (double w : weights) EXPECT_FALSE(std::isnan(w));

  ZvInitializeErrorStructure();
  // A file that cannot be opened records an error naming the path.
  ZvCalcVariances(3, codes, (dir.path() + "/missing").c_str(), unchanged);
  EXPECT_EQ(GetErrorMSGNumber(), QERR_FILE);
  EXPECT_EQ(std::string(GetErrorMSG()), "qmUtil: Unable to open file: " + dir.path() + "/missing.");
}

}  // namespace
