// fio_layer.cpp: the F_ stream layer: the stream table, opening and stacking, in-place
// filters, filling and reading, writing and flushing, positioning, closing, buffers and
// state, control and switches.
//
// A stream's buffer is either the layer's own (allocated here with new[], freed here) or
// given to it (F_setvbuf with a buffer, or revealed by the filter), marked F_O_NOTOWN
// and never freed by the layer. Every extern "C" entry point is noexcept and allocates
// with std::nothrow, so nothing throws across the C edge.

#include <algorithm>
#include <optional>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "filtsys_int.h"

// ---- Globals ------------------------------------------------------------------------

extern "C" {
F_FILE F_fiofiles[F_NFILES];
filter* DefaultFilter = &SystemFilter;
namedfilter** F_filtersPP = nullptr;
unsigned char F_TraceCalls = 0;
unsigned char F_debug = 0;
}

namespace kmx::filtsys {

const module_marker kLayerMarker = {"anyb/filtsys/fio_layer.cpp", "", __DATE__};

namespace {

int initCount = 0;  // calls of F_init so far; the first one does the work

// How often a fill of an in-place filtered stream is repeated while its filter gives no
// bytes without marking end of data; after that the stream is taken to have ended.
constexpr int kMaxRefill = 64;

// Size of the text area in which F_tellfilter passes integer and float values.
constexpr size_t kControlText = 64;

// Size of the buffer a positionable stream reads ahead into: reads smaller than it are
// served from the buffer, and seeks that land inside it move only the read pointer.
constexpr int32_t kReadAhead = 64 * 1024;

bool ownsBuffer(const F_FILE* f) { return f->b_base != nullptr && (f->oflags & F_O_NOTOWN) == 0; }

void dropOwnedBuffer(F_FILE* f) {
  if (ownsBuffer(f)) delete[] f->b_base;
  f->b_base = nullptr;
  f->b_ptr = nullptr;
  f->b_size = 0;
  f->b_cnt = 0;
}

// A 512-byte buffer of the layer's own for f; false (error flag and diagnostic) when the
// allocation fails. The caller sets the count.
bool giveOwnBuffer(F_FILE* f) {
  auto* buf = new (std::nothrow) unsigned char[F_BUFSIZE];
  if (buf == nullptr) {
    Iutprintf(kLayerMarker, 8, "FIO: Could not malloc buffers");
    markError(f);
    return false;
  }
  f->b_base = buf;
  f->b_ptr = buf;
  f->b_size = F_BUFSIZE;
  f->b_cnt = 0;
  f->oflags &= static_cast<uint8_t>(~F_O_NOTOWN);
  return true;
}

// Read and write directions of a descriptor, from the operations it has.
uint8_t directionsOf(const filter* d) {
  const bool reads = d->FilterRead != nullptr || d->FilterReveal != nullptr;
  const bool writes = d->FilterWrite != nullptr;
  if (writes && !reads) return F_O_WRITE;
  if (reads && !writes) return F_O_READ;
  return F_O_READ | F_O_WRITE;
}

void resetSlot(F_FILE* f, uint8_t oflags, F_FILE* under, filter* desc) {
  const auto index = static_cast<uint8_t>(f - F_fiofiles);
  *f = F_FILE{};
  f->oflags = oflags;
  f->fd = under;
  f->rtns = desc;
  f->filehere = index;
  f->signature = F_SIGNATURE;
}

// Frees a slot whose open failed or that was closed (not the standard streams).
void freeSlot(F_FILE* f) {
  dropOwnedBuffer(f);
  f->oflags = 0;
  f->flags = 0;
  f->error = 0;
  f->signature = 0;
  f->envP = nullptr;
  f->fd = nullptr;
}

F_FILE* lowestFreeSlot() {
  for (int i = 3; i < F_NFILES; ++i) {
    if (F_fiofiles[i].oflags == 0) return &F_fiofiles[i];
  }
  return nullptr;
}

bool inTable(const F_FILE* f) { return f >= F_fiofiles && f < F_fiofiles + F_NFILES; }

bool nameIs(const char (&entry)[32], const char* name) {
  const size_t len = std::strlen(name);
  return len < sizeof entry && strnlen(entry, sizeof entry) == len && std::memcmp(entry, name, len) == 0;
}

// Takes an in-place filter off f without running its close: frees its buffer, puts back
// the record saved when it was pushed (keeping the slot index) and deletes the saved copy.
void restoreSaved(F_FILE* f, F_FILE* saved) {
  if (ownsBuffer(f)) delete[] f->b_base;
  const uint8_t index = f->filehere;
  *f = *saved;
  f->filehere = index;
  saved->signature = 0;
  delete saved;
}

// Removes the in-place filter of f: runs its close, then restoreSaved(). Returns the
// close's result.
int popFilter(F_FILE* f) {
  F_FILE* saved = f->fd;
  const int rc = f->rtns->FilterClose != nullptr ? f->rtns->FilterClose(f) : 0;
  restoreSaved(f, saved);
  return rc;
}

// Writes the pending output of a stream in write state down to its filter. 0 on
// success; on failure the stream gets its error flag and no room, so that later writes
// take nothing until the error is cleared.
int writeOut(F_FILE* f) {
  if (f->b_base == nullptr) return 0;
  const int pending = f->b_size - f->b_cnt;
  if (pending <= 0) return 0;
  if (f->rtns->FilterWrite != nullptr && (f->flags & F_S_ERROR) == 0) {
    if (f->rtns->FilterWrite(f, f->b_base, pending) == pending) {
      f->b_ptr = f->b_base;
      f->b_cnt = f->b_size;
      return 0;
    }
  }
  markError(f);
  f->b_cnt = 0;
  return -1;
}

// A read-write stream turns its buffer into an output buffer; every writer enters
// write state. Input read ahead but not consumed is given back to the filter first, so
// that the output lands where the reader stands, not where the filter's reading stopped.
void enterWriteState(F_FILE* f) {
  if ((f->oflags & (F_O_READ | F_O_WRITE)) == (F_O_READ | F_O_WRITE) && (f->oflags & F_O_WSTATE) == 0 &&
      f->b_base != nullptr) {
    if (f->b_cnt > 0 && (f->oflags & F_O_WHOLE) == 0 && f->rtns->FilterSeek != nullptr &&
        f->rtns->FilterSeek(f, -static_cast<long>(f->b_cnt), 1) != 0)
      markError(f);
    f->b_ptr = f->b_base;
    f->b_cnt = f->b_size;
  }
  f->oflags |= F_O_WSTATE;
}

// Before reading a read-write stream that holds output, the output is written and the
// stream returns to read state; otherwise the reader would be handed the free part of
// the output buffer as if it were input.
void leaveWriteStateForRead(F_FILE* f) {
  if ((f->oflags & F_O_WSTATE) != 0 && (f->oflags & F_O_WRITE) != 0) F_fflush(f);
}

// Fills the buffer of a readable stream (the read side of the layer). hint is the size
// the filter's reveal is asked for. Returns the bytes now buffered.
int fillBuffer(F_FILE* f, int hint) {
  for (int tries = 0;; ++tries) {
    if ((f->flags & F_S_EOF) != 0 || (f->oflags & F_O_WHOLE) != 0) {
      if ((f->oflags & F_O_INPLACE) != 0) {
        do {
          popFilter(f);
          if (f->b_cnt > 0) return f->b_cnt;
        } while ((f->oflags & F_O_INPLACE) != 0 && (f->oflags & F_O_WHOLE) != 0);
      }
      if ((f->flags & F_S_EOF) != 0 || (f->oflags & F_O_WHOLE) != 0) return 0;
    }

    const filter* d = f->rtns;
    unsigned char* const startBase = f->b_base;
    int count = 0;
    if (f->b_base == nullptr || d->FilterReveal != nullptr) {
      unsigned char* before = f->b_base;
      const bool hadBuffer = before != nullptr;
      if (d->FilterReveal != nullptr) {
        count = d->FilterReveal(f, &f->b_base, hadBuffer ? f->b_size : hint);
        if (f->b_base == nullptr || count < 0) count = 0;
        if (f->b_base != before && f->b_base != nullptr) {
          // A buffer stored through the pointer belongs to the filter. When the filter
          // replaced a buffer of the layer's own without F_setvbuf, free the old one.
          if ((f->oflags & F_O_NOTOWN) == 0 && before != nullptr) delete[] before;
          f->oflags |= F_O_NOTOWN;
          if (f->b_size < count) f->b_size = count;
        }
      }
      if (count == 0 && (f->flags & F_S_EOF) == 0 && (f->flags & F_S_ERROR) == 0) {
        if (d->FilterRead == nullptr) {
          if (!hadBuffer) return 0;
        } else {
          // Read into the buffer the stream had; a buffer the reveal just handed over is
          // the filter's, of unknown size, so a new one of the layer's own is taken.
          if ((f->b_base == nullptr || f->b_base != before) && !giveOwnBuffer(f)) return 0;
          count = d->FilterRead(f, f->b_base, f->b_size);
        }
      }
    } else if (d->FilterRead != nullptr) {
      count = d->FilterRead(f, f->b_base, f->b_size);
    } else {
      markError(f);
    }

    // A negative read is an error, and a filter is never taken to have delivered more
    // than its buffer holds.
    if (count < 0) {
      markError(f);
      count = 0;
    }
    count = std::min(count, f->b_size);
    // An empty fill into the same buffer leaves the pointer where it was, so that the
    // scanner can still give back bytes it read just before the end.
    if (count > 0 || f->b_base != startBase) f->b_ptr = f->b_base;
    f->b_cnt = count;
    if (count == 0 && (f->flags & F_S_ERROR) == 0) {
      if ((f->oflags & F_O_INPLACE) != 0 && (f->fd->flags & F_S_EOF) == 0 && tries < kMaxRefill) continue;
      f->flags |= F_S_EOF;
    }
    return count;
  }
}

// Whether f may read ahead of what is asked: a stream whose filter can seek and tell (a
// file, not a pipe or terminal, which are read only as far as asked), not a whole-data or
// in-place stream, and whose buffer, if any, is the layer's own.
bool mayReadAhead(const F_FILE* f) {
  const filter* d = f->rtns;
  return (f->oflags & (F_O_INPLACE | F_O_WHOLE)) == 0 && d->FilterSeek != nullptr &&
         d->FilterTell != nullptr && (f->b_base == nullptr || ownsBuffer(f));
}

// Whether a small read of f is served through its buffer (mayReadAhead, and the filter
// tells a position). The buffer is made kReadAhead bytes long. Called with no buffered
// input left.
bool readsAhead(F_FILE* f) {
  if (!mayReadAhead(f) || f->rtns->FilterTell(f) < 0) return false;
  if (f->b_size >= kReadAhead) return true;
  auto* buf = new (std::nothrow) unsigned char[kReadAhead];
  if (buf == nullptr) return false;
  dropOwnedBuffer(f);
  f->b_base = buf;
  f->b_ptr = buf;
  f->b_size = kReadAhead;
  f->b_cnt = 0;
  return true;
}

// A short seek backwards from where a read-only stream's reader stands, to bytes that are
// not in its buffer: readers of pictures stored bottom-up (BMP) step back one row at a time,
// and each step would cost a seek and a read of the filter. The buffer is filled instead
// with the kReadAhead bytes that end a little past the reader, so that the rows before it
// are served from memory. `offset` and `origin` are F_fseek's, origin 1 taken from the
// filter's position. Empty, with nothing changed, when the stream does not read ahead or
// the target is not a short way back; otherwise F_fseek's answer (a failed fill ends in a
// plain seek to the target).
std::optional<int> readsBackward(F_FILE* f, long offset, int origin) {
  constexpr int64_t kPast = 4096;  // bytes the window reaches past the reader
  if ((f->oflags & F_O_WRITE) != 0 || !mayReadAhead(f) || f->rtns->FilterRead == nullptr ||
      (f->flags & (F_S_ERROR | F_S_UNGOT)) != 0)
    return std::nullopt;
  const long at = f->rtns->FilterTell(f);
  if (at < 0) return std::nullopt;
  const int64_t cur = static_cast<int64_t>(at) - std::max(f->b_cnt, 0);
  const int64_t target = origin == 0 ? static_cast<int64_t>(offset) : static_cast<int64_t>(at) + offset;
  if (target < 0 || target >= cur || cur - target > kReadAhead - kPast) return std::nullopt;
  const int64_t start = std::max<int64_t>(0, cur + kPast - kReadAhead);
  if (f->b_cnt > 0) f->b_ptr += f->b_cnt;
  f->b_cnt = 0;
  if (f->rtns->FilterSeek(f, static_cast<long>(start), 0) == 0 && readsAhead(f) &&
      fillBuffer(f, F_BUFSIZE) > target - start) {
    f->b_ptr = f->b_base + (target - start);
    f->b_cnt -= static_cast<int32_t>(target - start);
    return 0;
  }
  // Nothing kept of the fill: a plain seek to the target.
  if (f->b_cnt > 0) f->b_ptr += f->b_cnt;
  f->b_cnt = 0;
  f->flags &= static_cast<uint8_t>(~F_S_EOF);
  return f->rtns->FilterSeek(f, static_cast<long>(target), 0) != 0;
}

}  // namespace

bool isOpen(const F_FILE* f) {
  if (initCount == 0 && f >= F_fiofiles && f < F_fiofiles + 3) F_init(nullptr);
  return f != nullptr && f->oflags != 0 && f->signature == F_SIGNATURE;
}

void markError(F_FILE* f) {
  f->flags |= F_S_ERROR;
  if (f->error == 0) f->error = 1;
}

void ensureInit() {
  if (initCount == 0) F_init(nullptr);
}

}  // namespace kmx::filtsys

using namespace kmx::filtsys;

// ---- Initialisation and opening -----------------------------------------------------

namespace {

// Opens standard slot `index` through the default filter; false when refused.
bool openStandard(int index, const char* name, const char* mode, uint8_t direction) {
  F_FILE* f = &F_fiofiles[index];
  f->oflags = direction;
  f->signature = F_SIGNATURE;
  fopenblock block{name, mode};
  if (DefaultFilter->FilterOpen(f, &block) != 0) {
    f->oflags = 0;
    return false;
  }
  return true;
}

}  // namespace

extern "C" KMX_API int F_init(namedfilter** filterlist) noexcept {
  if (initCount++ > 0) return -1;
  F_filtersPP = filterlist;
  if (filterlist != nullptr) {
    for (namedfilter** p = filterlist; *p != nullptr; ++p) {
      if (nameIs((*p)->name, "system")) {
        DefaultFilter = (*p)->flP;
        break;
      }
    }
  }
  for (int i = 0; i < F_NFILES; ++i) {
    F_fiofiles[i] = F_FILE{};
    F_fiofiles[i].filehere = static_cast<uint8_t>(i);
    F_fiofiles[i].rtns = DefaultFilter;
  }
  if (DefaultFilter == nullptr || DefaultFilter->FilterOpen == nullptr) return 1;
  int rc = 0;
  if (!openStandard(1, "%stdout", "w", F_O_WRITE)) rc = 1;
  if (openStandard(2, "%stderr", "w", F_O_WRITE)) {
    F_fiofiles[2].flags |= F_S_UNBUF;
  } else {
    rc = 1;
  }
  if (!openStandard(0, "%stdin", "r", F_O_READ)) rc = 1;
  return rc;
}

extern "C" KMX_API F_FILE* F_fopen(const char* name, const char* mode) noexcept {
  if (name == nullptr || mode == nullptr || DefaultFilter == nullptr) return nullptr;
  uint8_t direction;
  switch (mode[0]) {
    case 'r':
    case 'R':
      direction = F_O_READ;
      break;
    case 'w':
    case 'W':
    case 'a':
    case 'A':
      direction = F_O_WRITE;
      break;
    default:
      errno = F_EBADMODE;
      return nullptr;
  }
  if (std::strchr(mode, '+') != nullptr) direction = F_O_READ | F_O_WRITE;
  if (initCount == 0 && F_init(nullptr) != 0) return nullptr;

  if (name[0] == '%') {
    int index = -1;
    if (std::strcmp(name, "%stdout") == 0) index = 1;
    if (std::strcmp(name, "%stderr") == 0) index = 2;
    if (std::strcmp(name, "%stdin") == 0) index = 0;
    if (index >= 0) {
      F_FILE* f = &F_fiofiles[index];
      if (!isOpen(f)) {
        errno = F_EBADSTREAM;
        return nullptr;
      }
      f->error = 0;
      f->flags &= static_cast<uint8_t>(~(F_S_EOF | F_S_ERROR | F_S_UNGOT));
      return f;
    }
  }

  F_FILE* f = lowestFreeSlot();
  if (f == nullptr) {
    errno = F_ENOSLOT;
    return nullptr;
  }
  resetSlot(f, direction, nullptr, DefaultFilter);
  errno = 0;
  fopenblock block{name, mode};
  const int rc = DefaultFilter->FilterOpen != nullptr ? DefaultFilter->FilterOpen(f, &block) : 1;
  if (rc != 0) {
    freeSlot(f);
    if (errno == 0) errno = F_EREFUSED;
    return nullptr;
  }
  return f;
}

extern "C" KMX_API F_FILE* F_ffilter(F_FILE* under, filter* desc, void* parms) noexcept {
  if (desc == nullptr) return nullptr;
  if (initCount == 0 && F_init(nullptr) != 0) return nullptr;
  F_FILE* f = lowestFreeSlot();
  if (f == nullptr) return nullptr;
  uint8_t direction = directionsOf(desc);
  if (under != nullptr) {
    direction &= isOpen(under) ? under->oflags : 0;
    if (direction == 0) {
      errno = F_EDIRECTION;
      return nullptr;
    }
    // A new write stream over a stream that holds output starts in write state too.
    if ((direction & F_O_WRITE) != 0) direction |= under->oflags & F_O_WSTATE;
  }
  resetSlot(f, static_cast<uint8_t>(direction | F_O_FILTER), under, desc);
  if (desc->FilterOpen != nullptr && desc->FilterOpen(f, parms) != 0) {
    freeSlot(f);
    return nullptr;
  }
  return f;
}

extern "C" KMX_API F_FILE* F_ftfilter(F_FILE* f, filter* desc, void* parms) noexcept {
  if (desc == nullptr) return nullptr;
  if (!isOpen(f)) {
    errno = F_EBADSTREAM;
    return nullptr;
  }
  const auto common = static_cast<uint8_t>(directionsOf(desc) & f->oflags & (F_O_READ | F_O_WRITE));
  if (common == 0) {
    errno = F_EDIRECTION;
    return nullptr;
  }
  auto* saved = new (std::nothrow) F_FILE(*f);
  if (saved == nullptr) return nullptr;
  saved->filehere = 0xFF;
  uint8_t oflags = common | F_O_INPLACE;
  if ((common & F_O_WRITE) != 0) oflags |= f->oflags & F_O_WSTATE;
  f->b_base = nullptr;
  f->b_ptr = nullptr;
  f->b_size = 0;
  f->b_cnt = 0;
  f->oflags = oflags;
  f->flags = 0;
  f->error = 0;
  f->fd = saved;
  f->rtns = desc;
  f->envP = nullptr;
  if (desc->FilterOpen != nullptr && desc->FilterOpen(f, parms) != 0) {
    restoreSaved(f, saved);
    return nullptr;
  }
  return f;
}

extern "C" KMX_API filter* F_findfilter(const char* name, int32_t* nparms) noexcept {
  if (name == nullptr || F_filtersPP == nullptr) return nullptr;
  for (namedfilter** p = F_filtersPP; *p != nullptr; ++p) {
    if (nameIs((*p)->name, name)) {
      if (nparms != nullptr) *nparms = (*p)->nparms;
      return (*p)->flP;
    }
  }
  return nullptr;
}

// ---- Reading ------------------------------------------------------------------------

extern "C" KMX_API int F_fread(void* dest, int size, int n, F_FILE* f) noexcept {
  if (!canRead(f)) {
    errno = F_EBADSTREAM;
    return 0;
  }
  if (size <= 0 || n <= 0 || dest == nullptr) return 0;
  leaveWriteStateForRead(f);
  auto* out = static_cast<unsigned char*>(dest);
  int64_t want = static_cast<int64_t>(size) * n;
  int64_t got = 0;
  while (want > 0) {
    if ((f->flags & F_S_UNGOT) != 0) {
      out[got++] = f->ungotc;
      f->flags &= static_cast<uint8_t>(~F_S_UNGOT);
      --want;
      continue;
    }
    if (f->b_cnt > 0) {
      const int64_t k = std::min<int64_t>(f->b_cnt, want);
      std::memcpy(out + got, f->b_ptr, static_cast<size_t>(k));
      f->b_ptr += k;
      f->b_cnt -= static_cast<int32_t>(k);
      got += k;
      want -= k;
      continue;
    }
    if ((f->flags & F_S_EOF) != 0 || (f->oflags & F_O_WHOLE) != 0) {
      if ((f->oflags & F_O_INPLACE) != 0) {
        popFilter(f);
        continue;
      }
      break;
    }
    if (f->rtns->FilterRead != nullptr && want < kReadAhead && readsAhead(f)) {
      if (fillBuffer(f, F_BUFSIZE) <= 0) break;
    } else if (f->rtns->FilterRead != nullptr) {
      const int ask = static_cast<int>(std::min<int64_t>(want, INT_MAX));
      int r = f->rtns->FilterRead(f, out + got, ask);
      if (r < 0) return r;
      r = std::min(r, ask);
      got += r;
      want -= r;
      if (r < ask) {
        if ((f->flags & F_S_ERROR) != 0) break;
        f->flags |= F_S_EOF;
        if ((f->oflags & F_O_INPLACE) != 0) continue;
        break;
      }
    } else if (fillBuffer(f, F_BUFSIZE) <= 0 && f->b_cnt <= 0 && (f->flags & F_S_UNGOT) == 0) {
      break;
    }
  }
  return static_cast<int>(got / size);
}

extern "C" KMX_API int F_freveal(unsigned char** where, int size, int maxn, F_FILE* f) noexcept {
  if (!canRead(f)) {
    errno = F_EBADSTREAM;
    return 0;
  }
  if (where == nullptr || size <= 0 || maxn <= 0) return 0;
  leaveWriteStateForRead(f);
  if ((f->flags & F_S_UNGOT) != 0) {
    if (size > 1) {
      Iutprintf(kLayerMarker, 8, "FIO: freveal for size>1, have ungottenc");
      markError(f);
      return 0;
    }
    f->flags &= static_cast<uint8_t>(~F_S_UNGOT);
    *where = &f->ungotc;
    return 1;
  }
  const int64_t want = static_cast<int64_t>(size) * maxn;
  if (f->b_cnt <= 0) fillBuffer(f, static_cast<int>(std::min<int64_t>(want, INT_MAX)));
  if (f->b_cnt <= 0) return 0;
  int64_t k = want;
  if (f->b_cnt < want) {
    k = (f->b_cnt / size) * static_cast<int64_t>(size);
    if (k == 0) {
      Iutprintf(kLayerMarker, 8, "FIO: freveal for size>1, have < 1 item");
      markError(f);
      return 0;
    }
  }
  *where = f->b_ptr;
  f->b_ptr += k;
  f->b_cnt -= static_cast<int32_t>(k);
  if ((f->oflags & F_O_WHOLE) != 0 && f->b_cnt == 0) f->flags |= F_S_EOF;
  return static_cast<int>(k / size);
}

extern "C" KMX_API int F_fgetc(F_FILE* f) noexcept {
  if (!canRead(f)) {
    errno = F_EBADSTREAM;
    return -1;
  }
  leaveWriteStateForRead(f);
  for (;;) {
    if ((f->flags & F_S_UNGOT) != 0) {
      f->flags &= static_cast<uint8_t>(~F_S_UNGOT);
      return f->ungotc;
    }
    if (f->b_cnt > 0) {
      --f->b_cnt;
      return *f->b_ptr++;
    }
    if (fillBuffer(f, F_BUFSIZE) <= 0 && f->b_cnt <= 0 && (f->flags & F_S_UNGOT) == 0) return -1;
  }
}

extern "C" KMX_API int F_ungetc(int c, F_FILE* f) noexcept {
  if (!canRead(f)) {
    errno = F_EBADSTREAM;
    return -1;
  }
  if (c == -1) return -1;
  f->ungotc = static_cast<uint8_t>(c);
  f->flags |= F_S_UNGOT;
  f->flags &= static_cast<uint8_t>(~F_S_EOF);
  return c;
}

extern "C" KMX_API char* F_fgets(char* buf, int n, F_FILE* f) noexcept {
  if (!canRead(f)) {
    errno = F_EBADSTREAM;
    return nullptr;
  }
  if (buf == nullptr || n < 2) return nullptr;
  int len = 0;
  while (len < n - 1) {
    const int c = F_fgetc(f);
    if (c == -1) break;
    buf[len++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[len] = '\0';
  return len == 0 ? nullptr : buf;
}

extern "C" KMX_API char* F_gets(char* buf) noexcept {
  ensureInit();
  if (F_fgets(buf, 255, F_stdin) == nullptr) return nullptr;
  const size_t len = std::strlen(buf);
  if (len > 0 && buf[len - 1] == '\n') buf[len - 1] = '\0';
  return buf;
}

extern "C" KMX_API int F_BytesAvailable(F_FILE* f) noexcept {
  if (!isOpen(f) || (f->flags & (F_S_EOF | F_S_ERROR)) != 0 || (f->oflags & F_O_WSTATE) != 0) return 0;
  return std::max(f->b_cnt, 0) + ((f->flags & F_S_UNGOT) != 0 ? 1 : 0);
}

// ---- Writing and flushing -----------------------------------------------------------

extern "C" KMX_API int F_fwrite(const void* src, int size, int n, F_FILE* f) noexcept {
  if (!canWrite(f)) {
    errno = F_EBADSTREAM;
    return 0;
  }
  if (size <= 0 || n <= 0 || src == nullptr) return 0;
  enterWriteState(f);
  if ((f->flags & F_S_ERROR) != 0) {
    // A stream in error takes nothing until the error is cleared.
    if (f->b_base != nullptr) f->b_cnt = 0;
    return 0;
  }
  const auto* in = static_cast<const unsigned char*>(src);
  const int64_t want = static_cast<int64_t>(size) * n;
  int64_t taken = 0;
  if (f->b_base != nullptr && f->b_cnt > 0 && want < f->b_size) {
    const int64_t k = std::min<int64_t>(f->b_cnt, want);
    std::memcpy(f->b_ptr, in, static_cast<size_t>(k));
    f->b_ptr += k;
    f->b_cnt -= static_cast<int32_t>(k);
    taken = k;
  }
  if (f->b_base != nullptr && (f->b_cnt <= 0 || taken < want) && writeOut(f) != 0) {
    return static_cast<int>(taken / size);
  }
  const int64_t rest = want - taken;
  if (rest > 0) {
    const int64_t cap = f->b_base != nullptr ? f->b_size : F_BUFSIZE;
    if ((rest < cap && (f->flags & F_S_UNBUF) == 0) || f->rtns->FilterWrite == nullptr) {
      if (f->b_base == nullptr) {
        if (!giveOwnBuffer(f)) return static_cast<int>(taken / size);
        f->b_cnt = f->b_size;
      }
      const int64_t k = std::min<int64_t>(std::max(f->b_cnt, 0), rest);
      std::memcpy(f->b_ptr, in + taken, static_cast<size_t>(k));
      f->b_ptr += k;
      f->b_cnt -= static_cast<int32_t>(k);
      taken += k;
    } else {
      const int ask = static_cast<int>(std::min<int64_t>(rest, INT_MAX));
      const int r = std::clamp(f->rtns->FilterWrite(f, in + taken, ask), 0, ask);
      taken += r;
      if (r != rest) {
        markError(f);
        if (f->b_base != nullptr) f->b_cnt = 0;
      }
    }
  }
  return static_cast<int>(taken / size);
}

extern "C" KMX_API int F_fputc(int c, F_FILE* f) noexcept {
  if (!canWrite(f)) {
    errno = F_EBADSTREAM;
    return -1;
  }
  enterWriteState(f);
  const auto byte = static_cast<unsigned char>(c);
  if ((f->flags & F_S_UNBUF) != 0) return F_fwrite(&byte, 1, 1, f) == 1 ? byte : -1;
  if (f->b_base == nullptr) {
    if (!giveOwnBuffer(f)) return -1;
    f->b_cnt = f->b_size;
  }
  if (f->b_cnt <= 0 && writeOut(f) != 0) return -1;
  if ((f->flags & F_S_ERROR) != 0 || f->b_cnt <= 0) return -1;
  *f->b_ptr++ = byte;
  --f->b_cnt;
  return byte;
}

extern "C" KMX_API int F_fputs(const char* s, F_FILE* f) noexcept {
  if (s == nullptr) return -1;
  const size_t len = std::strlen(s);
  if (len == 0) return 0;
  return F_fwrite(s, 1, static_cast<int>(std::min<size_t>(len, INT_MAX)), f);
}

extern "C" KMX_API int F_fflush(F_FILE* f) noexcept {
  if (!isOpen(f)) {
    errno = F_EBADSTREAM;
    return 0;
  }
  int rc = 0;
  if ((f->oflags & F_O_WRITE) != 0 && (f->oflags & F_O_WSTATE) != 0) {
    if (writeOut(f) != 0) rc = -1;
    if (f->rtns->FilterFlush != nullptr && f->rtns->FilterFlush(f) != 0) rc = -1;
    if ((f->oflags & F_O_READ) != 0) {
      f->oflags &= static_cast<uint8_t>(~F_O_WSTATE);
      f->b_ptr = f->b_base;
      f->b_cnt = 0;
    }
    return rc;
  }
  if ((f->oflags & F_O_READ) != 0) {
    if (f->rtns->FilterFlush != nullptr && f->rtns->FilterFlush(f) != 0) rc = -1;
    if ((f->oflags & F_O_INPLACE) != 0) {
      if (popFilter(f) != 0) rc = -1;
      if (F_fflush(f) != 0) rc = -1;
      return rc;
    }
    f->flags &= static_cast<uint8_t>(~F_S_UNGOT);
    if (f->b_cnt > 0) f->b_ptr += f->b_cnt;
    f->b_cnt = 0;
    f->flags |= F_S_EOF;
  }
  return rc;
}

// ---- Positioning --------------------------------------------------------------------

extern "C" KMX_API int F_fseek(F_FILE* f, long offset, int origin) noexcept {
  if (!isOpen(f)) {
    errno = F_EBADSTREAM;
    return 1;
  }
  if (origin < 0 || origin > 2) return 1;
  f->flags &= static_cast<uint8_t>(~(F_S_EOF | F_S_UNGOT));

  if ((f->oflags & F_O_WHOLE) != 0) {
    const int64_t end = f->b_size;
    const int64_t cur = f->b_ptr - f->b_base;
    const int64_t base = origin == 0 ? 0 : origin == 1 ? cur : end;
    int64_t pos = base + offset;
    int rc = 0;
    if (pos > end) {
      pos = end;
      rc = 1;
    } else if (pos < 0) {
      pos = 0;
      rc = 1;
    }
    f->b_ptr = f->b_base + pos;
    f->b_cnt = static_cast<int32_t>(end - pos);
    return rc;
  }

  if ((f->oflags & F_O_WSTATE) != 0 && (f->oflags & F_O_WRITE) != 0) {
    if (F_fflush(f) == 0 && f->rtns->FilterSeek != nullptr)
      return f->rtns->FilterSeek(f, offset, origin) != 0;
    return 1;
  }

  if (f->rtns->FilterSeek == nullptr) {
    // Without a seek operation only a forward move of a read-only stream is possible:
    // the bytes are read and dropped.
    if (origin != 1 || offset < 0 || (f->oflags & F_O_READ) == 0 || (f->oflags & F_O_WRITE) != 0) return 1;
    while (offset > 0) {
      if (f->b_cnt > 0) {
        const long k = std::min<long>(f->b_cnt, offset);
        f->b_ptr += k;
        f->b_cnt -= static_cast<int32_t>(k);
        offset -= k;
      } else if (fillBuffer(f, F_BUFSIZE) <= 0 && f->b_cnt <= 0) {
        return 1;
      }
    }
    return 0;
  }

  if (f->b_cnt > 0 && origin != 2) {
    // The buffer holds the bytes just before the filter's position, the reader stands
    // b_cnt bytes before it: a target inside the buffer moves only the read pointer.
    int64_t move = offset;
    if (origin == 0) {
      const long at = f->rtns->FilterTell != nullptr ? f->rtns->FilterTell(f) : -1;
      move = at >= 0 ? static_cast<int64_t>(offset) - (at - f->b_cnt) : INT64_MAX;
    }
    if (move <= f->b_cnt && move >= -(f->b_ptr - f->b_base)) {
      f->b_ptr += move;
      f->b_cnt -= static_cast<int32_t>(move);
      return 0;
    }
    if (origin == 1) offset -= f->b_cnt;  // the filter stands this far ahead of the reader
  }
  if (origin != 2) {
    if (const std::optional<int> rc = readsBackward(f, offset, origin)) return *rc;
  }
  if (f->b_cnt > 0) f->b_ptr += f->b_cnt;
  f->b_cnt = 0;
  return f->rtns->FilterSeek(f, offset, origin) != 0;
}

extern "C" KMX_API long F_ftell(F_FILE* f) noexcept {
  if (!isOpen(f)) {
    errno = F_EBADSTREAM;
    return -1;
  }
  if ((f->oflags & F_O_WHOLE) != 0) return static_cast<long>(f->b_ptr - f->b_base);
  if (f->rtns->FilterTell == nullptr) return -1;
  const long pos = f->rtns->FilterTell(f);
  if (pos < 0) return -1;
  if ((f->oflags & F_O_WSTATE) != 0 && (f->oflags & F_O_WRITE) != 0) {
    return f->b_base != nullptr ? pos + (f->b_size - f->b_cnt) : pos;
  }
  return pos - std::max(f->b_cnt, 0);
}

// ---- Closing ------------------------------------------------------------------------

extern "C" KMX_API int F_fclose(F_FILE* f) noexcept {
  if (!isOpen(f)) {
    errno = F_EBADSTREAM;
    return -1;
  }
  int flushRc = 0;
  if ((f->oflags & F_O_WRITE) != 0 && (f->oflags & F_O_WSTATE) != 0) flushRc = F_fflush(f);
  if ((f->oflags & F_O_INPLACE) != 0) {
    const int popRc = popFilter(f);
    const int rc = F_fclose(f);
    if (rc != 0) return rc;
    return popRc != 0 ? popRc : flushRc;
  }
  int rc = f->rtns->FilterClose != nullptr ? f->rtns->FilterClose(f) : 0;
  const bool standard = inTable(f) && f - F_fiofiles < 3;
  if (standard) {
    f->flags &= static_cast<uint8_t>(~(F_S_EOF | F_S_ERROR | F_S_UNGOT));
    f->error = 0;
    f->b_ptr = f->b_base;
    f->b_cnt = f == F_stdin ? 0 : f->b_size;
  } else {
    freeSlot(f);
  }
  // Output that could not be written makes the close fail rather than succeed quietly.
  if (rc == 0 && flushRc != 0) rc = flushRc;
  return rc;
}

extern "C" KMX_API int F_done(void) noexcept {
  // Streams are closed top first: a stream is closed only once nothing open stands on
  // it, so that every filter still writes its tail into the stream below.
  int result = 0;
  bool closedOne = true;
  while (closedOne) {
    closedOne = false;
    for (int i = 3; i < F_NFILES; ++i) {
      F_FILE* f = &F_fiofiles[i];
      if (!isOpen(f)) continue;
      bool covered = false;
      for (int j = 3; j < F_NFILES && !covered; ++j) {
        covered = j != i && isOpen(&F_fiofiles[j]) && F_fiofiles[j].fd == f;
      }
      if (covered) continue;
      if (F_fclose(f) != 0) result = 1;
      closedOne = true;
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (isOpen(&F_fiofiles[i]) && F_fclose(&F_fiofiles[i]) != 0) result = 1;
  }
  return result;
}

// ---- Buffers and state --------------------------------------------------------------

extern "C" KMX_API int F_setvbuf(F_FILE* f, unsigned char* buf, int mode, int size) noexcept {
  if (!isOpen(f) || size <= 0 || (mode != 1 && mode != 4 && mode != 8)) return 1;
  if (ownsBuffer(f) && f->b_base != buf) {
    delete[] f->b_base;
    f->b_base = nullptr;
    f->b_ptr = nullptr;
    f->b_size = 0;
    f->b_cnt = 0;
  }
  f->oflags &= static_cast<uint8_t>(~F_O_WHOLE);
  const bool writes = (f->oflags & F_O_WRITE) != 0;
  const bool reads = (f->oflags & F_O_READ) != 0;
  const bool wstate = (f->oflags & F_O_WSTATE) != 0;
  if (buf == nullptr) {
    if (mode == 4) return 1;
    auto* own = new (std::nothrow) unsigned char[static_cast<size_t>(size)];
    if (own == nullptr) return 1;
    f->b_base = own;
    f->b_ptr = own;
    f->b_size = size;
    f->b_cnt = writes && (!reads || wstate) ? size : 0;
    f->oflags &= static_cast<uint8_t>(~F_O_NOTOWN);
    return 0;
  }
  f->oflags |= F_O_NOTOWN;
  f->b_base = buf;
  f->b_ptr = buf;
  f->b_size = size;
  f->b_cnt = !writes || (reads && !wstate) ? 0 : size;
  if (mode == 8) f->b_cnt = size;
  if (mode == 4) {
    f->b_cnt = size;
    f->oflags |= F_O_WHOLE;
  }
  return 0;
}

extern "C" KMX_API int F_ferror(F_FILE* f) noexcept {
  ensureInit();
  if (!isOpen(f)) {
    errno = F_EBADSTREAM;
    return 0;
  }
  for (const F_FILE* s = f; s != nullptr; s = s->fd) {
    if ((s->flags & F_S_ERROR) != 0 && s->error != 0) return s->error;
  }
  return 0;
}

extern "C" KMX_API int F_feof(F_FILE* f) noexcept {
  if (!isOpen(f)) {
    errno = F_EBADSTREAM;
    return 1;
  }
  return f->flags & F_S_EOF;
}

extern "C" KMX_API void F_clearerr(F_FILE* f) noexcept {
  if (!isOpen(f)) {
    errno = F_EBADSTREAM;
    return;
  }
  f->error = 0;
  f->flags &= static_cast<uint8_t>(~(F_S_EOF | F_S_ERROR));
}

extern "C" KMX_API void F_fseterror(F_FILE* f, int code) noexcept {
  if (f == nullptr) return;
  if (code != 0) {
    f->error = static_cast<int16_t>(code);
    f->flags |= F_S_ERROR;
  } else {
    f->error = 0;
    f->flags &= static_cast<uint8_t>(~F_S_ERROR);
  }
}

extern "C" KMX_API void F_fseteof(F_FILE* f) noexcept {
  if (f != nullptr) f->flags |= F_S_EOF;
}

extern "C" KMX_API int F_fmode(F_FILE* f) noexcept {
  if (!isOpen(f)) return 0;
  return ((f->oflags & F_O_READ) != 0 ? 1 : 0) | ((f->oflags & F_O_WRITE) != 0 ? 2 : 0);
}

// ---- Control and switches -----------------------------------------------------------

extern "C" KMX_API int F_tellfilter(F_FILE* f, const char* key, void* value, int query) noexcept {
  if (!isOpen(f)) {
    errno = F_EBADSTREAM;
    return -1;
  }
  if (key == nullptr) return -1;
  enum class Kind { Text, Int, Float } kind = Kind::Text;
  const char* bareKey = key;
  if (std::strncmp(key, "int:", 4) == 0) {
    kind = Kind::Int;
    bareKey = key + 4;
  } else if (std::strncmp(key, "float:", 6) == 0) {
    kind = Kind::Float;
    bareKey = key + 6;
  } else if (std::strncmp(key, "string:", 7) == 0) {
    bareKey = key + 7;
  }
  char text[kControlText] = {};
  char* passed = static_cast<char*>(value);
  if (kind != Kind::Text) {
    if (value == nullptr) return -1;
    if (kind == Kind::Int) {
      std::snprintf(text, sizeof text, "%d", *static_cast<int*>(value));
    } else {
      std::snprintf(text, sizeof text, "%f", static_cast<double>(*static_cast<float*>(value)));
    }
    passed = text;
  }
  int answer = -1;
  for (F_FILE* s = f; s != nullptr; s = s->fd) {
    if (s->rtns == nullptr || s->rtns->FilterControl == nullptr) continue;
    answer = s->rtns->FilterControl(s, bareKey, passed);
    if (answer >= 0) break;
  }
  if (answer < 0) return -1;
  if (answer == 0 && query != 0 && kind != Kind::Text) {
    text[sizeof text - 1] = '\0';
    const int read = kind == Kind::Int ? std::sscanf(text, "%d", static_cast<int*>(value))
                                       : std::sscanf(text, "%f", static_cast<float*>(value));
    if (read != 1) return -4;
  }
  return answer;
}

extern "C" KMX_API int F_pragmatics(const char* name, int value) noexcept {
  if (name == nullptr) return 0;
  if (std::strcmp(name, "FILTERDEBUG") == 0) {
    F_debug = static_cast<unsigned char>(value);
    return 1;
  }
  if (std::strcmp(name, "FILTERTRACE") == 0 || std::strcmp(name, "OPENCLOSE") == 0) {
    F_TraceCalls = static_cast<unsigned char>(value);
    return 1;
  }
  return 0;
}
