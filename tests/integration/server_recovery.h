// server_recovery.h: a database server of an instance held in crash recovery, for the tests of
// what the tools and servers do while it refuses logins: a session crashed inside an open unit of
// work, the recovery process the postmaster then starts held stopped (and continued when the
// holder goes, also when a check fails), and the server's logs of the logins it refused.
#ifndef KMX_TESTS_INTEGRATION_SERVER_RECOVERY_H
#define KMX_TESTS_INTEGRATION_SERVER_RECOVERY_H

#include <dirent.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

namespace kmx::rql::test {

// The whole content of a file; empty when it cannot be read. Read with read(2): a process that
// ends while its /proc entry is read makes the read fail (ESRCH), which a stream turns into an
// exception; here the process is then simply not there.
inline std::string wholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0) out.clear();
      break;
    }
  }
  ::close(fd);
  return out;
}

// What the instance's server answers a login (PQPING_OK: it takes logins; PQPING_REJECT: it
// refuses them while it starts or recovers).
inline PGPing loginAnswer(const std::string& dir) {
  const std::string host = dir + "/socket";
  const char* keys[] = {"host", "port", "dbname", nullptr};
  const char* vals[] = {host.c_str(), "5432", "postgres", nullptr};
  return PQpingParams(keys, vals, 0);
}

inline bool takesLogins(const std::string& dir) { return loginAnswer(dir) == PQPING_OK; }

// A process held stopped (SIGSTOP) for a scope: continued when the scope ends, also when a
// check in it fails.
class HeldProcess {
 public:
  explicit HeldProcess(pid_t pid) : pid_(::kill(pid, SIGSTOP) == 0 ? pid : 0) {}
  ~HeldProcess() { release(); }
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;
  bool held() const { return pid_ > 0; }
  void release() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  pid_t pid_;
};

// The text of the command line of a process, its arguments joined by blanks (the server's
// processes show their role there: "postgres: startup recovering ...").
inline std::string commandLine(pid_t pid) {
  std::string s = wholeFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : s)
    if (c == '\0') c = ' ';
  return s;
}

// The server's recovery process among the postmaster's children (0: none now).
inline pid_t recoveryProcess(pid_t postmaster) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  pid_t found = 0;
  while (const dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) continue;
    std::string stat = wholeFile("/proc/" + std::string(e->d_name) + "/stat");
    const size_t close = stat.rfind(')');
    long ppid = 0;
    char state = 0;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 ||
        ppid != postmaster)
      continue;
    if (commandLine(pid).rfind("postgres: startup", 0) == 0) {
      found = pid;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

// How many times the server's logs of the instance hold what.
inline size_t serverLogCount(const std::string& instanceDir, const std::string& what) {
  size_t n = 0;
  DIR* d = ::opendir((instanceDir + "/log").c_str());
  if (!d) return 0;
  while (const dirent* e = ::readdir(d)) {
    if (std::string(e->d_name).rfind("server", 0) != 0) continue;
    const std::string text = wholeFile(instanceDir + "/log/" + e->d_name);
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  }
  ::closedir(d);
  return n;
}

// How many times the server's logs of the instance say that a login was refused while the server
// recovered ("the database system is in recovery mode", or "... is not yet accepting
// connections" before its data is consistent).
inline size_t refusedForRecovery(const std::string& instanceDir) {
  return serverLogCount(instanceDir, "the database system is in recovery mode") +
         serverLogCount(instanceDir, "the database system is not yet accepting connections");
}

// How many server processes of the instance a signal ended, as its server's logs say ("server
// process (PID n) was terminated by signal 11: Segmentation fault").
inline size_t endedBySignal(const std::string& instanceDir) {
  return serverLogCount(instanceDir, "was terminated by signal");
}

// Crashes a session of the server inside an open unit of work that wrote enough to make the
// recovery take a while, and holds the recovery process that the postmaster then starts. A
// recovery that ends before it is found is tried again. Empty when it could not be held.
inline std::unique_ptr<HeldProcess> crashAndHoldRecovery(const std::string& dir) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto ready = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!takesLogins(dir)) {
      if (std::chrono::steady_clock::now() >= ready) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string user = ::getpwuid(::geteuid())->pw_name;
    for (char& ch : user) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string host = dir + "/socket";
    const char* keys[] = {"host", "port", "dbname", "user", nullptr};
    const char* vals[] = {host.c_str(), "5432", "postgres", user.c_str(), nullptr};
    std::unique_ptr<PGconn, void (*)(PGconn*)> c(PQconnectdbParams(keys, vals, 0), PQfinish);
    if (PQstatus(c.get()) != CONNECTION_OK) return nullptr;
    PQclear(PQexec(c.get(), "CREATE TABLE IF NOT EXISTS crash_filler (n int, t text)"));
    PQclear(PQexec(c.get(), "BEGIN"));
    PGresult* r = PQexec(
        c.get(), "INSERT INTO crash_filler SELECT g, repeat('x', 200) FROM generate_series(1, 300000) g");
    const bool wrote = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!wrote) return nullptr;
    const pid_t postmaster = static_cast<pid_t>(std::atol(wholeFile(dir + "/data/postmaster.pid").c_str()));
    if (::kill(PQbackendPID(c.get()), SIGKILL) != 0) return nullptr;
    // The postmaster ends its other processes, then starts the recovery.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (bool refused = false; std::chrono::steady_clock::now() < end;) {
      if (const pid_t startup = recoveryProcess(postmaster)) {
        auto held = std::make_unique<HeldProcess>(startup);
        if (held->held() && commandLine(startup).rfind("postgres: startup", 0) == 0) return held;
        break;  // it ended meanwhile
      }
      // Once the server took logins again after it refused them, this recovery is over.
      const PGPing ping = loginAnswer(dir);
      if (ping == PQPING_REJECT) refused = true;
      if (ping == PQPING_OK && refused) break;
    }
  }
  return nullptr;
}

}  // namespace kmx::rql::test

#endif  // KMX_TESTS_INTEGRATION_SERVER_RECOVERY_H
