// budf_bench.cpp: the base UDFs of kmxbudf next to plain SELECTs of the same metadata rows,
// each printed as a ratio measured side by side in one run:
//   Size      SELECT TAVOSYS.Size(PIC) FROM the user table of <rows> handles, next to
//             SELECT SIZE FROM the base metadata table (per row);
//   Content   SELECT TAVOSYS.Content(PIC) of <objects> objects of <mb> MB stored in the
//             database, next to SELECT CONTENT FROM the base metadata table.
// The metadata rows and handles are written with SQL (what the column triggers leave
// behind after an import), so no import and no request-server key is needed.
// Run by hand: bench/budf_bench [rows] [objects] [mb]
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "connection.h"
#include "rql_instance.h"
#include "rqlcli.h"

namespace {

using Clock = std::chrono::steady_clock;
using kmx::rql::test::ThrowAwayInstance;

SQLCHAR* text(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }
double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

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
  // Reads every row of a one-column query as binary; seconds taken (-1 on failure), with the
  // number of rows and of bytes read.
  double scan(const std::string& sql, long* rows, long long* bytes) {
    SQLHSTMT st;
    SQLAllocStmt(dbc, &st);
    auto t0 = Clock::now();
    if (SQLExecDirect(st, text(sql), SQL_NTS) != SQL_SUCCESS) {
      SQLFreeStmt(st, SQL_DROP);
      exec(sql);
      return -1;
    }
    static std::string buf(16 << 20, '\0');
    SQLINTEGER len = 0;
    *rows = 0;
    *bytes = 0;
    while (SQLFetch(st) == SQL_SUCCESS) {
      SQLGetData(st, 1, SQL_C_BINARY, buf.data(), static_cast<SQLINTEGER>(buf.size()), &len);
      ++*rows;
      if (len > 0) *bytes += len;
    }
    const double s = seconds(t0);
    SQLFreeStmt(st, SQL_DROP);
    return s;
  }
  // Best of three after a warm-up.
  double best(const std::string& sql, long want, long long* bytes) {
    double out = 1e9;
    for (int round = 0; round < 4; ++round) {
      long got = 0;
      const double s = scan(sql, &got, bytes);
      if (s < 0 || got != want) {
        std::fprintf(stderr, "%.120s: %ld rows of %ld\n", sql.c_str(), got, want);
        return -1;
      }
      if (round > 0) out = std::min(out, s);
    }
    return out;
  }
};

const char* const kDefinitions[] = {
    "CREATE DISTINCT TYPE TAVOSYS.RQLIMAGE AS VARCHAR(250) WITH COMPARISONS",
    "CREATE FUNCTION TAVOSYS.Size(TAVOSYS.RQLIMAGE) RETURNS INTEGER SPECIFIC TAVOSYS.SizeRQLIMAGE EXTERNAL "
    "NAME "
    "'kmxbudf!_BESTGETCONTENTSIZE' LANGUAGE C PARAMETER STYLE RQLSQL NOT VARIANT NOT FENCED NOT NULL CALL NO "
    "SQL "
    "EXTERNAL ACTION SCRATCHPAD FINAL CALL  ",
    "CREATE FUNCTION TAVOSYS.Content(TAVOSYS.RQLIMAGE) RETURNS BLOB(2 G) AS LOCATOR SPECIFIC "
    "TAVOSYS.Content3RQLIMAGE EXTERNAL NAME 'kmxbudf!_BESTGETBLOB' LANGUAGE C PARAMETER STYLE RQLSQL NOT "
    "VARIANT "
    "NOT FENCED NOT NULL CALL NO SQL EXTERNAL ACTION SCRATCHPAD FINAL CALL  ",
    "CREATE FUNCTION TAVOSYS.PartitionHash(INTEGER, INTEGER) RETURNS  char(20) EXTERNAL NAME "
    "'kmxbudf!_BESTPARTITIONHASH' LANGUAGE C PARAMETER STYLE RQLSQL NOT VARIANT NOT FENCED NOT NULL CALL NO "
    "SQL "
    "EXTERNAL ACTION ",
    "CREATE TABLE TAVOSYS.RQLIMAGEB5F00AA01  (PK           INTEGER NOT NULL, IDENTITY     CHAR(33) NOT NULL, "
    "VALIDFLAG    CHAR NOT NULL, BID          CHAR(18) NOT NULL, IMPORTER     CHAR(8),   IMPORTTIME   "
    "TIMESTAMP, "
    "UPDATOR      CHAR(8),   UPDATETIME   TIMESTAMP, REMARKS      LONG VARCHAR, SIZE         INTEGER, "
    "STORAGETYPE  CHAR, FILENAME     LONG VARCHAR, CONTENT      BLOB(2G) NOT LOGGED,LASTBLOBSEG  "
    "INTEGER,PRIMARY "
    "KEY ( PK, IDENTITY )) PARTITIONING KEY(PK) IN USERSPACE1 INDEX IN USERSPACE1 LONG IN USERSPACE1",
    "CREATE TABLE SHOP.ITEMS (ID INTEGER, PIC TAVOSYS.RQLIMAGE)",
};

// The settled handle of row i (SQL expression over I), its identity the first 33 characters.
std::string handleSql(const std::string& db, const std::string& tail) {
  return "RPAD(UPPER(LPAD(TO_HEX(I), 8, '0')) || '1F4   ' || 'PIC', 32) || ' :' || RPAD('" + db +
         "', 18) || ':0           :TAVOSYS :RQLIMAGE:B5F00AA01 :SHOP    :ITEMS             :via Import" +
         std::string(10, ' ') + ":" + std::string(33, ' ') + ":" + tail + "'";
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::max(100L, std::atol(argv[1])) : 100000;
  const long objects = argc > 2 ? std::max(1L, std::atol(argv[2])) : 100;
  const long mb = argc > 3 ? std::max(1L, std::atol(argv[3])) : 10;
  char kmxpath[] = "/tmp/budfbench.XXXXXX";
  if (!::mkdtemp(kmxpath)) return 1;
  ::chmod(kmxpath, 0755);
  const std::string lib = std::string(kmxpath) + "/lib";
  ::mkdir(lib.c_str(), 0755);
  for (const char* name : {"libkmxbudf.so", "libkmxtrace.so", "librqlsuba.so", "libkmxbsrv.so",
                           "libkmxbcmn.so", "libkmxclslib.so", "librqlcli.so", "libkmxos.so"})
    if (::symlink((std::string(BUILT_LIB_DIR) + "/" + name).c_str(), (lib + "/" + name).c_str()) != 0)
      return 1;
  ::setenv("KMXPATH", kmxpath, 1);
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
  char top[] = "/tmp/budfbenchtop.XXXXXX";
  {
    Cli c(db);
    bool ready = c.ok;
    for (const char* d : kDefinitions) ready = ready && c.exec(d);
    if (!ready) goto done;
  }
  if (!inst.owner().empty())
    if (struct passwd* pw = ::getpwnam(inst.owner().c_str()))
      if (struct group* gr = ::getgrgid(pw->pw_gid)) ::setenv("KMXPIPEGROUP", gr->gr_name, 1);
  if (!::mkdtemp(top)) goto done;
  ::setenv("RQLMMTOP", top, 1);
  pid = ::fork();
  if (pid == 0) {
    if (::chdir(top) != 0) _exit(126);
    ::execl(KMXSRV_PATH, KMXSRV_PATH, db.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 300 && !Connection::exists(IString(db.c_str())); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    Cli c(db);
    // Every row in partition 0, under the key PartitionHash gives for it.
    SQLHSTMT st;
    SQLAllocStmt(c.dbc, &st);
    char tail[32] = {0};
    SQLINTEGER len = 0;
    if (SQLExecDirect(st, text("VALUES (TAVOSYS.PartitionHash(0, 0))"), SQL_NTS) != SQL_SUCCESS ||
        SQLFetch(st) != SQL_SUCCESS ||
        SQLGetData(st, 1, SQL_C_CHAR, tail, sizeof tail, &len) != SQL_SUCCESS) {
      std::fprintf(stderr, "PartitionHash failed\n");
      goto stop;
    }
    SQLFreeStmt(st, SQL_DROP);
    const std::string key = std::to_string(std::atol(tail + 10));
    const std::string h = handleSql(db, tail);
    const std::string n = std::to_string(rows);
    if (!c.exec("INSERT INTO SHOP.ITEMS SELECT I, CAST(" + h +
                " AS TAVOSYS.RQLIMAGE) FROM generate_series(1, " + n + ") AS G(I)") ||
        !c.exec("INSERT INTO TAVOSYS.RQLIMAGEB5F00AA01 (PK, IDENTITY, VALIDFLAG, BID, SIZE, STORAGETYPE) "
                "SELECT " +
                key + ", SUBSTR(" + h + ", 1, 33), 'Y', 'ZEP', I, 'I' FROM generate_series(1, " + n +
                ") AS G(I)") ||
        !c.exec("ANALYZE"))
      goto stop;
    long long bytes = 0;
    const double plain = c.best("SELECT SIZE FROM TAVOSYS.RQLIMAGEB5F00AA01", rows, &bytes);
    const double udf = c.best("SELECT TAVOSYS.Size(PIC) FROM SHOP.ITEMS", rows, &bytes);
    if (plain < 0 || udf < 0) goto stop;
    std::printf("Size: rows                         %ld\n", rows);
    std::printf("  SELECT SIZE FROM base table      %8.2f us/row\n", plain / rows * 1e6);
    std::printf("  SELECT TAVOSYS.Size(PIC)         %8.2f us/row\n", udf / rows * 1e6);
    std::printf("  ratio                            %8.1f\n", udf / plain);
    // The row query names IDENTITY and PARTITION(PK), while the metadata table's only index
    // is its primary key (PK, IDENTITY): each lookup reads the table. With an index on
    // IDENTITY the same road costs what the request round trips cost.
    if (!c.exec("CREATE INDEX TAVOSYS.RQLIMAGEB5F00AA01X ON TAVOSYS.RQLIMAGEB5F00AA01 (IDENTITY)") ||
        !c.exec("ANALYZE"))
      goto stop;
    const double indexed = c.best("SELECT TAVOSYS.Size(PIC) FROM SHOP.ITEMS", rows, &bytes);
    if (indexed < 0) goto stop;
    std::printf("  the same, index on IDENTITY      %8.2f us/row\n", indexed / rows * 1e6);
    std::printf("  ratio                            %8.1f\n", indexed / plain);

    // Content: objects of mb MB in CONTENT.
    const std::string o = std::to_string(objects);
    if (!c.exec("DELETE FROM TAVOSYS.RQLIMAGEB5F00AA01 WHERE CAST(SUBSTR(IDENTITY, 1, 8) AS VARCHAR(8)) > "
                "UPPER(LPAD("
                "TO_HEX(" +
                o + "), 8, '0'))") ||
        !c.exec("DELETE FROM SHOP.ITEMS WHERE ID > " + o) ||
        !c.exec("UPDATE TAVOSYS.RQLIMAGEB5F00AA01 SET CONTENT = decode(repeat(md5(CAST(IDENTITY AS "
                "VARCHAR(33))), " +
                std::to_string(mb * 65536) + "), 'hex'), SIZE = " + std::to_string(mb << 20)))
      goto stop;
    const double plainContent = c.best("SELECT CONTENT FROM TAVOSYS.RQLIMAGEB5F00AA01", objects, &bytes);
    const long long plainBytes = bytes;
    const double udfContent = c.best("SELECT TAVOSYS.Content(PIC) FROM SHOP.ITEMS", objects, &bytes);
    if (plainContent < 0 || udfContent < 0 || bytes != plainBytes) {
      std::fprintf(stderr, "content: %lld bytes through the UDF, %lld directly\n", bytes, plainBytes);
      goto stop;
    }
    std::printf("Content: objects %ld of %ld MB\n", objects, mb);
    std::printf("  SELECT CONTENT FROM base table   %8.1f ms/object\n", plainContent / objects * 1e3);
    std::printf("  SELECT TAVOSYS.Content(PIC)      %8.1f ms/object\n", udfContent / objects * 1e3);
    std::printf("  ratio                            %8.1f\n", udfContent / plainContent);
    status = 0;
  }
stop:
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
done:
  inst.destroy();
  kmx::rql::test::runCommand("/bin/rm", {"-rf", top, kmxpath});
  return status;
}
