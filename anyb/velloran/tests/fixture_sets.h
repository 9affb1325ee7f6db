// fixture_sets.h: the generated fixture sets of the format tests, made once per test run.
//
// A CTest run makes every set before the tests start (the test anyb_velloran_fixtures, by
// make_fixture_sets.py) under the directory that ANYB_FIXTURE_SETS names; a test program
// copies the set it needs from there into its own scratch directory, which its tests may
// change freely. Run by hand, without that setting or before a set is made, the program
// runs the set's script itself. The shell runner here is the one the format tests share.
#ifndef FIXTURE_SETS_H
#define FIXTURE_SETS_H

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fixture_sets {

// Runs a shell command: its standard output, and pclose's status in *status.
inline std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  if (status != nullptr) *status = rc;
  return out;
}

// Makes the files of `script` (a make_*_fixtures.py beside the tests) in dir: a copy of the
// set made for the run when there is one, else the script's own run.
inline ::testing::AssertionResult made(const std::string& script, const std::string& dir) {
  namespace fs = std::filesystem;
  const char* root = std::getenv("ANYB_FIXTURE_SETS");
  const std::string name = script.substr(0, script.rfind(".py"));
  std::error_code ec;
  if (root != nullptr && *root != '\0' && fs::exists(fs::path(root) / name / ".made", ec)) {
    fs::copy(fs::path(root) / name, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing,
             ec);
    fs::remove(fs::path(dir) / ".made");
    if (!ec) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "copying the set " << name << " from " << root << ": " << ec.message();
  }
  int status = -1;
  const std::string out = run("python3 " KMX_TEST_DIR "/" + script + " '" + dir + "' 2>&1", &status);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << script << " failed: " << out;
}

}  // namespace fixture_sets

#endif
