// Tests of the back end program rqlextb without a database: the dispatch of requests that
// need no connection, and the text helpers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "backend.h"
#include "clp_test_util.h"
#include "clpmsg.h"
#include "process.h"
#include "sqlca.h"

using namespace kmx::clp;
using clptest::CaptureStdout;
using clptest::Session;

namespace {

std::string ask(int id, std::string* last = nullptr) {
  KMX_CMD_STRUCT r;
  std::memset(&r, 0, sizeof r);
  r.command_id = id;
  CaptureStdout cap;
  MSGBUFF m{};
  EXPECT_EQ(SendRequest(&r), 1100);
  EXPECT_EQ(RecvResponse(&m), 0);
  if (last) *last = m.msgtext;
  return cap.stop();
}

}  // namespace

TEST(BackEnd, InvalidIdsAndProcessId) {
  Session s("realbe");
  SetDaemonProgram(REAL_BACKEND);
  for (int id : {12, 13, 15, 17, 38, 46, 58, 60, 1000, -1})
    EXPECT_EQ(ask(id), "????? INVALID COMMAND\n") << id;
  for (int id : {5, 6, 16, 34, 44}) EXPECT_EQ(ask(id), "") << id;
  std::string pid = ask(kPidRequest);
  EXPECT_EQ(pid, std::to_string(s.daemonPid()));
  EXPECT_EQ(GetDaemonPID(), s.daemonPid());
  // TERMINATE ends it without an answer.
  long backend = s.daemonPid();
  KMX_CMD_STRUCT r;
  std::memset(&r, 0, sizeof r);
  r.command_id = kTerminateRequest;
  ASSERT_EQ(SendRequest(&r), 1100);
  CleanUpCLP();
  WaitForDaemonGoAway();
  ReleaseSessionLock();
  EXPECT_TRUE(
      clptest::waitFor([&] { return kmx::os::processProgramName(static_cast<pid_t>(backend)).empty(); }));
}

// The stop signals end the back end within a second also when the process that started it
// left them blocked or ignored (both survive exec). Its sections go with it; its
// process-information file stays, naming it, so that the next request of the session says that
// the back end ended (and its connection with it) and is not run.
TEST(BackEnd, StopSignalEndsBackEndStartedWithItBlockedOrIgnored) {
  for (bool blocked : {true, false}) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE("signal " + std::to_string(sig) + (blocked ? " blocked" : " ignored"));
      Session s("stopsig");
      const pid_t pid = ::fork();
      if (pid == 0) {
        sigset_t stop;
        sigemptyset(&stop);
        for (int one : {SIGTERM, SIGINT, SIGHUP}) {
          sigaddset(&stop, one);
          if (!blocked) ::signal(one, SIG_IGN);
        }
        if (blocked) ::sigprocmask(SIG_BLOCK, &stop, nullptr);
        ::execl(REAL_BACKEND, "rqlextb", s.id().c_str(), nullptr);
        _exit(127);
      }
      ASSERT_GT(pid, 0);
      // Up once it has made its sections and written its process id.
      ASSERT_TRUE(clptest::waitFor([&] { return s.daemonPid() == pid; }));
      ASSERT_EQ(::kill(pid, sig), 0);
      int status = 0;
      const bool ended =
          clptest::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(1));
      if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the back end did not end within a second of the signal and was killed";
      } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
      }
      struct stat st {};
      for (char type : {'1', '2'})
        EXPECT_NE(::stat(clptest::sectionFile(GetObjectName(type)).c_str(), &st), 0) << GetObjectName(type);
      EXPECT_EQ(s.daemonPid(), pid);
      KMX_CMD_STRUCT r;
      std::memset(&r, 0, sizeof r);
      r.command_id = 17;
      CaptureStdout cap;
      EXPECT_EQ(SendRequest(&r), -1);
      ReleaseSessionLock();
      EXPECT_EQ(cap.stop(), Msg(356) + "\nrqlext: the background process rqlextb (process " +
                                std::to_string(pid) +
                                ") has ended, and its database connection with it; the command was not run. "
                                "Connect again with \"connect to <database>\".\n");
      EXPECT_NE(::stat(GetPathForBP().c_str(), &st), 0) << GetPathForBP();
    }
  }
}

TEST(BackEnd, ServerLine) {
  struct Case {
    const char* product;
    std::string tokens;
    std::string want;
  } cases[] = {
      {"SQL15000", std::string("SHOPDB\xffU1\xffLINUX"), "RQL/Linux 15.0.0\n"},
      {"SQL08012",
       std::string("DB\xff"
                   "U\xff"
                   "AIX"),
       "RQL/6000 8.1.2\n"},
      {"SQL15000", std::string("ANTONIO\xffU"), "RQL 15.0.0\n"},  // "NT" inside a word is no token
      {"DSN06010", std::string("DB"), "RQL/MVS 6.1.0\n"},
  };
  for (const auto& c : cases) {
    struct sqlca ca {};
    std::memcpy(ca.sqlerrp, c.product, 8);
    std::memcpy(ca.sqlerrmc, c.tokens.data(), c.tokens.size());
    ca.sqlerrml = static_cast<int16_t>(c.tokens.size());
    EXPECT_EQ(kmx::clpb::serverText(ca), c.want) << c.product;
  }
  std::string a = "ab", b = "abcd", c = "", d = "x";
  kmx::clpb::Align(a, b, c, d);
  EXPECT_EQ(a, "ab  ");
  EXPECT_EQ(c, "    ");
}

TEST(BackEnd, ServerStatusForms) {
  std::string head = kmx::clpb::formatServerStatus("", "DB");
  auto row = [](const char* a, const char* b, const char* c) {
    char line[64];
    std::snprintf(line, sizeof line, "%-10.10s  %-10.10s  %-10.10s\n", a, b, c);
    return std::string(line);
  };
  struct Case {
    std::string status, rows;
  } cases[] = {
      // The supervisor's form: '*' only between triples, none after the last.
      {"SHOPDB*PRESENT*ACTIVE*OTHER*ABSENT*INACTIVE", row("SHOPDB", "YES", "YES") + row("OTHER", "NO", "NO")},
      {"SHOPDB*PRESENT*ACTIVE", row("SHOPDB", "YES", "YES")},
      {"SHOPDB*P*A\nOTHER*P*x\n", row("SHOPDB", "YES", "YES") + row("OTHER", "YES", "NO")},
      {"*P*A\n", row("DB", "YES", "YES")},
      {"SHOPDB*PRESENT*ACTIVE*OTH", row("SHOPDB", "YES", "YES")},  // incomplete triple
      {"SHOPDB*PRESENT", ""},
      // A text at the limit: a triple the cut went through is left out, whole ones are shown.
      {std::string(2731 - 20, 'D') + "*PRESENT*ACTIVE*X*PRE", row("DDDDDDDDDD", "YES", "YES")},
      {"A*PRESENT*ACTIVE*" + std::string(2731 - 17 - 14, 'B') + "*PRESENT*INACT", row("A", "YES", "YES")},
      {"A*PRESENT*ACTIVE*" + std::string(2730 - 17 - 15, 'B') + "*PRESENT*ACTIVE",  // below the limit
       row("A", "YES", "YES") + row(std::string(10, 'B').c_str(), "YES", "YES")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kmx::clpb::formatServerStatus(c.status, "DB"), head + c.rows) << c.status;
}

TEST(BackEnd, PartitionedStatusIsSortedByNode) {
  std::string out = kmx::clpb::_formatPXNStatus("DB2*0*0\nDB1*10*0\nDB1*2*0\nDB1*1*402");
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    size_t e = out.find('\n', at);
    lines.push_back(out.substr(at, e - at));
    at = e + 1;
  }
  ASSERT_GE(lines.size(), 6u);
  for (const auto& l : lines) EXPECT_EQ(l.size(), 78u);
  EXPECT_EQ(lines[0].rfind("DATABASE  NODE  STATUS", 0), 0u);
  EXPECT_EQ(lines[2].substr(0, 12), "DB1       1 ");
  EXPECT_EQ(lines[2].substr(16, 10), MsgBody(402).substr(0, 10));
  size_t i = 3;
  while (i < lines.size() && lines[i].compare(0, 3, "   ") == 0) ++i;  // the rest of message 402
  EXPECT_EQ(lines[i].substr(0, 22), "DB1       2     ACTIVE");
  EXPECT_EQ(lines[i + 1].substr(0, 22), "DB1       10    ACTIVE");
  EXPECT_EQ(lines[i + 2].substr(0, 22), "DB2       0     ACTIVE");
}
