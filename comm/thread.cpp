// thread.cpp: Thread on detached POSIX threads with a fixed stack size.
#include "thread.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cerrno>
#include <csetjmp>

namespace {

// Where Thread::exit() returns to on a thread started here: the frame of runFunction, which
// then returns through the thread's start function. Null on other threads.
thread_local std::jmp_buf* startFrame = nullptr;

// What the new thread needs; its own copy, so the Thread object may go away at any time.
struct Start {
  ThreadFunction func;
  void* data;
};

// Calls s.func(s.data); Thread::exit() comes back here by longjmp.
void runFunction(const Start& s) {
  std::jmp_buf start;
  if (setjmp(start) == 0) {
    startFrame = &start;
    try {
      s.func(s.data);
    } catch (...) {
      // A failure of one thread's work must not end the whole server.
    }
  }
  startFrame = nullptr;
}

void* runThread(void* arg) {
  const Start s = *static_cast<Start*>(arg);
  delete static_cast<Start*>(arg);
  runFunction(s);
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

// Ends the thread without unwinding: an exception or a forced unwind would be caught by a
// catch (...) on the thread's stack (which would then run on) or end the process at a
// noexcept frame. Back at runFunction the thread returns from its start function as if its
// function had returned.
void Thread::exit() noexcept {
  if (std::jmp_buf* start = startFrame) std::longjmp(*start, 1);
  pthread_exit(nullptr);  // a thread of some other origin: it has no start frame of ours
}
