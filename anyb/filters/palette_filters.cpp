// palette_filters.cpp: the palette filters whose plane streams share one work record:
// palette indices to R, G, B planes (LUT2RGB), RGB planes to at most 256 palette colours
// (RGB2LUT) and a gray or bilevel plane with a ramp palette (BW2LUT).
//
// The stream opened with a null basefd makes the shared record; the others attach to it
// through their basefd stream. Each stream's envP points at its base_S entry in the
// record. The record is freed when the last attached stream closes, whatever the order
// of the closes, so that no stream is left pointing at a freed record.

#include <algorithm>
#include <array>
#include <cstring>

#include "velrfilt_int.h"

namespace {

using kmx::filters::allocBytes;
using kmx::filters::Bytes;
using kmx::filters::drainFlush;
using kmx::filters::readUpTo;

const module_marker kMarker = {__FILE__, "", __DATE__};

// The shared record behind a plane stream, or null when basefd is not a stream of desc.
template <typename W>
W* sharedOf(F_FILE* basefd, const filter* desc) {
  if (basefd == nullptr || basefd->rtns != desc || basefd->envP == nullptr) return nullptr;
  return static_cast<W*>(static_cast<base_S*>(basefd->envP)->work_P);
}

template <typename W>
W* planeWork(F_FILE* f) {
  return static_cast<W*>(static_cast<base_S*>(f->envP)->work_P);
}

int32_t planeOf(F_FILE* f) { return static_cast<base_S*>(f->envP)->plane; }

// Detaches a plane stream; frees the record when it was the last one attached.
template <typename W>
int detach(F_FILE* f) noexcept {
  if (f->envP == nullptr) return 0;
  W* w = planeWork<W>(f);
  f->envP = nullptr;
  if (--w->attached == 0) delete w;
  return 0;
}

// Attaches plane stream f as plane to w (a plane may be attached once); false when not.
template <typename W, size_t N>
bool attach(F_FILE* f, W* w, std::array<base_S, N>& bases, int32_t plane, uint32_t& mask) {
  if (plane < 0 || static_cast<size_t>(plane) >= N || (mask & (1u << plane)) != 0) return false;
  mask |= 1u << plane;
  bases[static_cast<size_t>(plane)] = base_S{w, plane};
  f->envP = &bases[static_cast<size_t>(plane)];
  ++w->attached;
  return true;
}

// ---- Palette indices to colour planes ------------------------------------------------------

struct lut2rgbwork {
  F_FILE* file;
  int32_t LUTnents;
  std::array<std::array<uint8_t, 3>, 256> LUTtable;
  std::array<base_S, 3> bases;
  std::array<int64_t, 3> filepos;  // read position of each plane
  Bytes imagearea;
  int64_t imagesize;
  lut2rgbflt_param cp;
  int attached;
  uint32_t planes;  // planes attached, one bit each
};

int lut2rgbOpen(F_FILE* f, void* parms) noexcept {
  const auto* p = static_cast<const lut2rgbflt_param*>(parms);
  if (p == nullptr) return -1;
  if (p->basefd != nullptr) {
    auto* w = sharedOf<lut2rgbwork>(p->basefd, &VelrLut2rgbFilter);
    if (w == nullptr || !attach(f, w, w->bases, p->plane, w->planes)) return -1;
    w->filepos[static_cast<size_t>(p->plane)] = 0;
    return 0;
  }
  const int64_t rowbytes = p->bitsPerSample == 1 ? (int64_t{p->width} + 7) / 8 : p->width;
  if (p->imagefd == nullptr || VelrPlaneOk("VelrLut2rgbFilter", p->width, p->height, 1) != 0 ||
      p->plane < 0 || p->plane > 2)
    return -1;
  auto* w = new (std::nothrow) lut2rgbwork{};
  if (w == nullptr) return -2;
  w->cp = *p;
  w->file = f->fd;
  if (p->lutfd != nullptr) {
    unsigned char lut[256 * 3] = {};
    const int n = F_fread(lut, 3, 256, p->lutfd);
    if (n < 0) {
      delete w;
      return n;
    }
    w->LUTnents = n;
    for (int i = 0; i < n; ++i)
      w->LUTtable[static_cast<size_t>(i)] = {lut[3 * i], lut[3 * i + 1], lut[3 * i + 2]};
  } else if (p->bitsPerSample != 1) {
    w->LUTnents = 256;
    for (int i = 0; i < 256; ++i) {
      const auto v = static_cast<uint8_t>(i);
      w->LUTtable[static_cast<size_t>(i)] = {v, v, v};
    }
  }
  const int64_t size = rowbytes * p->height;
  w->imagearea = allocBytes(size);
  if (!w->imagearea) {
    delete w;
    return -2;
  }
  const int got = readUpTo(p->imagefd, w->imagearea.get(), static_cast<int>(size));
  w->imagesize = got;  // an index image that ends early delivers what it has
  if (p->bitsPerSample == 1 && p->lutfd == nullptr)
    for (int64_t i = 0; i < w->imagesize; ++i) w->imagearea[i] = static_cast<unsigned char>(~w->imagearea[i]);
  attach(f, w, w->bases, p->plane, w->planes);
  return 0;
}

int lut2rgbRead(F_FILE* f, unsigned char* dest, int count) noexcept {
  auto* w = planeWork<lut2rgbwork>(f);
  const auto plane = static_cast<size_t>(planeOf(f));
  int64_t& pos = w->filepos[plane];
  const int n = static_cast<int>(std::min<int64_t>(count, w->imagesize - pos));
  const unsigned char* src = w->imagearea.get() + pos;
  if (w->cp.bitsPerSample == 1) {
    std::memcpy(dest, src, static_cast<size_t>(n));
  } else {
    for (int i = 0; i < n; ++i) dest[i] = w->LUTtable[src[i]][plane];
  }
  pos += n;
  return n;
}

// ---- RGB planes to a palette ---------------------------------------------------------------

constexpr int kCells = 8192;  // 5 bits of red, 5 of green, 3 of blue
constexpr int kMaxColours = 256;

struct Rgb {
  int r, g, b;
};

// The distinct colours of an image while they fit a palette: each colour's index in order of
// first appearance and its pixel count, found through a small open-addressed table.
class ExactColours {
 public:
  // The index of colour rgb (0xRRGGBB), added when new; -1 once there are more colours than
  // a palette holds.
  int indexOf(uint32_t rgb) {
    size_t slot = (rgb * 2654435761u) >> 23;  // 9 bits: 512 slots for at most 256 colours
    for (;;) {
      const uint32_t key = keys_[slot];
      if (key == rgb + 1) return index_[slot];
      if (key == 0) break;
      slot = (slot + 1) & (kSlots - 1);
    }
    if (n_ == kMaxColours) return -1;
    keys_[slot] = rgb + 1;
    index_[slot] = static_cast<uint16_t>(n_);
    colours_[static_cast<size_t>(n_)] = rgb;
    return n_++;
  }
  int size() const { return n_; }
  uint32_t colour(int i) const { return colours_[static_cast<size_t>(i)]; }

 private:
  static constexpr size_t kSlots = 512;
  std::array<uint32_t, kSlots> keys_{};  // colour + 1; 0: free
  std::array<uint16_t, kSlots> index_{};
  std::array<uint32_t, kMaxColours> colours_{};
  int n_ = 0;
};

uint16_t cellOf(uint32_t rgb) {
  const unsigned r = rgb >> 16, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  return static_cast<uint16_t>((r >> 3) << 8 | (g >> 3) << 3 | (b >> 5));
}

// The nearest colour of a palette to a colour by squared distance, the first (lowest index)
// of equal distances, found without measuring every entry. The entries are grouped by their
// red's top five bits, each group sorted by green. The search visits the groups outward from
// the colour's own, and in each group the entries outward from the colour's green, until the
// least red distance of the group plus the green distance alone exceeds the best distance
// found: no entry further on can be as near. Cells asked in order mostly share their nearest
// colour, so the previous answer is the first bound. A candidate is its distance times 256
// plus its index, so that the least candidate is the answer.
class NearestColour {
 public:
  NearestColour(const uint8_t* palette, int n) : n_(n) {
    for (int i = 0; i < n; ++i)
      entries_[static_cast<size_t>(i)] = {palette[3 * i], palette[3 * i + 1], palette[3 * i + 2],
                                          static_cast<int16_t>(i)};
    std::sort(entries_.begin(), entries_.begin() + n, [](const Entry& a, const Entry& b) {
      return a.r >> 3 != b.r >> 3 ? a.r >> 3 < b.r >> 3 : a.g != b.g ? a.g < b.g : a.index < b.index;
    });
    int at = 0;
    for (int k = 0; k <= kGroups; ++k) {
      while (at < n && entries_[static_cast<size_t>(at)].r >> 3 < k) ++at;
      group_[static_cast<size_t>(k)] = at;
    }
    for (int i = 0; i < n; ++i)
      position_[static_cast<size_t>(entries_[static_cast<size_t>(i)].index)] = static_cast<uint8_t>(i);
    if (n > 0) last_ = entries_[0];
  }

  int indexOf(const Rgb& from) {
    if (n_ == 0) return 0;
    int best = candidate(last_, from);
    const int own = from.r >> 3;
    for (int k = own; k < kGroups; ++k) {
      const int dr = k == own ? 0 : 8 * k - from.r;
      if (dr * dr * 256 > best) break;
      best = searchGroup(k, dr * dr, from, best);
    }
    for (int k = own - 1; k >= 0; --k) {
      const int dr = from.r - (8 * k + 7);
      if (dr * dr * 256 > best) break;
      best = searchGroup(k, dr * dr, from, best);
    }
    last_ = entries_[static_cast<size_t>(position_[static_cast<size_t>(best & 255)])];
    return best & 255;
  }

 private:
  static constexpr int kGroups = 32;
  struct Entry {
    int16_t r, g, b, index;
  };
  static int candidate(const Entry& e, const Rgb& from) {
    const int dr = from.r - e.r, dg = from.g - e.g, db = from.b - e.b;
    return (dr * dr + dg * dg + db * db) * 256 + e.index;
  }

  // The better of best and the entries of group k, whose red lies at least sqrt(redFloor)
  // from the colour's.
  int searchGroup(int k, int redFloor, const Rgb& from, int best) const {
    const Entry* const first = entries_.data() + group_[static_cast<size_t>(k)];
    const Entry* const end = entries_.data() + group_[static_cast<size_t>(k + 1)];
    const Entry* const start =
        std::partition_point(first, end, [&from](const Entry& e) { return e.g < from.g; });
    for (const Entry* e = start; e != end; ++e) {
      const int dg = e->g - from.g;
      if ((redFloor + dg * dg) * 256 > best) break;
      best = std::min(best, candidate(*e, from));
    }
    for (const Entry* e = start; e != first;) {
      --e;
      const int dg = from.g - e->g;
      if ((redFloor + dg * dg) * 256 > best) break;
      best = std::min(best, candidate(*e, from));
    }
    return best;
  }

  std::array<Entry, kMaxColours> entries_{};
  std::array<int, kGroups + 1> group_{};         // first entry of each group, then the end
  std::array<uint8_t, kMaxColours> position_{};  // palette index to entry
  int n_;
  Entry last_{};  // the previous answer
};

struct rgb2lutwork {
  int32_t nlut;  // colours in use
  bool imagethere;
  std::array<int64_t, kCells> ourcnt;                 // pixels per cell
  std::array<std::array<int64_t, 3>, kCells> oursum;  // red, green and blue sums per cell
  std::array<uint16_t, kMaxColours> sort;             // cell of each kept colour, ascending count
  std::array<uint8_t, kMaxColours * 3> templut;       // the palette
  std::array<uint16_t, kCells> map;                   // cell to palette index
  std::unique_ptr<uint16_t[]> image;                  // one cell number, then palette index, per pixel
  int64_t totalbytes;                                 // pixels read
  int64_t nextdatatoread;                             // next pixel plane 0 delivers
  int64_t nextluttoread;                              // next palette byte plane 1 delivers
  std::array<base_S, 2> bases;
  rgb2lutflt_param cp;
  int attached;
  uint32_t planes;
};

// The palette of an image of at most 256 colours: those colours exactly, by ascending
// pixel count (equal counts in order of first appearance), as the quantizer orders its own.
void useExactColours(rgb2lutwork* w, const ExactColours& colours,
                     const std::array<int64_t, kMaxColours>& count) {
  const int n = colours.size();
  std::array<uint16_t, kMaxColours> order{};
  for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = static_cast<uint16_t>(i);
  std::stable_sort(order.begin(), order.begin() + n,
                   [&count](uint16_t a, uint16_t b) { return count[a] < count[b]; });
  std::array<uint16_t, kMaxColours> indexOf{};
  for (int k = 0; k < n; ++k) {
    const uint32_t rgb = colours.colour(order[static_cast<size_t>(k)]);
    w->templut[static_cast<size_t>(3 * k)] = static_cast<uint8_t>(rgb >> 16);
    w->templut[static_cast<size_t>(3 * k + 1)] = static_cast<uint8_t>(rgb >> 8);
    w->templut[static_cast<size_t>(3 * k + 2)] = static_cast<uint8_t>(rgb);
    indexOf[order[static_cast<size_t>(k)]] = static_cast<uint16_t>(k);
  }
  w->nlut = n;
  uint16_t* image = w->image.get();
  for (int64_t i = 0; i < w->totalbytes; ++i) image[i] = indexOf[image[i]];
}

// Reads the three planes; an image of at most 256 colours keeps them exactly, any other
// has its cells counted and reduced to 256 colours, each the mean colour of its pixels.
void buildPalette(rgb2lutwork* w) {
  w->imagethere = true;
  ExactColours colours;
  std::array<int64_t, kMaxColours> exactCount{};
  bool exact = true;
  const int64_t pixels = int64_t{w->cp.width} * w->cp.height;
  constexpr int kChunk = 1 << 16;
  Bytes rgb = allocBytes(3 * int64_t{kChunk});
  int64_t done = 0;
  while (rgb && done < pixels) {
    const int want = static_cast<int>(std::min<int64_t>(kChunk, pixels - done));
    unsigned char* r = rgb.get();
    unsigned char* g = r + kChunk;
    unsigned char* b = g + kChunk;
    // A plane that ends stops the image at the shortest plane.
    const int got = std::min(
        {readUpTo(w->cp.redfd, r, want), readUpTo(w->cp.grnfd, g, want), readUpTo(w->cp.blufd, b, want)});
    uint16_t* out = w->image.get() + done;
    for (int i = 0; i < got; ++i) {
      const uint32_t rgbValue = uint32_t{r[i]} << 16 | uint32_t{g[i]} << 8 | b[i];
      const auto cell = cellOf(rgbValue);
      ++w->ourcnt[cell];
      std::array<int64_t, 3>& sum = w->oursum[cell];
      sum[0] += r[i];
      sum[1] += g[i];
      sum[2] += b[i];
      if (exact) {
        const int index = colours.indexOf(rgbValue);
        if (index >= 0) {
          out[i] = static_cast<uint16_t>(index);
          ++exactCount[static_cast<size_t>(index)];
          continue;
        }
        // One colour more than a palette holds: the pixels so far go back to their cells.
        exact = false;
        uint16_t* image = w->image.get();
        for (int64_t k = 0; k < done + i; ++k) image[k] = cellOf(colours.colour(image[k]));
      }
      out[i] = cell;
    }
    done += got;
    if (got < want) break;
  }
  w->totalbytes = done;
  if (exact) {
    useExactColours(w, colours, exactCount);
    return;
  }

  // Keep the used cells sorted by ascending count; after 256, a larger count pushes out
  // the smallest. Equal counts enter after the kept ones.
  int n = 0;
  const auto countOf = [w](uint16_t c) { return w->ourcnt[c]; };
  for (int c = 0; c < kCells; ++c) {
    const int64_t cnt = w->ourcnt[static_cast<size_t>(c)];
    if (cnt == 0) continue;
    if (n == kMaxColours) {
      if (cnt <= countOf(w->sort[0])) continue;
      std::copy(w->sort.begin() + 1, w->sort.begin() + n, w->sort.begin());
      --n;
    }
    int pos = n;
    while (pos > 0 && countOf(w->sort[static_cast<size_t>(pos - 1)]) > cnt) --pos;
    std::copy_backward(w->sort.begin() + pos, w->sort.begin() + n, w->sort.begin() + n + 1);
    w->sort[static_cast<size_t>(pos)] = static_cast<uint16_t>(c);
    ++n;
  }
  w->nlut = n;
  // A cell's colour is the mean of its pixels (rounded), so that the palette keeps the
  // colours of the image on average: the cell's corner would shift every pixel of the cell
  // by up to its size (32 levels of blue).
  const auto cellColour = [w](int c) {
    const int64_t cnt = w->ourcnt[static_cast<size_t>(c)];
    const std::array<int64_t, 3>& sum = w->oursum[static_cast<size_t>(c)];
    return Rgb{static_cast<int>((sum[0] + cnt / 2) / cnt), static_cast<int>((sum[1] + cnt / 2) / cnt),
               static_cast<int>((sum[2] + cnt / 2) / cnt)};
  };
  std::array<bool, kCells> kept{};
  for (int i = 0; i < n; ++i) {
    const uint16_t c = w->sort[static_cast<size_t>(i)];
    const Rgb colour = cellColour(c);
    w->templut[static_cast<size_t>(3 * i)] = static_cast<uint8_t>(colour.r);
    w->templut[static_cast<size_t>(3 * i + 1)] = static_cast<uint8_t>(colour.g);
    w->templut[static_cast<size_t>(3 * i + 2)] = static_cast<uint8_t>(colour.b);
    w->map[c] = static_cast<uint16_t>(i);
    kept[c] = true;
  }
  // Every other used cell takes the nearest kept colour, the first of equal distances.
  NearestColour nearest(w->templut.data(), n);
  for (int c = 0; c < kCells; ++c)
    if (w->ourcnt[static_cast<size_t>(c)] != 0 && !kept[static_cast<size_t>(c)])
      w->map[static_cast<size_t>(c)] = static_cast<uint16_t>(nearest.indexOf(cellColour(c)));
  uint16_t* image = w->image.get();
  for (int64_t i = 0; i < done; ++i) image[i] = w->map[image[i]];
}

int rgb2lutOpen(F_FILE* f, void* parms) noexcept {
  const auto* p = static_cast<const rgb2lutflt_param*>(parms);
  if (p == nullptr) return -1;
  if (p->basefd != nullptr) {
    auto* w = sharedOf<rgb2lutwork>(p->basefd, &VelrRgb2lutFilter);
    if (w == nullptr || w->attached >= 2 || !attach(f, w, w->bases, p->plane, w->planes)) return -1;
    return 0;
  }
  if (p->redfd == nullptr || p->grnfd == nullptr || p->blufd == nullptr || p->plane < 0 || p->plane > 1 ||
      VelrPlaneOk("VelrRgb2lutFilter", p->width, p->height, sizeof(uint16_t)) != 0)
    return -1;
  auto* w = new (std::nothrow) rgb2lutwork{};
  if (w == nullptr) return -1;
  w->cp = *p;
  w->nlut = kCells;
  w->image.reset(new (std::nothrow) uint16_t[static_cast<size_t>(int64_t{p->width} * p->height)]);
  if (!w->image) {
    delete w;
    return -1;
  }
  attach(f, w, w->bases, p->plane, w->planes);
  return 0;
}

int rgb2lutRead(F_FILE* f, unsigned char* dest, int count) noexcept {
  auto* w = planeWork<rgb2lutwork>(f);
  if (!w->imagethere) buildPalette(w);
  const int32_t plane = planeOf(f);
  int n = 0;
  if (plane == 0) {
    n = static_cast<int>(std::min<int64_t>(count, w->totalbytes - w->nextdatatoread));
    const uint16_t* src = w->image.get() + w->nextdatatoread;
    for (int i = 0; i < n; ++i) dest[i] = static_cast<unsigned char>(src[i]);
    w->nextdatatoread += n;
  } else {
    n = static_cast<int>(std::min<int64_t>(count, int64_t{w->nlut} * 3 - w->nextluttoread));
    std::memcpy(dest, w->templut.data() + w->nextluttoread, static_cast<size_t>(n));
    w->nextluttoread += n;
  }
  if (n < count) Iutprintf(kMarker, 0, "EOF reached in rgb2lut in plane %d.\n", plane);
  return n;
}

// ---- Gray or bilevel plane with a ramp palette -----------------------------------------------

struct bw2lutwork {
  F_FILE* file;
  int32_t LUTnents;
  std::array<uint8_t, 768> LUTtable;
  std::array<base_S, 2> bases;
  bw2lutflt_param cp;
  int32_t colormap_nextindex;  // palette bytes delivered
  int attached;
  uint32_t planes;
};

int bw2lutOpen(F_FILE* f, void* parms) noexcept {
  const auto* p = static_cast<const bw2lutflt_param*>(parms);
  if (p == nullptr) return -1;
  if (p->basefd != nullptr) {
    auto* w = sharedOf<bw2lutwork>(p->basefd, &VelrBw2lutFilter);
    if (w == nullptr || !attach(f, w, w->bases, p->plane, w->planes)) return -1;
    return 0;
  }
  if (p->imagefd == nullptr || p->plane < 0 || p->plane > 1 ||
      VelrPlaneOk("VelrBw2lutFilter", p->width, p->height, 1) != 0)
    return -1;
  auto* w = new (std::nothrow) bw2lutwork{};
  if (w == nullptr) return -1;
  w->cp = *p;
  w->file = f->fd;
  w->LUTnents = 256;
  for (int i = 0; i < 256; ++i) {
    const auto v = static_cast<uint8_t>(p->photometric == 1 ? i : 255 - i);
    w->LUTtable[static_cast<size_t>(3 * i)] = v;
    w->LUTtable[static_cast<size_t>(3 * i + 1)] = v;
    w->LUTtable[static_cast<size_t>(3 * i + 2)] = v;
  }
  attach(f, w, w->bases, p->plane, w->planes);
  return 0;
}

int bw2lutRead(F_FILE* f, unsigned char* dest, int count) noexcept {
  auto* w = planeWork<bw2lutwork>(f);
  if (planeOf(f) == 0) return readUpTo(w->cp.imagefd, dest, count);
  if (w->colormap_nextindex >= 768) return -1;  // the palette has been delivered
  const int n = std::min(count, 768 - w->colormap_nextindex);
  std::memcpy(dest, w->LUTtable.data() + w->colormap_nextindex, static_cast<size_t>(n));
  w->colormap_nextindex += n;
  return n;
}

}  // namespace

KMX_API filter VelrLut2rgbFilter = {lut2rgbOpen, lut2rgbRead,         nullptr, nullptr, nullptr, nullptr,
                                    drainFlush,  detach<lut2rgbwork>, nullptr};
KMX_API filter VelrRgb2lutFilter = {rgb2lutOpen, rgb2lutRead,         nullptr, nullptr, nullptr, nullptr,
                                    drainFlush,  detach<rgb2lutwork>, nullptr};
KMX_API filter VelrBw2lutFilter = {bw2lutOpen, bw2lutRead,         nullptr, nullptr, nullptr, nullptr,
                                   drainFlush, detach<bw2lutwork>, nullptr};
