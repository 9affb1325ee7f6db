// kmxsrv_start.h: a request server started by a benchmark for one database of its throw-away
// instance: a child process in a working directory of its own, ready once the database's pipe
// answers. Started by root, kmxsrv runs as the instance owner, who must be able to write there.
#ifndef KMX_BENCH_KMXSRV_START_H
#define KMX_BENCH_KMXSRV_START_H

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "connection.h"

namespace kmx::bench {

// Starts program (a kmxsrv) for database in dir and returns its process id once the database's
// pipe answers. It waits as long as the server takes on a busy machine, and no longer than the
// process lives: -1, with its exit status on stderr, when it ended first or could not be started.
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
  while (!::Connection::exists(IString(database.c_str()))) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      std::fprintf(stderr, "kmxsrv for %s ended at start-up with status %d\n", database.c_str(),
                   WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pid;
}

}  // namespace kmx::bench

#endif  // KMX_BENCH_KMXSRV_START_H
