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
#include "kmxvexodir.h"

class ZvConnectClass;

namespace kmx::srv {

// Where the catalog files live and the lock on them between processes: one rule in common/
// (kmxvexodir.h), shared with the procedures inside the database server and the tools.
using kmx::vexoCatalogDirectory;
using kmx::VexoCatalogFileLock;
using kmx::vexoNode;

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
