// runend_filters.cpp: the filters that take run-end lines: conversion from and to packed
// bilevel rows (VelrRunDecodeFilter, VelrRunEncodeFilter), reduction to 8-bit gray
// (VelrRunToGrayFilter), resizing (VelrRunScaleFilter), crop and pad (VelrRunCropFilter),
// quarter turns (VelrRunRotateFilter), exchange of black and white (VelrRunFlipFilter),
// and VerifyRunline.
//
// A run-end line is CountInBytes (the whole line in bytes), three zero words, the
// ascending positions where the colour changes (the line starts white), then the width
// repeated (see ra2re.h). Every filter reads a line into its transitions, the positions
// below the width: a line is read by its CountInBytes, so a malformed one can never run
// past a buffer, and its positions are put in order (a position below the one before it
// counts as equal; two equal positions, an empty run, drop out). A line whose
// CountInBytes is odd, below 8 or above the longest line of the width (8 + 2 x (width + 4)
// bytes) ends the image: "bad run-end scan length %d\n". Lines are written in the form
// the row conversion makes: the transitions, the width (twice when the transitions are
// even in number, so that positions pair up as black start and end), then the width
// twice more.

#include <algorithm>
#include <cstring>
#include <vector>

#include "ra2re.h"
#include "velrfilt_int.h"

namespace {

using kmx::filters::drainFlush;
using kmx::filters::workOf;

const module_marker kMarker = {__FILE__, "", __DATE__};

using Runs = std::vector<uint16_t>;  // transitions of one line, strictly increasing, below the width

constexpr int32_t kMaxWidth = 0xFFFF;  // positions are 16-bit

int64_t longestLine(int64_t width) { return 8 + 2 * (width + 4); }

// Puts n positions in order into t: clamped to [previous, width), stopping at the first
// that reaches the width; an empty run (two equal positions) drops out.
void canonical(const uint16_t* pos, size_t n, int32_t width, Runs& t) {
  t.clear();
  int32_t prev = 0;
  for (size_t i = 0; i < n; ++i) {
    int32_t p = std::max<int32_t>(pos[i], prev);
    if (p >= width) break;
    if (!t.empty() && t.back() == p)
      t.pop_back();
    else
      t.push_back(static_cast<uint16_t>(p));
    prev = p;
  }
}

// Reads run-end lines of one width from a stream.
struct LineReader {
  F_FILE* in = nullptr;
  int32_t width = 0;
  bool ended = false;
  std::vector<uint16_t> words;  // the line after CountInBytes

  // The next line's transitions into t; false at the end of the input or at a malformed
  // line (which ends the image).
  bool next(Runs& t) {
    if (ended) return false;
    uint16_t count = 0;
    const int got = F_fread(&count, 1, 2, in);
    if (got != 2) {
      if (got > 0) Iutprintf(kMarker, 8, "only read %d of 2 bytes\n", got);
      ended = true;
      return false;
    }
    if (count < 8 || count % 2 != 0 || count > longestLine(width)) {
      Iutprintf(kMarker, 8, "bad run-end scan length %d\n", count);
      ended = true;
      return false;
    }
    const int rest = count - 2;
    words.resize(static_cast<size_t>(rest / 2));
    const int body = F_fread(words.data(), 1, rest, in);
    if (body != rest) {
      Iutprintf(kMarker, 8, "only read %d of %d bytes\n", std::max(body, 0), rest);
      ended = true;
      return false;
    }
    canonical(words.data() + 3, words.size() - 3, width, t);
    return true;
  }
};

// Writes the run-end line of transitions t (strictly increasing, below width) as bytes.
void emitLine(const Runs& t, int32_t width, std::vector<unsigned char>& out) {
  const size_t terms = t.size() % 2 == 0 ? 4 : 3;
  const size_t words = 4 + t.size() + terms;
  out.resize(2 * words);
  auto* w = reinterpret_cast<uint16_t*>(out.data());
  w[0] = static_cast<uint16_t>(2 * words);
  w[1] = w[2] = w[3] = 0;
  std::copy(t.begin(), t.end(), w + 4);
  for (size_t i = 0; i < terms; ++i) w[4 + t.size() + i] = static_cast<uint16_t>(width);
}

// What every reading filter here shares: the line being served.
struct Serving {
  std::vector<unsigned char> out;  // the current line
  size_t outpos = 0;               // its first byte not yet delivered
  int64_t y_output = 0;            // output lines made
};

// Serves lines made by w->makeLine() (false: no more) to a read of count bytes.
template <typename W>
int serveRead(F_FILE* f, unsigned char* dest, int count) noexcept {
  auto* w = workOf<W>(f);
  int done = 0;
  while (done < count) {
    if (w->outpos == w->out.size()) {
      w->out.clear();
      w->outpos = 0;
      if (!w->makeLine()) break;
      ++w->y_output;
      continue;
    }
    const size_t k = std::min(static_cast<size_t>(count - done), w->out.size() - w->outpos);
    std::memcpy(dest + done, w->out.data() + w->outpos, k);
    w->outpos += k;
    done += static_cast<int>(k);
  }
  return done;
}

template <typename W>
int closeWork(F_FILE* f) noexcept {
  delete workOf<W>(f);
  f->envP = nullptr;
  return 0;
}

template <typename W>
W* newWork(F_FILE* f, F_FILE* in, int32_t width) {
  auto* w = new (std::nothrow) W{};
  if (w == nullptr) {
    Iutprintf(kMarker, 8, "Not enough memory\n");
    return nullptr;
  }
  w->reader.in = in;
  w->reader.width = width;
  f->envP = w;
  return w;
}

bool widthOk(const char* who, int64_t width) {
  if (width >= 1 && width <= kMaxWidth) return true;
  Iutprintf(kMarker, 8, "%s: run-end width %lld is not 1 to 65535.\n", who, static_cast<long long>(width));
  return false;
}

// ---- Decoding to rows ------------------------------------------------------------------------

struct rundecodework : Serving {
  LineReader reader;
  Runs t;
  int32_t width = 0;
  int32_t height = 0;

  bool makeLine() {
    if (y_output >= height || !reader.next(t)) return false;
    out.assign(static_cast<size_t>((width + 7) / 8), 0);
    for (size_t i = 0; i < t.size(); i += 2) blacken(t[i], i + 1 < t.size() ? t[i + 1] : width);
    return true;
  }

  // Sets the bits of pixels [from, to): whole bytes at once.
  void blacken(int32_t from, int32_t to) {
    unsigned char* row = out.data();
    while (from < to && (from & 7) != 0) {
      row[from >> 3] |= static_cast<unsigned char>(0x80 >> (from & 7));
      ++from;
    }
    const int32_t whole = (to - from) / 8;
    if (whole > 0) {
      std::memset(row + (from >> 3), 0xFF, static_cast<size_t>(whole));
      from += 8 * whole;
    }
    for (; from < to; ++from) row[from >> 3] |= static_cast<unsigned char>(0x80 >> (from & 7));
  }
};

int runDecOpen(F_FILE* f, void* parms) noexcept {
  const auto* p = static_cast<const decodeflt_param*>(parms);
  if (p == nullptr || !widthOk("VelrRunDecodeFilter", p->width)) return -1;
  auto* w = newWork<rundecodework>(f, f->fd, p->width);
  if (w == nullptr) return -1;
  w->width = p->width;
  w->height = p->height;
  return 0;
}

// ---- Encoding from rows -------------------------------------------------------------------------

struct runencodework : Serving {
  LineReader reader;  // not used: the input is rows
  F_FILE* in = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t inwid = 0;
  bool passthrough = false;
  std::vector<unsigned char> inputline;
  std::vector<uint16_t> line;  // room for the longest line the conversion can write

  bool makeLine() {
    if (y_output >= height) return false;
    const int got = F_fread(inputline.data(), 1, inwid, in);
    if (got != inwid) {
      if (got > 0) Iutprintf(kMarker, 8, "only read %d of %d bytes\n", got, inwid);
      return false;
    }
    const int32_t n = ConvertScanlineToEnclineRE(inputline.data(), 0, width,
                                                 reinterpret_cast<RLBufferHeader*>(line.data()));
    out.assign(reinterpret_cast<unsigned char*>(line.data()),
               reinterpret_cast<unsigned char*>(line.data()) + n);
    return true;
  }
};

int runEncOpen(F_FILE* f, void* parms) noexcept {
  const auto* p = static_cast<const encodeflt_param*>(parms);
  if (p == nullptr || !widthOk("VelrRunEncodeFilter", p->width)) return -1;
  auto* w = newWork<runencodework>(f, f->fd, p->width);
  if (w == nullptr) return -1;
  w->in = f->fd;
  w->width = p->width;
  w->height = p->height;
  w->inwid = (p->width + 7) / 8;
  if (p->userunends == 1) {
    Iutprintf(kMarker, 4, "Already in runend format.\n");
    w->passthrough = true;
    return 0;
  }
  try {
    w->inputline.resize(static_cast<size_t>(w->inwid));
    w->line.resize(static_cast<size_t>(8 * w->inwid + 16));
  } catch (const std::bad_alloc&) {
    Iutprintf(kMarker, 8, "Not enough memory\n");
    closeWork<runencodework>(f);
    return -1;
  }
  return 0;
}

int runEncRead(F_FILE* f, unsigned char* dest, int count) noexcept {
  auto* w = workOf<runencodework>(f);
  if (w->passthrough) {
    const int got = F_fread(dest, 1, count, w->in);
    return got > 0 ? got : 0;
  }
  return serveRead<runencodework>(f, dest, count);
}

// ---- Reduction to gray -----------------------------------------------------------------------

struct runendwork {
  LineReader reader;
  Runs t;
  int32_t width = 0;
  int32_t height = 0;
  int32_t xreduction = 1;
  int32_t yreduction = 1;
  int32_t outw = 0;
  int32_t outh = 0;
  int32_t rowsmade = 0;
  std::vector<uint32_t> counts;  // black pixels per output pixel of the current row
  std::vector<uint8_t> table;    // count (or count / 64) to gray value
  bool by64 = false;             // look up (count + 32) / 64
  std::vector<unsigned char> row;

  void addLine() {
    const int32_t xr = xreduction;
    for (size_t i = 0; i < t.size(); i += 2) {
      const int32_t s = t[i];
      const int32_t e = i + 1 < t.size() ? t[i + 1] : width;
      const int32_t xs = s / xr;
      const int32_t xe = (e - 1) / xr;
      if (xs == xe) {
        counts[static_cast<size_t>(xs)] += static_cast<uint32_t>(e - s);
        continue;
      }
      counts[static_cast<size_t>(xs)] += static_cast<uint32_t>(xr - s % xr);
      for (int32_t x = xs + 1; x < xe; ++x) counts[static_cast<size_t>(x)] += static_cast<uint32_t>(xr);
      counts[static_cast<size_t>(xe)] += static_cast<uint32_t>(e - xe * xr);
    }
  }
};

int run2GrayOpen(F_FILE* f, void* parms) noexcept {
  auto* p = static_cast<decodeflt_param*>(parms);
  if (p == nullptr || !widthOk("VelrRunToGrayFilter", p->width) || p->height < 1 || p->xreduction < 1 ||
      p->yreduction < 1)
    return -1;
  Iutprintf(kMarker, 0, "xred = %d, yred = %d\n", p->xreduction, p->yreduction);
  const int32_t outw = (p->width + p->xreduction - 1) / p->xreduction;
  const int32_t outh = (p->height + p->yreduction - 1) / p->yreduction;
  const int64_t m = int64_t{p->xreduction} * p->yreduction;
  const bool by64 = m / 64 >= 9;
  const int64_t entries = (by64 ? m / 64 : m) + 1;
  if (VelrPlaneOk("VelrRunToGrayFilter", outw, outh, 1) != 0 ||
      VelrAllocOk("VelrRunToGrayFilter", 4 * entries) != 0)
    return -1;
  p->xnew = static_cast<int16_t>(outw);
  p->ynew = static_cast<int16_t>(outh);
  auto* w = newWork<runendwork>(f, f->fd, p->width);
  if (w == nullptr) return -1;
  w->width = p->width;
  w->height = p->height;
  w->xreduction = p->xreduction;
  w->yreduction = p->yreduction;
  w->outw = outw;
  w->outh = outh;
  w->by64 = by64;
  try {
    w->counts.resize(static_cast<size_t>(outw) + 1);
    w->row.resize(static_cast<size_t>(outw));
    w->table.resize(static_cast<size_t>(entries) + 9);
  } catch (const std::bad_alloc&) {
    Iutprintf(kMarker, 8, "Not enough memory\n");
    closeWork<runendwork>(f);
    return -1;
  }
  const int64_t top = entries - 1;
  for (int64_t c = 0; c <= top; ++c) {
    const auto v = static_cast<uint8_t>(255 * c / top);
    w->table[static_cast<size_t>(c)] = p->photometric != 0 ? static_cast<uint8_t>(255 - v) : v;
  }
  for (size_t i = 0; i < 9; ++i) w->table[static_cast<size_t>(entries) + i] = p->photometric != 0 ? 0 : 255;
  return 0;
}

int run2GrayReveal(F_FILE* f, unsigned char** where, int) noexcept {
  auto* w = workOf<runendwork>(f);
  if (w->rowsmade >= w->outh) {
    F_fseteof(f);
    return 0;
  }
  std::fill(w->counts.begin(), w->counts.end(), 0u);
  for (int32_t r = 0; r < w->yreduction; ++r) {
    if (w->rowsmade * w->yreduction + r >= w->height || !w->reader.next(w->t)) break;
    w->addLine();
  }
  const size_t last = w->table.size() - 1;
  for (int32_t x = 0; x < w->outw; ++x) {
    const uint32_t c = w->counts[static_cast<size_t>(x)];
    const size_t at = w->by64 ? (c + 32) / 64 : c;
    w->row[static_cast<size_t>(x)] = w->table[std::min(at, last)];
  }
  ++w->rowsmade;
  F_setvbuf(f, w->row.data(), 1, w->outw);
  *where = w->row.data();
  return w->outw;
}

// ---- Resizing ------------------------------------------------------------------------------------

struct runscalework : Serving {
  LineReader reader;
  scalingflt_param cp{};
  std::vector<int32_t> conversiontable;  // old position to new position
  int64_t y_used = 0;                    // input lines consumed
  Runs in;                               // the input line
  Runs mapped;
  Runs cur;            // the last line made
  int64_t cur_y = -1;  // the last input line it stands for; -1 when none

  // Reads and scales one input line into cur; false when there is none.
  bool scaleline() {
    ++y_used;
    if (!reader.next(in)) return false;
    if (cp.old_width == cp.new_width) {
      cur = in;
      return true;
    }
    mapped.resize(in.size());
    for (size_t i = 0; i < in.size(); ++i) mapped[i] = static_cast<uint16_t>(conversiontable[in[i]]);
    if (cp.new_width < cp.old_width) {
      // A run that collapsed between two runs of more than 3 pixels keeps one pixel.
      for (size_t i = 0; i + 1 < mapped.size(); ++i) {
        if (mapped[i] != mapped[i + 1]) continue;
        const int32_t after = i + 2 < mapped.size() ? mapped[i + 2] : cp.new_width;
        const int32_t before = in[i] - (i > 0 ? in[i - 1] : 0);
        const int32_t following = (i + 2 < in.size() ? in[i + 2] : cp.old_width) - in[i + 1];
        if (after != mapped[i + 1] && before > 3 && following > 3 && mapped[i + 1] < cp.new_width)
          ++mapped[i + 1];
      }
    }
    canonical(mapped.data(), mapped.size(), cp.new_width, cur);
    return true;
  }

  bool makeLine() {
    if (y_output >= cp.new_height) return false;
    const int64_t first = int64_t{cp.old_height} * y_output / cp.new_height;
    const int64_t n = std::max<int64_t>(int64_t{cp.old_height} * (y_output + 1) / cp.new_height - first, 1);
    if (cur_y != first) {
      if (y_used >= cp.old_height) {
        Iutprintf(kMarker, 4, "%s: cw->y_used(%d) >= cw->old_height(%d).  Reusing last row.\n", "createline",
                  static_cast<int>(y_used), cp.old_height);
      } else {
        const Runs last = cur;
        if (!scaleline()) {
          Iutprintf(kMarker, 4, "%s: scaleline() returned 0 length for row %d.  Reusing last row.\n",
                    "createline", static_cast<int>(y_output));
          if (cur_y < 0) return false;  // nothing to reuse: the input is empty
          cur = last;
        }
        for (int64_t k = 1; k < n && y_used < cp.old_height; ++k) {
          const Runs keep = cur;
          if (!scaleline()) cur = keep;
        }
      }
      cur_y = first + n - 1;
    }
    emitLine(cur, cp.new_width, out);
    return true;
  }
};

int runScaleOpen(F_FILE* f, void* parms) noexcept {
  const auto* p = static_cast<const scalingflt_param*>(parms);
  if (p == nullptr || !widthOk("VelrRunScaleFilter", p->old_width) ||
      !widthOk("VelrRunScaleFilter", p->new_width) || p->old_height < 1 || p->new_height < 1)
    return -1;
  auto* w = newWork<runscalework>(f, f->fd, p->old_width);
  if (w == nullptr) return -1;
  w->cp = *p;
  try {
    w->conversiontable.resize(static_cast<size_t>(p->old_width) + 1);
  } catch (const std::bad_alloc&) {
    Iutprintf(kMarker, 8, "Not enough memory\n");
    closeWork<runscalework>(f);
    return -1;
  }
  for (int32_t x = 0; x <= p->old_width; ++x)
    w->conversiontable[static_cast<size_t>(x)] =
        static_cast<int32_t>(int64_t{x} * p->new_width / p->old_width);
  return 0;
}

// ---- Crop and pad ------------------------------------------------------------------------------------

struct runcropwork : Serving {
  LineReader reader;
  cropflt_param cp{};
  Runs in;
  Runs kept;

  bool makeLine() {
    if (y_output >= cp.height_out) return false;
    const int64_t r = y_output;
    if (r < cp.y_origin || r >= int64_t{cp.height_in} + cp.y_origin || !reader.next(in)) {
      kept.clear();
    } else if (cp.width_in == cp.width_out) {
      kept = in;  // equal widths: the line as it is
    } else {
      // Output pixel x is input pixel x - x_origin; the margins are white.
      kept.clear();
      const int64_t left = cp.x_origin;
      for (size_t i = 0; i < in.size(); i += 2) {
        const int64_t s = std::max<int64_t>(in[i] + left, 0);
        const int64_t e =
            std::min<int64_t>((i + 1 < in.size() ? in[i + 1] : cp.width_in) + left, cp.width_out);
        if (s >= e) continue;
        if (!kept.empty() && kept.back() == s)
          kept.back() = static_cast<uint16_t>(e);  // joins the run before
        else {
          kept.push_back(static_cast<uint16_t>(s));
          kept.push_back(static_cast<uint16_t>(e));
        }
      }
      if (!kept.empty() && kept.back() == cp.width_out) kept.pop_back();
    }
    emitLine(kept, cp.width_out, out);
    return true;
  }
};

int runCropOpen(F_FILE* f, void* parms) noexcept {
  const auto* p = static_cast<const cropflt_param*>(parms);
  if (p == nullptr || !widthOk("VelrRunCropFilter", p->width_in) ||
      !widthOk("VelrRunCropFilter", p->width_out) || p->height_out < 0 || p->height_in < 0)
    return -1;
  auto* w = newWork<runcropwork>(f, f->fd, p->width_in);
  if (w == nullptr) return -1;
  w->cp = *p;
  for (int64_t k = p->y_origin; k < 0; ++k)
    if (!w->reader.next(w->in)) break;
  return 0;
}

// ---- Rotation ----------------------------------------------------------------------------------------

// Quarter turns of an orientation code.
int quarterTurns(int32_t o) { return o == 1 ? 3 : o == 2 ? 1 : o == 3 ? 2 : 0; }

struct runrotatework : Serving {
  LineReader reader;
  int32_t width = 0;
  int32_t height = 0;
  int rotateamount = 0;
  std::vector<Runs> all_lines;  // the stored image, top line first
  std::vector<size_t> index;    // per stored line: transitions at or before the column
  Runs made;

  int64_t outputLines() const { return rotateamount % 2 == 1 ? width : height; }

  bool makeLine() {
    if (y_output >= outputLines()) return false;
    made.clear();
    if (rotateamount == 0) {
      emitLine(all_lines[static_cast<size_t>(y_output)], width, out);
      return true;
    }
    if (rotateamount == 2) {  // stored line height - 1 - r, mirrored
      const Runs& t = all_lines[static_cast<size_t>(height - 1 - y_output)];
      if (t.size() % 2 == 1) made.push_back(0);
      for (size_t i = t.size(); i-- > 0;)
        if (t[i] > 0) made.push_back(static_cast<uint16_t>(width - t[i]));
      emitLine(made, width, out);
      return true;
    }
    // Output pixel j: stored pixel x of line height - 1 - j (one quarter turn), or stored
    // pixel width - 1 - x of line j (three).
    const bool right = rotateamount == 1;
    const int32_t px = right ? static_cast<int32_t>(y_output) : width - 1 - static_cast<int32_t>(y_output);
    int running = 0;
    for (int32_t j = 0; j < height; ++j) {
      const size_t line = right ? static_cast<size_t>(height - 1 - j) : static_cast<size_t>(j);
      const Runs& t = all_lines[line];
      size_t& at = index[line];
      if (right)
        while (at < t.size() && t[at] <= px) ++at;
      else
        while (at > 0 && t[at - 1] > px) --at;
      const int colour = static_cast<int>(at & 1);
      if (colour != running) {
        made.push_back(static_cast<uint16_t>(j));
        running = colour;
      }
    }
    emitLine(made, height, out);
    return true;
  }
};

int runRotOpen(F_FILE* f, void* parms) noexcept {
  auto* p = static_cast<runrotateparam*>(parms);
  if (p == nullptr || !widthOk("VelrRunRotateFilter", p->width) ||
      !widthOk("VelrRunRotateFilter", p->height) ||
      VelrPlaneOk("VelrRunRotateFilter", p->width, p->height, 2) != 0)
    return -1;
  const int amount = (quarterTurns(p->startrotate) + quarterTurns(p->finishrotate)) % 4;
  p->swaph_v = amount % 2 == 1 ? 1 : 0;
  auto* w = newWork<runrotatework>(f, f->fd, p->width);
  if (w == nullptr) return -2;
  w->width = p->width;
  w->height = p->height;
  w->rotateamount = amount;
  try {
    w->all_lines.resize(static_cast<size_t>(p->height));
    w->index.assign(static_cast<size_t>(p->height), 0);
  } catch (const std::bad_alloc&) {
    Iutprintf(kMarker, 0, "Not enough memory\n");
    closeWork<runrotatework>(f);
    return -2;
  }
  for (int32_t y = 0; y < p->height; ++y) {
    if (!w->reader.next(w->all_lines[static_cast<size_t>(y)])) {
      closeWork<runrotatework>(f);
      return -8;
    }
    if (amount == 3) w->index[static_cast<size_t>(y)] = w->all_lines[static_cast<size_t>(y)].size();
  }
  return 0;
}

// ---- Black and white exchanged --------------------------------------------------------------------------

struct runflipwork : Serving {
  LineReader reader;
  int32_t width = 0;
  int32_t height = 0;
  Runs t;

  bool makeLine() {
    if (y_output >= height || !reader.next(t)) return false;
    if (!t.empty() && t.front() == 0)
      t.erase(t.begin());
    else
      t.insert(t.begin(), 0);
    emitLine(t, width, out);
    return true;
  }
};

int runFlipOpen(F_FILE* f, void* parms) noexcept {
  const auto* p = static_cast<const runflipparam*>(parms);
  if (p == nullptr || !widthOk("VelrRunFlipFilter", p->width)) return -1;
  auto* w = newWork<runflipwork>(f, f->fd, p->width);
  if (w == nullptr) return -1;
  w->width = p->width;
  w->height = p->height;
  return 0;
}

}  // namespace

extern "C" KMX_API int VerifyRunline(const uint16_t* line, int32_t width) noexcept {
  if (line == nullptr || width < 0 || line[0] % 2 != 0 || line[0] > longestLine(width)) return 0;
  const int n = line[0] / 2;  // words, CountInBytes included
  if (n - 4 < 3) return 0;    // fewer than three positions
  if (line[1] != 0 || line[2] != 0 || line[3] != 0) return 0;
  for (int i = n - 3; i < n; ++i)
    if (line[i] != width) return 0;
  for (int i = 2; i < n; ++i)
    if (line[i] < line[i - 1]) return 0;
  return 1;
}

KMX_API filter VelrRunDecodeFilter = {
    runDecOpen, serveRead<rundecodework>, nullptr, nullptr, nullptr, nullptr,
    nullptr,    closeWork<rundecodework>, nullptr};
KMX_API filter VelrRunEncodeFilter = {
    runEncOpen, runEncRead, nullptr, nullptr, nullptr, nullptr, nullptr, closeWork<runencodework>, nullptr};
KMX_API filter VelrRunToGrayFilter = {run2GrayOpen, nullptr, run2GrayReveal,        nullptr, nullptr,
                                      nullptr,      nullptr, closeWork<runendwork>, nullptr};
KMX_API filter VelrRunScaleFilter = {
    runScaleOpen, serveRead<runscalework>, nullptr, nullptr, nullptr, nullptr,
    nullptr,      closeWork<runscalework>, nullptr};
KMX_API filter VelrRunCropFilter = {runCropOpen, serveRead<runcropwork>, nullptr, nullptr, nullptr, nullptr,
                                    drainFlush,  closeWork<runcropwork>, nullptr};
KMX_API filter VelrRunRotateFilter = {
    runRotOpen, serveRead<runrotatework>, nullptr, nullptr, nullptr, nullptr,
    nullptr,    closeWork<runrotatework>, nullptr};
KMX_API filter VelrRunFlipFilter = {runFlipOpen, serveRead<runflipwork>, nullptr, nullptr, nullptr, nullptr,
                                    nullptr,     closeWork<runflipwork>, nullptr};
