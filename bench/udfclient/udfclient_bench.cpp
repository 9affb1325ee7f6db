// udfclient_bench.cpp: the per-row cost of a UDF that does its SQL through the UDF SQL client
// (the Size road of libudfclientudf.so), over 100,000 rows, on both roads: in the caller's
// session (the in-server road, the default) and through the request server (the pipe road,
// KMX_UDFSQL_ROAD=pipe), next to a plain SELECT of a column of the same rows, printed as
// ratios. To show what dominates the pipe road, the same per-row steps are also timed from
// this process:
//   client road   FREE_STATEMENT (close), EXECUTE with the three values, FETCH through kmxsrv;
//   round trips   three TIMESTAMP requests (the packet exchange alone, no database work),
//                 also with this process and every thread of kmxsrv kept to one CPU, where
//                 each side hands over to the other directly instead of waking a sleeping
//                 CPU: the cost of the software alone, comparable with bench/comm;
//   direct        close, execute, fetch of the same prepared query through the call-level
//                 interface (the database work alone).
// Run by hand: bench/udfclient_bench [rows]
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "kmxsrv_start.h"
#include "rql_instance.h"
#include "rqlcli.h"
#include "udfsql.h"

namespace {

using Clock = std::chrono::steady_clock;
using kmx::rql::test::ThrowAwayInstance;

SQLCHAR* text(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Keeps this thread and every thread of process pid to the CPU this thread runs on while
// it lives, then gives each its former CPUs back.
class OneCpu {
 public:
  explicit OneCpu(pid_t pid) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(std::max(sched_getcpu(), 0), &one);
    keep(0, one);
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') keep(static_cast<pid_t>(std::atol(e->d_name)), one);
      ::closedir(d);
    }
  }
  ~OneCpu() {
    for (auto& [tid, mask] : saved_) sched_setaffinity(tid, sizeof mask, &mask);
  }
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;
  bool ok() const { return ok_; }

 private:
  void keep(pid_t tid, const cpu_set_t& one) {
    cpu_set_t was;
    if (sched_getaffinity(tid, sizeof was, &was) != 0 || sched_setaffinity(tid, sizeof one, &one) != 0) {
      ok_ = false;
      return;
    }
    saved_.emplace_back(tid, was);
  }
  std::vector<std::pair<pid_t, cpu_set_t>> saved_;
  bool ok_ = true;
};

// KMX_UDFSQL_ROAD=pipe in the instance's global extender profile while the object lives (when
// on): the UDFs of backends started meanwhile take the request server's road.
class PipeSetting {
 public:
  explicit PipeSetting(bool on) {
    const char* reg = std::getenv("RQLREGISTRY");
    if (!on || !reg) return;
    const std::string dir = std::string(reg) + "/HKLM/SOFTWARE/KTX/RQL Extenders/GLOBAL_PROFILE";
    kmx::rql::test::runCommand("/bin/mkdir", {"-p", dir});
    file_ = dir + "/KMX_UDFSQL_ROAD";
    if (FILE* f = std::fopen(file_.c_str(), "w")) {
      std::fputs("pipe", f);
      std::fclose(f);
    }
  }
  ~PipeSetting() {
    if (!file_.empty()) ::unlink(file_.c_str());
  }
  PipeSetting(const PipeSetting&) = delete;
  PipeSetting& operator=(const PipeSetting&) = delete;

 private:
  std::string file_;
};

struct Cli {
  SQLHENV env = 0;
  SQLHDBC dbc = 0;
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
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO && rc != SQL_NO_DATA_FOUND) {
      SQLCHAR state[6], msg[1025];
      SQLINTEGER native = 0;
      SQLSMALLINT len = 0;
      SQLError(env, dbc, st, state, &native, msg, sizeof msg, &len);
      std::fprintf(stderr, "%s: %s\n", sql.c_str(), msg);
    }
    SQLFreeStmt(st, SQL_DROP);
    return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA_FOUND;
  }
  // Runs a one-column integer query and reads every row; seconds taken, -1 on failure.
  double scan(const std::string& sql, long* rows, long* nonNull) {
    SQLHSTMT st;
    SQLAllocStmt(dbc, &st);
    auto t0 = Clock::now();
    if (SQLExecDirect(st, text(sql), SQL_NTS) != SQL_SUCCESS) {
      exec(sql);
      SQLFreeStmt(st, SQL_DROP);
      return -1;
    }
    SQLINTEGER v = 0, ind = 0;
    SQLBindCol(st, 1, SQL_C_LONG, &v, 4, &ind);
    *rows = *nonNull = 0;
    while (SQLFetch(st) == SQL_SUCCESS) {
      ++*rows;
      if (ind >= 0) ++*nonNull;
    }
    const double s = seconds(t0);
    SQLFreeStmt(st, SQL_DROP);
    return s;
  }
  bool ok = false;
};

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::max(1000L, std::atol(argv[1])) : 100000;
  ::setenv("KMXPATH", UDFCLIENT_KMXPATH, 1);
  ThrowAwayInstance inst;
  try {
    inst.create();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "could not create the instance: %s\n", e.what());
    inst.destroy();
    return 1;
  }
  const std::string db = inst.database();
  const std::string n = std::to_string(rows);
  int status = 1;
  pid_t pid = -1;
  char top[] = "/tmp/udfcbench.XXXXXX";
  {
    Cli c(db);
    const bool ready =
        c.ok &&
        c.exec(
            "CREATE TABLE PUBLIC.UDFCMETA (IDENTITY CHAR(33) NOT NULL, BID CHAR(3), PK INTEGER, SIZE "
            "INTEGER)") &&
        c.exec(
            "INSERT INTO PUBLIC.UDFCMETA SELECT 'IDENT' || CAST(I AS VARCHAR(10)), 'ZEP', MOD(I, 4), I * 7 + "
            "3 "
            "FROM generate_series(1, " +
            n + ") AS G(I)") &&
        c.exec("CREATE UNIQUE INDEX PUBLIC.UDFCMETAX ON PUBLIC.UDFCMETA (IDENTITY)") &&
        // The request server's roles read only what they are given (enabling a column gives
        // them its metadata tables): the benchmark's metadata table likewise.
        c.exec("GRANT SELECT ON PUBLIC.UDFCMETA TO \"KMXSRV\", \"KMXSRVRO\"") &&
        c.exec("CREATE TABLE PUBLIC.UDFCUSER (H VARCHAR(80), EXPECTED INTEGER, ID CHAR(33), PK INTEGER)") &&
        c.exec("INSERT INTO PUBLIC.UDFCUSER SELECT '" + db +
               ":IDENT' || CAST(I AS VARCHAR(10)) || ':ZEP:' || "
               "CAST(MOD(I, 4) AS VARCHAR(2)), I * 7 + 3, 'IDENT' || CAST(I AS VARCHAR(10)), MOD(I, 4) "
               "FROM generate_series(1, " +
               n + ") AS G(I)") &&
        c.exec("ANALYZE") &&
        c.exec(
            "CREATE FUNCTION UDFC.SIZE(VARCHAR(80)) RETURNS INTEGER EXTERNAL NAME 'udfclientudf!udfc_size' "
            "LANGUAGE C PARAMETER STYLE RQLSQL NO SQL NOT FENCED SCRATCHPAD FINAL CALL DISALLOW PARALLEL");
    if (!ready) goto done;
  }
  // The database server's processes reach the pipe through the owner's group.
  if (!inst.owner().empty())
    if (struct passwd* pw = ::getpwnam(inst.owner().c_str()))
      if (struct group* gr = ::getgrgid(pw->pw_gid)) ::setenv("KMXPIPEGROUP", gr->gr_name, 1);
  if (!::mkdtemp(top)) goto done;
  // Started by root, kmxsrv runs as the instance owner: the directory is the owner's.
  ::chmod(top, 0755);
  if (!inst.owner().empty()) kmx::rql::test::runCommand("/bin/chown", {inst.owner(), top});
  ::setenv("RQLMMTOP", top, 1);
  pid = kmx::rql::test::startKmxsrv(KMXSRV_PATH, db, top);
  if (pid < 0) goto done;

  {
    long got = 0, nonNull = 0;
    // A warm-up of each, then the best of three. Each road on connections of its own: a
    // backend reads the road setting once.
    double plain = 1e9, inServer = 1e9, viaPipe = 1e9, lookup = 1e9;
    for (int road = 0; road < 2; ++road) {
      PipeSetting pipeRoad(road == 1);
      Cli c(db);
      for (int round = 0; round < 4; ++round) {
        const double p = c.scan("SELECT EXPECTED FROM PUBLIC.UDFCUSER", &got, &nonNull);
        const double u = c.scan("SELECT UDFC.SIZE(H) FROM PUBLIC.UDFCUSER", &got, &nonNull);
        // The getter's lookup alone, as a subquery the server runs for each row (no UDF).
        const double l =
            road == 1
                ? 1e9
                : c.scan(
                      "SELECT (SELECT SIZE FROM PUBLIC.UDFCMETA M WHERE M.IDENTITY = U.ID AND M.BID = 'ZEP' "
                      "AND M.PK = U.PK) FROM PUBLIC.UDFCUSER U",
                      &got, &nonNull);
        if (p < 0 || u < 0 || l < 0 || got != rows || nonNull != rows) {
          std::fprintf(stderr, "the UDF query gave %ld rows, %ld values\n", got, nonNull);
          goto stop;
        }
        if (round > 0) {
          plain = std::min(plain, p);
          lookup = std::min(lookup, l);
          (road == 1 ? viaPipe : inServer) = std::min(road == 1 ? viaPipe : inServer, u);
        }
      }
    }
    const double perPlain = plain / static_cast<double>(rows) * 1e6;
    const double perInServer = inServer / static_cast<double>(rows) * 1e6;
    const double perPipe = viaPipe / static_cast<double>(rows) * 1e6;
    std::printf("rows                                       %ld\n", rows);
    std::printf("plain SELECT col                           %8.2f us/row\n", perPlain);
    std::printf("the getter's lookup as a subquery, no UDF   %8.2f us/row\n",
                lookup / static_cast<double>(rows) * 1e6);
    std::printf("SELECT f(col), UDF on the in-server road   %8.2f us/row\n", perInServer);
    std::printf("SELECT f(col), UDF through kmxsrv (pipe)   %8.2f us/row\n", perPipe);
    std::printf("pipe road / in-server road                 %8.1f  (goal: at least 20)\n",
                perPipe / perInServer);
    std::printf("in-server road / plain column              %8.1f  (goal: at most 30)\n",
                perInServer / perPlain);
    std::printf("pipe road / plain column                   %8.1f\n", perPipe / perPlain);

    // The per-row steps from this process.
    const long sample = std::min(rows, 20000L);
    USESessionHandle s = nullptr;
    USEStatementHandle st = nullptr;
    if (_bestConnect(text(db), 0, &s) != 0 || _bestAllocStmt(s, &st) != 0) goto stop;
    _bestPrepare(st, text("SELECT SIZE FROM UDFCMETA WHERE IDENTITY=? AND BID=? AND PK=? FOR FETCH ONLY"),
                 SQL_NTS);
    char identity[34] = {0}, bid[4] = "ZEP";
    SQLINTEGER identityLen = 33, bidLen = 3, pk = 0, pkLen = 4, size = 0, sizeLen = 0;
    _bestSetParam(st, 1, SQL_C_CHAR, SQL_CHAR, 33, 0, identity, &identityLen);
    _bestSetParam(st, 2, SQL_C_CHAR, SQL_CHAR, 3, 0, bid, &bidLen);
    _bestSetParam(st, 3, SQL_C_LONG, SQL_INTEGER, 4, 0, &pk, &pkLen);
    _bestBindCol(st, 1, SQL_C_LONG, &size, 4, &sizeLen);
    auto t0 = Clock::now();
    bool rightRows = true;
    for (long i = 1; i <= sample && rightRows; ++i) {
      std::snprintf(identity, sizeof identity, "IDENT%-28ld", i);
      pk = static_cast<SQLINTEGER>(i % 4);
      _bestFreeStmt(st, 0);
      _bestExecute(st);
      if (_bestFetch(st) != 0 || size != i * 7 + 3) {
        std::fprintf(stderr, "client road: wrong row %ld\n", i);
        rightRows = false;
      }
    }
    const double road = seconds(t0) / static_cast<double>(sample) * 1e6;
    t0 = Clock::now();
    for (long i = 0; i < sample; ++i)
      for (int k = 0; k < 3; ++k) _bestTimeStamp(s, text("bench"));
    const double trips = seconds(t0) / static_cast<double>(sample) * 1e6;
    double tripsOneCpu = -1;
    {
      OneCpu pin(pid);
      if (pin.ok()) {
        for (int k = 0; k < 1000; ++k) _bestTimeStamp(s, text("bench"));  // settle on the CPU
        t0 = Clock::now();
        for (long i = 0; i < sample; ++i)
          for (int k = 0; k < 3; ++k) _bestTimeStamp(s, text("bench"));
        tripsOneCpu = seconds(t0) / static_cast<double>(sample) * 1e6;
      }
    }
    _bestFreeStmt(st, 1);
    _bestDisconnect(s);

    Cli c(db);
    SQLHSTMT dst;
    SQLAllocStmt(c.dbc, &dst);
    SQLPrepare(dst, text("SELECT SIZE FROM UDFCMETA WHERE IDENTITY=? AND BID=? AND PK=? FOR FETCH ONLY"),
               SQL_NTS);
    SQLBindParameter(dst, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 33, 0, identity, 34, &identityLen);
    SQLBindParameter(dst, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 3, 0, bid, 4, &bidLen);
    SQLBindParameter(dst, 3, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 4, 0, &pk, 4, &pkLen);
    SQLBindCol(dst, 1, SQL_C_LONG, &size, 4, &sizeLen);
    t0 = Clock::now();
    for (long i = 1; i <= sample; ++i) {
      std::snprintf(identity, sizeof identity, "IDENT%-28ld", i);
      pk = static_cast<SQLINTEGER>(i % 4);
      SQLFreeStmt(dst, SQL_CLOSE);
      SQLExecute(dst);
      SQLFetch(dst);
    }
    const double direct = seconds(t0) / static_cast<double>(sample) * 1e6;
    SQLFreeStmt(dst, SQL_DROP);
    std::printf("per-row steps from a client (%ld rows):\n", sample);
    std::printf("  client road (close, execute, fetch via kmxsrv) %8.2f us/row\n", road);
    std::printf("  three request round trips, no database work     %8.2f us/row\n", trips);
    if (tripsOneCpu >= 0)
      std::printf("  the same, kmxsrv and this process on one CPU    %8.2f us/row\n", tripsOneCpu);
    else
      std::printf("  the same, kmxsrv and this process on one CPU: could not keep to one CPU\n");
    std::printf("  the same query directly (close, execute, fetch) %8.2f us/row\n", direct);
    status = rightRows ? 0 : 1;
  }
stop:
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
done:
  if (top[0] && std::strchr(top, 'X') == nullptr) kmx::rql::test::runCommand("/bin/rm", {"-rf", top});
  inst.destroy();
  return status;
}
