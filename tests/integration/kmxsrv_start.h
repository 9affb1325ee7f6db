// kmxsrv_start.h: a request server's start as the tests and the benchmarks wait for it: ready
// once the database's pipe answers, failed once the process has ended. It is waited for as long
// as it lives, however busy the machine; a server that neither listens nor ends is left to the
// caller's own time limit (CTest's).
#ifndef KMX_TESTS_KMXSRV_START_H
#define KMX_TESTS_KMXSRV_START_H

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "connection.h"

namespace kmx::rql::test {

// Waits until pipe answers while process pid (a child of the caller) runs: true once it answers;
// false once the process ended first, collected, its exit code or 128 + its signal in *status.
inline bool awaitListening(pid_t pid, const std::string& pipe, int* status) {
  while (!::Connection::exists(IString(pipe.c_str()))) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Starts program (a kmxsrv) for database in dir and returns its process id once the database's
// pipe answers; -1, with the exit status on stderr, when it ended first or could not be started.
// Started by root, kmxsrv runs as the instance owner, who must be able to write in dir.
inline pid_t startKmxsrv(const char* program, const std::string& database, const std::string& dir) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    return -1;
  }
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) _exit(126);
    ::execl(program, program, database.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = -1;
  if (awaitListening(pid, database, &status)) return pid;
  std::fprintf(stderr, "kmxsrv for %s ended at start-up with status %d\n", database.c_str(), status);
  return -1;
}

}  // namespace kmx::rql::test

#endif  // KMX_TESTS_KMXSRV_START_H
