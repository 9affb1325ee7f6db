// sgiread.cpp: the SGI image reader, reached through the exported `index_sgirgbfile`
// (the "rgb" row names no reader).
//
// The picture is loaded at open into three 8-bit arrays, top row first, kept in the
// reader's own record, so that several SGI readers may be open at once. Every page has
// three planes: a one- or two-channel file gives three equal planes, a file of four
// channels its first three. Sixteen-bit values deliver their high byte.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "format_common_int.h"
#include "formats_int.h"
#include "iutprintf_int.h"
#include "image_limits.h"
#include "imgread_int.h"
#include "sgi.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

struct filedata {
  public_imageread pi;
  long lastplane;
  IMAGE* image;
  std::vector<unsigned char> arrays[3];
  size_t index[3];
};

filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

// The file's end against the stored rows: when it ends before some row's bytes are whole (a
// file cut short), the first such row in the file's order, its channel, and whether the file
// holds part of it; false when every row is whole.
bool rowWhereFileEnds(IMAGE* im, unsigned* y, unsigned* z, bool* inRow) {
  struct stat st;
  if (::fstat(im->file, &st) != 0) return false;
  const auto size = static_cast<uint64_t>(st.st_size);
  const uint64_t bytes = uint64_t{im->xsize} * static_cast<uint64_t>(BPP(im->type));
  bool found = false;
  uint64_t first = 0;
  for (unsigned c = 0; c < im->zsize; ++c) {
    for (unsigned r = 0; r < im->ysize; ++r) {
      const uint64_t index = uint64_t{c} * im->ysize + r;
      const uint64_t start = ISRLE(im->type) ? im->rowstart[index] : 512 + index * bytes;
      const uint64_t length =
          ISRLE(im->type) ? static_cast<uint32_t>(std::max(im->rowsize[index], int32_t{0})) : bytes;
      if (start + length <= size || (found && start >= first)) continue;
      found = true;
      first = start;
      *y = r;
      *z = c;
      *inRow = start < size;
    }
  }
  return found;
}

// 0, or -1 after the row message (told to the person converting, with the row of the picture,
// when the file ends before the row's data).
int init_rgb_arrays(filedata* d, const char* filename) {
  IMAGE* im = d->image;
  const size_t xs = im->xsize;
  const size_t ys = im->ysize;
  std::vector<unsigned short> row(xs);
  const int bpp = BPP(im->type);
  for (int c = 0; c < 3; ++c) {
    d->arrays[c].assign(xs * ys, 0);
    // Files of fewer than three channels give the first channel to all three planes.
    const unsigned z = im->zsize >= 3 ? static_cast<unsigned>(c) : 0U;
    for (size_t n = 0; n < ys; ++n) {
      const auto y = static_cast<unsigned>(ys - 1 - n);
      if (getrow(im, row.data(), y, z) != static_cast<int>(xs)) {
        Iutprintf(kMarker, 8, "Invalid image data in plane %d, row %d in %s\n", c, static_cast<int>(y),
                  filename);
        // A file cut short: the row of the picture its data end in (rows are stored bottom
        // up, channels one after another: a file cut in a later channel holds the first).
        unsigned endY = 0;
        unsigned endZ = 0;
        bool inRow = false;
        if (rowWhereFileEnds(im, &endY, &endZ, &inRow)) {
          const std::string note = endZ > 0 ? " (stored bottom up, channel " + std::to_string(endZ + 1) + ")"
                                            : " (stored bottom up)";
          kmx::velloran::tellDataEnd("sgi", int64_t{im->ysize} - endY, inRow, nullptr, note.c_str());
        }
        return -1;
      }
      unsigned char* out = d->arrays[c].data() + n * xs;
      for (size_t x = 0; x < xs; ++x)
        out[x] = static_cast<unsigned char>(bpp == 2 ? row[x] >> 8 : row[x] & 0xFF);
    }
  }
  return 0;
}

int32_t rasterread_sgirgb(public_imageread* pi, unsigned char* buf, int32_t cnt, int32_t plane) {
  filedata* d = dataOf(pi);
  if (plane < 0 || plane > 2) return -1;
  d->lastplane = plane;
  const std::vector<unsigned char>& a = d->arrays[plane];
  const size_t left = a.size() - d->index[plane];
  const size_t n = std::min(left, static_cast<size_t>(cnt > 0 ? cnt : 0));
  std::memcpy(buf, a.data() + d->index[plane], n);
  d->index[plane] += n;
  return static_cast<int32_t>(n);
}

image_page* position_sgirgb(public_imageread* pi, int32_t /*page*/) {
  filedata* d = dataOf(pi);
  image_page& up = d->pi.userpage;
  up.type = static_cast<int16_t>(d->pi.image_code);
  up.subtype = 1;
  up.plane = 0;
  up.color = 1;
  up.length = 0;
  up.nplanes = 3;
  const image_transform t{
      IMAGE_MODEL_RGB, IMAGE_COMPRESS_NONE, 8, d->image->xsize, d->image->ysize, 100, 100, 1, ZERO_ROTATION};
  for (int p = 0; p < 3; ++p) {
    up.initials[p] = t;
    d->index[p] = 0;
  }
  d->lastplane = 0;
  return &up;
}

int32_t close_sgirgb(public_imageread* pi) {
  filedata* d = dataOf(pi);
  if (d->image != nullptr) iclose(d->image);
  IrdFreePublic(pi);
  delete d;
  return 0;
}

}  // namespace

extern "C" KMX_API public_imageread* index_sgirgbfile(const image_table* it, const char* filename) noexcept {
  const bool direct = it == nullptr;
  if (direct) {
    const int32_t i = findtype("rgb");
    it = i >= 0 ? &imagetable[i] : nullptr;
  }
  if (it == nullptr || filename == nullptr) return nullptr;
  IMAGE* im = iopen(filename, "r", 0, 0, 0, 0, 0);
  if (im == nullptr) return nullptr;
  if (VelrPlaneOk("index_sgirgbfile", im->xsize, im->ysize, 3) != 0) {
    iclose(im);
    return nullptr;
  }
  auto* d = new (std::nothrow) filedata{};
  if (d == nullptr) {
    Iutprintf(kMarker, 8, "Out of memory");
    iclose(im);
    return nullptr;
  }
  IrdInitPublic(&d->pi, it);
  d->image = im;
  d->pi.fileread = rasterread_sgirgb;
  d->pi.filepos = position_sgirgb;
  d->pi.fileend = close_sgirgb;
  d->pi.maxplanes = 3;
  d->pi.pagecount = 1;
  d->pi.filename = kmx::velloran::CopyName(filename);  // freed by IrdFreePublic
  if (d->pi.filename == nullptr || init_rgb_arrays(d, filename) != 0) {
    close_sgirgb(&d->pi);
    return nullptr;
  }
  if (direct) IrdCompleteOpen(&d->pi);
  return &d->pi;
}
