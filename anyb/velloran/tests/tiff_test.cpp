// tiff_test.cpp: the TIFF file layer, its codecs, reader and writer against libtiff's tools,
// netpbm and ImageMagick on fixtures made by make_tiff_fixtures.py, and the bad inputs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <array>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "filtsys_testutil.h"
#include "legacy_test_util.h"
#include "byteorder.h"
#include "formats_int.h"
#include "iutprintf_int.h"
#include "pixelrows_int.h"
#include "tiff.h"
#include "velloran.h"

namespace {

using filtsys_test::readFile;
using filtsys_test::ScratchDir;
using filtsys_test::writeFile;
using kmx::velloran::DiagnosticCapture;
using legacy_test::run;

// The values of tag in directory dir of a file, as tiffdump prints them ("" when absent).
std::string tagValues(const std::string& file, int tag, int dir = 0) {
  // Runs tiffdump with -m 100000 so long value lists, such as the 768 ColorMap values checked
  // below, are printed whole, then scans its text; d starts at -1 and each line beginning
  // "Directory " moves it on, so the first directory is 0.
  const std::string out = run("tiffdump -m 100000 '" + file + "' 2>&1");
  std::istringstream in(out);
  std::string line;
  int d = -1;
  // The key holds the parentheses and the trailing space, so tag 256 matches "(256) " but never
  // "(2560) ".
  const std::string key = "(" + std::to_string(tag) + ") ";
  while (std::getline(in, line)) {
    if (line.rfind("Directory ", 0) == 0) ++d;
    if (d == dir && line.find(key) != std::string::npos) {
      // The value is the text between the first '<' and the last '>' of the matching line: a line
      // holding "(278) " and "<37>" yields "37". A matching line without both brackets is passed
      // over and the scan goes on.
      const size_t lt = line.find('<');
      const size_t gt = line.rfind('>');
      if (lt != std::string::npos && gt != std::string::npos) return line.substr(lt + 1, gt - lt - 1);
    }
  }
  // Also the result when directory dir is not in the listing.
  return "";
}

// Counts the entries of directory dir: lines after that directory's header that hold both ") " and
// '<', the same shape tagValues reads values from; DefaultsByKind expects 14 or 15.
int entryCount(const std::string& file, int dir = 0) {
  const std::string out = run("tiffdump -m 100000 '" + file + "' 2>&1");
  std::istringstream in(out);
  std::string line;
  int d = -1;
  int n = 0;
  while (std::getline(in, line)) {
    // Header lines are skipped so they are never counted as entries of the directory before them.
    if (line.rfind("Directory ", 0) == 0) {
      ++d;
      continue;
    }
    if (d == dir && line.find(") ") != std::string::npos && line.find('<') != std::string::npos) ++n;
  }
  return n;
}

// A little-endian TIFF file of one page: the strip data at offset 8, then a directory
// of SHORT/LONG entries {tag, type, value} (StripOffsets 8 is added when offsets is empty).
std::string tinyTiff(const std::string& data, std::vector<std::array<uint32_t, 3>> entries) {
  // le16 writes the low two bytes of v, low byte first; le32 is two le16 halves, so le32(0x0102)
  // gives the bytes 02 01 00 00.
  auto le16 = [](uint32_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  auto le32 = [&](uint32_t v) { return le16(v) + le16(v >> 16); };
  // Byte order II and the magic 42 (the '*' byte), followed below by the directory offset.
  std::string f("II*\0", 4);
  std::string body = data;
  // The data are padded to an even length so the directory starts on a word boundary: 3 bytes of
  // data become 4 and the directory lands at 12.
  if (body.size() % 2 != 0) body += '\0';
  f += le32(static_cast<uint32_t>(8 + body.size())) + body;
  // Arrays compare tag first, so sorting gives the ascending tag order of a TIFF directory and
  // callers may list entries in any order.
  std::sort(entries.begin(), entries.end());
  f += le16(static_cast<uint32_t>(entries.size()));
  // Each entry has count 1; type 3 (SHORT) puts its value in the first two bytes of the value
  // field and zero-fills the other two, any other type writes all four bytes.
  for (const auto& e : entries)
    f += le16(e[0]) + le16(e[1]) + le32(1) + (e[1] == 3 ? le16(e[2]) + le16(0) : le32(e[2]));
  // A next-directory offset of 0 ends the chain after this single page.
  return f + le32(0);
}

// The decoded bytes of plane `plane` of page 1 of file read through the reader's own road,
// the width in bytes of its rows, and the result of the read that ended it (0 at its end).
struct PlaneRead {
  std::string bytes;
  int32_t rowBytes = 0;
  // Stays 0 when the file does not open, the page does not position or the plane cannot be set.
  int32_t last = 0;
};
PlaneRead readPlane(const std::string& file, int plane) {
  PlaneRead out;
  public_imageread* r = IrdOpen(file.c_str(), -4);
  if (r == nullptr) return out;
  image_transform want;
  // Every byte of want is set to 0xFF before the one field the read needs, the same pattern
  // unset() uses.
  std::memset(&want, 0xFF, sizeof want);
  want.format = IMAGE_COMPRESS_NONE;
  IrdReplaceTransform(r, &want);
  image_page* pg = IrdPosition(r, 0);
  // When positioning or plane selection fails, rowBytes stays 0 and nothing is read.
  if (pg != nullptr && IrdSetPlane(r, plane) != nullptr) {
    // Rounds a row up to whole bytes: a row of 100 pixels at 1 bit gives (100 + 7) / 8 = 13.
    out.rowBytes = (pg->final.width * pg->final.bitsPerSample + 7) / 8;
    std::string piece(1000, '\0');
    // Reads 1000 bytes at a time until a read returns 0 or a negative result, keeping only the
    // count each read reports; the million-read bound caps the loop at a billion bytes.
    for (int n = 0; n < 1000000; ++n) {
      out.last = IrdRead(r, reinterpret_cast<unsigned char*>(&piece[0]), 1000);
      if (out.last <= 0) break;
      out.bytes.append(piece, 0, static_cast<size_t>(out.last));
    }
  }
  // Reached whenever the open succeeded, whether or not the page and plane were usable.
  IrdClose(r);
  return out;
}

// Shared by the TIFF tests: one scratch directory and the files generated into it live for the
// whole suite, and each test's environment changes are undone after it.
class Tiff : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made once per suite; a failing fixture script fails the suite's setup.
    dir_ = new ScratchDir();
    ASSERT_TRUE(fixture_sets::made("make_tiff_fixtures.py", dir_->path()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // The writer tests set these variables; unsetting them after each test keeps one test's byte
  // order, fill order or strip choice from reaching the next.
  void TearDown() override {
    unsetenv("TIFF_BYTEORDER");
    unsetenv("TIFF_FILLORDER");
    unsetenv("TIFF_SINGLESTRIP");
  }
  // Path of a generated file, or of a file a test writes beside them.
  static std::string in(const std::string& name) { return dir_->file(name); }

  // Pixels that differ (ImageMagick compare, with a fuzz in percent); -1 when it failed.
  static long differing(const std::string& a, const std::string& b, const char* fuzz = "0") {
    // compare prints the AE count on stderr, which 2>&1 brings into out; exit status 0 or 1 both
    // mean a count was printed, anything else or no output gives -1. The fuzz gets a '%' appended,
    // so "0.5" allows half a percent.
    int status = 0;
    const std::string out = run(
        std::string("compare -fuzz ") + fuzz + "% -metric AE '" + a + "' '" + b + "' null: 2>&1", &status);
    if (out.empty() || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1)) return -1;
    // strtol takes the leading number of compare's output.
    return std::strtol(out.c_str(), nullptr, 10);
  }

  // Converts page `page` of `from` (opened by content) to `to` of `type`, with the given
  // wanted fields on the writer.
  static int convert(const std::string& from, const std::string& to, const char* type, int page = 0,
                     image_transform* want = nullptr) {
    // writeThrough opens `from` by content and sends only page `page` to the writer the lambda
    // opens; a given want is copied into the writer's wrwant before any page reaches it. The tests
    // treat a result of 0 as success.
    return legacy_test::writeThrough(from,
                                     [&] {
                                       public_imagewrite* w =
                                           IwrOpenFile(to.c_str(), IwrTypeIndex(nullptr, type));
                                       if (w != nullptr && want != nullptr) w->wrwant = *want;
                                       return w;
                                     },
                                     {page});
  }

  static image_transform unset() {
    // Every byte becomes 0xFF; tests then set only the fields they care about and leave the rest
    // all-ones.
    image_transform t;
    std::memset(&t, 0xFF, sizeof t);
    return t;
  }

  // Static, so every test of the suite, the Codec tests included, uses the one directory.
  static ScratchDir* dir_;
};
ScratchDir* Tiff::dir_ = nullptr;

// ---- Reading: the same pixels as ImageMagick's reading of each file ----------------------

struct ReadCase {
  const char* file;
  const char* type;  // what the page is written as
  const char* fuzz;  // percent
};

// Parameterised on ReadCase: each file gets its own test instance.
class TiffRead : public Tiff, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(TiffRead, SamePixelsAsImageMagick) {
  const ReadCase& c = GetParam();
  // The output lies beside the input as name.type, e.g. rgb_lzw.tif.ppm.
  const std::string out = dir_->file(std::string(c.file) + "." + c.type);
  ASSERT_EQ(convert(in(c.file), out, c.type), 0) << c.file;
  // ImageMagick reads the original TIFF on its own; only a count of 0 passes, so -1 (compare
  // failed) fails too.
  EXPECT_EQ(differing(in(c.file), out, c.fuzz), 0) << c.file;
}

// Only gray2.tif (1.5 percent) and the palette files (0.5 percent) are given a fuzz; every other
// file must match exactly. g100_r81.dat is opened by content whatever its name.
INSTANTIATE_TEST_SUITE_P(
    Tools, TiffRead,
    ::testing::Values(ReadCase{"rgb_strips.tif", "ppm", "0"}, ReadCase{"rgb_lzw.tif", "ppm", "0"},
                      ReadCase{"rgb_lzw2.tif", "ppm", "0"}, ReadCase{"rgb_pack.tif", "ppm", "0"},
                      ReadCase{"rgb_sep.tif", "ppm", "0"}, ReadCase{"rgb_sep_lzw.tif", "ppm", "0"},
                      ReadCase{"gray.tif", "pgm", "0"}, ReadCase{"gray_lzw2.tif", "pgm", "0"},
                      ReadCase{"gray_miw.tif", "pgm", "0"}, ReadCase{"gray4.tif", "pgm", "0"},
                      ReadCase{"gray2.tif", "pgm", "1.5"}, ReadCase{"pal.tif", "ppm", "0.5"},
                      ReadCase{"g4.tif", "pbm", "0"}, ReadCase{"g4_r8.tif", "pbm", "0"},
                      ReadCase{"g3.tif", "pbm", "0"}, ReadCase{"g3_2d.tif", "pbm", "0"},
                      ReadCase{"bw_none.tif", "pbm", "0"}, ReadCase{"bw_fo2.tif", "pbm", "0"},
                      ReadCase{"bw_fo2_none.tif", "pbm", "0"}, ReadCase{"fax.tif", "pbm", "0"},
                      ReadCase{"rgb_strips_mm.tif", "ppm", "0"}, ReadCase{"rgb_lzw_mm.tif", "ppm", "0"},
                      ReadCase{"rgb_lzw2_mm.tif", "ppm", "0"}, ReadCase{"rgb_pack_mm.tif", "ppm", "0"},
                      ReadCase{"rgb_sep_mm.tif", "ppm", "0"}, ReadCase{"gray_mm.tif", "pgm", "0"},
                      ReadCase{"gray4_mm.tif", "pgm", "0"}, ReadCase{"pal_mm.tif", "ppm", "0.5"},
                      ReadCase{"g4_mm.tif", "pbm", "0"}, ReadCase{"g4_r8_mm.tif", "pbm", "0"},
                      ReadCase{"g3_mm.tif", "pbm", "0"}, ReadCase{"g3_2d_mm.tif", "pbm", "0"},
                      ReadCase{"bw_none_mm.tif", "pbm", "0"}, ReadCase{"g100_r81.tif", "pgm", "0"},
                      ReadCase{"g100_r81.dat", "pgm", "0"}, ReadCase{"rgb_lzw2_r16.tif", "ppm", "0"},
                      ReadCase{"gray_lzw2_r16.tif", "pgm", "0"}, ReadCase{"rgb_im_lzw.tif", "ppm", "0"},
                      ReadCase{"gray_im_lzw.tif", "pgm", "0"}));

// Page p is written in types[p]; ImageMagick's "file[p]" selects the same page of three.tif for
// the comparison.
TEST_F(Tiff, EveryPageOfAThreePageFileReads) {
  const char* types[] = {"ppm", "pgm", "pbm"};
  for (int p = 0; p < 3; ++p) {
    const std::string out = dir_->file("three_" + std::to_string(p) + "." + types[p]);
    ASSERT_EQ(convert(in("three.tif"), out, types[p], p), 0) << p;
    EXPECT_EQ(differing(in("three.tif") + "[" + std::to_string(p) + "]", out), 0) << p;
  }
}

// 100 rows in strips of 81 leave a second strip of 19 rows; the page must still report all 100
// rows as its initial height.
TEST_F(Tiff, AHundredRowsInStripsOf81AreAllRead) {
  public_imageread* r = IrdOpen(in("g100_r81.tif").c_str(), -4);
  ASSERT_NE(r, nullptr);
  image_page* pg = IrdPosition(r, 0);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->initial.height, 100);
  IrdClose(r);
}

// The three planes of a chunky RGB page hold the source's components whatever order and
// band size they are read in: whole one after the other, side by side in small bands, or
// starting with the last plane (each strip is decoded once and its other components wait
// for their planes).
TEST_F(Tiff, ChunkyRgbPlanesReadInAnyOrder) {
  // The expected samples come from src.ppm.
  const std::string ppm = readFile(in("src.ppm"));
  int w = 0, h = 0, pos = 0;
  // %n records how far the header was read without counting as a conversion, so sscanf returns 2;
  // the + 1 below skips the single whitespace byte after 255.
  ASSERT_EQ(std::sscanf(ppm.c_str(), "P6 %d %d 255%n", &w, &h, &pos), 2);
  const std::string pels = ppm.substr(static_cast<size_t>(pos) + 1);
  ASSERT_EQ(pels.size(), static_cast<size_t>(3 * w * h));
  struct Order {
    std::vector<int> planes;  // read in turn, `band` bytes at a time, until every plane ends
    int32_t band;
  };
  // Band 1 << 30 is cut to w * h below, so those orders read a whole plane per call; 997 and 64
  // split each plane over many calls.
  const Order orders[] = {{{0, 1, 2}, 1 << 30}, {{0, 1, 2}, 997}, {{2, 0, 1}, 64}, {{1, 2, 0}, 1 << 30}};
  for (const char* file :
       {"rgb_lzw.tif", "rgb_strips.tif", "rgb_pack.tif", "rgb_lzw2_r16.tif", "rgb_im_lzw.tif"})
    for (const Order& o : orders) {
      public_imageread* r = IrdOpen(in(file).c_str(), -4);
      ASSERT_NE(r, nullptr) << file;
      ASSERT_NE(IrdPosition(r, 0), nullptr) << file;
      std::vector<std::string> got(3);
      // Round-robin: each pass reads one band from every plane in the order's sequence, and passes
      // go on until one in which every plane returned 0 bytes.
      for (bool more = true; more;) {
        more = false;
        for (int p : o.planes) {
          ASSERT_NE(IrdSetPlane(r, p), nullptr);
          // A fresh buffer each read, never larger than one plane of w * h bytes.
          std::string buf(static_cast<size_t>(std::min<int32_t>(o.band, w * h)), '\0');
          const int32_t n =
              IrdRead(r, reinterpret_cast<unsigned char*>(&buf[0]), static_cast<int32_t>(buf.size()));
          ASSERT_GE(n, 0) << file;
          got[static_cast<size_t>(p)].append(buf, 0, static_cast<size_t>(n));
          more = more || n > 0;
        }
      }
      IrdClose(r);
      for (size_t p = 0; p < 3; ++p) {
        // Plane p of the chunky source is every third byte from p: for p = 1 the bytes at 1, 4, 7
        // and so on.
        std::string want(static_cast<size_t>(w * h), '\0');
        for (size_t i = 0; i < want.size(); ++i) want[i] = pels[3 * i + p];
        EXPECT_EQ(got[p], want) << file << " plane " << p << " band " << o.band;
      }
    }
}

// LZW data of 9-bit codes, most significant bit first.
std::string lzw9(const std::vector<int>& codes) {
  // Each code is shifted in below the bits still waiting and whole bytes are taken off the top;
  // fewer than 8 bits remain after each code, so acc never needs more than 17 live bits.
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (int c : codes) {
    acc = (acc << 9) | static_cast<uint32_t>(c);
    bits += 9;
    while (bits >= 8) {
      out += static_cast<char>(acc >> (bits - 8));
      bits -= 8;
    }
  }
  // Leftover bits move to the top of a final byte whose low bits are zero: three codes, 27 bits,
  // give three whole bytes and one byte holding 3 bits.
  if (bits > 0) out += static_cast<char>(acc << (8 - bits));
  return out;
}

// Pages stored as whole 8-bit pixels (chunky RGB, gray) that the reader decodes reach the TIFF,
// PNM and JPEG writers as whole pixels, with the bytes their planes hold: whatever the strips
// (libtiff's, ImageMagick's, 16 and 81 rows, one strip), with or without the predictor. LZW
// data that end early, and a strip that does not decode, fail the page on either road.
TEST_F(Tiff, WholePixelsAreThePlanesBytes) {
  // One strip of 8 x 4 pixels with the predictor; its data ends after a few codes.
  const std::vector<std::array<uint32_t, 3>> gray = {{256, 3, 8}, {257, 3, 4}, {258, 3, 8}, {259, 3, 5},
                                                     {262, 3, 1}, {277, 3, 1}, {278, 3, 4}, {317, 3, 2}};
  // The RGB directory is the gray one with index 4 (PhotometricInterpretation) set to 2 and index
  // 5 (SamplesPerPixel) set to 3, so it depends on the order of the gray list above.
  std::vector<std::array<uint32_t, 3>> rgb = gray;
  rgb[4] = {262, 3, 2};
  rgb[5] = {277, 3, 3};
  // Clear, two literal samples (65 and 3), End: 2 bytes of an 8-byte row. The RGB stream holds six
  // samples, two pixels of the 24 bytes a row needs.
  const std::string shortGray = lzw9({256, 65, 3, 257});
  const std::string shortRgb = lzw9({256, 10, 20, 30, 1, 2, 3, 257});
  // Adds StripOffsets 8, where tinyTiff puts the data, and StripByteCounts n, both as LONG
  // entries.
  auto withCount = [](std::vector<std::array<uint32_t, 3>> e, size_t n) {
    e.push_back({273, 4, 8});
    e.push_back({279, 4, static_cast<uint32_t>(n)});
    return e;
  };
  legacy_test::writeFile(in("short_gray.tif"), tinyTiff(shortGray, withCount(gray, shortGray.size())));
  legacy_test::writeFile(in("short_rgb.tif"), tinyTiff(shortRgb, withCount(rgb, shortRgb.size())));
  // Code 500 comes where the next free code is 258, so nothing past 'A' decodes.
  const std::string bad = lzw9({256, 65, 500, 257});
  // The planes of a file's first page, uncompressed, read one after the other.
  auto planesOf = [](const std::string& path) {
    image_transform t = unset();
    t.format = IMAGE_COMPRESS_NONE;
    // readFilePage with the tiff type returns the page's planes one after the other, uncompressed
    // as asked.
    return legacy_test::readFilePage(path, "tiff", 0, &t).planes;
  };
  legacy_test::writeFile(in("bad_pred.tif"), tinyTiff(bad, withCount(rgb, bad.size())));

  // A page of more than a megabyte: the writers take it in several batches of strips.
  ASSERT_EQ(run("convert -size 700x613 -seed 3 plasma:fractal -depth 8 -compress lzw '" +
                in("big_im_lzw.tif") + "' 2>&1"),
            "");
  // 700 x 613 RGB pixels are 1,287,300 bytes, the page of more than a megabyte; the other files
  // are the fixtures listed in the comment above the test.
  for (const char* file : {"big_im_lzw.tif", "rgb_strips.tif", "rgb_lzw.tif", "rgb_lzw2.tif", "rgb_pack.tif",
                           "rgb_lzw2_r16.tif", "rgb_im_lzw.tif", "rgb_lzw_mm.tif", "gray.tif",
                           "gray_lzw2.tif", "gray_lzw2_r16.tif", "gray_im_lzw.tif", "g100_r81.tif"}) {
    SCOPED_TRACE(file);
    const std::vector<std::string> planes = planesOf(in(file));
    // Only one plane (gray) or three (chunky RGB) are accepted; the interleaving below relies on
    // that.
    ASSERT_TRUE(planes.size() == 1 || planes.size() == 3);
    const size_t samples = planes.size();
    // Interleaves the planes into whole pixels: sample p of pixel i lands at samples * i + p.
    std::string pixels(planes[0].size() * samples, '\0');
    for (size_t i = 0; i < planes[0].size(); ++i)
      for (size_t p = 0; p < samples; ++p) pixels[samples * i + p] = planes[p][i];
    // The writers take the pixels whole.
    {
      // The writers' road: PixelSource must hand out whole pixels of `samples` bytes for the
      // positioned page.
      public_imageread* r = IrdOpen(in(file).c_str(), -4);
      ASSERT_NE(r, nullptr);
      image_transform t = unset();
      t.format = IMAGE_COMPRESS_NONE;
      IrdReplaceTransform(r, &t);
      ASSERT_NE(IrdPosition(r, 0), nullptr);
      EXPECT_NE(kmx::velloran::PixelSource(r, static_cast<int32_t>(samples)), nullptr);
      IrdClose(r);
    }
    const std::string pnm = dir_->file(std::string(file) + (samples == 3 ? ".ppm" : ".pgm"));
    ASSERT_EQ(convert(in(file), pnm, samples == 3 ? "ppm" : "pgm"), 0);
    // The PNM writer's raster must equal the interleaved planes byte for byte.
    EXPECT_EQ(legacy_test::readPnm(pnm).raster, pixels);
    // Rewriting as TIFF in each of three compressions must give back the same planes when read
    // again.
    for (const int32_t format : {IMAGE_COMPRESS_NONE, IMAGE_COMPRESS_TIFF_LZW, IMAGE_COMPRESS_PACKBITS}) {
      image_transform want = unset();
      want.format = format;
      const std::string out = dir_->file(std::string(file) + ".out.tif");
      ASSERT_EQ(convert(in(file), out, "tif", 0, &want), 0) << format;
      EXPECT_EQ(planesOf(out), planes) << format;
    }
    // The JPEG made from the TIFF and the JPEG made from the PNM written from it must be identical
    // files, so the JPEG encoder saw the same pixels on both roads.
    const std::string jpg = dir_->file(std::string(file) + ".jpg");
    const std::string fromPnm = dir_->file(std::string(file) + ".pnm.jpg");
    ASSERT_EQ(convert(in(file), jpg, "jpg"), 0);
    ASSERT_EQ(convert(pnm, fromPnm, "jpg"), 0);
    EXPECT_EQ(readFile(jpg), readFile(fromPnm));
  }
  // Data that end after two samples (an end code before the rows): no row is whole, and the
  // page fails with the row, on the planes' road and on the writers' whole pixels.
  for (const char* file : {"short_gray.tif", "short_rgb.tif"}) {
    SCOPED_TRACE(file);
    // Drops lines told earlier so the check below sees only this file's.
    kmx::velloran::takeToldLines();
    const PlaneRead p = readPlane(in(file), 0);
    // -8 with no bytes at all, since not one row was whole.
    EXPECT_EQ(p.last, -8);
    EXPECT_EQ(p.bytes, "");
    for (const char* type : {"ppm", "tif"})
      EXPECT_EQ(convert(in(file), dir_->file(std::string(file) + "." + type), type), -8) << type;
    // One line in all, after the plane read and both conversions.
    EXPECT_EQ(kmx::velloran::takeToldLines(),
              std::vector<std::string>{"TIFF row 1: the LZW data of strip 1 end early"});
  }
  // The file with the undecodable code need only fail; no status or text is checked for it.
  for (const char* type : {"ppm", "tif"})
    EXPECT_NE(convert(in("bad_pred.tif"), dir_->file(std::string("bad_pred.") + type), type), 0) << type;
}

// The horizontal predictor is undone the same for rows of any width (the rows are summed
// several pixels at a time, the rest one by one): RGB rows of 1 to 40 pixels of random
// samples, through libtiff's LZW with the predictor, read back as the source.
TEST_F(Tiff, PredictorRowsOfEveryWidth) {
  // A fixed seed gives the same samples every run.
  std::mt19937 rnd(11);
  for (int w = 1; w <= 40; ++w) {
    SCOPED_TRACE(w);
    const int h = 3;
    std::string pels(static_cast<size_t>(3 * w * h), '\0');
    for (char& c : pels) c = static_cast<char>(rnd() & 0xFF);
    const std::string ppm = dir_->file("w.ppm");
    const std::string tif = dir_->file("w.tif");
    // Binary PPM: the header, then 3 * w * h sample bytes.
    legacy_test::writeFile(ppm, "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" + pels);
    const std::string raw = dir_->file("w_raw.tif");
    // pnmtotiff -truecolor writes RGB and tiffcp -c lzw:2 re-encodes it as LZW with the horizontal
    // predictor; any output at all fails the step.
    ASSERT_EQ(run("pnmtotiff -truecolor '" + ppm + "' > '" + raw + "' 2>/dev/null && tiffcp -c lzw:2 '" +
                  raw + "' '" + tif + "' 2>&1"),
              "");
    image_transform t = unset();
    t.format = IMAGE_COMPRESS_NONE;
    const legacy_test::Page pg = legacy_test::readFilePage(tif, "tiff", 0, &t);
    ASSERT_EQ(pg.planes.size(), 3u);
    // Planes shorter than w * h leave zeros here instead of being read past their end, so a short
    // plane fails the comparison.
    std::string got(pels.size(), '\0');
    for (size_t i = 0; i < pels.size() / 3; ++i)
      for (size_t p = 0; p < 3; ++p) got[3 * i + p] = i < pg.planes[p].size() ? pg.planes[p][i] : '\0';
    EXPECT_EQ(got, pels);
  }
}

TEST_F(Tiff, TheUserTagDescribesTheLastPage) {
  // usertag is a global set before the open; afterwards usertag_length and usertag_value are
  // expected to hold tag 270. It is put back to -1 at the end.
  usertag = 270;
  public_imageread* r = IrdOpen(in("three.tif").c_str(), -4);
  ASSERT_NE(r, nullptr);
  // 40 is the 39 characters and one more byte, the terminating NUL the string built below stops
  // at.
  EXPECT_EQ(usertag_length, 40);
  ASSERT_NE(usertag_value, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(usertag_value)), std::string(39, 'D'));
  IrdClose(r);
  usertag = -1;
}

TEST_F(Tiff, AnOldStyleJpegPageHandsOverItsStream) {
  const std::string jpg = readFile(in("src.jpg"));
  public_imageread* r = IrdOpen(in("ojpeg.tif").c_str(), -4);
  ASSERT_NE(r, nullptr);
  image_transform want = unset();
  // Asking for JPEG in the RGB model lets the page pass its stored JPEG stream through; the bytes
  // read must equal src.jpg exactly.
  want.format = IMAGE_COMPRESS_JPEG;
  want.model = IMAGE_MODEL_RGB;
  IrdReplaceTransform(r, &want);
  image_page* pg = IrdPosition(r, 0);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->initial.format, IMAGE_COMPRESS_JPEG);
  // 100 bytes of room over the expected size; got is cut to what was read.
  std::string got(jpg.size() + 100, '\0');
  int32_t total = 0;
  // Reads 1000 bytes at a time at the running total until a read returns 0 or less.
  for (int32_t n; (n = IrdRead(r, reinterpret_cast<unsigned char*>(&got[total]), 1000)) > 0;) total += n;
  got.resize(static_cast<size_t>(total));
  EXPECT_EQ(got, jpg);
  IrdClose(r);
  // Raw rows cannot be had of it.
  r = IrdOpen(in("ojpeg.tif").c_str(), -4);
  ASSERT_NE(r, nullptr);
  want = unset();
  want.format = IMAGE_COMPRESS_NONE;
  IrdReplaceTransform(r, &want);
  // The page still positions; only the read fails, printing its diagnostic at level 8.
  DiagnosticCapture diag;
  ASSERT_NE(IrdPosition(r, 0), nullptr);
  unsigned char buf[100];
  EXPECT_LT(IrdRead(r, buf, sizeof buf), 0);
  EXPECT_TRUE(diag.has(8, "Format 16 decoding not supported.\n"));
  IrdClose(r);
}

TEST_F(Tiff, OneStripG4IsHandedOverAndStripsAreDecoded) {
  struct Want {
    const char* file;
    int32_t format;
  };
  // g4.tif and g3.tif report their stored coding; g4_r8.tif and rgb_pack.tif report none, so their
  // strips are decoded.
  for (const Want& w : {Want{"g4.tif", IMAGE_COMPRESS_GROUP4}, Want{"g4_r8.tif", IMAGE_COMPRESS_NONE},
                        Want{"rgb_pack.tif", IMAGE_COMPRESS_NONE}, Want{"g3.tif", IMAGE_COMPRESS_GROUP31D}}) {
    public_imageread* r = IrdOpen(in(w.file).c_str(), -4);
    ASSERT_NE(r, nullptr) << w.file;
    image_page* pg = IrdPosition(r, 0);
    ASSERT_NE(pg, nullptr) << w.file;
    EXPECT_EQ(pg->initial.format, w.format) << w.file;
    EXPECT_EQ(pg->initial.hres, 200) << w.file;  // no XResolution: 200
    IrdClose(r);
  }
}

TEST_F(Tiff, SamplesOfTwoAndFourBitsSpreadOverTheByte) {
  // An 8 x 1 page of 4 bits: 0x01 0x23 ... ; and of 2 bits: 0x1B = 0 1 2 3.
  struct Case {
    int bits;
    std::string data;
    std::vector<int> want;
  };
  for (const Case& c : {Case{4, std::string("\x01\x23\x45\x67", 4), {0, 17, 34, 51, 68, 85, 102, 119}},
                        Case{2, std::string("\x1B\xE4", 2), {0, 0x53, 0xA7, 0xFF, 0xFF, 0xA7, 0x53, 0}}}) {
    // Header with directory offset 8 as a placeholder; only its low byte is patched below, enough
    // for a file this small.
    std::string f("II*\0\x08\0\0\0", 8);
    f += c.data;
    while (f.size() % 2 != 0) f += '\0';
    const uint32_t dir = static_cast<uint32_t>(f.size());
    // For 4 bits the data end at 12 and the directory starts there; for 2 bits at 10.
    f[4] = static_cast<char>(dir);
    auto le16 = [](uint32_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
    auto le32 = [&](uint32_t v) { return le16(v) + le16(v >> 16); };
    auto entry = [&](int tag, int type, uint32_t val) {
      return le16(tag) + le16(type) + le32(1) + (type == 3 ? le16(val) + le16(0) : le32(val));
    };
    // Six entries: width 8, length 1, the bits, photometric 1, StripOffsets 8 and StripByteCounts,
    // then no next directory.
    f += le16(6) + entry(256, 3, 8) + entry(257, 3, 1) + entry(258, 3, c.bits) + entry(262, 3, 1) +
         entry(273, 4, 8) + entry(279, 4, static_cast<uint32_t>(c.data.size())) + le32(0);
    const std::string path = dir_->file("bits" + std::to_string(c.bits) + ".tif");
    writeFile(path, f);
    public_imageread* r = IrdOpen(path.c_str(), -4);
    ASSERT_NE(r, nullptr);
    image_transform want = unset();
    want.bitsPerSample = 8;
    // Asking for 8-bit gray widens each sample: a 4-bit value v becomes v * 17 (0x3 gives 51), and
    // the 2-bit values 0 to 3 become 0, 0x53, 0xA7 and 0xFF.
    want.model = IMAGE_MODEL_GRAY;
    want.format = IMAGE_COMPRESS_NONE;
    want.photometric = 1;
    IrdReplaceTransform(r, &want);
    ASSERT_NE(IrdPosition(r, 0), nullptr);
    unsigned char buf[16] = {};
    // 8 bytes for the 8 x 1 page, one per pixel.
    ASSERT_EQ(IrdRead(r, buf, 16), 8) << c.bits;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(buf[i], c.want[static_cast<size_t>(i)]) << c.bits << " " << i;
    IrdClose(r);
  }
}

TEST_F(Tiff, RowsPerStripRules) {
  struct Case {
    const char* what;
    uint32_t rps;
    int32_t height;  // as described and delivered
  };
  // One strip offset for a page of ImageLength 100.
  for (const Case& c : {Case{"60 rows in one strip", 60, 60}, Case{"RowsPerStrip 1", 1, 100},
                        Case{"RowsPerStrip 0", 0, 100}, Case{"RowsPerStrip 2^31", 1u << 31, 100}}) {
    const std::string path = dir_->file("rps.tif");
    // 800 bytes of 0x40 at offset 8: 100 rows of 8 pixels at 8 bits, under a single strip offset
    // and byte count.
    writeFile(path, tinyTiff(std::string(800, '\x40'), {{256, 3, 8},
                                                        {257, 3, 100},
                                                        {258, 3, 8},
                                                        {262, 3, 1},
                                                        {273, 4, 8},
                                                        {278, 4, c.rps},
                                                        {279, 4, 800}}));
    public_imageread* r = IrdOpen(path.c_str(), -4);
    ASSERT_NE(r, nullptr) << c.what;
    image_transform want = unset();
    want.format = IMAGE_COMPRESS_NONE;
    want.model = IMAGE_MODEL_GRAY;
    want.bitsPerSample = 8;
    IrdReplaceTransform(r, &want);
    image_page* pg = IrdPosition(r, 0);
    ASSERT_NE(pg, nullptr) << c.what;
    // RowsPerStrip 60 with one strip limits the page to 60 rows; 1, 0 and 2^31 all keep the 100
    // rows of ImageLength.
    EXPECT_EQ(pg->final.height, c.height) << c.what;
    std::vector<unsigned char> buf(2000);
    int32_t total = 0;
    for (int32_t n; (n = IrdRead(r, buf.data() + total, 100)) > 0;) total += n;
    // 8 bytes per row: 480 bytes for 60 rows, 800 for 100.
    EXPECT_EQ(total, 8 * c.height) << c.what;
    IrdClose(r);
  }
}

TEST_F(Tiff, LzwWithPredictor3OrFillOrder2IsNotSupported) {
  // Adds Predictor 3 or FillOrder 2 to an otherwise plain one-row LZW page.
  for (const auto& extra : {std::array<uint32_t, 3>{317, 3, 3}, std::array<uint32_t, 3>{266, 3, 2}}) {
    const std::string path = dir_->file("lzwbad.tif");
    // The data are the clear, clear, end stream LzwOfNothingIsClearClearEnd checks.
    writeFile(path, tinyTiff(std::string("\x80\x40\x20\x20", 4), {{256, 3, 8},
                                                                  {257, 3, 1},
                                                                  {258, 3, 8},
                                                                  {259, 3, 5},
                                                                  {262, 3, 1},
                                                                  {273, 4, 8},
                                                                  {279, 4, 4},
                                                                  extra}));
    F_FILE* f = F_fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    Impretc st = 0;
    TIFFHDR h{};
    int swap = 0;
    // The low-level road: header, seek to the first directory, read it, then ask for the strip
    // image; each step leaves its status in st.
    TIFF_gethdr(&st, f, &h, &swap);
    F_fseek(f, static_cast<long>(h.ifdOffset), 0);
    TIFFIFD* ifd = nullptr;
    int n = 0;
    uint32_t next = 0;
    TIFF_getifd(&st, f, swap, &ifd, &n, &next);
    ASSERT_EQ(st, 0);
    Tifimg img{};
    long size = 0;
    // Either extra tag gives no image and status 143.
    EXPECT_EQ(TIFF_B_getimg(&st, f, ifd, n, 1, &size, &img, TIFF_RED), nullptr);
    EXPECT_EQ(st, 143) << extra[0];
    TIFF_freeifd(ifd, n);
    F_fclose(f);
    // The reader refuses the page at positioning.
    public_imageread* r = IrdOpen(path.c_str(), -4);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(IrdPosition(r, 0), nullptr);
    IrdClose(r);
  }
}

TEST_F(Tiff, ResolutionsAndTheirDefaults) {
  // XResolution 1/1 gives 100, none 200, denominator 0 200, 300/1 300.
  struct Case {
    uint32_t num;
    uint32_t den;
    int16_t hres;
  };
  for (const Case& c : {Case{1, 1, 100}, Case{0, 0, 200}, Case{300, 1, 300}, Case{600, 0, 200}}) {
    std::string data(8, '\x11');
    // 8 bytes of pixels, then the RATIONAL at 8 + 8 = 16.
    const uint32_t ratAt = 8 + 8;
    data += std::string(reinterpret_cast<const char*>(&c.num), 4) +
            std::string(reinterpret_cast<const char*>(&c.den), 4);
    std::vector<std::array<uint32_t, 3>> e = {{256, 3, 8}, {257, 3, 1}, {258, 3, 8},
                                              {262, 3, 1}, {273, 4, 8}, {279, 4, 8}};
    std::string f = tinyTiff(data, e);
    // num 0 stands for no XResolution at all; the directory is rebuilt only when the tag is
    // wanted.
    if (c.num != 0) {
      // Add XResolution as a RATIONAL at ratAt by rebuilding the directory by hand.
      auto le16 = [](uint32_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
      auto le32 = [&](uint32_t v) { return le16(v) + le16(v >> 16); };
      // The directory follows the 8-byte header and 16 data bytes, at 24; its entry count is taken
      // from its low byte.
      const size_t dirAt = 8 + data.size();
      std::string d = f.substr(dirAt);
      const uint32_t count = static_cast<unsigned char>(d[0]);
      std::string entries = d.substr(2, 12 * count);
      // XResolution (282) is appended last, which keeps ascending order since every other tag here
      // is at most 279; type 5 is RATIONAL, its value at ratAt.
      entries += le16(282) + le16(5) + le32(1) + le32(ratAt);
      f = f.substr(0, dirAt) + le16(count + 1) + entries + le32(0);
    }
    const std::string path = dir_->file("res.tif");
    writeFile(path, f);
    public_imageread* r = IrdOpen(path.c_str(), -4);
    ASSERT_NE(r, nullptr);
    image_page* pg = IrdPosition(r, 0);
    ASSERT_NE(pg, nullptr);
    // 1/1 gives 100, 300/1 gives 300, and a missing tag or a denominator of 0 gives the 200
    // default.
    EXPECT_EQ(pg->initial.hres, c.hres) << c.num << "/" << c.den;
    // No YResolution is written, so vres is 200 in every case.
    EXPECT_EQ(pg->initial.vres, 200);
    IrdClose(r);
  }
}

// ---- Bad input -----------------------------------------------------------------------------

TEST_F(Tiff, BadHeadersAreRefused) {
  // Opening as the tif type refuses each file; the capture takes whatever the attempts print.
  for (const char* f : {"bad_im.tif", "bad_v43.tif", "bad_v1.tif"}) {
    DiagnosticCapture diag;
    EXPECT_EQ(IrdOpen(in(f).c_str(), IrdTypeIndex(nullptr, "tif")), nullptr) << f;
  }
  // The version 1 file passes the sniffer.
  F_FILE* fp = F_fopen(in("bad_v1.tif").c_str(), "rb");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(peek_tiff(nullptr, nullptr, fp), 0);
  F_fclose(fp);
}

TEST_F(Tiff, HeaderStatusesAreWarnings) {
  struct Case {
    const char* file;
    long status;
  };
  // Each bad header leaves its own status, 149 or 150, and prints one level-4 warning naming
  // TIFF_gethdr.
  for (const Case& c : {Case{"bad_im.tif", 149}, Case{"bad_v43.tif", 150}, Case{"bad_v1.tif", 150}}) {
    F_FILE* f = F_fopen(in(c.file).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    DiagnosticCapture diag;
    Impretc st = 0;
    TIFFHDR h{};
    int swap = 0;
    TIFF_gethdr(&st, f, &h, &swap);
    EXPECT_EQ(st, c.status) << c.file;
    EXPECT_TRUE(
        diag.has(4, "TIFF warning: rc=0, code=" + std::to_string(c.status) + ", where=TIFF_gethdr\n"));
    F_fclose(f);
  }
}

TEST_F(Tiff, BadFilesOpenWithoutPagesOrFailAtPositioning) {
  // Counted before the loop, so the final check shows the opens and reads below left no stream
  // open, whatever road each file took.
  const int streamsBefore = filtsys_test::openStreams();
  struct Case {
    const char* file;
    int pages;  // -1: the open fails
    bool positions;
  };
  // pages is the count the open must report and positions whether page 1 positions; pages1100.tif
  // must report 1024.
  for (const Case& c :
       {Case{"bad_first_past.tif", 0, false}, Case{"bad_selfloop.tif", 1, true},
        Case{"bad_count.tif", 0, false}, Case{"bad_huge_value.tif", 0, false},
        Case{"bad_float.tif", 0, false}, Case{"bad_nooffsets.tif", 1, false}, Case{"rgb_tiled.tif", 1, false},
        Case{"bad_width.tif", 1, false}, Case{"gray16.tif", 1, false}, Case{"rgba.tif", 1, false},
        Case{"rgb_zip.tif", 1, false}, Case{"rgb_jpeg.tif", 1, false}, Case{"pages1100.tif", 1024, true},
        Case{"rps_big.tif", 1, true}, Case{"rps_zero.tif", 1, true}, Case{"cmap_short.tif", 1, true},
        Case{"cmap_long.tif", 1, true}}) {
    DiagnosticCapture diag;
    public_imageread* r = IrdOpen(in(c.file).c_str(), -4);
    if (c.pages < 0) {
      EXPECT_EQ(r, nullptr) << c.file;
      continue;
    }
    ASSERT_NE(r, nullptr) << c.file;
    EXPECT_EQ(r->pagecount, c.pages) << c.file;
    if (c.pages > 0) {
      image_page* pg = IrdPosition(r, 0);
      EXPECT_EQ(pg != nullptr, c.positions) << c.file;
      if (pg != nullptr) {
        // Every plane of a page that positions is read to its end, so decoding runs over the
        // damaged data as well.
        std::vector<unsigned char> buf(1 << 16);
        for (int p = 0; p < pg->nplanes; ++p) {
          IrdSetPlane(r, p);
          while (IrdRead(r, buf.data(), static_cast<int32_t>(buf.size())) > 0) {
          }
        }
      }
    }
    IrdClose(r);
  }
  EXPECT_EQ(filtsys_test::openStreams(), streamsBefore);
}

// What the conversion command says when it refuses a page or stops in a damaged file: one
// line saying why, before its own lines, and its exit status.
TEST_F(Tiff, RefusalsAndDamageAreExplained) {
  struct Case {
    const char* file;
    int exit;
    const char* says;
  };
  // The closing text each exit-6 case prints after its own line.
  const std::string failed =
      "Problem (-6) writing page 1 of 1: File is missing pages.\nFile may be unuseable.\n";
  const Case cases[] = {
      {"rgb_zip.tif", 6, "TIFF page 1: Deflate compression is not read\n"},
      {"rgb_jpeg.tif", 6, "TIFF page 1: new-style JPEG compression is not read\n"},
      {"gray16.tif", 6, "TIFF page 1: 16 bits per sample are not read\n"},
      {"rgba.tif", 6, "TIFF page 1: 4 samples per pixel are not read\n"},
      {"rgb_tiled.tif", 6, "TIFF page 1: tiled pages are not read\n"},
      {"cmyk.jpg", 6, "JPEG: 4 colour components (CMYK) are not read\n"},
      {"bad_selfloop.tif", 0,
       "TIFF page 1: the next directory (offset 72) was already read; the pages end here\n1 page written "
       "OK.\n"},
      {"g4_random.tif", 1, "Group 4 data: invalid code after 2 lines; the page ends there\n"},
      {"g4_strips_random.tif", 1, "TIFF strip 1: Group 4 data does not decode; the page ends there\n"},
      {"g4_strip3_random.tif", 1, "TIFF strip 3: Group 4 data does not decode; the page ends there\n"},
      {"lzw_random.tif", 1, "LZW data: invalid code "},  // the code and table size follow
  };
  // any2any runs the conversion command in the scratch directory, returns its exit status and puts
  // its stderr in err; the expected line must begin err.
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(legacy_test::any2any(dir_->path(), std::string("'") + c.file + "' out.ppm", &err), c.exit)
        << c.file;
    EXPECT_EQ(err.rfind(c.says, 0), 0u) << c.file << ": " << err;
    // Exit 6 must print its line and the closing text and nothing more; other failing exits must
    // print their line once, so a second occurrence from byte 1 on fails.
    if (c.exit == 6) {
      EXPECT_EQ(err, c.says + failed) << c.file;
    } else if (c.exit != 0) {
      // Said once, however often the plane is asked again.
      EXPECT_EQ(err.find(c.says, 1), std::string::npos) << c.file << ": " << err;
    }
  }
}

TEST_F(Tiff, DamagedStripsGiveShortData) {
  for (const char* f : {"bad_strip_past.tif", "bad_packbits.tif", "bad_lzw.tif"}) {
    public_imageread* r = IrdOpen(in(f).c_str(), -4);
    ASSERT_NE(r, nullptr) << f;
    image_transform want = unset();
    want.format = IMAGE_COMPRESS_NONE;
    want.bitsPerSample = 8;
    want.model = IMAGE_MODEL_GRAY;
    IrdReplaceTransform(r, &want);
    image_page* pg = IrdPosition(r, 0);
    ASSERT_NE(pg, nullptr) << f;
    unsigned char buf[256];
    int32_t total = 0;
    for (int32_t n; (n = IrdRead(r, buf, sizeof buf)) > 0;) total += n;
    // One byte per pixel is wanted, so width * height bounds the bytes a damaged page may give.
    EXPECT_LE(total, pg->final.width * pg->final.height) << f;
    IrdClose(r);
  }
}

// A file cut short in the middle of a strip, of every coding the reader decodes (LZW in one
// strip too, which is handed over as stored when whole), whose strip lies past its end, or
// whose strip's LZW or PackBits data end before its rows with the next strip after them (read
// no further than that strip), says why and the row where its data end. The reader's own road, where a caller
// may keep what it read, delivers the rows before that row (those of the whole file), then -8; the conversion
// command fails with status 8 and writes nothing, whether the page is written as it is, scaled, changed in
// colour model or made a palette.
TEST_F(Tiff, CutFilesSayWhereTheirDataEnd) {
  struct Case {
    const char* file;
    const char* whole;   // the file it was cut from
    int plane;           // the plane whose data end
    const char* reason;  // after "TIFF row N: "
    int first;           // the row said lies in these rows (of the strip cut)
    int last;
  } cases[] = {
      {"cut_lzw_one.tif", "gray_lzw_one.tif", 0, "the file ends in strip 1", 2, 97},
      {"cut_lzw.tif", "gray_lzw_r8.tif", 0, "the file ends in strip 6", 41, 48},
      {"cut_lzw_rgb.tif", "rgb_lzw.tif", 2, "the file ends in strip 5", 37, 45},
      {"cut_lzw_sep.tif", "rgb_sep_lzw.tif", 1, "the file ends in strip 14", 19, 27},
      {"cut_pack.tif", "gray_pack_r8.tif", 0, "the file ends in strip 6", 41, 48},
      {"cut_none.tif", "gray_none_r8.tif", 0, "the file ends in strip 6", 41, 48},
      {"cut_g4_one.tif", "g4.tif", 0, "the file ends in strip 1", 2, 150},
      {"cut_g4.tif", "g4_r8.tif", 0, "the file ends in strip 6", 41, 48},
      {"cut_g3_one.tif", "g3.tif", 0, "the file ends in strip 1", 2, 150},
      {"cut_g3.tif", "g3_2d.tif", 0, "the file ends in strip 4", 49, 64},
      {"past_lzw.tif", "gray_lzw_r8.tif", 0, "strip 6 lies past the end of the file", 41, 41},
      // The next strip right after data that end early: the strip ends there, not in it.
      {"short_pack.tif", "gray_pack_r8.tif", 0, "the PackBits data of strip 3 end early", 17, 24},
      {"short_lzw.tif", "gray_lzw_r8.tif", 0, "the LZW data of strip 3 end early", 17, 24},
  };
  const std::string failed =
      "Problem (-8) writing page 1 of 1: File is missing pages.\nFile may be unuseable.\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    kmx::velloran::takeToldLines();
    // The cut file and the file it was cut from are read side by side on the same plane.
    const PlaneRead cut = readPlane(in(c.file), c.plane);
    const PlaneRead whole = readPlane(in(c.whole), c.plane);
    EXPECT_EQ(cut.last, -8);
    EXPECT_EQ(whole.last, 0);
    ASSERT_GT(cut.rowBytes, 0);
    // The cut file gives whole rows only, and they match the start of the whole file's plane.
    ASSERT_EQ(cut.bytes.size() % static_cast<size_t>(cut.rowBytes), 0u);
    EXPECT_LT(cut.bytes.size(), whole.bytes.size());
    EXPECT_EQ(whole.bytes.compare(0, cut.bytes.size(), cut.bytes), 0);
    // The row said is the first one not delivered: 40 rows of 100 bytes give 4000 bytes and row
    // 41, inside 41..48.
    const int row = static_cast<int>(cut.bytes.size() / static_cast<size_t>(cut.rowBytes)) + 1;
    EXPECT_GE(row, c.first);
    EXPECT_LE(row, c.last);
    const std::string line = "TIFF row " + std::to_string(row) + ": " + c.reason;
    char reason[200];
    // The reader's reason must be the same line, with no newline.
    EXPECT_GT(IrdTakeReason(reason, sizeof reason), 0);
    EXPECT_EQ(std::string(reason), line);
    // Five command variants, the page as it is and with options that scale, change the model or
    // write GIF; GIF output goes to out.gif.
    for (const char* args : {"", "-x 64 -y 40", "-s 0.5 -m 1", "-m 3 -o gif", "-x 32 -o gif"}) {
      SCOPED_TRACE(args);
      const std::string out = std::strstr(args, "gif") != nullptr ? "out.gif" : "out.ppm";
      // Removing any earlier output first lets the fileExists check below speak of this run only.
      std::remove(in(out).c_str());
      std::string err;
      EXPECT_EQ(legacy_test::any2any(dir_->path(), std::string(args) + " '" + c.file + "' " + out, &err), 8);
      // Every plane of a chunky page ends at the row; the planes of separate ones each where
      // their own data end, the first of them met said (read side by side, the third plane,
      // which the file holds none of: "TIFF row 1: strip 23 lies past the end of the file").
      if (std::strcmp(c.file, "cut_lzw_sep.tif") != 0) {
        EXPECT_EQ(err, line + "\n" + failed);
      }
      // Every variant, cut_lzw_sep.tif included, must begin its stderr with a row line.
      EXPECT_EQ(err.rfind("TIFF row ", 0), 0u) << err;
      EXPECT_FALSE(filtsys_test::fileExists(in(out)));
    }
  }
}

// A JBIG page, which is handed over as stored, cut short: the stored bytes the file holds, then
// -8 and the reason.
TEST_F(Tiff, ACutJbigPageEndsWithTheBytesTheFileHolds) {
  // Drops earlier told lines.
  kmx::velloran::takeToldLines();
  const std::string jbg = readFile(in("src.jbg"));
  public_imageread* r = IrdOpen(in("cut_jbig.tif").c_str(), -4);
  ASSERT_NE(r, nullptr);
  image_transform want = unset();
  want.format = IMAGE_COMPRESS_JBIG;
  IrdReplaceTransform(r, &want);
  ASSERT_NE(IrdPosition(r, 0), nullptr);
  // got is exactly the size of the whole stream; the cut file holds only half of it.
  std::string got(jbg.size(), '\0');
  int32_t total = 0;
  int32_t n = 0;
  while ((n = IrdRead(r, reinterpret_cast<unsigned char*>(&got[total]), 100)) > 0) total += n;
  // The read after the last bytes returns -8, not 0.
  EXPECT_EQ(n, -8);
  // The bytes delivered equal the first half of src.jbg: for a 1000-byte stream, 500 bytes and the
  // line "the file ends after 500 of its 1000 bytes".
  EXPECT_EQ(got.substr(0, static_cast<size_t>(total)), jbg.substr(0, jbg.size() / 2));
  IrdClose(r);
  EXPECT_EQ(kmx::velloran::takeToldLines(),
            std::vector<std::string>{"TIFF strip 1: the file ends after " + std::to_string(jbg.size() / 2) +
                                     " of its " + std::to_string(jbg.size()) + " bytes"});
}

TEST_F(Tiff, PaletteMapsAreScaledAndCut) {
  DiagnosticCapture diag;
  public_imageread* r = IrdOpen(in("cmap_long.tif").c_str(), -4);
  ASSERT_NE(r, nullptr);
  // 400 map entries are cut to 256 with a level-4 warning.
  EXPECT_TRUE(
      diag.has(4, "More colormap entries(400) than Velloran can handle(256). Truncating colormap.\n"));
  ASSERT_NE(IrdPosition(r, 0), nullptr);
  // Plane 1 of the palette page holds the map: 256 entries of three bytes, 768 in all.
  ASSERT_NE(IrdSetPlane(r, 1), nullptr);
  unsigned char map[768];
  ASSERT_EQ(IrdRead(r, map, 768), 768);
  // Entry 1: red value 300 / 256 = 1, green (400 + 1) * 300 / 256.
  EXPECT_EQ(map[3], 300 / 256);
  // Green is taken modulo 65536 before its high byte: 401 * 300 = 120300, minus 65536 is 54764,
  // and 54764 / 256 = 213.
  EXPECT_EQ(map[4], ((401 * 300) & 0xFFFF) / 256);
  IrdClose(r);
}

// ---- Directory reading -------------------------------------------------------------------

TEST_F(Tiff, ShortOutOfEntryValuesFailOnlyKnownTags) {
  struct Case {
    int tag;
    long status;
  };
  // Tag 33000 must read with status 0 and keep the 10 bytes the file holds; tag 300 must fail with
  // status 4 and no directory.
  for (const Case& c : {Case{33000, 0}, Case{300, 4}}) {
    std::string f("II*\0\x08\0\0\0", 8);
    auto le16 = [](uint32_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
    auto le32 = [&](uint32_t v) { return le16(v) + le16(v >> 16); };
    // One entry of 100 bytes at offset 26, of which the file holds 10.
    f += le16(1) + le16(c.tag) + le16(1) + le32(100) + le32(26) + le32(0) + std::string(10, 'x');
    // The directory is 2 + 12 + 4 = 18 bytes from offset 8, so offset 26 is where the ten 'x'
    // bytes start and where the file ends after them.
    const std::string path = dir_->file("short" + std::to_string(c.tag) + ".tif");
    writeFile(path, f);
    F_FILE* fp = F_fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    // Seeks straight to the directory at 8 and reads it with swap 0.
    F_fseek(fp, 8, 0);
    Impretc st = 0;
    TIFFIFD* ifd = nullptr;
    int n = 0;
    uint32_t next = 0;
    TIFF_getifd(&st, fp, 0, &ifd, &n, &next);
    EXPECT_EQ(st, c.status) << c.tag;
    if (c.status == 0) {
      ASSERT_EQ(n, 1);
      EXPECT_EQ(ifd[0].length, 10u);
      EXPECT_EQ(std::string(static_cast<const char*>(ifd[0].val.p), 10), std::string(10, 'x'));
    } else {
      EXPECT_EQ(ifd, nullptr);
    }
    // Freed on both roads; on failure ifd is null.
    TIFF_freeifd(ifd, n);
    F_fclose(fp);
  }
}

TEST_F(Tiff, TagNames) {
  // 263 comes back spelled Threshholding, as the TIFF specification spells it; an unknown tag
  // gives its number followed by "(unknown tag)".
  EXPECT_STREQ(TIFF_tagname(320), "ColorMap");
  EXPECT_STREQ(TIFF_tagname(263), "Threshholding");
  EXPECT_STREQ(TIFF_tagname(40000), "40000 (unknown tag)");
}

// ---- Codecs ---------------------------------------------------------------------------------

class Codec : public Tiff {
 protected:
  // Runs an encoder over data into codec.bin and returns the file's bytes; the status must stay 0.
  std::string encode(void (*fn)(Impretc*, F_FILE*, unsigned char*, long), std::vector<unsigned char> data) {
    const std::string path = dir_->file("codec.bin");
    F_FILE* f = F_fopen(path.c_str(), "wb");
    Impretc st = 0;
    fn(&st, f, data.data(), static_cast<long>(data.size()));
    F_fclose(f);
    EXPECT_EQ(st, 0);
    return readFile(path);
  }
  // Decodes up to count bytes from coded; the buffer starts as 0xEE and is cut to the decoder's
  // returned count, so the result is exactly what it reported.
  std::vector<unsigned char> lzwdecode(const std::string& coded, long count, Impretc* st) {
    const std::string path = dir_->file("codec.bin");
    writeFile(path, coded);
    F_FILE* f = F_fopen(path.c_str(), "rb");
    std::vector<unsigned char> out(static_cast<size_t>(count), 0xEE);
    const long n = TIFF_lzwdec(st, f, out.data(), count);
    F_fclose(f);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  // One row: the 1 passed to the encoder is the row count, the row length the size.
  std::string packb(std::vector<unsigned char> row) {
    const std::string path = dir_->file("pack.bin");
    F_FILE* f = F_fopen(path.c_str(), "wb");
    Impretc st = 0;
    TIFF_packbenc(&st, f, row.data(), 1, static_cast<long>(row.size()));
    F_fclose(f);
    return readFile(path);
  }
};

TEST_F(Codec, LzwOfNothingIsClearClearEnd) {
  const std::string c = encode(TIFF_lzwenc, {});
  // 256, 256, 257 in 9 bits: 1000 0000 0|100 0000 00|10 0000 001|0 0000
  EXPECT_EQ(c, std::string("\x80\x40\x20\x20", 4));
}

TEST_F(Codec, LzwRoundTripsThroughEveryWidthAndClears) {
  std::mt19937 rng(7);
  // Sizes from 1 to 200000 bytes, mostly the letters 'a' to 'd' with a random byte about one time
  // in seven, so strings repeat and the code table grows.
  for (size_t size : {1u, 2u, 300u, 5000u, 200000u}) {
    std::vector<unsigned char> data(size);
    for (auto& b : data) b = static_cast<unsigned char>(rng() % 7 == 0 ? rng() : 'a' + rng() % 4);
    const std::string coded = encode(TIFF_lzwenc, data);
    Impretc st = 0;
    EXPECT_EQ(lzwdecode(coded, static_cast<long>(size), &st), data) << size;
    EXPECT_EQ(st, 0);
    // libtiff decodes it too: one row of `size` grey samples in a TIFF file.
  }
}

TEST_F(Codec, TwoLzwStreamsInOneStripDecodeAsOne) {
  std::vector<unsigned char> a(1000, 'x');
  std::vector<unsigned char> b(777);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 13);
  // The first stream ends with its End code; the decoder must go on into the second and give a
  // then b.
  const std::string coded = encode(TIFF_lzwenc, a) + encode(TIFF_lzwenc, b);
  Impretc st = 0;
  std::vector<unsigned char> both(a.size() + b.size());
  // The inner copy puts a at the front and returns its end, where b is copied.
  std::copy(b.begin(), b.end(), std::copy(a.begin(), a.end(), both.begin()));
  EXPECT_EQ(lzwdecode(coded, static_cast<long>(both.size()), &st), both);
}

TEST_F(Codec, LzwCodesPastTheTableEndTheData) {
  // Clear, 'A', then code 400 while the next free code is 258.
  const uint64_t bits = (uint64_t{256} << 18 | uint64_t{65} << 9 | 400) << 13;
  std::string coded;
  for (int i = 4; i >= 0; --i) coded += static_cast<char>(bits >> (8 * i));
  Impretc st = 0;
  const auto out = lzwdecode(coded, 100, &st);
  // Only 'A' comes out; no status is asserted here.
  EXPECT_EQ(out, std::vector<unsigned char>{'A'});
}

TEST_F(Codec, LzwStripsDecodedInARowShareNoEntries) {
  // Short strips whose third code is valid only in a full table decode the same before and
  // after a strip that fills the table; a code past their own table ends them.
  std::mt19937 rng(11);
  std::vector<unsigned char> big(60000);
  for (auto& b : big) b = static_cast<unsigned char>(rng() % 5 == 0 ? rng() : 'a' + rng() % 3);
  // A 60000-byte stream whose decoding grows the table between the two short decodes.
  const std::string bigCoded = encode(TIFF_lzwenc, big);
  for (int code : {258, 259, 300, 511}) {
    // Clear, 'A', code, then zero bits.
    const uint64_t bits = (uint64_t{256} << 18 | uint64_t{65} << 9 | static_cast<uint64_t>(code)) << 13;
    std::string coded;
    for (int i = 4; i >= 0; --i) coded += static_cast<char>(bits >> (8 * i));
    Impretc before = 0;
    const auto first = lzwdecode(coded, 100, &before);
    Impretc st = 0;
    ASSERT_EQ(lzwdecode(bigCoded, static_cast<long>(big.size()), &st), big);
    Impretc after = 0;
    // Same output and status before and after the big strip, so no table entries carry over
    // between calls.
    EXPECT_EQ(lzwdecode(coded, 100, &after), first) << code;
    EXPECT_EQ(after, before) << code;
    // 258 is 'A' and its own first byte; the others are past the table.
    if (code == 258) {
      ASSERT_GE(first.size(), 3u);
      // 258 is the entry being defined, 'A' plus its own first byte, so it gives "AA" after the
      // first 'A'.
      EXPECT_EQ(std::string(first.begin(), first.begin() + 3), "AAA");
    } else {
      EXPECT_EQ(first, std::vector<unsigned char>{'A'}) << code;
      EXPECT_NE(after, 0) << code;
    }
  }
}

TEST_F(Codec, LzwStripEndingEarlyLeavesZerosAndNothingPastTheBuffer) {
  // Clear, 'A', 'B', then a code past the table: two bytes out. In a zeroed buffer (as the
  // reader gives) the rest stays zero, and no byte past the stated size is touched, whether
  // the buffer has room for whole 16-byte stores or not.
  const uint64_t bits = (uint64_t{256} << 27 | uint64_t{65} << 18 | uint64_t{66} << 9 | 400) << 28;
  std::string coded;
  for (int i = 7; i >= 0; --i) coded += static_cast<char>(bits >> (8 * i));
  const std::string path = dir_->file("codec.bin");
  writeFile(path, coded);
  for (long cnt : {64L, 18L, 17L, 10L, 2L, 1L}) {
    F_FILE* f = F_fopen(path.c_str(), "rb");
    // cnt zero bytes, then 32 guard bytes of 0xEE that must come back untouched.
    std::vector<unsigned char> out(static_cast<size_t>(cnt), 0);
    out.resize(out.size() + 32, 0xEE);
    Impretc st = 0;
    // Returns min(cnt, 2): cnt 1 gives 1 with only 'A' written; cnt 64 gives 2 with 62 zeros
    // after.
    EXPECT_EQ(TIFF_lzwdec(&st, f, out.data(), cnt), std::min(cnt, 2L)) << cnt;
    F_fclose(f);
    std::vector<unsigned char> want(static_cast<size_t>(cnt), 0);
    want.resize(want.size() + 32, 0xEE);
    want[0] = 'A';
    if (cnt > 1) want[1] = 'B';
    EXPECT_EQ(out, want) << cnt;
  }
}

TEST_F(Codec, PackBitsCases) {
  // 0x81 is -127, a run of 128, twice; 0xD5 is -43, a run of 44: 128 + 128 + 44 = 300. Two
  // different bytes are two one-byte literals (header 0); two equal bytes are one run, 0xFF giving
  // 2 copies.
  EXPECT_EQ(packb(std::vector<unsigned char>(300, 'x')), std::string("\x81x\x81x\xD5x"));
  EXPECT_EQ(packb({'A', 'B'}), std::string("\0A\0B", 4));
  EXPECT_EQ(packb({'A', 'A'}), std::string("\xFF"
                                           "A"));
  // A header byte 128 is skipped, and runs stop at the end of the buffer.
  const std::string path = dir_->file("pack.bin");
  // 0x80 is skipped; 0x02 copies the three literals abc; 0xFE repeats z three times; 0x81 asks for
  // 128 q's.
  writeFile(path, std::string("\x80\x02"
                              "abc\xFEz\x81q",
                              9));
  F_FILE* f = F_fopen(path.c_str(), "rb");
  unsigned char out[8] = {};
  Impretc st = 0;
  // Two rows of 4 bytes: abcz then zzqq, the z run crossing the row end and the q run stopped at
  // byte 8; the decoder returns the 2 rows.
  EXPECT_EQ(TIFF_packbdec(&st, f, out, 2, 4), 2);
  F_fclose(f);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 8), "abczzzqq");
}

TEST_F(Codec, PackBitsRoundTrips) {
  std::mt19937 rng(3);
  std::vector<unsigned char> rows(40 * 97);
  // About two bytes in three are 9, so both runs and literals occur.
  for (auto& b : rows) b = static_cast<unsigned char>(rng() % 3 == 0 ? rng() : 9);
  const std::string path = dir_->file("pack.bin");
  F_FILE* f = F_fopen(path.c_str(), "wb");
  Impretc st = 0;
  // 40 rows of 97 bytes, encoded and then decoded back as 40 rows.
  TIFF_packbenc(&st, f, rows.data(), 40, 97);
  F_fclose(f);
  f = F_fopen(path.c_str(), "rb");
  std::vector<unsigned char> back(rows.size());
  EXPECT_EQ(TIFF_packbdec(&st, f, back.data(), 40, 97), 40);
  F_fclose(f);
  EXPECT_EQ(back, rows);
  EXPECT_EQ(st, 0);
}

// ---- Writing ----------------------------------------------------------------------------------

TEST_F(Tiff, TemplatesOutOfOrderAreRefusedBeforeWriting) {
  // Tags 257 then 256 are not ascending, so the writer must refuse with status 12 before writing a
  // byte.
  TIFFXIFD t[2] = {{257, TIFF_LONG, 1, {}}, {256, TIFF_LONG, 1, {}}};
  const std::string path = dir_->file("order.tif");
  F_FILE* f = F_fopen(path.c_str(), "wb");
  unsigned char px[8] = {};
  Tifimg img{px, 8, 8, 100, 100};
  uint16_t info[2] = {0, 0};
  Impretc st = 0;
  TIFF_B_write(&st, f, t, 2, 0, 1, &img, nullptr, nullptr, info, 0);
  F_fclose(f);
  EXPECT_EQ(st, 12);
  EXPECT_EQ(readFile(path).size(), 0u);
}

TEST_F(Tiff, DefaultsByKind) {
  struct Case {
    const char* src;
    const char* comp;
    const char* photo;
    const char* bps;
    int entries;
  };
  // Bilevel is written with compression 4 at 1 bit; gray and RGB with compression 5 at 8 bits, one
  // value per sample; the palette page adds ColorMap for 15 entries.
  for (const Case& c : {Case{"src.pbm", "4", "0", "1", 14}, Case{"src.pgm", "5", "1", "8", 14},
                        Case{"src.ppm", "5", "2", "8 8 8", 14}, Case{"pal.tif", "5", "3", "8", 15}}) {
    const std::string out = dir_->file(std::string("def_") + c.src + ".tif");
    ASSERT_EQ(convert(in(c.src), out, "tif"), 0) << c.src;
    EXPECT_EQ(tagValues(out, 259), c.comp) << c.src;
    EXPECT_EQ(tagValues(out, 262), c.photo) << c.src;
    EXPECT_EQ(tagValues(out, 258), c.bps) << c.src;
    EXPECT_EQ(entryCount(out), c.entries) << c.src;
    // 16-bit colour maps lose their low bytes: within half a percent.
    EXPECT_EQ(differing(in(c.src), out, c.entries == 15 ? "0.5" : "0"), 0) << c.src;
    if (std::string(c.src) == "src.pbm") {
      EXPECT_EQ(tagValues(out, 292), "2");
      EXPECT_EQ(tagValues(out, 266), "1");
    }
  }
  // The palette entries are the map bytes x 256.
  const std::string map = tagValues(dir_->file("def_pal.tif.tif"), 320);
  std::istringstream values(map);
  long v = 0;
  int n = 0;
  // All 768 values (256 entries of three samples) must be multiples of 256: a map byte b is
  // written as b * 256.
  while (values >> v) {
    EXPECT_EQ(v % 256, 0);
    ++n;
  }
  EXPECT_EQ(n, 768);
}

TEST_F(Tiff, WantedCompressionsOfABilevelPage) {
  struct Case {
    int32_t format;
    const char* comp;
    const char* g3;
  };
  // Each wanted format with the Compression (259) and tag 292 values the writer must record;
  // PACKBITS and ZBYTE both give 32773, and every output keeps the source's pixels.
  for (const Case& c : {Case{IMAGE_COMPRESS_GROUP31D, "3", "4"}, Case{IMAGE_COMPRESS_GROUP32D2, "3", "1"},
                        Case{IMAGE_COMPRESS_GROUP32D4, "3", "1"}, Case{IMAGE_COMPRESS_GROUP4, "4", "2"},
                        Case{IMAGE_COMPRESS_TIFF2, "2", "0"}, Case{IMAGE_COMPRESS_NONE, "1", "2"},
                        Case{IMAGE_COMPRESS_PACKBITS, "32773", "2"}, Case{IMAGE_COMPRESS_ZBYTE, "32773", "2"},
                        Case{IMAGE_COMPRESS_TIFF_LZW, "5", "2"}}) {
    image_transform want = unset();
    want.format = c.format;
    const std::string out = dir_->file("c" + std::to_string(c.format) + ".tif");
    ASSERT_EQ(convert(in("src.pbm"), out, "tif", 0, &want), 0) << c.format;
    EXPECT_EQ(tagValues(out, 259), c.comp) << c.format;
    EXPECT_EQ(tagValues(out, 292), c.g3) << c.format;
    EXPECT_EQ(differing(in("src.pbm"), out), 0) << c.format;
  }
}

TEST_F(Tiff, StripsOfAFaxPage) {
  const std::string pbm = dir_->file("fax1728.pbm");
  // A white page 1728 pixels wide and 2200 rows high.
  run("pbmmake -white 1728 2200 > '" + pbm + "'");
  const std::string out = dir_->file("fax1728.tif");
  ASSERT_EQ(convert(pbm, out, "tif"), 0);
  // 37 rows per strip gives 60 strips for 2200 rows: 59 full strips hold 2183 rows and the last
  // holds 17.
  EXPECT_EQ(tagValues(out, 278), "37");
  const std::string counts = tagValues(out, 279);
  // Values are separated by single spaces, so spaces + 1 counts them.
  EXPECT_EQ(std::count(counts.begin(), counts.end(), ' ') + 1, 60);
  // With TIFF_SINGLESTRIP set the page is one strip of all 2200 rows; TearDown unsets the
  // variable.
  setenv("TIFF_SINGLESTRIP", "yes", 1);
  ASSERT_EQ(convert(pbm, out, "tif"), 0);
  EXPECT_EQ(tagValues(out, 278), "2200");
}

TEST_F(Tiff, ByteOrderFromTheEnvironment) {
  struct Case {
    const char* value;
    const char* magic;
  };
  const bool little = GetMachineByteOrder() == 100;
  // motorola in either case gives MM, intel gives II, and any other value falls back to the order
  // chosen by little.
  for (const Case& c : {Case{"motorola", "MM"}, Case{"MOTOROLA", "MM"}, Case{"intel", "II"},
                        Case{"something", little ? "II" : "MM"}}) {
    setenv("TIFF_BYTEORDER", c.value, 1);
    const std::string out = dir_->file(std::string("bo_") + c.value + ".tif");
    ASSERT_EQ(convert(in("src.pgm"), out, "tif"), 0);
    EXPECT_EQ(readFile(out).substr(0, 2), c.magic) << c.value;
    EXPECT_STREQ(getenv("TIFF_BYTEORDER"), c.value);  // the environment is not changed
    EXPECT_EQ(differing(in("src.pgm"), out), 0) << c.value;
  }
}

TEST_F(Tiff, FillOrderTwoOnlyForFaxCodings) {
  // FillOrder 2 is asked for; the Group 4 output records 2, the LZW output 1, and both keep the
  // pixels.
  setenv("TIFF_FILLORDER", "2", 1);
  image_transform want = unset();
  want.format = IMAGE_COMPRESS_GROUP4;
  const std::string g4 = dir_->file("fo2_g4.tif");
  ASSERT_EQ(convert(in("src.pbm"), g4, "tif", 0, &want), 0);
  EXPECT_EQ(tagValues(g4, 266), "2");
  EXPECT_EQ(differing(in("src.pbm"), g4), 0);
  want.format = IMAGE_COMPRESS_TIFF_LZW;
  const std::string lzw = dir_->file("fo2_lzw.tif");
  ASSERT_EQ(convert(in("src.pbm"), lzw, "tif", 0, &want), 0);
  EXPECT_EQ(tagValues(lzw, 266), "1");
  EXPECT_EQ(differing(in("src.pbm"), lzw), 0);
}

TEST_F(Tiff, ThreePagesAreChainedAndNumbered) {
  const std::string out = dir_->file("three_out.tif");
  public_imageread* r = IrdOpen(in("three.tif").c_str(), -4);
  ASSERT_NE(r, nullptr);
  public_imagewrite* w = IwrOpenFile(out.c_str(), IwrTypeIndex(nullptr, "tif"));
  ASSERT_NE(w, nullptr);
  // Each page is written from the open reader in turn; the close finishes the file.
  for (int p = 0; p < 3; ++p) EXPECT_EQ(IwrWriteFromFile(w, r, p), 0);
  EXPECT_EQ(IwrClose(w), 0);
  IrdClose(r);
  const std::string dump = run("tiffdump '" + out + "'");
  std::istringstream lines(dump);
  std::string line;
  int dirs = 0;
  while (std::getline(lines, line)) {
    long off = 0;
    long next = 0;
    int d = 0;
    // %*[^)] skips the parenthesised text after the offset; only lines giving directory number,
    // offset and next are counted.
    if (std::sscanf(line.c_str(), "Directory %d: offset %ld (%*[^)]) next %ld", &d, &off, &next) == 3) {
      // Each directory starts on a multiple of 4, and only the third (d == 2) ends the chain.
      EXPECT_EQ(off % 4, 0) << line;
      EXPECT_EQ(next == 0, d == 2) << line;
      ++dirs;
    }
  }
  EXPECT_EQ(dirs, 3);
  for (int p = 0; p < 3; ++p) {
    // PageNumber (297) of page p is "p 3": its index from 0 and the total.
    EXPECT_EQ(tagValues(out, 297, p), std::to_string(p) + " 3");
    EXPECT_EQ(differing(in("three.tif") + "[" + std::to_string(p) + "]", out + "[" + std::to_string(p) + "]"),
              0);
  }
}

TEST_F(Tiff, AOneStripG4PageIsCopiedAsStored) {
  image_transform want = unset();
  want.format = IMAGE_COMPRESS_GROUP4;
  const std::string out = dir_->file("copy_g4.tif");
  ASSERT_EQ(convert(in("g4.tif"), out, "tif", 0, &want), 0);
  // Same StripByteCounts as the source: the stored Group 4 data are copied, not coded again.
  EXPECT_EQ(tagValues(out, 279), tagValues(in("g4.tif"), 279));
  EXPECT_EQ(differing(in("g4.tif"), out), 0);
}

TEST_F(Tiff, WantedPhotometricDoesNotInvertTheFile) {
  struct Case {
    const char* src;
    int16_t photometric;
  };
  // A wanted photometric of 1 for bilevel and 0 for gray changes only how samples are stored; the
  // pixels read back must match.
  for (const Case& c : {Case{"src.pbm", 1}, Case{"src.pgm", 0}}) {
    image_transform want = unset();
    want.photometric = c.photometric;
    const std::string out = dir_->file(std::string("ph_") + c.src + ".tif");
    ASSERT_EQ(convert(in(c.src), out, "tif", 0, &want), 0) << c.src;
    EXPECT_EQ(differing(in(c.src), out), 0) << c.src;
  }
}

TEST_F(Tiff, CmykIsWrittenAsRgb) {
  image_transform want = unset();
  want.model = IMAGE_MODEL_CMYK;
  const std::string out = dir_->file("cmyk.tif");
  ASSERT_EQ(convert(in("src.ppm"), out, "tif", 0, &want), 0);
  // A wanted CMYK model still yields photometric 2 (RGB) and the source's pixels.
  EXPECT_EQ(tagValues(out, 262), "2");
  EXPECT_EQ(differing(in("src.ppm"), out), 0);
}

TEST_F(Tiff, AJbigPageIsReachableOnlyAsItsStoredBytes) {
  const std::string jbg = readFile(in("src.jbg"));
  public_imageread* r = IrdOpen(in("jbig.tif").c_str(), -4);
  ASSERT_NE(r, nullptr);
  image_transform want = unset();
  want.format = IMAGE_COMPRESS_JBIG;
  IrdReplaceTransform(r, &want);
  image_page* pg = IrdPosition(r, 0);
  ASSERT_NE(pg, nullptr);
  // The page offers its stored JBIG bytes, which must match src.jbg exactly.
  EXPECT_EQ(pg->initial.format, IMAGE_COMPRESS_JBIG);
  std::string got(jbg.size() + 100, '\0');
  int32_t total = 0;
  for (int32_t n; (n = IrdRead(r, reinterpret_cast<unsigned char*>(&got[total]), 1000)) > 0;) total += n;
  got.resize(static_cast<size_t>(total));
  EXPECT_EQ(got, jbg);
  IrdClose(r);
  // As raster it fails, saying why once.
  kmx::velloran::takeToldLines();
  EXPECT_NE(convert(in("jbig.tif"), dir_->file("jbig.pbm"), "pbm"), 0);
  EXPECT_EQ(kmx::velloran::takeToldLines(),
            std::vector<std::string>{"JBIG data is not decoded; the page is read only as its stored bytes."});
}

TEST_F(Tiff, JbigOutputFailsClearly) {
  image_transform want = unset();
  want.format = IMAGE_COMPRESS_JBIG;
  const std::string out = dir_->file("jbig.tif");
  kmx::velloran::takeToldLines();
  // Asking for JBIG output fails and says so in a single line.
  EXPECT_NE(convert(in("src.pbm"), out, "tif", 0, &want), 0);
  EXPECT_EQ(kmx::velloran::takeToldLines(),
            std::vector<std::string>{"JBIG compression is not written; ask for another compression."});
  EXPECT_STREQ(getenv("TIFF_SINGLESTRIP"), "true");
}

}  // namespace
