// ra2re.cpp: packed bilevel rows to run-end (encline) buffers and back, and the trace
// routines that report the conversion's internal checks.
//
// Divisions: lookup tables; row to transitions; encline buffers; run ends to rows; trace.
#include "ra2re.h"

#include <cstdlib>
#include <cstring>

#include "filtsys.h"

namespace {

// ---- lookup tables ----
struct Tables {
  byte zeros[256];
  byte ones[256];
  constexpr Tables() : zeros(), ones() {
    for (int b = 0; b < 256; ++b) {
      int z = 0;
      while (z < 8 && !((b << z) & 0x80)) ++z;
      int o = 0;
      while (o < 8 && ((b << o) & 0x80)) ++o;
      zeros[b] = static_cast<byte>(z);
      ones[b] = static_cast<byte>(o);
    }
  }
};
constexpr Tables kTables;

// The line numbers and texts the internal checks report.
constexpr int kCheckOddPairs = 31;
constexpr int kCheckOddCount = 84;
constexpr int kCheckOddPositions = 86;

void check(bool ok, int line) {
  if (!ok) Trace(__FILE__, "assertion %s failed on line %d", "n", line);
}

// ---- row to transitions ----
// Transitions of count whole bytes from position x with colour c; returns how many were
// written at out. x and c are updated to the position after the bytes and the colour of
// the last pixel.
int32_t convertBytes(const byte* p, int32_t count, int32_t& x, int32_t& c, PelPosition* out) {
  int32_t n = 0;
  const byte* end = p + count;
  while (p < end) {
    const byte b = *p;
    if (b == 0x00 || b == 0xFF) {
      const int32_t colour = b ? 1 : 0;
      if (c != colour) {
        out[n++] = static_cast<PelPosition>(x);
        c = colour;
      }
      ++p;
      x += 8;
      // Pass over more bytes of the same colour, a 32-bit word at a time once aligned.
      while (p < end && *p == b && (reinterpret_cast<uintptr_t>(p) & 3)) {
        ++p;
        x += 8;
      }
      const uint32_t word = b ? 0xFFFFFFFFu : 0u;
      while (end - p >= 4) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        if (w != word) break;
        p += 4;
        x += 32;
      }
      while (p < end && *p == b) {
        ++p;
        x += 8;
      }
      continue;
    }
    // A mixed byte: count the leading pixels of the current colour, switch, repeat.
    uint32_t v = b;
    int32_t bit = 0;
    for (;;) {
      const int32_t run = c ? kTables.ones[v] : kTables.zeros[v];
      if (run >= 8 - bit) break;
      bit += run;
      out[n++] = static_cast<PelPosition>(x + bit);
      c ^= 1;
      // The zero bits shifted in at the bottom lie past the byte's pixels: they can only
      // lengthen a white count or end a black one there, which the test above allows for.
      v = (v << run) & 0xFFu;
    }
    c = b & 1;
    ++p;
    x += 8;
  }
  return n;
}

// ---- run ends to rows ----
void setBits(byte* row, uint32_t from, uint32_t to) {
  if (from >= to) return;
  uint32_t b0 = from >> 3, b1 = (to - 1) >> 3;
  const byte m0 = static_cast<byte>(0xFFu >> (from & 7));
  const byte m1 = static_cast<byte>(0xFFu << (7 - ((to - 1) & 7)));
  if (b0 == b1) {
    row[b0] |= m0 & m1;
    return;
  }
  row[b0] |= m0;
  if (b1 > b0 + 1) std::memset(row + b0 + 1, 0xFF, b1 - b0 - 1);
  row[b1] |= m1;
}

// ---- trace ----
F_FILE* tracefile = nullptr;
int traceIsIndenting = 1;
int traceIndentLevel = 0;

}  // namespace

extern "C" {

const byte leadingZeroes[256] = {
#define KMX_Z(b) kTables.zeros[b]
#define KMX_Z4(b) KMX_Z(b), KMX_Z(b + 1), KMX_Z(b + 2), KMX_Z(b + 3)
#define KMX_Z16(b) KMX_Z4(b), KMX_Z4(b + 4), KMX_Z4(b + 8), KMX_Z4(b + 12)
#define KMX_Z64(b) KMX_Z16(b), KMX_Z16(b + 16), KMX_Z16(b + 32), KMX_Z16(b + 48)
    KMX_Z64(0), KMX_Z64(64), KMX_Z64(128), KMX_Z64(192)};
const byte leadingOnes[256] = {
#undef KMX_Z
#define KMX_Z(b) kTables.ones[b]
    KMX_Z64(0), KMX_Z64(64), KMX_Z64(128), KMX_Z64(192)};
#undef KMX_Z
#undef KMX_Z4
#undef KMX_Z16
#undef KMX_Z64

KMX_API int initializelookuptable(void) noexcept { return 1; }

KMX_API int32_t FullBytesToRunEnds(int32_t count, const byte* ScanLineStart, PelPosition* OutputStart,
                                   int32_t* StartColorP) noexcept {
  int32_t x = OutputStart[0];
  int32_t c = *StartColorP ? 1 : 0;
  const int32_t n = count > 0 ? convertBytes(ScanLineStart, count, x, c, OutputStart) : 0;
  OutputStart[n] = static_cast<PelPosition>(x);
  *StartColorP = c;
  return n;
}

KMX_API int32_t ScanlineToRunEnds(int32_t NumberOfBytes, int32_t startbit, int32_t stopbit,
                                  const byte* StartByte, PelPosition* runs) noexcept {
  if (NumberOfBytes <= 0) {
    runs[0] = 0;
    return 1;
  }
  startbit &= 7;
  stopbit &= 7;
  // The bits before startbit and after stopbit read as white; the row itself is not
  // touched: the first and last bytes are masked in copies.
  const byte firstMask = static_cast<byte>(0xFFu >> startbit);
  const byte lastMask = static_cast<byte>(0xFFu << (7 - stopbit));
  int32_t x = -startbit;
  int32_t c = 0;
  int32_t n = 0;
  if (NumberOfBytes == 1) {
    const byte only = StartByte[0] & firstMask & lastMask;
    n += convertBytes(&only, 1, x, c, runs + n);
  } else {
    const byte first = StartByte[0] & firstMask;
    const byte last = StartByte[NumberOfBytes - 1] & lastMask;
    n += convertBytes(&first, 1, x, c, runs + n);
    n += convertBytes(StartByte + 1, NumberOfBytes - 2, x, c, runs + n);
    n += convertBytes(&last, 1, x, c, runs + n);
  }
  int32_t final = x;
  if (stopbit != 7) {
    final -= 7 - stopbit;
    // A black last pixel made a transition where the cleared bits begin: that is the end.
    if (n > 0 && runs[n - 1] >= final) --n;
  }
  runs[n] = static_cast<PelPosition>(final);
  return n + 1;
}

KMX_API int32_t ScanlineToEnclineREBuffer(int32_t NumberOfBytes, int32_t startbit, int32_t stopbit,
                                          const byte* StartByte, RLBufferHeader* header) noexcept {
  PelPosition* pos = reinterpret_cast<PelPosition*>(header + 1);
  pos[0] = 0;
  int32_t k = ScanlineToRunEnds(NumberOfBytes, startbit, stopbit, StartByte, pos);
  if (k & 1) {
    pos[k] = pos[k - 1];
    ++k;
  }
  pos[k] = pos[k + 1] = pos[k - 1];
  k += 2;
  header->CountInBytes = static_cast<halfword>(2 * k + 8);
  header->zero1 = header->zero2 = header->zero3 = 0;
  return k;
}

KMX_API int32_t ConvertScanlineToEnclineRE(const byte* scanlineP, int32_t startbit, int32_t Nbits,
                                           RLBufferHeader* header) noexcept {
  if (Nbits <= 0 || startbit < 0) {
    ScanlineToEnclineREBuffer(0, 0, 7, scanlineP, header);
    return header->CountInBytes;
  }
  const byte* first = scanlineP + startbit / 8;
  const int32_t sb = startbit % 8;
  const int32_t nbytes = (sb + Nbits + 7) / 8;
  const int32_t stop = (sb + Nbits - 1) % 8;
  ScanlineToEnclineREBuffer(nbytes, sb, stop, first, header);
  return header->CountInBytes;
}

KMX_API int32_t NaiveOneBufferRE2Raster(int32_t nruns, const PelPosition* pairs, byte* output) noexcept {
  check((nruns & 1) == 0, kCheckOddPairs);
  if (nruns < 0) nruns = 0;
  const int32_t npairs = nruns / 2;
  uint32_t pos = 0;
  for (int32_t i = 0; i < npairs; ++i) pos = pairs[2 * i + 1] > pos ? pairs[2 * i + 1] : pos;
  std::memset(output, 0, (pos + 7) / 8);
  uint32_t done = 0;
  for (int32_t i = 0; i < npairs; ++i) {
    const uint32_t s = pairs[2 * i] > done ? pairs[2 * i] : done;
    const uint32_t e = pairs[2 * i + 1];
    setBits(output, s, e);
    if (e > done) done = e;
  }
  return npairs;
}

KMX_API int32_t ReallyBasicEnclineBuffer2RasterLine(const RLBufferHeader* header, byte* scanline) noexcept {
  const int32_t count = header->CountInBytes;
  if (count < 12) return 0;
  check(((count - 12) & 1) == 0, kCheckOddCount);
  const int32_t n = (count - 12) / 2;
  check((n & 1) == 0, kCheckOddPositions);
  return NaiveOneBufferRE2Raster(n, reinterpret_cast<const PelPosition*>(header + 1), scanline);
}

// ---- trace ----
KMX_API void traceInit(const char* name) noexcept {
  if (name == nullptr || std::strcmp(name, "stdout") == 0 || std::strcmp(name, "-") == 0) {
    tracefile = F_stdout;
    return;
  }
  tracefile = F_fopen(name, "w");
  if (tracefile == nullptr) tracefile = F_stdout;
}

KMX_API int32_t Trace(const char* culprit, const char* format, ...) noexcept {
  if (tracefile == nullptr) return -1;
  if (traceIsIndenting)
    for (int i = 0; i < traceIndentLevel; ++i) F_fprintf(tracefile, "---");
  F_fprintf(tracefile, "%s: ", culprit ? culprit : "");
  va_list args;
  va_start(args, format);
  F_vfprintf(tracefile, format, args);
  va_end(args);
  F_fprintf(tracefile, "\n");
  return F_fflush(tracefile);
}

KMX_API void traceAbort(void) noexcept {
  if (tracefile != nullptr) {
    if (F_fflush(tracefile) != 0) Trace("traceAbort", "final flush failed");
    if (F_fclose(tracefile) != 0) Trace("traceAbort", "final close failed");
  }
  std::abort();
}

KMX_API struct F_FILE* traceGetTraceFile(void) noexcept { return tracefile; }
KMX_API void traceTurnOnIndenting(void) noexcept { traceIsIndenting = 1; }
KMX_API void traceTurnOffIndenting(void) noexcept { traceIsIndenting = 0; }
KMX_API int32_t traceIncrementIndentLevel(void) noexcept { return ++traceIndentLevel; }
KMX_API int32_t traceDecrementIndentLevel(void) noexcept { return --traceIndentLevel; }

}  // extern "C"
