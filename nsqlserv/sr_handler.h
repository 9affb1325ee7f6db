// sr_handler.h: SRhandler, the request server's handler of one accepted client: it
// traces each request, answers connect, disconnect, statement handle, time stamp and
// shutdown itself, refuses requests that need a database connection when the client has
// none (98765), answers codes it does not dispatch with kRcMalformedRequest, and passes
// the rest to the client's USESqlTransaction.
#ifndef KMX_NSQLSERV_SR_HANDLER_H
#define KMX_NSQLSERV_SR_HANDLER_H

#include <cstdint>

#include "endpoint.h"
#include "use_sql_transaction.h"

constexpr unsigned long kRcNoConnection = 98765;

namespace kmx::srv {
class ConnectionComingBack;
}

class SRhandler : public CommHandler {
 public:
  explicit SRhandler(Connection* connection);
  // A client that went away without DISCONNECT: its work is rolled back, an updatable
  // connection goes back to the pool and a read-only user is counted out.
  ~SRhandler() override;

  void setTransAction(USESqlTransaction* t) noexcept { theTransAction = t; }
  // Handles one request; always 1 (the packet is deleted by the receive loop).
  int handle(CommPacket* packet) override;
  // 1 when the request needs a connection the client does not have (and was answered).
  int validateHandles(long code);

 private:
  void connect(CommPacket* p);
  void disconnect();
  // Gives up the client's current connection: its statements, its uncommitted work, and
  // the connection itself (back to the pool, or one read-only user less). With back, a
  // connection whose last user this was comes back (its work ended, its session reset) when
  // back is finished; without, before this returns.
  void releaseConnection(kmx::srv::ConnectionComingBack* back = nullptr);
  void replyCode(long rc);
  // The request's work and reply (handle() around it traces and keeps replies of requests
  // sent back to back).
  void handleRequest(long code, CommPacket* p);
  // A reply of the handler's own, in its turn among the client's replies (kept with them
  // while the client's next request came with this one).
  void sendOwn(CommPacket* p);

  int32_t returnCode = 0;
  USESqlTransaction* theTransAction = nullptr;
  int32_t update = 0;
  bool countedReadOnly = false;  // this client is one of the read-only users
  bool nextCameWith = false;     // the next request was read with the one being handled
};

#endif
