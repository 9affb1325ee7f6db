// iax_test.cpp: the IAX data set reader (through any2any and the reader API) and the
// writer (through its exported entry with a null row) on the data sets of
// make_iax_fixtures.py, whose members come from a PGM and netpbm's ppmtorgb3; the 16-bit
// sets' expected bytes are computed here from their values.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "iax.h"
#include "iax_int.h"
#include "iutprintf_int.h"
#include "legacy_test_util.h"
#include "velloran.h"

namespace {

using kmx::velloran::DiagnosticCapture;
using legacy_test::any2any;
using legacy_test::openFds;
using legacy_test::Page;
using legacy_test::readFile;
using legacy_test::readPnm;
using legacy_test::ScratchDir;

constexpr int W = 97;
constexpr int H = 61;

class Iax : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    ASSERT_TRUE(fixture_sets::made("make_iax_fixtures.py", dir_->path()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void TearDown() override {
    unsetenv("VELLORAN_WIDTH");
    unsetenv("VELLORAN_HEIGHT");
  }
  static std::string in(const std::string& name) { return dir_->file(name); }
  static Page page(const std::string& name) {
    image_transform t = legacy_test::noChange();
    return legacy_test::readFilePage(in(name), "iax1", 0, &t);
  }
  static std::string gray() { return readPnm(in("src.pgm")).raster; }
  static std::string channel(const char* ext) { return readPnm(in(std::string("src.") + ext)).raster; }
  // Bytes of 16-bit values stretched over 0 to 255, rows reversed when bottomUp.
  static std::string stretched(const std::vector<uint32_t>& v, int w, int h, bool bottomUp) {
    uint32_t lo = v[0];
    uint32_t hi = v[0];
    for (uint32_t x : v) {
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
    std::string out(v.size(), '\0');
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint32_t val = v[static_cast<size_t>((bottomUp ? h - 1 - y : y) * w + x)];
        out[static_cast<size_t>(y * w + x)] =
            static_cast<char>(std::lround((val - lo) * 255.0 / static_cast<double>(hi - lo)));
      }
    return out;
  }
  static std::vector<uint32_t> values(const std::string& file, size_t skip, bool big) {
    const std::string data = readFile(in(file));
    std::vector<uint32_t> v;
    for (size_t i = skip; i + 1 < data.size(); i += 2) {
      const auto a = static_cast<unsigned char>(data[i]);
      const auto b = static_cast<unsigned char>(data[i + 1]);
      if (big) {
        v.push_back(static_cast<uint32_t>(a << 8 | b));
      } else {
        uint16_t m = 0;
        std::memcpy(&m, data.data() + i, 2);
        v.push_back(m);
      }
    }
    return v;
  }
  static ScratchDir* dir_;
};
ScratchDir* Iax::dir_ = nullptr;

TEST_F(Iax, GrayDataSetsThroughAny2any) {
  const struct {
    const char* args;
    const char* env;
  } cases[] = {{"-i iax1 one/pic.iax1 one1.pgm", ""},
               {"-i iax1 one/pic one2.pgm", ""},
               {"-i iax1 widthonly/pic.iax1 w.pgm", ""},
               {"-i iax1 env/pic.iax1 e.pgm", "VELLORAN_WIDTH=97 VELLORAN_HEIGHT=61"}};
  for (const auto& c : cases) {
    std::string err;
    ASSERT_EQ(any2any(dir_->path(), c.args, &err, c.env), 0) << c.args << err;
    const std::string out = std::string(c.args).substr(std::string(c.args).rfind(' ') + 1);
    const legacy_test::Pnm p = readPnm(in(out));
    EXPECT_EQ(p.width, W) << c.args;
    EXPECT_EQ(p.height, H) << c.args;
    EXPECT_EQ(p.raster, gray()) << c.args;
  }
  // Without the size file and the variables the sizes are listed and nothing opens.
  DiagnosticCapture diag;
  EXPECT_FALSE(page("env/pic").ok);
  EXPECT_TRUE(diag.has(8, "      5917 by     1   or       1 by  5917\n"));
  EXPECT_TRUE(diag.has(4, "No unique IAX related file found. nfmt = 0\n"));
}

TEST_F(Iax, ColourSetAndMember) {
  ASSERT_EQ(any2any(dir_->path(), "-i iax1 rgb/pic rgb.ppm"), 0);
  const legacy_test::Pnm p = readPnm(in("rgb.ppm"));
  EXPECT_EQ(readPnm(in("src.ppm")).raster, p.raster);
  const Page pg = page("rgb/pic");
  ASSERT_TRUE(pg.ok);
  ASSERT_EQ(pg.nplanes, 3);
  EXPECT_EQ(pg.planes[0], channel("red"));
  EXPECT_EQ(pg.planes[1], channel("grn"));
  EXPECT_EQ(pg.planes[2], channel("blu"));
  // One member named alone, sized by the set's size file.
  const Page m = page("rgb/picG.iax1");
  ASSERT_TRUE(m.ok);
  ASSERT_EQ(m.nplanes, 1);
  EXPECT_EQ(m.planes[0], channel("grn"));
  // A blue member of another size: no colour set.
  EXPECT_FALSE(page("bluediff/pic").ok);
}

TEST_F(Iax, SixteenBitSetsAreStretched) {
  const std::string iax2 = stretched(values("iax2/d.iax2", 0, false), W, H, false);
  Page p = page("iax2/d");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.planes[0], iax2);
  EXPECT_EQ(static_cast<unsigned char>(p.planes[0][0]), 0);
  EXPECT_EQ(static_cast<unsigned char>(p.planes[0].back()), 255);
  // Values are unsigned: the same picture 40000 higher reads the same.
  p = page("high/d");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.planes[0], iax2);
  // All values equal: bytes 0.
  p = page("flat/d");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.planes[0], std::string(W * H, '\0'));
  // LTSTM (npts 256) and AFM: big-endian, bottom row first.
  p = page("ltstm/scan");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.final.width, 256);
  EXPECT_EQ(p.planes[0], stretched(values("ltstm/scan", 60, true), 256, 256, true));
  p = page("afm/probe");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.final.width, W);
  const size_t afmHeader = 26 + std::strlen("first line\nsecond\nthird one\n");
  EXPECT_EQ(p.planes[0], stretched(values("afm/probe", afmHeader, true), W, H, true));
}

TEST_F(Iax, DataSetEdgeCases) {
  DiagnosticCapture diag;
  struct Case {
    const char* name;
    bool opens;
  } cases[] = {{"fits/pic.iax1", true},    // 200 x 150 against 30000 bytes
               {"wrong/pic.iax1", false},  // 300 x 150 against 30000 bytes: no kind
               {"zero/pic.iax1", false},   // size "0 0"
               {"odd/d", false},           // IAX2 of odd size
               {"afmnolf/probe", false},   // AFM header lines without line feeds
               {"nothere/pic", false},     // no such data set
               {"one/p*c", false},         // wild cards
               {"meta/a b;touch pwned.iax1", true}};
  for (const auto& c : cases) {
    const int before = openFds();
    public_imageread* r = IrdOpen(in(c.name).c_str(), IrdTypeIndex(nullptr, "iax1"));
    EXPECT_EQ(r != nullptr, c.opens) << c.name;
    if (r != nullptr) IrdClose(r);
    EXPECT_EQ(openFds(), before) << c.name;
  }
  EXPECT_TRUE(diag.has(8, "This version of datafmt does not allow wild cards.\n"));
  // A member that does not hold the pixels of its size says so, as does one cut short.
  EXPECT_TRUE(diag.has(8, "IAX: " + in("wrong/pic.iax1") +
                              " holds 30000 bytes, not the 45000 of 300 x 150 pixels its size gives."));
  ASSERT_EQ(::mkdir(in("cut").c_str(), 0755), 0);
  legacy_test::writeFile(in("cut/d.iax2"), readFile(in("high/d.iax2")).substr(0, 2 * W * 20));
  legacy_test::writeFile(in("cut/d.size"), readFile(in("high/d.size")));
  EXPECT_EQ(IrdOpen(in("cut/d").c_str(), IrdTypeIndex(nullptr, "iax1")), nullptr);
  EXPECT_TRUE(diag.has(
      8, "IAX: " + in("cut/d.iax2") + " holds 3880 bytes, not the 11834 of 97 x 61 pixels its size gives."));
  EXPECT_FALSE(filtsys_test::fileExists(in("meta/pwned")));
  EXPECT_FALSE(filtsys_test::fileExists("pwned"));
  // A name of 300 characters is refused.
  const std::string longName = in(std::string(300, 'n') + ".iax1");
  EXPECT_EQ(IrdOpen(longName.c_str(), IrdTypeIndex(nullptr, "iax1")), nullptr);
  EXPECT_TRUE(diag.has(4, "Filename too long: " + longName.substr(0, longName.size() - 5) + "\n"));
  // Positioning rewinds the member.
  public_imageread* r = IrdOpen(in("one/pic").c_str(), IrdTypeIndex(nullptr, "iax1"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(legacy_test::readPage(r, 0).planes[0], gray());
  EXPECT_EQ(legacy_test::readPage(r, 0).planes[0], gray());
  IrdClose(r);
}

TEST_F(Iax, NameRoutines) {
  using kmx::velloran::iax::file_fullname;
  using kmx::velloran::iax::file_parseext;
  char full[kmx::velloran::iax::kNameMax];
  ASSERT_EQ(file_fullname("/a/b/../c/./d.iax1", full), 0);
  EXPECT_STREQ(full, "/a/c/./d.iax1");
  setenv("HOME", "/home/x", 1);
  ASSERT_EQ(file_fullname("~/p.iax1", full), 0);
  EXPECT_STREQ(full, "/home/x/p.iax1");
  std::string path, name, ext;
  ASSERT_EQ(file_parseext("/d/e/pic.IAX1", path, name, ext), 0);
  EXPECT_EQ(path, "/d/e/");
  EXPECT_EQ(name, "pic");
  EXPECT_EQ(ext, "IAX1");
  EXPECT_EQ(file_parseext(("/" + std::string(90, 'x')).c_str(), path, name, ext), -1);
  uint16_t v[2] = {0x0102, 0xA0B0};
  kmx::velloran::iax::swap_bytes(v, 2);
  EXPECT_EQ(v[0], 0x0201);
  EXPECT_EQ(v[1], 0xB0A0);
}

TEST_F(Iax, WriterMakesMembersAndSizeFiles) {
  mkdir(in("w").c_str(), 0755);
  const std::string out = in("w/out.iax1");
  ASSERT_EQ(legacy_test::writeThrough(in("src.ppm"),
                                      [&] { return wrimg_initiax1(nullptr, nullptr, out.c_str()); }, {0, 0}),
            0);
  EXPECT_EQ(readFile(in("w/outR.iax1")), channel("red"));
  EXPECT_EQ(readFile(in("w/outG.iax1")), channel("grn"));
  EXPECT_EQ(readFile(in("w/outB.iax1")), channel("blu"));
  EXPECT_EQ(readFile(in("w/out.size")), "97 61\n");
  EXPECT_EQ(readFile(in("w/outR.p2.iax1")), channel("red"));
  EXPECT_EQ(readFile(in("w/out.p2.size")), "97 61\n");
  // A gray page: one member; it reads back through the reader.
  mkdir(in("g").c_str(), 0755);
  ASSERT_EQ(legacy_test::writeThrough(
                in("src.pgm"), [&] { return wrimg_initiax1(nullptr, nullptr, in("g/gray.iax1").c_str()); }),
            0);
  EXPECT_EQ(readFile(in("g/gray.iax1")), gray());
  EXPECT_EQ(page("g/gray").planes[0], gray());
  // Neither a stream nor a name.
  EXPECT_EQ(wrimg_initiax1(nullptr, nullptr, nullptr), nullptr);
  // A member that cannot be created.
  EXPECT_EQ(legacy_test::writeThrough(
                in("src.pgm"), [&] { return wrimg_initiax1(nullptr, nullptr, in("nodir/x.iax1").c_str()); }),
            -7);
  // A short source: the last row padded with zero bytes.
  image_transform t{IMAGE_MODEL_GRAY, IMAGE_COMPRESS_NONE, 8, 10, 5, 100, 100, 1, 0};
  std::vector<unsigned char> buf(45, 7);
  public_imageread* r = IrdOpenMemory(buf.data(), 45, &t);
  ASSERT_NE(r, nullptr);
  public_imagewrite* w = wrimg_initiax1(nullptr, nullptr, in("g/short.iax1").c_str());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(IwrWriteFromFile(w, r, 0), 0);
  IwrClose(w);
  IrdClose(r);
  EXPECT_EQ(readFile(in("g/short.iax1")), std::string(45, '\7') + std::string(5, '\0'));
  EXPECT_EQ(readFile(in("g/short.size")), "10 5\n");
}

}  // namespace
