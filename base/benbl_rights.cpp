// benbl_rights.cpp: the request server's rights on an enabled column of a user's table, and
// table enable's look-up of the user's table.
//
// The request server's roles hold no right on users' tables of their own: enabling a column
// gives them what the extender's work on it needs (reading the column, setting it to NULL at
// disable, reading it for the image catalogs) and disabling takes it again. The grant runs
// in the enable's own unit of work, through a function of the database layer that accepts
// only a column of an ordinary table whose type is one of the extender's types. Disable sets
// the columns to NULL as a role of no rights of its own, given UPDATE on them for that statement
// alone, so that what the statement fires of the table's owner cannot act with the request
// server's rights.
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
// roles' rights on the column, 2 and 3 the nuller role's UPDATE on it. The names are passed as
// literals; the function quotes them itself in its statement.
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

}  // namespace

int32_t columnRights(Runner& r, const std::string& tableSchema, const std::string& table,
                     const std::string& column, bool give) {
  return rightsCall(r, tableSchema, table, column, give ? 1 : 0);
}

int32_t updateAsNuller(Runner& r, const std::string& tableSchema, const std::string& table,
                       const std::vector<std::string>& columns, const std::function<int32_t()>& update) {
  int32_t rc = 0;
  size_t given = 0;
  for (; given < columns.size() && rc >= 0; ++given)
    rc = rightsCall(r, tableSchema, table, columns[given], 2);
  // SET LOCAL: the role ends with the unit of work even when the update fails it.
  if (rc >= 0) rc = r.exec("SET LOCAL ROLE \"KMXNULLER\"");
  if (rc >= 0) {
    rc = update();
    const int32_t back = r.exec("RESET ROLE");
    if (rc >= 0 && back < 0) rc = back;
  }
  for (size_t i = 0; i < given; ++i) {
    const int32_t taken = rightsCall(r, tableSchema, table, columns[i], 3);
    if (rc >= 0 && taken < 0) rc = taken;
  }
  return rc < 0 ? rc : 0;
}

int32_t lockUserTable(Runner& r, const std::string& tableSchema, const std::string& table,
                      std::string& found) {
  return r.value(fmt("SELECT SYSKTX.RQL_EXTENDER_LOCK_TABLE('%s', '%s') FROM SYSKTX.SYSDUMMY1",
                     literal(tableSchema).c_str(), literal(table).c_str()),
                 found);
}

}  // namespace kmx::benbl
