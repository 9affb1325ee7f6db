// connection.h: Connection, one end of a byte stream between two of the system's
// processes that carries packets, with its two transports: ConnectionNamedPipe (a named
// pipe of the instance, here a Unix-domain stream socket) and ConnectionSocket (TCP to a
// host and service). A connection name with a colon is host:service; any other name is
// a pipe of the instance.
//
// Results: 0 success; 1000 to 1002 server socket creation; 2000 to 2002 connecting and
// pipe creation; 3000 and 3001 packet header or payload not written. One read or write
// step gives trGood, trError or trEof.
//
// A connection has no lock: one thread reads and one thread writes at a time, and the two
// may work at once. A reader or writer that meets the end of the stream (or a packet that
// breaks the format) therefore never closes the descriptor under the other: it shuts the
// connection down (see shutdown()), and the descriptor goes when the owner closes or
// destroys the connection once nobody reads or writes on it. Only close() of a listening
// end, and shutdown(), may come from another thread while the end is in use.
#ifndef KMX_COMM_CONNECTION_H
#define KMX_COMM_CONNECTION_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>
#include <mutex>
#include <string>

#include "istring.h"
#include "kmxapi.h"
#include "mach_id.h"
#include "packet.h"
#include "socket.h"

// Result of one read or write step.
enum transReturn { trGood = 0, trError = 1, trEof = 2 };

// Result numbers of the transports.
enum {
  kConnServerSocket = 1000,     // the server socket cannot be created
  kConnReuseAddress = 1001,     // the address-reuse option cannot be set
  kConnBind = 1002,             // the server socket cannot be bound to its address and port
  kConnClientSocket = 2000,     // the client socket cannot be created
  kConnCreateOrConnect = 2001,  // the pipe cannot be created / the TCP connect failed
  kConnCannotOpen = 2002,       // the pipe cannot be opened (no server listens on it)
  kConnHeaderNotWritten = 3000,
  kConnPayloadNotWritten = 3001
};

class KMX_API Connection {
 public:
  // The listening (server) or connecting (client) end for a name; nothing is created or
  // opened yet. The caller owns the result.
  static Connection* newServer(const IString& name);
  static Connection* newClient(const IString& name);
  // Wakes a server waiting for clients on a pipe name (see ConnectionNamedPipe::doRemove);
  // does nothing for host:service.
  static void remove(const IString& name);
  // 1 when a server answers on the pipe name, else 0 (always 0 for host:service).
  static int exists(const IString& name);

  Connection() = default;
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Makes the server end ready to accept: 0 or a result number. Calling it on an end that
  // already listens does nothing and gives 0.
  virtual int create() = 0;
  // Waits for the next client; a new open connection (owned by the caller), or null when
  // accepting has failed or the end was closed.
  virtual Connection* c_accept() = 0;
  // Opens the client end: 0 or a result number.
  virtual int connect() = 0;
  virtual void open() = 0;
  // Releases the descriptor: only where nobody else reads or writes on the end (a listening
  // end excepted, whose close() wakes its accept).
  virtual void close() = 0;
  // Ends reading and writing while other threads may be reading or writing on the end:
  // their calls return with an error, the peer sees the end of the stream, and isOpen()
  // becomes false; the descriptor stays until close() or destruction, so that no write or
  // read can reach another file that reuses its number. The base only marks the end closed.
  virtual void shutdown();
  // One packet (owned by the caller), or null when the peer has gone, the read failed or
  // the peer sent a packet that breaks the format (length over kCommMaxPayload, or a
  // payload cut short); the connection is shut down in those cases (not closed: a writer
  // may be using it).
  virtual CommPacket* receivePacket();
  // Writes the packet and deletes it, whatever the result (a null packet is ignored).
  // 0, 3000 when the header was not written (also for a payload over kCommMaxPayload,
  // which is not sent at all), 3001 when the payload was not written completely.
  virtual int sendPacket(CommPacket* packet);
  // Writes two packets back to back and deletes both, whatever the result (a null packet
  // is ignored). The bytes are those of two sendPacket calls; when both packets are small
  // they go out in one write step, so that a reply and its data packet wake the peer once
  // and usually cost it one read. 0, or the result of the first packet that was not
  // written (3000 or 3001 as from sendPacket).
  virtual int sendPackets(CommPacket* first, CommPacket* second);
  // The same for any number of packets (requests sent back to back): one write step when
  // they fit the gather buffer together, else one packet after the other.
  virtual int sendPackets(const std::vector<CommPacket*>& packets);
  // One write / read step of at most len bytes; *done gets the count moved.
  virtual transReturn doWrite(long len, long* done, void* data) = 0;
  virtual transReturn doRead(long len, long* done, void* buffer) = 0;

  // The time a packet that has begun to arrive may take to arrive whole, in milliseconds
  // (process-wide; 0, the default: no limit). A packet late beyond it makes receivePacket
  // close the connection and return null. Waiting for a packet to begin has no limit.
  static void setPacketTimeLimit(long millis) noexcept;
  static long packetTimeLimit() noexcept;
  // The bytes that payloads still arriving may hold in the whole process (0, the default:
  // no bound; raised to what one packet of the largest size needs). A packet that finds no
  // room waits for it within its time limit, else it is dropped like a late one; a peer
  // that announces a large payload and sends little of it holds only about what it sent.
  static void setReceiveBudget(unsigned long bytes) noexcept;

  int isOpen() const noexcept { return _isOpen; }
  int isClosed() const noexcept { return !_isOpen; }
  // Whether bytes of a next packet were read with the last one: the peer sent it before any
  // reply to the last one could have reached it (requests sent back to back).
  bool nextAlreadyRead() const noexcept { return _aheadPos < _aheadEnd; }
  void setDone() noexcept { _done = 1; }

  // Writes all *count bytes (out: the count still unwritten); 1 when all were written.
  int write(long* count, void* data);
  // Reads exactly *count bytes (out: the count read); 1 when all were read.
  int read(long* count, void* buffer);

  CommPacket* receive() { return receivePacket(); }
  int send(CommPacket* packet) { return sendPacket(packet); }
  int send(CommPacket* first, CommPacket* second) { return sendPackets(first, second); }
  int send(const std::vector<CommPacket*>& packets) { return sendPackets(packets); }
  // A new packet of that code (block size 4096), with a string or a byte run, sent.
  int send(long code);
  int send(long code, const IString& s);
  int send(long code, long n, const void* bytes);

 protected:
  // Forgets bytes read ahead (a client end that connects again starts a new stream).
  void discardReadAhead() noexcept { _aheadPos = _aheadEnd = 0; }
  // Milliseconds left until the current packet's time limit; -1 when there is none. A
  // transport's doRead waits for bytes at most that long.
  long millisLeft() const noexcept;

  int32_t _done = 0;
  // Set by the thread that opens; cleared by whichever of a reader and a writer meets the
  // end while the other may be asking.
  std::atomic<int32_t> _isOpen{0};

 private:
  // Bytes read ahead of what read() was asked for, so that a small packet usually costs
  // one read step; only read() uses them, on the one reading thread.
  std::unique_ptr<unsigned char[]> _ahead;
  uint32_t _aheadPos = 0;
  uint32_t _aheadEnd = 0;
  // Blocks until at least one byte is read ahead (or there were some already); 0 when the
  // peer has gone or the read failed.
  int awaitBytes();
  // The rest of receivePacket once a packet has begun to arrive.
  std::unique_ptr<CommPacket> receiveStarted();
  static std::atomic<long> sPacketTimeLimit;
  std::chrono::steady_clock::time_point _deadline{};  // zero: no limit
  // Where small packets are gathered so that they go out in one write step.
  unsigned char* gatherBuffer();
  std::unique_ptr<unsigned char[]> _gather;
};

// A named pipe of the instance: "\\.\PIPE\TAVOSYS\<instance>\<name>" is the Unix-domain
// socket "<pipe root>/TAVOSYS/<instance>/<name>", with "\" and "/" in the name making
// subdirectories. The server end holds a lock on the name while it listens.
class KMX_API ConnectionNamedPipe : public Connection {
 public:
  // server: 1 for the listening end, 0 for the client end.
  ConnectionNamedPipe(const IString& name, int server);
  // Releases what the end still holds (socket, name lock, the socket file of a listener).
  ~ConnectionNamedPipe() override;

  // Server end: listens on the socket path. 2001 when the path cannot be made or used
  // (too long, a bad name, the directories, a live server on the name).
  int create() override;
  // The next client whose account is root, this process's or the instance owner's; others
  // are closed at once (with a line on standard error) and the wait goes on.
  Connection* c_accept() override;
  // Client end: connects, waiting while the server's backlog is full. 2002 when nobody
  // serves the name (or the name is not a valid pipe name), and when the server's account
  // is neither root, this process's account nor the instance's owner (refusal() says so).
  int connect() override;
  void open() override { _isOpen = 1; }
  // A listening end stops listening: a thread blocked in c_accept returns null, the
  // socket file and the name lock go. Other ends close their socket.
  void close() override;
  void shutdown() override;
  transReturn doWrite(long len, long* done, void* data) override;
  transReturn doRead(long len, long* done, void* buffer) override;

  // Wakes a server waiting in c_accept on the pipe: a listener of this process stops
  // accepting; one of another process sees a client that closes at once.
  static void doRemove(const IString& name);
  // 1 when a server accepts a connection on the pipe now, else 0 (also when its backlog
  // is full). The server sees a client that closes at once.
  static int doExists(const IString& name);

  // The pipe's name in the system's notation, and the socket path it maps to (empty when
  // the name cannot be mapped).
  const IString& name() const noexcept { return _name; }
  const std::string& socketPath() const noexcept { return _path; }
  // Why create() refused the pipe's directories, or connect() the server's account (empty
  // when neither did).
  const std::string& refusal() const noexcept { return _refusal; }
  // The errno of the last connect() that could not reach the socket (0 when it could):
  // ENOENT or ECONNREFUSED when nobody serves the name, EACCES when this account may not
  // reach it.
  int connectErrno() const noexcept { return _connectErrno; }
  // An accepted end: the account of the connecting process (false when unknown).
  bool peerCredentials(kmx::os::PeerCredentials* out) const;

 private:
  // An accepted client of listener.
  ConnectionNamedPipe(const ConnectionNamedPipe& listener, kmx::os::Socket accepted);

  IString _name;
  int32_t _server;
  kmx::os::Socket _handle;
  std::string _path;              // socket path; empty when the name is not valid
  std::string _instanceDir;       // the instance's socket directory
  std::string _lockPath;          // lock file of the name
  kmx::os::Socket _lock;          // held by a listening end
  kmx::os::SocketFileId _fileId;  // the socket file a listening end bound
  bool _listening = false;
  std::atomic<bool> _stopped{false};
  std::mutex _closeMutex;
  std::string _refusal;
  int _connectErrno = 0;
  uid_t _owner = static_cast<uid_t>(-1);  // the instance's owner, learnt by create()
};

// A TCP connection to host:service.
class KMX_API ConnectionSocket : public Connection {
 public:
  // The service is a decimal port or a service name for "tcp"; the host a name or a
  // dotted-decimal address. Nothing is opened yet.
  ConnectionSocket(const IString& host, const IString& service);
  // An accepted client: port -1, machine MachNone, open.
  explicit ConnectionSocket(kmx::os::Socket accepted);
  ~ConnectionSocket() override;

  // Server end: 1000 socket, 1001 address reuse, 1002 bind (also for a host that does
  // not resolve or a port out of range). Listens on the host's address only, so a name
  // "127.0.0.1:port" is reachable from this machine alone.
  int create() override;
  Connection* c_accept() override;
  // Client end: 2000 socket, 2001 connect.
  int connect() override;
  void open() override {}
  void close() override;
  void shutdown() override;
  transReturn doWrite(long len, long* done, void* data) override;
  transReturn doRead(long len, long* done, void* buffer) override;

  static void doRemove(const IString& host, const IString& service);
  static int doExists(const IString& host, const IString& service);

  // Waits at most millis for bytes (or the peer's end) to read on a connected end; true
  // when there are some.
  bool waitReadable(long millis);
  // The peer's IPv4 address (network byte order) of a connected end; false when unknown.
  bool peerAddress(uint32_t* address) const;

  // The port (after create() on port 0, the one the system chose) and the host.
  long port() const noexcept { return _port; }
  const MachId& machine() const noexcept { return _machine; }

 private:
  kmx::os::Socket _socket;
  long _port;
  MachId _machine;
  bool _listening = false;
  std::atomic<bool> _stopped{false};
  std::mutex _closeMutex;
};

#endif
