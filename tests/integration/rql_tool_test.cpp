// rql_tool_test.cpp: the tool rql as a new user uses it: create an instance, start it,
// create a database, run a script, see errors with SQLCODEs, stop and drop it; and the
// instance's security: private directories, no TCP listener, logins by account only.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "rql_fixture.h"

namespace kmx::rql::test {
namespace {

ThrowAwayInstance& inst() { return ThrowAwayInstance::shared(); }

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string regValue(const std::string& relPath) {
  std::ifstream f(inst().root() + "/registry/HKLM/" + relPath, std::ios::binary);
  std::string v((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  while (!v.empty() && v.back() == '\0') v.pop_back();
  return v;
}

TEST(Tool, LifeCycleOfASecondInstance) {
  const std::string name = inst().name() + "B";
  const std::string dir = inst().root() + "/second";
  std::vector<std::string> create = {"instance", "create", name, "--dir", dir};
  if (!inst().owner().empty()) create.insert(create.end(), {"--owner", inst().owner()});
  CommandResult r = inst().rql(create);
  ASSERT_EQ(r.status, 0) << r.err;
  // The registry profile: the instance path, and the default instance stays the first one.
  EXPECT_EQ(regValue("SOFTWARE/KTX/RQL/PROFILES/" + name + "/RQLINSTPROF"), dir);
  EXPECT_EQ(regValue("SOFTWARE/KTX/RQL/GLOBAL_PROFILE/RQLINSTDEF"), inst().name());
  EXPECT_FALSE(regValue("SOFTWARE/KTX/RQL/GLOBAL_PROFILE/RQLPATH").empty());
  std::ifstream nodes(dir + "/" + name + "/rqlnodes.cfg");
  std::string node;
  std::getline(nodes, node);
  EXPECT_EQ(node.rfind("0 ", 0), 0u) << node;

  EXPECT_EQ(inst().rql({"instance", "create", name, "--dir", dir}).status, 1);  // exists already
  ASSERT_EQ(inst().rql({"instance", "start", name}).status, 0);
  EXPECT_EQ(inst().rql({"instance", "start", name}).status, 0);  // idempotent
  r = inst().rql({"instance", "list"});
  EXPECT_TRUE(contains(r.out, name)) << r.out;

  ::setenv("RQLINSTANCE", name.c_str(), 1);
  r = inst().rql({"db", "create", "second"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = inst().rql({"db", "list"});
  EXPECT_EQ(r.out, "SECOND\n");
  EXPECT_EQ(inst().rql({"db", "create", "second"}).status, 1);  // exists already
  EXPECT_EQ(inst().rql({"db", "drop", "second"}).status, 0);
  EXPECT_EQ(inst().rql({"db", "list"}).out, "");
  EXPECT_EQ(inst().rql({"db", "drop", "second"}).status, 1);
  ::setenv("RQLINSTANCE", inst().name().c_str(), 1);

  ASSERT_EQ(inst().rql({"instance", "stop", name}).status, 0);
  EXPECT_EQ(inst().rql({"instance", "stop", name}).status, 0);  // idempotent
  ASSERT_EQ(inst().rql({"instance", "drop", name}).status, 0);
  EXPECT_EQ(modeOf(dir + "/" + name), 0u);
  EXPECT_EQ(regValue("SOFTWARE/KTX/RQL/PROFILES/" + name + "/RQLINSTPROF"), "");
  r = inst().rql({"instance", "start", name});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "does not exist")) << r.err;
  r = inst().rql({"instance", "stop", name});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "does not exist")) << r.err;
}

TEST(Tool, BadNamesAndUsageAreRefusedClearly) {
  CommandResult r = inst().rql({"instance", "create", "../evil"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "not a valid instance name")) << r.err;
  EXPECT_EQ(inst().rql({"db", "create", "x;drop"}).status, 2);
  EXPECT_EQ(inst().rql({"frobnicate"}).status, 2);
  EXPECT_EQ(inst().rql({"instance", "stop", "NOSUCHI"}).status, 1);
}

TEST(Tool, ScriptRunsEveryStatementAndReportsErrorsWithSqlcodes) {
  const std::string script = inst().root() + "/script.sql";
  std::ofstream(script) << "-- a comment line\n"
                           "CREATE TABLE scr (k INTEGER NOT NULL PRIMARY KEY,\n"
                           "  v VARCHAR(10));\n"
                           "INSERT INTO scr VALUES (1, 'one');\n"
                           "INSERT INTO scr VALUES (1, 'again');\n"
                           "SELECT * FROM no_such_table;\n"
                           "INSERT INTO scr VALUES (2, 'two');\n"
                           "SELECT k, v FROM scr ORDER BY k;\n";
  CommandResult r = inst().rql({"sql", inst().database(), "-f", script});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "SQLCODE=-803 SQLSTATE=23505")) << r.err;
  EXPECT_TRUE(contains(r.err, "SQLCODE=-204")) << r.err;
  EXPECT_TRUE(contains(r.out, "K  V\n-  ---\n1  one\n2  two\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "2 record(s) selected.")) << r.out;

  r = inst().rql({"sql", inst().database(), "SELECT count(*) FROM scr"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\n2\n")) << r.out;
}

TEST(Tool, CatalogQueryInTheRqlDialect) {
  CommandResult r = inst().rql({"sql", inst().database(),
                                "SELECT TABNAME FROM SYSCAT.TABLES WHERE TABSCHEMA='SYSCAT' FOR FETCH ONLY"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* t :
       {"TABLES", "COLUMNS", "TABLESPACES", "NODEGROUPDEF", "TABAUTH", "TRIGGERS", "FUNCTIONS"})
    EXPECT_TRUE(contains(r.out, std::string("\n") + t + "\n")) << t << "\n" << r.out;
}

TEST(Tool, InstanceIsPrivateAndListensOnNoTcpPort) {
  const std::string dir = inst().instanceDir();
  EXPECT_EQ(modeOf(dir + "/data"), 0700u);
  EXPECT_EQ(modeOf(dir + "/socket"), 0750u);
  Connection conn;
  EXPECT_EQ(conn.scalar("SELECT current_setting('listen_addresses')"), "");
  EXPECT_EQ(
      conn.scalar("SELECT count(*) FROM pg_hba_file_rules WHERE type <> 'local' OR auth_method <> 'peer'"),
      "0");
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM pg_authid WHERE rolpassword IS NOT NULL"), "0");
  // The authorization id is the account's name in upper case.
  struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  std::string upper = pw->pw_name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(conn.scalar("SELECT USER FROM SYSKTX.SYSDUMMY1"), upper);
}

TEST(Tool, UserAddLetsAnAccountLogInAndOthersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "adding accounts needs root";
  const std::string user = "rqltestu";
  if (!::getpwnam(user.c_str())) {
    CommandResult u = runCommand("/usr/sbin/useradd",
                                 {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", user});
    if (u.status != 0 && u.status != 9) GTEST_SKIP() << "useradd failed: " << u.err;
  }
  // The account must be able to run the tool from the build tree (not so under /root).
  if (runCommand("/usr/bin/test", {"-x", rqlProgram()}, user).status != 0)
    GTEST_SKIP() << "the build tree is not reachable by " << user;
  // Not added yet: refused.
  CommandResult r = inst().rql({"sql", inst().database(), "SELECT USER FROM SYSKTX.SYSDUMMY1"}, user);
  EXPECT_EQ(r.status, 1) << r.out;
  ASSERT_EQ(inst().rql({"user", "add", user}).status, 0);
  r = inst().rql({"sql", inst().database(), "SELECT USER FROM SYSKTX.SYSDUMMY1"}, user);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\nRQLTESTU\n")) << r.out;
  EXPECT_EQ(inst().rql({"user", "add", "no_such_account_x"}).status, 2);
}

}  // namespace
}  // namespace kmx::rql::test
