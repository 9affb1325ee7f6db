// client_test.cpp: the trace calls against a trace server on the real pipe socket of a
// private instance: the words of each record, the connection's once-only attempt, a
// server that goes away, and records from many threads at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "endpoint.h"
#include "kmxtrace.h"

namespace {

// A received packet: its code and payload bytes.
struct Got {
  long code;
  std::string payload;
};

// Packs each value as its low 32 bits, least significant byte first. For example, 258 gives the
// bytes 02 01 00 00, and a negative value keeps its two's-complement bits, so these strings match
// the trace record words byte for byte.
std::string words(std::initializer_list<int64_t> ws) {
  std::string s;
  for (int64_t w : ws) {
    uint32_t v = static_cast<uint32_t>(w);
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  return s;
}

// A trace server in this process: answers presence checks and collects every other packet.
class Collector {
 public:
  // Notifies under the lock, so a waiter in next() wakes up with the packet already in the queue.
  void put(Got g) {
    std::lock_guard<std::mutex> l(_m);
    _got.push_back(std::move(g));
    _cv.notify_all();
  }
  // The next packet, waiting for it (bounded, so that a missing packet fails the test).
  bool next(Got* g) {
    std::unique_lock<std::mutex> l(_m);
    // The wait is capped at 30 seconds. On timeout it returns false and leaves *g untouched, so
    // the caller keeps its placeholder.
    if (!_cv.wait_for(l, std::chrono::seconds(30), [this] { return !_got.empty(); })) return false;
    *g = std::move(_got.front());
    _got.pop_front();
    return true;
  }

 private:
  std::mutex _m;
  std::condition_variable _cv;
  std::deque<Got> _got;
};

class CollectingHandler : public CommHandler {
 public:
  CollectingHandler(Connection* c, Collector* col) : CommHandler(c), _col(col) {}
  // Presence checks get a reply holding a single 0 and are never queued, so tests see only the
  // trace records.
  int handle(CommPacket* p) override {
    if (p->code() == KMXT_CODE_PRESENCE) {
      auto* r = new CommPacket(KMXT_CODE_REPLY, 4096);
      r->add(0L);
      send(r);
      return 1;
    }
    // Copies the whole payload into the string. A zero-length packet becomes an empty payload.
    std::string payload(static_cast<size_t>(p->length()), '\0');
    p->nextBlock(p->length(), &payload[0]);
    _col->put({p->code(), payload});
    return 1;
  }

 private:
  Collector* _col;
};

class TestServer : public CommServer {
 public:
  explicit TestServer(Collector* col) : _col(col) {
    // Listening before the constructor returns, so that a client may connect at once.
    Connection* listener = Connection::newServer(IString(KMXT_PIPE_NAME));
    EXPECT_EQ(listener->create(), 0);
    add(listener);
    _acceptor = std::thread([this] {
      // The loop ends when c_accept returns null. Each accepted handler runs on its own thread,
      // and _handlers owns it until the server is destroyed.
      while (CommHandler* h = c_accept()) {
        std::lock_guard<std::mutex> l(_m);
        _handlers.emplace_back(h);
        _threads.emplace_back([h] { h->process(); });
      }
    });
  }
  // Stops listening and waits for the handlers, which end when their client closes.
  ~TestServer() override {
    close();
    _acceptor.join();
    // The acceptor is joined first, so _threads can no longer grow while it is walked here.
    for (auto& t : _threads) t.join();
  }
  // Every handler shares one Collector, so packets from all client connections land in a single
  // queue.
  CommHandler* newHandler(Connection* c) override { return new CollectingHandler(c, _col); }

 private:
  Collector* _col;
  std::thread _acceptor;
  std::mutex _m;
  std::vector<std::unique_ptr<CommHandler>> _handlers;
  std::vector<std::thread> _threads;
};

class TraceClient : public ::testing::Test {
 protected:
  // Each test gets a fresh pipe root and registry under a new temporary directory.
  // kmxtCleanUpConnection then clears the once-per-process connection attempt, so every test
  // starts with tracing off and an attempt still to make.
  void SetUp() override {
    char tmpl[] = "/tmp/kmx_trace_client.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("KMXPIPEROOT", root_.c_str(), 1);
    ::setenv("RQLINSTANCE", "TRACECLIENT", 1);
    ::setenv("RQLREGISTRY", root_.c_str(), 1);
    ::unsetenv("KMXPIPEGROUP");
    kmxtCleanUpConnection();
    sqlt_trace_enabled = 0;
  }
  void TearDown() override {
    // The client connection is closed before the server is destroyed, because the server's
    // destructor waits for handlers that end only when their client closes.
    kmxtCleanUpConnection();
    server_.reset();
    std::system(("rm -rf '" + root_ + "'").c_str());
  }

  void startServer() { server_ = std::make_unique<TestServer>(&col_); }

  // The next record's code and payload.
  Got next() {
    // A code of -1 stands for a record that never arrived, so the checks that follow fail instead
    // of reading garbage.
    Got g{-1, ""};
    EXPECT_TRUE(col_.next(&g));
    return g;
  }

  std::string root_;
  Collector col_;
  std::unique_ptr<TestServer> server_;
};

// Kept to 32 bits, matching the width of the pid word in each record.
const int32_t kPid = static_cast<int32_t>(::getpid());

TEST_F(TraceClient, EachCallSendsItsRecord) {
  startServer();
  _sqlt_trace_init(nullptr);
  ASSERT_EQ(sqlt_trace_enabled, 1);

  char four[] = "abcd", five[] = "12345", unused[] = "x";
  const std::string null7("<null>\0", 7);
  struct Case {
    const char* what;
    void (*call)();
    long code;
    std::string payload;
  };
  // The case lambdas capture nothing, so they can convert to plain function pointers. Static
  // pointers give them access to the local buffers without capturing.
  static char* f4 = four;
  static char* f5 = five;
  static char* un = unused;
  const Case cases[] = {
      {"api entry", [] { _sqlt_api_entry(2, 25); }, 57, words({2, kPid, 0, 2, 25})},
      {"cei entry", [] { _sqlt_cei_entry(65535, 1); }, 57, words({5, kPid, 0, 65535, 1})},
      {"fnc entry", [] { _sqlt_fnc_entry(1, 19); }, 57, words({8, kPid, 0, 1, 19})},
      {"api retcode", [] { _sqlt_api_retcode(6, 3, 0); }, 59, words({3, kPid, 0, 6, 3, 0})},
      {"cei retcode", [] { _sqlt_cei_retcode(1, 2, 2147483647); }, 59, words({6, kPid, 0, 1, 2, 2147483647})},
      {"fnc retcode", [] { _sqlt_fnc_retcode(5, 7, -10006); }, 59, words({9, kPid, 0, 5, 7, -10006})},
      {"api data", [] { _sqlt_api_data(1, 4, 1, 4, f4); }, 58, words({1, kPid, 0, 1, 4, 1, 4}) + "abcd"},
      {"cei data1", [] { _sqlt_cei_data1(1, 4, 65535, 5, f5); }, 58,
       words({4, kPid, 0, 1, 4, 65535, 5}) + "12345"},
      {"fnc data null pointer", [] { _sqlt_fnc_data(1, 4, 2, 9, nullptr); }, 58,
       words({7, kPid, 0, 1, 4, 2, 7}) + null7},
      {"fnc data length zero", [] { _sqlt_fnc_data(1, 4, 2, 0, un); }, 58,
       words({7, kPid, 0, 1, 4, 2, 7}) + null7},
      {"fnc data3 4,0,5", [] { _sqlt_fnc_data3(1, 18, 3, 4, f4, 0, un, 5, f5); }, 58,
       words({7, kPid, 0, 1, 18, 3, 16}) + "abcd" + null7 + "12345"},
      {"api data2 both absent", [] { _sqlt_api_data2(3, 9, 1, 0, nullptr, 3, nullptr); }, 58,
       words({1, kPid, 0, 3, 9, 1, 14}) + null7 + null7},
      {"api data10",
       [] {
         // Each length of 1 sends only the first byte of its buffer, and the last pair sends two
         // bytes. That makes 9 + 2 = 11 bytes, "a1a1a1a1a12".
         _sqlt_api_data10(3, 9, 1, 1, f4, 1, f5, 1, f4, 1, f5, 1, f4, 1, f5, 1, f4, 1, f5, 1, f4, 2, f5);
       },
       58, words({1, kPid, 0, 3, 9, 1, 11}) + "a1a1a1a1a12"},
      {"shared entry", [] { _sqlt_shared_entry(70000, 1, 8); }, 57, words({8, kPid, 0, 70000, 1})},
  };
  // All records travel over one connection to one handler thread, so they arrive in the order they
  // were sent.
  for (const Case& c : cases) {
    c.call();
    Got g = next();
    EXPECT_EQ(g.code, c.code) << c.what;
    EXPECT_EQ(g.payload, c.payload) << c.what;
  }
  EXPECT_EQ(sqlt_trace_enabled, 1);
}

// Counts 1, 3 and 10 are covered in the test above. This test covers the others, and each call
// must produce exactly one packet.
TEST_F(TraceClient, EveryDataCountFromOneToTenSendsOneRecord) {
  startServer();
  _sqlt_trace_init(nullptr);
  ASSERT_EQ(sqlt_trace_enabled, 1);
  char b[] = "b";
  _sqlt_fnc_data2(1, 1, 2, 1, b, 1, b);
  _sqlt_fnc_data4(1, 1, 4, 1, b, 1, b, 1, b, 1, b);
  _sqlt_fnc_data5(1, 1, 5, 1, b, 1, b, 1, b, 1, b, 1, b);
  _sqlt_fnc_data6(1, 1, 6, 1, b, 1, b, 1, b, 1, b, 1, b, 1, b);
  _sqlt_fnc_data7(1, 1, 7, 1, b, 1, b, 1, b, 1, b, 1, b, 1, b, 1, b);
  _sqlt_fnc_data8(1, 1, 8, 1, b, 1, b, 1, b, 1, b, 1, b, 1, b, 1, b, 1, b);
  _sqlt_fnc_data9(1, 1, 9, 1, b, 1, b, 1, b, 1, b, 1, b, 1, b, 1, b, 1, b, 1, b);
  for (int n : {2, 4, 5, 6, 7, 8, 9}) {
    Got g = next();
    // For count n, the sixth word is n and the payload ends with n 'b' bytes. For example, data5
    // gives the word 5 followed by "bbbbb".
    EXPECT_EQ(g.payload, words({7, kPid, 0, 1, 1, n, n}) + std::string(static_cast<size_t>(n), 'b')) << n;
  }
}

// The first attempt finds no server. After that, trace calls send nothing, and even a server that
// starts later stays unused until the attempt is reset.
TEST_F(TraceClient, WithoutDaemonTracingStaysOffUntilCleanUp) {
  _sqlt_trace_init(nullptr);
  EXPECT_EQ(sqlt_trace_enabled, 0);
  _sqlt_api_entry(1, 1);  // called against the rule: sends nothing, does no harm

  startServer();
  _sqlt_trace_init(nullptr);  // one attempt per process
  EXPECT_EQ(sqlt_trace_enabled, 0);

  kmxtCleanUpConnection();
  _sqlt_trace_init(nullptr);
  EXPECT_EQ(sqlt_trace_enabled, 1);
  _sqlt_api_entry(1, 2);
  EXPECT_EQ(next().payload, words({2, kPid, 0, 1, 2}));
}

// A trace server in a process of its own, answering presence checks only.
class ServerProcess : public CommServer {
 public:
  CommHandler* newHandler(Connection* c) override { return new CollectingHandler(c, &_col); }

  // Runs only in the forked child and ends with _exit, so the child's copy of the test framework
  // never runs its exit handlers or reports results.
  [[noreturn]] static void run() {
    auto* s = new ServerProcess();
    s->add(IString(KMXT_PIPE_NAME));
    while (CommHandler* h = s->c_accept()) h->startThread();
    ::_exit(0);
  }

 private:
  Collector _col;
};

TEST_F(TraceClient, ServerKilledSwitchesTracingOffForGood) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ServerProcess::run();
  // Polls for up to 3000 × 10 ms = 30 s while the child starts listening. The cleanup before each
  // try is needed because only one attempt is allowed per reset.
  for (int i = 0; i < 3000 && !sqlt_trace_enabled; ++i) {
    kmxtCleanUpConnection();
    _sqlt_trace_init(nullptr);
    if (!sqlt_trace_enabled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(sqlt_trace_enabled, 1);
  _sqlt_api_entry(1, 1);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // The child is reaped before any sending, so the server end of the socket is certainly gone.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  char d[] = "data";
  // Sending stops as soon as tracing turns off. The 50 tries leave room for early writes after the
  // kill that still seem to succeed.
  for (int i = 0; i < 50 && sqlt_trace_enabled; ++i) _sqlt_api_data(1, 1, 1, 4, d);
  EXPECT_EQ(sqlt_trace_enabled, 0);
  _sqlt_api_retcode(1, 1, 0);  // against the rule, while off: nothing happens
  _sqlt_trace_init(nullptr);   // no second attempt
  EXPECT_EQ(sqlt_trace_enabled, 0);
}

TEST_F(TraceClient, OversizedRecordIsDroppedAndTracingStaysOn) {
  startServer();
  _sqlt_trace_init(nullptr);
  char small[] = "s";
  // The length is checked before any byte is read: the pointer's buffer is never touched.
  _sqlt_api_data(1, 1, 1, 100ul * 1024 * 1024, small);
  // Each length on its own, and their sum, are far too big. Neither record may be sent, and
  // tracing must stay on.
  _sqlt_api_data2(1, 1, 1, 0xffffffffUL, small, 0xffffffffUL, small);
  EXPECT_EQ(sqlt_trace_enabled, 1);
  _sqlt_api_entry(1, 3);
  // The next packet is this entry record, which shows that neither oversized record produced a
  // packet.
  EXPECT_EQ(next().payload, words({2, kPid, 0, 1, 3}));
}

TEST_F(TraceClient, ThreadsSendWholeRecords) {
  startServer();
  _sqlt_trace_init(nullptr);
  ASSERT_EQ(sqlt_trace_enabled, 1);
  // 8 threads × 400 records gives 3200 packets to check.
  constexpr int kThreads = 8, kRecords = 400;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([t] {
      std::string blob(5000, static_cast<char>('a' + t));  // spans more than one packet block
      for (int r = 0; r < kRecords; ++r)
        _sqlt_api_data2(1, static_cast<unsigned short>(t), static_cast<unsigned short>(r), 4, &r,
                        static_cast<unsigned long>(r % 3 ? 5000 : 10), &blob[0]);
    });
  for (auto& th : ts) th.join();
  // next[t] holds the record number expected next from thread t, because each thread's own records
  // must arrive in order.
  std::vector<int> next(kThreads, 0);
  for (int i = 0; i < kThreads * kRecords; ++i) {
    Got g = this->next();
    ASSERT_EQ(g.code, 58);
    // A header of 7 words is 28 bytes, which covers the bytes read at offsets 16 to 21.
    ASSERT_GE(g.payload.size(), 28u);
    // Offset 16 is the low byte of the fifth word, which is t. Bytes 20 and 21 are the low 16 bits
    // of the sixth word, which is r, and r stays below 400.
    const int t = static_cast<unsigned char>(g.payload[16]);
    const int r = static_cast<unsigned char>(g.payload[20]) | static_cast<unsigned char>(g.payload[21]) << 8;
    ASSERT_LT(t, kThreads);
    ASSERT_EQ(r, next[t]++);
    // Every third record is short. For example, r = 3 gives n = 10, so the count word is 4 + 10 =
    // 14.
    const size_t n = r % 3 ? 5000 : 10;
    // The whole payload must match: the 4 bytes of r in host order, then n bytes of the thread's
    // letter. Any bytes from another thread mixed in would break the match.
    ASSERT_EQ(g.payload, words({1, kPid, 0, 1, t, r, static_cast<int64_t>(4 + n)}) +
                             std::string(reinterpret_cast<const char*>(&r), 4) +
                             std::string(n, static_cast<char>('a' + t)));
  }
}

}  // namespace
