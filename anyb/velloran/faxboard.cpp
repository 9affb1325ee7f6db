// faxboard.cpp: the readers of fax board page files: BFX (row "bfx": a 128-byte header
// and Group 3 data), NFX (row "nfx": headerless Group 3 data stored least significant bit
// first) and PC fax files (row "pcfx": pages of line records, least significant bit first).
//
// All hold one-dimensional Group 3 data 1728 pixels wide; the readers deliver the coded
// bytes most significant bit first and announce them as such, and the read pipeline
// decodes them.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "faxcount_int.h"
#include "format_common_int.h"
#include "formats_int.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

// Caps the bytes that position_nfx scans to count rows; rows past the first 10,000,000 bytes are
// not counted.
constexpr long kMaxCountBytes = 10000000;
// At most this many pages are listed for one file.
constexpr size_t kMaxPages = 65535;

// Reverses the bit order by swapping nibbles, then bit pairs, then single bits: 0x01 gives 0x80,
// and 0x0D gives 0xB0.
unsigned char reversed(unsigned char b) {
  b = static_cast<unsigned char>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<unsigned char>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<unsigned char>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

char* copyName(const char* filename) {
  const size_t n = std::strlen(filename) + 1;
  auto* s = static_cast<char*>(std::malloc(n));
  if (s != nullptr) std::memcpy(s, filename, n);
  return s;
}

// Describes a single-plane bilevel page of one-dimensional Group 3 data with no rotation in
// userpage and initials[0]. Each positioning calls this again.
void describe(public_imageread& pi, int16_t subtype, int32_t width, int32_t height, int16_t hres,
              int16_t vres) {
  image_page& up = pi.userpage;
  up.type = static_cast<int16_t>(pi.image_code);
  up.subtype = subtype;
  up.plane = 0;
  up.color = 1;
  up.nplanes = 1;
  up.length = 0;
  image_transform& t = up.initials[0];
  t.model = IMAGE_MODEL_BILEVEL;
  t.format = IMAGE_COMPRESS_GROUP31D;
  t.bitsPerSample = 1;
  t.width = width;
  t.height = height;
  t.hres = hres;
  t.vres = vres;
  t.photometric = 0;
  t.orient = ZERO_ROTATION;
}

// A reader record of the single-stream fax formats.
struct faxboard {
  public_imageread pi;
  F_FILE* file = nullptr;
  int32_t width = 1728;
  int32_t height = 0;
  int16_t hres = 203;
  int16_t vres = 98;
  // For BFX this is where the coded data start, just past the header.
  long fpos = 0;
  // PC fax
  int16_t finevres = 98;
  // For PC fax, fpos is the first line record's offset. The length counts the data bytes a read
  // delivers, including two padding zeros for each negative-count record, and height is the number
  // of records.
  struct file_page {
    long fpos;
    long length;
    long height;
    int16_t vres;
  };
  std::vector<file_page> pages;
  // Read state of the current PC fax page: bytes left in the current record, bytes left in the
  // page, and padding zeros still owed.
  long leftinpacket = 0;
  long lefttoread = 0;
  int zerostopad = 0;
};

faxboard* dataOf(public_imageread* pi) { return reinterpret_cast<faxboard*>(pi); }

int32_t close_faxboard(public_imageread* pi) {
  faxboard* d = dataOf(pi);
  IrdFreePublic(pi);
  if (d->file != nullptr) F_fclose(d->file);
  delete d;
  return 0;
}

// Opens the file and builds the record. The close callback is set before the name copy so that a
// failed copy can be undone through close_faxboard; callers still have to set fileread and
// filepos.
faxboard* openRecord(const image_table* it, const char* filename) {
  if (it == nullptr || filename == nullptr) return nullptr;
  F_FILE* f = F_fopen(filename, "rb");
  if (f == nullptr) return nullptr;
  auto* d = new (std::nothrow) faxboard{};
  if (d == nullptr) {
    Iutprintf(kMarker, 8, "Out of memory\n");
    F_fclose(f);
    return nullptr;
  }
  IrdInitPublic(&d->pi, it);
  d->file = f;
  d->pi.fileend = close_faxboard;
  d->pi.filename = copyName(filename);
  if (d->pi.filename == nullptr) {
    close_faxboard(&d->pi);
    return nullptr;
  }
  return d;
}

// ---- BFX ---------------------------------------------------------------------------------

int32_t rasterread_bfx(public_imageread* pi, unsigned char* buffer, int32_t count, int32_t plane) {
  if (plane != 0) return -1;
  // There is no byte limit, so reads run to the end of the file; a read error is reported as 0
  // bytes.
  const int got = F_fread(buffer, 1, count, dataOf(pi)->file);
  return got < 0 ? 0 : got;
}

// The file holds a single page, so the page number is ignored. Every positioning seeks back to the
// data start, so reading always restarts the page.
image_page* position_bfx(public_imageread* pi, int32_t /*page*/) {
  faxboard* d = dataOf(pi);
  describe(d->pi, 1, d->width, d->height, d->hres, d->vres);
  if (F_fseek(d->file, d->fpos, 0) != 0) return nullptr;
  return &d->pi.userpage;
}

// ---- NFX ---------------------------------------------------------------------------------

int32_t rasterread_nfx(public_imageread* pi, unsigned char* buffer, int32_t count, int32_t plane) {
  if (plane != 0 || count <= 0) return 0;
  const int got = F_fread(buffer, 1, count, dataOf(pi)->file);
  if (got <= 0) return 0;
  // The file's bytes are delivered with their bit order reversed.
  for (int i = 0; i < got; ++i) buffer[i] = reversed(buffer[i]);
  return got;
}

image_page* position_nfx(public_imageread* pi, int32_t /*page*/) {
  faxboard* d = dataOf(pi);
  // The height is counted anew at each positioning by decoding the whole data, so this costs a
  // full pass over the file.
  if (F_fseek(d->file, 0, 0) != 0) return nullptr;
  kmx::velloran::FaxLineCounter counter;
  unsigned char buf[8192];
  long scanned = 0;
  while (scanned < kMaxCountBytes) {
    const int want = static_cast<int>(std::min<long>(sizeof buf, kMaxCountBytes - scanned));
    const int got = F_fread(buf, 1, want, d->file);
    if (got <= 0) break;
    for (int i = 0; i < got; ++i) buf[i] = reversed(buf[i]);
    counter.feed(buf, got);
    scanned += got;
    // A short read means the end of the file was reached.
    if (got < want) break;
  }
  // As the raw Group 3 reader: the rows of data, not the end-of-line codes that open the
  // page and close it.
  const auto height = static_cast<int32_t>(std::min<long>(counter.codedRows(), 0x7FFFFFFF));
  // Pages over 1100 rows are announced at 196 vertical dpi, others at 98: 2200 rows give 196.
  describe(d->pi, 1, 1728, height, 203, static_cast<int16_t>(height > 1100 ? 196 : 98));
  // The counting pass moved the file position, so it is set back to the start of the data.
  if (F_fseek(d->file, 0, 0) != 0) return nullptr;
  return &d->pi.userpage;
}

// ---- PC fax ------------------------------------------------------------------------------

bool readWord(F_FILE* f, int& value) {
  // Reads a signed little-endian 16-bit word: the bytes FE FF give -2.
  unsigned char b[2];
  if (F_fread(b, 1, 2, f) != 2) return false;
  value = static_cast<int16_t>(b[0] | (b[1] << 8));
  return true;
}

image_page* position_pcfx(public_imageread* pi, int32_t page) {
  faxboard* d = dataOf(pi);
  if (page < 0 || static_cast<size_t>(page) >= d->pages.size()) return nullptr;
  const auto& p = d->pages[static_cast<size_t>(page)];
  describe(d->pi, -1, 1728, static_cast<int32_t>(std::min<long>(p.height, 0x7FFFFFFF)), 203, p.vres);
  if (F_fseek(d->file, p.fpos, 0) != 0) return nullptr;
  d->leftinpacket = 0;
  d->zerostopad = 0;
  // The page's record state is reset, so any page can be positioned in any order.
  d->lefttoread = p.length;
  return &d->pi.userpage;
}

// Each record starts with a word count: 0 ends the page, and a negative count -c announces c bytes
// preceded by two zero bytes that are not stored in the file. So a count of -5 delivers 0, 0 and
// then five bit-reversed bytes, seven in all.
int32_t rasterread_pcfx(public_imageread* pi, unsigned char* buffer, int32_t count, int32_t plane) {
  faxboard* d = dataOf(pi);
  if (plane != 0 || count <= 0) return 0;
  int32_t done = 0;
  while (done < count) {
    if (d->lefttoread <= 0) {
      if (done == 0) Iutprintf(kMarker, 4, "Attempt to read past eof in irdpcfx\n");
      break;
    }
    if (d->zerostopad > 0) {
      buffer[done++] = 0;
      --d->zerostopad;
      --d->lefttoread;
      continue;
    }
    if (d->leftinpacket == 0) {
      int c = 0;
      if (!readWord(d->file, c) || c == 0) {
        d->lefttoread = 0;
        break;
      }
      if (c < 0) {
        d->zerostopad = 2;
        c = -c;
      }
      d->leftinpacket = c;
      continue;
    }
    const auto want = static_cast<int32_t>(
        std::min<long>({static_cast<long>(count - done), d->leftinpacket, d->lefttoread}));
    const int got = F_fread(buffer + done, 1, want, d->file);
    const int n = got > 0 ? got : 0;
    for (int i = 0; i < n; ++i) buffer[done + i] = reversed(buffer[done + i]);
    done += n;
    d->leftinpacket -= n;
    d->lefttoread -= n;
    // A record cut short by the end of the file ends the page with the bytes already read.
    if (n < want) {
      Iutprintf(kMarker, 8, "Read of available data failed.\n");
      d->lefttoread = 0;
      break;
    }
  }
  return done;
}

}  // namespace

extern "C" KMX_API public_imageread* index_bfxfile(const image_table* it, const char* filename) noexcept {
  faxboard* d = openRecord(it, filename);
  if (d == nullptr) return nullptr;
  unsigned char h[128];
  if (!kmx::velloran::ReadHeader(d->file, h, sizeof h, "BFX", "\xBB") || h[0] != 0xBB || h[8] != 1) {
    close_faxboard(&d->pi);
    return nullptr;
  }
  // The header fields are little-endian, and width and height are read as unsigned 16-bit values.
  auto le16 = [&](int at) { return static_cast<int16_t>(h[at] | (h[at + 1] << 8)); };
  d->hres = le16(4);
  d->vres = le16(6);
  d->width = static_cast<uint16_t>(le16(9));
  d->height = static_cast<uint16_t>(le16(45));
  d->fpos = 128;
  d->pi.fileread = rasterread_bfx;
  d->pi.filepos = position_bfx;
  d->pi.pagecount = 1;
  return &d->pi;
}

extern "C" KMX_API public_imageread* index_nfxfile(const image_table* it, const char* filename) noexcept {
  faxboard* d = openRecord(it, filename);
  if (d == nullptr) return nullptr;
  d->pi.fileread = rasterread_nfx;
  d->pi.filepos = position_nfx;
  d->pi.pagecount = 1;
  return &d->pi;
}

extern "C" KMX_API public_imageread* index_pcfxfile(const image_table* it, const char* filename) noexcept {
  faxboard* d = openRecord(it, filename);
  if (d == nullptr) return nullptr;
  unsigned char head[4];
  if (F_fread(head, 1, 4, d->file) != 4) {
    close_faxboard(&d->pi);
    return nullptr;
  }
  // Bit 0 of the fourth header byte chooses 196 or 98 dpi for every page of the file.
  const int16_t vres = (head[2] & 1) != 0 ? 196 : 98;
  bool atStart = true;
  // After each page break, the first word is a byte count to skip, and the page's records start
  // after that skipped area. Each nonzero word then adds one record of its absolute size, and a
  // zero word closes the page. The walk stops at the end of the file or at a failed seek.
  for (int w = 0; readWord(d->file, w);) {
    if (atStart) {
      const long skip = w < 0 ? -static_cast<long>(w) : w;
      if (skip > 0 && F_fseek(d->file, skip, 1) != 0) break;
      if (d->pages.size() >= kMaxPages) {
        Iutprintf(kMarker, 8, "More than %d pages: the rest are not listed\n", static_cast<int>(kMaxPages));
        break;
      }
      d->pages.push_back({F_ftell(d->file), 0, 0, vres});
      atStart = false;
      continue;
    }
    if (w == 0) {
      atStart = true;
      continue;
    }
    auto& p = d->pages.back();
    const long c = w < 0 ? -static_cast<long>(w) : w;
    p.length += w < 0 ? c + 2 : c;
    p.height += 1;
    if (F_fseek(d->file, c, 1) != 0) break;
  }
  // A file with no pages is refused.
  if (d->pages.empty()) {
    close_faxboard(&d->pi);
    return nullptr;
  }
  d->pages.shrink_to_fit();
  d->pi.fileread = rasterread_pcfx;
  d->pi.filepos = position_pcfx;
  d->pi.pagecount = static_cast<int32_t>(d->pages.size());
  return &d->pi;
}
