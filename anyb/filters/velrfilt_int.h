// velrfilt_int.h: what the raster filters of this directory share.
#ifndef VELRFILT_INT_H
#define VELRFILT_INT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "filtsys.h"
#include "image_limits.h"
#include "velrfilt.h"

namespace kmx::filters {

// Bytes owned by a work record; null when memory is short.
using Bytes = std::unique_ptr<unsigned char[]>;
inline Bytes allocBytes(int64_t n) { return Bytes(new (std::nothrow) unsigned char[static_cast<size_t>(n)]); }

// The flush operation of the raster filters: reads and discards the stream underneath
// to its end, unless this stream is already at end of data or not open for reading.
int drainFlush(F_FILE* f) noexcept;

// A work record of type W made at open and freed at close.
template <typename W>
W* workOf(F_FILE* f) {
  return static_cast<W*>(f->envP);
}
template <typename W>
int closeWork(F_FILE* f) noexcept {
  delete workOf<W>(f);
  f->envP = nullptr;
  return 0;
}

// Reads up to n bytes from s into dest; the count read (0 at the end or on error).
inline int readUpTo(F_FILE* s, unsigned char* dest, int n) {
  if (n <= 0) return 0;
  const int got = F_fread(dest, 1, n, s);
  return got > 0 ? got : 0;
}

}  // namespace kmx::filters

#endif
