// trace_daemon.cpp: the trace daemon: TrcCommServer on the pipe "\trace\queue", one
// TrcCommHandler thread per connected process, appending each record to the trace file,
// and answering presence, status and stop requests.
//
// Divided into: daemon state; appending records; the handler; the server; the start.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "endpoint.h"
#include "kmxbcmn.h"
#include "kmxtrace.h"
#include "kmxtrc.h"
#include "process.h"
#include "server_account.h"

namespace kmx::trace {
namespace {

// ---- daemon state ---------------------------------------------------------------------------

// The daemon's server: one listener on "\trace\queue", a TrcCommHandler per client.
class TrcCommServer : public CommServer {
 public:
  TrcCommServer() : name(KMXT_PIPE_NAME) {}
  CommHandler* newHandler(Connection* c) override;

  IString name;
};

int traceFd = -1;                      // the trace file; -1 while none is open
std::time_t startTime = 0;             // when the daemon started
std::string traceFileName;             // the trace file's name as typed
std::atomic<int32_t> bytesWritten{0};  // bytes appended since the start
TrcCommServer* server = nullptr;       // the daemon's server
std::atomic<bool> stopping{false};     // a stop request is ending the process

// Held for each append, so the bytes of one record reach the file together; the stop
// request takes it for good, so the process ends between two appends.
std::mutex& appendMutex() {
  static std::mutex m;
  return m;
}

void closeTraceFile() {
  if (traceFd >= 0) ::close(traceFd);
  traceFd = -1;
}

// Time the reply to a stop request gets to reach its client before the process ends.
constexpr std::chrono::milliseconds kStopDelay{300};

// ---- appending records ----------------------------------------------------------------------

void putLE32(std::vector<unsigned char>& out, uint32_t v) {
  out.push_back(static_cast<unsigned char>(v));
  out.push_back(static_cast<unsigned char>(v >> 8));
  out.push_back(static_cast<unsigned char>(v >> 16));
  out.push_back(static_cast<unsigned char>(v >> 24));
}

// Whether type belongs to the record kind of the packet code: a record filed under the
// wrong kind would put every later record of the file out of step for the formatter.
bool typeFitsCode(long code, long type) {
  switch (code) {
    case KMXT_CODE_DATA:
      return type == TRACEAPIDATA || type == TRACECEIDATA || type == TRACEFNCDATA;
    case KMXT_CODE_ENTRY:
      return type == TRACEAPIENTRY || type == TRACECEIENTRY || type == TRACEFNCENTRY;
    default:
      return type == TRACEAPIRETCODE || type == TRACECEIRETCODE || type == TRACEFNCRETCODE;
  }
}

// Appends the record in packet p (code 57, 58 or 59) to the trace file. A packet whose
// length does not match its fields, or whose type word is not of its kind, is dropped.
void appendRecord(CommPacket& p) {
  const long code = p.code();
  const int words = code == KMXT_CODE_ENTRY  ? KMXT_ENTRY_WORDS
                    : code == KMXT_CODE_DATA ? KMXT_DATA_WORDS
                                             : KMXT_RETCODE_WORDS;
  const long length = p.length();
  if (length < words * 4) return;
  long w[KMXT_DATA_WORDS] = {};
  for (int i = 0; i < words; ++i) w[i] = p.next32();
  if (!typeFitsCode(code, w[0])) return;
  const long n = code == KMXT_CODE_DATA ? static_cast<long>(static_cast<int32_t>(w[6])) : 0;
  if (n < 0 || length != words * 4 + n) return;

  std::vector<unsigned char> out;
  try {
    out.reserve(static_cast<size_t>(words * 4 + n));
  } catch (const std::bad_alloc&) {
    std::printf("%s %d pid: %ld; tid: %ld; type: %s; component: %ld; function: %ld; trace point: %ld\n",
                __FILE__, __LINE__, w[1], w[2], traceTypeName(w[0]), w[3], w[4], w[5]);
    std::fflush(stdout);
    return;
  }
  for (int i = 0; i < words; ++i) putLE32(out, static_cast<uint32_t>(w[i]));
  if (n > 0) {
    out.resize(static_cast<size_t>(words * 4 + n));
    p.nextBlock(n, out.data() + words * 4);
  }

  std::lock_guard<std::mutex> g(appendMutex());
  // Write errors are not examined: the count grows as if the bytes had reached the file.
  const unsigned char* at = out.data();
  size_t left = out.size();
  while (left > 0 && traceFd >= 0) {
    ssize_t k = ::write(traceFd, at, left);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    at += k;
    left -= static_cast<size_t>(k);
  }
  bytesWritten += static_cast<int32_t>(out.size());
}

// ---- the handler ----------------------------------------------------------------------------

// The daemon's side of one connected process.
class TrcCommHandler : public CommHandler {
 public:
  explicit TrcCommHandler(Connection* c) : CommHandler(c) {}

  int handle(CommPacket* p) override;

 private:
  void reply();
  void statusReply();
  [[noreturn]] void stop();

  int32_t _result = 0;  // the result word of replies 17 and 22
};

void TrcCommHandler::reply() {
  auto* r = new CommPacket(KMXT_CODE_REPLY, kCommBlockSize);
  r->add(static_cast<long>(_result));
  send(r);
}

void TrcCommHandler::statusReply() {
  char when[64] = "";
  std::tm tm;
  if (::localtime_r(&startTime, &tm)) ::asctime_r(&tm, when);
  char cwd[1025] = "";
  if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  const std::string count = std::to_string(bytesWritten.load());
  IString text(messageBody(186, KMX0186I_msg, when, cwd, traceFileName.c_str(), count.c_str()));
  auto* r = new CommPacket(KMXT_CODE_STATUS_REPLY, kCommBlockSize);
  r->add(static_cast<long>(_result));
  r->add(text);
  send(r);
}

void TrcCommHandler::stop() {
  reply();
  // No append after this point; new clients find no listener.
  appendMutex().lock();
  stopping = true;
  if (server) server->close();
  std::this_thread::sleep_for(kStopDelay);
  // The exit routine's work, then an end that runs no destructor under the handler
  // threads still waiting on their clients.
  closeTraceFile();
  std::fflush(stdout);
  std::_Exit(0);
}

int TrcCommHandler::handle(CommPacket* p) {
  _result = 0;
  switch (p->code()) {
    case KMXT_CODE_PRESENCE:
      reply();
      break;
    case KMXT_CODE_STATUS:
      statusReply();
      break;
    case KMXT_CODE_ENTRY:
    case KMXT_CODE_DATA:
    case KMXT_CODE_RETCODE:
      appendRecord(*p);
      break;
    case KMXT_CODE_STOP:
      stop();
    default:
      _result = KMXT_UNKNOWN_REQUEST;
      reply();
      break;
  }
  return 1;
}

CommHandler* TrcCommServer::newHandler(Connection* c) { return new TrcCommHandler(c); }

}  // namespace

// ---- the start ------------------------------------------------------------------------------

int runDaemon(const char* file) {
  // The stop signals end the daemon at their default action, whatever the process that
  // started it blocked or ignored: each record is written through at once, so nothing waits
  // in the process to be saved.
  kmx::os::takeStopSignals(nullptr);
  std::atexit(closeTraceFile);
  // Opened without emptying it: the file is emptied only once this daemon owns the pipe, so
  // a second daemon started by mistake cannot cut the running one's file.
  traceFd = ::open(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (traceFd < 0) {
    printMessage(193, KMX0193E_msg, file);
    return 1;
  }
  startTime = std::time(nullptr);
  traceFileName = file;
  // The file is opened with the rights of whoever switched tracing on; the daemon itself, a
  // server like the others, leaves root for the instance owner before it opens anything
  // else. Without a registered instance there is no owner to become: it stays the caller.
  if (::geteuid() == 0) {
    std::string why;
    uid_t owner = 0;
    if (kmx::comm::instanceOwnerAccount(&owner, &why) && !kmx::comm::leaveRoot(owner, &why)) {
      std::fprintf(stderr, "kmxtrc: the trace daemon will not run as root: %s\n", why.c_str());
      return 1;
    }
  }

  const char* top = _bestGetMMTop();
  if (!top || !*top) {
    printMessage(191, KMX0191E_msg, "RQLMMTOP");
    return 1;
  }
  // The marker file stays after the daemon ends.
  const std::string marker = std::string(top) + "/trace/queue";
  ::unlink(marker.c_str());
  int m = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (m < 0) {
    printMessage(187, KMX0187E_msg, marker.c_str());
    return 1;
  }
  ::close(m);

  server = new TrcCommServer();
  Connection* listener = Connection::newServer(server->name);
  if (listener->create() != 0) {
    // Another daemon serves the pipe: leave it and its file alone.
    delete listener;
    printMessage(188, KMX0188E_msg, KMXT_PIPE_NAME);
    return 1;
  }
  // Records go to the start of the file; what an earlier trace left there goes.
  if (::ftruncate(traceFd, 0) != 0) {
    printMessage(193, KMX0193E_msg, file);
    return 1;
  }
  server->add(listener);

  while (CommHandler* h = server->c_accept()) h->startThread();
  if (stopping) {
    // The stop request is ending the process on its handler's thread.
    for (;;) ::pause();
  }
  delete server;
  server = nullptr;
  return 1;
}

}  // namespace kmx::trace
