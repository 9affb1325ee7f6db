// tifffile.cpp: the reading half of the TIFF file layer: the header, the directories
// and the strips of one page, decoded by compression (CCITT through the coder drivers,
// LZW and PackBits through the codecs in tiffcodec.cpp).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "byteorder.h"
#include "ccrdrv.h"
#include "image_limits.h"
#include "iutprintf_int.h"
#include "tiff_int.h"

extern "C" {
KMX_API int UsePredictor = 0;
}

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

struct TagName {
  unsigned tag;
  const char* name;
};

const TagName tagtable[] = {
    {254, "NewSubfileType"},
    {255, "SubfileType"},
    {256, "ImageWidth"},
    {257, "ImageLength"},
    {258, "BitsPerSample"},
    {259, "Compression"},
    {262, "PhotometricInterpretation"},
    {263, "Threshholding"},
    {264, "CellWidth"},
    {265, "CellLength"},
    {266, "FillOrder"},
    {269, "DocumentName"},
    {270, "ImageDescription"},
    {271, "Make"},
    {272, "Model"},
    {273, "StripOffsets"},
    {274, "Orientation"},
    {277, "SamplesPerPixel"},
    {278, "RowsPerStrip"},
    {279, "StripByteCounts"},
    {280, "MinSampleValue"},
    {281, "MaxSampleValue"},
    {282, "XResolution"},
    {283, "YResolution"},
    {284, "PlanarConfiguration"},
    {285, "PageName"},
    {286, "XPosition"},
    {287, "YPosition"},
    {288, "FreeOffsets"},
    {289, "FreeByteCounts"},
    {290, "GrayResponseUnit"},
    {291, "GrayResponseCurve"},
    {292, "Group3Options"},
    {293, "Group4Options"},
    {296, "ResolutionUnit"},
    {297, "PageNumber"},
    {301, "ColorResponseCurves"},
    {305, "Software"},
    {306, "DateTime"},
    {315, "Artist"},
    {316, "HostComputer"},
    {317, "Predictor"},
    {318, "WhitePoint"},
    {319, "PrimaryChromaticities"},
    {320, "ColorMap"},
    {0, nullptr},
};

uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
uint32_t swap32(uint32_t v) { return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24); }

// Bytes between the stream's position and its end (0 when not known).
int64_t bytesLeft(F_FILE* f) {
  const long here = F_ftell(f);
  if (here < 0 || F_fseek(f, 0, 2) != 0) return 0;
  const long end = F_ftell(f);
  F_fseek(f, here, 0);
  return end > here ? end - here : 0;
}

int64_t fileSize(F_FILE* f) {
  const long here = F_ftell(f);
  if (F_fseek(f, 0, 2) != 0) return 0;
  const long end = F_ftell(f);
  if (here >= 0) F_fseek(f, here, 0);
  return end > 0 ? end : 0;
}

bool isByteType(unsigned t) {
  return t == TIFF_BYTE || t == TIFF_ASCII || t == TIFF_SBYTE || t == TIFF_UNDEFINED;
}
bool isShortType(unsigned t) { return t == TIFF_SHORT || t == TIFF_SSHORT; }
bool isLongType(unsigned t) { return t == TIFF_LONG || t == TIFF_SLONG; }
bool isRationalType(unsigned t) { return t == TIFF_RATIONAL || t == TIFF_SRATIONAL; }

}  // namespace

// ---- Small helpers ------------------------------------------------------------------------

extern "C" KMX_API void TIFF_err(Impretc* st, long code, const char* /*who*/, const char* where) noexcept {
  if (st != nullptr) *st = code;
  const char* w = where != nullptr ? where : "";
  if (std::strcmp(w, "TIFF_gethdr") == 0)
    Iutprintf(kMarker, 4, "TIFF warning: rc=%d, code=%d, where=%s\n", 0, static_cast<int>(code), w);
  else
    Iutprintf(kMarker, 8, "TIFF error: rc=%d, code=%d, where=%s\n", 0, static_cast<int>(code), w);
}

extern "C" KMX_API long TIFF_tagsize(const TIFFIFD* e) noexcept {
  if (e == nullptr) return -1;
  long unit = 0;
  switch (e->type) {
    case TIFF_BYTE:
    case TIFF_ASCII:
    case TIFF_SBYTE:
    case TIFF_UNDEFINED:
      unit = 1;
      break;
    case TIFF_SHORT:
    case TIFF_SSHORT:
      unit = 2;
      break;
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_FLOAT:
      unit = 4;
      break;
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
    case TIFF_DOUBLE:
      unit = 8;
      break;
    default:
      return -1;
  }
  return static_cast<long>(e->length) * unit;
}

extern "C" KMX_API const char* TIFF_tagname(unsigned tag) noexcept {
  for (const TagName* t = tagtable; t->name != nullptr; ++t)
    if (t->tag == tag) return t->name;
  static char unknown[32];
  std::snprintf(unknown, sizeof unknown, "%u (unknown tag)", tag);
  return unknown;
}

extern "C" KMX_API long TIFF_getshort(F_FILE* f, int swap, long n, uint16_t* buf) noexcept {
  if (n <= 0) return 0;
  const long got = F_fread(buf, 1, static_cast<int>(n * 2), f) / 2;
  if (swap != 0)
    for (long i = 0; i < got; ++i) buf[i] = swap16(buf[i]);
  return got;
}

extern "C" KMX_API long TIFF_getlong(F_FILE* f, int swap, long n, uint32_t* buf) noexcept {
  if (n <= 0) return 0;
  const long got = F_fread(buf, 1, static_cast<int>(n * 4), f) / 4;
  if (swap != 0)
    for (long i = 0; i < got; ++i) buf[i] = swap32(buf[i]);
  return got;
}

extern "C" KMX_API long TIFF_putshort(F_FILE* f, int swap, long n, uint16_t* buf) noexcept {
  if (n <= 0) return 0;
  if (swap != 0)
    for (long i = 0; i < n; ++i) buf[i] = swap16(buf[i]);
  const long put = F_fwrite(buf, 1, static_cast<int>(n * 2), f) / 2;
  if (swap != 0)
    for (long i = 0; i < n; ++i) buf[i] = swap16(buf[i]);
  return put;
}

extern "C" KMX_API long TIFF_putlong(F_FILE* f, int swap, long n, uint32_t* buf) noexcept {
  if (n <= 0) return 0;
  if (swap != 0)
    for (long i = 0; i < n; ++i) buf[i] = swap32(buf[i]);
  const long put = F_fwrite(buf, 1, static_cast<int>(n * 4), f) / 4;
  if (swap != 0)
    for (long i = 0; i < n; ++i) buf[i] = swap32(buf[i]);
  return put;
}

// ---- Header and directories ---------------------------------------------------------------

extern "C" KMX_API void TIFF_gethdr(Impretc* st, F_FILE* f, TIFFHDR* hdr, int* swap) noexcept {
  unsigned char bo[2];
  if (F_fseek(f, 0, 0) != 0 || F_fread(bo, 1, 2, f) != 2 || bo[0] != bo[1] ||
      (bo[0] != 'I' && bo[0] != 'M')) {
    TIFF_err(st, TIFF_ST_BYTEORDER, "", "TIFF_gethdr");
    return;
  }
  hdr->byteOrder = bo[0] == 'I' ? 0x4949 : 0x4D4D;
  const bool fileLittle = bo[0] == 'I';
  *swap = fileLittle != (GetMachineByteOrder() == 100) ? 1 : 0;
  if (TIFF_getshort(f, *swap, 1, &hdr->version) != 1 || hdr->version != 42) {
    TIFF_err(st, TIFF_ST_VERSION, "", "TIFF_gethdr");
    return;
  }
  if (TIFF_getlong(f, *swap, 1, &hdr->ifdOffset) != 1) TIFF_err(st, TIFF_ST_FIRSTIFD, "", "TIFF_gethdr");
}

extern "C" KMX_API void TIFF_freeifd(TIFFIFD* ifd, int count) noexcept {
  if (ifd == nullptr) return;
  for (int i = 0; i < count; ++i)
    if (TIFF_tagsize(&ifd[i]) > 4 || (ifd[i].type > TIFF_DOUBLE && ifd[i].val.p != nullptr))
      std::free(ifd[i].val.p);
  std::free(ifd);
}

namespace {

// Reads the out-of-entry values of e at offset: false when the directory fails.
bool readValues(Impretc* st, F_FILE* f, int swap, TIFFIFD* e, uint32_t offset, int64_t filesize) {
  const long size = TIFF_tagsize(e);
  if (size < 0 || e->type > TIFF_SRATIONAL) {
    e->val.p = nullptr;
    TIFF_err(st, TIFF_ST_IO, "", "TIFF_getifd");
    return false;
  }
  // Never allocate more than the file holds past the offset.
  const int64_t avail = offset < filesize ? filesize - offset : 0;
  const int64_t want = std::min<int64_t>(size, avail);
  if (want > 0 && VelrAllocOk("TIFF_getifd", want + 4) != 0) {
    e->val.p = nullptr;
    TIFF_err(st, TIFF_ST_NOMEM, "", "TIFF_getifd");
    return false;
  }
  auto* buf = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(want + 4), 1));
  e->val.p = buf;
  if (buf == nullptr) {
    TIFF_err(st, TIFF_ST_NOMEM, "", "TIFF_getifd");
    return false;
  }
  const long here = F_ftell(f);
  long items = 0;
  const long unit = size / std::max<long>(1, static_cast<long>(e->length));
  if (want > 0 && F_fseek(f, static_cast<long>(offset), 0) == 0) {
    if (isByteType(e->type))
      items = F_fread(buf, 1, static_cast<int>(want), f);
    else if (isShortType(e->type))
      items = TIFF_getshort(f, swap, static_cast<long>(want / 2), reinterpret_cast<uint16_t*>(buf));
    else if (isLongType(e->type))
      items = TIFF_getlong(f, swap, static_cast<long>(want / 4), reinterpret_cast<uint32_t*>(buf));
    else
      items = TIFF_getlong(f, swap, static_cast<long>(want / 8) * 2, reinterpret_cast<uint32_t*>(buf)) / 2;
  }
  F_fseek(f, here, 0);
  if (items < static_cast<long>(e->length)) {
    if (e->tag < 32768) {
      TIFF_err(st, TIFF_ST_IO, "", "TIFF_getifd");
      return false;
    }
    Iutprintf(kMarker, 4, "Ignoring error for unknown TIFF tag %d\n", static_cast<int>(e->tag));
    // The entry keeps what was read; its count says how much that is.
    e->length = static_cast<uint32_t>(std::max<long>(0, items));
    (void)unit;
    const long kept = TIFF_tagsize(e);
    if (kept <= 4) {
      // What is left fits in the entry itself, where entries of that size keep it.
      TIFFVAL v{};
      std::memcpy(v.c, buf, static_cast<size_t>(std::max<long>(0, kept)));
      std::free(buf);
      e->val = v;
    }
  }
  return true;
}

}  // namespace

extern "C" KMX_API void TIFF_getifd(Impretc* st, F_FILE* f, int swap, TIFFIFD** ifdOut, int* countOut,
                                    uint32_t* next) noexcept {
  *ifdOut = nullptr;
  *countOut = 0;
  uint16_t n = 0;
  if (TIFF_getshort(f, swap, 1, &n) != 1) {
    TIFF_err(st, TIFF_ST_IO, "", "TIFF_getifd");
    return;
  }
  // The entries must fit in what the file has left.
  if (int64_t{n} * 12 > bytesLeft(f)) {
    TIFF_err(st, TIFF_ST_IO, "", "TIFF_getifd");
    return;
  }
  const int64_t filesize = fileSize(f);
  auto* ifd = static_cast<TIFFIFD*>(std::calloc(n == 0 ? 1 : n, sizeof(TIFFIFD)));
  if (ifd == nullptr) {
    TIFF_err(st, TIFF_ST_NOMEM, "", "TIFF_getifd");
    return;
  }
  for (int i = 0; i < n; ++i) {
    TIFFIFD& e = ifd[i];
    uint32_t len = 0;
    if (TIFF_getshort(f, swap, 1, &e.tag) != 1 || TIFF_getshort(f, swap, 1, &e.type) != 1 ||
        TIFF_getlong(f, swap, 1, &len) != 1) {
      TIFF_freeifd(ifd, i);
      TIFF_err(st, TIFF_ST_IO, "", "TIFF_getifd");
      return;
    }
    e.length = len;
    const long size = TIFF_tagsize(&e);
    bool ok = true;
    if (size > 4) {
      uint32_t off = 0;
      if (TIFF_getlong(f, swap, 1, &off) != 1) {
        e.val.p = nullptr;
        TIFF_err(st, TIFF_ST_IO, "", "TIFF_getifd");
        ok = false;
      } else {
        ok = readValues(st, f, swap, &e, off, filesize);
      }
    } else if (size >= 0 && isByteType(e.type)) {
      ok = F_fread(e.val.c, 1, 4, f) == 4;
      if (!ok) TIFF_err(st, TIFF_ST_IO, "", "TIFF_getifd");
    } else if (size >= 0 && isShortType(e.type)) {
      ok = TIFF_getshort(f, swap, 2, e.val.s) == 2;
      if (!ok) TIFF_err(st, TIFF_ST_IO, "", "TIFF_getifd");
    } else if (size >= 0 && isLongType(e.type)) {
      ok = TIFF_getlong(f, swap, 1, &e.val.l) == 1;
      if (!ok) TIFF_err(st, TIFF_ST_IO, "", "TIFF_getifd");
    } else {
      // FLOAT, DOUBLE and unknown types are not read.
      e.val.p = nullptr;
      TIFF_err(st, TIFF_ST_IO, "", "TIFF_getifd");
      ok = false;
    }
    if (!ok) {
      // Entry i holds no buffer unless its values were being read.
      TIFF_freeifd(ifd, size > 4 ? i + 1 : i);
      return;
    }
  }
  if (TIFF_getlong(f, swap, 1, next) != 1) {
    TIFF_freeifd(ifd, n);
    TIFF_err(st, TIFF_ST_NEXTIFD, "", "TIFF_getifd");
    return;
  }
  *ifdOut = ifd;
  *countOut = n;
}

extern "C" KMX_API TIFFIFD* TIFF_findtag(unsigned tag, TIFFIFD* ifd, int count) noexcept {
  if (ifd == nullptr) return nullptr;
  for (int i = 0; i < count; ++i)
    if (ifd[i].tag == tag) return &ifd[i];
  return nullptr;
}

// ---- Page geometry --------------------------------------------------------------------------

namespace kmx::tiff {

uint32_t fieldValue(const TIFFIFD* e, uint32_t i) noexcept {
  if (e == nullptr || i >= e->length) return 0;
  const bool inEntry = TIFF_tagsize(e) <= 4;
  if (isShortType(e->type)) return inEntry ? e->val.s[i] : static_cast<const uint16_t*>(e->val.p)[i];
  if (isLongType(e->type)) return inEntry ? e->val.l : static_cast<const uint32_t*>(e->val.p)[i];
  if (isByteType(e->type)) return inEntry ? e->val.c[i] : static_cast<const unsigned char*>(e->val.p)[i];
  if (isRationalType(e->type) && e->val.p != nullptr) return static_cast<const uint32_t*>(e->val.p)[2 * i];
  return 0;
}

uint32_t rationalDenominator(const TIFFIFD* e, uint32_t i) noexcept {
  if (e == nullptr || i >= e->length || !isRationalType(e->type) || e->val.p == nullptr) return 0;
  return static_cast<const uint32_t*>(e->val.p)[2 * i + 1];
}

long pageGeometry(TIFFIFD* ifd, int count, Geometry* g, const char** why) noexcept {
  *g = Geometry{};
  *why = "";
  const TIFFIFD* w = TIFF_findtag(256, ifd, count);
  const TIFFIFD* l = TIFF_findtag(257, ifd, count);
  g->offsets = TIFF_findtag(273, ifd, count);
  g->counts = TIFF_findtag(279, ifd, count);
  if (w == nullptr || l == nullptr || g->offsets == nullptr || g->offsets->length == 0) {
    *why = w == nullptr ? "ImageWidth" : l == nullptr ? "ImageLength" : "StripOffsets";
    return TIFF_ST_IO;
  }
  g->width = fieldValue(w, 0);
  g->length = fieldValue(l, 0);
  const TIFFIFD* r = TIFF_findtag(278, ifd, count);
  g->rps = r != nullptr ? fieldValue(r, 0) : g->length;
  if (const TIFFIFD* e = TIFF_findtag(277, ifd, count)) g->spp = static_cast<int>(fieldValue(e, 0));
  if (const TIFFIFD* e = TIFF_findtag(266, ifd, count)) g->fillorder = static_cast<int>(fieldValue(e, 0));
  if (const TIFFIFD* e = TIFF_findtag(259, ifd, count)) g->comp = static_cast<long>(fieldValue(e, 0));
  if (const TIFFIFD* e = TIFF_findtag(317, ifd, count)) g->predictor = static_cast<int>(fieldValue(e, 0));
  if (const TIFFIFD* e = TIFF_findtag(292, ifd, count)) g->g3opts = fieldValue(e, 0);
  if (const TIFFIFD* e = TIFF_findtag(284, ifd, count)) g->planar = fieldValue(e, 0) == 2;
  if (g->width == 0) {
    *why = "ImageWidth";
    return TIFF_ST_UNSUPPORTED;
  }
  const TIFFIFD* b = TIFF_findtag(258, ifd, count);
  if (g->spp == 1) {
    g->bps = b != nullptr ? static_cast<int>(fieldValue(b, 0)) : 1;
    if (g->bps < 1 || g->bps > 8) {
      *why = "BitsPerSample";
      return TIFF_ST_UNSUPPORTED;
    }
  } else if (g->spp == 3) {
    g->bps = b != nullptr ? static_cast<int>(fieldValue(b, 0)) : 8;
    if (b != nullptr && b->length >= 3 &&
        (fieldValue(b, 0) != 8 || fieldValue(b, 1) != 8 || fieldValue(b, 2) != 8)) {
      *why = "BitsPerSample";
      return TIFF_ST_UNSUPPORTED;
    }
    if (g->bps != 8) {
      // Components other than bytes are not split into planes.
      *why = "BitsPerSample";
      return TIFF_ST_UNSUPPORTED;
    }
    g->rgb = true;
  } else {
    *why = "SamplesPerPixel";
    return TIFF_ST_UNSUPPORTED;
  }
  if (g->comp == 5) {
    if (g->predictor != 1 && g->predictor != 2) {
      *why = "Predictor";
      return TIFF_ST_UNSUPPORTED;
    }
    if (g->predictor == 2 && g->bps != 8) {
      *why = "Predictor";
      return TIFF_ST_UNSUPPORTED;
    }
    if (g->fillorder != 1) {
      *why = "FillOrder";
      return TIFF_ST_UNSUPPORTED;
    }
  } else {
    g->predictor = 1;
  }
  if (g->length == 0) {
    g->length = 2300;
    g->rps = 2300;
    g->length0 = true;
  }
  if (g->rps == 0 || g->rps > g->length) g->rps = g->length;
  const uint32_t planes = g->rgb && g->planar ? 3 : 1;
  const uint32_t offsetsPerPlane = g->offsets->length / planes;
  const uint64_t needed = (uint64_t{g->length} + g->rps - 1) / g->rps;
  // A RowsPerStrip between half the height and the height cuts the image only when the
  // file does not hold the strips the declared height needs.
  if (g->rps > g->length / 2 && g->rps < g->length && offsetsPerPlane < needed) g->length = g->rps;
  if (g->rps == 1 && g->offsets->length == 1 && g->length > 1) {
    Iutprintf(kMarker, 4, "RowsPerStrip=StripOffsets->length=1, but ImageLength=%d.\n",
              static_cast<int>(g->length));
    Iutprintf(kMarker, 4, "Assuming RowsPerStrip should be %d\n", static_cast<int>(g->length));
    g->rps = g->length;
  }
  g->stripsPerPlane = static_cast<uint32_t>((uint64_t{g->length} + g->rps - 1) / g->rps);
  g->rowbytes = g->rgb && !g->planar ? int64_t{g->width} * 3 : (int64_t{g->width} * g->bps + 7) / 8;
  return 0;
}

// ---- Strips ------------------------------------------------------------------------------------

namespace {

// How the data of a strip ended: filling it, or early because the file ends, because an end
// code comes before its rows, or at data that do not decode.
enum class StripEnd { kWhole, kFileEnds, kDataEnd, kInvalid };

// What getStrip decoded: the bytes of the strip filled from its start, and how it ended.
struct Decoded {
  long filled = 0;
  StripEnd end = StripEnd::kWhole;
};

// Decodes a strip of `rows` rows at the stream position into buf (rows x rowbytes; coded: its
// coded bytes, 0 when not known). Uncompressed and LZW data fill only what they report (the
// rest of buf is as it was); the other codings need buf zeroed before: a CCITT strip whose
// data end with their end code before the rows leaves the rest white.
Decoded getStrip(Impretc* st, F_FILE* f, const Geometry& g, unsigned char* buf, long rows, long coded) {
  const long size = static_cast<long>(rows * g.rowbytes);
  Decoded d{size, StripEnd::kWhole};
  switch (g.comp) {
    case 1: {
      const int got = F_fread(buf, 1, static_cast<int>(size), f);
      d.filled = std::max(got, 0);
      if (d.filled != size) {
        TIFF_err(st, TIFF_ST_IO, "", "TIFF_getstrip");
        d.end = StripEnd::kFileEnds;
      }
      if (g.fillorder == 2) swbits(buf, d.filled);
      break;
    }
    case 2:
    case 3:
    case 4: {
      const uint16_t alg = g.comp == 2 ? 6 : g.comp == 4 ? 0 : (g.g3opts & 1) != 0 ? 0 : 1;
      kmx::velloran::DecodedStrip decoded;
      if (kmx::velloran::decodeFromFile(f, coded, buf, size, static_cast<int>(g.width),
                                        static_cast<int>(rows), alg, g.fillorder, &decoded) != 0) {
        TIFF_err(st, TIFF_ST_INVALID, "", "TIFF_getstrip");
        d = Decoded{decoded.bytes, StripEnd::kInvalid};
      } else if (decoded.bytes < size && decoded.ranOut) {
        // The coded bytes ran out before the rows: the strip's (to the next strip), or the
        // file's.
        d.filled = decoded.bytes;
        d.end = coded <= 0 || bytesLeft(f) == 0 ? StripEnd::kFileEnds : StripEnd::kDataEnd;
      }
      break;
    }
    // LZW and PackBits data are read within the strip's bytes (up to the next strip): data
    // that end before the rows end the strip there, as a file that ends does, instead of being
    // continued with the next strip's.
    case 5: {
      bool ranOut = false;
      d.filled = kmx::tiff::lzwDecode(st, f, buf, size, &ranOut, coded);
      if (*st == TIFF_ST_INVALID)
        d.end = StripEnd::kInvalid;
      else if (*st == 0 && d.filled < size)
        d.end = ranOut && (coded <= 0 || bytesLeft(f) == 0) ? StripEnd::kFileEnds : StripEnd::kDataEnd;
      break;
    }
    case 32773: {
      const long whole = kmx::tiff::packbitsDecode(st, f, buf, rows, static_cast<long>(g.rowbytes), coded);
      if (*st == TIFF_ST_IO)
        d = Decoded{static_cast<long>(whole * g.rowbytes),
                    coded <= 0 || bytesLeft(f) == 0 ? StripEnd::kFileEnds : StripEnd::kDataEnd};
      if (g.fillorder == 2) swbits(buf, size);
      break;
    }
    default:
      TIFF_err(st, TIFF_ST_UNSUPPORTED, "", "TIFF_getstrip");
      break;
  }
  return d;
}

// Whether getStrip fills what it reports itself (the rest then needs zeroing after it),
// rather than needing its buffer zeroed before.
bool fillReported(const Geometry& g) { return g.comp == 1 || g.comp == 5; }

// The name of a strip coding in the lines for the person converting.
const char* codingName(long comp) {
  switch (comp) {
    case 2:
      return "modified Huffman";
    case 3:
      return "Group 3";
    case 4:
      return "Group 4";
    case 5:
      return "LZW";
    case 32773:
      return "PackBits";
    default:
      return "strip";
  }
}

}  // namespace

namespace {

// Undoes the horizontal predictor in one row of `bytes` samples in place: each sample is
// stored as the difference to the previous sample of the same component (`step` components a
// pixel). Each component's running sum stays in a register of its own, so that no sample
// waits for the store of the one before it.
void undoDifferences(unsigned char* row, int64_t bytes, int step) {
  if (step == 3) {
    if (bytes < 3) return;
    int64_t x = 3;
#if defined(__SSE2__)
    // Four pixels at a time: the sums within the four (shifted adds of 3, 6 and 12 bytes),
    // then the running sums before them. Those are kept as the pattern r g b r g b ...; the
    // next four's are this pattern plus the four's own last pixel, so that the chain from
    // one four to the next is one add. A load takes 16 bytes and a store writes 12.
    const __m128i low3 = _mm_setr_epi8(-1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    auto spread = [](__m128i p) {  // the pixel in bytes 0 to 2 across the register
      p = _mm_or_si128(p, _mm_slli_si128(p, 3));
      p = _mm_or_si128(p, _mm_slli_si128(p, 6));
      return _mm_or_si128(p, _mm_slli_si128(p, 12));
    };
    uint32_t first = 0;
    std::memcpy(&first, row, 3);
    __m128i carry = spread(_mm_cvtsi32_si128(static_cast<int>(first)));
    for (; x + 16 <= bytes; x += 12) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 3));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 6));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 12));
      const __m128i last = spread(_mm_and_si128(_mm_srli_si128(v, 9), low3));
      v = _mm_add_epi8(v, carry);
      carry = _mm_add_epi8(carry, last);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(row + x), v);
      const int high = _mm_cvtsi128_si32(_mm_srli_si128(v, 8));
      std::memcpy(row + x + 8, &high, 4);
    }
#endif
    unsigned char r = row[x - 3];
    unsigned char g = row[x - 2];
    unsigned char b = row[x - 1];
    for (; x + 2 < bytes; x += 3) {
      r = static_cast<unsigned char>(r + row[x]);
      g = static_cast<unsigned char>(g + row[x + 1]);
      b = static_cast<unsigned char>(b + row[x + 2]);
      row[x] = r;
      row[x + 1] = g;
      row[x + 2] = b;
    }
    return;
  }
  unsigned char v = row[0];
  for (int64_t x = 1; x < bytes; ++x) {
    v = static_cast<unsigned char>(v + row[x]);
    row[x] = v;
  }
}

}  // namespace

namespace {

// Where strip `strip` (from 1) of plane `plane` lies: its file offset, its rows, the bytes to
// the next strip (0: unknown) and its index in the offsets; false past the strips.
struct StripPlace {
  uint32_t offset = 0;
  long rows = 0;
  long coded = 0;
  uint64_t index = 0;
};

bool placeOf(const Geometry& g, uint32_t plane, long strip, StripPlace* p) {
  if (strip < 1 || static_cast<uint64_t>(strip) > g.stripsPerPlane) return false;
  p->index = uint64_t{plane} * g.stripsPerPlane + static_cast<uint64_t>(strip) - 1;
  if (p->index >= g.offsets->length) return false;
  p->offset = fieldValue(g.offsets, static_cast<uint32_t>(p->index));
  if (g.length0 && strip == 1) ++p->offset;
  const uint32_t first = static_cast<uint32_t>(strip - 1) * g.rps;
  p->rows = static_cast<long>(std::min<uint32_t>(g.rps, g.length - first));
  p->coded = 0;
  if (static_cast<uint64_t>(strip) < g.stripsPerPlane && p->index + 1 < g.offsets->length) {
    const int64_t d = int64_t{fieldValue(g.offsets, static_cast<uint32_t>(p->index + 1))} - p->offset;
    p->coded = d > 0 ? static_cast<long>(d) : 0;
  }
  return true;
}

// Describes in *damage a strip at p whose data end early (end) or do not decode after `rows`
// intact rows: the result after them and the line for the person converting, which names the
// first row not delivered. A strip that lies past the end of the file says so.
void describeDamage(F_FILE* f, const Geometry& g, const StripPlace& p, long rows, StripEnd end,
                    kmx::tiff::StripDamage* damage) {
  // The strip's number in the file (a page of separate planes numbers the strips of each
  // plane after those of the one before) and the row in its plane.
  const long stripNo = static_cast<long>(p.index) + 1;
  const long long row = static_cast<long long>(p.index % g.stripsPerPlane) * g.rps + rows + 1;
  damage->intact = int64_t{rows} * g.rowbytes;
  damage->result = end == StripEnd::kInvalid ? -1 : -8;
  char* why = damage->why;
  const size_t room = sizeof damage->why;
  if (end == StripEnd::kInvalid) {
    // LZW data that do not decode were told by the decoder.
    if (g.comp >= 2 && g.comp <= 4)
      std::snprintf(why, room, "TIFF strip %ld: %s data does not decode; the page ends there", stripNo,
                    g.comp == 4 ? "Group 4" : "Group 3");
    else
      why[0] = '\0';
  } else if (int64_t{p.offset} >= fileSize(f)) {
    std::snprintf(why, room, "TIFF row %lld: strip %ld lies past the end of the file", row, stripNo);
  } else if (end == StripEnd::kFileEnds) {
    std::snprintf(why, room, "TIFF row %lld: the file ends in strip %ld", row, stripNo);
  } else {
    std::snprintf(why, room, "TIFF row %lld: the %s data of strip %ld end early", row, codingName(g.comp),
                  stripNo);
  }
}

// Fails a damaged strip for a caller that takes no damage (TIFF_B_getimg): its line is told
// and the status returned.
Impretc failDamaged(const kmx::tiff::StripDamage& damage) {
  if (damage.why[0] != '\0') kmx::velloran::tellUser(8, "%s", damage.why);
  return damage.result == -1 ? TIFF_ST_INVALID : TIFF_ST_IO;
}

// Decodes the strip at p into data (room for p.rows x rowbytes bytes, whatever it holds) and
// undoes the predictor; what the data does not fill is zero. 0 or the status. A strip whose
// data end early or do not decode is described in *damage (its intact rows decoded and the
// rest zero) and gives 0; without damage it fails. The data of a page of unknown length
// (ImageLength 0) end where they end: the rest of its rows is zero.
Impretc decodeStrip(F_FILE* f, const Geometry& g, const StripPlace& p, unsigned char* data, int step,
                    kmx::tiff::StripDamage* damage) {
  const int64_t bytes = int64_t{p.rows} * g.rowbytes;
  if (!fillReported(g)) std::memset(data, 0, static_cast<size_t>(bytes));
  Impretc sst = 0;
  const Decoded d = getStrip(&sst, f, g, data, p.rows, p.coded);
  const bool endsEarly = d.end == StripEnd::kFileEnds || d.end == StripEnd::kDataEnd;
  if (d.end == StripEnd::kWhole || (endsEarly && g.length0)) {
    if (d.end == StripEnd::kWhole && sst != 0) return sst;
    if (fillReported(g) && d.filled < bytes)
      std::memset(data + std::max<long>(d.filled, 0), 0,
                  static_cast<size_t>(bytes - std::max<long>(d.filled, 0)));
    if (g.predictor == 2)
      for (long y = 0; y < p.rows; ++y) undoDifferences(data + y * g.rowbytes, g.rowbytes, step);
    return 0;
  }
  const long rows = static_cast<long>(std::clamp<int64_t>(d.filled, 0, bytes) / g.rowbytes);
  kmx::tiff::StripDamage local;
  kmx::tiff::StripDamage* dm = damage != nullptr ? damage : &local;
  describeDamage(f, g, p, rows, d.end, dm);
  if (damage == nullptr) return failDamaged(local);
  const int64_t intact = dm->intact;
  std::memset(data + intact, 0, static_cast<size_t>(bytes - intact));
  if (g.predictor == 2)
    for (long y = 0; y < rows; ++y) undoDifferences(data + y * g.rowbytes, g.rowbytes, step);
  return 0;
}

}  // namespace

long stripPixels(Impretc* st, F_FILE* f, TIFFIFD* ifd, int count, long strip, unsigned char* dest,
                 StripDamage* damage) noexcept {
  *damage = StripDamage{};
  Geometry g;
  const char* why = "";
  if (const long rc = pageGeometry(ifd, count, &g, &why); rc != 0) {
    TIFF_err(st, rc, "", "TIFF_getimg");
    return -1;
  }
  StripPlace p;
  if ((g.rgb && g.planar) || !placeOf(g, 0, strip, &p)) return 0;
  if (F_fseek(f, static_cast<long>(p.offset), 0) != 0) {
    describeDamage(f, g, p, 0, StripEnd::kFileEnds, damage);
    return 0;
  }
  if (const Impretc sst = decodeStrip(f, g, p, dest, g.rgb ? 3 : 1, damage); sst != 0) {
    *st = sst;
    return -1;
  }
  return static_cast<long>(damage->result != 0 ? damage->intact : int64_t{p.rows} * g.rowbytes);
}

bool stripsInFile(const Geometry& g, int64_t fileBytes) noexcept {
  if (g.counts == nullptr) return true;
  for (uint32_t i = 0; i < g.offsets->length; ++i)
    if (int64_t{fieldValue(g.offsets, i)} + fieldValue(g.counts, i) > fileBytes) return false;
  return true;
}

Tifimg* getImage(Impretc* st, F_FILE* f, TIFFIFD* ifd, int count, long strip, long* size, Tifimg* img,
                 int color, bool passThrough, bool wholeRows, std::vector<unsigned char>* reuse,
                 StripDamage* damage) noexcept {
  *size = 0;
  if (damage != nullptr) *damage = StripDamage{};
  if (color == 0) color = TIFF_RED;
  if (color < TIFF_RED || color > TIFF_BLUE) {
    TIFF_err(st, TIFF_ST_COLOR, "", "TIFF_getimg");
    return nullptr;
  }
  static const unsigned jpegTags[] = {512, 515, 517, 518, 519, 520, 521};
  if (TIFF_findtag(513, ifd, count) != nullptr)
    for (unsigned t : jpegTags)
      if (TIFF_findtag(t, ifd, count) != nullptr) {
        Iutprintf(kMarker, 4, "JPEG format too complex.  Errors likely!\n");
        break;
      }
  Geometry g;
  const char* why = "";
  const long rc = pageGeometry(ifd, count, &g, &why);
  if (rc != 0) {
    Iutprintf(kMarker, 8, "TIFF field %s: value missing or not supported.\n", why);
    TIFF_err(st, rc, "", "TIFF_getimg");
    return nullptr;
  }
  if (g.comp == 6) Iutprintf(kMarker, 4, "JPEG Compression - shouldn't be here.\n");
  if (g.counts == nullptr) {
    Iutprintf(kMarker, 4, "StripByteCounts is NULL...REQUIRED field!\n");
    Iutprintf(kMarker, 4, "Assuming strip is full image size\n");
  }
  UsePredictor = g.predictor == 2 ? 1 : 0;
  img->xsize = static_cast<int32_t>(g.width);
  img->ysize = static_cast<int32_t>(g.length);
  const uint32_t plane = g.rgb && g.planar ? static_cast<uint32_t>(color - TIFF_RED) : 0;
  StripPlace place;
  if (!placeOf(g, plane, strip, &place)) return nullptr;
  const uint64_t index = place.index;
  const uint32_t offset = place.offset;
  const long rows = place.rows;
  const int64_t stripBytes = int64_t{rows} * g.rowbytes;
  // A strip is decoded whole (an 8-bit one handed over as stored holds its coded data, of the
  // order of its pixels): its pixels are held to the limit of held pixels.
  const bool held =
      !(passThrough && g.rps == g.length && !(g.rgb && !g.planar) && g.comp != 32773) || g.bps == 8;
  if (held && VelrHeldOk("TIFF_getimg", g.width, rows) != 0) {
    // The page fails (as a strip that does not decode), not ends early.
    TIFF_err(st, TIFF_ST_INVALID, "", "TIFF_getimg");
    return nullptr;
  }
  if (VelrAllocOk("TIFF_getimg", stripBytes) != 0) {
    TIFF_err(st, TIFF_ST_NOMEM, "", "TIFF_getimg");
    return nullptr;
  }
  if (F_fseek(f, static_cast<long>(offset), 0) != 0) {
    if (damage != nullptr) {
      // Nothing of the strip is in the file.
      describeDamage(f, g, place, 0, StripEnd::kFileEnds, damage);
      img->datptr = nullptr;
      return img;
    }
    TIFF_err(st, TIFF_ST_IO, "", "TIFF_getdata");
    return nullptr;
  }
  const bool chunkyRGB = g.rgb && !g.planar;
  unsigned char* data = nullptr;
  long got = 0;
  if (passThrough && g.rps == g.length && !chunkyRGB && g.comp != 32773) {
    Iutprintf(kMarker, 0, "Single strip:  passing back compressed data\n");
    int64_t n =
        g.counts != nullptr ? int64_t{fieldValue(g.counts, static_cast<uint32_t>(index))} : stripBytes;
    if (g.comp == 1) n = std::min(n, stripBytes);
    const int64_t stored = n;
    n = std::min(n, bytesLeft(f));
    if (damage != nullptr && (n <= 0 || (g.counts != nullptr && n < stored))) {
      // The stored bytes, which are handed over undecoded, go past the end of the file: those
      // it holds, then the page ends.
      damage->result = -8;
      if (n <= 0)
        std::snprintf(damage->why, sizeof damage->why, "TIFF strip %ld lies past the end of the file",
                      static_cast<long>(index % g.stripsPerPlane) + 1);
      else
        std::snprintf(damage->why, sizeof damage->why,
                      "TIFF strip %ld: the file ends after %lld of its %lld bytes",
                      static_cast<long>(index % g.stripsPerPlane) + 1, static_cast<long long>(n),
                      static_cast<long long>(stored));
      if (n <= 0) {
        img->datptr = nullptr;
        return img;
      }
    }
    if (n <= 0) {
      TIFF_err(st, TIFF_ST_IO, "", "TIFF_getdata");
      Iutprintf(kMarker, 8, "Bad return code\n");
      return nullptr;
    }
    data = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n)));
    if (data == nullptr) {
      TIFF_err(st, TIFF_ST_NOMEM, "", "TIFF_getdata");
      return nullptr;
    }
    got = F_fread(data, 1, static_cast<int>(n), f);
    Iutprintf(kMarker, 0, "Read %d bytes of compressed data.\n", static_cast<int>(got));
    if (got <= 0) {
      std::free(data);
      TIFF_err(st, TIFF_ST_IO, "", "TIFF_getdata");
      return nullptr;
    }
    if (g.fillorder == 2) swbits(data, got);
    if (damage != nullptr && damage->result != 0) damage->intact = got;
    *size = got;
    img->datptr = data;
    return img;
  }
  // Decoded; a short strip never shows stale bytes: what the data does not fill is zero.
  // The reused buffer only grows, so that it is not zeroed for every strip.
  const bool reused = reuse != nullptr && (!chunkyRGB || wholeRows);
  if (reused) {
    try {
      if (reuse->size() < static_cast<size_t>(stripBytes)) reuse->resize(static_cast<size_t>(stripBytes));
    } catch (const std::bad_alloc&) {
      TIFF_err(st, TIFF_ST_NOMEM, "", "TIFF_getdata");
      return nullptr;
    }
    data = reuse->data();
  } else {
    data = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(std::max<int64_t>(stripBytes, 1))));
  }
  if (data == nullptr) {
    TIFF_err(st, TIFF_ST_NOMEM, "", "TIFF_getdata");
    return nullptr;
  }
  if (const Impretc sst = decodeStrip(f, g, place, data, chunkyRGB ? 3 : 1, damage); sst != 0) {
    Iutprintf(kMarker, 8, "Bad return code\n");
    if (!reused) std::free(data);
    *st = sst;
    return nullptr;
  }
  // A damaged strip comes with its intact rows.
  const int64_t delivered = damage != nullptr && damage->result != 0 ? damage->intact : stripBytes;
  if (chunkyRGB && !wholeRows) {
    const int pick = color - TIFF_RED;
    const int64_t n = int64_t{g.width} * (delivered / g.rowbytes);
    auto* comp = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n)));
    if (comp == nullptr) {
      std::free(data);
      TIFF_err(st, TIFF_ST_NOMEM, "", "TIFF_getdata");
      return nullptr;
    }
    for (int64_t i = 0; i < n; ++i) comp[i] = data[3 * i + pick];
    std::free(data);
    data = comp;
  }
  *size = static_cast<long>(delivered);
  img->datptr = data;
  return img;
}

}  // namespace kmx::tiff

extern "C" KMX_API Tifimg* TIFF_B_getimg(Impretc* st, F_FILE* f, TIFFIFD* ifd, int count, long strip,
                                         long* size, Tifimg* img, int color) noexcept {
  // A caller's buffer is not written: its size is not known here. The strip comes in a
  // buffer of its own, which the caller frees.
  img->datptr = nullptr;
  return kmx::tiff::getImage(st, f, ifd, count, strip, size, img, color, true);
}
