// rql_errors_test.cpp: every SQLCODE the system tests for, produced by a real server
// error and mapped by the call-level interface.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rql_fixture.h"

namespace kmx::rql::test {
namespace {

// A query whose value nests parentheses 300 deep (the translator takes at most 256).
const char* deeplyNested() {
  static const std::string sql =
      "SELECT " + std::string(300, '(') + "1" + std::string(300, ')') + " FROM sysktx.sysdummy1";
  return sql.c_str();
}

struct ErrorCase {
  const char* name;
  std::vector<const char*> setup;  // run first, must succeed
  const char* statement;           // fails with
  SQLINTEGER sqlcode;
  const char* state;  // expected SQLSTATE, or null when any
};

class ErrorMapping : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorMapping, ServerErrorBecomesTheRqlSqlcode) {
  const ErrorCase& c = GetParam();
  Connection conn;
  for (const char* s : c.setup) conn.execOk(s);
  SQLHSTMT h = conn.stmt();
  std::string text = c.statement;
  SQLRETURN rc = SQLExecDirect(h, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
  if (c.sqlcode == 100) {
    EXPECT_EQ(rc, SQL_NO_DATA_FOUND);
    return;
  }
  ASSERT_EQ(rc, SQL_ERROR);
  CliError e = firstError(0, 0, h);
  EXPECT_EQ(e.sqlcode, c.sqlcode) << e.message;
  if (c.state) {
    EXPECT_EQ(e.state, c.state) << e.message;
  }
  // The message carries the code and the state, as RQL formats it.
  char head[16];
  std::snprintf(head, sizeof head, "SQL%04d", c.sqlcode < 0 ? -c.sqlcode : c.sqlcode);
  EXPECT_EQ(e.message.rfind(head, 0), 0u) << e.message;
  EXPECT_NE(e.message.find("SQLSTATE=" + e.state), std::string::npos) << e.message;
}

INSTANTIATE_TEST_SUITE_P(
    Sqlcodes, ErrorMapping,
    ::testing::Values(
        ErrorCase{"undefined_table", {}, "SELECT 1 FROM e_missing", -204, "S0002"},
        ErrorCase{
            "undefined_table_probe", {}, "select max(ZVINDEX) from e_schema_missing.vexometa", -204, nullptr},
        ErrorCase{"drop_missing_table", {}, "DROP TABLE e_missing2", -204, nullptr},
        ErrorCase{"drop_missing_function", {}, "DROP FUNCTION e_nofunc", -204, nullptr},
        ErrorCase{"undefined_type", {}, "CREATE TABLE e_t0 (c e_notype)", -204, "42704"},
        ErrorCase{"table_exists",
                  {"CREATE TABLE e_t1 (k INTEGER)"},
                  "CREATE TABLE e_t1 (k INTEGER)",
                  -601,
                  "42P07"},
        ErrorCase{"index_exists",
                  {"CREATE TABLE e_t2 (k INTEGER)", "CREATE INDEX e_i2 ON e_t2 (k)"},
                  "CREATE INDEX e_i2 ON e_t2 (k)",
                  -601,
                  nullptr},
        ErrorCase{"function_signature_exists",
                  {"CREATE FUNCTION e_f1(integer) RETURNS integer LANGUAGE sql AS 'SELECT $1'"},
                  "CREATE FUNCTION e_f1(integer) RETURNS integer LANGUAGE sql AS 'SELECT $1'",
                  -454,
                  "42723"},
        ErrorCase{"object_in_use",
                  {"CREATE FUNCTION e_f2(integer) RETURNS integer LANGUAGE sql AS 'SELECT $1'",
                   "CREATE VIEW e_v2 AS SELECT e_f2(1) AS x"},
                  "DROP FUNCTION e_f2(integer)",
                  -478,
                  "2BP01"},
        ErrorCase{"duplicate_key",
                  {"CREATE TABLE e_t3 (k INTEGER NOT NULL PRIMARY KEY)", "INSERT INTO e_t3 VALUES (1)"},
                  "INSERT INTO e_t3 VALUES (1)",
                  -803,
                  "23505"},
        ErrorCase{"null_into_not_null",
                  {"CREATE TABLE e_t4 (k INTEGER NOT NULL, v VARCHAR(5) NOT NULL)",
                   "INSERT INTO e_t4 VALUES (1, 'a')"},
                  "UPDATE e_t4 SET v=NULL",
                  -407,
                  "23502"},
        ErrorCase{"no_privilege",
                  {"CREATE TABLE e_t5 (k INTEGER)", "CREATE ROLE e_lowly NOLOGIN", "SET ROLE e_lowly"},
                  "SELECT k FROM e_t5",
                  -551,
                  "42501"},
        ErrorCase{
            "undefined_column", {"CREATE TABLE e_t6 (k INTEGER)"}, "SELECT nope FROM e_t6", -206, "42703"},
        ErrorCase{"undefined_function_call", {}, "SELECT e_nofunc(1) FROM sysktx.sysdummy1", -440, "42883"},
        ErrorCase{"syntax", {}, "SELEKT 1", -104, "42601"},
        ErrorCase{"schema_name_with_blanks", {}, "CREATE SCHEMA \"E_S \"", -113, "42602"},
        ErrorCase{"value_too_long",
                  {"CREATE TABLE e_t7 (v VARCHAR(2))"},
                  "INSERT INTO e_t7 VALUES ('abc')",
                  -433,
                  "22001"},
        ErrorCase{"division_by_zero", {}, "SELECT 1/0 FROM sysktx.sysdummy1", -802, "22012"},
        ErrorCase{"too_complex", {}, deeplyNested(), -101, "54001"},
        ErrorCase{"signalled_by_routine",
                  {"CREATE FUNCTION e_sig() RETURNS integer LANGUAGE plpgsql AS "
                   "'BEGIN RAISE EXCEPTION USING ERRCODE = ''38610'', MESSAGE = ''bad handle''; END'"},
                  "SELECT e_sig() FROM sysktx.sysdummy1",
                  -443,
                  "38610"},
        ErrorCase{"no_row_changed",
                  {"CREATE TABLE e_t8 (k INTEGER)"},
                  "DELETE FROM e_t8 WHERE k = 1",
                  100,
                  nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A CREATE of a name another session made in a unit of work still open waits for that session;
// once it commits, the CREATE answers that the name exists (-601), whether the statement is one
// step on the server or several (an RQL trigger is a function, a trigger and a comment; a distinct
// type a domain and its cast functions), never the duplicate key of a catalog's index.
TEST(CliErrors, NameAnotherSessionMadeAtTheSameMomentExists) {
  struct Case {
    const char* name;
    const char* setup;      // run first, committed
    const char* statement;  // run by both sessions
  } cases[] = {
      {"table", nullptr, "CREATE TABLE E_AT.T1 (K INTEGER)"},
      {"trigger", "CREATE TABLE E_AT.T2 (K INTEGER)",
       "CREATE TRIGGER E_AT.TR2 NO CASCADE BEFORE INSERT ON E_AT.T2 REFERENCING NEW AS N FOR EACH ROW MODE "
       "RQLSQL WHEN (N.K < 0) SIGNAL SQLSTATE '38610' ('negative')"},
      {"distinct type", nullptr, "CREATE DISTINCT TYPE E_AT.DT3 AS VARCHAR(20) WITH COMPARISONS"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Connection watch;
    if (k.setup) watch.execOk(k.setup);
    Connection first;
    ASSERT_EQ(SQLSetConnectOption(first.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
    first.execOk(k.statement);
    Connection second;
    SQLRETURN rc = SQL_SUCCESS;
    CliError e;
    std::thread other([&] {
      rc = second.exec(k.statement);
      if (rc == SQL_ERROR) e = second.lastError();
    });
    bool waited = false;
    for (int i = 0; i < 1200 && !waited; ++i) {
      waited = watch.scalar("SELECT COUNT(*) FROM pg_catalog.pg_locks WHERE NOT granted") != "0";
      if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(SQLTransact(first.env(), first.dbc(), SQL_COMMIT), SQL_SUCCESS);
    other.join();
    EXPECT_TRUE(waited) << "the second CREATE did not wait for the first";
    EXPECT_EQ(rc, SQL_ERROR);
    EXPECT_EQ(e.sqlcode, -601) << e.message;
  }
}

// -911 (lock timeout, deadlock) is shown by the call-level interface tests; -452 by
// the file-binding tests; -99999 here: an error of the interface itself.
TEST(CliErrors, InterfaceErrorsCarryMinus99999) {
  Connection conn;
  SQLHSTMT h = conn.stmt();
  EXPECT_EQ(SQLExecute(h), SQL_ERROR);  // nothing prepared
  CliError e = firstError(0, 0, h);
  EXPECT_EQ(e.sqlcode, -99999);
  EXPECT_EQ(e.state, "HY010");
  EXPECT_EQ(SQLSetConnectOption(conn.dbc(), 9999, 1), SQL_ERROR);
  EXPECT_EQ(firstError(0, conn.dbc(), 0).sqlcode, -99999);
}

}  // namespace
}  // namespace kmx::rql::test
