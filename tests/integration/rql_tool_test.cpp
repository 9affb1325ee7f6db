// rql_tool_test.cpp: the tool rql as a new user uses it: create an instance, start it,
// create a database, run a script, see errors with SQLCODEs, stop and drop it; and the
// instance's security: private directories, no TCP listener, logins by account only; and a
// CALL of a procedure by its library name with literals and output markers.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

#include "media_fixture.h"
#include "rql_fixture.h"
#include "registry.h"
#include "socket.h"
#include "sproc/testproc_entries.h"
#include "test_account.h"

namespace kmx::rql::test {
namespace {

// The server loads the test procedure library from $KMXPATH/lib: it takes KMXPATH from this
// process when the test environment starts the instance.
[[maybe_unused]] const bool kKmxPathSet = (::setenv("KMXPATH", RQLTEST_KMXPATH, 1), true);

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
  // An extender profile on the instance keeps it until kmxidrop has removed the profile.
  const std::string extender = "SOFTWARE\\KTX\\RQL Extenders\\PROFILES\\" + name;
  ASSERT_EQ(kmx::os::regSetValue(nullptr, extender, "RQLMMDATAPATH", "/x"), kmx::os::RegResult::ok);
  r = inst().rql({"instance", "drop", name});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "kmxidrop")) << r.err;
  EXPECT_NE(modeOf(dir + "/" + name + "/data"), 0u);
  ASSERT_EQ(kmx::os::regDeleteKey(nullptr, extender), kmx::os::RegResult::ok);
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
  // Not added yet: refused, with the command that makes the account a user of the instance.
  CommandResult r = inst().rql({"sql", inst().database(), "SELECT USER FROM SYSKTX.SYSDUMMY1"}, user);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.err, "is no user of the instance \"" + inst().name() + "\"")) << r.err;
  EXPECT_TRUE(contains(r.err, "\"rql user add " + user + "\"")) << r.err;
  ASSERT_EQ(inst().rql({"user", "add", user}).status, 0);
  r = inst().rql({"sql", inst().database(), "SELECT USER FROM SYSKTX.SYSDUMMY1"}, user);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\nRQLTESTU\n")) << r.out;
  EXPECT_EQ(inst().rql({"user", "add", "no_such_account_x"}).status, 2);
}

// The groups the system lists for an account now.
std::vector<gid_t> groupsOf(const std::string& account) {
  struct passwd* pw = ::getpwnam(account.c_str());
  if (!pw) return {};
  std::vector<gid_t> groups(256);
  int n = static_cast<int>(groups.size());
  if (::getgrouplist(account.c_str(), pw->pw_gid, groups.data(), &n) < 0) return {};
  groups.resize(static_cast<size_t>(n));
  return groups;
}

gid_t groupIdOf(const std::string& name) {
  struct group* g = ::getgrnam(name.c_str());
  return g ? g->gr_gid : static_cast<gid_t>(-1);
}

// "rql user add" opens the database server's socket to an account through the instance's
// socket group and nothing else: the account joins neither the owner's group nor the pipe
// group, and the server's logs (a failing statement's text, with whatever it held) stay the
// owner's alone.
TEST(Tool, UserAddGivesTheSocketGroupOnlyAndTheLogsStayTheOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "adding accounts needs root";
  if (inst().owner().empty()) GTEST_SKIP() << "the instance is the caller's own";
  const std::string user = "rs" + std::to_string(::getpid() % 100000);
  runCommand("/usr/sbin/userdel", {user});
  ASSERT_EQ(
      runCommand("/usr/sbin/useradd", {"--no-create-home", "--shell", "/usr/sbin/nologin", user}).status, 0);
  struct Cleanup {
    std::string user;
    std::string instance;
    ~Cleanup() {
      runCommand("/usr/sbin/userdel", {user});
      ::setenv("RQLINSTANCE", instance.c_str(), 1);
    }
  } cleanup{user, std::getenv("RQLINSTANCE") ? std::getenv("RQLINSTANCE") : ""};
  ::setenv("RQLINSTANCE", inst().name().c_str(), 1);
  // A failing statement whose text the log keeps.
  EXPECT_NE(inst().rql({"sql", inst().database(), "SELECT 'secret-4711' FROM no_such_table"}).status, 0);
  CommandResult r = inst().rql({"user", "add", user});
  ASSERT_EQ(r.status, 0) << r.err;

  std::string lower = inst().name();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const gid_t socketGroup = groupIdOf("rqls" + lower);
  ASSERT_NE(socketGroup, static_cast<gid_t>(-1));
  struct passwd* owner = ::getpwnam(inst().owner().c_str());
  ASSERT_NE(owner, nullptr);
  const gid_t ownerGroup = owner->pw_gid;
  const std::vector<gid_t> groups = groupsOf(user);
  auto in = [&groups](gid_t g) { return std::find(groups.begin(), groups.end(), g) != groups.end(); };
  EXPECT_TRUE(in(socketGroup));
  EXPECT_FALSE(in(ownerGroup)) << "the user is in the owner's group";
  EXPECT_FALSE(in(groupIdOf(kmx::os::instancePipeGroup(inst().name()))));
  const std::string dir = inst().instanceDir();
  struct stat st;
  ASSERT_EQ(::stat((dir + "/socket").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, socketGroup);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // The user logs in through the socket.
  r = inst().rql({"sql", inst().database(), "SELECT USER FROM SYSKTX.SYSDUMMY1"}, user);
  EXPECT_EQ(r.status, 0) << r.err;
  // The logs are the owner's alone; the user reads none of them.
  EXPECT_EQ(modeOf(dir + "/log"), 0700u);
  CommandResult logs = runCommand("/usr/bin/find", {dir + "/log", "-type", "f"});
  ASSERT_EQ(logs.status, 0);
  std::istringstream files(logs.out);
  int seen = 0;
  for (std::string f; std::getline(files, f);) {
    ++seen;
    EXPECT_EQ(modeOf(f) & 077, 0u) << f;
    EXPECT_NE(runCommand("/usr/bin/cat", {f}, user).status, 0) << f;
  }
  EXPECT_GT(seen, 0);
}

// ---- CALL "LIB!entry"(...) ----------------------------------------------------------------

CommandResult sql(const std::string& statement) { return inst().rql({"sql", inst().database(), statement}); }

// The cells of line `line` of a printed table: the text between runs of two or more blanks.
std::vector<std::string> cells(const std::string& out, size_t line) {
  size_t b = 0;
  for (size_t i = 0; i < line && b != std::string::npos; ++i) {
    b = out.find('\n', b);
    if (b != std::string::npos) ++b;
  }
  if (b == std::string::npos) return {};
  const std::string text = out.substr(b, out.find('\n', b) - b);
  std::vector<std::string> v;
  size_t i = 0;
  while (i < text.size()) {
    size_t e = text.find("  ", i);
    if (e == std::string::npos) e = text.size();
    v.push_back(text.substr(i, e - i));
    i = text.find_first_not_of(' ', e);
    if (i == std::string::npos) break;
  }
  return v;
}

using Cells = std::vector<std::string>;

TEST(ToolCall, LiteralsGoInAndReturnedValuesAndMarkersComeOut) {
  registerTestProcedures();
  // Every entry with a value comes back changed (strings upper case, integers doubled); an
  // entry without one comes back not returned: "-" for a marker, left out for a NULL.
  CommandResult r = sql("call \"RQLTESTPROC.DLL!ChangeAll\" ( 'ab''c  d' , -21,null, ? );");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ARG1     ARG2  ARG4\n-------  ----  ----\nAB'C  D  -42   -\n\n  1 record(s) selected.\n\n");

  // A literal is data of its own entry: quotes, parentheses and semicolons in it change neither
  // what is called nor what else runs.
  ASSERT_EQ(sql("CREATE TABLE CALLKEEP (K INTEGER)").status, 0);
  r = sql(
      "CALL \"RQLTESTPROC.DLL!ChangeAll\"('x\"(1); DROP TABLE CALLKEEP; CALL \"RQLTESTPROC.DLL!Fails\"(')");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(cells(r.out, 2), Cells{"X\"(1); DROP TABLE CALLKEEP; CALL \"RQLTESTPROC.DLL!FAILS\"("}) << r.out;
  EXPECT_EQ(sql("SELECT COUNT(*) FROM CALLKEEP").status, 0);
  ASSERT_EQ(sql("DROP TABLE CALLKEEP").status, 0);

  // No arguments and nothing returned; blanks at the end of the name do not count.
  r = sql("CALL \"RQLTESTPROC!ChangeAll  \"()");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "The SQL command completed successfully.\n\n");
}

TEST(ToolCall, ProcedureErrorsAreReportedWithTheirSqlcode) {
  registerTestProcedures();
  const struct {
    const char* statement;
    const char* error;
  } cases[] = {
      {"CALL \"RQLTESTPROC.DLL!Fails\"(?)", "SQLCODE=-438 SQLSTATE=38T01"},
      {"CALL \"NOSUCHLIB.DLL!entry\"('a', ?)", "SQLCODE=-1106"},
      {"CALL \"RQLTESTPROC.DLL!NoSuchEntry\"(?)", "SQLCODE=-1106"},
  };
  for (const auto& c : cases) {
    CommandResult r = sql(c.statement);
    EXPECT_EQ(r.status, 1) << c.statement;
    EXPECT_TRUE(contains(r.err, c.error)) << c.statement << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.statement;
  }
}

TEST(ToolCall, AnythingButLiteralsAndMarkersIsRefusedBeforeItRuns) {
  registerTestProcedures();
  // Each statement would leave a row in CALLRAN if anything of it ran.
  ASSERT_EQ(sql("CREATE TABLE CALLRAN (K INTEGER)").status, 0);
  const std::string call = "CALL \"RQLTESTPROC.DLL!RunOnSession\"('INSERT INTO CALLRAN VALUES (1)'";
  std::string markers513 = "?";
  for (int i = 1; i < 513; ++i) markers513 += ", ?";
  const struct {
    std::string statement;
    const char* message;
  } cases[] = {
      {call + " || '', ?)", "argument 1"},
      {call + ", 1 + 2)", "argument 2"},
      {call + ", 1.5)", "argument 2"},
      {call + ", :out)", "argument 2"},
      {call + ", CURRENT_ROLE)", "argument 2"},
      {call + ", X'00')", "argument 2"},
      {call + ", 2147483648)", "32-bit integer"},
      {call + ", -2147483649)", "32-bit integer"},
      {call + ", 'x)", "no closing quote"},
      {call + ", ?", "no closing parenthesis"},
      {call + ", ?); DROP TABLE CALLRAN", "text after the argument list"},
      {call + ", ?) ?", "text after the argument list"},
      {"CALL \"RQLTESTPROC.DLL!RunOnSession\"", "argument list in parentheses"},
      {"CALL \"../RQLTESTPROC!RunOnSession\"('INSERT INTO CALLRAN VALUES (1)', ?)", "not of the form"},
      {"CALL \"RQLTESTPROC.DLL!Run;OnSession\"('INSERT INTO CALLRAN VALUES (1)', ?)", "not of the form"},
      {"CALL \"RQLTESTPROC.DLL!\"('INSERT INTO CALLRAN VALUES (1)', ?)", "not of the form"},
      // The enable and test procedures take their arguments by number and type.
      {"CALL \"KMXIENBL.DLL!dbiEnableDatabaseSP\"('DB', ?, ?, ?)", "takes 5 arguments, not 4"},
      {"CALL \"KMXIENBL.DLL!dbiEnableDatabaseSP\"(1, '', ?, ?, ?)", "argument 1 of"},
      {"CALL \"KMXAENBL.DLL!dbaDisableDatabaseSP\"('DB', 'x', ?, ?)", "argument 2 of"},
      {"CALL \"KMXIENBL.DLL!dbiTestSP\"('7')", "is an integer"},
      // The option of DISCONNECTSERVER is a SMALLINT.
      {"CALL \"KMXBRPC.DLL!DISCONNECTSERVER\"('DB', 0, 32768, ?, ?, ?, ?)", "outside the range of a 16-bit"},
      {"CALL \"KMXBRPC.DLL!DISCONNECTSERVER\"('DB', 0, -32769, ?, ?, ?, ?)", "outside the range of a 16-bit"},
      {"CALL \"KMXBRPC.DLL!DISCONNECTSERVER\"('DB', 0, '1', ?, ?, ?, ?)", "argument 3 of"},
      {"CALL \"KMXBRPC.DLL!DISCONNECTSERVER\"('DB', 0, 1, ?, ?, ?)", "takes 7 arguments, not 6"},
      {"CALL \"RQLTESTPROC.DLL!ChangeAll\"(" + markers513 + ")", "more than 512 arguments"},
  };
  for (const auto& c : cases) {
    CommandResult r = sql(c.statement);
    EXPECT_EQ(r.status, 1) << c.statement;
    EXPECT_TRUE(contains(r.err, "rql: ") && contains(r.err, c.message)) << c.statement << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.statement;
  }
  CommandResult r = sql("SELECT COUNT(*) FROM CALLRAN");
  EXPECT_TRUE(contains(r.out, "\n0\n")) << r.out;
  // The call as written correctly runs: the procedure's statement on the caller's connection,
  // committed with the CALL (not in a build whose test procedures run no SQL).
  if (RQLTEST_SERVER_CLI) {
    r = sql(call + ", NULL)");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cells(r.out, 0), Cells{"ARG2"}) << r.out;
    r = sql("SELECT COUNT(*) FROM CALLRAN");
    EXPECT_TRUE(contains(r.out, "\n1\n")) << r.out;
  }
  ASSERT_EQ(sql("DROP TABLE CALLRAN").status, 0);
}

TEST(ToolCall, CallsInAScriptRunInTurnWithTheOtherStatements) {
  registerTestProcedures();
  if (!RQLTEST_SERVER_CLI) GTEST_SKIP() << "the test procedures run no SQL in this build";
  const std::string script = inst().root() + "/calls.sql";
  std::ofstream(script) << "CREATE TABLE CALLSEQ (K INTEGER);\n"
                           "CALL \"RQLTESTPROC.DLL!RunOnSession\"(\n"
                           "  'INSERT INTO CALLSEQ VALUES (7)', NULL);\n"
                           "CALL \"RQLTESTPROC.DLL!Fails\"();\n"
                           "CALL \"RQLTESTPROC.DLL!ChangeAll\"('seq');\n"
                           "SELECT K FROM CALLSEQ;\n"
                           "DROP TABLE CALLSEQ;\n";
  CommandResult r = inst().rql({"sql", inst().database(), "-f", script});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "SQLCODE=-438")) << r.err;
  EXPECT_TRUE(contains(r.out, "ARG1\n----\nSEQ\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "K\n-\n7\n")) << r.out;
}

// An account of this machine and its database login, made for one test and removed after it
// (root only).
class SecondAccount {
 public:
  explicit SecondAccount(const std::string& name)
      : account_(name), made_(account_.made() && inst().rql({"user", "add", name}).status == 0) {}
  ~SecondAccount() {
    std::string role = account_.name();
    for (char& c : role) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Connection c;
    c.exec("DROP OWNED BY \"" + role + "\" CASCADE");
    c.exec("DROP ROLE IF EXISTS \"" + role + "\"");
  }
  bool made() const { return made_; }
  CommandResult sql(const std::string& statement) const {
    return inst().rql({"sql", inst().database(), statement}, account_.name());
  }

 private:
  TestAccount account_;
  bool made_;
};

// Only procedures registered in the database are called, under the caller's EXECUTE privilege,
// and only entries the named library itself defines, from $KMXPATH/lib: a name can reach neither
// the C library (abort would end the backend and restart the whole server) nor a library
// elsewhere, and the module's internal entry point is not open to every user.
TEST(ToolCall, OnlyRegisteredEntriesOfTheLibraryItselfAreCalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  registerTestProcedures();
#ifdef RQLTOOL_ENABLE_LIB_DIR
  placeBuiltLibraries(RQLTOOL_ENABLE_LIB_DIR,
                      {"libkmxbudf.so", "libkmxtrace.so", "librqlsuba.so", "libkmxbsrv.so", "libkmxbcmn.so",
                       "libkmxclslib.so", "librqlcli.so", "libkmxos.so"});
#endif
  Connection owner;
  const std::string started = owner.scalar("SELECT pg_postmaster_start_time()");
  SecondAccount user("rp" + std::to_string(::getpid() % 100000));
  ASSERT_TRUE(user.made());

  // Names of no registered procedure: a UDF library's dependency, the C library, unregistered
  // entries of the test library. -1106 for the owner and the other account alike.
  for (const char* name :
       {"KMXBUDF!abort", "kmxbudf!getpid", "RQLTESTPROC!abort", "RQLTESTPROC.DLL!Unlisted"}) {
    const std::string call = std::string("CALL \"") + name + "\"()";
    CommandResult r = sql(call);
    EXPECT_EQ(r.status, 1) << call;
    EXPECT_TRUE(contains(r.err, "SQLCODE=-1106")) << call << "\n" << r.err;
    r = user.sql(call);
    EXPECT_TRUE(contains(r.err, "SQLCODE=-1106")) << call << "\n" << r.err;
  }
  // The internal entry point: refused to every user but superusers, and even then it calls only
  // registered procedures (the reply's SQLCODE, little-endian after "RQR1", the return value and
  // the SQLCA's first 12 bytes, is -1106).
  const std::string image = "decode('52515031' || '00000000' || '00000000', 'hex')";  // "RQP1", no entries
  for (const char* name : {"kmxbudf!abort", "kmxbudf!getpid"}) {
    const std::string direct = std::string("SELECT rql_call_procedure('") + name + "', " + image + ")";
    CommandResult r = user.sql(direct);
    EXPECT_EQ(r.status, 1) << direct;
    EXPECT_TRUE(contains(r.err, "SQLSTATE=42501")) << direct << "\n" << r.err;
    EXPECT_EQ(owner.scalar(std::string("SELECT encode(substr(rql_call_procedure('") + name + "', " + image +
                           "), 21, 4), 'hex')"),
              "aefbffff")
        << name;
  }
  // Registered, yet not the library's own symbol (the C library's abort and getpid through the
  // test library), or a library that is a link out of $KMXPATH/lib: still -1106.
  registerProcedures("RQLTESTPROC", {"abort", "getpid"});
  const std::string outside = inst().serverKmxPath() + "/lib/librqloutside.so";
  ::unlink(outside.c_str());
  ASSERT_EQ(::symlink(RQLTEST_KMXPATH "/lib/librqltestproc.so", outside.c_str()), 0);
  owner.execOk(
      "CREATE OR REPLACE PROCEDURE rqlproc.\"OutsideChangeAll\"(INOUT image bytea) LANGUAGE rqlc "
      "AS 'external=RQLOUTSIDE!ChangeAll;style=SQLDA'");
  for (const char* call : {"CALL \"RQLTESTPROC!abort\"()", "CALL \"RQLTESTPROC!getpid\"(?)",
                           "CALL \"RQLOUTSIDE!ChangeAll\"('x')"}) {
    CommandResult r = sql(call);
    EXPECT_EQ(r.status, 1) << call;
    EXPECT_TRUE(contains(r.err, "SQLCODE=-1106")) << call << "\n" << r.err;
  }
  ::unlink(outside.c_str());
  owner.execOk("DROP PROCEDURE rqlproc.\"OutsideChangeAll\", rqlproc.abort, rqlproc.getpid");

  // A registered procedure runs for every account holding EXECUTE on it, and only for them.
  CommandResult r = user.sql("CALL \"RQLTESTPROC.DLL!ChangeAll\"('abc')");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "ABC")) << r.out;
  owner.execOk("REVOKE EXECUTE ON PROCEDURE rqlproc.\"ChangeAll\" FROM PUBLIC");
  r = user.sql("CALL \"RQLTESTPROC.DLL!ChangeAll\"('abc')");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.err, "SQLSTATE=42501")) << r.err;
  EXPECT_EQ(sql("CALL \"RQLTESTPROC.DLL!ChangeAll\"('abc')").status, 0);  // the owner still may
  owner.execOk("GRANT EXECUTE ON PROCEDURE rqlproc.\"ChangeAll\" TO PUBLIC");

  // No backend ended abnormally: the server was never restarted.
  Connection after;
  EXPECT_EQ(after.scalar("SELECT pg_postmaster_start_time()"), started);
}

#ifdef RQLTOOL_ENABLE_LIB_DIR
// The enable procedures' outputs typed by position: image return code, SQLCODE and message;
// audio and video SQLCODE, message and return code. A database name that is not an identifier
// fails before any connection, so no request server is needed.
TEST(ToolCall, EnableProceduresPrintTheirOutputsAsOneRow) {
  placeBuiltLibraries(RQLTOOL_ENABLE_LIB_DIR,
                      {"libkmxbudf.so", "libkmxbenbl.so", "libkmxienbl.so", "libkmxaenbl.so",
                       "libkmxvenbl.so", "libkmxtrace.so", "librqlsuba.so", "libkmxbsrv.so", "libkmxbcmn.so",
                       "libkmxclslib.so", "librqlcli.so", "librqlapp.so", "libkmxos.so"});
  const std::string message = "KMX0071E: Can't connect to \"BAD;DB\".";
  CommandResult r = sql("CALL \"KMXIENBL.DLL!dbiEnableDatabaseSP\"('BAD;DB', '', ?, ?, ?)");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(cells(r.out, 0), (Cells{"ARG3", "ARG4", "ARG5"})) << r.out;
  EXPECT_EQ(cells(r.out, 2), (Cells{"-1", "-1", message})) << r.out;
  for (const char* lib : {"KMXAENBL.DLL!dba", "KMXVENBL.DLL!dbv"}) {
    r = sql(std::string("CALL \"") + lib + "EnableDatabaseSP\"('', 'BAD;DB', ?, ?, ?)");
    ASSERT_EQ(r.status, 0) << lib << r.err;
    EXPECT_EQ(cells(r.out, 0), (Cells{"ARG3", "ARG4", "ARG5"})) << lib << r.out;
    EXPECT_EQ(cells(r.out, 2), (Cells{"-1", message, "-1"})) << lib << r.out;
  }
  // dbiTestSP squares its input into the same entry; dbiDebugSP counts its calls in the server
  // process of the connection (its first entry not returned).
  r = sql("CALL \"KMXIENBL.DLL!dbiTestSP\"(-7)");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ARG1\n----\n49\n\n  1 record(s) selected.\n\n");
  const std::string script = inst().root() + "/debug.sql";
  std::ofstream(script)
      << "CALL \"KMXIENBL.DLL!dbiDebugSP\"(?, ?);\nCALL \"KMXIENBL.DLL!dbiDebugSP\"(?, ?);\n";
  r = inst().rql({"sql", inst().database(), "-f", script});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "ARG1  ARG2\n----  ----\n-     1\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "ARG1  ARG2\n----  ----\n-     2\n")) << r.out;
}
#endif

}  // namespace
}  // namespace kmx::rql::test
