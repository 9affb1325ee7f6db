// brclr_test.cpp: the colour file reader and writer on files built here byte by byte
// after the layout (6-byte little-endian header, pixels top row first), with the
// expected values computed by the 3-3-2 formulas.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filtsys_testutil.h"
#include "legacy_test_util.h"
#include "iutprintf_int.h"
#include "velloran.h"

namespace {

using filtsys_test::readFile;
using filtsys_test::ScratchDir;
using filtsys_test::writeFile;
using kmx::velloran::DiagnosticCapture;
using legacy_test::openFds;

// Eight 3-bit levels spread from 0 to 255; index 7 is full intensity, so a field of 7 reads back
// as 255.
const int kScale3[8] = {0, 36, 73, 109, 146, 182, 218, 255};
// Four 2-bit levels, 85 apart.
const int kScale2[4] = {0, 85, 170, 255};

// Six bytes: width and height as little-endian 16-bit values, the depth, then a zero byte;
// header(97, 61, 24) is 0x61 0x00 0x3D 0x00 0x18 0x00.
std::string header(int w, int h, int depth) {
  return std::string{static_cast<char>(w & 0xFF), static_cast<char>(w >> 8), static_cast<char>(h & 0xFF),
                     static_cast<char>(h >> 8),   static_cast<char>(depth),  0};
}

// Every plane of the file read with the given model, one string each; a refused file gives an
// empty vector, as the bad-file test expects.
std::vector<std::string> readAll(const std::string& name, int32_t model) {
  return legacy_test::readPlanes(name, "color", model, 500);
}

class ColourFile : public ::testing::Test {
 protected:
  ScratchDir dir_;
  std::string in(const std::string& n) const { return dir_.file(n); }
};

TEST_F(ColourFile, Depth8GivesTheFormulasInEveryModel) {
  std::string px;
  // 16 x 16 pixels hold each byte value once, so every colour index is checked.
  for (int v = 0; v < 256; ++v) px.push_back(static_cast<char>(v));
  writeFile(in("d8.col"), header(16, 16, 8) + px);
  std::string r, g, b, gray, lut;
  for (int v = 0; v < 256; ++v) {
    // A depth-8 pixel packs red in its top three bits, green in the next three and blue in the low
    // two.
    r.push_back(static_cast<char>(kScale3[v >> 5]));
    g.push_back(static_cast<char>(kScale3[(v >> 2) & 7]));
    b.push_back(static_cast<char>(kScale2[v & 3]));
    // The gray weights 22, 11 and 8 reach exactly 22 * 7 + 11 * 7 + 8 * 3 = 255 for white.
    gray.push_back(static_cast<char>(22 * (v >> 5) + 11 * ((v >> 2) & 7) + 8 * (v & 3)));
    lut += std::string{static_cast<char>(kScale3[v >> 5]), static_cast<char>(kScale3[(v >> 2) & 7]),
                       static_cast<char>(kScale2[v & 3])};
  }
  EXPECT_EQ(readAll(in("d8.col"), IMAGE_MODEL_RGB), std::vector<std::string>({r, g, b}));
  EXPECT_EQ(readAll(in("d8.col"), IMAGE_MODEL_GRAY), std::vector<std::string>({gray}));
  // Model -1 keeps the stored indexes and adds a 768-byte table of 256 RGB triples.
  EXPECT_EQ(readAll(in("d8.col"), -1), std::vector<std::string>({px, lut}));
  // 0xFF is white, 0xE0 red: gray 255 and 154.
  EXPECT_EQ(static_cast<unsigned char>(gray[0xFF]), 255);
  // 0xE0 splits as red 7, green 0, blue 0, so gray is 22 * 7 = 154.
  EXPECT_EQ(static_cast<unsigned char>(gray[0xE0]), 154);
  EXPECT_EQ(static_cast<unsigned char>(r[0xE0]), 255);
  EXPECT_EQ(static_cast<unsigned char>(g[0xE0]), 0);
}

TEST_F(ColourFile, Depth24DeliversEveryPlaneToItsLastPixel) {
  const int w = 97;
  const int h = 61;
  std::string px;
  std::vector<std::string> planes(3);
  std::string gray;
  for (int i = 0; i < w * h; ++i) {
    // Three channels that differ pixel by pixel and wrap at 256; pixel 0 is (0, 3, 255).
    const int c[3] = {(i * 5) & 0xFF, (i * 7 + 3) & 0xFF, (255 - i) & 0xFF};
    for (int k = 0; k < 3; ++k) {
      px.push_back(static_cast<char>(c[k]));
      planes[k].push_back(static_cast<char>(c[k]));
    }
    // Integer gray of 60, 30 and 10 per cent, truncated: pixel 0 gives (0 + 90 + 2550) / 100 = 26.
    gray.push_back(static_cast<char>((60 * c[0] + 30 * c[1] + 10 * c[2]) / 100));
  }
  // Exactly w x h x 3 + 6 bytes.
  writeFile(in("d24.col"), header(w, h, 24) + px);
  EXPECT_EQ(readAll(in("d24.col"), IMAGE_MODEL_RGB), planes);
  // At depth 24 there is no table, so model -1 yields the same three planes as RGB.
  EXPECT_EQ(readAll(in("d24.col"), -1), planes);
  EXPECT_EQ(readAll(in("d24.col"), IMAGE_MODEL_GRAY), std::vector<std::string>({gray}));

  // Converted with the any2any command: to PPM, written and read back; a gray page gives
  // three equal planes; a source that ends early ends the page with -8.
  ASSERT_EQ(legacy_test::any2any(dir_.path(), "-i color d24.col d24.ppm"), 0);
  EXPECT_EQ(legacy_test::readPnm(in("d24.ppm")).raster, px);
  // Colour to colour reproduces the original file byte for byte.
  ASSERT_EQ(legacy_test::any2any(dir_.path(), "-i color -o color d24.col out.col"), 0);
  EXPECT_EQ(readFile(in("out.col")), header(w, h, 24) + px);
  writeFile(in("g.pgm"), "P5\n97 61\n255\n" + gray);
  ASSERT_EQ(legacy_test::any2any(dir_.path(), "-o color g.pgm g.col"), 0);
  EXPECT_EQ(readAll(in("g.col"), IMAGE_MODEL_RGB), std::vector<std::string>({gray, gray, gray}));
  // 1000 bytes are ten whole rows of 97 and part of the eleventh.
  writeFile(in("short.pgm"), "P5\n97 61\n255\n" + gray.substr(0, 1000));
  EXPECT_EQ(legacy_test::any2any(dir_.path(), "-o color short.pgm short.col"), 8);
}

TEST_F(ColourFile, BadFilesAreRefusedOrShort) {
  writeFile(in("d16.col"), header(2, 2, 16) + std::string(8, '\0'));
  writeFile(in("huge.col"), header(65535, 65535, 24) + std::string(30, '\0'));
  writeFile(in("cut.col"), header(2, 2, 8).substr(0, 3));
  // Depth 16, a header promising far more data than follows, a header cut at 3 of its 6 bytes, and
  // no file at all: each must give no planes and leave the count of open descriptors as it was.
  for (const char* name : {"d16.col", "huge.col", "cut.col", "missing.col"}) {
    const int before = openFds();
    DiagnosticCapture cap;
    EXPECT_EQ(readAll(in(name), -1).size(), 0U) << name;
    EXPECT_EQ(openFds(), before) << name;
  }
  // Cut in the middle of the data: short planes.
  writeFile(in("half.col"), header(10, 10, 24) + std::string(150, '\x7F'));
  const std::vector<std::string> got = readAll(in("half.col"), IMAGE_MODEL_RGB);
  ASSERT_EQ(got.size(), 3U);
  // Five rows of 10 pixels: the red plane ends after 50 samples.
  EXPECT_EQ(got[0].size(), 50U);
}

}  // namespace
