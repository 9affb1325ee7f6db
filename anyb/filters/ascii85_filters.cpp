// ascii85_filters.cpp: ASCII85 decoding (Ascii85Decode, read) and encoding
// (Ascii85Encode: on a stream written to, through its write operation and close; on a
// stream read from, through its reveal operation). Four bytes, a big-endian number,
// become five characters '!' + base-85 digits, most significant first, or 'z' for zero;
// a final group of n bytes gives n + 1 characters; "~>" ends the data.

#include <cstring>

#include "velrfilt_int.h"

namespace {

using kmx::filters::closeWork;
using kmx::filters::workOf;

constexpr int kGroupsPerLine = 16;

// ---- Decoding --------------------------------------------------------------------------------

struct env {
  unsigned char chrs[4];  // decoded bytes not yet delivered
  int16_t n;              // their number
  int16_t start;          // the first of them
  int16_t eod;            // the end marker has been seen
};

int decOpen(F_FILE* f, void*) noexcept {
  auto* e = new (std::nothrow) env{};
  if (e == nullptr) return -1;
  f->envP = e;
  return 0;
}

bool isSpace(int c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Turns k digits (2 to 5) into k - 1 bytes in e->chrs; false when the group is too big.
bool finishGroup(env* e, const int* digits, int k) {
  uint64_t v = 0;
  for (int i = 0; i < 5; ++i) v = v * 85 + static_cast<uint64_t>(i < k ? digits[i] : 84);
  if (v > 0xFFFFFFFFu) return false;
  for (int i = 0; i < 4; ++i) e->chrs[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
  e->n = static_cast<int16_t>(k - 1);
  e->start = 0;
  return true;
}

void failDecode(F_FILE* f, int c) {
  F_fseterror(f, 1);
  if (c >= 0) F_ungetc(c, f->fd);
}

// Decodes the next group into e->chrs; false at the end marker or on an error.
bool decodeGroup(F_FILE* f, env* e) {
  int digits[5];
  int k = 0;
  for (;;) {
    const int c = F_fgetc(f->fd);
    if (c < 0 || c == '~') {
      if (c == '~') {
        const int next = F_fgetc(f->fd);
        if (next != '>') {
          failDecode(f, next);
          return false;
        }
      }
      e->eod = 1;
      if (k == 1) {
        F_fseterror(f, 1);
        return false;
      }
      if (k > 1 && !finishGroup(e, digits, k)) {
        F_fseterror(f, 1);
        return false;
      }
      return k > 1;
    }
    if (isSpace(c)) continue;
    if (c == 'z' && k == 0) {
      std::memset(e->chrs, 0, 4);
      e->n = 4;
      e->start = 0;
      return true;
    }
    if (c < '!' || c > 'u') {
      failDecode(f, c);
      return false;
    }
    digits[k++] = c - '!';
    if (k == 5) {
      if (!finishGroup(e, digits, 5)) {
        failDecode(f, -1);
        return false;
      }
      return true;
    }
  }
}

int decRead(F_FILE* f, unsigned char* dest, int count) noexcept {
  auto* e = workOf<env>(f);
  if ((f->flags & F_S_ERROR) != 0 && f->error != 0) return 0;
  int done = 0;
  while (done < count) {
    if (e->n > 0) {
      dest[done++] = e->chrs[e->start++];
      --e->n;
      continue;
    }
    if (e->eod != 0 || !decodeGroup(f, e)) break;
  }
  return done;
}

int decFlush(F_FILE* f) noexcept {
  auto* e = workOf<env>(f);
  if (e->eod != 0 || (f->oflags & F_O_READ) == 0) return 0;
  int c = 0;
  while ((c = F_fgetc(f->fd)) >= 0 && c != '~') {
  }
  if (c < 0) return 0;
  e->eod = 1;
  if (F_fgetc(f->fd) != '>') {
    F_fseterror(f, 1);
    return -1;
  }
  return 0;
}

// ---- Encoding ----------------------------------------------------------------------------------

constexpr int kRevealGroups = 192;  // input groups per reveal; the text fits `buffer`

struct encEnv {
  int cnt;       // groups on the current line
  int leftover;  // bytes in the current group
  unsigned char charlong[4];
  bool wrote;     // used on the write side
  bool revealed;  // used on the read side
  bool ended;     // read side: "~>" has been produced
  unsigned char buffer[1024];
};

int encOpen(F_FILE* f, void*) noexcept {
  auto* e = new (std::nothrow) encEnv{};
  if (e == nullptr) return -1;
  f->envP = e;
  return 0;
}

// The characters of a group of n bytes (1 to 4) at out; returns their number.
int encodeGroup(const unsigned char* g, int n, char* out) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | (i < n ? g[i] : 0);
  if (n == 4 && v == 0) {
    out[0] = 'z';
    return 1;
  }
  char five[5];
  for (int i = 4; i >= 0; --i) {
    five[i] = static_cast<char>('!' + v % 85);
    v /= 85;
  }
  std::memcpy(out, five, static_cast<size_t>(n + 1));
  return n + 1;
}

// Text for one whole group, with the line feed after every 16 groups.
int groupText(encEnv* e, const unsigned char* g, char* out) {
  int k = encodeGroup(g, 4, out);
  if (++e->cnt == kGroupsPerLine) {
    out[k++] = '\n';
    e->cnt = 0;
  }
  return k;
}

int encWrite(F_FILE* f, const unsigned char* src, int count) noexcept {
  auto* e = workOf<encEnv>(f);
  e->wrote = true;
  for (int i = 0; i < count; ++i) {
    e->charlong[e->leftover++] = src[i];
    if (e->leftover < 4) continue;
    e->leftover = 0;
    char text[6];
    const int k = groupText(e, e->charlong, text);
    if (F_fwrite(text, 1, k, f->fd) != k) {
      F_fseterror(f, 1);
      return i;
    }
  }
  return count;
}

int encReveal(F_FILE* f, unsigned char** where, int) noexcept {
  auto* e = workOf<encEnv>(f);
  e->revealed = true;
  if (e->ended) {
    F_fseteof(f);
    return 0;
  }
  int len = 0;
  for (int g = 0; g < kRevealGroups; ++g) {
    const int want = 4 - e->leftover;
    const int got = F_fread(e->charlong + e->leftover, 1, want, f->fd);
    e->leftover += got > 0 ? got : 0;
    if (e->leftover < 4) {  // the input has ended
      if (e->leftover > 0)
        len += encodeGroup(e->charlong, e->leftover, reinterpret_cast<char*>(e->buffer) + len);
      e->leftover = 0;
      e->buffer[len++] = '~';
      e->buffer[len++] = '>';
      e->ended = true;
      break;
    }
    e->leftover = 0;
    len += groupText(e, e->charlong, reinterpret_cast<char*>(e->buffer) + len);
  }
  F_setvbuf(f, e->buffer, 1, len);
  *where = e->buffer;
  return len;
}

int encClose(F_FILE* f) noexcept {
  auto* e = workOf<encEnv>(f);
  int rc = 0;
  // The write side ends its data: the last partial group and the end marker.
  if (!e->revealed && f->fd != nullptr && (f->fd->oflags & F_O_WRITE) != 0) {
    char text[8];
    int k = 0;
    if (e->leftover > 0) k = encodeGroup(e->charlong, e->leftover, text);
    text[k++] = '~';
    text[k++] = '>';
    if (F_fwrite(text, 1, k, f->fd) != k) rc = -1;
  }
  closeWork<encEnv>(f);
  return rc;
}

}  // namespace

KMX_API filter Ascii85Decode = {decOpen, decRead,  nullptr,        nullptr, nullptr,
                                nullptr, decFlush, closeWork<env>, nullptr};
KMX_API filter Ascii85Encode = {encOpen, nullptr, encReveal, encWrite, nullptr,
                                nullptr, nullptr, encClose,  nullptr};
