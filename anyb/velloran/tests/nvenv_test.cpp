// nvenv_test.cpp: name-value tables: repeated names, replacement, a full table, pairs
// from text, and pairs into the process environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "nvenv.h"

namespace {

// Lets each Env free its table through DeleteEnv when the test ends.
struct EnvDeleter {
  void operator()(nv_env* e) const { DeleteEnv(e); }
};
using Env = std::unique_ptr<nv_env, EnvDeleter>;

TEST(NvEnv, RepeatedNamesAndReplacement) {
  Env env(NewEnv());
  ASSERT_NE(env, nullptr);
  // A new table offers 100 entries.
  EXPECT_EQ(env->num_avail, 100);
  EXPECT_EQ(SetValue(env.get(), "A", "1"), 0);
  // A repeated name is appended as its own entry, and the new index 1 is returned. A lookup with
  // no index gives the first entry.
  EXPECT_EQ(SetValue(env.get(), "A", "2"), 1);
  EXPECT_STREQ(GetValue(env.get(), "A", nullptr), "1");
  // The index picks among the entries of that name and is written back: 1 gives the second entry,
  // and -3 gives the first, with the index set to 0.
  long index = 1;
  EXPECT_STREQ(GetValue(env.get(), "A", &index), "2");
  EXPECT_EQ(index, 1);
  index = -3;
  EXPECT_STREQ(GetValue(env.get(), "A", &index), "1");
  EXPECT_EQ(index, 0);
  EXPECT_EQ(GetValue(env.get(), "a", nullptr), nullptr);  // names are case-sensitive

  struct Case {
    const char* what;
    const char* oldValue;
    long index;
    int entries;
  } cases[] = {
      {"matching old value", "2", 1, 2},
      {"no entry has the old value", "9", 2, 3},
      {"any value", nullptr, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReplaceValue(env.get(), "A", "3", c.oldValue), c.index);
    EXPECT_STREQ(env->values[c.index], "3");
    EXPECT_EQ(env->num_names, c.entries);
  }
  EXPECT_EQ(ReplaceValue(env.get(), "B", "4", "x"), 3);  // a new name is appended
}

TEST(NvEnv, FullTableReplacesItsLastEntry) {
  Env env(NewEnv());
  for (int i = 0; i < 100; ++i) ASSERT_EQ(SetValue(env.get(), ("N" + std::to_string(i)).c_str(), "v"), i);
  // Once all 100 entries are used, a new name overwrites entry 99, so N99 is lost.
  EXPECT_EQ(SetValue(env.get(), "NEW", "x"), 99);
  EXPECT_EQ(env->num_names, 100);
  EXPECT_STREQ(env->names[99], "NEW");
  EXPECT_EQ(GetValue(env.get(), "N99", nullptr), nullptr);
  EXPECT_STREQ(GetValue(env.get(), "N98", nullptr), "v");
}

TEST(NvEnv, PutValue) {
  Env env(NewEnv());
  char withEquals[] = "NAME=";
  EXPECT_EQ(PutValue(env.get(), withEquals), 0);
  EXPECT_STREQ(GetValue(env.get(), "NAME", nullptr), "");
  // The text is split at its first '=' (so K gets "a=b" below). It must contain an '=', or -1 is
  // returned.
  EXPECT_STREQ(withEquals, "NAME=");  // the text is given back whole
  char without[] = "NAME";
  EXPECT_EQ(PutValue(env.get(), without), -1);
  EXPECT_EQ(env->num_names, 1);
  char pair[] = "K=a=b";
  EXPECT_EQ(PutValue(env.get(), pair), 0);
  EXPECT_STREQ(GetValue(env.get(), "K", nullptr), "a=b");
  EXPECT_EQ(PutValue(nullptr, pair), -1);
  EXPECT_EQ(PutValue(env.get(), nullptr), -1);
}

TEST(NvEnv, ValuesFromString) {
  Env env(NewEnv());
  char text[] = "A=1:B=2:C:D=4";
  // "C" has no '=', which ends the parse, so D is never set and the result counts A and B. Empty
  // fields are skipped, giving 1 for E.
  EXPECT_EQ(SetValuesFromString(env.get(), text), 2);
  EXPECT_STREQ(GetValue(env.get(), "A", nullptr), "1");
  EXPECT_STREQ(GetValue(env.get(), "B", nullptr), "2");
  EXPECT_EQ(GetValue(env.get(), "D", nullptr), nullptr);
  char empties[] = "::E=5::";
  EXPECT_EQ(SetValuesFromString(env.get(), empties), 1);
  EXPECT_EQ(SetValuesFromString(env.get(), nullptr), 0);
}

TEST(NvEnv, ValuesIntoTheProcessEnvironment) {
  unsetenv("NVENV_TEST_X");
  unsetenv("NVENV_TEST_Y");
  char text[] = "NVENV_TEST_X=1:NVENV_TEST_Y=2";
  // With no table, the pairs go into the process environment; the names are unset before and
  // after.
  EXPECT_EQ(SetValuesFromString(nullptr, text), 2);
  ASSERT_NE(std::getenv("NVENV_TEST_X"), nullptr);
  EXPECT_STREQ(std::getenv("NVENV_TEST_X"), "1");
  ASSERT_NE(std::getenv("NVENV_TEST_Y"), nullptr);
  EXPECT_STREQ(std::getenv("NVENV_TEST_Y"), "2");
  unsetenv("NVENV_TEST_X");
  unsetenv("NVENV_TEST_Y");
}

TEST(NvEnv, PrintAndNullTables) {
  Env env(NewEnv());
  SetValue(env.get(), "A", "1");
  SetValue(env.get(), "A", "2");
  testing::internal::CaptureStdout();
  PrintEnv(env.get());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "A = 1\nA = 1\n 2 entries.\n");
  // A null table gives null on lookup, and DeleteEnv accepts null.
  EXPECT_EQ(GetValue(nullptr, "A", nullptr), nullptr);
  DeleteEnv(nullptr);
}

}  // namespace
