// ljwrite.cpp: the printer stream writers: PCL raster graphics for LaserJet printers
// ("lj", "pcl") and the compressed raster-image command of the 6207 page printer's data
// stream ("ppds"). There is no reader.
//
// Both ask the core for a bilevel page at a resolution the printer supports, shrink pages
// wider than 8 inches to 2400 pels, re-sample grey and colour sources to 300 dpi before the
// core dithers them, centre the image on an 8 x 10.667 inch printable area (in 300-dpi
// units) unless VELLORAN_NOCENTER is set, and stream the raster with the language's commands.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "formats_int.h"
#include "image_limits.h"

namespace {

// Two writers turn a page from any reader into a printer stream: lj_imgfilewr writes PCL raster
// graphics and ppds_imgfilewr writes the raster-image command of the ppds stream. initPrinter
// builds the record for either one, behind wrimg_initlj or wrimg_initppds. Each page write runs in
// the same order: request a 1-bit bilevel transform and position, settle the resolution, let
// fitPage shrink or re-sample, then pull bytes through readFull and write them behind the command
// headers. Every transform change here is followed by IrdPosition, and the page it returns
// replaces the old pointer. Each record starts with its public_imagewrite, so the core's pointer
// casts back to it.
const module_marker kMarker = {__FILE__, "", __DATE__};

// Bytes per PCL transfer command when the reader hands over an already fax-coded stream.
constexpr int32_t kFaxChunk = 32768;
// Size of the stack buffer per ppds raster block; the first block carries the full header and
// later ones a short continuation header.
constexpr int32_t kPpdsChunk = 1000;

// The public part must stay the first member, because ljOf casts the core's public_imagewrite
// pointer straight to this record.
struct ljdata {
  public_imagewrite pw;
  // Resolution announced to the printer and used for centring: 300 after fitPage re-sampled the
  // page, otherwise the page's final hres.
  int32_t res_to_write;
};

struct ppdsdata {
  public_imagewrite pw;
  // Set on every page write but not read in this file.
  public_imageread* irdhandle;
  // The page as last positioned; writeout_rigdata reads its final size to centre the first block.
  image_page* irdip;
  int32_t hres_to_write;
  int32_t vres_to_write;
};

ljdata* ljOf(public_imagewrite* pw) { return reinterpret_cast<ljdata*>(pw); }
ppdsdata* ppdsOf(public_imagewrite* pw) { return reinterpret_cast<ppdsdata*>(pw); }

// Checked again at every page (for ppds, at its first block), so the informational message repeats
// for each page.
bool noCenter() {
  if (std::getenv("VELLORAN_NOCENTER") == nullptr) return false;
  Iutprintf(kMarker, 2, "Found VELLORAN_NOCENTER so not centering.\n");
  return true;
}

// Half the free space of an 8 x 10.667 inch area, in 300-dpi units; 0 when the page fills it.
int32_t centreX(int32_t w, int32_t a) {
  // Worked example: a = 300 and w = 1200 give (2400 - 1200) * 150 / 300 = 600, which is 2 inches
  // of left margin at 300 dpi. A zero or negative resolution gives no offset instead of a division
  // by zero.
  if (a <= 0 || w >= 8 * a) return 0;
  return static_cast<int32_t>((8.0 * a - w) * 150.0 / a);
}
int32_t centreY(int32_t h, int32_t a) {
  if (a <= 0 || h >= 10.667 * a) return 0;
  return static_cast<int32_t>((10.667 * a - h) * 150.0 / a);
}

bool writeAll(F_FILE* f, const void* p, int32_t n) { return n == 0 || F_fwrite(p, 1, n, f) == n; }

// Reads exactly count bytes unless the page ends first; the bytes read or a negative result.
int32_t readFull(public_imageread* pi, unsigned char* buf, int32_t count) {
  // Keeps calling IrdRead because one call may return fewer bytes than asked. A 0 return is taken
  // as the end of the page, and a negative one is passed on unchanged.
  int32_t done = 0;
  while (done < count) {
    const int32_t got = IrdRead(pi, buf + done, count - done);
    if (got < 0) return got;
    if (got == 0) break;
    done += got;
  }
  return done;
}

// Applies the fit of both writers after the first positioning: a page wider than 8 inches
// is re-sampled to 2400 pels wide, a grey or colour source to 300 dpi. Returns the page as
// repositioned (null on failure) and sets *announced to 300 when anything changed.
image_page* fitPage(public_imageread* pi, image_transform* t, image_page* pg, int32_t page, bool* refit) {
  // The width is tested against 8 inches at the page's own hres. For example, w = 3000 at 300 dpi
  // exceeds 2400, so a height of 3300 becomes 3300 * 2400 / 3000 = 2640.
  const int32_t w = pg->final.width;
  const int32_t r = pg->final.hres;
  *refit = false;
  // A negative resolution counts as 0 here, so any positive width is then treated as too wide.
  const bool wide = int64_t{w} > 8 * int64_t{std::max<int32_t>(r, 0)};
  // Deep means anything that is not a single 1-bit plane, so the core's dithering then works from
  // a 300-dpi source.
  const bool deep = pg->initial.bitsPerSample > 1 || pg->nplanes > 1;
  if (!wide && !deep) return pg;
  *refit = true;
  if (wide) {
    Iutprintf(kMarker, 2, "Scaling width to fit %d inch printable page.\n", 8);
    const int64_t h = int64_t{pg->final.height} * 2400 / std::max<int32_t>(w, 1);
    t->width = 2400;
    t->height = static_cast<int32_t>(std::max<int64_t>(h, 1));
  } else {
    Iutprintf(kMarker, 2, "Expanding to %d dpi to improve halftoning.\n", 300);
  }
  t->hres = 300;
  t->vres = 300;
  // The transform given by the caller is changed in place, so the caller's later repositionings
  // keep the 2400 width and the 300 dpi.
  IrdReplaceTransform(pi, t);
  return IrdPosition(pi, page);
}

}  // namespace

// ---- PCL -----------------------------------------------------------------------------

extern "C" int32_t QuantitizeResolutionUp_PCL(int32_t res) noexcept {
  // Raises a resolution to the next step the printer has. For example, 200 becomes 300 and 600
  // stays 600; anything above 1199 becomes 1200.
  if (res <= 75) return 75;
  if (res <= 100) return 100;
  if (res <= 150) return 150;
  if (res <= 599) return 300;
  if (res <= 1199) return 600;
  return 1200;
}

// Maps the requested compression to the PCL mode number. Only 2 is a real raster mode; 1002 to
// 1005 mark the fax codings, which lj_imgfilewr detects with mode >= 1002.
extern "C" int32_t GetPCLCompressionCode(int32_t compression) noexcept {
  switch (compression) {
    case IMAGE_COMPRESS_PACKBITS:
      return 2;
    case IMAGE_COMPRESS_GROUP4:
      return 1002;
    case IMAGE_COMPRESS_GROUP31D:
      return 1003;
    case IMAGE_COMPRESS_GROUP32D2:
      return 1004;
    case IMAGE_COMPRESS_GROUP32D4:
      return 1005;
    default:
      return 0;
  }
}

// PackBits (PCL mode 2) of one row into out, which holds at least n + n / 128 + 2 bytes.
// Returns the encoded length.
extern "C" int32_t encodelineToBuffer(const unsigned char* in, int32_t n, unsigned char* out) noexcept {
  // Repeat runs are written as a count byte of 1 - run, so a run of 5 becomes 0xFC, followed by
  // the byte. Literals are written as len - 1 followed by the bytes. Each packet covers at most
  // 128 input bytes.
  int32_t o = 0;
  int32_t i = 0;
  while (i < n) {
    int32_t run = 1;
    while (i + run < n && run < 128 && in[i + run] == in[i]) ++run;
    if (run >= 2) {
      out[o++] = static_cast<unsigned char>(1 - run);
      out[o++] = in[i];
      i += run;
      continue;
    }
    // A literal stretch: it ends before a repeat of three or more, or before a pair that
    // is not followed by two different bytes.
    int32_t k = i + 1;
    // Worked example: the row A B B C D has a pair followed by two different bytes, so the pair is
    // kept inside one literal of 5 and costs 6 bytes instead of splitting into three packets. A
    // pair near the row's end, without two more bytes after it, ends the literal and becomes a
    // repeat of 2.
    while (k < n && k - i < 128) {
      if (k + 1 < n && in[k + 1] == in[k]) {
        const bool pairOnly = k + 2 < n && in[k + 2] != in[k] && k + 3 < n && in[k + 3] != in[k + 2];
        if (!pairOnly || k + 2 - i > 128) break;
        k += 2;
        continue;
      }
      ++k;
    }
    const int32_t len = k - i;
    out[o++] = static_cast<unsigned char>(len - 1);
    std::memcpy(out + o, in + i, len);
    o += len;
    i = k;
  }
  return o;
}

namespace {

int32_t lj_imgfilewr(public_imagewrite* pw, public_imageread* pi, int32_t page) {
  // The steps must run in this order because each IrdPosition can change the final width and
  // height that the escape sequences and row sizes are computed from.
  ljdata* d = ljOf(pw);
  F_FILE* f = pw->file;
  const image_transform& ww = pw->wrwant;
  // Counted before any failure, so a page that returns an error still advances the count.
  pw->pagecount++;

  image_transform t{};
  IrdClearTransform(pi, &t);
  t.model = IMAGE_MODEL_BILEVEL;
  t.bitsPerSample = 1;
  t.width = ww.width;
  t.height = ww.height;
  t.hres = ww.hres;
  t.vres = ww.vres;
  t.orient = ww.orient;
  t.photometric = static_cast<int16_t>(ww.photometric >= 0 ? ww.photometric : 0);
  t.format = IMAGE_COMPRESS_NONE;
  IrdReplaceTransform(pi, &t);
  image_page* pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;

  int32_t mode = GetPCLCompressionCode(ww.format);
  if (mode == 2) Iutprintf(kMarker, 2, "Using packbits. Not PCL3 compatible.\n");
  // Only the fax modes stream the reader's encoded bytes directly; PackBits and uncompressed
  // output are encoded row by row here.
  const int32_t fax = mode >= 1002 ? ww.format : -1;

  // Both resolutions the larger one, raised into the printer's set.
  const int32_t h0 = pg->final.hres;
  const int32_t v0 = pg->final.vres;
  // Both axes get the one quantised value of the larger resolution. For example, (200, 100)
  // becomes (300, 300), and the page is repositioned only when either axis actually changed.
  const int32_t res = QuantitizeResolutionUp_PCL(std::max(h0, v0));
  if (res != h0 || res != v0) {
    Iutprintf(kMarker, 2, "Resolution changed from (%d,%d)dpi to (%.0d,%.0d)dpi for PCL.\n", h0, v0, res,
              res);
    t.hres = static_cast<int16_t>(res);
    t.vres = static_cast<int16_t>(res);
    IrdReplaceTransform(pi, &t);
    pg = IrdPosition(pi, page);
    if (pg == nullptr) return -6;
  }
  bool refit = false;
  pg = fitPage(pi, &t, pg, page, &refit);
  if (pg == nullptr) return -6;
  const int32_t w = pg->final.width;
  const int32_t h = pg->final.height;
  d->res_to_write = refit ? 300 : pg->final.hres;
  const int32_t a = d->res_to_write;
  int32_t x = 0;
  int32_t y = 0;
  if (!noCenter()) {
    x = centreX(w, a);
    y = centreY(h, a);
  }
  // ESC*t#R sets the raster resolution and ESC*p#x#Y places the cursor, so the raster starts at
  // the centring offset.
  if (F_fprintf(f, "\x1b*t%dR", a) < 0 || F_fprintf(f, "\x1b*p%dx%dY", x, y) < 0) return -5;
  static const unsigned char kStart[6] = {0x1b, '*', 'r', '1', 'A', 0x00};
  static const unsigned char kEnd[6] = {0x1b, '*', 'r', 'B', 0x0c, 0x00};

  // On the fax path the width goes out with ESC*r#S, and the transform is switched to the fax
  // format only after sizing. The reader then delivers the coded stream, which is cut into
  // 32768-byte transfers until a short read ends it.
  if (fax >= 0) {
    if (F_fprintf(f, "\x1b*b%dM", mode) < 0 || F_fprintf(f, "\x1b*r%dS", w) < 0 || !writeAll(f, kStart, 6))
      return -5;
    t.format = fax;
    IrdReplaceTransform(pi, &t);
    if (IrdPosition(pi, page) == nullptr) return -6;
    std::vector<unsigned char> chunk;
    try {
      chunk.resize(kFaxChunk);
    } catch (const std::bad_alloc&) {
      return -2;
    }
    for (;;) {
      const int32_t got = readFull(pi, chunk.data(), kFaxChunk);
      if (got < 0) return got;
      if (got > 0 && (F_fprintf(f, "\x1b*b%dW", got) < 0 || !writeAll(f, chunk.data(), got))) return -5;
      if (got < kFaxChunk) break;
    }
    if (!writeAll(f, kEnd, 6)) return -5;
    F_fflush(f);
    return 0;
  }

  if (mode == 2 && F_fprintf(f, "\x1b*b2M") < 0) return -5;
  if (!writeAll(f, kStart, 6)) return -5;
  // Rows are packed 8 pels per byte, rounded up; a width of 2401 gives 301 bytes, and the code
  // buffer follows the bound that encodelineToBuffer requires.
  const int64_t rowBytes = (int64_t{w} + 7) / 8;
  const int64_t codeBytes = rowBytes + rowBytes / 128 + 2;
  if (VelrAllocOk("lj_imgfilewr", rowBytes + codeBytes) != 0) return -2;
  std::vector<unsigned char> row;
  std::vector<unsigned char> code;
  try {
    row.resize(static_cast<size_t>(rowBytes));
    code.resize(static_cast<size_t>(codeBytes));
  } catch (const std::bad_alloc&) {
    return -2;
  }
  int32_t rc = 0;
  for (int32_t r = 0; r < h; ++r) {
    const int32_t got = readFull(pi, row.data(), static_cast<int32_t>(rowBytes));
    if (got < 0) return got;
    // A short row ends the raster early but still closes it with kEnd, and the page returns -8
    // instead of 0.
    if (got < rowBytes) {
      Iutprintf(kMarker, 4, "Only got %d bytes of row %d.  Image will be truncated.\n", got, r);
      rc = -8;
      break;
    }
    int32_t n = static_cast<int32_t>(rowBytes);
    while (n > 1 && row[n - 1] == 0) --n;
    const unsigned char* out = row.data();
    if (mode == 2) {
      n = encodelineToBuffer(row.data(), n, code.data());
      out = code.data();
    }
    if (F_fprintf(f, "\x1b*b%dW", n) < 0 || !writeAll(f, out, n)) return -5;
  }
  if (!writeAll(f, kEnd, 6)) return -5;
  F_fflush(f);
  return rc;
}

int32_t lj_imgclose(public_imagewrite* pw) {
  // The public part is released first, while the record that contains it still exists.
  IwrFreePublic(pw);
  delete ljOf(pw);
  return 0;
}

}  // namespace

// ---- PPDS ----------------------------------------------------------------------------

extern "C" int32_t QuantitizeResolution(int32_t res) noexcept {
  // Worked example: 250 is 50 away from both 200 and 300 and becomes 200; 125 becomes 100.
  static const int32_t kSet[] = {75, 100, 150, 200, 300};
  int32_t best = kSet[0];
  for (const int32_t s : kSet) {
    // Ascending order with a strict comparison: a tie stays with the lower value.
    if (std::abs(res - s) < std::abs(res - best)) best = s;
  }
  return best;
}

namespace {

// These headers are shared across calls and patched in place before each write. putBE fills the
// cursor offsets at 7 and 9; the raster header takes its length little-endian at 3, hres at 6,
// vres at 8, bytes per row at 10, and the compression byte at 13.
unsigned char ppdssetcursor[11] = {0x1b, 0x5b, 0x51, 0x06, 0x00, 0x02, 0x04, 0, 0, 0, 0};
unsigned char ppdsrig[14] = {0x1b, '[', 'h', 0, 0, 0x08, 0, 0, 0, 0, 0, 0, 0x00, 0x02};
unsigned char ppdsrigcont[6] = {0x1b, '[', 'h', 0, 0, 0x00};

void putBE(unsigned char* p, int32_t v) {
  p[0] = static_cast<unsigned char>((v >> 8) & 0xff);
  p[1] = static_cast<unsigned char>(v & 0xff);
}
void putLE(unsigned char* p, int32_t v) {
  p[0] = static_cast<unsigned char>(v & 0xff);
  p[1] = static_cast<unsigned char>((v >> 8) & 0xff);
}

// Writes one chunk of raster data: the first with the cursor and the first raster block.
int32_t writeout_rigdata(ppdsdata* d, const unsigned char* data, int32_t n, bool first, int32_t bytesPerRow,
                         int32_t compByte) {
  F_FILE* f = d->pw.file;
  const char* name = d->pw.filename != nullptr ? d->pw.filename : "ppds";
  if (first) {
    if (!noCenter()) {
      const image_page* pg = d->irdip;
      putBE(ppdssetcursor + 7, centreX(pg->final.width, d->hres_to_write));
      putBE(ppdssetcursor + 9, centreY(pg->final.height, d->vres_to_write));
      if (!writeAll(f, ppdssetcursor, 11)) {
        Iutprintf(kMarker, 8, "%s: fwrite (hdr) failed.\n", name);
        return -5;
      }
    }
    // The length counts every byte after its own field: 9 header bytes plus the data. The
    // continuation header has 1 such byte, hence n + 1.
    putLE(ppdsrig + 3, n + 9);
    putBE(ppdsrig + 6, d->hres_to_write);
    putBE(ppdsrig + 8, d->vres_to_write);
    putBE(ppdsrig + 10, bytesPerRow);
    ppdsrig[13] = static_cast<unsigned char>(compByte);
    if (!writeAll(f, ppdsrig, 14)) {
      Iutprintf(kMarker, 8, "%s: fwrite (hdr) failed.\n", name);
      return -5;
    }
  } else {
    putLE(ppdsrigcont + 3, n + 1);
    if (!writeAll(f, ppdsrigcont, 6)) {
      Iutprintf(kMarker, 8, "%s: fwrite (hdr) failed.\n", name);
      return -5;
    }
  }
  if (!writeAll(f, data, n)) {
    Iutprintf(kMarker, 8, "%s: fwrite (data) failed.\n", name);
    return -5;
  }
  return 0;
}

// Compression defaults to Group 4 with byte 0x02; any other requested format gets its own byte and
// is also asked of the reader.
int32_t ppds_imgfilewr(public_imagewrite* pw, public_imageread* pi, int32_t page) {
  ppdsdata* d = ppdsOf(pw);
  F_FILE* f = pw->file;
  const image_transform& ww = pw->wrwant;
  pw->pagecount++;
  d->irdhandle = pi;

  int32_t compByte = 0x02;
  int32_t format = IMAGE_COMPRESS_GROUP4;
  switch (ww.format) {
    case IMAGE_COMPRESS_NONE:
      compByte = 0x00;
      format = IMAGE_COMPRESS_NONE;
      break;
    case IMAGE_COMPRESS_GROUP31D:
      compByte = 0x03;
      format = ww.format;
      break;
    case IMAGE_COMPRESS_GROUP32D2:
      compByte = 0x04;
      format = ww.format;
      break;
    case IMAGE_COMPRESS_GROUP32D4:
      compByte = 0x05;
      format = ww.format;
      break;
    case IMAGE_COMPRESS_TIFF2:
      compByte = 0x06;
      format = ww.format;
      break;
    case IMAGE_COMPRESS_PACKBITS:
      compByte = 0x11;
      format = ww.format;
      break;
    default:
      break;
  }

  image_transform t{};
  IrdClearTransform(pi, &t);
  t.model = IMAGE_MODEL_BILEVEL;
  t.bitsPerSample = 1;
  t.width = ww.width;
  t.height = ww.height;
  t.orient = ww.orient;
  t.photometric = static_cast<int16_t>(ww.photometric >= 0 ? ww.photometric : 0);
  t.format = format;
  IrdReplaceTransform(pi, &t);
  // The first positioning carries no resolution of its own; it only exposes the page's initial
  // resolutions for the choice below.
  image_page* pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;

  // Resolutions apart, each to the nearest the printer has; a quarter turn swaps them.
  const bool turned = ww.orient == LEFT_NINETY || ww.orient == RIGHT_NINETY;
  // For a quarter turn the output's horizontal axis comes from the source's vertical one. A
  // resolution the writer asked for wins over the page's.
  const int32_t ph = turned ? pg->initial.vres : pg->initial.hres;
  const int32_t pv = turned ? pg->initial.hres : pg->initial.vres;
  const int32_t hres = QuantitizeResolution(ww.hres > 0 ? ww.hres : ph);
  const int32_t vres = QuantitizeResolution(ww.vres > 0 ? ww.vres : pv);
  t.hres = static_cast<int16_t>(hres);
  t.vres = static_cast<int16_t>(vres);
  IrdReplaceTransform(pi, &t);
  pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;
  bool refit = false;
  pg = fitPage(pi, &t, pg, page, &refit);
  if (pg == nullptr) return -6;
  // The width is padded up to whole bytes (2401 becomes 2408), so bytesPerRow matches the row
  // length that the raster header announces.
  if (pg->final.width % 8 != 0) {
    t.width = (pg->final.width + 7) / 8 * 8;
    t.height = pg->final.height;
    IrdReplaceTransform(pi, &t);
    pg = IrdPosition(pi, page);
    if (pg == nullptr) return -6;
  }
  d->irdip = pg;
  d->hres_to_write = refit ? 300 : pg->final.hres;
  d->vres_to_write = refit ? 300 : pg->final.vres;

  // A form feed separates pages; the first page gets none.
  if (pw->pagecount > 1 && !writeAll(f, "\x0c", 1)) return -5;
  const int32_t bytesPerRow = (pg->final.width + 7) / 8;
  unsigned char chunk[kPpdsChunk];
  bool first = true;
  for (;;) {
    const int32_t got = readFull(pi, chunk, kPpdsChunk);
    if (got < 0) return got;
    // A page that yields no bytes at all is refused with -8 before any header is written.
    if (first && got == 0) {
      Iutprintf(kMarker, 8, "%s: Read failed.\n", pw->filename != nullptr ? pw->filename : "ppds");
      return -8;
    }
    if (got > 0) {
      const int32_t rc = writeout_rigdata(d, chunk, got, first, bytesPerRow, compByte);
      if (rc != 0) return rc;
    }
    first = false;
    if (got < kPpdsChunk) break;
  }
  F_fflush(f);
  return 0;
}

int32_t ppds_imgclose(public_imagewrite* pw) {
  IwrFreePublic(pw);
  delete ppdsOf(pw);
  return 0;
}

template <typename Rec>
public_imagewrite* initPrinter(const image_table* it, F_FILE* file, const char* filename,
                               velw_fromfilewr page, velw_writeend end) {
  // When no stream is given, the file is opened here, and its name is copied so the stream can be
  // closed later. A stream passed in by the caller leaves filename null.
  if (it == nullptr || (file == nullptr && filename == nullptr)) return nullptr;
  F_FILE* opened = nullptr;
  if (file == nullptr) {
    opened = F_fopen(filename, "wb");
    if (opened == nullptr) return nullptr;
    file = opened;
  }
  // Value-initialised, so resolutions and pointers start at zero until the first page write sets
  // them.
  auto* d = new (std::nothrow) Rec{};
  if (d == nullptr) {
    if (opened != nullptr) F_fclose(opened);
    return nullptr;
  }
  IwrInitPublic(&d->pw, it);
  d->pw.fromfilewr = page;
  d->pw.fileend = end;
  d->pw.file = file;
  if (opened != nullptr) {
    const size_t n = std::strlen(filename) + 1;
    d->pw.filename = static_cast<char*>(std::malloc(n));  // the head closes the stream it names
    if (d->pw.filename != nullptr) std::memcpy(d->pw.filename, filename, n);
  }
  return &d->pw;
}

}  // namespace

extern "C" KMX_API public_imagewrite* wrimg_initlj(const image_table* it, F_FILE* f,
                                                   const char* filename) noexcept {
  return initPrinter<ljdata>(it, f, filename, lj_imgfilewr, lj_imgclose);
}

extern "C" KMX_API public_imagewrite* wrimg_initppds(const image_table* it, F_FILE* f,
                                                     const char* filename) noexcept {
  return initPrinter<ppdsdata>(it, f, filename, ppds_imgfilewr, ppds_imgclose);
}
