// sgi_test.cpp: the SGI image routines, reader and writer, called through their exported
// entries with a null row, against netpbm's pnmtosgi and sgitopnm on the fixtures of
// make_sgi_fixtures.py, and the bad inputs of each.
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
#include "sgi.h"
#include "velloran.h"

namespace {

using filtsys_test::readFile;
using filtsys_test::ScratchDir;
using kmx::velloran::DiagnosticCapture;
using legacy_test::openFds;
using legacy_test::rasterOf;
using legacy_test::run;

// The fixture pictures are 97 by 61 pixels, so one plane holds kW * kH = 5917 bytes.
constexpr int kW = 97;
constexpr int kH = 61;

std::string readPlane(public_imageread* r, int plane) {
  std::string out;
  if (IrdSetPlane(r, plane) == nullptr) return out;
  // 777 is not a multiple of the 97-byte row, so these reads end part way through rows.
  unsigned char buf[777];
  int32_t n = 0;
  while ((n = IrdRead(r, buf, sizeof buf)) > 0) out.append(reinterpret_cast<char*>(buf), n);
  return out;
}

std::vector<std::string> split(const std::string& rgb) {
  std::vector<std::string> out(3);
  // Interleaved bytes go to planes by position mod 3: bytes 0, 3, 6 go to red and 1, 4, 7 to
  // green.
  for (size_t i = 0; i < rgb.size(); ++i) out[i % 3].push_back(rgb[i]);
  return out;
}

class SgiFormat : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    ASSERT_TRUE(fixture_sets::made("make_sgi_fixtures.py", dir_->path()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string in(const std::string& name) { return dir_->file(name); }

  // Returns an empty vector if the file does not open, or one string for each of page 0's planes,
  // and closes the reader either way.
  static std::vector<std::string> planes(const std::string& name) {
    std::vector<std::string> out;
    public_imageread* r = index_sgirgbfile(nullptr, in(name).c_str());
    if (r == nullptr) return out;
    image_page* pg = IrdPosition(r, 0);
    if (pg != nullptr)
      for (int p = 0; p < pg->nplanes; ++p) out.push_back(readPlane(r, p));
    IrdClose(r);
    return out;
  }

  static int writeSgi(const std::string& from, const std::string& to, int pages = 1) {
    return legacy_test::writeThrough(
        from, [&] { return wrimg_initsgirgb(nullptr, nullptr, to.c_str()); },
        std::vector<int>(static_cast<size_t>(pages), 0));
  }

  static ScratchDir* dir_;
};
ScratchDir* SgiFormat::dir_ = nullptr;

TEST_F(SgiFormat, NetpbmFilesOfEitherOrderReadAsTheirSources) {
  const std::vector<std::string> rgb = split(rasterOf(readFile(in("src.ppm")), 3));
  const std::string g = rasterOf(readFile(in("src.pgm")), 3);
  const std::vector<std::string> gray{g, g, g};
  // "" and ".le" select the two byte orders and ".rle" and ".verb" the two ways of storing rows,
  // so a single source is checked through four files.
  for (const char* order : {"", ".le"}) {
    for (const char* storage : {".rle", ".verb"}) {
      EXPECT_EQ(planes(std::string("src.ppm") + storage + order + ".sgi"), rgb) << storage << order;
      // A gray SGI file reads back as three planes, each equal to the gray raster.
      EXPECT_EQ(planes(std::string("src.pgm") + storage + order + ".sgi"), gray) << storage << order;
    }
  }
  // 16-bit values deliver their high byte.
  const std::string ramp = rasterOf(readFile(in("ramp16.pgm")), 3);
  std::string high;
  // Sixteen-bit PGM samples store their high byte first, so the even-numbered bytes are the high
  // bytes the reader is expected to deliver.
  for (size_t i = 0; i < ramp.size(); i += 2) high.push_back(ramp[i]);
  for (const char* name : {"ramp16.sgi", "ramp16.le.sgi", "ramp16.verb.sgi", "ramp16.verb.le.sgi"})
    EXPECT_EQ(planes(name), std::vector<std::string>({high, high, high})) << name;
  // The format gives its one page for any page number.
  public_imageread* r = index_sgirgbfile(nullptr, in("src.ppm.rle.sgi").c_str());
  ASSERT_NE(r, nullptr);
  // A single-image file accepts page 5 as well as page 0.
  EXPECT_NE(r->filepos(r, 5), nullptr);
  IrdClose(r);
}

TEST_F(SgiFormat, FourChannelFileHasThreePlanes) {
  // The fourth channel is dropped, so the planes match the three RGB channels of src.ppm.
  EXPECT_EQ(planes("four.sgi"), split(rasterOf(readFile(in("src.ppm")), 3)));
  public_imageread* r = index_sgirgbfile(nullptr, in("four.sgi").c_str());
  ASSERT_NE(r, nullptr);
  ASSERT_NE(IrdPosition(r, 0), nullptr);
  unsigned char buf[8];
  // The reader refuses plane 3 with -1 rather than delivering the fourth channel's data.
  EXPECT_EQ(r->fileread(r, buf, 8, 3), -1);
  IrdClose(r);
}

TEST_F(SgiFormat, TwoReadersAtOnceCloseInEitherOrder) {
  for (int order = 0; order < 2; ++order) {
    public_imageread* a = index_sgirgbfile(nullptr, in("src.ppm.rle.sgi").c_str());
    public_imageread* b = index_sgirgbfile(nullptr, in("src.pgm.verb.sgi").c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(IrdPosition(a, 0), nullptr);
    ASSERT_NE(IrdPosition(b, 0), nullptr);
    const std::string a0 = readPlane(a, 0);
    const std::string b2 = readPlane(b, 2);
    public_imageread* first = order == 0 ? a : b;
    public_imageread* second = order == 0 ? b : a;
    // After the first reader closes, the other reader must still position and deliver a full plane
    // of 97 * 61 = 5917 bytes.
    IrdClose(first);
    ASSERT_NE(IrdPosition(second, 0), nullptr);
    EXPECT_EQ(readPlane(second, 1).size(), static_cast<size_t>(kW * kH));
    IrdClose(second);
    EXPECT_EQ(a0, split(rasterOf(readFile(in("src.ppm")), 3))[0]);
    EXPECT_EQ(b2, rasterOf(readFile(in("src.pgm")), 3));
  }
}

TEST_F(SgiFormat, WrittenFilesAreBigEndianAndReadByNetpbm) {
  for (const char* src : {"src.ppm", "src.pgm"}) {
    const std::string out = in(std::string("ours_") + src + ".sgi");
    ASSERT_EQ(writeSgi(in(src), out), 0) << src;
    const std::string f = readFile(out);
    ASSERT_GT(f.size(), 512U);
    // Both sources are expected to produce the same 12-byte header prefix, so the gray source is
    // also written with three channels, as the check on the gray raster split three ways shows.
    EXPECT_EQ(f.substr(0, 12), std::string("\x01\xDA\x01\x01\x00\x03\x00\x61\x00\x3D\x00\x03", 12)) << src;
    int status = 0;
    // netpbm's sgitopnm must accept the file with status 0, and its output must rebuild the
    // source's raster.
    const std::string ppm = run("sgitopnm '" + out + "' 2>/dev/null", &status);
    EXPECT_EQ(status, 0) << src;
    const std::string raster = rasterOf(ppm, 3);
    if (std::strcmp(src, "src.ppm") == 0) {
      EXPECT_EQ(raster, rasterOf(readFile(in(src)), 3));
      EXPECT_EQ(planes("ours_src.ppm.sgi"), split(raster));
    } else {
      const std::string g = rasterOf(readFile(in(src)), 3);
      EXPECT_EQ(split(raster), std::vector<std::string>({g, g, g}));
    }
  }
  // A second page returns 0 and leaves the file as the first page wrote it.
  ASSERT_EQ(writeSgi(in("src.ppm"), in("two.sgi"), 2), 0);
  // The second page leaves the output byte-for-byte equal to the one-page file.
  EXPECT_EQ(readFile(in("two.sgi")), readFile(in("ours_src.ppm.sgi")));
  // No name, no writer; a file that cannot be created gives -7.
  EXPECT_EQ(wrimg_initsgirgb(nullptr, nullptr, nullptr), nullptr);
  // A path under a missing directory cannot be created, and writeThrough reports -7 for it.
  EXPECT_EQ(writeSgi(in("src.ppm"), in("no/such/dir.sgi")), -7);
}

TEST(SgiRoutines, RunLengthPacketsRoundTrip) {
  struct Case {
    int n;
    bool equal;
  };
  // Runs of equal values and runs of differing values are both tried, at lengths around the
  // 126-value packet limit and beyond it.
  const Case cases[] = {{1, true},   {2, true},    {3, true},  {127, true},
                        {128, true}, {127, false}, {2, false}, {300, false}};
  for (int obpp = 1; obpp <= 2; ++obpp) {
    for (const Case& c : cases) {
      std::vector<unsigned short> row(static_cast<size_t>(c.n));
      for (int i = 0; i < c.n; ++i)
        row[i] = static_cast<unsigned short>(c.equal ? 7 : (i * 13) % 200 + (i % 2));
      // The routines' buffer size: the worst case of the coder, 2n + 2 units.
      std::vector<unsigned short> rle(static_cast<size_t>(2 * c.n + 2), 0xEEEE);
      const int units = img_rle_compact(row.data(), 2, rle.data(), obpp, c.n);
      ASSERT_GT(units, 0);
      ASSERT_LE(units, 2 * c.n + 1);
      // Packets never above 126 values.
      const auto* b = reinterpret_cast<const unsigned char*>(rle.data());
      for (int i = 0; i < units;) {
        // With obpp 1 the output is read as bytes and with 2 as unsigned shorts; the low 7 bits
        // are the count and the high bit marks literal data.
        const unsigned v = obpp == 1 ? b[i] : rle[i];
        const unsigned count = v & 0x7F;
        EXPECT_LE(count, 126U);
        if (count == 0) break;
        // A literal packet takes its header and then count values; a run takes its header and a
        // single value; a count of 0 ends the data.
        i += (v & 0x80) != 0 ? 1 + static_cast<int>(count) : 2;
      }
      std::vector<unsigned short> back(static_cast<size_t>(c.n), 0);
      // The expander is given the data length as units * obpp and must fill exactly n values for
      // the row to match the original.
      EXPECT_EQ(img_rle_expand(rle.data(), obpp, back.data(), 2, static_cast<long>(units) * obpp, c.n), c.n);
      EXPECT_EQ(back, row) << c.n << " " << c.equal << " " << obpp;
    }
  }
  // 128 equal values: a packet of 126 and one of 2.
  std::vector<unsigned short> row(128, 9);
  unsigned char rle[300];
  ASSERT_EQ(img_rle_compact(row.data(), 2, rle, 1, 128), 5);
  // 128 equal values of 9 are written as a run of 126, a run of 2, and the terminating 0, giving 5
  // bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rle), 5), std::string("\x7E\x09\x02\x09\x00", 5));
  // Packets that expand past the row or the data are refused.
  const unsigned char over[] = {0x05, 1, 0};
  unsigned short out[4];
  EXPECT_EQ(img_rle_expand(over, 1, out, 2, 3, 4), -1);
  // 0x83 announces a literal of 3 values, but only 2 bytes of data follow, so this is refused too.
  const unsigned char lit[] = {0x83, 1};
  EXPECT_EQ(img_rle_expand(lit, 1, out, 2, 2, 4), -1);
}

TEST_F(SgiFormat, SeekPastTheLastRowIsRefused) {
  IMAGE* im = iopen(in("src.ppm.rle.sgi").c_str(), "r", 0, 0, 0, 0, 0);
  ASSERT_NE(im, nullptr);
  DiagnosticCapture cap;
  // ysize is one past the last row, so seeking there fails and reports at level 8.
  EXPECT_EQ(img_seek(im, im->ysize, 0), -1);
  EXPECT_TRUE(cap.has(8, "imglib: row number out of range\n"));
  std::vector<unsigned short> row(im->xsize);
  // Channels 0 to 2 exist in this three-channel file, so channel 3 returns -1, while channel 2
  // returns a full row of kW values.
  EXPECT_EQ(getrow(im, row.data(), 0, 3), -1);
  EXPECT_EQ(getrow(im, row.data(), 0, 2), kW);
  EXPECT_EQ(iclose(im), 0);
}

// A file cut short is refused at its open (the picture is loaded there), and the person
// converting is told the row of the picture and the channel where the data end: channels
// are stored one after another, rows bottom first (a verbatim file of 97 x 61 pixels cut
// 10 rows and 5 bytes into its second channel ends in row 51 of the picture).
TEST_F(SgiFormat, FilesCutShortSayTheRowTheirDataEndIn) {
  const std::string verbatim = readFile(in("src.ppm.verb.sgi"));
  const std::string rle = readFile(in("src.ppm.rle.sgi"));
  const struct {
    std::string bytes;
    const char* told;  // the line's start
  } cases[] = {
      {verbatim.substr(0, 512 + kW * kH + kW * 10 + 5),
       "SGI row 51: the data end in this row (stored bottom up, channel 2)"},
      {verbatim.substr(0, 512 + kW * 30), "SGI row 31: the data end before this row (stored bottom up)"},
      {rle.substr(0, rle.size() * 2 / 3), "SGI row "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.told);
    legacy_test::writeFile(in("short.sgi"), c.bytes);
    DiagnosticCapture cap;
    EXPECT_EQ(index_sgirgbfile(nullptr, in("short.sgi").c_str()), nullptr);
    std::string all;
    for (const auto& m : cap.messages()) all += m.second + "|";
    // The message must start with the expected text and also contain " data end ".
    EXPECT_TRUE(cap.hasStarting(8, c.told, " data end ")) << all;
  }
}

TEST_F(SgiFormat, BadFilesAreRefusedWithNothingLeftOpen) {
  // The list includes src.ppm, a PPM and not an SGI file, and missing.sgi, which does not exist;
  // each must give a null reader and leave the open descriptor count unchanged.
  for (const char* name :
       {"huge.sgi", "dim7.sgi", "rowpast.sgi", "rowsize.sgi", "rowstart.sgi", "expand.sgi", "literal.sgi",
        "cut.sgi", "tables_cut.sgi", "badmagic.sgi", "missing.sgi", "src.ppm"}) {
    const int before = openFds();
    DiagnosticCapture cap;
    EXPECT_EQ(index_sgirgbfile(nullptr, in(name).c_str()), nullptr) << name;
    EXPECT_EQ(openFds(), before) << name;
  }
}

}  // namespace
