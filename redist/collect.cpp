// collect.cpp: the steps on the node an image leaves. collect copies the image's records
// into TAVOSYS.VEXOFEATURES with its new handle and node; rhandle deletes them from the
// node's catalog files and lowers the catalog's counters.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kmxrdnod.h"
#include "kmxvexo.h"
#include "kmxvexodir.h"
#include "redist_int.h"

using kmx::redist::Statement;
using kmx::redist::Step;

// The btree library's hook for the sync of its files (null: its own).
extern "C" int db_env_set_func_fsync(int (*)(int));

namespace kmx::redist {

namespace {

// The reason a regular file that the file layer did not open gives: what the system says of
// opening it as the layer would, else the engine's account of a damaged file (recorded by the
// open), else the text of err (the open's error number; none: the layer found the file's first
// page no table's).
std::string openFailure(const std::string& path, int flags, int err) {
  std::string reason;
  const int fd = ::open(path.c_str(), (flags & O_ACCMODE) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    reason = std::strerror(errno);
  } else {
    ::close(fd);
    const std::string engine = GetErrorMSG();
    const std::string said = "is not opened: ";
    const size_t at = engine.find(said);
    if (engine.find(path) != std::string::npos && at != std::string::npos) {
      reason = "it is damaged: " + engine.substr(at + said.size());
      while (!reason.empty() && (reason.back() == '.' || reason.back() == '\n')) reason.pop_back();
    } else {
      reason = err != 0 ? std::strerror(err) : "it is damaged";
    }
  }
  return "the table file \"" + path + "\" cannot be opened: " + reason;
}

}  // namespace

TableFile openTableFile(const std::string& path, int flags, DbFileType** db, std::string* why) {
  *db = nullptr;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    // No file: no record of the class was ever kept here (a table is made by its first record).
    if (err == ENOENT && (flags & O_CREAT) == 0) return TableFile::absent;
    if (err != ENOENT) {
      *why = "the table file \"" + path + "\" cannot be opened: " + std::strerror(err);
      return TableFile::failed;
    }
  } else if (!S_ISREG(st.st_mode)) {
    *why = "the table file \"" + path + "\" cannot be opened: it is no regular file";
    return TableFile::failed;
  }
  ZvInitializeErrorStructure();
  errno = 0;
  const int rc = ZvDbOpen(path.c_str(), flags, db);
  const int err = errno;
  if (rc == 0 && *db) return TableFile::opened;
  *db = nullptr;
  *why = openFailure(path, flags, err);
  return TableFile::failed;
}

ClassFiles::~ClassFiles() { closeAll(); }

DbFileType* ClassFiles::open(const std::string& path, int* rc) {
  auto it = _files.find(path);
  if (it != _files.end()) {
    *rc = 0;
    return it->second;
  }
  DbFileType* db = nullptr;
  *rc = ZvDbOpen(path.c_str(), _flags, &db);
  if (*rc < 0 || !db) return nullptr;
  _files.emplace(path, db);
  return db;
}

TableFile ClassFiles::open(const std::string& path, DbFileType** db, std::string* why) {
  auto it = _files.find(path);
  if (it != _files.end()) {
    *db = it->second;
    return TableFile::opened;
  }
  const TableFile state = openTableFile(path, _flags, db, why);
  if (state == TableFile::opened) _files.emplace(path, *db);
  return state;
}

int ClassFiles::sync(DbFileType* db) { return db->sync(db, 0) == 0 ? 0 : -1; }

bool ClassFiles::find(DbFileType* db, const std::string& handle, std::string* record) {
  DbDataType key{const_cast<char*>(handle.c_str()), handle.size() + 1};
  DbDataType data{nullptr, 0};
  if (ZvDbFind(db, &key, 0, &data) != 0) return false;
  record->assign(static_cast<const char*>(data.data), data.size);
  return true;
}

int ClassFiles::closeAll() {
  int rc = 0;
  for (auto& f : _files) {
    const int crc = ZvDbClose(f.second);
    if (crc != 0) rc = crc;
  }
  _files.clear();
  return rc;
}

namespace {

// The file layer's sync while a run lives: the pages are written already, the disk is waited
// for once at the end of the run.
int syncLater(int) { return 0; }

}  // namespace

CatalogRun::CatalogRun(int flags) : files(flags) { db_env_set_func_fsync(syncLater); }

CatalogRun::~CatalogRun() { close(); }

int CatalogRun::close() {
  if (_closed) return _closeRc;
  _closed = true;
  counter.reset();
  _closeRc = files.closeAll();
  // Back to the file layer's own sync, then every file the run may have changed on disk,
  // under the lock still.
  db_env_set_func_fsync(nullptr);
  if (syncFiles(catalogFiles) != 0 && _closeRc == 0) _closeRc = -1;
  lock.reset();
  return _closeRc;
}

int syncFiles(const std::vector<std::string>& paths) {
  int rc = 0;
  for (const std::string& path : paths) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) rc = -1;
      continue;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fsync(fd) != 0) rc = -1;
    ::close(fd);
  }
  return rc;
}

}  // namespace kmx::redist

namespace {

// A class table file that is there and does not open: the step's log and message name the file
// and why.
void tableFileFailed(Step& s, const std::string& why) {
  s.log("%s: node=%ld=> %s, ZvDbOpen failed: %s\n", s.program(), s.node(), s.label.c_str(), why.c_str());
  s.setMessage("step %s failed in ZvDbOpen in program %s: %s", s.label.c_str(), s.program(), why.c_str());
}

}  // namespace

short collect(const char* noden, long, long, const char*, const char* dbname, const char* catname) {
  Step s("collect", "collect.log", noden, dbname, catname);
  short result = 0;
  if (!s.begin(false, &result)) return result;

  s.label = "retrieve oldhandle, oldnode, and newnode from TAVOSYS.VEXOMAP";
  Statement map(s.dbc());
  int32_t node = static_cast<int32_t>(s.node());
  // Every moved image of the node, queued or not: an image still waiting in a queue may hold
  // records already (catalogued FOR ALL, or one by one), and the delete step removes the old
  // ones whatever happens. One that holds none copies nothing, and its queue row, rewritten to
  // its new handle, has it catalogued on its new node.
  SQLRETURN r = map.prepare(
      "SELECT CAST(old_handle AS VARCHAR(250)), old_node, new_node from TAVOSYS.VEXOMAP                  "
      "where "
      "old_node=?");
  if (r != SQL_SUCCESS) return s.failStep(r);
  s.label = "SQLBindParameter 1 in get_vexomap";
  if ((r = map.bindLong(1, &node)) != SQL_SUCCESS) return s.failStep(r);
  s.label = "retrieve oldhandle, oldnode, and newnode from TAVOSYS.VEXOMAP";
  if ((r = map.execute()) != SQL_SUCCESS) return s.failStep(r);

  bool first = true;
  for (;;) {
    r = map.fetch();
    if (r == SQL_NO_DATA_FOUND) break;
    if (r != SQL_SUCCESS) return s.failStep(r);
    std::string handle;
    int32_t oldNode = 0;
    int32_t newNode = 0;
    bool isNull = false;
    bool n2 = false;
    bool n3 = false;
    s.label = "SQLBindCol 1 in get_vexomap";
    if ((r = map.getText(1, &handle, &isNull)) != SQL_SUCCESS || isNull) return s.failStep(r);
    s.label = "SQLBindCol 2 in get_vexomap";
    if ((r = map.getLong(2, &oldNode, &n2)) != SQL_SUCCESS) return s.failStep(r);
    s.label = "SQLBindCol 3 in get_vexomap";
    if ((r = map.getLong(3, &newNode, &n3)) != SQL_SUCCESS) return s.failStep(r);
    const std::string newHandle = kmx::redist::withNode(handle, newNode);
    s.log("%s: node=%ld=> rc=%d, handle_len=%zu,handle=%s###\n", s.program(), s.node(), r, handle.size(),
          handle.c_str());
    s.log("%s: node=%ld=> newnode=%d, newhandle=%s###\n", s.program(), s.node(), newNode, newHandle.c_str());
    if (first) {
      if (!s.catalogDirectory("_bestGetVexoDataPath failed in program %s")) return s.fail();
      s.log("%s:  node=%ld=> dbpath=%s.\n", s.program(), s.node(), s.directory().c_str());
      first = false;
    }
    s.label = "retrieve feature data for each feature";
    for (size_t i = 0; i < s.features().size(); ++i) {
      const std::string& feature = s.features()[i];
      const std::string file = s.fileName(feature);
      if (file.empty()) continue;
      s.log("%s: node=%ld=> feature[%zu]=%s.  dbpath=%s\n", s.program(), s.node(), i, feature.c_str(),
            file.c_str());
      std::string record;
      int found = 1;
      {
        kmx::VexoCatalogFileLock lock(s.directory(), false);
        DbFileType* db = nullptr;
        std::string why;
        const kmx::redist::TableFile opened = kmx::redist::openTableFile(file, O_RDONLY, &db, &why);
        if (opened == kmx::redist::TableFile::absent) {
          // A class whose table no record has made yet (one added to the catalog after its
          // images were catalogued): it holds no record of this image here.
          s.log("%s: node=%ld=> no table file \"%s\": the class holds no record here, nothing copied\n",
                s.program(), s.node(), file.c_str());
          continue;
        }
        if (opened == kmx::redist::TableFile::failed) {
          tableFileFailed(s, why);
          return s.fail();
        }
        s.log("%s: node=%ld=> %s, ZvDbOpen rc=0\n", s.program(), s.node(), s.label.c_str());
        s.log("%s: node=%ld=> before ZvDBFind, kmxkey.data=%s###\n", s.program(), s.node(), handle.c_str());
        DbDataType key{const_cast<char*>(handle.data()), handle.size()};
        DbDataType data{nullptr, 0};
        found = ZvDbFind(db, &key, 0, &data);
        s.log("%s: node=%ld=> %s, ZvDBFind rc=%d\n", s.program(), s.node(), s.label.c_str(), found);
        if (found == 0) record.assign(static_cast<const char*>(data.data), data.size);
        ZvDbClose(db);
        if (found < 0) {
          s.setMessage("step %s failed in ZvDbFind in program %s", s.label.c_str(), s.program());
          return s.fail();
        }
      }
      if (found != 0) {
        // Not in this file: nothing of another image is copied for it.
        s.log("%s: node=%ld=> no record of %s in %s, nothing copied\n", s.program(), s.node(), handle.c_str(),
              file.c_str());
        continue;
      }
      s.label = "insert OH, NH, NN, Feature_name, Feature_data in TAVOSYS.VEXOFEATURES";
      Statement ins(s.dbc());
      int32_t nn = newNode;
      int32_t size = static_cast<int32_t>(record.size());
      SQLINTEGER dataLength = static_cast<SQLINTEGER>(record.size());
      r = ins.prepare(
          "INSERT INTO TAVOSYS.VEXOFEATURES VALUES(CAST(? AS TAVOSYS.RQLIMAGE),                  CAST(? AS "
          "TAVOSYS.RQLIMAGE),?,?,?,?)");
      if (r == SQL_SUCCESS) r = ins.bindText(1, handle);
      if (r == SQL_SUCCESS) r = ins.bindText(2, newHandle);
      if (r == SQL_SUCCESS) r = ins.bindLong(3, &nn);
      if (r == SQL_SUCCESS) r = ins.bindText(4, feature);
      if (r == SQL_SUCCESS) r = ins.bindBytes(5, record.data(), &dataLength);
      if (r == SQL_SUCCESS) r = ins.bindLong(6, &size);
      if (r == SQL_SUCCESS) r = ins.execute();
      if (r != SQL_SUCCESS) {
        cliCheckError(SQL_NULL_HENV, SQL_NULL_HDBC, ins.h(), r, s.logFile());
        return s.failStep(r);
      }
      s.label = "retrieve feature data for each feature";
    }
  }
  s.log("%s: node=%ld=> %s no more rows in TAVOSYS.VEXOMAP\n", s.program(), s.node(), s.label.c_str());
  return s.succeed("SUCCESS: pgm collect terminates successfully!!!");
}

short rhandle(const char* noden, long, long, const char*, const char* dbname, const char* catname) {
  Step s("rhandle", "rhandle.log", noden, dbname, catname);
  short result = 0;
  if (!s.begin(false, &result)) return result;

  s.label = "retrieve oldhandle from TAVOSYS.VEXOMAP";
  Statement map(s.dbc());
  int32_t node = static_cast<int32_t>(s.node());
  SQLRETURN r = map.prepare(
      "SELECT CAST(old_handle AS VARCHAR(250)), old_node from TAVOSYS.VEXOMAP                  where "
      "old_node=?");
  if (r == SQL_SUCCESS) r = map.bindLong(1, &node);
  if (r == SQL_SUCCESS) r = map.execute();
  if (r != SQL_SUCCESS) return s.failStep(r);

  // The class files and the engine are opened once for the run, under the directory's
  // exclusive lock held until the files are closed again.
  kmx::redist::CatalogRun run(O_RDWR);
  for (;;) {
    r = map.fetch();
    if (r == SQL_NO_DATA_FOUND) break;
    if (r != SQL_SUCCESS) return s.failStep(r);
    std::string handle;
    bool isNull = false;
    if ((r = map.getText(1, &handle, &isNull)) != SQL_SUCCESS || isNull) return s.failStep(r);
    if (!run.lock) {
      if (!s.catalogDirectory("node=%ld=> environment variable KMXDATAPATH failed in program %s"))
        return s.fail();
      s.log("%s:  node=%ld=> dbpath=%s.\n", s.program(), s.node(), s.directory().c_str());
      run.lock = std::make_unique<kmx::VexoCatalogFileLock>(s.directory(), true);
      run.catalogFiles = s.catalogFiles();
      run.counter = std::make_unique<kmx::redist::CatalogCounter>(s.catalog(), s.directory(), s.logFile());
    }
    s.label = "delete feature data for each feature";
    int16_t drc = 0;
    bool openFailed = false;
    // The records deleted here, read first: the counters and statistics go down by them.
    std::vector<std::string> classes;
    std::vector<std::string> records;
    for (const std::string& feature : s.features()) {
      const std::string file = s.fileName(feature);
      if (file.empty()) continue;
      DbFileType* db = nullptr;
      std::string why;
      const kmx::redist::TableFile opened = run.files.open(file, &db, &why);
      if (opened == kmx::redist::TableFile::absent) {
        // A class whose table no record has made yet: nothing of the image to delete in it.
        s.log("%s: node=%ld=> no table file \"%s\": the class holds no record here\n", s.program(), s.node(),
              file.c_str());
        continue;
      }
      if (opened == kmx::redist::TableFile::failed) {
        tableFileFailed(s, why);
        openFailed = true;
        break;
      }
      s.log("%s: node=%ld=> %s, ZvDbOpen rc=0\n", s.program(), s.node(), file.c_str());
      s.log("%s: node=%ld=> before ZvDBDelete, kmxkey.data=%s###\n", s.program(), s.node(), handle.c_str());
      // The key with its terminating zero, as the records are stored.
      DbDataType key{const_cast<char*>(handle.c_str()), handle.size() + 1};
      std::string record;
      const bool present = kmx::redist::ClassFiles::find(db, handle, &record);
      const int del = present ? ZvDbDelete(db, &key, 0) : 1;
      s.log("%s: node=%ld=> %s, ZvDBDelete rc=%d\n", s.program(), s.node(), s.label.c_str(), del);
      if (del < 0) s.setMessage("step %s failed in ZvDbDelete in program %s", s.label.c_str(), s.program());
      // Each deletion leaves the process before the next record, as closing the file did; the
      // disk is waited for once, when the run closes its files.
      if (kmx::redist::ClassFiles::sync(db) == 0 && del == 0) {
        classes.push_back(feature);
        records.push_back(std::move(record));
      }
    }
    // The counters count records: an image of which nothing was here (still waiting in a
    // queue, or deleted by an earlier run) lowers none.
    if (!openFailed && !classes.empty()) {
      std::vector<const std::string*> bytes;
      for (const std::string& rec : records) bytes.push_back(&rec);
      s.log("%s: node=%ld=> calling DelRec!!!!!!!!!!!!!!\n", s.program(), s.node());
      drc = run.counter->count(classes, bytes, false);
      s.log("%s: node=%ld=> returning from DelRec!!!!!!!!!! rc=%d\n", s.program(), s.node(), drc);
    }
    if (openFailed) return s.fail();
    // A counter that could not be lowered is logged; the other images' records are still
    // deleted, so that none stays behind under a handle no row holds any more.
    if (drc != 0)
      s.log("%s: node=%ld=> counters of %s not lowered, rc=%d\n", s.program(), s.node(), handle.c_str(), drc);
  }
  if (run.close() != 0) {
    s.setMessage("step %s failed in ZvDbClose in program %s", s.label.c_str(), s.program());
    return s.fail();
  }
  s.log("%s: node=%ld=> %s no more rows in user table\n", s.program(), s.node(), s.label.c_str());
  return s.succeed("SUCCESS: pgm rhandle terminates successfully!!!");
}
