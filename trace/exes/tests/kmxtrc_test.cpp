// kmxtrc_test.cpp: the program kmxtrc as users and trace clients meet it: the command
// line, ON / INFO / OFF with the detached daemon, the daemon's pipe protocol and trace
// file, many sending processes, a daemon killed under its clients, and its start errors.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <memory>
#include <cctype>
#include <chrono>
#include <thread>
#include <tuple>

#include "endpoint.h"
#include "kmxtrace.h"
#include "trace_test_env.h"

namespace kmx::trace::test {
namespace {

const std::string kUsage =
    "KMX0060E: The correct syntax for \"kmxtrc\" is:\n\n"
    "kmxtrc { ON filename | OFF | INFO | FORMAT [ inputfile [ outputfile ]]}\n";
const std::string kNotStarted = "KMX0185I: Tracing has not been started yet.\n";
const std::string kStarted = "KMX0189I: Tracing has been successfully started.\n";
const std::string kAlready = "KMX0184I: Tracing has already been started:\n";
const std::string kTurnedOff = "KMX0192I: Tracing has been successfully turned off.\n";

// Whether text is the status text of a daemon started in directory cwd writing file,
// with count bytes written: the start time as the C library's asctime writes it
// ("Sat Dec 12 14:35:57 2026" and a line feed), the rest exactly.
bool isStatus(const std::string& text, const std::string& cwd, const std::string& file, long count) {
  const std::string head = "Tracing was turned on at ";
  const std::string tail = "\n from directory " + cwd + ".  The trace file is " + file + ".  " +
                           std::to_string(count) + " bytes of trace data have been written.\n";
  if (text.size() != head.size() + 24 + tail.size()) return false;
  if (text.compare(0, head.size(), head) != 0 || text.compare(head.size() + 24, tail.size(), tail) != 0)
    return false;
  // "Www Mmm dd hh:mm:ss yyyy": letters, digits (the day may start with a blank) and separators.
  const std::string when = text.substr(head.size(), 24);
  const char* shape = "Aaa Aaa #9 99:99:99 9999";
  for (size_t i = 0; i < 24; ++i) {
    const unsigned char c = static_cast<unsigned char>(when[i]);
    const char want = shape[i];
    const bool ok = want == 'A'   ? std::isupper(c)
                    : want == 'a' ? std::islower(c)
                    : want == '9' ? std::isdigit(c)
                    : want == '#' ? std::isdigit(c) || c == ' '
                                  : c == static_cast<unsigned char>(want);
    if (!ok) return false;
  }
  return true;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

std::string cwd() {
  char b[4096];
  return ::getcwd(b, sizeof b) ? b : "";
}

// ---- command line ---------------------------------------------------------------------------

class Usage : public TraceEnv, public ::testing::WithParamInterface<const char*> {};

TEST_P(Usage, PrintsTheUsageAndEndsWithOne) {
  Result r = kmxtrc(GetParam());
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, kUsage);
  EXPECT_TRUE(daemons().empty());
}

INSTANTIATE_TEST_SUITE_P(Kmxtrc, Usage,
                         ::testing::Values("", "BOGUS", "ON", "ON a b", "OFF x", "INFO x", "FORMAT a b c",
                                           "ON a b c d",
                                           // the internal flag must match exactly
                                           "ON t.trc --INTERNAL-START-DAEMON--"));

// Asked for its usage it prints the command line it takes, no error message, and ends with 0.
class Help : public TraceEnv, public ::testing::WithParamInterface<const char*> {};

TEST_P(Help, PrintsTheSyntaxAloneAndEndsWithZero) {
  Result r = kmxtrc(GetParam());
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "kmxtrc { ON filename | OFF | INFO | FORMAT [ inputfile [ outputfile ]]}\n");
  EXPECT_TRUE(daemons().empty());
}

INSTANTIATE_TEST_SUITE_P(Kmxtrc, Help, ::testing::Values("-h", "'-?'", "--help"));

TEST_F(TraceEnv, WithoutDaemonInfoAndOffSayNotStarted) {
  Result info = kmxtrc("INFO");
  EXPECT_EQ(info.rc, 0);
  EXPECT_EQ(info.out, kNotStarted);
  Result off = kmxtrc("off");
  EXPECT_EQ(off.rc, 1);
  EXPECT_EQ(off.out, kNotStarted);
}

// ---- ON, INFO, OFF --------------------------------------------------------------------------

TEST_F(TraceEnv, OnStartsDetachedDaemonInfoReportsOffStopsIt) {
  Result on = kmxtrc("on " + shellQuote(traceFile_));
  ASSERT_EQ(on.rc, 0) << on.out;
  EXPECT_EQ(on.out, kStarted);
  ASSERT_EQ(daemons().size(), 1u);
  // Detached: the daemon leads a session of its own.
  pid_t d = daemons()[0];
  EXPECT_EQ(::getsid(d), d);
  // The marker file exists and is empty.
  struct stat st;
  ASSERT_EQ(::stat((top_ + "/trace/queue").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);

  Result info = kmxtrc("Info");
  EXPECT_EQ(info.rc, 0);
  ASSERT_EQ(info.out.substr(0, kAlready.size()), kAlready);
  EXPECT_TRUE(isStatus(info.out.substr(kAlready.size()), cwd(), traceFile_, 0)) << info.out;

  // A second ON leaves the running daemon alone.
  Result again = kmxtrc("ON " + shellQuote(root_ + "/other.trc"));
  EXPECT_EQ(again.rc, 1);
  EXPECT_EQ(again.out.substr(0, kAlready.size()), kAlready);
  EXPECT_TRUE(isStatus(again.out.substr(kAlready.size()), cwd(), traceFile_, 0));
  EXPECT_EQ(daemons(), std::vector<pid_t>{d});

  Result off = kmxtrc("OFF");
  EXPECT_EQ(off.rc, 1);
  EXPECT_EQ(off.out, kTurnedOff);
  EXPECT_EQ(kmxtrc("INFO").out, kNotStarted);
  EXPECT_TRUE(waitNoDaemon());
  EXPECT_TRUE(fileExists(top_ + "/trace/queue"));  // the marker stays
}

// The stop signals end the daemon within a second also when the process that started it left
// them blocked or ignored (both survive exec).
TEST_F(TraceEnv, StopSignalEndsDaemonStartedWithItBlockedOrIgnored) {
  using Clock = std::chrono::steady_clock;
  for (bool blocked : {true, false}) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE("signal " + std::to_string(sig) + (blocked ? " blocked" : " ignored"));
      const pid_t pid = ::fork();
      if (pid == 0) {
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        sigset_t stop;
        sigemptyset(&stop);
        for (int s : {SIGTERM, SIGINT, SIGHUP}) {
          sigaddset(&stop, s);
          if (!blocked) ::signal(s, SIG_IGN);
        }
        if (blocked) ::sigprocmask(SIG_BLOCK, &stop, nullptr);
        ::execl(KMXTRC_BIN, "kmxtrc", "ON", traceFile_.c_str(), "--internal-start-daemon--", nullptr);
        _exit(127);
      }
      ASSERT_GT(pid, 0);
      int status = 0;
      bool ready = false;
      for (const auto end = Clock::now() + std::chrono::seconds(60); !ready && Clock::now() < end;) {
        ready = kmxtrc("INFO").out.rfind(kAlready, 0) == 0;  // the daemon answers
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_TRUE(ready) << "the daemon did not answer";
      ASSERT_EQ(::kill(pid, sig), 0);
      bool ended = false;
      for (const auto end = Clock::now() + std::chrono::seconds(1); !ended && Clock::now() < end;) {
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the daemon did not end within a second of the signal and was killed";
        continue;
      }
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    }
  }
}

TEST_F(TraceEnv, NewDaemonStartsANewFileAndCount) {
  writeFile(traceFile_, std::string(500, 'x'));  // left over from an older trace
  ASSERT_EQ(kmxtrc("ON " + shellQuote(traceFile_)).rc, 0);
  Child sender(shellQuote(TRACE_SENDER_BIN) + " fixed");
  ASSERT_EQ(sender.finish().rc, 0);
  ASSERT_TRUE(waitForBytes(367));
  Result info = kmxtrc("INFO");
  EXPECT_TRUE(isStatus(info.out.substr(kAlready.size()), cwd(), traceFile_, 367)) << info.out;
  kmxtrc("OFF");
  ASSERT_TRUE(waitNoDaemon());
  EXPECT_EQ(readFile(traceFile_).size(), 367u);

  ASSERT_EQ(kmxtrc("ON " + shellQuote(traceFile_)).rc, 0);
  EXPECT_TRUE(isStatus(kmxtrc("INFO").out.substr(kAlready.size()), cwd(), traceFile_, 0));
  EXPECT_EQ(readFile(traceFile_).size(), 0u);
}

// ---- the fixed records, end to end ----------------------------------------------------------

// The fixture with every record's process id set to pid.
std::string fixtureWithPid(int32_t pid) {
  std::string s = readFile(std::string(TRACE_FIXTURES) + "/fixed.trc");
  std::vector<Record> recs;
  EXPECT_TRUE(parseTrace(s, &recs));
  size_t at = 0;
  for (const Record& r : recs) {
    s.replace(at + 4, 4, words({pid}));
    at += 4 + 4 * r.words.size() + r.data.size();
  }
  return s;
}

TEST_F(TraceEnv, FixedRecordsReachTheFileAndFormatByteForByte) {
  ASSERT_EQ(kmxtrc("ON " + shellQuote(traceFile_)).rc, 0);
  Result sent = Child(shellQuote(TRACE_SENDER_BIN) + " fixed").finish();
  ASSERT_EQ(sent.rc, 0) << sent.out;
  int pid = 0, enabled = 0;
  ASSERT_EQ(std::sscanf(sent.out.c_str(), "pid=%d enabled=%d", &pid, &enabled), 2);
  EXPECT_EQ(enabled, 1);
  ASSERT_TRUE(waitForBytes(367));
  kmxtrc("OFF");
  ASSERT_TRUE(waitNoDaemon());

  EXPECT_EQ(readFile(traceFile_), fixtureWithPid(pid));

  Result fmt = kmxtrc("FORMAT " + shellQuote(traceFile_));
  EXPECT_EQ(fmt.rc, 0);
  std::string expected = readFile(std::string(TRACE_FIXTURES) + "/fixed.txt");
  expected = replaceAll(expected, "pid: 4242;", "pid: " + std::to_string(pid) + ";");
  EXPECT_EQ(fmt.out, expected);
}

// ---- the daemon's pipe protocol -------------------------------------------------------------

class DaemonProtocol : public TraceEnv {
 protected:
  void SetUp() override {
    TraceEnv::SetUp();
    ASSERT_EQ(kmxtrc("ON " + shellQuote(traceFile_)).rc, 0);
    client_ = std::make_unique<CommClient>(Connection::newClient(IString("\\trace\\queue")));
    ASSERT_EQ(client_->connect(), 0);
  }

  // Sends a packet of code with the payload bytes; the reply, if one is expected.
  std::unique_ptr<CommPacket> request(long code, const std::string& payload, bool wantReply) {
    auto* p = new CommPacket(code, 4096);
    if (!payload.empty()) p->add(static_cast<long>(payload.size()), payload.data());
    EXPECT_EQ(client_->send(p), 0);
    return wantReply ? std::unique_ptr<CommPacket>(client_->receive()) : nullptr;
  }

  // The byte count the status reply reports.
  long statusCount() {
    auto r = request(23, "", true);
    EXPECT_EQ(r->code(), 22);
    EXPECT_EQ(r->next32(), 0);
    std::string text = r->nextString().str();
    const size_t end = text.find(" bytes of trace data");
    const size_t start = text.rfind("  ", end);
    EXPECT_TRUE(end != std::string::npos && start != std::string::npos) << text;
    if (end == std::string::npos || start == std::string::npos) return -1;
    return std::stol(text.substr(start + 2, end - start - 2));
  }

  std::unique_ptr<CommClient> client_;
};

TEST_F(DaemonProtocol, AnswersPresenceStatusAndUnknownCodes) {
  struct Case {
    long code;
    long replyCode;
    long word;
  };
  for (Case c : {Case{5, 17, 0}, Case{99, 17, -202}, Case{0, 17, -202}, Case{22, 17, -202}}) {
    auto r = request(c.code, "", true);
    ASSERT_TRUE(r) << c.code;
    EXPECT_EQ(r->code(), c.replyCode) << c.code;
    EXPECT_EQ(r->next32(), c.word) << c.code;
  }
  auto s = request(23, "", true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->code(), 22);
  EXPECT_EQ(s->next32(), 0);
  EXPECT_TRUE(isStatus(s->nextString().str(), cwd(), traceFile_, 0));
}

TEST_F(DaemonProtocol, AppendsRecordsUnchangedAndCountsTheirBytes) {
  const std::string entry = words({2, 77, 0, 2, 25});
  const std::string data = words({1, 77, 0, 1, 4, 1, 7}) + std::string("<null>\0", 7);
  const std::string ret = words({3, 77, 0, 1, 4, -10006});
  request(57, entry, false);
  request(58, data, false);
  request(59, ret, false);
  EXPECT_EQ(statusCount(), 79);  // the status request follows the records on one connection
  EXPECT_EQ(readFile(traceFile_), entry + data + ret);
}

TEST_F(DaemonProtocol, DropsRecordsThatDoNotMatchTheirPacket) {
  const std::string good = words({2, 77, 0, 2, 25});
  request(57, good, false);
  // Each of these would put the formatter out of step for every later record.
  request(57, words({2, 77, 0, 2}), false);                    // a word short
  request(57, words({2, 77, 0, 2, 25, 9}), false);             // a word too many
  request(57, words({1, 77, 0, 2, 25}), false);                // a data type in an entry packet
  request(59, words({2, 77, 0, 2, 25, 0}), false);             // an entry type in a return-code packet
  request(58, words({1, 77, 0, 1, 4, 1, 10}) + "abc", false);  // fewer data bytes than counted
  request(58, words({1, 77, 0, 1, 4, 1, 2}) + "abc", false);   // more data bytes than counted
  request(58, words({1, 77, 0, 1, 4, 1, -1}), false);          // a negative count
  request(58, words({8, 77, 0, 1, 4, 1, 0}), false);           // an entry type in a data packet
  request(57, good, false);
  EXPECT_EQ(statusCount(), 40);
  EXPECT_EQ(readFile(traceFile_), good + good);
}

TEST_F(DaemonProtocol, StopRequestRepliesAndEndsTheDaemon) {
  auto r = request(61, "", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code(), 17);
  EXPECT_EQ(r->next32(), 0);
  EXPECT_TRUE(waitNoDaemon());
  EXPECT_EQ(kmxtrc("INFO").out, kNotStarted);
}

// ---- many processes -------------------------------------------------------------------------

TEST_F(TraceEnv, ManyProcessesSendConcurrently) {
  ASSERT_EQ(kmxtrc("ON " + shellQuote(traceFile_)).rc, 0);
  constexpr int kProcs = 6, kThreads = 3, kRounds = 150;
  std::vector<std::unique_ptr<Child>> senders;
  for (int i = 0; i < kProcs; ++i)
    senders.push_back(std::make_unique<Child>(shellQuote(TRACE_SENDER_BIN) + " stream " +
                                              std::to_string(kRounds) + " " + std::to_string(kThreads)));
  std::vector<int> pids;
  for (auto& s : senders) {
    Result r = s->finish();
    ASSERT_EQ(r.rc, 0) << r.out;
    int pid = 0, enabled = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "pid=%d enabled=%d", &pid, &enabled), 2);
    EXPECT_EQ(enabled, 1);
    pids.push_back(pid);
  }
  long bytes = 0;
  for (int r = 0; r < kRounds; ++r)
    bytes += 20 + 24 + 28 + static_cast<long>(("t0r" + std::to_string(r)).size()) + (r % 40 ? r % 40 : 7);
  ASSERT_TRUE(waitForBytes(bytes * kProcs * kThreads));
  kmxtrc("OFF");
  ASSERT_TRUE(waitNoDaemon());

  const std::string file = readFile(traceFile_);
  std::vector<Record> recs;
  ASSERT_TRUE(parseTrace(file, &recs)) << "records mixed or cut";
  ASSERT_EQ(recs.size(), static_cast<size_t>(kProcs * kThreads * kRounds * 3));
  // Per process, thread and kind, the rounds arrive complete and in order.
  std::map<std::tuple<int, int, int>, int> next;
  for (const Record& r : recs) {
    const int pid = r.words[0], thread = r.words[3] - 1;
    ASSERT_EQ(r.words[1], 0);  // thread id
    ASSERT_EQ(r.words[2], 1);  // component
    int round;
    if (r.type == TRACEAPIENTRY) {
      round = next[std::make_tuple(pid, thread, static_cast<int>(r.type))];
    } else if (r.type == TRACEAPIDATA) {
      round = r.words[4];
      std::string tag = "t" + std::to_string(thread) + "r" + std::to_string(round);
      std::string pattern;
      for (int i = 0; i < round % 40; ++i) pattern += static_cast<char>(round + i);
      if (round % 40 == 0) pattern = std::string("<null>\0", 7);
      ASSERT_EQ(r.data, tag + pattern);
    } else {
      ASSERT_EQ(r.type, TRACEFNCRETCODE);
      round = r.words[4];
    }
    ASSERT_EQ(round, next[std::make_tuple(pid, thread, static_cast<int>(r.type))]++);
  }
  for (int pid : pids)
    for (int t = 0; t < kThreads; ++t)
      for (int type : {TRACEAPIENTRY, TRACEAPIDATA, TRACEFNCRETCODE})
        EXPECT_EQ(next[std::make_tuple(pid, t, type)], kRounds);

  Result fmt = kmxtrc("FORMAT " + shellQuote(traceFile_) + " " + shellQuote(root_ + "/t.txt"));
  EXPECT_EQ(fmt.rc, 0);
  EXPECT_EQ(fmt.out, "");
  std::istringstream text(readFile(root_ + "/t.txt"));
  size_t heads = 0;
  for (std::string line; std::getline(text, line);) heads += line.rfind("pid: ", 0) == 0;
  EXPECT_EQ(heads, recs.size());
}

// ---- a daemon killed under its clients ------------------------------------------------------

TEST_F(TraceEnv, ClientsOfAKilledDaemonGoOnAndFinish) {
  ASSERT_EQ(kmxtrc("ON " + shellQuote(traceFile_)).rc, 0);
  std::vector<pid_t> d = daemons();
  ASSERT_EQ(d.size(), 1u);
  const std::string sync = root_ + "/sync";
  ASSERT_EQ(::mkdir(sync.c_str(), 0700), 0);
  constexpr int kProcs = 4;
  std::vector<std::unique_ptr<Child>> senders;
  for (int i = 0; i < kProcs; ++i)
    senders.push_back(std::make_unique<Child>(shellQuote(TRACE_SENDER_BIN) + " stream 400 2 " +
                                              shellQuote(sync) + " " + std::to_string(i)));
  // Every sender has sent half of its records...
  for (int i = 0; i < kProcs; ++i) {
    for (int k = 0; k < 6000 && !fileExists(sync + "/ready." + std::to_string(i)); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fileExists(sync + "/ready." + std::to_string(i)));
  }
  // ... and the daemon has written them: what is still in the sockets when it is killed is
  // lost, as it may be.
  const size_t sentBeforeKill = kProcs * 2 * 200 * 3;
  auto written = [&] {
    std::vector<Record> recs;
    parseTrace(readFile(traceFile_), &recs);
    return recs.size();
  };
  for (int k = 0; k < 6000 && written() < sentBeforeKill; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(written(), sentBeforeKill);
  ASSERT_EQ(::kill(d[0], SIGKILL), 0);
  ASSERT_TRUE(waitNoDaemon());
  writeFile(sync + "/go", "");
  for (auto& s : senders) {
    Result r = s->finish();
    EXPECT_EQ(r.rc, 0);
    int pid = 0, enabled = -1;
    // Nothing but the sender's own line: the lost records are lost silently.
    ASSERT_EQ(std::sscanf(r.out.c_str(), "pid=%d enabled=%d", &pid, &enabled), 2) << r.out;
    EXPECT_EQ(r.out, "pid=" + std::to_string(pid) + " enabled=0\n");
  }
  // What reached the file before the kill is whole records.
  std::vector<Record> recs;
  EXPECT_TRUE(parseTrace(readFile(traceFile_), &recs));
  EXPECT_GE(recs.size(), sentBeforeKill);
  EXPECT_EQ(kmxtrc("INFO").out, kNotStarted);
  // A new daemon serves the pipe again after the killed one.
  EXPECT_EQ(kmxtrc("ON " + shellQuote(traceFile_)).out, kStarted);
}

// ON says why it cannot start tracing, at once, and starts no daemon.
TEST_F(TraceEnv, OnSaysWhyTracingCannotBeStarted) {
  const std::string kCannot = "KMX0190E: Tracing cannot be started.\n";
  const std::string inMissing = root_ + "/missing/t.trc";
  Result r = kmxtrc("ON " + shellQuote(inMissing));
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "KMX0193E: The system cannot write to file \"" + inMissing +
                       "\".\nkmxtrc: the directory \"" + root_ + "/missing\" does not exist\n" + kCannot);

  r = kmxtrc("ON " + shellQuote(root_));
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "KMX0193E: The system cannot write to file \"" + root_ + "\".\nkmxtrc: \"" + root_ +
                       "\" is a directory\n" + kCannot);

  ASSERT_EQ(::rmdir((top_ + "/trace").c_str()), 0);
  r = kmxtrc("ON " + shellQuote(traceFile_));
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "KMX0187E: Communication cannot be established because the system cannot open file \"" +
                       top_ + "/trace/queue\" for writing.\nkmxtrc: the directory \"" + top_ +
                       "/trace\" does not exist\n" + kCannot);
  EXPECT_TRUE(daemons().empty());
}

TEST_F(TraceEnv, OnReportsADaemonThatEndsAtItsStart) {
  // The daemon cannot make the pipe's directories under a pipe root that is a file.
  writeFile(root_ + "/pipefile", "");
  ::setenv("KMXPIPEROOT", (root_ + "/pipefile").c_str(), 1);
  Result on = kmxtrc("ON " + shellQuote(traceFile_));
  EXPECT_EQ(on.rc, 1);
  EXPECT_EQ(
      on.out,
      "KMX0190E: Tracing cannot be started.\nkmxtrc: the trace daemon ended at its start with exit code 1\n");
  EXPECT_TRUE(waitNoDaemon());
}

// An account that cannot reach the pipe is told so; it is not told that tracing is off.
TEST_F(TraceEnv, AnAccountWithoutAccessToThePipeIsToldSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  const std::string user = "rqltn" + std::to_string(::getpid());  // of this process only
  bool made = false;
  // Again while another process holds the account files (exit status 1 or 10).
  const std::string add = "/usr/sbin/useradd --system --no-create-home --shell /usr/sbin/nologin " + user;
  for (int attempt = 0; attempt < 40 && !::getpwnam(user.c_str()); ++attempt) {
    made = Child(add).finish().rc == 0;
    if (!made) std::this_thread::sleep_for(std::chrono::milliseconds(100 * (attempt % 10 + 1)));
  }
  struct passwd* pw = ::getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr);
  // The other account runs a copy of kmxtrc and the libraries of this build it loads, in a
  // directory it can reach: the build tree itself may be private to root.
  char copyDir[] = "/tmp/kmxtrccopy.XXXXXX";
  ASSERT_NE(::mkdtemp(copyDir), nullptr);
  ASSERT_EQ(::chmod(copyDir, 0755), 0);
  const std::string copy = copyDir;
  std::string(KMXTRC_BIN).substr(0, std::string(KMXTRC_BIN).rfind("/bin/")) + "/lib/";
  ASSERT_EQ(
      Child("mkdir -p " + shellQuote(copy + "/bin") + " " + shellQuote(copy + "/lib") + " && cp " +
            shellQuote(KMXTRC_BIN) + " " + shellQuote(copy + "/bin/") + " && ldd " + shellQuote(KMXTRC_BIN) +
            " | awk '{print $3}' | grep '^/' | grep -v '^/lib/\\|^/usr/' | xargs -r -I{} cp {} " +
            shellQuote(copy + "/lib/") + " && chmod -R a+rX " + shellQuote(copy))
          .finish()
          .rc,
      0);
  const std::string as = "/usr/bin/setpriv --reuid=" + std::to_string(pw->pw_uid) +
                         " --regid=" + std::to_string(pw->pw_gid) + " --clear-groups " +
                         shellQuote(copy + "/bin/kmxtrc");
  ASSERT_EQ(kmxtrc("ON " + shellQuote(traceFile_)).rc, 0);
  const std::string pipe = root_ + "/pipes/TAVOSYS/TRACETEST/trace/queue";
  const std::string denied =
      "KMX0187E: Communication cannot be established because the system cannot open file \"" + pipe +
      "\" for writing.\nkmxtrc: no access to the trace daemon's pipe \"" + pipe + "\": Permission denied\n";
  for (const char* cmd : {"INFO", "OFF"}) {
    Result r = Child(as + " " + cmd).finish();
    EXPECT_EQ(r.rc, 1) << cmd;
    EXPECT_EQ(r.out, denied) << cmd;
  }
  Result on = Child(as + " ON " + shellQuote("/tmp/rqltrcna.trc")).finish();
  EXPECT_EQ(on.rc, 1);
  EXPECT_EQ(on.out, denied + "KMX0190E: Tracing cannot be started.\n");
  // The daemon runs on.
  EXPECT_EQ(kmxtrc("INFO").out.substr(0, kAlready.size()), kAlready);
  Child("rm -rf " + shellQuote(copy)).finish();
  for (int attempt = 0; made && attempt < 40 && ::getpwnam(user.c_str()); ++attempt)
    if (Child("/usr/sbin/userdel " + user).finish().rc != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(100 * (attempt % 10 + 1)));
}

// ---- start errors of the daemon -------------------------------------------------------------

TEST_F(TraceEnv, DaemonStartErrorsAreReportedWithExitOne) {
  const std::string flag = " --internal-start-daemon--";
  const std::string badFile = root_ + "/missing/t.trc";
  Result noFile = kmxtrc("ON " + shellQuote(badFile) + flag);
  EXPECT_EQ(noFile.rc, 1);
  EXPECT_EQ(noFile.out, "KMX0193E: The system cannot write to file \"" + badFile + "\".\n");

  ASSERT_EQ(::rmdir((top_ + "/trace").c_str()), 0);
  Result noMarker = kmxtrc("ON " + shellQuote(traceFile_) + flag);
  EXPECT_EQ(noMarker.rc, 1);
  EXPECT_EQ(noMarker.out,
            "KMX0187E: Communication cannot be established because the system cannot open file \"" + top_ +
                "/trace/queue\" for writing.\n");
}

TEST_F(TraceEnv, SecondDaemonLeavesTheRunningOneAndItsFileAlone) {
  ASSERT_EQ(kmxtrc("ON " + shellQuote(traceFile_)).rc, 0);
  ASSERT_EQ(Child(shellQuote(TRACE_SENDER_BIN) + " fixed").finish().rc, 0);
  ASSERT_TRUE(waitForBytes(367));
  ASSERT_EQ(readFile(traceFile_).size(), 367u);

  Result second = kmxtrc("ON " + shellQuote(traceFile_) + " --internal-start-daemon--");
  EXPECT_EQ(second.rc, 1);
  EXPECT_EQ(second.out, "KMX0188E: An error occurred when creating the trace daemon: \\trace\\queue\n");
  EXPECT_EQ(readFile(traceFile_).size(), 367u);
  Result info = kmxtrc("INFO");
  EXPECT_TRUE(isStatus(info.out.substr(kAlready.size()), cwd(), traceFile_, 367)) << info.out;
}

}  // namespace
}  // namespace kmx::trace::test
