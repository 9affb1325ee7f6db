// utility_test.cpp: the stateless utility UDFs at their entries: getenv cut at 2000 bytes,
// tempfilename and deletetempfile along the temporary lists.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "kmxbudf.h"

namespace {

// result_ holds getenv's 2000 bytes and a NUL. ind_ starts at -2, so a test can see that the entry
// wrote it.
class Utility : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/budfutil.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Clears the settings the tests set, so that values from the test's own environment do not
    // leak in.
    for (const char* v : {"RQLMMPATH", "RQLMMTEMP", "RQLIMAGETEMP", "RQLIMAGEPATH"}) ::unsetenv(v);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
    for (const char* v : {"RQLMMPATH", "RQLMMTEMP", "RQLIMAGETEMP", "RQLIMAGEPATH"}) ::unsetenv(v);
  }
  std::string make(const std::string& rel) {
    const std::string p = dir_ + "/" + rel;
    ::mkdir(p.substr(0, p.rfind('/')).c_str(), 0755);
    std::ofstream(p) << "x";
    return p;
  }
  std::string dir_;
  char result_[2001] = {0};
  sqludf_nullind ind_ = -2;
  char state_[6] = {0};
  char msg_[71] = {0};
};

TEST_F(Utility, GetenvIsCutAt2000Bytes) {
  ::setenv("RQLMMPATH", std::string(2500, 'p').c_str(), 1);
  // With a 2500-character value the list is longer than 2000 bytes. The result then holds exactly
  // its first 2000 bytes, with no error.
  _BESTGETENV(result_, &ind_, state_, "", "", msg_);
  EXPECT_EQ(ind_, 0);
  EXPECT_STREQ(state_, "00000");
  EXPECT_EQ(std::strlen(result_), 2000u);
  ::setenv("RQLMMPATH", "/x", 1);
  _BESTGETENV(result_, &ind_, state_, "", "", msg_);
  // The list holds one "NAME=value\n" line for each setting.
  EXPECT_NE(std::strstr(result_, "RQLMMPATH=/x\n"), nullptr);
}

TEST_F(Utility, TempFileNameIsTheSearchedNameOrTheInput) {
  make("img/a.bmp");
  ::setenv("RQLMMPATH", (dir_ + "/img").c_str(), 1);
  // The result is "a.bmp" both when the file is found and when it is not.
  _BESTTEMPFILENAME("a.bmp", "RQLIMAGE", result_, nullptr, nullptr, &ind_, state_, "", "", msg_);
  EXPECT_EQ(ind_, 0);
  EXPECT_STREQ(result_, "a.bmp");
  // A missing file still gives state 00000 and the input name back.
  _BESTTEMPFILENAME("gone.bmp", "RQLIMAGE", result_, nullptr, nullptr, &ind_, state_, "", "", msg_);
  EXPECT_STREQ(result_, "gone.bmp");
  EXPECT_STREQ(state_, "00000");
}

TEST_F(Utility, DeleteTempFileSearchesTheKindListThenTheGeneralOne) {
  const std::string kind = make("kind/a.tmp"), general = make("general/b.tmp");
  ::setenv("RQLIMAGETEMP", (dir_ + "/kind").c_str(), 1);
  ::setenv("RQLMMTEMP", (dir_ + "/general").c_str(), 1);
  // Only the part after the last backslash, "a.tmp", is searched. The lower-case extender becomes
  // RQLIMAGETEMP, and the path of the deleted file is returned.
  _BESTDELETETEMPFILE("C:\\x\\y\\a.tmp", "rqlimage", result_, nullptr, nullptr, &ind_, state_, "", "", msg_);
  EXPECT_EQ(ind_, 0);
  EXPECT_EQ(std::string(result_), kind);
  EXPECT_NE(::access(kind.c_str(), F_OK), 0);
  // b.tmp is not in the kind directory, so it is found through RQLMMTEMP.
  _BESTDELETETEMPFILE("b.tmp", "rqlimage", result_, nullptr, nullptr, &ind_, state_, "", "", msg_);
  EXPECT_EQ(std::string(result_), general);
  EXPECT_NE(::access(general.c_str(), F_OK), 0);
  // Not found: an empty result, not NULL.
  _BESTDELETETEMPFILE("b.tmp", "rqlimage", result_, nullptr, nullptr, &ind_, state_, "", "", msg_);
  EXPECT_EQ(ind_, 0);
  EXPECT_STREQ(result_, "");
  // No name that climbs out of the list's directory.
  make("c.tmp");
  // The name is cut to "c.tmp" after its last slash. That file lies in neither list directory, so
  // nothing is deleted and the result is empty.
  _BESTDELETETEMPFILE("../c.tmp", "rqlimage", result_, nullptr, nullptr, &ind_, state_, "", "", msg_);
  EXPECT_STREQ(result_, "");
  EXPECT_EQ(::access((dir_ + "/c.tmp").c_str(), F_OK), 0);
}

// The name "abcdefghijklmnopqrsxyz" is cut to 19 characters, "abcdefghijklmnopqrs". Upper-cased
// and with "TEMP" appended, it gives the setting ABCDEFGHIJKLMNOPQRSTEMP.
TEST_F(Utility, DeleteTempFileTakesNineteenCharactersOfTheExtenderName) {
  const std::string f = make("long/a.tmp");
  ::setenv("ABCDEFGHIJKLMNOPQRSTEMP", (dir_ + "/long").c_str(), 1);
  _BESTDELETETEMPFILE("a.tmp", "abcdefghijklmnopqrsxyz", result_, nullptr, nullptr, &ind_, state_, "", "",
                      msg_);
  EXPECT_EQ(std::string(result_), f);
  ::unsetenv("ABCDEFGHIJKLMNOPQRSTEMP");
}

}  // namespace
