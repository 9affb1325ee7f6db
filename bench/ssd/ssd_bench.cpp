// ssd_bench.cpp: the time from kill -9 of a request server until its pipe answers a CONNECT
// again, with the supervisor kmxssd starting the new server, next to the cold start of kmxsrv
// alone (from its start until its pipe answers a CONNECT), and their ratio. Both servers run
// as the instance owner on the same database of a throw-away instance; each figure is the
// median of its runs.
// Run by hand: bench/ssd_bench [runs]
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "machine.h"
#include "registry.h"
#include "rql_instance.h"
#include "udfsql.h"

namespace {

using Clock = std::chrono::steady_clock;
using kmx::rql::test::runCommand;
using kmx::rql::test::ThrowAwayInstance;

double millis(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

SQLCHAR* text(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }

// Polls the database's pipe with CONNECT until the server answers 0; false after 60 s.
bool waitConnect(const std::string& db) {
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end) {
    USESessionHandle s = nullptr;
    if (_bestConnect(text(db), 0, &s) == 0) {
      _bestDisconnect(s);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

// The running kmxsrv of db of instance inst: the process whose argument vector is kmxsrv, db, ...
// and whose environment names the instance. Every throw-away instance has a database of the same
// name, and other programs' request servers of theirs may run beside this one: only the
// instance's own is this run's.
pid_t serverOf(const std::string& db, const std::string& inst) {
  const std::string out = runCommand("/usr/bin/pgrep", {"-x", "kmxsrv"}).out;
  std::istringstream in(out);
  for (pid_t pid; in >> pid;) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
    std::string a0, a1;
    std::getline(f, a0, '\0');
    std::getline(f, a1, '\0');
    if (a1 != db) continue;
    std::ifstream e("/proc/" + std::to_string(pid) + "/environ");
    for (std::string v; std::getline(e, v, '\0');)
      if (v == "RQLINSTANCE=" + inst) return pid;
  }
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The cold starts and the keeper's restarts on the database of inst, runs of each, printed;
// false, with the reason on stderr, when a server does not answer. *supervised is set once the
// keeper kmxssd runs (the caller stops it).
bool measure(ThrowAwayInstance& inst, int runs, bool* supervised) {
  const std::string db = inst.database();
  struct passwd* pw = inst.owner().empty() ? nullptr : ::getpwnam(inst.owner().c_str());
  const uid_t uid = pw ? pw->pw_uid : ::geteuid();
  const gid_t gid = pw ? pw->pw_gid : ::getegid();
  ::mkdir(std::getenv("KMXPIPEROOT"), 01777);
  ::chmod(std::getenv("KMXPIPEROOT"), 01777);
  const std::string top = inst.root() + "/top", data = inst.root() + "/data";
  for (const std::string& d : {top, data}) {
    ::mkdir(d.c_str(), 0755);
    if (::chown(d.c_str(), uid, gid) != 0) std::perror("chown");
  }
  ::setenv("RQLMMTOP", top.c_str(), 1);
  kmx::os::regSetValue(nullptr, "SOFTWARE\\KTX\\RQL Extenders\\PROFILES\\" + inst.name(), "RQLMMDATAPATH",
                       data);

  // The owner account may not reach the build tree: both servers run from the copies in the
  // instance's own KMXPATH (ThrowAwayInstance::create copies its bin/), where kmxssd also finds
  // the kmxsrv it starts.
  const std::string kmxsrv = inst.serverKmxPath() + "/bin/kmxsrv",
                    kmxssd = inst.serverKmxPath() + "/bin/kmxssd";

  // Cold start of kmxsrv alone, as the owner.
  std::vector<double> cold;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (pw && (::setgid(gid) != 0 || ::setuid(uid) != 0)) _exit(126);
      if (!std::freopen("/dev/null", "w", stdout)) _exit(126);
      ::execl(kmxsrv.c_str(), "kmxsrv", db.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const bool answered = waitConnect(db);
    if (answered) cold.push_back(millis(t0));
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    if (!answered) return std::fprintf(stderr, "kmxsrv did not answer\n"), false;
  }

  // The keeper's restart after kill -9 of a server that had run for a while.
  if (runCommand(kmxssd, {"-1", "0", inst.name(), kmx::os::computerName()}).status != 0)
    return std::fprintf(stderr, "kmxssd did not start\n"), false;
  *supervised = true;
  const auto ready = Clock::now() + std::chrono::seconds(60);
  while (_ssdRunning() != 0 && Clock::now() < ready)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (_ssdEnable(text(db), 1) != 0 || !waitConnect(db)) return std::fprintf(stderr, "enable failed\n"), false;
  std::vector<double> restart;
  for (int i = 0; i < runs; ++i) {
    const pid_t pid = serverOf(db, inst.name());
    if (pid <= 0) return std::fprintf(stderr, "no request server of the instance runs\n"), false;
    // A server that ends within a second of its start is restarted after a delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto t0 = Clock::now();
    ::kill(pid, SIGKILL);
    // The old server's pipe may still answer until the kernel has closed it.
    while (::kill(pid, 0) == 0 && serverOf(db, inst.name()) == pid)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!waitConnect(db)) return std::fprintf(stderr, "no new server\n"), false;
    restart.push_back(millis(t0));
  }

  const double c = median(cold), r = median(restart);
  std::printf("cold start of kmxsrv until CONNECT answers   %8.1f ms (median of %d)\n", c, runs);
  std::printf("kill -9 until the keeper's new server answers %8.1f ms (median of %d)\n", r, runs);
  std::printf("ratio restart / cold start                   %8.2f (goal: within 1.2)\n", r / c);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  ::setenv("KMXPATH", SSD_KMXPATH, 1);
  ThrowAwayInstance inst;
  bool supervised = false, ok = false;
  try {
    inst.create();
    ok = measure(inst, runs, &supervised);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  if (supervised)
    runCommand(inst.serverKmxPath() + "/bin/kmxssd", {"-1", "-s", "0", inst.name(), kmx::os::computerName()});
  inst.destroy();
  return ok ? 0 : 1;
}
