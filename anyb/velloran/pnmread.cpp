// pnmread.cpp: the readers of portable pixmaps, graymaps and bitmaps (rows "ppm",
// "pgm", "pbm"), plain ("P3", "P2", "P1") and raw ("P6", "P5", "P4").
//
// One header grammar: the magic, then width, height and (pixmap, graymap) the maximum
// value, with blanks and '#' comments before each number. One page; a pixmap's three
// planes each keep their own file position, so they may be read in any order. Samples
// are delivered 8 bits each, scaled from 0..maximum to 0..255 and rounded, plain and raw
// alike; raw files with a maximum above 255 hold two bytes a sample.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "format_common_int.h"
#include "formats_int.h"
#include "iutprintf_int.h"
#include "pixelrows_int.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

enum Kind { kPixmap = 0, kGraymap = 1, kBitmap = 2 };

struct filedata {
  public_imageread pi;
  F_FILE* file;
  Kind kind;
  int raw;  // 1 for "P6", "P5", "P4"
  uint32_t image_width;
  uint32_t image_height;
  unsigned long maxval;
  long fpos[3];                      // per plane, the next byte to read
  long data_pos[3];                  // per plane, where its data starts
  uint32_t rowdone;                  // plain bitmap: pixels of the current row already packed
  int64_t left[3];                   // per plane, samples (bitmap: bytes) of the image not yet delivered
  std::vector<unsigned char> chunk;  // raw samples read ahead
  bool told;                         // where the data end was told for the positioned page
};

filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

// The image ends before the samples its header promises (the file was cut short): the person
// converting is told the row the data end in, once a page; -8. delivered: the samples (bitmap:
// bytes) of a plane delivered before.
int32_t endsEarly(filedata* d, int64_t delivered) {
  if (!d->told) {
    d->told = true;
    const int64_t row = d->kind == kBitmap ? (int64_t{d->image_width} + 7) / 8 : d->image_width;
    static const char* const kNames[] = {"ppm", "pgm", "pbm"};
    kmx::velloran::tellDataEnd(kNames[d->kind], delivered / row + 1, delivered % row != 0, nullptr, nullptr);
  }
  return -8;
}

// The samples (bitmap: bytes) of a plane of the image.
int64_t planeSamples(const filedata* d) {
  return d->kind == kBitmap ? (int64_t{d->image_width} + 7) / 8 * d->image_height
                            : int64_t{d->image_width} * d->image_height;
}

bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Characters of a stream with one character of lookahead kept here (so that the
// stream's position stays exact: where() is the position of the next character).
struct scanner {
  F_FILE* f;
  int pending = -2;  // a character read ahead, -2 when none
  int get() {
    if (pending != -2) {
      const int c = pending;
      pending = -2;
      return c;
    }
    return F_fgetc(f);
  }
  void unget(int c) { pending = c; }
  long where() const { return F_ftell(f) - (pending >= 0 ? 1 : 0); }
};

// Skips blanks and comments; the first other character (or -1 at the end).
int skipBlanks(scanner& s) {
  for (;;) {
    int c = s.get();
    if (c == '#') {
      while (c != -1 && c != '\n' && c != '\r') c = s.get();
      if (c == -1) return -1;
      continue;
    }
    if (!isBlank(c)) return c;
  }
}

// An unsigned decimal number after blanks and comments; false when none (*ended: the file ends
// before it). The character after the number stays unread.
bool readNumber(scanner& s, unsigned long& value, bool* ended = nullptr) {
  int c = skipBlanks(s);
  if (ended != nullptr) *ended = c == -1;
  if (c < '0' || c > '9') return false;
  unsigned long v = 0;
  while (c >= '0' && c <= '9') {
    if (v > 100000000UL) return false;  // no header or sample value is that long
    v = v * 10 + static_cast<unsigned long>(c - '0');
    c = s.get();
  }
  if (c != -1) s.unget(c);
  value = v;
  return true;
}

// The file ends in the header of d's kind, before `item`: the person converting is told so when
// `tell` (a reader; a sniffer keeps quiet); -1.
int endsInHeader(const filedata* d, bool tell, const char* item) {
  static const char* const kNames[] = {"PPM", "PGM", "PBM"};
  if (tell)
    kmx::velloran::tellUser(8, "%s: the file ends in its header, before its %s.", kNames[d->kind], item);
  return -1;
}

// read_ppmhead, read_pgmhead, read_pbmhead: 1 when the stream holds a header of the
// record's kind, -1 otherwise; a header of the kind that the file ends in is told when `tell`.
int readHead(filedata* d, F_FILE* f, bool tell) {
  scanner sc{f};
  static const char kPlain[] = {'3', '2', '1'};
  static const char kRaw[] = {'6', '5', '4'};
  unsigned char m[2];
  if (F_fread(m, 1, 2, f) != 2 || m[0] != 'P') return -1;
  if (m[1] == kPlain[d->kind])
    d->raw = 0;
  else if (m[1] == kRaw[d->kind])
    d->raw = 1;
  else
    return -1;
  unsigned long w = 0;
  unsigned long h = 0;
  unsigned long maxval = 1;
  bool ended = false;
  if (!readNumber(sc, w, &ended)) return ended ? endsInHeader(d, tell, "width") : -1;
  if (!readNumber(sc, h, &ended)) return ended ? endsInHeader(d, tell, "height") : -1;
  if (d->kind != kBitmap && !readNumber(sc, maxval, &ended))
    return ended ? endsInHeader(d, tell, "maximum value") : -1;
  // Sizes are 16-bit unsigned; a zero size or maximum has no samples to deliver.
  if (w == 0 || h == 0 || w > 65535 || h > 65535 || maxval == 0 || maxval > 65535) return -1;
  d->image_width = static_cast<uint32_t>(w);
  d->image_height = static_cast<uint32_t>(h);
  d->maxval = maxval;
  if (d->raw != 0) {
    if (sc.get() == -1) return endsInHeader(d, tell, "data");  // the one separator byte
    const long at = sc.where();
    const int bytes = d->kind == kPixmap && d->maxval > 255 ? 2 : 1;
    for (int p = 0; p < 3; ++p) d->data_pos[p] = d->kind == kPixmap ? at + p * bytes : at;
  } else {
    const int c = skipBlanks(sc);
    if (c == -1) return endsInHeader(d, tell, "data");
    sc.unget(c);
    d->data_pos[0] = sc.where();
    if (d->kind == kPixmap) {
      unsigned long v = 0;
      for (int p = 1; p < 3; ++p) {
        if (!readNumber(sc, v, &ended)) {
          // The first pixel's samples are data: a file that ends in them ends in the first row.
          if (ended && tell) kmx::velloran::tellDataEnd("ppm", 1, true, nullptr, nullptr);
          return -1;
        }
        d->data_pos[p] = sc.where();
      }
    } else {
      d->data_pos[1] = d->data_pos[2] = d->data_pos[0];
    }
  }
  for (int p = 0; p < 3; ++p) d->fpos[p] = d->data_pos[p];
  return 1;
}

// A sample of 0..maxval as 0..255, rounded (a sample above the maximum counts as it).
uint8_t scaled(unsigned long v, unsigned long maxval) {
  if (maxval == 255) return static_cast<uint8_t>(v);
  return static_cast<uint8_t>((std::min(v, maxval) * 255 + maxval / 2) / maxval);
}

// Raw samples of one plane from the stream's position: every `step`th sample of `bytes` bytes from the
// plane's position.
int32_t rawSamples(filedata* d, unsigned char* out, int32_t count, int step, int bytes) {
  const int per = step * bytes;
  std::vector<unsigned char>& chunk = d->chunk;
  if (chunk.empty()) chunk.resize(6 * 16384);
  const int32_t perChunk = static_cast<int32_t>(chunk.size()) / per;
  int32_t done = 0;
  while (done < count) {
    const int32_t n = std::min(count - done, perChunk);
    // The last pixel needs only its own sample, not the samples after it.
    const int want = (n - 1) * per + bytes;
    const int got = F_fread(chunk.data(), 1, want, d->file);
    if (got <= 0) break;
    const int32_t whole = got >= bytes ? (got - bytes) / per + 1 : 0;
    for (int32_t i = 0; i < whole; ++i) {
      const unsigned char* s = chunk.data() + i * per;
      out[done + i] = scaled(bytes == 2 ? (static_cast<unsigned long>(s[0]) << 8) | s[1] : s[0], d->maxval);
    }
    done += whole;
    if (got < want) break;
    // Step over the other planes' samples of the last pixel.
    if (per > bytes && F_fseek(d->file, per - bytes, 1) != 0) break;
  }
  return done;
}

int32_t rasterread_ppm(public_imageread* pi, unsigned char* buffer, int32_t count, int32_t plane) {
  filedata* d = dataOf(pi);
  if (plane < 0 || plane > 2) return 0;
  // Nothing past the image: a file may hold more images after it.
  count = static_cast<int32_t>(std::min<int64_t>(count, d->left[plane]));
  if (count <= 0 || F_fseek(d->file, d->fpos[plane], 0) != 0) return 0;
  int32_t done = 0;
  if (d->raw != 0) {
    done = rawSamples(d, buffer, count, 3, d->maxval > 255 ? 2 : 1);
    d->fpos[plane] = F_ftell(d->file);
  } else {
    scanner sc{d->file};
    unsigned long v = 0;
    unsigned long skip = 0;
    while (done < count && readNumber(sc, v)) {
      buffer[done++] = scaled(v, d->maxval);
      if (!readNumber(sc, skip) || !readNumber(sc, skip)) break;
    }
    d->fpos[plane] = sc.where();
  }
  d->left[plane] -= done;
  // The header promised more samples than the file holds (the file was cut short): what it
  // holds, then -8.
  return done == 0 ? endsEarly(d, planeSamples(d) - d->left[plane]) : done;
}

int32_t rasterread_pgm(public_imageread* pi, unsigned char* buffer, int32_t count, int32_t plane) {
  filedata* d = dataOf(pi);
  if (plane != 0) return 0;
  count = static_cast<int32_t>(std::min<int64_t>(count, d->left[0]));
  if (count <= 0 || F_fseek(d->file, d->fpos[0], 0) != 0) return 0;
  Iutprintf(kMarker, 0, "plane = %d, cnt = %ld\n", plane, long{count});
  int32_t done = 0;
  if (d->raw != 0) {
    done = rawSamples(d, buffer, count, 1, d->maxval > 255 ? 2 : 1);
  }
  if (d->raw == 0) {
    scanner sc{d->file};
    unsigned long v = 0;
    while (done < count && readNumber(sc, v)) buffer[done++] = scaled(v, d->maxval);
    d->fpos[0] = sc.where();
  } else {
    d->fpos[0] = F_ftell(d->file);
  }
  d->left[0] -= done;
  Iutprintf(kMarker, 0, "   return cnt = %ld\n", long{done});
  return done == 0 ? endsEarly(d, planeSamples(d) - d->left[0])
                   : done;  // a file cut short: what it holds, then -8
}

int32_t rasterread_pbm(public_imageread* pi, unsigned char* buffer, int32_t count, int32_t plane) {
  filedata* d = dataOf(pi);
  if (plane != 0) return 0;
  count = static_cast<int32_t>(std::min<int64_t>(count, d->left[0]));
  if (count <= 0 || F_fseek(d->file, d->fpos[0], 0) != 0) return 0;
  Iutprintf(kMarker, 0, "plane = %d, cnt = %d\n", plane, count);
  int32_t done = 0;
  scanner sc{d->file};
  if (d->raw != 0) {
    const int got = F_fread(buffer, 1, count, d->file);
    done = std::max(got, 0);
  } else {
    bool end = false;
    while (done < count && !end) {
      const uint32_t left = d->image_width - d->rowdone;
      const int bits = static_cast<int>(std::min<uint32_t>(left, 8));
      unsigned v = 0;
      int n = 0;
      while (n < bits) {
        const int c = skipBlanks(sc);
        if (c != '0' && c != '1') {
          end = true;
          break;
        }
        v = (v << 1) | static_cast<unsigned>(c - '0');
        ++n;
      }
      if (n < bits) break;  // a partial byte at the end of the data is dropped
      buffer[done++] = static_cast<unsigned char>(v << (8 - n));
      d->rowdone += static_cast<uint32_t>(n);
      if (d->rowdone >= d->image_width) d->rowdone = 0;
    }
  }
  d->fpos[0] = d->raw != 0 ? F_ftell(d->file) : sc.where();
  d->left[0] -= done;
  Iutprintf(kMarker, 0, "   return cnt = %d\n", done);
  return done == 0 ? endsEarly(d, planeSamples(d) - d->left[0])
                   : done;  // a file cut short: what it holds, then -8
}

// Whole pixels of a raw pixmap or graymap of one byte a sample, as the file holds them (the
// pixel source of pixelrows_int.h): every plane moves on by the pixels copied.
int32_t rawPixels(public_imageread* pi, unsigned char* buffer, int32_t pixels) {
  filedata* d = dataOf(pi);
  const int samples = d->kind == kPixmap ? 3 : 1;
  pixels = static_cast<int32_t>(std::min<int64_t>(pixels, d->left[0]));
  if (pixels <= 0 || F_fseek(d->file, d->fpos[0], 0) != 0) return 0;
  const int got = F_fread(buffer, 1, pixels * samples, d->file);
  const int32_t whole = got > 0 ? got / samples : 0;
  for (int p = 0; p < samples; ++p) {
    d->fpos[p] += long{whole} * samples;
    d->left[p] -= whole;
  }
  // A file cut short: what it holds, then -8; a writer may take the short count for the end,
  // so the person converting is told at once.
  if (whole < pixels) endsEarly(d, planeSamples(d) - d->left[0]);
  return whole == 0 ? -8 : whole;
}

image_page* positionPage(public_imageread* pi) {
  filedata* d = dataOf(pi);
  image_page& up = d->pi.userpage;
  up.type = static_cast<int16_t>(d->pi.image_code);
  up.subtype = 1;
  up.color = 1;
  up.plane = 0;
  up.length = 0;
  const image_transform t{d->kind == kPixmap ? IMAGE_MODEL_RGB : IMAGE_MODEL_GRAY,
                          IMAGE_COMPRESS_NONE,
                          static_cast<int16_t>(d->kind == kBitmap ? 1 : 8),
                          static_cast<int32_t>(d->image_width),
                          static_cast<int32_t>(d->image_height),
                          100,
                          100,
                          static_cast<int16_t>(d->kind == kBitmap ? 0 : 1),
                          ZERO_ROTATION};
  up.nplanes = static_cast<int16_t>(d->kind == kPixmap ? 3 : 1);
  for (int i = 0; i < up.nplanes; ++i) up.initials[i] = t;
  for (int p = 0; p < 3; ++p) {
    d->fpos[p] = d->data_pos[p];
    d->left[p] = planeSamples(d);
  }
  d->rowdone = 0;
  d->told = false;
  return &up;
}

image_page* position_pnm(public_imageread* pi, int32_t /*page*/) { return positionPage(pi); }

int32_t close_pnm(public_imageread* pi) {
  filedata* d = dataOf(pi);
  IrdFreePublic(pi);
  if (d->file != nullptr) F_fclose(d->file);
  delete d;
  return 0;
}

public_imageread* openPnm(const image_table* it, const char* filename, Kind kind) {
  if (it == nullptr || filename == nullptr) return nullptr;
  auto* d = kmx::velloran::NewReader<filedata>(it, filename);
  if (d == nullptr) return nullptr;
  F_FILE* f = d->file;
  d->kind = kind;
  d->pi.filepos = position_pnm;
  d->pi.fileend = close_pnm;
  d->pi.fileread = kind == kPixmap ? rasterread_ppm : kind == kGraymap ? rasterread_pgm : rasterread_pbm;
  d->pi.maxplanes = 3;
  d->pi.pagecount = 1;
  d->pi.filename = kmx::velloran::CopyName(filename);  // freed by IrdFreePublic
  if (d->pi.filename == nullptr || readHead(d, f, true) != 1) {
    close_pnm(&d->pi);
    return nullptr;
  }
  return &d->pi;
}

int peekPnm(F_FILE* f, Kind kind) {
  if (f == nullptr) return -1;
  filedata scratch{};
  scratch.kind = kind;
  return readHead(&scratch, f, false) == 1 ? 0 : -1;
}

}  // namespace

namespace kmx::velloran {

PixelRead PnmPixelOffer(public_imageread* pi, int32_t samples) noexcept {
  if (pi->fileread != rasterread_ppm && pi->fileread != rasterread_pgm) return nullptr;
  filedata* d = dataOf(pi);
  if (d->raw == 0 || d->maxval != 255 || samples != (d->kind == kPixmap ? 3 : 1)) return nullptr;
  const int64_t all = int64_t{d->image_width} * d->image_height;
  for (int p = 0; p < samples; ++p)
    if (d->left[p] != all || d->fpos[p] != d->data_pos[p]) return nullptr;  // a plane was read
  return rawPixels;
}

}  // namespace kmx::velloran

extern "C" KMX_API int peek_ppm(const image_table*, const char*, F_FILE* f) noexcept {
  return peekPnm(f, kPixmap);
}
extern "C" KMX_API int peek_pgm(const image_table*, const char*, F_FILE* f) noexcept {
  return peekPnm(f, kGraymap);
}
extern "C" KMX_API int peek_pbm(const image_table*, const char*, F_FILE* f) noexcept {
  return peekPnm(f, kBitmap);
}

extern "C" KMX_API public_imageread* index_ppmfile(const image_table* it, const char* filename) noexcept {
  return openPnm(it, filename, kPixmap);
}
extern "C" KMX_API public_imageread* index_pgmfile(const image_table* it, const char* filename) noexcept {
  return openPnm(it, filename, kGraymap);
}
extern "C" KMX_API public_imageread* index_pbmfile(const image_table* it, const char* filename) noexcept {
  return openPnm(it, filename, kBitmap);
}
