// optipat_test.cpp: patent directories of single-page TIFF files (tiffcp -c g4 of netpbm
// bitmaps) opened as one image, and FileCount.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "filtsys_testutil.h"
#include "legacy_test_util.h"
#include "velloran.h"

// Declared here with C linkage so the tests can call these directly.
extern "C" long FileCount(const char* dirname, long include_dots) noexcept;
extern "C" public_imageread* index_optipfile(const image_table* it, const char* dirname) noexcept;

namespace {

using filtsys_test::ScratchDir;

// Returns the raw status of std::system, so 0 means the command succeeded.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Page k's bitmap: k + 1 black rows at the top of a 40 x 8 page.
std::string pageRows(int k) {
  // A 40-pixel row is 5 bytes. Rows 0 through k are 0xff bytes (black in P4), so page 2 is 15
  // bytes of 0xff then 25 zeros.
  std::string s;
  for (int y = 0; y < 8; ++y) s += std::string(5, y <= k ? '\xff' : '\0');
  return s;
}

void makePages(const std::string& dir, std::initializer_list<int> pages) {
  ASSERT_EQ(sh("mkdir -p '" + dir + "'"), 0);
  for (int k : pages) {
    const std::string pbm = dir + "/t.pbm";
    FILE* f = std::fopen(pbm.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string rows = pageRows(k);
    std::fprintf(f, "P4\n40 8\n");
    std::fwrite(rows.data(), 1, rows.size(), f);
    std::fclose(f);
    char name[32];
    // %.4d pads the page number to four digits, so page 1 becomes p0001.tif.
    std::snprintf(name, sizeof name, "p%.4d.tif", k);
    // netpbm makes a TIFF, tiffcp recompresses it as G4 under the page name, and the temporaries
    // are removed.
    ASSERT_EQ(sh("pnmtotiff '" + pbm + "' > '" + dir + "/t.tif' 2>/dev/null && tiffcp -c g4 '" + dir +
                 "/t.tif' '" + dir + "/" + name + "' && rm '" + pbm + "' '" + dir + "/t.tif'"),
              0);
  }
}

// Asks for uncompressed 1-bit gray with photometric 0 and reads up to 100 bytes; a 40 x 8 page is
// 40 bytes. A page that cannot be positioned gives "(no page)".
std::string readPage(public_imageread* r, int page) {
  image_transform t;
  IrdClearTransform(r, &t);
  t.model = IMAGE_MODEL_GRAY;
  t.format = IMAGE_COMPRESS_NONE;
  t.bitsPerSample = 1;
  t.photometric = 0;
  IrdReplaceTransform(r, &t);
  if (IrdPosition(r, page) == nullptr) return "(no page)";
  std::string s(100, '\0');
  int32_t done = 0;
  for (int32_t k = 0; (k = IrdRead(r, reinterpret_cast<unsigned char*>(&s[done]), 100 - done)) > 0;)
    done += k;
  return s.substr(0, static_cast<size_t>(done));
}

TEST(PatentDirectory, PagesMissingPagesAndNames) {
  ScratchDir dir;
  struct Case {
    const char* sub;
    const char* openAs;  // relative to the scratch directory's "work" subdirectory
    std::initializer_list<int> pages;
    int count;
  };
  // In "gap" page 2 is missing, yet the count is still 3 and only page 2 reads as "(no page)". "my
  // pat" tests a name with a space.
  const Case cases[] = {
      {"pat", "../pat", {1, 2, 3}, 3},
      {"gap", "../gap", {1, 3}, 3},
      {"my pat", "../my pat", {1, 2, 3}, 3},
  };
  ASSERT_EQ(sh("mkdir -p '" + dir.file("work") + "'"), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Makes the relative names "../pat" and the like resolve; the old directory is restored at the
  // end.
  ASSERT_EQ(chdir(dir.file("work").c_str()), 0);
  for (const Case& c : cases) {
    makePages(dir.file(c.sub), c.pages);
    // Each directory is opened once by its absolute name and once by its relative name.
    for (const std::string& name : {dir.file(c.sub), std::string(c.openAs)}) {
      public_imageread* r = index_optipfile(nullptr, name.c_str());
      ASSERT_NE(r, nullptr) << name;
      EXPECT_EQ(r->pagecount, c.count) << name;
      for (int k = 1; k <= c.count; ++k) {
        const bool present = std::find(c.pages.begin(), c.pages.end(), k) != c.pages.end();
        EXPECT_EQ(readPage(r, k - 1), present ? pageRows(k) : "(no page)") << name << " page " << k;
      }
      IrdClose(r);
    }
  }
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(PatentDirectory, FileCountAndProbe) {
  ScratchDir dir;
  ASSERT_EQ(sh("mkdir -p '" + dir.file("c") + "' && touch '" + dir.file("c/a.tif") + "' '" +
               dir.file("c/.b") + "'"),
            0);
  // With include_dots 0 the dot file .b is still counted, giving 2; with 1, "." and ".." are
  // added, giving 4.
  EXPECT_EQ(FileCount(dir.file("c").c_str(), 0), 2);
  EXPECT_EQ(FileCount(dir.file("c").c_str(), 1), 4);
  // Entries ".", "..", p0001, p0002, p0005: 4 counted, pages 1 and 2 found.
  makePages(dir.file("probe"), {1, 2, 5});
  EXPECT_EQ(FileCount(dir.file("probe").c_str(), 0), 4);
  public_imageread* r = index_optipfile(nullptr, dir.file("probe").c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->pagecount, 2);
  IrdClose(r);
}

TEST(PatentDirectory, RefusedDirectories) {
  ScratchDir dir;
  ASSERT_EQ(sh("mkdir -p '" + dir.file("empty") + "' && touch '" + dir.file("plain") + "'"), 0);
  // Many empty entries, none a page: the probe runs down to nothing.
  ASSERT_EQ(
      sh("mkdir -p '" + dir.file("many") + "' && cd '" + dir.file("many") + "' && seq 1 20000 | xargs touch"),
      0);
  // A 5000-character name under the scratch directory.
  const std::string longName = dir.path() + "/" + std::string(5000, 'x');
  // Each refused name must leave the count of open descriptors as it was.
  const int before = legacy_test::openFds();
  for (const std::string& name :
       {dir.file("empty"), dir.file("plain"), dir.file("many"), longName, dir.file("missing")}) {
    EXPECT_EQ(index_optipfile(nullptr, name.c_str()), nullptr) << name.substr(0, 80);
    EXPECT_EQ(legacy_test::openFds(), before) << name.substr(0, 80);
  }
  // A plain file counts as 0 entries.
  EXPECT_EQ(FileCount(dir.file("plain").c_str(), 0), 0);
}

}  // namespace
