// plexer.h: the channel multiplexer between two nodes of a partitioned instance. A Plexer
// is this node's end of the one TCP connection to one peer node; many conversations run
// over it as numbered channels (VirtualConnection), each a Connection that the endpoints
// of endpoint.h use as they use a pipe. The Plexer of this node's own number is a
// loopback that delivers locally what is sent to it.
//
// Packet header use: `node` is written as the sender's node number on every packet sent
// and overwritten with the peer's on every packet delivered; `from` and `to` are channel
// keys (1 the listener, -1 none); `error` 2 means the receiver had no channel for `to`,
// 3 that the sender had no open connection (both come back to the sending channel with
// `from` and `to` swapped).
//
// Control packets (no payload, block size 4096): greeting (code = the opener's node
// number, first packet on a new connection), open request (-1, to the listener), open
// reply (0), close notice (-2).
//
// Ownership: a Plexer owns its connection and its threads; channels belong to their
// users and must be destroyed before their Plexer; a packet handed to sendPacket belongs
// to the Plexer.
#ifndef KMX_COMM_PLEXER_H
#define KMX_COMM_PLEXER_H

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

// Codes of the multiplexer's control packets and the channel results.
enum {
  kPlexOpenRequest = -1,
  kPlexOpenReply = 0,
  kPlexCloseNotice = -2,
  kPlexNoChannel = 2,    // error word: the receiver had no channel with that key
  kPlexNotAttached = 3,  // error word: the sender had no open connection
  kPlexNotListener = 5000,
  kPlexListenerConnect = 5002,
  kPlexClosedBeforeReply = 5003
};
// Key of a Plexer's listener channel, and of no channel.
constexpr long kPlexListenerKey = 1;
constexpr long kPlexNoKey = -1;

// A blocking first-in-first-out queue of packets; destroying it destroys the packets
// still in it. A channel of a Plexer does not block in dequeue: it waits in the Plexer
// (Plexer::receiveOn), which may let it read the connection itself.
class KMX_API CommPacketQueue : public LockedQueue {
 public:
  CommPacketQueue() = default;
  ~CommPacketQueue();
  void enqueue(CommPacket* p) { LockedQueue::enqueue(p); }
  // The oldest packet, waiting while the queue is empty (null for a null entry).
  CommPacket* dequeue() noexcept { return static_cast<CommPacket*>(LockedQueue::dequeue()); }

 private:
  friend class Plexer;
  // Used under the Plexer's receive lock while a channel waits in receiveOn.
  std::condition_variable _ready;
  bool _waiting = false;
  bool _reads = false;  // the waiting channel reads the connection when nobody else does
};

// A signal that does not add up: signal() makes one c_wait() pass, however often it was
// called before.
class KMX_API SignalSemaphore : public ResourceSemaphore {
 public:
  SignalSemaphore() noexcept : ResourceSemaphore(0, 1) {}
  ~SignalSemaphore() override;
  void c_wait() noexcept {
    getResource();
    unlock();
  }
  void signal() noexcept {
    freeResource(1);
    unlock();
  }
};

class VirtualConnection;

class KMX_API Plexer : public Connection {
 public:
  // node: the peer; thisNode: this process's node. A remote Plexer (node != thisNode)
  // starts its send thread at once.
  Plexer(long node, long thisNode, const IString& address);
  // Stops the Plexer's threads, forgets its channels (they are not destroyed) and
  // destroys the connection.
  ~Plexer() override;

  int create() override { return 0; }
  Connection* c_accept() override { return nullptr; }
  // Attaches: the loopback starts its delivery thread; a remote Plexer opens a TCP
  // connection to the peer's address and writes the greeting on it, unless it is already
  // attached to a connection the peer opened and this node's number is the greater (the
  // new connection is then closed unused). 0, or the TCP connect's result.
  int connect() override;
  void open() override {}
  // Shuts the TCP connection down, if any: its reader and writers return, and its
  // descriptor goes when a new connection replaces it or the Plexer is destroyed.
  void close() override;
  // A Plexer is not read directly: none.
  CommPacket* receivePacket() override { return nullptr; }
  // Sends the packet: written at once by the calling thread when the connection is open
  // and no packet queued before it is still waiting, else queued for the send thread
  // (loopback: for local delivery); 0.
  int sendPacket(CommPacket* packet) override;
  int sendPackets(CommPacket* first, CommPacket* second) override;
  int sendPackets(const std::vector<CommPacket*>& packets) override;
  transReturn doWrite(long len, long* done, void* data) override;
  transReturn doRead(long len, long* done, void* buffer) override;

  // A new listener channel (key 1); the caller adds it to a CommServer.
  VirtualConnection* createListener();
  // A new client channel addressed to the peer's listener, not yet connected.
  VirtualConnection* newConnection();
  // Takes over a connection (owned from now on): a remote Plexer replaces its connection
  // by it and reads from it; the loopback starts its delivery thread and destroys the
  // argument.
  void setConnection(Connection* connection);
  // Takes a connection the peer opened (its greeting read), owned from now on, unless
  // this node is the lower one and has an open connection: of two nodes the lower one
  // opens the connection they keep. Decided under the connection lock, so that a connect
  // at the same moment cannot undo it.
  void takePeerConnection(Connection* connection);
  // Loopback: the delivery thread runs; remote: there is a connection and it is open.
  int isAttached();
  // Remote: attached through a connection this Plexer opened itself (connect), not one
  // the peer opened and setConnection handed over.
  bool openedHere();
  void registerQueue(long key, CommPacketQueue* queue);
  void unregisterQueue(long key);
  // Registers queue under a fresh key: keys come from a counter that skips 1, -1 and
  // every live key, so no two live channels share one.
  long registerNewQueue(CommPacketQueue* queue);
  long nodeNumber() const noexcept { return _node; }
  long thisNode() const noexcept { return _thisNode; }
  const IString& address() const noexcept { return _address; }
  // Delivers a packet to this node's channel named by its `to`; a packet for no channel
  // goes back to its sender with error 2 (or is destroyed when it already carries an
  // error). Close notices addressed to the listener are dropped: only the listener's own
  // close ends its accept loop.
  void enqueueRecvs(CommPacket* packet);
  // The next packet of the channel whose queue is `queue`, waiting for it. A channel that
  // may read (mayRead; the listener may not, so that its own close always reaches it)
  // reads the connection itself when no other thread is reading it: packets for other
  // channels go to their queues, and the packet for this one comes back without passing
  // through another thread. Null for a null entry.
  CommPacket* receiveOn(CommPacketQueue* queue, bool mayRead);
  // Delivers packet into queue (a channel of this Plexer) and wakes its waiting thread.
  void deliverTo(CommPacketQueue* queue, CommPacket* packet);

 private:
  bool isLoopback() const noexcept { return _node == _thisNode; }
  // Hands a packet to the send thread (loopback: the delivery thread).
  void queuePacket(CommPacket* packet);
  // Takes over connection under the connection lock; a greeting, when given, is written
  // on it first. With keepLower, a connection that keepsCurrent says to keep stays and
  // the new one is destroyed unused. 0, or the write's result (the connection is then
  // destroyed).
  int attach(Connection* connection, CommPacket* greeting, bool keepLower);
  // Whether the open connection stays when one opened here (openedHere) or by the peer
  // arrives. Under _connLock.
  bool keepsCurrent(bool openedHere) const;
  // Tells every channel but the listener that its peer is gone (the connection to the
  // peer node was lost, so no answer can come). Under _rxLock.
  void closeChannels();
  // enqueueRecvs under _rxLock; true when the packet went to a waiting channel that
  // reads the connection itself when nobody else does.
  bool deliverLocked(CommPacket* packet);
  // Reads one packet as the connection's reader and delivers it; called and returns
  // with _rxLock held, the connection readable and nobody reading it. What
  // deliverLocked returns.
  bool readOne(std::unique_lock<std::mutex>& g);
  // With nobody reading: wakes one waiting channel with an empty queue to read, and the
  // receive thread when it sleeps until the reading ends. Under _rxLock.
  void handOver();
  void startThread(ThreadFunction func, Thread** slot);
  void threadEnded();
  static void sendThread(void* self);
  static void recvThread(void* self);
  static void loopbackThread(void* self);

  int32_t _node;
  int32_t _thisNode;
  IString _address;
  std::mutex _connLock;  // guards _connection and _opened; held while a packet is written
  Connection* _connection = nullptr;
  bool _opened = false;  // _connection came from connect()
  // One thread at a time reads the connection: a channel waiting for its packet, or the
  // receive thread when no channel has read for a while. The receive lock guards the
  // channel table, the key counter and what follows; a reader does not hold it while it
  // reads, and never takes _connLock (a write that waits for the peer to read must not
  // stop this side's reading). Lock order: _connLock, then _rxLock.
  std::mutex _rxLock;
  KmxIntMap _recvQueues;
  Connection* _rxConn = nullptr;               // the connection to read; null when none or lost
  Connection* _reading = nullptr;              // the connection being read; null when nobody reads
  bool _readingReplaced = false;               // _reading was replaced: its reader destroys it
  uint64_t _readsTaken = 0;                    // how often a reader began to read
  std::vector<CommPacketQueue*> _readyToRead;  // waiting channels that may read
  std::condition_variable _recvWake;           // the receive thread's wait
  bool _recvAsleep = false;                    // it waits for the current read to end
  Thread* _recvThread = nullptr;
  Thread* _sendThread = nullptr;
  CommPacketQueue _sendQueue;
  std::atomic<long> _queued{0};  // packets in _sendQueue or being written by the send thread
  int32_t _nextKey = 2;
  std::atomic<bool> _stopping{false};
  std::mutex _threadMutex;
  std::condition_variable _threadsEnded;
  int _threads = 0;
};

class KMX_API VirtualConnection : public Connection {
 public:
  // The listener channel of the Plexer (key 1).
  explicit VirtualConnection(Plexer* plexer);
  // A channel with a fresh key talking to the peer channel `to`.
  VirtualConnection(Plexer* plexer, long to);
  // Closes (the peer channel gets a close notice) and unregisters.
  ~VirtualConnection() override;

  // 0 for the listener, 5000 for any other channel.
  int create() override;
  // Listener only: waits for the next open request and returns a new channel connected
  // to the requester (owned by the caller); null when the listener was closed (and for
  // any other channel).
  Connection* c_accept() override;
  // Opens the channel: 0; 5003 when the peer closed it or could not be reached before
  // answering; 5002 for the listener.
  int connect() override;
  void open() override {}
  // An open channel sends its peer a close notice; the listener wakes its accept.
  void close() override;
  // The next packet, waiting (reading the Plexer's connection itself when nobody else
  // does); null once the peer has closed the channel.
  CommPacket* receivePacket() override;
  // Addresses the packet from this channel to the peer channel and hands it to the
  // Plexer; 0.
  int sendPacket(CommPacket* packet) override;
  int sendPackets(CommPacket* first, CommPacket* second) override;
  int sendPackets(const std::vector<CommPacket*>& packets) override;
  transReturn doWrite(long len, long* done, void* data) override;
  transReturn doRead(long len, long* done, void* buffer) override;

  long node() const noexcept { return _plexer->nodeNumber(); }
  long key() const noexcept { return _key; }
  long peerKey() const noexcept { return _to; }

 private:
  Plexer* _plexer;
  int32_t _key;
  int32_t _to;
  CommPacketQueue _recvQueue;
  bool _peerClosed = false;
};

#endif
