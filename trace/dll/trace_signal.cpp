// trace_signal.cpp: the crash aid: signal handlers that log the signal and a crash report
// of the data a caller registered, enabled by a marker file.
//
// The marker "enable.sig" and the log "enable.log" live in the trace directory of the
// instance's top directory (top/trace), which only the instance's users can write, rather
// than in the shared temporary directory, where any local user could switch the aid on
// inside another user's process or plant a link that makes the log overwrite another file.
// Both are checked before use: the marker must be a regular file (not a link) owned by
// this process's user or by root; the log is opened without following a link, must be a
// regular file of this user with a single name, and is only then emptied.
//
// Everything the handler runs is async-signal-safe: the paths are worked out before the
// handlers are installed, and the report is formatted by hand into stack buffers.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kmxbcmn.h"
#include "kmxtrace.h"

namespace kmx::trace {
namespace {

constexpr int kSignals = 32;  // signal numbers 0 to 31
constexpr size_t kPathMax = 1024;

const char kEnabledLine[] = "kmxtrace: signal handling is enabled !!!!!!!!!!\n";

struct CrashAid {
  void* currentBestHandle = nullptr;
  struct sigaction originalSignalHandlers[kSignals];
  bool kept[kSignals] = {};
  kmxtErrorDataLogHolder errorLogHolder = {};
  char logPath[kPathMax] = {};  // set while the aid is enabled
};

CrashAid& aid() {
  static CrashAid a;
  return a;
}

void writeAll(int fd, const char* p, size_t n) noexcept {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k <= 0) return;
    p += k;
    n -= static_cast<size_t>(k);
  }
}

// Opens the crash-aid log for writing: emptied (truncate) or for appending. -1 when it
// cannot be opened or is not a regular file of this user with a single name.
int openLog(bool truncate) noexcept {
  const char* path = aid().logPath;
  if (!*path) return -1;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (truncate ? 0 : O_APPEND),
                  0600);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
      (truncate && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the aid is disabled: 0 while the marker can be opened (then the enabled line
// goes to standard output and into the emptied log), else 1.
int _disableThisFunction() noexcept {
  const char* top = _bestGetMMTop();
  if (!top || !*top) return 1;
  std::string dir;
  try {
    dir = std::string(top) + "/trace/";
  } catch (...) {
    return 1;
  }
  const std::string sig = dir + "enable.sig";
  const std::string log = dir + "enable.log";
  if (log.size() >= kPathMax) return 1;
  int fd = ::open(sig.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 1;
  struct stat st;
  const bool trusted =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0);
  ::close(fd);
  if (!trusted) return 1;
  std::memcpy(aid().logPath, log.c_str(), log.size() + 1);
  std::fputs(kEnabledLine, stdout);
  std::fflush(stdout);
  int lf = openLog(true);
  if (lf >= 0) {
    writeAll(lf, kEnabledLine, sizeof kEnabledLine - 1);
    ::close(lf);
  }
  return 0;
}

// Decimal text of v into buf (at least 12 bytes); returns buf.
char* decimal(char* buf, long v) noexcept {
  char tmp[24];
  int n = 0;
  unsigned long u = v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    tmp[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  char* p = buf;
  if (v < 0) *p++ = '-';
  while (n) *p++ = tmp[--n];
  *p = '\0';
  return buf;
}

// Puts back every kept action and forgets it.
void restoreAll() noexcept {
  CrashAid& a = aid();
  for (int s = 0; s < kSignals; ++s) {
    if (!a.kept[s]) continue;
    ::sigaction(s, &a.originalSignalHandlers[s], nullptr);
    a.kept[s] = false;
  }
}

void handleSignal(int sig, siginfo_t* info, void* context) noexcept {
  CrashAid& a = aid();
  int fd = openLog(true);
  if (fd >= 0) {
    char num[24];
    char line[96] = "kmxtrace: receive signal ";
    std::strcat(line, decimal(num, sig));
    std::strcat(line, " !!!\n");
    writeAll(fd, line, std::strlen(line));
    ::fsync(fd);
    writeAll(STDOUT_FILENO, line, std::strlen(line));
    ::close(fd);
  }
  struct sigaction previous;
  const bool noted = sig >= 0 && sig < kSignals && a.kept[sig];
  if (noted) previous = a.originalSignalHandlers[sig];
  restoreAll();
  kmxtDumpAndCleanUp();
  if (!noted) return;
  // Pass the signal on as the replaced action would have taken it. The default action
  // cannot be called: the signal is raised again and, the default now in place, takes
  // effect once this handler returns. An ignored signal stays ignored.
  if (previous.sa_flags & SA_SIGINFO) {
    siginfo_t blank;
    if (!info) {
      std::memset(&blank, 0, sizeof blank);
      blank.si_signo = sig;
      info = &blank;
    }
    previous.sa_sigaction(sig, info, context);
  } else if (previous.sa_handler == SIG_DFL) {
    ::raise(sig);
  } else if (previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
  }
}

void onSignal(int sig, siginfo_t* info, void* context) { handleSignal(sig, info, context); }

}  // namespace
}  // namespace kmx::trace

using kmx::trace::aid;

extern "C" KMX_API int _kmxtSetSignalHdlr(void* bestHandle) noexcept {
  if (kmx::trace::_disableThisFunction()) return 0;
  kmx::trace::CrashAid& a = aid();
  if (a.errorLogHolder.handlerSet) return 0;
  a.currentBestHandle = bestHandle;
  a.errorLogHolder.handlerSet = 1;
  struct sigaction act;
  std::memset(&act, 0, sizeof act);
  act.sa_sigaction = kmx::trace::onSignal;
  act.sa_flags = SA_SIGINFO;
  sigemptyset(&act.sa_mask);
  // Signal 0 and the two that cannot be caught are refused by the system and kept as they are.
  for (int s = 0; s < kmx::trace::kSignals; ++s)
    a.kept[s] = ::sigaction(s, &act, &a.originalSignalHandlers[s]) == 0;
  return 0;
}

extern "C" KMX_API int _kmxtSetSignalLogData(unsigned short componentID, unsigned short functionID,
                                             unsigned long probID, unsigned long errorCode,
                                             unsigned char* /*errorMsg*/, void* dataPtr,
                                             unsigned long dataLen) noexcept {
  if (kmx::trace::_disableThisFunction()) return 0;
  kmxtErrorDataLogHolder& h = aid().errorLogHolder;
  h.componentID = componentID;
  h.functionID = functionID;
  h.probID = static_cast<uint32_t>(probID);
  h.errorCode = static_cast<uint32_t>(errorCode);
  h.dataPtr = dataPtr;
  h.dataLen = static_cast<uint32_t>(dataLen);
  return 0;
}

extern "C" KMX_API int _kmxtRestroreSignalHdlr(void) noexcept {
  if (kmx::trace::_disableThisFunction()) return 0;
  kmx::trace::CrashAid& a = aid();
  if (!a.errorLogHolder.handlerSet) return 0;
  a.errorLogHolder = kmxtErrorDataLogHolder{};
  kmx::trace::restoreAll();
  return 0;
}

extern "C" KMX_API void kmxtSignalHandler(long sig) noexcept {
  kmx::trace::handleSignal(static_cast<int>(sig), nullptr, nullptr);
}

extern "C" KMX_API void kmxtDumpAndCleanUp(void) noexcept {
  kmx::trace::CrashAid& a = aid();
  const kmxtErrorDataLogHolder& h = a.errorLogHolder;
  if (a.currentBestHandle) {
    int fd = kmx::trace::openLog(false);
    if (fd >= 0) {
      // KMX0182I without its identifier, its four inserts filled in order.
      char pid[24], code[24];
      const char* inserts[4] = {kmx::trace::decimal(pid, ::getpid()), kmxtGetComponentName(h.componentID),
                                kmxtGetFunctionName(h.componentID, h.functionID),
                                kmx::trace::decimal(code, static_cast<long>(h.errorCode))};
      char report[512];
      size_t n = 0;
      int next = 0;
      const char* text = KMX0182I_msg + 10;
      for (const char* p = text; *p && n < sizeof report - 1; ++p) {
        if (p[0] == '%' && p[1] == 's' && next < 4) {
          for (const char* s = inserts[next++]; *s && n < sizeof report - 1; ++s) report[n++] = *s;
          ++p;
        } else {
          report[n++] = *p;
        }
      }
      kmx::trace::writeAll(fd, report, n);
      if (h.dataPtr && h.dataLen) {
        unsigned char* data = static_cast<unsigned char*>(h.dataPtr);
        for (uint32_t at = 0; at < h.dataLen; at += 16) {
          unsigned char line[KMXT_DUMP_LINE_LENGTH + 1] = {0};
          kmxtDumpBinaryData(line, data + at, h.dataLen - at < 16 ? h.dataLen - at : 16);
          kmx::trace::writeAll(fd, reinterpret_cast<char*>(line), KMXT_DUMP_LINE_LENGTH);
        }
      }
      ::close(fd);
    }
  }
  kmxtCleanUp();
}

extern "C" KMX_API void kmxtCleanUp(void) noexcept {
  aid().currentBestHandle = nullptr;
  aid().errorLogHolder.handlerSet = 0;
}
