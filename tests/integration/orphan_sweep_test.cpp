// orphan_sweep_test.cpp: the request server's sweep of staged rows that nobody will consume,
// and the extender settings that "rql instance start" passes to the database server, on a
// throw-away instance with kmxsrv sweeping every second. The test media library
// libtestkmx.so (budf_media_udf.cpp) stages rows as the image import UDFs do; the user table
// has no column triggers, so nothing consumes them but a test that reads them itself.
//
// Divided into: the fixture (settings, directories, the staging tables and the catalogue,
// kmxsrv); the settings the server sees; the sweep.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include <thread>

#include "kmxsrv_process.h"
#include "media_fixture.h"
#include "rql_fixture.h"

namespace kmx::rql::test {
namespace {

// The settings reach the database server through "rql instance start", which the test
// environment runs after static initialisation; the directories are made once the
// instance's owner is known. kmxsrv takes KMXSRV_SWEEPINTERVAL from this process.
const std::string kTop = mediaTop("sweeptop");
[[maybe_unused]] const bool kSettingsSet = [] {
  ::setenv("KMXPATH", SWEEP_KMXPATH, 1);
  // "shared" is listed for imports and for store files alike.
  ::setenv("RQLMMPATH", (kTop + "/import;" + kTop + "/shared").c_str(), 1);
  ::setenv("RQLMMSTORE", (kTop + "/store;" + kTop + "/shared").c_str(), 1);
  ::setenv("RQLMMTEMP", (kTop + "/temp").c_str(), 1);
  ::setenv("RQLIMAGEPATH", (kTop + "/import2").c_str(), 1);
  ::setenv("RQLVIDEOSTORE", (kTop + "/video").c_str(), 1);
  ::setenv("RQLEXT_TRACE", "1", 1);
  ::setenv("KMXSRV_SWEEPINTERVAL", "1", 1);
  return true;
}();

std::string content(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// ---- the fixture ------------------------------------------------------------------------

constexpr const char* kBase = "TAVOSYS.RQLIMAGEB5F00AA01";

const char* const kObjects[] = {
    "CREATE DISTINCT TYPE TAVOSYS.RQLIMAGE AS VARCHAR(250) WITH COMPARISONS",
    "CREATE FUNCTION TAVOSYS.getenv() RETURNS varchar(2000) EXTERNAL NAME 'kmxbudf!_BESTGETENV' LANGUAGE C "
    "PARAMETER STYLE RQLSQL NOT VARIANT NOT FENCED NOT NULL CALL NO SQL EXTERNAL ACTION ",
    "CREATE FUNCTION TESTKMX.IMPORTFILE(VARCHAR(18), LONG VARCHAR, INTEGER, LONG VARCHAR) RETURNS "
    "TAVOSYS.RQLIMAGE EXTERNAL NAME 'testkmx!testkmx_importfile' LANGUAGE C PARAMETER STYLE RQLSQL NOT "
    "VARIANT NOT FENCED NULL CALL NO SQL EXTERNAL ACTION SCRATCHPAD FINAL CALL DISALLOW PARALLEL DBINFO",
    "CREATE FUNCTION TESTKMX.IMPORTBLOB(VARCHAR(18), BLOB(2G) AS LOCATOR, LONG VARCHAR, LONG VARCHAR) "
    "RETURNS TAVOSYS.RQLIMAGE EXTERNAL NAME 'testkmx!testkmx_importblob' LANGUAGE C PARAMETER STYLE RQLSQL "
    "NOT VARIANT NOT FENCED NULL CALL NO SQL EXTERNAL ACTION SCRATCHPAD FINAL CALL DISALLOW PARALLEL DBINFO",
    // The catalogue: the enabled extender, its enabled column and that table's base metadata
    // table.
    "CREATE TABLE TAVOSYS.EXTENDERINFO (EXTENDERNAME VARCHAR(8) NOT NULL, EXTENDERSCHEMA VARCHAR(8) NOT "
    "NULL, "
    "MANAGEDBLOB CHAR NOT NULL,UDTNAME VARCHAR(18) NOT NULL,NODEGRP VARCHAR(18) NOT NULL,TABLESPACE "
    "VARCHAR(128)) PARTITIONING KEY(EXTENDERNAME)",
    "INSERT INTO TAVOSYS.EXTENDERINFO VALUES ('RQLIMAGE', 'TAVOSYS', 'Y', 'RQLIMAGE', 'RQLDEFAULTGROUP', "
    "'USERSPACE1,USERSPACE1,USERSPACE1')",
    "CREATE TABLE TAVOSYS.RQLIMAGECOLUMNS  (EXTENDERSCHEMA   VARCHAR(8) NOT NULL, TQUALIFIER        CHAR(8) "
    "NOT NULL, TNAME             VARCHAR(18) NOT NULL, USERCOLUMN        VARCHAR(18) NOT NULL, MANAGEDBLOB   "
    "    CHAR NOT NULL,BASEMETATABLENAME VARCHAR(27) NOT NULL, ATTRMETATABLENAME VARCHAR(27) NOT NULL, "
    "CONTROLSOURCE     CHAR,     DELETESOURCE      CHAR, PRIMARY KEY (EXTENDERSCHEMA, TQUALIFIER, TNAME, "
    "USERCOLUMN)) IN USERSPACE1 INDEX IN USERSPACE1 LONG IN USERSPACE1 PARTITIONING KEY(USERCOLUMN)",
    "INSERT INTO TAVOSYS.RQLIMAGECOLUMNS (EXTENDERSCHEMA, TQUALIFIER, TNAME, USERCOLUMN, MANAGEDBLOB, "
    "BASEMETATABLENAME, ATTRMETATABLENAME, CONTROLSOURCE, DELETESOURCE) VALUES ('TAVOSYS', 'SHOP    ', "
    "'ITEMS', 'PIC', 'Y', 'TAVOSYS.RQLIMAGEB5F00AA01', 'TAVOSYS.RQLIMAGEA5F00AA01', 'N', 'N')",
    "CREATE TABLE TAVOSYS.RQLIMAGEB5F00AA01  (PK           INTEGER NOT NULL, IDENTITY     CHAR(33) NOT NULL, "
    "VALIDFLAG    CHAR NOT NULL, BID          CHAR(18) NOT NULL, IMPORTER     CHAR(8),   IMPORTTIME   "
    "TIMESTAMP, UPDATOR      CHAR(8),   UPDATETIME   TIMESTAMP, REMARKS      LONG VARCHAR, SIZE         "
    "INTEGER, STORAGETYPE  CHAR, FILENAME     LONG VARCHAR, CONTENT      BLOB(2G) NOT LOGGED,LASTBLOBSEG  "
    "INTEGER,PRIMARY KEY ( PK, IDENTITY )) PARTITIONING KEY(PK) IN USERSPACE1 INDEX IN USERSPACE1 LONG IN "
    "USERSPACE1",
    // The staging tables, with the unique index that makes equal identities collide.
    "CREATE TABLE TAVOSYS.RQLIMAGEBASEIMPORT  (PK           INTEGER NOT NULL, IDENTITY     CHAR(33) NOT "
    "NULL, "
    "VALIDFLAG    CHAR NOT NULL, BID          CHAR(18) NOT NULL, IMPORTER     CHAR(8),   IMPORTTIME   "
    "TIMESTAMP, UPDATOR      CHAR(8),   UPDATETIME   TIMESTAMP, REMARKS      LONG VARCHAR, SIZE         "
    "INTEGER, STORAGETYPE  CHAR, FILENAME     LONG VARCHAR, CONTENT      BLOB(2G) NOT LOGGED, LASTBLOBSEG  "
    "INTEGER ) PARTITIONING KEY(PK) IN USERSPACE1 INDEX IN USERSPACE1 LONG IN USERSPACE1",
    "CREATE TABLE TAVOSYS.RQLIMAGEATTRIMPORT (PK           INTEGER NOT NULL, IDENTITY     CHAR(33) NOT NULL, "
    "VALIDFLAG    CHAR NOT NULL, BID          CHAR(18) NOT NULL ) PARTITIONING KEY(PK) IN USERSPACE1 INDEX "
    "IN "
    "USERSPACE1 LONG IN USERSPACE1",
    "CREATE UNIQUE INDEX TAVOSYS.RQLIMAGEBASEIMPORTX ON TAVOSYS.RQLIMAGEBASEIMPORT (IDENTITY)",
    "CREATE UNIQUE INDEX TAVOSYS.RQLIMAGEATTRIMPORTX ON TAVOSYS.RQLIMAGEATTRIMPORT (IDENTITY)",
    "CREATE TABLE SHOP.ITEMS (ID INTEGER, PIC TAVOSYS.RQLIMAGE)",
};

class OrphanSweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    db_ = inst.database();
    linkLibraries();
    makeDirectories(inst.owner());
    {
      Connection c;
      for (const char* sql : kObjects) c.execOk(sql);
    }
    server_ = new KmxsrvProcess(KMXSRV_PATH, "sweeptest");
    server_->start({"-t", "-f", db_}, db_);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    removeMediaSetup(kTop);
  }

  // The server's $KMXPATH/lib holds copies of the test library and of the built libraries.
  static void linkLibraries() {
    placeBuiltLibraries(BUILT_LIB_DIR,
                        {"libkmxbudf.so", "libkmxtrace.so", "librqlsuba.so", "libkmxbsrv.so", "libkmxbcmn.so",
                         "libkmxclslib.so", "librqlcli.so", "libkmxos.so"},
                        {TESTKMX_LIB});
  }

  // The directories of the settings, reachable by the database server's account through its
  // group.
  static void makeDirectories(const std::string& owner) {
    makeSettingsDirectories(kTop, owner, {"import", "import2", "shared", "store", "temp", "video"});
  }

  static std::string file(const std::string& dir, const std::string& name, const std::string& bytes) {
    const std::string p = kTop + "/" + dir + "/" + name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(p.c_str(), 0644);
    return p;
  }

  static std::string staged(Connection& c) {
    return c.scalar(
        "SELECT CAST((SELECT COUNT(*) FROM TAVOSYS.RQLIMAGEBASEIMPORT) + (SELECT COUNT(*) FROM "
        "TAVOSYS.RQLIMAGEATTRIMPORT) AS VARCHAR(10)) FROM SYSKTX.SYSDUMMY1");
  }

  // The number of the last sweep that kmxsrv's trace reports done.
  static long sweepsDone() {
    const std::string t = server_->file(db_ + ".trc");
    long last = 0;
    for (size_t at = t.find("orphan sweep "); at != std::string::npos; at = t.find("orphan sweep ", at + 1)) {
      char* end = nullptr;
      const long n = std::strtol(t.c_str() + at + 13, &end, 10);
      if (end && std::string(end, 6) == " done:" && n > last) last = n;
    }
    return last;
  }

  // The first trace line in which a sweep reports trouble ("orphan sweep N: ..."); empty
  // when there is none.
  static std::string sweepTrouble() {
    const std::string t = server_->file(db_ + ".trc");
    for (size_t at = t.find("orphan sweep "); at != std::string::npos; at = t.find("orphan sweep ", at + 1)) {
      char* end = nullptr;
      std::strtol(t.c_str() + at + 13, &end, 10);
      if (end && *end == ':') return t.substr(at, t.find('\n', at) - at);
    }
    return std::string();
  }

  // Waits (bounded) until kmxsrv has finished `more` sweeps that started after this call.
  static void waitForSweeps(long more) {
    const long until = sweepsDone() + more + 1;  // the one running now may have begun before
    for (int i = 0; i < 1200 && sweepsDone() < until; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(sweepsDone(), until) << "kmxsrv did not sweep";
  }

  // Waits (bounded) until nothing is staged; the count last seen.
  static std::string waitUntilNothingStaged(Connection& c) {
    std::string n;
    for (int i = 0; i < 1200 && (n = staged(c)) != "0"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return n;
  }

  static std::string db_;
  static KmxsrvProcess* server_;
};

std::string OrphanSweep::db_;
KmxsrvProcess* OrphanSweep::server_ = nullptr;

// ---- the settings the server sees --------------------------------------------------------

TEST_F(OrphanSweep, ExtenderSettingsReachTheDatabaseServer) {
  Connection c;
  const std::string env = c.scalar("VALUES (TAVOSYS.getenv())");
  for (const std::string& want : {"RQLMMPATH=" + kTop + "/import;" + kTop + "/shared\n",
                                  "RQLMMSTORE=" + kTop + "/store;" + kTop + "/shared\n",
                                  "RQLMMTEMP=" + kTop + "/temp\n", "RQLIMAGEPATH=" + kTop + "/import2\n",
                                  "RQLVIDEOSTORE=" + kTop + "/video\n", std::string("RQLAUDIOPATH=(null)\n")})
    EXPECT_NE(env.find(want), std::string::npos) << want << " not in:\n" << env;
  // RQLEXT_TRACE=1 reached it too: an import writes the debug log beside the server's log.
  file("import", "traced.bin", "abc");
  const std::string log = ThrowAwayInstance::shared().instanceDir() + "/log/bimport.log";
  EXPECT_NE(c.scalar("VALUES (TESTKMX.IMPORTFILE('" + db_ + "', 'traced.bin', 1, NULL))"), "<error>");
  std::ifstream in(log);
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(in), {}).find("BuildHandleForImport"),
            std::string::npos)
      << log;
}

// ---- the sweep ------------------------------------------------------------------------------

// Two statements fail after staging rows: their rows go at the next sweep once their units of
// work have ended, also while another session keeps open a transaction that began before them
// (only the statement that staged a row can take it), with the store files the system wrote for
// them; files a user imported from, a store file a metadata row still names and one written again
// after the row was staged all stay.
TEST_F(OrphanSweep, FailedStatementsRowsAndSystemStoreFilesGo) {
  Connection c;
  ASSERT_EQ(waitUntilNothingStaged(c), "0");  // what earlier tests staged
  const std::string user = file("import", "user.bin", content(300, 1));
  const std::string userShared = file("shared", "abs.bin", content(300, 2));
  const std::string locked = file("store", "locked.bin", "keep");
  ::chmod(locked.c_str(), 0444);
  const std::string sys = kTop + "/store/sys.bin", named = kTop + "/store/named.bin",
                    later = kTop + "/store/later.bin";
  // A committed object whose metadata row names named.bin.
  c.execOk(std::string("INSERT INTO ") + kBase +
           " (PK, IDENTITY, VALIDFLAG, BID, SIZE, STORAGETYPE, FILENAME) VALUES (0, '5F00AB0000001PIC', 'Y', "
           "'ZEP', 10, 'X', '" +
           named + "')");
  c.execOk("CREATE TABLE SHOP.SRC (ID INTEGER, DATA BLOB(1M), NAME VARCHAR(40))");
  int id = 0;
  for (const char* name : {"sys.bin", "named.bin", "later.bin", "locked.bin"}) {
    ++id;
    c.execOk("INSERT INTO SHOP.SRC VALUES (" + std::to_string(id) + ", decode('" +
             hexDigits(content(5000, static_cast<unsigned>(id))) + "', 'hex'), '" + name + "')");
  }
  c.execOk("CREATE TABLE SHOP.FILES (N INTEGER, NAME VARCHAR(200))");
  c.execOk("INSERT INTO SHOP.FILES VALUES (1, 'user.bin'), (2, '" + userShared + "'), (3, 'missing.bin')");

  // A transaction that began before the statements.
  Connection holder;
  ASSERT_EQ(SQLSetConnectOption(holder.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  EXPECT_EQ(holder.scalar("SELECT COUNT(*) FROM SHOP.SRC"), "4");

  // Each statement in a unit of work of its own, kept open until the rows were counted: while it
  // is open the rows are its statement's (sweeps leave them).
  Connection blobs, files;
  for (Connection* u : {&blobs, &files})
    ASSERT_EQ(SQLSetConnectOption(u->dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  EXPECT_EQ(blobs.exec("INSERT INTO SHOP.ITEMS SELECT ID, TESTKMX.IMPORTBLOB('" + db_ +
                       "', DATA, NAME, NULL) FROM SHOP.SRC"),
            SQL_ERROR);
  EXPECT_EQ(blobs.lastError().state, "38691") << blobs.lastError().message;
  EXPECT_EQ(files.exec("INSERT INTO SHOP.ITEMS SELECT N, TESTKMX.IMPORTFILE('" + db_ +
                       "', NAME, 0, NULL) FROM SHOP.FILES"),
            SQL_ERROR);
  EXPECT_EQ(files.lastError().state, "38686") << files.lastError().message;
  // Three locator imports and two file imports, each a base and an attribute row.
  waitForSweeps(1);
  ASSERT_EQ(staged(c), "10");
  ASSERT_TRUE(exists(sys) && exists(named) && exists(later));
  // later.bin written again after its row was staged: another import's file now.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, later.c_str(), times, 0), 0);

  for (Connection* u : {&blobs, &files})
    ASSERT_EQ(SQLTransact(u->env(), u->dbc(), SQL_ROLLBACK), SQL_SUCCESS);
  EXPECT_EQ(waitUntilNothingStaged(c), "0")
      << "rows no statement can take stayed beside an older transaction";
  waitForSweeps(1);  // the files go after their rows
  EXPECT_FALSE(exists(sys));
  EXPECT_TRUE(exists(named)) << "a file a metadata row names was removed";
  EXPECT_TRUE(exists(later)) << "a file written after its row was staged was removed";
  std::ifstream kept(locked, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
  EXPECT_TRUE(exists(user)) << "a file a user imported from was removed";
  EXPECT_TRUE(exists(userShared)) << "a file a user imported from was removed";
  EXPECT_EQ(c.scalar("SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM SHOP.ITEMS"), "0");
  EXPECT_EQ(c.scalar(std::string("SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM ") + kBase), "1");
  EXPECT_EQ(sweepTrouble(), "");
  ASSERT_EQ(SQLTransact(holder.env(), holder.dbc(), SQL_ROLLBACK), SQL_SUCCESS);

  c.execOk("DROP TABLE SHOP.SRC");
  c.execOk("DROP TABLE SHOP.FILES");
  c.execOk(std::string("DELETE FROM ") + kBase);
}

// The statement that stages rows in an open transaction can still read them however many
// sweeps run; once its transaction ends without storing the handle, they go.
TEST_F(OrphanSweep, RowsOfAnOpenTransactionStayUntilItEnds) {
  Connection c;
  ASSERT_EQ(waitUntilNothingStaged(c), "0");
  file("import", "open.bin", content(700, 3));
  Connection t;
  ASSERT_EQ(SQLSetConnectOption(t.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  const std::string handle = t.scalar("VALUES (TESTKMX.IMPORTFILE('" + db_ + "', 'open.bin', 1, 'mine'))");
  ASSERT_EQ(handle.size(), 198u) << handle;
  const std::string where = "WHERE IDENTITY = '" + handle.substr(0, 14) + std::string(19, ' ') + "'";
  waitForSweeps(2);
  EXPECT_EQ(t.scalar("SELECT REMARKS || CAST(SIZE AS VARCHAR(10)) FROM TAVOSYS.RQLIMAGEBASEIMPORT " + where),
            "mine700");
  EXPECT_EQ(t.scalar("SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.RQLIMAGEATTRIMPORT " + where), "1");
  ASSERT_EQ(SQLTransact(t.env(), t.dbc(), SQL_COMMIT), SQL_SUCCESS);
  EXPECT_EQ(waitUntilNothingStaged(c), "0");
}

// A store file the system wrote for a locator import goes once no committed row names it any
// more: its row deleted, or changed to name other content. A delete still open or rolled
// back, a second row naming the same file, and a user's own file (also in a directory listed
// for store files) keep theirs. The rows are moved from the staging table into the metadata
// table as the column triggers move them, in one transaction begun before the imports.
TEST_F(OrphanSweep, StoreFilesGoWithTheLastCommittedRowThatNamesThem) {
  Connection c;
  ASSERT_EQ(waitUntilNothingStaged(c), "0");
  const std::string store = kTop + "/store/";
  const std::string own = file("shared", "own.bin", content(300, 9));
  c.execOk("CREATE TABLE SHOP.BLOBS (ID INTEGER, DATA BLOB(1M), NAME VARCHAR(40))");
  const char* const names[] = {"gone.bin", "back.bin", "twice.bin", "twice.bin", "changed.bin", "fresh.bin"};
  for (int i = 0; i < 6; ++i)
    c.execOk("INSERT INTO SHOP.BLOBS VALUES (" + std::to_string(i) + ", decode('" +
             hexDigits(content(3000, static_cast<unsigned>(20 + i))) + "', 'hex'), '" + names[i] + "')");
  {
    Connection t;
    ASSERT_EQ(SQLSetConnectOption(t.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
    EXPECT_EQ(t.scalar("SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM SHOP.BLOBS"), "6");
    t.execOk("INSERT INTO SHOP.ITEMS SELECT ID, TESTKMX.IMPORTBLOB('" + db_ +
             "', DATA, NAME, NULL) FROM SHOP.BLOBS ORDER BY ID");
    t.execOk("INSERT INTO SHOP.ITEMS VALUES (9, TESTKMX.IMPORTFILE('" + db_ + "', '" + own + "', 0, NULL))");
    const std::string columns =
        "PK, IDENTITY, VALIDFLAG, BID, IMPORTER, IMPORTTIME, UPDATOR, UPDATETIME, REMARKS, SIZE, "
        "STORAGETYPE, "
        "FILENAME, CONTENT, LASTBLOBSEG";
    t.execOk(std::string("INSERT INTO ") + kBase + " (" + columns + ") SELECT " + columns +
             " FROM TAVOSYS.RQLIMAGEBASEIMPORT");
    t.execOk("DELETE FROM TAVOSYS.RQLIMAGEBASEIMPORT");
    t.execOk("DELETE FROM TAVOSYS.RQLIMAGEATTRIMPORT");
    t.execOk("DELETE FROM SHOP.ITEMS");
    ASSERT_EQ(SQLTransact(t.env(), t.dbc(), SQL_COMMIT), SQL_SUCCESS);
  }
  const auto rowsNaming = [&](const std::string& path) {
    return c.scalar(std::string("SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM ") + kBase +
                    " WHERE FILENAME = '" + path + "' AND STORAGETYPE = 'X'");
  };
  ASSERT_EQ(rowsNaming(store + "twice.bin"), "2");
  ASSERT_EQ(c.scalar(std::string("SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM ") + kBase +
                     " WHERE FILENAME LIKE '%own.bin' AND STORAGETYPE = 'X'"),
            "1");
  waitForSweeps(1);  // the sweep has seen every row

  // A delete that stays open over sweeps, then rolls back.
  Connection open;
  ASSERT_EQ(SQLSetConnectOption(open.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  open.execOk(std::string("DELETE FROM ") + kBase + " WHERE FILENAME = '" + store + "back.bin'");
  // The committed changes.
  const std::string where = " WHERE FILENAME = '";
  c.execOk(std::string("DELETE FROM ") + kBase + where + store + "gone.bin'");
  c.execOk(std::string("DELETE FROM ") + kBase + where + store +
           "twice.bin' AND IDENTITY = (SELECT MIN(IDENTITY) FROM " + kBase + where + store + "twice.bin')");
  c.execOk(std::string("UPDATE ") + kBase + " SET FILENAME = '" + store + "fresh.bin'" + where + store +
           "changed.bin'");
  c.execOk(std::string("DELETE FROM ") + kBase + " WHERE FILENAME LIKE '%own.bin'");
  waitForSweeps(2);

  struct Case {
    std::string path;
    bool stays;
    const char* why;
  };
  const Case cases[] = {
      {store + "gone.bin", false, "the row that named it was deleted"},
      {store + "changed.bin", false, "the row that named it names other content"},
      {store + "back.bin", true, "its delete is still open"},
      {store + "twice.bin", true, "another row still names it"},
      {store + "fresh.bin", true, "two rows name it"},
      {own, true, "a user's own file"},
  };
  for (const Case& k : cases) EXPECT_EQ(exists(k.path), k.stays) << k.path << ": " << k.why;

  ASSERT_EQ(SQLTransact(open.env(), open.dbc(), SQL_ROLLBACK), SQL_SUCCESS);
  waitForSweeps(1);
  EXPECT_TRUE(exists(store + "back.bin")) << "a rolled-back delete removed the file";
  c.execOk(std::string("DELETE FROM ") + kBase + where + store + "back.bin'");
  waitForSweeps(1);
  EXPECT_FALSE(exists(store + "back.bin")) << "the committed delete after the rollback left the file";
  EXPECT_EQ(sweepTrouble(), "");

  c.execOk("DROP TABLE SHOP.BLOBS");
  c.execOk(std::string("DELETE FROM ") + kBase);
}

// Rows staged before the database server was killed are orphans once it is back: kmxsrv
// sweeps right after it reconnects, as at its start, not at its next periodic sweep (600
// seconds away here).
TEST_F(OrphanSweep, RowsStagedBeforeADatabaseServerCrashGoOnceKmxsrvReconnects) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  const auto sweepsEnded = [] {
    const std::string t = server_->file(db_ + ".trc");
    long n = 0;
    for (size_t at = t.find(" store files removed"); at != std::string::npos;
         at = t.find(" store files removed", at + 1))
      ++n;
    return n;
  };
  const auto waitUntil = [](const auto& done) {
    for (int i = 0; i < 1200 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
  };
  {
    Connection c;
    ASSERT_EQ(waitUntilNothingStaged(c), "0");
  }
  const long before = sweepsEnded();
  ::setenv("KMXSRV_SWEEPINTERVAL", "600", 1);
  server_->stop();
  server_->start({"-t", "-f", db_}, db_);
  ::setenv("KMXSRV_SWEEPINTERVAL", "1", 1);
  ASSERT_TRUE(waitUntil([&] { return sweepsEnded() > before; })) << "kmxsrv did not sweep at start";

  // Two imports whose handles nobody stores: their rows stay staged until a sweep.
  file("import", "crash.bin", content(400, 5));
  std::string identities;
  {
    Connection c;
    for (int i = 0; i < 2; ++i) {
      const std::string handle = c.scalar("VALUES (TESTKMX.IMPORTFILE('" + db_ + "', 'crash.bin', 1, NULL))");
      ASSERT_EQ(handle.size(), 198u) << handle;
      identities += std::string(identities.empty() ? "" : ", ") + "'" + handle.substr(0, 14) +
                    std::string(19, ' ') + "'";
    }
    ASSERT_EQ(staged(c), "4");
  }
  const long sweptBeforeCrash = sweepsEnded();

  const std::string pidFile = inst.instanceDir() + "/data/postmaster.pid";
  const pid_t postmaster = static_cast<pid_t>(std::atol(fileText(pidFile).c_str()));
  ASSERT_GT(postmaster, 0);
  ASSERT_EQ(::kill(postmaster, SIGKILL), 0);
  // The old server's backends end once they see their postmaster gone; a start waits for them.
  CommandResult start;
  ASSERT_TRUE(waitUntil([&] {
    start = inst.rql({"instance", "start", inst.name()});
    return start.status == 0;
  })) << start.err;

  // The next import through kmxsrv finds its connection broken and reconnects.
  Connection c;
  ASSERT_TRUE(waitUntil([&] {
    return c.scalar("VALUES (TESTKMX.IMPORTFILE('" + db_ + "', 'crash.bin', 1, NULL))").size() == 198;
  }));
  const std::string left =
      "SELECT CAST((SELECT COUNT(*) FROM TAVOSYS.RQLIMAGEBASEIMPORT WHERE IDENTITY IN (" + identities +
      ")) + (SELECT COUNT(*) FROM TAVOSYS.RQLIMAGEATTRIMPORT WHERE IDENTITY IN (" + identities +
      ")) AS VARCHAR(10)) FROM SYSKTX.SYSDUMMY1";
  EXPECT_TRUE(waitUntil([&] { return c.scalar(left) == "0"; })) << c.scalar(left) << " rows left";
  EXPECT_TRUE(waitUntil([&] { return sweepsEnded() > sweptBeforeCrash; })) << "the sweep was not traced:\n"
                                                                           << server_->file(db_ + ".trc");
  EXPECT_EQ(sweepTrouble(), "");

  // Back to sweeping every second, which removes the last import's rows.
  server_->stop();
  server_->start({"-t", "-f", db_}, db_);
  EXPECT_EQ(waitUntilNothingStaged(c), "0");
}

// The server killed (kill -9) inside a sweep that has taken orphans out of the staging table
// and not yet removed the store file they named: the file goes at the next start all the same.
// The sweep is held at the check of whether a metadata row names the file by a lock the test
// takes on the base metadata table between two sweeps, as the rows become orphans; the server is
// killed while the sweep waits for it. A sweep that committed the rows' removal before the file's
// left a file no row names, which no later sweep finds.
TEST_F(OrphanSweep, AServerKilledInsideASweepLeavesNoStoreFileOfTheRowsItRemoved) {
  Connection c;
  ASSERT_EQ(waitUntilNothingStaged(c), "0");
  const std::string cut = kTop + "/store/cut.bin";
  c.execOk("CREATE TABLE SHOP.CUT (ID INTEGER, DATA BLOB(1M), NAME VARCHAR(40))");
  c.execOk("INSERT INTO SHOP.CUT VALUES (1, decode('" + hexDigits(content(4000, 77)) +
           "', 'hex'), 'cut.bin')");
  // The rows are staged in a unit of work kept open: they are no orphans while it is.
  Connection stager;
  ASSERT_EQ(SQLSetConnectOption(stager.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  stager.execOk("INSERT INTO SHOP.ITEMS SELECT ID, TESTKMX.IMPORTBLOB('" + db_ +
                "', DATA, NAME, NULL) FROM SHOP.CUT");
  ASSERT_EQ(staged(c), "2");
  ASSERT_TRUE(exists(cut));
  waitForSweeps(1);
  ASSERT_EQ(staged(c), "2");

  // Right after a sweep: the rows become orphans, and the next sweep finds the table locked.
  Connection locker;
  ASSERT_EQ(SQLSetConnectOption(locker.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  const long done = sweepsDone();
  for (int i = 0; i < 1200 && sweepsDone() == done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(sweepsDone(), done);
  locker.execOk(std::string("LOCK TABLE ") + kBase + " IN ACCESS EXCLUSIVE MODE");
  ASSERT_EQ(SQLTransact(stager.env(), stager.dbc(), SQL_ROLLBACK), SQL_SUCCESS);
  bool waits = false;
  for (int i = 0; i < 1200 && !waits; ++i) {
    waits =
        c.scalar("SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM pg_catalog.pg_locks WHERE NOT granted") != "0";
    if (!waits) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(waits) << "no sweep waited for the metadata table";
  server_->stop(SIGKILL);
  ASSERT_EQ(SQLTransact(locker.env(), locker.dbc(), SQL_ROLLBACK), SQL_SUCCESS);
  server_->start({"-t", "-f", db_}, db_);

  EXPECT_EQ(waitUntilNothingStaged(c), "0");
  waitForSweeps(1);
  EXPECT_FALSE(exists(cut)) << "the store file of rows a killed sweep removed stays";
  EXPECT_EQ(sweepTrouble(), "");
  c.execOk("DROP TABLE SHOP.CUT");
  c.execOk("DELETE FROM SHOP.ITEMS");
}

}  // namespace
}  // namespace kmx::rql::test
