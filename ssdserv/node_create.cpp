// node_create.cpp: node preparation of the supervisor daemon's first pass: the node's data
// and image-query directories, and for every database of the instance that holds the
// image-query metadata table the feature catalogs of the node's node groups.
//
// Divided into: helpers (copyDbString, setError, checkCliError), MQCColumnIter, the
// catalog maker, the directories, the databases, node_create.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "filelock.h"
#include "kmxbcmn.h"
#include "kmxvexo.h"
#include "profile.h"
#include "rqlapp.h"
#include "ssdserv_int.h"

namespace kmx::ssd {

// ---- helpers ----------------------------------------------------------------------------------

void copyDbString(char* target, const char* source, size_t length) {
  std::memset(target, 0, length + 1);
  for (size_t i = 0; i < length && source[i] && source[i] != ' '; ++i) target[i] = source[i];
}

short setError(short* first, short code) {
  if (code != 0 && *first == 0) *first = code;
  return code;
}

short checkCliError(SQLRETURN rc, SQLHSTMT, SQLHDBC, SQLHENV) {
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) return 0;
  if (rc == SQL_NO_DATA_FOUND) return 100;
  return static_cast<short>(rc);
}

// ---- MQCColumnIter ----------------------------------------------------------------------------

namespace {

// One query over a connection whose first result column is read as text, row by row.
// A text argument travels as a parameter of the statement, never inside its text, so a
// catalog or node group name read from the database cannot change the query.
class MQCColumnIter {
 public:
  // query: the statement, with one parameter marker for argument (none when it is null).
  MQCColumnIter(SQLHDBC dbc, char* value, long size, const char* query, const char* argument)
      : mValue(value), mLen(size) {
    init(dbc, query, argument);
  }
  // query: a format with one "%ld", filled with number.
  MQCColumnIter(SQLHDBC dbc, char* value, long size, const char* query, long number)
      : mValue(value), mLen(size) {
    char text[1002];
    std::snprintf(text, sizeof text, query, number);
    init(dbc, text, nullptr);
  }
  ~MQCColumnIter() {
    if (mHstmt) SQLFreeStmt(mHstmt, SQL_DROP);
  }
  MQCColumnIter(const MQCColumnIter&) = delete;
  MQCColumnIter& operator=(const MQCColumnIter&) = delete;

  // The next row's value into the caller's buffer (at most size - 1 characters, cut at the
  // first blank when spaceTerminated, always NUL-terminated): 1, or 0 when there is no row
  // left, the fetch failed or the value is null.
  int next(int spaceTerminated) {
    if (!mHstmt) return 0;
    if (checkCliError(SQLFetch(mHstmt), mHstmt, 0, 0) != 0) return 0;
    if (mRetlen == SQL_NULL_DATA) return 0;
    const size_t max = static_cast<size_t>(mLen) - 1;
    if (spaceTerminated) {
      copyDbString(mValue, mBuffer.get(), max);
    } else {
      std::memset(mValue, 0, static_cast<size_t>(mLen));
      std::strncpy(mValue, mBuffer.get(), max);
    }
    return 1;
  }

 private:
  void init(SQLHDBC dbc, const char* query, const char* argument) {
    mBuffer.reset(new char[static_cast<size_t>(mLen) + 1]());
    if (SQLAllocStmt(dbc, &mHstmt) != SQL_SUCCESS) {
      mHstmt = 0;
      return;
    }
    SQLRETURN rc;
    SQLCHAR* text = reinterpret_cast<SQLCHAR*>(const_cast<char*>(query));
    if (argument) {
      mArgument = argument;
      rc = SQLPrepare(mHstmt, text, SQL_NTS);
      if (checkCliError(rc, mHstmt, dbc, 0) == 0)
        rc = SQLSetParam(mHstmt, 1, SQL_C_CHAR, SQL_VARCHAR, static_cast<SQLUINTEGER>(mArgument.size()), 0,
                         mArgument.data(), &mArgumentLen);
      if (checkCliError(rc, mHstmt, dbc, 0) == 0) rc = SQLExecute(mHstmt);
    } else {
      rc = SQLExecDirect(mHstmt, text, SQL_NTS);
    }
    if (checkCliError(rc, mHstmt, dbc, 0) == 0)
      rc = SQLBindCol(mHstmt, 1, SQL_C_CHAR, mBuffer.get(), static_cast<SQLINTEGER>(mLen), &mRetlen);
    if (checkCliError(rc, mHstmt, dbc, 0) != 0) {
      SQLFreeStmt(mHstmt, SQL_DROP);
      mHstmt = 0;
    }
  }

  SQLHSTMT mHstmt = 0;
  char* mValue;
  std::unique_ptr<char[]> mBuffer;
  long mLen;
  SQLINTEGER mRetlen = 0;
  std::string mArgument;
  SQLINTEGER mArgumentLen = SQL_NTS;
};

// ---- the catalog maker ------------------------------------------------------------------------

// The image query engine's maker: the catalog's files in the data source, with every
// feature class of the list. The engine's connection is process-wide and bound to one data
// source, so it is destroyed after each catalog; the catalog directory is locked against
// the request server while its files change. A failing engine call gets one line on
// standard error and the next catalog is made all the same.
class EngineCatalogMaker : public CatalogMaker {
 public:
  void createCatalog(const char* catalog, const char* features, const char* dataSource) override {
    ZvConnectClass* connection = ZvGetConnection("w", dataSource, "ZvDbmConnectClass");
    if (!connection) {
      failed(catalog, dataSource, "the engine cannot connect to the directory", 0);
      return;
    }
    {
      const std::string lockFile = std::string(dataSource) + "/catalog.lock";
      kmx::os::WholeFileLock lock(lockFile.c_str(), true);
      std::unique_ptr<ZvCatalogClass> c(connection->CreateCatalogClass());
      if (!c) {
        failed(catalog, dataSource, "no catalog object", 0);
      } else {
        c->OpenCatalog(catalog);
        int r = c->CreateCatalog(catalog);
        if (r != 0) failed(catalog, dataSource, "CreateCatalog", r);
        for (const std::string& name : featureClassNames(features)) {
          r = c->AddFeatureClass(name.c_str());
          if (r != 0 && r != 1) failed(catalog, dataSource, ("AddFeatureClass " + name).c_str(), r);
        }
      }
    }
    ZvDestroyConnection(connection);
  }

 private:
  static void failed(const char* catalog, const char* dataSource, const char* what, int result) {
    std::fprintf(stderr, "kmxssd: catalog \"%s\" in \"%s\": %s failed (%d)\n", catalog, dataSource, what,
                 result);
    std::fflush(stderr);
  }
};

EngineCatalogMaker gEngineCatalogMaker;
CatalogMaker* gCatalogMaker = &gEngineCatalogMaker;

}  // namespace

std::vector<std::string> featureClassNames(const char* features) {
  std::vector<std::string> names;
  std::string word;
  for (const char* c = features ? features : "";; ++c) {
    if (*c && *c != ' ') {
      word += *c;
      continue;
    }
    if (!word.empty()) names.push_back(word);
    word.clear();
    if (!*c) break;
  }
  return names;
}

CatalogMaker* setCatalogMaker(CatalogMaker* maker) {
  CatalogMaker* old = gCatalogMaker;
  gCatalogMaker = maker ? maker : &gEngineCatalogMaker;
  return old;
}

// ---- the directories --------------------------------------------------------------------------

int makeDir(const char* path) {
  if (::access(path, F_OK) == 0) return 0;
  if (::mkdir(path, 0755) == 0) return 0;
  const int err = errno;
  if (err == EEXIST) return 0;  // made meanwhile by another process
  const std::string code = std::to_string(err);
  printMessage(stderr, 419, KMX0419E_msg, path, code.c_str());
  return -1;
}

namespace {

// Ends the process when the data path cannot be examined (10) or is no directory (15).
void verifyDirectory(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) {
    const int err = errno;
    const char* text = std::strerror(err);
    if (text && *text)
      std::printf("ssdserv: %s\n", text);
    else
      std::printf("ssdserv: Error getting status and message on directory '%s'\n", path);
    std::fflush(stdout);
    std::exit(10);
  }
  if (!S_ISDIR(st.st_mode)) {
    printMessage(stdout, 502, KMX0502E_msg);
    std::exit(15);
  }
}

// ---- the databases ----------------------------------------------------------------------------

constexpr const char kMetaTableQuery[] =
    "SELECT TBSPACE FROM SYSCAT.TABLES WHERE TABNAME='VEXOMETA' AND TABSCHEMA='TAVOSYS'";
constexpr const char kNodeGroupQuery[] = "SELECT NGNAME FROM SYSCAT.NODEGROUPDEF WHERE NODENUM=%ld";
constexpr const char kCatalogQuery[] = "SELECT ZVCATNAME FROM TAVOSYS.VEXOMETA WHERE ZVNODEGROUP=?";
constexpr const char kFeatureQuery[] = "SELECT ZVFEATURES FROM TAVOSYS.VEXOMETA WHERE ZVCATNAME=?";

int vexoMetaExists(SQLHDBC dbc) {
  char space[19];
  MQCColumnIter it(dbc, space, sizeof space, kMetaTableQuery, static_cast<const char*>(nullptr));
  return it.next(1);
}

void processNodeGroup(SQLHDBC dbc, const char* nodeGroup, const char* dataSource) {
  char catalog[51];
  MQCColumnIter catalogs(dbc, catalog, sizeof catalog, kCatalogQuery, nodeGroup);
  while (catalogs.next(1)) {
    // The whole column (VARCHAR(500)): a shorter buffer would drop the last classes.
    char features[501];
    MQCColumnIter list(dbc, features, sizeof features, kFeatureQuery, catalog);
    if (list.next(0)) gCatalogMaker->createCatalog(catalog, features, dataSource);
  }
}

}  // namespace

short processDatabase(const char* database, long node) {
  // The pass only reads (the metadata table, the node groups): it logs in as the request
  // server's reading role, which the instance owner's account (this daemon's) is mapped to,
  // never as that account's own role, a superuser.
  SQLCHAR* role = reinterpret_cast<SQLCHAR*>(const_cast<char*>(kmx::rql::kRequestReaderRole));
  short first = 0;
  SQLHENV env = 0;
  SQLHDBC dbc = 0;
  bool connected = false;
  if (setError(&first, checkCliError(SQLAllocHandle(SQL_HANDLE_ENV, 0, &env), 0, 0, 0)) == 0 &&
      setError(&first, checkCliError(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), 0, 0, env)) == 0 &&
      setError(&first, checkCliError(SQLConnect(dbc, reinterpret_cast<SQLCHAR*>(const_cast<char*>(database)),
                                                SQL_NTS, role, SQL_NTS, nullptr, 0),
                                     0, dbc, env)) == 0) {
    connected = true;
    if (vexoMetaExists(dbc)) {
      const char* dataSource = _bestGetVexoDataPath(node, database);
      char nodeGroup[19];
      MQCColumnIter groups(dbc, nodeGroup, sizeof nodeGroup, kNodeGroupQuery, node);
      while (dataSource && groups.next(1)) processNodeGroup(dbc, nodeGroup, dataSource);
    }
    setError(&first,
             checkCliError(SQLTransact(env, dbc, first == 0 ? SQL_COMMIT : SQL_ROLLBACK), 0, dbc, env));
  }
  if (connected) setError(&first, checkCliError(SQLDisconnect(dbc), 0, dbc, env));
  if (dbc) setError(&first, checkCliError(SQLFreeHandle(SQL_HANDLE_DBC, dbc), 0, 0, env));
  if (env) setError(&first, checkCliError(SQLFreeHandle(SQL_HANDLE_ENV, env), 0, 0, 0));
  return first;
}

short makeVexoCatalog(long node) {
  sqlca ca;
  unsigned short handle = 0, count = 0;
  // The directory is read in a login as the request server's reading role too.
  rqlaOpenDirectoryScanAs(kmx::rql::kRequestReaderRole, &handle, &count, &ca);
  // No directory (-1031), or a scan that failed otherwise (the database server does not
  // answer): no database to prepare; the daemon still starts and its keepers retry.
  if (ca.sqlcode != 0) return 0;
  short result = 0;
  for (unsigned short i = 0; i < count; ++i) {
    sqledinfo* entry = nullptr;
    if (sqledgne(handle, &entry, &ca) != 0 || ca.sqlcode != 0 || !entry) break;
    char name[9];
    copyDbString(name, entry->dbname, sizeof entry->dbname);
    result = processDatabase(name, node);
    if (result != 0) {
      // Only the last database's result counts; each failure is still told.
      std::fprintf(stderr, "kmxssd: the image-query catalogs of database \"%s\" were not prepared (%d)\n",
                   name, result);
      std::fflush(stderr);
    }
  }
  sqledcls(handle, &ca);
  return result;
}

// ---- node_create ------------------------------------------------------------------------------

int node_create(long node) {
  const char* data = _bestGetDataPath();
  if (!data || !*data) {
    printMessage(stderr, 461, KMX0461E_msg, "RQLMMDATAPATH");
    return -2;
  }
  verifyDirectory(data);
  const char* nodeDir = _bestGetNodeDataPath(node);
  if (!nodeDir || makeDir(nodeDir) != 0) return -3;
  // The image-query directory: the data source of a one-character name without its last
  // two characters (the path getter refuses "." itself as a name).
  const char* dot = _bestGetVexoDataPath(node, "x");
  if (!dot) return -4;
  std::string vexo(dot);
  vexo.resize(vexo.size() - 2);
  if (makeDir(vexo.c_str()) != 0) return -4;
  const short rc = makeVexoCatalog(node);
  if (rc != 0) {
    std::fprintf(stderr, "Error from MakeQCat(): %d\n", rc);
    std::fflush(stderr);
    return -7;
  }
  return 0;
}

}  // namespace kmx::ssd
