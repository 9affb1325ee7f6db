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

}  // namespace kmx::trace::test

#endif
