// vexo_engine.h: what every user of the image query engine inside the request server
// shares: where a database's catalog files live, the one engine connection of the
// process, the process-wide engine lock, the lock on a catalog directory between
// processes, the checks of table and column names that go into statement texts, and the
// mapping of user-written feature names to the engine's feature class names.
//
// Threads: the engine keeps one connection per process and guards neither it nor a
// catalog, and the image library it reads images through is single-threaded. Every call
// into kmxvexo (construction and destruction of its objects included) therefore runs
// while a VexoEngineLock is held; SQL never runs under it.
#ifndef KMX_NSQLSERV_VEXO_ENGINE_H
#define KMX_NSQLSERV_VEXO_ENGINE_H

#include <memory>
#include <string>
#include <string_view>

#include "kmxapi.h"

class ZvConnectClass;
namespace kmx::os {
class WholeFileLock;
}

namespace kmx::srv {

// The node this server runs on: RQLNODE as a decimal number, 0 when unset or not one.
KMX_API long vexoNode() noexcept;

// The directory that holds every image-query catalog of database (upper case, as the
// connection reports it). With the extender data path set (RQLMMDATAPATH):
// <data path>/NODEnnnn/VEXO/<database> for the node; else <top>/vexo/<database>.
// Empty when the name cannot be a directory name (empty, ".", "..", holding a '/').
// Node preparation and every catalog and query object of the server use this one place.
KMX_API std::string vexoCatalogDirectory(long node, const std::string& database);
KMX_API std::string vexoCatalogDirectory(const std::string& database);

// Makes the missing directories above directory (mode 0750); the engine's connect makes
// the last level itself. True when they all exist afterwards.
KMX_API bool makeVexoParentDirectories(const std::string& directory);

// Holds the process-wide engine lock (vexoConnectionMutext, a recursive mutex) from
// construction to the end of the scope.
class KMX_API VexoEngineLock {
 public:
  VexoEngineLock() noexcept;
  ~VexoEngineLock();
  VexoEngineLock(const VexoEngineLock&) = delete;
  VexoEngineLock& operator=(const VexoEngineLock&) = delete;
};

// The engine connection of the process: opened at the first call (mode "w", the catalog
// directory, class "ZvDbmConnectClass", its parents made first) and kept until the
// process ends; nobody destroys it. Null when it cannot be opened (a later call tries
// again). Call with a VexoEngineLock held.
KMX_API ZvConnectClass* vexoEngineConnection(const std::string& directory);

// A lock on the catalog files of a directory against other processes (node preparation,
// redistribution, migration): exclusive around each change, shared around each read. It
// is a file "catalog.lock" in the directory; without the directory nothing is locked.
class KMX_API VexoCatalogFileLock {
 public:
  VexoCatalogFileLock(const std::string& directory, bool writer);
  ~VexoCatalogFileLock();
  VexoCatalogFileLock(const VexoCatalogFileLock&) = delete;
  VexoCatalogFileLock& operator=(const VexoCatalogFileLock&) = delete;
  bool held() const noexcept;

 private:
  std::unique_ptr<kmx::os::WholeFileLock> _lock;
};

// Names that go into statement texts, after upper-casing: a qualified table name is two
// ordinary identifiers joined by one dot, a column name one ordinary identifier.
KMX_API bool isVexoTableName(std::string_view name) noexcept;
KMX_API bool isVexoColumnName(std::string_view name) noexcept;

// The engine's feature class name for a feature name as users write it: the aliases of
// the four catalogable classes, compared in lower case; any other name unchanged, its
// case kept.
KMX_API std::string vexoFeatureFullName(std::string_view name);

}  // namespace kmx::srv

#endif
