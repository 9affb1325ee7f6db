// udfclient_test.cpp: the UDF SQL client (udfapi/) against the real request server kmxsrv on
// a throw-away instance. First the flat interface from this process: the read-only road
// (connect, prepare, bind, execute, fetch, free, disconnect), the updatable road with commit
// and rollback, locators, error records and the failed connect. Then the end-to-end road: UDFs
// of the test library libudfclientudf.so (udf/udfclient_udf.cpp), defined with RQL CREATE
// FUNCTION statements and called from SQL inside the database server, send their SQL through
// the client to kmxsrv.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "kmxsrv_process.h"
#if UDFCLIENT_TRACE
#include "trace_test_env.h"
#endif
#include "rql_fixture.h"
#include "udfsql.h"

namespace kmx::rql::test {
namespace {

using namespace std::chrono_literals;

// The database server loads the test library as $KMXPATH/lib/libudfclientudf.so; it takes
// KMXPATH from this process when the test environment starts the instance.
[[maybe_unused]] const bool kKmxPathSet = (::setenv("KMXPATH", UDFCLIENT_KMXPATH, 1), true);

SQLCHAR* sql(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }

// ---- the request server process ---------------------------------------------------------------

class Kmxsrv {
 public:
  // Starts kmxsrv with its trace on, into a file, in a working directory of its own.
  void start(const std::string& db) { process_.start({"-t", "-f", db}, db); }
  void stop(int signal = SIGTERM) { process_.stop(signal); }
  std::string trace(const std::string& db) const { return process_.file(db + ".trc"); }
  // How often the trace holds the text, waiting (bounded) for at least want times.
  int occurrences(const std::string& db, const std::string& text, int want = 0) const {
    int n = 0;
    for (int i = 0; i < 1200; ++i) {  // up to a minute
      n = static_cast<int>(countOf(trace(db), text));
      if (n >= want) break;
      std::this_thread::sleep_for(50ms);
    }
    return n;
  }
  // The read-only user count the trace last reported, waiting (bounded) for it to reach want.
  long readOnlyUsers(const std::string& db, long want) const {
    long last = -1;
    for (int i = 0; i < 1200; ++i) {  // up to a minute
      const std::string t = trace(db);
      const size_t at = t.rfind("read-only users now ");
      if (at != std::string::npos) last = std::atol(t.c_str() + at + 20);
      if (last == want) break;
      std::this_thread::sleep_for(50ms);
    }
    return last;
  }

 private:
  KmxsrvProcess process_{KMXSRV_PATH, "udfclienttest"};
};

// The UDFs of the test library, under the schema UDFC.
constexpr const char* kDefinitions[] = {
    "CREATE FUNCTION UDFC.SIZE(VARCHAR(80)) RETURNS INTEGER EXTERNAL NAME 'udfclientudf!udfc_size' "
    "LANGUAGE C PARAMETER STYLE RQLSQL NO SQL NOT FENCED SCRATCHPAD FINAL CALL DISALLOW PARALLEL",
    "CREATE FUNCTION UDFC.STAGE(VARCHAR(18), INTEGER) RETURNS INTEGER EXTERNAL NAME "
    "'udfclientudf!udfc_stage' "
    "LANGUAGE C PARAMETER STYLE RQLSQL NO SQL NOT FENCED NOT DETERMINISTIC SCRATCHPAD FINAL CALL "
    "DISALLOW PARALLEL",
    "CREATE FUNCTION UDFC.RUN(VARCHAR(18), VARCHAR(200)) RETURNS INTEGER EXTERNAL NAME "
    "'udfclientudf!udfc_run' LANGUAGE C PARAMETER STYLE RQLSQL NO SQL NOT FENCED NOT DETERMINISTIC",
    "CREATE FUNCTION UDFC.NULLCODES() RETURNS VARCHAR(40) EXTERNAL NAME 'udfclientudf!udfc_nullcodes' "
    "LANGUAGE C PARAMETER STYLE RQLSQL NO SQL NOT FENCED",
    "CREATE FUNCTION UDFC.VALUE(VARCHAR(18), VARCHAR(200)) RETURNS INTEGER EXTERNAL NAME "
    "'udfclientudf!udfc_value' LANGUAGE C PARAMETER STYLE RQLSQL NO SQL NOT FENCED NOT DETERMINISTIC",
    "CREATE FUNCTION UDFC.TRY(VARCHAR(18), VARCHAR(200)) RETURNS INTEGER EXTERNAL NAME "
    "'udfclientudf!udfc_try' LANGUAGE C PARAMETER STYLE RQLSQL NO SQL NOT FENCED NOT DETERMINISTIC",
    "CREATE FUNCTION UDFC.LOB(VARCHAR(18)) RETURNS VARCHAR(60) EXTERNAL NAME 'udfclientudf!udfc_lob' "
    "LANGUAGE C PARAMETER STYLE RQLSQL NO SQL NOT FENCED NOT DETERMINISTIC",
    "CREATE FUNCTION UDFC.STAMP(VARCHAR(18)) RETURNS VARCHAR(40) EXTERNAL NAME 'udfclientudf!udfc_stamp' "
    "LANGUAGE C PARAMETER STYLE RQLSQL NO SQL NOT FENCED NOT DETERMINISTIC",
    "CREATE FUNCTION UDFC.TRANSACT(VARCHAR(18)) RETURNS VARCHAR(40) EXTERNAL NAME "
    "'udfclientudf!udfc_transact' LANGUAGE C PARAMETER STYLE RQLSQL NO SQL NOT FENCED NOT DETERMINISTIC",
};

constexpr int kRows = 3000;

class UdfClient : public ::testing::Test {
 protected:
  // Made once for both suites of this file; ended by the environment below, after the last.
  static void SetUpTestSuite() {
    if (server_) return;
    char tmpl[] = "/tmp/udfctop.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    ::chmod(top_.c_str(), 0755);
    giveToOwner(top_);
    ::setenv("RQLMMTOP", top_.c_str(), 1);
    db_ = ThrowAwayInstance::shared().database();
    {
      Connection c;
      c.execOk(
          "CREATE TABLE PUBLIC.UDFCMETA (IDENTITY CHAR(33) NOT NULL, BID CHAR(3), PK INTEGER, SIZE INTEGER)");
      c.execOk("CREATE TABLE PUBLIC.UDFCUSER (H VARCHAR(80), EXPECTED INTEGER)");
      // Each metadata row's size is distinct; every fifth handle names another BID, which
      // finds no row (a null result), so a lost parameter shows.
      c.execOk(
          "INSERT INTO UDFCMETA SELECT 'IDENT' || CAST(I AS VARCHAR(10)), 'ZEP', MOD(I, 4), I * 7 + 3 "
          "FROM generate_series(1, " +
          std::to_string(kRows) + ") AS G(I)");
      c.execOk(
          "INSERT INTO UDFCUSER SELECT '" + db_ +
          ":IDENT' || CAST(I AS VARCHAR(10)) || CASE WHEN MOD(I, 5) = 0 THEN ':XYZ:' ELSE ':ZEP:' END || "
          "CAST(MOD(I, 4) AS VARCHAR(2)), CASE WHEN MOD(I, 5) = 0 THEN NULL ELSE I * 7 + 3 END "
          "FROM generate_series(1, " +
          std::to_string(kRows) + ") AS G(I)");
      c.execOk("CREATE TABLE PUBLIC.UDFCWORK (TAG INTEGER, NOTE VARCHAR(40))");
      c.execOk("CREATE TABLE PUBLIC.UDFCBLOB (ID INTEGER, DATA BLOB(1M))");
      c.execOk("INSERT INTO UDFCBLOB VALUES (1, CAST('\\x000102030405060708090a0b0c0d0e0f' AS bytea))");
      c.execOk("CREATE TABLE PUBLIC.UDFCSTAGE (K INTEGER, NOTE VARCHAR(40))");
      c.execOk("CREATE TABLE PUBLIC.UDFCKEYED (K INTEGER, V INTEGER)");
      c.execOk("CREATE TABLE PUBLIC.UDFCSEEN (K INTEGER, NOTE VARCHAR(40))");
      for (const char* t : {"PUBLIC.UDFCMETA", "PUBLIC.UDFCUSER", "PUBLIC.UDFCWORK", "PUBLIC.UDFCBLOB",
                            "PUBLIC.UDFCSTAGE", "PUBLIC.UDFCKEYED", "PUBLIC.UDFCSEEN"})
        giveToRequestServer(c, t);
      // The staging pattern: a trigger later in the caller's statement reads what the UDF staged.
      c.execOk(
          "CREATE TRIGGER UDFCKEYEDA AFTER INSERT ON UDFCKEYED REFERENCING NEW AS new "
          "FOR EACH ROW MODE RQLSQL BEGIN ATOMIC "
          "INSERT INTO UDFCSEEN (K, NOTE) SELECT K, NOTE FROM UDFCSTAGE WHERE K = new.K; END");
      for (const char* d : kDefinitions) c.execOk(d);
    }
    // The request server, started by root, runs as the instance owner, as the database
    // server's processes do: its pipes stay in the instance's own pipe group.
    server_ = new Kmxsrv();
    server_->start(db_);
  }

 public:
  static void endAll() {
    delete server_;
    server_ = nullptr;
    if (!top_.empty()) runCommand("/bin/rm", {"-rf", top_});
  }

 protected:
  static std::string top_, db_;
  static Kmxsrv* server_;
};
std::string UdfClient::top_;
std::string UdfClient::db_;
Kmxsrv* UdfClient::server_ = nullptr;

class EndUdfClient : public ::testing::Environment {
 public:
  void TearDown() override { UdfClient::endAll(); }
};
[[maybe_unused]] ::testing::Environment* const kEnd = ::testing::AddGlobalTestEnvironment(new EndUdfClient);

// ---- the flat interface from this process -----------------------------------------------------

TEST_F(UdfClient, ReadOnlyRoad) {
  USESessionHandle s = nullptr;
  ASSERT_EQ(_bestConnect(sql("testdb"), 0, &s), 0);  // the name is upper-cased for the pipe
  ASSERT_NE(s, nullptr);
  USEStatementHandle st = nullptr;
  ASSERT_EQ(_bestAllocStmt(s, &st), 0);
  ASSERT_NE(st, nullptr);
  ASSERT_EQ(
      _bestPrepare(st, sql("SELECT SIZE FROM UDFCMETA WHERE IDENTITY=? AND BID=? AND PK=? FOR FETCH ONLY"),
                   SQL_NTS),
      0);
  char identity[34] = {0};
  SQLINTEGER identityLen = 33;
  char bid[4] = "ZEP";
  SQLINTEGER bidLen = 3;
  SQLINTEGER pk = 0, pkLen = 4, size = 0, sizeLen = 0;
  ASSERT_EQ(_bestSetParam(st, 3, SQL_C_LONG, SQL_INTEGER, 4, 0, &pk, &pkLen), 0);
  ASSERT_EQ(_bestSetParam(st, 1, SQL_C_CHAR, SQL_CHAR, 33, 0, identity, &identityLen), 0);
  ASSERT_EQ(_bestSetParam(st, 2, SQL_C_CHAR, SQL_CHAR, 3, 0, bid, &bidLen), 0);
  ASSERT_EQ(_bestBindCol(st, 1, SQL_C_LONG, &size, 4, &sizeLen), 0);
  for (int i : {1, 2, 77, 2999}) {
    std::snprintf(identity, sizeof identity, "%-33s", ("IDENT" + std::to_string(i)).c_str());
    pk = i % 4;
    ASSERT_EQ(_bestExecute(st), 0);
    ASSERT_EQ(_bestFetch(st), 0) << i;
    EXPECT_EQ(size, i * 7 + 3);
    EXPECT_EQ(sizeLen, 4);
    EXPECT_EQ(_bestFetch(st), 100);
    EXPECT_EQ(_bestFreeStmt(st, 0), 0);
  }
  EXPECT_EQ(_bestTransact(s, 0), 0);  // answered on the read-only connection, nothing done
  EXPECT_EQ(_bestFreeStmt(st, 1), 0);
  EXPECT_EQ(_bestDisconnect(s), 0);
  EXPECT_EQ(server_->readOnlyUsers(db_, 0), 0);
}

TEST_F(UdfClient, UpdatableRoadCommitsAndRollsBack) {
  USESessionHandle s = nullptr;
  ASSERT_EQ(_bestConnect(sql(db_), 1, &s), 0);
  USEStatementHandle st = nullptr;
  ASSERT_EQ(_bestAllocStmt(s, &st), 0);
  ASSERT_EQ(_bestPrepare(st, sql("INSERT INTO UDFCWORK (TAG, NOTE) VALUES (?, ?)"), SQL_NTS), 0);
  SQLINTEGER tag = 0, tagLen = 4;
  char note[41] = {0};
  SQLINTEGER noteLen = SQL_NTS;
  ASSERT_EQ(_bestSetParam(st, 1, SQL_C_LONG, SQL_INTEGER, 4, 0, &tag, &tagLen), 0);
  ASSERT_EQ(_bestSetParam(st, 2, SQL_C_CHAR, SQL_VARCHAR, 40, 0, note, &noteLen), 0);
  Connection check;
  auto count = [&](int t) {
    return check.scalar("SELECT COUNT(*) FROM UDFCWORK WHERE TAG = " + std::to_string(t));
  };

  tag = 1;
  std::strcpy(note, "rolled back");
  ASSERT_EQ(_bestExecute(st), 0);
  EXPECT_EQ(_bestTransact(s, 1), 0);
  EXPECT_EQ(count(1), "0");

  tag = 2;
  std::strcpy(note, "kept");
  ASSERT_EQ(_bestExecute(st), 0);
  noteLen = -1;  // a null value
  ASSERT_EQ(_bestExecute(st), 0);
  EXPECT_EQ(_bestTransact(s, 0), 0);
  EXPECT_EQ(count(2), "2");
  EXPECT_EQ(check.scalar("SELECT COUNT(*) FROM UDFCWORK WHERE TAG = 2 AND NOTE IS NULL"), "1");

  // A searched DELETE that finds nothing gives 100.
  USEStatementHandle del = nullptr;
  ASSERT_EQ(_bestAllocStmt(s, &del), 0);
  EXPECT_EQ(_bestExecDirect(del, sql("DELETE FROM UDFCWORK WHERE TAG = 999"), SQL_NTS), 100);
  EXPECT_EQ(_bestFreeStmt(del, 1), 0);
  EXPECT_EQ(_bestFreeStmt(st, 1), 0);
  EXPECT_EQ(_bestDisconnect(s), 0);
}

TEST_F(UdfClient, LocatorLengthAndSubstring) {
  USESessionHandle s = nullptr;
  ASSERT_EQ(_bestConnect(sql(db_), 1, &s), 0);
  USEStatementHandle st = nullptr;
  ASSERT_EQ(_bestAllocStmt(s, &st), 0);
  ASSERT_EQ(_bestPrepare(st, sql("SELECT DATA FROM UDFCBLOB WHERE ID = 1"), SQL_NTS), 0);
  SQLINTEGER loc = 0, locInd = 0;
  ASSERT_EQ(_bestBindCol(st, 1, SQL_C_BLOB_LOCATOR, &loc, 4, &locInd), 0);
  ASSERT_EQ(_bestExecute(st), 0);
  ASSERT_EQ(_bestFetch(st), 0);
  ASSERT_NE(loc, 0);
  SQLINTEGER length = 0, ind = -1;
  EXPECT_EQ(_bestGetLength(st, SQL_C_BLOB_LOCATOR, loc, &length, &ind), 0);
  EXPECT_EQ(length, 16);
  EXPECT_EQ(ind, 0);
  // Bytes 3 to 12 asked for into a buffer of 4: four bytes arrive, the length says 10, and
  // the cut is reported as success with information.
  unsigned char buf[8];
  std::memset(buf, 0xee, sizeof buf);
  EXPECT_EQ(_bestGetSubString(st, SQL_C_BLOB_LOCATOR, loc, 3, 10, SQL_C_BINARY, buf, 4, &length, &ind), 1);
  EXPECT_EQ(length, 10);
  const unsigned char expected[8] = {2, 3, 4, 5, 0xee, 0xee, 0xee, 0xee};
  EXPECT_EQ(std::memcmp(buf, expected, sizeof buf), 0);
  EXPECT_EQ(_bestFreeStmt(st, 1), 0);
  EXPECT_EQ(_bestTransact(s, 0), 0);
  EXPECT_EQ(_bestDisconnect(s), 0);
}

TEST_F(UdfClient, ErrorsCarryTheServersSqlcode) {
  USESessionHandle s = nullptr;
  ASSERT_EQ(_bestConnect(sql(db_), 0, &s), 0);
  USEStatementHandle st = nullptr;
  ASSERT_EQ(_bestAllocStmt(s, &st), 0);
  EXPECT_EQ(_bestPrepare(st, sql("SELECT X FROM UDFCNOSUCHTABLE"), SQL_NTS), -1);
  SQLCHAR state[6] = {0};
  SQLINTEGER native = 0;
  SQLCHAR message[1024];
  std::memset(message, 0, sizeof message);
  SQLSMALLINT length = 0;
  EXPECT_EQ(_bestGetError(s, st, state, &native, message, sizeof message, &length), 0);
  EXPECT_EQ(native, -204);
  EXPECT_EQ(std::strlen(reinterpret_cast<char*>(state)), 5u);
  EXPECT_STRNE(reinterpret_cast<char*>(state), "00000");
  EXPECT_NE(std::strstr(reinterpret_cast<char*>(message), "udfcnosuchtable"), nullptr) << message;
  EXPECT_GT(length, 0);
  // A 70-byte buffer gets a cut, terminated text.
  char small[80];
  std::memset(small, '#', sizeof small);
  _bestPrepare(st, sql("SELECT X FROM UDFCNOSUCHTABLE"), SQL_NTS);
  EXPECT_EQ(_bestGetError(s, st, state, &native, reinterpret_cast<SQLCHAR*>(small), 70, &length), 0);
  EXPECT_LT(std::strlen(small), 70u);
  EXPECT_EQ(std::string(small + 70, 10), std::string(10, '#'));
  EXPECT_EQ(_bestGetError(nullptr, nullptr, state, &native, message, sizeof message, &length), -208);
  EXPECT_EQ(_bestFreeStmt(st, 1), 0);
  EXPECT_EQ(_bestDisconnect(s), 0);
}

TEST_F(UdfClient, NoRequestServerGivesTheFailedConnectCode) {
  USESessionHandle s = reinterpret_cast<USESessionHandle>(0x1);
  EXPECT_EQ(_bestConnect(sql("NOSUCHDB"), 0, &s), -1);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(_bestShutdown(sql("NOSUCHDB")), -1);
  EXPECT_EQ(_ssdRunning(), -1);  // nothing serves the control connection
  USESessionHandle two = nullptr;
  ASSERT_EQ(_bestAllocConnect(1, &two), 0);
  EXPECT_EQ(_bestConnect2(two, sql("NOSUCHDB"), SQL_NTS, sql(""), SQL_NTS, sql(""), SQL_NTS), -1);
  EXPECT_EQ(_bestFreeConnect(two), 0);
}

// ---- UDFs inside the database server, on both roads ----------------------------------------------

// The road a UDF's read-only connection takes: the in-server road (the default) or, with the
// setting KMX_UDFSQL_ROAD=pipe in the extender's global profile, the request server's pipe.
// Every backend reads the setting once, so each test's connections are new ones.
enum class Road { inServer, pipe };

std::string roadName(const ::testing::TestParamInfo<Road>& info) {
  return info.param == Road::pipe ? "Pipe" : "InServer";
}

void manualCommit(Connection& c) { SQLSetConnectOption(c.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF); }
void endUnit(Connection& c, SQLUSMALLINT how) { EXPECT_EQ(SQLTransact(c.env(), c.dbc(), how), SQL_SUCCESS); }

class UdfRoad : public UdfClient, public ::testing::WithParamInterface<Road> {
 protected:
  void SetUp() override {
    if (GetParam() == Road::pipe) setting_ = std::make_unique<UdfPipeRoad>();
  }
  void TearDown() override { setting_.reset(); }
  bool pipe() const { return GetParam() == Road::pipe; }
  std::unique_ptr<UdfPipeRoad> setting_;
  // The handle of metadata row i for UDFC.SIZE.
  std::string handle(const std::string& identity, int pk) const {
    return db_ + ":" + identity + ":ZEP:" + std::to_string(pk);
  }
  std::string quoted(const std::string& s) const {
    std::string q = "'";
    for (char ch : s) q += ch == '\'' ? std::string("''") : std::string(1, ch);
    return q + "'";
  }
};

INSTANTIATE_TEST_SUITE_P(Roads, UdfRoad, ::testing::Values(Road::inServer, Road::pipe), roadName);

TEST_P(UdfRoad, SizeUdfOverThousandsOfRows) {
  const int connectsBefore = server_->occurrences(db_, "Get the readonly connection");
  const int executesBefore = server_->occurrences(db_, "::: EXECUTE(7)");
  Connection c;
  SQLHSTMT st = c.stmt();
  ASSERT_EQ(SQLExecDirect(st, sql("SELECT UDFC.SIZE(H), EXPECTED, H FROM UDFCUSER"), SQL_NTS), SQL_SUCCESS)
      << firstError(c.env(), c.dbc(), st).message;
  SQLINTEGER got = 0, expected = 0;
  SQLINTEGER gotInd = 0, expectedInd = 0;
  char handle[81];
  SQLINTEGER handleLen = 0;
  SQLBindCol(st, 1, SQL_C_LONG, &got, 4, &gotInd);
  SQLBindCol(st, 2, SQL_C_LONG, &expected, 4, &expectedInd);
  SQLBindCol(st, 3, SQL_C_CHAR, handle, sizeof handle, &handleLen);
  int rows = 0, wrong = 0, nulls = 0;
  SQLRETURN rc;
  while ((rc = SQLFetch(st)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
    ++rows;
    if (expectedInd < 0) {
      ++nulls;
      if (gotInd >= 0 && ++wrong <= 5) ADD_FAILURE() << handle << ": " << got << " instead of null";
    } else if (gotInd < 0 || got != expected) {
      if (++wrong <= 5)
        ADD_FAILURE() << handle << ": " << (gotInd < 0 ? -1 : got) << " instead of " << expected;
    }
  }
  EXPECT_EQ(rc, SQL_NO_DATA_FOUND) << firstError(c.env(), c.dbc(), st).message;
  EXPECT_EQ(rows, kRows);
  EXPECT_EQ(nulls, kRows / 5);
  EXPECT_EQ(wrong, 0);
  SQLFreeStmt(st, SQL_CLOSE);
  if (pipe()) {
    // One connection of the request server served the whole statement, one execute a row, and
    // the final call disconnected it: the server's read-only user count is back at 0.
    EXPECT_EQ(server_->occurrences(db_, "::: EXECUTE(7)", executesBefore + kRows), executesBefore + kRows);
    EXPECT_EQ(server_->occurrences(db_, "Get the readonly connection"), connectsBefore + 1);
    EXPECT_EQ(server_->readOnlyUsers(db_, 0), 0);
  } else {
    // The request server saw none of it.
    c.scalar("SELECT UDFC.VALUE('" + db_ + "', 'SELECT 1 FROM SYSKTX.SYSDUMMY1') FROM SYSKTX.SYSDUMMY1");
    EXPECT_EQ(server_->occurrences(db_, "::: EXECUTE(7)"), executesBefore);
    EXPECT_EQ(server_->occurrences(db_, "Get the readonly connection"), connectsBefore);
  }
}

TEST_P(UdfRoad, UdfErrorsReachSqlAndTheBackendLives) {
  struct Case {
    std::string call, state, text;
  } cases[] = {
      {"UDFC.RUN('" + db_ + "', 'SELECT X FROM UDFCNOSUCHTABLE')", "38604",
       "statement failed: rc -1 SQLCODE -204"},
      // The read-only connection cannot write, whichever road it takes.
      {"UDFC.RUN('" + db_ + "', 'INSERT INTO UDFCWORK (TAG, NOTE) VALUES (77, ''no'')')", "38604",
       "statement failed: rc -1 SQLCODE -817"},
      {"UDFC.RUN('NOSUCHDB', 'SELECT 1')", "38602", "connect failed: rc -1"},
  };
  Connection c;
  for (const Case& k : cases) {
    EXPECT_NE(c.exec("SELECT " + k.call + " FROM SYSKTX.SYSDUMMY1"), SQL_SUCCESS) << k.call;
    EXPECT_EQ(c.lastError().state, k.state) << k.call << ": " << c.lastError().message;
    EXPECT_NE(c.lastError().message.find(k.text), std::string::npos) << c.lastError().message;
    EXPECT_EQ(c.scalar("SELECT 1 FROM SYSKTX.SYSDUMMY1"), "1");  // the same backend still answers
  }
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM UDFCWORK WHERE TAG = 77"), "0");
  EXPECT_EQ(
      c.scalar("SELECT UDFC.RUN('" + db_ + "', 'SELECT 1 FROM SYSKTX.SYSDUMMY1') FROM SYSKTX.SYSDUMMY1"),
      "0");
  EXPECT_EQ(c.scalar("SELECT UDFC.NULLCODES() FROM SYSKTX.SYSDUMMY1"), "-200 -201 -208 -200");
  EXPECT_EQ(server_->readOnlyUsers(db_, 0), 0);
}

TEST_P(UdfRoad, LocatorLengthAndSubstring) {
  Connection c;
  // Length 16; bytes 3 to 12 into a buffer of 4: four arrive, the length says 10, rc 1.
  EXPECT_EQ(c.scalar("SELECT UDFC.LOB('" + db_ + "') FROM SYSKTX.SYSDUMMY1"), "16 1 10 02030405ee");
}

// A failed read that the UDF only reports leaves the caller's unit of work as it was.
TEST_P(UdfRoad, AFailedReadDoesNotEndTheCallersUnitOfWork) {
  Connection c;
  manualCommit(c);
  c.execOk("INSERT INTO UDFCWORK (TAG, NOTE) VALUES (31, 'before')");
  EXPECT_EQ(c.scalar("SELECT UDFC.TRY('" + db_ + "', 'SELECT X FROM UDFCNOSUCHTABLE') FROM SYSKTX.SYSDUMMY1"),
            "-204");
  c.execOk("INSERT INTO UDFCWORK (TAG, NOTE) VALUES (31, 'after')");
  endUnit(c, SQL_COMMIT);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM UDFCWORK WHERE TAG = 31"), "2");
  c.execOk("DELETE FROM UDFCWORK WHERE TAG = 31");
  endUnit(c, SQL_COMMIT);
}

// TIMESTAMP is the request server's own request: it reaches the request server on both roads,
// and the connection's SQL goes on as before.
TEST_P(UdfRoad, TheRequestServersOwnRequestsReachIt) {
  const int connectsBefore = server_->occurrences(db_, "Get the readonly connection");
  Connection c;
  const std::string got = c.scalar("SELECT UDFC.STAMP('" + db_ + "') FROM SYSKTX.SYSDUMMY1");
  const long stamp = std::atol(got.c_str());
  EXPECT_GT(stamp, 1) << got;  // the counter's first answer is 2
  EXPECT_EQ(got.substr(got.find(' ') + 1), "1");
  // One read-only connection of the request server each time, given back at the end.
  EXPECT_EQ(server_->occurrences(db_, "Get the readonly connection", connectsBefore + 1), connectsBefore + 1);
  EXPECT_EQ(server_->readOnlyUsers(db_, 0), 0);
}

// Commit and rollback of the read-only connection answer 0 and leave the caller's unit of
// work alone.
TEST_P(UdfRoad, TheReadOnlyConnectionsCommitAndRollbackLeaveTheCallersWork) {
  Connection c;
  manualCommit(c);
  c.execOk("INSERT INTO UDFCWORK (TAG, NOTE) VALUES (41, 'kept')");
  EXPECT_EQ(c.scalar("SELECT UDFC.TRANSACT('" + db_ + "') FROM SYSKTX.SYSDUMMY1"), "0 0");
  c.execOk("INSERT INTO UDFCWORK (TAG, NOTE) VALUES (41, 'kept too')");
  endUnit(c, SQL_COMMIT);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM UDFCWORK WHERE TAG = 41"), "2");
  c.execOk("DELETE FROM UDFCWORK WHERE TAG = 41");
  endUnit(c, SQL_COMMIT);
}

// A cancel of the caller's statement while its UDF waits for a request ends the caller's
// statement on both roads; the backend answers afterwards.
TEST_P(UdfRoad, ACancelOfTheCallersStatementEndsIt) {
  Connection c;
  const std::string pid = c.scalar("SELECT pg_backend_pid() FROM SYSKTX.SYSDUMMY1");
  std::thread canceller([&] {
    Connection other;
    // Once the caller's statement runs (bounded wait), cancel it.
    for (int i = 0; i < 500; ++i) {
      if (other.scalar("SELECT COUNT(*) FROM pg_stat_activity WHERE pid = " + pid +
                       " AND state = 'active'") == "1")
        break;
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);  // into the UDF's request (a cancel before it works too)
    other.scalar("SELECT pg_cancel_backend(" + pid + ") FROM SYSKTX.SYSDUMMY1");
  });
  EXPECT_NE(c.exec("SELECT UDFC.TRY('" + db_ + "', 'SELECT 1 FROM pg_sleep(2)') FROM SYSKTX.SYSDUMMY1"),
            SQL_SUCCESS);
  canceller.join();
  EXPECT_EQ(c.lastError().state, "57014") << c.lastError().message;
  EXPECT_EQ(c.scalar("SELECT 1 FROM SYSKTX.SYSDUMMY1"), "1");
}

// The caller's statement timeout ends the caller's statement on both roads, even when the UDF
// goes on after its own request failed; the backend answers afterwards.
TEST_P(UdfRoad, TheCallersStatementTimeoutEndsTheCallersStatement) {
  Connection c;
  c.execOk("SET statement_timeout = 500");
  EXPECT_NE(c.exec("SELECT UDFC.TRY('" + db_ + "', 'SELECT 1 FROM pg_sleep(2)') FROM SYSKTX.SYSDUMMY1"),
            SQL_SUCCESS);
  EXPECT_EQ(c.lastError().state, "57014") << c.lastError().message;
  c.execOk("SET statement_timeout = 0");
  EXPECT_EQ(c.scalar("SELECT 1 FROM SYSKTX.SYSDUMMY1"), "1");
}

// What the caller's unit of work stored and did not commit yet is visible on the in-server
// road only: the request server's connection cannot see it.
TEST_P(UdfRoad, TheCallersUncommittedRowIsSeenOnlyInTheServer) {
  Connection c;
  manualCommit(c);
  c.execOk("INSERT INTO UDFCMETA VALUES ('UNCOMMITTED1', 'ZEP', 1, 4242)");
  const std::string got = c.scalar("SELECT COALESCE(UDFC.SIZE(" + quoted(handle("UNCOMMITTED1", 1)) +
                                   "), -1) FROM SYSKTX.SYSDUMMY1");
  EXPECT_EQ(got, pipe() ? "-1" : "4242");
  endUnit(c, SQL_ROLLBACK);
}

// A user who may not read the metadata table gets the same answers from the getter: its SQL
// runs with the request server's rights, not the caller's.
TEST_P(UdfRoad, TheGetterAnswersAUserWhoCannotReadTheTable) {
  Connection c;
  c.exec("CREATE ROLE UDFCPLAIN");
  c.execOk("GRANT USAGE ON SCHEMA UDFC TO UDFCPLAIN");
  c.execOk("SET ROLE UDFCPLAIN");
  EXPECT_NE(c.exec("SELECT SIZE FROM UDFCMETA WHERE PK = 0"), SQL_SUCCESS);  // no right of its own
  EXPECT_EQ(c.scalar("SELECT UDFC.SIZE(" + quoted(handle("IDENT12", 0)) + ") FROM SYSKTX.SYSDUMMY1"), "87");
  EXPECT_EQ(c.scalar("SELECT upper(current_role) FROM SYSKTX.SYSDUMMY1"), "UDFCPLAIN");  // given back
  // Also after a request that failed.
  EXPECT_EQ(c.scalar("SELECT UDFC.TRY('" + db_ + "', 'SELECT X FROM UDFCNOSUCHTABLE') FROM SYSKTX.SYSDUMMY1"),
            "-204");
  EXPECT_EQ(c.scalar("SELECT upper(current_role) FROM SYSKTX.SYSDUMMY1"), "UDFCPLAIN");
  c.execOk("RESET ROLE");
}

// Staging through the pipe (updatable, committed by the request server) and reading in the
// same statement: the reader sees each staged row.
TEST_P(UdfRoad, StagingAndReadingInOneStatement) {
  Connection c;
  const std::string keys = pipe() ? "2001, 2020" : "1001, 1020";  // each road stages its own keys
  EXPECT_EQ(c.scalar("SELECT SUM(V) FROM (SELECT UDFC.STAGE('" + db_ + "', I) AS S, UDFC.VALUE('" + db_ +
                     "', 'SELECT COUNT(*) FROM UDFCSTAGE WHERE K = ' || CAST(I AS VARCHAR(10))) AS V "
                     "FROM generate_series(" +
                     keys + ") AS G(I)) AS X"),
            "20");
}

TEST_F(UdfClient, StagedRowsAreVisibleToALaterTrigger) {
  Connection c;
  c.execOk("INSERT INTO UDFCKEYED (K, V) SELECT I, UDFC.STAGE('" + db_ +
           "', I) FROM generate_series(1, 50) AS G(I)");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM UDFCKEYED WHERE K = V"), "50");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM UDFCSTAGE WHERE K <= 50"), "50");
  // The trigger, which ran after every UDF call of the statement, saw each staged row.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM UDFCSEEN WHERE NOTE = 'staged ' || CAST(K AS VARCHAR(10))"), "50");
}

// A name whose request server connects to another database (a loop-back pair of kmxloop.set)
// keeps the pipe road, even when it is the caller's database's name.
TEST_F(UdfClient, ANameThatLoopsBackElsewhereKeepsThePipe) {
  // The database server's backends find the settings file under their top directory.
  const std::string top =
      ThrowAwayInstance::shared().serverKmxPath() + "/INSTANCE/" + ThrowAwayInstance::shared().name();
  runCommand("/bin/mkdir", {"-p", top});
  const std::string file = top + "/kmxloop.set";
  std::ofstream(file) << db_ << " UDFCELSEWHERE\n";
  ::chmod(file.c_str(), 0644);
  const int executesBefore = server_->occurrences(db_, "::: EXECUTE(7)");
  {
    Connection c;
    EXPECT_EQ(c.scalar("SELECT UDFC.SIZE('" + db_ + ":IDENT12:ZEP:0') FROM SYSKTX.SYSDUMMY1"), "87");
  }
  ::unlink(file.c_str());
  EXPECT_EQ(server_->occurrences(db_, "::: EXECUTE(7)", executesBefore + 1), executesBefore + 1);
}

#if UDFCLIENT_TRACE
// The requests of the in-server road reach no request server; while the trace facility is on,
// the road records them as the request server's component does: a data record with the
// request's line and a return-code record each.
TEST_F(UdfClient, InServerRequestsAreTraced) {
  using kmx::trace::test::parseTrace;
  using kmx::trace::test::readFile;
  using kmx::trace::test::Record;
  runCommand("/bin/mkdir", {"-p", top_ + "/trace"});
  giveToOwner(top_ + "/trace");  // the daemon runs as the instance owner, as kmxsrv does
  const std::string file = top_ + "/udfc.trc";
  const std::string kmxtrc = kmx::trace::test::shellQuote(KMXTRC_BIN);
  const auto on = kmx::trace::test::Child(kmxtrc + " ON " + kmx::trace::test::shellQuote(file)).finish();
  ASSERT_EQ(on.rc, 0) << on.out;
  {
    Connection c;
    EXPECT_EQ(c.scalar("SELECT COUNT(UDFC.SIZE(H)) FROM UDFCUSER WHERE EXPECTED < 100"), "11");
  }
  auto count = [](const std::vector<Record>& recs, int type, const std::string& data) {
    return std::count_if(recs.begin(), recs.end(), [&](const Record& r) {
      return r.type == type && r.words.size() > 2 && r.words[2] == 5 && (data.empty() || r.data == data);
    });
  };
  std::vector<Record> recs;
  for (int i = 0; i < 500; ++i) {  // the daemon appends what it received on its own time
    recs.clear();
    parseTrace(readFile(file), &recs);
    if (count(recs, 1, "::: FETCH(14)") >= 11) break;
    std::this_thread::sleep_for(20ms);
  }
  kmx::trace::test::Child(kmxtrc + " OFF").finish();
  EXPECT_GE(count(recs, 1, "::: EXECUTE(7)"), 11);  // one a row (11 rows have EXPECTED < 100)
  EXPECT_GE(count(recs, 1, "::: FETCH(14)"), 11);
  EXPECT_GE(count(recs, 1, "Get the readonly connection (in the caller's session)"), 1);
  EXPECT_GE(count(recs, 3, ""), 3 * 11);  // a return code for every request
}
#endif

// The request server stops: a UDF that cannot connect reports the failed connect, one that
// loses its server in the middle of a statement fails that statement, and the backend lives.
// A new server on the same pipe serves the UDFs again. Runs last: it restarts the server.
TEST_F(UdfClient, RequestServerGoneMidStatementAndNotRunning) {
  UdfPipeRoad pipe;
  Connection c;
  // Killed hard while a long UDF statement runs (every row a request to the server).
  std::string state, message;
  std::thread query([&] {
    Connection q;
    if (q.exec("SELECT UDFC.SIZE(U.H) FROM UDFCUSER U, UDFCUSER V WHERE V.EXPECTED < 100") != SQL_SUCCESS) {
      state = q.lastError().state;
      message = q.lastError().message;
    } else {
      state = "no error";
    }
    EXPECT_EQ(q.scalar("SELECT 1 FROM SYSKTX.SYSDUMMY1"), "1");  // the same backend answers
  });
  std::this_thread::sleep_for(500ms);
  server_->stop(SIGKILL);
  query.join();
  EXPECT_EQ(state.substr(0, 3), "386") << state << " " << message;
  EXPECT_NE(message.find("failed: rc -1"), std::string::npos) << message;

  // Not running: the failed connect's code reaches SQL.
  EXPECT_NE(c.exec("SELECT UDFC.RUN('" + db_ + "', 'SELECT 1 FROM SYSKTX.SYSDUMMY1') FROM SYSKTX.SYSDUMMY1"),
            SQL_SUCCESS);
  EXPECT_EQ(c.lastError().state, "38602");
  EXPECT_NE(c.lastError().message.find("connect failed: rc -1"), std::string::npos) << c.lastError().message;
  USESessionHandle s = reinterpret_cast<USESessionHandle>(0x1);
  EXPECT_EQ(_bestConnect(sql(db_), 0, &s), -1);
  EXPECT_EQ(s, nullptr);

  // A new server takes the pipe the killed one left behind.
  server_->start(db_);
  EXPECT_EQ(c.scalar("SELECT UDFC.SIZE('" + db_ + ":IDENT12:ZEP:0') FROM SYSKTX.SYSDUMMY1"), "87");
}

}  // namespace
}  // namespace kmx::rql::test
