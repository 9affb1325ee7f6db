// bmpread.cpp: the reader of BMP and DIB files (rows "bmp" and "dib").
//
// The header generations that carry the "BM" file header: the 12-byte core header, the
// 40-byte Windows header (also taken with the size 36), the 64-byte Ulvix header and the
// 108- and 124-byte headers that begin with the 40-byte one's fields. One page: 1-bit
// pages are bilevel, 4- and 8-bit pages gray (identity palette) or palette images (index
// plane and palette plane), 24- and 32-bit pages three colour planes that may be read in
// any interleaving (32-bit pixels through bit fields of whole bytes, the fourth byte
// ignored). Rows are delivered top row first; 4-bit pixels one index a byte, exactly
// `width` of them a row. RLE4 data is decoded here into 4-bit rows; RLE8 data is handed
// to the pipeline's decoder.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "byteorder.h"
#include "format_common_int.h"
#include "formats_int.h"
#include "image_limits.h"
#include "iutprintf_int.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

constexpr int kHeadBytes = 26;
constexpr int kLongestHeader = 14 + 124;  // the file header and the 124-byte header

int32_t le16(const unsigned char* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// What one plane has delivered: the next row and the samples of that row left.
struct planestate {
  int32_t row;        // next stored row to fetch (0 = the top row)
  int32_t rowleft;    // samples of the current row not yet delivered
  int32_t rowpos;     // offset of the next sample in rowbuf
  int64_t bytesleft;  // RLE8: compressed bytes left; palette: bytes left
  int64_t streampos;  // RLE8: next file offset
  bool eof;
  bool cut;  // the file ended before the rows the header declares
};

struct filedata {
  public_imageread pi;
  F_FILE* file;
  int32_t model;
  int32_t comp;  // IMAGE_COMPRESS_NONE or IMAGE_COMPRESS_RLE8
  int32_t xsize;
  int32_t ysize;
  bool topdown;  // a negative stored height: rows stored top row first
  int64_t imagepos;
  int32_t inbytesperline;
  int32_t inpadbytes;
  int32_t bps;
  int64_t imagebytes;  // compressed bytes of an RLE8 or RLE4 page
  int32_t npals;
  uint32_t clrused;                 // palette entries the file holds; 0: as many as the depth allows
  int pick[3];                      // the byte of a 32-bit pixel that holds red, green, blue
  bool rle4;                        // RLE4 data, decoded into `rows` at the first positioning
  std::vector<unsigned char> rows;  // the decoded RLE4 rows, in stored order
  // RLE4 data that end before the end-of-bitmap code and the last row: the stored row (from
  // the bottom, 0) they end in and whether they reached into it; -1 when the data are whole.
  int64_t rle4End;
  bool rle4EndInRow;
  bool told;            // where the data end was told for the positioned page
  int16_t photometric;  // of a 1-bit page: from its palette
  unsigned char LUT[768];
  planestate st[3];
  std::unique_ptr<unsigned char[]> rowbuf[3];  // one stored row per plane
};

filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

// Rows stored bottom up whose data end before the top row (a file cut short): nothing of the
// page can be delivered top row first. The person converting is told the row of the picture
// the data end in (stored row `stored`, from the bottom), once a page; -8.
int32_t bottomUpEnds(filedata* d, int64_t stored, bool inRow, const char* coding) {
  if (!d->told) {
    d->told = true;
    kmx::velloran::tellDataEnd("bmp", d->ysize - stored, inRow, coding, " (stored bottom up)");
  }
  return -8;
}

// Where the uncompressed rows end in a file cut short: the person converting is told the row,
// once a page; -8.
int32_t uncompressedEnds(filedata* d) {
  const int64_t stride = int64_t{d->inbytesperline} + d->inpadbytes;
  int64_t held = 0;
  if (F_fseek(d->file, static_cast<long>(d->imagepos), 0) == 0)
    held = std::max<int64_t>(0, kmx::velloran::BytesLeft(d->file));
  if (!d->topdown) return bottomUpEnds(d, held / stride, held % stride != 0, nullptr);
  if (!d->told) {
    d->told = true;
    kmx::velloran::tellDataEnd("bmp", held / stride + 1, held % stride != 0, nullptr, nullptr);
  }
  return -8;
}

int32_t close_bmp(public_imageread* pi) {
  filedata* d = dataOf(pi);
  IrdFreePublic(pi);
  if (d->file != nullptr) F_fclose(d->file);
  delete d;
  return 0;
}

// Fetches stored row `row` (0 = top) of the uncompressed data into plane p's buffer.
bool fetchRow(filedata* d, int p, int32_t row) {
  const int64_t stride = int64_t{d->inbytesperline} + d->inpadbytes;
  const int64_t stored = d->topdown ? row : int64_t{d->ysize} - 1 - row;
  if (d->rle4) {
    std::memcpy(d->rowbuf[p].get(), d->rows.data() + stored * d->inbytesperline,
                static_cast<size_t>(d->inbytesperline));
    return true;
  }
  if (F_fseek(d->file, static_cast<long>(d->imagepos + stored * stride), 0) != 0) return false;
  return F_fread(d->rowbuf[p].get(), 1, d->inbytesperline, d->file) == d->inbytesperline;
}

// Samples of one plane of uncompressed data; `pick` is the byte of a 24-bit pixel.
int32_t readRows(filedata* d, int p, unsigned char* out, int32_t count, int pick) {
  planestate& s = d->st[p];
  const int32_t rowSamples = d->bps == 1 ? d->inbytesperline : d->xsize;
  int32_t done = 0;
  while (done < count && !s.eof) {
    if (s.rowleft == 0) {
      if (s.row >= d->ysize) {
        s.eof = true;
        break;
      }
      if (!fetchRow(d, p, s.row)) {
        s.eof = true;
        s.cut = true;
        // Stored bottom up, the rows before this one were not there either; a top-down page
        // delivers them first.
        uncompressedEnds(d);
        if (!d->topdown) return -8;
        break;
      }
      ++s.row;
      s.rowleft = rowSamples;
      s.rowpos = 0;
    }
    const int32_t n = std::min(count - done, s.rowleft);
    const unsigned char* row = d->rowbuf[p].get();
    for (int32_t i = 0; i < n; ++i) {
      const int32_t k = s.rowpos + i;
      if (d->bps == 24)
        out[done + i] = row[3 * k + pick];
      else if (d->bps == 32)
        out[done + i] = row[4 * k + d->pick[p]];
      else if (d->bps == 4)
        out[done + i] = static_cast<unsigned char>((k % 2 == 0 ? row[k / 2] >> 4 : row[k / 2]) & 0x0F);
      else
        out[done + i] = row[k];
    }
    s.rowpos += n;
    s.rowleft -= n;
    done += n;
  }
  // What the file held first; then -8: the file ends before the rows the header declares.
  return done == 0 && s.cut ? -8 : done;
}

// The stored RLE8 byte stream, up to its declared length.
int32_t read_rle8(filedata* d, unsigned char* out, int32_t count) {
  planestate& s = d->st[0];
  const auto want = static_cast<int32_t>(std::min<int64_t>(count, s.bytesleft));
  if (want <= 0 || F_fseek(d->file, static_cast<long>(s.streampos), 0) != 0) return 0;
  const int got = F_fread(out, 1, want, d->file);
  if (got <= 0) return 0;
  s.streampos += got;
  s.bytesleft -= got;
  return got;
}

int32_t dataPlane(filedata* d, unsigned char* buffer, int32_t count) {
  if (d->rle4 && d->rle4End >= 0) return bottomUpEnds(d, d->rle4End, d->rle4EndInRow, "RLE4");
  if (d->st[0].eof) return d->st[0].cut ? -8 : 0;
  const int32_t got =
      d->comp == IMAGE_COMPRESS_RLE8 ? read_rle8(d, buffer, count) : readRows(d, 0, buffer, count, 0);
  if (got < count) d->st[0].eof = true;
  return got;
}

int32_t grayread_bmp(public_imageread* pi, unsigned char* buffer, int32_t count, int32_t plane) {
  return plane == 0 ? dataPlane(dataOf(pi), buffer, count) : 0;
}

int32_t lutread_bmp(public_imageread* pi, unsigned char* buffer, int32_t count, int32_t plane) {
  filedata* d = dataOf(pi);
  if (plane == 0) return dataPlane(d, buffer, count);
  if (plane != 1) return 0;
  planestate& s = d->st[1];
  const auto n = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(count, s.bytesleft)));
  std::memcpy(buffer, d->LUT + (3 * d->npals - s.bytesleft), static_cast<size_t>(n));
  s.bytesleft -= n;
  return n;
}

int32_t rgbread_bmp(public_imageread* pi, unsigned char* buffer, int32_t count, int32_t plane) {
  if (plane < 0 || plane > 2) return 0;
  // Red, green and blue are bytes 2, 1 and 0 of each stored 24-bit pixel.
  return readRows(dataOf(pi), plane, buffer, count, 2 - plane);
}

// Decodes the RLE4 data into 4-bit rows in stored order (bottom row first): encoded runs
// of two alternating nibbles, absolute runs of `count` nibbles padded to a 16-bit word,
// row ends, deltas and the end of the bitmap. Pixels the data does not reach stay 0;
// pixels beyond a row's end are dropped. False when the rows cannot be held.
bool decodeRle4(filedata* d) {
  const int64_t ipl = d->inbytesperline;
  const int64_t size = ipl * d->ysize;
  // The rows are decoded whole here, at the positioning, before the core checks the page.
  if (VelrPlaneOk("index_bmpfile", d->xsize, d->ysize, 1) != 0 ||
      VelrHeldOk("index_bmpfile", d->xsize, d->ysize) != 0 || VelrAllocOk("index_bmpfile", size) != 0 ||
      F_fseek(d->file, static_cast<long>(d->imagepos), 0) != 0)
    return false;
  std::vector<unsigned char> data;
  const int64_t left = kmx::velloran::BytesLeft(d->file);
  const int64_t want = left >= 0 ? std::min(left, d->imagebytes) : d->imagebytes;
  unsigned char chunk[1 << 14];
  while (static_cast<int64_t>(data.size()) < want) {
    const auto n =
        static_cast<int>(std::min<int64_t>(sizeof chunk, want - static_cast<int64_t>(data.size())));
    const int got = F_fread(chunk, 1, n, d->file);
    if (got <= 0) break;
    data.insert(data.end(), chunk, chunk + got);
    if (got < n) break;
  }
  d->rows.assign(static_cast<size_t>(size), 0);
  const auto put = [&](int64_t x, int64_t y, unsigned v) {
    if (x < d->xsize && y < d->ysize)
      d->rows[static_cast<size_t>(y * ipl + x / 2)] |= static_cast<unsigned char>(x % 2 == 0 ? v << 4 : v);
  };
  int64_t x = 0;
  int64_t y = 0;
  size_t at = 0;
  bool ended = false;  // the end-of-bitmap code
  bool whole = true;   // every run the data start is in them
  while (at + 1 < data.size() && y < d->ysize) {
    const unsigned count = data[at];
    const unsigned code = data[at + 1];
    at += 2;
    if (count > 0) {
      for (unsigned i = 0; i < count; ++i) put(x++, y, i % 2 == 0 ? code >> 4 : code & 0x0F);
    } else if (code == 0) {
      x = 0;
      ++y;
    } else if (code == 1) {
      ended = true;
      break;
    } else if (code == 2) {
      if (at + 1 >= data.size()) {
        whole = false;
        break;
      }
      x += data[at];
      y += data[at + 1];
      at += 2;
    } else {
      const size_t bytes = (code + 1) / 2;
      whole = at + bytes <= data.size();
      for (unsigned i = 0; i < code && at + i / 2 < data.size(); ++i) {
        const unsigned b = data[at + i / 2];
        put(x++, y, i % 2 == 0 ? b >> 4 : b & 0x0F);
      }
      at += bytes + (bytes & 1);
    }
  }
  // Data that end before the end-of-bitmap code and the last row (a file cut short), unless
  // the last row is whole: the page fails where they end.
  d->rle4End = -1;
  const bool lastRowWhole = y == d->ysize - 1 && x >= d->xsize && whole;
  if (!ended && y < d->ysize && !lastRowWhole) {
    d->rle4End = y;
    d->rle4EndInRow = x > 0;
  }
  return true;
}

image_page* position_bmp(public_imageread* pi, int32_t /*page*/) {
  filedata* d = dataOf(pi);
  if (d->bps != 1 && d->bps != 4 && d->bps != 8 && d->bps != 24 && d->bps != 32) return nullptr;
  if (d->rle4 && d->rows.empty() && !decodeRle4(d)) return nullptr;
  image_page& up = d->pi.userpage;
  up.type = static_cast<int16_t>(d->pi.image_code);
  up.subtype = 1;
  up.color = 1;
  up.plane = 0;
  const image_transform data{d->model == IMAGE_MODEL_RGBLUT ? IMAGE_MODEL_RGBLUT : d->model,
                             d->comp,
                             static_cast<int16_t>(d->bps == 1 ? 1 : 8),
                             d->xsize,
                             d->ysize,
                             100,
                             100,
                             static_cast<int16_t>(d->bps == 1 ? d->photometric : 1),
                             ZERO_ROTATION};
  up.length = static_cast<int32_t>(std::min<int64_t>(d->imagebytes, INT32_MAX));
  if (d->model == IMAGE_MODEL_RGB) {
    up.nplanes = 3;
    for (int i = 0; i < 3; ++i) up.initials[i] = data;
  } else if (d->model == IMAGE_MODEL_RGBLUT) {
    up.nplanes = 2;
    up.initials[0] = data;
    up.initials[1] = data;
    up.initials[1].format = IMAGE_COMPRESS_NONE;
    up.initials[1].width = 3;
    up.initials[1].height = d->npals;
  } else {
    up.nplanes = 1;
    up.initials[0] = data;
  }
  for (auto& s : d->st) s = planestate{0, 0, 0, 0, 0, false, false};
  d->told = false;
  d->st[0].bytesleft = d->imagebytes;
  d->st[0].streampos = d->imagepos;
  if (d->model == IMAGE_MODEL_RGBLUT) d->st[1].bytesleft = 3 * d->npals;
  if (d->comp == IMAGE_COMPRESS_NONE) {
    for (int p = 0; p < 3; ++p) {
      if (!d->rowbuf[p])
        d->rowbuf[p].reset(new (std::nothrow) unsigned char[static_cast<size_t>(d->inbytesperline)]);
      if (!d->rowbuf[p]) return nullptr;
    }
  }
  return &up;
}

// Takes the bytes of a 32-bit pixel that the masks (red, green, blue) name; `given`: the
// header gave them as bit fields. Masks other than three different whole bytes, and bit
// fields on pixels of other depths, are refused with a message.
bool bitFields(filedata* d, bool given, const uint32_t masks[3]) {
  if (!given && d->bps != 32) return true;
  bool whole = d->bps == 32;
  for (int i = 0; i < 3 && whole; ++i) {
    int shift = 0;
    while (shift < 32 && masks[i] != uint32_t{0xFF} << shift) shift += 8;
    whole = shift < 32;
    d->pick[i] = shift / 8;
    for (int j = 0; j < i && whole; ++j) whole = d->pick[j] != d->pick[i];
  }
  if (!whole)
    kmx::velloran::tellUser(
        8,
        "BMP bit fields %08X %08X %08X of %d-bit pixels are not read (only whole 8-bit channels of 32-bit "
        "pixels).",
        masks[0], masks[1], masks[2], d->bps);
  return whole;
}

// The rest of the open once the header fields are known: palette, data start, model.
bool finishOpen(filedata* d, int32_t fix, int64_t palpos, int entrybytes, uint32_t bitoff) {
  if (d->xsize <= 0 || d->ysize == 0) {
    Iutprintf(kMarker, 8, "%s: bitmap of %d x %d pixels.\n", "index_bmpfile", d->xsize, d->ysize);
    return false;
  }
  // Within the plane limit before any row size is computed from the width.
  if (d->ysize == INT32_MIN ||
      VelrPlaneOk("index_bmpfile", d->xsize, d->ysize < 0 ? -int64_t{d->ysize} : d->ysize, 4) != 0)
    return false;
  if (d->ysize < 0) {
    // Rows stored top row first. Run-length data has no top-down form.
    if (d->comp == IMAGE_COMPRESS_RLE8 || d->rle4) {
      Iutprintf(kMarker, 8, "%s: %s bitmap with top-down rows.\n", "index_bmpfile",
                d->rle4 ? "RLE4" : "RLE8");
      return false;
    }
    d->topdown = true;
    d->ysize = -d->ysize;
  }
  if (d->comp == IMAGE_COMPRESS_RLE8 && d->bps != 8) {
    Iutprintf(kMarker, 8, "%s: RLE8 data needs 8 bits per pixel, not %d.\n", "index_bmpfile", d->bps);
    return false;
  }
  if (d->rle4 && d->bps != 4) {
    kmx::velloran::tellUser(8, "BMP: RLE4 data needs 4 bits per pixel, not %d.", d->bps);
    return false;
  }
  switch (d->bps) {
    case 1:
      d->inbytesperline = (d->xsize + 7) / 8;
      d->npals = 2;
      break;
    case 4:
      d->inbytesperline = (d->xsize + 1) / 2;
      d->npals = 16;
      break;
    case 8:
      d->inbytesperline = d->xsize;
      d->npals = 256;
      break;
    case 24:
      d->inbytesperline = 3 * d->xsize;
      d->npals = 0;
      break;
    case 32:
      d->inbytesperline = 4 * d->xsize;
      d->npals = 0;
      break;
    default:
      d->inbytesperline = 0;
      d->npals = 0;  // accepted; positioning refuses the page
      break;
  }
  d->inpadbytes = d->comp == IMAGE_COMPRESS_NONE && !d->rle4 ? (4 - d->inbytesperline % 4) % 4 : 0;
  // The file holds the colours-used count of entries when it is below what the depth
  // allows; the entries after them stay black.
  const int32_t entries = d->clrused > 0 && d->clrused < static_cast<uint32_t>(d->npals)
                              ? static_cast<int32_t>(d->clrused)
                              : d->npals;
  unsigned char pal[4 * 256];
  if (entries > 0) {
    if (F_fseek(d->file, static_cast<long>(palpos), 0) != 0 ||
        F_fread(pal, 1, entrybytes * entries, d->file) != entrybytes * entries) {
      Iutprintf(kMarker, 8, "Read of header failed\n");
      kmx::velloran::tellUser(8, "BMP: the file ends in its palette of %d colours.",
                              static_cast<int>(entries));
      return false;
    }
    for (int i = 0; i < entries; ++i) {
      d->LUT[3 * i] = pal[entrybytes * i + 2];
      d->LUT[3 * i + 1] = pal[entrybytes * i + 1];
      d->LUT[3 * i + 2] = pal[entrybytes * i];
    }
  }
  const int64_t after = palpos + int64_t{entrybytes} * entries;
  if (fix == 12) {
    if (after > bitoff)
      Iutprintf(kMarker, 8, "Unexpected imageoffset, got %ld. Expected %ld.\n", long{bitoff}, long(after));
    d->imagepos = after > bitoff ? after : bitoff;
  } else {
    if (after > bitoff)
      Iutprintf(kMarker, 4, "Unexpected image offset(=%ld). Expected %ld.\n", long{bitoff}, long(after));
    d->imagepos = bitoff;
  }
  if (d->comp == IMAGE_COMPRESS_NONE && !d->rle4) d->imagebytes = int64_t{d->inbytesperline} * d->ysize;
  // The model: 1-bit bilevel, identity palette gray, other palettes RGBLUT, 24-bit RGB.
  if (d->bps == 1) {
    d->model = IMAGE_MODEL_BILEVEL;
    // The palette says what a 0 bit is: when entry 0 is darker than entry 1, 0 is black.
    auto light = [&](int i) { return int{d->LUT[3 * i]} + d->LUT[3 * i + 1] + d->LUT[3 * i + 2]; };
    d->photometric = static_cast<int16_t>(light(0) < light(1) ? 1 : 0);
  } else if (d->bps == 4 || d->bps == 8) {
    bool identity = true;
    for (int i = 0; i < d->npals && identity; ++i)
      identity = d->LUT[3 * i] == i && d->LUT[3 * i + 1] == i && d->LUT[3 * i + 2] == i;
    d->model = identity ? IMAGE_MODEL_GRAY : IMAGE_MODEL_RGBLUT;
  } else {
    d->model = IMAGE_MODEL_RGB;
  }
  if (d->model == IMAGE_MODEL_RGB)
    d->pi.fileread = rgbread_bmp;
  else if (d->model == IMAGE_MODEL_RGBLUT)
    d->pi.fileread = lutread_bmp;
  else
    d->pi.fileread = grayread_bmp;
  d->pi.pagecount = 1;
  d->pi.maxplanes = 3;
  return true;
}

}  // namespace

extern "C" KMX_API int peek_bmp(const image_table* /*row*/, const char* /*filename*/, F_FILE* f) noexcept {
  if (f == nullptr) return -1;
  unsigned char h[kHeadBytes];
  if (F_fread(h, 1, kHeadBytes, f) != kHeadBytes) return -1;
  const auto type = static_cast<uint16_t>(le16(h));
  const uint32_t fix = le32(h + 14);
  return type == 0x4D42 && (fix == 12 || fix == 36 || fix == 40 || fix == 64 || fix == 108 || fix == 124)
             ? 0
             : -1;
}

extern "C" KMX_API public_imageread* index_bmpfile(const image_table* it, const char* filename) noexcept {
  if (it == nullptr || filename == nullptr) return nullptr;
  F_FILE* f = nullptr;
  auto* d = kmx::velloran::OpenReader<filedata>(it, filename, "rb", f);
  if (d == nullptr) return nullptr;
  d->pi.filepos = position_bmp;
  d->pi.fileend = close_bmp;
  d->file = f;
  const size_t n = std::strlen(filename) + 1;
  d->pi.filename = static_cast<char*>(std::malloc(n));  // freed by IrdFreePublic
  if (d->pi.filename != nullptr) std::memcpy(d->pi.filename, filename, n);

  unsigned char h[kLongestHeader];
  bool ok = false;
  if (const int got = F_fread(h, 1, kHeadBytes, f); got != kHeadBytes) {
    Iutprintf(kMarker, 8, "Read of header failed\n");
    // A file that begins as a bitmap (its signature, as far as it goes) and ends in the header
    // says so, with the header's size once the file holds it.
    const uint32_t fix = got >= 18 ? le32(h + 14) : 0;
    if (got > 0 && h[0] == 'B' && (got < 2 || h[1] == 'M')) {
      if (fix == 12 || fix == 36 || fix == 40 || fix == 64 || fix == 108 || fix == 124)
        kmx::velloran::tellUser(8, "BMP: the file ends in its %u-byte header.", static_cast<unsigned>(fix));
      else if (got < 18)
        kmx::velloran::tellUser(8, "BMP: the file ends in its header.");
    }
  } else if (static_cast<uint16_t>(le16(h)) != 0x4D42) {
    Iutprintf(kMarker, 8, "Expected flag of %02x got %02x.\n", 0x4D42, static_cast<uint16_t>(le16(h)));
  } else {
    const uint32_t bitoff = le32(h + 10);
    const uint32_t fix = le32(h + 14);
    d->comp = IMAGE_COMPRESS_NONE;
    if (fix == 12) {
      // index_oldbmp: the core header already read.
      const int32_t nplanes = le16(h + 22);
      if (nplanes != 1) {
        Iutprintf(kMarker, 8, "Expected 1 plane, got %d.\n", nplanes);
      } else {
        d->xsize = le16(h + 18);
        d->ysize = le16(h + 20);
        d->bps = le16(h + 24);
        ok = finishOpen(d, 12, kHeadBytes, 3, bitoff);
      }
    } else if (fix == 36 || fix == 40 || fix == 64 || fix == 108 || fix == 124) {
      // index_winbmp and index_ulvixbmp: the 40-byte layout, 24 more bytes for 64; the
      // 108- and 124-byte headers add the bit-field masks (and more) after it.
      const int more = fix == 64 ? 52 : fix > 64 ? static_cast<int>(fix) + 14 - kHeadBytes : 28;
      const bool headerHeld = F_fread(h + kHeadBytes, 1, more, f) == more;
      if (!headerHeld)
        kmx::velloran::tellUser(8, "BMP: the file ends in its %u-byte header.", static_cast<unsigned>(fix));
      if (headerHeld) {
        const int32_t nplanes = le16(h + 26);
        const uint32_t comp = le32(h + 30);
        int64_t palpos = fix > 64 ? 14 + int64_t{fix} : fix == 64 ? 78 : 54;
        if (nplanes != 1) {
          Iutprintf(kMarker, 8, "Expected 1 plane, got %d.\n", nplanes);
        } else if (fix == 64 && comp >= 2 && comp <= 4) {
          // Compressions of this header that the reader does not decode: refused.
        } else if (comp > 3) {
          kmx::velloran::tellUser(8, "BMP compression %u is not read.", static_cast<unsigned>(comp));
        } else {
          // 32-bit sizes (the 12-byte core header's are 16-bit); finishOpen checks them.
          d->xsize = static_cast<int32_t>(le32(h + 18));
          d->ysize = static_cast<int32_t>(le32(h + 22));
          d->bps = le16(h + 28);
          d->clrused = le32(h + 46);
          d->comp = comp == 1 ? IMAGE_COMPRESS_RLE8 : IMAGE_COMPRESS_NONE;
          d->rle4 = comp == 2;
          // A zero byte count of run-length data: the data run to the end of the file.
          if (comp == 1 || comp == 2) d->imagebytes = le32(h + 34) != 0 ? le32(h + 34) : INT32_MAX;
          // 32-bit pixels: bytes 2, 1, 0 are red, green, blue unless bit fields say
          // otherwise; they follow a 40-byte header and are part of the longer ones.
          uint32_t masks[3] = {0x00FF0000, 0x0000FF00, 0x000000FF};
          bool fields = true;
          if (comp == 3) {
            unsigned char m[12];
            if (fix > 64) {
              std::memcpy(m, h + 54, 12);
            } else if (F_fseek(f, 54, 0) != 0 || F_fread(m, 1, 12, f) != 12) {
              fields = false;
              Iutprintf(kMarker, 8, "Read of header failed\n");
            }
            if (fix <= 64) palpos += 12;
            for (int i = 0; i < 3 && fields; ++i) masks[i] = le32(m + 4 * i);
          }
          if (fields) fields = bitFields(d, comp == 3, masks);
          ok = fields && finishOpen(d, static_cast<int32_t>(fix), palpos, 4, bitoff);
          if (ok && fix == 36) Iutprintf(kMarker, 4, "HeaderSize: expected 40 but found %ld.\n", long{fix});
        }
      }
    } else {
      Iutprintf(kMarker, 8, "Unexpected cb size of %02d.\n", static_cast<int>(fix));
    }
  }
  if (!ok) {
    close_bmp(&d->pi);
    return nullptr;
  }
  return &d->pi;
}
