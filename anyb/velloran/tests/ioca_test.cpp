// ioca_test.cpp: the IOCA segment file reader and writer: streams checked by
// check_ioca.py against libtiff, and the reader on the fixtures that script makes.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "filtsys_testutil.h"
#include "legacy_test_util.h"
#include "velloran.h"

namespace {

using filtsys_test::ScratchDir;

class Ioca : public ::testing::Test {
 protected:
  // Runs check_ioca.py on the any2any binary and the scratch directory, gathering its stdout and
  // stderr into out_ and its exit status into status_. The script also leaves behind the r_*.img
  // files the other tests open, so it must run before them.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    const std::string cmd =
        std::string("python3 ") + KMX_TEST_DIR "/check_ioca.py '" KMX_ANY2ANY "' '" + dir_->path() + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out_.append(buf, n);
    status_ = pclose(p);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static public_imageread* open(const char* name) {
    return IrdOpen(dir_->file(name).c_str(), IwrTypeIndex(nullptr, "img"));
  }
  // Sets a cleared transform so the raw page bytes come back, then reads at most 64 bytes. A page
  // that cannot be positioned yields "(no page)" rather than an empty string, so the two cases
  // stay distinct.
  static std::string readPage(public_imageread* r, int32_t page) {
    image_transform t;
    IrdClearTransform(r, &t);
    IrdReplaceTransform(r, &t);
    if (IrdPosition(r, page) == nullptr) return "(no page)";
    std::string s(64, '\0');
    int32_t done = 0;
    // Reads until IrdRead returns zero or less; 64 − done keeps each read within the buffer.
    for (int32_t k = 0; (k = IrdRead(r, reinterpret_cast<unsigned char*>(&s[done]), 64 - done)) > 0;)
      done += k;
    return s.substr(0, static_cast<size_t>(done));
  }
  static ScratchDir* dir_;
  static std::string out_;
  static int status_;
};
ScratchDir* Ioca::dir_ = nullptr;
std::string Ioca::out_;
int Ioca::status_ = -1;

TEST_F(Ioca, WrittenSegmentsCheckedByWalkerAndLibtiff) {
  // The script prints only "ok" when every check passes, so any other output is shown as the
  // failure.
  EXPECT_EQ(status_, 0) << out_;
  EXPECT_EQ(out_, "ok\n");
}

TEST_F(Ioca, PadBytesSplitFieldsUnitsAndBitOrder) {
  public_imageread* r = open("r_pad.img");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->pagecount, 2);
  // The first page, read as written.
  EXPECT_EQ(readPage(r, 0), std::string("\xF0\x0F\xAA\x55", 4));
  EXPECT_EQ(r->userpage.initial.hres, 10);  // units 0 and 0
  EXPECT_EQ(r->userpage.initial.vres, 10);
  // The second page alone says right-to-left: its bytes are bit-reversed, the first's not.
  EXPECT_EQ(readPage(r, 1), std::string("\x0F\xF0\x55\xAA", 4));
  EXPECT_EQ(r->userpage.initial.hres, 200);  // units 0 and 2000
  EXPECT_EQ(r->userpage.initial.vres, 200);
  // Rereading page 0 after page 1 shows that page 1's bit reversal does not carry over to later
  // reads.
  EXPECT_EQ(readPage(r, 0), std::string("\xF0\x0F\xAA\x55", 4));
  IrdClose(r);
}

// Logical units fall back to a resolution of 100.
TEST_F(Ioca, LogicalUnitsTakeTheDefault) {
  public_imageread* r = open("r_logical.img");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(readPage(r, 0).size(), 4u);
  EXPECT_EQ(r->userpage.initial.hres, 100);
  IrdClose(r);
}

TEST_F(Ioca, BadInputs) {
  struct Case {
    const char* file;
    // How many pages the file must report once opened.
    int pages;  // -1: the open fails
    const char* page0;
  };
  const Case cases[] = {
      {"r_padinside.img", -1, nullptr},   {"r_dataoutside.img", -1, nullptr},
      {"r_base3.img", -1, nullptr},       {"r_size3.img", -1, nullptr},
      {"r_fe93.img", -1, nullptr},        {"r_beginlen.img", -1, nullptr},
      {"r_rl4.img", 1, "(no page)"},      {"r_datapast.img", 1, "\xF0\x0F\xAA\x55"},
      {"r_many.img", 70000, "(no page)"},
  };
  for (const Case& c : cases) {
    const int before = legacy_test::openFds();
    public_imageread* r = open(c.file);
    if (c.pages < 0) {
      EXPECT_EQ(r, nullptr) << c.file;
      EXPECT_EQ(legacy_test::openFds(), before) << c.file;
      if (r != nullptr) IrdClose(r);
      continue;
    }
    ASSERT_NE(r, nullptr) << c.file;
    EXPECT_EQ(r->pagecount, c.pages) << c.file;
    EXPECT_EQ(readPage(r, 0), c.page0) << c.file;
    IrdClose(r);
    EXPECT_EQ(legacy_test::openFds(), before) << c.file;
  }
  // A file cut in a field's parameters is refused, saying where it ends.
  IrdTakeReason(nullptr, 0);
  EXPECT_EQ(open("r_beginlen.img"), nullptr);
  char told[100];
  EXPECT_GT(IrdTakeReason(told, sizeof told), 0);
  EXPECT_STREQ(told, "IMG: the file ends in field X'70' (at byte 12)");
}

}  // namespace
