// clear_engine_settings.cpp: built into every unit test program. Before main, removes the
// image query engine's settings (KMX_ENGINE_SETTINGS, the names the build lists once, blanks
// between them) from the process's environment, so that a caller's or a script's settings
// cannot change what a test of the engine, its driver or a server running it sees. A test
// that wants a setting sets it itself.
#include <cstdlib>
#include <string>

namespace {

const bool kCleared = [] {
  const std::string names = KMX_ENGINE_SETTINGS;
  size_t at = 0;
  while (at <= names.size()) {
    size_t end = names.find(' ', at);
    if (end == std::string::npos) end = names.size();
    if (end > at) ::unsetenv(names.substr(at, end - at).c_str());
    at = end + 1;
  }
  return true;
}();

}  // namespace
