// Tests of the parameter file and the print functions.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kmxshot.h"

namespace fs = std::filesystem;

namespace {
// The exact text printed to stderr for a malformed entry, compared in full.
const char* kWarn = "\n(GP)WARNING: something wrong with parameter-file input line (?).\n";

struct Loaded {
  DBvShotControl c;
  int rc;
  std::string err;
};

// Writes the text to a temp file named by process id, so runs in parallel do not collide. It
// starts from the defaults, so keys the text leaves out keep their default values, and it captures
// the stderr output of getparams.
Loaded load(const std::string& text) {
  const std::string path =
      (fs::temp_directory_path() / ("kmxshot_params_" + std::to_string(::getpid()))).string();
  std::ofstream(path) << text;
  Loaded l;
  DBvInitShotControl(&l.c);
  testing::internal::CaptureStderr();
  l.rc = getparams(l.c, path.c_str());
  l.err = testing::internal::GetCapturedStderr();
  fs::remove(path);
  return l;
}
}  // namespace

// Each case lists the method, correlation value, minimum shot size and reserved value expected
// after loading the text, plus the full stderr text. A file that opens returns 1 even when entries
// are skipped with warnings.
TEST(ShotParams, Entries) {
  struct Case {
    const char* name;
    std::string text;
    uint32_t method;
    int32_t corr, minShot;
    uint32_t reserved;
    std::string err;
  } cases[] = {
      {"defaults kept", "", 4, 60, 5, 0, ""},
      {"mode by name", "detmode = correlation+plus+histogram\n", 3, 60, 5, 0, ""},
      {"every mode name", "detmode = correlation+only", 1, 60, 5, 0, ""},
      {"unknown mode", "detmode = fast\n", 4, 60, 5, 0,
       "\n(GP)WARNING:\ndetection mode of \"fast\" unknown.\n\"dissolve plus others\" assumed.\n"},
      {"colon for equals", "corthresh : 70\n", 4, 70, 5, 0, kWarn},
      {"unknown keyword", "colour = red\nminshot = 9\n", 4, 60, 9, 0, ""},
      {"ignored keywords", "mode = x fname = y unit = z run = 1", 4, 60, 5, 0, ""},
      {"start sets reserved", "start = 12\ncorthresh = 55 minshot = 3", 4, 55, 3, 12, ""},
      {"over-long value skipped", "corthresh = " + std::string(5000, '7') + "\nminshot = 8\n", 4, 60, 8, 0,
       kWarn},
      {"over-long keyword skipped", std::string(5000, 'k') + " = 1\nminshot = 8\n", 4, 60, 8, 0, kWarn},
      {"entry cut short", "minshot = 6\ncorthresh =", 4, 60, 6, 0, kWarn},
  };
  for (const Case& k : cases) {
    const Loaded l = load(k.text);
    EXPECT_EQ(l.rc, 1) << k.name;
    EXPECT_EQ(l.c.method, k.method) << k.name;
    EXPECT_EQ(l.c.normalCorrValue, k.corr) << k.name;
    EXPECT_EQ(l.c.minShotSize, k.minShot) << k.name;
    EXPECT_EQ(l.c.reserved, k.reserved) << k.name;
    EXPECT_EQ(l.err, k.err) << k.name;
  }
}

// A missing file returns 0 and prints a message, and the control keeps its defaults (method 4).
TEST(ShotParams, UnreadableFile) {
  DBvShotControl c;
  DBvInitShotControl(&c);
  testing::internal::CaptureStderr();
  EXPECT_EQ(getparams(c, "/nonexistent/params"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n(GP): cannot open /nonexistent/params.\n");
  EXPECT_EQ(c.method, 4u);
}

// assoc maps a key to a value pointer and a type. For an unknown key, index gives the count (3)
// and vartype gives -1. setvar returns 1 for known keys, including the one with a null pointer and
// type 0, and 0 for unknown keys.
TEST(ShotParams, KeywordTable) {
  uint32_t u = 0;
  int32_t s = 0;
  const char* keys[] = {"a", "b", "c"};
  void* values[] = {&u, &s, nullptr};
  int types[] = {1, 2, 0};
  assoc t(3, keys, values, types);
  EXPECT_EQ(t.index("b"), 1);
  EXPECT_EQ(t.index("z"), 3);
  EXPECT_EQ(t.vartype("a"), 1);
  EXPECT_EQ(t.vartype("z"), -1);
  EXPECT_EQ(t["a"], &u);
  EXPECT_TRUE(t.no_match(t["z"]));
  EXPECT_FALSE(t.no_match(t["a"]));
  EXPECT_EQ(t.setvar("a", "42"), 1);
  EXPECT_EQ(t.setvar("b", "-7"), 1);
  EXPECT_EQ(t.setvar("c", "x"), 1);
  EXPECT_EQ(t.setvar("z", "1"), 0);
  EXPECT_EQ(u, 42u);
  EXPECT_EQ(s, -7);
}

TEST(ShotParams, PrintHeadings) {
  DBvShotControl c;
  DBvInitShotControl(&c);
  testing::internal::CaptureStdout();
  PrintDBvShotControl(&c);
  const std::string values = testing::internal::GetCapturedStdout();
  // rfind at position 0 returning 0 checks that the output starts with the heading.
  EXPECT_EQ(values.rfind("\n\nDBvShotControl Record (values):", 0), 0u);
  EXPECT_NE(values.find("dissolve plus others"), std::string::npos);
  testing::internal::CaptureStdout();
  PrintDBvShotControlAddr(&c);
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("\n\nDBvShotControl Record (addresses):", 0), 0u);
}
