// use_sql_transaction.h: USESqlTransaction, the request server's side of one client
// connection (its statements, its database connection and the replies to its requests),
// BaseServer (the return-value holder of the image-query objects) and the data kmxrql
// exports to the request server program.
//
// Replies: every request is answered by a RETURN_CODE packet (code 16) holding the i32
// return code, except EXECUTE (code 7); data packets follow where a request has data
// (code 5 after ALLOCATE_STATEMENT, 0 after FETCH, 12, 18, 21 and 59).
//
// Return codes besides the call-level interface's own:
//   kRcUnknownStatement (-2, the interface's invalid handle): the request named a
//     statement number this client does not hold; nothing was run.
//   kRcMalformedRequest (-1): the request's fields ended before the packet did, or the
//     request code is one the server does not dispatch; nothing was run.
//   kRcCatalogNotAvailable (177) / kRcQueryNotAvailable (164): the image-query query
//     requests (codes 36 to 55), whose server is not part of this build; their reply
//     carries the message parameter kImageQueryNotAvailable.
//   kRcCatalogNoConnection (98765): a catalog request (codes 23 to 35) of a client
//     without a connection (no CONNECT); nothing was run.
#ifndef KMX_NSQLSERV_USE_SQL_TRANSACTION_H
#define KMX_NSQLSERV_USE_SQL_TRANSACTION_H

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "db_connection.h"
#include "endpoint.h"
#include "istring.h"
#include "kmxapi.h"
#include "packet.h"
#include "semaphore.h"

class USESqlStatement;

constexpr long kRcUnknownStatement = -2;
constexpr long kRcMalformedRequest = -1;
constexpr long kRcCatalogNotAvailable = 177;  // KMX0177E: the system cannot open the catalog
constexpr long kRcQueryNotAvailable = 164;    // KMX0164E: the system cannot process the query
constexpr long kRcCatalogNoConnection = 98765;
extern KMX_API const char* const kImageQueryNotAvailable;

// The catalog monitor's gate and the image-query engine's connection lock; created and
// deleted by the request server program.
extern KMX_API LockSemaphore* vexoMonitorMutext;
extern KMX_API LockSemaphore* vexoConnectionMutext;

class KMX_API BaseServer {
 public:
  long returnCode() const noexcept { return theReturnCode; }
  long getReturnCode() noexcept {
    long c = theReturnCode;
    theReturnCode = 0;
    return c;
  }
  IString getReturnMessage() {
    IString m = theReturnMessage;
    theReturnMessage = IString();
    return m;
  }
  void setReturnCode(long c) noexcept { theReturnCode = c; }
  void setReturnMessage(const IString& m) { theReturnMessage = m; }
  long setReturnValues(long c, const IString& m) {
    theReturnCode = c;
    theReturnMessage = m;
    return c;
  }

 private:
  long theReturnCode = 0;
  IString theReturnMessage;
};

class KMX_API USESqlTransaction {
 public:
  // connection: the current database connection (not owned); channel: where replies go.
  USESqlTransaction(DBConnection* connection, CommHandler* channel);
  // Deletes every statement, then rolls back the current connection.
  ~USESqlTransaction();
  USESqlTransaction(const USESqlTransaction&) = delete;
  USESqlTransaction& operator=(const USESqlTransaction&) = delete;

  short returnCode() const noexcept { return _rc; }
  short returnCode(short rc) noexcept { return _rc = rc; }
  void setVexoMessageParms(const IString& m) { VexoMessageParms = m; }
  const IString& getVexoMessageParms() const noexcept { return VexoMessageParms; }
  void setDataBaseConnection(DBConnection* c) noexcept { theDatabaseConnection = c; }
  DBConnection* getDataBaseConnection() const noexcept { return theDatabaseConnection; }
  long numberOfStatements() const noexcept { return static_cast<long>(theStatements.size()); }

  // Deletes every statement and reconnects the current connection. Work of an open unit
  // on an updatable connection is gone with the old connection: the next commit of the
  // unit reports that instead of succeeding. A read-only connection that other clients
  // share is reconnected only when it is broken, so that one failure renews it once.
  void resetConnections();
  // After a statement's connection was found lost: renews it (a read-only connection that
  // other clients share, only when still broken) and keeps the statements, which renew
  // themselves at their next request; when an updatable unit of work was open, it is lost
  // with the connection as resetConnections says.
  void renewConnection();
  // Before a catalog or query request, whose statements run straight on the connection: a
  // connection the database server ended while it was idle (its restart, or every session
  // ended after one was killed; found without a round trip) is renewed first, as a statement
  // request's is, unless the client's unit of work is open on an updatable one.
  void renewIfEndedWhileIdle();
  // Whether the request being handled may run again on a renewed connection: the connection
  // is read-only, or no statement of the client's unit ran since its last TRANSACT.
  bool mayRenew() const noexcept {
    return theDatabaseConnection && (theDatabaseConnection->isReadOnly() || !_workBefore);
  }
  // Deletes every statement (their bindings with them).
  void deleteStatements();
  // Marks that the client's unit of work holds statements run since its last TRANSACT.
  void noteWork() noexcept { _workSinceTransact = true; }
  // Sends RETURN_CODE with the return code and the message (catalog and query replies).
  void sendResponse();

  // Request handlers; each reads the rest of the packet and sends the replies.
  void allocateStatement(CommPacket* p);
  void prepare(CommPacket* p);
  void executeDirect(CommPacket* p);
  void execute(CommPacket* p);
  void bindColumn(CommPacket* p);
  void bindFileToColumn(CommPacket* p);
  void bindParam(CommPacket* p);
  void bindFileToParam(CommPacket* p);
  void error(CommPacket* p);
  void fetch(CommPacket* p);
  void freeStatement(CommPacket* p);
  void getLength(CommPacket* p);
  void getSubString(CommPacket* p);
  void transact(CommPacket* p);
  void partitionHash(CommPacket* p);
  // Catalog requests (codes 23 to 35) and query requests (36 to 49, 51 to 55).
  void imageQueryRequest(CommPacket* p);
  // Catalog requests (codes 23 to 35): a CatalogServer runs the request; the reply is its
  // code and message text.
  void catalogRequest(CommPacket* p);

  // Sends a reply packet built by the caller (taken); the channel's result, -1 without one.
  int sendReply(CommPacket* p);
  // Sends one reply packet with a return code (RETURN_CODE unless code says otherwise).
  void reply(long rc, long code = RETURN_CODE);
  // Sends the RETURN_CODE reply with rc and then the data packet (taken; none when null),
  // in one write when both are small, so that the client is woken once for both.
  void replyWithData(long rc, CommPacket* data);

  // Requests the client sent back to back: while holding, the replies of send(), reply() and
  // replyWithData() (the statement requests', the catalog requests' plain ones, the handler's
  // own) are kept in order instead of written, and go out together (one write when they are
  // small together) with the first reply made after holding ends, or at flushReplies(), so
  // that a row's execute, fetch and close wake the client once. At most kMaxHeldReplies
  // packets are kept; more are written.
  void holdReplies(bool on) noexcept { _holding = on; }
  // Writes the replies kept so far (none: nothing happens). The other ways out (sendReply,
  // sendResponse) write them first, so replies keep their order.
  void flushReplies();
  static constexpr size_t kMaxHeldReplies = 32;
  // Sends a reply packet (taken) in its turn: kept while holding, else written after the
  // ones kept. Without a connection it is dropped.
  void send(CommPacket* p);

 private:
  // The statement a request names, or null after answering kRcUnknownStatement.
  USESqlStatement* statementFor(CommPacket* p, long replyCode = RETURN_CODE);
  // The statement of that number, or null.
  USESqlStatement* statementNumbered(long number) const;
  // Keeps reply (and data, when not null) while holding, else writes them after the ones
  // kept; both are taken.
  void deliver(CommPacket* reply, CommPacket* data);

  CommHandler* theIOChannel;
  std::vector<std::unique_ptr<CommPacket>> _held;  // replies kept while holding, in order
  bool _holding = false;
  DBConnection* theDatabaseConnection;
  std::map<long, std::unique_ptr<USESqlStatement>> theStatements;  // by statement number
  short _rc = 0;
  IString VexoMessageParms;
  bool _workSinceTransact = false;
  bool _workBefore = false;  // _workSinceTransact when the request being handled arrived
  bool _unitLost = false;
};

#endif
