// instance_pipes_test.cpp: instances of two owner accounts on one machine share one pipe root:
// the request server kmxsrv of each listens on its pipe, and dropping one instance leaves the
// other serving.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rql_fixture.h"
#include "test_account.h"

namespace kmx::rql::test {
namespace {

ThrowAwayInstance& inst() { return ThrowAwayInstance::shared(); }

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Whether something listens on the Unix socket path.
bool listening(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return false;
  std::strcpy(a.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// An environment variable set for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (had_)
      ::setenv(name_.c_str(), old_.c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// An instance of the test's registry owned by owner, made in a directory of its own and dropped
// at the end, with one database.
class Instance {
 public:
  Instance(const std::string& name, const std::string& owner, const std::vector<std::string>& more = {})
      : name_(name), parent_(inst().root() + "/" + name) {
    std::vector<std::string> args = {"instance", "create", name_, "--dir", parent_, "--owner", owner};
    args.insert(args.end(), more.begin(), more.end());
    created_ = inst().rql(args);
  }
  ~Instance() { drop(); }
  void drop() {
    inst().rql({"instance", "stop", name_});
    inst().rql({"instance", "drop", name_});
  }
  // rql with RQLINSTANCE naming this instance.
  CommandResult rql(const std::vector<std::string>& args) const {
    EnvVar current("RQLINSTANCE", name_);
    return inst().rql(args);
  }
  const CommandResult& created() const { return created_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_, parent_;
  CommandResult created_;
};

// kmxsrv of a database of an instance, started by root (it takes the instance owner's account),
// in a working directory every account may write; ended at the end.
class Server {
 public:
  Server(const std::string& instance, const std::string& db, const std::string& work) : work_(work) {
    ::mkdir(work_.c_str(), 0700);
    ::chmod(work_.c_str(), 01777);
    const std::string err = work_ + "/stderr";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::setenv("RQLINSTANCE", instance.c_str(), 1);
      if (::chdir(work_.c_str()) != 0) _exit(126);
      const int out = ::open("/dev/null", O_WRONLY);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(e, 2);
      ::execl(KMXSRV_PATH, "kmxsrv", db.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Server() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Waits until the pipe at path answers; false (with the server's messages in *why) when the
  // server ended first.
  bool waitListening(const std::string& path, std::string* why) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!listening(path)) {
      int st = 0;
      if (pid_ <= 0 || ::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        *why = "kmxsrv ended: " + readFile(work_ + "/stderr");
        return false;
      }
      if (std::chrono::steady_clock::now() >= end) {
        *why = "kmxsrv did not listen: " + readFile(work_ + "/stderr");
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

 private:
  std::string work_;
  pid_t pid_ = -1;
};

void expectRootsShared(const std::string& dir) {
  struct stat st;
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
  EXPECT_EQ(st.st_uid, 0u) << dir;
  EXPECT_EQ(st.st_mode & 07777, 01777u) << dir;
}

// Two instances of two owners on one pipe root: root's create and start make the pipe root (when
// missing) and TAVOSYS root's, mode 1777; the request server of each instance listens on its
// pipe, and after one instance is dropped the other's server still serves, and serves again when
// restarted. The pipe root is one root made beforehand (mode 1777) or one missing in a directory
// only root may write, as /tmp/.kmxpipe is before anything ran.
TEST(InstancePipes, TwoOwnersServeOnOnePipeRootAndADropLeavesTheOther) {
  if (::geteuid() != 0 || inst().owner().empty())
    GTEST_SKIP() << "needs root to make instances of two owners";
  TestAccount second("rqlpo" + std::to_string(::getpid() % 100000));
  ASSERT_TRUE(second.made());
  std::vector<std::string> spare;
  if (const char* c = std::getenv("TEST_RQL_CLUSTER"); c && *c) spare = {"--cluster-from", c};
  // The database of each: "PIPEA" and "PIPEB" (a name has at most 8 characters).
  const auto db = [](const Instance& i) { return "PIPE" + i.name().substr(i.name().size() - 1); };
  for (const bool madeBefore : {true, false}) {
    SCOPED_TRACE(madeBefore ? "a pipe root made by root" : "a missing pipe root");
    const std::string top = inst().root() + (madeBefore ? "/made" : "/missing");
    const std::string pipeRoot = top + "/pipes", tavosys = pipeRoot + "/TAVOSYS";
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
    if (madeBefore) {
      ASSERT_EQ(::mkdir(pipeRoot.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(pipeRoot.c_str(), 01777), 0);
    }
    EnvVar pipes("KMXPIPEROOT", pipeRoot);
    const std::string base = inst().name();
    Instance a(base + "A", inst().owner(), spare), b(base + "B", second.name());
    ASSERT_EQ(a.created().status, 0) << a.created().err;
    ASSERT_EQ(b.created().status, 0) << b.created().err;
    for (const Instance* i : {&a, &b}) {
      CommandResult r = inst().rql({"instance", "start", i->name()});
      ASSERT_EQ(r.status, 0) << r.err;
      r = i->rql({"db", "create", db(*i)});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string pipeA = tavosys + "/" + a.name() + "/" + db(a);
    const std::string pipeB = tavosys + "/" + b.name() + "/" + db(b);
    std::string why;
    Server serverA(a.name(), db(a), top + "/workA");
    ASSERT_TRUE(serverA.waitListening(pipeA, &why)) << why;
    {
      Server serverB(b.name(), db(b), top + "/workB");
      ASSERT_TRUE(serverB.waitListening(pipeB, &why)) << why;
      EXPECT_TRUE(listening(pipeA));
      expectRootsShared(pipeRoot);
      expectRootsShared(tavosys);
      serverB.stop();
      b.drop();
    }
    struct stat st;
    EXPECT_NE(::lstat((tavosys + "/" + b.name()).c_str(), &st), 0) << "the dropped instance's pipes stayed";
    expectRootsShared(tavosys);
    EXPECT_TRUE(listening(pipeA));
    serverA.stop();
    Server again(a.name(), db(a), top + "/workA2");
    EXPECT_TRUE(again.waitListening(pipeA, &why)) << why;
  }
}

// Any local account may write TAVOSYS (mode 1777). An entry another account made there in the
// place of an instance's pipe directory, before that instance's servers first listen, would keep
// them from listening: root's create and start remove it, following none of its links, and make
// the directory the owner's (mode 2770, no access for other accounts). Each kind of entry in turn:
// before the create, then before a start.
TEST(InstancePipes, AnotherAccountsEntryInTheInstancesPlaceIsRemovedWithoutFollowingIt) {
  if (::geteuid() != 0 || inst().owner().empty())
    GTEST_SKIP() << "needs root and an instance owner other than root";
  TestAccount other("rqlps" + std::to_string(::getpid() % 100000));
  ASSERT_TRUE(other.made());
  const std::string top = inst().root() + "/squat";
  const std::string pipeRoot = top + "/pipes", tavosys = pipeRoot + "/TAVOSYS";
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  // What a followed link would reach: root's, and kept.
  const std::string victim = top + "/victim";
  ASSERT_EQ(::mkdir(victim.c_str(), 0755), 0);
  { std::ofstream(victim + "/keep") << "kept"; }
  // The shared directories as root's create and start leave them.
  for (const std::string& d : {pipeRoot, tavosys}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(d.c_str(), 01777), 0);
  }
  EnvVar pipes("KMXPIPEROOT", pipeRoot);
  const std::string name = inst().name() + "Q";
  const std::string place = tavosys + "/" + name;
  struct Case {
    const char* what;
    std::function<int()> make;  // run as the other account
  } cases[] = {
      {"a directory holding a file, a link to root's directory and a subdirectory",
       [&] {
         return ::mkdir(place.c_str(), 0777) == 0 && ::chmod(place.c_str(), 0777) == 0 &&
                        ::symlink(victim.c_str(), (place + "/link").c_str()) == 0 &&
                        ::mkdir((place + "/sub").c_str(), 0700) == 0 &&
                        ::symlink((victim + "/keep").c_str(), (place + "/sub/keep").c_str()) == 0 &&
                        ::close(::open((place + "/file").c_str(), O_WRONLY | O_CREAT, 0600)) == 0
                    ? 0
                    : 1;
       }},
      {"a link to root's directory", [&] { return ::symlink(victim.c_str(), place.c_str()) == 0 ? 0 : 1; }},
      {"a file", [&] { return ::close(::open(place.c_str(), O_WRONLY | O_CREAT, 0666)) == 0 ? 0 : 1; }},
  };
  std::unique_ptr<Instance> instance;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    ASSERT_EQ(runAs(other.name(), cases[i].make), 0);
    if (i == 0) {
      instance = std::make_unique<Instance>(name, inst().owner());
      ASSERT_EQ(instance->created().status, 0) << instance->created().err;
      EXPECT_TRUE(has(instance->created().err, "which the account \"" + other.name() + "\" made"))
          << instance->created().err;
    }
    const CommandResult r = inst().rql({"instance", "start", name});
    ASSERT_EQ(r.status, 0) << r.err;
    if (i > 0) {
      EXPECT_TRUE(has(r.err, "which the account \"" + other.name() + "\" made")) << r.err;
    }
    struct stat st;
    ASSERT_EQ(::lstat(place.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getpwnam(inst().owner().c_str())->pw_uid);
    EXPECT_EQ(st.st_mode & 07777, 02770u);
    EXPECT_EQ(readFile(victim + "/keep"), "kept");
    ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    if (i == 0) {
      // Its request server listens there.
      ASSERT_EQ(instance->rql({"db", "create", "PIPEQ"}).status, 0);
      std::string why;
      Server server(name, "PIPEQ", top + "/work");
      EXPECT_TRUE(server.waitListening(place + "/PIPEQ", &why)) << why;
    }
    ASSERT_EQ(inst().rql({"instance", "stop", name}).status, 0);
    if (i + 1 < std::size(cases)) {
      // Gone again before the next kind is put there (as it is before a first start): removed by
      // its owner, whose it is.
      ASSERT_EQ(runAs(inst().owner(), [&] { return std::system(("rm -rf '" + place + "'").c_str()); }), 0);
    }
  }
  // What root made is the owner's own: the drop removes it.
  instance->drop();
  struct stat st;
  EXPECT_NE(::lstat(place.c_str(), &st), 0);
}

}  // namespace
}  // namespace kmx::rql::test
