// tiffread.cpp: the TIFF reader (row "tiff").
//
// The open walks the chain of directories once (at most 1024, ending at a directory
// already read) and describes every page.
// Pages are served plane by plane: strips are fetched and decoded through the file layer;
// 2- and 4-bit samples become bytes; palette pages are an index plane and a colour-map
// plane; old-style JPEG pages hand over their embedded interchange stream; JBIG pages get
// their stored JBIG header first; a one-strip CCITT, LZW or JBIG page is handed over as
// stored for the core's decoders.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "image_limits.h"
#include "iutprintf_int.h"
#include "pixelrows_int.h"
#include "registry_int.h"
#include "tiff_int.h"
#include "velrfilt.h"

extern "C" {
KMX_API long usertag = -1;
KMX_API long usertag_length = 0;
KMX_API void* usertag_value = nullptr;
}

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

constexpr int kMaxPages = 1024;

using kmx::tiff::fieldValue;
using kmx::tiff::Geometry;

struct file_page {
  long fpos = 0;
  int32_t length = 0;
  int16_t subtype = 0;
  image_transform initial{};
  uint32_t JPEGIFormatOffset = 0;
  uint32_t JPEGIFormatLength = 0;
  uint32_t JPEGbytesread = 0;
  unsigned char* jbig_header = nullptr;
  long jbig_header_len = 0;
  bool decodeHere = true;  // strips decoded here (announced uncompressed)
  int storedBits = 1;      // bits per sample as stored
  bool planar = false;     // separate colour planes
  unsigned char colormap[768] = {};
};

// A component of a chunky RGB strip decoded while another plane asked for that strip
// (malloc'ed; the plane that reads it takes it over).
// A strip whose data end early comes with its intact rows and, in `result`, the failure that
// follows them (0 for a whole strip).
struct Component {
  unsigned char* data;
  long count;
  int32_t result;
};

struct PlaneState {
  long currentstrip = 1;
  long bytesinbuffer = 0;
  unsigned char* bufferstart = nullptr;
  unsigned char* buffernext = nullptr;
  int32_t failed = 0;  // a strip ended early or did not decode: the plane ends with this result
  // Components of the strips from currentstrip on, in order, decoded for another plane.
  std::deque<Component> ahead;
  long aheadBytes = 0;
};

// The most bytes of components a plane keeps for later: a caller that reads the planes
// of a page one after the other whole finds the rest decoded again.
constexpr long kAheadLimit = 4L << 20;

// Whole pixels of the positioned page (pixelrows_int.h): the next strip to decode, and the
// rest of a strip decoded into the reader's strip buffer for a read that took only part of it.
struct PixelState {
  bool used = false;   // pixels were read since the positioning
  int32_t failed = 0;  // a strip ended early or did not decode: the page ends with this result
  long strip = 1;      // next strip
  long offset = 0;     // first byte of the strip buffer not yet delivered
  long have = 0;       // bytes of the strip buffer not yet delivered
};

struct tiffreader {
  public_imageread pi;
  int swap = 0;
  std::vector<TIFFIFD*> ifdlist;
  std::vector<int> numlist;
  TIFFHDR hdr{};
  int currentpage = 0;
  PlaneState ps[3];
  PixelState px;
  // A chunky RGB strip decoded whole, kept from strip to strip so that its pages stay mapped
  // and in the cache; and component buffers given back by the planes, for the next strips.
  std::vector<unsigned char> strip;
  std::vector<unsigned char*> spare;
  long cmapptr = 0;
  F_FILE* file = nullptr;
  std::vector<file_page> pages;
  bool told = false;  // the damage of the positioned page was told to the person converting
};

tiffreader* dataOf(public_imageread* pi) { return reinterpret_cast<tiffreader*>(pi); }

// A damaged strip of the positioned page: its line is told once a page, however many planes
// or reads meet it.
void tellDamage(tiffreader* d, const kmx::tiff::StripDamage& damage) {
  if (d->told || damage.why[0] == '\0') return;
  d->told = true;
  kmx::velloran::tellUser(8, "%s", damage.why);
}

void freePlanes(tiffreader* d) {
  for (PlaneState& p : d->ps) {
    std::free(p.bufferstart);
    for (const Component& c : p.ahead) std::free(c.data);
    p = PlaneState{};
  }
  for (unsigned char* b : d->spare) std::free(b);
  d->spare.clear();
  d->px = PixelState{};
}

// The component buffers of a chunky page hold a strip's rows of one component: every one is
// allocated for the page's largest strip, so that any of them serves any strip.
constexpr size_t kSpareBuffers = 8;

unsigned char* componentBuffer(tiffreader* d, size_t bytes) {
  if (!d->spare.empty()) {
    unsigned char* b = d->spare.back();
    d->spare.pop_back();
    return b;
  }
  return static_cast<unsigned char*>(std::malloc(bytes > 0 ? bytes : 1));
}

// Takes back a plane's consumed buffer: kept for the next strip of a chunky page, else freed.
void giveBack(tiffreader* d, unsigned char* b, bool chunky) {
  if (chunky && b != nullptr && d->spare.size() < kSpareBuffers) {
    try {
      d->spare.push_back(b);
      return;
    } catch (const std::bad_alloc&) {
    }
  }
  std::free(b);
}

// Strip n of a chunky RGB page, component `plane`. Each strip is decoded once: its other
// two components go to the planes whose next strips they are (within kAheadLimit), so a
// caller reading the planes side by side decodes every strip once. A strip that ends early
// gives its intact rows, each component followed by the damage.
bool chunkyComponent(tiffreader* d, TIFFIFD* ifd, int n, long strip, int plane, Tifimg* img, long* size,
                     Impretc* st, kmx::tiff::StripDamage* damage) {
  PlaneState& ps = d->ps[plane];
  if (!ps.ahead.empty()) {
    const Component c = ps.ahead.front();
    ps.ahead.pop_front();
    ps.aheadBytes -= c.count;
    img->datptr = c.data;
    *size = 3 * c.count;
    damage->result = c.result;  // told when the strip was decoded
    return true;
  }
  Tifimg whole{};
  long got = 0;
  if (kmx::tiff::getImage(st, d->file, ifd, n, strip, &got, &whole, TIFF_RED, false, true, &d->strip,
                          damage) == nullptr ||
      *st != 0)
    return false;
  Geometry g;
  const char* why = "";
  kmx::tiff::pageGeometry(ifd, n, &g, &why);
  const size_t most = static_cast<size_t>(g.rps) * g.width;
  const long count = got / 3;
  const unsigned char* src = whole.datptr;
  unsigned char* out[3] = {nullptr, nullptr, nullptr};
  for (int p = 0; p < 3; ++p) {
    const PlaneState& q = d->ps[p];
    const bool wanted = p == plane || (q.currentstrip + static_cast<long>(q.ahead.size()) == strip &&
                                       q.aheadBytes + count <= kAheadLimit);
    if (wanted) out[p] = componentBuffer(d, std::max(most, static_cast<size_t>(count)));
  }
  if (out[plane] == nullptr) {
    for (unsigned char* o : out) std::free(o);
    return false;
  }
  if (out[0] != nullptr && out[1] != nullptr && out[2] != nullptr) {
    unsigned char* r = out[0];
    unsigned char* g = out[1];
    unsigned char* b = out[2];
    for (long i = 0; i < count; ++i) {
      r[i] = src[3 * i];
      g[i] = src[3 * i + 1];
      b[i] = src[3 * i + 2];
    }
  } else {
    for (int p = 0; p < 3; ++p)
      if (unsigned char* o = out[p])
        for (long i = 0; i < count; ++i) o[i] = src[3 * i + p];
  }
  for (int p = 0; p < 3; ++p)
    if (p != plane && out[p] != nullptr) {
      d->ps[p].ahead.push_back(Component{out[p], count, damage->result});
      d->ps[p].aheadBytes += count;
    }
  img->datptr = out[plane];
  *size = got;
  return true;
}

int32_t close_tiff(public_imageread* pi) {
  tiffreader* d = dataOf(pi);
  freePlanes(d);
  for (size_t i = 0; i < d->ifdlist.size(); ++i) TIFF_freeifd(d->ifdlist[i], d->numlist[i]);
  IrdFreePublic(pi);
  if (d->file != nullptr) F_fclose(d->file);
  delete d;
  return 0;
}

}  // namespace

extern "C" KMX_API int32_t TIFF_JPEG_PassthroughRead(public_imageread* pi, unsigned char* buffer,
                                                     int32_t count, int32_t plane) noexcept {
  tiffreader* d = dataOf(pi);
  file_page& pg = d->pages[static_cast<size_t>(d->currentpage)];
  if (plane != 0) {
    Iutprintf(kMarker, 8, "Can't return JPEG data to non-zero plane.\n");
    return 0;
  }
  if (pg.JPEGbytesread == 0 && F_fseek(d->file, static_cast<long>(pg.JPEGIFormatOffset), 0) != 0) {
    Iutprintf(kMarker, 8, "fseek() failed.\n");
    return 0;
  }
  const int32_t want = static_cast<int32_t>(
      std::min<uint32_t>(static_cast<uint32_t>(std::max(count, 0)), pg.JPEGIFormatLength - pg.JPEGbytesread));
  if (want <= 0) return 0;
  const int got = F_fread(buffer, 1, want, d->file);
  if (got < 0) return 0;
  if (got < want) Iutprintf(kMarker, 4, "JPEG data read only got %d out of %d bytes.\n", got, want);
  pg.JPEGbytesread += static_cast<uint32_t>(got);
  return got;
}

namespace {

// Expands rows of 2- or 4-bit samples to a byte each; exactly `width` samples a row.
// Grey levels are spread over 0..255; palette indexes stay indexes.
void expandRows(const unsigned char* in, long rows, int64_t rowbytes, uint32_t width, int bits, bool palette,
                unsigned char* out) {
  static const unsigned char two[4] = {0x00, 0x53, 0xA7, 0xFF};
  for (long y = 0; y < rows; ++y) {
    const unsigned char* r = in + y * rowbytes;
    unsigned char* o = out + static_cast<int64_t>(y) * width;
    for (uint32_t x = 0; x < width; ++x) {
      unsigned v = 0;
      if (bits == 4) {
        v = (r[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0x0F;
        o[x] = static_cast<unsigned char>(palette ? v : v * 17);
      } else {
        v = (r[x / 4] >> (6 - 2 * (x % 4))) & 0x03;
        o[x] = palette ? static_cast<unsigned char>(v) : two[v];
      }
    }
  }
}

int32_t tiffread(public_imageread* pi, unsigned char* buffer, int32_t count, int32_t plane) {
  tiffreader* d = dataOf(pi);
  if (d->currentpage < 0 || static_cast<size_t>(d->currentpage) >= d->pages.size() || plane < 0 || plane > 2)
    return 0;
  file_page& pg = d->pages[static_cast<size_t>(d->currentpage)];
  if (pg.JPEGIFormatLength > 0) return TIFF_JPEG_PassthroughRead(pi, buffer, count, plane);
  const bool palette = pg.initial.model == IMAGE_MODEL_RGBLUT;
  if (palette && plane == 1) {
    const long n = std::min<long>(count, 768 - d->cmapptr);
    if (n <= 0) return 0;
    std::memcpy(buffer, pg.colormap + d->cmapptr, static_cast<size_t>(n));
    d->cmapptr += n;
    return static_cast<int32_t>(n);
  }
  PlaneState& ps = d->ps[plane];
  const bool chunky = pg.initial.model == IMAGE_MODEL_RGB && !pg.planar;
  int32_t done = 0;
  while (done < count) {
    if (ps.bytesinbuffer > 0) {
      const long n = std::min<long>(count - done, ps.bytesinbuffer);
      std::memcpy(buffer + done, ps.buffernext, static_cast<size_t>(n));
      ps.buffernext += n;
      ps.bytesinbuffer -= n;
      done += static_cast<int32_t>(n);
      if (ps.bytesinbuffer == 0) {
        giveBack(d, ps.bufferstart, chunky);
        ps.bufferstart = ps.buffernext = nullptr;
      }
      continue;
    }
    if (ps.failed != 0) return done > 0 ? done : ps.failed;
    if (pg.jbig_header_len > 0 && pg.jbig_header != nullptr) {
      const long n = std::min<long>(count - done, pg.jbig_header_len);
      std::memcpy(buffer + done, pg.jbig_header, static_cast<size_t>(n));
      pg.jbig_header += n;
      pg.jbig_header_len -= n;
      done += static_cast<int32_t>(n);
      continue;
    }
    Impretc st = 0;
    long size = 0;
    Tifimg img{};
    TIFFIFD* ifd = d->ifdlist[static_cast<size_t>(d->currentpage)];
    const int n = d->numlist[static_cast<size_t>(d->currentpage)];
    kmx::tiff::StripDamage damage;
    const bool fetched =
        chunky ? chunkyComponent(d, ifd, n, ps.currentstrip, plane, &img, &size, &st, &damage)
               : kmx::tiff::getImage(&st, d->file, ifd, n, ps.currentstrip, &size, &img, TIFF_RED + plane,
                                     !pg.decodeHere, false, nullptr, &damage) != nullptr &&
                     st == 0;
    if (!fetched) {
      std::free(img.datptr);
      Iutprintf(kMarker, 0, "No strip loaded by TIFF_B_getimg.....\n");
      // A strip whose data does not decode fails the page once the rows before it are
      // delivered.
      if (st == TIFF_ST_INVALID) {
        ps.failed = -1;
        return done > 0 ? done : -1;
      }
      break;
    }
    // A strip whose data end early or do not decode: its intact rows are delivered, then the
    // page ends with the failure.
    if (damage.result != 0) {
      tellDamage(d, damage);
      ps.failed = damage.result;
    }
    // An LZW strip handed out as stored (no decoder stands above: a page copied into a TIFF
    // file) is decoded all the same, so that data whose end code comes before the page's last
    // row fail as they do decoded, with the same line, once they are delivered, instead of
    // being copied as a whole page.
    if (!pg.decodeHere && pg.initial.format == IMAGE_COMPRESS_TIFF_LZW && d->pi.topfilter[plane] == 0 &&
        ps.failed == 0) {
      decodeflt_param p{};
      p.width = pg.initial.width;
      p.height = pg.initial.height;
      p.bitsPerSample = pg.initial.bitsPerSample;
      p.is_tiff = 1;
      p.what = kmx::velloran::ReaderKeyword(pi);
      const int32_t rc = VelrLzwCheck(img.datptr, size, &p);
      if (rc < 0) ps.failed = rc;
    }
    ++ps.currentstrip;
    Geometry g;
    const char* why = "";
    kmx::tiff::pageGeometry(ifd, n, &g, &why);
    long have = size;
    if (g.rgb) {
      have = g.planar ? size : size / 3;
    } else if (pg.decodeHere && (g.bps == 2 || g.bps == 4)) {
      const long rows = static_cast<long>(size / g.rowbytes);
      const int64_t outBytes = int64_t{rows} * g.width;
      auto* out =
          static_cast<unsigned char*>(std::malloc(static_cast<size_t>(std::max<int64_t>(outBytes, 1))));
      if (out == nullptr) {
        std::free(img.datptr);
        break;
      }
      expandRows(img.datptr, rows, g.rowbytes, g.width, g.bps, palette, out);
      std::free(img.datptr);
      img.datptr = out;
      have = static_cast<long>(outBytes);
    }
    ps.bufferstart = ps.buffernext = img.datptr;
    ps.bytesinbuffer = have;
    if (have == 0) {
      giveBack(d, ps.bufferstart, chunky);
      ps.bufferstart = ps.buffernext = nullptr;
    }
  }
  return done;
}

// The positioned page as whole pixels (the caller checked it is offered): strips decoded
// straight into the caller's buffer where a read takes a whole strip, else into the strip
// buffer and handed out from there. A strip that does not decode ends the page in error
// after the pixels before it; data that end early, or cannot be read, end the page there.
int32_t tiffPixels(public_imageread* pi, unsigned char* buffer, int32_t pixels) {
  tiffreader* d = dataOf(pi);
  PixelState& px = d->px;
  px.used = true;
  const auto page = static_cast<size_t>(d->currentpage);
  const file_page& pg = d->pages[page];
  const int samples = pg.initial.model == IMAGE_MODEL_RGB ? 3 : 1;
  TIFFIFD* ifd = d->ifdlist[page];
  const int n = d->numlist[page];
  Geometry g;
  const char* why = "";
  if (kmx::tiff::pageGeometry(ifd, n, &g, &why) != 0) return -1;
  const int64_t want = int64_t{std::max(pixels, 0)} * samples;
  int64_t done = 0;
  while (done < want) {
    if (px.have > 0) {
      const long k = static_cast<long>(std::min<int64_t>(want - done, px.have));
      std::memcpy(buffer + done, d->strip.data() + px.offset, static_cast<size_t>(k));
      px.offset += k;
      px.have -= k;
      done += k;
      continue;
    }
    if (px.failed != 0) return done > 0 ? static_cast<int32_t>(done / samples) : px.failed;
    if (px.strip < 1 || static_cast<uint64_t>(px.strip) > g.stripsPerPlane) break;
    const uint64_t first = uint64_t(px.strip - 1) * g.rps;
    const int64_t bytes = static_cast<int64_t>(std::min<uint64_t>(g.rps, g.length - first)) * g.rowbytes;
    const bool direct = want - done >= bytes;
    // A strip is decoded whole, here or in the caller's buffer: it is held to the limit of
    // held pixels.
    if (VelrHeldOk("tiffPixels", g.width,
                   static_cast<int64_t>(std::min<uint64_t>(g.rps, g.length - first))) != 0)
      return done > 0 ? static_cast<int32_t>(done / samples) : -2;
    if (!direct) {
      if (VelrAllocOk("tiffPixels", bytes) != 0) return done > 0 ? static_cast<int32_t>(done / samples) : -2;
      try {
        if (d->strip.size() < static_cast<size_t>(bytes)) d->strip.resize(static_cast<size_t>(bytes));
      } catch (const std::bad_alloc&) {
        return done > 0 ? static_cast<int32_t>(done / samples) : -2;
      }
    }
    Impretc st = 0;
    kmx::tiff::StripDamage damage;
    const long got = kmx::tiff::stripPixels(&st, d->file, ifd, n, px.strip,
                                            direct ? buffer + done : d->strip.data(), &damage);
    ++px.strip;
    if (got < 0) {
      if (st == TIFF_ST_INVALID) {
        px.failed = -1;
        continue;
      }
      px.strip = static_cast<long>(g.stripsPerPlane) + 1;  // the rest cannot be read: the page ends
      break;
    }
    // A strip whose data end early or do not decode: its intact rows, then the failure.
    if (damage.result != 0) {
      tellDamage(d, damage);
      px.failed = damage.result;
    }
    if (direct) {
      done += got;
    } else {
      px.offset = 0;
      px.have = got;
    }
  }
  return static_cast<int32_t>(done / samples);
}

// The name of a TIFF compression scheme this reader does not read, for its refusal.
std::string compressionName(long c) {
  switch (c) {
    case 7:
      return "new-style JPEG";
    case 8:
    case 32946:
      return "Deflate";
    case 34712:
      return "JPEG 2000";
    case 34887:
    case 34925:
      return "LZMA";
    case 50000:
      return "Zstandard";
    default:
      return std::to_string(c);
  }
}

// Why a directory the file layer refused (status from pageGeometry, field in why) is not
// read, in the words the conversion command prints.
std::string geometryRefusal(TIFFIFD* ifd, int n, const Geometry& g, const char* why) {
  const std::string field = why;
  if (field == "StripOffsets" && TIFF_findtag(324, ifd, n) != nullptr) return "tiled pages are not read";
  if (field == "BitsPerSample") return std::to_string(g.bps) + " bits per sample are not read";
  if (field == "SamplesPerPixel") return std::to_string(g.spp) + " samples per pixel are not read";
  if (field == "Predictor") return "Predictor " + std::to_string(g.predictor) + " is not read";
  if (field == "FillOrder")
    return "FillOrder " + std::to_string(g.fillorder) + " with LZW compression is not read";
  return field + " is missing or not read";
}

// Why a page the file layer describes is still not delivered; empty when it is.
std::string pageRefusal(const Geometry& g, const file_page& pg) {
  const long c = g.comp;
  if (c != 1 && c != 2 && c != 3 && c != 4 && c != 5 && c != 32773 && c != 34661)
    return compressionName(c) + " compression is not read";
  if ((c == 2 || c == 3 || c == 4 || c == 34661) && g.bps != 1)
    return std::to_string(g.bps) + " bits per sample are not read with compression " + std::to_string(c);
  if (c == 34661 && pg.decodeHere) return "JBIG data in more than one strip is not read";
  if (g.bps != 1 && g.bps != 2 && g.bps != 4 && g.bps != 8)
    return std::to_string(g.bps) + " bits per sample are not read";
  if (pg.initial.model == IMAGE_MODEL_RGB && !g.rgb) return "an RGB page needs 3 samples per pixel";
  return "";
}

image_page* position_tiff(public_imageread* pi, int32_t page) {
  tiffreader* d = dataOf(pi);
  if (page < 0 || static_cast<size_t>(page) >= d->pages.size()) return nullptr;
  file_page& pg = d->pages[static_cast<size_t>(page)];
  image_page& up = d->pi.userpage;
  up.type = static_cast<int16_t>(d->pi.image_code);
  up.subtype = pg.subtype;
  up.plane = 0;
  up.color = 1;
  up.length = pg.length;
  if (F_fseek(d->file, pg.fpos, 0) != 0) return nullptr;
  // A page whose strips cannot be read fails here, so that the caller sees an error
  // instead of an empty image.
  if (pg.JPEGIFormatLength == 0) {
    TIFFIFD* ifd = d->ifdlist[static_cast<size_t>(page)];
    const int n = d->numlist[static_cast<size_t>(page)];
    Geometry g;
    const char* why = "";
    const long rc = kmx::tiff::pageGeometry(ifd, n, &g, &why);
    try {
      const std::string refusal = rc != 0 ? geometryRefusal(ifd, n, g, why) : pageRefusal(g, pg);
      if (!refusal.empty()) {
        kmx::velloran::tellUser(8, "TIFF page %d: %s", page + 1, refusal.c_str());
        return nullptr;
      }
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  d->currentpage = page;
  d->cmapptr = 0;
  d->told = false;
  freePlanes(d);
  const int model = pg.initial.model;
  up.nplanes = static_cast<int16_t>(model == IMAGE_MODEL_BILEVEL ? 1 : model == IMAGE_MODEL_RGBLUT ? 2 : 3);
  if (pg.JPEGIFormatLength > 0) up.nplanes = 1;
  for (int p = 0; p < up.nplanes; ++p) up.initials[p] = pg.initial;
  if (model == IMAGE_MODEL_RGBLUT) {
    up.initials[1].format = IMAGE_COMPRESS_NONE;
    up.initials[1].width = 3;
    up.initials[1].height = 256;
    up.initials[1].bitsPerSample = 8;
  }
  return &up;
}

// Describes page i from its directory (in a file of fileBytes bytes); false when the open must
// fail.
bool describePage(tiffreader* d, TIFFIFD* ifd, int n, file_page& pg, int& cmapDivisor, int64_t fileBytes) {
  static const unsigned jpegTags[] = {512, 515, 517, 518, 519, 520, 521};
  for (unsigned t : jpegTags)
    if (TIFF_findtag(t, ifd, n) != nullptr) {
      Iutprintf(kMarker, 4, "JPEG format too complex.  Errors likely!\n");
      if (TIFF_findtag(513, ifd, n) == nullptr || TIFF_findtag(514, ifd, n) == nullptr) {
        Iutprintf(kMarker, 8, "Cannot handle non-interchange format JPEG.\n");
        return false;
      }
      break;
    }
  if (TIFFIFD* j = TIFF_findtag(34750, ifd, n)) {
    const long size = TIFF_tagsize(j);
    pg.jbig_header = size > 4 ? static_cast<unsigned char*>(j->val.p) : j->val.c;
    pg.jbig_header_len = size > 0 ? size : 0;
    Iutprintf(kMarker, 0, "Found JbigHeader (len=%ld).\n", pg.jbig_header_len);
  }
  usertag_value = nullptr;
  usertag_length = 0;
  if (usertag != -1) {
    if (TIFFIFD* u = TIFF_findtag(static_cast<unsigned>(usertag), ifd, n)) {
      if (u->type == TIFF_BYTE || u->type == TIFF_ASCII || u->type == TIFF_SBYTE ||
          u->type == TIFF_UNDEFINED) {
        usertag_length = static_cast<long>(u->length);
        usertag_value = u->length > 4 ? u->val.p : static_cast<void*>(u->val.c);
        Iutprintf(kMarker, 0, "Found usertag %d, length=%ld.\n", static_cast<int>(usertag), usertag_length);
      } else {
        Iutprintf(kMarker, 4, "Found usertag %d but can't handle non-ascii type (=%d).  Skipping it.\n",
                  static_cast<int>(usertag), static_cast<int>(u->type));
      }
    }
  }
  const TIFFIFD* w = TIFF_findtag(256, ifd, n);
  const TIFFIFD* l = TIFF_findtag(257, ifd, n);
  if (w == nullptr || l == nullptr) {
    Iutprintf(kMarker, 8, "Mandatory Width and/or Length field missing.\n");
    return false;
  }
  const uint32_t comp = TIFF_findtag(259, ifd, n) != nullptr ? fieldValue(TIFF_findtag(259, ifd, n), 0) : 1;
  const uint32_t g3 = TIFF_findtag(292, ifd, n) != nullptr ? fieldValue(TIFF_findtag(292, ifd, n), 0) : 0;
  int32_t format = IMAGE_COMPRESS_NONE;
  switch (comp) {
    case 2:
      format = IMAGE_COMPRESS_TIFF2;
      break;
    case 3:
      format = (g3 & 1) != 0 ? IMAGE_COMPRESS_GROUP32D4 : IMAGE_COMPRESS_GROUP31D;
      break;
    case 4:
      format = IMAGE_COMPRESS_GROUP4;
      break;
    case 5:
      format = IMAGE_COMPRESS_TIFF_LZW;
      break;
    case 6:
      format = IMAGE_COMPRESS_JPEG;
      break;
    case 32773:
      format = IMAGE_COMPRESS_PACKBITS;
      break;
    case 34661:
      format = IMAGE_COMPRESS_JBIG;
      break;
    default:
      format = IMAGE_COMPRESS_NONE;
      break;
  }
  image_transform& t = pg.initial;
  t.width = static_cast<int32_t>(std::min<uint32_t>(fieldValue(w, 0), INT32_MAX));
  t.height = static_cast<int32_t>(std::min<uint32_t>(fieldValue(l, 0), INT32_MAX));
  const TIFFIFD* b = TIFF_findtag(258, ifd, n);
  int bits = 1;
  if (b != nullptr) {
    bits = static_cast<int>(fieldValue(b, 0));
    if (b->length == 3)
      bits = fieldValue(b, 0) == 8 && fieldValue(b, 1) == 8 && fieldValue(b, 2) == 8 ? 8 : bits;
  }
  pg.storedBits = bits;
  if (const TIFFIFD* pc = TIFF_findtag(284, ifd, n)) pg.planar = fieldValue(pc, 0) == 2;
  const TIFFIFD* spp = TIFF_findtag(277, ifd, n);
  const uint32_t samples = spp != nullptr ? fieldValue(spp, 0) : 1;
  const TIFFIFD* ph = TIFF_findtag(262, ifd, n);
  // Without PhotometricInterpretation: 3 samples are RGB, 1-bit pages have ones black
  // (the facsimile convention), deeper grey pages rise with brightness.
  const uint32_t photo = ph != nullptr ? fieldValue(ph, 0) : samples == 3 ? 2 : bits == 1 ? 0 : 1;
  switch (photo) {
    case 1:
      t.model = IMAGE_MODEL_GRAY;
      t.photometric = 1;
      break;
    case 2:
      t.model = IMAGE_MODEL_RGB;
      t.photometric = 1;
      break;
    case 3:
      t.model = IMAGE_MODEL_RGBLUT;
      t.photometric = 1;
      break;
    default:
      t.model = IMAGE_MODEL_BILEVEL;
      t.photometric = 0;
      break;
  }
  if (comp == 6 && samples == 3) {
    t.model = IMAGE_MODEL_RGB;  // an embedded JPEG stream of colour samples (YCbCr as stored)
    t.photometric = 1;
  }
  // Strips and height through the file layer's rules, so that both agree.
  Geometry g;
  const char* why = "";
  const bool geomOk = kmx::tiff::pageGeometry(ifd, n, &g, &why) == 0;
  if (geomOk) {
    t.height = static_cast<int32_t>(std::min<uint32_t>(g.length, INT32_MAX));
    if (g.length != fieldValue(l, 0) && fieldValue(l, 0) != 0)
      Iutprintf(kMarker, 4, "RowsPerStrip(=%d) < ImageHeight(=%d). Using height=%d.\n",
                static_cast<int>(g.rps), static_cast<int>(fieldValue(l, 0)), static_cast<int>(g.length));
  }
  if (t.height < 1) t.height = 2300;
  t.bitsPerSample = static_cast<int16_t>(bits == 1 ? 1 : 8);
  pg.subtype = static_cast<int16_t>(comp);
  auto res = [&](unsigned tag) -> int16_t {
    const TIFFIFD* r = TIFF_findtag(tag, ifd, n);
    if (r == nullptr) return 200;
    const uint32_t den = kmx::tiff::rationalDenominator(r, 0);
    if (den == 0) return 200;  // no division by zero: taken as absent
    const uint32_t v = fieldValue(r, 0) / den;
    if (v <= 1) return 100;
    return static_cast<int16_t>(std::min<uint32_t>(v, 32767));
  };
  t.hres = res(282);
  t.vres = res(283);
  pg.length = static_cast<int32_t>(std::min<int64_t>((int64_t{t.width} + 7) / 8 * t.height, INT32_MAX));
  if (const TIFFIFD* cm = TIFF_findtag(320, ifd, n)) {
    uint32_t colors = cm->length / 3;
    if (colors > 256) {
      Iutprintf(kMarker, 4, "More colormap entries(%d) than Velloran can handle(256). Truncating colormap.\n",
                static_cast<int>(colors));
      colors = 256;
    }
    const uint32_t per = cm->length / 3;
    for (uint32_t c = 0; c < 3; ++c)
      for (uint32_t i = 0; i < colors; ++i)
        if (fieldValue(cm, c * per + i) >= 256) cmapDivisor = 256;
    if (cmapDivisor == 256) Iutprintf(kMarker, 0, "Scaling ColorMap entries down to 8 bits.\n");
    for (uint32_t c = 0; c < 3; ++c)
      for (uint32_t i = 0; i < colors; ++i)
        pg.colormap[3 * i + c] =
            static_cast<unsigned char>(std::min<uint32_t>(fieldValue(cm, c * per + i) / cmapDivisor, 255));
  }
  t.orient = ZERO_ROTATION;
  if (const TIFFIFD* o = TIFF_findtag(274, ifd, n)) {
    const uint32_t v = fieldValue(o, 0);
    if (v == 3) {
      t.orient = ONE_HUNDRED_EIGHTY;
    } else if (v != 1) {
      Iutprintf(kMarker, 4, "TIFF Orientation of %d not handled.  Using portrait.\n", static_cast<int>(v));
    }
  }
  if (TIFF_findtag(513, ifd, n) != nullptr && comp == 6) {
    pg.JPEGIFormatOffset = fieldValue(TIFF_findtag(513, ifd, n), 0);
    pg.JPEGIFormatLength =
        TIFF_findtag(514, ifd, n) != nullptr ? fieldValue(TIFF_findtag(514, ifd, n), 0) : 0;
  }
  // Handed over as stored only when the core decodes it to what the description says: one
  // strip of CCITT, LZW or JBIG data in bytes or bits, without differencing. A strip that
  // goes past the end of the file (cut short) is decoded here, where the row its data end at
  // is known and told; JBIG data, which nothing here decodes, are handed over as far as the
  // file holds them, and the page then fails.
  const bool oneStrip = geomOk && g.rps == g.length;
  const bool coreDecodes = comp == 2 || comp == 3 || comp == 4 || comp == 5 || comp == 34661;
  const bool whole = comp == 34661 || (geomOk && kmx::tiff::stripsInFile(g, fileBytes));
  pg.decodeHere =
      !(oneStrip && coreDecodes && whole && (g.bps == 1 || g.bps == 8) && !g.rgb && g.predictor != 2);
  if (comp == 6) pg.decodeHere = false;
  if (pg.decodeHere) {
    Iutprintf(kMarker, 0, "RPS = %d, IL = %d\n", static_cast<int>(g.rps), static_cast<int>(g.length));
    Iutprintf(kMarker, 0, "IMAGE_COMPRESS_NONE\n");
    format = IMAGE_COMPRESS_NONE;
  }
  t.format = format;
  (void)d;
  return true;
}

// A directory that could not be read because the file ends before it, inside it or in the
// values it points to (a colour map, the strip tables: a file cut short): the person converting
// is told, as an error for the first page (there is none), as a warning after it (the pages end
// there). Values are named by their tag: those the file ends in ("TIFF page 1: the file ends in
// its ColorMap (offset 3266)"), else the first it ends before; as the directory reads them,
// those of a private tag (32768 and up) may be cut.
void tellDirectoryCut(F_FILE* f, int swap, uint32_t offset, int64_t fileBytes, int page) {
  const char* where = nullptr;
  unsigned tag = 0;  // the tag whose values are cut, 0: the directory itself
  uint32_t at = offset;
  uint16_t entries = 0;
  if (int64_t{offset} + 2 > fileBytes) {
    where = "before";
  } else if (F_fseek(f, static_cast<long>(offset), 0) == 0 && TIFF_getshort(f, swap, 1, &entries) == 1) {
    if (int64_t{offset} + 2 + 12 * int64_t{entries} + 4 > fileBytes) where = "in";
    for (uint16_t i = 0; where == nullptr && i < entries; ++i) {
      TIFFIFD e{};
      uint32_t count = 0;
      uint32_t values = 0;
      if (TIFF_getshort(f, swap, 1, &e.tag) != 1 || TIFF_getshort(f, swap, 1, &e.type) != 1 ||
          TIFF_getlong(f, swap, 1, &count) != 1 || TIFF_getlong(f, swap, 1, &values) != 1)
        break;
      e.length = count;
      const long size = TIFF_tagsize(&e);
      if (size <= 4 || e.type > TIFF_SRATIONAL || e.tag >= 32768 || int64_t{values} + size <= fileBytes)
        continue;
      // The first values cut short, unless later ones hold the file's end.
      if (tag == 0 || values < fileBytes) {
        tag = e.tag;
        at = values;
      }
      if (values < fileBytes) break;
    }
    if (tag != 0) where = at < fileBytes ? "in" : "before";
  }
  if (where == nullptr) return;
  char what[48] = "its directory";
  if (tag != 0) {
    const char* name = TIFF_tagname(tag);
    if (std::strchr(name, ' ') != nullptr)
      std::snprintf(what, sizeof what, "its tag %u", tag);
    else
      std::snprintf(what, sizeof what, "its %s", name);
  }
  kmx::velloran::tellUser(page == 1 ? 8 : 4, "TIFF page %d: the file ends %s %s (offset %u)%s", page, where,
                          what, at, page == 1 ? "" : "; the pages end here");
}

}  // namespace

extern "C" KMX_API int peek_tiff(const image_table* /*row*/, const char* /*filename*/, F_FILE* f) noexcept {
  if (f == nullptr) return -1;
  unsigned char h[4];
  if (F_fread(h, 1, 4, f) != 4) return -1;
  if (h[0] == 'M' && h[1] == 'M' && h[2] == 0 && (h[3] == 42 || h[3] == 1)) return 0;
  if (h[0] == 'I' && h[1] == 'I' && (h[2] == 42 || h[2] == 1) && h[3] == 0) return 0;
  return -1;
}

extern "C" KMX_API public_imageread* index_tiff(const image_table* it, const char* filename) noexcept {
  if (it == nullptr || filename == nullptr) return nullptr;
  F_FILE* f = F_fopen(filename, "rb");
  if (f == nullptr) return nullptr;
  if (peek_tiff(it, filename, f) != 0) {
    F_fclose(f);
    return nullptr;
  }
  F_fseek(f, 0, 0);
  auto* d = new (std::nothrow) tiffreader{};
  if (d == nullptr) {
    Iutprintf(kMarker, 8, "%s: Out of memory!\n", filename);
    F_fclose(f);
    return nullptr;
  }
  IrdInitPublic(&d->pi, it);
  d->pi.fileread = tiffread;
  d->pi.filepos = position_tiff;
  d->pi.fileend = close_tiff;
  d->pi.maxplanes = 3;
  d->file = f;
  const size_t len = std::strlen(filename) + 1;
  d->pi.filename = static_cast<char*>(std::malloc(len));
  if (d->pi.filename != nullptr) std::memcpy(d->pi.filename, filename, len);

  Impretc st = 0;
  TIFF_gethdr(&st, f, &d->hdr, &d->swap);
  if (st != 0) {
    // Its first bytes are a TIFF file's (peek_tiff): the file ends before the directory's offset.
    if (st == TIFF_ST_FIRSTIFD) kmx::velloran::tellUser(8, "TIFF: the file ends in its header of 8 bytes.");
    close_tiff(&d->pi);
    return nullptr;
  }
  int cmapDivisor = 1;
  int64_t fileBytes = 0;
  if (F_fseek(f, 0, 2) == 0) fileBytes = std::max<long>(F_ftell(f), 0);
  uint32_t offset = d->hdr.ifdOffset;
  bool ok = true;
  try {
    std::vector<uint32_t> seen;  // directory offsets read, for a chain that loops back
    while (offset != 0) {
      if (std::find(seen.begin(), seen.end(), offset) != seen.end()) {
        kmx::velloran::tellUser(
            4, "TIFF page %d: the next directory (offset %u) was already read; the pages end here",
            static_cast<int>(d->pages.size()), offset);
        break;
      }
      seen.push_back(offset);
      if (d->pages.size() >= static_cast<size_t>(kMaxPages)) {
        Iutprintf(kMarker, 4, "Maximum of %d pages reached.\n", kMaxPages);
        break;
      }
      TIFFIFD* ifd = nullptr;
      int n = 0;
      uint32_t next = 0;
      st = 0;
      if (F_fseek(f, static_cast<long>(offset), 0) == 0) TIFF_getifd(&st, f, d->swap, &ifd, &n, &next);
      if (ifd == nullptr || st != 0) {
        Iutprintf(kMarker, 4, "Invalid TIFF IFD...skipping.\n");
        tellDirectoryCut(f, d->swap, offset, fileBytes, static_cast<int>(d->pages.size()) + 1);
        break;
      }
      d->ifdlist.push_back(ifd);
      d->numlist.push_back(n);
      d->pages.emplace_back();
      file_page& pg = d->pages.back();
      pg.fpos = F_ftell(f);
      if (!describePage(d, ifd, n, pg, cmapDivisor, fileBytes)) {
        ok = false;
        break;
      }
      offset = next;
    }
  } catch (...) {
    Iutprintf(kMarker, 8, "%s: Out of memory!\n", filename);
    ok = false;
  }
  if (!ok) {
    close_tiff(&d->pi);
    return nullptr;
  }
  d->pi.pagecount = static_cast<int32_t>(d->pages.size());
  d->currentpage = 0;
  return &d->pi;
}

namespace kmx::velloran {

PixelRead TiffPixelOffer(public_imageread* pi, int32_t samples) noexcept {
  if (pi == nullptr || pi->fileread != tiffread) return nullptr;
  tiffreader* d = dataOf(pi);
  if (d->currentpage < 0 || static_cast<size_t>(d->currentpage) >= d->pages.size()) return nullptr;
  const file_page& pg = d->pages[static_cast<size_t>(d->currentpage)];
  const int model = pg.initial.model;
  const bool rgb = model == IMAGE_MODEL_RGB && !pg.planar && samples == 3;
  const bool gray = model == IMAGE_MODEL_GRAY && samples == 1;
  if ((!rgb && !gray) || pg.storedBits != 8 || pg.initial.bitsPerSample != 8 || !pg.decodeHere ||
      pg.initial.format != IMAGE_COMPRESS_NONE || pg.JPEGIFormatLength > 0 || pg.jbig_header_len > 0)
    return nullptr;
  // Nothing of the page read yet, neither as planes nor as pixels.
  if (d->px.used) return nullptr;
  for (const PlaneState& p : d->ps)
    if (p.currentstrip != 1 || p.bytesinbuffer != 0 || !p.ahead.empty() || p.failed != 0) return nullptr;
  return tiffPixels;
}

int32_t TiffPixelRun(public_imageread* pi) noexcept {
  if (pi == nullptr || pi->fileread != tiffread) return 0;
  tiffreader* d = dataOf(pi);
  if (d->currentpage < 0 || static_cast<size_t>(d->currentpage) >= d->pages.size()) return 0;
  Geometry g;
  const char* why = "";
  const auto page = static_cast<size_t>(d->currentpage);
  if (kmx::tiff::pageGeometry(d->ifdlist[page], d->numlist[page], &g, &why) != 0) return 0;
  const uint64_t run = uint64_t{g.rps} * g.width;
  return run > 0 && run <= 0x7FFFFFFF ? static_cast<int32_t>(run) : 0;
}

}  // namespace kmx::velloran
