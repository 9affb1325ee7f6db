// brpc_call_test.cpp: the base stored procedures called by name through the procedure CALL of
// the embedded-SQL run-time, as the administration API calls them: the database server loads
// libkmxbrpc.so from $KMXPATH/lib for "KMXBRPC.DLL!<entry>" and runs the entry there.
//
// GETENV returns the server process's settings; the server-control procedures and
// GETSERVERSTATUS, with no supervisor serving its pipe, give -1 and KMX0036E, and with a
// (scripted) supervisor on the pipe they reach it from inside the database server;
// CHECKTABAUTH answers from real grants in the database the procedure runs in.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "proc_vars.h"
#include "rql_fixture.h"
#include "rqlapp.h"
#include "script_server.h"

namespace kmx::rql::test {
namespace {

using kmx::nbase::test::ProcArea;
using kmx::udfapi::test::Answer;
using kmx::udfapi::test::Bytes;
using kmx::udfapi::test::rcReply;
using kmx::udfapi::test::ScriptServer;

// The server takes KMXPATH from this process when the test environment starts it:
// $KMXPATH/lib is the build's library directory, which holds libkmxbrpc.so. RQLMMPATH is set
// here to show that GETENV lists the server's environment: "rql instance start" passes it.
[[maybe_unused]] const bool kEnvironmentSet =
    (::setenv("KMXPATH", BRPC_KMXPATH, 1), ::setenv("RQLMMPATH", "/srv/brpc/images", 1), true);

const char kServerMessage[] =
    "KMX0036E: The RQL Extender Server cannot be started or stopped.  The RQL Extender Server Daemon is "
    "probably not running.  Contact your database administrator.\n";

class BrpcCall : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlca ca;
    ASSERT_EQ(rqlaConnectTo(ThrowAwayInstance::shared().database().c_str(), nullptr, nullptr, &ca), 0)
        << std::string(ca.sqlerrmc, static_cast<size_t>(ca.sqlerrml));
    static const bool bound = bindPackage();
    ASSERT_TRUE(bound);
  }
  // Binds the administration API's package from a bind file, as a client does on demand.
  static bool bindPackage() {
    const std::string path = ThrowAwayInstance::shared().root() + "/kmxbadm3.bnd";
    {
      std::ofstream f(path);
      f << "RQLBIND 1\nPACKAGE TAVOSYS.KMXBADM3\n";
    }
    sqlca ca;
    return sqlabndx(path.c_str(), "NUL", nullptr, &ca) == 0 && ca.sqlcode == 0;
  }
  void TearDown() override {
    sqlca ca;
    rqlaConnectReset(&ca);
  }
  // CALL of the procedure as the administration API makes it; the SQLCODE.
  int call(const std::string& entry, ProcArea& a) {
    const std::string name = "KMXBRPC.DLL!" + entry;
    const int rc = rqlaCall("KMXBADM3", name.c_str(), a.da(), &ca_);
    EXPECT_EQ(rc, 0) << entry << ": " << std::string(ca_.sqlerrmc, static_cast<size_t>(ca_.sqlerrml));
    return rc;
  }
  // The caller sends its outputs with the indicator -1.
  static ProcArea controlArea(const std::string& db) {
    ProcArea a({ProcArea::str(9, db), ProcArea::integer(), ProcArea::str(501)});
    a.da()->sqlvar[1].sqlind[0] = -1;
    a.da()->sqlvar[2].sqlind[0] = -1;
    a.da()->sqlvar[0].sqlind[0] = 0;
    return a;
  }
  static ProcArea statusArea(const std::string& db) {
    ProcArea a({ProcArea::str(9, db), ProcArea::str(2732), ProcArea::integer(), ProcArea::str(501)});
    a.da()->sqlvar[0].sqlind[0] = 0;
    for (int i = 1; i < 4; ++i) a.da()->sqlvar[i].sqlind[0] = -1;
    return a;
  }
  sqlca ca_;
};

TEST_F(BrpcCall, GetEnvReturnsTheServersSettings) {
  ProcArea a({ProcArea::str(2732)});
  a.da()->sqlvar[0].sqlind[0] = -1;
  // Set after the server started: the server's environment does not change with this program's.
  ::setenv("RQLVIDEOTEMP", "/srv/brpc/late", 1);
  ASSERT_EQ(call("GETENV", a), 0);
  ::unsetenv("RQLVIDEOTEMP");
  EXPECT_EQ(a.ind(0), 0);
  const std::string listing = a.text(0);
  EXPECT_EQ(listing.rfind("RQLINSTANCE=" + ThrowAwayInstance::shared().name() + "\n", 0), 0u) << listing;
  // The server runs with the instance's environment and the extender settings it was started with.
  EXPECT_NE(listing.find("\nRQLMMPATH=/srv/brpc/images\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("\nRQLVIDEOTEMP=(null)\n"), std::string::npos) << listing;  // the last of the 25
}

TEST_F(BrpcCall, ControlWithoutSupervisorGivesMinusOneAndTheServerMessage) {
  for (const char* entry : {"STARTSERVER", "STOPSERVER", "DISABLESERVER"}) {
    SCOPED_TRACE(entry);
    ProcArea a = controlArea(ThrowAwayInstance::shared().database());
    ASSERT_EQ(call(entry, a), 0);
    EXPECT_EQ(a.ind(0), -128);
    EXPECT_EQ(a.ind(1), 0);
    EXPECT_EQ(a.integerAt(1), -1);
    EXPECT_EQ(a.ind(2), 0);
    EXPECT_EQ(a.text(2), kServerMessage);
  }
  ProcArea s = statusArea("ALL");
  ASSERT_EQ(call("GETSERVERSTATUS", s), 0);
  EXPECT_EQ(s.ind(0), -128);
  EXPECT_EQ(s.ind(1), 0);
  EXPECT_EQ(s.text(1), "");
  EXPECT_EQ(s.integerAt(2), -1);
  EXPECT_EQ(s.text(3), kServerMessage);
  EXPECT_EQ(s.ind(3), 0);
}

// The procedure inside the database server reaches the supervisor's pipe of the instance.
TEST_F(BrpcCall, StatusAndStartReachTheSupervisor) {
  // The database server's processes (the instance owner's account) reach the pipe through
  // the group of the pipe directory: the owner's group.
  // The instance's pipe directory is the owner's (root's start makes it so), and a server
  // listens only in a directory of its own account or root's: the stand-in supervisor, like the
  // real one, makes its pipe as the owner.
  const std::string owner = ThrowAwayInstance::shared().owner();
  const struct passwd* pw = owner.empty() ? nullptr : ::getpwnam(owner.c_str());
  if (pw) {
    if (struct group* gr = ::getgrgid(pw->pw_gid)) ::setenv("KMXPIPEGROUP", gr->gr_name, 1);
    ASSERT_EQ(::setegid(pw->pw_gid), 0);
    ASSERT_EQ(::seteuid(pw->pw_uid), 0);
  }
  ScriptServer supervisor("SSDSERV");
  if (pw) {
    ASSERT_EQ(::seteuid(0), 0);
    ASSERT_EQ(::setegid(0), 0);
  }
  ::unsetenv("KMXPIPEGROUP");
  supervisor.replies({rcReply(0)});
  supervisor.script({rcReply(0), Answer{RETURN_CODE, Bytes().str("MYDB 1 READY"), 0}});
  ProcArea s = statusArea("ALL");
  ASSERT_EQ(call("GETSERVERSTATUS", s), 0);
  auto r = supervisor.requests(3);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].code, CONNECT);
  EXPECT_EQ(r[1].code, STATUS);
  EXPECT_EQ(r[1].payload, Bytes().str("ALL_DB").bytes());
  supervisor.clear();
  EXPECT_EQ(s.text(1), "MYDB 1 READY");
  EXPECT_EQ(s.integerAt(2), 0);
  EXPECT_EQ(s.ind(3), -1);  // no message: left as the caller sent it

  // Another database than the caller's is refused before the supervisor.
  ProcArea other = controlArea("MYDB");
  ASSERT_EQ(call("DISABLESERVER", other), 0);
  EXPECT_EQ(other.integerAt(1), -10006);
  EXPECT_EQ(other.text(2), "KMX0033E: You are not authorized to run this command.\n");
  EXPECT_TRUE(supervisor.requests(0).empty());

  // The start: the enable, then the database's status until its request server answers.
  const std::string db = ThrowAwayInstance::shared().database();
  supervisor.replies({rcReply(0), rcReply(0), rcReply(0), rcReply(0)});
  supervisor.script({rcReply(0), Answer{RETURN_CODE, Bytes().str(db + "*PRESENT*ACTIVE"), 0}});
  supervisor.replies({rcReply(0)});
  ProcArea a = controlArea(db);
  ASSERT_EQ(call("STARTSERVER", a), 0);
  r = supervisor.requests(6);
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[1].code, ENABLE_DATABASE);
  EXPECT_EQ(r[1].payload, Bytes().str(db).i32(1).bytes());
  EXPECT_EQ(r[4].code, STATUS);
  EXPECT_EQ(r[4].payload, Bytes().str(db).bytes());
  EXPECT_EQ(a.integerAt(1), 0);
  EXPECT_EQ(a.ind(2), -1);
}

// CHECKTABAUTH inside the database server: its connection with no database name runs its
// queries in the calling session, on the database the procedure runs in.
TEST_F(BrpcCall, CheckTabAuthThroughTheCall) {
  Connection c;
  for (const char* sql :
       {"CREATE ROLE EVE LOGIN", "CREATE ROLE FRANK LOGIN", "CREATE ROLE AUDITORS", "GRANT AUDITORS TO FRANK",
        "CREATE TABLE BRPCCALLT (A INTEGER)", "GRANT SELECT ON BRPCCALLT TO PUBLIC",
        "GRANT DELETE ON BRPCCALLT TO AUDITORS", "GRANT UPDATE ON BRPCCALLT TO EVE"})
    c.execOk(sql);
  const std::string schema = c.scalar("SELECT UPPER(CURRENT_SCHEMA)");
  struct Case {
    const char* name;
    const char* user;
    const char* table;
    const char* letters;
    int32_t result;
    const char* message;  // null: left as the caller sent it
  };
  const Case cases[] = {
      {"PUBLIC", "NOBODY", "BRPCCALLT", "S", 0, nullptr},
      {"the user", "EVE", "BRPCCALLT", "U", 0, nullptr},
      {"the user's group", "FRANK", "BRPCCALLT", "D", 0, nullptr},
      {"not held", "EVE", "BRPCCALLT", "DI", -10006,
       "KMX0033E: You are not authorized to run this command.\n"},
      {"a missing table", "EVE", "NOSUCHT", "S", -204, nullptr},
      {"a name that is not an identifier", "EVE", "BRPCCALLT;X", "S", -10000, nullptr},
      {"the session goes on after a failed query", "NOBODY", "BRPCCALLT", "S", 0, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ProcArea a({ProcArea::str(9, "MYDB"), ProcArea::str(9, k.user), ProcArea::str(9, schema),
                ProcArea::str(19, k.table), ProcArea::str(9, k.letters), ProcArea::integer(),
                ProcArea::str(501)});
    for (int i = 0; i < 5; ++i) a.da()->sqlvar[i].sqlind[0] = 0;
    a.da()->sqlvar[5].sqlind[0] = -1;
    a.da()->sqlvar[6].sqlind[0] = -1;
    ASSERT_EQ(call("CHECKTABAUTH", a), 0);
    EXPECT_EQ(a.integerAt(5), k.result) << a.text(6);
    EXPECT_EQ(a.ind(5), 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(a.ind(i), -128);
    if (k.result == 0) {
      EXPECT_EQ(a.ind(6), -1);
    } else {
      EXPECT_EQ(a.ind(6), 0);
      if (k.message) {
        EXPECT_EQ(a.text(6), k.message);
      }
    }
  }
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM BRPCCALLT"), "0");  // the table is still there
}

}  // namespace
}  // namespace kmx::rql::test
