// budf_import_bench.cpp: importing files through an import UDF next to COPY of the same
// bytes, printed as a ratio measured side by side in one run:
//   import  INSERT INTO SHOP.ITEMS SELECT N, TESTKMX.IMPORTFILE(db, NAME, 1, NULL) FROM
//           SHOP.FILES: the test media library over kmxbudf's import core with storage 'I'
//           (kmxsrv reads each file and stages it; the column triggers A to D complete the
//           handle, move the staged rows into the metadata tables and call DeleteData);
//   COPY    COPY SHOP.COPIED FROM STDIN (FORMAT binary) of the same files into a bytea
//           column, the client reading each file;
// and, to show where the time goes, the import UDF alone (its rows staged, nothing consuming
// them).
// Run by hand: bench/budf_import_bench [files] [kb]   (defaults 1,000 files of 100 KB)
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <libpq-fe.h>

#include "connection.h"
#include "pg_direct.h"
#include "profile.h"
#include "rql_instance.h"
#include "rqlcli.h"

namespace {

using kmx::test::connectDirect;
using kmx::test::direct;

using Clock = std::chrono::steady_clock;
using kmx::rql::test::ThrowAwayInstance;

SQLCHAR* text(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }
double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string fmt(const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  char buf[16384];
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

std::string padded(const std::string& s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

struct Cli {
  SQLHENV env = 0;
  SQLHDBC dbc = 0;
  bool ok = false;
  explicit Cli(const std::string& db) {
    SQLAllocEnv(&env);
    SQLAllocConnect(env, &dbc);
    ok = SQLConnect(dbc, text(db), SQL_NTS, nullptr, 0, nullptr, 0) == SQL_SUCCESS;
  }
  ~Cli() {
    SQLDisconnect(dbc);
    SQLFreeConnect(dbc);
    SQLFreeEnv(env);
  }
  bool exec(const std::string& sql) {
    SQLHSTMT st;
    SQLAllocStmt(dbc, &st);
    const SQLRETURN rc = SQLExecDirect(st, text(sql), SQL_NTS);
    const bool good = rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA_FOUND;
    if (!good) {
      SQLCHAR state[6], msg[1025];
      SQLINTEGER native = 0;
      SQLSMALLINT len = 0;
      SQLError(env, dbc, st, state, &native, msg, sizeof msg, &len);
      std::fprintf(stderr, "%.200s: %s\n", sql.c_str(), msg);
    }
    SQLFreeStmt(st, SQL_DROP);
    return good;
  }
  std::string scalar(const std::string& sql) {
    SQLHSTMT st;
    SQLAllocStmt(dbc, &st);
    std::string out = "<error>";
    char buf[256] = {0};
    SQLINTEGER len = 0;
    if (SQLExecDirect(st, text(sql), SQL_NTS) == SQL_SUCCESS && SQLFetch(st) == SQL_SUCCESS &&
        SQLGetData(st, 1, SQL_C_CHAR, buf, sizeof buf, &len) == SQL_SUCCESS)
      out = len == SQL_NULL_DATA ? "<null>" : buf;
    SQLFreeStmt(st, SQL_DROP);
    return out;
  }
};

// ---- the metadata objects of one enabled image column -----------------------------------

constexpr const char* kBaseTable = "TAVOSYS.RQLIMAGEB5F00AA01";
constexpr const char* kAttrTable = "TAVOSYS.RQLIMAGEA5F00AA01";

std::vector<std::string> definitions() {
  const std::string ts = " IN USERSPACE1 INDEX IN USERSPACE1 LONG IN USERSPACE1";
  const std::string baseColumns =
      "(PK           INTEGER NOT NULL, IDENTITY     CHAR(33) NOT NULL, VALIDFLAG    CHAR NOT NULL, BID       "
      "   "
      "CHAR(18) NOT NULL, IMPORTER     CHAR(8),   IMPORTTIME   TIMESTAMP, UPDATOR      CHAR(8),   UPDATETIME "
      "  "
      "TIMESTAMP, REMARKS      LONG VARCHAR, SIZE         INTEGER, STORAGETYPE  CHAR, FILENAME     LONG "
      "VARCHAR, CONTENT      BLOB(2G) NOT LOGGED";
  const std::string imageColumns =
      "         ADD width INTEGER         ADD height INTEGER         ADD bpp INTEGER         ADD format "
      "VARCHAR(8)         ADD thumbnail LONG VARCHAR FOR BIT DATA         ADD conversion VARCHAR(16)";
  const char* udf =
      "CREATE FUNCTION TAVOSYS.%s(%s) RETURNS %s SPECIFIC TAVOSYS.%sRQLIMAGE EXTERNAL NAME 'kmxbudf!%s' "
      "LANGUAGE C PARAMETER STYLE RQLSQL NOT VARIANT NOT FENCED NOT NULL CALL NO SQL EXTERNAL ACTION "
      "SCRATCHPAD FINAL CALL %s";
  return {
      "CREATE DISTINCT TYPE TAVOSYS.RQLIMAGE AS VARCHAR(250) WITH COMPARISONS",
      fmt(udf, "DeleteData", "TAVOSYS.RQLIMAGE", "TAVOSYS.RQLIMAGE", "DeleteData", "_BESTDELETEDATA",
          "DBINFO"),
      fmt(udf, "CopyData", "TAVOSYS.RQLIMAGE", "TAVOSYS.RQLIMAGE", "CopyData", "_BESTCOPYMETADATA", ""),
      fmt(udf, "GenerateHandle", "TAVOSYS.RQLIMAGE,VARCHAR(250)", "TAVOSYS.RQLIMAGE", "GenHandle",
          "_BESTGENERATEHANDLE", ""),
      "CREATE FUNCTION TAVOSYS.PartitionHash(INTEGER, INTEGER) RETURNS  char(20) EXTERNAL NAME "
      "'kmxbudf!_BESTPARTITIONHASH' LANGUAGE C PARAMETER STYLE RQLSQL NOT VARIANT NOT FENCED NOT NULL CALL "
      "NO "
      "SQL EXTERNAL ACTION ",
      "CREATE FUNCTION TESTKMX.IMPORTFILE(VARCHAR(18), LONG VARCHAR, INTEGER, LONG VARCHAR) RETURNS "
      "TAVOSYS.RQLIMAGE EXTERNAL NAME 'testkmx!testkmx_importfile' LANGUAGE C PARAMETER STYLE RQLSQL NOT "
      "VARIANT NOT FENCED NULL CALL NO SQL EXTERNAL ACTION SCRATCHPAD FINAL CALL DISALLOW PARALLEL DBINFO",
      "CREATE TABLE TAVOSYS.RQLIMAGEBASEIMPORT  " + baseColumns +
          ", LASTBLOBSEG  INTEGER ) PARTITIONING KEY(PK)" + ts,
      "CREATE TABLE TAVOSYS.RQLIMAGEATTRIMPORT (PK           INTEGER NOT NULL, IDENTITY     CHAR(33) NOT "
      "NULL, "
      "VALIDFLAG    CHAR NOT NULL, BID          CHAR(18) NOT NULL ) PARTITIONING KEY(PK)" +
          ts,
      "ALTER TABLE TAVOSYS.RQLIMAGEATTRIMPORT" + imageColumns,
      "CREATE UNIQUE INDEX TAVOSYS.RQLIMAGEBASEIMPORTX ON TAVOSYS.RQLIMAGEBASEIMPORT (IDENTITY)",
      "CREATE UNIQUE INDEX TAVOSYS.RQLIMAGEATTRIMPORTX ON TAVOSYS.RQLIMAGEATTRIMPORT (IDENTITY)",
      std::string("CREATE TABLE ") + kBaseTable + "  " + baseColumns +
          ",LASTBLOBSEG  INTEGER,PRIMARY KEY ( PK, IDENTITY )) PARTITIONING KEY(PK)" + ts,
      std::string("CREATE TABLE ") + kAttrTable +
          " (PK           INTEGER NOT NULL, IDENTITY     CHAR(33) NOT NULL, VALIDFLAG    CHAR NOT NULL, BID  "
          "   "
          "     CHAR(18) NOT NULL, PRIMARY KEY ( PK, IDENTITY )) PARTITIONING KEY(PK)" +
          ts,
      std::string("ALTER TABLE ") + kAttrTable + imageColumns,
      "CREATE TABLE SHOP.ITEMS (ID INTEGER, PIC TAVOSYS.RQLIMAGE)",
      "CREATE TABLE SHOP.FILES (N INTEGER, NAME VARCHAR(40))",
      "CREATE TABLE SHOP.COPIED (N INTEGER, DATA BLOB(2G))",
  };
}

// The column triggers A to P of column PIC of SHOP.ITEMS (the texts column enable uses).
std::vector<std::pair<char, std::string>> columnTriggers(const std::string& db) {
  const std::string baseTable = kBaseTable, attrTable = kAttrTable;
  const std::string S = "TAVOSYS", E = "RQLIMAGE", T = E + fmt("%8X", 0x5F00AA01u), Q = "SHOP    ",
                    N = "ITEMS";
  const std::string C = "PIC", C18 = padded("PIC", 18), D18 = padded(db, 18), S8 = "TAVOSYS ", E8 = E;
  const std::string BT = baseTable.substr(8), AT = attrTable.substr(8);
  const std::string BC =
      "IMPORTER, IMPORTTIME, UPDATOR, UPDATETIME, REMARKS, SIZE, STORAGETYPE, FILENAME, CONTENT, LASTBLOBSEG";
  const std::string AC = "WIDTH, HEIGHT, BPP, FORMAT, THUMBNAIL, CONVERSION";
  const std::string BR = "UPDATOR, UPDATETIME, REMARKS, SIZE, STORAGETYPE, FILENAME, CONTENT, LASTBLOBSEG";
  const std::string AR = AC;
  const std::string M = "Handle not valid.\n";
  std::string H(198, ' ');
  auto put = [&H](size_t at, const std::string& v) { H.replace(at, v.size(), v); };
  put(14, C18);
  for (size_t at : {33, 52, 65, 74, 83, 94, 103, 122, 143, 177, 182, 187}) put(at, ":");
  put(34, db);
  put(66, S);
  put(75, E);
  put(84, padded(BT.substr(E.size()), 10));
  put(95, Q);
  put(104, N);
  put(178, "0");
  put(183, "0");
  put(188, "0");
  const std::string H85 = H.substr(84, 38);
  return {
#include "dialect_server_triggers.inc"
  };
}

// ---- COPY through libpq -----------------------------------------------------------------

// COPY of every file (read here, as the request server reads them for the import) into
// SHOP.COPIED in the binary format; seconds taken, -1 on failure.
double copyFiles(PGconn* c, const std::vector<std::string>& paths) {
  const auto t0 = Clock::now();
  return kmx::test::copyFilesBinary(c, "shop.copied", paths) ? seconds(t0) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::max(1L, std::atol(argv[1])) : 1000;
  const long kb = argc > 2 ? std::max(1L, std::atol(argv[2])) : 100;
  // $KMXPATH beside the test library's own directory: the library finds the built ones
  // through a run path relative to where it is loaded from.
  std::string kmxpathName = std::string(KMXPATH_PARENT) + "/budfimport.XXXXXX";
  char* kmxpath = kmxpathName.data();
  char top[] = "/tmp/budfimporttop.XXXXXX";
  if (!::mkdtemp(kmxpath) || !::mkdtemp(top)) return 1;
  ::chmod(kmxpath, 0755);
  ::chmod(top, 0755);
  const std::string lib = std::string(kmxpath) + "/lib";
  ::mkdir(lib.c_str(), 0755);
  for (const char* name : {"libkmxbudf.so", "libkmxtrace.so", "librqlsuba.so", "libkmxbsrv.so",
                           "libkmxbcmn.so", "libkmxclslib.so", "librqlcli.so", "libkmxos.so"})
    if (::symlink((std::string(BUILT_LIB_DIR) + "/" + name).c_str(), (lib + "/" + name).c_str()) != 0)
      return 1;
  if (::symlink(TESTKMX_LIB, (lib + "/libtestkmx.so").c_str()) != 0) return 1;
  // "rql instance start" passes these to the database server.
  const std::string dirs[] = {std::string(top) + "/import", std::string(top) + "/store",
                              std::string(top) + "/temp"};
  ::setenv("KMXPATH", kmxpath, 1);
  ::setenv("RQLMMPATH", dirs[0].c_str(), 1);
  ::setenv("RQLMMSTORE", dirs[1].c_str(), 1);
  ::setenv("RQLMMTEMP", dirs[2].c_str(), 1);
  ThrowAwayInstance inst;
  try {
    inst.create();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "could not create the instance: %s\n", e.what());
    inst.destroy();
    return 1;
  }
  const std::string db = inst.database();
  int status = 1;
  pid_t pid = -1;
  PGconn* pg = nullptr;
  std::vector<std::string> paths;
  gid_t gid = ::getgid();
  if (!inst.owner().empty())
    if (struct passwd* pw = ::getpwnam(inst.owner().c_str())) {
      gid = pw->pw_gid;
      if (struct group* gr = ::getgrgid(pw->pw_gid)) ::setenv("KMXPIPEGROUP", gr->gr_name, 1);
    }
  for (const std::string& d : dirs)
    if (::mkdir(d.c_str(), 02770) != 0 || ::chown(d.c_str(), static_cast<uid_t>(-1), gid) != 0 ||
        ::chmod(d.c_str(), 02770) != 0)
      goto done;
  {
    Cli c(db);
    bool ready = c.ok;
    for (const std::string& d : definitions()) ready = ready && c.exec(d);
    for (const auto& t : columnTriggers(db))
      if (t.first <= 'D') ready = ready && c.exec(t.second);  // the triggers an INSERT fires
    std::string rows;
    for (long i = 0; i < files; ++i) {
      const std::string name = "f" + std::to_string(i) + ".bin";
      std::string bytes(static_cast<size_t>(kb) * 1024, '\0');
      unsigned x = static_cast<unsigned>(i) * 2654435761u + 1;
      for (char& ch : bytes) {
        x = x * 1103515245u + 12345u;
        ch = static_cast<char>(x >> 16);
      }
      paths.push_back(dirs[0] + "/" + name);
      std::ofstream(paths.back(), std::ios::binary) << bytes;
      ::chmod(paths.back().c_str(), 0644);
      rows += (rows.empty() ? "" : ", ") + fmt("(%ld, '%s')", i + 1, name.c_str());
    }
    ready = ready && c.exec("INSERT INTO SHOP.FILES VALUES " + rows);
    if (!ready) goto done;
  }
  pid = ::fork();
  if (pid == 0) {
    if (::chdir(top) != 0) _exit(126);
    ::execl(KMXSRV_PATH, KMXSRV_PATH, db.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 300 && !Connection::exists(IString(db.c_str())); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pg = connectDirect(inst);
  if (!pg) goto stop;
  {
    Cli c(db);
    const std::string want = std::to_string(files * kb * 1024);
    const std::string import =
        "INSERT INTO SHOP.ITEMS SELECT N, TESTKMX.IMPORTFILE('" + db + "', NAME, 1, NULL) FROM SHOP.FILES";
    const char* empty =
        "shop.items, shop.copied, tavosys.rqlimagebaseimport, tavosys.rqlimageattrimport, "
        "tavosys.rqlimageb5f00aa01, tavosys.rqlimagea5f00aa01";
    // The UDF alone: the rows staged, nothing consumes them (no INSERT, no trigger).
    const std::string stageOnly =
        "SELECT CAST(COUNT(TESTKMX.IMPORTFILE('" + db + "', NAME, 1, NULL)) AS VARCHAR(20)) FROM SHOP.FILES";
    double bestImport = 1e9, bestCopy = 1e9, bestStage = 1e9;
    // Best of three after a warm-up, the two taking turns.
    for (int round = 0; round < 4; ++round) {
      if (!kmx::test::truncateTables(pg, empty) || !direct(pg, "CHECKPOINT")) goto stop;
      auto t0 = Clock::now();
      if (!c.exec(import)) goto stop;
      const double s = seconds(t0);
      if (c.scalar("SELECT CAST(SUM(SIZE) AS VARCHAR(20)) FROM " + std::string(kBaseTable)) != want ||
          c.scalar("SELECT CAST(SUM(LENGTH(CONTENT)) AS VARCHAR(20)) FROM " + std::string(kBaseTable)) !=
              want ||
          c.scalar("SELECT CAST(COUNT(*) AS VARCHAR(20)) FROM TAVOSYS.RQLIMAGEBASEIMPORT") != "0") {
        std::fprintf(stderr, "the import did not store every file once\n");
        goto stop;
      }
      if (!direct(pg, "CHECKPOINT")) goto stop;
      const double copied = copyFiles(pg, paths);
      if (copied < 0 || c.scalar("SELECT CAST(SUM(LENGTH(DATA)) AS VARCHAR(20)) FROM SHOP.COPIED") != want) {
        std::fprintf(stderr, "COPY did not store every file once\n");
        goto stop;
      }
      if (!kmx::test::truncateTables(pg, empty) || !direct(pg, "CHECKPOINT")) goto stop;
      t0 = Clock::now();
      if (c.scalar(stageOnly) != std::to_string(files)) {
        std::fprintf(stderr, "the import UDF alone failed\n");
        goto stop;
      }
      const double staged = seconds(t0);
      if (round > 0) {
        bestStage = std::min(bestStage, staged);
        bestImport = std::min(bestImport, s);
        bestCopy = std::min(bestCopy, copied);
      }
    }
    std::printf("Import: files %ld of %ld KB, storage 'I'\n", files, kb);
    std::printf("  COPY ... FROM STDIN (binary)      %8.3f ms/file\n", bestCopy / files * 1e3);
    std::printf("  TESTKMX.IMPORTFILE + triggers     %8.3f ms/file\n", bestImport / files * 1e3);
    std::printf("  ratio                             %8.2f\n", bestImport / bestCopy);
    std::printf("  of which the UDF staging the file %8.3f ms/file\n", bestStage / files * 1e3);
    status = 0;
  }
stop:
  if (pg) PQfinish(pg);
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
done:
  if (status != 0)  // what the database server said about it
    std::fputs(kmx::rql::test::runCommand("/bin/sh", {"-c", "tail -n 5 " + inst.instanceDir() + "/log/*.log"})
                   .out.c_str(),
               stderr);
  inst.destroy();
  kmx::rql::test::runCommand("/bin/rm", {"-rf", top, kmxpath});
  return status;
}
