// ssd_test.cpp: the supervisor daemon kmxssd and its console kmxc on a throw-away instance.
// The daemon runs as the instance owner (the test runs it as root, and it switches), prepares
// the node under a data path of its own, keeps the real request server kmxsrv running for
// every enabled database, and the test UDF of the UDF SQL client (UDFC.SIZE) shows that a
// served database really serves. The console, the _ssd client functions and the server-control
// procedures of kmxbrpc control it through the instance's pipe "SSDSERV".
//
// Every test starts with no daemon and no enabled database and ends the daemons it started.
// Nothing waits for a fixed time: each wait polls for its condition with a generous limit.
#include <dirent.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "endpoint.h"
#include "kmxbcmn.h"
#include "kmxsrv_process.h"
#include "machine.h"
#include "postmaster_children.h"
#include "proc_vars.h"
#include "profile.h"
#include "registry.h"
#include "rql_fixture.h"
#include "rqlapp.h"
#include "ssdserv_int.h"
#include "supervisor_setup.h"
#include "test_account.h"
#include "udf_sql_client.h"
#include "udfsql.h"

namespace kmx::rql::test {
namespace {

using namespace std::chrono_literals;
using kmx::nbase::test::ProcArea;

// The database server loads the test UDF library and kmxbrpc from $KMXPATH/lib; the daemon
// finds kmxsrv in $KMXPATH/bin. The server takes KMXPATH from this process when the test
// environment starts it.
[[maybe_unused]] const bool kKmxPathSet = (::setenv("KMXPATH", SSD_KMXPATH, 1), true);

constexpr const char kShop[] = "SHOPDB";
constexpr int kRows = 3000;

// ---- helpers ----------------------------------------------------------------------------------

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

// The daemon as the instance owner's account can run it: its copy in the server's KMXPATH (the
// daemon starts its second pass from its own file once it runs as that account, which may not
// reach the build tree).
std::string kmxssdProgram() { return ThrowAwayInstance::shared().serverKmxPath() + "/bin/kmxssd"; }

bool answers(const std::string& pipe) { return ::Connection::exists(IString(pipe.c_str())) != 0; }

// The argument vector of a process; empty when it has gone.
std::vector<std::string> commandLine(pid_t pid) {
  const std::string text = fileText("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::string cur;
  for (char c : text) {
    if (c) {
      cur += c;
    } else {
      args.push_back(cur);
      cur.clear();
    }
  }
  return args;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool contains(const std::vector<std::string>& v, const std::string& x) {
  for (const auto& a : v)
    if (a == x) return true;
  return false;
}

// Processes of this test's instance: those whose argument vector names the instance.
std::vector<pid_t> processes(bool (*match)(const std::vector<std::string>&)) {
  std::vector<pid_t> found;
  DIR* d = ::opendir("/proc");
  if (!d) return found;
  const std::string inst = ThrowAwayInstance::shared().name();
  while (struct dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const auto args = commandLine(pid);
    if (!args.empty() && contains(args, inst) && match(args)) found.push_back(pid);
  }
  ::closedir(d);
  return found;
}

std::vector<pid_t> requestServers() {
  return processes([](const std::vector<std::string>& a) { return a[0] == "kmxsrv"; });
}

pid_t requestServer(const std::string& db) {
  for (pid_t p : requestServers())
    if (commandLine(p).size() > 1 && commandLine(p)[1] == db) return p;
  return 0;
}

std::vector<pid_t> daemons() {
  return processes(
      [](const std::vector<std::string>& a) { return endsWith(a[0], "kmxssd") && contains(a, "-2"); });
}

// How long a process has run, in seconds; -1 when it has gone.
double processAge(pid_t pid) {
  const std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream in(stat.substr(paren + 2));
  std::string field;
  for (int i = 3; i < 22 && in >> field; ++i) {
  }
  unsigned long long start = 0;
  if (!(in >> start)) return -1;
  double uptime = 0;
  std::istringstream(fileText("/proc/uptime")) >> uptime;
  return uptime - static_cast<double>(start) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

SQLCHAR* sql(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }

// ---- the fixture ------------------------------------------------------------------------------

class Supervisor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    machine_ = kmx::os::computerName();
    owner_ = inst.owner();
    struct passwd* pw = owner_.empty() ? nullptr : ::getpwnam(owner_.c_str());
    uid_ = pw ? pw->pw_uid : ::geteuid();
    gid_ = pw ? pw->pw_gid : ::getegid();
    ASSERT_TRUE(shareSupervisorPipes(gid_));
    top_ = ownedDir("/tmp/ssdtop.XXXXXX");
    ::setenv("RQLMMTOP", top_.c_str(), 1);
    data_ = ownedDir("/tmp/ssddata.XXXXXX");
    // The data path is a setting of the extender's instance profile; written before anything
    // in this process reads the profile, which is read once per process.
    setDataPath(data_);
    ASSERT_EQ(std::string(_bestGetDataPath()), data_);  // this process's cache holds it from now on

    ASSERT_EQ(inst.rql({"db", "create", kShop}).status, 0);
    Connection c(kShop);
    c.execOk(
        "CREATE TABLE PUBLIC.UDFCMETA (IDENTITY CHAR(33) NOT NULL, BID CHAR(3), PK INTEGER, SIZE INTEGER)");
    c.execOk("CREATE TABLE PUBLIC.UDFCUSER (H VARCHAR(80), EXPECTED INTEGER)");
    for (const char* t : {"PUBLIC.UDFCMETA", "PUBLIC.UDFCUSER"}) giveToRequestServer(c, t);
    c.execOk(
        "INSERT INTO UDFCMETA SELECT 'IDENT' || CAST(I AS VARCHAR(10)), 'ZEP', MOD(I, 4), I * 7 + 3 "
        "FROM generate_series(1, " +
        std::to_string(kRows) + ") AS G(I)");
    c.execOk(std::string("INSERT INTO UDFCUSER SELECT '") + kShop +
             ":IDENT' || CAST(I AS VARCHAR(10)) || ':ZEP:' || CAST(MOD(I, 4) AS VARCHAR(2)), I * 7 + 3 "
             "FROM generate_series(1, " +
             std::to_string(kRows) + ") AS G(I)");
    c.execOk(
        "CREATE FUNCTION UDFC.SIZE(VARCHAR(80)) RETURNS INTEGER EXTERNAL NAME 'udfclientudf!udfc_size' "
        "LANGUAGE C PARAMETER STYLE RQLSQL NO SQL NOT FENCED SCRATCHPAD FINAL CALL DISALLOW PARALLEL");
  }
  static void TearDownTestSuite() {
    for (pid_t p : daemons()) ::kill(p, SIGKILL);
    ::unsetenv("KMXPIPEGROUP");
    runCommand("/bin/rm", {"-rf", top_, data_});
  }
  void SetUp() override {
    ::unsetenv("KMXSRV_TRACE");
    ::unlink(recordFile().c_str());
    for (int node : {0, 3}) ::truncate(logFile(node).c_str(), 0);
  }
  void TearDown() override {
    for (int node : {0, 3}) stopDaemon(node);
    for (pid_t p : daemons()) ::kill(p, SIGKILL);
    EXPECT_TRUE(waitFor([] { return daemons().empty() && requestServers().empty(); }));
    setDataPath(data_);
  }

  // A new directory owned by the instance owner (the daemon runs as that account).
  static std::string ownedDir(const char* pattern) { return ownedTempDir(pattern, uid_, gid_); }
  static std::string recordFile() { return top_ + "/kmxssd.set"; }
  static std::string logFile(int node) {
    char n[8];
    std::snprintf(n, sizeof n, "%04d", node);
    return data_ + "/kmxs" + n + ".log";
  }

  // kmxssd with options, then the node, the instance and the owner machine, then more.
  static CommandResult kmxssd(const std::vector<std::string>& options, int node = 0,
                              const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = options;
    args.push_back(std::to_string(node));
    args.push_back(ThrowAwayInstance::shared().name());
    args.push_back(machine_);
    args.insert(args.end(), more.begin(), more.end());
    return runCommand(kmxssdProgram(), args);
  }
  static CommandResult kmxc(const std::vector<std::string>& args) { return runCommand(KMXC_PATH, args); }

  // Starts the daemon of node 0 and waits until both of its pipes answer.
  static void startDaemon(const std::vector<std::string>& options = {},
                          const std::vector<std::string>& more = {}) {
    std::vector<std::string> o = {"-1"};
    o.insert(o.end(), options.begin(), options.end());
    const CommandResult r = kmxssd(o, 0, more);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(waitFor([] { return answers("NODE0000/SSDSERV") && answers("SSDSERV"); }));
  }
  static void stopDaemon(int node) {
    char pipe[32];
    std::snprintf(pipe, sizeof pipe, "NODE%04d/SSDSERV", node);
    if (!answers(pipe)) return;
    kmxssd({"-1", "-s"}, node);
    EXPECT_TRUE(waitFor([&] { return !answers(pipe); }));
  }
  // The Size road through the database's request server.
  static std::string size(int i) {
    Connection c(kShop);
    return c.scalar(std::string("SELECT UDFC.SIZE('") + kShop + ":IDENT" + std::to_string(i) +
                    ":ZEP:" + std::to_string(i % 4) + "') FROM SYSKTX.SYSDUMMY1");
  }

  static std::string machine_, owner_, top_, data_;
  static uid_t uid_;
  static gid_t gid_;
};
std::string Supervisor::machine_;
std::string Supervisor::owner_;
std::string Supervisor::top_;
std::string Supervisor::data_;
uid_t Supervisor::uid_ = 0;
gid_t Supervisor::gid_ = 0;

// ---- the daemon's command line ----------------------------------------------------------------

TEST_F(Supervisor, CommandLineExits) {
  const std::string inst = ThrowAwayInstance::shared().name();
  const std::string usage = "KMX0507E: Usage: kmxssd -1 [-d] [-s] node [args ...]\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{"-1", "-2", "0", inst, machine_}, 5, "", usage},
      {{"0", inst, machine_}, 5, "", usage},
      {{"-1", "-x", "0", inst, machine_}, 5, "", "KMX0507E: Usage: kmxssd  [-d] [-s] node [args ...]\n"},
      {{"-1", "-5", inst, machine_},
       6,
       "",
       "KMX0508E: kmxssd: Node number must be greater than or equal to 0\n"},
      {{"-1", "0", inst}, 5, "", usage},
      {{"-1", "0"}, 5, "", usage},
      {{"-1", "0", "", machine_}, 8, "KMX0506E: ssdserv: Instance name is not set\n", ""},
      {{"-1", "-s", "0", inst, machine_}, 4, "", ""},
      {{"-d", "-1", "-s", "0", inst, machine_}, 4, "kmxssd: Nothing to shutdown.\n", ""},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    const CommandResult r = runCommand(kmxssdProgram(), c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(daemons().empty());
}

// ---- node preparation -------------------------------------------------------------------------

TEST_F(Supervisor, NodePreparationOfTheDataPath) {
  const std::string file = top_ + "/plainfile";
  std::ofstream(file) << "x";
  struct Case {
    const char* name;
    std::string dataPath;  // empty: the setting is removed
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {"unset", "", 7, "",
       "KMX0461E: Unable to obtain a value for environment variable RQLMMDATAPATH\n"
       "KMX0462E: Unable to initialize this node. Return code = -2.\n"},
      {"a file", file, 15, "KMX0502E: ssdserv: RQLMMDATAPATH exists but is not a directory\n", ""},
      {"below a file", file + "/sub", 10, "ssdserv: Not a directory\n", ""},
      {"missing", top_ + "/nosuchdir", 10, "ssdserv: No such file or directory\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setDataPath(c.dataPath);
    const CommandResult r = kmxssd({"-1"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(daemons().empty());
  }
  struct stat st;
  EXPECT_EQ(::stat((top_ + "/NODE0000").c_str(), &st), -1);  // nothing was made beside the file

  // A fresh data path gets its directories; existing ones give no message.
  const std::string fresh = ownedDir("/tmp/ssdfresh.XXXXXX");
  setDataPath(fresh);
  for (int round = 0; round < 2; ++round) {
    const CommandResult r = kmxssd({"-1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(::stat((fresh + "/NODE0000/VEXO").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_TRUE(waitFor([] { return answers("NODE0000/SSDSERV"); }));
    stopDaemon(0);
  }
  runCommand("/bin/rm", {"-rf", fresh});
}

// The catalog road with a metadata table the test makes and a maker that records its calls.
class RecordingMaker : public kmx::ssd::CatalogMaker {
 public:
  struct Call {
    std::string catalog, features, dataSource;
  };
  void createCatalog(const char* catalog, const char* features, const char* dataSource) override {
    calls.push_back({catalog, features, dataSource});
  }
  std::vector<Call> calls;
};

// What node preparation's database part did in a child process: its result and the catalogs it
// asked a RecordingMaker for.
struct PassRun {
  int status = -1;   // the child's exit status: 0 when the pass ran and its result came back
  short result = 0;  // the pass's result
  std::vector<RecordingMaker::Call> calls;
};

// Runs pass as the daemon runs it: as the instance owner's account, the one the instance's peer map
// gives the request server's reading role, which the pass logs in as (this test runs as root,
// which is mapped only to its own role). A child process of that account, with a RecordingMaker.
PassRun passAsOwner(const std::function<short()>& pass) {
  auto run = [&](int fd) {
    RecordingMaker maker;
    kmx::ssd::CatalogMaker* old = kmx::ssd::setCatalogMaker(&maker);
    std::string text = std::to_string(pass()) + "\n";
    kmx::ssd::setCatalogMaker(old);
    for (const RecordingMaker::Call& c : maker.calls)
      text += c.catalog + '\t' + c.features + '\t' + c.dataSource + '\n';
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
  };
  PassRun r;
  std::string out;
  const std::string& owner = ThrowAwayInstance::shared().owner();
  if (owner.empty()) {  // the caller owns the instance: the pass runs here
    int fds[2];
    if (::pipe(fds) != 0) return r;
    r.status = run(fds[1]);
    ::close(fds[1]);
    char buf[1024];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
  } else {
    r.status = runAsCollecting(owner, run, &out);
  }
  std::istringstream lines(out);
  std::string line;
  if (!std::getline(lines, line) || line.empty()) {
    if (r.status == 0) r.status = -1;
    return r;
  }
  r.result = static_cast<short>(std::stoi(line));
  while (std::getline(lines, line)) {
    const size_t a = line.find('\t'), b = line.find('\t', a + 1);
    r.calls.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return r;
}

TEST_F(Supervisor, NodePreparationOfTheCatalogs) {
  std::string group;
  {
    Connection c(kShop);
    group = c.scalar("SELECT NGNAME FROM SYSCAT.NODEGROUPDEF WHERE NODENUM=0 FETCH FIRST 1 ROWS ONLY");
    ASSERT_NE(group, "<null>");
    c.execOk("CREATE SCHEMA TAVOSYS");
    c.execOk(
        "CREATE TABLE TAVOSYS.VEXOMETA (ZVCATNAME VARCHAR(60), ZVNODEGROUP VARCHAR(18), ZVFEATURES "
        "VARCHAR(200))");
    const std::string longName(55, 'L');
    c.execOk("INSERT INTO TAVOSYS.VEXOMETA VALUES ('CAT1', '" + group + "', 'QbColor  QbTexture'), ('" +
             longName + "', '" + group + "', 'unused'), ('" + longName.substr(0, 50) +
             "', 'NOGROUP', 'QbShape'), ('CAT TWO', '" + group +
             "', 'unused'), ('CAT', 'NOGROUP', 'QbDraw'), ('ELSEWHERE', 'NOGROUP', 'QbColor'), ('NOLIST', '" +
             group + "', NULL)");
  }
  const std::string source = data_ + "/NODE0000/VEXO/" + kShop;
  const std::string testDb = ThrowAwayInstance::shared().database();

  // A database without the metadata table: connected, committed, disconnected, no catalog.
  PassRun p = passAsOwner([&] { return kmx::ssd::processDatabase(testDb.c_str(), 0); });
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.result, 0);
  EXPECT_TRUE(p.calls.empty());
  // A node in no node group creates nothing.
  p = passAsOwner([] { return kmx::ssd::processDatabase(kShop, 5); });
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.result, 0);
  EXPECT_TRUE(p.calls.empty());

  p = passAsOwner([] { return kmx::ssd::makeVexoCatalog(0); });
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.result, 0);
  ASSERT_EQ(p.calls.size(), 3u);
  EXPECT_EQ(p.calls[0].catalog, "CAT1");
  EXPECT_EQ(p.calls[0].features, "QbColor  QbTexture");
  EXPECT_EQ(kmx::ssd::featureClassNames(p.calls[0].features.c_str()),
            (std::vector<std::string>{"QbColor", "QbTexture"}));
  EXPECT_EQ(p.calls[0].dataSource, source);
  // A name of 55 characters is read as its first 50; a name with a blank is cut at it.
  EXPECT_EQ(p.calls[1].catalog, std::string(50, 'L'));
  EXPECT_EQ(p.calls[1].features, "QbShape");
  EXPECT_EQ(p.calls[2].catalog, "CAT");
  EXPECT_EQ(p.calls[2].features, "QbDraw");

  // The daemon's engine makes the three catalogs' files; the made-up class names fail, each
  // with its line, and preparation goes on.
  const CommandResult r = kmxssd({"-1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(countOf(r.err, "AddFeatureClass Qb"), 4u) << r.err;
  struct stat st;
  for (const std::string& cat : {std::string("CAT1"), std::string(50, 'L'), std::string("CAT")})
    EXPECT_EQ(::stat((source + "/FeatIdx." + cat).c_str(), &st), 0) << cat;
  ASSERT_TRUE(waitFor([] { return answers("NODE0000/SSDSERV"); }));
  stopDaemon(0);
  Connection c(kShop);
  c.execOk("DROP TABLE TAVOSYS.VEXOMETA");
}

// Only the last database of the directory decides. A database name read from the directory
// has at most 8 characters, so a database of a longer name (made past the tool rql, which
// refuses such names) is looked for under its first 8 and cannot be connected: while it is
// the last, node preparation fails with -7.
TEST_F(Supervisor, NodePreparationFailsWhenTheLastDatabaseFails) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  Connection c;
  ASSERT_EQ(c.exec("CREATE DATABASE \"ZZZZZZZZLONG\""), SQL_SUCCESS) << c.lastError().message;
  const PassRun failing = passAsOwner([] { return kmx::ssd::makeVexoCatalog(0); });
  EXPECT_EQ(failing.status, 0);
  EXPECT_NE(failing.result, 0);
  const CommandResult r = kmxssd({"-1"});
  EXPECT_EQ(r.status, 7);
  // Each failing database is told, then the result.
  EXPECT_EQ(r.err.rfind("kmxssd: the image-query catalogs of database \"ZZZZZZZZ\" were not prepared (-1)\n"
                        "Error from MakeQCat(): ",
                        0),
            0u)
      << r.err;
  EXPECT_TRUE(endsWith(r.err, "KMX0462E: Unable to initialize this node. Return code = -7.\n")) << r.err;
  EXPECT_TRUE(daemons().empty());
  // A failing database that is not the last one does not count.
  ASSERT_EQ(inst.rql({"db", "create", "Z_OK"}).status, 0);
  const PassRun lastGood = passAsOwner([] { return kmx::ssd::makeVexoCatalog(0); });
  EXPECT_EQ(lastGood.status, 0);
  EXPECT_EQ(lastGood.result, 0);
  EXPECT_EQ(inst.rql({"db", "drop", "Z_OK"}).status, 0);
  EXPECT_EQ(c.exec("DROP DATABASE \"ZZZZZZZZLONG\""), SQL_SUCCESS) << c.lastError().message;
}

// ---- the logins of node preparation -----------------------------------------------------------

using PgLogin = std::unique_ptr<PGconn, void (*)(PGconn*)>;

// A login of this test's own account (as its own role) to the server's maintenance database,
// under an application name that the server's log shows; null when it fails.
PgLogin ownLogin(const std::string& application) {
  std::string user = ::getpwuid(::geteuid())->pw_name;
  for (char& ch : user) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string host = ThrowAwayInstance::shared().instanceDir() + "/socket";
  const char* keys[] = {"host", "port", "dbname", "user", "application_name", nullptr};
  const char* vals[] = {host.c_str(), "5432", "postgres", user.c_str(), application.c_str(), nullptr};
  PgLogin c(PQconnectdbParams(keys, vals, 0), PQfinish);
  if (PQstatus(c.get()) != CONNECTION_OK) c.reset();
  return c;
}

// The first column of a query's rows; empty when it fails.
std::vector<std::string> columnValues(PGconn* c, const std::string& query) {
  std::vector<std::string> values;
  PGresult* r = PQexec(c, query.c_str());
  for (int i = 0; PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); ++i)
    values.emplace_back(PQgetvalue(r, i, 0));
  PQclear(r);
  return values;
}

// The server logs every login (log_connections) while the object lives: set in its settings and
// taken back at the end. mark() makes a login of the test's own that the log names; between() reads
// the logins the log holds between two marks.
class LoggedLogins {
 public:
  struct Login {
    std::string user, database;
  };

  LoggedLogins() {
    change("ALTER SYSTEM SET log_connections = on");
    // A session started after the server has read its settings again has the new value.
    on_ = waitFor([] {
      PgLogin c = ownLogin("ssd_test");
      return c && columnValues(c.get(), "SHOW log_connections") == std::vector<std::string>{"on"};
    });
  }
  ~LoggedLogins() { change("ALTER SYSTEM RESET log_connections"); }
  LoggedLogins(const LoggedLogins&) = delete;
  LoggedLogins& operator=(const LoggedLogins&) = delete;
  bool on() const { return on_; }

  // A login of the test's own, logged before the server lets it in; its name. Empty when it failed.
  std::string mark() {
    const std::string name = "ssd_test_mark_" + std::to_string(++marks_) + "_";
    return ownLogin(name) ? name : std::string();
  }
  // The logins the server's log holds after the mark first and before the mark last, once the
  // latter is written (a session's login is logged before the session is let in, so every login
  // let in between the two marks stands between them).
  std::vector<Login> between(const std::string& first, const std::string& last) const {
    const std::string head = "application_name=";
    std::string text;
    waitFor([&] {
      text = logText();
      return text.find(head + last + "\n") != std::string::npos;
    });
    std::vector<Login> logins;
    const size_t from = text.find(head + first + "\n"), lastAt = text.find(head + last + "\n");
    if (from == std::string::npos || lastAt == std::string::npos || lastAt < from) return logins;
    const size_t to = text.rfind('\n', lastAt);  // the start of the last mark's line
    std::istringstream lines(text.substr(from, to - from));
    std::string line;
    std::getline(lines, line);  // the rest of the first mark's line
    while (std::getline(lines, line)) {
      const size_t at = line.find("connection authorized: ");
      if (at == std::string::npos) continue;
      std::istringstream words(line.substr(at + 23));
      Login l;
      for (std::string w; words >> w;) {
        if (w.rfind("user=", 0) == 0) l.user = w.substr(5);
        if (w.rfind("database=", 0) == 0) l.database = w.substr(9);
      }
      logins.push_back(l);
    }
    return logins;
  }

 private:
  static void change(const char* statement) {
    PgLogin c = ownLogin("ssd_test");
    ASSERT_TRUE(c);
    PQclear(PQexec(c.get(), statement));
    PQclear(PQexec(c.get(), "SELECT pg_reload_conf()"));
  }
  // The server's log files in the order they were written (their names hold the time).
  static std::string logText() {
    const std::string dir = ThrowAwayInstance::shared().instanceDir() + "/log";
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (const dirent* e = ::readdir(d))
        if (std::string(e->d_name).rfind("server-", 0) == 0) names.emplace_back(e->d_name);
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& n : names) text += fileText(dir + "/" + n);
    return text;
  }

  bool on_ = false;
  int marks_ = 0;
};

// Pass one only reads, and logs in only as the request server's reading role, which is no
// superuser: the directory's login and one per database of the instance, none as the instance
// owner's own role (the owner's account is mapped to both), with every read of a metadata table
// taken.
TEST_F(Supervisor, NodePreparationLogsInOnlyAsTheReadingRole) {
  {
    Connection c(kShop);
    const std::string group =
        c.scalar("SELECT NGNAME FROM SYSCAT.NODEGROUPDEF WHERE NODENUM=0 FETCH FIRST 1 ROWS ONLY");
    c.exec("CREATE SCHEMA TAVOSYS");  // kept by an earlier test
    c.execOk(
        "CREATE TABLE TAVOSYS.VEXOMETA (ZVCATNAME VARCHAR(60), ZVNODEGROUP VARCHAR(18), ZVFEATURES "
        "VARCHAR(200))");
    c.execOk("INSERT INTO TAVOSYS.VEXOMETA VALUES ('LOGINS', '" + group + "', 'QbColor')");
  }
  PgLogin own = ownLogin("ssd_test");
  ASSERT_TRUE(own);
  const std::vector<std::string> databases = columnValues(
      own.get(),
      "SELECT datname FROM pg_database WHERE datname NOT IN ('postgres','template0','template1') "
      "AND datallowconn ORDER BY 1");
  ASSERT_FALSE(databases.empty());
  EXPECT_EQ(columnValues(own.get(), std::string("SELECT rolsuper::text FROM pg_roles WHERE rolname = '") +
                                        kmx::rql::kRequestReaderRole + "'"),
            std::vector<std::string>{"false"});

  LoggedLogins logins;
  ASSERT_TRUE(logins.on());
  const std::string before = logins.mark();
  const CommandResult r = kmxssd({"-1"});
  const std::string after = logins.mark();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty());
  EXPECT_NE(r.err.find("catalog \"LOGINS\""), std::string::npos) << r.err;  // the metadata was read

  // The directory is read in the server's maintenance database, then each database is visited.
  std::multiset<std::string> visited, expected(databases.begin(), databases.end());
  expected.insert("postgres");
  for (const LoggedLogins::Login& l : logins.between(before, after)) {
    EXPECT_EQ(l.user, kmx::rql::kRequestReaderRole) << l.database;
    visited.insert(l.database);
  }
  EXPECT_EQ(visited, expected);

  ASSERT_TRUE(waitFor([] { return answers("NODE0000/SSDSERV"); }));
  stopDaemon(0);
  Connection c(kShop);
  c.execOk("DROP TABLE TAVOSYS.VEXOMETA");
}

// ---- the administrator's road -----------------------------------------------------------------

TEST_F(Supervisor, AdministratorsRoad) {
  startDaemon();
  struct stat st;
  EXPECT_EQ(::stat((data_ + "/NODE0000/VEXO").c_str(), &st), 0);
  // Nothing of the daemon runs as root.
  for (pid_t p : daemons()) {
    ASSERT_EQ(::stat(("/proc/" + std::to_string(p)).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid_);
  }

  CommandResult r = kmxc({"ssdstatus"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "KMX0261I: The kmxssd server is running.\n");

  r = kmxc({"enable", kShop, "2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "KMX0263I: Database 'SHOPDB' enabled with '2' connections.\n");
  ASSERT_TRUE(waitFor([] { return answers(kShop); }));
  EXPECT_EQ(size(12), "87");
  ASSERT_EQ(::stat(("/proc/" + std::to_string(requestServer(kShop))).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_);

  const std::string row = "SHOPDB                        PRESENT             Active              \n";
  r = kmxc({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "\nDatabase server               Enabled             Active              \n"
            "--------------------          ---------------     ---------------     \n" +
                row + "\n");
  r = kmxc({"status", "noheader"});
  EXPECT_EQ(r.out, row);
  EXPECT_EQ(fileText(recordFile()), "SHOPDB 2\n");
  // The request server's output goes to the node's log too.
  EXPECT_TRUE(waitFor([] { return fileText(logFile(0)).find("..........\n") != std::string::npos; }));

  // The server-control procedures inside the database server reach the same service, for an
  // administrator of the database they control (the session's own).
  {
    sqlca ca;
    ASSERT_EQ(rqlaConnectTo(kShop, nullptr, nullptr, &ca), 0);
    const std::string bnd = ThrowAwayInstance::shared().root() + "/kmxbadm3.bnd";
    std::ofstream(bnd) << "RQLBIND 1\nPACKAGE TAVOSYS.KMXBADM3\n";
    ASSERT_EQ(sqlabndx(bnd.c_str(), "NUL", nullptr, &ca), 0);
    auto call = [&](const char* entry, ProcArea& a) {
      EXPECT_EQ(rqlaCall("KMXBADM3", (std::string("KMXBRPC.DLL!") + entry).c_str(), a.da(), &ca), 0) << entry;
      EXPECT_EQ(ca.sqlcode, 0) << entry << std::string(ca.sqlerrmc, static_cast<size_t>(ca.sqlerrml));
    };
    ProcArea s({ProcArea::str(9, "ALL"), ProcArea::str(2732), ProcArea::integer(), ProcArea::str(501)});
    for (int i = 1; i < 4; ++i) s.da()->sqlvar[i].sqlind[0] = -1;
    s.da()->sqlvar[0].sqlind[0] = 0;
    call("GETSERVERSTATUS", s);
    EXPECT_EQ(s.integerAt(2), 0);
    EXPECT_EQ(s.text(1), "SHOPDB*PRESENT*ACTIVE");

    auto control = [&](const char* entry) {
      ProcArea a({ProcArea::str(9, kShop), ProcArea::integer(), ProcArea::str(501)});
      a.da()->sqlvar[0].sqlind[0] = 0;
      a.da()->sqlvar[1].sqlind[0] = -1;
      a.da()->sqlvar[2].sqlind[0] = -1;
      call(entry, a);
      return a.integerAt(1);
    };
    EXPECT_EQ(control("STOPSERVER"), 0);
    EXPECT_TRUE(waitFor([] { return !answers(kShop) && requestServer(kShop) == 0; }));
    EXPECT_EQ(kmxc({"status", "noheader"}).out,
              "SHOPDB                        PRESENT             Not active          \n");
    EXPECT_EQ(control("STARTSERVER"), 0);
    EXPECT_TRUE(waitFor([] { return answers(kShop); }));
    EXPECT_EQ(size(20), "143");
    rqlaConnectReset(&ca);
  }

  r = kmxc({"disable", kShop});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "KMX0260I: Database 'SHOPDB' disabled.\n");
  EXPECT_EQ(kmxc({"status", "noheader"}).out,
            "SHOPDB                        PRESENT             Not active          \n");
  EXPECT_FALSE(answers(kShop));

  ASSERT_EQ(kmxc({"enable", kShop}).status, 0);
  ASSERT_TRUE(waitFor([] { return requestServer(kShop) != 0; }));
  r = kmxc({"shutdown"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "KMX0260I: Database 'SHOPDB' disabled.\nKMX0266I: Waiting for media servers to shutdown . . .\n");
  EXPECT_TRUE(waitFor([] {
    return !answers("SSDSERV") && !answers("NODE0000/SSDSERV") && !answers(kShop) && daemons().empty() &&
           requestServers().empty();
  }));
  r = kmxc({"ssdstatus", "quiet"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(kmxssd({"-1", "-s"}).status, 4);

  // A new daemon serves the enabled databases again.
  startDaemon();
  ASSERT_TRUE(waitFor([] { return answers(kShop); }));
  EXPECT_EQ(size(7), "52");

  // The stop tool's request: the daemon ends its request server, answers and exits.
  EXPECT_EQ(kmxssd({"-1", "-s"}).status, 0);
  EXPECT_TRUE(waitFor([] { return requestServers().empty() && daemons().empty() && !answers("SSDSERV"); }));
}

// An enable is done, and the status says Active, once the request server answers on its pipe,
// so that the next step (an enable for a media kind) finds it. The real request server is held
// at its start by a database server that does not answer (stopped): it runs, it is not active,
// and the console waits for it until the database server answers again. (The console's bound is
// seen in badm_ssd_test, beside the start procedures'.)
TEST_F(Supervisor, EnableReturnsOnceTheRequestServerAnswers) {
  startDaemon();
  const pid_t postmaster = postmasterPid(ThrowAwayInstance::shared());
  ASSERT_GT(postmaster, 0);
  const std::string starting = "SHOPDB                        PRESENT             Not active          \n";
  const std::string active = "SHOPDB                        PRESENT             Active              \n";

  {
    HeldDatabaseServer held(postmaster);
    ASSERT_TRUE(held.held());
    CommandResult enabled;
    bool answeredWhenDone = false;
    std::thread console([&] {
      enabled = kmxc({"enable", kShop});
      answeredWhenDone = answers(kShop);
    });
    EXPECT_TRUE(waitFor([] { return requestServer(kShop) != 0; }));
    EXPECT_EQ(kmxc({"status", "noheader"}).out, starting);
    EXPECT_FALSE(answers(kShop));
    held.release();
    console.join();
    EXPECT_EQ(enabled.status, 0) << enabled.out;
    EXPECT_EQ(enabled.out, "KMX0263I: Database 'SHOPDB' enabled with '1' connections.\n");
    EXPECT_TRUE(answeredWhenDone);
    EXPECT_EQ(kmxc({"status", "noheader"}).out, active);
  }
  EXPECT_EQ(kmxc({"disable", kShop}).status, 0);
}

// ---- the keeper -------------------------------------------------------------------------------

// A stand-in for the request server that records its arguments and stays until it is ended.
std::string recorderScript(const std::string& dir) {
  const std::string path = dir + "/recorder";
  std::ofstream(path) << "#!/bin/sh\nprintf '%s|' \"$$\" \"$@\" >> " << dir << "/args.log\necho >> " << dir
                      << "/args.log\nexec sleep 600\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST_F(Supervisor, KeeperCommandLine) {
  const std::string inst = ThrowAwayInstance::shared().name();
  const std::string dir = ownedDir("/tmp/ssdrec.XXXXXX");
  const std::string recorder = recorderScript(dir);
  const std::string log = dir + "/args.log";
  // With -x the node number is left out; options after the owner are passed on.
  struct Case {
    const char* name;
    const char* trace;  // KMXSRV_TRACE, null: unset
    std::string tail;
  };
  const Case cases[] = {
      {"unset", nullptr, "|a|-d|"},
      {"-t", "-t", "|a|-d|-t|"},
      {"empty", "", "|a|-d||"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.trace)
      ::setenv("KMXSRV_TRACE", c.trace, 1);
    else
      ::unsetenv("KMXSRV_TRACE");
    ::unlink(log.c_str());
    startDaemon({"-x" + recorder}, {"a", "-d"});
    if (!std::ifstream(recordFile())) {
      EXPECT_EQ(_ssdEnable(sql(kShop), 1), 0);
    }
    ASSERT_TRUE(waitFor([&] { return lines(fileText(log)).size() >= 1; }));
    const std::string line = lines(fileText(log))[0];
    const std::string expected = "|SHOPDB|" + inst + "|" + machine_ + c.tail;
    EXPECT_EQ(line.substr(line.find('|')), expected);
    stopDaemon(0);
    EXPECT_TRUE(waitFor([] {
      return requestServers().empty() &&
             processes([](const std::vector<std::string>& a) { return a[0] == "sleep"; }).empty();
    }));
  }
  ::unsetenv("KMXSRV_TRACE");
  // The -d after the owner was not the daemon's: no debug lines in its log.
  EXPECT_EQ(fileText(logFile(0)).find("kmxssd: command line"), std::string::npos);

  // Without -x: the real request server, the database first, then the whole list.
  CommandResult r = kmxssd({"-1", "-d"}, 0, {"a", "b"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("kmxssd: pass two '" + kmxssdProgram() + "' as pid = ", 0), 0u) << r.out;
  ASSERT_TRUE(waitFor([] { return answers("NODE0000/SSDSERV") && answers(kShop); }));
  EXPECT_EQ(commandLine(requestServer(kShop)),
            (std::vector<std::string>{"kmxsrv", kShop, "0", inst, machine_, "a", "b"}));
  std::string daemonLog = fileText(logFile(0));
  EXPECT_NE(daemonLog.find("kmxssd: command line: 'kmxsrv SHOPDB 0 " + inst + " " + machine_ + " a b'\n"),
            std::string::npos)
      << daemonLog;
  EXPECT_NE(
      daemonLog.find("kmxssd: starting 'kmxsrv' as pid = " + std::to_string(requestServer(kShop)) + "\n"),
      std::string::npos);
  stopDaemon(0);
  EXPECT_TRUE(waitFor([] { return requestServers().empty(); }));

  // Node 3 on the same machine serves its node pipe and starts no request server: the
  // database's pipe is node 0's.
  r = kmxssd({"-1", "-d"}, 3, {"a", "b"});
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(waitFor([] {
    return answers("NODE0003/SSDSERV") &&
           fileText(logFile(3))
                   .find("kmxssd: node 3 starts no request servers: node 0 serves the databases\n") !=
               std::string::npos;
  })) << fileText(logFile(3));
  EXPECT_FALSE(answers("SSDSERV"));  // node 0 serves the instance's control pipe
  EXPECT_TRUE(requestServers().empty());
  daemonLog = fileText(logFile(3));
  EXPECT_EQ(daemonLog.find("kmxssd: starting 'kmxsrv'"), std::string::npos) << daemonLog;
  // A second daemon for a served node ends at once.
  const CommandResult second = kmxssd({"-1", "-d"}, 3);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "kmxssd: already running on this node.\n");
  stopDaemon(3);
  runCommand("/bin/rm", {"-rf", dir});
}

// A server that ends at once is started again after a growing delay, not in a tight loop.
TEST_F(Supervisor, KeeperDelaysTheRestartOfAServerThatEndsAtOnce) {
  const std::string dir = ownedDir("/tmp/ssdquick.XXXXXX");
  const std::string quick = dir + "/quick";
  std::ofstream(quick) << "#!/bin/sh\ndate +%s%N >> " << dir << "/starts.log\nexit 3\n";
  ::chmod(quick.c_str(), 0755);
  startDaemon({"-x" + quick});
  ASSERT_EQ(_ssdEnable(sql(kShop), 1), 0);
  // The delays double: 250, 500, 1000 ms (a start slowed past a second by a busy machine
  // begins the row again, so the lines are waited for rather than counted at once).
  ASSERT_TRUE(waitFor([&] {
    const std::string log = fileText(logFile(0));
    return log.find("again in 250 ms") != std::string::npos &&
           log.find("again in 500 ms") != std::string::npos &&
           log.find("again in 1000 ms") != std::string::npos &&
           lines(fileText(dir + "/starts.log")).size() >= 4;
  }));
  // No start follows the one before sooner than the shortest delay.
  const auto starts = lines(fileText(dir + "/starts.log"));
  ASSERT_GE(starts.size(), 4u);
  for (size_t i = 1; i < starts.size(); ++i)
    EXPECT_GE((std::stod(starts[i]) - std::stod(starts[i - 1])) / 1e6, 240.0) << i;
  stopDaemon(0);
  runCommand("/bin/rm", {"-rf", dir});
}

// ---- crashes ----------------------------------------------------------------------------------

TEST_F(Supervisor, RequestServerKilledUnderAClientAndDaemonKilled) {
  startDaemon();
  ASSERT_EQ(_ssdEnable(sql(kShop), 1), 0);
  ASSERT_TRUE(waitFor([] { return answers(kShop); }));
  EXPECT_EQ(size(3), "24");
  const pid_t first = requestServer(kShop);
  ASSERT_NE(first, 0);
  // A server that ends within a second of its start is started again after a delay; this
  // one is to be started again at once.
  ASSERT_TRUE(waitFor([&] { return processAge(first) >= 1.5; }));

  // kill -9 of the request server while a statement runs through it.
  const UdfPipeRoad pipeRoad;
  std::atomic<bool> done{false};
  std::string state;
  std::thread query([&] {
    Connection q(kShop);
    if (q.exec("SELECT UDFC.SIZE(U.H) FROM UDFCUSER U, UDFCUSER V WHERE V.EXPECTED < 200") != SQL_SUCCESS)
      state = q.lastError().state;
    else
      state = "no error";
    done = true;
  });
  {
    Connection watch(kShop);
    ASSERT_TRUE(waitFor([&] {
      return watch.scalar(
                 "SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
                 "'%UDFCUSER V%' AND pid <> pg_backend_pid()") == "1";
    }));
  }
  ::kill(first, SIGKILL);
  query.join();
  EXPECT_EQ(state.substr(0, 3), "386") << state;
  ASSERT_TRUE(waitFor([&] {
    const pid_t p = requestServer(kShop);
    return p != 0 && p != first && answers(kShop);
  }));
  EXPECT_EQ(size(5), "38");
  // It had run for a while: started again at once, not after a delay.
  EXPECT_EQ(fileText(logFile(0)).find("starting it again in"), std::string::npos);

  // kill -9 of the daemon: its request servers follow it, and a new daemon serves again.
  const auto ds = daemons();
  ASSERT_EQ(ds.size(), 1u);
  ::kill(ds[0], SIGKILL);
  EXPECT_TRUE(waitFor([] { return requestServers().empty() && daemons().empty(); }));
  startDaemon();
  ASSERT_TRUE(waitFor([] { return answers(kShop); }));
  EXPECT_EQ(size(9), "66");
}

// ---- the node pipe and the control pipe -------------------------------------------------------

// One request on an open client and its reply; null when none came.
std::unique_ptr<CommPacket> exchange(CommClient& c, long code) {
  auto* p = new CommPacket(code, 4096);
  p->add(12345L);
  if (c.send(p) != 0) return nullptr;
  return std::unique_ptr<CommPacket>(c.receive());
}

TEST_F(Supervisor, NodePipeProtocol) {
  startDaemon({"-d"});
  CommClient a(::Connection::newClient(IString("NODE0000/SSDSERV")));
  ASSERT_EQ(a.connect(), 0);
  auto reply = exchange(a, 7);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code(), 7);
  EXPECT_EQ(reply->error(), -1);
  reply = exchange(a, 0);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->error(), 0);

  // A second client is answered once the first has closed.
  std::atomic<bool> answered{false};
  std::thread second([&] {
    CommClient b(::Connection::newClient(IString("NODE0000/SSDSERV")));
    if (b.connect() == 0 && exchange(b, 0)) answered = true;
  });
  EXPECT_FALSE(waitFor([&] { return answered.load(); }, 1s));
  a.close();
  EXPECT_TRUE(waitFor([&] { return answered.load(); }));
  second.join();

  // With -d the daemon's debug lines go to its log.
  EXPECT_TRUE(waitFor([] {
    const std::string log = fileText(logFile(0));
    return log.find("kmxssd: ***** Got an invalid command code :7\n") != std::string::npos &&
           log.find("kmxssd: Got command 'scNoop'\n") != std::string::npos;
  }));

  // Twenty clients in a row.
  for (int i = 0; i < 20; ++i) {
    CommClient c(::Connection::newClient(IString("NODE0000/SSDSERV")));
    ASSERT_EQ(c.connect(), 0) << i;
    auto r = exchange(c, 0);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->error(), 0);
  }
}

TEST_F(Supervisor, ControlPipeRequests) {
  startDaemon();
  EXPECT_EQ(_ssdRunning(), 0);
  EXPECT_EQ(_ssdStopDatabase(sql("NOSUCHDB")), -1);
  EXPECT_EQ(_ssdDisable(sql("NOSUCHDB")), -1);
  EXPECT_EQ(_ssdEnable(sql("BAD NAME"), 1), -1);
  EXPECT_EQ(_ssdEnable(sql("../X"), 1), -1);
  EXPECT_EQ(fileText(recordFile()), "");

  // Two consoles at once: the status is either side of the enable, never anything else.
  CommandResult enabled, status;
  std::thread t1([&] { enabled = kmxc({"enable", kShop}); });
  std::thread t2([&] { status = kmxc({"status", "noheader"}); });
  t1.join();
  t2.join();
  EXPECT_EQ(enabled.out, "KMX0263I: Database 'SHOPDB' enabled with '1' connections.\n");
  EXPECT_EQ(status.status, 0);
  EXPECT_TRUE(status.out == "KMX0264I: No databases have been enabled.\n" ||
              status.out.rfind("SHOPDB                        PRESENT             ", 0) == 0)
      << status.out;

  // One database's status, and DISABLE_DATABASE forgets it.
  SSDSessionHandle s = nullptr;
  ASSERT_EQ(_ssdConnect(&s), 0);
  unsigned char text[100] = {0};
  EXPECT_EQ(s->status(reinterpret_cast<const unsigned char*>("shopdb"), text, sizeof text), 0);
  EXPECT_TRUE(std::string(reinterpret_cast<char*>(text)).rfind("SHOPDB*PRESENT*", 0) == 0) << text;
  EXPECT_EQ(s->status(reinterpret_cast<const unsigned char*>("OTHER"), text, sizeof text), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "OTHER*ABSENT*INACTIVE");
  _ssdDisconnect(s);
  EXPECT_EQ(_ssdDisable(sql(kShop)), 0);
  EXPECT_EQ(fileText(recordFile()), "");
  EXPECT_EQ(kmxc({"status"}).out, "KMX0264I: No databases have been enabled.\n");
  EXPECT_TRUE(waitFor([] { return requestServers().empty(); }));

  // SHUTDOWN on the control pipe ends the daemon.
  EXPECT_EQ(_ssdShutdown(), 0);
  EXPECT_TRUE(waitFor([] { return !answers("NODE0000/SSDSERV") && daemons().empty(); }));
}

// An account that may not enter the instance's pipe directory (it is in none of the instance's
// groups) hears from the console that it may not reach the supervisor, and which directory it
// may not use and why.
TEST_F(Supervisor, ConsoleSaysWhichPipeDirectoryItMayNotUse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  startDaemon();
  TestAccount other("k64bk" + std::to_string(::getpid() % 100000));
  ASSERT_TRUE(other.made());
  const CommandResult r =
      runCommand(ThrowAwayInstance::shared().serverKmxPath() + "/bin/kmxc", {"status"}, other.name());
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out.rfind("kmxc: the kmxssd server may not be reached by this account: permission denied", 0),
            0u)
      << r.out;
  const std::string dir = std::string(std::getenv("KMXPIPEROOT")) + "/TAVOSYS/";
  EXPECT_NE(r.out.find("kmxc: the pipe directory \"" + dir), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\" cannot be used: Permission denied\n"), std::string::npos) << r.out;
  // The owner's console is served as before.
  EXPECT_EQ(kmxc({"ssdstatus"}).status, 0);
}

// Each caught signal ends the daemon with 2, within a second, also when its parent started it
// with the stop signals blocked or ignored (both survive exec).
TEST_F(Supervisor, SignalsEndTheDaemonWithTwo) {
  enum class Inherit { nothing, blocked, ignored };
  struct Case {
    Inherit how;
    std::vector<int> signals;
  };
  const Case cases[] = {
      {Inherit::nothing, {SIGTERM, SIGABRT, SIGINT, SIGQUIT, SIGHUP}},
      {Inherit::blocked, {SIGTERM, SIGINT, SIGHUP}},
      {Inherit::ignored, {SIGTERM, SIGINT, SIGHUP}},
  };
  for (const Case& c : cases) {
    for (int sig : c.signals) {
      SCOPED_TRACE("signal " + std::to_string(sig) + " inherited as " +
                   std::to_string(static_cast<int>(c.how)));
      const std::string inst = ThrowAwayInstance::shared().name();
      std::vector<std::string> argv = {kmxssdProgram(), "-2", "0", inst, machine_};
      std::vector<char*> av;
      for (auto& a : argv) av.push_back(a.data());
      av.push_back(nullptr);
      const pid_t pid = ::fork();
      if (pid == 0) {
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        sigset_t stop;
        sigemptyset(&stop);
        for (int s : {SIGTERM, SIGINT, SIGHUP}) {
          sigaddset(&stop, s);
          if (c.how == Inherit::ignored) ::signal(s, SIG_IGN);
        }
        if (c.how == Inherit::blocked) ::sigprocmask(SIG_BLOCK, &stop, nullptr);
        ::execv(av[0], av.data());
        _exit(127);
      }
      ASSERT_TRUE(waitFor([] { return answers("NODE0000/SSDSERV"); }));
      ::kill(pid, sig);
      int status = 0;
      const bool ended = waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 1s);
      if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the daemon did not end within a second of the signal and was killed";
        continue;
      }
      EXPECT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 2);
      // The next daemon finds the pipe free.
      ASSERT_TRUE(waitFor([] { return !answers("NODE0000/SSDSERV"); }));
    }
  }
}

}  // namespace
}  // namespace kmx::rql::test
