// account.cpp: owner accounts, running programs as the owner, directory trees.
#include "account.h"

#include <fcntl.h>
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "kmxapi.h"

namespace kmx::rql {
namespace {

constexpr long kErrAccount = -1;

bool fillAccount(const struct passwd* pw, Account* out) {
  out->name = pw->pw_name;
  out->uid = pw->pw_uid;
  out->gid = pw->pw_gid;
  char buf[4096];
  struct group gr;
  struct group* res = nullptr;
  if (getgrgid_r(pw->pw_gid, &gr, buf, sizeof buf, &res) == 0 && res)
    out->group = res->gr_name;
  else
    out->group = std::to_string(pw->pw_gid);
  return true;
}

// Runs a system program as the current user and returns its exit status.
int runPlain(const std::string& program, const std::vector<std::string>& argv, bool quiet) {
  Account me = currentAccount();
  static const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  return runAs(me, program, argv, env, quiet);
}

std::string findSbin(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/"}) {
    std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return std::string("/usr/sbin/") + name;
}

// Serialises account changes of the rql processes of this machine: the system's
// account tools refuse to run while another one holds the password file.
class AccountLock {
 public:
  AccountLock() {
    fd_ = ::open("/etc/.rql-account.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~AccountLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  AccountLock(const AccountLock&) = delete;
  AccountLock& operator=(const AccountLock&) = delete;

 private:
  int fd_ = -1;
};

// Runs an account tool, retrying while the password file is busy (exit status 1 or 10).
int runAccountTool(const std::string& tool, const std::vector<std::string>& argv) {
  int st = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    st = runPlain(tool, argv, true);
    if (st != 1 && st != 10) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * (attempt + 1)));
  }
  return st;
}

// Groups numbered below this are system groups (useradd --system makes them so).
constexpr gid_t kFirstUserGid = 1000;

// Whether some account has gid as its primary group.
bool isPrimaryGroup(gid_t gid) {
  bool found = false;
  ::setpwent();
  while (struct passwd* pw = ::getpwent()) {
    if (pw->pw_gid == gid) {
      found = true;
      break;
    }
  }
  ::endpwent();
  return found;
}

// The id of group name; false when there is none.
bool findGroup(const std::string& name, gid_t* gid) {
  char buf[16384];
  struct group gr;
  struct group* res = nullptr;
  if (getgrnam_r(name.c_str(), &gr, buf, sizeof buf, &res) != 0 || !res) return false;
  *gid = res->gr_gid;
  return true;
}

}  // namespace

bool findAccount(const std::string& name, Account* out) {
  char buf[4096];
  struct passwd pw;
  struct passwd* res = nullptr;
  if (getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &res) != 0 || !res) return false;
  return fillAccount(res, out);
}

Account currentAccount() {
  char buf[4096];
  struct passwd pw;
  struct passwd* res = nullptr;
  Account a;
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res) {
    fillAccount(res, &a);
  } else {
    a.name = std::to_string(geteuid());
    a.uid = geteuid();
    a.gid = getegid();
    a.group = std::to_string(a.gid);
  }
  return a;
}

Account ensureAccount(const std::string& name, const std::string& home) {
  Account a;
  if (findAccount(name, &a)) return a;
  if (geteuid() != 0) throw Error(kErrAccount, "the account \"" + name + "\" does not exist");
  AccountLock lock;
  if (findAccount(name, &a)) return a;
  // A group of the name without its account: what an earlier account of the name left.
  std::vector<std::string> groupArgs = {"--user-group"};
  gid_t leftover = 0;
  if (findGroup(name, &leftover)) {
    if (leftover == 0 || leftover >= kFirstUserGid || isPrimaryGroup(leftover))
      throw Error(kErrAccount, "the group \"" + name +
                                   "\" exists and is not one left by an earlier account \"" + name +
                                   "\"; remove it or choose another name");
    groupArgs = {"--gid", name};
  }
  std::vector<std::string> args = {"useradd", "--system"};
  args.insert(args.end(), groupArgs.begin(), groupArgs.end());
  args.insert(args.end(), {"--no-create-home", "--home-dir", home, "--shell", "/usr/sbin/nologin", name});
  int st = runAccountTool(findSbin("useradd"), args);
  // 9: the name is taken, by a process that raced this one; use that account.
  if ((st != 0 && st != 9) || !findAccount(name, &a))
    throw Error(kErrAccount, "could not create the account \"" + name + "\" (useradd exit status " +
                                 std::to_string(st) + ")");
  return a;
}

void removeAccount(const std::string& name) {
  if (geteuid() != 0) return;
  Account a;
  if (!findAccount(name, &a)) return;
  AccountLock lock;
  int st = runAccountTool(findSbin("userdel"), {"userdel", name});
  if (st != 0 && findAccount(name, &a))
    throw Error(kErrAccount, "could not remove the account \"" + name + "\" (userdel exit status " +
                                 std::to_string(st) + (st == 8 ? ": it still runs processes" : "") + ")");
}

void removeGroup(const std::string& name) {
  if (geteuid() != 0) return;
  gid_t gid = 0;
  if (!findGroup(name, &gid) || gid == 0 || gid >= kFirstUserGid || isPrimaryGroup(gid)) return;
  AccountLock lock;
  int st = runAccountTool(findSbin("groupdel"), {"groupdel", name});
  if (st != 0 && findGroup(name, &gid))
    throw Error(kErrAccount, "could not remove the group \"" + name + "\" (groupdel exit status " +
                                 std::to_string(st) + ")");
}

void addToGroup(const std::string& user, const std::string& group) {
  if (geteuid() != 0)
    throw Error(kErrAccount, "only root can add \"" + user + "\" to the group \"" + group + "\"");
  AccountLock lock;
  int st = runAccountTool(findSbin("usermod"), {"usermod", "--append", "--groups", group, user});
  if (st != 0)
    throw Error(kErrAccount, "could not add \"" + user + "\" to the group \"" + group +
                                 "\" (usermod exit status " + std::to_string(st) + ")");
}

namespace {

// groupadd --system group; 9: it exists already. Under the caller's account lock.
void addSystemGroup(const std::string& group) {
  int st = runAccountTool(findSbin("groupadd"), {"groupadd", "--system", group});
  if (st != 0 && st != 9)
    throw Error(kErrAccount, "could not create the group \"" + group + "\" (groupadd exit status " +
                                 std::to_string(st) + ")");
}

// The groups of the account, its own among them, looked up before a fork: the child that takes
// them may only make plain calls.
std::vector<gid_t> groupsOf(const Account& as) {
  std::vector<gid_t> groups(64);
  int n = static_cast<int>(groups.size());
  if (getgrouplist(as.name.c_str(), as.gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n));
    if (getgrouplist(as.name.c_str(), as.gid, groups.data(), &n) < 0) n = 0;
  }
  groups.resize(static_cast<size_t>(n > 0 ? n : 0));
  if (groups.empty()) groups.push_back(as.gid);
  return groups;
}

// Waits for the child pid: its exit status, 128 + the signal that ended it, or 127.
int exitStatus(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 127;
}

}  // namespace

void ensureInstanceGroup(const std::string& group, const std::string& members) {
  if (geteuid() != 0) return;
  AccountLock lock;
  // A group that exists was left by an instance of the same name: its members are replaced.
  addSystemGroup(group);
  int st = runAccountTool(findSbin("gpasswd"), {"gpasswd", "--members", members, group});
  if (st != 0)
    throw Error(kErrAccount, "could not make \"" + members + "\" the only members of \"" + group +
                                 "\" (gpasswd exit status " + std::to_string(st) + ")");
}

gid_t ensureGroupExists(const std::string& group) {
  gid_t gid = 0;
  if (findGroup(group, &gid)) return gid;
  if (geteuid() != 0) throw Error(kErrAccount, "only root can create the group \"" + group + "\"");
  {
    AccountLock lock;
    addSystemGroup(group);
  }
  if (!findGroup(group, &gid)) throw Error(kErrAccount, "the group \"" + group + "\" cannot be found");
  return gid;
}

int runAs(const Account& as, const std::string& program, const std::vector<std::string>& argv,
          const std::vector<std::string>& env, bool quiet) {
  std::vector<char*> av, ev;
  for (const auto& s : argv) av.push_back(const_cast<char*>(s.c_str()));
  av.push_back(nullptr);
  for (const auto& s : env) ev.push_back(const_cast<char*>(s.c_str()));
  ev.push_back(nullptr);
  const bool switchUser = geteuid() == 0 && as.uid != 0;
  const std::vector<gid_t> groups = switchUser ? groupsOf(as) : std::vector<gid_t>();
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    throw Error(kErrAccount, "could not start \"" + program + "\": " + std::strerror(err));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on. The program (and a server it starts)
    // gets standard input from /dev/null and no other descriptor of this process.
    int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    if (quiet) {
      int nul = ::open("/dev/null", O_WRONLY);
      if (nul >= 0) ::dup2(nul, 1);
    }
    ::close_range(3, ~0U, 0);
    if (switchUser) {
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(as.gid) != 0 || ::setuid(as.uid) != 0)
        _exit(126);
      if (::chdir("/") != 0) _exit(126);
    }
    ::execve(program.c_str(), av.data(), ev.data());
    _exit(127);
  }
  return exitStatus(pid);
}

bool emptyDirectory(int dirFd) {
  DIR* d = ::fdopendir(dirFd);
  if (!d) {
    const int err = errno;
    ::close(dirFd);
    errno = err;
    return false;
  }
  bool ok = true;
  int err = 0;
  while (struct dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
    if (::unlinkat(dirFd, n, 0) == 0 || errno == ENOENT) continue;
    const int unlinkErr = errno;
    // A directory is refused by unlink with EISDIR (EPERM on some systems): it is emptied first.
    if (unlinkErr != EISDIR && unlinkErr != EPERM) {
      ok = false;
      err = unlinkErr;
      continue;
    }
    const int sub = ::openat(dirFd, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      ok = false;
      err = errno == ENOTDIR ? unlinkErr : errno;  // not a directory: unlink's own refusal
      continue;
    }
    if (!emptyDirectory(sub) || (::unlinkat(dirFd, n, AT_REMOVEDIR) != 0 && errno != ENOENT)) {
      ok = false;
      err = errno;
    }
  }
  ::closedir(d);
  if (!ok) errno = err;
  return ok;
}

void removeTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    int err = errno;
    throw Error(kErrAccount, "could not remove \"" + path + "\": " + std::strerror(err));
  }
  bool ok = true;
  if (!S_ISDIR(st.st_mode)) {
    ok = ::unlink(path.c_str()) == 0 || errno == ENOENT;
  } else {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat top;
    // Root empties another account's tree as that account: what it holds (links, files that
    // account put there) is removed with that account's rights alone. What that account may
    // not remove (entries of root's) is removed afterwards by descriptor, entering no link.
    if (fd >= 0 && geteuid() == 0 && ::fstat(fd, &top) == 0 && top.st_uid != 0) {
      Account as;
      as.uid = top.st_uid;
      as.gid = top.st_gid;
      runFunctionAs(
          as,
          [&](int) {
            // The same directory as the one opened above, or none: a directory put in its place
            // meanwhile is not entered.
            const int own = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat st;
            if (own < 0 || ::fstat(own, &st) != 0 || st.st_dev != top.st_dev || st.st_ino != top.st_ino)
              return 1;
            return emptyDirectory(own) ? 0 : 1;
          },
          nullptr);
    }
    ok = fd >= 0 && emptyDirectory(fd) && (::rmdir(path.c_str()) == 0 || errno == ENOENT);
  }
  if (!ok) {
    int err = errno;
    throw Error(kErrAccount, "could not remove \"" + path + "\": " + std::strerror(err));
  }
}

int runFunctionAs(const Account& as, const std::function<int(int out)>& fn, std::string* out) {
  const bool switchUser = geteuid() == 0 && as.uid != 0;
  const std::vector<gid_t> groups = switchUser ? groupsOf(as) : std::vector<gid_t>();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    int err = errno;
    throw Error(kErrAccount, std::string("could not make a pipe: ") + std::strerror(err));
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw Error(kErrAccount, std::string("could not start a process: ") + std::strerror(err));
  }
  if (pid == 0) {
    // The child keeps its standard streams and the pipe (as descriptor 3) and nothing else of
    // this process, such as a server connection.
    if (fds[1] != 3 && (::dup2(fds[1], 3) != 3)) _exit(125);
    ::close_range(4, ~0U, 0);
    if (switchUser &&
        (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(as.gid) != 0 || ::setuid(as.uid) != 0))
      _exit(125);
    _exit(fn(3));
  }
  ::close(fds[1]);
  std::string got;
  char buf[8192];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (out) *out = std::move(got);
  return exitStatus(pid);
}

void makeDir(const std::string& path, mode_t mode, const Account& owner) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    int err = errno;
    throw Error(kErrAccount, "could not create the directory \"" + path + "\": " + std::strerror(err));
  }
  // Whatever stands at path now is changed through this descriptor alone.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw Error(kErrAccount, "\"" + path + "\" is not a directory");
  if (geteuid() == 0 && ::fchown(fd, owner.uid, owner.gid) != 0) {
    int err = errno;
    ::close(fd);
    throw Error(kErrAccount,
                "could not give \"" + path + "\" to \"" + owner.name + "\": " + std::strerror(err));
  }
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    throw Error(kErrAccount, "could not set the mode of \"" + path + "\": " + std::strerror(err));
  }
  ::close(fd);
}

}  // namespace kmx::rql
