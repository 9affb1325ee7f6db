// pcx.cpp: the reader and writer of PC Paintbrush images (row "pcx") and of their
// multi-page container (row "dcx": an identifier, a table of page offsets, then one
// PCX image per page).
//
// The reader decodes the run-length coding itself. A positioned page is decoded once, on
// its first read, into one buffer per delivered plane (the sizes checked against the
// image limits), so the planes can be read in any interleaving; bit-plane layouts
// (4-colour and 16-colour) are spread into one sample a byte and shown as palette
// images. The writer encodes bilevel, 8-bit gray, palette and 24-bit RGB pages; its runs
// never cross a plane line.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "format_common_int.h"
#include "formats_int.h"
#include "image_limits.h"
#include "iutprintf_int.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

constexpr int kHeaderBytes = 128;
constexpr uint32_t kDcxId = 0x3ADE68B1;  // 987654321
constexpr int kDcxReadEntries = 1023;
constexpr int kDcxWriteEntries = 64;

enum FileType { kBilevel = 1, kCga = 2, kEga = 3, kVga = 4, kRgb24 = 5 };

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

struct file_page {
  int filetype;
  long pagepos;  // offset of the image data after the header
  long pageend;  // last byte of the page, -1: the page runs to the end of the file
  int32_t xsize;
  int32_t ysize;
  int32_t bytesperline;
  int bps;
  int version;
  int pcxplanes;
  unsigned char LUT[48];
  long lutAt;  // an 8-bit page: where its 768 palette bytes are, -1: none (a gray page)
};

struct filedata {
  public_imageread pi;
  F_FILE* file;
  int32_t model;
  int32_t nplanes;  // data planes delivered
  int32_t pixelbytes;
  int32_t currentpage;
  bool decoded;
  bool cut;  // the decoded page has fewer lines than its header declares
  std::vector<unsigned char> planes[3];
  size_t nextbyte[3];
  unsigned char LUT[768];
  const unsigned char* LUTdata;
  int32_t LUTbytes;
  int32_t LUTbytesleft;
  std::vector<file_page> pages;
};

filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

// The run-length decoder over the stream, keeping a pending run.
struct RunReader {
  RunReader(F_FILE* file, long coded) : f(file), left(coded) {}
  F_FILE* f;
  long left;  // coded bytes left before the page end; -1: to the end of the file
  int repeatcnt = 0;
  int repeatbyte = 0;
  unsigned char buf[4096] = {};
  int have = 0;
  int at = 0;
  bool eof = false;
  long used = 0;  // coded bytes taken

  int next() {
    if (at == have) {
      if (eof || left == 0) return -1;
      int want = static_cast<int>(sizeof buf);
      if (left > 0 && left < want) want = static_cast<int>(left);
      have = std::max(0, F_fread(buf, 1, want, f));
      at = 0;
      if (left > 0) left -= have;
      if (have == 0) {
        eof = true;
        return -1;
      }
    }
    ++used;
    return buf[at++];
  }

  // Decodes n bytes into out; false when the data ends first.
  bool read_ccx(unsigned char* out, int32_t n) {
    int32_t i = 0;
    while (i < n) {
      if (repeatcnt > 0) {
        const int32_t k = std::min<int32_t>(repeatcnt, n - i);
        std::memset(out + i, repeatbyte, static_cast<size_t>(k));
        i += k;
        repeatcnt -= k;
        continue;
      }
      const int c = next();
      if (c < 0) return false;
      if ((c & 0xC0) == 0xC0) {
        const int b = next();
        if (b < 0) {
          Iutprintf(kMarker, 8, "unexpected end of file on input\n");
          return false;
        }
        repeatcnt = c & 0x3F;
        repeatbyte = b;
      } else {
        out[i++] = static_cast<unsigned char>(c);
      }
    }
    return true;
  }
};

// The palette of an 8-bit page: a mark (12) and 768 bytes after the coded rows. The rows are
// decoded first and the mark is taken where they end: rows that end before the page's height
// leave the page gray (reading tells where its data end), nothing after them is a gray page, a
// mark with fewer than its 768 bytes after it a file cut short in its palette (told, false), a
// mark with more the palette (other bytes, a second palette, may follow it). Only where the
// whole rows are followed by other bytes than a mark is the mark looked for where the format
// puts it, 769 bytes before the end of the page, after the rows; a byte of the rows is never
// taken for it.
bool findPalette(filedata* d, file_page* pg, const char* what) {
  pg->lutAt = -1;
  long end = pg->pageend + 1;
  if (pg->pageend < 0) {
    if (F_fseek(d->file, 0, 2) != 0 || (end = F_ftell(d->file)) < 0) {
      Iutprintf(kMarker, 8, "Seek failed looking for colormap\n");
      return false;
    }
  }
  if (F_fseek(d->file, pg->pagepos, 0) != 0) return true;
  RunReader r(d->file, std::max(0L, end - pg->pagepos));
  std::vector<unsigned char> line(static_cast<size_t>(pg->bytesperline));
  for (int32_t y = 0; y < pg->ysize; ++y)
    if (!r.read_ccx(line.data(), pg->bytesperline)) return true;
  const long rowsEnd = pg->pagepos + r.used;
  if (rowsEnd >= end) return true;
  unsigned char m = 0;
  if (F_fseek(d->file, rowsEnd, 0) == 0 && F_fread(&m, 1, 1, d->file) == 1 && m == 0x0C) {
    if (end - rowsEnd - 1 < 768) {
      kmx::velloran::tellUser(8, "%s: the file ends in its palette of 256 colours.", what);
      return false;
    }
    pg->lutAt = rowsEnd + 1;
    return true;
  }
  if (end - 769 >= rowsEnd && F_fseek(d->file, end - 769, 0) == 0 && F_fread(&m, 1, 1, d->file) == 1 &&
      m == 0x0C) {
    pg->lutAt = end - 768;
    return true;
  }
  Iutprintf(kMarker, 0, "Colormap not found\n");
  return true;
}

bool init_page(filedata* d, file_page* pg, long pageend, const char* what) {
  unsigned char h[kHeaderBytes];
  const long at = F_ftell(d->file);
  if (!kmx::velloran::ReadHeader(d->file, h, kHeaderBytes, what, "\x0A")) return false;
  if (h[0] != 0x0A) {
    Iutprintf(kMarker, 8, "Not a PCX file: Expected 0a got %02x.\n", h[0]);
    return false;
  }
  if (h[2] != 1) {
    Iutprintf(kMarker, 8, "Expected RLL Compression (1)got %d.\n", h[2]);
    return false;
  }
  if (h[1] > 5) Iutprintf(kMarker, 4, "Version %d of PCX not really supported.\n", h[1]);
  pg->version = h[1];
  pg->bps = h[3];
  pg->pcxplanes = h[65];
  pg->pagepos = at + kHeaderBytes;
  pg->pageend = pageend;
  const int32_t left = le16(h + 4);
  const int32_t top = le16(h + 6);
  pg->xsize = int32_t{le16(h + 8)} - left + 1;
  pg->ysize = int32_t{le16(h + 10)} - top + 1;
  pg->bytesperline = le16(h + 66);
  std::memcpy(pg->LUT, h + 16, 48);
  const int planes = pg->pcxplanes;
  const int bps = pg->bps;
  int32_t need = 0;
  if (planes == 1 && bps == 1) {
    pg->filetype = kBilevel;
    need = (pg->xsize + 7) / 8;
  } else if (planes == 1 && bps == 2) {
    pg->filetype = kCga;
    need = (pg->xsize + 3) / 4;
  } else if (planes == 4 && bps == 1) {
    pg->filetype = kEga;
    need = (pg->xsize + 7) / 8;
  } else if (planes == 1 && bps == 8) {
    pg->filetype = kVga;
    need = pg->xsize;
  } else if (planes == 3 && bps == 8) {
    pg->filetype = kRgb24;
    need = pg->xsize;
  } else {
    Iutprintf(kMarker, 8, "Cannot handle %d bps %d planes.\n", bps, planes);
    return false;
  }
  // A page is decoded whole (on its first read): it is held to the limit of held pixels too.
  if (pg->xsize < 1 || pg->ysize < 1 || VelrPlaneOk("index_pcxfile", pg->xsize, pg->ysize, 1) != 0 ||
      VelrHeldOk("index_pcxfile", pg->xsize, pg->ysize) != 0) {
    Iutprintf(kMarker, 8, "%s: image of %d x %d pixels.\n", "index_pcxfile", pg->xsize, pg->ysize);
    return false;
  }
  if (pg->bytesperline < need) {
    Iutprintf(kMarker, 8, "%s: %d bytes per line cannot hold %d pixels.\n", "index_pcxfile", pg->bytesperline,
              pg->xsize);
    return false;
  }
  pg->lutAt = -1;
  return pg->filetype != kVga || findPalette(d, pg, what);
}

// Decodes the positioned page into the plane buffers: complete lines only.
int32_t decodePage(filedata* d) {
  const file_page& pg = d->pages[static_cast<size_t>(d->currentpage)];
  const int32_t w = pg.xsize;
  const int32_t bpl = pg.bytesperline;
  const int32_t lineBytes = bpl * pg.pcxplanes;
  // The buffers grow with the data decoded, not with the size the header declares.
  for (int p = 0; p < d->nplanes; ++p) d->planes[p].clear();
  if (F_fseek(d->file, pg.pagepos, 0) != 0) return 0;
  RunReader r(d->file, pg.pageend >= 0 ? std::max(0L, pg.pageend - pg.pagepos + 1) : -1);
  std::vector<unsigned char> line(static_cast<size_t>(lineBytes));
  std::vector<unsigned char> row(static_cast<size_t>(d->pixelbytes));
  for (int32_t y = 0; y < pg.ysize; ++y) {
    if (!r.read_ccx(line.data(), lineBytes)) {
      d->cut = true;
      break;
    }
    switch (pg.filetype) {
      case kBilevel:
      case kVga:
        d->planes[0].insert(d->planes[0].end(), line.begin(), line.begin() + d->pixelbytes);
        break;
      case kRgb24:
        for (int p = 0; p < 3; ++p)
          d->planes[p].insert(d->planes[p].end(), line.begin() + p * bpl, line.begin() + p * bpl + w);
        break;
      case kCga:  // cga_unravel: four 2-bit samples a byte, highest first
        for (int32_t x = 0; x < w; ++x)
          row[x] = static_cast<unsigned char>((line[x / 4] >> (6 - 2 * (x % 4))) & 3);
        d->planes[0].insert(d->planes[0].end(), row.begin(), row.end());
        break;
      case kEga:  // ega_unravel: one bit from each of the four plane lines
        for (int32_t x = 0; x < w; ++x) {
          int v = 0;
          for (int p = 3; p >= 0; --p) v = (v << 1) | ((line[p * bpl + x / 8] >> (7 - x % 8)) & 1);
          row[x] = static_cast<unsigned char>(v);
        }
        d->planes[0].insert(d->planes[0].end(), row.begin(), row.end());
        break;
      default:
        break;
    }
  }
  return 0;
}

// pcx_findplanes: model, planes and palette of the current page; false when it fails.
bool pcx_findplanes(filedata* d) {
  const file_page& pg = d->pages[static_cast<size_t>(d->currentpage)];
  d->pixelbytes = pg.filetype == kBilevel ? (pg.xsize + 7) / 8 : pg.xsize;
  switch (pg.filetype) {
    case kBilevel:
      d->model = IMAGE_MODEL_BILEVEL;
      d->nplanes = 1;
      d->LUTbytes = 0;
      break;
    case kCga:
      d->model = IMAGE_MODEL_RGBLUT;
      d->nplanes = 1;
      d->LUTbytes = 12;
      break;
    case kEga:
      d->model = IMAGE_MODEL_RGBLUT;
      d->nplanes = 1;
      d->LUTbytes = 48;
      break;
    case kVga:
      d->nplanes = 1;
      if (pg.lutAt >= 0 && F_fseek(d->file, pg.lutAt, 0) == 0 && F_fread(d->LUT, 1, 768, d->file) == 768) {
        d->model = IMAGE_MODEL_RGBLUT;
        d->LUTbytes = 768;
      } else {
        d->model = IMAGE_MODEL_GRAY;
        d->LUTbytes = 0;
      }
      break;
    case kRgb24:
      if (pg.version < 5)
        Iutprintf(kMarker, 4, "It's OK, but invalid PCX file version %d for 24bit color\n", pg.version);
      d->model = IMAGE_MODEL_RGB;
      d->nplanes = 3;
      d->LUTbytes = 0;
      break;
    default:
      return false;
  }
  d->decoded = false;
  d->cut = false;
  return true;
}

image_page* position_pcx(public_imageread* pi, int32_t page) {
  filedata* d = dataOf(pi);
  if (page < 0 || page >= static_cast<int32_t>(d->pages.size())) return nullptr;
  if (page != d->currentpage) {
    d->currentpage = page;
    if (!pcx_findplanes(d)) {
      d->currentpage = -1;
      return nullptr;
    }
  }
  const file_page& pg = d->pages[static_cast<size_t>(page)];
  image_page& up = d->pi.userpage;
  up.type = static_cast<int16_t>(d->pi.image_code);
  up.subtype = 1;
  up.color = 1;
  up.plane = 0;
  const image_transform data{d->model,
                             IMAGE_COMPRESS_NONE,
                             static_cast<int16_t>(pg.filetype == kBilevel ? 1 : 8),
                             pg.xsize,
                             pg.ysize,
                             100,
                             100,
                             1,
                             ZERO_ROTATION};
  for (int p = 0; p < d->nplanes; ++p) up.initials[p] = data;
  up.nplanes = static_cast<int16_t>(d->nplanes);
  if (d->model == IMAGE_MODEL_RGBLUT) {
    up.nplanes = 2;
    up.initials[1] = data;
    up.initials[1].width = 3;
    up.initials[1].height = 256;
  }
  d->LUTdata = d->LUTbytes <= 48 ? pg.LUT : d->LUT;
  d->LUTbytesleft = d->LUTbytes;
  for (auto& n : d->nextbyte) n = 0;
  return &up;
}

int32_t rasterread_pcx(public_imageread* pi, unsigned char* buffer, int32_t cnt, int32_t plane) {
  filedata* d = dataOf(pi);
  if (d->currentpage < 0 || cnt <= 0) return 0;
  if (d->model == IMAGE_MODEL_RGBLUT && plane == 1) {
    const int32_t n = std::min(cnt, d->LUTbytesleft);
    std::memcpy(buffer, d->LUTdata + (d->LUTbytes - d->LUTbytesleft), static_cast<size_t>(n));
    d->LUTbytesleft -= n;
    return n;
  }
  if (plane < 0 || plane >= d->nplanes) return 0;
  if (!d->decoded) {
    d->decoded = true;
    try {
      decodePage(d);
    } catch (const std::bad_alloc&) {
      return -2;
    }
  }
  const std::vector<unsigned char>& src = d->planes[plane];
  const size_t n = std::min<size_t>(static_cast<size_t>(cnt), src.size() - d->nextbyte[plane]);
  if (n > 0) std::memcpy(buffer, src.data() + d->nextbyte[plane], n);
  d->nextbyte[plane] += n;
  // The lines the file holds, then -8: the file ends before the lines the header declares.
  return n == 0 && d->cut ? -8 : static_cast<int32_t>(n);
}

int32_t close_pcx(public_imageread* pi) {
  filedata* d = dataOf(pi);
  if (d->file != nullptr) F_fclose(d->file);
  IrdFreePublic(pi);
  delete d;
  return 0;
}

filedata* init_file(const image_table* it, const char* filename) {
  if (it == nullptr || filename == nullptr) return nullptr;
  F_FILE* f = nullptr;
  auto* d = kmx::velloran::OpenReader<filedata>(it, filename, "rb", f);
  if (d == nullptr) return nullptr;
  d->pi.fileread = rasterread_pcx;
  d->pi.filepos = position_pcx;
  d->pi.fileend = close_pcx;
  d->file = f;
  d->currentpage = -1;
  d->pi.filename = kmx::velloran::CopyName(filename);  // freed by IrdFreePublic
  if (d->pi.filename == nullptr) {
    close_pcx(&d->pi);
    return nullptr;
  }
  return d;
}

// ---- writer -------------------------------------------------------------------------------

struct pcxdata {
  public_imagewrite pw;
  image_page newpage;
  int32_t writepending;
  int runchar;  // 0x100: no run
  int runlen;
  int dcx;
  std::vector<unsigned char> out;  // the coded bytes of the chunk being written
};

pcxdata* wdataOf(public_imagewrite* pw) { return reinterpret_cast<pcxdata*>(pw); }

void pcx_writerun(pcxdata* w) {
  if (w->runlen == 0) return;
  if (w->runlen == 1 && w->runchar < 0xC0) {
    w->out.push_back(static_cast<unsigned char>(w->runchar));
  } else {
    w->out.push_back(static_cast<unsigned char>(0xC0 + w->runlen));
    w->out.push_back(static_cast<unsigned char>(w->runchar));
  }
  w->runlen = 0;
  w->runchar = 0x100;
}

void pcx_write(pcxdata* w, const unsigned char* bytes, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (bytes[i] == w->runchar) {
      if (++w->runlen == 63) pcx_writerun(w);
    } else {
      pcx_writerun(w);
      w->runchar = bytes[i];
      w->runlen = 1;
    }
  }
}

// Encodes one plane line and writes it; runs end with the line.
int32_t writeLine(pcxdata* w, const unsigned char* bytes, int32_t n) {
  w->out.clear();
  pcx_write(w, bytes, n);
  pcx_writerun(w);
  const int k = static_cast<int>(w->out.size());
  return F_fwrite(w->out.data(), 1, k, w->pw.file) == k ? 0 : -5;
}

int32_t init_pcxh(pcxdata* w, const image_transform& t, int bps, int planes, int32_t bpl,
                  const unsigned char* pal48) {
  unsigned char h[kHeaderBytes] = {};
  h[0] = 0x0A;
  h[1] = 5;
  h[2] = 1;
  h[3] = static_cast<unsigned char>(bps);
  auto put16 = [&](int at, int32_t v) {
    h[at] = static_cast<unsigned char>(v & 0xFF);
    h[at + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
  };
  put16(8, t.width - 1);
  put16(10, t.height - 1);
  put16(12, t.hres);
  put16(14, t.vres);
  if (pal48 != nullptr) std::memcpy(h + 16, pal48, 48);
  h[65] = static_cast<unsigned char>(planes);
  put16(66, bpl);
  return F_fwrite(h, 1, kHeaderBytes, w->pw.file) == kHeaderBytes ? 0 : -5;
}

// Reads and writes rows of `planes` plane lines of bpl bytes; the last read result.
int32_t writeRows(pcxdata* w, public_imageread* pi, int planes, int32_t bpl, int32_t rows) {
  std::vector<unsigned char> row(static_cast<size_t>(bpl));
  for (int32_t y = 0; y < rows; ++y) {
    for (int p = 0; p < planes; ++p) {
      if (planes > 1) IrdSetPlane(pi, p);
      const int32_t got = IrdRead(pi, row.data(), bpl);
      if (got < 0) return got;
      if (got == 0) return 0;
      if (got < bpl) std::memset(row.data() + got, 0, static_cast<size_t>(bpl - got));
      const int32_t rc = writeLine(w, row.data(), bpl);
      if (rc != 0) return rc;
    }
  }
  if (planes > 1) IrdSetPlane(pi, 0);
  return 0;
}

int32_t writePalette(pcxdata* w, const unsigned char* pal, int32_t n) {
  const unsigned char mark = 0x0C;
  if (F_fwrite(&mark, 1, 1, w->pw.file) != 1) return -5;
  return n == 0 || F_fwrite(pal, 1, n, w->pw.file) == n ? 0 : -5;
}

int32_t pcx_imgfilewr(public_imagewrite* pw, public_imageread* pi, int32_t page) {
  pcxdata* w = wdataOf(pw);
  if ((!w->dcx && pw->pagecount >= 1) || (w->dcx && pw->pagecount + 2 > 63)) return -6;
  if (w->dcx && pw->pagecount == 0) {
    unsigned char head[4 + 4 * kDcxWriteEntries] = {};
    head[0] = kDcxId & 0xFF;
    head[1] = (kDcxId >> 8) & 0xFF;
    head[2] = (kDcxId >> 16) & 0xFF;
    head[3] = (kDcxId >> 24) & 0xFF;
    if (F_fwrite(head, 1, sizeof head, pw->file) != static_cast<int>(sizeof head)) return -5;
  }
  pw->pagecount++;
  if (w->dcx) {
    const long pos = F_ftell(pw->file);
    unsigned char e[4] = {
        static_cast<unsigned char>(pos & 0xFF), static_cast<unsigned char>((pos >> 8) & 0xFF),
        static_cast<unsigned char>((pos >> 16) & 0xFF), static_cast<unsigned char>((pos >> 24) & 0xFF)};
    if (pos < 0 || F_fseek(pw->file, 4 + 4L * (pw->pagecount - 1), 0) != 0 ||
        F_fwrite(e, 1, 4, pw->file) != 4 || F_fseek(pw->file, pos, 0) != 0)
      return -5;
  }
  image_transform t = pw->wrwant;
  IrdReplaceTransform(pi, &t);
  image_page* pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;
  const int32_t model = pg->final.model;
  const bool oneBit =
      (model == IMAGE_MODEL_BILEVEL || model == IMAGE_MODEL_GRAY) && pg->final.bitsPerSample == 1;
  t.format = IMAGE_COMPRESS_NONE;
  t.photometric = 1;
  if (model == IMAGE_MODEL_BILEVEL || model == IMAGE_MODEL_GRAY) {
    t.model = IMAGE_MODEL_GRAY;
    t.bitsPerSample = static_cast<int16_t>(oneBit ? 1 : 8);
  } else if (model == IMAGE_MODEL_RGBLUT) {
    t.model = IMAGE_MODEL_RGBLUT;
    t.bitsPerSample = 8;
  } else {
    t.model = IMAGE_MODEL_RGB;
    t.bitsPerSample = 8;
  }
  IrdReplaceTransform(pi, &t);
  pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;
  const image_transform f = pg->final;
  if (f.width < 1 || f.width > 0xFFFF || f.height < 1 || f.height > 0xFFFF) return -6;
  unsigned char pal48[48] = {};
  int32_t rc = 0;
  if (t.model == IMAGE_MODEL_GRAY && oneBit) {  // pcx_bilevel, 1-bit page
    std::memset(pal48 + 3, 255, 3);
    const int32_t bpl = (f.width + 7) / 8;
    if ((rc = init_pcxh(w, f, 1, 1, bpl, pal48)) != 0) return rc;
    rc = writeRows(w, pi, 1, bpl, f.height);
  } else if (t.model == IMAGE_MODEL_GRAY) {  // pcx_bilevel, deeper page
    for (int i = 0; i < 15; ++i) std::memset(pal48 + 3 * i, 16 * i, 3);
    std::memset(pal48 + 45, 255, 3);
    if ((rc = init_pcxh(w, f, 8, 1, f.width, pal48)) != 0) return rc;
    if ((rc = writeRows(w, pi, 1, f.width, f.height)) != 0) return rc;
    unsigned char ramp[768];
    for (int i = 0; i < 256; ++i) std::memset(ramp + 3 * i, i, 3);
    rc = writePalette(w, ramp, 768);
  } else if (t.model == IMAGE_MODEL_RGB) {  // pcx_rgb
    if ((rc = init_pcxh(w, f, 8, 3, f.width, pal48)) != 0) return rc;
    rc = writeRows(w, pi, 3, f.width, f.height);
  } else {  // pcx_rgblut
    if ((rc = init_pcxh(w, f, 8, 1, f.width, pal48)) != 0) return rc;
    IrdSetPlane(pi, 0);
    if ((rc = writeRows(w, pi, 1, f.width, f.height)) != 0) return rc;
    unsigned char pal[768] = {};
    IrdSetPlane(pi, 1);
    const int32_t got = IrdRead(pi, pal, 768);
    IrdSetPlane(pi, 0);
    if (got < 0) return got;
    // The palette is always written whole (unused entries black): readers look for its
    // marker 769 bytes before the end.
    rc = writePalette(w, pal, 768);
  }
  return rc;
}

int32_t pcx_imgclose(public_imagewrite* pw) {
  IwrFreePublic(pw);
  delete wdataOf(pw);
  return 0;
}

public_imagewrite* initpcxdcx(const image_table* it, F_FILE* f, const char* filename, int dcx) {
  if (it == nullptr || (f == nullptr && filename == nullptr)) return nullptr;
  F_FILE* opened = nullptr;
  if (f == nullptr) {
    opened = F_fopen(filename, "wb");
    if (opened == nullptr) return nullptr;
    f = opened;
  }
  auto* w = new (std::nothrow) pcxdata{};
  if (w == nullptr) {
    if (opened != nullptr) F_fclose(opened);
    return nullptr;
  }
  IwrInitPublic(&w->pw, it);
  w->pw.fromfilewr = pcx_imgfilewr;
  w->pw.fileend = pcx_imgclose;
  w->pw.file = f;
  w->runchar = 0x100;
  w->dcx = dcx;
  if (opened != nullptr) {
    const size_t n = std::strlen(filename) + 1;
    w->pw.filename = static_cast<char*>(std::malloc(n));  // the head closes the stream it names
    if (w->pw.filename == nullptr) {
      F_fclose(opened);
      delete w;
      return nullptr;
    }
    std::memcpy(w->pw.filename, filename, n);
  }
  return &w->pw;
}

}  // namespace

extern "C" KMX_API public_imageread* index_pcxfile(const image_table* it, const char* filename) noexcept {
  filedata* d = init_file(it, filename);
  if (d == nullptr) return nullptr;
  try {
    d->pages.resize(1);
  } catch (const std::bad_alloc&) {
    Iutprintf(kMarker, 8, "Allocation of fps failed\n");
    close_pcx(&d->pi);
    return nullptr;
  }
  if (!init_page(d, &d->pages[0], -1, "PCX")) {
    close_pcx(&d->pi);
    return nullptr;
  }
  d->pi.maxplanes = 3;
  d->pi.pagecount = 1;
  return &d->pi;
}

extern "C" KMX_API public_imageread* index_dcxfile(const image_table* it, const char* filename) noexcept {
  filedata* d = init_file(it, filename);
  if (d == nullptr) return nullptr;
  // A file that begins as a DCX file (its identifier, as far as it goes) and ends before a whole
  // page offset says so.
  const auto tableCut = [](long bytes) {
    kmx::velloran::tellUser(8, "DCX: the file ends in its page table, after %ld bytes.", bytes);
  };
  const unsigned char id[4] = {kDcxId & 0xFF, (kDcxId >> 8) & 0xFF, (kDcxId >> 16) & 0xFF, kDcxId >> 24};
  unsigned char b[4];
  if (const int got = F_fread(b, 1, 4, d->file); got != 4) {
    if (got > 0 && std::memcmp(b, id, static_cast<size_t>(got)) == 0) tableCut(got);
    close_pcx(&d->pi);
    return nullptr;
  }
  if (le32(b) != kDcxId) {
    Iutprintf(kMarker, 8, "No id flag in dcx file.\n");
    close_pcx(&d->pi);
    return nullptr;
  }
  // The file's size bounds the offsets: a page starts after the table and before the end.
  long size = -1;
  if (F_fseek(d->file, 0, 2) == 0) size = F_ftell(d->file);
  if (F_fseek(d->file, 4, 0) != 0) size = -1;
  std::vector<long> offsets;
  bool ended = false;
  while (static_cast<int>(offsets.size()) < kDcxReadEntries) {
    if (const int got = F_fread(b, 1, 4, d->file); got != 4) {
      if (offsets.empty()) tableCut(4 + std::max(got, 0));
      ended = true;
      break;
    }
    const uint32_t o = le32(b);
    if (o == 0) {
      ended = true;
      break;
    }
    offsets.push_back(static_cast<long>(o));
  }
  // A table without its 0 in the first 1023 entries: the last entry read is not a page.
  if (!ended && !offsets.empty()) offsets.pop_back();
  const long tableEnd = 4 + 4 * static_cast<long>(offsets.size());
  size_t usable = 0;
  while (usable < offsets.size() && offsets[usable] >= tableEnd && (size < 0 || offsets[usable] < size))
    ++usable;
  // A page the file ends before (a file cut short) is told: no page refuses the file, a
  // later one ends the pages there.
  if (usable < offsets.size() && size >= 0 && offsets[usable] >= size)
    kmx::velloran::tellUser(usable == 0 ? 8 : 4, "DCX page %d: the file ends before the page (offset %ld)%s",
                            static_cast<int>(usable) + 1, offsets[usable],
                            usable == 0 ? "" : "; the pages end here");
  offsets.resize(usable);
  if (offsets.empty()) {
    Iutprintf(kMarker, 8, "No pages in dcx file.\n");
    close_pcx(&d->pi);
    return nullptr;
  }
  try {
    d->pages.resize(offsets.size());
  } catch (const std::bad_alloc&) {
    Iutprintf(kMarker, 8, "Allocation of fps failed\n");
    close_pcx(&d->pi);
    return nullptr;
  }
  for (size_t i = 0; i < offsets.size(); ++i) {
    const long end = i + 1 < offsets.size() && offsets[i + 1] > offsets[i] ? offsets[i + 1] - 1 : -1;
    const std::string what = "DCX page " + std::to_string(i + 1);
    if (F_fseek(d->file, offsets[i], 0) != 0 || !init_page(d, &d->pages[i], end, what.c_str())) {
      close_pcx(&d->pi);
      return nullptr;
    }
  }
  d->pi.maxplanes = 3;
  d->pi.pagecount = static_cast<int32_t>(d->pages.size());
  return &d->pi;
}

extern "C" KMX_API public_imagewrite* wrimg_initpcx(const image_table* it, F_FILE* f,
                                                    const char* filename) noexcept {
  return initpcxdcx(it, f, filename, 0);
}

extern "C" KMX_API public_imagewrite* wrimg_initdcx(const image_table* it, F_FILE* f,
                                                    const char* filename) noexcept {
  return initpcxdcx(it, f, filename, 1);
}
