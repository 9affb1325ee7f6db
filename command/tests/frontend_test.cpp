// Tests of the front end program: its options, exit statuses and input loop, run in a child
// process (rqlextMain) against the scripted back end.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>

#include "clp_test_util.h"
#include "clpmsg.h"
#include "cmdtable.h"
#include "frontend.h"

using namespace kmx::clp;
using clptest::Session;

namespace {

struct Result {
  int status;
  std::string out, err;
};

// Runs rqlextMain(args) in a child with standard input from input.
Result runFront(std::vector<std::string> args, const std::string& input = "") {
  char outName[] = "/tmp/clpfoXXXXXX", errName[] = "/tmp/clpfeXXXXXX", inName[] = "/tmp/clpfiXXXXXX";
  int outFd = ::mkstemp(outName), errFd = ::mkstemp(errName), inFd = ::mkstemp(inName);
  if (::write(inFd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return {-2, "", ""};
  ::lseek(inFd, 0, SEEK_SET);
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(inFd, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    args.insert(args.begin(), "rqlext");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int rc = rqlextMain(static_cast<int>(args.size()), argv.data());
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(rc & 0xff);
  }
  int st = 0;
  ::waitpid(child, &st, 0);
  Result r{WIFEXITED(st) ? WEXITSTATUS(st) : -1, clptest::slurp(outName), clptest::slurp(errName)};
  for (int fd : {outFd, errFd, inFd}) ::close(fd);
  for (const char* n : {outName, errName, inName}) ::unlink(n);
  return r;
}

const std::string kUsage = "\nrqlext [ -f file ] [ -a subsystem ]\n";

}  // namespace

TEST(FrontEnd, OptionsAndStatuses) {
  Session s("opts");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"-v", "-h"}, 0, "", kUsage},
      {{"-h"}, 0, "", kUsage},
      {{"--help"}, 0, "", kUsage},
      {{"-?"}, 0, "", kUsage},
      {{"-Z"}, 1, "", "rqlext: \"-Z\" is not an option of rqlext\n" + kUsage},
      {{"--help", "connect"}, 1, "", "rqlext: \"--help\" is not an option of rqlext\n" + kUsage},
      {{"-f"}, 1, "", kUsage},
      {{"-f", "x", "-a"}, 1, "", kUsage},
      {{"-a", "X"}, 0, Msg(459) + "\n", ""},
      {{"-f", "/nonexistent/nofile"}, 1, "rqlext: /nonexistent/nofile " + Msg(87) + "\n", ""},
      {{"'QUIT'"}, 0, Msg(55, {"QUIT"}), ""},
      {{"-v", "quit"}, 0, "*** quit \n" + Msg(55, {"QUIT"}), ""},
      {{"\x7f", "kmx67"}, 0, Msg(67) + "\n", ""},
      {{"get", "server", "type"}, 0, Msg(395), ""},
  };
  for (const auto& c : cases) {
    Result r = runFront(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  EXPECT_TRUE(s.requests().empty());
}

TEST(FrontEnd, MissingSessionIsStatus255) {
  ::unsetenv("RQLCLP");
  Result r = runFront({"quit"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, Msg(352) + "\n");
  // The usage needs no session.
  r = runFront({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kUsage);
  ::setenv("RQLCLP", "../x", 1);
  r = runFront({"quit"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out.rfind(Msg(352) + "\n", 0), 0u);
}

TEST(FrontEnd, ScriptFileGolden) {
  Session s("script");
  s.script("0 text connected\n");
  std::string file = "/tmp/clpadmin" + std::to_string(::getpid()) + ".clp";
  std::ofstream(file) << "REM first remark\n"
                         "\n"
                         "connect   to  db\n"
                         "connect to\n"
                         "frobnicate now\n"
                         "rem  two blanks\n"
                         "REMARK is no remark\n"
                         "quit";
  Result r = runFront({"-f", file});
  ::unlink(file.c_str());
  const std::string p = "rqlext => ";
  std::string want = p + "***  first remark\n" + p + "*** \n" + p + "*** connect to db\nconnected\n" + p +
                     "*** connect to\n" + MsgBody(60, {"CONNECT"}) + cmdSyntax[0] + "\n" + p +
                     "*** frobnicate now\n" + Msg(67) + p + "***  two blanks\n" + p +
                     "*** REMARK is no remark\n" + Msg(67) + p + "*** quit\n" + Msg(55, {"QUIT"});
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(s.requests().size(), 1u);
  EXPECT_STREQ(s.requests()[0].scrivel_ext.database, "db");
}

TEST(FrontEnd, ConsoleLoopEndsOnInputEndAndErrcheck) {
  Session s("loop");
  // ECHO turns echo on; ERRCHECK ON stops after the first refused command.
  Result r = runFront({}, "echo\nattach to abc\nerrcheck on\nconnect to abcdefghijk\nattach to never\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("*** attach to abc\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(Msg(69, {"abcdefghijk"})), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("never"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rqlext: ERRCHECK stopped the input at line 4: connect to abcdefghijk\n"),
            std::string::npos)
      << r.out;
  ASSERT_EQ(s.requests().size(), 1u);
  EXPECT_EQ(s.requests()[0].command_id, 44);
  // Without ERRCHECK the loop goes on; a last line without a line end still runs.
  r = runFront({}, "connect to abcdefghijk\nattach to later");
  EXPECT_NE(r.out.find("Attach to later"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 6), "id=44\n");
  // A final line end: one more prompt, whose failed read sends nothing.
  r = runFront({}, "attach to last\n");
  EXPECT_EQ(r.out.substr(r.out.size() - 16), "id=44\nrqlext => ");
}

TEST(FrontEnd, LongLinesArriveInPieces) {
  Session s("long");
  std::string line = "attach to " + std::string(4989, 'a') + "attach to x\n";
  Result r = runFront({}, line);
  // The first 4,999 characters are one line (a too-long name), the rest another.
  EXPECT_NE(r.out.find("The subsystem name is too long"), std::string::npos);
  EXPECT_TRUE(s.requests().empty());
}

TEST(FrontEnd, HelpPausesReadTheSameInputAsTheLoop) {
  Session s("pauses");
  // The Enter keys of the three pauses come in one piece with the next command.
  Result r = runFront({}, "?\n\n\n\nquit\n");
  EXPECT_EQ(r.status, 0);
  size_t pauses = 0;
  for (size_t at = 0; (at = r.out.find("Please press enter to continue ...", at)) != std::string::npos; ++at)
    ++pauses;
  EXPECT_EQ(pauses, 3u) << r.out;
  EXPECT_NE(r.out.find(Msg(55, {"QUIT"})), std::string::npos) << r.out;
}

// A command whose back end dies while its answer is awaited, or that is interrupted then (the
// wait at its full length): the program ends within seconds with status 2 and says why.
TEST(FrontEnd, DeadBackEndOrInterruptEndsTheProgramWithTwo) {
  struct Case {
    const char* tag;
    bool killBackEnd;  // else SIGINT to the program
    std::string says;
  } cases[] = {
      {"fedies", true, Msg(356) + "\nrqlext: the background process rqlextb"},
      {"feintr", false, "rqlext: interrupted while waiting for the answer"},
  };
  for (const Case& c : cases) {
    Session s(c.tag);
    s.script("0 stall\n");
    ChannelTiming t = clptest::fastTiming();
    t.responsePolls = ChannelTiming().responsePolls;
    SetChannelTiming(t);
    char outName[] = "/tmp/clpfoXXXXXX";
    const int outFd = ::mkstemp(outName);
    std::fflush(stdout);
    const pid_t program = ::fork();
    if (program == 0) {
      ::dup2(outFd, 1);
      std::string a0 = "rqlext", a1 = "connect", a2 = "to", a3 = "db";
      char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
      const int rc = rqlextMain(4, argv);
      std::fflush(stdout);
      ::_exit(rc & 0xff);
    }
    // The back end took the command and works on it.
    ASSERT_TRUE(clptest::waitFor([&] { return s.requests().size() == 1 && s.daemonPid() > 0; })) << c.tag;
    if (c.killBackEnd)
      ::kill(static_cast<pid_t>(s.daemonPid()), SIGKILL);
    else
      ::kill(program, SIGINT);
    int st = -1;
    const bool ended = clptest::waitFor([&] { return ::waitpid(program, &st, WNOHANG) == program; });
    if (!ended) {
      ::kill(program, SIGKILL);
      ::waitpid(program, &st, 0);
    }
    const std::string out = clptest::slurp(outName);
    ::close(outFd);
    ::unlink(outName);
    ASSERT_TRUE(ended) << c.tag << ": the program still waits";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << c.tag << " " << st;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.tag << ": " << out;
  }
  SetChannelTiming(clptest::fastTiming());
}

// A command after the back end ended while idle (killed, its connection gone with it) is not run:
// the program says so and ends with status 2; CONNECT TO then, or at once, goes to a new back end
// and ends with 0.
TEST(FrontEnd, CommandAfterTheBackEndEndedEndsWithTwoAndConnectGoesOn) {
  struct Case {
    std::vector<std::string> command;
    int status;
    std::string says;
  } cases[] = {
      {{"get", "extender", "status"}, 2, Msg(356) + "\nrqlext: the background process rqlextb (process "},
      {{"connect", "to", "db"}, 0, "rqlext: the background process rqlextb (process "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command[0]);
    Session s("feended" + c.command[0]);
    ASSERT_EQ(runFront({"connect", "to", "db"}).status, 0);
    const long pid = s.daemonPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(
        clptest::waitFor([&] { return kmx::os::processProgramName(static_cast<pid_t>(pid)).empty(); }));
    const Result r = runFront(c.command);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(r.out.rfind(c.says + std::to_string(pid) + ") ha", 0), 0u) << r.out;
    // The next command starts a new back end.
    const Result next = runFront({"connect", "to", "db"});
    EXPECT_EQ(next.status, 0) << next.out;
    EXPECT_NE(s.daemonPid(), pid);
    EXPECT_GT(s.daemonPid(), 0);
  }
}
