// cras_test.cpp: the compressed raster reader and writer, through the any2any command and
// the reader API, on files of make_cras_fixtures.py (Group 4 blocks from netpbm and
// libtiff), checked against the sources and libtiff's fax2tiff; and the bad inputs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cras_int.h"
#include "iutprintf_int.h"
#include "legacy_test_util.h"
#include "velloran.h"

namespace {

using kmx::velloran::DiagnosticCapture;
using legacy_test::any2any;
using legacy_test::openFds;
using legacy_test::Page;
using legacy_test::readFile;
using legacy_test::readFilePage;
using legacy_test::readPnm;
using legacy_test::run;
using legacy_test::ScratchDir;

// The fixture's suite shares one scratch directory, made once by the fixture script before any
// test runs. Every test reads and writes files in it by bare name, so the tests rely on the names
// that script produces.
class Cras : public ::testing::Test {
 protected:
  // If the fixture set is not made, the ASSERT records a fatal failure and returns from setup.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    ASSERT_TRUE(fixture_sets::made("make_cras_fixtures.py", dir_->path()));
  }
  // Deletes the directory object and clears the pointer, so that nothing keeps the old path after
  // the suite.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Maps a bare file name, such as "src.pbm", to its path inside the scratch directory.
  static std::string in(const std::string& name) { return dir_->file(name); }
  // Runs any2any in the scratch directory and returns its exit status, which the tests expect to
  // be 0 on success. When err is given, it is passed on to any2any.
  static int convert(const std::string& args, std::string* err = nullptr) {
    return any2any(dir_->path(), args, err);
  }
  // The width > 0 check keeps two unreadable files, both with empty rasters, from comparing equal.
  static bool samePixels(const std::string& a, const std::string& b) {
    const legacy_test::Pnm x = readPnm(in(a));
    const legacy_test::Pnm y = readPnm(in(b));
    return x.width > 0 && x.width == y.width && x.height == y.height && x.raster == y.raster;
  }
  // The suite owns this object; it is null outside the suite.
  static ScratchDir* dir_;
};
ScratchDir* Cras::dir_ = nullptr;

// The plane headers of a written file: (colour code, class, kind, length) per block, -1
// closing each page.
struct Block {
  // The colour code is read as a signed 16-bit value, so 0xffff becomes -1, the page-end marker.
  int code;
  // Byte 2 of the 8-byte plane header.
  int cls;
  // Byte 3 of the 8-byte plane header.
  int kind;
  // Built from two little-endian 16-bit halves at offsets 4 and 6.
  uint32_t len;
};
// Walks the file as pages. Each page is a 4-byte header of two 16-bit values, recorded into pages
// when it is given. Then come 8-byte plane headers, each followed by len data bytes, up to a -1
// header that carries none. Example: w8.cra, 97 by 61 gray, is 4 + 8 + 5917 + 8 bytes and yields
// {0, 2, 0, 5917} then {-1}.
std::vector<Block> blocksOf(const std::string& data, std::vector<std::pair<int, int>>* pages = nullptr) {
  std::vector<Block> out;
  size_t at = 0;
  // Casting each byte to unsigned char first keeps bytes of 0x80 and above from sign-extending
  // into the result.
  auto u16 = [&](size_t i) {
    return static_cast<unsigned>(static_cast<unsigned char>(data[i]) |
                                 (static_cast<unsigned char>(data[i + 1]) << 8));
  };
  // Trailing bytes too few for a page header (fewer than 4) are ignored.
  while (at + 4 <= data.size()) {
    if (pages != nullptr) pages->emplace_back(u16(at), u16(at + 2));
    at += 4;
    // A page cut before its -1 header simply ends here, once fewer than 8 bytes remain; no
    // terminator is added to out.
    while (at + 8 <= data.size()) {
      Block b{static_cast<int16_t>(u16(at)), static_cast<unsigned char>(data[at + 2]),
              static_cast<unsigned char>(data[at + 3]), u16(at + 4) | (u16(at + 6) << 16)};
      out.push_back(b);
      // A length running past the end pushes at beyond data.size(), so both loops stop after that
      // block is recorded.
      at += 8 + (b.code == -1 ? 0 : b.len);
      if (b.code == -1) break;
    }
  }
  return out;
}

// Page 1 is Group 4 and page 2 is RGB; both decode to their sources. Page 3 is a blank 40 by 30
// page.
TEST_F(Cras, ReadsGroup4RgbAndBlankPages) {
  ASSERT_EQ(convert("-# 1 three.cra p1.pbm"), 0);
  EXPECT_TRUE(samePixels("p1.pbm", "src.pbm"));
  ASSERT_EQ(convert("-# 2 three.cra p2.ppm"), 0);
  EXPECT_TRUE(samePixels("p2.ppm", "src.ppm"));
  ASSERT_EQ(convert("-# 3 three.cra p3.pbm"), 0);
  const legacy_test::Pnm blank = readPnm(in("p3.pbm"));
  EXPECT_EQ(blank.width, 40);
  EXPECT_EQ(blank.height, 30);
  // 40 one-bit pixels pack into 5 bytes per row, so 30 rows hold 150 zero bytes.
  EXPECT_EQ(blank.raster, std::string(5 * 30, '\0'));  // white

  public_imageread* r = IrdOpen(in("three.cra").c_str(), IrdTypeIndex(nullptr, "craster"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->pagecount, 3);
  // Every transform field is -1. The checks below then read the page descriptions as the reader
  // reports them: page 1 still Group 4, and page 3 uncompressed.
  const image_transform stored{-1, -1, -1, -1, -1, -1, -1, -1, -1};
  image_transform t = stored;
  IrdReplaceTransform(r, &t);
  image_page* pg = IrdPosition(r, 0);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->subtype, 1);
  EXPECT_EQ(pg->initials[0].format, IMAGE_COMPRESS_GROUP4);  // handed on still coded
  EXPECT_EQ(pg->initials[0].bitsPerSample, 1);
  EXPECT_EQ(pg->initials[0].photometric, 0);
  pg = IrdPosition(r, 1);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->subtype, 2);
  EXPECT_EQ(pg->initials[0].model, IMAGE_MODEL_RGB);
  pg = IrdPosition(r, 2);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->subtype, 99);
  EXPECT_EQ(pg->initials[0].format, IMAGE_COMPRESS_NONE);
  EXPECT_EQ(pg->initials[0].bitsPerSample, 1);
  IrdClose(r);
}

// planes.raw holds page 2's three planes back to back. Reading them interleaved must still give
// each plane its own bytes, which shows the reader keeps a separate place in each plane.
TEST_F(Cras, PlanesReadInAnyOrder) {
  const std::string planes = readFile(in("planes.raw"));
  // n is the length of one plane.
  const size_t n = planes.size() / 3;
  public_imageread* r = IrdOpen(in("three.cra").c_str(), IrdTypeIndex(nullptr, "craster"));
  ASSERT_NE(r, nullptr);
  // Page 2 read in turns of 1000 bytes: planes 2, 0, 1.
  image_transform t = legacy_test::noChange();
  IrdReplaceTransform(r, &t);
  ASSERT_NE(IrdPosition(r, 1), nullptr);
  std::string got[3];
  std::vector<unsigned char> buf(1000);
  // Another round runs only while some plane returned a full 1000 bytes. Example: a 2500-byte
  // plane reads 1000, 1000 and then 500, and the third read no longer asks for more.
  for (bool more = true; more;) {
    more = false;
    for (int p : {2, 0, 1}) {
      // The plane is switched before every read, in the order 2, 0, 1.
      ASSERT_NE(IrdSetPlane(r, p), nullptr);
      const int32_t k = IrdRead(r, buf.data(), 1000);
      if (k > 0) got[p].append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(k));
      if (k == 1000) more = true;
    }
  }
  IrdClose(r);
  for (int p = 0; p < 3; ++p) EXPECT_EQ(got[p], planes.substr(p * n, n)) << p;
}

// Each case pairs a page size in sizes.cra with the resolutions the reader reports. The horizontal
// value is also checked against cras::resolution called directly.
TEST_F(Cras, ResolutionsFollowThePageSize) {
  struct Case {
    int w, h, hres, vres;
  } cases[] = {{1728, 2200, 203, 196}, {2480, 3508, 400, 400}, {2400, 3200, 300, 300}, {2030, 2640, 240, 240},
               {1728, 1100, 203, 98},  {900, 1000, 200, 200},  {800, 1000, 100, 100},  {800, 1200, 200, 200}};
  public_imageread* r = IrdOpen(in("sizes.cra").c_str(), IrdTypeIndex(nullptr, "craster"));
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->pagecount, 8);
  for (int k = 0; k < 8; ++k) {
    const Case& c = cases[k];
    image_transform t = legacy_test::noChange();
    IrdReplaceTransform(r, &t);
    image_page* pg = IrdPosition(r, k);
    ASSERT_NE(pg, nullptr) << k;
    EXPECT_EQ(pg->initials[0].width, c.w);
    EXPECT_EQ(pg->initials[0].hres, c.hres) << c.w << " x " << c.h;
    EXPECT_EQ(pg->initials[0].vres, c.vres) << c.w << " x " << c.h;
    int16_t h = 0;
    int16_t v = 0;
    // resolution fills h and v by reference from the width and height alone.
    kmx::velloran::cras::resolution(c.w, c.h, h, v);
    EXPECT_EQ(h, c.hres);
  }
  IrdClose(r);
}

TEST_F(Cras, PageKindsOfTheFormat) {
  // CMYK: six planes, slots 3 to 5 all reading the Black block.
  Page p = readFilePage(in("cmyk.cra"), "craster", 0, nullptr);
  public_imageread* r = IrdOpen(in("cmyk.cra").c_str(), IrdTypeIndex(nullptr, "craster"));
  ASSERT_NE(r, nullptr);
  image_transform t = legacy_test::noChange();
  IrdReplaceTransform(r, &t);
  image_page* pg = IrdPosition(r, 0);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->initials[0].model, IMAGE_MODEL_CMYK);
  EXPECT_EQ(pg->nplanes, 6);
  // The last byte of each 8-byte plane; slots 3 to 5 all repeat the Black block's 40.
  const unsigned char want[6] = {10, 20, 30, 40, 40, 40};
  for (int k = 0; k < 6; ++k) {
    unsigned char buf[16] = {};
    ASSERT_NE(IrdSetPlane(r, k), nullptr);
    // The 16-byte buffer lets a plane longer than 8 bytes show up as a count above 8.
    EXPECT_EQ(IrdRead(r, buf, 16), 8) << k;
    EXPECT_EQ(buf[7], want[k]) << k;
  }
  IrdClose(r);

  // One Red block alone is the page's one plane.
  p = readFilePage(in("onered.cra"), "craster", 0, nullptr);
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.planes.size(), 1u);
  EXPECT_EQ(p.planes[0], std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));

  // An unknown colour code fills no slot and is reported.
  DiagnosticCapture diag;
  p = readFilePage(in("badcolour.cra"), "craster", 0, nullptr);
  // The message is reported at level 8.
  EXPECT_TRUE(diag.has(8, "Invalid craster color plane (9) found\n"));
  ASSERT_TRUE(p.ok);
  // The slot the bad code would have filled reads as 8 zero bytes.
  EXPECT_EQ(p.planes[0], std::string(8, '\0')) << "the empty red slot";
  // An unknown compression cannot be converted.
  EXPECT_NE(convert("badcomp.cra badcomp.pgm"), 0);
}

TEST_F(Cras, WrittenFilesReadBack) {
  ASSERT_EQ(convert("src.pbm w1.cra"), 0);
  ASSERT_EQ(convert("-c 10 src.pgm w8.cra"), 0);
  ASSERT_EQ(convert("src.ppm w24.cra"), 0);
  const struct {
    const char* file;
    const char* src;
    // Blocks are listed in file order; the 24-bit file writes colour codes 4, 2 and 1.
    std::vector<std::vector<int>> blocks;  // code, class, kind
  } cases[] = {{"w1", "src.pbm", {{0, 1, 4}}},
               {"w8", "src.pgm", {{0, 2, 0}}},
               {"w24", "src.ppm", {{4, 2, 3}, {2, 2, 3}, {1, 2, 3}}}};
  for (const auto& c : cases) {
    const std::string file = std::string(c.file) + ".cra";
    std::vector<std::pair<int, int>> pages;
    const std::vector<Block> blocks = blocksOf(readFile(in(file)), &pages);
    // One more block than listed: the -1 header that closes the page.
    ASSERT_EQ(blocks.size(), c.blocks.size() + 1) << c.file;
    ASSERT_EQ(pages.size(), 1u);
    // The page header holds the sources' width 97 and height 61.
    EXPECT_EQ(pages[0], std::make_pair(97, 61));
    for (size_t k = 0; k < c.blocks.size(); ++k) {
      EXPECT_EQ(blocks[k].code, c.blocks[k][0]) << c.file;
      EXPECT_EQ(blocks[k].cls, c.blocks[k][1]) << c.file;
      EXPECT_EQ(blocks[k].kind, c.blocks[k][2]) << c.file;
    }
    const Block& end = blocks.back();
    EXPECT_EQ(end.code, -1);
    EXPECT_EQ(end.cls, 0);
    EXPECT_EQ(end.kind, 0);
    // Builds the read-back name, for example "w1" + "." + "pbm" taken from "src.pbm".
    const std::string back = std::string(c.file) + "." + (std::string(c.src).substr(4));
    ASSERT_EQ(convert(file + " " + back), 0) << c.file;
    EXPECT_TRUE(samePixels(back, c.src)) << c.file;
  }
  // The uncompressed gray block holds the PGM's raster, stored with 0 white.
  const std::string w8 = readFile(in("w8.cra"));
  const std::string gray = readPnm(in("src.pgm")).raster;
  // One page header, one plane header, the raw gray bytes and the 8-byte terminator, so the gray
  // block is stored with no compression.
  ASSERT_EQ(w8.size(), 4 + 8 + gray.size() + 8);
  // Offset 12 is the first data byte, after the 4-byte page header and the 8-byte plane header.
  // Its value is inverted: 255 minus the gray byte.
  EXPECT_EQ(static_cast<unsigned char>(w8[12]), 255 - static_cast<unsigned char>(gray[0]));

  // The Group 4 block decodes with libtiff's fax2tiff to the bitmap (fax2tiff adds one
  // white row after the end-of-block code, as it does for libtiff's own Group 4 strips).
  const std::string w1 = readFile(in("w1.cra"));
  const std::vector<Block> blocks = blocksOf(w1);
  // The block's data start at offset 12 and run for the length given in its plane header.
  legacy_test::writeFile(in("w1.g4"), w1.substr(12, blocks[0].len));
  int status = 0;
  // -X 97 gives fax2tiff the row width. pamcut -bottom 60 keeps rows 0 to 60, which is 61 rows,
  // and drops the extra white row.
  run("cd '" + dir_->path() +
          "' && fax2tiff -4 -M -X 97 -o w1.tif w1.g4 2>&1 && tifftopnm w1.tif 2>/dev/null | pamcut -bottom "
          "60 > w1tiff.pbm",
      &status);
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(samePixels("w1tiff.pbm", "src.pbm"));

  // Every page appended to one file.
  ASSERT_EQ(convert("three.cra all.cra"), 0);
  public_imageread* r = IrdOpen(in("all.cra").c_str(), IrdTypeIndex(nullptr, "craster"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->pagecount, 3);
  IrdClose(r);
}

// The 1000-byte memory source is shorter than the page its transform describes. The writer returns
// -8, but the file still holds the 1000 bytes read and a closing -1 header.
TEST_F(Cras, ShortSourceEndsThePageWithMinus8) {
  image_transform t{IMAGE_MODEL_GRAY, IMAGE_COMPRESS_NONE, 8, 100, 50, 100, 100, 1, 0};
  std::vector<unsigned char> buf(1000, 0x55);
  public_imageread* r = IrdOpenMemory(buf.data(), 1000, &t);
  ASSERT_NE(r, nullptr);
  public_imagewrite* w = IwrOpenFile(in("short.cra").c_str(), IwrTypeIndex(nullptr, "craster"));
  ASSERT_NE(w, nullptr);
  // Uncompressed output makes the block length equal to the bytes read, which is 1000.
  w->wrwant.format = IMAGE_COMPRESS_NONE;
  EXPECT_EQ(IwrWriteFromFile(w, r, 0), -8);
  IwrClose(w);
  IrdClose(r);
  const std::vector<Block> blocks = blocksOf(readFile(in("short.cra")));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].len, 1000u);
  EXPECT_EQ(blocks[1].code, -1);
}

// A file cut inside a block fails the page: decoded, Group 4 data say the row they end before;
// copied as stored (a Group 4 page to TIFF), and zero-run data, whose decoder fills the rest
// of the plane with zeros, fail where the file ends inside the block.
TEST_F(Cras, FilesCutInsideABlockFail) {
  const std::string g4 = readFile(in("src.g4"));
  std::string zeroRuns;
  // 61 rows of 3 bytes make 183 bytes. Half of that, 91 bytes, is where the cut file ends, as the
  // expected message says.
  for (int y = 0; y < 61; ++y) zeroRuns += std::string("\x7f\x00\x0b", 3);  // a byte, then 12 zero bytes
  // Builds a one-page file: a page header for 97 by 61, then a plane header with code 0, the given
  // class and kind, and a 4-byte little-endian length, then the block. No -1 header follows.
  const auto page = [](const std::string& block, int kind, int cls) {
    std::string out = {97, 0, 61, 0, 0, 0, static_cast<char>(cls), static_cast<char>(kind)};
    for (int i = 0; i < 4; ++i) out += static_cast<char>((block.size() >> (8 * i)) & 0xff);
    return out + block;
  };
  // Keeps the 12 header bytes plus the first half of the block.
  legacy_test::writeFile(in("g4cut.cra"), page(g4, 4, 1).substr(0, 12 + g4.size() / 2));
  legacy_test::writeFile(in("zcut.cra"), page(zeroRuns, 1, 0).substr(0, 12 + zeroRuns.size() / 2));
  const struct {
    const char* args;
    const char* first;  // the start of the first line the command says
    const char* part;   // what that line holds after it
  } cases[] = {
      {"g4cut.cra cut.pbm", "CRASTER row ", ": the Group 4 data end before this row\n"},
      {"g4cut.cra cut.tif", "CRASTER: the file ends inside the page's coded data, after ",
       " bytes of them\n"},
      {"zcut.cra cut.pbm", "CRASTER: the file ends inside the page's coded data, after 91 bytes of them\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string err;
    // Every case exits with status 8.
    EXPECT_EQ(convert(c.args, &err), 8);
    // Takes the first stderr line with its newline. With no newline, find gives npos, so npos + 1
    // wraps to 0 and the line is empty.
    const std::string first = err.substr(0, err.find('\n') + 1);
    // rfind with position 0 tests whether the line starts with the expected text.
    EXPECT_EQ(first.rfind(c.first, 0), 0u) << err;
    EXPECT_NE(first.find(c.part), std::string::npos) << err;
    const std::string args = c.args;
    // The output name is the last word of args, and a failed conversion leaves no such file.
    EXPECT_FALSE(filtsys_test::fileExists(in(args.substr(args.rfind(' ') + 1))));
  }
}

// Each file either fails to open or opens and then fails or succeeds in reading page 0. Neither
// path may leave a file descriptor open.
TEST_F(Cras, BadInputIsRefusedOrShort) {
  DiagnosticCapture diag;
  struct Case {
    const char* file;
    bool opens;
    bool positions;
  } cases[] = {{"cuthead.cra", true, false},
               {"cutdata.cra", true, true},
               {"pastend.cra", true, true},
               {"many.cra", true, true},
               {"huge.cra", true, false}};
  for (const auto& c : cases) {
    // Counting open descriptors before and after each case catches one left open by a refused open
    // or a failed read.
    const int before = openFds();
    public_imageread* r = IrdOpen(in(c.file).c_str(), IrdTypeIndex(nullptr, "craster"));
    ASSERT_EQ(r != nullptr, c.opens) << c.file;
    if (r != nullptr) {
      const Page p = legacy_test::readPage(r, 0);
      EXPECT_EQ(p.ok, c.positions) << c.file;
      IrdClose(r);
    }
    EXPECT_EQ(openFds(), before) << c.file;
  }
  bool capped = false;
  // At least one diagnostic must start with the 64-plane cap message for many.cra.
  for (const auto& m : diag.messages()) capped |= m.second.rfind("More than 64 planes in page 0", 0) == 0;
  EXPECT_TRUE(capped);
  // A file cut in its first plane header has no page (none made up blank), and says where.
  EXPECT_TRUE(diag.has(8, "CRASTER page 1: the file ends in a plane header (offset 4)"));
  // Only checks that the command returns a status other than -1 on the cut data.
  EXPECT_NE(convert("cutdata.cra cut.pbm"), -1);  // no crash
}

}  // namespace
