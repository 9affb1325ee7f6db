// lzw_filters.cpp: Lempel-Ziv-Welch decoding in the TIFF and GIF variants
// (VelrDeclzwFilter), TIFF LZW encoding (VelrEnclzwFilter) and GIF LZW encoding
// (VelrEncGifFilter), with glb_init_bps, the GIF encoder's initial code width.
//
// TIFF: codes most significant bit first, clear 256, end 257, first free code 258, the
// width (9 to 12) growing one code early. GIF: a minimum code size byte, then codes least
// significant bit first in sub-blocks of a length byte and that many bytes, the width
// growing on time. The decoder makes each table entry one step early: on every code it
// completes the entry of the step before with the first byte of this code's string,
// delivers the string, and opens a new entry with this code as its prefix.

#include <algorithm>
#include <cstring>
#include <vector>

#include "iutprintf_int.h"
#include "velrfilt_int.h"

KMX_API int32_t glb_init_bps = 9;

namespace {

using kmx::filters::allocBytes;
using kmx::filters::Bytes;
using kmx::filters::workOf;

const module_marker kMarker = {__FILE__, "", __DATE__};

constexpr int kTableSize = 4098;  // decoder table entries and string stack bytes
constexpr int kMaxWidth = 12;
constexpr int kTiffClear = 256;
constexpr int kTiffEnd = 257;

// ---- Decoding --------------------------------------------------------------------------------

struct TABENT {
  uint16_t parent;       // prefix code; the clear code (GIF) or 256 (TIFF) in a root
  uint8_t k;             // last byte
  uint8_t oldestparent;  // first byte of the string
};

struct lzw_work {
  std::vector<TABENT> strtab;
  std::vector<uint8_t> stack;
  int codelength = 9;
  int cwnextcode = 0;
  int cwoldcode = -1;  // the entry made at the step before, its last byte still open
  int clear = kTiffClear;
  int end = kTiffEnd;
  int initialwidth = 9;
  uint32_t currentbyte = 0;  // bits not yet used
  int cwsparebits = 0;
  int outlen = 0;  // bytes of the current string not yet delivered, from the top of stack
  bool ended = false;
  decodeflt_param params{};
  bool ISGIF = false;
  // GIF: the whole image, decoded at the first read.
  Bytes wholeimage_gif;
  int64_t wholeimagelen_gif = 0;
  int64_t wholeimagecurnt_gif = 0;
  int blocksize_gif = 0;  // bytes left in the current sub-block
  bool started_reading_gif = false;
  int result_gif = 0;  // the first read's negative result, given again
  // The plane's bytes when its description gives them (-1: not known), the bytes delivered,
  // and whether the data were found to end before them.
  int64_t planeBytes = -1;
  int64_t delivered = 0;
  bool endedEarly = false;
  int endResult = 0;        // GIF: the plane's failure once the rows before it are delivered
  uint64_t toldAtOpen = 0;  // what had been told to the person converting when the filter opened
  // Where the coded bytes come from: the stream beneath the filter's stream `self`, or a buffer
  // (the check of data handed out as stored, VelrLzwCheck, which has no stream); and the first
  // failure met, which the filter's stream holds.
  F_FILE* self = nullptr;
  const unsigned char* mem = nullptr;
  int64_t memLeft = 0;
  int failure = 0;

  int getByte() {
    if (self != nullptr) return F_fgetc(self->fd);
    if (memLeft <= 0) return -1;
    --memLeft;
    return *mem++;
  }
  void ungetByte(int c) {
    if (self != nullptr) {
      F_ungetc(c, self->fd);
    } else {
      --mem;
      ++memLeft;
    }
  }
  void fail(int code) {
    if (failure == 0) failure = code;
    if (self != nullptr) F_fseterror(self, code);
  }

  void reset() {
    codelength = initialwidth;
    cwnextcode = end + 1;
    cwoldcode = -1;
  }

  // One decoding step on code c (not clear or end): the string is left reversed at the
  // bottom of stack, its length returned; -1 when c is not in the table or the table is full.
  int step(int c) {
    if (c >= cwnextcode || cwnextcode >= kTableSize) return -1;
    const uint8_t first = c < clear ? static_cast<uint8_t>(c) : strtab[static_cast<size_t>(c)].oldestparent;
    if (cwoldcode >= 0) strtab[static_cast<size_t>(cwoldcode)].k = first;
    int len = 0;
    for (int x = c; x >= clear; x = strtab[static_cast<size_t>(x)].parent) {
      if (len >= kTableSize - 1) return -1;
      stack[static_cast<size_t>(len++)] = strtab[static_cast<size_t>(x)].k;
    }
    stack[static_cast<size_t>(len++)] = static_cast<uint8_t>(c < clear ? c : first);
    const int made = cwnextcode++;
    strtab[static_cast<size_t>(made)] = TABENT{static_cast<uint16_t>(c), 0, first};
    cwoldcode = made;
    const int limit = ISGIF ? 1 << codelength : (1 << codelength) - 1;
    if (made == limit && codelength < kMaxWidth) ++codelength;
    return len;
  }
};

// Sets a decoder up for the data of p (null: TIFF); false when memory is short.
bool setUp(lzw_work* w, const decodeflt_param* p) {
  try {
    w->strtab.resize(kTableSize);
    w->stack.resize(kTableSize);
  } catch (const std::bad_alloc&) {
    Iutprintf(kMarker, 8, "LZW decode error: not enough memory\n");
    return false;
  }
  if (p != nullptr) w->params = *p;
  w->ISGIF = p != nullptr && p->is_gif == 1;
  w->toldAtOpen = kmx::velloran::toldSerial();
  if (w->params.width > 0 && w->params.height > 0 && w->params.bitsPerSample > 0)
    w->planeBytes = (int64_t{w->params.width} * w->params.bitsPerSample + 7) / 8 * w->params.height;
  w->reset();
  return true;
}

int declzwOpen(F_FILE* f, void* parms) noexcept {
  const auto* p = static_cast<const decodeflt_param*>(parms);
  if (p != nullptr && p->is_gif == 1 && VelrPlaneOk("VelrDeclzwFilter", p->width, p->height, 1) != 0)
    return -2;
  auto* w = new (std::nothrow) lzw_work{};
  if (w == nullptr) {
    Iutprintf(kMarker, 8, "LZW decode error: not enough memory\n");
    return -2;
  }
  if (!setUp(w, p)) {
    delete w;
    return -2;
  }
  f->envP = w;
  return 0;
}

// TIFF: the next code, most significant bit first; -1 at the end of the input.
int tiffCode(lzw_work* w) {
  while (w->cwsparebits < w->codelength) {
    const int c = w->getByte();
    if (c < 0) return -1;
    w->currentbyte = (w->currentbyte << 8 | static_cast<uint32_t>(c)) & 0xFFFFFFu;
    w->cwsparebits += 8;
  }
  w->cwsparebits -= w->codelength;
  return static_cast<int>(w->currentbyte >> w->cwsparebits) & ((1 << w->codelength) - 1);
}

// TIFF and plain LZW (a compressed raster block): data that end (the input, or with an end
// code) before the plane's bytes fail the plane with -8 once the rows before are delivered, and
// the person converting is told the row.
void planeEndedEarly(lzw_work* w) {
  if (w->endedEarly || w->planeBytes < 0 || w->delivered >= w->planeBytes) return;
  w->endedEarly = true;
  const int64_t rowBytes = (int64_t{w->params.width} * w->params.bitsPerSample + 7) / 8;
  if (!kmx::velloran::toldSince(w->toldAtOpen))
    kmx::velloran::tellDataEnd(w->params.what, w->delivered / rowBytes + 1, w->delivered % rowBytes != 0,
                               "LZW", nullptr);
  w->fail(-8);
}

int tiffRead(lzw_work* w, unsigned char* dest, int count) {
  int done = 0;
  for (;;) {
    while (w->outlen > 0 && done < count) dest[done++] = w->stack[static_cast<size_t>(--w->outlen)];
    if (done == count || w->ended) break;
    const int code = tiffCode(w);
    if (code < 0) {
      w->ended = true;
      break;
    }
    if (code == kTiffClear) {
      w->reset();
      continue;
    }
    if (code == kTiffEnd) {
      w->reset();
      w->cwsparebits = 0;
      const int next = w->params.is_tiff == 1 ? w->getByte() : -1;
      if (next >= 0) w->ungetByte(next);
      if (next != 0x80) w->ended = true;  // 0x80 starts the clear code of the next strip
      continue;
    }
    const int len = w->step(code);
    if (len < 0) {
      Iutprintf(kMarker, 8, "error %d>=%d with %d bytes left in read\n", code, w->cwnextcode, count - done);
      kmx::velloran::tellUser(8, "LZW data: invalid code %d (the table holds %d); the page ends there", code,
                              w->cwnextcode);
      w->fail(1);
      w->ended = true;
      return -20;
    }
    w->outlen = len;
  }
  w->delivered += done;
  if (w->ended && w->outlen == 0 && done < count) planeEndedEarly(w);
  return done;
}

// gifCode's results where the codes run out: the sub-blocks end (their terminator), or the
// data beneath do (the file ends in them).
constexpr int kGifBlocksEnd = -9;
constexpr int kGifFileEnds = -8;

// GIF: the next code, least significant bit first, from the sub-blocks; kGifBlocksEnd or
// kGifFileEnds when the data end before it.
int gifCode(lzw_work* w) {
  while (w->cwsparebits < w->codelength) {
    if (w->blocksize_gif == 0) {
      const int len = w->getByte();
      if (len == 0) return kGifBlocksEnd;
      if (len < 0) {
        Iutprintf(kMarker, 8, "Image is truncated");
        return kGifFileEnds;
      }
      w->blocksize_gif = len;
    }
    const int c = w->getByte();
    if (c < 0) {
      Iutprintf(kMarker, 8, "Short GIF block.  Wanted %d, read %d bytes\n", w->blocksize_gif, 0);
      Iutprintf(kMarker, 8, "Image is truncated");
      return kGifFileEnds;
    }
    --w->blocksize_gif;
    w->currentbyte |= static_cast<uint32_t>(c) << w->cwsparebits;
    w->cwsparebits += 8;
  }
  const int code = static_cast<int>(w->currentbyte & ((1u << w->codelength) - 1));
  w->currentbyte >>= w->codelength;
  w->cwsparebits -= w->codelength;
  return code;
}

// GIF data that end before the image's last pixel (the file is cut short, or the sub-blocks
// or the end code come first), or that hold a code the table does not (invalidCode, else -1):
// the rows of the picture delivered are those before the first row not decoded whole (top
// first; with interlacing, the rows of the passes decoded), then the plane fails (endResult:
// -8, or -1 for an invalid code), and the person converting is told that row. A file that
// ends after the last pixel, before the end code, delivers every row, then fails with -8 and
// is told so. n: the pixels decoded, in stored order.
int gifEndedEarly(lzw_work* w, const std::vector<int64_t>& rows, int64_t n, int invalidCode) {
  const int64_t width = w->params.width;
  const int64_t height = w->params.height;
  const int64_t stored = std::min(n / width, height);  // stored rows decoded whole
  std::vector<bool> whole(static_cast<size_t>(height), false);
  for (int64_t i = 0; i < stored; ++i) whole[static_cast<size_t>(rows[static_cast<size_t>(i)])] = true;
  int64_t first = 0;
  while (first < height && whole[static_cast<size_t>(first)]) ++first;
  const char* label = w->params.what != nullptr ? w->params.what : "gif";
  if (kmx::velloran::toldSince(w->toldAtOpen)) {
    // the reader beneath said why its data end
  } else if (invalidCode < 0 && first == height) {
    kmx::velloran::tellUser(8, "%s: the file ends after the last row, before the LZW end code.",
                            kmx::velloran::formatName(label).c_str());
  } else if (invalidCode < 0) {
    const bool inRow = stored < height && n % width != 0 && rows[static_cast<size_t>(stored)] == first;
    kmx::velloran::tellDataEnd(label, first + 1, inRow, "LZW",
                               w->params.is_interlaced == 1 ? " (interlaced)" : nullptr);
  } else {
    kmx::velloran::tellUser(8, "%s row %lld: invalid LZW code %d (the table holds %d); the page ends there",
                            kmx::velloran::formatName(label).c_str(), static_cast<long long>(first + 1),
                            invalidCode, w->cwnextcode);
  }
  w->endedEarly = true;
  w->endResult = invalidCode < 0 ? -8 : -1;
  w->wholeimagelen_gif = first * width;
  return w->endResult;
}

// Decodes the whole GIF image; 0, or the negative result of the read (-8: the data end
// before the image does; -1: an invalid code; both after the rows before them, gifEndedEarly).
int gifDecode(lzw_work* w) {
  const int64_t width = w->params.width;
  const int64_t height = w->params.height;
  w->wholeimagelen_gif = width * height;
  w->wholeimage_gif = allocBytes(w->wholeimagelen_gif);
  if (!w->wholeimage_gif) {
    Iutprintf(kMarker, 8, "LZW decode error: not enough memory\n");
    return -2;
  }
  std::memset(w->wholeimage_gif.get(), 0, static_cast<size_t>(w->wholeimagelen_gif));
  const int m = w->getByte();
  if (m < 2 || m > 11) {
    Iutprintf(kMarker, 8,
              m < 2 ? "code size is too small for this lzw decompressor\n"
                    : "code size is too large for this lzw decompressor\n");
    w->fail(1);
    w->wholeimagelen_gif = 0;
    return 0;
  }
  w->clear = 1 << m;
  w->end = w->clear + 1;
  w->initialwidth = m + 1;
  w->reset();
  // Row of each stored row number: the four interlace passes, or the stored order.
  std::vector<int64_t> rows;
  rows.reserve(static_cast<size_t>(height));
  if (w->params.is_interlaced == 1) {
    const int start[4] = {0, 4, 2, 1}, stepBy[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int64_t r = start[pass]; r < height; r += stepBy[pass]) rows.push_back(r);
  } else {
    for (int64_t r = 0; r < height; ++r) rows.push_back(r);
  }
  int64_t n = 0;  // bytes decoded
  for (;;) {
    const int code = gifCode(w);
    if (code < 0 || code == w->end) {
      // The data end: with their end code, with the sub-blocks' terminator or with the file.
      // Before the picture's last pixel the picture is not whole, whichever it is; after it
      // only a file that ends before the end code is cut short (sub-blocks that end without
      // one hold the whole picture).
      if (width <= 0) return code < 0 ? kGifFileEnds : 0;
      if (n < width * height || code == kGifFileEnds) return gifEndedEarly(w, rows, n, -1);
      return 0;
    }
    if (code == w->clear) {
      w->reset();
      continue;
    }
    if (w->cwnextcode >= kTableSize) {
      Iutprintf(kMarker, 8,
                "LZW decode error: tried to move to entry %d (nextcode) in string table.\n    oldcode:      "
                "%d\n    "
                "code:         %d\n    nextboundary: %d\n",
                w->cwnextcode, w->cwoldcode, code, 1 << w->codelength);
      return width > 0 ? gifEndedEarly(w, rows, n, code) : -20;
    }
    const int len = w->step(code);
    if (len < 0) {
      Iutprintf(
          kMarker, 8,
          "LZW decode error: read code %d (index for string table) but string table contains only %d entries "
          "now.\n",
          code, w->cwnextcode);
      return width > 0 ? gifEndedEarly(w, rows, n, code) : -20;
    }
    for (int i = len; i-- > 0; ++n) {
      if (width == 0 || n / width >= height) {
        if (w->params.is_interlaced == 1) {
          Iutprintf(kMarker, 8, "error in interlaced\n");
          w->fail(1);
          return 0;
        }
        break;  // more data than the image holds: the rest is dropped
      }
      const int64_t at = rows[static_cast<size_t>(n / width)] * width + n % width;
      w->wholeimage_gif[static_cast<size_t>(at)] = w->stack[static_cast<size_t>(i)];
    }
  }
}

int declzwRead(F_FILE* f, unsigned char* dest, int count) noexcept {
  auto* w = workOf<lzw_work>(f);
  w->self = f;
  if (!w->ISGIF) return tiffRead(w, dest, count);
  if (!w->started_reading_gif) {
    w->started_reading_gif = true;
    w->result_gif = gifDecode(w);
    if (w->result_gif < 0 && !w->endedEarly) {
      F_fseterror(f, 1);
      w->wholeimagelen_gif = 0;
    }
  }
  if (w->result_gif < 0 && !w->endedEarly) return w->result_gif;
  const int64_t k =
      std::max<int64_t>(0, std::min<int64_t>(count, w->wholeimagelen_gif - w->wholeimagecurnt_gif));
  if (k > 0) std::memcpy(dest, w->wholeimage_gif.get() + w->wholeimagecurnt_gif, static_cast<size_t>(k));
  w->wholeimagecurnt_gif += k;
  // The rows before the data end (or turn invalid) are delivered: after the last of them the
  // plane fails; a file that ends after the picture's last row fails with that row, since no
  // read may follow it.
  const bool allRows = w->wholeimagelen_gif == int64_t{w->params.width} * w->params.height;
  if (w->endedEarly && (k < count || (allRows && w->wholeimagecurnt_gif == w->wholeimagelen_gif)))
    F_fseterror(f, w->endResult);
  return static_cast<int>(k);
}

int declzwClose(F_FILE* f) noexcept {
  delete workOf<lzw_work>(f);
  f->envP = nullptr;
  return 0;
}

}  // namespace

extern "C" KMX_API int32_t VelrLzwCheck(const unsigned char* data, int64_t n,
                                        const decodeflt_param* p) noexcept {
  if (data == nullptr || n < 0 || p == nullptr) return -1;
  if (p->is_gif == 1 && VelrPlaneOk("VelrLzwCheck", p->width, p->height, 1) != 0) return -2;
  try {
    lzw_work w;
    if (!setUp(&w, p)) return -2;
    w.mem = data;
    w.memLeft = n;
    if (w.ISGIF) {
      const int rc = gifDecode(&w);
      if (rc < 0) return w.endedEarly ? w.endResult : rc;
    } else {
      unsigned char sink[4096];
      int got = 0;
      while ((got = tiffRead(&w, sink, static_cast<int>(sizeof sink))) > 0) {
      }
      if (got < 0 && w.failure == 0) return -1;
    }
    return w.failure > 0 ? -1 : w.failure;
  } catch (const std::bad_alloc&) {
    return -2;
  }
}

namespace {

// ---- Encoding: the string table both encoders share ----------------------------------------------

// (prefix code, byte) to code, by open addressing.
class StringTable {
 public:
  bool init() {
    try {
      keys_.assign(kSlots, -1);
      codes_.assign(kSlots, 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  void clear() { std::fill(keys_.begin(), keys_.end(), -1); }
  int find(int omega, int k) const {
    const int32_t key = omega << 8 | k;
    for (uint32_t h = hash(key);; h = (h + 1) & (kSlots - 1)) {
      if (keys_[h] == key) return codes_[h];
      if (keys_[h] < 0) return -1;
    }
  }
  void add(int omega, int k, int code) {
    const int32_t key = omega << 8 | k;
    uint32_t h = hash(key);
    while (keys_[h] >= 0) h = (h + 1) & (kSlots - 1);
    keys_[h] = key;
    codes_[h] = static_cast<uint16_t>(code);
  }

 private:
  static constexpr uint32_t kSlots = 16384;  // a power of two, well above 4096 entries
  static uint32_t hash(int32_t key) { return (static_cast<uint32_t>(key) * 2654435761u) >> 18; }
  std::vector<int32_t> keys_;
  std::vector<uint16_t> codes_;
};

// ---- TIFF LZW encoding ---------------------------------------------------------------------------

constexpr int kTiffResetAt = 4093;
constexpr int kBlock = 1024;

struct lzwenc_work {
  StringTable strtab;
  int codeLength = 9;
  int nextCode = 258;
  uint32_t currentByte = 0;  // bits not yet written
  int spareBits = 0;
  int omega = -1;  // the current string's code; -1 before the first byte
  bool writtenfirstcode = false;
  bool finishedcomp = false;
  std::vector<unsigned char> outputbuffer;
  size_t outpos = 0;
  unsigned char inputbuffer[kBlock];

  void put(int code) {
    currentByte = currentByte << codeLength | static_cast<uint32_t>(code);
    spareBits += codeLength;
    while (spareBits >= 8) {
      spareBits -= 8;
      outputbuffer.push_back(static_cast<unsigned char>(currentByte >> spareBits));
    }
    currentByte &= (1u << spareBits) - 1;
  }
  // Counts the entry made with the last code written: the width grows one code early.
  void grow() {
    if (nextCode == (1 << codeLength) - 1 && codeLength < kMaxWidth) ++codeLength;
    ++nextCode;
  }
  void encode(int k) {
    if (omega < 0) {
      omega = k;
      return;
    }
    const int code = strtab.find(omega, k);
    if (code >= 0) {
      omega = code;
      return;
    }
    put(omega);
    strtab.add(omega, k, nextCode);
    grow();
    if (nextCode >= kTiffResetAt) {
      put(kTiffClear);
      strtab.clear();
      codeLength = 9;
      nextCode = 258;
    }
    omega = k;
  }
  void finish() {
    if (omega >= 0) {
      put(omega);
      grow();
    }
    put(kTiffEnd);
    if (spareBits > 0) outputbuffer.push_back(static_cast<unsigned char>(currentByte << (8 - spareBits)));
    spareBits = 0;
    finishedcomp = true;
  }
};

int enclzwOpen(F_FILE* f, void*) noexcept {
  auto* w = new (std::nothrow) lzwenc_work{};
  if (w == nullptr) {
    Iutprintf(kMarker, 8, "lzw encode error in malloc");
    return -1;
  }
  if (!w->strtab.init()) {
    Iutprintf(kMarker, 8, "lzw encode error in calloc");
    delete w;
    return -1;
  }
  f->envP = w;
  return 0;
}

// Delivers pending bytes; true when the request is met.
bool deliver(std::vector<unsigned char>& out, size_t& pos, unsigned char* dest, int count, int& done) {
  const size_t k = std::min(static_cast<size_t>(count - done), out.size() - pos);
  if (k > 0) std::memcpy(dest + done, out.data() + pos, k);
  pos += k;
  done += static_cast<int>(k);
  if (pos == out.size()) {
    out.clear();
    pos = 0;
  }
  return done == count;
}

int enclzwRead(F_FILE* f, unsigned char* dest, int count) noexcept {
  auto* w = workOf<lzwenc_work>(f);
  int done = 0;
  while (!deliver(w->outputbuffer, w->outpos, dest, count, done)) {
    if (w->finishedcomp) break;
    if (!w->writtenfirstcode) {
      w->put(kTiffClear);
      w->writtenfirstcode = true;
      continue;
    }
    const int got = F_fread(w->inputbuffer, 1, kBlock, f->fd);
    for (int i = 0; i < got; ++i) w->encode(w->inputbuffer[i]);
    if (got < kBlock) w->finish();
  }
  return done;
}

int enclzwClose(F_FILE* f) noexcept {
  delete workOf<lzwenc_work>(f);
  f->envP = nullptr;
  return 0;
}

// ---- GIF LZW encoding ----------------------------------------------------------------------------

constexpr int kGifResetAt = 4095;
constexpr size_t kSubBlock = 255;

struct encgif {
  int32_t width = 0;  // bytes per row
  int32_t height = 0;
  int32_t rowsread = 0;
  StringTable strtab;
  int codeLength = 0;
  int nextCode = 0;
  int clear = 0;
  int end = 0;
  uint32_t currentByte = 0;
  int spareBits = 0;
  int omega = -1;
  int init_bps = 0;
  Bytes lineptr;                           // one row
  std::vector<unsigned char> outputswath;  // the sub-block being filled
  std::vector<unsigned char> toret;        // encoded bytes waiting for the reader
  size_t start_toret = 0;
  bool writtenfirstcode = false;
  bool finished = false;

  void flushSwath() {
    if (outputswath.empty()) return;
    toret.push_back(static_cast<unsigned char>(outputswath.size()));
    toret.insert(toret.end(), outputswath.begin(), outputswath.end());
    outputswath.clear();
  }
  void byte(unsigned char b) {
    outputswath.push_back(b);
    if (outputswath.size() == kSubBlock) flushSwath();
  }
  void put(int code) {
    currentByte |= static_cast<uint32_t>(code) << spareBits;
    spareBits += codeLength;
    while (spareBits >= 8) {
      byte(static_cast<unsigned char>(currentByte));
      currentByte >>= 8;
      spareBits -= 8;
    }
  }
  void resetTable() {
    strtab.clear();
    codeLength = init_bps;
    nextCode = end + 1;
  }
  void encode(int k) {
    if (omega < 0) {
      omega = k;
      return;
    }
    const int code = strtab.find(omega, k);
    if (code >= 0) {
      omega = code;
      return;
    }
    put(omega);
    strtab.add(omega, k, nextCode);
    if (nextCode > (1 << codeLength) - 1 && codeLength < kMaxWidth) ++codeLength;
    ++nextCode;
    if (nextCode >= kGifResetAt) {
      put(clear);
      resetTable();
    }
    omega = k;
  }
  void finish() {
    if (omega >= 0) {
      put(omega);
      // The decoder makes an entry for this code too and reads the end code after it.
      if (nextCode > (1 << codeLength) - 1 && codeLength < kMaxWidth) ++codeLength;
    }
    put(end);
    if (spareBits > 0) byte(static_cast<unsigned char>(currentByte));
    spareBits = 0;
    flushSwath();
    toret.push_back(0);
    toret.push_back(0x3B);
    finished = true;
  }
};

int encgifOpen(F_FILE* f, void* parms) noexcept {
  const auto* p = static_cast<const encodeflt_param*>(parms);
  if (p == nullptr || p->width < 1 || p->height < 0 || VelrAllocOk("VelrEncGifFilter", p->width) != 0)
    return -2;
  auto* w = new (std::nothrow) encgif{};
  if (w == nullptr || !w->strtab.init() || !(w->lineptr = allocBytes(p->width))) {
    Iutprintf(kMarker, 8, "not enough memory.\n");
    delete w;
    return -2;
  }
  w->width = p->width;
  w->height = p->height;
  f->envP = w;
  return 0;
}

int encgifRead(F_FILE* f, unsigned char* dest, int count) noexcept {
  auto* w = workOf<encgif>(f);
  int done = 0;
  while (!deliver(w->toret, w->start_toret, dest, count, done)) {
    if (w->finished) break;
    if (!w->writtenfirstcode) {
      // The initial width comes from the GIF writer, once: minimum code size + 1.
      w->init_bps = std::clamp<int32_t>(glb_init_bps, 3, 9);
      glb_init_bps = 9;
      w->clear = 1 << (w->init_bps - 1);
      w->end = w->clear + 1;
      w->resetTable();
      w->toret.push_back(static_cast<unsigned char>(w->init_bps - 1));
      w->put(w->clear);
      w->writtenfirstcode = true;
      continue;
    }
    if (w->rowsread >= w->height) {
      w->finish();
      continue;
    }
    const int got = F_fread(w->lineptr.get(), 1, w->width, f->fd);
    const int n = std::max(got, 0);
    ++w->rowsread;
    if (n < w->width) {
      Iutprintf(kMarker, 4, "Only read %d of %d bytes\n", n, w->width);
      w->rowsread = w->height;
    }
    const unsigned char* row = w->lineptr.get();
    for (int i = 0; i < n; ++i) w->encode(w->init_bps == 3 ? row[i] >> 7 : row[i] & (w->clear - 1));
  }
  return done;
}

int encgifClose(F_FILE* f) noexcept {
  delete workOf<encgif>(f);
  f->envP = nullptr;
  return 0;
}

}  // namespace

KMX_API filter VelrDeclzwFilter = {declzwOpen, declzwRead, nullptr,     nullptr, nullptr,
                                   nullptr,    nullptr,    declzwClose, nullptr};
KMX_API filter VelrEnclzwFilter = {enclzwOpen, enclzwRead, nullptr,     nullptr, nullptr,
                                   nullptr,    nullptr,    enclzwClose, nullptr};
KMX_API filter VelrEncGifFilter = {encgifOpen, encgifRead, nullptr,     nullptr, nullptr,
                                   nullptr,    nullptr,    encgifClose, nullptr};
