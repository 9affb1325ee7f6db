// line_output.cpp: decoder line output and coded input: the output parameter check, decoded
// run-end lines written as raster lines or run-end lines with the caller's geometry
// (skips, margins, padding lines, repetition, reverse video), the run-end line check, and
// coded bytes staged from the caller's buffer.
//
// Divisions: output geometry; raster lines; run-end lines; WRcheckparms; writere and the
// pending output of a suspended call; checkre; readcd.
#include <algorithm>
#include <cstring>

#include "ccr_int.h"

namespace kmx::ccr {
namespace {

constexpr uint8_t kWriting = 1;

// ---- output geometry ----
// Calls fn(from, to, colour) for consecutive spans of the output line (pels 0..doncol),
// colour 1 black, after padding, skipping and reverse video.
template <typename Fn>
void spans(const dparms* d, const uint16_t* line, Fn&& fn) {
  const int rv = d->dorv ? 1 : 0;
  const int pad = (d->dopadclr ? 1 : 0) ^ rv;
  const uint32_t lft = d->dolftpad;
  const uint32_t ipels = d->ipels;
  const uint32_t skip = d->dixskip;
  if (lft) fn(0u, lft, pad);
  // Runs of the decoded line from dixskip on, ipels long.
  const uint32_t stop = skip + ipels;
  uint32_t prev = 0;
  int colour = 0;
  const uint16_t* rend = line + (d->dbuflen ? d->dbuflen / 2u : d->dixmax + 8u);
  for (const uint16_t* r = line + CCR_RE_HEAD; prev < stop; ++r) {
    if (r >= rend) {
      fn(lft + std::max(prev, skip) - skip, lft + ipels, colour ^ rv);
      break;
    }
    uint32_t v = *r;
    if (v > stop || v < prev) v = stop;
    const uint32_t lo = std::max(prev, skip);
    if (lo < v) fn(lft + lo - skip, lft + v - skip, colour ^ rv);
    prev = v;
    colour ^= 1;
  }
  const uint32_t end = lft + ipels;
  if (end < d->doncol) fn(end, static_cast<uint32_t>(d->doncol), pad);
}

// Sets bits [from, to) of row to v, clipped to [clipLo, clipHi); bit 0 is the high bit of
// row[0]. Bits outside are left as they were.
void paintBits(uint8_t* row, uint32_t from, uint32_t to, int v, uint32_t clipLo, uint32_t clipHi) {
  from = std::max(from, clipLo);
  to = std::min(to, clipHi);
  if (from >= to) return;
  uint32_t b0 = from >> 3, b1 = (to - 1) >> 3;
  const uint8_t m0 = static_cast<uint8_t>(0xFFu >> (from & 7));
  const uint8_t m1 = static_cast<uint8_t>(0xFFu << (7 - ((to - 1) & 7)));
  if (b0 == b1) {
    const uint8_t m = m0 & m1;
    row[b0] = static_cast<uint8_t>(v ? (row[b0] | m) : (row[b0] & ~m));
    return;
  }
  row[b0] = static_cast<uint8_t>(v ? (row[b0] | m0) : (row[b0] & ~m0));
  if (b1 > b0 + 1) std::memset(row + b0 + 1, v ? 0xFF : 0x00, b1 - b0 - 1);
  row[b1] = static_cast<uint8_t>(v ? (row[b1] | m1) : (row[b1] & ~m1));
}

// ---- raster lines ----
// Writes bytes [b0, b1) of the output line to dst (dst is where byte b0 goes).
void rasterRange(const dparms* d, const uint16_t* line, uint8_t* dst, uint32_t b0, uint32_t b1) {
  const uint32_t skipBytes = d->doxskip / 8u;
  const uint32_t bitOff = d->doxskip % 8u;
  // Bit positions relative to dst[0].
  const int64_t base = (static_cast<int64_t>(skipBytes) - b0) * 8 + bitOff;
  const uint32_t clipHi = (b1 - b0) * 8;
  uint8_t* row = dst;
  // Bits before the line's first pel in its byte range are kept.
  spans(d, line, [&](uint32_t from, uint32_t to, int c) {
    const int64_t f = base + from, t = base + to;
    if (t <= 0) return;
    paintBits(row, static_cast<uint32_t>(std::max<int64_t>(f, 0)), static_cast<uint32_t>(t), c, 0, clipHi);
  });
}

// The common case written in one pass: the whole line fits, it fills its bytes exactly,
// and there is no skip, left margin, reverse video or black right margin. The line is
// cleared and its black runs set.
bool rasterFast(const dparms* d, const uint16_t* line, uint8_t* row) {
  if (d->doxskip != 0 || d->dixskip != 0 || d->dolftpad != 0 || d->dorv != 0 ||
      (d->dortpad != 0 && d->dopadclr) || static_cast<uint32_t>(d->doncol) != 8u * d->dowid)
    return false;
  // A caller that narrowed the output line without announcing it (no dochange) leaves the
  // pel count of the wider line: the clipping path writes only the line's bytes then.
  if (d->ipels > d->doncol) return false;
  const uint32_t ipels = d->ipels;  // at most 8 * dowid
  const uint32_t bytes = d->dowid;
  uint8_t* const end = row + bytes;
  // Pels gather in a 64-bit word (first pel in the high bit) stored big-endian; the last
  // word of the line may be partial. Each change of colour flips the word from its pel
  // on, so a halftone's frequent changes cost a shift and an exclusive or each; `fill` is
  // the colour after the last change, which the next word starts with.
  uint64_t word = 0, fill = 0;
  uint32_t base = 0;  // pel number of the word's high bit
  uint8_t* out = row;
  auto put = [&out, end](uint64_t w) {
    const uint64_t be = __builtin_bswap64(w);
    if (end - out >= 8) {
      std::memcpy(out, &be, 8);
      out += 8;
    } else {
      std::memcpy(out, &be, static_cast<size_t>(end - out));
      out = end;
    }
  };
  for (const uint16_t* q = line + CCR_RE_HEAD;; ++q) {
    const uint32_t c = *q;
    const uint32_t c2 = q[1];  // the line ends with the width at least three times
    // A black run within the word: both its changes at once, the colour after it unchanged.
    if ((c2 - base < 64) & (c2 < ipels)) {
      word ^= (~uint64_t{0} >> (c - base)) ^ (~uint64_t{0} >> (c2 - base));
      ++q;
      continue;
    }
    if (c >= ipels) break;
    if (c - base >= 64) {
      put(word);
      word = fill;
      base += 64;
      if (c - base >= 64) {  // whole words of one colour up to the change
        const uint32_t words = (c - base) / 64;
        std::memset(out, static_cast<int>(fill & 0xFF), static_cast<size_t>(words) * 8);
        out += static_cast<size_t>(words) * 8;
        base += words * 64;
      }
    }
    word ^= ~uint64_t{0} >> (c - base);
    fill = ~fill;
  }
  // The last colour up to ipels (at most 8 * dowid), white after it.
  for (;;) {
    if (ipels < base + 64) {
      put(word & (ipels <= base ? 0 : ~(~uint64_t{0} >> (ipels - base))));
      std::memset(out, 0, static_cast<size_t>(end - out));
      break;
    }
    put(word);
    word = fill;
    base += 64;
    if (ipels - base >= 64) {
      const uint32_t words = (ipels - base) / 64;
      std::memset(out, static_cast<int>(fill & 0xFF), static_cast<size_t>(words) * 8);
      out += static_cast<size_t>(words) * 8;
      base += words * 64;
    }
  }
  return true;
}

// ---- run-end lines ----
// Calls put(index, word) for each word of the output run-end line.
template <typename Put>
uint32_t runWords(const dparms* d, const uint16_t* line, Put&& put) {
  uint32_t k = CCR_RE_HEAD;
  int colour = 0;
  spans(d, line, [&](uint32_t from, uint32_t, int c) {
    if (c != colour) {
      put(k++, static_cast<uint16_t>(from));
      colour = c;
    }
  });
  const uint16_t w = d->doncol;
  for (int i = 0; i < 3; ++i) put(k++, w);
  put(0, static_cast<uint16_t>(k * 2));
  put(1, 0);
  put(2, 0);
  put(3, 0);
  return k;
}

const uint16_t* blankLine(const dparms* d) {
  // Padding lines are built from the decoded-width blank lines; their colour is chosen
  // before reverse video, which spans() applies.
  return d->dopadclr ? d->dtembuf : d->dtembuf + 1;
}

// Writes one line (the decoded line or a blank line) in the output form. A line that
// does not fit is continued after the output callback; -1 stops.
int putLine(dparms* d) {
  const uint16_t* line = d->padline;
  switch (d->format) {
    case 2: {
      uint16_t* keep = d->dcursv;
      d->dcursv = const_cast<uint16_t*>(line);
      const int r = ccrDout(d);
      d->dcursv = keep;
      if (r != 0) return -1;
      d->inprog = 0;
      return 0;
    }
    case 3:
      d->drc = CCR_D_OUTFORM;
      return -1;
    default:
      break;
  }
  if (d->dobuffer == nullptr || d->donvalid > d->donmax) {
    d->drc = CCR_D_OUTUSED;  // no buffer, or its indices do not fit it
    return -1;
  }
  if (d->inprog != kWriting) {
    d->inprog = kWriting;
    d->svneeded = 0;
    if (d->format == 0) {
      d->svlim = d->dowid;
    } else {
      d->svlim = 2 * runWords(d, line, [](uint32_t, uint16_t) {});
    }
  }
  if (d->format == 0 && d->svneeded == 0 && d->donmax - d->donvalid >= d->svlim &&
      rasterFast(d, line, d->dobuffer + d->donvalid)) {
    d->donvalid += d->svlim;
    d->inprog = 0;
    return 0;
  }
  for (;;) {
    const uint32_t room = d->donmax - d->donvalid;
    const uint32_t left = d->svlim - d->svneeded;
    const uint32_t n = std::min(room, left);
    uint8_t* dst = d->dobuffer + d->donvalid;
    if (n > 0) {
      if (d->format == 0) {
        // Bytes of the line before doxskip/8 are passed over and keep their contents.
        rasterRange(d, line, dst, d->svneeded, d->svneeded + n);
      } else {
        const uint32_t w0 = d->svneeded / 2, w1 = (d->svneeded + n) / 2;
        runWords(d, line, [&](uint32_t i, uint16_t v) {
          if (i >= w0 && i < w1) std::memcpy(dst + 2 * (i - w0), &v, 2);
        });
      }
      d->donvalid += n;
      d->svneeded += n;
    }
    if (d->svneeded >= d->svlim) break;
    if (ccrDout(d) != 0) return -1;
    if (WRcheckparms(d) != 0) return -1;
  }
  d->inprog = 0;
  return 0;
}

// Counts a written line against doymax.
int countOut(dparms* d) {
  ++d->doyval;
  if (d->doyval == d->doymax) {
    if (ccrDany(d, CCR_D_CONTINUE) != 0) return -1;
  }
  return 0;
}

// Writes what is owed: the rest of a split line, padding lines, repetitions.
int drain(dparms* d) {
  for (;;) {
    if (d->inprog == kWriting) {
      if (putLine(d) != 0) return -1;
      if (countOut(d) != 0) return -1;
      continue;
    }
    if (d->doypad > 0) {
      --d->doypad;
      d->padline = const_cast<uint16_t*>(blankLine(d));
      d->inprog = 0;
      if (putLine(d) != 0) return -1;
      if (countOut(d) != 0) return -1;
      continue;
    }
    if (d->ct > 0 && d->dcursv != nullptr) {
      --d->ct;
      d->padline = d->dcursv;
      d->inprog = 0;
      if (putLine(d) != 0) return -1;
      if (countOut(d) != 0) return -1;
      continue;
    }
    return 0;
  }
}

}  // namespace
}  // namespace kmx::ccr

extern "C" {

int WRcheckparms(dparms* d) {
  d->checkflag = 0;
  if (d->dochange & 0x80) {
    d->dochange &= 0x7F;
    d->checkflag = 0xFF;
  }
  const bool afterOutput = d->drc == CCR_D_OUTPUT;
  if (afterOutput ? !(d->donvalid < d->donmax) : d->donvalid > d->donmax) {
    d->drc = CCR_D_OUTUSED;
    return -1;
  }
  const unsigned form = d->dorunend & 3u;
  if (form == 1 || form == 2) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(d->dobuffer) + d->donvalid;
    if (at & 1) {
      d->drc = CCR_D_OUTODD;
      return -1;
    }
    if ((d->donmax - d->donvalid) & 1) {
      d->drc = CCR_D_OUTROOM;
      return -1;
    }
  }
  if (d->dochange == 0) return 0;
  if (form == 0 && static_cast<uint32_t>(d->doncol) + d->doxskip > 8u * d->dowid) {
    d->drc = CCR_D_OUTGEOM;
    return -1;
  }
  if (static_cast<uint32_t>(d->dolftpad) + d->dortpad > d->doncol) {
    d->drc = CCR_D_OUTPAD;
    return -1;
  }
  d->ipels = static_cast<uint16_t>(d->doncol - d->dolftpad - d->dortpad);
  if (d->dixskip > d->dincol || d->dincol - d->dixskip < d->ipels) {
    d->drc = CCR_D_OUTCOL;
    return -1;
  }
  if (d->dochange & 0x08) d->lineflag = 0;
  if (d->dochange & 0x02) d->checkflag = 1;
  d->dochange = 0;
  return 0;
}

int writere(dparms* d) {
  d->format = d->dorunend & 3u;
  if (d->dochange != 0) {
    if (d->format == 2 && (d->dochange & 0x80)) {
      d->dochange &= 0x7F;
      return 0;
    }
    // The geometry is checked for every form: the padding lines use it as well.
    const uint8_t bit1 = d->dochange & 0x02;
    if (WRcheckparms(d) != 0) return -1;
    d->lineflag = d->checkflag == 0 && !bit1 ? 1 : 0;
  } else {
    d->lineflag = 1;
  }
  if (d->diyskip > 0) {
    --d->diyskip;
    return kmx::ccr::drain(d);  // padding lines owed are still written
  }
  d->ct = d->lineflag ? (d->doyscale ? d->doyscale : 1) : 0;
  if (d->diyscale > 1) d->diyskip = static_cast<uint16_t>(d->diyscale - 1);
  return kmx::ccr::drain(d);
}

uint8_t* writeRasterLine(dparms* d) {
  // The cases where writere would write the line with rasterFast and nothing else: no
  // change to check, nothing owed, skipped, repeated or padded above or beside the line,
  // room for it, and the line limit of the call not reached by it.
  if ((d->dorunend & 3u) != 0 || d->dochange != 0 || d->inprog != 0 || d->doypad != 0 || d->ct != 0 ||
      d->diyskip != 0 || d->diyscale > 1 || d->doyscale > 1 || d->doxskip != 0 || d->dixskip != 0 ||
      d->dolftpad != 0 || d->dorv != 0 || (d->dortpad != 0 && d->dopadclr) ||
      static_cast<uint32_t>(d->doncol) != 8u * d->dowid || d->dobuffer == nullptr ||
      d->donvalid > d->donmax || d->donmax - d->donvalid < d->dowid ||
      static_cast<uint16_t>(d->doyval + 1u) == d->doymax)
    return nullptr;
  // The pels written must fit the line even if the geometry changed unannounced.
  if (d->ipels > d->doncol || d->ipels > d->dincol) return nullptr;
  uint8_t* line = d->dobuffer + d->donvalid;
  d->format = 0;
  d->lineflag = 1;
  d->donvalid += d->dowid;
  ++d->doyval;
  return line;
}

// Output owed by a call that stopped at doymax or in an output callback: written first
// when the call is resumed. 0 when nothing is owed any more.
int writepending(dparms* d) { return kmx::ccr::drain(d); }

}  // extern "C"

namespace {

// GCC vectorises this loop only when asked to at -O2; clang does unasked.
#if defined(__GNUC__) && !defined(__clang__)
#define KMX_CCR_VECTORISE __attribute__((optimize("tree-vectorize")))
#else
#define KMX_CCR_VECTORISE
#endif

// Whether the n values at v strictly ascend, checked without an early exit so that many
// are compared at once: every decoded T.4 line goes through it.
KMX_CCR_VECTORISE bool strictlyAscending(const uint16_t* v, uint32_t n) {
  unsigned faults = 0;
  for (uint32_t k = 0; k + 1 < n; ++k) faults |= v[k] >= v[k + 1] ? 1u : 0u;
  return faults == 0;
}

}  // namespace

extern "C" {

int checkre(dparms* d, int checkrelong) {
  const uint16_t* line = d->dcursv;
  const uint32_t cap = d->dbuflen ? d->dbuflen / 2u : d->dixmax + 8u;
  auto bad = [&] {
    d->drc = CCR_D_BADLINE;
    return -1;
  };
  if (line == nullptr) return bad();
  const uint32_t count = line[0];
  if (count < 16 || (count & 1) || count / 2 > cap) return bad();
  const uint32_t words = count / 2;
  const uint32_t w = d->dincol;
  if (checkrelong) {
    if (line[1] != 0 || line[2] != 0 || count % 4 == 0) return bad();
    for (uint32_t i = words - 3; i < words; ++i)
      if (line[i] != w) return bad();
  }
  // The width at least three times at the end of the counted words; before it, the run
  // ends strictly ascending below the width.
  uint32_t end = words;
  while (end > CCR_RE_HEAD && line[end - 1] == w) --end;
  if (words - end < 3) return bad();
  const bool faults =
      end > CCR_RE_HEAD && (line[end - 1] > w || !strictlyAscending(line + CCR_RE_HEAD, end - CCR_RE_HEAD));
  return faults ? bad() : 0;
}

int readcd(dparms* d) {
  if (d->dinused >= d->dinmax) {
    if (ccrDin(d) != 0) return -1;
  }
  if (d->dinused >= d->dinmax || d->dibuffer == nullptr) {
    d->drc = CCR_D_NODATA;
    return -1;
  }
  uint32_t n = d->dinmax - d->dinused;
  if (n > sizeof d->dcbuf) n = sizeof d->dcbuf;
  uint8_t* to = d->dcbuf + sizeof d->dcbuf - n;
  std::memcpy(to, d->dibuffer + d->dinused, n);
  d->diptr = to;
  d->diptrend = d->dcbuf + sizeof d->dcbuf;
  d->dinused += n;
  return 0;
}

}  // extern "C"
