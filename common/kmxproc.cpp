// kmxproc.cpp: processes, lockable files, services and ports, bind files, temporary
// names and the platform's user answers.
//
// Divided into: processes; lockable files; sockets, services and ports; bind files and
// temporary names; user answers.
#include "kmxproc.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "fd.h"
#include "filelock.h"
#include "kmxenv.h"
#include "kmxenv_int.h"
#include "process.h"
#include "services.h"

// Gives C callers the platform's process, file-lock, port, bind-file and temporary-name services,
// and each entry point that calls code able to throw turns an exception into a 0, -1 or null
// result. A command line is split by splitCommandLine, its program is found on the search path and
// started through spawnProgram. A lockable file is a heap object wrapping a LockableFile, which
// the caller releases with _bestFileClose. Temporary names come from one process-wide generator
// whose seven base-36 symbols fill a "%s" pattern, and _bestGetTempFile claims each name by
// creating the file exclusively. Bind-file and temporary-file results live in per-thread buffers
// of 1001 bytes that the thread's next call overwrites.
struct KmxLockableFile {
  explicit KmxLockableFile(const char* path) : file(path) {}
  kmx::os::LockableFile file;
};

namespace {

// 1000 characters and a NUL; copyToBuffer refuses anything longer.
constexpr size_t kBufferSize = 1001;  // the bind-file and temporary-name buffers
constexpr long kMaxCommandArgs = 100;
// Lock and unlock use the same range, so an unlock always matches an earlier lock.
constexpr off_t kLockLength = 2147483647;  // 2^31-1 bytes from offset 0
// After this many names found taken, _bestGetTempFile gives up with null.
constexpr int kTempNameTries = 100000;

// ---- temporary names ----------------------------------------------------------------------

const char kSymbols[] = "0123456789abcdefghijklmnopqrstuvwxyz";
// Nothing in this file seeds it, so every process draws the same sequence; the exclusive create in
// _bestGetTempFile copes with the repeats.
std::atomic<uint32_t> randomNumber{1};

// The next seven symbols of the process's generator.
std::string nextSymbols() {
  uint32_t old = randomNumber.load();
  uint32_t next;
  // On failure compare_exchange_weak reloads old, so each thread steps from the latest value and
  // no two threads get the same step. From 1 the first step gives 1103527590.
  do {
    next = old * 1103515245u + 12345u;
  } while (!randomNumber.compare_exchange_weak(old, next));
  std::string s;
  uint32_t x = next;
  // Lowest digit first: 1103527590 % 36 is 6, so the first symbol is '6'. Since 2^32 / 36^6 is
  // below 2, the seventh symbol is only ever '0' or '1'.
  for (int i = 0; i < 7; ++i) {
    s += kSymbols[x % 36];
    x /= 36;
  }
  return s;
}

// Text made safe to stand in a pattern: every "%" doubled.
std::string escapePercent(const std::string& text) {
  std::string r;
  for (char c : text) {
    if (c == '%') r += '%';
    r += c;
  }
  return r;
}

const char* copyToBuffer(char* buffer, const std::string& text) {
  if (text.size() >= kBufferSize) return nullptr;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return buffer;
}

}  // namespace

// Empty when KMXPATH is unset or empty, or when fname holds a "/"; ".bnd" is added only to a name
// without a dot, so "sqlx" gives $KMXPATH/bin/sqlx.bnd.
std::string kmx::proc::installedBindFile(const std::string& fname) {
  const char* kmxpath = std::getenv("KMXPATH");
  if (!kmxpath || !*kmxpath || fname.find('/') != std::string::npos) return {};
  return std::string(kmxpath) + "/bin/" + fname + (fname.find('.') == std::string::npos ? ".bnd" : "");
}

// The first word always ends at a space, even if it starts with a quote. A later word that opens
// with a quote runs to the next quote with the quotes dropped, or to the end when unclosed, so
// prog a "b c" gives prog, a and "b c". Words past the program and 100 arguments are ignored.
std::vector<std::string> kmx::proc::splitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  const size_t n = line.size();
  while (words.size() < static_cast<size_t>(kMaxCommandArgs) + 1) {
    while (i < n && line[i] == ' ') ++i;
    if (i >= n) break;
    if (!words.empty() && line[i] == '"') {
      size_t close = line.find('"', i + 1);
      if (close == std::string::npos) close = n;
      words.push_back(line.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      size_t end = line.find(' ', i);
      if (end == std::string::npos) end = n;
      words.push_back(line.substr(i, end - i));
      i = end;
    }
  }
  return words;
}

// ---- processes ----------------------------------------------------------------------------

extern "C" KMX_API KmxPid _bestStartProgram(const char* program, long argCount, char** args,
                                            long daemon) noexcept {
  // Every refusal or failure gives 0, including a null entry in args.
  if (!program || argCount < 0 || (argCount > 0 && !args)) return 0;
  try {
    std::vector<std::string> argv{program};
    for (long i = 0; i < argCount; ++i) {
      if (!args[i]) return 0;
      argv.emplace_back(args[i]);
    }
    std::string path = kmx::os::searchPath(program, "", X_OK);
    if (path.empty()) return 0;
    // Only daemon values 0 and 2 start the program in a new session.
    auto console = (daemon == 0 || daemon == 2) ? kmx::os::Console::newSession : kmx::os::Console::shared;
    pid_t pid = kmx::os::spawnProgram(path, argv, console);
    return pid > 0 ? static_cast<KmxPid>(pid) : 0;
  } catch (...) {
    return 0;
  }
}

extern "C" KMX_API KmxPid _bestExecCommand(const char* commandLine) noexcept {
  // -1 for a null line or no memory; 0 for a blank line or a failed start.
  if (!commandLine) return -1;
  std::vector<std::string> words;
  try {
    words = kmx::proc::splitCommandLine(commandLine);
  } catch (...) {
    return -1;  // no memory for the copy
  }
  if (words.empty()) return 0;
  try {
    std::vector<char*> args;
    for (size_t i = 1; i < words.size(); ++i) args.push_back(&words[i][0]);
    return _bestStartProgram(words[0].c_str(), static_cast<long>(args.size()), args.data(), 0);
  } catch (...) {
    return 0;
  }
}

extern "C" KMX_API void _bestWaitProgram(KmxPid thePid) noexcept { kmx::os::waitProcess(thePid); }

extern "C" KMX_API int _bestWaitChild(void) noexcept {
  // Always reports 0.
  kmx::os::reapChildren();
  return 0;
}

extern "C" KMX_API void _bestKillChild(KmxPid thePid) noexcept { kmx::os::terminateProcess(thePid); }

extern "C" KMX_API void _bestSleep(uint32_t seconds) noexcept {
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// ---- lockable files -----------------------------------------------------------------------

extern "C" KMX_API KmxLockableFile* _bestFileOpenLockable(const char* fname) noexcept {
  if (!fname) return nullptr;
  // A file that fails to open is deleted again and gives null.
  auto* f = new (std::nothrow) KmxLockableFile(fname);
  if (f && !f->file.isOpen()) {
    delete f;
    return nullptr;
  }
  return f;
}

extern "C" KMX_API int _bestFileLock(KmxLockableFile* file) noexcept {
  // 1 when the lock is granted, 0 for a null file or a refusal.
  return file && file->file.tryLock(0, kLockLength) ? 1 : 0;
}

extern "C" KMX_API int _bestFileUnlock(KmxLockableFile* file) noexcept {
  return file && file->file.unlock(0, kLockLength) ? 1 : 0;
}

extern "C" KMX_API int _bestFileWrite(KmxLockableFile* file, const void* buf, long len) noexcept {
  // A negative length is refused rather than converted to a huge size.
  if (!file || len < 0) return 0;
  return file->file.write(buf, static_cast<size_t>(len)) ? 1 : 0;
}

extern "C" KMX_API void _bestFileClose(KmxLockableFile* file) noexcept { delete file; }

extern "C" KMX_API int kmxFileIdOpen(long fd) noexcept {
  // A value outside int is refused; F_GETFD succeeds only on an open descriptor.
  if (fd < 0 || fd > INT_MAX) return 0;
  return ::fcntl(static_cast<int>(fd), F_GETFD) != -1 ? 1 : 0;
}

// ---- sockets, services and ports ----------------------------------------------------------

extern "C" KMX_API void _bestInitializeSocks(void) noexcept {
  // The socket interface needs no start-up on this platform.
}

extern "C" KMX_API long _bestGetService(const char* serviceName, const char* protocolName) noexcept {
  _bestInitializeSocks();
  if (!serviceName) return 0;
  // The protocol defaults to "tcp".
  return kmx::os::servicePort(serviceName, protocolName ? protocolName : "tcp");
}

extern "C" KMX_API long _bestGetPXNPort(void) noexcept {
  const char* inst = _bestGetInstanceName();
  // The registry text is the caller's to free, done once parsing ends.
  char* range = _bestGetRegKmxInstance(inst, "KMXPORTRANGE", nullptr);
  if (!range) return 0;
  const char* p = range;
  while (*p == ' ' || *p == '\t') ++p;
  long port = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    port = port * 10 + (*p - '0');
    if (port > INT_MAX) {
      port = 0;
      break;
    }
  }
  std::free(range);
  return port;
}

// ---- bind files and temporary names -------------------------------------------------------

extern "C" KMX_API const char* _bestGetBindFile(const char* prod_dir, const char* fname) noexcept {
  (void)prod_dir;
  if (!fname) return nullptr;
  thread_local char bindFile[kBufferSize];
  try {
    std::string found = kmx::os::searchPath(fname, ".bnd", R_OK);
    // The installed bind files lie in $KMXPATH/bin, which a database server's search path
    // may lack: look there too.
    if (found.empty()) {
      const std::string candidate = kmx::proc::installedBindFile(fname);
      if (!candidate.empty() && ::access(candidate.c_str(), R_OK) == 0) found = candidate;
    }
    // When no file is found anywhere, fname itself comes back unchanged.
    return copyToBuffer(bindFile, found.empty() ? std::string(fname) : found);
  } catch (...) {
    return nullptr;
  }
}

extern "C" KMX_API char* _bestGenerateTempFileName(const char* pattern, char* name) noexcept {
  if (!pattern || !name) return nullptr;
  try {
    std::string out;
    // fillStrings gives -1 for a bad format; a pattern without "%s" still passes. Up to 1001 bytes
    // are written into name.
    if (kmx::env::fillStrings(pattern, {nextSymbols()}, &out) < 0 || out.size() >= kBufferSize)
      return nullptr;
    std::memcpy(name, out.c_str(), out.size() + 1);
    return name;
  } catch (...) {
    return nullptr;
  }
}

extern "C" KMX_API const char* _bestGetTempFile(const char* path, unsigned char unique,
                                                const char* ext) noexcept {
  thread_local char tempName[kBufferSize];
  try {
    std::string dir;
    if (path) {
      dir = path;
    } else {
      const char* v = _bestGetenv("RQLMMTEMP");
      if (!v || !*v) v = _bestGetenv("TMP");
      dir = (v && *v) ? v : "/tmp";
    }
    // The pattern is dir/[unique][symbols][.ext]: path "/tmp", unique 'q' and ext "tmp" give
    // "/tmp/q" plus seven symbols plus ".tmp".
    std::string pattern = escapePercent(dir) + "/";
    if (unique) pattern += escapePercent(std::string(1, static_cast<char>(unique)));
    pattern += "%s";
    if (ext) pattern += "." + escapePercent(ext);
    if (pattern.size() >= kBufferSize) return nullptr;

    for (int i = 0; i < kTempNameTries; ++i) {
      if (!_bestGenerateTempFileName(pattern.c_str(), tempName)) return nullptr;
      // Creating the file claims the name: another thread or process that draws the same
      // name finds it taken and draws again.
      kmx::os::Fd fd(::open(tempName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (fd) return tempName;
      // Any error other than a taken name ends the search with null.
      if (errno != EEXIST) return nullptr;
    }
    return nullptr;
  } catch (...) {
    return nullptr;
  }
}

// ---- user answers -------------------------------------------------------------------------

extern "C" KMX_API void _bestGetUserGroups(const char* user, char* groups, long length) noexcept {
  (void)user;
  if (!groups || length < 1) return;
  static const char kAdminGroup[] = "TAVO";
  // Every user gets the same group text, cut to fit length - 1 characters plus the NUL.
  size_t n = std::min(static_cast<size_t>(length) - 1, sizeof kAdminGroup - 1);
  std::memcpy(groups, kAdminGroup, n);
  groups[n] = '\0';
}

extern "C" KMX_API int _bestRunningAs(const char* user) noexcept {
  (void)user;
  // Always 1, whatever user is named.
  return 1;
}
