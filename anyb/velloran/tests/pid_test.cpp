// pid_test.cpp: patent image data files: the reader through any2any on files check_pid.py
// makes (Group 4 strips of tiffcp, page 2 in three records, the header dump, MAKEPIDS), the
// reader on that script's other fixtures, and the EBCDIC field routines.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "filtsys_testutil.h"
#include "iutprintf_int.h"
#include "legacy_test_util.h"
#include "pidfile.h"
#include "velloran.h"

namespace {

using filtsys_test::ScratchDir;

class Pid : public ::testing::Test {
 protected:
  // The fixtures, made once per test program; the checks through any2any run in their test.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    int status = -1;
    fixtures_ = script("--fixtures", &status);
    if (status != 0) fixtures_ += " (status " + std::to_string(status) + ")";
  }
  static std::string script(const char* mode, int* status) {
    const std::string cmd = std::string("python3 ") + KMX_TEST_DIR "/check_pid.py '" KMX_ANY2ANY "' '" +
                            dir_->path() + "' " + mode + " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "popen failed";
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // The reader writes its header dump into the current directory: the scratch directory
  // while a test runs.
  void SetUp() override {
    ASSERT_EQ(fixtures_, "ok\n");
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    cwd_ = here;
    ASSERT_EQ(chdir(dir_->path().c_str()), 0);
  }
  void TearDown() override { EXPECT_EQ(chdir(cwd_.c_str()), 0); }
  static public_imageread* open(const char* name) {
    return IrdOpen(dir_->file(name).c_str(), IrdTypeIndex(nullptr, "pid"));
  }
  static ScratchDir* dir_;
  static std::string fixtures_;
  std::string cwd_;
};
ScratchDir* Pid::dir_ = nullptr;
std::string Pid::fixtures_;

TEST_F(Pid, PagesDumpAndSplitCheckedThroughAny2any) {
  int status = -1;
  const std::string out = script("", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "ok\n");
}

TEST_F(Pid, ResolutionCodes) {
  struct Case {
    const char* file;
    int dpi;
  };
  for (const Case& c : {Case{"two.pid", 300}, Case{"res8.pid", 205}}) {
    public_imageread* r = open(c.file);
    ASSERT_NE(r, nullptr) << c.file;
    image_transform t;
    IrdClearTransform(r, &t);
    IrdReplaceTransform(r, &t);
    image_page* pg = IrdPosition(r, 0);
    ASSERT_NE(pg, nullptr) << c.file;
    EXPECT_EQ(pg->initial.hres, c.dpi) << c.file;
    EXPECT_EQ(pg->initial.vres, c.dpi) << c.file;
    EXPECT_EQ(pg->initial.format, IMAGE_COMPRESS_GROUP4) << c.file;
    EXPECT_EQ(pg->initial.width, 97) << c.file;
    IrdClose(r);
  }
}

TEST_F(Pid, BadInputs) {
  struct Case {
    const char* file;
    int pages;         // -1: the open fails
    const char* told;  // what the person converting is told of a file cut short (level 8 for
                       // the first page, which refuses the file, else 4)
  };
  const Case cases[] = {
      {"b_reclen255.pid", -1, nullptr},
      {"b_reclen20001.pid", -1, nullptr},
      {"b_total0000.pid", 1, nullptr},
      {"b_totalABCD.pid", 1, nullptr},
      {"b_page0.pid", 2, nullptr},
      {"b_datapast.pid", -1, "PID page 1: the file ends in record 1"},
      {"b_seqnever.pid", -1, "PID page 1: the file ends before record 3"},
      {"b_trunc2.pid", 1, "PID page 2: the file ends in record 3; the pages end here"},
      {"b_empty.pid", -1, "PID page 1: the file ends before the page"},
      {"two.pid", 2, nullptr},
  };
  for (const Case& c : cases) {
    const int before = legacy_test::openFds();
    kmx::velloran::DiagnosticCapture diag;
    public_imageread* r = open(c.file);
    if (c.told != nullptr) {
      EXPECT_TRUE(diag.has(c.pages < 0 ? 8 : 4, c.told)) << c.file;
    }
    if (c.pages < 0) {
      EXPECT_EQ(r, nullptr) << c.file;
      EXPECT_EQ(legacy_test::openFds(), before) << c.file;
      if (r != nullptr) IrdClose(r);
      continue;
    }
    ASSERT_NE(r, nullptr) << c.file;
    EXPECT_EQ(r->pagecount, c.pages) << c.file;
    for (int32_t p = 0; p < r->pagecount; ++p) {
      image_transform t;
      IrdClearTransform(r, &t);
      t.format = IMAGE_COMPRESS_NONE;
      IrdReplaceTransform(r, &t);
      image_page* pg = IrdPosition(r, p);
      ASSERT_NE(pg, nullptr) << c.file << " page " << p;
      const int32_t rowBytes = (pg->final.width + 7) / 8;
      std::string rows(static_cast<size_t>(rowBytes) * pg->final.height + 1, '\0');
      int32_t done = 0;
      for (int32_t k; (k = IrdRead(r, reinterpret_cast<unsigned char*>(&rows[done]),
                                   static_cast<int32_t>(rows.size()) - done)) > 0;)
        done += k;
      EXPECT_EQ(done, rowBytes * pg->final.height) << c.file << " page " << p;
    }
    IrdClose(r);
    EXPECT_EQ(legacy_test::openFds(), before) << c.file;
  }
  // b_page0: the first page in the file is page 1 whatever its number says.
  public_imageread* r = open("b_page0.pid");
  ASSERT_NE(r, nullptr);
  image_transform t;
  IrdClearTransform(r, &t);
  IrdReplaceTransform(r, &t);
  ASSERT_NE(IrdPosition(r, 0), nullptr);
  EXPECT_EQ(r->userpage.initial.width, 97);
  ASSERT_NE(IrdPosition(r, 1), nullptr);
  EXPECT_EQ(r->userpage.initial.width, 64);
  IrdClose(r);
}

// The header dump and the split of a file of several documents go into the current directory
// only with the side files on (the any2any program turns them on): in a database server the
// current directory is the cluster's data directory.
TEST_F(Pid, SideFilesOnlyWhenTurnedOn) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    ScratchDir here;
    ASSERT_EQ(chdir(here.path().c_str()), 0);
    SetPIDSideFiles(on ? 1 : 0);
    ::setenv("MAKEPIDS", "1", 1);
    public_imageread* r = open("twodocs.pid");
    ::unsetenv("MAKEPIDS");
    SetPIDSideFiles(0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->pagecount, 2);
    IrdClose(r);
    std::vector<std::string> written;
    DIR* d = opendir(here.path().c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') written.emplace_back(e->d_name);
    closedir(d);
    std::sort(written.begin(), written.end());
    const std::vector<std::string> expected =
        on ? std::vector<std::string>{"pid_header.txt", "us5123.pid", "us6234.pid"}
           : std::vector<std::string>{};
    EXPECT_EQ(written, expected);
    ASSERT_EQ(chdir(dir_->path().c_str()), 0);
  }
}

TEST_F(Pid, EbcdicFieldRoutines) {
  const unsigned char text[] = {0xE4, 0xE2, 0xF0, 0x61, 0x4B, 0x40};
  const unsigned char* cursor = text;
  char dest[7];
  CopyFromEBCDIC(dest, &cursor, 6);
  EXPECT_STREQ(dest, "US0/. ");
  EXPECT_EQ(cursor, text + 6);

  struct Case {
    std::string bytes;
    long value;
  };
  const Case cases[] = {
      {"\x40\x40\xF1\xF2", 12},
      {"\xF0\xF0\xF0\xF0", 0},
      {"\xC1\xC2\xC3\xC4", 0},
      {"\xF2\xF5\xC1\xF1", 25},
      {std::string(20, '\x40') + "\xF7\xF9", 7},  // only 21 bytes are read
  };
  for (const Case& c : cases) {
    const auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
    const unsigned char* at = p;
    EXPECT_EQ(EBCDICToInt(&at, static_cast<int32_t>(c.bytes.size())), c.value) << c.bytes.size();
    EXPECT_EQ(at, p + c.bytes.size());
  }

  const unsigned char bin[] = {0x00, 0x00, 0x4E, 0x21, 0x01, 0x00};
  cursor = bin;
  EXPECT_EQ(BinaryBytesToLong(&cursor, 4), 20001);
  EXPECT_EQ(BinaryBytesToLong(&cursor, 2), 256);
  cursor = bin;
  EXPECT_EQ(BinaryBytesToLong(&cursor, 3), 0);
}

}  // namespace
