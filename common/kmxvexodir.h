// kmxvexodir.h: where a database's image-query catalog files live, and the lock on them
// between processes: one rule shared by the request server, the catalog and sampler
// procedures inside the database server, node preparation and the instance tools.
#ifndef KMX_COMMON_KMXVEXODIR_H
#define KMX_COMMON_KMXVEXODIR_H

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kmxapi.h"

namespace kmx::os {
class WholeFileLock;
}

namespace kmx {

// The node this process runs on: RQLNODE as a decimal number, 0 when unset or not one (the
// supervisor sets it for the servers it starts; inside the database server it is unset).
KMX_API long vexoNode() noexcept;

// The directory that holds every image-query catalog of database (upper case, as the
// connection reports it). With the extender data path set (RQLMMDATAPATH):
// <data path>/NODEnnnn/VEXO/<database> for the node; else <top>/vexo/<database>.
// Empty when the name cannot be a directory name (empty, ".", "..", holding a '/').
KMX_API std::string vexoCatalogDirectory(long node, const std::string& database);
KMX_API std::string vexoCatalogDirectory(const std::string& database);

// The catalog directories of database that exist, with their nodes in ascending order: with
// the extender data path set, each <data path>/NODEnnnn/VEXO/<database> directory; else the
// one shared directory (under this process's node). Images are catalogued in the directory of
// the node their handle names, so a search reads every one of them.
KMX_API std::vector<std::pair<long, std::string>> vexoCatalogDirectories(const std::string& database);

// The node field of a media handle: four characters at offsets 183 to 186, the node number
// written left-aligned and blank-padded; a blank field is node 0 (the handles of a one-node
// instance).
constexpr size_t kVexoHandleNodeOffset = 183;
constexpr size_t kVexoHandleNodeWidth = 4;

// The node a handle names: the decimal number at the start of its node field, 0 for a blank
// field, -1 when the handle is too short or the field holds anything else.
KMX_API long vexoHandleNode(std::string_view handle) noexcept;

// The catalog directory that holds an image's records: the one of the node its handle names
// (vexoCatalogDirectory(node, database)). Empty for a handle without a node field.
KMX_API std::string vexoHandleCatalogDirectory(std::string_view handle, const std::string& database);

// A lock on the catalog files of a directory against other processes: exclusive around each
// change, shared around each read. It is a file "catalog.lock" in the directory; without the
// directory nothing is locked.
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

}  // namespace kmx

#endif
