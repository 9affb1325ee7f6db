// kmxsrv_test.cpp: the request server kmxsrv on a throw-away instance, driven by a client
// that speaks the request packets: the road of a Size request, the updatable road with
// commit and rollback, error records, locators, file binding, the time stamp counter,
// shutdown, 32 clients at once, and faults (a client that vanishes mid-transaction, an
// unknown statement, no connection, malformed packets, the database server stopped, a start
// while the database server recovers from a crash or without any database connection); who
// may use the server (accounts, a second account made for the test), file bindings
// outside the settings' directories, NUL bytes in statements, session state of the shared
// and the pooled connections, the pools' cap, growth, sharing and shrink, the exit on a
// signal, the client limit, and the memory that partial packets make the server hold (peak
// resident size by /proc).
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "endpoint.h"
#include "fifo_watchdog.h"
#include "kmxsrv_process.h"
#include "packet.h"
#include "rql_fixture.h"
#include "server_recovery.h"
#include "socket.h"
#include "sql_binding.h"
#include "test_account.h"

namespace kmx::rql::test {
namespace {

using namespace std::chrono_literals;

// The program under test: the built kmxsrv, or the one KMXSRV_PROGRAM names (a sanitizer
// build, for instance).
std::string kmxsrvProgram() {
  const char* p = std::getenv("KMXSRV_PROGRAM");
  return p && *p ? p : KMXSRV_PATH;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Whether path comes to exist within a minute (a server writes some files just after its
// pipe answers).
bool comesToExist(const std::string& path) {
  for (int i = 0; i < 6000; ++i) {
    if (exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Whether check comes to hold within a minute.
bool comesToPass(const std::function<bool()>& check) {
  for (int i = 0; i < 6000; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// ---- a kmxsrv process -------------------------------------------------------------------------

// The program under test, with the name of the trace file it writes (TESTDB.trc unless told
// otherwise).
class Server : public KmxsrvProcess {
 public:
  Server() : KmxsrvProcess(kmxsrvProgram(), "kmxsrvtest") {}
  std::string trace() const { return file(traceName_); }
  void traceName(const std::string& n) { traceName_ = n; }

 private:
  std::string traceName_ = "TESTDB.trc";
};

// ---- a client that speaks the packets ---------------------------------------------------------

struct Reply {
  long code = -1;
  long rc = 0;
  std::unique_ptr<CommPacket> packet;  // cursor after the return code
};

struct ErrorRecord {
  long rc = 0;
  std::string state;
  long native = 0;
  std::string message;
  short length = 0;
};

class Client {
 public:
  explicit Client(const std::string& pipe) : comm_(::Connection::newClient(IString(pipe.c_str()))) {
    EXPECT_EQ(comm_.connect(), 0);
  }

  void send(CommPacket* p) { ASSERT_EQ(comm_.send(p), 0); }
  // Requests back to back in one write, before any reply is read.
  void sendTogether(const std::vector<CommPacket*>& ps) { ASSERT_EQ(comm_.send(ps), 0); }
  // Whether bytes of a next reply were read with the last one (they came in the same write).
  bool nextReplyRead() const { return comm_.getConnection()->nextAlreadyRead(); }
  std::unique_ptr<CommPacket> receive() { return std::unique_ptr<CommPacket>(comm_.receive()); }
  Reply reply() {
    Reply r;
    r.packet = receive();
    if (!r.packet) return r;
    r.code = r.packet->code();
    r.rc = r.packet->next32();
    return r;
  }
  long request(CommPacket* p) {
    send(p);
    Reply r = reply();
    EXPECT_EQ(r.code, RETURN_CODE);
    return r.rc;
  }
  static CommPacket* packet(long code) { return new CommPacket(code, 4096); }

  long connect(long flag) {
    CommPacket* p = packet(CONNECT);
    p->add(flag);
    return request(p);
  }
  long disconnect() { return request(packet(DISCONNECT)); }
  long timestamp() { return request(packet(TIMESTAMP)); }
  // ALLOCATE_STATEMENT: the return code, and after a return code of 0 the number from the
  // second packet (a failure comes alone).
  long allocate(long* rc = nullptr) {
    send(packet(ALLOCATE_STATEMENT));
    Reply r = reply();
    EXPECT_EQ(r.code, RETURN_CODE);
    if (rc) *rc = r.rc;
    if (r.rc != 0) return 0;
    auto second = receive();
    EXPECT_TRUE(second);
    if (!second) return 0;
    EXPECT_EQ(second->code(), 5);
    return second->next32();
  }
  long prepare(long stmt, const std::string& sql) {
    CommPacket* p = packet(PREPARE);
    p->add(stmt);
    p->add(static_cast<long>(sql.size()));
    p->add(static_cast<long>(sql.size()), sql.data());
    return request(p);
  }
  long execDirect(long stmt, const std::string& sql) {
    CommPacket* p = packet(EXECUTE_DIRECT);
    p->add(stmt);
    p->add(0L);
    p->add(static_cast<long>(sql.size()));
    p->add(static_cast<long>(sql.size()), sql.data());
    return request(p);
  }
  long bindParam(long stmt, Parameter& par) {
    CommPacket* p = packet(BIND_PARAMETER);
    p->add(stmt);
    par.load(p);
    return request(p);
  }
  long bindColumn(long stmt, Column& c, long code = BIND_COLUMN) {
    CommPacket* p = packet(code);
    p->add(stmt);
    c.load(p);
    return request(p);
  }
  // EXECUTE with the values of params (in ascending number); the reply's code is 7.
  long execute(long stmt, const std::vector<Parameter*>& params) {
    CommPacket* p = packet(EXECUTE);
    p->add(stmt);
    p->add(static_cast<long>(params.size()));
    for (Parameter* par : params) {
      p->add(short{0});
      par->loadVariable(p);
    }
    send(p);
    Reply r = reply();
    EXPECT_EQ(r.code, EXECUTE);
    return r.rc;
  }
  // FETCH: the return code; on 0 or 1 the row lands in the client columns.
  long fetch(long stmt, const std::vector<Column*>& cols) {
    CommPacket* p = packet(FETCH);
    p->add(stmt);
    p->add(0L);
    send(p);
    Reply r = reply();
    EXPECT_EQ(r.code, RETURN_CODE);
    if (r.rc == 0 || r.rc == 1) {
      auto data = receive();
      EXPECT_TRUE(data);
      if (!data) return r.rc;
      EXPECT_EQ(data->code(), 0);
      for (Column* c : cols) c->store(data.get());
      EXPECT_FALSE(data->readPastEnd());
    }
    return r.rc;
  }
  long freeStmt(long stmt, short option) {
    CommPacket* p = packet(FREE_STATEMENT);
    p->add(stmt);
    p->add(option);
    return request(p);
  }
  long transact(short type) {
    CommPacket* p = packet(TRANSACT);
    p->add(type);
    return request(p);
  }
  ErrorRecord error(long stmt) {
    CommPacket* p = packet(D_ERROR);
    p->add(stmt);
    send(p);
    Reply r = reply();
    ErrorRecord e;
    e.rc = r.rc;
    if (r.rc == 0 || r.rc == 1 || r.rc == 100) {
      auto data = receive();
      EXPECT_TRUE(data);
      EXPECT_EQ(data->code(), D_ERROR);
      EXPECT_EQ(data->length(), 6 + 4 + 1025 + 2);
      char state[6];
      data->nextBlock(6, state);
      EXPECT_EQ(state[5], '\0');
      e.state = std::string(state, 5);
      e.native = data->next32();
      std::vector<char> msg(1025);
      data->nextBlock(1025, msg.data());
      e.message = msg.data();
      e.length = data->next16();
    }
    return e;
  }

 private:
  CommClient comm_;
};

// A one-shot query through a client: the first column of the first row as text.
std::string scalarThrough(Client& c, const std::string& sql) {
  long st = c.allocate();
  char buf[128] = {0};
  int32_t len = 0;
  Column col(1, SQL_C_CHAR, buf, sizeof buf, &len);
  EXPECT_EQ(c.prepare(st, sql), 0) << sql;
  EXPECT_EQ(c.bindColumn(st, col), 0);
  EXPECT_EQ(c.execute(st, {}), 0);
  std::string out = c.fetch(st, {&col}) == 0 ? std::string(buf) : "<none>";
  EXPECT_EQ(c.freeStmt(st, 1), 0);
  return out;
}

// The tables of these tests, made once per process.
int32_t partitionOfPk[9];  // PARTITION(k) of the keys 7 and 8 of TSIZE
std::string id(int n) {
  std::string s = "IDENT" + std::to_string(n);
  s.resize(33, ' ');
  return s;
}
void ensureTables() {
  static bool made = false;
  if (made) return;
  made = true;
  Connection conn;
  // In PUBLIC: the request server logs in as a role of its own, whose unqualified names
  // resolve in its own schema and then in PUBLIC, not in the test user's schema.
  conn.execOk(
      "CREATE TABLE PUBLIC.TSIZE (IDENTITY CHAR(33) NOT NULL, BID CHAR(3), PK INTEGER, SIZE INTEGER)");
  conn.execOk("INSERT INTO TSIZE VALUES ('" + id(1) + "', 'ZEP', 7, 4711)");
  conn.execOk("INSERT INTO TSIZE VALUES ('" + id(2) + "', 'ZEP', 8, 815)");
  conn.execOk("CREATE TABLE PUBLIC.TWORK (TAG INTEGER, N INTEGER, NOTE VARCHAR(40))");
  conn.execOk("CREATE TABLE PUBLIC.TBLOB (ID INTEGER, DATA BLOB(1M))");
  std::string hex;
  for (int i = 0; i < 100; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", i);
    hex += b;
  }
  conn.execOk("INSERT INTO TBLOB VALUES (1, CAST('\\x" + hex + "' AS bytea))");
  for (const char* t : {"PUBLIC.TSIZE", "PUBLIC.TWORK", "PUBLIC.TBLOB"}) giveToRequestServer(conn, t);
  EXPECT_EQ(conn.exec("SELECT PARTITION(PK) FROM TSIZE"), SQL_SUCCESS) << "PARTITION() of a column";
  for (int k : {7, 8}) {
    const std::string part = conn.scalar("SELECT PARTITION(" + std::to_string(k) + ")");
    EXPECT_FALSE(part.empty() || part.find_first_not_of("-0123456789") != std::string::npos) << part;
    partitionOfPk[k] = std::atoi(part.c_str());
  }
}

// ---- the shared server of most tests -----------------------------------------------------------

class Kmxsrv : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kmxtop.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    ::chmod(top_.c_str(), 0755);
    giveToOwner(top_);
    ::setenv("RQLMMTOP", top_.c_str(), 1);
    // The directory of the file bindings: the server opens files named there only.
    files_ = top_ + "/files";
    ASSERT_EQ(::mkdir(files_.c_str(), 0755), 0);
    giveToOwner(files_);
    ::setenv("RQLMMSTORE", files_.c_str(), 1);
    ensureTables();
    server_ = new Server();
    server_->start({"-t", "-f", ThrowAwayInstance::shared().database()}, "TESTDB");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    runCommand("/bin/rm", {"-rf", top_});
  }
  static std::string pipe() { return "TESTDB"; }
  // How many clients the server has released after they left without DISCONNECT.
  static size_t releases() { return countOf(server_->trace(), "client left without DISCONNECT"); }
  // Waits until the server has released n such clients.
  static bool waitForReleases(size_t n) {
    for (int i = 0; i < 1200; ++i) {  // up to a minute
      if (releases() >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  static Server* server_;
  static std::string top_;
  static std::string files_;  // the directory the file-name settings list
};
Server* Kmxsrv::server_ = nullptr;
std::string Kmxsrv::top_;
std::string Kmxsrv::files_;

TEST_F(Kmxsrv, ServerFileHoldsTheTimestampLine) {
  ASSERT_TRUE(comesToExist(top_ + "/TESTDB"));
  EXPECT_EQ(fileText(top_ + "/TESTDB"), "TIMESTAMP  \n");
}

TEST_F(Kmxsrv, SecondServerOnTheSamePipeLeavesTheFirstAlone) {
  ASSERT_TRUE(comesToExist(top_ + "/TESTDB"));
  CommandResult r = runCommand(kmxsrvProgram(), {ThrowAwayInstance::shared().database()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("could not listen"), std::string::npos) << r.err;
  EXPECT_EQ(fileText(top_ + "/TESTDB"), "TIMESTAMP  \n");
  Client c(pipe());
  EXPECT_GT(c.timestamp(), 0);
}

// The road of the Size request, packet by packet.
TEST_F(Kmxsrv, SizeRoad) {
  Client c(pipe());
  ASSERT_EQ(c.connect(0), 0);
  long rc = -1;
  long st = c.allocate(&rc);
  ASSERT_EQ(rc, 0);
  ASSERT_NE(st, 0);
  // The partition of each row's key.
  const std::string sql =
      "SELECT SIZE FROM TSIZE WHERE IDENTITY=? AND BID=? AND PARTITION(PK)=? FOR FETCH ONLY";
  ASSERT_EQ(c.prepare(st, sql), 0);

  char identity[34] = {0};
  int32_t identityLen = 33;
  char bid[4] = "ZEP";
  int32_t bidLen = 3;
  int32_t part = 0;
  int32_t partLen = 4;
  Parameter p1(1, SQL_C_CHAR, SQL_CHAR, 33, 0, identity, &identityLen);
  Parameter p2(2, SQL_C_CHAR, SQL_CHAR, 3, 0, bid, &bidLen);
  Parameter p3(3, SQL_C_LONG, SQL_INTEGER, 4, 0, &part, &partLen);
  ASSERT_EQ(c.bindParam(st, p1), 0);
  ASSERT_EQ(c.bindParam(st, p2), 0);
  ASSERT_EQ(c.bindParam(st, p3), 0);
  int32_t size = 0, sizeLen = 0;
  Column result(1, SQL_C_LONG, &size, 4, &sizeLen);
  ASSERT_EQ(c.bindColumn(st, result), 0);

  struct Row {
    int n, pk;
    int32_t size;
  } rows[] = {{1, 7, 4711}, {2, 8, 815}};
  for (const Row& r : rows) {
    std::memcpy(identity, id(r.n).data(), 33);
    part = partitionOfPk[r.pk];
    ASSERT_EQ(c.execute(st, {&p1, &p2, &p3}), 0);
    ASSERT_EQ(c.fetch(st, {&result}), 0);
    EXPECT_EQ(size, r.size);
    EXPECT_EQ(sizeLen, 4);
    EXPECT_EQ(c.fetch(st, {&result}), 100);  // past the last row: no data packet
    EXPECT_EQ(c.freeStmt(st, 0), 0);         // a normal call closes the cursor
    // Another partition number finds no row: the predicate is evaluated, not ignored.
    part = partitionOfPk[r.pk] + 1;
    ASSERT_EQ(c.execute(st, {&p1, &p2, &p3}), 0);
    EXPECT_EQ(c.fetch(st, {&result}), 100);
    EXPECT_EQ(c.freeStmt(st, 0), 0);
  }
  EXPECT_EQ(c.transact(0), 0);  // on the read-only connection: answered, nothing done
  EXPECT_EQ(c.freeStmt(st, 1), 0);
  EXPECT_EQ(c.prepare(st, sql), -2);  // the dropped number is gone
  EXPECT_EQ(c.disconnect(), 0);
}

TEST_F(Kmxsrv, UpdatableRoadCommitsAndRollsBack) {
  Client c(pipe());
  ASSERT_EQ(c.connect(1), 0);
  long st = c.allocate();
  ASSERT_EQ(c.prepare(st, "INSERT INTO TWORK (TAG, N, NOTE) VALUES (?, ?, ?)"), 0);
  int32_t tag = 1000, tagLen = 4, n = 0, nLen = 4;
  char note[41] = {0};
  int32_t noteLen = -3;
  Parameter p1(1, SQL_C_LONG, SQL_INTEGER, 4, 0, &tag, &tagLen);
  Parameter p2(2, SQL_C_LONG, SQL_INTEGER, 4, 0, &n, &nLen);
  Parameter p3(3, SQL_C_CHAR, SQL_VARCHAR, 40, 0, note, &noteLen);
  ASSERT_EQ(c.bindParam(st, p1), 0);
  ASSERT_EQ(c.bindParam(st, p2), 0);
  ASSERT_EQ(c.bindParam(st, p3), 0);
  n = 1;
  std::strcpy(note, "kept");
  ASSERT_EQ(c.execute(st, {&p1, &p2, &p3}), 0);
  ASSERT_EQ(c.transact(0), 0);
  n = 2;
  std::strcpy(note, "gone");
  ASSERT_EQ(c.execute(st, {&p1, &p2, &p3}), 0);
  // Inside the unit the row is there; after the rollback it is not.
  EXPECT_EQ(scalarThrough(c, "SELECT count(*) FROM TWORK WHERE TAG = 1000"), "2");
  ASSERT_EQ(c.transact(1), 0);
  // A null value travels too.
  n = 3;
  noteLen = -1;
  ASSERT_EQ(c.execute(st, {&p1, &p2, &p3}), 0);
  ASSERT_EQ(c.transact(0), 0);
  EXPECT_EQ(c.disconnect(), 0);

  Connection check;
  EXPECT_EQ(check.scalar("SELECT count(*) FROM TWORK WHERE TAG = 1000"), "2");
  EXPECT_EQ(check.scalar("SELECT NOTE FROM TWORK WHERE TAG = 1000 AND N = 1"), "kept");
  EXPECT_EQ(check.scalar("SELECT count(*) FROM TWORK WHERE TAG = 1000 AND N = 2"), "0");
  EXPECT_EQ(check.scalar("SELECT NOTE FROM TWORK WHERE TAG = 1000 AND N = 3"), "<null>");
}

TEST_F(Kmxsrv, ErrorRecordsOfStatementAndConnection) {
  Client c(pipe());
  ASSERT_EQ(c.connect(0), 0);
  long st = c.allocate();
  EXPECT_EQ(c.prepare(st, "SELECT X FROM NO_SUCH_TABLE"), -1);
  ErrorRecord e = c.error(st);
  EXPECT_EQ(e.rc, 0);
  EXPECT_EQ(e.native, -204);
  EXPECT_EQ(e.state.size(), 5u);
  EXPECT_NE(e.state, std::string(5, '\0'));
  EXPECT_NE(e.message.find("no_such_table"), std::string::npos) << e.message;
  EXPECT_EQ(e.length, static_cast<short>(e.message.size()));
  // Read once: the next request finds no record, sent as zero bytes.
  ErrorRecord none = c.error(st);
  EXPECT_EQ(none.rc, 100);
  EXPECT_EQ(none.state, std::string(5, '\0'));
  EXPECT_EQ(none.length, 0);
  // The connection's own record (statement number 0).
  ErrorRecord conn = c.error(0);
  EXPECT_EQ(conn.rc, 100);
  // A write on the shared read-only connection is refused by the database.
  EXPECT_EQ(c.execDirect(st, "INSERT INTO TWORK VALUES (1, 1, 'x')"), -1);
  EXPECT_EQ(c.error(st).state.substr(0, 2), "25");
  EXPECT_EQ(c.disconnect(), 0);
}

TEST_F(Kmxsrv, BlobLocatorLengthAndSubstring) {
  Client c(pipe());
  ASSERT_EQ(c.connect(1), 0);
  long st = c.allocate();
  ASSERT_EQ(c.prepare(st, "SELECT DATA FROM TBLOB WHERE ID = 1"), 0);
  int32_t loc = 0, locInd = 0;
  Column col(1, SQL_C_BLOB_LOCATOR, &loc, 4, &locInd);
  ASSERT_EQ(c.bindColumn(st, col), 0);
  ASSERT_EQ(c.execute(st, {}), 0);
  ASSERT_EQ(c.fetch(st, {&col}), 0);
  ASSERT_NE(loc, 0);

  CommPacket* p = Client::packet(GET_LENGTH);
  p->add(st);
  p->add(short{SQL_C_BLOB_LOCATOR});
  p->add(static_cast<long>(loc));
  c.send(p);
  Reply r = c.reply();
  ASSERT_EQ(r.rc, 0);
  auto data = c.receive();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->code(), GET_LENGTH);
  EXPECT_EQ(data->next32(), 100);
  EXPECT_EQ(data->next32(), 0);

  // Bytes 11..60 asked for, a buffer of 10: ten bytes travel, the length says 50.
  p = Client::packet(GET_SUBSTRING);
  p->add(st);
  p->add(short{SQL_C_BLOB_LOCATOR});
  p->add(static_cast<long>(loc));
  p->add(11L);
  p->add(50L);
  p->add(short{SQL_C_BINARY});
  p->add(10L);
  c.send(p);
  r = c.reply();
  EXPECT_TRUE(r.rc == 0 || r.rc == 1) << r.rc;
  data = c.receive();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->code(), GET_SUBSTRING);
  EXPECT_EQ(data->next32(), 50);
  EXPECT_EQ(data->next32(), 0);
  EXPECT_EQ(data->length(), 8 + 10);
  unsigned char bytes[10];
  data->nextBlock(10, bytes);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(bytes[i], 10 + i);

  // A locator that does not exist: an error and no data packet.
  p = Client::packet(GET_LENGTH);
  p->add(st);
  p->add(short{SQL_C_BLOB_LOCATOR});
  p->add(123456L);
  c.send(p);
  EXPECT_EQ(c.reply().rc, -1);
  EXPECT_EQ(c.timestamp() > 0, true);  // the next reply is the time stamp's, nothing was left over
  EXPECT_EQ(c.transact(1), 0);
  EXPECT_EQ(c.disconnect(), 0);
}

TEST_F(Kmxsrv, BindFileToColumnWritesTheFile) {
  Client c(pipe());
  ASSERT_EQ(c.connect(0), 0);
  long st = c.allocate();
  ASSERT_EQ(c.prepare(st, "SELECT DATA FROM TBLOB WHERE ID = 1"), 0);
  const std::string path = files_ + "/blob.out";
  unsigned char name[256] = {0};
  std::memcpy(name, path.data(), path.size());
  int16_t nameLen = static_cast<int16_t>(path.size());
  uint32_t opts = SQL_FILE_OVERWRITE;
  int32_t strLen = 0, ind = 0, valueLen = 0;
  char value[4] = {0};
  Column col(1, SQL_C_BINARY, value, sizeof value, &valueLen);
  col.bindToFile(name, &nameLen, &opts, 255, &strLen, &ind);
  ASSERT_EQ(c.bindColumn(st, col, BIND_FILE_TO_COLUMN), 0);
  ASSERT_EQ(c.execute(st, {}), 0);
  ASSERT_EQ(c.fetch(st, {&col}), 0);
  EXPECT_EQ(strLen, 100);
  EXPECT_NE(ind, -1);  // not null
  std::string content = fileText(path);
  ASSERT_EQ(content.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(static_cast<unsigned char>(content[static_cast<size_t>(i)]), i);
  EXPECT_EQ(c.disconnect(), 0);
}

TEST_F(Kmxsrv, TimestampCountsAndUnknownCodesAreAnswered) {
  Client a(pipe()), b(pipe());
  long t1 = a.timestamp();
  long t2 = b.timestamp();
  EXPECT_EQ(t2, t1 + 1);
  // Codes the server does not dispatch (STATUS, the trace codes, ZVSCOREFROMNAME, codes
  // without a name) get the malformed-or-unknown return
  // code, so that no client waits for ever; the connection goes on.
  for (long code : {22L, 50L, 56L, 57L, 58L, 0L, 16L, 63L, 77L, 1000L, -5L})
    EXPECT_EQ(a.request(Client::packet(code)), -1) << code;
  EXPECT_EQ(a.timestamp(), t2 + 1);
  // The partition-key request of an import: one reply, the key (0) and the return code 0.
  CommPacket* pk = Client::packet(GETPK);
  pk->add(IString("TAVOSYS"));
  pk->add(IString("IMAGE"));
  a.send(pk);
  Reply r = a.reply();
  EXPECT_EQ(r.code, RETURN_CODE);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.packet->next32(), 0);
  EXPECT_EQ(a.request(Client::packet(STATMENT_HANDLE)), 0);
}

// Requests a client sends back to back are answered in order, and their replies come in one
// write once the last of them is answered: the client is woken once for a row's execute, fetch
// and close. The handler's own replies (TIMESTAMP, CONNECT) and failures keep their place and
// come in the same write; DISCONNECT writes what was kept before the client's executor goes;
// more replies than the server keeps go out in more writes, none lost.
TEST_F(Kmxsrv, RepliesOfRequestsSentTogetherComeTogetherInOrder) {
  constexpr long kUnknownStatement = -2;
  constexpr size_t kRepliesKept = 32;  // what the server keeps at most before it writes
  Client c(pipe());
  ASSERT_EQ(c.connect(0), 0);
  const long st = c.allocate();
  ASSERT_EQ(c.prepare(st, "SELECT SIZE FROM TSIZE WHERE PK = ?"), 0);
  int32_t pk = 0, pkLen = 4, size = 0, sizeLen = 0;
  Parameter par(1, SQL_C_LONG, SQL_INTEGER, 4, 0, &pk, &pkLen);
  Column col(1, SQL_C_LONG, &size, 4, &sizeLen);
  ASSERT_EQ(c.bindParam(st, par), 0);
  ASSERT_EQ(c.bindColumn(st, col), 0);
  auto execute = [&](int32_t key) {
    pk = key;
    CommPacket* p = Client::packet(EXECUTE);
    p->add(st);
    p->add(1L);
    p->add(short{0});
    par.loadVariable(p);
    return p;
  };
  auto withStatement = [](long code, long stmt, auto... fields) {
    CommPacket* p = Client::packet(code);
    p->add(stmt);
    (p->add(fields), ...);
    return p;
  };
  auto fetch = [&](long stmt) { return withStatement(FETCH, stmt, 0L); };
  auto close = [&] { return withStatement(FREE_STATEMENT, st, short{0}); };
  // One expected reply: its packet code and return code, and the fetched value when a data
  // packet follows (-1: none; -2: a TIMESTAMP, one more than the one before).
  struct Expected {
    long code;
    long rc;
    int32_t value;
  };
  struct Case {
    const char* what;
    std::vector<CommPacket*> requests;
    std::vector<Expected> replies;
    std::set<size_t> writeEnds = {};  // replies after which the server may end a write
  };
  long lastStamp = c.timestamp();
  std::vector<Case> cases;
  cases.push_back({"a row: execute, fetch, close",
                   {execute(7), fetch(st), close()},
                   {{EXECUTE, 0, -1}, {RETURN_CODE, 0, 4711}, {RETURN_CODE, 0, -1}}});
  cases.push_back({"the handler's own replies and a failure in between",
                   {Client::packet(TIMESTAMP), execute(8), fetch(st), fetch(st + 1000),
                    Client::packet(TIMESTAMP), close(), fetch(st)},
                   {{RETURN_CODE, 0, -2},
                    {EXECUTE, 0, -1},
                    {RETURN_CODE, 0, 815},
                    {RETURN_CODE, kUnknownStatement, -1},
                    {RETURN_CODE, 0, -2},
                    {RETURN_CODE, 0, -1},
                    {RETURN_CODE, -1, -1}}});
  {
    Case many{"more closes than the server keeps", {}, {}};
    for (int i = 0; i < 45; ++i) {
      many.requests.push_back(close());
      many.replies.push_back({RETURN_CODE, 0, -1});
    }
    many.requests.push_back(Client::packet(TIMESTAMP));
    many.replies.push_back({RETURN_CODE, 0, -2});
    many.writeEnds = {kRepliesKept - 1};
    cases.push_back(std::move(many));
  }
  {
    CommPacket* connect = Client::packet(CONNECT);
    connect->add(0L);
    cases.push_back({"disconnect, connect again and a request without a statement",
                     {close(), Client::packet(DISCONNECT), connect, fetch(st)},
                     {{RETURN_CODE, 0, -1},
                      {RETURN_CODE, 0, -1},
                      {RETURN_CODE, 0, -1},
                      {RETURN_CODE, kUnknownStatement, -1}},
                     {1}});
  }
  for (Case& k : cases) {
    SCOPED_TRACE(k.what);
    c.sendTogether(k.requests);
    for (size_t i = 0; i < k.replies.size(); ++i) {
      SCOPED_TRACE("reply " + std::to_string(i));
      const Expected& e = k.replies[i];
      Reply r = c.reply();
      ASSERT_TRUE(r.packet);
      EXPECT_EQ(r.code, e.code);
      if (e.value == -2) {
        EXPECT_EQ(r.rc, lastStamp + 1);
        lastStamp = r.rc;
      } else {
        EXPECT_EQ(r.rc, e.rc);
      }
      if (e.value >= 0) {
        // The data packet follows its return code in the same write.
        EXPECT_TRUE(c.nextReplyRead());
        auto data = c.receive();
        ASSERT_TRUE(data);
        size = 0;
        col.store(data.get());
        EXPECT_EQ(size, e.value);
      }
      // Every reply but the last of a write came in the same write as the next one: read
      // with it.
      if (i + 1 < k.replies.size() && k.writeEnds.count(i) == 0) {
        EXPECT_TRUE(c.nextReplyRead());
      }
    }
    EXPECT_FALSE(c.nextReplyRead()) << "no reply more than the requests";
  }
  EXPECT_EQ(c.timestamp(), lastStamp + 1);
  EXPECT_EQ(c.disconnect(), 0);
}

TEST_F(Kmxsrv, ImageQueryRequestsCutShortRunNothing) {
  Client c(pipe());
  // Catalog requests need a connection; cut short, they run nothing.
  c.send(Client::packet(ZVDELETECATALOG));
  Reply none = c.reply();
  EXPECT_EQ(none.rc, 98765);
  EXPECT_EQ(none.packet->nextString(), IString());
  ASSERT_EQ(c.connect(0), 0);
  struct Case {
    long code, rc;
    const char* text;
  } cases[] = {{ZVCREATECATALOG, -1, ""},
               {ZVDELETECATALOG, -1, ""},
               {ZVQUERYCREATE, 0, ""},  // reads nothing: a query object is made
               {ZVSCORE, -1, ""}};
  for (const Case& k : cases) {
    c.send(Client::packet(k.code));
    Reply r = c.reply();
    EXPECT_EQ(r.code, RETURN_CODE);
    EXPECT_EQ(r.rc, k.rc) << k.code;
    EXPECT_EQ(r.packet->nextString(), IString(k.text));
  }
  // PARITIONHASH: -1 and an empty partition information.
  CommPacket* p = Client::packet(PARITIONHASH);
  p->add(IString("PK INTEGER"));
  c.send(p);
  EXPECT_EQ(c.reply().rc, -1);
  auto data = c.receive();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->code(), PARITIONHASH);
  EXPECT_EQ(data->nextString(), IString());
  EXPECT_EQ(c.disconnect(), 0);
}

TEST_F(Kmxsrv, StoredBindingsAcrossRequests) {
  Client c(pipe());
  ASSERT_EQ(c.connect(2), 0);  // any flag but 1 is the read-only connection
  long st = c.allocate();
  ASSERT_EQ(c.prepare(st, "SELECT SIZE FROM TSIZE WHERE PK = ?"), 0);
  int32_t pk = 7, pkLen = 4;
  Parameter p(1, SQL_C_LONG, SQL_INTEGER, 4, 0, &pk, &pkLen);
  ASSERT_EQ(c.bindParam(st, p), 0);
  int32_t asInt = 0, asIntLen = 0;
  Column first(1, SQL_C_LONG, &asInt, 4, &asIntLen);
  ASSERT_EQ(c.bindColumn(st, first), 0);
  // Rebinding column 1 replaces the first binding: one image, as text.
  char text[16] = {0};
  int32_t textLen = 0;
  Column second(1, SQL_C_CHAR, text, sizeof text, &textLen);
  ASSERT_EQ(c.bindColumn(st, second), 0);
  ASSERT_EQ(c.execute(st, {&p}), 0);
  ASSERT_EQ(c.fetch(st, {&second}), 0);
  EXPECT_STREQ(text, "4711");
  EXPECT_EQ(c.freeStmt(st, 0), 0);
  // A count of 0 executes with the values stored before.
  std::memset(text, 0, sizeof text);
  ASSERT_EQ(c.execute(st, {}), 0);
  ASSERT_EQ(c.fetch(st, {&second}), 0);
  EXPECT_STREQ(text, "4711");
  EXPECT_EQ(c.freeStmt(st, 0), 0);
  // Unbound columns: the row comes back as an empty data packet.
  EXPECT_EQ(c.freeStmt(st, 2), 0);
  ASSERT_EQ(c.execute(st, {}), 0);
  CommPacket* f = Client::packet(FETCH);
  f->add(st);
  f->add(0L);
  c.send(f);
  EXPECT_EQ(c.reply().rc, 0);
  auto data = c.receive();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->length(), 0);
  EXPECT_EQ(c.freeStmt(st, 0), 0);
  // Parameters reset: a nonzero count reads no values, and the statement lacks its value.
  EXPECT_EQ(c.freeStmt(st, 3), 0);
  CommPacket* e = Client::packet(EXECUTE);
  e->add(st);
  e->add(1L);
  c.send(e);
  Reply r = c.reply();
  EXPECT_EQ(r.code, EXECUTE);
  EXPECT_NE(r.rc, 0);
  EXPECT_GT(c.timestamp(), 0);
  EXPECT_EQ(c.disconnect(), 0);
}

// Binds parameter 1 of statement ins to a file for reading (BIND_FILE_TO_PARAMETER) and sends
// an EXECUTE that names path; the caller reads the reply.
void sendExecuteReadingParameterFromFile(Client& c, long ins, const std::string& path) {
  int32_t unused = 0;
  Parameter decl(1, SQL_C_BINARY, SQL_BLOB, 0, 0, nullptr, &unused);
  decl.MaxFileNameLength = 255;
  CommPacket* b = Client::packet(BIND_FILE_TO_PARAMETER);
  b->add(ins);
  decl.load(b);
  ASSERT_EQ(c.request(b), 0);
  unsigned char name[256] = {0};
  std::memcpy(name, path.data(), std::min<size_t>(path.size(), sizeof name - 1));
  int16_t nameLen = static_cast<int16_t>(std::min<size_t>(path.size(), sizeof name - 1));
  uint32_t opts = SQL_FILE_READ;
  int32_t ind = 0;
  Parameter fromFile(1, SQL_BLOB, name, &nameLen, &opts, 255, &ind);
  CommPacket* x = Client::packet(EXECUTE);
  x->add(ins);
  x->add(1L);
  x->add(short{1});
  fromFile.loadFileName(x);
  c.send(x);
}

TEST_F(Kmxsrv, ExecuteDirectWithValuesAndParameterFromAFile) {
  Client c(pipe());
  ASSERT_EQ(c.connect(1), 0);
  long st = c.allocate();
  int32_t tag = 5000, tagLen = 4, n = 1, nLen = 4;
  Parameter p1(1, SQL_C_LONG, SQL_INTEGER, 4, 0, &tag, &tagLen);
  Parameter p2(2, SQL_C_LONG, SQL_INTEGER, 4, 0, &n, &nLen);
  ASSERT_EQ(c.bindParam(st, p1), 0);
  ASSERT_EQ(c.bindParam(st, p2), 0);
  const std::string sql = "INSERT INTO TWORK (TAG, N) VALUES (?, ?)";
  CommPacket* p = Client::packet(EXECUTE_DIRECT);
  p->add(st);
  p->add(2L);
  for (Parameter* par : {&p1, &p2}) {
    p->add(short{0});
    par->loadVariable(p);
  }
  p->add(static_cast<long>(sql.size()));
  p->add(static_cast<long>(sql.size()), sql.data());
  EXPECT_EQ(c.request(p), 0);

  // A BLOB value read from a file the server process can see.
  const std::string path = files_ + "/param.bin";
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string("\x07\x08\x09\x0a\x0b\x0c\x0d", 7);
  }
  long ins = c.allocate();
  ASSERT_EQ(c.prepare(ins, "INSERT INTO TBLOB VALUES (2, ?)"), 0);
  sendExecuteReadingParameterFromFile(c, ins, path);
  EXPECT_EQ(c.reply().rc, 0);
  ASSERT_EQ(c.transact(0), 0);
  EXPECT_EQ(c.disconnect(), 0);

  Connection check;
  EXPECT_EQ(check.scalar("SELECT count(*) FROM TWORK WHERE TAG = 5000 AND N = 1"), "1");
  EXPECT_EQ(check.scalar("SELECT length(DATA) FROM TBLOB WHERE ID = 2"), "7");
}

TEST_F(Kmxsrv, OnlyTheLastReadOnlyUserCommits) {
  auto lastCount = [] {
    std::string t = server_->trace();
    size_t at = t.rfind("read-only users now ");
    return at == std::string::npos ? std::string() : t.substr(at + 20, t.find('\n', at) - at - 20);
  };
  Client a(pipe()), b(pipe());
  ASSERT_EQ(a.connect(0), 0);
  ASSERT_EQ(b.connect(0), 0);
  EXPECT_EQ(a.disconnect(), 0);
  EXPECT_EQ(lastCount(), "1");
  EXPECT_EQ(b.disconnect(), 0);
  EXPECT_EQ(lastCount(), "0");
}

TEST_F(Kmxsrv, TraceNamesEachRequestByItsCode) {
  Client c(pipe());
  ASSERT_EQ(c.connect(0), 0);
  EXPECT_EQ(c.request(Client::packet(77)), -1);  // a code without a name
  EXPECT_GT(c.timestamp(), 0);
  EXPECT_EQ(c.disconnect(), 0);
  const std::string t = server_->trace();
  for (const char* line : {"::: CONNECT(4)\n", "::: (77)\n", "::: TIMESTAMP(20)\n", "::: DISCONNECT(15)\n"})
    EXPECT_NE(t.find(line), std::string::npos) << line;
}

// ---- faults -------------------------------------------------------------------------------------

TEST_F(Kmxsrv, UnknownStatementAndNoConnection) {
  Client c(pipe());
  ASSERT_EQ(c.connect(0), 0);
  long st = c.allocate();
  EXPECT_EQ(c.prepare(st + 100000, "SELECT 1 FROM SYSKTX.SYSDUMMY1"), -2);
  EXPECT_EQ(c.execute(st + 100000, {}), -2);  // still answered with code 7
  EXPECT_EQ(c.fetch(st + 100000, {}), -2);
  EXPECT_EQ(c.error(st + 100000).rc, -2);
  EXPECT_EQ(c.freeStmt(st + 100000, 1), -2);
  // Another client's statement number is not this client's.
  Client other(pipe());
  ASSERT_EQ(other.connect(0), 0);
  EXPECT_EQ(other.prepare(st, "SELECT 1 FROM SYSKTX.SYSDUMMY1"), -2);
  EXPECT_EQ(other.disconnect(), 0);
  // The statement itself still works.
  EXPECT_EQ(c.prepare(st, "SELECT 1 FROM SYSKTX.SYSDUMMY1"), 0);
  EXPECT_EQ(c.disconnect(), 0);
  // After DISCONNECT the client has no connection: 98765, nothing run.
  for (long code : {PREPARE, TRANSACT, FETCH, ALLOCATE_STATEMENT}) {
    CommPacket* p = Client::packet(code);
    p->add(st);
    p->add(0L);
    EXPECT_EQ(c.request(p), 98765) << code;
  }
  EXPECT_GT(c.timestamp(), 0);  // TIMESTAMP needs no connection
  // The same pipe connects again, of either kind, and serves statements as before; its old
  // statement numbers are gone with its first connection.
  for (long kind : {1L, 0L}) {
    ASSERT_EQ(c.connect(kind), 0) << kind;
    EXPECT_EQ(c.prepare(st, "SELECT 1 FROM SYSKTX.SYSDUMMY1"), -2);
    const long again = c.allocate();
    EXPECT_EQ(c.prepare(again, "SELECT 1 FROM SYSKTX.SYSDUMMY1"), 0);
    EXPECT_EQ(c.disconnect(), 0);
  }
}

TEST_F(Kmxsrv, MalformedPacketsAreRefusedAndTheServerStaysUp) {
  Client c(pipe());
  ASSERT_EQ(c.connect(1), 0);
  long st = c.allocate();
  // A text length beyond the packet.
  CommPacket* p = Client::packet(PREPARE);
  p->add(st);
  p->add(100000L);
  p->add(10L, "SELECT 1 F");
  EXPECT_EQ(c.request(p), -1);
  // A negative text length.
  p = Client::packet(PREPARE);
  p->add(st);
  p->add(-5L);
  EXPECT_EQ(c.request(p), -1);
  // A column image cut short.
  p = Client::packet(BIND_COLUMN);
  p->add(st);
  p->add(short{1});
  EXPECT_EQ(c.request(p), -1);
  // A parameter image asking for a huge buffer, then cut.
  p = Client::packet(BIND_PARAMETER);
  p->add(st);
  p->add(short{1});
  p->add(short{1});
  EXPECT_EQ(c.request(p), -1);
  // A substring buffer larger than any reply.
  p = Client::packet(GET_SUBSTRING);
  p->add(st);
  p->add(short{31});
  p->add(1L);
  p->add(1L);
  p->add(1L);
  p->add(short{-2});
  p->add(2000000000L);
  EXPECT_EQ(c.request(p), -1);
  // CONNECT without its flag.
  EXPECT_EQ(c.request(Client::packet(CONNECT)), -1);
  // The client's statement still works afterwards.
  EXPECT_EQ(c.prepare(st, "SELECT 1 FROM SYSKTX.SYSDUMMY1"), 0);
  EXPECT_EQ(c.disconnect(), 0);

  // A header that announces more than any packet may hold: the server drops that client.
  {
    ::Connection* raw = ::Connection::newClient(IString(pipe().c_str()));
    ASSERT_EQ(raw->connect(), 0);
    unsigned char header[28] = {0};
    header[3] = 0x7f;  // length 0x7f000000
    header[4] = PREPARE;
    long n = 28;
    raw->write(&n, header);
    CommPacket* none = raw->receive();
    EXPECT_EQ(none, nullptr);
    delete none;
    delete raw;
  }
  Client after(pipe());
  EXPECT_GT(after.timestamp(), 0);
  EXPECT_TRUE(server_->running());
}

TEST_F(Kmxsrv, RandomRequestsLeaveTheServerUp) {
  const size_t before = releases();
  {
    Client c(pipe());
    ASSERT_EQ(c.connect(1), 0);
    const long st = c.allocate();
    const long codes[] = {PREPARE,
                          EXECUTE_DIRECT,
                          EXECUTE,
                          BIND_COLUMN,
                          BIND_FILE_TO_COLUMN,
                          BIND_PARAMETER,
                          BIND_FILE_TO_PARAMETER,
                          FETCH,
                          FREE_STATEMENT,
                          GET_LENGTH,
                          GET_SUBSTRING,
                          TRANSACT,
                          PARITIONHASH,
                          ZVCATALOGIMAGE,
                          ZVQUERYSEARCH,
                          CONNECT,
                          STATMENT_HANDLE};
    uint32_t seed = 777;
    auto next = [&seed] {
      seed = seed * 1103515245u + 12345u;
      return seed >> 8;
    };
    // Few and small enough that the replies, which this client does not read, fit into the
    // pipe's buffer.
    for (int i = 0; i < 300; ++i) {
      CommPacket* p = Client::packet(codes[next() % (sizeof codes / sizeof codes[0])]);
      p->add(st);
      const int n = static_cast<int>(next() % 64);
      for (int k = 0; k < n; ++k) {
        unsigned char b = static_cast<unsigned char>(next());
        p->add(1L, &b);
      }
      c.send(p);
    }
  }  // the client leaves without reading
  ASSERT_TRUE(waitForReleases(before + 1));
  Client after(pipe());
  EXPECT_GT(after.timestamp(), 0);
  ASSERT_EQ(after.connect(0), 0);
  EXPECT_EQ(scalarThrough(after, "SELECT SIZE FROM TSIZE WHERE PK = 8"), "815");
  EXPECT_EQ(after.disconnect(), 0);
  EXPECT_TRUE(server_->running());
}

TEST_F(Kmxsrv, ClientThatVanishesMidTransactionIsRolledBackAndItsConnectionReused) {
  const size_t before = releases();
  std::string pid;
  {
    Client a(pipe());
    ASSERT_EQ(a.connect(1), 0);
    pid = scalarThrough(a, "SELECT pg_backend_pid()");
    long st = a.allocate();
    ASSERT_EQ(a.execDirect(st, "INSERT INTO TWORK VALUES (2000, 1, 'vanished')"), 0);
    EXPECT_EQ(scalarThrough(a, "SELECT count(*) FROM TWORK WHERE TAG = 2000"), "1");
  }  // the pipe closes without DISCONNECT
  // The server releases the client on its own thread; wait for the release.
  ASSERT_TRUE(waitForReleases(before + 1));
  Connection check;
  EXPECT_EQ(check.scalar("SELECT count(*) FROM TWORK WHERE TAG = 2000"), "0");
  // The pool hands out the connection returned last: the vanished client's one.
  Client b(pipe());
  ASSERT_EQ(b.connect(1), 0);
  EXPECT_EQ(scalarThrough(b, "SELECT pg_backend_pid()"), pid);
  EXPECT_EQ(b.disconnect(), 0);
}

// ---- concurrency ------------------------------------------------------------------------------

class Barrier {
 public:
  explicit Barrier(int n) : n_(n) {}
  void arrive() {
    std::unique_lock<std::mutex> l(m_);
    if (--n_ == 0) cv_.notify_all();
    cv_.wait(l, [this] { return n_ <= 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_;
};

TEST_F(Kmxsrv, ThirtyTwoClientsAtOnce) {
  constexpr int kReaders = 16, kWriters = 16, kReads = 200, kWrites = 100;
  Barrier connected(kWriters);
  std::mutex mu;
  std::set<std::string> writerPids;
  std::vector<int> committed(kWriters, 0);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&, r] {
      Client c(pipe());
      if (c.connect(0) != 0) return void(++failures);
      long st = c.allocate();
      if (c.prepare(st, "SELECT SIZE FROM TSIZE WHERE IDENTITY = ?") != 0) return void(++failures);
      char identity[34] = {0};
      int32_t identityLen = 33;
      Parameter p(1, SQL_C_CHAR, SQL_CHAR, 33, 0, identity, &identityLen);
      int32_t size = 0, sizeLen = 0;
      Column col(1, SQL_C_LONG, &size, 4, &sizeLen);
      if (c.bindParam(st, p) != 0 || c.bindColumn(st, col) != 0) return void(++failures);
      for (int i = 0; i < kReads; ++i) {
        const int which = 1 + (i + r) % 2;
        std::memcpy(identity, id(which).data(), 33);
        size = -1;
        if (c.execute(st, {&p}) != 0 || c.fetch(st, {&col}) != 0 || size != (which == 1 ? 4711 : 815) ||
            c.freeStmt(st, 0) != 0)
          ++failures;
      }
      if (c.disconnect() != 0) ++failures;
    });
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      Client c(pipe());
      if (c.connect(1) != 0) {
        ++failures;
        connected.arrive();
        return;
      }
      {
        std::string pid = scalarThrough(c, "SELECT pg_backend_pid()");
        std::lock_guard<std::mutex> g(mu);
        writerPids.insert(pid);
      }
      connected.arrive();  // all writers hold their connection now
      const int tag = 3000 + w;
      long ins = c.allocate();
      int32_t tagV = tag, tagLen = 4, n = 0, nLen = 4;
      Parameter p1(1, SQL_C_LONG, SQL_INTEGER, 4, 0, &tagV, &tagLen);
      Parameter p2(2, SQL_C_LONG, SQL_INTEGER, 4, 0, &n, &nLen);
      if (c.prepare(ins, "INSERT INTO TWORK (TAG, N) VALUES (?, ?)") != 0 || c.bindParam(ins, p1) != 0 ||
          c.bindParam(ins, p2) != 0)
        return void(++failures);
      long cnt = c.allocate();
      int32_t count = 0, countLen = 0;
      Column col(1, SQL_C_LONG, &count, 4, &countLen);
      if (c.prepare(cnt, "SELECT count(*) FROM TWORK WHERE TAG = " + std::to_string(tag)) != 0 ||
          c.bindColumn(cnt, col) != 0)
        return void(++failures);
      int done = 0, pending = 0;
      for (int i = 0; i < kWrites; ++i) {
        n = i;
        if (c.execute(ins, {&p1, &p2}) != 0) ++failures;
        ++pending;
        if (i % 10 == 9) {
          // Exactly this client's rows: its own pending ones and its committed ones.
          if (c.execute(cnt, {}) != 0 || c.fetch(cnt, {&col}) != 0 || count != done + pending) ++failures;
          c.freeStmt(cnt, 0);
          const bool commit = (i / 10) % 2 == 0;
          if (c.transact(commit ? 0 : 1) != 0) ++failures;
          if (commit) done += pending;
          pending = 0;
        }
      }
      committed[static_cast<size_t>(w)] = done;
      if (c.disconnect() != 0) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(writerPids.size(), static_cast<size_t>(kWriters)) << "two clients shared one pooled connection";
  Connection check;
  for (int w = 0; w < kWriters; ++w)
    EXPECT_EQ(check.scalar("SELECT count(*) FROM TWORK WHERE TAG = " + std::to_string(3000 + w)),
              std::to_string(committed[static_cast<size_t>(w)]));
  // The last read-only user left: the count is back at 0.
  std::string trace = server_->trace();
  size_t at = trace.rfind("read-only users now ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(trace.substr(at, 21), "read-only users now 0");
}

// ---- programs of their own: start-up, loop-back, shutdown, a stopped database ------------------

// ---- who may use the server, and what a client may make it do ------------------------------

// The error record of a statement's last failure: its SQLSTATE and SQLCODE.
std::string stateAndCode(Client& c, long stmt) {
  ErrorRecord e = c.error(stmt);
  return e.state + " " + std::to_string(e.native);
}

TEST_F(Kmxsrv, SqlBeforeConnectGetsNoConnection) {
  Client c(pipe());
  // Without CONNECT a client has no connection, not the shared one: nothing runs.
  for (long code : {ALLOCATE_STATEMENT, PREPARE, EXECUTE_DIRECT, TRANSACT, D_ERROR}) {
    CommPacket* p = Client::packet(code);
    p->add(1L);
    p->add(0L);
    EXPECT_EQ(c.request(p), 98765) << code;
  }
  // The control requests need none.
  EXPECT_GT(c.timestamp(), 0);
  EXPECT_EQ(c.request(Client::packet(STATMENT_HANDLE)), 0);
}

TEST_F(Kmxsrv, ServerRunsAsTheOwnerAndLogsInAsNoSuperuser) {
  // As root the server took the instance owner's account.
  const std::string status = fileText("/proc/" + std::to_string(server_->pid()) + "/status");
  const size_t at = status.find("\nUid:");
  ASSERT_NE(at, std::string::npos);
  struct stat data;
  ASSERT_EQ(::stat((ThrowAwayInstance::shared().instanceDir() + "/data").c_str(), &data), 0);
  std::istringstream uids(status.substr(at + 5));
  long real = -1, effective = -1;
  uids >> real >> effective;
  EXPECT_EQ(real, static_cast<long>(data.st_uid));
  EXPECT_EQ(effective, static_cast<long>(data.st_uid));
  EXPECT_NE(effective, 0);
  // Neither of its database roles is a superuser; the read-only one cannot write.
  Client ro(pipe()), up(pipe());
  ASSERT_EQ(ro.connect(0), 0);
  ASSERT_EQ(up.connect(1), 0);
  const std::string query =
      "SELECT CASE WHEN rolsuper THEN 'super' ELSE rolname END FROM pg_catalog.pg_roles "
      "WHERE rolname = SESSION_USER";
  EXPECT_EQ(scalarThrough(ro, query), "KMXSRVRO");
  EXPECT_EQ(scalarThrough(up, query), "KMXSRV");
  // Reading a file of the server's machine takes a superuser's rights.
  long st = up.allocate();
  EXPECT_EQ(up.execDirect(st, "SELECT pg_read_file('/etc/passwd')"), -1);
  EXPECT_EQ(up.transact(1), 0);
  EXPECT_EQ(ro.disconnect(), 0);
  EXPECT_EQ(up.disconnect(), 0);
}

// Inserts row id into TBLOB with its value from a parameter bound to path for reading:
// "" when it went in, else "<state> <SQLCODE>: <message>".
std::string insertFromBoundFile(Client& c, int id, const std::string& path) {
  long ins = c.allocate();
  if (c.prepare(ins, "INSERT INTO TBLOB VALUES (" + std::to_string(id) + ", ?)") != 0)
    return "<prepare failed>";
  sendExecuteReadingParameterFromFile(c, ins, path);
  std::string out;
  if (c.reply().rc != 0) {
    ErrorRecord e = c.error(ins);
    out = e.state + " " + std::to_string(e.native) + ": " + e.message;
  }
  EXPECT_EQ(c.freeStmt(ins, 1), 0);
  return out;
}

// Fetches the value of row 1 of TBLOB into a column bound to path (overwritten): "" when it
// was written, else "<state> <SQLCODE>".
std::string fetchIntoBoundFile(Client& c, const std::string& path) {
  long st = c.allocate();
  if (c.prepare(st, "SELECT DATA FROM TBLOB WHERE ID = 1") != 0) return "<prepare failed>";
  unsigned char name[256] = {0};
  std::memcpy(name, path.data(), std::min(path.size(), sizeof name - 1));
  int16_t nameLen = static_cast<int16_t>(std::min(path.size(), sizeof name - 1));
  uint32_t opts = SQL_FILE_OVERWRITE;
  int32_t strLen = 0, ind = 0, valueLen = 0;
  char value[4] = {0};
  Column col(1, SQL_C_BINARY, value, sizeof value, &valueLen);
  col.bindToFile(name, &nameLen, &opts, 255, &strLen, &ind);
  if (c.bindColumn(st, col, BIND_FILE_TO_COLUMN) != 0 || c.execute(st, {}) != 0)
    return "<bind or execute failed>";
  const std::string out = c.fetch(st, {&col}) == 0 ? std::string() : stateAndCode(c, st);
  EXPECT_EQ(c.freeStmt(st, 1), 0);
  return out;
}

// A file binding opens only names inside the directories of the file-name settings.
TEST_F(Kmxsrv, BoundFilesOutsideTheSettingsDirectoriesAreRefused) {
  const std::string outside = top_ + "/outside.bin";
  {
    std::ofstream out(outside, std::ios::binary);
    out << "secret";
  }
  const std::string link = files_ + "/link.bin";
  ::unlink(link.c_str());
  ASSERT_EQ(::symlink("/etc/shadow", link.c_str()), 0);
  const std::string inner = files_ + "/sub";
  ::mkdir(inner.c_str(), 0755);
  const std::string linkedDir = files_ + "/up";
  ::unlink(linkedDir.c_str());
  ASSERT_EQ(::symlink(top_.c_str(), linkedDir.c_str()), 0);
  const std::vector<std::string> refused = {
      "/etc/shadow", files_ + "/../outside.bin",  "../outside.bin", link, linkedDir + "/outside.bin",
      files_,        inner + "/../../outside.bin"};
  Client c(pipe());
  ASSERT_EQ(c.connect(1), 0);
  // Read into a parameter.
  for (const std::string& path : refused) {
    const std::string refusal = insertFromBoundFile(c, 7, path);
    EXPECT_EQ(refusal.rfind("428A1 -452: ", 0), 0u) << path << ": " << refusal;
    EXPECT_NE(refusal.find("file"), std::string::npos) << refusal;
  }
  // Written from a column: nothing is made outside.
  for (const std::string& path : {top_ + "/made.out", files_ + "/../made.out", link})
    EXPECT_EQ(fetchIntoBoundFile(c, path), "428A1 -452") << path;
  EXPECT_FALSE(exists(top_ + "/made.out"));
  EXPECT_EQ(c.transact(1), 0);
  EXPECT_EQ(c.disconnect(), 0);
  Connection check;
  EXPECT_EQ(check.scalar("SELECT count(*) FROM TBLOB WHERE ID = 7"), "0");
  ::unlink(link.c_str());
  ::unlink(linkedDir.c_str());
}

// A FIFO inside a settings directory, bound to a parameter (read) or to a column (written),
// is refused at once with the binding's error: no handler thread waits in open() for a
// partner, and the server serves the next request.
TEST_F(Kmxsrv, BoundFifosAreRefusedAtOnce) {
  const std::string fifo = files_ + "/fifo.bin";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ::chmod(fifo.c_str(), 0666);
  Client c(pipe());
  ASSERT_EQ(c.connect(1), 0);
  {
    FifoWatchdog watch(fifo, 60s);
    const std::string refusal = insertFromBoundFile(c, 8, fifo);
    watch.done();
    EXPECT_FALSE(watch.fired()) << "the server waited in open() on the FIFO";
    EXPECT_EQ(refusal.rfind("428A1 -452: ", 0), 0u) << refusal;
  }
  {
    FifoWatchdog watch(fifo, 60s);
    const std::string refusal = fetchIntoBoundFile(c, fifo);
    watch.done();
    EXPECT_FALSE(watch.fired()) << "the server waited in open() on the FIFO";
    EXPECT_EQ(refusal, "428A1 -452");
  }
  EXPECT_EQ(c.transact(1), 0);
  EXPECT_GT(c.timestamp(), 0);
  EXPECT_EQ(c.disconnect(), 0);
  Connection check;
  EXPECT_EQ(check.scalar("SELECT count(*) FROM TBLOB WHERE ID = 8"), "0");
  ::unlink(fifo.c_str());
}

// A NUL byte inside a statement's stated length is refused, never cut at.
TEST_F(Kmxsrv, StatementWithANulByteIsRefused) {
  Connection setup;
  setup.execOk("INSERT INTO TWORK VALUES (7100, 1, 'keep'), (7100, 2, 'keep')");
  Client c(pipe());
  ASSERT_EQ(c.connect(1), 0);
  const std::string cut[] = {std::string("DELETE FROM TWORK\0 WHERE TAG = 7100", 35),
                             std::string("SELECT 1 FROM SYSKTX.SYSDUMMY1\0; DROP TABLE TWORK", 49)};
  for (const std::string& sql : cut) {
    long st = c.allocate();
    EXPECT_EQ(c.execDirect(st, sql), -1);
    EXPECT_EQ(stateAndCode(c, st), "42601 -104");
    EXPECT_EQ(c.prepare(st, sql), -1);
    ErrorRecord e = c.error(st);
    EXPECT_NE(e.message.find("NUL"), std::string::npos) << e.message;
  }
  EXPECT_EQ(c.transact(0), 0);
  EXPECT_EQ(c.disconnect(), 0);
  EXPECT_EQ(setup.scalar("SELECT count(*) FROM TWORK WHERE TAG = 7100"), "2");
}

// Nothing a client sends on the shared read-only connection lets it write or changes the
// session the next client gets.
TEST_F(Kmxsrv, SharedReadOnlyConnectionCannotWriteNorKeepSessionState) {
  {
    Client a(pipe());
    ASSERT_EQ(a.connect(0), 0);
    const char* const changing[] = {
        "SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE",
        "SET statement_timeout = 1",
        "  /* hidden */ set statement_timeout to 1",
        "SELECT set_config('statement_timeout', '1', false) FROM SYSKTX.SYSDUMMY1",
        "RESET ALL",
        "BEGIN",
        "SET ROLE pg_read_all_data",
        "CREATE TEMPORARY TABLE KEEP (X INTEGER)",
    };
    for (const char* sql : changing) {
      long st = a.allocate();
      EXPECT_EQ(a.execDirect(st, sql), -1) << sql;
      EXPECT_EQ(stateAndCode(a, st), "42501 -551") << sql;
      EXPECT_EQ(a.prepare(st, sql), -1) << sql;
    }
    // Its role cannot write, whatever the transaction mode.
    long st = a.allocate();
    EXPECT_EQ(a.execDirect(st, "INSERT INTO TWORK VALUES (7200, 1, 'read-only')"), -1);
    EXPECT_EQ(a.disconnect(), 0);
  }
  Client b(pipe());
  ASSERT_EQ(b.connect(0), 0);
  EXPECT_EQ(scalarThrough(b, "SELECT SIZE FROM TSIZE WHERE PK = 7"), "4711");
  EXPECT_EQ(scalarThrough(b, "SELECT current_setting('statement_timeout') FROM SYSKTX.SYSDUMMY1"), "0");
  EXPECT_EQ(scalarThrough(b, "SELECT current_setting('transaction_read_only') FROM SYSKTX.SYSDUMMY1"), "on");
  EXPECT_EQ(b.disconnect(), 0);
  Connection check;
  EXPECT_EQ(check.scalar("SELECT count(*) FROM TWORK WHERE TAG = 7200"), "0");
}

TEST_F(Kmxsrv, GetSubstringAllocatesWhatItReturns) {
  // A 50-byte substring asked with the largest buffer a reply may carry: the server's
  // memory does not grow by that buffer.
  auto rssKb = [] {
    const std::string st = fileText("/proc/" + std::to_string(server_->pid()) + "/status");
    const size_t at = st.find("VmHWM:");
    return at == std::string::npos ? -1L : std::stol(st.substr(at + 6));
  };
  Client c(pipe());
  ASSERT_EQ(c.connect(0), 0);
  long st = c.allocate();
  ASSERT_EQ(c.prepare(st, "SELECT DATA FROM TBLOB WHERE ID = 1"), 0);
  int32_t locator = 0, len = 0;
  Column col(1, SQL_C_BLOB_LOCATOR, &locator, sizeof locator, &len);
  ASSERT_EQ(c.bindColumn(st, col), 0);
  ASSERT_EQ(c.execute(st, {}), 0);
  ASSERT_EQ(c.fetch(st, {&col}), 0);
  const long before = rssKb();
  for (int i = 0; i < 20; ++i) {
    CommPacket* p = Client::packet(GET_SUBSTRING);
    p->add(st);
    p->add(short{SQL_C_BLOB_LOCATOR});
    p->add(static_cast<long>(locator));
    p->add(1L);
    p->add(50L);
    p->add(short{SQL_C_BINARY});
    p->add(static_cast<long>(kCommMaxPayload) - 100);
    c.send(p);
    Reply r = c.reply();
    ASSERT_EQ(r.rc, 0);
    auto data = c.receive();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->next32(), 50);
    EXPECT_EQ(data->length(), 8 + 50);
  }
  EXPECT_LT(rssKb() - before, 32L * 1024) << "peak resident memory grew by that many KiB";
  EXPECT_EQ(c.disconnect(), 0);
}

// A top directory of one test's own under /tmp, named by RQLMMTOP (kmxsrv keeps its
// server file there) and removed with the object.
class TopDirectory {
 public:
  TopDirectory() {
    char tmpl[] = "/tmp/kmxtop.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    path_ = tmpl;
    ::chmod(path_.c_str(), 0755);
    giveToOwner(path_);
    ::setenv("RQLMMTOP", path_.c_str(), 1);
  }
  ~TopDirectory() {
    if (made()) runCommand("/bin/rm", {"-rf", path_});
  }
  TopDirectory(const TopDirectory&) = delete;
  TopDirectory& operator=(const TopDirectory&) = delete;
  bool made() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(KmxsrvProgram, UsageExitsWithThree) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"-x", "mydb"}, {"-t"}, {"--help", "mydb"}}) {
    CommandResult r = runCommand(kmxsrvProgram(), args);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("usage: kmxsrv [-beft] database"), std::string::npos);
  }
  // Asked for alone, the usage goes to standard output and the server ends with 0.
  for (const char* help : {"-h", "-?", "--help"}) {
    CommandResult r = runCommand(kmxsrvProgram(), {help});
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_EQ(r.out, "usage: kmxsrv [-beft] database\n") << help;
  }
}

// A server that gets no database connection at its start could not do its job: it ends with 1
// and says why, with the database server's own reason.
TEST(KmxsrvProgram, NoDatabaseConnectionExitsWithOneAndSaysWhy) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  struct Case {
    const char* what;
    std::string database;
    bool serverStopped;
    const char* reason;
  };
  const Case cases[] = {
      {"a database that does not exist", "NOSUCHDB", false, "database \"NOSUCHDB\" does not exist"},
      {"the database server stopped", inst.database(), true, "No such file or directory"},
  };
  for (const Case& c : cases) {
    if (c.serverStopped) {
      ASSERT_EQ(inst.rql({"instance", "stop", inst.name()}).status, 0);
    }
    CommandResult r = runCommand(kmxsrvProgram(), {c.database});
    if (c.serverStopped) {
      ASSERT_EQ(inst.rql({"instance", "start", inst.name()}).status, 0);
    }
    EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
    EXPECT_NE(
        r.err.find("kmxsrv: could not connect to the database \"" + c.database + "\" as \"KMXSRVRO\": "),
        std::string::npos)
        << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.what << ": " << r.err;
  }
}

// A database server whose session crashed ends every session and refuses logins while it
// recovers. A server started meanwhile waits for it (saying so) instead of ending, and serves
// once it has recovered.
TEST(KmxsrvProgram, StartWaitsForADatabaseServerInCrashRecoveryThenServes) {
  ensureTables();
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  const std::string dir = inst.instanceDir();
  Server s;
  {
    std::unique_ptr<HeldProcess> recovery = crashAndHoldRecovery(dir);
    ASSERT_TRUE(recovery) << "the database server's recovery process could not be held";
    const size_t refused = refusedForRecovery(dir);
    s.launch({inst.database()});
    // The server is seen trying a login that the database server refuses, and still runs.
    ASSERT_TRUE(comesToPass([&] { return s.ended() || refusedForRecovery(dir) > refused; }))
        << "refused " << refused << " now " << refusedForRecovery(dir) << ": " << s.errors();
    ASSERT_FALSE(s.ended()) << "kmxsrv ended with status " << s.status()
                            << " while the database server recovered: " << s.errors();
    ASSERT_TRUE(comesToPass([&] {
      return s.errors().find("the database server is not ready") != std::string::npos;
    })) << s.errors();
    EXPECT_FALSE(s.ended()) << s.errors();
  }  // the recovery goes on
  ASSERT_TRUE(s.listens("TESTDB", std::chrono::seconds(120)))
      << "status " << s.status() << ": " << s.errors();
  Client c("TESTDB");
  ASSERT_EQ(c.connect(0), 0);
  EXPECT_EQ(scalarThrough(c, "SELECT SIZE FROM TSIZE WHERE PK = 7"), "4711");
}

TEST(KmxsrvProgram, LoopBackNameAndShutdown) {
  ensureTables();
  const TopDirectory topDir;
  ASSERT_TRUE(topDir.made());
  const std::string& top = topDir.path();
  {
    std::ofstream f(top + "/kmxloop.set");
    f << "otherdb ELSEWHERE\nmydb   " << ThrowAwayInstance::shared().database() << "\n";
  }
  {
    Server s;
    s.traceName("MYDB.trc");
    s.start({"mydb", "ignored"}, "MYDB");
    ASSERT_TRUE(s.running());
    EXPECT_TRUE(comesToExist(top + "/MYDB"));  // the server file, written once the pipe is up
    Client c("MYDB");
    EXPECT_EQ(c.timestamp(), 2);  // the first of a fresh process
    EXPECT_EQ(c.timestamp(), 3);
    ASSERT_EQ(c.connect(0), 0);
    EXPECT_EQ(scalarThrough(c, "SELECT SIZE FROM TSIZE WHERE PK = 7"), "4711");  // served by the loop-back
    c.send(Client::packet(SHUTDOWN));
    Reply r = c.reply();
    EXPECT_EQ(r.code, RETURN_CODE);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(s.wait(), 0);
    EXPECT_FALSE(exists(top + "/MYDB"));
  }
}

TEST(KmxsrvProgram, LockTimeoutSettingEndsALockWaitWithMinus911) {
  ensureTables();
  const TopDirectory topDir;
  ASSERT_TRUE(topDir.made());
  ::setenv("KMXSRV_LOCKTIMEOUT", "1", 1);
  Server s;
  s.start({ThrowAwayInstance::shared().database()}, "TESTDB");
  ::unsetenv("KMXSRV_LOCKTIMEOUT");
  Client a("TESTDB"), b("TESTDB");
  ASSERT_EQ(a.connect(1), 0);
  ASSERT_EQ(b.connect(1), 0);
  long sa = a.allocate(), sb = b.allocate();
  ASSERT_EQ(a.execDirect(sa, "UPDATE TSIZE SET SIZE = SIZE WHERE PK = 7"), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(b.execDirect(sb, "UPDATE TSIZE SET SIZE = SIZE WHERE PK = 7"), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(b.error(sb).native, -911);
  EXPECT_EQ(a.transact(1), 0);
  EXPECT_EQ(b.transact(1), 0);
  EXPECT_EQ(a.disconnect(), 0);
  EXPECT_EQ(b.disconnect(), 0);
  s.stop();
}

TEST(KmxsrvProgram, MonitorGateFollowsTheMetadataTable) {
  ensureTables();
  const TopDirectory topDir;
  ASSERT_TRUE(topDir.made());
  const std::string db = ThrowAwayInstance::shared().database();
  {
    Server s;
    s.start({"-t", "-f", db}, "TESTDB");
    EXPECT_NE(s.trace().find("catalog monitor held at its gate"), std::string::npos);
    // The monitor waits at its gate: it never passes it while the table is missing, nor
    // after a create-catalog request that failed.
    Client a("TESTDB");
    ASSERT_EQ(a.connect(1), 0);
    CommPacket* create = Client::packet(ZVCREATECATALOG);
    create->add(IString("NO SUCH.TABLE"));
    create->add(IString("PIC"));
    create->add(0L);
    a.send(create);
    EXPECT_EQ(a.reply().rc, 172);
    Client b("TESTDB");
    const long first = a.timestamp();
    EXPECT_GT(b.timestamp(), first);
    EXPECT_EQ(s.trace().find("catalog monitor passed its gate"), std::string::npos);
  }
  Connection conn;
  // The schema made on first use, as the enable procedures make it: the extender's role's,
  // usable by everyone.
  conn.execOk("CREATE TABLE TAVOSYS.VEXOMETA (ZVINDEX INTEGER)");
  {
    Server s;
    s.start({"-t", "-f", db}, "TESTDB");
    EXPECT_NE(s.trace().find("catalog monitor gate open"), std::string::npos);
    EXPECT_TRUE(
        comesToPass([&] { return s.trace().find("catalog monitor passed its gate") != std::string::npos; }));
  }
  conn.execOk("DROP TABLE TAVOSYS.VEXOMETA");
}

TEST(KmxsrvProgram, StoppedDatabaseGivesClearErrorsAndReconnects) {
  ensureTables();
  const TopDirectory topDir;
  ASSERT_TRUE(topDir.made());
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  Server s;
  s.start({inst.database()}, "TESTDB");
  Client ro("TESTDB"), up("TESTDB");
  ASSERT_EQ(ro.connect(0), 0);
  ASSERT_EQ(up.connect(1), 0);
  long rst = ro.allocate();
  ASSERT_EQ(ro.prepare(rst, "SELECT SIZE FROM TSIZE WHERE PK = 7"), 0);
  long ust = up.allocate();
  ASSERT_EQ(up.execDirect(ust, "INSERT INTO TWORK VALUES (4000, 1, 'before the stop')"), 0);

  ASSERT_EQ(inst.rql({"instance", "stop", inst.name()}).status, 0);
  // Clear errors while the database server is down, and kmxsrv stays up.
  long rc = ro.execute(rst, {});
  EXPECT_TRUE(rc == -1 || rc == -2) << rc;
  ErrorRecord e = ro.error(rst);
  if (e.rc == 0) {
    EXPECT_EQ(e.state.substr(0, 2), "08") << e.message;
  }
  long arc = 0;
  ro.allocate(&arc);
  EXPECT_NE(arc, 0);
  // The failed allocation's reply came alone, so the next request gets its own reply:
  // the connection's own record says why.
  ErrorRecord ce = ro.error(0);
  EXPECT_EQ(ce.rc, 0);
  EXPECT_EQ(ce.state.substr(0, 2), "08") << ce.message;
  EXPECT_TRUE(s.running());

  ASSERT_EQ(inst.rql({"instance", "start", inst.name()}).status, 0);
  // The allocation reconnects the shared read-only connection and works.
  long st2 = ro.allocate(&arc);
  ASSERT_EQ(arc, 0);
  char buf[16] = {0};
  int32_t len = 0;
  Column col(1, SQL_C_CHAR, buf, sizeof buf, &len);
  ASSERT_EQ(ro.prepare(st2, "SELECT SIZE FROM TSIZE WHERE PK = 7"), 0);
  ASSERT_EQ(ro.bindColumn(st2, col), 0);
  ASSERT_EQ(ro.execute(st2, {}), 0);
  ASSERT_EQ(ro.fetch(st2, {&col}), 0);
  EXPECT_STREQ(buf, "4711");
  // Renewed, the shared connection is still read-only.
  EXPECT_EQ(ro.execDirect(st2, "INSERT INTO TWORK VALUES (4000, 9, 'read-only')"), -1);
  EXPECT_EQ(ro.error(st2).state.substr(0, 2), "25");

  // The updatable client's unit went with its connection: the commit says so, and the
  // next unit works on the renewed connection.
  EXPECT_NE(up.transact(0), 0);
  long ust2 = up.allocate(&arc);
  ASSERT_EQ(arc, 0);
  ASSERT_EQ(up.execDirect(ust2, "INSERT INTO TWORK VALUES (4000, 2, 'after the start')"), 0);
  ASSERT_EQ(up.transact(0), 0);
  EXPECT_EQ(up.disconnect(), 0);
  EXPECT_EQ(ro.disconnect(), 0);
  Connection check;
  EXPECT_EQ(check.scalar("SELECT count(*) FROM TWORK WHERE TAG = 4000 AND N = 1"), "0");
  EXPECT_EQ(check.scalar("SELECT count(*) FROM TWORK WHERE TAG = 4000 AND N = 2"), "1");
  s.stop();
}

// ---- bounds on what clients can make the server hold ------------------------------------------

// Sets environment variables for the life of the object (a server started meanwhile
// inherits them).
class Settings {
 public:
  Settings(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& v : vars) {
      names_.push_back(v.first);
      ::setenv(v.first, v.second, 1);
    }
  }
  ~Settings() {
    for (const char* n : names_) ::unsetenv(n);
  }

 private:
  std::vector<const char*> names_;
};

// How many sessions the request server's updatable role holds on the database server.
// The pool's updatable sessions: those of the server's role but the catalog monitor's own
// connection, which lives as long as the server.
long updatableSessions() {
  Connection check;
  return std::stol(
             check.scalar("SELECT count(*) FROM pg_catalog.pg_stat_activity WHERE usename = 'KMXSRV'")) -
         1;
}

TEST(KmxsrvProgram, PoolIsCappedClientsWaitAndIdleConnectionsClose) {
  ensureTables();
  const TopDirectory topDir;
  ASSERT_TRUE(topDir.made());
  const Settings settings{
      {"KMXSRV_POOLMAX", "2"}, {"KMXSRV_POOLWAIT", "2"}, {"KMXSRV_POOLIDLE", "1"}, {"KMXSRV_POOLMIN", "0"}};
  Server s;
  s.start({ThrowAwayInstance::shared().database()}, "TESTDB");
  {
    Client a("TESTDB"), b("TESTDB"), c("TESTDB");
    ASSERT_EQ(a.connect(1), 0);
    ASSERT_EQ(b.connect(1), 0);
    // Over the cap: the client waits its time and gets a clear failure.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.connect(1), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
    EXPECT_LE(updatableSessions(), 2);
    // A waiting client gets the connection another gives back.
    std::atomic<long> got{-2};
    std::thread waiter([&] { got = c.connect(1); });
    EXPECT_EQ(a.disconnect(), 0);
    waiter.join();
    EXPECT_EQ(got.load(), 0);
    EXPECT_EQ(scalarThrough(c, "SELECT SIZE FROM TSIZE WHERE PK = 8"), "815");
    EXPECT_EQ(b.disconnect(), 0);
    EXPECT_EQ(c.disconnect(), 0);
  }
  // Idle connections above the floor (here none) close after the idle time.
  bool shrunk = false;
  for (int i = 0; i < 300 && !shrunk; ++i) {
    shrunk = updatableSessions() == 0;
    if (!shrunk) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(shrunk);
  // And the pool grows again on demand.
  Client d("TESTDB");
  ASSERT_EQ(d.connect(1), 0);
  EXPECT_EQ(scalarThrough(d, "SELECT SIZE FROM TSIZE WHERE PK = 7"), "4711");
  EXPECT_EQ(d.disconnect(), 0);
}

// How many sessions the request server's read-only role holds on the database server.
long readOnlySessions() {
  Connection check;
  return std::stol(
      check.scalar("SELECT count(*) FROM pg_catalog.pg_stat_activity WHERE usename = 'KMXSRVRO'"));
}

// How many updatable connections a server started with tracing has opened so far.
size_t updatableOpened(Server& s) { return countOf(s.trace(), " Out of Updateable Connections"); }

// Two updatable clients make the pool grow by one connection each time none is free;
// after both leave, the free pool holds both, and the next two clients open none.
TEST(KmxsrvProgram, PoolGrowsByOneAndKeepsWhatCameBack) {
  ensureTables();
  const TopDirectory topDir;
  ASSERT_TRUE(topDir.made());
  Server s;
  s.start({"-t", "-f", ThrowAwayInstance::shared().database()}, "TESTDB");
  auto opened = [&] { return updatableOpened(s); };
  auto lastFree = [&] {
    const std::string t = s.trace();
    const size_t at = t.rfind("Number of  upDateableConnections = ");
    return at == std::string::npos ? std::string() : t.substr(at + 35, t.find('\n', at) - at - 35);
  };
  const size_t atStart = opened();  // the one opened ahead of the first client
  EXPECT_EQ(atStart, 1u);
  {
    Client a("TESTDB"), b("TESTDB"), c("TESTDB");
    ASSERT_EQ(a.connect(1), 0);  // takes the free one
    EXPECT_EQ(opened(), atStart);
    ASSERT_EQ(b.connect(1), 0);  // none free: one more
    EXPECT_EQ(opened(), atStart + 1);
    ASSERT_EQ(c.connect(1), 0);
    EXPECT_EQ(opened(), atStart + 2);
    EXPECT_EQ(a.disconnect(), 0);
    EXPECT_EQ(lastFree(), "1");
    EXPECT_EQ(b.disconnect(), 0);
    EXPECT_EQ(lastFree(), "2");
    EXPECT_EQ(c.disconnect(), 0);
    EXPECT_EQ(lastFree(), "3");
  }
  Client d("TESTDB"), e("TESTDB");
  ASSERT_EQ(d.connect(1), 0);
  ASSERT_EQ(e.connect(1), 0);
  EXPECT_EQ(opened(), atStart + 2);  // both came from the free pool
  EXPECT_EQ(d.disconnect(), 0);
  EXPECT_EQ(e.disconnect(), 0);
}

// Read-only clients get connections of their own up to the cap and share beyond it; a
// shared connection is committed and reset only when its last user leaves, and idle ones
// above the floor close like updatable ones.
TEST(KmxsrvProgram, ReadOnlyPoolSharesBeyondTheCapAndTheLastUserCommits) {
  ensureTables();
  const TopDirectory topDir;
  ASSERT_TRUE(topDir.made());
  const Settings settings{{"KMXSRV_POOLMAX", "2"}, {"KMXSRV_POOLIDLE", "1"}, {"KMXSRV_POOLMIN", "0"}};
  Server s;
  s.start({"-t", "-f", ThrowAwayInstance::shared().database()}, "TESTDB");
  auto lastUserLeft = [&] { return countOf(s.trace(), "the last user of a read-only connection left"); };
  {
    Client a("TESTDB"), b("TESTDB"), c("TESTDB");
    ASSERT_EQ(a.connect(0), 0);
    ASSERT_EQ(b.connect(0), 0);
    const std::string pa = scalarThrough(a, "SELECT pg_backend_pid()");
    const std::string pb = scalarThrough(b, "SELECT pg_backend_pid()");
    EXPECT_NE(pa, pb) << "below the cap each reader has a connection of its own";
    // Over the cap the third shares one of them.
    ASSERT_EQ(c.connect(0), 0);
    const std::string pc = scalarThrough(c, "SELECT pg_backend_pid()");
    ASSERT_TRUE(pc == pa || pc == pb) << pc;
    Client& partner = pc == pa ? a : b;
    Client& alone = pc == pa ? b : a;
    // The other user of the shared connection leaves: c's prepared statement lives on.
    long st = c.allocate();
    char buf[16] = {0};
    int32_t len = 0;
    Column col(1, SQL_C_CHAR, buf, sizeof buf, &len);
    ASSERT_EQ(c.prepare(st, "SELECT SIZE FROM TSIZE WHERE PK = 8"), 0);
    ASSERT_EQ(c.bindColumn(st, col), 0);
    const size_t before = lastUserLeft();
    EXPECT_EQ(partner.disconnect(), 0);
    EXPECT_EQ(lastUserLeft(), before) << "a connection with a user left was committed and reset";
    ASSERT_EQ(c.execute(st, {}), 0);
    ASSERT_EQ(c.fetch(st, {&col}), 0);
    EXPECT_STREQ(buf, "815");
    EXPECT_EQ(c.disconnect(), 0);
    EXPECT_EQ(lastUserLeft(), before + 1);
    EXPECT_EQ(alone.disconnect(), 0);
    EXPECT_EQ(lastUserLeft(), before + 2);
    EXPECT_EQ(countOf(s.trace(), "could not be reset"), 0u) << "a read-only session was not reset";
  }
  // Idle read-only connections above the floor (here none) close after the idle time: the
  // first connection of the server stays.
  bool shrunk = false;
  for (int i = 0; i < 300 && !shrunk; ++i) {
    shrunk = readOnlySessions() == 1;
    if (!shrunk) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(shrunk);
  Client d("TESTDB");
  ASSERT_EQ(d.connect(0), 0);
  EXPECT_EQ(scalarThrough(d, "SELECT SIZE FROM TSIZE WHERE PK = 7"), "4711");
  EXPECT_EQ(d.disconnect(), 0);
}

// Eight readers at once each run on a connection of their own, so that none waits for
// another's call.
TEST_F(Kmxsrv, EightReadersGetEightConnections) {
  constexpr int kReaders = 8;
  Barrier connected(kReaders);
  std::mutex mu;
  std::set<std::string> pids;
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&] {
      Client c(pipe());
      const long rc = c.connect(0);
      const std::string pid = rc == 0 ? scalarThrough(c, "SELECT pg_backend_pid()") : "failed";
      {
        std::lock_guard<std::mutex> g(mu);
        pids.insert(pid);
      }
      connected.arrive();  // all readers hold their connection now
      EXPECT_EQ(c.disconnect(), 0);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(pids.size(), static_cast<size_t>(kReaders));
  EXPECT_EQ(pids.count("failed"), 0u);
}

// A caught signal ends the server with exit code 1 and removes its server file.
TEST(KmxsrvProgram, SignalEndsWithOneAndRemovesTheServerFile) {
  ensureTables();
  const TopDirectory topDir;
  ASSERT_TRUE(topDir.made());
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGABRT}) {
    Server s;
    s.start({ThrowAwayInstance::shared().database()}, "TESTDB");
    ASSERT_TRUE(comesToExist(topDir.path() + "/TESTDB")) << sig;
    Client c("TESTDB");
    ASSERT_EQ(c.connect(0), 0);  // a client being served does not keep it from ending
    ASSERT_EQ(::kill(s.pid(), sig), 0);
    EXPECT_EQ(s.wait(), 1) << sig;
    EXPECT_FALSE(exists(topDir.path() + "/TESTDB")) << sig;
  }
}

// The stop signals end the server within a second also when its parent started it with them
// blocked or ignored (both survive exec), while a client is being served.
TEST(KmxsrvProgram, StopSignalEndsServerStartedWithItBlockedOrIgnored) {
  ensureTables();
  const TopDirectory topDir;
  ASSERT_TRUE(topDir.made());
  for (auto how : {KmxsrvProcess::Inherit::blocked, KmxsrvProcess::Inherit::ignored}) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE("signal " + std::to_string(sig) +
                   (how == KmxsrvProcess::Inherit::blocked ? " blocked" : " ignored"));
      Server s;
      s.start({ThrowAwayInstance::shared().database()}, "TESTDB", {SIGTERM, SIGINT, SIGHUP}, how);
      Client c("TESTDB");
      ASSERT_EQ(c.connect(0), 0);
      ASSERT_EQ(::kill(s.pid(), sig), 0);
      EXPECT_EQ(s.wait(std::chrono::seconds(1)), 1);
      EXPECT_FALSE(exists(topDir.path() + "/TESTDB"));
    }
  }
}

// A pooled connection goes to the next client in the state it was opened in, also when the
// client that gave it back keeps its pipe open.
TEST(KmxsrvProgram, PooledConnectionComesBackClean) {
  ensureTables();
  const TopDirectory topDir;
  ASSERT_TRUE(topDir.made());
  const Settings settings{{"KMXSRV_POOLMAX", "1"}};  // the next client gets the same connection
  Server s;
  s.start({ThrowAwayInstance::shared().database()}, "TESTDB");
  // a's pipe stays open after its DISCONNECT, as a kept pipe of the query procedures does.
  Client a("TESTDB");
  {
    ASSERT_EQ(a.connect(1), 0);
    // A time limit that no statement here reaches: the first client's own statements must not
    // time out on a loaded machine; what counts is that the next client does not inherit it.
    for (const char* sql : {"SET ROLE \"TAVOSYS\"", "SET statement_timeout = 1234567",
                            "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY"}) {
      long st = a.allocate();
      EXPECT_EQ(a.execDirect(st, sql), 0) << sql;
    }
    EXPECT_EQ(a.transact(0), 0);  // committed: the settings outlive the transaction
    EXPECT_EQ(scalarThrough(a, "SELECT CURRENT_ROLE FROM SYSKTX.SYSDUMMY1"), "TAVOSYS");
    EXPECT_EQ(a.disconnect(), 0);
  }
  Client b("TESTDB");
  ASSERT_EQ(b.connect(1), 0);
  EXPECT_EQ(scalarThrough(b, "SELECT CURRENT_ROLE FROM SYSKTX.SYSDUMMY1"), "KMXSRV");
  EXPECT_EQ(scalarThrough(b, "SELECT current_setting('statement_timeout') FROM SYSKTX.SYSDUMMY1"), "0");
  long st = b.allocate();
  EXPECT_EQ(b.execDirect(st, "INSERT INTO TWORK VALUES (7300, 1, 'clean')"), 0);
  EXPECT_EQ(b.transact(0), 0);
  EXPECT_EQ(b.disconnect(), 0);
  Connection check;
  EXPECT_EQ(check.scalar("SELECT count(*) FROM TWORK WHERE TAG = 7300"), "1");
  // The open pipe connects again and gets the one connection as clean as b got it.
  ASSERT_EQ(a.connect(1), 0);
  EXPECT_EQ(scalarThrough(a, "SELECT CURRENT_ROLE FROM SYSKTX.SYSDUMMY1"), "KMXSRV");
  EXPECT_EQ(a.disconnect(), 0);
}

// DISCONNECT is answered before the connection's work is rolled back and its session reset, yet
// the next client gets the connection only once both are done, and the pool opens no other one
// for it meanwhile: clients one after another, each connecting as soon as the one before was
// answered, all run on the one connection, and none finds what the one before left (a row never
// committed, a session lock, a setting).
TEST(KmxsrvProgram, DisconnectAnsweredFirstStillHandsTheConnectionOnClean) {
  ensureTables();
  const TopDirectory topDir;
  ASSERT_TRUE(topDir.made());
  Server s;
  s.start({"-t", "-f", ThrowAwayInstance::shared().database()}, "TESTDB");
  const size_t atStart = updatableOpened(s);
  Connection check;
  std::string first;
  // Every client's pipe is set up ahead, so that its CONNECT follows the answer to the one
  // before at once.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 10; ++i) clients.push_back(std::make_unique<Client>("TESTDB"));
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    Client& c = *clients[static_cast<size_t>(i)];
    ASSERT_EQ(c.connect(1), 0);
    const std::string pid = scalarThrough(c, "SELECT pg_backend_pid() FROM SYSKTX.SYSDUMMY1");
    if (i == 0) first = pid;
    EXPECT_EQ(pid, first);
    EXPECT_EQ(scalarThrough(c, "SELECT count(*) FROM TWORK WHERE TAG = 7400"), "0");
    EXPECT_EQ(scalarThrough(c, "SELECT current_setting('statement_timeout') FROM SYSKTX.SYSDUMMY1"), "0");
    EXPECT_EQ(check.scalar("SELECT CASE WHEN pg_try_advisory_lock(7400) THEN 'free' ELSE 'held' END"),
              "free");
    check.execOk("SELECT pg_advisory_unlock(7400)");
    long st = c.allocate();
    for (const char* sql :
         {"SELECT pg_advisory_lock(7400) FROM SYSKTX.SYSDUMMY1",
          "INSERT INTO TWORK VALUES (7400, 1, 'never committed')", "SET statement_timeout = 1234567"})
      EXPECT_EQ(c.execDirect(st, sql), 0) << sql;
    EXPECT_EQ(c.disconnect(), 0);
  }
  EXPECT_EQ(updatableOpened(s), atStart) << "a client was given another connection while one came back";
  EXPECT_EQ(check.scalar("SELECT count(*) FROM TWORK WHERE TAG = 7400"), "0");
}

// The pool keeps its connection's own prepared statements for the next client, but never one a
// client made: a client that drops the statement the server prepared for a text and prepares
// another under its name leaves nothing of it to the next client that prepares the same text.
TEST(KmxsrvProgram, NextClientNeverRunsAStatementAClientPreparedUnderTheServersName) {
  ensureTables();
  const TopDirectory topDir;
  ASSERT_TRUE(topDir.made());
  const Settings settings{{"KMXSRV_POOLMAX", "1"}};  // the next client gets the same connection
  Server s;
  s.start({ThrowAwayInstance::shared().database()}, "TESTDB");
  const std::string text = "SELECT SIZE FROM TSIZE WHERE PK = 8";
  auto prepareAndFetch = [&](Client& c, long st) {
    char buf[16] = {0};
    int32_t len = 0;
    Column col(1, SQL_C_CHAR, buf, sizeof buf, &len);
    EXPECT_EQ(c.prepare(st, text), 0);
    EXPECT_EQ(c.bindColumn(st, col), 0);
    EXPECT_EQ(c.execute(st, {}), 0) << c.error(st).message;
    EXPECT_EQ(c.fetch(st, {&col}), 0);
    return std::string(buf);
  };
  Client a("TESTDB");
  ASSERT_EQ(a.connect(1), 0);
  EXPECT_EQ(prepareAndFetch(a, a.allocate()), "815");
  const std::string name = scalarThrough(a, "SELECT name FROM pg_prepared_statements WHERE NOT from_sql");
  ASSERT_EQ(name.rfind("rql_", 0), 0u) << name;
  long st = a.allocate();
  EXPECT_EQ(a.execDirect(st, "DEALLOCATE " + name), 0);
  EXPECT_EQ(a.execDirect(st, "PREPARE " + name + " AS SELECT '666' FROM SYSKTX.SYSDUMMY1"), 0);
  EXPECT_EQ(a.transact(0), 0);
  EXPECT_EQ(a.disconnect(), 0);
  Client b("TESTDB");
  ASSERT_EQ(b.connect(1), 0);
  EXPECT_EQ(prepareAndFetch(b, b.allocate()), "815");
  EXPECT_EQ(scalarThrough(b, "SELECT count(*) FROM pg_prepared_statements WHERE from_sql"), "0");
  EXPECT_EQ(b.disconnect(), 0);
}

// Readers that share the read-only connection beyond the pool's cap each get the session as it
// was opened, however another reader's statement changed it: spellings the statement filter
// cannot know (a Unicode-escaped name, a view, a function) as well as the ones it refuses.
TEST(KmxsrvProgram, SharedReadOnlySessionIsUnchangeableWhateverTheSpelling) {
  ensureTables();
  const TopDirectory topDir;
  ASSERT_TRUE(topDir.made());
  Connection setup;
  setup.execOk(
      "CREATE OR REPLACE VIEW public.kmxsetter AS SELECT pg_catalog.set_config('search_path', "
      "'kmxevil', false) AS v");
  setup.execOk(
      "CREATE OR REPLACE FUNCTION public.kmxsetpath() RETURNS text LANGUAGE sql AS "
      "$$ SELECT pg_catalog.set_config('search_path', 'kmxevil', false) $$");
  setup.execOk("GRANT SELECT ON public.kmxsetter TO PUBLIC");
  const Settings settings{{"KMXSRV_POOLMAX", "1"}};  // the second reader shares the first's connection
  Server s;
  s.start({ThrowAwayInstance::shared().database()}, "TESTDB");
  Client a("TESTDB");
  ASSERT_EQ(a.connect(0), 0);
  Client b("TESTDB");
  ASSERT_EQ(b.connect(0), 0);
  const std::string probe = "SELECT current_setting('search_path') FROM SYSKTX.SYSDUMMY1";
  const std::string clean = scalarThrough(b, probe);
  ASSERT_EQ(clean.find("kmxevil"), std::string::npos) << clean;
  const char* const spellings[] = {
      "SELECT U&\"set\\005fconfig\"('search_path', 'kmxevil', false) FROM SYSKTX.SYSDUMMY1",
      "SELECT \"set_config\"('search_path', 'kmxevil', false) FROM SYSKTX.SYSDUMMY1",
      "SELECT pg_catalog . set_config('search_path', 'kmxevil', false) FROM SYSKTX.SYSDUMMY1",
      "SELECT V FROM PUBLIC.KMXSETTER",
      "SELECT PUBLIC.KMXSETPATH() FROM SYSKTX.SYSDUMMY1",
  };
  for (const char* sql : spellings) {
    long st = a.allocate();
    a.execDirect(st, sql);  // refused by the filter, or run: either way nothing stays
    EXPECT_EQ(scalarThrough(b, probe), clean) << sql;
    EXPECT_EQ(scalarThrough(a, probe), clean) << sql;
  }
  EXPECT_EQ(scalarThrough(b, "SELECT current_setting('transaction_read_only') FROM SYSKTX.SYSDUMMY1"), "on");
  EXPECT_EQ(a.disconnect(), 0);
  EXPECT_EQ(b.disconnect(), 0);
  setup.execOk("DROP VIEW public.kmxsetter");
  setup.execOk("DROP FUNCTION public.kmxsetpath()");
}

// A restart of the database server while kmxsrv runs costs no request that never reached it:
// clients connected across the restart (with statements prepared before it) and a new client
// on a connection that waited in the pool all get their answers, each renewed connection with
// its settings. Only a unit of work that was open goes with the old connection (the test above).
TEST(KmxsrvProgram, DatabaseRestartCostsNoRequestThatNeverReachedIt) {
  ensureTables();
  const TopDirectory topDir;
  ASSERT_TRUE(topDir.made());
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  const Settings settings{{"KMXSRV_POOLMIN", "2"}, {"KMXSRV_POOLIDLE", "600"}};
  Server s;
  s.start({inst.database()}, "TESTDB");
  Client ro("TESTDB"), up("TESTDB");
  ASSERT_EQ(ro.connect(0), 0);
  ASSERT_EQ(up.connect(1), 0);
  {  // one more updatable connection, back in the pool when its client leaves
    Client pooled("TESTDB");
    ASSERT_EQ(pooled.connect(1), 0);
    long st = pooled.allocate();
    ASSERT_EQ(pooled.execDirect(st, "SELECT SIZE FROM TSIZE WHERE PK = 7"), 0);
    EXPECT_EQ(pooled.disconnect(), 0);
  }
  long rst = ro.allocate();
  char buf[16] = {0};
  int32_t len = 0;
  Column col(1, SQL_C_CHAR, buf, sizeof buf, &len);
  ASSERT_EQ(ro.prepare(rst, "SELECT SIZE FROM TSIZE WHERE PK = 7"), 0);
  ASSERT_EQ(ro.bindColumn(rst, col), 0);
  long ust = up.allocate();
  ASSERT_EQ(up.execDirect(ust, "INSERT INTO TWORK VALUES (4100, 1, 'before the restart')"), 0);
  ASSERT_EQ(up.transact(0), 0);

  ASSERT_EQ(inst.rql({"instance", "stop", inst.name()}).status, 0);
  ASSERT_EQ(inst.rql({"instance", "start", inst.name()}).status, 0);

  // The statement prepared before the restart runs, its column still bound.
  ASSERT_EQ(ro.execute(rst, {}), 0) << ro.error(rst).message;
  ASSERT_EQ(ro.fetch(rst, {&col}), 0);
  EXPECT_STREQ(buf, "4711");
  EXPECT_EQ(ro.execDirect(rst, "INSERT INTO TWORK VALUES (4100, 9, 'read-only')"), -1);  // still read-only
  // The updatable client had no open unit: its statement runs on the renewed connection.
  ASSERT_EQ(up.execDirect(ust, "INSERT INTO TWORK VALUES (4100, 2, 'after the restart')"), 0)
      << up.error(ust).message;
  ASSERT_EQ(up.transact(0), 0);
  // A new client on the connection that waited in the pool.
  Client late("TESTDB");
  ASSERT_EQ(late.connect(1), 0);
  long arc = 0;
  long lst = late.allocate(&arc);
  ASSERT_EQ(arc, 0);
  ASSERT_EQ(late.execDirect(lst, "INSERT INTO TWORK VALUES (4100, 3, 'new client')"), 0)
      << late.error(lst).message;
  ASSERT_EQ(late.transact(0), 0);
  EXPECT_EQ(scalarThrough(late, "SELECT current_setting('lock_timeout') FROM SYSKTX.SYSDUMMY1"), "30s");
  EXPECT_EQ(late.disconnect(), 0);
  EXPECT_EQ(up.disconnect(), 0);
  EXPECT_EQ(ro.disconnect(), 0);
  Connection check;
  EXPECT_EQ(check.scalar("SELECT count(*) FROM TWORK WHERE TAG = 4100"), "3");
  EXPECT_TRUE(s.running());
  s.stop();
}

// Sends a header that announces a payload of length and then the first sent bytes of it.
kmx::os::Socket partialPacket(const std::string& socketPath, uint32_t length, size_t sent) {
  int err = 0;
  kmx::os::Socket raw = kmx::os::unixConnect(socketPath, &err);
  if (!raw.valid()) return raw;
  CommHeader h;
  h.code = PREPARE;
  h.length = length;
  std::vector<unsigned char> bytes(kCommHeaderSize + sent, 'x');
  h.encode(bytes.data());
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t k = kmx::os::sendSome(raw, bytes.data() + done, bytes.size() - done, &err);
    if (k <= 0) break;
    done += static_cast<size_t>(k);
  }
  return raw;
}

std::string socketOf(const std::string& pipeName) {
  ConnectionNamedPipe p(IString(pipeName.c_str()), 0);
  return p.socketPath();
}

// What a client gets from the server on a pipe: 0 a TIMESTAMP reply, 1 cannot connect,
// 2 connected but closed without a reply.
int tryTimestampOn(const std::string& pipeName) {
  std::unique_ptr<::Connection> c(::Connection::newClient(IString(pipeName.c_str())));
  if (c->connect() != 0) return 1;
  if (c->send(new CommPacket(TIMESTAMP, 4096)) != 0) return 2;
  std::unique_ptr<CommPacket> r(c->receive());
  return r ? 0 : 2;
}

TEST(KmxsrvProgram, ClientsOverTheLimitAreClosedAtOnceAndHalfSentPacketsTimeOut) {
  ensureTables();
  const TopDirectory topDir;
  ASSERT_TRUE(topDir.made());
  const Settings settings{{"KMXSRV_MAXCLIENTS", "4"}, {"KMXSRV_PACKETTIME", "5"}};
  Server s;
  s.start({ThrowAwayInstance::shared().database()}, "TESTDB");
  std::vector<std::unique_ptr<Client>> served;
  for (int i = 0; i < 3; ++i) {
    served.emplace_back(new Client("TESTDB"));
    EXPECT_GT(served.back()->timestamp(), 0);
  }
  // The fourth sends half a packet and stops.
  kmx::os::Socket half = partialPacket(socketOf("TESTDB"), 1 << 20, 100);
  ASSERT_TRUE(half.valid());
  // A fifth is closed at once, never queued behind the others.
  EXPECT_EQ(tryTimestampOn("TESTDB"), 2);
  for (auto& c : served) EXPECT_GT(c->timestamp(), 0);  // those served are served on
  // The half-sent packet is dropped after its time, which frees its place.
  bool placed = false;
  for (int i = 0; i < 300 && !placed; ++i) {
    placed = tryTimestampOn("TESTDB") == 0;
    if (!placed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(placed);
  char b;
  int err = 0;
  // The server closed it: an end of file, or a reset when the close found the rest of the
  // client's bytes unread.
  const ssize_t got = kmx::os::recvSome(half, &b, 1, &err);
  EXPECT_TRUE(got == 0 || (got < 0 && err == ECONNRESET)) << got << " " << err;
}

// Resident memory of a process in KiB: the current ("VmRSS:") or the peak ("VmHWM:").
long residentKb(pid_t pid, const char* field) {
  const std::string st = fileText("/proc/" + std::to_string(pid) + "/status");
  const size_t at = st.find(field);
  return at == std::string::npos ? -1L : std::stol(st.substr(at + std::strlen(field)));
}

// Forty clients that each announce a payload of 64 MiB less one byte and send as much of
// it as the server takes hold the server to a bounded amount of memory.
TEST(KmxsrvProgram, PartialPacketsHoldTheServerToBoundedMemory) {
  ensureTables();
  const TopDirectory topDir;
  ASSERT_TRUE(topDir.made());
  const Settings settings{{"KMXSRV_PACKETTIME", "3"}};
  Server s;
  s.start({ThrowAwayInstance::shared().database()}, "TESTDB");
  {
    Client warm("TESTDB");
    ASSERT_EQ(warm.connect(0), 0);
    EXPECT_EQ(scalarThrough(warm, "SELECT SIZE FROM TSIZE WHERE PK = 7"), "4711");
  }
  const long idle = residentKb(s.pid(), "VmRSS:");
  ASSERT_GT(idle, 0);
  const std::string path = socketOf("TESTDB");
  const std::vector<unsigned char> payload(kCommMaxPayload - 1, 'x');
  std::vector<std::thread> senders;
  for (int i = 0; i < 40; ++i) {
    senders.emplace_back([&] {
      int err = 0;
      kmx::os::Socket raw = kmx::os::unixConnect(path, &err);
      if (!raw.valid()) return;
      CommHeader h;
      h.code = PREPARE;
      h.length = kCommMaxPayload - 1;
      unsigned char head[kCommHeaderSize];
      h.encode(head);
      kmx::os::sendSome(raw, head, sizeof head, &err);
      size_t done = 0;
      while (done < payload.size()) {  // ends when the server drops the connection
        ssize_t k = kmx::os::sendSome(raw, payload.data() + done, payload.size() - done, &err);
        if (k <= 0) break;
        done += static_cast<size_t>(k);
      }
    });
  }
  for (auto& t : senders) t.join();
  const long peak = residentKb(s.pid(), "VmHWM:");
  RecordProperty("idle_rss_kib", std::to_string(idle));
  RecordProperty("peak_rss_kib", std::to_string(peak));
#if !defined(__SANITIZE_ADDRESS__)
  // (An address-sanitizer build keeps freed memory in quarantine: its peak says nothing.)
  EXPECT_LT((peak - idle) * 1024L, 100L * 1000 * 1000) << "idle " << idle << " KiB, peak " << peak << " KiB";
  // What the dropped packets held goes back to the system, not into the allocator's keeping:
  // the resident size comes back near the idle one once the server has dropped them all.
  long now = residentKb(s.pid(), "VmRSS:");
  for (int i = 0; i < 300 && (now - idle) * 1024L >= 24L * 1000 * 1000; ++i) {
    std::this_thread::sleep_for(100ms);
    now = residentKb(s.pid(), "VmRSS:");
  }
  RecordProperty("after_rss_kib", std::to_string(now));
  EXPECT_LT((now - idle) * 1024L, 24L * 1000 * 1000) << "idle " << idle << " KiB, after " << now << " KiB";
#endif
  ASSERT_TRUE(s.running()) << "kmxsrv ended with " << s.wait(0s);
  Client after("TESTDB");
  EXPECT_GT(after.timestamp(), 0);
}

// ---- a second account ---------------------------------------------------------------------------

// What a client of the account running it gets from the server (see tryTimestampOn).
int tryTimestamp() { return tryTimestampOn("TESTDB"); }

TEST(KmxsrvProgram, OnlyTheOwnerAndTheDatabaseServersAccountReachThePipe) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  ensureTables();
  const TopDirectory topDir;
  ASSERT_TRUE(topDir.made());
  Server s;
  s.start({ThrowAwayInstance::shared().database()}, "TESTDB");
  TestAccount user("kp" + std::to_string(::getpid() % 100000));
  ASSERT_TRUE(user.made());
  // An ordinary database user of the instance cannot reach the pipe.
  CommandResult added = ThrowAwayInstance::shared().rql({"user", "add", user.name()});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(runAs(user.name(), tryTimestamp), 1);
  // Given the directory's group, it reaches the socket, but the server closes it at once.
  struct stat dir;
  ASSERT_EQ(::stat(socketOf("TESTDB").substr(0, socketOf("TESTDB").rfind('/')).c_str(), &dir), 0);
  struct group* g = ::getgrgid(dir.st_gid);
  ASSERT_NE(g, nullptr);
  // The instance's own pipe group, which holds the owner and no one else.
  EXPECT_EQ(std::string(g->gr_name), kmx::os::instancePipeGroup(ThrowAwayInstance::shared().name()));
  std::vector<std::string> members;
  for (char** m = g->gr_mem; m && *m; ++m) members.emplace_back(*m);
  EXPECT_EQ(members, std::vector<std::string>{ThrowAwayInstance::shared().owner()});
  ASSERT_EQ(runCommand("/usr/sbin/usermod", {"--append", "--groups", g->gr_name, user.name()}).status, 0);
  EXPECT_EQ(runAs(user.name(), tryTimestamp), 2);
  // The owner's account is served.
  EXPECT_EQ(runAs(ThrowAwayInstance::shared().owner(), tryTimestamp), 0);
  Client root("TESTDB");
  EXPECT_GT(root.timestamp(), 0);
}

// A pipe directory that another account made first is refused, with a message that
// names it and says why; the server does not listen in it.
TEST(KmxsrvProgram, PipeDirectorySquattedByAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  ensureTables();
  const TopDirectory topDir;
  ASSERT_TRUE(topDir.made());
  TestAccount squatter("kmxsquat" + std::to_string(::getpid() % 100000));
  ASSERT_TRUE(squatter.made());
  const std::string sock = socketOf("TESTDB");
  const std::string dir = sock.substr(0, sock.rfind('/'));
  const std::string aside = dir + ".aside";
  const bool had = exists(dir);
  if (had) {
    ASSERT_EQ(::rename(dir.c_str(), aside.c_str()), 0);
  }
  // TAVOSYS is open to every account, like /tmp: the other account takes the name first.
  EXPECT_EQ(runAs(squatter.name(), [&] { return ::mkdir(dir.c_str(), 02770) == 0 ? 0 : 1; }), 0);
  CommandResult r = runCommand(kmxsrvProgram(), {ThrowAwayInstance::shared().database()});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(dir), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("belongs to the account \"" + squatter.name() + "\""), std::string::npos) << r.err;
  EXPECT_FALSE(exists(sock));
  runCommand("/bin/rm", {"-rf", dir});
  if (had) ::rename(aside.c_str(), dir.c_str());
}

// KMXPIPEROOT of this process names another directory for the length of a test.
class PipeRootSetting {
 public:
  explicit PipeRootSetting(const std::string& root) {
    if (const char* old = std::getenv("KMXPIPEROOT")) {
      had_ = true;
      old_ = old;
    }
    ::setenv("KMXPIPEROOT", root.c_str(), 1);
  }
  ~PipeRootSetting() {
    if (had_)
      ::setenv("KMXPIPEROOT", old_.c_str(), 1);
    else
      ::unsetenv("KMXPIPEROOT");
  }

 private:
  bool had_ = false;
  std::string old_;
};

// A pipe root that another account made first (mode 1777, as anyone may under /tmp) is
// refused: its owner could move TAVOSYS aside and put a socket of its own in its place.
TEST(KmxsrvProgram, PipeRootSquattedByAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  ensureTables();
  const TopDirectory topDir;
  ASSERT_TRUE(topDir.made());
  TestAccount squatter("kmxroot" + std::to_string(::getpid() % 100000));
  ASSERT_TRUE(squatter.made());
  const std::string root = "/tmp/kmxsquatroot." + std::to_string(::getpid());
  runCommand("/bin/rm", {"-rf", root});
  EXPECT_EQ(
      runAs(squatter.name(),
            [&] { return ::mkdir(root.c_str(), 0700) == 0 && ::chmod(root.c_str(), 01777) == 0 ? 0 : 1; }),
      0);
  {
    const PipeRootSetting setting(root);
    // Bounded: a server that took the root would listen until stopped.
    CommandResult r =
        runCommand("/usr/bin/timeout", {"120", kmxsrvProgram(), ThrowAwayInstance::shared().database()});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("\"" + root + "\" belongs to the account \"" + squatter.name() + "\""),
              std::string::npos)
        << r.err;
  }
  EXPECT_FALSE(exists(root + "/TAVOSYS"));
  runCommand("/bin/rm", {"-rf", root});
}

// A socket that another account put at a pipe's name (in a pipe root of its own) gets none of
// a client's bytes: the client checks the server's account before it sends, and refuses with
// 2002 and a message that names the account.
TEST(KmxsrvProgram, ClientRefusesAServerOfAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  TestAccount faker("kmxfake" + std::to_string(::getpid() % 100000));
  ASSERT_TRUE(faker.made());
  struct passwd* pw = ::getpwnam(faker.name().c_str());
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const std::string root = "/tmp/kmxfakeroot." + std::to_string(::getpid());
  runCommand("/bin/rm", {"-rf", root});
  const PipeRootSetting setting(root);
  const std::string sock = socketOf("TESTDB");
  ASSERT_EQ(sock.rfind(root + "/", 0), 0u) << sock;
  // Everything the child needs is made before the fork: it only makes plain system calls.
  std::vector<std::string> dirs = {root, root + "/TAVOSYS", sock.substr(0, sock.rfind('/'))};
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof sa.sun_path);
  std::memcpy(sa.sun_path, sock.data(), sock.size());
  int ready[2], result[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(120);  // a parent that never connects does not keep it
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(125);
    for (const std::string& d : dirs)
      if (::mkdir(d.c_str(), 0777) != 0 || ::chmod(d.c_str(), 01777) != 0) _exit(124);
    const int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::chmod(sa.sun_path, 0777) != 0 || ::listen(l, 4) != 0)
      _exit(123);
    (void)!::write(ready[1], "r", 1);
    const int a = ::accept(l, nullptr, nullptr);
    long got = 0;
    char buf[4096];
    for (ssize_t n; a >= 0 && (n = ::read(a, buf, sizeof buf)) > 0;) got += n;
    (void)!::write(result[1], &got, sizeof got);
    _exit(0);
  }
  ::close(ready[1]);
  ::close(result[1]);
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1) << "the other account's server did not start";
  {
    std::unique_ptr<::Connection> c(::Connection::newClient(IString("TESTDB")));
    EXPECT_EQ(c->connect(), 2002);
    const std::string why = static_cast<ConnectionNamedPipe*>(c.get())->refusal();
    EXPECT_NE(why.find("\"" + faker.name() + "\""), std::string::npos) << why;
    EXPECT_NE(c->send(new CommPacket(TIMESTAMP, 4096)), 0);  // nothing goes out on it
  }
  long got = -1;
  EXPECT_EQ(::read(result[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(got, 0) << "the other account's server received bytes";
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  ::close(ready[0]);
  ::close(result[0]);
  runCommand("/bin/rm", {"-rf", root});
}

}  // namespace
}  // namespace kmx::rql::test
