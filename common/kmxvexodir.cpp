// kmxvexodir.cpp: the catalog directory of a database and the lock on its files.
#include "kmxvexodir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "filelock.h"
#include "kmxenv.h"
#include "kmxpath.h"

namespace kmx {

namespace {

// Empty, "." and ".." name no directory of their own, and a '/' would make a nested path, so every
// path builder rejects these.
bool plainDirectoryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

long vexoNode() noexcept {
  const char* v = _bestGetenv("RQLNODE");
  if (!v || !*v) return 0;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(v, &end, 10);
  // Trailing text, overflow, or a value outside 0 to 9999 (the four digits of a NODEnnnn name)
  // counts as unset: "12x" and "-1" both give node 0.
  if (errno != 0 || end == v || *end != '\0' || n < 0 || n > 9999) return 0;
  return n;
}

std::string vexoCatalogDirectory(long node, const std::string& database) {
  if (!plainDirectoryName(database)) return std::string();
  const char* dataPath = _bestGetDataPath();
  // With a data path the node's directory comes from _bestGetVexoDataPath; a null answer gives an
  // empty result.
  if (dataPath && *dataPath) {
    const char* d = _bestGetVexoDataPath(node, database.c_str());
    return d ? std::string(d) : std::string();
  }
  const char* top = _bestGetMMTop();
  if (!top || !*top) return std::string();
  // Without a data path the node plays no part, so every node shares this one directory.
  return std::string(top) + "/vexo/" + database;
}

std::string vexoCatalogDirectory(const std::string& database) {
  return vexoCatalogDirectory(vexoNode(), database);
}

std::vector<std::pair<long, std::string>> vexoCatalogDirectories(const std::string& database) {
  std::vector<std::pair<long, std::string>> out;
  if (!plainDirectoryName(database)) return out;
  const char* dataPath = _bestGetDataPath();
  if (!dataPath || !*dataPath) {
    // The node's setting is read once: each read looks for it in the profiles' files.
    const long node = vexoNode();
    std::string d = vexoCatalogDirectory(node, database);
    struct stat st;
    // Only a path that exists and is a directory is listed.
    if (!d.empty() && ::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.emplace_back(node, d);
    return out;
  }
  DIR* top = ::opendir(dataPath);
  if (!top) return out;
  while (const struct dirent* e = ::readdir(top)) {
    const std::string name = e->d_name;
    // NODE and four digits, as the node directories are named.
    if (name.size() != 8 || name.compare(0, 4, "NODE") != 0) continue;
    long node = 0;
    bool digits = true;
    // node is accumulated even past a non-digit, but such an entry is skipped below.
    for (size_t i = 4; i < 8; ++i) {
      digits = digits && name[i] >= '0' && name[i] <= '9';
      node = node * 10 + (name[i] - '0');
    }
    if (!digits) continue;
    std::string d = vexoCatalogDirectory(node, database);
    struct stat st;
    if (!d.empty() && ::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      out.emplace_back(node, std::move(d));
  }
  ::closedir(top);
  // Pairs sort by node first, so NODE0002 comes before NODE0010.
  std::sort(out.begin(), out.end());
  return out;
}

long vexoHandleNode(std::string_view handle) noexcept {
  if (handle.size() < kVexoHandleNodeOffset + kVexoHandleNodeWidth) return -1;
  const std::string_view field = handle.substr(kVexoHandleNodeOffset, kVexoHandleNodeWidth);
  long n = 0;
  size_t i = 0;
  // Digits are read from the field's start: "12  " gives 12, a blank field 0, and " 12 " stops at
  // once, so the '1' fails the blank test and gives -1.
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) n = n * 10 + (field[i] - '0');
  // Blanks only after the number (none at all: node 0).
  for (size_t k = i; k < field.size(); ++k)
    if (field[k] != ' ') return -1;
  return n;
}

std::string vexoHandleCatalogDirectory(std::string_view handle, const std::string& database) {
  const long node = vexoHandleNode(handle);
  // A handle without a valid node field gives no directory rather than this process's node.
  return node < 0 ? std::string() : vexoCatalogDirectory(node, database);
}

VexoCatalogFileLock::VexoCatalogFileLock(const std::string& directory, bool writer) {
  // No directory: no lock object is made, so held() stays false.
  if (directory.empty()) return;
  const std::string path = directory + "/catalog.lock";
  _lock = std::make_unique<kmx::os::WholeFileLock>(path.c_str(), writer);
}

VexoCatalogFileLock::~VexoCatalogFileLock() = default;

// False both when no directory was given and when the file lock was not taken.
bool VexoCatalogFileLock::held() const noexcept { return _lock && _lock->held(); }

}  // namespace kmx
