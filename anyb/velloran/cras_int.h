// cras_int.h: what the compressed raster reader and writer share (internal to the
// library): the colour codes with their page slots and photometric values, the
// compression classes and kinds, the on-file field layout and the resolution rule.

#ifndef KMX_VELLORAN_CRAS_INT_H
#define KMX_VELLORAN_CRAS_INT_H

#include <cstdint>

#include "velloran.h"

namespace kmx::velloran::cras {

// Where a field lies in a packed little-endian header.
struct FieldMove {
  int offset;
  int size;
};

// A colour code: the page slots its block fills (-1: none) and its photometric value.
struct Colour {
  const char* name;
  int slots[3];
  int16_t photo;
};

// Colour codes 0 to 7.
inline constexpr Colour kColours[8] = {
    {"Black", {3, 4, 5}, 0},    {"Blue", {2, -1, -1}, 1}, {"Green", {1, -1, -1}, 1},
    {"Cyan", {0, -1, -1}, 0},   {"Red", {0, -1, -1}, 1},  {"Magenta", {1, -1, -1}, 0},
    {"Yellow", {2, -1, -1}, 0}, {"White", {3, 4, 5}, 1},
};

inline constexpr int16_t kBlack = 0, kBlue = 1, kGreen = 2, kCyan = 3, kRed = 4, kMagenta = 5, kYellow = 6;

// The compression code of comp bytes (class, kind); sets bps for the classes that fix it.
inline int32_t compressionOf(int cls, int kind, int16_t& bps) {
  static constexpr int32_t bytewise[4] = {IMAGE_COMPRESS_NONE, IMAGE_COMPRESS_ZBYTE, IMAGE_COMPRESS_RLE8X,
                                          IMAGE_COMPRESS_LZW};
  switch (cls) {
    case 0:
    case 2:
      bps = cls == 0 ? 1 : 8;
      return kind >= 0 && kind <= 3 ? bytewise[kind] : IMAGE_COMPRESS_INVALID;
    case 1:
      bps = 1;
      return (kind >= 0 && kind <= 4) || kind == 6 ? kind : IMAGE_COMPRESS_INVALID;
    default:
      return IMAGE_COMPRESS_INVALID;
  }
}

// The resolution of a page of w x h pixels (the format stores none).
void resolution(int32_t w, int32_t h, int16_t& hres, int16_t& vres);

}  // namespace kmx::velloran::cras

#endif
