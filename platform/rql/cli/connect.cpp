// connect.cpp: the environment and connection functions of the call-level interface:
// handles, SQLConnect (a libpq connection to the instance's socket, or the server's own session
// inside the database server), options, SQLGetInfo and SQLTransact.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cli_int.h"
#include "dialect.h"
#include "kmxapi.h"
#include "profile.h"
#include "spi_driver.h"
#include "sqlcode.h"

namespace kmx::rql::cli {
namespace {

// Keeps the server's warnings (not its notices) for the statement that caused them.
void collectWarning(void* arg, const PGresult* r) {
  // Only diagnostics whose untranslated severity is WARNING are kept, so NOTICE, INFO and the like
  // are dropped, and so is a result with no severity field.
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (!severity || std::strcmp(severity, "WARNING") != 0) return;
  auto* c = static_cast<Connection*>(arg);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* text = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  // A warning that carries no SQLSTATE is stored under the general warning state 01000.
  std::string st = state ? state : "01000";
  // A routine's warning state (01Hxx) is SQLCODE +462, any other warning +0.
  SQLINTEGER code = st.rfind("01H", 0) == 0 ? 462 : 0;
  // At most 16 warnings are kept on the connection, and any more are silently dropped.
  if (c->warnings.size() < 16)
    c->warnings.push_back({st, code, kmx::rql::formatMessage(code, text ? text : "", st)});
}

}  // namespace

// Finds the current instance and its directory, then connects over libpq to the socket in that
// directory. It turns a failed connect into a SQLCODE and state, and on success resets the
// connection's session state.
SQLRETURN openServerSession(Connection& c, const std::string& dbUpper, const std::string& userUpper,
                            const char* application) {
  // An empty instance name and an unknown instance both fail with 08001 and -1032 before any
  // connect is tried.
  std::string inst = kmx::rql::currentInstance();
  if (inst.empty())
    return cliFail(c, "08001", -1032,
                   "no instance is named by RQLINSTANCE or the default instance RQLINSTDEF");
  std::string dir = kmx::rql::instanceDir(inst);
  if (dir.empty()) return cliFail(c, "08001", -1032, "the instance \"" + inst + "\" does not exist");
  // libpq treats a host that starts with a slash as the directory holding a Unix-domain socket, so
  // no network address is used.
  std::string host = dir + "/socket";
  std::string port = std::to_string(kmx::rql::kServerPort);
  // Both arrays end with nullptr, which is how PQconnectdbParams finds their end. With
  // expand_dbname set to 0, the database name is taken as a plain name and never parsed as a
  // connection string.
  const char* keys[] = {"host", "port", "dbname", "user", "application_name", "client_encoding", nullptr};
  const char* vals[] = {host.c_str(), port.c_str(), dbUpper.c_str(), userUpper.c_str(),
                        application,  "UTF8",       nullptr};
  // PQconnectdbParams returns null only when it cannot allocate, which is why a null pg is
  // reported as out of memory.
  PGconn* pg = PQconnectdbParams(keys, vals, 0);
  if (!pg || PQstatus(pg) != CONNECTION_OK) {
    std::string msg = pg ? PQerrorMessage(pg) : "out of memory";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    // PQfinish is needed on a failed connection too, to free the PGconn.
    if (pg) PQfinish(pg);
    const char* state = "08001";
    int code = -30081;
    // The error is chosen from the message text. For example, 'database "X" does not exist' gives
    // -1013 with 08001. A message naming authentication or a role gives -30082 with 08004.
    // Anything else keeps -30081 with 08001.
    if (msg.find("does not exist") != std::string::npos && msg.find("database") != std::string::npos)
      code = -1013;
    else if (msg.find("authentication") != std::string::npos || msg.find("role") != std::string::npos)
      code = -30082, state = "08004";
    return cliFail(
        c, state, code,
        "could not connect to \"" + dbUpper + "\": " + msg + kmx::rql::notAUserHint(msg, inst, osUserName()));
  }
  // The receiver holds a pointer to this Connection. SQLFreeConnect refuses to free a connected
  // handle, so the Connection outlives pg.
  PQsetNoticeReceiver(pg, collectWarning, &c);
  c.pg = pg;
  c.lost = false;
  // The new server session starts with nothing prepared, so the connection's record of prepared
  // statements is dropped.
  forgetPrepared(c);
  c.database = dbUpper;
  c.user = userUpper;
  // Settings are marked pending only when read-only, an isolation other than read committed, or a
  // nonzero lock timeout was chosen before connecting.
  c.settingsPending = c.readOnly || c.isolation != SQL_TXN_READ_COMMITTED || c.lockTimeout != 0;
  return SQL_SUCCESS;
}

// Uses the password entry of the effective user id. If there is no entry or the 4096-byte buffer
// is too small, it falls back to $USER, and then to an empty string.
std::string osUserName() {
  struct passwd pw;
  struct passwd* res = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res) return res->pw_name;
  const char* u = std::getenv("USER");
  return u ? u : "";
}

}  // namespace kmx::rql::cli

using namespace kmx::rql::cli;
using kmx::rql::kSqlcodeCliError;

extern "C" {

// A null output pointer gets SQL_ERROR with no diagnostics, since no handle exists to hold them.
// The handle is set to null first, so a failed allocation leaves the caller a null handle.
RQLCLI_API SQLRETURN SQLAllocEnv(SQLHENV* phenv) noexcept {
  if (!phenv) return SQL_ERROR;
  *phenv = SQL_NULL_HENV;
  return kmx::guard(
      [&] {
        *phenv = registerObject(std::make_shared<Env>());
        return SQL_SUCCESS;
      },
      kError);
}

// The environment cannot be freed while it still has connections, so each connection must be freed
// before its environment.
RQLCLI_API SQLRETURN SQLFreeEnv(SQLHENV henv) noexcept {
  return onHandle<Env>(henv, Object::Kind::env, [&](const std::shared_ptr<Env>& e) -> SQLRETURN {
    if (!handlesOf(Object::Kind::dbc, henv).empty())
      return cliFail(*e, "HY010", kSqlcodeCliError, "the environment still has connections");
    unregister(henv);
    return SQL_SUCCESS;
  });
}

// A bad environment handle returns SQL_INVALID_HANDLE without a diagnostic. A missing output
// pointer records HY009 on the environment.
RQLCLI_API SQLRETURN SQLAllocConnect(SQLHENV henv, SQLHDBC* phdbc) noexcept {
  auto e = lookup<Env>(henv, Object::Kind::env);
  if (!e) return SQL_INVALID_HANDLE;
  if (!phdbc) return cliFail(*e, "HY009", kSqlcodeCliError, "no place for the connection handle was given");
  *phdbc = SQL_NULL_HDBC;
  return kmx::guard(
      [&] {
        auto c = std::make_shared<Connection>();
        c->env = henv;
        *phdbc = registerObject(std::move(c));
        return SQL_SUCCESS;
      },
      outOfMemory(*e));
}

RQLCLI_API SQLRETURN SQLFreeConnect(SQLHDBC hdbc) noexcept {
  return onConnection(hdbc, [&](const std::shared_ptr<Connection>& c) -> SQLRETURN {
    // A connected handle must be disconnected first, which also keeps the Connection alive for the
    // notice receiver set in openServerSession.
    if (connected(*c)) return cliFail(*c, "HY010", kSqlcodeCliError, "the connection is still connected");
    unregister(hdbc);
    return SQL_SUCCESS;
  });
}

// An unknown handle type returns SQL_ERROR with no diagnostic, because there may be no valid
// handle to record one on.
RQLCLI_API SQLRETURN SQLAllocHandle(SQLSMALLINT handleType, SQLHANDLE inputHandle,
                                    SQLHANDLE* outputHandle) noexcept {
  switch (handleType) {
    case SQL_HANDLE_ENV:
      return SQLAllocEnv(outputHandle);
    case SQL_HANDLE_DBC:
      return SQLAllocConnect(inputHandle, outputHandle);
    case SQL_HANDLE_STMT:
      return SQLAllocStmt(inputHandle, outputHandle);
    default:
      return SQL_ERROR;
  }
}

RQLCLI_API SQLRETURN SQLFreeHandle(SQLSMALLINT handleType, SQLHANDLE handle) noexcept {
  switch (handleType) {
    case SQL_HANDLE_ENV:
      return SQLFreeEnv(handle);
    case SQL_HANDLE_DBC:
      return SQLFreeConnect(handle);
    case SQL_HANDLE_STMT:
      // Freeing a statement handle is SQLFreeStmt with SQL_DROP.
      return SQLFreeStmt(handle, SQL_DROP);
    default:
      return SQL_ERROR;
  }
}

RQLCLI_API SQLRETURN SQLConnect(SQLHDBC hdbc, SQLCHAR* szDSN, SQLSMALLINT cbDSN, SQLCHAR* szUID,
                                SQLSMALLINT cbUID, SQLCHAR* szAuthStr, SQLSMALLINT cbAuthStr) noexcept {
  auto c = lookup<Connection>(hdbc, Object::Kind::dbc);
  if (!c) return SQL_INVALID_HANDLE;
  // The handle's mutex is held for the whole connect, and clearing the diagnostics first means
  // they describe only this call.
  std::lock_guard<HandleMutex> lk(c->mu);
  c->clearDiags();
  return kmx::guard(
      [&]() -> SQLRETURN {
        if (connected(*c))
          return cliFail(*c, "08002", kSqlcodeCliError, "the connection is already connected");
        // spiWanted chooses the server-internal session from the data source and authorization
        // arguments, before any database-name handling.
        if (spiWanted(szDSN, cbDSN, szAuthStr, cbAuthStr)) {
          // A user name there names the role whose rights the requests have.
          std::string role = textArg(szUID, cbUID);
          while (!role.empty() && role.back() == ' ') role.pop_back();
          return spiConnect(*c, kmx::rql::upperCase(role));
        }
        // Trailing blanks are removed, so "sample   " becomes SAMPLE once it is upper-cased for
        // openServerSession.
        std::string db = textArg(szDSN, cbDSN);
        while (!db.empty() && db.back() == ' ') db.pop_back();
        // An empty or all-blank name falls back to the RQLDBDFT environment variable.
        if (db.empty()) {
          const char* def = std::getenv("RQLDBDFT");
          db = def ? def : "";
        }
        if (db.empty())
          // Reached by an implicit connect too: a caller that had no connection is told so.
          return cliFail(*c, "08001", -1013,
                         "there is no connection, and no database was named to connect to (RQLDBDFT names "
                         "no default database)");
        // Names that fail isPlainName get -1013 before any connect is tried.
        if (!kmx::rql::isPlainName(db))
          return cliFail(*c, "08001", -1013, "\"" + db + "\" is not a valid database name");
        std::string user = textArg(szUID, cbUID);
        while (!user.empty() && user.back() == ' ') user.pop_back();
        // With no user given, the session's user is the operating-system account, upper-cased.
        if (user.empty()) user = osUserName();
        // The password is never used: local connections are authenticated by the server
        // from the caller's operating-system account.
        return openServerSession(*c, kmx::rql::upperCase(db), kmx::rql::upperCase(user), "rqlcli");
      },
      outOfMemory(*c));
}

RQLCLI_API SQLRETURN SQLConnectProcedureSession(SQLHDBC hdbc) noexcept {
  return onConnection(hdbc, [&](const std::shared_ptr<Connection>& c) -> SQLRETURN {
    // Both procedure-session entry points refuse an already connected handle with 08002, as
    // SQLConnect does.
    if (connected(*c)) return cliFail(*c, "08002", kSqlcodeCliError, "the connection is already connected");
    return spiProcedureSession(*c, hdbc);
  });
}

RQLCLI_API SQLRETURN SQLConnectTableOwnerSession(SQLHDBC hdbc, SQLCHAR* szSchema, SQLSMALLINT cbSchema,
                                                 SQLCHAR* szTable, SQLSMALLINT cbTable) noexcept {
  return onConnection(hdbc, [&](const std::shared_ptr<Connection>& c) -> SQLRETURN {
    if (connected(*c)) return cliFail(*c, "08002", kSqlcodeCliError, "the connection is already connected");
    const OwnerOf table{textArg(szSchema, cbSchema), textArg(szTable, cbTable)};
    // Both the schema and the table are required. Either one empty gives HY009 before any session
    // is opened.
    if (table.schema.empty() || table.table.empty())
      return cliFail(*c, "HY009", kSqlcodeCliError,
                     "a table owner's session needs the table's schema and name");
    return spiProcedureSession(*c, hdbc, &table);
  });
}

RQLCLI_API SQLRETURN SQLDisconnect(SQLHDBC hdbc) noexcept {
  return onConnection(hdbc, [&](const std::shared_ptr<Connection>& c) -> SQLRETURN {
    if (!connected(*c)) return notConnected(*c);
    // Statements of the connection go with it; an open transaction is rolled back.
    for (SQLHANDLE h : handlesOf(Object::Kind::stmt, hdbc)) unregister(h);
    if (c->spi) spiDisconnect(*c);
    forgetPrepared(*c);
    PQfinish(c->pg);
    c->pg = nullptr;
    c->lost = false;
    c->procedureSession = false;
    // Locator values belong to the closed session. After this, binding an old locator as a
    // parameter fails in convertIn with 0F001 and -423.
    c->locators.clear();
    return SQL_SUCCESS;
  });
}

RQLCLI_API SQLRETURN SQLSetConnectOption(SQLHDBC hdbc, SQLUSMALLINT fOption, SQLUINTEGER vParam) noexcept {
  return onConnection(hdbc, [&](const std::shared_ptr<Connection>& c) -> SQLRETURN {
    switch (fOption) {
      case SQL_AUTOCOMMIT: {
        // Any value other than SQL_AUTOCOMMIT_OFF turns autocommit on.
        bool on = vParam != SQL_AUTOCOMMIT_OFF;
        // Turning autocommit on ends an open transaction with a commit.
        if (on && !c->autocommit && c->pg && !c->lost) {
          SQLRETURN rc = endTransaction(*c, *c, SQL_COMMIT);
          if (rc != SQL_SUCCESS) return rc;
        }
        c->autocommit = on;
        return SQL_SUCCESS;
      }
      case SQL_ACCESS_MODE:
        // Any value other than SQL_MODE_READ_ONLY means read-write. The setting is only marked
        // pending here, not sent.
        c->readOnly = vParam == SQL_MODE_READ_ONLY;
        c->settingsPending = true;
        return SQL_SUCCESS;
      case SQL_TXN_ISOLATION:
        // Only the four standard isolation levels are accepted. Any other value leaves the current
        // one unchanged.
        if (vParam != SQL_TXN_READ_UNCOMMITTED && vParam != SQL_TXN_READ_COMMITTED &&
            vParam != SQL_TXN_REPEATABLE_READ && vParam != SQL_TXN_SERIALIZABLE)
          return cliFail(*c, "HY009", kSqlcodeCliError, "unknown isolation level " + std::to_string(vParam));
        c->isolation = vParam;
        c->settingsPending = true;
        return SQL_SUCCESS;
      case SQL_RESET_EACH_STATEMENT:
        c->resetEachStatement = vParam != 0;
        return SQL_SUCCESS;
      case SQL_ATTR_RESET_CONNECTION:
        // The value is checked before the connection state, so a wrong value gives HY024 even on
        // an unconnected handle.
        if (vParam != SQL_RESET_CONNECTION_YES)
          return cliFail(*c, "HY024", kSqlcodeCliError,
                         "the reset value must be 1 (SQL_RESET_CONNECTION_YES)");
        if (!connected(*c)) return notConnected(*c);
        return resetConnection(*c, *c);
      case SQL_LOCK_TIMEOUT:
        // Timeouts above 2000000 are refused. 0 is the value openServerSession treats as nothing
        // to set.
        if (vParam > 2000000) return cliFail(*c, "HY009", kSqlcodeCliError, "the lock timeout is too long");
        c->lockTimeout = vParam;
        c->settingsPending = true;
        return SQL_SUCCESS;
      default:
        return cliFail(*c, "HYC00", kSqlcodeCliError,
                       "connection option " + std::to_string(fOption) + " is not supported");
    }
  });
}

RQLCLI_API SQLRETURN SQLGetInfo(SQLHDBC hdbc, SQLUSMALLINT fInfoType, SQLPOINTER rgbInfoValue,
                                SQLSMALLINT cbInfoValueMax, SQLSMALLINT* pcbInfoValue) noexcept {
  return onConnection(hdbc, [&](const std::shared_ptr<Connection>& c) -> SQLRETURN {
    std::string v;
    // The item is checked before the connection state, so an unsupported item gives HY096 even
    // when not connected.
    if (fInfoType == SQL_DATABASE_NAME)
      v = c->database;
    else if (fInfoType == SQL_USER_NAME)
      v = c->user;
    else
      return cliFail(*c, "HY096", kSqlcodeCliError,
                     "information item " + std::to_string(fInfoType) + " is not supported");
    if (!connected(*c)) return notConnected(*c);
    // One byte is kept for the terminating NUL. For example, with cbInfoValueMax 5 and the value
    // "SAMPLE", room is 4, "SAMP" is copied, *pcbInfoValue is 6, and the call returns
    // SQL_SUCCESS_WITH_INFO.
    size_t room = cbInfoValueMax > 0 ? static_cast<size_t>(cbInfoValueMax) - 1 : 0;
    size_t n = std::min(room, v.size());
    // With no buffer or a size of zero, nothing is written, but the full length is still reported.
    if (rgbInfoValue && cbInfoValueMax > 0) {
      std::memcpy(rgbInfoValue, v.data(), n);
      static_cast<char*>(rgbInfoValue)[n] = '\0';
    }
    if (pcbInfoValue) *pcbInfoValue = static_cast<SQLSMALLINT>(v.size());
    return n < v.size() ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
  });
}

RQLCLI_API SQLRETURN SQLTransact(SQLHENV henv, SQLHDBC hdbc, SQLUSMALLINT fType) noexcept {
  return kmx::guard(
      [&]() -> SQLRETURN {
        // A bad completion type is recorded on the connection when one is given, otherwise on the
        // environment.
        if (fType != SQL_COMMIT && fType != SQL_ROLLBACK) {
          auto o = hdbc ? std::static_pointer_cast<Object>(lookup<Connection>(hdbc, Object::Kind::dbc))
                        : std::static_pointer_cast<Object>(lookup<Env>(henv, Object::Kind::env));
          if (!o) return SQL_INVALID_HANDLE;
          return cliFail(*o, "HY012", kSqlcodeCliError,
                         "the completion type must be commit (0) or rollback (1)");
        }
        // A non-null connection handle limits the call to that connection, and the environment
        // handle is then not looked up.
        if (hdbc != SQL_NULL_HDBC) {
          auto c = lookup<Connection>(hdbc, Object::Kind::dbc);
          if (!c) return SQL_INVALID_HANDLE;
          std::lock_guard<HandleMutex> lk(c->mu);
          c->clearDiags();
          if (!connected(*c)) return notConnected(*c);
          return endTransaction(*c, *c, fType);
        }
        auto e = lookup<Env>(henv, Object::Kind::env);
        if (!e) return SQL_INVALID_HANDLE;
        SQLRETURN rc = SQL_SUCCESS;
        // Each connection of the environment is ended under its own lock. Unconnected ones are
        // skipped.
        for (SQLHANDLE h : handlesOf(Object::Kind::dbc, henv)) {
          auto c = lookup<Connection>(h, Object::Kind::dbc);
          // A connection freed after the list was taken no longer resolves and is skipped.
          if (!c) continue;
          std::lock_guard<HandleMutex> lk(c->mu);
          if (!connected(*c)) continue;
          c->clearDiags();
          // One failure makes the result SQL_ERROR, but the remaining connections are still
          // committed or rolled back.
          if (endTransaction(*c, *c, fType) != SQL_SUCCESS) rc = SQL_ERROR;
        }
        return rc;
      },
      kError);
}

}  // extern "C"
