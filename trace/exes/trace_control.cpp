// trace_control.cpp: the client commands of kmxtrc: the presence check of the trace
// daemon, ON (starting the daemon detached and waiting for it), OFF and INFO.
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "connection.h"
#include "endpoint.h"
#include "kmxbcmn.h"
#include "kmxtrace.h"
#include "kmxtrc.h"

namespace kmx::trace {
namespace {

// How often and how far apart ON looks for the daemon it started (about 30 seconds).
constexpr int kStartChecks = 100;
constexpr std::chrono::milliseconds kStartCheckInterval{300};

// A client connected to a daemon that answered the presence check, or null when no daemon
// runs (connect, send, reply or a nonzero word failed).
std::unique_ptr<CommClient> presenceCheck() {
  auto c = std::make_unique<CommClient>(Connection::newClient(IString(KMXT_PIPE_NAME)));
  if (c->connect() != 0) return nullptr;
  if (c->send(static_cast<long>(KMXT_CODE_PRESENCE)) != 0) return nullptr;
  std::unique_ptr<CommPacket> reply(c->receive());
  if (!reply) return nullptr;
  long word = reply->next32();
  if (reply->readPastEnd() || word != 0) return nullptr;
  return c;
}

// When no daemon answered: whether the pipe is out of this account's reach (its directory
// or socket is not open to it), so that a daemon may well be running. Prints KMX0187E for
// the pipe and the reason, and returns true then.
bool pipeDenied() {
  ConnectionNamedPipe pipe(IString(KMXT_PIPE_NAME), 0);
  const std::string& path = pipe.socketPath();
  if (path.empty() || ::access(path.c_str(), W_OK) == 0 || (errno != EACCES && errno != EPERM)) return false;
  const int err = errno;
  printMessage(187, KMX0187E_msg, path.c_str());
  printReason("no access to the trace daemon's pipe \"" + path + "\": " + std::strerror(err));
  return true;
}

// Why a daemon could not write file or make its marker; empty when nothing is in the way
// that this account can see. Prints the message of what is in the way.
bool startBlocked(const char* file) {
  struct stat st;
  std::string why;
  if (::stat(file, &st) == 0) {
    if (S_ISDIR(st.st_mode))
      why = std::string("\"") + file + "\" is a directory";
    else if (::access(file, W_OK) != 0)
      why = std::string("\"") + file + "\": " + std::strerror(errno);
  } else if (errno != ENOENT) {
    why = std::string("\"") + file + "\": " + std::strerror(errno);
  } else {
    std::string name(file);
    size_t slash = name.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      why = "the directory \"" + dir + "\" does not exist";
    else if (::access(dir.c_str(), W_OK | X_OK) != 0)
      why = "the directory \"" + dir + "\" cannot be written: " + std::strerror(errno);
  }
  if (!why.empty()) {
    printMessage(193, KMX0193E_msg, file);
    printReason(why);
    return true;
  }
  const char* top = _bestGetMMTop();
  if (!top || !*top) {
    printMessage(191, KMX0191E_msg, "RQLMMTOP");
    return true;
  }
  const std::string traceDir = std::string(top) + "/trace";
  if (::stat(traceDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    why = "the directory \"" + traceDir + "\" does not exist";
  else if (::access(traceDir.c_str(), W_OK | X_OK) != 0)
    why = "the directory \"" + traceDir + "\" cannot be written: " + std::strerror(errno);
  if (!why.empty()) {
    printMessage(187, KMX0187E_msg, (traceDir + "/queue").c_str());
    printReason(why);
    return true;
  }
  return false;
}

// Asks the daemon for its status text and prints it; whether it was read.
bool statusRequest(CommClient& c) {
  if (c.send(static_cast<long>(KMXT_CODE_STATUS)) != 0) {
    std::fputs("\n", stdout);
    printMessage(277, KMX0277E_msg);
    std::fputs("\n", stdout);
    return false;
  }
  std::unique_ptr<CommPacket> reply(c.receive());
  if (reply && reply->next32() == 0 && !reply->readPastEnd()) {
    IString text = reply->nextString();
    std::fwrite(text.data(), 1, text.length(), stdout);
    return true;
  }
  std::fputs("\n", stdout);
  printMessage(276, KMX0276E_msg);
  std::fputs("\n", stdout);
  return false;
}

// The program to start as the daemon: this very executable, else argv0 as typed (looked
// up on the search path when it has no "/").
std::string selfPath(const char* argv0) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return argv0;
}

}  // namespace

int commandOn(const char* argv0, const char* word, const char* file) {
  if (auto c = presenceCheck()) {
    printMessage(184, KMX0184I_msg);
    statusRequest(*c);
    return 1;
  }
  if (pipeDenied() || startBlocked(file)) {
    printMessage(190, KMX0190E_msg);
    return 1;
  }
  // The daemon is this program again with the internal flag, in a session of its own with
  // its standard streams on /dev/null. Its own start errors show as the failed presence
  // checks below, or as its early end.
  std::string self = selfPath(argv0);
  char* args[] = {const_cast<char*>(word), const_cast<char*>(file), const_cast<char*>(kInternalStartFlag)};
  const pid_t daemon = _bestStartProgram(self.c_str(), 3, args, 0);
  for (int i = 0; i < kStartChecks; ++i) {
    std::this_thread::sleep_for(kStartCheckInterval);
    if (presenceCheck()) {
      printMessage(189, KMX0189I_msg);
      return 0;
    }
    int status = 0;
    if (daemon > 0 && ::waitpid(daemon, &status, WNOHANG) == daemon) {
      printMessage(190, KMX0190E_msg);
      printReason(WIFEXITED(status) ? "the trace daemon ended at its start with exit code " +
                                          std::to_string(WEXITSTATUS(status))
                                    : "the trace daemon ended at its start");
      return 1;
    }
  }
  printMessage(190, KMX0190E_msg);
  return 1;
}

int commandOff() {
  auto c = presenceCheck();
  if (!c) {
    if (pipeDenied()) return 1;
    printMessage(185, KMX0185I_msg);
    return 1;
  }
  if (c->send(static_cast<long>(KMXT_CODE_STOP)) != 0) return 1;
  std::unique_ptr<CommPacket> reply(c->receive());
  if (reply && reply->next32() == 0 && !reply->readPastEnd()) printMessage(192, KMX0192I_msg);
  return 1;
}

int commandInfo() {
  auto c = presenceCheck();
  if (!c) {
    if (pipeDenied()) return 1;
    printMessage(185, KMX0185I_msg);
    return 0;
  }
  printMessage(184, KMX0184I_msg);
  return statusRequest(*c) ? 0 : 1;
}

}  // namespace kmx::trace
