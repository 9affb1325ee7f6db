// rqlcli_test.cpp: the call-level interface on a real server: prepare, execute and fetch
// with bound columns and parameters of each C type, NULL indicators, file binding,
// locators, SQLError, invalid handles, transactions, isolation, lock timeouts and threads
// sharing one connection.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "kept_statement_cases.h"
#include "rql_fixture.h"
#include "server_recovery.h"

namespace kmx::rql::test {
namespace {

// Gives the CLI functions a writable SQLCHAR pointer into the string's own buffer, so the string
// has to outlive the call that uses the pointer; a temporary would leave the pointer dangling.
SQLCHAR* sqlText(std::string& s) { return reinterpret_cast<SQLCHAR*>(s.data()); }

// Takes the text by value so that literals and built strings can be passed, and the copy lives
// until the call returns; SQL_NTS makes the driver find the end at the first NUL, which is why the
// NUL tests below pass explicit lengths instead.
SQLRETURN prepare(SQLHSTMT s, std::string sql) { return SQLPrepare(s, sqlText(sql), SQL_NTS); }
SQLRETURN execDirect(SQLHSTMT s, std::string sql) { return SQLExecDirect(s, sqlText(sql), SQL_NTS); }

// Reads the whole file in binary mode so that NUL and high bytes come back unchanged; a file that
// cannot be opened yields an empty string.
std::string fileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// ---- fetching into each C type ----

struct FetchCase {
  // Used as the suffix of the generated test name (see the lambda at the end of the
  // instantiation), so it may contain only letters, digits and underscores.
  const char* name;
  const char* expr;  // a SELECT list expression
  // The C type passed to SQLBindCol; it decides how the driver converts the SQL value into the
  // 64-byte buffer.
  SQLSMALLINT ctype;
  // Compared with the first expected.size() bytes of the buffer; for SQL_C_CHAR it includes the
  // terminating NUL, so a missing terminator fails the test.
  std::string expected;  // bytes of the bound buffer (length given by the value)
};

// Copies exactly n raw bytes, embedded NULs included, so binary buffers can be compared as
// strings.
std::string bytesOf(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }
template <typename T>
std::string bytesOfValue(T v) {
  return bytesOf(&v, sizeof v);
}

// Value-parameterised fixture: each FetchCase below runs BoundColumnReceivesValue once.
class FetchTypes : public ::testing::TestWithParam<FetchCase> {};

TEST_P(FetchTypes, BoundColumnReceivesValue) {
  const FetchCase& c = GetParam();
  Connection conn;
  SQLHSTMT s = conn.stmt();
  // sysktx.sysdummy1 has one row, so exactly one fetch succeeds and the second one must report no
  // data.
  ASSERT_EQ(prepare(s, std::string("SELECT ") + c.expr + " FROM sysktx.sysdummy1"), SQL_SUCCESS);
  char buf[64];
  // The 0x55 fill makes any byte the driver leaves unwritten within the expected range differ from
  // the expected value, the NUL terminator in particular.
  std::memset(buf, 0x55, sizeof buf);
  // A sentinel value, so a driver that never writes the length is caught by the SQL_C_CHAR check.
  SQLINTEGER len = -99;
  ASSERT_EQ(SQLBindCol(s, 1, c.ctype, buf, sizeof buf, &len), SQL_SUCCESS);
  ASSERT_EQ(SQLExecute(s), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(s), SQL_SUCCESS) << firstError(0, 0, s).message;
  EXPECT_EQ(bytesOf(buf, c.expected.size()), c.expected);
  if (c.ctype == SQL_C_CHAR) {
    // For "abc" the expected string holds 4 bytes, "abc" plus NUL, and the reported length must be
    // 3.
    EXPECT_EQ(len, static_cast<SQLINTEGER>(c.expected.size() - 1));  // without NUL
  }
  EXPECT_EQ(SQLFetch(s), SQL_NO_DATA_FOUND);
}

// Builds a TIMESTAMP_STRUCT whose fraction is in nanoseconds: .123456 seconds is 123456000 and
// .000001 seconds is 1000, as the cases below show.
TIMESTAMP_STRUCT ts(int y, int mo, int d, int h, int mi, int s, uint32_t f) {
  TIMESTAMP_STRUCT t{static_cast<SQLSMALLINT>(y),
                     static_cast<SQLUSMALLINT>(mo),
                     static_cast<SQLUSMALLINT>(d),
                     static_cast<SQLUSMALLINT>(h),
                     static_cast<SQLUSMALLINT>(mi),
                     static_cast<SQLUSMALLINT>(s),
                     f};
  return t;
}

// Covers each C type. The ulong case uses 4000000000, which fits uint32 but not int32.
// timestamp_as_char expects the text form with '-' between date and time and '.' inside the time.
// rql_timestamp_text checks that a string in that same form is parsed into the struct.
INSTANTIATE_TEST_SUITE_P(
    CTypes, FetchTypes,
    ::testing::Values(
        FetchCase{"char", "CAST('abc' AS varchar(10))", SQL_C_CHAR, std::string("abc\0", 4)},
        FetchCase{"char_keeps_padding", "CAST('ab' AS char(4))", SQL_C_CHAR, std::string("ab  \0", 5)},
        FetchCase{"long", "CAST(-123456 AS integer)", SQL_C_LONG, bytesOfValue<int32_t>(-123456)},
        FetchCase{"slong", "CAST(2147483647 AS integer)", SQL_C_SLONG, bytesOfValue<int32_t>(2147483647)},
        FetchCase{"ulong", "CAST(4000000000 AS bigint)", SQL_C_ULONG, bytesOfValue<uint32_t>(4000000000u)},
        FetchCase{"short", "CAST(-7 AS smallint)", SQL_C_SHORT, bytesOfValue<int16_t>(-7)},
        FetchCase{"sshort", "CAST(300 AS smallint)", SQL_C_SSHORT, bytesOfValue<int16_t>(300)},
        FetchCase{"ushort", "CAST(65 AS smallint)", SQL_C_USHORT, bytesOfValue<uint16_t>(65)},
        FetchCase{"double", "CAST(2.5 AS double precision)", SQL_C_DOUBLE, bytesOfValue<double>(2.5)},
        FetchCase{"float", "CAST(0.25 AS real)", SQL_C_FLOAT, bytesOfValue<float>(0.25f)},
        FetchCase{"binary", "CAST('\\x00ff10' AS bytea)", SQL_C_BINARY, std::string("\0\xff\x10", 3)},
        FetchCase{"number_as_char", "CAST(42 AS integer)", SQL_C_CHAR, std::string("42\0", 3)},
        FetchCase{"timestamp_as_char", "CAST('2026-01-02 03:04:05.123456' AS timestamp(6))", SQL_C_CHAR,
                  std::string("2026-01-02-03.04.05.123456\0", 27)},
        FetchCase{"timestamp", "CAST('2026-01-02 03:04:05.123456' AS timestamp(6))", SQL_C_TIMESTAMP,
                  bytesOfValue(ts(2026, 1, 2, 3, 4, 5, 123456000))},
        FetchCase{"rql_timestamp_text", "'1999-12-31-23.59.58.000001'", SQL_C_TIMESTAMP,
                  bytesOfValue(ts(1999, 12, 31, 23, 59, 58, 1000))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Fetch, NullSetsIndicatorAndMissingIndicatorIsAnError) {
  Connection conn;
  SQLHSTMT s = conn.stmt();
  ASSERT_EQ(execDirect(s, "SELECT CAST(NULL AS integer), CAST(NULL AS integer) FROM sysktx.sysdummy1"),
            SQL_SUCCESS);
  // Both variables start at 7, so the check after the fetch proves that a NULL leaves the data
  // buffer untouched and only sets the indicator.
  int32_t a = 7, b = 7;
  SQLINTEGER ind = 0;
  ASSERT_EQ(SQLBindCol(s, 1, SQL_C_LONG, &a, 4, &ind), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
  EXPECT_EQ(ind, SQL_NULL_DATA);
  EXPECT_EQ(a, 7);
  // Column 2 is also NULL, but no indicator pointer is given, so the driver cannot report the NULL
  // and must fail with 22002.
  ASSERT_EQ(SQLGetData(s, 2, SQL_C_LONG, &b, 4, nullptr), SQL_ERROR);
  EXPECT_EQ(firstError(0, 0, s).state, "22002");
}

TEST(Fetch, TruncatedCharacterValueWarnsAndGetDataReturnsTheRest) {
  Connection conn;
  SQLHSTMT s = conn.stmt();
  ASSERT_EQ(execDirect(s, "SELECT CAST('abcdefghij' AS varchar(20)) FROM sysktx.sysdummy1"), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
  // Five bytes hold four characters plus NUL, so the 10-character value needs three calls: "abcd",
  // then "efgh", then "ij".
  char buf[5];
  SQLINTEGER len = 0;
  ASSERT_EQ(SQLGetData(s, 1, SQL_C_CHAR, buf, sizeof buf, &len), SQL_SUCCESS_WITH_INFO);
  EXPECT_STREQ(buf, "abcd");
  // The length is the full 10 characters on the first call, not the 4 that fit, which tells the
  // caller how much is left.
  EXPECT_EQ(len, 10);
  EXPECT_EQ(firstError(0, 0, s).state, "01004");
  ASSERT_EQ(SQLGetData(s, 1, SQL_C_CHAR, buf, sizeof buf, &len), SQL_SUCCESS_WITH_INFO);
  EXPECT_STREQ(buf, "efgh");
  // The last piece fits, so the result is plain SQL_SUCCESS; the next call at 672 finds the column
  // used up and answers no data.
  ASSERT_EQ(SQLGetData(s, 1, SQL_C_CHAR, buf, sizeof buf, &len), SQL_SUCCESS);
  EXPECT_STREQ(buf, "ij");
  EXPECT_EQ(SQLGetData(s, 1, SQL_C_CHAR, buf, sizeof buf, &len), SQL_NO_DATA_FOUND);
}

TEST(Fetch, IntegerOutOfRangeForSmallBufferIsAnError) {
  Connection conn;
  SQLHSTMT s = conn.stmt();
  // 70000 is above the int16 maximum of 32767, so conversion into the SQL_C_SSHORT buffer must
  // fail (SQLCODE -413) rather than wrap around.
  ASSERT_EQ(execDirect(s, "SELECT 70000 FROM sysktx.sysdummy1"), SQL_SUCCESS);
  int16_t v = 0;
  ASSERT_EQ(SQLBindCol(s, 1, SQL_C_SSHORT, &v, 2, nullptr), SQL_SUCCESS);
  EXPECT_EQ(SQLFetch(s), SQL_ERROR);
  EXPECT_EQ(firstError(0, 0, s).sqlcode, -413);
}

// ---- parameters of each C type ----

class Parameters : public ::testing::Test {
 protected:
  // Drops and recreates ptypes before each test, so every test starts with an empty table whatever
  // the one before it left; the conn member is already open because members are built before SetUp
  // runs.
  void SetUp() override {
    conn.execOk("DROP TABLE IF EXISTS ptypes");
    conn.execOk(
        "CREATE TABLE ptypes (id INTEGER, c CHAR(6), v VARCHAR(40), i INTEGER, s SMALLINT, d DOUBLE, "
        "b BLOB(1M), t TIMESTAMP)");
  }
  Connection conn;
};

TEST_F(Parameters, EachCTypeArrivesAndNullIndicatorSendsNull) {
  SQLHSTMT s = conn.stmt();
  ASSERT_EQ(prepare(s, "INSERT INTO ptypes VALUES (?, ?, ?, ?, ?, ?, ?, ?)"), SQL_SUCCESS);
  int32_t id = 1;
  char c[] = "xy";
  char v[] = "hello world";
  // An explicit length of 5 sends only "hello" from the 12-byte buffer; the column value at the
  // end of the test confirms this.
  SQLINTEGER vlen = 5;  // only "hello"
  int32_t i = -5;
  // Bound as SQL_C_USHORT, so the driver reads 2 unsigned bytes.
  uint16_t sm = 12;
  double d = 1.5;
  // The payload has an embedded NUL, so its length has to come from blen and not from a
  // terminator.
  char b[] = {'\0', '\x01', '\xfe'};
  SQLINTEGER blen = 3;
  TIMESTAMP_STRUCT t = ts(2026, 12, 12, 1, 2, 3, 456789000);
  // nts makes the driver find the length of c by its NUL; nul is the indicator used for the second
  // row.
  SQLINTEGER nts = SQL_NTS, nul = SQL_NULL_DATA;
  ASSERT_EQ(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &id, 4, nullptr),
            SQL_SUCCESS);
  // "xy" goes into a CHAR(6) column, which pads it to "xy    " as the concatenation at the end of
  // the test expects.
  ASSERT_EQ(SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 6, 0, c, sizeof c, &nts),
            SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(s, 3, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 40, 0, v, sizeof v, &vlen),
            SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(s, 4, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &i, 4, nullptr),
            SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(s, 5, SQL_PARAM_INPUT, SQL_C_USHORT, SQL_SMALLINT, 0, 0, &sm, 2, nullptr),
            SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(s, 6, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &d, 8, nullptr),
            SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(s, 7, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_BLOB, 3, 0, b, 3, &blen), SQL_SUCCESS);
  ASSERT_EQ(
      SQLBindParameter(s, 8, SQL_PARAM_INPUT, SQL_C_TIMESTAMP, SQL_TIMESTAMP, 0, 0, &t, sizeof t, nullptr),
      SQL_SUCCESS);
  ASSERT_EQ(SQLExecute(s), SQL_SUCCESS) << firstError(0, 0, s).message;
  // Second row: the same statement with every value NULL except the id.
  id = 2;
  // Rebinds parameters 2 to 8 with the SQL_NULL_DATA indicator; the C and SQL types do not matter
  // because no value is read for a NULL.
  for (SQLUSMALLINT p = 2; p <= 8; ++p) {
    ASSERT_EQ(SQLBindParameter(s, p, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 1, 0, c, sizeof c, &nul),
              SQL_SUCCESS);
  }
  ASSERT_EQ(SQLExecute(s), SQL_SUCCESS) << firstError(0, 0, s).message;

  // Traces each bound value: padded CHAR, the 5 bytes of v, -5, 12, 1.5, the three blob bytes in
  // hex, and the timestamp with microseconds from the 456789000 nanosecond fraction.
  EXPECT_EQ(
      conn.scalar("SELECT c || '|' || v || '|' || i || '|' || s || '|' || d || '|' || encode(b, 'hex') || "
                  "'|' || t FROM ptypes WHERE id = 1"),
      "xy    |hello|-5|12|1.5|0001fe|2026-12-12 01:02:03.456789");
  EXPECT_EQ(
      conn.scalar("SELECT count(*) FROM ptypes WHERE id = 2 AND c IS NULL AND v IS NULL AND i IS NULL AND "
                  "s IS NULL AND d IS NULL AND b IS NULL AND t IS NULL"),
      "1");
}

TEST_F(Parameters, SetParamReadsTheVariablesAtEachExecute) {
  SQLHSTMT s = conn.stmt();
  ASSERT_EQ(prepare(s, "INSERT INTO ptypes (id, v) VALUES (?, ?)"), SQL_SUCCESS);
  int32_t id = 0;
  char v[20];
  SQLINTEGER vlen = SQL_NTS;
  // SQLSetParam binds addresses only, so the loop below writes new values into id and v before
  // each SQLExecute and each execute sends the current contents.
  ASSERT_EQ(SQLSetParam(s, 1, SQL_C_LONG, SQL_INTEGER, 0, 0, &id, nullptr), SQL_SUCCESS);
  // With SQL_NTS the length is taken from the NUL that snprintf writes.
  ASSERT_EQ(SQLSetParam(s, 2, SQL_C_CHAR, SQL_VARCHAR, 20, 0, v, &vlen), SQL_SUCCESS);
  for (id = 10; id < 13; ++id) {
    std::snprintf(v, sizeof v, "row%d", id);
    ASSERT_EQ(SQLExecute(s), SQL_SUCCESS);
  }
  // Three executes give ids 10, 11 and 12, each with the text it had at its own execute.
  EXPECT_EQ(conn.scalar("SELECT string_agg(id || '=' || v, ',' ORDER BY id) FROM ptypes"),
            "10=row10,11=row11,12=row12");
}

TEST_F(Parameters, MissingParameterIsAnErrorNotASilentNull) {
  SQLHSTMT s = conn.stmt();
  ASSERT_EQ(prepare(s, "INSERT INTO ptypes (id, v) VALUES (?, ?)"), SQL_SUCCESS);
  int32_t id = 1;
  ASSERT_EQ(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &id, 4, nullptr),
            SQL_SUCCESS);
  // Only one of the two markers has a value; the driver must refuse with 07002 instead of sending
  // NULL for the second marker.
  EXPECT_EQ(SQLExecute(s), SQL_ERROR);
  EXPECT_EQ(firstError(0, 0, s).state, "07002");
}

TEST_F(Parameters, LengthBeyondTheDeclaredBufferReadsOnlyTheBuffer) {
  SQLHSTMT s = conn.stmt();
  ASSERT_EQ(prepare(s, "INSERT INTO ptypes (id, v) VALUES (7, ?)"), SQL_SUCCESS);
  char v[8] = "abcdefg";
  // The length points past the declared buffer length of 3; the driver must cap the read at that
  // buffer, so "abc" is stored and "defg" never is.
  SQLINTEGER len = 1000;  // more than the 3 bytes declared
  ASSERT_EQ(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 3, 0, v, 3, &len), SQL_SUCCESS);
  ASSERT_EQ(SQLExecute(s), SQL_SUCCESS) << firstError(0, 0, s).message;
  EXPECT_EQ(conn.scalar("SELECT v FROM ptypes WHERE id = 7"), "abc");
}

TEST_F(Parameters, MarkersInsideLiteralsAndCommentsAreNotParameters) {
  SQLHSTMT s = conn.stmt();
  // Only the bare ? after || is a marker; the ? inside the string literal, the block comment and
  // the line comment are text. "v" is a quoted identifier, not a string. The statement is prepared
  // before its row exists, which is allowed because a prepare reads no rows.
  ASSERT_EQ(prepare(s, "SELECT '?' || ? || \"v\" FROM ptypes /* ? */ WHERE id = 1 -- ?\n"), SQL_SUCCESS);
  conn.execOk("INSERT INTO ptypes (id, v) VALUES (1, 'z')");
  char p[] = "-";
  SQLINTEGER nts = SQL_NTS;
  // Exactly one parameter is bound; if the driver counted a marker inside the literal or a
  // comment, execute would fail for lack of values.
  ASSERT_EQ(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, p, 2, &nts), SQL_SUCCESS);
  ASSERT_EQ(SQLExecute(s), SQL_SUCCESS) << firstError(0, 0, s).message;
  ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
  char out[10];
  SQLINTEGER len;
  ASSERT_EQ(SQLGetData(s, 1, SQL_C_CHAR, out, sizeof out, &len), SQL_SUCCESS);
  // '?' concatenated with the parameter "-" and v = 'z' gives "?-z".
  EXPECT_STREQ(out, "?-z");
}

// ---- statements ----

TEST(Statements, PrepareReportsMissingTableAndDescribesColumnsBeforeExecute) {
  Connection conn;
  SQLHSTMT s = conn.stmt();
  // The missing table is reported at prepare time, before any execute.
  EXPECT_EQ(prepare(s, "SELECT x FROM no_such_table"), SQL_ERROR);
  EXPECT_EQ(firstError(0, 0, s).sqlcode, -204);

  // The prepare alone describes the result; columns are counted and described without an execute.
  ASSERT_EQ(
      prepare(s, "SELECT CAST(1 AS integer) AS num, CAST('a' AS varchar(7)) AS txt FROM sysktx.sysdummy1"),
      SQL_SUCCESS);
  SQLSMALLINT n = 0;
  ASSERT_EQ(SQLNumResultCols(s, &n), SQL_SUCCESS);
  EXPECT_EQ(n, 2);
  SQLCHAR name[32];
  SQLSMALLINT nameLen = 0, type = 0, scale = 0, nullable = 0;
  SQLUINTEGER size = 0;
  ASSERT_EQ(SQLDescribeCol(s, 2, name, sizeof name, &nameLen, &type, &size, &scale, &nullable), SQL_SUCCESS);
  // The alias txt comes back upper case.
  EXPECT_STREQ(reinterpret_cast<char*>(name), "TXT");
  EXPECT_EQ(type, SQL_VARCHAR);
  EXPECT_EQ(size, 7u);
  // Only two columns exist, so asking for column 3 is an error.
  EXPECT_EQ(SQLDescribeCol(s, 3, name, sizeof name, &nameLen, &type, &size, &scale, &nullable), SQL_ERROR);
  ASSERT_EQ(prepare(s, "SELECT 1, 2 FROM sysktx.sysdummy1"), SQL_SUCCESS);
  ASSERT_EQ(SQLDescribeCol(s, 2, name, sizeof name, &nameLen, &type, &size, &scale, &nullable), SQL_SUCCESS);
  // An expression without an alias is named after its position, here "2".
  EXPECT_STREQ(reinterpret_cast<char*>(name), "2");
}

TEST(Statements, ZeroRowChangesAnswerNoDataAndRowCountCounts) {
  Connection conn;
  conn.execOk("CREATE TABLE zr (k integer)");
  conn.execOk("INSERT INTO zr VALUES (1), (2), (3)");
  SQLHSTMT s = conn.stmt();
  // Each of these three changes matches no row and answers SQL_NO_DATA_FOUND instead of
  // SQL_SUCCESS.
  EXPECT_EQ(execDirect(s, "UPDATE zr SET k = k WHERE k > 100"), SQL_NO_DATA_FOUND);
  EXPECT_EQ(execDirect(s, "DELETE FROM zr WHERE k > 100"), SQL_NO_DATA_FOUND);
  EXPECT_EQ(execDirect(s, "INSERT INTO zr SELECT k FROM zr WHERE k > 100"), SQL_NO_DATA_FOUND);
  // k < 3 matches the rows 1 and 2, so the row count is 2.
  EXPECT_EQ(execDirect(s, "UPDATE zr SET k = k + 10 WHERE k < 3"), SQL_SUCCESS);
  SQLINTEGER rows = 0;
  ASSERT_EQ(SQLRowCount(s, &rows), SQL_SUCCESS);
  EXPECT_EQ(rows, 2);
  // A SELECT with no rows still executes successfully; only the fetch reports no data.
  EXPECT_EQ(execDirect(s, "SELECT k FROM zr WHERE k > 100"), SQL_SUCCESS);
  EXPECT_EQ(SQLFetch(s), SQL_NO_DATA_FOUND);
}

TEST(Statements, ExactLengthTextKeepsTrailingBlanksAndIgnoresTheRest) {
  Connection conn;
  SQLHSTMT s = conn.stmt();
  std::string text = "SELECT 'ab  ' FROM sysktx.sysdummy1 garbage that is not sent";
  // The length ends just after sysdummy1, so the trailing words are never sent, while the two
  // blanks inside the literal count as part of it.
  SQLINTEGER len = static_cast<SQLINTEGER>(std::string("SELECT 'ab  ' FROM sysktx.sysdummy1").size());
  ASSERT_EQ(SQLExecDirect(s, sqlText(text), len), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
  char out[10];
  SQLINTEGER olen = 0;
  ASSERT_EQ(SQLGetData(s, 1, SQL_C_CHAR, out, sizeof out, &olen), SQL_SUCCESS);
  EXPECT_STREQ(out, "ab  ");
}

// A NUL byte inside a statement's stated length is refused at every entry, never taken
// as the statement's end: the statement would run cut short and report success.
TEST(Statements, NulInsideTheStatedLengthIsRefused) {
  Connection conn;
  conn.execOk("CREATE TABLE nulcut (id INTEGER)");
  conn.execOk("INSERT INTO nulcut VALUES (4), (5)");
  // In the first text the NUL is the 19th of 32 bytes; if it were taken as the end, "DELETE FROM
  // nulcut" would run alone and delete both rows.
  const std::string texts[] = {std::string("DELETE FROM nulcut\0 WHERE id = 5", 32),
                               std::string("SELECT 1 FROM sysktx.sysdummy1\0; DROP TABLE nulcut", 51)};
  for (const std::string& t : texts) {
    // Each text goes through both entries, SQLExecDirect and SQLPrepare, each on a fresh statement
    // handle.
    for (bool prepare : {false, true}) {
      SQLHSTMT s = conn.stmt();
      SQLCHAR* text = reinterpret_cast<SQLCHAR*>(const_cast<char*>(t.data()));
      const SQLINTEGER len = static_cast<SQLINTEGER>(t.size());
      EXPECT_EQ(prepare ? SQLPrepare(s, text, len) : SQLExecDirect(s, text, len), SQL_ERROR);
      // Passes all three handles so that the error is found on whichever one the driver recorded
      // it.
      CliError e = firstError(conn.env(), conn.dbc(), s);
      EXPECT_EQ(e.state, "42601");
      EXPECT_EQ(e.sqlcode, -104);
      EXPECT_NE(e.message.find("NUL"), std::string::npos) << e.message;
    }
  }
  // The same through rql sql -f.
  char path[] = "/tmp/nulcut.XXXXXX";
  // mkstemp creates the file readable by its owner only; the chmod that follows opens it to
  // reading by every account.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string file = std::string("DELETE FROM nulcut\0 WHERE id = 5;\n", 34);
  ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  ::close(fd);
  ::chmod(path, 0644);
  // The file holds the same cut statement, fed to the rql tool instead of the CLI.
  CommandResult r = runCommand(rqlProgram(), {"sql", ThrowAwayInstance::shared().database(), "-f", path});
  ::unlink(path);
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("NUL"), std::string::npos) << r.out << r.err;
  // Both rows are still there, so no cut-short DELETE ran through any of the entries.
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM nulcut"), "2");
  conn.execOk("DROP TABLE nulcut");
}

TEST(Statements, ServerWarningsAreSuccessWithInfoAndNoticesAreNot) {
  Connection conn;
  SQLHSTMT s = conn.stmt();
  // A WARNING whose SQLSTATE is in class 01 turns into SQL_SUCCESS_WITH_INFO, with its state, a
  // positive SQLCODE and the message text kept.
  EXPECT_EQ(execDirect(s, "DO $$ BEGIN RAISE WARNING USING ERRCODE = '01H01', MESSAGE = 'odd value'; END $$"),
            SQL_SUCCESS_WITH_INFO);
  CliError e = firstError(0, 0, s);
  EXPECT_EQ(e.state, "01H01");
  EXPECT_EQ(e.sqlcode, 462);
  EXPECT_NE(e.message.find("odd value"), std::string::npos) << e.message;
  // DROP IF EXISTS on a missing table raises only a notice, which must not turn the result into
  // SQL_SUCCESS_WITH_INFO.
  EXPECT_EQ(execDirect(s, "DROP TABLE IF EXISTS no_such_table_w"), SQL_SUCCESS);  // a notice only
}

TEST(Statements, FreeStmtOptionsCloseUnbindResetAndDrop) {
  Connection conn;
  SQLHSTMT s = conn.stmt();
  ASSERT_EQ(prepare(s, "SELECT CAST(? AS integer) FROM sysktx.sysdummy1"), SQL_SUCCESS);
  int32_t in = 5, out = 0;
  ASSERT_EQ(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &in, 4, nullptr),
            SQL_SUCCESS);
  ASSERT_EQ(SQLBindCol(s, 1, SQL_C_LONG, &out, 4, nullptr), SQL_SUCCESS);
  ASSERT_EQ(SQLExecute(s), SQL_SUCCESS);
  // SQL_CLOSE ends the cursor but keeps the prepared statement and both bindings, which is why the
  // re-execute that follows works.
  ASSERT_EQ(SQLFreeStmt(s, SQL_CLOSE), SQL_SUCCESS);
  EXPECT_EQ(SQLFetch(s), SQL_ERROR);  // cursor closed
  in = 6;
  // The parameter is read again at this execute, so the new value 6 arrives in the still-bound
  // column.
  ASSERT_EQ(SQLExecute(s), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
  EXPECT_EQ(out, 6);
  ASSERT_EQ(SQLFreeStmt(s, SQL_UNBIND), SQL_SUCCESS);
  ASSERT_EQ(SQLFreeStmt(s, SQL_RESET_PARAMS), SQL_SUCCESS);
  // After SQL_RESET_PARAMS the marker has no value, so execute fails.
  EXPECT_EQ(SQLExecute(s), SQL_ERROR);  // no parameter any more
  ASSERT_EQ(SQLFreeStmt(s, SQL_DROP), SQL_SUCCESS);
  // After SQL_DROP the handle is gone, and any call on it answers SQL_INVALID_HANDLE.
  EXPECT_EQ(SQLExecute(s), SQL_INVALID_HANDLE);
}

// ---- prepared statements kept by the connection ----

// The server-side prepared statements of the connection, counted by the server.
int preparedOnServer(Connection& conn) {
  // Counts the session's rows in pg_prepared_statements; the cast to integer gives plain digits
  // for std::stoi, which throws if the text is not a number.
  return std::stoi(conn.scalar("SELECT CAST(COUNT(*) AS integer) FROM pg_catalog.pg_prepared_statements"));
}

// Executes s (prepared, one integer parameter) with k and returns its first column as text, or
// "<execute SQLSTATE SQLCODE>" when the execute fails.
std::string runWith(SQLHSTMT s, int32_t k) {
  // The binding points at the local copy k, so it has to be made again on every call; it stays
  // valid because the execute happens before this function returns.
  SQLINTEGER len = 4;
  if (SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &k, 4, &len) != SQL_SUCCESS)
    return "<bind>";
  if (SQLExecute(s) != SQL_SUCCESS) {
    const CliError e = firstError(0, 0, s);
    return "<execute " + e.state + " " + std::to_string(e.sqlcode) + ">";
  }
  // Zero-filled so that std::string(out) ends within the buffer even if the fetch wrote nothing.
  char out[32] = {0};
  SQLINTEGER outLen = 0;
  if (SQLBindCol(s, 1, SQL_C_CHAR, out, sizeof out, &outLen) != SQL_SUCCESS) return "<bind col>";
  const SQLRETURN rc = SQLFetch(s);
  // Closes the cursor so the same statement can run again on the next call; a fetch failure shows
  // up as "<no row>".
  SQLFreeStmt(s, SQL_CLOSE);
  return rc == SQL_SUCCESS ? std::string(out) : "<no row>";
}

TEST(PreparedStatements, OneTextIsPreparedOncePerConnectionAndSharedByItsStatements) {
  Connection conn;
  conn.execOk("CREATE TABLE pso (k integer, t varchar(10))");
  conn.execOk("INSERT INTO pso VALUES (1, 'one'), (2, 'two'), (3, 'three')");
  const int before = preparedOnServer(conn);
  const std::string text = "SELECT t FROM pso WHERE k = ?";
  SQLHSTMT a = conn.stmt(), b = conn.stmt();
  ASSERT_EQ(prepare(a, text), SQL_SUCCESS);
  ASSERT_EQ(prepare(b, text), SQL_SUCCESS);
  // Two statements with the same text cause only one prepare on the server.
  EXPECT_EQ(preparedOnServer(conn), before + 1);
  // Both statements run it, each with its own values, in turns.
  EXPECT_EQ(runWith(a, 1), "one");
  EXPECT_EQ(runWith(b, 2), "two");
  EXPECT_EQ(runWith(a, 3), "three");
  // Dropped and prepared again, on the same or a new statement: still the one prepare.
  ASSERT_EQ(SQLFreeStmt(a, SQL_DROP), SQL_SUCCESS);
  ASSERT_EQ(prepare(b, text), SQL_SUCCESS);
  SQLHSTMT c = conn.stmt();
  ASSERT_EQ(prepare(c, text), SQL_SUCCESS);
  // Dropping a and preparing the text again, on b and on the new c, still adds no server prepare.
  EXPECT_EQ(preparedOnServer(conn), before + 1);
  EXPECT_EQ(runWith(c, 2), "two");
  // The description comes with it: the columns are known before the execute.
  SQLSMALLINT cols = 0;
  ASSERT_EQ(SQLNumResultCols(c, &cols), SQL_SUCCESS);
  EXPECT_EQ(cols, 1);
  // Another text is another prepare; another connection prepares for itself.
  ASSERT_EQ(prepare(c, "SELECT k FROM pso WHERE k = ?"), SQL_SUCCESS);
  // A new text is a second server prepare, so the count is before + 2.
  EXPECT_EQ(preparedOnServer(conn), before + 2);
  EXPECT_EQ(runWith(c, 3), "3");
  Connection other;
  const int otherBefore = preparedOnServer(other);
  SQLHSTMT o = other.stmt();
  ASSERT_EQ(prepare(o, text), SQL_SUCCESS);
  // The other connection keeps its own set of prepared statements, so it counts from its own
  // starting value.
  EXPECT_EQ(preparedOnServer(other), otherBefore + 1);
  EXPECT_EQ(runWith(o, 1), "one");
  // A statement whose text does not parse is not kept: every prepare of it fails.
  EXPECT_EQ(prepare(o, "SELECT t FROM no_such_pso WHERE k = ?"), SQL_ERROR);
  // The failed prepare was not kept, so the second attempt goes to the server again and fails the
  // same way with -204.
  EXPECT_EQ(prepare(o, "SELECT t FROM no_such_pso WHERE k = ?"), SQL_ERROR);
  EXPECT_EQ(firstError(0, 0, o).sqlcode, -204);
}

// A kept statement that the server dropped, or whose table changed the shape of its result, is
// prepared again at its execute and gives the rows of the table as it is now, also inside a unit
// of work, whose earlier work stays.
TEST(PreparedStatements, DroppedOrReshapedStatementsArePreparedAgain) {
  Connection conn;
  conn.execOk("CREATE TABLE psr (k integer, t varchar(10))");
  conn.execOk("INSERT INTO psr VALUES (1, 'one')");
  const std::string text = "SELECT * FROM psr WHERE k = ?";
  SQLHSTMT a = conn.stmt();
  ASSERT_EQ(prepare(a, text), SQL_SUCCESS);
  EXPECT_EQ(runWith(a, 1), "1");

  // DEALLOCATE ALL removes the server's prepared statements without the driver knowing, so the
  // next run of a has to prepare the text again.
  conn.execOk("DEALLOCATE ALL");
  EXPECT_EQ(preparedOnServer(conn), 0);
  EXPECT_EQ(runWith(a, 1), "1");
  SQLHSTMT b = conn.stmt();
  ASSERT_EQ(prepare(b, text), SQL_SUCCESS);
  EXPECT_EQ(runWith(b, 1), "1");
  // a and b share the one re-prepared text, so the count is 1.
  EXPECT_EQ(preparedOnServer(conn), 1);

  // Adding a column changes the shape of SELECT *, so the kept statement's result no longer
  // matches the one it was prepared with.
  conn.execOk("ALTER TABLE psr ADD COLUMN u integer");
  conn.execOk("UPDATE psr SET u = 7");
  ASSERT_EQ(SQLSetConnectOption(conn.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  conn.execOk("INSERT INTO psr VALUES (2, 'two', 8)");
  // Inside the open unit of work the re-prepared statement sees the uncommitted row 2; its first
  // column k is "2".
  EXPECT_EQ(runWith(a, 2), "2");
  SQLSMALLINT cols = 0;
  ASSERT_EQ(SQLNumResultCols(a, &cols), SQL_SUCCESS);
  // The description is refreshed too: k, t and u.
  EXPECT_EQ(cols, 3);
  EXPECT_EQ(runWith(b, 1), "1");
  ASSERT_EQ(SQLTransact(conn.env(), conn.dbc(), SQL_COMMIT), SQL_SUCCESS);
  ASSERT_EQ(SQLSetConnectOption(conn.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON), SQL_SUCCESS);
  // Row 1 got u = 7 from the UPDATE and row 2 was inserted with u = 8, so the sum is 15, which
  // shows that the insert made before the re-prepare was kept and committed.
  EXPECT_EQ(conn.scalar("SELECT CAST(SUM(u) AS integer) FROM psr"), "15");
  // The same statement after the change: one prepare of the text serves both again.
  EXPECT_EQ(preparedOnServer(conn), 1);
}

// A kept statement stays sound when its session changes what it reads between two of its runs (a
// column added, dropped or of another type, a new index, the table made again or dropped): it
// answers as the table is now, prepared again by the connection when the server refuses it for a
// result of another type, or fails with the server's error; the same holds for the text prepared
// anew on another statement, which the connection answers with the one it keeps. The session's
// server process lives on.
TEST(PreparedStatements, KeptStatementOutlivesChangesToWhatItReads) {
  const std::string dir = ThrowAwayInstance::shared().instanceDir();
  // The count endedBySignal gives for the instance directory before the cases; it must not grow.
  const size_t endedBefore = endedBySignal(dir);
  // kKeptCases come from kept_statement_cases.h; each case gives the change statements and either
  // the value expected for key 2 or the SQLCODE expected from the execute.
  for (const KeptCase& k : kKeptCases) {
    SCOPED_TRACE(k.what);
    Connection conn;
    // exec rather than execOk, because the table is missing on the first case and a failure here
    // is expected then.
    conn.exec("DROP TABLE KEPT");
    for (const std::string& sql : kKeptTable) conn.execOk(sql);
    // The backend pid is compared at the end of each case, showing that the server process did not
    // end.
    const std::string pid = conn.scalar("SELECT pg_backend_pid()");
    SQLHSTMT kept = conn.stmt();
    ASSERT_EQ(prepare(kept, kKeptQuery), SQL_SUCCESS);
    // Two runs before the change make sure the text is kept and prepared on the server.
    EXPECT_EQ(runWith(kept, 2), "two");
    EXPECT_EQ(runWith(kept, 1), "one");
    for (const std::string& sql : k.change) conn.execOk(sql);
    SQLHSTMT anew = conn.stmt();
    ASSERT_EQ(prepare(anew, kKeptQuery), SQL_SUCCESS);
    // The old statement and the one prepared after the change must both give the same answer.
    for (SQLHSTMT s : {kept, anew}) {
      const std::string value = runWith(s, 2);
      if (k.sqlcode == 0) {
        EXPECT_EQ(value, k.value);
      } else {
        // A failure is the "<execute STATE CODE>" form that runWith returns, and it must end with
        // the expected SQLCODE.
        EXPECT_EQ(value.rfind("<execute ", 0), 0u) << value;
        EXPECT_NE(value.find(" " + std::to_string(k.sqlcode) + ">"), std::string::npos) << value;
      }
    }
    EXPECT_EQ(conn.scalar("SELECT pg_backend_pid()"), pid);
    EXPECT_EQ(endedBySignal(dir), endedBefore);
  }
}

// ---- SQLError ----

TEST(Errors, MessageFitsA1025ByteBufferAndRecordsAreDrained) {
  Connection conn;
  SQLHSTMT s = conn.stmt();
  // A 3000-character identifier makes a server message longer than the 1025-byte buffer.
  std::string longName(3000, 'q');
  EXPECT_EQ(execDirect(s, "SELECT * FROM \"" + longName + "\""), SQL_ERROR);
  SQLCHAR state[6];
  SQLINTEGER native = 0;
  SQLCHAR msg[1025];
  // Filled with 'x' rather than zeros, so the driver's own NUL terminator is what ends the string.
  std::memset(msg, 'x', sizeof msg);
  SQLSMALLINT len = 0;
  SQLRETURN rc = SQLError(0, 0, s, state, &native, msg, sizeof msg, &len);
  ASSERT_TRUE(rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(native, -204);
  EXPECT_STREQ(reinterpret_cast<char*>(state), "S0002");
  // At most 1024 characters plus the NUL fit into 1025 bytes.
  EXPECT_LE(std::strlen(reinterpret_cast<char*>(msg)), 1024u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(msg), 9), "SQL0204N ");
  // The error had one record, which the first SQLError call consumed, so the second call answers
  // no data.
  EXPECT_EQ(SQLError(0, 0, s, state, &native, msg, sizeof msg, &len), SQL_NO_DATA_FOUND);
  // A small buffer gets a truncated, terminated message.
  EXPECT_EQ(execDirect(s, "SELECT * FROM nosuch"), SQL_ERROR);
  // Eight bytes hold "SQL0204" plus NUL; the call answers SQL_SUCCESS_WITH_INFO and len gives the
  // full message length, which is more than 8.
  SQLCHAR small[8];
  EXPECT_EQ(SQLError(0, 0, s, state, &native, small, sizeof small, &len), SQL_SUCCESS_WITH_INFO);
  EXPECT_STREQ(reinterpret_cast<char*>(small), "SQL0204");
  EXPECT_GT(len, 8);
}

TEST(Errors, InvalidHandlesAnswerMinusTwo) {
  // A value that no allocation returned; each entry that follows must answer SQL_INVALID_HANDLE
  // instead of reading through it.
  const SQLHANDLE bogus = 0x7ffffff0;
  SQLHSTMT stmtOut = 0;
  SQLHDBC dbcOut = 0;
  SQLINTEGER i = 0;
  SQLSMALLINT n = 0;
  char buf[8];
  EXPECT_EQ(SQLAllocConnect(bogus, &dbcOut), SQL_INVALID_HANDLE);
  EXPECT_EQ(SQLAllocStmt(bogus, &stmtOut), SQL_INVALID_HANDLE);
  EXPECT_EQ(SQLConnect(bogus, nullptr, 0, nullptr, 0, nullptr, 0), SQL_INVALID_HANDLE);
  EXPECT_EQ(SQLTransact(0, bogus, SQL_COMMIT), SQL_INVALID_HANDLE);
  EXPECT_EQ(SQLSetConnectOption(bogus, SQL_AUTOCOMMIT, 1), SQL_INVALID_HANDLE);
  EXPECT_EQ(SQLExecute(bogus), SQL_INVALID_HANDLE);
  EXPECT_EQ(SQLFetch(bogus), SQL_INVALID_HANDLE);
  EXPECT_EQ(SQLNumResultCols(bogus, &n), SQL_INVALID_HANDLE);
  EXPECT_EQ(SQLBindCol(bogus, 1, SQL_C_CHAR, buf, 8, &i), SQL_INVALID_HANDLE);
  EXPECT_EQ(SQLFreeStmt(bogus, SQL_DROP), SQL_INVALID_HANDLE);
  EXPECT_EQ(SQLError(0, 0, bogus, nullptr, nullptr, nullptr, 0, nullptr), SQL_INVALID_HANDLE);
  EXPECT_EQ(SQLFreeConnect(bogus), SQL_INVALID_HANDLE);
  EXPECT_EQ(SQLFreeEnv(bogus), SQL_INVALID_HANDLE);
  // A statement handle is not a connection handle, and handles are never reused.
  Connection conn;
  SQLHSTMT s = conn.stmt();
  // A statement handle passed where a connection handle is expected is refused.
  EXPECT_EQ(SQLDisconnect(s), SQL_INVALID_HANDLE);
  SQLFreeStmt(s, SQL_DROP);
  SQLHSTMT s2 = conn.stmt();
  // A newly allocated handle does not reuse the freed value, so the old value stays invalid.
  EXPECT_NE(s2, s);
  EXPECT_EQ(SQLExecute(s), SQL_INVALID_HANDLE);
}

// ---- connections ----

TEST(Connections, DefaultDatabaseComesFromRqldbdftAndGetInfoNamesDbAndUser) {
  // Raw handles instead of Connection, so the test controls the SQLConnect arguments and the
  // environment variable.
  SQLHENV env;
  SQLHDBC dbc;
  ASSERT_EQ(SQLAllocEnv(&env), SQL_SUCCESS);
  ASSERT_EQ(SQLAllocConnect(env, &dbc), SQL_SUCCESS);
  ::unsetenv("RQLDBDFT");
  // With no database name and RQLDBDFT unset there is nothing to connect to, giving 08001.
  EXPECT_EQ(SQLConnect(dbc, nullptr, SQL_NTS, nullptr, SQL_NTS, nullptr, SQL_NTS), SQL_ERROR);
  EXPECT_EQ(firstError(0, dbc, 0).state, "08001");
  // A lower-case name in RQLDBDFT still finds the database; GetInfo then names it in the form
  // database() gives.
  std::string lower = ThrowAwayInstance::shared().database();
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  ::setenv("RQLDBDFT", lower.c_str(), 1);
  ASSERT_EQ(SQLConnect(dbc, nullptr, SQL_NTS, nullptr, SQL_NTS, nullptr, SQL_NTS), SQL_SUCCESS)
      << firstError(0, dbc, 0).message;
  ::unsetenv("RQLDBDFT");
  // RQLDBDFT is unset again before this point so later tests do not inherit it.
  char info[255];
  SQLSMALLINT len = 0;
  ASSERT_EQ(SQLGetInfo(dbc, SQL_DATABASE_NAME, info, 254, &len), SQL_SUCCESS);
  EXPECT_EQ(std::string(info), ThrowAwayInstance::shared().database());
  ASSERT_EQ(SQLGetInfo(dbc, SQL_USER_NAME, info, 254, &len), SQL_SUCCESS);
  std::string user = info;
  EXPECT_FALSE(user.empty());
  // The user name carries no lower-case letters.
  for (char c : user) EXPECT_FALSE(std::islower(static_cast<unsigned char>(c)));
  SQLDisconnect(dbc);
  SQLFreeConnect(dbc);
  SQLFreeEnv(env);
}

TEST(Connections, UnknownDatabaseAndBadNameAreRefused) {
  SQLHENV env;
  SQLHDBC dbc;
  ASSERT_EQ(SQLAllocEnv(&env), SQL_SUCCESS);
  ASSERT_EQ(SQLAllocConnect(env, &dbc), SQL_SUCCESS);
  std::string name = "NOSUCHDB";
  // An unknown database gives SQLCODE -1013.
  EXPECT_EQ(SQLConnect(dbc, sqlText(name), SQL_NTS, nullptr, 0, nullptr, 0), SQL_ERROR);
  EXPECT_EQ(firstError(0, dbc, 0).sqlcode, -1013);
  name = "x' OR dbname='postgres";
  // A name with a quote and SQL text in it is refused instead of being used as part of a query.
  EXPECT_EQ(SQLConnect(dbc, sqlText(name), SQL_NTS, nullptr, 0, nullptr, 0), SQL_ERROR);
  SQLFreeConnect(dbc);
  SQLFreeEnv(env);
}

// A session the server ended while idle is found before a call sends anything: that call
// already answers SQL_INVALID_HANDLE (nothing of it reached the server, so callers may renew the
// connection and run it again). Lost inside an open transaction, the statement that finds it
// fails (-1: it may have reached the server), and later calls answer SQL_INVALID_HANDLE.
TEST(Connections, LostServerConnectionAnswersInvalidHandleSoCallersReconnect) {
  // A second session used to end the victim's backend from outside.
  Connection killer;
  {
    Connection victim;
    std::string pid = victim.scalar("SELECT pg_backend_pid()");
    // Returns once the backend has ended (or fails after a minute).
    killer.execOk("SELECT pg_terminate_backend(" + pid + ", 60000)");
    // pg_terminate_backend with a timeout of 60000 ms waits for the backend to end, so the
    // victim's session is already gone here.
    SQLHSTMT s = 0;
    // The connection was idle, so the loss is found before anything is sent and the call answers
    // SQL_INVALID_HANDLE, with -30081 recorded on the connection.
    EXPECT_EQ(SQLAllocStmt(victim.dbc(), &s), SQL_INVALID_HANDLE);
    EXPECT_EQ(firstError(0, victim.dbc(), 0).sqlcode, -30081);
    EXPECT_EQ(SQLTransact(0, victim.dbc(), SQL_ROLLBACK), SQL_INVALID_HANDLE);
  }
  Connection victim;
  ASSERT_EQ(SQLSetConnectOption(victim.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  // With autocommit off, this query opens the unit of work before the backend is ended.
  std::string pid = victim.scalar("SELECT pg_backend_pid()");  // opens the unit of work
  SQLHSTMT s = 0;
  ASSERT_EQ(SQLAllocStmt(victim.dbc(), &s), SQL_SUCCESS);
  killer.execOk("SELECT pg_terminate_backend(" + pid + ", 60000)");
  // Inside an open unit the statement that meets the loss fails with SQL_ERROR (it may have
  // reached the server); only the later rollback answers SQL_INVALID_HANDLE.
  EXPECT_EQ(execDirect(s, "SELECT 1 FROM sysktx.sysdummy1"), SQL_ERROR);
  EXPECT_EQ(SQLTransact(0, victim.dbc(), SQL_ROLLBACK), SQL_INVALID_HANDLE);
  EXPECT_EQ(firstError(0, victim.dbc(), 0).sqlcode, -30081);
}

// ---- transactions and isolation ----

TEST(Transactions, CommitRollbackAndStatementFailureKeepsTheUnitOfWork) {
  Connection a, b;
  a.execOk("CREATE TABLE tx (k integer PRIMARY KEY)");
  ASSERT_EQ(SQLSetConnectOption(a.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  a.execOk("INSERT INTO tx VALUES (1)");
  // b sees nothing while a's insert is uncommitted.
  EXPECT_EQ(b.scalar("SELECT count(*) FROM tx"), "0");  // not committed yet
  ASSERT_EQ(SQLTransact(a.env(), a.dbc(), SQL_ROLLBACK), SQL_SUCCESS);
  EXPECT_EQ(a.scalar("SELECT count(*) FROM tx"), "0");

  a.execOk("INSERT INTO tx VALUES (2)");
  // The duplicate key fails with -803, but only that statement fails; the insert of 2 before it
  // stays in the unit.
  EXPECT_EQ(a.exec("INSERT INTO tx VALUES (2)"), SQL_ERROR);  // duplicate key
  EXPECT_EQ(a.lastError().sqlcode, -803);
  EXPECT_EQ(a.exec("SELECT * FROM missing_table"), SQL_ERROR);
  // Neither failure ended the unit, so 2 and 3 are committed together.
  a.execOk("INSERT INTO tx VALUES (3)");                        // the unit of work goes on
  ASSERT_EQ(SQLTransact(a.env(), 0, SQL_COMMIT), SQL_SUCCESS);  // every connection of the environment
  EXPECT_EQ(b.scalar("SELECT string_agg(k::text, ',' ORDER BY k) FROM tx"), "2,3");
  // Turning autocommit back on commits what is open.
  a.execOk("INSERT INTO tx VALUES (4)");
  // Turning autocommit on commits the open insert of 4, which b sees right away.
  ASSERT_EQ(SQLSetConnectOption(a.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON), SQL_SUCCESS);
  EXPECT_EQ(b.scalar("SELECT count(*) FROM tx WHERE k = 4"), "1");
}

// The caller's own savepoints: a rollback to one undoes the work and releases the locks taken
// since (a lock held before stays); a release or rollback naming a savepoint that a COMMIT
// ended fails alone and the unit of work goes on.
TEST(Transactions, SavepointsOfTheCallerUndoWorkAndReleaseLocks) {
  Connection a, b;
  a.execOk("CREATE TABLE sp (k integer)");
  a.execOk("CREATE TABLE sp_held (k integer)");
  ASSERT_EQ(SQLSetConnectOption(a.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  // Lists the sp* tables on which a's backend holds locks, read from b so that the query does not
  // run inside a's unit.
  const std::string locks =
      "SELECT string_agg(c.relname, ',' ORDER BY c.relname) FROM pg_locks l JOIN pg_class c ON c.oid = "
      "l.relation WHERE l.pid = " +
      a.scalar("SELECT pg_backend_pid()") + " AND c.relname LIKE 'sp%'";
  a.execOk("INSERT INTO sp VALUES (1)");
  a.execOk("SAVEPOINT mine");
  a.execOk("INSERT INTO sp VALUES (2)");
  // Reading sp_held after the savepoint takes the lock that the rollback to the savepoint must
  // release.
  EXPECT_EQ(a.scalar("SELECT count(*) FROM sp_held"), "0");
  EXPECT_EQ(b.scalar(locks), "sp,sp_held");
  a.execOk("ROLLBACK TO SAVEPOINT mine");
  // sp was locked by the insert before the savepoint, so its lock stays.
  EXPECT_EQ(b.scalar(locks), "sp");  // taken before the savepoint: stays
  a.execOk("RELEASE SAVEPOINT mine");
  // The rollback undid the insert of 2; only 1 is left.
  EXPECT_EQ(a.scalar("SELECT string_agg(k::text, ',') FROM sp"), "1");
  ASSERT_EQ(SQLTransact(a.env(), a.dbc(), SQL_COMMIT), SQL_SUCCESS);
  // After the commit the savepoint no longer exists; in each loop the failing statement leaves
  // both inserts around it in the unit, so the two loops add 3, 3, 4 and 4 to the committed 1.
  for (const char* gone : {"ROLLBACK TO SAVEPOINT mine", "RELEASE SAVEPOINT mine"}) {
    a.execOk("INSERT INTO sp VALUES (3)");
    EXPECT_EQ(a.exec(gone), SQL_ERROR) << gone;
    a.execOk("INSERT INTO sp VALUES (4)");
    ASSERT_EQ(SQLTransact(a.env(), a.dbc(), SQL_COMMIT), SQL_SUCCESS);
  }
  EXPECT_EQ(b.scalar("SELECT string_agg(k::text, ',' ORDER BY k) FROM sp"), "1,3,3,4,4");
}

TEST(Transactions, ReadUncommittedRunsAsReadCommittedAndReadOnlyRefusesWrites) {
  Connection writer, reader;
  writer.execOk("CREATE TABLE iso (k integer)");
  // The reader asks for read uncommitted and read-only access.
  ASSERT_EQ(SQLSetConnectOption(reader.dbc(), SQL_TXN_ISOLATION, SQL_TXN_READ_UNCOMMITTED), SQL_SUCCESS);
  ASSERT_EQ(SQLSetConnectOption(reader.dbc(), SQL_ACCESS_MODE, SQL_MODE_READ_ONLY), SQL_SUCCESS);
  ASSERT_EQ(SQLSetConnectOption(writer.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  writer.execOk("INSERT INTO iso VALUES (1)");
  // Read uncommitted behaves as read committed: the uncommitted row is not seen.
  EXPECT_EQ(reader.scalar("SELECT count(*) FROM iso"), "0");  // no dirty read
  EXPECT_EQ(reader.scalar("SELECT current_setting('transaction_isolation')"), "read committed");
  ASSERT_EQ(SQLTransact(0, writer.dbc(), SQL_COMMIT), SQL_SUCCESS);
  EXPECT_EQ(reader.scalar("SELECT count(*) FROM iso"), "1");
  // The read-only connection refuses writes with 25006.
  EXPECT_EQ(reader.exec("INSERT INTO iso VALUES (2)"), SQL_ERROR);
  EXPECT_EQ(reader.lastError().state, "25006");

  Connection rr;
  ASSERT_EQ(SQLSetConnectOption(rr.dbc(), SQL_TXN_ISOLATION, SQL_TXN_REPEATABLE_READ), SQL_SUCCESS);
  ASSERT_EQ(SQLSetConnectOption(rr.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  // Under repeatable read the first query fixes the snapshot with one row.
  EXPECT_EQ(rr.scalar("SELECT count(*) FROM iso"), "1");
  writer.execOk("INSERT INTO iso VALUES (3)");
  ASSERT_EQ(SQLTransact(0, writer.dbc(), SQL_COMMIT), SQL_SUCCESS);
  // The row 3 committed after the snapshot stays invisible until rr commits; after that both rows
  // are counted.
  EXPECT_EQ(rr.scalar("SELECT count(*) FROM iso"), "1");  // snapshot kept
  ASSERT_EQ(SQLTransact(0, rr.dbc(), SQL_COMMIT), SQL_SUCCESS);
  EXPECT_EQ(rr.scalar("SELECT count(*) FROM iso"), "2");
}

// DISCARD ALL cleans the session and leaves it with the connection's own settings, whether a
// statement had sent them before or they were still waiting for the next statement.
TEST(Transactions, DiscardAllCleansTheSessionAndKeepsTheConnectionsSettings) {
  // sentBefore decides whether a statement carries the connection options to the server before
  // DISCARD ALL, or whether they are still pending.
  for (const bool sentBefore : {true, false}) {
    SCOPED_TRACE(sentBefore ? "settings sent before" : "settings pending");
    Connection c;
    // A setting made by SQL, which DISCARD ALL has to reset, unlike the connection options set
    // below.
    c.execOk("SET statement_timeout = 1234567");
    c.execOk("PREPARE left_over AS SELECT 1");
    ASSERT_EQ(SQLSetConnectOption(c.dbc(), SQL_ACCESS_MODE, SQL_MODE_READ_ONLY), SQL_SUCCESS);
    ASSERT_EQ(SQLSetConnectOption(c.dbc(), SQL_TXN_ISOLATION, SQL_TXN_REPEATABLE_READ), SQL_SUCCESS);
    ASSERT_EQ(SQLSetConnectOption(c.dbc(), SQL_LOCK_TIMEOUT, 7), SQL_SUCCESS);
    if (sentBefore) {
      // The lock timeout of 7 given as a connection option appears on the server as "7s".
      EXPECT_EQ(c.scalar("SELECT current_setting('lock_timeout')"), "7s");
    }
    // After the discard the SQL-made setting and prepared statement are gone, while the three
    // connection options hold in both loops.
    ASSERT_EQ(c.exec("DISCARD ALL"), SQL_SUCCESS);
    EXPECT_EQ(c.scalar("SELECT current_setting('statement_timeout')"), "0");
    EXPECT_EQ(c.scalar("SELECT count(*) FROM pg_prepared_statements"), "0");
    EXPECT_EQ(c.scalar("SELECT current_setting('lock_timeout')"), "7s");
    EXPECT_EQ(c.scalar("SELECT current_setting('transaction_isolation')"), "repeatable read");
    EXPECT_EQ(c.scalar("SELECT current_setting('transaction_read_only')"), "on");
  }
}

// A connection reset (what a pool does before it hands the connection to another client) rolls
// back the open unit of work and leaves the session as it was opened, with the connection's own
// settings, whatever the session held: committed temporary tables, cursors kept over the commit,
// session locks, settings, a role, notifications and prepared statements. The driver's own
// prepared statements run on afterwards, and the connection keeps its commit mode.
TEST(Transactions, ResetConnectionRollsBackTheUnitAndPutsTheSessionBack) {
  Connection setup;
  setup.execOk("CREATE TABLE rst (k INTEGER)");
  setup.execOk("GRANT SELECT, INSERT ON rst TO PUBLIC");
  // The role is created only if missing, so SET ROLE in the loop works on a server that already
  // has it.
  if (setup.scalar("SELECT count(*) FROM pg_roles WHERE rolname = 'rst_role'") == "0")
    setup.execOk("CREATE ROLE rst_role");
  // The reset is checked both with an uncommitted insert open and with no unit of work.
  for (const bool unitOpen : {true, false}) {
    SCOPED_TRACE(unitOpen ? "a unit of work open" : "no unit open");
    Connection c, watch;
    ASSERT_EQ(SQLSetConnectOption(c.dbc(), SQL_TXN_ISOLATION, SQL_TXN_REPEATABLE_READ), SQL_SUCCESS);
    ASSERT_EQ(SQLSetConnectOption(c.dbc(), SQL_LOCK_TIMEOUT, 7), SQL_SUCCESS);
    // Prepared before the session state changes; it must still run after the reset.
    SQLHSTMT kept = c.stmt();
    ASSERT_EQ(prepare(kept, "SELECT count(*) FROM rst"), SQL_SUCCESS);
    // Each statement leaves one kind of session state for the reset to clear; autocommit is still
    // on here, so each one is committed.
    for (const char* sql :
         {"CREATE TEMPORARY TABLE rst_temp (k INTEGER)", "DECLARE rst_cursor CURSOR WITH HOLD FOR SELECT 1",
          "SET statement_timeout = 1234567", "PREPARE rst_left AS SELECT 1", "LISTEN rst_channel",
          "SELECT pg_advisory_lock(4711)", "SET ROLE rst_role"})
      c.execOk(sql);
    // The cursor was declared WITH HOLD, so it survived its commit.
    ASSERT_EQ(c.scalar("SELECT count(*) FROM pg_cursors WHERE name = 'rst_cursor'"), "1");
    ASSERT_EQ(SQLSetConnectOption(c.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
    if (unitOpen) c.execOk("INSERT INTO rst VALUES (1)");
    ASSERT_EQ(SQLSetConnectOption(c.dbc(), SQL_ATTR_RESET_CONNECTION, SQL_RESET_CONNECTION_YES), SQL_SUCCESS)
        << firstError(0, c.dbc(), 0).message;
    // The uncommitted insert of 1 was rolled back by the reset.
    EXPECT_EQ(watch.scalar("SELECT count(*) FROM rst"), "0");
    // watch takes the advisory lock 4711, so c's lock was released; the unlock that follows frees
    // it again and gives "free" only if watch held it.
    EXPECT_EQ(watch.scalar("SELECT CASE WHEN pg_try_advisory_lock(4711) THEN 'free' ELSE 'held' END"),
              "free");
    EXPECT_EQ(watch.scalar("SELECT CASE WHEN pg_advisory_unlock(4711) THEN 'free' ELSE 'held' END"), "free");
    // The checks of what the reset cleared and what it kept: SQL-made state is gone, the
    // connection's lock timeout and isolation stay, and read-only is off because this connection
    // never asked for it.
    const std::pair<const char*, const char*> after[] = {
        {"SELECT CASE WHEN to_regclass('pg_temp.rst_temp') IS NULL THEN 'gone' ELSE 'kept' END", "gone"},
        {"SELECT count(*) FROM pg_cursors WHERE name = 'rst_cursor'", "0"},
        {"SELECT current_setting('statement_timeout')", "0"},
        {"SELECT count(*) FROM pg_prepared_statements WHERE name = 'rst_left'", "0"},
        {"SELECT count(*) FROM pg_listening_channels()", "0"},
        {"SELECT CASE WHEN current_user = session_user THEN 'login' ELSE current_user END", "login"},
        {"SELECT current_setting('lock_timeout')", "7s"},
        {"SELECT current_setting('transaction_isolation')", "repeatable read"},
        {"SELECT current_setting('transaction_read_only')", "off"},
    };
    for (const auto& [sql, expected] : after) EXPECT_EQ(c.scalar(sql), expected) << sql;
    // The driver's own prepared statement stays, prepared from its text under its name.
    EXPECT_EQ(c.scalar("SELECT count(*) FROM pg_prepared_statements WHERE NOT from_sql"), "1");
    SQLINTEGER count = -1, len = 0;
    ASSERT_EQ(SQLBindCol(kept, 1, SQL_C_LONG, &count, sizeof count, &len), SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(kept), SQL_SUCCESS) << firstError(0, 0, kept).message;
    ASSERT_EQ(SQLFetch(kept), SQL_SUCCESS);
    // rst is empty, so count(*) is 0.
    EXPECT_EQ(count, 0);
    // Commit stays manual, and the next unit holds only its own work: the reset's rollback
    // ended the one before.
    c.execOk("INSERT INTO rst VALUES (2)");
    // The insert of 2 stays invisible to watch until the commit, showing that autocommit is still
    // off after the reset.
    EXPECT_EQ(watch.scalar("SELECT count(*) FROM rst"), "0");
    ASSERT_EQ(SQLTransact(0, c.dbc(), SQL_COMMIT), SQL_SUCCESS);
    // Only 2 is committed; the earlier 1 did not survive.
    EXPECT_EQ(watch.scalar("SELECT sum(k) FROM rst"), "2");
    // Empties the table for the next loop.
    watch.execOk("DELETE FROM rst");
  }
  Connection c;
  // 2 is not a valid value for the reset attribute, so the call is refused with HY024.
  EXPECT_EQ(SQLSetConnectOption(c.dbc(), SQL_ATTR_RESET_CONNECTION, 2), SQL_ERROR);
  EXPECT_EQ(firstError(0, c.dbc(), 0).state, "HY024");
  setup.execOk("DROP TABLE rst");
}

TEST(Transactions, LockTimeoutAndDeadlockAreMinus911AndRollBackTheUnitOfWork) {
  Connection a, b;
  // Two rows, one for each session to hold.
  a.execOk("CREATE TABLE lk (k INTEGER NOT NULL PRIMARY KEY, v INTEGER)");
  a.execOk("INSERT INTO lk VALUES (1, 0), (2, 0)");
  for (SQLHDBC c : {a.dbc(), b.dbc()}) {
    ASSERT_EQ(SQLSetConnectOption(c, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
    ASSERT_EQ(SQLSetConnectOption(c, SQL_LOCK_TIMEOUT, 5), SQL_SUCCESS);  // no test waits forever
  }
  a.execOk("UPDATE lk SET v = 1 WHERE k = 1");
  b.execOk("UPDATE lk SET v = 9 WHERE k = 2");
  // b's timeout is 1 second so its wait on row 1, which a holds, ends quickly.
  ASSERT_EQ(SQLSetConnectOption(b.dbc(), SQL_LOCK_TIMEOUT, 1), SQL_SUCCESS);
  // The timeout gives -911 with SQLSTATE 55P03.
  EXPECT_EQ(b.exec("UPDATE lk SET v = 2 WHERE k = 1"), SQL_ERROR);
  EXPECT_EQ(b.lastError().sqlcode, -911);
  EXPECT_EQ(b.lastError().state, "55P03");
  // The timeout rolled back b's whole unit of work: row 2 is free and unchanged.
  a.execOk("UPDATE lk SET v = 5 WHERE k = 2");
  // b's own update of row 2 to 9 was rolled back with the unit, so b reads 0.
  EXPECT_EQ(b.scalar("SELECT v FROM lk WHERE k = 2"), "0");
  ASSERT_EQ(SQLTransact(0, a.dbc(), SQL_ROLLBACK), SQL_SUCCESS);
  ASSERT_EQ(SQLTransact(0, b.dbc(), SQL_ROLLBACK), SQL_SUCCESS);

  // Deadlock: a holds row 1 and waits for row 2, b holds row 2 and waits for row 1.
  ASSERT_EQ(SQLSetConnectOption(b.dbc(), SQL_LOCK_TIMEOUT, 5), SQL_SUCCESS);
  // Each session takes one row; the blocking update then runs on a thread so that b can take its
  // turn.
  a.execOk("UPDATE lk SET v = 1 WHERE k = 1");
  b.execOk("UPDATE lk SET v = 2 WHERE k = 2");
  // Atomic because the thread writes it while the main thread may read it; it is read after the
  // join.
  std::atomic<int> codeA{0};
  std::thread t([&] {
    SQLRETURN rc = a.exec("UPDATE lk SET v = 1 WHERE k = 2");
    codeA = rc == SQL_ERROR ? a.lastError().sqlcode : 0;
  });
  // a waits for row 2 before b asks for row 1.
  Connection watch;
  // Polls up to 6000 times every 10 ms, so about 60 seconds, for a lock that is not granted, which
  // means a's thread is waiting.
  for (int i = 0; i < 6000 && watch.scalar("SELECT count(*) FROM pg_locks WHERE NOT granted") == "0"; ++i)
    ::usleep(10000);
  // b now waits on row 1 while a waits on row 2, and the server fails one of them.
  SQLRETURN rcB = b.exec("UPDATE lk SET v = 2 WHERE k = 1");
  int codeB = rcB == SQL_ERROR ? b.lastError().sqlcode : 0;
  // The loser's whole unit of work is rolled back, which lets the winner finish.
  if (codeB == -911) SQLTransact(0, b.dbc(), SQL_ROLLBACK);
  // join after b's rollback; if a lost, its error ended its wait already.
  t.join();
  // != on the two tests means that exactly one side got -911.
  EXPECT_TRUE((codeA == -911) != (codeB == -911)) << codeA << " " << codeB;
  SQLTransact(0, a.dbc(), SQL_ROLLBACK);
  SQLTransact(0, b.dbc(), SQL_ROLLBACK);
  // Both sessions were rolled back, so every v is still 0.
  EXPECT_EQ(a.scalar("SELECT sum(v) FROM lk"), "0");
}

// ---- threads sharing one connection ----

TEST(Threads, StatementsOfOneConnectionAreSerialisedAcrossThreads) {
  // All eight threads share this one connection; each allocates and frees its own statement.
  Connection conn;
  conn.execOk("CREATE TABLE thr (k integer PRIMARY KEY, v varchar(20))");
  conn.execOk("INSERT INTO thr SELECT g, 'v' || g FROM generate_series(1, 100) g");
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  // Each thread runs 150 lookups with key (t*37 + i) % 100 + 1, which lies in 1..100; for t = 2
  // and i = 30, 104 % 100 + 1 = 5, expecting "v5".
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      SQLHSTMT s = 0;
      if (SQLAllocStmt(conn.dbc(), &s) != SQL_SUCCESS) {
        ++bad;
        return;
      }
      if (prepare(s, "SELECT v FROM thr WHERE k = ?") != SQL_SUCCESS) {
        ++bad;
        return;
      }
      int32_t key = 0;
      char v[21];
      SQLINTEGER len = 0;
      // key and v are the thread's own locals, bound once and read or written at each execute and
      // fetch.
      SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &key, 4, nullptr);
      SQLBindCol(s, 1, SQL_C_CHAR, v, sizeof v, &len);
      for (int i = 0; i < 150; ++i) {
        key = (t * 37 + i) % 100 + 1;
        // Any failed execute, failed fetch or wrong value counts as bad, so answers mixed up
        // between threads show up in the total.
        if (SQLExecute(s) != SQL_SUCCESS || SQLFetch(s) != SQL_SUCCESS ||
            std::string(v) != "v" + std::to_string(key))
          ++bad;
        // Closes the cursor so the next execute on the same statement can run.
        SQLFreeStmt(s, SQL_CLOSE);
      }
      SQLFreeStmt(s, SQL_DROP);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// ---- files and locators ----

class Files : public ::testing::Test {
 protected:
  // Every test uses a files directory under the instance root; mkdir's result is not checked, so a
  // directory that already exists is used as it is.
  void SetUp() override {
    dir = ThrowAwayInstance::shared().root() + "/files";
    ::mkdir(dir.c_str(), 0755);
    conn.execOk("DROP TABLE IF EXISTS blobs");
    // Recreated so that each test starts with an empty blobs table.
    conn.execOk("CREATE TABLE blobs (id INTEGER, content BLOB(2M))");
  }
  std::string dir;
  Connection conn;
};

TEST_F(Files, FileBoundParameterAndColumnRoundTripBytes) {
  std::string in = dir + "/in.bin", out = dir + "/out.bin";
  std::string payload;
  // 100000 bytes of i * 7 cut to char, which include NUL and every byte value.
  for (int i = 0; i < 100000; ++i) payload.push_back(static_cast<char>(i * 7));
  std::ofstream(in, std::ios::binary) << payload;

  SQLHSTMT s = conn.stmt();
  ASSERT_EQ(prepare(s, "INSERT INTO blobs VALUES (1, ?)"), SQL_SUCCESS);
  SQLCHAR name[255];
  std::strcpy(reinterpret_cast<char*>(name), in.c_str());
  // The name's length is given explicitly here, while the output file name further down uses
  // SQL_NTS.
  SQLSMALLINT nameLen = static_cast<SQLSMALLINT>(in.size());
  SQLUINTEGER readOpt = SQL_FILE_READ;
  SQLINTEGER ind = 0;
  // The driver reads the file at execute; ind 0 means the value is not NULL.
  ASSERT_EQ(SQLBindFileToParam(s, 1, SQL_BLOB, name, &nameLen, &readOpt, 255, &ind), SQL_SUCCESS);
  ASSERT_EQ(SQLExecute(s), SQL_SUCCESS) << firstError(0, 0, s).message;

  SQLHSTMT q = conn.stmt();
  ASSERT_EQ(prepare(q, "SELECT content FROM blobs WHERE id = 1"), SQL_SUCCESS);
  SQLCHAR oname[255];
  std::strcpy(reinterpret_cast<char*>(oname), out.c_str());
  SQLSMALLINT onameLen = SQL_NTS;
  SQLUINTEGER opt = SQL_FILE_OVERWRITE;
  SQLINTEGER strLen = 0, oind = 0;
  // strLen receives the number of bytes written to the file, here 100000.
  ASSERT_EQ(SQLBindFileToCol(q, 1, oname, &onameLen, &opt, 259, &strLen, &oind), SQL_SUCCESS);
  ASSERT_EQ(SQLExecute(q), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(q), SQL_SUCCESS) << firstError(0, 0, q).message;
  EXPECT_EQ(strLen, 100000);
  EXPECT_EQ(fileText(out), payload);

  // Create refuses an existing file: -452, and the file is left as it was.
  opt = SQL_FILE_CREATE;
  // The option is read through its pointer at each fetch, so the change to SQL_FILE_CREATE takes
  // effect without binding again; the file exists, so the fetch fails with -452 and the file keeps
  // its content.
  ASSERT_EQ(SQLExecute(q), SQL_SUCCESS);
  EXPECT_EQ(SQLFetch(q), SQL_ERROR);
  EXPECT_EQ(firstError(0, 0, q).sqlcode, -452);
  EXPECT_EQ(fileText(out), payload);
}

TEST_F(Files, UnreadableParameterFileIsMinus452AndNullIndicatorSendsNull) {
  SQLHSTMT s = conn.stmt();
  ASSERT_EQ(prepare(s, "INSERT INTO blobs VALUES (2, ?)"), SQL_SUCCESS);
  std::string missing = dir + "/no-such-file";
  SQLCHAR name[255];
  std::strcpy(reinterpret_cast<char*>(name), missing.c_str());
  SQLSMALLINT nameLen = SQL_NTS;
  SQLUINTEGER readOpt = SQL_FILE_READ;
  SQLINTEGER ind = 0;
  ASSERT_EQ(SQLBindFileToParam(s, 1, SQL_BLOB, name, &nameLen, &readOpt, 255, &ind), SQL_SUCCESS);
  // The file is missing, so execute fails with -452.
  EXPECT_EQ(SQLExecute(s), SQL_ERROR);
  EXPECT_EQ(firstError(0, 0, s).sqlcode, -452);
  // The indicator is read at each execute; with SQL_NULL_DATA the file is not opened and NULL is
  // stored.
  ind = SQL_NULL_DATA;
  ASSERT_EQ(SQLExecute(s), SQL_SUCCESS);
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM blobs WHERE id = 2 AND content IS NULL"), "1");
}

TEST_F(Files, LocatorLengthSubstringAndFreeLocator) {
  // An 11-byte value, 0x00 to 0x0a.
  conn.execOk("INSERT INTO blobs VALUES (3, CAST('\\x000102030405060708090a' AS bytea))");
  SQLHSTMT s = conn.stmt();
  ASSERT_EQ(execDirect(s, "SELECT content FROM blobs WHERE id = 3"), SQL_SUCCESS);
  SQLINTEGER loc = 0, ind = 0;
  // The column is fetched as a 4-byte locator instead of its bytes.
  ASSERT_EQ(SQLBindCol(s, 1, SQL_C_BLOB_LOCATOR, &loc, 4, &ind), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
  // A second statement for the locator calls, so the fetch statement stays as it is.
  SQLHSTMT l = conn.stmt();
  SQLINTEGER len = 0, lind = 0;
  ASSERT_EQ(SQLGetLength(l, SQL_C_BLOB_LOCATOR, loc, &len, &lind), SQL_SUCCESS);
  EXPECT_EQ(len, 11);
  unsigned char part[4];
  SQLINTEGER plen = 0;
  // Positions count from 1, so position 3 of the value is 0x02 and 4 bytes run to 0x05.
  ASSERT_EQ(SQLGetSubString(l, SQL_C_BLOB_LOCATOR, loc, 3, 4, SQL_C_BINARY, part, sizeof part, &plen, &lind),
            SQL_SUCCESS);
  EXPECT_EQ(plen, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(part), 4), std::string("\x02\x03\x04\x05", 4));
  // Past the end: only the bytes that exist.
  ASSERT_EQ(
      SQLGetSubString(l, SQL_C_BLOB_LOCATOR, loc, 10, 100, SQL_C_BINARY, part, sizeof part, &plen, &lind),
      SQL_SUCCESS);
  // From position 10, the 100 bytes asked for stop at the end: positions 10 and 11, so 2 bytes.
  EXPECT_EQ(plen, 2);
  // Position 50 is beyond the 11 bytes, so this is an error, not an empty result.
  EXPECT_EQ(SQLGetSubString(l, SQL_C_BLOB_LOCATOR, loc, 50, 1, SQL_C_BINARY, part, sizeof part, &plen, &lind),
            SQL_ERROR);
  // A C type that is no locator type.
  EXPECT_EQ(SQLGetLength(l, SQL_C_BINARY, loc, &len, &lind), SQL_ERROR);
  // SQL_C_BINARY is no locator type, which gives HY003.
  EXPECT_EQ(firstError(0, 0, l).state, "HY003");

  // The locator as a parameter sends its value.
  SQLHSTMT ins = conn.stmt();
  // A locator bound as a parameter sends the value it refers to, so row 4 gets the same bytes as
  // row 3.
  ASSERT_EQ(prepare(ins, "INSERT INTO blobs VALUES (4, ?)"), SQL_SUCCESS);
  ASSERT_EQ(
      SQLBindParameter(ins, 1, SQL_PARAM_INPUT, SQL_C_BLOB_LOCATOR, SQL_BLOB_LOCATOR, 0, 0, &loc, 4, nullptr),
      SQL_SUCCESS);
  ASSERT_EQ(SQLExecute(ins), SQL_SUCCESS) << firstError(0, 0, ins).message;
  EXPECT_EQ(
      conn.scalar("SELECT count(*) FROM blobs a JOIN blobs b ON a.content = b.content WHERE a.id = 3 AND "
                  "b.id = 4"),
      "1");

  SQLHSTMT f = conn.stmt();
  ASSERT_EQ(
      SQLBindParameter(f, 1, SQL_PARAM_INPUT, SQL_C_BLOB_LOCATOR, SQL_BLOB_LOCATOR, 0, 0, &loc, 4, nullptr),
      SQL_SUCCESS);
  // FREE LOCATOR takes the locator through the bound parameter.
  ASSERT_EQ(execDirect(f, "FREE LOCATOR ?"), SQL_SUCCESS);
  EXPECT_EQ(SQLGetLength(l, SQL_C_BLOB_LOCATOR, loc, &len, &lind), SQL_ERROR);
  // A freed locator is refused with -423 by both locator calls.
  EXPECT_EQ(firstError(0, 0, l).sqlcode, -423);
  EXPECT_EQ(SQLGetSubString(l, SQL_C_BLOB_LOCATOR, loc, 1, 1, SQL_C_BINARY, part, sizeof part, &plen, &lind),
            SQL_ERROR);
  EXPECT_EQ(firstError(0, 0, l).sqlcode, -423);
  // Lower case and a double blank are still taken as FREE LOCATOR, and freeing the same locator
  // again gives -423.
  EXPECT_EQ(execDirect(f, "free  locator ?"), SQL_ERROR);  // freed already
  EXPECT_EQ(firstError(0, 0, f).sqlcode, -423);
}

}  // namespace
}  // namespace kmx::rql::test
