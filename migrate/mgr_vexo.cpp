// mgr_vexo.cpp: the feature catalogs of migrated image columns re-keyed (dbmgrq): in every node
// directory of the instance that holds the catalog, each feature table's record of an image
// moves from its old handle to its new one, under the directory's catalog lock.
#include <fcntl.h>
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

// What keeps the file at path from being a table file to open: empty for a regular file; the
// system's text when there is none (*absent set for ENOENT) or it cannot be looked at. No other
// file (a link among them) is ever followed or opened.
std::string fileProblem(const std::string& path, bool* absent) {
  *absent = false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    *absent = err == ENOENT;
    return std::strerror(err);
  }
  return S_ISREG(st.st_mode) ? std::string() : std::string("it is no regular file");
}

// Why the regular file at path did not open for writing: the system's text for opening it so,
// else the engine's account of a damaged file (its file layer opening it read only).
std::string openFailure(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  ZvInitializeErrorStructure();
  DbFileType* db = nullptr;
  if (ZvDbOpen(path.c_str(), O_RDONLY, &db) == 0) {
    ZvDbClose(db);
    return "the engine does not open it";
  }
  const std::string engine = GetErrorMSG();
  return engine.empty() ? std::string("the engine does not open it") : engine;
}

// A catalog file that exists and does not open: logged with its reason, the first one kept for
// the run's message; -1.
int32_t cannotOpen(const std::string& path, const std::string& reason, Log& log, std::string* why) {
  const std::string text = "the catalog file \"" + path + "\" cannot be opened: " + reason;
  log.printf("dbmgrq: %s; its records keep their old keys until a run re-keys them\n", text.c_str());
  if (why && why->empty()) *why = text;
  return -1;
}

// The class names of the catalog's list (its index read through cat): 0, else the list's result.
int classNames(ZvCatalogClass& cat, std::vector<std::string>* names) {
  ZvDatumClass list;
  const int rc = cat.ListFeatureClasses(list);
  if (rc != 0) return rc;
  uint32_t size = 0;
  char* text = nullptr;
  list.Get(size, text);
  const std::string words(text ? text : "", text ? ::strnlen(text, size) : 0);
  size_t start = 0;
  for (size_t blank = words.find(' '); blank != std::string::npos; blank = words.find(' ', start)) {
    if (blank > start) names->push_back(words.substr(start, blank - start));
    start = blank + 1;
  }
  return 0;
}

// Re-keys the catalog in directory (rekeyCatalogDirectory); *why (may be null) receives the
// first catalog file that did not open and why.
int32_t rekeyDirectory(const std::string& directory, const std::string& database, const std::string& catalog,
                       const std::vector<std::pair<std::string, std::string>>& keys, Log& log,
                       std::string* why) {
  if (!isDirectory(directory)) return 0;
  kmx::VexoCatalogFileLock lock(directory, true);
  // A directory without the catalog's index holds no record of it.
  ZvStringClass indexName(static_cast<uint32_t>(128), 1);
  FeatureCatalogName(catalog.c_str(), indexName);
  const std::string index = directory + "/" + static_cast<char*>(indexName);
  bool absent = false;
  if (const std::string problem = fileProblem(index, &absent); !problem.empty())
    return absent ? 0 : cannotOpen(index, problem, log, why);
  Connection conn;
  if (!conn.open(directory, "w")) {
    const int err = errno;
    log.printf("dbmgrq: Unable to get connection to database %s, errno=%d\n", database.c_str(), err);
    if (why && why->empty())
      *why = "the catalog directory \"" + directory + "\" cannot be used: " + std::strerror(err);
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
  // The classes of the catalog, from its index: an index that does not read is a failure, not
  // a catalog without classes.
  std::vector<std::string> names;
  if (classNames(*cat, &names) != 0) {
    cat->CloseCatalog();
    return cannotOpen(index, openFailure(index), log, why);
  }
  std::vector<std::unique_ptr<ZvFeatureClass>> features;
  for (const std::string& name : names)
    if (ZvFeatureClass* f = ZvCreateFeatureClass(name.c_str())) features.emplace_back(f);
  int32_t result = 0;
  for (const auto& feature : features) {
    ZvStringClass table(static_cast<uint32_t>(128), 1);
    if (cat->GetFeatureTableName(feature->Type(), table) != 0) {
      log.printf("dbmgrq: no table name for the class %s of catalog %s\n", feature->Type(), catalog.c_str());
      result = -1;
      continue;
    }
    const std::string path = directory + "/" + static_cast<char*>(table);
    // A class whose table no record has made yet (one added after the images were
    // catalogued) holds no record here: nothing to re-key, and no table is made for it (the
    // connection for writing would make a missing one, empty).
    if (const std::string problem = fileProblem(path, &absent); !problem.empty()) {
      if (absent)
        log.printf("dbmgrq: no table file \"%s\": the class %s holds no record here\n", path.c_str(),
                   feature->Type());
      else
        result = cannotOpen(path, problem, log, why);
      continue;
    }
    if (db->Open(table) != 0) {
      result = cannotOpen(path, openFailure(path), log, why);
      continue;
    }
    for (const auto& [oldKey, newKey] : keys) UpdateKey(*db, oldKey.c_str(), newKey.c_str(), &log);
    db->Close();
  }
  cat->CloseCatalog();
  return result;
}

}  // namespace

// A class with no table file (ENOENT) holds no record in the directory and is passed; a catalog
// file that exists and does not open (no access, no regular file, damaged) fails the directory,
// named in the log with the reason, after the other classes were re-keyed.
int32_t rekeyCatalogDirectory(const std::string& directory, const std::string& database,
                              const std::string& catalog,
                              const std::vector<std::pair<std::string, std::string>>& keys, Log& log) {
  return rekeyDirectory(directory, database, catalog, keys, log, nullptr);
}

// The pairs of a table go once its catalog is re-keyed in every directory; a directory whose
// catalog files did not all open keeps them for the next run, which re-keys them first, and the
// run fails with -1, *failure (what the caller adds to its message) then naming the first file
// that did not open and why: deleted, the pairs would leave those records under handles no row
// holds any more.
int32_t rekeyPending(Db& db, const std::string& database, Log& log, std::string* failure) {
  // The tables whose rows or triggers are not done yet first: their pairs stay until they are.
  int32_t rc = finishPendingTables(db, database, log, failure);
  if (rc != 0) return rc;
  bool keptPairs = false;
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
      bool rekeyed = true;
      for (const std::string& dir : catalogDirectories(upper))
        if (rekeyDirectory(dir, upper, catalog, keys, log, failure) != 0) rekeyed = false;
      if (!rekeyed) {
        log.printf(
            "dbmgrq: the catalog %s of %s.%s.%s is not re-keyed whole: its pairs stay for the next run\n",
            catalog.c_str(), q.c_str(), n.c_str(), c.c_str());
        keptPairs = true;
        continue;
      }
      log.printf("dbmgrq: completed sucessfully\n");
    }
    rc = db.exec("DELETE FROM TAVOSYS.MIGRATEKEYS WHERE TQUALIFIER = ? AND TNAME = ? AND USERCOLUMN = ?",
                 {q, n, c});
    if (rc < 0) return rc;
    if (rc = db.commit(); rc < 0) return rc;
  }
  return keptPairs ? -1 : 0;
}

// The one wording of a re-keying that failed: the run that meets it after a table and every run
// after it, which re-keys the kept pairs first, answer alike.
int32_t rekeyStep(Db& db, const std::string& database, Step& step) {
  step("re-key the feature catalogs of migrated tables");
  std::string failure;
  const int32_t rc = rekeyPending(db, database, step.log, &failure);
  if (rc == 0) return 0;
  step.failed(db);
  db.rollback();
  if (!failure.empty() && step.message) *step.message += ": " + failure;
  return rc < 0 ? rc : -1;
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
  std::vector<std::string> names;
  int count = 0;
  if (kmx::mgr::classNames(*cat, &names) == 0) {
    for (const std::string& name : names) {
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
