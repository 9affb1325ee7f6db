// brpc_test.cpp: the base stored procedures called at their entries with descriptor areas
// built as a client program passes them: the server-control procedures with no supervisor
// and against a scripted supervisor on real sockets (request images, results, messages,
// indicators), GETSERVERSTATUS's "ALL" and its bounded status text, GETENV's 2000
// characters, CHECKTABAUTH refusing names that are not identifiers before anything runs,
// the group condition, and the exported names.
//
// CHECKTABAUTH against real grants is tested on a throw-away instance in
// tests/integration/brpc_test.cpp.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "brpc.h"
#include "kmxenv.h"
#include "proc_vars.h"
#include "script_server.h"

namespace kmx::nbase::test {
namespace {

using kmx::udfapi::test::Answer;
using kmx::udfapi::test::Bytes;
using kmx::udfapi::test::closeConnection;
using kmx::udfapi::test::PipeRoot;
using kmx::udfapi::test::rcReply;
using kmx::udfapi::test::ScriptServer;

using Entry = int32_t (*)(void*, sqlda*, sqlda*, sqlca*) noexcept;

const char kServerMessage[] =
    "KMX0036E: The RQL Extender Server cannot be started or stopped.  The RQL Extender Server Daemon is "
    "probably not running.  Contact your database administrator.\n";

struct ControlCase {
  const char* name;
  Entry entry;
  long code;            // the request the supervisor receives
  std::string payload;  // its payload for the database MYDB
};

std::vector<ControlCase> controlCases() {
  return {{"STARTSERVER", STARTSERVER, ENABLE_DATABASE, Bytes().str("MYDB").i32(1)},
          {"STOPSERVER", STOPSERVER, STOP_DATABASE, Bytes().str("MYDB")},
          {"DISABLESERVER", DISABLESERVER, DISABLE_DATABASE, Bytes().str("MYDB")}};
}

// database in, return code out, message out; as the client passes them.
ProcArea controlArea(const std::string& db) {
  return ProcArea({ProcArea::str(9, db), ProcArea::integer(), ProcArea::str(501)});
}

class ControlProcedureTest : public PipeRoot {};

const char kRefusal[] = "KMX0033E: You are not authorized to run this command.\n";

// Outside a database session there is no caller whose authority could be checked: the
// procedures refuse with -10006 and KMX0033E, and nothing reaches the supervisor. (The road
// through a session to the supervisor is tested on a running instance.)
TEST_F(ControlProcedureTest, WithoutASessionNothingReachesTheSupervisor) {
  ScriptServer supervisor("SSDSERV");
  for (const ControlCase& c : controlCases()) {
    SCOPED_TRACE(c.name);
    ProcArea a = controlArea("MYDB");
    EXPECT_EQ(c.entry(nullptr, a.da(), a.da(), nullptr), 1);
    EXPECT_EQ(a.ind(0), -128);
    EXPECT_EQ(a.ind(1), 0);
    EXPECT_EQ(a.integerAt(1), -10006);
    EXPECT_EQ(a.ind(2), 0);
    EXPECT_EQ(a.text(2), kRefusal);
  }
  EXPECT_TRUE(supervisor.requests(0).empty());
}

// The message is cut to the variable the caller declared, and ends in a NUL inside it.
TEST_F(ControlProcedureTest, MessageStaysInsideAShortVariable) {
  ProcArea a({ProcArea::str(9, "MYDB"), ProcArea::integer(), ProcArea::str(20)});
  EXPECT_EQ(STARTSERVER(nullptr, a.da(), a.da(), nullptr), 1);
  EXPECT_EQ(a.text(2), std::string(kRefusal).substr(0, 19));
  EXPECT_TRUE(a.spareIntact(2));
}

// A caller that passes fewer variables gets fewer results and nothing written past them.
TEST_F(ControlProcedureTest, MissingVariablesAreNotWritten) {
  ProcArea a({ProcArea::str(9, "MYDB")});
  EXPECT_EQ(STOPSERVER(nullptr, a.da(), a.da(), nullptr), 1);
  EXPECT_EQ(a.ind(0), -128);
  EXPECT_TRUE(a.spareIntact(0));
  EXPECT_EQ(STOPSERVER(nullptr, nullptr, nullptr, nullptr), 1);
}

// database in, status text out, return code out, message out.
ProcArea statusArea(const std::string& db) {
  return ProcArea({ProcArea::str(9, db), ProcArea::str(2732), ProcArea::integer(), ProcArea::str(501)});
}

TEST_F(ControlProcedureTest, StatusOfAllDatabasesSendsNoName) {
  ScriptServer supervisor("SSDSERV");
  struct Case {
    const char* db;
    std::string sent;
  };
  for (const Case& c : {Case{"ALL", Bytes().str("ALL_DB")}, Case{"MYDB", Bytes().str("MYDB")},
                        Case{"all", Bytes().str("all")}}) {
    SCOPED_TRACE(c.db);
    supervisor.replies({rcReply(0)});
    supervisor.script({rcReply(0), Answer{RETURN_CODE, Bytes().str("MYDB READY"), 0}});
    ProcArea a = statusArea(c.db);
    EXPECT_EQ(GETSERVERSTATUS(nullptr, a.da(), a.da(), nullptr), 1);
    auto r = supervisor.requests(3);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].code, STATUS);
    EXPECT_EQ(r[1].payload, c.sent);
    supervisor.clear();
    EXPECT_EQ(a.ind(0), -128);
    EXPECT_EQ(a.text(1), "MYDB READY");
    EXPECT_EQ(a.ind(1), 0);
    EXPECT_EQ(a.integerAt(2), 0);
    EXPECT_EQ(a.ind(2), 0);
    EXPECT_EQ(a.text(3), "");
  }
}

TEST_F(ControlProcedureTest, StatusAnswersAndFailures) {
  {
    SCOPED_TRACE("no supervisor");
    ProcArea a = statusArea("MYDB");
    EXPECT_EQ(GETSERVERSTATUS(nullptr, a.da(), a.da(), nullptr), 1);
    EXPECT_EQ(a.integerAt(2), -1);
    EXPECT_EQ(a.text(1), "");
    EXPECT_EQ(a.text(3), kServerMessage);
    EXPECT_EQ(a.ind(3), 0);
  }
  ScriptServer supervisor("SSDSERV");
  {
    // A failed status request after the control connection was made is 0 with no text.
    SCOPED_TRACE("status refused");
    supervisor.replies({rcReply(0), rcReply(-1)});
    ProcArea a = statusArea("MYDB");
    EXPECT_EQ(GETSERVERSTATUS(nullptr, a.da(), a.da(), nullptr), 1);
    EXPECT_EQ(a.integerAt(2), 0);
    EXPECT_EQ(a.text(1), "");
    EXPECT_EQ(a.text(3), "");
    supervisor.requests(3);
    supervisor.clear();
  }
  {
    // A status text longer than the variable is cut inside it.
    SCOPED_TRACE("long status");
    const std::string longText(5000, 'S');
    supervisor.replies({rcReply(0)});
    supervisor.script({rcReply(0), Answer{RETURN_CODE, Bytes().str(longText), 0}});
    ProcArea a = statusArea("MYDB");
    EXPECT_EQ(GETSERVERSTATUS(nullptr, a.da(), a.da(), nullptr), 1);
    EXPECT_EQ(a.text(1), longText.substr(0, 2731));
    EXPECT_TRUE(a.spareIntact(1));
    EXPECT_EQ(a.integerAt(2), 0);
  }
}

class GetEnvTest : public PipeRoot {};

TEST_F(GetEnvTest, ListingIsCutAtTwoThousandCharacters) {
  struct Case {
    const char* name;
    size_t valueLength;
  };
  for (const Case& c : {Case{"short", 10}, Case{"long", 2500}}) {
    SCOPED_TRACE(c.name);
    ::setenv("RQLMMPATH", std::string(c.valueLength, 'p').c_str(), 1);
    std::unique_ptr<char, decltype(&std::free)> listing(_bestGetEnvironmentList(), &std::free);
    ASSERT_NE(listing, nullptr);
    const std::string whole(listing.get());
    ASSERT_NE(whole.find("RQLMMPATH=" + std::string(c.valueLength, 'p')), std::string::npos);

    ProcArea a({ProcArea::str(2732)});
    EXPECT_EQ(GETENV(nullptr, a.da(), a.da(), nullptr), 1);
    EXPECT_EQ(a.ind(0), 0);
    EXPECT_EQ(a.text(0), whole.substr(0, 2000));
    if (c.valueLength > 2000) {
      EXPECT_GT(whole.size(), 2000u);
    }
  }
  ::unsetenv("RQLMMPATH");
}

class CheckTabAuthTest : public PipeRoot {};

// CHECKTABAUTH variables: database, user, schema, table, letters in; result, message out.
ProcArea authArea(const std::string& schema, const std::string& table, const std::string& letters = "S") {
  return ProcArea({ProcArea::str(9, "MYDB"), ProcArea::str(9, "ALICE"), ProcArea::str(9, schema),
                   ProcArea::str(19, table), ProcArea::str(9, letters), ProcArea::integer(),
                   ProcArea::str(501)});
}

// Names that could carry SQL are refused before any connection is made: no database is
// reachable in this test, so an attempt to run anything would give a connection error.
TEST_F(CheckTabAuthTest, NamesThatAreNotIdentifiersAreRefused) {
  ::setenv("RQLDBDFT", "NODB", 1);
  struct Case {
    const char* schema;
    const char* table;
    const char* shown;
  };
  const Case cases[] = {{"USR1", "T1'X", "USR1.T1'X"}, {"USR1", "T;DROP", "USR1.T;DROP"},
                        {"U'1", "T1", "U'1.T1"},       {"USR1", "T1 OR 1", "USR1.T1 OR 1"},
                        {"USR1", "", "USR1."},         {"", "T1", ".T1"},
                        {"USR1", "1T", "USR1.1T"},     {"USR1", "T-1", "USR1.T-1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    ProcArea a = authArea(c.schema, c.table);
    EXPECT_EQ(CHECKTABAUTH(nullptr, a.da(), a.da(), nullptr), 1);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(a.ind(i), -128);
    EXPECT_EQ(a.integerAt(5), -10000);
    EXPECT_EQ(a.ind(5), 0);
    EXPECT_EQ(a.text(6), std::string("KMX0100E: \"") + c.shown + "\" is not a valid table name.\n");
    EXPECT_EQ(a.ind(6), 0);
  }
  ::unsetenv("RQLDBDFT");
}

// Every name the database manager takes as an ordinary identifier gets past the test: with no
// database to reach, the answer is the connection's error, not the refusal.
TEST_F(CheckTabAuthTest, OrdinaryIdentifiersAreNotRefused) {
  ::setenv("RQLDBDFT", "NODB", 1);
  ::setenv("RQLINSTANCE", "NOSUCHINSTANCE", 1);
  for (const char* table : {"T$1", "T#1", "T@X", "$T", "#T", "@T", "_T", "T\xc3\x84"}) {
    SCOPED_TRACE(table);
    ProcArea a = authArea("USR1", table);
    EXPECT_EQ(CHECKTABAUTH(nullptr, a.da(), a.da(), nullptr), 1);
    EXPECT_LT(a.integerAt(5), 0);
    EXPECT_NE(a.integerAt(5), -10000);
  }
  ::unsetenv("RQLDBDFT");
}

// A valid name with no database to reach: the connection's error, not a refusal.
TEST_F(CheckTabAuthTest, FailedConnectIsReported) {
  ::setenv("RQLDBDFT", "NODB", 1);
  ::setenv("RQLINSTANCE", "NOSUCHINSTANCE", 1);
  ProcArea a = authArea("USR1    ", "T1");  // the schema as the client pads it
  EXPECT_EQ(CHECKTABAUTH(nullptr, a.da(), a.da(), nullptr), 1);
  EXPECT_LT(a.integerAt(5), 0);
  EXPECT_NE(a.integerAt(5), -10000);
  EXPECT_NE(a.integerAt(5), -10006);
  EXPECT_EQ(a.ind(6), 0);
  EXPECT_FALSE(a.text(6).empty());
  ::unsetenv("RQLDBDFT");
}

TEST(BuildGroupStmtTest, ConditionOfTheGroupNames) {
  struct Case {
    const char* groups;
    const char* condition;
  };
  const Case cases[] = {
      {"", "GRANTEE='PUBLIC  '"},
      {"   ", "GRANTEE='PUBLIC  '"},
      {"staff", "GRANTEE='STAFF   '"},
      {"TAVO  staff", "GRANTEE='TAVO    ' OR GRANTEE='STAFF   '"},
      {"LONGGROUPNAME", "GRANTEE='LONGGROUPNAME'"},
      {"x';DROP", "GRANTEE='PUBLIC  '"},  // never put into the statement
      {"ok bad'name g_2", "GRANTEE='OK      ' OR GRANTEE='G_2     '"},
      // Names the database manager takes unquoted.
      {"grp#1 ops@x t$1 $a",
       "GRANTEE='GRP#1   ' OR GRANTEE='OPS@X   ' OR GRANTEE='T$1     ' OR GRANTEE='$A      '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groups);
    unsigned char out[KMX_GROUP_STMT_SIZE];
    BuildGroupStmt(reinterpret_cast<const unsigned char*>(c.groups), out);
    EXPECT_STREQ(reinterpret_cast<char*>(out), c.condition);
  }
  unsigned char out[KMX_GROUP_STMT_SIZE];
  BuildGroupStmt(nullptr, out);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "GRANTEE='PUBLIC  '");
  BuildGroupStmt(reinterpret_cast<const unsigned char*>("staff"), nullptr);  // left alone
}

// The longest condition: one-letter names filling the group text. Names past the group text,
// and one cut by its end, are left out.
TEST(BuildGroupStmtTest, ReadsTheWholeNamesOfTheGroupText) {
  std::string groups;
  while (groups.size() + 2 <= KMX_GROUP_TEXT_MAX) groups += "a ";
  groups += "bcdefg";  // crosses the end of the group text
  std::string out(KMX_GROUP_STMT_SIZE + 16, 'x');
  BuildGroupStmt(reinterpret_cast<const unsigned char*>(groups.c_str()),
                 reinterpret_cast<unsigned char*>(out.data()));
  const std::string condition = out.c_str();
  EXPECT_EQ(condition.size() + 1, static_cast<size_t>(KMX_GROUP_STMT_SIZE));
  EXPECT_EQ(condition.find("BC"), std::string::npos);
  EXPECT_EQ(out.substr(KMX_GROUP_STMT_SIZE), std::string(16, 'x'));
}

// The exported helpers keep their published argument lists and results.
TEST(BrpcExportsTest, HelpersHaveTheirPublishedSignatures) {
  static_assert(
      std::is_same_v<decltype(&BuildGroupStmt), void (*)(const unsigned char*, unsigned char*) noexcept>);
  static_assert(std::is_same_v<decltype(&SQLGetError),
                               void (*)(SQLHENV, SQLHDBC, SQLHSTMT, SQLINTEGER*, SQLCHAR*) noexcept>);
}

TEST(BrpcExportsTest, ProceduresAndHelpersAreExported) {
  void* lib = ::dlopen(KMXBRPC_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  for (const char* name : {"CHECKTABAUTH", "STARTSERVER", "STOPSERVER", "DISABLESERVER", "GETSERVERSTATUS",
                           "GETENV", "SQLGetError", "BuildGroupStmt"})
    EXPECT_NE(::dlsym(lib, name), nullptr) << name;
  // The client build inside stays private to the library.
  for (const char* name : {"_ssdEnable", "_bestConnect", "_ssdStatus"})
    EXPECT_EQ(::dlsym(lib, name), nullptr) << name;
  ::dlclose(lib);
}

}  // namespace
}  // namespace kmx::nbase::test
