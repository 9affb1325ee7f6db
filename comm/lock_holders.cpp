// lock_holders.cpp: the sessions that hold the locks of a table.
#include "lock_holders.h"

#include <string>

namespace kmx::comm {
namespace {

// Strips trailing blanks and NUL bytes only, so a fixed-width value such as "APP   " becomes "APP"
// while leading spaces stay.
std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// The column's text, empty for SQL NULL.
std::string textOf(SQLHSTMT st, SQLUSMALLINT col) {
  // Every column is cast to at most VARCHAR(128), so 256 bytes hold it with its terminator; a
  // longer value would come back cut short with SQL_SUCCESS_WITH_INFO, which is still accepted
  // below.
  char buf[256] = {0};
  SQLINTEGER length = 0;
  const SQLRETURN r = SQLGetData(st, col, SQL_C_CHAR, buf, sizeof buf, &length);
  // A failed read and SQL NULL both give the empty string, so the caller cannot tell the two
  // apart.
  if ((r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) || length == SQL_NULL_DATA) return {};
  return trimRight(buf);
}

}  // namespace

std::string lockHolders(SQLHENV env, const std::string& table, const std::string& failingPid) {
  // The name is split at its first dot: "APP.ORDERS" gives schema "APP" and name "ORDERS", while a
  // name without a dot returns empty before any connection is made.
  const size_t dot = table.find('.');
  if (dot == std::string::npos) return {};
  std::string schema = table.substr(0, dot), name = table.substr(dot + 1);
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (SQLAllocConnect(env, &dbc) != SQL_SUCCESS) return {};
  std::string out;
  // With autocommit off, the catalog read runs in a unit of work that the rollback below ends
  // before disconnecting.
  SQLSetConnectOption(dbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
  if (SQLConnectProcedureSession(dbc) == SQL_SUCCESS) {
    SQLHSTMT st = SQL_NULL_HSTMT;
    // Only granted relation locks of the current database on that one table are listed. The
    // parameters are lowercased by the server, and rows are sorted by pid then mode, so one
    // session's modes come out next to each other.
    std::string sql =
        "SELECT CAST(a.pid AS VARCHAR(12)), CAST(COALESCE(a.usename, '?') AS VARCHAR(128)), "
        "CAST(COALESCE(a.application_name, '') AS VARCHAR(128)), CAST(COALESCE(a.state, '') AS VARCHAR(64)), "
        "CAST(l.mode AS VARCHAR(64)) FROM pg_catalog.pg_locks l JOIN pg_catalog.pg_stat_activity a ON a.pid "
        "= "
        "l.pid JOIN pg_catalog.pg_class c ON c.oid = l.relation JOIN pg_catalog.pg_namespace n ON n.oid = "
        "c.relnamespace WHERE l.locktype = 'relation' AND l.granted AND l.database = (SELECT oid FROM "
        "pg_catalog.pg_database WHERE datname = pg_catalog.current_database()) AND n.nspname = "
        "pg_catalog.lower(?) AND c.relname = pg_catalog.lower(?) ORDER BY a.pid, l.mode";
    // The exact byte counts are passed as lengths, so the driver reads the strings without needing
    // a terminator.
    SQLINTEGER lengths[2] = {static_cast<SQLINTEGER>(schema.size()), static_cast<SQLINTEGER>(name.size())};
    SQLRETURN r = SQLAllocStmt(dbc, &st);
    if (r == SQL_SUCCESS) r = SQLPrepare(st, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS);
    if (r == SQL_SUCCESS)
      r = SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                           static_cast<SQLUINTEGER>(schema.size() + 1), 0, schema.data(),
                           static_cast<SQLINTEGER>(schema.size() + 1), &lengths[0]);
    if (r == SQL_SUCCESS)
      r = SQLBindParameter(st, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                           static_cast<SQLUINTEGER>(name.size() + 1), 0, name.data(),
                           static_cast<SQLINTEGER>(name.size() + 1), &lengths[1]);
    if (r == SQL_SUCCESS) r = SQLExecute(st);
    // The loop ends at the first fetch that is not SQL_SUCCESS (SQL_NO_DATA at the end), and it
    // never starts when any earlier step failed; out then stays empty.
    while (r == SQL_SUCCESS && (r = SQLFetch(st)) == SQL_SUCCESS) {
      const std::string pid = textOf(st, 1), login = textOf(st, 2), program = textOf(st, 3),
                        state = textOf(st, 4), mode = textOf(st, 5);
      // Compared as text because the pid column is cast to VARCHAR.
      if (pid == failingPid) continue;
      std::string one = "session " + pid + " of " + login;
      if (!program.empty()) one += " (" + program + ")";
      one += ", " + mode;
      if (!state.empty()) one += ", " + state;
      // Entries are joined with "; ", as in "session 42 of APP (batch), <mode>, active; session 57
      // of APP, <mode>".
      out += (out.empty() ? "" : "; ") + one;
    }
    if (st != SQL_NULL_HSTMT) SQLFreeStmt(st, SQL_DROP);
    SQLTransact(env, dbc, SQL_ROLLBACK);
    SQLDisconnect(dbc);
  }
  // The connection handle is freed on both paths, connected or not.
  SQLFreeConnect(dbc);
  return out;
}

}  // namespace kmx::comm
