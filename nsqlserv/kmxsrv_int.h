// kmxsrv_int.h: the request server program's process-wide state and its services to the
// request dispatch (connection pool, read-only user count, time stamp counter, monitor
// gate, process end). Shared by the files of the kmxsrv program only.
#ifndef KMX_NSQLSERV_KMXSRV_INT_H
#define KMX_NSQLSERV_KMXSRV_INT_H

#include <atomic>
#include <string>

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
  KmxList freePool;     // idle updatable connections, last in first out
  KmxIntMap inUsePool;  // connection handle at hand-out -> DBConnection*
  long poolGrowth = 1;
  LockSemaphore poolLock;
  std::atomic<int> monitorHold{0};
  long timestamp = 1;  // guarded by timestampLock
  LockSemaphore timestampLock;
};

ServerState& state();

// Takes an updatable connection from the pool, growing it when empty; null when no
// connection can be opened.
DBConnection* getAnUpDateableConnection();
// Returns an updatable connection to the pool.
void addAnUpDateableConnection(DBConnection* c);
// Lets the catalog monitor through its gate on the main thread's next accept turn.
void releaseVexoMonitor();
// The name of a request code ("" when it has none).
const char* codeName(long code);
// Removes the server file and ends the process at once with that exit code.
[[noreturn]] void endProcess(int code);

}  // namespace kmx::srv

#endif
