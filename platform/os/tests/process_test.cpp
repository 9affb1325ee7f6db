// process_test.cpp: starting real programs, sessions and inherited descriptors, waiting
// for children and for other processes, termination, reaping, and the search path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "process.h"

extern "C" {
#include <sys/pidfd.h>
}

using kmx::os::Console;

namespace {

// Reads a whole file as bytes; a missing file gives an empty string, so an output check fails
// instead of crashing.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Signal 0 only probes whether the pid exists; a zombie still answers, so a false result also
// means the process was reaped.
bool alive(pid_t pid) { return kill(pid, 0) == 0; }

// Blocks until pid has ended without reaping it.
void awaitExitUnreaped(pid_t pid) {
  // A pidfd becomes readable once the process ends but collects no status, so the zombie stays for
  // reapChildren or waitpid.
  int fd = pidfd_open(pid, 0);
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  // No timeout: a child that never ends hangs the test rather than letting it pass.
  ASSERT_EQ(poll(&p, 1, -1), 1);
  close(fd);
}

class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kmxprocXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Runs script through /bin/sh -c with argv[0] "sh"; returns the child's pid, which the tests
  // check is above zero.
  pid_t sh(const std::string& script, Console console = Console::shared) {
    return kmx::os::spawnProgram("/bin/sh", {"sh", "-c", script}, console);
  }
  // The mode is set after writing because the mode a new file gets from ofstream is reduced by the
  // umask.
  void writeFile(const std::string& name, const std::string& text, mode_t mode) {
    std::string p = dir + "/" + name;
    std::ofstream(p) << text;
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
  }
  std::string dir;
};

TEST_F(Process, ArgumentsArriveUnsplitAndTheExitStatusIsReaped) {
  std::string out = dir + "/args";
  // The shell takes "zero" as $0, so $@ starts at "my file.gif"; the empty argument, the quotes
  // and the star reaching printf intact show nothing was split, unquoted or globbed.
  pid_t pid = kmx::os::spawnProgram(
      "/bin/sh", {"sh", "-c", "printf '%s|' \"$@\" > " + out, "zero", "my file.gif", "", "\"quoted\"", "a*b"},
      Console::shared);
  ASSERT_GT(pid, 0);
  // waitProcess also reaps its own child, so the waitpid below finds no such child and sets
  // ECHILD.
  kmx::os::waitProcess(pid);
  EXPECT_EQ(slurp(out), "my file.gif||\"quoted\"|a*b|");
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "already reaped";
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(Process, AChildsExitStatusOrSignalIsReturned) {
  EXPECT_EQ(kmx::os::waitChildStatus(sh("exit 0")), 0);
  EXPECT_EQ(kmx::os::waitChildStatus(sh("exit 15")), 15);
  // A death by signal is reported as 128 plus the signal number: SIGKILL (9) gives 137.
  EXPECT_EQ(kmx::os::waitChildStatus(sh("kill -9 $$")), 128 + 9);
  // pid 1 exists but is no child of this process, and 0 names no single process; both give -1.
  EXPECT_EQ(kmx::os::waitChildStatus(1), -1);  // no child of this process
  EXPECT_EQ(kmx::os::waitChildStatus(0), -1);
}

TEST_F(Process, ANewConsoleIsANewSessionWithStreamsOnDevNull) {
  std::string out = dir + "/info";
  // Field 6 of /proc/<pid>/stat is the session id, and the fd/1 link shows where standard output
  // goes.
  std::string script = "set -- $(cat /proc/$$/stat); echo $6 $(readlink /proc/$$/fd/1) > " + out;
  pid_t pid = sh(script, Console::newSession);
  ASSERT_GT(pid, 0);
  kmx::os::waitProcess(pid);
  // A new session makes the child its leader, so the session id equals the child's own pid.
  EXPECT_EQ(slurp(out), std::to_string(pid) + " /dev/null\n") << "session id is the child's own pid";

  pid = sh("set -- $(cat /proc/$$/stat); echo $6 > " + out, Console::shared);
  ASSERT_GT(pid, 0);
  kmx::os::waitProcess(pid);
  EXPECT_EQ(slurp(out), std::to_string(getsid(0)) + "\n") << "shares the caller's session";
}

TEST_F(Process, NoDescriptorBeyondTheStandardStreamsIsInherited) {
  // The copy at 57 lies above any standard stream, so only closing extra descriptors during the
  // spawn can keep it from the child.
  int fd = open(dir.c_str(), O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, 57), 57);
  std::string out = dir + "/fds";
  for (Console c : {Console::shared, Console::newSession}) {
    pid_t pid = sh("if [ -e /proc/$$/fd/57 ]; then echo open; else echo closed; fi > " + out, c);
    ASSERT_GT(pid, 0);
    kmx::os::waitProcess(pid);
    EXPECT_EQ(slurp(out), "closed\n");
  }
  close(57);
  close(fd);
}

TEST_F(Process, ProgramsThatCannotStartReportWhy) {
  // Mode 0644 gives no execute permission, so exec fails with EACCES; the cause comes back through
  // err while the result is -1.
  writeFile("notexec", "#!/bin/sh\n", 0644);
  int err = 0;
  EXPECT_EQ(kmx::os::spawnProgram(dir + "/notexec", {"notexec"}, Console::shared, &err), -1);
  EXPECT_EQ(err, EACCES);
  EXPECT_EQ(kmx::os::spawnProgram(dir + "/missing", {"missing"}, Console::newSession, &err), -1);
  EXPECT_EQ(err, ENOENT);
}

TEST_F(Process, WaitingForAnotherProcessesChildWorksThroughItsId) {
  // The target is a child of this process, not of the watcher forked next, so the watcher cannot
  // waitpid it and must wait some other way.
  pid_t target = sh("sleep 0.5");
  ASSERT_GT(target, 0);
  pid_t watcher = fork();
  if (watcher == 0) {
    // target is no child of this process: the wait must still last until it ends.
    kmx::os::waitProcess(target);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(watcher, &status, 0), watcher);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The target ended but is not reaped yet, so waitpid collects it now; this shows the watcher did
  // not return before the target ended.
  EXPECT_EQ(waitpid(target, nullptr, WNOHANG), target) << "the target had ended when the watcher returned";
}

TEST_F(Process, WaitingForNoProcessReturnsAtOnce) {
  pid_t sleeper = sh("exec sleep 30");
  ASSERT_GT(sleeper, 0);
  pid_t gone = sh("exit 0");
  kmx::os::waitProcess(gone);
  // An id that names no process, and ids that would mean "any child" or a process group.
  kmx::os::waitProcess(gone);
  // For waitpid, 0, -1 and a negative pid would select a group or any child; each call must return
  // at once without reaping or waiting for sleeper.
  kmx::os::waitProcess(0);
  kmx::os::waitProcess(-1);
  kmx::os::waitProcess(-sleeper);
  EXPECT_TRUE(alive(sleeper));
  EXPECT_TRUE(kmx::os::terminateProcess(sleeper));
}

TEST_F(Process, TerminationAsksFirstAndForcesAfterTheGracePeriod) {
  pid_t polite = sh("exec sleep 30");
  // An empty trap sets SIGTERM to ignored, and ignored signals stay ignored across exec, so sleep
  // itself ignores it.
  pid_t stubborn = sh("trap '' TERM; exec sleep 30");  // ignores SIGTERM across exec
  ASSERT_GT(polite, 0);
  ASSERT_GT(stubborn, 0);
  // The shells have reached their exec (the trap is set): the processes run "sleep".
  for (pid_t p : {polite, stubborn}) {
    std::string comm;
    // Polls comm up to 6000 times, 10 ms apart, until it reads "sleep", so SIGTERM is not sent
    // while the shell is still setting its trap.
    for (int i = 0; i < 6000 && comm != "sleep\n"; ++i) {
      std::ifstream f("/proc/" + std::to_string(p) + "/comm");
      comm.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      if (comm != "sleep\n") usleep(10000);
    }
    ASSERT_EQ(comm, "sleep\n") << p;
  }
  EXPECT_TRUE(kmx::os::terminateProcess(polite));
  // With a 200 ms grace period the stubborn sleep survives SIGTERM and has to be killed; polite
  // ends on SIGTERM within the default period.
  EXPECT_TRUE(kmx::os::terminateProcess(stubborn, std::chrono::milliseconds(200)));
  EXPECT_FALSE(alive(polite));
  EXPECT_FALSE(alive(stubborn)) << "gone, and reaped (no zombie answers kill 0)";
  EXPECT_FALSE(kmx::os::terminateProcess(polite)) << "no such process any more";
}

TEST_F(Process, TerminationRefusesIdsThatNameGroupsOrEveryone) {
  // 0, -1 and negative ids address a group or every process for kill(), so they are refused
  // without signalling anything.
  EXPECT_FALSE(kmx::os::terminateProcess(0));
  EXPECT_FALSE(kmx::os::terminateProcess(-1));
  EXPECT_FALSE(kmx::os::terminateProcess(-getpgrp()));
}

TEST_F(Process, ReapingCollectsOnlyEndedChildrenItStarted) {
  pid_t done = sh("exit 0");
  pid_t running = sh("exec sleep 30");
  // This child is made by plain fork, not through spawnProgram, so reapChildren must leave it
  // alone.
  pid_t forked = fork();
  if (forked == 0) _exit(0);
  awaitExitUnreaped(done);
  awaitExitUnreaped(forked);
  // Exactly one: done was started by spawnProgram and has ended, running is alive, and forked was
  // not started through spawnProgram.
  EXPECT_EQ(kmx::os::reapChildren(), 1);
  EXPECT_EQ(waitpid(done, nullptr, WNOHANG), -1);
  EXPECT_EQ(waitpid(forked, nullptr, WNOHANG), forked) << "a child started elsewhere stays for its owner";
  EXPECT_TRUE(alive(running));
  EXPECT_TRUE(kmx::os::terminateProcess(running));
  // terminateProcess already reaped running, so nothing is left to collect.
  EXPECT_EQ(kmx::os::reapChildren(), 0);
}

// ---- search path -----------------------------------------------------------------------------

struct SearchCase {
  const char* label;
  const char* name;
  const char* ext;
  int mode;
  const char* expected;  // relative to the test directory; "" for not found; "./x" for the cwd
};

// Reuses the Process fixture's temporary directory for the bin and bnd trees each case builds.
class SearchPath : public Process, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(SearchPath, FindsWhatTheShellWould) {
  const SearchCase& c = GetParam();
  ASSERT_EQ(mkdir((dir + "/bin").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/bnd").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/bin/subdir").c_str(), 0755), 0);
  writeFile("bin/prog", "#!/bin/sh\n", 0755);
  writeFile("bin/data.bnd", "bind", 0644);
  writeFile("bnd/data.bnd", "second", 0644);
  writeFile("bnd/pkg.v2", "bind", 0644);
  writeFile("bin/plain", "x", 0644);
  writeFile("cwdprog", "#!/bin/sh\n", 0755);

  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  // Entries are searched in order: bin, bnd, an empty entry standing for the current directory,
  // and a missing directory. data.bnd exists in both bin and bnd, and bin's copy wins.
  setenv("PATH", (dir + "/bin:" + dir + "/bnd::/nonexistent").c_str(), 1);
  // c.mode is an access() mode: X_OK for programs, R_OK for data files.
  std::string found = kmx::os::searchPath(c.name, c.ext, c.mode);
  // PATH and the working directory are restored before any assertion can stop the test, so a
  // failure does not carry them into later tests.
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_EQ(chdir(cwd), 0);

  std::string expected = c.expected;
  // Plain relative expectations get dir prefixed; "./" results from the empty entry and absolute
  // paths are compared as they stand.
  if (!expected.empty() && expected[0] != '.' && expected[0] != '/') expected = dir + "/" + expected;
  EXPECT_EQ(found, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SearchPath,
    ::testing::Values(SearchCase{"program", "prog", "", X_OK, "bin/prog"},
                      SearchCase{"not_executable", "plain", "", X_OK, ""},
                      SearchCase{"readable_data", "plain", "", R_OK, "bin/plain"},
                      SearchCase{"directory_is_no_program", "subdir", "", X_OK, ""},
                      SearchCase{"default_extension_added", "data", ".bnd", R_OK, "bin/data.bnd"},
                      SearchCase{"extension_not_doubled", "data.bnd", ".bnd", R_OK, "bin/data.bnd"},
                      SearchCase{"other_extension_kept", "pkg.v2", ".bnd", R_OK, "bnd/pkg.v2"},
                      SearchCase{"empty_entry_is_cwd", "cwdprog", "", X_OK, "./cwdprog"},
                      SearchCase{"name_with_slash_as_is", "/bin/sh", "", X_OK, "/bin/sh"},
                      SearchCase{"missing", "nothere", "", X_OK, ""},
                      SearchCase{"empty_name", "", ".bnd", R_OK, ""}),
    [](const ::testing::TestParamInfo<SearchCase>& i) { return std::string(i.param.label); });

}  // namespace

TEST(ProcessProgramName, LiveEndedAndMissing) {
  // "os_tests" is the name of the test executable itself.
  EXPECT_EQ(kmx::os::processProgramName(::getpid()), "os_tests");
  EXPECT_EQ(kmx::os::processProgramName(0), "");
  EXPECT_EQ(kmx::os::processProgramName(-5), "");
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // An ended child that is not reaped yet has no program any more.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 2000; ++i) {
      // The child may still be running when first asked, so this polls up to 2000 times, 10 ms
      // apart.
      if (kmx::os::processProgramName(child).empty()) return true;
      ::usleep(10000);
    }
    return false;
  }());
  ::waitpid(child, nullptr, 0);
  // After reaping, the pid names no process and the answer is still empty.
  EXPECT_EQ(kmx::os::processProgramName(child), "");
}
