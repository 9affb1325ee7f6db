// benbl_rights.cpp: the request server's rights on an enabled column of a user's table, and
// table enable's look-up of the user's table.
//
// The request server's roles hold no right on users' tables of their own: enabling a column
// gives them what the extender's work on it needs (reading the column, setting it to NULL at
// disable, reading it for the image catalogs) and disabling takes it again. The grant runs
// in the enable's own unit of work, through a function of the database layer that accepts
// only a column of an ordinary table whose type is one of the extender's types.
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

}  // namespace

int32_t columnRights(Runner& r, const std::string& tableSchema, const std::string& table,
                     const std::string& column, bool give) {
  // The names are passed as literals; the function quotes them itself in its statement.
  std::string ignored;
  const int32_t rc = r.value(
      fmt("SELECT SYSKTX.RQL_EXTENDER_COLUMN_RIGHTS('%s', '%s', '%s', %d) FROM "
          "SYSKTX.SYSDUMMY1",
          literal(tableSchema).c_str(), literal(table).c_str(), literal(column).c_str(), give ? 1 : 0),
      ignored);
  return rc < 0 ? rc : 0;
}

int32_t lockUserTable(Runner& r, const std::string& tableSchema, const std::string& table,
                      std::string& found) {
  return r.value(fmt("SELECT SYSKTX.RQL_EXTENDER_LOCK_TABLE('%s', '%s') FROM SYSKTX.SYSDUMMY1",
                     literal(tableSchema).c_str(), literal(table).c_str()),
                 found);
}

}  // namespace kmx::benbl
