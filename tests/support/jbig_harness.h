// jbig_harness.h: test support of the JBIG and ABIC coder tests: bitmaps, PBM files, the
// generated fixtures (netpbm tools and our own patterns), the independent jbigkit tools,
// and whole-page encoding and decoding through encline/decline.
#ifndef KMX_TESTS_SUPPORT_JBIG_HARNESS_H
#define KMX_TESTS_SUPPORT_JBIG_HARNESS_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ccr.h"
#include "ccr_testutil.h"

namespace jbigtest {

// A bilevel image: rows of ceil(w/8) bytes, first pel in the high bit, 1 black.
struct Bitmap {
  unsigned w = 0;
  unsigned h = 0;
  std::vector<uint8_t> bits;

  unsigned bpl() const { return (w + 7) / 8; }
  unsigned pel(unsigned x, unsigned y) const { return (bits[y * bpl() + x / 8] >> (7 - x % 8)) & 1; }
  void set(unsigned x, unsigned y) { bits[y * bpl() + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8)); }
  // Pels only: the pad bits at the end of each row are ignored.
  bool samePels(const Bitmap& o) const {
    if (w != o.w || h != o.h) return false;
    for (unsigned y = 0; y < h; ++y)
      for (unsigned x = 0; x < w; ++x)
        if (pel(x, y) != o.pel(x, y)) return false;
    return true;
  }
};

inline Bitmap blank(unsigned w, unsigned h) {
  Bitmap b;
  b.w = w;
  b.h = h;
  b.bits.assign(static_cast<size_t>(b.bpl()) * h, 0);
  return b;
}

// Files, tools and PBM parsing are the coder tests' common ones.
using ccrtest::haveTool;
using ccrtest::readFile;
using ccrtest::writeFile;

// Reads a raw (P4) or plain (P1) PBM file; an empty bitmap when it is not one.
inline Bitmap readPbm(const std::string& path) {
  ccrtest::Page p;
  if (!ccrtest::parsePbm(readFile(path), p)) return Bitmap{};
  Bitmap b;
  b.w = p.width;
  b.h = p.rows;
  b.bits = std::move(p.bits);
  return b;
}

inline void writePbm(const std::string& path, const Bitmap& b) {
  std::string head = "P4\n" + std::to_string(b.w) + " " + std::to_string(b.h) + "\n";
  std::vector<uint8_t> d(head.begin(), head.end());
  d.insert(d.end(), b.bits.begin(), b.bits.end());
  writeFile(path, d);
}

// A scratch directory removed with its files at the end of the test.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/jbigtest.XXXXXX";
    const char* p = mkdtemp(tmpl);
    path_ = p ? p : "/tmp";
  }
  ~TempDir() {
    if (path_ != "/tmp") {
      const std::string cmd = "rm -rf '" + path_ + "'";
      if (system(cmd.c_str()) != 0) {
      }
    }
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline int run(const std::string& cmd) { return system(cmd.c_str()); }

// Pels in one-pixel-wide lines: every 7th column and every 5th row black, and a diagonal,
// on a width that is not a multiple of 8.
inline Bitmap thinLines() {
  Bitmap b = blank(203, 61);
  for (unsigned y = 0; y < b.h; ++y)
    for (unsigned x = 0; x < b.w; ++x)
      if (x % 7 == 3 || y % 5 == 0 || x == y * 3) b.set(x, y);
  return b;
}

// Alternating pels: the largest number of colour changes a line can have.
inline Bitmap checker(unsigned w, unsigned h) {
  Bitmap b = blank(w, h);
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x)
      if ((x + y) & 1) b.set(x, y);
  return b;
}

// The generated fixtures by name. Those made by netpbm tools come back empty when the
// tools are missing.
inline Bitmap fixture(const std::string& name) {
  static std::map<std::string, Bitmap> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  Bitmap b;
  if (name == "lines") {
    b = thinLines();
  } else if (name == "checker") {
    b = checker(131, 17);
  } else {
    static const std::map<std::string, std::string> tools = {
        {"text", "printf 'Bilevel coders\\nJBIG and ABIC\\n0123456789 abcdefghij\\n' | pbmtext"},
        {"halftone", "pgmramp -diag 301 203 | pgmtopbm -fs"},
        {"dither", "pgmramp -lr 640 97 | pgmtopbm -dither8"},
        {"noise", "pgmnoise -randomseed=7 157 99 | pgmtopbm -threshold"},
        {"white", "pbmmake -white 1728 24"},
        {"black", "pbmmake -black 77 33"},
        {"width1", "pgmnoise -randomseed=3 1 40 | pgmtopbm -threshold"},
        {"width2", "pgmnoise -randomseed=4 2 31 | pgmtopbm -threshold"},
        {"width3", "pgmnoise -randomseed=5 3 29 | pgmtopbm -threshold"},
    };
    auto t = tools.find(name);
    if (t != tools.end() && haveTool("pbmmake")) {
      TempDir dir;
      const std::string out = dir.file("f.pbm");
      if (run("(" + t->second + ") > '" + out + "' 2>/dev/null") == 0) b = readPbm(out);
    }
  }
  cache[name] = b;
  return b;
}

inline const std::vector<std::string>& fixtureNames() {
  static const std::vector<std::string> names = {"text",  "halftone", "dither", "noise",  "white", "black",
                                                 "lines", "checker",  "width1", "width2", "width3"};
  return names;
}

// ---- whole pages through encline/decline ----

struct Coded {
  std::vector<uint8_t> data;
  uint16_t rc = 0;
};

struct Decoded {
  Bitmap image;
  uint16_t rc = 0;
  unsigned lines = 0;
  uint16_t alg = 0;  // the algorithm code the block holds afterwards
};

// Variations of a decoding run.
struct DecodeOptions {
  unsigned maxRows = 100000;            // stop after this many lines
  size_t chunk = 1000;                  // coded bytes per input callback
  uint16_t startRc = 0;                 // status code left in the block before the first call
  size_t refuseAfter = SIZE_MAX;        // the input callback refuses (asking to resume) past this many bytes
  uint16_t linesPerCall = 0;            // doymax: each call ends after this many lines, then resumes
  size_t outBytes = 0;                  // the caller's output buffer (0: four lines)
  std::function<void(dparms&)> adjust;  // changes the block last (output geometry)
};

struct EncodeSink {
  std::vector<uint8_t> out;
  bool refuse = false;
  // Input in pieces: `chunk` raster bytes per input callback, every other callback asking
  // the caller to resume later.
  std::vector<uint8_t>* raster = nullptr;
  size_t fed = 0;
  size_t chunk = 0;
  bool pauseNext = false;
};

inline int takeCoded(eparms* e) {
  auto* s = static_cast<EncodeSink*>(e->euparms);
  if (s->refuse) {  // asks to resume later
    e->erc = CCR_E_CONTINUE;
    return 1;
  }
  s->out.insert(s->out.end(), e->eobuffer, e->eobuffer + e->eonvalid);
  e->eonvalid = 0;
  return 0;
}

inline int endInput(eparms* e) {
  e->eichange = 0x80;  // end of input
  return 0;
}

inline int giveRaster(eparms* e) {
  auto* s = static_cast<EncodeSink*>(e->euparms);
  if (s->fed >= s->raster->size()) return endInput(e);
  if (s->pauseNext) {
    s->pauseNext = false;
    e->erc = CCR_E_CONTINUE;
    return 1;
  }
  s->pauseNext = true;
  const size_t n = std::min(s->chunk, s->raster->size() - s->fed);
  e->eibuffer = s->raster->data() + s->fed;
  e->einused = 0;
  e->einmax = static_cast<uint32_t>(n);
  s->fed += n;
  return 0;
}

// Encodes a page with algorithm code `alg`; rows = the line count announced (einrow),
// the image height unless given. `outCap` is the caller's coded buffer size.
// With `chunk` nonzero the input comes `chunk` bytes at a time and every other input
// callback ends the call, which the caller then resumes.
// `leftPad` and `rightPad` white pels are added around each line (eolftpad, eortpad);
// `adjust` changes the block last (other input geometry).
inline Coded encodePage(const Bitmap& img, uint16_t alg, int rows = -1, uint32_t outCap = 4096,
                        bool refuseOutput = false, size_t chunk = 0, unsigned leftPad = 0,
                        unsigned rightPad = 0, const std::function<void(eparms&)>& adjust = {}) {
  eparms e;
  std::memset(&e, 0, sizeof e);
  std::vector<uint8_t> raster = img.bits;  // the line input needs a writable buffer
  const size_t lineBytes = 2 * static_cast<size_t>(img.w + leftPad + rightPad) + 32;
  std::vector<uint16_t> b1(lineBytes / 2), b2(lineBytes / 2), b3(lineBytes / 2);
  std::vector<uint8_t> obuf(outCap);
  EncodeSink sink;
  sink.refuse = refuseOutput;
  e.ereset = CCR_RESET_GLUE;
  e.eoalg = alg;
  e.eibuffer = raster.data();
  e.einmax = static_cast<uint32_t>(raster.size());
  e.eiwid = static_cast<uint16_t>(img.bpl());
  e.eincol = static_cast<uint16_t>(img.w);
  e.eoncol = static_cast<uint16_t>(img.w + leftPad + rightPad);
  e.eolftpad = static_cast<uint16_t>(leftPad);
  e.eortpad = static_cast<uint16_t>(rightPad);
  e.eobuffer = obuf.data();
  e.eonmax = outCap;
  e.ebuf1 = b1.data();
  e.ebuf2 = b2.data();
  e.ebuf3 = b3.data();
  e.ebuflen = static_cast<uint16_t>(lineBytes);
  e.einrow = static_cast<uint16_t>(rows < 0 ? img.h : static_cast<unsigned>(rows));
  e.ein_fct = endInput;
  e.eout_fct = takeCoded;
  e.euparms = &sink;
  if (img.h == 0) e.einmax = 0;
  if (adjust) adjust(e);
  if (chunk) {
    sink.raster = &raster;
    sink.chunk = chunk;
    e.einmax = 0;
    e.ein_fct = giveRaster;
  }
  encline(&e);
  for (int calls = 0; e.erc == CCR_E_CONTINUE && calls < 1000000; ++calls) encline(&e);
  sink.out.insert(sink.out.end(), obuf.data(), obuf.data() + e.eonvalid);
  Coded c;
  c.data = std::move(sink.out);
  c.rc = e.erc;
  return c;
}

struct DecodeState {
  Bitmap* image;
  unsigned row;
  unsigned maxRows;
  const std::vector<uint8_t>* data;
  size_t fed;
  size_t chunk;
  size_t refuseAfter;
};

inline int giveCoded(dparms* d) {
  auto* s = static_cast<DecodeState*>(d->duparms);
  if (s->fed >= s->refuseAfter) {
    d->drc = CCR_D_CONTINUE;
    return 1;
  }
  const size_t n = std::min(s->chunk, s->data->size() - s->fed);
  d->dibuffer = const_cast<uint8_t*>(s->data->data()) + s->fed;
  d->dinused = 0;
  d->dinmax = static_cast<uint32_t>(n);
  s->fed += n;
  return 0;
}

// Takes the bytes written so far (a line may come in pieces) up to maxRows lines.
inline int takeLines(dparms* d) {
  auto* s = static_cast<DecodeState*>(d->duparms);
  const size_t bpl = s->image->bpl();
  std::vector<uint8_t>& bits = s->image->bits;
  const size_t limit = static_cast<size_t>(s->maxRows) * bpl;
  const size_t n = std::min<size_t>(d->donvalid, limit > bits.size() ? limit - bits.size() : 0);
  bits.insert(bits.end(), d->dobuffer, d->dobuffer + n);
  s->row = static_cast<unsigned>(bits.size() / bpl);
  d->donvalid = 0;
  return s->row >= s->maxRows ? 1 : 0;  // enough lines: stop the call
}

// Decodes coded data of lines `w` pels wide with algorithm code `alg`, as `opt` says.
inline Decoded decodePage(const std::vector<uint8_t>& data, unsigned w, uint16_t alg,
                          const DecodeOptions& opt = DecodeOptions{}) {
  dparms d;
  std::memset(&d, 0, sizeof d);
  Decoded r;
  r.image.w = w;
  const unsigned bpl = (w + 7) / 8;
  const size_t lineBytes = 2 * static_cast<size_t>(w) + 32;
  std::vector<uint16_t> b1(lineBytes / 2), b2(lineBytes / 2), b3(lineBytes / 2);
  std::vector<uint8_t> obuf(opt.outBytes ? opt.outBytes : static_cast<size_t>(bpl) * 4);
  DecodeState st{&r.image, 0, opt.maxRows, &data, 0, opt.chunk, opt.refuseAfter};
  d.drc = opt.startRc;
  d.dreset = CCR_RESET_GLUE;
  d.dialg = alg;
  d.dobuffer = obuf.data();
  d.donmax = static_cast<uint32_t>(obuf.size());
  d.dbuf1 = b1.data();
  d.dbuf2 = b2.data();
  d.dbuf3 = b3.data();
  d.dbuflen = static_cast<uint16_t>(lineBytes);
  d.dincol = d.doncol = static_cast<uint16_t>(w);
  d.dowid = static_cast<uint16_t>(bpl);
  d.din_fct = giveCoded;
  d.dout_fct = takeLines;
  d.duparms = &st;
  if (opt.linesPerCall) {
    d.doymax = opt.linesPerCall;
    d.dany_fct = [](dparms*) { return 1; };  // end the call; the block says continue
  }
  if (opt.adjust) opt.adjust(d);
  decline(&d);
  for (int calls = 0; d.drc == CCR_D_CONTINUE && calls < 1000000; ++calls) decline(&d);
  if (d.donvalid) takeLines(&d);
  r.rc = d.drc;
  r.alg = d.dialg;
  r.lines = st.row;
  r.image.h = st.row;
  r.image.bits.resize(static_cast<size_t>(bpl) * st.row);
  return r;
}

}  // namespace jbigtest

#endif  // KMX_TESTS_SUPPORT_JBIG_HARNESS_H
