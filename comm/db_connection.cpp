// db_connection.cpp: DBConnection (connect, settings, reconnect, transactions, errors,
// catalog query, descriptor helpers) and ZVSqlStatement.
//
// Divided into: connecting, transactions and errors, queries, descriptor areas,
// ZVSqlStatement.
#include "db_connection.h"

#include <algorithm>
#include <cstring>
#include <string>

// Process-wide counter read by the (database, user) constructor: its exchange returns 0 only to
// the first caller, which gets the read-only kind. The Kind constructor also sets it to 1, so
// later two-argument connections are updatable even when no read-only one was opened.
std::atomic<int> DBConnection::autoCommitOff{0};
// Read by applySettings at each open and reconnect; 0 skips the lock-timeout option entirely.
std::atomic<unsigned> DBConnection::lockTimeoutSeconds{0};
// Loaded by reconnected() and sessionLost(); an atomic pointer, so it can be read from any thread
// without a lock.
std::atomic<void (*)()> DBConnection::afterReconnect{nullptr};

namespace {

// Function-local statics, built on first use. openKind copies the chosen role into
// Shared::loginRole, so a reconnect logs in with the role in force at open time even if
// setLoginRoles changes it later.
std::string& readOnlyLoginRole() {
  static std::string r;
  return r;
}
std::string& updatableLoginRole() {
  static std::string r;
  return r;
}

// Casts away const because the call-level functions take non-const SQLCHAR*; the pointer is valid
// only while s lives unchanged.
SQLCHAR* text(const IString& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }

}  // namespace

// ---- connecting -----------------------------------------------------------------------------

DBConnection::Shared::~Shared() {
  // Runs when the last shared_ptr owner goes, after the DBConnection destructor has rolled back;
  // each atomic handle is loaded once.
  const SQLHENV e = env;
  const SQLHDBC d = dbc;
  if (d != SQL_NULL_HDBC) {
    SQLDisconnect(d);
    SQLFreeConnect(d);
  }
  if (e != SQL_NULL_HENV) SQLFreeEnv(e);
}

// Records the database (empty for null) in Shared so reConnectLocked can reuse it. Each handle is
// stored in Shared even when its allocation fails, so ~Shared frees whatever was obtained.
// Failures go into _rc through checkError; a null argument is passed with length 0.
void DBConnection::connect(const char* db, const char* user, const char* password) {
  _shared->database = db ? db : "";
  SQLHENV env = SQL_NULL_HENV;
  short r = SQLAllocEnv(&env);
  _shared->env = env;
  if (r != SQL_SUCCESS) {
    _rc = checkError(SQL_NULL_HSTMT, r);
    return;
  }
  SQLHDBC dbc = SQL_NULL_HDBC;
  r = SQLAllocConnect(env, &dbc);
  _shared->dbc = dbc;
  if (r != SQL_SUCCESS) {
    _rc = checkError(SQL_NULL_HSTMT, r);
    return;
  }
  r = SQLConnect(dbc, reinterpret_cast<SQLCHAR*>(const_cast<char*>(db)), db ? SQL_NTS : 0,
                 reinterpret_cast<SQLCHAR*>(const_cast<char*>(user)), user ? SQL_NTS : 0,
                 reinterpret_cast<SQLCHAR*>(const_cast<char*>(password)), password ? SQL_NTS : 0);
  if (r != SQL_SUCCESS) _rc = checkError(SQL_NULL_HSTMT, r);
}

DBConnection::DBConnection(IString database, IString user, IString password)
    : databaseName(std::move(database)), userName(std::move(user)) {
  connect(databaseName.c_str(), userName.c_str(), password.c_str());
  if (_rc != 0) return;
  // The commit's result is ignored; a connect failure has already returned with _rc set.
  SQLTransact(getEnvironmentHandle(), getDatabaseConnectionHandle(), SQL_COMMIT);
}

void DBConnection::setLoginRoles(const std::string& readOnlyRole, const std::string& updatableRole) {
  readOnlyLoginRole() = readOnlyRole;
  updatableLoginRole() = updatableRole;
}

// Example: the first such constructor in the process sees exchange return 0 and opens readOnly;
// every later one sees 1 and opens updatable.
DBConnection::DBConnection(IString database, IString user)
    : databaseName(std::move(database)), userName(std::move(user)) {
  // The first such connection of the process is the shared read-only one.
  openKind(autoCommitOff.exchange(1) == 0 ? Kind::readOnly : Kind::updatable);
}

DBConnection::DBConnection(IString database, IString user, Kind kind)
    : databaseName(std::move(database)), userName(std::move(user)) {
  autoCommitOff = 1;
  openKind(kind);
}

// The login role is passed as the user, with no password; an empty role becomes nullptr. The flag
// must reach Shared before applySettings, which reads only the shared copy, and settings = true is
// what lets resetSession and reConnectLocked apply the settings again.
void DBConnection::openKind(Kind kind) {
  const bool ro = kind == Kind::readOnly;
  _shared->loginRole = ro ? readOnlyLoginRole() : updatableLoginRole();
  const std::string& role = _shared->loginRole;
  connect(databaseName.c_str(), role.empty() ? nullptr : role.c_str(), nullptr);
  if (_rc != 0) return;
  autoCommitFlagOFF = ro ? 0 : 1;
  readOnly = ro ? 1 : 0;
  _shared->settings = true;
  _shared->autoCommitFlagOFF = autoCommitFlagOFF;
  applySettings();
  SQLTransact(getEnvironmentHandle(), getDatabaseConnectionHandle(), SQL_COMMIT);
}

DBConnection::DBConnection() { connect(nullptr, nullptr, nullptr); }

// Automatic commit is switched off before the session connects. settings stays false, so
// resetSession refuses this connection and a reconnect applies no settings.
DBConnection::DBConnection(ProcedureSession) {
  SQLHENV env = SQL_NULL_HENV;
  short r = SQLAllocEnv(&env);
  _shared->env = env;
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (r == SQL_SUCCESS) r = SQLAllocConnect(env, &dbc);
  _shared->dbc = dbc;
  if (r == SQL_SUCCESS) r = SQLSetConnectOption(dbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
  if (r == SQL_SUCCESS) r = SQLConnectProcedureSession(dbc);
  if (r != SQL_SUCCESS) {
    // The SQLCODE of the refusal (-30081 outside a CALL, -551 for a caller the session may not
    // act as), so that the caller can say what went wrong.
    SQLCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    SQLError(env, dbc, SQL_NULL_HSTMT, state, &native, nullptr, 0, &len);
    // Only a negative native code that fits a short is kept: -551 gives _rc -551, while 0 (no
    // diagnostic), a positive code or -40000 gives -1.
    _rc = native < 0 && native >= -32768 ? static_cast<short>(native) : -1;
    return;
  }
  autoCommitFlagOFF = 1;
  _shared->autoCommitFlagOFF = 1;
}

// A null source leaves this object with its own empty Shared (null handles) and _rc 0. Names,
// flags and descriptor pointers are never copied, so isReadOnly() and AutoCommitOff() of a copy
// read 0.
DBConnection::DBConnection(const DBConnection* source) {
  if (source) {
    _shared = source->_shared;
    _rc = source->_rc;
  }
}

DBConnection::DBConnection(const DBConnection& source) : DBConnection(&source) {}

DBConnection& DBConnection::operator=(const DBConnection& source) { return *this = &source; }

DBConnection& DBConnection::operator=(const DBConnection* source) {
  // Nothing changes for a null source, self-assignment or a copy already sharing the connection.
  // Dropping the last owner lets ~Shared disconnect and free the old handles once _shared is
  // replaced.
  if (!source || source == this || source->_shared == _shared) return *this;
  // This object's own connection goes as the destructor would let it go.
  if (_shared.use_count() == 1) rollBack();
  _shared = source->_shared;
  _rc = source->_rc;
  return *this;
}

// Every option is tried even after one fails; only the first failing result is kept. Example: if
// the access mode and then the isolation level both fail, first holds the access-mode result and
// checkError runs once.
void DBConnection::applySettings() {
  const SQLHDBC dbc = getDatabaseConnectionHandle();
  short first = SQL_SUCCESS;
  auto apply = [&](SQLUSMALLINT option, SQLUINTEGER value) {
    const short r = SQLSetConnectOption(dbc, option, value);
    if (r != SQL_SUCCESS && first == SQL_SUCCESS) first = r;
  };
  if (_shared->autoCommitFlagOFF == 1) {
    apply(SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
  } else {
    apply(SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON);
    apply(SQL_ACCESS_MODE, SQL_MODE_READ_ONLY);
    apply(SQL_TXN_ISOLATION, SQL_TXN_READ_UNCOMMITTED);
  }
  const unsigned timeout = lockTimeoutSeconds;
  if (timeout > 0) apply(SQL_LOCK_TIMEOUT, timeout);
  // checkError returns SQL_SUCCESS_WITH_INFO unchanged, so an option accepted with a warning also
  // leaves _rc nonzero, and resetSession then returns false.
  if (first != SQL_SUCCESS) _rc = checkError(SQL_NULL_HSTMT, first);
}

// Copies return early; the handles themselves are freed by ~Shared when _shared is destroyed after
// this body.
DBConnection::~DBConnection() {
  // The last owner rolls back what was not committed; the handles go with the shared part.
  if (_shared.use_count() != 1) return;
  const SQLHDBC dbc = getDatabaseConnectionHandle();
  if (dbc != SQL_NULL_HDBC) {
    short r = SQLTransact(getEnvironmentHandle(), dbc, SQL_ROLLBACK);
    if (r != SQL_SUCCESS) _rc = checkError(SQL_NULL_HSTMT, r);
  }
}

bool DBConnection::resetSession() {
  const SQLHENV env = getEnvironmentHandle();
  const SQLHDBC dbc = getDatabaseConnectionHandle();
  // Connections opened without the kind settings (password, default or procedure-session
  // constructors) are refused here.
  if (dbc == SQL_NULL_HDBC || !_shared->settings) return false;
  // The read-only kind commits, as its last user leaving does; nothing it ran can write (it
  // runs with automatic commit: there is seldom anything to commit, and then no request).
  if (readOnly && SQLTransact(env, dbc, SQL_COMMIT) != SQL_SUCCESS) return false;
  // The connection's characteristics are set first: the reset below gives them to the session.
  if (SQLSetConnectOption(dbc, SQL_ACCESS_MODE, SQL_MODE_READ_WRITE) != SQL_SUCCESS) return false;
  // Cleared so that only a failure from this applySettings makes the check below fail.
  // applySettings sets read-only access again only on the read-only kind; the updatable kind keeps
  // the read-write mode just set.
  _rc = 0;
  applySettings();
  if (_rc != 0) return false;
  // Work not committed rolled back, the session put back as it was opened and given the
  // connection's settings: one request to the database.
  return SQLSetConnectOption(dbc, SQL_ATTR_RESET_CONNECTION, SQL_RESET_CONNECTION_YES) == SQL_SUCCESS;
}

bool DBConnection::resetBeforeEachStatement(bool on) {
  const SQLHDBC dbc = getDatabaseConnectionHandle();
  return dbc != SQL_NULL_HDBC &&
         SQLSetConnectOption(dbc, SQL_RESET_EACH_STATEMENT, on ? 1 : 0) == SQL_SUCCESS;
}

// A probe that sends no SQL: it allocates a statement and drops it at once.
bool DBConnection::usable() {
  SQLHSTMT s = SQL_NULL_HSTMT;
  if (SQLAllocStmt(getDatabaseConnectionHandle(), &s) != SQL_SUCCESS) return false;
  SQLFreeStmt(s, SQL_DROP);
  return true;
}

// The mutex is released before reconnected() runs, so a callback that reconnects or uses this
// connection does not try to lock the same non-recursive mutex again.
void DBConnection::reConnect() {
  {
    std::lock_guard<std::mutex> g(_shared->reconnectMutex);
    reConnectLocked();
  }
  reconnected();
}

void DBConnection::reConnectIfBroken() {
  {
    std::lock_guard<std::mutex> g(_shared->reconnectMutex);
    // Another thread sharing this connection may have renewed it after the same failure.
    if (usable()) return;
    reConnectLocked();
  }
  reconnected();
}

// Uses this object's _rc as left by reConnectLocked; other copies keep their own _rc values.
void DBConnection::reconnected() {
  void (*callback)() = afterReconnect.load();
  if (callback != nullptr && _rc == 0) callback();
}

// Frees the old handles unconditionally, so statements allocated on them become invalid.
// Allocation failures do not stop the sequence: the connect is still tried and the error kept in
// _rc. The new handles are stored in Shared, so every copy sees them through the atomic loads.
void DBConnection::reConnectLocked() {
  Shared& sh = *_shared;
  SQLDisconnect(sh.dbc);
  SQLFreeConnect(sh.dbc);
  SQLFreeEnv(sh.env);
  sh.dbc = SQL_NULL_HDBC;
  sh.env = SQL_NULL_HENV;
  _rc = 0;
  SQLHENV env = SQL_NULL_HENV;
  short r = SQLAllocEnv(&env);
  sh.env = env;
  if (r != SQL_SUCCESS) _rc = checkError(SQL_NULL_HSTMT, r);
  SQLHDBC dbc = SQL_NULL_HDBC;
  r = SQLAllocConnect(env, &dbc);
  sh.dbc = dbc;
  if (r != SQL_SUCCESS) _rc = checkError(SQL_NULL_HSTMT, r);
  const std::string& db = sh.database;
  const std::string& role = sh.loginRole;
  r = SQLConnect(dbc, db.empty() ? nullptr : reinterpret_cast<SQLCHAR*>(const_cast<char*>(db.c_str())),
                 db.empty() ? 0 : SQL_NTS,
                 role.empty() ? nullptr : reinterpret_cast<SQLCHAR*>(const_cast<char*>(role.c_str())),
                 role.empty() ? 0 : SQL_NTS, nullptr, 0);
  if (r != SQL_SUCCESS) _rc = checkError(SQL_NULL_HSTMT, r);
  // Every setting comes back, not only automatic commit: the shared read-only connection
  // stays read-only after a reconnect.
  if (sh.settings) applySettings();
  SQLTransact(sh.env, sh.dbc, SQL_COMMIT);
}

// ---- transactions and errors ----------------------------------------------------------------

void DBConnection::rollBack() {
  // readOnly belongs to this object alone; a copy of the read-only connection has 0 here and does
  // roll back.
  if (readOnly == 1) return;
  short r = SQLTransact(getEnvironmentHandle(), getDatabaseConnectionHandle(), SQL_ROLLBACK);
  if (r != SQL_SUCCESS) _rc = checkError(SQL_NULL_HSTMT, r);
}

short DBConnection::commit() {
  short r = SQLTransact(getEnvironmentHandle(), getDatabaseConnectionHandle(), SQL_COMMIT);
  if (r != SQL_SUCCESS) {
    _rc = checkError(SQL_NULL_HSTMT, r);
    // checkError never yields 0 for a result other than SQL_SUCCESS, so a warning result such as
    // SQL_SUCCESS_WITH_INFO is also returned as nonzero; the -1 fallback only guarantees that.
    return _rc != 0 ? _rc : -1;
  }
  return 0;
}

void DBConnection::printError(SQLHSTMT hstmt) {
  SQLCHAR state[6];
  SQLINTEGER native = 0;
  SQLCHAR msg[1025];
  SQLSMALLINT len = 0;
  // Bounded: a handle that kept answering would otherwise hold the caller for ever.
  for (int i = 0; i < 64; ++i)
    if (SQLError(getEnvironmentHandle(), getDatabaseConnectionHandle(), hstmt, state, &native, msg,
                 sizeof msg, &len) != SQL_SUCCESS)
      break;
}

short DBConnection::checkError(SQLHSTMT hstmt, short result) {
  printError(hstmt);
  switch (result) {
    case SQL_SUCCESS:
      _rc = 0;
      return 0;
    case SQL_SUCCESS_WITH_INFO:
    case SQL_NO_DATA_FOUND:
      return result;
    default:
      // An error result rolls back the whole connection, so uncommitted work of every owner
      // sharing it is discarded along with the failed step.
      SQLTransact(getEnvironmentHandle(), getDatabaseConnectionHandle(), SQL_ROLLBACK);
      return result;
  }
}

// ---- queries --------------------------------------------------------------------------------

IString DBConnection::getDatabaseInfo(unsigned short infoType) {
  char buf[255] = {0};
  SQLSMALLINT len = 0;
  // 254 is passed, not 255, so a truncated answer (SQL_SUCCESS_WITH_INFO) still ends at the zeroed
  // last byte.
  short r = SQLGetInfo(getDatabaseConnectionHandle(), infoType, buf, 254, &len);
  if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) return IString();
  return IString(buf);
}

short DBConnection::getNodeGroupForTable(const char* schema, const char* table, char* nodeGroup) {
  SQLHSTMT s = SQL_NULL_HSTMT;
  short r = SQLAllocStmt(getDatabaseConnectionHandle(), &s);
  if (r != SQL_SUCCESS) return r;
  // Null names become empty strings; each length variable serves both as buffer length and as
  // indicator.
  std::string sch = schema ? schema : "", tab = table ? table : "";
  SQLINTEGER schLen = static_cast<SQLINTEGER>(sch.size()), tabLen = static_cast<SQLINTEGER>(tab.size());
  // The names are parameters: a name can never change what the query does.
  static const char kQuery[] =
      "SELECT A.NGNAME FROM SYSCAT.TABLESPACES AS A,  SYSCAT.TABLES AS B WHERE B.TABSCHEMA=? AND  "
      "B.TABNAME=? AND A.TBSPACE=B.TBSPACE";
  // Room for 18 characters and a terminator; zeroed, so a shorter name stays terminated. All 19
  // bytes are copied out, so nodeGroup needs at least 19.
  char found[19] = {0};
  SQLINTEGER foundLen = 0;
  r = SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 128, 0, sch.data(), schLen, &schLen);
  if (r == SQL_SUCCESS)
    r = SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 128, 0, tab.data(), tabLen, &tabLen);
  if (r == SQL_SUCCESS) r = SQLExecDirect(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kQuery)), SQL_NTS);
  if (r == SQL_SUCCESS) r = SQLBindCol(s, 1, SQL_C_CHAR, found, sizeof found, &foundLen);
  // SQL_NO_DATA_FOUND (100) when no table matches; it is returned and nodeGroup is left untouched.
  if (r == SQL_SUCCESS) r = SQLFetch(s);
  if (r == SQL_SUCCESS && nodeGroup) std::memcpy(nodeGroup, found, sizeof found);
  SQLFreeStmt(s, SQL_CLOSE);
  SQLFreeStmt(s, SQL_DROP);
  return r;
}

// ---- descriptor areas -----------------------------------------------------------------------

namespace {

sqlvar* variable(sqlda* da, int count, int i) {
  // Indexes are checked against the count taken from sqld in setInputOutput, not against sqln.
  if (!da || i < 0 || i >= count) return nullptr;
  return &da->sqlvar[i];
}

// Copies text into a variable, stopping at its declared length (no terminator then).
void copyText(sqlvar* v, const char* s, size_t n) {
  if (!v || !v->sqldata) return;
  // A non-positive sqllen gives cap 0 and copies nothing. Example: sqllen 10, n 4 copies 4 bytes
  // and writes a terminator at [4]; n 10 copies 10 with no terminator; n 12 copies 10. The
  // indicator is then set to 0.
  const size_t cap = v->sqllen > 0 ? static_cast<size_t>(v->sqllen) : 0;
  const size_t withNul = n + 1;
  std::memcpy(v->sqldata, s, std::min(n, cap));
  if (withNul <= cap) v->sqldata[n] = '\0';
  if (v->sqlind) *v->sqlind = 0;
}

}  // namespace

void DBConnection::setInputOutput(sqlda* input, sqlda* output) {
  sql_input = input;
  sql_output = output;
  // A null area counts as zero variables, so every helper on it does nothing. Every output
  // indicator is then reset by turnOutputOff.
  numberOfinputs = input ? input->sqld : 0;
  numberOfoutputs = output ? output->sqld : 0;
  turnOutputOff();
}

void DBConnection::turnOutputOff() {
  for (int i = 0; i < numberOfoutputs; ++i)
    if (sql_output->sqlvar[i].sqlind) *sql_output->sqlvar[i].sqlind = -128;
}

void DBConnection::sqlsdToString(IString& out, int i) {
  sqlvar* v = variable(sql_input, numberOfinputs, i);
  if (!v || !v->sqldata) return;
  const size_t cap = v->sqllen > 0 ? static_cast<size_t>(v->sqllen) : 0;
  // strnlen bounds the read by sqllen, so an unterminated value is taken as exactly sqllen bytes;
  // out is unchanged when the variable is missing.
  out = IString(v->sqldata, strnlen(v->sqldata, cap));
}

void DBConnection::sqlsdToLong(long& out, int i) {
  sqlvar* v = variable(sql_input, numberOfinputs, i);
  if (!v || !v->sqldata) return;
  int32_t x;
  // memcpy reads four bytes without needing alignment; the value is sign-extended into long.
  std::memcpy(&x, v->sqldata, sizeof x);
  out = x;
}

void DBConnection::stringToSqlsd(const IString& s, int i) {
  copyText(variable(sql_output, numberOfoutputs, i), s.data(), s.length());
}

void DBConnection::longToSqlsd(long value, int i) {
  sqlvar* v = variable(sql_output, numberOfoutputs, i);
  if (!v || !v->sqldata) return;
  // Only the low 32 bits are kept: with a 64-bit long, 4294967297 is stored as 1.
  const int32_t x = static_cast<int32_t>(value);
  std::memcpy(v->sqldata, &x, sizeof x);
  if (v->sqlind) *v->sqlind = 0;
}

void DBConnection::arrayToSqlsd(const char* bytes, int i) {
  sqlvar* v = variable(sql_output, numberOfoutputs, i);
  if (!v || !v->sqldata || !bytes) return;
  // Copies exactly sqllen bytes, so bytes must hold at least that many.
  if (v->sqllen > 0) std::memcpy(v->sqldata, bytes, static_cast<size_t>(v->sqllen));
  if (v->sqlind) *v->sqlind = 0;
}

void DBConnection::blobToSqlsd(const char* bytes, int i, int length) {
  sqlvar* v = variable(sql_output, numberOfoutputs, i);
  if (!v || !v->sqldata || !bytes) return;
  // When the seventh byte of sqldaid is '2', the i-th entry after the first sqln holds a four-byte
  // declared length. The data is written as a four-byte length followed by n bytes. Example:
  // declared 100, length 250 gives 100 bytes; length -5 gives 0.
  if (sql_output->sqldaid[6] == '2') {
    unsigned char* second = reinterpret_cast<unsigned char*>(&sql_output->sqlvar[sql_output->sqln + i]);
    uint32_t declared;
    std::memcpy(&declared, second, sizeof declared);
    const uint32_t n = std::min<uint32_t>(declared, static_cast<uint32_t>(std::max(length, 0)));
    std::memcpy(v->sqldata, &n, sizeof n);
    std::memcpy(v->sqldata + sizeof n, bytes, n);
    char* none = nullptr;
    std::memcpy(second + 8, &none, sizeof none);
  } else if (v->sqllen > 0) {
    std::memcpy(v->sqldata, bytes, static_cast<size_t>(v->sqllen));
  }
  if (v->sqlind) *v->sqlind = 0;
}

void DBConnection::errorToSQLDA(long code, const IString& message) {
  const int n = numberOfoutputs;
  // Writes into the last two outputs: with five outputs and code -911, variable 3 gets the message
  // and variable 4 the text "-911".
  if (n < 2) return;
  copyText(variable(sql_output, n, n - 2), message.data(), message.length());
  const std::string num = std::to_string(code);
  copyText(variable(sql_output, n, n - 1), num.data(), num.size());
}

void DBConnection::errorToSQLDA(long code, const IString* message) {
  errorToSQLDA(code, message ? *message : IString());
}

void DBConnection::errorToSQLDA(long code, ZVSqlStatement& statement) {
  IString m;
  statement.getError(m);
  errorToSQLDA(code, m);
}

// ---- ZVSqlStatement -------------------------------------------------------------------------

ZVSqlStatement::ZVSqlStatement(DBConnection* connection) {
  rc = SQLAllocStmt(connection->getDatabaseConnectionHandle(), &hstmt);
  // Only a connection object whose own autoCommitFlagOFF is 1 gets the lock concurrency option,
  // and copies do not carry that flag. If allocation fails, hstmt stays null and the destructor
  // skips the drop.
  if (rc == SQL_SUCCESS && connection->AutoCommitOff() == 1)
    rc = SQLSetStmtOption(hstmt, SQL_CONCURRENCY, SQL_CONCUR_LOCK);
}

ZVSqlStatement::~ZVSqlStatement() {
  if (hstmt != SQL_NULL_HSTMT) SQLFreeStmt(hstmt, SQL_DROP);
}

short ZVSqlStatement::bindColumn(unsigned short column, char* buffer, int32_t* length) {
  // *length is read as the buffer length at bind time; the same int receives each fetch's data
  // length, so it must outlive the fetches.
  return rc = SQLBindCol(hstmt, column, SQL_C_CHAR, buffer, *length, length);
}

short ZVSqlStatement::bindColumn(unsigned short column, int32_t* value, int32_t* length) {
  return rc = SQLBindCol(hstmt, column, SQL_C_LONG, value, *length, length);
}

short ZVSqlStatement::bindBlobColumn(unsigned short column, char* buffer, int32_t* length) {
  return rc = SQLBindCol(hstmt, column, SQL_C_BINARY, buffer, *length, length);
}

short ZVSqlStatement::bindFileToColumn(unsigned short column, const IString& fileName) {
  mode = SQL_FILE_OVERWRITE;
  retLen = 0;
  ind = 0;
  std::memset(fn, 0, sizeof fn);
  // At most 254 characters are kept, leaving a terminator in the zeroed fn. The members are used
  // because the interface reads and writes them at every fetch, for as long as the statement
  // lives.
  const size_t n = std::min<size_t>(fileName.length(), sizeof fn - 1);
  std::memcpy(fn, fileName.data(), n);
  len = static_cast<int16_t>(n);
  return rc = SQLBindFileToCol(hstmt, column, reinterpret_cast<SQLCHAR*>(fn), &len, &mode,
                               static_cast<SQLSMALLINT>(len + 4), &retLen, &ind);
}

short ZVSqlStatement::bindParameter(unsigned short number, char* buffer, int32_t* length, short sqlType) {
  // *length gives the column size at bind time and serves as the indicator at each execute.
  return rc = SQLBindParameter(hstmt, number, SQL_PARAM_INPUT, SQL_C_CHAR, sqlType,
                               static_cast<SQLUINTEGER>(*length), 0, buffer, *length, length);
}

short ZVSqlStatement::bindParameter(unsigned short number, char* buffer, int32_t* length) {
  return bindParameter(number, buffer, length, SQL_CHAR);
}

short ZVSqlStatement::bindParameter(unsigned short number, int32_t* value, int32_t* length) {
  return rc = SQLBindParameter(hstmt, number, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER,
                               static_cast<SQLUINTEGER>(*length), 0, value, *length, length);
}

short ZVSqlStatement::prepare(const IString& t) {
  return rc = SQLPrepare(hstmt, text(t), static_cast<SQLINTEGER>(t.length()));
}

short ZVSqlStatement::executeDirect(const IString& t) {
  return rc = SQLExecDirect(hstmt, text(t), static_cast<SQLINTEGER>(t.length()));
}

short ZVSqlStatement::execute() { return rc = SQLExecute(hstmt); }

short ZVSqlStatement::fetch() { return rc = SQLFetch(hstmt); }

// Closes the cursor only; prepare and bindings stay for another execute.
short ZVSqlStatement::freeStatement() { return rc = SQLFreeStmt(hstmt, SQL_CLOSE); }

short ZVSqlStatement::getError(IString& out) {
  SQLCHAR state[6] = {0};
  SQLINTEGER native = 0;
  SQLCHAR msg[1025] = {0};
  SQLSMALLINT msgLen = 0;
  short r = SQLError(SQL_NULL_HENV, SQL_NULL_HDBC, hstmt, state, &native, msg, sizeof msg, &msgLen);
  // Without a diagnostic the previous message stays.
  if (r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO) {
    // State and message are copied with their terminators forced; out is always set from
    // szErrorMsg, so with no new diagnostic it repeats the previous message.
    std::memcpy(szSqlState, state, sizeof szSqlState);
    szSqlState[5] = '\0';
    pfNativeError = native;
    std::memcpy(szErrorMsg, msg, sizeof szErrorMsg);
    szErrorMsg[1024] = '\0';
    pcbErrorMsg = msgLen;
  }
  out = IString(szErrorMsg);
  return r;
}
