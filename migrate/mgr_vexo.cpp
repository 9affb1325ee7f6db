// mgr_vexo.cpp: the feature catalogs of migrated image columns re-keyed (dbmgrq): in every node
// directory of the instance that holds the catalog, each feature table's record of an image
// moves from its old handle to its new one, under the directory's catalog lock.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kmxbcmn.h"
#include "kmxmgrs.h"
#include "kmxbrpc.h"
#include "kmxvexo.h"
#include "kmxvexodir.h"
#include "mgr_int.h"
#include "nodefile.h"

namespace kmx::mgr {
namespace {

constexpr int kMaxFeatures = 32;

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A connection of our own on a directory (the engine's process-wide one may serve another).
struct Connection {
  std::unique_ptr<ZvConnectClass> c;
  bool open(const std::string& directory, const char* mode) {
    c.reset(ZvCreateConnectClass("ZvDbmConnectClass"));
    if (!c || c->Connect(directory.c_str(), mode) != 0) {
      c.reset();
      return false;
    }
    return true;
  }
  ~Connection() {
    if (c) c->Disconnect();
  }
};

// The directories that may hold the database's catalogs: one per node of the instance's node
// file (each node's catalog server keeps its own copy), else the one of this node.
std::vector<std::string> catalogDirectories(const std::string& database) {
  std::vector<std::string> dirs;
  const char* nodeFile = _bestGetNodeListFile();
  std::vector<kmx::rql::NodeLine> nodes;
  std::string err;
  if (nodeFile && *nodeFile) {
    std::string dir = nodeFile;
    dir = dir.substr(0, dir.rfind('/'));
    kmx::rql::readNodeFile(dir, &nodes, &err);
  }
  for (const auto& n : nodes) {
    const std::string d = kmx::vexoCatalogDirectory(n.number, database);
    if (!d.empty() && std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
  }
  if (dirs.empty()) {
    const std::string d = kmx::vexoCatalogDirectory(database);
    if (!d.empty()) dirs.push_back(d);
  }
  return dirs;
}

}  // namespace

int32_t rekeyCatalogDirectory(const std::string& directory, const std::string& database,
                              const std::string& catalog,
                              const std::vector<std::pair<std::string, std::string>>& keys, Log& log) {
  if (!isDirectory(directory)) return 0;
  kmx::VexoCatalogFileLock lock(directory, true);
  ZvFeatureClass* features[kMaxFeatures] = {nullptr};
  const int count = getCatalogFeatureList(catalog.c_str(), directory.c_str(), features, kMaxFeatures, &log);
  struct Release {
    ZvFeatureClass** f;
    int n;
    ~Release() {
      for (int i = 0; i < n; ++i) delete f[i];
    }
  } release{features, count};
  Connection conn;
  if (!conn.open(directory, "w")) {
    log.printf("dbmgrq: Unable to get connection to database %s, errno=%d\n", database.c_str(), errno);
    return 1;
  }
  std::unique_ptr<ZvDatabaseClass> db(conn.c->CreateDatabaseClass());
  if (!db) {
    log.printf("dbmgrq: Can't open database %s, errno=%d\n", database.c_str(), errno);
    return -1;
  }
  std::unique_ptr<ZvCatalogClass> cat(conn.c->CreateCatalogClass());
  if (!cat) return -1;
  cat->OpenCatalog(catalog.c_str());
  int32_t result = 0;
  for (int i = 0; i < count; ++i) {
    ZvStringClass table(static_cast<uint32_t>(128), 1);
    // A connection for writing would make a missing table file anew, empty: a missing one is
    // a failure of the catalog, as a table that does not open.
    if (cat->GetFeatureTableName(features[i]->Type(), table) != 0 ||
        ::access((directory + "/" + static_cast<char*>(table)).c_str(), F_OK) != 0 || db->Open(table) != 0) {
      log.printf("dbmgrq: cannot open tableName! errno=%d\n", errno);
      result = -1;
      break;
    }
    for (const auto& [oldKey, newKey] : keys) UpdateKey(*db, oldKey.c_str(), newKey.c_str(), &log);
    db->Close();
  }
  cat->CloseCatalog();
  return result;
}

int32_t rekeyPending(Db& db, const std::string& database, Log& log, std::string* lockWait) {
  // The tables whose rows or triggers are not done yet first: their pairs stay until they are.
  int32_t rc = finishPendingTables(db, database, log, lockWait);
  if (rc != 0) return rc;
  std::vector<Row> tables;
  rc = db.query(
      "SELECT DISTINCT TQUALIFIER, TNAME, USERCOLUMN FROM TAVOSYS.MIGRATEKEYS WHERE USERCOLUMN <> '*'", {},
      &tables);
  if (rc < 0) return rc;
  bool noVexoLogged = false;
  for (const Row& t : tables) {
    const std::string q = t[0].value_or(""), n = t[1].value_or(""), c = t[2].value_or("");
    std::vector<Row> cat;
    rc = db.query("SELECT ZVCATNAME FROM TAVOSYS.VEXOMETA WHERE ZVTABLE = ? AND ZVCOLUMN = ?",
                  {q + "." + n, c}, &cat);
    if (rc < 0 && !noVexoLogged) {
      log.printf("%s: %s: ---> NO VEXO!\n", "dbmgr3", "retrieve vexo catalog name from tavosys.vexometa");
      noVexoLogged = true;
    }
    if (rc >= 0 && !cat.empty() && cat[0][0]) {
      const std::string catalog = cutAtBlank(cat[0][0]->substr(0, 50));
      std::vector<Row> pairs;
      rc = db.query(
          "SELECT OLDHANDLE, NEWHANDLE FROM TAVOSYS.MIGRATEKEYS WHERE TQUALIFIER = ? AND TNAME = ? AND "
          "USERCOLUMN "
          "= ?",
          {q, n, c}, &pairs);
      if (rc < 0) return rc;
      std::vector<std::pair<std::string, std::string>> keys;
      for (const Row& p : pairs) keys.emplace_back(p[0].value_or(""), p[1].value_or(""));
      std::string upper = database;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      log.printf("dbmgrq entered\n");
      for (const std::string& dir : catalogDirectories(upper))
        rekeyCatalogDirectory(dir, upper, catalog, keys, log);
      log.printf("dbmgrq: completed sucessfully\n");
    }
    rc = db.exec("DELETE FROM TAVOSYS.MIGRATEKEYS WHERE TQUALIFIER = ? AND TNAME = ? AND USERCOLUMN = ?",
                 {q, n, c});
    if (rc < 0) return rc;
    if (rc = db.commit(); rc < 0) return rc;
  }
  return 0;
}

}  // namespace kmx::mgr

using kmx::mgr::Log;

KMX_API int getCatalogFeatureList(const char* catalog, const char* directory, ZvFeatureClass** features,
                                  int max, void* log) {
  kmx::mgr::Connection conn;
  if (!directory || !conn.open(directory, "r")) return 0;
  std::unique_ptr<ZvCatalogClass> cat(conn.c->CreateCatalogClass());
  if (!cat) return 0;
  cat->OpenCatalog(catalog);
  ZvDatumClass list;
  int count = 0;
  if (cat->ListFeatureClasses(list) == 0) {
    uint32_t size = 0;
    char* text = nullptr;
    list.Get(size, text);
    std::string names(text ? text : "", text ? size : 0);
    size_t start = 0;
    for (size_t blank = names.find(' '); blank != std::string::npos; blank = names.find(' ', start)) {
      const std::string name = names.substr(start, blank - start);
      start = blank + 1;
      if (name.empty() || name[0] == '\0') continue;
      if (count == max) {
        if (log)
          static_cast<Log*>(log)->printf("dbmgrq: more than %d feature classes; %s and later skipped\n", max,
                                         name.c_str());
        break;
      }
      if (ZvFeatureClass* f = ZvCreateFeatureClass(name.c_str())) features[count++] = f;
    }
  }
  cat->CloseCatalog();
  return count;
}

KMX_API int UpdateKey(ZvDatabaseClass& table, const char* oldHandle, const char* newHandle, void* log) {
  Log* l = static_cast<Log*>(log);
  auto say = [&](const char* f, const char* h, int e, bool withErrno) {
    if (!l) return;
    if (withErrno)
      l->printf(f, h, e);
    else
      l->printf(f, h);
  };
  ZvDatumClass oldKey, newKey, value;
  oldKey.Set(static_cast<uint32_t>(std::strlen(oldHandle) + 1), oldHandle, leaveAlone);
  newKey.Set(static_cast<uint32_t>(std::strlen(newHandle) + 1), newHandle, leaveAlone);
  if (table.Retrieve(oldKey, value) != 0) {
    say("dbmgrq: old key %s does not exist in database!\n", oldHandle, 0, false);
    return -1;
  }
  // The value refers to the table's bytes until the next operation: keep a copy.
  uint32_t size = 0;
  unsigned char* bytes = nullptr;
  value.Get(size, bytes);
  std::vector<unsigned char> copy(bytes, bytes + size);
  ZvDatumClass moved;
  moved.Set(size, copy.data(), leaveAlone);
  // The record goes in under its new key before the old one goes: a failing insert keeps it.
  if (table.Insert(newKey, moved) != 0) {
    say("dbmgrq: new key %s cannot be inserted to database!, errno=%d\n", newHandle, errno, true);
    return -1;
  }
  if (table.Delete(oldKey) != 0) {
    say("dbmgrq: old key %s cannot be deleted from database! errno=%d\n", oldHandle, errno, true);
    return -1;
  }
  return 0;
}

extern "C" KMX_API int16_t dbmgrq(char* database, const char* catalog, const char* oldHandle,
                                  const char* newHandle, void* log) {
  Log own;
  Log* l = static_cast<Log*>(log);
  if (!l) {
    if (!own.open(false, nullptr)) return -1;
    l = &own;
  }
  if (!database || !catalog || !oldHandle || !newHandle) return -1;
  ConvertToUpper(reinterpret_cast<unsigned char*>(database));
  int16_t result = 0;
  for (const std::string& dir : kmx::mgr::catalogDirectories(database)) {
    const int32_t rc = kmx::mgr::rekeyCatalogDirectory(dir, database, catalog, {{oldHandle, newHandle}}, *l);
    if (rc != 0 && result == 0) result = static_cast<int16_t>(rc);
  }
  return result;
}
