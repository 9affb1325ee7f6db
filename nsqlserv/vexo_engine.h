// vexo_engine.h: what every user of the image query engine inside the request server
// shares: where a database's catalog files live, the one engine connection of the
// process, the process-wide engine lock, the lock on a catalog directory between
// processes, the checks of table and column names that go into statement texts, and the
// mapping of user-written feature names to the engine's feature class names.
//
// Threads: the engine keeps one connection per process and guards neither it nor a
// catalog, and the image library it reads images through is single-threaded. Every call
// into kmxvexo (construction and destruction of its objects included) therefore runs
// while a VexoEngineLock is held, or for query evaluations a VexoEngineSharedLock; SQL
// never runs under either.
#ifndef KMX_NSQLSERV_VEXO_ENGINE_H
#define KMX_NSQLSERV_VEXO_ENGINE_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kmxapi.h"
#include "kmxvexodir.h"
#include "kmxvexofeat.h"

class ZvConnectClass;

namespace kmx::srv {

// Where the catalog files live and the lock on them between processes: one rule in common/
// (kmxvexodir.h), shared with the procedures inside the database server and the tools.
using kmx::vexoCatalogDirectories;
using kmx::vexoCatalogDirectory;
using kmx::VexoCatalogFileLock;
using kmx::vexoHandleNode;
using kmx::vexoNode;

// Makes the missing directories above directory (mode 0750); the engine's connect makes
// the last level itself. True when they all exist afterwards.
KMX_API bool makeVexoParentDirectories(const std::string& directory);

// Holds the process-wide engine lock exclusively (vexoConnectionMutext, a recursive mutex,
// and the writer side of the engine's reader-writer lock) from construction to the end of
// the scope. Everything that changes what the engine holds (connections, catalogs,
// images read through the image library, feature objects shared between requests) runs
// under it.
class KMX_API VexoEngineLock {
 public:
  VexoEngineLock() noexcept;
  ~VexoEngineLock();
  VexoEngineLock(const VexoEngineLock&) = delete;
  VexoEngineLock& operator=(const VexoEngineLock&) = delete;
};

// Holds the engine lock shared (the reader side) from construction to the end of the
// scope: query evaluations, which only read catalogs through objects of their own, run
// side by side under it. A thread that holds the lock exclusively passes through; one
// that holds it shared takes it again without waiting. A thread holding it shared must not
// ask for it exclusively (that would wait for itself).
class KMX_API VexoEngineSharedLock {
 public:
  VexoEngineSharedLock() noexcept;
  ~VexoEngineSharedLock();
  VexoEngineSharedLock(const VexoEngineSharedLock&) = delete;
  VexoEngineSharedLock& operator=(const VexoEngineSharedLock&) = delete;
};

// The engine connection of a catalog directory: opened at the first call for the directory
// (mode "w", class "ZvDbmConnectClass", its parents made first; the first directory's is the
// engine's process-wide connection) and kept until the process ends; nobody destroys it.
// Null when it cannot be opened (a later call tries again). Call with a VexoEngineLock held.
KMX_API ZvConnectClass* vexoEngineConnection(const std::string& directory);

// The engine connection of a catalog directory when vexoEngineConnection has made it, else
// null; needs no engine lock, so that a search whose connections exist never waits for the
// lock held exclusively (which would wait for every evaluation in flight).
KMX_API ZvConnectClass* keptVexoEngineConnection(const std::string& directory);

// A number that changes whenever a request of this process creates or deletes a catalog
// (after the change is committed): what a search kept about the catalogs of columns is
// checked against it.
KMX_API uint64_t vexoCatalogsGeneration() noexcept;
KMX_API void noteVexoCatalogsChanged() noexcept;

// Names that go into statement texts, after upper-casing: a qualified table name is two
// ordinary identifiers joined by one dot, a column name one ordinary identifier.
KMX_API bool isVexoTableName(std::string_view name) noexcept;
KMX_API bool isVexoColumnName(std::string_view name) noexcept;

// The engine's feature class name for a feature name as users write it (common/, shared with
// the query client API).
using kmx::vexoFeatureFullName;

}  // namespace kmx::srv

#endif
