// endpoint.h: the communication endpoints programs use instead of raw connections:
// Communication (owns one Connection), CommClient (the connecting end), CommHandler (the
// server's object for one accepted client, with its receive loop) and CommServer (accept
// threads on one or more listening connections that queue a handler per client), with
// CommServerThread, the record of one listener.
//
// Ownership: a Communication owns its connection; a CommServerThread owns its listening
// connection; an accepted connection belongs to the handler newHandler wraps it in; a
// handler taken with c_accept belongs to the caller (or, after startThread, to its own
// thread); a received packet belongs to the receiver; a packet given to send belongs to
// the connection.
#ifndef KMX_COMM_ENDPOINT_H
#define KMX_COMM_ENDPOINT_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "connection.h"
#include "istring.h"
#include "kmxapi.h"
#include "kmxmap.h"
#include "packet.h"
#include "semaphore.h"
#include "thread.h"

class KMX_API Communication {
 public:
  Communication() noexcept = default;
  // Takes the connection.
  explicit Communication(Connection* connection) noexcept : theConnection(connection) {}
  // Closes and deletes the connection, if any.
  virtual ~Communication();
  Communication(const Communication&) = delete;
  Communication& operator=(const Communication&) = delete;

  // Closes the connection if there is one, also one whose peer went (which a reader or
  // writer only shut down): its descriptor goes now, not when the Communication is deleted.
  virtual void close();

  // Closes and deletes the current connection, then takes this one.
  void setConnection(Connection* connection);
  Connection* getConnection() const noexcept { return theConnection; }
  int isOpen() const noexcept { return theConnection && theConnection->isOpen() ? 1 : 0; }
  int isClosed() const noexcept { return !isOpen(); }
  void setDone() noexcept;

  // The next packet (owned by the caller), or null without a connection or when the
  // connection yields none.
  CommPacket* receive();
  // As the connection's send operations; without a connection the result is -1 and a
  // packet given stays with the caller.
  int send(CommPacket* packet);
  // A reply and its data packet back to back, in one write when both are small (see
  // Connection::sendPackets); without a connection the result is -1 and both stay with
  // the caller.
  int send(CommPacket* first, CommPacket* second);
  // Packets back to back, in one write when they are small together; -1 without a
  // connection (the packets stay with the caller).
  int send(const std::vector<CommPacket*>& packets);
  int send(long code);
  int send(long code, const IString& s);
  int send(long code, long n, const void* bytes);

  void wantSendThrows(int flag) noexcept { _wantSendThrows = flag; }

 protected:
  Connection* theConnection = nullptr;
  int32_t _wantSendThrows = 0;
};

class KMX_API CommClient : public Communication {
 public:
  CommClient() noexcept = default;
  explicit CommClient(Connection* connection) noexcept : Communication(connection) {}
  ~CommClient() override;

  // Connects: 0, or the connection's result number (2000, 2001, 2002); -1 without a
  // connection. After a failure the client may try again.
  virtual int connect();
};

class KMX_API CommHandler : public Communication {
 public:
  CommHandler() noexcept = default;
  explicit CommHandler(Connection* connection) noexcept : Communication(connection) {}
  // Destroys the thread record (never the running thread) and the connection.
  ~CommHandler() override;

  // Called for each received packet. Nonzero: process() deletes the packet; 0: the
  // handler keeps it. The default does nothing and gives 1. A handle() that throws has
  // not kept the packet: process() deletes it and passes the exception on.
  virtual int handle(CommPacket* packet);

  // Receives packets and hands each to handle() until the client has gone.
  void process();
  // Runs process() on a thread of its own, then deletes the handler. The caller must not
  // touch the handler afterwards. Should no thread start, the handler is deleted at once
  // (its client sees the connection close).
  void startThread();

 protected:
  Thread* _thread = nullptr;

 private:
  static void runThread(void* handler);
  std::mutex _startMutex;
};

class CommServerThread;

class KMX_API CommServer {
 public:
  CommServer() = default;
  // Closes every listener, waits for its accept thread to end and destroys its record;
  // handlers still queued are deleted (their clients see the connection close).
  // An accept thread calls newHandler until close() has returned, so a derived server
  // must call close() before its own part is destroyed: in its destructor, or before
  // deleting the server.
  virtual ~CommServer();
  CommServer(const CommServer&) = delete;
  CommServer& operator=(const CommServer&) = delete;

  // The oldest queued handler (owned by the caller), waiting while none is queued; null
  // once the server is closed and the handlers queued before are taken.
  virtual CommHandler* c_accept();
  // Wraps an accepted connection in a handler (runs on an accept thread). A null result
  // drops the connection.
  virtual CommHandler* newHandler(Connection* connection) = 0;

  // Registers a listening connection (owned from now on), starts its accept thread and
  // returns its number (process-wide, from 0).
  unsigned long add(Connection* listener);
  // add() with Connection::newServer(name).
  unsigned long add(const IString& name);
  // Stops the listener of that number, waits for its accept thread and destroys its
  // record; an unknown number does nothing.
  void remove(unsigned long number);
  // Appends a handler to the queue (the accept threads call it). A server that starts each
  // handler's thread itself overrides it (it then runs on the accept thread), so that a new
  // client is served without a wake-up of the thread that calls c_accept.
  virtual void queueHandler(CommHandler* handler);
  // Closes every listener and waits for the accept threads to end; c_accept then returns
  // null once the handlers queued before are taken. A derived server whose destructor
  // needs its own members in newHandler calls close() first.
  void close();

 protected:
  static std::atomic<uint32_t> _counter;
  KmxIntMap _threads;  // listener number -> CommServerThread*
  LockedQueue _queue;  // accepted handlers; a null entry marks the closed server

 private:
  std::atomic<bool> _closed{false};
};

// One listener of a CommServer and its accept thread.
class KMX_API CommServerThread {
 public:
  CommServerThread(CommServer* server, Connection* listener) noexcept
      : _server(server), _connection(listener) {}
  // Deletes the listening connection if still there, and the thread record. The accept
  // thread must have ended (close(), then waitForEnd()).
  ~CommServerThread();
  CommServerThread(const CommServerThread&) = delete;
  CommServerThread& operator=(const CommServerThread&) = delete;

  // Starts the accept thread once.
  void startThread();
  // The accept loop: create the listener if needed, then accept and queue handlers until
  // accepting fails.
  void acceptThread();
  // Runs the accept loop, then deletes the listening connection.
  static void threadFunc(void* record);
  // Closes the listening connection (wakes the accept thread), if still there.
  void close();
  // Waits until the accept thread has ended (at once if it never started).
  void waitForEnd();

 private:
  CommServer* _server;
  Connection* _connection;
  Thread* _thread = nullptr;
  std::mutex _mutex;
  std::condition_variable _ended;
  bool _running = false;
};

#endif
