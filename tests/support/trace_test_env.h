// trace_test_env.h: what the tests of kmxtrc share: a private instance per test (pipe
// root, top directory with its trace directory, registry root), running kmxtrc and the
// sender as real processes, finding the detached daemon, and reading trace files.
#ifndef KMX_TESTS_SUPPORT_TRACE_TEST_ENV_H
#define KMX_TESTS_SUPPORT_TRACE_TEST_ENV_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kmx::trace::test {

// The output and exit code of a finished process.
struct Result {
  int rc = -1;
  std::string out;
};

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The state letter of a process from /proc ('Z' for a zombie), or 0 when there is none.
inline char processState(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
}

// The running daemons writing the trace file file: processes (zombies left out) whose command
// line is "kmxtrc ON <file> --internal-start-daemon--".
inline std::vector<pid_t> daemonsWriting(const std::string& file) {
  std::vector<pid_t> found;
  DIR* d = ::opendir("/proc");
  if (!d) return found;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    std::string cmd = readFile("/proc/" + std::string(e->d_name) + "/cmdline");
    for (char& ch : cmd)
      if (ch == '\0') ch = ' ';
    if (cmd.find(" " + file + " --internal-start-daemon--") != std::string::npos &&
        processState(static_cast<pid_t>(pid)) != 'Z')
      found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return found;
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

inline bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Little-endian 32-bit words as bytes.
inline std::string words(std::initializer_list<int64_t> ws) {
  std::string s;
  for (int64_t w : ws) {
    uint32_t v = static_cast<uint32_t>(w);
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  return s;
}

inline int32_t wordAt(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return static_cast<int32_t>(v);
}

// One record of a trace file.
struct Record {
  int32_t type = 0;
  std::vector<int32_t> words;  // every word after the type
  std::string data;            // data bytes of a data record
};

// Splits a trace file into records; false (with what was split so far) when a record is
// cut short or its type word is unknown.
inline bool parseTrace(const std::string& s, std::vector<Record>* out) {
  size_t at = 0;
  while (at < s.size()) {
    if (s.size() - at < 4) return false;
    Record r;
    r.type = wordAt(s, at);
    int n = r.type == 1 || r.type == 4 || r.type == 7   ? 6
            : r.type == 2 || r.type == 5 || r.type == 8 ? 4
            : r.type == 3 || r.type == 6 || r.type == 9 ? 5
                                                        : -1;
    if (n < 0 || s.size() - at < 4u + 4u * n) return false;
    for (int i = 0; i < n; ++i) r.words.push_back(wordAt(s, at + 4 + 4 * i));
    at += 4 + 4 * n;
    if (n == 6) {
      int32_t len = r.words[5];
      if (len < 0 || s.size() - at < static_cast<size_t>(len)) return false;
      r.data = s.substr(at, len);
      at += len;
    }
    out->push_back(std::move(r));
  }
  return true;
}

inline std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A command started through the shell whose standard output (and error) is collected.
class Child {
 public:
  explicit Child(const std::string& command) : _pipe(::popen((command + " 2>&1").c_str(), "r")) {}
  ~Child() {
    if (_pipe) finish();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads the output to its end and waits for the process.
  Result finish() {
    Result r;
    if (!_pipe) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, _pipe)) > 0) r.out.append(buf, n);
    int st = ::pclose(_pipe);
    _pipe = nullptr;
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    return r;
  }

 private:
  FILE* _pipe;
};

// Gives each test its own instance: pipe root, top directory with trace/, registry root.
class TraceEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kmx_trace_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    top_ = root_ + "/top";
    ASSERT_EQ(::mkdir((root_ + "/pipes").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root_ + "/registry").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(top_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((top_ + "/trace").c_str(), 0700), 0);
    ::setenv("KMXPIPEROOT", (root_ + "/pipes").c_str(), 1);
    ::setenv("RQLMMTOP", top_.c_str(), 1);
    ::setenv("RQLINSTANCE", "TRACETEST", 1);
    ::setenv("RQLREGISTRY", (root_ + "/registry").c_str(), 1);
    ::unsetenv("KMXPIPEGROUP");
    ::unsetenv("KMXPATH");
    traceFile_ = root_ + "/t.trc";
  }

  void TearDown() override {
    kmxtrc("OFF");
    for (pid_t p : daemons()) ::kill(p, SIGKILL);
    waitNoDaemon();
    std::system(("rm -rf " + shellQuote(root_)).c_str());
  }

  Result kmxtrc(const std::string& args) { return Child(shellQuote(KMXTRC_BIN) + " " + args).finish(); }

  // The daemons of this test: processes whose command line is "kmxtrc ON <a file of this
  // test's directory> --internal-start-daemon--".
  std::vector<pid_t> daemons() const {
    std::vector<pid_t> found;
    DIR* d = ::opendir("/proc");
    if (!d) return found;
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end) continue;
      std::string cmd = readFile("/proc/" + std::string(e->d_name) + "/cmdline");
      if (cmd.find("--internal-start-daemon--") != std::string::npos &&
          cmd.find(root_ + "/") != std::string::npos)
        found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return found;
  }

  // Waits until no daemon of this test is left (a guard against hanging, not a timing).
  bool waitNoDaemon() const {
    for (int i = 0; i < 6000; ++i) {
      bool any = false;
      for (pid_t p : daemons()) {
        // A zombie has ended; only its parent's reaping is missing.
        std::string stat = readFile("/proc/" + std::to_string(p) + "/stat");
        size_t paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') continue;
        any = true;
      }
      if (!any) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits until the daemon reports n bytes written: records that a client has sent are
  // appended by the daemon's handler for that client, after the client may have ended.
  bool waitForBytes(long n) {
    const std::string key = "  " + std::to_string(n) + " bytes of trace data";
    for (int i = 0; i < 3000; ++i) {
      if (kmxtrc("INFO").out.find(key) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string root_;
  std::string top_;
  std::string traceFile_;
};

// A trace session of the media UDFs inside a database server: kmxtrc writing into a private
// directory (its marker in <dir>/top/trace, reachable by the instance's owner account, whose
// processes reach the daemon's pipe through the owner's group), RQLMMTOP pointing there.
class UdfTraceSession {
 public:
  UdfTraceSession(const std::string& kmxtrcBin, const std::string& owner) : bin_(kmxtrcBin) {
    char tmpl[] = "/tmp/udftrace.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    file_ = dir_ + "/udf.trc";
    if (::mkdir((dir_ + "/top").c_str(), 0700) != 0 || ::mkdir((dir_ + "/top/trace").c_str(), 0700) != 0)
      return;
    if (!owner.empty()) {
      ::chmod(dir_.c_str(), 0711);
      Child("chown " + shellQuote(owner) + " " + shellQuote(dir_ + "/top") + " " +
            shellQuote(dir_ + "/top/trace"))
          .finish();
    }
    ::setenv("RQLMMTOP", (dir_ + "/top").c_str(), 1);
    started_ = kmxtrc("ON " + shellQuote(file_)).rc == 0;
  }
  ~UdfTraceSession() {
    stop();
    if (!dir_.empty()) Child("rm -rf " + shellQuote(dir_)).finish();
  }
  UdfTraceSession(const UdfTraceSession&) = delete;
  UdfTraceSession& operator=(const UdfTraceSession&) = delete;

  bool started() const { return started_; }

  // Waits (at most two minutes) until server process pid has written as many return records
  // of function lastFn of component as entries of it, stops the daemon, and returns the
  // records of that process and component; complete tells whether the wait ended so.
  std::vector<Record> finish(const std::string& pid, int32_t component, int32_t lastFn, bool* complete) {
    std::vector<Record> mine;
    const auto collect = [&] {
      std::vector<Record> recs;
      parseTrace(readFile(file_), &recs);  // the last record may be in writing
      mine.clear();
      for (const auto& r : recs)
        if (r.words.size() >= 4 && std::to_string(r.words[0]) == pid && r.words[2] == component)
          mine.push_back(r);
      long entries = 0, returns = 0;
      for (const auto& r : mine) {
        if (r.words[3] != lastFn) continue;
        entries += r.type == kEntry;
        returns += r.type == kReturn;
      }
      return !mine.empty() && mine.back().type == kReturn && mine.back().words[3] == lastFn &&
             entries == returns;
    };
    *complete = collect();
    for (int i = 0; i < 1200 && !*complete; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      *complete = collect();
    }
    stop();
    return mine;
  }

  // Checks that each call is an entry, trace point 1, trace point 2, further data and a return
  // code of one function; the function numbers of the calls in order (repeats folded), and
  // the trace-point-2 data of each function into point2 (may be null).
  static std::vector<int32_t> calls(const std::vector<Record>& mine, std::vector<std::string>* point2) {
    std::vector<int32_t> out;
    for (size_t i = 0; i < mine.size(); ++i) {
      const auto& r = mine[i];
      if (r.type != kEntry) continue;
      const int32_t fn = r.words[3];
      SCOPED_TRACE("function " + std::to_string(fn));
      if (out.empty() || out.back() != fn) out.push_back(fn);
      EXPECT_LT(i + 3, mine.size());
      if (i + 3 >= mine.size()) break;
      EXPECT_EQ(mine[i + 1].type, kData);
      EXPECT_EQ(mine[i + 1].words[3], fn);
      EXPECT_EQ(mine[i + 1].words[4], 1);
      EXPECT_EQ(mine[i + 2].type, kData);
      EXPECT_EQ(mine[i + 2].words[4], 2);
      if (point2 != nullptr) {
        if (point2->size() <= static_cast<size_t>(fn)) point2->resize(static_cast<size_t>(fn) + 1);
        (*point2)[static_cast<size_t>(fn)] += mine[i + 2].data;
      }
      size_t end = i + 3;
      while (end < mine.size() && mine[end].type == kData) ++end;
      EXPECT_LT(end, mine.size());
      if (end >= mine.size()) break;
      EXPECT_EQ(mine[end].type, kReturn);
      EXPECT_EQ(mine[end].words[3], fn);
    }
    return out;
  }

 private:
  // The record types of kmxtrace's API records (kmxtrace.h: TRACEAPIENTRY, TRACEAPIDATA,
  // TRACEAPIRETCODE).
  static constexpr int32_t kEntry = 2, kData = 1, kReturn = 3;

  Result kmxtrc(const std::string& args) const { return Child(shellQuote(bin_) + " " + args).finish(); }
  void stop() {
    if (!started_) return;
    started_ = false;
    kmxtrc("OFF");
    for (int i = 0; i < 3000 && !daemonsWriting(file_).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (pid_t p : daemonsWriting(file_)) ::kill(p, SIGKILL);
    ::unsetenv("RQLMMTOP");
  }

  std::string bin_, dir_, file_;
  bool started_ = false;
};

}  // namespace kmx::trace::test

#endif
