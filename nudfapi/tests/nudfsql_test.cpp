// nudfsql_test.cpp: the second build of the UDF SQL client against a scripted server on
// real sockets: the update flag chosen at _bestAllocConnect, the control connection on
// SSDSERV with the flag 1, STOP_DATABASE and ENABLE_DATABASE without a node number, the
// two-reply STATUS exchange, -1 when no control server answers, and the waits until a
// database's request server, or every one the supervisor serves, answers, with their bound.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "script_server.h"
#include "udf_sql_client.h"
#include "udf_sql_wait.h"
#include "udfsql.h"

namespace kmx::udfapi::test {
namespace {

SQLCHAR* sql(const char* s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s)); }

USESessionHandle minusOne() { return reinterpret_cast<USESessionHandle>(static_cast<intptr_t>(-1)); }

class SecondBuildTest : public PipeRoot {};

// The handle variable's value before _bestAllocConnect chooses the CONNECT flag.
TEST_F(SecondBuildTest, HandleVariableChoosesTheUpdateFlag) {
  ScriptServer server("MYDB");
  struct Case {
    const char* name;
    USESessionHandle before;
    long flag;
  };
  const Case cases[] = {{"minus one: updatable", minusOne(), 1},
                        {"null: read-only", nullptr, 0},
                        {"an old handle: read-only", reinterpret_cast<USESessionHandle>(0x10), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    USESessionHandle s = c.before;
    ASSERT_EQ(_bestAllocConnect(1, &s), 0);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s, minusOne());
    EXPECT_EQ(_bestConnect2(s, sql("mydb"), SQL_NTS, sql(""), SQL_NTS, sql(""), SQL_NTS), 0);
    auto r = server.requests(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code, CONNECT);
    EXPECT_EQ(r[0].payload, Bytes().i32(c.flag).bytes());
    EXPECT_EQ(_bestDisconnect(s), 0);
    EXPECT_EQ(_bestFreeConnect(s), 0);
    server.requests(2);
    server.clear();
  }
}

// _bestConnect still takes the flag from its argument.
TEST_F(SecondBuildTest, ConnectTakesTheFlagFromItsArgument) {
  ScriptServer server("MYDB");
  for (long flag : {0L, 1L}) {
    USESessionHandle s = nullptr;
    ASSERT_EQ(_bestConnect(sql("mydb"), flag, &s), 0);
    auto r = server.requests(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].payload, Bytes().i32(flag).bytes());
    EXPECT_EQ(_bestDisconnect(s), 0);
    server.requests(2);
    server.clear();
  }
}

TEST_F(SecondBuildTest, ControlFunctionsWithoutASupervisorGiveMinusOne) {
  ScriptServer other("SQLSERV");  // the first build's control pipe is not this build's
  unsigned char status[64] = "keep";
  SSDSessionHandle c = reinterpret_cast<SSDSessionHandle>(0x1);
  EXPECT_EQ(_ssdConnect(&c), -1);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(_ssdEnable(sql("MYDB"), 1), -1);
  EXPECT_EQ(_ssdDisable(sql("MYDB")), -1);
  EXPECT_EQ(_ssdStopDatabase(sql("MYDB")), -1);
  EXPECT_EQ(_ssdStatus(nullptr, status), -1);
  EXPECT_EQ(_ssdRunning(), -1);
  EXPECT_EQ(_ssdShutdown(), -1);
  EXPECT_STREQ(reinterpret_cast<char*>(status), "keep");
  EXPECT_TRUE(other.requests().empty());
}

class ControlTest : public PipeRoot {
 protected:
  void SetUp() override {
    PipeRoot::SetUp();
    control_ = std::make_unique<ScriptServer>("SSDSERV");
  }
  void TearDown() override {
    control_.reset();
    PipeRoot::TearDown();
  }
  // One control round: CONNECT with the flag 1, the request, DISCONNECT.
  void expectRound(long code, const std::string& payload) {
    auto r = control_->requests(3);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].code, CONNECT);
    EXPECT_EQ(r[0].payload, Bytes().i32(1).bytes());
    EXPECT_EQ(r[1].code, code);
    EXPECT_EQ(r[1].payload, payload);
    EXPECT_EQ(r[2].code, DISCONNECT);
    control_->clear();
  }
  std::unique_ptr<ScriptServer> control_;
};

TEST_F(ControlTest, RequestsCarryNoNodeNumber) {
  control_->replies({rcReply(0), rcReply(12)});
  EXPECT_EQ(_ssdEnable(sql("MYDB"), 1), 12);
  expectRound(ENABLE_DATABASE, Bytes().str("MYDB").i32(1));
  control_->replies({rcReply(0), rcReply(-5)});
  EXPECT_EQ(_ssdStopDatabase(sql("MYDB")), -5);
  expectRound(STOP_DATABASE, Bytes().str("MYDB"));
  control_->replies({rcReply(0), rcReply(7)});
  EXPECT_EQ(_ssdDisable(sql("MYDB")), 7);
  expectRound(DISABLE_DATABASE, Bytes().str("MYDB"));
  EXPECT_EQ(_ssdRunning(), 0);
  auto r = control_->requests(2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].code, CONNECT);
  EXPECT_EQ(r[1].code, DISCONNECT);
  control_->clear();
  control_->replies({rcReply(0), rcReply(3)});
  EXPECT_EQ(_ssdShutdown(), 3);
  expectRound(SHUTDOWN, "");
}

// A supervisor that answers CONNECT with a positive code: the control function gives -1
// and still ends the connection it made.
TEST_F(ControlTest, PositiveConnectAnswerEndsTheConnection) {
  control_->replies({rcReply(1)});
  EXPECT_EQ(_ssdStopDatabase(sql("MYDB")), -1);
  auto r = control_->requests(2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].code, CONNECT);
  EXPECT_EQ(r[1].code, DISCONNECT);
}

// STATUS: the name alone (no status word); a return-code reply, then on 0 a reply with
// the text. _ssdStatus gives 0 whatever the request gave.
TEST_F(ControlTest, StatusReadsTheTextFromASecondReply) {
  unsigned char status[64];
  std::strcpy(reinterpret_cast<char*>(status), "keep");
  control_->replies({rcReply(0)});
  control_->script({rcReply(0), Answer{RETURN_CODE, Bytes().str("READY"), 0}});
  EXPECT_EQ(_ssdStatus(sql("MYDB"), status), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(status), "READY");
  expectRound(STATUS, Bytes().str("MYDB"));

  std::strcpy(reinterpret_cast<char*>(status), "keep");
  control_->replies({rcReply(0), rcReply(-1)});
  EXPECT_EQ(_ssdStatus(nullptr, status), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(status), "keep");
  expectRound(STATUS, Bytes().str("ALL_DB"));

  // Return code 0 and no second reply: the buffer stays as it was.
  std::strcpy(reinterpret_cast<char*>(status), "keep");
  control_->replies({rcReply(0)});
  control_->script({rcReply(0), closeConnection()});
  EXPECT_EQ(_ssdStatus(sql("MYDB"), status), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(status), "keep");
}

// A status text longer than the status size is cut to it, NUL included; nothing past the
// status size is written.
TEST_F(ControlTest, StatusTextIsCutToTheStatusSize) {
  const size_t size = UdfSqlClient::kStatusSize;
  std::string buffer(size + 64, 'x');
  auto* status = reinterpret_cast<SQLCHAR*>(buffer.data());
  control_->replies({rcReply(0)});
  control_->script({rcReply(0), Answer{RETURN_CODE, Bytes().str(std::string(5000, 's')), 0}});
  EXPECT_EQ(_ssdStatus(sql("MYDB"), status), 0);
  EXPECT_EQ(buffer.find('\0'), size - 1);
  EXPECT_EQ(buffer.substr(0, size - 1), std::string(size - 1, 's'));
  EXPECT_EQ(buffer.substr(size), std::string(64, 'x'));
}

// The class method reports the return code itself: -1 reads one reply only.
TEST_F(ControlTest, StatusMethodReturnsTheReturnCode) {
  control_->replies({rcReply(0)});
  UdfSqlClient client(IString("SSDSERV"), 1);
  ASSERT_EQ(client.rc(), 0);
  control_->replies({rcReply(-1), rcReply(55)});
  unsigned char status[16] = "keep";
  EXPECT_EQ(client.status(reinterpret_cast<const unsigned char*>("MYDB"), status), -1);
  EXPECT_STREQ(reinterpret_cast<char*>(status), "keep");
  // Only one reply was read: the next request gets its own.
  EXPECT_EQ(client.stopDatabase(IString("MYDB")), 55);
  // A bounded buffer gets the start of a longer text and its NUL.
  control_->script({rcReply(0), Answer{RETURN_CODE, Bytes().str("MYDB READY"), 0}});
  unsigned char small[8];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(client.status(reinterpret_cast<const unsigned char*>("MYDB"), small, 5), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(small), "MYDB");
  EXPECT_EQ(small[5], 'x');
}

// Each question of the wait is the second build's control exchange: CONNECT with the flag 1,
// STATUS naming what is asked for, DISCONNECT.
void expectStatusQuestions(const std::vector<Request>& req, const std::string& asked) {
  for (size_t i = 0; i + 2 < req.size(); i += 3) {
    EXPECT_EQ(req[i].code, CONNECT);
    EXPECT_EQ(req[i].payload, Bytes().i32(1).bytes());
    EXPECT_EQ(req[i + 1].code, STATUS);
    EXPECT_EQ(req[i + 1].payload, Bytes().str(asked).bytes());
    EXPECT_EQ(req[i + 2].code, DISCONNECT);
  }
}

// The wait asked the supervisor's status of what `asked` times (at least that often when it
// ended at its bound), each time with a whole status question.
void expectAsked(ScriptServer& control, size_t asked, bool atBound, const std::string& what) {
  const auto req = control.requests(3 * asked);
  ASSERT_GE(req.size(), 3 * asked);
  if (!atBound) {
    EXPECT_EQ(req.size(), 3 * asked);
  }
  expectStatusQuestions(req, what);
}

// The wait asks what _ssdStatus asks, byte for byte: the supervisor cannot tell them apart.
TEST_F(SecondBuildTest, WaitAsksAsTheControlFunctionsDo) {
  ScriptServer control("SSDSERV");
  scriptStatusAnswers(control, {"MYDB*PRESENT*ACTIVE", "MYDB*PRESENT*ACTIVE"});
  unsigned char text[64] = {};
  ASSERT_EQ(_ssdStatus(sql("mydb"), text), 0);
  EXPECT_EQ(udfsql::serverState("mydb"), udfsql::ServerState::active);
  const auto req = control.requests(6);
  ASSERT_EQ(req.size(), 6u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(req[i + 3].code, req[i].code);
    EXPECT_EQ(req[i + 3].payload, req[i].payload);
  }
}

// The wait asks for the database's status until its server answers, the supervisor no longer
// serves the database or no longer answers, or the bound has passed: the state it saw last.
TEST_F(SecondBuildTest, WaitUntilServingAsksUntilTheServerAnswersOrTheBoundPasses) {
  using udfsql::ServerState;
  const std::string inactive = "MYDB*PRESENT*INACTIVE";
  struct Case {
    const char* name;
    std::vector<std::string> texts;  // the supervisor's status of the database, one per request
    std::chrono::milliseconds bound;
    ServerState state;
    size_t asked;  // status requests sent (at least, for a wait that ends at its bound)
  } cases[] = {
      {"active at once", {"MYDB*PRESENT*ACTIVE"}, udfsql::kServerWaitBound, ServerState::active, 1},
      {"active after starting",
       {inactive, inactive, "MYDB*PRESENT*ACTIVE"},
       udfsql::kServerWaitBound,
       ServerState::active,
       3},
      {"disabled meanwhile",
       {inactive, "MYDB*ABSENT*INACTIVE"},
       udfsql::kServerWaitBound,
       ServerState::notEnabled,
       2},
      {"supervisor gone", {inactive, "-1"}, udfsql::kServerWaitBound, ServerState::noAnswer, 2},
      {"still starting at the bound", std::vector<std::string>(100, inactive), std::chrono::milliseconds(300),
       ServerState::starting, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer control("SSDSERV");  // what a case leaves unanswered goes with it
    scriptStatusAnswers(control, c.texts);
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(udfsql::waitUntilServing("mydb", c.bound), c.state);
    if (c.state == ServerState::starting) {
      EXPECT_GE(std::chrono::steady_clock::now() - begun, c.bound);
    }
    ASSERT_NO_FATAL_FAILURE(expectAsked(control, c.asked, c.state == ServerState::starting, "mydb"));
  }
}

// The wait for every database the supervisor serves asks for all of them ("ALL_DB") until each
// one's server answers or the bound has passed: then it names those still starting.
TEST_F(SecondBuildTest, WaitUntilAllServingAsksUntilEveryServerAnswersOrTheBoundPasses) {
  const std::string starting = "A*PRESENT*INACTIVE*B*PRESENT*ACTIVE*C D*PRESENT*INACTIVE";
  struct Case {
    const char* name;
    std::vector<std::string> texts;  // the supervisor's status of every database, one per request
    std::chrono::milliseconds bound;
    bool answered;
    std::vector<std::string> stillStarting;
    size_t asked;  // status requests sent (at least, for a wait that ends at its bound)
  } cases[] = {
      {"no database", {""}, udfsql::kServerWaitBound, true, {}, 1},
      {"every server answers", {"A*PRESENT*ACTIVE*B*PRESENT*ACTIVE"}, udfsql::kServerWaitBound, true, {}, 1},
      {"answering one after the other",
       {starting, "A*PRESENT*ACTIVE*B*PRESENT*ACTIVE*C D*PRESENT*INACTIVE",
        "A*PRESENT*ACTIVE*B*PRESENT*ACTIVE*C D*PRESENT*ACTIVE"},
       udfsql::kServerWaitBound,
       true,
       {},
       3},
      {"one disabled meanwhile", {starting, "B*PRESENT*ACTIVE"}, udfsql::kServerWaitBound, true, {}, 2},
      {"supervisor gone", {starting, "-1"}, udfsql::kServerWaitBound, false, {}, 2},
      {"still starting at the bound",
       std::vector<std::string>(100, starting),
       std::chrono::milliseconds(300),
       true,
       {"A", "C D"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer control("SSDSERV");
    scriptStatusAnswers(control, c.texts);
    const auto begun = std::chrono::steady_clock::now();
    std::vector<std::string> stillStarting = {"left"};
    EXPECT_EQ(udfsql::waitUntilAllServing(c.bound, &stillStarting), c.answered);
    if (c.answered) {
      EXPECT_EQ(stillStarting, c.stillStarting);
    }
    if (!c.stillStarting.empty()) {
      EXPECT_GE(std::chrono::steady_clock::now() - begun, c.bound);
    }
    ASSERT_NO_FATAL_FAILURE(expectAsked(control, c.asked, !c.stillStarting.empty(), "ALL_DB"));
  }
}

// Without a supervisor the waits end at once.
TEST_F(SecondBuildTest, WaitsWithoutASupervisor) {
  EXPECT_EQ(udfsql::waitUntilServing("MYDB", udfsql::kServerWaitBound), udfsql::ServerState::noAnswer);
  std::vector<std::string> starting;
  EXPECT_FALSE(udfsql::waitUntilAllServing(udfsql::kServerWaitBound, &starting));
}

}  // namespace
}  // namespace kmx::udfapi::test
