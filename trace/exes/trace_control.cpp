// trace_control.cpp: the client commands of kmxtrc: the presence check of the trace
// daemon, ON (starting the daemon detached and waiting for it), OFF and INFO.
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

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
  // The daemon is this program again with the internal flag, in a session of its own with
  // its standard streams on /dev/null. Its own start errors show only as the failed
  // presence checks below.
  std::string self = selfPath(argv0);
  char* args[] = {const_cast<char*>(word), const_cast<char*>(file), const_cast<char*>(kInternalStartFlag)};
  _bestStartProgram(self.c_str(), 3, args, 0);
  for (int i = 0; i < kStartChecks; ++i) {
    std::this_thread::sleep_for(kStartCheckInterval);
    if (presenceCheck()) {
      printMessage(189, KMX0189I_msg);
      return 0;
    }
  }
  printMessage(190, KMX0190E_msg);
  return 1;
}

int commandOff() {
  auto c = presenceCheck();
  if (!c) {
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
    printMessage(185, KMX0185I_msg);
    return 0;
  }
  printMessage(184, KMX0184I_msg);
  return statusRequest(*c) ? 0 : 1;
}

}  // namespace kmx::trace
