// file_access.cpp: the directories of the file-name settings and the check of a bound
// file name against them.
#include "file_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kmx::srv {
namespace {

// The settings read are each prefix joined to each suffix, sixteen in all, for example RQLIMAGE
// with STORE gives RQLIMAGESTORE.
const char* const kPrefixes[] = {"RQLMM", "RQLIMAGE", "RQLAUDIO", "RQLVIDEO"};
const char* const kSuffixes[] = {"PATH", "STORE", "EXPORT", "TEMP"};

// Empty whenever realpath fails, so callers can treat an empty result as a path that does not
// resolve.
std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// True only for a path strictly below dir. "/srv/mm/a" is inside "/srv/mm", while "/srv/mm" itself
// and "/srv/mmx/a" are not: the byte after the prefix must be a slash, and something must follow
// it. The root directory holds every absolute path except "/".
bool inside(const std::string& path, const std::string& dir) {
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

}  // namespace

std::vector<std::string> fileBindingDirectories() {
  std::vector<std::string> dirs;
  for (const char* prefix : kPrefixes) {
    for (const char* suffix : kSuffixes) {
      const char* v = std::getenv((std::string(prefix) + suffix).c_str());
      if (!v) continue;
      std::string list = v;
      size_t start = 0;
      // The <= bound also takes the entry after the last ';'. So "a;;b" yields "a", "" and "b",
      // and a setting of "" yields one empty entry and then stops.
      while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        // An empty entry would stand for the whole file system: it is not taken.
        std::string entry = list.substr(start, end - start);
        if (!entry.empty()) {
          std::string real = realPath(entry);
          // Duplicates are not removed.
          if (!real.empty()) dirs.push_back(real);
        }
        start = end + 1;
      }
    }
  }
  return dirs;
}

std::string fileBindingRefusal(const std::string& name) {
  if (name.empty()) return "no file name was given";
  if (name.find('\0') != std::string::npos) return "the file name holds a NUL byte";
  std::string full = name;
  if (full[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return "the file name \"" + name + "\" cannot be resolved";
    full = std::string(cwd) + "/" + full;
  }
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  const size_t slash = full.rfind('/');
  const std::string parent = slash == 0 ? "/" : full.substr(0, slash);
  const std::string base = full.substr(slash + 1);
  if (base.empty() || base == "." || base == "..")
    return "the file name \"" + name + "\" does not name a file";
  // Only the parent is resolved, so ".." and links among the directories are followed while the
  // last component keeps its own name. A file that does not exist yet can still pass this step.
  const std::string realParent = realPath(parent);
  if (realParent.empty())
    return "the directory of the file \"" + name + "\" cannot be resolved: " + std::strerror(errno);
  // Avoids "//name" when the parent is the root.
  const std::string resolved = (realParent == "/" ? "" : realParent) + "/" + base;
  bool allowed = false;
  for (const std::string& dir : fileBindingDirectories())
    if (inside(resolved, dir)) allowed = true;
  if (!allowed) return "the file \"" + name + "\" lies outside the directories of the file-name settings";
  struct stat st;
  // A file that does not exist passes, because lstat fails for it. Only an existing link as the
  // last component is refused, since realPath never looked at that component.
  if (::lstat(resolved.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return "the file \"" + name + "\" is a symbolic link";
  return {};
}

}  // namespace kmx::srv
