// registry_test.cpp: the format registry row by row, the lookups by name and by type
// code, file-name helpers, and detection by content over tables of test sniffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "filtsys_testutil.h"
#include "formats_int.h"
#include "iutprintf_int.h"
#include "registry_int.h"
#include "velloran.h"

namespace {

// One expected registry row; sniffer, reader and writer record only whether image_peek,
// image_index and image_init are non-null.
struct RowCase {
  const char* keyword;
  const char* extension;
  int32_t code;
  const char* description;
  int32_t readPipe;
  int32_t writePipe;
  bool sniffer;
  bool reader;
  bool writer;
};

// The registry as published, in its order.
const RowCase kRows[] = {
    {"_im", "_im", 29, "Korvane Image", 0, 0, false, true, false},
    {"afpds", "afp", 17, "AFPDS Image (MO:DCA)", 1, 1, false, true, true},
    {"afpdsim1", "af1", 36, "AFPDS IM1 Image", 1, 1, false, true, true},
    {"ascii", "asc", 30, "ASCII Text File", 0, 0, false, true, false},
    {"bfx", "bfx", 26, "Group 3 Brooktrout Image", 0, 0, false, true, false},
    {"bmp", "bmp", 27, "Ulvix - Windows Bitmap Image", 0, 0, true, true, true},
    {"color", "col", 16, "Tolvane Brimstall Color File", 1, 0, false, true, true},
    {"cps", "cps", 5, "Color PostScript Image", 0, 0, false, true, false},
    {"craster", "cra", 3, "Tolvane Tallowick Compressed Raster", 0, 0, false, true, true},
    {"control", "ctl", 51, "Velloran Control File", 0, 0, false, true, false},
    {"dcx", "dcx", 28, "PC Paintbrush Image - Multipage", 0, 0, false, true, true},
    {"dib", "dib", 27, "Device Independent Bitmap (BMP)", 0, 0, false, true, false},
    {"dwimage", "dwi", 54, "Dataware Image", 1, 0, true, true, false},
    {"ep2", "ep2", 5, "Encapsulated Postscript Level 2 Image", 0, 1, false, false, true},
    {"eps", "eps", 5, "Encapsulated Postscript Image", 0, 1, false, false, true},
    {"fpx", "fpx", 59, "FlashPix", 0, 0, false, false, false},
    {"g3", "g3", 1, "Raw CCITT Group 3 Fax Image", 0, 0, false, true, true},
    {"g4", "g4", 37, "Raw CCITT Group 4 Image", 1, 1, false, true, false},
    {"gif", "gif", 23, "GIF 89a or 87 Image", 1, 1, true, true, true},
    {"grab", "gra", 19, "Calls X Screen Grabber to Capture Screen", 1, 1, false, true, false},
    {"im0", "im0", 8, "Limnette Bilevel Image", 1, 1, false, true, true},
    {"im1", "im1", 18, "Limnette 8-bit Image", 1, 1, false, true, true},
    {"image", "ima", 24, "WINVIS90 Image", 0, 0, false, true, true},
    {"img", "img", 9, "IOCA Image", 0, 0, false, true, true},
    {"ips", "ips", 2, "Brooktrout Fax Image", 0, 1, true, true, true},
    {"iraw", "irw", 20, "Interleaved RAW RGB", 0, 0, false, true, false},
    {"iax1", "ix1", 14, "IAX1 Image", 0, 0, false, true, false},
    {"jpeg", "jpg", 50, "JPEG (JFIF)", 0, 0, false, true, true},
    {"kps", "kps", 49, "KTX 7716 Screen dump", 0, 0, false, true, false},
    {"lj", "lj", 11, "HP LaserJet Image", 0, 1, false, false, true},
    {"mis", "mis", 41, "NIST Multiple Image  (NO Paginating!)", 0, 0, false, true, false},
    {"nfx", "nfx", 45, "National Semi Fax Group 3 Fax Image", 0, 0, false, true, false},
    {"optipat", "opt", 56, "Optipat patent directory", 0, 0, false, false, false},
    {"p21", "p21", 7, "KTX 5921 Page Map Primitives", 0, 1, false, false, true},
    {"pbm", "pbm", 33, "PBMPLUS: Portable Bitmap", 1, 1, true, true, true},
    {"pcd", "pcd", 53, "PhotoCD", 0, 0, false, false, false},
    {"pcfx", "pcf", 34, "PC Fax Image", 0, 0, false, true, false},
    {"pcl", "pcl", 11, "HP LaserJet Image", 0, 1, false, false, true},
    {"pct", "pct", 41, "NIST Single Image", 0, 0, false, true, true},
    {"pcx", "pcx", 21, "PC Paintbrush Image", 0, 0, false, true, true},
    {"pdf", "pdf", 52, "Portable Document Format (Adobe Acrobat)", 0, 1, false, false, true},
    {"pgm", "pgm", 32, "PBMPLUS: Portable Graymap", 1, 1, true, true, true},
    {"pid", "pid", 47, "U.S. Patent Image Data", 1, 1, false, true, false},
    {"pmp", "pmp", 7, "KTX 5926 Page Map Primitives", 0, 1, false, false, true},
    {"ppds", "ppd", 12, "KTX 6207 Printer Compressed Data Stream", 0, 1, false, false, true},
    {"ppm", "ppm", 31, "PBMPLUS: Portable Pixmap", 1, 1, true, true, true},
    {"ps", "ps", 5, "PostScript Image", 0, 1, false, false, true},
    {"ps2", "ps2", 35, "PostScript Level 2 Image", 0, 1, false, false, true},
    {"psc", "psc", 6, "Compressed PostScript Image", 0, 1, false, false, true},
    {"pseg", "psg", 43, "AFPDS PSEG Image", 1, 1, false, true, true},
    {"psegim1", "ps1", 44, "AFPDS PSEG IM1 Image", 1, 1, false, true, true},
    {"ras", "ras", 22, "Raw Raster Image", 1, 1, false, true, true},
    {"ras8", "ra8", 40, "Raw Raster Image - 8 bits per pel", 1, 1, false, true, true},
    {"rgb", "rgb", 39, "SGI RGB -  Silicon Graphics RGB", 1, 1, false, false, false},
    {"rle", "rle", 48, "Utah RLE Image", 0, 0, false, false, false},
    {"s40", "s40", 58, "St.40 standard image", 0, 0, false, false, false},
    {"scd", "scd", 15, "SCODL for Matrix Camera", 0, 0, false, false, false},
    {"scdim2", "sc2", 15, "SCODL for Matrix Camera", 0, 0, false, false, false},
    {"scdim4", "sc4", 15, "SCODL for Matrix Camera", 0, 0, false, false, false},
    {"tek", "tek", 25, "Tektronix Printer Image", 0, 0, false, false, true},
    {"tiff", "tif", 4, "TIFF 5.0 Image", 0, 0, true, true, true},
    {"text", "txt", 30, "ASCII Text File", 0, 0, false, true, false},
    {"wsq", "wsq", 55, "NIST fingerprint (WaveScalarQuant)", 0, 0, false, false, false},
    {"xbm", "xbm", 10, "X11 Bitmap File", 1, 1, false, true, true},
    {"xpm", "xpm", 46, "X11 Pixmap File", 1, 1, false, false, true},
    {"xwd", "xwd", 13, "X11 Window Dump", 1, 0, false, false, false},
    {"yuv", "yuv", 38, "Video YUV: Digital Video for Abekas", 1, 1, false, true, true},
};

TEST(Registry, EveryRowAsPublished) {
  // The table holds 67 format rows at indices 0 to 66, followed by a terminator row at index 67.
  ASSERT_EQ(sizeof kRows / sizeof kRows[0], 67u);
  for (size_t i = 0; i < 67; ++i) {
    SCOPED_TRACE(kRows[i].keyword);
    const image_table& row = imagetable[i];
    EXPECT_STREQ(row.image_type_long, kRows[i].keyword);
    EXPECT_STREQ(row.image_type_short, kRows[i].extension);
    EXPECT_EQ(row.image_code, kRows[i].code);
    EXPECT_STREQ(row.image_comment, kRows[i].description);
    EXPECT_EQ(row.readpipeok, kRows[i].readPipe);
    EXPECT_EQ(row.writepipeok, kRows[i].writePipe);
    EXPECT_EQ(row.image_peek != nullptr, kRows[i].sniffer);
    EXPECT_EQ(row.image_index != nullptr, kRows[i].reader);
    EXPECT_EQ(row.image_init != nullptr, kRows[i].writer);
  }
  // The terminator has null strings and null functions, and this is where a scan of imagetable
  // stops.
  const image_table& end = imagetable[67];
  EXPECT_EQ(end.image_type_long, nullptr);
  EXPECT_EQ(end.image_type_short, nullptr);
  EXPECT_EQ(end.image_comment, nullptr);
  EXPECT_EQ(end.image_peek, nullptr);
  EXPECT_EQ(end.image_index, nullptr);
  EXPECT_EQ(end.image_init, nullptr);
}

// The merge and memory entries are separate objects outside imagetable, so findtype cannot reach
// them by keyword or by extension.
TEST(Registry, RowsOutsideTheTable) {
  EXPECT_EQ(merge_imagetableentry.image_code, 2000);
  EXPECT_STREQ(merge_imagetableentry.image_type_long, "merge");
  EXPECT_STREQ(merge_imagetableentry.image_type_short, "mrg");
  EXPECT_STREQ(merge_imagetableentry.image_comment, "Merged/Overlaid Image");
  EXPECT_EQ(merge_imagetableentry.readpipeok, 1);
  EXPECT_EQ(merge_imagetableentry.writepipeok, 1);
  EXPECT_EQ(merge_imagetableentry.image_peek, nullptr);
  EXPECT_EQ(merge_imagetableentry.image_index, &index_merge);
  EXPECT_EQ(merge_imagetableentry.image_init, nullptr);
  EXPECT_EQ(findtype("merge"), -1);
  EXPECT_EQ(findtype("mrg"), -1);

  // The memory entry has code -1, empty strings, and no reader.
  EXPECT_EQ(memory_imagetableentry.image_code, -1);
  EXPECT_STREQ(memory_imagetableentry.image_type_long, "");
  EXPECT_STREQ(memory_imagetableentry.image_type_short, "");
  EXPECT_STREQ(memory_imagetableentry.image_comment, "");
  EXPECT_EQ(memory_imagetableentry.readpipeok, 0);
  EXPECT_EQ(memory_imagetableentry.image_index, nullptr);
}

TEST(Registry, StubsFailCleanly) {
  // The fax board row's sniffer, reader and writer refuse what they cannot open.
  image_table row = imagetable[IrdTypeIndex(nullptr, "ips")];
  // A null stream makes the sniffer answer non-zero, and a non-zero answer means no match.
  EXPECT_NE(row.image_peek(&row, "x.ips", nullptr), 0);
  EXPECT_EQ(row.image_index(&row, "/nonexistent/x.ips"), nullptr);
  EXPECT_EQ(row.image_init(&row, nullptr, "/nonexistent/x.ips"), nullptr);
}

// got is filled by calling the lookup when the array is built, and what labels the call in a
// failure message.
struct LookupCase {
  const char* what;
  int32_t got;
  int32_t expected;
};

// Lookups accept either the keyword or the extension and ignore case; "TIF", "tif" and "Tiff" all
// reach index 60, the tiff row.
TEST(Registry, LookupsByName) {
  const LookupCase cases[] = {
      {"IrdTypeIndex(NULL, TIF)", IrdTypeIndex(nullptr, "TIF"), 60},
      {"IrdTypeIndex(NULL, tif)", IrdTypeIndex(nullptr, "tif"), 60},
      {"IrdTypeIndex(NULL, Tiff)", IrdTypeIndex(nullptr, "Tiff"), 60},
      {"IrdTypeIndex(NULL, jpg)", IrdTypeIndex(nullptr, "jpg"), 27},
      {"IrdTypeIndex(NULL, JPEG)", IrdTypeIndex(nullptr, "JPEG"), 27},
      {"IrdTypeIndex(page1.PCX, NULL)", IrdTypeIndex("page1.PCX", nullptr), 39},
      {"IrdTypeIndex(bmp, NULL)", IrdTypeIndex("bmp", nullptr), 5},
      {"IrdTypeIndex(NULL, dib)", IrdTypeIndex(nullptr, "dib"), 11},
      {"IwrTypeIndex(NULL, dib)", IwrTypeIndex(nullptr, "dib"), -4},
      {"IwrTypeIndex(NULL, NULL)", IwrTypeIndex(nullptr, nullptr), -3},
      {"IrdTypeIndex(NULL, NULL)", IrdTypeIndex(nullptr, nullptr), -4},
      {"IwrTypeIndex(a.gif, NULL)", IwrTypeIndex("a.gif", nullptr), 18},
      {"IrdTypeIndex(NULL, nosuch)", IrdTypeIndex(nullptr, "nosuch"), -4},
      {"findtype(empty)", findtype(""), -1},
      {"findtype(NULL)", findtype(nullptr), -1},
      {"findtype(TI)", findtype("TI"), -1},  // whole strings only
      {"findtype(tiffx)", findtype("tiffx"), -1},
      {"findtype(ras8)", findtype("ras8"), 52},
      {"findtype(scdim4)", findtype("SCDIM4"), 58},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

// Each of these rows has neither image_index nor image_init, so findtype still finds it, but the
// checks and the typed lookups all refuse it.
TEST(Registry, RowsWithoutReaderOrWriter) {
  for (const char* name :
       {"fpx", "optipat", "pcd", "rgb", "rle", "s40", "scd", "scdim2", "scdim4", "wsq", "xwd"}) {
    SCOPED_TRACE(name);
    // The index is asserted non-negative before use, since the flag functions take it as a table
    // index.
    const int32_t i = findtype(name);
    ASSERT_GE(i, 0);
    EXPECT_EQ(IrdIsOk(i), 0);
    EXPECT_EQ(IwrIsOk(i), 0);
    EXPECT_EQ(IrdTypeIndex(nullptr, name), -4);
    EXPECT_EQ(IwrTypeIndex(nullptr, name), -4);
  }
}

TEST(Registry, FlagsAndCodesByIndex) {
  const int32_t gif = findtype("gif");
  EXPECT_EQ(IrdIsOk(gif), 1);
  EXPECT_EQ(IwrIsOk(gif), 1);
  EXPECT_EQ(IrdIsPipeOk(gif), 1);
  EXPECT_EQ(IwrIsPipeOk(gif), 1);
  EXPECT_EQ(IrdTypeCode(gif), 23);
  EXPECT_EQ(IwrTypeCode(gif), 23);
  // The ips row is pipe-capable for writing but not for reading, so the two pipe flags are checked
  // separately.
  const int32_t ips = findtype("ips");
  EXPECT_EQ(IrdIsPipeOk(ips), 0);
  EXPECT_EQ(IwrIsPipeOk(ips), 1);
  // -1 is findtype's miss and -4 is the typed lookups' miss; both give 0 from every flag function,
  // not an out-of-range read.
  for (const int32_t bad : {-1, -4}) {
    EXPECT_EQ(IrdIsOk(bad), 0);
    EXPECT_EQ(IwrIsOk(bad), 0);
    EXPECT_EQ(IrdIsPipeOk(bad), 0);
    EXPECT_EQ(IwrIsPipeOk(bad), 0);
  }
}

// Several rows share a type code, and the first row in table order wins: 27 is bmp (index 5)
// before dib (11), and 5 is cps (7) before ep2, eps and ps.
TEST(Registry, FormatFromTypeCode) {
  EXPECT_STREQ(IrdGetFormatFromImagecode(27), "bmp");
  EXPECT_STREQ(IrdGetFormatFromImagecode(5), "cps");
  // The result is the row's extension, "tif", not its keyword "tiff".
  EXPECT_STREQ(IrdGetFormatFromImagecode(4), "tif");
  // Code 2000 belongs only to the merge entry outside the table, so it is not found.
  EXPECT_EQ(IrdGetFormatFromImagecode(2000), nullptr);
  EXPECT_EQ(IrdGetFormatFromImagecode(-1), nullptr);
}

TEST(Registry, FileNameParts) {
  const char* name = "a.b.tif";
  // The result points into the caller's string just past the last dot: "a.b.tif" plus 4 is "tif",
  // so the earlier dot is ignored.
  EXPECT_EQ(IrdFiletype(name), name + 4);
  EXPECT_STREQ(IrdFiletype("noext"), "noext");
  EXPECT_EQ(IrdFiletype(nullptr), nullptr);
  // Whatever follows the last ':', '\\' or '/' is kept, so a drive letter, a backslash and a slash
  // all end the path part.
  EXPECT_STREQ(StripPathname("c:x.tif"), "x.tif");
  EXPECT_STREQ(StripPathname("a\\b/c.gif"), "c.gif");
  EXPECT_STREQ(StripPathname("d:\\dir\\f.pcx"), "f.pcx");
  EXPECT_STREQ(StripPathname("plain.bmp"), "plain.bmp");
  EXPECT_EQ(StripPathname(nullptr), nullptr);
}

// ---- Detection by content over rows of the test's own --------------------------------

int sniffYes(const image_table*, const char*, F_FILE*) { return 0; }
// A sniffer returns 0 for a match and anything else for no match.
int sniffNo(const image_table*, const char*, F_FILE*) { return 1; }
// Reads 26 bytes and says no: the next sniffer must still see the file from its start.
int sniffReads26(const image_table*, const char*, F_FILE* f) {
  // The fixture file is 40 bytes long, so this read always gets 26 bytes and moves the stream well
  // past its start.
  char buf[26];
  // Both return values are non-zero, so either way this sniffer rejects the file.
  return F_fread(buf, 1, 26, f) == 26 ? 1 : 2;
}
// -2 stands apart from ftell's -1 failure and from a real offset, so the test can tell whether
// sniffAtStart ran at all.
long seenOffset = -2;
int sniffAtStart(const image_table*, const char*, F_FILE* f) {
  seenOffset = F_ftell(f);
  const int c = F_fgetc(f);
  // It matches only when the stream is at offset 0 and the first byte is the 'A' written in SetUp.
  return seenOffset == 0 && c == 'A' ? 0 : 1;
}

// A test row uses the same name as keyword and extension, code 1, and only a sniffer, so
// IrdFileFormat returns that name on a match.
constexpr image_table row(const char* name, velr_peek peek) {
  return image_table{1, name, name, "test", 0, 0, peek, nullptr, nullptr};
}
// A null keyword ends the test tables just as imagetable's terminator row does.
constexpr image_table kEnd = {0, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr};

class Detection : public filtsys_test::StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    path_ = dir_.file("image.bin");
    // The first of the 40 pattern bytes becomes 'A' so that sniffAtStart can recognise the file's
    // start.
    filtsys_test::writeFile(path_, filtsys_test::patternBytes(40).replace(0, 1, "A"));
  }
  void TearDown() override {
    // The real table is put back, so the test rows do not leak into later tests.
    kmx::velloran::setRegistryRows(nullptr);
    StreamTest::TearDown();
  }
  const char* detect(const image_table* rows) {
    // The rows must stay alive until IrdFileFormat returns, and each test's local array does.
    kmx::velloran::setRegistryRows(rows);
    return IrdFileFormat(path_.c_str());
  }
  filtsys_test::ScratchDir dir_;
  std::string path_;
};

TEST_F(Detection, NoSnifferMatches) {
  // A row with a null sniffer is skipped, not called.
  const image_table rows[] = {row("aaa", sniffNo), row("bbb", nullptr), row("ccc", sniffNo), kEnd};
  EXPECT_EQ(detect(rows), nullptr);
}

TEST_F(Detection, OneMatchGivesItsExtension) {
  const image_table rows[] = {row("aaa", sniffNo), row("bbb", sniffYes), row("ccc", sniffNo), kEnd};
  EXPECT_STREQ(detect(rows), "bbb");
}

// Two matching rows make the result ambiguous, so nothing is returned, and the warning names the
// first and last match in table order.
TEST_F(Detection, TwoMatchesGiveNothingAndAWarning) {
  kmx::velloran::DiagnosticCapture diag;
  const image_table rows[] = {row("pbm", sniffYes), row("xxx", sniffNo), row("ppm", sniffYes), kEnd};
  EXPECT_EQ(detect(rows), nullptr);
  EXPECT_TRUE(diag.has(4, "IrdFileFormat:Non-unique file format.  Looks like (pbm) and (ppm)\n"));
}

TEST_F(Detection, FileThatCannotBeOpened) {
  // The sniffer always matches, so the null results below can only come from the failed open or
  // the null name.
  const image_table rows[] = {row("aaa", sniffYes), kEnd};
  kmx::velloran::setRegistryRows(rows);
  EXPECT_EQ(IrdFileFormat(dir_.file("missing.bin").c_str()), nullptr);
  EXPECT_EQ(IrdFileFormat(nullptr), nullptr);
}

TEST_F(Detection, EverySnifferStartsAtTheBeginning) {
  // aaa leaves the stream 26 bytes in; bbb matches only if it sees offset 0, so this shows each
  // sniffer is handed the stream at its start.
  const image_table rows[] = {row("aaa", sniffReads26), row("bbb", sniffAtStart), kEnd};
  seenOffset = -2;
  EXPECT_STREQ(detect(rows), "bbb");
  EXPECT_EQ(seenOffset, 0);
}

TEST_F(Detection, RealTableMatchesNothingWhileFormatsAreStubs) {
  kmx::velloran::setRegistryRows(nullptr);
  EXPECT_EQ(IrdFileFormat(path_.c_str()), nullptr);
}

}  // namespace
