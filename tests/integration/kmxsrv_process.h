// kmxsrv_process.h: a kmxsrv process for the integration tests that talk to the request
// server: started in a working directory of its own (where its trace file and the files it
// writes go), ready once its pipe answers, ended by a signal, and its directory removed.
#ifndef KMX_TESTS_KMXSRV_PROCESS_H
#define KMX_TESTS_KMXSRV_PROCESS_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connection.h"
#include "kmxsrv_start.h"
#include "registry.h"
#include "rql_instance.h"

namespace kmx::rql::test {

// The whole content of a file; empty when it cannot be read.
inline std::string fileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// How many times needle stands in text, overlapping ones included.
inline size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// KMX_UDFSQL_ROAD=pipe in the extender's global profile while the object lives: the read-only
// UDF connections of backends started meanwhile go through the request server's pipe instead
// of the in-server road (each backend reads the setting once).
class UdfPipeRoad {
 public:
  UdfPipeRoad() { kmx::os::regSetValue(nullptr, kKey, "KMX_UDFSQL_ROAD", "pipe"); }
  ~UdfPipeRoad() { kmx::os::regDeleteValue(nullptr, kKey, "KMX_UDFSQL_ROAD"); }
  UdfPipeRoad(const UdfPipeRoad&) = delete;
  UdfPipeRoad& operator=(const UdfPipeRoad&) = delete;

 private:
  static constexpr const char* kKey = "SOFTWARE\\KTX\\RQL Extenders\\GLOBAL_PROFILE";
};

// Gives a directory to the instance's owner account, as whom kmxsrv runs when started by
// root, so that the server can write its files there (nothing to do for another caller).
inline void giveToOwner(const std::string& dir) {
  const std::string& owner = ThrowAwayInstance::shared().owner();
  if (::geteuid() != 0 || owner.empty()) return;
  runCommand("/bin/chown", {owner, dir});
}

class KmxsrvProcess {
 public:
  // program: the kmxsrv to run; tag: the start of the working directory's name in /tmp.
  KmxsrvProcess(std::string program, std::string tag) : program_(std::move(program)), tag_(std::move(tag)) {}
  KmxsrvProcess(const KmxsrvProcess&) = delete;
  KmxsrvProcess& operator=(const KmxsrvProcess&) = delete;
  ~KmxsrvProcess() {
    stop();
    if (!dir_.empty()) runCommand("/bin/rm", {"-rf", dir_});
  }

  // Starts the program with args and its standard output on /dev/null, and returns once the
  // pipe answers (awaitListening); a test failure when the process ends first. The working
  // directory is made on the first start and kept across restarts, so a restarted server goes
  // on writing the same trace file.
  // inherited: signals the server starts with blocked (Inherit::blocked) or ignored
  // (Inherit::ignored), as a parent that set them so before exec leaves them.
  enum class Inherit { blocked, ignored };
  void start(const std::vector<std::string>& args, const std::string& pipe, std::vector<int> inherited = {},
             Inherit how = Inherit::blocked) {
    makeWorkingDirectory();
    if (dir_.empty()) return;
    std::vector<std::string> argv = {program_};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) _exit(126);
      sigset_t set;
      sigemptyset(&set);
      for (int sig : inherited) {
        sigaddset(&set, sig);
        if (how == Inherit::ignored) ::signal(sig, SIG_IGN);
      }
      if (how == Inherit::blocked) ::sigprocmask(SIG_BLOCK, &set, nullptr);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      std::vector<char*> av;
      for (auto& a : argv) av.push_back(a.data());
      av.push_back(nullptr);
      ::execv(av[0], av.data());
      _exit(127);
    }
    if (int status = -1; !awaitListening(pid_, pipe, &status)) {
      pid_ = -1;
      status_ = status;
      FAIL() << "kmxsrv ended at start-up with status " << status;
    }
  }

  // Starts the program with args without waiting for its pipe, its standard output on
  // /dev/null and its standard error in the file "stderr" of its working directory (errors()).
  void launch(const std::vector<std::string>& args) {
    makeWorkingDirectory();
    if (dir_.empty()) return;
    const std::string err = dir_ + "/stderr";
    std::vector<std::string> argv = {program_};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) _exit(126);
      const int devnull = ::open("/dev/null", O_WRONLY);
      const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(devnull, 1);
      if (errFd >= 0) ::dup2(errFd, 2);
      std::vector<char*> av;
      for (auto& a : argv) av.push_back(a.data());
      av.push_back(nullptr);
      ::execv(av[0], av.data());
      _exit(127);
    }
  }
  // What a process started by launch wrote to its standard error so far.
  std::string errors() const { return dir_.empty() ? std::string() : fileText(dir_ + "/stderr"); }
  // Whether the process has ended (collected now if so; its status in status()).
  bool ended() {
    int st;
    if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return pid_ <= 0;
  }
  // The status of a process that ended() found ended (-1: none seen).
  int status() const { return status_; }
  // Whether the pipe answers while the process runs, within limit.
  bool listens(const std::string& pipe, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (ended()) return false;
      if (::Connection::exists(IString(pipe.c_str()))) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Waits (at most limit) for the process to end: its exit code, 128 + the signal that
  // ended it, or -1 when it is still running.
  int wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  // Sends signal to a running process and waits for it to end. A process still running
  // after the grace period is killed (SIGKILL) and the test fails: a server that does not
  // end when asked must not outlive the test, nor pass it.
  void stop(int signal = SIGTERM, std::chrono::seconds grace = std::chrono::seconds(30)) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    if (wait(grace) != -1 || signal == SIGKILL) return;
    const pid_t stuck = pid_;
    ::kill(pid_, SIGKILL);
    wait();
    ADD_FAILURE() << "kmxsrv (pid " << stuck << ") did not end within " << grace.count() << " s of signal "
                  << signal << " and was killed";
  }

  bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  // The content of a file in the working directory (its trace file, for instance).
  std::string file(const std::string& name) const { return fileText(dir_ + "/" + name); }

 private:
  // The working directory, made on the first call (mode 0755, the instance owner's); a test
  // failure, dir_ left empty, when it cannot be made.
  void makeWorkingDirectory() {
    if (!dir_.empty()) return;
    std::string tmpl = "/tmp/" + tag_ + ".XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    giveToOwner(dir_);
  }

  std::string program_, tag_;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string dir_;
};

// The requests a kmxsrv started with "-t -f" has traced into database's trace file so far: it
// writes a line "::: NAME(code)" for each request before it answers it.
inline size_t tracedRequests(const KmxsrvProcess& server, const std::string& database) {
  return countOf(server.file(database + ".trc"), "::: ");
}

// The round trips among them: a request whose successor the client sent with it (before any
// reply; kmxsrv traces "next request sent with it" when it finds the next one's bytes already
// read) waits for no reply of its own.
inline size_t tracedRoundTrips(const KmxsrvProcess& server, const std::string& database) {
  const std::string t = server.file(database + ".trc");
  return countOf(t, "::: ") - countOf(t, "next request sent with it");
}

// The PREPARE requests among them.
inline size_t tracedPrepares(const KmxsrvProcess& server, const std::string& database) {
  return countOf(server.file(database + ".trc"), "::: PREPARE(");
}

// Requests, round trips and prepares of one statement per row.
struct PerRow {
  double requests = 0;
  double roundTrips = 0;
  double prepares = 0;
};

// What run(rows), one statement over that many rows, sends to the request server per row: the
// difference between statements of 2n and n rows over n, so that what a statement sends once
// (connect, prepare, release) cancels out.
template <class Run>
PerRow perRow(const KmxsrvProcess& server, const std::string& database, int n, Run run) {
  double counted[2][3] = {{0, 0, 0}, {0, 0, 0}};
  for (int k = 0; k < 2; ++k) {
    const double requests = static_cast<double>(tracedRequests(server, database));
    const double trips = static_cast<double>(tracedRoundTrips(server, database));
    const double prepares = static_cast<double>(tracedPrepares(server, database));
    run(n * (k + 1));
    counted[k][0] = static_cast<double>(tracedRequests(server, database)) - requests;
    counted[k][1] = static_cast<double>(tracedRoundTrips(server, database)) - trips;
    counted[k][2] = static_cast<double>(tracedPrepares(server, database)) - prepares;
  }
  return {(counted[1][0] - counted[0][0]) / n, (counted[1][1] - counted[0][1]) / n,
          (counted[1][2] - counted[0][2]) / n};
}

// The requests per row alone (see perRow).
template <class Run>
double requestsPerRow(const KmxsrvProcess& server, const std::string& database, int n, Run run) {
  return perRow(server, database, n, run).requests;
}

// Runs a statement (run) while a watcher thread kills the request server with SIGKILL as soon as
// watch(done), which polls on a connection of its own until done is set, reports the statement's
// work under way. When the statement ended first, undo() clears its work and it is tried again,
// at most five times. True when the server was killed during a run.
template <class Run, class Watch, class Undo>
bool killRequestServerDuring(KmxsrvProcess& server, Run run, Watch watch, Undo undo) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::atomic<bool> done{false};
    std::atomic<bool> killed{false};
    const pid_t pid = server.pid();
    std::thread watcher([&] {
      if (watch(done)) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
    });
    run();
    done = true;
    watcher.join();
    if (killed) return true;
    undo();
  }
  return false;
}

}  // namespace kmx::rql::test

#endif
