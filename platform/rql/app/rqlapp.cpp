// rqlapp.cpp: the embedded-SQL run-time over the call-level interface: the calling thread's
// connection, filling an SQLCA from the interface's diagnostics, CONNECT, COMMIT, ROLLBACK and
// the procedure CALL. Message texts of an SQLCA are in sqlmsg.cpp.
#include "rqlapp.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app_int.h"
#include "nodefile.h"
#include "profile.h"
#include "procimage.h"

namespace kmx::rql::app {

thread_local Conn tConn;

void Conn::close() {
  cursors.clear();  // their statements go before the connection
  if (dbc) {
    SQLTransact(env, dbc, SQL_ROLLBACK);
    SQLDisconnect(dbc);
    SQLFreeConnect(dbc);
  }
  if (env) SQLFreeEnv(env);
  env = dbc = 0;
  boundPackages.clear();
  serverVersion.clear();
  procedures.clear();
}

void setTokens(sqlca* ca, const std::string& tokens) {
  const size_t n = std::min<size_t>(tokens.size(), SQLCA_ERRMC_MAX);
  std::memcpy(ca->sqlerrmc, tokens.data(), n);
  ca->sqlerrml = static_cast<int16_t>(n);
}

thread_local ServerReason tReason;

int fail(sqlca* ca, int32_t code, const char* state, const std::string& tokens) {
  ca->sqlcode = code;
  std::memcpy(ca->sqlstate, state, 5);
  setTokens(ca, tokens);
  tReason = ServerReason{};
  return code;
}

namespace {

// The reason of a call-level diagnostic: its text without the head "SQLnnnnN  " and the tail
// "  SQLSTATE=xxxxx" the interface puts around it, its line ends and tabs as single blanks.
std::string reasonOf(const std::string& text) {
  size_t from = 0, to = text.size();
  if (text.compare(0, 3, "SQL") == 0) {
    size_t d = 3;
    while (d < text.size() && std::isdigit(static_cast<unsigned char>(text[d]))) ++d;
    if (d > 3 && d < text.size() && (text[d] == 'N' || text[d] == 'W') && text.compare(d + 1, 2, "  ") == 0)
      from = d + 3;
  }
  const size_t tail = text.rfind("  SQLSTATE=");
  if (tail != std::string::npos && tail >= from) to = tail;
  std::string out;
  bool lineEnd = false;  // within a line end and the indent after it
  for (size_t i = from; i < to; ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r' || c == '\t' || (lineEnd && c == ' ')) {
      if (!lineEnd && !out.empty() && out.back() != ' ') out.push_back(' ');
      lineEnd = true;
    } else {
      out.push_back(c);
      lineEnd = false;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The first name the reason puts in double quotes; empty when it names none.
std::string quotedName(const std::string& reason) {
  const size_t open = reason.find('"');
  if (open == std::string::npos) return {};
  const size_t close = reason.find('"', open + 1);
  return close == std::string::npos ? std::string() : reason.substr(open + 1, close - open - 1);
}

// Codes whose message text takes the name the server's reason quotes as its one insert
// (sqlmsg.cpp holds their texts). Any other code shows the reason itself.
constexpr int32_t kNameInsertCodes[] = {
    -204,   // "relation "x" does not exist": the undefined name
    -601,   // "relation "x" already exists": the existing object
    -1013,  // "could not connect to "DB": ...database "db" does not exist": the database
};

}  // namespace

int fromCli(sqlca* ca, SQLRETURN rc, SQLHSTMT stmt) {
  if (rc == SQL_SUCCESS) return ca->sqlcode = 0;
  if (rc == SQL_NO_DATA_FOUND) return fail(ca, 100, "02000", "");
  SQLCHAR state[6] = {0};
  SQLINTEGER native = 0;
  SQLCHAR msg[SQL_MAX_MESSAGE_LENGTH + 1] = {0};
  SQLSMALLINT len = 0;
  if (SQLError(tConn.env, tConn.dbc, stmt, state, &native, msg, sizeof msg, &len) != SQL_SUCCESS) {
    if (rc == SQL_SUCCESS_WITH_INFO) return ca->sqlcode = 0;
    return fail(ca, rc == SQL_INVALID_HANDLE ? -1024 : -1, rc == SQL_INVALID_HANDLE ? "08003" : "58004", "");
  }
  const std::string reason =
      reasonOf(std::string(reinterpret_cast<char*>(msg), strnlen(reinterpret_cast<char*>(msg), sizeof msg)));
  if (rc == SQL_SUCCESS_WITH_INFO) {
    ca->sqlwarn[0] = 'W';
    ca->sqlcode = native > 0 ? native : 0;
    std::memcpy(ca->sqlstate, state, 5);
    setTokens(ca, reason);
    return ca->sqlcode;
  }
  const int32_t code = native ? native : -1;
  const std::string name =
      std::find(std::begin(kNameInsertCodes), std::end(kNameInsertCodes), code) != std::end(kNameInsertCodes)
          ? quotedName(reason)
          : std::string();
  if (!name.empty()) return fail(ca, code, reinterpret_cast<char*>(state), name);
  // No insert to be had: the reason is the message. The SQLCA keeps what fits of it; the
  // thread keeps it whole for the message text of this SQLCA.
  fail(ca, code, reinterpret_cast<char*>(state), reason);
  tReason = ServerReason{code, std::string(ca->sqlstate, 5),
                         std::string(ca->sqlerrmc, static_cast<size_t>(ca->sqlerrml)), reason};
  return code;
}

int connectTo(const char* db, const char* user, const char* password, sqlca* ca) {
  tConn.close();
  if (SQLAllocEnv(&tConn.env) != SQL_SUCCESS || SQLAllocConnect(tConn.env, &tConn.dbc) != SQL_SUCCESS) {
    tConn.close();
    return fail(ca, -1, "58004", "connection handles");
  }
  auto str = [](const char* s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s ? s : "")); };
  SQLRETURN rc = SQLConnect(tConn.dbc, str(db), SQL_NTS, str(user), SQL_NTS, str(password), SQL_NTS);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
    fromCli(ca, rc, SQL_NULL_HSTMT);
    tConn.close();
    return ca->sqlcode;
  }
  SQLSetConnectOption(tConn.dbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
  return ca->sqlcode = 0;
}

int ensureConnected(sqlca* ca) {
  if (tConn.open()) return 0;
  return connectTo(nullptr, nullptr, nullptr, ca);
}

Stmt::Stmt() { SQLAllocStmt(tConn.dbc, &h); }
Stmt::~Stmt() {
  if (h) SQLFreeStmt(h, SQL_DROP);
}

std::string scalar(const char* sql) {
  Stmt s;
  char buf[256] = {0};
  SQLINTEGER len = 0;
  if (SQLExecDirect(s.h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS) != SQL_SUCCESS ||
      SQLFetch(s.h) != SQL_SUCCESS || SQLGetData(s.h, 1, SQL_C_CHAR, buf, sizeof buf, &len) != SQL_SUCCESS)
    return {};
  return std::string(buf, strnlen(buf, sizeof buf));
}

namespace {

// Capacity of entry i of da; -1 when it cannot be passed.
int64_t capacityOf(sqlda* da, int i) {
  const sqlvar& v = da->sqlvar[i];
  const bool doubled = sqldaIsDoubled(da);
  return rqlprocCapacity(v.sqltype, v.sqllen, doubled ? sqldaTwin(da, i)->sqllonglen : 0, doubled);
}

// True for a large-object entry of a doubled area whose twin points at its data length: its
// buffer holds the bytes alone (the server always sees the 32-bit length first).
bool separateLength(sqlda* da, int i) {
  const int t = SQL_TYP_BASE(da->sqlvar[i].sqltype);
  return sqldaIsDoubled(da) && (t == SQL_TYP_BLOB || t == SQL_TYP_CLOB) && sqldaTwin(da, i)->sqldatalen;
}

template <typename T>
void put(std::vector<unsigned char>& out, const T& v) {
  const auto* p = reinterpret_cast<const unsigned char*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

}  // namespace

// The edition probe "KMXBRPC.DLL!RQLOMXPXN" that no library implements: the layer answers it as
// a partitioned engine does (SQLCODE 0, the INTEGER entry set to the number of nodes, the input
// not returned) when the instance's node file lists more than one node, and as a missing
// procedure (-1106) otherwise.
bool isEditionProbe(const std::string& name) {
  std::string up;
  for (char c : name) up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return up == "KMXBRPC.DLL!RQLOMXPXN" || up == "KMXBRPC!RQLOMXPXN";
}

int editionProbe(sqlda* da, sqlca* ca) {
  std::vector<NodeLine> nodes;
  std::string err;
  const std::string dir = instanceDir(currentInstance());
  if (dir.empty() || !readNodeFile(dir, &nodes, &err) || nodes.size() < 2)
    return fail(ca, -1106, "42724", "KMXBRPC.DLL!RQLOMXPXN");
  for (int i = 0; i < da->sqld; ++i) {
    sqlvar& v = da->sqlvar[i];
    if (SQL_TYP_BASE(v.sqltype) == SQL_TYP_INTEGER && v.sqldata) {
      const int32_t n = static_cast<int32_t>(nodes.size());
      std::memcpy(v.sqldata, &n, sizeof n);
      if (v.sqlind) *v.sqlind = 0;
    } else if (v.sqlind) {
      *v.sqlind = SQL_IND_NOT_RETURNED;
    }
  }
  setTokens(ca, "RQL\xFFLINUX\xFFPARTITIONED");
  return ca->sqlcode = 0;
}

// The request image of a CALL of the n = da->sqld entries: a header, then per entry its type,
// lengths, indicator, type name and present value. caps gets each entry's capacity, *replyMax the
// size of the largest reply. Returns 0, or the SQLCODE (in ca) of an entry the call cannot pass.
int buildImage(sqlda* da, sqlca* ca, std::vector<unsigned char>* image, std::vector<int64_t>* caps,
               int64_t* replyMax) {
  const bool doubled = sqldaIsDoubled(da);
  const int n = da->sqld;
  caps->assign(static_cast<size_t>(n), 0);
  *replyMax = 4 + 4 + sizeof(sqlca) + 4;
  image->clear();
  image->insert(image->end(), {'R', 'Q', 'P', '1'});
  put(*image, static_cast<int32_t>(n));
  put(*image, static_cast<int32_t>(doubled));
  for (int i = 0; i < n; ++i) {
    sqlvar& v = da->sqlvar[i];
    const int64_t cap = (*caps)[static_cast<size_t>(i)] = capacityOf(da, i);
    if (cap < 0)
      return fail(ca, -804, "07002", "entry " + std::to_string(i) + " type " + std::to_string(v.sqltype));
    const int16_t ind = v.sqlind ? *v.sqlind : 0;
    if (!v.sqldata && ind >= 0) return fail(ca, -822, "51004", "entry " + std::to_string(i));
    *replyMax += 6 + cap;
    if (*replyMax > RQLPROC_MAX_TOTAL)
      return fail(ca, -804, "07002", "the entries declare more than a call passes");
    put(*image, v.sqltype);
    put(*image, v.sqllen);
    put(*image, static_cast<int32_t>(doubled ? sqldaTwin(da, i)->sqllonglen : 0));
    put(*image, ind);
    int16_t namelen = 0;
    const char* tname = nullptr;
    if (doubled) {
      const sqlname& nm = sqldaTwin(da, i)->sqldatatype_name;
      namelen = std::max<int16_t>(0, std::min<int16_t>(nm.length, sizeof nm.data));
      tname = nm.data;
    }
    put(*image, namelen);
    if (namelen) image->insert(image->end(), tname, tname + namelen);
    // Only a present value travels; never more than the declared length is read.
    if (separateLength(da, i)) {  // the large object's bytes alone, its length in the twin's word
      const int32_t len = ind >= 0 && v.sqldata ? std::clamp<int32_t>(*sqldaTwin(da, i)->sqldatalen, 0,
                                                                      sqldaTwin(da, i)->sqllonglen)
                                                : 0;
      put(*image, static_cast<int32_t>(ind >= 0 && v.sqldata ? 4 + len : 0));
      if (ind >= 0 && v.sqldata) {
        put(*image, len);
        image->insert(image->end(), v.sqldata, v.sqldata + len);
      }
      continue;
    }
    const int32_t used =
        ind >= 0 && v.sqldata ? static_cast<int32_t>(rqlprocUsed(v.sqltype, v.sqldata, cap)) : 0;
    put(*image, used);
    if (used) image->insert(image->end(), v.sqldata, v.sqldata + used);
  }

  return 0;
}

// Copies the procedure's reply (got bytes) into the descriptor's buffers, never more than each
// entry's capacity caps, and its SQLCA into ca. Returns the SQLCODE.
int readReply(const std::vector<unsigned char>& reply, SQLINTEGER got, sqlda* da,
              const std::vector<int64_t>& caps, sqlca* ca) {
  const int n = da->sqld;
  RqlprocReader r{reply.data(), static_cast<size_t>(got), 0};
  char magic[4];
  int32_t prc = 0, count = 0;
  rqlprocGet(&r, magic, 4);
  rqlprocGet(&r, &prc, 4);
  sqlca back;
  rqlprocGet(&r, &back, sizeof back);
  rqlprocGet(&r, &count, 4);
  if (r.bad || std::memcmp(magic, "RQR1", 4) != 0 || count != n)
    return fail(ca, -1, "58004", "procedure reply");
  for (int i = 0; i < n; ++i) {
    int16_t ind = 0;
    int32_t len = 0;
    rqlprocGet(&r, &ind, 2);
    rqlprocGet(&r, &len, 4);
    const unsigned char* data = len >= 0 ? rqlprocTake(&r, static_cast<size_t>(len)) : nullptr;
    if (r.bad || !data) return fail(ca, -1, "58004", "procedure reply");
    sqlvar& v = da->sqlvar[i];
    if (v.sqlind) *v.sqlind = ind;
    const int64_t cap = caps[static_cast<size_t>(i)];
    if (ind < 0 || !v.sqldata) continue;
    if (separateLength(da, i)) {
      int32_t n = 0;
      if (len >= 4) std::memcpy(&n, data, 4);
      n = std::clamp<int32_t>(n, 0, std::min<int32_t>(len - 4, sqldaTwin(da, i)->sqllonglen));
      std::memcpy(v.sqldata, data + 4, static_cast<size_t>(n));
      *sqldaTwin(da, i)->sqldatalen = n;
      continue;
    }
    std::memcpy(v.sqldata, data, static_cast<size_t>(std::min<int64_t>(len, cap)));
  }
  std::memcpy(ca, &back, sizeof back);
  return ca->sqlcode;
}

// The quoted, qualified name of the procedure registered for the library name proc (empty when
// none is) into *target; with previous (a name found before), also whether that one can no longer
// be called by this user (gone, or no EXECUTE privilege) into *previousGone. Returns 0, or the
// SQLCODE of a failed look-up (ca filled).
int registeredProcedure(const std::string& proc, std::string* target, sqlca* ca,
                        const std::string* previous = nullptr, bool* previousGone = nullptr) {
  Stmt s;
  SQLINTEGER nameLen = SQL_NTS, previousLen = SQL_NTS, len = 0;
  char buf[600] = {0};
  const char* sql = previous ? "SELECT sysktx.rql_procedure(?), CASE WHEN coalesce(has_function_privilege("
                               "to_regprocedure(? || '(bytea)'), 'EXECUTE'), false) THEN 'N' ELSE 'Y' END"
                             : "SELECT sysktx.rql_procedure(?)";
  SQLRETURN rc = SQLPrepare(s.h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS);
  if (rc == SQL_SUCCESS)
    rc = SQLBindParameter(s.h, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                          static_cast<SQLUINTEGER>(proc.size()), 0, const_cast<char*>(proc.data()),
                          static_cast<SQLINTEGER>(proc.size() + 1), &nameLen);
  if (rc == SQL_SUCCESS && previous)
    rc = SQLBindParameter(s.h, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                          static_cast<SQLUINTEGER>(previous->size()), 0, const_cast<char*>(previous->data()),
                          static_cast<SQLINTEGER>(previous->size() + 1), &previousLen);
  if (rc == SQL_SUCCESS) rc = SQLExecute(s.h);
  if (rc == SQL_SUCCESS) rc = SQLFetch(s.h);
  if (rc == SQL_SUCCESS) rc = SQLGetData(s.h, 1, SQL_C_CHAR, buf, sizeof buf, &len);
  if (rc != SQL_SUCCESS) return fromCli(ca, rc, s.h);
  target->assign(len > 0 ? buf : "", len > 0 ? strnlen(buf, sizeof buf) : 0);
  if (previous) {
    char gone[2] = {0};
    rc = SQLGetData(s.h, 2, SQL_C_CHAR, gone, sizeof gone, &len);
    if (rc != SQL_SUCCESS) return fromCli(ca, rc, s.h);
    *previousGone = gone[0] == 'Y';
  }
  return 0;
}

// CALL target with the descriptor's image; the reply into the descriptor and ca. Returns the
// SQLCODE.
int callRegistered(const std::string& target, std::vector<unsigned char>& image,
                   const std::vector<int64_t>& caps, int64_t replyMax, sqlda* da, sqlca* ca) {
  const std::string callText = "CALL " + target + "(?)";
  Stmt s;
  SQLINTEGER imageLen = static_cast<SQLINTEGER>(image.size());
  SQLRETURN rc = SQLPrepare(s.h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(callText.c_str())), SQL_NTS);
  if (rc == SQL_SUCCESS)
    rc = SQLBindParameter(s.h, 1, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_VARBINARY,
                          static_cast<SQLUINTEGER>(image.size()), 0, image.data(), imageLen, &imageLen);
  if (rc == SQL_SUCCESS) rc = SQLExecute(s.h);
  if (rc == SQL_SUCCESS) rc = SQLFetch(s.h);
  std::vector<unsigned char> reply(static_cast<size_t>(replyMax));
  SQLINTEGER got = 0;
  if (rc == SQL_SUCCESS)
    rc = SQLGetData(s.h, 1, SQL_C_BINARY, reply.data(), static_cast<SQLINTEGER>(reply.size()), &got);
  if (rc != SQL_SUCCESS) return fromCli(ca, rc, s.h);
  if (got < 0 || got > static_cast<SQLINTEGER>(reply.size()))
    return fail(ca, -1, "58004", "procedure reply size");

  return readReply(reply, got, da, caps, ca);
}

// CALL name (package checked): the descriptor travels as an image to the registered procedure
// of that name in the server, and its reply comes back into the descriptor and ca. Returns the
// SQLCODE.
int call(const char* package, const char* name, sqlda* da, sqlca* ca) {
  if (!name || !da) return fail(ca, -804, "07002", "no procedure name or descriptor");
  if (da->sqld < 0 || da->sqld > da->sqln || da->sqld > RQLPROC_MAX_VARS)
    return fail(ca, -804, "07002", "sqld " + std::to_string(da->sqld) + " sqln " + std::to_string(da->sqln));
  std::vector<unsigned char> image;
  std::vector<int64_t> caps;
  int64_t replyMax = 0;
  if (buildImage(da, ca, &image, &caps, &replyMax) != 0) return ca->sqlcode;

  std::string proc(name);
  while (!proc.empty() && proc.back() == ' ') proc.pop_back();
  if (ensureConnected(ca) != 0 || checkPackage(package, ca) != 0) return ca->sqlcode;
  if (isEditionProbe(proc)) return editionProbe(da, ca);
  // Only a procedure registered in the database is called, and through CALL, so that the server
  // checks the caller's EXECUTE privilege; the name CALL names comes from the catalogue, quoted.
  // The name found is kept for the connection's later CALLs, which then cost one round trip.
  auto kept = tConn.procedures.find(proc);
  if (kept == tConn.procedures.end()) {
    std::string target;
    if (int code = registeredProcedure(proc, &target, ca); code != 0) return code;
    if (target.empty()) return fail(ca, -1106, "42724", proc);
    tConn.procedures[proc] = target;
    return callRegistered(target, image, caps, replyMax, da, ca);
  }
  const std::string target = kept->second;
  const int code = callRegistered(target, image, caps, replyMax, da, ca);
  // A kept name that no longer serves: the procedure was dropped (42883) or may no longer be
  // executed (42501). The name is looked up again; the CALL goes to a newly found procedure only
  // when the kept one cannot be called now, so that its CALL was refused, never run.
  if (code >= 0 || (std::memcmp(ca->sqlstate, "42883", 5) != 0 && std::memcmp(ca->sqlstate, "42501", 5) != 0))
    return code;
  tConn.procedures.erase(proc);
  const sqlca failed = *ca;
  std::string again;
  bool keptGone = false;
  if (registeredProcedure(proc, &again, ca, &target, &keptGone) != 0) return ca->sqlcode;
  if (again.empty()) return fail(ca, -1106, "42724", proc);
  tConn.procedures[proc] = again;
  if (again == target || !keptGone) {
    *ca = failed;
    return ca->sqlcode;
  }
  sqlcaClear(ca);
  return callRegistered(again, image, caps, replyMax, da, ca);
}

int connect(sqlca* ca) {
  if (ensureConnected(ca) != 0) return ca->sqlcode;
  // The server's version cannot change under an open connection: read once, not at every
  // connect (the client libraries ask for the server type before many of their calls).
  if (tConn.serverVersion.empty())
    tConn.serverVersion = scalar("SELECT current_setting('server_version_num')");
  const int major = std::atoi(tConn.serverVersion.c_str()) / 10000;
  char sig[16];
  std::snprintf(sig, sizeof sig, "SQL%02d000", (major % 100 + 100) % 100);
  std::memcpy(ca->sqlerrp, sig, 8);
  std::string db(64, '\0'), user(64, '\0');
  SQLSMALLINT len = 0;
  SQLGetInfo(tConn.dbc, SQL_DATABASE_NAME, db.data(), static_cast<SQLSMALLINT>(db.size()), &len);
  db.resize(strnlen(db.data(), db.size()));
  SQLGetInfo(tConn.dbc, SQL_USER_NAME, user.data(), static_cast<SQLSMALLINT>(user.size()), &len);
  user.resize(strnlen(user.data(), user.size()));
  setTokens(ca, db + '\xFF' + user + '\xFF' + "LINUX");
  return ca->sqlcode = 0;
}

int endUnit(sqlca* ca, SQLUSMALLINT how) {
  if (!tConn.open()) return fail(ca, -1024, "08003", "");
  tConn.cursors.clear();  // the end of the unit of work closes its cursors
  return fromCli(ca, SQLTransact(tConn.env, tConn.dbc, how), SQL_NULL_HSTMT);
}

}  // namespace kmx::rql::app

using namespace kmx::rql::app;

extern "C" RQLAPP_API int rqlaConnect(sqlca* ca) noexcept {
  if (!ca) return -1;
  sqlcaClear(ca);
  return kmx::guard([&] { return connect(ca); }, failIn(ca));
}

extern "C" RQLAPP_API int rqlaConnectTo(const char* db, const char* user, const char* password,
                                        sqlca* ca) noexcept {
  if (!ca) return -1;
  sqlcaClear(ca);
  if (!db || !*db) return fail(ca, -1013, "42705", "");
  return kmx::guard(
      [&] {
        std::string name(db);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        return connectTo(name.c_str(), user, password, ca);
      },
      failIn(ca));
}

extern "C" RQLAPP_API int rqlaConnectReset(sqlca* ca) noexcept {
  if (!ca) return -1;
  sqlcaClear(ca);
  return kmx::guard(
      [&] {
        tConn.close();
        return 0;
      },
      failIn(ca));
}

extern "C" RQLAPP_API int rqlaCommit(sqlca* ca) noexcept {
  if (!ca) return -1;
  sqlcaClear(ca);
  return kmx::guard([&] { return endUnit(ca, SQL_COMMIT); }, failIn(ca));
}

extern "C" RQLAPP_API int rqlaRollback(sqlca* ca) noexcept {
  if (!ca) return -1;
  sqlcaClear(ca);
  return kmx::guard([&] { return endUnit(ca, SQL_ROLLBACK); }, failIn(ca));
}

extern "C" RQLAPP_API int rqlaCall(const char* package, const char* name, sqlda* da, sqlca* ca) noexcept {
  if (!ca) return -1;
  sqlcaClear(ca);
  return kmx::guard([&]() -> int { return call(package, name, da, ca); }, failIn(ca));
}
