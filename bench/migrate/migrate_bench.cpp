// migrate_bench.cpp: the migration of one image table of the previous version, measured side by
// side in one run on twin databases holding the same rows:
//   procedure  CALL "KMXMGRS.DLL!_dbMigrateDatabaseSP" (the whole call: catalog, functions,
//              triggers, the rows);
//   set-based  the same conversion written as SQL on the twin: the two new metadata tables,
//              two INSERT ... SELECT from the old ones joined to the user table (handles and
//              identities converted in SQL, the key taken from the row's partition tail), and
//              one UPDATE of the user table;
// for <rows> and twice <rows> rows, with the growth of each from one size to the other.
// Run by hand: bench/migrate_bench [rows]   (default 10,000)
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "proc_vars.h"
#include "rql_instance.h"
#include "rqlapp.h"
#include "rqlcli.h"

namespace {

using Clock = std::chrono::steady_clock;
using kmx::nbase::test::ProcArea;
using kmx::rql::test::ThrowAwayInstance;

// The call-level interface takes non-const SQLCHAR pointers, so the const is cast away. The
// pointer is valid only while s lives, which is why callers pass strings that outlive the call.
SQLCHAR* text(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }
// Wall time since t0 in seconds, on the steady clock, so clock adjustments during a run do not
// skew the timings.
double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// One connection with autocommit off: nothing done through exec persists until commit(), and
// whatever is still uncommitted is rolled back when the object goes.
struct Cli {
  SQLHENV env = 0;
  SQLHDBC dbc = 0;
  bool ok = false;
  // ok is true only when both the connect and switching autocommit off succeed. The handle
  // allocations themselves are not checked.
  explicit Cli(const std::string& db) {
    SQLAllocEnv(&env);
    SQLAllocConnect(env, &dbc);
    ok = SQLConnect(dbc, text(db), SQL_NTS, nullptr, 0, nullptr, 0) == SQL_SUCCESS &&
         SQLSetConnectOption(dbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF) == SQL_SUCCESS;
  }
  // The rollback comes before the disconnect, so a run that stopped half way leaves none of its
  // uncommitted rows behind.
  ~Cli() {
    SQLTransact(env, dbc, SQL_ROLLBACK);
    SQLDisconnect(dbc);
    SQLFreeConnect(dbc);
    SQLFreeEnv(env);
  }
  // Each statement gets its own handle, freed afterwards. SQL_NO_DATA_FOUND counts as success, for
  // example a DELETE that matches no row in prepare. On failure the first 200 characters of the
  // statement and the native code and message go to stderr.
  bool exec(const std::string& sql) {
    SQLHSTMT st = 0;
    SQLAllocStmt(dbc, &st);
    const SQLRETURN rc = SQLExecDirect(st, text(sql), SQL_NTS);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO && rc != SQL_NO_DATA_FOUND) {
      SQLCHAR state[6] = {0}, msg[1025] = {0};
      SQLINTEGER native = 0;
      SQLSMALLINT len = 0;
      SQLError(env, dbc, st, state, &native, msg, sizeof msg, &len);
      std::fprintf(stderr, "%s\n  -> %d %s\n", sql.substr(0, 200).c_str(), static_cast<int>(native), msg);
    }
    SQLFreeStmt(st, SQL_DROP);
    return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA_FOUND;
  }
  bool commit() { return SQLTransact(env, dbc, SQL_COMMIT) == SQL_SUCCESS; }
};

// A handle of the previous layout for row i of BARS.PICS.
std::string oldHandle(long i, const std::string& db) {
  // 180 blanks with fields placed at fixed offsets. For i = 1: "3A000001" at 0-7, ':' at 8,
  // "00000001" at 9-16, ':' at 17, then the database name from 18. substr(0, 8) keeps each hex
  // field to eight characters.
  std::string h(180, ' ');
  auto put = [&](size_t at, const std::string& s) { std::memcpy(&h[at], s.data(), s.size()); };
  char secs[17], uniq[17];
  std::snprintf(secs, sizeof secs, "%08lX", 0x3A000000L + i);
  std::snprintf(uniq, sizeof uniq, "%08lX", i);
  put(0, std::string(secs).substr(0, 8));
  put(9, std::string(uniq).substr(0, 8));
  put(18, db.substr(0, 8));
  put(27, "SPEC00000001");
  put(40, "RQLIMAGEBPICS1");
  put(59, "RQLIMAGEAPICS1");
  put(78, "BARS");
  put(109, "PICS");
  put(128, "PIC");
  // The colons are written after the fields, and each field ends before its colon. For example,
  // "SPEC00000001" fills 27-38 and the colon is at 39; the table field 109-126 is followed by the
  // colon at 127.
  for (size_t at : {8, 17, 26, 39, 58, 77, 108, 127, 146, 179}) h[at] = ':';
  return h;
}

// A database of the previous version with one enabled image table of rows rows.
bool prepare(ThrowAwayInstance& inst, const std::string& db, long rows) {
  // Creates the database and runs the MIGRATION_SQL script in it. A failing step prints its first
  // two words and rql's output, and the database is then not filled.
  for (const std::vector<std::string>& step : {std::vector<std::string>{"db", "create", db},
                                               std::vector<std::string>{"sql", db, "-f", MIGRATION_SQL}})
    if (const auto done = inst.rql(step); done.status != 0) {
      std::fprintf(stderr, "rql %s %s: %s%s\n", step[0].c_str(), step[1].c_str(), done.out.c_str(),
                   done.err.c_str());
      return false;
    }
  Cli c(db);
  if (!c.ok) return false;
  // Only the RQLIMAGE extender and the BARS metadata rows are kept, so the migration sees a single
  // image table.
  bool ok = c.exec("DELETE FROM TAVOSYS.EXTENDERINFO WHERE EXTENDERNAME <> 'RQLIMAGE'") &&
            c.exec("DELETE FROM TAVOSYS.METATABLENAMES WHERE TQUALIFIER <> 'BARS'") &&
            c.exec("DELETE FROM TAVOSYS.RQLIMAGECOLUMNS WHERE TQUALIFIER <> 'BARS'");
  // Rows go in batches of up to 500 per statement, three statements per batch. For rows = 1200 the
  // batches start at 0, 500 and 1000, the last holding 200 rows. Everything is committed once at
  // the end.
  for (long i = 0; ok && i < rows; i += 500) {
    std::string base = "INSERT INTO TAVOSYS.RQLIMAGEBPICS1 VALUES ",
                attr = "INSERT INTO TAVOSYS.RQLIMAGEAPICS1 VALUES ", user = "INSERT INTO BARS.PICS VALUES ";
    for (long k = i; k < std::min(rows, i + 500); ++k) {
      const std::string h = oldHandle(k, db), sep = k == i ? "" : ", ";
      base += sep + "('" + h + "', 'Y', 'ALICE', CURRENT TIMESTAMP, NULL, NULL, 'row', 16, 'I', NULL, " +
              "X'00112233445566778899AABBCCDDEEFF', 0)";
      attr += sep + "('" + h + "', 'Y', 40, 40, 24, 'BMP', X'4749463839', NULL)";
      // Each user row carries the same handle text as its two metadata rows; setBased joins on
      // exactly that equality.
      user += sep + "(" + std::to_string(k) + ", CAST('" + h + "' AS TAVOSYS.RQLIMAGE))";
    }
    ok = c.exec(base) && c.exec(attr) && c.exec(user);
  }
  return ok && c.commit();
}

// Returns the seconds of the CALL alone, or -1 when the run-time connect fails; in that case *rc
// is left untouched. The first three entries carry values (indicator 0) and the last three have
// indicator -128.
double callProcedure(const std::string& db, int32_t* rc) {
  sqlca ca{};
  if (rqlaConnectTo(db.c_str(), nullptr, nullptr, &ca) != 0) return -1;
  ProcArea a({ProcArea::str(9, db), ProcArea::str(9, ""), ProcArea::str(9, ""), ProcArea::integer(),
              ProcArea::integer(), ProcArea::str(1125)});
  for (int i = 0; i < 6; ++i) a.da()->sqlvar[i].sqlind[0] = i < 3 ? 0 : -128;
  const auto t0 = Clock::now();
  const int call = rqlaCall("KMXCALL3", "KMXMGRS.DLL!_dbMigrateDatabaseSP", a.da(), &ca);
  const double s = seconds(t0);
  *rc = call != 0 ? call : a.integerAt(3);
  if (*rc != 0) std::fprintf(stderr, "migration of %s: %d %s\n", db.c_str(), *rc, a.text(5).c_str());
  // The commit and the disconnect fall outside the timed span.
  rqlaCommit(&ca);
  rqlaConnectReset(&ca);
  return s;
}

// Returns the seconds of the timed span (two CREATE TABLE, two INSERT ... SELECT, the UPDATE and
// the commit), or -1 if any step fails.
double setBased(const std::string& db) {
  Cli c(db);
  if (!c.ok) return -1;
  // The tail's function, as the migration's function step makes it (outside the timed region).
  if (!c.exec(
          "CREATE FUNCTION TAVOSYS.PartitionHash(INTEGER, INTEGER) RETURNS char(20) EXTERNAL NAME "
          "'kmxbudf!_BESTPARTITIONHASH' LANGUAGE C PARAMETER STYLE RQLSQL NOT VARIANT NOT FENCED NOT NULL "
          "CALL NO SQL EXTERNAL ACTION") ||
      !c.commit())
    return -1;
  // Old handle offsets, counted from 1 as SUBSTR does: 1-8 the hex seconds, 10-15 the first six of
  // the eight unique digits, 19-26 the database, 41-48 "RQLIMAGE", 79-86 "BARS", 110-127 "PICS",
  // 129-146 "PIC".
  const std::string h = "CAST(U.PIC AS VARCHAR(250))";
  // The result is 8 + 6 + 18 + 1 = 33 characters, matching the CHAR(33) IDENTITY columns. Its
  // first eight characters differ per row because they carry i.
  const std::string identity =
      "SUBSTR(" + h + ", 1, 8) || SUBSTR(" + h + ", 10, 6) || SUBSTR(" + h + ", 129, 18) || ' '";
  // A 20-character value; characters 11-20 of it, read as an INTEGER, become each new row's PK.
  const std::string tail = "TAVOSYS.PARTITIONHASH(SYSKTX.PARTITION(U.PIC), SYSKTX.NODENUMBER(U.PIC))";
  const std::string handle =
      identity + " || ':' || SUBSTR(" + h + ", 19, 8) || '          :            :TAVOSYS :' || SUBSTR(" + h +
      ", 41, 8) || ':B3A000000 :' || SUBSTR(" + h + ", 79, 8) || ':' || SUBSTR(" + h +
      ", 110, 18) || ':                    :                                 :' || " + tail;
  const auto t0 = Clock::now();
  bool ok =
      c.exec(
          "CREATE TABLE TAVOSYS.RQLIMAGEB3A000000 (PK INTEGER, IDENTITY CHAR(33) NOT NULL, VALIDFLAG CHAR "
          "NOT "
          "NULL, BID CHAR(18) NOT NULL DEFAULT 'CONTENT', IMPORTER CHAR(8), IMPORTTIME TIMESTAMP, UPDATOR "
          "CHAR(8), "
          "UPDATETIME TIMESTAMP, REMARKS LONG VARCHAR, SIZE INTEGER, STORAGETYPE CHAR, FILENAME LONG "
          "VARCHAR, "
          "CONTENT BLOB(2 G) NOT LOGGED, LASTBLOBSEG INTEGER, PRIMARY KEY (IDENTITY, BID))") &&
      c.exec(
          "CREATE TABLE TAVOSYS.RQLIMAGEA3A000000 (PK INTEGER, IDENTITY CHAR(33) NOT NULL, VALIDFLAG CHAR "
          "NOT "
          "NULL, BID CHAR(18) NOT NULL DEFAULT 'CONTENT', WIDTH INTEGER, HEIGHT INTEGER, BPP INTEGER, FORMAT "
          "VARCHAR(8), THUMBNAIL LONG VARCHAR FOR BIT DATA, CONVERSION VARCHAR(16), PRIMARY KEY (IDENTITY, "
          "BID))") &&
      c.exec("INSERT INTO TAVOSYS.RQLIMAGEB3A000000 SELECT INTEGER(SUBSTR(" + tail + ", 11, 10)), " +
             identity +
             ", O.VALIDFLAG, 'ZEP', O.IMPORTER, O.IMPORTTIME, O.UPDATOR, O.UPDATETIME, O.REMARKS, O.SIZE, "
             "O.STORAGETYPE, O.FILENAME, O.CONTENT, O.LASTBLOBSEG FROM BARS.PICS U, TAVOSYS.RQLIMAGEBPICS1 O "
             "WHERE " +
             h + " = O.HANDLE") &&
      c.exec("INSERT INTO TAVOSYS.RQLIMAGEA3A000000 SELECT INTEGER(SUBSTR(" + tail + ", 11, 10)), " +
             identity +
             ", O.VALIDFLAG, 'ZEP', O.WIDTH, O.HEIGHT, O.BPP, O.FORMAT, O.THUMBNAIL, O.CONVERSION FROM "
             "BARS.PICS U, "
             "TAVOSYS.RQLIMAGEAPICS1 O WHERE " +
             h + " = O.HANDLE") &&
      c.exec("UPDATE BARS.PICS U SET PIC = CAST(" + handle + " AS TAVOSYS.RQLIMAGE)") && c.commit();
  return ok ? seconds(t0) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Anything below 100, including text that atol reads as 0, becomes 100.
  const long rows = argc > 1 ? std::max(100L, std::atol(argv[1])) : 10000;
  // A private KMXPATH whose lib directory links the built libraries by name. Any link that fails
  // ends the run with status 1.
  char kmxpath[] = "/tmp/migbench.XXXXXX";
  if (!::mkdtemp(kmxpath)) return 1;
  ::chmod(kmxpath, 0755);
  const std::string lib = std::string(kmxpath) + "/lib";
  ::mkdir(lib.c_str(), 0755);
  for (const char* name :
       {"libkmxmgrs.so", "libkmxbudf.so", "libkmxbenbl.so", "libkmxienbl.so", "libkmxaenbl.so",
        "libkmxvenbl.so", "libkmxvexo.so", "libkmxiany.so", "libkmxtrace.so", "librqlsuba.so",
        "libkmxbsrv.so", "libkmxbcmn.so", "libkmxclslib.so", "librqlcli.so", "librqlapp.so", "libkmxos.so"})
    if (::symlink((std::string(BUILT_LIB_DIR) + "/" + name).c_str(), (lib + "/" + name).c_str()) != 0)
      return 1;
  // The RQLMMTEMP/RQLMMTOP directory; it is given to the instance owner below so that the server
  // side can write there.
  char top[] = "/tmp/migbenchtop.XXXXXX";
  if (!::mkdtemp(top)) return 1;
  ::chmod(top, 0755);
  ::setenv("KMXPATH", kmxpath, 1);
  ::setenv("RQLMMTEMP", top, 1);
  ::setenv("RQLMMTOP", top, 1);
  ThrowAwayInstance inst;
  int status = 1;
  try {
    inst.create();
    // The chown is skipped when the instance has no owner or the owner has no passwd entry.
    if (!inst.owner().empty())
      if (struct passwd* pw = ::getpwnam(inst.owner().c_str())) {
        if (::chown(top, pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown");
      }
    double proc[2] = {0, 0}, plain[2] = {0, 0};
    bool ok = true;
    // Each size uses two databases filled alike: MGPn for the procedure and MGSn for the set-based
    // SQL. With rows = 10,000, MGP0/MGS0 hold 10,000 rows and MGP1/MGS1 hold 20,000.
    for (int size = 0; size < 2 && ok; ++size) {
      const long n = rows * (size + 1);
      const std::string a = "MGP" + std::to_string(size), b = "MGS" + std::to_string(size);
      ok = prepare(inst, a, n) && prepare(inst, b, n);
      int32_t rc = 0;
      if (ok) proc[size] = callProcedure(a, &rc);
      if (ok) plain[size] = setBased(b);
      // A -1 from either road, or a nonzero procedure code, stops the loop before the next size is
      // run.
      ok = ok && rc == 0 && proc[size] > 0 && plain[size] > 0;
    }
    // A rerun after a crash: the work table is there from the dead run, emptied and analysed
    // as empty (as the server's own analysis leaves it), and the same call migrates the table.
    double rerun = 0;
    if (ok) {
      // The first prepare result is overwritten by the next assignment, but it is still carried
      // through the leading ok.
      ok = prepare(inst, "MGR0", rows);
      Cli c("MGR0");
      ok =
          ok && c.ok &&
          c.exec(
              "CREATE TABLE TAVOSYS.MIGRATEKEYS (TQUALIFIER VARCHAR(8) NOT NULL, TNAME VARCHAR(18) NOT NULL, "
              "USERCOLUMN VARCHAR(18) NOT NULL, OLDHANDLE VARCHAR(254) NOT NULL, NEWHANDLE VARCHAR(254) NOT "
              "NULL, IDENTITY CHAR(33) NOT NULL, PK INTEGER, PRIMARY KEY (TQUALIFIER, TNAME, USERCOLUMN, "
              "OLDHANDLE))") &&
          c.commit() && c.exec("ANALYZE TAVOSYS.MIGRATEKEYS") && c.commit();
      int32_t rc = 0;
      if (ok) rerun = callProcedure("MGR0", &rc);
      ok = ok && rc == 0 && rerun > 0;
    }
    // If getloadavg fails, the zeros are printed as they are.
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    if (ok) {
      std::printf("migration of one image table (load average %.2f %.2f %.2f)\n", load[0], load[1], load[2]);
      std::printf("  rows      procedure   set-based SQL   ratio\n");
      // The ratio is the procedure's time over the set-based time; above 1 means the procedure was
      // slower.
      for (int size = 0; size < 2; ++size)
        std::printf("  %6ld   %8.2f s      %8.2f s   %5.2fx\n", rows * (size + 1), proc[size], plain[size],
                    proc[size] / plain[size]);
      // Growth is the larger size's time over the smaller's, for example 4.00 s then 8.40 s gives
      // 2.10x.
      std::printf("  growth from %ld to %ld rows: procedure %.2fx, set-based SQL %.2fx\n", rows, 2 * rows,
                  proc[1] / proc[0], plain[1] / plain[0]);
      std::printf("  rerun after a crash, %ld rows: %.2f s, %.2fx the first run\n", rows, rerun,
                  rerun / proc[0]);
      status = 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  // This is reached after success, after a failed step and after a caught exception alike, so the
  // instance and both temporary directories are always removed.
  inst.destroy();
  kmx::rql::test::runCommand("/bin/rm", {"-rf", top, kmxpath});
  // The status is 0 only when every timing was printed.
  return status;
}
