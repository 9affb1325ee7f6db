// console_test.cpp: the supervisor console's commands in-process against a scripted
// supervisor on the instance's control pipe (real sockets): what each command prints,
// byte for byte, what it sends, and its result.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "console.h"
#include "script_server.h"

namespace kmx::console {
namespace {

using kmx::udfapi::test::Answer;
using kmx::udfapi::test::Bytes;
using kmx::udfapi::test::PipeRoot;
using kmx::udfapi::test::rcReply;
using kmx::udfapi::test::ScriptServer;
using kmx::udfapi::test::scriptStatusAnswers;

// Captures everything one command produced; rc starts at -1, a value none of the result constants
// has.
struct Outcome {
  int rc = -1;
  bool quit = false;
  std::string out, err;
};

// Runs one line through processCommand with fresh string streams, so each case sees only its own
// output on both streams, plus the quit flag.
Outcome run(const std::string& line) {
  Outcome r;
  std::ostringstream out, err;
  r.rc = processCommand(line, out, err, &r.quit);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// The supervisor answers _ssdRunning (CONNECT, DISCONNECT) and then a status request
// (CONNECT, STATUS with the text, DISCONNECT).
void scriptStatus(ScriptServer& s, const std::string& text) {
  s.replies({rcReply(0), rcReply(0), rcReply(0)});
  // The status text holds fields joined by '*' in groups of three (name, enabled state, active
  // state), as the expected rows below show.
  s.script({rcReply(0), Answer{RETURN_CODE, Bytes().str(text), 0}});
}

// Each TEST_F below runs under PipeRoot's per-test setup and teardown.
class Console : public PipeRoot {};

// Printed only without NOHEADER: a blank line first, then fixed-width blank-padded columns the
// rows line up under; with the header, the rows also end with an extra blank line.
const char kHeader[] =
    "\nDatabase server               Enabled             Active              \n"
    "--------------------          ---------------     ---------------     \n";

TEST_F(Console, StatusDisplay) {
  struct Case {
    const char* name;
    const char* command;
    std::string text;
    std::string out;
  };
  // PRESENT prints as PRESENT and ABSENT as NOT PRESENT; ACTIVE prints as Active and INACTIVE as
  // Not active. NOHEADER is matched in any case, a blank inside a name survives the split on '*',
  // and an empty text gives KMX0264I instead of a table.
  const Case cases[] = {
      {"header and rows", "status", "SHOPDB*PRESENT*ACTIVE*TESTDB*PRESENT*INACTIVE",
       std::string(kHeader) + "SHOPDB                        PRESENT             Active              \n"
                              "TESTDB                        PRESENT             Not active          \n\n"},
      {"noheader in any case", "Status NOHEADER", "SHOPDB*ABSENT*ACTIVE",
       "SHOPDB                        NOT PRESENT         Active              \n"},
      {"a name with a blank keeps it", "status noheader", "MY DB*PRESENT*ACTIVE",
       "MY DB                         PRESENT             Active              \n"},
      {"no fields", "status", "", "KMX0264I: No databases have been enabled.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer s("SSDSERV");
    scriptStatus(s, c.text);
    const Outcome r = run(c.command);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, c.out);
    // Two requests for the running check and three for the status round make five; the fourth is
    // STATUS, always asking for ALL_DB whatever the command's option.
    const auto req = s.requests(5);
    ASSERT_EQ(req.size(), 5u);
    EXPECT_EQ(req[3].code, STATUS);
    EXPECT_EQ(req[3].payload, Bytes().str("ALL_DB").bytes());
  }
}

// The supervisor answers _ssdRunning and the enable (CONNECT, ENABLE_DATABASE, DISCONNECT), then
// one status request of the database per text (CONNECT, STATUS with the text, DISCONNECT; a text
// "-1": the request fails).
void scriptEnable(ScriptServer& s, const std::vector<std::string>& texts) {
  // Five answers cover the running check (two requests) and the enable (three); each status text
  // then adds a round of three, hence 5 + 3 * n requests below.
  s.replies({rcReply(0), rcReply(0), rcReply(0), rcReply(0), rcReply(0)});
  scriptStatusAnswers(s, texts);
}

// An enable is done once the supervisor reports the database's request server active (it
// answers on its pipe): it asks until then, and fails, saying why, when the database is no
// longer enabled or the supervisor no longer answers.
TEST_F(Console, EnableWaitsUntilTheRequestServerAnswers) {
  // The command says 0 connections, yet the message and the payload at req[3] carry 1: a count of
  // 0 is sent as 1.
  const std::string enabled = "KMX0263I: Database 'mydb' enabled with '1' connections.\n";
  struct Case {
    const char* name;
    std::vector<std::string> texts;  // the supervisor's status of the database, one per request
    int rc;
    std::string out;
  } cases[] = {
      {"active at once", {"MYDB*PRESENT*ACTIVE"}, 0, enabled},
      {"active after starting",
       {"MYDB*PRESENT*INACTIVE", "MYDB*PRESENT*INACTIVE", "MYDB*PRESENT*ACTIVE"},
       0,
       enabled},
      {"disabled meanwhile",
       {"MYDB*PRESENT*INACTIVE", "MYDB*ABSENT*INACTIVE"},
       3,
       enabled + "kmxc: \"mydb\" was disabled before its request server answered\n"},
      {"supervisor gone",
       {"MYDB*PRESENT*INACTIVE", "-1"},
       3,
       enabled +
           "kmxc: the kmxssd server stopped answering before the request server of \"mydb\" answered\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer s("SSDSERV");
    scriptEnable(s, c.texts);
    // The replies name MYDB while the command names mydb; the "active at once" case still ends
    // with result 0.
    const Outcome r = run("enable mydb 0");
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.out, c.out);
    const auto req = s.requests(5 + 3 * c.texts.size());
    ASSERT_EQ(req.size(), 5 + 3 * c.texts.size());
    EXPECT_EQ(req[3].code, ENABLE_DATABASE);
    EXPECT_EQ(req[3].payload, Bytes().str("mydb").i32(1).bytes());
    for (size_t i = 0; i < c.texts.size(); ++i) {
      // Requests 0 to 4 are the running check and the enable; each status round is CONNECT,
      // STATUS, DISCONNECT from index 5, so STATUS sits at 6, 9, 12.
      EXPECT_EQ(req[6 + 3 * i].code, STATUS);
      EXPECT_EQ(req[6 + 3 * i].payload, Bytes().str("mydb").bytes());
    }
  }
}

TEST_F(Console, EnableAndDisable) {
  {
    ScriptServer s("SSDSERV");
    // The fourth answer, the one to ENABLE_DATABASE, is -1: the enable fails with result 3 and
    // KMX0262E.
    s.replies({rcReply(0), rcReply(0), rcReply(0), rcReply(-1)});
    const Outcome r = run("ENABLE shopdb 7");
    EXPECT_EQ(r.rc, 3);
    EXPECT_EQ(r.out, "KMX0262E: Unable to enable database 'shopdb' with 7 connections.\n");
  }
  {
    ScriptServer s("SSDSERV");
    // With no answers scripted the disable succeeds; the name is sent and printed as typed, in
    // single quotes on success and double quotes on failure.
    const Outcome r = run("disable SHOPDB");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "KMX0260I: Database 'SHOPDB' disabled.\n");
    const auto req = s.requests(5);
    EXPECT_EQ(req[3].code, STOP_DATABASE);
    EXPECT_EQ(req[3].payload, Bytes().str("SHOPDB").bytes());
    s.replies({rcReply(0), rcReply(0), rcReply(0), rcReply(-1)});
    const Outcome bad = run("disable SHOPDB");
    EXPECT_EQ(bad.rc, 3);
    EXPECT_EQ(bad.out, "KMX0259E: Unable to disable database \"SHOPDB\".\n");
  }
}

TEST_F(Console, UsageHelpAndUnknownWords) {
  struct Case {
    const char* command;
    int rc;
    std::string out;
    std::string err;
  };
  // Extra or unknown arguments give the usage line and result 1, but help with an unknown topic
  // returns 0. An unknown command is reported in lower case on err with result 2, a blank line
  // does nothing, and help lists the commands alphabetically, with ? and EXIT as aliases.
  const Case cases[] = {
      {"enable", 1, "Usage:  ENABLE dbname [ connections ].\n", ""},
      {"enable a 1 2", 1, "Usage:  ENABLE dbname [ connections ].\n", ""},
      {"disable", 1, "Usage:  DISABLE dbname.\n", ""},
      {"status verbose", 1, "Usage:  STATUS [ NOHEADER ].\n", ""},
      {"ssdstatus loud", 1, "Usage:  SSDSTATUS [ QUIET ].\n", ""},
      {"shutdown now", 1, "Usage:  SHUTDOWN.\n", ""},
      {"help foo", 0, "\nThis is not a valid command.\n\n", ""},
      {"frob", 2, "", "Error: Unknown command 'frob' detected.\n"},
      {"FROB x", 2, "", "Error: Unknown command 'frob' detected.\n"},
      {"   ", 0, "", ""},
      {"help", 0,
       "\nDISABLE dbname\nENABLE dbname [ connections ]\nHELP | ? [ command ]\nQUIT | EXIT\nSHUTDOWN\n"
       "SSDSTATUS [ QUIET ]\nSTATUS [ NOHEADER ]\n\n",
       ""},
      {"? disable", 0, "\nDISABLE dbname\n\n\tStops the kmx server for the specified database.\n\n", ""},
      {"help enable", 0,
       "\nENABLE dbname [ connections ]\n\n\tStarts a kmx server for the specified database.\n\n", ""},
      {"help ?", 0,
       "\nHELP | ? [ command ]\n\n\tDisplays the command list or help for a specific command.\n\n", ""},
      {"help EXIT", 0, "\nQUIT | EXIT\n\n\tExits the kmxc program.\n\n", ""},
      {"help shutdown", 0,
       "\nSHUTDOWN\n\n\tStops all of the active kmx servers and then shuts down the\n"
       "\tssd server.  After this command, a kmxstart must be executed\n"
       "\tbefore any other actions will succeed.\n\n",
       ""},
      {"help ssdstatus", 0,
       "\nSSDSTATUS [ QUIET ]\n\n\tSets the exit code to 1 if the server is not running and 0 if\n"
       "\tit is.  If QUIET is not present, a message is also displayed.\n\n",
       ""},
      {"help status", 0,
       "\nSTATUS [ NOHEADER ]\n\n\tDisplays the status of all the databases known to KMX.  The\n"
       "\tEnabled column defines whether a database will have a kmx server\n"
       "\tstarted for it on system start up.  The Active column defines\n"
       "\twhether a database currently has a kmx server active for it.\n\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const Outcome r = run(c.command);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Quit ignores its arguments and still returns 0.
  const Outcome q = run("quit whatever");
  EXPECT_TRUE(q.quit);
  EXPECT_EQ(q.rc, 0);
}

TEST_F(Console, WithoutSupervisor) {
  struct Case {
    const char* command;
    int rc;
    const char* out;
  };
  // No ScriptServer exists, so every command that needs the supervisor returns 1; ssdstatus with
  // QUIET prints nothing.
  const Case cases[] = {
      {"ssdstatus quiet", 1, ""},
      {"ssdstatus", 1, "KMX0251I: The kmxssd server is not running.\n"},
      {"status", 1, "KMX0251I: The kmxssd server is not running.\n"},
      {"enable shopdb", 1, "KMX0251I: The kmxssd server is not running.\n"},
      {"shutdown", 1, "KMX0251I: The kmxssd server is not running.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const Outcome r = run(c.command);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.out, c.out);
  }
  ScriptServer s("SSDSERV");
  const Outcome r = run("SSDSTATUS");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "KMX0261I: The kmxssd server is running.\n");
}

TEST_F(Console, ShutdownStopsTheActiveDatabasesFirst) {
  ScriptServer s("SSDSERV");
  scriptStatus(s, "A*PRESENT*ACTIVE*B*PRESENT*INACTIVE*C*ABSENT*ACTIVE");
  const Outcome r = run("shutdown");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out,
            "KMX0260I: Database 'A' disabled.\nKMX0260I: Database 'C' disabled.\n"
            "KMX0266I: Waiting for media servers to shutdown . . .\n");
  // Fourteen codes: two for the running check, three for the status, three per stopped database (A
  // and C; C is ABSENT but ACTIVE, so it is stopped too, while the inactive B is not), three for
  // SHUTDOWN.
  std::vector<long> codes = s.codes(14);
  const std::vector<long> expected = {CONNECT,    DISCONNECT,    CONNECT,    STATUS,    DISCONNECT,
                                      CONNECT,    STOP_DATABASE, DISCONNECT, CONNECT,   STOP_DATABASE,
                                      DISCONNECT, CONNECT,       SHUTDOWN,   DISCONNECT};
  EXPECT_EQ(codes, expected);
}

TEST_F(Console, ShutdownWithNoActiveDatabase) {
  ScriptServer s("SSDSERV");
  scriptStatus(s, "B*PRESENT*INACTIVE");
  const Outcome r = run("shutdown");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "KMX0266I: Waiting for media servers to shutdown . . .\n");
  // Eight codes: 2 + 3 for the check and the status, then 3 for SHUTDOWN, since no database is
  // stopped.
  const std::vector<long> expected = {CONNECT,    DISCONNECT, CONNECT,  STATUS,
                                      DISCONNECT, CONNECT,    SHUTDOWN, DISCONNECT};
  EXPECT_EQ(s.codes(8), expected);
}

TEST_F(Console, ShutdownThatCannotStopADatabase) {
  ScriptServer s("SSDSERV");
  scriptStatus(s, "A*PRESENT*ACTIVE");
  // The second extra answer fails the stop of A: the command returns 3 and SHUTDOWN is never sent.
  s.replies({rcReply(0), rcReply(-1)});
  const Outcome r = run("shutdown");
  EXPECT_EQ(r.rc, 3);
  EXPECT_EQ(r.out, "KMX0259E: Unable to disable database \"A\".\n");
  for (const auto& q : s.requests(7)) EXPECT_NE(q.code, SHUTDOWN);
}

TEST_F(Console, PromptLoop) {
  // Four prompts run; "quit" ends the loop, so the trailing "help" is never read. The unknown word
  // goes to err only, and the loop returns 0 whatever the results.
  std::istringstream in("help foo\nfrob\n\nquit\nhelp\n");
  std::ostringstream out, err;
  EXPECT_EQ(promptLoop(in, out, err), 0);
  EXPECT_EQ(out.str(), "kmxc> \nThis is not a valid command.\n\nkmxc> kmxc> kmxc> ");
  EXPECT_EQ(err.str(), "Error: Unknown command 'frob' detected.\n");

  // A last line without a line end is still run after its prompt; the end of input then adds one
  // line end to out.
  std::istringstream end("frob");
  std::ostringstream out2, err2;
  EXPECT_EQ(promptLoop(end, out2, err2), 0);
  EXPECT_EQ(out2.str(), "kmxc> kmxc> \n");
}

}  // namespace
}  // namespace kmx::console
