// sync_test.cpp: LockSemaphore, ResourceSemaphore, LockedQueue, LockedCounter, Thread and
// MachId.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "mach_id.h"
#include "semaphore.h"
#include "thread.h"

namespace {

using namespace std::chrono_literals;

// Polls every millisecond while cond holds, for at most a minute: a new thread may take long
// to get a CPU on a busy machine.
template <class Cond>
void waitWhile(Cond cond) {
  // The deadline only stops a hung wait. Each caller checks the condition again afterwards.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (cond() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
}

TEST(ResourceSemaphore, ConstructorBoundsTheCounts) {
  struct Case {
    long initial, maximum, wantAvailable, wantMaximum;
  } cases[] = {{-5, 3, 0, 3}, {5, 2, 5, 5}, {0, 0, 0, 1}, {2, 10, 2, 10}};
  for (const Case& c : cases) {
    ResourceSemaphore s(c.initial, c.maximum);
    EXPECT_EQ(s.available(), c.wantAvailable) << c.initial << "," << c.maximum;
    EXPECT_EQ(s.maximum(), c.wantMaximum) << c.initial << "," << c.maximum;
  }
}

// freeResource(0) still adds one. freeResource(10) from 1 stops at the maximum 3, getResource
// takes one, and clear empties the semaphore. The test calls unlock after each call before reading
// the count.
TEST(ResourceSemaphore, FreeResourceCountsAtLeastOneAndStopsAtTheMaximum) {
  ResourceSemaphore s(0, 3);
  s.freeResource(0);
  s.unlock();
  EXPECT_EQ(s.available(), 1);
  s.freeResource(10);
  s.unlock();
  EXPECT_EQ(s.available(), 3);
  s.getResource();
  s.unlock();
  EXPECT_EQ(s.available(), 2);
  s.clear();
  s.unlock();
  EXPECT_EQ(s.available(), 0);
}

TEST(LockedQueue, FirstInFirstOut) {
  LockedQueue q;
  int a, b, c;
  q.enqueue(&a);
  q.enqueue(&b);
  q.enqueue(&c);
  EXPECT_EQ(q.count(), 3);
  EXPECT_EQ(q.dequeue(), &a);
  EXPECT_EQ(q.dequeue(), &b);
  EXPECT_EQ(q.dequeue(), &c);
  EXPECT_EQ(q.count(), 0);
}

TEST(LockedQueue, DequeueWaitsForAnEntryAndClearEmptiesIt) {
  LockedQueue q;
  int a, b;
  q.enqueue(&a);
  q.clear();
  EXPECT_EQ(q.count(), 0);
  std::atomic<void*> got{nullptr};
  // The 30 ms sleep gives the thread time to return if dequeue did not block.
  std::thread t([&] { got = q.dequeue(); });  // blocks: the cleared entry is gone
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(got.load(), nullptr);
  q.enqueue(&b);
  t.join();
  EXPECT_EQ(got.load(), &b);
}

// Four producers and four consumers each move 5000 entries. The consumers add up the indices,
// which must total 0 + 1 + … + 19999 = 199,990,000, and the queue must end empty.
TEST(LockedQueue, ManyProducersAndConsumersLoseNothing) {
  LockedQueue q;
  constexpr int kEach = 5000;
  static int items[4 * kEach];
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) q.enqueue(&items[p * kEach + i]);
    });
  for (int c = 0; c < 4; ++c)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) sum += static_cast<int*>(q.dequeue()) - items;
    });
  for (auto& t : threads) t.join();
  long n = 4L * kEach;
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
  EXPECT_EQ(q.count(), 0);
}

// The owner locks twice and must unlock twice. The other thread's unlock must not release it, so
// the thread enters only after the owner's second unlock.
TEST(LockSemaphore, OwnerMayLockAgainAndOthersWaitUntilFullyUnlocked) {
  LockSemaphore m;
  m.lock();
  m.lock();
  EXPECT_EQ(m.islocked(), 1);
  std::atomic<bool> entered{false};
  std::thread t([&] {
    m.unlock();  // not the owner: no effect
    m.lock();
    entered = true;
    m.unlock();
  });
  std::this_thread::sleep_for(30ms);
  m.unlock();
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(entered);  // still held once
  m.unlock();
  t.join();
  EXPECT_TRUE(entered);
}

// Trace: ++c gives 1; c++ gives 1 and leaves 2; c-- gives 2 and leaves 1; --c gives 0. Then 8
// threads × 10000 increments must give 80000.
TEST(LockedCounter, PrefixAndPostfixResults) {
  LockedCounter c;
  EXPECT_EQ(++c, 1u);
  EXPECT_EQ(c++, 1u);
  EXPECT_EQ(c.count(), 2u);
  EXPECT_EQ(c--, 2u);
  EXPECT_EQ(--c, 0u);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) ++c;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(static_cast<unsigned long>(c), 80000u);
}

// Storage that counts its own destruction, to show the Thread deletes what it was handed.
struct Flag : ThreadStorage {
  explicit Flag(std::atomic<int>* d) : deleted(d) {}
  ~Flag() override { ++*deleted; }
  std::atomic<int>* deleted;
};

TEST(Thread, RunsItsFunctionAndOwnsItsStorage) {
  std::atomic<int> ran{0}, deleted{0};
  Thread* t =
      Thread::newThread([](void* p) { ++*static_cast<std::atomic<int>*>(p); }, &ran, new Flag(&deleted));
  EXPECT_EQ(t->started(), 1);
  delete t;  // the thread may still be starting; that must not matter
  EXPECT_EQ(deleted, 1);
  waitWhile([&] { return ran == 0; });
  EXPECT_EQ(ran, 1);
}

// How a thread's function reaches Thread::exit(): directly, inside a catch (...) that would
// swallow anything thrown, and through a noexcept function.
struct ExitCase {
  const char* label;
  void (*run)();
};

// Reset for each case: how many threads ended through their start function, and how many ran past
// Thread::exit.
std::atomic<int> exitEnded{0}, exitAfter{0};

// Destroyed when its thread ends by returning from the start function.
struct EndOfThread {
  // Armed only inside threads started by Thread, so the end of any other thread does not count.
  bool armed = false;
  ~EndOfThread() {
    if (armed) ++exitEnded;
  }
};
thread_local EndOfThread endOfThread;

void exitNoexcept() noexcept { Thread::exit(); }

// Each case hands its function to the thread as a void pointer. The thread's function casts it
// back and calls it.
const ExitCase kExitCases[] = {
    {"direct", [] { Thread::exit(); }},
    {"catch_all",
     [] {
       try {
         Thread::exit();
       } catch (...) {
       }
     }},
    {"noexcept_frame", [] { exitNoexcept(); }},
};

TEST(Thread, ExitEndsTheThreadWhateverIsOnItsStack) {
  for (const ExitCase& c : kExitCases) {
    exitEnded = 0;
    exitAfter = 0;
    std::unique_ptr<Thread> t(Thread::newThread(
        [](void* run) {
          endOfThread.armed = true;
          reinterpret_cast<void (*)()>(run)();
          ++exitAfter;  // never reached
        },
        reinterpret_cast<void*>(c.run)));
    ASSERT_EQ(t->started(), 1) << c.label;
    waitWhile([&] { return exitEnded == 0; });
    EXPECT_EQ(exitEnded, 1) << c.label << ": the thread ended through its start function";
    EXPECT_EQ(exitAfter, 0) << c.label << ": nothing after exit ran";
  }
}

// The thrown 42 escapes the thread's function. The 10 ms after reached gives the throw time to
// happen while the test process keeps running.
TEST(Thread, AnExceptionEndsOnlyItsThread) {
  static std::atomic<bool> reached{false};
  std::unique_ptr<Thread> t(Thread::newThread(
      [](void*) {
        reached = true;
        throw 42;
      },
      nullptr));
  waitWhile([&] { return !reached; });
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(reached);  // and the process is still here
}

TEST(Thread, LargeStackForDeepWork) {
  static std::atomic<bool> done{false};
  std::unique_ptr<Thread> t(Thread::newThread(
      [](void*) {
        // A 2 MiB local array. The volatile writes at both ends touch its first and last pages, so
        // the thread's stack must really hold it.
        volatile char big[2 * 1024 * 1024];  // far beyond a 64 KiB stack
        big[0] = 1;
        big[sizeof big - 1] = big[0];
        done = true;
      },
      nullptr));
  waitWhile([&] { return !done; });
  EXPECT_TRUE(done);
}

// delay(0), yield and checkForCancel must return at once. current must differ between two threads.
TEST(Thread, DelayAndCurrent) {
  Thread::delay(0);
  Thread::yield();
  Thread::checkForCancel();
  unsigned long here = Thread::current();
  std::atomic<unsigned long> there{here};
  std::thread t([&] { there = Thread::current(); });
  t.join();
  EXPECT_NE(here, there.load());
}

TEST(MachId, NamesAndAddresses) {
  IString local = MachId::getLocalMachineName();
  ASSERT_FALSE(local.empty());
  MachId loop(IString("127.0.0.1"));
  EXPECT_EQ(loop.address(), IString("127.0.0.1"));
  EXPECT_EQ(loop.id(), 0x0100007FUL);  // network byte order
  // "unix" and the empty name both mean the local machine. A name that does not resolve gives
  // MachNone, and MachAny stands for the local machine's address rather than 0.0.0.0.
  EXPECT_EQ(MachId(IString("unix")), MachId(IString("")));
  EXPECT_EQ(MachId(IString("unix")).id(), MachId::getLocalMachineId());
  EXPECT_EQ(MachId(local).isLocal(), 1);
  EXPECT_EQ(MachId(IString("no-such-host.invalid")), MachNone);
  EXPECT_NE(MachNone, MachAny);
  EXPECT_NE(MachAny.address(), IString("0.0.0.0"));
  EXPECT_EQ(MachAny.address(), MachId(MachId::getLocalMachineId()).address());
  EXPECT_FALSE(MachNone.name().empty());  // no reverse name: the dotted text
}

}  // namespace
