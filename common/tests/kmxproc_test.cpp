// kmxproc_test.cpp: program start and command lines (with a helper program that records
// its arguments), wait and kill, lockable files between handles and processes, services
// and the partition port, bind files, temporary names under parallel use, user answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_env.h"
#include "kmxenv.h"
#include "kmxproc.h"

using kmxtest::inChild;

namespace {

// Reads the whole file as bytes; a missing file gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each NUL ends one argument, so two NULs in a row give an empty argument; text after the last NUL
// is dropped, and viewer never writes any.
std::vector<std::string> splitNul(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\0') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// A scratch directory with the helper program "viewer" on the front of $PATH. viewer
// writes its arguments, each followed by a NUL, to $ARGS_OUT, and its session id and
// standard output to $INFO_OUT.
class Programs : public kmxtest::EnvTest {
 protected:
  // dir comes from EnvTest::SetUp, so that call must come first.
  void SetUp() override {
    EnvTest::SetUp();
    std::string viewer = dir + "/viewer";
    // The script truncates $ARGS_OUT first, so a run with no arguments leaves an empty file. Field
    // 6 of /proc/$$/stat is the session id, and the fd/1 link names its standard output.
    std::ofstream(viewer) << "#!/bin/sh\n"
                             ": > \"$ARGS_OUT\"\n"
                             "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$ARGS_OUT\"; done\n"
                             "set -- $(cat /proc/$$/stat)\n"
                             "echo $6 $(readlink /proc/$$/fd/1) > \"$INFO_OUT\"\n";
    // Without the execute bit the program could not be started; the notexec file in
    // BadStartArgumentsGiveZero depends on lacking it.
    ASSERT_EQ(chmod(viewer.c_str(), 0755), 0);
    oldPath = getenv("PATH") ? getenv("PATH") : "";
    // viewer goes in front of the saved $PATH so a bare "viewer" resolves to it; TearDown puts the
    // old value back.
    setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
    argsOut = dir + "/args";
    infoOut = dir + "/info";
    setenv("ARGS_OUT", argsOut.c_str(), 1);
    setenv("INFO_OUT", infoOut.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    unsetenv("ARGS_OUT");
    unsetenv("INFO_OUT");
    EnvTest::TearDown();
  }
  // The arguments viewer received when started by line.
  std::vector<std::string> run(const std::string& line) {
    // Removing the old record keeps a failed start from passing with a previous run's arguments.
    unlink(argsOut.c_str());
    KmxPid pid = _bestExecCommand(line.c_str());
    EXPECT_GT(pid, 0) << line;
    if (pid <= 0) return {};
    // The program must have ended before its record is read; otherwise the file could be
    // incomplete.
    _bestWaitProgram(pid);
    return splitNul(slurp(argsOut));
  }
  std::string oldPath, argsOut, infoOut;
};

// ---- command lines -------------------------------------------------------------------------

struct CommandCase {
  const char* label;
  const char* line;
  std::vector<std::string> args;
};

class CommandLine : public Programs, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandLine, SplitsAtBlanksAndKeepsQuotedWordsTogether) {
  EXPECT_EQ(run(GetParam().line), GetParam().args);
}

// A quote opens a word only at its start, a closing quote ends the word even when text follows, an
// unclosed quote runs to the end keeping its blanks, and no shell expansion takes place.
INSTANTIATE_TEST_SUITE_P(
    Quoting, CommandLine,
    ::testing::Values(CommandCase{"quoted_blank", "viewer \"my file.gif\" small", {"my file.gif", "small"}},
                      CommandCase{"quoted_word", "viewer \"a.gif\" b", {"a.gif", "b"}},
                      CommandCase{"runs_of_blanks", "  viewer   a    b  ", {"a", "b"}},
                      CommandCase{"no_arguments", "viewer", {}},
                      CommandCase{"empty_quotes", "viewer \"\" x", {"", "x"}},
                      CommandCase{"unclosed_quote", "viewer \"a  b", {"a  b"}},
                      CommandCase{"quote_inside_word_is_literal", "viewer a\"b c\"", {"a\"b", "c\""}},
                      CommandCase{"text_after_closing_quote", "viewer \"a b\"c d", {"a b", "c", "d"}},
                      CommandCase{
                          "shell_characters_stay_plain", "viewer $HOME ;rm *", {"$HOME", ";rm", "*"}}),
    [](const ::testing::TestParamInfo<CommandCase>& i) { return std::string(i.param.label); });

// 101 words follow the program name; only w1 to w100 reach it.
TEST_F(Programs, ACommandLineKeepsItsFirst100Arguments) {
  std::string line = "viewer";
  std::vector<std::string> expected;
  for (int i = 1; i <= 101; ++i) {
    line += " w" + std::to_string(i);
    if (i <= 100) expected.push_back("w" + std::to_string(i));
  }
  EXPECT_EQ(run(line), expected);
}

TEST_F(Programs, CommandLinesThatCannotStartSaySo) {
  // A null line gives -1. An empty or blank line, an unknown program, or a quoted program word
  // gives 0, meaning nothing was started.
  EXPECT_EQ(_bestExecCommand(nullptr), -1);
  EXPECT_EQ(_bestExecCommand(""), 0);
  EXPECT_EQ(_bestExecCommand("   "), 0);
  EXPECT_EQ(_bestExecCommand("no-such-program-kmx a b"), 0);
  EXPECT_EQ(_bestExecCommand("\"viewer\" a"), 0) << "the program word takes no quotes";
}

// ---- starting programs ---------------------------------------------------------------------

TEST_F(Programs, ArgumentsArePassedWholeAndTheConsoleModeDecidesTheSession) {
  // The empty a2 must reach the program as an empty argument, not vanish.
  char a1[] = "two words", a2[] = "", a3[] = "x";
  char* args[] = {a1, a2, a3};
  struct Mode {
    long daemon;
    bool ownSession;
  };
  // Console modes 0 and 2 start the program as leader of its own session (session id equals its
  // pid) with standard output on /dev/null; 1 and 7 keep the test's session.
  for (Mode m : {Mode{0, true}, Mode{2, true}, Mode{1, false}, Mode{7, false}}) {
    KmxPid pid = _bestStartProgram("viewer", 3, args, m.daemon);
    ASSERT_GT(pid, 0);
    _bestWaitProgram(pid);
    EXPECT_EQ(splitNul(slurp(argsOut)), (std::vector<std::string>{"two words", "", "x"}));
    std::string info = slurp(infoOut);
    std::string sid = info.substr(0, info.find(' '));
    if (m.ownSession) {
      EXPECT_EQ(sid, std::to_string(pid)) << "daemon " << m.daemon;
      EXPECT_NE(info.find("/dev/null"), std::string::npos) << info;
    } else {
      EXPECT_EQ(sid, std::to_string(getsid(0))) << "daemon " << m.daemon;
    }
  }
}

// Each bad call returns 0, meaning nothing started. Count -1, a null array for count 1, a null
// entry, an unknown program and a non-executable file are all refused, while count 0 with a null
// array is valid.
TEST_F(Programs, BadStartArgumentsGiveZero) {
  char a1[] = "x";
  char* withNull[] = {a1, nullptr};
  EXPECT_EQ(_bestStartProgram(nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(_bestStartProgram("viewer", -1, nullptr, 0), 0);
  EXPECT_EQ(_bestStartProgram("viewer", 1, nullptr, 0), 0);
  EXPECT_EQ(_bestStartProgram("viewer", 2, withNull, 0), 0);
  EXPECT_EQ(_bestStartProgram("no-such-program-kmx", 0, nullptr, 1), 0);
  std::ofstream(dir + "/notexec") << "#!/bin/sh\n";
  EXPECT_EQ(_bestStartProgram("notexec", 0, nullptr, 1), 0);
  KmxPid pid = _bestStartProgram("viewer", 0, nullptr, 1);
  EXPECT_GT(pid, 0) << "no arguments at all is fine";
  _bestWaitProgram(pid);
}

TEST_F(Programs, KillEndsAProgramAndWaitReturnsForEndedOrUnknownIds) {
  char secs[] = "30";
  char* args[] = {secs};
  KmxPid pid = _bestStartProgram("sleep", 1, args, 1);
  ASSERT_GT(pid, 0);
  // kill with signal 0 only tests that the process exists.
  EXPECT_EQ(kill(pid, 0), 0);
  _bestKillChild(pid);
  // After _bestKillChild the process is ended and reaped, so even a zombie no longer answers
  // kill(pid, 0).
  EXPECT_NE(kill(pid, 0), 0) << "ended and reaped";
  _bestWaitProgram(pid);  // no such process any more: returns at once
  _bestKillChild(pid);
  _bestKillChild(0);
  // kill(0, …) would signal the whole process group and kill(-1, …) every process, so these ids
  // must be ignored.
  _bestKillChild(-1);  // never "every process"
  _bestWaitProgram(0);
  _bestWaitProgram(-1);
  SUCCEED();
}

TEST_F(Programs, WaitChildReapsEndedProgramsWithoutWaiting) {
  KmxPid done = _bestStartProgram("true", 0, nullptr, 1);
  char secs[] = "30";
  char* args[] = {secs};
  KmxPid running = _bestStartProgram("sleep", 1, args, 1);
  ASSERT_GT(done, 0);
  ASSERT_GT(running, 0);
  // Wait for "done" to end without reaping it.
  siginfo_t info;
  // WNOWAIT blocks until "done" has exited but leaves it a zombie, so _bestWaitChild has something
  // to reap and is seen not to block on "running".
  ASSERT_EQ(waitid(P_PID, done, &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(_bestWaitChild(), 0);
  // -1 here means no such child remains, i.e. it was reaped.
  EXPECT_EQ(waitpid(done, nullptr, WNOHANG), -1) << "reaped";
  EXPECT_EQ(kill(running, 0), 0) << "still running";
  _bestKillChild(running);
}

// ---- lockable files ------------------------------------------------------------------------

TEST_F(Programs, LockableFilesExcludeOtherHandlesAndProcesses) {
  std::string path = dir + "/lockfile";
  KmxLockableFile* a = _bestFileOpenLockable(path.c_str());
  KmxLockableFile* b = _bestFileOpenLockable(path.c_str());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Lock and unlock return nonzero on success. Even a second handle in the same process is refused
  // while a holds the lock.
  EXPECT_NE(_bestFileLock(a), 0);
  EXPECT_EQ(_bestFileLock(b), 0) << "a second handle in the same process";
  auto lockInChild = [&] {
    pid_t pid = fork();
    if (pid == 0) {
      KmxLockableFile* c = _bestFileOpenLockable(path.c_str());
      // Exits 1 when the child got the lock. _exit skips the test framework's exit handlers in the
      // forked copy.
      _exit(c && _bestFileLock(c) ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(lockInChild(), 0);
  // Releasing a lets b lock, and the child is then still shut out by b.
  EXPECT_NE(_bestFileUnlock(a), 0);
  EXPECT_NE(_bestFileLock(b), 0);
  EXPECT_EQ(lockInChild(), 0);
  _bestFileClose(b);
  // Closing b must release its lock; here the child succeeds.
  EXPECT_EQ(lockInChild(), 1) << "closing released the lock";
  // Write returns nonzero on success; a negative length or a null handle gives 0 and writes
  // nothing.
  EXPECT_NE(_bestFileWrite(a, "hello", 5), 0);
  EXPECT_EQ(_bestFileWrite(a, "x", -1), 0);
  EXPECT_EQ(_bestFileWrite(nullptr, "x", 1), 0);
  _bestFileClose(a);
  EXPECT_EQ(slurp(path), "hello");

  EXPECT_EQ(_bestFileOpenLockable(nullptr), nullptr);
  EXPECT_EQ(_bestFileOpenLockable((dir + "/no/such/dir/f").c_str()), nullptr);
  EXPECT_EQ(_bestFileLock(nullptr), 0);
  EXPECT_EQ(_bestFileUnlock(nullptr), 0);
  _bestFileClose(nullptr);
}

// Answers 1 only for a descriptor open now. Closed, negative and beyond-int values give 0; INT_MAX
// + 1 is not truncated into a valid-looking descriptor.
TEST(FileIds, OnlyOpenDescriptorsCount) {
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kmxFileIdOpen(fd), 1);
  close(fd);
  EXPECT_EQ(kmxFileIdOpen(fd), 0);
  EXPECT_EQ(kmxFileIdOpen(-1), 0);
  EXPECT_EQ(kmxFileIdOpen(static_cast<long>(INT_MAX) + 1), 0);
}

// ---- services, ports and user answers ------------------------------------------------------

TEST(Services, PortsComeFromTheServicesDatabase) {
  _bestInitializeSocks();
  // A second initialisation must be harmless.
  _bestInitializeSocks();
  // The port comes from the system services database, where ssh is 22; a null protocol means tcp.
  EXPECT_EQ(_bestGetService("ssh", nullptr), 22) << "tcp when no protocol is named";
  EXPECT_EQ(_bestGetService("ssh", "tcp"), 22);
  EXPECT_EQ(_bestGetService("no-such-service-kmx", nullptr), 0);
  EXPECT_EQ(_bestGetService(nullptr, "tcp"), 0);
}

// The port is the first number of KMXPORTRANGE in the instance profile. A missing value, a
// non-number or an out-of-range number gives 0, and a leading blank is accepted.
TEST_F(Programs, ThePartitionPortIsTheFirstOfTheProfilesRange) {
  struct Case {
    const char* range;
    long port;
  };
  for (Case c : {Case{"5000,5010", 5000}, Case{nullptr, 0}, Case{"abc", 0}, Case{" 6000", 6000},
                 Case{"99999999999,1", 0}}) {
    // Each case runs in its own inChild, so one case's profile does not carry into the next.
    inChild([&] {
      enterChild();
      setenv("RQLINSTANCE", "RQL", 1);
      const std::string key = kmxtest::kKmxInstanceKey + std::string("RQL");
      if (c.range)
        put(key, "KMXPORTRANGE", c.range);
      else
        kmx::os::regDeleteValue(nullptr, key, "KMXPORTRANGE");
      // The environment variable is set in every case to show it is never consulted.
      setenv("KMXPORTRANGE", "7000,7010", 1);  // only the profile counts
      EXPECT_EQ(_bestGetPXNPort(), c.port) << (c.range ? c.range : "none");
    });
  }
}

TEST(UserAnswers, AreConstantAndStayInsideTheBuffer) {
  char groups[90];
  // The answer is the same text "TAVO" for any user name given.
  _bestGetUserGroups("anyone", groups, sizeof groups);
  EXPECT_STREQ(groups, "TAVO");
  char small[4] = {'x', 'x', 'x', 'x'};
  // With size 3 only "TA" and the terminating NUL are written; small[3] keeps its 'x', proving no
  // write past the stated size.
  _bestGetUserGroups("anyone", small, 3);
  EXPECT_STREQ(small, "TA");
  EXPECT_EQ(small[3], 'x');
  // A zero size and a null buffer must both be accepted without writing.
  _bestGetUserGroups("anyone", small, 0);
  _bestGetUserGroups("anyone", nullptr, 10);
  // Reports 1 both for a name and for null.
  EXPECT_EQ(_bestRunningAs("RQL"), 1);
  EXPECT_EQ(_bestRunningAs(nullptr), 1);
}

// ---- bind files ----------------------------------------------------------------------------

TEST_F(Programs, BindFilesAreFoundOnTheSearchPathOrNamedAsGiven) {
  // A name with no extension gets ".bnd" and is looked up on the search path, here dir at the
  // front of $PATH; the first argument plays no part.
  std::ofstream(dir + "/kmxpkg.bnd") << "bind";
  std::ofstream(dir + "/other.v2") << "bind";
  EXPECT_EQ(std::string(_bestGetBindFile("/ignored", "kmxpkg")), dir + "/kmxpkg.bnd");
  EXPECT_EQ(std::string(_bestGetBindFile(nullptr, "kmxpkg.bnd")), dir + "/kmxpkg.bnd");
  EXPECT_EQ(std::string(_bestGetBindFile(nullptr, "other.v2")), dir + "/other.v2");
  // A file that is not found comes back as the name itself.
  EXPECT_STREQ(_bestGetBindFile(nullptr, "missing"), "missing");
  EXPECT_EQ(_bestGetBindFile(nullptr, nullptr), nullptr);
  // 1001 characters do not fit the 1000-character result, so null is returned.
  EXPECT_EQ(_bestGetBindFile(nullptr, std::string(1001, 'b').c_str()), nullptr) << "too long for the buffer";
  const char* first = _bestGetBindFile(nullptr, "a");
  // There is one shared buffer, so first now reads "b".
  EXPECT_EQ(_bestGetBindFile(nullptr, "b"), first) << "one buffer, overwritten";
  EXPECT_STREQ(first, "b");
}

// ---- temporary names -----------------------------------------------------------------------

bool isTempName(const std::string& name, const std::string& prefix, const std::string& suffix) {
  // Checks for prefix, then 7 characters that are digits or lowercase letters, then suffix: dir +
  // "/I" + 7 characters + ".bmp".
  if (name.size() != prefix.size() + 7 + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  for (size_t i = prefix.size(); i < prefix.size() + 7; ++i)
    if (!isdigit(static_cast<unsigned char>(name[i])) && !islower(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

// The first temporary name a fresh process makes in dir.
std::string firstNameInFreshProcess(const std::string& dir) {
  // A forked child starts the generator from its initial state. The name returns through the pipe,
  // and the result is empty if the pipe fails or no name is made.
  int fds[2];
  if (pipe(fds) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const char* n = _bestGetTempFile(dir.c_str(), 'I', "bmp");
    if (n && write(fds[1], n, strlen(n)) < 0) _exit(1);
    _exit(0);
  }
  // The parent closes its write end so read sees end of file once the child exits.
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t r;
  while ((r = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

TEST_F(Programs, TemporaryNamesFollowThePatternAndSkipTakenNames) {
  std::string a = firstNameInFreshProcess(dir);
  EXPECT_TRUE(isTempName(a, dir + "/I", ".bmp")) << a;
  // The returned name already exists as an empty file; that claim is what makes the next process
  // move on.
  EXPECT_EQ(access(a.c_str(), F_OK), 0) << "the name is claimed by an empty file";
  std::string b = firstNameInFreshProcess(dir);
  EXPECT_TRUE(isTempName(b, dir + "/I", ".bmp")) << b;
  EXPECT_NE(a, b) << "the same first name, found taken, gives the second";
  unlink(a.c_str());
  // With a's file gone, a fresh process produces a again: every process generates the same
  // sequence and skips only names already on disk.
  EXPECT_EQ(firstNameInFreshProcess(dir), a) << "every process starts the same sequence";

  char name[1001];
  // The pattern must hold exactly one %s and may contain %%; the result is written into name and
  // that buffer is returned.
  EXPECT_EQ(_bestGenerateTempFileName("x%%%s", name), name);
  EXPECT_TRUE(isTempName(name, "x%", "")) << name;
  for (const char* bad : {"%d", "%s%s", "%n", "abc%"})
    EXPECT_EQ(_bestGenerateTempFileName(bad, name), nullptr) << bad;
  EXPECT_EQ(_bestGenerateTempFileName(nullptr, name), nullptr);
  // 995 characters plus 7 generated ones exceed the limit, so null.
  EXPECT_EQ(_bestGenerateTempFileName(std::string(995, 'p').append("%s").c_str(), name), nullptr);
}

// 8 threads in this process and 4 processes with 2 threads each, 40 names apiece: 320 + 320 = 640
// names, none repeated.
TEST_F(Programs, TemporaryNamesAreUniqueAcrossThreadsAndProcesses) {
  constexpr int kThreads = 8, kProcesses = 4, kEach = 40;
  std::vector<std::string> names;
  std::mutex m;
  // Processes first, each with its own generator that starts where every other starts.
  std::vector<std::pair<pid_t, std::string>> kids;
  // The children are forked before this process starts its own threads, so each child copies a
  // process with only one thread running.
  for (int p = 0; p < kProcesses; ++p) {
    std::string out = dir + "/names" + std::to_string(p);
    pid_t pid = fork();
    if (pid == 0) {
      std::ofstream f(out);
      std::vector<std::thread> ts;
      std::mutex fm;
      for (int t = 0; t < 2; ++t)
        ts.emplace_back([&] {
          for (int i = 0; i < kEach; ++i) {
            const char* n = _bestGetTempFile(dir.c_str(), 'T', "tmp");
            // The two threads share f, so writes are serialised under fm.
            std::lock_guard<std::mutex> lock(fm);
            f << (n ? n : "(null)") << "\n";
          }
        });
      for (auto& t : ts) t.join();
      f.close();
      _exit(0);
    }
    kids.emplace_back(pid, out);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        const char* n = _bestGetTempFile(dir.c_str(), 'T', "tmp");
        std::lock_guard<std::mutex> lock(m);
        names.push_back(n ? n : "(null)");
      }
    });
  for (auto& t : threads) t.join();
  for (auto& [pid, out] : kids) {
    waitpid(pid, nullptr, 0);
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) names.push_back(line);
  }
  // A null result is recorded as "(null)", which would also fail the isTempName check below.
  ASSERT_EQ(names.size(), static_cast<size_t>(kThreads * kEach + kProcesses * 2 * kEach));
  std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), names.size()) << "no name handed out twice";
  for (const std::string& n : names) EXPECT_TRUE(isTempName(n, dir + "/T", ".tmp")) << n;
}

// The directory is taken from RQLMMTEMP, then TMP, then /tmp. t2's name contains %s%d to show
// directory names are not used as formats.
TEST_F(Programs, TheTemporaryDirectoryComesFromTheVariablesOrTmp) {
  struct Case {
    const char* rqlmmtemp;
    const char* tmp;
    std::string expectedDir;
  };
  std::string t1 = dir + "/t1", t2 = dir + "/t2%s%d";
  ASSERT_EQ(mkdir(t1.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(t2.c_str(), 0755), 0);
  for (const Case& c :
       {Case{t1.c_str(), t2.c_str(), t1}, Case{nullptr, t2.c_str(), t2}, Case{nullptr, nullptr, "/tmp"}}) {
    inChild([&] {
      enterChild();
      if (c.rqlmmtemp) setenv("RQLMMTEMP", c.rqlmmtemp, 1);
      if (c.tmp) setenv("TMP", c.tmp, 1);
      const char* n = _bestGetTempFile(nullptr, 'Q', "dat");
      ASSERT_NE(n, nullptr);
      EXPECT_TRUE(isTempName(n, c.expectedDir + "/Q", ".dat")) << n;
      // The name was claimed as a real file, possibly under /tmp, so it is removed.
      unlink(n);
    });
  }
  // An unusable directory must give null rather than retrying forever.
  EXPECT_EQ(_bestGetTempFile((dir + "/no/such/dir").c_str(), 'I', "bmp"), nullptr) << "fails, never loops";
  // Letter 0 and a null suffix give dir + "/" followed by just the 7 generated characters, with no
  // extension.
  const char* plain = _bestGetTempFile(dir.c_str(), 0, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(isTempName(plain, dir + "/", "")) << plain;
  // A 1000-character directory plus the generated part cannot fit, so null.
  EXPECT_EQ(_bestGetTempFile(std::string(1000, 'd').c_str(), 'I', "bmp"), nullptr) << "does not fit";
}

}  // namespace
