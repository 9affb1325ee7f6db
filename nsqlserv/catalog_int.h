// catalog_int.h: what the catalog server's files share: statements with parameters, the
// engine section (engine lock, connection and catalog directory lock) and the texts.
#ifndef KMX_NSQLSERV_CATALOG_INT_H
#define KMX_NSQLSERV_CATALOG_INT_H

#include <memory>
#include <string>
#include <vector>

#include "db_connection.h"
#include "vexo_engine.h"

class ZvCatalogClass;
class ZvConnectClass;

namespace kmx::srv::catalog {

// AddRecord's refusal of a new record (insertRecord) for a key that a feature table holds.
constexpr long kEngineKeyHeld = 4;
// A writer's answer when its catalog was deleted while it waited for the directory's engine
// section (CatalogServer::catalogHeldIn): nothing is written, since an engine write opens the
// catalog's index for writing and would make its files again. Requests answer it as a catalog
// that cannot be opened (177); the monitor leaves the queue row, which the delete removes.
constexpr long kCatalogGone = -177;

// Runs text directly on st with values bound as character parameters 1, 2, ... (kept until
// the statement has run). The result of the failing call or of the execution.
short runWith(ZVSqlStatement& st, const std::string& text, const std::vector<std::string>& values);

// Lists an image that failed to be catalogued in TAVOSYS.VEXOERROR ("Failed to index"), once: an
// image listed for its column already (a request sent again, a re-analysis run again) gets no
// second row. The result of the statement, as runWith gives it.
short recordFailedImage(ZVSqlStatement& st, const std::string& column, const std::string& table,
                        const std::string& image);

// One engine region: holds the process-wide engine lock and, once per thread however
// regions nest, the catalog directory's lock against other processes (exclusive for a
// writer). The engine connection of the process is opened on first use.
class EngineSection {
 public:
  EngineSection(const std::string& directory, bool writer);
  ~EngineSection();
  EngineSection(const EngineSection&) = delete;
  EngineSection& operator=(const EngineSection&) = delete;
  ZvConnectClass* connection() const noexcept { return _connection; }

 private:
  VexoEngineLock _lock;
  ZvConnectClass* _connection = nullptr;
  std::unique_ptr<VexoCatalogFileLock> _files;
};

// Whether a feature class of the catalog holds a record of key, into held: 0, else the code of
// the failed listing of the classes. Called in an engine section.
int recordsHeld(ZvCatalogClass& catalog, const char* key, bool& held);

// The words of a blank-separated list.
std::vector<std::string> words(const std::string& text);

// A text without its trailing blanks.
std::string stripTrailing(const std::string& text);

}  // namespace kmx::srv::catalog

#endif
