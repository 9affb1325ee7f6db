// iraw_test.cpp: the interleaved raw RGB reader and writer: sizes from the side file or
// the environment, the size list, the writer's size files, and a raw frame converted to
// BMP as shot detection does, checked with netpbm's bmptopnm.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "filtsys_testutil.h"
#include "legacy_test_util.h"
#include "iraw.h"
#include "iutprintf_int.h"
#include "velloran.h"

namespace {

using filtsys_test::readFile;
using filtsys_test::ScratchDir;
using filtsys_test::writeFile;
using kmx::velloran::DiagnosticCapture;
using legacy_test::openFds;
using legacy_test::run;

// Sets or clears the two size variables for the life of the object.
struct SizeEnv {
  // A null argument removes that variable rather than setting it.
  SizeEnv(const char* w, const char* h) {
    if (w != nullptr)
      setenv("VELLORAN_WIDTH", w, 1);
    else
      unsetenv("VELLORAN_WIDTH");
    if (h != nullptr)
      setenv("VELLORAN_HEIGHT", h, 1);
    else
      unsetenv("VELLORAN_HEIGHT");
  }
  // Removes both variables whatever they held before, so a nested SizeEnv does not restore the
  // outer one's values.
  ~SizeEnv() {
    unsetenv("VELLORAN_WIDTH");
    unsetenv("VELLORAN_HEIGHT");
  }
};

// Three bytes per pixel derived from the pixel index and wrapped by the char cast; for example,
// pixel 1 is 5, 10, 254.
std::string frame(int w, int h) {
  std::string s;
  for (int i = 0; i < w * h; ++i)
    s += std::string{static_cast<char>(i * 5), static_cast<char>(i * 3 + 7), static_cast<char>(255 - i)};
  return s;
}

// Splits interleaved bytes into three planes by position mod 3.
std::vector<std::string> split(const std::string& rgb) {
  std::vector<std::string> out(3);
  for (size_t i = 0; i < rgb.size(); ++i) out[i % 3].push_back(rgb[i]);
  return out;
}

// Reads the planes in the given order, in pieces of piece bytes.
std::vector<std::string> readAll(const std::string& name, std::vector<int> order = {0, 1, 2},
                                 int32_t piece = 500) {
  return legacy_test::readInterleaved(name, "iraw", nullptr, std::move(order), piece);
}

class RawRgb : public ::testing::Test {
 protected:
  ScratchDir dir_;
  std::string in(const std::string& n) const { return dir_.file(n); }
};

TEST_F(RawRgb, SizeFromTheSideFileOrTheEnvironment) {
  SizeEnv none(nullptr, nullptr);
  const std::string px = frame(97, 61);
  writeFile(in("pic.irw"), px);
  // A size file with no trailing newline is accepted.
  writeFile(in("pic.size"), "97 61");
  EXPECT_EQ(readAll(in("pic.irw")), split(px));
  // A different plane order and a 7-byte piece still yield the same planes.
  EXPECT_EQ(readAll(in("pic.irw"), {2, 0, 1}, 7), split(px));
  writeFile(in("env.irw"), px);
  // Converted with the any2any command: by the side file, by the two variables.
  ASSERT_EQ(legacy_test::any2any(dir_.path(), "-i iraw pic.irw pic.ppm"), 0);
  EXPECT_EQ(legacy_test::readPnm(in("pic.ppm")).raster, px);
  ASSERT_EQ(
      legacy_test::any2any(dir_.path(), "-e VELLORAN_WIDTH=97:VELLORAN_HEIGHT=61 -i iraw env.irw env.ppm"),
      0);
  EXPECT_EQ(legacy_test::readPnm(in("env.ppm")).raster, px);
  // env.irw has no size file, so with no variables set the conversion must fail.
  EXPECT_NE(legacy_test::any2any(dir_.path(), "-i iraw env.irw none.ppm"), 0);
  SizeEnv both("97", "61");
  EXPECT_EQ(readAll(in("env.irw")), split(px));
}

TEST_F(RawRgb, WithoutASizeTheSizesAreListed) {
  // 30000 bytes are 10000 pixels, whose size list starts with 100 by 100.
  writeFile(in("r.irw"), std::string(30000, '\x01'));
  {
    SizeEnv none(nullptr, nullptr);
    DiagnosticCapture cap;
    EXPECT_EQ(readAll(in("r.irw")).size(), 0U);
    EXPECT_TRUE(cap.has(8, "Unable to find " + in("r.size") + "\n"));
    // The square, then the factor pairs from the root down.
    std::vector<std::string> listed;
    for (const auto& m : cap.messages())
      if (m.second.rfind("     ", 0) == 0) listed.push_back(m.second);
    ASSERT_GE(listed.size(), 3U);
    EXPECT_EQ(listed.front(), "       100 by   100\n");
    EXPECT_EQ(listed[1], "       125 by    80   or      80 by   125\n");
    // The last pair listed is 10000 by 1, the widest factor pair.
    EXPECT_EQ(listed.back(), "     10000 by     1   or       1 by 10000\n");
  }
  {
    // A width alone is not enough to open the file.
    SizeEnv onlyWidth("100", nullptr);
    DiagnosticCapture cap;
    EXPECT_EQ(readAll(in("r.irw")).size(), 0U);
  }
  SizeEnv none(nullptr, nullptr);
  writeFile(in("bad.irw"), std::string(30, '\x01'));
  writeFile(in("bad.size"), "-5 -5");
  writeFile(in("huge.irw"), std::string(30, '\x01'));
  // At 32767 × 32767 pixels the side file's size far exceeds the 30 bytes present.
  writeFile(in("huge.size"), "32767 32767");
  for (const char* name : {"bad.irw", "huge.irw", "r.irw", "missing.irw"}) {
    const int before = openFds();
    DiagnosticCapture cap;
    EXPECT_EQ(readAll(in(name)).size(), 0U) << name;
    EXPECT_EQ(openFds(), before) << name;
  }
}

TEST_F(RawRgb, WriterWritesPixelsAndSizeFiles) {
  SizeEnv none(nullptr, nullptr);
  const std::string px = frame(97, 61);
  std::string gray;
  // The gray values wrap through the char cast, e.g. pixel 24 gives 264 − 256 = 8.
  for (int i = 0; i < 97 * 61; ++i) gray.push_back(static_cast<char>(i * 11));
  writeFile(in("src.ppm"), "P6\n97 61\n255\n" + px);
  writeFile(in("src.pgm"), "P5\n97 61\n255\n" + gray);
  public_imagewrite* w = wrimg_initiraw(nullptr, nullptr, in("R.irw").c_str());
  ASSERT_NE(w, nullptr);
  // Both pages go through one writer. The gray page is written as three equal bytes per pixel, and
  // the second page gets its own size file, R.p2.size.
  for (const char* src : {"src.pgm", "src.ppm"}) {
    public_imageread* r = IrdOpen(in(src).c_str(), -4);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(IwrWriteFromFile(w, r, 0), 0) << src;
    IrdClose(r);
  }
  EXPECT_EQ(IwrClose(w), 0);
  std::string tripled;
  for (char g : gray) tripled += std::string(3, g);
  EXPECT_EQ(readFile(in("R.irw")), tripled + px);
  EXPECT_EQ(readFile(in("R.size")), "97 61\n");
  EXPECT_EQ(readFile(in("R.p2.size")), "97 61\n");
}

TEST_F(RawRgb, ShotDetectionFrameBecomesABmp) {
  // "-e VELLORAN_WIDTH=96:VELLORAN_HEIGHT=61 -i irw -o bmp" on a 96 x 61 frame.
  SizeEnv both("96", "61");
  const std::string px = frame(96, 61);
  writeFile(in("frame.irw"), px);
  public_imageread* r = IrdOpen(in("frame.irw").c_str(), IrdTypeIndex(nullptr, "irw"));
  ASSERT_NE(r, nullptr);
  public_imagewrite* w = IwrOpenFile(in("frame.bmp").c_str(), IwrTypeIndex(nullptr, "bmp"));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(IwrWriteFromFile(w, r, 0), 0);
  IwrClose(w);
  IrdClose(r);
  // 96 × 3 = 288 bytes per row is a multiple of 4, so rows carry no padding and the file is
  // exactly the pixels plus 26 header bytes.
  EXPECT_EQ(readFile(in("frame.bmp")).size(), 96U * 61 * 3 + 26);
  const std::string ppm = run("bmptopnm '" + in("frame.bmp") + "' 2>/dev/null");
  EXPECT_EQ(ppm, "P6\n96 61\n255\n" + px);
}

// Only the last path component loses its extension, so the dot in "a.b" is ignored and "c.d.irw"
// loses only ".irw".
TEST(RawRgbRoot, LastComponentOnly) {
  EXPECT_EQ(IrawRoot("x.irw"), "x");
  EXPECT_EQ(IrawRoot("/a.b/c"), "/a.b/c");
  EXPECT_EQ(IrawRoot("/a.b/c.d.irw"), "/a.b/c.d");
}

}  // namespace
