// xwd_test.cpp: the X11 window dump reader and writer, called through their exported
// entries with a null row, against netpbm's pnmtoxwd and xwdtopnm on the fixtures of
// make_x11_fixtures.py, and the bad inputs of each.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filtsys_testutil.h"
#include "legacy_test_util.h"
#include "iutprintf_int.h"
#include "velloran.h"
#include "x11formats.h"

namespace {

using filtsys_test::readFile;
using filtsys_test::ScratchDir;
using kmx::velloran::DiagnosticCapture;
using legacy_test::differing;
using legacy_test::openFds;
using legacy_test::rasterOf;
using legacy_test::run;

// Up to `limit` bytes of the selected plane.
std::string readPlane(public_imageread* r, int plane, size_t limit = 1U << 24) {
  std::string out;
  if (IrdSetPlane(r, plane) == nullptr) return out;
  unsigned char buf[700];
  while (out.size() < limit) {
    const auto want = static_cast<int32_t>(std::min<size_t>(sizeof buf, limit - out.size()));
    const int32_t n = IrdRead(r, buf, want);
    if (n <= 0) break;
    out.append(reinterpret_cast<char*>(buf), n);
    if (n < want) break;
  }
  return out;
}

class XwdFormat : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    ASSERT_TRUE(fixture_sets::made("make_x11_fixtures.py", dir_->path()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string in(const std::string& name) { return dir_->file(name); }

  // The planes of a dump as the reader delivers them (photometric as wanted).
  static std::vector<std::string> planes(const std::string& name, int16_t photometric = -1) {
    std::vector<std::string> out;
    public_imageread* r = index_xwdfile(nullptr, in(name).c_str());
    if (r == nullptr) return out;
    image_transform t{-1, -1, -1, -1, -1, -1, -1, photometric, -1};
    IrdReplaceTransform(r, &t);
    image_page* pg = IrdPosition(r, 0);
    if (pg != nullptr)
      for (int p = 0; p < pg->nplanes; ++p) out.push_back(readPlane(r, p));
    IrdClose(r);
    return out;
  }

  // The three planes of a pixmap's raster.
  static std::vector<std::string> split(const std::string& rgb) {
    std::vector<std::string> out(3);
    for (size_t i = 0; i < rgb.size(); ++i) out[i % 3].push_back(rgb[i]);
    return out;
  }

  static int writeXwd(const std::string& from, const std::string& to, int16_t bits = -1) {
    return legacy_test::writeThrough(from, [&] {
      public_imagewrite* w = wrimg_initxwd(nullptr, nullptr, to.c_str());
      if (w != nullptr) w->wrwant.bitsPerSample = bits;
      return w;
    });
  }

  static ScratchDir* dir_;
};
ScratchDir* XwdFormat::dir_ = nullptr;

TEST_F(XwdFormat, NetpbmDumpsReadAsTheirSources) {
  // DirectColor pixels through the masks, PseudoColor through the map.
  for (const char* src : {"src.ppm", "src150.ppm"}) {
    const std::vector<std::string> got = planes(std::string(src) + ".xwd");
    EXPECT_EQ(got, split(rasterOf(readFile(in(src)), 3))) << src;
  }
  const std::string gray = rasterOf(readFile(in("src.pgm")), 3);
  EXPECT_EQ(planes("src.pgm.xwd"), std::vector<std::string>({gray, gray, gray}));
  // The bitmap's map says 0 is white: 1 bits black, as in the bitmap.
  EXPECT_EQ(planes("src.pbm.xwd", 0), std::vector<std::string>({rasterOf(readFile(in("src.pbm")), 2)}));
}

TEST_F(XwdFormat, PaddedRowsMapAndPlaneOrder) {
  DiagnosticCapture cap;
  public_imageread* r = index_xwdfile(nullptr, in("padded.xwd").c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(cap.has(4, "Colormap entry 5(100,0,0) may be truncated.\n"));
  EXPECT_TRUE(cap.has(4, "Pixel value (16) too large at index 16\n"));
  ASSERT_NE(IrdPosition(r, 0), nullptr);
  // Planes read 2, 0, 2 continue where each stopped; padding skipped in every plane.
  std::string b = readPlane(r, 2, 4);
  const std::string red = readPlane(r, 0);
  b += readPlane(r, 2);
  IrdClose(r);
  std::string wantR;
  std::string wantB;
  for (int i = 0; i < 15; ++i) {
    const int v = i % 16;
    wantR.push_back(static_cast<char>(v == 5 ? 0 : v));  // entry 5 holds 100: its top byte is 0
    wantB.push_back(static_cast<char>(v == 5 ? 0 : 255 - v));
  }
  EXPECT_EQ(red, wantR);
  EXPECT_EQ(b, wantB);
  // The same dump with a big-endian header reads the same.
  EXPECT_EQ(planes("padded_be.xwd"), planes("padded.xwd"));
}

TEST_F(XwdFormat, BadDumpsAreRefusedOrShortWithNothingLeftOpen) {
  for (const char* name :
       {"hs_small.xwd", "hs_big.xwd", "nomap.xwd", "bpp7.xwd", "bpp64.xwd", "bpl_small.xwd", "cut.xwd",
        "src.pbm", "missing.xwd", "ncolors_huge.xwd", "ncolors_past_end.xwd"}) {
    const int before = openFds();
    DiagnosticCapture cap;
    EXPECT_EQ(index_xwdfile(nullptr, in(name).c_str()), nullptr) << name;
    EXPECT_EQ(openFds(), before) << name;
  }
  // A dump cut short delivers the rows it holds, and says where its data end.
  DiagnosticCapture cap;
  const std::vector<std::string> got = planes("short.xwd");
  ASSERT_EQ(got.size(), 3U);
  EXPECT_LT(got[0].size(), 15U);
  EXPECT_TRUE(cap.hasStarting(8, "XWD row ", ": the data end "));
}

TEST_F(XwdFormat, ColourMapIsBoundByThePixelsAndTheFile) {
  // Colour records beyond the file's end are refused with a message before any map is made.
  {
    DiagnosticCapture cap;
    EXPECT_EQ(index_xwdfile(nullptr, in("ncolors_huge.xwd").c_str()), nullptr);
    EXPECT_TRUE(
        cap.has(8, "XWD colour map of 2147483648 records is longer than the 228 bytes left in the file.\n"));
  }
  // A record naming a pixel past the map's own records would size the map beyond the dump.
  {
    DiagnosticCapture cap;
    EXPECT_EQ(index_xwdfile(nullptr, in("map_past_records32.xwd").c_str()), nullptr);
    EXPECT_TRUE(
        cap.has(8, "XWD colour map record 16 names pixel 2147483647, beyond the map's 17 records.\n"));
  }
  // A declared map larger than its pixels can index reads as the map its records give.
  struct Row {
    const char* dump;
    const char* same_as;
  };
  for (const Row& row :
       {Row{"entries_huge8.xwd", "entries16.xwd"}, Row{"im_entries_huge.xwd", "im.xwd"},
        Row{"entries16_32.xwd", "entries16.xwd"}, Row{"true32_far_records.xwd", "true32.xwd"}}) {
    const std::vector<std::string> got = planes(row.dump);
    ASSERT_EQ(got.size(), 3U) << row.dump;
    EXPECT_EQ(got, planes(row.same_as)) << row.dump;
  }
  // ImageMagick's dump holds the source's pixels.
  EXPECT_EQ(planes("im.xwd"), split(rasterOf(readFile(in("src.ppm")), 3)));
}

TEST_F(XwdFormat, WrittenDumpsReadThroughNetpbmAndOurReader) {
  for (const char* src : {"src.ppm", "src.pgm", "src.pbm", "src150.ppm"}) {
    const std::string out = in(std::string("ours_") + src + ".xwd");
    ASSERT_EQ(writeXwd(in(src), out), 0) << src;
    int status = 0;
    run("xwdtopnm '" + out + "' > '" + out + ".pnm' 2>/dev/null", &status);
    EXPECT_EQ(status, 0) << src;
    // The gray map holds i x 256: within one level.
    EXPECT_EQ(differing(in(src), out + ".pnm", std::strcmp(src, "src.pgm") == 0 ? "0.5%" : "0%"), 0) << src;
  }
  const std::string rgb = readFile(in("ours_src.ppm.xwd"));
  uint32_t f[25];
  std::memcpy(f, rgb.data(), sizeof f);
  EXPECT_EQ(f[14], 0xFF0000U);
  EXPECT_EQ(f[15], 0xFF00U);
  EXPECT_EQ(f[16], 0xFFU);
  EXPECT_EQ(f[19], 0U);       // no colour records
  EXPECT_EQ(f[12], 4U * 97);  // bytes_per_line
  EXPECT_EQ(planes("ours_src.ppm.xwd"), split(rasterOf(readFile(in("src.ppm")), 3)));
  EXPECT_EQ(planes("ours_src.pbm.xwd", 0), std::vector<std::string>({rasterOf(readFile(in("src.pbm")), 2)}));
}

TEST_F(XwdFormat, FourBitPagesAreWrittenAsOneBit) {
  DiagnosticCapture cap;
  EXPECT_EQ(writeXwd(in("src.pgm"), in("four.xwd"), 4), 0);
  EXPECT_TRUE(cap.has(4, "BitsPerSample of 4 not supported.  Using 1 BPS\n"));
  uint32_t f[25];
  const std::string text = readFile(in("four.xwd"));
  ASSERT_GE(text.size(), sizeof f);
  std::memcpy(f, text.data(), sizeof f);
  EXPECT_EQ(f[11], 1U);
  EXPECT_EQ(f[12], (97U + 7) / 8);
}

TEST_F(XwdFormat, ShortSourceEndsThePageWithMinus8) {
  EXPECT_EQ(writeXwd(in("short.pbm"), in("shortsrc.xwd")), -8);
}

}  // namespace
