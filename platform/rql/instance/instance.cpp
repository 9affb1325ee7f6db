// instance.cpp: rql instance create, start, stop, drop and list.
//
// An instance NAME lives in DIR/NAME (DIR is RQLINSTPROF of its registry profile):
//   data/          the server's cluster, private to the owner account (0700)
//   socket/        the server's Unix socket; owner and the instance's socket group only (0750)
//   log/           the server's log, private to the owner account (0700, files 0600)
//   rqlnodes.cfg   the node list: "0 <host> 0"
//   pglib/         the instance's copy of the server modules rqlhost and rqllog (owner's)
// The server runs as the owner of data/ and listens on no TCP port.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "account.h"
#include "kmxapi.h"
#include "owner_file.h"
#include "profile.h"
#include "registry.h"
#include "socket.h"
#include "tool.h"

namespace kmx::rql {
namespace {

const char* kPgBin = "/usr/lib/postgresql/15/bin/";
// The heading of what create appends to the cluster's postgresql.conf.
const char* const kInstanceSettingsHeading = "\n# instance settings written by rql\n";

std::string pgProgram(const char* name) { return std::string(kPgBin) + name; }

// The environment the server and its programs run with: the instance's settings, so
// that code loaded into the server sees the same instance as the tools.
std::vector<std::string> serverEnv(const std::string& name) {
  std::vector<std::string> env = {"PATH=/usr/lib/postgresql/15/bin:/usr/bin:/bin", "LC_ALL=C.UTF-8",
                                  "RQLINSTANCE=" + name, "RQLREGISTRY=" + kmx::os::registryRoot()};
  for (const char* var : {"KMXPATH", "KMXPIPEROOT", "TZ"}) {
    const char* v = std::getenv(var);
    if (v && *v) env.push_back(std::string(var) + "=" + v);
  }
  return env;
}

// Whether an environment variable is one of the extender's settings that code inside the
// server reads from the server's own environment: the file-name lists and the rest of
// RQLMM..., RQLIMAGE..., RQLAUDIO..., RQLVIDEO..., the debug log switch RQLEXT_TRACE and the
// UDF road KMX_UDFSQL_ROAD.
bool isExtenderSetting(const std::string& name) {
  if (name.empty()) return false;
  for (char ch : name)
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_'))
      return false;
  if (name == "RQLEXT_TRACE" || name == "KMX_UDFSQL_ROAD") return true;
  for (const char* prefix : {"RQLMM", "RQLIMAGE", "RQLAUDIO", "RQLVIDEO"})
    if (name.size() > std::strlen(prefix) && name.compare(0, std::strlen(prefix), prefix) == 0) return true;
  return false;
}

// The environment the server starts with: the instance's settings and the extender
// settings of the caller's environment, so that UDFs see the lists the caller set.
std::vector<std::string> serverStartEnv(const std::string& name) {
  std::vector<std::string> env = serverEnv(name);
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq && isExtenderSetting(std::string(*e, static_cast<size_t>(eq - *e)))) env.emplace_back(*e);
  }
  return env;
}

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The owner account of an instance: the owner of its data directory.
// A data directory that is a link, or root's, names no owner: root is never the owner.
bool instanceOwner(const std::string& dir, Account* out) {
  struct stat st;
  if (::lstat((dir + "/data").c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid == 0) return false;
  Account me = currentAccount();
  if (st.st_uid == me.uid) {
    *out = me;
    return true;
  }
  char buf[4096];
  struct passwd pw;
  struct passwd* res = nullptr;
  if (getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &res) != 0 || !res) return false;
  return findAccount(res->pw_name, out);
}

// How long start waits for the server to accept connections, and stop for it to end.
constexpr int kServerWaitSeconds = 120;
using Clock = std::chrono::steady_clock;

// Whether this process may start, stop and drop the instance: root or its owner account.
bool mayManage(const Account& owner) { return geteuid() == 0 || geteuid() == owner.uid; }

void failNoAccess(const std::string& name, const Account& owner) {
  fail("no access to the instance \"" + name + "\": only its owner \"" + owner.name +
       "\" and root may do this");
}

// The server's lock file data/postmaster.pid as far as start and stop need it: the
// postmaster's process id and the id of its System V shared memory segment (-1: none).
struct ServerLock {
  pid_t pid = 0;
  long shmKey = 0, shmId = -1;
  bool ready = false;  // the server says it accepts connections
};

// The server's files lie in the owner's directory: the lock file is read only when it is a
// regular file, no link followed.
bool readServerLock(const std::string& dir, ServerLock* out) {
  const int fd =
      ::open((dir + "/data/postmaster.pid").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0) return false;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; text.size() < 65536 && (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::istringstream f(text);
  std::string line;
  for (int n = 1; std::getline(f, line); ++n) {
    if (n == 1) out->pid = static_cast<pid_t>(std::atol(line.c_str()));
    if (n == 7) {  // "<key> <id>"
      long key = 0, id = -1;
      if (std::sscanf(line.c_str(), "%ld %ld", &key, &id) == 2) {
        out->shmKey = key;
        out->shmId = id;
      }
    }
    if (n == 8) out->ready = line.rfind("ready", 0) == 0;
  }
  return out->pid > 0;
}

// Whether the server process pid lives: it exists, has not ended, and runs the server. A
// process that has ended but that its parent has not collected yet (a zombie) answers
// kill(pid, 0) like a live one, and after a restart of the machine the number may belong to
// another program, so both are read from /proc.
bool processLives(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t open = stat.find('('), close = stat.rfind(')');  // the name may hold blanks and parentheses
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return stat.compare(open + 1, close - open - 1, "postgres") == 0 && state != 'Z' && state != 'X' &&
         state != 'x';
}

// Whether processes still use the shared memory segment of a server that ended: its other
// processes, which end on their own once they see the postmaster gone. A segment that is gone,
// or whose number now belongs to a segment of another key, is not in use.
bool sharedMemoryInUse(const ServerLock& lock) {
  if (lock.shmId < 0) return false;
  struct shmid_ds ds;
  if (::shmctl(static_cast<int>(lock.shmId), IPC_STAT, &ds) != 0) return false;
  return static_cast<long>(ds.shm_perm.__key) == lock.shmKey && ds.shm_nattch > 0;
}

std::string socketPath(const std::string& dir) {
  return dir + "/socket/.s.PGSQL." + std::to_string(kServerPort);
}

// Whether a server accepts connections on the instance's socket: a connection that is
// closed before it sends anything, which the server does not log, so that measuring the
// state leaves no trace there. A full backlog counts as answering. *err tells why not
// (EACCES: no access to the socket).
bool socketAnswers(const std::string& dir, int* err) {
  const std::string path = socketPath(dir);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    *err = ENAMETOOLONG;
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  int rc = ::connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr);
  *err = rc == 0 ? 0 : errno;
  ::close(fd);
  return rc == 0 || *err == EAGAIN || *err == EINPROGRESS;
}

enum class ServerState {
  started,     // the server accepts connections
  stopped,     // no server process (or only one that has ended)
  noAnswer,    // a server process lives but does not accept connections (yet)
  noAccess,    // this account can see neither the server's files nor its socket
  recovering,  // the server answers but refuses logins: it is in crash recovery
};

// Whether a server whose socket accepts connections also takes logins. After one of its
// processes crashed the server ends every session and recovers its data, and meanwhile its
// lock file still says "ready" and its socket accepts, but each login is refused ("the
// database system is in recovery mode"). Only a login tells: one as this account's role,
// which ends as soon as the server has answered it (a refusal of the account itself, or of
// a missing database, still means that the server takes logins).
enum class LoginAnswer { taken, refused, none };

LoginAnswer probeLogin(const std::string& dir) {
  const std::string sock = dir + "/socket";
  const std::string port = std::to_string(kServerPort);
  const std::string user = upperCase(currentAccount().name);
  // A server that accepts on its socket but never answers (stopped by a signal) ends the wait.
  const char* keys[] = {"host", "port", "dbname", "user", "application_name", "connect_timeout", nullptr};
  const char* vals[] = {sock.c_str(), port.c_str(), "postgres", user.c_str(), "rql", "10", nullptr};
  switch (PQpingParams(keys, vals, 0)) {
    case PQPING_OK:
      return LoginAnswer::taken;
    case PQPING_REJECT:
      return LoginAnswer::refused;
    default:
      return LoginAnswer::none;
  }
}

// The state of a server whose socket accepts connections, by what it answers a login.
ServerState stateByLogin(const std::string& dir) {
  switch (probeLogin(dir)) {
    case LoginAnswer::taken:
      return ServerState::started;
    case LoginAnswer::refused:
      return ServerState::recovering;
    case LoginAnswer::none:
      break;
  }
  return ServerState::noAnswer;
}

const char* stateText(ServerState s) {
  switch (s) {
    case ServerState::started:
      return "started";
    case ServerState::stopped:
      return "stopped";
    case ServerState::noAnswer:
      return "no-answer";
    case ServerState::noAccess:
      return "no-access";
    case ServerState::recovering:
      return "recovering";
  }
  return "?";
}

// Measures the state of the instance's server. Root and the owner read the lock file and
// look at its process; another account sees only whether the socket answers, when it may
// reach the socket at all.
ServerState measureState(const std::string& dir, const Account& owner) {
  int err = 0;
  if (!mayManage(owner)) {
    if (socketAnswers(dir, &err)) return stateByLogin(dir);
    return err == EACCES || err == EPERM ? ServerState::noAccess : ServerState::stopped;
  }
  ServerLock lock;
  if (!readServerLock(dir, &lock) || !processLives(lock.pid)) return ServerState::stopped;
  return lock.ready && socketAnswers(dir, &err) ? stateByLogin(dir) : ServerState::noAnswer;
}

// Waits until the server accepts connections or the deadline passes.
bool waitUntilAnswering(const std::string& dir, const Account& owner, Clock::time_point deadline) {
  for (;;) {
    if (measureState(dir, owner) == ServerState::started) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Clears what a server that ended without stopping left in the way of a new one: a lock
// file naming a process that has ended is removed (the server itself would take a zombie's
// lock for a live server's), and the processes of the old server are waited for until they
// let go of its shared memory (the server refuses to start beside them). False (message
// printed) when they still hold it at the deadline.
bool clearDeadServer(const std::string& dir, const std::string& name, Clock::time_point deadline) {
  ServerLock lock;
  if (!readServerLock(dir, &lock) || processLives(lock.pid)) return true;
  // The socket's lock file names the same process.
  const std::string socketLock = socketPath(dir) + ".lock";
  std::ifstream sl(socketLock);
  std::string first;
  std::getline(sl, first);
  std::vector<std::string> stale = {dir + "/data/postmaster.pid"};
  if (std::atol(first.c_str()) == lock.pid) stale.push_back(socketLock);
  for (const std::string& f : stale) {
    if (::unlink(f.c_str()) != 0 && errno != ENOENT) {
      int err = errno;
      fail("could not remove the lock file \"" + f + "\" of the ended server of \"" + name +
           "\": " + std::strerror(err));
      return false;
    }
  }
  while (sharedMemoryInUse(lock)) {
    if (Clock::now() >= deadline) {
      fail("processes of the ended server of the instance \"" + name + "\" still use its shared memory (id " +
           std::to_string(lock.shmId) + ")");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// A text as a quoted string of the server's settings file.
std::string confString(const std::string& text) {
  std::string q = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') q += c;
    q += c;
  }
  return q + "'";
}

// The server's log: the server's own collector writes log/server-<time>.log and starts a new
// file every 10 MB and every day (log/server.log gets what the server writes before its
// collector runs). The text of a failing statement is logged cut to its first 1024 bytes by
// the module rqllog: a statement may be of any size, and each failure would add all of it.
std::string logSettings(const std::string& dir) {
  return "logging_collector = on\n"
         "log_directory = " +
         confString(dir + "/log") +
         "\n"
         "log_filename = 'server-%Y%m%d-%H%M%S.log'\n"
         "log_file_mode = 0600\n"
         "log_rotation_size = '10MB'\n"
         "log_rotation_age = '1d'\n"
         "shared_preload_libraries = 'rqllog'\n"
         "log_parameter_max_length = 1024\n"
         "log_parameter_max_length_on_error = 0\n";
}

// The directory of the server module rqlhost of the tree this tool belongs to: pglib/ beside
// the tool's bin/ (build and install trees alike). Empty (message printed) when it has none.
std::string serverModuleDir() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string exe = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  std::string bin = exe.substr(0, exe.rfind('/'));
  std::string dir = bin.substr(0, bin.rfind('/')) + "/pglib";
  char real[PATH_MAX];
  if (exe.empty() || !::realpath(dir.c_str(), real)) real[0] = '\0';
  for (const char* module : {"rqlhost", "rqllog"}) {
    if (!real[0] || !exists(std::string(real) + "/" + module + ".so")) {
      fail("the server module \"" + dir + "/" + module +
           ".so\" of this tool is missing: build or install the target " + module);
      return {};
    }
  }
  return real;
}

// The server modules the instance's server loads, in the directory pglib/ of the instance.
constexpr const char* kServerModules[] = {"rqlhost.so", "rqllog.so"};

std::string instanceModuleDir(const std::string& dir) { return dir + "/pglib"; }

// Whether two files are the same copy: same size and modification time (a copy gets its
// source's time).
bool sameCopy(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Copies the file from to the file name in the directory dirFd (a new file renamed over the
// old, so that a server that has the old one loaded keeps it), with from's modification time,
// mode 0644 and owner's. The owner may change its directory meanwhile, so nothing there is
// followed. Throws on failure.
void copyModule(const std::string& from, int dirFd, const std::string& name, const std::string& shownDir,
                const Account& owner) {
  const std::string tmp = name + ".new", shown = shownDir + "/" + name;
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = in < 0 ? errno : EINVAL;
    if (in >= 0) ::close(in);
    throw Error(-1, "could not read the server module \"" + from + "\": " + std::strerror(err));
  }
  ::unlinkat(dirFd, tmp.c_str(), 0);
  int out = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = out >= 0;
  int err = ok ? 0 : errno;
  char buf[65536];
  for (ssize_t n; ok && (n = ::read(in, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      ok = errno == EINTR;
      err = errno;
      continue;
    }
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno != EINTR) {
        ok = false;
        err = errno;
      }
      if (w > 0) done += w;
    }
  }
  ::close(in);
  const struct timespec times[2] = {st.st_mtim, st.st_mtim};
  if (ok && !((geteuid() != 0 || ::fchown(out, owner.uid, owner.gid) == 0) && ::fchmod(out, 0644) == 0 &&
              ::futimens(out, times) == 0 && ::fsync(out) == 0)) {
    ok = false;
    err = errno;
  }
  if (out >= 0 && ::close(out) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    if (out >= 0) ::unlinkat(dirFd, tmp.c_str(), 0);
    throw Error(
        -1, "could not copy the server module \"" + from + "\" to \"" + shown + "\": " + std::strerror(err));
  }
}

// Gives the instance in dir its own copy of the server modules of the tree whose pglib/ is
// treeDir: pglib/ of the instance, owned by the owner account, which may not be able to
// reach the tree. Modules whose copy is the same already are left as they are. Throws on
// failure.
void copyServerModules(const std::string& treeDir, const std::string& dir, const Account& owner) {
  const std::string target = instanceModuleDir(dir);
  makeDir(target, 0755, owner);
  int dirFd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) {
    int err = errno;
    throw Error(-1, "could not open the directory \"" + target + "\": " + std::strerror(err));
  }
  try {
    for (const char* module : kServerModules) {
      struct stat src, dst;
      if (::stat((treeDir + "/" + module).c_str(), &src) == 0 &&
          ::fstatat(dirFd, module, &dst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(dst.st_mode) &&
          sameCopy(src, dst))
        continue;
      copyModule(treeDir + "/" + module, dirFd, module, target, owner);
    }
  } catch (...) {
    ::close(dirFd);
    throw;
  }
  ::close(dirFd);
}

// Before a start: refreshes the instance's copy of the server modules from the tree of this
// tool, so that a rebuilt or reinstalled module reaches an instance at its next start. An
// instance made before instances had their own copy (no pglib/) keeps loading from the tree
// its settings name; a tool without modules leaves the copy as it is. Throws on failure.
void refreshServerModules(const std::string& dir, const Account& owner) {
  if (!exists(instanceModuleDir(dir))) return;
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  std::string bin = std::string(self, static_cast<size_t>(n));
  bin = bin.substr(0, bin.rfind('/'));
  const std::string treeDir = bin.substr(0, bin.rfind('/')) + "/pglib";
  for (const char* module : kServerModules)
    if (!exists(treeDir + "/" + module)) return;
  copyServerModules(treeDir, dir, owner);
}

// As root: whether the owner account can reach the registry, which the server (for the code
// loaded into it) and kmxsrv read as that account. The registry's directory need not exist
// yet: its nearest existing directory is tried. False (message printed) when it cannot.
bool ownerReachesRegistry(const Account& owner) {
  const std::string registry = kmx::os::registryRoot();
  if (geteuid() != 0 || registry.empty() || registry[0] != '/') return true;
  std::string dir = registry;
  while (dir.size() > 1 && !exists(dir)) dir = dir.substr(0, std::max<size_t>(dir.rfind('/'), 1));
  if (runAs(owner, "/usr/bin/test", {"test", "-x", dir}, {"PATH=/usr/bin:/bin"}, true) == 0) return true;
  fail("the registry \"" + registry + "\" cannot be reached by the account \"" + owner.name +
       "\", as whom the server and kmxsrv read it: name a registry under a directory that account can reach "
       "(RQLREGISTRY; the default is /var/lib/rql/registry)");
  return false;
}

// As root: the pipe root ($KMXPIPEROOT, default /tmp/.kmxpipe) and its directory TAVOSYS, in
// which the servers of every instance make their instance's pipe directory as their owner's
// account. Both are root's, mode 01777: were one an instance account's, the servers of every
// other instance would refuse to stand in it (its owner could rename what lies there), and it
// would outlive that account when the instance is dropped. A missing one is made; a TAVOSYS of
// another account (made by a server of an earlier version, or left by a dropped instance's
// account) is taken back as root's. A pipe root of another account is left as it is (it may be
// a directory of that account's own), and said. Nothing is followed through a link.
void preparePipeRoot() {
  if (geteuid() != 0) return;
  const std::string pipes = kmx::os::instancePipeDirectory("X");
  const std::string tavosys = pipes.substr(0, pipes.rfind('/'));
  const std::string root = tavosys.substr(0, tavosys.rfind('/'));
  int err = 0;
  std::string why;
  if (kmx::os::makeSharedDirectory(root, 01777, &err, &why, true) != 0) {
    fail("the pipe root is not one every instance's request servers may use (it is left as it is): " +
         (why.empty() ? "\"" + root + "\": " + std::strerror(err) : why));
    return;
  }
  if (::mkdir(tavosys.c_str(), 0700) != 0 && errno != EEXIST) {
    err = errno;
    fail("could not create the pipe directory \"" + tavosys + "\": " + std::strerror(err));
    return;
  }
  const int fd = ::open(tavosys.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    fail("the pipe directory \"" + tavosys + "\" is not a directory (or is a symbolic link); remove it");
    return;
  }
  if ((st.st_uid != 0 || st.st_gid != 0) && ::fchown(fd, 0, 0) != 0) err = errno;
  if (err == 0 && (st.st_mode & 07777) != 01777 && ::fchmod(fd, 01777) != 0) err = errno;
  ::close(fd);
  if (err != 0) fail("could not make \"" + tavosys + "\" root's, mode 1777: " + std::strerror(err));
}

// The name of the account uid, or its number when it has none.
std::string accountNameOf(uid_t uid) {
  const struct passwd* pw = ::getpwuid(uid);
  return pw ? std::string(pw->pw_name) : std::to_string(uid);
}

// As root, after preparePipeRoot: the instance's pipe directory "<pipe root>/TAVOSYS/<name>",
// made for the instance's owner (its pipe group when there is one, mode 2770) before any of its
// servers first listens, as those servers would make it. Every local account may write TAVOSYS:
// an entry another account put in the instance's place would keep the servers from listening,
// so it is removed, following no link (a directory of that account emptied as that account, the
// entry then removed from TAVOSYS, root's, as root) and said. A directory of the owner or root
// is the servers' own and stays as it is. True when the directory was made here.
bool prepareInstancePipeDirectory(const std::string& name, const Account& owner) {
  if (geteuid() != 0 || owner.uid == 0) return false;
  const std::string dir = kmx::os::instancePipeDirectory(name);
  const std::string tavosys = dir.substr(0, dir.rfind('/'));
  const int tfd = ::open(tavosys.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat ts;
  if (tfd < 0 || ::fstat(tfd, &ts) != 0 || ts.st_uid != 0) {
    if (tfd >= 0) ::close(tfd);
    return false;  // preparePipeRoot said why
  }
  const char* entry = name.c_str();
  bool made = false;
  // An entry removed here may be made again by its account before root's mkdir: a few turns.
  for (int turn = 0; turn < 3 && !made; ++turn) {
    struct stat st;
    if (::fstatat(tfd, entry, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode) && (st.st_uid == owner.uid || st.st_uid == 0)) break;
      const std::string other = accountNameOf(st.st_uid);
      int err = 0;
      if (S_ISDIR(st.st_mode)) {
        Account as;
        as.name = other;
        as.uid = st.st_uid;
        as.gid = st.st_gid;
        if (const struct passwd* pw = ::getpwuid(st.st_uid)) as.gid = pw->pw_gid;
        const int rc = runFunctionAs(
            as,
            [&](int) {
              const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
              return fd >= 0 && emptyDirectory(fd) ? 0 : 1;
            },
            nullptr);
        if (::unlinkat(tfd, entry, AT_REMOVEDIR) != 0 && errno != ENOENT) err = errno;
        if (err != 0 && rc != 0) err = ENOTEMPTY;
      } else if (::unlinkat(tfd, entry, 0) != 0 && errno != ENOENT) {
        err = errno;
      }
      if (err != 0) {
        fail("\"" + dir + "\", which the account \"" + other +
             "\" made in the place of the instance's pipe directory, could not be removed (" +
             std::strerror(err) + "): remove it, or the instance's servers cannot listen");
        break;
      }
      std::fflush(stdout);
      std::fprintf(stderr,
                   "rql: removed \"%s\", which the account \"%s\" made in the place of the instance's pipe "
                   "directory (nothing in it was followed)\n",
                   dir.c_str(), other.c_str());
      continue;
    }
    if (::mkdirat(tfd, entry, 0700) != 0) {
      if (errno == EEXIST) continue;
      const int err = errno;
      fail("could not create the pipe directory \"" + dir + "\": " + std::strerror(err));
      break;
    }
    made = true;
    const int fd = ::openat(tfd, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const long group = kmx::os::groupId(kmx::os::instancePipeGroup(name));
    const gid_t gid = group >= 0 ? static_cast<gid_t>(group) : owner.gid;
    struct stat mine;
    // Root's entry in root's TAVOSYS (sticky): no other account can have put another there.
    if (fd < 0 || ::fstat(fd, &mine) != 0 || mine.st_uid != 0 || ::fchown(fd, owner.uid, gid) != 0 ||
        ::fchmod(fd, 02770) != 0) {
      const int err = errno;
      fail("could not give the pipe directory \"" + dir + "\" to \"" + owner.name +
           "\": " + std::strerror(err));
    }
    if (fd >= 0) ::close(fd);
  }
  ::close(tfd);
  return made;
}

// Removes the empty pipe directory that prepareInstancePipeDirectory made (a failed create).
void removeMadePipeDirectory(const std::string& name) {
  const std::string dir = kmx::os::instancePipeDirectory(name);
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT)
    fail("the pipe directory \"" + dir + "\" is left: " + std::strerror(errno));
}

// Looks the instance up; prints a message and returns "" when it does not exist.
std::string existingInstance(const std::string& name) {
  if (!isPlainName(name)) {
    fail("\"" + name + "\" is not a valid instance name");
    return {};
  }
  std::string dir = instanceDir(name);
  if (dir.empty() || !exists(dir + "/data")) {
    fail("the instance \"" + name + "\" does not exist");
    return {};
  }
  return dir;
}

// Looks the instance and its owner account up; prints a message and returns "" when
// either cannot be found.
std::string ownedInstance(const std::string& name, Account* owner) {
  std::string dir = existingInstance(name);
  if (dir.empty()) return {};
  if (!instanceOwner(dir, owner)) {
    fail("the owner of the instance \"" + name + "\" cannot be found");
    return {};
  }
  return dir;
}

// Defined with the start command below.
int startServer(const std::string& name, bool update);

}  // namespace

std::string serverSocketGroup(const std::string& instance) {
  std::string g = "rqls";
  for (char c : instance) g += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return g;
}

void openSocketDirectory(const std::string& dir, const std::string& instance) {
  if (geteuid() != 0) return;
  const gid_t gid = ensureGroupExists(serverSocketGroup(instance));
  const std::string socketDir = dir + "/socket";
  // The directory is changed through a descriptor: a link in its place is not followed.
  const int fd = ::open(socketDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    throw Error(-1, "\"" + socketDir + "\" is not a directory");
  }
  if ((st.st_gid != gid && ::fchown(fd, static_cast<uid_t>(-1), gid) != 0) || ::fchmod(fd, 0750) != 0) {
    const int err = errno;
    ::close(fd);
    throw Error(-1, "could not give \"" + socketDir + "\" to the group \"" + serverSocketGroup(instance) +
                        "\": " + std::strerror(err));
  }
  ::close(fd);
}

std::string hostName() {
  std::string h = kmx::os::localHostName();
  return h.empty() ? "localhost" : h;
}

// A cluster that create may take in place of a new one: a directory (no link) of the owner's,
// open to it alone as initdb makes it, holding PG_VERSION, whose server is not running (no
// postmaster.pid). Empty when it may be taken, else why not.
std::string unusableCluster(const std::string& from, const Account& owner) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return "\"" + from + "\" is no cluster directory";
  if (st.st_uid != owner.uid || (st.st_mode & 077) != 0)
    return "the cluster \"" + from + "\" is not the account \"" + owner.name + "\"'s alone";
  if (::lstat((from + "/PG_VERSION").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return "\"" + from + "\" holds no cluster (no PG_VERSION)";
  if (::lstat((from + "/postmaster.pid").c_str(), &st) == 0 || errno != ENOENT)
    return "the server of the cluster \"" + from + "\" runs (postmaster.pid); stop it first";
  return {};
}

// The cluster's settings file (postgresql.conf in the owner's directory data) with what an
// earlier create wrote (from its heading on) cut off, as initdb left it. Read and rewritten as
// the owner: it must be a regular file of the owner's.
void cutInstanceSettings(const Account& owner, const std::string& data) {
  const std::string text = readOwnerFile(owner, data, "postgresql.conf");
  const size_t at = text.find(kInstanceSettingsHeading);
  if (at != std::string::npos) writeOwnerFile(owner, data, "postgresql.conf", text.substr(0, at), 0600);
}

namespace {

// What a create has made so far, so that a create that fails removes it again.
struct CreateMade {
  std::string account;              // an account it created (the owner)
  std::string dir;                  // the instance's directory
  std::vector<std::string> groups;  // groups it created
  bool profile = false;             // the instance's registry profile
  bool defaultSet = false;          // the registry's default instance set to this one
  bool started = false;             // the instance's server runs
  bool pipeDir = false;             // the instance's pipe directory
};

// ensureAccount, noting an account it had to create.
Account ensureMadeAccount(const std::string& accountName, const std::string& home, CreateMade* made) {
  Account before;
  const bool existed = findAccount(accountName, &before);
  Account a = ensureAccount(accountName, home);
  if (!existed) made->account = a.name;
  return a;
}

// Removes what a failed create made, each part whatever became of the others; says what stays.
void undoCreate(const std::string& name, const CreateMade& made) {
  const auto step = [](const std::function<void()>& fn) {
    try {
      fn();
    } catch (const Error& e) {
      fail(std::string(e.what()) + " (left by the failed create)");
    }
  };
  if (made.started) step([&] { instanceStop(name); });
  if (!made.dir.empty()) step([&] { removeTree(made.dir); });
  if (made.pipeDir) removeMadePipeDirectory(name);
  if (made.profile) kmx::os::regDeleteKey(nullptr, instanceProfileKey(name));
  std::string def;
  if (made.defaultSet && readProfileText(kGlobalProfileKey, "RQLINSTDEF", &def) && def == name)
    kmx::os::regDeleteValue(nullptr, kGlobalProfileKey, "RQLINSTDEF");
  for (const std::string& g : made.groups) step([&] { removeGroup(g); });
  if (!made.account.empty()) {
    step([&] { removeAccount(made.account); });
    step([&] { removeGroup(made.account); });  // userdel leaves it while it has members
  }
}

int createInstance(const std::string& name, const std::string& dirArg, const std::string& ownerArg,
                   const std::string& clusterFrom, CreateMade* made) {
  try {
    if (!isPlainName(name) || name.size() > 28) {
      fail("\"" + name +
           "\" is not a valid instance name (1 to 28 letters, digits and _, starting with a letter)");
      return 2;
    }
    // A profile whose directory is gone is what an interrupted drop left: it is replaced.
    if (const std::string known = instanceDir(name); !known.empty() && exists(known)) {
      fail("the instance \"" + name + "\" exists already");
      return 1;
    }
    std::string parent = dirArg;
    if (parent.empty()) {
      const char* home = std::getenv("HOME");
      parent = geteuid() == 0 ? "/var/lib/rql/instances" : std::string(home ? home : "/tmp") + "/rql";
    }
    char real[PATH_MAX];
    Account me = currentAccount();
    // Create the directory and any missing directories above it.
    for (size_t pos = parent.find('/', 1);; pos = parent.find('/', pos + 1)) {
      std::string part = parent.substr(0, pos);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
        int err = errno;
        fail("could not create the directory \"" + part + "\": " + std::strerror(err));
        return 1;
      }
      if (pos == std::string::npos) break;
    }
    if (!::realpath(parent.c_str(), real)) {
      int err = errno;
      fail("the directory \"" + parent + "\" cannot be used: " + std::strerror(err));
      return 1;
    }
    parent = real;
    const std::string dir = parent + "/" + name;
    if (exists(dir)) {
      fail("the directory \"" + dir + "\" exists already");
      return 1;
    }

    const std::string moduleDir = serverModuleDir();
    if (moduleDir.empty()) return 1;

    // The server may not run as root: as root, run it as a dedicated account.
    Account owner = me;
    if (!ownerArg.empty()) {
      if (!isPlainName(ownerArg) &&
          ownerArg.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-") != std::string::npos) {
        fail("\"" + ownerArg + "\" is not a valid account name");
        return 2;
      }
      if (geteuid() != 0 && ownerArg != me.name) {
        fail("only root can create an instance owned by another account");
        return 1;
      }
      owner = ensureMadeAccount(ownerArg, dir, made);
    } else if (geteuid() == 0) {
      owner = ensureMadeAccount("rql_" + lowerCase(name), dir, made);
    }
    if (owner.uid == 0) {
      fail("the instance owner may not be root");
      return 1;
    }
    if (geteuid() == 0 &&
        runAs(owner, "/usr/bin/test", {"test", "-x", parent}, {"PATH=/usr/bin:/bin"}, true) != 0) {
      fail("the directory \"" + parent + "\" cannot be reached by the account \"" + owner.name + "\"");
      return 1;
    }

    if (!ownerReachesRegistry(owner)) return 1;
    preparePipeRoot();

    makeDir(dir, 0755, owner);
    made->dir = dir;
    // The server loads the instance's own copy of this tree's modules: the owner account may
    // not be able to reach the tree (a clone in a directory only root can enter).
    try {
      copyServerModules(moduleDir, dir, owner);
    } catch (const Error&) {
      removeTree(dir);
      throw;
    }
    makeDir(dir + "/socket", 0750, owner);
    makeDir(dir + "/log", 0700, owner);

    const std::string ownerRole = upperCase(owner.name);
    if (clusterFrom.empty()) {
      makeDir(dir + "/data", 0700, owner);
      int st = runAs(owner, pgProgram("initdb"),
                     {"initdb", "-D", dir + "/data", "-U", ownerRole, "-E", "UTF8", "--locale=C.UTF-8",
                      "--auth-local=peer", "--auth-host=reject", "--no-instructions"},
                     serverEnv(name), true);
      if (st != 0) {
        removeTree(dir);
        fail("could not create the database cluster of \"" + name + "\" (initdb exit status " +
             std::to_string(st) + ")");
        return 1;
      }
    } else {
      // A copy of a stopped cluster the owner made before (as initdb made it, or as an earlier
      // create left it), taken by the owner's account, so that it holds nothing that account
      // cannot read; the settings below replace what create wrote into it then.
      const std::string why = unusableCluster(clusterFrom, owner);
      if (!why.empty()) {
        removeTree(dir);
        fail(why);
        return 1;
      }
      int st = runAs(owner, "/bin/cp",
                     {"cp", "-R", "--no-dereference", "--preserve=mode,timestamps", "--no-target-directory",
                      clusterFrom, dir + "/data"},
                     {"PATH=/usr/bin:/bin"}, true);
      struct stat copied;
      if (st != 0 || ::lstat((dir + "/data").c_str(), &copied) != 0 || !S_ISDIR(copied.st_mode) ||
          copied.st_uid != owner.uid) {
        removeTree(dir);
        fail("could not copy the cluster \"" + clusterFrom + "\" (cp exit status " + std::to_string(st) +
             ")");
        return 1;
      }
      try {
        cutInstanceSettings(owner, dir + "/data");
      } catch (const Error&) {
        removeTree(dir);
        throw;
      }
    }
    // Settings: the socket in the instance's private directory, no TCP listener, local
    // logins by operating-system account only.
    // Everything below is written into the owner's directories by the owner's account.
    const std::string data = dir + "/data";
    {
      std::ostringstream conf;
      conf << kInstanceSettingsHeading << "listen_addresses = ''\n"
           << "port = " << kServerPort << "\n"
           << "unix_socket_directories = '" << dir
           << "/socket'\n"
           // The directory (the socket group's) is the gate: its members may connect.
           << "unix_socket_permissions = 0777\n"
           << "lc_messages = 'C'\n"
           // The request server's sweep of staged rows nobody will consume dates each row
           // by the commit of the transaction that wrote it.
           << "track_commit_timestamp = on\n"
           << "dynamic_library_path = " << confString(instanceModuleDir(dir) + ":$libdir") << "\n"
           << logSettings(dir) << "include_if_exists = 'rql_local.conf'\n";
      appendOwnerFile(owner, data, "postgresql.conf", conf.str());
    }
    writeOwnerFile(
        owner, data, "pg_hba.conf",
        "# local logins only, by operating-system account (map \"rql\")\nlocal all all peer map=rql\n", 0600);
    std::string ident = "# operating-system account -> authorization id (upper case)\n";
    ident += "rql " + owner.name + " \"" + ownerRole + "\"\n";
    if (me.uid != owner.uid) ident += "rql " + me.name + " \"" + upperCase(me.name) + "\"\n";
    ident += requestServerIdentLines(owner.name);
    writeOwnerFile(owner, data, "pg_ident.conf", ident, 0600);
    writeOwnerFile(owner, dir, "rqlnodes.cfg", "0 " + hostName() + " 0\n", 0644);
    for (const std::string& g : {requestServerPipeGroup(name), serverSocketGroup(name)})
      if (kmx::os::groupId(g) < 0) made->groups.push_back(g);
    ensureInstanceGroup(requestServerPipeGroup(name), owner.name);
    // Users join the socket group, never the owner's own: that one reaches the owner's files.
    ensureInstanceGroup(serverSocketGroup(name), "");
    openSocketDirectory(dir, name);
    // Before any server of the instance runs: its pipe directory, the owner's.
    made->pipeDir = prepareInstancePipeDirectory(name, owner);

    // The registry profile that the extender reads.
    made->profile = true;
    if (!writeProfileText(instanceProfileKey(name), "RQLINSTPROF", parent)) {
      removeTree(dir);
      fail("could not write the registry profile of \"" + name + "\"");
      return 1;
    }
    std::string def;
    if (!readProfileText(kGlobalProfileKey, "RQLINSTDEF", &def) || def.empty())
      made->defaultSet = writeProfileText(kGlobalProfileKey, "RQLINSTDEF", name);
    // The database manager's installation directory: the one above this tool's bin/.
    std::string path;
    if (!readProfileText(kGlobalProfileKey, "RQLPATH", &path) || path.empty()) {
      char self[PATH_MAX];
      ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
      if (n > 0) {
        std::string exe(self, static_cast<size_t>(n));
        std::string bin = exe.substr(0, exe.rfind('/'));
        writeProfileText(kGlobalProfileKey, "RQLPATH", bin.substr(0, bin.rfind('/')));
      }
    }

    // The creator (when not the owner) becomes an administrator of the instance.
    if (me.uid != owner.uid) {
      if (startServer(name, false) != 0) return 1;
      made->started = true;
      // Only the owner's account can log in yet: it creates the creator's role.
      std::string role = upperCase(me.name);
      for (size_t p = role.find('"'); p != std::string::npos; p = role.find('"', p + 2)) role.insert(p, "\"");
      const auto ownerSql = [&](const std::string& sql) {
        return runAs(owner, pgProgram("psql"),
                     {"psql", "-X", "-q", "-h", dir + "/socket", "-p", std::to_string(kServerPort), "-U",
                      ownerRole, "-d", "postgres", "-v", "ON_ERROR_STOP=1", "-c", sql},
                     serverEnv(name), true);
      };
      const std::string create = "CREATE ROLE \"" + role + "\" LOGIN SUPERUSER";
      int rc;
      if (clusterFrom.empty() || me.name.find('$') != std::string::npos) {
        rc = ownerSql(create);
      } else {
        // A copied cluster may hold the role already: it gets the same rights. (The block's
        // quotes cannot occur in a name without '$'.)
        std::string literal = upperCase(me.name);
        for (size_t p = literal.find('\''); p != std::string::npos; p = literal.find('\'', p + 2))
          literal.insert(p, "'");
        rc = ownerSql("DO $rql$BEGIN IF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = '" +
                      literal + "') THEN ALTER ROLE \"" + role + "\" LOGIN SUPERUSER; ELSE " + create +
                      "; END IF; END$rql$");
      }
      if (instanceStop(name) != 0) return 1;
      made->started = false;
      if (rc != 0) {
        fail("could not create the role of \"" + me.name + "\" in \"" + name + "\"");
        return 1;
      }
    }
    std::printf("instance \"%s\" created in \"%s\", owner \"%s\"\n", name.c_str(), dir.c_str(),
                owner.name.c_str());
    return 0;
  } catch (const Error& e) {
    fail(e.what());
    return 1;
  }
}

}  // namespace

int instanceCreate(const std::string& name, const std::string& dirArg, const std::string& ownerArg,
                   const std::string& clusterFrom) {
  CreateMade made;
  const int rc = createInstance(name, dirArg, ownerArg, clusterFrom, &made);
  if (rc != 0) undoCreate(name, made);
  return rc;
}

namespace {

// The connections the server keeps for each database of the instance on top of its own setting:
// what the extender's request server of a served database holds once its pools are idle (its
// first read-only connection, the catalog monitor's, KMXSRV_POOLMIN = 2 of each pool and its
// sweep's), and one more for a pool that grows.
constexpr long kConnectionsPerDatabase = 8;

// The databases of a stopped cluster: the directories of data/base/ named by an object number a
// database made after initdb has (template0, template1 and postgres have lower ones). Read
// through descriptors, entering no link; -1 when data/base cannot be read.
long clusterDatabases(const std::string& data) {
  const int dataFd = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dataFd < 0) return -1;
  const int baseFd = ::openat(dataFd, "base", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ::close(dataFd);
  if (baseFd < 0) return -1;
  DIR* d = ::fdopendir(baseFd);
  if (!d) {
    ::close(baseFd);
    return -1;
  }
  constexpr unsigned long kFirstNormalObject = 16384;
  long count = 0;
  while (const struct dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    const size_t len = std::strlen(n);
    if (len == 0 || len > 10 || std::strspn(n, "0123456789") != len) continue;
    if (std::strtoul(n, nullptr, 10) >= kFirstNormalObject) ++count;
  }
  ::closedir(d);
  return count;
}

// The max_connections a start gives the server of the instance in dir: the server's own setting
// (its settings files' max_connections, 100 unless set) for users and applications, and
// kConnectionsPerDatabase for each database of the instance, so that the request servers of
// every database the extender may serve find their connections beside the users' sessions. 0
// when the setting stands alone (no database), or when the settings cannot be read (the start
// then says what is wrong with them). Read as the owner, which alone may enter data/.
long sizedConnections(const std::string& dir, const Account& owner, const std::string& name) {
  const std::string data = dir + "/data";
  const std::string postgres = pgProgram("postgres");
  const std::vector<std::string> env = serverEnv(name);
  std::string out;
  const int st = runFunctionAs(
      owner,
      [&](int fd) {
        const std::string databases = std::to_string(clusterDatabases(data)) + "\n";
        if (::write(fd, databases.data(), databases.size()) != static_cast<ssize_t>(databases.size()))
          return 1;
        // The server's own reading of its settings, on the same descriptor.
        std::vector<char*> av, ev;
        for (const char* a : {"postgres", "-D", data.c_str(), "-C", "max_connections"})
          av.push_back(const_cast<char*>(a));
        av.push_back(nullptr);
        for (const std::string& e : env) ev.push_back(const_cast<char*>(e.c_str()));
        ev.push_back(nullptr);
        const int nul = ::open("/dev/null", O_WRONLY);
        if (::dup2(fd, 1) != 1 || nul < 0 || ::dup2(nul, 2) != 2) return 1;
        ::execve(postgres.c_str(), av.data(), ev.data());
        return 127;
      },
      &out);
  long databases = -1, configured = 0;
  if (st != 0 || std::sscanf(out.c_str(), "%ld\n%ld", &databases, &configured) != 2 || databases <= 0 ||
      configured <= 0)
    return 0;
  return configured + kConnectionsPerDatabase * databases;
}

// Starts the server of the instance; with update, brings its databases up to date once it
// answers (create starts it before its creator may log in, and wants no update).
int startServer(const std::string& name, bool update) {
  try {
    Account owner;
    const std::string dir = ownedInstance(name, &owner);
    if (dir.empty()) return 1;
    if (!mayManage(owner)) {
      failNoAccess(name, owner);
      return 1;
    }
    preparePipeRoot();
    prepareInstancePipeDirectory(name, owner);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(kServerWaitSeconds);
    const std::string log = dir + "/log/server.log";
    const std::string seeLogs = "; see the server's logs in \"" + dir + "/log\"";
    const std::string within = " within " + std::to_string(kServerWaitSeconds) + " seconds" + seeLogs;
    switch (measureState(dir, owner)) {
      case ServerState::started:
        return 0;  // running already
      case ServerState::noAnswer:
        // A server process lives: it is starting up or recovering; wait for it.
        if (waitUntilAnswering(dir, owner, deadline)) return !update || updateDatabases(dir) ? 0 : 1;
        fail("the server of the instance \"" + name + "\" runs but did not accept connections" + within);
        return 1;
      case ServerState::recovering:
        // A process of the server crashed: the server recovers its data and takes logins again
        // once it has done so.
        if (waitUntilAnswering(dir, owner, deadline)) return !update || updateDatabases(dir) ? 0 : 1;
        fail("the server of the instance \"" + name +
             "\" is in crash recovery and did not accept connections" + within);
        return 1;
      default:
        break;
    }
    if (!clearDeadServer(dir, name, deadline)) return 1;
    refreshServerModules(dir, owner);
    // A socket file left by a server that died: the server refuses to start beside it
    // only when something answers on it, so nothing is removed here.
    long left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count();
    std::vector<std::string> args = {
        "pg_ctl", "start", "-D", dir + "/data", "-l", log, "-w", "-t", std::to_string(left > 1 ? left : 1),
        "-s"};
    // Connections for the request servers of the databases beside the users' (given on the
    // server's command line, above what its settings files say).
    if (const long connections = sizedConnections(dir, owner, name); connections > 0)
      args.insert(args.end(), {"-o", "-c max_connections=" + std::to_string(connections)});
    int st = runAs(owner, pgProgram("pg_ctl"), args, serverStartEnv(name), true);
    if (st != 0) {
      fail("the server of the instance \"" + name + "\" did not start" + seeLogs);
      return 1;
    }
    // pg_ctl reports a start once the server says it is ready; success here means that it
    // answers on its socket.
    if (!waitUntilAnswering(dir, owner, deadline)) {
      fail("the server of the instance \"" + name + "\" did not accept connections" + within);
      return 1;
    }
    // Databases set up by an older tool get this one's setup (such as its procedures).
    return !update || updateDatabases(dir) ? 0 : 1;
  } catch (const Error& e) {
    fail(e.what());
    return 1;
  }
}

}  // namespace

int instanceStart(const std::string& name) { return startServer(name, true); }

int instanceStop(const std::string& name) {
  try {
    Account owner;
    const std::string dir = ownedInstance(name, &owner);
    if (dir.empty()) return 1;
    if (!mayManage(owner)) {
      failNoAccess(name, owner);
      return 1;
    }
    if (measureState(dir, owner) == ServerState::stopped) return 0;  // stopped already
    int st = runAs(owner, pgProgram("pg_ctl"),
                   {"pg_ctl", "stop", "-D", dir + "/data", "-m", "fast", "-w", "-t",
                    std::to_string(kServerWaitSeconds), "-s"},
                   serverEnv(name), true);
    if (st != 0 && measureState(dir, owner) != ServerState::stopped) {
      fail("the server of the instance \"" + name + "\" did not stop");
      return 1;
    }
    return 0;
  } catch (const Error& e) {
    fail(e.what());
    return 1;
  }
}

namespace {

// The account and group "rql instance create" made for the instance (as root, without
// --owner) go with it; an account given with --owner stays. 0, or 1 with a message.
int removeMadeAccount(const std::string& name, const std::string& ownerName) {
  const std::string made = "rql_" + lowerCase(name);
  if (!ownerName.empty() && ownerName != made) return 0;
  try {
    // An owner that cannot be found any more: an account of the name is another one.
    if (ownerName == made) removeAccount(made);
    removeGroup(made);  // userdel leaves it while other accounts are its members
  } catch (const Error& e) {
    fail(std::string(e.what()) + "; the instance \"" + name + "\" itself is removed");
    return 1;
  }
  return 0;
}

// An extender instance stands on this instance while its extender profile exists: dropping
// the instance first would leave a profile without its instance. 0, or 1 with a message.
int refuseWhileExtenderProfile(const std::string& name) {
  std::vector<std::string> subkeys;
  const std::string key = std::string("SOFTWARE\\KTX\\RQL Extenders\\PROFILES\\") + name;
  if (kmx::os::regListSubkeys(nullptr, key, &subkeys) != kmx::os::RegResult::ok) return 0;
  fail("the extender instance \"" + name + "\" stands on this instance: remove it with kmxidrop first");
  return 1;
}

// Removes the instance's pipe directory ("<pipe root>/TAVOSYS/<name>", with the sockets and
// lock files its servers left) when it is the instance's own: the pipe root and TAVOSYS real
// directories of root or this process's account, and the directory itself a real directory
// of the instance's owner (ownerUid) or root that grants no access to other accounts, as a
// listening server demands. Anything else is left alone and said; a missing one is fine.
// Throws Error when it is the instance's own but cannot be removed.
void removeOwnPipeDirectory(const std::string& name, uid_t ownerUid) {
  const std::string dir = kmx::os::instancePipeDirectory(name);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return;
  std::string why;
  const std::string tavosys = dir.substr(0, dir.rfind('/'));
  for (const std::string& shared : {tavosys.substr(0, tavosys.rfind('/')), tavosys}) {
    struct stat s;
    if (::lstat(shared.c_str(), &s) != 0 || !S_ISDIR(s.st_mode) || (s.st_uid != 0 && s.st_uid != ::geteuid()))
      why = "\"" + shared + "\" is not a directory of root or of this account";
  }
  if (why.empty() && !S_ISDIR(st.st_mode))
    why = "it is not a directory (or is a symbolic link)";
  else if (why.empty() && st.st_uid != ownerUid && st.st_uid != 0)
    why = "it belongs to the account " + std::to_string(st.st_uid) + ", not to the instance's owner";
  else if (why.empty() && (st.st_mode & S_IRWXO) != 0)
    why = "every local account can reach it";
  if (!why.empty()) {
    fail("the pipe directory \"" + dir + "\" is not the instance's own and is left: " + why);
    return;
  }
  removeTree(dir);
}

}  // namespace

int instanceDrop(const std::string& name) {
  try {
    std::string dir = existingInstance(name);
    if (dir.empty()) return 1;
    if (refuseWhileExtenderProfile(name) != 0) return 1;
    if (instanceStop(name) != 0) return 1;
    Account owner;
    bool haveOwner = instanceOwner(dir, &owner);
    // Only a directory that holds an instance is removed.
    if (!exists(dir + "/data/PG_VERSION") || !exists(dir + "/rqlnodes.cfg")) {
      fail("\"" + dir + "\" does not look like an instance directory; nothing removed");
      return 1;
    }
    removeTree(dir);
    // The pipe directory of the instance's servers, so that a new instance of the name does
    // not meet their stale sockets.
    bool pipesLeft = false;
    try {
      removeOwnPipeDirectory(name, haveOwner ? owner.uid : ::geteuid());
    } catch (const Error& e) {
      fail(std::string(e.what()) + "; the instance \"" + name + "\" itself is removed");
      pipesLeft = true;
    }
    kmx::os::regDeleteKey(nullptr, instanceProfileKey(name));
    std::string def;
    if (readProfileText(kGlobalProfileKey, "RQLINSTDEF", &def) && def == name)
      kmx::os::regDeleteValue(nullptr, kGlobalProfileKey, "RQLINSTDEF");
    int rc = removeMadeAccount(name, haveOwner ? owner.name : std::string());
    if (pipesLeft) rc = 1;
    try {
      removeGroup(requestServerPipeGroup(name));
      removeGroup(serverSocketGroup(name));
    } catch (const Error& e) {
      fail(std::string(e.what()) + "; the instance \"" + name + "\" itself is removed");
      rc = 1;
    }
    return rc;
  } catch (const Error& e) {
    fail(e.what());
    return 1;
  }
}

int instanceList() {
  std::vector<std::string> names;
  kmx::os::RegResult r = kmx::os::regListSubkeys(nullptr, kProfilesKey, &names);
  if (r != kmx::os::RegResult::ok && r != kmx::os::RegResult::notFound) {
    fail(std::string("could not read the instance list: ") + kmx::os::regResultText(r));
    return 1;
  }
  int rc = 0;
  for (const std::string& n : names) {
    std::string dir = instanceDir(n);
    if (dir.empty()) continue;
    Account owner;
    const char* state = "missing";
    if (instanceOwner(dir, &owner)) {
      ServerState s = measureState(dir, owner);
      state = stateText(s);
      if (s == ServerState::noAccess) rc = 1;
    }
    std::printf("%-12s %-9s %s\n", n.c_str(), state, dir.c_str());
  }
  if (rc != 0) fail("no access to the state of every instance listed (\"no-access\")");
  return rc;
}

}  // namespace kmx::rql
