// child_process.cpp: the request server process of a keeper: started bound to the keeper
// thread (it receives SIGTERM when that thread or the whole daemon ends, also after kill -9
// of the daemon), waited for without being reaped, and reaped.
//
// The process services of the OS layer start programs with posix_spawn, which cannot ask
// for the parent-death signal; the keeper needs it so that no request server outlives its
// daemon and holds its pipe, hence this fork and exec of its own.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "ssdserv_int.h"

extern char** environ;

namespace kmx::ssd {

pid_t startBoundChild(const std::string& program, const std::vector<std::string>& argv) {
  // Everything the child needs is prepared before the fork: after it, in a process with
  // several threads, only async-signal-safe calls are allowed.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;  // the daemon: the new id, or -1

  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The daemon may have ended before the line above took effect.
  if (::getppid() != parent) _exit(0);
  // The daemon's caught and ignored signals and its mask are not the server's.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // No descriptor of the daemon (its listening pipes, its lock files) goes with it.
  ::syscall(SYS_close_range, 3u, UINT_MAX, 0u);
  ::execve(program.c_str(), args.data(), environ);
  _exit(127);
}

void waitChildEnd(pid_t pid) {
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

void reapChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace kmx::ssd
