// vexo_engine.cpp: the kept engine connection, the engine lock, name checks and feature
// name aliases.
#include "vexo_engine.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "kmxbrpc.h"
#include "kmxvexo.h"
#include "semaphore.h"
#include "use_sql_transaction.h"

namespace kmx::srv {

namespace {

// The lock when no program created vexoConnectionMutext (tests, tools).
LockSemaphore& fallbackEngineLock() {
  static LockSemaphore* lock = new LockSemaphore();  // never destroyed: used until exit
  return *lock;
}

LockSemaphore& engineLock() { return vexoConnectionMutext ? *vexoConnectionMutext : fallbackEngineLock(); }

}  // namespace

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

namespace {

// The reader-writer side: writers hold it after the recursive lock, readers alone.
std::shared_mutex& engineReaders() {
  static std::shared_mutex* lock = new std::shared_mutex();  // never destroyed: used until exit
  return *lock;
}

// How often this thread holds the engine lock exclusively and shared.
thread_local long exclusiveDepth = 0;
thread_local long sharedDepth = 0;

}  // namespace

VexoEngineLock::VexoEngineLock() noexcept {
  engineLock().lock();
  if (exclusiveDepth++ == 0) engineReaders().lock();
}

VexoEngineLock::~VexoEngineLock() {
  if (--exclusiveDepth == 0) engineReaders().unlock();
  engineLock().unlock();
}

VexoEngineSharedLock::VexoEngineSharedLock() noexcept {
  if (exclusiveDepth == 0 && sharedDepth == 0) engineReaders().lock_shared();
  ++sharedDepth;
}

VexoEngineSharedLock::~VexoEngineSharedLock() {
  if (--sharedDepth == 0 && exclusiveDepth == 0) engineReaders().unlock_shared();
}

namespace {

// The connections made so far, one per catalog directory; never destroyed. Entries are added
// under the engine lock held exclusively and this mutex; lookups need only the mutex.
struct KeptConnections {
  std::mutex lock;
  std::map<std::string, ZvConnectClass*> byDirectory;
};

KeptConnections& keptConnections() {
  static auto* kept = new KeptConnections();  // never destroyed: used until exit
  return *kept;
}

}  // namespace

ZvConnectClass* keptVexoEngineConnection(const std::string& directory) {
  KeptConnections& kept = keptConnections();
  std::lock_guard<std::mutex> guard(kept.lock);
  const auto found = kept.byDirectory.find(directory);
  return found != kept.byDirectory.end() ? found->second : nullptr;
}

ZvConnectClass* vexoEngineConnection(const std::string& directory) {
  // One connection per catalog directory (a partitioned instance keeps a database's catalogs
  // in a directory per node), made at first use and kept until the process ends: catalog
  // objects and evaluations hold it. The first one is the engine's process-wide connection,
  // as the engine's own lookups of example and sample records use that.
  if (directory.empty()) return nullptr;
  if (ZvConnectClass* c = keptVexoEngineConnection(directory)) return c;
  KeptConnections& kept = keptConnections();
  bool first;
  {
    std::lock_guard<std::mutex> guard(kept.lock);
    first = kept.byDirectory.empty();
  }
  makeVexoParentDirectories(directory);
  ZvConnectClass* c = nullptr;
  if (first) {
    c = ZvGetConnection("w", directory.c_str(), "ZvDbmConnectClass");
    // Another user of the engine in this process made its connection elsewhere.
    const char* d = c ? c->GetDSName() : nullptr;
    if (c && (!d || directory != d)) c = nullptr;
  }
  if (!c) {
    std::unique_ptr<ZvConnectClass> own(ZvCreateConnectClass("ZvDbmConnectClass"));
    if (!own || own->Connect(directory.c_str(), "w") != 0) return nullptr;
    c = own.release();
  }
  std::lock_guard<std::mutex> guard(kept.lock);
  kept.byDirectory.emplace(directory, c);
  return c;
}

namespace {
std::atomic<uint64_t> catalogsGeneration{0};
}  // namespace

uint64_t vexoCatalogsGeneration() noexcept { return catalogsGeneration.load(std::memory_order_acquire); }

void noteVexoCatalogsChanged() noexcept { catalogsGeneration.fetch_add(1, std::memory_order_acq_rel); }

bool isVexoTableName(std::string_view name) noexcept {
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  return kmx::nbase::isOrdinaryIdentifier(name.substr(0, dot)) &&
         kmx::nbase::isOrdinaryIdentifier(name.substr(dot + 1));
}

bool isVexoColumnName(std::string_view name) noexcept { return kmx::nbase::isOrdinaryIdentifier(name); }

}  // namespace kmx::srv
