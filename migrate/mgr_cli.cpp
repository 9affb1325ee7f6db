// mgr_cli.cpp: the call-level-interface routines of the migration (error print and check,
// initialize, terminate), the migration log, and the statement runner the programs share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "kmxbcmn.h"
#include "kmxbrpc.h"
#include "kmxmgrs.h"
#include "lock_holders.h"
#include "mgr_int.h"

namespace kmx::mgr {

// ---- the log ------------------------------------------------------------------------------

bool Log::open(bool truncate, bool* envMissing) {
  // Closing first lets a Log be opened again without leaking the earlier stream. envMissing
  // separates an unset or empty RQLMMTEMP (true) from a file that could not be opened (false);
  // both return false.
  close();
  if (envMissing) *envMissing = false;
  const char* temp = _bestGetenv("RQLMMTEMP");
  if (!temp || !*temp) {
    if (envMissing) *envMissing = true;
    return false;
  }
  const std::string path = std::string(temp) + "/xmigrate.log";
  // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open of a
  // FIFO from blocking. The truncate argument picks O_TRUNC for a fresh log or O_APPEND to add to
  // one; 0600 applies only when the file is created.
  const int flags =
      O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (truncate ? O_TRUNC : O_APPEND);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return false;
  struct stat st {};
  // Only a regular file is kept; a FIFO, device or directory at that path is closed and open
  // returns false.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // The stdio mode matches the open flags. If fdopen fails, the descriptor is still ours and must
  // be closed here.
  f_ = ::fdopen(fd, truncate ? "w" : "a");
  if (!f_) {
    ::close(fd);
    return false;
  }
  return true;
}

// Can be called repeatedly; resetting f_ makes later printf calls no-ops.
void Log::close() {
  if (f_) std::fclose(f_);
  f_ = nullptr;
}

// Writes nothing when no log is open. Flushing after each line keeps the log complete up to the
// last step if the process ends abruptly.
void Log::printf(const char* format, ...) {
  if (!f_) return;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(f_, format, ap);
  va_end(ap);
  std::fflush(f_);
}

// ---- steps ----------------------------------------------------------------------------------

void Step::failed() {
  // Replaces any earlier text in *message, so the step's name and program are what the caller
  // reports.
  log.printf("%s: %s FAILED!\n", program, name.c_str());
  if (message) *message = "step " + name + " failed in program " + program;
}

// The lock note is present only when the Db's last statement ended in -911 and noteLockWait found
// a table.
void Step::failed(const Db& db) {
  failed();
  if (db.lockWait().empty()) return;
  log.printf("%s: %s\n", program, db.lockWait().c_str());
  if (message) *message += ": " + db.lockWait();
}

// ---- statements -----------------------------------------------------------------------------

namespace {

// Reads only the first diagnostic record; the native error is taken as the SQLCODE. With no record
// available, code is -1 and message is empty.
void readError(SQLHENV env, SQLHDBC dbc, SQLHSTMT st, int32_t* code, std::string* message) {
  SQLCHAR state[6] = {0};
  SQLINTEGER native = 0;
  SQLCHAR text[1025] = {0};
  SQLSMALLINT len = 0;
  if (SQLError(env, dbc, st, state, &native, text, sizeof text, &len) == SQL_SUCCESS) {
    *code = native;
    *message = reinterpret_cast<char*>(text);
  } else {
    *code = -1;
    message->clear();
  }
}

}  // namespace

// The backend pid is fetched once per Db and cached. If that query fails, pid_ stays empty and the
// next On tries again. The previous table is kept in before_.
Db::On::On(Db& db, const std::string& table) : db_(db), before_(db.on_) {
  // The session's own locks are not what it waits for: its server process is left out of the
  // holders.
  if (db.pid_.empty())
    db.value("SELECT CAST(pg_catalog.pg_backend_pid() AS VARCHAR(12)) FROM SYSKTX.SYSDUMMY1", {}, &db.pid_);
  db.on_ = table;
}

// Does nothing outside an On scope. Example: on_ "T1" with no other holders reported gives "the
// table T1 is locked by another session".
void Db::noteLockWait() {
  if (on_.empty()) return;
  const std::string holders = kmx::comm::lockHolders(env_, on_, pid_);
  lockWait_ = "the table " + on_ + " is locked by " + (holders.empty() ? "another session" : holders);
  log_.printf("         %s\n", lockWait_.c_str());
}

// Returns 0, 1 (success with info), 100 (no data or no rows), or the negative SQLCODE (-1 when the
// diagnostic is missing or not negative). The per-statement state is cleared first so it describes
// only this statement.
int32_t Db::run(const std::string& sql, const std::vector<Value>& params, std::vector<Row>* rows) {
  sqlcode_ = 0;
  message_.clear();
  lockWait_.clear();
  SQLHSTMT st = 0;
  if (SQLAllocStmt(dbc_, &st) != SQL_SUCCESS) {
    readError(env_, dbc_, 0, &sqlcode_, &message_);
    return sqlcode_ < 0 ? sqlcode_ : -1;
  }
  // Reserving the values and sizing lengths up front matter: SQLBindParameter keeps pointers to
  // values[i] and lengths[i] until SQLExecute, so neither vector may reallocate.
  std::vector<std::string> values;
  values.reserve(params.size());
  std::vector<SQLINTEGER> lengths(params.size());
  // SQLPrepare takes a non-const buffer, hence the copy of sql.
  std::string text = sql;
  SQLRETURN rc = SQLPrepare(st, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
  // Binding stops at the first failing call, and execution is then skipped.
  for (size_t i = 0; rc == SQL_SUCCESS && i < params.size(); ++i) {
    // A null Value is bound as an empty string whose length is SQL_NULL_DATA.
    values.push_back(params[i] ? *params[i] : std::string());
    lengths[i] = params[i] ? static_cast<SQLINTEGER>(values[i].size()) : SQL_NULL_DATA;
    rc = SQLBindParameter(st, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                          static_cast<SQLUINTEGER>(values[i].size() + 1), 0, values[i].data(),
                          static_cast<SQLINTEGER>(values[i].size() + 1), &lengths[i]);
  }
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) rc = SQLExecute(st);
  int32_t result = 0;
  if (rc == SQL_NO_DATA_FOUND) {
    result = 100;
  } else if (rc == SQL_SUCCESS_WITH_INFO) {
    result = 1;
  } else if (rc != SQL_SUCCESS) {
    readError(env_, dbc_, st, &sqlcode_, &message_);
    result = sqlcode_ < 0 ? sqlcode_ : -1;
  }
  // Rows are read for 0, 1 and 100 alike.
  if (result >= 0 && rows) {
    SQLSMALLINT cols = 0;
    SQLNumResultCols(st, &cols);
    for (;;) {
      const SQLRETURN f = SQLFetch(st);
      if (f == SQL_NO_DATA_FOUND) break;
      if (f != SQL_SUCCESS && f != SQL_SUCCESS_WITH_INFO) {
        // A fetch that fails ends the query and fails it.
        readError(env_, dbc_, st, &sqlcode_, &message_);
        result = sqlcode_ < 0 ? sqlcode_ : -1;
        break;
      }
      Row row;
      for (SQLSMALLINT c = 1; c <= cols; ++c) {
        std::string v;
        // A value is read in 4096-byte chunks; SQL_SUCCESS_WITH_INFO means more remains. Example:
        // 10000 characters arrive as 4095, 4095 and 1810, since each chunk ends in a NUL.
        char buf[4096];
        SQLINTEGER ind = 0;
        bool isNull = false;
        for (;;) {
          const SQLRETURN g = SQLGetData(st, static_cast<SQLUSMALLINT>(c), SQL_C_CHAR, buf, sizeof buf, &ind);
          if (g == SQL_NO_DATA_FOUND) break;
          if (g != SQL_SUCCESS && g != SQL_SUCCESS_WITH_INFO) break;
          if (ind == SQL_NULL_DATA) {
            isNull = true;
            break;
          }
          v += buf;
          if (g == SQL_SUCCESS) break;
        }
        row.push_back(isNull ? Value() : Value(v));
      }
      rows->push_back(std::move(row));
    }
    // A query that executes but returns no rows reports 100, so callers can test for emptiness by
    // code.
    if (result == 0 && rows->empty()) result = 100;
  }
  SQLFreeStmt(st, SQL_DROP);
  // Every failure is logged. A -911 also records who holds the table named by the current On.
  if (result < 0) log_.printf("         SQLCODE: %d %s\n", sqlcode_, message_.c_str());
  if (result == -911) noteLockWait();
  return result;
}

// No result set is read.
int32_t Db::exec(const std::string& sql, const std::vector<Value>& params) {
  return run(sql, params, nullptr);
}

// Clears rows first, so a failed call never leaves stale rows behind.
int32_t Db::query(const std::string& sql, const std::vector<Value>& params, std::vector<Row>* rows) {
  rows->clear();
  return run(sql, params, rows);
}

// Returns the first column of the first row. 100 means no row or a null value; 1 (success with
// info) still stores the value.
int32_t Db::value(const std::string& sql, const std::vector<Value>& params, std::string* out) {
  std::vector<Row> rows;
  const int32_t rc = query(sql, params, &rows);
  if (rc < 0) return rc;
  if (rows.empty() || rows[0].empty() || !rows[0][0]) return 100;
  *out = *rows[0][0];
  return 0;
}

// A commit can fail on checks that only run at commit, so the failure is logged, unlike a failed
// rollback.
int32_t Db::commit() {
  const SQLRETURN rc = SQLTransact(env_, dbc_, SQL_COMMIT);
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) return 0;
  readError(env_, dbc_, 0, &sqlcode_, &message_);
  // A commit fails by what checks wait for it (a deferred constraint): the log says which.
  log_.printf("         SQLCODE: %d %s\n", sqlcode_, message_.c_str());
  return sqlcode_ < 0 ? sqlcode_ : -1;
}

int32_t Db::rollback() {
  const SQLRETURN rc = SQLTransact(env_, dbc_, SQL_ROLLBACK);
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) return 0;
  readError(env_, dbc_, 0, &sqlcode_, &message_);
  return sqlcode_ < 0 ? sqlcode_ : -1;
}

// ---- shared helpers -------------------------------------------------------------------------

const std::vector<Kind>& kinds() {
  // The table is built once, on first call, by the static's initialization, and the returned
  // reference stays valid for the process. Each entry's column list begins with VALIDFLAG followed
  // by the definitions' names in their order.
  static const std::vector<Kind> k = {
      {"IMAGE", "RQLIMAGE", "%MAG%", 2,
       "WIDTH INTEGER, HEIGHT INTEGER, BPP INTEGER, FORMAT VARCHAR(8), THUMBNAIL LONG VARCHAR FOR BIT DATA, "
       "CONVERSION VARCHAR(16)",
       "VALIDFLAG, WIDTH, HEIGHT, BPP, FORMAT, THUMBNAIL, CONVERSION"},
      {"AUDIO", "RQLAUDIO", "%UDI%", 1,
       "ALIGNVALUE SMALLINT, BYTESPERSEC INTEGER, BITSPERSAMPLE SMALLINT, TICKSPERSEC SMALLINT, FORMAT "
       "VARCHAR(254), NUMTRACKS SMALLINT, NUMCHANNELS SMALLINT, DURATION INTEGER, SAMPLINGRATE INTEGER, "
       "TICKSPERQNOTE SMALLINT, TRACKNAMES VARCHAR(1536), INSTRUMENTS VARCHAR(1536)",
       "VALIDFLAG, ALIGNVALUE, BYTESPERSEC, BITSPERSAMPLE, TICKSPERSEC, FORMAT, NUMTRACKS, NUMCHANNELS, "
       "DURATION, SAMPLINGRATE, TICKSPERQNOTE, TRACKNAMES, INSTRUMENTS"},
      {"VIDEO", "RQLVIDEO", "%IDE%", 3,
       "ALIGNVALUE SMALLINT, ASPECTRATIO SMALLINT, BITSPERSAMPLE SMALLINT, COMPRESSION VARCHAR(8), DURATION "
       "INTEGER, FORMAT VARCHAR(8), FRAMERATE SMALLINT, HEIGHT INTEGER, MAXBYTESPERSEC INTEGER, "
       "NUMAUDIOTRACKS "
       "SMALLINT, NUMCHANNELS SMALLINT, NUMFRAMES INTEGER, NUMVIDEOTRACKS SMALLINT, SAMPLINGRATE INTEGER, "
       "THUMBNAIL LONG VARCHAR FOR BIT DATA, WIDTH INTEGER",
       "VALIDFLAG, ALIGNVALUE, ASPECTRATIO, BITSPERSAMPLE, COMPRESSION, DURATION, FORMAT, FRAMERATE, HEIGHT, "
       "MAXBYTESPERSEC, NUMAUDIOTRACKS, NUMCHANNELS, NUMFRAMES, NUMVIDEOTRACKS, SAMPLINGRATE, THUMBNAIL, "
       "WIDTH"},
  };
  return k;
}

bool ordinaryName(const std::string& s) { return kmx::nbase::isOrdinaryIdentifier(s); }

// Keeps text up to the first blank; without a blank, find gives npos and the whole string is kept.
// Example: "USERSPACE1  " gives "USERSPACE1".
std::string cutAtBlank(const std::string& s) { return s.substr(0, s.find(' ')); }

// Returns 1 if the column exists, 0 if the table exists without it, -1 if the table is missing,
// else the failing negative SQLCODE. A -1 from the query itself reads the same as a missing table.
int hasColumn(Db& db, const std::string& schema, const std::string& table, const std::string& column) {
  std::string n;
  int32_t rc =
      db.value("SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM SYSCAT.TABLES WHERE TABSCHEMA = ? AND TABNAME = ?",
               {schema, table}, &n);
  if (rc < 0) return rc;
  if (n == "0") return -1;
  rc = db.value(
      "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM SYSCAT.COLUMNS WHERE TABSCHEMA = ? AND TABNAME = ? AND "
      "COLNAME = ?",
      {schema, table, column}, &n);
  if (rc < 0) return rc;
  return n == "0" ? 0 : 1;
}

// Returns "" when the query fails or finds no row or a null value. The blank padding of TBSPACE is
// cut off.
std::string tableSpace(Db& db, const std::string& schema, const std::string& table) {
  std::string ts;
  if (db.value("SELECT TBSPACE FROM SYSCAT.TABLES WHERE TABNAME = ? AND TABSCHEMA = ?", {table, schema},
               &ts) != 0)
    return "";
  return cutAtBlank(ts);
}

}  // namespace kmx::mgr

// ---- the exported call-level-interface routines -------------------------------------------

using kmx::mgr::Log;

extern "C" {

// Keeps calling SQLError until no record is left, even with a null log, so the diagnostics are
// drained either way.
KMX_API void cliPrintError(SQLHENV env, SQLHDBC dbc, SQLHSTMT st, void* log) {
  Log* l = static_cast<Log*>(log);
  SQLCHAR state[6] = {0};
  SQLINTEGER native = 0;
  SQLCHAR text[1025] = {0};
  SQLSMALLINT len = 0;
  while (SQLError(env, dbc, st, state, &native, text, sizeof text, &len) == SQL_SUCCESS) {
    if (!l) continue;
    l->printf("\n **** CLI ERROR *****\n");
    l->printf("         SQLSTATE: %s\n", reinterpret_cast<char*>(state));
    l->printf("Native Error Code: %ld\n", static_cast<long>(native));
    l->printf("%s \n", reinterpret_cast<char*>(text));
  }
}

// Always returns rc unchanged. SQL_ERROR, SQL_INVALID_HANDLE and unknown codes roll back the
// connection's transaction; SQL_NO_DATA_FOUND is only reported.
KMX_API int16_t cliCheckError(SQLHENV env, SQLHDBC dbc, SQLHSTMT st, SQLRETURN rc, void* log) {
  Log* l = static_cast<Log*>(log);
  auto rollback = [&] {
    const SQLRETURN r = SQLTransact(env, dbc, SQL_ROLLBACK);
    if (l)
      l->printf(r == SQL_SUCCESS ? "Rollback Successful, Exiting application\n"
                                 : "Rollback Failed, Exiting application\n");
  };
  switch (rc) {
    case SQL_SUCCESS:
    case SQL_SUCCESS_WITH_INFO:
      break;
    case SQL_ERROR:
    case SQL_INVALID_HANDLE:
      cliPrintError(env, dbc, st, log);
      if (l) l->printf("\n ** FATAL ERROR, Attempting to rollback transaction **\n");
      rollback();
      break;
    case SQL_NO_DATA_FOUND:
      cliPrintError(env, dbc, st, log);
      if (l) l->printf("\n ** No Data Found ** \n");
      break;
    default:
      cliPrintError(env, dbc, st, log);
      if (l) l->printf("\n ** Invalid Return Code ** \n ** Attempting to rollback transaction **\n");
      rollback();
      break;
  }
  return static_cast<int16_t>(rc);
}

// A failed allocation returns at once with its own code. A null or empty user connects without a
// user or password; a null database is passed as "".
KMX_API int16_t cliInitialize(SQLHENV* env, SQLHDBC* dbc, const char* database, const char* user,
                              const char* password, void* log) {
  SQLRETURN rc = SQLAllocEnv(env);
  if (rc != SQL_SUCCESS) return cliCheckError(*env, 0, 0, rc, log);
  rc = SQLAllocConnect(*env, dbc);
  if (rc != SQL_SUCCESS) return cliCheckError(*env, *dbc, 0, rc, log);
  SQLCHAR* db = reinterpret_cast<SQLCHAR*>(const_cast<char*>(database ? database : ""));
  if (user && *user) {
    rc = SQLConnect(*dbc, db, SQL_NTS, reinterpret_cast<SQLCHAR*>(const_cast<char*>(user)), SQL_NTS,
                    reinterpret_cast<SQLCHAR*>(const_cast<char*>(password ? password : "")), SQL_NTS);
  } else {
    rc = SQLConnect(*dbc, db, SQL_NTS, nullptr, 0, nullptr, 0);
  }
  // The connect result is logged and, on error, rolled back, but the caller still gets rc and must
  // check it.
  cliCheckError(*env, *dbc, 0, rc, log);
  return static_cast<int16_t>(rc);
}

// Each step runs even if an earlier one failed. Only SQLFreeEnv's result is returned, so an
// earlier failure shows only in the log.
KMX_API int16_t cliTerminate(SQLHENV env, SQLHDBC dbc, void* log) {
  SQLRETURN rc = SQLDisconnect(dbc);
  if (rc != SQL_SUCCESS) cliPrintError(env, dbc, 0, log);
  rc = SQLFreeConnect(dbc);
  if (rc != SQL_SUCCESS) cliPrintError(env, 0, 0, log);
  rc = SQLFreeEnv(env);
  if (rc != SQL_SUCCESS) cliPrintError(env, 0, 0, log);
  return static_cast<int16_t>(rc);
}

}  // extern "C"
