// reqsrv_bench.cpp: round trips of a prepared single-row SELECT (one integer parameter,
// one integer column) per second, from 1 and from 8 threads:
//   direct     each thread has its own call-level-interface connection;
//   kmxsrv ro  each thread is a kmxsrv client on a read-only connection (CONNECT 0), as
//              the attribute UDFs are: a pooled one of its own up to the pool's cap;
//   kmxsrv up  each thread is a kmxsrv client with a pooled updatable connection;
//   pipe only  three TIMESTAMP round trips per row and no SQL: the floor the pipe sets.
// One round trip is EXECUTE with the value, FETCH, FREE_STATEMENT (close): three request
// packets through kmxsrv, and the three matching calls directly; "kmxsrv ro b2b" sends the
// three packets of a row back to back in one write and reads their replies together. From
// 1, 8 and 32 threads (beyond the pool's cap of 20 read-only connections clients share them). Prints the
// rates and the ratios kmxsrv / direct. Run by hand: bench/reqsrv_bench [seconds per round [MiB [thread
// counts [case]]]], e.g. "reqsrv_bench 5 0 1 'kmxsrv ro'" for one client of one case (and direct) alone.
// bench/reqsrv_bench 0 <MiB> instead sends one INSERT of many rows of about MiB mebibytes
// through kmxsrv (EXECUTE_DIRECT on an updatable connection) and through rql sql -f, and
// prints each program's peak resident size as a multiple of the statement and the time.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "endpoint.h"
#include "kmxsrv_start.h"
#include "packet.h"
#include "rql_instance.h"
#include "rqlcli.h"
#include "sql_binding.h"

namespace {

using Clock = std::chrono::steady_clock;
using kmx::rql::test::ThrowAwayInstance;

constexpr int kRows = 1000;
long gLastRows = 0;  // the round trips of the last rate()

SQLCHAR* text(std::string& s) { return reinterpret_cast<SQLCHAR*>(s.data()); }

// Runs body(thread, stop) on n threads for the given time; round trips per second. Each body
// makes its first round trip whatever stop says: on a busy machine a thread's set-up (its
// connection) may outlast a short round, which then still shows whether the case works.
template <typename Body>
double rate(int n, double seconds, Body body) {
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::vector<std::thread> th;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) th.emplace_back([&, i] { total += body(i, stop); });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : th) t.join();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  gLastRows = total.load();
  return static_cast<double>(total.load()) / s;
}

// The CPU time a process has used so far (all its threads, ended ones included), in
// microseconds; -1 when unreadable.
double cpuMicros(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return -1;
  std::istringstream in(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Context switches of this process's threads so far (ended ones included).
double ownSwitches() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
}

// The median of some figures (they are sorted).
double median(std::vector<double>& v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long direct(int thread, std::atomic<bool>& stop) {
  SQLHENV env;
  SQLHDBC dbc;
  SQLHSTMT st;
  SQLAllocEnv(&env);
  SQLAllocConnect(env, &dbc);
  std::string db = "BENCHDB";
  if (SQLConnect(dbc, text(db), SQL_NTS, nullptr, 0, nullptr, 0) != SQL_SUCCESS) {
    std::fprintf(stderr, "direct: could not connect to %s\n", db.c_str());
    return 0;
  }
  SQLAllocStmt(dbc, &st);
  std::string sql = "SELECT V FROM BTAB WHERE PK = ?";
  SQLPrepare(st, text(sql), SQL_NTS);
  SQLINTEGER pk = 0, pkLen = 4, v = 0, vLen = 0;
  SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 4, 0, &pk, 4, &pkLen);
  SQLBindCol(st, 1, SQL_C_LONG, &v, 4, &vLen);
  long n = 0;
  do {
    pk = static_cast<SQLINTEGER>((n * 7 + thread) % kRows);
    if (SQLExecute(st) != SQL_SUCCESS || SQLFetch(st) != SQL_SUCCESS || v != pk * 3) break;
    SQLFreeStmt(st, SQL_CLOSE);
    ++n;
  } while (!stop);
  SQLFreeStmt(st, SQL_DROP);
  SQLDisconnect(dbc);
  SQLFreeConnect(dbc);
  SQLFreeEnv(env);
  return n;
}

// A kmxsrv client: one request, one or two replies.
class Client {
 public:
  Client() : comm_(Connection::newClient(IString("BENCHDB"))) { ok_ = comm_.connect() == 0; }
  long call(CommPacket* p, std::unique_ptr<CommPacket>* data = nullptr) {
    if (comm_.send(p) != 0) return -99;
    std::unique_ptr<CommPacket> r(comm_.receive());
    if (!r) return -99;
    long rc = r->next32();
    if (data) data->reset(comm_.receive());
    return rc;
  }
  // Requests sent back to back in one write, then one reply each read in order (a second,
  // data reply after the one at withData): the return code of the first that failed, or 0.
  long callBackToBack(const std::vector<CommPacket*>& requests, size_t withData,
                      std::unique_ptr<CommPacket>* data) {
    if (comm_.send(requests) != 0) return -99;
    long failed = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
      std::unique_ptr<CommPacket> r(comm_.receive());
      if (!r) return -99;
      const long rc = r->next32();
      if (i == withData && rc == 0) data->reset(comm_.receive());
      if (failed == 0) failed = rc;
    }
    return failed;
  }
  bool ok() const { return ok_; }

 private:
  CommClient comm_;
  bool ok_ = false;
};

// backToBack: the three requests of a row go out in one write and their replies are read
// together (none needs an earlier one's reply): one wait per row instead of three.
long throughServer(int thread, std::atomic<bool>& stop, long flag, bool backToBack = false) {
  // A step of the set-up that failed is named on stderr: the case then makes no round trip.
  auto refused = [](const char* step, long rc) {
    std::fprintf(stderr, "kmxsrv client: %s answered %ld\n", step, rc);
    return 0L;
  };
  Client c;
  if (!c.ok()) return refused("connecting to the pipe", -99);
  CommPacket* p = new CommPacket(CONNECT, 4096);
  p->add(flag);
  if (const long rc = c.call(p); rc != 0) return refused("CONNECT", rc);
  std::unique_ptr<CommPacket> second;
  if (const long rc = c.call(new CommPacket(ALLOCATE_STATEMENT, 4096), &second); rc != 0 || !second)
    return refused("ALLOCATE_STATEMENT", rc);
  const long st = second->next32();
  const std::string sql = "SELECT V FROM BTAB WHERE PK = ?";
  p = new CommPacket(PREPARE, 4096);
  p->add(st);
  p->add(static_cast<long>(sql.size()));
  p->add(static_cast<long>(sql.size()), sql.data());
  if (const long rc = c.call(p); rc != 0) return refused("PREPARE", rc);
  int32_t pk = 0, pkLen = 4, v = 0, vLen = 0;
  Parameter par(1, SQL_C_LONG, SQL_INTEGER, 4, 0, &pk, &pkLen);
  Column col(1, SQL_C_LONG, &v, 4, &vLen);
  p = new CommPacket(BIND_PARAMETER, 4096);
  p->add(st);
  par.load(p);
  if (const long rc = c.call(p); rc != 0) return refused("BIND_PARAMETER", rc);
  p = new CommPacket(BIND_COLUMN, 4096);
  p->add(st);
  col.load(p);
  if (const long rc = c.call(p); rc != 0) return refused("BIND_COLUMN", rc);
  long n = 0;
  do {
    pk = static_cast<int32_t>((n * 7 + thread) % kRows);
    CommPacket* execute = new CommPacket(EXECUTE, 4096);
    execute->add(st);
    execute->add(1L);
    execute->add(short{0});
    par.loadVariable(execute);
    CommPacket* fetch = new CommPacket(FETCH, 4096);
    fetch->add(st);
    fetch->add(0L);
    CommPacket* close = new CommPacket(FREE_STATEMENT, 4096);
    close->add(st);
    close->add(short{0});
    std::unique_ptr<CommPacket> row;
    if (backToBack) {
      if (c.callBackToBack({execute, fetch, close}, 1, &row) != 0 || !row) break;
      col.store(row.get());
      if (v != pk * 3) break;
    } else {
      if (c.call(execute) != 0) {
        delete fetch;
        delete close;
        break;
      }
      if (c.call(fetch, &row) != 0 || !row) {
        delete close;
        break;
      }
      col.store(row.get());
      if (v != pk * 3 || c.call(close) != 0) {
        if (v != pk * 3) delete close;
        break;
      }
    }
    ++n;
  } while (!stop);
  c.call(new CommPacket(DISCONNECT, 4096));
  return n;
}

// Three TIMESTAMP round trips per row: the packets of a row without any SQL, what the
// pipe alone costs.
// A value of /proc/<pid>/status in KiB (VmHWM: the peak resident size), -1 when unreadable.
long statusKiB(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

// One INSERT of about mib MiB (rows of an integer and a short string) through kmxsrv and
// through rql sql -f: the peak resident size of kmxsrv (before and after) and of the tool,
// as multiples of the statement, and the time of each.
void largeStatement(ThrowAwayInstance& inst, pid_t server, long mib, const std::string& dir) {
  std::string sql = "INSERT INTO PUBLIC.BIG VALUES ";
  const size_t size = static_cast<size_t>(mib) << 20;
  sql.reserve(size + 64);
  for (long i = 0; sql.size() < size; ++i) sql += (i ? ", (" : "(") + std::to_string(i) + ", 'abcdefghij')";
  const double statementMiB = static_cast<double>(sql.size()) / (1 << 20);
  std::printf("One INSERT of %.1f MiB:\n", statementMiB);
  Client c;
  CommPacket* p = new CommPacket(CONNECT, 4096);
  p->add(1L);
  std::unique_ptr<CommPacket> second;
  if (!c.ok() || c.call(p) != 0 || c.call(new CommPacket(ALLOCATE_STATEMENT, 4096), &second) != 0 ||
      !second) {
    std::printf("  could not open a statement on kmxsrv\n");
    return;
  }
  const long st = second->next32();
  const long before = statusKiB(server, "VmHWM");
  p = new CommPacket(EXECUTE_DIRECT, 4096);
  p->add(st);
  p->add(0L);
  p->add(static_cast<long>(sql.size()));
  p->add(static_cast<long>(sql.size()), sql.data());
  auto t0 = Clock::now();
  const long rc = c.call(p);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  const long after = statusKiB(server, "VmHWM");
  c.call(new CommPacket(DISCONNECT, 4096));
  std::printf("  kmxsrv: rc %ld, %.1f s, peak %.1f MiB before, %.1f MiB after: %.1fx the statement\n", rc,
              took, before / 1024.0, after / 1024.0, after / 1024.0 / statementMiB);
  const std::string file = dir + "/large.sql";
  std::ofstream(file) << sql << ";\n";
  ::chmod(file.c_str(), 0644);
  sql = std::string();
  inst.rql({"sql", "BENCHDB", "DELETE FROM BIG"});
  t0 = Clock::now();
  auto r =
      kmx::rql::test::runCommand("/usr/bin/time", {"-f", "%M", RQL_TOOL_PATH, "sql", "BENCHDB", "-f", file});
  const double toolTook = std::chrono::duration<double>(Clock::now() - t0).count();
  const size_t nl = r.err.find_last_of('\n', r.err.size() >= 2 ? r.err.size() - 2 : 0);
  const long toolKiB = std::atol(r.err.c_str() + (nl == std::string::npos ? 0 : nl + 1));
  std::printf("  rql sql -f: status %d, %.1f s, peak %.1f MiB: %.1fx the statement\n", r.status, toolTook,
              toolKiB / 1024.0, toolKiB / 1024.0 / statementMiB);
  ::unlink(file.c_str());
}

long pipeOnly(int, std::atomic<bool>& stop) {
  Client c;
  if (!c.ok()) return 0;
  long n = 0;
  do {
    for (int i = 0; i < 3; ++i)
      if (c.call(new CommPacket(TIMESTAMP, 4096)) <= 0) return n;
    ++n;
  } while (!stop);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  try {
    inst.create();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "could not create the instance: %s\n", e.what());
    inst.destroy();
    return 1;
  }
  auto r = inst.rql({"db", "create", "BENCHDB"});
  if (r.status != 0) {
    std::fprintf(stderr, "could not create the database: %s\n", r.err.c_str());
    inst.destroy();
    return 1;
  }
  // The request server's roles read only what they are given: without the GRANT every EXECUTE
  // through kmxsrv is refused and its cases count no round trip.
  for (const char* sql : {"CREATE TABLE PUBLIC.BTAB (PK INTEGER NOT NULL PRIMARY KEY, V INTEGER)",
                          "INSERT INTO BTAB SELECT g, g * 3 FROM generate_series(0, 999) g",
                          "GRANT SELECT ON PUBLIC.BTAB TO \"KMXSRV\", \"KMXSRVRO\""})
    if (const auto done = inst.rql({"sql", "BENCHDB", sql}); done.status != 0) {
      std::fprintf(stderr, "%s: %s%s\n", sql, done.out.c_str(), done.err.c_str());
      inst.destroy();
      return 1;
    }
  char top[] = "/tmp/kmxbench.XXXXXX";
  if (!::mkdtemp(top)) return 1;
  // Started by root, kmxsrv runs as the instance owner: the directory is the owner's.
  ::chmod(top, 0755);
  if (!inst.owner().empty()) kmx::rql::test::runCommand("/bin/chown", {inst.owner(), top});
  ::setenv("RQLMMTOP", top, 1);
  const pid_t pid = kmx::rql::test::startKmxsrv(KMXSRV_PATH, "BENCHDB", top);
  if (pid < 0) {
    kmx::rql::test::runCommand("/bin/rm", {"-rf", top});
    inst.destroy();
    return 1;
  }

  const long mib = argc > 2 ? std::atol(argv[2]) : 0;
  // Optional: the thread counts (comma-separated) and the one case to run, e.g. for a trace
  // of the server during one client's rows.
  std::vector<int> threadCounts = {1, 8, 32};
  if (argc > 3) {
    threadCounts.clear();
    for (const char* at = argv[3]; *at;) {
      char* end = nullptr;
      const long n = std::strtol(at, &end, 10);
      if (end == at || n <= 0) break;
      threadCounts.push_back(static_cast<int>(n));
      at = *end == ',' ? end + 1 : end;
    }
  }
  const std::string only = argc > 4 ? argv[4] : "";
  if (mib > 0) {
    inst.rql({"sql", "BENCHDB", "CREATE TABLE PUBLIC.BIG (ID INTEGER, S VARCHAR(10))"});
    largeStatement(inst, pid, mib, top);
  }

  // The cases that made no round trip in any round: the run ends with status 1.
  int failedCases = 0;
  if (mib == 0)
    std::printf("%-14s %8s %14s %10s %10s %12s %12s\n", "case", "threads", "round trips/s", "vs direct",
                "median", "srv cpu us", "client csw");
  for (int threads : threadCounts) {
    if (mib > 0) break;
    ::setenv("RQLDBDFT", "BENCHDB", 1);
    // The cases take turns, three rounds each; the best round and the median are printed:
    // load from elsewhere on the machine then hits every case alike.
    struct Case {
      const char* name;
      std::function<long(int, std::atomic<bool>&)> body;
      std::vector<double> rates;
      std::vector<double> serverCpu = {};       // microseconds per round trip, each round
      std::vector<double> clientSwitches = {};  // per round trip, each round
    };
    std::vector<Case> cases = {
        {"direct", [](int t, std::atomic<bool>& s) { return direct(t, s); }, {}},
        {"kmxsrv ro", [](int t, std::atomic<bool>& s) { return throughServer(t, s, 0); }, {}},
        {"kmxsrv ro b2b", [](int t, std::atomic<bool>& s) { return throughServer(t, s, 0, true); }, {}},
        {"kmxsrv up", [](int t, std::atomic<bool>& s) { return throughServer(t, s, 1); }, {}},
        {"pipe only", pipeOnly, {}},
    };
    if (!only.empty())
      cases.erase(
          std::remove_if(cases.begin(), cases.end(),
                         [&](const Case& c) { return c.name != only && std::string(c.name) != "direct"; }),
          cases.end());
    for (int round = 0; round < 3; ++round)
      for (Case& c : cases) {
        // Per round trip: the request server's CPU time (all its threads) and the context
        // switches of the clients (this process), what the machine's load does not change.
        const double cpu0 = cpuMicros(pid), sw0 = ownSwitches();
        c.rates.push_back(rate(threads, seconds, c.body));
        const double rows = static_cast<double>(std::max(gLastRows, 1L));
        c.serverCpu.push_back((cpuMicros(pid) - cpu0) / rows);
        c.clientSwitches.push_back((ownSwitches() - sw0) / rows);
      }
    const double d = *std::max_element(cases[0].rates.begin(), cases[0].rates.end());
    for (Case& c : cases) {
      std::sort(c.rates.begin(), c.rates.end());
      const double best = c.rates.back();
      if (best <= 0) {
        ++failedCases;
        std::fprintf(stderr, "%s from %d threads made no round trip\n", c.name, threads);
      }
      std::printf("%-14s %8d %14.0f %10.2f %10.0f %12.1f %12.2f\n", c.name, threads, best,
                  d > 0 ? best / d : 0.0, c.rates[c.rates.size() / 2], median(c.serverCpu),
                  median(c.clientSwitches));
    }
    double load[3] = {-1, -1, -1};
    if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1;
    std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::string rm = std::string("rm -rf ") + top;
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", top);
  inst.destroy();
  if (failedCases > 0) std::fprintf(stderr, "%d cases made no round trip\n", failedCases);
  return failedCases > 0 ? 1 : 0;
}
