// checktabauth.cpp: the stored procedure CHECKTABAUTH (does a user, a group of the user or
// PUBLIC hold one of the given privileges on a table) and SQLGetError.
//
// The procedure runs its queries on a call-level-interface connection of its own to the
// database it runs in (no database name: the database manager's default database, which
// is the one the procedure runs in). Caller-supplied names never become SQL text: the
// schema, table and user travel as parameters, a group name joins the statement only when
// it is an ordinary identifier (a string literal that holds no quote), and the existence
// check "SELECT COUNT(*) FROM <schema>.<table>", which cannot take its names as parameters,
// runs only after both names passed the identifier test, each written as the server folds
// it or as a quoted identifier; a name that fails the test is refused before anything runs.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "brpc.h"
#include "brpc_int.h"
#include "kmxbrpc.h"
#include "kmxmsg.h"
#include "kmxtrace.h"
#include "rqlcli.h"

namespace kmx::nbase {

void getError(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt, SQLINTEGER* rc, SQLCHAR* text,
              size_t size) noexcept {
  if (henv == SQL_NULL_HENV || !text || size < 1) return;
  SQLCHAR state[6] = {0};
  SQLINTEGER native = 0;
  SQLCHAR record[kErrorTextSize] = {0};
  SQLSMALLINT length = 0;
  const SQLRETURN r = SQLError(henv, hdbc, hstmt, state, &native, record, sizeof record, &length);
  if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) return;
  if (rc) *rc = native;
  const size_t n = std::min(std::strlen(reinterpret_cast<char*>(record)), size - 1);
  std::memcpy(text, record, n);
  text[n] = '\0';
}

}  // namespace kmx::nbase

extern "C" KMX_API void SQLGetError(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt, SQLINTEGER* rc,
                                    SQLCHAR* errorMsgText) noexcept {
  kmx::nbase::getError(henv, hdbc, hstmt, rc, errorMsgText, kmx::nbase::kErrorTextSize);
}

namespace {

using kmx::nbase::ProcVars;
using kmx::nbase::Session;

constexpr unsigned short kComponentBase = kmx::nbase::kTraceComponentBase;
constexpr unsigned short kFnCheckTabAuth = 18;

// Variables of the procedure.
enum Slot { kDatabase = 0, kUser, kSchema, kTable, kPrivileges, kResult, kMessage };
// Bytes of the message variable with its NUL.
constexpr SQLSMALLINT kMessageSize = 501;

// The groups of a user in the database manager: the roles without login of which the user
// is a member whose privileges it uses, by any path of memberships.
constexpr const char* kGroupQuery =
    "SELECT UPPER(G.ROLNAME) FROM PG_CATALOG.PG_ROLES AS G, PG_CATALOG.PG_ROLES AS U "
    "WHERE UPPER(U.ROLNAME) = ? AND G.OID <> U.OID AND NOT G.ROLCANLOGIN "
    "AND PG_HAS_ROLE(U.OID, G.OID, 'USAGE')";

// The catalog columns of the privilege letters, in the order the query tests them.
struct Privilege {
  char letter;
  const char* test;
};
constexpr Privilege kPrivilegeTests[] = {{'C', "CONTROLAUTH='Y'"}, {'A', "ALTERAUTH='Y'"},
                                         {'S', "SELECTAUTH='Y'"},  {'I', "INSERTAUTH='Y'"},
                                         {'U', "UPDATEAUTH='Y'"},  {'D', "DELETEAUTH='Y'"}};

// The authority query: schema, table and user are parameters 1 to 3. The rows of SYSCAT.TABAUTH
// are those of the table itself, found by identity (sysktx.rql_table_auth): the catalogue shows
// names in upper case and compares them without trailing blanks, so the rows of another table
// whose schema's name differs only so would pass for this table's.
std::string authorityQuery(const std::string& groupCondition, const std::string& letters) {
  std::string q =
      "SELECT COUNT(*) FROM TABLE(SYSKTX.RQL_TABLE_AUTH(?, ?)) AS A WHERE ((GRANTEETYPE='U' AND "
      "GRANTEE=?) OR    (GRANTEETYPE='G' AND (" +
      groupCondition + " OR GRANTEE='PUBLIC  '))) AND (";
  bool first = true;
  for (const Privilege& p : kPrivilegeTests) {
    if (letters.find(p.letter) == std::string::npos) continue;
    if (!first) q += " OR ";
    q += p.test;
    first = false;
  }
  return q + ")";
}

// A text parameter bound for the statement's next execution; the value must outlive it.
SQLRETURN bindText(SQLHSTMT hstmt, SQLUSMALLINT number, std::string& value, SQLINTEGER* length) {
  *length = SQL_NTS;
  return SQLBindParameter(hstmt, number, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                          static_cast<SQLUINTEGER>(value.size() + 1), 0, value.data(),
                          static_cast<SQLINTEGER>(value.size() + 1), length);
}

// The groups of user as blank-separated names; false (with rc set) when the query fails.
bool userGroups(Session& s, std::string user, std::string& groups, SQLRETURN& rc) {
  SQLINTEGER userLength = 0;
  rc = bindText(s.hstmt, 1, user, &userLength);
  if (rc < 0) return false;
  rc = SQLExecDirect(s.hstmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kGroupQuery)), SQL_NTS);
  if (rc < 0) return false;
  char name[129] = {0};
  SQLINTEGER nameLength = 0;
  rc = SQLBindCol(s.hstmt, 1, SQL_C_CHAR, name, sizeof name, &nameLength);
  if (rc < 0) return false;
  while ((rc = SQLFetch(s.hstmt)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
    if (nameLength <= 0) continue;
    if (!groups.empty()) groups += ' ';
    groups += name;
  }
  if (rc < 0) return false;
  SQLFreeStmt(s.hstmt, SQL_CLOSE);
  SQLFreeStmt(s.hstmt, SQL_UNBIND);
  SQLFreeStmt(s.hstmt, SQL_RESET_PARAMS);
  rc = SQL_SUCCESS;
  return true;
}

void checkTabAuth(sqlda* in, sqlda* out) {
  ProcVars vars(in, out);
  kmx::nbase::traceInit();
  if (sqlt_trace_enabled == 1) _sqlt_fnc_entry(kComponentBase, kFnCheckTabAuth);
  for (int i = kDatabase; i <= kPrivileges; ++i) vars.setIndicator(i, -128);
  vars.setIndicator(kResult, 0);
  vars.clearText(kMessage);

  std::string args[5];
  for (int i = kDatabase; i <= kPrivileges; ++i) args[i] = vars.text(i);
  if (sqlt_trace_enabled == 1) {
    auto item = [&](int i) { return static_cast<void*>(args[i].data()); };
    _sqlt_fnc_data5(kComponentBase, kFnCheckTabAuth, 1, args[0].size(), item(0), args[1].size(), item(1),
                    args[2].size(), item(2), args[3].size(), item(3), args[4].size(), item(4));
  }
  std::string user(kmx::nbase::trimRight(args[kUser]));
  std::string schema(kmx::nbase::trimRight(args[kSchema]));
  std::string table(kmx::nbase::trimRight(args[kTable]));
  const std::string& letters = args[kPrivileges];

  int32_t result = 0;
  std::string text;
  bool messageSet = false;
  auto finish = [&] {
    vars.setInt(kResult, result);
    if (messageSet) vars.setText(kMessage, text);
    if (sqlt_trace_enabled == 1) {
      _sqlt_fnc_data2(kComponentBase, kFnCheckTabAuth, 2, sizeof result, &result, text.size(), text.data());
      _sqlt_fnc_retcode(kComponentBase, kFnCheckTabAuth, 1);
    }
  };

  if (!kmx::nbase::isOrdinaryIdentifier(schema) || !kmx::nbase::isOrdinaryIdentifier(table)) {
    // Refused before anything runs: such a name could carry SQL into the existence check.
    const std::string name = schema + "." + table;
    result = KMX_RC_BAD_TABLE_NAME;
    text = kmx::nbase::catalogMessage(100, KMX0100E_msg, name.c_str());
    messageSet = true;
    finish();
    return;
  }

  Session s;
  SQLRETURN rc = SQL_SUCCESS;
  bool failed = false;
  auto step = [&](SQLRETURN r, bool anyNonzeroFails) {
    rc = r;
    result = r;
    failed = anyNonzeroFails ? r != SQL_SUCCESS : r < 0;
    return !failed;
  };
  SQLCHAR empty[] = "";
  SQLUINTEGER count = 0;
  SQLINTEGER schemaLength = 0, tableLength = 0, userLength = 0;
  std::string groups;
  bool ready = step(SQLAllocEnv(&s.henv), true) && step(SQLAllocConnect(s.henv, &s.hdbc), true);
  if (ready) {
    // A connect that succeeded with a warning counts as a failure here, but is still ended.
    const SQLRETURN c = SQLConnect(s.hdbc, empty, SQL_NTS, empty, SQL_NTS, empty, SQL_NTS);
    s.connected = c == SQL_SUCCESS || c == SQL_SUCCESS_WITH_INFO;
    ready = step(c, true) && step(SQLAllocStmt(s.hdbc, &s.hstmt), true);
  }
  if (ready) {
    if (!userGroups(s, user, groups, rc)) {
      result = rc;
      failed = true;
    } else {
      std::string query = authorityQuery(kmx::nbase::groupCondition(groups), letters);
      if (step(bindText(s.hstmt, 1, schema, &schemaLength), false) &&
          step(bindText(s.hstmt, 2, table, &tableLength), false) &&
          step(bindText(s.hstmt, 3, user, &userLength), false) &&
          step(SQLExecDirect(s.hstmt, reinterpret_cast<SQLCHAR*>(query.data()), SQL_NTS), false) &&
          step(SQLBindCol(s.hstmt, 1, SQL_C_ULONG, &count, sizeof count, nullptr), false) &&
          step(SQLFetch(s.hstmt), false)) {
        if (count != 0) {
          result = 0;
        } else {
          result = KMX_RC_NOT_AUTHORIZED;
          SQLFreeStmt(s.hstmt, SQL_UNBIND);
          SQLFreeStmt(s.hstmt, SQL_CLOSE);
          SQLFreeStmt(s.hstmt, SQL_RESET_PARAMS);
          // Both names passed the identifier test above.
          std::string exists = "SELECT COUNT(*) FROM " + kmx::nbase::tableReference(schema) + "." +
                               kmx::nbase::tableReference(table);
          if (SQLExecDirect(s.hstmt, reinterpret_cast<SQLCHAR*>(exists.data()), SQL_NTS) < 0) {
            failed = true;  // a missing table is reported as such
          } else {
            text = kmx::nbase::catalogMessage(33, KMX0033E_msg);
          }
          messageSet = true;
        }
      }
    }
  }
  if (failed) {
    SQLINTEGER native = result;
    SQLCHAR buffer[kMessageSize] = {0};
    kmx::nbase::getError(s.henv, s.hdbc, s.hstmt, &native, buffer, sizeof buffer);
    result = native;
    text = reinterpret_cast<char*>(buffer);
    messageSet = true;
  }
  s.close();
  finish();
}

}  // namespace

extern "C" KMX_API int32_t CHECKTABAUTH(void*, sqlda* in, sqlda* out, sqlca*) noexcept {
  try {
    checkTabAuth(in, out);
  } catch (...) {
    // Nothing more can be reported: the results written so far stand.
  }
  return 1;
}
