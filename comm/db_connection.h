// db_connection.h: DBConnection, one environment and one connection handle of the
// call-level interface, with the stored-procedure descriptor helpers, and ZVSqlStatement,
// one statement on such a connection with typed binding calls.
//
// The first DBConnection a process makes with the (database, user) constructor is the
// shared read-only one: automatic commit on, read-only access, read-uncommitted isolation
// (which the database server runs as read-committed: a reader never sees rows another
// transaction has not committed). Every later one is updatable with automatic commit off.
// Both kinds get the process's lock timeout (setLockTimeout), so that a statement that
// waits for a lock fails with SQLCODE -911 after that time instead of waiting for ever.
#ifndef KMX_COMM_DB_CONNECTION_H
#define KMX_COMM_DB_CONNECTION_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "istring.h"
#include "kmxapi.h"
#include "rqlcli.h"
#include "sqlda.h"

class ZVSqlStatement;

class KMX_API DBConnection {
 public:
  // The two kinds of (database, user) connection.
  enum class Kind { readOnly, updatable };

  // Connects with database, user and password.
  DBConnection(IString database, IString user, IString password);
  // Connects to the database (the user is only recorded) and applies the read-only or
  // updatable settings (see the file comment).
  DBConnection(IString database, IString user);
  // The same with the kind given: a server that keeps several read-only connections opens
  // the later ones with this. Afterwards the (database, user) constructor makes updatable
  // ones.
  DBConnection(IString database, IString user, Kind kind);
  // Connects to the process's default database.
  DBConnection();
  // Inside the database server, during a stored procedure's CALL: a session of the procedure's
  // own on the calling statement's database (SQLConnectProcedureSession of the call-level
  // interface), acting as the caller, with automatic commit off: its work is committed or
  // rolled back by commit() or rollBack() apart from the caller's unit of work; closed when the
  // CALL ends at the latest. rc() is nonzero (the SQLCODE) when none could be had.
  struct ProcedureSession {};
  explicit DBConnection(ProcedureSession);
  // Rolls back, disconnects and frees both handles once the last copy sharing them goes.
  ~DBConnection();
  // A copy shares the source's connection (its handles, reference-counted, so that they are
  // freed once, by the last owner) and its last result; names and flags are not copied.
  // Work not committed is rolled back when the last owner goes, not before. reConnect on
  // any owner renews the shared connection for all of them, with the settings it was
  // opened with.
  explicit DBConnection(const DBConnection* source);
  DBConnection(const DBConnection& source);
  DBConnection& operator=(const DBConnection& source);
  DBConnection& operator=(const DBConnection* source);
  // Equal when both use the same environment handle.
  bool operator==(const DBConnection& o) const noexcept {
    return getEnvironmentHandle() == o.getEnvironmentHandle();
  }
  bool operator!=(const DBConnection& o) const noexcept { return !(*this == o); }
  bool operator==(const DBConnection* o) const noexcept { return o && *this == *o; }
  bool operator!=(const DBConnection* o) const noexcept { return !(*this == o); }

  // Disconnects and connects again with the same settings, whatever state the connection
  // is in; statements allocated on the old handles are gone.
  void reConnect();
  // Reconnects only when the connection can no longer allocate a statement. Several
  // threads sharing the connection may call it after the same failure: the first one
  // reconnects, the others find the connection usable and leave it alone.
  void reConnectIfBroken();
  // Whether the connection can still allocate a statement.
  bool usable();
  // Rolls back (does nothing on the read-only connection).
  void rollBack();
  // Commits; the SQLCODE of a failure, else 0.
  short commit();
  // Gives a connection back the session it had when it was opened: work rolled back (on
  // the read-only kind, committed), every session setting, role, open cursor, prepared
  // statement, temporary table, session lock and notification of the session dropped, and the
  // connection's settings applied again, in one request to the database. False when that
  // failed (the connection should then be closed, not used again).
  bool resetSession();
  // On (true) for a connection several clients share: before each of its statements the
  // session is put back as it was opened (SQL_RESET_EACH_STATEMENT), in the same call of the
  // interface, so that nothing one client's statement changed in the session, however spelt,
  // reaches another's. False when the interface refused the option.
  bool resetBeforeEachStatement(bool on);
  // Drains the handles' diagnostics; rolls back on an error result; returns the result.
  short checkError(SQLHSTMT hstmt, short result);
  void printError(SQLHSTMT hstmt);

  short rc() const noexcept { return _rc; }
  SQLHENV getEnvironmentHandle() const noexcept { return _shared->env.load(); }
  SQLHDBC getDatabaseConnectionHandle() const noexcept { return _shared->dbc.load(); }
  int AutoCommitOff() const noexcept { return autoCommitFlagOFF; }
  int isReadOnly() const noexcept { return readOnly; }
  const IString& getDatabaseName() const noexcept { return databaseName; }

  // SQLGetInfo text (16 database name, 47 user name); empty on failure.
  IString getDatabaseInfo(unsigned short infoType);
  // The node group of schema.table into nodeGroup (at least 19 bytes): 0 found, 100 no
  // such table, negative on error. The names travel as parameters, never as SQL text.
  short getNodeGroupForTable(const char* schema, const char* table, char* nodeGroup);
  // published: these three give fixed answers and touch nothing (the request server answers
  // GETPK itself); callers rely on the answers, so they stay as they are.
  long getPKForNode(char*, char*, long*) { return -1; }
  long GetPartInfo(char*, char*, char*) { return 0; }
  void GetDBCfg(char*, short*, short*) {}

  // Stored-procedure descriptor areas; variable numbers count from 0.
  void setInputOutput(sqlda* input, sqlda* output);
  void turnOutputOff();
  void sqlsdToString(IString& out, int i);
  void sqlsdToLong(long& out, int i);
  void stringToSqlsd(const IString& s, int i);
  void longToSqlsd(long v, int i);
  void arrayToSqlsd(const char* bytes, int i);
  void blobToSqlsd(const char* bytes, int i, int length);
  void errorToSQLDA(long code, const IString* message);
  void errorToSQLDA(long code, const IString& message);
  void errorToSQLDA(long code, ZVSqlStatement& statement);

  // Seconds every (database, user) connection of the process waits for a lock; 0 waits
  // without limit. Set once at start-up, before the first connection.
  static void setLockTimeout(unsigned seconds) noexcept { lockTimeoutSeconds = seconds; }
  static unsigned lockTimeout() noexcept { return lockTimeoutSeconds; }
  // The database roles the (database, user) connections log in as: the read-only one and
  // the updatable ones; empty (the default) logs in as the process's account. Set once at
  // start-up, before the first connection.
  static void setLoginRoles(const std::string& readOnlyRole, const std::string& updatableRole);
  // A function called after every reconnect that connected again (on the reconnecting
  // thread, with no lock held): a server that lost its database server learns that it is
  // back. Null (the default): none. Set once at start-up, before the first connection.
  static void setAfterReconnect(void (*callback)()) noexcept { afterReconnect = callback; }
  // Tells the same function that a session was lost without a reconnect of its own (a pool
  // closed a connection that could not be reset, and its next client gets a new one): the
  // database server may have restarted under it.
  static void sessionLost() noexcept {
    if (void (*callback)() = afterReconnect.load()) callback();
  }

 private:
  // The connection the copies of one DBConnection share, with what reconnecting needs.
  struct Shared {
    std::atomic<SQLHENV> env{SQL_NULL_HENV};
    std::atomic<SQLHDBC> dbc{SQL_NULL_HDBC};
    std::mutex reconnectMutex;
    std::string database;   // empty: the default database
    std::string loginRole;  // empty: the process's account
    bool settings = false;  // the (database, user) settings are applied
    int32_t autoCommitFlagOFF = 0;
    ~Shared();
  };

  void connect(const char* db, const char* user, const char* password);
  void openKind(Kind kind);
  // Applies every setting of the connection's kind, also after one failed; the first
  // failure goes through checkError into _rc.
  void applySettings();
  void reConnectLocked();
  // Calls afterReconnect when the reconnect just made connected again.
  void reconnected();

  std::shared_ptr<Shared> _shared = std::make_shared<Shared>();
  short _rc = 0;
  IString databaseName;
  IString userName;
  int32_t autoCommitFlagOFF = 0;
  int32_t readOnly = 0;
  sqlda* sql_input = nullptr;
  sqlda* sql_output = nullptr;
  int32_t numberOfinputs = 0;
  int32_t numberOfoutputs = 0;
  // The database's country code and code page: kept for the configuration query, which
  // leaves them unset on this database manager.
  [[maybe_unused]] int16_t ctrycode = 0;
  [[maybe_unused]] int16_t codepage = 0;

  static std::atomic<int> autoCommitOff;
  static std::atomic<unsigned> lockTimeoutSeconds;
  static std::atomic<void (*)()> afterReconnect;
};

class KMX_API ZVSqlStatement {
 public:
  // Allocates a statement on the connection; an updatable connection's statement gets
  // the lock concurrency option.
  explicit ZVSqlStatement(DBConnection* connection);
  // Drops the statement.
  ~ZVSqlStatement();
  ZVSqlStatement(const ZVSqlStatement&) = delete;
  ZVSqlStatement& operator=(const ZVSqlStatement&) = delete;

  // Result columns: character, 32-bit integer, binary; *length holds the buffer length
  // at the call and receives the data length (-1 for null) at each fetch.
  short bindColumn(unsigned short column, char* buffer, int32_t* length);
  short bindColumn(unsigned short column, int32_t* value, int32_t* length);
  short bindBlobColumn(unsigned short column, char* buffer, int32_t* length);
  // Each fetch writes the column into the file (at most 254 characters of the name are
  // kept), replacing its contents.
  short bindFileToColumn(unsigned short column, const IString& fileName);
  // Input parameters: character with the given SQL type, character, 32-bit integer.
  short bindParameter(unsigned short number, char* buffer, int32_t* length, short sqlType);
  short bindParameter(unsigned short number, char* buffer, int32_t* length);
  short bindParameter(unsigned short number, int32_t* value, int32_t* length);
  short prepare(const IString& text);
  short executeDirect(const IString& text);
  short execute();
  short fetch();
  // Closes the cursor; the statement stays prepared and bound.
  short freeStatement();
  // The statement's next diagnostic message into text (the previous one when there is
  // none); the result of the interface's error call. Leaves the SQLCODE in pfNativeError.
  short getError(IString& text);

  SQLHSTMT handle() const noexcept { return hstmt; }
  short lastResult() const noexcept { return rc; }
  const char* sqlState() const noexcept { return szSqlState; }

  SQLHSTMT hstmt = SQL_NULL_HSTMT;
  int16_t len = 0;
  uint32_t mode = 0;
  int32_t retLen = 0;
  int32_t ind = 0;
  short rc = 0;
  char szErrorMsg[1025] = {0};
  char fn[255] = {0};
  int16_t pcbErrorMsg = 0;
  int32_t pfNativeError = 0;
  char szSqlState[6] = {0};
};

#endif
