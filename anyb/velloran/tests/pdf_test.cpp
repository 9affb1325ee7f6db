// pdf_test.cpp: the PDF writer (through the any2any command) checked by qpdf and poppler's pdfimages on
// fixtures made by make_fax_fixtures.py.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "filtsys_testutil.h"
#include "legacy_test_util.h"
#include "formats_int.h"
#include "velloran.h"

namespace {

using filtsys_test::readFile;
using filtsys_test::ScratchDir;
using legacy_test::run;

// Creates the scratch directory and its fixtures once for the whole suite and shares them through
// the static dir_. TearDown clears PDF_THUMB so the thumbnail test does not change the output of
// the tests that follow it.
class Pdf : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    ASSERT_TRUE(fixture_sets::made("make_fax_fixtures.py", dir_->path()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void TearDown() override { unsetenv("PDF_THUMB"); }
  static std::string in(const std::string& name) { return dir_->file(name); }

  // Converts `from` into the PDF file `to` with the any2any command (the first page, or
  // every page when there are more), compressed as `format` when it is not -1; its exit
  // status.
  static int write(const std::string& from, const std::string& to, int32_t format = -1, int pages = 1) {
    // With pages == 1, "-# 1" limits the output to the first page. Any other value leaves the
    // option out, so every page is written. "-c" is added only for an explicit format.
    std::string args = std::string("-o pdf") + (pages == 1 ? " -# 1" : "");
    if (format != -1) args += " -c " + std::to_string(format);
    return legacy_test::any2any(dir_->path(), args + " '" + from + "' '" + to + "'");
  }

  // Passes only when qpdf exits with 0 and reports no syntax or stream encoding errors, because
  // both are checked.
  static bool qpdfClean(const std::string& file) {
    int status = 0;
    const std::string out = run("qpdf --check '" + file + "' 2>&1", &status);
    return status == 0 && out.find("No syntax or stream encoding errors") != std::string::npos;
  }

  static ScratchDir* dir_;
};
ScratchDir* Pdf::dir_ = nullptr;

// A single page gives exactly objects 1 to 10. /Size 11 also counts the free object 0, the image
// is object 8 named /Im8, and the information dictionary is object 10.
TEST_F(Pdf, OnePageHoldsObjectsOneToTen) {
  const std::string out = in("one.pdf");
  ASSERT_EQ(write(in("small.pbm"), out), 0);
  const std::string text = readFile(out);
  EXPECT_EQ(text.rfind("%PDF-1.0\n", 0), 0u);
  for (int n = 1; n <= 10; ++n)
    EXPECT_NE(text.find("\n" + std::to_string(n) + " 0 obj\n"), std::string::npos) << n;
  EXPECT_EQ(text.find("\n11 0 obj\n"), std::string::npos);
  EXPECT_NE(text.find("/Size 11\n"), std::string::npos);
  EXPECT_NE(text.find("/XObject << /Im8 8 0 R >>"), std::string::npos);
  EXPECT_NE(text.find("/Info 10 0 R"), std::string::npos);
  // The two spaces after /Creator are part of the expected text. On failure, 60 characters from
  // /Creator are printed.
  EXPECT_NE(text.find("/Creator  (PBMPLUS: Portable Bitmap)"), std::string::npos)
      << text.substr(text.find("/Creator"), 60);
  EXPECT_TRUE(qpdfClean(out));
}

// Takes the offset after "startxref\n" (10 bytes) and requires "xref\n" there. Cross-reference
// entries are fixed at 20 bytes, so object n's entry starts 20 * n bytes after the free entry of
// object 0. Its first ten digits must be the offset of "n 0 obj\n", which is the digits of n plus
// 7 bytes long.
TEST_F(Pdf, CrossReferenceEntriesPointAtTheirObjects) {
  const std::string out = in("xref.pdf");
  ASSERT_EQ(write(in("small.pgm"), out), 0);
  const std::string text = readFile(out);
  const size_t sx = text.rfind("startxref\n");
  ASSERT_NE(sx, std::string::npos);
  const long xref = std::strtol(text.c_str() + sx + 10, nullptr, 10);
  ASSERT_EQ(text.compare(static_cast<size_t>(xref), 5, "xref\n"), 0);
  const size_t first = text.find("0000000000 65535 f \n", static_cast<size_t>(xref));
  ASSERT_NE(first, std::string::npos);
  for (int n = 1; n <= 10; ++n) {
    const std::string entry = text.substr(first + 20 * static_cast<size_t>(n), 20);
    ASSERT_EQ(entry.substr(10), " 00000 n \n") << n;
    const long at = std::strtol(entry.c_str(), nullptr, 10);
    EXPECT_EQ(
        text.compare(static_cast<size_t>(at), std::to_string(n).size() + 7, std::to_string(n) + " 0 obj\n"),
        0)
        << n;
  }
}

// Each case names a source, a compression (-1 keeps the default) and a text the PDF must contain.
// A JPEG request on the bilevel source is expected to yield Group 4 parameters, and on the gray
// source RunLengthDecode.
TEST_F(Pdf, ImagesExtractToTheSourcePixels) {
  struct Case {
    const char* from;
    int32_t format;
    const char* filter;
  } cases[] = {{"small.pbm", -1, "] "},
               {"small.pgm", -1, "] "},
               {"small.pbm", IMAGE_COMPRESS_GROUP4, "/K -1 /Columns 97 /Rows 61"},
               {"small.pbm", IMAGE_COMPRESS_JPEG, "/K -1 /Columns 97 /Rows 61"},
               {"small.pgm", IMAGE_COMPRESS_JPEG, "/RunLengthDecode ]"}};
  int i = 0;
  for (const auto& c : cases) {
    const std::string out = in("img" + std::to_string(i++) + ".pdf");
    ASSERT_EQ(write(in(c.from), out, c.format), 0) << out;
    EXPECT_NE(readFile(out).find(c.filter), std::string::npos) << out;
    EXPECT_TRUE(qpdfClean(out)) << out;
    int status = 0;
    run("pdfimages '" + out + "' '" + out + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    const bool bitmap = std::strstr(c.from, ".pbm") != nullptr;
    // pdfimages writes a PBM with 1 = black, as the source, and grey images as pixmaps.
    std::string got = readFile(out + (bitmap ? "-000.pbm" : "-000.ppm"));
    const std::string head = bitmap ? "P4\n97 61\n" : "P6\n97 61\n255\n";
    ASSERT_EQ(got.substr(0, head.size()), head) << out;
    got = got.substr(head.size());
    // The pixmap repeats each gray value in three channels, so only every third byte, the first
    // channel, is kept.
    if (!bitmap) {
      std::string grey;
      for (size_t k = 0; k < got.size(); k += 3) grey += got[k];
      got = grey;
    }
    const std::string want = readFile(in(c.from));
    ASSERT_LE(got.size(), want.size());
    // The tail of the source file is used so that its header, whatever its length, is skipped.
    std::string expect = want.substr(want.size() - got.size());
    if (bitmap) {
      // Only the first bit of a row's last byte is a pixel; pdfimages pads with ones.
      for (size_t k = 12; k < got.size(); k += 13) {
        got[k] = static_cast<char>(got[k] & 0x80);
        expect[k] = static_cast<char>(expect[k] & 0x80);
      }
    }
    EXPECT_TRUE(got == expect) << out;
  }
}

// Writes one Group 4 page asked at 1728 x 2200 and 200 dpi. The media box is 1728 / 200 * 72 =
// 622.08, written as 622, by 2200 / 200 * 72 = 792 points.
TEST_F(Pdf, GroupFourPageSizeInPoints) {
  const std::string out = in("media.pdf");
  public_imageread* r = IrdOpen(in("small.pbm").c_str(), -4);
  ASSERT_NE(r, nullptr);
  public_imagewrite* w = IwrOpenFile(out.c_str(), IwrTypeIndex(nullptr, "pdf"));
  ASSERT_NE(w, nullptr);
  w->wrwant.format = IMAGE_COMPRESS_GROUP4;
  w->wrwant.width = 1728;
  w->wrwant.height = 2200;
  w->wrwant.hres = 200;
  w->wrwant.vres = 200;
  EXPECT_EQ(IwrWriteFromFile(w, r, 0), 0);
  EXPECT_EQ(IwrClose(w), 0);
  IrdClose(r);
  const std::string text = readFile(out);
  EXPECT_NE(text.find("/MediaBox [ 0 0 622 792 ]"), std::string::npos);
  EXPECT_NE(text.find("/K -1 /Columns 1728 /Rows 2200"), std::string::npos);
  EXPECT_TRUE(qpdfClean(out));
}

TEST_F(Pdf, EveryPageIsListedPastThreeHundred) {
  // The 301-page TIFF checks that every page is listed, not only the first 300. The run output
  // here is qpdf's page count.
  for (const auto& c : {std::make_pair("three.tif", 3), std::make_pair("many.tif", 301)}) {
    const std::string out = in(std::string(c.first) + ".pdf");
    ASSERT_EQ(write(in(c.first), out, -1, c.second), 0) << c.first;
    EXPECT_TRUE(qpdfClean(out)) << c.first;
    EXPECT_EQ(run("qpdf --show-npages '" + out + "' 2>&1"), std::to_string(c.second) + "\n") << c.first;
  }
}

// With PDF_THUMB set, each page takes eight objects: pages at 4, 12 and 20 with thumbnails at page
// + 6, and the information object at 28. /Size 29 counts object 0 as well, and the thumbnail
// streams use ASCII85Decode.
TEST_F(Pdf, ThumbnailsTakeEightObjectsAPage) {
  setenv("PDF_THUMB", "1", 1);
  const std::string out = in("thumb.pdf");
  ASSERT_EQ(write(in("three.tif"), out, -1, 3), 0);
  const std::string text = readFile(out);
  // Pages at 4, 12, 20; the information object 28.
  for (int p : {4, 12, 20}) {
    EXPECT_NE(text.find("\n" + std::to_string(p) + " 0 obj\n<<\n/Type /Page\n"), std::string::npos) << p;
    EXPECT_NE(text.find("/Thumb " + std::to_string(p + 6) + " 0 R"), std::string::npos) << p;
  }
  EXPECT_NE(text.find("/Size 29\n"), std::string::npos);
  EXPECT_NE(text.find("/Filter [ /ASCII85Decode ] "), std::string::npos);
  EXPECT_TRUE(qpdfClean(out));
}

}  // namespace
