// kmxcomm5.cpp: the command channel (see kmxcomm5.h).
//
// Layout of the request section: tag at 0-4, the record at 5-1104, the request serial at
// 1108. Response section: tag at 0-4, the page text from 5, the serial of the request the
// page answers at 65532. The serial lets a front end skip the pages of a request that an
// earlier front end of the session sent and then abandoned (killed while it waited).
#include "kmxcomm5.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "clpmsg.h"
#include "kmxproc.h"
#include "process.h"
#include "shmem.h"
#include "userfile.h"

namespace kmx::clp {

const char REQHEADER[6] = "REQ :";
const char RESPHEADER[6] = "RSP :";
const char RESPDONE[6] = "DONE:";
const char INVALID[6] = "-----";

int daemon = 0;
int debug = 0;
std::atomic<bool> CtrlBrk{false};
char session_str[50] = "";

namespace {

constexpr size_t kTagSize = 5;
constexpr size_t kRecordOffset = 5;
constexpr size_t kRequestSerialOffset = 1108;
constexpr size_t kResponseSerialOffset = kSectionSize - 4;
// Processes sleeping on the section's tag: a tag change wakes only when there are any.
constexpr size_t kRequestWaitersOffset = 1112;
constexpr size_t kResponseWaitersOffset = kSectionSize - 8;
constexpr size_t kMaxChunk = kMsgTextSize - 1;

ChannelTiming timing;
std::string daemonProgram;

os::SharedSection reqView;
os::SharedSection respView;
size_t respPtr = kRecordOffset;  // where the next chunk goes
int lines = 0;                   // chunks in the current page
uint32_t currentSerial = 0;      // front end: serial of the request in flight
long daemonPid = -1;             // front end: the back end these sections belong to
// The session's lock file, kept open between requests. A lock file that TERMINATE removed (as
// its holder) may still be open in a front end that waited for it: a lock taken on a file that
// is no longer the one at its path is let go and taken again on the file there now, so that two
// front ends of a session never hold locks on two files at once.
class SessionLock {
 public:
  explicit SessionLock(std::string path) : path_(std::move(path)) {}
  ~SessionLock() { close(); }
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;
  void lock() {
    if (held_) return;
    for (int tries = 0; tries < 100; ++tries) {
      if (fd_ < 0) {
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600);
        struct stat st {};
        if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) close();
        if (fd_ < 0) return;
      }
      int rc;
      while ((rc = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
      }
      if (rc != 0) return;
      struct stat mine {};
      struct stat there {};
      if (::fstat(fd_, &mine) == 0 && ::lstat(path_.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
          mine.st_ino == there.st_ino) {
        held_ = true;
        return;
      }
      close();  // removed under us: take the file at the path now
    }
  }
  void unlock() {
    if (!held_) return;
    ::flock(fd_, LOCK_UN);
    held_ = false;
  }
  // The session ended: the file goes while it is held, so that a front end waiting on it
  // finds it gone and takes a new one.
  void removeHeld() {
    if (held_) ::unlink(path_.c_str());
    close();
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);  // lets go of the lock with the last open of the file
    fd_ = -1;
    held_ = false;
  }
  std::string path_;
  int fd_ = -1;
  bool held_ = false;
};

std::unique_ptr<SessionLock> sessionLock;  // the session's lock file, kept open
std::string sessionLockFor;                // the session it belongs to
pid_t sessionLockPid = 0;                  // the process that opened it

os::SharedSection& view(char type) { return type == '1' ? reqView : respView; }

std::atomic<uint32_t>* tagWord(const os::SharedSection& s) {
  return reinterpret_cast<std::atomic<uint32_t>*>(s.data());
}

std::atomic<uint32_t>* serialWord(const os::SharedSection& s, size_t offset) {
  return reinterpret_cast<std::atomic<uint32_t>*>(s.data() + offset);
}

uint32_t wordOf(const char* tag) {
  uint32_t w;
  std::memcpy(&w, tag, 4);
  return w;
}

std::atomic<uint32_t>* waiters(const os::SharedSection& s) {
  return serialWord(s, &s == &reqView ? kRequestWaitersOffset : kResponseWaitersOffset);
}

// Wakes the other side when it sleeps on the tag.
void wake(const os::SharedSection& s) {
  if (waiters(s)->load(std::memory_order_seq_cst) != 0) os::wakeWord(tagWord(s));
}

// Publishes a tag: its fifth byte first, then its first word with release, then wakes the
// other side.
void setTag(const os::SharedSection& s, const char* tag) {
  s.data()[4] = static_cast<unsigned char>(tag[4]);
  tagWord(s)->store(wordOf(tag), std::memory_order_seq_cst);
  wake(s);
}

bool tagIs(const os::SharedSection& s, const char* tag) {
  return tagWord(s)->load(std::memory_order_acquire) == wordOf(tag);
}

// Sleeps at most ms, ending early when the tag changes from what it is now. The waiter is
// counted before the tag is read again, so a change after that read always wakes it.
void pollWait(const os::SharedSection& s, int ms) {
  waiters(s)->fetch_add(1, std::memory_order_seq_cst);
  os::waitWord(tagWord(s), tagWord(s)->load(std::memory_order_seq_cst), std::chrono::milliseconds(ms));
  waiters(s)->fetch_sub(1, std::memory_order_seq_cst);
}

void printLine(const std::string& text) { Out(text + "\n"); }

bool validSession(const char* id, std::string* why) {
  size_t n = std::strlen(id);
  if (n == 0) {
    *why = "RQLCLP is empty.";
    return false;
  }
  if (n >= sizeof session_str) {
    *why = "RQLCLP is longer than 49 characters.";
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (!(std::isalnum(c) && c < 0x80) && c != '_' && c != '-') {
      *why = "RQLCLP may hold only letters, digits, '_' and '-'.";
      return false;
    }
  }
  return true;
}

// The back end's process id recorded in the process-information file; -1 when there is no
// file or no process id in it.
long recordedDaemonPid() {
  std::FILE* f = os::openRegularStream(GetPathForBP(), "rb");
  if (!f) return -1;
  long pid = -1;
  if (std::fscanf(f, "pid=%ld", &pid) != 1) pid = -1;
  std::fclose(f);
  return pid > 0 ? pid : -1;
}

// Whether process pid runs rqlextb.
bool isDaemon(long pid) {
  return os::processProgramName(static_cast<pid_t>(pid)).compare(0, 7, "rqlextb") == 0;
}

// The back end recorded in the process-information file, when it is a live rqlextb.
long liveDaemonPid() {
  const long pid = recordedDaemonPid();
  return pid > 0 && isDaemon(pid) ? pid : -1;
}

// The back end the process-information file names when it has ended otherwise than by
// TERMINATE (killed, crashed: TERMINATE and the stop signals remove the file), else -1.
long endedDaemonPid() {
  const long pid = recordedDaemonPid();
  return pid > 0 && !isDaemon(pid) ? pid : -1;
}

// Removes what a back end that is gone left behind.
void removeStale() {
  reqView.reset();
  respView.reset();
  os::removeSection(GetObjectName('1'));
  os::removeSection(GetObjectName('2'));
  std::string bp = GetPathForBP();
  if (!bp.empty()) ::unlink(bp.c_str());
}

std::string daemonPath() {
  if (!daemonProgram.empty()) return daemonProgram;
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string dir(self);
    dir.erase(dir.rfind('/') + 1);
    std::string beside = dir + "rqlextb";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  return "rqlextb";
}

// Waits for the session's lock: one front end at a time sends and reads.
void takeSessionLock() {
  // A child made by fork opens its own: a lock shared with the parent's open would not keep
  // the two apart.
  if (!sessionLock || sessionLockFor != session_str || sessionLockPid != ::getpid()) {
    std::string dir = RuntimeDir();
    if (dir.empty()) return;
    sessionLock = std::make_unique<SessionLock>(dir + "/" + session_str + ".lock");
    sessionLockFor = session_str;
    sessionLockPid = ::getpid();
  }
  sessionLock->lock();
}

// Reads the response tag together with the serial of the page: true when a page of the
// request in flight is waiting, with *done telling whether it is the last. The tag is read
// again after the serial: the back end clears the tag before it sets a new serial, so a
// page tag seen after our serial belongs to our request.
bool ourPage(bool* done, bool* stalePage) {
  *stalePage = false;
  bool d1 = tagIs(respView, RESPDONE), r1 = tagIs(respView, RESPHEADER);
  if (!d1 && !r1) return false;
  uint32_t serial = serialWord(respView, kResponseSerialOffset)->load(std::memory_order_acquire);
  bool d2 = tagIs(respView, RESPDONE), r2 = tagIs(respView, RESPHEADER);
  if (serial != currentSerial) {
    *stalePage = r1 && r2;
    return false;
  }
  if (!d2 && !r2) return false;
  *done = d2;
  return true;
}

// Takes and drops a full page of an abandoned request, so its back end goes on.
void dropStalePage() {
  bool done, stale;
  if (!ourPage(&done, &stale) && stale) {
    uint32_t expect = wordOf(RESPHEADER);
    if (tagWord(respView)->compare_exchange_strong(expect, wordOf(INVALID), std::memory_order_acq_rel))
      wake(respView);
  }
}

bool daemonAlive() {
  return daemonPid <= 0 ||
         os::processProgramName(static_cast<pid_t>(daemonPid)).compare(0, 7, "rqlextb") == 0;
}

// Polls between two looks whether the back end is still there.
constexpr int kAliveCheckPolls = 10;

// How a wait for a page ended.
enum class PageWait { page, timedOut, backEndGone, interrupted };

// Waits for a page of our request: polls times, ms apart. An abandoned request's full
// pages are taken and dropped so its back end goes on to ours. The wait ends early when the
// back end is gone (killed, crashed: no page will come) or on an interrupt.
PageWait waitPage(int polls, int ms, bool* done) {
  for (int i = 0; i < polls; ++i) {
    bool stale = false;
    if (ourPage(done, &stale)) return PageWait::page;
    if (stale) {
      dropStalePage();
      continue;
    }
    if (CtrlBrk.load()) return PageWait::interrupted;
    if (i % kAliveCheckPolls == kAliveCheckPolls - 1 && !daemonAlive())
      return ourPage(done, &stale) ? PageWait::page : PageWait::backEndGone;  // its last page
    pollWait(respView, ms);
  }
  return PageWait::timedOut;
}

const char* pageText(size_t* len) {
  const char* p = reinterpret_cast<const char*>(respView.data() + kRecordOffset);
  *len = strnlen(p, kResponseSerialOffset - kRecordOffset);
  return p;
}

}  // namespace

void SetChannelTiming(const ChannelTiming& t) { timing = t; }
void SetDaemonProgram(const std::string& path) { daemonProgram = path; }

std::string RuntimeDir() {
  // Checked once per process and session id's environment; the checks stay valid, as only
  // this account can change a directory of its own that is closed to others.
  static std::string checked, checkedFor;
  const char* xdgNow = std::getenv("XDG_RUNTIME_DIR");
  std::string key = xdgNow ? xdgNow : "";
  if (!checked.empty() && checkedFor == key) return checked;
  std::string dir;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg == '/')
    dir = std::string(xdg) + "/kmx";
  else
    dir = "/tmp/kmx-" + std::to_string(::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "%s: cannot create the session directory: %s\n", dir.c_str(), std::strerror(errno));
    return {};
  }
  struct stat st {};
  const char* why = nullptr;
  if (::lstat(dir.c_str(), &st) != 0)
    why = std::strerror(errno);
  else if (!S_ISDIR(st.st_mode))
    why = "not a directory";
  else if (st.st_uid != ::geteuid())
    why = "it belongs to another account";
  else if ((st.st_mode & 077) != 0)
    why = "it is open to other accounts";
  if (why) {
    std::fprintf(stderr, "%s: the session directory is refused: %s\n", dir.c_str(), why);
    return {};
  }
  checked = dir;
  checkedFor = key;
  return dir;
}

std::string GetObjectName(char type) {
  const char* suffix = type == '1' ? "req" : (type == '2' ? "rsp" : nullptr);
  if (!suffix) return "JUNK";
  return "/kmx." + std::to_string(::geteuid()) + "." + session_str + "." + suffix;
}

std::string GetPathForBP() {
  std::string dir = RuntimeDir();
  return dir.empty() ? std::string() : dir + "/" + session_str + ".kmx";
}

int GetSessionID() {
  const char* id = std::getenv("RQLCLP");
  std::string why;
  if (!id) {
    printLine(Msg(352));
    return 1;
  }
  if (!validSession(id, &why)) {
    printLine(Msg(352));
    printLine(why);
    return 1;
  }
  // Sections stay mapped between requests of one session; those of another session are
  // never used for this one.
  if (std::strcmp(session_str, id) != 0) {
    reqView.reset();
    respView.reset();
    daemonPid = -1;
  }
  std::snprintf(session_str, sizeof session_str, "%s", id);
  return 0;
}

int CreateMapView(char type) {
  os::SectionError err;
  os::SharedSection s = os::SharedSection::create(GetObjectName(type), kSectionSize, &err);
  if (!s.mapped()) {
    tracef("CreateFileMapping() rc = %ld\n", static_cast<long>(errno));
    return 0;
  }
  view(type) = std::move(s);
  setTag(view(type), INVALID);
  return 1;
}

namespace {
os::SectionError lastOpenError = os::SectionError::none;
}

int OpenMapView(char type) {
  std::string name = GetObjectName(type);
  os::SharedSection s = os::SharedSection::open(name, kSectionSize, &lastOpenError);
  if (!s.mapped()) {
    tracef("OpenFileMapping() %s failed rc = %ld\n", name.c_str(), static_cast<long>(lastOpenError));
    return 0;
  }
  view(type) = std::move(s);
  return 1;
}

int CloseMapView(char type) {
  tracef("CloseMapView() for '%c'\n", type);
  view(type).closeHandle();
  return 1;
}

namespace {
long askDaemonPid();
}  // namespace

int StartDaemon() {
  bool refused = false;
  if (OpenMapView('1')) OpenMapView('2');
  if (lastOpenError == os::SectionError::foreignOwner || lastOpenError == os::SectionError::openToOthers ||
      lastOpenError == os::SectionError::wrongSize) {
    refused = true;
  } else if (reqView.mapped() || respView.mapped()) {
    // Sections of a back end that is gone (killed, crashed) are replaced at once.
    if (!reqView.mapped() || !respView.mapped() || liveDaemonPid() < 0) {
      trace("stale sections removed\n");
      removeStale();
    }
  } else {
    // Half a pair of our own is stale as well; the other half may be there.
    removeStale();
  }
  if (!refused && !reqView.mapped()) {
    std::string program = daemonPath();
    char* args[] = {session_str};
    const KmxPid started = _bestStartProgram(program.c_str(), 1, args, 0);
    if (started == 0) {
      printLine(Msg(354));
      return -1;
    }
    trace("Waiting for rqlextb to come up\n");
    // The back end names each section before it gives it its size: until then the section is
    // still being made (size 0), and a busy machine may hold the back end there for a while.
    // The wait ends early only when the program started is gone (it could not start).
    auto beingMade = [started] {
      return (lastOpenError == os::SectionError::missing || lastOpenError == os::SectionError::wrongSize) &&
             !os::processProgramName(static_cast<pid_t>(started)).empty();
    };
    for (int i = 0; i < timing.startOpenPolls && !reqView.mapped(); ++i) {
      if (OpenMapView('1')) break;
      if (!beingMade()) {
        OpenMapView('1');  // made just before it ended
        break;
      }
      ::usleep(static_cast<useconds_t>(timing.startOpenMs) * 1000);
    }
    for (int i = 0; reqView.mapped() && i < timing.startOpenPolls; ++i) {
      if (OpenMapView('2')) break;
      if (!beingMade()) {
        OpenMapView('2');
        break;
      }
      ::usleep(static_cast<useconds_t>(timing.startOpenMs) * 1000);
    }
  }
  if (reqView.mapped() && respView.mapped()) {
    setTag(reqView, INVALID);
    setTag(respView, INVALID);
    RegisterSignalHandler();
    // The back end the process-information file names is looked at while it is asked, as for
    // any request (none yet when a new one has not written it: not looked at then).
    daemonPid = liveDaemonPid();
    const long pid = askDaemonPid();
    if (pid == -2) return -2;  // it has ended: daemonPid names it
    daemonPid = pid;
    if (pid == -1) {
      printLine(Msg(353));
      return -1;
    }
    tracef("rqlextb.exe is now running ! pid=%d\n", static_cast<int>(pid));
    return 0;
  }
  printLine(Msg(355));
  if (lastOpenError != os::SectionError::none && lastOpenError != os::SectionError::missing)
    printLine(std::string("The session's shared section is not used: ") +
              os::sectionErrorText(lastOpenError) + ".");
  CleanUpCLP();
  reqView.reset();
  respView.reset();
  return -1;
}

namespace {

int sendOnce(KMX_CMD_STRUCT* req);
bool goesOnAfterEnded(int32_t command, long pid, bool retry);
long pidAnswer();

}  // namespace

int SendRequest(KMX_CMD_STRUCT* req) {
  // Without the session directory (refused, said why) there is no session lock to keep two
  // front ends apart, nor a record of the back end: nothing is sent.
  if (RuntimeDir().empty()) return -1;
  takeSessionLock();
  for (int attempt = 0;; ++attempt) {
    const int rc = sendOnce(req);
    if (rc != -2) return rc;
    // The back end has ended before it took the request (killed, crashed; found before the
    // request was sent, or while it waited to be taken).
    trace("back end gone\n");
    daemonPid = -1;
    // Another front end of the session may have ended that back end (TERMINATE) and started a
    // new one since: the names are then the new one's, and only this front end's mapping of
    // the old sections goes.
    if (attempt == 0 && liveDaemonPid() > 0) {
      reqView.reset();
      respView.reset();
      continue;
    }
    // The end is said while the process-information file still names the ended back end; once
    // TERMINATE, or a front end that said it, removed the file, the request goes to a new one.
    const long ended = endedDaemonPid();
    removeStale();
    if (ended <= 0 && attempt == 0) continue;
    if (!goesOnAfterEnded(req->command_id, ended, attempt > 0)) return -1;
    if (req->command_id == kTerminateRequest) return static_cast<int>(sizeof *req);
  }
}

namespace {

// Says that the session's back end (process pid) has ended before it took a request, and its
// database connection and open catalog with it: true when the request goes on (TERMINATE, whose
// work is done; CONNECT TO, which makes a new connection on a new back end), false when it is not
// sent (any other: it would run without the connection the user made, or on the default
// database's; and any request whose second back end, retry, has ended too). Only TERMINATE ends
// a back end, so a later command expects the connection it left.
bool goesOnAfterEnded(int32_t command, long pid, bool retry) {
  const std::string which =
      "rqlext: the background process rqlextb" + (pid > 0 ? " (process " + std::to_string(pid) + ")" : "");
  if (command == kTerminateRequest && !retry) {
    printLine(which + " had already ended.");
    return true;
  }
  if (command == kConnectRequest && !retry) {
    printLine(which + " had ended, and its database connection with it; a new one makes the connection.");
    return true;
  }
  printLine(Msg(356));
  printLine(which +
            " has ended, and its database connection with it; the command was not run. Connect again with "
            "\"connect to <database>\".");
  return false;
}

// One try: the size sent, -1 on failure, -2 when the back end is found ended (daemonPid names
// it).
int sendOnce(KMX_CMD_STRUCT* req) {
  if (!reqView.mapped() || !respView.mapped()) {
    if (const long ended = endedDaemonPid(); ended > 0) {
      daemonPid = ended;
      return -2;
    }
    const int started = StartDaemon();
    if (started == -2) return -2;
    if (started != 0) {
      Out("Can't start daemon\n");
      return -1;
    }
  }
  setTag(respView, INVALID);
  currentSerial = serialWord(reqView, kRequestSerialOffset)->load(std::memory_order_relaxed) + 1;
  if (currentSerial == 0) currentSerial = 1;
  std::memcpy(reqView.data() + kRecordOffset, req, sizeof *req);
  serialWord(reqView, kRequestSerialOffset)->store(currentSerial, std::memory_order_relaxed);
  setTag(reqView, REQHEADER);
  for (int i = 0; i < timing.requestTakenPolls; ++i) {
    if (tagIs(reqView, INVALID)) return static_cast<int>(sizeof *req);
    dropStalePage();
    if (i % kAliveCheckPolls == kAliveCheckPolls - 1 && !daemonAlive())
      return tagIs(reqView, INVALID) ? static_cast<int>(sizeof *req) : -2;  // taken as it ended
    pollWait(reqView, timing.requestTakenMs);
  }
  if (tagIs(reqView, INVALID)) return static_cast<int>(sizeof *req);
  printLine(Msg(356));
  return -1;
}

// The answer to the process-id request once its last page is there; -1 when none comes in time.
long pidAnswer() {
  for (int i = 0; i < timing.pidPolls; ++i) {
    bool done = false, stale = false;
    if (ourPage(&done, &stale) && done) {
      size_t len;
      const char* text = pageText(&len);
      return std::strtol(std::string(text, len).c_str(), nullptr, 10);
    }
    pollWait(respView, timing.pidMs);
  }
  return -1;
}

// Asks the back end of the mapped sections for its process id: -1 when it does not answer, -2
// when it is found ended before it took the request (daemonPid names it).
long askDaemonPid() {
  KMX_CMD_STRUCT req;
  std::memset(&req, 0, sizeof req);
  req.command_id = kPidRequest;
  const int rc = sendOnce(&req);
  if (rc < 0) return rc;
  return pidAnswer();
}

}  // namespace

int RecvResponse(MSGBUFF* resp) {
  bool done = false;
  int result = -1;
  PageWait wait =
      respView.mapped() ? waitPage(timing.responsePolls, timing.responseMs, &done) : PageWait::timedOut;
  while (wait == PageWait::page) {
    size_t len;
    const char* text = pageText(&len);
    std::fwrite(text, 1, len, stdout);
    std::fflush(stdout);
    if (done) {
      size_t n = len < kMaxChunk ? len : kMaxChunk;
      std::memcpy(resp->msgtext, text, n);
      resp->msgtext[n] = '\0';
      result = 0;
      break;
    }
    setTag(respView, INVALID);
    wait = waitPage(timing.nextPagePolls, timing.nextPageMs, &done);
  }
  if (wait == PageWait::backEndGone) {
    // Its sections and process-information file go: the next request starts a new back end.
    printLine(Msg(356));
    printLine("rqlext: the background process rqlextb (process " + std::to_string(daemonPid) +
              ") has ended, and its database connection with it; the command's outcome is unknown.");
    trace("back end gone while its answer was awaited\n");
    daemonPid = -1;
    removeStale();
  } else if (wait == PageWait::interrupted) {
    // The back end goes on with the command; its answer is dropped by the next request.
    printLine(
        "rqlext: interrupted while waiting for the answer; the background process finishes the "
        "command on its own.");
  } else if (result != 0) {
    printLine(Msg(357));
  }
  ReleaseSessionLock();
  return result;
}

void ReleaseSessionLock() {
  if (sessionLock && sessionLockPid == ::getpid()) sessionLock->unlock();
}

void RemoveSessionLock() {
  if (sessionLock && sessionLockPid == ::getpid()) sessionLock->removeHeld();
  sessionLock.reset();
}

long GetDaemonPID() {
  KMX_CMD_STRUCT req;
  std::memset(&req, 0, sizeof req);
  req.command_id = kPidRequest;
  if (SendRequest(&req) < 0) return -1;
  return pidAnswer();
}

void WaitForDaemonGoAway() {
  ::usleep(static_cast<useconds_t>(timing.goAwayFirstMs) * 1000);
  std::string bp = GetPathForBP();
  for (int i = 0; i < timing.goAwayChecks && !bp.empty(); ++i) {
    int fd = ::open(bp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) break;
    ::close(fd);
    ::usleep(static_cast<useconds_t>(timing.goAwayMs) * 1000);
  }
}

void CleanUpCLP() {
  CloseMapView('1');
  CloseMapView('2');
}

namespace {

// What a back end made, for the stop signals' handler, which may call only async-signal-safe
// functions: the two section names, the process-information file and the text it holds.
char madeRequestName[128], madeResponseName[128], madeInfoFile[4096], madeInfoText[32];
volatile sig_atomic_t madeNamesSet = 0;

bool copyName(char* to, size_t size, const std::string& from) {
  if (from.empty() || from.size() >= size) return false;
  std::memcpy(to, from.c_str(), from.size() + 1);
  return true;
}

// True when the process-information file holds exactly what this back end wrote: it is still
// the back end of the session, and what it made is still its own.
bool infoFileIsOurs() {
  const int fd = ::open(madeInfoFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  char text[sizeof madeInfoText + 1];
  ssize_t n, got = 0;
  while (got < static_cast<ssize_t>(sizeof text) &&
         (n = ::read(fd, text + got, sizeof text - static_cast<size_t>(got))) > 0)
    got += n;
  ::close(fd);
  const size_t want = std::strlen(madeInfoText);
  return static_cast<size_t>(got) == want && std::memcmp(text, madeInfoText, want) == 0;
}

}  // namespace

void EndDaemonOnSignal(int sig) {
  const int saved = errno;
  // The process-information file stays, naming this process: the next command of the session
  // finds that its back end ended otherwise than by TERMINATE, and its connection with it.
  if (madeNamesSet && infoFileIsOurs()) {
    ::shm_unlink(madeRequestName);
    ::shm_unlink(madeResponseName);
  }
  // The signal ends the process as it would have without the handler (it is delivered again
  // once the handler returns).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  errno = saved;
}

int RecvRequest(KMX_CMD_STRUCT* req) {
  trace("RecvRequest()\n");
  if (!reqView.mapped()) {
    if (CreateMapView('1') && CreateMapView('2')) {
      trace("mapped view created successfully !\n");
      // The names are set before the process-information file is written: a stop signal that
      // comes once the file names this process (as soon as the front end may send it) finds
      // what to remove.
      char text[sizeof madeInfoText];
      std::snprintf(text, sizeof text, "pid=%ld", GetProcessID());
      if (copyName(madeRequestName, sizeof madeRequestName, GetObjectName('1')) &&
          copyName(madeResponseName, sizeof madeResponseName, GetObjectName('2')) &&
          copyName(madeInfoFile, sizeof madeInfoFile, GetPathForBP()) &&
          copyName(madeInfoText, sizeof madeInfoText, text))
        madeNamesSet = 1;
      SaveBackGroundInfo(GetProcessID());
    }
  }
  if (!reqView.mapped() || !respView.mapped()) {
    // Only names this process made are removed again.
    if (reqView.mapped()) os::removeSection(GetObjectName('1'));
    reqView.reset();
    respView.reset();
    return -1;
  }
  for (;;) {
    if (tagIs(reqView, REQHEADER)) {
      std::memcpy(req, reqView.data() + kRecordOffset, sizeof *req);
      // The record may hold a password: it does not stay in the section.
      std::memset(reqView.data() + kRecordOffset, 0, sizeof *req);
      uint32_t serial = serialWord(reqView, kRequestSerialOffset)->load(std::memory_order_relaxed);
      // The response tag is cleared before the new serial is set (see ourPage).
      setTag(respView, INVALID);
      serialWord(respView, kResponseSerialOffset)->store(serial, std::memory_order_release);
      respPtr = kRecordOffset;
      respView.data()[respPtr] = '\0';
      lines = 0;
      setTag(reqView, INVALID);
      return static_cast<int>(sizeof *req);
    }
    pollWait(reqView, timing.requestPollMs);
  }
}

int SendResponse(MSGBUFF* resp) {
  ++lines;
  size_t len = strnlen(resp->msgtext, kMaxChunk);
  if (len > 0) {
    std::memcpy(respView.data() + respPtr, resp->msgtext, len);
    respPtr += len;
    respView.data()[respPtr] = '\0';
  }
  if (len == 0) {
    setTag(respView, RESPDONE);
  } else if (lines == kChunksPerPage) {
    setTag(respView, RESPHEADER);
    for (int i = 0; i < timing.pageTakenPolls && !tagIs(respView, INVALID); ++i)
      pollWait(respView, timing.pageTakenMs);
    respPtr = kRecordOffset;
    respView.data()[respPtr] = '\0';
    lines = 0;
  }
  return static_cast<int>(len);
}

void CleanUpDaemon() {
  madeNamesSet = 0;
  CloseMapView('1');
  CloseMapView('2');
  // The names outlive the last close: they go with the back end.
  os::removeSection(GetObjectName('1'));
  os::removeSection(GetObjectName('2'));
  std::string bp = GetPathForBP();
  if (!bp.empty()) ::unlink(bp.c_str());
}

void SaveBackGroundInfo(long pid) {
  std::string bp = GetPathForBP();
  if (bp.empty()) return;
  int fd = os::openRegularFile(bp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  char text[32];
  int n = std::snprintf(text, sizeof text, "pid=%ld", pid);
  if (::write(fd, text, static_cast<size_t>(n)) != n) trace("process-information file not written\n");
  ::close(fd);
}

namespace {
void onSignal(int sig) { SignalHandler(sig == SIGINT ? 0 : (sig == SIGQUIT ? 1 : sig)); }
}  // namespace

void RegisterSignalHandler() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a read at the prompt ends on Ctrl+C
  if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGQUIT, &sa, nullptr) != 0) {
    std::string text = std::string("RegisterSignalHandler() failed: ") + GetError(errno) + "\n";
    Out(text);
    trace(text.c_str());
  }
}

void SignalHandler(int type) {
  // Only the flag is touched here: the handler runs asynchronously.
  if (type == 0 || type == 1) CtrlBrk.store(true);
}

const char* GetError(long code) {
  static thread_local char other[64];
  switch (code) {
    case 6:
      return "The internal file identifier is incorrect.";
    case 120:
      return "The API entered will only wok in Windows/NT mode";  // published: text as issued
    case 127:
      return "The specified procedure could not be found.";
    case 183:
      return "Attempt to create file that already exists.";
    default:
      std::snprintf(other, sizeof other, "GetLastError() = %ld", code);
      return other;
  }
}

long GetProcessID() { return static_cast<long>(::getpid()); }

void trace(const char* text) {
  if (debug == 0) {
    const char* v = std::getenv("KMXTRACE");
    debug =
        (v && (std::strcmp(v, "ON") == 0 || std::strcmp(v, "on") == 0 || std::strcmp(v, "1") == 0)) ? 1 : -1;
  }
  if (debug != 1) return;
  std::string dir = RuntimeDir();
  if (dir.empty()) return;
  std::FILE* f = os::openRegularStream(dir + (daemon ? "/rqlextb.trc" : "/rqlext.trc"), "ab");
  if (!f) return;
  std::fputs(text, f);
  std::fclose(f);
}

void tracef(const char* format, ...) {
  if (debug == -1) return;
  char buf[1200];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  trace(buf);
}

}  // namespace kmx::clp
