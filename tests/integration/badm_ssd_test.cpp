// badm_ssd_test.cpp: the server control of the administration library kmxbadm with the
// supervisor kmxssd running, as an administrator's application calls it on the run-time's thread
// connection: starting, stopping and disabling the database's request server, its status, the
// node-aware forms on two nodes, the request server following the enabled extenders, and the
// request server killed during an enable; the server status, start and stop of the command line
// processor rqlext against the same supervisor. Their effects are read back with the console
// kmxc, rql sql and a second connection.
//
// The daemon runs as the instance owner (started by root it switches to that account), with a
// data path of its own set in the extender's instance profile and the pipe root shared and
// sticky, as ssd_test.cpp starts it. The suite starts one daemon; each test begins with SHOPDB
// unknown to it and leaves it so.
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kmxaudio.h"
#include "kmxbadm.h"
#include "kmxenv.h"
#include "kmximage.h"
#include "kmxmsg.h"
#include "kmxsrv_process.h"
#include "machine.h"
#include "media_fixture.h"
#include "postmaster_children.h"
#include "registry.h"
#include "rql_fixture.h"
#include "rqlapp.h"
#include "supervisor_setup.h"

namespace kmx::rql::test {
namespace {

using namespace std::chrono_literals;

constexpr const char kShop[] = "SHOPDB";
const std::string kTop = mediaTop("badmssdtop");

[[maybe_unused]] const bool kSettingsSet = [] {
  ::setenv("KMXPATH", BADM_KMXPATH, 1);
  ::setenv("RQLMMPATH", (kTop + "/import").c_str(), 1);
  ::setenv("RQLMMTEMP", (kTop + "/temp").c_str(), 1);
  ::setenv("RQLMMSTORE", (kTop + "/store").c_str(), 1);
  // The request server's lock timeout: long enough for a test to catch a statement waiting.
  ::setenv("KMXSRV_LOCKTIMEOUT", "120", 1);
  return true;
}();

// Polls cond every 50 ms until it holds or limit has passed; its last value.
template <typename Cond>
bool waitFor(Cond cond, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(50ms);
  }
}

bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

CommandResult kmxc(const std::vector<std::string>& args) { return runCommand(KMXC_PATH, args); }

// SHOPDB's line of "kmxc status noheader", its blanks squeezed: "SHOPDB PRESENT Active",
// "SHOPDB PRESENT Not active"; "none" when the supervisor does not know the database.
std::string consoleState() {
  std::istringstream in(kmxc({"status", "noheader"}).out);
  for (std::string line; std::getline(in, line);) {
    if (!startsWith(line, std::string(kShop) + " ")) continue;
    std::string squeezed;
    for (char c : line)
      if (c != ' ' || (!squeezed.empty() && squeezed.back() != ' ')) squeezed += c;
    while (!squeezed.empty() && squeezed.back() == ' ') squeezed.pop_back();
    return squeezed;
  }
  return "none";
}
const std::string kActive = "SHOPDB PRESENT Active";
const std::string kStopped = "SHOPDB PRESENT Not active";

// The database's request server answers on its pipe. A start returns once the supervisor has
// started the process; the enable procedures connect to it, so the road waits for its pipe.
bool answers(const char* db) { return ::Connection::exists(IString(db)) != 0; }

bool consoleShows(const std::string& state) {
  return waitFor([&] { return consoleState() == state && (state != kActive || answers(kShop)); });
}

// The cells of the one row rql sql prints for a CALL, by column name ("ARG7").
std::string callCell(const std::string& out, const std::string& column) {
  std::istringstream in(out);
  std::string head, rule, row;
  for (std::string line; std::getline(in, line);) {
    if (head.empty() && line.find("ARG") != std::string::npos) {
      head = line;
      std::getline(in, rule);
      std::getline(in, row);
      break;
    }
  }
  const size_t at = head.find(column);
  if (at == std::string::npos || at >= row.size()) return "<no " + column + ">";
  size_t end = head.find("ARG", at + column.size());
  std::string cell = row.substr(at, end == std::string::npos ? std::string::npos : end - at);
  while (!cell.empty() && cell.back() == ' ') cell.pop_back();
  return cell;
}

// The request server of db among this instance's processes (its arguments: "kmxsrv", the
// database, the node, the instance); 0 when none runs.
pid_t requestServer(const std::string& db) {
  const std::string inst = ThrowAwayInstance::shared().name();
  pid_t found = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  while (struct dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::vector<std::string> args;
    const std::string text = fileText("/proc/" + std::to_string(pid) + "/cmdline");
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\0', at);
      args.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    if (args.size() > 3 && args[0] == "kmxsrv" && args[1] == db && args[3] == inst) found = pid;
  }
  ::closedir(d);
  return found;
}

// ---- the fixture ------------------------------------------------------------------------------

class BadmSupervisor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    struct passwd* pw = inst.owner().empty() ? nullptr : ::getpwnam(inst.owner().c_str());
    uid_ = pw ? pw->pw_uid : ::geteuid();
    gid_ = pw ? pw->pw_gid : ::getegid();
    ASSERT_TRUE(shareSupervisorPipes(gid_));
    top_ = ownedDir("/tmp/badmssd.XXXXXX");
    ::setenv("RQLMMTOP", top_.c_str(), 1);
    data_ = ownedDir("/tmp/badmssddata.XXXXXX");
    setDataPath(data_);
    ASSERT_EQ(std::string(_bestGetDataPath()), data_);

    placeAdministrationFiles(inst, BUILT_LIB_DIR, BIND_FILE_DIR);
    ASSERT_NO_THROW(inst.placeServerFiles({KMXSSD_PATH, KMXSRV_PATH}, "bin"));
    makeSettingsDirectories(kTop, inst.owner(), {"import", "temp", "store"});
    const CommandResult made = inst.rql({"db", "create", kShop});
    ASSERT_EQ(made.status, 0) << made.err;

    const CommandResult r = kmxssd({"-1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(waitFor([] { return kmxc({"ssdstatus", "quiet"}).status == 0; }));
  }
  static void TearDownTestSuite() {
    kmxssd({"-1", "-s"});
    waitFor([] { return kmxc({"ssdstatus", "quiet"}).status != 0; });
    ::unsetenv("KMXPIPEGROUP");
    runCommand("/bin/rm", {"-rf", top_, data_});
    removeMediaSetup(kTop);
  }
  void SetUp() override {
    ASSERT_EQ(consoleState(), "none");
    sqlca ca;
    ASSERT_EQ(rqlaConnectTo(kShop, nullptr, nullptr, &ca), 0)
        << std::string(ca.sqlerrmc, static_cast<size_t>(ca.sqlerrml));
  }
  void TearDown() override {
    sqlca ca;
    rqlaConnectReset(&ca);
    // Whatever a failed test left: the database forgotten by the supervisor.
    ThrowAwayInstance::shared().rql({"sql", kShop, "CALL \"KMXBRPC.DLL!DISABLESERVER\"('SHOPDB', ?, ?)"});
    EXPECT_TRUE(consoleShows("none"));
  }

  static CommandResult kmxssd(std::vector<std::string> args) {
    args.insert(args.end(), {"0", ThrowAwayInstance::shared().name(), kmx::os::computerName()});
    return runCommand(ThrowAwayInstance::shared().serverKmxPath() + "/bin/kmxssd", args);
  }
  static std::string ownedDir(const char* pattern) { return ownedTempDir(pattern, uid_, gid_); }
  static void runAndCommit(const std::string& sql) {
    sqlca ca;
    ASSERT_EQ(rqlaExecImmediate(nullptr, sql.c_str(), &ca), 0) << sql << ": " << ca.sqlcode;
    ASSERT_EQ(rqlaCommit(&ca), 0);
  }
  static void commit() {
    sqlca ca;
    ASSERT_EQ(rqlaCommit(&ca), 0);
  }

  static std::string top_, data_;
  static uid_t uid_;
  static gid_t gid_;
};
std::string BadmSupervisor::top_;
std::string BadmSupervisor::data_;
uid_t BadmSupervisor::uid_ = 0;
gid_t BadmSupervisor::gid_ = 0;

std::string imageErrorText() {
  int32_t code = 0;
  char t[KMX_MEDIA_ERROR_SIZE] = {};
  DBiGetError(&code, t);
  return t;
}
std::string audioErrorText() {
  int32_t code = 0;
  char t[KMX_MEDIA_ERROR_SIZE] = {};
  DBaGetError(&code, t);
  return t;
}

// ---- the administrator's road ----------------------------------------------------------------

// Start, status and environment through the library; the enable functions keep the request
// server running while any extender is enabled and disable it with the last one.
TEST_F(BadmSupervisor, StartStatusAndTheRequestServerFollowingTheExtenders) {
  char name[19] = "x";
  int32_t code = 5;
  char msg[KMXBADM_MSG_SIZE] = "x";
  ASSERT_EQ(_bestStartServer(name, &code, msg), 0) << msg;
  EXPECT_EQ(code, 0);
  EXPECT_STREQ(name, kShop);
  EXPECT_TRUE(consoleShows(kActive));
  char status[2732] = "x";
  EXPECT_EQ(_bestGetServerStatus("ALL", status, &code, msg), 0) << msg;
  EXPECT_EQ(std::string(status), "SHOPDB*PRESENT*ACTIVE");  // the supervisor's text, unchanged
  char env[2732] = "x";
  EXPECT_EQ(_bestGetStpEnv(env, &code, msg), 0) << msg;
  EXPECT_NE(("\n" + std::string(env)).find("\nRQLINSTANCE=" + ThrowAwayInstance::shared().name() + "\n"),
            std::string::npos)
      << env;

  // Audio enabled first and disabled last: the image disable leaves the server running, the
  // audio disable (the last extender) disables it.
  ASSERT_EQ(DBaEnableDatabase(""), 0) << audioErrorText();
  ASSERT_EQ(DBiEnableDatabase(""), 0) << imageErrorText();
  runAndCommit("CREATE TABLE SHOP.ITEMS (ID INTEGER NOT NULL, PIC TAVOSYS.RQLIMAGE)");
  EXPECT_EQ(DBiEnableTable("", "SHOP.ITEMS"), 0) << imageErrorText();
  EXPECT_EQ(DBiEnableColumn("SHOP.ITEMS", "PIC"), 0) << imageErrorText();
  int16_t enabled = 0;
  EXPECT_EQ(DBiIsColumnEnabled("SHOP.ITEMS", "PIC", &enabled), 0);
  EXPECT_EQ(enabled, 1);
  EXPECT_EQ(consoleState(), kActive);
  EXPECT_EQ(DBiDisableColumn("SHOP.ITEMS", "PIC"), 0) << imageErrorText();
  EXPECT_EQ(DBiDisableTable("SHOP.ITEMS"), 0) << imageErrorText();
  commit();
  EXPECT_EQ(DBiDisableDatabase(), 0) << imageErrorText();
  EXPECT_EQ(consoleState(), kActive);
  // One extender left: the conditional stop does nothing.
  EXPECT_EQ(_bestStopServerIfNoExtender(name, &code, msg), 0) << msg;
  EXPECT_EQ(consoleState(), kActive);
  commit();
  EXPECT_EQ(DBaDisableDatabase(), 0) << audioErrorText();
  EXPECT_TRUE(consoleShows("none"));
  EXPECT_EQ(kmxc({"status"}).out, "KMX0264I: No databases have been enabled.\n");
  runAndCommit("DROP TABLE SHOP.ITEMS");
  // Without its request server an enable says which server does not answer and how to start it.
  EXPECT_NE(DBiEnableDatabase(""), 0);
  EXPECT_EQ(imageErrorText(),
            "KMX0071E: Can't connect to \"SHOPDB\". The request server kmxsrv of \"SHOPDB\" does not answer: "
            "start it with START SERVER (rqlext), _bestStartServer or kmxc enable SHOPDB.\n");
  commit();
}

// Stop keeps the database known to the supervisor, start serves it again, disable forgets it;
// the status of each state, and of a database the supervisor does not know.
TEST_F(BadmSupervisor, StopStartDisableAndTheirStatus) {
  char name[19] = {};
  int32_t code = 5;
  char msg[KMXBADM_MSG_SIZE] = "x";
  char status[2732] = "x";
  struct Step {
    const char* what;
    int16_t (*call)(char*, int32_t*, char*);
    std::string console;  // kmxc's state afterwards
    std::string text;     // the status text of SHOPDB afterwards
  } steps[] = {
      {"start", _bestStartServer, kActive, "SHOPDB*PRESENT*ACTIVE"},
      {"start again", _bestStartServer, kActive, "SHOPDB*PRESENT*ACTIVE"},
      {"stop", _bestStopServer, kStopped, "SHOPDB*PRESENT*INACTIVE"},
      {"start after stop", _bestStartServer, kActive, "SHOPDB*PRESENT*ACTIVE"},
      {"disable", _bestDisableServer, "none", "SHOPDB*ABSENT*INACTIVE"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    std::strcpy(msg, "x");
    EXPECT_EQ(s.call(name, &code, msg), 0) << msg;
    EXPECT_EQ(code, 0);
    EXPECT_STREQ(msg, "");
    EXPECT_STREQ(name, kShop);
    EXPECT_TRUE(consoleShows(s.console)) << consoleState();
    EXPECT_TRUE(waitFor([&] {
      return _bestGetServerStatus(kShop, status, &code, msg) == 0 && std::string(status) == s.text;
    })) << status;
  }
  EXPECT_EQ(_bestGetServerStatus("ALL", status, &code, msg), 0) << msg;
  EXPECT_STREQ(status, "");
}

// The server-control procedures refuse another database's request server, and an ordinary
// user's call for this one, before the supervisor: its state does not change.
TEST_F(BadmSupervisor, ControlProceduresRefusedLeaveTheSupervisorAlone) {
  char name[19] = {};
  int32_t code = 0;
  char msg[KMXBADM_MSG_SIZE] = {};
  ASSERT_EQ(_bestStartServer(name, &code, msg), 0) << msg;
  ASSERT_TRUE(consoleShows(kActive));
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  ASSERT_EQ(inst.rql({"db", "create", "OTHERDB"}).status, 0);
  ASSERT_EQ(kmxc({"enable", "OTHERDB"}).status, 0);
  const std::string before = kmxc({"status", "noheader"}).out;
  for (const char* entry : {"STOPSERVER", "DISABLESERVER"}) {
    SCOPED_TRACE(entry);
    const CommandResult r =
        inst.rql({"sql", kShop, std::string("CALL \"KMXBRPC.DLL!") + entry + "\"('OTHERDB', ?, ?)"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(callCell(r.out, "ARG2"), "-10006") << r.out;
    EXPECT_TRUE(startsWith(callCell(r.out, "ARG3"), "KMX0033E")) << r.out;
    EXPECT_EQ(kmxc({"status", "noheader"}).out, before);
  }
  // The same call for the session's own database reaches the supervisor.
  const CommandResult r = inst.rql({"sql", kShop, "CALL \"KMXBRPC.DLL!STOPSERVER\"('SHOPDB', ?, ?)"});
  EXPECT_EQ(callCell(r.out, "ARG2"), "0") << r.out << r.err;
  EXPECT_TRUE(consoleShows(kStopped));
  kmxc({"disable", "OTHERDB"});
}

// ---- the command line processor -------------------------------------------------------------

// One run of the command line processor's front end (its back end keeps the session of RQLCLP).
CommandResult rqlext(const std::vector<std::string>& args) { return runCommand(RQLEXT_PATH, args); }

std::string catalogue(unsigned long n, const char* a = nullptr) {
  return _bestGetMessage(n, nullptr, "kmxmsg.dll", a, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr);
}

// GET SERVER STATUS of the command line processor shows every database of the supervisor's
// answer, as kmxc status does; START and STOP SERVER through it change what both show.
TEST_F(BadmSupervisor, CommandLineServerStatusStartAndStop) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  ::setenv("RQLCLP", ("ssdclp" + std::to_string(::getpid())).c_str(), 1);
  ASSERT_EQ(inst.rql({"db", "create", "SECONDDB"}).status, 0);
  ASSERT_EQ(kmxc({"enable", "SECONDDB"}).status, 0);
  char name[19] = {};
  int32_t code = 0;
  char text[KMXBADM_MSG_SIZE] = {};
  ASSERT_EQ(_bestStartServer(name, &code, text), 0) << text;
  ASSERT_TRUE(consoleShows(kActive));
  const std::string console = kmxc({"status", "noheader"}).out;
  EXPECT_NE(console.find("SECONDDB                      PRESENT             Active"), std::string::npos)
      << console;

  const std::string head = "DATABASE    PRESENT     ACTIVE    \n----------  ----------  ----------\n";
  ASSERT_EQ(rqlext({"connect", "to", kShop}).status, 0);
  EXPECT_EQ(rqlext({"get server status"}).out, head + "SHOPDB      YES         YES       \n");
  // ALL: a row for every database kmxc shows (others' tests may have left some known), the
  // last of the supervisor's answer included.
  const std::string all = rqlext({"get server status all"}).out;
  EXPECT_EQ(all.compare(0, head.size(), head), 0) << all;
  for (const char* row : {"SECONDDB    YES         YES       \n", "SHOPDB      YES         YES       \n"})
    EXPECT_NE(all.find(row), std::string::npos) << all;
  auto lines = [](const std::string& t) { return std::count(t.begin(), t.end(), '\n'); };
  EXPECT_EQ(lines(all) - 2, lines(kmxc({"status", "noheader"}).out)) << all;

  EXPECT_EQ(rqlext({"stop server"}).out, catalogue(53, kShop));
  EXPECT_TRUE(consoleShows(kStopped)) << consoleState();
  EXPECT_EQ(rqlext({"get server status"}).out, head + "SHOPDB      YES         NO        \n");
  EXPECT_EQ(rqlext({"start server"}).out, catalogue(52, kShop));
  EXPECT_TRUE(consoleShows(kActive)) << consoleState();
  EXPECT_EQ(rqlext({"get server status"}).out, head + "SHOPDB      YES         YES       \n");

  rqlext({"terminate"});
  kmxc({"disable", "SECONDDB"});
  _bestDisableServer(name, &code, text);
}

// Sessions of this process's role (a superuser of the instance) on the database, opened and
// closed until the database server leaves a given number of logins to other roles.
class HeldSessions {
 public:
  ~HeldSessions() {
    for (PGconn* c : held_) PQfinish(c);
  }
  // True once max_connections - superuser_reserved_connections - client sessions is left.
  bool leave(long left) {
    for (int step = 0; step < 400; ++step) {
      if (held_.empty() && !open()) return false;
      PGresult* r = PQexec(held_.front(),
                           "SELECT current_setting('max_connections')::int - "
                           "current_setting('superuser_reserved_connections')::int - (SELECT count(*) FROM "
                           "pg_stat_activity WHERE backend_type = 'client backend')::int");
      const long free = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atol(PQgetvalue(r, 0, 0)) : -1000;
      PQclear(r);
      if (free == left) return true;
      if (free > left && !open()) return false;
      if (free < left) {
        if (held_.size() < 2) return false;
        PQfinish(held_.back());
        held_.pop_back();
      }
    }
    return false;
  }

 private:
  bool open() {
    std::string user = ::getpwuid(::geteuid())->pw_name;
    for (char& ch : user) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string host = ThrowAwayInstance::shared().instanceDir() + "/socket";
    const char* keys[] = {"host", "port", "dbname", "user", nullptr};
    const char* vals[] = {host.c_str(), "5432", kShop, user.c_str(), nullptr};
    PGconn* c = PQconnectdbParams(keys, vals, 0);
    if (PQstatus(c) != CONNECTION_OK) {
      PQfinish(c);
      return false;
    }
    held_.push_back(c);
    return true;
  }
  std::vector<PGconn*> held_;
};

// An enable whose request server would not find its connections at the database server (it
// opens 5 as it starts) is refused with the reason and the numbers, by the console and by the
// start procedure alike, and records nothing; once sessions end, the same enable serves it.
// With 2 logins left the supervisor reads the numbers; with none its own login is refused.
TEST_F(BadmSupervisor, AnEnableWithoutRoomAtTheDatabaseServerIsRefusedWithTheNumbers) {
  const std::string head = "the database server has no room for the request server of \"SHOPDB\": ";
  const std::string remedy =
      "; end sessions, or stop and start the instance (its start adds connections for its databases)";
  struct Case {
    long left;
    std::string why;  // what follows head up to the remedy
  } cases[] = {
      {2,
       "are in use and 3 are kept for superusers (superuser_reserved_connections), which leaves 2; its "
       "request server opens 5"},
      {0,
       "it refuses a login (remaining connection slots are reserved for non-replication superuser "
       "connections): the connections of its max_connections open to other roles than superusers are all in "
       "use"},
  };
  char name[19] = {};
  int32_t code = 0;
  char msg[KMXBADM_MSG_SIZE] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    HeldSessions sessions;
    ASSERT_TRUE(sessions.leave(c.left));
    const CommandResult console = kmxc({"enable", kShop});
    EXPECT_EQ(console.status, 3);
    const std::string first =
        "KMX0262E: Unable to enable database 'SHOPDB' with 1 connections.\nkmxc: " + head;
    EXPECT_EQ(console.out.compare(0, first.size(), first), 0) << console.out;
    EXPECT_NE(console.out.find(c.why + remedy + "\n"), std::string::npos) << console.out;
    if (c.left > 0) {
      EXPECT_NE(console.out.find(" connections (max_connections) are in use"), std::string::npos)
          << console.out;
    }
    EXPECT_EQ(consoleState(), "none");

    EXPECT_EQ(_bestStartServer(name, &code, msg), -1);
    EXPECT_EQ(code, -4);
    const std::string reason =
        std::string("KMX0001E: The RQL Extender server was not connected.  Reason: \"") + head;
    EXPECT_EQ(std::string(msg).compare(0, reason.size(), reason), 0) << msg;
    EXPECT_NE(std::string(msg).find(c.why + remedy + "\""), std::string::npos) << msg;
    commit();
    EXPECT_EQ(consoleState(), "none");
  }
  // The sessions ended: the enable serves the database.
  const CommandResult console = kmxc({"enable", kShop});
  EXPECT_EQ(console.status, 0) << console.out;
  EXPECT_TRUE(consoleShows(kActive));
}

// Every road that starts the database's request server returns once the server answers on its
// pipe, so that the next step (an enable for a media kind) finds it: the library's start, its
// node-aware form, DISCONNECTSERVER's start and rqlext's START SERVER. The database server is
// held, so the request server the supervisor starts runs and does not answer: each road waits,
// and returns once the hold ends and the server answers. Past the wait's bound, a minute, each
// says that the server is still starting, not that it started (the library and rqlext 271 and
// KMX0001E, kmxc enable its line and 3), and the supervisor serves the database once its server
// answers.
TEST_F(BadmSupervisor, EveryStartReturnsOnceTheRequestServerAnswers) {
  ::setenv("RQLCLP", ("ssdwait" + std::to_string(::getpid())).c_str(), 1);
  const pid_t postmaster = postmasterPid(ThrowAwayInstance::shared());
  ASSERT_GT(postmaster, 0);
  // The sessions are made (and the packages checked) before the database server is held.
  ASSERT_EQ(rqlext({"connect", "to", kShop}).status, 0);
  ASSERT_EQ(rqlext({"get server status"}).status, 0);
  char name[19] = {};
  int32_t code = 0;
  char msg[KMXBADM_MSG_SIZE] = {};
  char status[2732] = {};
  ASSERT_EQ(_bestGetServerStatus(kShop, status, &code, msg), 0) << msg;

  // What a start gave: 0 when it reports the server started, the return code the library put in
  // its SQLCODE variable, and the message (rqlext: its output).
  struct Outcome {
    int result = -9;
    int32_t code = -9;
    std::string text;
  };
  auto library = [&](const std::function<int16_t()>& call) {
    code = -9;
    std::strcpy(msg, "x");
    const int16_t r = call();
    return Outcome{r, code, msg};
  };
  struct Road {
    const char* what;
    std::function<Outcome()> start;
  } roads[] = {
      {"_bestStartServer", [&] { return library([&] { return _bestStartServer(name, &code, msg); }); }},
      {"_bestStartExtenderServices",
       [&] { return library([&] { return _bestStartExtenderServices(name, 0, &code, msg); }); }},
      {"_bestDisconnectServer, option 1",
       [&] { return library([&] { return _bestDisconnectServer(1, "", 0, &code, msg); }); }},
      {"rqlext start server",
       [&] {
         const CommandResult r = rqlext({"start server"});
         return Outcome{r.out == catalogue(52, kShop) ? 0 : 1, 0, r.out};
       }},
  };
  // Before each start: no request server runs (the database stays known to the supervisor).
  auto stopped = [&] {
    _bestStopServer(name, &code, msg);
    commit();
    return waitFor([] { return requestServer(kShop) == 0 && !answers(kShop); });
  };

  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    ASSERT_TRUE(stopped());
    HeldDatabaseServer held(postmaster);
    ASSERT_TRUE(held.held());
    // The start runs on this thread (the run-time's connection is the thread's); a watcher sees
    // the server started, and not answering, while the start has not returned, then lets go.
    std::atomic<bool> done{false};
    bool started = false, returnedWhileHeld = true;
    std::string whileHeld;
    std::thread watcher([&] {
      started = waitFor([] { return requestServer(kShop) != 0; });
      whileHeld = consoleState();
      returnedWhileHeld = done;
      held.release();
    });
    const Outcome outcome = road.start();
    const bool answeredOnReturn = answers(kShop);
    done = true;
    watcher.join();
    EXPECT_TRUE(started);
    EXPECT_EQ(whileHeld, kStopped);
    EXPECT_FALSE(returnedWhileHeld);
    EXPECT_EQ(outcome.result, 0) << outcome.text;
    EXPECT_TRUE(answeredOnReturn);
    EXPECT_EQ(consoleState(), kActive);
  }

  // The bound, once: the library's start (on this thread), rqlext's and kmxc's enable wait at
  // the same time for the one held server, and each gives up after the minute.
  ASSERT_TRUE(stopped());
  {
    HeldDatabaseServer held(postmaster);
    ASSERT_TRUE(held.held());
    Outcome command;
    CommandResult console;
    std::thread clp([&] { command = roads[3].start(); });
    std::thread kmxcEnable([&] { console = kmxc({"enable", kShop}); });
    const Outcome library = roads[0].start();
    clp.join();
    kmxcEnable.join();
    const std::string starting =
        "KMX0001E: The RQL Extender server was not connected.  Reason: \"the request server kmxsrv of "
        "SHOPDB did not answer within 60 seconds: it is still starting (the server status shows it active "
        "once it answers)\"\n";
    EXPECT_EQ(library.result, -1);
    EXPECT_EQ(library.code, 271);  // the procedure's return code: still starting
    EXPECT_EQ(library.text, starting);
    EXPECT_EQ(command.text, starting + "\n");
    EXPECT_EQ(console.status, 3);
    EXPECT_EQ(console.out,
              "KMX0263I: Database 'SHOPDB' enabled with '1' connections.\n"
              "kmxc: the request server of \"SHOPDB\" does not answer yet after 60 seconds: it is still "
              "starting (kmxc status shows it Active once it answers)\n"
              "kmxc: the supervisor's log \"" +
                  data_ + "/kmxs0000.log\" says more\n");
    EXPECT_EQ(consoleState(), kStopped);
  }
  EXPECT_TRUE(consoleShows(kActive)) << consoleState();
  rqlext({"terminate"});
}

// ---- two nodes ---------------------------------------------------------------------------------

// With a second node in the node file: the partitioned edition's answers, one status line per
// node with the request server's state, DISCONNECTSERVER's stop and start through the library
// and through rql sql, and disable refused with 391.
TEST_F(BadmSupervisor, NodeAwareFormsOnTwoNodes) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  const std::string nodeFile = inst.instanceDir() + "/rqlnodes.cfg";
  const std::string saved = fileText(nodeFile);
  const CommandResult added = inst.rql({"node", "add", "1"});
  ASSERT_EQ(added.status, 0) << added.err;
  struct Restore {
    std::string path, text;
    ~Restore() { std::ofstream(path, std::ios::trunc) << text; }
  } restore{nodeFile, saved};

  int32_t type = 0, code = 5;
  char msg[KMXBADM_MSG_SIZE] = "x";
  EXPECT_EQ(_bestGetRQLOMXServerType(&type, &code, msg), 0) << msg;
  EXPECT_EQ(type, 2);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(_bestGetRQLOMXPlatform(&type, &code, msg), 0) << msg;
  EXPECT_EQ(type, 12);  // "LINUX", word 1, on the partitioned edition

  char name[19] = {};
  ASSERT_EQ(_bestStartExtenderServices(name, 1, &code, msg), 0) << msg;
  EXPECT_STREQ(name, kShop);
  ASSERT_TRUE(consoleShows(kActive));

  char status[3 * 2731 + 1] = "x", errors[3 * 2731 + 1] = "x";
  auto lines = [&] {
    std::strcpy(status, "x");
    return _bestGetExtenderServicesStatus(kShop, 0, status, errors, &code, msg) == 0 ? std::string(status)
                                                                                     : std::string(msg);
  };
  EXPECT_EQ(lines(), "SHOPDB*0*0\nSHOPDB*1*0\n");
  EXPECT_STREQ(errors, "");

  // ALL: every database the supervisor serves, on each node, as the status of one node lists
  // them (others' tests may have left some known); a stopped one is not active on either node.
  ASSERT_EQ(inst.rql({"db", "create", "NODESDB"}).status, 0);
  ASSERT_EQ(kmxc({"enable", "NODESDB"}).status, 0);
  ASSERT_EQ(kmxc({"disable", "NODESDB"}).status, 0);  // known, stopped
  auto allLines = [&] {
    std::strcpy(status, "x");
    EXPECT_EQ(_bestGetExtenderServicesStatus("ALL", 0, status, errors, &code, msg), 0) << msg;
    return std::string(status);
  };
  std::string all = allLines();
  for (const char* l : {"NODESDB*0*271\nNODESDB*1*271\n", "SHOPDB*0*0\nSHOPDB*1*0\n"})
    EXPECT_NE(all.find(l), std::string::npos) << all;
  EXPECT_EQ(all.find("ALL*"), std::string::npos) << all;
  const std::string known = kmxc({"status", "noheader"}).out;
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2 * std::count(known.begin(), known.end(), '\n'))
      << all << known;
  // The command line processor's table of them.
  ::setenv("RQLCLP", ("ssdnodes" + std::to_string(::getpid())).c_str(), 1);
  ASSERT_EQ(rqlext({"connect", "to", kShop}).status, 0);
  const std::string table = rqlext({"get server status all"}).out;
  rqlext({"terminate"});
  auto row = [](const char* db, const char* node, const char* state) {
    std::string line(78, ' ');
    line.replace(0, std::strlen(db), db);
    line.replace(10, std::strlen(node), node);
    line.replace(16, std::strlen(state), state);
    return line + "\n";
  };
  for (const std::string& r : {row("NODESDB", "0", "Not active"), row("NODESDB", "1", "Not active"),
                               row("SHOPDB", "0", "ACTIVE"), row("SHOPDB", "1", "ACTIVE")})
    EXPECT_NE(table.find(r), std::string::npos) << table;
  EXPECT_EQ(table.find("ALL "), std::string::npos) << table;

  // Stop and start, through the library and through rql sql (option SMALLINT).
  struct Step {
    const char* what;
    std::function<int16_t()> call;
    std::string console, lines;
  } steps[] = {
      {"stop, node 0", [&] { return _bestDisconnectServer(0, "", 0, &code, msg); }, kStopped,
       "SHOPDB*0*271\nSHOPDB*1*271\n"},
      {"start, node 1", [&] { return _bestDisconnectServer(1, "", 1, &code, msg); }, kActive,
       "SHOPDB*0*0\nSHOPDB*1*0\n"},
      {"stop, rql sql",
       [&] {
         const CommandResult r =
             inst.rql({"sql", kShop, "CALL \"KMXBRPC.DLL!DISCONNECTSERVER\"('SHOPDB', 1, 0, ?, ?, ?, ?)"});
         EXPECT_EQ(r.status, 0) << r.err;
         return static_cast<int16_t>(std::atoi(callCell(r.out, "ARG7").c_str()));
       },
       kStopped, "SHOPDB*0*271\nSHOPDB*1*271\n"},
      {"start, rql sql",
       [&] {
         const CommandResult r =
             inst.rql({"sql", kShop, "CALL \"KMXBRPC.DLL!DISCONNECTSERVER\"('SHOPDB', 0, 1, ?, ?, ?, ?)"});
         EXPECT_EQ(callCell(r.out, "ARG4"), "-") << r.out;  // no message
         return static_cast<int16_t>(std::atoi(callCell(r.out, "ARG7").c_str()));
       },
       kActive, "SHOPDB*0*0\nSHOPDB*1*0\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    std::strcpy(msg, "x");
    EXPECT_EQ(s.call(), 0) << msg;
    EXPECT_TRUE(consoleShows(s.console)) << consoleState();
    EXPECT_TRUE(waitFor([&] { return lines() == s.lines; })) << status;
  }

  // A node the file does not list and an option that is neither: refused, nothing changes.
  const CommandResult r =
      inst.rql({"sql", kShop, "CALL \"KMXBRPC.DLL!DISCONNECTSERVER\"('SHOPDB', 7, 0, ?, ?, ?, ?)"});
  EXPECT_EQ(callCell(r.out, "ARG7"), "-1") << r.out << r.err;
  EXPECT_TRUE(startsWith(callCell(r.out, "ARG4"), "KMX0036E")) << r.out;
  EXPECT_EQ(_bestDisconnectServer(2, "", 0, &code, msg), -1);
  EXPECT_LE(std::strlen(msg), 1023u);
  EXPECT_EQ(consoleState(), kActive);

  // Disabling is the single-node edition's: 391 with KMX0391I, the server stays.
  EXPECT_EQ(_bestDisableServer(name, &code, msg), 391);
  EXPECT_TRUE(startsWith(msg, "KMX0391I")) << msg;
  EXPECT_EQ(consoleState(), kActive);
}

// ---- a crash -------------------------------------------------------------------------------------

// kill -9 of the request server while an enable procedure's statement waits for a lock: the
// function returns a failure with its message in the store, nothing of the table or column is
// enabled,
// and once the supervisor's keeper has started the server again the same call on the same
// application connection succeeds.
TEST_F(BadmSupervisor, RequestServerKilledDuringEnableTableAndColumn) {
  char name[19] = {};
  int32_t code = 0;
  char msg[KMXBADM_MSG_SIZE] = {};
  ASSERT_EQ(_bestStartServer(name, &code, msg), 0) << msg;
  ASSERT_TRUE(consoleShows(kActive));
  ASSERT_EQ(DBaEnableDatabase(""), 0) << audioErrorText();
  ASSERT_EQ(DBiEnableDatabase(""), 0) << imageErrorText();
  runAndCommit("CREATE TABLE SHOP.CRASH (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  // Each case: another client's statement that makes one of the procedure's own wait (readers
  // of the table and the catalogue pass), the call, and what shows that nothing of it stayed.
  const std::string count = "SELECT CAST(COUNT(*) AS VARCHAR(4)) FROM ";
  struct Case {
    const char* what;
    const char* blocking;
    std::function<int32_t()> call;
    std::vector<std::string> nothingLeft;  // queries that count what a half-done call leaves
    std::function<int16_t()> enabled;
  } cases[] = {
      {"table",
       "LOCK TABLE TAVOSYS.METATABLENAMES IN SHARE MODE",
       [] { return DBiEnableTable("", "SHOP.CRASH"); },
       {count + "TAVOSYS.METATABLENAMES WHERE TNAME = 'CRASH'",
        // the database's own five are not the table's
        count + "SYSCAT.TABLES WHERE TABSCHEMA = 'TAVOSYS' AND TABNAME LIKE 'RQLIMAGE%' AND TABNAME NOT IN "
                "('RQLIMAGECOLUMNS', 'RQLIMAGETRIGGERS', 'RQLIMAGEBASEIMPORT', 'RQLIMAGEATTRIMPORT', "
                "'RQLIMAGERELEASED')"},
       [] {
         int16_t e = 7;
         return DBiIsTableEnabled("SHOP.CRASH", &e) == 0 ? e : int16_t{-7};
       }},
      {"column",
       "INSERT INTO SHOP.CRASH (ID) VALUES (1)",
       [] { return DBiEnableColumn("SHOP.CRASH", "PIC"); },
       {count + "TAVOSYS.RQLIMAGECOLUMNS WHERE TNAME = 'CRASH'",
        count + "SYSCAT.TRIGGERS WHERE TABSCHEMA = 'SHOP' AND TABNAME = 'CRASH'"},
       [] {
         int16_t e = 7;
         return DBiIsColumnEnabled("SHOP.CRASH", "PIC", &e) == 0 ? e : int16_t{-7};
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(waitFor([] { return requestServer(kShop) != 0 && answers(kShop); }));
    const pid_t first = requestServer(kShop);
    Connection blocker(kShop);
    ASSERT_EQ(SQLSetConnectOption(blocker.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
    blocker.execOk(k.blocking);
    // The call runs on this thread's connection; a watcher kills the server once the procedure's
    // statement waits (pg_locks: the server session's activity row is not this account's to read).
    std::string waiting;
    bool caught = false;
    std::thread killer([&] {
      Connection watch(kShop);
      caught = waitFor([&] {
        waiting = watch.scalar("SELECT CAST(MIN(pid) AS VARCHAR(12)) FROM pg_locks WHERE NOT granted");
        return waiting != "<null>";
      });
      ::kill(first, SIGKILL);
    });
    const int32_t result = k.call();
    killer.join();
    SQLTransact(blocker.env(), blocker.dbc(), SQL_ROLLBACK);
    ASSERT_TRUE(caught) << "no statement waited for the lock";
    EXPECT_NE(result, 0);
    int32_t stored = 0;
    char text[KMX_MEDIA_ERROR_SIZE] = {};
    DBiGetError(&stored, text);
    EXPECT_NE(std::string(text), "") << stored;

    // The killed server's session ends without its work.
    Connection watch(kShop);
    EXPECT_TRUE(
        waitFor([&] { return watch.scalar(count + "pg_stat_activity WHERE pid = " + waiting) == "0"; }));
    for (const std::string& q : k.nothingLeft) EXPECT_EQ(watch.scalar(q), "0") << q;
    EXPECT_NE(k.enabled(), 1);

    // The keeper starts the server again; the same call on the same connection succeeds.
    ASSERT_TRUE(waitFor([&] {
      const pid_t p = requestServer(kShop);
      return p != 0 && p != first && answers(kShop);
    }));
    EXPECT_EQ(k.call(), 0) << imageErrorText();
    EXPECT_EQ(k.enabled(), 1);
  }

  commit();
  EXPECT_EQ(DBiDisableColumn("SHOP.CRASH", "PIC"), 0) << imageErrorText();
  commit();
  EXPECT_EQ(DBiDisableTable("SHOP.CRASH"), 0) << imageErrorText();
  runAndCommit("DROP TABLE SHOP.CRASH");
  commit();
  EXPECT_EQ(DBiDisableDatabase(), 0) << imageErrorText();
  commit();
  EXPECT_EQ(DBaDisableDatabase(), 0) << audioErrorText();
}

// The process that started pid (0 when it cannot be read).
pid_t parentOf(pid_t pid) {
  const std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// A media statement that finds no request server of its database fails with 38615, and the
// message says whether it may simply be run again: while the supervisor runs, it starts the
// server again (here it restarts one that cannot log in, until it can); after kill -9 of the
// supervisor, which ends its request server with it, nothing restarts the server until an
// administrator runs kmxstart.
TEST_F(BadmSupervisor, MediaStatementWithoutItsRequestServerSaysWhetherToRetry) {
  char name[19] = {};
  int32_t code = 0;
  char msg[KMXBADM_MSG_SIZE] = {};
  ASSERT_EQ(_bestStartServer(name, &code, msg), 0) << msg;
  ASSERT_TRUE(consoleShows(kActive));
  ASSERT_EQ(DBiEnableDatabase(""), 0) << imageErrorText();
  runAndCommit("CREATE TABLE SHOP.SHOTS (ID INTEGER NOT NULL, PIC TAVOSYS.RQLIMAGE)");
  ASSERT_EQ(DBiEnableTable("", "SHOP.SHOTS"), 0) << imageErrorText();
  ASSERT_EQ(DBiEnableColumn("SHOP.SHOTS", "PIC"), 0) << imageErrorText();
  commit();
  const std::string insert =
      "INSERT INTO SHOP.SHOTS VALUES (1, TAVOSYS.RQLImage('SHOPDB', 'none.bmp', 'ASIS', 1, NULL))";
  const std::string restarting = "Request server of SHOPDB restarting or unreachable; retry statement.";
  const std::string notRunning = "Request server of SHOPDB not running; administrator: run kmxstart.";
  auto says = [](const std::string& answer, const std::string& text) {
    return answer.rfind("<error 38615 ", 0) == 0 && answer.find(text) != std::string::npos;
  };

  // Being restarted: the server's read-only role may not log in, so each server the keeper
  // starts ends at once and is started again.
  {
    Connection admin;
    admin.execOk("ALTER ROLE \"KMXSRVRO\" NOLOGIN");
    const pid_t first = requestServer(kShop);
    ASSERT_NE(first, 0);
    ::kill(first, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return requestServer(kShop) != first && !answers(kShop); }));
    Connection user(kShop);
    const std::string answer = media::value(user, insert);
    admin.execOk("ALTER ROLE \"KMXSRVRO\" LOGIN");
    EXPECT_TRUE(says(answer, restarting)) << answer;
    ASSERT_TRUE(waitFor([] { return requestServer(kShop) != 0 && answers(kShop); }));
  }

  // The supervisor killed: its request server ends with it, and nothing starts it again.
  {
    const pid_t server = requestServer(kShop);
    ASSERT_NE(server, 0);
    const pid_t supervisor = parentOf(server);
    ASSERT_NE(fileText("/proc/" + std::to_string(supervisor) + "/cmdline").find("kmxssd"), std::string::npos);
    ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
    ASSERT_TRUE(waitFor([] { return requestServer(kShop) == 0 && !answers(kShop); }));
    ASSERT_TRUE(waitFor([] { return kmxc({"ssdstatus", "quiet"}).status != 0; }));
    Connection user(kShop);
    const std::string answer = media::value(user, insert);
    EXPECT_TRUE(says(answer, notRunning)) << answer;
  }

  // kmxstart's supervisor serves the database again.
  const CommandResult r = kmxssd({"-1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(waitFor([] { return kmxc({"ssdstatus", "quiet"}).status == 0; }));
  ASSERT_EQ(_bestStartServer(name, &code, msg), 0) << msg;
  ASSERT_TRUE(consoleShows(kActive));
  {
    Connection user(kShop);
    const std::string answer = media::value(user, insert);  // the server answers: the file is missing
    EXPECT_NE(answer.substr(0, 13), "<error 38615 ") << answer;
  }
  EXPECT_EQ(DBiDisableColumn("SHOP.SHOTS", "PIC"), 0) << imageErrorText();
  commit();
  EXPECT_EQ(DBiDisableTable("SHOP.SHOTS"), 0) << imageErrorText();
  runAndCommit("DROP TABLE SHOP.SHOTS");
  commit();
  EXPECT_EQ(DBiDisableDatabase(), 0) << imageErrorText();
  commit();
}

}  // namespace
}  // namespace kmx::rql::test
