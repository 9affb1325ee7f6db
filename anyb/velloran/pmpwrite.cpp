// pmpwrite.cpp: the page map primitive writers of the 5921 ("p21") and 5926 ("pmp") page
// printers. There are no readers.
//
// A page is sent bilevel at 240 dpi, centred on a letter page. Every job page starts with
// a download of a font whose 256 one-row characters are the 8-pel patterns and of 32
// cursor macros; the 5926 then prints the page as one image (KTX MMR compressed), the
// 5921 as row fragments of font characters. The commands collect in a 16384-byte buffer
// sent as ESC "[C" blocks. A write error is sticky: that page and every later one fail.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "formats_int.h"
#include "image_limits.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

// A block's length is sent in two bytes by write_pmpbuf, so a full block of 16384 bytes still
// fits.
constexpr int32_t kBlock = 16384;
// Marks a cursor coordinate as unknown; gen_pmpcur then always uses an absolute move, because no
// relative move can be worked out from it.
constexpr int32_t kUnknown = -9999;

// The public writer is the first member, which lets pmpOf turn the writer handle back into this
// record. curx and cury hold the printer cursor in page pels, with the top and left margins
// included. wrx and wry hold where the open 5921 fragment starts. rasbuf holds the page as read,
// and bytesread is the number of bytes in it.
struct pmpdata {
  public_imagewrite pw;
  image_page newpage;
  unsigned char* rasbuf;
  int64_t rascnt;
  int32_t bytesread;
  int32_t comp;
  int32_t wrx, wry;
  int32_t curx, cury;
  int32_t top, left;
  int32_t writefailed;
  int32_t pmpcnt;
  unsigned char pmpbuf[kBlock];
};

pmpdata* pmpOf(public_imagewrite* pw) { return reinterpret_cast<pmpdata*>(pw); }

// Sends the collected bytes as one ESC "[C" block.
bool write_pmpbuf(pmpdata* d) {
  if (d->writefailed != 0) return false;
  if (d->pmpcnt == 0) return true;
  // The length goes low byte first. For example, 300 bytes give the bytes 0x2C, 0x01.
  const unsigned char head[5] = {0x1b, '[', 'C', static_cast<unsigned char>(d->pmpcnt & 0xff),
                                 static_cast<unsigned char>(d->pmpcnt >> 8)};
  if (F_fwrite(head, 1, 5, d->pw.file) != 5 || F_fwrite(d->pmpbuf, 1, d->pmpcnt, d->pw.file) != d->pmpcnt) {
    d->writefailed = 1;
    return false;
  }
  d->pmpcnt = 0;
  return true;
}

// The buffer is flushed only when it is already full and more bytes must go in, so it may be left
// full. For example, 20000 bytes into an empty buffer copy 16384, send one block, then copy 3616.
// Once a write has failed, every later call returns false.
bool emit(pmpdata* d, const unsigned char* p, int64_t n) {
  while (n > 0) {
    if (d->pmpcnt == kBlock && !write_pmpbuf(d)) return false;
    const int32_t take = static_cast<int32_t>(std::min<int64_t>(n, kBlock - d->pmpcnt));
    std::memcpy(d->pmpbuf + d->pmpcnt, p, take);
    d->pmpcnt += take;
    p += take;
    n -= take;
  }
  return d->writefailed == 0;
}

bool emit(pmpdata* d, std::initializer_list<unsigned char> bytes) {
  return emit(d, bytes.begin(), static_cast<int64_t>(bytes.size()));
}

// Numbers inside commands are sent high byte first, the opposite of the block length.
unsigned char hi(int32_t v) { return static_cast<unsigned char>((v >> 8) & 0xff); }
unsigned char lo(int32_t v) { return static_cast<unsigned char>(v & 0xff); }

// Moves the printer cursor to page pel (x, y): vertical first, by macro where it can.
bool gen_pmpcur(pmpdata* d, int32_t x, int32_t y) {
  const int32_t py = y + d->top;
  if (py != d->cury) {
    // Macro 0, set up in gen_pmpheader, ends with the same absolute x move (0xE0) to the left
    // margin. That is why x is recorded as left after it.
    if (d->cury != kUnknown && py == d->cury + 1) {
      if (!emit(d, {0xA0})) return false;
      d->curx = d->left;
    } else if (!emit(d, {0xE1, hi(py), lo(py)})) {
      return false;
    }
    d->cury = py;
  }
  const int32_t px = x + d->left;
  if (px != d->curx) {
    const int32_t move = px - d->curx;
    // Macro n (1 to 31) is set up in gen_pmpheader, and the code counts it as a move right of 8n
    // pels. A move of 40 is sent as 0xA5. Moves of 256 or more, moves to the left, or moves that
    // are not a multiple of 8 take the 3-byte absolute form.
    if (d->curx != kUnknown && move > 0 && move % 8 == 0 && move < 256) {
      if (!emit(d, {static_cast<unsigned char>(0xA0 + move / 8)})) return false;
    } else if (!emit(d, {0xE0, hi(px), lo(px)})) {
      return false;
    }
    d->curx = px;
  }
  return true;
}

bool gen_pmpheader(pmpdata* d) {
  const int32_t w = d->newpage.final.width;
  const int32_t h = d->newpage.final.height;
  // Centring takes 2040 pels across and 2640 down. A width of 1728 gives left = 156. Pages of 2640
  // rows or more, which can be up to 3360 after pmp_imgfilewr caps them, start at the top.
  d->left = std::max<int32_t>((2040 - w) / 2, 0);
  d->top = h < 2640 ? std::max<int32_t>((2640 - h) / 2, 0) : 0;
  d->curx = kUnknown;
  d->cury = kUnknown;
  if (!emit(d, {0xC7, 0xD3, 0x0B})) return false;
  for (int c = 0; c < 256; ++c) {
    const auto code = static_cast<unsigned char>(c);
    // The character with code c is one row of 8 pels whose bits are c itself. That is why
    // writeFragment can send raster bytes unchanged as character codes.
    if (!emit(d, {0xF0, code, 0x01, 0x08, 0x00, 0x00, 0x00, code})) return false;
  }
  for (int n = 1; n < 32; ++n) {
    if (!emit(d, {0xF7, static_cast<unsigned char>(n), 0x00, 0x03, 0xE2, 0x00,
                  static_cast<unsigned char>(8 * n)}))
      return false;
  }
  if (!emit(d, {0xF7, 0x00, 0x00, 0x06, 0xE3, 0x00, 0x01, 0xE0, hi(d->left), lo(d->left)})) return false;
  return gen_pmpcur(d, 0, 0);
}

bool imageCommand(pmpdata* d, unsigned char format, int32_t height, int32_t width, const unsigned char* data,
                  int32_t n) {
  // The data length takes three bytes, so up to 2^24 - 1 bytes fit in one image command.
  if (!emit(d, {0xF5, format, hi(height), lo(height), hi(width), lo(width),
                static_cast<unsigned char>(n >> 16), hi(n), lo(n)}))
    return false;
  if (!emit(d, data, n)) return false;
  // Where an image leaves the cursor is the printer's business: the next move is absolute.
  d->curx = kUnknown;
  d->cury = kUnknown;
  return true;
}

// n pattern bytes of one pel row at byte b of row y.
bool writeFragment(pmpdata* d, const unsigned char* row, int32_t b, int32_t n, int32_t y) {
  if (n <= 0) return true;
  if (!gen_pmpcur(d, 8 * b, y)) return false;
  // A run under 128 bytes is sent as a count byte followed by the bytes as characters. Longer runs
  // become a one-row image, which leaves the cursor unknown.
  if (n < 128) {
    if (!emit(d, {static_cast<unsigned char>(n)}) || !emit(d, row + b, n)) return false;
    d->curx += 8 * n;  // each character is 8 pels wide
    return true;
  }
  return imageCommand(d, 0x00, 1, 8 * n, row + b, n);
}

bool finishPage(pmpdata* d) { return emit(d, {0xD1, 0x00}) && write_pmpbuf(d); }

bool writeout_image(pmpdata* d) {
  const image_transform& f = d->newpage.final;
  const int32_t rowBytes = (f.width + 7) / 8;
  if (!gen_pmpheader(d)) return false;
  if (f.height == 1 && d->comp == IMAGE_COMPRESS_NONE && rowBytes < 128) {
    if (!writeFragment(d, d->rasbuf, 0, d->bytesread, 0)) return false;
  } else {
    // comp stays KTX MMR even when pmp_imgfilewr fell back to reading the page uncompressed. In
    // that case the page's final format is none and the image is sent as format 0x00.
    const unsigned char format = f.format == IMAGE_COMPRESS_KTXMMR ? 0x18 : 0x00;
    if (!imageCommand(d, format, f.height, f.width, d->rasbuf, d->bytesread)) return false;
  }
  return finishPage(d);
}

bool writeout_p21image(pmpdata* d) {
  const image_transform& f = d->newpage.final;
  const int32_t rowBytes = (f.width + 7) / 8;
  if (!gen_pmpheader(d)) return false;
  // open means a fragment has started at wrx and not yet been written. It can stay open across a
  // row end.
  bool open = false;
  for (int32_t y = 0; y < f.height; ++y) {
    const unsigned char* row = d->rasbuf + static_cast<int64_t>(y) * rowBytes;
    int32_t zeros = 0;
    if (open) d->wrx = 0;  // a fragment open at the end of a row continues at byte 0
    for (int32_t b = 0; b < rowBytes; ++b) {
      if (!open) {
        if (row[b] != 0) {
          open = true;
          d->wrx = b;
          d->wry = y;
          zeros = 0;
        }
        continue;
      }
      if (row[b] != 0) {
        zeros = 0;
        continue;
      }
      // Runs of up to three zero bytes stay inside a fragment; the fourth closes it just before
      // the run. For example, with wrx = 2, bytes 2–5 set and bytes 6–9 zero, the fragment closes
      // at b = 9 with a length of 9 - 3 - 2 = 4.
      if (++zeros == 4) {
        if (!writeFragment(d, row, d->wrx, b - 3 - d->wrx, y)) return false;
        open = false;
      }
    }
    // The rest of the row is written, including any trailing zeros shorter than four bytes. open
    // stays true, so the next row's fragment starts at byte 0.
    if (open && !writeFragment(d, row, d->wrx, rowBytes - d->wrx, y)) return false;
  }
  return finishPage(d);
}

// Reads in pieces of at most 1 MiB until count bytes arrive or the source ends. A negative result
// from IrdRead is returned as it is, and any bytes read before it are not counted.
int32_t readFull(public_imageread* pi, unsigned char* buf, int64_t count) {
  int64_t done = 0;
  while (done < count) {
    const int32_t want = static_cast<int32_t>(std::min<int64_t>(count - done, 1 << 20));
    const int32_t got = IrdRead(pi, buf + done, want);
    if (got < 0) return got;
    if (got == 0) break;
    done += got;
  }
  return static_cast<int32_t>(done);
}

int32_t pmp_imgfilewr(public_imagewrite* pw, public_imageread* pi, int32_t page) {
  pmpdata* d = pmpOf(pw);
  if (d->writefailed != 0) return -5;
  pw->pagecount++;
  const image_transform& ww = pw->wrwant;
  image_transform t{};
  IrdClearTransform(pi, &t);
  // The page is asked for as 1-bit bilevel at 240 dpi, in the writer's compression and the wanted
  // size and orientation.
  t.model = IMAGE_MODEL_BILEVEL;
  t.format = d->comp;
  t.bitsPerSample = 1;
  t.width = ww.width;
  t.height = ww.height;
  t.orient = ww.orient;
  t.hres = 240;
  t.vres = 240;
  t.photometric = 0;
  IrdReplaceTransform(pi, &t);
  image_page* pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;

  // A source with coarser rows (a fax page) keeps its shape: its own horizontal
  // resolution and a whole multiple of its vertical one.
  const int32_t h = pg->initial.hres;
  const int32_t v = pg->initial.vres;
  // k is hres divided by vres, rounded. For a 204 x 98 fax page, k = (49 + 204) / 98 = 2, so the
  // page is read at 204 x 196. For a square source, k = 1 and the page keeps 240 x 240.
  const int32_t k = h < 1 || v < 1 ? 1 : (v / 2 + h) / v;
  if (k > 1) {
    t.hres = static_cast<int16_t>(h);
    t.vres = static_cast<int16_t>(std::min<int32_t>(k * v, 32767));
    IrdReplaceTransform(pi, &t);
    pg = IrdPosition(pi, page);
    if (pg == nullptr) return -6;
  }
  // Pages larger than 3360 rows or 2040 pels are asked for again at those sizes. Every replaced
  // transform needs a new IrdPosition before the page can be read.
  if (pg->final.height > 3360 || pg->final.width > 2040) {
    if (pg->final.height > 3360) t.height = 3360;
    if (pg->final.width > 2040) t.width = 2040;
    IrdReplaceTransform(pi, &t);
    pg = IrdPosition(pi, page);
    if (pg == nullptr) return -6;
  }
  // The buffer is sized for the uncompressed page, and compressed data must fit in it too.
  const int64_t rowBytes = (int64_t{pg->final.width} + 7) / 8;
  const int64_t size = rowBytes * pg->final.height;
  if (VelrAllocOk("pmp_imgfilewr", size) != 0) return -2;
  std::free(d->rasbuf);
  d->rasbuf = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(size), 1));
  if (d->rasbuf == nullptr) {
    Iutprintf(kMarker, 8, "Malloc failed for rasbuf\n");
    return -2;
  }
  d->rascnt = size;
  int32_t got = readFull(pi, d->rasbuf, size);
  if (got < 0) return got;
  // Compressed data that fills the whole buffer is taken as not fitting. The page is then read
  // again uncompressed into the same buffer.
  if (d->comp != IMAGE_COMPRESS_NONE && got == size) {
    Iutprintf(kMarker, 4, "Image did not compress well, using uncompressed image\n");
    t.format = IMAGE_COMPRESS_NONE;
    IrdReplaceTransform(pi, &t);
    pg = IrdPosition(pi, page);
    if (pg == nullptr) return -6;
    got = readFull(pi, d->rasbuf, size);
    if (got < 0) return got;
    if (got < size) Iutprintf(kMarker, 4, "Only read %d of %d bytes.\n", got, static_cast<int32_t>(size));
  }
  d->bytesread = got;
  // The writers take the final size and format from this copy.
  d->newpage = *pg;
  const bool ok = d->comp == IMAGE_COMPRESS_NONE ? writeout_p21image(d) : writeout_image(d);
  if (!ok) {
    d->writefailed = 1;
    Iutprintf(kMarker, 8, "writeout() failed with rc %d.\n", -5);
    return -5;
  }
  F_fflush(pw->file);
  return 0;
}

int32_t pmp_imgclose(public_imagewrite* pw) {
  pmpdata* d = pmpOf(pw);
  IwrFreePublic(pw);
  std::free(d->rasbuf);
  delete d;
  return 0;
}

public_imagewrite* initpmp(const image_table* it, F_FILE* file, const char* filename, int32_t comp) {
  if (it == nullptr || (file == nullptr && filename == nullptr)) return nullptr;
  F_FILE* opened = nullptr;
  if (file == nullptr) {
    opened = F_fopen(filename, "wb");
    if (opened == nullptr) return nullptr;
    file = opened;
  }
  // Value-initialised, so the counts, the margins and writefailed start at zero and rasbuf starts
  // null.
  auto* d = new (std::nothrow) pmpdata{};
  if (d == nullptr) {
    if (opened != nullptr) F_fclose(opened);
    return nullptr;
  }
  IwrInitPublic(&d->pw, it);
  d->pw.fromfilewr = pmp_imgfilewr;
  d->pw.fileend = pmp_imgclose;
  d->pw.file = file;
  d->comp = comp;
  if (opened != nullptr) {
    const size_t n = std::strlen(filename) + 1;
    d->pw.filename = static_cast<char*>(std::malloc(n));  // the head closes the stream it names
    if (d->pw.filename != nullptr) std::memcpy(d->pw.filename, filename, n);
  }
  return &d->pw;
}

}  // namespace

extern "C" KMX_API public_imagewrite* wrimg_init21pmp(const image_table* it, F_FILE* f,
                                                      const char* filename) noexcept {
  // With no compression the page goes to writeout_p21image and is sent as row fragments.
  return initpmp(it, f, filename, IMAGE_COMPRESS_NONE);
}

extern "C" KMX_API public_imagewrite* wrimg_initpmp(const image_table* it, F_FILE* f,
                                                    const char* filename) noexcept {
  // With KTX MMR the page goes to writeout_image and is sent as one image command.
  return initpmp(it, f, filename, IMAGE_COMPRESS_KTXMMR);
}
