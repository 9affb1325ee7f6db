// postmaster_children.h: the processes of a running instance's database server, for the tests
// that kill the server under a request and wait for its sessions to end: the postmaster's
// process id, the processes it started (its sessions among them), and whether one has ended.
#ifndef KMX_TESTS_INTEGRATION_POSTMASTER_CHILDREN_H
#define KMX_TESTS_INTEGRATION_POSTMASTER_CHILDREN_H

#include <dirent.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kmxsrv_process.h"
#include "rql_instance.h"

namespace kmx::rql::test {

// The process id of the instance's postmaster (0 when its lock file cannot be read).
inline pid_t postmasterPid(const ThrowAwayInstance& inst) {
  return static_cast<pid_t>(std::atol(fileText(inst.instanceDir() + "/data/postmaster.pid").c_str()));
}

// The processes whose parent is parent, as /proc lists them now.
inline std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (const dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name in parentheses may hold blanks: the fields after it are read.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent)
      out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// Whether a process is gone (or a zombie nobody collected yet).
inline bool processEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace kmx::rql::test

#endif  // KMX_TESTS_INTEGRATION_POSTMASTER_CHILDREN_H
