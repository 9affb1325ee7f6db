// semaphore.cpp: LockSemaphore, ResourceSemaphore, LockedQueue and LockedCounter on POSIX
// threads mutexes and condition variables.
#include "semaphore.h"

#include <algorithm>
#include <climits>

namespace {

void initRecursive(pthread_mutex_t* m) noexcept {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
}

}  // namespace

// ---- LockSemaphore ------------------------------------------------------------------------

LockSemaphore::LockSemaphore() noexcept { initRecursive(&_data); }

LockSemaphore::~LockSemaphore() { pthread_mutex_destroy(&_data); }

void LockSemaphore::lock() noexcept {
  pthread_mutex_lock(&_data);
  ++_depth;
  _owner.store(static_cast<unsigned long>(pthread_self()));
  _isLocked = 1;
}

void LockSemaphore::unlock() noexcept {
  // Only the holder may unlock; for any other thread this does nothing.
  if (_owner.load() != static_cast<unsigned long>(pthread_self())) return;
  if (--_depth == 0) {
    _owner.store(0);
    _isLocked = 0;
  }
  pthread_mutex_unlock(&_data);
}

// ---- ResourceSemaphore --------------------------------------------------------------------

ResourceSemaphore::ResourceSemaphore(long initial, long maximum) noexcept {
  initial = std::clamp<long>(initial, 0, INT32_MAX);
  maximum = std::clamp<long>(maximum, std::max<long>(initial, 1), INT32_MAX);
  _available = static_cast<int32_t>(initial);
  _maximum = static_cast<int32_t>(maximum);
  pthread_cond_init(&_cond, nullptr);
  initRecursive(&_mutex);
}

ResourceSemaphore::~ResourceSemaphore() {
  pthread_cond_destroy(&_cond);
  pthread_mutex_destroy(&_mutex);
}

void ResourceSemaphore::lock() noexcept {
  pthread_mutex_lock(&_mutex);
  _isLocked = 1;
}

void ResourceSemaphore::unlock() noexcept {
  _isLocked = 0;
  pthread_mutex_unlock(&_mutex);
}

void ResourceSemaphore::getResource() noexcept {
  lock();
  // The count is checked under the mutex before each wait, so no wake-up is lost.
  while (_available <= 0) pthread_cond_wait(&_cond, &_mutex);
  --_available;
}

void ResourceSemaphore::freeResource(long n) noexcept {
  lock();
  if (n <= 0) n = 1;
  long next = std::min<long>(static_cast<long>(_available) + std::min<long>(n, INT32_MAX), _maximum);
  _available = static_cast<int32_t>(next);
  // Wake every waiter, not only one when the count rises from zero, so that several
  // consumers of one queue are all served.
  pthread_cond_broadcast(&_cond);
}

void ResourceSemaphore::clear() noexcept {
  lock();
  _available = 0;
}

long ResourceSemaphore::available() noexcept {
  lock();
  long n = _available;
  unlock();
  return n;
}

// ---- LockedQueue --------------------------------------------------------------------------

LockedQueue::LockedQueue() : _lock(0, INT32_MAX) {}

LockedQueue::~LockedQueue() = default;

void LockedQueue::enqueue(void* p) {
  _lock.freeResource(1);
  try {
    _queue.addAsLast(p);
  } catch (...) {
    // Take back the count just added (the mutex is recursive), so that count and list
    // stay equal.
    _lock.getResource();
    _lock.unlock();
    _lock.unlock();
    throw;
  }
  _lock.unlock();
}

void* LockedQueue::dequeue() noexcept {
  _lock.getResource();
  void* p = _queue.removeFirst();
  _lock.unlock();
  return p;
}

long LockedQueue::count() noexcept {
  _lock.lock();
  long n = _queue.numberOfElements();
  _lock.unlock();
  return n;
}

void LockedQueue::clear() noexcept {
  _lock.clear();
  _queue.empty();
  _lock.unlock();
}

// ---- LockedCounter ------------------------------------------------------------------------

unsigned long LockedCounter::operator++() noexcept {
  _lock.lock();
  unsigned long v = ++_count;
  _lock.unlock();
  return v;
}

unsigned long LockedCounter::operator--() noexcept {
  _lock.lock();
  unsigned long v = --_count;
  _lock.unlock();
  return v;
}

unsigned long LockedCounter::operator++(int) noexcept {
  _lock.lock();
  unsigned long v = _count++;
  _lock.unlock();
  return v;
}

unsigned long LockedCounter::operator--(int) noexcept {
  _lock.lock();
  unsigned long v = _count--;
  _lock.unlock();
  return v;
}

unsigned long LockedCounter::count() noexcept {
  _lock.lock();
  unsigned long v = _count;
  _lock.unlock();
  return v;
}
