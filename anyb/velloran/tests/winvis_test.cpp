// winvis_test.cpp: the WINVIS90 reader and writer on files built here byte by byte after
// the layout (32-byte little-endian header; index bytes, or red, green and blue rows).
#include <gtest/gtest.h>

#include <string>
#include <utility>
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

// Packs v low byte first, one byte per shift; for example, 32 gives "\x20\0\0\0", so every field
// written here is little-endian.
std::string le32(uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

// The 8-byte tag plus six 4-byte fields makes 32 bytes, the same 32 stored in the first field;
// then come width, height, type and two zero fields.
std::string header(uint32_t w, uint32_t h, uint32_t type) {
  return "DFIMAG10" + le32(32) + le32(w) + le32(h) + le32(type) + le32(0) + le32(0);
}

// The planes of a file, each read in pieces of `piece`, in the order given.
std::vector<std::string> readAll(const std::string& name, int32_t model, std::vector<int> order = {},
                                 int32_t piece = 500) {
  // Only the model is set, and every other transform field is -1; the tests pass -1 as the model
  // to get the file's own planes, or IMAGE_MODEL_RGB to get three colour planes.
  const image_transform t{model, -1, -1, -1, -1, -1, -1, -1, -1};
  return legacy_test::readInterleaved(name, "image", &t, std::move(order), piece);
}

class Winvis : public ::testing::Test {
 protected:
  ScratchDir dir_;
  std::string in(const std::string& n) const { return dir_.file(n); }
};

// Type 1 is a 16x16 page of index bytes; it reads as the index plane plus a 768-byte palette
// plane.
TEST_F(Winvis, TypeOneOffersIndexesAndTheColourCube) {
  std::string idx;
  for (int v = 0; v < 256; ++v) idx.push_back(static_cast<char>(v));
  writeFile(in("t1.ima"), header(16, 16, 1) + idx);
  const std::vector<std::string> got = readAll(in("t1.ima"), -1);
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0], idx);
  ASSERT_EQ(got[1].size(), 768U);
  const int G[7] = {0, 42, 85, 127, 170, 212, 255};
  std::string lut(768, '\0');
  lut[3] = lut[4] = lut[5] = '\xFF';
  for (int r = 0; r < 6; ++r)
    for (int g = 0; g < 7; ++g)
      for (int b = 0; b < 6; ++b) {
        // Entry 2+42r+6g+b covers entries 2..253 across 6 red, 7 green and 6 blue levels; for
        // example, r=5, g=6, b=5 gives entry 253, which is white. Entry 0 stays black and entry 1
        // is set white just above.
        const size_t e = 3 * static_cast<size_t>(2 + 42 * r + 6 * g + b);
        lut[e] = static_cast<char>(51 * r);
        lut[e + 1] = static_cast<char>(G[g]);
        lut[e + 2] = static_cast<char>(51 * b);
      }
  EXPECT_EQ(got[1], lut);
  // The last cube entry is white, and the two entries after it stay zero.
  EXPECT_EQ(got[1].substr(3 * 253, 3), std::string(3, '\xFF'));
  EXPECT_EQ(got[1].substr(3 * 254, 3), std::string(3, '\0'));
  // Converted to PPM with the any2any command: the palette's colours.
  ASSERT_EQ(legacy_test::any2any(dir_.path(), "-i image t1.ima t1.ppm"), 0);
  EXPECT_EQ(legacy_test::readPnm(in("t1.ppm")).raster, lut.substr(0, 3 * 256));
  // As RGB: the palette's colours.
  const std::vector<std::string> rgb = readAll(in("t1.ima"), IMAGE_MODEL_RGB);
  ASSERT_EQ(rgb.size(), 3U);
  for (int v = 0; v < 256; ++v)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(rgb[c][v], lut[3 * v + c]) << v << " " << c;
}

// Type 2 stores each row as a run of width red bytes, then green, then blue, so each plane is
// rebuilt row by row from every third run.
TEST_F(Winvis, TypeTwoPlanesReadInAnyOrder) {
  // xsize 4, two rows: R0 G0 B0 R1 G1 B1.
  const std::string rows = "RRRRGGGGBBBBrrrrggggbbbb";
  writeFile(in("t2.ima"), header(4, 2, 2) + rows);
  const std::vector<std::string> want{"RRRRrrrr", "GGGGgggg", "BBBBbbbb"};
  EXPECT_EQ(readAll(in("t2.ima"), -1), want);
  // Pieces of 3 and 1 bytes are shorter than the 4-byte row, so the reads cross row boundaries
  // while the planes are taken out of order.
  EXPECT_EQ(readAll(in("t2.ima"), -1, {2, 0, 1}, 3), want);
  EXPECT_EQ(readAll(in("t2.ima"), -1, {1, 2, 0}, 1), want);
}

TEST_F(Winvis, WrittenPagesReadBack) {
  const int w = 97;
  const int h = 61;
  std::string ppm = "P6\n97 61\n255\n";
  std::string gray;
  std::vector<std::string> planes(3);
  for (int i = 0; i < w * h; ++i) {
    const char c[3] = {static_cast<char>(i * 5), static_cast<char>(i * 3 + 1), static_cast<char>(255 - i)};
    for (int k = 0; k < 3; ++k) {
      ppm.push_back(c[k]);
      planes[k].push_back(c[k]);
    }
    gray.push_back(static_cast<char>(i * 7));
  }
  writeFile(in("src.ppm"), ppm);
  writeFile(in("src.pgm"), "P5\n97 61\n255\n" + gray);
  // Written and read back with the any2any command.
  for (const char* src : {"src.ppm", "src.pgm"})
    ASSERT_EQ(legacy_test::any2any(dir_.path(), std::string("-o image ") + src + " " + src + ".ima"), 0)
        << src;
  // An RGB source is written with a type 2 header.
  EXPECT_EQ(readFile(in("src.ppm.ima")).substr(0, 32), header(97, 61, 2));
  EXPECT_EQ(readAll(in("src.ppm.ima"), -1), planes);
  // A gray source is written as three equal planes.
  EXPECT_EQ(readAll(in("src.pgm.ima"), -1), std::vector<std::string>({gray, gray, gray}));
  ASSERT_EQ(legacy_test::any2any(dir_.path(), "-i image src.ppm.ima back.ppm"), 0);
  // substr(13) skips the 13-byte PPM header "P6\n97 61\n255\n".
  EXPECT_EQ(legacy_test::readPnm(in("back.ppm")).raster, ppm.substr(13));
}

// Type 3, a 65535x65535 page with only 30 data bytes, a header cut to 20 bytes and an absent file
// must each give no planes.
TEST_F(Winvis, BadFilesAreRefusedOrShort) {
  writeFile(in("t3.ima"), header(2, 2, 3) + std::string(12, '\0'));
  writeFile(in("huge.ima"), header(65535, 65535, 2) + std::string(30, '\0'));
  writeFile(in("cut.ima"), header(2, 2, 2).substr(0, 20));
  for (const char* name : {"t3.ima", "huge.ima", "cut.ima", "missing.ima"}) {
    const int before = openFds();
    DiagnosticCapture cap;
    EXPECT_EQ(readAll(in(name), -1).size(), 0U) << name;
    // An unchanged descriptor count shows that a refused open closes whatever it opened.
    EXPECT_EQ(openFds(), before) << name;
  }
  DiagnosticCapture cap;
  readAll(in("t3.ima"), -1);
  EXPECT_TRUE(cap.has(8, "irdwinvis:Can't handle type 3 files\n"));
  // A 10x10 type 2 page needs 300 bytes, and 150 bytes hold 5 rows of 30, so each plane gets 5*10
  // = 50 bytes.
  writeFile(in("half.ima"), header(10, 10, 2) + std::string(150, '\x7F'));
  const std::vector<std::string> got = readAll(in("half.ima"), -1);
  ASSERT_EQ(got.size(), 3U);
  EXPECT_EQ(got[0].size(), 50U);
}

}  // namespace
