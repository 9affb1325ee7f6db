// coder_filters.cpp: the bilevel decode and encode filters over the coder drivers
// (ccrdrv.h), and the JBIG placeholders.
//
// VelrDecodeFilter reveals one decoded line at a time: a packed row of (width + 7) / 8
// bytes, or a run-end line when wantrunends is 1. Once the coder has ended at the end of
// the page the rest of a plane of known height is white: zero rows, or all-white run-end
// lines. Coded bytes that run out before the rows of a plane of known height (a file cut
// short) end the plane there with -8, and the person converting is told the row. A coder
// that stops on data it cannot decode (Group 4, or Group 3 before its first line) ends the
// plane there with the stream in error.
// VelrEncodeFilter reads raster rows or run-end lines from the stream underneath and
// delivers the coded bytes.

#include <algorithm>
#include <cstring>
#include <vector>

#include "ccrdrv.h"
#include "iutprintf_int.h"
#include "velrfilt_int.h"

namespace {

using kmx::filters::allocBytes;
using kmx::filters::Bytes;
using kmx::filters::drainFlush;
using kmx::filters::workOf;

const module_marker kMarker = {__FILE__, "", __DATE__};

constexpr uint16_t kNormalEnd = 0xBF00;  // the coder wrote the end of its page
constexpr int kCoderInput = 10000;       // bytes of the encoder's input buffer
constexpr int kOverflowLines = 100;      // initial overflow buffer of the encoder, in lines

// The algorithm codes these filters drive: the T.4/T.6 family and ABIC.
bool algOk(int16_t alg) {
  const auto a = static_cast<uint16_t>(alg);
  return a <= 4 || a == 6 || a == 0xFFFF;
}

// ---- Decoding ----------------------------------------------------------------------------------

struct decwork {
  Bytes line;     // the line handed out by reveal
  Bytes linebuf;  // decoded bytes that did not fit the line
  unsigned char* usernext;
  int userroom;
  dparms* decenv;
  bool eof;            // the coder has ended
  bool failed;         // ... on data it cannot decode: the plane is not padded
  int linebytes;       // bytes held in linebuf
  int64_t bytestopad;  // raster rows: bytes still owed to the plane; -1: height not known
  int64_t linesleft;   // run-end lines: lines still owed; -1: height not known
  int bytesperline;    // size of one line
  bool runends;
  int32_t width;
  F_FILE* file;
  int64_t totalread;
  int64_t totalwritten;
  int64_t linesmade;  // lines the coder has delivered
  int64_t maxlines;   // the most lines of a plane of unknown height (the plane limit)
  decodeflt_param cp;
  uint64_t toldAtOpen;  // what had been told to the person converting when the filter opened
};

int decRead(void* env, uint8_t* dest, int room) {
  auto* w = static_cast<decwork*>(env);
  const int got = F_fread(dest, 1, room, w->file);
  if (got <= 0) return 0;
  w->totalread += got;
  return got;
}

int decWrite(void* env, uint8_t* bytes, int count) {
  auto* w = static_cast<decwork*>(env);
  const int k = std::min(count, w->userroom);
  std::memcpy(w->usernext, bytes, static_cast<size_t>(k));
  w->usernext += k;
  w->userroom -= k;
  const int rest = count - k;
  if (rest > 0) {
    if (w->linebytes + rest > w->bytesperline) {
      Iutprintf(kMarker, 8, "fldec: Error too many bytes left %ld max is %ld\n",
                static_cast<long>(w->linebytes + rest), static_cast<long>(w->bytesperline));
      return -1;
    }
    std::memcpy(w->linebuf.get() + w->linebytes, bytes + k, static_cast<size_t>(rest));
    w->linebytes += rest;
  }
  w->totalwritten += count;
  return count;
}

int decOpen(F_FILE* f, void* parms) noexcept {
  const auto* p = static_cast<const decodeflt_param*>(parms);
  if (p == nullptr || !algOk(p->alg) || p->width < 1 || p->width > 0xFFFF) return -1;
  const bool runends = p->wantrunends == 1;
  const int linesize = runends ? 2 * p->width + 20 : (p->width + 7) / 8;
  if (p->height > 0 && VelrPlaneOk("VelrDecodeFilter", p->width, p->height, 1) != 0) return -1;
  auto* w = new (std::nothrow) decwork{};
  if (w == nullptr) return -1;
  w->cp = *p;
  w->toldAtOpen = kmx::velloran::toldSerial();
  w->width = p->width;
  w->runends = runends;
  w->bytesperline = linesize;
  w->file = f->fd;
  w->bytestopad = p->height > 0 && !runends ? int64_t{p->height} * linesize : -1;
  w->linesleft = p->height > 0 && runends ? p->height : -1;
  w->maxlines = VELR_MAX_PLANE_PIXELS / p->width;
  w->line = allocBytes(linesize);
  w->linebuf = allocBytes(linesize);
  if (w->line && w->linebuf)
    w->decenv = ccrdsetup(static_cast<uint16_t>(p->alg), p->width, 1, runends ? 1 : 0, 0, decRead, decWrite,
                          w, static_cast<uint16_t>(p->yscale > 0 ? p->yscale : 0));
  if (w->decenv == nullptr) {
    delete w;
    return -1;
  }
  f->envP = w;
  return 0;
}

// True when the coder stopped on data it cannot decode (an invalid code, a line of the
// wrong width) rather than at the end of its page or of the coded bytes. Group 3 data,
// which fax machines send with damaged lines, fails only when not one line decoded.
bool invalidData(const decwork* w, int rc) {
  if (rc == CCR_D_CONTINUE || rc == 0 || rc == CCR_D_NODATA) return false;
  const auto alg = static_cast<uint16_t>(w->cp.alg);
  const bool twoDimensional = alg == CCR_ALG_G4 || alg == CCR_ALG_KTXMMR;
  return twoDimensional || w->linesmade == 0;
}

const char* algName(int16_t alg) {
  switch (static_cast<uint16_t>(alg)) {
    case CCR_ALG_G4:
      return "Group 4";
    case CCR_ALG_KTXMMR:
      return "MMR";
    case CCR_ALG_ABIC:
      return "ABIC";
    default:
      return "Group 3";
  }
}

// Whether a plane of known height still owes rows after a line of n bytes.
bool owesMore(const decwork* w, int n) {
  if (w->runends) return w->linesleft >= 0 && w->linesleft - (n > 0 ? 1 : 0) > 0;
  return w->bytestopad >= 0 && w->bytestopad - n > 0;
}

// Fills the line with white: zero bytes, or an all-white run-end line.
int whiteLine(decwork* w) {
  if (!w->runends) {
    const int n = static_cast<int>(std::min<int64_t>(w->bytesperline, w->bytestopad));
    std::memset(w->line.get(), 0, static_cast<size_t>(n));
    return n;
  }
  const uint16_t white[8] = {16,
                             0,
                             0,
                             0,
                             static_cast<uint16_t>(w->width),
                             static_cast<uint16_t>(w->width),
                             static_cast<uint16_t>(w->width),
                             static_cast<uint16_t>(w->width)};
  std::memcpy(w->line.get(), white, sizeof white);
  return 16;
}

int decReveal(F_FILE* f, unsigned char** where, int) noexcept {
  auto* w = workOf<decwork>(f);
  const bool owed = w->runends ? w->linesleft != 0 : w->bytestopad != 0;
  int n = 0;
  if (!owed) {
    n = 0;
  } else if (w->linebytes > 0) {
    n = w->linebytes;
    std::memcpy(w->line.get(), w->linebuf.get(), static_cast<size_t>(n));
    w->linebytes = 0;
  } else if (!w->eof) {
    w->usernext = w->line.get();
    w->userroom = w->bytesperline;
    w->decenv->doymax = 1;
    const int rc = ccrdrun(w->decenv);
    n = w->bytesperline - w->userroom;
    if (rc != CCR_D_CONTINUE || n == 0) w->eof = true;
    if (n > 0) ++w->linesmade;
    if (invalidData(w, rc)) {
      kmx::velloran::tellUser(8, "%s data: invalid code after %lld lines; the page ends there",
                              algName(w->cp.alg), static_cast<long long>(w->linesmade));
      F_fseterror(f, 1);
      w->failed = true;
    } else if (w->eof && w->decenv->drc == CCR_D_NODATA && owesMore(w, n)) {
      // The coded bytes ran out (the file is cut short) before the rows of a plane of known
      // height, without the page's end code: the rows decoded are delivered, then -8.
      if (!kmx::velloran::toldSince(w->toldAtOpen))
        kmx::velloran::tellDataEnd(w->cp.what, w->linesmade + 1, false, algName(w->cp.alg), nullptr);
      F_fseterror(f, -8);
      w->failed = true;
    }
    // A plane of unknown height ends with its coded data (the coder reports the end of
    // the data), or at the plane limit.
    if (w->bytestopad < 0 && w->linesleft < 0 && w->linesmade >= w->maxlines) {
      if (!w->eof)
        Iutprintf(kMarker, 8, "fldec: plane of unknown height ends at the limit of %lld lines\n",
                  static_cast<long long>(w->maxlines));
      w->eof = true;
    }
  }
  if (n == 0 && owed && w->eof && !w->failed && (w->runends ? w->linesleft > 0 : w->bytestopad > 0))
    n = whiteLine(w);
  if (n == 0) {
    F_fseteof(f);
    return 0;
  }
  if (w->runends) {
    if (w->linesleft > 0) --w->linesleft;
  } else if (w->bytestopad >= 0) {
    n = static_cast<int>(std::min<int64_t>(n, w->bytestopad));
    w->bytestopad -= n;
  }
  F_setvbuf(f, w->line.get(), 1, n);
  *where = w->line.get();
  return n;
}

int decClose(F_FILE* f) noexcept {
  auto* w = workOf<decwork>(f);
  if (w != nullptr) {
    ccrdfinish(w->decenv);
    delete w;
  }
  f->envP = nullptr;
  return 0;
}

// ---- Encoding ----------------------------------------------------------------------------------

struct encwork {
  unsigned char* usernext;
  int userroom;
  eparms* encenv;
  bool eof;                            // the coder has ended
  std::vector<unsigned char> enc_buf;  // coded bytes that did not fit the caller's buffer
  size_t enc_bufout;                   // the first of them not yet delivered
  Bytes rasterbuf;                     // the coder's input buffer
  F_FILE* file;
  int64_t totalread;
  encodeflt_param cp;
};

int encRead(void* env, uint8_t** buf, uint32_t used, uint32_t max) {
  auto* w = static_cast<encwork*>(env);
  if (w->eof) return 0;
  if (used != max && max != 0) Iutprintf(kMarker, 0, "used (%d) not equal to max (%d) \n", used, max);
  *buf = w->rasterbuf.get();
  const int got = F_fread(w->rasterbuf.get(), 1, kCoderInput, w->file);
  if (got < 0) return got;
  if (got < kCoderInput) Iutprintf(kMarker, 0, "%d of %d bytes read\n", got, kCoderInput);
  w->totalread += got;
  return got;
}

int encWrite(void* env, uint8_t* bytes, int count) {
  auto* w = static_cast<encwork*>(env);
  const int k = std::min(count, w->userroom);
  if (k > 0) std::memcpy(w->usernext, bytes, static_cast<size_t>(k));
  w->usernext += k;
  w->userroom -= k;
  if (count > k) {
    const size_t need = w->enc_buf.size() + static_cast<size_t>(count - k);
    if (need > w->enc_buf.capacity()) {
      const size_t grow = std::max(2 * w->enc_buf.capacity(), need);
      Iutprintf(kMarker, 0, "Expanding encbuf from %li to %li bytes\n",
                static_cast<long>(w->enc_buf.capacity()), static_cast<long>(grow));
      if (VelrAllocOk("VelrEncodeFilter", static_cast<int64_t>(grow)) != 0) return -1;
      try {
        w->enc_buf.reserve(grow);
      } catch (const std::bad_alloc&) {
        Iutprintf(kMarker, 8, "Out of memory.\n");
        return -1;
      }
    }
    w->enc_buf.insert(w->enc_buf.end(), bytes + k, bytes + count);
  }
  return count;
}

int encOpen(F_FILE* f, void* parms) noexcept {
  const auto* p = static_cast<const encodeflt_param*>(parms);
  if (p == nullptr || !algOk(p->alg) || p->width < 1 || p->width > 0xFFFF) return -1;
  auto* w = new (std::nothrow) encwork{};
  if (w == nullptr) {
    Iutprintf(kMarker, 8, "Out of memory.\n");
    return -1;
  }
  w->cp = *p;
  w->file = f->fd;
  w->rasterbuf = allocBytes(kCoderInput);
  try {
    w->enc_buf.reserve(static_cast<size_t>(kOverflowLines) * ((p->width + 7) / 8));
  } catch (const std::bad_alloc&) {
    w->rasterbuf.reset();
  }
  if (!w->rasterbuf) {
    Iutprintf(kMarker, 8, "Out of memory.\n");
    delete w;
    return -1;
  }
  w->encenv =
      ccresetup(static_cast<uint16_t>(p->alg), p->width, p->userunends == 1 ? 1 : 0, 0, encRead, encWrite, w);
  if (w->encenv == nullptr) {
    delete w;
    return -1;
  }
  f->envP = w;
  return 0;
}

int encFilterRead(F_FILE* f, unsigned char* dest, int count) noexcept {
  auto* w = workOf<encwork>(f);
  int done = 0;
  while (done < count) {
    if (w->enc_bufout < w->enc_buf.size()) {
      const size_t k = std::min(static_cast<size_t>(count - done), w->enc_buf.size() - w->enc_bufout);
      std::memcpy(dest + done, w->enc_buf.data() + w->enc_bufout, k);
      w->enc_bufout += k;
      done += static_cast<int>(k);
      if (w->enc_bufout == w->enc_buf.size()) {
        w->enc_buf.clear();
        w->enc_bufout = 0;
      }
      continue;
    }
    if (w->eof) break;
    w->usernext = dest + done;
    w->userroom = count - done;
    const uint16_t rc = ccrerun(w->encenv);
    const int produced = (count - done) - w->userroom;
    done += produced;
    if (rc != 0 || (produced == 0 && w->enc_buf.empty())) {
      w->eof = true;
      if (rc != kNormalEnd && rc != CCR_END) Iutprintf(kMarker, 8, "error from encoder rc=%x\n", rc);
    }
  }
  return done;
}

int encClose(F_FILE* f) noexcept {
  auto* w = workOf<encwork>(f);
  if (w == nullptr) return 0;
  if (!w->eof) {
    w->eof = true;
    w->userroom = 0;
    const uint16_t rc = ccrerun(w->encenv);
    Iutprintf(kMarker, 0, "Called encoder to finish up rc=%x\n", rc);
    if (rc != kNormalEnd) Iutprintf(kMarker, 0, "error from encoder rc=%x\n", rc);
  }
  ccrefinish(w->encenv);
  delete w;
  f->envP = nullptr;
  return 0;
}

// ---- JBIG placeholders -------------------------------------------------------------------------

int refuseOpen(F_FILE*, void*) noexcept { return -1; }

}  // namespace

KMX_API filter VelrDecodeFilter = {decOpen, nullptr, decReveal, nullptr, nullptr,
                                   nullptr, nullptr, decClose,  nullptr};
KMX_API filter VelrEncodeFilter = {encOpen, encFilterRead, nullptr,  nullptr, nullptr,
                                   nullptr, drainFlush,    encClose, nullptr};
// JBIG data is coded by the coder family itself (algorithm codes -2 to -13); these two
// descriptors refuse every open.
KMX_API filter VelrDecJbigFilter = {refuseOpen, nullptr, nullptr, nullptr, nullptr,
                                    nullptr,    nullptr, nullptr, nullptr};
KMX_API filter VelrEncJbigFilter = {refuseOpen, nullptr, nullptr, nullptr, nullptr,
                                    nullptr,    nullptr, nullptr, nullptr};
