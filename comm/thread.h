// thread.h: Thread, an operating-system thread that runs one function on one argument,
// and ThreadStorage, the base of per-thread data handed to it.
//
// Threads are detached: nobody waits for or joins a Thread. The object may be deleted
// at any time, also while its thread is still starting or running; that does not affect
// the thread.
#ifndef KMX_COMM_THREAD_H
#define KMX_COMM_THREAD_H

#include <cstddef>
#include <cstdint>

#include "kmxapi.h"

typedef void (*ThreadFunction)(void*);

// Base of per-thread data owned by a Thread.
class KMX_API ThreadStorage {
 public:
  virtual ~ThreadStorage();
};

class KMX_API Thread {
 public:
  // Stack of every thread started here: 8 MiB, the size of a main thread's stack on Linux.
  // Handler threads run the database layer and the image engine, which need far more than
  // a 64 KiB stack; the memory is reserved, and only the pages used are committed.
  static constexpr size_t kStackSize = 8u * 1024u * 1024u;

  // Starts a thread at once that calls func(data) and ends when it returns. storage, if
  // any, belongs to the Thread. An exception escaping func ends only that thread.
  Thread(ThreadFunction func, void* data, ThreadStorage* storage = nullptr);
  // Deletes the storage; the thread itself runs on.
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // A new Thread (owned by the caller) running func(data).
  static Thread* newThread(ThreadFunction func, void* data, ThreadStorage* storage = nullptr);

  // 1 when the operating system started the thread, 0 when it could not (then func never
  // runs and the caller must clean up what it meant the thread to own).
  int started() const noexcept { return _started; }
  int initialized() const noexcept { return _initialized; }
  ThreadFunction function() const noexcept { return _func; }
  void* argument() const noexcept { return _data; }
  ThreadStorage* storage() const noexcept { return _storage; }

  // Suspends the calling thread for so many seconds; 0 gives up the rest of its time slice.
  static void delay(int seconds) noexcept;
  // The calling thread's identifier.
  static unsigned long current() noexcept;
  // Ends the calling thread at once, with nothing thrown: no catch clause on its stack sees
  // it and no noexcept frame turns it into the end of the process. Objects on the stack
  // between here and the thread's function are not destroyed; call it where none of them
  // still owns something.
  [[noreturn]] static void exit() noexcept;
  static void yield() noexcept {}
  static void checkForCancel() noexcept {}

 private:
  ThreadFunction _func;
  void* _data;
  ThreadStorage* _storage;
  int32_t _initialized = 0;
  int32_t _started = 0;
};

#endif
