// brclrread.cpp: the reader of colour files (row "color"): a 6-byte little-endian header
// (width, height, depth) and the pixels top row first, one byte each in a 3-3-2 coding
// (depth 8) or red, green, blue (depth 24).
//
// The model offered follows the wanted one: gray, RGB, or for depth 8 the index plane
// with its colour table. Each plane delivers exactly width x height samples, read by
// their offsets, so the planes may be read in any order.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "format_common_int.h"
#include "formats_int.h"
#include "image_limits.h"

namespace {

// Marker that identifies this reader in each Iutprintf message.
const module_marker kMarker = {__FILE__, "", __DATE__};

// These tables spread a 3-bit or a 2-bit level over 0 to 255. They are used for the RGB planes of
// depth-8 files and for the colour table.
const unsigned char scaleup3[8] = {0, 36, 73, 109, 146, 182, 218, 255};
const unsigned char scaleup2[4] = {0, 85, 170, 255};

// pi must stay the first member, because dataOf casts the public_imageread pointer straight back
// to filedata. fpos keeps a separate pixel count for each plane, so each plane resumes where it
// stopped. LUT holds 256 three-byte entries.
struct filedata {
  public_imageread pi;
  int16_t depth;
  long width;
  long height;
  F_FILE* file;
  int64_t fpos[3];  // per plane, pixels delivered
  long currentplane;
  int32_t model;
  // LUTnextdata and LUTbytesleft are the read offset and remaining bytes of the colour table,
  // which is handed out as plane 1 in the RGBLUT model.
  long LUTnextdata;
  long LUTbytesleft;
  unsigned char LUT[768];
  std::vector<unsigned char> chunk;
};

filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

// Up to n stored pixels from pixel `first` into d->chunk; the pixels read.
int64_t readPixels(filedata* d, int64_t first, int64_t n) {
  // Pixel p is stored at byte offset 6 + p * bpp; for example, pixel 10 at depth 24 starts at byte
  // 36. A failed seek yields 0 pixels. A short read is divided by bpp, so a trailing partial pixel
  // is dropped.
  const int bpp = d->depth == 24 ? 3 : 1;
  if (d->chunk.size() < static_cast<size_t>(n * bpp)) d->chunk.resize(static_cast<size_t>(n * bpp));
  if (F_fseek(d->file, static_cast<long>(6 + first * bpp), 0) != 0) return 0;
  const int got = F_fread(d->chunk.data(), 1, static_cast<int>(n * bpp), d->file);
  return got <= 0 ? 0 : got / bpp;
}

// In the RGBLUT model, plane 1 returns colour table bytes until all 768 are used, and plane 0
// returns the indices. Other planes are decoded in chunks of at most 4096 pixels, until cnt is
// filled or the plane reaches width x height.
int32_t rasterread_brclr(public_imageread* pi, unsigned char* buf, int32_t cnt, int32_t plane) {
  filedata* d = dataOf(pi);
  d->currentplane = plane;
  if (d->model == IMAGE_MODEL_RGBLUT && plane == 1) {
    const long n = std::min<long>(cnt, d->LUTbytesleft);
    std::memcpy(buf, d->LUT + d->LUTnextdata, static_cast<size_t>(std::max(n, 0L)));
    d->LUTnextdata += n;
    d->LUTbytesleft -= n;
    return static_cast<int32_t>(n);
  }
  const int np = d->model == IMAGE_MODEL_RGB ? 3 : 1;
  if (plane < 0 || plane >= np) {
    Iutprintf(kMarker, 8, "Invalid plane %d\n", plane);
    return 0;
  }
  const int64_t total = int64_t{d->width} * d->height;
  int32_t out = 0;
  while (out < cnt && d->fpos[plane] < total) {
    const int64_t want = std::min<int64_t>({int64_t{cnt} - out, total - d->fpos[plane], 4096});
    const int64_t got = readPixels(d, d->fpos[plane], want);
    const unsigned char* s = d->chunk.data();
    for (int64_t i = 0; i < got; ++i) {
      unsigned char v = 0;
      // For RGB, plane 0 takes the top 3 bits, plane 1 the middle 3 and plane 2 the low 2 bits.
      // Byte 182 (10110110) gives levels 5, 5 and 2, which become 182, 182 and 170. For RGBLUT,
      // the byte itself is the index.
      if (d->depth == 8) {
        const unsigned b = s[i];
        // Gray weights the levels 22, 11 and 8, so byte 255 (levels 7, 7, 3) gives 154 + 77 + 24 =
        // 255.
        if (d->model == IMAGE_MODEL_GRAY)
          v = static_cast<unsigned char>(22 * (b >> 5) + 11 * ((b >> 2) & 7) + 8 * (b & 3));
        else if (d->model == IMAGE_MODEL_RGBLUT)
          v = static_cast<unsigned char>(b);
        else
          v = plane == 0 ? scaleup3[b >> 5] : plane == 1 ? scaleup3[(b >> 2) & 7] : scaleup2[b & 3];
      } else {
        const unsigned char* p = s + 3 * i;
        // At depth 24, gray is (60R + 30G + 10B) / 100, which is at most 25500 / 100 = 255. RGB
        // picks the component matching the plane.
        v = d->model == IMAGE_MODEL_GRAY
                ? static_cast<unsigned char>((60 * p[0] + 30 * p[1] + 10 * p[2]) / 100)
                : p[plane];
      }
      buf[out + i] = v;
    }
    out += static_cast<int32_t>(got);
    d->fpos[plane] += got;
    // A short read means end of file or a read error; the pixels already delivered are returned.
    if (got < want) break;
  }
  return out;
}

// The page argument is ignored because there is only one page. Gray is offered when gray is
// wanted, and RGB when RGB is wanted or the depth is 24. Otherwise, depth 8 gets the index plane
// plus its colour table.
image_page* position_brclr(public_imageread* pi, int32_t /*page*/) {
  filedata* d = dataOf(pi);
  image_page& up = d->pi.userpage;
  up.type = static_cast<int16_t>(d->pi.image_code);
  up.subtype = 1;
  up.plane = 0;
  up.color = 1;
  up.length = 0;
  const int32_t wanted = d->pi.usrwant.model;
  if (wanted == IMAGE_MODEL_GRAY)
    d->model = IMAGE_MODEL_GRAY;
  else if (wanted == IMAGE_MODEL_RGB || d->depth != 8)
    d->model = IMAGE_MODEL_RGB;
  else
    d->model = IMAGE_MODEL_RGBLUT;
  up.nplanes = static_cast<int16_t>(d->model == IMAGE_MODEL_GRAY ? 1 : d->model == IMAGE_MODEL_RGB ? 3 : 2);
  kmx::velloran::InitPagePlanes(up, d->model, d->width, d->height, d->fpos);
  // Rewinding the table offset lets plane 1 deliver the full table again after each positioning.
  d->LUTnextdata = 0;
  d->LUTbytesleft = 768;
  d->currentplane = 0;
  // Returns null if the reader cannot seek past the 6-byte header.
  if (F_fseek(d->file, 6, 0) != 0) return nullptr;
  return &up;
}

int32_t close_brclr(public_imageread* pi) { return kmx::velloran::CloseReader<filedata>(pi); }

}  // namespace

// Any failure after the reader is built goes through close_brclr, so partial state is released
// before null is returned.
extern "C" KMX_API public_imageread* index_brclrfile(const image_table* it, const char* filename) noexcept {
  if (it == nullptr || filename == nullptr) return nullptr;
  auto* d = kmx::velloran::NewReader<filedata>(it, filename);
  if (d == nullptr) return nullptr;
  F_FILE* f = d->file;
  d->pi.fileread = rasterread_brclr;
  d->pi.filepos = position_brclr;
  d->pi.fileend = close_brclr;
  d->pi.maxplanes = 3;
  d->pi.pagecount = 1;
  d->pi.filename = kmx::velloran::CopyName(filename);  // freed by IrdFreePublic
  unsigned char h[6];
  if (d->pi.filename == nullptr || !kmx::velloran::ReadHeader(f, h, 6, "COLOR")) {
    close_brclr(&d->pi);
    return nullptr;
  }
  // Each field is 16-bit little-endian; for example, bytes 0x20 0x03 give a width of 800.
  d->width = h[0] | (h[1] << 8);
  d->height = h[2] | (h[3] << 8);
  d->depth = static_cast<int16_t>(h[4] | (h[5] << 8));
  Iutprintf(kMarker, 0, "Depth of BR Color file =%d,width=%d,height=%d\n", d->depth,
            static_cast<int>(d->width), static_cast<int>(d->height));
  if ((d->depth != 8 && d->depth != 24) || VelrPlaneOk("index_brclrfile", d->width, d->height, 3) != 0) {
    close_brclr(&d->pi);
    return nullptr;
  }
  // Entry index r * 32 + g * 4 + b equals the 3-3-2 byte (r << 5 | g << 2 | b), so each stored
  // byte indexes its own colour.
  if (d->depth == 8) {
    for (int r = 0; r < 8; ++r)
      for (int g = 0; g < 8; ++g)
        for (int b = 0; b < 4; ++b) {
          unsigned char* e = d->LUT + 3 * (r * 32 + g * 4 + b);
          e[0] = scaleup3[r];
          e[1] = scaleup3[g];
          e[2] = scaleup2[b];
        }
  }
  return &d->pi;
}
