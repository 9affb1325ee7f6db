// kmxssd.cpp: the supervisor daemon. Pass one ("-1") prepares the node and starts the
// program again as pass two ("-2"), which serves the node's pipe "NODE%04d/SSDSERV" with
// the supervisor protocol and keeps a request server running for every enabled database;
// node 0 also serves the instance's control pipe "SSDSERV". "-s" asks the daemon of the
// node to shut down.
//
// Divided into: process end and signals, the account, the node pipe's server, the
// single-instance check, the two passes, main.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "kmxbcmn.h"
#include "process.h"
#include "server_account.h"
#include "ssdserv_int.h"

namespace kmx::ssd {

// ---- process end and signals ------------------------------------------------------------------

namespace {

const char* const SsdCommandStr[scCount] = {"scNoop", "scShutdown"};  // published: debug names

DatabaseTable* gTable = nullptr;
SsdControlServer* gControlServer = nullptr;

void signalCleanUp(int) { _exit(2); }

void setupSignals() {
  // Whatever the parent blocked or ignored, the stop signals end the daemon.
  kmx::os::takeStopSignals(signalCleanUp, {SIGABRT, SIGQUIT});
  // A client that goes away while its reply is written must not end the daemon.
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

// ---- the account ------------------------------------------------------------------------------

namespace {

// The daemon never runs as root: started as root it takes the account of the instance's
// owner, and refuses to run when there is none but root.
int leaveRoot() {
  std::string why;
  if (kmx::comm::leaveRootForInstanceOwner(&why)) return 0;
  std::fprintf(stderr, "kmxssd: refusing to run as root: %s\n", why.c_str());
  return 9;
}

// ---- the node pipe's server -------------------------------------------------------------------

class SsdCommHandler : public CommHandler {
 public:
  explicit SsdCommHandler(Connection* c) : CommHandler(c) {}
  int handle(CommPacket* p) override {
    const long code = p->code();
    if (code == scNoop || code == scShutdown)
      debugLine(std::string("kmxssd: Got command '") + SsdCommandStr[code] + "'");
    else
      debugLine("kmxssd: ***** Got an invalid command code :" + std::to_string(code));
    p->error(-1);
    if (code == scNoop) p->error(0);
    if (code == scShutdown) {
      stopAllServers();
      p->error(0);
      send(p);
      shutdownDaemon(0);
    }
    send(p);
    return 0;
  }
};

class SsdCommServer : public CommServer {
 public:
  // Listens on the node's pipe: 0, or the connection's result (2001: another daemon has it).
  int listen() {
    Connection* listener = Connection::newServer(IString(settings().SsdServerAddress));
    const int rc = listener->create();
    if (rc != 0) {
      delete listener;
      return rc;
    }
    add(listener);
    return 0;
  }
  ~SsdCommServer() override { close(); }
  CommHandler* newHandler(Connection* c) override { return new SsdCommHandler(c); }
};

// ---- the single-instance check ----------------------------------------------------------------

// Exit code of -s when a daemon serves the node but this account may not reach its pipe.
constexpr int kNoAccess = 11;

// Ends the process when a daemon serves the node (after delivering -s) or when -s finds none
// (4) or may not reach the one there is (11).
void checkForExisting() {
  const SsdSettings& s = settings();
  Connection* end = Connection::newClient(IString(s.SsdServerAddress));
  CommClient* client = new (std::nothrow) CommClient(end);
  if (!client) {
    std::fputs("Memory allocation error!!!\n", stderr);
    std::exit(3);
  }
  const bool connected = client->connect() == 0;
  // A daemon this account may not reach is not "no daemon": -s did not shut it down.
  const auto* pipe = dynamic_cast<const ConnectionNamedPipe*>(end);
  if (!connected && pipe && (pipe->connectErrno() == EACCES || pipe->connectErrno() == EPERM)) {
    std::fprintf(
        stderr,
        "kmxssd: the supervisor of node %ld may not be reached by this account: permission denied on "
        "\"%s\"\n",
        static_cast<long>(s.nodeNumber), pipe->socketPath().c_str());
    delete client;
    std::exit(kNoAccess);
  }
  if (connected && s.shutdownFlag) {
    client->send(new CommPacket(scShutdown, 4096));
    delete client->receive();
    delete client;
    std::exit(0);
  }
  if (connected) {
    delete client;
    debugLine("kmxssd: already running on this node.");
    std::exit(0);
  }
  delete client;
  if (s.shutdownFlag) {
    debugLine("kmxssd: Nothing to shutdown.");
    std::exit(4);
  }
}

// ---- the two passes ---------------------------------------------------------------------------

[[noreturn]] void passOne(int argc, char** argv) {
  SsdSettings& s = settings();
  const int rc = node_create(s.nodeNumber);
  if (rc < 0) {
    const std::string n = std::to_string(rc);
    printMessage(stderr, 462, KMX0462E_msg, n.c_str());
    std::exit(7);
  }
  argv[s.passOneArg][1] = '2';
  // The very program that runs, not argv[0] looked up again. Pass two gets a session of
  // its own with its standard streams on /dev/null, so that it keeps neither the caller's
  // terminal nor a pipe the caller reads to its end.
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = '\0';
  const KmxPid pid = _bestStartProgram(n > 0 ? self : argv[0], argc - 1, argv + 1, 0);
  debugLine(std::string("kmxssd: pass two '") + (n > 0 ? self : argv[0]) +
            "' as pid = " + std::to_string(pid));
  std::exit(0);
}

// Pass two writes to the log of its node: the daemon's and its request servers' output.
void openLog() {
  const char* data = _bestGetDataPath();
  if (!data || !*data) return;
  char* path = kmxGetNodeLogFile("kmxssd", settings().nodeNumber);  // ours: freed below
  if (!path) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  std::free(path);
  if (fd < 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  ::close(fd);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

[[noreturn]] void passTwo(int argc, char** argv) {
  SsdSettings& s = settings();
  openLog();
  // The request servers it starts find their node's catalog directory by it.
  ::setenv("RQLNODE", std::to_string(s.nodeNumber).c_str(), 1);
  // The daemon keeps no caller's directory busy; its request servers write their trace
  // files into the node's data directory.
  const char* nodeDir = _bestGetNodeDataPath(s.nodeNumber);
  if (!nodeDir || ::chdir(nodeDir) != 0) {
    if (::chdir("/") != 0) std::perror("kmxssd: chdir");
  }
  auto* node = new SsdCommServer();
  if (const int rc = node->listen(); rc != 0) {
    // Another daemon took the node's pipe since the check above, or the pipe cannot be made.
    if (::Connection::exists(IString(s.SsdServerAddress))) {
      debugLine("kmxssd: already running on this node.");
      std::exit(0);
    }
    std::printf("kmxssd: the node pipe \"%s\" cannot be served (%d)\n", s.SsdServerAddress, rc);
    std::fflush(stdout);
    std::exit(1);
  }
  gTable = new DatabaseTable(s.firstArg, argc, argv);
  if (s.nodeNumber == 0) gControlServer = new SsdControlServer(*gTable);
  setShutdownParts(gTable, node, gControlServer);
  // The databases' pipes are names of this machine, which one request server per database
  // serves: node 0 keeps them, the daemons of the other logical nodes only their node pipes.
  // The recorded databases are in the table before the control pipe answers, so that its
  // first status lists every enabled database (kmxstart waits until each one's server answers).
  if (s.nodeNumber == 0) {
    gTable->startRecorded();
  } else {
    std::printf("kmxssd: node %ld starts no request servers: node 0 serves the databases\n",
                static_cast<long>(s.nodeNumber));
    std::fflush(stdout);
  }
  if (gControlServer) {
    const int rc = gControlServer->listen();
    if (rc != 0) {
      std::printf("kmxssd: the control pipe \"SSDSERV\" cannot be served (%d)\n", rc);
      std::fflush(stdout);
    } else {
      std::thread([] { gControlServer->serve(); }).detach();
    }
  }
  // One client of the node pipe at a time, in the order of acceptance.
  while (CommHandler* h = node->c_accept()) {
    h->process();
    delete h;
  }
  shutdownDaemon(0);
}

}  // namespace

int run(int argc, char** argv) {
  SsdSettings& s = settings();
  const ParseResult parsed = parseCommandLine(argc, argv, s, stderr);
  if (!parsed.proceed) return parsed.exitCode;
  // The common library uses this instance and reads profiles on the owner's machine.
  _bestSetInstanceName(argv[s.firstArg + 1]);
  _bestSetInstanceOwner(argv[s.firstArg + 2]);
  setupSignals();
  const char* inst = _bestGetInstanceName();
  if (!inst || !*inst) {
    printMessage(stdout, 506, KMX0506E_msg);
    return 8;
  }
  if (const int rc = leaveRoot(); rc != 0) return rc;
  checkForExisting();
  if (s.passOneFlag) passOne(argc, argv);
  passTwo(argc, argv);
}

}  // namespace kmx::ssd

int main(int argc, char** argv) { return kmx::ssd::run(argc, argv); }
