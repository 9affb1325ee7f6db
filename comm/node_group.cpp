// node_group.cpp: the connection manager, its listener and handler, and the node-group
// connection.
#include "node_group.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "socket.h"

namespace {

// Splits on white space and reads each word with strtol, so a word that is not a number becomes 0:
// "3 5 x" gives {3, 5, 0}.
std::vector<long> words(const IString& list) {
  std::vector<long> out;
  std::istringstream in(list.c_str());
  std::string w;
  while (in >> w) out.push_back(std::strtol(w.c_str(), nullptr, 10));
  return out;
}

// A result record has the form "[node|code|text]", so record(4, 2, "x") gives "[4|2|x]"; the
// empty-list record below has an empty node field.
std::string record(const std::string& node, long code, const std::string& text) {
  return "[" + node + "|" + std::to_string(code) + "|" + text + "]";
}

std::string record(long node, long code, const std::string& text) {
  return record(std::to_string(node), code, text);
}

// How long a new connection may take to send its greeting (the opener writes it at once).
constexpr long kGreetingWaitMillis = 10000;

const std::string kEmptyListRecord = record(std::string(), kNodeListEmpty, "Node list is empty");

}  // namespace

// ---- ConnectionManager ------------------------------------------------------------------------

ConnectionManager::ConnectionManager(CommServer* server, long thisNode)
    : _server(server), _thisNode(static_cast<int32_t>(thisNode)) {
  // Any error in loadPlexers goes through fail, which sets _state to -1, and the constructor then
  // stops here.
  loadPlexers();
  if (_state != 1) return;
  // An empty table leaves the layer dormant: nothing to listen for, nothing to connect.
  if (_nodes.nodes().numberOfElements() > 0 && !_nodes.findNode(_thisNode)) {
    fail("Node " + std::to_string(_thisNode) + " is not in the node table");
    return;
  }
  if (_nodes.nodes().numberOfElements() > 0) _listener = new ConnectionManagerListener(this);
  // A nonzero listening() is the result of creating the listening connection; the manager stays
  // failed and has no listener.
  if (_listener && _listener->listening() != 0) {
    fail("Unable to listen on " + std::string(lookupNode(_thisNode).c_str()) + " for node " +
         std::to_string(_thisNode) + ": " + std::to_string(_listener->listening()));
    delete _listener;
    _listener = nullptr;
    return;
  }
  // Started under _threadMutex, so the connect thread's final store to _connecting and its notify
  // cannot run before _connecting and _connectThread are set.
  std::lock_guard<std::mutex> g(_threadMutex);
  _connecting = true;
  _connectThread = Thread::newThread(&ConnectionManager::connectThread, this);
  // Clearing _connecting here keeps the destructor from waiting for a thread that never ran.
  if (!_connectThread->started()) {
    _connecting = false;
    _state = -1;
    std::lock_guard<std::mutex> m(_messageLock);
    _errorMessages = IString(std::string(_errorMessages.c_str()) + "Unable to start the connect thread\n");
  }
}

// The connect thread reads the plexers, so the destructor first sets _stopping, wakes its
// one-second wait and waits until it has cleared _connecting; only then are the thread record, the
// listener and the plexers deleted.
ConnectionManager::~ConnectionManager() {
  {
    std::unique_lock<std::mutex> g(_threadMutex);
    _stopping = true;
    _wake.notify_all();
    _wake.wait(g, [this] { return !_connecting; });
  }
  delete _connectThread;
  delete _listener;
  KmxMapCursor c(_plexers);
  for (bool ok = c.setToFirst(); ok; ok = c.setToNext()) delete static_cast<Plexer*>(c.element());
  _plexers.removeAll();
}

IString ConnectionManager::errorMessages() {
  std::lock_guard<std::mutex> g(_messageLock);
  return _errorMessages;
}

// Sets the state first, then appends the line with a newline under _messageLock; errorMessages
// returns all lines so far.
void ConnectionManager::fail(const IString& line) {
  _state = -1;
  std::lock_guard<std::mutex> g(_messageLock);
  _errorMessages = IString(std::string(_errorMessages.c_str()) + line.c_str() + "\n");
}

void ConnectionManager::loadPlexers() {
  const IString err = _nodes.loadNodeInfo();
  if (!std::string(err.c_str()).empty()) {
    fail(err);
    return;
  }
  // Plexers of nodes no longer in the table.
  std::vector<long> gone;
  // Keys are gathered first and removed after the walk, so the map is not changed while its cursor
  // runs over it.
  KmxMapCursor pc(_plexers);
  for (bool ok = pc.setToFirst(); ok; ok = pc.setToNext()) {
    const int32_t n = *static_cast<int32_t*>(pc.key());
    if (!_nodes.findNode(n)) gone.push_back(n);
  }
  for (long n : gone) delete static_cast<Plexer*>(_plexers.removeElementWithKey(n));

  KmxMapCursor nc(_nodes.nodes());
  for (bool ok = nc.setToFirst(); ok; ok = nc.setToNext()) {
    const auto* row = static_cast<RqlNodeInfo*>(nc.element());
    // A node that is already known keeps its plexer. Each new node gets one, and that plexer's
    // listener is handed to the server, which owns it from then on.
    if (_plexers.containsElementWithKey(row->number())) continue;
    Plexer* p = new (std::nothrow) Plexer(row->number(), _thisNode, row->address());
    // A failed allocation stops loading: the nodes after this one get no plexer.
    if (!p) {
      fail("Unable to create Plexer for node " + std::to_string(row->number()));
      return;
    }
    _plexers.add(row->number(), p);
    if (_server) _server->add(p->createListener());
  }
}

Plexer* ConnectionManager::findPlexer(int node) const noexcept {
  return static_cast<Plexer*>(_plexers.elementWithKey(node));
}

IString ConnectionManager::nodeList() const {
  std::string out;
  KmxMapCursor c(_nodes.nodes());
  for (bool ok = c.setToFirst(); ok; ok = c.setToNext())
    out += std::to_string(static_cast<RqlNodeInfo*>(c.element())->number()) + " ";
  return IString(out);
}

NodeGroupConnection* ConnectionManager::newConnection() { return new NodeGroupConnection(this); }

bool ConnectionManager::isNodeAddress(int node, uint32_t address) const {
  const RqlNodeInfo* row = _nodes.findNode(node);
  if (!row) return false;
  // Every address the node's machine name resolves to counts, not only the first.
  for (uint32_t a : kmx::os::resolveAllIPv4(row->machineName().c_str()))
    if (a == address) return true;
  return false;
}

void ConnectionManager::makeConnections() {
  for (;;) {
    bool complete = true;
    KmxMapCursor c(_plexers);
    for (bool ok = c.setToFirst(); ok; ok = c.setToNext()) {
      auto* p = static_cast<Plexer*>(c.element());
      // Of two nodes the lower opens the connection they keep: it also connects to a
      // higher node that connected to it first (the higher one takes the new connection).
      const bool wanted = !p->isAttached() || (p->nodeNumber() > _thisNode && !p->openedHere());
      // Example with this node 2: a peer 5 attached by a connection that 5 opened is wanted again,
      // so 2 connects; a peer 1 attached by its own connection is left alone.
      if (wanted && p->connect() != 0) complete = false;
    }
    if (complete) {
      int starting = 1;
      // The state moves from 1 to 0 only while it is still 1, so a manager already failed at -1
      // stays failed.
      _state.compare_exchange_strong(starting, 0);
      return;
    }
    // One second between passes; the destructor cuts the wait short.
    std::unique_lock<std::mutex> g(_threadMutex);
    // wait_for with a predicate returns true once _stopping is set, which ends the thread early;
    // otherwise the next pass begins after one second.
    if (_wake.wait_for(g, std::chrono::seconds(1), [this] { return _stopping; })) return;
  }
}

void ConnectionManager::connectThread(void* arg) {
  auto* self = static_cast<ConnectionManager*>(arg);
  self->makeConnections();
  // Cleared and notified under the mutex, so the destructor's wait cannot miss it.
  std::lock_guard<std::mutex> g(self->_threadMutex);
  self->_connecting = false;
  self->_wake.notify_all();
}

// ---- ConnectionManagerListener ------------------------------------------------------------------

ConnectionManagerListener::ConnectionManagerListener(ConnectionManager* manager) : _manager(manager) {
  // Listens on the address looked up for this node; the create result is kept for listening().
  Connection* listener = Connection::newServer(manager->lookupNode(manager->thisNode()));
  _listenResult = listener->create();
  if (_listenResult != 0) {
    delete listener;
    return;
  }
  // From here the server owns the listener; the dispatch thread takes each queued handler through
  // c_accept.
  add(listener);
  std::lock_guard<std::mutex> g(_threadMutex);
  _running = true;
  _thread = Thread::newThread(&ConnectionManagerListener::dispatchThread, this);
  if (!_thread->started()) _running = false;
  Thread::yield();
}

ConnectionManagerListener::~ConnectionManagerListener() {
  // Closing makes c_accept return null once the queue is drained, so the dispatch thread ends and
  // _thread can be deleted after the wait.
  close();
  {
    std::unique_lock<std::mutex> g(_threadMutex);
    _ended.wait(g, [this] { return !_running; });
  }
  delete _thread;
}

CommHandler* ConnectionManagerListener::newHandler(Connection* connection) {
  return new ConnectionManagerHandler(connection, _manager);
}

void ConnectionManagerListener::dispatchThread(void* arg) {
  auto* self = static_cast<ConnectionManagerListener*>(arg);
  // Handlers are dispatched one at a time on this thread and deleted afterwards, which also closes
  // their connection unless a plexer took it.
  while (CommHandler* h = self->c_accept()) {
    static_cast<ConnectionManagerHandler*>(h)->dispatchConnection();
    delete h;
  }
  std::lock_guard<std::mutex> g(self->_threadMutex);
  self->_running = false;
  self->_ended.notify_all();
}

// ---- ConnectionManagerHandler -------------------------------------------------------------------

ConnectionManagerHandler::~ConnectionManagerHandler() = default;

void ConnectionManagerHandler::dispatchConnection() {
  Connection* c = getConnection();
  if (!c) return;
  // One thread reads every new connection's greeting: a peer that connects and says
  // nothing must not keep the nodes that come after it waiting.
  auto* tcp = dynamic_cast<ConnectionSocket*>(c);
  // A TCP connection gets up to 10 seconds to become readable; any other kind of connection skips
  // the wait.
  if (tcp && !tcp->waitReadable(kGreetingWaitMillis)) {
    std::fprintf(stderr, "node %ld: a connection sent no greeting and was closed\n", _manager->thisNode());
    return;
  }
  CommPacket* greeting = c->receivePacket();
  if (!greeting) return;
  const long node = greeting->node();
  delete greeting;
  Plexer* p = _manager->findPlexer(static_cast<int>(node));
  // An unknown node, or one that gives this node's own number, is dropped when the handler is
  // deleted.
  if (!p || node == _manager->thisNode()) return;
  // A node's connection is taken only from its own host: any other peer could otherwise
  // take over the node's conversations.
  uint32_t address = 0;
  // A connection that is not TCP cannot show its peer address and is therefore always refused.
  if (!tcp || !tcp->peerAddress(&address) || !_manager->isNodeAddress(static_cast<int>(node), address)) {
    std::fprintf(stderr, "node %ld: connection refused, it does not come from %s\n", node,
                 _manager->lookupNode(static_cast<int>(node)).c_str());
    return;
  }
  // Cleared before the handover, so deleting the handler neither closes nor deletes the connection
  // the plexer now owns.
  theConnection = nullptr;
  p->takePeerConnection(c);
}

// ---- NodeGroupConnection ------------------------------------------------------------------------

NodeGroupConnection::~NodeGroupConnection() {
  KmxMapCursor c(_connections);
  for (bool ok = c.setToFirst(); ok; ok = c.setToNext()) delete static_cast<VirtualConnection*>(c.element());
  _connections.removeAll();
}

IString NodeGroupConnection::connect() { return connect(_manager->nodeList()); }

IString NodeGroupConnection::connect(const IString& nodeList) {
  const std::vector<long> nodes = words(nodeList);
  // An empty list gives the single record with an empty node field.
  if (nodes.empty()) return IString(kEmptyListRecord);
  std::string records;
  std::string list = _nodeList.c_str();
  // Unknown nodes and failed channels each add a record, and connected nodes are appended to
  // _nodeList. With _nodeList "1 ", connecting "2 7" where 7 is unknown gives one
  // kNodeNotInNodeList record for 7 and a _nodeList of "1 2 ".
  for (long n : nodes) {
    Plexer* p = _manager->findPlexer(static_cast<int>(n));
    if (!p) {
      records += record(n, kNodeNotInNodeList, "Node not in node list");
      continue;
    }
    VirtualConnection* ch = new (std::nothrow) VirtualConnection(p, kPlexListenerKey);
    if (!ch) {
      records += record(n, kNodeNoVirtualConnection, "Can't allocate virtual connection");
      continue;
    }
    const int rc = ch->connect();
    if (rc != 0) {
      // The channel's nonzero connect result becomes the record's code, with empty text.
      records += record(n, rc, std::string());
      delete ch;
      continue;
    }
    // A node listed twice keeps its first channel.
    if (!_connections.add(n, ch)) {
      delete ch;
      continue;
    }
    list += std::to_string(n) + " ";
  }
  _nodeList = IString(list);
  return IString(records);
}

IString NodeGroupConnection::send(CommPacket* packet) { return send(packet, _nodeList); }

// The packet always leaves the caller, through a send or a delete. The copies for the other nodes
// are made before the original goes to the first node, so each copy comes from the packet as it
// was after reset().
IString NodeGroupConnection::send(CommPacket* packet, const IString& nodeList) {
  std::string sent;
  _sentList = IString();
  packet->reset();
  const std::vector<long> nodes = words(nodeList);
  if (nodes.empty()) {
    delete packet;
    return IString(kEmptyListRecord);
  }
  std::string records;
  VirtualConnection* first = nullptr;
  for (long n : nodes) {
    auto* ch = static_cast<VirtualConnection*>(_connections.elementWithKey(n));
    // A node without a channel gets a record and is left out of _sentList, so receive() expects no
    // answer from it.
    if (!ch) {
      records += record(n, kNodeNotConnected, "Node not in connection list");
      continue;
    }
    sent += std::to_string(n) + " ";
    if (!first)
      first = ch;
    else
      ch->sendPacket(new CommPacket(*packet));
  }
  if (first)
    first->sendPacket(packet);
  else
    delete packet;
  _sentList = IString(sent);
  return IString(records);
}

CommPacketList* NodeGroupConnection::receive() {
  auto* list = new CommPacketList();
  for (long n : words(_sentList)) {
    auto* ch = static_cast<VirtualConnection*>(_connections.elementWithKey(n));
    CommPacket* p = ch ? ch->receivePacket() : nullptr;
    if (!p) {
      p = new CommPacket(-1, kCommBlockSize);
      p->node(n);
      p->error(1);
    }
    list->addAsLast(p);
  }
  _sentList = IString();
  return list;
}
