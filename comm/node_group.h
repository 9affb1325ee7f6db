// node_group.h: talking to the same program on a group of nodes of a partitioned
// instance. A process's ConnectionManager builds one Plexer per node of the node table,
// listens for the other nodes' TCP connections (ConnectionManagerListener), connects to
// them, and hands every channel another node opens to the caller's CommServer. A
// NodeGroupConnection opens one channel per node of a list, sends one request to all of
// them and gathers one reply from each.
//
// Ownership and order of destruction: NodeGroupConnections first, then the caller's
// CommServer (close() it: it holds the Plexers' listener channels), then the manager.
// Failures are error records "[node|code|text]", never exceptions.
#ifndef KMX_COMM_NODE_GROUP_H
#define KMX_COMM_NODE_GROUP_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "endpoint.h"
#include "istring.h"
#include "kmxapi.h"
#include "kmxlist.h"
#include "kmxmap.h"
#include "nodes.h"
#include "packet.h"
#include "plexer.h"
#include "thread.h"

// Codes of the error records of NodeGroupConnection.
enum {
  kNodeListEmpty = 7000,
  kNodeNotInNodeList = 7001,
  kNodeNoVirtualConnection = 7004,
  kNodeNotConnected = 7005
};

// A list of packets; destroying the list does not destroy them.
class KMX_API CommPacketList : public KmxList {
 public:
  CommPacket* addAsFirst(CommPacket* p) { return static_cast<CommPacket*>(KmxList::addAsFirst(p)); }
  CommPacket* addAsLast(CommPacket* p) { return static_cast<CommPacket*>(KmxList::addAsLast(p)); }
  CommPacket* removeFirst() noexcept { return static_cast<CommPacket*>(KmxList::removeFirst()); }
  CommPacket* removeLast() noexcept { return static_cast<CommPacket*>(KmxList::removeLast()); }
  CommPacket* firstElement() const noexcept { return static_cast<CommPacket*>(KmxList::firstElement()); }
  CommPacket* lastElement() const noexcept { return static_cast<CommPacket*>(KmxList::lastElement()); }
};

class ConnectionManagerListener;
class NodeGroupConnection;

class KMX_API ConnectionManager {
 public:
  // server receives the channels other nodes open; thisNode is this process's node.
  // Loads the node table and makes the Plexers; then listens on this node's address and
  // connects to every node on a thread of its own (state() 1 until all are attached,
  // then 0). A failure leaves state() -1, no listener and the reason in errorMessages().
  ConnectionManager(CommServer* server, long thisNode);
  // Stops the listener and the connect thread, then destroys the Plexers and the table.
  ~ConnectionManager();
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  IString errorMessages();
  // 1 starting, 0 every Plexer attached, -1 failed.
  int state() const noexcept { return _state.load(); }
  long thisNode() const noexcept { return _thisNode; }
  // The node's address, empty when unknown.
  IString lookupNode(int node) const { return _nodes.address(node); }
  Plexer* findPlexer(int node) const noexcept;
  int nodeIndex(long node) const noexcept { return _nodes.nodeIndex(static_cast<int>(node)); }
  // Every node number of the table, ascending, each followed by one blank.
  IString nodeList() const;
  // A new NodeGroupConnection on this manager (owned by the caller).
  NodeGroupConnection* newConnection();
  // True when address (network byte order) is one of the addresses of the host the
  // node table lists for node.
  bool isNodeAddress(int node, uint32_t address) const;

 private:
  friend class ConnectionManagerListener;
  void loadPlexers();
  void fail(const IString& line);
  void makeConnections();
  static void connectThread(void* self);

  std::atomic<int32_t> _state{1};
  std::mutex _messageLock;
  IString _errorMessages;
  CommServer* _server;
  int32_t _thisNode;
  ConnectionManagerListener* _listener = nullptr;
  KmxIntMap _plexers;
  RqlNodes _nodes;
  Thread* _connectThread = nullptr;
  std::mutex _threadMutex;
  std::condition_variable _wake;
  bool _connecting = false;
  bool _stopping = false;
};

// The TCP listener for the other nodes of the instance, with the thread that reads each
// new connection's greeting and hands it to the node's Plexer.
class KMX_API ConnectionManagerListener : public CommServer {
 public:
  // Listens on this node's address; listening() tells whether that worked.
  explicit ConnectionManagerListener(ConnectionManager* manager);
  // Stops listening and waits for the dispatch thread.
  ~ConnectionManagerListener() override;

  CommHandler* newHandler(Connection* connection) override;
  // 0 when listening, else the result of the listening socket's creation.
  int listening() const noexcept { return _listenResult; }

 private:
  static void dispatchThread(void* self);

  ConnectionManager* _manager;
  Thread* _thread = nullptr;
  int _listenResult = 0;
  std::mutex _threadMutex;
  std::condition_variable _ended;
  bool _running = false;
};

class KMX_API ConnectionManagerHandler : public CommHandler {
 public:
  ConnectionManagerHandler(Connection* connection, ConnectionManager* manager) noexcept
      : CommHandler(connection), _manager(manager) {}
  ~ConnectionManagerHandler() override;

  // Reads the greeting and hands the connection to the greeting node's Plexer when it
  // comes from an address of that node's host, and the Plexer is not attached or this
  // node's number is the greater; otherwise the connection stays here and is closed
  // with the handler.
  void dispatchConnection();
  int handle(CommPacket*) override { return 0; }

 private:
  ConnectionManager* _manager;
};

class KMX_API NodeGroupConnection {
 public:
  explicit NodeGroupConnection(ConnectionManager* manager) noexcept : _manager(manager) {}
  // Destroys every channel (each peer channel gets a close notice).
  ~NodeGroupConnection();
  NodeGroupConnection(const NodeGroupConnection&) = delete;
  NodeGroupConnection& operator=(const NodeGroupConnection&) = delete;

  // Opens a channel to every node of the manager's table / of the list (node numbers
  // separated by blanks). The error records, empty when every node was connected.
  IString connect();
  IString connect(const IString& nodeList);
  // Sends the packet (owned from the call on) to every connected node / to each listed
  // node: copies go out at once, the packet itself to the first node reached, last. The
  // error records.
  IString send(CommPacket* packet);
  IString send(CommPacket* packet, const IString& nodeList);
  // One reply per node the last send reached, in that order (owned by the caller, list
  // and packets). A node whose channel closed gives a packet of code -1, its node and
  // error 1 instead.
  CommPacketList* receive();

  const IString& nodeList() const noexcept { return _nodeList; }
  const IString& sentList() const noexcept { return _sentList; }

 private:
  ConnectionManager* _manager;
  KmxIntMap _connections;
  IString _nodeList;
  IString _sentList;
};

#endif
