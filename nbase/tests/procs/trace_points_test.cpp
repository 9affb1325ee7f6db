// trace_points_test.cpp: the trace records of the base stored procedures, received by a trace
// server in this process on the trace pipe: entry, trace point 1 with the inputs, trace point
// 2 with the results, and the return-code record 1, with the function numbers of the base
// component; GETENV records nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brpc.h"
#include "endpoint.h"
#include "kmxtrace.h"
#include "proc_vars.h"
#include "script_server.h"

namespace kmx::nbase::test {
namespace {

using kmx::udfapi::test::PipeRoot;

// One trace packet as the server received it: its packet code and the payload bytes exactly as
// sent, compared whole against the records built by entry, data and retcode below.
struct Record {
  long code;
  std::string payload;
};

// A trace server: answers presence checks and keeps every record.
class Records : public CommServer {
 public:
  // The listener on the trace pipe is created and registered with add before the acceptor thread
  // starts, so c_accept has something to accept on; each accepted handler is kept in handlers_,
  // which owns it, and gets its own thread running process().
  Records() {
    Connection* listener = Connection::newServer(IString(KMXT_PIPE_NAME));
    EXPECT_EQ(listener->create(), 0);
    add(listener);
    acceptor_ = std::thread([this] {
      while (CommHandler* h = c_accept()) {
        std::lock_guard<std::mutex> g(m_);
        handlers_.emplace_back(h);
        threads_.emplace_back([h] { h->process(); });
      }
    });
  }
  // close() comes first so c_accept returns null and the acceptor loop ends; the acceptor is
  // joined before the handler threads so threads_ is no longer appended to while it is being
  // iterated.
  ~Records() override {
    close();
    acceptor_.join();
    for (auto& t : threads_) t.join();
  }
  CommHandler* newHandler(Connection* c) override { return new Handler(c, this); }

  // The next record, waiting (bounded) for it.
  bool next(Record* r) {
    std::unique_lock<std::mutex> g(m_);
    // The wait is bounded at ten seconds so a record that never comes fails the test instead of
    // hanging it; the predicate also covers spurious wakeups. Records are taken in arrival order
    // from the front.
    if (!cv_.wait_for(g, std::chrono::seconds(10), [this] { return !got_.empty(); })) return false;
    *r = std::move(got_.front());
    got_.pop_front();
    return true;
  }

 private:
  class Handler : public CommHandler {
   public:
    Handler(Connection* c, Records* owner) : CommHandler(c), owner_(owner) {}
    // Presence checks get a reply holding the long 0 and are not recorded; every other packet is
    // copied, all p->length() bytes, and queued under the owner's mutex, with a notify for next().
    int handle(CommPacket* p) override {
      if (p->code() == KMXT_CODE_PRESENCE) {
        auto* reply = new CommPacket(KMXT_CODE_REPLY, 4096);
        reply->add(0L);
        send(reply);
        return 1;
      }
      std::string payload(static_cast<size_t>(p->length()), '\0');
      // An empty payload skips nextBlock, so no read is made into a zero-length string.
      if (!payload.empty()) p->nextBlock(p->length(), &payload[0]);
      std::lock_guard<std::mutex> g(owner_->m_);
      owner_->got_.push_back({p->code(), payload});
      owner_->cv_.notify_all();
      return 1;
    }

   private:
    Records* owner_;
  };

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Record> got_;
  std::thread acceptor_;
  std::vector<std::unique_ptr<CommHandler>> handlers_;
  std::vector<std::thread> threads_;
};

// Each value is cut to 32 bits and appended low byte first, four bytes per word; for example
// -10006 becomes 0xFFFFD8EA, sent as the bytes EA D8 FF FF.
std::string words(std::initializer_list<int64_t> ws) {
  std::string s;
  for (int64_t w : ws) {
    const auto v = static_cast<uint32_t>(w);
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  return s;
}

// The procedures run in this process, so every record they send carries this pid.
const int64_t kPid = ::getpid();

// Record words: type (8 entry, 7 data, 9 return code of the stored-procedure family), process,
// thread word 0, component 1 (base), function.
Record entry(int fn) { return {KMXT_CODE_ENTRY, words({8, kPid, 0, 1, fn})}; }
// A data record holds seven words, the last being the byte count of the items, followed by the
// items themselves; data(21, 1, "ALL") is 28 bytes of words, including the count 3, and then
// "ALL".
Record data(int fn, int point, const std::string& items) {
  return {KMXT_CODE_DATA, words({7, kPid, 0, 1, fn, point, static_cast<int64_t>(items.size())}) + items};
}
Record retcode(int fn) { return {KMXT_CODE_RETCODE, words({9, kPid, 0, 1, fn, 1})}; }

// Seven bytes: the text "<null>" with its terminating NUL, the item expected for the status text
// that a failed GETSERVERSTATUS leaves empty.
const std::string kNull("<null>\0", 7);
const std::string kServerMessage =
    "KMX0036E: The RQL Extender Server cannot be started or stopped.  The RQL Extender Server Daemon is "
    "probably not running.  Contact your database administrator.\n";

const char kRefusal[] = "KMX0033E: You are not authorized to run this command.\n";

class TracePoints : public PipeRoot {
 protected:
  // PipeRoot::SetUp runs before the trace server is made, and any trace connection left from an
  // earlier test is dropped so the next procedure call connects to this server.
  void SetUp() override {
    PipeRoot::SetUp();
    records_ = std::make_unique<Records>();
    kmxtCleanUpConnection();
    sqlt_trace_enabled = 0;
  }
  // Steps run in the reverse of SetUp: the procedures' trace connection is dropped before the
  // server closes, and sqlt_trace_enabled is set back to 0 as at the start.
  void TearDown() override {
    kmxtCleanUpConnection();
    sqlt_trace_enabled = 0;
    records_.reset();
    PipeRoot::TearDown();
  }
  // Expected records are matched in order, by code and by whole payload; a missing record stops
  // the helper at the failed ASSERT_TRUE, and later records are not checked.
  void expectRecords(const std::vector<Record>& want) {
    for (const Record& w : want) {
      Record got{-1, {}};
      ASSERT_TRUE(records_->next(&got));
      EXPECT_EQ(got.code, w.code);
      EXPECT_EQ(got.payload, w.payload);
    }
  }
  std::unique_ptr<Records> records_;
};

// DISABLESERVER shares function number 20 with STOPSERVER, so both are expected with the same
// numbers in every record.
TEST_F(TracePoints, ServerControlAndStatus) {
  struct Case {
    const char* name;
    int32_t (*entry)(void*, sqlda*, sqlda*, sqlca*) noexcept;
    int fn;
  };
  for (const Case& c : {Case{"STARTSERVER", STARTSERVER, 19}, Case{"STOPSERVER", STOPSERVER, 20},
                        Case{"DISABLESERVER", DISABLESERVER, 20}}) {
    SCOPED_TRACE(c.name);
    ProcArea a({ProcArea::str(9, "MYDB"), ProcArea::integer(), ProcArea::str(501)});
    // With no session, the result item is the return code -10006 followed by the refusal text,
    // with no supervisor request in between.
    EXPECT_EQ(c.entry(nullptr, a.da(), a.da(), nullptr), 1);
    // Called outside a database session, the caller is refused before the supervisor.
    expectRecords(
        {entry(c.fn), data(c.fn, 1, "MYDB"), data(c.fn, 2, words({-10006}) + kRefusal), retcode(c.fn)});
  }
  // GETENV records nothing: the next records are those of GETSERVERSTATUS.
  ProcArea env({ProcArea::str(2732)});
  // Called between the control procedures and GETSERVERSTATUS, so a record from GETENV would show
  // up where GETSERVERSTATUS's entry is expected.
  EXPECT_EQ(GETENV(nullptr, env.da(), env.da(), nullptr), 1);
  ProcArea s({ProcArea::str(9, "ALL"), ProcArea::str(2732), ProcArea::integer(), ProcArea::str(501)});
  // With no supervisor, the return code is -1 with KMX0036E; the input item is "ALL" as given, not
  // the name the procedure sends.
  EXPECT_EQ(GETSERVERSTATUS(nullptr, s.da(), s.da(), nullptr), 1);
  expectRecords(
      {entry(21), data(21, 1, "ALL"), data(21, 2, kNull + words({-1}) + kServerMessage), retcode(21)});
}

TEST_F(TracePoints, CheckTabAuthRecordsItsInputsAndResult) {
  // The table name holds a quote, so CHECKTABAUTH refuses it before it connects to anything.
  ProcArea a({ProcArea::str(9, "MYDB"), ProcArea::str(9, "ALICE"), ProcArea::str(9, "APP"),
              ProcArea::str(19, "T'1"), ProcArea::str(9, "SU"), ProcArea::integer(), ProcArea::str(501)});
  EXPECT_EQ(CHECKTABAUTH(nullptr, a.da(), a.da(), nullptr), 1);
  // The inputs are recorded one after another with no separators: "MYDB", "ALICE", "APP", "T'1"
  // and "SU" give "MYDBALICEAPPT'1SU".
  expectRecords({entry(18), data(18, 1, "MYDBALICEAPPT'1SU"),
                 data(18, 2, words({-10000}) + "KMX0100E: \"APP.T'1\" is not a valid table name.\n"),
                 retcode(18)});
}

}  // namespace
}  // namespace kmx::nbase::test
