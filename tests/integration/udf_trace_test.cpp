// udf_trace_test.cpp: one trace daemon (kmxtrc) fed at the same time by UDFs running inside the
// database server and by ordinary processes. The UDF trace_row of the test library
// libtracingudf.so (udf/tracing_udf.cpp) sends three records through the trace calls on every
// call; several client connections, each served by a server backend of its own, run a SELECT
// that calls it on every row of a table, while trace_sender processes stream their own records.
// The trace file must hold every record whole, each backend's in the order of its calls and
// under its process id, and the formatter must turn it into text. A daemon killed in the middle
// of those statements costs the records and nothing else: the statements finish with their
// results and no error. The statements stop at a row on an advisory lock (the gate), so that
// the other processes' records and the kill fall in the middle of them.
//
// Divided into: processes and files; server connections; the fixture; concurrent senders; a
// killed daemon.
#include <dirent.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kmxtrace.h"
#include "rql_fixture.h"
#include "trace_test_env.h"

namespace kmx::rql::test {
namespace {

using kmx::trace::test::Child;
using kmx::trace::test::daemonsWriting;
using kmx::trace::test::parseTrace;
using kmx::trace::test::readFile;
using kmx::trace::test::Record;
using kmx::trace::test::shellQuote;
using namespace std::chrono_literals;

// The server loads the test library as $KMXPATH/lib/libtracingudf.so; the instance's server
// takes KMXPATH from this process when the test environment starts it.
[[maybe_unused]] const bool kKmxPathSet = (::setenv("KMXPATH", UDFTRACE_KMXPATH, 1), true);

constexpr int kRows = 300;         // rows of the table, one UDF call each per statement
constexpr int kBackends = 4;       // client connections, each with its server backend
constexpr int kStatements = 2;     // statements per connection
constexpr int kSenders = 3;        // trace_sender processes beside them
constexpr int kSenderThreads = 2;  // threads of each
constexpr int kSenderRounds = 200;
// Bytes one UDF call puts into the trace file: entry (5 words), data (7 words and the 20
// bytes of text), return code (6 words).
constexpr long kCallBytes = 20 + 28 + 20 + 24;
// The function number the UDF records under (component base).
constexpr int32_t kFunction = kmxtBaseComponentFunction_BESTGETCONTENTSIZE;

// ---- processes and files ----------------------------------------------------------------------

// Waits until no daemon writes file (a guard against hanging, not a timing).
bool waitNoDaemon(const std::string& file) {
  for (int i = 0; i < 3000; ++i) {
    if (daemonsWriting(file).empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

kmx::trace::test::Result kmxtrc(const std::string& args) {
  return Child(shellQuote(KMXTRC_BIN) + " " + args).finish();
}

// Waits until the daemon reports n bytes written: a client's records are appended by the
// daemon's handler for that client, possibly after the client has sent its last one.
bool waitForBytes(long n) {
  const std::string key = "  " + std::to_string(n) + " bytes of trace data";
  std::string last;
  for (int i = 0; i < 3000; ++i) {
    last = kmxtrc("INFO").out;
    if (last.find(key) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "the daemon did not report " << n << " bytes; last status: " << last;
  return false;
}

// The records of one process, in file order.
std::map<int32_t, std::vector<Record>> byProcess(const std::vector<Record>& recs) {
  std::map<int32_t, std::vector<Record>> out;
  for (const Record& r : recs) out[r.words[0]].push_back(r);
  return out;
}

// The text the UDF records for a call: "row RRRRR call CCCCC".
std::string callText(int row, int call) {
  char b[32];
  std::snprintf(b, sizeof b, "row %05d call %05d", row, call);
  return b;
}

// Checks that recs are the records of calls first .. first + count - 1 of one backend (pid):
// per call an entry, a data and a return-code record with the words and text of trace_row.
// Returns the rows the calls name, in call order, up to the first record that is not as it
// should be (which is reported).
std::vector<int> checkUdfCalls(int32_t pid, const std::vector<Record>& recs, int first, int count) {
  std::vector<int> rows;
  EXPECT_EQ(recs.size(), static_cast<size_t>(count) * 3) << "backend " << pid;
  const std::vector<int32_t> head = {pid, 0, kmxtBaseComponent, kFunction};
  for (size_t i = 0; i + 2 < recs.size() && rows.size() < static_cast<size_t>(count); i += 3) {
    const int call = first + static_cast<int>(i / 3);
    const Record &entry = recs[i], &data = recs[i + 1], &ret = recs[i + 2];
    int row = 0, seen = -1;
    const bool parsed = data.type == TRACEFNCDATA && data.words.size() == 6 &&
                        std::sscanf(data.data.c_str(), "row %d call %d", &row, &seen) == 2;
    const bool ok = entry.type == TRACEFNCENTRY && entry.words == head && parsed &&
                    std::vector<int32_t>(data.words.begin(), data.words.begin() + 4) == head &&
                    data.words[4] == 1 && data.words[5] == 20 && data.data == callText(row, call) &&
                    ret.type == TRACEFNCRETCODE &&
                    ret.words == std::vector<int32_t>{pid, 0, kmxtBaseComponent, kFunction, row * 3 + 1};
    if (!ok) {
      ADD_FAILURE() << "backend " << pid << ": the records of call " << call
                    << " are missing, out of order or wrong (types " << entry.type << " " << data.type << " "
                    << ret.type << ", data \"" << data.data << "\")";
      break;
    }
    rows.push_back(row);
  }
  return rows;
}

// The dump lines of the formatter for bytes: per 16 bytes a TAB, their hex digits filled to 32
// with blanks, four blanks and the bytes as characters (a dot for those that do not print)
// filled to 16.
std::vector<std::string> dumpLines(const std::string& bytes) {
  std::vector<std::string> out;
  for (size_t at = 0; at < bytes.size(); at += 16) {
    const std::string part = bytes.substr(at, 16);
    std::string hex, chars;
    for (char c : part) {
      char h[3];
      std::snprintf(h, sizeof h, "%02x", static_cast<unsigned char>(c));
      hex += h;
      chars += c >= 0x20 && c < 0x7f ? c : '.';
    }
    out.push_back("\t" + hex + std::string(32 - hex.size(), ' ') + "    " + chars +
                  std::string(16 - chars.size(), ' '));
  }
  return out;
}

// ---- server connections -----------------------------------------------------------------------

// What a statement gave: its error, or the first column of its rows.
struct Outcome {
  bool ok = false;
  std::string state, message;
  std::vector<std::string> values;
};

// A plain server connection to the instance's database: one server backend.
class Backend {
 public:
  Backend() {
    const ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    const std::string host = inst.instanceDir() + "/socket";
    const std::string db = upper(inst.database());
    const struct passwd* pw = ::getpwuid(::geteuid());
    const std::string user = upper(pw ? pw->pw_name : "");
    const char* keys[] = {"host", "port", "dbname", "user", nullptr};
    const char* vals[] = {host.c_str(), "5432", db.c_str(), user.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, vals, 0);
  }
  ~Backend() { PQfinish(conn_); }
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  bool connected() const { return PQstatus(conn_) == CONNECTION_OK; }
  std::string error() const { return PQerrorMessage(conn_); }
  // The server backend's process id.
  int32_t pid() const { return PQbackendPID(conn_); }

  Outcome run(const std::string& sql) {
    Outcome out;
    PGresult* r = PQexec(conn_, sql.c_str());
    const ExecStatusType st = PQresultStatus(r);
    out.ok = st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK;
    if (!out.ok) {
      const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      const char* m = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
      out.state = s ? s : "";
      out.message = m ? m : PQerrorMessage(conn_);
    }
    for (int i = 0; st == PGRES_TUPLES_OK && i < PQntuples(r); ++i)
      out.values.push_back(PQgetisnull(r, i, 0) ? "<null>" : PQgetvalue(r, i, 0));
    PQclear(r);
    return out;
  }

 private:
  static std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  PGconn* conn_ = nullptr;
};

// The results of SELECT trace_row(I) over the table, in any order: 3 * I + 1 for I = 1 .. kRows.
std::vector<std::string> expectedResults() {
  std::vector<std::string> v;
  for (int i = 1; i <= kRows; ++i) v.push_back(std::to_string(i * 3 + 1));
  std::sort(v.begin(), v.end());
  return v;
}

// Whether a statement gave exactly the results of trace_row over the table.
::testing::AssertionResult allRows(Outcome o) {
  if (!o.ok) return ::testing::AssertionFailure() << "statement failed: " << o.state << " " << o.message;
  std::sort(o.values.begin(), o.values.end());
  if (o.values != expectedResults())
    return ::testing::AssertionFailure() << o.values.size() << " rows, not the " << kRows << " expected";
  return ::testing::AssertionSuccess();
}

// The statement over the table that stops at row kGate until the gate opens, having called the
// UDF on the rows before it (the table's rows are read in the order they were inserted), and the
// one that does not stop.
constexpr int kGate = 150;
constexpr const char* kGateLock = "4711";
const std::string kGatedSelect = std::string("SELECT udft.trace_row(I + CASE WHEN I = ") +
                                 std::to_string(kGate) + " THEN length(pg_advisory_lock_shared(" + kGateLock +
                                 ")::text) * 0 ELSE 0 END) FROM tracerows";
const std::string kSelect = "SELECT udft.trace_row(I) FROM tracerows";

// A gate for gated statements: an advisory lock a connection of its own holds from the
// construction until open() or the destruction.
class Gate {
 public:
  Gate() {
    EXPECT_TRUE(control_.connected()) << control_.error();
    EXPECT_TRUE(control_.run(std::string("SELECT pg_advisory_lock(") + kGateLock + ")").ok);
  }
  ~Gate() { open(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Waits until n statements wait at the gate; false when they do not get there.
  bool waitFor(int n) {
    for (int i = 0; i < 3000; ++i) {
      const Outcome o =
          control_.run("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted");
      if (o.ok && o.values == std::vector<std::string>{std::to_string(n)}) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void open() {
    if (closed_) control_.run(std::string("SELECT pg_advisory_unlock(") + kGateLock + ")");
    closed_ = false;
  }

 private:
  Backend control_;
  bool closed_ = true;
};

// Threads joined when the object goes (declare it before what the threads wait for).
struct Joined {
  std::vector<std::thread> threads;
  ~Joined() {
    for (std::thread& t : threads)
      if (t.joinable()) t.join();
  }
};

// Waits until the trace file holds at least n records of each of pids.
bool waitForRecords(const std::string& file, const std::vector<int32_t>& pids, size_t n) {
  for (int i = 0; i < 3000; ++i) {
    std::vector<Record> recs;
    parseTrace(readFile(file), &recs);  // the last record may still be in writing
    const auto procs = byProcess(recs);
    bool all = true;
    for (int32_t pid : pids) all = all && procs.count(pid) && procs.at(pid).size() >= n;
    if (all) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// ---- the fixture ------------------------------------------------------------------------------

class UdfTrace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/udftrace.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The daemon's marker file goes into <top>/trace.
    ASSERT_EQ(::mkdir((dir_ + "/top").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir_ + "/top/trace").c_str(), 0700), 0);
    ::setenv("RQLMMTOP", (dir_ + "/top").c_str(), 1);
    // The daemon's pipe stays in the instance's own pipe group: the database server's
    // processes run as the instance owner, as the daemon does.
    const std::string owner = ThrowAwayInstance::shared().owner();
    if (!owner.empty()) {
      // Started by root, the daemon runs as the instance owner: <top>/trace is that account's.
      ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
      runCommand("/bin/chown", {owner, dir_ + "/top", dir_ + "/top/trace"});
    }
    Connection c;
    c.execOk("CREATE TABLE TRACEROWS (I INTEGER NOT NULL)");
    c.execOk("INSERT INTO TRACEROWS SELECT I FROM generate_series(1, " + std::to_string(kRows) + ") AS G(I)");
    c.execOk(
        "CREATE FUNCTION UDFT.TRACE_ROW(INTEGER) RETURNS INTEGER EXTERNAL NAME 'tracingudf!trace_row' "
        "LANGUAGE C PARAMETER STYLE RQLSQL NO SQL NOT FENCED NOT DETERMINISTIC DISALLOW PARALLEL");
  }
  static void TearDownTestSuite() {
    ::unsetenv("RQLMMTOP");
    runCommand("/bin/rm", {"-rf", dir_});
  }

  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    file_ = dir_ + "/" + name + ".trc";
    sync_ = dir_ + "/" + name + ".sync";
    ASSERT_EQ(::mkdir(sync_.c_str(), 0700), 0);
    const auto on = kmxtrc("ON " + shellQuote(file_));
    ASSERT_EQ(on.rc, 0) << on.out;
  }
  void TearDown() override {
    kmxtrc("OFF");
    for (pid_t p : daemonsWriting(file_)) ::kill(p, SIGKILL);
    EXPECT_TRUE(waitNoDaemon(file_));
  }

  static std::string dir_;
  std::string file_, sync_;
};
std::string UdfTrace::dir_;

// ---- concurrent senders -----------------------------------------------------------------------

// trace_sender processes that stop half-way until go() (or their destruction).
class Senders {
 public:
  explicit Senders(std::string sync) : sync_(std::move(sync)) {
    for (int i = 0; i < kSenders; ++i)
      children_.push_back(std::make_unique<Child>(
          shellQuote(TRACE_SENDER_BIN) + " stream " + std::to_string(kSenderRounds) + " " +
          std::to_string(kSenderThreads) + " " + shellQuote(sync_) + " " + std::to_string(i)));
  }
  ~Senders() { go(); }
  Senders(const Senders&) = delete;
  Senders& operator=(const Senders&) = delete;

  // Waits until every sender has sent its first half.
  bool waitHalfWay() const {
    for (int i = 0; i < kSenders; ++i) {
      const std::string ready = sync_ + "/ready." + std::to_string(i);
      for (int k = 0; k < 6000 && ::access(ready.c_str(), F_OK) != 0; ++k) std::this_thread::sleep_for(10ms);
      if (::access(ready.c_str(), F_OK) != 0) return false;
    }
    return true;
  }
  void go() const { kmx::trace::test::writeFile(sync_ + "/go", ""); }
  // Waits for the senders; their process ids, a test failure for one that did not run through.
  std::set<int32_t> finish() {
    std::set<int32_t> pids;
    for (auto& c : children_) {
      const auto r = c->finish();
      int pid = 0, enabled = 0;
      EXPECT_EQ(r.rc, 0) << r.out;
      EXPECT_EQ(std::sscanf(r.out.c_str(), "pid=%d enabled=%d", &pid, &enabled), 2) << r.out;
      EXPECT_EQ(enabled, 1);
      pids.insert(pid);
    }
    return pids;
  }

 private:
  std::string sync_;
  std::vector<std::unique_ptr<Child>> children_;
};

// Bytes one sender puts into the file: its threads' rounds of the first half, then the
// "after" records of the second half (entry, data "after", return code).
long senderBytes() {
  long bytes = 0;
  for (int r = 0; r < kSenderRounds / 2; ++r)
    bytes += 20 + 24 + 28 + static_cast<long>(("t0r" + std::to_string(r)).size()) + (r % 40 ? r % 40 : 7);
  return bytes * kSenderThreads + (kSenderRounds - kSenderRounds / 2) * (20 + 28 + 5 + 24);
}

// Checks one sender's records: per thread and kind the rounds of the first half complete and
// in order, then the second half's records, in order.
void checkSender(int32_t pid, const std::vector<Record>& recs) {
  std::map<std::tuple<int, int>, int> next;
  int after = 0;  // records of the second half so far
  for (const Record& r : recs) {
    ASSERT_EQ(r.words[1], 0);  // thread id
    ASSERT_EQ(r.words[2], 1);  // component
    if (r.words[3] == 99) {
      const int round = kSenderRounds / 2 + after / 3;
      const int kind = after++ % 3;
      const std::vector<int32_t> head = {pid, 0, 1, 99};
      if (kind == 0) {
        ASSERT_EQ(r.type, TRACEAPIENTRY) << "sender " << pid;
        ASSERT_EQ(r.words, head);
      } else if (kind == 1) {
        ASSERT_EQ(r.type, TRACEAPIDATA) << "sender " << pid;
        ASSERT_EQ(r.data, "after");
      } else {
        ASSERT_EQ(r.type, TRACEAPIRETCODE) << "sender " << pid;
        ASSERT_EQ(r.words, (std::vector<int32_t>{pid, 0, 1, 99, round}));
      }
      continue;
    }
    ASSERT_EQ(after, 0) << "sender " << pid << ": a first-half record after the second half began";
    const int thread = r.words[3] - 1;
    int round;
    if (r.type == TRACEAPIENTRY) {
      round = next[std::make_tuple(thread, static_cast<int>(r.type))];
    } else if (r.type == TRACEAPIDATA) {
      round = r.words[4];
      std::string pattern;
      for (int i = 0; i < round % 40; ++i) pattern += static_cast<char>(round + i);
      if (round % 40 == 0) pattern = std::string("<null>\0", 7);
      ASSERT_EQ(r.data, "t" + std::to_string(thread) + "r" + std::to_string(round) + pattern)
          << "sender " << pid;
    } else {
      ASSERT_EQ(r.type, TRACEFNCRETCODE) << "sender " << pid;
      round = r.words[4];
    }
    ASSERT_EQ(round, next[std::make_tuple(thread, static_cast<int>(r.type))]++) << "sender " << pid;
  }
  for (int t = 0; t < kSenderThreads; ++t)
    for (int type : {TRACEAPIENTRY, TRACEAPIDATA, TRACEFNCRETCODE})
      EXPECT_EQ(next[std::make_tuple(t, type)], kSenderRounds / 2) << "sender " << pid;
  EXPECT_EQ(after, (kSenderRounds - kSenderRounds / 2) * 3) << "sender " << pid;
}

TEST_F(UdfTrace, BackendsAndProcessesSendConcurrentlyEachInOrder) {
  // The senders send half of their records and wait. The backends' first statements then run
  // to the gate, so that the second half of the senders' records is sent while every backend
  // is in the middle of a statement, and the backends go on at the same time.
  Senders senders(sync_);
  ASSERT_TRUE(senders.waitHalfWay());
  struct Client {
    std::unique_ptr<Backend> backend = std::make_unique<Backend>();
    int32_t pid = 0;
    std::vector<Outcome> outcomes;
  };
  std::vector<Client> clients(kBackends);
  std::vector<int32_t> pids;
  for (Client& c : clients) {
    ASSERT_TRUE(c.backend->connected()) << c.backend->error();
    c.pid = c.backend->pid();
    pids.push_back(c.pid);
  }
  Joined joined;
  Gate gate;
  for (Client& c : clients)
    joined.threads.emplace_back([&c] {
      c.outcomes.push_back(c.backend->run(kGatedSelect));
      for (int s = 1; s < kStatements; ++s) c.outcomes.push_back(c.backend->run(kSelect));
    });
  ASSERT_TRUE(gate.waitFor(kBackends)) << "the statements did not reach the gate";
  ASSERT_TRUE(waitForRecords(file_, pids, (kGate - 1) * 3u)) << "the backends' records did not arrive";
  senders.go();
  gate.open();
  const std::set<int32_t> senderPids = senders.finish();
  for (std::thread& t : joined.threads) t.join();

  const std::set<int32_t> backendPids(pids.begin(), pids.end());
  ASSERT_EQ(backendPids.size(), static_cast<size_t>(kBackends));  // a backend of its own each
  for (const Client& c : clients)
    for (const Outcome& o : c.outcomes) EXPECT_TRUE(allRows(o)) << "backend " << c.pid;
  ASSERT_FALSE(HasFailure());

  const long udfBytes = kCallBytes * kRows * kStatements * kBackends;
  ASSERT_TRUE(waitForBytes(udfBytes + senderBytes() * kSenders));
  EXPECT_EQ(kmxtrc("OFF").rc, 1);  // its exit code with the "turned off" message
  ASSERT_TRUE(waitNoDaemon(file_));

  std::vector<Record> recs;
  ASSERT_TRUE(parseTrace(readFile(file_), &recs)) << "records mixed or cut";
  const auto procs = byProcess(recs);
  std::set<int32_t> seen;
  for (const auto& p : procs) seen.insert(p.first);
  std::set<int32_t> all = backendPids;
  all.insert(senderPids.begin(), senderPids.end());
  EXPECT_EQ(seen, all) << "records under process ids of neither the backends nor the senders";

  // Each backend's calls in its order; each statement called the UDF once on every row.
  for (int32_t pid : backendPids) {
    auto it = procs.find(pid);
    ASSERT_NE(it, procs.end()) << "no record of backend " << pid;
    const std::vector<int> rows = checkUdfCalls(pid, it->second, 0, kRows * kStatements);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kRows * kStatements));
    for (int s = 0; s < kStatements; ++s) {
      std::vector<int> one(rows.begin() + s * kRows, rows.begin() + (s + 1) * kRows);
      std::sort(one.begin(), one.end());
      for (int i = 0; i < kRows; ++i) ASSERT_EQ(one[i], i + 1) << "backend " << pid << " statement " << s;
    }
  }
  for (int32_t pid : senderPids) {
    auto it = procs.find(pid);
    ASSERT_NE(it, procs.end()) << "no record of sender " << pid;
    checkSender(pid, it->second);
  }

  // The formatter writes every record; a backend's records read entry, data, return code, call
  // after call, with the component and function names and the text of each call.
  const std::string text = dir_ + "/concurrent.txt";
  const auto fmt = kmxtrc("FORMAT " + shellQuote(file_) + " " + shellQuote(text));
  EXPECT_EQ(fmt.rc, 0);
  EXPECT_EQ(fmt.out, "");
  std::map<int32_t, std::vector<std::string>> lines;  // per backend: its head lines and those after
  size_t heads = 0;
  int32_t current = 0;
  std::istringstream in(readFile(text));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("pid: ", 0) == 0) {
      ++heads;
      current = std::atoi(line.c_str() + 5);
    }
    if (backendPids.count(current)) lines[current].push_back(line);
  }
  EXPECT_EQ(heads, recs.size());
  for (int32_t pid : backendPids) {
    const std::string head = "pid: " + std::to_string(pid) + "; tid: 0; type: fnc/";
    const std::string names = "component: base; function: _BESTGETCONTENTSIZE;";
    const std::vector<std::string>& l = lines[pid];
    ASSERT_EQ(l.size(), static_cast<size_t>(kRows * kStatements * 6)) << "backend " << pid;
    const std::vector<int> rows = checkUdfCalls(pid, procs.at(pid), 0, kRows * kStatements);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kRows * kStatements));
    for (size_t i = 0, call = 0; i < l.size(); i += 6, ++call) {
      const std::vector<std::string> dump = dumpLines(callText(rows[call], static_cast<int>(call)));
      const std::vector<std::string> want = {head + "entry; " + names,
                                             head + "data; " + names + " trace point: 1 data size: 20 bytes",
                                             dump[0],
                                             dump[1],
                                             head + "retcode; " + names,
                                             "return code: " + std::to_string(rows[call] * 3 + 1) + ";"};
      ASSERT_EQ(std::vector<std::string>(l.begin() + i, l.begin() + i + 6), want) << "backend " << pid;
    }
  }
}

// ---- a killed daemon --------------------------------------------------------------------------

TEST_F(UdfTrace, StatementsFinishWhenTheDaemonIsKilledUnderThem) {
  const std::vector<pid_t> daemon = daemonsWriting(file_);
  ASSERT_EQ(daemon.size(), 1u);
  struct Client {
    std::unique_ptr<Backend> backend = std::make_unique<Backend>();
    int32_t pid = 0;
    Outcome during, after;
  };
  std::vector<Client> clients(kBackends);
  std::vector<int32_t> pids;
  for (Client& c : clients) {
    ASSERT_TRUE(c.backend->connected()) << c.backend->error();
    c.pid = c.backend->pid();
    pids.push_back(c.pid);
  }
  {
    // Every statement waits at the gate, its records before the gate written, when the daemon
    // is killed.
    Joined joined;
    Gate gate;
    for (Client& c : clients) joined.threads.emplace_back([&c] { c.during = c.backend->run(kGatedSelect); });
    ASSERT_TRUE(gate.waitFor(kBackends)) << "the statements did not reach the gate";
    ASSERT_TRUE(waitForRecords(file_, pids, (kGate - 1) * 3u))
        << "the records before the gate did not arrive";
    ASSERT_EQ(::kill(daemon[0], SIGKILL), 0);
    ASSERT_TRUE(waitNoDaemon(file_));
  }
  const std::string before = readFile(file_);
  // The backends go on without a daemon: the rest of the statement, and the next one, lose
  // their records silently.
  for (Client& c : clients) c.after = c.backend->run(kSelect);
  for (const Client& c : clients) {
    EXPECT_TRUE(allRows(c.during)) << "backend " << c.pid;
    EXPECT_TRUE(allRows(c.after)) << "backend " << c.pid;
  }
  ASSERT_FALSE(HasFailure());

  // The file holds the whole records of the calls before the gate, each backend's in order.
  EXPECT_EQ(readFile(file_), before);
  std::vector<Record> recs;
  ASSERT_TRUE(parseTrace(before, &recs)) << "a record cut short";
  const auto procs = byProcess(recs);
  EXPECT_EQ(procs.size(), static_cast<size_t>(kBackends));
  for (const Client& c : clients) {
    ASSERT_EQ(procs.count(c.pid), 1u);
    const std::vector<int> rows = checkUdfCalls(c.pid, procs.at(c.pid), 0, kGate - 1);
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], static_cast<int>(i) + 1);
  }

  // A new daemon serves the pipe again; a new backend traces to it.
  ASSERT_EQ(kmxtrc("ON " + shellQuote(file_)).rc, 0);
  Backend fresh;
  ASSERT_TRUE(fresh.connected()) << fresh.error();
  EXPECT_TRUE(allRows(fresh.run(kSelect)));
  ASSERT_TRUE(waitForBytes(kCallBytes * kRows));
  recs.clear();
  ASSERT_TRUE(parseTrace(readFile(file_), &recs));
  const auto again = byProcess(recs);
  ASSERT_EQ(again.size(), 1u);
  ASSERT_EQ(again.begin()->first, fresh.pid());
  const std::vector<int> rows = checkUdfCalls(fresh.pid(), again.begin()->second, 0, kRows);
  EXPECT_EQ(rows.size(), static_cast<size_t>(kRows));
}

}  // namespace
}  // namespace kmx::rql::test
