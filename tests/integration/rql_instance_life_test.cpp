// rql_instance_life_test.cpp: the life of an instance as the tool rql runs it: the instance's own
// copy of the server modules of the tree it was made from, start and list measuring whether the server
// answers (and a server in crash recovery, which does not), accounts without access, drop and create
// again, and the server's own log.
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "rql_fixture.h"
#include "server_recovery.h"
#include "rqlapp.h"

namespace kmx::rql::test {
namespace {

ThrowAwayInstance& inst() { return ThrowAwayInstance::shared(); }

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::string upperCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A plain server connection to the shared instance's database, as this process's account.
struct PgFree {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
using Pg = std::unique_ptr<PGconn, PgFree>;

Pg connectServer(const std::string& instanceDir, const std::string& db) {
  const std::string host = instanceDir + "/socket";
  const std::string user = upperCase(getpwuid(geteuid())->pw_name);
  const char* keys[] = {"host", "port", "dbname", "user", nullptr};
  const char* vals[] = {host.c_str(), "5432", db.c_str(), user.c_str(), nullptr};
  return Pg(PQconnectdbParams(keys, vals, 0));
}

std::string scalar(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0
                      ? PQgetvalue(r, 0, 0)
                      : "<error: " + std::string(PQresultErrorMessage(r)) + ">";
  PQclear(r);
  return v;
}

// The pglib/ directory of the tree the tests were built in (beside the tool's bin/).
std::string treeModuleDir() {
  std::string tool = rqlProgram();
  std::string bin = tool.substr(0, tool.rfind('/'));
  char real[PATH_MAX];
  std::string dir = bin.substr(0, bin.rfind('/')) + "/pglib";
  return ::realpath(dir.c_str(), real) ? std::string(real) : dir;
}

std::string readFile(const std::string& path);

// The instance's copy of a module is the tree's: same bytes, same modification time.
void expectSameModule(const std::string& copy, const std::string& tree) {
  struct stat c, t;
  ASSERT_EQ(::lstat(copy.c_str(), &c), 0) << copy;
  ASSERT_EQ(::stat(tree.c_str(), &t), 0) << tree;
  EXPECT_TRUE(S_ISREG(c.st_mode)) << copy;
  EXPECT_EQ(c.st_mode & 07777, 0644u) << copy;
  EXPECT_EQ(c.st_mtim.tv_sec, t.st_mtim.tv_sec) << copy;
  EXPECT_EQ(c.st_mtim.tv_nsec, t.st_mtim.tv_nsec) << copy;
  EXPECT_TRUE(readFile(copy) == readFile(tree)) << copy << " differs from " << tree;
  if (!inst().owner().empty()) {
    struct passwd* pw = ::getpwnam(inst().owner().c_str());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(c.st_uid, pw->pw_uid) << copy;
  }
}

// The server loads the instance's own copy of the tree's modules (pglib/ in the instance's
// directory), which its account can read wherever the tree is.
TEST(InstanceModule, TheServerLoadsTheInstancesCopyOfTheModulesOfItsTree) {
  Pg c = connectServer(inst().instanceDir(), inst().database());
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  const std::string dir = inst().instanceDir() + "/pglib";
  EXPECT_EQ(scalar(c.get(), "SHOW dynamic_library_path"), dir + ":$libdir");
  for (const char* module : {"/rqlhost.so", "/rqllog.so"})
    expectSameModule(dir + module, treeModuleDir() + module);
  // The functions name the module without a directory, so the instance's path decides.
  EXPECT_EQ(scalar(c.get(),
                   "SELECT string_agg(DISTINCT probin, ',') FROM pg_proc WHERE proname IN "
                   "('rqlc_call_handler', 'rqlc_validator', 'rql_call_procedure', 'rql_partition')"),
            "rqlhost");
  EXPECT_EQ(scalar(c.get(), "SELECT count(*) FROM pg_extension WHERE extname = 'rqlhost'"), "0");
  // Calling one of its functions loads it into this backend: the instance's copy, nothing else.
  const std::string pid = scalar(c.get(), "SELECT pg_backend_pid()");
  EXPECT_EQ(scalar(c.get(), "SELECT sysktx.partition(1) BETWEEN 0 AND 4095"), "t");
  std::ifstream maps("/proc/" + pid + "/maps");
  ASSERT_TRUE(maps) << "cannot read the server's memory map";
  std::string line, loaded;
  while (std::getline(maps, line))
    if (contains(line, "rqlhost.so")) loaded = line.substr(line.find('/'));
  EXPECT_EQ(loaded, dir + "/rqlhost.so");
}

std::vector<std::string> logFiles(const std::string& dir) {
  std::vector<std::string> files;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
    ::closedir(d);
  }
  return files;
}

// ---- helpers for instances of their own ------------------------------------------------------

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Polls cond every 50 ms for up to limit; whether it came true.
template <class Cond>
bool waitFor(Cond cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

pid_t postmasterPid(const std::string& instanceDir) {
  return static_cast<pid_t>(std::atol(readFile(instanceDir + "/data/postmaster.pid").c_str()));
}

char processState(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '-' : stat[close + 2];
}

bool answers(const std::string& instanceDir) {
  const std::string host = instanceDir + "/socket";
  const char* keys[] = {"host", "port", "dbname", nullptr};
  const char* vals[] = {host.c_str(), "5432", "postgres", nullptr};
  return PQpingParams(keys, vals, 0) == PQPING_OK;
}

// The state column "rql instance list" prints for instance name ("" when not listed).
std::string listedState(const CommandResult& r, const std::string& name) {
  size_t at = 0;
  for (size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = r.out.substr(at, nl - at);
    if (line.rfind(name + " ", 0) != 0) continue;
    size_t b = line.find_first_not_of(' ', name.size());
    return line.substr(b, line.find(' ', b) - b);
  }
  return "";
}

// The arguments that make create copy the CTest run's prepared cluster (TEST_RQL_SPARE_CLUSTER,
// see README.md) instead of running initdb: for the instances of tests that are not about what
// create makes of a new cluster. None when the program runs by hand.
std::vector<std::string> spareCluster() {
  const char* cluster = std::getenv("TEST_RQL_SPARE_CLUSTER");
  if (!cluster || !*cluster) return {};
  return {"--cluster-from", cluster};
}

// A second instance of the test's registry, created in its own directory, dropped at the end.
class OwnInstance {
 public:
  explicit OwnInstance(const std::string& suffix, bool withOwner = true,
                       const std::vector<std::string>& more = {})
      : name_(inst().name() + suffix), parent_(inst().root() + "/" + suffix) {
    std::vector<std::string> args = {"instance", "create", name_, "--dir", parent_};
    if (withOwner && !inst().owner().empty()) args.insert(args.end(), {"--owner", inst().owner()});
    args.insert(args.end(), more.begin(), more.end());
    created_ = inst().rql(args);
  }
  ~OwnInstance() {
    inst().rql({"instance", "stop", name_});
    inst().rql({"instance", "drop", name_});
  }
  const CommandResult& created() const { return created_; }
  const std::string& name() const { return name_; }
  std::string dir() const { return parent_ + "/" + name_; }

 private:
  std::string name_, parent_;
  CommandResult created_;
};

// A start refreshes the instance's copy from the tree of the rql that starts it: a rebuilt
// module reaches an existing instance at its next start. Here the copies differ from the tree
// (one changed, one removed, as a rebuild or a cleanup might leave them).
TEST(InstanceModule, StartRefreshesTheInstancesCopyFromTheTree) {
  OwnInstance own("M", true, spareCluster());
  ASSERT_EQ(own.created().status, 0) << own.created().err;
  const std::string dir = own.dir() + "/pglib";
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/rqlhost.so").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(::unlink((dir + "/rqllog.so").c_str()), 0);
  CommandResult r = inst().rql({"instance", "start", own.name()});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* module : {"/rqlhost.so", "/rqllog.so"})
    expectSameModule(dir + module, treeModuleDir() + module);
  EXPECT_TRUE(answers(own.dir()));
}

// ---- start and list measure whether the server answers ------------------------------------

// A postmaster killed with SIGKILL stays a zombie while its parent does not collect it; this
// process takes that parent's place (a subreaper adopts the servers it starts), so the lock
// file names a process that kill(pid, 0) still finds.
TEST(InstanceState, StartAfterTheServerWasKilledStartsOneThatAnswers) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  OwnInstance own("K", true, spareCluster());
  ASSERT_EQ(own.created().status, 0) << own.created().err;
  ASSERT_EQ(inst().rql({"instance", "start", own.name()}).status, 0);
  ASSERT_TRUE(answers(own.dir()));
  EXPECT_EQ(listedState(inst().rql({"instance", "list"}), own.name()), "started");

  const pid_t killed = postmasterPid(own.dir());
  ASSERT_GT(killed, 0);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return processState(killed) == 'Z'; })) << "state " << processState(killed);
  EXPECT_FALSE(answers(own.dir()));
  CommandResult list = inst().rql({"instance", "list"});
  EXPECT_EQ(listedState(list, own.name()), "stopped") << list.out;

  // Each start returns once the server answers; once it does, later starts change nothing.
  for (int i = 0; i < 3; ++i) {
    CommandResult r = inst().rql({"instance", "start", own.name()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(answers(own.dir())) << "start " << i;
  }
  const pid_t started = postmasterPid(own.dir());
  EXPECT_NE(started, killed);
  EXPECT_EQ(listedState(inst().rql({"instance", "list"}), own.name()), "started");

  CommandResult stop = inst().rql({"instance", "stop", own.name()});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_FALSE(answers(own.dir()));
  EXPECT_EQ(listedState(inst().rql({"instance", "list"}), own.name()), "stopped");
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  for (pid_t p : {killed, started}) ::waitpid(p, nullptr, 0);
}

// A connect to an instance whose server is not running says so, once, with the socket it tried.
TEST(InstanceState, ConnectToAStoppedInstanceSaysWhy) {
  OwnInstance own("C", true, spareCluster());
  ASSERT_EQ(own.created().status, 0) << own.created().err;
  const char* was = std::getenv("RQLINSTANCE");
  const std::string saved = was ? was : "";
  ::setenv("RQLINSTANCE", own.name().c_str(), 1);
  sqlca ca;
  const int code = rqlaConnectTo("SHOPDB", nullptr, nullptr, &ca);
  char text[1024] = {};
  sqlaintp(text, static_cast<short>(sizeof text), 0, &ca);
  if (was)
    ::setenv("RQLINSTANCE", saved.c_str(), 1);
  else
    ::unsetenv("RQLINSTANCE");
  EXPECT_EQ(code, -30081);
  EXPECT_EQ(std::string(text),
            "SQL30081N  could not connect to \"SHOPDB\": connection to server on socket \"" + own.dir() +
                "/socket/.s.PGSQL.5432\" failed: No such file or directory Is the server "
                "running locally and accepting connections on that socket?  SQLSTATE=08001");
}

// After a restart of the machine the lock file's process number may name another program.
TEST(InstanceState, StartTakesALockFileOfAnotherProgramForStale) {
  OwnInstance own("P", true, spareCluster());
  ASSERT_EQ(own.created().status, 0) << own.created().err;
  ASSERT_EQ(inst().rql({"instance", "start", own.name()}).status, 0);
  const std::string lock = readFile(own.dir() + "/data/postmaster.pid");
  ASSERT_EQ(inst().rql({"instance", "stop", own.name()}).status, 0);
  // The old file with this test's own (live) process number in place of the server's.
  std::ofstream(own.dir() + "/data/postmaster.pid") << ::getpid() << lock.substr(lock.find('\n'));
  EXPECT_EQ(listedState(inst().rql({"instance", "list"}), own.name()), "stopped");
  CommandResult r = inst().rql({"instance", "start", own.name()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(answers(own.dir()));
  EXPECT_NE(postmasterPid(own.dir()), ::getpid());
}

TEST(InstanceState, StartThatFailsSaysSoAndPointsAtTheLogs) {
  OwnInstance own("F", true, spareCluster());
  ASSERT_EQ(own.created().status, 0) << own.created().err;
  {
    std::ofstream conf(own.dir() + "/data/rql_local.conf");
    conf << "shared_buffers = 'plenty'\n";
  }
  ::chmod((own.dir() + "/data/rql_local.conf").c_str(), 0644);
  CommandResult r = inst().rql({"instance", "start", own.name()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "did not start; see the server's logs in \"" + own.dir() + "/log\"")) << r.err;
  EXPECT_EQ(listedState(inst().rql({"instance", "list"}), own.name()), "stopped");
}

// A server whose session crashed ends every session and recovers its data; meanwhile its lock
// file says "ready" and its socket accepts, but each login is refused. list says so, and start
// waits until the server takes logins again.
TEST(InstanceState, AServerInCrashRecoveryIsNotStartedUntilItTakesLogins) {
  OwnInstance own("R", true, spareCluster());
  ASSERT_EQ(own.created().status, 0) << own.created().err;
  ASSERT_EQ(inst().rql({"instance", "start", own.name()}).status, 0);
  const pid_t postmaster = postmasterPid(own.dir());
  std::unique_ptr<HeldProcess> recovery = crashAndHoldRecovery(own.dir());
  ASSERT_TRUE(recovery) << "the server's recovery process could not be held";
  EXPECT_EQ(postmasterPid(own.dir()), postmaster);

  CommandResult list = inst().rql({"instance", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(listedState(list, own.name()), "recovering") << list.out;

  // start must not return while the server refuses logins: it is seen trying one.
  const size_t refusedBefore = refusedForRecovery(own.dir());
  const std::string out = inst().root() + "/start-recovering.out";
  const pid_t start = ::fork();
  ASSERT_GE(start, 0);
  if (start == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) ::dup2(fd, 1), ::dup2(fd, 2);
    const std::string prog = rqlProgram();
    ::execl(prog.c_str(), "rql", "instance", "start", own.name().c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  bool ended = false;
  ASSERT_TRUE(waitFor([&] {
    ended = ended || ::waitpid(start, &status, WNOHANG) == start;
    return ended || refusedForRecovery(own.dir()) > refusedBefore;
  }));
  EXPECT_FALSE(ended) << "start returned (status " << WEXITSTATUS(status)
                      << ") while the server refused logins: " << readFile(out);

  recovery->release();
  if (!ended) {
    ASSERT_EQ(::waitpid(start, &status, 0), start);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(out);
  EXPECT_TRUE(answers(own.dir()));
  EXPECT_EQ(listedState(inst().rql({"instance", "list"}), own.name()), "started");
}

// ---- databases set up by an older tool ----------------------------------------------------------

// An administrative connection to database db of the instance in dir, as "rql" makes one.
struct PgConn {
  PgConn(const std::string& dir, const std::string& db) {
    std::string user = ::getpwuid(::geteuid())->pw_name;
    for (char& ch : user) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string host = dir + "/socket";
    const char* keys[] = {"host", "port", "dbname", "user", nullptr};
    const char* vals[] = {host.c_str(), "5432", db.c_str(), user.c_str(), nullptr};
    c = PQconnectdbParams(keys, vals, 0);
  }
  ~PgConn() { PQfinish(c); }
  bool ok() const { return PQstatus(c) == CONNECTION_OK; }
  // The first value of the first row, or "<error ...>".
  std::string value(const std::string& sql) const {
    PGresult* r = PQexec(c, sql.c_str());
    std::string v;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0)
      v = PQgetvalue(r, 0, 0);
    else if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK)
      v = std::string("<error ") + PQresultErrorMessage(r) + ">";
    PQclear(r);
    return v;
  }
  PGconn* c;
};

// Sets an environment variable for a scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v, had_ = true;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_, old_.c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// A database that an older tool set up (no registered procedures, none of the request server's
// column-rights function, no setup mark) and request server roles holding the predefined
// read-all and write-all roles, as an older tool gave them: the next start of the instance
// brings the database to this tool's setup and takes the predefined roles away, and keeps the key
// and the count of its media identities. A schema that another role made at the head of the
// request server's path (renamed into place before that was refused) is said and left, and the
// role's path in the database no longer names it.
TEST(InstanceSetup, StartBringsADatabaseOfAnOlderToolUpToDate) {
  OwnInstance own("U", true, spareCluster());
  ASSERT_EQ(own.created().status, 0) << own.created().err;
  ScopedEnv env("RQLINSTANCE", own.name());
  ASSERT_EQ(inst().rql({"instance", "start", own.name()}).status, 0);
  CommandResult made = inst().rql({"db", "create", "OLDDB"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string procedures =
      "SELECT count(*) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname = "
      "'rqlproc'";
  const std::string rights =
      "SELECT to_regprocedure('sysktx.rql_extender_column_rights(text, text, text, integer)')";
  const std::string broad =
      "SELECT count(*) FROM pg_auth_members a JOIN pg_roles g ON g.oid = a.roleid JOIN pg_roles m ON m.oid = "
      "a.member WHERE g.rolname IN ('pg_read_all_data', 'pg_write_all_data') AND m.rolname IN ('KMXSRV', "
      "'KMXSRVRO')";
  const std::string mark = "SELECT COALESCE(obj_description('sysktx'::regnamespace, 'pg_namespace'), '')";
  // The key and the count of media identities go through the setup again unchanged.
  const std::string key = "SELECT md5(key) FROM sysktx.rql_identity_key";
  const std::string count = "SELECT last_value FROM sysktx.rql_identity_seq";
  std::string wanted, markWanted, keyWanted, countWanted;
  {
    PgConn c(own.dir(), "OLDDB");
    ASSERT_TRUE(c.ok()) << PQerrorMessage(c.c);
    wanted = c.value(procedures);
    ASSERT_NE(wanted, "0");
    EXPECT_NE(c.value(rights), "");
    EXPECT_EQ(c.value(broad), "0");
    markWanted = c.value(mark);
    EXPECT_EQ(markWanted.rfind("rql setup ", 0), 0u) << markWanted;
    keyWanted = c.value(key);
    EXPECT_EQ(keyWanted.size(), 32u) << keyWanted;
    countWanted = c.value("SELECT nextval('sysktx.rql_identity_seq')");
    for (const char* sql :
         {"DROP SCHEMA rqlproc CASCADE",
          "DROP FUNCTION sysktx.rql_extender_column_rights(text, text, text, integer)",
          "COMMENT ON SCHEMA sysktx IS NULL", "GRANT pg_read_all_data, pg_write_all_data TO \"KMXSRV\"",
          "GRANT pg_read_all_data TO \"KMXSRVRO\"", "CREATE ROLE \"OLDSQUAT\"",
          "CREATE SCHEMA kmxsrv AUTHORIZATION \"OLDSQUAT\""})
      ASSERT_EQ(c.value(sql), "") << sql;
    ASSERT_EQ(c.value(procedures), "0");
    ASSERT_EQ(c.value(broad), "3");
  }
  ASSERT_EQ(inst().rql({"instance", "stop", own.name()}).status, 0);
  CommandResult started = inst().rql({"instance", "start", own.name()});
  ASSERT_EQ(started.status, 0) << started.err;
  PgConn c(own.dir(), "OLDDB");
  ASSERT_TRUE(c.ok()) << PQerrorMessage(c.c);
  EXPECT_EQ(c.value(procedures), wanted);
  EXPECT_NE(c.value(rights), "");
  EXPECT_EQ(c.value(broad), "0");
  EXPECT_EQ(c.value(mark), markWanted);
  EXPECT_EQ(c.value(key), keyWanted);
  EXPECT_EQ(c.value(count), countWanted);
  EXPECT_TRUE(contains(started.err, "\"kmxsrv\" of \"OLDSQUAT\"")) << started.err;
  EXPECT_EQ(c.value("SELECT array_to_string(s.setconfig, ';') FROM pg_db_role_setting s JOIN pg_roles r ON "
                    "r.oid = s.setrole WHERE s.setdatabase = (SELECT oid FROM pg_database WHERE datname = "
                    "current_database()) AND r.rolname = 'KMXSRV'"),
            "search_path=public, sysktx, pg_catalog");
  EXPECT_EQ(c.value("SELECT pg_get_userbyid(nspowner) FROM pg_namespace WHERE nspname = 'kmxsrv'"),
            "OLDSQUAT");
}

// A start gives the server its own max_connections (here from rql_local.conf) for users and 8
// more for the request server of each database of the instance: a database made while the
// server runs gets its share from the next start, and so does a changed setting or a dropped
// database.
TEST(InstanceSetup, StartGivesTheServerConnectionsForTheRequestServerOfEachDatabase) {
  OwnInstance own("N", true, spareCluster());
  ASSERT_EQ(own.created().status, 0) << own.created().err;
  ScopedEnv env("RQLINSTANCE", own.name());
  const std::string local = own.dir() + "/data/rql_local.conf";
  auto setting = [&](int connections) {
    std::ofstream(local) << "max_connections = " << connections << "\n";
    ::chmod(local.c_str(), 0644);
  };
  auto shown = [&] { return PgConn(own.dir(), "postgres").value("SHOW max_connections"); };
  auto restart = [&] {
    EXPECT_EQ(inst().rql({"instance", "stop", own.name()}).status, 0);
    const CommandResult r = inst().rql({"instance", "start", own.name()});
    EXPECT_EQ(r.status, 0) << r.err;
  };
  setting(20);
  ASSERT_EQ(inst().rql({"instance", "start", own.name()}).status, 0);
  EXPECT_EQ(shown(), "20");  // no database
  for (const char* db : {"SIZEDA", "SIZEDB"}) {
    const CommandResult made = inst().rql({"db", "create", db});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  EXPECT_EQ(shown(), "20");
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* connections;
  } steps[] = {
      {"two databases", [] {}, "36"},
      {"the setting raised", [&] { setting(30); }, "46"},
      {"a database dropped",
       [&] {
         ASSERT_EQ(inst().rql({"db", "drop", "SIZEDB"}).status, 0);
       },
       "38"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    restart();
    EXPECT_EQ(shown(), s.connections);
  }
}

// ---- an account without access ---------------------------------------------------------------

// Runs an account tool of the system (useradd, groupdel, ...), again while another process
// holds the account files (exit status 1 or 10), as other tests on the machine may.
CommandResult accountTool(const std::string& tool, const std::vector<std::string>& args) {
  CommandResult r;
  for (int attempt = 0; attempt < 40; ++attempt) {
    r = runCommand("/usr/sbin/" + tool, args);
    if (r.status != 1 && r.status != 10) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * (attempt % 10 + 1)));
  }
  return r;
}

// An account made for a test and removed after it. Its name holds the test's process id, so
// that test programs of two build trees running at once never share one.
class TestAccount {
 public:
  explicit TestAccount(const std::string& name) : name_(name) {
    if (!::getpwnam(name.c_str()))
      made_ = accountTool("useradd", {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name})
                  .status == 0;
  }
  ~TestAccount() {
    if (made_) accountTool("userdel", {name_});
  }
  bool usable() const {
    return ::getpwnam(name_.c_str()) && runCommand("/usr/bin/test", {"-x", rqlProgram()}, name_).status == 0;
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool made_ = false;
};

TEST(InstanceAccess, AnAccountWithoutAccessIsToldSoAndNothingChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  TestAccount other("rqlna" + std::to_string(::getpid()));
  if (!other.usable()) GTEST_SKIP() << "the build tree is not reachable by another account";
  ASSERT_TRUE(answers(inst().instanceDir()));
  for (const std::vector<std::string>& args : {std::vector<std::string>{"instance", "stop", inst().name()},
                                               {"instance", "start", inst().name()},
                                               {"instance", "drop", inst().name()}}) {
    CommandResult r = inst().rql(args, other.name());
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_TRUE(contains(r.err, "no access to the instance \"" + inst().name() + "\""))
        << args[1] << ": " << r.err;
  }
  CommandResult list = inst().rql({"instance", "list"}, other.name());
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(listedState(list, inst().name()), "no-access") << list.out;
  EXPECT_TRUE(contains(list.err, "no access")) << list.err;
  // Nothing stopped or went.
  EXPECT_TRUE(answers(inst().instanceDir()));
  EXPECT_EQ(listedState(inst().rql({"instance", "list"}), inst().name()), "started");
}

bool accountExists(const std::string& n) { return ::getpwnam(n.c_str()) != nullptr; }
bool groupExists(const std::string& n) { return ::getgrnam(n.c_str()) != nullptr; }

// An instance a test creates with the account made for it (rql_<name>): dropped at the end of
// the scope, and that account and its group removed, whatever the test left of them.
struct DroppedWithItsAccount {
  std::string name, account;
  ~DroppedWithItsAccount() {
    inst().rql({"instance", "drop", name});
    if (::getpwnam(account.c_str())) accountTool("userdel", {account});
    if (::getgrnam(account.c_str())) accountTool("groupdel", {account});
  }
};

// ---- root follows no link of the owner's ---------------------------------------------------------

// A file and a directory of root's alone, which links another account plants point at: whatever
// root's tool does through such links, both keep their bytes, owner and mode.
class RootOnly {
 public:
  explicit RootOnly(const std::string& at) : top_(at), file_(at + "/rootfile"), dir_(at + "/rootdir") {
    ::mkdir(top_.c_str(), 0700);
    std::ofstream(file_) << kText;
    ::chmod(file_.c_str(), 0600);
    ::mkdir(dir_.c_str(), 0700);
  }
  ~RootOnly() { runCommand("/bin/rm", {"-rf", top_}); }
  const std::string& file() const { return file_; }
  const std::string& dir() const { return dir_; }
  static constexpr const char* kText = "root's own secret\n";

  void expectUntouched() const {
    struct stat st;
    ASSERT_EQ(::lstat(file_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(file_), kText);
    ASSERT_EQ(::lstat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(logFiles(dir_).empty()) << "something was made in root's directory";
  }

 private:
  std::string top_, file_, dir_;
};

// A process of account that, until the object goes, puts a link to target at each path (once
// waitFor exists) whenever nothing is there: as the owner of an instance's directory may at any
// moment. It polls every millisecond, as a planter racing a tool would.
class LinkPlanter {
 public:
  LinkPlanter(const std::string& account, const std::vector<std::pair<std::string, std::string>>& links,
              const std::string& waitFor) {
    struct passwd* pw = ::getpwnam(account.c_str());
    if (!pw) return;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(125);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      struct stat st;
      for (;;) {
        if (waitFor.empty() || ::lstat(waitFor.c_str(), &st) == 0)
          for (const auto& [path, target] : links) ::symlink(target.c_str(), path.c_str());
        const struct timespec ms = {0, 1000000};
        ::nanosleep(&ms, nullptr);
      }
    }
  }
  ~LinkPlanter() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// As root, "rql instance create --owner X" writes the server's settings and access files and the
// node file into directories X owns. X plants links to a file and a directory of root's under
// every name root writes there, from the moment the cluster is there on (made by initdb, or
// copied from a stopped cluster of X's): root's file and directory stay as they were, with or
// without the create succeeding, and what a create that succeeded wrote is X's.
TEST(InstanceFiles, CreateFollowsNoLinkTheOwnerPlants) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create an instance for another account";
  TestAccount owner("rqlrc" + std::to_string(::getpid()));
  ASSERT_TRUE(accountExists(owner.name()));
  const uid_t ownerUid = ::getpwnam(owner.name().c_str())->pw_uid;
  const RootOnly root(inst().root() + "/rootonly");
  const std::string parent = inst().root() + "/W", source = inst().name() + "WS";
  ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
  struct Cleanup {
    std::vector<std::string> names;
    ~Cleanup() {
      for (const std::string& n : names) inst().rql({"instance", "drop", n});
    }
  } cleanup{{source, inst().name() + "WI", inst().name() + "WC"}};
  // A stopped cluster of X's for the copying road.
  CommandResult made = inst().rql({"instance", "create", source, "--dir", parent, "--owner", owner.name()});
  ASSERT_EQ(made.status, 0) << made.err;
  struct Road {
    std::string name;
    std::vector<std::string> more;
  };
  const Road roads[] = {{inst().name() + "WI", {}},
                        {inst().name() + "WC", {"--cluster-from", parent + "/" + source + "/data"}}};
  for (const Road& road : roads) {
    SCOPED_TRACE(road.more.empty() ? "initdb" : "a copied cluster");
    const std::string dir = parent + "/" + road.name;
    std::vector<std::pair<std::string, std::string>> links;
    for (const char* f : {"/rqlnodes.cfg.new", "/data/pg_hba.conf.new", "/data/pg_ident.conf.new",
                          "/data/postgresql.conf.new"})
      links.emplace_back(dir + f, root.file());
    std::vector<std::string> args = {"instance", "create",  road.name,   "--dir",
                                     parent,     "--owner", owner.name()};
    args.insert(args.end(), road.more.begin(), road.more.end());
    CommandResult r;
    {
      // From the moment the cluster is there (initdb wants an empty directory).
      LinkPlanter planter(owner.name(), links, dir + "/data/PG_VERSION");
      ASSERT_TRUE(planter.running());
      r = inst().rql(args);
    }
    root.expectUntouched();
    if (r.status != 0) continue;
    for (const char* f :
         {"/data/pg_hba.conf", "/data/pg_ident.conf", "/data/postgresql.conf", "/rqlnodes.cfg"}) {
      struct stat st;
      ASSERT_EQ(::lstat((dir + f).c_str(), &st), 0) << f;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
      EXPECT_EQ(st.st_uid, ownerUid) << f;
      EXPECT_FALSE(contains(readFile(dir + f), RootOnly::kText)) << f;
    }
  }
}

// The instance's access file pg_ident.conf replaced by the owner with a link to a file of root's:
// root's "rql user add" neither appends to root's file nor copies its text into a file the owner
// can read, and says what it refused.
TEST(InstanceFiles, UserAddFollowsNoLinkedAccessFile) {
  if (::geteuid() != 0 || inst().owner().empty()) GTEST_SKIP() << "needs root and an owner account";
  TestAccount user("ri" + std::to_string(::getpid() % 1000000));  // at most 8 characters
  ASSERT_TRUE(accountExists(user.name()));
  const RootOnly root(inst().root() + "/rootonly");
  OwnInstance own("I", true, spareCluster());
  ASSERT_EQ(own.created().status, 0) << own.created().err;
  ASSERT_EQ(inst().rql({"instance", "start", own.name()}).status, 0);
  const std::string ident = own.dir() + "/data/pg_ident.conf";
  const std::string kept = readFile(ident);
  ASSERT_EQ(::unlink(ident.c_str()), 0);
  ASSERT_EQ(::symlink(root.file().c_str(), ident.c_str()), 0);
  struct passwd* pw = ::getpwnam(inst().owner().c_str());
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::lchown(ident.c_str(), pw->pw_uid, pw->pw_gid), 0);
  const std::string saved = std::getenv("RQLINSTANCE");
  ::setenv("RQLINSTANCE", own.name().c_str(), 1);
  CommandResult r = inst().rql({"user", "add", user.name()});
  ::setenv("RQLINSTANCE", saved.c_str(), 1);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.err, ident)) << r.err;
  root.expectUntouched();
  for (const std::string& f : logFiles(own.dir() + "/data")) {
    struct stat st;
    if (::lstat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      EXPECT_FALSE(contains(readFile(f), RootOnly::kText)) << f;
    }
  }
  // The owner's own file again: the user is added and mapped.
  ASSERT_EQ(::unlink(ident.c_str()), 0);
  std::ofstream(ident) << kept;
  ASSERT_EQ(::chown(ident.c_str(), pw->pw_uid, pw->pw_gid), 0);
  ASSERT_EQ(::chmod(ident.c_str(), 0600), 0);
  ::setenv("RQLINSTANCE", own.name().c_str(), 1);
  r = inst().rql({"user", "add", user.name()});
  ::setenv("RQLINSTANCE", saved.c_str(), 1);
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(::lstat(ident.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, pw->pw_uid);
  EXPECT_TRUE(contains(readFile(ident), "rql " + user.name() + " \"" + upperCase(user.name()) + "\"\n"))
      << readFile(ident);
}

// ---- drop removes what create made -----------------------------------------------------------

TEST(InstanceAccounts, DropRemovesTheAccountAndGroupCreateMadeAndCreateAcceptsItsLeftovers) {
  if (::geteuid() != 0) GTEST_SKIP() << "accounts are made only by root";
  TestAccount member("rqlgm" + std::to_string(::getpid()));
  ASSERT_TRUE(accountExists(member.name()));
  const std::string name = inst().name() + "D";
  const std::string account = "rql_" + lowerCase(name);
  const std::string parent = inst().root() + "/accounts";
  const std::vector<std::string> create = {"instance", "create", name, "--dir", parent};
  // Whatever happens below, nothing of the instance stays.
  const DroppedWithItsAccount cleanup{name, account};

  // A member of the owner's group (as "rql user add" makes one) kept the group behind.
  CommandResult r = inst().rql(create);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(accountExists(account));
  r = accountTool("usermod", {"--append", "--groups", account, member.name()});
  ASSERT_EQ(r.status, 0) << r.err << " (account " << accountExists(member.name()) << ", group "
                         << groupExists(account) << ")";
  r = inst().rql({"instance", "drop", name});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(accountExists(account));
  EXPECT_FALSE(groupExists(account));

  // What an interrupted drop leaves: the group without its account, or the account.
  ASSERT_EQ(accountTool("groupadd", {"--system", account}).status, 0);
  r = inst().rql(create);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(accountExists(account));
  ASSERT_EQ(inst().rql({"instance", "drop", name}).status, 0);
  EXPECT_FALSE(accountExists(account));
  EXPECT_FALSE(groupExists(account));
  ASSERT_EQ(accountTool("useradd", {"--system", "--user-group", "--no-create-home", "--shell",
                                    "/usr/sbin/nologin", account})
                .status,
            0);
  r = inst().rql(create);
  EXPECT_EQ(r.status, 0) << r.err;
  r = inst().rql({"instance", "drop", name});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(accountExists(account));
  EXPECT_FALSE(groupExists(account));

  // A group of the name that is not such a leftover stays, and create says why it stops.
  ASSERT_EQ(accountTool("groupadd", {account}).status, 0);  // not a system group
  r = inst().rql(create);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "the group \"" + account + "\" exists")) << r.err;
  EXPECT_TRUE(groupExists(account));
}

// A create that fails removes what it made: the account and group made for the instance when the
// cluster named is refused, and the instance's groups, profile and directory when the server of
// the copied cluster does not start; drop then has nothing left to remove.
TEST(InstanceAccounts, AFailedCreateRemovesWhatItMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "accounts and groups are made only by root";
  // Without --owner: the account rql_<name> made for the instance, then a cluster refused.
  {
    const std::string name = inst().name() + "F", account = "rql_" + lowerCase(name);
    const DroppedWithItsAccount cleanup{name, account};
    CommandResult r = inst().rql({"instance", "create", name, "--dir", inst().root() + "/F", "--cluster-from",
                                  inst().root() + "/nothing"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "is no cluster directory")) << r.err;
    EXPECT_FALSE(accountExists(account));
    EXPECT_FALSE(groupExists(account));
    EXPECT_EQ(listedState(inst().rql({"instance", "list"}), name), "");
  }
  // A copied cluster whose own settings keep its server from starting: create fails after the
  // instance's groups and profile were made.
  if (inst().owner().empty()) return;
  OwnInstance source("S", true, spareCluster());
  ASSERT_EQ(source.created().status, 0) << source.created().err;
  const std::string local = source.dir() + "/data/rql_local.conf";
  std::ofstream(local) << "shared_buffers = 'no size'\n";
  struct passwd* pw = ::getpwnam(inst().owner().c_str());
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::chown(local.c_str(), pw->pw_uid, pw->pw_gid), 0);
  OwnInstance copy("C", true, {"--cluster-from", source.dir() + "/data"});
  EXPECT_EQ(copy.created().status, 1);
  EXPECT_TRUE(contains(copy.created().err, "did not start")) << copy.created().err;
  const std::string lower = lowerCase(copy.name());
  for (const std::string& group : {"rqlp" + lower, "rqls" + lower}) EXPECT_FALSE(groupExists(group)) << group;
  EXPECT_EQ(listedState(inst().rql({"instance", "list"}), copy.name()), "");
  struct stat st;
  EXPECT_NE(::lstat(copy.dir().c_str(), &st), 0) << "the instance's directory stayed";
  // Nothing stands in the way of an instance of the name.
  OwnInstance again("C", true, spareCluster());
  EXPECT_EQ(again.created().status, 0) << again.created().err;
}

// Users added before a database is made get their own schema in it, as users added after do.
TEST(InstanceSetup, ADatabaseMadeAfterUsersGivesEachItsSchema) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the users' accounts";
  TestAccount early("re" + std::to_string(::getpid() % 1000000));  // at most 8 characters
  TestAccount late("rl" + std::to_string(::getpid() % 1000000));
  ASSERT_TRUE(accountExists(early.name()));
  ASSERT_TRUE(accountExists(late.name()));
  OwnInstance own("E", true, spareCluster());
  ASSERT_EQ(own.created().status, 0) << own.created().err;
  ASSERT_EQ(inst().rql({"instance", "start", own.name()}).status, 0);
  ScopedEnv current("RQLINSTANCE", own.name());
  CommandResult r = inst().rql({"user", "add", early.name()});
  ASSERT_EQ(r.status, 0) << r.err;
  r = inst().rql({"db", "create", "LATERDB"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = inst().rql({"user", "add", late.name()});
  ASSERT_EQ(r.status, 0) << r.err;
  PgConn c(own.dir(), "LATERDB");
  ASSERT_TRUE(c.ok()) << PQerrorMessage(c.c);
  for (const std::string& user : {early.name(), late.name()})
    EXPECT_EQ(c.value("SELECT pg_get_userbyid(nspowner) FROM pg_namespace WHERE nspname = '" + user + "'"),
              upperCase(user))
        << user;
}

// Drop removes the instance's pipe directory with the sockets its servers left, so that a new
// instance of the name starts without them; a directory in its place that is not the
// instance's own (reachable by every account, or a symbolic link) is left as it is.
TEST(InstanceAccounts, DropRemovesThePipeDirectoryOnlyWhenItIsTheInstancesOwn) {
  const char* root = std::getenv("KMXPIPEROOT");
  ASSERT_NE(root, nullptr);
  const std::string tavosys = std::string(root) + "/TAVOSYS";
  for (const std::string& d : {std::string(root), tavosys}) {
    ::mkdir(d.c_str(), 01777);
    ::chmod(d.c_str(), 01777);
  }
  const std::string elsewhere = inst().root() + "/elsewhere";
  ::mkdir(elsewhere.c_str(), 0700);
  struct Case {
    const char* what;
    mode_t mode;  // 0: a symbolic link to elsewhere
    bool removed;
  };
  const Case cases[] = {
      {"the instance's own", 02770, true},
      {"reachable by every account", 02777, false},
      {"a symbolic link", 0, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::string name;
    std::string pipes;
    {
      OwnInstance own("Q", true, spareCluster());
      ASSERT_EQ(own.created().status, 0) << own.created().err;
      name = own.name();
      pipes = tavosys + "/" + name;
      // Root's create made the instance's (empty) pipe directory: the case's entry takes its place.
      ::rmdir(pipes.c_str());
      if (k.mode == 0) {
        ASSERT_EQ(::symlink(elsewhere.c_str(), pipes.c_str()), 0);
      } else {
        ASSERT_EQ(::mkdir(pipes.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(pipes.c_str(), k.mode), 0);
        struct passwd* pw = inst().owner().empty() ? nullptr : ::getpwnam(inst().owner().c_str());
        if (pw != nullptr) {
          ASSERT_EQ(::chown(pipes.c_str(), pw->pw_uid, static_cast<gid_t>(-1)), 0);
        }
        // A socket a server bound and never removed, and its lock file.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string sock = pipes + "/KMXSRV";
        ASSERT_LT(sock.size(), sizeof a.sun_path);
        std::strcpy(a.sun_path, sock.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(fd);
        std::ofstream(pipes + "/.KMXSRV.lock") << "";
      }
      CommandResult r = inst().rql({"instance", "drop", name});
      EXPECT_EQ(r.status, 0) << r.err;
      struct stat st;
      EXPECT_EQ(::lstat(pipes.c_str(), &st) != 0, k.removed);
      if (!k.removed) {
        EXPECT_TRUE(contains(r.err, "is not the instance's own and is left")) << r.err;
      }
      if (k.mode == 0) {
        EXPECT_EQ(::lstat(elsewhere.c_str(), &st), 0);
      }
    }
    struct stat st;
    if (!k.removed) {
      if (k.mode == 0)
        ::unlink(pipes.c_str());
      else
        EXPECT_EQ(std::system(("rm -rf '" + pipes + "'").c_str()), 0);
      continue;
    }
    // A new instance of the name starts without the old sockets.
    OwnInstance again("Q", true, spareCluster());
    EXPECT_EQ(again.created().status, 0) << again.created().err;
    // (Root's create makes its pipe directory anew, empty.)
    for (const char* stale : {"/KMXSRV", "/.KMXSRV.lock"})
      EXPECT_NE(::lstat((pipes + stale).c_str(), &st), 0) << "stale pipes met the new instance";
  }
}

// As root, the server and kmxsrv read the registry as the owner account: a registry that
// account cannot reach (under a directory only root can enter) is refused before anything is
// made, with the directory to change.
TEST(InstanceAccounts, CreateAsRootRefusesARegistryTheOwnerCannotReach) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string closed = inst().root() + "/closed";
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  const std::string registry = closed + "/registry";
  const std::string saved = std::getenv("RQLREGISTRY");
  ::setenv("RQLREGISTRY", registry.c_str(), 1);
  const std::string name = inst().name() + "R";
  CommandResult r =
      inst().rql({"instance", "create", name, "--dir", inst().root() + "/R", "--owner", inst().owner()});
  ::setenv("RQLREGISTRY", saved.c_str(), 1);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(
      r.err, "the registry \"" + registry + "\" cannot be reached by the account \"" + inst().owner() + "\""))
      << r.err;
  struct stat st;
  EXPECT_NE(::stat((inst().root() + "/R/" + name).c_str(), &st), 0);
  EXPECT_NE(::stat(registry.c_str(), &st), 0);
}

TEST(InstanceAccounts, CreateReplacesTheProfileOfAnInstanceWhoseDirectoryIsGone) {
  OwnInstance own("G");
  ASSERT_EQ(own.created().status, 0) << own.created().err;
  ASSERT_EQ(runCommand("/bin/rm", {"-rf", own.dir()}).status, 0);
  std::vector<std::string> create = {"instance", "create", own.name(), "--dir", inst().root() + "/G2"};
  if (!inst().owner().empty()) create.insert(create.end(), {"--owner", inst().owner()});
  CommandResult r = inst().rql(create);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listedState(inst().rql({"instance", "list"}), own.name()), "stopped");
  EXPECT_EQ(inst().rql({"instance", "drop", own.name()}).status, 0);
}

// ---- a copied cluster -------------------------------------------------------------------------

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Create takes a copy of a stopped cluster of the owner's in place of initdb: the instance has
// its own settings only (the source's are cut), its creator logs in, and the source stays.
TEST(InstanceCopy, CreateFromAStoppedClusterMakesAnInstanceOfItsOwn) {
  OwnInstance source("S");
  ASSERT_EQ(source.created().status, 0) << source.created().err;
  const std::string sourceConf = readFile(source.dir() + "/data/postgresql.conf");
  OwnInstance copy("C", true, {"--cluster-from", source.dir() + "/data"});
  ASSERT_EQ(copy.created().status, 0) << copy.created().err;
  EXPECT_EQ(copy.created().err, "");
  const std::string conf = readFile(copy.dir() + "/data/postgresql.conf");
  EXPECT_EQ(occurrences(conf, "# instance settings written by rql"), 1u) << conf;
  EXPECT_TRUE(contains(conf, "unix_socket_directories = '" + copy.dir() + "/socket'")) << conf;
  EXPECT_FALSE(contains(conf, source.dir())) << conf;
  EXPECT_EQ(readFile(source.dir() + "/data/postgresql.conf"), sourceConf);
  ASSERT_EQ(inst().rql({"instance", "start", copy.name()}).status, 0);
  EXPECT_TRUE(answers(copy.dir()));
  EXPECT_FALSE(answers(source.dir()));
  Pg c = connectServer(copy.dir(), "postgres");
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  EXPECT_EQ(scalar(c.get(), "SHOW unix_socket_directories"), copy.dir() + "/socket");
  EXPECT_EQ(scalar(c.get(), "SELECT rolsuper::text FROM pg_roles WHERE rolname = current_user"), "true");
}

// What is no stopped cluster of the owner's alone is refused, and nothing of the instance stays.
TEST(InstanceCopy, CreateRefusesWhatIsNoStoppedClusterOfTheOwners) {
  OwnInstance source("S");
  ASSERT_EQ(source.created().status, 0) << source.created().err;
  const std::string empty = inst().root() + "/empty", link = inst().root() + "/link";
  ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
  if (!inst().owner().empty()) {
    struct passwd* pw = ::getpwnam(inst().owner().c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::chown(empty.c_str(), pw->pw_uid, pw->pw_gid), 0);
  }
  ASSERT_EQ(::symlink((source.dir() + "/data").c_str(), link.c_str()), 0);
  struct Case {
    std::string from, why;
  };
  std::vector<Case> cases = {
      {inst().instanceDir() + "/data", "runs (postmaster.pid)"},  // the shared instance's, started
      {empty, "holds no cluster"},
      {link, "is no cluster directory"},
      {inst().root() + "/missing", "is no cluster directory"},
  };
  // As root, a cluster of another account than the owner's: root's own copy of the source's.
  if (::geteuid() == 0 && !inst().owner().empty()) {
    const std::string rootCopy = inst().root() + "/rootcopy";
    ASSERT_EQ(runCommand("/bin/cp", {"-R", source.dir() + "/data", rootCopy}).status, 0);
    ASSERT_EQ(::chmod(rootCopy.c_str(), 0700), 0);
    cases.push_back({rootCopy, "is not the account \"" + inst().owner() + "\"'s alone"});
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.from);
    OwnInstance copy("C", true, {"--cluster-from", k.from});
    EXPECT_EQ(copy.created().status, 1);
    EXPECT_TRUE(contains(copy.created().err, k.why)) << copy.created().err;
    struct stat st;
    EXPECT_NE(::lstat(copy.dir().c_str(), &st), 0) << "the instance's directory stayed";
    EXPECT_EQ(listedState(inst().rql({"instance", "list"}), copy.name()), "") << "the profile stayed";
  }
}

// ---- the server's log -------------------------------------------------------------------------

TEST(InstanceLog, RotatesBySizeAndCutsTheTextOfAFailingStatement) {
  Pg c = connectServer(inst().instanceDir(), inst().database());
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  const std::string logDir = inst().instanceDir() + "/log";
  EXPECT_EQ(scalar(c.get(), "SHOW logging_collector"), "on");
  EXPECT_EQ(scalar(c.get(), "SHOW log_directory"), logDir);
  EXPECT_EQ(scalar(c.get(), "SHOW log_rotation_size"), "10MB");
  // A failing statement of 1 MB: its error message and its first 1024 bytes reach the log.
  const std::string head = "SELECT no_such_column_xyz, '";
  const std::string filler(1 << 20, 'q');
  PGresult* r = PQexec(c.get(), (head + filler + "'").c_str());
  EXPECT_EQ(PQresultStatus(r), PGRES_FATAL_ERROR);
  PQclear(r);
  auto logged = [&](const std::string& text) {
    for (const std::string& f : logFiles(logDir))
      if (contains(readFile(f), text)) return true;
    return false;
  };
  ASSERT_TRUE(waitFor([&] { return logged("no_such_column_xyz\" does not exist"); }));
  EXPECT_TRUE(logged("STATEMENT:  " + head + std::string(1024 - head.size(), 'q') + "...\n"));
  EXPECT_FALSE(logged(std::string(1025 - head.size(), 'q')));
  // A short one stays whole.
  r = PQexec(c.get(), "SELECT no_such_column_abc");
  PQclear(r);
  ASSERT_TRUE(waitFor([&] { return logged("no_such_column_abc\" does not exist"); }));
  EXPECT_TRUE(logged("STATEMENT:  SELECT no_such_column_abc\n"));
}

}  // namespace
}  // namespace kmx::rql::test
