// im1read.cpp: the reader of IM1 8-bit image files (row "im1").
//
// A 32-byte big-endian header ("DFIMAG10", header length, width, height, type 1, two
// zero words) and width x height bytes, 0 black. A colour image is three such files whose
// names differ in the letter before ".im1" (R, G, B in either case); opened on any one of
// them, the reader gathers the other two when they exist with the same size.

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "format_common_int.h"
#include "formats_int.h"
#include "image_limits.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

const int color_mask[3] = {4, 2, 1};  // red, green, blue
const char kUpper[] = "RGB";
const char kLower[] = "rgb";

struct filedata {
  public_imageread pi;
  int32_t xsize;
  int32_t ysize;
  F_FILE* files[3];  // red, green, blue; a gray file in the first
  int32_t doingcolor;
  int32_t colorfound;
  int64_t left[3];  // per plane, bytes not yet delivered
};

filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

int32_t bigEndian32(const unsigned char* p) {
  return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]);
}

// Reads and checks an IM1 header: 1 with the size, 0 when the header is refused.
int getim1size(F_FILE* f, int32_t* width, int32_t* height) {
  unsigned char head[32];
  if (!kmx::velloran::ReadHeader(f, head, 32, "IM1", "DFIMAG10") || std::memcmp(head, "DFIMAG10", 8) != 0)
    return 0;
  const int32_t w = bigEndian32(head + 12);
  const int32_t h = bigEndian32(head + 16);
  if (w < 0 || h < 0 || bigEndian32(head + 20) != 1) return 0;
  *width = w;
  *height = h;
  return 1;
}

image_page* position_im1(public_imageread* pi, int32_t /*page*/) {
  filedata* d = dataOf(pi);
  image_page& up = d->pi.userpage;
  up.type = static_cast<int16_t>(d->pi.image_code);
  up.subtype = 1;
  up.color = 1;
  up.plane = 0;
  up.length = 0;
  const int planes = d->colorfound != 0 ? 3 : 1;
  up.nplanes = static_cast<int16_t>(planes);
  const image_transform t{d->colorfound != 0 ? IMAGE_MODEL_RGB : IMAGE_MODEL_GRAY,
                          IMAGE_COMPRESS_NONE,
                          8,
                          d->xsize,
                          d->ysize,
                          100,
                          100,
                          1,
                          ZERO_ROTATION};
  for (int p = 0; p < planes; ++p) {
    up.initials[p] = t;
    if (F_fseek(d->files[p], 32, 0) != 0) return nullptr;
    d->left[p] = int64_t{d->xsize} * d->ysize;
  }
  return &up;
}

int32_t rasterread_im1(public_imageread* pi, unsigned char* buffer, int32_t count, int32_t plane) {
  filedata* d = dataOf(pi);
  if (plane < 0 || plane > 2 || d->files[plane] == nullptr) return 0;
  if (count > d->left[plane]) count = static_cast<int32_t>(d->left[plane]);
  if (count <= 0) return 0;
  const int got = F_fread(buffer, 1, count, d->files[plane]);
  if (got < 0) return got;
  d->left[plane] -= got;
  return got;
}

int32_t close_im1(public_imageread* pi) {
  filedata* d = dataOf(pi);
  for (F_FILE*& f : d->files) {
    if (f != nullptr) F_fclose(f);
    f = nullptr;
  }
  IrdFreePublic(pi);
  delete d;
  return 0;
}

// The slot of the colour letter before ".im1" (0 red, 1 green, 2 blue) and its case, or
// -1 when the name has none.
int colourSlot(const std::string& name, bool* upper) {
  if (name.size() < 5) return -1;
  const char c = name[name.size() - 5];
  for (int i = 0; i < 3; ++i) {
    if (c == kUpper[i] || c == kLower[i]) {
      *upper = c == kUpper[i];
      return i;
    }
  }
  return -1;
}

}  // namespace

extern "C" KMX_API public_imageread* index_im1file(const image_table* it, const char* filename) noexcept {
  if (it == nullptr || filename == nullptr) return nullptr;
  F_FILE* f = nullptr;
  auto* d = kmx::velloran::OpenReader<filedata>(it, filename, "rb", f);
  if (d == nullptr) return nullptr;
  d->files[0] = f;
  d->pi.fileread = rasterread_im1;
  d->pi.filepos = position_im1;
  d->pi.fileend = close_im1;
  d->pi.pagecount = 1;
  d->pi.filename = kmx::velloran::CopyName(filename);  // freed by IrdFreePublic
  if (d->pi.filename == nullptr || getim1size(f, &d->xsize, &d->ysize) != 1 ||
      VelrPlaneOk("index_im1file", d->xsize, d->ysize, 1) != 0) {
    close_im1(&d->pi);
    return nullptr;
  }
  try {
    const std::string name(filename);
    bool upper = false;
    const int slot = colourSlot(name, &upper);
    if (slot >= 0) {
      d->files[0] = nullptr;
      d->files[slot] = f;
      int found = color_mask[slot];
      for (int c = 0; c < 3; ++c) {
        if (c == slot) continue;
        std::string other = name;
        other[name.size() - 5] = upper ? kUpper[c] : kLower[c];
        F_FILE* g = F_fopen(other.c_str(), "rb");
        if (g == nullptr) continue;
        int32_t w = 0;
        int32_t h = 0;
        if (getim1size(g, &w, &h) == 1 && w == d->xsize && h == d->ysize) {
          d->files[c] = g;
          found |= color_mask[c];
        } else {
          F_fclose(g);
        }
      }
      if (found == 7) {
        d->pi.maxplanes = 3;
        d->colorfound = 1;
      } else {
        for (int c = 0; c < 3; ++c) {
          if (c != slot && d->files[c] != nullptr) F_fclose(d->files[c]);
          d->files[c] = nullptr;
        }
        d->files[0] = f;
      }
    }
  } catch (...) {
    Iutprintf(kMarker, 12, "Out of memory\n");
    close_im1(&d->pi);
    return nullptr;
  }
  return &d->pi;
}
