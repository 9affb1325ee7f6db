// frontend.cpp: the front end rqlext. It reads commands from its arguments, a file or the
// console, has each one checked and sent (process) and prints the answers; the back end it
// talks to belongs to the session named by RQLCLP.
#include "frontend.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "clpmsg.h"
#include "cmdtable.h"
#include "kmxcomm5.h"
#include "userfile.h"

namespace kmx::clp {

namespace {

constexpr size_t kLineSize = 5000;  // a line of at most 4,999 characters
// Exit status when a request could not reach the back end (it could not be started or went away).
constexpr int kNoBackEnd = 2;
// Exit status when a migration or redistribution failed (its next run finishes it).
constexpr int kJobFailed = 3;

int exitStatus() { return backEndFailed ? kNoBackEnd : jobFailed ? kJobFailed : 0; }

void usage(const char* program) { std::fprintf(stderr, "\n%s [ -f file ] [ -a subsystem ]\n", program); }

bool ieq(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b)))
      return false;
  return *a == *b;
}

// Runs one command given as program arguments.
int runArguments(const std::vector<std::string>& args, bool echo) {
  std::string text;
  for (const auto& a : args) text += a + " ";
  // Enclosing quotes that the shell passed through are left out.
  char quote = text[0];
  if (quote == '"' || quote == '\'') {
    text.erase(0, 1);
    size_t last = text.size() - 1;  // the blank after the last word
    if (last >= 1 && text[last - 1] == quote) text.erase(last - 1, 1);
  }
  if (echo) Out("*** " + echoText(text) + "\n");
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  process(buf.data());
  return exitStatus();
}

// Lines of a descriptor, read so that Ctrl+C ends a wait for input at once: the interrupt
// and break signals are blocked while the flag is looked at and let through only inside the
// wait (ppoll), so a signal that comes just before the wait is not lost.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  bool atEnd() const { return eof_ && buf_.empty(); }
  // The next line of at most max characters with its line end, if any (a longer line comes in
  // pieces). False at the end of the input, on an interrupt or a read error.
  bool next(std::string* line, size_t max) {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos || buf_.size() >= max || (eof_ && !buf_.empty())) {
        size_t n = std::min(nl == std::string::npos ? buf_.size() : nl + 1, max);
        *line = buf_.substr(0, n);
        buf_.erase(0, n);
        return true;
      }
      if (eof_) return false;
      if (!waitReadable()) return false;
      char chunk[4096];
      ssize_t k = ::read(fd_, chunk, sizeof chunk);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        eof_ = true;
        if (k < 0) return false;
        continue;
      }
      buf_.append(chunk, static_cast<size_t>(k));
    }
  }

 private:
  bool waitReadable() {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGQUIT);
    ::sigprocmask(SIG_BLOCK, &block, &old);
    bool ok = !CtrlBrk.load();
    if (ok) {
      struct pollfd p = {fd_, POLLIN, 0};
      int r = ::ppoll(&p, 1, nullptr, &old);
      ok = !(r < 0 && errno == EINTR && CtrlBrk.load());
    }
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    return ok;
  }

  int fd_;
  std::string buf_;
  bool eof_ = false;
};

LineReader& consoleReader() {
  static LineReader reader(STDIN_FILENO);
  return reader;
}

int inputLoop(int fd, bool echo) {
  RegisterSignalHandler();
  LineReader fileReader(fd);
  LineReader& reader = fd == STDIN_FILENO ? consoleReader() : fileReader;
  std::vector<char> line(kLineSize);
  long lineNumber = 0;
  while (!reader.atEnd() && !CtrlBrk.load() && !STOP) {
    Out("rqlext => ");
    std::fflush(stdout);
    std::memset(line.data(), 0, line.size());
    std::string got;
    if (reader.next(&got, kLineSize - 1)) {
      std::memcpy(line.data(), got.data(), got.size());
    } else if (!reader.atEnd() && !CtrlBrk.load()) {
      break;  // a read error
    }
    ++lineNumber;
    size_t n = std::strlen(line.data());
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
    GetRidBlanks(line.data());
    const char* l = line.data();
    if (std::strlen(l) >= 3 && ieq(std::string(l, 3).c_str(), "REM") && (l[3] == ' ' || l[3] == '\0')) {
      Out(std::string("*** ") + (l + 3) + "\n");
      std::fflush(stdout);
      continue;
    }
    if (ieq(l, "ERRCHECK ON")) {
      ERRCHECK = true;
      continue;
    }
    if (ieq(l, "ERRCHECK OFF")) {
      ERRCHECK = false;
      continue;
    }
    if (ieq(l, "ECHO")) {
      echo = true;
      continue;
    }
    if (echo) {
      Out("*** " + echoText(l) + "\n");
      std::fflush(stdout);
    }
    const std::string shown = echoText(l);
    short result = process(line.data());
    std::fflush(stdout);
    if (!ERRCHECK) {
      STOP = false;
    } else if (STOP) {
      // The exit status stays 0; the reader is told where the script stopped.
      Out("rqlext: ERRCHECK stopped the input at line " + std::to_string(lineNumber) + ": " + shown + "\n");
      std::fflush(stdout);
      break;
    }
    if (result == 1) break;
  }
  return exitStatus();
}

}  // namespace

bool ReadConsoleLine(std::string* line) { return consoleReader().next(line, kLineSize - 1); }

int rqlextMain(int argc, char** argv) {
  const char* program = std::strrchr(argv[0], '/') ? std::strrchr(argv[0], '/') + 1 : argv[0];
  std::vector<std::string> args(argv + 1, argv + argc);
  bool echo = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-v") {
      args.erase(args.begin() + static_cast<long>(i));
      echo = true;
      break;
    }
  }
  // The usage needs no session; neither does refusing an option: no command begins with a
  // minus sign, so a first word that does and is none of -f and -a is an option rqlext does not
  // take, and nothing reaches the back end.
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "-?" || args[0] == "--help")) {
    usage(program);
    return 0;
  }
  if (!args.empty() && !args[0].empty() && args[0][0] == '-' && args[0] != "-f" && args[0] != "-a") {
    std::fprintf(stderr, "%s: \"%s\" is not an option of %s\n", program, args[0].c_str(), program);
    usage(program);
    return 1;
  }
  if (GetSessionID() != 0) return -1;
  std::string file, subsystem;
  bool haveFile = false, haveSubsystem = false;
  if (!args.empty() && (args[0] == "-f" || args[0] == "-a")) {
    // Counting the program name, as the options are laid out: "-x value [-y value]".
    size_t count = args.size() + 1;
    if (count < 3 || (count >= 4 && (args[2] == "-f" || args[2] == "-a") && count < 5)) {
      usage(program);
      return 1;
    }
    for (size_t i = 0; i + 1 < args.size() && i <= 2; i += 2) {
      if (args[i] == "-f") {
        file = args[i + 1];
        haveFile = true;
      } else if (args[i] == "-a") {
        subsystem = args[i + 1];
        haveSubsystem = true;
      } else {
        break;
      }
    }
  } else if (!args.empty() && !args[0].empty() && args[0][0] == '\x7f') {
    std::string text = "? ";
    for (size_t i = 1; i < args.size(); ++i) text += args[i] + " ";
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    process(buf.data());
    return 0;
  }
  if (haveSubsystem) {
    Out(Msg(459) + "\n");
    return 0;
  }
  if (haveFile) {
    std::FILE* in = os::openRegularStream(file, "r");
    if (!in) {
      Out(std::string(program) + ": " + file + " " + Msg(87) + "\n");
      return 1;
    }
    int rc = inputLoop(::fileno(in), true);
    std::fclose(in);
    return rc;
  }
  if (!args.empty()) return runArguments(args, echo);
  return inputLoop(STDIN_FILENO, echo);
}

}  // namespace kmx::clp
