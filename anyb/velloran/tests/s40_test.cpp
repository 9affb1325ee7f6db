// s40_test.cpp: the St.40 standard image reader, called through its exported entries
// with a null row, on files of make_s40_fixtures.py whose Group 4 payloads come from
// netpbm and libtiff.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "filtsys_testutil.h"
#include "legacy_test_util.h"
#include "iutprintf_int.h"
#include "s40.h"
#include "velloran.h"

namespace {

using filtsys_test::readFile;
using filtsys_test::ScratchDir;
using kmx::velloran::DiagnosticCapture;
using legacy_test::openFds;
using legacy_test::run;

// Cuts off the two header lines of a PBM and keeps the raster; if a newline is missing, find gives
// npos, and npos + 1 wraps to 0, so the search restarts at the string's start.
std::string rasterOf(const std::string& pnm) {
  size_t at = 0;
  for (int i = 0; i < 2; ++i) at = pnm.find('\n', at) + 1;
  return pnm.substr(at);
}

std::string readPage(public_imageread* r, int page) {
  std::string out;
  // Only format and photometric are set, to uncompressed output and 0; every other field stays
  // unset.
  image_transform t{-1, IMAGE_COMPRESS_NONE, -1, -1, -1, -1, -1, 0, -1};
  IrdReplaceTransform(r, &t);
  // An empty string is returned when positioning fails, which makes a page-by-page comparison fail
  // instead of reading the wrong page.
  if (IrdPosition(r, page) == nullptr) return out;
  unsigned char buf[1000];
  int32_t n = 0;
  while ((n = IrdRead(r, buf, sizeof buf)) > 0) out.append(reinterpret_cast<char*>(buf), n);
  return out;
}

class S40 : public ::testing::Test {
 protected:
  // The fixture script runs once for the whole suite, and every test reads from the one shared
  // directory.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    ASSERT_TRUE(fixture_sets::made("make_s40_fixtures.py", dir_->path()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string in(const std::string& name) { return dir_->file(name); }
  // Fixture pages are numbered from 1 and reader pages from 0, so page(k + 1) is the bitmap of
  // reader page k.
  static std::string page(int k) { return rasterOf(readFile(in("page" + std::to_string(k) + ".pbm"))); }
  static ScratchDir* dir_;
};
ScratchDir* S40::dir_ = nullptr;

TEST_F(S40, ThreePagesDecodeToTheirBitmaps) {
  public_imageread* r = index_s40file(nullptr, in("three.s40").c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->pagecount, 3);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(readPage(r, k), page(k + 1)) << k;
  IrdClose(r);
  // Headers are stored in file order whatever their page numbers say.
  r = index_s40file(nullptr, in("pagenum7.s40").c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->pagecount, 3);
  EXPECT_EQ(readPage(r, 2), page(3));
  IrdClose(r);
}

TEST_F(S40, DataReadInPiecesEndWithZero) {
  public_imageread* r = index_s40file(nullptr, in("three.s40").c_str());
  ASSERT_NE(r, nullptr);
  // filepos followed by fileread delivers a page's stored data exactly as it sits in the file,
  // with no decoding.
  ASSERT_NE(r->filepos(r, 0), nullptr);
  const std::string file = readFile(in("three.s40"));
  const uint32_t length =
      static_cast<unsigned char>(file[252]) | (static_cast<unsigned char>(file[253]) << 8);
  std::string data;
  unsigned char buf[1000];
  int32_t n = 0;
  while ((n = r->fileread(r, buf, 1000, 0)) > 0) data.append(reinterpret_cast<char*>(buf), n);
  // Reads continue until fileread returns 0, so the end of the data is reported as 0 rather than
  // as a negative error.
  EXPECT_EQ(n, 0);
  EXPECT_EQ(data, file.substr(256, length));
  IrdClose(r);
}

TEST_F(S40, MagicAndPageCounts) {
  {
    DiagnosticCapture cap;
    public_imageread* r = index_s40file(nullptr, in("im3.s40").c_str());
    ASSERT_NE(r, nullptr);
    // A file with the wrong magic still opens through the index entry with a level 4 warning, but
    // peek_s40 rejects it with -1, while three.s40 passes with 0.
    EXPECT_TRUE(cap.has(4, "ReadS40Header: Expected magic number IM2 but found IM3.\n"));
    IrdClose(r);
    F_FILE* f = F_fopen(in("im3.s40").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(peek_s40(nullptr, nullptr, f), -1);
    F_fclose(f);
    f = F_fopen(in("three.s40").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(peek_s40(nullptr, nullptr, f), 0);
    F_fclose(f);
  }
  struct Case {
    const char* name;
    int pages;
    bool problem;
  };
  // Every damaged header case still opens with one page, and only shortsecond.s40 reports a
  // problem with a page.
  const Case cases[] = {{"shortsecond.s40", 1, true}, {"endsafterone.s40", 1, false},
                        {"total0.s40", 1, false},     {"totalabcd.s40", 1, false},
                        {"total9999.s40", 1, false},  {"hugelen.s40", 1, false}};
  for (const Case& c : cases) {
    DiagnosticCapture cap;
    public_imageread* r = index_s40file(nullptr, in(c.name).c_str());
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(r->pagecount, c.pages) << c.name;
    bool problem = false;
    for (const auto& m : cap.messages())
      problem = problem || m.second.find("Problems reading page") != std::string::npos;
    EXPECT_EQ(problem, c.problem) << c.name;
    // hugelen.s40 is opened and counted but its page is not decoded.
    if (std::string(c.name) != "hugelen.s40") {
      EXPECT_EQ(readPage(r, 0), page(1)) << c.name;
    }
    IrdClose(r);
  }
  // A truncated or missing file gives no reader, and an unchanged descriptor count shows the
  // failed open left no file open.
  for (const char* name : {"cut.s40", "missing.s40"}) {
    const int before = openFds();
    DiagnosticCapture cap;
    EXPECT_EQ(index_s40file(nullptr, in(name).c_str()), nullptr) << name;
    EXPECT_EQ(openFds(), before) << name;
  }
}

}  // namespace
