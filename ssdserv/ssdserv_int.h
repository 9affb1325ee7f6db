// ssdserv_int.h: the parts of the supervisor daemon kmxssd that its files share: the
// process-wide settings and the command line, the request server keeper SsdSqlServer,
// the node preparation (node_create and its helpers) and the control service on the
// instance's pipe "SSDSERV" with its table of enabled databases.
#ifndef KMX_SSDSERV_SSDSERV_INT_H
#define KMX_SSDSERV_SSDSERV_INT_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "endpoint.h"
#include "rqlcli.h"

class Thread;

namespace kmx::ssd {

// ---- process-wide settings --------------------------------------------------------------------

// The settings taken from the command line once, read everywhere afterwards.
struct SsdSettings {
  int32_t debugFlag = 0;
  int32_t passOneFlag = 0;
  int32_t passTwoFlag = 0;
  int32_t shutdownFlag = 0;
  int32_t execFlag = 0;
  int passOneArg = -1;  // index of the "-1" argument in argv
  int firstArg = 0;     // index of the node number (the first argument after the options)
  char execName[1000] = {0};
  int32_t nodeNumber = -1;
  char SsdServerAddress[100] = {0};  // published: "NODE%04d/SSDSERV" with the node
};
SsdSettings& settings();

// The supervisor protocol's code words.
enum SsdCommand { scNoop = 0, scShutdown = 1, scCount = 2 };

// Outcome of the command line: go on, or end the process with code (its message printed).
struct ParseResult {
  bool proceed = true;
  int exitCode = 0;
};
// Parses argv into s and prints the usage messages of a bad command line to err. The
// instance name and owner stand at s.firstArg + 1 and + 2.
ParseResult parseCommandLine(int argc, char** argv, SsdSettings& s, FILE* err);

// Prints a catalogue message (with its identifier) and a line end unless it ends in one.
void printMessage(FILE* to, unsigned long number, const char* text, const char* insert1 = nullptr,
                  const char* insert2 = nullptr);
// A debug line on standard output when -d was given.
void debugLine(const std::string& line);

// ---- request server keeper --------------------------------------------------------------------

// Starts the request server program for one database, waits for it, and starts it again
// when it ends, until stopped. A server that ran for a second or more is restarted at once;
// one that ended sooner (or could not be started) is restarted after a delay that doubles
// from kFirstDelay up to kMaxDelay, so that a server that cannot run costs no processor.
class SsdSqlServer {
 public:
  static constexpr int kMaxArgs = 99;  // _argv holds 100 pointers with the closing null
  static constexpr std::chrono::milliseconds kQuickEnd{1000};
  static constexpr std::chrono::milliseconds kFirstDelay{250};
  static constexpr std::chrono::milliseconds kMaxDelay{4000};

  // database: served database (first argument of the server); start: index of the node
  // number in argv. The arguments are copied.
  SsdSqlServer(const std::string& database, int start, int argc, char** argv);
  // Stops the keeper and waits for its thread to end.
  ~SsdSqlServer();
  SsdSqlServer(const SsdSqlServer&) = delete;
  SsdSqlServer& operator=(const SsdSqlServer&) = delete;

  // False when the command line has more than kMaxArgs arguments (nothing is started).
  bool valid() const noexcept { return _valid; }
  // Starts the keeper thread; false when it could not start.
  bool start();
  // Sets the stop flag and terminates the running server; the thread then ends.
  void stop();
  // Waits until the keeper thread has ended (at once when it never started).
  void join();

  // The program and arguments the server is started with.
  const std::string& program() const noexcept { return _program; }
  const std::vector<std::string>& arguments() const noexcept { return _argv; }
  // The process id of the running server, 0 when none runs.
  pid_t pid() const;
  // Whether the running server has come to serve: it answers (or once answered since it was
  // started) on the database's pipe. A server that runs and does not answer yet is starting.
  bool answers();
  const std::string& database() const noexcept { return _database; }

 private:
  static void process(void* keeper);
  void run();
  void startServer();
  void waitServer();
  void stopServer();

  std::string _database;
  std::string _program;
  std::vector<std::string> _argv;
  bool _valid = true;
  mutable std::mutex _mutex;
  std::condition_variable _changed;  // _pid, _done or _running changed
  bool _done = false;
  pid_t _pid = 0;
  bool _answered = false;  // the server of _pid answered on its pipe
  bool _running = false;   // the keeper thread runs
  std::unique_ptr<Thread> _thread;
};

// The program a keeper starts: execName with -x, else "kmxsrv"; looked up in $KMXPATH/bin,
// then on PATH, also without a trailing ".exe". The name as given when none is found.
std::string requestServerProgram(const SsdSettings& s);

// ---- the request server process ---------------------------------------------------------------

// Starts program (a path) with argv (argv[0] included) in this process's session and
// streams, bound to the calling thread: the child receives SIGTERM when that thread (or the
// whole process) ends, so that no request server outlives its daemon. -1 when it cannot
// be started (a program that cannot be executed ends at once with 127).
pid_t startBoundChild(const std::string& program, const std::vector<std::string>& argv);
// Waits until child pid has ended without reaping it, so that its id stays valid for
// signals until reapChild. Returns at once for a pid that is no child.
void waitChildEnd(pid_t pid);
// Collects the status of an ended child.
void reapChild(pid_t pid);

// ---- node preparation -------------------------------------------------------------------------

// Creates the image-query catalog of a database in its data source: the one narrow place
// where node preparation reaches the image query engine.
class CatalogMaker {
 public:
  virtual ~CatalogMaker() = default;
  // catalog: name (at most 50 characters); features: blank-separated feature class names
  // (at most 200 characters); dataSource: the database's directory under VEXO.
  virtual void createCatalog(const char* catalog, const char* features, const char* dataSource) = 0;
};
// The feature class names of a feature list, in order: its non-empty blank-separated words
// (what the engine's catalog gets one AddFeatureClass each for).
std::vector<std::string> featureClassNames(const char* features);
// The maker node_create uses (the engine's stand-in unless a test sets another). The
// previous one is returned; the maker is not owned.
CatalogMaker* setCatalogMaker(CatalogMaker* maker);

// Prepares node: its directories and its image-query catalogs. 0, -2 (no data path), -3
// (node directory), -4 (image-query directory), -7 (catalog creation). Ends the process
// with 10 when the data path cannot be examined and 15 when it is not a directory.
int node_create(long node);
// 0 when path is a directory afterwards, -1 (KMX0419E printed) otherwise.
int makeDir(const char* path);
// 0 or the result of the last database of the directory. The directory and each database are
// read in logins as the request server's reading role (kRequestReaderRole), which the instance
// owner's account is mapped to: the calling process runs as that account.
short makeVexoCatalog(long node);
// 0 or the first failure met on the database (its login as the reading role included).
short processDatabase(const char* database, long node);
// Copies source up to its first blank, at most length characters, into target, which
// must hold length + 1 bytes (cleared first).
void copyDbString(char* target, const char* source, size_t length);
// Stores code in *first when code is nonzero and *first is still 0; returns code.
short setError(short* first, short code);
// 0 for success (with or without information), 100 for no data, else rc.
short checkCliError(SQLRETURN rc, SQLHSTMT stmt, SQLHDBC dbc, SQLHENV env);

// ---- the control service on "SSDSERV" ---------------------------------------------------------

// The connections a request server opens to its database as it starts: its first read-only
// connection, one of each pool, the catalog monitor's and its sweep's.
constexpr long kRequestServerOpens = 5;

// Why the database server has no room for the request server of database: it refuses, for
// want of a connection, one of the kRequestServerOpens logins the request server makes as it
// starts (made, as its role, and ended again), named with the numbers and the settings. Empty
// when it takes them all, or when it cannot be told (no instance, no such database, a server
// that does not answer within 2 seconds): the request server then meets what there is itself.
// (connection_room.cpp)
std::string connectionRoomRefusal(const std::string& database);

// The databases the supervisor serves: the enabled ones (kept in the settings file
// "<top>/kmxssd.set", one line "NAME connections" each) and their keepers.
class DatabaseTable {
 public:
  // start and argv: as the keeper's constructor takes them.
  DatabaseTable(int start, int argc, char** argv) : _start(start), _argc(argc), _argv(argv) {}
  ~DatabaseTable();

  // Reads the settings file and starts a keeper for every database in it.
  void startRecorded();
  // Records the database (upper-cased) as enabled with connections and starts its keeper
  // unless it runs. 0, or -1 for a name that is not a database name, -2 when the record
  // cannot be written, -3 when the keeper cannot start, kNoRoom (with the reason in *why) when
  // its request server does not run and the database server has no room for it
  // (connectionRoomRefusal): nothing is recorded then.
  int enable(const std::string& name, long connections, std::string* why = nullptr);
  static constexpr int kNoRoom = -4;
  // Stops the database's request server; it stays enabled. 0, -1 when not enabled.
  int stopDatabase(const std::string& name);
  // Stops and forgets the database. 0, -1 when not enabled, -2 when the record cannot be
  // written.
  int disable(const std::string& name);
  // The status text: name, "PRESENT" or "ABSENT", "ACTIVE" (its request server answers) or
  // "INACTIVE" for every enabled database ("ALL_DB") or for the one named, fields separated by
  // '*'.
  std::string status(const std::string& name);
  // Stops every request server.
  void stopAll();
  // The keeper of a database, null when it has none (tests and the benchmark).
  pid_t serverPid(const std::string& name);

  // True for a name the supervisor accepts as a database name.
  static bool validName(const std::string& name);
  // The settings file, empty when the top directory gives none.
  static std::string recordFile();

 private:
  struct Entry {
    long connections = 1;
    std::unique_ptr<SsdSqlServer> keeper;
  };
  bool save();                                          // table lock held
  bool startKeeper(const std::string& name, Entry& e);  // table lock held

  int _start;
  int _argc;
  char** _argv;
  std::mutex _mutex;
  std::map<std::string, Entry> _entries;
};

// Serves "SSDSERV": CONNECT, DISCONNECT, ENABLE_DATABASE, STOP_DATABASE, DISABLE_DATABASE,
// STATUS and SHUTDOWN, each client on a thread of its own.
class SsdControlServer : public CommServer {
 public:
  explicit SsdControlServer(DatabaseTable& table) : _table(table) {}
  ~SsdControlServer() override { close(); }
  // Listens on "SSDSERV": 0 or the connection's result (2001 when another server has it).
  int listen();
  CommHandler* newHandler(Connection* connection) override;
  // Serves accepted clients until the server is closed (runs on a thread of its own).
  void serve();

 private:
  DatabaseTable& _table;
};

// The parts of pass two that the end of the daemon stops (any may be null).
void setShutdownParts(DatabaseTable* table, CommServer* nodeServer, CommServer* controlServer);
// Stops every request server of the daemon.
void stopAllServers();
// Ends the daemon: stops every request server, closes the listeners and exits with code.
[[noreturn]] void shutdownDaemon(int code);

}  // namespace kmx::ssd

#endif
