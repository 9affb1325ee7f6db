// tiffpage.cpp: the writing half of the TIFF file layer: the header with the first page,
// then per page its strips, its out-of-entry values and its directory, linked into the
// chain of directories.
//
// The byte order, fill order and the chain live in module state between the pages of the
// file being written: one TIFF file is written at a time per process.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <new>
#include <string>
#include <vector>

#include "byteorder.h"
#include "ccrdrv.h"
#include "image_limits.h"
#include "pixelrows_int.h"
#include "tiff_int.h"

public_imageread* tiff_ird = nullptr;
int32_t tiff_ird_error = 0;

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

int swap = 0;
int fillorder_global = 1;
long ifd_end = 0;
long last_ifd = 0;
const unsigned char null_char[4] = {0, 0, 0, 0};

bool isByteType(unsigned t) {
  return t == TIFF_BYTE || t == TIFF_ASCII || t == TIFF_SBYTE || t == TIFF_UNDEFINED;
}
bool isShortType(unsigned t) { return t == TIFF_SHORT || t == TIFF_SSHORT; }
bool isLongType(unsigned t) { return t == TIFF_LONG || t == TIFF_SLONG; }

void putifdhdr(Impretc* st, F_FILE* f) {
  const char* env = std::getenv("TIFF_BYTEORDER");
  const bool little = GetMachineByteOrder() == 100;
  bool wantLittle = little;
  if (env != nullptr) {
    // Upper-cased in a copy: the environment's own string is not changed.
    std::string v(env);
    for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (v == "INTEL" || v == "MOTOROLA") {
      wantLittle = v == "INTEL";
      Iutprintf(kMarker, 0, "Found %s=%s.\n", "TIFF_BYTEORDER", v.c_str());
    } else {
      Iutprintf(kMarker, 4, "Found bogus %s=%s: Expected (%s|%s).  Using defaults\n", "TIFF_BYTEORDER",
                v.c_str(), "INTEL", "MOTOROLA");
    }
  }
  swap = wantLittle != little ? 1 : 0;
  const unsigned char bo[2] = {static_cast<unsigned char>(wantLittle ? 'I' : 'M'),
                               static_cast<unsigned char>(wantLittle ? 'I' : 'M')};
  if (F_fwrite(bo, 1, 2, f) != 2) {
    TIFF_err(st, TIFF_ST_BYTEORDER, "", "TIFF_putifdhdr");
    return;
  }
  uint16_t version = 42;
  if (TIFF_putshort(f, swap, 1, &version) != 1) {
    TIFF_err(st, TIFF_ST_VERSION, "", "TIFF_putifdhdr");
    return;
  }
  uint32_t first = 0;
  if (TIFF_putlong(f, swap, 1, &first) != 1) TIFF_err(st, TIFF_ST_FIRSTIFD, "", "TIFF_putifdhdr");
}

// Reads up to n bytes of the reader's current plane; the reader's own negative result when
// it fails, even after some bytes (a short source says so only then).
long pullOrError(public_imageread* from, unsigned char* buf, long n) {
  long done = 0;
  while (done < n) {
    const int32_t want = static_cast<int32_t>(std::min<long>(n - done, 1 << 20));
    const int32_t got = IrdRead(from, buf + done, want);
    if (got < 0) return got;
    if (got == 0) break;
    done += got;
  }
  return done;
}

// Writes one strip of rows x rowbytes (or `given` precompressed bytes) with compression
// comp; the bytes come from tiff_ird when set, else from buf.
void putstrip(Impretc* st, F_FILE* f, long comp, unsigned char* buf, long rows, long rowbytes, int width,
              long given) {
  const long len = given > 0 ? given : rows * rowbytes;
  std::vector<unsigned char> tmp;
  std::unique_ptr<unsigned char[]> pulled;
  unsigned char* data = buf;
  if (tiff_ird != nullptr) {
    if (comp == 1 && given > 0) {
      // Precompressed data are copied until the source ends, in chunks of 10000 bytes.
      unsigned char chunk[10000];
      long total = 0;
      for (;;) {
        const int32_t got = IrdRead(tiff_ird, chunk, sizeof chunk);
        if (got < 0) {
          // The source failed (a file cut short): not the end of its data.
          tiff_ird_error = got;
          TIFF_err(st, TIFF_ST_INVALID, "", "TIFF_putstrip");
          return;
        }
        if (got == 0) break;
        if (fillorder_global == 2) swbits(chunk, got);
        if (F_fwrite(chunk, 1, got, f) != got) {
          TIFF_err(st, TIFF_ST_IO, "", "TIFF_putstrip");
          return;
        }
        total += got;
      }
      if (total == 0) TIFF_err(st, TIFF_ST_INVALID, "", "TIFF_putstrip");
      return;
    }
    // The strip's buffer is filled by the source: only what it does not deliver is zeroed.
    pulled.reset(new (std::nothrow) unsigned char[static_cast<size_t>(std::max(len, 1L))]);
    if (!pulled) {
      Iutprintf(kMarker, 8, "Out of memory\n");
      TIFF_err(st, TIFF_ST_NOMEM, "", "TIFF_putstrip");
      return;
    }
    const long got = pullOrError(tiff_ird, pulled.get(), len);
    if (got <= 0) {
      // The source failed (also after some bytes: a source cut short says so only then), or
      // has nothing: the writer answers with its error, as for a page read whole.
      if (got < 0) tiff_ird_error = static_cast<int32_t>(got);
      TIFF_err(st, TIFF_ST_INVALID, "", "TIFF_putstrip");
      return;
    }
    // Rows the source did not deliver are zero, so that the strip holds all its rows.
    if (got < len) {
      Iutprintf(kMarker, 4, "%s: Too little data.  Asked for %d but got %d.\n", "TIFF_putstrip",
                static_cast<int>(len), static_cast<int>(got));
      std::memset(pulled.get() + got, 0, static_cast<size_t>(len - got));
    }
    data = pulled.get();
  } else if (fillorder_global == 2 && comp == 1) {
    tmp.assign(buf, buf + len);
    data = tmp.data();
  }
  const int rev = fillorder_global == 2 ? 1 : 0;
  switch (comp) {
    case 1:
      if (rev != 0) swbits(data, len);
      if (F_fwrite(data, 1, static_cast<int>(len), f) != len) TIFF_err(st, TIFF_ST_IO, "", "TIFF_putstrip");
      break;
    case 2:
    case 4:
    case 31:
    case 322:
    case 324: {
      const uint16_t alg = comp == 2 ? 6 : comp == 4 ? 4 : comp == 31 ? 1 : comp == 322 ? 2 : 3;
      if (encode_tofile(f, data, len, width, alg, rev) != 0) TIFF_err(st, TIFF_ST_IO, "", "TIFF_putstrip");
      break;
    }
    case 5:
      TIFF_lzwenc(st, f, data, len);
      break;
    case 32773:
      TIFF_packbenc(st, f, data, rows, rowbytes);
      break;
    default:
      TIFF_err(st, TIFF_ST_INVALID, "", "TIFF_putstrip");
      break;
  }
}

// Strips of a one-plane page; fills the offset and byte-count arrays and RowsPerStrip.
void putdata(Impretc* st, F_FILE* f, int cls, long comp, Tifimg* img, long precompressed,
             std::vector<uint32_t>& offsets, std::vector<uint32_t>& counts, uint32_t& rps) {
  const long length = img->ysize;
  const long rowbytes = cls == 0 ? (img->xsize + 7L) / 8 : img->xsize;
  const char* single = std::getenv("TIFF_SINGLESTRIP");
  if (single != nullptr)
    Iutprintf(kMarker, 0, "Found %s=%s: writing single-strip TIFF\n", "TIFF_SINGLESTRIP", single);
  if (rowbytes * length < 8192 || precompressed > 0 || single != nullptr)
    rps = static_cast<uint32_t>(length);
  else
    rps = rowbytes <= 8192 ? static_cast<uint32_t>(8192 / rowbytes) : 1;
  if (rps == 0) rps = 1;
  const long strips = (length + rps - 1) / static_cast<long>(rps);
  try {
    offsets.assign(static_cast<size_t>(strips), 0);
    counts.assign(static_cast<size_t>(strips), 0);
  } catch (...) {
    TIFF_err(st, TIFF_ST_NOMEM, "", "TIFF_putdata");
    return;
  }
  for (long s = 0; s < strips; ++s) {
    const long at = F_ftell(f);
    const long rows = std::min<long>(rps, length - s * static_cast<long>(rps));
    unsigned char* src =
        img->datptr != nullptr ? img->datptr + s * static_cast<long>(rps) * rowbytes : nullptr;
    if (precompressed > 0)
      putstrip(st, f, 1, src, rows, rowbytes, img->xsize, precompressed);
    else
      putstrip(st, f, comp, src, rows, rowbytes, img->xsize, 0);
    if (*st != 0) return;
    offsets[static_cast<size_t>(s)] = static_cast<uint32_t>(at);
    counts[static_cast<size_t>(s)] = static_cast<uint32_t>(F_ftell(f) - at);
  }
}

// Strips of an RGB page from a source of whole pixels: rows are read into a batch of whole
// strips (a multiple of the source's own strips, which it then decodes in place) and each
// strip is written from there; what the source does not deliver stays zero.
void putrgbpixels(Impretc* st, F_FILE* f, long comp, public_imageread* source,
                  kmx::velloran::PixelRead pixels, long width, long length, uint32_t rps,
                  std::vector<uint32_t>& offsets, std::vector<uint32_t>& counts) {
  const long rowbytes = width * 3;
  // Rows a batch: about a megabyte, a multiple of the writer's strip and, where that stays
  // within 16 MiB, of the source's.
  const int32_t run = kmx::velloran::TiffPixelRun(source);
  long step = static_cast<long>(rps);
  if (run > 0 && run % width == 0) {
    const long theirs = run / width;
    const long both = std::lcm(step, theirs);
    if (both * rowbytes <= (16L << 20)) step = both;
  }
  long batch = std::max<long>(1, (1L << 20) / rowbytes / step) * step;
  batch = std::min(batch, (length + step - 1) / step * step);
  std::unique_ptr<unsigned char[]> rows(
      new (std::nothrow) unsigned char[static_cast<size_t>(batch * rowbytes)]);
  if (!rows) {
    TIFF_err(st, TIFF_ST_NOMEM, "", "TIFF_putrgbdata");
    return;
  }
  // putstrip takes the strips from the batch, not from the source.
  struct Restore {
    public_imageread* s;
    ~Restore() { tiff_ird = s; }
  } restore{tiff_ird};
  tiff_ird = nullptr;
  const long strips = static_cast<long>(offsets.size());
  bool ended = false;
  long got = 0;
  for (long first = 0, s = 0; first < length; first += batch) {
    const long n = std::min(batch, length - first);
    long k = 0;
    while (!ended && k < n * width) {
      const auto r = pixels(source, rows.get() + k * 3, static_cast<int32_t>(n * width - k));
      if (r < 0) {
        // The source failed (also after some pixels: a source cut short says so only then):
        // the writer answers with its error, as for a page read whole.
        tiff_ird_error = static_cast<int32_t>(r);
        *st = TIFF_ST_INVALID;
        return;
      }
      k += r;
      got += r;
      ended = r == 0;
    }
    if (k < n * width) std::memset(rows.get() + k * 3, 0, static_cast<size_t>((n * width - k) * 3));
    if (comp == 1 && fillorder_global != 2) {
      // Uncompressed strips follow one another as the rows do: the batch in one write.
      const long at = F_ftell(f);
      const long bytes = n * rowbytes;
      if (F_fwrite(rows.get(), 1, static_cast<int>(bytes), f) != bytes) {
        TIFF_err(st, TIFF_ST_IO, "", "TIFF_putstrip");
        return;
      }
      for (long y = 0; y < n && s < strips; y += static_cast<long>(rps), ++s) {
        offsets[static_cast<size_t>(s)] = static_cast<uint32_t>(at + y * rowbytes);
        counts[static_cast<size_t>(s)] = static_cast<uint32_t>(std::min<long>(rps, n - y) * rowbytes);
      }
      continue;
    }
    for (long y = 0; y < n && s < strips; y += static_cast<long>(rps), ++s) {
      const long at = F_ftell(f);
      const long h = std::min<long>(rps, n - y);
      putstrip(st, f, comp, rows.get() + y * rowbytes, h, rowbytes, static_cast<int>(width), 0);
      if (*st != 0) return;
      offsets[static_cast<size_t>(s)] = static_cast<uint32_t>(at);
      counts[static_cast<size_t>(s)] = static_cast<uint32_t>(F_ftell(f) - at);
    }
  }
  if (got < width * length)
    Iutprintf(kMarker, 4, "Read %d, asked for %d during write\n", static_cast<int>(got),
              static_cast<int>(width * length));
}

// Strips of an RGB page: the three planes interleaved pixel by pixel.
void putrgbdata(Impretc* st, F_FILE* f, long comp, Tifimg* r, Tifimg* g, Tifimg* b,
                std::vector<uint32_t>& offsets, std::vector<uint32_t>& counts, uint32_t& rps) {
  if (g == nullptr || b == nullptr || r->xsize != g->xsize || r->xsize != b->xsize || r->ysize != g->ysize ||
      r->ysize != b->ysize) {
    TIFF_err(st, TIFF_ST_RGBSIZE, "", "TIFF_putrgbdata");
    return;
  }
  const long width = r->xsize;
  const long length = r->ysize;
  const long rowbytes = width * 3;
  if (rowbytes * length <= 8191)
    rps = static_cast<uint32_t>(length);
  else
    rps = rowbytes <= 8192 ? static_cast<uint32_t>(8192 / rowbytes) : 1;
  if (rps == 0) rps = 1;
  const long strips = (length + rps - 1) / static_cast<long>(rps);
  std::vector<unsigned char> buf;
  try {
    offsets.assign(static_cast<size_t>(strips), 0);
    counts.assign(static_cast<size_t>(strips), 0);
    buf.resize(static_cast<size_t>(rowbytes * rps));
  } catch (...) {
    TIFF_err(st, TIFF_ST_NOMEM, "", "TIFF_putrgbdata");
    return;
  }
  if (tiff_ird != nullptr) {
    if (const kmx::velloran::PixelRead pixels = kmx::velloran::PixelSource(tiff_ird, 3)) {
      putrgbpixels(st, f, comp, tiff_ird, pixels, width, length, rps, offsets, counts);
      return;
    }
  }
  // From tiff_ird the three planes are pulled side by side, one strip of each at a time,
  // so the page is never held whole; what a plane does not deliver stays zero.
  // putstrip takes the interleaved strip from buf, not from the source, while it runs.
  public_imageread* const source = tiff_ird;
  struct Restore {
    public_imageread* s;
    ~Restore() { tiff_ird = s; }
  } restore{source};
  tiff_ird = nullptr;
  std::vector<unsigned char> pulled;
  const unsigned char* src[3] = {r->datptr, g->datptr, b->datptr};
  long got[3] = {0, 0, 0};
  bool present[3] = {true, true, true};
  if (source != nullptr) {
    try {
      pulled.resize(static_cast<size_t>(3 * width * rps));
    } catch (...) {
      TIFF_err(st, TIFF_ST_NOMEM, "", "TIFF_putrgbdata");
      return;
    }
    for (int p = 0; p < 3; ++p) {
      present[p] = IrdSetPlane(source, p) != nullptr;
      src[p] = pulled.data() + p * width * static_cast<long>(rps);
    }
  }
  for (long s = 0; s < strips; ++s) {
    const long at = F_ftell(f);
    const long first = s * static_cast<long>(rps);
    const long rows = std::min<long>(rps, length - first);
    const long n = rows * width;
    long base = first * width;
    if (source != nullptr) {
      base = 0;
      for (int p = 0; p < 3; ++p) {
        auto* to = const_cast<unsigned char*>(src[p]);
        long k = 0;
        if (present[p] && got[p] == first * width) {
          IrdSetPlane(source, p);
          k = pullOrError(source, to, n);
          if (k < 0) {
            // The source failed: the writer answers with its error, as for a page read whole.
            IrdSetPlane(source, 0);
            tiff_ird_error = static_cast<int32_t>(k);
            *st = TIFF_ST_INVALID;
            return;
          }
          got[p] += k;
        }
        if (k < n) std::memset(to + k, 0, static_cast<size_t>(n - k));
      }
    }
    for (long i = 0; i < n; ++i) {
      buf[static_cast<size_t>(3 * i)] = src[0][base + i];
      buf[static_cast<size_t>(3 * i + 1)] = src[1][base + i];
      buf[static_cast<size_t>(3 * i + 2)] = src[2][base + i];
    }
    putstrip(st, f, comp, buf.data(), rows, rowbytes, static_cast<int>(width), 0);
    if (*st != 0) break;
    offsets[static_cast<size_t>(s)] = static_cast<uint32_t>(at);
    counts[static_cast<size_t>(s)] = static_cast<uint32_t>(F_ftell(f) - at);
  }
  if (source == nullptr) return;
  IrdSetPlane(source, 0);
  for (int p = 0; p < 3; ++p)
    if (present[p] && got[p] < width * length)
      Iutprintf(kMarker, 4, "Read %d, asked for %d during write\n", static_cast<int>(got[p]),
                static_cast<int>(width * length));
}

bool ascending(const TIFFXIFD* ifd, int count) {
  for (int i = 1; i < count; ++i)
    if (ifd[i].tag <= ifd[i - 1].tag) return false;
  return true;
}

}  // namespace

extern "C" KMX_API void TIFF_settag(Impretc* st, TIFFXIFD* ifd, int count, unsigned tag, uint32_t n,
                                    const void* val) noexcept {
  TIFFXIFD* e = TIFF_findtag(tag, ifd, count);
  if (e == nullptr) {
    TIFF_err(st, TIFF_ST_INVALID, "", "TIFF_settag");
    return;
  }
  e->length = n;
  const long size = TIFF_tagsize(e);
  e->val.p = nullptr;
  if (size >= 0 && size <= 4)
    std::memcpy(e->val.c, val, static_cast<size_t>(size));
  else
    e->val.p = const_cast<void*>(val);
}

extern "C" KMX_API void TIFF_putifdentry(F_FILE* f, TIFFXIFD* e, int sw) noexcept {
  Impretc own = 0;
  uint16_t tag = e->tag;
  uint16_t type = e->type;
  uint32_t len = e->length;
  if (TIFF_putshort(f, sw, 1, &tag) != 1 || TIFF_putshort(f, sw, 1, &type) != 1 ||
      TIFF_putlong(f, sw, 1, &len) != 1) {
    TIFF_err(&own, TIFF_ST_IO, "", "TIFF_putifdentry");
    return;
  }
  bool ok = true;
  const long size = TIFF_tagsize(e);
  if (size > 4) {
    uint32_t off = e->val.l;
    ok = TIFF_putlong(f, sw, 1, &off) == 1;
  } else if (isShortType(e->type)) {
    uint16_t s[2] = {e->val.s[0], e->val.s[1]};
    ok = TIFF_putshort(f, sw, 2, s) == 2;
  } else if (isLongType(e->type)) {
    uint32_t l = e->val.l;
    ok = TIFF_putlong(f, sw, 1, &l) == 1;
  } else {
    ok = F_fwrite(e->val.c, 1, 4, f) == 4;
  }
  if (!ok) TIFF_err(&own, TIFF_ST_IO, "", "TIFF_putifdentry");
}

extern "C" KMX_API void TIFF_putifd(Impretc* st, F_FILE* f, TIFFXIFD* ifd, int count, int sw) noexcept {
  if (!ascending(ifd, count)) {
    TIFF_err(st, TIFF_ST_INVALID, "", "TIFFputifd");
    return;
  }
  for (int i = 0; i < count; ++i)
    if (ifd[i].type < 1 || ifd[i].type > 10) {
      TIFF_err(st, TIFF_ST_IO, "", "TIFFputifd");
      return;
    }
  std::vector<TIFFXIFD> out(ifd, ifd + count);
  for (TIFFXIFD& e : out) {
    const long size = TIFF_tagsize(&e);
    if (size <= 4) continue;
    const long at = F_ftell(f);
    bool ok = true;
    if (isByteType(e.type)) {
      ok = F_fwrite(e.val.p, 1, static_cast<int>(size), f) == size;
    } else if (isShortType(e.type)) {
      std::vector<uint16_t> v(static_cast<const uint16_t*>(e.val.p),
                              static_cast<const uint16_t*>(e.val.p) + e.length);
      ok = TIFF_putshort(f, sw, static_cast<long>(v.size()), v.data()) == static_cast<long>(v.size());
    } else {
      const size_t words = static_cast<size_t>(size / 4);
      std::vector<uint32_t> v(static_cast<const uint32_t*>(e.val.p),
                              static_cast<const uint32_t*>(e.val.p) + words);
      ok = TIFF_putlong(f, sw, static_cast<long>(words), v.data()) == static_cast<long>(words);
    }
    if (!ok) {
      TIFF_err(st, TIFF_ST_IO, "", "TIFFputifd");
      return;
    }
    e.val.p = nullptr;
    e.val.l = static_cast<uint32_t>(at);
  }
  const long pos = F_ftell(f);
  if (pos % 4 != 0) {
    Iutprintf(kMarker, 0, "Realigning IFD to word offset.\n");
    const int pad = static_cast<int>(4 - pos % 4);
    if (F_fwrite(null_char, 1, pad, f) != pad) {
      TIFF_err(st, TIFF_ST_IO, "", "TIFFputifd");
      return;
    }
  }
  const long dirpos = F_ftell(f);
  uint16_t n = static_cast<uint16_t>(count);
  if (TIFF_putshort(f, sw, 1, &n) != 1) {
    TIFF_err(st, TIFF_ST_IO, "", "TIFFputifd");
    return;
  }
  for (TIFFXIFD& e : out) TIFF_putifdentry(f, &e, sw);
  last_ifd = ifd_end;
  ifd_end = F_ftell(f);
  uint32_t zero = 0;
  if (TIFF_putlong(f, sw, 1, &zero) != 1) {
    TIFF_err(st, TIFF_ST_IO, "", "TIFFputifd");
    return;
  }
  uint32_t link = static_cast<uint32_t>(dirpos);
  if (F_fseek(f, last_ifd != 0 ? last_ifd : 4, 0) != 0 || TIFF_putlong(f, sw, 1, &link) != 1 ||
      F_fseek(f, ifd_end + 4, 0) != 0)
    TIFF_err(st, TIFF_ST_IO, "", "TIFFputifd");
}

extern "C" KMX_API void TIFF_B_write(Impretc* st, F_FILE* f, TIFFXIFD* tmpl, int count, int cls, long comp,
                                     Tifimg* img1, Tifimg* img2, Tifimg* img3, uint16_t* pageinfo,
                                     long precompressed) noexcept {
  uint16_t photometric = 0;
  uint16_t spp = 1;
  uint16_t bps[3] = {1, 1, 1};
  switch (cls) {
    case 0:
      photometric = 0;
      break;
    case 1:
      photometric = 1;
      bps[0] = 8;
      break;
    case 2:
      photometric = 3;
      bps[0] = 8;
      break;
    case 3:
      photometric = 2;
      spp = 3;
      bps[0] = bps[1] = bps[2] = 8;
      break;
    default:
      TIFF_err(st, TIFF_ST_INVALID, "", "TIFF_B_write");
      return;
  }
  if (!ascending(tmpl, count) || img1 == nullptr || img1->xsize <= 0 || img1->ysize <= 0) {
    TIFF_err(st, TIFF_ST_INVALID, "", "TIFF_B_write");
    return;
  }
  std::vector<uint16_t> cmap;
  if (cls == 2) {
    if (img2 == nullptr || img2->xsize != 256) {
      TIFF_err(st, TIFF_ST_CMAPSIZE, "", "TIFF_B_write");
      return;
    }
    if (img2->ysize != 3) {
      TIFF_err(st, TIFF_ST_CMAPROWS, "", "TIFF_B_write");
      return;
    }
    cmap.resize(768);
    for (int i = 0; i < 768; ++i) cmap[static_cast<size_t>(i)] = static_cast<uint16_t>(img2->datptr[i] << 8);
  }
  if (comp == 0) comp = 1;
  uint32_t g3opts = 2;
  long written = comp;
  switch (comp) {
    case 1:
    case 4:
    case 5:
    case 32773:
    case 34661:
      g3opts = 2;
      break;
    case 2:
      g3opts = 0;
      break;
    case 31:
      g3opts = 4;
      written = 3;
      break;
    case 322:
    case 324:
      g3opts = 1;
      written = 3;
      break;
    default:
      TIFF_err(st, TIFF_ST_INVALID, "", "TIFF_B_write");
      return;
  }
  const bool ccitt = comp == 2 || comp == 4 || comp == 31 || comp == 322 || comp == 324;
  if (cls != 0) {
    g3opts = 2;
    if (ccitt || comp == 34661) {
      // The fax codings are of bilevel pages only.
      TIFF_err(st, TIFF_ST_INVALID, "", "TIFF_B_write");
      return;
    }
  }
  if (comp == 34661 && precompressed <= 0) {
    TIFF_err(st, TIFF_ST_INVALID, "", "TIFF_B_write");
    return;
  }
  if (pageinfo[0] == 0) {
    fillorder_global = 1;
    const char* fo = std::getenv("TIFF_FILLORDER");
    if (fo != nullptr && fo[0] == '2') {
      if (comp == 32773 || comp == 5) {
        Iutprintf(kMarker, 4, "FillOrder=2 not supported for output compression type.  Using FillOrder=1\n");
      } else {
        Iutprintf(kMarker, 0, "Found %s=%s: using fillorder=2\n", "TIFF_FILLORDER", fo);
        fillorder_global = 2;
      }
    }
    putifdhdr(st, f);
    if (*st != 0) return;
  }
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> counts;
  uint32_t rps = 0;
  if (cls == 3)
    putrgbdata(st, f, comp, img1, img2, img3, offsets, counts, rps);
  else
    putdata(st, f, cls, comp, img1, precompressed, offsets, counts, rps);
  if (*st != 0) return;
  if (cls == 2) TIFF_settag(st, tmpl, count, 320, 768, cmap.data());
  TIFF_settag(st, tmpl, count, 273, static_cast<uint32_t>(offsets.size()), offsets.data());
  TIFF_settag(st, tmpl, count, 279, static_cast<uint32_t>(counts.size()), counts.data());
  uint32_t width = static_cast<uint32_t>(img1->xsize);
  uint32_t length = static_cast<uint32_t>(img1->ysize);
  uint16_t compression = static_cast<uint16_t>(written);
  uint32_t xres[2] = {static_cast<uint32_t>(img1->hres > 0 ? img1->hres : 200), 1};
  uint32_t yres[2] = {static_cast<uint32_t>(img1->vres > 0 ? img1->vres : 200), 1};
  uint16_t fill = static_cast<uint16_t>(fillorder_global);
  TIFF_settag(st, tmpl, count, 256, 1, &width);
  TIFF_settag(st, tmpl, count, 257, 1, &length);
  TIFF_settag(st, tmpl, count, 258, spp, bps);
  TIFF_settag(st, tmpl, count, 259, 1, &compression);
  TIFF_settag(st, tmpl, count, 262, 1, &photometric);
  TIFF_settag(st, tmpl, count, 277, 1, &spp);
  TIFF_settag(st, tmpl, count, 278, 1, &rps);
  TIFF_settag(st, tmpl, count, 282, 1, xres);
  TIFF_settag(st, tmpl, count, 283, 1, yres);
  TIFF_settag(st, tmpl, count, 297, 2, pageinfo);
  TIFF_settag(st, tmpl, count, 292, 1, &g3opts);
  TIFF_settag(st, tmpl, count, 266, 1, &fill);
  if (*st != 0) return;
  if (pageinfo[0] == 0) {
    ifd_end = 0;
    last_ifd = 0;
  }
  TIFF_putifd(st, f, tmpl, count, swap);
}
