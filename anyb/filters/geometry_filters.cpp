// geometry_filters.cpp: quarter and half turns of 8-bit planes (ROTATE), area-averaging
// resize of 8-bit planes (SCALING) and line doubling (SCALE). Crop and pad is in
// crop_filter.cpp.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "scaling_int.h"
#include "velrfilt_int.h"

namespace {

using kmx::filters::allocBytes;
using kmx::filters::Bytes;
using kmx::filters::closeWork;
using kmx::filters::drainFlush;
using kmx::filters::planescaling_param;
using kmx::filters::readUpTo;
using kmx::filters::workOf;

const module_marker kMarker = {__FILE__, "", __DATE__};

// ---- Rotation -------------------------------------------------------------------------------

constexpr int kBandRows = 64;  // input rows placed per pass: the output is written in runs

struct rotatework {
  F_FILE* file;
  int64_t bufsize;
  bool firsttime;
  Bytes buffer;  // the whole rotated plane
  int64_t bptr;  // next byte to deliver
  rotateflt_param cp;
};

int rotateOpen(F_FILE* f, void* parms) noexcept {
  const auto* p = static_cast<const rotateflt_param*>(parms);
  if (p == nullptr || VelrPlaneOk("VelrRotateFilter", p->width, p->height, 1) != 0) return -1;
  if (p->function < 1 || p->function > 3) {
    Iutprintf(kMarker, 8, "%s: no rotation numbered %d.\n", "VelrRotateFilter", p->function);
    return -1;
  }
  auto* w = new (std::nothrow) rotatework{f->fd, int64_t{p->width} * p->height, true, nullptr, 0, *p};
  if (w == nullptr) return -1;
  f->envP = w;
  return 0;
}

// Places rows r0 .. r0 + n - 1 (held in band, width bytes each) at their rotated places.
void placeBand(rotatework* w, const unsigned char* band, int64_t r0, int n) {
  const int64_t width = w->cp.width;
  const int64_t height = w->cp.height;
  unsigned char* out = w->buffer.get();
  constexpr int64_t kTile = 64;  // columns per tile, so that the band's rows stay cached
  if (w->cp.function == 3) {
    for (int k = 0; k < n; ++k) {
      const unsigned char* in = band + k * width;
      unsigned char* o = out + (height - 1 - (r0 + k)) * width + width - 1;
      for (int64_t c = 0; c < width; ++c) o[-c] = in[c];
    }
    return;
  }
  for (int64_t c0 = 0; c0 < width; c0 += kTile) {
    const int64_t c1 = std::min(width, c0 + kTile);
    for (int64_t c = c0; c < c1; ++c) {
      if (w->cp.function == 1) {
        // Output row width-1-c holds input column c from the top row down.
        unsigned char* o = out + (width - 1 - c) * height + r0;
        for (int k = 0; k < n; ++k) o[k] = band[k * width + c];
      } else {
        // Output row c holds input column c from the bottom row up.
        unsigned char* o = out + c * height + (height - 1 - r0);
        for (int k = 0; k < n; ++k) o[-k] = band[k * width + c];
      }
    }
  }
}

// Reads the whole plane into its rotated places; a plane that ends early is completed
// with 0. False when memory is short.
bool loadPlane(rotatework* w) {
  const int64_t width = w->cp.width;
  const int64_t height = w->cp.height;
  const int rows = static_cast<int>(std::min<int64_t>(kBandRows, std::max<int64_t>(1, (1 << 22) / width)));
  w->buffer = allocBytes(w->bufsize);
  Bytes band = allocBytes(rows * width);
  if (!w->buffer || !band) return false;
  bool ended = false;
  for (int64_t r0 = 0; r0 < height; r0 += rows) {
    const int n = static_cast<int>(std::min<int64_t>(rows, height - r0));
    const int want = static_cast<int>(n * width);
    const int got = ended ? 0 : readUpTo(w->file, band.get(), want);
    if (got < want) {
      std::memset(band.get() + got, 0, static_cast<size_t>(want - got));
      ended = true;
    }
    placeBand(w, band.get(), r0, n);
  }
  return true;
}

int rotateRead(F_FILE* f, unsigned char* dest, int count) noexcept {
  auto* w = workOf<rotatework>(f);
  if (w->firsttime) {
    w->firsttime = false;
    if (!loadPlane(w)) {
      w->buffer.reset();
      w->bufsize = 0;
    }
  }
  const int n = static_cast<int>(std::min<int64_t>(count, w->bufsize - w->bptr));
  if (n > 0) std::memcpy(dest, w->buffer.get() + w->bptr, static_cast<size_t>(n));
  w->bptr += n;
  return n;
}

// ---- Resizing by area averaging -------------------------------------------------------------

// The input columns of one output column: `count` from `column` on, the first and the last
// overlapping it by their weights and those between wholly (by new_width).
struct XSpan {
  uint32_t column;
  uint32_t count;
  uint32_t firstWeight;
  uint32_t lastWeight;
};

struct ScalingGroup;

struct scalingwork {
  F_FILE* file;
  int64_t new_width, new_height, old_width, old_height;
  Bytes outputbuffer;         // one output row not yet delivered whole
  int64_t startoutputbuffer;  // next byte of outputbuffer to deliver; new_width when none
  int64_t current_input_y;    // the input row held, -1 before the first
  Bytes current_line;
  std::unique_ptr<uint64_t[]> rowsums;  // per output column, the held row's weighted sum, shifted
  int64_t current_output_y;
  std::unique_ptr<uint32_t[]> summer;  // per output column
  std::unique_ptr<XSpan[]> xspans;     // per output column
  int image_too_big_bit_shift;
  int fast_division_shift;
  uint8_t fast_division_lookup[512];
  int64_t lookup_top;  // last index of the lookup
  // Resized with the other planes of its page: the plane, its group, and the rows made
  // for it and not read yet (from pendingAt on).
  int32_t plane;
  ScalingGroup* group;
  std::vector<unsigned char> pending;
  size_t pendingAt;
  bool lost;  // no memory for a row made for this plane: it ends at its rows read
};

// A new work record for the sizes p, or null after reporting why.
scalingwork* newScaling(F_FILE* f, const scalingflt_param* p) {
  if (p == nullptr || VelrPlaneOk("VelrScalingFilter", p->old_width, p->old_height, 1) != 0 ||
      VelrPlaneOk("VelrScalingFilter", p->new_width, p->new_height, 1) != 0 ||
      // The column tables: a page wider than a word for each column of both is refused.
      VelrAllocOk("VelrScalingFilter", (int64_t{p->old_width} + p->new_width) * 8) != 0)
    return nullptr;
  auto* w = new (std::nothrow) scalingwork{};
  if (w == nullptr) return nullptr;
  w->file = f->fd;
  w->old_width = p->old_width;
  w->old_height = p->old_height;
  w->new_width = p->new_width;
  w->new_height = p->new_height;
  w->current_input_y = -1;
  w->startoutputbuffer = w->new_width;
  const auto nw = static_cast<size_t>(w->new_width);
  w->summer.reset(new (std::nothrow) uint32_t[nw]);
  w->rowsums.reset(new (std::nothrow) uint64_t[nw]);
  w->xspans.reset(new (std::nothrow) XSpan[nw]);
  w->outputbuffer = allocBytes(w->new_width);
  w->current_line = allocBytes(w->old_width);
  if (!w->summer || !w->rowsums || !w->xspans || !w->outputbuffer || !w->current_line) {
    Iutprintf(kMarker, 8, "Not enough memory to install gray scaling filter\n");
    delete w;
    return nullptr;
  }
  // Output column j spans old_width units of the fine axis, input column i new_width: the
  // columns between its first and its last lie wholly inside it.
  const int64_t ow = w->old_width;
  const int64_t step = w->new_width;
  for (int64_t j = 0; j < w->new_width; ++j) {
    const int64_t lo = j * ow;
    const int64_t hi = lo + ow;
    const int64_t first = lo / step;
    int64_t last = first;
    while (last + 1 < ow && (last + 1) * step < hi) ++last;
    auto overlap = [&](int64_t i) {
      return static_cast<uint32_t>(std::min(hi, (i + 1) * step) - std::max(lo, i * step));
    };
    w->xspans[static_cast<size_t>(j)] = XSpan{
        static_cast<uint32_t>(first), static_cast<uint32_t>(last - first + 1), overlap(first), overlap(last)};
  }
  double product = static_cast<double>(ow) * static_cast<double>(w->old_height);
  while (product > 8388607.0) {
    product /= 2;
    ++w->image_too_big_bit_shift;
  }
  const auto maximum = static_cast<int64_t>(std::floor(255.0 * product + 0.5));
  int64_t halved = maximum;
  while (halved > 511) {
    halved >>= 1;
    ++w->fast_division_shift;
  }
  w->lookup_top = halved;
  for (int64_t v = 0; v <= halved; ++v) w->fast_division_lookup[v] = static_cast<uint8_t>(v * 255 / halved);
  return w;
}

int scalingOpen(F_FILE* f, void* parms) noexcept {
  scalingwork* w = newScaling(f, static_cast<const scalingflt_param*>(parms));
  if (w == nullptr) return -1;
  f->envP = w;
  return 0;
}

// Reads input rows up to row y and computes its weighted column sums.
void holdRow(scalingwork* w, int64_t y) {
  while (w->current_input_y < y) {
    const int want = static_cast<int>(w->old_width);
    const int got = readUpTo(w->file, w->current_line.get(), want);
    if (got < want) {
      Iutprintf(kMarker, 0, "Scaling filter read %d of %d bytes\n", got, want);
      std::memset(w->current_line.get() + got, 0, static_cast<size_t>(want - got));
    }
    ++w->current_input_y;
  }
  const unsigned char* line = w->current_line.get();
  const XSpan* span = w->xspans.get();
  const int shift = w->image_too_big_bit_shift;
  const auto whole = static_cast<uint64_t>(w->new_width);
  for (int64_t j = 0; j < w->new_width; ++j, ++span) {
    // The sum of every input column by its overlap: the columns between the first and the
    // last all by new_width.
    const unsigned char* in = line + span->column;
    uint64_t sum = uint64_t{span->firstWeight} * in[0];
    if (span->count > 1) {
      uint64_t between = 0;
      for (uint32_t k = 1; k + 1 < span->count; ++k) between += in[k];
      sum += between * whole + uint64_t{span->lastWeight} * in[span->count - 1];
    }
    w->rowsums[static_cast<size_t>(j)] = sum >> shift;
  }
}

// The input rows of output row y: first .. end - 1, each with its overlap by overlapOf.
struct RowSpan {
  int64_t first, end;
};
RowSpan inputRows(const scalingwork* w, int64_t y) {
  const int64_t lo = y * w->old_height;
  const int64_t hi = lo + w->old_height;
  int64_t end = lo / w->new_height;
  while (end < w->old_height && end * w->new_height < hi) ++end;
  return RowSpan{lo / w->new_height, end};
}
uint64_t overlapOf(const scalingwork* w, int64_t y, int64_t r) {
  const int64_t lo = y * w->old_height;
  const int64_t hi = lo + w->old_height;
  return static_cast<uint64_t>(std::min(hi, (r + 1) * w->new_height) - std::max(lo, r * w->new_height));
}

// Adds input row r, weighted by its overlap with the output row, to the column sums.
void addRow(scalingwork* w, int64_t r, uint64_t overlap) {
  if (r != w->current_input_y) holdRow(w, r);
  uint32_t* sums = w->summer.get();
  const uint64_t* row = w->rowsums.get();
  for (int64_t j = 0; j < w->new_width; ++j) sums[j] += static_cast<uint32_t>(row[j] * overlap);
}

// The output row of the column sums, into out.
void finishRow(const scalingwork* w, unsigned char* out) {
  const int shift = w->fast_division_shift;
  for (int64_t j = 0; j < w->new_width; ++j)
    out[j] =
        w->fast_division_lookup[std::min<int64_t>(w->summer[static_cast<size_t>(j)] >> shift, w->lookup_top)];
}

// Computes output row y into out.
void scaleRow(scalingwork* w, int64_t y, unsigned char* out) {
  std::fill(w->summer.get(), w->summer.get() + w->new_width, 0u);
  const RowSpan span = inputRows(w, y);
  for (int64_t r = span.first; r < span.end; ++r) addRow(w, r, overlapOf(w, y, r));
  finishRow(w, out);
}

int scalingRead(F_FILE* f, unsigned char* dest, int count) noexcept {
  auto* w = workOf<scalingwork>(f);
  int done = 0;
  while (done < count) {
    if (w->startoutputbuffer < w->new_width) {  // the rest of a row begun earlier
      const int n = static_cast<int>(std::min<int64_t>(count - done, w->new_width - w->startoutputbuffer));
      std::memcpy(dest + done, w->outputbuffer.get() + w->startoutputbuffer, static_cast<size_t>(n));
      w->startoutputbuffer += n;
      done += n;
      continue;
    }
    if (w->current_output_y >= w->new_height) break;
    if (count - done >= w->new_width) {
      scaleRow(w, w->current_output_y++, dest + done);
      done += static_cast<int>(w->new_width);
    } else {
      scaleRow(w, w->current_output_y++, w->outputbuffer.get());
      w->startoutputbuffer = 0;
    }
  }
  return done;
}

// ---- The planes of one page resized together ------------------------------------------------

struct ScalingGroup {
  const void* page;
  scalingflt_param sizes;
  std::vector<scalingwork*> members;
  int64_t rowsMade;  // output rows made for every member
};

// The group that planes of a page join, by page.
std::mutex groupLock;
std::unordered_map<const void*, ScalingGroup*>& openGroups() {
  static auto* groups = new std::unordered_map<const void*, ScalingGroup*>();
  return *groups;
}

bool sameSizes(const scalingflt_param& a, const scalingflt_param& b) {
  return a.old_width == b.old_width && a.old_height == b.old_height && a.new_width == b.new_width &&
         a.new_height == b.new_height;
}

// Puts w into the group of its page that makes no row yet, has no filter of its plane
// and the same sizes; else into a new group that later planes of the page join.
bool joinGroup(scalingwork* w, const planescaling_param& p) {
  const std::lock_guard<std::mutex> hold(groupLock);
  try {
    auto& groups = openGroups();
    const auto it = groups.find(p.page);
    ScalingGroup* g = it != groups.end() ? it->second : nullptr;
    const bool fits = g != nullptr && g->rowsMade == 0 && sameSizes(g->sizes, p.sizes) &&
                      std::none_of(g->members.begin(), g->members.end(),
                                   [&](const scalingwork* m) { return m->plane == p.plane; });
    if (!fits) {
      auto made = std::make_unique<ScalingGroup>(ScalingGroup{p.page, p.sizes, {}, 0});
      groups[p.page] = made.get();
      g = made.release();
    }
    g->members.push_back(w);
    w->group = g;
    return true;
  } catch (...) {
    return false;
  }
}

void leaveGroup(scalingwork* w) {
  ScalingGroup* g = w->group;
  if (g == nullptr) return;
  const std::lock_guard<std::mutex> hold(groupLock);
  g->members.erase(std::find(g->members.begin(), g->members.end(), w));
  w->group = nullptr;
  if (!g->members.empty()) return;
  auto& groups = openGroups();
  const auto it = groups.find(g->page);
  if (it != groups.end() && it->second == g) groups.erase(it);
  delete g;
}

// Makes the next output row of every plane of the group: the planes read each input row
// in turn, so that a reader holding decoded rows for its planes holds a few.
void makeRow(ScalingGroup* g) {
  const int64_t y = g->rowsMade++;
  for (scalingwork* m : g->members) std::fill(m->summer.get(), m->summer.get() + m->new_width, 0u);
  const scalingwork* any = g->members.front();
  const RowSpan span = inputRows(any, y);
  for (int64_t r = span.first; r < span.end; ++r) {
    const uint64_t overlap = overlapOf(any, y, r);
    for (scalingwork* m : g->members) addRow(m, r, overlap);
  }
  for (scalingwork* m : g->members) {
    ++m->current_output_y;
    if (m->lost) continue;
    // Rows already read go first, when they are at least half of what is held.
    if (m->pendingAt > 0 && 2 * m->pendingAt >= m->pending.size()) {
      m->pending.erase(m->pending.begin(), m->pending.begin() + static_cast<std::ptrdiff_t>(m->pendingAt));
      m->pendingAt = 0;
    }
    try {
      m->pending.resize(m->pending.size() + static_cast<size_t>(m->new_width));
    } catch (...) {
      Iutprintf(kMarker, 8, "Not enough memory for the rows of scaled plane %d\n", m->plane);
      m->lost = true;
      continue;
    }
    finishRow(m, m->pending.data() + m->pending.size() - static_cast<size_t>(m->new_width));
  }
}

int planeScalingOpen(F_FILE* f, void* parms) noexcept {
  const auto* p = static_cast<const planescaling_param*>(parms);
  scalingwork* w = p != nullptr ? newScaling(f, &p->sizes) : nullptr;
  if (w == nullptr) return -1;
  w->plane = p->plane;
  if (!joinGroup(w, *p)) {
    Iutprintf(kMarker, 8, "Not enough memory to install gray scaling filter\n");
    delete w;
    return -1;
  }
  f->envP = w;
  return 0;
}

int planeScalingRead(F_FILE* f, unsigned char* dest, int count) noexcept {
  auto* w = workOf<scalingwork>(f);
  int done = 0;
  while (done < count) {
    if (w->pendingAt < w->pending.size()) {
      const size_t n = std::min(static_cast<size_t>(count - done), w->pending.size() - w->pendingAt);
      std::memcpy(dest + done, w->pending.data() + w->pendingAt, n);
      w->pendingAt += n;
      done += static_cast<int>(n);
      continue;
    }
    w->pending.clear();
    w->pendingAt = 0;
    if (w->lost || w->current_output_y >= w->new_height) break;
    makeRow(w->group);
  }
  return done;
}

int planeScalingClose(F_FILE* f) noexcept {
  auto* w = workOf<scalingwork>(f);
  if (w != nullptr) leaveGroup(w);
  return closeWork<scalingwork>(f);
}

int scalingClose(F_FILE* f) noexcept { return closeWork<scalingwork>(f); }

// ---- Line doubling ----------------------------------------------------------------------------

struct scalework {
  Bytes rbuf;  // the row twice
  scaleflt_param cp;
};

int scaleOpen(F_FILE* f, void* parms) noexcept {
  const auto* p = static_cast<const scaleflt_param*>(parms);
  if (p == nullptr || VelrAllocOk("VelrScaleFilter", 2 * int64_t{p->bytesperline}) != 0) return -1;
  auto* w = new (std::nothrow) scalework{allocBytes(2 * int64_t{p->bytesperline}), *p};
  if (w == nullptr || !w->rbuf) {
    delete w;
    return -1;
  }
  f->envP = w;
  return 0;
}

int scaleReveal(F_FILE* f, unsigned char** where, int) noexcept {
  auto* w = workOf<scalework>(f);
  const int n = w->cp.bytesperline;
  const int got = readUpTo(f->fd, w->rbuf.get(), n);
  if (got < n) {
    Iutprintf(kMarker, 0, "%d not %d bytes read.\n", got, n);
    F_fseteof(f);
    return 0;
  }
  std::memcpy(w->rbuf.get() + n, w->rbuf.get(), static_cast<size_t>(n));
  F_setvbuf(f, w->rbuf.get(), 1, 2 * n);
  *where = w->rbuf.get();
  return 2 * n;
}

}  // namespace

KMX_API filter VelrRotateFilter = {
    rotateOpen, rotateRead, nullptr, nullptr, nullptr, nullptr, drainFlush, closeWork<rotatework>, nullptr};
KMX_API filter VelrScalingFilter = {scalingOpen, scalingRead, nullptr,      nullptr, nullptr,
                                    nullptr,     nullptr,     scalingClose, nullptr};
filter kmx::filters::PlaneScalingFilter = {planeScalingOpen, planeScalingRead,  nullptr,
                                           nullptr,          nullptr,           nullptr,
                                           nullptr,          planeScalingClose, nullptr};
KMX_API filter VelrScaleFilter = {scaleOpen, nullptr,    scaleReveal,          nullptr, nullptr,
                                  nullptr,   drainFlush, closeWork<scalework>, nullptr};
