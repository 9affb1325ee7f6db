// clp_test.cpp: the command line processor: the front end rqlext run as a program, which starts
// its back end rqlextb, against a throw-away instance with kmxsrv serving the database and the
// enable procedures loaded by the database server. Every change of the database is read back
// with rql sql.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <fstream>
#include <thread>
#include <string>

#include "kmxmsg.h"
#include "clp_fixture.h"
#include "kmxsrv_process.h"
#include "media_fixture.h"
#include "process.h"
#include "rql_fixture.h"

namespace kmx::rql::test {
namespace {

const std::string kTop = mediaTop("clptop");
[[maybe_unused]] const bool kSettingsSet = [] {
  ::setenv("KMXPATH", CLP_KMXPATH, 1);
  ::setenv("RQLMMPATH", (kTop + "/import").c_str(), 1);
  ::setenv("RQLMMTEMP", (kTop + "/temp").c_str(), 1);
  ::setenv("RQLMMSTORE", (kTop + "/store").c_str(), 1);
  return true;
}();

std::string msg(unsigned long n, const char* a = nullptr, const char* b = nullptr, const char* c = nullptr) {
  return _bestGetMessage(n, nullptr, "kmxmsg.dll", a, b, c, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr);
}

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string fileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Waits until the process has ended (at most two minutes: a loaded machine may take its time to
// end a process): true when it has.
bool ended(long pid) {
  for (int i = 0; i < 12000; ++i) {
    if (kmx::os::processProgramName(static_cast<pid_t>(pid)).empty()) return true;
    ::usleep(10000);
  }
  return kmx::os::processProgramName(static_cast<pid_t>(pid)).empty();
}

class Clp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    db_ = inst.database();
    placeAdministrationFiles(inst, BUILT_LIB_DIR, BIND_FILE_DIR);
    makeSettingsDirectories(kTop, inst.owner(), {"import", "temp", "store"});
    // Two small images to import as server files, one with a long name.
    for (const std::string name : {"red.bmp", "a-much-longer-name-of-an-image-file.bmp"}) {
      const std::string path = kTop + "/import/" + name;
      const std::string cmd = "ppmmake red 8 8 2>/dev/null | ppmtobmp -bpp 24 > \"" + path + "\" 2>/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      ::chmod(path.c_str(), 0644);
    }
    server_ = new KmxsrvProcess(KMXSRV_PATH, "clptest");
    server_->start({"-t", "-f", db_}, db_);
    ::setenv("RQLCLP", ("clp" + std::to_string(::getpid())).c_str(), 1);
  }
  static void TearDownTestSuite() {
    rqlext({"terminate"});
    delete server_;
    server_ = nullptr;
    removeMediaSetup(kTop);
  }
  // One run of the front end with these arguments.
  static CommandResult rqlext(const std::vector<std::string>& args) { return rqlextRun(args); }
  static std::string sql(const std::string& statement) {
    return ThrowAwayInstance::shared().rql({"sql", db_, statement}).out;
  }
  static std::string count(const std::string& from) { return rqlSqlCount(db_, from); }
  // A file of the session in this account's session directory ("kmx" its process
  // information, "lock" the front ends' lock).
  static std::string sessionFile(const std::string& ext) {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    std::string dir =
        xdg && *xdg == '/' ? std::string(xdg) + "/kmx" : "/tmp/kmx-" + std::to_string(::geteuid());
    return dir + "/" + std::getenv("RQLCLP") + "." + ext;
  }
  static long backendPid() {
    std::ifstream in(sessionFile("kmx"));
    std::string t;
    std::getline(in, t);
    return t.rfind("pid=", 0) == 0 ? std::atol(t.c_str() + 4) : -1;
  }

  static std::string db_;
  static KmxsrvProcess* server_;
};
std::string Clp::db_;
KmxsrvProcess* Clp::server_ = nullptr;

// A CONNECT to a database that does not exist says so once, with the name asked for.
TEST_F(Clp, ConnectToAMissingDatabaseSaysSo) {
  const CommandResult r = rqlext({"connect", "to", "nosuchdb"});
  EXPECT_TRUE(
      has(r.out, "SQL1013N  The database name or alias \"NOSUCHDB\" cannot be found.  SQLSTATE=08001"))
      << r.out;
  EXPECT_EQ(r.out.find("SQL1013N"), r.out.rfind("SQL1013N")) << r.out;
  EXPECT_EQ(r.out.back(), '\n') << r.out;
  rqlext({"terminate"});
}

// A front end whose back end cannot start (its session directory is refused) ends non-zero;
// ERRCHECK stopping a script keeps the exit status 0 and names the line that stopped it.
TEST_F(Clp, BackEndThatCannotStartAndErrcheckStops) {
  const std::string xdg = "/tmp/clpxdg" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(xdg.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((xdg + "/kmx").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((xdg + "/kmx").c_str(), 0755), 0);  // open to other accounts: refused
  const char* was = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = was ? was : "";
  ::setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
  CommandResult r = rqlext({"connect", "to", db_});
  if (was)
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
  runCommand("/bin/rm", {"-rf", xdg});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(has(r.err, "the session directory is refused")) << r.err;

  const std::string script = "/tmp/clperrcheck" + std::to_string(::getpid()) + ".clp";
  std::ofstream(script) << "connect to " << db_ << "\nERRCHECK ON\nenable table NOSUCH.TABLE for rqlimage\n"
                        << "get extender status\n";
  r = rqlext({"-f", script});
  ::unlink(script.c_str());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(
      has(r.out, "rqlext: ERRCHECK stopped the input at line 3: enable table NOSUCH.TABLE for rqlimage\n"))
      << r.out;
  EXPECT_FALSE(has(r.out, "get extender status")) << r.out;
  rqlext({"terminate"});
}

// A connection the database server ended (as a stop and start of the instance ends every
// session) is said to be gone, with how to connect again, and is let go: the next command does
// not fail on it again, a script with ERRCHECK stops at the command that found it gone, and
// "connect to" makes a new one.
TEST_F(Clp, ConnectionTheServerEndedIsNamedAndLetGo) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  const std::string gone = "CLPGONE";
  const CommandResult made = inst.rql({"db", "create", gone});
  ASSERT_EQ(made.status, 0) << made.err;
  Connection c(db_);
  const std::string sessions =
      "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM pg_catalog.pg_stat_activity WHERE datname IN ('clpgone', "
      "'CLPGONE')";
  // The server ends the sessions of the database; the test goes on once they are gone.
  auto endSessions = [&] {
    c.scalar(
        "SELECT CAST(COUNT(pg_terminate_backend(pid)) AS VARCHAR(10)) FROM pg_catalog.pg_stat_activity "
        "WHERE datname IN ('clpgone', 'CLPGONE')");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (c.scalar(sessions) != "0" && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return c.scalar(sessions) == "0";
  };
  const std::string said =
      "The connection to the database \"CLPGONE\" is gone (SQL30081N): the database server "
      "ended it. Connect again with \"connect to CLPGONE\".\n";
  const std::string script = "/tmp/clpgone" + std::to_string(::getpid()) + ".clp";
  std::ofstream(script) << "ERRCHECK ON\nget extender status\nget extender status\n";
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } removeScript{script};

  ASSERT_TRUE(has(rqlext({"connect to " + gone}).out, "Database Connection Information"));
  ASSERT_TRUE(endSessions());
  CommandResult r = rqlext({"-f", script});
  EXPECT_TRUE(has(r.out, "SQL30081N")) << r.out;
  EXPECT_TRUE(has(r.out, said)) << r.out;
  EXPECT_TRUE(has(r.out, "rqlext: ERRCHECK stopped the input at line 2: get extender status\n")) << r.out;
  // Let go: the next command does not meet the ended connection again.
  r = rqlext({"get extender status"});
  EXPECT_FALSE(has(r.out, "SQL30081N")) << r.out;
  // Connected again, the commands work.
  ASSERT_TRUE(has(rqlext({"connect to " + gone}).out, "Database Connection Information"));
  r = rqlext({"get extender status"});
  EXPECT_FALSE(has(r.out, "SQL30081N")) << r.out;
  EXPECT_FALSE(has(r.out, said)) << r.out;
  rqlext({"connect reset"});
}

TEST_F(Clp, AdministratorsRoad) {
  CommandResult r = rqlext({"connect", "to", db_});
  ASSERT_EQ(r.status, 0);
  std::string alias = db_;
  alias.resize(8, ' ');
  EXPECT_TRUE(has(r.out, "\n    Database Connection Information\n\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Database server      = RQL/Linux 15.0.0\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Local database alias = " + alias + "\n\n")) << r.out;
  long pid = backendPid();
  ASSERT_GT(pid, 0);

  // Audio first: while it is enabled the request server of the database stays.
  EXPECT_EQ(rqlext({"enable database for rqlaudio"}).out, msg(27, "RQLAUDIO"));
  EXPECT_EQ(rqlext({"enable database for rqlimage"}).out, msg(27, "RQLIMAGE"));
  EXPECT_EQ(count("TAVOSYS.EXTENDERINFO"), "2");
  sql("CREATE TABLE SHOP.ITEMS (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  EXPECT_EQ(rqlext({"enable", "table", "SHOP.ITEMS", "for", "rqlimage"}).out,
            msg(28, "SHOP.ITEMS", "RQLIMAGE"));
  EXPECT_EQ(rqlext({"enable column SHOP.ITEMS PIC for rqlimage"}).out,
            msg(29, "PIC", "SHOP.ITEMS", "RQLIMAGE"));
  EXPECT_EQ(count("TAVOSYS.RQLIMAGETRIGGERS WHERE TNAME='ITEMS'"), "16");
  EXPECT_EQ(count("TAVOSYS.METATABLENAMES WHERE TNAME='ITEMS'"), "1");

  // The status displays answer from the same connection, no CONNECT needed.
  r = rqlext({"get extender status"});
  EXPECT_TRUE(has(r.out, "EXTENDER TABLESPACE")) << r.out;
  EXPECT_TRUE(has(r.out, "RQLIMAGE ")) << r.out;
  EXPECT_TRUE(has(r.out, msg(24, "2"))) << r.out;
  r = rqlext({"get extender status in SHOP.ITEMS"});
  EXPECT_TRUE(has(r.out, "RQLIMAGE USERSPACE1")) << r.out;
  EXPECT_TRUE(has(r.out, " PIC ")) << r.out;
  EXPECT_TRUE(has(r.out, msg(25, "SHOP.ITEMS", "1"))) << r.out;
  r = rqlext({"get extender status column SHOP.ITEMS PIC"});
  EXPECT_EQ(r.out, "EXTENDER    Enabled\n--------    -------\nRQLIMAGE    YES\n");
  r = rqlext({"get referenced files in SHOP.ITEMS for rqlimage"});
  EXPECT_EQ(r.out, msg(19, "0", "SHOP.ITEMS", "RQLIMAGE"));
  r = rqlext({"reorg table SHOP.ITEMS for rqlimage"});
  EXPECT_EQ(r.out, msg(55, "REORG TABLE"));
  r = rqlext({"getenv"});
  EXPECT_FALSE(has(r.out, "Problem in invoking GETENV stp")) << r.out;

  // Names that hold a quote, a semicolon or a blank reach the APIs as names and are refused.
  const std::string before = count("TAVOSYS.METATABLENAMES");
  for (const char* line :
       {"enable table SHOP.X';DROP for rqlimage", "enable column SHOP.ITEMS P';X for rqlimage",
        "get referenced files in SHOP.X';DROP for rqlimage"}) {
    r = rqlext({line});
    EXPECT_FALSE(has(r.out, "KMX0028I") || has(r.out, "KMX0029I")) << line << ": " << r.out;
    EXPECT_FALSE(r.out.empty()) << line;
  }
  EXPECT_EQ(count("TAVOSYS.METATABLENAMES"), before);
  EXPECT_EQ(count("TAVOSYS.RQLIMAGETRIGGERS WHERE TNAME='ITEMS'"), "16");

  // QUIT leaves the back end and its connection.
  r = rqlext({"quit"});
  EXPECT_EQ(r.out, msg(55, "QUIT"));
  EXPECT_EQ(backendPid(), pid);
  EXPECT_FALSE(kmx::os::processProgramName(static_cast<pid_t>(pid)).empty());

  EXPECT_EQ(rqlext({"disable column SHOP.ITEMS PIC for rqlimage"}).out,
            msg(45, "PIC", "SHOP.ITEMS", "RQLIMAGE"));
  EXPECT_EQ(count("TAVOSYS.RQLIMAGETRIGGERS WHERE TNAME='ITEMS'"), "0");
  EXPECT_EQ(rqlext({"disable table SHOP.ITEMS for rqlimage"}).out, msg(44, "SHOP.ITEMS", "RQLIMAGE"));
  EXPECT_EQ(count("TAVOSYS.METATABLENAMES WHERE TNAME='ITEMS'"), "0");
  EXPECT_EQ(rqlext({"disable database for rqlimage"}).out, msg(43, "RQLIMAGE"));
  EXPECT_EQ(count("TAVOSYS.EXTENDERINFO"), "1");

  // TERMINATE ends the back end: its process, its sections and the session's files go.
  EXPECT_TRUE(fileExists(sessionFile("lock")));
  rqlext({"terminate"});
  EXPECT_EQ(backendPid(), -1);
  EXPECT_TRUE(ended(pid));
  EXPECT_FALSE(fileExists(sessionFile("lock")));
  EXPECT_FALSE(fileExists(sessionFile("kmx")));
  for (const char* kind : {"req", "rsp"})
    EXPECT_FALSE(
        fileExists("/dev/shm/kmx." + std::to_string(::geteuid()) + "." + std::getenv("RQLCLP") + "." + kind))
        << kind;
  sql("DROP TABLE SHOP.ITEMS");
}

// A back end ended by SIGTERM (as at a shutdown) leaves no sections; its session file stays,
// naming it, so that the next command says that it ended with its connection: CONNECT TO then
// starts a new one.
TEST_F(Clp, BackEndEndedBySigtermLeavesOnlyItsSessionFile) {
  ASSERT_TRUE(has(rqlext({"connect to " + db_}).out, "Database Connection Information"));
  const long pid = backendPid();
  ASSERT_GT(pid, 0);
  const std::string sections = "/dev/shm/kmx." + std::to_string(::geteuid()) + "." + std::getenv("RQLCLP");
  ASSERT_TRUE(fileExists(sections + ".req"));
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
  ASSERT_TRUE(ended(pid));
  EXPECT_EQ(backendPid(), pid);
  EXPECT_FALSE(fileExists(sections + ".req"));
  EXPECT_FALSE(fileExists(sections + ".rsp"));
  const CommandResult r = rqlext({"connect to " + db_});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.out, "rqlext: the background process rqlextb (process " + std::to_string(pid) +
                             ") had ended, and its database connection with it"))
      << r.out;
  EXPECT_TRUE(has(r.out, "Database Connection Information")) << r.out;
  EXPECT_NE(backendPid(), pid);
  rqlext({"terminate"});
}

TEST_F(Clp, ConnectionErrorsAndCrash) {
  // A database that does not exist: the SQLCA text of the connect.
  CommandResult r = rqlext({"connect to nosuchdb"});
  EXPECT_TRUE(has(r.out, "SQL")) << r.out;
  EXPECT_FALSE(has(r.out, "Database Connection Information")) << r.out;
  r = rqlext({"connect to " + db_});
  ASSERT_TRUE(has(r.out, "Database Connection Information")) << r.out;
  // A back end killed while idle took the connection with it: the next command is not run, and
  // says why; then a new back end has no connection, and says so.
  long pid = backendPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(ended(pid));
  r = rqlext({"get extender status"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, msg(356) + "\nrqlext: the background process rqlextb (process " + std::to_string(pid) +
                       ") has ended, and its database connection with it; the command was not run. Connect "
                       "again with \"connect to <database>\".\n");
  EXPECT_EQ(backendPid(), -1);
  r = rqlext({"get extender status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "SQL1013N  there is no connection, and no database was named to connect to (RQLDBDFT names no "
            "default database)  SQLSTATE=08001\n");
  EXPECT_NE(backendPid(), pid);
  r = rqlext({"connect to " + db_});
  EXPECT_TRUE(has(r.out, "Database Connection Information")) << r.out;
  EXPECT_FALSE(has(r.out, "KMX0353E")) << r.out;
}

TEST_F(Clp, FileListsAgainstTheMetadata) {
  ASSERT_TRUE(has(rqlext({"connect to " + db_}).out, "Database Connection Information"));
  rqlext({"enable database for rqlaudio"});  // keeps the request server (it may be enabled already)
  EXPECT_EQ(rqlext({"enable database for rqlimage"}).out, msg(27, "RQLIMAGE"));
  sql("CREATE TABLE SHOP.FILES (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  EXPECT_EQ(rqlext({"enable table SHOP.FILES for rqlimage"}).out, msg(28, "SHOP.FILES", "RQLIMAGE"));
  EXPECT_EQ(rqlext({"enable column SHOP.FILES PIC for rqlimage"}).out,
            msg(29, "PIC", "SHOP.FILES", "RQLIMAGE"));
  // An empty list: the summary alone.
  EXPECT_EQ(rqlext({"get referenced files in SHOP.FILES for rqlimage"}).out,
            msg(19, "0", "SHOP.FILES", "RQLIMAGE"));
  const std::string long_name = "a-much-longer-name-of-an-image-file.bmp";
  int id = 1;
  for (const std::string& name : std::vector<std::string>{"red.bmp", long_name}) {
    sql("INSERT INTO SHOP.FILES VALUES (" + std::to_string(id++) + ", TAVOSYS.RQLImage('" + db_ + "', '" +
        name + "', 'ASIS', 0, NULL))");
  }
  CommandResult r = rqlext({"get referenced files in SHOP.FILES for rqlimage"});
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(r.out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 5u) << r.out;
  // FILENAME is as wide as the longest name; the other columns follow at fixed widths.
  size_t w = 0;
  for (int i = 2; i < 4; ++i) w = std::max(w, lines[i].find(' '));
  EXPECT_EQ(lines[0].substr(0, 8), "FILENAME");
  EXPECT_EQ(lines[0].substr(w + 1, 9), "TABSCHEMA");
  EXPECT_EQ(lines[0].substr(w + 11, 7), "TABNAME");
  EXPECT_EQ(lines[1].substr(0, w + 1), std::string(w, '-') + " ");
  for (int i = 2; i < 4; ++i) {
    EXPECT_EQ(lines[i][0], '/') << lines[i];
    EXPECT_EQ(lines[i].substr(w + 1, 5), "SHOP ") << lines[i];
    EXPECT_EQ(lines[i].substr(w + 11, 6), "FILES ") << lines[i];
  }
  EXPECT_TRUE(has(r.out, long_name + " ")) << r.out;
  EXPECT_EQ(lines[4] + "\n", msg(19, "2", "SHOP.FILES", "RQLIMAGE"));
  // One server file removed: the inaccessible list names it.
  std::string removed = lines[2].substr(0, lines[2].find(' '));
  ASSERT_EQ(::unlink(removed.c_str()), 0) << removed;
  r = rqlext({"get inaccessible files for rqlimage"});
  EXPECT_TRUE(has(r.out, "(*) " + removed.substr(removed.rfind('/') + 1) + " ")) << r.out;
  EXPECT_TRUE(has(r.out, msg(22, "1", "RQLIMAGE"))) << r.out;
  EXPECT_EQ(rqlext({"reorg database for rqlimage"}).out, msg(55, "REORG DATABASE"));
  rqlext({"disable column SHOP.FILES PIC for rqlimage"});
  rqlext({"disable table SHOP.FILES for rqlimage"});
  sql("DROP TABLE SHOP.FILES");
}

// MIGRATE DATABASE answers as the migration caller does: its error text and the failure
// message while its package cannot be bound, the success message once it can (a database the
// previous version never enabled has nothing to migrate). REDISTRIBUTE NODEGROUP on an instance
// of one node answers the caller's refusal and its failure message. A failed job ends rqlext
// with 3, one done with 0.
TEST_F(Clp, MigrateAndRedistributeAnswerAsTheirCallers) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  placeBuiltLibraries(BUILT_LIB_DIR, {"libkmxmgrs.so", "libkmxvexo.so"});
  const std::string fresh = "CLPMIG";
  const CommandResult made = inst.rql({"db", "create", fresh});
  ASSERT_EQ(made.status, 0) << made.err;

  struct Case {
    const char* name;
    bool bindFilePlaced;
    std::string answer;  // what follows the connection information block (the caller's text
                         // ends with its own line end, and the handler adds one)
  };
  const Case cases[] = {
      {"package cannot be bound", false,
       "autoBind: can not bind kmxmgr3.bnd\n\n" + msg(385, "MIGRATE DATABASE", "xmigrate.log", "RQLMMTEMP")},
      {"nothing to migrate", true, msg(55, "MIGRATE DATABASE")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.bindFilePlaced) {
      ASSERT_NO_THROW(inst.placeServerFiles({std::string(BIND_FILE_DIR) + "/kmxmgr3.bnd"}, "bin"));
    }
    const CommandResult r = rqlext({"migrate database " + fresh});
    EXPECT_TRUE(has(r.out, "Database Connection Information")) << r.out;
    ASSERT_GE(r.out.size(), k.answer.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - k.answer.size()), k.answer) << r.out;
    EXPECT_EQ(r.status, k.bindFilePlaced ? 0 : 3);
    EXPECT_EQ(rqlSqlCount(fresh, "SYSCAT.TABLES WHERE TABSCHEMA = 'TAVOSYS'"), "0");
  }

  CommandResult r = rqlext({"connect to " + db_});
  ASSERT_TRUE(has(r.out, "Database Connection Information")) << r.out;
  r = rqlext({"redistribute nodegroup RQLDEFAULTGROUP"});
  // The message names the log that holds the reason: the caller's dist.log in RQLMMTEMP.
  EXPECT_EQ(r.out,
            "ERROR This is not OMX PXN!.\n" + msg(385, "REDISTRIBUTE NODEGROUP", "dist.log", "RQLMMTEMP"));
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(has(fileText(kTop + "/temp/dist.log"), "ERROR This is not OMX PXN!."))
      << fileText(kTop + "/temp/dist.log");
  EXPECT_EQ(count("SYSCAT.TABLES WHERE TABSCHEMA = 'TAVOSYS' AND TABNAME = 'RSTATUS'"), "0");
}

// A bind file that cannot be found: the command that needed its package says which file and
// where it was looked for, binds nothing and enables nothing; with the file back the same
// command binds it and succeeds.
TEST_F(Clp, MissingBindFileIsNamedWithItsPlace) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  const std::string placed = inst.serverKmxPath() + "/bin/kmxicnt3.bnd";
  const std::string away = placed + ".away";
  ASSERT_EQ(::rename(placed.c_str(), away.c_str()), 0) << placed;
  struct PutBack {
    const std::string& from;
    const std::string& to;
    ~PutBack() { ::rename(from.c_str(), to.c_str()); }
  } putBack{away, placed};
  rqlext({"terminate"});  // a new back end, which has bound nothing yet
  {
    Connection c(db_);
    c.execOk("DELETE FROM sysktx.rql_packages WHERE pkgname = 'KMXICNT3'");
  }
  ASSERT_TRUE(has(rqlext({"connect to " + db_}).out, "Database Connection Information"));
  rqlext({"enable database for rqlaudio"});  // keeps the request server when images are disabled
  const std::string before = count("TAVOSYS.EXTENDERINFO");

  CommandResult r = rqlext({"enable database for rqlimage"});
  EXPECT_TRUE(has(r.out, "SQL0031N  The bind file \"" + placed + "\" cannot be read.  SQLSTATE=58030"))
      << r.out;
  EXPECT_FALSE(has(r.out, "SQLSTATE=00000")) << r.out;
  EXPECT_EQ(count("TAVOSYS.EXTENDERINFO"), before);
  EXPECT_EQ(count("sysktx.rql_packages WHERE pkgname = 'KMXICNT3'"), "0");

  ASSERT_EQ(::rename(away.c_str(), placed.c_str()), 0);
  // Bound now: the command answers as it would have (an earlier test may have left images
  // enabled), and what it enabled is disabled again.
  r = rqlext({"enable database for rqlimage"});
  EXPECT_TRUE(r.out == msg(27, "RQLIMAGE") || has(r.out, "KMX0015W")) << r.out;
  EXPECT_EQ(count("sysktx.rql_packages WHERE pkgname = 'KMXICNT3'"), "1");
  if (r.out == msg(27, "RQLIMAGE")) {
    EXPECT_EQ(rqlext({"disable database for rqlimage"}).out, msg(43, "RQLIMAGE"));
  }
  rqlext({"terminate"});
}

}  // namespace
}  // namespace kmx::rql::test
