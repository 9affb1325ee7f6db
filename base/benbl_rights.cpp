// benbl_rights.cpp: the request server's rights on an enabled column of a user's table, the
// setting of enabled columns to NULL in the table owner's own session, and table enable's
// look-up of the user's table.
//
// The request server's roles hold no right on users' tables of their own: enabling a column
// gives them what the extender's work on it needs (reading the column for the image catalogs)
// and disabling takes it again. The grant runs in the enable's own unit of work, through a
// function of the database layer that accepts only a column of an ordinary table whose type is
// one of the extender's types. Disable sets the columns to NULL in a session that logs in as the
// table's owner (a stored procedure's session of its own, SQLConnectTableOwnerSession): the
// triggers and row-level policies the owner put on the table run there with the owner's rights,
// and RESET ROLE, SET ROLE or SET SESSION AUTHORIZATION in them reach nobody else, since the
// session's login is the owner's own.
#include <cctype>

#include "benbl_int.h"

namespace kmx::benbl {

namespace {

// A name as the text of a literal (its quotes doubled).
std::string literal(const std::string& name) {
  std::string out;
  for (char c : trimRight(name)) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out;
}

// The rights function of the database layer: give 1 and 0 give and take the request server's
// roles' rights on the column (its 2 and 3, an UPDATE of the role disable once set columns to
// NULL as, are asked for no more). The names are passed as literals; the function quotes them
// itself in its statement.
int32_t rightsCall(Runner& r, const std::string& tableSchema, const std::string& table,
                   const std::string& column, int give) {
  std::string ignored;
  const int32_t rc =
      r.value(fmt("SELECT SYSKTX.RQL_EXTENDER_COLUMN_RIGHTS('%s', '%s', '%s', %d) FROM "
                  "SYSKTX.SYSDUMMY1",
                  literal(tableSchema).c_str(), literal(table).c_str(), literal(column).c_str(), give),
              ignored);
  return rc < 0 ? rc : 0;
}

// A name as the text of a literal, as the server stores an unquoted name (lower case).
std::string lowerLiteral(const std::string& name) {
  std::string out = literal(name);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

int32_t columnRights(Runner& r, const std::string& tableSchema, const std::string& table,
                     const std::string& column, bool give) {
  return rightsCall(r, tableSchema, table, column, give ? 1 : 0);
}

int32_t updateAsOwner(Runner& r, const std::string& tableSchema, const std::string& table,
                      const std::function<int32_t(Runner&)>& update) {
  // A table of the extender's own role (a shot catalog's table in its schema) carries no code
  // but the extender's and its administrators': the statement stays in this unit of work.
  std::string owner;
  const int32_t found = r.value(
      fmt("SELECT CAST(pg_catalog.pg_get_userbyid(c.relowner) AS VARCHAR(128)) FROM pg_catalog.pg_class c "
          "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = '%s' AND "
          "c.relname = '%s'",
          lowerLiteral(tableSchema).c_str(), lowerLiteral(table).c_str()),
      owner);
  if (found < 0) return found;
  // A table dropped while it was enabled has no rows to set and no owner to act as.
  if (found != 0) {
    r.fail(-204, "the table " + trimRight(tableSchema) + "." + trimRight(table) + " does not exist");
    return -204;
  }
  if (trimRight(owner) == "TAVOSYS") return update(r);
  SQLHENV env = 0;
  SQLHDBC dbc = 0;
  if (SQLAllocEnv(&env) != SQL_SUCCESS || SQLAllocConnect(env, &dbc) != SQL_SUCCESS) {
    if (env) SQLFreeEnv(env);
    r.fail(-1, "a session of the table's owner could not be allocated");
    return -1;
  }
  SQLSetConnectOption(dbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
  std::string s = trimRight(tableSchema), t = trimRight(table);
  int32_t rc = 0;
  if (SQLConnectTableOwnerSession(dbc, reinterpret_cast<SQLCHAR*>(s.data()), SQL_NTS,
                                  reinterpret_cast<SQLCHAR*>(t.data()), SQL_NTS) != SQL_SUCCESS) {
    SQLCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLCHAR text[1025] = {0};
    SQLSMALLINT len = 0;
    SQLError(env, dbc, 0, state, &native, text, 1024, &len);
    rc = native != 0 ? native : -1;
    r.fail(rc, reinterpret_cast<char*>(text));
    _bestEnableLog((std::string("*** ERROR :") + reinterpret_cast<char*>(text)).c_str(), 1);
  } else {
    {
      CliRunner owner(dbc, r.sqlcode(), r.msg());
      rc = owner.allocated();
      if (rc >= 0) rc = update(owner);
      if (rc < 0) owner.rollback();
    }
    if (rc >= 0 && SQLTransact(env, dbc, SQL_COMMIT) != SQL_SUCCESS) {
      rc = -1;
      r.fail(rc, "the table owner's session did not commit the columns set to NULL");
    }
    SQLDisconnect(dbc);
  }
  SQLFreeConnect(dbc);
  SQLFreeEnv(env);
  return rc < 0 ? rc : 0;
}

int32_t lockUserTable(Runner& r, const std::string& tableSchema, const std::string& table,
                      std::string& found) {
  return r.value(fmt("SELECT SYSKTX.RQL_EXTENDER_LOCK_TABLE('%s', '%s') FROM SYSKTX.SYSDUMMY1",
                     literal(tableSchema).c_str(), literal(table).c_str()),
                 found);
}

}  // namespace kmx::benbl
