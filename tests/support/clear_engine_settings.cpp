// clear_engine_settings.cpp: built into every test program (kmx_add_gtest programs and, through
// the throw-away instance, the integration tests). Before any initialiser of the program runs,
// removes every product setting (KMX_PRODUCT_SETTINGS of cmake/KmxTargets.cmake: names, and
// patterns ending in "*" for every variable they begin, separated by blanks) from the process's
// environment, so that a caller's or a script's settings (KMXPIPEGROUP, RQLINSTANCE, the RQLMM
// directories, the image query engine's VexoTextPath, ...) cannot change what a test or a
// server it starts sees. A test that wants a setting sets it itself: initialisers of its own
// run after this one, so settings a test file sets as the program starts are kept.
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

}  // namespace
