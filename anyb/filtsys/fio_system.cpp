// fio_system.cpp: the filters that connect the stream layer to the world outside it:
// the system filter (files and the three standard streams, with the directory search
// of input files along TALLPATH and PSFILES), the import filter over C run-time files,
// and the temporary-file stream.
//
// Divisions: descriptor I/O helpers; the system filter; the import filter; the
// temporary-file stream.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "filtsys_int.h"
#include "userfile.h"

namespace {

using kmx::filtsys::markError;

const module_marker kSystemMarker = {"anyb/filtsys/fio_system.cpp", "", __DATE__};

// Stream kinds of the system and import filters.
constexpr uint8_t kStdin = 1;
constexpr uint8_t kStdout = 2;
constexpr uint8_t kStderr = 3;
constexpr uint8_t kFile = 4;      // read and written through the descriptor or run-time file
constexpr uint8_t kRevealed = 5;  // a reveal read the file's data into one buffer

// The directory-search candidate area: 299 characters and the terminator.
constexpr size_t kCandidateMax = 299;

// Private state of the system filter and of the import filter.
struct SysState {
  FILE* sysf;                // run-time file: standard streams, imported files
  int fd;                    // descriptor of a file stream; -1 otherwise
  uint8_t type;              // kStdin .. kRevealed
  unsigned char* revealBuf;  // the buffer a whole-file reveal allocated; freed at close
  long pos;                  // the descriptor's offset, kept so that telling needs no system call; -1 unknown
  bool append;               // opened to append: every write goes to the end, wherever pos stood
};

// The standard streams' states and buffers live for the whole process.
SysState stdinState{nullptr, -1, kStdin, nullptr, -1, false};
SysState stdoutState{nullptr, -1, kStdout, nullptr, -1, false};
SysState stderrState{nullptr, -1, kStderr, nullptr, -1, false};
unsigned char stdinBuf[128];
unsigned char stdoutBuf[F_BUFSIZE];

SysState* stateOf(F_FILE* f) { return static_cast<SysState*>(f->envP); }

// ---- Descriptor I/O helpers ---------------------------------------------------------

// Reads until count bytes, the end of the file or an error. Returns the bytes read, or
// -1 (errno set) when an error came before any byte.
long readFull(int fd, unsigned char* dest, long count) {
  long got = 0;
  while (got < count) {
    const ssize_t r = ::read(fd, dest + got, static_cast<size_t>(count - got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return got > 0 ? got : -1;
    }
    if (r == 0) break;
    got += r;
  }
  return got;
}

// Writes all count bytes unless an error stops it; returns the bytes written.
long writeFull(int fd, const unsigned char* src, long count) {
  long put = 0;
  while (put < count) {
    const ssize_t r = ::write(fd, src + put, static_cast<size_t>(count - put));
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    put += r;
  }
  return put;
}

// Reads from a run-time file byte by byte until count bytes or its end.
int readBytes(FILE* file, unsigned char* dest, int count) {
  int n = 0;
  while (n < count) {
    const int c = std::fgetc(file);
    if (c == EOF) break;
    dest[n++] = static_cast<unsigned char>(c);
  }
  return n;
}

// Reveals one line of the run-time standard input in the static 128-byte buffer.
int revealStdinLine(F_FILE* f, unsigned char** where) {
  int n = 0;
  while (n < static_cast<int>(sizeof stdinBuf)) {
    const int c = std::fgetc(stdin);
    if (c == EOF) break;
    stdinBuf[n++] = static_cast<unsigned char>(c);
    if (c == '\n') break;
  }
  *where = stdinBuf;
  if (n == 0) F_fseteof(f);
  return n;
}

int revealOnOutput(F_FILE* f) {
  Iutprintf(kSystemMarker, 8, "StdReveal: not possible!!\n");
  markError(f);
  return 0;
}

// Only a regular file opens, without waiting and without following a final symbolic link:
// the library reads and writes files that requests name, where a FIFO would hold the
// calling process for ever.
int openOnce(const char* path, int flags) { return kmx::os::openRegularFile(path, flags, 0666); }

// Tries name under each directory listed by TALLPATH, then PSFILES ("." when a variable
// is unset or empty; colon-separated, empty parts skipped). Returns the descriptor, or
// -1. A candidate longer than the search area is passed over, never cut short.
int searchDirectories(const char* name, int flags) {
  static const char* const kVariables[] = {"TALLPATH", "PSFILES"};
  const size_t nameLen = std::strlen(name);
  for (const char* variable : kVariables) {
    const char* list = std::getenv(variable);
    if (list == nullptr || *list == '\0') list = ".";
    const char* p = list;
    while (*p != '\0') {
      const char* end = std::strchr(p, ':');
      if (end == nullptr) end = p + std::strlen(p);
      const auto partLen = static_cast<size_t>(end - p);
      if (partLen > 0 && partLen + 1 + nameLen <= kCandidateMax) {
        std::string candidate(p, partLen);
        candidate += '/';
        candidate += name;
        const int fd = openOnce(candidate.c_str(), flags);
        if (fd >= 0) return fd;
      }
      p = *end == ':' ? end + 1 : end;
    }
  }
  return -1;
}

// ---- The system filter --------------------------------------------------------------

int StdOpen(F_FILE* f, void* parms) {
  if (f == F_stdin) {
    stdinState.sysf = stdin;
    f->envP = &stdinState;
    F_setvbuf(f, stdinBuf, 1, sizeof stdinBuf);
    std::clearerr(stdin);
    return 0;
  }
  if (f == F_stdout) {
    stdoutState.sysf = stdout;
    f->envP = &stdoutState;
    F_setvbuf(f, stdoutBuf, 1, sizeof stdoutBuf);
    return 0;
  }
  if (f == F_stderr) {
    stderrState.sysf = stderr;
    f->envP = &stderrState;
    return 0;
  }

  const auto* block = static_cast<const fopenblock*>(parms);
  errno = F_EBADMODE;
  if (block == nullptr || block->fname == nullptr || block->mode == nullptr) return 1;
  const char* name = block->fname;
  const char* mode = block->mode;
  // Record-format options after a comma (",recfm=V,lrecl=80,...") have no meaning on
  // this platform: they are accepted and ignored. The mode proper is what precedes them.
  const char* comma = std::strchr(mode, ',');
  const size_t modeLen = comma != nullptr ? static_cast<size_t>(comma - mode) : std::strlen(mode);
  if (modeLen < 1 || modeLen > 3) return 1;

  const char kind = static_cast<char>(std::toupper(static_cast<unsigned char>(mode[0])));
  int flags = 0;
  if (kind == 'W') {
    flags = O_CREAT | O_TRUNC;
  } else if (kind == 'A') {
    flags = O_CREAT | O_APPEND;
  } else if (kind != 'R') {
    return 1;
  }
  bool plus = false;
  bool binary = false;  // text and binary mode are the same on this platform
  for (size_t i = 1; i < modeLen; ++i) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(mode[i])));
    if (c == '+' && !plus) {
      plus = true;
    } else if (c == 'B' && !binary) {
      binary = true;
    } else {
      return 1;
    }
  }
  const int access = plus ? O_RDWR : kind == 'R' ? O_RDONLY : O_WRONLY;

  errno = 0;
  int fd = openOnce(name, access | flags);
  if (fd < 0 && kind != 'W' && name[0] != '/' && name[0] != '.') {
    // Report why the name itself did not open, not why the last candidate did not.
    const int nameErr = errno;
    fd = searchDirectories(name, access | flags);
    if (fd < 0) errno = nameErr;
  }
  if (fd < 0) return -1;
  if (plus) f->oflags |= F_O_READ | F_O_WRITE;

  auto* state = new (std::nothrow) SysState{nullptr, fd, kFile, nullptr, 0, kind == 'A'};
  if (state == nullptr) {
    ::close(fd);
    errno = ENOMEM;
    return -1;
  }
  f->envP = state;
  return 0;
}

// Moves the kept offset of a file stream over bytes read or written.
void advance(SysState* st, long bytes) {
  if (st->pos >= 0 && bytes > 0) st->pos += bytes;
}

int StdRead(F_FILE* f, unsigned char* dest, int count) {
  SysState* st = stateOf(f);
  if (st->type == kFile || st->type == kRevealed) {
    const long r = readFull(st->fd, dest, count);
    if (r < 0) {
      F_fseterror(f, errno);
      return 0;
    }
    advance(st, r);
    if (r == 0) F_fseteof(f);
    return static_cast<int>(r);
  }
  return readBytes(st->sysf, dest, count);
}

int StdReveal(F_FILE* f, unsigned char** where, int hint) {
  SysState* st = stateOf(f);
  switch (st->type) {
    case kFile: {
      // A fill of a buffer the stream already has is a plain read, never a whole-file reveal.
      if (hint == F_BUFSIZE || f->b_base != nullptr) return 0;
      struct stat info {};
      if (::fstat(st->fd, &info) != 0 || info.st_size <= 0 || info.st_size > hint) return 0;
      const auto size = static_cast<int>(info.st_size);
      auto* buf = new (std::nothrow) unsigned char[static_cast<size_t>(size)];
      if (buf == nullptr) return 0;
      const long r = readFull(st->fd, buf, size);
      advance(st, r);
      if (r == size) {
        F_setvbuf(f, buf, 4, size);
      } else if (r > 0) {
        F_setvbuf(f, buf, 1, size);
      } else if (r == 0) {
        F_fseteof(f);
      } else {
        F_fseterror(f, errno);
      }
      st->revealBuf = buf;
      st->type = kRevealed;
      *where = buf;
      return static_cast<int>(std::max(r, 0L));
    }
    case kStdin:
      return revealStdinLine(f, where);
    case kRevealed: {
      if (f->b_base == nullptr) return 0;
      const int n = std::min(f->b_size, hint);
      const long r = readFull(st->fd, f->b_base, n);
      advance(st, r);
      *where = f->b_base;
      if (r == 0) F_fseteof(f);
      if (r < 0) F_fseterror(f, errno);
      return static_cast<int>(std::max(r, 0L));
    }
    default:
      return revealOnOutput(f);
  }
}

int StdWrite(F_FILE* f, const unsigned char* src, int count) {
  SysState* st = stateOf(f);
  long put = 0;
  if (st->type == kFile) {
    put = writeFull(st->fd, src, count);
    if (st->append) {
      st->pos = -1;  // the write went to the end of the file: the system knows where that is
    } else {
      advance(st, put);
    }
  } else if (st->type == kStdout || st->type == kStderr) {
    put = static_cast<long>(std::fwrite(src, 1, static_cast<size_t>(count), st->sysf));
  }
  if (put != count) F_fseterror(f, 1);
  return static_cast<int>(put);
}

int StdSeek(F_FILE* f, long offset, int origin) {
  SysState* st = stateOf(f);
  if (st->type == kFile || st->type == kRevealed) {
    // A move to where the descriptor stands needs no system call.
    if (st->pos >= 0 && ((origin == SEEK_SET && offset == st->pos) || (origin == SEEK_CUR && offset == 0)))
      return 0;
    const off_t at = ::lseek(st->fd, offset, origin);
    if (at < 0) return -1;
    st->pos = static_cast<long>(at);
    return 0;
  }
  if (st->sysf != nullptr) return std::fseek(st->sysf, offset, origin);
  return 1;
}

long StdTell(F_FILE* f) {
  SysState* st = stateOf(f);
  if (st->type == kFile || st->type == kRevealed) {
    if (st->pos < 0) st->pos = static_cast<long>(::lseek(st->fd, 0, SEEK_CUR));
    return st->pos;
  }
  if (st->sysf != nullptr) return std::ftell(st->sysf);
  return -1;
}

int StdFlush(F_FILE* f) {
  SysState* st = stateOf(f);
  if (st->type == kStdout || st->type == kStderr) return std::fflush(st->sysf);
  return 0;
}

int StdClose(F_FILE* f) {
  SysState* st = stateOf(f);
  if (st == nullptr) return 0;
  if (st->type == kStdin || st->type == kStdout || st->type == kStderr) {
    F_clearerr(f);
    return 0;
  }
  const int rc = ::close(st->fd);
  delete[] st->revealBuf;
  delete st;
  f->envP = nullptr;
  return rc;
}

// ---- The import filter --------------------------------------------------------------

int ImportOpen(F_FILE* f, void* parms) {
  auto* file = static_cast<FILE*>(parms);
  uint8_t type = kFile;
  if (file == stdin) type = kStdin;
  if (file == stdout) type = kStdout;
  if (file == stderr) type = kStderr;
  auto* state = new (std::nothrow) SysState{file, -1, type, nullptr, -1, false};
  if (state == nullptr) return -1;
  f->envP = state;
  return 0;
}

int ImportRead(F_FILE* f, unsigned char* dest, int count) {
  SysState* st = stateOf(f);
  if (st->type == kFile || st->type == kRevealed) {
    const size_t r = std::fread(dest, 1, static_cast<size_t>(count), st->sysf);
    // A read that failed is an error of the stream, not its end.
    if (r < static_cast<size_t>(count) && std::ferror(st->sysf)) F_fseterror(f, errno != 0 ? errno : 1);
    if (r == 0) F_fseteof(f);
    return static_cast<int>(r);
  }
  return readBytes(st->sysf, dest, count);
}

int ImportReveal(F_FILE* f, unsigned char** where, int hint) {
  SysState* st = stateOf(f);
  switch (st->type) {
    case kFile: {
      if (hint == F_BUFSIZE || f->b_base != nullptr) return 0;
      const long pos = std::ftell(st->sysf);
      if (pos < 0 || std::fseek(st->sysf, 0, SEEK_END) != 0) return 0;
      const long end = std::ftell(st->sysf);
      std::fseek(st->sysf, pos, SEEK_SET);
      const long size = end - pos;
      if (end < 0 || size <= 0 || size > hint) return 0;
      auto* buf = new (std::nothrow) unsigned char[static_cast<size_t>(size)];
      if (buf == nullptr) return 0;
      const size_t r = std::fread(buf, 1, static_cast<size_t>(size), st->sysf);
      if (r == 0) {
        if (std::ferror(st->sysf)) F_fseterror(f, errno != 0 ? errno : 1);
        F_fseteof(f);
      } else if (pos == 0) {
        F_setvbuf(f, buf, 4, static_cast<int>(r));
      } else {
        F_setvbuf(f, buf, 1, static_cast<int>(size));
      }
      st->revealBuf = buf;
      st->type = kRevealed;
      *where = buf;
      return static_cast<int>(r);
    }
    case kStdin:
      return revealStdinLine(f, where);
    case kRevealed: {
      if (f->b_base == nullptr) return 0;
      const int n = std::min(f->b_size, hint);
      const size_t r = std::fread(f->b_base, 1, static_cast<size_t>(std::max(n, 0)), st->sysf);
      *where = f->b_base;
      if (r == 0) F_fseteof(f);
      return static_cast<int>(r);
    }
    default:
      return revealOnOutput(f);
  }
}

int ImportWrite(F_FILE* f, const unsigned char* src, int count) {
  SysState* st = stateOf(f);
  size_t put = 0;
  if (st->type == kFile || st->type == kStdout || st->type == kStderr) {
    put = std::fwrite(src, 1, static_cast<size_t>(count), st->sysf);
  }
  if (put != static_cast<size_t>(count)) F_fseterror(f, 1);
  return static_cast<int>(put);
}

int ImportSeek(F_FILE* f, long offset, int origin) { return std::fseek(stateOf(f)->sysf, offset, origin); }

long ImportTell(F_FILE* f) { return std::ftell(stateOf(f)->sysf); }

int ImportFlush(F_FILE* f) {
  SysState* st = stateOf(f);
  if (st->type == kStdout || st->type == kStderr) return std::fflush(st->sysf);
  return 0;
}

int ImportClose(F_FILE* f) {
  SysState* st = stateOf(f);
  if (st == nullptr) return 0;
  if (st->type == kStdin || st->type == kStdout || st->type == kStderr) {
    F_clearerr(f);
    delete st;
    f->envP = nullptr;
    return 0;
  }
  const int rc = std::fclose(st->sysf);
  delete[] st->revealBuf;
  delete st;
  f->envP = nullptr;
  return rc;
}

// ---- The temporary-file stream ------------------------------------------------------

struct TmpState {
  F_FILE* handle;  // the stream on the temporary file; null when it could not be opened
  char name[260];  // the file's name, removed at close
};

TmpState* tmpOf(F_FILE* f) { return static_cast<TmpState*>(f->envP); }

// Carries an error of the file stream up to the temporary stream, where callers look.
void passError(F_FILE* f, F_FILE* handle) {
  const int code = F_ferror(handle);
  if (code != 0) F_fseterror(f, code);
}

int FltmpOpen(F_FILE* f, void* parms) {
  f->envP = parms;
  return 0;
}

int FltmpRead(F_FILE* f, unsigned char* dest, int count) {
  TmpState* st = tmpOf(f);
  if (st->handle == nullptr) return 0;
  const int r = F_fread(dest, 1, count, st->handle);
  if (r < count) passError(f, st->handle);
  return r;
}

int FltmpWrite(F_FILE* f, const unsigned char* src, int count) {
  TmpState* st = tmpOf(f);
  if (st->handle == nullptr) return 0;
  const int r = F_fwrite(src, 1, count, st->handle);
  if (r < count) passError(f, st->handle);
  return r;
}

int FltmpSeek(F_FILE* f, long offset, int origin) {
  TmpState* st = tmpOf(f);
  return st->handle == nullptr ? 1 : F_fseek(st->handle, offset, origin);
}

long FltmpTell(F_FILE* f) {
  TmpState* st = tmpOf(f);
  return st->handle == nullptr ? -1 : F_ftell(st->handle);
}

int FltmpFlush(F_FILE* f) {
  TmpState* st = tmpOf(f);
  return st->handle == nullptr ? 0 : F_fflush(st->handle);
}

int FltmpClose(F_FILE* f) {
  TmpState* st = tmpOf(f);
  if (st == nullptr) return 0;
  const int rc = st->handle != nullptr ? F_fclose(st->handle) : 0;
  if (st->name[0] != '\0') ::unlink(st->name);
  delete st;
  f->envP = nullptr;
  return rc;
}

// Makes and names a new empty temporary file in $TMPDIR (or /tmp). False when none
// could be made; name is then empty.
bool makeTemporary(char (&name)[260]) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kmxtmpXXXXXX";
  if (path.size() >= sizeof name) path = "/tmp/kmxtmpXXXXXX";
  std::memcpy(name, path.c_str(), path.size() + 1);
  const int fd = ::mkstemp(name);
  if (fd < 0) {
    name[0] = '\0';
    return false;
  }
  ::close(fd);
  return true;
}

}  // namespace

extern "C" {

filter SystemFilter = {StdOpen, StdRead, StdReveal, StdWrite, StdSeek, StdTell, StdFlush, StdClose, nullptr};
filter ImportFilter = {ImportOpen, ImportRead,  ImportReveal, ImportWrite, ImportSeek,
                       ImportTell, ImportFlush, ImportClose,  nullptr};
filter tmpfileFilter = {FltmpOpen, FltmpRead,  nullptr,    FltmpWrite, FltmpSeek,
                        FltmpTell, FltmpFlush, FltmpClose, nullptr};

KMX_API int BytesAvailable(F_FILE* f) noexcept { return F_BytesAvailable(f); }

KMX_API F_FILE* F_tmpfile(void) noexcept {
  auto* state = new (std::nothrow) TmpState{};
  if (state == nullptr) return nullptr;
  if (makeTemporary(state->name)) state->handle = F_fopen(state->name, "wb+");
  F_FILE* f = F_ffilter(nullptr, &tmpfileFilter, state);
  if (f == nullptr) {
    if (state->handle != nullptr) F_fclose(state->handle);
    if (state->name[0] != '\0') ::unlink(state->name);
    delete state;
  }
  return f;
}

KMX_API F_FILE* F_fimport(void* foreign) noexcept {
  if (foreign == nullptr) return nullptr;
  uint32_t signature;
  std::memcpy(&signature, static_cast<const unsigned char*>(foreign) + offsetof(F_FILE, signature),
              sizeof signature);
  if (signature == F_SIGNATURE) return static_cast<F_FILE*>(foreign);
  return F_ffilter(nullptr, &ImportFilter, foreign);
}

}  // extern "C"
