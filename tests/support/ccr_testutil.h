// ccr_testutil.h: helpers for the coder tests: bilevel pages, running encline/decline
// over whole pages through their callbacks, netpbm and libtiff tools as independent
// fixtures and oracles, and a minimal single-strip TIFF wrapper.
#ifndef KMX_TESTS_SUPPORT_CCR_TESTUTIL_H
#define KMX_TESTS_SUPPORT_CCR_TESTUTIL_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ccr.h"

namespace ccrtest {

// A bilevel page: rows of (width + 7) / 8 bytes, 1 = black, first pel in the high bit.
struct Page {
  uint32_t width = 0, rows = 0;
  std::vector<uint8_t> bits;
  uint32_t stride() const { return (width + 7) / 8; }
  // Pel (x, y) is bit 7 - x % 8 of byte x / 8 in row y. For example, x = 10 reads byte 1 of the
  // row, shifted right by 5. Neither x nor y is range-checked.
  bool pel(uint32_t x, uint32_t y) const { return (bits[y * stride() + x / 8] >> (7 - x % 8)) & 1; }
  void set(uint32_t x, uint32_t y, bool v) {
    uint8_t& b = bits[y * stride() + x / 8];
    // The mask picks the same bit that pel reads: x = 10 gives 0x80 >> 2 = 0x20.
    const uint8_t m = static_cast<uint8_t>(0x80 >> (x % 8));
    b = static_cast<uint8_t>(v ? (b | m) : (b & ~m));
  }
  // Clears the bits past the width in each row (they are not part of the page).
  void tidy() {
    // A width that is a multiple of 8 fills each last byte exactly, so there are no padding bits
    // to clear.
    if (width % 8 == 0) return;
    // Keeps the top width % 8 bits of the last byte. For example, width 10 gives 0xFF << 6, which
    // truncates to 0xC0, so two pels are kept and six padding bits are cleared.
    const uint8_t keep = static_cast<uint8_t>(0xFF << (8 - width % 8));
    for (uint32_t y = 0; y < rows; ++y) bits[y * stride() + stride() - 1] &= keep;
  }
};

inline Page blankPage(uint32_t w, uint32_t h, bool black = false) {
  Page p;
  p.width = w;
  p.rows = h;
  // A black page fills whole bytes with 0xFF, so tidy must clear the padding bits past the width
  // afterwards.
  p.bits.assign(static_cast<size_t>(p.stride()) * h, black ? 0xFF : 0x00);
  p.tidy();
  return p;
}

inline Page noisePage(uint32_t w, uint32_t h, unsigned seed, int blackPercent = 50) {
  Page p = blankPage(w, h);
  // The Mersenne twister's output is fixed by its seed, so the same seed always gives the same
  // page. Each pel is black when rng() % 100 < blackPercent, so 0 gives an all-white page and 100
  // an all-black one.
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) p.set(x, y, static_cast<int>(rng() % 100) < blackPercent);
  return p;
}

// ---- files and tools ----
// A scratch directory for this test process, removed when the process ends.
inline std::string tempDir() {
  // The path stays empty when mkdtemp fails, and the destructor then removes nothing.
  struct Dir {
    std::string path;
    Dir() {
      char tmpl[] = "/tmp/ccrtestXXXXXX";
      const char* d = mkdtemp(tmpl);
      path = d ? d : "";
    }
    ~Dir() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  };
  // A function-local static is made on the first call and destroyed at process exit, so every
  // caller in the process shares one directory.
  static Dir dir;
  return dir.path;
}

inline std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this from parsing as a function declaration. A file that cannot be
  // opened gives an empty vector.
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Runs a shell command with its error output discarded; its own redirections stand.
inline int run(const std::string& cmd) { return std::system(("(" + cmd + ") 2>/dev/null").c_str()); }

// The shell's command -v exits with 0 only when the name resolves to a command.
inline bool haveTool(const char* name) { return run(std::string("command -v ") + name + " >/dev/null") == 0; }

// Parses a raw (P4) or plain (P1) PBM file.
inline bool parsePbm(const std::vector<uint8_t>& f, Page& p) {
  size_t i = 0;
  // Loops so that runs of whitespace and '#' comments, each running to the end of its line, may
  // alternate before the next token.
  auto skipWs = [&] {
    for (;;) {
      while (i < f.size() && std::isspace(f[i])) ++i;
      if (i < f.size() && f[i] == '#') {
        while (i < f.size() && f[i] != '\n') ++i;
      } else {
        break;
      }
    }
  };
  // Reads an unsigned decimal after optional whitespace and comments. It fails if no digit
  // follows.
  auto number = [&](uint32_t& v) {
    skipWs();
    if (i >= f.size() || !std::isdigit(f[i])) return false;
    v = 0;
    while (i < f.size() && std::isdigit(f[i])) v = v * 10 + (f[i++] - '0');
    return true;
  };
  // Only the P4 and P1 magic numbers are accepted.
  if (f.size() < 2 || f[0] != 'P' || (f[1] != '4' && f[1] != '1')) return false;
  const bool raw = f[1] == '4';
  i = 2;
  if (!number(p.width) || !number(p.rows)) return false;
  p.bits.assign(static_cast<size_t>(p.stride()) * p.rows, 0);
  if (raw) {
    // Skips the single whitespace byte that ends a raw header. The rows then follow packed in the
    // same stride layout as Page.
    ++i;
    // The whole raster must be present before it is copied.
    if (f.size() - i < p.bits.size()) return false;
    std::memcpy(p.bits.data(), f.data() + i, p.bits.size());
  } else {
    for (uint32_t y = 0; y < p.rows; ++y)
      for (uint32_t x = 0; x < p.width; ++x) {
        skipWs();
        if (i >= f.size()) return false;
        // In plain PBM each pel is one character, with whitespace allowed between pels. Only '1'
        // sets a pel black.
        p.set(x, y, f[i++] == '1');
      }
  }
  // Padding bits of a raw file may be anything, so they are cleared to keep pages comparable
  // bytewise.
  p.tidy();
  return true;
}

inline std::vector<uint8_t> toPbm(const Page& p) {
  // The header is "P4\n<w> <h>\n" followed by the rows exactly as stored. This is the layout
  // parsePbm reads back.
  std::string head = "P4\n" + std::to_string(p.width) + " " + std::to_string(p.rows) + "\n";
  std::vector<uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), p.bits.begin(), p.bits.end());
  return out;
}

// Runs a netpbm pipeline that writes a PBM to stdout; false when the tool is missing.
inline bool pbmFromCommand(const std::string& cmd, Page& p) {
  const std::string path = tempDir() + "/fixture.pbm";
  // A nonzero exit status, such as a missing tool, returns false before anything is parsed.
  if (run(cmd + " > " + path) != 0) return false;
  return parsePbm(readFile(path), p);
}

// ---- a minimal single-strip TIFF ----
// compression 2 (modified Huffman), 3 (T.4) or 4 (T.6); t4options for compression 3.
inline std::vector<uint8_t> wrapTiff(const Page& p, uint16_t compression, uint32_t t4options,
                                     const std::vector<uint8_t>& strip) {
  // Little-endian header with magic 42. The first IFD offset is 8, which places the IFD directly
  // after the header.
  std::vector<uint8_t> f = {'I', 'I', 42, 0, 8, 0, 0, 0};
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  // Entries are in ascending tag order, as TIFF requires, and tag 292 appended last keeps that
  // order. Photometric 0 makes a 0 bit white, matching Page. RowsPerStrip equal to rows makes one
  // strip. The StripOffsets value is patched below.
  std::vector<Entry> e = {
      {256, 4, 1, p.width},     {257, 4, 1, p.rows}, {258, 3, 1, 1},
      {259, 3, 1, compression}, {262, 3, 1, 0},      {273, 4, 1, 0},
      {277, 3, 1, 1},           {278, 4, 1, p.rows}, {279, 4, 1, static_cast<uint32_t>(strip.size())}};
  if (compression == 3) e.push_back({292, 4, 1, t4options});
  // Count (2 bytes) plus 12 bytes per entry plus the next-IFD offset (4 bytes). Nine entries give
  // 114, so the strip starts at 122. Ten entries give 126 and a start of 134.
  const uint32_t ifdSize = 2 + 12 * static_cast<uint32_t>(e.size()) + 4;
  const uint32_t dataAt = 8 + ifdSize;
  for (auto& x : e)
    if (x.tag == 273) x.value = dataAt;
  auto put16 = [&](uint16_t v) {
    f.push_back(static_cast<uint8_t>(v));
    f.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto put32 = [&](uint32_t v) {
    put16(static_cast<uint16_t>(v));
    put16(static_cast<uint16_t>(v >> 16));
  };
  put16(static_cast<uint16_t>(e.size()));
  for (const auto& x : e) {
    put16(x.tag);
    put16(x.type);
    put32(x.count);
    // A SHORT value sits in the first two bytes of the 4-byte value field, padded with zero.
    if (x.type == 3) {
      put16(static_cast<uint16_t>(x.value));
      put16(0);
    } else {
      put32(x.value);
    }
  }
  // A next-IFD offset of 0 makes this the only IFD.
  put32(0);
  f.insert(f.end(), strip.begin(), strip.end());
  return f;
}

// Reads the one strip (or the strips, concatenated) of a little- or big-endian TIFF, and
// the tags the tests need. False on anything unexpected.
struct TiffInfo {
  // These defaults hold when a tag is absent: no compression and fill order 1.
  uint32_t width = 0, rows = 0, compression = 1, t4options = 0, fillorder = 1;
  std::vector<uint8_t> data;
};

inline bool readTiff(const std::vector<uint8_t>& f, TiffInfo& t) {
  if (f.size() < 8) return false;
  // 'I' selects little-endian; any other first byte is read as big-endian.
  const bool le = f[0] == 'I';
  auto u16 = [&](size_t at) -> uint32_t {
    // A read past the end yields 0 instead of failing, so a truncated IFD shows up as empty or
    // zero values.
    if (at + 2 > f.size()) return 0;
    return le ? f[at] | (f[at + 1] << 8) : (f[at] << 8) | f[at + 1];
  };
  auto u32 = [&](size_t at) -> uint32_t {
    return le ? u16(at) | (u16(at + 2) << 16) : (u16(at) << 16) | u16(at + 2);
  };
  // Only the first IFD is read.
  const uint32_t ifd = u32(4);
  const uint32_t n = u16(ifd);
  std::vector<uint32_t> offs, counts;
  auto values = [&](size_t entry, std::vector<uint32_t>& out) {
    const uint32_t type = u16(entry + 2), count = u32(entry + 4);
    const uint32_t size = type == 3 ? 2 : 4;
    // Values whose total size is 4 bytes or less are stored inline in the entry. Otherwise the
    // field holds their offset. Every type except 3 is read as 4-byte values.
    size_t at = count * size <= 4 ? entry + 8 : u32(entry + 8);
    for (uint32_t k = 0; k < count; ++k) out.push_back(size == 2 ? u16(at + 2 * k) : u32(at + 4 * k));
  };
  for (uint32_t k = 0; k < n; ++k) {
    const size_t entry = ifd + 2 + 12 * k;
    const uint32_t tag = u16(entry);
    std::vector<uint32_t> v;
    values(entry, v);
    // Entries with a count of 0 are skipped.
    if (v.empty()) continue;
    switch (tag) {
      case 256:
        t.width = v[0];
        break;
      case 257:
        t.rows = v[0];
        break;
      case 259:
        t.compression = v[0];
        break;
      case 266:
        t.fillorder = v[0];
        break;
      case 273:
        offs = v;
        break;
      case 279:
        counts = v;
        break;
      case 292:
        t.t4options = v[0];
        break;
      default:
        break;
    }
  }
  // Every strip needs both an offset and a byte count, and there must be at least one strip.
  if (offs.size() != counts.size() || offs.empty()) return false;
  for (size_t k = 0; k < offs.size(); ++k) {
    if (offs[k] + static_cast<size_t>(counts[k]) > f.size()) return false;
    // Strips are concatenated in tag order into one data stream.
    t.data.insert(t.data.end(), f.begin() + offs[k], f.begin() + offs[k] + counts[k]);
  }
  return true;
}

// ---- running the coders over whole pages ----
struct EncSink {
  std::vector<uint8_t> out;
  // Counts the calls to encInEnd.
  int inCalls = 0;
};

// Appends the valid output bytes and resets eonvalid, leaving the whole buffer free for the
// encoder's next bytes.
inline int encOut(eparms* e) {
  auto* s = static_cast<EncSink*>(e->euparms);
  s->out.insert(s->out.end(), e->eobuffer, e->eobuffer + e->eonvalid);
  e->eonvalid = 0;
  return 0;
}
inline int encInEnd(eparms* e) {
  static_cast<EncSink*>(e->euparms)->inCalls++;
  return 0;  // nothing more: the page ends
}
inline int encAny(eparms*) { return -1; }

// A heap-held encoder block with its buffers, set up for raster input of a page.
struct Encoder {
  std::vector<uint16_t> b1, b2;
  std::vector<uint8_t> obuf;
  EncSink sink;
  eparms e{};

  // The two line buffers hold width + 16 entries each. Width must fit in 16 bits, because the
  // column and length fields are uint16_t.
  Encoder(uint16_t alg, uint32_t width, uint32_t obufSize = 4096) {
    b1.assign(width + 16, 0);
    b2.assign(width + 16, 0);
    obuf.assign(obufSize, 0);
    e.ereset = CCR_RESET_GLUE;
    e.eoalg = alg;
    e.eincol = e.eoncol = static_cast<uint16_t>(width);
    // Bytes per input row, the same as Page::stride.
    e.eiwid = static_cast<uint16_t>((width + 7) / 8);
    e.ebuf1 = b1.data();
    e.ebuf2 = b2.data();
    e.ebuflen = static_cast<uint16_t>(2 * width + 16);
    e.eobuffer = obuf.data();
    e.eonmax = obufSize;
    e.ein_fct = encInEnd;
    e.eout_fct = encOut;
    e.eany_fct = encAny;
    // e points into this object's own members, so a copy or move of an Encoder would leave e
    // pointing at the original's buffers.
    e.euparms = &sink;
  }
  // Codes the rows of `raster` (all given at once); returns the coded bytes.
  std::vector<uint8_t> run(std::vector<uint8_t> raster) {
    // Keeping the raster in a member keeps eibuffer valid for as long as the encoder block is
    // used.
    input = std::move(raster);
    e.eibuffer = input.data();
    e.einused = 0;
    e.einmax = static_cast<uint32_t>(input.size());
    encline(&e);
    // Flushes whatever the encoder left in obuf when encline returned.
    if (e.eonvalid) encOut(&e);
    return sink.out;
  }
  std::vector<uint8_t> input;
};

inline std::vector<uint8_t> encodePage(uint16_t alg, const Page& p, uint16_t* rc = nullptr) {
  Encoder enc(alg, p.width);
  auto out = enc.run(p.bits);
  // erc is the encoder's result code after the run.
  if (rc) *rc = enc.e.erc;
  return out;
}

struct DecSrc {
  std::vector<uint8_t> data;
  size_t chunk = 0;  // bytes per input callback (0: all at once)
  size_t at = 0;
};

inline int decIn(dparms* d) {
  auto* s = static_cast<DecSrc*>(d->duparms);
  // Hands out what is left, in pieces of at most chunk bytes. For example, 10 bytes with chunk 4
  // are delivered as 4, 4, 2, then 0 on every later call.
  size_t n = s->data.size() - s->at;
  if (s->chunk && n > s->chunk) n = s->chunk;
  d->dibuffer = s->data.data() + s->at;
  d->dinused = 0;
  d->dinmax = static_cast<uint32_t>(n);
  s->at += n;
  return 0;
}
inline int decAny(dparms*) { return -1; }
// Refuses any request to empty the output buffer. The Decoder sizes that buffer to hold the whole
// page.
inline int decOutRefuse(dparms*) { return -1; }

struct Decoder {
  std::vector<uint16_t> b1, b2;
  std::vector<uint8_t> obuf;
  DecSrc src;
  dparms d{};

  Decoder(uint16_t alg, uint32_t width, uint32_t rows, std::vector<uint8_t> coded, size_t chunk = 0) {
    // A width of 0 still gets line buffers of 4096 + 16 entries.
    const uint32_t w = width ? width : 4096;
    b1.assign(w + 16, 0);
    b2.assign(w + 16, 0);
    src.data = std::move(coded);
    src.chunk = chunk;
    // One row more than asked for, plus 16 bytes. For example, width 10 and 3 rows give 2 * 4 + 16
    // = 24 bytes.
    obuf.assign(static_cast<size_t>((width + 7) / 8) * (rows + 1) + 16, 0);
    d.dreset = CCR_RESET_GLUE;
    d.dialg = alg;
    d.dincol = static_cast<uint16_t>(width);
    d.dbuf1 = b1.data();
    d.dbuf2 = b2.data();
    d.dbuflen = static_cast<uint16_t>(2 * w + 16);
    d.dobuffer = obuf.data();
    d.donmax = static_cast<uint32_t>(obuf.size());
    // doymax caps the number of rows decoded.
    d.doymax = static_cast<uint16_t>(rows);
    d.din_fct = decIn;
    d.dout_fct = decOutRefuse;
    d.dany_fct = decAny;
    d.duparms = &src;
  }
  uint16_t run() {
    decline(&d);
    return d.drc;
  }
};

// Decodes `rows` rows; rc receives the final code (0x1501 when all rows were written).
inline Page decodePage(uint16_t alg, uint32_t width, uint32_t rows, const std::vector<uint8_t>& coded,
                       uint16_t* rc = nullptr, size_t chunk = 0) {
  Decoder dec(alg, width, rows, coded, chunk);
  const uint16_t r = dec.run();
  if (rc) *rc = r;
  Page p = blankPage(width, rows);
  // Copies at most donvalid bytes. Rows the decoder did not write stay white.
  const size_t n = std::min(p.bits.size(), static_cast<size_t>(dec.d.donvalid));
  std::memcpy(p.bits.data(), dec.obuf.data(), n);
  return p;
}

// Mirrors the bit order within each byte, for example 0x01 to 0x80 and 0xC0 to 0x03, converting
// between the two fill orders.
inline std::vector<uint8_t> reverseBits(std::vector<uint8_t> v) {
  for (auto& b : v) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((b >> i) & 1) << (7 - i)));
    b = r;
  }
  return v;
}

}  // namespace ccrtest

#endif
