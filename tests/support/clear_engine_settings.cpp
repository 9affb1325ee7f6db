// clear_engine_settings.cpp: built into every test program (kmx_add_gtest programs and, through
// the throw-away instance, the integration tests). Before any initialiser of the program runs,
// removes every product setting (KMX_PRODUCT_SETTINGS of cmake/KmxTargets.cmake: names, and
// patterns ending in "*" for every variable they begin, separated by blanks) from the process's
// environment, so that a caller's or a script's settings (KMXPIPEGROUP, RQLINSTANCE, the RQLMM
// directories, the image query engine's VexoTextPath, ...) cannot change what a test or a
// server it starts sees. A test that wants a setting sets it itself: initialisers of its own
// run after this one, so settings a test file sets as the program starts are kept.
//
// The same initialiser gives the program the build tree's own search path: a directory of PATH
// that holds the product's programs (an installed tree's bin/, which the README has a user put
// first on PATH) and is not the build tree's own is left out, so that the bind files, programs
// and libraries a test finds along PATH are the build tree's whatever tree stands on the
// caller's PATH.
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Whether the variable name is one of the settings (a name or a pattern of the list).
bool isSetting(const std::string& name, const std::vector<std::string>& list) {
  if (name == "RQL_TEST_KEEP") return false;  // the throw-away instance's own switch
  for (const std::string& entry : list) {
    if (!entry.empty() && entry.back() == '*') {
      if (name.compare(0, entry.size() - 1, entry, 0, entry.size() - 1) == 0) return true;
    } else if (name == entry) {
      return true;
    }
  }
  return false;
}

// Priority 101: before the initialisers of every file of the program, which have none.
__attribute__((constructor(101))) void clearProductSettings() {
  std::vector<std::string> list;
  const std::string names = KMX_PRODUCT_SETTINGS;
  for (size_t at = 0; at <= names.size();) {
    size_t end = names.find(' ', at);
    if (end == std::string::npos) end = names.size();
    if (end > at) list.push_back(names.substr(at, end - at));
    at = end + 1;
  }
  // The names first: unsetenv changes environ under the walk.
  std::vector<std::string> found;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    const std::string name = eq ? std::string(*e, static_cast<size_t>(eq - *e)) : std::string(*e);
    if (isSetting(name, list)) found.push_back(name);
  }
  for (const std::string& name : found) ::unsetenv(name.c_str());
}

std::string realPath(const std::string& path) {
  char real[PATH_MAX];
  return ::realpath(path.c_str(), real) ? std::string(real) : std::string();
}

// Whether dir holds the product's programs and is not the build tree's bin/.
bool foreignProductTree(const std::string& dir, const std::string& buildBin) {
  if (dir.empty()) return false;
  bool product = false;
  for (const char* program : {"rqlext", "kmxsrv", "kmxicrt", "kmxssd"})
    if (::access((dir + "/" + program).c_str(), F_OK) == 0) product = true;
  if (!product) return false;
  const std::string real = realPath(dir);
  return real.empty() || real != realPath(buildBin);
}

// Priority 101 as above.
__attribute__((constructor(101))) void buildTreeSearchPath() {
  const char* path = std::getenv("PATH");
  if (!path) return;
  const std::string all = path;
  std::string kept;
  bool dropped = false;
  for (size_t at = 0; at <= all.size();) {
    size_t end = all.find(':', at);
    if (end == std::string::npos) end = all.size();
    const std::string dir = all.substr(at, end - at);
    if (foreignProductTree(dir, KMX_BUILD_BIN_DIR)) {
      dropped = true;
    } else {
      kept += (kept.empty() ? "" : ":") + dir;
    }
    at = end + 1;
  }
  if (dropped) ::setenv("PATH", kept.c_str(), 1);
}

}  // namespace
