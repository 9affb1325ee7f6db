// endpoint.cpp: Communication, CommClient, CommHandler, CommServer and CommServerThread.
#include "endpoint.h"

#include <memory>
#include <vector>

// ---- Communication ------------------------------------------------------------------------

Communication::~Communication() { setConnection(nullptr); }

void Communication::close() {
  // Also a connection whose peer went: a reader or writer that met the end only shut it down
  // and left its descriptor for the owner to close (closing again changes nothing).
  if (theConnection) theConnection->close();
}

void Communication::setConnection(Connection* connection) {
  if (theConnection) {
    close();
    delete theConnection;
  }
  theConnection = connection;
}

void Communication::setDone() noexcept {
  if (theConnection) theConnection->setDone();
}

CommPacket* Communication::receive() { return theConnection ? theConnection->receive() : nullptr; }

int Communication::send(CommPacket* packet) { return theConnection ? theConnection->send(packet) : -1; }

int Communication::send(CommPacket* first, CommPacket* second) {
  return theConnection ? theConnection->send(first, second) : -1;
}

int Communication::send(const std::vector<CommPacket*>& packets) {
  return theConnection ? theConnection->send(packets) : -1;
}

int Communication::send(long code) { return theConnection ? theConnection->send(code) : -1; }

int Communication::send(long code, const IString& s) {
  return theConnection ? theConnection->send(code, s) : -1;
}

int Communication::send(long code, long n, const void* bytes) {
  return theConnection ? theConnection->send(code, n, bytes) : -1;
}

// ---- CommClient ---------------------------------------------------------------------------

CommClient::~CommClient() = default;

int CommClient::connect() { return theConnection ? theConnection->connect() : -1; }

// ---- CommHandler --------------------------------------------------------------------------

CommHandler::~CommHandler() {
  // The record only; the thread (possibly this very one) runs on.
  delete _thread;
}

int CommHandler::handle(CommPacket*) { return 1; }

void CommHandler::process() {
  while (CommPacket* p = receive()) {
    std::unique_ptr<CommPacket> owned(p);  // also deleted when handle() throws
    if (!handle(p)) owned.release();       // the handler keeps it
  }
}

void CommHandler::runThread(void* handler) {
  CommHandler* self = static_cast<CommHandler*>(handler);
  // Wait until startThread has stored the thread record, so that deleting the handler
  // below cannot meet that store.
  { std::lock_guard<std::mutex> g(self->_startMutex); }
  try {
    self->process();
  } catch (...) {
    // A handler that fails still ends: its client sees the connection close.
  }
  delete self;
}

void CommHandler::startThread() {
  bool failed = false;
  {
    std::lock_guard<std::mutex> g(_startMutex);
    if (_thread) return;
    _thread = Thread::newThread(runThread, this);
    failed = !_thread->started();
  }
  if (failed) delete this;
}

// ---- CommServer ---------------------------------------------------------------------------

std::atomic<uint32_t> CommServer::_counter{0};

CommServer::~CommServer() {
  std::vector<CommServerThread*> records;
  KmxMapCursor c(_threads);
  for (bool ok = c.setToFirst(); ok; ok = c.setToNext())
    records.push_back(static_cast<CommServerThread*>(c.element()));
  for (CommServerThread* r : records) r->close();
  for (CommServerThread* r : records) {
    r->waitForEnd();
    delete r;
  }
  _threads.removeAll();
  // No accept thread runs any more: what is still queued was never taken.
  while (_queue.count() > 0) delete static_cast<CommHandler*>(_queue.dequeue());
}

CommHandler* CommServer::c_accept() {
  CommHandler* h = static_cast<CommHandler*>(_queue.dequeue());
  if (!h) _queue.enqueue(nullptr);  // keep the closed mark for every later caller
  return h;
}

unsigned long CommServer::add(Connection* listener) {
  unsigned long number = _counter++;
  CommServerThread* r = new CommServerThread(this, listener);
  _threads.add(static_cast<long>(number), r);
  r->startThread();
  return number;
}

unsigned long CommServer::add(const IString& name) { return add(Connection::newServer(name)); }

void CommServer::remove(unsigned long number) {
  CommServerThread* r =
      static_cast<CommServerThread*>(_threads.removeElementWithKey(static_cast<long>(number)));
  if (!r) return;
  r->close();
  r->waitForEnd();
  delete r;
}

void CommServer::queueHandler(CommHandler* handler) { _queue.enqueue(handler); }

void CommServer::close() {
  KmxMapCursor c(_threads);
  for (bool ok = c.setToFirst(); ok; ok = c.setToNext()) static_cast<CommServerThread*>(c.element())->close();
  // Once close() returns no accept thread calls newHandler any more, so a derived server
  // may be torn down right after it.
  for (bool ok = c.setToFirst(); ok; ok = c.setToNext())
    static_cast<CommServerThread*>(c.element())->waitForEnd();
  if (!_closed.exchange(true)) _queue.enqueue(nullptr);
}

// ---- CommServerThread ---------------------------------------------------------------------

CommServerThread::~CommServerThread() {
  delete _connection;
  delete _thread;
}

void CommServerThread::startThread() {
  std::lock_guard<std::mutex> g(_mutex);
  if (_thread) return;
  _running = true;
  _thread = Thread::newThread(threadFunc, this);
  if (!_thread->started()) _running = false;
}

void CommServerThread::acceptThread() {
  Connection* listener;
  {
    std::lock_guard<std::mutex> g(_mutex);
    listener = _connection;
  }
  // Only this thread deletes the listener, so it stays valid here.
  if (!listener) return;
  if (!listener->isOpen()) listener->create();
  while (Connection* c = listener->c_accept()) {
    CommHandler* h = nullptr;
    try {
      h = _server->newHandler(c);
    } catch (...) {
      h = nullptr;
    }
    if (!h) {
      c->close();
      delete c;
      continue;
    }
    _server->queueHandler(h);
  }
}

void CommServerThread::threadFunc(void* record) {
  CommServerThread* self = static_cast<CommServerThread*>(record);
  self->acceptThread();
  std::lock_guard<std::mutex> g(self->_mutex);
  delete self->_connection;
  self->_connection = nullptr;
  self->_running = false;
  // Notified under the mutex: the waiter cannot destroy the record before this thread has
  // let go of the mutex, and this thread touches nothing of the record after that.
  self->_ended.notify_all();
}

void CommServerThread::close() {
  std::lock_guard<std::mutex> g(_mutex);
  if (_connection) _connection->close();
}

void CommServerThread::waitForEnd() {
  std::unique_lock<std::mutex> g(_mutex);
  _ended.wait(g, [this] { return !_running; });
}
