// process.cpp: process start, wait, termination and the search path.
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <mutex>
#include <set>

#include "fd.h"

// This C library's pidfd header declares its functions without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace kmx::os {

namespace {

// Children started by spawnProgram that have not been reaped yet.
std::mutex childMutex;
std::set<pid_t> children;

void rememberChild(pid_t pid) {
  std::lock_guard<std::mutex> lock(childMutex);
  children.insert(pid);
}

void forgetChild(pid_t pid) {
  std::lock_guard<std::mutex> lock(childMutex);
  children.erase(pid);
}

bool isOurChild(pid_t pid) {
  std::lock_guard<std::mutex> lock(childMutex);
  return children.count(pid) != 0;
}

// Reaps child pid if it has ended; true when this call reaped it. A child that someone
// else has reaped already is forgotten too.
bool reapIfEnded(pid_t pid) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r == pid || (r < 0 && errno == ECHILD)) forgetChild(pid);
    return r == pid;
  }
}

// Waits until the pidfd reports that its process ended, at most timeoutMs (-1: no limit).
bool waitPidfd(int fd, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int wait = timeoutMs;
    if (timeoutMs >= 0) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int n = ::poll(&p, 1, wait);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool hasExtension(std::string_view name) {
  size_t slash = name.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.find_last_of('.');
  return dot != std::string_view::npos && dot != 0;
}

bool usable(const std::string& path, int accessMode) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), accessMode) == 0;
}

}  // namespace

pid_t spawnProgram(const std::string& path, const std::vector<std::string>& argv, Console console, int* err) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with no blocked signals and every signal at its default action,
  // whatever the (possibly multi-threaded) caller had set up.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (console == Console::newSession) {
    flags |= POSIX_SPAWN_SETSID;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  // Nothing of the caller is inherited beyond the standard streams.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (err) *err = rc;
    return -1;
  }
  rememberChild(pid);
  return pid;
}

std::string searchPath(std::string_view name, std::string_view defaultExt, int accessMode) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::string();
  std::string file(name);
  if (!defaultExt.empty() && !hasExtension(name)) file += defaultExt;
  if (file.find('/') != std::string::npos) return usable(file, accessMode) ? file : std::string();

  std::string path;
  if (const char* p = std::getenv("PATH")) {
    path = p;
  } else {
    size_t n = ::confstr(_CS_PATH, nullptr, 0);
    path.resize(n);
    if (n) confstr(_CS_PATH, &path[0], n);
    path.resize(n ? n - 1 : 0);
  }
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = dir.empty() ? file : dir + "/" + file;
    if (usable(candidate, accessMode)) return dir.empty() ? "./" + file : candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::string();
}

namespace {

// Waits for child pid and reaps it; false when pid is no child of this process.
bool reapChild(pid_t pid, int* status) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, 0);
    if (r == pid) {
      forgetChild(pid);
      return true;
    }
    if (r < 0 && errno == EINTR) continue;
    return false;  // not a child of this process (ECHILD)
  }
}

}  // namespace

int waitChildStatus(pid_t pid) {
  int status = 0;
  if (pid <= 0 || !reapChild(pid, &status)) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

void waitProcess(pid_t pid) {
  if (pid <= 0) return;
  int status = 0;
  if (reapChild(pid, &status)) return;
  Fd fd(::pidfd_open(pid, 0));
  if (!fd) return;  // no such process
  waitPidfd(fd.get(), -1);
}

bool terminateProcess(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return false;
  // A pidfd keeps naming this process even if its id is reused meanwhile.
  Fd fd(::pidfd_open(pid, 0));
  if (!fd) return false;
  if (::pidfd_send_signal(fd.get(), SIGTERM, nullptr, 0) != 0) return false;
  if (!waitPidfd(fd.get(), static_cast<int>(grace.count()))) {
    ::pidfd_send_signal(fd.get(), SIGKILL, nullptr, 0);
    waitPidfd(fd.get(), -1);
  }
  if (isOurChild(pid)) {
    // The child has ended (the pidfd said so); collect its status.
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, 0);
      if (r < 0 && errno == EINTR) continue;
      break;
    }
    forgetChild(pid);
  }
  return true;
}

bool takeStopSignals(void (*handler)(int), std::initializer_list<int> more) {
  struct sigaction sa = {};
  sa.sa_handler = handler ? handler : SIG_DFL;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigset_t take;
  sigemptyset(&take);
  bool ok = true;
  auto one = [&](int sig) {
    sigaddset(&take, sig);
    if (::sigaction(sig, &sa, nullptr) != 0) ok = false;
  };
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) one(sig);
  for (int sig : more) one(sig);
  // The handlers are in place before the signals are let through: one that was pending
  // under the inherited mask is handled as the process asks, not by what it inherited.
  if (::pthread_sigmask(SIG_UNBLOCK, &take, nullptr) != 0) ok = false;
  return ok;
}

int reapChildren() {
  std::set<pid_t> snapshot;
  {
    std::lock_guard<std::mutex> lock(childMutex);
    snapshot = children;
  }
  int reaped = 0;
  for (pid_t pid : snapshot)
    if (reapIfEnded(pid)) ++reaped;
  return reaped;
}

std::string processProgramName(pid_t pid) {
  if (pid <= 0) return {};
  std::string dir = "/proc/" + std::to_string(pid);
  // A zombie keeps its name but has ended.
  Fd st(::open((dir + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!st) return {};
  char buf[512];
  ssize_t n = ::read(st.get(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  const char* close = std::strrchr(buf, ')');
  if (!close || close[1] != ' ' || close[2] == 'Z' || close[2] == 'X') return {};
  const char* open = std::strchr(buf, '(');
  if (!open || open > close) return {};
  return std::string(open + 1, close);
}

}  // namespace kmx::os
