// kps_test.cpp: the 7716 screen dump reader on dumps and palettes built here after the
// layout (32-byte header with big-endian height and width; palette records red, blue,
// green, pad).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "filtsys_testutil.h"
#include "legacy_test_util.h"
#include "iutprintf_int.h"
#include "velloran.h"

namespace {

using filtsys_test::ScratchDir;
using filtsys_test::writeFile;
using kmx::velloran::DiagnosticCapture;
using legacy_test::openFds;

std::string dump(int w, int h, const std::string& pixels) {
  std::string hd(32, '\0');
  hd[8] = static_cast<char>(h >> 8);
  hd[9] = static_cast<char>(h);
  hd[10] = static_cast<char>(w >> 8);
  hd[11] = static_cast<char>(w);
  return hd + pixels;
}

std::vector<std::string> readAll(const std::string& name, int32_t model = -1) {
  return legacy_test::readPlanes(name, "kps", model);
}

class ScreenDump : public ::testing::Test {
 protected:
  ScratchDir dir_;
  std::string in(const std::string& n) const { return dir_.file(n); }
};

TEST_F(ScreenDump, ColoursComeFromThePaletteBesideTheDump) {
  std::string px;
  for (int i = 0; i < 64 * 48; ++i) px.push_back(static_cast<char>(i % 256));
  writeFile(in("screen.kps"), dump(64, 48, px));
  std::string pal;
  std::string lut;
  for (int i = 0; i < 256; ++i) {
    const char r = static_cast<char>(i), g = static_cast<char>(255 - i), b = static_cast<char>(i / 2);
    pal += std::string{r, b, g, 0};
    lut += std::string{r, g, b};
  }
  pal.replace(4 * 3, 4, std::string{10, 20, 30, 0});
  lut.replace(3 * 3, 3, std::string{10, 30, 20});
  writeFile(in("screen.pal"), pal);
  EXPECT_EQ(readAll(in("screen.kps")), std::vector<std::string>({px, lut}));
  // Converted with the any2any command: the map's colours.
  ASSERT_EQ(legacy_test::any2any(dir_.path(), "-i kps screen.kps screen.ppm"), 0);
  std::string ppm;
  for (char c : px) ppm += lut.substr(3 * static_cast<unsigned char>(c), 3);
  EXPECT_EQ(legacy_test::readPnm(in("screen.ppm")).raster, ppm);
  // As RGB: the map's colours.
  const std::vector<std::string> rgb = readAll(in("screen.kps"), IMAGE_MODEL_RGB);
  ASSERT_EQ(rgb.size(), 3U);
  EXPECT_EQ(rgb[0][3], 10);
  EXPECT_EQ(rgb[1][3], 30);
  EXPECT_EQ(rgb[2][3], 20);
}

TEST_F(ScreenDump, WithoutPaletteTheTableIsGray) {
  writeFile(in("nopal.kps"), dump(4, 2, "ABCDEFGH"));
  DiagnosticCapture cap;
  const std::vector<std::string> got = readAll(in("nopal.kps"));
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0], "ABCDEFGH");
  EXPECT_EQ(got[1].substr(600, 3), std::string(3, static_cast<char>(200)));
  EXPECT_TRUE(cap.has(8, " File '" + in("nopal.pal") + "' not found!  Grayscale assumed.\n"));
  // A palette of 10 bytes: two records, the rest gray.
  writeFile(in("short.kps"), dump(4, 2, "ABCDEFGH"));
  writeFile(in("short.pal"), std::string{1, 2, 3, 0, 4, 5, 6, 0, 7, 8});
  const std::vector<std::string> s = readAll(in("short.kps"));
  ASSERT_EQ(s.size(), 2U);
  EXPECT_EQ(s[1].substr(0, 9), std::string({1, 3, 2, 4, 6, 5, 2, 2, 2}));
  // A dot in a directory name is no extension: the palette is looked for beside the dump.
  ASSERT_EQ(mkdir(in("d.pal").c_str(), 0700), 0);
  writeFile(in("d.pal/noext"), dump(4, 2, "ABCDEFGH"));
  DiagnosticCapture cap2;
  readAll(in("d.pal/noext"));
  EXPECT_TRUE(cap2.has(8, " File '" + in("d.pal/noext.pal") + "' not found!  Grayscale assumed.\n"));
}

TEST_F(ScreenDump, BadDumpsAreRefusedOrShort) {
  writeFile(in("huge.kps"), dump(0x7FFF, 0x7FFF, "x"));
  writeFile(in("neg.kps"), dump(65535, 65535, "x"));
  writeFile(in("cut.kps"), dump(4, 2, "").substr(0, 20));
  for (const char* name : {"huge.kps", "neg.kps", "cut.kps", "missing.kps"}) {
    const int before = openFds();
    DiagnosticCapture cap;
    EXPECT_EQ(readAll(in(name)).size(), 0U) << name;
    EXPECT_EQ(openFds(), before) << name;
    // A dump cut in its header says so.
    EXPECT_EQ(cap.has(8, "KPS: the file ends in its header of 32 bytes."), name == std::string("cut.kps"))
        << name;
  }
  writeFile(in("half.kps"), dump(10, 10, std::string(50, 'z')));
  DiagnosticCapture cap;
  const std::vector<std::string> got = readAll(in("half.kps"));
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].size(), 50U);
}

}  // namespace
