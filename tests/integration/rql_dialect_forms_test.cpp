// rql_dialect_forms_test.cpp: the SQL a user of the dialect types, one statement a row with
// what it must give, run on the throw-away instance twice: through the call-level interface
// (one connection, the rows in order) and through "rql sql" (each row a run of the tool, after
// the session's SET statements that came before it). A new form of the dialect is a new row.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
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

// VALUES of 1 in parentheses nested depth deep (the text kept for the life of the process).
const char* nestedValue(int depth) {
  static std::vector<std::unique_ptr<std::string>> kept;
  const std::string d(static_cast<size_t>(depth), '(');
  const std::string u(static_cast<size_t>(depth), ')');
  kept.push_back(std::make_unique<std::string>("VALUES " + d + "1" + u));
  return kept.back()->c_str();
}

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
    {"SET SCHEMA = 'TAVO\"X'", "-104"},
    // ---- CHAR(n) keeps its trailing blanks, VARCHAR what was stored ----
    {"SELECT LENGTH(C) FROM FT1", "=8"},
    {"SELECT LENGTH(V) FROM FT1", "=2"},
    {"SELECT SUBSTR(C, 1, 5) || '|' FROM FT1", "=ab   |"},
    {"SELECT SUBSTR(V, 1, 5) || '|' FROM FT1", "=ab|"},
    {"SELECT CONCAT(C, '|') FROM FT1", "=ab      |"},
    {"SELECT C CONCAT '|' FROM FT1", "=ab      |"},
    {"SELECT C || V FROM FT1", "=ab      ab"},
    {"SELECT CHAR(C) || '|' FROM FT1", "=ab      |"},
    {"SELECT CHAR(V) || '|' FROM FT1", "=ab|"},
    {"SELECT RTRIM(C) || '|' FROM FT1", "=ab|"},
    {"SELECT COUNT(*) FROM FT1 WHERE C = 'ab' AND V = 'ab  '", "=1"},
    // ---- dates, times, timestamps, durations ----
    {"CREATE TABLE FTS (ID INTEGER, TS TIMESTAMP, D DATE, T TIME, S VARCHAR(30))", "ok"},
    {"INSERT INTO FTS VALUES (1, '2024-02-29-13.45.30.123456', '2024-01-31', '13.45.30', '2024-02-29-13.45.30.123456')",
     "ok"},
    {"SELECT TS FROM FTS", "=2024-02-29-13.45.30.123456"},
    {"SELECT S FROM FTS", "=2024-02-29-13.45.30.123456"},
    {"SELECT COUNT(*) FROM FTS WHERE TS = '2024-02-29-13.45.30.123456'", "=1"},
    {"UPDATE FTS SET TS = '2024-02-29-13.45.31' WHERE ID = 1", "ok"},
    {"SELECT CHAR(TS) FROM FTS", "=2024-02-29-13.45.31.000000"},
    {"VALUES CHAR(TIMESTAMP('2024-02-29-13.45.30.5'))", "=2024-02-29-13.45.30.500000"},
    {"VALUES CHAR(TIMESTAMP('2024-02-29 13:45:30'))", "=2024-02-29-13.45.30.000000"},
    {"VALUES CHAR(DATE('2024-01-31') + 1 MONTH)", "=2024-02-29"},
    {"VALUES CHAR(DATE('2023-01-31') + 1 MONTH)", "=2023-02-28"},
    {"VALUES CHAR(DATE('2024-02-29') - 1 YEAR)", "=2023-02-28"},
    {"VALUES CHAR(DATE('2024-02-28') + 2 DAYS)", "=2024-03-01"},
    {"VALUES CHAR(DATE('03/01/2024') - 1 DAY, ISO)", "=2024-02-29"},
    {"VALUES CHAR(DATE('2024-02-29'), USA)", "=02/29/2024"},
    {"VALUES CHAR(DATE('29.02.2024'), EUR)", "=29.02.2024"},
    {"VALUES CHAR(DATE('2024-02-29'), JIS)", "=2024-02-29"},
    {"VALUES CHAR(TIME('13.45.30'), USA)", "=01:45 PM"},
    {"VALUES CHAR(TIME('1:45 PM'), JIS)", "=13:45:00"},
    {"VALUES CHAR(TIME('13:45:30.250'))", "=13.45.30"},
    {"VALUES CHAR(TIME('24.61.00'))", "-181"},
    {"VALUES CHAR(TIME('23.30.00') + 2 HOURS)", "=01.30.00"},
    {"VALUES CHAR(TIMESTAMP('2024-12-31-23.59.59') + 1 SECOND)", "=2025-01-01-00.00.00.000000"},
    {"VALUES CHAR(TIMESTAMP('2024-01-01-00.00.00') + 90 MINUTES - 3 MICROSECONDS)", "=2024-01-01-01.29.59.999997"},
    {"SELECT CHAR(D + 1 MONTH + 1 DAY) FROM FTS", "=2024-03-01"},
    {"SELECT YEAR(TS) * 10000 + MONTH(TS) * 100 + DAY(TS) FROM FTS", "=20240229"},
    {"SELECT HOUR(T) * 10000 + MINUTE(T) * 100 + SECOND(T) FROM FTS", "=134530"},
    {"VALUES MICROSECOND(TIMESTAMP('2024-01-01-00.00.00.000042'))", "=42"},
    {"VALUES DAYS(DATE('0001-01-02'))", "=2"},
    {"VALUES DAYS('2024-03-01') - DAYS('2024-02-01')", "=29"},
    {"VALUES DAYOFWEEK(DATE('2024-01-07'))", "=1"},
    {"VALUES DAYOFYEAR(DATE('2024-12-31'))", "=366"},
    {"VALUES WEEK(DATE('2024-01-07'))", "=2"},
    {"VALUES JULIAN_DAY(DATE('2000-01-01'))", "=2451545"},
    {"VALUES MIDNIGHT_SECONDS(TIME('01.00.01'))", "=3601"},
    {"VALUES CHAR(TIMESTAMP_ISO(DATE('2024-02-29')))", "=2024-02-29-00.00.00.000000"},
    {"VALUES CURRENT TIMEZONE", "=0"},
    {"VALUES DATE('2024-02-30')", "-181"},
    // ---- scalar functions ----
    {"VALUES UCASE('abc') CONCAT LCASE('DEF')", "=ABCdef"},
    {"VALUES LOCATE('b', 'abcb')", "=2"},
    {"VALUES LOCATE('b', 'abcb', 3)", "=4"},
    {"VALUES POSSTR('abcb', 'c')", "=3"},
    {"VALUES HEX('AB')", "=4142"},
    {"VALUES '[' || SPACE(3) || ']'", "=[   ]"},
    {"VALUES REPEAT('ab', 3)", "=ababab"},
    {"VALUES LEFT('abcdef', 2) || RIGHT('abcdef', 2)", "=abef"},
    {"VALUES LTRIM('  x') || '|'", "=x|"},
    {"VALUES STRIP('  x  ') || '|'", "=x|"},
    {"VALUES STRIP('xxaxx', T, 'x')", "=xxa"},
    {"VALUES TRANSLATE('abcabc', 'xy', 'ab')", "=xycxyc"},
    {"VALUES TRANSLATE('abc')", "=ABC"},
    {"VALUES INSERT('abcdef', 2, 3, 'XY')", "=aXYef"},
    {"VALUES REPLACE('abcabc', 'b', 'XX')", "=aXXcaXXc"},
    {"VALUES DIGITS(INTEGER(-42))", "=0000000042"},
    {"VALUES CHAR(42) || '|'", "=42|"},
    {"VALUES INTEGER('12') + INT(1.9) + SMALLINT(3) + BIGINT(4)", "=20"},
    {"VALUES DOUBLE('1.5') + FLOAT(1)", "=2.5"},
    {"VALUES DECIMAL(1.234, 5, 2)", "=1.23"},
    {"VALUES DEC(7)", "=7"},
    {"VALUES VALUE(CAST(NULL AS INTEGER), 5)", "=5"},
    {"VALUES COALESCE(CAST(NULL AS INTEGER), 6)", "=6"},
    {"VALUES NULLIF(1, 1)", "=-"},
    {"VALUES MOD(17, 5) + SIGN(-3)", "=1"},
    {"VALUES POWER(2, 10)", "=1024"},
    {"VALUES INTEGER(SQRT(16.0))", "=4"},
    {"VALUES INTEGER(LN(EXP(2.0)) * 10)", "=20"},
    {"VALUES INTEGER(LOG10(1000.0))", "=3"},
    {"VALUES ROUND(2.555, 2)", "=2.56"},
    {"VALUES TRUNCATE(2.555, 1)", "=2.5"},
    {"VALUES TRUNC(DOUBLE(2.555), 2)", "=2.55"},
    {"VALUES INTEGER(RAND() * 0)", "=0"},
    {"VALUES LENGTH(GENERATE_UNIQUE())", "=13"},
    {"VALUES MAX(1, 5, 3)", "=5"},
    {"VALUES MIN(4, 2)", "=2"},
    {"VALUES MAX(1, CAST(NULL AS INTEGER))", "=-"},
    {"SELECT MAX(ID) FROM FT1", "=1"},
    {"VALUES HEX(X'4142')", "=4142"},
    {"VALUES X'4142' CONCAT 'C'", "=ABC"},
    {"CREATE TABLE FTB (B VARCHAR(10) FOR BIT DATA, L BLOB(1K), C CHAR(4))", "ok"},
    {"INSERT INTO FTB VALUES (X'00FF', X'0102', X'4142')", "ok"},
    {"SELECT HEX(B) CONCAT HEX(L) CONCAT C FROM FTB", "=00FF0102AB  "},
    // ---- definitions ----
    {"CREATE DISTINCT TYPE FMONEY AS DECIMAL(9,2) WITH COMPARISONS", "ok"},
    {"CREATE DISTINCT TYPE FCOUNT AS INTEGER WITH COMPARISONS", "ok"},
    {"CREATE DISTINCT TYPE FNAME AS CHAR(10) WITH COMPARISONS", "ok"},
    {"CREATE DISTINCT TYPE FDAY AS DATE WITH COMPARISONS", "ok"},
    {"CREATE DISTINCT TYPE FSTAMP AS TIMESTAMP WITH COMPARISONS", "ok"},
    {"CREATE DISTINCT TYPE FTEXT AS CLOB(1M)", "ok"},
    {"CREATE DISTINCT TYPE FBIN AS BLOB(1M)", "ok"},
    {"CREATE DISTINCT TYPE FSMALL AS SMALLINT WITH COMPARISONS", "ok"},
    {"CREATE DISTINCT TYPE FDBL AS DOUBLE WITH COMPARISONS", "ok"},
    {"CREATE DISTINCT TYPE FLONG AS LONG VARCHAR", "ok"},
    {"CREATE DISTINCT TYPE FMONEY AS DECIMAL(9,2) WITH COMPARISONS", "-601"},
    {"CREATE TABLE FDT (AMT FMONEY, N FCOUNT, D FDAY)", "ok"},
    {"INSERT INTO FDT VALUES (FMONEY(12.50), FCOUNT(3), FDAY(DATE('2024-02-29')))", "ok"},
    {"SELECT DECIMAL(AMT, 9, 2) * 2 FROM FDT WHERE AMT > FMONEY(10)", "=25.00"},
    {"SELECT CHAR(DATE(D) + 1 DAY) FROM FDT", "=2024-03-01"},
    {"CREATE TABLE FDM (AMT MONEY)", "-204"},
    {"DROP DISTINCT TYPE FMONEY", "-478"},
    {"DROP TABLE FDT", "ok"},
    {"DROP DISTINCT TYPE FMONEY", "ok"},
    {"DROP TYPE FCOUNT", "ok"},
    {"DROP DISTINCT TYPE FMONEY", "-204"},
    {"CREATE TABLE FT3 LIKE FT1", "ok"},
    {"SELECT COUNT(*) FROM SYSCAT.COLUMNS WHERE TABNAME = 'FT3'", "=3"},
    {"CREATE ALIAS FA1 FOR FT1", "ok"},
    {"SELECT ID FROM FA1", "=1"},
    {"INSERT INTO FA1 (ID, C, V) VALUES (2, 'x', 'y')", "ok"},
    {"SELECT COUNT(*) FROM FT1", "=2"},
    {"DROP ALIAS FA1", "ok"},
    {"RENAME TABLE FT3 TO FT4", "ok"},
    {"SELECT COUNT(*) FROM FT4", "=0"},
    {"LOCK TABLE FT4 IN SHARE MODE", "ok"},
    {"LOCK TABLE FT4 IN EXCLUSIVE MODE", "ok"},
    {"LOCK TABLE FT4 IN SHARE ROW EXCLUSIVE MODE", "ok"},
    {"LOCK TABLE FT4 IN UPDATE MODE", "-104"},
    {"LOCK TABLE FT4 IN ROW MODE", "-104"},
    {"LOCK TABLE NOSUCHTABLE IN SHARE MODE", "-204"},
    {"CREATE FUNCTION FSCH2.FF(INTEGER) RETURNS INTEGER SPECIFIC FFSPEC EXTERNAL NAME 'nosuchlib!nosuchentry' "
     "LANGUAGE C PARAMETER STYLE RQLSQL NOT VARIANT NO EXTERNAL ACTION NOT FENCED",
     "ok"},
    {"CREATE TRIGGER FTRG AFTER INSERT ON FT4 REFERENCING NEW AS N FOR EACH ROW MODE RQLSQL "
     "VALUES (FSCH2.FF(N.ID))",
     "ok"},
    {"DROP SPECIFIC FUNCTION FSCH2.FFSPEC", "-478"},
    // an overload of the same name that the trigger does not call
    {"CREATE FUNCTION FSCH2.FF(VARCHAR(10)) RETURNS INTEGER SPECIFIC FFSPEC2 EXTERNAL NAME "
     "'nosuchlib!nosuchentry' LANGUAGE C PARAMETER STYLE RQLSQL NOT VARIANT NO EXTERNAL ACTION NOT FENCED",
     "ok"},
    {"DROP SPECIFIC FUNCTION FSCH2.FFSPEC2", "ok"},
    {"VALUES FSCH2.FF(1)", "-444/42724"},
    {"DROP TRIGGER FTRG", "ok"},
    {"CREATE TRIGGER FSIG NO CASCADE BEFORE INSERT ON FT4 REFERENCING NEW AS N FOR EACH ROW MODE RQLSQL "
     "WHEN (N.ID < 0) SIGNAL SQLSTATE '38610' ('Handle not valid.')",
     "ok"},
    {"INSERT INTO FT4 (ID) VALUES (-1)", "-438/38610"},
    {"DROP TRIGGER FSIG", "ok"},
    {"DROP SPECIFIC FUNCTION FSCH2.FFSPEC", "ok"},
    {"CREATE NODEGROUP FNG1 ON NODES (0 TO 2)", "ok"},
    {"SELECT COUNT(*) FROM SYSCAT.NODEGROUPDEF WHERE NGNAME = 'FNG1'", "=3"},
    {"CREATE DATABASE PARTITION GROUP FNG2 ON ALL DBPARTITIONNUMS", "ok"},
    {"CREATE NODEGROUP FNG3 ON NODES (2 TO 1)", "-104"},
    {"CREATE NODEGROUP FNG1 ON NODE (0)", "-601"},
    // table spaces of the catalog, in a node group; a table created in one lives in the server's
    // default table space and shows the catalog's
    {"CREATE TABLESPACE FTS1 IN NODEGROUP FNG1 MANAGED BY SYSTEM USING ('/nowhere')", "ok"},
    {"SELECT NGNAME FROM SYSCAT.TABLESPACES WHERE TBSPACE = 'FTS1'", "=FNG1"},
    {"CREATE TABLESPACE FTS1", "-601"},
    {"CREATE TABLESPACE USERSPACE1", "-601"},
    {"CREATE TABLESPACE FTS2 IN NODEGROUP NOSUCHGROUP", "-204"},
    {"CREATE TABLE FT10 (ID INTEGER) IN FTS1 INDEX IN FTS1", "ok"},
    {"INSERT INTO FT10 VALUES (1)", "ok"},
    {"SELECT TBSPACE FROM SYSCAT.TABLES WHERE TABNAME = 'FT10'", "=FTS1"},
    {"SELECT A.NGNAME FROM SYSCAT.TABLESPACES AS A,  SYSCAT.TABLES AS B WHERE B.TABSCHEMA = USER AND  "
     "B.TABNAME = 'FT10' AND A.TBSPACE = B.TBSPACE",
     "=FNG1"},
    {"CREATE TABLE FT11 (ID INTEGER) IN NOSUCHSPACE", "-204"},
    {"CREATE TABLE FT11 (ID INTEGER)", "ok"},
    {"SELECT TBSPACE FROM SYSCAT.TABLES WHERE TABNAME = 'FT11'", "=USERSPACE1"},
    {"DROP TABLE FT11", "ok"},
    {"DROP TABLESPACE FTS1", "-478"},
    {"DROP TABLE FT10", "ok"},
    {"DROP TABLESPACE FTS1", "ok"},
    {"DROP TABLESPACE FTS1", "-204"},
    {"DROP TABLESPACE USERSPACE1", "-270"},
    // ---- catalog views ----
    {"CREATE UNIQUE INDEX FI1 ON FT1 (ID, C DESC)", "ok"},
    {"SELECT COLNAMES CONCAT UNIQUERULE FROM SYSCAT.INDEXES WHERE INDNAME = 'FI1'", "=+ID-CU"},
    {"CREATE VIEW FV2 AS SELECT ID FROM FT1", "ok"},
    {"SELECT COUNT(*) FROM SYSCAT.VIEWS WHERE VIEWSCHEMA = USER AND VIEWNAME = 'FV2'", "=1"},
    {"CREATE DISTINCT TYPE FAMOUNT AS DECIMAL(11,3)", "ok"},
    {"SELECT SOURCENAME CONCAT CHAR(LENGTH) CONCAT ',' CONCAT CHAR(SCALE) FROM SYSCAT.DATATYPES "
     "WHERE TYPENAME = 'FAMOUNT'",
     "=DECIMAL11,3"},
    {"SELECT COUNT(*) FROM SYSCAT.SCHEMATA WHERE SCHEMANAME = USER", "=1"},
    {"SELECT COUNT(*) FROM SYSCAT.FUNCPARMS WHERE FUNCNAME = 'FF' AND ROWTYPE = 'P'", "=0"},
    {"SELECT COUNT(*) FROM SYSCAT.PROCEDURES WHERE PROCNAME = 'DBIENABLEDATABASESP' AND LANGUAGE = 'RQLC'", "=1"},
    {"SELECT CONNECTAUTH CONCAT DBADMAUTH FROM SYSCAT.DBAUTH WHERE GRANTEE = USER", "=YY"},
    {"SELECT COUNT(*) FROM SYSCAT.TABLES WHERE TABSCHEMA = 'SYSKTX' AND TYPE = 'T'", "=0"},
    {"GRANT CONNECT, CREATETAB, BINDADD, IMPLICIT_SCHEMA ON DATABASE TO PUBLIC", "ok"},
    {"REVOKE IMPLICIT_SCHEMA ON DATABASE FROM PUBLIC", "ok"},
    // every user may create tables (in its own schema): REVOKE CREATETAB changes nothing, and the
    // catalog says so
    {"REVOKE CREATETAB, BINDADD ON DATABASE FROM PUBLIC", "ok"},
    {"SELECT CREATETABAUTH CONCAT BINDADDAUTH FROM SYSCAT.DBAUTH WHERE GRANTEE = USER", "=YY"},
    {"CREATE TABLE FT9 (ID INTEGER)", "ok"},
    {"DROP TABLE FT9", "ok"},
    {"GRANT DBADM ON DATABASE TO USER NOBODY", "-270"},
    {"GRANT CONNECT ON DATABASE TO USER NOSUCHUSER", "-204"},
    {"VALUES NOSUCHFUNCTION(1)", "-440"},
    {"SELECT FROM WHERE", "-104"},
    // parentheses nest at most 256 deep: deeper is too complex a statement
    {nestedValue(256), "=1"},
    {nestedValue(257), "-101/54001"},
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
  // The output of this row's statement: after what the session's SET statements printed.
  const std::string done = "The SQL command completed successfully.\n\n";
  std::string out = r.out;
  while (out.rfind(done, 0) == 0 && out.size() > done.size()) out.erase(0, done.size());
  if (out == done) return "ok";
  if (contains(out, "SQL0100W")) return "100";
  // A one-column table: heading, dashes, the first value.
  std::vector<std::string> lines;
  for (size_t b = 0, n; b < out.size(); b = n + 1) {
    n = out.find('\n', b);
    if (n == std::string::npos) n = out.size();
    lines.push_back(out.substr(b, n - b));
  }
  if (lines.size() < 3 || lines[1].empty() || lines[1][0] != '-') return "<" + r.out + r.err + ">";
  if (lines[2].empty()) return "100";
  return "=" + lines[2];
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
  conn.execOk("DROP SCHEMA IF EXISTS fsch2 CASCADE");
  conn.execOk("DROP SCHEMA IF EXISTS " + me() + " CASCADE");
  for (const Form& f : kForms) {
    std::string message;
    const std::string got = runCli(conn, statement(f), &message);
    EXPECT_TRUE(matches(got, expected(f))) << statement(f) << "\n  got " << got << " " << message;
    // A message names what the user wrote, never a function of the translation.
    EXPECT_EQ(message.find("rql_"), std::string::npos) << statement(f) << ": " << message;
  }
  std::string message;
  EXPECT_EQ(runCli(conn, "VALUES LOCATE(1)", &message), "-440/42883");
  EXPECT_NE(message.find("LOCATE("), std::string::npos) << message;
}

TEST(DialectForms, ThroughRqlSql) {
  {
    Connection conn;
    conn.execOk("DROP SCHEMA IF EXISTS fsch CASCADE");
    conn.execOk("DROP SCHEMA IF EXISTS fsch2 CASCADE");
    conn.execOk("DROP SCHEMA IF EXISTS " + me() + " CASCADE");
    conn.execOk("DELETE FROM sysktx.nodegroup_nodes WHERE ngname LIKE 'FNG%'");
    conn.execOk("DELETE FROM sysktx.nodegroups WHERE ngname LIKE 'FNG%'");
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
    // The tool shows no trailing blanks; NULL is "-".
    std::string want = expected(f);
    while (want.size() > 1 && want[0] == '=' && want.back() == ' ') want.pop_back();
    EXPECT_TRUE(matches(got, want)) << sql << "\n  got " << got << "\n" << r.out << r.err;
    if (sql.rfind("SET ", 0) == 0 && std::string(f.expect) == "ok") session += sql + ";\n";
  }
}

}  // namespace
}  // namespace kmx::rql::test

namespace kmx::rql::test {
namespace {

// A timestamp or a time fetched as text goes back as a parameter in the same form.
TEST(DialectForms, TimestampAndTimeParametersInThePrintedForms) {
  Connection conn;
  conn.execOk("CREATE TABLE FTP (TS TIMESTAMP, T TIME)");
  SQLHSTMT s = conn.stmt();
  std::string sql = "INSERT INTO FTP VALUES (?, ?)";
  ASSERT_EQ(SQLPrepare(s, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS), SQL_SUCCESS);
  char ts[] = "2024-02-29-13.45.30.123456";
  char t[] = "13.45.30";
  SQLINTEGER nts = SQL_NTS;
  ASSERT_EQ(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_TIMESTAMP, 26, 6, ts, sizeof ts, &nts),
            SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_TIME, 8, 0, t, sizeof t, &nts),
            SQL_SUCCESS);
  EXPECT_EQ(SQLExecute(s), SQL_SUCCESS) << firstError(0, 0, s).message;
  SQLFreeStmt(s, SQL_DROP);
  EXPECT_EQ(conn.scalar("SELECT TS FROM FTP"), ts);
  EXPECT_EQ(conn.scalar("SELECT CHAR(T) FROM FTP"), t);
}

}  // namespace
}  // namespace kmx::rql::test

namespace kmx::rql::test {
namespace {

// An ordinary user made with rql user add: its unqualified objects go to its own schema, which
// no other user can put objects in.
TEST(DialectForms, AnOrdinaryUsersOwnSchema) {
  if (::geteuid() != 0) GTEST_SKIP() << "adding accounts needs root";
  const std::string user = "rqlformu";
  if (!::getpwnam(user.c_str())) {
    CommandResult u = runCommand("/usr/sbin/useradd",
                                 {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", user});
    if (u.status != 0 && u.status != 9) GTEST_SKIP() << "useradd failed: " << u.err;
  }
  ASSERT_EQ(inst().rql({"user", "add", user}).status, 0);
  {
    Connection owner;
    owner.execOk("CREATE TABLE FGT (A INTEGER)");
    owner.execOk("GRANT SELECT ON FGT TO USER RQLFORMU");
  }
  const std::string granted = "SELECT COUNT(*) FROM " + me() + ".FGT";
  const std::vector<Form> steps = {
      {granted.c_str(), "=0"},
      {"VALUES CURRENT SCHEMA", "=RQLFORMU"},
      {"CREATE TABLE T (ID INTEGER, N INTEGER)", "ok"},
      {"CREATE VIEW V AS SELECT ID FROM T", "ok"},
      {"CREATE DISTINCT TYPE PRICE AS DECIMAL(9,2) WITH COMPARISONS", "ok"},
      {"CREATE TRIGGER TN NO CASCADE BEFORE INSERT ON T REFERENCING NEW AS N FOR EACH ROW MODE RQLSQL "
       "SET N.N = N.ID + 1",
       "ok"},
      {"INSERT INTO T (ID) VALUES (41)", "ok"},
      {"SELECT N FROM T", "=42"},
      {"SELECT COUNT(*) FROM RQLFORMU.V", "=1"},
      {"SELECT COUNT(*) FROM SYSCAT.TABLES WHERE TABSCHEMA = 'RQLFORMU' AND TABNAME IN ('T', 'V')", "=2"},
      {"DROP TRIGGER RQLFORMU.TN", "ok"},
      {"CREATE TABLE PUBLIC.X (A INTEGER)", "-551"},
  };
  for (const Form& f : steps) {
    const CommandResult r = inst().rql({"sql", inst().database(), f.sql}, user);
    std::string want = f.expect;
    EXPECT_TRUE(matches(fromTool(r), want)) << f.sql << "\n  got " << fromTool(r) << "\n" << r.out << r.err;
  }
  // Another user cannot put objects into that schema.
  Connection conn;
  conn.execOk("CREATE ROLE \"FOTHER\" LOGIN");
  conn.execOk("SET SESSION AUTHORIZATION \"FOTHER\"");
  EXPECT_EQ(conn.exec("CREATE TABLE RQLFORMU.PLANTED (A INTEGER)"), SQL_ERROR);
  EXPECT_EQ(conn.lastError().sqlcode, -551) << conn.lastError().message;
  EXPECT_EQ(conn.exec("SET SCHEMA RQLFORMU"), SQL_ERROR);
  EXPECT_EQ(conn.lastError().sqlcode, -551) << conn.lastError().message;
}

}  // namespace
}  // namespace kmx::rql::test

namespace kmx::rql::test {
namespace {

// Expressions without a name of their own are headed by their position, never by a function of
// the translation; DDL gives no result set.
TEST(DialectForms, HeadingsOfExpressionsAndNoResultForDefinitions) {
  CommandResult r =
      inst().rql({"sql", inst().database(), "SELECT UCASE('a'), LENGTH('ab') AS L, 7 FROM SYSKTX.SYSDUMMY1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "1  L  3\n")) << r.out;
  r = inst().rql({"sql", inst().database(), "VALUES (LCASE('A'), 2)"});
  EXPECT_TRUE(contains(r.out, "1  2\n")) << r.out;
  r = inst().rql({"sql", inst().database(), "CREATE DISTINCT TYPE FHEAD AS INTEGER WITH COMPARISONS"});
  EXPECT_EQ(r.out, "The SQL command completed successfully.\n\n") << r.out << r.err;
  r = inst().rql({"sql", inst().database(), "DROP DISTINCT TYPE FHEAD"});
  EXPECT_EQ(r.out, "The SQL command completed successfully.\n\n") << r.out << r.err;
}

}  // namespace
}  // namespace kmx::rql::test

namespace kmx::rql::test {
namespace {

// LOCK TABLE in each mode beside another session's open unit of work that read the table, and
// one that holds it in SHARE mode: a mode that does not conflict with the other's lock is taken
// at once; one that does waits the lock timeout and fails with -911, naming the table, the mode
// and the sessions that hold a lock it waited for (the reader only when its lock is one).
TEST(DialectForms, LockWaitsOnlyForConflictingHoldersAndNamesThem) {
  Connection owner;
  owner.execOk("CREATE TABLE FLOCKED (A INTEGER)");
  Connection reader, sharer;
  for (Connection* c : {&reader, &sharer})
    ASSERT_EQ(SQLSetConnectOption(c->dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  EXPECT_EQ(reader.scalar("SELECT COUNT(*) FROM FLOCKED"), "0");
  const std::string table = me() + ".FLOCKED";
  Connection locker;
  ASSERT_EQ(SQLSetConnectOption(locker.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  ASSERT_EQ(SQLSetConnectOption(locker.dbc(), SQL_LOCK_TIMEOUT, 1), SQL_SUCCESS);
  // Beside the reader only, every mode but the server's ACCESS EXCLUSIVE (RQL's EXCLUSIVE).
  for (const char* mode : {"SHARE", "SHARE ROW EXCLUSIVE", "ROW EXCLUSIVE", "SHARE UPDATE EXCLUSIVE"}) {
    SCOPED_TRACE(mode);
    locker.execOk("LOCK TABLE " + table + " IN " + mode + " MODE");
    SQLTransact(locker.env(), locker.dbc(), SQL_ROLLBACK);
  }
  sharer.execOk("LOCK TABLE FLOCKED IN SHARE MODE");
  const std::string sharerPid =
      sharer.scalar("SELECT CAST(pg_backend_pid() AS VARCHAR(12)) FROM SYSKTX.SYSDUMMY1");
  const std::string readerPid =
      reader.scalar("SELECT CAST(pg_backend_pid() AS VARCHAR(12)) FROM SYSKTX.SYSDUMMY1");
  locker.execOk("LOCK TABLE " + table + " IN SHARE MODE");
  SQLTransact(locker.env(), locker.dbc(), SQL_ROLLBACK);
  const struct {
    const char* written;
    const char* server;
    bool readerNamed;
  } waits[] = {{"SHARE ROW EXCLUSIVE", "SHARE ROW EXCLUSIVE", false},
               {"EXCLUSIVE", "ACCESS EXCLUSIVE", true}};
  for (const auto& w : waits) {
    SCOPED_TRACE(w.written);
    EXPECT_EQ(locker.exec("LOCK TABLE " + table + " IN " + w.written + " MODE"), SQL_ERROR);
    const CliError e = locker.lastError();
    EXPECT_EQ(e.sqlcode, -911) << e.message;
    for (const std::string& named : {"the table " + table + " was not locked in " + w.server + " mode",
                                     "session " + sharerPid + " of ", std::string("ShareLock")})
      EXPECT_NE(e.message.find(named), std::string::npos) << named << " in " << e.message;
    EXPECT_EQ(e.message.find("session " + readerPid + " of ") != std::string::npos, w.readerNamed)
        << e.message;
    SQLTransact(locker.env(), locker.dbc(), SQL_ROLLBACK);
  }
  for (Connection* c : {&reader, &sharer}) SQLTransact(c->env(), c->dbc(), SQL_ROLLBACK);
  owner.execOk("DROP TABLE FLOCKED");
}

}  // namespace
}  // namespace kmx::rql::test
