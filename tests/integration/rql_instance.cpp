// rql_instance.cpp: the throw-away instance of the integration tests and benchmarks.
#include "rql_instance.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

extern char** environ;

namespace kmx::rql::test {
namespace {

std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

std::string base36(unsigned long v) {
  const char* d = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string s;
  do {
    s.insert(s.begin(), d[v % 36]);
    v /= 36;
  } while (v);
  return s;
}

void removeDir(const std::string& dir) {
  if (dir.size() < 8 || dir.rfind("/tmp/", 0) != 0) return;  // only what create() made
  runCommand("/bin/rm", {"-rf", dir});
}

std::string realPath(const std::string& path) {
  char real[PATH_MAX];
  return ::realpath(path.c_str(), real) ? std::string(real) : std::string();
}

// Copies the file from (links followed) to to, replacing it, with mode.
void copyFile(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  if (!in) throw std::runtime_error("could not read " + from);
  const std::string tmp = to + ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    // Inserting an empty stream buffer sets the failure bit: an empty file is copied as such.
    if (in.peek() != std::ifstream::traits_type::eof()) out << in.rdbuf();
    if (!out.flush()) throw std::runtime_error("could not write " + tmp);
  }
  if (::chmod(tmp.c_str(), mode) != 0 || ::rename(tmp.c_str(), to.c_str()) != 0)
    throw std::runtime_error("could not place " + to + ": " + std::strerror(errno));
}

// Whether path is an ELF file, one that ldd can answer for (bind files and the like are not).
bool isElf(const std::string& path) {
  char head[4] = {};
  std::ifstream in(path, std::ios::binary);
  return in.read(head, sizeof head) && std::memcmp(head,
                                                   "\x7f"
                                                   "ELF",
                                                   4) == 0;
}

// The libraries of the build tree that files load, directly or through others (as ldd
// resolves them: through the run paths of the tree). ldd runs once for all the ELF files not
// asked about before; each file's answer is kept for the process, since the fixtures place the
// same libraries several times and ldd is slow (a loader run per file).
std::set<std::string> builtDependencies(const std::vector<std::string>& files) {
  static std::mutex lock;
  static std::map<std::string, std::vector<std::string>> known;  // file as named -> its libraries
  const std::lock_guard<std::mutex> guard(lock);
  std::vector<std::string> ask;
  for (const std::string& f : files)
    if (!known.count(f) && std::find(ask.begin(), ask.end(), f) == ask.end()) {
      if (isElf(f))
        ask.push_back(f);
      else
        known[f] = {};
    }
  if (!ask.empty()) {
    const std::string tree = realPath(KMX_BUILD_DIR);
    const CommandResult r = runCommand("/usr/bin/ldd", ask);
    // With more than one file, each file's list follows a line "file:".
    std::string current = ask.size() == 1 ? ask[0] : std::string();
    for (const std::string& f : ask) known[f] = {};
    size_t at = 0;
    for (size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = r.out.substr(at, nl - at);
      if (ask.size() > 1 && !line.empty() && line[0] != '\t' && line.back() == ':') {
        current = line.substr(0, line.size() - 1);
        continue;
      }
      const size_t arrow = line.find(" => /");
      if (arrow == std::string::npos || !known.count(current)) continue;
      const std::string path = realPath(line.substr(arrow + 4, line.rfind(" (") - arrow - 4));
      if (!tree.empty() && path.rfind(tree + "/", 0) == 0) known[current].push_back(path);
    }
  }
  std::set<std::string> deps;
  for (const std::string& f : files) deps.insert(known[f].begin(), known[f].end());
  return deps;
}

// The files of dir that pass keep, links followed.
template <class Keep>
std::vector<std::string> filesOf(const std::string& dir, Keep keep) {
  std::vector<std::string> files;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      const std::string path = dir + "/" + e->d_name;
      struct stat st;
      if (e->d_name[0] != '.' && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && keep(e->d_name, st))
        files.push_back(path);
    }
    ::closedir(d);
  }
  return files;
}

// Whether path lies in the build tree (links followed).
bool inBuildTree(const std::string& path) {
  const std::string tree = realPath(KMX_BUILD_DIR), real = realPath(path);
  return !tree.empty() && !real.empty() && real.rfind(tree + "/", 0) == 0;
}

// Makes dir with mode (0755: every account may enter it); throws when it cannot be made.
void makeDir(const std::string& dir) {
  if ((::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) || ::chmod(dir.c_str(), 0755) != 0)
    throw std::runtime_error("could not make " + dir + ": " + std::strerror(errno));
}

}  // namespace

std::string rqlProgram() { return RQL_TOOL_PATH; }

std::string ThrowAwayInstance::reachableProgram(const std::string& program) const {
  if (!created_) throw std::runtime_error("no instance to place " + program + " in");
  const std::string run = root_ + "/run", copy = run + "/bin/" + program.substr(program.rfind('/') + 1);
  struct stat st;
  if (::stat(copy.c_str(), &st) == 0) return copy;
  for (const std::string& d : {run, run + "/bin", run + "/lib"}) makeDir(d);
  for (const std::string& lib : builtDependencies({program}))
    copyFile(lib, run + "/lib/" + lib.substr(lib.rfind('/') + 1), 0644);
  copyFile(program, copy, 0755);
  return copy;
}

void ThrowAwayInstance::placeServerFiles(const std::vector<std::string>& files,
                                         const std::string& dir) const {
  if (kmxPath_.empty()) throw std::runtime_error("the instance's server has no KMXPATH of its own");
  if (dir != "lib" && dir != "bin") throw std::runtime_error("no server directory " + dir);
  for (const std::string& f : files)
    copyFile(f, kmxPath_ + "/" + dir + "/" + f.substr(f.rfind('/') + 1), dir == "bin" ? 0755 : 0644);
  for (const std::string& lib : builtDependencies(files))
    copyFile(lib, kmxPath_ + "/lib/" + lib.substr(lib.rfind('/') + 1), 0644);
}

bool feedChild(int fd, const std::string& input) {
  sigset_t pipeOnly, before;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  // A SIGPIPE pending for this thread before the write is not ours to take.
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &before);
  bool all = true;
  for (size_t done = 0; done < input.size();) {
    const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      all = false;  // EPIPE: the child has ended or closed its input
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!all && !wasPending) {
    const timespec none{0, 0};
    while (::sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return all;
}

CommandResult runCommand(const std::string& program, const std::vector<std::string>& args,
                         const std::string& asUser) {
  CommandResult r;
  struct passwd* pw = asUser.empty() ? nullptr : ::getpwnam(asUser.c_str());
  if (!asUser.empty() && !pw) throw std::runtime_error("no account " + asUser);
  // The build tree may lie where only root can enter: another account runs a copy.
  const std::string path =
      pw && inBuildTree(program) ? ThrowAwayInstance::shared().reachableProgram(program) : program;
  int outp[2], errp[2];
  if (::pipe(outp) != 0 || ::pipe(errp) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outp[1], 1);
    ::dup2(errp[1], 2);
    // Nothing else of this process reaches the child: a server it starts must not keep
    // the pipes open.
    ::close_range(3, ~0U, 0);
    if (pw) {
      if (::initgroups(pw->pw_name, pw->pw_gid) != 0 || ::setgid(pw->pw_gid) != 0 ||
          ::setuid(pw->pw_uid) != 0)
        _exit(126);
      ::setenv("USER", pw->pw_name, 1);
      ::setenv("HOME", "/", 1);
    }
    ::execve(path.c_str(), av.data(), environ);
    _exit(127);
  }
  ::close(outp[1]);
  ::close(errp[1]);
  // Standard error is small; read output first, then error.
  r.out = readAll(outp[0]);
  r.err = readAll(errp[0]);
  ::close(outp[0]);
  ::close(errp[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

CommandResult ThrowAwayInstance::rql(const std::vector<std::string>& args, const std::string& asUser) const {
  return runCommand(asUser.empty() ? rqlProgram() : reachableProgram(rqlProgram()), args, asUser);
}

void ThrowAwayInstance::create() {
  char tmpl[] = "/tmp/rqltest.XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("could not make a temporary directory");
  root_ = tmpl;
  ::chmod(root_.c_str(), 0755);
  name_ = "T" + base36(static_cast<unsigned long>(::getpid())) +
          base36(static_cast<unsigned long>(::time(nullptr)) % 1296);
  db_ = "TESTDB";
  ::setenv("RQLINSTANCE", name_.c_str(), 1);
  ::setenv("RQLREGISTRY", (root_ + "/registry").c_str(), 1);
  ::setenv("KMXPIPEROOT", (root_ + "/pipes").c_str(), 1);
  // The pipe root and TAVOSYS are shared like /tmp, made here so that servers running as
  // the owner account can make their instance's directory in them.
  for (const std::string& d : {root_ + "/pipes", root_ + "/pipes/TAVOSYS"}) {
    if (::mkdir(d.c_str(), 0700) != 0 || ::chmod(d.c_str(), 01777) != 0)
      throw std::runtime_error("could not make " + d);
  }
  ::unsetenv("RQLDBDFT");
  created_ = true;
  if (const char* origin = std::getenv("KMXPATH"); origin && *origin) {
    const std::string from = origin;
    kmxPath_ = root_ + "/kmx";
    for (const std::string& d : {kmxPath_, kmxPath_ + "/lib", kmxPath_ + "/bin"})
      if (::mkdir(d.c_str(), 0755) != 0 || ::chmod(d.c_str(), 0755) != 0)
        throw std::runtime_error("could not make " + d);
    placeServerFiles(filesOf(from + "/lib", [](const std::string& n, const struct stat&) {
      return n.size() > 3 && n.compare(n.size() - 3, 3, ".so") == 0;
    }));
    placeServerFiles(filesOf(from + "/bin", [](const std::string&,
                                               const struct stat& st) { return (st.st_mode & 0111) != 0; }),
                     "bin");
    ::setenv("KMXPATH", kmxPath_.c_str(), 1);
  }
  std::vector<std::string> args = {"instance", "create", name_, "--dir", root_ + "/inst"};
  if (::geteuid() == 0) {
    owner_ = "rqltest";
    args.push_back("--owner");
    args.push_back(owner_);
  }
  // Under CTest the run's prepared cluster (prepared_cluster.sh) is copied instead of running
  // initdb again; the instance is the same as one made afresh.
  if (const char* cluster = std::getenv("TEST_RQL_CLUSTER"); cluster && *cluster) {
    args.push_back("--cluster-from");
    args.push_back(cluster);
  }
  CommandResult r = rql(args);
  if (r.status != 0) throw std::runtime_error("rql instance create failed: " + r.err);
  // Test settings: durability is not needed for a throw-away instance.
  {
    std::string conf = instanceDir() + "/data/rql_local.conf";
    std::ofstream f(conf);
    f << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\nshared_buffers = 16MB\n"
         "max_connections = 50\nmax_prepared_transactions = 0\n";
    if (!f.flush()) throw std::runtime_error("could not write " + conf);
    ::chmod(conf.c_str(), 0644);
  }
  r = rql({"instance", "start", name_});
  if (r.status != 0) throw std::runtime_error("rql instance start failed: " + r.err);
  r = rql({"db", "create", db_});
  if (r.status != 0) throw std::runtime_error("rql db create failed: " + r.err);
}

void ThrowAwayInstance::destroy() {
  if (!created_) return;
  created_ = false;
  rql({"instance", "stop", name_});
  rql({"instance", "drop", name_});
  removeDir(root_);
}

ThrowAwayInstance& ThrowAwayInstance::shared() {
  static ThrowAwayInstance instance;
  return instance;
}

}  // namespace kmx::rql::test
