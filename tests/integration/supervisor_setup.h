// supervisor_setup.h: what a test program that starts the supervisor kmxssd on its throw-away
// instance prepares first: the pipes reachable by the owner's processes, directories the owner
// (the daemon's account) owns, and the data path in the extender's instance profile; and, for
// a test of a request server that does not answer yet, the database server held.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "registry.h"
#include "rql_instance.h"

namespace kmx::rql::test {

// The database server's processes (the owner's account) reach the pipes through the group of
// the pipe directory, the owner's group, which the daemon and its servers inherit. The pipe
// root lies in the instance's directory, which only root may write: made here, shared and
// sticky as the communication library makes it. False when no pipe root is set.
inline bool shareSupervisorPipes(gid_t ownerGroup) {
  if (struct group* gr = ::getgrgid(ownerGroup)) ::setenv("KMXPIPEGROUP", gr->gr_name, 1);
  const char* pipes = std::getenv("KMXPIPEROOT");
  if (!pipes) return false;
  ::mkdir(pipes, 01777);
  ::chmod(pipes, 01777);
  return true;
}

// A new directory from a mkdtemp pattern, owned by the account the daemon runs as.
inline std::string ownedTempDir(const char* pattern, uid_t uid, gid_t gid) {
  std::string tmpl = pattern;
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  if (::chown(tmpl.c_str(), uid, gid) != 0 || ::chmod(tmpl.c_str(), 0755) != 0)
    throw std::runtime_error("chown");
  return tmpl;
}

// The data path, a value of the extender's instance profile (empty: the value is removed). A
// process reads the profile once, so it is set before anything in the process reads it.
inline void setDataPath(const std::string& path) {
  const std::string key = "SOFTWARE\\KTX\\RQL Extenders\\PROFILES\\" + ThrowAwayInstance::shared().name();
  if (path.empty())
    kmx::os::regDeleteValue(nullptr, key, "RQLMMDATAPATH");
  else
    kmx::os::regSetValue(nullptr, key, "RQLMMDATAPATH", path);
}

// The instance's database server held (SIGSTOP to its postmaster) while the object lives: a
// request server that starts meanwhile waits in its connect to the database, so it runs and
// does not answer on its pipe; sessions already made go on. Let go (SIGCONT) by release() or
// at the end, also when a test fails half-way.
class HeldDatabaseServer {
 public:
  explicit HeldDatabaseServer(pid_t postmaster) : pid_(postmaster) {
    held_ = pid_ > 0 && ::kill(pid_, SIGSTOP) == 0;
  }
  ~HeldDatabaseServer() { release(); }
  HeldDatabaseServer(const HeldDatabaseServer&) = delete;
  HeldDatabaseServer& operator=(const HeldDatabaseServer&) = delete;
  bool held() const { return held_; }
  void release() {
    if (held_) ::kill(pid_, SIGCONT);
    held_ = false;
  }

 private:
  pid_t pid_;
  bool held_ = false;
};

}  // namespace kmx::rql::test
