// semaphore.h: the locks of the communication library: LockSemaphore (a recursive mutex),
// ResourceSemaphore (a counted resource under its own mutex), ScopedLock (holds either for
// a scope), LockedQueue (a blocking first-in-first-out queue of pointers) and
// LockedCounter (a counter under a lock).
//
// Nothing here is named or shared between processes. Waits have no time limit.
#ifndef KMX_COMM_SEMAPHORE_H
#define KMX_COMM_SEMAPHORE_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "kmxapi.h"
#include "kmxlist.h"

// A mutex that the owning thread may lock again (and must then unlock as often). unlock()
// by a thread that does not own it has no effect.
class KMX_API LockSemaphore {
 public:
  LockSemaphore() noexcept;
  ~LockSemaphore();
  LockSemaphore(const LockSemaphore&) = delete;
  LockSemaphore& operator=(const LockSemaphore&) = delete;

  void lock() noexcept;
  void unlock() noexcept;
  int islocked() const noexcept { return _isLocked.load(); }

 private:
  pthread_mutex_t _data;
  std::atomic<int32_t> _isLocked{0};     // informational only
  std::atomic<unsigned long> _owner{0};  // the holding thread (Thread::current()), 0 when free
  long _depth = 0;                       // how often the holder has locked it
};

// A count of available resources with an upper bound, guarded by its own mutex.
// getResource, freeResource and clear return with the mutex held, so that the caller can
// update what the count describes under the same lock; the caller then calls unlock().
class KMX_API ResourceSemaphore {
 public:
  // A negative initial count becomes 0; the maximum is at least the initial count and at
  // least 1.
  ResourceSemaphore(long initial, long maximum) noexcept;
  virtual ~ResourceSemaphore();
  ResourceSemaphore(const ResourceSemaphore&) = delete;
  ResourceSemaphore& operator=(const ResourceSemaphore&) = delete;

  void lock() noexcept;
  void unlock() noexcept;
  // Takes one resource, waiting while none is available. Returns holding the mutex.
  void getResource() noexcept;
  // Returns n resources (n <= 0 counts as 1), capped at the maximum, and wakes every
  // waiting taker. Returns holding the mutex.
  void freeResource(long n) noexcept;
  // Sets the available count to 0. Returns holding the mutex.
  void clear() noexcept;

  // The current counts (read under the mutex).
  long available() noexcept;
  long maximum() const noexcept { return _maximum; }

 private:
  pthread_cond_t _cond;
  pthread_mutex_t _mutex;
  int32_t _available;
  int32_t _maximum;
  int32_t _isLocked = 0;
};

// Holds a lock from construction to the end of its scope, however the scope is left:
//   ScopedLock g(state.timestampLock);
// Works with anything that has lock() and unlock() (LockSemaphore, ResourceSemaphore).
template <typename Lockable>
class ScopedLock {
 public:
  explicit ScopedLock(Lockable& l) noexcept : _lock(l) { _lock.lock(); }
  ~ScopedLock() { _lock.unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  Lockable& _lock;
};

// A blocking queue of untyped pointers, oldest first. It does not own what the pointers
// point to. Any number of producers and consumers.
class KMX_API LockedQueue {
 public:
  LockedQueue();
  ~LockedQueue();

  // Appends p; waits only for the mutex.
  void enqueue(void* p);
  // Removes and returns the oldest pointer, waiting while the queue is empty.
  void* dequeue() noexcept;
  long count() noexcept;
  // Removes every entry (what they point to is left alone).
  void clear() noexcept;

 private:
  ResourceSemaphore _lock;
  KmxList _queue;
};

// An unsigned 32-bit counter under a lock.
class KMX_API LockedCounter {
 public:
  LockedCounter() = default;

  unsigned long operator++() noexcept;     // the new value
  unsigned long operator--() noexcept;     // the new value
  unsigned long operator++(int) noexcept;  // the old value
  unsigned long operator--(int) noexcept;  // the old value
  unsigned long count() noexcept;
  operator unsigned long() noexcept { return count(); }  // NOLINT: a counter reads as its value

 private:
  LockSemaphore _lock;
  uint32_t _count = 0;
};

#endif
