// Tests of the command channel: real sections, a real scripted back end process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "clp_test_util.h"
#include "clpmsg.h"
#include "process.h"
#include "kmxcomm5.h"

using namespace kmx::clp;
using clptest::CaptureStdout;
using clptest::Session;

namespace {

KMX_CMD_STRUCT request(int id) {
  KMX_CMD_STRUCT r;
  std::memset(&r, 0, sizeof r);
  r.command_id = id;
  return r;
}

// Sends one request and returns what RecvResponse printed and left in the record.
std::string roundTrip(int id, std::string* last = nullptr, int* rc = nullptr) {
  KMX_CMD_STRUCT r = request(id);
  CaptureStdout cap;
  MSGBUFF m{};
  int sent = SendRequest(&r);
  int got = sent == 1100 ? RecvResponse(&m) : -2;
  if (rc) *rc = got;
  if (last) *last = m.msgtext;
  return cap.stop();
}

std::string chunks(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "chunk " + std::to_string(i) + "\n";
  return s;
}

}  // namespace

TEST(Channel, PagesArriveInOrderAndOnce) {
  Session s("pages");
  s.script("7 chunks 50\n8 chunks 120\n9 chunks 0\n10 chunks 1\n");
  struct Case {
    int id;
    std::string printed, last;
  } cases[] = {
      {7, chunks(1, 50), ""},                 // one full page, then an empty last page
      {8, chunks(1, 120), chunks(101, 120)},  // three pages in order
      {9, "", ""},                            // end mark alone
      {10, chunks(1, 1), chunks(1, 1)},
  };
  for (const auto& c : cases) {
    std::string last;
    int rc = -9;
    EXPECT_EQ(roundTrip(c.id, &last, &rc), c.printed) << c.id;
    EXPECT_EQ(rc, 0) << c.id;
    EXPECT_EQ(last, c.last) << c.id;
  }
  ASSERT_EQ(s.requests().size(), 4u);
}

TEST(Channel, SecondFrontEndReusesTheBackEnd) {
  Session s("reuse");
  ASSERT_EQ(roundTrip(20), "id=20\n");
  long pid = s.daemonPid();
  ASSERT_GT(pid, 0);
  // A second front end: a child process with fresh module state.
  pid_t child = ::fork();
  if (child == 0) {
    CleanUpCLP();
    KMX_CMD_STRUCT r = request(21);
    MSGBUFF m{};
    int ok = SendRequest(&r) == 1100 && RecvResponse(&m) == 0 && std::string(m.msgtext) == "id=21\n";
    ::_exit(ok ? 0 : 1);
  }
  int st = 0;
  ::waitpid(child, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(s.daemonPid(), pid);
  EXPECT_EQ(GetDaemonPID(), pid);
}

TEST(Channel, RequestNotTakenFailsWith356) {
  Session s("stall");
  s.script("30 stall\n");
  ChannelTiming t = clptest::fastTiming();
  t.requestTakenPolls = 100;  // the time-out under test: one second
  SetChannelTiming(t);
  KMX_CMD_STRUCT r = request(30);
  ASSERT_EQ(SendRequest(&r), 1100);
  ReleaseSessionLock();
  r.command_id = 31;
  CaptureStdout cap;
  EXPECT_EQ(SendRequest(&r), -1);
  EXPECT_EQ(cap.stop(), Msg(356) + "\n");
  ReleaseSessionLock();
}

TEST(Channel, RequestSectionKeepsNoPassword) {
  Session s("pw");
  KMX_CMD_STRUCT r = request(0);
  std::strcpy(r.scrivel_ext.user, "u");
  std::strcpy(r.scrivel_ext.pw, "secret");
  CaptureStdout cap;
  MSGBUFF m{};
  ASSERT_EQ(SendRequest(&r), 1100);
  ASSERT_EQ(RecvResponse(&m), 0);
  cap.stop();
  ASSERT_EQ(s.requests().size(), 1u);
  EXPECT_STREQ(s.requests()[0].scrivel_ext.pw, "secret");
  std::string file = clptest::sectionFile(GetObjectName('1'));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string all = clptest::slurp(file);
  EXPECT_EQ(all.size(), kSectionSize);
  EXPECT_EQ(all.find("secret"), std::string::npos);
}

TEST(Channel, TerminateRemovesEverything) {
  Session s("term");
  ASSERT_EQ(roundTrip(20), "id=20\n");
  long pid = s.daemonPid();
  const std::string lockFile = RuntimeDir() + "/" + s.id() + ".lock";
  struct stat st {};
  ASSERT_EQ(::stat(lockFile.c_str(), &st), 0);
  // A second front end of the session, waiting for the lock while TERMINATE runs, takes a new
  // lock file once the first has removed its own, starts a new back end and ends it in turn.
  int toChild[2];
  ASSERT_EQ(::pipe(toChild), 0);
  KMX_CMD_STRUCT r = request(kTerminateRequest);
  ASSERT_EQ(SendRequest(&r), 1100);
  const pid_t waiter = ::fork();
  if (waiter == 0) {
    ::close(toChild[1]);
    char go;
    if (::read(toChild[0], &go, 1) != 1) ::_exit(2);
    CleanUpCLP();
    KMX_CMD_STRUCT next = request(23);
    MSGBUFF m{};
    CaptureStdout cap;
    bool ok = SendRequest(&next) == 1100 && RecvResponse(&m) == 0;
    ok = cap.stop() == "id=23\n" && ok;
    const long second = s.daemonPid();
    KMX_CMD_STRUCT end = request(kTerminateRequest);
    ok = SendRequest(&end) == 1100 && ok;
    CleanUpCLP();
    WaitForDaemonGoAway();
    RemoveSessionLock();
    ok = ok && second > 0 && second != pid &&
         clptest::waitFor([&] { return kmx::os::processProgramName(static_cast<pid_t>(second)).empty(); });
    ::_exit(ok ? 0 : 1);
  }
  ::close(toChild[0]);
  CleanUpCLP();
  WaitForDaemonGoAway();
  ASSERT_EQ(::write(toChild[1], "g", 1), 1);
  ::close(toChild[1]);
  RemoveSessionLock();
  EXPECT_TRUE(clptest::waitFor([&] { return kmx::os::processProgramName(static_cast<pid_t>(pid)).empty(); }));
  int status = 0;
  ASSERT_EQ(::waitpid(waiter, &status, 0), waiter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(::stat(lockFile.c_str(), &st), 0) << lockFile;
  EXPECT_NE(::stat(GetPathForBP().c_str(), &st), 0);
  EXPECT_NE(::stat(clptest::sectionFile(GetObjectName('1')).c_str(), &st), 0);
  EXPECT_NE(::stat(clptest::sectionFile(GetObjectName('2')).c_str(), &st), 0);
}

// A front end that still maps the sections of a back end another front end of the session
// has ended (TERMINATE) and replaced uses the new back end: it neither removes the new one's
// names (which would leave it running unreachable) nor starts a third.
TEST(Channel, FrontEndOfAnEndedBackEndUsesItsReplacement) {
  Session s("replaced");
  ASSERT_EQ(roundTrip(20), "id=20\n");
  const long first = s.daemonPid();
  const pid_t other = ::fork();
  if (other == 0) {
    KMX_CMD_STRUCT end = request(kTerminateRequest);
    bool ok = SendRequest(&end) == 1100;
    CleanUpCLP();
    WaitForDaemonGoAway();
    RemoveSessionLock();
    ok = roundTrip(21) == "id=21\n" && ok;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const long second = s.daemonPid();
  ASSERT_GT(second, 0);
  ASSERT_NE(second, first);
  EXPECT_EQ(roundTrip(22), "id=22\n");
  EXPECT_EQ(s.daemonPid(), second);
  EXPECT_EQ(GetDaemonPID(), second);
}

// A back end that ended while idle (killed: its process-information file still names it) took
// the session's connection with it. The next request, from a new front end or from the one that
// still maps its sections, says so and removes what it left: a command is not run (nor a new back
// end started for it), since it would run without the connection the user made; CONNECT TO goes
// to a new back end, and TERMINATE has nothing left to do.
TEST(Channel, RequestAfterTheBackEndEndedSaysSoAndRunsOnlyConnectOrTerminate) {
  struct Case {
    int id;
    bool sent;         // SendRequest succeeds
    std::string said;  // before the answer of a request that is sent
    bool newBackEnd;   // a new back end answers it
  } cases[] = {
      {20, false,
       Msg(356) + "\nrqlext: the background process rqlextb (process %PID%) has ended, and its database "
                  "connection with it; the command was not run. Connect again with \"connect to "
                  "<database>\".\n",
       false},
      {kConnectRequest, true,
       "rqlext: the background process rqlextb (process %PID%) had ended, and its database connection with "
       "it; a new one makes the connection.\n",
       true},
      {kTerminateRequest, true, "rqlext: the background process rqlextb (process %PID%) had already ended.\n",
       false},
  };
  for (bool newFrontEnd : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.id) + (newFrontEnd ? " from a new front end" : " from its front end"));
      Session s((newFrontEnd ? "endednew" : "endedold") + std::to_string(c.id));
      // The back end answers one request, then is killed while idle.
      auto first = [&] { return roundTrip(20) == "id=20\n"; };
      if (newFrontEnd) {
        const pid_t starter = ::fork();
        if (starter == 0) ::_exit(first() ? 0 : 1);
        int st = 0;
        ASSERT_EQ(::waitpid(starter, &st, 0), starter);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
      } else {
        ASSERT_TRUE(first());
      }
      const long pid = s.daemonPid();
      ASSERT_GT(pid, 0);
      ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
      ASSERT_TRUE(
          clptest::waitFor([&] { return kmx::os::processProgramName(static_cast<pid_t>(pid)).empty(); }));
      const size_t before = s.requests().size();
      KMX_CMD_STRUCT r = request(c.id);
      CaptureStdout cap;
      const int sent = SendRequest(&r);
      MSGBUFF m{};
      const int answered = sent == 1100 && c.id != kTerminateRequest ? RecvResponse(&m) : -9;
      if (sent != 1100 || c.id == kTerminateRequest) ReleaseSessionLock();
      const std::string out = cap.stop();
      std::string said = c.said;
      said.replace(said.find("%PID%"), 5, std::to_string(pid));
      EXPECT_EQ(sent, c.sent ? 1100 : -1);
      EXPECT_EQ(out, said + (c.newBackEnd ? "id=" + std::to_string(c.id) + "\n" : ""));
      if (c.newBackEnd) {
        EXPECT_EQ(answered, 0);
        EXPECT_GT(s.daemonPid(), 0);
        EXPECT_NE(s.daemonPid(), pid);
        EXPECT_EQ(s.requests().size(), before + 1);
      } else {
        // Nothing was run, no back end started, and nothing of the ended one is left.
        EXPECT_EQ(s.requests().size(), before);
        EXPECT_EQ(s.daemonPid(), -1);
        struct stat st {};
        for (char type : {'1', '2'})
          EXPECT_NE(::stat(clptest::sectionFile(GetObjectName(type)).c_str(), &st), 0) << type;
      }
    }
  }
}

// A back end that ends while a request waits to be taken (it stopped taking requests) is seen
// within seconds, whatever the wait's length: when a new front end asks it for its process id
// first, and when its own front end sends the request. The request is not run.
TEST(Channel, BackEndThatEndsBeforeTakingTheRequestIsSeenAtOnce) {
  for (bool newFrontEnd : {true, false}) {
    SCOPED_TRACE(newFrontEnd ? "a new front end" : "its own front end");
    Session s(newFrontEnd ? "takenew" : "takeold");
    s.script("30 stall\n");
    ChannelTiming t = clptest::fastTiming();
    t.requestTakenPolls = 100000000;  // far longer than the test's time-out
    SetChannelTiming(t);
    // The back end takes request 30 and stops taking requests.
    auto stall = [&] {
      KMX_CMD_STRUCT r = request(30);
      const bool ok = SendRequest(&r) == 1100;
      ReleaseSessionLock();
      return ok;
    };
    if (newFrontEnd) {
      const pid_t starter = ::fork();
      if (starter == 0) ::_exit(stall() ? 0 : 1);
      int st = 0;
      ASSERT_EQ(::waitpid(starter, &st, 0), starter);
      ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    } else {
      ASSERT_TRUE(stall());
    }
    ASSERT_TRUE(clptest::waitFor([&] { return s.requests().size() == 1; }));
    const long backEnd = s.daemonPid();
    ASSERT_GT(backEnd, 0);
    const std::string outFile = "/tmp/clptake." + std::to_string(::getpid());
    const pid_t frontEnd = ::fork();
    if (frontEnd == 0) {
      const int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      KMX_CMD_STRUCT r = request(31);
      const int rc = SendRequest(&r);
      std::fflush(stdout);
      ::_exit(rc == -1 ? 0 : 1);
    }
    // Killed once the request waits in the section (a new front end's first one asks the
    // process id).
    const std::string section = clptest::sectionFile(GetObjectName('1'));
    ASSERT_TRUE(clptest::waitFor([&] { return clptest::slurp(section).compare(0, 5, REQHEADER) == 0; }));
    ::kill(static_cast<pid_t>(backEnd), SIGKILL);
    int st = -1;
    const bool ended = clptest::waitFor([&] { return ::waitpid(frontEnd, &st, WNOHANG) == frontEnd; });
    if (!ended) {
      ::kill(frontEnd, SIGKILL);
      ::waitpid(frontEnd, &st, 0);
    }
    ASSERT_TRUE(ended) << "the front end still waits";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(clptest::slurp(outFile),
              Msg(356) + "\nrqlext: the background process rqlextb (process " + std::to_string(backEnd) +
                  ") has ended, and its database connection with it; the command was not run. Connect again "
                  "with \"connect to <database>\".\n");
    ::unlink(outFile.c_str());
    EXPECT_EQ(s.requests().size(), 1u);
    EXPECT_EQ(s.daemonPid(), -1);
  }
  SetChannelTiming(clptest::fastTiming());
}

// A back end names its sections before it sizes them; a front end that finds the response
// section still at size 0 (the back end held there by a busy machine) waits for it instead of
// giving up.
TEST(Channel, BackEndStillMakingItsSectionsIsWaitedFor) {
  Session s("making");
  const std::string started = s.recordPath() + ".started";
  const std::string program = s.recordPath() + ".sh";
  ::unlink(started.c_str());
  // The program the front end starts only says that it was started (and waits to be ended);
  // the child below is the back end.
  std::ofstream(program) << "#!/bin/sh\necho $$ > '" << started << "'\nexec sleep 60\n";
  ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
  SetDaemonProgram(program);
  const pid_t backEnd = ::fork();
  if (backEnd == 0) {
    ::prctl(PR_SET_NAME, "rqlextb_slow");
    if (!clptest::waitFor([&] { return ::access(started.c_str(), F_OK) == 0; })) ::_exit(2);
    if (!CreateMapView('1')) ::_exit(3);
    const std::string name = GetObjectName('2');
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) ::_exit(4);
    // Named, not sized, for several of the front end's looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * clptest::fastTiming().startOpenMs));
    if (::ftruncate(fd, static_cast<off_t>(kSectionSize)) != 0) ::_exit(5);
    ::close(fd);
    if (!OpenMapView('2')) ::_exit(6);
    SaveBackGroundInfo(::getpid());
    KMX_CMD_STRUCT req;
    while (RecvRequest(&req) > 0) {
      MSGBUFF m{};
      const std::string text = req.command_id == kPidRequest ? std::to_string(::getpid())
                                                             : "id=" + std::to_string(req.command_id) + "\n";
      std::snprintf(m.msgtext, sizeof m.msgtext, "%s", text.c_str());
      SendResponse(&m);
      MSGBUFF end{};
      SendResponse(&end);
    }
    ::_exit(0);
  }
  ASSERT_GT(backEnd, 0);
  EXPECT_EQ(roundTrip(20), "id=20\n");
  EXPECT_EQ(s.daemonPid(), backEnd);
  ::kill(backEnd, SIGKILL);
  ::waitpid(backEnd, nullptr, 0);
  const long starter = std::atol(clptest::slurp(started).c_str());
  if (starter > 0) ::kill(static_cast<pid_t>(starter), SIGKILL);
  ::unlink(program.c_str());
  ::unlink(started.c_str());
}

// The front end waits long for a back end that is starting (a minute by default), but not for
// one that has ended: a program that ends at once gives the failure at once, not after the wait.
TEST(Channel, BackEndThatEndedIsNotWaitedFor) {
  Session s("ended");
  SetDaemonProgram("/bin/false");
  ChannelTiming t = clptest::fastTiming();
  t.startOpenPolls = 1000000;  // far longer than the test's time-out
  SetChannelTiming(t);
  KMX_CMD_STRUCT r = request(20);
  CaptureStdout cap;
  EXPECT_EQ(SendRequest(&r), -1);
  ReleaseSessionLock();
  const std::string out = cap.stop();
  EXPECT_EQ(out.rfind(Msg(355) + "\n", 0), 0u) << out;
}

TEST(Channel, AbandonedAnswerIsNeverShownToTheNextFrontEnd) {
  Session s("abandon");
  s.script("40 chunks 140\n41 text mine\n");
  ASSERT_EQ(roundTrip(20), "id=20\n");
  // A front end sends a long request and dies before reading any page.
  pid_t child = ::fork();
  if (child == 0) {
    KMX_CMD_STRUCT r = request(40);
    SendRequest(&r);
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(child, &st, 0);
  CleanUpCLP();
  EXPECT_EQ(roundTrip(41), "mine\n");
}

TEST(Channel, MissingSessionTouchesNothing) {
  ::unsetenv("RQLCLP");
  CaptureStdout cap;
  EXPECT_EQ(GetSessionID(), 1);
  EXPECT_EQ(cap.stop(), Msg(352) + "\n");
}

TEST(Channel, SessionIdsAreChecked) {
  struct Case {
    std::string id;
    int rc;
  } cases[] = {
      {"abc_1-2", 0}, {std::string(49, 'a'), 0}, {std::string(50, 'a'), 1}, {"../x", 1}, {"", 1}, {"a b", 1},
      {"a/b", 1}};
  for (const auto& c : cases) {
    ::setenv("RQLCLP", c.id.c_str(), 1);
    CaptureStdout cap;
    EXPECT_EQ(GetSessionID(), c.rc) << c.id;
    std::string out = cap.stop();
    if (c.rc) {
      EXPECT_EQ(out.rfind(Msg(352) + "\n", 0), 0u) << c.id;
    }
  }
}

TEST(Channel, SectionsOpenToOthersAreRefused) {
  Session s("foreign");
  // A section that someone could read: made by hand with mode 0644.
  std::string name = GetObjectName('1');
  int fd = ::open(clptest::sectionFile(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ::fchmod(fd, 0644);
  ASSERT_EQ(::ftruncate(fd, kSectionSize), 0);
  ::close(fd);
  KMX_CMD_STRUCT r = request(20);
  CaptureStdout cap;
  EXPECT_EQ(SendRequest(&r), -1);
  ReleaseSessionLock();
  std::string out = cap.stop();
  EXPECT_EQ(out.rfind(Msg(355) + "\n", 0), 0u) << out;
  EXPECT_NE(out.find("other accounts"), std::string::npos) << out;
  // Never written: still all zero.
  EXPECT_EQ(clptest::slurp(clptest::sectionFile(name)), std::string(kSectionSize, '\0'));
}

TEST(Channel, TwoFrontEndsOfOneSessionEachGetTheirOwnAnswer) {
  Session s("pair");
  s.script("50 sleep 200\n51 text fifty-one\n");
  ASSERT_EQ(roundTrip(20), "id=20\n");
  CleanUpCLP();
  // Two front ends started together: each its own process, each its own request.
  auto front = [](int id, const char* want) {
    pid_t child = ::fork();
    if (child == 0) {
      KMX_CMD_STRUCT r = request(id);
      MSGBUFF m{};
      CaptureStdout cap;
      bool ok = SendRequest(&r) == 1100 && RecvResponse(&m) == 0;
      std::string out = cap.stop();
      ::_exit(ok && out == want ? 0 : 1);
    }
    return child;
  };
  pid_t a = front(50, "slept\n"), b = front(51, "fifty-one\n");
  for (pid_t p : {a, b}) {
    int st = 0;
    ::waitpid(p, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << p;
  }
  EXPECT_EQ(s.requests().size(), 3u);
}

// A front end waiting for the first page of a long command (the back end took the request
// and works on it) with the full wait of the channel: a back end killed meanwhile is seen
// within seconds and said so, and an interrupt ends the wait; either way the answer is a
// failure. A new request afterwards is answered (by a new back end where the old one died).
TEST(Channel, WaitForAnAnswerEndsWhenTheBackEndDiesOrOnAnInterrupt) {
  struct Case {
    const char* tag;
    bool killBackEnd;  // else SIGINT to the front end
    std::string said;
  } cases[] = {
      {"dies", true,
       Msg(356) + "\nrqlext: the background process rqlextb (process %PID%) has ended, and its database "
                  "connection with it; the command's outcome is unknown.\n"},
      {"intr", false,
       "rqlext: interrupted while waiting for the answer; the background process finishes the command on "
       "its own.\n"},
  };
  for (const Case& c : cases) {
    Session s(c.tag);
    s.script("30 stall\n");
    ChannelTiming t = clptest::fastTiming();
    t.responsePolls = ChannelTiming().responsePolls;  // the wait under test: its full length
    SetChannelTiming(t);
    ASSERT_EQ(roundTrip(20), "id=20\n") << c.tag;
    const long backEnd = s.daemonPid();
    ASSERT_GT(backEnd, 0);
    KMX_CMD_STRUCT r = request(30);
    ASSERT_EQ(SendRequest(&r), 1100) << c.tag;
    const std::string outFile = "/tmp/clpwait." + std::to_string(::getpid()) + "." + c.tag;
    const pid_t frontEnd = ::fork();
    if (frontEnd == 0) {
      const int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      MSGBUFF m{};
      const int rc = RecvResponse(&m);
      std::fflush(stdout);
      ::_exit(rc == -1 ? 0 : 1);
    }
    ReleaseSessionLock();
    if (c.killBackEnd)
      ::kill(static_cast<pid_t>(backEnd), SIGKILL);
    else
      ::kill(frontEnd, SIGINT);
    int st = -1;
    const bool ended = clptest::waitFor([&] { return ::waitpid(frontEnd, &st, WNOHANG) == frontEnd; });
    if (!ended) {
      ::kill(frontEnd, SIGKILL);
      ::waitpid(frontEnd, &st, 0);
    }
    ASSERT_TRUE(ended) << c.tag << ": the front end still waits";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << c.tag << " " << st;
    std::string said = c.said;
    const size_t at = said.find("%PID%");
    if (at != std::string::npos) said.replace(at, 5, std::to_string(backEnd));
    EXPECT_EQ(clptest::slurp(outFile), said) << c.tag;
    ::unlink(outFile.c_str());
    if (c.killBackEnd) {
      // This process's sections belong to the dead back end: a request replaces them.
      ASSERT_EQ(roundTrip(21), "id=21\n") << c.tag;
      EXPECT_NE(s.daemonPid(), backEnd);
    }
  }
  SetChannelTiming(clptest::fastTiming());
}
