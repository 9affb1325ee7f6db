// query_upload.cpp: example images of a query in the upload table TAVOSYS.VEXOTEMP. The
// request server computes an example's features on its own connection, which sees committed
// rows only: the rows are inserted and deleted on a connection of the library's own to the
// database of the caller's current connection (the same account), each committed at once, and
// the caller's unit of work is left alone. The sample id (user and timestamp) is read on the
// caller's connection through the package KMXQIMG3, bound on demand.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kmxbadm.h"
#include "kmxproc.h"
#include "qqry_int.h"
#include "rqlapp.h"
#include "rqlcli.h"
#include "userfile.h"

namespace kmx::qqry {
namespace {

constexpr char kPackage[] = "KMXQIMG3";
constexpr char kQualifiedPackage[] = "TAVOSYS.KMXQIMG3";
constexpr char kBindFile[] = "kmxqimg3.bnd";
constexpr size_t kSampleIdSize = 70;
constexpr size_t kFormatLength = 8;
constexpr int32_t kDuplicateKey = -803;

constexpr char kInsert[] =
    "INSERT INTO TAVOSYS.VEXOTEMP VALUES (?,TAVOSYS.RQLIMAGE(CURRENT SERVER,CAST(? AS BLOB(2G)),CAST(? AS "
    "VARCHAR(8)),CAST(? AS LONG VARCHAR),CAST(? AS LONG VARCHAR)))";
constexpr char kLookup[] = "SELECT SAMPLE FROM TAVOSYS.VEXOTEMP WHERE SAMPLER_ID = ?";
constexpr char kDelete[] = "DELETE FROM TAVOSYS.VEXOTEMP WHERE CAST (SAMPLE AS VARCHAR(250))= ?";

// The sample id of the last setSampleId.
char gSampleId[kSampleIdSize];

// The handles of the rows this process uploaded: only those are ever deleted, so a handle
// given as an example never removes another application's upload.
std::set<std::string> gUploaded;

// Records the run-time SQLCA's outcome (the interface's sqlca).
int recordSqlca() { return sciClntDoSetError(); }

// Records a failure of the library's own connection as an SQLCODE with its state.
int recordCli(SQLINTEGER code, const char* state) {
  sqlcaClear(&::sqlca);
  ::sqlca.sqlcode = code != 0 ? code : -1;
  if (state) std::memcpy(::sqlca.sqlstate, state, 5);
  return recordSqlca();
}

// The library's own connection, to the database of the caller's current connection.
class UploadConnection {
 public:
  ~UploadConnection() { close(); }

  // 0 when connected to db.
  int open(const std::string& db) {
    if (dbc_ != 0 && db == db_) return 0;
    close();
    if (SQLAllocEnv(&env_) != SQL_SUCCESS || SQLAllocConnect(env_, &dbc_) != SQL_SUCCESS) return fail(0);
    auto* name = reinterpret_cast<SQLCHAR*>(const_cast<char*>(db.c_str()));
    if (!ok(SQLConnect(dbc_, name, SQL_NTS, nullptr, 0, nullptr, 0))) {
      const int r = fail(0);
      close();
      return r;
    }
    SQLSetConnectOption(dbc_, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
    db_ = db;
    return 0;
  }

  // Runs sql with text parameters (and one binary one at blobIndex when blob is set), then
  // commits; the first column of the first row goes into *first when given. Returns 0, 100
  // without a row, or -1 with the failure recorded (its SQLCODE in *sqlcode).
  int run(const char* sql, const std::vector<std::string>& texts, const std::vector<unsigned char>* blob,
          std::string* first = nullptr, SQLINTEGER* sqlcode = nullptr) {
    SQLHSTMT st = 0;
    if (SQLAllocStmt(dbc_, &st) != SQL_SUCCESS) return fail(0, sqlcode);
    std::vector<SQLINTEGER> lengths(texts.size() + 1, SQL_NTS);
    SQLUSMALLINT p = 1;
    int rc = 0;
    if (!ok(SQLPrepare(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS)))
      rc = fail(st, sqlcode);
    for (size_t i = 0; rc == 0 && i < texts.size(); ++i, ++p) {
      if (blob && p == 2) {
        lengths.back() = static_cast<SQLINTEGER>(blob->size());
        if (!ok(SQLBindParameter(st, p, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_BLOB, blob->size(), 0,
                                 const_cast<unsigned char*>(blob->data()), lengths.back(), &lengths.back())))
          rc = fail(st, sqlcode);
        ++p;
      }
      if (rc == 0 && !ok(SQLBindParameter(st, p, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                          static_cast<SQLUINTEGER>(texts[i].size() + 1), 0,
                                          const_cast<char*>(texts[i].c_str()), 0, &lengths[i])))
        rc = fail(st, sqlcode);
    }
    if (rc == 0 && !ok(SQLExecute(st))) rc = fail(st, sqlcode);
    if (rc == 0 && first) {
      const SQLRETURN f = SQLFetch(st);
      if (f == SQL_NO_DATA_FOUND) {
        rc = 100;
      } else if (!ok(f)) {
        rc = fail(st, sqlcode);
      } else {
        char buf[kHandleSize] = {};
        SQLINTEGER len = 0;
        if (!ok(SQLGetData(st, 1, SQL_C_CHAR, buf, sizeof buf, &len))) rc = fail(st, sqlcode);
        *first = buf;
      }
    }
    SQLFreeStmt(st, SQL_DROP);
    SQLTransact(env_, dbc_, rc < 0 ? SQL_ROLLBACK : SQL_COMMIT);
    return rc;
  }

 private:
  static bool ok(SQLRETURN r) { return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO; }

  int fail(SQLHSTMT st, SQLINTEGER* sqlcode = nullptr) {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR text[SQL_MAX_MESSAGE_LENGTH + 1] = {};
    SQLSMALLINT len = 0;
    if (SQLError(env_, dbc_, st, state, &native, text, sizeof text, &len) != SQL_SUCCESS) native = -1;
    if (sqlcode) *sqlcode = native;
    recordCli(native, reinterpret_cast<char*>(state));
    return -1;
  }

  void close() {
    if (dbc_ != 0) {
      SQLDisconnect(dbc_);
      SQLFreeConnect(dbc_);
    }
    if (env_ != 0) SQLFreeEnv(env_);
    dbc_ = env_ = 0;
    db_.clear();
  }

  SQLHENV env_ = 0;
  SQLHDBC dbc_ = 0;
  std::string db_;
};

UploadConnection& uploads() {
  static UploadConnection c;
  return c;
}

// Connects the library's connection to the caller's database.
int connectUploads() {
  char db[19] = {};
  int32_t sqlcode = 0;
  char msg[KMXBADM_MSG_SIZE] = {};
  if (_bestGetConnectInfo(db, nullptr, &sqlcode, msg) != 0) {
    sqlcaClear(&::sqlca);
    ::sqlca.sqlcode = sqlcode != 0 ? sqlcode : -1024;
    return recordSqlca();
  }
  return uploads().open(db);
}

// Reads one value of the caller's connection (package KMXQIMG3) into out.
int readValue(const char* sql, char* out, int16_t size) {
  int16_t ind = 0;
  unsigned char area[sizeof(sqlda) + sizeof(sqlvar)] = {};
  auto* da = reinterpret_cast<sqlda*>(area);
  sqldaInit(da, 1, 0);
  da->sqld = 1;
  da->sqlvar[0].sqltype = SQL_TYP_NULLABLE(SQL_TYP_CSTR);
  da->sqlvar[0].sqllen = size;
  da->sqlvar[0].sqldata = out;
  da->sqlvar[0].sqlind = &ind;
  out[0] = '\0';
  return rqlaExecute(kPackage, sql, nullptr, da, &::sqlca);
}

// 0 when the upload table's column is enabled for images; else -1 with the failure recorded.
// An insert into a column that is not enabled succeeds, but leaves an image without the
// metadata the request server reads an example's features from.
int uploadColumnEnabled() {
  int16_t status = 0;
  int32_t sqlcode = 0;
  char msg[KMXBADM_MSG_SIZE] = {};
  if (_bestIsColumnEnabled("TAVOSYS.VEXOTEMP", "SAMPLE", "RQLIMAGE", &status, &sqlcode, msg) != 0) {
    sqlcaClear(&::sqlca);
    ::sqlca.sqlcode = sqlcode != 0 ? sqlcode : -1;
    recordSqlca();
    return -1;
  }
  if (status == 1) return 0;
  sciClntSetError(kMsgNotEnabled, "TAVOSYS.VEXOTEMP.SAMPLE");
  return -1;
}

// Inserts bytes with their format as a new upload row and looks its handle up.
int insertImage(const std::vector<unsigned char>& bytes, const char* format, char handle[kHandleSize]) {
  if (uploadColumnEnabled() != 0) return -1;
  if (connectUploads() != 0) return -1;
  const std::string fmt(format, strnlen(format, kFormatLength));
  SQLINTEGER sqlcode = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (setSampleId() != 0) return -1;
    const int rc = uploads().run(kInsert, {gSampleId, fmt, "", ""}, &bytes, nullptr, &sqlcode);
    if (rc == 0) return getHandle(handle);
    // Two uploads within one tick of the clock share a sample id: take a new timestamp once.
    if (sqlcode != kDuplicateKey) return -1;
  }
  return -1;
}

}  // namespace

int dynamicBind(const char* bindFile, const char* package) {
  const char* path = _bestGetBindFile(nullptr, bindFile);
  if (!path) {
    sqlcaClear(&::sqlca);
    ::sqlca.sqlcode = -31;
    return recordSqlca();
  }
  sqlabndx(path, "NUL", nullptr, &::sqlca);
  if (::sqlca.sqlcode != 0) return recordSqlca();
  const std::string grant = std::string("GRANT EXECUTE ON PACKAGE ") + package + " TO PUBLIC";
  rqlaExecImmediate(nullptr, grant.c_str(), &::sqlca);
  return recordSqlca();
}

int setSampleId() {
  char stamp[50];
  for (int attempt = 0;; ++attempt) {
    readValue("VALUES (CURRENT TIMESTAMP)", stamp, sizeof stamp);
    const int32_t code = ::sqlca.sqlcode;
    if (code == 0) break;
    int32_t type = -1, sqlcode = 0;
    char msg[KMXBADM_MSG_SIZE] = {};
    const bool workstation = _bestGetServerType(&type, &sqlcode, msg) == 0 && type == 1;
    if (attempt > 0 || (code != -805 && code != -818) || !workstation) {
      sqlcaClear(&::sqlca);
      ::sqlca.sqlcode = code;
      return recordSqlca();
    }
    if (dynamicBind(kBindFile, kQualifiedPackage) != 0) return -1;
  }
  char user[10];
  if (readValue("VALUES (USER)", user, sizeof user) != 0) return recordSqlca();
  std::string id = std::string(user) + " " + stamp;
  id.resize(std::min(id.size(), kSampleIdSize - 1));
  std::memcpy(gSampleId, id.c_str(), id.size() + 1);
  return 0;
}

int getHandle(char handle[kHandleSize]) {
  std::string found;
  const int rc = uploads().run(kLookup, {gSampleId}, nullptr, &found);
  if (rc == 100) {
    sqlcaClear(&::sqlca);
    ::sqlca.sqlcode = 100;
    return recordSqlca();
  }
  if (rc != 0) return -1;
  found.resize(std::min(found.size(), kHandleSize - 1));
  std::memcpy(handle, found.c_str(), found.size() + 1);
  gUploaded.insert(found);
  return 0;
}

int uploadImageFile(const ZvImageSource* source, char handle[kHandleSize]) {
  const char* name = source->clientFile.fileName;
  struct stat st;
  if (::stat(name, &st) != 0) {
    sciClntSetError(kMsgReadFile, name);
    return -1;
  }
  if (S_ISREG(st.st_mode) && st.st_size == 0) {
    sciClntSetError(kMsgEmptyFile, nullptr);
    return 1;
  }
  // Opened without following a final link and without waiting on a FIFO; only a regular
  // file is read.
  std::FILE* f = kmx::os::openRegularStream(name, "rb");
  std::vector<unsigned char> bytes;
  bool read = false;
  struct stat opened;
  if (f && ::fstat(fileno(f), &opened) == 0 && opened.st_size <= INT32_MAX) {
    bytes.resize(static_cast<size_t>(opened.st_size));
    read = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
  }
  if (f) std::fclose(f);
  if (!read) {
    sciClntSetError(kMsgCannotOpen, name);
    return -1;
  }
  return insertImage(bytes, source->clientFile.format, handle);
}

int uploadImageBuffer(const ZvImageSource* source, char handle[kHandleSize]) {
  const ZvImageBuffer& b = source->buffer;
  if (b.length <= 0 || !b.image) {
    sciClntSetError(kMsgEmptyFile, nullptr);
    return 1;
  }
  const std::vector<unsigned char> bytes(b.image, b.image + b.length);
  return insertImage(bytes, b.format, handle);
}

int VexoQueryUploadImage(const ZvImageSource* source, char handle[kHandleSize]) {
  handle[0] = '\0';
  switch (source->type) {
    case zviSource_ImageHandle: {
      const size_t n = strnlen(source->imageHandle, kHandleSize - 1);
      std::memcpy(handle, source->imageHandle, n);
      handle[n] = '\0';
      return 0;
    }
    case zviSource_ClientFile:
      return uploadImageFile(source, handle);
    case zviSource_Buffer:
      return uploadImageBuffer(source, handle);
    default:
      return 0;
  }
}

int deleteTempHandle(const std::string& handle) {
  if (handle.empty() || gUploaded.count(handle) == 0) return 0;
  if (connectUploads() != 0) return -1;
  if (uploads().run(kDelete, {handle}, nullptr) != 0) return -1;
  gUploaded.erase(handle);
  return 0;
}

}  // namespace kmx::qqry
