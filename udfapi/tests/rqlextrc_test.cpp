// rqlextrc_test.cpp: the trace-flag tool run as a program: its usage text, the joined flags
// in one TRACE_SET request on the control connection, and its exit codes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "script_server.h"

namespace kmx::udfapi::test {
namespace {

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs the tool with the arguments (each quoted for the shell, none holding a quote).
ToolRun runTool(const std::string& args, const std::string& dir) {
  const std::string errFile = dir + "/stderr";
  const std::string command = std::string(RQLEXTRC_PATH) + " " + args + " 2>" + errFile;
  ToolRun r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  std::array<char, 512> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (FILE* f = std::fopen(errFile.c_str(), "r")) {
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) r.err.append(buf.data(), n);
    std::fclose(f);
  }
  return r;
}

class Rqlextrc : public PipeRoot {};

TEST_F(Rqlextrc, NoFlagPrintsTheUsageAndEndsWithThree) {
  ScriptServer control("SQLSERV");
  ToolRun r = runTool("", root_);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Usage : rqlextrc flag [ flag ... ]\n\nwhere flag is one of:\n\n"
            "e[+|-]     Turn stderr echoing on/off\n"
            "f[+|-]     Turn file logging on/off\n"
            "l{num}     Turn on level {num}\n"
            "o[+|-]     Turn tracing on/off\n"
            "s[+|-]     Turn tracing on/off\n"
            "<letters>  Turn on each letter identified trace block\n\n");
  EXPECT_TRUE(control.requests().empty());  // no connection attempted
}

TEST_F(Rqlextrc, FlagsTravelJoinedInOneRequest) {
  struct Case {
    const char *args, *sent;
  } cases[] = {{"o+ l3 ab", "o+,l3,ab"}, {"e-", "e-"}, {"'a b' 'c,d'", "a b,c,d"}};
  ScriptServer control("SQLSERV");
  for (const Case& c : cases) {
    ToolRun r = runTool(c.args, root_);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    auto reqs = control.requests(3);
    ASSERT_EQ(reqs.size(), 3u) << c.args;
    EXPECT_EQ(reqs[0].code, CONNECT);
    EXPECT_EQ(reqs[1].code, TRACE_SET);
    EXPECT_EQ(reqs[1].payload, Bytes().str(c.sent).bytes());
    EXPECT_EQ(reqs[2].code, DISCONNECT);
    control.clear();
  }
}

// Flags that reached no server were not set: the tool says so, and ends with 0 all the same (a
// script sets its flags before it starts its servers and goes on).
TEST_F(Rqlextrc, NoServerIsReportedAndEndsWithZero) {
  for (const char* args : {"o+", "ON"}) {
    ToolRun r = runTool(args, root_);
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        r.err,
        "rqlextrc: no SQL request server answered on its control pipe \"SQLSERV\"; the trace flags were not "
        "set\n")
        << args;
  }
}

// Asked for its usage it prints it on standard output and ends with 0; an option it does not
// take gets the usage on standard error and 3. Neither makes a connection.
TEST_F(Rqlextrc, HelpAndOptionsSendNothing) {
  ScriptServer control("SQLSERV");
  const struct {
    const char* args;
    int status;
    bool onOut;
  } cases[] = {
      {"--help", 0, true}, {"-h", 0, true}, {"'-?'", 0, true}, {"-Z", 3, false}, {"o+ --verbose", 3, false}};
  for (const auto& c : cases) {
    ToolRun r = runTool(c.args, root_);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ((c.onOut ? r.out : r.err).rfind("Usage : rqlextrc flag [ flag ... ]\n", 0), 0u) << c.args;
    EXPECT_EQ(c.onOut ? r.err : r.out, "") << c.args;
    EXPECT_TRUE(control.requests().empty()) << c.args;
  }
}

}  // namespace
}  // namespace kmx::udfapi::test
