// udfclient_udf.cpp: the test UDF library libudfclientudf.so, whose entries do their SQL the
// way the extender's UDFs do: through the UDF SQL client and the request server kmxsrv of
// the database, never on the database server's own connection.
//
//   udfc_size(handle)        the Size road: first call connects (read-only), prepares a
//                            three-parameter SELECT on a metadata table and binds; every
//                            call fills the parameters, executes and fetches (a normal call
//                            closes the previous cursor first); the final call frees and
//                            disconnects. The handle is "DATABASE:IDENTITY:BID:PK".
//   udfc_stage(db, key)      the staging road: first call connects updatable and prepares
//                            an INSERT; every call inserts the key and commits.
//   udfc_run(db, sql)        one statement prepared and executed on a new read-only
//                            connection; errors become the UDF's SQLSTATE and message.
//   udfc_nullcodes()         the client's results for null handles.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "sqludf.h"
#include "udfsql.h"

#define UDF_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void setState(char* sqlstate, char* msgtext, const char* state, const std::string& msg) {
  std::memcpy(sqlstate, state, 5);
  sqlstate[5] = '\0';
  const size_t n = msg.size() < SQLUDF_MSGTEXT_LEN ? msg.size() : SQLUDF_MSGTEXT_LEN;
  std::memcpy(msgtext, msg.data(), n);
  msgtext[n] = '\0';
}

// "<step> failed: rc <rc> SQLCODE <native>", with the server's error record when there is one.
std::string failure(const char* step, int32_t rc, USESessionHandle s, USEStatementHandle st) {
  SQLCHAR state[6] = {0};
  SQLINTEGER native = 0;
  SQLCHAR message[1024] = {0};
  SQLSMALLINT length = 0;
  if (s || st) _bestGetError(s, st, state, &native, message, sizeof message, &length);
  char out[SQLUDF_MSGTEXT_LEN + 1];
  std::snprintf(out, sizeof out, "%s failed: rc %d SQLCODE %d", step, rc, static_cast<int>(native));
  return out;
}

// What the Size road keeps between calls. The bound buffers live here, at a fixed address,
// because every execute reads them and every fetch writes them.
struct SizeState {
  USESessionHandle conn = nullptr;
  USEStatementHandle stmt = nullptr;
  char identity[34] = {0};
  SQLINTEGER identityLen = 0;
  char bid[4] = {0};
  SQLINTEGER bidLen = 3;
  SQLINTEGER pk = 0;
  SQLINTEGER pkLen = 4;
  SQLINTEGER size = 0;
  SQLINTEGER sizeLen = 0;
};

// The scratchpad holds a pointer to the state.
SizeState*& sizeState(sqludf_scratchpad* sp) { return *reinterpret_cast<SizeState**>(sp->data); }

void endSize(sqludf_scratchpad* sp) {
  SizeState* st = sizeState(sp);
  if (!st) return;
  if (st->stmt) _bestFreeStmt(st->stmt, 1);
  if (st->conn) _bestDisconnect(st->conn);
  delete st;
  sizeState(sp) = nullptr;
}

// Splits "DATABASE:IDENTITY:BID:PK"; false when a part is missing.
bool splitHandle(const char* handle, std::string* db, std::string* identity, std::string* bid, int* pk) {
  std::string h(handle);
  size_t a = h.find(':'), b = a == std::string::npos ? a : h.find(':', a + 1),
         c = b == std::string::npos ? b : h.find(':', b + 1);
  if (c == std::string::npos) return false;
  *db = h.substr(0, a);
  *identity = h.substr(a + 1, b - a - 1);
  *bid = h.substr(b + 1, c - b - 1);
  *pk = std::atoi(h.c_str() + c + 1);
  return true;
}

}  // namespace

UDF_EXPORT void udfc_size(char* handle, int32_t* out, sqludf_nullind* inInd, sqludf_nullind* outInd,
                          char* sqlstate, const char*, const char*, char* msgtext, sqludf_scratchpad* sp,
                          int32_t* callType) {
  if (*callType == SQLUDF_FINAL_CALL) return endSize(sp);
  std::string db, identity, bid;
  int pk = 0;
  if (*inInd < 0 || !splitHandle(handle, &db, &identity, &bid, &pk)) {
    *outInd = -1;
    return;
  }
  SizeState* st = sizeState(sp);
  if (*callType == SQLUDF_FIRST_CALL || !st) {
    st = new (std::nothrow) SizeState;
    if (!st) return setState(sqlstate, msgtext, "38999", "no memory");
    sizeState(sp) = st;
    int32_t rc = _bestConnect(reinterpret_cast<SQLCHAR*>(db.data()), 0, &st->conn);
    if (rc < 0) return setState(sqlstate, msgtext, "38602", failure("connect", rc, nullptr, nullptr));
    rc = _bestAllocStmt(st->conn, &st->stmt);
    if (rc != 0) return setState(sqlstate, msgtext, "38603", failure("allocate", rc, st->conn, nullptr));
    static const char kQuery[] =
        "SELECT SIZE FROM UDFCMETA WHERE IDENTITY=? AND BID=? AND PK=? FOR FETCH ONLY";
    rc = _bestPrepare(st->stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kQuery)), SQL_NTS);
    if (rc != 0) return setState(sqlstate, msgtext, "38604", failure("prepare", rc, st->conn, st->stmt));
    _bestSetParam(st->stmt, 1, SQL_C_CHAR, SQL_CHAR, 33, 0, st->identity, &st->identityLen);
    _bestSetParam(st->stmt, 2, SQL_C_CHAR, SQL_CHAR, 3, 0, st->bid, &st->bidLen);
    _bestSetParam(st->stmt, 3, SQL_C_LONG, SQL_INTEGER, 4, 0, &st->pk, &st->pkLen);
    rc = _bestBindCol(st->stmt, 1, SQL_C_LONG, &st->size, 4, &st->sizeLen);
    if (rc != 0) return setState(sqlstate, msgtext, "38605", failure("bind", rc, st->conn, st->stmt));
  } else {
    _bestFreeStmt(st->stmt, 0);  // the previous row's cursor
  }
  if (!st->stmt) return setState(sqlstate, msgtext, "38603", "no statement");
  std::snprintf(st->identity, sizeof st->identity, "%-33.33s", identity.c_str());
  st->identityLen = 33;
  std::snprintf(st->bid, sizeof st->bid, "%-3.3s", bid.c_str());
  st->pk = pk;
  int32_t rc = _bestExecute(st->stmt);
  if (rc < 0) return setState(sqlstate, msgtext, "38606", failure("execute", rc, st->conn, st->stmt));
  rc = _bestFetch(st->stmt);
  if (rc == 100) {
    *outInd = -1;
    return;
  }
  if (rc < 0) return setState(sqlstate, msgtext, "38607", failure("fetch", rc, st->conn, st->stmt));
  *out = st->size;
  *outInd = st->sizeLen < 0 ? -1 : 0;
}

namespace {

struct StageState {
  USESessionHandle conn = nullptr;
  USEStatementHandle stmt = nullptr;
  SQLINTEGER key = 0;
  SQLINTEGER keyLen = 4;
  char note[41] = {0};
  SQLINTEGER noteLen = SQL_NTS;
};

StageState*& stageState(sqludf_scratchpad* sp) { return *reinterpret_cast<StageState**>(sp->data); }

}  // namespace

UDF_EXPORT void udfc_stage(char* db, int32_t* key, int32_t* out, sqludf_nullind*, sqludf_nullind*,
                           sqludf_nullind* outInd, char* sqlstate, const char*, const char*, char* msgtext,
                           sqludf_scratchpad* sp, int32_t* callType) {
  StageState* st = stageState(sp);
  if (*callType == SQLUDF_FINAL_CALL) {
    if (st && st->stmt) _bestFreeStmt(st->stmt, 1);
    if (st && st->conn) _bestDisconnect(st->conn);
    delete st;
    stageState(sp) = nullptr;
    return;
  }
  if (*callType == SQLUDF_FIRST_CALL || !st) {
    st = new (std::nothrow) StageState;
    if (!st) return setState(sqlstate, msgtext, "38999", "no memory");
    stageState(sp) = st;
    int32_t rc = _bestConnect(reinterpret_cast<SQLCHAR*>(db), 1, &st->conn);
    if (rc < 0) return setState(sqlstate, msgtext, "38602", failure("connect", rc, nullptr, nullptr));
    rc = _bestAllocStmt(st->conn, &st->stmt);
    if (rc != 0) return setState(sqlstate, msgtext, "38603", failure("allocate", rc, st->conn, nullptr));
    static const char kInsert[] = "INSERT INTO UDFCSTAGE (K, NOTE) VALUES (?, ?)";
    rc = _bestPrepare(st->stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kInsert)), SQL_NTS);
    if (rc != 0) return setState(sqlstate, msgtext, "38604", failure("prepare", rc, st->conn, st->stmt));
    _bestSetParam(st->stmt, 1, SQL_C_LONG, SQL_INTEGER, 4, 0, &st->key, &st->keyLen);
    _bestSetParam(st->stmt, 2, SQL_C_CHAR, SQL_VARCHAR, 40, 0, st->note, &st->noteLen);
  }
  if (!st->stmt) return setState(sqlstate, msgtext, "38603", "no statement");
  st->key = *key;
  std::snprintf(st->note, sizeof st->note, "staged %d", static_cast<int>(*key));
  int32_t rc = _bestExecute(st->stmt);
  if (rc < 0) return setState(sqlstate, msgtext, "38606", failure("execute", rc, st->conn, st->stmt));
  rc = _bestTransact(st->conn, 0);
  if (rc < 0) return setState(sqlstate, msgtext, "38608", failure("commit", rc, st->conn, nullptr));
  *out = *key;
  *outInd = 0;
}

UDF_EXPORT void udfc_run(char* db, char* text, int32_t* out, sqludf_nullind*, sqludf_nullind*,
                         sqludf_nullind* outInd, char* sqlstate, const char*, const char*, char* msgtext) {
  USESessionHandle conn = nullptr;
  USEStatementHandle stmt = nullptr;
  int32_t rc = _bestConnect(reinterpret_cast<SQLCHAR*>(db), 0, &conn);
  if (rc < 0) return setState(sqlstate, msgtext, "38602", failure("connect", rc, nullptr, nullptr));
  rc = _bestAllocStmt(conn, &stmt);
  if (rc == 0) rc = _bestPrepare(stmt, reinterpret_cast<SQLCHAR*>(text), SQL_NTS);
  if (rc == 0) rc = _bestExecute(stmt);
  if (rc < 0)
    setState(sqlstate, msgtext, "38604", failure("statement", rc, conn, stmt));
  else {
    *out = rc;
    *outInd = 0;
  }
  if (stmt) _bestFreeStmt(stmt, 1);
  _bestDisconnect(conn);
}

UDF_EXPORT void udfc_nullcodes(char* out, sqludf_nullind* outInd, char*, const char*, const char*, char*) {
  SQLCHAR state[6];
  SQLINTEGER native;
  SQLCHAR message[1024];
  SQLSMALLINT length;
  std::snprintf(
      out, 41, "%d %d %d %d", static_cast<int>(_bestTransact(nullptr, 0)),
      static_cast<int>(_bestFetch(nullptr)),
      static_cast<int>(_bestGetError(nullptr, nullptr, state, &native, message, sizeof message, &length)),
      static_cast<int>(_bestDisconnect(nullptr)));
  *outInd = 0;
}

namespace {

// Runs the statement on a new read-only connection; its first column's first value goes to
// *value (false without a row). rc: the first failing step's return code, *sqlcode its SQLCODE.
bool runForValue(char* db, char* text, int32_t* value, int32_t* rc, SQLINTEGER* sqlcode) {
  USESessionHandle conn = nullptr;
  USEStatementHandle stmt = nullptr;
  *sqlcode = 0;
  *rc = _bestConnect(reinterpret_cast<SQLCHAR*>(db), 0, &conn);
  if (*rc < 0) return false;
  SQLINTEGER v = 0, vLen = 0;
  bool row = false;
  *rc = _bestAllocStmt(conn, &stmt);
  if (*rc == 0) *rc = _bestPrepare(stmt, reinterpret_cast<SQLCHAR*>(text), SQL_NTS);
  if (*rc == 0) *rc = _bestBindCol(stmt, 1, SQL_C_LONG, &v, 4, &vLen);
  if (*rc == 0) *rc = _bestExecute(stmt);
  if (*rc == 0) {
    const int32_t f = _bestFetch(stmt);
    row = f == 0 && vLen >= 0;
    if (f != 100) *rc = f;
  }
  if (*rc < 0) {
    SQLCHAR state[6] = {0};
    SQLCHAR message[1024] = {0};
    SQLSMALLINT length = 0;
    _bestGetError(conn, stmt, state, sqlcode, message, sizeof message, &length);
  }
  if (stmt) _bestFreeStmt(stmt, 1);
  _bestDisconnect(conn);
  *value = v;
  return row;
}

}  // namespace

// udfc_value(db, sql): the first value of the query's first row (null without a row); a
// failure becomes the UDF's SQLSTATE 38604 and message.
UDF_EXPORT void udfc_value(char* db, char* text, int32_t* out, sqludf_nullind*, sqludf_nullind*,
                           sqludf_nullind* outInd, char* sqlstate, const char*, const char*, char* msgtext) {
  int32_t value = 0, rc = 0;
  SQLINTEGER sqlcode = 0;
  const bool row = runForValue(db, text, &value, &rc, &sqlcode);
  if (rc < 0) {
    char m[80];
    std::snprintf(m, sizeof m, "statement failed: rc %d SQLCODE %d", static_cast<int>(rc),
                  static_cast<int>(sqlcode));
    return setState(sqlstate, msgtext, "38604", m);
  }
  *out = value;
  *outInd = row ? 0 : -1;
}

// udfc_try(db, sql): the statement's SQLCODE (0 when it ran); a failure is only reported, the
// caller's statement goes on.
UDF_EXPORT void udfc_try(char* db, char* text, int32_t* out, sqludf_nullind*, sqludf_nullind*,
                         sqludf_nullind* outInd, char*, const char*, const char*, char*) {
  int32_t value = 0, rc = 0;
  SQLINTEGER sqlcode = 0;
  runForValue(db, text, &value, &rc, &sqlcode);
  *out = rc < 0 ? (sqlcode != 0 ? sqlcode : rc) : 0;
  *outInd = 0;
}

// udfc_lob(db): the locator road on the read-only connection: "<length> <rc> <reported> <hex>"
// of the 16-byte value of UDFCBLOB row 1, its length and bytes 3 to 12 asked for into a
// 4-byte buffer.
UDF_EXPORT void udfc_lob(char* db, char* out, sqludf_nullind*, sqludf_nullind* outInd, char* sqlstate,
                         const char*, const char*, char* msgtext) {
  USESessionHandle conn = nullptr;
  USEStatementHandle stmt = nullptr;
  int32_t rc = _bestConnect(reinterpret_cast<SQLCHAR*>(db), 0, &conn);
  if (rc < 0) return setState(sqlstate, msgtext, "38602", failure("connect", rc, nullptr, nullptr));
  static const char kQuery[] = "SELECT DATA FROM UDFCBLOB WHERE ID = 1";
  SQLINTEGER loc = 0, locInd = 0, length = 0, ind = 0, piece = 0;
  unsigned char buf[8];
  std::memset(buf, 0xee, sizeof buf);
  rc = _bestAllocStmt(conn, &stmt);
  if (rc == 0) rc = _bestPrepare(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kQuery)), SQL_NTS);
  if (rc == 0) rc = _bestBindCol(stmt, 1, SQL_C_BLOB_LOCATOR, &loc, 4, &locInd);
  if (rc == 0) rc = _bestExecute(stmt);
  if (rc == 0) rc = _bestFetch(stmt);
  if (rc == 0) rc = _bestGetLength(stmt, SQL_C_BLOB_LOCATOR, loc, &length, &ind);
  if (rc == 0) {
    rc = _bestGetSubString(stmt, SQL_C_BLOB_LOCATOR, loc, 3, 10, SQL_C_BINARY, buf, 4, &piece, &ind);
    std::snprintf(out, 61, "%d %d %d %02x%02x%02x%02x%02x", static_cast<int>(length), static_cast<int>(rc),
                  static_cast<int>(piece), buf[0], buf[1], buf[2], buf[3], buf[4]);
    *outInd = 0;
  } else {
    setState(sqlstate, msgtext, "38604", failure("locator", rc, conn, stmt));
  }
  if (stmt) _bestFreeStmt(stmt, 1);
  _bestDisconnect(conn);
}

// udfc_transact(db): "<commit rc> <rollback rc>" of a read-only connection that has read a row:
// neither may touch the caller's unit of work.
UDF_EXPORT void udfc_transact(char* db, char* out, sqludf_nullind*, sqludf_nullind* outInd, char* sqlstate,
                              const char*, const char*, char* msgtext) {
  USESessionHandle conn = nullptr;
  int32_t rc = _bestConnect(reinterpret_cast<SQLCHAR*>(db), 0, &conn);
  if (rc < 0) return setState(sqlstate, msgtext, "38602", failure("connect", rc, nullptr, nullptr));
  USEStatementHandle stmt = nullptr;
  static const char kQuery[] = "SELECT COUNT(*) FROM UDFCWORK";
  SQLINTEGER v = 0, vLen = 0;
  rc = _bestAllocStmt(conn, &stmt);
  if (rc == 0) rc = _bestExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kQuery)), SQL_NTS);
  if (rc == 0) rc = _bestBindCol(stmt, 1, SQL_C_LONG, &v, 4, &vLen);
  if (rc == 0) rc = _bestFetch(stmt);
  if (rc != 0) {
    setState(sqlstate, msgtext, "38604", failure("read", rc, conn, stmt));
  } else {
    const int32_t commit = _bestTransact(conn, 0);
    const int32_t rollback = _bestTransact(conn, 1);
    std::snprintf(out, 41, "%d %d", static_cast<int>(commit), static_cast<int>(rollback));
    *outInd = 0;
  }
  if (stmt) _bestFreeStmt(stmt, 1);
  _bestDisconnect(conn);
}

// udfc_stamp(db): "<timestamp> <count>": the request server's counter through a read-only
// connection (TIMESTAMP is the request server's own request), then a query on the same
// connection.
UDF_EXPORT void udfc_stamp(char* db, char* out, sqludf_nullind*, sqludf_nullind* outInd, char* sqlstate,
                           const char*, const char*, char* msgtext) {
  USESessionHandle conn = nullptr;
  int32_t rc = _bestConnect(reinterpret_cast<SQLCHAR*>(db), 0, &conn);
  if (rc < 0) return setState(sqlstate, msgtext, "38602", failure("connect", rc, nullptr, nullptr));
  const int32_t stamp = _bestTimeStamp(conn, reinterpret_cast<SQLCHAR*>(const_cast<char*>("udfc")));
  USEStatementHandle stmt = nullptr;
  static const char kQuery[] = "SELECT COUNT(*) FROM UDFCBLOB";
  SQLINTEGER v = 0, vLen = 0;
  rc = _bestAllocStmt(conn, &stmt);
  if (rc == 0) rc = _bestExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kQuery)), SQL_NTS);
  if (rc == 0) rc = _bestBindCol(stmt, 1, SQL_C_LONG, &v, 4, &vLen);
  if (rc == 0) rc = _bestFetch(stmt);
  if (rc != 0) {
    setState(sqlstate, msgtext, "38604", failure("read", rc, conn, stmt));
  } else {
    std::snprintf(out, 41, "%d %d", static_cast<int>(stamp), static_cast<int>(v));
    *outInd = 0;
  }
  if (stmt) _bestFreeStmt(stmt, 1);
  _bestDisconnect(conn);
}
