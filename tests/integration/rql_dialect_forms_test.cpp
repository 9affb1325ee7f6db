// rql_dialect_forms_test.cpp: the SQL a user of the dialect types, one statement a row with
// what it must give, run on the throw-away instance twice: through the call-level interface
// (one connection, the rows in order) and through "rql sql" (each row a run of the tool, after
// the session's SET statements that came before it). A new form of the dialect is a new row.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "rql_fixture.h"

namespace kmx::rql::test {
namespace {

ThrowAwayInstance& inst() { return ThrowAwayInstance::shared(); }

// A statement and what it gives: "=v" the first value of the first row is v (a query);
// "ok" it succeeds without a result set; "-N" or "-N/SSSSS" it fails with SQLCODE -N (and
// SQLSTATE SSSSS); "100" it finds no row.
struct Form {
  const char* sql;
  const char* expect;
};

// clang-format off
const std::vector<Form> kForms = {
    // ---- the user's own schema, CURRENT SCHEMA, SET SCHEMA, USER ----
    {"VALUES CURRENT SCHEMA", "={ME}"},
    {"VALUES CURRENT_SCHEMA", "={ME}"},
    {"VALUES USER", "={ME}"},
    {"VALUES CURRENT USER", "={ME}"},
    {"VALUES SESSION_USER", "={ME}"},
    {"CREATE TABLE FT1 (ID INTEGER, C CHAR(8), V VARCHAR(8))", "ok"},
    {"SELECT COUNT(*) FROM SYSCAT.TABLES WHERE TABSCHEMA = '{ME}' AND TABNAME = 'FT1'", "=1"},
    {"INSERT INTO {ME}.FT1 VALUES (1, 'ab', 'ab')", "ok"},
    {"SELECT COUNT(*) FROM FT1", "=1"},
    {"CREATE VIEW FV1 AS SELECT ID FROM FT1", "ok"},
    {"SELECT COUNT(*) FROM {ME}.FV1", "=1"},
    {"SET SCHEMA FSCH", "ok"},
    {"VALUES CURRENT SCHEMA", "=FSCH"},
    {"CREATE TABLE FT2 (A INTEGER)", "ok"},
    {"SELECT COUNT(*) FROM SYSCAT.TABLES WHERE TABSCHEMA = 'FSCH' AND TABNAME = 'FT2'", "=1"},
    {"SET CURRENT SCHEMA = '{ME}'", "ok"},
    {"SELECT COUNT(*) FROM FT1", "=1"},
    {"SET CURRENT SCHEMA FSCH", "ok"},
    {"SELECT COUNT(*) FROM FT2", "=0"},
    {"SET SCHEMA USER", "ok"},
    {"VALUES CURRENT SCHEMA", "={ME}"},
};
// clang-format on

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The first value of the first row, "<no row>", "<none>" (no result set) or the error
// ("-N/SSSSS message").
std::string runCli(Connection& conn, const std::string& sql, std::string* message) {
  SQLHSTMT s = conn.stmt();
  std::string t = sql;
  std::string out;
  SQLRETURN rc = SQLExecDirect(s, reinterpret_cast<SQLCHAR*>(t.data()), static_cast<SQLINTEGER>(t.size()));
  if (rc == SQL_ERROR) {
    CliError e = firstError(0, 0, s);
    out = std::to_string(e.sqlcode) + "/" + e.state;
    *message = e.message;
  } else if (rc == SQL_NO_DATA_FOUND) {
    out = "100";
  } else {
    SQLSMALLINT ncols = 0;
    SQLNumResultCols(s, &ncols);
    if (ncols == 0) {
      out = "ok";
    } else if (SQLFetch(s) == SQL_SUCCESS) {
      char buf[8192];
      SQLINTEGER len = 0;
      if (SQLGetData(s, 1, SQL_C_CHAR, buf, sizeof buf, &len) != SQL_ERROR)
        out = "=" + (len == SQL_NULL_DATA ? std::string("-") : std::string(buf));
    } else {
      out = "100";
    }
  }
  SQLFreeStmt(s, SQL_DROP);
  return out;
}

// What rql sql printed, in the same terms: the value under the dashes of a one-row table,
// "ok" for "The SQL command completed successfully.", or the SQLCODE/SQLSTATE of the error.
std::string fromTool(const CommandResult& r) {
  const size_t code = r.err.rfind("SQLCODE=");
  if (r.status != 0 && code != std::string::npos) {
    const size_t state = r.err.find("SQLSTATE=", code);
    return r.err.substr(code + 8, r.err.find(' ', code) - code - 8) + "/" + r.err.substr(state + 9, 5);
  }
  const std::string done = "The SQL command completed successfully.";
  const size_t last = r.out.rfind(done);
  if (last != std::string::npos && last + done.size() + 3 >= r.out.size()) return "ok";
  if (contains(r.out, "SQL0100W")) return "100";
  const size_t dashes = r.out.rfind("\n-");
  if (dashes == std::string::npos) return "<" + r.out + r.err + ">";
  const size_t b = r.out.find('\n', dashes + 1) + 1;
  std::string v = r.out.substr(b, r.out.find('\n', b) - b);
  if (contains(v, "record(s) selected")) return "100";
  const size_t gap = v.find("  ");
  if (gap != std::string::npos) v.resize(gap);
  return "=" + v;
}

bool matches(const std::string& got, const std::string& expect) {
  if (expect[0] == '-') return got == expect || got.rfind(expect + "/", 0) == 0;
  return got == expect;
}

std::string me() {
  struct passwd* pw = ::getpwuid(::geteuid());
  std::string u = pw ? pw->pw_name : "";
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// {ME} in a row is the authorization id of the one who runs the tests.
std::string withMe(std::string s) {
  const std::string id = me();
  for (size_t at = 0; (at = s.find("{ME}", at)) != std::string::npos; at += id.size()) s.replace(at, 4, id);
  return s;
}
std::string expected(const Form& f) { return withMe(f.expect); }
std::string statement(const Form& f) { return withMe(f.sql); }

TEST(DialectForms, ThroughTheCallLevelInterface) {
  Connection conn;
  conn.execOk("DROP SCHEMA IF EXISTS fsch CASCADE");
  conn.execOk("DROP SCHEMA IF EXISTS " + me() + " CASCADE");
  for (const Form& f : kForms) {
    std::string message;
    const std::string got = runCli(conn, statement(f), &message);
    EXPECT_TRUE(matches(got, expected(f))) << statement(f) << "\n  got " << got << " " << message;
  }
}

TEST(DialectForms, ThroughRqlSql) {
  {
    Connection conn;
    conn.execOk("DROP SCHEMA IF EXISTS fsch CASCADE");
    conn.execOk("DROP SCHEMA IF EXISTS " + me() + " CASCADE");
    conn.execOk("DROP SCHEMA IF EXISTS \"" + me() + "\" CASCADE");
  }
  std::string session;  // the SET statements so far: each run starts a new session
  const std::string file = inst().root() + "/forms.sql";
  for (const Form& f : kForms) {
    const std::string sql = statement(f);
    CommandResult r;
    if (session.empty()) {
      r = inst().rql({"sql", inst().database(), sql});
    } else {
      std::ofstream(file) << session << sql << ";\n";
      r = inst().rql({"sql", inst().database(), "-f", file});
    }
    const std::string got = fromTool(r);
    EXPECT_TRUE(matches(got, expected(f))) << sql << "\n  got " << got << "\n" << r.out << r.err;
    if (sql.rfind("SET ", 0) == 0) session += sql + ";\n";
  }
}

}  // namespace
}  // namespace kmx::rql::test
