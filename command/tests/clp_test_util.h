// clp_test_util.h: helpers of the command line processor's tests: a private session per
// test, the scripted back end's record and script files, captured standard output.
#ifndef KMX_COMMAND_TESTS_CLP_TEST_UTIL_H
#define KMX_COMMAND_TESTS_CLP_TEST_UTIL_H

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kmxcomm5.h"
#include "process.h"
#include "shmem.h"

namespace clptest {

// Channel timing for tests: waits that end as soon as their condition holds, with limits of
// ten to twenty seconds, so that a busy machine or a sanitizer build still makes them; a test
// of a time-out shortens its own.
inline kmx::clp::ChannelTiming fastTiming() {
  kmx::clp::ChannelTiming t;
  t.requestTakenPolls = 1000;
  t.responsePolls = 400;
  t.nextPagePolls = 1000;
  t.startOpenPolls = 1000;
  t.startOpenMs = 20;
  t.pidPolls = 1000;
  t.pidMs = 20;
  t.goAwayFirstMs = 10;
  t.goAwayChecks = 300;
  t.goAwayMs = 20;
  return t;
}

// Where Linux keeps the shared-memory object of a section name.
inline std::string sectionFile(const std::string& name) { return "/dev/shm" + name; }

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls cond every 10 ms until it holds or limit has passed.
template <class F>
bool waitFor(F cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Standard output of this process goes to a file while an object lives.
class CaptureStdout {
 public:
  CaptureStdout() {
    std::fflush(stdout);
    char name[] = "/tmp/clpoutXXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    saved_ = ::dup(1);
    ::dup2(fd_, 1);
  }
  ~CaptureStdout() { stop(); }
  std::string stop() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      ::dup2(saved_, 1);
      ::close(saved_);
      ::close(fd_);
      saved_ = -1;
      text_ = slurp(path_);
      ::unlink(path_.c_str());
    }
    return text_;
  }

 private:
  int fd_ = -1, saved_ = -1;
  std::string path_, text_;
};

// A session of its own for one test, with the scripted back end; ended and cleaned up at
// the end.
class Session {
 public:
  explicit Session(const std::string& tag) {
    id_ = "t" + std::to_string(::getpid()) + "_" + tag;
    ::setenv("RQLCLP", id_.c_str(), 1);
    kmx::clp::GetSessionID();
    kmx::clp::SetChannelTiming(fastTiming());
    kmx::clp::SetDaemonProgram(SCRIPT_BACKEND);
    dir_ = kmx::clp::RuntimeDir();
    ::unlink(recordPath().c_str());
    ::unlink(scriptPath().c_str());
  }
  ~Session() {
    // The file may name a back end that has ended, whose process id another process may have now.
    long pid = daemonPid();
    if (pid > 0 && kmx::os::processProgramName(static_cast<pid_t>(pid)).compare(0, 7, "rqlextb") == 0)
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    kmx::clp::CleanUpCLP();
    ::unlink(recordPath().c_str());
    ::unlink(scriptPath().c_str());
    ::unlink(kmx::clp::GetPathForBP().c_str());
    ::unlink((dir_ + "/" + id_ + ".lock").c_str());
    kmx::os::removeSection(kmx::clp::GetObjectName('1'));
    kmx::os::removeSection(kmx::clp::GetObjectName('2'));
  }
  const std::string& id() const { return id_; }
  std::string recordPath() const { return dir_ + "/" + id_ + ".rec"; }
  std::string scriptPath() const { return dir_ + "/" + id_ + ".script"; }
  // Script lines: "<command id> chunks <n>", "<id> text <text>", "<id> stall", "<id> sleep <ms>".
  void script(const std::string& lines) const { std::ofstream(scriptPath()) << lines; }
  // The requests the back end received, in order (the process-id requests left out).
  std::vector<KMX_CMD_STRUCT> requests() const {
    std::string all = slurp(recordPath());
    std::vector<KMX_CMD_STRUCT> out;
    for (size_t i = 0; i + sizeof(KMX_CMD_STRUCT) <= all.size(); i += sizeof(KMX_CMD_STRUCT)) {
      KMX_CMD_STRUCT r;
      std::memcpy(&r, all.data() + i, sizeof r);
      if (r.command_id != kmx::clp::kPidRequest) out.push_back(r);
    }
    return out;
  }
  long daemonPid() const {
    std::string t = slurp(kmx::clp::GetPathForBP());
    return t.rfind("pid=", 0) == 0 ? std::atol(t.c_str() + 4) : -1;
  }

 private:
  std::string id_, dir_;
};

}  // namespace clptest

#endif
