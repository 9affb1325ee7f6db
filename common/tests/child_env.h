// child_env.h: test helpers for the process-wide environment cache.
//
// The cache is filled once per process, so each configuration runs in a forked child
// that sets its environment and registry, then fills its own cache. The parent never
// touches the cache. GoogleTest failures in the child print there and become its exit
// code, which the parent checks.
#ifndef COMMON_TESTS_CHILD_ENV_H
#define COMMON_TESTS_CHILD_ENV_H

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "registry.h"

namespace kmxtest {

constexpr const char* kKmxInstanceKey = "SOFTWARE\\KTX\\RQL Extenders\\PROFILES\\";
constexpr const char* kKmxGlobalKey = "SOFTWARE\\KTX\\RQL Extenders\\GLOBAL_PROFILE";
constexpr const char* kRqlGlobalKey = "SOFTWARE\\KTX\\RQL\\GLOBAL_PROFILE";
constexpr const char* kRqlInstanceKey = "SOFTWARE\\KTX\\RQL\\PROFILES\\";

// Variables the library reads; every child starts with none of them set.
inline void clearEnvironment() {
  for (const char* v : {"RQLINSTANCE",     "RQLMMINSTOWNER", "RQLMMTOP",
                        "KMXPATH",         "RQLMMTEMP",      "TMP",
                        "RQLLOADFLAGS",    "RQLMMDATAPATH",  "RQLMMEXPORT",
                        "RQLMMINSTHOME",   "RQLMMPATH",      "RQLMMSTORE",
                        "RQLNLSPATH",      "RQLAUDIOEXPORT", "RQLAUDIOPATH",
                        "RQLAUDIOPLAYER",  "RQLAUDIOSTORE",  "RQLAUDIOTEMP",
                        "RQLIMAGEBROWSER", "RQLIMAGEEXPORT", "RQLIMAGEPATH",
                        "RQLIMAGESTORE",   "RQLIMAGETEMP",   "RQLVIDEOEXPORT",
                        "RQLVIDEOPATH",    "RQLVIDEOPLAYER", "RQLVIDEOSTORE",
                        "RQLVIDEOTEMP",    "KMXPORTRANGE"})
    unsetenv(v);
}

// Runs body in a forked child and expects it to pass.
template <typename Body>
void inChild(Body body) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Count only the failures of the child: the parent's earlier ones are inherited.
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    auto failures = [result] {
      int n = 0;
      for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed() ? 1 : 0;
      return n;
    };
    const int before = failures();
    body();
    std::fflush(stdout);
    _exit(failures() > before ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed (its output is above)";
}

// A throw-away registry root and scratch directory for one test.
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kmxenvXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // In the child: a clean environment and the registry under this test's directory.
  void enterChild() const {
    clearEnvironment();
    setenv("RQLREGISTRY", (dir + "/registry").c_str(), 1);
  }
  static void put(const std::string& key, const char* name, const std::string& value) {
    ASSERT_EQ(kmx::os::regSetValue(nullptr, key, name, value), kmx::os::RegResult::ok) << key << " " << name;
  }

  std::string dir;
};

}  // namespace kmxtest

#endif
