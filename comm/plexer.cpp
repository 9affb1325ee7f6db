// plexer.cpp: the channel multiplexer and its channels.
#include "plexer.h"

#include <algorithm>
#include <chrono>
#include <memory>

namespace {

// How often the receive thread looks whether anybody reads the connection; after one whole
// interval unread it reads the connection itself, so that packets for the listener and for
// channels nobody waits on are read within two intervals, and a peer's write that waits for
// this side to read is never left without a reader.
constexpr std::chrono::milliseconds kUnreadCheck{2};

CommPacket* controlPacket(long code) { return new CommPacket(code, kCommBlockSize); }

}  // namespace

CommPacketQueue::~CommPacketQueue() {
  while (count() > 0) delete dequeue();
}

SignalSemaphore::~SignalSemaphore() = default;

// ---- Plexer ----------------------------------------------------------------------------------

Plexer::Plexer(long node, long thisNode, const IString& address)
    : _node(static_cast<int32_t>(node)), _thisNode(static_cast<int32_t>(thisNode)), _address(address) {
  if (!isLoopback()) startThread(&Plexer::sendThread, &_sendThread);
}

Plexer::~Plexer() {
  _stopping = true;
  // A null entry ends the send thread, or the loopback's delivery thread.
  _sendQueue.enqueue(nullptr);
  {
    std::lock_guard<std::mutex> g(_connLock);
    if (_connection) _connection->shutdown();
    std::lock_guard<std::mutex> rx(_rxLock);
    _recvWake.notify_all();
  }
  {
    std::unique_lock<std::mutex> g(_threadMutex);
    _threadsEnded.wait(g, [this] { return _threads == 0; });
  }
  {
    std::lock_guard<std::mutex> g(_rxLock);
    _recvQueues.removeAll();
  }
  delete _connection;
  delete _recvThread;
  delete _sendThread;
}

void Plexer::startThread(ThreadFunction func, Thread** slot) {
  {
    std::lock_guard<std::mutex> g(_threadMutex);
    ++_threads;
  }
  Thread* t = Thread::newThread(func, this);
  if (!t->started()) threadEnded();
  *slot = t;
}

void Plexer::threadEnded() {
  // Notified under the mutex: the destructor cannot go on before this thread has let go
  // of it, and the thread touches nothing of the Plexer afterwards.
  std::lock_guard<std::mutex> g(_threadMutex);
  --_threads;
  _threadsEnded.notify_all();
}

transReturn Plexer::doWrite(long, long* done, void*) {
  *done = 0;
  return trEof;
}

transReturn Plexer::doRead(long, long* done, void*) {
  *done = 0;
  return trEof;
}

int Plexer::sendPacket(CommPacket* packet) {
  if (!packet) return 0;
  if (!isLoopback()) {
    // Written here, saving the send thread's hand-over, when nothing queued earlier is
    // still on its way (the send thread takes the lock for each write, so packets keep
    // their order).
    std::lock_guard<std::mutex> g(_connLock);
    if (_queued.load() == 0 && _connection && _connection->isOpen()) {
      packet->node(_thisNode);
      _connection->sendPacket(packet);
      return 0;
    }
  }
  queuePacket(packet);
  return 0;
}

void Plexer::queuePacket(CommPacket* packet) {
  if (!isLoopback()) ++_queued;
  _sendQueue.enqueue(packet);
}

int Plexer::sendPackets(CommPacket* first, CommPacket* second) {
  sendPacket(first);
  sendPacket(second);
  return 0;
}

int Plexer::sendPackets(const std::vector<CommPacket*>& packets) {
  for (CommPacket* p : packets) sendPacket(p);
  return 0;
}

void Plexer::close() {
  std::lock_guard<std::mutex> g(_connLock);
  if (_connection) _connection->shutdown();
}

VirtualConnection* Plexer::createListener() { return new VirtualConnection(this); }

VirtualConnection* Plexer::newConnection() { return new VirtualConnection(this, kPlexListenerKey); }

void Plexer::registerQueue(long key, CommPacketQueue* queue) {
  std::lock_guard<std::mutex> g(_rxLock);
  if (!_recvQueues.replaceElementWithKey(key, queue)) _recvQueues.add(key, queue);
}

void Plexer::unregisterQueue(long key) {
  std::lock_guard<std::mutex> g(_rxLock);
  _recvQueues.removeElementWithKey(key);
}

long Plexer::registerNewQueue(CommPacketQueue* queue) {
  std::lock_guard<std::mutex> g(_rxLock);
  for (;;) {
    const int32_t key = _nextKey;
    // Wraps around through the negative keys; unsigned arithmetic keeps that defined.
    _nextKey = static_cast<int32_t>(static_cast<uint32_t>(_nextKey) + 1u);
    if (key == kPlexListenerKey || key == kPlexNoKey || _recvQueues.containsElementWithKey(key)) continue;
    _recvQueues.add(key, queue);
    return key;
  }
}

void Plexer::enqueueRecvs(CommPacket* packet) {
  std::lock_guard<std::mutex> g(_rxLock);
  deliverLocked(packet);
}

void Plexer::deliverTo(CommPacketQueue* queue, CommPacket* packet) {
  std::lock_guard<std::mutex> g(_rxLock);
  queue->enqueue(packet);
  if (queue->_waiting) queue->_ready.notify_one();
}

bool Plexer::deliverLocked(CommPacket* packet) {
  packet->node(_node);
  if (packet->code() == kPlexCloseNotice && packet->to() == kPlexListenerKey) {
    delete packet;
    return false;
  }
  if (auto* q = static_cast<CommPacketQueue*>(_recvQueues.elementWithKey(packet->to()))) {
    q->enqueue(packet);
    if (!q->_waiting) return false;
    q->_ready.notify_one();
    return q->_reads;
  }
  if (packet->error() != 0) {
    delete packet;
    return false;
  }
  packet->swapChannels();
  packet->error(kPlexNoChannel);
  // Through the send thread: a reader must never wait for a write, or two nodes whose
  // writes wait for each other's reads would both stop.
  queuePacket(packet);
  return false;
}

void Plexer::closeChannels() {
  KmxMapCursor c(_recvQueues);
  for (bool ok = c.setToFirst(); ok; ok = c.setToNext()) {
    const int32_t key = *static_cast<int32_t*>(c.key());
    if (key == kPlexListenerKey) continue;
    CommPacket* notice = controlPacket(kPlexCloseNotice);
    notice->node(_node);
    notice->to(key);
    auto* q = static_cast<CommPacketQueue*>(c.element());
    q->enqueue(notice);
    if (q->_waiting) q->_ready.notify_one();
  }
}

bool Plexer::readOne(std::unique_lock<std::mutex>& g) {
  Connection* c = _rxConn;
  _reading = c;
  _readingReplaced = false;
  ++_readsTaken;
  g.unlock();
  CommPacket* p = c->receivePacket();
  g.lock();
  _reading = nullptr;
  if (_readingReplaced) {
    // Replaced while being read: destroyed by its reader; the new one is read next.
    _readingReplaced = false;
    delete c;
    return p != nullptr && deliverLocked(p);
  }
  if (p) return deliverLocked(p);
  // The peer's channels are gone with its connection: waiting channels learn it now.
  _rxConn = nullptr;
  if (!_stopping) closeChannels();
  return false;
}

void Plexer::handOver() {
  if (_reading || !_rxConn) return;
  for (CommPacketQueue* q : _readyToRead)
    if (q->count() == 0) {
      q->_ready.notify_one();
      return;
    }
  if (_recvAsleep) _recvWake.notify_one();
}

CommPacket* Plexer::receiveOn(CommPacketQueue* queue, bool mayRead) {
  std::unique_lock<std::mutex> g(_rxLock);
  bool read = false;
  for (;;) {
    if (queue->count() > 0) {
      // Packets for this channel come first; the reading goes to whoever waits next.
      if (read) handOver();
      return queue->dequeue();
    }
    if (mayRead && _rxConn && !_reading) {
      readOne(g);
      read = true;
      continue;
    }
    queue->_waiting = true;
    queue->_reads = mayRead;
    if (mayRead) _readyToRead.push_back(queue);
    queue->_ready.wait(g);
    queue->_waiting = false;
    if (mayRead) _readyToRead.erase(std::find(_readyToRead.begin(), _readyToRead.end(), queue));
  }
}

int Plexer::isAttached() {
  if (isLoopback()) {
    std::lock_guard<std::mutex> g(_threadMutex);
    return _recvThread != nullptr && _threads > 0 ? 1 : 0;
  }
  std::lock_guard<std::mutex> g(_connLock);
  return _connection && _connection->isOpen() ? 1 : 0;
}

bool Plexer::openedHere() {
  std::lock_guard<std::mutex> g(_connLock);
  return _connection && _connection->isOpen() && _opened;
}

bool Plexer::keepsCurrent(bool openedHere) const {
  if (!_connection || !_connection->isOpen()) return false;
  // Of two nodes the lower one opens the connection they keep: the higher one keeps one
  // the lower opened rather than its own, and the lower one keeps the connection it has
  // rather than one the higher opened.
  return openedHere ? _thisNode > _node && !_opened : _thisNode < _node;
}

int Plexer::attach(Connection* connection, CommPacket* greeting, bool keepLower) {
  {
    std::lock_guard<std::mutex> g(_connLock);
    if (keepLower && keepsCurrent(greeting != nullptr)) {
      delete connection;
      return 0;
    }
    if (greeting) {
      const int rc = connection->sendPacket(greeting);
      if (rc != 0) {
        delete connection;
        return rc;
      }
    }
    std::lock_guard<std::mutex> rx(_rxLock);
    Connection* old = _connection;
    _connection = connection;
    _opened = greeting != nullptr;
    _rxConn = connection;
    if (old) {
      // A reader destroys a connection it is reading from once it has left the read.
      if (old == _reading) {
        _readingReplaced = true;
        old->shutdown();
      } else {
        delete old;
      }
    }
    // Channels that waited without a connection may read now.
    handOver();
    _recvWake.notify_one();
  }
  std::lock_guard<std::mutex> g(_threadMutex);
  if (!_recvThread && !_stopping) {
    ++_threads;
    _recvThread = Thread::newThread(&Plexer::recvThread, this);
    if (!_recvThread->started()) --_threads;
  }
  return 0;
}

void Plexer::setConnection(Connection* connection) {
  if (isLoopback()) {
    delete connection;
    std::lock_guard<std::mutex> g(_threadMutex);
    if (!_recvThread && !_stopping) {
      ++_threads;
      _recvThread = Thread::newThread(&Plexer::loopbackThread, this);
      if (!_recvThread->started()) --_threads;
    }
    return;
  }
  if (connection) attach(connection, nullptr, false);
}

void Plexer::takePeerConnection(Connection* connection) { attach(connection, nullptr, true); }

int Plexer::connect() {
  if (isLoopback()) {
    setConnection(nullptr);
    return 0;
  }
  std::unique_ptr<Connection> c(Connection::newClient(_address));
  const int rc = c->connect();
  if (rc != 0) return rc;
  CommPacket* greeting = controlPacket(_thisNode);
  greeting->node(_thisNode);
  greeting->from(kPlexNoKey);
  greeting->to(kPlexNoKey);
  // Written before the connection is taken over, so that it is the first packet on it;
  // neither when the peer connected first and keeps its connection.
  return attach(c.release(), greeting, true);
}

void Plexer::sendThread(void* arg) {
  auto* self = static_cast<Plexer*>(arg);
  while (CommPacket* p = self->_sendQueue.dequeue()) {
    p->node(self->_thisNode);
    std::unique_lock<std::mutex> g(self->_connLock);
    if (!self->_connection || !self->_connection->isOpen()) {
      --self->_queued;
      g.unlock();
      p->swapChannels();
      p->error(kPlexNotAttached);
      self->enqueueRecvs(p);
      continue;
    }
    self->_connection->sendPacket(p);
    --self->_queued;
  }
  self->threadEnded();
}

void Plexer::recvThread(void* arg) {
  auto* self = static_cast<Plexer*>(arg);
  {
    std::unique_lock<std::mutex> g(self->_rxLock);
    // What the last look found: whether a reader was reading, and how many reads had
    // begun. The same twice means one state for a whole interval.
    bool wasReading = true;
    uint64_t taken = ~uint64_t{0};
    while (!self->_stopping) {
      if (!self->_rxConn) {
        self->_recvWake.wait(g);  // until a connection is attached
        taken = ~uint64_t{0};
        continue;
      }
      const bool reading = self->_reading != nullptr;
      const bool same = taken == self->_readsTaken && wasReading == reading;
      wasReading = reading;
      taken = self->_readsTaken;
      if (reading && same) {
        // One read has lasted an interval (a channel waits long for its answer): sleep
        // until it ends rather than look again and again.
        self->_recvAsleep = true;
        self->_recvWake.wait(g);
        self->_recvAsleep = false;
        taken = ~uint64_t{0};
        continue;
      }
      if (!reading && same) {
        // Nobody has read for an interval: read until a channel waits for the packets
        // read, then leave the reading to the channels again.
        while (!self->_stopping && self->_rxConn) {
          const bool toWaiting = self->readOne(g);
          bool needed = false;
          for (CommPacketQueue* q : self->_readyToRead) needed = needed || q->count() == 0;
          if (needed || toWaiting) break;
        }
        self->handOver();
        taken = ~uint64_t{0};
        continue;
      }
      self->_recvWake.wait_for(g, kUnreadCheck);
    }
  }
  self->threadEnded();
}

void Plexer::loopbackThread(void* arg) {
  auto* self = static_cast<Plexer*>(arg);
  while (CommPacket* p = self->_sendQueue.dequeue()) {
    p->reset();
    self->enqueueRecvs(p);
  }
  self->threadEnded();
}

// ---- VirtualConnection -------------------------------------------------------------------------

VirtualConnection::VirtualConnection(Plexer* plexer)
    : _plexer(plexer), _key(static_cast<int32_t>(kPlexListenerKey)), _to(static_cast<int32_t>(kPlexNoKey)) {
  _plexer->registerQueue(_key, &_recvQueue);
}

VirtualConnection::VirtualConnection(Plexer* plexer, long to)
    : _plexer(plexer), _key(static_cast<int32_t>(kPlexNoKey)), _to(static_cast<int32_t>(to)) {
  _key = static_cast<int32_t>(_plexer->registerNewQueue(&_recvQueue));
}

VirtualConnection::~VirtualConnection() {
  close();
  _plexer->unregisterQueue(_key);
}

int VirtualConnection::create() {
  if (_key != kPlexListenerKey) return kPlexNotListener;
  _isOpen = 1;
  return 0;
}

Connection* VirtualConnection::c_accept() {
  if (_key != kPlexListenerKey) return nullptr;
  CommPacket* request = _plexer->receiveOn(&_recvQueue, false);
  if (!request || request->code() == kPlexCloseNotice) {
    delete request;
    return nullptr;
  }
  const long from = request->from();
  delete request;
  auto* channel = new VirtualConnection(_plexer, from);
  channel->_isOpen = 1;
  channel->sendPacket(controlPacket(kPlexOpenReply));
  return channel;
}

int VirtualConnection::connect() {
  if (_key == kPlexListenerKey) return kPlexListenerConnect;
  sendPacket(controlPacket(kPlexOpenRequest));
  std::unique_ptr<CommPacket> reply(_plexer->receiveOn(&_recvQueue, true));
  // A request that came back (no listener channel, no connection) is no reply either.
  if (!reply || reply->code() == kPlexCloseNotice || reply->error() != 0) {
    _to = static_cast<int32_t>(kPlexNoKey);
    return kPlexClosedBeforeReply;
  }
  _to = static_cast<int32_t>(reply->from());
  _isOpen = 1;
  return 0;
}

void VirtualConnection::close() {
  if (_key == kPlexListenerKey) {
    // Wakes this listener's own accept; nothing goes to the peer.
    _plexer->deliverTo(&_recvQueue, controlPacket(kPlexCloseNotice));
    _isOpen = 0;
    return;
  }
  if (!_isOpen) return;
  _isOpen = 0;
  if (!_peerClosed) sendPacket(controlPacket(kPlexCloseNotice));
}

CommPacket* VirtualConnection::receivePacket() {
  if (_peerClosed) return nullptr;
  CommPacket* p = _plexer->receiveOn(&_recvQueue, true);
  if (p && p->code() == kPlexCloseNotice) {
    delete p;
    _peerClosed = true;
    return nullptr;
  }
  return p;
}

int VirtualConnection::sendPacket(CommPacket* packet) {
  if (!packet) return 0;
  packet->from(_key);
  packet->to(_to);
  return _plexer->sendPacket(packet);
}

int VirtualConnection::sendPackets(CommPacket* first, CommPacket* second) {
  sendPacket(first);
  sendPacket(second);
  return 0;
}

int VirtualConnection::sendPackets(const std::vector<CommPacket*>& packets) {
  for (CommPacket* p : packets) sendPacket(p);
  return 0;
}

transReturn VirtualConnection::doWrite(long, long* done, void*) {
  *done = 0;
  return trEof;
}

transReturn VirtualConnection::doRead(long, long* done, void*) {
  *done = 0;
  return trEof;
}
