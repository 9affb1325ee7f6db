// enbl_bench.cpp: the image enable procedures and the column triggers they create, each next
// to the same work done without them, measured side by side in one run:
//   enable   CALL "KMXIENBL.DLL!dbiEnableDatabaseSP" through the run-time next to the
//            statements it sent (read back from the enable log) run directly through the
//            call-level interface in one unit of work;
//   delete   DELETE FROM SHOP.ITEMS of <rows> rows (the statement trigger F removes the
//            metadata rows through its transition table) next to the same deletes written by
//            hand: the rows of a table without triggers, then the two metadata deletes over a
//            table holding the deleted values;
//   copy     INSERT INTO SHOP.ITEMS2 SELECT ID, PIC FROM SHOP.ITEMS of <copies> rows (triggers
//            B and E: GenerateHandle, CopyData, DeleteData per row) next to what the request
//            round trips of a row cost: the round trips a row sends to kmxsrv (counted) times
//            the raw round trip of the request server (measured in the same run).
// The user rows and their metadata rows are written by SQL as the column triggers leave them
// after an import (16-byte content): the triggers' work is measured, not the bytes.
// Run by hand: bench/enbl_bench [rows] [copies] [rounds]   (defaults 100,000, 10,000, 3)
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
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libpq-fe.h>

#include "connection.h"
#include "endpoint.h"
#include "kmxsrv_start.h"
#include "packet.h"
#include "proc_vars.h"
#include "pg_direct.h"
#include "profile.h"
#include "rql_instance.h"
#include "rqlapp.h"
#include "rqlcli.h"

namespace {

using kmx::test::connectDirect;
using kmx::test::direct;

using Clock = std::chrono::steady_clock;
using kmx::nbase::test::ProcArea;
using kmx::rql::test::ThrowAwayInstance;

SQLCHAR* text(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }
double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string fileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A call-level-interface connection; errors are printed unless quiet.
struct Cli {
  SQLHENV env = 0;
  SQLHDBC dbc = 0;
  bool ok = false;
  explicit Cli(const std::string& db, bool autocommit = true) {
    SQLAllocEnv(&env);
    SQLAllocConnect(env, &dbc);
    ok = SQLConnect(dbc, text(db), SQL_NTS, nullptr, 0, nullptr, 0) == SQL_SUCCESS;
    if (ok && !autocommit) ok = SQLSetConnectOption(dbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF) == SQL_SUCCESS;
  }
  ~Cli() {
    SQLTransact(env, dbc, SQL_ROLLBACK);
    SQLDisconnect(dbc);
    SQLFreeConnect(dbc);
    SQLFreeEnv(env);
  }
  // Runs sql and reads every row of a result; false on an error.
  bool exec(const std::string& sql, bool quiet = false) {
    SQLHSTMT st;
    SQLAllocStmt(dbc, &st);
    SQLRETURN rc = SQLExecDirect(st, text(sql), SQL_NTS);
    bool good = rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA_FOUND;
    if (good) {
      SQLSMALLINT cols = 0;
      SQLNumResultCols(st, &cols);
      if (cols > 0)
        while ((rc = SQLFetch(st)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
        }
    } else if (!quiet) {
      SQLCHAR state[6], msg[1025];
      SQLINTEGER native = 0;
      SQLSMALLINT len = 0;
      SQLError(env, dbc, st, state, &native, msg, sizeof msg, &len);
      std::fprintf(stderr, "%.300s: %s\n", sql.c_str(), msg);
    }
    SQLFreeStmt(st, SQL_DROP);
    return good;
  }
  bool commit() { return SQLTransact(env, dbc, SQL_COMMIT) == SQL_SUCCESS; }
  std::string scalar(const std::string& sql) {
    SQLHSTMT st;
    SQLAllocStmt(dbc, &st);
    std::string out = "<error>";
    char buf[1024] = {0};
    SQLINTEGER len = 0;
    if (SQLExecDirect(st, text(sql), SQL_NTS) == SQL_SUCCESS && SQLFetch(st) == SQL_SUCCESS &&
        SQLGetData(st, 1, SQL_C_CHAR, buf, sizeof buf, &len) == SQL_SUCCESS)
      out = len == SQL_NULL_DATA ? "<null>" : buf;
    SQLFreeStmt(st, SQL_DROP);
    return out;
  }
  std::string count(const std::string& from) {
    return scalar("SELECT CAST(COUNT(*) AS VARCHAR(20)) FROM " + from);
  }
};

// ---- the image procedures ------------------------------------------------------------

struct Outcome {
  int32_t rc = -1;
  int32_t sqlcode = 0;
  std::string message;
};

// CALL "KMXIENBL.DLL!<entry>" with text inputs and the outputs return code, SQLCODE, message.
Outcome callImage(const std::string& entry, const std::vector<std::string>& inputs) {
  std::vector<ProcArea::Var> vars;
  for (const std::string& in : inputs) vars.push_back(ProcArea::str(128, in));
  vars.push_back(ProcArea::integer());
  vars.push_back(ProcArea::integer());
  vars.push_back(ProcArea::str(1025));
  ProcArea a(vars);
  const size_t n = inputs.size();
  for (size_t i = 0; i < n; ++i) a.da()->sqlvar[i].sqlind[0] = 0;
  for (size_t i = n; i < n + 3; ++i) a.da()->sqlvar[i].sqlind[0] = -1;
  sqlca ca{};
  const std::string name = "KMXIENBL.DLL!" + entry;
  Outcome o;
  if (rqlaCall("KMXCALL3", name.c_str(), a.da(), &ca) != 0) {
    o.message = std::string(ca.sqlerrmc, static_cast<size_t>(ca.sqlerrml));
    return o;
  }
  rqlaCommit(&ca);
  o.rc = a.integerAt(n);
  o.sqlcode = a.ind(n + 1) == 0 ? a.integerAt(n + 1) : 0;
  o.message = a.ind(n + 2) == 0 ? a.text(n + 2) : std::string();
  return o;
}

bool expectZero(const char* what, const Outcome& o) {
  if (o.rc == 0) return true;
  std::fprintf(stderr, "%s: return code %d, SQLCODE %d: %s\n", what, o.rc, o.sqlcode, o.message.c_str());
  return false;
}

// The statements of the enable log (one per line; the error lines left out).
std::vector<std::string> loggedStatements(const std::string& log, size_t* errors) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  *errors = 0;
  while (std::getline(in, line)) {
    if (line.rfind("*** ERROR :", 0) == 0)
      ++*errors;
    else if (!line.empty())
      out.push_back(line);
  }
  return out;
}

// The first word or two of a statement: what kind it is.
std::string kindOf(const std::string& sql) {
  std::istringstream in(sql);
  std::string a, b, c;
  in >> a >> b >> c;
  if (a == "CREATE" || a == "DROP") return a + " " + (b == "DISTINCT" || b == "SPECIFIC" ? b + " " + c : b);
  return a;
}

// ---- the request server ----------------------------------------------------------------

// Raw round trips of the request server: TIMESTAMP requests (no SQL) from one client for
// about the given time; microseconds per round trip.
double rawRoundTrip(const std::string& db, double forSeconds) {
  CommClient comm(Connection::newClient(IString(db.c_str())));
  if (comm.connect() != 0) return -1;
  long n = 0;
  const auto t0 = Clock::now();
  while (seconds(t0) < forSeconds) {
    if (comm.send(new CommPacket(TIMESTAMP, 4096)) != 0) return -1;
    std::unique_ptr<CommPacket> r(comm.receive());
    if (!r) return -1;
    ++n;
  }
  return seconds(t0) / static_cast<double>(n) * 1e6;
}

// The request packets a statement's backend sends to kmxsrv: the backend of conn is traced
// (strace, writes and sends) while sql runs, and the writes on descriptors other than its own
// client socket are counted. -1 when strace is missing or fails.
long countRequests(Cli& c, const std::string& sql) {
  if (::access("/usr/bin/strace", X_OK) != 0) return -1;
  const std::string pid = c.scalar("SELECT CAST(pg_backend_pid() AS VARCHAR(20))");
  if (pid.empty() || pid[0] == '<') return -1;
  char out[] = "/tmp/enblstrace.XXXXXX";
  const int fd = ::mkstemp(out);
  if (fd < 0) return -1;
  ::close(fd);
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    ::execl("/usr/bin/strace", "strace", "-q", "-tt", "-T", "-o", out, "-p", pid.c_str(),
            static_cast<char*>(nullptr));
    _exit(127);
  }
  // strace says "attached" on its own terms: wait until the traced backend shows a tracer.
  for (int i = 0; i < 100; ++i) {
    const std::string status = fileText("/proc/" + pid + "/status");
    const size_t at = status.find("TracerPid:");
    if (at != std::string::npos && std::atoi(status.c_str() + at + 10) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const bool ok = c.exec(sql);
  // The statement's own reply has been read: a last known write marks the end of the trace.
  c.scalar("SELECT CAST(pg_backend_pid() AS VARCHAR(20))");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(tracer, SIGINT);
  ::waitpid(tracer, nullptr, 0);
  std::map<int, long> perFd;
  std::istringstream in(fileText(out));
  std::string line;
  while (std::getline(in, line)) {
    const size_t open = line.find('(');
    if (open == std::string::npos) continue;
    const size_t call = line.find(' ') + 1;  // after the time of day
    const std::string name = line.substr(call, open - call);
    if (name == "write" || name == "sendto" || name == "sendmsg") perFd[std::atoi(line.c_str() + open + 1)]++;
  }
  // ENBL_BENCH_TRACE=<file> keeps the whole trace (every system call with its time) there.
  if (const char* keep = std::getenv("ENBL_BENCH_TRACE")) kmx::rql::test::runCommand("/bin/cp", {out, keep});
  ::unlink(out);
  if (!ok) return -1;
  // Standard error is the server's log; the client socket carries the statement's one reply;
  // the sockets to kmxsrv carry one write per request packet.
  long total = 0, least = -1;
  std::printf("  writes of the backend per descriptor:");
  for (const auto& [f, n] : perFd) {
    std::printf(" %d:%ld", f, n);
    if (f == 2) continue;
    total += n;
    if (least < 0 || n < least) least = n;
  }
  std::printf("\n");
  return perFd.size() > 1 ? total - least : total;
}

// ---- the rows --------------------------------------------------------------------------

// The handle of row I of SHOP.<table>, column PIC, as the insert triggers leave it after an
// import (its tail put in afterwards by the same expression the triggers use).
std::string handleSql(const std::string& db, const std::string& table, const std::string& suffix) {
  auto pad = [](std::string s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); };
  return "RPAD(UPPER(LPAD(TO_HEX(I), 8, '0')) || '1F4   ' || 'PIC', 32) || ' :" + pad(db, 18) +
         ":0           :TAVOSYS :RQLIMAGE:" + pad(suffix, 10) + ":SHOP    :" + pad(table, 18) +
         ":via Import" + std::string(10, ' ') + ":" + std::string(33, ' ') + ":" + std::string(20, '0') + "'";
}

struct Tables {
  std::string base, attr;  // the metadata tables, qualified
};

Tables metadataTables(Cli& c, const std::string& table) {
  return {c.scalar("SELECT BASEMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = '" + table + "'"),
          c.scalar("SELECT ATTRMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = '" + table + "'")};
}

std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Best (smallest) and largest of the measured rounds.
struct Range {
  double best = 1e18, worst = 0;
  void add(double v) {
    best = std::min(best, v);
    worst = std::max(worst, v);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::max(100L, std::atol(argv[1])) : 100000;
  const long copies = argc > 2 ? std::max(10L, std::min(rows, std::atol(argv[2]))) : std::min(rows, 10000L);
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  char kmxpath[] = "/tmp/enblbench.XXXXXX";
  if (!::mkdtemp(kmxpath)) return 1;
  ::chmod(kmxpath, 0755);
  const std::string lib = std::string(kmxpath) + "/lib";
  ::mkdir(lib.c_str(), 0755);
  for (const char* name :
       {"libkmxbudf.so", "libkmxbenbl.so", "libkmxienbl.so", "libkmxtrace.so", "librqlsuba.so",
        "libkmxbsrv.so", "libkmxbcmn.so", "libkmxclslib.so", "librqlcli.so", "librqlapp.so", "libkmxos.so"})
    if (::symlink((std::string(BUILT_LIB_DIR) + "/" + name).c_str(), (lib + "/" + name).c_str()) != 0)
      return 1;
  char top[] = "/tmp/enblbenchtop.XXXXXX";
  if (!::mkdtemp(top)) return 1;
  ::chmod(top, 0755);
  // "rql instance start" passes these to the database server: the enable log is written.
  ::setenv("KMXPATH", kmxpath, 1);
  ::setenv("RQLEXT_TRACE", "ON", 1);
  ::setenv("RQLMMTEMP", top, 1);
  ThrowAwayInstance inst;
  try {
    inst.create();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "could not create the instance: %s\n", e.what());
    inst.destroy();
    return 1;
  }
  const std::string db = inst.database();
  const std::string log = inst.instanceDir() + "/log/enable.log";
  int status = 1;
  pid_t pid = -1;
  PGconn* pg = nullptr;
  sqlca ca{};
  if (!inst.owner().empty())
    if (struct passwd* pw = ::getpwnam(inst.owner().c_str())) {
      if (struct group* gr = ::getgrgid(pw->pw_gid)) ::setenv("KMXPIPEGROUP", gr->gr_name, 1);
      if (::chown(top, pw->pw_uid, pw->pw_gid) != 0) goto done;
    }
  ::setenv("RQLMMTOP", top, 1);
  pid = kmx::rql::test::startKmxsrv(KMXSRV_PATH, db, top);
  if (pid < 0) goto done;
  pg = connectDirect(inst);
  if (!pg || rqlaConnectTo(db.c_str(), nullptr, nullptr, &ca) != 0) goto stop;

  // ---- enable database: the procedure next to its statements run directly ----------------
  {
    std::vector<std::string> statements;
    size_t toleratedErrors = 0, directErrors = 0;
    Range proc, plain;
    std::string functionsAfterProc, functionsAfterDirect;
    std::map<std::string, int> failedKinds;  // of the statements run directly
    const std::string functions = "SYSCAT.FUNCTIONS WHERE FUNCSCHEMA = 'TAVOSYS'";
    for (int round = 0; round <= rounds; ++round) {
      ::unlink(log.c_str());
      auto t0 = Clock::now();
      if (!expectZero("enable database", callImage("dbiEnableDatabaseSP", {db, ""}))) goto stop;
      const double p = seconds(t0);
      {
        Cli c(db);
        functionsAfterProc = c.count(functions);
      }
      if (statements.empty()) statements = loggedStatements(fileText(log), &toleratedErrors);
      if (!expectZero("disable database", callImage("dbiDisableDatabaseSP", {db}))) goto stop;
      t0 = Clock::now();
      {
        Cli c(db, false);
        if (!c.ok) goto stop;
        directErrors = 0;
        failedKinds.clear();
        for (const std::string& s : statements)
          if (!c.exec(s, true)) {
            ++directErrors;
            failedKinds[kindOf(s)]++;
          }
        if (!c.commit()) goto stop;
      }
      const double d = seconds(t0);
      {
        Cli c(db);
        functionsAfterDirect = c.count(functions);
      }
      if (functionsAfterDirect != functionsAfterProc) {
        std::fprintf(stderr, "the direct statements left %s functions, the procedure %s\n",
                     functionsAfterDirect.c_str(), functionsAfterProc.c_str());
        goto stop;
      }
      if (!expectZero("disable database", callImage("dbiDisableDatabaseSP", {db}))) goto stop;
      if (round > 0) {
        proc.add(p);
        plain.add(d);
      }
    }
    std::map<std::string, int> kinds;
    for (const std::string& s : statements) kinds[kindOf(s)]++;
    std::printf(
        "Enable database: %zu statements (%zu failures tolerated by the procedure, %zu directly), "
        "%s TAVOSYS functions\n",
        statements.size(), toleratedErrors, directErrors, functionsAfterProc.c_str());
    for (const auto& [k, n] : kinds)
      std::printf("    %-28s %4d  (%d failed directly)\n", k.c_str(), n, failedKinds[k]);
    std::printf("  statements through the CLI        %8.1f to %8.1f ms\n", plain.best * 1e3,
                plain.worst * 1e3);
    std::printf("  dbiEnableDatabaseSP               %8.1f to %8.1f ms\n", proc.best * 1e3, proc.worst * 1e3);
    std::printf("  ratio (best to best)              %8.2f   (goal 1.5)\n", proc.best / plain.best);
  }

  // ---- the enabled tables and their rows -----------------------------------------------
  {
    if (!expectZero("enable database", callImage("dbiEnableDatabaseSP", {db, ""}))) goto stop;
    {
      Cli c(db);
      if (!c.exec("CREATE TABLE SHOP.ITEMS (ID INTEGER NOT NULL, PIC TAVOSYS.RQLIMAGE)") ||
          !c.exec("CREATE TABLE SHOP.ITEMS2 (ID INTEGER NOT NULL, PIC TAVOSYS.RQLIMAGE)") ||
          !c.exec("CREATE TABLE SHOP.PLAIN (ID INTEGER NOT NULL, PIC TAVOSYS.RQLIMAGE)") ||
          !c.exec("CREATE TABLE SHOP.GONE (ID INTEGER NOT NULL, PIC TAVOSYS.RQLIMAGE)"))
        goto stop;
    }
    for (const char* t : {"SHOP.ITEMS", "SHOP.ITEMS2"})
      if (!expectZero("enable table", callImage("dbiEnableTableSP", {db, "SHOP", "", t}))) goto stop;
    Cli c(db);
    const Tables items = metadataTables(c, "ITEMS"), items2 = metadataTables(c, "ITEMS2");
    if (items.base.size() != 25 || items2.base.size() != 25) {
      std::fprintf(stderr, "no metadata tables: %s %s\n", items.base.c_str(), items2.base.c_str());
      goto stop;
    }
    // The rows, before the column is enabled (no trigger yet): the handle with the tail the
    // triggers compute, the base row (16 bytes of content in the database) and the attribute
    // row under the handle's identity and key.
    const std::string n = std::to_string(rows);
    const std::string h = handleSql(db, "ITEMS", items.base.substr(16));
    if (!c.exec("INSERT INTO SHOP.ITEMS SELECT I, CAST(" + h +
                " AS TAVOSYS.RQLIMAGE) FROM generate_series(1, " + n + ") AS G(I)") ||
        !c.exec("UPDATE SHOP.ITEMS AS X SET PIC = CAST(SUBSTR(CAST(X.PIC AS VARCHAR(250)), 1, 178) || "
                "TAVOSYS.PartitionHash(SYSKTX.PARTITION(X.PIC), SYSKTX.NODENUMBER(X.PIC)) AS "
                "TAVOSYS.RQLIMAGE)") ||
        !c.exec(
            "INSERT INTO " + items.base +
            " (PK, IDENTITY, VALIDFLAG, BID, IMPORTER, IMPORTTIME, UPDATOR, UPDATETIME, SIZE, STORAGETYPE, "
            "CONTENT, LASTBLOBSEG) SELECT INTEGER(SUBSTR(CAST(PIC AS VARCHAR(250)), 189, 10)), "
            "SUBSTR(CAST(PIC AS VARCHAR(250)), 1, 33), 'Y', 'ZEP', 'BENCH', CURRENT TIMESTAMP, 'BENCH', "
            "CURRENT TIMESTAMP, 16, 'I', X'00112233445566778899AABBCCDDEEFF', 1 FROM SHOP.ITEMS") ||
        !c.exec(
            "INSERT INTO " + items.attr +
            " (PK, IDENTITY, VALIDFLAG, BID, WIDTH, HEIGHT, BPP, FORMAT) SELECT "
            "INTEGER(SUBSTR(CAST(PIC AS VARCHAR(250)), 189, 10)), SUBSTR(CAST(PIC AS VARCHAR(250)), 1, 33), "
            "'Y', 'ZEP', 2, 2, 24, 'BMP' FROM SHOP.ITEMS"))
      goto stop;
    for (const char* t : {"SHOP.ITEMS", "SHOP.ITEMS2"})
      if (!expectZero("enable column", callImage("dbiEnableColumnSP", {db, "SHOP", t, "PIC"}))) goto stop;
    // Copies of the prepared rows, to put back before each round.
    const std::string b = lower(items.base), a = lower(items.attr);
    if (!direct(pg, "CREATE TABLE shop.saveitems AS SELECT * FROM shop.items") ||
        !direct(pg, "CREATE TABLE shop.savebase AS SELECT * FROM " + b) ||
        !direct(pg, "CREATE TABLE shop.saveattr AS SELECT * FROM " + a) ||
        !direct(pg, "INSERT INTO shop.gone SELECT * FROM shop.saveitems"))
      goto stop;
    const std::string key =
        c.scalar("SELECT SUBSTR(CAST(PIC AS VARCHAR(250)), 179, 20) FROM SHOP.ITEMS WHERE ID = 1");

    // ---- DELETE: trigger F next to the same deletes by hand ------------------------------
    // The metadata rows of the saved user rows that where selects.
    auto ofRows = [](const std::string& where) {
      return where.empty() ? where
                           : " WHERE identity IN (SELECT substr(CAST(pic AS varchar(250)), 1, 33) FROM "
                             "shop.saveitems" +
                                 where + ")";
    };
    auto restore = [&](const std::string& where) {
      return kmx::test::truncateTables(pg, "shop.items, shop.plain, " + b + ", " + a) &&
             direct(pg, "ALTER TABLE shop.items DISABLE TRIGGER USER") &&
             direct(pg, "INSERT INTO shop.items SELECT * FROM shop.saveitems" + where) &&
             direct(pg, "ALTER TABLE shop.items ENABLE TRIGGER USER") &&
             direct(pg, "INSERT INTO shop.plain SELECT * FROM shop.saveitems" + where) &&
             direct(pg, "INSERT INTO " + b + " SELECT * FROM shop.savebase" + ofRows(where)) &&
             direct(pg, "INSERT INTO " + a + " SELECT * FROM shop.saveattr" + ofRows(where)) &&
             direct(pg, "VACUUM ANALYZE") && direct(pg, "CHECKPOINT");
    };
    Range trig, hand;
    for (int round = 0; round <= rounds; ++round) {
      if (!restore("")) goto stop;
      auto t0 = Clock::now();
      if (!c.exec("DELETE FROM SHOP.ITEMS")) goto stop;
      const double t = seconds(t0);
      if (c.count(items.base) != "0" || c.count(items.attr) != "0" || c.count("SHOP.ITEMS") != "0") {
        std::fprintf(stderr, "trigger F left rows\n");
        goto stop;
      }
      if (!restore("")) goto stop;
      double byHand = 0;
      {
        Cli h2(db, false);
        if (!h2.ok) goto stop;
        t0 = Clock::now();
        if (!h2.exec("DELETE FROM SHOP.PLAIN") ||
            !h2.exec(
                "DELETE FROM " + items.base +
                " WHERE IDENTITY IN \n   (SELECT SUBSTR(CAST(old.PIC AS VARCHAR(250)), 1, 33) FROM SHOP.GONE "
                "AS old)") ||
            !h2.exec(
                "DELETE FROM " + items.attr +
                " WHERE IDENTITY IN \n   (SELECT SUBSTR(CAST(old.PIC AS VARCHAR(250)), 1, 33) FROM SHOP.GONE "
                "AS old)") ||
            !h2.commit())
          goto stop;
        byHand = seconds(t0);
      }
      if (c.count(items.base) != "0" || c.count(items.attr) != "0" || c.count("SHOP.PLAIN") != "0") {
        std::fprintf(stderr, "the deletes by hand left rows\n");
        goto stop;
      }
      if (round > 0) {
        trig.add(t);
        hand.add(byHand);
      }
    }
    std::printf("Delete: %ld rows\n", rows);
    std::printf("  by hand (3 statements)            %8.1f to %8.1f ms\n", hand.best * 1e3, hand.worst * 1e3);
    std::printf("  DELETE FROM SHOP.ITEMS (F)        %8.1f to %8.1f ms\n", trig.best * 1e3, trig.worst * 1e3);
    std::printf("  ratio (best to best)              %8.2f   (goal 1.2)\n", trig.best / hand.best);
    {
      // Where the difference goes, on a direct connection: trigger F and its hand form again,
      // and the user rows' delete alone without a trigger and with an empty statement trigger
      // that has the same transition table (what capturing the deleted rows costs).
      PGconn* dc = connectDirect(inst);
      if (!dc) goto stop;
      Range tr, hd, bare, captured;
      bool good = direct(dc,
                         "CREATE FUNCTION shop.bench_nothing() RETURNS trigger LANGUAGE plpgsql AS "
                         "'BEGIN RETURN NULL; END'");
      const std::string capture =
          "CREATE TRIGGER bench_capture AFTER DELETE ON shop.plain REFERENCING OLD TABLE AS old FOR EACH "
          "STATEMENT EXECUTE FUNCTION shop.bench_nothing()";
      auto timed = [&](const std::vector<std::string>& statements, Range& r, bool keep) {
        if (!good || !(good = restore(""))) return;
        const auto t0 = Clock::now();
        for (const std::string& st : statements) good = good && direct(dc, st);
        if (keep) r.add(seconds(t0));
      };
      for (int round = 0; round <= rounds && good; ++round) {
        timed({"DELETE FROM shop.items"}, tr, round > 0);
        timed({"BEGIN", "DELETE FROM shop.plain",
               "DELETE FROM " + b +
                   " WHERE identity IN (SELECT sysktx.rql_substr(CAST(old.pic AS varchar(250)), 1, 33) FROM "
                   "shop.gone AS old)",
               "DELETE FROM " + a +
                   " WHERE identity IN (SELECT sysktx.rql_substr(CAST(old.pic AS varchar(250)), 1, 33) FROM "
                   "shop.gone AS old)",
               "COMMIT"},
              hd, round > 0);
        timed({"DELETE FROM shop.plain"}, bare, round > 0);
        good = good && direct(dc, capture);
        timed({"DELETE FROM shop.plain"}, captured, round > 0);
        good = good && direct(dc, "DROP TRIGGER bench_capture ON shop.plain");
      }
      PQfinish(dc);
      if (!good) goto stop;
      std::printf("  directly: F %7.1f ms, by hand %7.1f ms, ratio %5.2f\n", tr.best * 1e3, hd.best * 1e3,
                  tr.best / hd.best);
      std::printf(
          "  directly: the user rows alone %7.1f ms, with an empty transition-table trigger %7.1f ms\n",
          bare.best * 1e3, captured.best * 1e3);
    }

    // ---- INSERT ... SELECT: triggers B and E next to their request round trips ------------
    const std::string first = " WHERE id <= " + std::to_string(copies);
    const std::string b2 = lower(items2.base), a2 = lower(items2.attr);
    if (!restore(first)) goto stop;
    const std::string copy = "INSERT INTO SHOP.ITEMS2 SELECT ID, PIC FROM SHOP.ITEMS";
    const long sample = std::min(copies, 200L);
    long requests = -1;
    {
      // The round trips of a row, counted over a sample of rows.
      Cli counted(db);
      requests = countRequests(counted, copy + " WHERE ID <= " + std::to_string(sample));
    }
    // The counted sample was the warm-up.
    Range ins;
    double raw = 1e18;
    for (int round = 1; round <= rounds; ++round) {
      if (!kmx::test::truncateTables(pg, "shop.items2, " + b2 + ", " + a2) || !direct(pg, "VACUUM ANALYZE") ||
          !direct(pg, "CHECKPOINT"))
        goto stop;
      const double rt = rawRoundTrip(db, 1.0);
      if (rt < 0) goto stop;
      // For a profiler: the database server process that runs the statement and its triggers.
      if (round == 1)
        std::printf("  (the INSERT runs in server process %s)\n",
                    c.scalar("SELECT CAST(pg_backend_pid() AS VARCHAR(20))").c_str());
      std::fflush(stdout);
      auto t0 = Clock::now();
      if (!c.exec(copy)) goto stop;
      const double t = seconds(t0);
      const std::string want = std::to_string(copies);
      if (c.count(items2.base) != want || c.count(items2.attr) != want ||
          c.count("TAVOSYS.RQLIMAGEBASEIMPORT") != "0" || c.count("TAVOSYS.RQLIMAGEATTRIMPORT") != "0") {
        std::fprintf(stderr, "the copies' metadata rows are not all there (%s, %s) or staging is not empty\n",
                     c.count(items2.base).c_str(), c.count(items2.attr).c_str());
        goto stop;
      }
      ins.add(t);
      raw = std::min(raw, rt);
    }
    const double perRow = ins.best / static_cast<double>(copies) * 1e6;
    std::printf("Copy: %ld rows, tail %s\n", copies, key.c_str());
    std::printf("  raw request round trip            %8.1f us\n", raw);
    if (requests >= 0) {
      const double perRowRequests = static_cast<double>(requests) / static_cast<double>(sample);
      std::printf("  requests per row (of %ld counted)  %8.1f\n", sample, perRowRequests);
      std::printf("  their cost per row                %8.1f us\n", perRowRequests * raw);
      std::printf("  INSERT ... SELECT per row         %8.1f to %8.1f us\n", perRow,
                  ins.worst / static_cast<double>(copies) * 1e6);
      std::printf("  ratio (best to best)              %8.2f   (goal 1.5)\n",
                  perRow / (perRowRequests * raw));
    } else {
      std::printf("  requests per row                  not counted (strace missing or failed)\n");
      std::printf("  INSERT ... SELECT per row         %8.1f to %8.1f us\n", perRow,
                  ins.worst / static_cast<double>(copies) * 1e6);
    }
    status = 0;
  }
stop:
  rqlaConnectReset(&ca);
  if (pg) PQfinish(pg);
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
done:
  if (status != 0)  // what the database server said about it
    std::fputs(kmx::rql::test::runCommand("/bin/sh", {"-c", "tail -n 8 " + inst.instanceDir() + "/log/*.log"})
                   .out.c_str(),
               stderr);
  inst.destroy();
  kmx::rql::test::runCommand("/bin/rm", {"-rf", top, kmxpath});
  return status;
}
