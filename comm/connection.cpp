// connection.cpp: Connection (packet framing over read and write steps), the named-pipe
// transport on Unix-domain sockets and the TCP transport.
//
// Divided into: the listeners of this process; Connection; ConnectionNamedPipe;
// ConnectionSocket.
#include "connection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>

#include "kmxproc.h"
#include "pipe_path_int.h"

namespace {

// Read-ahead and gather buffer size: a request or reply of the SQL protocol fits.
constexpr uint32_t kBufferSize = 16384;
// The first storage block of a received payload. It comes from the heap like any request's
// buffer; the blocks after it, from this size on, are mapped apart from the heap (see
// receiveStarted).
constexpr uint32_t kFirstReceiveBlock = 65536;

// Backlog of a pipe listener: as many waiting clients as the system allows.
constexpr int kPipeBacklog = 4096;  // the system cuts it to its own limit
// Backlog of a TCP listener.
constexpr int kSocketBacklog = 10;

// The pipe listeners of this process by socket path, so that Connection::remove can stop
// one directly. An entry is removed before its connection goes away.
std::mutex& listenerMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, kmx::os::Socket*>& listeners() {
  static std::map<std::string, kmx::os::Socket*> m;
  return m;
}

// Whether a packet may go out at all: a payload over the limit is never written.
bool sendable(CommPacket& p) { return p.header().length <= kCommMaxPayload && !p.tooLarge(); }

// The packet's size on the wire.
size_t wireSize(CommPacket& p) { return kCommHeaderSize + p.header().length; }

// Puts the packet's wire image (header, then payload) at out, which holds wireSize(p)
// bytes; the size.
size_t gatherPacket(CommPacket& p, unsigned char* out) {
  CommHeader h = p.header();
  h.toBig();
  h.encode(out);
  size_t at = kCommHeaderSize;
  CommBlockListIter it(p.blocks());
  for (CommBlock* b = it.first(); b; b = it.next()) {
    std::memcpy(out + at, b->data(), b->used());
    at += b->used();
  }
  return at;
}

// The bytes that payloads still arriving may hold in this process (0: no bound), and
// what they hold now. A packet whose next block does not fit waits for room until its
// time limit; the bytes are given back once the packet has arrived or failed.
std::mutex gBudgetMutex;
std::condition_variable gBudgetFreed;
unsigned long gBudget = 0;
unsigned long gBudgetUsed = 0;

class BudgetHold {
 public:
  BudgetHold() = default;
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  ~BudgetHold() {
    if (_held == 0) return;
    std::lock_guard<std::mutex> g(gBudgetMutex);
    gBudgetUsed -= _held;
    gBudgetFreed.notify_all();
  }
  // Takes n more bytes, waiting until deadline (zero: without limit); false when there
  // was no room in time.
  bool take(unsigned long n, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> g(gBudgetMutex);
    while (gBudget != 0 && gBudgetUsed + n > gBudget) {
      if (deadline.time_since_epoch().count() == 0) {
        gBudgetFreed.wait(g);
      } else if (gBudgetFreed.wait_until(g, deadline) == std::cv_status::timeout) {
        if (gBudgetUsed + n > gBudget) return false;
      }
    }
    gBudgetUsed += n;
    _held += n;
    return true;
  }

 private:
  unsigned long _held = 0;
};

bool splitHostService(const IString& name, IString* host, IString* service) {
  size_t colon = name.indexOf(':');
  if (colon == IString::npos) return false;
  *host = name.subString(0, colon);
  *service = name.subString(colon + 1);
  return true;
}

}  // namespace

// ---- Connection ---------------------------------------------------------------------------

Connection* Connection::newServer(const IString& name) {
  IString host, service;
  if (splitHostService(name, &host, &service)) return new ConnectionSocket(host, service);
  return new ConnectionNamedPipe(name, 1);
}

Connection* Connection::newClient(const IString& name) {
  IString host, service;
  if (splitHostService(name, &host, &service)) return new ConnectionSocket(host, service);
  return new ConnectionNamedPipe(name, 0);
}

void Connection::remove(const IString& name) {
  IString host, service;
  if (splitHostService(name, &host, &service)) {
    ConnectionSocket::doRemove(host, service);
  } else {
    ConnectionNamedPipe::doRemove(name);
  }
}

int Connection::exists(const IString& name) {
  IString host, service;
  if (splitHostService(name, &host, &service)) return ConnectionSocket::doExists(host, service);
  return ConnectionNamedPipe::doExists(name);
}

Connection::~Connection() = default;

void Connection::shutdown() { _isOpen = 0; }

int Connection::write(long* count, void* data) {
  unsigned char* p = static_cast<unsigned char*>(data);
  while (*count > 0) {
    long done = 0;
    switch (doWrite(*count, &done, p)) {
      case trGood:
        *count -= done;
        p += done;
        break;
      case trEof:
        shutdown();  // a reader may be using the descriptor: it stays until close()
        return 0;
      case trError:
        return 0;
    }
  }
  return 1;
}

int Connection::read(long* count, void* buffer) {
  const long want = *count;
  unsigned char* p = static_cast<unsigned char*>(buffer);
  *count = 0;
  while (*count < want) {
    if (_aheadPos < _aheadEnd) {
      long k = std::min<long>(want - *count, _aheadEnd - _aheadPos);
      std::memcpy(p + *count, _ahead.get() + _aheadPos, static_cast<size_t>(k));
      _aheadPos += static_cast<uint32_t>(k);
      *count += k;
      continue;
    }
    const long rest = want - *count;
    long done = 0;
    transReturn r;
    if (rest >= static_cast<long>(kBufferSize)) {
      r = doRead(rest, &done, p + *count);  // large: straight into the caller's buffer
      if (r == trGood) *count += done;
    } else {
      if (!_ahead) _ahead.reset(new unsigned char[kBufferSize]);
      r = doRead(kBufferSize, &done, _ahead.get());
      if (r == trGood) {
        _aheadPos = 0;
        _aheadEnd = static_cast<uint32_t>(done);
      }
    }
    if (r == trEof) {
      shutdown();  // a writer may be using the descriptor: it stays until close()
      return 0;
    }
    if (r == trError) return 0;
  }
  return 1;
}

std::atomic<long> Connection::sPacketTimeLimit{0};

void Connection::setPacketTimeLimit(long millis) noexcept { sPacketTimeLimit = millis > 0 ? millis : 0; }

void Connection::setReceiveBudget(unsigned long bytes) noexcept {
  // One packet of the largest size always fits.
  const unsigned long least = static_cast<unsigned long>(kCommMaxPayload) + 2UL * kFirstReceiveBlock;
  std::lock_guard<std::mutex> g(gBudgetMutex);
  gBudget = bytes == 0 ? 0 : std::max(bytes, least);
  gBudgetFreed.notify_all();
}

long Connection::packetTimeLimit() noexcept { return sPacketTimeLimit; }

long Connection::millisLeft() const noexcept {
  if (_deadline.time_since_epoch().count() == 0) return -1;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(_deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<long>(left.count()) : 0;
}

int Connection::awaitBytes() {
  if (_aheadPos < _aheadEnd) return 1;
  if (!_ahead) _ahead.reset(new unsigned char[kBufferSize]);
  long done = 0;
  transReturn r = doRead(kBufferSize, &done, _ahead.get());
  if (r == trGood) {
    _aheadPos = 0;
    _aheadEnd = static_cast<uint32_t>(done);
    return 1;
  }
  if (r == trEof) shutdown();
  return 0;
}

CommPacket* Connection::receivePacket() {
  // A client may wait as long as it likes between packets; once a packet has begun to
  // arrive, the whole of it must come within the time limit.
  _deadline = {};
  if (!awaitBytes()) return nullptr;
  if (const long limit = sPacketTimeLimit; limit > 0)
    _deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
  std::unique_ptr<CommPacket> packet = receiveStarted();
  _deadline = {};
  return packet.release();
}

std::unique_ptr<CommPacket> Connection::receiveStarted() {
  unsigned char wire[kCommHeaderSize];
  long n = kCommHeaderSize;
  if (!read(&n, wire)) {
    shutdown();
    return nullptr;
  }
  CommHeader h = CommHeader::decode(wire);
  h.fromBig();
  if (h.length > kCommMaxPayload) {
    // The stream cannot be trusted past a header like this: drop the peer.
    shutdown();
    return nullptr;
  }
  // The payload's storage grows as its bytes arrive, each new block as large as what has
  // come so far: a peer that announces a large payload and sends little of it makes this
  // process hold only about what it sent.
  CommHeader first = h;
  first.length = std::min<uint32_t>(h.length, kFirstReceiveBlock);
  BudgetHold budget;
  if (h.length > 0 && !budget.take(std::max<uint32_t>(first.length, kCommBlockSize), _deadline)) {
    shutdown();
    return nullptr;
  }
  std::unique_ptr<CommPacket> packet(new CommPacket(first));
  uint32_t left = h.length;
  while (left > 0) {
    CommBlock* b = packet->_end;
    if (b->remaining() == 0) {
      const uint32_t size =
          std::min<uint32_t>(left, std::max<uint32_t>(kFirstReceiveBlock, packet->_header.length));
      if (!budget.take(size, _deadline)) {
        shutdown();  // no room for its bytes within its time
        return nullptr;
      }
      // A large payload's storage past its first block is mapped apart from the heap:
      // when the packet is dropped or done with, those bytes go back to the system at
      // once, while the allocator's own threshold stays where request-sized buffers (a
      // parameter value, a row) are reused from the heap.
      b = packet->appendBlock(size, size >= kFirstReceiveBlock);
    }
    n = static_cast<long>(std::min<uint32_t>(left, b->remaining()));
    if (!read(&n, b->end())) {
      // A payload cut short is no request: it is not handed on half-read.
      shutdown();
      return nullptr;
    }
    packet->bumpTotal(n);
    left -= static_cast<uint32_t>(n);
  }
  return packet;
}

unsigned char* Connection::gatherBuffer() {
  if (!_gather) _gather.reset(new unsigned char[kBufferSize]);
  return _gather.get();
}

int Connection::sendPacket(CommPacket* packet) {
  if (!packet) return 0;
  std::unique_ptr<CommPacket> owned(packet);  // deleted whatever happens below
  if (!sendable(*packet)) return kConnHeaderNotWritten;
  const long total = static_cast<long>(wireSize(*packet));
  if (total <= static_cast<long>(kBufferSize)) {
    // Header and payload in one write step: one system call per small packet.
    unsigned char* g = gatherBuffer();
    gatherPacket(*packet, g);
    long left = total;
    if (write(&left, g)) return 0;
    return total - left < static_cast<long>(kCommHeaderSize) ? kConnHeaderNotWritten : kConnPayloadNotWritten;
  }
  CommHeader h = packet->header();
  h.toBig();
  unsigned char wire[kCommHeaderSize];
  h.encode(wire);
  long left = kCommHeaderSize;
  if (!write(&left, wire)) return kConnHeaderNotWritten;
  CommBlockListIter it(packet->blocks());
  for (CommBlock* b = it.first(); b; b = it.next()) {
    left = b->used();
    if (left > 0 && !write(&left, b->data())) return kConnPayloadNotWritten;
  }
  return 0;
}

int Connection::sendPackets(CommPacket* first, CommPacket* second) {
  std::vector<CommPacket*> packets;
  for (CommPacket* p : {first, second})
    if (p) packets.push_back(p);
  return sendPackets(packets);
}

int Connection::sendPackets(const std::vector<CommPacket*>& packets) {
  std::vector<std::unique_ptr<CommPacket>> owned;  // deleted whatever happens below
  size_t total = 0;
  bool gather = packets.size() > 1;
  for (CommPacket* p : packets) {
    if (!p) continue;
    owned.emplace_back(p);
    gather = gather && sendable(*p);
    if (gather) total += wireSize(*p);
  }
  if (!gather || total > kBufferSize) {
    int first = 0;
    for (auto& p : owned) {
      const int r = sendPacket(p.release());
      if (first == 0) first = r;
    }
    return first;
  }
  unsigned char* g = gatherBuffer();
  std::vector<size_t> ends;
  size_t at = 0;
  for (auto& p : owned) ends.push_back(at += gatherPacket(*p, g + at));
  long left = static_cast<long>(total);
  if (write(&left, g)) return 0;
  // As separate sendPacket calls would report it: the first packet cut short.
  const size_t done = total - static_cast<size_t>(left);
  size_t start = 0;
  for (size_t end : ends) {
    if (done < end) return done - start < kCommHeaderSize ? kConnHeaderNotWritten : kConnPayloadNotWritten;
    start = end;
  }
  return kConnPayloadNotWritten;
}

int Connection::send(long code) { return sendPacket(new CommPacket(code, kCommBlockSize)); }

int Connection::send(long code, const IString& s) {
  CommPacket* p = new CommPacket(code, kCommBlockSize);
  p->add(s);
  return sendPacket(p);
}

int Connection::send(long code, long n, const void* bytes) {
  CommPacket* p = new CommPacket(code, kCommBlockSize);
  p->add(n, bytes);
  return sendPacket(p);
}

// ---- ConnectionNamedPipe ------------------------------------------------------------------

ConnectionNamedPipe::ConnectionNamedPipe(const IString& name, int server)
    : _name(kmx::comm::pipeDisplayName(name)), _server(server ? 1 : 0) {
  kmx::comm::PipeLocation loc;
  if (kmx::comm::pipeLocation(name, &loc)) {
    _path = loc.path;
    _instanceDir = loc.instanceDir;
    _lockPath = loc.lockPath;
  }
}

ConnectionNamedPipe::ConnectionNamedPipe(const ConnectionNamedPipe& listener, kmx::os::Socket accepted)
    : _name(listener._name), _server(1), _handle(std::move(accepted)), _path(listener._path) {
  _isOpen = 1;
}

ConnectionNamedPipe::~ConnectionNamedPipe() {
  if (_listening) {
    std::lock_guard<std::mutex> g(listenerMutex());
    auto it = listeners().find(_path);
    if (it != listeners().end() && it->second == &_handle) listeners().erase(it);
  }
  close();
}

int ConnectionNamedPipe::create() {
  if (_listening && !_stopped) return 0;
  if (!_server || _stopped || _path.empty()) return kConnCreateOrConnect;
  int err = 0;
  kmx::comm::PipeLocation loc;
  loc.instanceDir = _instanceDir;
  loc.path = _path;
  loc.lockPath = _lockPath;
  std::string why;
  if (kmx::comm::preparePipeDirectories(loc, &err, &why) != 0) {
    // Said once here, so that every server shows why it does not listen.
    if (why.empty()) why = std::string("the pipe directories cannot be made: ") + std::strerror(err);
    std::cerr << "pipe " << _name.str() << ": " << why << std::endl;
    _refusal = why;
    return kConnCreateOrConnect;
  }
  // The lock decides between servers starting at the same time; the socket check in
  // unixListen between this one and a server that holds no lock (or died holding one).
  kmx::os::Socket lock = kmx::os::lockName(_lockPath, &err);
  if (!lock.valid()) return kConnCreateOrConnect;
  kmx::os::SocketFileId id;
  kmx::os::Socket s = kmx::os::unixListen(_path, kPipeBacklog, kmx::comm::kSocketMode, &err, &id);
  if (!s.valid()) return kConnCreateOrConnect;
  std::lock_guard<std::mutex> closing(_closeMutex);
  if (_stopped) {
    // Closed while it was being created: it must not start listening now.
    kmx::os::unixUnlinkIfSame(_path, id);
    return kConnCreateOrConnect;
  }
  std::lock_guard<std::mutex> g(listenerMutex());
  _owner = kmx::comm::pipeInstanceOwner();
  _lock = std::move(lock);
  _fileId = id;
  _handle = std::move(s);
  _listening = true;
  listeners()[_path] = &_handle;
  return 0;
}

Connection* ConnectionNamedPipe::c_accept() {
  if (!_listening || _stopped) return nullptr;
  for (;;) {
    int err = 0;
    kmx::os::Socket a = kmx::os::acceptOn(_handle, &err);
    if (!a.valid() || _stopped) return nullptr;
    // Only root, this server's account and the instance's owner are served; anyone else
    // who reached the socket is closed before a byte is read.
    std::string why;
    if (kmx::os::checkPeerAccount(a, _owner, nullptr, &why) == 0)
      return new ConnectionNamedPipe(*this, std::move(a));
    std::cerr << "pipe " << _name.str() << ": client refused: " << why << std::endl;
  }
}

bool ConnectionNamedPipe::peerCredentials(kmx::os::PeerCredentials* out) const {
  int err = 0;
  return _handle.valid() && kmx::os::peerCredentials(_handle, out, &err) == 0;
}

int ConnectionNamedPipe::connect() {
  if (_path.empty()) return kConnCannotOpen;
  int err = 0;
  kmx::os::Socket s = kmx::os::unixConnect(_path, &err);
  _connectErrno = s.valid() ? 0 : err;
  if (!s.valid()) return kConnCannotOpen;
  // Nothing is sent to a server that another account put at the pipe's name.
  std::string why;
  if (kmx::os::checkPeerAccount(s, kmx::comm::pipeInstanceOwner(), nullptr, &why) != 0) {
    std::cerr << "pipe " << _name.str() << ": server refused: " << why << std::endl;
    _refusal = why;
    return kConnCannotOpen;
  }
  _handle = std::move(s);
  discardReadAhead();
  _isOpen = 1;
  return 0;
}

void ConnectionNamedPipe::close() {
  std::lock_guard<std::mutex> g(_closeMutex);
  // A closed server end never listens again, also when it is closed before create().
  bool wasStopped = _stopped.exchange(true);
  if (_listening) {
    if (wasStopped) return;
    // Wake the accept thread; the descriptor itself stays until destruction, so that the
    // accept thread can never reach a reused descriptor number.
    _handle.shutdownBoth();
    kmx::os::unixUnlinkIfSame(_path, _fileId);
    _lock.reset();
  } else {
    _handle.reset();
  }
  _isOpen = 0;
}

void ConnectionNamedPipe::shutdown() {
  std::lock_guard<std::mutex> g(_closeMutex);
  if (_handle.valid()) _handle.shutdownBoth();
  _isOpen = 0;
}

transReturn ConnectionNamedPipe::doWrite(long len, long* done, void* data) {
  *done = 0;
  int err = 0;
  ssize_t k = kmx::os::sendSome(_handle, data, static_cast<size_t>(len), &err);
  if (k <= 0) return trError;  // a pipe write never reports the peer's end
  *done = k;
  return trGood;
}

transReturn ConnectionNamedPipe::doRead(long len, long* done, void* buffer) {
  *done = 0;
  int err = 0;
  if (const long left = millisLeft(); left >= 0 && kmx::os::waitReadable(_handle, left, &err) != 1)
    return trError;  // the packet did not come within its time limit
  ssize_t k = kmx::os::recvSome(_handle, buffer, static_cast<size_t>(len), &err);
  if (k == 0) return trEof;
  if (k < 0) return err == ECONNRESET || err == EPIPE ? trEof : trError;
  *done = k;
  return trGood;
}

void ConnectionNamedPipe::doRemove(const IString& name) {
  kmx::comm::PipeLocation loc;
  if (!kmx::comm::pipeLocation(name, &loc)) return;
  {
    std::lock_guard<std::mutex> g(listenerMutex());
    auto it = listeners().find(loc.path);
    if (it != listeners().end()) {
      it->second->shutdownBoth();
      return;
    }
  }
  kmx::os::unixProbe(loc.path);
}

int ConnectionNamedPipe::doExists(const IString& name) {
  kmx::comm::PipeLocation loc;
  if (!kmx::comm::pipeLocation(name, &loc)) return 0;
  return kmx::os::unixProbe(loc.path) == kmx::os::Probe::answers ? 1 : 0;
}

// ---- ConnectionSocket ---------------------------------------------------------------------

ConnectionSocket::ConnectionSocket(const IString& host, const IString& service)
    : _port(service.asLong()), _machine(host) {
  _bestInitializeSocks();
  if (_port == 0) _port = _bestGetService(service.c_str(), "tcp");
}

ConnectionSocket::ConnectionSocket(kmx::os::Socket accepted)
    : _socket(std::move(accepted)), _port(-1), _machine(MachNone) {
  _bestInitializeSocks();
  _isOpen = 1;
}

ConnectionSocket::~ConnectionSocket() { close(); }

int ConnectionSocket::create() {
  if (_listening && !_stopped) return 0;
  if (_stopped) return kConnBind;
  int err = 0;
  kmx::os::Socket s = kmx::os::tcpSocket(&err);
  if (!s.valid()) return kConnServerSocket;
  if (kmx::os::setReuseAddress(s, &err) != 0) return kConnReuseAddress;
  // A host that does not resolve must not leave the server on some port of every address.
  if (_machine == MachNone || _port < 0 || _port > 65535) return kConnBind;
  if (kmx::os::bindIPv4(s, static_cast<uint32_t>(_machine.id()), static_cast<uint16_t>(_port), &err) != 0)
    return kConnBind;
  if (kmx::os::listenOn(s, kSocketBacklog, &err) != 0) return kConnBind;
  std::lock_guard<std::mutex> g(_closeMutex);
  if (_stopped) return kConnBind;  // closed while it was being created
  _port = kmx::os::localPort(s);
  _socket = std::move(s);
  _listening = true;
  return 0;
}

Connection* ConnectionSocket::c_accept() {
  if (!_listening || _stopped) return nullptr;
  int err = 0;
  kmx::os::Socket a = kmx::os::acceptOn(_socket, &err);
  if (!a.valid() || _stopped) return nullptr;
  return new ConnectionSocket(std::move(a));
}

int ConnectionSocket::connect() {
  int err = 0;
  kmx::os::Socket s = kmx::os::tcpSocket(&err);
  if (!s.valid()) return kConnClientSocket;
  if (_machine == MachNone || _port <= 0 || _port > 65535) return kConnCreateOrConnect;
  if (kmx::os::connectIPv4(s, static_cast<uint32_t>(_machine.id()), static_cast<uint16_t>(_port), &err) != 0)
    return kConnCreateOrConnect;
  _socket = std::move(s);
  discardReadAhead();
  _isOpen = 1;
  return 0;
}

void ConnectionSocket::close() {
  std::lock_guard<std::mutex> g(_closeMutex);
  bool wasStopped = _stopped.exchange(true);  // a closed end never listens again
  if (_listening) {
    if (wasStopped) return;
    _socket.shutdownBoth();  // wakes the accept thread; the descriptor goes at destruction
  } else {
    _socket.reset();
  }
  _isOpen = 0;
}

void ConnectionSocket::shutdown() {
  std::lock_guard<std::mutex> g(_closeMutex);
  if (_socket.valid()) _socket.shutdownBoth();
  _isOpen = 0;
}

bool ConnectionSocket::waitReadable(long millis) {
  int err = 0;
  return kmx::os::waitReadable(_socket, millis, &err) == 1;
}

bool ConnectionSocket::peerAddress(uint32_t* address) const { return kmx::os::peerIPv4(_socket, address); }

transReturn ConnectionSocket::doWrite(long len, long* done, void* data) {
  *done = 0;
  int err = 0;
  ssize_t k = kmx::os::sendSome(_socket, data, static_cast<size_t>(len), &err);
  if (k > 0) {
    *done = k;
    return trGood;
  }
  return k == 0 || err == ECONNRESET || err == EPIPE ? trEof : trError;
}

transReturn ConnectionSocket::doRead(long len, long* done, void* buffer) {
  *done = 0;
  int err = 0;
  if (const long left = millisLeft(); left >= 0 && kmx::os::waitReadable(_socket, left, &err) != 1)
    return trError;  // the packet did not come within its time limit
  ssize_t k = kmx::os::recvSome(_socket, buffer, static_cast<size_t>(len), &err);
  if (k > 0) {
    *done = k;
    return trGood;
  }
  return k == 0 || err == ECONNRESET ? trEof : trError;
}

void ConnectionSocket::doRemove(const IString&, const IString&) {}

int ConnectionSocket::doExists(const IString&, const IString&) { return 0; }
