// cli.cpp: the handles and diagnostics of the call-level interface: the process-wide handle
// table, the statement lock every statement function starts with, the diagnostic records the
// other files add, and SQLError, which hands them out.
//
// The rest of librqlcli: run.cpp runs statements on the server, connect.cpp and statement.cpp
// hold the connection and statement functions, locator.cpp locators and file binding.
#include <poll.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <unordered_map>

#include "cli_int.h"
#include "kmxapi.h"
#include "sqlcode.h"

namespace kmx::rql::cli {

Connection::~Connection() {
  if (pg) PQfinish(pg);
}

// ---- handle table ----

namespace {

std::mutex gTableMu;
std::unordered_map<SQLHANDLE, std::shared_ptr<Object>> gTable;
std::atomic<SQLHANDLE> gNextHandle{1};

}  // namespace

SQLHANDLE registerObject(std::shared_ptr<Object> o) {
  SQLHANDLE h = gNextHandle.fetch_add(1);
  o->id = h;
  std::lock_guard<std::mutex> lk(gTableMu);
  gTable.emplace(h, std::move(o));
  return h;
}

std::shared_ptr<Object> lookupObject(SQLHANDLE h, Object::Kind k) {
  std::lock_guard<std::mutex> lk(gTableMu);
  auto it = gTable.find(h);
  if (it == gTable.end() || it->second->kind != k) return nullptr;
  return it->second;
}

void unregister(SQLHANDLE h) {
  std::shared_ptr<Object> keep;  // destroyed outside the table lock
  std::lock_guard<std::mutex> lk(gTableMu);
  auto it = gTable.find(h);
  if (it != gTable.end()) {
    keep = std::move(it->second);
    gTable.erase(it);
  }
}

std::vector<SQLHANDLE> handlesOf(Object::Kind k, SQLHANDLE parent) {
  std::vector<SQLHANDLE> out;
  std::lock_guard<std::mutex> lk(gTableMu);
  for (auto& [h, o] : gTable) {
    if (o->kind != k) continue;
    if (k == Object::Kind::stmt && static_cast<Statement*>(o.get())->dbc == parent) out.push_back(h);
    if (k == Object::Kind::dbc && static_cast<Connection*>(o.get())->env == parent) out.push_back(h);
  }
  return out;
}

StmtLock lockStmt(SQLHSTMT h) {
  StmtLock l;
  l.s = lookup<Statement>(h, Object::Kind::stmt);
  if (!l.s) return l;
  l.c = lookup<Connection>(l.s->dbc, Object::Kind::dbc);
  if (!l.c) {
    l.s.reset();
    return l;
  }
  l.lk = std::unique_lock<HandleMutex>(l.c->mu);
  // SQL_DROP on another thread may have removed it while this one waited.
  if (!lookup<Statement>(h, Object::Kind::stmt)) l.s.reset();
  return l;
}

// The start of every statement function but SQLError: the statement and its connection
// locked, the diagnostics of the statement's previous call dropped.
StmtLock enterStmt(SQLHSTMT h) {
  StmtLock l = lockStmt(h);
  if (l) l.s->clearDiags();
  return l;
}

// ---- diagnostics ----

SQLRETURN cliFail(Object& o, const char* state, int sqlcode, const std::string& text) {
  o.addDiag(state, sqlcode, formatMessage(sqlcode, text, state));
  return SQL_ERROR;
}

// The server's message in the terms the user wrote: the dialect's functions are called
// sysktx.rql_locate and so on in the translation; the message names them LOCATE.
std::string userTerms(std::string text) {
  static constexpr std::string_view kPrefix = "sysktx.rql_";
  for (size_t at = 0; (at = text.find(kPrefix, at)) != std::string::npos;) {
    size_t end = at + kPrefix.size();
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
      ++end;
    std::string name = text.substr(at + kPrefix.size(), end - at - kPrefix.size());
    for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    text.replace(at, end - at, name);
    at += name.size();
  }
  return text;
}

// Records the server's error of r (or of the connection) on o.
void serverDiag(Object& o, Connection& c, const PGresult* r, std::string_view stmt) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string text = primary ? primary : (r ? PQresultErrorMessage(r) : "");
  if (text.empty() && c.pg) text = PQerrorMessage(c.pg);
  if (!state) state = PQstatus(c.pg) == CONNECTION_BAD ? "08006" : "58004";
  MappedError m = mapServerState(state, stmt);
  // SIGNAL SQLSTATE in a trigger's action (platform/rql/dialect/routines.cpp marks it): -438
  // with the signalled state.
  const char* hint = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_HINT) : nullptr;
  if (hint && std::string_view(hint) == "RQL SIGNAL") {
    m.sqlcode = -438;
    m.sqlstate = state;
  }
  o.addDiag(m.sqlstate, m.sqlcode, formatMessage(m.sqlcode, userTerms(text), m.sqlstate));
}

// Marks the connection lost when libpq reports it broken.
bool checkLost(Connection& c) {
  if (c.pg && PQstatus(c.pg) == CONNECTION_BAD) c.lost = true;
  return c.lost;
}

bool endedWhileIdle(Connection& c) {
  if (c.lost) return true;
  if (!c.pg || PQtransactionStatus(c.pg) != PQTRANS_IDLE) return false;
  // Something arrived unasked: a notice or a setting's new value is read and kept as libpq
  // keeps them. A farewell (read as a notice) is followed by the closed socket, which one
  // more read finds and which leaves the connection bad.
  for (int reads = 0; reads < 8; ++reads) {
    pollfd p{PQsocket(c.pg), POLLIN, 0};
    if (p.fd < 0) return c.lost = true;
    if (::poll(&p, 1, 0) <= 0) return false;
    if (PQconsumeInput(c.pg) == 0 || PQstatus(c.pg) == CONNECTION_BAD) return c.lost = true;
  }
  return false;
}

bool connected(const Connection& c) { return c.pg || c.spi; }

SQLRETURN notConnected(Object& o) {
  return cliFail(o, "08003", kSqlcodeCliError, "the connection is not connected");
}

SQLRETURN lostConnection(Object& o) {
  cliFail(o, "08003", -30081, "the connection to the database server was lost");
  return SQL_INVALID_HANDLE;
}

std::string textArg(const SQLCHAR* p, SQLINTEGER len) {
  if (!p) return {};
  if (len == SQL_NTS || len < 0) return std::string(reinterpret_cast<const char*>(p));
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
}

}  // namespace kmx::rql::cli

using namespace kmx::rql::cli;
using kmx::rql::kSqlcodeCliError;

extern "C" {

RQLCLI_API SQLRETURN SQLError(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt, SQLCHAR* szSqlState,
                              SQLINTEGER* pfNativeError, SQLCHAR* szErrorMsg, SQLSMALLINT cbErrorMsgMax,
                              SQLSMALLINT* pcbErrorMsg) noexcept {
  return kmx::guard(
      [&]() -> SQLRETURN {
        std::shared_ptr<Object> o;
        std::shared_ptr<Connection> c;
        std::unique_lock<HandleMutex> lk;
        if (hstmt != SQL_NULL_HSTMT) {
          StmtLock l = lockStmt(hstmt);
          if (!l) return SQL_INVALID_HANDLE;
          o = l.s;
          c = l.c;
          lk = std::move(l.lk);
        } else if (hdbc != SQL_NULL_HDBC) {
          c = lookup<Connection>(hdbc, Object::Kind::dbc);
          if (!c) return SQL_INVALID_HANDLE;
          o = c;
          lk = std::unique_lock<HandleMutex>(c->mu);
        } else {
          auto e = lookup<Env>(henv, Object::Kind::env);
          if (!e) return SQL_INVALID_HANDLE;
          o = e;
          lk = std::unique_lock<HandleMutex>(e->mu);
        }
        if (o->diags.empty()) {
          if (szSqlState) std::memcpy(szSqlState, "00000", 6);
          if (pfNativeError) *pfNativeError = 0;
          if (szErrorMsg && cbErrorMsgMax > 0) szErrorMsg[0] = '\0';
          if (pcbErrorMsg) *pcbErrorMsg = 0;
          return SQL_NO_DATA_FOUND;
        }
        Diag d = std::move(o->diags.front());
        o->diags.pop_front();
        if (szSqlState) {
          std::string st = d.state.substr(0, 5);
          st.resize(5, ' ');
          std::memcpy(szSqlState, st.c_str(), 6);
        }
        if (pfNativeError) *pfNativeError = d.native;
        std::string& m = d.text;
        if (m.size() > SQL_MAX_MESSAGE_LENGTH) m.resize(SQL_MAX_MESSAGE_LENGTH);
        SQLRETURN rc = SQL_SUCCESS;
        if (szErrorMsg && cbErrorMsgMax > 0) {
          size_t n = std::min(m.size(), static_cast<size_t>(cbErrorMsgMax) - 1);
          std::memcpy(szErrorMsg, m.data(), n);
          szErrorMsg[n] = '\0';
          if (n < m.size()) rc = SQL_SUCCESS_WITH_INFO;
        }
        if (pcbErrorMsg) *pcbErrorMsg = static_cast<SQLSMALLINT>(m.size());
        return rc;
      },
      kError);
}

}  // extern "C"
