// tiffcodec.cpp: the LZW and PackBits codecs of TIFF strips, between a memory buffer and
// a filter stream.
//
// LZW: codes of 9 to 12 bits, most significant bit first; Clear 256, EndOfInformation 257,
// first free code 258. The encoder widens the codes after adding entry 511 (1023, 2047)
// and clears after adding entry 4093; the decoder widens one entry earlier, as TIFF LZW
// requires. The encoder finds (prefix, byte) pairs through an open hash table; what it
// writes depends only on the table's contents, not on how they are found.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "iutprintf_int.h"
#include "tiff.h"
#include "tiff_int.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

constexpr int kClear = 256;
constexpr int kEnd = 257;
constexpr int kFirst = 258;

// Collects output bytes and writes them in blocks.
class ByteSink {
 public:
  explicit ByteSink(F_FILE* f) : f_(f) {}
  void put(unsigned char b) {
    buf_[n_++] = b;
    if (n_ == sizeof buf_) flush();
  }
  bool flush() {
    if (n_ > 0 && F_fwrite(buf_, 1, n_, f_) != n_) failed_ = true;
    n_ = 0;
    return !failed_;
  }
  bool failed() const { return failed_; }

 private:
  F_FILE* f_;
  unsigned char buf_[8192];
  int n_ = 0;
  bool failed_ = false;
};

// Reads bytes in blocks, at most `limit` of them (0: to the end of the stream); -1 past the
// end, and eof() is true.
class ByteSource {
 public:
  explicit ByteSource(F_FILE* f, long limit = 0) : f_(f), left_(limit > 0 ? limit : -1) {}
  int get() {
    if (pos_ == len_) {
      const long want = left_ < 0 ? static_cast<long>(sizeof buf_) : std::min<long>(sizeof buf_, left_);
      len_ = want > 0 ? F_fread(buf_, 1, static_cast<int>(want), f_) : 0;
      if (left_ > 0 && len_ > 0) left_ -= len_;
      pos_ = 0;
      if (len_ <= 0) {
        len_ = 0;
        eof_ = true;
        return -1;
      }
    }
    return buf_[pos_++];
  }
  bool eof() const { return eof_; }

 private:
  F_FILE* f_;
  long left_;  // bytes still to read; -1: no limit
  unsigned char buf_[4096];
  int len_ = 0;
  int pos_ = 0;
  bool eof_ = false;
};

// ---- LZW encoder ----

struct LzwEncoder {
  ByteSink out;
  int codeLength = 9;
  int nextBoundary = 511;
  int nextCode = kFirst;
  uint32_t bits = 0;  // pending bits, right-aligned
  int nbits = 0;
  // Open hash of (prefix << 8 | byte) + 1 -> code; 0 empty.
  std::vector<uint32_t> keys;
  std::vector<uint16_t> codes;

  explicit LzwEncoder(F_FILE* f) : out(f), keys(8192), codes(8192) {}

  void putCode(int code) {
    bits = (bits << codeLength) | static_cast<uint32_t>(code);
    nbits += codeLength;
    while (nbits >= 8) {
      out.put(static_cast<unsigned char>(bits >> (nbits - 8)));
      nbits -= 8;
    }
    bits &= (1u << nbits) - 1;
  }
  void reset() {
    codeLength = 9;
    nextBoundary = 511;
    nextCode = kFirst;
    std::fill(keys.begin(), keys.end(), 0u);
  }
  static uint32_t slot(uint32_t key) { return (key * 2654435761u) >> 19; }  // 13 bits
  int find(int omega, int k) const {
    const uint32_t key = (static_cast<uint32_t>(omega) << 8 | static_cast<uint32_t>(k)) + 1;
    for (uint32_t s = slot(key);; s = (s + 1) & 8191) {
      if (keys[s] == 0) return -1;
      if (keys[s] == key) return codes[s];
    }
  }
  void add(int omega, int k) {
    const uint32_t key = (static_cast<uint32_t>(omega) << 8 | static_cast<uint32_t>(k)) + 1;
    uint32_t s = slot(key);
    while (keys[s] != 0) s = (s + 1) & 8191;
    keys[s] = key;
    codes[s] = static_cast<uint16_t>(nextCode);
    if (nextCode == nextBoundary) {
      ++codeLength;
      nextBoundary = (1 << codeLength) - 1;
      ++nextCode;
    } else if (nextCode == 4093) {
      putCode(kClear);
      reset();
    } else {
      ++nextCode;
    }
  }
};

// ---- LZW decoder ----

struct LzwEntry {
  uint32_t pos;  // where the string was output
  uint32_t len;
};

// The first 16 bytes of a string, zero past its end; byte i is bits 8i to 8i+7 of the lane
// i / 8. Heads are stored and loaded whole, in one vector register: a load of a head that
// was stored in parts just before would wait for those stores to complete.
typedef uint64_t LzwHead __attribute__((vector_size(16)));

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "an LzwHead is stored to memory as its bytes in order");

// The decoder's table. Entries 0 to 257 never change; an entry from 258 on is written before
// any code can refer to it, so one table serves every strip a thread decodes.
struct LzwTable {
  LzwEntry e[4096];
  LzwHead h[4096];
  LzwHead only[17];  // only[i]: 0xFF in byte i, zero elsewhere (all zero for i = 16)
};

// The calling thread's table, made on first use; null when it cannot be allocated.
LzwTable* lzwTable() noexcept {
  thread_local std::unique_ptr<LzwTable> t;
  if (!t) {
    t.reset(new (std::nothrow) LzwTable);
    if (!t) return nullptr;
    for (int i = 0; i < kFirst; ++i) {
      t->e[i] = LzwEntry{0, 1};
      t->h[i] = LzwHead{static_cast<uint64_t>(i & 0xFF), 0};
    }
    for (int i = 0; i < 17; ++i) {
      t->only[i] = LzwHead{0, 0};
      if (i < 16) t->only[i][i / 8] = uint64_t{0xFF} << (8 * (i % 8));
    }
  }
  return t.get();
}

}  // namespace

extern "C" KMX_API void TIFF_lzwenc(Impretc* st, F_FILE* f, unsigned char* buf, long cnt) noexcept {
  std::unique_ptr<LzwEncoder> e(new (std::nothrow) LzwEncoder(f));
  if (!e) {
    Iutprintf(kMarker, 8, "TIFF_lzwenc: malloc error\n");
    TIFF_err(st, TIFF_ST_NOMEM, "", "TIFF_lzwenc");
    return;
  }
  e->putCode(kClear);
  int omega = kClear;
  int k = 0;
  for (long i = 0; i < cnt; ++i) {
    k = buf[i];
    if (omega == kClear) {
      omega = k;
      continue;
    }
    const int code = e->find(omega, k);
    if (code >= 0) {
      omega = code;
    } else {
      e->putCode(omega);
      e->add(omega, k);
      omega = k;
    }
  }
  e->putCode(omega);
  if (cnt > 0) e->add(omega, k);
  e->putCode(kEnd);
  if (e->nbits > 0) e->out.put(static_cast<unsigned char>(e->bits << (8 - e->nbits)));
  if (!e->out.flush()) TIFF_err(st, TIFF_ST_IO, "", "TIFF_lzwenc");
}

extern "C" KMX_API long TIFF_lzwdec(Impretc* st, F_FILE* f, unsigned char* buf, long cnt) noexcept {
  return kmx::tiff::lzwDecode(st, f, buf, cnt, nullptr);
}

long kmx::tiff::lzwDecode(Impretc* st, F_FILE* f, unsigned char* buf, long cnt, bool* ranOut,
                          long coded) noexcept {
  if (ranOut != nullptr) *ranOut = false;
  LzwTable* const table = lzwTable();
  if (table == nullptr) {
    Iutprintf(kMarker, 8, "TIFF_lzwdec: malloc error\n");
    TIFF_err(st, TIFF_ST_NOMEM, "", "TIFF_lzwdec");
    return 0;
  }
  // Every string of the table has been output before: an entry keeps where (pos) and how
  // long (len) it is in the buffer, and its first 16 bytes (head). A string of up to 16
  // bytes is output from its head, a longer one is copied from where it was output.
  LzwEntry* const tab = table->e;
  LzwHead* const head = table->h;
  const LzwHead* const only = table->only;
  int codeLength = 9;
  int nextBoundary = 511;
  int nextCode = kFirst;
  int nbits = 0;
  long out = 0;
  uint64_t acc = 0;  // bits not yet consumed, right-aligned; nbits of them
  unsigned char inbuf[4096];
  int ipos = 0;
  int ilen = 0;
  long left = coded > 0 ? coded : -1;  // coded bytes still to read; -1: to the end of the file
  bool ended = false;
  int padding = 0;  // of the nbits bits, how many (the last) are made up past the end of the data
  // The next code; -1 when it would take bits past the end of the data.
  auto readCode = [&]() __attribute__((always_inline))->int {
    if (nbits < codeLength) {
      if (ilen - ipos >= 8) {
        // Eight bytes at once, as many of them as the accumulator takes.
        uint64_t w;
        std::memcpy(&w, inbuf + ipos, sizeof w);
        w = __builtin_bswap64(w);
        const int take = (64 - nbits) >> 3;
        acc = take == 8 ? w : (acc << (8 * take)) | (w >> (64 - 8 * take));
        ipos += take;
        nbits += 8 * take;
      } else {
        while (nbits <= 56) {
          if (ipos == ilen && !ended) {
            const long want = left < 0 ? static_cast<long>(sizeof inbuf) : std::min<long>(sizeof inbuf, left);
            ilen = want > 0 ? F_fread(inbuf, 1, static_cast<int>(want), f) : 0;
            if (left > 0 && ilen > 0) left -= ilen;
            ipos = 0;
            if (ilen <= 0) {
              ilen = 0;
              ended = true;
            }
          }
          // Past the end of the data every bit reads as one.
          const uint64_t b = ended ? 0xFF : inbuf[ipos++];
          acc = (acc << 8) | b;
          nbits += 8;
          if (ended) padding += 8;
          if (ended && nbits >= codeLength) break;
        }
      }
    }
    nbits -= codeLength;
    if (padding > nbits) return -1;
    return static_cast<int>((acc >> nbits) & ((1u << codeLength) - 1));
  };
  // The data end before the strip is filled (a file cut short, or the strip's bytes end): the
  // decoding stops there.
  auto ranOutOfData = [&]() {
    if (ranOut != nullptr) *ranOut = true;
  };
  auto reset = [&]() {
    codeLength = 9;
    nextBoundary = 511;
    nextCode = kFirst;
  };
  // Outputs the string of code; bytes beyond cnt are dropped. A string of up to 16 bytes is
  // stored as its whole head when the buffer has room: the zeros past its end are rewritten
  // by the strings after it, or stay as zeros after a strip that ends early (the reader's
  // buffer starts zeroed, so such a strip shows zeros past its end either way).
  auto emit = [&](int code) __attribute__((always_inline)) {
    const LzwEntry& e = tab[code];
    if (e.len <= 16) {
      if (out + 16 <= cnt) {
        std::memcpy(buf + out, &head[code], 16);
      } else if (out < cnt) {
        unsigned char tmp[16];
        std::memcpy(tmp, &head[code], sizeof tmp);
        std::memcpy(buf + out, tmp, static_cast<size_t>(std::min<long>(e.len, cnt - out)));
      }
      out += e.len;
      return;
    }
    const long n = std::min<long>(e.len, cnt - out);
    if (n > 0) std::memcpy(buf + out, buf + e.pos, static_cast<size_t>(n));
    out += e.len;
  };
  // Adds the entry: the string of prev (output at prevPos) and the byte k.
  auto add = [&](int prev, long prevPos, uint64_t k) __attribute__((always_inline)) {
    if (nextCode > 4095) return;  // a full table takes no more entries
    const uint32_t prevLen = tab[prev].len;
    tab[nextCode] = LzwEntry{static_cast<uint32_t>(prevPos), prevLen + 1};
    const uint64_t kk = k * 0x0101010101010101u;  // k in every byte
    head[nextCode] = head[prev] | (only[std::min<uint32_t>(prevLen, 16)] & LzwHead{kk, kk});
    if (nextCode + 1 == nextBoundary && codeLength < 12) {
      ++codeLength;
      nextBoundary = (1 << codeLength) - 1;
    }
    ++nextCode;
  };
  // A code the table does not hold ends the strip with status TIFF_ST_INVALID.
  auto invalid = [&](int code) {
    kmx::velloran::tellUser(8, "LZW data: invalid code %d (the table holds %d); the page ends there", code,
                            nextCode);
    TIFF_err(st, TIFF_ST_INVALID, "", "TIFF_lzwdec");
  };
  int prev = -1;
  long prevPos = 0;
  while (out < cnt) {
    int code = readCode();
    if (code < 0) {
      ranOutOfData();
      break;
    }
    if (code == kEnd) {
      // Another LZW stream may follow on the next byte boundary: 0x80 then a Clear.
      nbits -= nbits % 8;
      padding = std::min(padding, nbits);
      reset();
      code = readCode();
      if (code != kClear) break;
    }
    if (code == kClear) {
      reset();
      code = readCode();
      if (code < 0) {
        ranOutOfData();
        break;
      }
      if (code == kEnd) break;
      if (code > 255) {
        invalid(code);
        break;
      }
      prevPos = out;
      emit(code);
      prev = code;
      continue;
    }
    if (prev < 0) {
      // Data without a leading Clear: single bytes only start a string.
      if (code > 255) {
        invalid(code);
        break;
      }
      prevPos = out;
      emit(code);
      prev = code;
      continue;
    }
    const long here = out;
    if (code < nextCode) {
      add(prev, prevPos, head[code][0] & 0xFF);
      emit(code);
    } else if (code == nextCode && nextCode <= 4095) {
      // The previous string and its own first byte.
      const long len = tab[prev].len;
      add(prev, prevPos, head[prev][0] & 0xFF);
      if (len < 16) {
        emit(code);
      } else {
        const long n = std::min<long>(len, cnt - out);
        if (n > 0) std::memmove(buf + out, buf + prevPos, static_cast<size_t>(n));
        if (out + len < cnt) buf[out + len] = out < cnt ? buf[prevPos] : 0;
        out += len + 1;
      }
    } else {
      invalid(code);  // a code past the table: the strip ends here
      break;
    }
    prevPos = here;
    prev = code;
  }
  return std::min(out, cnt);
}

// ---- PackBits ----

namespace {

void encodeline(std::vector<unsigned char>& o, const unsigned char* row, long n) {
  if (n <= 0) return;
  unsigned char last = row[0];
  long p = 1;
  unsigned char lit[128];
  while (p < n) {
    if (row[p] == last) {
      int j = 2;
      ++p;
      while (p < n && row[p] == last && j < 128) {
        ++j;
        ++p;
      }
      o.push_back(static_cast<unsigned char>(1 - j));
      o.push_back(last);
      if (p < n) {
        last = row[p];
        ++p;
      } else {
        return;
      }
    } else {
      int m = 0;
      lit[m++] = last;
      last = row[p];
      ++p;
      while (p < n && m < 128) {
        if (row[p] == last && (p + 2 >= n || row[p + 1] == last || row[p + 2] == row[p + 1])) break;
        lit[m++] = last;
        last = row[p];
        ++p;
      }
      o.push_back(static_cast<unsigned char>(m - 1));
      o.insert(o.end(), lit, lit + m);
    }
  }
  o.push_back(0);
  o.push_back(last);
}

}  // namespace

extern "C" KMX_API long TIFF_packbenc(Impretc* st, F_FILE* f, unsigned char* buf, long rows,
                                      long rowbytes) noexcept {
  std::vector<unsigned char> o;
  try {
    o.reserve(static_cast<size_t>(rowbytes + rowbytes / 128 + 4));
  } catch (...) {
    TIFF_err(st, TIFF_ST_NOMEM, "", "TIFF_packbenc");
    return 0;
  }
  for (long r = 0; r < rows; ++r) {
    o.clear();
    encodeline(o, buf + r * rowbytes, rowbytes);
    if (!o.empty() && F_fwrite(o.data(), 1, static_cast<int>(o.size()), f) != static_cast<int>(o.size())) {
      TIFF_err(st, TIFF_ST_IO, "", "TIFF_packbenc");
      return r;
    }
  }
  return rows;
}

extern "C" KMX_API long TIFF_packbdec(Impretc* st, F_FILE* f, unsigned char* buf, long rows,
                                      long rowbytes) noexcept {
  return kmx::tiff::packbitsDecode(st, f, buf, rows, rowbytes, 0);
}

long kmx::tiff::packbitsDecode(Impretc* st, F_FILE* f, unsigned char* buf, long rows, long rowbytes,
                               long coded) noexcept {
  // The rows are filled one after another; a run or literal that would pass the end of
  // the buffer ends the strip there.
  const long total = rows * rowbytes;
  long pos = 0;
  ByteSource in(f, coded);
  while (pos < total) {
    const int h = in.get();
    if (h < 0) {
      TIFF_err(st, TIFF_ST_IO, "", "TIFF_packbdec");
      break;
    }
    if (h == 128) continue;
    if (h > 128) {
      const int b = in.get();
      if (b < 0) {
        TIFF_err(st, TIFF_ST_IO, "", "TIFF_packbdec");
        break;
      }
      const long n = std::min<long>(257 - h, total - pos);
      std::memset(buf + pos, b, static_cast<size_t>(n));
      pos += n;
    } else {
      for (int i = 0; i <= h; ++i) {
        const int b = in.get();
        if (b < 0) {
          TIFF_err(st, TIFF_ST_IO, "", "TIFF_packbdec");
          return rowbytes > 0 ? pos / rowbytes : 0;
        }
        if (pos < total) buf[pos++] = static_cast<unsigned char>(b);
      }
    }
  }
  return rowbytes > 0 ? pos / rowbytes : 0;
}
