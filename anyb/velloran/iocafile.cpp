// iocafile.cpp: files of bare IOCA image segments ("img"), one segment per page, with no
// structured fields around them.
//
// The reader parses the whole file at the open and records for every segment where its
// Image Data fields start, how many data bytes they hold and how the page is described;
// the data is handed to the core still compressed. The writer asks the core for the page
// in the wanted compression and writes one segment per page.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "byteorder.h"
#include "formats_int.h"
#include "image_limits.h"
#include "ioca_int.h"
#include "iutprintf_int.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

// The most data bytes the writer puts in one Image Data field. The field's length is a 2-byte
// count, so this value must stay at or below 65535. The writer's buffer holds this many bytes plus
// the 4-byte field header.
constexpr int32_t kDataField = 16384;

// One entry per Begin Segment. fpos is the file offset of the page's first X'FE92' introducer, not
// of its first data byte. length is the sum of the data bytes, without the 4-byte field headers.
// hres and vres are in dots per inch. width and height stay 0 when no Image Size parameter came,
// and position_file refuses such a page.
struct file_page {
  int32_t fpos;
  int32_t length;
  int32_t width;
  int32_t height;
  int16_t vres;
  int16_t hres;
  int16_t format;
  int16_t bitsPerSample;
  int16_t bitorder;  // of this page's Image Encoding parameter
};

// pi must stay the first member, because dataOf casts the public handle back to this struct.
// leftinpacket is the number of bytes left in the current Image Data field. lefttoread is the
// number of the page's data bytes not yet delivered. bitorder is copied from the page at
// positioning.
struct filedata {
  public_imageread pi;
  int32_t leftinpacket;
  int32_t lefttoread;
  int32_t bitorder;
  F_FILE* file;
  std::vector<file_page> pages;
};

// Valid only for handles made by index_iocafile, since it relies on pi being at the start of
// filedata.
filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

// kOutside holds between segments and kSegment after Begin Segment or End Image Content. kImage
// follows Begin Image Content (X'91'), and kData follows once the page's Image Data fields are
// counted.
enum State { kOutside, kSegment, kImage, kData };

// Maps an Image Encoding compression identifier to the library's compression code; for example
// X'82' gives IMAGE_COMPRESS_GROUP4. The other readers reach it through IocaReadingFormat.
int16_t readingFormat(int id) {
  switch (id) {
    case 0x01:
      return IMAGE_COMPRESS_KTXMMR;
    case 0x03:
      return IMAGE_COMPRESS_NONE;
    case 0x08:
      return IMAGE_COMPRESS_ABIC;
    case 0x80:
      return IMAGE_COMPRESS_GROUP31D;
    case 0x81:
      return IMAGE_COMPRESS_GROUP32D4;
    case 0x82:
      return IMAGE_COMPRESS_GROUP4;
    default:
      // Coded data of an unknown kind is not raster: the page fails at positioning.
      Iutprintf(kMarker, 4, "EC-9510: Image Encoding Parameter (IEP) CompressionId=x%2.2X unknown.\n", id);
      return IMAGE_COMPRESS_INVALID;
  }
}

// Both the reader's fileend and a failed open in index_iocafile use this. IrdFreePublic runs
// first, then the stream is closed, then the whole object is deleted.
int32_t close_file(public_imageread* pi) {
  filedata* d = dataOf(pi);
  IrdFreePublic(pi);
  if (d->file != nullptr) F_fclose(d->file);
  delete d;
  return 0;
}

int readByte(F_FILE* f) { return F_fgetc(f); }

// A request for zero bytes succeeds without touching the stream. Otherwise the result is true only
// when all n bytes arrive.
bool readBytes(F_FILE* f, unsigned char* p, int n) { return n == 0 || F_fread(p, 1, n, f) == n; }

// Skips by reading rather than seeking, so a file that ends inside the skipped bytes is reported
// and can be treated as cut short.
bool skipBytes(F_FILE* f, int n) {
  for (int i = 0; i < n; ++i)
    if (F_fgetc(f) < 0) return false;
  return true;
}

// Both bounds are inclusive. A value outside them is logged at level 8 under the name given.
bool inRange(const char* what, long v, long lo, long hi) {
  if (v >= lo && v <= hi) return true;
  Iutprintf(kMarker, 8, "%s(=%ld) out of legal range (%ld,%ld).\n", what, v, lo, hi);
  return false;
}

// Sums the lengths of the Image Data fields starting at the stream's position; leaves the
// stream after the last one. -1 when the sum is beyond what a page may hold.
int64_t countimagebytes(F_FILE* f) {
  // Each pass remembers where the field starts. When the next two bytes are not X'FE92', it seeks
  // back so the parser reads that byte as the next field code. For example, two fields of 16384
  // and 100 bytes give 16484, and the stream is left after the 100th data byte. The limit is
  // checked on the running total.
  int64_t count = 0;
  for (;;) {
    const long at = F_ftell(f);
    unsigned char h[4];
    if (!readBytes(f, h, 2) || h[0] != 0xFE || h[1] != 0x92) {
      F_fseek(f, at, 0);
      return count;
    }
    if (!readBytes(f, h + 2, 2)) return count;
    const int n = h[2] << 8 | h[3];
    count += n;
    if (count > VELR_MAX_ALLOC) return -1;
    if (F_fseek(f, at + 4 + n, 0) != 0) return count;
  }
}

// Parses the whole file into the page table; false on a structural error, or when the file
// ends inside a field or before a page's image data (a file cut short) with no page left.
bool parse(filedata* d) {
  // pg points at the last entry in d->pages, and page is that entry's index. pg stays null until
  // the first Begin Segment.
  F_FILE* f = d->file;
  State state = kOutside;
  int32_t page = -1;
  file_page* pg = nullptr;
  // The file ends inside field `code` (X'FE': the image data's, X'00': before a page's image
  // data): the person converting is told, as an error when no page is left (the file is
  // refused), else as a warning (the pages end there); a page without image data goes.
  const auto cut = [&](int code) {
    // Removing a page that has no data keeps every listed page positionable. The lambda's result
    // becomes parse's result, so the open survives only while pages remain.
    if (pg != nullptr && pg->length <= 0) {
      d->pages.pop_back();
      pg = nullptr;
    }
    const bool none = d->pages.empty();
    const long at = F_ftell(f);
    if (code == 0)
      kmx::velloran::tellUser(none ? 8 : 4,
                              "IMG page %d: the file ends before its image data (at byte %ld)%s", page + 1,
                              at, none ? "" : "; the pages end here");
    else
      kmx::velloran::tellUser(none ? 8 : 4, "IMG: the file ends in field X'%02X' (at byte %ld)%s", code, at,
                              none ? "" : "; the pages end here");
    return !none;
  };
  // Each pass reads one field. X'FE' starts a 2-byte code with a 2-byte length. Every other code
  // takes a 1-byte length, then that many parameter bytes.
  for (;;) {
    const int code = readByte(f);
    if (code < 0) {
      Iutprintf(kMarker, 0, "EOF on IOCA file: %X\n", code);
      // A page begun ends before its image data.
      return state != kOutside && pg != nullptr && pg->length <= 0 ? cut(0) : true;
    }
    // Pad bytes of X'20' are accepted only between segments.
    if (code == 0x20) {
      if (state != kOutside) {
        Iutprintf(kMarker, 8, "Error: Unexpected pad bytes.\n");
        return false;
      }
      Iutprintf(kMarker, 0, "Skipping pad byte (x20).\n");
      continue;
    }
    if (code == 0xFE) {
      const int next = readByte(f);
      if (next < 0) return cut(code);
      if (next != 0x92) {
        Iutprintf(kMarker, 8, "Expected ImageData(xFE92) or EndImageContent(x93) but got xFE%2.2X.\n",
                  next & 0xff);
        Iutprintf(kMarker, 8, "Error processing IOCA header\n");
        return false;
      }
      if (state != kImage) {
        Iutprintf(kMarker, 8, "Image data but state not IMAGEBEGIN\n");
        return false;
      }
      // Steps back over the two code bytes. fpos then points at the introducer, which
      // countimagebytes here and g3fileread later both expect to read as a field header.
      F_fseek(f, F_ftell(f) - 2, 0);
      pg->fpos = static_cast<int32_t>(F_ftell(f));
      const int64_t n = countimagebytes(f);
      if (n < 0) {
        Iutprintf(kMarker, 8, "Image data of page %d larger than the library accepts.\n", page + 1);
        return false;
      }
      pg->length = static_cast<int32_t>(n);
      state = kData;
      continue;
    }
    // Every field but Image Data has a 1-byte length.
    const int len = readByte(f);
    if (len < 0) {
      Iutprintf(kMarker, 0, "EOF on IOCA file: %X\n", code);
      return cut(code);
    }
    switch (code) {
      // Begin Segment: its parameter bytes are skipped, and each one starts a new page entry.
      case 0x70: {
        if (state != kOutside) {
          Iutprintf(kMarker, 8, "Error: Error IOCA format.\n");
          return false;
        }
        if (len > 4)
          Iutprintf(kMarker, 4, "BeginSegment Length=x%2.2X > expected value of x00 or x04.  Continuing.\n",
                    len);
        if (!skipBytes(f, len)) return cut(code);
        ++page;
        // The page table's size is checked against the library's allocation limit before it grows;
        // a nonzero answer refuses the file. For the first page the size asked is 1 ×
        // sizeof(file_page).
        if (VelrAllocOk("index_iocafile", (int64_t{page} + 1) * int64_t{sizeof(file_page)}) != 0)
          return false;
        try {
          // Capacity grows explicitly as 10, 20, 40 and so on. A bad_alloc from the reserve or the
          // push_back is caught below and refuses the file.
          if (static_cast<size_t>(page) >= d->pages.capacity())
            d->pages.reserve(std::max<size_t>(10, d->pages.capacity() * 2));
          file_page fresh{};
          fresh.bitsPerSample = 1;
          fresh.format = IMAGE_COMPRESS_KTXMMR;
          d->pages.push_back(fresh);
        } catch (const std::bad_alloc&) {
          Iutprintf(kMarker, 8, "Out of memory\n");
          return false;
        }
        // Taken again after push_back, because growing the vector can move every entry.
        pg = &d->pages.back();
        state = kSegment;
        break;
      }
      // End Segment returns to kOutside. The check after the switch exempts it, so an End Segment
      // before any Begin Segment passes.
      case 0x71:
        if (!skipBytes(f, len)) return cut(code);
        state = kOutside;
        break;
      // Begin Image Content: the first parameter byte must be X'FF'. A zero length is accepted
      // without one.
      case 0x91:
        if (state == kOutside) {
          Iutprintf(kMarker, 8, "Error: Error IOCA format.\n");
          return false;
        }
        if (len > 0) {
          const int first = readByte(f);
          if (first < 0) return cut(code);
          if (first != 0xFF) {
            Iutprintf(kMarker, 8, "Error: File not in IOCA format.\n");
            return false;
          }
          if (!skipBytes(f, len - 1)) return cut(code);
        }
        state = kImage;
        break;
      case 0x93:
        // The length counts the parameter bytes after it: none for the usual X'93' X'00'.
        if (!skipBytes(f, len)) return cut(code);
        // A stray End Image Content outside a segment leaves the state at kOutside.
        if (state != kOutside) state = kSegment;
        break;
      // Image Size holds 9 big-endian bytes: the unit base, the horizontal and vertical resolution
      // (2 bytes each) and the width and height (2 bytes each). A zero length leaves the size at
      // 0, which position_file refuses.
      case 0x94: {
        if (state == kOutside) {
          Iutprintf(kMarker, 8, "Error: Error IOCA format.\n");
          return false;
        }
        if (len == 0) break;
        if (len != 9) {
          Iutprintf(kMarker, 8, "Image Size parameter of %d bytes; 9 expected.\n", len);
          return false;
        }
        unsigned char p[9];
        if (!readBytes(f, p, 9)) return cut(code);
        const int base = p[0];
        long hu = p[1] << 8 | p[2];
        long vu = p[3] << 8 | p[4];
        const long w = p[5] << 8 | p[6];
        const long h = p[7] << 8 | p[8];
        if (!inRange("XUnits", hu, 0, 32767) || !inRange("YUnits", vu, 0, 32767) ||
            !inRange("XSize", w, 1, 32767) || !inRange("YSize", h, 1, 32767))
          return false;
        if (base == 0x02) {
          // Logical units: the default resolution.
          Iutprintf(kMarker, 4, "UnitBase(%x): Logical- Using default of %d dpi.\n", base, 100);
          hu = vu = 1000;
        } else if (base != 0x00 && base != 0x01) {
          Iutprintf(kMarker, 8, "UnitBase(=%x) invalid\n", base);
          return false;
        }
        // A missing horizontal resolution takes the vertical one; for example hu 0 and vu 2000
        // give 2000 for both.
        if (hu == 0) hu = vu;
        if (hu == 0) {
          hu = 100;
          Iutprintf(kMarker, 4, "HRESOL=0 Unsupported.  Forcing to %d.\n", 100);
        }
        if (vu == 0) {
          vu = hu;
          Iutprintf(kMarker, 4, "VRESOL=0 Unsupported.  Forcing to %d.\n", static_cast<int>(hu));
        }
        // Base X'01' counts per 10 cm. Multiplying by 2.54 gives units per 10 inches; for example
        // 1181 becomes 2999, and that becomes 299 dpi below.
        if (base == 0x01) {
          hu = static_cast<long>(hu * 2.54);
          vu = static_cast<long>(vu * 2.54);
        }
        // Units per 10 inches divided by 10 give dpi. For example, base X'00' with 2400 gives 240,
        // and logical units (1000) give 100.
        pg->hres = static_cast<int16_t>(hu / 10);
        pg->vres = static_cast<int16_t>(vu / 10);
        pg->width = static_cast<int32_t>(w);
        pg->height = static_cast<int32_t>(h);
        break;
      }
      // Byte 0 is the compression identifier and byte 2 the bit order, which is read only when the
      // length is exactly 3. At most 3 bytes are read; the rest are skipped. With a length of 2,
      // the bit order is 0.
      case 0x95: {
        if (state == kOutside) {
          Iutprintf(kMarker, 8, "Error: Error IOCA format.\n");
          return false;
        }
        if (len == 0) break;
        unsigned char p[3] = {0, 0, 0};
        const int take = std::min(len, 3);
        if (!readBytes(f, p, take)) return cut(code);
        // An unknown identifier is stored as IMAGE_COMPRESS_INVALID and parsing goes on, so the
        // file's other pages stay readable.
        pg->format = readingFormat(p[0]);
        int order = 0;
        if (len == 3) {
          order = p[2];
          if (order != 0 && order != 1) {
            Iutprintf(kMarker, 4, "EC-9510: Image Encoding Parameter (IEP) Bitorder=x%2.2X invalid.\n",
                      order);
            Iutprintf(kMarker, 4, "Defaulting to Left-to-right(x00).\n");
            order = 0;
          }
        }
        pg->bitorder = static_cast<int16_t>(order);
        if (!skipBytes(f, len - take)) return cut(code);
        break;
      }
      // IDE Size: the first byte is the bits per sample, and the rest is skipped.
      case 0x96: {
        if (state == kOutside) {
          Iutprintf(kMarker, 8, "Error: Error IOCA format.\n");
          return false;
        }
        if (len == 0) break;
        const int bits = readByte(f);
        if (bits < 0) return cut(code);
        pg->bitsPerSample = static_cast<int16_t>(bits);
        if (!skipBytes(f, len - 1)) return cut(code);
        break;
      }
      // These parameters are skipped with a warning. Before the first Begin Segment, the check
      // after the switch refuses them because pg is null.
      case 0x97:
      case 0x98:
      case 0x9D:
      case 0x9F: {
        const char* what = code == 0x97   ? "Image LUT-ID Parameter (x97)"
                           : code == 0x98 ? "Band Image Parameter (x98)"
                           : code == 0x9D ? "Tiling Method Parameter (x9d)"
                                          : "External Algorithm Spec. Parameter (x9f)";
        Iutprintf(kMarker, 4, "%s not supported.\n", what);
        if (!skipBytes(f, len)) return cut(code);
        break;
      }
      case 0x9B:
        Iutprintf(kMarker, 4, "IDE Structure Parameter (x9b) not supported.\n");
        // This uses the current page's bits per sample, so it reflects only an IDE Size parameter
        // that came earlier in the segment.
        if (pg != nullptr && pg->bitsPerSample >= 2)
          Iutprintf(kMarker, 4, "BPS > 1 may not be handled correctly.\n");
        if (!skipBytes(f, len)) return cut(code);
        break;
      default:
        Iutprintf(kMarker, 8, "Unrecognized code: %X\n", code);
        return false;
    }
    // Before the first Begin Segment, only End Segment and End Image Content pass. Pad bytes and
    // Image Data leave the loop iteration through continue before this check.
    if (pg == nullptr && code != 0x71 && code != 0x93) {
      Iutprintf(kMarker, 8, "Error: Error IOCA format.\n");
      return false;
    }
  }
}

// Refuses a page number outside the table, an unknown compression, and a missing size or missing
// data, all with null. Otherwise it fills userpage from the table entry, seeks to the first
// introducer and resets the counters, so the first read starts with a field header.
image_page* position_file(public_imageread* pi, int32_t page) {
  filedata* d = dataOf(pi);
  if (page < 0 || static_cast<size_t>(page) >= d->pages.size()) return nullptr;
  const file_page& p = d->pages[page];
  if (p.format == IMAGE_COMPRESS_INVALID) {
    Iutprintf(kMarker, 8, "Format %d decoding not supported.\n", p.format);
    return nullptr;
  }
  if (p.width < 1 || p.height < 1 || p.length <= 0) {
    Iutprintf(kMarker, 8, "IOCA page %d has no image size or no image data.\n", page + 1);
    return nullptr;
  }
  image_page& u = pi->userpage;
  u.type = static_cast<int16_t>(pi->image_code);
  u.subtype = 1;
  u.plane = 0;
  u.color = 1;
  u.nplanes = 1;
  image_transform& t = u.initial;
  t.model = IMAGE_MODEL_BILEVEL;
  t.format = p.format;
  t.bitsPerSample = p.bitsPerSample;
  t.width = p.width;
  t.height = p.height;
  t.hres = p.hres;
  t.vres = p.vres;
  t.photometric = 0;
  t.orient = ZERO_ROTATION;
  if (F_fseek(d->file, p.fpos, 0) != 0) return nullptr;
  // leftinpacket is set to 0, which makes g3fileread read the 4-byte header at fpos before any
  // data.
  d->leftinpacket = 0;
  d->lefttoread = p.length;
  d->bitorder = p.bitorder;
  return &u;
}

// Delivers bytes from at most one Image Data field per call. It returns 0 once the page's bytes
// are all delivered, -1 when the next header is not X'FE92', and -8 when the file ends before any
// of the asked bytes. For example, with fields of 16384 and 100 bytes and a count of 20000,
// successive calls give 16384, 100, then 0.
int32_t g3fileread(filedata* d, unsigned char* buf, int32_t count) {
  if (d->lefttoread <= 0) return 0;
  if (d->leftinpacket <= 0) {
    unsigned char h[4];
    if (F_fread(h, 1, 4, d->file) == 4 && h[0] == 0xFE && h[1] == 0x92)
      d->leftinpacket = h[2] << 8 | h[3];
    else
      d->leftinpacket = 0;
  }
  if (d->leftinpacket <= 0) return -1;
  const int32_t n = std::min({count, d->leftinpacket, d->lefttoread});
  const int got = F_fread(buf, 1, n, d->file);
  if (got < 0) return -1;
  // Bit order 1 applies swbits to exactly the bytes read.
  if (d->bitorder == 1) swbits(buf, got);
  if (got < n) {
    // The file ends inside the image data (it is cut short): the bytes it holds, then -8.
    Iutprintf(kMarker, 4, "Short read of IOCA image data: %d of %d bytes.\n", got, n);
    d->leftinpacket -= got;
    d->lefttoread -= got;
    return got > 0 ? got : -8;
  }
  d->leftinpacket -= n;
  d->lefttoread -= n;
  return n;
}

// Calls g3fileread until count bytes are gathered, since each call stops at a field boundary. A -8
// on the first call is passed up, and any other error on the first call ends the page with 0.
// After some bytes, an error returns what was gathered. The plane is ignored.
int32_t rasterread(public_imageread* pi, unsigned char* buf, int32_t count, int32_t /*plane*/) {
  filedata* d = dataOf(pi);
  int32_t done = 0;
  while (done < count) {
    const int32_t got = g3fileread(d, buf + done, count - done);
    if (got < 0 && done == 0) return got == -8 ? got : 0;
    if (got <= 0) break;
    done += got;
  }
  return done;
}

}  // namespace

// Every failure after the allocation goes through close_file, which also releases the copied
// filename through IrdFreePublic. A file that parses with no pages yields a handle whose pagecount
// is 0.
extern "C" KMX_API public_imageread* index_iocafile(const image_table* it, const char* filename) noexcept {
  if (it == nullptr || filename == nullptr) return nullptr;
  F_FILE* f = F_fopen(filename, "rb");
  if (f == nullptr) return nullptr;
  auto* d = new (std::nothrow) filedata{};
  if (d == nullptr) {
    Iutprintf(kMarker, 8, "Out of memory\n");
    F_fclose(f);
    return nullptr;
  }
  IrdInitPublic(&d->pi, it);
  d->file = f;
  d->pi.fileread = rasterread;
  d->pi.filepos = position_file;
  d->pi.fileend = close_file;
  const size_t n = std::strlen(filename) + 1;
  d->pi.filename = static_cast<char*>(std::malloc(n));  // freed by IrdFreePublic
  if (d->pi.filename != nullptr) std::memcpy(d->pi.filename, filename, n);
  if (d->pi.filename == nullptr || !parse(d)) {
    close_file(&d->pi);
    return nullptr;
  }
  d->pi.pagecount = static_cast<int32_t>(d->pages.size());
  return &d->pi;
}

// Gives the readers of IOCA segments inside other formats the same mapping and diagnostics as this
// file's reader.
int16_t kmx::velloran::IocaReadingFormat(int id) { return readingFormat(id); }

// ---- Writer ----------------------------------------------------------------------------

namespace {

// pw must stay first for iocaOf's cast. totalbytes counts the data bytes written for the current
// page. ouropen is 1 when wrimg_initioca opened the stream itself.
struct iocadata {
  public_imagewrite pw;
  public_imageread* irdhandle;
  image_page* irdip;
  F_FILE* ioca_file;
  int32_t totalbytes;
  int32_t ouropen;
};

iocadata* iocaOf(public_imagewrite* pw) { return reinterpret_cast<iocadata*>(pw); }

// IMAGE_COMPRESS_GROUP32D2 is written as X'81'. RLE4 has an identifier here, but writePage refuses
// it before this is consulted. Any other format gives -1.
int writingId(int32_t format) {
  switch (format) {
    case IMAGE_COMPRESS_NONE:
      return 0x03;
    case IMAGE_COMPRESS_KTXMMR:
      return 0x01;
    case IMAGE_COMPRESS_RLE4:
      return 0x06;
    case IMAGE_COMPRESS_ABIC:
      return 0x08;
    case IMAGE_COMPRESS_GROUP31D:
      return 0x80;
    case IMAGE_COMPRESS_GROUP32D2:
      return 0x81;
    case IMAGE_COMPRESS_GROUP4:
      return 0x82;
    default:
      return -1;
  }
}

// Succeeds only when all n bytes are written. Otherwise it logs `what` and the count.
bool put(iocadata* d, const unsigned char* p, int32_t n, const char* what) {
  if (F_fwrite(p, 1, n, d->ioca_file) == n) return true;
  Iutprintf(kMarker, 8, "iwrioca: fwrite %s failed.(%d)\n", what, n);
  return false;
}

// Builds the wanted transform from wrwant, where a negative photometric or format means "not
// asked". The transform is replaced before positioning, so the page the core delivers may differ
// from what was asked. The final transform is therefore checked again below.
int32_t writePage(iocadata* d, public_imageread* pi, int32_t page) {
  const image_transform& ww = d->pw.wrwant;
  image_transform t{};
  IrdClearTransform(pi, &t);
  t.model = IMAGE_MODEL_BILEVEL;
  t.bitsPerSample = 1;
  t.photometric = static_cast<int16_t>(ww.photometric >= 0 ? ww.photometric : 0);  // the reader declares 0
  t.orient = ww.orient;
  t.hres = ww.hres;
  t.vres = ww.vres;
  t.width = ww.width;
  t.height = ww.height;
  t.format = ww.format >= 0 ? ww.format : IMAGE_COMPRESS_KTXMMR;
  if (t.format == IMAGE_COMPRESS_RLE4) {
    // The library has no RL4 coder: the page cannot be delivered as asked.
    Iutprintf(kMarker, 8, "ioca_imgfilewr: RL4 compression cannot be written; page %d refused.\n", page + 1);
    return -5;
  }
  // A compression without an IOCA identifier falls back to KTX MMR with a warning.
  if (writingId(t.format) < 0) {
    Iutprintf(kMarker, 4, "Compression %d has no IOCA identifier; writing KTX MMR.\n", t.format);
    t.format = IMAGE_COMPRESS_KTXMMR;
  }
  IrdReplaceTransform(pi, &t);
  image_page* pg = IrdPosition(pi, page);
  if (pg == nullptr) return -5;
  d->irdip = pg;
  const image_transform& f = pg->final;
  // The sizes go into 2-byte fields, and the resolutions go in as units per 10 inches. For
  // example, 300 dpi becomes 3000, while 3277 dpi would need 32770 and is refused.
  if (f.width < 1 || f.height < 1 || f.width > 32767 || f.height > 32767 || f.hres * 10 > 32767 ||
      f.vres * 10 > 32767) {
    Iutprintf(kMarker, 8,
              "ioca_imgfilewr: a page of %d x %d pels at %d x %d dpi does not fit an IOCA segment.\n",
              f.width, f.height, f.hres, f.vres);
    return -5;
  }
  // A negative resolution is written as 0. The reader then replaces a zero resolution with the
  // other one or with its default.
  const int32_t hu = std::max<int32_t>(f.hres, 0) * 10;
  const int32_t vu = std::max<int32_t>(f.vres, 0) * 10;
  const auto b = [](int32_t v, int s) { return static_cast<unsigned char>((v >> s) & 0xff); };
  // The header is Begin Segment with no parameters, then Begin Image Content with X'FF'. Image
  // Size follows with unit base X'00' (per 10 inches), then Image Encoding of 2 bytes (identifier,
  // X'01'), so the reader takes bit order 0. IDE Size of 1 bit closes it.
  const unsigned char head[23] = {0x70,
                                  0x00,
                                  0x91,
                                  0x01,
                                  0xFF,
                                  0x94,
                                  0x09,
                                  0x00,
                                  b(hu, 8),
                                  b(hu, 0),
                                  b(vu, 8),
                                  b(vu, 0),
                                  b(f.width, 8),
                                  b(f.width, 0),
                                  b(f.height, 8),
                                  b(f.height, 0),
                                  0x95,
                                  0x02,
                                  static_cast<unsigned char>(writingId(f.format)),
                                  0x01,
                                  0x96,
                                  0x01,
                                  0x01};
  // Checked before anything is written, so a refused page leaves the file unchanged.
  if (writingId(f.format) < 0) {
    Iutprintf(kMarker, 8, "ioca_imgfilewr: delivered compression %d has no IOCA identifier.\n", f.format);
    return -5;
  }
  if (!put(d, head, 23, "begin_seg")) return -5;
  // Each IrdRead result goes out as one field. For example, 500 bytes are written as FE 92 01 F4
  // followed by the 500 bytes.
  std::vector<unsigned char> chunk(kDataField + 4);
  d->totalbytes = 0;
  for (;;) {
    const int32_t got = IrdRead(pi, chunk.data() + 4, kDataField);
    if (got < 0) return got;
    if (got == 0) break;
    chunk[0] = 0xFE;
    chunk[1] = 0x92;
    chunk[2] = b(got, 8);
    chunk[3] = b(got, 0);
    if (!put(d, chunk.data(), got + 4, "image_data")) return -5;
    d->totalbytes += got;
  }
  // A page with no data is refused, even though its header is already written.
  if (d->totalbytes == 0) {
    Iutprintf(kMarker, 8, "ioca_imgfilewr: page %d delivered no data.\n", page + 1);
    return -5;
  }
  // End Image Content and End Segment, both with zero length, matching what the reader accepts.
  static const unsigned char tail[4] = {0x93, 0x00, 0x71, 0x00};
  if (!put(d, tail, 4, "end_seg")) return -5;
  return 0;
}

// The page is counted before it is written, so pagecount includes pages whose writing fails.
// writePage's code is returned unchanged.
int32_t ioca_imgfilewr(public_imagewrite* pw, public_imageread* pi, int32_t page) {
  iocadata* d = iocaOf(pw);
  pw->pagecount++;
  d->irdhandle = pi;
  const int32_t rc = writePage(d, pi, page);
  if (rc != 0) Iutprintf(kMarker, 8, "While printing IOCA page, writeout failed with rc %d.\n", rc);
  return rc;
}

int32_t ioca_imgclose(public_imagewrite* pw) {
  IwrFreePublic(pw);
  delete iocaOf(pw);
  return 0;
}

}  // namespace

// A stream that is passed in takes precedence over the filename. The filename is opened only when
// no stream is given, and only such an opened stream is closed when the allocation fails.
extern "C" KMX_API public_imagewrite* wrimg_initioca(const image_table* it, F_FILE* file,
                                                     const char* filename) noexcept {
  if (it == nullptr || (file == nullptr && filename == nullptr)) return nullptr;
  F_FILE* opened = nullptr;
  if (file == nullptr) {
    opened = F_fopen(filename, "wb");
    if (opened == nullptr) return nullptr;
    file = opened;
  }
  auto* d = new (std::nothrow) iocadata{};
  if (d == nullptr) {
    if (opened != nullptr) F_fclose(opened);
    return nullptr;
  }
  IwrInitPublic(&d->pw, it);
  d->pw.fromfilewr = ioca_imgfilewr;
  d->pw.fileend = ioca_imgclose;
  d->pw.file = file;
  d->ioca_file = file;
  d->ouropen = opened != nullptr ? 1 : 0;
  if (opened != nullptr) {
    const size_t n = std::strlen(filename) + 1;
    d->pw.filename = static_cast<char*>(std::malloc(n));  // the head closes the stream it names
    if (d->pw.filename != nullptr) std::memcpy(d->pw.filename, filename, n);
  }
  return &d->pw;
}
