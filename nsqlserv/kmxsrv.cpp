// kmxsrv.cpp: the SQL request server program: command line, start-up, the shared
// read-only connection and the pool of updatable connections, the catalog monitor's
// gate, the accept loop, the server file, and the ways the process ends.
//
// Divided into: process-wide state and process end, connection pool, loop-back lookup,
// request code names, SRserver and SApp, clean-up, main.
//
// published: the pool's and the accept loop's old trace lines ("Number of
// upDateableConnections = ", " Out of Updateable Connections", "Major error the lastElement
// get did not work", "Server constructed", "Back from transaction thread" ...) and the
// standard-output lines of the loop-back lookup are the server's published output, spelling
// and blanks included: kept as they are, not models for new lines.
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <iostream>
#include <new>
#include <string>

#include "catalog_server.h"
#include "db_connection.h"
#include "endpoint.h"
#include "kmxbcmn.h"
#include "kmxsrv_int.h"
#include "orphan_sweep.h"
#include "process.h"
#include "profile.h"
#include "server_account.h"
#include "server_trace.h"
#include "sr_handler.h"
#include "use_sql_transaction.h"

namespace kmx::srv {

// ---- process-wide state and process end --------------------------------------------------

namespace {

// The server file's path, kept where the signal handler can reach it without allocating.
char gServerFile[4096] = {0};

void removeServerFile() {
  if (gServerFile[0]) ::unlink(gServerFile);
}

void onSignal(int) {
  // Only async-signal-safe calls here.
  removeServerFile();
  _exit(1);
}

void outOfMemory() {
  std::fputs("KMXSRV: Ran out of memory\n", stdout);
  std::fflush(stdout);
  // The next failure of the same allocation throws instead of retrying for ever.
  std::set_new_handler(nullptr);
}

// A whole-number setting (environment or extender profile) between 0 and max; the default
// when it is unset or not such a number.
long numberSetting(const char* name, long fallback, long max) {
  const char* v = _bestGetenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 10);
  if (end == v || *end || n > static_cast<unsigned long>(max)) return fallback;
  return static_cast<long>(n);
}

// Seconds a statement waits for a lock before it fails with SQLCODE -911.
constexpr unsigned kDefaultLockTimeout = 30;

unsigned lockTimeoutSetting() {
  return static_cast<unsigned>(numberSetting("KMXSRV_LOCKTIMEOUT", kDefaultLockTimeout, 86400));
}

}  // namespace

ServerState& state() {
  static ServerState* s = new ServerState();  // never destroyed: threads use it to the end
  return *s;
}

void endProcess(int code) {
  KmxTrace::theTrace().flush();
  std::fflush(stdout);
  std::fflush(stderr);
  removeServerFile();
  // Handler threads are still running: leave without running static destructors under
  // them. The database server rolls back what the connections left open.
  _exit(code);
}

void releaseVexoMonitor() {
  auto& s = state();
  {
    std::lock_guard<std::mutex> g(s.gateMutex);
    s.monitorHold = 0;
  }
  s.gateOpened.notify_all();
}

// ---- connection pools ------------------------------------------------------------------------

namespace {

// Closes idle connections above the pools' floor once they have been idle longer than the
// pools' idle time. Runs for the life of the process.
void shrinkPools(void*) {
  auto& s = state();
  for (;;) {
    const long idleSeconds = s.updatablePool.idleSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<long>(idleSeconds * 250, 100, 1000)));
    s.updatablePool.shrink();
    s.readOnlyPool.shrink();
  }
}

}  // namespace

bool peerAllowed(uid_t uid) { return kmx::os::trustedPeerAccount(uid, state().databaseServerUid); }

// ---- loop-back lookup -------------------------------------------------------------------------

namespace {

IString loopBackName(const IString& database) {
  const char* path = _bestGetSettingsFile("kmxloop");
  if (!path) return database;
  std::ifstream in(path);
  if (!in) return database;
  std::string server, loop;
  while (in >> server >> loop) {
    std::cout << "server Name " << server << "Loop Name " << loop << std::endl;
    if (IString::upperCase(IString(server)) == IString::upperCase(database)) {
      std::cout << "Returning loopback" << loop << std::endl;
      return IString(loop);
    }
  }
  return database;
}

}  // namespace

// ---- request code names ---------------------------------------------------------------------

namespace {

const char* const kCodeNames[] = {"STOP_DATABASE",
                                  "DISABLE_DATABASE",
                                  "ENABLE_DATABASE",
                                  "ALLOCATE_STATEMENT",
                                  "CONNECT",
                                  "PREPARE",
                                  "EXECUTE_DIRECT",
                                  "EXECUTE",
                                  "BIND_COLUMN",
                                  "BIND_FILE_TO_COLUMN",
                                  "BIND_PARAMETER",
                                  "BIND_FILE_TO_PARAMETER",
                                  "D_ERROR",
                                  "STATMENT_HANDLE",
                                  "FETCH",
                                  "DISCONNECT",
                                  "RETURN_CODE",
                                  "FREE_STATEMENT",
                                  "GET_LENGTH",
                                  "TRANSACT",
                                  "TIMESTAMP",
                                  "GET_SUBSTRING",
                                  "STATUS",
                                  "ZVADDFEATURE",
                                  "ZVCREATECATALOG",
                                  "ZVDELETECATALOG",
                                  "ZVSETCOLATTRS",
                                  "ZVREMOVEFEATURE",
                                  "ZVCATALOGIMAGE",
                                  "ZVUNCATALOGIMAGE",
                                  "ZVCATALOGCOLUMN",
                                  "ZVREANALYZECATALOG",
                                  "ZVCREATESAMPLER",
                                  "ZVDELETESAMPLER",
                                  "ZVADDSAMPLE",
                                  "ZVREMOVESAMPLE",
                                  "ZVQUERYADDFEATURE",
                                  "ZVQUERYCREATE",
                                  "ZVQUERYDELETE",
                                  "ZVQUERYGETFEATURECOUNT",
                                  "ZVQUERYGETFEATUREWEIGHT",
                                  "ZVQUERYLISTFEATURES",
                                  "ZVQUERYNAMECREATE",
                                  "ZVQUERYNAMEDELETE",
                                  "ZVQUERYNAMESEARCH",
                                  "ZVQUERYSTRINGSEARCH",
                                  "ZVQUERYREMOVEFEATURE",
                                  "ZVQUERYSEARCH",
                                  "ZVQUERYSETFEATUREDATA",
                                  "ZVQUERYSETFEATUREWEIGHT",
                                  "ZVSCOREFROMNAME",
                                  "ZVRANK",
                                  "ZVSCORETABLEFROMNAME",
                                  "ZVSCOREFROMSTRING",
                                  "ZVSCORETABLEFROMSTRING",
                                  "ZVSCORE",
                                  "TRACEENTRY",
                                  "TRACEDATA",
                                  "TRACEEXIT",
                                  "PARITIONHASH",
                                  "SHUTDOWN"};

}  // namespace

const char* codeName(long code) {
  constexpr long kCount = static_cast<long>(sizeof kCodeNames / sizeof kCodeNames[0]);
  return code >= 0 && code < kCount ? kCodeNames[code] : "";
}

// ---- SRserver and SApp ------------------------------------------------------------------------

namespace {

class SRserver : public CommServer {
 public:
  // Always listens on the database name, whatever name it is given.
  explicit SRserver(const IString&) {
    Connection* listener = Connection::newServer(state().databaseName);
    const int r = listener->create();
    if (r != 0) {
      std::cerr << "kmxsrv: could not listen on the pipe \"" << state().databaseName.str() << "\" (" << r
                << ")" << std::endl;
      KmxTrace::theTrace() << "could not listen on the pipe \"" << state().databaseName << "\"" << kendl;
      delete listener;
      _failed = true;
      return;
    }
    add(listener);
    KmxTrace::theTrace() << "Server constructed" << kendl;
  }
  ~SRserver() override { close(); }
  // Runs on the accept thread: a client of an account that may not use the pipe, or one
  // over the client limit, is closed at once, so that it never holds up the others.
  CommHandler* newHandler(Connection* c) override {
    auto& s = state();
    kmx::os::PeerCredentials peer;
    auto* pipe = dynamic_cast<ConnectionNamedPipe*>(c);
    if (!pipe || !pipe->peerCredentials(&peer) || !kmx::srv::peerAllowed(peer.uid)) {
      KmxTrace::theTrace() << "client of account " << static_cast<long>(peer.uid) << " (process "
                           << static_cast<long>(peer.pid) << ") refused: it may not use this pipe" << kendl;
      return nullptr;
    }
    if (s.clients.fetch_add(1) >= s.maxClients) {
      s.clients.fetch_sub(1);
      KmxTrace::theTrace() << "client refused: " << s.maxClients << " clients (KMXSRV_MAXCLIENTS) are served"
                           << kendl;
      return nullptr;
    }
    return new SRhandler(c);  // counted out by its destructor
  }
  // Runs on the accept thread too: the handler's thread starts here, so that a new client
  // waits for no other thread than its own handler's.
  void queueHandler(CommHandler* h) override {
    auto* handler = static_cast<SRhandler*>(h);
    // No connection until the client's CONNECT: an SQL request before it is refused.
    handler->setTransAction(new USESqlTransaction(nullptr, handler));
    handler->startThread();
    KmxTrace::theTrace() << "Back from transaction thread" << kendl;
  }
  bool failed() const noexcept { return _failed; }

 private:
  bool _failed = false;
};

// The catalog monitor: its own connection (alive as long as the thread), its catalog
// server, and the thread that runs it with the shared read-only connection.
struct MonitorStart {
  DBConnection* connection;
  CatalogServer* server;
};

void runCatalogMonitor(void* data) {
  std::unique_ptr<MonitorStart> start(static_cast<MonitorStart*>(data));
  start->server->monitor(state().readOnly.get());
  delete start->server;  // only when the monitor returned
}

void startCatalogMonitor(DBConnection* connection) {
  auto* start = new MonitorStart{connection, new CatalogServer(connection)};
  Thread* t = Thread::newThread(runCatalogMonitor, start);
  if (!t || !t->started()) {
    KmxTrace::theTrace() << "catalog monitor thread could not be started" << kendl;
    delete start->server;
    delete start;
  }
  delete t;
}

class SApp {
 public:
  SApp() = default;
  ~SApp() { delete sr; }
  void setDone() noexcept { Done = 1; }
  const IString& database() const noexcept { return _database; }
  const IString& username() const noexcept { return _username; }
  int init(const IString& database, const IString& user);

 private:
  SRserver* sr = nullptr;
  int32_t Done = 0;
  IString _database;
  IString _username;
};

int SApp::init(const IString& database, const IString& user) {
  auto& s = state();
  _database = database;
  _username = user;
  // One connection of each kind is opened ahead of the first client.
  if (DBConnection* c = getAnUpDateableConnection()) addAnUpDateableConnection(c);
  if (DBConnection* c = getAReadOnlyConnection()) releaseAReadOnlyConnection(c);

  // The monitor's gate: held while the image-query metadata table does not answer.
  {
    // The monitor's own connection lives as long as the process (and its thread).
    DBConnection* monitor = new DBConnection(_database, _username);
    short r;
    {
      ZVSqlStatement st(monitor);
      r = st.executeDirect(IString("select max(ZVINDEX) from tavosys.vexometa"));
      st.freeStatement();
    }
    SQLTransact(monitor->getEnvironmentHandle(), monitor->getDatabaseConnectionHandle(), SQL_COMMIT);
    if (r != SQL_SUCCESS) {
      vexoMonitorMutext->lock();
      s.monitorHold = 1;
      KmxTrace::theTrace()
          << "catalog monitor held at its gate: the image-query metadata table does not answer" << kendl;
    } else {
      s.monitorHold = 0;
      KmxTrace::theTrace() << "catalog monitor gate open" << kendl;
    }
    startCatalogMonitor(monitor);
  }

  sr = new SRserver(_database);
  if (sr->failed()) {
    // Another server owns the pipe, and the server file is its file: leave it alone.
    delete sr;
    sr = nullptr;
    gServerFile[0] = '\0';
  } else {
    std::ofstream f(s.serverFile, std::ios::out | std::ios::trunc);
    f << "TIMESTAMP  " << '\n';
  }
  if (sr) {
    // The accept thread starts every client's handler; this thread holds the monitor's gate
    // until the metadata table answers (releaseVexoMonitor), then waits for the server's end.
    {
      std::unique_lock<std::mutex> g(s.gateMutex);
      s.gateOpened.wait(g, [&s] { return s.monitorHold == 0; });
    }
    vexoMonitorMutext->unlock();  // no effect unless this thread holds the gate
    // Null once the server is closed; handlers are never queued for this thread.
    while (CommHandler* h = sr->c_accept()) delete h;
    delete sr;
    sr = nullptr;
  }
  return 1;
}

// ---- clean-up ---------------------------------------------------------------------------------

[[noreturn]] void cleanItUp(int reason, const IString& pipeName) {
  auto& s = state();
  KmxTrace& t = KmxTrace::theTrace();
  t << "cleanItUp(" << reason << ") entered." << kendl;
  if (reason == 99) t.flush();
  t << "cleanItUp(" << reason << ") before Connection::remove()." << kendl;
  Connection::remove(pipeName);
  t << "cleanItUp(" << reason << ") after Connection::remove()." << kendl;
  // Idle connections are closed here. The first read-only connection and the ones clients
  // hold may still be in use by handler threads: deleting them under those threads would
  // crash the process on its way out, so they end with the process, whose database sessions
  // the database server then rolls back.
  s.updatablePool.closeIdle();
  s.readOnlyPool.closeIdle();
  t.flush();
  t << "cleanItUp(" << reason << ") before exit." << kendl;
  endProcess(1);
}

void usage() {
  std::cerr << "usage: kmxsrv [-beft] database" << std::endl;
  std::exit(3);
}

void printDots(void*) { std::cout << ".........." << std::endl; }

// A server of many clients: the descriptor limit goes up to the hard limit, and the client
// limit stays below it (a few descriptors are kept for files and database connections).
void raiseDescriptorLimit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  auto& s = state();
  const long reserve = 64 + 4 * s.poolMax;  // two pools
  if (rl.rlim_cur != RLIM_INFINITY && static_cast<long>(rl.rlim_cur) - reserve < s.maxClients)
    s.maxClients = std::max<long>(1, static_cast<long>(rl.rlim_cur) - reserve);
}

void readSettings() {
  auto& s = state();
  const long poolMax = std::max<long>(1, numberSetting("KMXSRV_POOLMAX", 20, 10000));
  const long poolMin = std::min(poolMax, numberSetting("KMXSRV_POOLMIN", 2, 10000));
  const long poolWait = numberSetting("KMXSRV_POOLWAIT", 30, 86400);
  const long poolIdle = numberSetting("KMXSRV_POOLIDLE", 60, 86400);
  // Both kinds of connection under the same rules, each pool with its own cap.
  s.updatablePool.configure(poolMax, poolMin, poolWait, poolIdle);
  s.readOnlyPool.configure(poolMax, poolMin, poolWait, poolIdle);
  s.poolMax = poolMax;
  s.maxClients = std::max<long>(1, numberSetting("KMXSRV_MAXCLIENTS", 1000, 1000000));
  Connection::setPacketTimeLimit(numberSetting("KMXSRV_PACKETTIME", 30, 86400) * 1000);
  // Payloads still arriving hold at most this many MiB (at least what one packet of the
  // largest size needs); the connection maps a large payload's storage apart from the
  // heap, so that what a dropped packet held goes back to the system at once.
  Connection::setReceiveBudget(static_cast<unsigned long>(numberSetting("KMXSRV_RECEIVEMB", 64, 1 << 20))
                               << 20);
}

// Why a login to the database as role fails now (the database server's own message); empty
// when it succeeds. The login is closed again at once.
std::string loginFailure(const IString& database, const char* role) {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (SQLAllocEnv(&env) != SQL_SUCCESS) return "the call-level interface has no environment";
  if (SQLAllocConnect(env, &dbc) != SQL_SUCCESS) {
    SQLFreeEnv(env);
    return "the call-level interface has no connection handle";
  }
  std::string why;
  const SQLRETURN r =
      SQLConnect(dbc, reinterpret_cast<SQLCHAR*>(const_cast<char*>(database.c_str())), SQL_NTS,
                 reinterpret_cast<SQLCHAR*>(const_cast<char*>(role)), SQL_NTS, nullptr, 0);
  if (r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO) {
    SQLDisconnect(dbc);
  } else {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR msg[1025] = {};
    SQLSMALLINT len = 0;
    if (SQLError(env, dbc, SQL_NULL_HSTMT, state, &native, msg, sizeof msg, &len) == SQL_SUCCESS)
      why = reinterpret_cast<const char*>(msg);
    if (why.empty()) why = "the login failed";
  }
  SQLFreeConnect(dbc);
  SQLFreeEnv(env);
  return why;
}

// Whether a login failed because the database server is not ready yet: it is starting up, or
// recovering after one of its processes crashed (it ended every session then). Such a server
// takes logins again by itself.
bool databaseServerNotReady(const std::string& why) {
  for (const char* text : {"the database system is starting up", "the database system is in recovery mode",
                           "the database system is not yet accepting connections"})
    if (why.find(text) != std::string::npos) return true;
  return false;
}

// How long a start waits for a database server that is not ready yet. A start that meets one
// waits here rather than ending at once: the supervisor kmxssd starts a server that ended
// again, and one that ended at once would only be started over and over meanwhile. Past the
// bound the start ends with a message and a nonzero status (and kmxssd starts it again).
constexpr int kDatabaseReadyWaitSeconds = 300;

// Waits until a login to the database as role succeeds, while the database server is not ready
// (bounded by kDatabaseReadyWaitSeconds). Empty when the login succeeds; else why it failed.
std::string waitForDatabaseServer(const IString& database, const char* role) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDatabaseReadyWaitSeconds);
  bool said = false;
  for (;;) {
    const std::string why = loginFailure(database, role);
    if (why.empty() || !databaseServerNotReady(why)) return why;
    if (std::chrono::steady_clock::now() >= deadline)
      return "the database server was not ready within " + std::to_string(kDatabaseReadyWaitSeconds) +
             " seconds: " + why;
    if (!said) {
      std::cerr << "kmxsrv: the database server is not ready (" << why << "); waiting up to "
                << kDatabaseReadyWaitSeconds << " seconds" << std::endl;
      said = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace

int run(int argc, char** argv) {
  // Whatever the parent blocked or ignored, the stop signals end the server (first thing,
  // before any thread starts, so that every thread inherits the unblocked mask).
  kmx::os::takeStopSignals(onSignal, {SIGABRT});
  int optBuffered = 0, optEcho = 0, optFile = 0, optTrace = 0;
  IString database;
  if (argc < 2) usage();
  // Asked for its usage, the server shows it on standard output and has done what was asked.
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "-?") == 0 ||
                    std::strcmp(argv[1], "--help") == 0)) {
    std::cout << "usage: kmxsrv [-beft] database" << std::endl;
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] == '-') {
      switch (a[1]) {
        case 'b':
          optBuffered = 1;
          break;
        case 'e':
          optEcho = 1;
          break;
        case 'f':
          optFile = 1;
          break;
        case 't':
          optTrace = 1;
          break;
        default:
          usage();
      }
    } else if (database.empty()) {
      database = IString::upperCase(IString(a));
    }
  }
  if (database.empty()) usage();

  auto& s = state();
  {
    std::string why;
    uid_t dbServer = 0;
    if (!kmx::comm::instanceOwnerAccount(&dbServer, &why) || !kmx::comm::leaveRoot(dbServer, &why)) {
      std::cerr << "kmxsrv: will not start: " << why << std::endl;
      return 3;
    }
    s.databaseServerUid = dbServer;
  }
  readSettings();
  raiseDescriptorLimit();

  std::set_new_handler(outOfMemory);
  std::atexit(removeServerFile);
  delete Thread::newThread(printDots, nullptr);

  s.databaseName = database;
  KmxTrace& t = KmxTrace::theTrace();
  t.filename(database);
  if (optTrace) t.start();
  t.echo(optEcho);
  t.file(optFile || optBuffered);
  t.buffered(optBuffered);

  const char* inst = _bestGetInstanceName();
  s.instanceName = IString(inst ? inst : "");
  vexoMonitorMutext = new LockSemaphore();
  vexoConnectionMutext = new LockSemaphore();
  s.connectName = loopBackName(database);

  const char* serverFile = _bestGetServerFile(database.c_str());
  if (!serverFile || std::strlen(serverFile) >= sizeof gServerFile) {
    std::cerr << "kmxsrv: \"" << database.str() << "\" is not a valid database name" << std::endl;
    return 3;
  }
  s.serverFile = serverFile;
  std::strcpy(gServerFile, serverFile);
  t << "The Pipe Name is " << IString(s.serverFile) << kendl;
  t << "Connecting to '" << s.connectName << "'"
    << " user '" << s.instanceName << "'" << kendl;
  DBConnection::setLockTimeout(lockTimeoutSetting());
  // Never a superuser: the read-only connection logs in as a role that can only read, the
  // updatable ones as a role with the rights the requests need.
  DBConnection::setLoginRoles(kmx::rql::kRequestReaderRole, kmx::rql::kRequestServerRole);

  // A database server that is starting up or recovering is waited for; a server that could
  // not do its job (no database connection) ends with 1 and says why.
  std::string why = waitForDatabaseServer(s.connectName, kmx::rql::kRequestReaderRole);
  if (why.empty()) {
    s.readOnly = std::make_unique<DBConnection>(s.connectName, s.instanceName);
    // The database server may have ended its sessions again just now.
    if (s.readOnly->rc() != 0) why = loginFailure(s.connectName, kmx::rql::kRequestReaderRole);
    if (s.readOnly->rc() != 0 && why.empty()) why = "the connection's settings could not be applied";
  }
  if (!why.empty()) {
    t << "Database connection failed" << kendl;
    std::cerr << "kmxsrv: could not connect to the database \"" << s.connectName.str() << "\" as \""
              << kmx::rql::kRequestReaderRole << "\": " << why << std::endl;
    return 1;
  }
  delete Thread::newThread(shrinkPools, nullptr);
  startOrphanSweep();  // staged rows nobody will consume: now, then at its interval
  // and once more after every reconnect (the database server may have restarted)
  DBConnection::setAfterReconnect(requestOrphanSweep);
  SApp* app = new SApp();
  app->init(s.connectName, s.instanceName);
  delete app;
  cleanItUp(2, database);
}

}  // namespace kmx::srv

int main(int argc, char** argv) { return kmx::srv::run(argc, argv); }
