// cli_int.h: internal records of librqlcli, shared by the files of platform/rql/cli only.
//
// Every handle names one Object in a process-wide table. A Connection owns its libpq
// connection and a mutex that every call on the connection or on one of its statements
// holds for the whole call, so threads sharing a connection are serialised.
#ifndef RQL_CLI_CLI_INT_H
#define RQL_CLI_CLI_INT_H

#include <libpq-fe.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kmxapi.h"
#include "rqlcli.h"
#include "sqlcode.h"

namespace kmx::rql::cli {

// One diagnostic record as SQLError returns it.
struct Diag {
  std::string state;  // five characters
  SQLINTEGER native;  // the SQLCODE
  std::string text;   // the whole message
};

struct Object {
  enum class Kind { env, dbc, stmt };
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  Kind kind;
  SQLHANDLE id = 0;
  std::deque<Diag> diags;
  void clearDiags() { diags.clear(); }
  void addDiag(std::string state, SQLINTEGER native, std::string text) {
    diags.push_back({std::move(state), native, std::move(text)});
  }
};

// The lock of an environment or connection. Recursive: inside the database server a procedure
// that a statement of the connection CALLs may use that same connection again on the same thread
// (the run-time's connection of the thread: an enable procedure called through it, which runs its
// own statements through it), and would otherwise wait for itself for ever.
using HandleMutex = std::recursive_mutex;

struct Env : Object {
  Env() : Object(Kind::env) {}
  HandleMutex mu;
};

// Deleter for libpq results held in smart pointers.
struct ResultFree {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// A statement text the connection prepared on the server, shared by every statement of the
// connection that prepares the same text: one prepare per connection and text.
struct PreparedText {
  std::string text;                     // the server text it was prepared from
  std::vector<Oid> paramTypes;          // as the server described them
  std::shared_ptr<PGresult> described;  // its result columns
  int users = 0;                        // steps that hold its name now
  uint64_t lastUse = 0;                 // for dropping the least recently used unheld one
  bool current = true;                  // still found by its text (else dropped when unheld)
  bool onServer = true;                 // false once the server dropped it (26000)
};

struct Connection : Object {
  Connection() : Object(Kind::dbc) {}
  ~Connection() override;
  SQLHENV env = 0;
  HandleMutex mu;  // held by every call on this connection and its statements
  PGconn* pg = nullptr;
  bool spi = false;     // inside the database server: the session it runs in (spi_driver.h), pg unset
  std::string spiRole;  // in the session: the role whose rights every request has ("": the session's)
  bool lost = false;    // the server connection broke; later calls answer SQL_INVALID_HANDLE
  bool procedureSession = false;  // a stored procedure's session of its own (SQLConnectProcedureSession)
  bool autocommit = true;
  bool readOnly = false;
  SQLUINTEGER isolation = SQL_TXN_READ_COMMITTED;
  SQLUINTEGER lockTimeout = 0;      // seconds, 0 = no limit
  bool settingsPending = false;     // session settings not yet sent to the server
  bool resetEachStatement = false;  // SQL_RESET_EACH_STATEMENT
  std::string database;             // as the caller named it (upper case)
  std::string user;                 // authorization id (upper case)
  uint64_t preparedSeq = 0;
  std::map<std::string, PreparedText> prepared;       // by server name
  std::map<std::string, std::string> preparedNameOf;  // server name by text (current ones only)
  std::vector<Diag> warnings;                         // server warnings of the statement running now
  std::map<SQLINTEGER, std::string> locators;         // large-object values by locator number
  SQLINTEGER nextLocator = 1;
};

struct BoundCol {
  SQLSMALLINT ctype = SQL_C_CHAR;
  SQLPOINTER buf = nullptr;
  SQLINTEGER cap = 0;
  SQLINTEGER* len = nullptr;
  // file binding
  bool toFile = false;
  SQLCHAR* fileName = nullptr;
  SQLSMALLINT* fileNameLength = nullptr;
  SQLUINTEGER* fileOptions = nullptr;
  SQLSMALLINT maxFileNameLength = 0;
  SQLINTEGER* stringLength = nullptr;
  SQLINTEGER* indicator = nullptr;
};

struct BoundParam {
  SQLSMALLINT ctype = SQL_C_CHAR;
  SQLSMALLINT sqltype = SQL_CHAR;
  SQLUINTEGER colDef = 0;
  SQLPOINTER buf = nullptr;
  SQLINTEGER cap = 0;  // buffer length, -1 when unknown (SQLSetParam)
  SQLINTEGER* len = nullptr;
  // file binding
  bool fromFile = false;
  SQLCHAR* fileName = nullptr;
  SQLSMALLINT* fileNameLength = nullptr;
  SQLSMALLINT maxFileNameLength = 0;
  SQLINTEGER* indicator = nullptr;
};

// One server statement that carries out (part of) the caller's statement.
struct Step {
  std::string sql;     // PostgreSQL text with $n markers
  int firstParam = 0;  // index of its $1 among the caller's parameters
  int paramCount = 0;
  std::string prepared;  // server-side prepared name, empty when run unnamed
};

struct Statement : Object {
  Statement() : Object(Kind::stmt) {}
  SQLHDBC dbc = 0;
  bool prepared = false;
  bool freeLocator = false;                   // the statement is "FREE LOCATOR ?"
  bool isCommit = false, isRollback = false;  // COMMIT or ROLLBACK sent as text
  bool isSavepoint = false;                   // SAVEPOINT, RELEASE SAVEPOINT or ROLLBACK TO SAVEPOINT
  std::string text;                           // the caller's statement
  std::vector<Step> steps;
  int paramCount = 0;
  std::vector<Oid> paramTypes;          // of a prepared single step, else empty
  std::shared_ptr<PGresult> described;  // result columns of a prepared statement, before execute
  std::map<int, BoundCol> cols;
  std::map<int, BoundParam> params;
  Result result;  // the rows of the last execute
  int row = -1;   // current row of result
  SQLINTEGER rowCount = -1;
  std::map<int, size_t> getDataOffset;  // bytes already returned by SQLGetData per column
};

// The parameter values of one server request as libpq takes them: pointers into values
// (null for a null value), lengths and formats (1 binary, 0 text). values absent: none.
struct ParamArrays {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  ParamArrays(const std::vector<std::string>* v, const std::vector<int>* nulls,
              const std::vector<int>* binary) {
    const size_t n = v ? v->size() : 0;
    values.resize(n);
    lengths.resize(n);
    formats.resize(n);
    for (size_t i = 0; i < n; ++i) {
      values[i] = (*nulls)[i] ? nullptr : (*v)[i].c_str();
      lengths[i] = static_cast<int>((*v)[i].size());
      formats[i] = (*binary)[i];
    }
  }
};

// ---- cli.cpp: handles and diagnostics ----
// Enters o into the handle table; returns its new handle (never reused).
SQLHANDLE registerObject(std::shared_ptr<Object> o);
// The object of handle h when it is of kind k, else null.
std::shared_ptr<Object> lookupObject(SQLHANDLE h, Object::Kind k);
template <typename T>
std::shared_ptr<T> lookup(SQLHANDLE h, Object::Kind k) {
  return std::static_pointer_cast<T>(lookupObject(h, k));
}
// Removes handle h from the table; the object goes when its last user lets it go.
void unregister(SQLHANDLE h);
// The handles of kind k (statements or connections) whose parent is parent.
std::vector<SQLHANDLE> handlesOf(Object::Kind k, SQLHANDLE parent);

// A statement together with its connection, the connection's mutex held.
struct StmtLock {
  std::shared_ptr<Statement> s;
  std::shared_ptr<Connection> c;
  std::unique_lock<HandleMutex> lk;
  explicit operator bool() const { return s && c; }
};
// The statement h and its connection, locked; empty when h is no statement.
StmtLock lockStmt(SQLHSTMT h);
// The start of every statement function but SQLError: lockStmt, then the diagnostics of the
// statement's previous call dropped.
StmtLock enterStmt(SQLHSTMT h);

// Records a diagnostic of our own on o; returns SQL_ERROR.
SQLRETURN cliFail(Object& o, const char* state, int sqlcode, const std::string& text);
// Records the server's error of r (or of the connection) on o; stmt is the statement that failed.
void serverDiag(Object& o, Connection& c, const PGresult* r, std::string_view stmt);
// Marks the connection lost when libpq reports it broken; returns whether it is.
bool checkLost(Connection& c);
// Whether the server ended the session while no transaction was open (a restart, an
// administrator's termination): its farewell and the closed socket wait to be read. Checked
// before a call sends anything, so that a lost connection is known before any request left:
// marks the connection lost, and the call answers SQL_INVALID_HANDLE having sent nothing.
bool endedWhileIdle(Connection& c);
bool connected(const Connection& c);
// 08003 on o: SQL_ERROR for a connection never made, SQL_INVALID_HANDLE for a lost one.
SQLRETURN notConnected(Object& o);
SQLRETURN lostConnection(Object& o);
// A caller's text argument of length len (SQL_NTS or negative: up to its NUL); "" for null.
std::string textArg(const SQLCHAR* p, SQLINTEGER len);

// The exception edge: every entry runs its work under kmx::guard (include/kmxapi.h); these are
// its answers. An entry that holds a handle's lock when its work fails records a diagnostic
// there; the others only return SQL_ERROR.
// SQL_ERROR, no diagnostic (no handle is held).
inline constexpr auto kError = [](const std::exception*) noexcept -> SQLRETURN { return SQL_ERROR; };
// HY001 "out of memory" on o (locked by the caller): the work only allocated.
inline auto outOfMemory(Object& o) noexcept {
  return [&o](const std::exception*) noexcept -> SQLRETURN {
    kmx::guard([&] { cliFail(o, "HY001", kmx::rql::kSqlcodeCliError, "out of memory"); });
    return SQL_ERROR;
  };
}
// HY000 on o (locked by the caller): doing, then what the exception says.
inline auto failedTo(Object& o, const char* doing) noexcept {
  return [&o, doing](const std::exception* e) noexcept -> SQLRETURN {
    kmx::guard([&] {
      cliFail(o, "HY000", kmx::rql::kSqlcodeCliError,
              std::string(doing) + (e ? e->what() : "unknown failure"));
    });
    return SQL_ERROR;
  };
}

// Runs the work of a statement function under kmx::guard: work(l) with the statement h and its
// connection locked (l) and the statement's previous diagnostics dropped. SQL_INVALID_HANDLE when
// h is no statement; SQL_ERROR when the work throws.
template <typename Work>
SQLRETURN onStmt(SQLHSTMT h, Work&& work) noexcept {
  return kmx::guard(
      [&]() -> SQLRETURN {
        StmtLock l = enterStmt(h);
        if (!l) return SQL_INVALID_HANDLE;
        return work(l);
      },
      kError);
}

// The same for an environment or connection function: work(o) with the handle h of kind k (type
// T) locked and its previous diagnostics dropped.
template <typename T, typename Work>
SQLRETURN onHandle(SQLHANDLE h, Object::Kind k, Work&& work) noexcept {
  return kmx::guard(
      [&]() -> SQLRETURN {
        auto o = lookup<T>(h, k);
        if (!o) return SQL_INVALID_HANDLE;
        std::lock_guard<HandleMutex> lk(o->mu);
        o->clearDiags();
        return work(o);
      },
      kError);
}
template <typename Work>
SQLRETURN onConnection(SQLHDBC h, Work&& work) noexcept {
  return onHandle<Connection>(h, Object::Kind::dbc, std::forward<Work>(work));
}

// ---- connect.cpp ----
// Opens c's libpq connection to the database dbUpper of the current instance over its socket, logged
// in as userUpper (the server authenticates this process's account); SQL_ERROR with a diag on c.
SQLRETURN openServerSession(Connection& c, const std::string& dbUpper, const std::string& userUpper,
                            const char* application);
// The name of this process's operating-system account.
std::string osUserName();

// ---- run.cpp: running statements ----
// Ends the connection's transaction (SQL_COMMIT or SQL_ROLLBACK). Locators end with it.
SQLRETURN endTransaction(Connection& c, Object& o, SQLUSMALLINT type);
// SQL_ATTR_RESET_CONNECTION: the unit of work rolled back and the session put back as it was
// opened, with the connection's settings, in one request.
SQLRETURN resetConnection(Connection& c, Object& o);
// Drops the statement's result rows.
void closeCursor(Statement& s);
// Lets go of the statement's server-side prepared statements: the connection keeps them for
// the next statement of the same text, up to a limit of unheld ones.
void deallocate(Statement& s, Connection& c);
// Forgets every prepared statement of the connection (the session is gone or new).
void forgetPrepared(Connection& c);
// Translates the caller's statement into steps. False with a diag on a bad statement.
bool translate(Statement& s, std::string_view text);
// Prepares a single-step statement on the server and describes it.
SQLRETURN prepareOnServer(Statement& s, Connection& c);
// Runs the statement with its bound parameters; its rows go to s.result.
SQLRETURN execute(Statement& s, Connection& c);

// ---- locator.cpp: locators and file binding ----
bool isLocatorType(SQLSMALLINT ctype);
// 0F001 -423 on o: loc is no valid locator.
SQLRETURN invalidLocator(Object& o, SQLINTEGER loc);
// A new locator of the connection standing for value.
SQLINTEGER newLocator(Connection& c, std::string value);
// Writes a column value into the file bound to it.
SQLRETURN writeBoundFile(Statement& s, const BoundCol& b, const char* value, int len, bool isNull, Oid oid,
                         int format);

// ---- sqltext.cpp ----
// Replaces each ? parameter marker outside literals, quoted names, comments and
// dollar-quoted bodies with $1, $2, ...; returns the number of markers in *count.
std::string numberMarkers(std::string_view sql, int* count);
// True when the statement is "FREE LOCATOR ?" (any case and spacing).
bool isFreeLocator(std::string_view sql);
// The first word of the statement in upper case.
std::string firstWord(std::string_view sql);

// ---- convert.cpp ----
// Converts one server value of type oid into the caller's C buffer: text format, or for format 1
// (a bytea column of the in-server driver) the value's raw bytes.
// Returns SQL_SUCCESS, SQL_SUCCESS_WITH_INFO (truncated; a diag is added to d) or
// SQL_ERROR (diag added). offset: bytes of a character or binary value already
// returned by earlier calls; *consumed receives how many bytes this call returned.
SQLRETURN convertOut(Object& d, const char* value, int valueLen, bool isNull, Oid oid, int format,
                     SQLSMALLINT ctype, SQLPOINTER buf, SQLINTEGER cap, SQLINTEGER* lenOut, size_t offset,
                     size_t* consumed);
// The bytes of a bytea value in text (hex) format, or in binary format (format 1) as they stand.
std::string decodeBytea(const char* value, int len, int format);
// Converts a bound parameter's current value to the text or binary form the server
// takes. *isNull, *binary receive the form. Returns false with a diag on bad input.
bool convertIn(Object& d, const BoundParam& p, Oid serverType, std::string* out, bool* isNull, bool* binary,
               Connection& c);
// The file name of a file-bound parameter or column (NUL-terminated when the length is
// absent or SQL_NTS), at most maxLen bytes.
std::string fileNameOf(const SQLCHAR* name, const SQLSMALLINT* nameLen, SQLSMALLINT maxLen);
// The SQL type, column size and scale reported for a server type.
void describeType(Oid oid, int typmod, SQLSMALLINT* sqlType, SQLUINTEGER* colDef, SQLSMALLINT* scale);

constexpr Oid kOidBool = 16, kOidBytea = 17, kOidInt8 = 20, kOidInt2 = 21, kOidInt4 = 23, kOidText = 25,
              kOidFloat4 = 700, kOidFloat8 = 701, kOidBpchar = 1042, kOidVarchar = 1043, kOidDate = 1082,
              kOidTime = 1083, kOidTimestamp = 1114, kOidTimestampTz = 1184, kOidNumeric = 1700,
              kVoidOid = 2278;

}  // namespace kmx::rql::cli

#endif
