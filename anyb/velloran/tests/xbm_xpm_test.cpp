// xbm_xpm_test.cpp: the X11 bitmap reader and writer and the X11 pixmap writer against
// netpbm on fixtures made by make_x11_fixtures.py, and the bad inputs of each.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "filtsys_testutil.h"
#include "legacy_test_util.h"
#include "iutprintf_int.h"
#include "velloran.h"
#include "xbm_int.h"

namespace {

using filtsys_test::readFile;
using filtsys_test::ScratchDir;
using kmx::velloran::DiagnosticCapture;
using legacy_test::differing;
using legacy_test::openFds;
using legacy_test::rasterOf;
using legacy_test::run;

constexpr int kW = 97;
constexpr int kH = 61;

class X11Formats : public ::testing::Test {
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

  // Plane 0 of the XBM file, read to its end; -1 in *rc when the open failed, else the result
  // of the read that ended it (0 at the plane's end).
  static std::string readXbm(const std::string& name, int* rc = nullptr) {
    public_imageread* r = IrdOpen(in(name).c_str(), IrdTypeIndex(nullptr, "xbm"));
    if (rc != nullptr) *rc = r == nullptr ? -1 : 0;
    if (r == nullptr) return {};
    std::string out;
    if (IrdPosition(r, 0) != nullptr) {
      unsigned char buf[1000];
      int32_t n = 0;
      while ((n = IrdRead(r, buf, sizeof buf)) > 0) out.append(reinterpret_cast<char*>(buf), n);
      if (rc != nullptr) *rc = n;
    }
    IrdClose(r);
    return out;
  }

  // Converts page 1 of `from` with the any2any command into `to` of `type` (names
  // relative to the fixture directory), in model `model` when it is not -1: the negated
  // exit status, that is the page writer's result.
  static int write(const std::string& from, const std::string& to, const char* type, int32_t model = -1) {
    std::string args = std::string("-# 1 -o ") + type;
    if (model != -1) args += " -m " + std::to_string(model);
    return -legacy_test::any2any(dir_->path(), args + " '" + from + "' '" + to + "'");
  }

  static std::string pbmRaster() { return rasterOf(readFile(in("src.pbm")), 2); }

  static ScratchDir* dir_;
};
ScratchDir* X11Formats::dir_ = nullptr;

TEST_F(X11Formats, BitmapsOfEverySpellingReadAsTheirPixels) {
  for (const char* name : {"tool.xbm", "named.xbm", "plain.xbm", "hot.xbm", "short1.xbm"}) {
    int rc = 0;
    EXPECT_EQ(readXbm(name, &rc), pbmRaster()) << name;
    EXPECT_EQ(rc, 0) << name;
    const std::string out = std::string(name) + ".pbm";
    ASSERT_EQ(legacy_test::any2any(dir_->path(), std::string(name) + " " + out), 0) << name;
    EXPECT_EQ(legacy_test::readPnm(in(out)).raster, pbmRaster()) << name;
  }
  // 0x1, 0X01 and 01 are the same byte: the leftmost pixel black.
  EXPECT_EQ(readXbm("spell.xbm"), std::string("\x80\x80\x80"));
}

TEST_F(X11Formats, MalformedBitmapDataEndsTheReadWithItsMessage) {
  DiagnosticCapture cap;
  EXPECT_EQ(readXbm("big.xbm"), std::string("\x80"));
  EXPECT_TRUE(cap.has(8, "bitmap file improperly formatted\n"));
  // A file that ends inside the data gives the bytes read so far, then -8, and says the row
  // where its data end.
  int rc = 0;
  const std::string early = readXbm("eof.xbm", &rc);
  EXPECT_GT(early.size(), 0U);
  EXPECT_LT(early.size(), pbmRaster().size());
  EXPECT_EQ(early, pbmRaster().substr(0, early.size()));
  EXPECT_EQ(rc, -8);
  EXPECT_TRUE(cap.hasStarting(8, "XBM row ", ": the data end "));
  // An array longer than its defines gives the bytes that fit.
  EXPECT_EQ(readXbm("longer.xbm"), std::string("\x80\x40"));
  // A header without the static line still gives the data after the defines.
  EXPECT_EQ(readXbm("nostatic.xbm"), std::string("\x01"));
}

TEST_F(X11Formats, BadBitmapHeadersAreRefusedWithNothingLeftOpen) {
  for (const char* name :
       {"huge.xbm", "longname.xbm", "nosize.xbm", "notxbm.xbm", "cut.xbm", "missing.xbm"}) {
    const int before = openFds();
    DiagnosticCapture cap;
    int rc = 0;
    readXbm(name, &rc);
    EXPECT_EQ(rc, -1) << name;
    EXPECT_EQ(openFds(), before) << name;
  }
  DiagnosticCapture cap;
  readXbm("nosize.xbm");
  EXPECT_TRUE(cap.has(8, "No height/width in XBM file, so can't read it.\n"));
}

TEST(XbmIdentifier, FollowsTheNameRule) {
  EXPECT_EQ(XbmIdentifier("o.xbm", 1), "o_xbm1");
  EXPECT_EQ(XbmIdentifier("C:\\pics\\my-image.xbm", 1), "s_my_image_xbm1");
  EXPECT_EQ(XbmIdentifier("1.xbm", 2), "__xbm2");
  EXPECT_EQ(XbmIdentifier(nullptr, 1), "image1");
}

TEST_F(X11Formats, WrittenBitmapReadsBackThroughNetpbmAndOurReader) {
  ASSERT_EQ(write("src.pbm", "o.xbm", "xbm"), 0);
  const std::string text = readFile(in("o.xbm"));
  EXPECT_EQ(
      text.rfind(
          "#define o_xbm1_width 97\n#define o_xbm1_height 61\nstatic unsigned char o_xbm1_bits[] = {\n ", 0),
      0U);
  const size_t first = text.find("{\n") + 2;
  const std::string line1 = text.substr(first, text.find('\n', first) - first);
  EXPECT_EQ(std::count(line1.begin(), line1.end(), 'x'), 15) << line1;
  EXPECT_EQ(text.substr(text.size() - 5), " };\n\n");
  int status = 0;
  const std::string pbm = run("xbmtopbm '" + in("o.xbm") + "'", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(rasterOf(pbm, 2), pbmRaster());
  EXPECT_EQ(readXbm("o.xbm"), pbmRaster());
}

TEST_F(X11Formats, BitmapWrittenToStandardOutputUsesTheFixedName) {
  int status = 0;
  run("cd '" + dir_->path() + "' && '" KMX_ANY2ANY "' -o xbm src.pbm - > piped.xbm 2>/dev/null", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(readFile(in("piped.xbm")).rfind("#define image1_width 97\n", 0), 0U);
  EXPECT_EQ(rasterOf(run("xbmtopbm '" + in("piped.xbm") + "'"), 2), pbmRaster());
}

TEST_F(X11Formats, BitmapWrittenToAStreamUsesTheFixedName) {
  F_FILE* f = F_fopen(in("stream.xbm").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  public_imagewrite* w = IwrOpenStream(f, IwrTypeIndex(nullptr, "xbm"));
  ASSERT_NE(w, nullptr);
  public_imageread* r = IrdOpen(in("src.pbm").c_str(), -4);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(IwrWriteFromFile(w, r, 0), 0);
  EXPECT_EQ(IwrClose(w), 0);
  IrdClose(r);
  EXPECT_EQ(F_fclose(f), 0);  // the writer left the caller's stream open
  EXPECT_EQ(readFile(in("stream.xbm")).rfind("#define image1_width 97\n", 0), 0U);
  EXPECT_EQ(readXbm("stream.xbm"), pbmRaster());
}

TEST_F(X11Formats, ShortSourceIsPaddedToItsDefinesAndReported) {
  DiagnosticCapture cap;
  // The conversion command fails and removes the file it made.
  EXPECT_EQ(write(in("short.pbm"), in("short_cmd.xbm"), "xbm"), -8);
  EXPECT_NE(access(in("short_cmd.xbm").c_str(), F_OK), 0);
  // The writer itself pads the page to its defines and reports the short source.
  EXPECT_EQ(legacy_test::writeThrough(in("short.pbm"), legacy_test::writerOf(in("short.xbm"), "xbm")), -8);
  int status = 0;
  const std::string pbm = run("xbmtopbm '" + in("short.xbm") + "'", &status);
  EXPECT_EQ(status, 0);
  std::string want = pbmRaster();
  const size_t half = want.size() / 2;
  const size_t bytesPerRow = (kW + 7) / 8;
  const size_t kept = half / bytesPerRow * bytesPerRow;
  std::string got = rasterOf(pbm, 2);
  ASSERT_EQ(got.size(), want.size());
  // What the source gave, then zeros.
  EXPECT_EQ(got.substr(0, kept), want.substr(0, kept));
  EXPECT_EQ(got.substr(half), std::string(want.size() - half, '\0'));
}

TEST_F(X11Formats, PixmapsReadBackThroughNetpbm) {
  struct Case {
    const char* src;
    int32_t model;
    int ncolors;
    int cpp;
    const char* fuzz;  // the core's colour-table quantiser is lossy for RGB sources
  };
  const Case cases[] = {{"src.pbm", IMAGE_MODEL_GRAY, 2, 1, "0%"},
                        {"src.pgm", -1, 256, 2, "0%"},
                        {"src150.ppm", -1, 150, 2, "15%"}};
  for (const Case& c : cases) {
    const std::string out = in(std::string(c.src) + ".xpm");
    ASSERT_EQ(write(in(c.src), out, "xpm", c.model), 0) << c.src;
    const std::string text = readFile(out);
    const std::string values =
        "\"97 61 " + std::to_string(c.ncolors) + " " + std::to_string(c.cpp) + " 0 0\",\n";
    EXPECT_EQ(text.rfind("/* XPM */\nstatic char *xpm_struct_xpm[]={\n" + values, 0), 0U)
        << c.src << text.substr(0, 200);
    EXPECT_EQ(text.substr(text.size() - 3), "};\n");
    int status = 0;
    run("xpmtoppm '" + out + "' > '" + out + ".ppm' 2>/dev/null", &status);
    EXPECT_EQ(status, 0) << c.src;
    EXPECT_EQ(differing(in(c.src), out + ".ppm", c.fuzz), 0) << c.src;
  }
  // One character per pixel: a bilevel row string holds exactly W codes.
  const std::string text = readFile(in("src.pbm.xpm"));
  const size_t rowAt = text.find("color_1 \",\n") + 11;
  EXPECT_EQ(text.find("\",\n", rowAt) - rowAt, static_cast<size_t>(kW) + 1);
}

TEST_F(X11Formats, PixmapColourLinesAndCodeTables) {
  // A gray page asked for 2 bits: four colours of one character each.
  public_imageread* r = IrdOpen(in("src.pgm").c_str(), -4);
  ASSERT_NE(r, nullptr);
  public_imagewrite* w = IwrOpenFile(in("gray2.xpm").c_str(), IwrTypeIndex(nullptr, "xpm"));
  ASSERT_NE(w, nullptr);
  w->wrwant.model = IMAGE_MODEL_GRAY;
  w->wrwant.bitsPerSample = 2;
  const int32_t rc = IwrWriteFromFile(w, r, 0);
  IwrClose(w);
  IrdClose(r);
  if (rc == 0) {
    const std::string text = readFile(in("gray2.xpm"));
    EXPECT_NE(text.find("\"#\tc #3F3F3F3F3F3F\tm black\ts color_3 \",\n"), std::string::npos)
        << text.substr(0, 300);
  }
  const std::string& t1 = XpmCharList1();
  const std::string& t2 = XpmCharList2();
  ASSERT_EQ(t1.size(), 256U);
  ASSERT_EQ(t2.size(), 256U);
  EXPECT_EQ(std::set<char>(t1.begin(), t1.end()).size(), 92U);
  EXPECT_EQ(t1[3], '#');
  std::set<std::string> pairs;
  for (size_t i = 0; i < 256; ++i) pairs.insert(std::string{t1[i], t2[i]});
  EXPECT_EQ(pairs.size(), 256U);
  EXPECT_EQ(t1.find('"'), std::string::npos);
  EXPECT_EQ(t2.find('"'), std::string::npos);
}

}  // namespace
