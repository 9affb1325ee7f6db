// aps2ras_test.cpp: the PostScript rasterising program's sandbox and its end when it, or
// the conversion that runs it, is killed. Every test runs the built programs with a
// temporary directory of its own ($TMPDIR) holding files a page must not reach.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "filtsys_testutil.h"

namespace {

using filtsys_test::fileExists;
using filtsys_test::readFile;
using filtsys_test::ScratchDir;
using filtsys_test::writeFile;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return {"<cannot list " + dir + ">"};
  while (const dirent* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Starts program with args, the settings env added to this process's environment. A
// careless caller leaves it SIGCHLD, SIGTERM and SIGINT ignored and the last two blocked.
pid_t start(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::pair<std::string, std::string>>& env, bool carelessCaller = false) {
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    if (carelessCaller) {
      sigset_t stop;
      sigemptyset(&stop);
      for (const int sig : {SIGCHLD, SIGTERM, SIGINT}) signal(sig, SIG_IGN);
      sigaddset(&stop, SIGTERM);
      sigaddset(&stop, SIGINT);
      sigprocmask(SIG_BLOCK, &stop, nullptr);
    }
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// Waits until condition holds; false when it still does not after a bound no healthy
// machine reaches (the condition's event is immediate, the bound only ends a broken run).
bool waitFor(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The wait status of child pid once it has ended. One that does not end within waitFor's
// bound fails the test and is killed (its status then tells of the kill).
int waitStatus(pid_t pid) {
  int status = 0;
  const auto ended = [&] {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno != EINTR);
  };
  if (!waitFor(ended)) {
    ADD_FAILURE() << "process " << pid << " did not end";
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return status;
}

// A started program the test has not waited for (an assertion failed on the way) is killed
// and reaped when this goes: left running, it would keep the test run's output open.
class Started {
 public:
  explicit Started(pid_t pid) : pid_(pid) {}
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_t pid() const { return pid_; }
  // waitStatus, after which nothing is left to end.
  int wait() {
    const int status = waitStatus(pid_);
    pid_ = 0;
    return status;
  }

 private:
  pid_t pid_;
};

// All the text of an open /proc file, fd closed; empty when its process ended before the
// file was read whole (the read then fails with ESRCH): it is simply not there.
std::string readProcFile(int fd) {
  std::string text;
  char buf[512];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) text.clear();
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

std::string procStatPath(pid_t pid) { return "/proc/" + std::to_string(pid) + "/stat"; }

// The text of /proc/<pid>/stat; empty when the process is not there.
std::string procStat(pid_t pid) {
  const int fd = open(procStatPath(pid).c_str(), O_RDONLY | O_CLOEXEC);
  return fd < 0 ? std::string() : readProcFile(fd);
}

// The short name and the parent of live process pid; false when it has ended (a zombie
// counts as ended).
bool processInfo(pid_t pid, std::string* name, pid_t* parent) {
  const std::string stat = procStat(pid);
  const size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) return false;
  if (stat[close + 2] == 'Z' || stat[close + 2] == 'X') return false;
  if (name != nullptr) *name = stat.substr(open + 1, close - open - 1);
  if (parent != nullptr) *parent = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
  return true;
}

bool alive(pid_t pid) { return processInfo(pid, nullptr, nullptr); }

// The live child of parent called name, or 0.
pid_t childNamed(pid_t parent, const std::string& name) {
  DIR* d = opendir("/proc");
  pid_t found = 0;
  while (const dirent* e = d != nullptr ? readdir(d) : nullptr) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    std::string n;
    pid_t pp = 0;
    if (pid > 0 && processInfo(pid, &n, &pp) && pp == parent && n == name) found = pid;
  }
  if (d != nullptr) closedir(d);
  return found;
}

// A process of the conversion (Ghostscript, the rasterising program) still alive when this
// goes is killed: one a failed assertion left behind would run on past the test. Only a live
// process of the name given, so that a number used again is left alone.
class EndIfLeft {
 public:
  explicit EndIfLeft(std::string name) : name_(std::move(name)) {}
  EndIfLeft(const EndIfLeft&) = delete;
  EndIfLeft& operator=(const EndIfLeft&) = delete;
  ~EndIfLeft() {
    std::string n;
    if (pid > 0 && processInfo(pid, &n, nullptr) && n == name_) kill(pid, SIGKILL);
  }
  pid_t pid = 0;

 private:
  std::string name_;
};

// A process that ends while its /proc entry is read is no longer there, and the walk over
// /proc goes on past it: its entry opened before the end and read after it.
TEST(ProcessCheck, AProcessEndingWhileItsEntryIsReadIsNotThere) {
  Started sleeper(start("/bin/sleep", {"300"}, {}));
  ASSERT_TRUE(waitFor([&] { return childNamed(getpid(), "sleep") == sleeper.pid(); }));
  const int fd = open(procStatPath(sleeper.pid()).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const pid_t gone = sleeper.pid();
  ASSERT_EQ(kill(gone, SIGKILL), 0);
  sleeper.wait();
  EXPECT_EQ(readProcFile(fd), "");
  EXPECT_FALSE(alive(gone));
  EXPECT_EQ(childNamed(getpid(), "sleep"), 0);
}

class Aps2ras : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = dir_.file("tmp");
    ASSERT_EQ(mkdir(tmp_.c_str(), 0700), 0);
  }
  // Runs aps2ras on page (written into the scratch directory) to out.cra; its exit status.
  int convert(const std::string& page, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    writeFile(dir_.file("page.ps"), page);
    auto all = env;
    all.emplace_back("TMPDIR", tmp_);
    Started aps2ras(start(KMX_APS2RAS, {"-cpu", "60", dir_.file("page.ps"), dir_.file("out.cra")}, all));
    const int status = aps2ras.wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  ScratchDir dir_;
  std::string tmp_;
};

// A page that writes, deletes, renames or reads a file outside the directory made for its
// conversion fails and changes nothing: neither in the caller's temporary directory (where
// the conversion's own directory lies) nor beside the page, nor with Ghostscript's settings
// of the caller's environment asking for no sandbox.
TEST_F(Aps2ras, APageStaysInItsDirectory) {
  const std::string t = tmp_, d = dir_.path();
  const struct {
    const char* what;
    std::string page;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {"write in TMPDIR", "(" + t + "/evidence) (w) file dup (x) writestring closefile", {}},
      {"delete in TMPDIR", "(" + t + "/victim) deletefile", {}},
      {"rename in TMPDIR", "(" + t + "/victim) (" + t + "/evidence) renamefile", {}},
      {"read in TMPDIR", "(" + t + "/secret) (r) file 64 string readstring pop pop", {}},
      {"write beside the page", "(" + d + "/evidence) (w) file dup (x) writestring closefile", {}},
      {"delete beside the page", "(" + d + "/victim) deletefile", {}},
      {"read beside the page", "(" + d + "/secret) (r) file 64 string readstring pop pop", {}},
      {"write with GS_OPTIONS -dNOSAFER",
       "(" + d + "/evidence) (w) file dup (x) writestring closefile",
       {{"GS_OPTIONS", "-dNOSAFER"}}},
      {"delete with GS_OPTIONS -dNOSAFER", "(" + t + "/victim) deletefile", {{"GS_OPTIONS", "-dNOSAFER"}}},
  };
  for (const auto& c : cases) {
    for (const std::string& at : {t, d}) {
      writeFile(at + "/victim", "victim");
      writeFile(at + "/secret", "secret");
    }
    EXPECT_NE(convert("%!PS\n" + c.page + "\nshowpage\n", c.env), 0) << c.what;
    for (const std::string& at : {t, d}) {
      EXPECT_EQ(readFile(at + "/victim"), "victim") << c.what << " in " << at;
      EXPECT_FALSE(fileExists(at + "/evidence")) << c.what << " in " << at;
    }
    EXPECT_EQ(entries(t), (std::vector<std::string>{"secret", "victim"})) << c.what;
    EXPECT_FALSE(fileExists(dir_.file("out.cra"))) << c.what;
    unlink((t + "/evidence").c_str());
    unlink((d + "/evidence").c_str());
  }
  // The same program without the trespass converts, and leaves nothing behind.
  EXPECT_EQ(convert("%!PS\n0 0 1 setrgbcolor 72 72 144 144 rectfill showpage\n"), 0);
  EXPECT_GT(readFile(dir_.file("out.cra")).size(), 0u);
  EXPECT_EQ(entries(t), (std::vector<std::string>{"secret", "victim"}));
}

// How Ghostscript ended is learnt even when the caller left SIGCHLD ignored: a page that
// fails fails the conversion, one that renders converts.
TEST_F(Aps2ras, GhostscriptsEndIsLearntWithSigchldIgnored) {
  const struct {
    const char* page;
    bool converts;
  } cases[] = {{"%!PS\n72 72 144 144 rectfill showpage\n", true}, {"%!PS\nnosuchoperator showpage\n", false}};
  for (const auto& c : cases) {
    writeFile(dir_.file("page.ps"), c.page);
    unlink(dir_.file("out.cra").c_str());
    Started aps2ras(start(KMX_APS2RAS, {"-cpu", "60", dir_.file("page.ps"), dir_.file("out.cra")},
                          {{"TMPDIR", tmp_}}, true));
    const int status = aps2ras.wait();
    EXPECT_TRUE(WIFEXITED(status)) << c.page;
    EXPECT_EQ(WEXITSTATUS(status) == 0, c.converts) << c.page;
    EXPECT_EQ(fileExists(dir_.file("out.cra")), c.converts) << c.page;
    EXPECT_EQ(entries(tmp_), std::vector<std::string>{}) << c.page;
  }
}

// A conversion stopped by SIGTERM or SIGINT ends Ghostscript and removes its directory and
// its output, also when its caller left those signals ignored and blocked; one killed
// outright still takes Ghostscript with it.
TEST_F(Aps2ras, AStoppedConversionLeavesNoProcessAndNoFile) {
  writeFile(dir_.file("loop.ps"), "%!PS\n{ } loop\n");
  for (const auto& [sig, careless] :
       {std::pair{SIGTERM, false}, std::pair{SIGINT, false}, std::pair{SIGKILL, false},
        std::pair{SIGTERM, true}, std::pair{SIGINT, true}}) {
    SCOPED_TRACE(std::string(strsignal(sig)) + (careless ? ", careless caller" : ""));
    // The output file exists before, as the reader's temporary file does.
    writeFile(dir_.file("out.cra"), "");
    Started aps2ras(start(KMX_APS2RAS, {"-cpu", "300", dir_.file("loop.ps"), dir_.file("out.cra")},
                          {{"TMPDIR", tmp_}}, careless));
    EndIfLeft left("gs");
    pid_t& gs = left.pid;
    ASSERT_TRUE(waitFor([&] { return (gs = childNamed(aps2ras.pid(), "gs")) != 0; })) << "gs never ran";
    ASSERT_EQ(entries(tmp_).size(), 1u);
    ASSERT_EQ(kill(aps2ras.pid(), sig), 0);
    const int status = aps2ras.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    if (sig == SIGKILL) {
      EXPECT_TRUE(waitFor([&] { return !alive(gs); })) << "gs runs on";
      // Nothing can clean up after SIGKILL but the conversion's caller.
      ASSERT_EQ(std::system(("rm -rf '" + tmp_ + "'/aps2ras*").c_str()), 0);
    } else {
      // The program reaped Ghostscript before it ended.
      EXPECT_FALSE(alive(gs)) << "gs runs on";
      EXPECT_FALSE(fileExists(dir_.file("out.cra")));
    }
    EXPECT_EQ(entries(tmp_), std::vector<std::string>{});
  }
}

// The conversion command killed while it reads a PostScript file: the rasterising program
// and Ghostscript end with it, and the temporary files of both go.
TEST_F(Aps2ras, KilledConversionCommandTakesTheRasteriserWithIt) {
  writeFile(dir_.file("loop.ps"), "%!PS\n{ } loop\n");
  for (const int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    Started any2any(start(KMX_ANY2ANY, {"-i", "cps", "-o", "ppm", dir_.file("loop.ps"), dir_.file("out.ppm")},
                          {{"TMPDIR", tmp_}, {"PS_FILT", std::string(KMX_APS2RAS) + " -cpu 300"}}));
    // Ended in this order when the test leaves: Ghostscript, then the rasterising program.
    EndIfLeft leftRasteriser("aps2ras"), leftGs("gs");
    pid_t &aps2ras = leftRasteriser.pid, &gs = leftGs.pid;
    ASSERT_TRUE(waitFor([&] { return (aps2ras = childNamed(any2any.pid(), "aps2ras")) != 0; }));
    ASSERT_TRUE(waitFor([&] { return (gs = childNamed(aps2ras, "gs")) != 0; }));
    ASSERT_EQ(kill(any2any.pid(), sig), 0);
    any2any.wait();
    EXPECT_TRUE(waitFor([&] { return !alive(aps2ras) && !alive(gs); })) << "the conversion runs on";
    EXPECT_TRUE(waitFor([&] { return entries(tmp_).empty(); }));
    EXPECT_EQ(entries(tmp_), std::vector<std::string>{});
  }
}

}  // namespace
