// dwi_test.cpp: the document image reader on generated fixtures (libtiff Group 4 strips
// and pbmtog3 data in the documented container), its edge cases and bad inputs.
#include <cstring>

#include "formats_int.h"
#include "iutprintf_int.h"
#include "legacy_test_util.h"

namespace {

using kmx::velloran::DiagnosticCapture;
using legacy_test::Fixtures;
using legacy_test::openFds;
using legacy_test::readFile;
using legacy_test::readPage;
using legacy_test::readPnm;
using legacy_test::run;
using legacy_test::writeFile;

using Dwi = Fixtures;

const image_transform kRaw{-1, IMAGE_COMPRESS_NONE, -1, -1, -1, -1, -1, 0, -1};

uint32_t le32(const std::string& s, size_t at) {
  return static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8) |
         (static_cast<unsigned char>(s[at + 2]) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24);
}
void putLe(std::string& s, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

TEST_F(Dwi, ReadsEveryPageAsItsSourceHasIt) {
  public_imageread* r = IrdOpen(in("three.dwi").c_str(), -4);  // by content
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->pagecount, 3);
  const auto pbm = readPnm(in("src.pbm"));
  const auto p1 = readPage(r, 0, &kRaw);
  ASSERT_TRUE(p1.ok);
  EXPECT_EQ(p1.planes[0], pbm.raster);
  const auto p2 = readPage(r, 1, &kRaw);
  ASSERT_TRUE(p2.ok);
  EXPECT_EQ(p2.final.width, 1728);
  EXPECT_EQ(p2.final.hres, 204);
  EXPECT_EQ(p2.final.vres, 196);
  EXPECT_TRUE(p2.planes[0] == readPnm(in("fax.pbm")).raster);
  // Page 3 is stored turned right; asked for upright, the core turns it back.
  image_page* pg = IrdPosition(r, 2);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->initial.orient, RIGHT_NINETY);
  image_transform upright = kRaw;
  upright.orient = ZERO_ROTATION;
  const auto p3 = readPage(r, 2, &upright);
  ASSERT_TRUE(p3.ok);
  int status = 0;
  EXPECT_EQ(p3.final.width, 61);
  EXPECT_EQ(p3.final.height, 97);
  run("pamflip -cw '" + in("src.pbm") + "' > '" + in("cw.pbm") + "'", &status);
  ASSERT_EQ(status, 0);
  // The core's quarter-turn table takes a page stored turned right to upright by a
  // clockwise turn.
  EXPECT_TRUE(p3.planes[0] == readPnm(in("cw.pbm")).raster);
  // Positioning the same page twice delivers the same bytes.
  EXPECT_EQ(readPage(r, 0, &kRaw).planes, p1.planes);
  EXPECT_EQ(readPage(r, 0, &kRaw).planes, p1.planes);
  // Colour planes are refused by the format.
  IrdClose(r);
}

TEST_F(Dwi, PageCases) {
  const std::string three = readFile(in("three.dwi"));
  const uint32_t page2 = le32(three, 14);
  const uint32_t page3 = le32(three, 18);
  struct Case {
    const char* what;
    std::string data;
    bool opens;
    std::vector<bool> positions;
    std::string message;
  };
  std::vector<Case> cases;
  {
    std::string s = three;
    putLe(s, page2, 2, 2);
    cases.push_back({"comp 2 on page 2", s, true, {true, false, true}, "Invalid compression type 2\n"});
  }
  {
    std::string s = three;
    putLe(s, page2 + 10, 4, 2);
    cases.push_back({"orientation 4", s, true, {true, false, true}, "Invalid orientation 4\n"});
  }
  {
    std::string s = three;
    putLe(s, 8, 0, 2);
    cases.push_back({"pagecount 0", s, false, {}, ""});
    putLe(s, 8, static_cast<uint32_t>(-5), 2);
    cases.push_back({"pagecount -5", s, false, {}, ""});
  }
  {
    std::string s = three;  // descending offsets: pages 1 and 3 swap their places in the table
    putLe(s, 10, page3, 4);
    putLe(s, 18, le32(three, 10), 4);
    cases.push_back({"descending", s, true, {true, true, true}, ""});
  }
  {
    std::string s = three;
    putLe(s, 10, 0x7ffffff0u, 4);
    putLe(s, 14, 0xfffffff0u, 4);
    cases.push_back({"past the end",
                     s,
                     true,
                     {false, false, true},
                     "DWIMAGE page 1: the file ends before its header (offset 2147483632)"});
  }
  {
    std::string s = three;
    putLe(s, 10, 10, 4);  // into the offset table
    cases.push_back({"into the table", s, true, {false, true, true}, ""});
  }
  {
    std::string s = three;
    for (int i = 0; i < 3; ++i) putLe(s, 10 + 4 * i, page2, 4);
    cases.push_back({"all equal", s, true, {true, true, true}, ""});
  }
  {
    std::string s = three;
    putLe(s, page2 + 6, 65535, 2);
    putLe(s, page2 + 8, 65535, 2);
    cases.push_back({"65535 x 65535", s, true, {true, false, true}, ""});
  }
  cases.push_back({"cut 1", three.substr(0, 1), false, {}, ""});
  cases.push_back({"cut 8", three.substr(0, 8), false, {}, ""});
  // A file cut short says where a page's header is missing.
  cases.push_back(
      {"cut 31",
       three.substr(0, 31),
       true,
       {false, false, false},
       "DWIMAGE page 1: the file ends in its header (offset " + std::to_string(le32(three, 10)) + ")"});
  cases.push_back({"cut in the data",
                   three.substr(0, page2 + 40),
                   true,
                   {true, true, false},
                   "DWIMAGE page 3: the file ends before its header (offset " + std::to_string(page3) + ")"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(in("case.dwi"), c.data);
    DiagnosticCapture diag;
    const int before = openFds();
    public_imageread* r = IrdOpen(in("case.dwi").c_str(), IrdTypeIndex(nullptr, "dwimage"));
    ASSERT_EQ(r != nullptr, c.opens);
    if (r == nullptr) {
      EXPECT_EQ(openFds(), before);
      continue;
    }
    for (size_t p = 0; p < c.positions.size(); ++p) {
      SCOPED_TRACE(p);
      image_page* pg = IrdPosition(r, static_cast<int32_t>(p));
      EXPECT_EQ(pg != nullptr, c.positions[p]);
      if (pg != nullptr) readPage(r, static_cast<int>(p), &kRaw);  // never a crash or a hang
    }
    if (!c.message.empty()) {
      EXPECT_TRUE(diag.has(8, c.message));
    }
    IrdClose(r);
    EXPECT_EQ(openFds(), before);
  }
}

// A page other than the last whose data the file ends inside (it is cut short) fails: decoded,
// its rows up to where the data end; copied as stored into a TIFF file, where the file ends
// inside them. Nothing is left of the output.
TEST_F(Dwi, APageCutInItsDataFails) {
  const std::string three = readFile(in("three.dwi"));
  writeFile(in("cutdata.dwi"), three.substr(0, le32(three, 10) + 12 + 40));  // in page 1's Group 4 data
  const struct {
    const char* out;
    const char* first;  // the start of the first line the command says
  } cases[] = {
      {"cutdata.pbm", "DWIMAGE row "},
      {"cutdata.tif", "DWIMAGE: the file ends inside the page's coded data, after 40 bytes of them\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::string err;
    EXPECT_EQ(legacy_test::any2any(dir().path(), std::string("-# 1 cutdata.dwi ") + c.out, &err), 8);
    EXPECT_EQ(err.rfind(c.first, 0), 0u) << err;
    EXPECT_FALSE(filtsys_test::fileExists(in(c.out)));
  }
}

TEST_F(Dwi, TheSnifferWantsTheWholeMagic) {
  const image_table* row = &imagetable[IrdTypeIndex(nullptr, "dwimage")];
  for (const std::string& data : {std::string(), std::string("DWIMA"), std::string("DWIMAGX")}) {
    writeFile(in("peek.dwi"), data);
    F_FILE* f = F_fopen(in("peek.dwi").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_NE(peek_dwi(row, nullptr, f), 0) << data;
    F_fclose(f);
  }
  F_FILE* f = F_fopen(in("three.dwi").c_str(), "rb");
  EXPECT_EQ(peek_dwi(row, nullptr, f), 0);
  F_fclose(f);
}

TEST_F(Dwi, ColourPlanesAreDenied) {
  public_imageread* r = IrdOpen(in("three.dwi").c_str(), IrdTypeIndex(nullptr, "dwimage"));
  ASSERT_NE(r, nullptr);
  ASSERT_NE(IrdPosition(r, 0), nullptr);
  DiagnosticCapture diag;
  unsigned char b[4];
  EXPECT_EQ(r->fileread(r, b, 4, 1), -1);
  EXPECT_TRUE(diag.has(8, "Denied request for color data\n"));
  IrdClose(r);
}

}  // namespace
