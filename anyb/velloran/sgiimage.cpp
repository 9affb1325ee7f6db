// sgiimage.cpp: the SGI image routines: open, close, seek, read and write one row of one
// channel on a file descriptor, and the run-length coding of rows.
//
// Files are written big-endian, the published order (on a little-endian machine the
// image is opened with `dorev` set); files of either order are read. Every compressed
// row is checked against the row buffer and the row width before it is expanded. The
// 44 bytes of working state in the 152-byte header record are written as zeros: they
// have no defined content and would otherwise leak addresses into the file.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image_limits.h"
#include "sgi.h"

namespace {

// Identifies this source to Iutprintf, which i_errhdlr uses for messages when no handler is
// installed.
const module_marker kMarker = {__FILE__, "", __DATE__};

// The leading bytes of IMAGE that form the file header; writeRecord copies only these and
// zero-fills the rest of the record.
constexpr int kHeaderBytes = 108;
constexpr int kRecordBytes = 152;

// One handler for the whole process, so a later i_seterror replaces the handler for every open
// image.
sgi_errfunc errfunc = nullptr;  // installed by i_seterror; process-wide

// The value 1 stored in two bytes has its low byte first on a little-endian host, so b[0] is 1
// only there.
bool hostLittle() {
  const uint16_t one = 1;
  unsigned char b[2];
  std::memcpy(b, &one, 2);
  return b[0] == 1;
}

// Keeps reading until n bytes arrive, retrying on EINTR; end of file or another error ends the
// loop early. Callers detect failure by comparing the returned count with n.
long sysRead(int fd, void* buf, long n) {
  long done = 0;
  auto* p = static_cast<char*>(buf);
  while (done < n) {
    const ssize_t got = ::read(fd, p + done, static_cast<size_t>(n - done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += got;
  }
  return done;
}

// The write counterpart of sysRead: partial writes are continued, EINTR is retried, and a short
// total means failure.
long sysWrite(int fd, const void* buf, long n) {
  long done = 0;
  const auto* p = static_cast<const char*>(buf);
  while (done < n) {
    const ssize_t put = ::write(fd, p + done, static_cast<size_t>(n - done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += put;
  }
  return done;
}

// Retries only on EINTR. O_CLOEXEC is added to every open so the descriptor is not inherited
// across exec.
int sysOpen(const char* name, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(name, flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

int sysClose(int fd) {
  // A close interrupted by a signal has released the descriptor on Linux: not retried.
  return ::close(fd);
}

// Swaps the two bytes of a 16-bit value, e.g. 0x01DA becomes 0xDA01.
uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// The 152-byte record as it goes to the file.
bool writeRecord(IMAGE* image) {
  // The swap is made on a copy so the in-memory header stays in host order for the later size and
  // type checks.
  IMAGE copy = *image;
  if (image->dorev != 0) cvtimage(&copy);
  unsigned char rec[kRecordBytes] = {};
  std::memcpy(rec, &copy, kHeaderBytes);
  // Moving the descriptor makes the cached offset stale, so it is set to -1 below; the next
  // img_optseek then has to seek again.
  if (::lseek(image->file, 0, SEEK_SET) != 0) return false;
  image->offset = static_cast<uint32_t>(-1);
  return sysWrite(image->file, rec, kRecordBytes) == kRecordBytes;
}

// Maps the current y and z to an entry of rowstart and rowsize, channels laid out one after
// another. With dim 3, ysize 100, y 4 and z 2 the index is 4 + 2 x 100 = 204.
size_t tableIndex(const IMAGE* image) {
  switch (image->dim) {
    case 1:
      return 0;
    case 2:
      return static_cast<size_t>(image->y);
    default:
      return static_cast<size_t>(image->y) + static_cast<size_t>(image->z) * image->ysize;
  }
}

// Frees the buffers and the record, closing the descriptor only when these routines opened it. A
// descriptor passed to fiopen is left open for the caller.
void freeImage(IMAGE* image) {
  std::free(image->tmpbuf);
  std::free(image->rowstart);
  std::free(image->rowsize);
  if (image->owned != 0 && image->file >= 0) sysClose(image->file);
  std::free(image);
}

IMAGE* imgopen(int f, const char* file, const char* mode, unsigned int type, unsigned int dim,
               unsigned int xsize, unsigned int ysize, unsigned int zsize) {
  // A mode starting with 'w' writes; any other non-empty mode reads. A '+' second character is
  // refused before anything is allocated.
  if (mode == nullptr || mode[0] == '\0') return nullptr;
  if (mode[1] == '+') {
    i_errhdlr("iopen: read/write mode not supported\n");
    return nullptr;
  }
  // calloc zeroes the record, so the tables and buffer start null and freeImage is usable on every
  // failure path below.
  auto* image = static_cast<IMAGE*>(std::calloc(1, sizeof(IMAGE)));
  if (image == nullptr) return nullptr;
  image->file = -1;
  const bool writing = mode[0] == 'w';
  if (writing) {
    if (file != nullptr) {
      image->file = sysOpen(file, O_WRONLY | O_CREAT | O_TRUNC, 0666);
      image->owned = 1;
    } else {
      image->file = f;
    }
    if (image->file < 0) {
      i_errhdlr("iopen: can't open output file %s\n", file != nullptr ? file : "");
      freeImage(image);
      return nullptr;
    }
    image->imagic = 474;
    image->type = static_cast<uint16_t>(type);
    image->xsize = static_cast<uint16_t>(xsize);
    image->ysize = 1;
    image->zsize = 1;
    if (dim > 1) image->ysize = static_cast<uint16_t>(ysize);
    if (dim > 2) image->zsize = static_cast<uint16_t>(zsize);
    // The stored dim comes from the sizes, not from the argument: dim 3 with zsize 1 and ysize 20
    // is stored as dim 2.
    if (image->zsize != 1)
      image->dim = 3;
    else
      image->dim = image->ysize == 1 ? 1 : 2;
    // min starts high and max at zero so the first row putrow writes sets both.
    image->min = 10000000;
    image->max = 0;
    isetname(image, "no name");
    image->wastebytes = 0;
    // Written in the published order, big-endian.
    image->dorev = static_cast<int16_t>(hostLittle() ? 1 : 0);
    // The header is written now so the data can start at byte 512; iclose rewrites it with the
    // final min, max and wastebytes.
    if (!writeRecord(image)) {
      i_errhdlr("iopen: error on write of image header\n");
      freeImage(image);
      return nullptr;
    }
  } else {
    if (file != nullptr) {
      image->file = sysOpen(file, O_RDONLY, 0);
      image->owned = 1;
    } else {
      image->file = f;
    }
    if (image->file < 0) {
      freeImage(image);
      return nullptr;
    }
    unsigned char rec[kRecordBytes];
    if (sysRead(image->file, rec, kRecordBytes) != kRecordBytes) {
      i_errhdlr("iopen: error on read of image header\n");
      freeImage(image);
      return nullptr;
    }
    std::memcpy(image, rec, kHeaderBytes);
    // 0xDA01 is 474 with its bytes swapped: the file has the other byte order, so the header is
    // converted and every later transfer is swapped too.
    if (image->imagic == 0xDA01) {
      image->dorev = 1;
      cvtimage(image);
    }
    if (image->imagic != 474) {
      i_errhdlr("iopen: bad magic in image file %x\n", image->imagic);
      freeImage(image);
      return nullptr;
    }
    const int bpp = BPP(image->type);
    // Only one or two bytes per value, a high type byte of 0 or 1, dim 1 to 3 and non-zero sizes
    // pass. getrow and putrow depend on these limits.
    if ((bpp != 1 && bpp != 2) || (image->type >> 8) > 1 || image->dim < 1 || image->dim > 3 ||
        image->xsize == 0 || image->ysize == 0 || image->zsize == 0) {
      i_errhdlr("iopen: unsupported image type %x dim %d\n", image->type, image->dim);
      freeImage(image);
      return nullptr;
    }
  }
  image->flags = static_cast<uint16_t>(writing ? 0x80 : 0x100);
  if (ISRLE(image->type)) {
    // One table entry for each row of each channel, 4 bytes per entry in each of the two tables;
    // the byte count is checked by VelrAllocOk before either malloc, and a nonzero result ends the
    // open.
    const int64_t entries = int64_t{image->ysize} * image->zsize;
    if (VelrAllocOk("iopen", entries * 4) != 0) {
      freeImage(image);
      return nullptr;
    }
    image->rowstart = static_cast<uint32_t*>(std::malloc(static_cast<size_t>(entries) * 4));
    image->rowsize = static_cast<int32_t*>(std::malloc(static_cast<size_t>(entries) * 4));
    if (image->rowstart == nullptr || image->rowsize == nullptr) {
      i_errhdlr("iopen: error on table alloc\n");
      freeImage(image);
      return nullptr;
    }
    // Compressed rows follow the two tables that begin at 512. With ysize 100 and zsize 3 there
    // are 300 entries, so the tables fill bytes 512 to 2911 and the first row goes at 2912.
    image->rleend = static_cast<uint32_t>(512 + 8 * entries);
    if (writing) {
      for (int64_t i = 0; i < entries; ++i) {
        image->rowstart[i] = 0;
        // A size of -1 marks a row not yet written, so img_setrowsize does not count it as waste.
        image->rowsize[i] = -1;
      }
    } else {
      const long tablen = static_cast<long>(entries * 4);
      if (::lseek(image->file, 512, SEEK_SET) != 512 ||
          sysRead(image->file, image->rowstart, tablen) != tablen) {
        i_errhdlr("iopen: error on read of rowstart\n");
        freeImage(image);
        return nullptr;
      }
      if (sysRead(image->file, image->rowsize, tablen) != tablen) {
        i_errhdlr("iopen: error on read of rowsize\n");
        freeImage(image);
        return nullptr;
      }
      if (image->dorev != 0) {
        // cvtlongs takes a byte count, so tablen converts every entry.
        cvtlongs(image->rowstart, tablen);
        cvtlongs(reinterpret_cast<uint32_t*>(image->rowsize), tablen);
      }
    }
  }
  image->cnt = 0;
  image->ptr = nullptr;
  image->base = nullptr;
  if (ibufalloc(image) != 0) {
    i_errhdlr("iopen: error on tmpbuf alloc %d\n", image->xsize);
    freeImage(image);
    return nullptr;
  }
  image->x = image->y = image->z = 0;
  // The cached offset matches the seek below, so a verbatim image's first row at 512 needs no
  // further lseek.
  image->offset = 512;
  ::lseek(image->file, 512, SEEK_SET);
  return image;
}

}  // namespace

extern "C" {

KMX_API IMAGE* iopen(const char* file, const char* mode, unsigned int type, unsigned int dim,
                     unsigned int xsize, unsigned int ysize, unsigned int zsize) noexcept {
  if (file == nullptr) return nullptr;
  return imgopen(-1, file, mode, type, dim, xsize, ysize, zsize);
}

KMX_API IMAGE* fiopen(int f, const char* mode, unsigned int type, unsigned int dim, unsigned int xsize,
                      unsigned int ysize, unsigned int zsize) noexcept {
  return imgopen(f, nullptr, mode, type, dim, xsize, ysize, zsize);
}

// Nothing is held back between calls, so flushing only checks the pointer; iclose writes the
// header and tables itself.
KMX_API int iflush(IMAGE* image) noexcept { return image == nullptr ? -1 : 0; }

KMX_API int iclose(IMAGE* image) noexcept {
  if (image == nullptr) return -1;
  int rc = 0;
  iflush(image);
  if ((image->flags & 0x80) != 0) {
    if (!writeRecord(image)) {
      i_errhdlr("iflush: error on write of image header\n");
      rc = -1;
    }
    // The tables are written only after the header went out, and are swapped in place because the
    // image is freed right after.
    if (rc == 0 && ISRLE(image->type)) {
      const long entries = static_cast<long>(image->ysize) * image->zsize;
      const long tablen = entries * 4;
      uint32_t* start = image->rowstart;
      auto* size = reinterpret_cast<uint32_t*>(image->rowsize);
      if (image->dorev != 0) {
        cvtlongs(start, tablen);
        cvtlongs(size, tablen);
      }
      if (::lseek(image->file, 512, SEEK_SET) != 512 || sysWrite(image->file, start, tablen) != tablen) {
        i_errhdlr("iflush: error on write of rowstart\n");
        rc = -1;
      } else if (sysWrite(image->file, size, tablen) != tablen) {
        i_errhdlr("iflush: error on write of rowsize\n");
        rc = -1;
      }
    }
  }
  const int owned = image->owned;
  const int fd = image->file;
  // Clearing owned keeps freeImage from closing the descriptor, so the close happens here and its
  // result can be reported when everything else succeeded.
  image->owned = 0;
  freeImage(image);
  const int crc = owned != 0 && fd >= 0 ? sysClose(fd) : 0;
  return rc != 0 ? rc : crc;
}

KMX_API int img_badrow(IMAGE* image, unsigned int y, unsigned int z) noexcept {
  return y >= image->ysize || z >= image->zsize ? 1 : 0;
}

// The lseek is skipped when the cached offset already matches. The new offset is cached first and
// replaced by -1 on failure, so a failed seek is never mistaken for the current position.
KMX_API long img_optseek(IMAGE* image, unsigned long offset) noexcept {
  if (image->offset != offset) {
    image->offset = static_cast<uint32_t>(offset);
    if (::lseek(image->file, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) {
      image->offset = static_cast<uint32_t>(-1);
      return -1;
    }
  }
  return static_cast<long>(offset);
}

KMX_API long img_seek(IMAGE* image, unsigned int y, unsigned int z) noexcept {
  if (img_badrow(image, y, z) != 0) {
    i_errhdlr("imglib: row number out of range\n");
    return -1;
  }
  image->x = 0;
  image->y = static_cast<int16_t>(y);
  image->z = static_cast<int16_t>(z);
  const unsigned long bpp = BPP(image->type);
  if (ISRLE(image->type)) {
    // A compressed row starts wherever rowstart records, since rows are appended in the order they
    // were written.
    return img_optseek(image, image->rowstart[tableIndex(image)]);
  }
  if ((image->type >> 8) != 0) {
    i_errhdlr("img_seek: wierd image type\n");
    return -1;
  }
  switch (image->dim) {
    case 1:
      return img_optseek(image, 512);
    case 2:
      // Verbatim rows are stored back to back from 512. With dim 3, xsize 100, ysize 50, one byte
      // per value, y 2 and z 1, the row starts at 512 + (2 + 1 x 50) x 100 = 5712.
      return img_optseek(image, 512 + y * static_cast<unsigned long>(image->xsize) * bpp);
    case 3:
      return img_optseek(image,
                         512 + (y + z * static_cast<unsigned long>(image->ysize)) * image->xsize * bpp);
    default:
      i_errhdlr("img_seek: wierd dim\n");
      return -1;
  }
}

KMX_API long img_read(IMAGE* image, char* buffer, long count) noexcept {
  const long got = sysRead(image->file, buffer, count);
  // Only a complete transfer advances the cached offset; a short one sets it to -1 so the next
  // seek is forced.
  image->offset = got == count ? image->offset + static_cast<uint32_t>(count) : static_cast<uint32_t>(-1);
  return got;
}

KMX_API long img_write(IMAGE* image, const char* buffer, long count) noexcept {
  const long put = sysWrite(image->file, buffer, count);
  image->offset = put == count ? image->offset + static_cast<uint32_t>(count) : static_cast<uint32_t>(-1);
  return put;
}

KMX_API long img_getrowsize(IMAGE* image) noexcept { return image->rowsize[tableIndex(image)]; }

// Rows are appended at rleend. A row already written keeps its old bytes in the file, and their
// count is added to wastebytes.
KMX_API void img_setrowsize(IMAGE* image, long cnt, long y, long z) noexcept {
  image->y = static_cast<int16_t>(y);
  image->z = static_cast<int16_t>(z);
  const size_t i = tableIndex(image);
  if (image->rowsize[i] != -1) image->wastebytes += static_cast<uint32_t>(image->rowsize[i]);
  image->rowsize[i] = static_cast<int32_t>(cnt);
  image->rowstart[i] = image->rleend;
  image->rleend += static_cast<uint32_t>(cnt);
}

KMX_API int img_rle_compact(const unsigned short* expbuf, int ibpp, void* rlebuf, int obpp,
                            int cnt) noexcept {
  if (ibpp != 2 || (obpp != 1 && obpp != 2)) {
    i_errhdlr("rle_compact: bad bpp: %d %d\n", ibpp, obpp);
    return 0;
  }
  auto* ob = static_cast<unsigned char*>(rlebuf);
  auto* ow = static_cast<unsigned short*>(rlebuf);
  int out = 0;
  const auto put = [&](unsigned v) {
    if (obpp == 1)
      ob[out++] = static_cast<unsigned char>(v);
    else
      ow[out++] = static_cast<unsigned short>(v);
  };
  int p = 0;
  const int n = cnt;
  // Each pass finds j, the first place three equal values begin, sends the values before j as
  // literal packets (0x80 plus a count of up to 126) and then the run at j as count-value pairs.
  // [1,2,3,3,3] becomes 0x82 1 2, 3 3, 0.
  while (p < n) {
    int j = p;
    while (j + 2 < n && !(expbuf[j] == expbuf[j + 1] && expbuf[j] == expbuf[j + 2])) ++j;
    // With no triple left, the last one or two values are coded as short runs rather than a
    // literal: [5,5,5,7,8] gives 3 5, 1 7, 1 8, 0, seven units.
    if (j + 2 >= n) j = std::max(p, n - 2);
    while (p < j) {
      const int c = std::min(126, j - p);
      put(0x80U | static_cast<unsigned>(c));
      for (int k = 0; k < c; ++k) put(expbuf[p + k]);
      p += c;
    }
    int r = 1;
    while (j + r < n && expbuf[j + r] == expbuf[j]) ++r;
    p = j + r;
    while (r > 0) {
      const int c = std::min(126, r);
      put(static_cast<unsigned>(c));
      put(expbuf[j]);
      r -= c;
    }
  }
  // The zero count ends the row; img_rle_expand stops on it.
  put(0);
  return out;
}

KMX_API int img_rle_expand(const void* rlebuf, int ibpp, unsigned short* expbuf, int obpp, long rlelen,
                           long expmax) noexcept {
  if ((ibpp != 1 && ibpp != 2) || obpp != 2) {
    i_errhdlr("rle_expand: bad bpp: %d %d\n", ibpp, obpp);
    return -1;
  }
  const long units = rlelen / ibpp;
  const auto* ib = static_cast<const unsigned char*>(rlebuf);
  const auto* iw = static_cast<const unsigned short*>(rlebuf);
  const auto get = [&](long i) -> unsigned { return ibpp == 1 ? ib[i] : iw[i]; };
  long in = 0;
  long out = 0;
  // A count of 0 ends the row even with input left. Every packet is checked against expmax before
  // it writes and, for literals, against the input length before it reads, so a damaged row gives
  // -1 rather than an overrun.
  while (in < units) {
    const unsigned c = get(in++);
    const long count = static_cast<long>(c & 0x7F);
    if (count == 0) break;
    if (out + count > expmax) return -1;
    if ((c & 0x80) != 0) {
      if (in + count > units) return -1;
      for (long k = 0; k < count; ++k) expbuf[out++] = static_cast<unsigned short>(get(in++));
    } else {
      if (in >= units) return -1;
      const auto v = static_cast<unsigned short>(get(in++));
      for (long k = 0; k < count; ++k) expbuf[out++] = v;
    }
  }
  return static_cast<int>(out);
}

KMX_API int getrow(IMAGE* image, unsigned short* buffer, unsigned int y, unsigned int z) noexcept {
  if (image == nullptr || (image->flags & 0x100) == 0) return -1;
  // Rows of a lower-dimensional image ignore the missing coordinates, so callers may pass any y or
  // z there.
  if (image->dim < 2) y = 0;
  if (image->dim < 3) z = 0;
  if (img_seek(image, y, z) < 0) return -1;
  const int bpp = BPP(image->type);
  const long xs = image->xsize;
  if (bpp != 1 && bpp != 2) {
    i_errhdlr("getrow: wierd bpp\n");
    return -1;
  }
  if (ISRLE(image->type)) {
    const long size = img_getrowsize(image);
    // A stored size below zero or larger than the row buffer is refused before reading, so the
    // read cannot overrun tmpbuf.
    if (size < 0 || size > static_cast<long>(image->tmpbufsize)) return -1;
    if (img_read(image, reinterpret_cast<char*>(image->tmpbuf), size) != size) return -1;
    if (image->dorev != 0 && bpp == 2) cvtshorts(image->tmpbuf, size);
    // Zeroing first means a row whose packets end early reads as zeros past its end; the row width
    // is returned even then.
    std::fill(buffer, buffer + xs, 0);
    if (img_rle_expand(image->tmpbuf, bpp, buffer, 2, size, xs) < 0) return -1;
    return static_cast<int>(xs);
  }
  if ((image->type >> 8) != 0) {
    i_errhdlr("getrow: wierd image type\n");
    return -1;
  }
  if (bpp == 1) {
    auto* b = reinterpret_cast<unsigned char*>(image->tmpbuf);
    if (img_read(image, reinterpret_cast<char*>(b), xs) != xs) return -1;
    for (long i = 0; i < xs; ++i) buffer[i] = b[i];
    return static_cast<int>(xs);
  }
  if (img_read(image, reinterpret_cast<char*>(buffer), 2 * xs) != 2 * xs) return -1;
  // The 16-bit values are read straight into the caller's buffer and swapped there; cvtshorts
  // takes the byte count.
  if (image->dorev != 0) cvtshorts(buffer, 2 * xs);
  return static_cast<int>(xs);
}

KMX_API int putrow(IMAGE* image, const unsigned short* buffer, unsigned int y, unsigned int z) noexcept {
  if (image == nullptr || (image->flags & 0x80) == 0) return -1;
  if (image->dim < 2) y = 0;
  if (image->dim < 3) z = 0;
  const int bpp = BPP(image->type);
  const long xs = image->xsize;
  for (long i = 0; i < xs; ++i) {
    // min and max cover every row passed in and go into the header iclose writes.
    image->min = std::min<uint32_t>(image->min, buffer[i]);
    image->max = std::max<uint32_t>(image->max, buffer[i]);
  }
  if (bpp != 1 && bpp != 2) {
    i_errhdlr("putrow: wierd bpp\n");
    return -1;
  }
  if (ISRLE(image->type)) {
    // tmpbuf holds the coder's worst case, 2 x xsize + 2 units, so a row of any content fits.
    const int units = img_rle_compact(buffer, 2, image->tmpbuf, bpp, static_cast<int>(xs));
    const long bytes = static_cast<long>(units) * bpp;
    if (image->dorev != 0 && bpp == 2) cvtshorts(image->tmpbuf, bytes);
    if (img_badrow(image, y, z) != 0) {
      i_errhdlr("imglib: row number out of range\n");
      return -1;
    }
    // The row's table entry and rleend are set first, so the img_seek below finds the new start
    // and the row goes at the end of the data.
    img_setrowsize(image, bytes, y, z);
    if (img_seek(image, y, z) < 0) return -1;
    return img_write(image, reinterpret_cast<const char*>(image->tmpbuf), bytes) == bytes
               ? static_cast<int>(xs)
               : -1;
  }
  if ((image->type >> 8) != 0) {
    i_errhdlr("putrow: wierd image type\n");
    return -1;
  }
  if (img_seek(image, y, z) < 0) return -1;
  if (bpp == 1) {
    auto* b = reinterpret_cast<unsigned char*>(image->tmpbuf);
    for (long i = 0; i < xs; ++i) b[i] = static_cast<unsigned char>(buffer[i]);
    return img_write(image, reinterpret_cast<const char*>(b), xs) == xs ? static_cast<int>(xs) : -1;
  }
  // Values are copied to tmpbuf so the swap for byte order never changes the caller's buffer.
  std::memcpy(image->tmpbuf, buffer, static_cast<size_t>(2 * xs));
  if (image->dorev != 0) cvtshorts(image->tmpbuf, 2 * xs);
  return img_write(image, reinterpret_cast<const char*>(image->tmpbuf), 2 * xs) == 2 * xs
             ? static_cast<int>(xs)
             : -1;
}

KMX_API int ibufalloc(IMAGE* image) noexcept {
  // The coder's worst case: every value a packet of its own (two units), the terminator,
  // units of up to two bytes; it also holds a verbatim row.
  const uint32_t bytes = (2U * image->xsize + 2U) * 2U;
  std::free(image->tmpbuf);
  image->tmpbuf = static_cast<unsigned short*>(std::malloc(bytes));
  image->tmpbufsize = image->tmpbuf != nullptr ? bytes : 0;
  return image->tmpbuf != nullptr ? 0 : -1;
}

KMX_API void isetname(IMAGE* image, const char* name) noexcept {
  std::memset(image->name, 0, sizeof image->name);
  // The field is cleared first, so a shorter name is zero-padded; a name of 80 or more bytes fills
  // the field with no terminating zero.
  std::memcpy(image->name, name, std::min(std::strlen(name), sizeof image->name));
}

KMX_API void isetcolormap(IMAGE* image, int colormap) noexcept {
  image->colormap = static_cast<uint32_t>(colormap);
}

KMX_API void cvtshorts(unsigned short* buffer, long n) noexcept {
  // n counts bytes, so n / 2 values are swapped; an odd last byte is left as it is.
  for (long i = 0; i < n / 2; ++i) buffer[i] = swap16(buffer[i]);
}

KMX_API uint32_t reverse(uint32_t lwrd) noexcept {
  return (lwrd >> 24) | ((lwrd >> 8) & 0xFF00U) | ((lwrd << 8) & 0xFF0000U) | (lwrd << 24);
}

KMX_API void cvtlongs(uint32_t* buffer, long n) noexcept {
  // n counts bytes as well: n / 4 words are reversed.
  for (long i = 0; i < n / 4; ++i) buffer[i] = reverse(buffer[i]);
}

KMX_API void cvtimage(IMAGE* buffer) noexcept {
  uint16_t* s[6] = {&buffer->imagic, &buffer->type,  &buffer->dim,
                    &buffer->xsize,  &buffer->ysize, &buffer->zsize};
  // Only the header fields stored in the file are swapped; name needs no conversion and the
  // working state is never written.
  for (uint16_t* v : s) *v = swap16(*v);
  buffer->min = reverse(buffer->min);
  buffer->max = reverse(buffer->max);
  buffer->wastebytes = reverse(buffer->wastebytes);
  buffer->colormap = reverse(buffer->colormap);
}

KMX_API void i_seterror(sgi_errfunc func) noexcept { errfunc = func; }

KMX_API int i_errhdlr(const char* fmt, ...) noexcept {
  char text[2048];
  va_list args;
  va_start(args, fmt);
  // A message longer than the buffer is cut to 2047 characters.
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  // With a handler installed its result is returned; without one the text goes to Iutprintf and -1
  // is returned.
  if (errfunc != nullptr) return errfunc(text);
  Iutprintf(kMarker, 8, "%s", text);
  return -1;
}

KMX_API void delay(double secs) noexcept {
  // Nothing waits: a non-negative time is only reported on standard output, and a negative one is
  // ignored silently.
  if (secs >= 0) std::printf("delay called and ignored: secs %f\n", secs);
}

}  // extern "C"
