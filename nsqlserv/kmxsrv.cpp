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
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>
#include <string>

#include "db_connection.h"
#include "endpoint.h"
#include "kmxbcmn.h"
#include "kmxsrv_int.h"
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

// Seconds a statement waits for a lock before it fails with SQLCODE -911.
constexpr unsigned kDefaultLockTimeout = 30;

unsigned lockTimeoutSetting() {
  const char* v = _bestGetenv("KMXSRV_LOCKTIMEOUT");
  if (!v || !*v) return kDefaultLockTimeout;
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 10);
  if (end == v || *end || n > 86400) return kDefaultLockTimeout;
  return static_cast<unsigned>(n);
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

void releaseVexoMonitor() { state().monitorHold = 0; }

// ---- connection pool ------------------------------------------------------------------------

namespace {

// Removes c from the in-use pool whatever key it was filed under (a reconnect changes
// its connection handle). Pool lock held.
void removeInUse(DBConnection* c) {
  auto& s = state();
  KmxMapCursor cur(s.inUsePool);
  for (bool ok = cur.setToFirst(); ok; ok = cur.setToNext()) {
    if (cur.element() == c) {
      const int32_t key = *static_cast<int32_t*>(cur.key());
      s.inUsePool.removeElementWithKey(key);
      return;
    }
  }
}

}  // namespace

void addAnUpDateableConnection(DBConnection* c) {
  auto& s = state();
  s.poolLock.lock();
  s.freePool.addAsLast(c);
  removeInUse(c);
  const long n = s.freePool.numberOfElements();
  s.poolLock.unlock();
  KmxTrace::theTrace() << "Number of  upDateableConnections = " << n << kendl;
}

DBConnection* getAnUpDateableConnection() {
  auto& s = state();
  s.poolLock.lock();
  DBConnection* c = static_cast<DBConnection*>(s.freePool.removeLast());
  if (!c) {
    const long growth = s.poolGrowth;
    s.poolLock.unlock();
    KmxTrace::theTrace() << " Out of Updateable Connections" << kendl;
    KmxTrace::theTrace() << " Creating " << growth << " new connections" << kendl;
    // The first new connection goes straight to this client: put into the free pool
    // first, another client could take it between the release and the next lock.
    for (long i = 0; i < growth; ++i) {
      DBConnection* n = new DBConnection(s.connectName, s.instanceName);
      if (n->rc() != 0) {
        KmxTrace::theTrace() << "New DBConnection #" << i + 1 << " failed." << kendl;
        delete n;
        break;
      }
      if (!c)
        c = n;
      else
        addAnUpDateableConnection(n);
    }
    if (!c) {
      KmxTrace::theTrace() << "Major error the lastElement get did not work" << kendl;
      return nullptr;
    }
    s.poolLock.lock();
  }
  s.inUsePool.add(c->getDatabaseConnectionHandle(), c);
  s.poolLock.unlock();
  return c;
}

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
  CommHandler* newHandler(Connection* c) override { return new SRhandler(c); }
  bool failed() const noexcept { return _failed; }

 private:
  bool _failed = false;
};

// Where the catalog monitor of the image-query catalogs would start. That monitor is not
// part of this build, so starting it does nothing; the gate above it works as designed.
void startCatalogMonitorNoop(DBConnection*) {
  KmxTrace::theTrace() << "catalog monitor not built; its start is a no-op" << kendl;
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
  s.poolGrowth = 1;
  for (long i = 0; i < s.poolGrowth; ++i) {
    DBConnection* c = new DBConnection(_database, _username);
    if (c->rc() == 0) {
      addAnUpDateableConnection(c);
    } else {
      KmxTrace::theTrace() << "New DBConnection #" << i + 1 << " failed." << kendl;
      delete c;
    }
  }

  // The monitor's gate: held while the image-query metadata table does not answer.
  {
    DBConnection monitor(_database, _username);
    short r;
    {
      ZVSqlStatement st(&monitor);
      r = st.executeDirect(IString("select max(ZVINDEX) from tavosys.vexometa"));
      st.freeStatement();
    }
    SQLTransact(monitor.getEnvironmentHandle(), monitor.getDatabaseConnectionHandle(), SQL_COMMIT);
    if (r != SQL_SUCCESS) {
      vexoMonitorMutext->lock();
      s.monitorHold = 1;
      KmxTrace::theTrace()
          << "catalog monitor held at its gate: the image-query metadata table does not answer" << kendl;
    } else {
      s.monitorHold = 0;
      KmxTrace::theTrace() << "catalog monitor gate open" << kendl;
    }
    startCatalogMonitorNoop(s.readOnly);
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
  while (sr && !Done) {
    if (s.monitorHold == 0) {
      s.monitorHold = 0;
      vexoMonitorMutext->unlock();  // no effect unless the main thread holds the gate
    }
    CommHandler* h = sr->c_accept();
    if (!h) {
      delete sr;
      sr = nullptr;
      break;
    }
    SRhandler* handler = static_cast<SRhandler*>(h);
    handler->setTransAction(new USESqlTransaction(s.readOnly, handler));
    handler->startThread();
    KmxTrace::theTrace() << "Back from transaction thread" << kendl;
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
  // Idle connections are closed here. The shared read-only connection and the ones clients
  // hold may still be in use by handler threads: deleting them under those threads would
  // crash the process on its way out, so they end with the process, whose database sessions
  // the database server then rolls back.
  s.poolLock.lock();
  while (DBConnection* c = static_cast<DBConnection*>(s.freePool.removeLast())) {
    t << "Deleting Connection with SQLHDBC number " << static_cast<long>(c->getDatabaseConnectionHandle())
      << kendl;
    delete c;
  }
  KmxMapCursor cur(s.inUsePool);
  for (bool ok = cur.setToFirst(); ok; ok = cur.setToNext()) {
    DBConnection* c = static_cast<DBConnection*>(cur.element());
    t << "Connection with SQLHDBC number " << static_cast<long>(c->getDatabaseConnectionHandle())
      << " is still in use; it ends with the process" << kendl;
  }
  s.poolLock.unlock();
  t.flush();
  t << "cleanItUp(" << reason << ") before exit." << kendl;
  endProcess(1);
}

void usage() {
  std::cerr << "usage: kmxsrv [-beft] database" << std::endl;
  std::exit(3);
}

void printDots(void*) { std::cout << ".........." << std::endl; }

}  // namespace

int run(int argc, char** argv) {
  int optBuffered = 0, optEcho = 0, optFile = 0, optTrace = 0;
  IString database;
  if (argc < 2) usage();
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

  std::set_new_handler(outOfMemory);
  for (int sig : {SIGTERM, SIGABRT, SIGINT, SIGHUP}) std::signal(sig, onSignal);
  std::atexit(removeServerFile);
  delete Thread::newThread(printDots, nullptr);

  auto& s = state();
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

  s.readOnly = new DBConnection(s.connectName, s.instanceName);
  if (s.readOnly->rc() != 0) {
    t << "Database connection failed" << kendl;
    std::cerr << "kmxsrv: could not connect to the database \"" << s.connectName.str() << "\"" << std::endl;
    return 0;
  }
  SApp* app = new SApp();
  app->init(s.connectName, s.instanceName);
  delete app;
  cleanItUp(2, database);
}

}  // namespace kmx::srv

int main(int argc, char** argv) { return kmx::srv::run(argc, argv); }
