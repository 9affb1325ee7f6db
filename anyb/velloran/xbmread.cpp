// xbmread.cpp: the reader of X11 bitmaps (row "xbm"): C source holding "#define" lines
// for the width and height and a byte array of the pixels, eight to a byte, leftmost
// pixel in the least significant bit, 1 bits black.
//
// The header is read once at open; every positioning seeks back to the data, so the one
// page can be read again. The data delivers at most the page's bytes: an array longer
// than its defines gives the bytes that fit, a shorter one ends the plane early.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "format_common_int.h"
#include "formats_int.h"
#include "image_limits.h"
#include "iutprintf_int.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

// Header values while parsing; -1 until found.
struct xbmheader {
  long xsize;
  long ysize;
};

struct filedata {
  public_imageread pi;
  long height;
  long width;
  long fpos;  // where the data begins
  F_FILE* file;
  int64_t left;  // bytes of the page not yet delivered
};

filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

// 0-9, A-F, a-f give their value; everything else 256.
struct HexTable {
  int v[256];
  HexTable() {
    for (int& x : v) x = 256;
    for (int c = '0'; c <= '9'; ++c) v[c] = c - '0';
    for (int c = 'A'; c <= 'F'; ++c) v[c] = c - 'A' + 10;
    for (int c = 'a'; c <= 'f'; ++c) v[c] = c - 'a' + 10;
  }
};
const HexTable hex_table;

// The byte with its bit order reversed.
struct SwBitTab {
  unsigned char v[256];
  SwBitTab() {
    for (int i = 0; i < 256; ++i) {
      int r = 0;
      for (int b = 0; b < 8; ++b)
        if ((i & (1 << b)) != 0) r |= 0x80 >> b;
      v[i] = static_cast<unsigned char>(r);
    }
  }
};
const SwBitTab swbittab;

constexpr int kLine = 512;
constexpr size_t kName = 256;  // longest define name kept; longer names are cut

// Reads one line of at most kLine - 1 characters into buf; the rest of a longer line is
// skipped. False at the end of the file; *last: the file ends in the line (no newline ends it).
bool readLine(F_FILE* f, char* buf, bool* last) {
  *last = false;
  if (F_fgets(buf, kLine, f) == nullptr) return false;
  const size_t n = std::strlen(buf);
  if (n == 0 || buf[n - 1] != '\n') {
    int c = 0;
    while ((c = F_fgetc(f)) != -1 && c != '\n') {
    }
    *last = c == -1;
  }
  return true;
}

const char* skipSpace(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// "#define NAME NUMBER": the name (cut to kName - 1 characters) and the number.
bool matchDefine(const char* line, char* name, long& value) {
  const char* p = skipSpace(line);
  if (std::strncmp(p, "#define", 7) != 0) return false;
  p += 7;
  if (*p != ' ' && *p != '\t') return false;
  p = skipSpace(p);
  size_t n = 0;
  while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') {
    if (n + 1 < kName) name[n++] = *p;
    ++p;
  }
  name[n] = '\0';
  if (n == 0) return false;
  p = skipSpace(p);
  char* end = nullptr;
  const long v = std::strtol(p, &end, 10);
  if (end == p) return false;
  value = v;
  return true;
}

// "static char NAME = {" or "static unsigned char NAME = {" (type "char"); likewise with
// another type word ("short": the 16-bit words of an X10 bitmap).
bool matchStatic(const char* line, const char* type = "char") {
  const char* p = skipSpace(line);
  if (std::strncmp(p, "static", 6) != 0) return false;
  p = skipSpace(p + 6);
  if (std::strncmp(p, "unsigned", 8) == 0) p = skipSpace(p + 8);
  const size_t n = std::strlen(type);
  if (std::strncmp(p, type, n) != 0 || (p[n] != ' ' && p[n] != '\t')) return false;
  p = skipSpace(p + n);
  if (*p == '\0' || *p == '=') return false;
  return std::strchr(p, '=') != nullptr && std::strchr(p, '{') != nullptr;
}

// The file ends in a header that began as an XBM header (a define read, or the line it ends in
// begins as one): the person converting is told what it ends before; -4.
int endsInHeader(const xbmheader* xbmh) {
  const char* what = xbmh->xsize == -1 && xbmh->ysize == -1 ? "width and height"
                     : xbmh->xsize == -1                    ? "width"
                     : xbmh->ysize == -1                    ? "height"
                                                            : "data";
  kmx::velloran::tellUser(8, "XBM: the file ends in its header, before its %s.", what);
  return -4;
}

// Whether a line the file ends in begins as a line of the header, cut anywhere: a define or
// the array's declaration.
bool beginsHeaderLine(const char* line) {
  const char* p = skipSpace(line);
  const size_t n = std::strcspn(p, "\r\n");
  if (n == 0) return false;
  for (const char* word : {"#define", "static"})
    if (std::strncmp(p, word, std::min(n, std::strlen(word))) == 0) return true;
  return false;
}

// 1 when the header gave a width and a height, -4 otherwise.
int read_xbmhead(F_FILE* filep, xbmheader* xbmh) {
  xbmh->xsize = -1;
  xbmh->ysize = -1;
  char line[kLine];
  char name[kName];
  bool defined = false;  // a define was read
  for (;;) {
    bool last = false;
    if (!readLine(filep, line, &last)) {
      if (defined) return endsInHeader(xbmh);
      Iutprintf(kMarker, 8, "Invalid XBM file\n");
      return -4;
    }
    long value = 0;
    if (matchDefine(line, name, value)) {
      defined = true;
      const char* us = std::strrchr(name, '_');
      const char* key = us != nullptr ? us + 1 : name;
      if (std::strcmp(key, "width") == 0) xbmh->xsize = value;
      if (std::strcmp(key, "height") == 0) xbmh->ysize = value;
      continue;
    }
    const bool found = xbmh->xsize != -1 && xbmh->ysize != -1;
    if (matchStatic(line, "short")) {
      // Its numbers are 16-bit words, which the byte reader would take for a damaged file.
      kmx::velloran::tellUser(8, "XBM: X10 bitmaps (16-bit words) are not read.");
      return -4;
    }
    if (!matchStatic(line)) {
      if (!found) {
        if (last && (defined || beginsHeaderLine(line))) return endsInHeader(xbmh);
        Iutprintf(kMarker, 8, "Invalid XBM file\n");
        return -4;
      }
      Iutprintf(kMarker, 4, "No 'static char name' in XBM file\n");
      return 1;
    }
    if (!found) {
      Iutprintf(kMarker, 8, "No height/width in XBM file, so can't read it.\n");
      return -4;
    }
    return 1;
  }
}

int32_t rasterread_xbm(public_imageread* pi, unsigned char* buf, int32_t ucnt, int32_t plane) {
  filedata* d = dataOf(pi);
  if (plane != 0) return 0;
  const int32_t want = static_cast<int32_t>(std::min<int64_t>(ucnt, d->left));
  int32_t done = 0;
  while (done < want) {
    int c = F_fgetc(d->file);
    while (c != -1 && hex_table.v[c & 0xFF] == 256) c = F_fgetc(d->file);
    if (c == -1) {
      Iutprintf(kMarker, 4, "Hit premature EOF 1\n");
      break;
    }
    int value = 0;
    bool bad = false;
    for (;;) {
      value = value * 16 + hex_table.v[c & 0xFF];
      if (value > 255) {
        Iutprintf(kMarker, 8, "bitmap file improperly formatted\n");
        bad = true;
        break;
      }
      c = F_fgetc(d->file);
      if (c == -1) {
        Iutprintf(kMarker, 4, "Hit premature EOF 2\n");
        bad = true;
        break;
      }
      if (hex_table.v[c & 0xFF] != 256) continue;
      if (c == 'x' || c == 'X') {
        if (value != 0) {
          Iutprintf(kMarker, 8, "bitmap file inproperly formatted\n");
          bad = true;
          break;
        }
        c = F_fgetc(d->file);
        if (c == -1 || hex_table.v[c & 0xFF] == 256) break;  // "0x" alone is 0
        continue;
      }
      break;
    }
    if (bad) break;
    buf[done++] = swbittab.v[value];
  }
  d->left -= done;
  return done;
}

image_page* position_xbm(public_imageread* pi, int32_t /*page*/) {
  filedata* d = dataOf(pi);
  image_page& up = d->pi.userpage;
  up.type = static_cast<int16_t>(d->pi.image_code);
  up.subtype = 1;
  up.plane = 0;
  up.color = 1;
  up.length = 0;
  up.nplanes = 1;
  up.initial = image_transform{IMAGE_MODEL_BILEVEL,
                               IMAGE_COMPRESS_NONE,
                               1,
                               static_cast<int32_t>(d->width),
                               static_cast<int32_t>(d->height),
                               300,
                               300,
                               0,
                               ZERO_ROTATION};
  if (F_fseek(d->file, d->fpos, 0) != 0) return nullptr;
  d->left = (int64_t{d->width} + 7) / 8 * d->height;
  return &up;
}

int32_t close_xbm(public_imageread* pi) {
  filedata* d = dataOf(pi);
  IrdFreePublic(pi);
  if (d->file != nullptr) F_fclose(d->file);
  delete d;
  return 0;
}

}  // namespace

extern "C" KMX_API public_imageread* index_xbmfile(const image_table* it, const char* filename) noexcept {
  if (it == nullptr || filename == nullptr) return nullptr;
  F_FILE* f = nullptr;
  auto* d = kmx::velloran::OpenReader<filedata>(it, filename, "r", f);
  if (d == nullptr) return nullptr;
  d->file = f;
  d->pi.fileread = rasterread_xbm;
  d->pi.filepos = position_xbm;
  d->pi.fileend = close_xbm;
  d->pi.pagecount = 1;
  d->pi.filename = kmx::velloran::CopyName(filename);  // freed by IrdFreePublic
  if (d->pi.filename == nullptr) {
    close_xbm(&d->pi);
    return nullptr;
  }
  xbmheader h{};
  if (read_xbmhead(f, &h) != 1 || VelrPlaneOk("index_xbmfile", h.xsize, h.ysize, 1) != 0) {
    close_xbm(&d->pi);
    return nullptr;
  }
  Iutprintf(kMarker, 0, "xsize is %d, ysize is %d\n", static_cast<int>(h.xsize), static_cast<int>(h.ysize));
  d->width = h.xsize;
  d->height = h.ysize;
  d->fpos = F_ftell(f);
  d->left = (int64_t{d->width} + 7) / 8 * d->height;
  return &d->pi;
}
