// db_connection_test.cpp: DBConnection and ZVSqlStatement on a real instance: the first
// connection of a process is the read-only one, later ones are updatable; what each sees
// of the other's work; the lock timeout; database information; the node-group query with
// names that must stay names; statement binding, files and diagnostics.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "db_connection.h"
#include "rql_fixture.h"

namespace kmx::rql::test {
namespace {

std::string count(DBConnection& c, const std::string& where) {
  ZVSqlStatement s(&c);
  char buf[32] = {0};
  int32_t len = sizeof buf;
  EXPECT_EQ(s.prepare(IString(("SELECT count(*) FROM DBCT " + where).c_str())), 0);
  EXPECT_EQ(s.bindColumn(1, buf, &len), 0);
  EXPECT_EQ(s.execute(), 0);
  EXPECT_EQ(s.fetch(), 0);
  return buf;
}

class DbConnection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    {
      Connection setup;
      setup.execOk("CREATE SCHEMA KMXT");
      setup.execOk("CREATE TABLE KMXT.NGT (A INTEGER)");
      setup.execOk("CREATE TABLE DBCT (ID INTEGER, NOTE VARCHAR(20), DATA BLOB(1M))");
      setup.execOk("INSERT INTO DBCT VALUES (1, 'one', CAST('\\x0102030405' AS bytea))");
    }
    DBConnection::setLockTimeout(1);
    const IString db(ThrowAwayInstance::shared().database().c_str());
    readOnly_ = new DBConnection(db, IString("USER"));
    updatable_ = new DBConnection(db, IString("USER"));
    second_ = new DBConnection(db, IString("USER"));
  }
  static void TearDownTestSuite() {
    delete second_;
    delete updatable_;
    delete readOnly_;
  }
  static DBConnection* readOnly_;
  static DBConnection* updatable_;
  static DBConnection* second_;
};
DBConnection* DbConnection::readOnly_ = nullptr;
DBConnection* DbConnection::updatable_ = nullptr;
DBConnection* DbConnection::second_ = nullptr;

TEST_F(DbConnection, FirstIsReadOnlyLaterOnesUpdatable) {
  ASSERT_EQ(readOnly_->rc(), 0);
  ASSERT_EQ(updatable_->rc(), 0);
  EXPECT_EQ(readOnly_->isReadOnly(), 1);
  EXPECT_EQ(readOnly_->AutoCommitOff(), 0);
  EXPECT_EQ(updatable_->isReadOnly(), 0);
  EXPECT_EQ(updatable_->AutoCommitOff(), 1);
  EXPECT_EQ(readOnly_->getDatabaseInfo(SQL_DATABASE_NAME), IString("TESTDB"));
  EXPECT_FALSE(updatable_->getDatabaseInfo(SQL_USER_NAME).empty());
  EXPECT_TRUE(readOnly_->getDatabaseInfo(999).empty());
}

TEST_F(DbConnection, ReadOnlyRefusesWritesAndSeesOnlyCommittedRows) {
  ZVSqlStatement w(readOnly_);
  EXPECT_EQ(w.executeDirect(IString("INSERT INTO DBCT (ID) VALUES (99)")), -1);
  IString msg;
  EXPECT_EQ(w.getError(msg), 0);
  EXPECT_EQ(std::string(w.sqlState()).substr(0, 2), "25") << msg.str();

  ZVSqlStatement ins(updatable_);
  ASSERT_EQ(ins.executeDirect(IString("INSERT INTO DBCT (ID, NOTE) VALUES (2, 'pending')")), 0);
  // Read-uncommitted runs as read-committed: the reader does not see the pending row.
  EXPECT_EQ(count(*readOnly_, "WHERE ID = 2"), "0");
  EXPECT_EQ(count(*updatable_, "WHERE ID = 2"), "1");
  updatable_->rollBack();
  EXPECT_EQ(count(*updatable_, "WHERE ID = 2"), "0");
  readOnly_->rollBack();  // does nothing on the read-only connection
  EXPECT_EQ(readOnly_->rc(), 0);
}

TEST_F(DbConnection, LockWaitEndsWithMinus911) {
  ZVSqlStatement a(updatable_);
  ASSERT_EQ(a.executeDirect(IString("UPDATE DBCT SET NOTE = 'a' WHERE ID = 1")), 0);
  ZVSqlStatement b(second_);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(b.executeDirect(IString("UPDATE DBCT SET NOTE = 'b' WHERE ID = 1")), -1);
  auto waited = std::chrono::steady_clock::now() - t0;
  IString msg;
  b.getError(msg);
  EXPECT_EQ(b.pfNativeError, -911) << msg.str();
  EXPECT_LT(waited, std::chrono::seconds(20));
  updatable_->rollBack();
  second_->rollBack();
}

TEST_F(DbConnection, NodeGroupQueryKeepsNamesAsNames) {
  char ng[19];
  std::memset(ng, 'x', sizeof ng);
  EXPECT_EQ(readOnly_->getNodeGroupForTable("KMXT", "NGT", ng), 0);
  EXPECT_EQ(std::string(ng), "RQLDEFAULTGROUP");
  struct Case {
    const char* schema;
    const char* table;
  } absent[] = {{"KMXT", "NOPE"}, {"KMXT", "NGT' OR '1'='1"}, {"X' OR 'A'='A", "NGT"}};
  for (const Case& c : absent) {
    std::memset(ng, 'x', sizeof ng);
    EXPECT_EQ(readOnly_->getNodeGroupForTable(c.schema, c.table, ng), 100) << c.table;
    EXPECT_EQ(ng[0], 'x');  // untouched
  }
}

TEST_F(DbConnection, StatementBindingsFilesAndDiagnostics) {
  ZVSqlStatement s(readOnly_);
  IString msg("unchanged");
  EXPECT_EQ(s.getError(msg), 100);
  EXPECT_EQ(msg, IString(""));
  // Trailing blanks are part of the text.
  EXPECT_EQ(s.prepare(IString("SELECT ID, NOTE FROM DBCT WHERE ID = ?   ")), 0);
  int32_t id = 1, idLen = 4;
  ASSERT_EQ(s.bindParameter(1, &id, &idLen), 0);
  int32_t outId = 0, outIdLen = 4;
  char note[21] = {0};
  int32_t noteLen = sizeof note;
  ASSERT_EQ(s.bindColumn(1, &outId, &outIdLen), 0);
  ASSERT_EQ(s.bindColumn(2, note, &noteLen), 0);
  ASSERT_EQ(s.execute(), 0);
  ASSERT_EQ(s.fetch(), 0);
  EXPECT_EQ(outId, 1);
  EXPECT_STREQ(note, "one");
  EXPECT_EQ(s.fetch(), 100);
  EXPECT_EQ(s.freeStatement(), 0);
  ASSERT_EQ(s.execute(), 0);  // still prepared and bound
  ASSERT_EQ(s.fetch(), 0);

  // A failing statement's message stays after the record was read.
  ZVSqlStatement bad(readOnly_);
  EXPECT_EQ(bad.executeDirect(IString("SELECT nothing FROM NO_TABLE_HERE")), -1);
  IString first;
  EXPECT_EQ(bad.getError(first), 0);
  EXPECT_NE(first.str().find("no_table_here"), std::string::npos) << first.str();
  IString again;
  EXPECT_EQ(bad.getError(again), 100);
  EXPECT_EQ(again, first);

  // A file-bound column: at most 254 characters of the name, maximum length + 4.
  ZVSqlStatement f(updatable_);
  EXPECT_EQ(f.bindFileToColumn(1, IString(std::string(300, 'n').c_str())), 0);
  EXPECT_EQ(f.len, 254);
  EXPECT_EQ(std::strlen(f.fn), 254u);
  char dir[] = "/tmp/dbconnXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/data.bin";
  ASSERT_EQ(f.prepare(IString("SELECT DATA FROM DBCT WHERE ID = 1")), 0);
  ASSERT_EQ(f.bindFileToColumn(1, IString(path.c_str())), 0);
  ASSERT_EQ(f.execute(), 0);
  ASSERT_EQ(f.fetch(), 0);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), std::string("\x01\x02\x03\x04\x05", 5));
  EXPECT_EQ(f.retLen, 5);
  updatable_->rollBack();
  ::unlink(path.c_str());
  ::rmdir(dir);
}

// The text of the first column of a one-row query.
std::string scalar(DBConnection& c, const char* sql) {
  ZVSqlStatement s(&c);
  char buf[64] = {0};
  int32_t len = sizeof buf;
  EXPECT_EQ(s.executeDirect(IString(sql)), 0) << sql;
  EXPECT_EQ(s.bindColumn(1, buf, &len), 0);
  EXPECT_EQ(s.fetch(), 0);
  return buf;
}

// A copy is the same connection: it sees the original's uncommitted work, compares equal
// in both forms, and the handles are released once, by the last owner.
TEST_F(DbConnection, CopiesShareTheConnectionAndFreeItOnce) {
  ZVSqlStatement ins(updatable_);
  ASSERT_EQ(ins.executeDirect(IString("INSERT INTO DBCT (ID, NOTE) VALUES (3, 'shared')")), 0);
  {
    DBConnection copy(*updatable_);
    DBConnection fromPointer(updatable_);
    EXPECT_TRUE(copy == *updatable_);
    EXPECT_TRUE(copy == updatable_);
    EXPECT_TRUE(fromPointer == copy);
    EXPECT_TRUE(copy != readOnly_);
    EXPECT_TRUE(copy != *readOnly_);
    EXPECT_FALSE(copy == static_cast<const DBConnection*>(nullptr));
    EXPECT_EQ(copy.getDatabaseConnectionHandle(), updatable_->getDatabaseConnectionHandle());
    EXPECT_EQ(count(copy, "WHERE ID = 3"), "1");  // the original's transaction
  }
  // The copies are gone; the original's connection and its work are not.
  EXPECT_EQ(count(*updatable_, "WHERE ID = 3"), "1");
  updatable_->rollBack();
  EXPECT_EQ(count(*updatable_, "WHERE ID = 3"), "0");

  // Assignment lets go of the target's own connection and shares the source's.
  const IString db(ThrowAwayInstance::shared().database().c_str());
  DBConnection target(db, IString("USER"), DBConnection::Kind::updatable);
  ASSERT_EQ(target.rc(), 0);
  const std::string ownPid = scalar(target, "SELECT pg_backend_pid()");
  target = second_;
  EXPECT_TRUE(target == second_);
  EXPECT_EQ(scalar(target, "SELECT pg_backend_pid()"), scalar(*second_, "SELECT pg_backend_pid()"));
  target = *readOnly_;
  EXPECT_TRUE(target == *readOnly_);
  EXPECT_NE(scalar(target, "SELECT pg_backend_pid()"), ownPid);
  Connection check;
  EXPECT_EQ(check.scalar("SELECT count(*) FROM pg_catalog.pg_stat_activity WHERE pid = " + ownPid), "0")
      << "the target's own connection was not closed";
}

// reConnect renews the connection even when it still works, and keeps its kind.
TEST_F(DbConnection, ReConnectRenewsAHealthyConnection) {
  const IString db(ThrowAwayInstance::shared().database().c_str());
  for (DBConnection::Kind kind : {DBConnection::Kind::readOnly, DBConnection::Kind::updatable}) {
    DBConnection c(db, IString("USER"), kind);
    ASSERT_EQ(c.rc(), 0);
    const std::string before = scalar(c, "SELECT pg_backend_pid()");
    c.reConnect();
    EXPECT_EQ(c.rc(), 0);
    EXPECT_NE(scalar(c, "SELECT pg_backend_pid()"), before);
    EXPECT_EQ(scalar(c, "SELECT current_setting('transaction_read_only')"),
              kind == DBConnection::Kind::readOnly ? "on" : "off");
    // reConnectIfBroken leaves a working connection alone.
    const std::string renewed = scalar(c, "SELECT pg_backend_pid()");
    c.reConnectIfBroken();
    EXPECT_EQ(scalar(c, "SELECT pg_backend_pid()"), renewed);
  }
}

// A setting the interface refuses is reported, and the others are still applied.
TEST_F(DbConnection, EverySettingIsAppliedAndTheFirstFailureReported) {
  const IString db(ThrowAwayInstance::shared().database().c_str());
  DBConnection::setLockTimeout(3000000);  // longer than the interface accepts
  DBConnection c(db, IString("USER"), DBConnection::Kind::readOnly);
  DBConnection::setLockTimeout(1);
  EXPECT_EQ(c.rc(), SQL_ERROR);
  EXPECT_EQ(scalar(c, "SELECT current_setting('transaction_read_only')"), "on");
  ZVSqlStatement w(&c);
  EXPECT_EQ(w.executeDirect(IString("INSERT INTO DBCT (ID) VALUES (98)")), -1);
}

TEST(DbConnectionDefault, DefaultDatabaseComesFromTheEnvironment) {
  ::setenv("RQLDBDFT", ThrowAwayInstance::shared().database().c_str(), 1);
  DBConnection c;
  EXPECT_EQ(c.rc(), 0);
  EXPECT_EQ(c.getDatabaseInfo(SQL_DATABASE_NAME), IString("TESTDB"));
  ::unsetenv("RQLDBDFT");
  DBConnection none(IString("NOSUCHDB"), IString("U"), IString("P"));
  EXPECT_EQ(none.rc(), -1);
}

}  // namespace
}  // namespace kmx::rql::test
