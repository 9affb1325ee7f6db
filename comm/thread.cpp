// thread.cpp: Thread on detached POSIX threads with a fixed stack size.
#include "thread.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cerrno>

namespace {

// Thrown by Thread::exit() on a thread started here: unwinds the thread's stack to its
// start, where it ends the thread.
struct ThreadExit {};

// Whether the calling thread was started by a Thread.
thread_local bool startedHere = false;

// What the new thread needs; its own copy, so the Thread object may go away at any time.
struct Start {
  ThreadFunction func;
  void* data;
};

void* runThread(void* arg) {
  Start s = *static_cast<Start*>(arg);
  delete static_cast<Start*>(arg);
  startedHere = true;
  try {
    s.func(s.data);
  } catch (const ThreadExit&) {
    // Thread::exit()
  } catch (...) {
    // A failure of one thread's work must not end the whole server.
  }
  return nullptr;
}

}  // namespace

ThreadStorage::~ThreadStorage() = default;

Thread::Thread(ThreadFunction func, void* data, ThreadStorage* storage)
    : _func(func), _data(data), _storage(storage) {
  _initialized = 1;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  Start* s = new Start{func, data};
  pthread_t tid;
  if (pthread_create(&tid, &attr, runThread, s) == 0) {
    _started = 1;
  } else {
    delete s;
  }
  pthread_attr_destroy(&attr);
}

Thread::~Thread() { delete _storage; }

Thread* Thread::newThread(ThreadFunction func, void* data, ThreadStorage* storage) {
  return new Thread(func, data, storage);
}

void Thread::delay(int seconds) noexcept {
  if (seconds <= 0) {
    sched_yield();
    return;
  }
  timespec ts{seconds, 0};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

unsigned long Thread::current() noexcept { return static_cast<unsigned long>(pthread_self()); }

void Thread::exit() {
  if (startedHere) throw ThreadExit{};
  pthread_exit(nullptr);  // a thread of some other origin
}
