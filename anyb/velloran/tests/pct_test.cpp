// pct_test.cpp: the NIST IHEAD reader and writer on generated fixtures (netpbm and
// libtiff payloads in the documented header), their edge cases and bad inputs.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "filtsys_testutil.h"
#include "iutprintf_int.h"
#include "legacy_test_util.h"

namespace {

using kmx::velloran::DiagnosticCapture;
using legacy_test::convert;
using legacy_test::Fixtures;
using legacy_test::openFds;
using legacy_test::readFile;
using legacy_test::readFilePage;
using legacy_test::readPnm;
using legacy_test::run;
using legacy_test::writeFile;

using Nist = Fixtures;

// The fixture's header with the field at off replaced by text (NUL-filled to width).
std::string withField(std::string file, size_t off, size_t width, const std::string& text) {
  // Pads or cuts text to exactly width with NUL bytes, so the replace never changes the file's
  // length and every later offset stays put; for example, withField(raw, 146, 8, "6") writes '6'
  // followed by seven NULs.
  std::string field = text;
  field.resize(width, '\0');
  return file.replace(off, width, field);
}

// Reads the uncompressed, Group 4 and .mis fixtures, asking for decoded rows, and expects each to
// give src.pbm's raster at 200 dpi. It then reads the 8-bit gray file, which is noted as not
// bilevel, and checks that the .mis file holds one page.
TEST_F(Nist, ReadsRawGroup4AndGrayImages) {
  const auto pbm = readPnm(in("src.pbm"));
  for (const char* name : {"raw.pct", "g4.pct", "two.mis"}) {
    SCOPED_TRACE(name);
    // Field order is model, format, bits, width, height, hres, vres, photometric, orientation. A
    // -1 keeps the stored value, so this asks only for uncompressed data with photometric 0.
    const image_transform raw{-1, IMAGE_COMPRESS_NONE, -1, -1, -1, -1, -1, 0, -1};
    const auto p = readFilePage(in(name), name[3] == 'm' ? "mis" : "pct", 0, &raw);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.final.hres, 200);
    EXPECT_EQ(p.planes[0], pbm.raster);
  }
  // The capture must exist before the gray read so that the level-0 "BPS=8" note is caught.
  DiagnosticCapture diag;
  const auto gray = readFilePage(in("gray.pct"), "pct");
  ASSERT_TRUE(gray.ok);
  EXPECT_TRUE(diag.has(0, "BPS=8 (not bilevel).\n"));
  EXPECT_EQ(gray.nplanes, 1);
  EXPECT_EQ(gray.final.bitsPerSample, 8);
  EXPECT_EQ(gray.final.photometric, 1);
  EXPECT_EQ(gray.planes[0], readPnm(in("src.pgm")).raster);
  public_imageread* r = IrdOpen(in("two.mis").c_str(), IrdTypeIndex(nullptr, "mis"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->pagecount, 1);
  IrdClose(r);
}

// Writes each variant of raw.pct to case.pct and opens it. It checks the logged (level, text)
// pairs, whether the open and the first positioning succeed, and the first page's photometric. A
// failed open must leave the count of open descriptors unchanged.
TEST_F(Nist, HeaderCases) {
  const std::string raw = readFile(in("raw.pct"));
  struct Case {
    const char* what;
    std::string data;
    bool opens;
    bool positions;
    int photometric;
    std::vector<std::pair<int, std::string>> messages;
  } cases[] = {
      {"size 300", withField(raw, 0, 8, "300"), false, false, 0, {{8, "Header not found or old format.\n"}}},
      {"jpeg",
       withField(raw, 146, 8, "6"),
       true,
       false,
       0,
       {{4, "Data is really JPEG compressed\n"}, {8, "Compression code 6 not supported.\n"}}},
      {"wsq", withField(raw, 146, 8, "7"), true, false, 0, {{4, "Data is really WSQ compressed\n"}}},
      {"code 5", withField(raw, 146, 8, "5"), true, false, 0, {{8, "Compression code 5 not supported.\n"}}},
      {"whitepix 0", raw, true, true, 0, {}},
      {"whitepix 255", withField(raw, 188, 8, "255"), true, true, 1, {}},
      {"width 99999999", withField(raw, 114, 8, "99999999"), false, false, 0, {}},
      {"cut 1", raw.substr(0, 1), false, false, 0, {}},
      {"cut 8", raw.substr(0, 8), false, false, 0, {}},
      {"cut 31", raw.substr(0, 31), false, false, 0, {}},
      {"cut 295", raw.substr(0, 295), false, false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(in("case.pct"), c.data);
    DiagnosticCapture diag;
    // Counted before the open, so a refused file can be shown to leave no descriptor behind.
    const int before = openFds();
    public_imageread* r = IrdOpen(in("case.pct").c_str(), IrdTypeIndex(nullptr, "pct"));
    // Checked before the ASSERT below, so the messages are still reported when the open result
    // differs from the expected one.
    for (const auto& m : c.messages) EXPECT_TRUE(diag.has(m.first, m.second)) << m.second;
    ASSERT_EQ(r != nullptr, c.opens);
    if (r == nullptr) {
      EXPECT_EQ(openFds(), before);
      continue;
    }
    image_page* pg = IrdPosition(r, 0);
    EXPECT_EQ(pg != nullptr, c.positions);
    if (pg != nullptr) {
      EXPECT_EQ(pg->initial.photometric, c.photometric);
    }
    IrdClose(r);
  }
  // Fields of digits only, no NUL anywhere: each is read within its width.
  std::string digits = raw.substr(0, 296);
  for (size_t i = 0; i < 296; ++i) digits[i] = '7';
  digits = withField(digits, 0, 8, "288");
  writeFile(in("digits.pct"), digits);
  DiagnosticCapture diag;
  public_imageread* r = IrdOpen(in("digits.pct").c_str(), IrdTypeIndex(nullptr, "pct"));
  EXPECT_EQ(r, nullptr);  // width and height 77777777 are beyond the limits
  EXPECT_TRUE(diag.has(8, "index_pctfile: depth 77777777 is not read.\n"));
}

// Converts src.pbm to pct and checks the header. It decodes the payload after the 296-byte header
// with fax2tiff as Group 4 at 97 columns and compares the result with the source raster, then
// reads the file back with the reader.
TEST_F(Nist, WritesGroup4ThatLibtiffDecodes) {
  ASSERT_EQ(convert(in("src.pbm"), "pbm", in("out.pct"), "pct"), 0);
  const std::string out = readFile(in("out.pct"));
  ASSERT_GT(out.size(), 296u);
  // The length field at 154 must equal the file size minus the 296 header bytes.
  EXPECT_EQ(out.substr(0, 8), std::string("288\0\0\0\0\0", 8));
  EXPECT_EQ(out.substr(146, 2), std::string("2\0", 2));
  EXPECT_EQ(std::atol(out.c_str() + 154), static_cast<long>(out.size() - 296));
  writeFile(in("payload.g4"), out.substr(296));
  int status = 0;
  run("fax2tiff -4 -M -X 97 -o '" + in("payload.tif") + "' '" + in("payload.g4") + "' 2>&1", &status);
  ASSERT_EQ(status, 0);
  run("tifftopnm '" + in("payload.tif") + "' > '" + in("payload.pbm") + "' 2>/dev/null", &status);
  ASSERT_EQ(status, 0);
  const auto pbm = readPnm(in("src.pbm"));
  const auto back = readPnm(in("payload.pbm"));
  // The decoded image may hold more rows than the source, so only its first pbm.raster.size()
  // bytes are compared.
  ASSERT_GE(back.raster.size(), pbm.raster.size());
  EXPECT_TRUE(back.raster.substr(0, pbm.raster.size()) == pbm.raster);  // fax2tiff adds a white row
  // Our reader takes it back.
  const image_transform raw{-1, IMAGE_COMPRESS_NONE, -1, -1, -1, -1, -1, 0, -1};
  EXPECT_EQ(readFilePage(in("out.pct"), "pct", 0, &raw).planes.at(0), pbm.raster);
}

// Asking for page count 2 returns -6 with a level-8 message. A wanted 200 x 300 dpi is written at
// 300 x 300, so the height field at 122 becomes 61 * 3 = 183. A noise page whose code exceeds its
// raw size is kept whole.
TEST_F(Nist, WriterCases) {
  // A second page is refused.
  DiagnosticCapture diag;
  EXPECT_EQ(convert(in("src.pbm"), "pbm", in("two.pct"), "pct", 2), -6);
  EXPECT_TRUE(diag.has(8, "PCT: Multipage save not yet supported.\n"));

  // A page wanted at 200 x 300 dots per inch is written at 300 x 300.
  public_imageread* r = IrdOpen(in("src.pbm").c_str(), IrdTypeIndex(nullptr, "pbm"));
  public_imagewrite* w = IwrOpenFile(in("dpi.pct").c_str(), IwrTypeIndex(nullptr, "pct"));
  ASSERT_NE(w, nullptr);
  w->wrwant.hres = 200;
  w->wrwant.vres = 300;
  EXPECT_EQ(IwrWriteFromFile(w, r, 0), 0);
  EXPECT_EQ(IwrClose(w), 0);
  IrdClose(r);
  const std::string dpi = readFile(in("dpi.pct"));
  EXPECT_EQ(std::atol(dpi.c_str() + 138), 300);
  EXPECT_EQ(std::atol(dpi.c_str() + 122), 61 * 3);  // the source is at 100 x 100

  // Noise codes larger than its raw rows: every coded byte is kept.
  int status = 0;
  // The raw rows of the 1000 x 1000 noise page are 1000 / 8 * 1000 = 125000 bytes. The coded
  // payload is expected to be larger, still match the length field at 154, and decode back to the
  // noise raster.
  run("pbmnoise 1000 1000 > '" + in("noise.pbm") + "' 2>/dev/null", &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(convert(in("noise.pbm"), "pbm", in("noise.pct"), "pct"), 0);
  const std::string noise = readFile(in("noise.pct"));
  EXPECT_GT(std::atol(noise.c_str() + 154), 125000);
  EXPECT_EQ(std::atol(noise.c_str() + 154), static_cast<long>(noise.size() - 296));
  const image_transform raw{-1, IMAGE_COMPRESS_NONE, -1, -1, -1, -1, -1, 0, -1};
  EXPECT_TRUE(readFilePage(in("noise.pct"), "pct", 0, &raw).planes.at(0) == readPnm(in("noise.pbm")).raster);
}

TEST_F(Nist, AWriteToAFullFileFails) {
  public_imageread* r = IrdOpen(in("src.pbm").c_str(), IrdTypeIndex(nullptr, "pbm"));
  // The limit object stays in force until the end of the test. Either the page write fails or the
  // close returns -5.
  const filtsys_test::FileSizeLimit limit(64);  // the file takes 64 bytes, then no more
  public_imagewrite* w = IwrOpenFile(in("full.pct").c_str(), IwrTypeIndex(nullptr, "pct"));
  ASSERT_NE(w, nullptr);
  const int rc = IwrWriteFromFile(w, r, 0);
  const int rc2 = IwrClose(w);
  IrdClose(r);
  EXPECT_TRUE(rc < 0 || rc2 == -5) << rc << " " << rc2;
}

}  // namespace
