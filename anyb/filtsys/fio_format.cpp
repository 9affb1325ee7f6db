// fio_format.cpp: formatted output into any writable stream (F_fprintf, F_vfprintf,
// F_perror) and the scanner that reads formatted input from any readable stream
// (F_fscanf), filter streams included.
//
// Divisions: formatted output; the scanner's input helper; the scanner.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "filtsys_int.h"

// ---- Formatted output ---------------------------------------------------------------

extern "C" KMX_API int F_vfprintf(F_FILE* f, const char* format, va_list args) noexcept {
  if (f == nullptr || format == nullptr) return -1;
  // The work buffer is 512 bytes, or twice the format's length plus 512 for long
  // formats. Text longer than that gets a buffer of its own size: it is written whole,
  // never cut short.
  const size_t formatLen = std::strlen(format);
  size_t cap = formatLen >= 256 ? 2 * formatLen + 512 : 512;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[cap]);
  if (!buf) return -1;
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(buf.get(), cap, format, copy);
  va_end(copy);
  if (n < 0) return -1;
  if (static_cast<size_t>(n) >= cap) {
    cap = static_cast<size_t>(n) + 1;
    buf.reset(new (std::nothrow) char[cap]);
    if (!buf) return -1;
    va_copy(copy, args);
    n = std::vsnprintf(buf.get(), cap, format, copy);
    va_end(copy);
    if (n < 0) return -1;
  }
  if (n == 0) return 0;
  return F_fwrite(buf.get(), 1, n, f);
}

extern "C" KMX_API int F_fprintf(F_FILE* f, const char* format, ...) noexcept {
  if (f == nullptr) return -1;
  va_list args;
  va_start(args, format);
  const int rc = F_vfprintf(f, format, args);
  va_end(args);
  return rc;
}

extern "C" KMX_API void F_perror(const char* text) noexcept {
  const int err = errno;
  kmx::filtsys::ensureInit();
  const char* message = std::strerror(err);
  if (text != nullptr) {
    F_fprintf(F_stderr, "%s: %s", text, message);
  } else {
    F_fprintf(F_stderr, "%s", message);
  }
  errno = err;
}

// ---- The scanner's input helper -----------------------------------------------------

namespace {

constexpr int kTokenSize = 512;  // the scanner's token buffer
constexpr int kNone = -2;        // no byte was read (the width was used up)

bool isScanSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads bytes for the scanner and gives unconverted bytes back to the stream, keeping
// count of the bytes consumed.
class ScanInput {
 public:
  explicit ScanInput(F_FILE* f) : f_(f) {}

  int get() {
    const int c = F_fgetc(f_);
    if (c >= 0) ++consumed_;
    return c;
  }

  void unget(int c) {
    if (c < 0) return;
    F_ungetc(c, f_);
    --consumed_;
  }

  void skipSpace() {
    int c;
    do {
      c = get();
    } while (isScanSpace(c));
    unget(c);
  }

  // Collects up to limit bytes into token (at most kTokenSize - 1), ending after the
  // first whitespace byte or at the end of data. Returns the length.
  int collect(char (&token)[kTokenSize], long limit) {
    const long max = std::min<long>(limit, kTokenSize - 1);
    int len = 0;
    while (len < max) {
      const int c = get();
      if (c < 0) break;
      token[len++] = static_cast<char>(c);
      if (isScanSpace(c)) break;
    }
    token[len] = '\0';
    return len;
  }

  // Gives n bytes back so that they are read again: one byte becomes the pushed-back
  // byte; more move the buffer pointer back while they are still in the buffer, else
  // the stream seeks back by their count.
  void giveBack(const char* bytes, int n) {
    if (n <= 0) return;
    if (n == 1) {
      unget(static_cast<unsigned char>(bytes[0]));
      return;
    }
    consumed_ -= n;
    f_->flags &= static_cast<uint8_t>(~F_S_EOF);
    if ((f_->flags & F_S_UNGOT) == 0 && f_->b_base != nullptr) {
      const long behind = f_->b_ptr - f_->b_base;
      if (behind >= n && std::memcmp(f_->b_ptr - n, bytes, static_cast<size_t>(n)) == 0) {
        f_->b_ptr -= n;
        f_->b_cnt += n;
        return;
      }
      // The first byte may have come from the pushed-back byte, the rest from the buffer.
      if (behind >= n - 1 && std::memcmp(f_->b_ptr - (n - 1), bytes + 1, static_cast<size_t>(n - 1)) == 0) {
        f_->b_ptr -= n - 1;
        f_->b_cnt += n - 1;
        F_ungetc(static_cast<unsigned char>(bytes[0]), f_);
        return;
      }
    }
    F_fseek(f_, -static_cast<long>(n), 1);
  }

  long consumed() const { return consumed_; }

 private:
  F_FILE* f_;
  long consumed_ = 0;
};

// ---- The scanner --------------------------------------------------------------------

// Stores an integer through the pointer the size letter selects: h 16 bits, l and L a
// long (the callers' long*, 64 bits here), none 32 bits.
void storeSigned(va_list& ap, char size, int64_t v) {
  if (size == 'h') {
    *va_arg(ap, short*) = static_cast<short>(v);
  } else if (size == 'l' || size == 'L') {
    *va_arg(ap, long*) = static_cast<long>(v);
  } else {
    *va_arg(ap, int*) = static_cast<int>(v);
  }
}

void storeUnsigned(va_list& ap, char size, uint64_t v) {
  if (size == 'h') {
    *va_arg(ap, unsigned short*) = static_cast<unsigned short>(v);
  } else if (size == 'l' || size == 'L') {
    *va_arg(ap, unsigned long*) = static_cast<unsigned long>(v);
  } else {
    *va_arg(ap, unsigned*) = static_cast<unsigned>(v);
  }
}

// Scans a decimal integer (d, u). False stops the scan.
bool scanDecimal(ScanInput& in, va_list& ap, bool suppress, long limit, char size, bool isUnsigned) {
  in.skipSpace();
  long used = 0;
  bool negative = false;
  int c = in.get();
  if (c == '+' || c == '-') {
    negative = c == '-';
    ++used;
    c = used < limit ? in.get() : kNone;
  }
  if (used == 0 && !(c >= '0' && c <= '9')) {
    in.unget(c);
    return false;
  }
  uint64_t value = 0;
  int digits = 0;
  while (c >= '0' && c <= '9') {
    value = value * 10 + static_cast<uint64_t>(c - '0');  // wraps on overflow, never traps
    ++digits;
    ++used;
    c = used < limit ? in.get() : kNone;
  }
  in.unget(c);
  // A sign with no digit after it is no number; the sign stays consumed.
  if (digits == 0) return false;
  if (negative) value = 0 - value;
  if (!suppress) {
    if (isUnsigned) {
      storeUnsigned(ap, size, value);
    } else {
      storeSigned(ap, size, static_cast<int64_t>(value));
    }
  }
  return true;
}

bool scanString(ScanInput& in, va_list& ap, bool suppress, long limit) {
  in.skipSpace();
  int c = in.get();
  if (c < 0) return false;
  char* out = suppress ? nullptr : va_arg(ap, char*);
  long n = 0;
  for (;;) {
    if (out != nullptr) out[n] = static_cast<char>(c);
    ++n;
    if (n >= limit) break;
    c = in.get();
    if (c < 0) break;
    if (isScanSpace(c)) {
      in.unget(c);
      break;
    }
  }
  if (out != nullptr) out[n] = '\0';
  return true;
}

bool scanChars(ScanInput& in, va_list& ap, bool suppress, long count) {
  char* out = suppress ? nullptr : va_arg(ap, char*);
  for (long i = 0; i < count; ++i) {
    const int c = in.get();
    if (c < 0) return false;
    if (out != nullptr) out[i] = static_cast<char>(c);
  }
  return true;
}

bool scanRadix(ScanInput& in, va_list& ap, bool suppress, long limit, char size, int base) {
  in.skipSpace();
  char token[kTokenSize];
  const int len = in.collect(token, limit);
  if (len == 0) return false;
  errno = 0;
  char* end = token;
  const unsigned long value = std::strtoul(token, &end, base);
  if (value == 0 && (end == token || errno != 0)) {
    in.giveBack(token, len);
    return false;
  }
  in.giveBack(end, len - static_cast<int>(end - token));
  if (!suppress) storeUnsigned(ap, size, value);
  return true;
}

// Scans a floating-point number or a pointer with the C library's scanner on the
// collected token; the bytes it did not consume go back to the stream.
bool scanReal(ScanInput& in, va_list& ap, bool suppress, long limit, char size, char conv) {
  in.skipSpace();
  char token[kTokenSize];
  const int len = in.collect(token, limit);
  if (len == 0) return false;
  int used = -1;
  int got = 0;
  float f = 0;
  double d = 0;
  long double ld = 0;
  void* p = nullptr;
  if (conv == 'p') {
    got = std::sscanf(token, "%p %n", &p, &used);
  } else if (size == 'l') {
    got = std::sscanf(token, "%lf %n", &d, &used);
  } else if (size == 'L') {
    got = std::sscanf(token, "%Lf %n", &ld, &used);
  } else {
    got = std::sscanf(token, "%f %n", &f, &used);
  }
  if (got < 1 || used < 0) {
    in.giveBack(token, len);
    return false;
  }
  in.giveBack(token + used, len - used);
  if (!suppress) {
    if (conv == 'p') {
      *va_arg(ap, void**) = p;
    } else if (size == 'l') {
      *va_arg(ap, double*) = d;
    } else if (size == 'L') {
      *va_arg(ap, long double*) = ld;
    } else {
      *va_arg(ap, float*) = f;
    }
  }
  return true;
}

int scan(F_FILE* f, const char* format, va_list& ap) {
  ScanInput in(f);
  int assigned = 0;
  bool stopped = false;
  const char* p = format;
  while (*p != '\0' && !stopped) {
    if (*p == ' ' || *p == '\t') {
      in.skipSpace();
      ++p;
      continue;
    }
    if (*p != '%' || p[1] == '%') {
      const int want = static_cast<unsigned char>(*p);
      p += *p == '%' ? 2 : 1;
      const int c = in.get();
      if (c != want) {
        in.unget(c);
        stopped = true;
      }
      continue;
    }
    ++p;
    bool suppress = false;
    if (*p == '*') {
      suppress = true;
      ++p;
    }
    long width = 0;
    while (*p >= '0' && *p <= '9') {
      width = std::min<long>(width * 10 + (*p - '0'), INT_MAX);
      ++p;
    }
    const long limit = width > 0 ? width : LONG_MAX;
    char size = 0;
    if (*p == 'h' || *p == 'l' || *p == 'L') size = *p++;
    const char conv = *p;
    if (conv == '\0') {
      stopped = true;
      break;
    }
    ++p;
    bool ok;
    bool counts = !suppress;
    switch (conv) {
      case 'd':
      case 'u':
        ok = scanDecimal(in, ap, suppress, limit, size, conv == 'u');
        break;
      case 's':
        ok = scanString(in, ap, suppress, limit);
        break;
      case 'c':
        ok = scanChars(in, ap, suppress, width > 0 ? width : 1);
        break;
      case 'n':
        if (!suppress) storeSigned(ap, size, in.consumed());
        ok = true;
        counts = false;
        break;
      case 'x':
      case 'X':
        ok = scanRadix(in, ap, suppress, limit, size, 16);
        break;
      case 'o':
        ok = scanRadix(in, ap, suppress, limit, size, 8);
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G':
      case 'p':
        ok = scanReal(in, ap, suppress, limit, size, conv);
        break;
      default:  // i, [ and anything else
        ok = false;
        break;
    }
    if (!ok) {
      stopped = true;
    } else if (counts) {
      ++assigned;
    }
  }
  if (stopped && in.consumed() == 0) return -1;
  return assigned;
}

}  // namespace

extern "C" KMX_API int F_fscanf(F_FILE* f, const char* format, ...) noexcept {
  if (!kmx::filtsys::canRead(f)) {
    errno = F_EBADSTREAM;
    return -1;
  }
  if (format == nullptr) return -1;
  va_list ap;
  va_start(ap, format);
  const int rc = scan(f, format, ap);
  va_end(ap);
  return rc;
}
