// query_catalog_names.cpp: the catalog names of catalogued columns kept between searches
// (see query_catalog_names.h).
#include "query_catalog_names.h"

#include <ctime>

#include "vexo_engine.h"

namespace kmx::qry {

namespace {

// More columns than any database catalogues: past it the kept names start anew.
constexpr size_t kMaxEntries = 4096;

// The catalog's file name part: the name up to its first blank (a fixed-width column pads
// it), empty when it cannot be part of a file name.
std::string fileName(const std::string& name) {
  const std::string word = name.substr(0, name.find(' '));
  if (word.empty() || word == "." || word == ".." || word.find('/') != std::string::npos ||
      word.find('\0') != std::string::npos)
    return std::string();
  return word;
}

}  // namespace

bool CatalogNames::FileState::operator==(const FileState& o) const {
  return present == o.present && id == o.id;
}

CatalogNames& CatalogNames::instance() {
  static CatalogNames* names = new CatalogNames();  // never destroyed: searches may run at exit
  return *names;
}

uint64_t CatalogNames::generation() noexcept { return kmx::srv::vexoCatalogsGeneration(); }

std::string CatalogNames::keyOf(const Column& column) {
  std::string key = column.database;
  for (const std::string* part : {&column.user, &column.table, &column.column}) {
    key += '\0';
    key += *part;
  }
  return key;
}

std::vector<CatalogNames::FileState> CatalogNames::filesOf(const std::vector<std::string>& directories,
                                                           const std::string& name) {
  std::vector<FileState> out(directories.size());
  for (size_t i = 0; i < directories.size(); ++i) {
    out[i].present = kmx::os::identifyFile((directories[i] + "/FeatIdx." + name).c_str(), out[i].id);
  }
  return out;
}

bool CatalogNames::find(const Column& column, const std::vector<std::string>& directories,
                        std::string& name) {
  const std::string key = keyOf(column);
  Entry entry;
  {
    std::lock_guard<std::mutex> guard(_lock);
    const auto at = _entries.find(key);
    if (at == _entries.end()) return false;
    if (at->second.generation != generation() || at->second.directories != directories) {
      _entries.erase(at);
      return false;
    }
    entry = at->second;
  }
  // The files are looked at without the lock: searches of other clients do not wait.
  if (filesOf(directories, fileName(entry.name)) != entry.files) {
    std::lock_guard<std::mutex> guard(_lock);
    const auto at = _entries.find(key);
    if (at != _entries.end() && at->second.files == entry.files) _entries.erase(at);
    return false;
  }
  name = entry.name;
  return true;
}

void CatalogNames::keep(const Column& column, const std::vector<std::string>& directories,
                        const std::string& name, uint64_t generation, int64_t now) {
  const std::string file = fileName(name);
  if (file.empty()) return;
  Entry entry{name, generation, directories, filesOf(directories, file)};
  if (now == 0) {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    now = kmx::os::nanoseconds(t);
  }
  bool somewhere = false;
  for (const FileState& f : entry.files) {
    if (!f.present) continue;
    somewhere = true;
    // Writes and a file made anew set the modification time.
    if (f.id.modified > now - kmx::os::kRacyFileNanoseconds) return;
  }
  if (!somewhere) return;
  std::lock_guard<std::mutex> guard(_lock);
  if (_entries.size() >= kMaxEntries) _entries.clear();
  _entries[keyOf(column)] = std::move(entry);
}

void CatalogNames::clear() {
  std::lock_guard<std::mutex> guard(_lock);
  _entries.clear();
}

}  // namespace kmx::qry
