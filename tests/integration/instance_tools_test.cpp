// instance_tools_test.cpp: the instance tools kmxicrt (kmxiupdt), kmxidrop, kmxset, kmxstart,
// kmxstop and kmxilist as an administrator runs them.
//
// The administrator's road runs on an RQL instance of its own (SHOP, made and dropped with rql)
// and starts the real supervisor kmxssd on its nodes through rql_all. The tables of cases run on
// "profile-only" instances: a database manager profile and an instance directory with a node
// file, made with the registry store and files, which is all the tools read. Those use an
// installed-tree stand-in of their own ($KMXPATH with INSTANCE/) so that their kmxidir is theirs.
// Every registry effect is read back with rqlreg, every file with its bytes; nothing waits a
// fixed time.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "machine.h"
#include "registry.h"
#include "rql_fixture.h"
#include "test_account.h"

namespace kmx::rql::test {
namespace {

using namespace std::chrono_literals;

// The database server and the supervisors run programs of $KMXPATH: the test environment copies
// the build's bin/ and lib/ where the instance owner can read them and points KMXPATH there.
[[maybe_unused]] const bool kKmxPathSet = (::setenv("KMXPATH", TOOLS_KMXPATH, 1), true);

// A tool may end before it reads the input a test feeds it (it refused its arguments): the write
// then fails with EPIPE, which the test ignores, instead of ending the test program.
[[maybe_unused]] const bool kNoSigpipe = (::signal(SIGPIPE, SIG_IGN), true);

ThrowAwayInstance& inst() { return ThrowAwayInstance::shared(); }

const char kRqlProfiles[] = "SOFTWARE\\KTX\\RQL\\PROFILES\\";
const char kKmxProfiles[] = "SOFTWARE\\KTX\\RQL Extenders\\PROFILES\\";
const char kKmxGlobal[] = "SOFTWARE\\KTX\\RQL Extenders\\GLOBAL_PROFILE";

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

std::string bin(const std::string& program) { return inst().serverKmxPath() + "/bin/" + program; }

std::string fileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "<missing>";
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file of a process in /proc ("cmdline", "environ": NUL after NUL); empty when the process is
// gone, also when it ends while it is read (the read then fails with ESRCH: on a busy machine
// processes come and go under the walk).
std::string procText(const std::string& pid, const char* file) {
  const int fd = ::open(("/proc/" + pid + "/" + file).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      text.clear();
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The argument vector of a process; empty when it is gone.
std::vector<std::string> procArgs(const std::string& pid) {
  const std::string text = procText(pid, "cmdline");
  std::vector<std::string> args;
  for (size_t p = 0, z; (z = text.find('\0', p)) != std::string::npos; p = z + 1)
    args.push_back(text.substr(p, z - p));
  return args;
}

// The program file a process runs; empty when it cannot be told.
std::string procProgram(const std::string& pid) {
  char exe[PATH_MAX] = {};
  const ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), exe, sizeof exe - 1);
  return n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
}

// Calls visit(pid, argument vector) for every process /proc lists.
template <class Visit>
void forEachProcess(Visit visit) {
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (struct dirent* e = ::readdir(d))
    if (std::atoi(e->d_name) > 0) visit(std::string(e->d_name), procArgs(e->d_name));
  ::closedir(d);
}

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The names in a directory.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

template <typename Cond>
bool waitFor(Cond cond, std::chrono::seconds limit = 90s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(50ms);
  }
}

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs program (a path, or a name of $KMXPATH/bin) with args, input on its standard input, with
// this process's environment; as the account nobody when asNobody. argv0 names it (kmxiupdt).
ToolRun runTool(const std::string& program, const std::vector<std::string>& args,
                const std::string& input = "", bool asNobody = false, const std::string& argv0 = "") {
  const std::string path = program.find('/') == std::string::npos ? bin(program) : program;
  // Everything the child needs is made before the fork: tests run tools from several threads.
  std::vector<std::string> all = {argv0.empty() ? path : argv0};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      _exit(120);
    ::execv(path.c_str(), argv.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ToolRun r;
  // Both streams are read while the input is written, so that no pipe fills while another
  // waits; a tool that ends before it read its input (a refused name) ends the feeding.
  std::thread errReader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<size_t>(n));
  });
  std::thread feeder([&] {
    feedChild(in[1], input);
    ::close(in[1]);
  });
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  feeder.join();
  errReader.join();
  ::close(out[0]);
  ::close(err[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// A registry value read back with rqlreg ("<absent>" when it is not there).
std::string regGet(const std::string& key, const std::string& name) {
  ToolRun r = runTool("rqlreg", {"get", key, name});
  if (r.status != 0) return "<absent>";
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

bool keyExists(const std::string& key) { return runTool("rqlreg", {"list", key}).status == 0; }

// Everything below the registry root and a few files, as text: what a refused run must leave.
std::string snapshot(const std::vector<std::string>& files) {
  std::string s = runTool("/usr/bin/find", {kmx::os::registryRoot(), "-printf", "%p %s\n"}).out;
  for (const auto& f : files) s += f + ":" + fileText(f) + "\n";
  return s;
}

// Points an environment variable elsewhere for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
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

// ---- profile-only instances -------------------------------------------------------------------

class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    top_ = inst().root() + "/tools" + std::to_string(++n);
    kmx_ = top_ + "/kmx";
    for (const std::string& d : {top_, top_ + "/inst", kmx_, kmx_ + "/INSTANCE"})
      ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
    kmxPath_ = std::make_unique<EnvVar>("KMXPATH", kmx_.c_str());
    path_ = std::make_unique<EnvVar>(
        "PATH",
        (inst().serverKmxPath() + "/bin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""))
            .c_str());
    // The tools admit root and the administrators' group alone, named by a setting only root
    // can change: another account cannot make itself one for the test.
    if (!kmx::os::isAdministrator()) GTEST_SKIP() << "needs root or a member of the administrators' group";
  }

  // A database manager profile for name and its instance directory with data/ and a node file.
  void makeInstance(const std::string& name, const std::string& nodeText = "") {
    const std::string dir = top_ + "/inst/" + name;
    ASSERT_EQ(kmx::os::regSetValue(nullptr, kRqlProfiles + name, "RQLINSTPROF",
                                   top_ + "/inst" + std::string(1, '\0')),
              kmx::os::RegResult::ok);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir + "/data").c_str(), 0700), 0);
    writeFile(dir + "/rqlnodes.cfg", nodeText.empty() ? "0 " + hostName() + " 0\n" : nodeText);
  }
  std::string instDir(const std::string& name) const { return top_ + "/inst/" + name; }
  std::string idir() const { return kmx_ + "/INSTANCE/kmxidir"; }
  // Creates the extender instance name with kmxicrt; its result.
  ToolRun create(const std::string& name, const std::string& range = "-r:47100,47110") {
    return runTool("kmxicrt", {name, "-q:" + top_ + "/data", range}, "y\n");
  }

  std::string top_, kmx_;
  std::unique_ptr<EnvVar> kmxPath_, path_;
};

TEST_F(Tools, CreationRecordsTheInstanceAndUpdateRewritesIt) {
  makeInstance("CRT");
  writeFile(instDir("CRT") + "/rqlrah.env", "RQLINSTANCE=OTHER\nFOO=bar=baz\n");
  ToolRun r = create("crt");  // matched with the profile case-blind, kept in its spelling
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "KMX0222I: Do you wish to create an instance for the ZEP Extenders? (y/n)"
            "KMX0238I: Creating the CRT instance . . .\n");
  EXPECT_EQ(r.err, "KMX0220I: Done.\n");
  const std::string key = kKmxProfiles + std::string("CRT");
  EXPECT_EQ(regGet(key, "RQLMMDATAPATH"), top_ + "/data");
  EXPECT_EQ(regGet(key, "KMXPORTRANGE"), "47100,47110");
  EXPECT_EQ(regGet(key, "KMXINSTPROF"), instDir("CRT") + "/kmx");
  struct stat st;
  ASSERT_EQ(::stat((instDir("CRT") + "/kmx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The redistribution's directory, where its logs are.
  ASSERT_EQ(::stat((instDir("CRT") + "/kmx/redist").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(fileText(idir()), "CRT ZEP (PXN) 7.1\n");
  const std::string env = "RQLINSTANCE=CRT\nFOO=bar=baz\nRQLMMINSTOWNER=" + hostName() + "\n";
  EXPECT_EQ(fileText(instDir("CRT") + "/rqlrah.env"), env);

  // A second creation finds the directory and changes nothing.
  const std::string before = snapshot({idir(), instDir("CRT") + "/rqlrah.env"});
  r = create("CRT");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.err, "KMX0221W: CRT instance already exists.")) << r.err;
  EXPECT_EQ(snapshot({idir(), instDir("CRT") + "/rqlrah.env"}), before);

  // The update appends a line and rewrites the values; the environment file stays byte for byte.
  r = runTool("kmxicrt", {"CRT", "-q:/srv/other", "-r:47200,47210"}, "", false, "kmxiupdt");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "KMX0232I: Updating the CRT instance . . .\n");
  EXPECT_EQ(fileText(idir()), "CRT ZEP (PXN) 7.1\nCRT ZEP (PXN) 7.1\n");
  EXPECT_EQ(regGet(key, "RQLMMDATAPATH"), "/srv/other");
  EXPECT_EQ(regGet(key, "KMXPORTRANGE"), "47200,47210");
  EXPECT_EQ(fileText(instDir("CRT") + "/rqlrah.env"), env);

  // An update without -q keeps the data path; one as its usage line shows keeps both values.
  r = runTool("kmxicrt", {"CRT", "-r:47300,47310"}, "", false, "kmxiupdt");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(regGet(key, "RQLMMDATAPATH"), "/srv/other");
  EXPECT_EQ(regGet(key, "KMXPORTRANGE"), "47300,47310");
  r = runTool("kmxicrt", {"CRT"}, "", false, "kmxiupdt");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "KMX0220I: Done.\n");
  EXPECT_EQ(regGet(key, "RQLMMDATAPATH"), "/srv/other");
  EXPECT_EQ(regGet(key, "KMXPORTRANGE"), "47300,47310");
  // Each update appended a line; the list shows the instance once.
  EXPECT_EQ(runTool("kmxilist", {}).out,
            "\n Installed instances\n -------------------------  -----------------------------------\n"
            " CRT                        ZEP (PXN) 7.1\n\n");
  // The directory of the supervisor's records of the instance, beside kmxidir.
  struct stat records;
  EXPECT_EQ(::stat((kmx_ + "/INSTANCE/CRT").c_str(), &records), 0);
  EXPECT_TRUE(S_ISDIR(records.st_mode));
}

// An update changes an instance that exists and keeps what it is not given: one never created,
// or one that has no stored data path or port range and is given none, is refused, naming what
// is missing, and nothing changes. A profile alone (as an earlier update left) is no instance:
// kmxicrt makes it, and an update given both values completes it.
TEST_F(Tools, UpdateOfAnInstanceThatIsNotThereChangesNothing) {
  makeInstance("SWB");
  const std::string key = kKmxProfiles + std::string("SWB");
  const std::vector<std::string> files = {idir(), instDir("SWB") + "/rqlrah.env", instDir("SWB") + "/kmx",
                                          kmx_ + "/INSTANCE/SWB"};
  auto update = [](const std::vector<std::string>& args) {
    return runTool("kmxicrt", args, "", false, "kmxiupdt");
  };
  std::string before = snapshot(files);
  // A name the RQL registry does not know: no RQL instance, said so.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"NORQL"}, {"NORQL", "-q:/d", "-r:47100,47110"}}) {
    ToolRun none = update(args);
    EXPECT_EQ(none.status, 3);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err,
              "kmxiupdt: the RQL instance 'NORQL' does not exist (rql instance create makes it); nothing was "
              "changed\n");
  }
  EXPECT_EQ(snapshot(files), before);
  EXPECT_FALSE(keyExists(kKmxProfiles + std::string("NORQL")));
  ToolRun r = update({"SWB"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(
      r.err,
      "kmxiupdt: the extender instance 'SWB' has not been created: create it with kmxicrt SWB -q:datapath "
      "-r:base_port,end_port; nothing was changed\n");
  EXPECT_EQ(update({"SWB", "-q:/d", "-r:47100,47110"}).status, 4);
  EXPECT_EQ(snapshot(files), before);
  EXPECT_FALSE(keyExists(key));

  // The half instance an update used to leave: a profile with KMXINSTPROF alone.
  ASSERT_EQ(kmx::os::regSetValue(nullptr, key, "KMXINSTPROF", instDir("SWB") + "/kmx"),
            kmx::os::RegResult::ok);
  before = snapshot(files);
  const struct {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> named;
  } refused[] = {
      {{"SWB"}, 256 - 32, {"-q:datapath", "-r:base_port,end_port"}},
      {{"SWB", "-q:/d"}, 256 - 35, {"-r:base_port,end_port"}},
      {{"SWB", "-r:47100,47110"}, 256 - 32, {"-q:datapath"}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args.size());
    r = update(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const std::string& n : c.named)
      EXPECT_TRUE(has(r.err, "give it with " + n + "; nothing was changed")) << r.err;
    EXPECT_FALSE(has(r.err, "KMX0220I")) << r.err;
    EXPECT_EQ(snapshot(files), before);
  }
  // kmxicrt does not take the profile for an instance.
  r = create("SWB");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "KMX0220I: Done.\n");
  EXPECT_EQ(fileText(idir()), "SWB ZEP (PXN) 7.1\n");
  // Now an update as its usage line shows keeps both stored values.
  r = update({"SWB"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(regGet(key, "RQLMMDATAPATH"), top_ + "/data");
  EXPECT_EQ(regGet(key, "KMXPORTRANGE"), "47100,47110");
}

TEST_F(Tools, InstallerRunsTouchNeitherRegistryNorEnvironmentFile) {
  makeInstance("INS");
  const std::string regBefore = snapshot({instDir("INS") + "/rqlrah.env"});
  ToolRun r = runTool("kmxicrt", {"INS", "INSTALL"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "KMX0238I: Creating the INS instance . . .\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(exists(instDir("INS") + "/kmx"));
  EXPECT_EQ(fileText(idir()), "INS ZEP (PXN) 7.1\n");
  EXPECT_EQ(snapshot({instDir("INS") + "/rqlrah.env"}), regBefore);
}

TEST_F(Tools, CreationCasesThatChangeNothing) {
  makeInstance("CASE");
  const std::string files[] = {idir(), instDir("CASE") + "/rqlrah.env", instDir("CASE") + "/kmx"};
  struct Case {
    const char* label;
    std::vector<std::string> args;
    const char* input;
    int status;
    std::string out;
    const char* err;
  } cases[] = {
      {"no argument",
       {},
       "",
       0,
       "KMX0407I: Usage: kmxicrt instance_name\n" + std::string(24, ' ') + " [-q:datapath (ZEP)]\n" +
           std::string(24, ' ') + " [-r:base_port,end_port (ZEP)]\n",
       ""},
      {"unknown word", {"CASE", "extra"}, "", 1, "KMX0407I", ""},
      {"unknown option", {"CASE", "-q:/d", "-r:47100,47110", "-Z"}, "y\n", 1, "KMX0407I", ""},
      {"help after the name", {"CASE", "--help"}, "", 0, "KMX0407I", ""},
      {"help", {"--help"}, "", 0, "KMX0407I", ""},
      {"no end port", {"CASE", "-q:/d", "-r:5000"}, "y\n", 256 - 34, "", "KMX0412E: Invalid end port\n"},
      {"start port 0", {"CASE", "-q:/d", "-r:0,10"}, "y\n", 256 - 33, "", "KMX0411E: Invalid base port\n"},
      {"end below start", {"CASE", "-q:/d", "-r:20,10"}, "y\n", 256 - 34, "", "KMX0412E"},
      {"end above the highest port", {"CASE", "-q:/d", "-r:65530,99999"}, "y\n", 256 - 34, "", "KMX0412E"},
      {"no range",
       {"CASE", "-q:/d"},
       "y\n",
       256 - 35,
       "KMX0407I",
       "kmxicrt: the port range -r:base_port,end_port is required to create an instance\n"},
      {"ftp port in range",
       {"CASE", "-q:/d", "-r:20,25"},
       "y\n",
       256 - 36,
       "",
       "KMX0450W: One or more of the specified ZEP Extender ports are already in use.\n"},
      {"answer n", {"CASE", "-q:/d", "-r:47100,47110"}, "n\n", 0, "KMX0222I", ""},
      {"no data path",
       {"CASE", "-r:47100,47110"},
       "y\n",
       256 - 32,
       "KMX0222I",
       "KMX0449W: -q:datapath is required for ZEP Extender instance creation.\n"},
      {"no profile",
       {"NOPROF", "-q:/d", "-r:47100,47110"},
       "y\n",
       3,
       "",
       "kmxicrt: the RQL instance 'NOPROF' does not exist (rql instance create makes it); nothing was "
       "changed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string before = snapshot({files[0], files[1], files[2]});
    ToolRun r = runTool("kmxicrt", c.args, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(has(r.out, c.out)) << r.out;
    EXPECT_TRUE(has(r.err, c.err)) << r.err;
    EXPECT_EQ(snapshot({files[0], files[1], files[2]}), before);
  }
  const std::string before = snapshot({files[0], files[1]});
  ToolRun r = runTool("kmxicrt", {}, "", false, "kmxiupdt");
  EXPECT_EQ(r.out, "KMX0445I: Usage: kmxiupdt instance_name\n");
  // Not an administrator: -37 and the one line that says so.
  r = runTool("kmxicrt", {"CASE", "-q:/d", "-r:47100,47110"}, "y\n", true);
  EXPECT_EQ(r.status, 256 - 37) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(has(r.err, "KMX0417E") && std::count(r.err.begin(), r.err.end(), '\n') == 1) << r.err;
  {
    EnvVar none("KMXPATH", nullptr);
    r = runTool("kmxicrt", {"CASE", "-q:/d", "-r:47100,47110"}, "y\n");
    EXPECT_EQ(r.status, 256 - 30);
    EXPECT_TRUE(has(r.err, "KMX0413E")) << r.err;
  }
  EXPECT_EQ(snapshot({files[0], files[1]}), before);
}

TEST_F(Tools, FailedWritesAreReportedAndUndone) {
  // kmxidir that cannot be opened: KMX0421E, -22, the extender directory removed again.
  makeInstance("NOIDIR");
  ASSERT_EQ(::mkdir(idir().c_str(), 0755), 0);
  ToolRun r = create("NOIDIR");
  EXPECT_EQ(r.status, 256 - 22);
  EXPECT_TRUE(has(r.err, "KMX0421E: Unable to open file: '" + idir() + "'")) << r.err;
  EXPECT_FALSE(exists(instDir("NOIDIR") + "/kmx"));
  EXPECT_FALSE(keyExists(kKmxProfiles + std::string("NOIDIR")));
  // An update ends with the installation's result too (it undoes nothing).
  ASSERT_EQ(kmx::os::regSetValue(nullptr, kKmxProfiles + std::string("NOIDIR"), "KMXINSTPROF", "/x"),
            kmx::os::RegResult::ok);
  r = runTool("kmxicrt", {"NOIDIR", "-q:/d", "-r:47100,47110"}, "", false, "kmxiupdt");
  EXPECT_EQ(r.status, 256 - 22);
  EXPECT_TRUE(has(r.err, "KMX0421E")) << r.err;
  ASSERT_EQ(::rmdir(idir().c_str()), 0);

  // An environment file of more than 1000 entries is not rewritten; the run fails and is undone.
  makeInstance("BIGENV");
  std::string big;
  for (int i = 0; i < 1001; ++i) big += "V" + std::to_string(i) + "=x\n";
  writeFile(instDir("BIGENV") + "/rqlrah.env", big);
  r = create("BIGENV");
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(has(r.err, "KMX0422E: Unable to write to file: '" + instDir("BIGENV") + "/rqlrah.env'"))
      << r.err;
  EXPECT_FALSE(has(r.err, "KMX0220I")) << r.err;
  EXPECT_EQ(fileText(instDir("BIGENV") + "/rqlrah.env"), big);
  EXPECT_FALSE(exists(instDir("BIGENV") + "/kmx"));
  // The line it added to kmxidir is taken back: the list does not show it.
  EXPECT_FALSE(has(fileText(idir()), "BIGENV")) << fileText(idir());
  EXPECT_FALSE(has(runTool("kmxilist", {}).out, "BIGENV"));
}

TEST_F(Tools, DropRemovesLinesDirectoriesAndProfile) {
  makeInstance("A");
  ASSERT_EQ(create("A").status, 0);
  writeFile(idir(),
            "KMX-INSTANCE-DIRECTORY\nA ZEP (PXN) 7.1\nB ZEP (PXN) 7.1\na zep (PXN) 7.1\nA TXE x 1.0\n");
  ASSERT_EQ(::mkdir((instDir("A") + "/kmx/trace").c_str(), 0755), 0);
  ToolRun r = runTool("kmxidrop", {"-v", "A", "extra"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "KMX0245I: Removing the instance . . .\nKMX0246I: Instance 'A' has been dropped.\n");
  EXPECT_TRUE(has(r.out, "instance name = A\n")) << r.out;
  EXPECT_TRUE(has(r.out, "tracedir      = " + instDir("A") + "/kmx/trace\n")) << r.out;
  EXPECT_TRUE(has(r.out,
                  "removing kmxidir entry\nremoving TRACE directory\nremoving VEXO directory\n"
                  "removing REDIST directory\nremoving KMX directory\n"))
      << r.out;
  EXPECT_EQ(fileText(idir()), "KMX-INSTANCE-DIRECTORY\nB ZEP (PXN) 7.1\nA TXE x 1.0\n");
  EXPECT_FALSE(exists(instDir("A") + "/kmx"));
  EXPECT_FALSE(exists(idir() + ".tmp"));
  EXPECT_FALSE(keyExists(kKmxProfiles + std::string("A")));

  // Never created: KMX0242W, kmxidir byte for byte, the profile still deleted.
  makeInstance("NEVER");
  ASSERT_EQ(kmx::os::regSetValue(nullptr, kKmxProfiles + std::string("NEVER"), "RQLMMTEMP", "/t"),
            kmx::os::RegResult::ok);
  const std::string idirBefore = fileText(idir());
  r = runTool("kmxidrop", {"NEVER"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "KMX0242W: Instance 'NEVER' has not been installed.  Nothing to drop.\n");
  EXPECT_EQ(fileText(idir()), idirBefore);
  EXPECT_FALSE(keyExists(kKmxProfiles + std::string("NEVER")));

  // What the instance's runs wrote goes with it: the redistribution's logs, trace and catalog
  // directories, the supervisor's records. A file it did not make stays, and the directory
  // that holds it is named; the drop is still reported.
  makeInstance("FULL");
  ASSERT_EQ(create("FULL").status, 0);
  writeFile(instDir("FULL") + "/kmx/keep", "x");
  writeFile(instDir("FULL") + "/kmx/redist/redist.log", "a log\n");
  ASSERT_EQ(::mkdir((instDir("FULL") + "/kmx/vexo").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((instDir("FULL") + "/kmx/vexo/NODE0000").c_str(), 0755), 0);
  writeFile(instDir("FULL") + "/kmx/vexo/NODE0000/cat", "c");
  // A link below them is removed, never followed.
  writeFile(top_ + "/outside", "o");
  ASSERT_EQ(::symlink((top_ + "/outside").c_str(), (instDir("FULL") + "/kmx/redist/link").c_str()), 0);
  const std::string records = kmx_ + "/INSTANCE/FULL";
  writeFile(records + "/kmxssd.set", "OLDDB 1\n");
  ASSERT_EQ(::mkdir((records + "/trace").c_str(), 0755), 0);
  writeFile(records + "/trace/OLDDB.trc", "t");
  r = runTool("kmxidrop", {"FULL"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.err, "KMX0246I")) << r.err;
  EXPECT_TRUE(has(r.err, "kmxidrop: the directory '" + instDir("FULL") +
                             "/kmx' was left: it holds 'keep', which kmxidrop did not make\n"))
      << r.err;
  EXPECT_EQ(fileText(instDir("FULL") + "/kmx/keep"), "x");
  EXPECT_FALSE(exists(instDir("FULL") + "/kmx/redist"));
  EXPECT_FALSE(exists(instDir("FULL") + "/kmx/vexo"));
  EXPECT_FALSE(exists(records));
  EXPECT_EQ(fileText(top_ + "/outside"), "o");
  // The leftover is no instance: creating it again makes it.
  r = create("FULL");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "KMX0220I: Done.\n");
  EXPECT_TRUE(has(fileText(idir()), "FULL ZEP (PXN) 7.1\n"));

  // A host that cannot be reached: the message on standard output without a line end, and 1.
  makeInstance("FAR", "0 no-such-machine-anywhere 0\n");
  ASSERT_EQ(kmx::os::regSetValue(nullptr, kKmxProfiles + std::string("FAR"), "X", "1"),
            kmx::os::RegResult::ok);
  r = runTool("kmxidrop", {"FAR"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "unable to delete registry keys on all nodes for instance FAR");

  // An RQL instance dropped by hand: this machine's extender profile still goes.
  ASSERT_EQ(kmx::os::regSetValue(nullptr, kKmxProfiles + std::string("GONE"), "X", "1"),
            kmx::os::RegResult::ok);
  r = runTool("kmxidrop", {"GONE"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.err, "KMX0242W")) << r.err;
  EXPECT_FALSE(keyExists(kKmxProfiles + std::string("GONE")));

  r = runTool("kmxidrop", {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "KMX0423I: Usage: kmxidrop instance_name\n");
}

// Runs program of the installed copy as account with KMXADMGROUP set to group in its
// environment; its exit status and what it wrote on standard output and error.
ToolRun runToolAs(const std::string& account, const std::string& group, const std::string& program,
                  const std::vector<std::string>& args) {
  const std::string path = bin(program);
  std::vector<std::string> all = {path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  ToolRun r;
  r.status = runAsCollecting(
      account,
      [&](int fd) {
        ::setenv("KMXADMGROUP", group.c_str(), 1);
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execv(path.c_str(), argv.data());
        return 127;
      },
      &r.out);
  return r;
}

// The administrators' group is never the one the caller's environment names: an ordinary
// account that names its own group is refused in one line (-37) and nothing is dropped. Only
// a setting of the installed tree that root alone can change names another group.
TEST_F(Tools, AdministratorGroupComesFromRootsSettingNeverFromTheCaller) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an account";
  makeInstance("ADM");
  ASSERT_EQ(create("ADM").status, 0);
  const TestAccount user("k64b" + std::to_string(::getpid() % 100000));
  ASSERT_TRUE(user.made());
  struct passwd* pw = ::getpwnam(user.name().c_str());
  ASSERT_NE(pw, nullptr);
  struct group* g = ::getgrgid(pw->pw_gid);
  ASSERT_NE(g, nullptr);
  const std::string own = g->gr_name;
  const std::string before = snapshot({idir()});
  const std::string refused =
      "KMX0417E: This program must be executed by a user with Administrator authority. Unable to continue.\n";

  const std::pair<const char*, std::vector<std::string>> runs[] = {
      {"kmxidrop", {"ADM"}}, {"kmxidrop", {"-v", "ADM"}}, {"kmxicrt", {"ADM2", "-q:/d", "-r:47100,47110"}}};
  for (const auto& [tool, args] : runs) {
    SCOPED_TRACE(tool);
    ToolRun r = runToolAs(user.name(), own, tool, args);
    EXPECT_EQ(r.status, 256 - 37);
    EXPECT_EQ(r.out, refused);
  }
  EXPECT_EQ(snapshot({idir()}), before);
  EXPECT_TRUE(exists(instDir("ADM") + "/kmx"));

  // The setting of the installed tree, root's: its group admits the account. Owned by the
  // account, it names nothing and the default stands.
  const std::string cfg = inst().serverKmxPath() + "/cfg", setting = cfg + "/kmxadmgroup";
  ASSERT_EQ(::mkdir(cfg.c_str(), 0755), 0);
  struct RemoveSetting {
    std::string dir;
    ~RemoveSetting() { runCommand("/bin/rm", {"-rf", dir}); }
  } removeSetting{cfg};
  writeFile(setting, own + "\n");
  ASSERT_EQ(::chmod(setting.c_str(), 0644), 0);
  ToolRun admitted = runToolAs(user.name(), "kmx_no_such_group", "kmxidrop", {"NOSUCH"});
  EXPECT_NE(admitted.status, 256 - 37);
  EXPECT_FALSE(has(admitted.out, "KMX0417E")) << admitted.out;
  ASSERT_EQ(::chown(setting.c_str(), pw->pw_uid, pw->pw_gid), 0);
  ToolRun ignored = runToolAs(user.name(), own, "kmxidrop", {"ADM"});
  EXPECT_EQ(ignored.status, 256 - 37);
  EXPECT_EQ(ignored.out, refused);
  EXPECT_TRUE(exists(instDir("ADM") + "/kmx"));
}

TEST_F(Tools, ProfileVariablesAreShownSetAndDeleted) {
  makeInstance("VARS");
  makeInstance("DEFI");
  ASSERT_EQ(create("VARS").status, 0);
  ASSERT_EQ(create("DEFI").status, 0);
  const std::string vars = kKmxProfiles + std::string("VARS"), defi = kKmxProfiles + std::string("DEFI");
  ASSERT_EQ(kmx::os::regSetValue(nullptr, kKmxGlobal, "KMXINSTDEF", std::string("DEFI\0", 5)),
            kmx::os::RegResult::ok);
  EnvVar cur("RQLINSTANCE", "VARS");

  ToolRun r = runTool("kmxset", {"rqlmmtemp=" + top_ + "/tmp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n");
  EXPECT_EQ(regGet(vars, "RQLMMTEMP"), top_ + "/tmp");
  r = runTool("kmxset", {"-i", "vars", "RQLMMTEMP"});
  EXPECT_EQ(r.out, "\nRQLMMTEMP=" + top_ + "/tmp\n");

  r = runTool("kmxset", {"RQLIMAGEPATH", "-null"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(regGet(vars, "RQLIMAGEPATH"), "NULL");
  r = runTool("kmxset", {"RQLIMAGEPATH="});  // deletes
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(regGet(vars, "RQLIMAGEPATH"), "<absent>");
  EXPECT_EQ(runTool("kmxset", {"RQLIMAGEPATH="}).status, 0);  // absent already

  r = runTool("kmxset", {"NOTAVAR=1"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "KMX0467E: NOTAVAR is not a valid RQL Extender variable.\n");

  // A variable at both levels: -all shows both, otherwise the global value wins.
  ASSERT_EQ(kmx::os::regSetValue(nullptr, kKmxGlobal, "RQLMMTEMP", std::string("/global\0", 8)),
            kmx::os::RegResult::ok);
  r = runTool("kmxset", {"RQLMMTEMP", "-all"});
  EXPECT_EQ(r.out, "\n[i] RQLMMTEMP=" + top_ + "/tmp\n[g] RQLMMTEMP=/global\n");
  r = runTool("kmxset", {"RQLMMTEMP"});
  EXPECT_EQ(r.out, "\nRQLMMTEMP=/global\n");
  // Absent everywhere: KMX0427E; with -all nothing.
  r = runTool("kmxset", {"RQLVIDEOPLAYER"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "KMX0427E: The variable 'RQLVIDEOPLAYER' was not set in the profile registry\n");
  r = runTool("kmxset", {"RQLVIDEOPLAYER", "-all"});
  EXPECT_EQ(r.out + r.err, "\n");

  // No arguments: the values of the instance KMXINSTDEF names.
  r = runTool("kmxset", {});
  EXPECT_EQ(r.out, "\nKMXINSTPROF=" + instDir("DEFI") +
                       "/kmx\nKMXPORTRANGE=47100,47110\nRQLMMDATAPATH=" + top_ + "/data\n");
  r = runTool("kmxset", {"-l"});
  EXPECT_TRUE(has(r.out, "\nDEFI\n") && has(r.out, "\nVARS\n")) << r.out;
  r = runTool("kmxset", {"-lr"});
  EXPECT_EQ(r.out,
            "\nRQLIMAGEPATH\nRQLAUDIOPATH\nRQLVIDEOPATH\nRQLIMAGESTORE\nRQLAUDIOSTORE\nRQLVIDEOSTORE\n"
            "RQLIMAGEEXPORT\nRQLAUDIOEXPORT\nRQLVIDEOEXPORT\nRQLIMAGETEMP\nRQLAUDIOTEMP\nRQLVIDEOTEMP\n"
            "RQLMMPATH\nRQLMMSTORE\nRQLMMEXPORT\nRQLMMTEMP\nRQLIMAGEBROWSER\nRQLAUDIOPLAYER\nRQLVIDEOPLAYER\n"
            "KMXPORTRANGE\nKMXINSTPROF\nRQLMMDATAPATH\n");
  r = runTool("kmxset", {"-i", "NOSUCH", "RQLMMTEMP"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "KMX0468E: The instance profile 'NOSUCH' is not defined.\n");
  r = runTool("kmxset", {"-q"});
  EXPECT_TRUE(has(r.err, "'-q'")) << r.err;
  {
    EnvVar none("RQLINSTANCE", nullptr);
    r = runTool("kmxset", {"-lr"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "KMX0425E: Unable to resolve default instance name\n");
  }
  r = runTool("kmxset", {"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.out,
      "\n\n   kmxset displays, sets, or removes KMX profile\n   variables\n\n   kmxset [[variable=value]]\n"
      "          [-g|-i instance]\n          [-all] [-null]\n          [-l|-lr] [-?|-h]\n\n"
      "Cause:  The command options are:\n\n    -g  Access the global profile variables.\n"
      "    -i  Specifies the instance profile to \n        use instead of the current or default. \n"
      "    -l  Lists all instance profiles. \n    -lr Lists all supported registry variables. \n"
      "    -?  Displays the command help message. \n    -h  Same as -? option. \n\n"
      "    -all  Displays all occurrences of the local \n          environment variables as defined in: \n"
      "            The default instance level registry \n            The instance level registry, \n"
      "              denoted by [i] and \n            The global level registry, \n"
      "              denoted by [g] \n\n    -null Sets the variables value to null at \n"
      "          the specified registry level to prevent \n"
      "          looking up the value in the next registry \n"
      "          level as defined in the variable value \n          search order. \n\n    Notes: \n"
      "      kmxset with no variable name displays all \n             defined variables. \n"
      "      kmxset <variable> displays <variable>'s \n             value. \n"
      "      kmxset <variable>= (nothing)   deletes \n             the <variable>. \n"
      "      kmxset <variable>=<value>   modifies \n             the <variable>'s value. \n"
      "      kmxset <variable> -null   sets \n             <variable>'s value to NULL. \n"
      "      kmxset <variable> -all   displays all \n             defined <variable>'s values. \n"
      "      kmxset -all   displays all defined \n             variables in all registry levels \n\n");
  ASSERT_EQ(kmx::os::regDeleteKey(nullptr, kKmxGlobal), kmx::os::RegResult::ok);
}

// A fresh installation has no global level yet: it is an empty level, the current instance is
// the default one, and -g makes the global level with its first value.
TEST_F(Tools, ProfileVariablesWithoutAGlobalLevel) {
  kmx::os::regDeleteKey(nullptr, kKmxGlobal);
  ASSERT_FALSE(keyExists(kKmxGlobal));
  makeInstance("FRESH");
  ASSERT_EQ(create("FRESH").status, 0);
  EnvVar cur("RQLINSTANCE", "FRESH");
  const std::string values =
      "KMXINSTPROF=" + instDir("FRESH") + "/kmx\nKMXPORTRANGE=47100,47110\nRQLMMDATAPATH=" + top_ + "/data\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{}, "\n" + values},
      {{"RQLMMDATAPATH"}, "\nRQLMMDATAPATH=" + top_ + "/data\n"},
      {{"RQLMMDATAPATH", "-all"}, "\n[i] RQLMMDATAPATH=" + top_ + "/data\n"},
      {{"-all"},
       "\n[i] KMXINSTPROF=" + instDir("FRESH") +
           "/kmx\n[i] KMXPORTRANGE=47100,47110\n[i] RQLMMDATAPATH=" + top_ + "/data\n"},
  };
  for (const Case& c : cases) {
    ToolRun r = runTool("kmxset", c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, c.out) << (c.args.empty() ? "" : c.args[0]);
  }
  ToolRun r = runTool("kmxset", {"-g", "RQLMMTEMP=/g"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(regGet(kKmxGlobal, "RQLMMTEMP"), "/g");
  EXPECT_EQ(regGet(kKmxProfiles + std::string("FRESH"), "RQLMMTEMP"), "<absent>");
  EXPECT_EQ(runTool("kmxset", {"RQLMMTEMP", "-all"}).out, "\n[g] RQLMMTEMP=/g\n");
  ASSERT_EQ(kmx::os::regDeleteKey(nullptr, kKmxGlobal), kmx::os::RegResult::ok);
}

TEST_F(Tools, ListShowsEachLineOfTheInstanceDirectoryFile) {
  const std::string heading =
      "\n Installed instances\n -------------------------  -----------------------------------\n";
  struct Case {
    const char* file;
    const char* lines;
  } cases[] = {
      {"KMX-INSTANCE-DIRECTORY\nINST1 ZEP (PXN) 7.1\n", " INST1                      ZEP (PXN) 7.1\n"},
      {"OLD ZEP (PXN)\n", " OLD                        ZEP (PXN) 6.1\n"},
      {"BARE ZEP", " BARE                       ZEP  6.1\n"},
      {"X WHAT a b\nT TXE x y\n",
       " X                          *unknown*\n T                          Text Extender\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    writeFile(idir(), c.file);
    ToolRun r = runTool("kmxilist", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, heading + c.lines + "\n") << c.file;
  }
  ToolRun r = runTool("kmxilist", {"x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "KMX0444I: Usage: kmxilist\n");
  ::unlink(idir().c_str());
  r = runTool("kmxilist", {});
  EXPECT_EQ(r.status, 256 - 22);
  EXPECT_EQ(r.err, "KMX0435E: Unable to access control file '" + idir() + "'\n");
}

// As root, the tools refuse an installed tree that another account can change (the tree itself,
// a directory above it, or its bin/, writable by others or another account's): they would run or
// write what that account put there. Nothing is listed or changed; a closed tree works again.
TEST_F(Tools, RootRefusesAnInstalledTreeOtherAccountsCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "the check is root's";
  TestAccount other("rqltr" + std::to_string(::getpid() % 100000));
  ASSERT_TRUE(other.made());
  struct passwd* pw = ::getpwnam(other.name().c_str());
  ASSERT_NE(pw, nullptr);
  makeInstance("SWB");
  ASSERT_EQ(create("SWB").status, 0);
  const std::string listed = runTool("kmxilist", {}).out;
  ASSERT_TRUE(has(listed, " SWB ")) << listed;
  const std::string bin = kmx_ + "/bin";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  struct Case {
    const char* what;
    std::string dir;
    mode_t mode;  // 0: given to the other account, mode 0755
  };
  const Case cases[] = {
      {"the tree writable by its group", kmx_, 0775},
      {"the tree the other account's", kmx_, 0},
      {"bin/ writable by everyone, sticky", bin, 01777},
      {"a directory above it writable by everyone", top_, 0777},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.mode == 0) {
      ASSERT_EQ(::chown(k.dir.c_str(), pw->pw_uid, pw->pw_gid), 0);
    } else {
      ASSERT_EQ(::chmod(k.dir.c_str(), k.mode), 0);
    }
    const std::string before = fileText(idir());
    ToolRun r = runTool("kmxilist", {});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has(r.err, "kmxilist: the installed tree \"")) << r.err;
    EXPECT_TRUE(has(r.err, "is refused")) << r.err;
    r = runTool("kmxidrop", {"SWB"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(has(r.err, "is refused")) << r.err;
    EXPECT_EQ(fileText(idir()), before);
    ASSERT_EQ(::chown(k.dir.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(k.dir.c_str(), 0755), 0);
    EXPECT_EQ(runTool("kmxilist", {}).out, listed);
  }
}

TEST_F(Tools, NamesThatAreNoInstanceNamesChangeNothing) {
  makeInstance("GOOD");
  ASSERT_EQ(create("GOOD").status, 0);
  const std::string before = snapshot({idir(), instDir("GOOD") + "/rqlrah.env"});
  for (const std::string& bad :
       {std::string("../x"), std::string("a b"), std::string("SHOP;id"), std::string(29, 'A')}) {
    SCOPED_TRACE(bad);
    ToolRun r = runTool("kmxicrt", {bad, "-q:/d", "-r:47100,47110"}, "y\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "KMX0407I")) << r.out;
    r = runTool("kmxicrt", {bad, "-q:/d"}, "", false, "kmxiupdt");
    EXPECT_EQ(r.status, 1);
    r = runTool("kmxidrop", {bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "KMX0423I")) << r.err;
    r = runTool("kmxset", {"-i", bad, "RQLMMTEMP=/x"});
    EXPECT_NE(r.status, 0);
    EnvVar cur("RQLINSTANCE", bad.c_str());
    EXPECT_NE(runTool("kmxset", {"RQLMMTEMP=/x"}).status, 0);
    r = runTool("kmxstart", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "KMX0451I")) << r.out;
    EXPECT_EQ(runTool("kmxstop", {}).status, 3);
    EXPECT_EQ(snapshot({idir(), instDir("GOOD") + "/rqlrah.env"}), before);
  }
}

// A tool that ends without reading its input (as one that refuses its arguments does) ends the
// run: the input that no longer has a reader is dropped, and this program goes on.
TEST(ToolRun, InputOfAToolThatEndedIsDropped) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int status;
  } cases[] = {{"/bin/true", {}, 0}, {"/bin/sh", {"-c", "exec 0<&-; echo closed; exit 3"}, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    // More than a pipe holds, so the write meets the ended reader.
    const ToolRun r = runTool(c.program, c.args, std::string(1 << 20, 'y'));
    EXPECT_EQ(r.status, c.status);
  }
  EXPECT_EQ(runTool("/bin/cat", {}, "y\n").out, "y\n");
}

TEST_F(Tools, AHostWordIsOneArgumentAndNothingElseRuns) {
  const std::string marker = top_ + "/ran";
  makeInstance("EVIL", "0 h\";touch${IFS}" + marker + ";\" 0\n");
  ASSERT_EQ(create("EVIL").status, 0);
  EnvVar cur("RQLINSTANCE", "EVIL");
  ToolRun r = runTool("kmxstart", {});
  // The supervisor refuses an instance directory of root's; the word never reached a shell.
  EXPECT_EQ(r.status, 5);
  EXPECT_TRUE(has(r.err, "system failed (2), rc = ")) << r.err;
  EXPECT_FALSE(exists(marker));
}

// An RQL instance without an extender instance has nothing a supervisor could serve (no data
// path): kmxstart names kmxicrt and starts nothing.
TEST_F(Tools, StartWithoutAnExtenderInstanceNamesCreation) {
  makeInstance("NOEXT");
  EnvVar cur("RQLINSTANCE", "NOEXT");
  const ToolRun r = runTool("kmxstart", {});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "kmxstart: the RQL instance 'NOEXT' has no extender instance: create it with kmxicrt NOEXT "
            "-q:datapath -r:base_port,end_port; nothing was started\n");
  EXPECT_EQ(r.out, "");
}

// Each entry below a directory, with its type, size, mode and owner: what a tool must leave of
// root's files.
std::string treeText(const std::string& dir) {
  std::string text = runTool("/usr/bin/find", {dir, "-printf", "%P %y %s %m %u\n"}).out;
  std::vector<std::string> lines;
  for (size_t p = 0, e; (e = text.find('\n', p)) != std::string::npos; p = e + 1)
    lines.push_back(text.substr(p, e - p));
  std::sort(lines.begin(), lines.end());
  std::string sorted;
  for (const std::string& l : lines) sorted += l + "\n";
  return sorted;
}

// The instance's owner may put a link in the place of any directory or file the tools make,
// write or remove below its directories (the instance directory, the supervisor's records, the
// data path), to a directory only root may enter that holds files in the shape of the
// instance's. Root's tools never follow it: afterwards every file of root's is there as it was;
// kmxidrop removes the link as a link, and kmxicrt, which would make or write through it, fails
// and names it.
TEST_F(Tools, LinksOfTheInstanceOwnerReachNothingOfRoots) {
  if (::geteuid() != 0 || inst().owner().empty()) GTEST_SKIP() << "needs root and an instance owner account";
  const struct passwd* pw = ::getpwnam(inst().owner().c_str());
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const std::string roots = top_ + "/roots";
  ASSERT_EQ(::mkdir(roots.c_str(), 0700), 0);
  for (const char* d : {"trace", "vexo", "redist", "NODE0000", "NODE0000/VEXO", "NODE0000/VEXO/DB"}) {
    ASSERT_EQ(::mkdir((roots + "/" + d).c_str(), 0755), 0) << d;
    writeFile(roots + "/" + d + "/file", "root's");
    writeFile(roots + "/" + d + "/catalog.lock", "");
  }
  writeFile(roots + "/secret", "root's secret");
  const std::string before = treeText(roots);
  ASSERT_NE(before.find("NODE0000/VEXO/DB/file f 6 644 root"), std::string::npos) << before;

  // An extender instance of the owner's: its RQL instance directory, its data path (as README.md
  // has the administrator make it) and what the instance's runs make in them.
  int made = 0;
  auto setUp = [&](std::string* name, std::string* data) {
    *name = "LNK" + std::to_string(++made);
    *data = top_ + "/" + *name + ".data";
    makeInstance(*name);
    for (const std::string& d : {instDir(*name), instDir(*name) + "/data"})
      ASSERT_EQ(::chown(d.c_str(), uid, gid), 0);
    ASSERT_EQ(::mkdir(data->c_str(), 0755), 0);
    ASSERT_EQ(::chown(data->c_str(), uid, gid), 0);
    ToolRun r = runTool("kmxicrt", {*name, "-q:" + *data, "-r:47100,47110"}, "y\n");
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(::stat((instDir(*name) + "/kmx/redist").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    const std::string records = kmx_ + "/INSTANCE/" + *name;
    for (const std::string& d :
         {instDir(*name) + "/kmx/trace", instDir(*name) + "/kmx/vexo", records + "/trace",
          *data + "/NODE0000", *data + "/NODE0000/VEXO", *data + "/NODE0000/VEXO/DB"}) {
      ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
      ASSERT_EQ(::chown(d.c_str(), uid, gid), 0);
    }
    for (const std::string& f :
         {records + "/kmxssd.set", *data + "/kmxs0000.log", *data + "/NODE0000/kmx0000.log"}) {
      writeFile(f, "x");
      ASSERT_EQ(::chown(f.c_str(), uid, gid), 0);
    }
  };
  // Puts a link to target at path, as the owner would (its own link).
  auto plant = [&](const std::string& path, const std::string& target) {
    ASSERT_EQ(runTool("/bin/rm", {"-rf", path}).status, 0);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0);
  };

  // kmxidrop: a link at each place is removed as a link.
  const struct {
    const char* at;      // I: the RQL instance directory, R: the supervisor's records, D: the data path
    const char* target;  // below roots
  } drops[] = {
      {"I/kmx", ""},
      {"I/kmx/trace", "trace"},
      {"I/kmx/vexo", "vexo"},
      {"I/kmx/redist", "redist"},
      {"R/trace", "trace"},
      {"R/kmxssd.set", "secret"},
      {"D/NODE0000", "NODE0000"},
      {"D/NODE0000/VEXO", "NODE0000/VEXO"},
      {"D/NODE0000/VEXO/DB", "NODE0000/VEXO/DB"},
      {"D/NODE0000/kmx0000.log", "secret"},
      {"D/kmxs0000.log", "secret"},
  };
  for (const auto& c : drops) {
    SCOPED_TRACE(c.at);
    std::string name, data;
    setUp(&name, &data);
    const std::string base = c.at[0] == 'I'   ? instDir(name)
                             : c.at[0] == 'R' ? kmx_ + "/INSTANCE/" + name
                                              : data;
    const std::string at = base + std::string(c.at + 1);
    plant(at, roots + "/" + c.target);
    const ToolRun r = runTool("kmxidrop", {name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(treeText(roots), before);
    EXPECT_EQ(fileText(roots + "/secret"), "root's secret");
    EXPECT_FALSE(exists(at));
    EXPECT_FALSE(exists(instDir(name) + "/kmx"));
    EXPECT_FALSE(exists(kmx_ + "/INSTANCE/" + name));
    EXPECT_EQ(entries(data), std::vector<std::string>()) << r.err;
  }

  // kmxicrt (creating, or updating as kmxiupdt): a link where it makes a directory or rewrites
  // the environment file fails the run, named; nothing is made or written through it.
  const struct {
    const char* at;  // below the RQL instance directory
    const char* target;
    bool update;
    std::string err;  // a part of the error, after the instance directory: the error number is
                      // ENOTDIR (20) for a link opened as a directory, ELOOP (40) as a file
  } creates[] = {
      {"/kmx", "trace", false, "/kmx'.  Return Code = 20"},
      {"/kmx/redist", "redist", true, "/kmx/redist'.  Return Code = 20"},
      {"/rqlrah.env", "secret", true, "/rqlrah.env'.  Return Code = 40"},
  };
  for (const auto& c : creates) {
    SCOPED_TRACE(c.at);
    std::string name, data;
    setUp(&name, &data);
    if (!c.update) {
      ASSERT_EQ(runTool("kmxidrop", {name}).status, 0);
      ASSERT_EQ(::mkdir(data.c_str(), 0755) == 0 || errno == EEXIST, true);
    }
    plant(instDir(name) + c.at, roots + "/" + c.target);
    const ToolRun r = c.update ? runTool("kmxicrt", {name}, "", false, "kmxiupdt")
                               : runTool("kmxicrt", {name, "-q:" + data, "-r:47100,47110"}, "y\n");
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, instDir(name) + c.err)) << r.err;
    EXPECT_EQ(treeText(roots), before);
    EXPECT_EQ(fileText(roots + "/secret"), "root's secret");
  }
}

TEST_F(Tools, ConcurrentCreationsAndADropLoseNoLine) {
  std::vector<std::string> names;
  for (int i = 0; i < 9; ++i) {
    names.push_back("CONC" + std::to_string(i));
    makeInstance(names.back());
  }
  ASSERT_EQ(create("CONC8").status, 0);
  std::vector<std::thread> runs;
  std::vector<int> status(9, -1);
  for (int i = 0; i < 9; ++i)
    runs.emplace_back([&, i] {
      status[static_cast<size_t>(i)] =
          i < 8 ? create(names[static_cast<size_t>(i)]).status : runTool("kmxidrop", {"CONC8"}).status;
    });
  for (auto& t : runs) t.join();
  for (int s : status) EXPECT_EQ(s, 0);
  std::string text = fileText(idir());
  std::vector<std::string> lines;
  for (size_t p = 0, e; (e = text.find('\n', p)) != std::string::npos; p = e + 1)
    lines.push_back(text.substr(p, e - p));
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want;
  for (int i = 0; i < 8; ++i) want.push_back(names[static_cast<size_t>(i)] + " ZEP (PXN) 7.1");
  EXPECT_EQ(lines, want);
}

// ---- the administrator's road on an RQL instance ---------------------------------------------

// The argument vectors of the running supervisors (pass two) of instance, started by this test
// program: those with this program's pipe root in their environment (test programs that run at
// the same time may have instances of the same name).
std::vector<std::vector<std::string>> supervisors(const std::string& instance) {
  const char* root = std::getenv("KMXPIPEROOT");
  const std::string ours = std::string("KMXPIPEROOT=") + (root ? root : "");
  std::vector<std::vector<std::string>> found;
  forEachProcess([&](const std::string& pid, const std::vector<std::string>& args) {
    // Only this test's installed copy: other runs on the machine may have instances of the name.
    const std::string program = procProgram(pid);
    bool mine = program.rfind(inst().serverKmxPath() + "/", 0) == 0 && args.size() > 4 &&
                args[0].size() >= 6 && args[0].compare(args[0].size() - 6, 6, "kmxssd") == 0 &&
                std::find(args.begin(), args.end(), "-2") != args.end() &&
                std::find(args.begin(), args.end(), instance) != args.end();
    if (mine) {
      const std::string env = procText(pid, "environ");
      mine = env.compare(0, ours.size() + 1, ours + '\0') == 0 ||
             env.find('\0' + ours + '\0') != std::string::npos;
    }
    if (mine) found.push_back(args);
  });
  return found;
}

// Runs program of the installed copy in directory dir with args; as runTool otherwise.
ToolRun runIn(const std::string& dir, const std::string& program, const std::vector<std::string>& args) {
  const std::string path = bin(program);
  std::vector<std::string> all = {path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const std::string outFile = dir + ".out", errFile = dir + ".err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::chdir(dir.c_str()) != 0) _exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(path.c_str(), argv.data());
    _exit(127);
  }
  // A program asked for its usage ends at once; one that stays (a daemon started by the word)
  // is the fault itself: after a bound far beyond any start it is ended and reported.
  int st = 0;
  const bool ended = waitFor(
      [&] {
        const pid_t w = ::waitpid(pid, &st, WNOHANG);
        return w == pid || (w < 0 && errno != EINTR);
      },
      120s);
  ToolRun r;
  if (!ended) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.err = "<still running: killed>\n";
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = fileText(outFile);
  r.err += fileText(errFile);
  ::unlink(outFile.c_str());
  ::unlink(errFile.c_str());
  return r;
}

// The live processes of a program below one of dirs that hold word as one of their arguments
// (after the program's name).
std::vector<std::string> processesWith(const std::string& word, const std::vector<std::string>& dirs) {
  std::vector<std::string> found;
  forEachProcess([&](const std::string& pid, const std::vector<std::string>& args) {
    // The program the process runs (a script's is its interpreter: its first argument names it).
    const std::string program = procProgram(pid);
    bool ours = false;
    for (const std::string& dir : dirs)
      for (const std::string& p : {program, args.empty() ? std::string() : args[0]})
        ours = ours || p.rfind(dir + "/", 0) == 0;
    if (ours && args.size() > 1 && std::find(args.begin() + 1, args.end(), word) != args.end())
      found.push_back(pid + ": " + args[0]);
  });
  return found;
}

// The first catalogue message of an error ("KMX" and four digits, then "E") in text; empty when
// there is none.
std::string errorMessageIn(const std::string& text) {
  for (size_t at = text.find("KMX"); at != std::string::npos; at = text.find("KMX", at + 1)) {
    if (at + 8 > text.size()) break;
    bool digits = true;
    for (size_t i = at + 3; i < at + 7; ++i)
      digits = digits && std::isdigit(static_cast<unsigned char>(text[i]));
    if (digits && text[at + 7] == 'E') return text.substr(at, 8);
  }
  return "";
}

// Every installed program, asked for its help, prints its usage and ends with 0; given an
// option or word it does not take, it prints its usage and fails. Neither run does anything
// else: the instance's supervisor keeps serving, no process runs with the word, no shared
// section is made with it, no file appears in the working directory, the registry and kmxidir
// stay as they were, and rql_all never runs a program of that name.
void everyProgramAnswersHelpAndRefusesOtherWords(const std::string& root, const std::string& instance) {
  const std::string scratch = root + "/helpcwd", marker = root + "/helpran", fakes = root + "/helpbin";
  ASSERT_EQ(::mkdir(scratch.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(fakes.c_str(), 0755), 0);
  // Programs named as the words: rql_all would find them on PATH and run them.
  for (const char* word : {"--help", "-Z", "ignored"}) {
    const std::string fake = fakes + "/" + word;
    writeFile(fake, "#!/bin/sh\necho \"$0\" >> " + marker + "\n");
    ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  }
  EnvVar path("PATH", (fakes + ":" + std::string(std::getenv("PATH"))).c_str());
  EnvVar session("RQLCLP", ("help" + std::to_string(::getpid())).c_str());
  struct Case {
    const char* program;
    const char* usage;  // a part of its usage text
    int wrongStatus;    // the exit after a word it does not take
  } cases[] = {
      {"ZvDumpDb", "dbm-file-name [ -f featureClassName ]", 1},
      {"any2any", "Usage: any2any [-?hln]", 13},
      {"aps2ras", "usage: aps2ras", 2},
      {"kmxahndl", "usage: kmxahndl node", 2},
      {"kmxc", "ENABLE dbname [ connections ]", 2},
      {"kmxcoll", "usage: kmxcoll node", 2},
      {"kmxicrt", "KMX0407I: Usage: kmxicrt instance_name", 1},
      {"kmxidrop", "KMX0423I: Usage: kmxidrop instance_name", 1},
      {"kmxilist", "KMX0444I: Usage: kmxilist", 1},
      {"kmxiupdt", "KMX0445I: Usage: kmxiupdt instance_name", 1},
      {"kmxmkdbm", "usage: kmxmkdbm node", 2},
      {"kmxrhndl", "usage: kmxrhndl node", 2},
      {"kmxset", "kmxset displays, sets, or removes KMX profile", 2},
      {"kmxshotls", "usage: kmxshotls", 1},
      {"kmxsrv", "usage: kmxsrv [-beft] database", 3},
      {"kmxssd", "Usage: kmxssd -1 [-d] [-s] node", 5},
      {"kmxstart",
       "KMX0451I: Usage: kmxstart [nodenum #]\n          kmxstart [nodenum #] [-b] [-e] [-f] [-t]\n", 1},
      {"kmxstop", "Usage: kmxstop", 1},
      {"kmxtrc", "kmxtrc { ON filename | OFF | INFO | FORMAT", 1},
      {"rql", "usage: rql instance create NAME", 2},
      {"rql_all", "usage: rql_all", 2},
      {"rqlext", "rqlext [ -f file ] [ -a subsystem ]", 1},
      {"rqlextb", "usage: rqlextb session", 1},
      {"rqlextrc", "Usage : rqlextrc flag [ flag ... ]", 3},
      {"rqlreg", "usage: rqlreg set KEY NAME VALUE", 2},
  };
  const std::string idir = inst().serverKmxPath() + "/INSTANCE/kmxidir";
  const std::string before = snapshot({idir});
  const size_t running = supervisors(instance).size();
  ASSERT_GT(running, 0u);
  for (const Case& c : cases) {
    if (!exists(bin(c.program))) {
      EXPECT_STREQ(c.program, "aps2ras") << "not in the installed copy";
      continue;
    }
    const struct {
      std::vector<std::string> args;
      bool help;
    } runs[] = {{{"--help"}, true}, {{"-h"}, true}, {{"-Z"}, false}};
    for (const auto& run : runs) {
      SCOPED_TRACE(std::string(c.program) + " " + run.args[0]);
      const std::vector<std::string> sectionsBefore = entries("/dev/shm");
      ToolRun r = runIn(scratch, c.program, run.args);
      if (run.help) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // Nothing failed: the usage carries no error message.
        EXPECT_EQ(errorMessageIn(r.out + r.err), "") << r.out << r.err;
      } else
        EXPECT_EQ(r.status, c.wrongStatus) << r.out << r.err;
      EXPECT_TRUE(has(r.out + r.err, c.usage)) << r.out << r.err;
      EXPECT_EQ(processesWith(run.args[0], {inst().serverKmxPath(), fakes}), std::vector<std::string>());
      for (const std::string& section : entries("/dev/shm"))
        EXPECT_TRUE(!has(section, run.args[0]) ||
                    std::find(sectionsBefore.begin(), sectionsBefore.end(), section) != sectionsBefore.end())
            << section;
      EXPECT_EQ(entries(scratch), std::vector<std::string>());
      EXPECT_FALSE(exists(marker)) << fileText(marker);
    }
  }
  // kmxstop takes no word at all: the supervisors serve on.
  ToolRun r = runTool("kmxstop", {"ignored"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Usage: kmxstop\n");
  EXPECT_EQ(runTool("kmxc", {"ssdstatus", "quiet"}).status, 0);
  EXPECT_EQ(supervisors(instance).size(), running);
  EXPECT_EQ(snapshot({idir}), before);
  EXPECT_FALSE(exists(marker));
}

TEST(AdministratorsRoad, CreateStartStopDropOnTwoLogicalNodes) {
  const std::string root = inst().root(), shop = "SHOP", host = hostName();
  const std::string kmxPath = inst().serverKmxPath();
  ASSERT_FALSE(kmxPath.empty());
  ASSERT_EQ(::mkdir((kmxPath + "/INSTANCE").c_str(), 0755), 0);
  EnvVar path("PATH", (kmxPath + "/bin:" + std::string(std::getenv("PATH"))).c_str());
  EnvVar cur("RQLINSTANCE", shop.c_str());
  EnvVar noData("RQLMMDATAPATH", nullptr);
  if (!kmx::os::isAdministrator()) GTEST_SKIP() << "needs root or a member of the administrators' group";
  std::vector<std::string> create = {"instance", "create", shop, "--dir", root + "/shop"};
  if (!inst().owner().empty()) create.insert(create.end(), {"--owner", inst().owner()});
  ASSERT_EQ(::mkdir((root + "/shop").c_str(), 0755), 0);
  CommandResult c = inst().rql(create);
  ASSERT_EQ(c.status, 0) << c.err;
  ASSERT_EQ(inst().rql({"instance", "start", shop}).status, 0);
  const std::string instDir = root + "/shop/" + shop;

  // The data path: the supervisor runs as the instance owner and writes below it.
  const std::string data = root + "/shopdata";
  ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
  struct stat ownerSt;
  ASSERT_EQ(::stat((instDir + "/data").c_str(), &ownerSt), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(data.c_str(), 0, ownerSt.st_gid), 0);
    ASSERT_EQ(::chmod(data.c_str(), 02770), 0);
  }

  ToolRun r = runTool("kmxicrt", {shop, "-q:" + data, "-r:47100,47110"}, "y\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "KMX0222I: Do you wish to create an instance for the ZEP Extenders? (y/n)KMX0238I"))
      << r.out;
  EXPECT_TRUE(has(r.err, "KMX0220I")) << r.err;
  const std::string key = kKmxProfiles + shop;
  EXPECT_EQ(regGet(key, "RQLMMDATAPATH"), data);
  EXPECT_EQ(regGet(key, "KMXPORTRANGE"), "47100,47110");
  EXPECT_EQ(regGet(key, "KMXINSTPROF"), instDir + "/kmx");
  struct stat st;
  ASSERT_EQ(::stat((instDir + "/kmx").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ownerSt.st_uid);
  ASSERT_EQ(::stat((instDir + "/kmx/redist").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ownerSt.st_uid);
  EXPECT_TRUE(has(fileText(instDir + "/rqlrah.env"), "RQLINSTANCE=SHOP\n"))
      << fileText(instDir + "/rqlrah.env");
  EXPECT_TRUE(has(fileText(instDir + "/rqlrah.env"), "RQLMMINSTOWNER=" + host + "\n"));
  EXPECT_EQ(runTool("rql_all", {"<<+0< printenv RQLMMINSTOWNER"}).out, host + "\n");
  r = runTool("kmxilist", {});
  EXPECT_EQ(r.out,
            "\n Installed instances\n -------------------------  -----------------------------------\n"
            " SHOP                       ZEP (PXN) 7.1\n\n");

  r = runTool("kmxset", {"rqlmmtemp=" + root + "/tmp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(regGet(key, "RQLMMTEMP"), root + "/tmp");
  EXPECT_EQ(runTool("kmxset", {"-i", shop, "RQLMMTEMP"}).out, "\nRQLMMTEMP=" + root + "/tmp\n");

  auto status = [] { return runTool("kmxc", {"ssdstatus", "quiet"}).status; };
  // Node 0: the supervisor finds the data path in the profile and prepares the node there.
  r = runTool("kmxstart", {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(waitFor([&] { return status() == 0; }));
  EXPECT_TRUE(exists(data + "/NODE0000/VEXO"));
  EXPECT_TRUE(has(runTool("kmxc", {"ssdstatus"}).out, "KMX0261I")) << runTool("kmxc", {"ssdstatus"}).out;
  everyProgramAnswersHelpAndRefusesOtherWords(root, shop);
  // kmxicrt made the directory of the supervisor's record of enabled databases, the owner's.
  ASSERT_EQ(::stat((kmxPath + "/INSTANCE/SHOP").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ownerSt.st_uid);
  // Without it an enable fails, and kmxc says why and where the supervisor logged it.
  const std::string records = kmxPath + "/INSTANCE/SHOP";
  ASSERT_EQ(::rename(records.c_str(), (records + ".away").c_str()), 0);
  r = runTool("kmxc", {"enable", "NODB"});
  ASSERT_EQ(::rename((records + ".away").c_str(), records.c_str()), 0);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(has(r.out, "KMX0262E")) << r.out;
  EXPECT_TRUE(has(r.out, "kmxc: the directory of the supervisor's record of enabled databases, \"" + records +
                             "\", does not exist (kmxicrt makes it)\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "kmxc: the supervisor's log \"" + data + "/")) << r.out;

  // Another account may not reach the supervisor: kmxstop and kmxc say so and fail, and the
  // supervisor runs on.
  if (::geteuid() == 0) {
    r = runTool("kmxstop", {}, "", true);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(has(r.err, "permission denied")) << r.err;
    EXPECT_TRUE(has(r.err, "kmxstop: the supervisor of node 0 was not stopped")) << r.err;
    r = runTool("kmxc", {"enable", "NODB"}, "", true);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(has(r.out, "kmxc: the kmxssd server may not be reached by this account: permission denied"))
        << r.out << r.err;
    EXPECT_EQ(status(), 0);
  }
  // A running instance is not dropped: nothing of it is removed.
  r = runTool("kmxidrop", {shop});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(has(r.err, "stop it with kmxstop first")) << r.err;
  EXPECT_TRUE(keyExists(key));
  EXPECT_TRUE(exists(instDir + "/kmx"));
  EXPECT_EQ(status(), 0);

  r = runTool("kmxstop", {});
  EXPECT_EQ(r.status, 0) << r.err;
  // Once kmxstop returned no supervisor answers: kmxidrop, the next step, finds none.
  EXPECT_EQ(status(), 1);
  EXPECT_TRUE(waitFor([&] { return supervisors(shop).empty(); }));
  // Nothing left to stop: nothing alarming.
  r = runTool("kmxstop", {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");

  // A supervisor that cannot make its pipes ends at once: kmxstart waits for none that serves,
  // says so with the reason from the supervisor's log, and fails.
  {
    writeFile(root + "/notadir", "x");
    EnvVar pipeRoot("KMXPIPEROOT", (root + "/notadir/pipes").c_str());
    const std::string log = data + "/kmxs0000.log";
    r = runTool("kmxstart", {});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_TRUE(has(r.err, "kmxstart: the supervisor of node 0 ended without serving its pipe\n")) << r.err;
    EXPECT_TRUE(has(r.err, "kmxstart: its log \"" + log + "\" says:\n")) << r.err;
    EXPECT_TRUE(has(r.err, "cannot be served")) << r.err << fileText(log);
    EXPECT_TRUE(supervisors(shop).empty());
    // The log is read by the supervisor's account, which opens it without following a link: a
    // link the owner put in its place to a file of root's shows nothing of that file.
    if (::geteuid() == 0) {
      const std::string secret = root + "/rootsecret";
      writeFile(secret, "root's secret\n");
      ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
      ASSERT_EQ(::unlink(log.c_str()), 0);
      ASSERT_EQ(::symlink(secret.c_str(), log.c_str()), 0);
      ASSERT_EQ(::lchown(log.c_str(), ownerSt.st_uid, ownerSt.st_gid), 0);
      r = runTool("kmxstart", {});
      EXPECT_EQ(r.status, 5) << r.err;
      EXPECT_TRUE(has(r.err, "kmxstart: its log \"" + log +
                                 "\" says why (it cannot be read: Too many levels of symbolic links)\n"))
          << r.err;
      EXPECT_FALSE(has(r.err, "root's secret")) << r.err;
      EXPECT_EQ(fileText(secret), "root's secret\n");
      EXPECT_TRUE(supervisors(shop).empty());
      ASSERT_EQ(::unlink(log.c_str()), 0);
    }
  }

  // Two logical nodes of this machine.
  c = inst().rql({"node", "add", "1"});
  ASSERT_EQ(c.status, 0) << c.err;
  const std::string pipes = std::string(std::getenv("KMXPIPEROOT")) + "/TAVOSYS/" + shop;
  r = runTool("kmxstart", {"-b", "-f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(waitFor([&] {
    return supervisors(shop).size() == 2 && exists(pipes + "/NODE0000/SSDSERV") &&
           exists(pipes + "/NODE0001/SSDSERV");
  }));
  for (const auto& args : supervisors(shop)) {
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[args.size() - 2], "-b");
    EXPECT_EQ(args.back(), "-f");
  }
  EXPECT_EQ(runTool("kmxstop", {}).status, 0);
  EXPECT_TRUE(waitFor([&] { return supervisors(shop).empty(); }));

  // kmxstart returns once the request server of every enabled database answers (node 0's
  // supervisor starts them), so that an enable for a media kind or a media statement right
  // after it finds the server. Meanwhile the servers' read-only role may not log in: each server
  // the supervisor starts ends at once (and is started again), and kmxstart waits until the
  // role may log in again and the server answers. (The database server cannot be held here: the
  // supervisor's first pass reads every database before it serves.)
  {
    const std::string db = "SHOPDB", log = data + "/kmxs0000.log";
    ASSERT_EQ(inst().rql({"db", "create", db}).status, 0);
    ASSERT_EQ(runTool("kmxstart", {}).status, 0);
    r = runTool("kmxc", {"enable", db});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(runTool("kmxstop", {}).status, 0);
    ASSERT_TRUE(waitFor([&] { return supervisors(shop).empty(); }));
    auto serverLogin = [&](const char* how) {
      c = inst().rql({"sql", db, std::string("ALTER ROLE \"KMXSRVRO\" ") + how});
      return c.status;
    };
    ASSERT_EQ(serverLogin("NOLOGIN"), 0) << c.out << c.err;
    const size_t logged = fileText(log).size();
    const std::string active =
        db + std::string(30 - db.size(), ' ') + "PRESENT             Active              \n";
    std::atomic<bool> done{false};
    ToolRun started;
    std::string statusOnReturn;
    std::thread start([&] {
      started = runTool("kmxstart", {});
      statusOnReturn = runTool("kmxc", {"status", "noheader"}).out;
      done = true;
    });
    // The supervisor serves the database and has seen its server refused.
    EXPECT_TRUE(waitFor([&] {
      const std::string text = fileText(log);
      return text.size() > logged &&
             has(text.substr(logged), "kmxsrv: could not connect to the database \"" + db + "\"");
    }));
    EXPECT_NE(runTool("kmxc", {"status", "noheader"}).out, active);
    const bool returnedMeanwhile = done;
    EXPECT_EQ(serverLogin("LOGIN"), 0) << c.out << c.err;
    start.join();
    EXPECT_FALSE(returnedMeanwhile);
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(started.err, "") << started.err;
    EXPECT_EQ(statusOnReturn, active);
    EXPECT_EQ(runTool("kmxstop", {}).status, 0);
    EXPECT_TRUE(waitFor([&] { return supervisors(shop).empty(); }));
  }

  r = runTool("kmxstart", {"NODENUM", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(waitFor([&] { return exists(pipes + "/NODE0001/SSDSERV") && supervisors(shop).size() == 1; }));
  const auto one = supervisors(shop);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NE(std::find(one[0].begin(), one[0].end(), "1"), one[0].end());
  EXPECT_EQ(runTool("kmxstop", {}).status, 0);  // node 0 has no supervisor: not a failure
  EXPECT_TRUE(waitFor([&] { return supervisors(shop).empty(); }));

  r = runTool("kmxstart", {"NODENUM", "7"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "KMX0452E: Node number 7 was not found in rqlnodes.cfg\n");
  r = runTool("kmxstart", {"NODENUM"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "KMX0451I: Usage: kmxstart [nodenum #]\n"
            "          kmxstart [nodenum #] [-b] [-e] [-f] [-t]\n"
            "          -b -e -f -t: passed on to the request servers kmxssd starts (buffered trace,\n"
            "          trace echoed on standard error, trace written to a file, trace on)\n");

  // A data path that is a regular file fails every node; each is tried and the tool says so.
  writeFile(root + "/afile", "x");
  ASSERT_EQ(runTool("kmxset", {"RQLMMDATAPATH=" + root + "/afile"}).status, 0);
  r = runTool("kmxstart", {});
  EXPECT_EQ(r.status, 5);
  size_t failures = 0;
  for (size_t p = 0; (p = r.err.find("system failed (2), rc = 15\n", p)) != std::string::npos; ++p)
    ++failures;
  EXPECT_EQ(failures, 2u) << r.err;
  EXPECT_TRUE(supervisors(shop).empty());
  ASSERT_EQ(runTool("kmxset", {"RQLMMDATAPATH=" + data}).status, 0);

  // What the instance's runs leave: a redistribution's log, the supervisor's record of a
  // database enabled on it (each the owner's, as the servers write them).
  const std::string redistLog = instDir + "/kmx/redist/redist.log", record = records + "/kmxssd.set";
  writeFile(redistLog, "redistribution of nodegroup G\n");
  writeFile(record, "OLDDB 1\n");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(redistLog.c_str(), ownerSt.st_uid, ownerSt.st_gid), 0);
    ASSERT_EQ(::chown(record.c_str(), ownerSt.st_uid, ownerSt.st_gid), 0);
  }

  // The database manager's instance stays while the extender instance stands on it.
  ASSERT_EQ(inst().rql({"instance", "stop", shop}).status, 0);
  c = inst().rql({"instance", "drop", shop});
  EXPECT_EQ(c.status, 1);
  EXPECT_TRUE(has(c.err, "kmxidrop")) << c.err;

  // In the data path: the nodes' directories and the supervisors' logs, the owner's. A link in a
  // node's directory to a file of root's is removed, not followed; what the owner cannot remove
  // (a directory of root's in node 1's) keeps that node's directory, and the tool names it.
  for (const char* made : {"/NODE0000", "/NODE0001", "/kmxs0000.log", "/kmxs0001.log"}) {
    ASSERT_EQ(::lstat((data + made).c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_uid, ownerSt.st_uid) << made;
  }
  const std::string outside = root + "/outside";
  writeFile(outside, "kept");
  ASSERT_EQ(::symlink(outside.c_str(), (data + "/NODE0000/link").c_str()), 0);
  const std::string rootsOwn = data + "/NODE0001/roots";
  ASSERT_EQ(::mkdir(rootsOwn.c_str(), 0755), 0);
  writeFile(rootsOwn + "/file", "x");
  writeFile(data + "/notes", "the administrator's");  // not the instance's: stays unnamed

  r = runTool("kmxidrop", {shop});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  if (::geteuid() == 0) {
    EXPECT_EQ(r.err,
              "KMX0245I: Removing the instance . . .\nkmxidrop: the data path '" + data +
                  "' keeps 'NODE0001' of the instance, which kmxidrop could not remove: remove it by hand\n"
                  "KMX0246I: Instance 'SHOP' has been dropped.\n");
    EXPECT_EQ(entries(data), (std::vector<std::string>{"NODE0001", "notes"}));
    EXPECT_EQ(entries(data + "/NODE0001"), std::vector<std::string>{"roots"});
    EXPECT_EQ(fileText(outside), "kept");
  }
  ASSERT_EQ(std::system(("rm -rf '" + data + "/NODE0001' '" + data + "/notes'").c_str()), 0);
  EXPECT_EQ(fileText(kmxPath + "/INSTANCE/kmxidir"), "");
  EXPECT_FALSE(exists(instDir + "/kmx"));
  EXPECT_FALSE(exists(records));
  EXPECT_FALSE(keyExists(key));

  // Created again, the instance is a new one: every node starts, and no request server of a
  // database enabled before the drop.
  ASSERT_EQ(inst().rql({"instance", "start", shop}).status, 0);
  r = runTool("kmxicrt", {shop, "-q:" + data, "-r:47100,47110"}, "y\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "KMX0220I: Done.\n");
  r = runTool("kmxstart", {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(supervisors(shop).size(), 2u);
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(processesWith("OLDDB", {kmxPath}), std::vector<std::string>());
  EXPECT_FALSE(has(fileText(data + "/kmxs0000.log"), "OLDDB"));
  EXPECT_FALSE(exists(record));
  EXPECT_EQ(runTool("kmxstop", {}).status, 0);
  EXPECT_TRUE(waitFor([&] { return supervisors(shop).empty(); }));
  ASSERT_EQ(inst().rql({"instance", "stop", shop}).status, 0);
  r = runTool("kmxidrop", {shop});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "KMX0245I: Removing the instance . . .\nKMX0246I: Instance 'SHOP' has been dropped.\n");
  // Nothing of the instance's owner is left in the data path: the administrator removes it.
  if (::geteuid() == 0) {
    EXPECT_EQ(entries(data), std::vector<std::string>());
    EXPECT_EQ(::rmdir(data.c_str()), 0);
  }
  c = inst().rql({"instance", "drop", shop});
  EXPECT_EQ(c.status, 0) << c.err;
}

}  // namespace
}  // namespace kmx::rql::test
