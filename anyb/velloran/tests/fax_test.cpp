// fax_test.cpp: the raw Group 3 and Group 4 readers and the Group 3 writer (conversions
// through the any2any command) against netpbm and libtiff's tools on fixtures made by
// make_fax_fixtures.py, and bad inputs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filtsys_testutil.h"
#include "formats_int.h"
#include "iutprintf_int.h"
#include "legacy_test_util.h"
#include "registry_int.h"
#include "velloran.h"

namespace {

using filtsys_test::readFile;
using filtsys_test::ScratchDir;
using filtsys_test::writeFile;
using kmx::velloran::DiagnosticCapture;

// Runs the command through the shell and returns the child's exit code, or -1 when it did not exit
// normally, such as when a signal ended it.
int runArgs(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A raw PBM: its size and packed rows.
struct Bitmap {
  // Width and height stay -1 when parsePbm refuses the input, so a failed parse never matches a
  // real size.
  long width = -1;
  long height = -1;
  std::string rows;
  // Rows are packed eight pixels to a byte and rounded up: a width of 97 gives (97+7)/8 = 13
  // bytes, and 1728 gives 216.
  long stride() const { return (width + 7) / 8; }
  std::string row(long y) const {
    // Row y starts at y * stride; when the raster is short, substr gives fewer bytes and the
    // comparison with the source row fails.
    return rows.substr(static_cast<size_t>(y * stride()), static_cast<size_t>(stride()));
  }
};

// Parses only raw P4 PBM: the magic, then width and height separated by whitespace or # comments,
// then exactly one whitespace byte, then the packed raster.
Bitmap parsePbm(const std::string& bytes) {
  Bitmap b;
  size_t at = 0;
  auto skip = [&] {
    // A comment runs up to its newline; the newline is consumed on the next pass as whitespace.
    while (at < bytes.size() && (std::isspace(static_cast<unsigned char>(bytes[at])) || bytes[at] == '#')) {
      if (bytes[at] == '#')
        while (at < bytes.size() && bytes[at] != '\n') ++at;
      else
        ++at;
    }
  };
  // Reads decimal digits only; with no digits it returns 0, so a broken header gives a zero size
  // rather than -1.
  auto number = [&] {
    skip();
    long v = 0;
    while (at < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[at])))
      v = v * 10 + (bytes[at++] - '0');
    return v;
  };
  // Any input that does not begin with P4, including an empty one, returns the default Bitmap with
  // -1 sizes.
  if (bytes.compare(0, 2, "P4") != 0) return b;
  at = 2;
  b.width = number();
  b.height = number();
  // Skips exactly one byte after the height instead of calling skip(), because the raster's first
  // bytes may look like whitespace or '#'.
  ++at;
  b.rows = bytes.substr(at);
  return b;
}

// Gives the registry row for a type index so the tests can call a format's index function
// directly, outside IrdOpen.
const image_table* rowOf(int32_t index) { return &kmx::velloran::registryRows()[index]; }

// All tests in the suite share one scratch directory with fixtures made once, and they write their
// outputs into it too, so each test names its outputs to avoid clashing.
class Fax : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    // made() copies a prepared fixture set when ANYB_FIXTURE_SETS names one, and otherwise runs
    // the Python script into the directory; if it fails, every test in the suite fails.
    ASSERT_TRUE(fixture_sets::made("make_fax_fixtures.py", dir_->path()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string in(const std::string& name) { return dir_->file(name); }

  // The type index for a reader keyword such as "g3" or "pcfx", passed to IrdOpen to skip
  // detection.
  static int32_t row(const char* keyword) { return IrdTypeIndex(nullptr, keyword); }

  // Converts page `page` (1-based) of `from` (read as `fromType`, or by content) into `to`
  // of `type` with the any2any command; its exit status.
  static int convert(const std::string& from, const char* fromType, const std::string& to, const char* type,
                     int32_t format = -1, int page = 1) {
    // For page 2, type pbm, fromType "g3" and format 4 the arguments are "-# 2 -o pbm -i g3 -c 4
    // 'from' 'to'".
    std::string args = "-# " + std::to_string(page) + " -o " + type;
    // With no fromType the -i option is left out, so any2any identifies the input by its content.
    if (fromType != nullptr) args += std::string(" -i ") + fromType;
    if (format >= 0) args += " -c " + std::to_string(format);
    return legacy_test::any2any(dir_->path(), args + " '" + from + "' '" + to + "'");
  }

  // The same conversion in this process, where the library's diagnostics can be seen.
  static int convertInProcess(const std::string& from, const char* fromType, const std::string& to,
                              const char* type, int32_t format = -1) {
    // Without a type it passes -4, the value the packet test also gives IrdOpen to have a file
    // found by content.
    public_imageread* r = IrdOpen(from.c_str(), fromType != nullptr ? IrdTypeIndex(nullptr, fromType) : -4);
    // Distinct negative codes tell which of the two opens failed.
    if (r == nullptr) return -100;
    public_imagewrite* w = IwrOpenFile(to.c_str(), IwrTypeIndex(nullptr, type));
    if (w == nullptr) {
      IrdClose(r);
      return -101;
    }
    // -1, the default, sets no format; the G3 writer then reports that the format defaults to
    // GROUP31D.
    w->wrwant.format = format;
    const int rc = IwrWriteFromFile(w, r, 0);
    const int rc2 = IwrClose(w);
    IrdClose(r);
    // Returns the write's code when it is nonzero, else the close's, so a failure that shows only
    // at close is still reported.
    return rc != 0 ? rc : rc2;
  }

  static ScratchDir* dir_;
};
ScratchDir* Fax::dir_ = nullptr;

// ---- Raw Group 3 reading ------------------------------------------------------------------

TEST_F(Fax, RawGroup3PageHeightIsItsCodedRows) {
  public_imageread* r = IrdOpen(in("page.g3").c_str(), row("g3"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->pagecount, 1);
  // IrdPosition returns the description after the core's checks, in the initial field.
  image_page* pg = IrdPosition(r, 0);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->initial.width, 1728);
  EXPECT_EQ(pg->initial.height, 100);  // the opening code and the closing signal add no rows
  EXPECT_EQ(pg->initial.hres, 203);
  EXPECT_EQ(pg->initial.vres, 98);
  EXPECT_EQ(pg->initial.format, IMAGE_COMPRESS_GROUP31D);
  EXPECT_EQ(pg->subtype, 1);
  IrdClose(r);

  r = IrdOpen(in("tall.g3").c_str(), row("g3"));
  ASSERT_NE(r, nullptr);
  pg = IrdPosition(r, 0);
  ASSERT_NE(pg, nullptr);
  // Only a lower bound is checked for the tall page; the exact row count comes from the fixture.
  EXPECT_GT(pg->initial.height, 1100);
  EXPECT_EQ(pg->initial.vres, 196);
  IrdClose(r);
}

TEST_F(Fax, RawGroup3DecodesToTheSource) {
  const std::string out = in("page_from_g3.pbm");
  ASSERT_EQ(convert(in("page.g3"), "g3", out, "pbm"), 0);
  const Bitmap src = parsePbm(readFile(in("page.pbm")));
  const Bitmap got = parsePbm(readFile(out));
  ASSERT_EQ(got.width, 1728);
  ASSERT_EQ(got.height, 100);
  // ASSERT stops at the first row that differs and reports its index.
  for (long y = 0; y < 100; ++y) ASSERT_TRUE(got.row(y) == src.row(y)) << "row " << y;
}

// A raw Group 3 file stored with the bits of each byte reversed yields no line in the normal
// fill order: the conversion fails and says why.
TEST_F(Fax, ABitReversedRawGroup3PageIsRefused) {
  std::string reversed = readFile(in("page.g3"));
  for (char& c : reversed) {
    unsigned b = static_cast<unsigned char>(c), r = 0;
    // Reverses the bit order within each byte: 0x01 becomes 0x80 and 0x0E becomes 0x70.
    for (int k = 0; k < 8; ++k) r |= ((b >> k) & 1u) << (7 - k);
    c = static_cast<char>(r);
  }
  writeFile(in("reversed.g3"), reversed);
  std::string err;
  EXPECT_NE(legacy_test::any2any(dir_->path(), "reversed.g3 reversed.pbm", &err), 0);
  // rfind with position 0 matches only when the error output begins with the message.
  EXPECT_EQ(err.rfind("Group 3 data: invalid code after 0 lines; the page ends there\n", 0), 0u) << err;
}

struct CountCase {
  std::string bytes;
  int32_t height;
};

TEST_F(Fax, EndOfLineCountsFromZeroBits) {
  const CountCase cases[] = {
      {std::string("\x0E\x00\x10", 3), 1},      // 1 + 8 + 3 zero bits before a one bit
      {std::string("\x0E\x00\x40", 3), 1},      // 1 + 8 + 1: too few; the data is a row without its code
      {std::string(), 0},                       // empty file
      {std::string("\x00\x01\x00\x01", 4), 0},  // codes without data between them
      {std::string("\x00\x1B\x00\x10\x01\x00\x10", 7), 1},  // code, data, code, then codes only
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case writes its own file, so the files from earlier cases stay for inspection.
    const std::string name = in("count" + std::to_string(i++) + ".g3");
    writeFile(name, c.bytes);
    public_imageread* r = IrdOpen(name.c_str(), row("g3"));
    ASSERT_NE(r, nullptr);
    image_page* pg = r->filepos(r, 0);  // the format's description, before the core's checks
    ASSERT_NE(pg, nullptr);
    // The printed i is one greater than the case's index, because it was already incremented while
    // the file was named.
    EXPECT_EQ(pg->initials[0].height, c.height) << i;
    IrdClose(r);
  }
}

TEST_F(Fax, TwentyMegabytesOfZerosAreCountedOverTenAndGiveNoLines) {
  public_imageread* r = IrdOpen(in("zeros.g3").c_str(), row("g3"));
  ASSERT_NE(r, nullptr);
  // Reads the format's own description through filepos, as in the count cases, so a height of 0 is
  // seen before the core's checks.
  image_page* pg = r->filepos(r, 0);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->initials[0].height, 0);
  IrdClose(r);
}

// ---- Raw Group 3 writing ------------------------------------------------------------------

TEST_F(Fax, Group3WriterOutputDecodesWithG3topbm) {
  struct Case {
    const char* from;
    const char* type;
    const char* message;
  } cases[] = {{"page.pbm", "pbm", "Format defaults to GROUP31D\n"},
               {"page_g4.tif", "tiff", "Format defaults to GROUP31D\n"}};
  const std::string src = readFile(in("page.pbm"));
  for (const auto& c : cases) {
    // A fresh capture for each case, so has() sees only that case's conversion.
    DiagnosticCapture diag;
    const std::string out = in(std::string(c.from) + ".out.g3");
    ASSERT_EQ(convertInProcess(in(c.from), c.type, out, "g3"), 0) << c.from;
    EXPECT_TRUE(diag.has(0, c.message)) << c.from;
    // netpbm's g3topbm decodes the output on its own, with its error output discarded.
    ASSERT_EQ(runArgs("g3topbm '" + out + "' > '" + out + ".pbm' 2>/dev/null"), 0) << c.from;
    const Bitmap got = parsePbm(readFile(out + ".pbm"));
    const Bitmap want = parsePbm(src);
    EXPECT_EQ(got.width, want.width) << c.from;
    EXPECT_EQ(got.height, want.height) << c.from;
    // The whole raster is compared at once, not row by row as in the reader tests.
    EXPECT_TRUE(got.rows == want.rows) << c.from;
  }
}

TEST_F(Fax, Group3WriterCompliesWithAGroup4Request) {
  DiagnosticCapture diag;
  const std::string out = in("asked_g4.g3");
  // Run in process first, so the warning about a Group 4 request can be captured.
  ASSERT_EQ(convertInProcess(in("page.pbm"), "pbm", in("asked_g4_api.g3"), "g3", IMAGE_COMPRESS_GROUP4), 0);
  EXPECT_TRUE(diag.has(4, "G3 writer will comply with request for non-G3 output format(=4).\n"));
  ASSERT_EQ(convert(in("page.pbm"), "pbm", out, "g3", IMAGE_COMPRESS_GROUP4), 0);
  // The any2any subprocess and the in-process conversion must give identical bytes.
  EXPECT_EQ(readFile(out), readFile(in("asked_g4_api.g3")));
  // libtiff's fax2tiff reads the output as Group 4 data 1728 pixels wide, and tifftopnm then turns
  // the TIFF into a PBM.
  ASSERT_EQ(runArgs("fax2tiff -4 -M -X 1728 -o '" + out + ".tif' '" + out + "' >/dev/null 2>&1"), 0);
  ASSERT_EQ(runArgs("tifftopnm '" + out + ".tif' > '" + out + ".pbm' 2>/dev/null"), 0);
  const Bitmap got = parsePbm(readFile(out + ".pbm"));
  const Bitmap want = parsePbm(readFile(in("page.pbm")));
  ASSERT_EQ(got.width, 1728);
  // The decoded page may have more rows than the source; only the first 100 are compared.
  ASSERT_GE(got.height, 100);
  for (long y = 0; y < 100; ++y) ASSERT_TRUE(got.row(y) == want.row(y)) << "row " << y;
}

TEST_F(Fax, Group3WriterWarnsOfAnUnknownFormat) {
  DiagnosticCapture diag;
  // The conversion's result is ignored; only the warning about the unknown format is checked.
  convertInProcess(in("page.pbm"), "pbm", in("asked99.g3"), "g3", 99);
  EXPECT_TRUE(diag.has(4, "Format (99) unknown.  Problems possible.\n"));
}

TEST_F(Fax, Group3WriterPagesFollowEachOther) {
  const std::string out = in("two.g3");
  // One writer receives two pages in turn before it is closed.
  public_imagewrite* w = IwrOpenFile(out.c_str(), IwrTypeIndex(nullptr, "g3"));
  ASSERT_NE(w, nullptr);
  for (int i = 0; i < 2; ++i) {
    public_imageread* r = IrdOpen(in("small.pbm").c_str(), row("pbm"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(IwrWriteFromFile(w, r, 0), 0);
    IrdClose(r);
  }
  EXPECT_EQ(IwrClose(w), 0);
  const std::string one = in("one.g3");
  ASSERT_EQ(convert(in("small.pbm"), "pbm", one, "g3"), 0);
  const std::string a = readFile(one);
  // Two pages give exactly twice the bytes of one page, so the writer adds no header or separator
  // of its own between pages.
  EXPECT_EQ(readFile(out), a + a);
}

// ---- Raw Group 4 ----------------------------------------------------------------------------

TEST_F(Fax, RawGroup4TakesItsGeometryFromTheSizeFile) {
  struct Case {
    const char* file;
    int32_t width, height, hres, vres;
  } cases[] = {{"scan.g4", 97, 61, 300, 300},
               {"siz.g4", 97, 61, 300, 300},
               {"vres.g4", 97, 61, 300, 150},
               {"zero.g4", 97, 61, 100, 100}};
  // Every case decodes to the same 97 x 61 bitmap; the cases differ only in the resolution they
  // report.
  const Bitmap want = parsePbm(readFile(in("small.pbm")));
  for (const auto& c : cases) {
    public_imageread* r = IrdOpen(in(c.file).c_str(), row("g4"));
    ASSERT_NE(r, nullptr) << c.file;
    image_page* pg = IrdPosition(r, 0);
    ASSERT_NE(pg, nullptr) << c.file;
    EXPECT_EQ(pg->initial.width, c.width) << c.file;
    EXPECT_EQ(pg->initial.height, c.height) << c.file;
    EXPECT_EQ(pg->initial.hres, c.hres) << c.file;
    EXPECT_EQ(pg->initial.vres, c.vres) << c.file;
    EXPECT_EQ(pg->initial.format, IMAGE_COMPRESS_GROUP4) << c.file;
    IrdClose(r);
    const std::string out = in(std::string(c.file) + ".pbm");
    // The same file goes through any2any as well, checking the decoded raster and not only the
    // geometry.
    ASSERT_EQ(convert(in(c.file), "g4", out, "pbm"), 0) << c.file;
    const Bitmap got = parsePbm(readFile(out));
    EXPECT_EQ(got.width, 97);
    EXPECT_EQ(got.height, 61);
    EXPECT_TRUE(got.rows == want.rows) << c.file;
  }
}

TEST_F(Fax, RawGroup4SizeFileFaults) {
  // Only a width: opens, with height 0 (the core refuses to position it).
  {
    DiagnosticCapture diag;
    public_imageread* r = IrdOpen(in("wonly.g4").c_str(), row("g4"));
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(diag.has(8, "Syntax error in .size file (" + in("wonly.g4") + ")\n"));
    // filepos is called directly because the core refuses to position a page of height 0.
    image_page* pg = r->filepos(r, 0);
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(pg->initials[0].width, 2480);
    EXPECT_EQ(pg->initials[0].height, 0);
    IrdClose(r);
  }
  for (const char* f : {"abc.g4", "neg.g4"}) {
    DiagnosticCapture diag;
    public_imageread* r = IrdOpen(in(f).c_str(), row("g4"));
    ASSERT_NE(r, nullptr) << f;
    EXPECT_TRUE(diag.has(8, "Syntax error in .size file (" + in(f) + ")\n")) << f;
    image_page* pg = r->filepos(r, 0);
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(pg->initials[0].width, 0) << f;
    EXPECT_EQ(pg->initials[0].height, 0) << f;
    // With zero geometry the core refuses to position the page, although filepos gave a
    // description.
    EXPECT_EQ(IrdPosition(r, 0), nullptr) << f;
    IrdClose(r);
  }
  {
    public_imageread* r = IrdOpen(in("huge.g4").c_str(), row("g4"));
    ASSERT_NE(r, nullptr);
    // The huge case is checked only for refusal; no diagnostic is expected.
    EXPECT_EQ(IrdPosition(r, 0), nullptr);  // beyond the library's limits
    IrdClose(r);
  }
}

TEST_F(Fax, FailingOpensLeaveNothingOpen) {
  // Counts open descriptors first, so every failed open must close whatever it opened.
  const int before = legacy_test::openFds();
  {
    DiagnosticCapture diag;
    const std::string missing = in("missing.g4");
    // A missing file makes the index function return null and report fopen's errno.
    EXPECT_EQ(index_g4file(rowOf(row("g4")), missing.c_str()), nullptr);
    EXPECT_TRUE(diag.has(8, "fopen(" + missing + ") failed.  Errno=2\n"));
  }
  EXPECT_EQ(index_g4file(rowOf(row("g4")), in("none.g4").c_str()), nullptr);
  // The '.' of a directory name is no extension.
  EXPECT_EQ(index_g4file(rowOf(row("g4")), in("dir.d/noext").c_str()), nullptr);
  EXPECT_EQ(index_faxfile(rowOf(row("g3")), in("missing.g3").c_str()), nullptr);
  EXPECT_EQ(legacy_test::openFds(), before);
}

}  // namespace

namespace {

// ---- Fax board files ----------------------------------------------------------------------

TEST_F(Fax, FaxBoardFilesDecodeToTheSource) {
  struct Case {
    const char* file;
    const char* type;
    int32_t height;
  } cases[] = {{"page.bfx", "bfx", 100}, {"page.nfx", "nfx", 100}, {"page.pcf", "pcfx", 107}};
  const Bitmap src = parsePbm(readFile(in("page.pbm")));
  for (const auto& c : cases) {
    public_imageread* r = IrdOpen(in(c.file).c_str(), row(c.type));
    ASSERT_NE(r, nullptr) << c.file;
    image_page* pg = IrdPosition(r, 0);
    ASSERT_NE(pg, nullptr) << c.file;
    EXPECT_EQ(pg->initial.width, 1728) << c.file;
    EXPECT_EQ(pg->initial.height, c.height) << c.file;
    EXPECT_EQ(pg->initial.format, IMAGE_COMPRESS_GROUP31D) << c.file;
    IrdClose(r);
    const std::string out = in(std::string(c.file) + ".pbm");
    ASSERT_EQ(convert(in(c.file), c.type, out, "pbm"), 0) << c.file;
    const Bitmap got = parsePbm(readFile(out));
    ASSERT_EQ(got.height, c.height) << c.file;
    // For every type only the first 100 rows are checked against the source.
    for (long y = 0; y < 100; ++y) ASSERT_TRUE(got.row(y) == src.row(y)) << c.file << " row " << y;
  }
}

TEST_F(Fax, PcFaxHasAPageForEachPageHeader) {
  public_imageread* r = IrdOpen(in("page.pcf").c_str(), row("pcfx"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->pagecount, 2);
  // Positions the second of the two pages, whose header gives it 107 rows, standard resolution and
  // subtype -1.
  image_page* pg = IrdPosition(r, 1);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->initial.height, 107);
  EXPECT_EQ(pg->initial.vres, 98);
  EXPECT_EQ(pg->subtype, -1);
  IrdClose(r);
}

TEST_F(Fax, PcFaxRecordsAreReversedAndNegativeOnesPadded) {
  // Records 3 and -2 (after a page header of length -2), fine resolution.
  public_imageread* r = IrdOpen(in("small.pcf").c_str(), row("pcfx"));
  ASSERT_NE(r, nullptr);
  image_page* pg = r->filepos(r, 0);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->initials[0].height, 2);
  EXPECT_EQ(pg->initials[0].vres, 196);
  // The buffer is zeroed so the comparison is exact whatever fileread leaves untouched.
  unsigned char buf[16] = {};
  // The two records give 7 bytes of data in all.
  const int32_t got = r->fileread(r, buf, sizeof buf, 0);
  ASSERT_EQ(got, 7);
  const unsigned char want[] = {0x80, 0x40, 0x01, 0, 0, 0xC0, 0x03};
  EXPECT_EQ(std::memcmp(buf, want, sizeof want), 0);
  {
    DiagnosticCapture diag;
    // Once the data is used up, a further read returns 0 and warns.
    EXPECT_EQ(r->fileread(r, buf, sizeof buf, 0), 0);
    EXPECT_TRUE(diag.has(4, "Attempt to read past eof in irdpcfx\n"));
  }
  IrdClose(r);
}

TEST_F(Fax, BadFaxBoardFiles) {
  const int before = legacy_test::openFds();
  for (const char* f : {"ba.bfx", "bits2.bfx", "cut.bfx"}) {
    kmx::velloran::DiagnosticCapture diag;
    EXPECT_EQ(IrdOpen(in(f).c_str(), row("bfx")), nullptr) << f;
    // A file cut in its header says so.
    EXPECT_EQ(diag.has(8, "BFX: the file ends in its header of 128 bytes."), f == std::string("cut.bfx"))
        << f;
  }
  EXPECT_EQ(index_pcfxfile(rowOf(row("pcfx")), in("cut.pcf").c_str()), nullptr);
  // Every refused open, including the PC fax index call, must leave the descriptor count as it
  // was.
  EXPECT_EQ(legacy_test::openFds(), before);
  // A count past the end of the file: short data with a diagnostic.
  public_imageread* r = IrdOpen(in("past.pcf").c_str(), row("pcfx"));
  ASSERT_NE(r, nullptr);
  ASSERT_NE(r->filepos(r, 0), nullptr);
  DiagnosticCapture diag;
  unsigned char buf[200];
  // The count runs past the end of the file: the read returns the 2 bytes present and reports the
  // failure.
  EXPECT_EQ(r->fileread(r, buf, sizeof buf, 0), 2);
  EXPECT_TRUE(diag.has(8, "Read of available data failed.\n"));
  IrdClose(r);
}

}  // namespace

namespace {

// ---- Packet files -------------------------------------------------------------------------

TEST_F(Fax, PacketFileIsFoundByContentAndReadPageByPage) {
  public_imageread* r = IrdOpen(in("two.dat").c_str(), -4);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->image_code, 2);
  EXPECT_EQ(r->pagecount, 2);
  const Bitmap src = parsePbm(readFile(in("page.pbm")));
  for (int p = 0; p < 2; ++p) {
    image_page* pg = IrdPosition(r, p);
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(pg->subtype, -1);
    // The first page is at standard resolution (98) and the second at fine (196).
    EXPECT_EQ(pg->initial.vres, p == 0 ? 98 : 196);
    EXPECT_EQ(pg->initial.height, 100);  // the closing signal's codes are taken back
    const std::string out = in("two" + std::to_string(p) + ".pbm");
    // The page argument is one-based, hence p + 1; the null type leaves out -i.
    ASSERT_EQ(convert(in("two.dat"), nullptr, out, "pbm", -1, p + 1), 0);  // found by content
    const Bitmap got = parsePbm(readFile(out));
    // The bound on got.height keeps row() within the decoded raster when fewer than 100 rows come
    // out.
    for (long y = 0; y < 100 && y < got.height; ++y)
      ASSERT_TRUE(got.row(y) == src.row(y)) << p << " row " << y;
  }
  IrdClose(r);
}

TEST_F(Fax, PacketSniffer) {
  struct Case {
    std::string head;
    int expected;
  } cases[] = {{std::string("\xF4\x7E\x08\x00", 4), 0},
               {std::string("\xEA\x7E\x31\x75", 4), -1},
               {std::string("\xF4\x7E\x07\x00", 4), 0},
               {std::string("\xF4\x7E\x09\x00", 4), -1}};
  for (const auto& c : cases) {
    const std::string name = in("sniff.bin");
    // Each header is padded with 8 zero bytes and written to the same file, which is then reopened
    // for each case.
    writeFile(name, c.head + std::string(8, '\0'));
    F_FILE* f = F_fopen(name.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // peek_ips returns 0 to accept the header and -1 to refuse it.
    EXPECT_EQ(peek_ips(nullptr, name.c_str(), f), c.expected);
    F_fclose(f);
  }
}

TEST_F(Fax, BadPacketFilesEndTheScan) {
  const int before = legacy_test::openFds();
  for (const char* f : {"doclen0.ips", "doclen2.ips", "doclen65535.ips", "unknown_first.ips"}) {
    // Each bad file makes the index function return null.
    EXPECT_EQ(index_brook(rowOf(row("ips")), in(f).c_str()), nullptr) << f;
  }
  EXPECT_EQ(legacy_test::openFds(), before);
  for (const char* f : {"data3.ips", "strip200.ips", "unknown_after.ips"}) {
    public_imageread* r = index_brook(rowOf(row("ips")), in(f).c_str());
    ASSERT_NE(r, nullptr) << f;
    // Each of these files opens with one page; reading goes on until fileread returns 0 or less,
    // then fileend ends the read.
    EXPECT_EQ(r->pagecount, 1) << f;
    ASSERT_NE(r->filepos(r, 0), nullptr);
    unsigned char buf[4096];
    while (r->fileread(r, buf, sizeof buf, 0) > 0) {
    }
    r->fileend(r);
  }
}

TEST_F(Fax, PacketWriterOutputDecodesWithG3topbm) {
  const std::string out = in("written.ips");
  ASSERT_EQ(convert(in("page.pbm"), "pbm", out, "ips"), 0);
  const std::string bytes = readFile(out);
  ASSERT_GE(bytes.size(), 8u);
  // The writer's fixed 8-byte file header.
  EXPECT_EQ(bytes.substr(0, 8), std::string("\xF4\x7E\x08\x00\x01\x00\x00\x00", 8));  // 100 x 100 dpi: fine
  std::string data;
  // Records are read while at least 4 header bytes remain; anything shorter at the end is ignored.
  for (size_t at = 8; at + 4 <= bytes.size();) {
    // Type and length are little-endian 16-bit values: the first byte is the low one.
    const int type = static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
    const int len = static_cast<unsigned char>(bytes[at + 2]) | static_cast<unsigned char>(bytes[at + 3])
                                                                    << 8;
    ASSERT_EQ(type, 32490);
    ASSERT_LE(len, 1028);
    // The length counts the 4-byte record header, so a record of length 1028 carries 1024 data
    // bytes and the next record starts 1028 bytes later.
    data += bytes.substr(at + 4, static_cast<size_t>(len - 4));
    at += static_cast<size_t>(len);
  }
  // The data of all records joined together forms a raw Group 3 stream that g3topbm can decode.
  writeFile(out + ".g3", data);
  ASSERT_EQ(runArgs("g3topbm '" + out + ".g3' > '" + out + ".pbm' 2>/dev/null"), 0);
  const Bitmap got = parsePbm(readFile(out + ".pbm"));
  const Bitmap want = parsePbm(readFile(in("page.pbm")));
  EXPECT_EQ(got.height, 100);
  EXPECT_TRUE(got.rows == want.rows);
}

}  // namespace
