// rqlhost_test.cpp: the rqlc language of the rqlhost extension on a throw-away instance. The test
// UDFs (librqltestudf.so, testudf.cpp) are defined through the call-level interface with RQL
// CREATE FUNCTION texts and called from SQL; results, errors and warnings are read over a plain
// server connection, where the SQLSTATE, message and warnings arrive exactly as the server sends
// them.
//
// Divided into: the connection helper and definitions; value forms; SQLSTATE and message;
// scratchpad and final call; DBINFO and specific names; table functions; locators; loading and
// faults.
#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "rql_fixture.h"

namespace kmx::rql::test {
namespace {

// The server finds the test library as $KMXPATH/lib/librqltestudf.so; the instance's server takes
// KMXPATH from this process when the test environment starts it.
[[maybe_unused]] const bool kKmxPathSet = (::setenv("KMXPATH", RQLTEST_KMXPATH, 1), true);

// One notice the server sent on the connection: nonlocalized severity, SQLSTATE and primary
// message, each empty when the server left that field out.
struct Notice {
  std::string severity, state, message;
};

// What Pg::run gives back: ok for a rows or command result, state and message filled only when ok
// is false, and every value kept as text.
struct Result {
  bool ok = false;
  std::string state, message;                  // of an error
  std::vector<std::vector<std::string>> rows;  // "<null>" for NULL
  // Gives "<no row>" when there is no row or the first row has no column, so a comparison fails
  // with a readable value instead of indexing past the end.
  std::string value() const { return rows.empty() || rows[0].empty() ? "<no row>" : rows[0][0]; }
};

// A plain server connection to the instance's database, as the call-level interface makes it.
class Pg {
 public:
  // Connects through the socket directory under the instance's directory, with the database and
  // user names upper-cased; the DBINFO tests rely on this, since current_database() then equals
  // its own upper().
  Pg() {
    const ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    std::string host = inst.instanceDir() + "/socket";
    std::string db = upper(inst.database());
    // The effective user's passwd entry; with none, the user name is empty.
    struct passwd* pw = getpwuid(geteuid());
    std::string user = upper(pw ? pw->pw_name : "");
    const char* keys[] = {"host", "port", "dbname", "user", "client_encoding", nullptr};
    const char* vals[] = {host.c_str(), "5432", db.c_str(), user.c_str(), "UTF8", nullptr};
    conn_ = PQconnectdbParams(keys, vals, 0);
    // EXPECT and not ASSERT: a failed connection still leaves a constructed object, and each later
    // check on it then fails with the server's message.
    EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
    // Every notice or warning is handed to the lambda with this as its argument; copy and
    // assignment are deleted (which also leaves no implicit move), so that pointer stays valid
    // while the connection lives.
    PQsetNoticeReceiver(
        conn_,
        [](void* arg, const PGresult* r) {
          auto* self = static_cast<Pg*>(arg);
          auto field = [r](int code) {
            const char* v = PQresultErrorField(r, code);
            return std::string(v ? v : "");
          };
          // Appended in arrival order and never trimmed here; a test clears the vector before the
          // statement whose notices it counts.
          self->notices.push_back({field(PG_DIAG_SEVERITY_NONLOCALIZED), field(PG_DIAG_SQLSTATE),
                                   field(PG_DIAG_MESSAGE_PRIMARY)});
        },
        this);
  }
  ~Pg() { PQfinish(conn_); }
  Pg(const Pg&) = delete;
  Pg& operator=(const Pg&) = delete;

  // PQexec sends the whole text as one request and waits for its result; a result is read in full
  // here and freed before returning.
  Result run(const std::string& sql) {
    Result out;
    PGresult* r = PQexec(conn_, sql.c_str());
    ExecStatusType st = PQresultStatus(r);
    out.ok = st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK;
    if (!out.ok) {
      // When the result carries no primary message, the connection's own error message is used, so
      // a failure always has some text.
      const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      const char* m = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
      out.state = s ? s : "";
      out.message = m ? m : PQerrorMessage(conn_);
    }
    // Rows are read only from a tuples result; a NULL becomes "<null>", so it is told apart from
    // an empty string, e.g. echo_varchar('') gives "|0".
    for (int i = 0; st == PGRES_TUPLES_OK && i < PQntuples(r); ++i) {
      std::vector<std::string> row;
      for (int j = 0; j < PQnfields(r); ++j)
        row.push_back(PQgetisnull(r, i, j) ? "<null>" : PQgetvalue(r, i, j));
      out.rows.push_back(row);
    }
    // The values were copied into std::string above, so freeing the result here leaves out intact.
    PQclear(r);
    return out;
  }
  // The first column of the first row; fails the test on an error.
  std::string value(const std::string& sql) {
    // On an error the failure is recorded but the call still returns, giving "<no row>" as the
    // value.
    Result r = run(sql);
    EXPECT_TRUE(r.ok) << sql << ": " << r.state << " " << r.message;
    return r.value();
  }
  // Runs sql, expects the error state, checks the backend is the same and still answers.
  Result fails(const std::string& sql, const std::string& state) {
    // The backend's process id is taken before the statement; the same id afterwards together with
    // an answer to SELECT 1 shows the error ended only the statement, not the session's process.
    int pid = PQbackendPID(conn_);
    Result r = run(sql);
    EXPECT_FALSE(r.ok) << sql;
    EXPECT_EQ(r.state, state) << sql << ": " << r.message;
    EXPECT_EQ(value("SELECT 1"), "1") << "backend gone after " << sql;
    EXPECT_EQ(PQbackendPID(conn_), pid);
    return r;
  }
  // The test library's call log of this backend, cleared.
  std::string log() { return value("SELECT rqltest.udflog()"); }

  // Filled by the notice receiver; public so tests can clear and read it.
  std::vector<Notice> notices;

 private:
  // Each byte goes through unsigned char, so bytes above 127 are valid arguments to toupper.
  static std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  PGconn* conn_ = nullptr;
};

// RQL definitions: name, parameters, result, entry, further clauses.
struct Def {
  // Each row becomes CREATE FUNCTION rqltest.<name>(<params>) RETURNS <returns> EXTERNAL NAME
  // 'rqltestudf!<entry>' followed by the fixed clauses and <extra>; e.g. count_rows gets "... NOT
  // FENCED SCRATCHPAD FINAL CALL".
  const char *name, *params, *returns, *entry, *extra;
};
// spec_double, spec_negate and spec_other share the entry by_specific and differ only in their
// SPECIFIC clause, which is what SpecificNameDecidesWhatOneEntryDoes checks; count_rows is the
// only one here without NULL CALL that the NULL test uses.
constexpr Def kDefs[] = {
    {"echo_integer", "INTEGER", "INTEGER", "echo_integer", ""},
    {"echo_smallint", "SMALLINT", "SMALLINT", "echo_smallint", ""},
    {"echo_bigint", "BIGINT", "BIGINT", "echo_bigint", ""},
    {"echo_double", "DOUBLE", "DOUBLE", "echo_double", ""},
    {"echo_real", "REAL", "REAL", "echo_real", ""},
    {"echo_varchar", "VARCHAR(40)", "VARCHAR(40)", "echo_varchar", ""},
    {"echo_char", "CHAR(8)", "CHAR(10)", "echo_char", ""},
    {"echo_lvarchar", "LONG VARCHAR", "LONG VARCHAR", "echo_lvarchar", ""},
    {"echo_lvarbin", "LONG VARCHAR FOR BIT DATA", "LONG VARCHAR FOR BIT DATA", "echo_lvarbin", ""},
    {"echo_blob", "BLOB(1M)", "BLOB(1M)", "echo_blob", ""},
    {"echo_timestamp", "TIMESTAMP", "TIMESTAMP", "echo_timestamp", ""},
    {"null_flip", "INTEGER", "INTEGER", "null_flip", "NULL CALL"},
    {"handle_length", "RQLTEST.HANDLE", "INTEGER", "handle_length", ""},
    {"set_state", "VARCHAR(10), LONG VARCHAR", "INTEGER", "set_state", ""},
    {"count_rows", "INTEGER", "INTEGER", "count_rows", "SCRATCHPAD FINAL CALL"},
    {"udflog", "", "LONG VARCHAR", "udflog", ""},
    {"dbinfo_text", "", "LONG VARCHAR", "dbinfo_text", "DBINFO"},
    {"spec_double", "INTEGER", "VARCHAR(200)", "by_specific", "SPECIFIC RQLTEST.RQLTESTDOUBLE"},
    {"spec_negate", "INTEGER", "VARCHAR(200)", "by_specific", "SPECIFIC RQLTEST.RQLTESTNEGATE"},
    {"spec_other", "INTEGER", "VARCHAR(200)", "by_specific", "SPECIFIC RQLTEST.RQLTESTOTHER"},
    {"tf_range", "INTEGER, INTEGER", "TABLE (I INTEGER, S VARCHAR(20))", "tf_range",
     "SCRATCHPAD FINAL CALL DISALLOW PARALLEL DBINFO"},
    {"blob_make", "INTEGER", "BLOB(1G) AS LOCATOR", "blob_make", ""},
    {"blob_make_careless", "INTEGER", "BLOB(1G) AS LOCATOR", "blob_make_careless", ""},
    {"blob_check", "BLOB(1G) AS LOCATOR", "BIGINT", "blob_check", ""},
    {"blob_copy", "BLOB(1G) AS LOCATOR, INTEGER", "BLOB(1G) AS LOCATOR", "blob_copy", ""},
    {"blob_keep", "BLOB(1G) AS LOCATOR", "INTEGER", "blob_keep", ""},
    {"blob_kept_length", "", "INTEGER", "blob_kept_length", ""},
    {"throws", "", "INTEGER", "throws", ""},
    {"bad_lvarchar_length", "", "LONG VARCHAR", "bad_lvarchar_length", ""},
    {"bad_locator", "", "BLOB(1G) AS LOCATOR", "bad_locator", ""},
    {"sum_many",
     "INTEGER, INTEGER, INTEGER, INTEGER, INTEGER, INTEGER, INTEGER, INTEGER, INTEGER, INTEGER, INTEGER, "
     "INTEGER, "
     "INTEGER, INTEGER, INTEGER, INTEGER, INTEGER, INTEGER, INTEGER, INTEGER, INTEGER, INTEGER, INTEGER, "
     "INTEGER, "
     "INTEGER, INTEGER, INTEGER, INTEGER, INTEGER, INTEGER",
     "INTEGER", "sum_many", ""},
};

class RqlHost : public ::testing::Test {
 protected:
  // Runs for each suite that derives from this one; the definitions are made once.
  static void SetUpTestSuite() {
    // Function-local static: Forms and RqlHost each trigger SetUpTestSuite, and the flag keeps the
    // CREATE statements to one run per process.
    static bool defined = false;
    if (defined) return;
    defined = true;
    // Definitions go through the call-level interface, not the Pg connection.
    Connection c;
    // Made before the loop because handle_length's parameter is of this type.
    c.execOk("CREATE DISTINCT TYPE rqltest.handle AS VARCHAR(250) WITH COMPARISONS");
    for (const Def& d : kDefs) {
      // Library and entry joined by '!'; e.g. echo_integer gives 'rqltestudf!echo_integer'.
      std::string lib = std::string("rqltestudf!") + d.entry;
      c.execOk(std::string("CREATE FUNCTION rqltest.") + d.name + "(" + d.params + ") RETURNS " + d.returns +
               " EXTERNAL NAME '" + lib + "' LANGUAGE C PARAMETER STYLE RQLSQL NO SQL NOT FENCED " + d.extra);
    }
    // Defining succeeds although the library is absent; MissingLibraryOrEntryNamesBoth expects the
    // 42724 error only when it is called.
    c.execOk(
        "CREATE FUNCTION rqltest.missing_lib() RETURNS INTEGER EXTERNAL NAME 'nosuchlib!some_entry' "
        "LANGUAGE C PARAMETER STYLE RQLSQL NO SQL");
    // The test below expects the error to name this library as "rqltestudf".
    c.execOk(
        "CREATE FUNCTION rqltest.missing_entry() RETURNS INTEGER EXTERNAL NAME "
        "'RQLTESTUDF.DLL!no_such_entry' "
        "LANGUAGE C PARAMETER STYLE RQLSQL NO SQL");
  }
};

// ---- value forms ---------------------------------------------------------------------------

struct FormCase {
  const char* expr;
  const char* expected;
};

// googletest prints a parameter with this overload, so a failing case is shown by its SQL
// expression.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.expr; }

// Derives from RqlHost, so its suite setup also makes the definitions.
class Forms : public RqlHost, public ::testing::WithParamInterface<FormCase> {};

// A fresh connection per case, so no case sees another's session state.
TEST_P(Forms, ArgumentAndResultArriveInTheirRqlForm) {
  Pg pg;
  EXPECT_EQ(pg.value(std::string("SELECT ") + GetParam().expr), GetParam().expected) << GetParam().expr;
}

// Expectations show each form: integers come back plus one, even -2147483648; doubles are doubled;
// VARCHAR gives text|length; CHAR(8) comes padded in brackets; LONG VARCHAR is prefixed "32700:",
// so 32000 characters give 32006; binary bytes are reversed, BLOB bytes raised by one (ff to 00);
// the timestamp's year becomes 2000; 30·31·61/6 = 9455.
INSTANTIATE_TEST_SUITE_P(
    RqlHost, Forms,
    ::testing::Values(
        FormCase{"rqltest.echo_integer(41)", "42"},
        FormCase{"rqltest.echo_integer(-2147483648)", "-2147483647"},
        FormCase{"rqltest.echo_smallint(7::smallint)", "8"},
        FormCase{"rqltest.echo_bigint(9000000000)", "9000000001"},
        FormCase{"rqltest.echo_double(1.25)", "2.5"}, FormCase{"rqltest.echo_real(1.5::real)", "3"},
        FormCase{"rqltest.echo_varchar('abc')", "abc|3"}, FormCase{"rqltest.echo_varchar('')", "|0"},
        // 40 characters fill VARCHAR(40): the argument arrives whole, the UDF's own result keeps 40.
        FormCase{"rqltest.echo_varchar(repeat('v', 40))", "vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv"},
        FormCase{"rqltest.echo_char('ab')", "[ab      ]"},
        FormCase{"rqltest.echo_char('abcdefgh   ')", "[abcdefgh]"},
        FormCase{"rqltest.echo_lvarchar('hi')", "32700:hi"},
        FormCase{"length(rqltest.echo_lvarchar(repeat('L', 32000)))", "32006"},
        FormCase{"encode(rqltest.echo_lvarbin('\\x010200ff'::bytea), 'hex')", "ff000201"},
        FormCase{"encode(rqltest.echo_blob('\\x00ff10'::bytea), 'hex')", "010011"},
        FormCase{"length(rqltest.echo_blob(decode(repeat('ab', 1048576), 'hex')))", "1048576"},
        FormCase{"rqltest.echo_timestamp('2024-03-05 07:08:09.001234')::text", "2000-03-05 07:08:09.001234"},
        FormCase{"rqltest.handle_length('abc'::rqltest.handle)", "3"},
        FormCase{"rqltest.handle_length(repeat('h', 250)::rqltest.handle)", "250"},
        // Null indicators both ways: a null argument is seen as -1 (NULL CALL) and a -1 result is null.
        FormCase{"rqltest.null_flip(NULL)", "1"}, FormCase{"rqltest.null_flip(0)", "<null>"},
        FormCase{"rqltest.null_flip(5)", "5"},
        // 30 arguments: the long argument list goes through the foreign call; sum of k * k.
        FormCase{"rqltest.sum_many(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, "
                 "21, 22, 23, "
                 "24, 25, 26, 27, 28, 29, 30)",
                 "9455"}));

// count_rows lacks NULL CALL: with a NULL argument the result is null and the empty log shows the
// entry never ran; the first log() clears earlier calls.
TEST_F(RqlHost, NotNullCallReturnsNullWithoutCalling) {
  Pg pg;
  pg.log();
  EXPECT_EQ(pg.value("SELECT rqltest.count_rows(NULL)"), "<null>");
  EXPECT_EQ(pg.log(), "");
}

// Each argument is one over its limit: 41 for VARCHAR(40), 9 characters for CHAR(8), 32701 for
// LONG VARCHAR, 1048577 bytes for BLOB(1M); trailing blanks, as in 'abcdefgh   ' above, do not
// count.
TEST_F(RqlHost, ArgumentLongerThanItsTypeIsAnErrorNotACut) {
  Pg pg;
  pg.fails("SELECT rqltest.echo_varchar(repeat('v', 41))", "22001");
  pg.fails("SELECT rqltest.echo_char('abcdefghi')", "22001");
  pg.fails("SELECT rqltest.echo_lvarchar(repeat('L', 32701))", "22001");
  pg.fails("SELECT rqltest.echo_blob(decode(repeat('ab', 1048577), 'hex'))", "22001");
}

// ---- SQLSTATE and message --------------------------------------------------------------------

TEST_F(RqlHost, ErrorStateAndMessageReachTheClient) {
  // The UDF's message arrives verbatim; with an empty one the message names the function in upper
  // case.
  Pg pg;
  Result r = pg.fails("SELECT rqltest.set_state('38600', 'Invalid storage type.')", "38600");
  EXPECT_EQ(r.message, "Invalid storage type.");
  r = pg.fails("SELECT rqltest.set_state('38V02', '')", "38V02");
  EXPECT_NE(r.message.find("RQLTEST.SET_STATE"), std::string::npos) << r.message;
}

// 300 single-byte characters are cut to exactly 70.
TEST_F(RqlHost, MessageIsCutAt70BytesOnACharacterBoundary) {
  Pg pg;
  Result r = pg.fails("SELECT rqltest.set_state('38601', repeat('m', 300))", "38601");
  EXPECT_EQ(r.message, std::string(70, 'm'));
  // 'a' then two-byte characters: byte 70 is the first half of a character, which is dropped.
  r = pg.fails("SELECT rqltest.set_state('38601', 'a' || repeat('é', 50))", "38601");
  // 'a' plus 34 two-byte characters is 1 + 68 = 69 bytes; a 35th would need bytes 70 and 71.
  std::string expected = "a";
  for (int i = 0; i < 34; ++i) expected += "é";
  EXPECT_EQ(r.message, expected);
}

// Not five characters of the allowed set: a '!', an empty text, three characters, a blank; each
// gives 39001 instead of the state asked for.
TEST_F(RqlHost, InvalidSqlstateIsItsOwnError) {
  Pg pg;
  for (const char* state : {"3x!ab", "", "386", "38 00"}) {
    Result r = pg.fails(std::string("SELECT rqltest.set_state('") + state + "', 'm')", "39001");
    EXPECT_NE(r.message.find("invalid SQLSTATE"), std::string::npos) << r.message;
  }
}

// A class 01 state is a warning: the result 1 is kept and exactly one WARNING notice carries the
// state and message.
TEST_F(RqlHost, WarningReachesTheClientAndTheValueStands) {
  Pg pg;
  pg.notices.clear();
  EXPECT_EQ(pg.value("SELECT rqltest.set_state('01H01', 'Export target exists.')"), "1");
  ASSERT_EQ(pg.notices.size(), 1u);
  EXPECT_EQ(pg.notices[0].severity, "WARNING");
  EXPECT_EQ(pg.notices[0].state, "01H01");
  EXPECT_EQ(pg.notices[0].message, "Export target exists.");
}

// ---- scratchpad and final call --------------------------------------------------------------

TEST_F(RqlHost, ScratchpadLastsOneStatementAndFinalCallComesOnce) {
  // Four rows log as F then NNN, then one X; the second round counting 1 to 4 again shows the
  // scratchpad starts anew with each statement.
  Pg pg;
  pg.log();
  for (int round = 0; round < 2; ++round) {
    Result r = pg.run("SELECT rqltest.count_rows(0) FROM generate_series(1, 4)");
    ASSERT_TRUE(r.ok) << r.message;
    ASSERT_EQ(r.rows.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(r.rows[i][0], std::to_string(i + 1));
    EXPECT_EQ(pg.log(), "FNNNX") << "round " << round;
  }
}

// Two references in one select count separately: the third row gives 3 and 3 + 100, and the log
// has two first and two final calls.
TEST_F(RqlHost, EachFunctionReferenceHasItsOwnScratchpad) {
  Pg pg;
  pg.log();
  Result r = pg.run("SELECT rqltest.count_rows(0), rqltest.count_rows(0) + 100 FROM generate_series(1, 3)");
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.rows[2][0], "3");
  EXPECT_EQ(r.rows[2][1], "103");
  std::string log = pg.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), 'F'), 2) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), 'X'), 2) << log;
}

// The argument is the call that fails: count_rows(3) fails on the third row, so the log has F, N,
// the failing N, then X.
TEST_F(RqlHost, FailedNormalCallIsFollowedByOneFinalCall) {
  Pg pg;
  pg.log();
  Result r = pg.fails("SELECT rqltest.count_rows(3) FROM generate_series(1, 5)", "38601");
  EXPECT_EQ(r.message, "count_rows failed here");
  EXPECT_EQ(pg.log(), "FNNX");
}

// Failing on the first call logs only F, with no final call after it.
TEST_F(RqlHost, FailedFirstCallGetsNoFinalCall) {
  Pg pg;
  pg.log();
  pg.fails("SELECT rqltest.count_rows(1) FROM generate_series(1, 5)", "38601");
  EXPECT_EQ(pg.log(), "F");
}

// The division fails where g = 3; the calls up to that row are logged, then one final call.
TEST_F(RqlHost, StatementFailingElsewhereStillGetsTheFinalCall) {
  Pg pg;
  pg.log();
  pg.fails("SELECT rqltest.count_rows(0), 1 / (3 - g) FROM generate_series(1, 5) g", "22012");
  EXPECT_EQ(pg.log(), "FNNX");
}

// The BEFORE trigger calls count_rows once per inserted row, so n numbers the rows 1, 2, 3 within
// the statement.
TEST_F(RqlHost, UdfInATriggerBodyGetsOneFinalCallAtTheEndOfTheTransaction) {
  Connection c;
  c.execOk("CREATE TABLE rqltest.trg (k INTEGER, n INTEGER)");
  c.execOk(
      "CREATE TRIGGER rqltest.trgcount NO CASCADE BEFORE INSERT ON rqltest.trg REFERENCING NEW AS new "
      "FOR EACH ROW MODE RQLSQL BEGIN ATOMIC SET new.n = rqltest.count_rows(0); END");
  Pg pg;
  pg.log();
  ASSERT_TRUE(pg.run("INSERT INTO rqltest.trg (k) VALUES (1), (2), (3)").ok);
  EXPECT_EQ(pg.value("SELECT string_agg(n::text, ',' ORDER BY k) FROM rqltest.trg"), "1,2,3");
  EXPECT_EQ(pg.log(), "FNNX");
  // The statement fails on its third row, after the trigger ran: the final call still comes once.
  ASSERT_TRUE(pg.run("ALTER TABLE rqltest.trg ADD CHECK (k < 13)").ok);
  // Row 13 fails the check after the trigger ran for it, so three calls are logged; the whole
  // insert is undone, leaving 3 rows.
  pg.fails("INSERT INTO rqltest.trg (k) VALUES (11), (12), (13)", "23514");
  EXPECT_EQ(pg.log(), "FNNX");
  EXPECT_EQ(pg.value("SELECT count(*) FROM rqltest.trg"), "3");
}

// ---- DBINFO and specific names ---------------------------------------------------------------

TEST_F(RqlHost, DbinfoNamesTheDatabaseAndUserAsRqlShowsThem) {
  // Outside an assignment to a column, schema, table and column are empty.
  Pg pg;
  std::string db = pg.value("SELECT current_database()");
  std::string user = pg.value("SELECT upper(current_user)");
  EXPECT_EQ(db, pg.value("SELECT upper(current_database())"));
  EXPECT_EQ(pg.value("SELECT rqltest.dbinfo_text()"),
            "db=" + db + ";auth=" + user + ";schema=;table=;column=");
}

// The column is named when the function's result is a whole column value, in INSERT and in UPDATE
// alike; concatenation with 'x' leaves the column empty.
TEST_F(RqlHost, DbinfoNamesTheColumnAFunctionGivesItsValueTo) {
  Connection c;
  c.execOk("CREATE TABLE rqltest.dbi (k INTEGER, note LONG VARCHAR, info LONG VARCHAR)");
  Pg pg;
  std::string head =
      "db=" + pg.value("SELECT current_database()") + ";auth=" + pg.value("SELECT upper(current_user)");
  ASSERT_TRUE(pg.run("INSERT INTO rqltest.dbi (k, info) VALUES (1, rqltest.dbinfo_text())").ok);
  ASSERT_TRUE(pg.run("INSERT INTO rqltest.dbi (k, note) VALUES (2, rqltest.dbinfo_text()), (3, 'x')").ok);
  ASSERT_TRUE(pg.run("UPDATE rqltest.dbi SET k = k, note = rqltest.dbinfo_text() WHERE k = 1").ok);
  EXPECT_EQ(pg.value("SELECT info FROM rqltest.dbi WHERE k = 1"),
            head + ";schema=RQLTEST;table=DBI;column=INFO");
  EXPECT_EQ(pg.value("SELECT note FROM rqltest.dbi WHERE k = 1"),
            head + ";schema=RQLTEST;table=DBI;column=NOTE");
  EXPECT_EQ(pg.value("SELECT note FROM rqltest.dbi WHERE k = 2"),
            head + ";schema=RQLTEST;table=DBI;column=NOTE");
  // The same through the call-level interface, as the system's statements come.
  c.execOk("INSERT INTO rqltest.dbi (k, info) VALUES (6, rqltest.dbinfo_text())");
  EXPECT_EQ(pg.value("SELECT info FROM rqltest.dbi WHERE k = 6"),
            head + ";schema=RQLTEST;table=DBI;column=INFO");
  // Part of a value only: no column.
  ASSERT_TRUE(pg.run("INSERT INTO rqltest.dbi (k, info) VALUES (5, 'x' || rqltest.dbinfo_text())").ok);
  EXPECT_EQ(pg.value("SELECT info FROM rqltest.dbi WHERE k = 5"), "x" + head + ";schema=;table=;column=");
}

// The result is the specific name, the computed value, then the function's qualified name;
// spec_other's specific name gets 38677.
TEST_F(RqlHost, SpecificNameDecidesWhatOneEntryDoes) {
  Pg pg;
  EXPECT_EQ(pg.value("SELECT rqltest.spec_double(7)"), "RQLTESTDOUBLE:14|RQLTEST.SPEC_DOUBLE");
  EXPECT_EQ(pg.value("SELECT rqltest.spec_negate(7)"), "RQLTESTNEGATE:-7|RQLTEST.SPEC_NEGATE");
  pg.fails("SELECT rqltest.spec_other(7)", "38677");
}

// ---- table functions -------------------------------------------------------------------------

TEST_F(RqlHost, TableFunctionOpensFetchesToEndOfTableAndCloses) {
  // Row 3 has a null S; the log shows open, four rows, the fetch that ends the table, then close.
  Pg pg;
  pg.log();
  Result r = pg.run("SELECT i, s FROM rqltest.tf_range(4, 0)");
  ASSERT_TRUE(r.ok) << r.message;
  std::vector<std::vector<std::string>> expected = {
      {"1", "row 1"}, {"2", "row 2"}, {"3", "<null>"}, {"4", "row 4"}};
  EXPECT_EQ(r.rows, expected);
  EXPECT_EQ(pg.log(), "FNNNNNX");  // open, four rows, the fetch that ends the table, close
  EXPECT_EQ(pg.value("SELECT count(*) FROM rqltest.tf_range(0, 0)"), "0");
  EXPECT_EQ(pg.log(), "FNX");
  // The outer rows 1, 2, 3 give 1 + 2 + 3 = 6 rows.
  EXPECT_EQ(pg.value("SELECT count(*) FROM rqltest.tf_range(2, -1)"), "2");  // end of table at close
  EXPECT_EQ(pg.log(), "FNNNX");
  // Once per outer row, each time open to close.
  EXPECT_EQ(pg.value("SELECT count(*) FROM generate_series(1, 3) g, rqltest.tf_range(g, 0) t"), "6");
}

// tf_range(5, 3) fails on its third fetch; the close call still comes, after F and three N.
TEST_F(RqlHost, FailedFetchIsClosedAndReported) {
  Pg pg;
  pg.log();
  Result r = pg.fails("SELECT * FROM rqltest.tf_range(5, 3)", "38602");
  EXPECT_EQ(r.message, "tf_range failed here");
  EXPECT_EQ(pg.log(), "FNNNX");
}

// ---- locators ---------------------------------------------------------------------------------

TEST_F(RqlHost, FiftyMegabyteObjectTravelsThroughLocatorsIn64KiBChunks) {
  Pg pg;
  // 50 × 1048576 = 52428800 bytes.
  constexpr const char* k50M = "52428800";
  EXPECT_EQ(pg.value(std::string("SELECT rqltest.blob_check(rqltest.blob_make(") + k50M + "))"), k50M);
  // Stored, so that the argument arrives from the table's out-of-line storage.
  ASSERT_TRUE(pg.run("CREATE TABLE rqltest.lobs (id integer, b bytea)").ok);
  ASSERT_TRUE(pg.run(std::string("INSERT INTO rqltest.lobs SELECT 1, rqltest.blob_make(") + k50M + ")").ok);
  EXPECT_EQ(pg.value("SELECT rqltest.blob_check(b) FROM rqltest.lobs WHERE id = 1"), k50M);
  // The copy, made in 65536-byte chunks, compares equal to the stored value.
  EXPECT_EQ(pg.value("SELECT rqltest.blob_copy(b, 65536) = b FROM rqltest.lobs WHERE id = 1"), "t");
}

// The object is 12000 bytes; chunks of 1, 7 (not a divisor), 1000 and 65536 (more than the whole)
// must all copy it exactly, and an empty object gives length 0.
TEST_F(RqlHost, LocatorCopyKeepsEveryByteWhateverTheChunk) {
  Pg pg;
  for (const char* chunk : {"1", "7", "1000", "65536"})
    EXPECT_EQ(pg.value(std::string("SELECT rqltest.blob_copy(v, ") + chunk +
                       ") = v FROM (SELECT decode(repeat('00ff7f80', 3000), 'hex') AS v) s"),
              "t")
        << chunk;
  EXPECT_EQ(pg.value("SELECT length(rqltest.blob_copy(''::bytea, 10))"), "0");
  EXPECT_EQ(pg.value("SELECT rqltest.blob_check(''::bytea)"), "0");
}

// blob_keep keeps a locator from one statement; using it in the next gives 38701 with the
// library's return code in the message.
TEST_F(RqlHost, LocatorUsedAfterItsStatementIsAnError) {
  Pg pg;
  EXPECT_EQ(pg.value("SELECT rqltest.blob_keep('\\x0102'::bytea)"), "2");
  Result r = pg.fails("SELECT rqltest.blob_kept_length()", "38701");
  EXPECT_EQ(r.message, "sqludf_length() rc=-423");
}

// The limit is a setting of this connection only; exactly 1048576 bytes fits, one byte more fails
// in append, and blob_make_careless's 2000000 bytes fail with 54000 naming the limit.
TEST_F(RqlHost, ObjectOverTheSizeLimitIsAnErrorNeverACut) {
  Pg pg;
  ASSERT_TRUE(pg.run("SET rqlhost.max_lob_size = '1MB'").ok);
  EXPECT_EQ(pg.value("SELECT length(rqltest.blob_make(1048576))"), "1048576");
  Result r = pg.fails("SELECT rqltest.blob_make(1048577)", "38701");
  EXPECT_EQ(r.message, "sqludf_append() rc=-1002");
  r = pg.fails("SELECT rqltest.blob_make_careless(2000000)", "54000");
  EXPECT_NE(r.message.find("limit"), std::string::npos) << r.message;
  ASSERT_TRUE(pg.run("RESET rqlhost.max_lob_size").ok);
}

// ---- loading and faults ------------------------------------------------------------------------

TEST_F(RqlHost, MissingLibraryOrEntryNamesBoth) {
  // Both the library and the entry name appear quoted in the message.
  Pg pg;
  Result r = pg.fails("SELECT rqltest.missing_lib()", "42724");
  EXPECT_NE(r.message.find("\"nosuchlib\""), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("\"some_entry\""), std::string::npos) << r.message;
  r = pg.fails("SELECT rqltest.missing_entry()", "42724");
  EXPECT_NE(r.message.find("\"rqltestudf\""), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("\"no_such_entry\""), std::string::npos) << r.message;
  // Through the call-level interface the same error carries its SQLSTATE.
  Connection c;
  // The same call through the call-level interface, from a one-row table, gives SQL_ERROR and
  // 42724 as its state.
  EXPECT_EQ(c.exec("SELECT rqltest.missing_lib() FROM SYSKTX.SYSDUMMY1"), SQL_ERROR);
  EXPECT_EQ(c.lastError().state, "42724");
}

TEST_F(RqlHost, LibraryNameCannotLeaveTheLibraryDirectory) {
  Pg pg;
  // A parent-directory path, an absolute path, a dot in the library name and a hyphen in the entry
  // are each refused when the function is defined, with 42P13.
  for (const char* ext : {"../../tmp/evil!entry", "/tmp/evil!entry", "a.b!entry", "lib!bad-entry"}) {
    Result r = pg.run(std::string("CREATE FUNCTION rqltest.escape() RETURNS integer LANGUAGE rqlc AS "
                                  "'external=") +
                      ext + ";returns=INTEGER'");
    EXPECT_FALSE(r.ok) << ext;
    EXPECT_EQ(r.state, "42P13") << ext << ": " << r.message;
  }
}

// An exception leaving the entry becomes 38000; fails() then checks the backend's process is
// unchanged.
TEST_F(RqlHost, ExceptionOutOfAnEntryIsAnErrorAndTheBackendLives) {
  Pg pg;
  Result r = pg.fails("SELECT rqltest.throws()", "38000");
  EXPECT_NE(r.message.find("exception"), std::string::npos) << r.message;
}

// A LONG VARCHAR result with a length outside its form, or a locator that is not valid, gives
// 39000.
TEST_F(RqlHost, ResultOutsideItsFormIsAnError) {
  Pg pg;
  pg.fails("SELECT rqltest.bad_lvarchar_length()", "39000");
  pg.fails("SELECT rqltest.bad_locator()", "39000");
}

}  // namespace
}  // namespace kmx::rql::test
