// rle_filters.cpp: the byte-oriented run-length filters: RLE8 decoding of a whole plane
// (VelrDrle8Filter, the bitmap form: lines delivered bottom first, a run never reaching
// past the end of its line; VelrDrle8xFilter: lines in stored order, runs going on across
// lines as its encoder VelrErle8xFilter writes them),
// RLE8 encoding into (count, value) pairs (VelrErle8xFilter), zero-byte run decoding
// (VelrDzbyteFilter) and PostScript RunLengthEncode (VelrPsrleFilter).

#include <algorithm>
#include <cstring>

#include "iutprintf_int.h"
#include "velrfilt_int.h"

namespace {

using kmx::filters::allocBytes;
using kmx::filters::Bytes;
using kmx::filters::closeWork;
using kmx::filters::drainFlush;
using kmx::filters::workOf;

const module_marker kMarker = {__FILE__, "", __DATE__};

int64_t bytesPerLine(const decodeflt_param* p) {
  return p->bitsPerSample == 1 ? (int64_t{p->width} + 7) / 8 : p->width;
}

// ---- RLE8 decoding ---------------------------------------------------------------------

struct drle8work {
  int32_t height;
  int32_t width;
  int64_t bytesinimage;  // plane size
  int64_t bytesperline;
  bool decoded;           // the plane has been decoded (at the first read)
  Bytes image;            // the whole decoded plane
  int64_t nextline;       // lines delivered
  int64_t linebytesleft;  // bytes of the current line not yet delivered
  bool bottomfirst;       // deliver the last line first
  int16_t id;
  const char* what;  // the format's keyword, for the line told where the data end
  // Data that end before the end-of-picture code and the plane's last line: the line they end
  // in (from the first stored, 0) and whether they reached into it; -1 when the data are whole.
  int64_t endLine = -1;
  bool endInLine = false;
  uint64_t toldAtOpen = 0;  // what had been told to the person converting when the filter opened
};

int drle8Open(F_FILE* f, void* parms, bool bottomfirst) {
  const auto* p = static_cast<const decodeflt_param*>(parms);
  if (p == nullptr || p->height < 1) return -1;
  const int64_t bpl = bytesPerLine(p);
  if (VelrPlaneOk("VelrDrle8Filter", bpl, p->height, 1) != 0) return -1;
  auto* w = new (std::nothrow) drle8work{};
  if (w == nullptr) return -1;
  w->height = p->height;
  w->width = p->width;
  w->bytesperline = bpl;
  w->bytesinimage = bpl * p->height;
  w->bottomfirst = bottomfirst;
  w->id = p->id;
  w->what = p->what;
  w->toldAtOpen = kmx::velloran::toldSerial();
  w->image = allocBytes(w->bytesinimage);
  if (!w->image) {
    delete w;
    return -1;
  }
  f->envP = w;
  return 0;
}
int drle8OpenBottom(F_FILE* f, void* parms) noexcept { return drle8Open(f, parms, true); }
int drle8OpenStored(F_FILE* f, void* parms) noexcept { return drle8Open(f, parms, false); }

// Decodes the whole plane; every write is clipped to the plane, and what the input does
// not reach stays 0. Input that ends before the end-of-picture code and the plane's last
// byte is noted (endLine).
void drle8Decode(drle8work* w, F_FILE* in) {
  unsigned char* img = w->image.get();
  const int64_t size = w->bytesinimage;
  const int64_t bpl = w->bytesperline;
  const bool rows = w->bottomfirst;  // bitmap rows: runs end at the end of their line
  std::memset(img, 0, static_cast<size_t>(size));
  int64_t y = 0, x = 0;  // line and byte of the next byte the data describe
  auto done = [&] { return rows ? y >= w->height : y * bpl + x >= size; };
  auto put = [&](int value) {
    if (!rows || x < bpl) {
      const int64_t at = y * bpl + x;
      if (at < size) img[at] = static_cast<unsigned char>(value);
    }
    ++x;
  };
  // Bitmap lines end only at an end of line (or a delta): bytes past the end of a line are
  // dropped up to it. Writers pad each line to its stored length (a multiple of 4 bytes) and
  // code the pad bytes too, so a full line followed by more data is that line's pad.
  bool ended = false;
  while (!done()) {
    const int n = F_fgetc(in);
    if (n < 0) break;
    if (n > 0) {
      const int v = F_fgetc(in);
      if (v < 0) break;
      for (int i = 0; i < n; ++i) put(v);
      continue;
    }
    const int code = F_fgetc(in);
    if (code < 0) break;
    if (code == 0) {  // end of line: the rest of the current line stays 0
      if (rows) {
        ++y;
        x = 0;
      } else {
        const int64_t at = y * bpl + x;
        y = (at + bpl - 1) / bpl;
        x = 0;
      }
    } else if (code == 1) {  // end of picture: the rest of the plane stays 0
      ended = true;
      break;
    } else if (code == 2) {  // delta: dy lines and dx bytes of 0
      const int dx = F_fgetc(in);
      const int dy = F_fgetc(in);
      if (dx < 0 || dy < 0) break;
      x += dx;
      y += dy;
    } else {  // literal run of `code` bytes, padded to an even count
      int i = 0;
      for (; i < code; ++i) {
        const int b = F_fgetc(in);
        if (b < 0) break;
        put(b);
      }
      if (i < code || ((code & 1) != 0 && F_fgetc(in) < 0)) break;
    }
  }
  // Where the data end: in the bitmap form bytes past the end of a line are dropped.
  const int64_t at = std::min(y * bpl + (rows ? std::min(x, bpl) : x), size);
  if (!ended && !done() && at < size) {
    Iutprintf(kMarker, 4, "fldrle8 eof at %d for %d \n", static_cast<int>(at), static_cast<int>(size));
    w->endLine = at / bpl;
    w->endInLine = at % bpl != 0;
  }
}

// Data that end early: the lines they hold whole are delivered (in the bitmap form, whose
// lines go out last stored first, the lost lines come first: none is), then the plane fails
// with -8 and the person converting is told the row where the data end, once.
int drle8Read(F_FILE* f, unsigned char* dest, int count) noexcept {
  auto* w = workOf<drle8work>(f);
  if (!w->decoded) {
    drle8Decode(w, f->fd);
    w->decoded = true;
    if (w->endLine >= 0 && !kmx::velloran::toldSince(w->toldAtOpen)) {
      // The row of the picture, top first, that the data end in.
      const int64_t row = w->bottomfirst ? w->height - w->endLine : w->endLine + 1;
      kmx::velloran::tellDataEnd(w->what, row, w->endInLine, "RLE8",
                                 w->bottomfirst ? " (stored bottom up)" : nullptr);
    }
  }
  // Lines delivered whole before the data end; all of them when the data are whole.
  const int64_t whole = w->endLine < 0 ? w->height : w->bottomfirst ? 0 : w->endLine;
  int done = 0;
  while (done < count) {
    if (w->linebytesleft == 0) {
      if (w->nextline >= whole) break;
      ++w->nextline;
      w->linebytesleft = w->bytesperline;
    }
    const int64_t line = w->bottomfirst ? w->height - w->nextline : w->nextline - 1;
    const int64_t from = line * w->bytesperline + (w->bytesperline - w->linebytesleft);
    const int64_t k = std::min<int64_t>(count - done, w->linebytesleft);
    std::memcpy(dest + done, w->image.get() + from, static_cast<size_t>(k));
    done += static_cast<int>(k);
    w->linebytesleft -= k;
  }
  if (done < count && w->endLine >= 0) F_fseterror(f, -8);
  return done;
}

// ---- RLE8 encoding -----------------------------------------------------------------------

struct erle8work {
  int fillcount;  // bytes of the current run
  int fillchar;   // its value; -1 before the first byte
  int pending;    // a byte read past the current run, or -1
  bool ended;
  unsigned char pair[2];
  int pairleft;  // bytes of `pair` not yet delivered
};

int erle8Open(F_FILE* f, void*) noexcept {
  auto* w = new (std::nothrow) erle8work{};
  if (w == nullptr) return -1;
  w->fillchar = -1;
  w->pending = -1;
  f->envP = w;
  return 0;
}

// The next (count, value) pair; false at the end of the input.
bool erle8Next(erle8work* w, F_FILE* in) {
  int first = w->pending >= 0 ? w->pending : F_fgetc(in);
  w->pending = -1;
  if (first < 0) return false;
  int n = 1;
  for (;;) {
    if (n == 255) break;
    const int c = F_fgetc(in);
    if (c < 0) break;
    if (c != first) {
      w->pending = c;
      break;
    }
    ++n;
  }
  w->pair[0] = static_cast<unsigned char>(n);
  w->pair[1] = static_cast<unsigned char>(first);
  w->pairleft = 2;
  return true;
}

int erle8Read(F_FILE* f, unsigned char* dest, int count) noexcept {
  auto* w = workOf<erle8work>(f);
  int done = 0;
  while (done < count) {
    if (w->pairleft == 0) {
      if (w->ended || !erle8Next(w, f->fd)) {
        w->ended = true;
        break;
      }
    }
    dest[done++] = w->pair[2 - w->pairleft];
    --w->pairleft;
  }
  return done;
}

// ---- Zero-byte runs -------------------------------------------------------------------------

struct dzbytework {
  int64_t zerocnt;     // zero bytes still to produce for the last run
  int64_t bytestopad;  // bytes still to produce in the plane
  bool eof;            // the input ended: the rest of the plane is zero
  int16_t id;
};

int dzbyteOpen(F_FILE* f, void* parms) noexcept {
  const auto* p = static_cast<const decodeflt_param*>(parms);
  if (p == nullptr || p->width < 0) return -1;
  auto* w = new (std::nothrow) dzbytework{};
  if (w == nullptr) return -1;
  w->bytestopad = p->height < 1 ? 0 : bytesPerLine(p) * p->height;
  w->id = p->id;
  f->envP = w;
  return 0;
}

int dzbyteRead(F_FILE* f, unsigned char* dest, int count) noexcept {
  auto* w = workOf<dzbytework>(f);
  int done = 0;
  while (done < count && w->bytestopad > 0) {
    if (w->zerocnt > 0 || w->eof) {
      const int64_t k = std::min<int64_t>({count - done, w->bytestopad, w->eof ? w->bytestopad : w->zerocnt});
      std::memset(dest + done, 0, static_cast<size_t>(k));
      done += static_cast<int>(k);
      w->bytestopad -= k;
      if (!w->eof) w->zerocnt -= k;
      continue;
    }
    const int c = F_fgetc(f->fd);
    if (c < 0) {
      Iutprintf(kMarker, 4, "fldzbyte eof at %d for %d \n", done, static_cast<int>(w->bytestopad));
      w->eof = true;
      continue;
    }
    dest[done++] = static_cast<unsigned char>(c);
    --w->bytestopad;
    if (c == 0) {
      const int extra = F_fgetc(f->fd);
      if (extra < 0) {
        w->eof = true;
        continue;
      }
      w->zerocnt = extra;
    }
  }
  return done;
}

// ---- PostScript run-length encoding ------------------------------------------------------------

constexpr int kLookahead = 1024;  // input bytes kept ahead
constexpr int kRefillBelow = 130;
constexpr int kMaxRun = 128;
constexpr unsigned char kEndOfData = 128;

struct runlength_work {
  int lenwaiting;  // bytes in waitingoutput
  unsigned char waitingoutput[kLookahead];
  bool inputended;
  bool finishedcomp;  // the end-of-data byte has been made
  int bufferlen;      // bytes of bufferout not yet delivered
  int bufferstart;
  unsigned char bufferout[kMaxRun + 1];
  psrle_param* cp;  // the caller's record
};

int psrleOpen(F_FILE* f, void* parms) noexcept {
  auto* w = new (std::nothrow) runlength_work{};
  if (w == nullptr) return -1;
  w->cp = static_cast<psrle_param*>(parms);
  f->envP = w;
  return 0;
}

void psrleRefill(runlength_work* w, F_FILE* in) {
  if (w->inputended || w->lenwaiting >= kRefillBelow) return;
  const int room = kLookahead - w->lenwaiting;
  const int got = F_fread(w->waitingoutput + w->lenwaiting, 1, room, in);
  if (got > 0) w->lenwaiting += got;
  if (got < room) w->inputended = true;
}

// Makes the next run in bufferout; false when everything has been made.
bool psrleNext(runlength_work* w, F_FILE* in) {
  psrleRefill(w, in);
  const unsigned char* b = w->waitingoutput;
  int used = 0;
  if (w->lenwaiting == 0) {
    if (w->finishedcomp) return false;
    w->bufferout[0] = kEndOfData;
    w->bufferlen = 1;
    w->finishedcomp = true;
  } else if (w->lenwaiting >= 3 && b[0] == b[1] && b[1] == b[2]) {
    int n = 3;
    while (n < kMaxRun && n < w->lenwaiting && b[n] == b[0]) ++n;
    w->bufferout[0] = static_cast<unsigned char>(257 - n);
    w->bufferout[1] = b[0];
    w->bufferlen = 2;
    used = n;
  } else {
    int n = w->lenwaiting;  // no three equal bytes ahead: every waiting byte
    const int last = std::min(kRefillBelow, w->lenwaiting - 2);
    for (int i = 0; i < last; ++i) {
      if (b[i] == b[i + 1] && b[i + 1] == b[i + 2]) {
        n = i;
        break;
      }
    }
    n = std::min(n, kMaxRun);
    w->bufferout[0] = static_cast<unsigned char>(n - 1);
    std::memcpy(w->bufferout + 1, b, static_cast<size_t>(n));
    w->bufferlen = n + 1;
    used = n;
  }
  w->bufferstart = 0;
  if (used > 0) {
    std::memmove(w->waitingoutput, w->waitingoutput + used, static_cast<size_t>(w->lenwaiting - used));
    w->lenwaiting -= used;
  }
  return true;
}

int psrleRead(F_FILE* f, unsigned char* dest, int count) noexcept {
  auto* w = workOf<runlength_work>(f);
  int done = 0;
  while (done < count) {
    if (w->bufferlen == 0 && !psrleNext(w, f->fd)) break;
    const int k = std::min(count - done, w->bufferlen);
    std::memcpy(dest + done, w->bufferout + w->bufferstart, static_cast<size_t>(k));
    done += k;
    w->bufferstart += k;
    w->bufferlen -= k;
  }
  return done;
}

}  // namespace

KMX_API filter VelrDrle8Filter = {drle8OpenBottom, drle8Read, nullptr,    nullptr,
                                  nullptr,         nullptr,   drainFlush, closeWork<drle8work>,
                                  nullptr};
KMX_API filter VelrDrle8xFilter = {drle8OpenStored, drle8Read, nullptr,    nullptr,
                                   nullptr,         nullptr,   drainFlush, closeWork<drle8work>,
                                   nullptr};
KMX_API filter VelrErle8xFilter = {
    erle8Open, erle8Read, nullptr, nullptr, nullptr, nullptr, drainFlush, closeWork<erle8work>, nullptr};
KMX_API filter VelrDzbyteFilter = {
    dzbyteOpen, dzbyteRead, nullptr, nullptr, nullptr, nullptr, drainFlush, closeWork<dzbytework>, nullptr};
KMX_API filter VelrPsrleFilter = {
    psrleOpen, psrleRead, nullptr, nullptr, nullptr, nullptr, drainFlush, closeWork<runlength_work>, nullptr};
