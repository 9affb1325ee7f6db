// redist1.cpp: the redistribution driver, run inside the database server by the procedure
// _dbRedistributeSP.
//
// Per catalog of TAVOSYS.VEXOMETA: the column's triggers are saved (one row of
// TAVOSYS.REDISTRIGGERS each) and dropped; then, batch by batch, up to 50 images whose row
// lives on another node than its handle names are recorded in TAVOSYS.VEXOMAP and committed,
// the step programs save the nodes' catalog files and collect the leaving records, the
// handles are rewritten, the add step stores the arriving records, and only then the rewrite
// is committed and the delete step removes the records from the old nodes. A crash at any
// point therefore leaves each image's records under the handle its row holds (at worst also
// under the old key on the old node). At the end the triggers are recreated.
//
// Every table, column and catalog name goes into a statement only after the name checks;
// every value read from a table or passed by the caller travels as a parameter. The step
// programs are started through rql_all with one argument, never through a shell.
#include "kmxrdist.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kmxbrpc.h"
#include "kmxenv.h"
#include "kmxpath.h"
#include "kmxproc.h"
#include "kmxrdnod.h"
#include "lock_holders.h"
#include "lost_connection_int.h"
#include "nodefile.h"
#include "process.h"
#include "rqlapp.h"
#include "rqlcli.h"
#include "redist_int.h"
#include "vexo_engine.h"

namespace kmx::redist {
namespace {

constexpr char kProgram[] = "redist1";
constexpr int kBatchSize = 50;
constexpr int kStatusReadings = 20;

// The run's own sessions: the run's session and, per catalog, the session of the user table's
// owner. Each is recorded in TAVOSYS.REDISTSESSIONS (which only the extender's role and
// administrators may write) by its process id and the time it began, which together name one
// session of the server and which no other session can take: the write guard lets exactly
// these through, and a second run finds the first one's record of its own session. A row of a
// session that has ended names no session (a new one with the same process id began later).
const char* const kSessionsTable = "REDISTSESSIONS";
// Who a session is, in its own SQL: its process id and the time it began, to the microsecond,
// in UTC whatever the session's time zone.
const char* const kSessionPid =
    "SELECT CAST(pg_catalog.pg_backend_pid() AS VARCHAR(12)) FROM (VALUES(1)) AS t";
const char* const kSessionStart =
    "SELECT CAST(pg_catalog.to_char(pg_catalog.timezone('UTC', a.backend_start), 'YYYYMMDDHH24MISSUS') AS "
    "VARCHAR(32)) FROM pg_catalog.pg_stat_get_activity(pg_catalog.pg_backend_pid()) AS a";
// The tables the run put its write guard on, recorded before each guard is made: the guards that
// go once the triggers are back are these, and no other trigger of the name.
const char* const kGuardsTable = "REDISTGUARDS";

// While a catalog's column triggers are dropped, its table carries the write guard: a trigger
// before every INSERT, UPDATE, DELETE and TRUNCATE statement that refuses it at once (SQLSTATE
// 55006, "object in use"), unless the session is one of the run's own. A write accepted then
// would keep an incomplete handle, lose a replaced content or leave metadata and catalog
// records behind. The guard is committed before the drops, so it stays with them when the run
// dies, until a later run has put the triggers back. The function runs with the rights of the
// writer (it reads the writer's own session's start, which only the session's own role may
// read) and the fixed search path of every trigger function of the extender's schema; every name and operator
// in it is qualified.
constexpr char kWriteGuardTrigger[] = "kmxredistguard";
const char* const kWriteGuardFunction =
    "CREATE OR REPLACE FUNCTION TAVOSYS.KMXREDISTGUARD() RETURNS trigger LANGUAGE plpgsql SET search_path = "
    "tavosys, sysktx, pg_catalog, pg_temp AS 'BEGIN IF pg_catalog.to_regclass(''tavosys.redistsessions'') IS "
    "NOT NULL AND "
    "EXISTS "
    "(SELECT 1 FROM tavosys.redistsessions s, pg_catalog.pg_stat_get_activity(pg_catalog.pg_backend_pid()) a "
    "WHERE s.pid OPERATOR(pg_catalog.=) a.pid AND CAST(s.started AS pg_catalog.text) OPERATOR(pg_catalog.=) "
    "pg_catalog.to_char(pg_catalog.timezone(''UTC'', a.backend_start), ''YYYYMMDDHH24MISSUS'')) THEN RETURN "
    "NULL; END IF; RAISE EXCEPTION USING ERRCODE = ''55006'', MESSAGE = ''Table '' OPERATOR(pg_catalog.||) "
    "pg_catalog.upper(TG_TABLE_SCHEMA) OPERATOR(pg_catalog.||) ''.'' OPERATOR(pg_catalog.||) "
    "pg_catalog.upper(TG_TABLE_NAME) OPERATOR(pg_catalog.||) '' is being redistributed by _dbRedistributeSP: "
    "its image catalog triggers are dropped until the redistribution has completed (a redistribution that "
    "ended before it finished completes with CONTINUE); write to it after that.''; END'";

using kmx::srv::isVexoColumnName;
using kmx::srv::isVexoTableName;

// What a failed delete step names, in a normal batch and in an interrupted one alike.
const char* const kDeleteCheck = "verify that all nodes have OK status in TAVOSYS.NODESTATUS after rhandle";
const char* const kWorkTables[] = {"VEXOMAP", "NODESTATUS", "VEXOFEATURES", "REDISTRIGGERS"};
// The queue tables of the catalog monitor, in the order they are searched and rewritten.
const char* const kQueueTables[] = {"VEXOADD", "VEXOINSERT", "VEXOUPDATE", "VEXODELETE", "VEXOERROR"};

std::string trimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A catalog name as it goes into file names: an ordinary identifier or digits and letters.
bool plainCatalogName(const std::string& name) {
  if (name.empty() || name.size() > 49) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

struct Moved {
  std::string oldHandle;
  // The row's physical key as the finding query read it: the rewrite updates the row by it.
  std::string row;
  int32_t oldNode = 0;
  int32_t newNode = 0;
  bool queued = false;
};

enum Step { kSave = 1, kCollect = 2, kDelete = 3, kAdd = 4, kRestore = 5, kDropBackups = 6 };

class Driver {
 public:
  Driver(const char* nodegp, const char* instname, const char* dbname, const char* cont, int32_t* sqlcode,
         char* msg)
      : _nodegp(nodegp ? nodegp : ""),
        _instance(trimRight(instname ? instname : "")),
        _db(databaseName(dbname)),
        _cont(upper(trimRight(cont ? cont : ""))),
        _sqlcode(sqlcode),
        _msg(msg) {
    *_sqlcode = 0;
    _msg[0] = '\0';
  }
  ~Driver() {
    closeOwner();
    if (_dbc != SQL_NULL_HDBC) cliTerminate(_env, _dbc, _log);
    if (_log) std::fclose(_log);
  }

  int16_t run();

 private:
  // ---- messages and logs ----
  void message(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(_msg, 1125, format, ap);
    va_end(ap);
  }
  void log(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, format);
    vlogf(_log, format, ap);
    va_end(ap);
  }
  // The generic step failure: the message, the failing statement's SQLCODE (a commit's: the
  // connection's); false. A connection that is gone (its server process ended, or the server
  // restarted) is said to be lost, with how to finish the run; the run's own session lost, the
  // failure exit has nothing left to run its statements on.
  bool failed(const std::string& label, SQLHSTMT st = SQL_NULL_HSTMT, SQLRETURN rc = SQL_ERROR) {
    int32_t code = rc;
    SQLCHAR state[SQL_SQLSTATE_SIZE + 1] = {0};
    SQLCHAR text[SQL_MAX_MESSAGE_LENGTH + 1] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    if (SQLError(SQL_NULL_HENV, st == SQL_NULL_HSTMT ? _dbc : SQL_NULL_HDBC, st, state, &native, text,
                 sizeof text, &len) == SQL_SUCCESS) {
      code = native;
      log("%s: %s: SQLSTATE %s, SQLCODE %ld: %s\n", kProgram, label.c_str(), reinterpret_cast<char*>(state),
          static_cast<long>(native), reinterpret_cast<char*>(text));
    }
    if (code == 0) code = -1;
    *_sqlcode = code;
    // A statement that waited too long for a lock of the table it works on names the table and
    // the sessions that hold locks on it.
    const std::string holders =
        code == -911 && !_lockTable.empty()
            ? kmx::comm::lockHolders(_env, _lockTable, _dbc == _runDbc ? _runPid : _ownerPid)
            : std::string();
    if (connectionLost(native, reinterpret_cast<const char*>(state))) {
      if (_dbc == _runDbc) _runLost = true;
      message("step %s failed in program %s: %s", label.c_str(), kProgram, kLostConnectionText);
      log("%s: %s\n", kProgram, _msg);
    } else if (!holders.empty()) {
      message("step %s failed in program %s: the table %s is locked by %s", label.c_str(), kProgram,
              _lockTable.c_str(), holders.c_str());
      log("%s: %s\n", kProgram, _msg);
    } else {
      message("step %s failed in program %s", label.c_str(), kProgram);
    }
    log("%s: %s FAILED!\n", kProgram, label.c_str());
    return false;
  }

  // ---- statements ----
  // Runs text with text parameters; SQL_NO_DATA_FOUND (a searched statement that changed no
  // row) counts as success.
  bool exec(const std::string& label, const std::string& text, const std::vector<std::string>& params = {},
            SQLINTEGER* rows = nullptr) {
    Statement st(_dbc);
    SQLRETURN r = st.prepare(text);
    for (size_t i = 0; r == SQL_SUCCESS && i < params.size(); ++i)
      r = st.bindText(static_cast<SQLUSMALLINT>(i + 1), params[i]);
    if (r == SQL_SUCCESS) r = st.execute();
    if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO && r != SQL_NO_DATA_FOUND)
      return failed(label, st.h(), r);
    if (rows) {
      *rows = 0;
      if (r != SQL_NO_DATA_FOUND) SQLRowCount(st.h(), rows);
    }
    return true;
  }
  // The first column of the first row of a query, as text; *found false when there is none.
  bool queryText(const std::string& label, const std::string& text, const std::vector<std::string>& params,
                 std::string* out, bool* found) {
    Statement st(_dbc);
    SQLRETURN r = st.prepare(text);
    for (size_t i = 0; r == SQL_SUCCESS && i < params.size(); ++i)
      r = st.bindText(static_cast<SQLUSMALLINT>(i + 1), params[i]);
    if (r == SQL_SUCCESS) r = st.execute();
    if (r == SQL_SUCCESS) r = st.fetch();
    *found = r == SQL_SUCCESS;
    if (r == SQL_NO_DATA_FOUND) return true;
    if (r != SQL_SUCCESS) return failed(label, st.h(), r);
    bool isNull = false;
    r = st.getText(1, out, &isNull);
    if (r != SQL_SUCCESS) return failed(label, st.h(), r);
    if (isNull) *found = false;
    return true;
  }
  bool commit(const std::string& label) {
    const SQLRETURN r = SQLTransact(_env, _dbc, SQL_COMMIT);
    if (r != SQL_SUCCESS) return failed(label, SQL_NULL_HSTMT, r);
    return true;
  }
  void rollback() {
    SQLTransact(_env, _dbc, SQL_ROLLBACK);
    if (_owner != SQL_NULL_HDBC) SQLTransact(_env, _owner, SQL_ROLLBACK);
  }
  // ---- the user table's owner ----
  // The statements on a user's table (the search for moved images, the handles' rewrite) run
  // in a session of the procedure's own that logs in as the table's owner, never in the run's
  // session, whose login is the administrator's: the triggers and row-level policies of the
  // owner that they fire act with the owner's rights and have no other role to go back to.
  bool openOwner(const std::string& table) {
    const size_t dot = table.find('.');
    std::string schema = table.substr(0, dot), name = dot == std::string::npos ? "" : table.substr(dot + 1);
    // A table of the extender's own role (a shot catalog's table in its schema) carries no code
    // but the extender's and its administrators': its statements stay in the run's session.
    std::string owner;
    bool known = false;
    if (!queryText(
            "look up the owner of the user table",
            "SELECT CAST(pg_catalog.pg_get_userbyid(c.relowner) AS VARCHAR(128)) FROM pg_catalog.pg_class c "
            "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = LOWER(?) AND "
            "c.relname = LOWER(?)",
            {schema, name}, &owner, &known))
      return false;
    if (known && trimRight(owner) == "TAVOSYS") return true;
    if (SQLAllocConnect(_env, &_owner) != SQL_SUCCESS) {
      _owner = SQL_NULL_HDBC;
      return failed("open a session of the user table's owner");
    }
    SQLSetConnectOption(_owner, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
    if (SQLConnectTableOwnerSession(_owner, reinterpret_cast<SQLCHAR*>(schema.data()), SQL_NTS,
                                    reinterpret_cast<SQLCHAR*>(name.data()), SQL_NTS) != SQL_SUCCESS) {
      SQLCHAR state[SQL_SQLSTATE_SIZE + 1] = {0};
      SQLCHAR text[SQL_MAX_MESSAGE_LENGTH + 1] = {0};
      SQLINTEGER native = 0;
      SQLSMALLINT len = 0;
      SQLError(SQL_NULL_HENV, _owner, SQL_NULL_HSTMT, state, &native, text, sizeof text, &len);
      log("%s: open a session of the owner of %s: SQLSTATE %s, SQLCODE %ld: %s\n", kProgram, table.c_str(),
          reinterpret_cast<char*>(state), static_cast<long>(native), reinterpret_cast<char*>(text));
      SQLFreeConnect(_owner);
      _owner = SQL_NULL_HDBC;
      *_sqlcode = native != 0 ? native : -1;
      const bool lost = connectionLost(native, reinterpret_cast<char*>(state));
      message("step %s failed in program %s%s%s", "open a session of the user table's owner", kProgram,
              lost ? ": " : "", lost ? kLostConnectionText : "");
      return false;
    }
    // Its commits are durable before a delete step follows them, as the run's own; it is recorded
    // as one of the run's sessions, so that the write guard lets its rewrite pass.
    std::string got, pid, started;
    bool found = false;
    if (!asOwner([&] {
          return queryText("make the commits of the owner's session durable",
                           "SELECT CAST(set_config('synchronous_commit', 'on', false) AS VARCHAR(8)) FROM "
                           "(VALUES(1)) AS t",
                           {}, &got, &found) &&
                 sessionIdentity(&pid, &started);
        }))
      return false;
    if (!asOwner([&] { return commit("identify the owner's session"); })) return false;
    _ownerPid = pid;
    return recordSession("O", pid, started);
  }
  void closeOwner() {
    if (_owner == SQL_NULL_HDBC) return;
    SQLTransact(_env, _owner, SQL_ROLLBACK);
    SQLDisconnect(_owner);
    SQLFreeConnect(_owner);
    _owner = SQL_NULL_HDBC;
    _ownerPid.clear();
  }
  // Runs fn with the statements of the driver on the owner's session.
  template <class F>
  bool asOwner(F fn) {
    if (_owner == SQL_NULL_HDBC) return fn();  // the extender's own table
    std::swap(_dbc, _owner);
    const bool ok = fn();
    std::swap(_dbc, _owner);
    return ok;
  }
  bool commitOwner(const std::string& label) {
    if (_owner == SQL_NULL_HDBC) return true;
    const SQLRETURN r = SQLTransact(_env, _owner, SQL_COMMIT);
    if (r != SQL_SUCCESS) return failed(label, SQL_NULL_HSTMT, r);
    return true;
  }
  // The table space of TAVOSYS.<table>; *found false when the table does not exist.
  bool tableSpace(const std::string& label, const char* table, std::string* space, bool* found) {
    return queryText(label, "SELECT tbspace FROM syscat.tables WHERE tabname=? AND tabschema='TAVOSYS'",
                     {table}, space, found);
  }
  bool exists(const char* table) {
    std::string s;
    bool found = false;
    return tableSpace("look up table", table, &s, &found) && found;
  }
  void dropTable(const char* table) {
    Statement st(_dbc);
    const std::string text = std::string("DROP TABLE TAVOSYS.") + table;
    const SQLRETURN r = st.prepare(text) == SQL_SUCCESS ? st.execute() : SQL_ERROR;
    log("%s: drop tavosys.%s rc=%d\n", kProgram, table, r);
    // A failing drop leaves the transaction as it was: the statement ran in a unit of its own.
    if (r != SQL_SUCCESS) commitQuietly();
  }
  void commitQuietly() { SQLTransact(_env, _dbc, SQL_COMMIT); }
  bool createTable(const char* table);

  // The user table that the statements in the scope work on (named by a lock wait's message).
  class WorkingOn {
   public:
    WorkingOn(Driver* d, const std::string& table) : _d(d), _before(d->_lockTable) { d->_lockTable = table; }
    ~WorkingOn() { _d->_lockTable = _before; }
    WorkingOn(const WorkingOn&) = delete;
    WorkingOn& operator=(const WorkingOn&) = delete;

   private:
    Driver* _d;
    std::string _before;
  };

  // ---- the run's sessions ----
  // The current session's process id and start (kSessionPid, kSessionStart).
  bool sessionIdentity(std::string* pid, std::string* started);
  // Records a session of the run (kind "R" the run's, "O" an owner's) and commits the run's
  // session.
  bool recordSession(const char* kind, const std::string& pid, const std::string& started);
  // The run's session takes the lock that keeps two runs' checks and records apart.
  bool lockRuns(const std::string& label);
  // At either exit: the run's sessions pass no guard any more (their record goes, and the table
  // of guards with it once no guard is left).
  void forgetSessions();

  // ---- the run ----
  bool open();
  bool checkInputs();
  bool takeGuard(int16_t* rc);
  bool prepareTables();
  bool finishInterruptedBatch();
  void stopForTests();
  bool processCatalog(const std::string& table, const std::string& column, const std::string& catalog);
  bool saveTriggers(const std::string& table, const std::string& column);
  // The write guard on table, in the unit of work that drops its triggers; dropped from every
  // table once all saved triggers are back.
  bool guardWrites(const std::string& table);
  bool dropWriteGuards();
  int16_t createTriggers();
  bool findMoved(const std::string& table, const std::string& column, std::vector<Moved>* moved);
  // The handles of moved that the queue table holds; false when the queue cannot be searched.
  bool queuedHandles(const char* queue, const std::vector<Moved>& moved, std::set<std::string>* held);
  bool recordMoved(const std::vector<Moved>& moved);
  bool rewriteHandles(const std::string& table, const std::string& column, const std::vector<Moved>& moved);
  bool runBatch(const std::string& table, const std::string& column, const std::string& catalog,
                const std::vector<Moved>& moved);
  // Runs the step's program on every node; the nodes whose rql_all ended with a status other
  // than 0 go into failedNodes.
  bool runStep(Step step, const std::string& catalog, const char* flag, std::set<int>* failedNodes);
  // 0 every node reported success (the rows are deleted); 5 a node reported an error or none;
  // 7 a node still waiting after 20 readings; negative: a failing statement.
  int chkStatus(Step step, const std::set<int>& failedNodes);
  bool stepChecked(Step step, const std::string& catalog, const char* flag, const char* label,
                   bool afterSaveOrCollect);
  // Removes the catalog's backups (the save step's copies) on every node.
  bool dropBackups(const std::string& catalog);
  int16_t successExit();
  int16_t failureExit();

  std::string _nodegp, _instance, _db, _cont;
  int32_t* _sqlcode;
  char* _msg;
  FILE* _log = nullptr;
  SQLHENV _env = SQL_NULL_HENV;
  SQLHDBC _dbc = SQL_NULL_HDBC;
  SQLHDBC _owner = SQL_NULL_HDBC;  // the session of the user table's owner, while a catalog is processed
  std::string _space;
  std::vector<int> _nodes;
  bool _triggersSaved = false;
  SQLHDBC _runDbc = SQL_NULL_HDBC;  // the run's session (_dbc is the owner's inside asOwner)
  std::string _runPid, _ownerPid;   // the process ids of the run's session and the owner's
  bool _runRecorded = false;        // the run's session is in TAVOSYS.REDISTSESSIONS
  bool _runLost = false;            // the run's session is gone: nothing more can run on it
  std::string _lockTable;           // the user table the statements work on, for a lock wait's message
  std::string _nodeReport;          // "node N: " and what the failing node of the last check reported
};

bool Driver::createTable(const char* table) {
  static const std::map<std::string, std::string> ddl = {
      {"RSTATUS", "CREATE TABLE TAVOSYS.RSTATUS        (STARTED         CHAR(2)) IN %s"},
      {"REDISTRIBUTE",
       "CREATE TABLE TAVOSYS.REDISTRIBUTE        (NODEGROUP       CHAR(18),         QTABLE          "
       "CHAR(27),       "
       "  QCOLUMN         CHAR(19),         QCATNAME        CHAR(50)) IN %s"},
      {"VEXOMAP",
       "CREATE TABLE TAVOSYS.VEXOMAP        (OLD_HANDLE      TAVOSYS.RQLIMAGE,         OLD_NODE        "
       "INTEGER NOT "
       "NULL,         NEW_NODE        INTEGER NOT NULL,         VEXOTB          CHAR(2)) IN %s"},
      {"NODESTATUS",
       "CREATE TABLE TAVOSYS.NODESTATUS        (NODE            INTEGER NOT NULL,          STATUS          "
       "CHAR(240) "
       "NOT NULL DEFAULT 'WAIT') IN %s"},
      {"VEXOFEATURES",
       "CREATE TABLE TAVOSYS.VEXOFEATURES         (OLD_HANDLE      TAVOSYS.RQLIMAGE,         NEW_HANDLE      "
       "TAVOSYS.RQLIMAGE,         NEW_NODE        INTEGER NOT NULL,         FEATURE_NAME    CHAR(80),        "
       "         "
       "FEATURE_DATA    LONG VARCHAR FOR BIT DATA,         FEATURE_SIZE    INTEGER) IN %s"},
      {"REDISTRIGGERS",
       "CREATE TABLE TAVOSYS.REDISTRIGGERS        (TRCHAR          CHAR(1),         TRTEXT          "
       "CLOB(32K)) IN %s"},
      {kSessionsTable,
       "CREATE TABLE TAVOSYS.REDISTSESSIONS (KIND CHAR(1) NOT NULL, PID INTEGER NOT NULL, STARTED "
       "VARCHAR(32) "
       "NOT NULL) IN %s"},
      {kGuardsTable,
       "CREATE TABLE TAVOSYS.REDISTGUARDS (TABSCHEMA VARCHAR(128) NOT NULL, TABNAME VARCHAR(128) "
       "NOT NULL) IN %s"},
  };
  char text[800];
  std::snprintf(text, sizeof text, ddl.at(table).c_str(), _space.c_str());
  return exec(std::string("create tavosys.") + table, text);
}

bool Driver::open() {
  bool noPath = false;
  _log = openStepLog("redist.log", false, &noPath);
  if (!_log) {
    message("opening file redist.log failed in program %s", kProgram);
    return false;
  }
  log("\n redist1 entered. pid %d\n", static_cast<int>(::getpid()));
  return true;
}

// The caller's texts: the instance must be the server's own, the database the connected one,
// the node group a name. Nothing has run and no file is written when one is not.
bool Driver::checkInputs() {
  const char* own = _bestGetInstanceName();
  if (!own || _instance != own) {
    message("The instance name %s is not the instance of this database server.", _instance.c_str());
    return false;
  }
  char name[129] = {0};
  SQLSMALLINT len = 0;
  if (SQLGetInfo(_dbc, SQL_DATABASE_NAME, name, sizeof name, &len) != SQL_SUCCESS ||
      upper(trimRight(name)) != _db || _db.empty()) {
    message("The database name %s is not the connected database.", _db.c_str());
    return false;
  }
  const std::string group = trimRight(_nodegp);
  if (!group.empty() && !kmx::nbase::isOrdinaryIdentifier(group)) {
    message("The node group name %s is not valid.", group.c_str());
    return false;
  }
  // A group the catalog does not know has nothing to redistribute: refused, as the database
  // manager's own redistribution refuses it.
  std::string ng;
  bool known = false;
  if (!queryText("look up the node group", "SELECT NGNAME FROM SYSCAT.NODEGROUPDEF WHERE NGNAME = ?",
                 {upper(group)}, &ng, &known))
    return false;
  if (!known) {
    message("The node group %s does not exist.", group.c_str());
    return false;
  }
  return true;
}

bool Driver::sessionIdentity(std::string* pid, std::string* started) {
  bool found = false, known = false;
  if (!queryText("identify the session", kSessionPid, {}, pid, &found) ||
      !queryText("identify the session", kSessionStart, {}, started, &known))
    return false;
  if (!found || !known || pid->empty() || started->empty()) {
    *_sqlcode = -1;
    message("step %s failed in program %s", "identify the session", kProgram);
    return false;
  }
  return true;
}

bool Driver::recordSession(const char* kind, const std::string& pid, const std::string& started) {
  if (!exec("record a session of the run",
            std::string("INSERT INTO TAVOSYS.") + kSessionsTable + " VALUES(?, CAST(? AS INTEGER), ?)",
            {kind, pid, started}))
    return false;
  log("%s: session %s of the run (%s) recorded\n", kProgram, pid.c_str(), kind);
  return commit("record a session of the run");
}

bool Driver::lockRuns(const std::string& label) {
  // The catalog table exists while there is anything to redistribute; every run takes this lock
  // (which conflicts with itself, not with the readers of the table) in the unit of work that
  // reads and writes the record of the run's sessions.
  return exec(label, "LOCK TABLE TAVOSYS.VEXOMETA IN SHARE ROW EXCLUSIVE MODE");
}

bool Driver::takeGuard(int16_t* rc) {
  std::string got;
  bool found = false;
  // The catalog files change outside the database: a batch's delete step may only follow a
  // commit that is durable, whatever the server's default for its sessions.
  if (!queryText(
          "make the commits of the run durable",
          "SELECT CAST(set_config('synchronous_commit', 'on', false) AS VARCHAR(8)) FROM (VALUES(1)) AS t",
          {}, &got, &found))
    return false;
  std::string pid, started;
  if (!sessionIdentity(&pid, &started)) return false;
  _runPid = pid;
  // A second run started at the same moment waits here until the first has recorded its session.
  {
    const WorkingOn on(this, "TAVOSYS.VEXOMETA");
    if (!lockRuns("check if redistribute operation has already started")) return false;
  }
  // A run is under way while the session its record names is: its own record, which no other
  // session can write or stand for. A session whose start this login may not read counts as that
  // session.
  if (exists(kSessionsTable)) {
    std::string other;
    bool running = false;
    if (!queryText(
            "check if redistribute operation has already started",
            std::string("SELECT CAST(s.PID AS VARCHAR(12)) FROM TAVOSYS.") + kSessionsTable +
                " s WHERE s.KIND = 'R' AND EXISTS (SELECT 1 FROM pg_catalog.pg_stat_activity a WHERE "
                "a.pid = s.PID AND (a.backend_start IS NULL OR "
                "pg_catalog.to_char(pg_catalog.timezone('UTC', a.backend_start), 'YYYYMMDDHH24MISSUS') = "
                "CAST(s.STARTED AS VARCHAR(32))))",
            {}, &other, &running))
      return false;
    if (running) {
      rollback();
      *_sqlcode = 1;
      message("Redistribute function has already started!");
      log("%s:  %s!!! (the run of session %s)\n", kProgram, _msg, other.c_str());
      *rc = 1;
      return false;
    }
    // The rows of sessions that ended (a run that died) name nobody.
    if (!exec("forget the sessions of an earlier run", std::string("DELETE FROM TAVOSYS.") + kSessionsTable))
      return false;
  } else if (!createTable(kSessionsTable) ||
             !exec("let the write guard read the run's sessions",
                   std::string("GRANT SELECT ON TAVOSYS.") + kSessionsTable + " TO PUBLIC")) {
    return false;
  }
  std::string status;
  bool rowFound = false;
  if (exists("RSTATUS") && !queryText("check if redistribute operation has already started",
                                      "SELECT STARTED FROM TAVOSYS.RSTATUS", {}, &status, &rowFound))
    return false;
  if (!rowFound) log("%s: %s redistribute has not yet started!\n", kProgram, "check");
  if (!recordSession("R", pid, started)) return false;
  _runRecorded = true;
  if (rowFound && trimRight(status) == "Y" && _cont == "CONTINUE") {
    // The status row is there, but the session of the run that wrote it is not: that run ended
    // without reaching either exit (its server process died). This run goes on with its work;
    // its saved triggers come back first (prepareTables).
    log("%s: the previous run ended before it finished; continuing it\n", kProgram);
  } else if (rowFound && trimRight(status) == "Y") {
    // As above, without CONTINUE: the column triggers come back now, so that images inserted
    // from here on are catalogued again, and the caller is told how to finish the work.
    log("%s: the previous run ended before it finished\n", kProgram);
    int16_t trc = 0;
    if (exists("REDISTRIGGERS")) trc = createTriggers();
    log("%s: createtriggers rc=%d\n", kProgram, trc);
    if (trc != 0) return false;
    dropTable("RSTATUS");
    if (!commit("commiting changes !")) return false;
    forgetSessions();
    *_sqlcode = 1;
    message(
        "The previous redistribution ended before it finished; its triggers are restored. Run it "
        "again with CONTINUE to finish it.");
    log("%s:  %s\n", kProgram, _msg);
    *rc = 1;
    return false;
  }
  dropTable("RSTATUS");
  if (!createTable("RSTATUS")) return false;
  if (!exec("update TAVOSYS.RSTATUS to indicate that redistribution has started",
            "INSERT INTO TAVOSYS.RSTATUS VALUES(?)", {"Y"}))
    return false;
  return commit("commiting changes !");
}

bool Driver::prepareTables() {
  std::string flag = "save";
  if (_cont == "CONTINUE" && exists("REDISTRIBUTE")) {
    flag = "    ";
  } else {
    if (_cont == "CONTINUE")
      log("%s: TAVOSYS.REDISTRIBUTE does NOT exist.  Redistribute without continue!\n", kProgram);
    dropTable("REDISTRIBUTE");
    if (!createTable("REDISTRIBUTE")) return false;
  }
  // Triggers a failed run could not recreate come back first.
  if (exists("REDISTRIGGERS")) {
    if (createTriggers() != 0) return false;
  }
  if (exists("VEXOMAP") && !finishInterruptedBatch()) return false;
  for (const char* t : kWorkTables) {
    dropTable(t);
    if (!createTable(t)) return false;
  }
  if (flag == "save" && !exec("copy tavosys.vexometa into tavosys.redistribute",
                              "INSERT INTO TAVOSYS.REDISTRIBUTE       SELECT ZVNODEGROUP, ZVTable, "
                              "ZVColumn,ZVCatname FROM TAVOSYS.VEXOMETA"))
    return false;
  return commit("commiting changes !");
}

// A run that ended between the commit of a batch's handle rewrite and its delete step left the
// batch's VEXOMAP rows marked 'C': those images' records are under their new handles on the new
// nodes and still under the old handles on the old nodes. The delete step removes the old ones,
// catalog by catalog (the catalog of the column each handle names), before the work tables are
// made anew. Rows not marked belong to a batch whose rewrite was rolled back: their records
// under the old handles are the only ones, and the rows are dropped with the table.
bool Driver::finishInterruptedBatch() {
  struct Row {
    std::string handle;
    int32_t oldNode = 0, newNode = 0;
  };
  std::map<std::string, std::vector<Row>> byCatalog;
  std::vector<Row> marked;
  {
    Statement st(_dbc);
    SQLRETURN r = st.prepare(
        "SELECT CAST(old_handle AS VARCHAR(250)), old_node, new_node, vexotb FROM TAVOSYS.VEXOMAP");
    if (r == SQL_SUCCESS) r = st.execute();
    if (r != SQL_SUCCESS)
      return failed("read the rows of an interrupted batch from TAVOSYS.VEXOMAP", st.h(), r);
    while ((r = st.fetch()) == SQL_SUCCESS) {
      Row row;
      std::string tb;
      bool n1 = false, n2 = false, n3 = false, n4 = false;
      st.getText(1, &row.handle, &n1);
      st.getLong(2, &row.oldNode, &n2);
      st.getLong(3, &row.newNode, &n3);
      st.getText(4, &tb, &n4);
      if (!n1 && !n2 && !n3 && !n4 && tb.size() >= 2 && tb[1] == 'C') marked.push_back(std::move(row));
    }
  }
  if (marked.empty()) return true;
  // The catalog of each column, looked up once: the rows of a batch share a few columns.
  std::map<std::pair<std::string, std::string>, std::pair<std::string, bool>> catalogOf;
  for (Row& row : marked) {
    unsigned char user[28] = {0}, column[19] = {0};
    if (row.handle.find('\0') != std::string::npos ||
        _bestDecodeHandle(reinterpret_cast<const unsigned char*>(row.handle.c_str()), nullptr, nullptr,
                          nullptr, user, column, nullptr, nullptr, nullptr) != 0) {
      log("%s: handle %s### of an interrupted batch does not decode, skipped\n", kProgram,
          row.handle.c_str());
      continue;
    }
    const auto key =
        std::make_pair(upper(reinterpret_cast<char*>(user)), upper(reinterpret_cast<char*>(column)));
    auto known = catalogOf.find(key);
    if (known == catalogOf.end()) {
      std::string name;
      bool found = false;
      if (!queryText("look up the catalog of an interrupted batch's handle",
                     "SELECT ZVCATNAME FROM TAVOSYS.VEXOMETA WHERE ZVTABLE = ? AND ZVCOLUMN = ?",
                     {key.first, key.second}, &name, &found))
        return false;
      known = catalogOf.emplace(key, std::make_pair(trimRight(name), found)).first;
    }
    const std::string& catalog = known->second.first;
    const bool found = known->second.second;
    if (!found || !plainCatalogName(catalog)) {
      log("%s: handle %s### of an interrupted batch has no catalog, skipped\n", kProgram, row.handle.c_str());
      continue;
    }
    byCatalog[catalog].push_back(std::move(row));
  }
  if (!exists("NODESTATUS") && !createTable("NODESTATUS")) return false;
  if (!exec("reset TAVO.NODESTATUS to NULL", "DELETE FROM TAVOSYS.NODESTATUS")) return false;
  // Lists the marked rows of the catalogs [from, to) in VEXOMAP, which the delete step reads,
  // and commits.
  using Iterator = std::map<std::string, std::vector<Row>>::const_iterator;
  auto list = [&](Iterator from, Iterator to) {
    if (!exec("delete from TAVOSYS.VEXOMAP", "DELETE FROM TAVOSYS.VEXOMAP")) return false;
    for (Iterator it = from; it != to; ++it)
      for (const Row& row : it->second)
        if (!exec(
                "insert old handle, old and new node numbers into TAVOSYS.VEXOMAP",
                "INSERT INTO TAVOSYS.VEXOMAP VALUES(CAST(? AS TAVOSYS.RQLIMAGE),CAST(? AS INTEGER),CAST(? AS "
                "INTEGER),?)",
                {row.handle, std::to_string(row.oldNode), std::to_string(row.newNode), "NC"}))
          return false;
    return commit("SQLTransact");
  };
  for (Iterator it = byCatalog.begin(); it != byCatalog.end(); ++it) {
    log("%s: delete the old records of an interrupted batch of catalog %s (%zu images)\n", kProgram,
        it->first.c_str(), it->second.size());
    if (!list(it, std::next(it))) return false;
    if (!stepChecked(kDelete, it->first, nullptr, kDeleteCheck, false) || !dropBackups(it->first)) {
      // The rows of this catalog and of the ones after it stay marked for the next run.
      const std::string text = _msg;
      const int32_t code = *_sqlcode;
      list(it, byCatalog.end());
      std::snprintf(_msg, 1125, "%s", text.c_str());
      *_sqlcode = code;
      return false;
    }
  }
  if (!exec("delete from TAVOSYS.VEXOMAP", "DELETE FROM TAVOSYS.VEXOMAP")) return false;
  return commit("SQLTransact");
}

void Driver::stopForTests() {
  // Tests only: with RQLMMREDISTSTOP naming a file, the run that removes that file ends its
  // process here, as a crash between a batch's commit and its delete step would. Unset (as in
  // production), nothing happens.
  const char* flag = std::getenv("RQLMMREDISTSTOP");
  if (!flag || !*flag || ::unlink(flag) != 0) return;
  log("%s: stopped after the commit of the batch (RQLMMREDISTSTOP)\n", kProgram);
  if (_log) std::fflush(_log);
  ::raise(SIGKILL);
}

bool Driver::saveTriggers(const std::string& table, const std::string& column) {
  const std::string tname = table.substr(table.find('.') + 1);
  std::vector<std::string> names;
  {
    Statement st(_dbc);
    SQLRETURN r =
        st.prepare("SELECT triggername FROM TAVOSYS.RQLIMAGETRIGGERS where tname=? and usercolumn=?");
    if (r == SQL_SUCCESS) r = st.bindText(1, tname);
    if (r == SQL_SUCCESS) r = st.bindText(2, column);
    if (r == SQL_SUCCESS) r = st.execute();
    if (r != SQL_SUCCESS) return failed("Select trigname from TAVOSYS.RQLIMAGETRIGGERS", st.h(), r);
    while ((r = st.fetch()) == SQL_SUCCESS) {
      std::string n;
      bool isNull = false;
      if (st.getText(1, &n, &isNull) == SQL_SUCCESS && !isNull) names.push_back(trimRight(n));
    }
    if (r != SQL_NO_DATA_FOUND) return failed("Select trigname from TAVOSYS.RQLIMAGETRIGGERS", st.h(), r);
  }
  // Writers of the table are refused from the commit of the drops until the triggers are back.
  if (!guardWrites(table)) return false;
  const WorkingOn on(this, table);
  for (const std::string& full : names) {
    const std::string shortName = full.substr(full.find('.') + 1);
    log("%s: triggername=%s, trgname=%s.\n", kProgram, full.c_str(), shortName.c_str());
    if (!isVexoTableName(full)) {
      message("The trigger name %s is not valid.", full.c_str());
      *_sqlcode = -1;
      return false;
    }
    // The text is saved (exactly one row) before the trigger is dropped; any failure ends
    // the run before a handle is touched.
    SQLINTEGER rows = 0;
    if (!exec("insert into tavosys.redistriggers",
              "INSERT INTO tavosys.redistriggers (trtext)         SELECT text from syscat.triggers WHERE "
              "trigname=?",
              {shortName}, &rows))
      return false;
    if (rows != 1) {
      *_sqlcode = -1;
      message("step %s failed in program %s", "insert into tavosys.redistriggers", kProgram);
      return false;
    }
    _triggersSaved = true;
    if (!exec("drop the triggers", "DROP TRIGGER " + full)) return false;
    log("%s: %s, rc=%d\n", kProgram, "drop the triggers", 0);
  }
  return commit("commiting changes to database");
}

bool Driver::guardWrites(const std::string& table) {
  // The function is made anew by every run (a guard left by an earlier run uses it too); every
  // writer runs it (a function's EXECUTE is PUBLIC's unless revoked).
  if (!exec("create the write guard's function", kWriteGuardFunction) ||
      !commit("create the write guard's function"))
    return false;
  // One guard per table, whichever of its columns is processed first: the trigger of the name
  // that calls the guard's function. A trigger of the name that is the table owner's own is no
  // guard, and leaves no room for one.
  const size_t dot = table.find('.');
  const std::vector<std::string> names = {table.substr(0, dot), table.substr(dot + 1), kWriteGuardTrigger};
  std::string got;
  bool found = false;
  if (!queryText(
          "look up the write guard of the user table",
          "SELECT CAST(CASE WHEN t.tgfoid = pg_catalog.to_regprocedure('tavosys.kmxredistguard()') THEN "
          "'guard' ELSE "
          "'other' END AS VARCHAR(8)) FROM pg_catalog.pg_trigger t JOIN pg_catalog.pg_class c ON c.oid = "
          "t.tgrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = LOWER(?) AND "
          "c.relname = LOWER(?) AND t.tgname = ?",
          names, &got, &found))
    return false;
  if (found && trimRight(got) != "guard") {
    *_sqlcode = -1;
    message(
        "The table %s has a trigger %s of its own: the redistribution cannot guard the table against "
        "writers while its triggers are dropped. Rename that trigger and run the redistribution again.",
        table.c_str(), kWriteGuardTrigger);
    log("%s: %s\n", kProgram, _msg);
    return false;
  }
  // Recorded first, committed: a run that ends before the guard is made leaves a record of a
  // table without a guard, which the drop passes over.
  if (!exists(kGuardsTable) && !createTable(kGuardsTable)) return false;
  std::string recorded;
  bool known = false;
  if (!queryText(
          "record the write guard of the user table",
          std::string("SELECT TABNAME FROM TAVOSYS.") + kGuardsTable + " WHERE TABSCHEMA = ? AND TABNAME = ?",
          {names[0], names[1]}, &recorded, &known))
    return false;
  if (!known &&
      !exec("record the write guard of the user table",
            std::string("INSERT INTO TAVOSYS.") + kGuardsTable + " VALUES(?, ?)", {names[0], names[1]}))
    return false;
  if (!commit("record the write guard of the user table")) return false;
  if (found) return true;
  // The owner's session puts it on (the owner may create triggers on the table, the run's login
  // need not) and commits it before the run's session drops a trigger: a run that ends in between
  // leaves the table guarded with its triggers, which the next run's restore drops again.
  log("%s: the writers of %s are refused until its triggers are back\n", kProgram, table.c_str());
  const WorkingOn on(this, table);
  return asOwner([&] {
           return exec("guard the user table against writers",
                       std::string("CREATE TRIGGER ") + kWriteGuardTrigger +
                           " BEFORE INSERT OR UPDATE OR DELETE OR TRUNCATE ON " + table +
                           " FOR EACH STATEMENT EXECUTE FUNCTION TAVOSYS.KMXREDISTGUARD()");
         }) &&
         commitOwner("guard the user table against writers");
}

bool Driver::dropWriteGuards() {
  // The tables this run and runs before it recorded; each guard goes in a session of its table's
  // owner (who made it). A failure is named and the other guards still go.
  std::vector<std::pair<std::string, std::string>> tables;  // schema, name
  if (exists(kGuardsTable)) {
    Statement st(_dbc);
    SQLRETURN r = st.prepare(std::string("SELECT TABSCHEMA, TABNAME FROM TAVOSYS.") + kGuardsTable);
    if (r == SQL_SUCCESS) r = st.execute();
    if (r != SQL_SUCCESS) return failed("look up the write guards", st.h(), r);
    while ((r = st.fetch()) == SQL_SUCCESS) {
      std::string schema, name;
      bool n1 = false, n2 = false;
      if (st.getText(1, &schema, &n1) == SQL_SUCCESS && st.getText(2, &name, &n2) == SQL_SUCCESS && !n1 &&
          !n2)
        tables.emplace_back(trimRight(schema), trimRight(name));
    }
    if (r != SQL_NO_DATA_FOUND) return failed("look up the write guards", st.h(), r);
  }
  commitQuietly();
  closeOwner();
  std::string failures;
  int32_t firstCode = 0;
  for (const auto& [schema, name] : tables) {
    const std::string table = schema + "." + name;
    std::string got;
    bool present = false;
    bool dropped = queryText(
        "look up the write guard of the user table",
        "SELECT CAST(t.tgname AS VARCHAR(64)) FROM pg_catalog.pg_trigger t JOIN pg_catalog.pg_class c ON "
        "c.oid = "
        "t.tgrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = LOWER(?) AND "
        "c.relname = LOWER(?) AND t.tgname = ? AND t.tgfoid = "
        "pg_catalog.to_regprocedure('tavosys.kmxredistguard()')",
        {schema, name, kWriteGuardTrigger}, &got, &present);
    commitQuietly();
    if (dropped && present && !isVexoTableName(table)) {
      *_sqlcode = -1;
      message("The recorded name %s is not a table name.", table.c_str());
      dropped = false;
    } else if (dropped && present) {
      const WorkingOn on(this, table);
      dropped = openOwner(table) && asOwner([&] {
                  return exec("drop the write guard",
                              std::string("DROP TRIGGER ") + kWriteGuardTrigger + " ON " + table);
                }) &&
                commitOwner("drop the write guard") && commit("drop the write guard");
    }
    if (dropped)
      dropped =
          exec("drop the write guard",
               std::string("DELETE FROM TAVOSYS.") + kGuardsTable + " WHERE TABSCHEMA = ? AND TABNAME = ?",
               {schema, name}) &&
          commit("drop the write guard");
    if (!dropped) {
      rollback();
      if (firstCode == 0) firstCode = *_sqlcode;
      failures += std::string(failures.empty() ? "" : "; ") + table + ": " + _msg;
      log("%s: the writers of %s are still refused: %s\n", kProgram, table.c_str(), _msg);
    } else if (present) {
      log("%s: the writers of %s are accepted again\n", kProgram, table.c_str());
    }
    closeOwner();
  }
  if (failures.empty()) return true;
  *_sqlcode = firstCode != 0 ? firstCode : -1;
  message("step %s failed in program %s: %s", "drop the write guard", kProgram, failures.c_str());
  return false;
}

int16_t Driver::createTriggers() {
  std::vector<std::string> texts;
  {
    Statement st(_dbc);
    SQLRETURN r = st.prepare("SELECT trtext FROM TAVOSYS.REDISTRIGGERS");
    if (r == SQL_SUCCESS) r = st.execute();
    if (r != SQL_SUCCESS) {
      failed("Recreate all the triggers on the user table", st.h(), r);
      return -1;
    }
    // TRTEXT is a CLOB(32K): one buffer holds any text with its terminator.
    std::vector<char> buf(32 * 1024 + 1);
    while ((r = st.fetch()) == SQL_SUCCESS) {
      SQLINTEGER len = 0;
      if (SQLGetData(st.h(), 1, SQL_C_CHAR, buf.data(), static_cast<SQLINTEGER>(buf.size()), &len) ==
              SQL_SUCCESS &&
          len != SQL_NULL_DATA)
        texts.emplace_back(buf.data());
    }
  }
  std::vector<std::string> left;
  int16_t rc = 0;
  for (const std::string& t : texts) {
    Statement st(_dbc);
    SQLRETURN r = st.prepare(t);
    if (r == SQL_SUCCESS) r = st.execute();
    log("%s: %s, rc=%d\n", kProgram, "execute trigger statement", r);
    if (r != SQL_SUCCESS) {
      if (rc == 0) {
        failed("execute trigger statement", st.h(), r);
        std::string n = t.substr(0, 80);
        message("step %s failed in program %s: %s", "execute trigger statement", "CreateTriggers", n.c_str());
      }
      rc = -1;
      rollback();
      left.push_back(t);
      continue;
    }
    commitQuietly();
  }
  // Texts not recreated stay for the next run.
  exec("Recreate all the triggers on the user table", "DELETE FROM TAVOSYS.REDISTRIGGERS");
  for (const std::string& t : left)
    exec("Recreate all the triggers on the user table",
         "INSERT INTO TAVOSYS.REDISTRIGGERS (trtext) VALUES(?)", {t});
  commitQuietly();
  // Only with every trigger back are the tables written again; a table whose trigger did not
  // come back stays guarded until a later run recreates it.
  if (rc == 0 && !dropWriteGuards()) rc = -1;
  log("%s: %s no more data in TAVOSYS.REDISTRIGGERS\n", kProgram,
      "Recreate all the triggers on the user table");
  return rc;
}

bool Driver::findMoved(const std::string& table, const std::string& column, std::vector<Moved>* moved) {
  const WorkingOn on(this, table);
  if (!exec("lock user table", "LOCK TABLE " + table + " IN EXCLUSIVE MODE")) return false;
  Statement st(_dbc);
  // The row's node and its physical key come with its handle: one scan of the table per batch,
  // and the rewrite finds each row by its key instead of searching the table for its handle.
  SQLRETURN r =
      st.prepare("SELECT CAST(" + column + " AS VARCHAR(250)), NODENUMBER(" + column +
                 "), CAST(CTID AS VARCHAR(32)) FROM " + table + " WHERE " + column + " IS NOT NULL");
  if (r == SQL_SUCCESS) r = st.execute();
  if (r != SQL_SUCCESS) return failed("get image handle from user table into variable", st.h(), r);
  while (static_cast<int>(moved->size()) < kBatchSize && (r = st.fetch()) == SQL_SUCCESS) {
    Moved m;
    bool isNull = false;
    int32_t node = 0;
    bool nodeNull = false;
    if (st.getText(1, &m.oldHandle, &isNull) != SQL_SUCCESS || isNull) continue;
    if (st.getLong(2, &node, &nodeNull) != SQL_SUCCESS || nodeNull)
      return failed("get the new node number of this handle after user did RQL REDISTRIBUTE", st.h());
    bool rowNull = false;
    if (st.getText(3, &m.row, &rowNull) != SQL_SUCCESS || rowNull)
      return failed("get image handle from user table into variable", st.h());
    const long old = handleNode(m.oldHandle);
    if (old < 0) {
      log("%s: handle %s### has no node field, skipped\n", kProgram, m.oldHandle.c_str());
      continue;
    }
    if (old == node) continue;
    m.oldNode = static_cast<int32_t>(old);
    m.newNode = node;
    moved->push_back(std::move(m));
  }
  if (r != SQL_SUCCESS && r != SQL_NO_DATA_FOUND)
    return failed("get image handle from user table into variable", st.h(), r);
  return true;
}

bool Driver::queuedHandles(const char* queue, const std::vector<Moved>& moved, std::set<std::string>* held) {
  held->clear();
  if (moved.empty()) return true;
  // One search of the queue for the whole batch, the handles as parameters.
  std::string text = std::string("SELECT CAST(image_id AS VARCHAR(250)) FROM TAVOSYS.") + queue +
                     " WHERE CAST(image_id AS VARCHAR(250)) IN (?";
  for (size_t i = 1; i < moved.size(); ++i) text += ",?";
  text += ")";
  Statement st(_dbc);
  SQLRETURN r = st.prepare(text);
  for (size_t i = 0; r == SQL_SUCCESS && i < moved.size(); ++i)
    r = st.bindText(static_cast<SQLUSMALLINT>(i + 1), moved[i].oldHandle);
  if (r == SQL_SUCCESS) r = st.execute();
  while (r == SQL_SUCCESS && (r = st.fetch()) == SQL_SUCCESS) {
    std::string h;
    bool isNull = false;
    if (st.getText(1, &h, &isNull) == SQL_SUCCESS && !isNull) held->insert(h);
  }
  return r == SQL_NO_DATA_FOUND;
}

bool Driver::recordMoved(const std::vector<Moved>& moved) {
  // A queue that cannot be searched counts as not holding the handles.
  std::set<std::string> queuedAnywhere;
  for (const char* q : kQueueTables) {
    std::set<std::string> held;
    if (!queuedHandles(q, moved, &held))
      log("%s: check if handle exists in vexo tables failed in checkInQ (%s)\n", kProgram, q);
    queuedAnywhere.insert(held.begin(), held.end());
  }
  for (const Moved& m : moved) {
    const bool queued = queuedAnywhere.count(m.oldHandle) != 0;
    Statement ins(_dbc);
    int32_t oldNode = m.oldNode;
    int32_t newNode = m.newNode;
    SQLRETURN r = ins.prepare("INSERT INTO TAVOSYS.VEXOMAP VALUES(CAST(? AS TAVOSYS.RQLIMAGE),?,?,?)");
    if (r != SQL_SUCCESS) return failed("SQLPrepare in insert_into_vexomap", ins.h(), r);
    r = ins.bindText(1, m.oldHandle);
    if (r == SQL_SUCCESS) r = ins.bindLong(2, &oldNode);
    if (r == SQL_SUCCESS) r = ins.bindLong(3, &newNode);
    if (r == SQL_SUCCESS) r = ins.bindText(4, queued ? "Y" : "N");
    if (r == SQL_SUCCESS) r = ins.execute();
    if (r != SQL_SUCCESS)
      return failed("insert old handle, old and new node numbers into TAVOSYS.VEXOMAP", ins.h(), r);
  }
  return commit("commiting changes to database");
}

bool Driver::rewriteHandles(const std::string& table, const std::string& column,
                            const std::vector<Moved>& moved) {
  const WorkingOn on(this, table);
  if (!asOwner([&] { return exec("lock user table", "LOCK TABLE " + table + " IN EXCLUSIVE MODE"); }))
    return false;
  // Whether the queue tables carry the node of their rows.
  std::string dummy;
  bool queueNode = false;
  if (!queryText("SQLBindParameter for VEXO tables",
                 "SELECT colname FROM syscat.columns WHERE tabschema='TAVOSYS' AND tabname='VEXOADD' AND "
                 "colname='NODE'",
                 {}, &dummy, &queueNode))
    return false;
  // The queues searched once for the whole batch; a queue that cannot be searched gets its
  // statements for every handle, as it would without the search.
  std::map<std::string, std::set<std::string>> held;
  std::set<std::string> unsearched;
  for (const char* q : kQueueTables)
    if (!queuedHandles(q, moved, &held[q])) unsearched.insert(q);
  const std::string byKey = "UPDATE " + table + " SET " + column +
                            "=CAST(? AS TAVOSYS.RQLIMAGE) WHERE CTID=? AND CAST(" + column +
                            " AS VARCHAR(250))=?";
  const std::string byHandle = "UPDATE " + table + " SET " + column +
                               "=CAST(? AS TAVOSYS.RQLIMAGE) WHERE CAST(" + column + " AS VARCHAR(250))=?";
  for (const Moved& m : moved) {
    const std::string newHandle = withNode(m.oldHandle, m.newNode);
    // The row by the key the finding query read, while it still holds the handle; a row
    // changed since (its key is a new one) is found by its handle.
    SQLINTEGER rows = 0;
    if (!asOwner([&] {
          return exec("update row in user table with the new handle", byKey, {newHandle, m.row, m.oldHandle},
                      &rows);
        }))
      return false;
    if (rows == 0) {
      log("%s: row of handle %s### changed since it was found, updated by its handle\n", kProgram,
          m.oldHandle.c_str());
      if (!asOwner([&] {
            return exec("update row in user table with the new handle", byHandle, {newHandle, m.oldHandle});
          }))
        return false;
    }
    for (const char* q : kQueueTables) {
      // A queue that does not hold the handle changes nothing.
      if (!unsearched.count(q) && !held[q].count(m.oldHandle)) continue;
      if (queueNode && !exec(std::string("update tavosys.") + q + " with new node number",
                             std::string("UPDATE TAVOSYS.") + q + " SET node=" + std::to_string(m.newNode) +
                                 " WHERE CAST(image_id AS VARCHAR(250))=?",
                             {m.oldHandle}))
        return false;
      exec(std::string("update row in TAVOSYS.") + q + " with the new handle",
           std::string("UPDATE TAVOSYS.") + q +
               " SET IMAGE_ID=CAST(? AS VARCHAR(250)) WHERE CAST(IMAGE_ID AS " + "VARCHAR(250))=?",
           {newHandle, m.oldHandle});
    }
  }
  return true;
}

bool Driver::runStep(Step step, const std::string& catalog, const char* flag, std::set<int>* failedNodes) {
  static const char* const programs[] = {"",         "kmxmkdbm", "kmxcoll", "kmxrhndl",
                                         "kmxahndl", "kmxmkdbm", "kmxmkdbm"};
  const char* program = programs[step];
  std::string dir(_bestGetNodeListFile() ? _bestGetNodeListFile() : "");
  dir.resize(dir.empty() ? 0 : dir.rfind('/'));
  std::vector<kmx::rql::NodeLine> lines;
  std::string err;
  if (!kmx::rql::readNodeFile(dir, &lines, &err)) {
    message("opening file nodesfile failed in program %s", kProgram);
    log("%s: %s\n", kProgram, err.c_str());
    *_sqlcode = -1;
    return false;
  }
  _nodes.clear();
  // The step programs: the installation's own, else as the search path finds them.
  const char* kmxpath = _bestGetenv("KMXPATH");
  std::string programPath = program;
  if (kmxpath && *kmxpath && std::strchr(kmxpath, ' ') == nullptr) {
    const std::string candidate = std::string(kmxpath) + "/bin/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) programPath = candidate;
  }
  std::string rqlAll = kmx::os::searchPath("rql_all", "", X_OK);
  if (rqlAll.empty() && kmxpath) rqlAll = std::string(kmxpath) + "/bin/rql_all";
  for (const kmx::rql::NodeLine& n : lines) {
    _nodes.push_back(n.number);
    char line[1000];
    const std::string node = std::to_string(n.number);
    // The environment and connection handle values are passed for the record only.
    if (flag)
      std::snprintf(line, sizeof line, "<<+%s< %s %s %d %d %s %s %s %s", node.c_str(), programPath.c_str(),
                    node.c_str(), 0, 0, _instance.c_str(), _db.c_str(), catalog.c_str(), flag);
    else
      std::snprintf(line, sizeof line, "<<+%s< %s %s %d %d %s %s %s", node.c_str(), programPath.c_str(),
                    node.c_str(), 0, 0, _instance.c_str(), _db.c_str(), catalog.c_str());
    log("%s: rql_all \"%s\"\n", kProgram, line);
    // One argument, no shell: rql_all splits it at blanks and starts the program itself.
    char* args[] = {line};
    const KmxPid pid = _bestStartProgram(rqlAll.c_str(), 1, args, 1);
    const int status = pid > 0 ? kmx::os::waitChildStatus(pid) : 127;
    log("%s: node %d: rql_all status %d\n", kProgram, n.number, status);
    if (status != 0) failedNodes->insert(n.number);
  }
  return true;
}

int Driver::chkStatus(Step step, const std::set<int>& failedNodes) {
  for (int reading = 0; reading < kStatusReadings; ++reading) {
    std::map<int, std::string> status;
    {
      Statement st(_dbc);
      SQLRETURN r = st.prepare("SELECT node,status FROM TAVOSYS.NODESTATUS");
      if (r == SQL_SUCCESS) r = st.execute();
      if (r != SQL_SUCCESS) {
        failed("SQLExecute in ChkStatus", st.h(), r);
        return -1;
      }
      while ((r = st.fetch()) == SQL_SUCCESS) {
        int32_t node = 0;
        std::string text;
        bool n1 = false, n2 = false;
        st.getLong(1, &node, &n1);
        st.getText(2, &text, &n2);
        status[node] = text;
      }
    }
    int waiting = 0;
    for (int node : _nodes) {
      auto it = status.find(node);
      // A node that wrote no row, or whose program did not end well, failed; what it reported
      // goes into the run's message, so that the caller's log names the reason.
      const bool reported = it != status.end() && it->second.find("ERROR") != std::string::npos;
      if (it == status.end() || failedNodes.count(node) || reported) {
        const std::string said = reported             ? trimRight(it->second)
                                 : it == status.end() ? std::string("no status")
                                                      : std::string("the program ended with an error");
        log("%s: step %d node: %d has reported following error: %s\n", kProgram, step, node, said.c_str());
        _nodeReport = "node " + std::to_string(node) + ": " + said;
        return 5;
      }
      if (it->second.find("WAIT") != std::string::npos) {
        log("%s: step %d node: %d has NOT reported yet!\n", kProgram, step, node);
        ++waiting;
      } else {
        log("%s: step %d node: %d has reported SUCCESS!\n", kProgram, step, node);
      }
    }
    if (waiting == 0) {
      log("%s: TAVOSYS.NODESTATUS displays all successful!\n", kProgram);
      if (!exec("reset TAVO.NODESTATUS to NULL", "DELETE FROM TAVOSYS.NODESTATUS")) return -1;
      return commit("reset TAVO.NODESTATUS to NULL") ? 0 : -1;
    }
  }
  return 7;
}

// Runs a step and checks it: the failure message of the step when it did not succeed.
bool Driver::stepChecked(Step step, const std::string& catalog, const char* flag, const char* label,
                         bool afterSaveOrCollect) {
  std::set<int> failedNodes;
  if (!runStep(step, catalog, flag, &failedNodes)) return false;
  _nodeReport.clear();
  const int rc = chkStatus(step, failedNodes);
  if (rc == 0) return true;
  if (rc < 0) return false;
  *_sqlcode = rc;
  // The failing node's report ends the message: what failed there and why (a step's message
  // names the file it could not open and the reason).
  if (rc == 7)
    message("step %s failed in program %s.  ChkStatus timed out!!!", label, kProgram);
  else if (afterSaveOrCollect)
    message("step %s failed in program %s.  Some nodes reported ERROR!!!%s%s", label, kProgram,
            _nodeReport.empty() ? "" : " ", _nodeReport.c_str());
  else
    message("step %s failed in program %s%s%s", label, kProgram, _nodeReport.empty() ? "" : ": ",
            _nodeReport.c_str());
  log("%s: %s\n", kProgram, _msg);
  return false;
}

bool Driver::dropBackups(const std::string& catalog) {
  log("%s: remove the backups of catalog %s\n", kProgram, catalog.c_str());
  return stepChecked(kDropBackups, catalog, "drop",
                     "verify that all nodes have OK status in TAVOSYS.NODESTATUS after removing the backups",
                     false);
}

bool Driver::runBatch(const std::string& table, const std::string& column, const std::string& catalog,
                      const std::vector<Moved>& moved) {
  log("%s: call mkdbm\n", kProgram);
  if (!stepChecked(kSave, catalog, "save",
                   "verify that all nodes have OK status in TAVOSYS.NODESTATUS after mkdbm", true))
    return false;
  log("%s: call collect\n", kProgram);
  if (!stepChecked(kCollect, catalog, nullptr,
                   "verify that all nodes have OK status in TAVOSYS.NODESTATUS after collect", true))
    return false;
  if (!rewriteHandles(table, column, moved)) return false;
  log("%s: call ahandle\n", kProgram);
  if (!stepChecked(kAdd, catalog, nullptr,
                   "verify that all nodes have OK status in TAVOSYS.NODESTATUS after ahandle", false)) {
    if (*_sqlcode == 5) {
      // The saved files come back on every node: nothing was deleted yet.
      const std::string keep = _msg;
      const int32_t code = *_sqlcode;
      // The rewritten handles are given up before anything is committed again.
      rollback();
      log("%s: call mkdbm after ahandle!\n", kProgram);
      exec("reset TAVO.NODESTATUS to NULL", "DELETE FROM TAVOSYS.NODESTATUS");
      // The backups go once every node has restored from them (nodes may share a directory); a
      // restore that failed keeps them.
      if (stepChecked(kRestore, catalog, "rest",
                      "verify that all nodes have OK status in TAVOSYS.NODESTATUS after restoring VEXO files",
                      false))
        dropBackups(catalog);
      std::snprintf(_msg, 1125, "%s", keep.c_str());
      *_sqlcode = code;
    }
    return false;
  }
  // The rewritten handles become durable, in the owner's session, and then the queues' handles
  // with the batch's mark; only then are the records deleted from the old nodes. A run that
  // ends between the two commits leaves the rows' new handles, whose records the add step made,
  // and the old records and queue rows under the old handles, which nothing deletes.
  if (!exec("Commit the first batch",
            "UPDATE TAVOSYS.VEXOMAP SET VEXOTB = CAST(CONCAT(SUBSTR(VEXOTB,1,1),'C') "
            "AS CHAR(2))"))
    return false;
  if (!commitOwner("commit the handles of the user table")) return false;
  if (!commit("SQLTransact")) return false;
  stopForTests();
  log("%s: call rhandle\n", kProgram);
  // A failed delete step ends the run with the batch's rows still marked: the next run's
  // finishInterruptedBatch deletes the old records they name.
  if (!stepChecked(kDelete, catalog, nullptr, kDeleteCheck, false)) return false;
  exec("reset TAVO.NODESTATUS to NULL", "DELETE FROM TAVOSYS.NODESTATUS");
  if (!exec("delete from TAVOSYS.VEXOMAP", "DELETE FROM TAVOSYS.VEXOMAP")) return false;
  if (!exec("delete from TAVOSYS.VEXOFEATURE", "DELETE FROM TAVOSYS.VEXOFEATURES")) return false;
  if (!commit("SQLTransact")) return false;
  log("%s: going to TOP to process another batch of images\n", kProgram);
  return true;
}

bool Driver::processCatalog(const std::string& table, const std::string& column, const std::string& catalog) {
  log("%s: tbname=%s, colname=%s.\n", kProgram, table.c_str(), column.c_str());
  log("%s: Process catalog: %s.\n", kProgram, catalog.c_str());
  if (!isVexoTableName(table) || !isVexoColumnName(column) || !plainCatalogName(catalog)) {
    *_sqlcode = -1;
    message("The catalog %s of %s.%s does not have valid names.", catalog.c_str(), table.c_str(),
            column.c_str());
    return false;
  }
  // The owner's session first: it puts the write guard on the table before the triggers go.
  if (!openOwner(table)) return false;
  struct OwnerClosed {
    Driver* d;
    ~OwnerClosed() { d->closeOwner(); }
  } ownerClosed{this};
  if (!saveTriggers(table, column)) return false;
  size_t lastFirst = 0;
  std::string lastHandle;
  bool batches = false;
  for (;;) {
    std::vector<Moved> moved;
    if (!asOwner([&] { return findMoved(table, column, &moved); })) return false;
    // The owner's lock is held no longer than the search, as the run's own was before.
    if (_owner != SQL_NULL_HDBC) SQLTransact(_env, _owner, SQL_ROLLBACK);
    if (moved.empty()) break;
    // A batch that rewrote nothing would be found again and again.
    if (moved.front().oldHandle == lastHandle && moved.size() == lastFirst) {
      *_sqlcode = -1;
      message("step %s failed in program %s", "update row in user table with the new handle", kProgram);
      return false;
    }
    lastHandle = moved.front().oldHandle;
    lastFirst = moved.size();
    if (!recordMoved(moved)) return false;
    if (!runBatch(table, column, catalog, moved)) return false;
    batches = true;
  }
  rollback();  // the lock of the last pass
  // The catalog is done: the backups its batches saved go from every node.
  if (batches && !dropBackups(catalog)) return false;
  log("%s: finished processing catalog: %s.\n", kProgram, catalog.c_str());
  return true;
}

void Driver::forgetSessions() {
  commitQuietly();
  closeOwner();
  if (!_runRecorded) return;
  // The rows go first: a refused writer whose unit of work is still open holds the table read,
  // and its drop may wait for it until the lock times out.
  if (!lockRuns("forget the sessions of the run") ||
      !exec("forget the sessions of the run", std::string("DELETE FROM TAVOSYS.") + kSessionsTable) ||
      !commit("forget the sessions of the run")) {
    rollback();
    return;
  }
  _runRecorded = false;
  if (!lockRuns("forget the sessions of the run")) {
    rollback();
    return;
  }
  dropTable(kSessionsTable);
  std::string left;
  bool any = false;
  if (exists(kGuardsTable) &&
      queryText("look for write guards left", std::string("SELECT TABNAME FROM TAVOSYS.") + kGuardsTable, {},
                &left, &any) &&
      !any)
    dropTable(kGuardsTable);
  commitQuietly();
}

int16_t Driver::successExit() {
  const int16_t trc = createTriggers();
  if (trc != 0) return failureExit();
  for (const char* t : {"REDISTRIBUTE", "VEXOMAP", "NODESTATUS", "VEXOFEATURES", "REDISTRIGGERS", "RSTATUS"})
    dropTable(t);
  commitQuietly();
  forgetSessions();
  *_sqlcode = 0;
  log("%s:  completed sucessfully !!!\n", kProgram);
  return 0;
}

int16_t Driver::failureExit() {
  const std::string keep = _msg;
  const int32_t code = *_sqlcode;
  if (_runLost) {
    // The run's session ended under it: the saved triggers, the status row, the work tables and
    // the record of the run's sessions stay as they are, for the next run (with CONTINUE) to
    // restore and finish; the owner's session rolls back.
    closeOwner();
    log("%s: failed\n", kProgram);
    return -1;
  }
  rollback();
  int16_t trc = 0;
  if (_triggersSaved || exists("REDISTRIGGERS")) trc = createTriggers();
  log("%s: createtriggers rc=%d\n", kProgram, trc);
  commitQuietly();
  // Marked rows of an interrupted batch whose old records are not deleted yet stay for the
  // next run.
  std::string marked;
  bool anyMarked = false;
  if (exists("VEXOMAP"))
    queryText("look for marked rows in TAVOSYS.VEXOMAP",
              "SELECT CAST(old_node AS VARCHAR(12)) FROM TAVOSYS.VEXOMAP WHERE SUBSTR(vexotb, 2, 1) = 'C'",
              {}, &marked, &anyMarked);
  if (!anyMarked) dropTable("VEXOMAP");
  for (const char* t : {"NODESTATUS", "VEXOFEATURES"}) dropTable(t);
  // Texts of triggers not recreated stay for the next run.
  if (trc == 0) dropTable("REDISTRIGGERS");
  dropTable("RSTATUS");
  log("%s: drop rstatus rc=%d\n", kProgram, 0);
  commitQuietly();
  forgetSessions();
  if (trc != 0 && std::strlen(keep.c_str()) + std::strlen(_msg) < 1100) {
    std::string both = keep + "; " + _msg;
    std::snprintf(_msg, 1125, "%s", both.c_str());
  } else {
    std::snprintf(_msg, 1125, "%s", keep.c_str());
  }
  *_sqlcode = code != 0 ? code : -1;
  log("%s: failed\n", kProgram);
  return -1;
}

int16_t Driver::run() {
  // The procedure's own session, as the caller's authorization id, with real commits.
  if (SQLAllocEnv(&_env) != SQL_SUCCESS || SQLAllocConnect(_env, &_dbc) != SQL_SUCCESS) {
    message("step %s failed in program %s", "get environment handle", kProgram);
    *_sqlcode = -1;
    return -1;
  }
  _runDbc = _dbc;
  if (kmx::redist::openProcedureSession(_dbc) != SQL_SUCCESS) {
    message("step %s failed in program %s", "issue null connect", kProgram);
    *_sqlcode = -1;
    return -1;
  }
  if (!checkInputs()) {
    *_sqlcode = -1;
    return -1;
  }
  // The run starts programs as the server's account and rewrites every catalogued table.
  sql_authorizations auth{};
  auth.len = sizeof auth;
  sqlca ca{};
  if (sqlgadau(&auth, &ca) != 0 || ca.sqlcode != 0 || !(auth.sysadm || auth.sysadm_grp)) {
    message("This command must be issued from the instance owning id!");
    *_sqlcode = -1;
    return -1;
  }
  if (!open()) return -7;
  std::string space;
  bool found = false;
  if (!tableSpace("retrieve tablespace for TAVOSYS.VEXOMETA", "VEXOMETA", &space, &found)) return -1;
  if (!found) {
    log("%s: %s no TAVOSYS.VEXOMETA, no vexo data to redistribute!\n", kProgram, "check");
    log("%s:  completed sucessfully !!!\n", kProgram);
    return 0;
  }
  _space = trimRight(space);
  if (!kmx::nbase::isOrdinaryIdentifier(_space)) {
    message("The table space %s is not valid.", _space.c_str());
    *_sqlcode = -1;
    return -1;
  }
  int16_t guardRc = -1;
  if (!takeGuard(&guardRc)) {
    if (guardRc == 1) return 1;
    rollback();
    // Before its session is recorded the run has changed nothing, and the status and triggers
    // there may be another run's.
    if (!_runRecorded) return -1;
    return failureExit();
  }
  if (!prepareTables()) return failureExit();
  // The catalog list, read whole: each catalog's row goes once it is done.
  std::vector<std::array<std::string, 3>> catalogs;
  {
    Statement st(_dbc);
    SQLRETURN r = st.prepare("SELECT qtable, qcolumn, qcatname FROM tavosys.REDISTRIBUTE");
    if (r == SQL_SUCCESS) r = st.execute();
    if (r != SQL_SUCCESS) {
      failed("Select 1 row from TAVOSYS.REDISTRIBUTE", st.h(), r);
      return failureExit();
    }
    while ((r = st.fetch()) == SQL_SUCCESS) {
      std::array<std::string, 3> c;
      bool isNull = false;
      for (SQLUSMALLINT i = 0; i < 3; ++i) {
        st.getText(static_cast<SQLUSMALLINT>(i + 1), &c[i], &isNull);
        c[i] = trimRight(c[i]);
      }
      catalogs.push_back(c);
    }
  }
  log("%s: %s no more data in TAVOSYS.REDISTRIBUTE\n", kProgram, "Select 1 row from TAVOSYS.REDISTRIBUTE");
  for (const auto& c : catalogs) {
    const std::string catalog = cutAtBlank(c[2].c_str());
    if (!processCatalog(upper(c[0]), upper(c[1]), catalog)) return failureExit();
    if (!exec("delete 1 row corresponding to 1 catalog from TAVOSYS.REDISTRIBUTE",
              "DELETE FROM TAVOSYS.REDISTRIBUTE where qcatname=?", {c[2]}))
      return failureExit();
    if (!commit("commiting changes !")) return failureExit();
  }
  return successExit();
}

}  // namespace
}  // namespace kmx::redist

int16_t redist1(const char* nodegp, const char* instname, const char* dbname, const char* cont,
                int32_t* sqlcode, char* errorMsgText) {
  int32_t dummy = 0;
  char buf[1125];
  kmx::redist::Driver d(nodegp, instname, dbname, cont, sqlcode ? sqlcode : &dummy,
                        errorMsgText ? errorMsgText : buf);
  return d.run();
}
