// vexo_engine.cpp: the catalog directory of a database, the kept engine connection, the
// engine lock, the catalog directory lock, name checks and feature name aliases.
#include "vexo_engine.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "filelock.h"
#include "kmxbrpc.h"
#include "kmxenv.h"
#include "kmxpath.h"
#include "kmxvexo.h"
#include "semaphore.h"
#include "use_sql_transaction.h"

namespace kmx::srv {

namespace {

bool plainDirectoryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The lock when no program created vexoConnectionMutext (tests, tools).
LockSemaphore& fallbackEngineLock() {
  static LockSemaphore* lock = new LockSemaphore();  // never destroyed: used until exit
  return *lock;
}

LockSemaphore& engineLock() { return vexoConnectionMutext ? *vexoConnectionMutext : fallbackEngineLock(); }

}  // namespace

long vexoNode() noexcept {
  const char* v = _bestGetenv("RQLNODE");
  if (!v || !*v) return 0;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(v, &end, 10);
  if (errno != 0 || end == v || *end != '\0' || n < 0 || n > 9999) return 0;
  return n;
}

std::string vexoCatalogDirectory(long node, const std::string& database) {
  if (!plainDirectoryName(database)) return std::string();
  const char* dataPath = _bestGetDataPath();
  if (dataPath && *dataPath) {
    const char* d = _bestGetVexoDataPath(node, database.c_str());
    return d ? std::string(d) : std::string();
  }
  const char* top = _bestGetMMTop();
  if (!top || !*top) return std::string();
  return std::string(top) + "/vexo/" + database;
}

std::string vexoCatalogDirectory(const std::string& database) {
  return vexoCatalogDirectory(vexoNode(), database);
}

bool makeVexoParentDirectories(const std::string& directory) {
  if (directory.empty() || directory[0] != '/') return false;
  const size_t last = directory.find_last_of('/');
  for (size_t i = directory.find('/', 1); i != std::string::npos && i <= last;
       i = directory.find('/', i + 1)) {
    const std::string part = directory.substr(0, i);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

VexoEngineLock::VexoEngineLock() noexcept { engineLock().lock(); }

VexoEngineLock::~VexoEngineLock() { engineLock().unlock(); }

ZvConnectClass* vexoEngineConnection(const std::string& directory) {
  // The engine keeps the first connection made and hands it out whatever the arguments;
  // the server serves one database, so that is always its directory.
  if (directory.empty()) return nullptr;
  static ZvConnectClass* kept = nullptr;  // guarded by the engine lock the caller holds
  if (!kept) makeVexoParentDirectories(directory);
  kept = ZvGetConnection("w", directory.c_str(), "ZvDbmConnectClass");
  return kept;
}

VexoCatalogFileLock::VexoCatalogFileLock(const std::string& directory, bool writer) {
  if (directory.empty()) return;
  const std::string path = directory + "/catalog.lock";
  _lock = std::make_unique<kmx::os::WholeFileLock>(path.c_str(), writer);
}

VexoCatalogFileLock::~VexoCatalogFileLock() = default;

bool VexoCatalogFileLock::held() const noexcept { return _lock && _lock->held(); }

bool isVexoTableName(std::string_view name) noexcept {
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  return kmx::nbase::isOrdinaryIdentifier(name.substr(0, dot)) &&
         kmx::nbase::isOrdinaryIdentifier(name.substr(dot + 1));
}

bool isVexoColumnName(std::string_view name) noexcept { return kmx::nbase::isOrdinaryIdentifier(name); }

std::string vexoFeatureFullName(std::string_view name) {
  struct Alias {
    const char* alias;  // lower case
    const char* full;   // the engine's class name
  };
  static const Alias kAliases[] = {
      {"average", "ZvColorFeatureClass"},
      {"averagecolor", "ZvColorFeatureClass"},
      {"draw", "ZvDrawFeatureClass"},
      {"positional", "ZvDrawFeatureClass"},
      {"histogram", "ZvColorHistogramFeatureClass"},
      {"histogramcolor", "ZvColorHistogramFeatureClass"},
      {"zvcolorfeatureclass", "ZvColorFeatureClass"},
      {"zvcolorhistogramfeatureclass", "ZvColorHistogramFeatureClass"},
      {"zvdrawfeatureclass", "ZvDrawFeatureClass"},
      {"zvtexturefeatureclass", "ZvTextureFeatureClass"},
      {"texture", "ZvTextureFeatureClass"},
  };
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const Alias& a : kAliases)
    if (lower == a.alias) return a.full;
  return std::string(name);
}

}  // namespace kmx::srv
