// kmxsrv_int.h: the request server program's process-wide state and its services to the
// request dispatch (connection pool, read-only user count, time stamp counter, monitor
// gate, process end). Shared by the files of the kmxsrv program only.
#ifndef KMX_NSQLSERV_KMXSRV_INT_H
#define KMX_NSQLSERV_KMXSRV_INT_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "db_connection.h"
#include "endpoint.h"
#include "istring.h"
#include "kmxlist.h"
#include "kmxmap.h"
#include "semaphore.h"

namespace kmx::srv {

struct ServerState {
  IString databaseName;    // upper-cased; names the pipe and the server file
  IString connectName;     // after the loop-back mapping; every connection uses it
  IString instanceName;    // recorded as the user of every connection
  std::string serverFile;  // path of the server file
  DBConnection* readOnly = nullptr;
  long readOnlyUsers = 0;  // guarded by readOnlyLock
  LockSemaphore readOnlyLock;

  // The pool of updatable connections (settings KMXSRV_POOLMAX, KMXSRV_POOLWAIT,
  // KMXSRV_POOLMIN, KMXSRV_POOLIDLE). Guarded by poolMutex.
  struct Idle {
    DBConnection* connection;
    std::chrono::steady_clock::time_point since;
  };
  std::mutex poolMutex;
  std::condition_variable poolFreed;  // an idle connection came back or a slot became free
  std::vector<Idle> idle;             // last in, first out; the front has been idle longest
  std::set<DBConnection*> inUse;
  long poolOpen = 0;  // connections open or being opened: idle, in use, and starting
  long poolMax = 20;
  long poolMin = 2;
  long poolWaitSeconds = 30;
  long poolIdleSeconds = 60;

  // Clients: how many are being served and how many may be (KMXSRV_MAXCLIENTS).
  std::atomic<long> clients{0};
  long maxClients = 1000;
  // The accounts whose processes may use the server's pipe besides root: this process's
  // own and the one the database server runs as (the instance owner).
  uid_t ownUid = 0;
  uid_t databaseServerUid = 0;

  std::atomic<int> monitorHold{0};
  long timestamp = 1;  // guarded by timestampLock
  LockSemaphore timestampLock;
};

ServerState& state();

// Takes an updatable connection from the pool, opening one while fewer than the cap are
// open, else waiting (at most the pool's wait time) for one to come back; null when none
// could be had.
DBConnection* getAnUpDateableConnection();
// Returns an updatable connection to the pool with its session reset (closed when the
// reset fails).
void addAnUpDateableConnection(DBConnection* c);
// Whether a process of that account may use the server's pipe.
bool peerAllowed(uid_t uid);
// Lets the catalog monitor through its gate on the main thread's next accept turn.
void releaseVexoMonitor();
// The name of a request code ("" when it has none).
const char* codeName(long code);
// Removes the server file and ends the process at once with that exit code.
[[noreturn]] void endProcess(int code);

}  // namespace kmx::srv

#endif
