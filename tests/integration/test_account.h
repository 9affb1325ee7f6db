// test_account.h: a second account of this machine for the tests that act as an ordinary
// user: made for one test and removed after it (root only), and a child process that runs as
// it.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "rql_instance.h"

namespace kmx::rql::test {

// An account of this machine made for one test and removed after it (root only).
class TestAccount {
 public:
  explicit TestAccount(const std::string& name) : name_(name) {
    runCommand("/usr/sbin/userdel", {name_});
    made_ =
        runCommand("/usr/sbin/useradd", {"--no-create-home", "--shell", "/usr/sbin/nologin", name_}).status ==
        0;
  }
  ~TestAccount() {
    if (made_) runCommand("/usr/sbin/userdel", {name_});
  }
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;
  bool made() const { return made_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool made_ = false;
};

// Runs fn in a child process as the account (its groups as the system lists them now);
// fn's result is the exit status, 125 when the account could not be taken.
// Safe from several threads at once (sessions of two accounts opened side by side): getpwnam's
// one static entry may be another thread's account by the time it is read.
inline int runAs(const std::string& account, const std::function<int()>& fn) {
  struct passwd entry;
  struct passwd* pw = nullptr;
  char buf[4096];
  if (::getpwnam_r(account.c_str(), &entry, buf, sizeof buf, &pw) != 0 || !pw) return 125;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::initgroups(account.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(125);
    _exit(fn());
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

// runAs with what fn writes to the descriptor it is given (a pipe's writing end) collected into
// *out; fn's result is the exit status, as runAs gives it.
inline int runAsCollecting(const std::string& account, const std::function<int(int fd)>& fn,
                           std::string* out) {
  int fds[2];
  if (::pipe(fds) != 0) return 125;
  const int status = runAs(account, [&] {
    ::close(fds[0]);
    return fn(fds[1]);
  });
  ::close(fds[1]);
  char buf[1024];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out->append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  return status;
}

}  // namespace kmx::rql::test
