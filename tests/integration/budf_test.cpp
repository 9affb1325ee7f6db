// budf_test.cpp: the base UDF library kmxbudf inside the database server, with the request
// server kmxsrv serving the database, on a throw-away instance. The metadata objects are made
// with the statement texts that database, table and column enable use (staging and metadata
// tables, the column triggers A to P, the base UDF definitions); the test media library
// libtestkmx.so (budf_media_udf.cpp) plays the part of the image import UDFs.
//
// Divided into: the fixture (directories and settings, the server's environment, the
// metadata objects, kmxsrv); imports and the getters; content; changes (comment, replace,
// copy, delete); partition hash and the utility UDFs; bad input.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "kmxsrv_process.h"
#include "media_fixture.h"
#include "rql_fixture.h"
#include "udfsql.h"

namespace kmx::rql::test {
namespace {

// The database server loads libtestkmx.so and libkmxbudf.so from $KMXPATH/lib (the test
// environment gives the instance's server a KMXPATH of its own with copies of what is here) and
// reads the file-name settings from its environment, which "rql instance start" passes from
// this process when the test environment starts the instance. The directories themselves are
// made once the instance's owner is known.
const std::string kTop = mediaTop("budftop");
[[maybe_unused]] const bool kSettingsSet = [] {
  ::setenv("KMXPATH", BUDF_KMXPATH, 1);
  ::setenv("RQLMMPATH", (kTop + "/import;" + kTop + "/import2").c_str(), 1);
  ::setenv("RQLMMSTORE", (kTop + "/store").c_str(), 1);
  ::setenv("RQLMMTEMP", (kTop + "/temp").c_str(), 1);
  ::setenv("RQLMMEXPORT", (kTop + "/export").c_str(), 1);
  return true;
}();

std::string fmt(const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  char buf[16384];
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

std::string padded(const std::string& s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// Deterministic content of n bytes.
std::string content(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

// The outcome of one statement: the SQLSTATE of its error or warning ("" when none) and the
// first column of its first row.
struct Outcome {
  SQLRETURN rc = SQL_ERROR;
  std::string state;
  std::string message;
  std::string value = "<no row>";
};

Outcome run(Connection& c, const std::string& sql) {
  Outcome o;
  SQLHSTMT s = c.stmt();
  std::string t = sql;
  o.rc = SQLExecDirect(s, reinterpret_cast<SQLCHAR*>(t.data()), SQL_NTS);
  if (o.rc == SQL_SUCCESS || o.rc == SQL_SUCCESS_WITH_INFO) {
    if (o.rc == SQL_SUCCESS_WITH_INFO) {
      CliError e = firstError(0, 0, s);
      o.state = e.state;
      o.message = e.message;
    }
    SQLSMALLINT columns = 0;
    SQLNumResultCols(s, &columns);
    SQLRETURN f = columns > 0 ? SQLFetch(s) : SQL_NO_DATA_FOUND;
    if (f == SQL_SUCCESS || f == SQL_SUCCESS_WITH_INFO) {
      std::string buf(1 << 20, '\0');
      SQLINTEGER len = 0;
      if (SQLGetData(s, 1, SQL_C_CHAR, buf.data(), static_cast<SQLINTEGER>(buf.size()), &len) != SQL_ERROR)
        o.value = len == SQL_NULL_DATA ? "<null>" : std::string(buf.c_str());
    } else if (f == SQL_ERROR) {
      o.rc = SQL_ERROR;
    }
  }
  if (o.rc == SQL_ERROR) {
    CliError e = firstError(0, 0, s);
    o.state = e.state;
    o.message = e.message;
  }
  SQLFreeStmt(s, SQL_DROP);
  return o;
}

std::string value(Connection& c, const std::string& sql) {
  Outcome o = run(c, sql);
  EXPECT_NE(o.rc, SQL_ERROR) << sql << ": " << o.state << " " << o.message;
  return o.value;
}

// ---- the fixture ------------------------------------------------------------------------

constexpr const char* kBaseB = "TAVOSYS.RQLIMAGEB5F00AA01";
constexpr const char* kAttrB = "TAVOSYS.RQLIMAGEA5F00AA01";
constexpr const char* kBaseB2 = "TAVOSYS.RQLIMAGEB5F00AA02";
constexpr const char* kAttrB2 = "TAVOSYS.RQLIMAGEA5F00AA02";

#include "base_udf_definitions.inc"

// The test media library's functions.
const char* const kMediaUdfs[] = {
    "CREATE FUNCTION TESTKMX.IMPORTFILE(VARCHAR(18), LONG VARCHAR, INTEGER, LONG VARCHAR) RETURNS "
    "TAVOSYS.RQLIMAGE "
    "EXTERNAL NAME 'testkmx!testkmx_importfile' LANGUAGE C PARAMETER STYLE RQLSQL NOT VARIANT NOT FENCED "
    "NULL CALL "
    "NO SQL EXTERNAL ACTION SCRATCHPAD FINAL CALL DISALLOW PARALLEL DBINFO",
    "CREATE FUNCTION TESTKMX.IMPORTBLOB(VARCHAR(18), BLOB(2G) AS LOCATOR, LONG VARCHAR, LONG VARCHAR) "
    "RETURNS "
    "TAVOSYS.RQLIMAGE EXTERNAL NAME 'testkmx!testkmx_importblob' LANGUAGE C PARAMETER STYLE RQLSQL NOT "
    "VARIANT NOT "
    "FENCED NULL CALL NO SQL EXTERNAL ACTION SCRATCHPAD FINAL CALL DISALLOW PARALLEL DBINFO",
    "CREATE FUNCTION TESTKMX.REPLACEFILE(TAVOSYS.RQLIMAGE, LONG VARCHAR, INTEGER, LONG VARCHAR) RETURNS "
    "TAVOSYS.RQLIMAGE EXTERNAL NAME 'testkmx!testkmx_replacefile' LANGUAGE C PARAMETER STYLE RQLSQL NOT "
    "VARIANT NOT "
    "FENCED NULL CALL NO SQL EXTERNAL ACTION SCRATCHPAD FINAL CALL DISALLOW PARALLEL DBINFO",
};

std::vector<std::string> metadataTables(const std::string& base, const std::string& attr, bool staging) {
  const char* ts = "USERSPACE1";
  std::vector<std::string> out;
  const std::string imageColumns =
      "         ADD width INTEGER         ADD height INTEGER         ADD bpp INTEGER         ADD format "
      "VARCHAR(8)  "
      "       ADD thumbnail LONG VARCHAR FOR BIT DATA         ADD conversion VARCHAR(16)";
  if (staging) {
    out.push_back(
        fmt("CREATE TABLE %s.%sCOLUMNS  (EXTENDERSCHEMA   VARCHAR(8) NOT NULL, TQUALIFIER        CHAR(8) NOT "
            "NULL, "
            "TNAME             VARCHAR(18) NOT NULL, USERCOLUMN        VARCHAR(18) NOT NULL, MANAGEDBLOB     "
            "  CHAR "
            "NOT NULL,BASEMETATABLENAME VARCHAR(27) NOT NULL, ATTRMETATABLENAME VARCHAR(27) NOT NULL, "
            "CONTROLSOURCE  "
            "   CHAR,     DELETESOURCE      CHAR, PRIMARY KEY (EXTENDERSCHEMA, TQUALIFIER, TNAME, "
            "USERCOLUMN)) IN %s "
            "INDEX IN %s LONG IN %s PARTITIONING KEY(USERCOLUMN)",
            "TAVOSYS", "RQLIMAGE", ts, ts, ts));
    out.push_back(fmt(
        "CREATE TABLE %s  (PK           INTEGER NOT NULL, IDENTITY     CHAR(33) NOT NULL, VALIDFLAG    CHAR "
        "NOT "
        "NULL, BID          CHAR(18) NOT NULL, IMPORTER     CHAR(8),   IMPORTTIME   TIMESTAMP, UPDATOR      "
        "CHAR(8),   UPDATETIME   TIMESTAMP, REMARKS      LONG VARCHAR, SIZE         INTEGER, STORAGETYPE  "
        "CHAR, "
        "FILENAME     LONG VARCHAR, CONTENT      BLOB(2G) NOT LOGGED, LASTBLOBSEG  INTEGER ) PARTITIONING "
        "KEY(PK) "
        "IN %s INDEX IN %s LONG IN %s",
        "TAVOSYS.RQLIMAGEBASEIMPORT", ts, ts, ts));
    out.push_back(
        fmt("CREATE TABLE %s (PK           INTEGER NOT NULL, IDENTITY     CHAR(33) NOT NULL, VALIDFLAG    "
            "CHAR NOT NULL, BID          CHAR(18) NOT NULL ) PARTITIONING KEY(PK) IN %s INDEX IN %s LONG "
            "IN %s",
            "TAVOSYS.RQLIMAGEATTRIMPORT", ts, ts, ts));
    out.push_back("ALTER TABLE TAVOSYS.RQLIMAGEATTRIMPORT" + imageColumns);
    // Two imports with equal identities collide here, so the import's retry renews one.
    out.push_back("CREATE UNIQUE INDEX TAVOSYS.RQLIMAGEBASEIMPORTX ON TAVOSYS.RQLIMAGEBASEIMPORT (IDENTITY)");
    out.push_back("CREATE UNIQUE INDEX TAVOSYS.RQLIMAGEATTRIMPORTX ON TAVOSYS.RQLIMAGEATTRIMPORT (IDENTITY)");
  }
  out.push_back(fmt(
      "CREATE TABLE %s  (PK           INTEGER NOT NULL, IDENTITY     CHAR(33) NOT NULL, VALIDFLAG    CHAR "
      "NOT "
      "NULL, BID          CHAR(18) NOT NULL, IMPORTER     CHAR(8),   IMPORTTIME   TIMESTAMP, UPDATOR      "
      "CHAR(8),   UPDATETIME   TIMESTAMP, REMARKS      LONG VARCHAR, SIZE         INTEGER, STORAGETYPE  "
      "CHAR, "
      "FILENAME     LONG VARCHAR, CONTENT      BLOB(2G) NOT LOGGED,LASTBLOBSEG  INTEGER,PRIMARY KEY ( PK, "
      "IDENTITY )) PARTITIONING KEY(PK) IN %s INDEX IN %s LONG IN %s",
      base.c_str(), ts, ts, ts));
  out.push_back(
      fmt("CREATE TABLE %s (PK           INTEGER NOT NULL, IDENTITY     CHAR(33) NOT NULL, VALIDFLAG    "
          "CHAR NOT NULL, BID          CHAR(18) NOT NULL, PRIMARY KEY ( PK, IDENTITY )) PARTITIONING "
          "KEY(PK) IN %s INDEX IN %s LONG IN %s",
          attr.c_str(), ts, ts, ts));
  out.push_back("ALTER TABLE " + attr + imageColumns);
  return out;
}

// The column triggers A to P of column PIC of table schema.table with its metadata tables.
std::vector<std::pair<char, std::string>> columnTriggers(const std::string& db, const std::string& table,
                                                         const std::string& baseTable,
                                                         const std::string& attrTable, unsigned stamp) {
  const std::string S = "TAVOSYS", E = "RQLIMAGE", T = E + fmt("%8X", stamp), Q = "SHOP    ", N = table;
  const std::string C = "PIC", C18 = padded("PIC", 18), D18 = padded(db, 18), S8 = "TAVOSYS ", E8 = E;
  const std::string BT = baseTable.substr(8), AT = attrTable.substr(8);
  const std::string BC =
      "IMPORTER, IMPORTTIME, UPDATOR, UPDATETIME, REMARKS, SIZE, STORAGETYPE, FILENAME, CONTENT, LASTBLOBSEG";
  const std::string AC = "WIDTH, HEIGHT, BPP, FORMAT, THUMBNAIL, CONVERSION";
  const std::string BR = "UPDATOR, UPDATETIME, REMARKS, SIZE, STORAGETYPE, FILENAME, CONTENT, LASTBLOBSEG";
  const std::string AR = AC;
  // A copy's whole staged row: the staging tables' columns but STAGEDBY, which stays there.
  const std::string BA = "PK, IDENTITY, VALIDFLAG, BID, " + BC, AA = "PK, IDENTITY, VALIDFLAG, BID, " + AC;
  const std::string M = "Handle not valid.\n";
  std::string H(198, ' ');
  auto put = [&H](size_t at, const std::string& v) { H.replace(at, v.size(), v); };
  put(14, C18);
  put(33, ":");
  put(34, db);
  put(52, ":");
  put(65, ":");
  put(66, S);
  put(74, ":");
  put(75, E);
  put(83, ":");
  put(84, padded(BT.substr(E.size()), 10));
  put(94, ":");
  put(95, Q);
  put(103, ":");
  put(104, N);
  put(122, ":");
  put(143, ":");
  put(177, ":");
  put(178, "0");
  put(182, ":");
  put(183, "0");
  put(187, ":");
  put(188, "0");
  const std::string H85 = H.substr(84, 38);
  return {
#include "dialect_server_triggers.inc"
  };
}

class Kmxsrv {
 public:
  void start(const std::string& db) { process_.start({"-t", "-f", db}, db); }
  void stop(int signal = SIGTERM) { process_.stop(signal); }
  std::string trace(const std::string& db) const { return process_.file(db + ".trc"); }
  // The read-only user count the trace last reported, waiting (bounded) for it to reach want;
  // 0 when no read-only user ever came (UDFs on the in-server road reach no request server).
  long readOnlyUsers(const std::string& db, long want) const {
    long last = 0;
    for (int i = 0; i < 100; ++i) {
      const std::string t = trace(db);
      const size_t at = t.rfind("read-only users now ");
      if (at != std::string::npos) last = std::atol(t.c_str() + at + 20);
      if (last == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return last;
  }

 private:
  KmxsrvProcess process_{KMXSRV_PATH, "budftest"};
};

class Budf : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    db_ = inst.database();
    placeLibraries();
    makeDirectories(inst.owner());
    {
      Connection c;
      c.execOk("CREATE DISTINCT TYPE TAVOSYS.RQLIMAGE AS VARCHAR(250) WITH COMPARISONS");
      for (const BaseUdf& u : kBaseUdfs)
        c.execOk(fmt(kUdfTemplate, u.name, fmt(u.input, "RQLIMAGE").c_str(),
                     fmt(u.result, "RQLIMAGE").c_str(), fmt(u.specific, "RQLIMAGE").c_str(), u.entry,
                     "NOT FENCED", u.nullCall, "", u.dbinfo));
      for (const char* u : kUtilityUdfs) c.execOk(u);
      for (const char* u : kMediaUdfs) c.execOk(u);
      for (const std::string& s : metadataTables(kBaseB, kAttrB, true)) c.execOk(s);
      for (const std::string& s : metadataTables(kBaseB2, kAttrB2, false)) c.execOk(s);
      // The catalogue of enabled extenders, where the request server finds the staging tables.
      c.execOk(
          "CREATE TABLE TAVOSYS.EXTENDERINFO (EXTENDERNAME VARCHAR(8) NOT NULL, EXTENDERSCHEMA VARCHAR(8) "
          "NOT "
          "NULL, MANAGEDBLOB CHAR NOT NULL,UDTNAME VARCHAR(18) NOT NULL,NODEGRP VARCHAR(18) NOT "
          "NULL,TABLESPACE VARCHAR(128)) PARTITIONING KEY(EXTENDERNAME)");
      c.execOk(
          "INSERT INTO TAVOSYS.EXTENDERINFO VALUES ('RQLIMAGE', 'TAVOSYS', 'Y', 'RQLIMAGE', "
          "'RQLDEFAULTGROUP', "
          "'USERSPACE1,USERSPACE1,USERSPACE1')");
      c.execOk("CREATE TABLE SHOP.ITEMS (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
      c.execOk("CREATE TABLE SHOP.ITEMS2 (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
      // The enabled tables and their metadata tables, where the UDFs look a handle's tables up.
      c.execOk(
          "CREATE TABLE TAVOSYS.METATABLENAMES (EXTENDERNAME VARCHAR(8) NOT NULL, EXTENDERSCHEMA VARCHAR(8) "
          "NOT NULL, TQUALIFIER CHAR(8) NOT NULL, TNAME VARCHAR(18) NOT NULL, MANAGEDBLOB CHAR NOT NULL, "
          "NODEGRP VARCHAR(18) NOT NULL, BASEMETATABLENAME VARCHAR(27) NOT NULL, ATTRMETATABLENAME "
          "VARCHAR(27) NOT NULL, TABLESPACE VARCHAR(128), ENABLE_TIME TIMESTAMP, PRIMARY KEY (EXTENDERNAME, "
          "EXTENDERSCHEMA, TQUALIFIER, TNAME))");
      for (const auto& [table, base, attr] :
           {std::tuple<const char*, const char*, const char*>{"ITEMS", kBaseB, kAttrB},
            {"ITEMS2", kBaseB2, kAttrB2}})
        c.execOk(
            fmt("INSERT INTO TAVOSYS.METATABLENAMES VALUES ('RQLIMAGE', 'TAVOSYS', 'SHOP    ', '%s', 'Y', "
                "'RQLDEFAULTGROUP', '%s', '%s', 'USERSPACE1,USERSPACE1,USERSPACE1', CURRENT TIMESTAMP)",
                table, base, attr));
      c.execOk(fmt(
          "INSERT INTO TAVOSYS.RQLIMAGECOLUMNS (EXTENDERSCHEMA, TQUALIFIER, TNAME, USERCOLUMN, MANAGEDBLOB, "
          "BASEMETATABLENAME, ATTRMETATABLENAME, CONTROLSOURCE, DELETESOURCE) VALUES ('TAVOSYS', 'SHOP    ', "
          "'ITEMS', 'PIC', 'Y', '%s', '%s', 'N', 'N')",
          kBaseB, kAttrB));
      for (const auto& t : columnTriggers(db_, "ITEMS", kBaseB, kAttrB, 0x5F00AA01u)) c.execOk(t.second);
      for (const auto& t : columnTriggers(db_, "ITEMS2", kBaseB2, kAttrB2, 0x5F00AA02u)) c.execOk(t.second);
    }
    server_ = new Kmxsrv();
    server_->start(db_);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    removeMediaSetup(top_);
  }

  // The server's $KMXPATH/lib holds copies of the test library and of the built libraries,
  // so that each finds the others beside it.
  static void placeLibraries() {
    placeBuiltLibraries(BUILT_LIB_DIR, {"libkmxbudf.so", "libkmxtrace.so", "librqlsuba.so", "libkmxbsrv.so",
                                        "libkmxbcmn.so", "libkmxclslib.so", "librqlcli.so", "libkmxos.so"});
  }

  // The directories of the settings, reachable by the database server's account through its
  // group.
  static void makeDirectories(const std::string& owner) {
    top_ = kTop;
    makeSettingsDirectories(top_, owner,
                            {"import", "import2", "store", "temp", "export", "outside", "readonly"});
  }

  static std::string file(const std::string& name, const std::string& bytes, const char* dir = "import") {
    const std::string p = top_ + "/" + dir + "/" + name;
    writeFile(p, bytes);
    ::chmod(p.c_str(), 0644);
    return p;
  }

  // An SQL literal of a file name or comment.
  static std::string lit(const std::string& s) {
    std::string out = "'";
    for (char ch : s) {
      out += ch;
      if (ch == '\'') out += '\'';
    }
    return out + "'";
  }

  static std::string stagedCount(Connection& c) {
    return value(c,
                 "SELECT CAST((SELECT COUNT(*) FROM TAVOSYS.RQLIMAGEBASEIMPORT) + (SELECT COUNT(*) FROM "
                 "TAVOSYS.RQLIMAGEATTRIMPORT) AS VARCHAR(10)) FROM SYSKTX.SYSDUMMY1");
  }

  static std::string handleOf(Connection& c, int id, const char* table = "SHOP.ITEMS") {
    return value(c, fmt("SELECT CAST(PIC AS VARCHAR(250)) FROM %s WHERE ID = %d", table, id));
  }

  static std::string top_, db_;
  static Kmxsrv* server_;
};

std::string Budf::top_;
std::string Budf::db_;
Kmxsrv* Budf::server_ = nullptr;

// ---- imports and the getters ------------------------------------------------------------

TEST_F(Budf, GettersOnEveryStorage) {
  Connection c;
  const std::string red = content(1234, 1);
  const std::string path = file("red.bmp", red);
  c.execOk("DELETE FROM SHOP.ITEMS");
  c.execOk("INSERT INTO SHOP.ITEMS VALUES (1, TESTKMX.IMPORTFILE('" + db_ + "', 'red.bmp', 1, 'first'))");
  c.execOk("INSERT INTO SHOP.ITEMS VALUES (2, TESTKMX.IMPORTFILE('" + db_ + "', 'red.bmp', 0, NULL))");
  EXPECT_EQ(stagedCount(c), "0");

  // Handle layout (positions 1-based).
  const std::string h = handleOf(c, 1);
  ASSERT_EQ(h.size(), 198u) << h;
  EXPECT_EQ(h.substr(123, 10), "via Import");
  for (size_t at : {33, 52, 65, 74, 83, 94, 103, 122, 143, 177, 182, 187}) EXPECT_EQ(h[at], ':') << at;
  EXPECT_EQ(h.substr(14, 18), padded("PIC", 18));
  EXPECT_EQ(h[32], ' ');
  EXPECT_EQ(h.substr(84, 10), "B5F00AA01 ");
  const std::string partition = std::to_string(std::atoi(h.substr(178, 4).c_str()));
  const std::string node = std::to_string(std::atoi(h.substr(183, 4).c_str()));
  EXPECT_EQ(h.substr(178), value(c, "VALUES (TAVOSYS.PartitionHash(" + partition + ", " + node + "))"));

  const std::string size = std::to_string(red.size());
  EXPECT_EQ(value(c, "SELECT TAVOSYS.Size(PIC) FROM SHOP.ITEMS WHERE ID = 1"), size);
  EXPECT_EQ(value(c, "SELECT TAVOSYS.Size(PIC) FROM SHOP.ITEMS WHERE ID = 2"), size);
  EXPECT_EQ(value(c, "SELECT TAVOSYS.Comment(PIC) FROM SHOP.ITEMS WHERE ID = 1"), "first");
  EXPECT_EQ(value(c, "SELECT TAVOSYS.Comment(PIC) FROM SHOP.ITEMS WHERE ID = 2"), "<null>");
  EXPECT_EQ(value(c, "SELECT TAVOSYS.FileName(PIC) FROM SHOP.ITEMS WHERE ID = 1"), "<null>");
  EXPECT_EQ(value(c, "SELECT TAVOSYS.FileName(PIC) FROM SHOP.ITEMS WHERE ID = 2"), "red.bmp");
  EXPECT_EQ(value(c, "SELECT TAVOSYS.FQFileName(PIC) FROM SHOP.ITEMS WHERE ID = 2"), path);
  EXPECT_EQ(value(c, "SELECT TAVOSYS.Updater(PIC) FROM SHOP.ITEMS WHERE ID = 1"), "<null>");
  EXPECT_EQ(value(c, "SELECT TAVOSYS.UpdateTime(PIC) FROM SHOP.ITEMS WHERE ID = 1"), "<null>");
  const std::string importer = value(c, "SELECT TAVOSYS.Importer(PIC) FROM SHOP.ITEMS WHERE ID = 1");
  EXPECT_FALSE(importer.empty());
  EXPECT_EQ(importer.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << importer;
  const std::string t = value(c, "SELECT TAVOSYS.ImportTime(PIC) FROM SHOP.ITEMS WHERE ID = 1");
  ASSERT_EQ(t.size(), 26u) << t;
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], '-');
  EXPECT_EQ(t[13], '.');
  EXPECT_EQ(t[19], '.');
  // All rows at once, through one read-only connection of the request server.
  EXPECT_EQ(value(c, "SELECT CAST(SUM(TAVOSYS.Size(PIC)) AS VARCHAR(20)) FROM SHOP.ITEMS"),
            std::to_string(2 * red.size()));
  EXPECT_EQ(server_->readOnlyUsers(db_, 0), 0);

  EXPECT_EQ(
      value(c, fmt("SELECT STORAGETYPE || CAST(LENGTH(CONTENT) AS VARCHAR(10)) FROM %s WHERE IDENTITY = %s",
                   kBaseB, lit(h.substr(0, 33)).c_str())),
      "I" + size);
  ::unlink(path.c_str());
  EXPECT_EQ(value(c, "SELECT TAVOSYS.FQFileName(PIC) FROM SHOP.ITEMS WHERE ID = 2"), "(*) red.bmp");
  EXPECT_EQ(value(c, "SELECT TAVOSYS.Size(CAST(NULL AS TAVOSYS.RQLIMAGE)) FROM SYSKTX.SYSDUMMY1"), "<null>");
}

// ---- content ----------------------------------------------------------------------------

TEST_F(Budf, ContentFromTheDatabaseAndFromFiles) {
  Connection c;
  const std::string bytes = content(40000, 2);
  file("blob.bin", bytes);
  file("four.bin", "abcd");
  c.execOk("DELETE FROM SHOP.ITEMS");
  c.execOk("INSERT INTO SHOP.ITEMS VALUES (1, TESTKMX.IMPORTFILE('" + db_ + "', 'blob.bin', 1, NULL))");
  c.execOk("INSERT INTO SHOP.ITEMS VALUES (2, TESTKMX.IMPORTFILE('" + db_ + "', 'blob.bin', 0, NULL))");
  c.execOk("INSERT INTO SHOP.ITEMS VALUES (3, TESTKMX.IMPORTFILE('" + db_ + "', 'four.bin', 1, NULL))");
  for (int id : {1, 2})
    EXPECT_EQ(value(c, fmt("SELECT md5(TAVOSYS.Content(PIC)) FROM SHOP.ITEMS WHERE ID = %d", id)),
              value(c, "SELECT md5(decode('" + hexDigits(bytes) + "', 'hex')) FROM SYSKTX.SYSDUMMY1"))
        << id;
  EXPECT_EQ(value(c, "SELECT encode(TAVOSYS.Content(PIC, 1, 10), 'hex') FROM SHOP.ITEMS WHERE ID = 3"),
            hexDigits("abcd"));
  EXPECT_EQ(value(c, "SELECT encode(TAVOSYS.Content(PIC, 2, 2), 'hex') FROM SHOP.ITEMS WHERE ID = 3"),
            hexDigits("bc"));
  for (const char* range : {"5, 1", "0, 10", "1, 0"})
    EXPECT_EQ(run(c, fmt("SELECT TAVOSYS.Content(PIC, %s) FROM SHOP.ITEMS WHERE ID = 3", range)).state,
              "38654")
        << range;

  // Export into the export directory; again without overwrite: a warning and NULL.
  const std::string target = top_ + "/export/copy.bin";
  Outcome o = run(c, "SELECT TAVOSYS.Content(PIC, 'copy.bin', 0) FROM SHOP.ITEMS WHERE ID = 1");
  ASSERT_NE(o.rc, SQL_ERROR) << o.state << " " << o.message;
  EXPECT_EQ(o.value, target);
  std::ifstream in(target, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == bytes) << "exported bytes differ";
  o = run(c, "SELECT TAVOSYS.Content(PIC, 'copy.bin', 0) FROM SHOP.ITEMS WHERE ID = 1");
  EXPECT_EQ(o.value, "<null>");
  EXPECT_EQ(o.state, "01H01") << o.message;
  o = run(c, "SELECT TAVOSYS.Content(PIC, 'copy.bin', 1) FROM SHOP.ITEMS WHERE ID = 3");
  EXPECT_EQ(o.value, target) << o.state << " " << o.message;
  std::ifstream again(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "abcd");
  // An external object exports by copying its file.
  o = run(c, "SELECT TAVOSYS.Content(PIC, 'copy2.bin', 0) FROM SHOP.ITEMS WHERE ID = 2");
  EXPECT_EQ(o.value, top_ + "/export/copy2.bin") << o.state << " " << o.message;
  EXPECT_EQ(run(c, "SELECT TAVOSYS.Content(PIC, '../x.bin', 0) FROM SHOP.ITEMS WHERE ID = 1").state, "38688");

  // Content of an external object whose file is gone.
  ::unlink((top_ + "/import/blob.bin").c_str());
  EXPECT_EQ(run(c, "SELECT TAVOSYS.Content(PIC) FROM SHOP.ITEMS WHERE ID = 2").state, "38690");
}

TEST_F(Budf, LocatorImportsInChunksAndToAStoreFile) {
  Connection c;
  const std::string bytes = content(200000, 3);
  c.execOk("DELETE FROM SHOP.ITEMS");
  c.execOk("CREATE TABLE SHOP.SRC (ID INTEGER, DATA BLOB(1M))");
  c.execOk("INSERT INTO SHOP.SRC VALUES (1, decode('" + hexDigits(bytes) + "', 'hex'))");
  c.execOk("INSERT INTO SHOP.ITEMS SELECT 1, TESTKMX.IMPORTBLOB('" + db_ +
           "', DATA, '', 'blob') FROM SHOP.SRC");
  c.execOk("INSERT INTO SHOP.ITEMS SELECT 2, TESTKMX.IMPORTBLOB('" + db_ +
           "', DATA, 'kept.bin', NULL) FROM SHOP.SRC");
  const std::string want = value(c, "SELECT md5(DATA) FROM SHOP.SRC");
  EXPECT_EQ(value(c, "SELECT md5(TAVOSYS.Content(PIC)) FROM SHOP.ITEMS WHERE ID = 1"), want);
  EXPECT_EQ(value(c, "SELECT md5(TAVOSYS.Content(PIC)) FROM SHOP.ITEMS WHERE ID = 2"), want);
  EXPECT_EQ(value(c, "SELECT TAVOSYS.FileName(PIC) FROM SHOP.ITEMS WHERE ID = 2"), top_ + "/store/kept.bin");
  EXPECT_EQ(value(c, "SELECT TAVOSYS.Comment(PIC) FROM SHOP.ITEMS WHERE ID = 1"), "blob");
  EXPECT_EQ(stagedCount(c), "0");
  // No work file is left behind.
  EXPECT_EQ(runCommand("/usr/bin/find", {top_ + "/temp", top_ + "/store", "-type", "f"}).out,
            top_ + "/store/kept.bin\n");
  c.execOk("DROP TABLE SHOP.SRC");
}

// ---- changes ------------------------------------------------------------------------------

TEST_F(Budf, CommentReplaceCopyAndDelete) {
  Connection c;
  file("red.bmp", content(100, 4));
  file("blue.bmp", content(300, 5));
  c.execOk("DELETE FROM SHOP.ITEMS");
  c.execOk("DELETE FROM SHOP.ITEMS2");
  c.execOk("INSERT INTO SHOP.ITEMS VALUES (1, TESTKMX.IMPORTFILE('" + db_ + "', 'red.bmp', 1, 'first'))");
  c.execOk("INSERT INTO SHOP.ITEMS VALUES (2, TESTKMX.IMPORTFILE('" + db_ + "', 'red.bmp', 0, NULL))");

  c.execOk("UPDATE SHOP.ITEMS SET PIC = TAVOSYS.Comment(PIC, 'it''s second') WHERE ID = 1");
  EXPECT_EQ(value(c, "SELECT TAVOSYS.Comment(PIC) FROM SHOP.ITEMS WHERE ID = 1"), "it's second");
  EXPECT_EQ(stagedCount(c), "0");
  // Two comments before the update leave one staged row.
  value(c, "SELECT TAVOSYS.Comment(PIC, 'x') FROM SHOP.ITEMS WHERE ID = 1");
  value(c, "SELECT TAVOSYS.Comment(PIC, 'y') FROM SHOP.ITEMS WHERE ID = 1");
  EXPECT_EQ(stagedCount(c), "1");
  c.execOk("DELETE FROM TAVOSYS.RQLIMAGEBASEIMPORT");

  const std::string before = handleOf(c, 1);
  c.execOk("UPDATE SHOP.ITEMS SET PIC = TESTKMX.REPLACEFILE(PIC, 'blue.bmp', 1, NULL) WHERE ID = 1");
  const std::string after = handleOf(c, 1);
  ASSERT_EQ(after.size(), 198u);
  for (size_t i = 0; i < 198; ++i) {
    if (i == 32 || (i >= 53 && i <= 64) || (i >= 123 && i <= 132)) continue;
    EXPECT_EQ(after[i], before[i]) << i;
  }
  EXPECT_EQ(value(c, "SELECT TAVOSYS.Size(PIC) FROM SHOP.ITEMS WHERE ID = 1"), "300");
  EXPECT_NE(value(c, "SELECT TAVOSYS.Updater(PIC) FROM SHOP.ITEMS WHERE ID = 1"), "<null>");
  EXPECT_EQ(value(c, "SELECT TAVOSYS.UpdateTime(PIC) FROM SHOP.ITEMS WHERE ID = 1").size(), 26u);
  EXPECT_EQ(stagedCount(c), "0");

  // A copy is an object of its own, with equal content, also one larger than the first
  // transfer chunk.
  file("big.bin", content(2 << 20, 8));
  c.execOk("INSERT INTO SHOP.ITEMS VALUES (3, TESTKMX.IMPORTFILE('" + db_ + "', 'big.bin', 1, NULL))");
  c.execOk("INSERT INTO SHOP.ITEMS2 SELECT ID, PIC FROM SHOP.ITEMS");
  for (int id : {1, 2, 3}) {
    const std::string src = handleOf(c, id), copy = handleOf(c, id, "SHOP.ITEMS2");
    ASSERT_EQ(copy.size(), 198u) << id;
    EXPECT_NE(copy.substr(0, 33), src.substr(0, 33));
    EXPECT_EQ(copy.substr(123, 10), "via Select");
    EXPECT_EQ(copy.substr(133, 10), src.substr(84, 10));
    EXPECT_EQ(copy.substr(144, 33), src.substr(0, 33));
    EXPECT_EQ(value(c, fmt("SELECT md5(TAVOSYS.Content(PIC)) FROM SHOP.ITEMS2 WHERE ID = %d", id)),
              value(c, fmt("SELECT md5(TAVOSYS.Content(PIC)) FROM SHOP.ITEMS WHERE ID = %d", id)));
  }
  EXPECT_EQ(stagedCount(c), "0");

  c.execOk("DELETE FROM SHOP.ITEMS WHERE ID IN (2, 3)");
  c.execOk("UPDATE SHOP.ITEMS SET PIC = NULL WHERE ID = 1");
  EXPECT_EQ(value(c, fmt("SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM %s", kBaseB)), "0");
  EXPECT_EQ(value(c, fmt("SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM %s", kAttrB)), "0");
}

// Eight clients import at the same moment, in equal seconds: each row gets an identity of its
// own (the sessions share the database's count) and reads back its own content.
TEST_F(Budf, ConcurrentImportsGetIdentitiesOfTheirOwn) {
  constexpr int kClients = 8, kFiles = 200;
  Connection c;
  c.execOk("DELETE FROM SHOP.ITEMS");
  for (int k = 0; k < kClients; ++k) {
    c.execOk(fmt("CREATE TABLE SHOP.FILES%d (N INTEGER, NAME VARCHAR(40), DIGEST VARCHAR(32))", k));
    std::string rows;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = fmt("c%d_%d.bin", k, i);
      const std::string bytes = content(64 + i, static_cast<unsigned>(1000 * k + i));
      file(name, bytes);
      rows += fmt("%s(%d, '%s', md5(decode('%s', 'hex')))", rows.empty() ? "" : ", ", k * kFiles + i,
                  name.c_str(), hexDigits(bytes).c_str());
    }
    c.execOk(fmt("INSERT INTO SHOP.FILES%d VALUES ", k) + rows);
  }
  std::vector<std::thread> clients;
  std::vector<std::string> failures(kClients);
  for (int k = 0; k < kClients; ++k)
    clients.emplace_back([&, k] {
      Connection mine;
      Outcome o =
          run(mine, fmt("INSERT INTO SHOP.ITEMS SELECT N, TESTKMX.IMPORTFILE('%s', NAME, 1, NULL) FROM "
                        "SHOP.FILES%d",
                        db_.c_str(), k));
      if (o.rc == SQL_ERROR) failures[k] = o.state + " " + o.message;
    });
  for (std::thread& t : clients) t.join();
  for (int k = 0; k < kClients; ++k) EXPECT_EQ(failures[k], "") << k;
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM SHOP.ITEMS"),
            std::to_string(kClients * kFiles));
  EXPECT_EQ(value(c,
                  "SELECT CAST(COUNT(DISTINCT SUBSTR(CAST(PIC AS VARCHAR(250)), 1, 33)) AS VARCHAR(10)) FROM "
                  "SHOP.ITEMS"),
            std::to_string(kClients * kFiles));
  std::string wrong;
  for (int k = 0; k < kClients; ++k)
    wrong += value(
        c, fmt("SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM SHOP.ITEMS I, SHOP.FILES%d F WHERE I.ID = F.N "
               "AND md5(TAVOSYS.Content(I.PIC)) <> F.DIGEST",
               k));
  EXPECT_EQ(wrong, std::string(kClients, '0'));
  // Sizes 64 .. 263 for every client, read through the shared read-only connection.
  EXPECT_EQ(value(c, "SELECT CAST(SUM(TAVOSYS.Size(PIC)) AS VARCHAR(20)) FROM SHOP.ITEMS"),
            std::to_string(kClients * (kFiles * 64 + kFiles * (kFiles - 1) / 2)));
  EXPECT_EQ(stagedCount(c), "0");
  EXPECT_EQ(server_->readOnlyUsers(db_, 0), 0);
  for (int k = 0; k < kClients; ++k) c.execOk(fmt("DROP TABLE SHOP.FILES%d", k));
  c.execOk("DELETE FROM SHOP.ITEMS");
}

// ---- partition hash and the utility UDFs --------------------------------------------------

TEST_F(Budf, PartitionHashAndUtilities) {
  Connection c;
  const std::string tail = value(c, "VALUES (TAVOSYS.PartitionHash(5, 2))");
  ASSERT_EQ(tail.size(), 20u) << tail;
  EXPECT_EQ(tail.substr(0, 10), "5   :2   :");
  EXPECT_EQ(value(c, "VALUES (SYSKTX.PARTITION(INTEGER(" + lit(tail.substr(10)) + ")))"), "5");
  const std::string env = value(c, "VALUES (TAVOSYS.getenv())");
  EXPECT_NE(env.find("RQLMMPATH=" + top_ + "/import"), std::string::npos) << env;
  EXPECT_LE(env.size(), 2000u);

  file("tmp.bin", "x", "temp");
  EXPECT_EQ(value(c, "VALUES (TAVOSYS.tempfilename('nothere.bmp', 'RQLIMAGE'))"), "nothere.bmp");
  EXPECT_EQ(value(c, "VALUES (TAVOSYS.deletetempfile('C:\\x\\y\\tmp.bin', 'rqlimage'))"),
            top_ + "/temp/tmp.bin");
  EXPECT_NE(::access((top_ + "/temp/tmp.bin").c_str(), F_OK), 0);
  EXPECT_EQ(value(c, "VALUES (TAVOSYS.deletetempfile('tmp.bin', 'rqlimage'))"), "");
}

// In the transaction that stored a value, a getter on the in-server road (the default) finds
// its metadata row and CopyData copies it; the request server's read-only connection (the pipe
// road) sees committed rows only: no row yet, and CopyData cannot copy it. A rollback leaves
// nothing staged or stored on either road.
TEST_F(Budf, TheStoringTransactionSeesItsRowsOnlyInTheServer) {
  file("red.bmp", content(100, 9));
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe road" : "in-server road");
    std::unique_ptr<UdfPipeRoad> road;
    if (pipe) road = std::make_unique<UdfPipeRoad>();
    Connection c;
    c.execOk("DELETE FROM SHOP.ITEMS");
    c.execOk("DELETE FROM SHOP.ITEMS2");
    ASSERT_EQ(SQLSetConnectOption(c.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
    c.execOk("INSERT INTO SHOP.ITEMS VALUES (9, TESTKMX.IMPORTFILE('" + db_ + "', 'red.bmp', 1, NULL))");
    EXPECT_EQ(value(c, "SELECT TAVOSYS.Size(PIC) FROM SHOP.ITEMS WHERE ID = 9"), pipe ? "<null>" : "100");
    EXPECT_EQ(run(c, "INSERT INTO SHOP.ITEMS2 SELECT ID, PIC FROM SHOP.ITEMS WHERE ID = 9").state,
              pipe ? "38626" : "");
    ASSERT_EQ(SQLTransact(c.env(), c.dbc(), SQL_ROLLBACK), SQL_SUCCESS);
    ASSERT_EQ(SQLSetConnectOption(c.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON), SQL_SUCCESS);
    EXPECT_EQ(stagedCount(c), "0");
    EXPECT_EQ(value(c, fmt("SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM %s", kBaseB)), "0");
  }
}

// Values written by hand into a metadata row: what no import produces.
// A settled handle of row identity head8 in table SHOP.ITEMS, partition 0.
std::string handBuilt(Connection& c, const std::string& db, const std::string& head8) {
  const std::string tail = value(c, "VALUES (TAVOSYS.PartitionHash(0, 0))");
  std::string h(198, ' ');
  auto put = [&h](size_t at, const std::string& v) { h.replace(at, v.size(), v); };
  put(0, head8 + "1F4");
  put(14, "PIC");
  for (size_t at : {33, 52, 65, 74, 83, 94, 103, 122, 143, 177}) h[at] = ':';
  put(34, db);
  put(53, "0");
  put(66, "TAVOSYS");
  put(75, "RQLIMAGE");
  put(84, "B5F00AA01");
  put(95, "SHOP");
  put(104, "ITEMS");
  put(123, "via Import");
  put(178, tail);
  return h;
}

TEST_F(Budf, LongStoredNamesAndForeignTemplates) {
  Connection c;
  const std::string h = handBuilt(c, db_, "5F00AB00");
  ASSERT_EQ(h.size(), 198u);
  const std::string key = h.substr(188, h.find(' ', 188) - 188);
  const std::string longName = std::string(300, 'n');
  c.execOk(
      fmt("INSERT INTO %s (PK, IDENTITY, VALIDFLAG, BID, SIZE, STORAGETYPE, FILENAME) VALUES (%s, %s, 'Y', "
          "'ZEP', 7, 'X', '%s')",
          kBaseB, key.c_str(), lit(h.substr(0, 33)).c_str(), longName.c_str()));
  const std::string cast = "CAST(" + lit(h) + " AS TAVOSYS.RQLIMAGE)";
  EXPECT_EQ(value(c, "SELECT TAVOSYS.Size(" + cast + ") FROM SYSKTX.SYSDUMMY1"), "7");
  // A stored name longer than the result gives NULL and a warning, never a cut name.
  Outcome o = run(c, "SELECT TAVOSYS.FileName(" + cast + ") FROM SYSKTX.SYSDUMMY1");
  EXPECT_EQ(o.value, "<null>");
  EXPECT_EQ(o.state, "01004");
  // A handle whose row does not exist gives NULL without an error.
  EXPECT_EQ(value(c, "SELECT TAVOSYS.Size(CAST(" + lit(h.substr(0, 8) + "FFF" + h.substr(11)) +
                         " AS TAVOSYS.RQLIMAGE)) FROM SYSKTX.SYSDUMMY1"),
            "<null>");
  // A template of another extender.
  std::string audio = h;
  audio.replace(75, 8, "RQLAUDIO");
  o = run(c, "VALUES (TAVOSYS.GenerateHandle(" + cast + ", " + lit(audio) + "))");
  EXPECT_EQ(o.state, "38653");
  EXPECT_NE(o.message.find("\"TAVOSYS.RQLIMAGE\" and \"TAVOSYS.RQLAUDIO\" incompatible."), std::string::npos)
      << o.message;
  c.execOk(fmt("DELETE FROM %s", kBaseB));
}

// Every row of table holds an object of its own, made by one statement: as many identities as
// rows; and once every third row is deleted (with the metadata of its identity), every row left
// still reads back its picture (its size; its bytes for every 50th row), and the metadata tables
// hold one row for each. Two rows that shared an identity would lose both objects to one delete.
void expectAnObjectPerRow(Connection& c, const char* table, const char* base, const char* attr, int rows,
                          const std::string& bytes) {
  EXPECT_EQ(value(c, fmt("SELECT CAST(COUNT(*) AS VARCHAR(10)) || ' ' || CAST(COUNT(DISTINCT SUBSTR(CAST(PIC "
                         "AS VARCHAR(250)), 1, 14)) AS VARCHAR(10)) FROM %s",
                         table)),
            fmt("%d %d", rows, rows));
  c.execOk(fmt("DELETE FROM %s WHERE MOD(ID, 3) = 0", table));
  const int left = rows - rows / 3;
  int sampled = 0;  // the rows left of every 50th
  for (int id = 1; id <= rows; id += 50) sampled += id % 3 != 0;
  EXPECT_EQ(value(c, fmt("SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM %s WHERE TAVOSYS.Size(PIC) = %zu", table,
                         bytes.size())),
            std::to_string(left));
  EXPECT_EQ(value(c, fmt("SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM %s WHERE MOD(ID, 50) = 1 AND "
                         "md5(TAVOSYS.Content(PIC)) = md5(decode('%s', 'hex'))",
                         table, hexDigits(bytes).c_str())),
            std::to_string(sampled));
  for (const char* metadata : {base, attr})
    EXPECT_EQ(value(c, fmt("SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM %s", metadata)), std::to_string(left))
        << metadata;
}

// The copies that one statement makes (INSERT ... SELECT of many rows into another enabled
// column) each get an identity of their own: the server's time is one value per statement, so
// the uniquifier beside it must tell them apart, and it does by construction (the database's
// count of identities through a keyed permutation), not by chance. The uniquifiers of copies
// made one after the other look unrelated: no neighbour lies near the one before.
TEST_F(Budf, CopiesMadeByOneStatementGetIdentitiesOfTheirOwn) {
  constexpr int kCopies = 20000;
  Connection c;
  const std::string h = handBuilt(c, db_, "5F00AB03");
  std::string templ = h;
  templ.replace(0, 33, std::string(33, ' '));
  const std::string source =
      "CAST(UPPER(LPAD(TO_HEX(I), 8, '0')) || " + lit(h.substr(8)) + " AS TAVOSYS.RQLIMAGE)";
  const auto handles =
      media::rows(c, fmt("SELECT CAST(TAVOSYS.GenerateHandle(%s, CAST(%s AS VARCHAR(250))) AS VARCHAR(250)) "
                         "FROM generate_series(1, %d) AS G(I) ORDER BY I",
                         source.c_str(), lit(templ).c_str(), kCopies));
  ASSERT_EQ(handles.size(), static_cast<size_t>(kCopies));
  std::set<std::string> identities;
  int near = 0;
  long previous = -1;
  for (const auto& row : handles) {
    identities.insert(row[0].substr(0, 14));
    const long u = std::strtol(row[0].substr(8, 6).c_str(), nullptr, 16);
    if (previous >= 0 && std::labs(u - previous) < 256) ++near;
    previous = u;
  }
  EXPECT_EQ(identities.size(), static_cast<size_t>(kCopies));
  EXPECT_LT(near, 5);

  // The copies stored: one statement copies one picture into as many rows of another enabled column.
  const std::string bytes = content(300, 77);
  file("copied.bin", bytes);
  c.execOk("DELETE FROM SHOP.ITEMS");
  c.execOk("DELETE FROM SHOP.ITEMS2");
  c.execOk("INSERT INTO SHOP.ITEMS VALUES (1, TESTKMX.IMPORTFILE('" + db_ + "', 'copied.bin', 1, NULL))");
  c.execOk(fmt(
      "INSERT INTO SHOP.ITEMS2 SELECT G, A.PIC FROM SHOP.ITEMS A, generate_series(1, %d) G WHERE A.ID = 1",
      kCopies));
  expectAnObjectPerRow(c, "SHOP.ITEMS2", kBaseB2, kAttrB2, kCopies, bytes);
  EXPECT_EQ(stagedCount(c), "0");
  c.execOk("DELETE FROM SHOP.ITEMS2");
  c.execOk("DELETE FROM SHOP.ITEMS");
}

// The imports one statement makes of many rows, the same.
TEST_F(Budf, ImportsMadeByOneStatementGetIdentitiesOfTheirOwn) {
  constexpr int kImports = 2000;
  Connection c;
  const std::string bytes = content(200, 78);
  file("imported.bin", bytes);
  c.execOk("DELETE FROM SHOP.ITEMS");
  c.execOk(
      fmt("INSERT INTO SHOP.ITEMS SELECT G, TESTKMX.IMPORTFILE('%s', 'imported.bin', 1, NULL) FROM "
          "generate_series(1, %d) G",
          db_.c_str(), kImports));
  expectAnObjectPerRow(c, "SHOP.ITEMS", kBaseB, kAttrB, kImports, bytes);
  EXPECT_EQ(stagedCount(c), "0");
  c.execOk("DELETE FROM SHOP.ITEMS");
}

// Handles that are not valid, or name another database, are refused before any statement
// reaches a request server (a connection to OTHERDB would fail with 38615 instead).
TEST_F(Budf, BadHandlesAreRefusedBeforeAnyConnection) {
  Connection c;
  const std::string h = handBuilt(c, db_, "5F00AB02");
  std::string otherDb = h;
  otherDb.replace(34, 18, padded("OTHERDB", 18));
  std::string noColon = h;
  noColon[94] = 'x';
  std::string quote = h;
  quote[20] = '\'';
  std::string kind = h;
  kind[32] = 'Z';
  const std::string longer = h + "0";
  auto cast = [](const std::string& handle) { return "CAST(" + lit(handle) + " AS TAVOSYS.RQLIMAGE)"; };
  struct BadCall {
    const char* name;
    std::string sql;
    const char* state;
  };
  const BadCall calls[] = {
      {"Size of another database", "VALUES (TAVOSYS.Size(" + cast(otherDb) + "))", "38610"},
      {"Content of another database", "VALUES (TAVOSYS.Content(" + cast(otherDb) + "))", "38610"},
      {"export of another database", "VALUES (TAVOSYS.Content(" + cast(otherDb) + ", 'x.bin', 1))", "38610"},
      {"CopyData of another database", "VALUES (TAVOSYS.CopyData(" + cast(otherDb) + "))", "38610"},
      {"GenerateHandle of another database",
       "VALUES (TAVOSYS.GenerateHandle(" + cast(otherDb) + ", " + lit(h) + "))", "38610"},
      {"Comment of another database", "VALUES (TAVOSYS.Comment(" + cast(otherDb) + ", 'x'))", "38703"},
      {"missing separator", "VALUES (TAVOSYS.Size(" + cast(noColon) + "))", "38610"},
      {"quote in the identity", "VALUES (TAVOSYS.Importer(" + cast(quote) + "))", "38610"},
      {"quote in the identity, Comment", "VALUES (TAVOSYS.Comment(" + cast(quote) + ", 'x'))", "38610"},
      {"unknown kind letter", "VALUES (TAVOSYS.FileName(" + cast(kind) + "))", "38610"},
      {"longer than a handle", "VALUES (TAVOSYS.UpdateTime(" + cast(longer) + "))", "38610"},
  };
  for (const BadCall& b : calls) {
    Outcome o = run(c, b.sql);
    EXPECT_EQ(o.state, b.state) << b.name << ": " << o.message;
  }
  EXPECT_EQ(stagedCount(c), "0");
  EXPECT_EQ(run(c, "VALUES (TAVOSYS.Content(" + cast(h) + ", 0, 10))").state, "38654");
}

// A statement that fails in its middle (a missing file at row 150, or the request server
// killed) leaves the rows of earlier statements as they were and no row of its own; the
// request server removes its staged rows when it starts again.
TEST_F(Budf, FailedStatementsLeaveEarlierRowsIntact) {
  constexpr int kFiles = 300;
  Connection c;
  c.execOk("DELETE FROM SHOP.ITEMS");
  c.execOk("CREATE TABLE SHOP.FILES (N INTEGER, NAME VARCHAR(40))");
  std::string rows;
  for (int i = 0; i < kFiles; ++i) {
    if (i != 150) file(fmt("f%d.bin", i), content(2000, static_cast<unsigned>(5000 + i)));
    rows += fmt("%s(%d, 'f%d.bin')", rows.empty() ? "" : ", ", i, i);
  }
  c.execOk("INSERT INTO SHOP.FILES VALUES " + rows);
  c.execOk("INSERT INTO SHOP.ITEMS SELECT N + 1000, TESTKMX.IMPORTFILE('" + db_ +
           "', NAME, 1, NULL) FROM SHOP.FILES WHERE N < 5");
  const std::string digest =
      value(c, "SELECT md5(string_agg(md5(TAVOSYS.Content(PIC)), ',' ORDER BY ID)) FROM SHOP.ITEMS");

  Outcome o = run(
      c, "INSERT INTO SHOP.ITEMS SELECT N, TESTKMX.IMPORTFILE('" + db_ + "', NAME, 1, NULL) FROM SHOP.FILES");
  EXPECT_EQ(o.state, "38686") << o.message;
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM SHOP.ITEMS"), "5");

  // The request server killed while the statement runs.
  c.execOk("DELETE FROM TAVOSYS.RQLIMAGEBASEIMPORT");
  c.execOk("DELETE FROM TAVOSYS.RQLIMAGEATTRIMPORT");
  file("f150.bin", content(2000, 5150));
  std::thread killer([&] {
    Connection watch;
    for (int i = 0; i < 600; ++i) {
      if (std::atoi(stagedCount(watch).c_str()) >= 100) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server_->stop(SIGKILL);
  });
  o = run(
      c, "INSERT INTO SHOP.ITEMS SELECT N, TESTKMX.IMPORTFILE('" + db_ + "', NAME, 1, NULL) FROM SHOP.FILES");
  killer.join();
  EXPECT_EQ(o.rc, SQL_ERROR);
  EXPECT_EQ(o.state.substr(0, 2), "38") << o.message;
  ASSERT_GE(std::atoi(stagedCount(c).c_str()), 100);
  // Swept at start and then every second: a session of the killed server that is still
  // ending may hold the rows back from the first sweep.
  ::setenv("KMXSRV_SWEEPINTERVAL", "1", 1);
  server_->start(db_);
  ::unsetenv("KMXSRV_SWEEPINTERVAL");
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM SHOP.ITEMS"), "5");
  EXPECT_EQ(value(c, "SELECT md5(string_agg(md5(TAVOSYS.Content(PIC)), ',' ORDER BY ID)) FROM SHOP.ITEMS"),
            digest);
  // The restarted request server removes what the failed statement staged.
  std::string staged;
  for (int i = 0; i < 600 && (staged = stagedCount(c)) != "0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(staged, "0");
  server_->stop();
  server_->start(db_);  // at the default interval again, so that later tests see what they stage
  c.execOk("DROP TABLE SHOP.FILES");
  c.execOk("DELETE FROM SHOP.ITEMS");
}

// ---- bad input ----------------------------------------------------------------------------

TEST_F(Budf, BadInputIsRefusedAndNothingIsStaged) {
  Connection c;
  file("red.bmp", content(100, 6));
  file("o'brien.bmp", content(50, 7));
  file("secret.bmp", "secret", "outside");
  ::unlink((top_ + "/import/link.bmp").c_str());
  ASSERT_EQ(::symlink((top_ + "/outside/secret.bmp").c_str(), (top_ + "/import/link.bmp").c_str()), 0);
  // A sparse file of 1.5 GB, and a store file nobody but its owner may write.
  const std::string huge = file("huge.bin", "");
  ASSERT_EQ(::truncate(huge.c_str(), 3L << 29), 0);
  const std::string locked = file("locked.bin", "keep", "store");
  ::chmod(locked.c_str(), 0444);
  c.execOk("DELETE FROM SHOP.ITEMS");
  c.execOk("INSERT INTO SHOP.ITEMS VALUES (1, TESTKMX.IMPORTFILE('" + db_ + "', 'red.bmp', 1, NULL))");
  // An imported handle naming another database.
  std::string otherDb = handleOf(c, 1);
  otherDb.replace(34, 18, padded("OTHERDB", 18));

  struct BadCall {
    const char* name;
    std::string sql;
    const char* state;
  };
  auto import = [&](const std::string& name, int storage) {
    return "VALUES (TESTKMX.IMPORTFILE('" + db_ + "', " + lit(name) + ", " + std::to_string(storage) +
           ", NULL))";
  };
  const BadCall calls[] = {
      {"imported handle naming another database",
       "VALUES (TAVOSYS.Size(CAST(" + lit(otherDb) + " AS TAVOSYS.RQLIMAGE)))", "38610"},
      {"missing file", import("missing.bmp", 1), "38686"},
      {"empty name", import("", 1), "38600"},
      {"climbing name", import("../outside/secret.bmp", 1), "38686"},
      {"absolute name outside the lists", import("/etc/hostname", 1), "38686"},
      {"link out of the import directory", import("link.bmp", 0), "38686"},
      {"file over the largest value", import("huge.bin", 1), "38624"},
      {"read-only store file",
       "VALUES (TESTKMX.IMPORTBLOB('" + db_ +
           "', CAST(decode('0102', 'hex') AS BLOB(1M)), 'locked.bin', NULL))",
       "38691"},
  };
  for (const BadCall& b : calls) {
    Outcome o = run(c, b.sql);
    EXPECT_EQ(o.state, b.state) << b.name << ": " << o.message;
  }
  EXPECT_EQ(stagedCount(c), "0");
  ::unlink(huge.c_str());
  std::ifstream kept(locked, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");

  // Quotes in file names and comments are data, never SQL.
  c.execOk("INSERT INTO SHOP.ITEMS VALUES (2, TESTKMX.IMPORTFILE('" + db_ +
           "', 'o''brien.bmp', 0, 'it''s'))");
  c.execOk("INSERT INTO SHOP.ITEMS VALUES (3, TESTKMX.IMPORTFILE('" + db_ + "', 'o''brien.bmp', 1, NULL))");
  EXPECT_EQ(value(c, "SELECT TAVOSYS.FileName(PIC) FROM SHOP.ITEMS WHERE ID = 2"), "o'brien.bmp");
  EXPECT_EQ(value(c, "SELECT TAVOSYS.Comment(PIC) FROM SHOP.ITEMS WHERE ID = 2"), "it's");
  EXPECT_EQ(value(c, "SELECT TAVOSYS.Size(PIC) FROM SHOP.ITEMS WHERE ID = 3"), "50");
  EXPECT_EQ(stagedCount(c), "0");
  EXPECT_EQ(server_->readOnlyUsers(db_, 0), 0);
}

}  // namespace
}  // namespace kmx::rql::test
