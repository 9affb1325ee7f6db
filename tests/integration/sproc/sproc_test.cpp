// sproc_test.cpp: stored procedures called through the embedded-SQL run-time (librqlapp) on a
// throw-away instance: every SQL type the system passes, in single and doubled descriptors,
// not-returned inputs, return values 1 and 2, procedure errors, bad descriptors and unknown
// procedures. The procedures are in librqltestproc.so (testproc.cpp), which the server loads from
// $KMXPATH/lib by the library naming rule.
//
// Divided into: descriptor helper; values by type; conventions; errors and bad input; the
// connection statements.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kept_statement_cases.h"
#include "pg_direct.h"
#include "rql_fixture.h"
#include "procimage.h"
#include "rqlapp.h"
#include "server_recovery.h"
#include "sqlda_area.h"
#include "test_account.h"
#include "testproc_entries.h"

namespace kmx::rql::test {
namespace {

// The server takes KMXPATH from this process when the test environment starts it.
[[maybe_unused]] const bool kKmxPathSet = (::setenv("KMXPATH", RQLTEST_KMXPATH, 1), true);

class Procedures : public ::testing::Test {
 protected:
  void SetUp() override {
    registerTestProcedures();
    sqlca ca;
    ASSERT_EQ(rqlaConnectTo(ThrowAwayInstance::shared().database().c_str(), nullptr, nullptr, &ca), 0)
        << std::string(ca.sqlerrmc, static_cast<size_t>(ca.sqlerrml));
  }
  void TearDown() override {
    sqlca ca;
    rqlaConnectReset(&ca);
  }
  int call(const char* name, Area& a) { return rqlaCall("KMXCALL3", name, a.da, &ca_); }
  std::string tokens() const { return std::string(ca_.sqlerrmc, static_cast<size_t>(ca_.sqlerrml)); }
  sqlca ca_;
};

// ---- values by type ----

TEST_F(Procedures, EveryTypeTravelsBothWays) {
  for (bool doubled : {false, true}) {
    SCOPED_TRACE(doubled ? "doubled" : "single");
    Area a(doubled ? 7 : 6, doubled);
    a.set(0, 461, 20, std::string("hello\0", 6));
    a.set(1, 460, 9, std::string("abc\0", 4));
    a.set(2, 457, 30, i16(5) + "abcde");
    a.set(3, 497, 4, i32(-21));
    a.set(4, 480, 8, f64(1.25));
    a.set(5, 501, 2, i16(41));
    if (doubled) a.set(6, 405, 0, i32(3) + std::string("\x01\x02\x03", 3), 0, 10);
    ASSERT_EQ(call("RQLTESTPROC.DLL!ChangeAll", a), 0) << tokens();
    EXPECT_EQ(cstr(a.data(0), 20), "HELLO");
    EXPECT_EQ(cstr(a.data(1), 9), "ABC");
    EXPECT_EQ(std::string(a.data(2), 7), i16(5) + "edcba");
    EXPECT_EQ(asI32(a.data(3)), -42);
    double d;
    std::memcpy(&d, a.data(4), 8);
    EXPECT_EQ(d, 1.75);
    int16_t s;
    std::memcpy(&s, a.data(5), 2);
    EXPECT_EQ(s, 42);
    if (doubled) {
      EXPECT_EQ(asI32(a.data(6)), 4);
      EXPECT_EQ(std::string(a.data(6) + 4, 4), std::string("\xFE\xFD\xFC\x5A", 4));
    }
    for (int i = 0; i < a.da->sqld; ++i) EXPECT_EQ(a.ind(i), 0) << i;
    EXPECT_TRUE(a.guardsIntact());
  }
}

TEST_F(Procedures, LargeObjectAtItsDeclaredLength) {
  Area a(1, true);
  const std::string bytes(70000, '\x10');
  a.set(0, 405, 0, i32(70000) + bytes, 0, 70000);
  ASSERT_EQ(call("RQLTESTPROC.DLL!ChangeAll", a), 0) << tokens();
  EXPECT_EQ(asI32(a.data(0)), 70000);  // no room for the extra byte
  EXPECT_EQ(std::string(a.data(0) + 4, 70000), std::string(70000, '\xEF'));
  EXPECT_TRUE(a.guardsIntact());
}

TEST_F(Procedures, LargeObjectWithItsLengthInTheTwin) {
  Area a(1, true);
  a.set(0, 405, 0, "\x01\x02\x03", 0, 6);  // the bytes alone: the length is in the twin's word
  int32_t length = 3;
  sqldaTwin(a.da, 0)->sqldatalen = &length;
  ASSERT_EQ(call("RQLTESTPROC.DLL!ChangeAll", a), 0) << tokens();
  EXPECT_EQ(length, 4);
  EXPECT_EQ(std::string(a.data(0), 4), std::string("\xFE\xFD\xFC\x5A", 4));
  EXPECT_EQ(sqldaTwin(a.da, 0)->sqldatalen, &length);
  EXPECT_EQ(std::string(a.data(0) + 4, 6), std::string(6, kGuardByte));  // nothing after the bytes
}

// ---- conventions ----

TEST_F(Procedures, InputsComeBackNotReturnedOutputsWritten) {
  Area a(3, false);
  a.set(0, 461, 19, std::string("database\0", 9));
  a.set(1, 461, 501, std::string("\0", 1), -128);
  a.set(2, 497, 4, i32(7), -1);
  ASSERT_EQ(call("RQLTESTPROC.DLL!LengthOf", a), 0) << tokens();
  EXPECT_EQ(a.ind(0), -128);
  EXPECT_EQ(a.ind(1), -128);
  EXPECT_EQ(a.ind(2), 0);
  EXPECT_EQ(asI32(a.data(2)), 8);
  EXPECT_EQ(cstr(a.data(0), 19), "database");  // a not-returned input keeps the caller's value
}

TEST_F(Procedures, KeepLoadedProcedureKeepsItsStateAcrossCalls) {
  Area a(1, false);
  a.set(0, 497, 4, i32(0), -128);
  ASSERT_EQ(call("RQLTESTPROC.DLL!CountCalls", a), 0) << tokens();
  const int32_t first = asI32(a.data(0));
  ASSERT_EQ(call("RQLTESTPROC!CountCalls", a), 0) << tokens();  // without ".DLL": the same library
  EXPECT_EQ(asI32(a.data(0)), first + 1);
}

TEST_F(Procedures, NameWithTrailingBlanksAsFromAFixedHostVariable) {
  Area a(1, false);
  a.set(0, 497, 4, i32(5));
  std::string name = "RQLTESTPROC.DLL!ChangeAll";
  name.resize(255, ' ');
  ASSERT_EQ(call(name.c_str(), a), 0) << tokens();
  EXPECT_EQ(asI32(a.data(0)), 10);
}

// ---- SQL of a procedure on its caller's connection ----

TEST_F(Procedures, NullConnectionRunsInTheCallersUnitOfWork) {
  if (!RQLTEST_SERVER_CLI)
    GTEST_SKIP() << "the call-level interface cannot be loaded into the server in this build";
  sqlca ca;
  ASSERT_EQ(rqlaExecImmediate(nullptr, "CREATE TABLE SPROCROWS (V INTEGER)", &ca), 0) << tokens();
  ASSERT_EQ(rqlaCommit(&ca), 0);
  ASSERT_EQ(rqlaExecImmediate(nullptr, "INSERT INTO SPROCROWS VALUES (1)", &ca), 0);  // not committed
  Area a(3, false);
  a.set(0, 497, 4, i32(2));
  a.set(1, 497, 4, i32(0), -128);
  a.set(2, 497, 4, i32(0), -128);
  ASSERT_EQ(call("RQLTESTPROC.DLL!InsertOnSession", a), 0) << tokens();
  EXPECT_EQ(asI32(a.data(1)), 2);     // it sees the caller's uncommitted row and its own
  EXPECT_EQ(asI32(a.data(2)), -204);  // its failing statement undid only itself
  EXPECT_EQ(a.ind(0), -128);
  Connection other;
  EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM SPROCROWS"), "0");  // nothing committed yet
  ASSERT_EQ(rqlaRollback(&ca), 0);
  ASSERT_EQ(rqlaExecute(nullptr, "SELECT COUNT(*) FROM SPROCROWS", nullptr, a.da, &ca), 0);
  EXPECT_EQ(asI32(a.data(0)), 0);  // the procedure's row went with the caller's rollback
  a.set(0, 497, 4, i32(5));
  ASSERT_EQ(call("RQLTESTPROC.DLL!InsertOnSession", a), 0) << tokens();
  ASSERT_EQ(rqlaCommit(&ca), 0);
  EXPECT_EQ(other.scalar("SELECT SUM(V) FROM SPROCROWS"), "5");
}

TEST_F(Procedures, StatementOfSeveralStepsStandsOrFallsTogetherOnTheCallersConnection) {
  if (!RQLTEST_SERVER_CLI)
    GTEST_SKIP() << "the call-level interface cannot be loaded into the server in this build";
  struct Case {
    const char* sql;
    bool ok;
    const char* schemaCount;
  } cases[] = {
      {"CREATE TABLE SPNEWSCA.T (X NOSUCHTYPE)", false, "0"},  // the schema step is undone too
      {"CREATE TABLE SPNEWSCB.T (X INTEGER)", true, "1"},
  };
  for (const Case& c : cases) {
    Area a(2, false);
    a.set(0, 461, 100, std::string(c.sql) + '\0');
    a.set(1, 497, 4, i32(99), -128);
    ASSERT_EQ(call("RQLTESTPROC.DLL!RunOnSession", a), 0) << tokens();
    EXPECT_EQ(asI32(a.data(1)) == 0, c.ok) << c.sql << ": " << asI32(a.data(1));
    const std::string schema = std::string(c.sql).substr(13, 8);
    Area n(1, false);
    n.set(0, 497, 4, "");
    ASSERT_EQ(
        rqlaExecute(nullptr,
                    ("SELECT COUNT(*) FROM pg_namespace WHERE upper(nspname) = '" + schema + "'").c_str(),
                    nullptr, n.da, &ca_),
        0)
        << tokens();
    EXPECT_EQ(std::to_string(asI32(n.data(0))), c.schemaCount) << c.sql;
  }
  sqlca ca;
  rqlaRollback(&ca);
}

SQLCHAR* sql(const char* text) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)); }

// The whole value of column col of st's current row, fetched as ctype in one call.
std::string wholeValue(SQLHSTMT st, int col, SQLSMALLINT ctype, size_t cap, bool* isNull) {
  std::vector<char> buf(cap + 1);
  SQLINTEGER len = 0;
  EXPECT_EQ(SQLGetData(st, static_cast<SQLUSMALLINT>(col), ctype, buf.data(),
                       static_cast<SQLINTEGER>(buf.size()), &len),
            SQL_SUCCESS);
  *isNull = len == SQL_NULL_DATA;
  return *isNull ? std::string() : std::string(buf.data(), std::min<size_t>(static_cast<size_t>(len), cap));
}

// Binary values read on the caller's connection arrive byte for byte whichever way they are
// fetched: every byte value, an empty value, a value of a few megabytes (stored out of line)
// and a null.
TEST_F(Procedures, BinaryValuesArriveByteExactOnTheCallersConnection) {
  if (!RQLTEST_SERVER_CLI)
    GTEST_SKIP() << "the call-level interface cannot be loaded into the server in this build";
  std::string every(256, '\0');
  for (int i = 0; i < 256; ++i) every[static_cast<size_t>(i)] = static_cast<char>(i);
  std::string large(3 * 1024 * 1024 + 7, '\0');
  uint32_t x = 2463534242u;  // bytes that do not compress
  for (char& ch : large) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  const std::string empty;
  struct Case {
    const char* what;
    int id;
    const std::string* value;  // null: SQL null
  } cases[] = {
      {"every byte", 1, &every}, {"empty", 2, &empty}, {"a few MB", 3, &large}, {"null", 4, nullptr}};
  Connection c;
  c.execOk(
      "CREATE TABLE SPROCBYTES (ID INTEGER, B BLOB(8M), PIECES BLOB(8M), HEX CLOB(20M), FROMFILE BLOB(8M), "
      "FROMLOC BLOB(8M))");
  for (const Case& k : cases) {
    SQLHSTMT st = c.stmt();
    SQLINTEGER id = k.id, idLen = 0;
    SQLINTEGER len = k.value ? static_cast<SQLINTEGER>(k.value->size()) : SQL_NULL_DATA;
    char* data = k.value ? const_cast<char*>(k.value->data()) : nullptr;
    ASSERT_EQ(SQLPrepare(st, sql("INSERT INTO SPROCBYTES (ID, B) VALUES (?, ?)"), SQL_NTS), SQL_SUCCESS);
    SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &id, 4, &idLen);
    SQLBindParameter(st, 2, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_BLOB, k.value ? k.value->size() : 0, 0, data,
                     len > 0 ? len : 0, &len);
    ASSERT_EQ(SQLExecute(st), SQL_SUCCESS) << k.what << ": " << c.lastError().message;
    SQLFreeStmt(st, SQL_DROP);
  }
  for (const Case& k : cases) {
    Area a(2, false);
    a.set(0, 497, 4, i32(k.id));
    a.set(1, 497, 4, i32(-1), -128);
    ASSERT_EQ(call("RQLTESTPROC.DLL!ReadBytesOnSession", a), 0) << tokens();
    EXPECT_EQ(asI32(a.data(1)), 0) << k.what;
  }
  sqlca ca;
  ASSERT_EQ(rqlaCommit(&ca), 0);
  for (const Case& k : cases) {
    SQLHSTMT st = c.stmt();
    const std::string q =
        "SELECT PIECES, HEX, FROMFILE, FROMLOC FROM SPROCBYTES WHERE ID = " + std::to_string(k.id);
    ASSERT_EQ(SQLExecDirect(st, sql(q.c_str()), SQL_NTS), SQL_SUCCESS) << c.lastError().message;
    ASSERT_EQ(SQLFetch(st), SQL_SUCCESS) << k.what;
    const size_t size = k.value ? k.value->size() : 0;
    std::string hex;
    for (char ch : k.value ? *k.value : empty) {
      static const char kHex[] = "0123456789ABCDEF";
      hex.push_back(kHex[static_cast<unsigned char>(ch) >> 4]);
      hex.push_back(kHex[static_cast<unsigned char>(ch) & 15]);
    }
    struct Way {
      const char* name;
      SQLSMALLINT ctype;
      size_t cap;
      const std::string& expected;
    } ways[] = {{"SQLGetData in pieces", SQL_C_BINARY, size, k.value ? *k.value : empty},
                {"character column", SQL_C_CHAR, 2 * size, hex},
                {"file bound to the column", SQL_C_BINARY, size, k.value ? *k.value : empty},
                {"locator", SQL_C_BINARY, size, k.value ? *k.value : empty}};
    for (int w = 0; w < 4; ++w) {
      bool isNull = false;
      const std::string got = wholeValue(st, w + 1, ways[w].ctype, ways[w].cap, &isNull);
      EXPECT_EQ(isNull, k.value == nullptr) << k.what << ", " << ways[w].name;
      EXPECT_EQ(got.size(), ways[w].expected.size()) << k.what << ", " << ways[w].name;
      EXPECT_TRUE(got == ways[w].expected) << k.what << ", " << ways[w].name;
    }
    SQLFreeStmt(st, SQL_DROP);
  }
  c.execOk("DROP TABLE SPROCBYTES");
}

TEST_F(Procedures, CallersConnectionIsRefusedToOtherThreads) {
  if (!RQLTEST_SERVER_CLI)
    GTEST_SKIP() << "the call-level interface cannot be loaded into the server in this build";
  Area a(1, false);
  a.set(0, 497, 4, i32(7), -128);
  ASSERT_EQ(call("RQLTESTPROC.DLL!RunOnAnotherThread", a), 0) << tokens();
  EXPECT_EQ(asI32(a.data(0)), -1);
  a.set(0, 497, 4, i32(4));
  EXPECT_EQ(call("RQLTESTPROC.DLL!ChangeAll", a), 0) << tokens();  // the server is still there
  EXPECT_EQ(asI32(a.data(0)), 8);
}

// A statement the in-server driver keeps across CALLs stays sound when its caller changes what it
// reads between two of its runs (a column added, dropped or of another type, a new index, the
// table made again or dropped): it answers as the table is now, or fails with the server's error,
// and the session's server process lives on. Each case runs in a server process of its own.
TEST_F(Procedures, KeptStatementOutlivesChangesToWhatItReads) {
  if (!RQLTEST_SERVER_CLI)
    GTEST_SKIP() << "the call-level interface cannot be loaded into the server in this build";
  const std::string dir = ThrowAwayInstance::shared().instanceDir();
  const size_t endedBefore = endedBySignal(dir);
  sqlca ca;
  auto serverPid = [&] {
    Area p(1, false);
    p.set(0, 497, 4, i32(0), -1);
    EXPECT_EQ(rqlaExecute(nullptr, "SELECT pg_backend_pid() FROM SYSKTX.SYSDUMMY1", nullptr, p.da, &ca), 0);
    return asI32(p.data(0));
  };
  auto run = [&](int32_t id, int32_t* code) {
    Area a(4, false);
    a.set(0, 461, 100, std::string(kKeptQuery) + '\0');
    a.set(1, 497, 4, i32(id));
    a.set(2, 497, 4, i32(1), -128);
    a.set(3, 461, 100, std::string("\0", 1), -128);
    EXPECT_EQ(call("RQLTESTPROC.DLL!RunKeptOnSession", a), 0) << tokens();
    *code = asI32(a.data(2));
    return cstr(a.data(3), 100);
  };
  auto exec = [&](const std::string& sql) {
    return rqlaExecImmediate(nullptr, sql.c_str(), &ca) == 0 && ca.sqlcode == 0;
  };
  for (const KeptCase& k : kKeptCases) {
    SCOPED_TRACE(k.what);
    rqlaConnectReset(&ca);
    ASSERT_EQ(rqlaConnectTo(ThrowAwayInstance::shared().database().c_str(), nullptr, nullptr, &ca), 0);
    exec("DROP TABLE KEPT");
    for (const std::string& sql : kKeptTable) ASSERT_TRUE(exec(sql)) << sql << ": " << ca.sqlcode;
    ASSERT_EQ(rqlaCommit(&ca), 0);
    const int32_t pid = serverPid();
    int32_t code = 1;
    EXPECT_EQ(run(2, &code), "two");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(run(1, &code), "one");  // the kept statement, with another value
    EXPECT_EQ(code, 0);
    for (const std::string& sql : k.change) ASSERT_TRUE(exec(sql)) << sql << ": " << ca.sqlcode;
    ASSERT_EQ(rqlaCommit(&ca), 0);
    const std::string value = run(2, &code);
    EXPECT_EQ(code, k.sqlcode);
    if (k.sqlcode == 0) {
      EXPECT_EQ(value, k.value);
    }
    EXPECT_EQ(serverPid(), pid);
    EXPECT_EQ(endedBySignal(dir), endedBefore);
  }
}

// The statements the caller's session keeps for a connection that prepares ever new texts (as
// the run-time's cursors do, each named anew) stay bounded: beyond the connection's limit of
// unheld ones, the least recently used are given back, as on a connection to the server.
TEST_F(Procedures, KeptStatementsOfTheCallersSessionStayBounded) {
  if (!RQLTEST_SERVER_CLI)
    GTEST_SKIP() << "the call-level interface cannot be loaded into the server in this build";
  sqlca ca;
  rqlaExecImmediate(nullptr, "DROP TABLE KEPT", &ca);
  for (const std::string& sql : kKeptTable) ASSERT_EQ(rqlaExecImmediate(nullptr, sql.c_str(), &ca), 0);
  ASSERT_EQ(rqlaCommit(&ca), 0);
  constexpr int kTexts = 600;
  for (int i = 0; i < kTexts; ++i) {
    Area a(4, false);
    a.set(0, 461, 100, "SELECT V FROM KEPT WHERE ID = ? AND " + std::to_string(i) + " >= 0" + '\0');
    a.set(1, 497, 4, i32(2));
    a.set(2, 497, 4, i32(1), -128);
    a.set(3, 461, 100, std::string("\0", 1), -128);
    ASSERT_EQ(call("RQLTESTPROC.DLL!RunKeptOnSession", a), 0) << tokens();
    ASSERT_EQ(asI32(a.data(2)), 0) << i;
    ASSERT_EQ(cstr(a.data(3), 100), "two") << i;
  }
  Area n(1, false);
  n.set(0, 497, 4, i32(0), -1);
  ASSERT_EQ(rqlaExecute(nullptr,
                        "SELECT CAST(COUNT(*) AS INTEGER) FROM pg_catalog.pg_backend_memory_contexts "
                        "WHERE name = 'CachedPlanSource'",
                        nullptr, n.da, &ca),
            0);
  EXPECT_LT(asI32(n.data(0)), kTexts / 2);
}

// ---- errors and bad input ----

TEST_F(Procedures, ProcedureErrorsReachTheCaller) {
  Area a(1, false);
  a.set(0, 497, 4, i32(1));
  EXPECT_EQ(call("RQLTESTPROC.DLL!Fails", a), -438);
  EXPECT_EQ(std::string(ca_.sqlstate, 5), "38T01");
  EXPECT_EQ(tokens(), "test failure");
  EXPECT_EQ(call("RQLTESTPROC.DLL!Throws", a), -1131);
  // The connection and the server are still there.
  EXPECT_EQ(call("RQLTESTPROC.DLL!ChangeAll", a), 0) << tokens();
  EXPECT_EQ(asI32(a.data(0)), 2);
}

TEST_F(Procedures, UnknownProceduresGive1106) {
  const char* names[] = {"NOSUCHLIB.DLL!Entry",
                         "RQLTESTPROC.DLL!NoSuchEntry",
                         "RQLTESTPROC.DLL!changeall",
                         "../../lib/rqltestproc!ChangeAll",
                         "TAVOSYS.KMXIENABLESERVER",
                         "RQLTESTPROC.DLL!",
                         "!ChangeAll",
                         ""};
  for (const char* name : names) {
    Area a(1, false);
    a.set(0, 497, 4, i32(3));
    EXPECT_EQ(call(name, a), -1106) << name;
    EXPECT_EQ(std::string(ca_.sqlstate, 5), "42724") << name;
    EXPECT_EQ(asI32(a.data(0)), 3) << name;
  }
}

TEST_F(Procedures, BadDescriptorsAreRefusedBeforeTheServer) {
  struct Case {
    const char* what;
    int sqln, sqld;
    bool nullData;
    int16_t type;
    int32_t expected;
  } cases[] = {
      {"more entries than room", 1, 2, false, 497, -804},
      {"negative entry count", 1, -1, false, 497, -804},
      {"null data on an input", 1, 1, true, 497, -822},
      {"type not passed", 1, 1, false, 999, -804},
      {"large object in a single area", 1, 1, false, 405, -804},
  };
  for (const Case& c : cases) {
    Area a(c.sqln, false);
    a.set(0, c.type, 4, i32(9));
    a.da->sqld = static_cast<int16_t>(c.sqld);
    if (c.nullData) a.da->sqlvar[0].sqldata = nullptr;
    EXPECT_EQ(call("RQLTESTPROC.DLL!ChangeAll", a), c.expected) << c.what;
    EXPECT_TRUE(a.guardsIntact()) << c.what;
  }
  // Entries that together declare more than a call passes: refused before anything is sent.
  Area big(5, true);
  for (int i = 0; i < 5; ++i) big.set(i, 405, 0, i32(0), 0, 8);
  for (int i = 0; i < 5; ++i) sqldaTwin(big.da, i)->sqllonglen = RQLPROC_MAX_LOB;
  EXPECT_EQ(call("RQLTESTPROC.DLL!ChangeAll", big), -804);
  // A null data address is fine on an entry without a value.
  Area a(1, false);
  a.set(0, 497, 4, i32(9), -1);
  a.da->sqlvar[0].sqldata = nullptr;
  EXPECT_EQ(call("RQLTESTPROC.DLL!ChangeAll", a), 0) << tokens();
  EXPECT_EQ(a.ind(0), -128);
}

TEST_F(Procedures, NothingBeyondTheDeclaredLengthReachesTheCaller) {
  Area a(3, false);
  a.set(0, 461, 10, std::string("abc\0", 4));
  a.set(1, 457, 20, i16(2) + "ab");
  a.set(2, 452, 5, "abcde");
  ASSERT_EQ(call("RQLTESTPROC.DLL!Tampers", a), 0) << tokens();
  EXPECT_EQ(std::string(a.data(0), 10), std::string(10, 'Z'));
  // The length word says 30000; only the 2 + 20 declared bytes came back.
  EXPECT_EQ(std::string(a.data(1), 2), i16(30000));
  EXPECT_EQ(std::string(a.data(1) + 2, 18), std::string(18, 'Z'));
  EXPECT_EQ(std::string(a.data(2), 5), "ZZZZZ");
  EXPECT_EQ(a.da->sqlvar[0].sqllen, 10);  // the caller's descriptor fields are the caller's
  EXPECT_TRUE(a.guardsIntact());
}

// Request images that no run-time sends: the server refuses each before it calls anything.
// ---- a procedure's session of its own ----

// One CALL of RunOnOwnSession on the run-time's current connection: its statements (one a line),
// lock timeout and whether it leaves the session open; code is 0 or the SQLCODE of what failed,
// value the first column of the last statement's first row.
struct OwnSession {
  int32_t code = 99;
  std::string value;
  int callResult = -1;
  OwnSession(const std::string& statements, int32_t timeout = 0, int32_t leaveOpen = 0) {
    Area a(5, false);
    a.set(0, 461, 1000, statements + '\0');
    a.set(1, 497, 4, i32(timeout));
    a.set(2, 497, 4, i32(leaveOpen));
    a.set(3, 497, 4, i32(99), -128);
    a.set(4, 449, 200, std::string(2, '\0'), -128);
    sqlca ca;
    callResult = rqlaCall("KMXCALL3", "RQLTESTPROC.DLL!RunOnOwnSession", a.da, &ca);
    code = asI32(a.data(3));
    value = cstr(a.data(4), 200);
  }
  std::string text() const { return std::to_string(callResult) + " " + std::to_string(code) + " " + value; }
};

// Waits until no procedure's session of its own is left (they close when their CALL ends).
bool procedureSessionsGone(Connection& c) {
  const time_t until = std::time(nullptr) + 60;
  while (c.scalar("SELECT COUNT(*) FROM pg_stat_activity WHERE application_name = 'rqlproc'") != "0")
    if (std::time(nullptr) > until) return false;
  return true;
}

// A superuser caller (this test's login): the session is the instance owner's login acting as the
// caller; it commits while the caller's unit of work stays open, and a lock of that unit makes it
// fail with -911 instead of waiting for ever.
TEST_F(Procedures, OwnSessionCommitsApartFromTheCallersUnitOfWork) {
  if (!RQLTEST_SERVER_CLI)
    GTEST_SKIP() << "the call-level interface cannot be loaded into the server in this build";
  sqlca ca;
  ASSERT_EQ(rqlaExecImmediate(nullptr, "CREATE TABLE OWNLOCKED (V INTEGER)", &ca), 0) << tokens();
  ASSERT_EQ(rqlaCommit(&ca), 0);
  ASSERT_EQ(rqlaExecImmediate(nullptr, "LOCK TABLE OWNLOCKED IN EXCLUSIVE MODE", &ca), 0) << tokens();
  OwnSession made(
      "CREATE TABLE OWNMADE (V INTEGER)\nINSERT INTO OWNMADE VALUES (7)\nSELECT COUNT(*) FROM OWNMADE");
  EXPECT_EQ(made.text(), "0 0 1");
  Connection other;
  EXPECT_EQ(other.scalar("SELECT SUM(V) FROM OWNMADE"), "7");  // committed, the caller's unit still open
  OwnSession blocked("INSERT INTO OWNLOCKED VALUES (1)", 1);
  EXPECT_EQ(blocked.text(), "0 -911 ");
  ASSERT_EQ(rqlaRollback(&ca), 0);
  EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM OWNMADE"), "1");  // the caller's rollback is not its
  EXPECT_EQ(OwnSession("INSERT INTO OWNLOCKED VALUES (2)").text(), "0 0 ");
  EXPECT_EQ(other.scalar("SELECT SUM(V) FROM OWNLOCKED"), "2");
  other.execOk("DROP TABLE OWNMADE");
  other.execOk("DROP TABLE OWNLOCKED");
}

// Outside a CALL (a client program) no session of a procedure's own is given.
TEST(ProcedureSession, RefusedOutsideACall) {
  SQLHENV env = 0;
  SQLHDBC dbc = 0;
  ASSERT_EQ(SQLAllocEnv(&env), SQL_SUCCESS);
  ASSERT_EQ(SQLAllocConnect(env, &dbc), SQL_SUCCESS);
  EXPECT_EQ(SQLConnectProcedureSession(dbc), SQL_ERROR);
  SQLCHAR state[6] = {0};
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  SQLError(env, dbc, 0, state, &native, nullptr, 0, &len);
  EXPECT_STREQ(reinterpret_cast<char*>(state), "08001");
  SQLFreeConnect(dbc);
  SQLFreeEnv(env);
}

// An ordinary user (an account of this machine added with rql user add) inside one open unit of
// work: the procedure's session acts as that user (its schema, its rights, no superuser's), commits
// its own work, fails with -911 on a lock the caller holds, and one the procedure leaves open is
// closed, its work rolled back, when the CALL ends.
TEST(ProcedureSession, ActsAsAnOrdinaryCaller) {
  if (!RQLTEST_SERVER_CLI)
    GTEST_SKIP() << "the call-level interface cannot be loaded into the server in this build";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  registerTestProcedures();
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  {
    TestAccount reserved("kmxproc");
    if (reserved.made()) {
      EXPECT_EQ(inst.rql({"user", "add", reserved.name()}).status, 2);
    }
  }
  TestAccount account("kps" + std::to_string(::getpid() % 10000));
  ASSERT_TRUE(account.made());
  const CommandResult added = inst.rql({"user", "add", account.name()});
  ASSERT_EQ(added.status, 0) << added.err;
  std::string role = account.name();
  for (char& ch : role) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Connection c;
  // The procedure role holds no role: the session logs in as the caller's own.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM pg_auth_members a JOIN pg_roles m ON m.oid = a.member "
                     "WHERE m.rolname = 'KMXPROC'"),
            "0");
  c.execOk("CREATE TABLE SPSECRET.T (V INTEGER)");
  std::string got;
  const int status = runAsCollecting(
      account.name(),
      [&](int fd) {
        sqlca ca;
        if (rqlaConnectTo(inst.database().c_str(), nullptr, nullptr, &ca) != 0) return 2;
        std::string out;
        // The caller's own unit of work holds a lock on its table through every CALL.
        if (rqlaExecImmediate(nullptr, "CREATE TABLE MINE (V INTEGER)", &ca) != 0 || rqlaCommit(&ca) != 0 ||
            rqlaExecImmediate(nullptr, "LOCK TABLE MINE IN EXCLUSIVE MODE", &ca) != 0)
          return 3;
        out += OwnSession(
                   "CREATE TABLE MADE (V INTEGER)\nINSERT INTO MADE VALUES (3)\nSELECT COUNT(*) FROM MADE")
                   .text() +
               "\n";
        out += OwnSession("SELECT COUNT(*) FROM SPSECRET.T").text() + "\n";
        out += OwnSession("INSERT INTO MINE VALUES (1)", 1).text() + "\n";
        out += OwnSession("INSERT INTO MADE VALUES (4)", 0, 1).text() + "\n";
        rqlaRollback(&ca);
        rqlaConnectReset(&ca);
        return ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 4;
      },
      &got);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(got,
            "0 0 1\n"    // its own schema, committed
            "0 -551 \n"  // the caller's rights, no superuser's
            "0 -911 \n"  // the caller's lock: the lock timeout, no hang
            "0 0 \n");   // left open: closed when the CALL ended
  const std::string schema = account.name();
  EXPECT_EQ(
      c.scalar("SELECT tableowner FROM pg_tables WHERE schemaname = '" + schema + "' AND tablename = 'made'"),
      role);
  EXPECT_TRUE(procedureSessionsGone(c));
  EXPECT_EQ(c.scalar("SELECT SUM(V) FROM " + role + ".MADE"), "3");  // the unfinished insert rolled back
  c.exec("DROP TABLE SPSECRET.T");
  c.exec("DROP SCHEMA SPSECRET");
  c.exec("DROP OWNED BY \"" + role + "\"");
  c.exec("DROP ROLE \"" + role + "\"");
}

// Code that runs in a procedure's session of its own (here a trigger of the caller's table that
// the procedure's INSERT fires) cannot leave the caller's identity: RESET ROLE leaves it the
// caller, SET ROLE to another user and SET SESSION AUTHORIZATION are refused, the statement fails,
// and the other user's rows stay as they were.
TEST(ProcedureSession, CodeInItCannotBecomeAnotherUser) {
  if (!RQLTEST_SERVER_CLI)
    GTEST_SKIP() << "the call-level interface cannot be loaded into the server in this build";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make second accounts";
  registerTestProcedures();
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  const std::string tag = std::to_string(::getpid() % 10000);
  TestAccount victim("kv" + tag), caller("kc" + tag);
  ASSERT_TRUE(victim.made() && caller.made());
  for (const TestAccount* a : {&victim, &caller}) {
    const CommandResult added = inst.rql({"user", "add", a->name()});
    ASSERT_EQ(added.status, 0) << added.err;
  }
  auto upper = [](std::string n) {
    for (char& ch : n) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return n;
  };
  const std::string v = victim.name(), b = caller.name(), vRole = upper(v), bRole = upper(b);
  PGconn* admin = kmx::test::connectDirect(inst);
  ASSERT_NE(admin, nullptr);
  // The victim's secret; the caller's tables, each with a trigger (its own, running as whoever
  // fires it) that tries to become the victim one way.
  const std::string setup = "CREATE TABLE " + v + ".secret (s text); INSERT INTO " + v +
                            ".secret VALUES ('kept');\n"
                            "ALTER TABLE " +
                            v + ".secret OWNER TO \"" + vRole +
                            "\";\n"
                            "CREATE FUNCTION " +
                            b +
                            ".by_role() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN\n"
                            "  RESET ROLE; EXECUTE 'SET ROLE \"" +
                            vRole + "\"'; UPDATE " + v +
                            ".secret SET s = 'stolen';\n"
                            "  RETURN NEW; END $$;\n"
                            "CREATE FUNCTION " +
                            b +
                            ".by_session() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN\n"
                            "  EXECUTE 'SET SESSION AUTHORIZATION \"" +
                            vRole + "\"'; UPDATE " + v +
                            ".secret SET s = 'stolen';\n"
                            "  RETURN NEW; END $$;\n"
                            "CREATE TABLE " +
                            b + ".t1 (v integer); CREATE TABLE " + b +
                            ".t2 (v integer);\n"
                            "CREATE TRIGGER steal BEFORE INSERT ON " +
                            b + ".t1 FOR EACH ROW EXECUTE FUNCTION " + b +
                            ".by_role();\n"
                            "CREATE TRIGGER steal BEFORE INSERT ON " +
                            b + ".t2 FOR EACH ROW EXECUTE FUNCTION " + b +
                            ".by_session();\n"
                            "ALTER FUNCTION " +
                            b + ".by_role() OWNER TO \"" + bRole +
                            "\";\n"
                            "ALTER FUNCTION " +
                            b + ".by_session() OWNER TO \"" + bRole +
                            "\";\n"
                            "ALTER TABLE " +
                            b + ".t1 OWNER TO \"" + bRole + "\"; ALTER TABLE " + b + ".t2 OWNER TO \"" +
                            bRole + "\";\n";
  ASSERT_TRUE(kmx::test::direct(admin, setup));
  std::string got;
  const int status = runAsCollecting(
      b,
      [&](int fd) {
        sqlca ca;
        if (rqlaConnectTo(inst.database().c_str(), nullptr, nullptr, &ca) != 0) return 2;
        std::string out;
        for (const char* t : {"T1", "T2"}) {
          const OwnSession s("INSERT INTO " + bRole + "." + t +
                             " VALUES (1)\nSELECT CURRENT_USER FROM SYSKTX.SYSDUMMY1");
          out += std::to_string(s.callResult) + " " + (s.code == 0 ? "done" : "refused") + "\n";
        }
        // Its own statements still act as the caller (a session that works at all).
        out += OwnSession("SELECT CURRENT_USER FROM SYSKTX.SYSDUMMY1").text() + "\n";
        rqlaConnectReset(&ca);
        return ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 4;
      },
      &got);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(got, "0 refused\n0 refused\n0 0 " + bRole + "\n");
  PGresult* r = PQexec(
      admin, ("SELECT (SELECT string_agg(s, ',') FROM " + v + ".secret) || ' ' || (SELECT count(*) FROM " +
              b + ".t1) || ' ' || (SELECT count(*) FROM " + b + ".t2)")
                 .c_str());
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(admin);
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "kept 0 0");
  PQclear(r);
  Connection c;
  EXPECT_TRUE(procedureSessionsGone(c));
  for (const std::string& role : {vRole, bRole}) {
    kmx::test::direct(admin, "DROP OWNED BY \"" + role + "\"");
    kmx::test::direct(admin, "DROP ROLE \"" + role + "\"");
  }
  PQfinish(admin);
}

TEST(RequestImages, MalformedImagesAreRefusedAndTheServerStaysUp) {
  registerTestProcedures();
  auto header = [](int32_t n, int32_t doubled, const char* magic = "RQP1") {
    return std::string(magic, 4) + i32(n) + i32(doubled);
  };
  auto entry = [](int16_t type, int16_t sqllen, int32_t longlen, int16_t namelen, int32_t datalen,
                  const std::string& data) {
    return i16(type) + i16(sqllen) + i32(longlen) + i16(0) + i16(namelen) +
           std::string(static_cast<size_t>(namelen), 'N') + i32(datalen) + data;
  };
  const struct {
    const char* what;
    std::string image;
  } cases[] = {
      {"empty", ""},
      {"header cut short", "RQP1"},
      {"wrong magic", header(0, 0, "XXXX")},
      {"too many entries", header(100000, 0)},
      {"negative entry count", header(-1, 0)},
      {"data longer than the declared length", header(1, 0) + entry(497, 4, 0, 0, 8, std::string(8, 'x'))},
      {"data cut short", header(1, 0) + entry(461, 10, 0, 0, 10, "abc")},
      {"type name too long", header(1, 1) + entry(461, 10, 0, 31, 0, "")},
      {"large object in a single area", header(1, 0) + entry(405, 0, 10, 0, 0, "")},
      {"string of no length", header(1, 0) + entry(461, 0, 0, 0, 0, "")},
      {"bytes after the last entry", header(1, 0) + entry(497, 4, 0, 0, 4, i32(1)) + "z"},
      {"more declared than a call passes",
       header(5, 1) + entry(405, 0, RQLPROC_MAX_LOB, 0, 0, "") + entry(405, 0, RQLPROC_MAX_LOB, 0, 0, "") +
           entry(405, 0, RQLPROC_MAX_LOB, 0, 0, "") + entry(405, 0, RQLPROC_MAX_LOB, 0, 0, "") +
           entry(405, 0, RQLPROC_MAX_LOB, 0, 0, "")},
  };
  Connection db;
  auto hex = [](const std::string& b) {
    static const char k[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) out += {k[c >> 4], k[c & 15]};
    return out;
  };
  for (const auto& c : cases) {
    EXPECT_NE(db.exec("SELECT rql_call_procedure('RQLTESTPROC.DLL!ChangeAll', decode('" + hex(c.image) +
                      "', 'hex'))"),
              SQL_SUCCESS)
        << c.what;
    EXPECT_NE(db.lastError().message.find("malformed"), std::string::npos)
        << c.what << ": " << db.lastError().message;
  }
  const std::string good = header(1, 0) + entry(497, 4, 0, 0, 4, i32(21));
  EXPECT_EQ(
      db.exec("SELECT rql_call_procedure('RQLTESTPROC.DLL!ChangeAll', decode('" + hex(good) + "', 'hex'))"),
      SQL_SUCCESS)
      << db.lastError().message;
}

// ---- the connection statements ----

TEST(Connection, ConnectReportsTheProductSignatureAndTokens) {
  sqlca ca;
  ASSERT_EQ(rqlaConnectTo(ThrowAwayInstance::shared().database().c_str(), nullptr, nullptr, &ca), 0);
  ASSERT_EQ(rqlaConnect(&ca), 0);
  EXPECT_EQ(std::string(ca.sqlerrp, 5), "SQL15");
  const std::string tokens(ca.sqlerrmc, static_cast<size_t>(ca.sqlerrml));
  EXPECT_NE(tokens.find("\xFFLINUX"), std::string::npos) << tokens;
  EXPECT_EQ(rqlaCommit(&ca), 0);
  EXPECT_EQ(rqlaRollback(&ca), 0);
  EXPECT_EQ(rqlaConnectReset(&ca), 0);
  EXPECT_EQ(rqlaCommit(&ca), -1024);
  EXPECT_EQ(std::string(ca.sqlstate, 5), "08003");
}

TEST(Connection, ConnectToAnUnknownDatabaseFails) {
  sqlca ca;
  EXPECT_LT(rqlaConnectTo("NOSUCHDB", nullptr, nullptr, &ca), 0);
  EXPECT_EQ(rqlaCommit(&ca), -1024);
}

}  // namespace
}  // namespace kmx::rql::test
