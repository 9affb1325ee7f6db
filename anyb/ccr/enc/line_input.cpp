// line_input.cpp: encoder line input and coded output: the input parameter check, raster and
// run-end input lines turned into the coder's run-end lines (with skipping, scaling,
// margins, padding lines and reverse video), and staged coded bytes handed to the caller.
//
// Divisions: run-end line builder; RRcheckparms; raster lines; caller run-end lines;
// caller lines delivered by the callback; readre; writecd.
//
// The caller's raster buffer is only read: lines are converted a byte (or eight bytes)
// at a time with the bounds taken from the geometry, so nothing is planted in it.
#include <cstring>

#include "ccr_int.h"

namespace kmx::ccr {
namespace {

constexpr uint8_t kBuilding = 1;
constexpr uint8_t kDiscarding = 2;

uint32_t capWords(const eparms* e) { return e->ebuflen ? e->ebuflen / 2u : e->eoxmax + 8u; }

// ---- run-end line builder ----
// Paints runs of pels left to right into the current line; a change of colour becomes a
// run end. The state lives in the block (svopt, pelsdone, pclr) so a line can be built
// over several fills of the input buffer.
struct Builder {
  eparms* e;
  uint16_t* out;
  uint16_t* lim;
  uint32_t pos;
  int colour;
  bool ok = true;

  explicit Builder(eparms* blk) : e(blk) {
    out = e->svopt;
    lim = e->ecursv + capWords(e) - 4;
    pos = e->pelsdone;
    colour = e->pclr;
  }
  void save() {
    e->svopt = out;
    e->pelsdone = static_cast<uint16_t>(pos);
    e->pclr = static_cast<uint8_t>(colour);
  }
  void change() {
    if (out >= lim) {
      ok = false;
      return;
    }
    *out++ = static_cast<uint16_t>(pos);
    colour ^= 1;
  }
  void paint(int c, uint32_t n) {
    if (n == 0) return;
    if (c != colour) change();
    pos += n;
  }
  // n bits (1 to 8) at the top of v, 1 = black.
  void bits(uint32_t v, int n) {
    v &= 0xFFu << (8 - n);
    while (n > 0) {
      const uint32_t x = colour ? (~v & 0xFFu) : v;  // leading pels of the current colour are 0 here
      int run = x == 0 ? 8 : __builtin_clz(x) - 24;
      if (run >= n) {
        pos += static_cast<uint32_t>(n);
        return;
      }
      pos += static_cast<uint32_t>(run);
      n -= run;
      v = (v << run) & 0xFFu;
      change();
    }
  }
  // Whole bytes, eight at a time while the line has room for a change at every pel: the
  // pels that differ from the one before them are found at once and their positions
  // written in a loop of count-leading-zeros steps, so a halftone costs no branch per pel
  // and a stretch of one colour none per change. The tail goes a byte at a time.
  void bytes(const uint8_t* p, size_t n, uint8_t inv) {
    const uint8_t* q = p + n;
    const uint64_t invw = inv ? ~uint64_t{0} : 0;
    while (q - p >= 8 && lim - out >= 64) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      w = __builtin_bswap64(w) ^ invw;  // first pel in the high bit, 1 = black
      uint64_t changes = w ^ ((w >> 1) | (static_cast<uint64_t>(colour) << 63));
      while (changes) {
        const int k = __builtin_clzll(changes);
        *out++ = static_cast<uint16_t>(pos + static_cast<uint32_t>(k));
        changes ^= (uint64_t{1} << 63) >> k;
      }
      colour = static_cast<int>(w & 1);
      pos += 64;
      p += 8;
    }
    while (p < q) {
      const uint8_t same = colour ? 0xFF : 0x00;
      if ((*p ^ inv) == same) {
        const uint64_t word = same ? ~uint64_t{0} : 0;
        while (q - p >= 8) {
          uint64_t w;
          std::memcpy(&w, p, 8);
          if ((w ^ invw) != word) break;
          p += 8;
          pos += 64;
        }
        while (p < q && (*p ^ inv) == same) {
          ++p;
          pos += 8;
        }
        continue;
      }
      bits(static_cast<uint32_t>(*p ^ inv), 8);
      ++p;
    }
  }
  // Closes the line: three copies of the width after the run ends, and a fourth as slack.
  void close(uint32_t width) {
    uint16_t* line = e->ecursv;
    out[0] = out[1] = out[2] = out[3] = static_cast<uint16_t>(width);
    line[0] = static_cast<uint16_t>((out + 3 - line) * 2);
    line[1] = line[2] = line[3] = 0;
  }
};

void startLine(eparms* e) {
  e->svopt = e->ecursv + CCR_RE_HEAD;
  e->pelsdone = 0;
  e->pclr = 0;
  e->svneeded = 0;
  e->svdel = 0;
  e->svwre = 0;
  e->svprev = 0;
  e->inprog = kBuilding;
  Builder b(e);
  b.paint(e->eopadclr ^ e->eorv, e->eolftpad);
  b.save();
}

bool finishLine(eparms* e) {
  Builder b(e);
  b.paint(e->eopadclr ^ e->eorv, e->eortpad);
  if (!b.ok || b.pos != e->eoxmax) {
    e->erc = CCR_E_INDATA;
    return false;
  }
  b.close(e->eoxmax);
  b.save();
  e->inprog = 0;
  return true;
}

// Counts a line taken from the input and applies the input line limit.
int countLine(eparms* e) {
  ++e->eiyval;
  if (e->eiymax != 0 && e->eiyval == e->eiymax) {
    if (ccrEany(e, CCR_E_INLIMIT) != 0) return -1;
  }
  return 0;
}

// ---- caller lines delivered by the callback ----
// Brings a caller's run-end line at ecursv into the coder's form: run ends ascending and
// below the width, zero-length runs dropped, four copies of the width after them.
int canonical(eparms* e) {
  uint16_t* line = e->ecursv;
  const uint32_t cap = capWords(e);
  const uint32_t w = e->eoxmax;
  uint32_t in = CCR_RE_HEAD, out = CCR_RE_HEAD;
  uint32_t prev = 0;
  for (;; ++in) {
    if (in + 0 >= cap) {
      e->erc = CCR_T4_SHORT;
      return -1;
    }
    const uint32_t v = line[in];
    if (v > w) {
      e->erc = CCR_T4_PAST;
      return -1;
    }
    if (v == w) break;
    if (in > CCR_RE_HEAD && v < prev) {
      e->erc = CCR_T4_SHORT;
      return -1;
    }
    prev = v;
    if (out > CCR_RE_HEAD && line[out - 1] == v) {
      --out;
    } else {
      line[out++] = static_cast<uint16_t>(v);
    }
  }
  if (out + 4 > cap) {
    e->erc = CCR_T4_SHORT;
    return -1;
  }
  for (int i = 0; i < 4; ++i) line[out + i] = static_cast<uint16_t>(w);
  line[0] = static_cast<uint16_t>((out + 3) * 2);
  line[1] = line[2] = line[3] = 0;
  return 0;
}

// ---- raster lines ----
// Consumes bytes of the current raster line from the input buffer (building or discarding
// it). Returns true when the line is complete.
bool rasterStep(eparms* e) {
  const uint32_t wid = e->eiwid;
  uint32_t avail = e->einmax - e->einused;
  if (avail > 65534) avail = 65534;
  uint32_t take = wid - e->svneeded;
  if (take > avail) take = avail;
  const uint8_t* src = e->eibuffer + e->einused;
  if (e->inprog == kBuilding && take > 0) {
    const uint32_t s0 = e->eixskip / 8u;
    const int sb = e->eixskip % 8;
    const uint32_t s1 = s0 + (sb + e->eincol + 7u) / 8;
    const int lastBits = (sb + e->eincol - 1) % 8 + 1;
    const uint8_t inv = e->eorv ? 0xFF : 0x00;
    uint32_t from = e->svneeded > s0 ? e->svneeded : s0;
    uint32_t to = e->svneeded + take < s1 ? e->svneeded + take : s1;
    Builder b(e);
    if (from < to) {
      const uint8_t* p = src + (from - e->svneeded);
      // The first byte of the data may start inside; the last may end inside.
      if (from == s0 && (sb != 0 || s1 - s0 == 1)) {
        const int n = (s1 - s0 == 1 ? lastBits : 8) - sb;
        b.bits(static_cast<uint32_t>(((*p ^ inv) << sb) & 0xFF), n);
        ++p;
        ++from;
      }
      if (from < to) {
        const bool lastHere = to == s1 && lastBits != 8;
        const uint32_t full = to - from - (lastHere ? 1 : 0);
        b.bytes(p, full, inv);
        p += full;
        if (lastHere) b.bits(static_cast<uint32_t>(*p ^ inv), lastBits);
      }
    }
    b.save();
    if (!b.ok) {
      e->erc = CCR_E_INDATA;
      e->inprog = 0;
      return false;
    }
  }
  e->einused += take;
  e->svneeded += take;
  return e->svneeded == wid;
}

// ---- caller run-end lines in the buffer ----
// Consumes words of the caller's current run-end line; the part from eixskip on, eincol
// pels long, goes into the coder's line after the left margin.
bool runsStep(eparms* e) {
  uint32_t avail = (e->einmax - e->einused) / 2;
  const uint8_t* src = e->eibuffer + e->einused;
  Builder b(e);
  const uint32_t skip = e->eixskip;
  const uint32_t stop = skip + e->eincol;
  const uint8_t inv = e->eorv ? 1 : 0;
  uint32_t taken = 0;
  bool done = false;
  while (taken < avail) {
    uint16_t v;
    std::memcpy(&v, src + 2 * taken, 2);
    ++taken;
    const uint32_t k = e->svdel++;
    if (k == 0) {
      if (v < 2 * (CCR_RE_HEAD + 1) || (v & 1)) {
        e->erc = CCR_E_INDATA;
        e->einused += 2 * taken;
        e->inprog = 0;
        return false;
      }
      e->svwre = v / 2;
      continue;
    }
    if (k >= CCR_RE_HEAD && e->inprog == kBuilding) {
      const uint32_t prev = e->svprev;
      if (v < prev) {
        e->erc = CCR_E_INDATA;
        e->einused += 2 * taken;
        e->inprog = 0;
        return false;
      }
      // The run [prev, v) has colour (k - CCR_RE_HEAD) & 1: white first.
      const uint32_t lo = prev > skip ? prev : skip;
      const uint32_t hi = v < stop ? v : stop;
      if (lo < hi) b.paint(static_cast<int>(((k - CCR_RE_HEAD) & 1) ^ inv), hi - lo);
      e->svprev = v;
    }
    if (e->svdel >= e->svwre) {
      done = true;
      break;
    }
  }
  b.save();
  e->einused += 2 * taken;
  if (done && e->inprog == kBuilding && e->svprev < stop) {
    e->erc = CCR_E_INDATA;  // the caller's line ends before the pels to be coded
    e->inprog = 0;
    return false;
  }
  return done;
}

// Asks for more input; 1 to go on, 0 end of input, -1 stop.
int refill(eparms* e) {
  if (ccrEin(e) != 0) return -1;
  if (RRcheckparms(e) != 0) return -1;
  if (e->checkflag == 0xFF) return 0;
  if (e->checkflag == 1) {
    // Restart request: abandon the line in progress (bit 1: here, bit 2: after its bytes).
    if (e->inprog != 0 && e->svneeded != 0) {
      e->inprog = kDiscarding;
    } else {
      e->inprog = 0;
    }
    e->checkflag = 0;
  }
  return 1;
}

}  // namespace
}  // namespace kmx::ccr

using namespace kmx::ccr;  // NOLINT: file-local use of this file's helpers

extern "C" {

int RRcheckparms(eparms* e) {
  e->checkflag = 0;
  if (e->eichange & 0x80) {
    e->eichange = 1;
    e->checkflag = 0xFF;
    return 0;
  }
  const bool afterInput = e->erc == CCR_E_INPUT;
  if (afterInput ? !(e->einused < e->einmax) : e->einused > e->einmax) {
    // After an input request, an empty buffer means the input has ended.
    if (afterInput && e->einused == e->einmax) e->checkflag = 0xFF;
    e->erc = CCR_E_INUSED;
    return -1;
  }
  const unsigned form = e->eirunend & 3u;
  if (form == 1 || form == 2) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(e->eibuffer) + e->einused;
    if ((at & 1) || ((e->einmax - e->einused) & 1)) {
      e->erc = CCR_E_INODD;
      return -1;
    }
  }
  if (e->eichange == 0) return 0;
  if (form == 0 && static_cast<uint32_t>(e->eincol) + e->eixskip > 8u * e->eiwid) {
    e->erc = CCR_E_INGEOM;
    return -1;
  }
  if (static_cast<uint32_t>(e->eincol) + e->eolftpad + e->eortpad != e->eoxmax) {
    e->erc = CCR_E_INWIDTH;
    return -1;
  }
  if (e->eincol == 0) {
    e->erc = CCR_E_INCOL0;
    return -1;
  }
  if (e->eichange & 0x04) e->checkflag = 1;
  if (e->eichange & 0x02) {
    e->svneeded = 0;
    e->checkflag = 1;
  }
  e->eichange = 0;
  return 0;
}

int readre(eparms* e) {
  e->format = e->eirunend & 3u;
  if (e->eichange != 0) {
    if (RRcheckparms(e) != 0) return -1;
    if (e->checkflag == 0xFF) return 0;
    if (e->checkflag == 1) {
      e->inprog = e->inprog != 0 && e->svneeded != 0 ? kDiscarding : 0;
      e->checkflag = 0;
    }
  }
  if (e->eoypad > 0) {
    const uint16_t* blank = e->eopadclr == e->eorv ? e->etembuf + 1 : e->etembuf;
    uint16_t* line = e->ecursv;
    std::memcpy(line, blank, 8 * sizeof(uint16_t));
    line[0] = 16;
    line[1] = line[2] = line[3] = 0;
    line[8] = e->eoxmax;  // a fourth terminator (the buffer holds at least nine words)
    --e->eoypad;
    return 1;
  }
  switch (e->format) {
    case 2:
      if (ccrEin(e) != 0) return -1;
      if (canonical(e) != 0) return -1;
      if (countLine(e) != 0) return -1;
      return 1;
    case 3:
      e->erc = CCR_E_INFORM;
      return -1;
    default:
      break;
  }
  const bool raster = e->format == 0;
  if (e->eibuffer == nullptr && e->einmax != 0) {
    e->erc = CCR_E_INUSED;
    return -1;
  }
  for (;;) {
    if (e->inprog == 0) {
      if (e->eiyskip > 0) {
        e->inprog = kDiscarding;
        e->svneeded = 0;
        e->svdel = 0;
        e->svwre = 0;
      } else {
        startLine(e);
      }
    }
    bool complete = false;
    if (e->einused < e->einmax) {
      complete = raster ? rasterStep(e) : runsStep(e);
      if (!complete && e->inprog == 0) return -1;  // bad line data
    }
    if (complete) {
      if (e->inprog == kDiscarding) {
        e->inprog = 0;
        if (e->eiyskip > 0) {
          --e->eiyskip;
          if (countLine(e) != 0) return -1;
        }
        continue;
      }
      if (!finishLine(e)) return -1;
      if (countLine(e) != 0) return -1;
      if (e->eiyscale > 1) e->eiyskip = static_cast<uint16_t>(e->eiyscale - 1);
      return 1;
    }
    const int r = kmx::ccr::refill(e);
    if (r <= 0) return r;
  }
}

const uint8_t* readRasterLine(eparms* e) {
  // Anything readre would convert, count with a callback or take in pieces goes through it.
  if ((e->eirunend & 3u) != 0 || e->eichange != 0 || e->eoypad != 0 || e->inprog != 0 || e->eiyskip != 0 ||
      e->eiyscale > 1 || e->eolftpad != 0 || e->eortpad != 0 || (e->eixskip & 7u) != 0 ||
      e->eibuffer == nullptr)
    return nullptr;
  if (e->einused > e->einmax || e->einmax - e->einused < e->eiwid) return nullptr;
  // The pels must lie inside the line even if the geometry changed unannounced.
  if (e->eincol != e->eoxmax || e->eixskip / 8u + (e->eincol + 7u) / 8u > e->eiwid) return nullptr;
  if (e->eiymax != 0 && e->eiyval + 1u == e->eiymax) return nullptr;
  const uint8_t* line = e->eibuffer + e->einused;
  e->einused += e->eiwid;
  ++e->eiyval;
  return line + e->eixskip / 8u;
}

int writecd(eparms* e) {
  if (e->eonvalid > e->eonmax) {
    e->erc = CCR_E_OUTFAIL;
    return -1;
  }
  const uint8_t* src = e->ecbuf;
  uint32_t n = static_cast<uint32_t>(e->eoptr - e->ecbuf);
  while (n > 0) {
    const uint32_t room = e->eonmax - e->eonvalid;
    const uint32_t k = n < room ? n : room;
    if (k > 0) {
      if (e->eobuffer == nullptr) {
        e->erc = CCR_E_OUTFAIL;
        return -1;
      }
      std::memcpy(e->eobuffer + e->eonvalid, src, k);
      e->eonvalid += k;
      src += k;
      n -= k;
    }
    if (n == 0) break;
    e->svneededw = static_cast<uint16_t>(n);
    e->svipt = const_cast<uint8_t*>(src);
    if (ccrEout(e) != 0) {
      // Coded bytes would be lost if the call were resumed here.
      if (e->erc == CCR_E_CONTINUE) e->erc = CCR_E_OUTFAIL;
      e->eoptr = e->ecbuf;
      return -1;
    }
    if (e->eonvalid >= e->eonmax) {
      e->erc = CCR_E_OUTFAIL;
      e->eoptr = e->ecbuf;
      return -1;
    }
  }
  e->svneededw = 0;
  e->eoptr = e->ecbuf;
  return 0;
}

}  // extern "C"
