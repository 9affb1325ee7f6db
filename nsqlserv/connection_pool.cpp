// connection_pool.cpp: the request server's pools of read-only and updatable database
// connections (ConnectionPool) and the program's services on them.
//
// published: the updatable pool's old trace lines ("Number of  upDateableConnections = ",
// " Out of Updateable Connections") are the server's published output, spelling and
// blanks included: kept as they are, not models for new lines.
#include <algorithm>
#include <iostream>

#include "kmxsrv_int.h"
#include "server_trace.h"

namespace kmx::srv {

void ConnectionPool::configure(long max, long min, long waitSeconds, long idleSeconds) {
  std::lock_guard<std::mutex> g(_mutex);
  _max = max;
  _min = min;
  _waitSeconds = waitSeconds;
  _idleSeconds = idleSeconds;
}

std::unique_ptr<DBConnection> ConnectionPool::open() {
  auto& s = state();
  if (updatable())
    KmxTrace::theTrace() << " Out of Updateable Connections; opening one" << kendl;
  else
    KmxTrace::theTrace() << "opening a read-only connection" << kendl;
  auto c = std::make_unique<DBConnection>(s.connectName, s.instanceName, _kind);
  if (c->rc() != 0) {
    KmxTrace::theTrace() << "New DBConnection failed." << kendl;
    return nullptr;
  }
  return c;
}

DBConnection* ConnectionPool::leastUsed() {
  auto best = std::min_element(_inUse.begin(), _inUse.end(),
                               [](const auto& a, const auto& b) { return a.second.users < b.second.users; });
  return best == _inUse.end() ? nullptr : best->first;
}

DBConnection* ConnectionPool::take() {
  std::unique_lock<std::mutex> g(_mutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(_waitSeconds);
  for (;;) {
    if (!_idle.empty()) {
      std::unique_ptr<DBConnection> c = std::move(_idle.back().connection);
      _idle.pop_back();
      DBConnection* raw = c.get();
      _inUse[raw] = InUse{std::move(c), 1};
      ++_users;
      return raw;
    }
    // A connection coming back is idle within one request to the database: it is waited for
    // (within the wait time) rather than another opened or shared.
    const bool comingBack = _comingBack > 0 && std::chrono::steady_clock::now() < deadline;
    if (!comingBack && _open < _max) {
      ++_open;  // the slot is this client's while the connection opens
      g.unlock();
      std::unique_ptr<DBConnection> c = open();
      g.lock();
      if (!c) {
        --_open;
        _freed.notify_one();
        return nullptr;
      }
      DBConnection* raw = c.get();
      _inUse[raw] = InUse{std::move(c), 1};
      ++_users;
      return raw;
    }
    if (!updatable() && !comingBack) {
      // At the cap a reader shares: read-only connections are built for several users. A
      // shared one puts its session back before every statement, so that no reader's statement
      // leaves anything in it for the others, whatever its spelling.
      if (DBConnection* c = leastUsed()) {
        ++_inUse[c].users;
        ++_users;
        g.unlock();
        if (!c->resetBeforeEachStatement(true))
          KmxTrace::theTrace() << "a shared read-only connection cannot reset its session per statement"
                               << kendl;
        return c;
      }
    }
    if (_freed.wait_until(g, deadline) == std::cv_status::timeout && _idle.empty() && _open >= _max &&
        (updatable() || _inUse.empty())) {
      const long wait = _waitSeconds, max = _max;
      g.unlock();
      KmxTrace::theTrace() << "no " << (updatable() ? "updatable" : "read-only")
                           << " connection came free within " << wait << " seconds (all " << max << " in use)"
                           << kendl;
      std::cerr << "kmxsrv: no " << (updatable() ? "updatable" : "read-only")
                << " connection came free within " << wait << " seconds: all " << max
                << " (KMXSRV_POOLMAX) are in use" << std::endl;
      return nullptr;
    }
  }
}

long ConnectionPool::give(DBConnection* c, ConnectionComingBack* back) {
  std::unique_lock<std::mutex> g(_mutex);
  auto it = _inUse.find(c);
  if (it == _inUse.end()) return 0;
  --_users;
  if (--it->second.users > 0) return it->second.users;
  // The last user left: out of reach of other clients while its session is reset.
  std::unique_ptr<DBConnection> owned = std::move(it->second.connection);
  _inUse.erase(it);
  ++_comingBack;
  // Counted with the idle ones: a client that comes now gets it as soon as it is reset.
  const long n = static_cast<long>(_idle.size()) + _comingBack;
  g.unlock();
  if (updatable()) KmxTrace::theTrace() << "Number of  upDateableConnections = " << n << kendl;
  ConnectionComingBack coming(this, std::move(owned));
  if (back) *back = std::move(coming);
  return 0;  // without back, coming resets it now
}

void ConnectionPool::cameBack(std::unique_ptr<DBConnection> owned) {
  // The next client gets the session as it was opened, whatever this one changed in it.
  const bool clean = owned->resetSession() && owned->resetBeforeEachStatement(false);
  std::unique_lock<std::mutex> g(_mutex);
  --_comingBack;
  if (clean) {
    _idle.push_back({std::move(owned), std::chrono::steady_clock::now()});
    _freed.notify_one();
    return;
  }
  --_open;
  _freed.notify_one();
  g.unlock();
  KmxTrace::theTrace() << (updatable() ? "an updatable" : "a read-only")
                       << " connection could not be reset and was closed" << kendl;
  DBConnection::sessionLost();
}  // owned closes a connection that could not be reset, outside the lock

ConnectionComingBack& ConnectionComingBack::operator=(ConnectionComingBack&& o) noexcept {
  if (this != &o) {
    finish();
    _pool = o._pool;
    _connection = std::move(o._connection);
    o._pool = nullptr;
  }
  return *this;
}

void ConnectionComingBack::finish() {
  if (!_pool || !_connection) return;
  ConnectionPool* pool = _pool;
  _pool = nullptr;
  pool->cameBack(std::move(_connection));
}

void ConnectionPool::shrink() {
  std::vector<std::unique_ptr<DBConnection>> closing;
  {
    std::lock_guard<std::mutex> g(_mutex);
    const auto limit = std::chrono::steady_clock::now() - std::chrono::seconds(_idleSeconds);
    while (!_idle.empty() && _open > _min && _idle.front().since <= limit) {
      closing.push_back(std::move(_idle.front().connection));
      _idle.erase(_idle.begin());
      --_open;
    }
  }
  if (!closing.empty())
    KmxTrace::theTrace() << "closing " << static_cast<long>(closing.size()) << " idle "
                         << (updatable() ? "updatable" : "read-only") << " connections" << kendl;
}  // closing closes them outside the lock

void ConnectionPool::closeIdle() {
  KmxTrace& t = KmxTrace::theTrace();
  std::lock_guard<std::mutex> g(_mutex);
  for (const Idle& i : _idle)
    t << "Deleting Connection with SQLHDBC number "
      << static_cast<long>(i.connection->getDatabaseConnectionHandle()) << kendl;
  _idle.clear();
  for (const auto& u : _inUse)
    t << "Connection with SQLHDBC number " << static_cast<long>(u.first->getDatabaseConnectionHandle())
      << " is still in use; it ends with the process" << kendl;
}

DBConnection* getAnUpDateableConnection() { return state().updatablePool.take(); }

void addAnUpDateableConnection(DBConnection* c, ConnectionComingBack* back) {
  // The reset rolls the work back in the same request to the database.
  state().updatablePool.give(c, back);
}

DBConnection* getAReadOnlyConnection() { return state().readOnlyPool.take(); }

long releaseAReadOnlyConnection(DBConnection* c, long* usersOfC, ConnectionComingBack* back) {
  auto& pool = state().readOnlyPool;
  const long left = pool.give(c, back);
  if (usersOfC) *usersOfC = left;
  return pool.users();
}

}  // namespace kmx::srv
