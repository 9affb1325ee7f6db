// kmxsrv_int.h: the request server program's process-wide state and its services to the
// request dispatch (connection pools, time stamp counter, monitor
// gate, process end). Shared by the files of the kmxsrv program only.
#ifndef KMX_NSQLSERV_KMXSRV_INT_H
#define KMX_NSQLSERV_KMXSRV_INT_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db_connection.h"
#include "endpoint.h"
#include "istring.h"
#include "semaphore.h"

namespace kmx::srv {

// A pool of database connections of one kind (settings KMXSRV_POOLMAX, KMXSRV_POOLWAIT,
// KMXSRV_POOLMIN, KMXSRV_POOLIDLE). An updatable connection belongs to one client at a
// time; a read-only one to one client while fewer than the cap are open, and beyond the
// cap it is shared by several, the one with fewest users first. Each connection counts
// its users; when the last one leaves, its work ends (rolled back on the updatable kind,
// committed on the read-only kind) and its session is reset before it goes idle, so that
// the next client gets it as it was opened. One that cannot be reset is closed.
//
// Between its last user and idle a connection is coming back (ConnectionComingBack): out of
// every client's reach, counted, and waited for by take() rather than another opened, so that
// a client may be answered before the reset is made without the pool growing meanwhile.
class ConnectionPool;

// A connection whose last user left, on its way back to its pool: finish() (or destruction)
// ends its work, resets its session and makes it idle, or closes it when the reset fails.
class ConnectionComingBack {
 public:
  ConnectionComingBack() = default;
  ConnectionComingBack(ConnectionPool* pool, std::unique_ptr<DBConnection> connection) noexcept
      : _pool(pool), _connection(std::move(connection)) {}
  ConnectionComingBack(ConnectionComingBack&& o) noexcept = default;
  ConnectionComingBack& operator=(ConnectionComingBack&& o) noexcept;
  ~ConnectionComingBack() { finish(); }
  void finish();

 private:
  ConnectionPool* _pool = nullptr;
  std::unique_ptr<DBConnection> _connection;
};

class ConnectionPool {
 public:
  explicit ConnectionPool(DBConnection::Kind kind) : _kind(kind) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  void configure(long max, long min, long waitSeconds, long idleSeconds);
  // A connection for a client, null when none could be had (opening failed, or, for the
  // updatable kind, none came free within the wait time).
  DBConnection* take();
  // The client's use of c ends; returns how many users c still has. When it had no other, c
  // comes back through *back, whose finish resets it; without back it is reset before give
  // returns.
  long give(DBConnection* c, ConnectionComingBack* back = nullptr);
  // Closes idle connections above the floor that have been idle longer than the idle time.
  void shrink();
  // Closes every idle connection (the process is ending); traces the ones still in use.
  void closeIdle();
  long users() const noexcept { return _users; }  // over all connections of the pool
  long idleSeconds() const noexcept { return _idleSeconds; }

 private:
  struct Idle {
    std::unique_ptr<DBConnection> connection;
    std::chrono::steady_clock::time_point since;
  };
  struct InUse {
    std::unique_ptr<DBConnection> connection;
    long users = 0;
  };
  friend class ConnectionComingBack;
  // The end of a connection's way back: reset and idle, or closed.
  void cameBack(std::unique_ptr<DBConnection> c);
  std::unique_ptr<DBConnection> open();
  // The connection with fewest users (the read-only kind shares beyond the cap).
  DBConnection* leastUsed();
  bool updatable() const noexcept { return _kind == DBConnection::Kind::updatable; }

  const DBConnection::Kind _kind;
  std::mutex _mutex;
  std::condition_variable _freed;  // a connection came back or a slot became free
  std::vector<Idle> _idle;         // last in, first out; the front has been idle longest
  std::map<DBConnection*, InUse> _inUse;
  long _open = 0;        // connections open or being opened: idle, in use, coming back, and starting
  long _comingBack = 0;  // connections between their last user and idle
  std::atomic<long> _users{0};
  long _max = 20;
  long _min = 2;
  long _waitSeconds = 30;
  long _idleSeconds = 60;
};

struct ServerState {
  IString databaseName;    // upper-cased; names the pipe and the server file
  IString connectName;     // after the loop-back mapping; every connection uses it
  IString instanceName;    // recorded as the user of every connection
  std::string serverFile;  // path of the server file
  // The first connection: proves at start that the database answers; the catalog
  // monitor's connection.
  std::unique_ptr<DBConnection> readOnly;
  ConnectionPool readOnlyPool{DBConnection::Kind::readOnly};
  ConnectionPool updatablePool{DBConnection::Kind::updatable};
  long poolMax = 20;  // the cap of each pool

  // Clients: how many are being served and how many may be (KMXSRV_MAXCLIENTS).
  std::atomic<long> clients{0};
  long maxClients = 1000;
  // The account the database server runs as (the instance owner): its processes may use
  // the server's pipe, besides root and this process's own account.
  uid_t databaseServerUid = 0;

  std::atomic<int> monitorHold{0};
  // The main thread waits here while it holds the monitor's gate; releaseVexoMonitor wakes it.
  std::mutex gateMutex;
  std::condition_variable gateOpened;
  long timestamp = 1;  // guarded by timestampLock
  LockSemaphore timestampLock;
};

ServerState& state();

// Takes an updatable connection from the pool, opening one while fewer than the cap are
// open, else waiting (at most the pool's wait time) for one to come back; null when none
// could be had.
DBConnection* getAnUpDateableConnection();
// Returns an updatable connection to the pool with its work rolled back and its session
// reset (closed when the reset fails): before it returns, or, given back, when back is
// finished.
void addAnUpDateableConnection(DBConnection* c, ConnectionComingBack* back = nullptr);
// Takes a read-only connection: one of its own while fewer than the cap are open, else a
// share of the one with fewest users; null when none could be opened.
DBConnection* getAReadOnlyConnection();
// One read-only user of c less; the last one commits and resets it (given back, when back is
// finished). Returns the users left on all read-only connections, and in *usersOfC (when
// given) those left on c.
long releaseAReadOnlyConnection(DBConnection* c, long* usersOfC = nullptr,
                                ConnectionComingBack* back = nullptr);
// Whether a process of that account may use the server's pipe.
bool peerAllowed(uid_t uid);
// Lets the catalog monitor through its gate: wakes the main thread, which holds it.
void releaseVexoMonitor();
// The name of a request code ("" when it has none).
const char* codeName(long code);
// Removes the server file and ends the process at once with that exit code.
[[noreturn]] void endProcess(int code);

}  // namespace kmx::srv

#endif
