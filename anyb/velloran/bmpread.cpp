// bmpread.cpp: the reader of BMP and DIB files (rows "bmp" and "dib").
//
// Three header generations carry the "BM" file header: the 12-byte core header, the
// 40-byte Windows header (also taken with the size 36) and the 64-byte Ulvix header.
// One page: 1-bit pages are bilevel, 4- and 8-bit pages gray (identity palette) or
// palette images (index plane and palette plane), 24-bit pages three colour planes that
// may be read in any interleaving. Rows are delivered top row first; 4-bit pixels one
// index a byte, exactly `width` of them a row.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "byteorder.h"
#include "format_common_int.h"
#include "formats_int.h"
#include "image_limits.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

constexpr int kHeadBytes = 26;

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
  int64_t imagebytes;  // compressed bytes of an RLE8 page
  int32_t npals;
  int16_t photometric;  // of a 1-bit page: from its palette
  unsigned char LUT[768];
  planestate st[3];
  std::unique_ptr<unsigned char[]> rowbuf[3];  // one stored row per plane
};

filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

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
  // Red, green and blue are bytes 2, 1 and 0 of each stored pixel.
  return readRows(dataOf(pi), plane, buffer, count, 2 - plane);
}

image_page* position_bmp(public_imageread* pi, int32_t /*page*/) {
  filedata* d = dataOf(pi);
  if (d->bps != 1 && d->bps != 4 && d->bps != 8 && d->bps != 24) return nullptr;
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

// The rest of the open once the header fields are known: palette, data start, model.
bool finishOpen(filedata* d, int32_t fix, int64_t palpos, int entrybytes, uint32_t bitoff) {
  if (d->xsize <= 0 || d->ysize == 0) {
    Iutprintf(kMarker, 8, "%s: bitmap of %d x %d pixels.\n", "index_bmpfile", d->xsize, d->ysize);
    return false;
  }
  if (d->ysize < 0) {
    // Rows stored top row first. RLE8 data has no top-down form.
    if (d->comp == IMAGE_COMPRESS_RLE8) {
      Iutprintf(kMarker, 8, "%s: RLE8 bitmap with top-down rows.\n", "index_bmpfile");
      return false;
    }
    d->topdown = true;
    d->ysize = -d->ysize;
  }
  if (d->comp == IMAGE_COMPRESS_RLE8 && d->bps != 8) {
    Iutprintf(kMarker, 8, "%s: RLE8 data needs 8 bits per pixel, not %d.\n", "index_bmpfile", d->bps);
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
    default:
      d->inbytesperline = 0;
      d->npals = 0;  // accepted; positioning refuses the page
      break;
  }
  d->inpadbytes = d->comp == IMAGE_COMPRESS_NONE ? (4 - d->inbytesperline % 4) % 4 : 0;
  unsigned char pal[4 * 256];
  if (d->npals > 0) {
    if (F_fseek(d->file, static_cast<long>(palpos), 0) != 0 ||
        F_fread(pal, 1, entrybytes * d->npals, d->file) != entrybytes * d->npals) {
      Iutprintf(kMarker, 8, "Read of header failed\n");
      return false;
    }
    for (int i = 0; i < d->npals; ++i) {
      d->LUT[3 * i] = pal[entrybytes * i + 2];
      d->LUT[3 * i + 1] = pal[entrybytes * i + 1];
      d->LUT[3 * i + 2] = pal[entrybytes * i];
    }
  }
  const int64_t after = palpos + int64_t{entrybytes} * d->npals;
  if (fix == 12) {
    if (after > bitoff)
      Iutprintf(kMarker, 8, "Unexpected imageoffset, got %ld. Expected %ld.\n", long{bitoff}, long(after));
    d->imagepos = after > bitoff ? after : bitoff;
  } else {
    if (after > bitoff)
      Iutprintf(kMarker, 4, "Unexpected image offset(=%ld). Expected %ld.\n", long{bitoff}, long(after));
    d->imagepos = bitoff;
  }
  if (d->comp == IMAGE_COMPRESS_NONE) d->imagebytes = int64_t{d->inbytesperline} * d->ysize;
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
  return type == 0x4D42 && (fix == 12 || fix == 36 || fix == 40 || fix == 64) ? 0 : -1;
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

  unsigned char h[78];
  bool ok = false;
  if (F_fread(h, 1, kHeadBytes, f) != kHeadBytes) {
    Iutprintf(kMarker, 8, "Read of header failed\n");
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
    } else if (fix == 36 || fix == 40 || fix == 64) {
      // index_winbmp and index_ulvixbmp: the 40-byte layout, 24 more bytes for 64.
      const int more = fix == 64 ? 52 : 28;
      if (F_fread(h + kHeadBytes, 1, more, f) == more) {
        const int32_t nplanes = le16(h + 26);
        const uint32_t comp = le32(h + 30);
        if (nplanes != 1) {
          Iutprintf(kMarker, 8, "Expected 1 plane, got %d.\n", nplanes);
        } else if (fix == 64 && comp >= 2 && comp <= 4) {
          // Compressions of this header that the reader does not decode: refused.
        } else {
          d->xsize = le16(h + 18);
          d->ysize = le16(h + 22);
          d->bps = le16(h + 28);
          d->comp = comp == 1 ? IMAGE_COMPRESS_RLE8 : IMAGE_COMPRESS_NONE;
          // A zero byte count of RLE8 data: the data run to the end of the file.
          if (d->comp == IMAGE_COMPRESS_RLE8) d->imagebytes = le32(h + 34) != 0 ? le32(h + 34) : INT32_MAX;
          ok = finishOpen(d, static_cast<int32_t>(fix), fix == 64 ? 78 : 54, 4, bitoff);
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
