// udfsql_test.cpp: the UDF SQL client against a scripted request server on real sockets:
// the byte image of every request, each documented reply (return codes, data replies,
// missing replies), the flat interface's own results, and the control functions.
//
// Divided into: connecting; statements (allocate, prepare, execute, fetch, free);
// error records; locators; connection requests; null handles; control and trace.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "script_server.h"
#include "sql_binding.h"
#include "udf_sql_client.h"
#include "udf_sql_statement.h"
#include "udfsql.h"

namespace kmx::udfapi::test {
namespace {

SQLCHAR* sql(const char* s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s)); }

class UdfSqlTest : public PipeRoot {
 protected:
  void SetUp() override {
    PipeRoot::SetUp();
    server_ = std::make_unique<ScriptServer>("MYDB");
  }
  void TearDown() override {
    server_.reset();
    PipeRoot::TearDown();
  }
  // A read-only connection to MYDB; the CONNECT is taken off the log.
  USESessionHandle connect() {
    USESessionHandle s = nullptr;
    EXPECT_EQ(_bestConnect(sql("mydb"), 0, &s), 0);
    EXPECT_NE(s, nullptr);
    server_->requests(1);
    server_->clear();
    return s;
  }
  // A statement of that number on s; the allocation is taken off the log.
  USEStatementHandle allocate(USESessionHandle s, long number) {
    server_->script({rcReply(0), Answer{5, Bytes().i32(number)}});
    USEStatementHandle st = nullptr;
    EXPECT_EQ(_bestAllocStmt(s, &st), 0);
    server_->requests(1);
    server_->clear();
    return st;
  }
  Request only(long code) {
    auto r = server_->requests(1);
    EXPECT_EQ(r.size(), 1u);
    if (r.empty()) return {};
    EXPECT_EQ(r.back().code, code);
    server_->clear();
    return r.back();
  }

  std::unique_ptr<ScriptServer> server_;
};

// ---- connecting -------------------------------------------------------------------------------

TEST_F(UdfSqlTest, ConnectOpensTheUpperCasedPipeAndSendsTheFlag) {
  for (long flag : {0L, 1L, -2L}) {
    USESessionHandle s = nullptr;
    ASSERT_EQ(_bestConnect(sql("mydb"), static_cast<SQLINTEGER>(flag), &s), 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(_bestDisconnect(s), 0);
    auto r = server_->requests(2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].code, CONNECT);
    EXPECT_EQ(r[0].payload, Bytes().i32(flag).bytes());  // 4 payload bytes, the flag
    EXPECT_EQ(r[1].code, DISCONNECT);
    EXPECT_EQ(r[1].payload, "");
    server_->clear();
  }
}

TEST_F(UdfSqlTest, ConnectToHostAndServiceUsesTcp) {
  ScriptServer tcp("127.0.0.1:0");
  ASSERT_GT(tcp.port(), 0);
  const std::string name = "127.0.0.1:" + std::to_string(tcp.port());
  USESessionHandle s = nullptr;
  ASSERT_EQ(_bestConnect(sql(name.c_str()), 1, &s), 0);
  EXPECT_EQ(_bestDisconnect(s), 0);
  auto r = tcp.requests(2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].code, CONNECT);
  EXPECT_EQ(r[0].payload, Bytes().i32(1).bytes());
  EXPECT_EQ(r[1].code, DISCONNECT);
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UdfSqlTest, ConnectRefusedByTheServerLeavesNoHandle) {
  server_->script({rcReply(-1)});
  USESessionHandle s = reinterpret_cast<USESessionHandle>(0x1);
  EXPECT_EQ(_bestConnect(sql("MYDB"), 1, &s), -1);
  EXPECT_EQ(s, nullptr);
}

TEST_F(UdfSqlTest, ConnectWithoutAServerSendsNothing) {
  USESessionHandle s = reinterpret_cast<USESessionHandle>(0x1);
  EXPECT_EQ(_bestConnect(sql("nosuchdb"), 0, &s), -1);
  EXPECT_EQ(s, nullptr);

  UdfSqlClient client;
  EXPECT_EQ(client.Connect("nosuchdb", "", "", 0), -1);
  EXPECT_EQ(client.Disconnect(), 0);  // nothing open: nothing sent
  EXPECT_EQ(client.transact(0), -1);  // no channel: nothing sent
  EXPECT_EQ(client.allocateStatement(), nullptr);
  EXPECT_TRUE(server_->requests().empty());
}

// The message of a UDF that found no request server names the database and says that the
// statement may be run again; with the longest database name it still fits a UDF's 70 bytes.
TEST(NoServerText, NamesTheDatabaseAndFitsAUdfMessage) {
  for (const char* db : {"A", "TESTDB", "ABCDEFGH"}) {
    char text[200];
    const int n = std::snprintf(text, sizeof text, USE_NO_SERVER_TEXT, static_cast<int>(std::strlen(db)), db);
    EXPECT_LE(n, 70) << text;
    EXPECT_EQ(std::string(text),
              std::string("Request server of ") + db + " restarting or unreachable; retry statement.");
  }
}

TEST_F(UdfSqlTest, ConnectInTwoStepsSendsTheDataSourceAndFlagOne) {
  ScriptServer other("MYDBX");
  USEEnvironmentHandle env = 0;
  USESessionHandle s = nullptr;
  ASSERT_EQ(_bestAllocEnv(&env), 0);
  ASSERT_EQ(_bestAllocConnect(env, &s), 0);
  ASSERT_NE(s, nullptr);
  // Only the first five characters name the pipe; user and password are not sent.
  EXPECT_EQ(_bestConnect2(s, sql("mydbxtra"), 5, sql("userlong"), 4, sql("secret"), 0), 0);
  auto r = other.requests(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, CONNECT);
  EXPECT_EQ(r[0].payload, Bytes().i32(1).bytes());
  // Disconnect keeps the object; freeing it sends no second DISCONNECT.
  EXPECT_EQ(_bestDisconnect(s), 0);
  EXPECT_EQ(other.codes(2), (std::vector<long>{CONNECT, DISCONNECT}));
  EXPECT_EQ(_bestFreeConnect(s), 0);
  EXPECT_EQ(other.codes(), (std::vector<long>{CONNECT, DISCONNECT}));
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UdfSqlTest, EnvironmentNumbersCountUp) {
  USEEnvironmentHandle a = 0, b = 0;
  EXPECT_EQ(_bestAllocEnv(&a), 0);
  EXPECT_EQ(_bestAllocEnv(&b), 0);
  EXPECT_GE(a, 1);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(_bestFreeEnv(a), 0);
}

TEST_F(UdfSqlTest, AReplyThatNeverComesGivesMinusOne) {
  USESessionHandle s = connect();
  server_->script({closeConnection()});
  EXPECT_EQ(_bestTransact(s, 0), -1);
  // The channel is gone: later requests send nothing and fail the same way.
  USEStatementHandle st = nullptr;
  EXPECT_EQ(_bestAllocStmt(s, &st), -1);
  EXPECT_EQ(st, nullptr);
  EXPECT_EQ(_bestDisconnect(s), 0);
  EXPECT_EQ(server_->codes(1), (std::vector<long>{TRANSACT}));
}

// ---- statements -------------------------------------------------------------------------------

TEST_F(UdfSqlTest, AllocationReadsTheSecondReplyOnlyAfterZero) {
  USESessionHandle s = connect();
  server_->script({rcReply(-1)});
  USEStatementHandle st = reinterpret_cast<USEStatementHandle>(0x1);
  EXPECT_EQ(_bestAllocStmt(s, &st), -1);
  EXPECT_EQ(st, nullptr);
  EXPECT_EQ(only(ALLOCATE_STATEMENT).payload, "");
  // One reply was read: the next request gets its own.
  server_->script({rcReply(42)});
  EXPECT_EQ(_bestTransact(s, 1), 42);
  EXPECT_EQ(only(TRANSACT).payload, Bytes().i16(1).bytes());

  st = allocate(s, 7);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->handle(), 7);
  EXPECT_EQ(_bestFreeStmt(st, 1), 0);
  EXPECT_EQ(_bestDisconnect(s), 0);
}

TEST_F(UdfSqlTest, PrepareAndExecDirectCarryTheText) {
  USESessionHandle s = connect();
  USEStatementHandle st = allocate(s, 9);
  const std::string text(30, 'S');
  EXPECT_EQ(_bestPrepare(st, sql(text.c_str()), 30), 0);
  Request r = only(PREPARE);
  EXPECT_EQ(r.payload.size(), 38u);
  EXPECT_EQ(r.payload, Bytes().i32(9).i32(30).raw(text).bytes());

  // SQL_NTS: the text's length, without its NUL.
  server_->script({rcReply(-1)});
  EXPECT_EQ(_bestPrepare(st, sql("SELECT 1"), SQL_NTS), -1);
  EXPECT_EQ(only(PREPARE).payload, Bytes().i32(9).i32(8).raw("SELECT 1").bytes());

  server_->script({rcReply(100)});
  EXPECT_EQ(_bestExecDirect(st, sql("DELETE FROM T"), SQL_NTS), 100);
  EXPECT_EQ(only(EXECUTE_DIRECT).payload, Bytes().i32(9).i32(0).i32(13).raw("DELETE FROM T").bytes());
  EXPECT_EQ(_bestFreeStmt(st, 1), 0);
  EXPECT_EQ(_bestDisconnect(s), 0);
}

TEST_F(UdfSqlTest, ExecuteSendsEveryParameterInMarkerOrderWithItsCurrentValue) {
  USESessionHandle s = connect();
  USEStatementHandle st = allocate(s, 3);
  // No parameters: the number and a count of 0.
  server_->script({rcReply(0, EXECUTE)});
  EXPECT_EQ(_bestExecute(st), 0);
  EXPECT_EQ(only(EXECUTE).payload, Bytes().i32(3).i32(0).bytes());

  char text[16] = "abc";
  SQLINTEGER textLen = SQL_NTS;
  SQLINTEGER number = 0x01020304, numberLen = 4;
  char bin[4] = {1, 0, 2, 0};
  SQLINTEGER binLen = 4;
  SQLINTEGER nullLen = -1;
  // Bound 3, 1, 2; then 2 again, which replaces the first binding of 2.
  EXPECT_EQ(_bestSetParam(st, 3, SQL_C_LONG, SQL_INTEGER, 4, 0, &number, &numberLen), 0);
  EXPECT_EQ(_bestSetParam(st, 1, SQL_C_CHAR, SQL_VARCHAR, 15, 0, text, &textLen), 0);
  EXPECT_EQ(_bestSetParam(st, 2, SQL_C_CHAR, SQL_CHAR, 4, 0, text, &nullLen), 0);
  EXPECT_EQ(_bestSetParam(st, 2, SQL_C_BINARY, SQL_BLOB, 4, 0, bin, &binLen), 0);
  auto binds = server_->requests(4);
  ASSERT_EQ(binds.size(), 4u);
  EXPECT_EQ(binds[0].code, BIND_PARAMETER);
  // The parameter binding image: marker, C type, SQL type, precision, scale, size, 0.
  EXPECT_EQ(binds[0].payload,
            Bytes().i32(3).i16(3).i16(SQL_C_LONG).i16(SQL_INTEGER).i32(4).i16(0).i32(4).i16(0).bytes());
  server_->clear();

  server_->script({rcReply(1, EXECUTE)});
  EXPECT_EQ(_bestExecute(st), 1);
  EXPECT_EQ(only(EXECUTE).payload, Bytes()
                                       .i32(3)
                                       .i32(3)
                                       .i16(0)
                                       .i32(3)
                                       .raw("abc")  // 1: SQL_NTS as the length
                                       .i16(0)
                                       .i32(4)
                                       .raw(std::string(bin, 4))  // 2: the second binding
                                       .i16(0)
                                       .i32(4)
                                       .i32(0x01020304)  // 3
                                       .bytes());
  // Values are read at each execute: a null travels as -1 and one byte.
  numberLen = -1;
  std::strcpy(text, "z");
  EXPECT_EQ(_bestExecute(st), 0);
  std::string payload = only(EXECUTE).payload;
  const std::string nullImage = Bytes().i16(0).i32(-1).bytes();
  ASSERT_EQ(payload.size(), 8u + (2 + 4 + 1) + (2 + 4 + 4) + nullImage.size() + 1);
  EXPECT_EQ(payload.substr(8, 7), Bytes().i16(0).i32(1).raw("z").bytes());
  EXPECT_EQ(payload.substr(payload.size() - 7, 6), nullImage);
  EXPECT_EQ(_bestFreeStmt(st, 1), 0);
  EXPECT_EQ(_bestDisconnect(s), 0);
}

// Back to back on: binds and resets wait for no reply; they reach the server with the next
// request that waits, in their order before it, and a bind the server refused becomes that
// request's result when it succeeds itself. Several requests of one call (an execute with its
// commit) go together, each with its own result. Back to back off: each waits again.
TEST_F(UdfSqlTest, BackToBackBindsGoWithTheNextRequestThatWaits) {
  USESessionHandle s = connect();
  USEStatementHandle st = allocate(s, 4);
  EXPECT_EQ(_bestSetBackToBack(nullptr, 1), USE_NULL_CONNECTION);
  ASSERT_EQ(_bestSetBackToBack(s, 1), 0);
  SQLINTEGER v = 7, len = 4;
  server_->replies({rcReply(-1), rcReply(0), rcReply(0, EXECUTE)});
  EXPECT_EQ(_bestSetParam(st, 1, SQL_C_LONG, SQL_INTEGER, 4, 0, &v, &len), 0);
  EXPECT_EQ(_bestSetParam(st, 2, SQL_C_LONG, SQL_INTEGER, 4, 0, &v, &len), 0);
  EXPECT_TRUE(server_->requests().empty());  // nothing written yet
  EXPECT_EQ(_bestExecute(st), -1);
  EXPECT_EQ(server_->codes(3), (std::vector<long>{BIND_PARAMETER, BIND_PARAMETER, EXECUTE}));
  server_->clear();

  // A reset kept, then two texts and the commit in one go.
  EXPECT_EQ(_bestFreeStmt(st, SQL_RESET_PARAMS), 0);
  server_->replies({rcReply(0), rcReply(100), rcReply(-5), rcReply(0)});
  SQLCHAR* texts[] = {sql("DELETE FROM A"), sql("DELETE FROM B")};
  int32_t rcs[2] = {9, 9};
  EXPECT_EQ(_bestExecDirectThenTransact(st, texts, 2, SQL_COMMIT, rcs), 0);
  EXPECT_EQ(rcs[0], 100);
  EXPECT_EQ(rcs[1], -5);
  auto r = server_->requests(4);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].code, FREE_STATEMENT);
  EXPECT_EQ(r[1].code, EXECUTE_DIRECT);
  EXPECT_EQ(r[1].payload, Bytes().i32(4).i32(0).i32(13).raw("DELETE FROM A").bytes());
  EXPECT_EQ(r[2].code, EXECUTE_DIRECT);
  EXPECT_EQ(r[3].code, TRANSACT);
  server_->clear();

  ASSERT_EQ(_bestSetBackToBack(s, 0), 0);
  server_->replies({rcReply(-1)});
  EXPECT_EQ(_bestSetParam(st, 1, SQL_C_LONG, SQL_INTEGER, 4, 0, &v, &len), -1);
  EXPECT_EQ(only(BIND_PARAMETER).code, BIND_PARAMETER);
  EXPECT_EQ(_bestFreeStmt(st, 1), 0);
  EXPECT_EQ(_bestDisconnect(s), 0);
}

TEST_F(UdfSqlTest, FetchWritesTheRowIntoTheCallersBuffers) {
  USESessionHandle s = connect();
  USEStatementHandle st = allocate(s, 4);
  SQLINTEGER size = -7, sizeLen = 0;
  char name[8] = "old";
  SQLINTEGER nameLen = 0;
  EXPECT_EQ(_bestBindCol(st, 2, SQL_C_CHAR, name, sizeof name, &nameLen), 0);
  EXPECT_EQ(_bestBindCol(st, 1, SQL_C_LONG, &size, 4, &sizeLen), 0);
  auto binds = server_->requests(2);
  ASSERT_EQ(binds.size(), 2u);
  // The column image: number, C type, size, returned length, the whole buffer, not to a file.
  EXPECT_EQ(binds[0].payload, Bytes()
                                  .i32(4)
                                  .i16(2)
                                  .i16(SQL_C_CHAR)
                                  .i32(8)
                                  .i32(0)
                                  .raw(std::string("old\0\0\0\0\0", 8))
                                  .i32(0)
                                  .bytes());
  server_->clear();

  const std::string row = Bytes()
                              .i16(1)
                              .i16(SQL_C_LONG)
                              .i32(4)
                              .i32(4)
                              .i32(4711)
                              .i32(0)
                              .i16(2)
                              .i16(SQL_C_CHAR)
                              .i32(8)
                              .i32(5)
                              .raw(std::string("ZEBRA\0\0\0", 8))
                              .i32(0);
  for (long rc : {0L, 1L}) {
    size = -7;
    server_->script({rcReply(rc), Answer{0, row}});
    EXPECT_EQ(_bestFetch(st), rc);
    EXPECT_EQ(size, 4711);
    EXPECT_EQ(sizeLen, 4);
    EXPECT_STREQ(name, "ZEBRA");
    EXPECT_EQ(nameLen, 5);
    // The request: number, count, then each column's number and image in ascending order.
    std::string payload = only(FETCH).payload;
    EXPECT_EQ(payload.substr(0, 8), Bytes().i32(4).i32(2).bytes());
    EXPECT_EQ(payload.substr(8, 4), Bytes().i32(1).bytes());
  }
  // No row: one reply only, buffers unchanged.
  size = -7;
  server_->script({rcReply(100)});
  EXPECT_EQ(_bestFetch(st), 100);
  EXPECT_EQ(size, -7);
  server_->script({rcReply(5)});
  EXPECT_EQ(_bestTransact(s, 0), 5);  // the next reply is the transact's own

  // Unbinding the columns: a fetch with no columns sends a count of 0 and reads the row
  // reply for no column.
  server_->clear();
  EXPECT_EQ(_bestFreeStmt(st, 2), 0);
  server_->script({rcReply(0), Answer{0, row}});
  EXPECT_EQ(_bestFetch(st), 0);
  EXPECT_EQ(size, -7);
  auto r = server_->requests(2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].payload, Bytes().i32(4).i16(2).bytes());
  EXPECT_EQ(r[1].payload, Bytes().i32(4).i32(0).bytes());
  server_->clear();
  EXPECT_EQ(_bestFreeStmt(st, 1), 0);
  EXPECT_EQ(_bestDisconnect(s), 0);
}

TEST_F(UdfSqlTest, FetchedValueLongerThanTheBufferIsCut) {
  USESessionHandle s = connect();
  USEStatementHandle st = allocate(s, 4);
  char guard[16];
  std::memset(guard, '#', sizeof guard);
  SQLINTEGER len = 0;
  EXPECT_EQ(_bestBindCol(st, 1, SQL_C_CHAR, guard, 4, &len), 0);
  // A server that announces more bytes than the binding holds.
  server_->script(
      {rcReply(0), Answer{0, Bytes().i16(1).i16(SQL_C_CHAR).i32(12).i32(12).raw("ABCDEFGHIJKL").i32(0)}});
  EXPECT_EQ(_bestFetch(st), 0);
  EXPECT_EQ(std::string(guard, 16), "ABCD############");
  EXPECT_EQ(len, 12);
  EXPECT_EQ(_bestFreeStmt(st, 1), 0);
  EXPECT_EQ(_bestDisconnect(s), 0);
}

// Each option of free releases its client bindings as documented; what is left shows in
// the next execute and fetch.
TEST_F(UdfSqlTest, FreeOptionsReleaseTheirBindings) {
  struct Case {
    short option;
    long paramsLeft, columnsLeft;
  } cases[] = {{0, 1, 1}, {2, 1, 0}, {3, 0, 1}, {9, 1, 1}};
  USESessionHandle s = connect();
  for (const Case& c : cases) {
    USEStatementHandle st = allocate(s, 11);
    SQLINTEGER v = 1, vl = 4, out = 0, outLen = 0;
    _bestSetParam(st, 1, SQL_C_LONG, SQL_INTEGER, 4, 0, &v, &vl);
    _bestBindCol(st, 1, SQL_C_LONG, &out, 4, &outLen);
    server_->requests(2);
    server_->clear();
    server_->script({rcReply(33)});
    EXPECT_EQ(_bestFreeStmt(st, c.option), 33);
    EXPECT_EQ(only(FREE_STATEMENT).payload, Bytes().i32(11).i16(c.option).bytes());
    _bestExecute(st);
    EXPECT_EQ(only(EXECUTE).payload.substr(4, 4), Bytes().i32(c.paramsLeft).bytes()) << c.option;
    server_->script({rcReply(100)});
    _bestFetch(st);
    EXPECT_EQ(only(FETCH).payload.substr(4, 4), Bytes().i32(c.columnsLeft).bytes()) << c.option;
    // Dropping gives the server's code although the object is gone.
    server_->script({rcReply(-2)});
    EXPECT_EQ(_bestFreeStmt(st, 1), -2);
    server_->clear();
  }
  EXPECT_EQ(_bestDisconnect(s), 0);
}

TEST_F(UdfSqlTest, FileBindingsTravelWithTheirImages) {
  USESessionHandle s = connect();
  USEStatementHandle st = allocate(s, 6);
  unsigned char name[300];
  std::memset(name, 'f', sizeof name);
  SQLSMALLINT nameLen = 300;  // more than the maximum: only 255 travel
  SQLUINTEGER options = 16;
  SQLINTEGER written = 0, ind = 0;
  EXPECT_EQ(_bestBindFileToCol(st, 1, name, &nameLen, &options, 255, &written, &ind), 0);
  Request r = only(BIND_FILE_TO_COLUMN);
  const std::string head = Bytes().i32(6).i16(1).i16(99).i32(255).i32(0).bytes();
  ASSERT_EQ(r.payload.size(), head.size() + 255 + 4 + 2 + 2 + 255 + 12);
  EXPECT_EQ(r.payload.substr(0, head.size()), head);
  EXPECT_EQ(r.payload.substr(head.size() + 255, 8), Bytes().i32(1).i16(255).i16(255).bytes());

  unsigned char in[] = "/srv/in.bin";
  SQLSMALLINT inLen = 11;
  SQLUINTEGER inOptions = 2;
  SQLINTEGER inInd = 0;
  EXPECT_EQ(_bestBindFileToParam(st, 1, SQL_BLOB, in, &inLen, &inOptions, 255, &inInd), 0);
  EXPECT_EQ(only(BIND_FILE_TO_PARAMETER).payload,
            Bytes().i32(6).i16(1).i16(0).i16(SQL_BLOB).i32(0).i16(0).i32(0).i16(255).bytes());
  server_->script({rcReply(0, EXECUTE)});
  EXPECT_EQ(_bestExecute(st), 0);
  EXPECT_EQ(only(EXECUTE).payload,
            Bytes().i32(6).i32(1).i16(1).i16(11).raw("/srv/in.bin").i32(2).i32(0).bytes());
  EXPECT_EQ(_bestFreeStmt(st, 1), 0);
  EXPECT_EQ(_bestDisconnect(s), 0);
}

// ---- error records ----------------------------------------------------------------------------

std::string errorRecord(const std::string& state, long native, const std::string& text, int length) {
  std::string message = text;
  message.resize(1025, '\0');
  return Bytes().raw(state).raw(std::string(1, '\0')).i32(native).raw(message).i16(length);
}

// Back to back with fetch ahead (2): an execute goes out with the kept requests, the
// statement's error request and its fetch in one write; the next fetch answers with that row
// and sends nothing; after a failed execute the next error request answers with the record
// read before the fetch ran. Any other request of the statement drops what came ahead.
TEST_F(UdfSqlTest, FetchAheadSendsARowsRequestsTogether) {
  USESessionHandle s = connect();
  USEStatementHandle st = allocate(s, 6);
  SQLINTEGER value = -7, valueLen = 0;
  server_->script({rcReply(0)});
  ASSERT_EQ(_bestBindCol(st, 1, SQL_C_LONG, &value, 4, &valueLen), 0);
  server_->clear();
  ASSERT_EQ(_bestSetBackToBack(s, 2), 0);
  const std::string row = Bytes().i16(1).i16(SQL_C_LONG).i32(4).i32(4).i32(4711).i32(0);
  SQLCHAR state[6];
  SQLINTEGER native = 0;
  SQLCHAR message[1025];
  SQLSMALLINT length = 0;

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(_bestFreeStmt(st, SQL_CLOSE), 0);
    EXPECT_TRUE(server_->requests().empty());
    server_->script({rcReply(0)});
    server_->script({rcReply(0, EXECUTE)});
    server_->script({rcReply(100), Answer{6, errorRecord("", 0, "", 0)}});
    server_->script({rcReply(0), Answer{0, row}});
    EXPECT_EQ(_bestExecute(st), 0);
    auto r = server_->requests(4);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].code, FREE_STATEMENT);
    EXPECT_EQ(r[1].code, EXECUTE);
    EXPECT_EQ(r[2].code, D_ERROR);
    EXPECT_EQ(r[2].payload, Bytes().i32(6).bytes());
    EXPECT_EQ(r[3].code, FETCH);
    EXPECT_EQ(r[3].payload, Bytes().i32(6).i32(1).i32(1).bytes() + r[3].payload.substr(12));
    server_->clear();
    value = -7;
    EXPECT_EQ(_bestFetch(st), 0);
    EXPECT_EQ(value, 4711);
    EXPECT_TRUE(server_->requests().empty()) << "the row came with the execute";
  }
  // A second fetch asks the server.
  server_->script({rcReply(100)});
  EXPECT_EQ(_bestFetch(st), 100);
  EXPECT_EQ(only(FETCH).code, FETCH);

  // A failed execute: its record, not the failed fetch's.
  server_->script({rcReply(-1, EXECUTE)});
  server_->script({rcReply(0), Answer{6, errorRecord("42704", -204, "no table", 8)}});
  server_->script({rcReply(-1)});
  EXPECT_EQ(_bestExecute(st), -1);
  EXPECT_EQ(server_->codes(3), (std::vector<long>{EXECUTE, D_ERROR, FETCH}));
  server_->clear();
  EXPECT_EQ(_bestGetError(s, st, state, &native, message, sizeof message, &length), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(state), "42704");
  EXPECT_EQ(native, -204);
  EXPECT_STREQ(reinterpret_cast<char*>(message), "no table");
  EXPECT_TRUE(server_->requests().empty());
  // Once: the next error request goes to the server.
  server_->script({rcReply(100), Answer{6, errorRecord("", 0, "", 0)}});
  EXPECT_EQ(_bestGetError(s, st, state, &native, message, sizeof message, &length), 100);
  EXPECT_EQ(only(D_ERROR).code, D_ERROR);

  // A reset between execute and fetch drops the row: the fetch asks the server.
  server_->script({rcReply(0, EXECUTE)});
  server_->script({rcReply(100), Answer{6, errorRecord("", 0, "", 0)}});
  server_->script({rcReply(0), Answer{0, row}});
  EXPECT_EQ(_bestExecute(st), 0);
  server_->requests(3);
  server_->clear();
  ASSERT_EQ(_bestSetBackToBack(s, 0), 0);
  server_->script({rcReply(0)});
  EXPECT_EQ(_bestFreeStmt(st, SQL_CLOSE), 0);
  server_->script({rcReply(100)});
  EXPECT_EQ(_bestFetch(st), 100);
  EXPECT_EQ(server_->codes(2), (std::vector<long>{FREE_STATEMENT, FETCH}));
  EXPECT_EQ(_bestFreeStmt(st, 1), 0);
  EXPECT_EQ(_bestDisconnect(s), 0);
}

TEST_F(UdfSqlTest, ErrorRecordOfTheStatementOrTheConnection) {
  USESessionHandle s = connect();
  USEStatementHandle st = allocate(s, 12);
  SQLCHAR state[6];
  SQLINTEGER native = 0;
  SQLCHAR message[1025];
  SQLSMALLINT length = 0;
  // 100 still brings the record.
  for (long rc : {0L, 1L, 100L}) {
    server_->script({rcReply(rc), Answer{12, errorRecord("42704", -204, "no table", 8)}});
    EXPECT_EQ(_bestGetError(s, st, state, &native, message, sizeof message, &length), rc);
    EXPECT_STREQ(reinterpret_cast<char*>(state), "42704");
    EXPECT_EQ(native, -204);
    EXPECT_STREQ(reinterpret_cast<char*>(message), "no table");
    EXPECT_EQ(length, 8);
    EXPECT_EQ(only(D_ERROR).payload, Bytes().i32(12).bytes());  // the statement's record
  }
  // Without a statement: the connection's record (number 0).
  server_->script({rcReply(0), Answer{12, errorRecord("08003", -1, "gone", 4)}});
  EXPECT_EQ(_bestGetError(s, nullptr, state, &native, message, sizeof message, &length), 0);
  EXPECT_EQ(only(D_ERROR).payload, Bytes().i32(0).bytes());
  EXPECT_EQ(native, -1);
  // -1: no record follows, the buffers stay as they were.
  server_->script({rcReply(-1)});
  native = 5;
  EXPECT_EQ(_bestGetError(s, st, state, &native, message, sizeof message, &length), -1);
  EXPECT_EQ(native, 5);
  EXPECT_EQ(_bestGetError(nullptr, nullptr, state, &native, message, sizeof message, &length), -208);
  EXPECT_EQ(_bestFreeStmt(st, 1), 0);
  EXPECT_EQ(_bestDisconnect(s), 0);
}

// The message field is 1025 bytes; a caller's 1024-byte buffer gets no more than it holds.
TEST_F(UdfSqlTest, ErrorMessageStaysInsideTheCallersBuffer) {
  USESessionHandle s = connect();
  struct Case {
    short size;
    size_t textLength;
  } cases[] = {{1024, 1025}, {70, 300}, {1125, 1025}, {1, 10}};
  for (const Case& c : cases) {
    std::string buffer(static_cast<size_t>(c.size) + 64, '#');
    SQLCHAR state[6];
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    server_->script({rcReply(0), Answer{12, errorRecord("38600", -443, std::string(c.textLength, 'x'),
                                                        static_cast<int>(c.textLength))}});
    EXPECT_EQ(
        _bestGetError(s, nullptr, state, &native, reinterpret_cast<SQLCHAR*>(buffer.data()), c.size, &length),
        0);
    const size_t kept = std::min<size_t>(static_cast<size_t>(c.size), 1025);
    EXPECT_EQ(buffer.find_first_not_of('#', kept), std::string::npos)
        << "written past the buffer of " << c.size;
    EXPECT_EQ(std::strlen(buffer.c_str()), std::min(kept - 1, c.textLength)) << c.size;
    EXPECT_EQ(length, static_cast<short>(c.textLength));
    server_->clear();
  }
  EXPECT_EQ(_bestDisconnect(s), 0);
}

// ---- locators ---------------------------------------------------------------------------------

TEST_F(UdfSqlTest, LocatorLengthAndSubstring) {
  USESessionHandle s = connect();
  USEStatementHandle st = allocate(s, 8);
  SQLINTEGER length = 0, ind = -9;
  for (long rc : {0L, 1L}) {
    server_->script({rcReply(rc), Answer{18, Bytes().i32(5000).i32(0)}});
    EXPECT_EQ(_bestGetLength(st, SQL_C_BLOB_LOCATOR, 77, &length, &ind), rc);
    EXPECT_EQ(length, 5000);
    EXPECT_EQ(ind, 0);
    EXPECT_EQ(only(GET_LENGTH).payload, Bytes().i32(8).i16(SQL_C_BLOB_LOCATOR).i32(77).bytes());
  }
  server_->script({rcReply(-1)});
  length = 1;
  EXPECT_EQ(_bestGetLength(st, SQL_C_BLOB_LOCATOR, 77, &length, &ind), -1);
  EXPECT_EQ(length, 1);
  server_->clear();

  // 5000 bytes into a 4000-byte buffer: the first 4000, and the full length reported.
  std::string piece(5000, '\0');
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 7);
  std::string buffer(4100, '#');
  server_->script({rcReply(1), Answer{21, Bytes().i32(5000).i32(0).raw(piece)}});
  EXPECT_EQ(_bestGetSubString(st, SQL_C_BLOB_LOCATOR, 77, 1, 5000, SQL_C_BINARY, buffer.data(), 4000, &length,
                              &ind),
            1);
  EXPECT_EQ(length, 5000);
  EXPECT_EQ(buffer.substr(0, 4000), piece.substr(0, 4000));
  EXPECT_EQ(buffer.substr(4000), std::string(100, '#'));
  EXPECT_EQ(
      only(GET_SUBSTRING).payload,
      Bytes().i32(8).i16(SQL_C_BLOB_LOCATOR).i32(77).i32(1).i32(5000).i16(SQL_C_BINARY).i32(4000).bytes());
  EXPECT_EQ(_bestFreeStmt(st, 1), 0);
  EXPECT_EQ(_bestDisconnect(s), 0);
}

// ---- connection requests ----------------------------------------------------------------------

TEST_F(UdfSqlTest, ConnectionRequests) {
  USESessionHandle s = connect();
  server_->script({rcReply(17)});
  EXPECT_EQ(_bestTimeStamp(s, sql("hello")), 17);
  EXPECT_EQ(only(TIMESTAMP).payload, Bytes().str("hello").bytes());

  SQLINTEGER node = 0;
  server_->script({Answer{RETURN_CODE, Bytes().i32(3).i32(0)}});
  EXPECT_EQ(_bestGetPKForNode(s, sql("MMDBSYS"), sql("IMG"), &node), 0);
  EXPECT_EQ(node, 3);
  EXPECT_EQ(only(GETPK).payload, Bytes().str("MMDBSYS").str("IMG").bytes());

  struct Case {
    const char *given, *sent;
  } cases[] = {{" MYSCHEMA . MYTABLE ", "MYSCHEMA.MYTABLE"},
               {"MYTABLE", "MYTABLE."},
               {"A.B.C", "A.B"},
               {"..S.T", "S.T"}};
  for (const Case& c : cases) {
    server_->script({rcReply(0)});
    EXPECT_EQ(_bestDeleteVexoCatalog(s, sql(c.given), sql("IMG")), 0);
    EXPECT_EQ(only(ZVDELETECATALOG).payload, Bytes().str(c.sent).str("IMG").bytes()) << c.given;
  }
  EXPECT_EQ(_bestDisconnect(s), 0);
}

TEST_F(UdfSqlTest, ShutdownReadsItsReplyAsTheDisconnects) {
  server_->replies({rcReply(0), rcReply(0), rcReply(-77)});
  EXPECT_EQ(_bestShutdown(sql("mydb")), 0);
  auto r = server_->requests(3);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].code, CONNECT);
  EXPECT_EQ(r[0].payload, Bytes().i32(0).bytes());
  EXPECT_EQ(r[1].code, SHUTDOWN);
  EXPECT_EQ(r[2].code, DISCONNECT);

  // The class: shutdownSQL leaves the reply for the next receive.
  server_->clear();
  UdfSqlClient client("mydb", 0);
  server_->replies({rcReply(55), rcReply(66)});
  client.shutdownSQL();
  EXPECT_EQ(client.Disconnect(), 55);
  EXPECT_EQ(_bestShutdown(sql("nosuchdb")), -1);
}

// ---- null handles -----------------------------------------------------------------------------

TEST_F(UdfSqlTest, NullHandlesSendNothing) {
  SQLINTEGER i = 0;
  SQLSMALLINT h = 0;
  SQLUINTEGER u = 0;
  char buf[8];
  USEStatementHandle st = nullptr;
  EXPECT_EQ(_bestConnect2(nullptr, sql("x"), 1, sql(""), 0, sql(""), 0), -200);
  EXPECT_EQ(_bestDisconnect(nullptr), -200);
  EXPECT_EQ(_bestFreeConnect(nullptr), -200);
  EXPECT_EQ(_bestTransact(nullptr, 0), -200);
  EXPECT_EQ(_bestTimeStamp(nullptr, sql("x")), -200);
  EXPECT_EQ(_bestGetPKForNode(nullptr, sql("x"), sql("y"), &i), -200);
  EXPECT_EQ(_bestDeleteVexoCatalog(nullptr, sql("x"), sql("y")), -200);
  EXPECT_EQ(_bestAllocStmt(nullptr, &st), -200);
  EXPECT_EQ(_bestPrepare(nullptr, sql("x"), SQL_NTS), -201);
  EXPECT_EQ(_bestExecDirect(nullptr, sql("x"), SQL_NTS), -201);
  EXPECT_EQ(_bestExecute(nullptr), -201);
  EXPECT_EQ(_bestBindCol(nullptr, 1, SQL_C_CHAR, buf, 8, &i), -201);
  EXPECT_EQ(_bestSetParam(nullptr, 1, SQL_C_CHAR, SQL_CHAR, 8, 0, buf, &i), -201);
  EXPECT_EQ(_bestBindFileToCol(nullptr, 1, sql("f"), &h, &u, 8, &i, &i), -201);
  EXPECT_EQ(_bestBindFileToParam(nullptr, 1, SQL_BLOB, sql("f"), &h, &u, 8, &i), -201);
  EXPECT_EQ(_bestFetch(nullptr), -201);
  EXPECT_EQ(_bestGetLength(nullptr, SQL_C_BLOB_LOCATOR, 1, &i, &i), -201);
  EXPECT_EQ(_bestGetSubString(nullptr, SQL_C_BLOB_LOCATOR, 1, 1, 1, SQL_C_BINARY, buf, 8, &i, &i), -201);
  EXPECT_EQ(_bestFreeStmt(nullptr, 1), -201);
  EXPECT_EQ(_ssdDisconnect(nullptr), -200);
  EXPECT_TRUE(server_->requests().empty());
}

// ---- control and trace ------------------------------------------------------------------------

TEST_F(UdfSqlTest, ControlFunctionsWithoutAControlServerGiveMinusOne) {
  unsigned char status[64] = "keep";
  SSDSessionHandle c = reinterpret_cast<SSDSessionHandle>(0x1);
  EXPECT_EQ(_ssdConnect(&c), -1);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(_ssdEnable(sql("MYDB"), 0, 1), -1);
  EXPECT_EQ(_ssdDisable(sql("MYDB")), -1);
  EXPECT_EQ(_ssdStopDatabase(sql("MYDB"), 0), -1);
  EXPECT_EQ(_ssdStartDatabase(sql("MYDB"), 0), -1);
  EXPECT_EQ(_ssdStatus(nullptr, status), -1);
  EXPECT_EQ(_ssdRunning(), -1);
  EXPECT_EQ(_ssdShutdown(), -1);
  EXPECT_EQ(_bestSetTrace(sql("o+")), -1);
  EXPECT_EQ(_bestStartTrace(), -1);
  EXPECT_EQ(_bestStopTrace(), -1);
  EXPECT_STREQ(reinterpret_cast<char*>(status), "keep");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UdfSqlTest, ControlFunctionsOnTheControlConnection) {
  ScriptServer control("SQLSERV");
  auto expectRound = [&](long code, const std::string& payload) {
    auto r = control.requests(3);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].code, CONNECT);
    EXPECT_EQ(r[0].payload, Bytes().i32(-2).bytes());
    EXPECT_EQ(r[1].code, code);
    EXPECT_EQ(r[1].payload, payload);
    EXPECT_EQ(r[2].code, DISCONNECT);
    control.clear();
  };
  control.replies({rcReply(0), rcReply(12)});
  EXPECT_EQ(_ssdEnable(sql("MYDB"), 4, 3), 12);
  expectRound(ENABLE_DATABASE, Bytes().str("MYDB").i32(3));  // the node is not sent
  control.replies({rcReply(0), rcReply(-5)});
  EXPECT_EQ(_ssdStopDatabase(sql("MYDB"), 2), -5);
  expectRound(STOP_DATABASE, Bytes().str("MYDB").i32(2));
  control.replies({rcReply(0), rcReply(0)});
  EXPECT_EQ(_ssdStartDatabase(sql("MYDB"), 1), 0);
  expectRound(START_DATABASE, Bytes().str("MYDB").i32(1));
  control.replies({rcReply(0), rcReply(0)});
  EXPECT_EQ(_ssdDisable(sql("MYDB")), 0);
  expectRound(DISABLE_DATABASE, Bytes().str("MYDB"));

  // Status: the result is in the header's error word; 0 brings the text.
  unsigned char status[64] = {1, 0, 0, 0};
  control.replies({rcReply(0), Answer{RETURN_CODE, Bytes().str("MYDB 1 1"), 0}});
  EXPECT_EQ(_ssdStatus(nullptr, status), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(status), "MYDB 1 1");
  expectRound(STATUS, Bytes().str("ALL_DB").i32(1));
  std::strcpy(reinterpret_cast<char*>(status), "keep");
  control.replies({rcReply(0), Answer{RETURN_CODE, Bytes().str("ignored"), -1}});
  EXPECT_EQ(_ssdStatus(sql("MYDB"), status), 0);  // 0 whatever the request gave
  EXPECT_STREQ(reinterpret_cast<char*>(status), "keep");
  control.clear();

  // A status text longer than the status size is cut to it, NUL included.
  std::string longStatus(UdfSqlClient::kStatusSize + 64, 'x');
  control.replies({rcReply(0), Answer{RETURN_CODE, Bytes().str(std::string(5000, 's')), 0}});
  EXPECT_EQ(_ssdStatus(sql("MYDB"), reinterpret_cast<SQLCHAR*>(longStatus.data())), 0);
  EXPECT_EQ(longStatus.find('\0'), UdfSqlClient::kStatusSize - 1);
  EXPECT_EQ(longStatus.substr(UdfSqlClient::kStatusSize), std::string(64, 'x'));
  control.clear();

  // Trace requests: any reply is success.
  control.replies({rcReply(0), rcReply(-5)});
  EXPECT_EQ(_bestSetTrace(sql("o+,l3")), 0);
  expectRound(TRACE_SET, Bytes().str("o+,l3"));
  control.replies({rcReply(0), rcReply(-5)});
  EXPECT_EQ(_bestStartTrace(), 0);
  expectRound(TRACE_ON, "");
  control.replies({rcReply(0), rcReply(-5)});
  EXPECT_EQ(_bestStopTrace(), 0);
  expectRound(TRACE_OFF, "");
  // A trace request nobody answers.
  control.replies({rcReply(0), closeConnection()});
  EXPECT_EQ(_bestStopTrace(), 0);  // the trace functions give 0 once connected
  control.clear();

  EXPECT_EQ(_ssdRunning(), 0);
  EXPECT_EQ(control.codes(2), (std::vector<long>{CONNECT, DISCONNECT}));
  control.clear();
  control.replies({rcReply(0), rcReply(0)});
  EXPECT_EQ(_ssdShutdown(), 0);
  expectRound(SHUTDOWN, "");
}

}  // namespace
}  // namespace kmx::udfapi::test
