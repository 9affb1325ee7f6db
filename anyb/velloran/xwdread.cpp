// xwdread.cpp: the reader of X11 window dumps (file version 7), reached through the
// exported entry `index_xwdfile` (the "xwd" row names no reader).
//
// A header of 25 32-bit fields, the window name, 12-byte colour records and the pixel
// rows. The header's byte order is found from `file_version` (7 either way), so dumps
// written on either kind of machine read alike. Pixels of the classes StaticGray to
// PseudoColor (0 to 3) are colour-map indexes; TrueColor and DirectColor pixels give
// their components through the masks. One-bit dumps are one bilevel plane whose
// photometric comes from the colour map; all others are three RGB planes. Each plane keeps
// its own place, so the planes may be read in any order.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "format_common_int.h"
#include "formats_int.h"
#include "image_limits.h"
#include "imgread_int.h"
#include "x11formats.h"

extern "C" {
// The colour records of a window dump's layout; kept for callers, unused by the reader.
KMX_API xwd_colour_record XWDColor[256];
}

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

struct xwdheader {
  uint32_t header_size, file_version, pixmap_format, pixmap_depth, pixmap_width, pixmap_height, xoffset,
      byte_order, bitmap_unit, bitmap_bit_order, bitmap_pad, bits_per_pixel, bytes_per_line, visual_class,
      red_mask, green_mask, blue_mask, bits_per_rgb, colormap_entries, ncolors, window_width, window_height,
      window_x, window_y, window_bdrwidth;
};
constexpr int kFields = 25;
// The header's fields in file order, each with the name its diagnostic shows.
struct xwdfield {
  const char* name;
  uint32_t xwdheader::*member;
};
const xwdfield kFieldTable[kFields] = {{"header_size", &xwdheader::header_size},
                                       {"file_version", &xwdheader::file_version},
                                       {"pixmap_format", &xwdheader::pixmap_format},
                                       {"pixmap_depth", &xwdheader::pixmap_depth},
                                       {"pixmap_width", &xwdheader::pixmap_width},
                                       {"pixmap_height", &xwdheader::pixmap_height},
                                       {"xoffset", &xwdheader::xoffset},
                                       {"byte_order", &xwdheader::byte_order},
                                       {"bitmap_unit", &xwdheader::bitmap_unit},
                                       {"bitmap_bit_order", &xwdheader::bitmap_bit_order},
                                       {"bitmap_pad", &xwdheader::bitmap_pad},
                                       {"bits_per_pixel", &xwdheader::bits_per_pixel},
                                       {"bytes_per_line", &xwdheader::bytes_per_line},
                                       {"visual_class", &xwdheader::visual_class},
                                       {"red_mask", &xwdheader::red_mask},
                                       {"green_mask", &xwdheader::green_mask},
                                       {"blue_mask", &xwdheader::blue_mask},
                                       {"bits_per_rgb", &xwdheader::bits_per_rgb},
                                       {"colormap_entries", &xwdheader::colormap_entries},
                                       {"ncolors", &xwdheader::ncolors},
                                       {"window_width", &xwdheader::window_width},
                                       {"window_height", &xwdheader::window_height},
                                       {"window_x", &xwdheader::window_x},
                                       {"window_y", &xwdheader::window_y},
                                       {"window_bdrwidth", &xwdheader::window_bdrwidth}};

struct filedata {
  public_imageread pi;
  F_FILE* file;
  xwdheader h;
  int64_t rowstride;               // bytes_per_line
  int64_t outrow;                  // bytes a plane delivers per row
  int32_t pixbytes;                // bytes of a pixel (0 for 1 bit)
  bool indexed;                    // classes 0 to 3: pixels index the colour map
  int16_t photometric;             // 1-bit dumps
  std::vector<uint16_t> colormap;  // red, green, blue per entry
  uint32_t colormap_entries;
  long startfpos;
  int64_t done[3];  // per plane, bytes delivered
  std::vector<unsigned char> tmp;
};

filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

uint32_t get32(const unsigned char* p, bool big) {
  return big ? (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]
             : (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}
uint16_t get16(const unsigned char* p, bool big) {
  return static_cast<uint16_t>(big ? (p[0] << 8) | p[1] : (p[1] << 8) | p[0]);
}

// 1 when the header and colour map were read, -1 when the file is no dump this reader
// can read.
int read_xwdhead(filedata* d, F_FILE* filep, xwdheader* xwdh) {
  unsigned char raw[4 * kFields];
  if (F_fread(raw, 1, sizeof raw, filep) != static_cast<int>(sizeof raw)) return -1;
  // The order the dump was written in: file_version reads 7 in it.
  const bool big = get32(raw + 4, true) == 7;
  if (!big && get32(raw + 4, false) != 7) return -1;
  for (int i = 0; i < kFields; ++i) xwdh->*kFieldTable[i].member = get32(raw + 4 * i, big);
  if (xwdh->header_size < 100) return -1;
  for (uint32_t i = 100; i < xwdh->header_size; ++i) {
    if (F_fgetc(filep) == -1) {
      Iutprintf(kMarker, 4, "Couldn't read all of XWD header\n");
      return -1;
    }
  }
  // The colour records must lie in the file: their count comes from the header alone.
  const int64_t left = kmx::velloran::BytesLeft(filep);
  if (left >= 0 && int64_t{xwdh->ncolors} * 12 > left) {
    Iutprintf(kMarker, 8, "XWD colour map of %u records is longer than the %lld bytes left in the file.\n",
              static_cast<unsigned>(xwdh->ncolors), static_cast<long long>(left));
    return -1;
  }
  // Pixels index the map only in the indexed visuals (classes 0 to 3) and in a 1-bit dump;
  // the other visuals' records are read past and kept nowhere. An index is below the map's
  // declared entries and below 2^depth (the smaller of the pixmap's depth and the bits of a
  // pixel); records beyond those bounds are skipped, and entries no record fills read as 0.
  // X writes one record a cell, pixel i in record i, so the map is sized by the highest
  // pixel the records give, which must lie within their own count: a record naming a
  // pixel past it asks for a map larger than the dump holds, and the dump is refused.
  const bool mapped = xwdh->visual_class <= 3 || xwdh->bits_per_pixel == 1;
  uint32_t depth = xwdh->bits_per_pixel;
  if (xwdh->pixmap_depth > 0 && xwdh->pixmap_depth < depth) depth = xwdh->pixmap_depth;
  uint64_t entries = xwdh->colormap_entries;
  if (depth < 32) entries = std::min<uint64_t>(entries, uint64_t{1} << depth);
  std::vector<unsigned char> recs;
  uint64_t used = 0;
  for (uint32_t i = 0; i < xwdh->ncolors; ++i) {
    unsigned char rec[12];
    if (F_fread(rec, 1, 12, filep) != 12) {
      Iutprintf(kMarker, 8, "Couldn't read colormap\n");
      break;
    }
    if (!mapped) continue;
    const uint32_t pixel = get32(rec, big);
    if (pixel >= entries) {
      Iutprintf(kMarker, 4, "Pixel value (%d) too large at index %d\n", static_cast<int>(pixel),
                static_cast<int>(i));
      continue;
    }
    if (pixel >= xwdh->ncolors) {
      Iutprintf(kMarker, 8, "XWD colour map record %u names pixel %u, beyond the map's %u records.\n",
                static_cast<unsigned>(i), static_cast<unsigned>(pixel), static_cast<unsigned>(xwdh->ncolors));
      return -1;
    }
    recs.insert(recs.end(), rec, rec + 12);
    used = std::max<uint64_t>(used, uint64_t{pixel} + 1);
  }
  d->colormap_entries = static_cast<uint32_t>(used);
  d->colormap.assign(size_t{used} * 3, 0);
  for (size_t at = 0; at < recs.size(); at += 12) {
    const unsigned char* rec = recs.data() + at;
    const uint32_t pixel = get32(rec, big);
    const uint16_t r = get16(rec + 4, big);
    const uint16_t g = get16(rec + 6, big);
    const uint16_t b = get16(rec + 8, big);
    d->colormap[3 * size_t{pixel}] = r;
    d->colormap[3 * size_t{pixel} + 1] = g;
    d->colormap[3 * size_t{pixel} + 2] = b;
    if ((r != 0 && r < 256) || (g != 0 && g < 256) || (b != 0 && b < 256))
      Iutprintf(kMarker, 4, "Colormap entry %d(%d,%d,%d) may be truncated.\n", static_cast<int>(pixel), r, g,
                b);
  }
  for (int i = 0; i < kFields; ++i)
    Iutprintf(kMarker, 0, "xwdh.%s = %d \n", kFieldTable[i].name,
              static_cast<int>(xwdh->*kFieldTable[i].member));
  return 1;
}

// The 8-bit value of a mask's component of a pixel.
unsigned char byMask(uint32_t pixel, uint32_t mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1U) == 0) ++shift;
  const uint32_t m = mask >> shift;
  const uint32_t v = (pixel >> shift) & m;
  return static_cast<unsigned char>(m == 0xFF ? v : (uint64_t{v} * 255 + m / 2) / m);
}

int32_t rasterread_xwd(public_imageread* pi, unsigned char* buf, int32_t cnt, int32_t plane) {
  filedata* d = dataOf(pi);
  const int np = d->pixbytes == 0 ? 1 : 3;
  if (plane < 0 || plane >= np || cnt <= 0) return 0;
  const int64_t total = d->outrow * d->h.pixmap_height;
  int32_t out = 0;
  const bool big = d->h.byte_order != 0;
  const uint32_t masks[3] = {d->h.red_mask, d->h.green_mask, d->h.blue_mask};
  while (out < cnt && d->done[plane] < total) {
    const int64_t row = d->done[plane] / d->outrow;
    const int64_t off = d->done[plane] % d->outrow;
    const auto n = static_cast<int32_t>(std::min<int64_t>(cnt - out, d->outrow - off));
    const int64_t at = d->startfpos + row * d->rowstride + off * std::max(d->pixbytes, 1);
    const int32_t want = n * std::max(d->pixbytes, 1);
    if (d->tmp.size() < static_cast<size_t>(want)) d->tmp.resize(static_cast<size_t>(want));
    if (F_fseek(d->file, static_cast<long>(at), 0) != 0) break;
    const int got = F_fread(d->tmp.data(), 1, want, d->file);
    const int32_t whole = got <= 0 ? 0 : got / std::max(d->pixbytes, 1);
    if (d->pixbytes == 0) {
      std::memcpy(buf + out, d->tmp.data(), static_cast<size_t>(whole));
    } else {
      for (int32_t i = 0; i < whole; ++i) {
        const unsigned char* p = d->tmp.data() + size_t{static_cast<uint32_t>(i)} * d->pixbytes;
        uint32_t v = 0;
        for (int k = 0; k < d->pixbytes; ++k) v = big ? (v << 8) | p[k] : v | (uint32_t{p[k]} << (8 * k));
        if (d->indexed) {
          if (v < d->colormap_entries) {
            buf[out + i] = static_cast<unsigned char>(d->colormap[3 * size_t{v} + plane] >> 8);
          } else {
            if (d->pixbytes > 1) Iutprintf(kMarker, 4, "Zeroing bogus pixel value %d\n", static_cast<int>(v));
            buf[out + i] = 0;
          }
        } else {
          buf[out + i] = byMask(v, masks[plane]);
        }
      }
    }
    out += whole;
    d->done[plane] += whole;
    if (whole < n) break;
  }
  if (out < cnt)
    Iutprintf(kMarker, 0, "Only returning %d bytes for plane %d\n", static_cast<int>(out), plane);
  return out;
}

image_page* position_xwd(public_imageread* pi, int32_t /*page*/) {
  filedata* d = dataOf(pi);
  image_page& up = d->pi.userpage;
  up.type = static_cast<int16_t>(d->pi.image_code);
  up.subtype = 1;
  up.plane = 0;
  up.color = 1;
  up.length = 0;
  const bool bilevel = d->pixbytes == 0;
  up.nplanes = static_cast<int16_t>(bilevel ? 1 : 3);
  const image_transform t{bilevel ? IMAGE_MODEL_BILEVEL : IMAGE_MODEL_RGB,
                          IMAGE_COMPRESS_NONE,
                          static_cast<int16_t>(bilevel ? 1 : 8),
                          static_cast<int32_t>(d->h.pixmap_width),
                          static_cast<int32_t>(d->h.pixmap_height),
                          100,
                          100,
                          static_cast<int16_t>(bilevel ? d->photometric : 1),
                          ZERO_ROTATION};
  for (int p = 0; p < up.nplanes; ++p) {
    up.initials[p] = t;
    d->done[p] = 0;
  }
  if (F_fseek(d->file, d->startfpos, 0) != 0) return nullptr;
  return &up;
}

int32_t close_xwd(public_imageread* pi) { return kmx::velloran::CloseReader<filedata>(pi); }

const image_table* xwdRow() {
  const int32_t i = findtype("xwd");
  return i >= 0 ? &imagetable[i] : nullptr;
}

}  // namespace

extern "C" KMX_API public_imageread* index_xwdfile(const image_table* it, const char* filename) noexcept {
  // Called from outside the library (no row): the open is completed here, as IrdOpen
  // does for the rows' opens.
  const bool direct = it == nullptr;
  if (direct) it = xwdRow();
  if (it == nullptr || filename == nullptr) return nullptr;
  auto* d = kmx::velloran::NewReader<filedata>(it, filename);
  if (d == nullptr) return nullptr;
  F_FILE* f = d->file;
  d->pi.fileread = rasterread_xwd;
  d->pi.filepos = position_xwd;
  d->pi.fileend = close_xwd;
  d->pi.maxplanes = 3;
  d->pi.pagecount = 1;
  const size_t n = std::strlen(filename) + 1;
  d->pi.filename = static_cast<char*>(std::malloc(n));  // freed by IrdFreePublic
  if (d->pi.filename == nullptr || read_xwdhead(d, f, &d->h) != 1) {
    Iutprintf(kMarker, 8, "%s: not a window dump this reader can read.\n", "index_xwdfile");
    close_xwd(&d->pi);
    return nullptr;
  }
  std::memcpy(d->pi.filename, filename, n);
  const xwdheader& h = d->h;
  Iutprintf(kMarker, 0, "xsize is %d, ysize is %d\n", static_cast<int>(h.pixmap_width),
            static_cast<int>(h.pixmap_height));
  const uint32_t bpp = h.bits_per_pixel;
  const bool known = bpp == 1 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
  d->pixbytes = static_cast<int32_t>(bpp / 8);
  d->indexed = h.visual_class <= 3;
  d->outrow = bpp == 1 ? (int64_t{h.pixmap_width} + 7) / 8 : h.pixmap_width;
  const int64_t data = bpp == 1 ? d->outrow : int64_t{h.pixmap_width} * d->pixbytes;
  d->rowstride = h.bytes_per_line == 0 ? data : h.bytes_per_line;
  if (!known || d->rowstride < data ||
      VelrPlaneOk("index_xwdfile", h.pixmap_width, h.pixmap_height, std::max(d->pixbytes, 1)) != 0 ||
      (d->indexed && bpp != 1 && h.colormap_entries == 0)) {
    Iutprintf(kMarker, 8, "%s: %d bits per pixel in rows of %lld bytes cannot be read.\n", "index_xwdfile",
              static_cast<int>(bpp), static_cast<long long>(d->rowstride));
    close_xwd(&d->pi);
    return nullptr;
  }
  // One bit: 1 bits are entry 1 of the map; an entry 0 brighter than entry 1 means
  // 0 bits are white.
  d->photometric = 1;
  if (bpp == 1 && d->colormap_entries >= 2) {
    const auto sum = [&](int e) {
      return int{d->colormap[3 * e]} + d->colormap[3 * e + 1] + d->colormap[3 * e + 2];
    };
    if (sum(0) > sum(1)) d->photometric = 0;
  }
  d->startfpos = F_ftell(f);
  if (direct) IrdCompleteOpen(&d->pi);
  return &d->pi;
}
