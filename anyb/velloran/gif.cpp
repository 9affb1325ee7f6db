// gif.cpp: the reader and writer of GIF files (row "gif").
//
// The reader parses the header, the colour tables and the extension blocks up to the
// first image descriptor and hands the stored image data, undecoded, to the core, whose
// GIF LZW decode filter expands it (and undoes interlacing): a page is an RGB LUT page of
// the index plane and the colour map. The writer writes the header, the colour table, an
// optional transparency block and the image descriptor, then copies the bytes the core's
// GIF LZW encode filter produces.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "format_common_int.h"
#include "formats_int.h"
#include "image_limits.h"
#include "iutprintf_int.h"
#include "registry_int.h"
#include "velrfilt.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

constexpr const char* kGif87a = "GIF87a";
constexpr const char* kGif89a = "GIF89a";

// The map of a file without colour tables: 16 colours repeated.
constexpr unsigned char kDefaultMap[16][3] = {
    {0, 0, 0},       {0, 0, 128},     {0, 128, 0},     {0, 128, 128},   {128, 0, 0},     {128, 0, 128},
    {128, 128, 0},   {200, 200, 200}, {100, 100, 100}, {100, 100, 255}, {100, 255, 100}, {100, 255, 255},
    {255, 100, 100}, {255, 100, 255}, {255, 255, 100}, {255, 255, 255}};

uint16_t SW_BITS_16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

struct filedata {
  public_imageread pi;
  F_FILE* file;
  unsigned char colormap[256 * 3];
  uint16_t image_width;
  uint16_t image_height;
  int32_t bits_per_pixel;
  std::vector<unsigned char> buffer;  // the stored image data: code size, sub-blocks, terminator
  size_t bptr;
  size_t cmapptr;
  long datapos;  // stream position of the image data
  bool first_read;
  bool cut;  // the data ended before its block terminator
  // Data handed out as stored that do not decode to the whole picture: the failure the
  // decoder meets in them, given once they are delivered (0: none), and whether they were
  // decoded for it.
  int32_t storedFailure;
  bool checked;
  bool interlaced;
};

filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

bool readExact(F_FILE* f, unsigned char* to, int n) { return F_fread(to, 1, n, f) == n; }

// Skips the data sub-blocks whose first size byte is `first`; the data bytes skipped (0 for
// none), -1 when the stream ends first.
long GifGetSubblocks(int first, F_FILE* f) {
  long total = 0;
  int size = first;
  while (size != 0) {
    unsigned char b;
    if (F_fseek(f, size - 1, 1) != 0 || !readExact(f, &b, 1)) return -1;  // the block's last byte
    total += size;
    if (!readExact(f, &b, 1)) return -1;
    size = b;
  }
  return total;
}

bool readTable(F_FILE* f, unsigned char* map, int bits) { return readExact(f, map, 3 * (1 << bits)); }

// The file ends before the image data: the person converting is told so; false.
bool endsInHeader() {
  kmx::velloran::tellUser(8, "GIF: the file ends before its image data.");
  return false;
}

bool read_gifhead(filedata* d) {
  F_FILE* f = d->file;
  unsigned char h[13];
  if (!kmx::velloran::ReadHeader(f, h, 13, "GIF", "GIF") || std::memcmp(h, "GIF", 3) != 0) return false;
  bool haveTable = false;
  if (h[10] & 0x80) {
    d->bits_per_pixel = (h[10] & 7) + 1;
    if (!readTable(f, d->colormap, d->bits_per_pixel)) return endsInHeader();
    haveTable = true;
  }
  for (;;) {
    unsigned char b;
    if (!readExact(f, &b, 1)) return endsInHeader();
    if (b == 0x2C) break;
    if (b != 0x21) return false;
    unsigned char label;
    if (!readExact(f, &label, 1)) return endsInHeader();
    unsigned char ext[6];
    switch (label) {
      case 0xF9:
        Iutprintf(kMarker, 4, "Skipping graphics control block\n");
        if (!readExact(f, ext, 6)) return endsInHeader();
        break;
      case 0x01:
      case 0xFF:
        // The header block (12 bytes of text grid, 11 of application name and code) is
        // skipped by its own size byte, like the data sub-blocks after it.
        Iutprintf(kMarker, 0, label == 0x01 ? "Skipping plain text block\n" : "Skipping application block\n");
        if (!readExact(f, ext, 1) || GifGetSubblocks(ext[0], f) < 0) return endsInHeader();
        break;
      case 0xFE:
        Iutprintf(kMarker, 0, "Skipping comment block\n");
        if (!readExact(f, ext, 1) || GifGetSubblocks(ext[0], f) < 0) return endsInHeader();
        break;
      default:
        Iutprintf(kMarker, 8, "Unknown control extension label (%x)\n", label);
        return false;
    }
  }
  unsigned char desc[9];
  if (!readExact(f, desc, 9)) return endsInHeader();
  d->image_width = SW_BITS_16(desc + 4);
  d->image_height = SW_BITS_16(desc + 6);
  d->interlaced = (desc[8] & 0x40) != 0;
  if (desc[8] & 0x80) {
    d->bits_per_pixel = (desc[8] & 7) + 1;
    if (!readTable(f, d->colormap, d->bits_per_pixel)) return endsInHeader();
    haveTable = true;
  }
  if (!haveTable) {
    d->bits_per_pixel = 8;
    for (int i = 0; i < 256; ++i) std::memcpy(d->colormap + 3 * i, kDefaultMap[i % 16], 3);
  }
  d->datapos = F_ftell(f);
  // The image data begin with their code size: a file that ends before it holds none.
  unsigned char codeSize = 0;
  if (d->datapos >= 0 && !readExact(f, &codeSize, 1)) return endsInHeader();
  return d->datapos >= 0;
}

image_page* position_gif(public_imageread* pi, int32_t /*page*/) {
  filedata* d = dataOf(pi);
  image_page& up = d->pi.userpage;
  up.type = static_cast<int16_t>(d->pi.image_code);
  up.subtype = 1;
  up.color = 1;
  up.plane = 0;
  up.nplanes = 2;
  const image_transform data{IMAGE_MODEL_RGBLUT,
                             d->interlaced ? IMAGE_COMPRESS_GIF_INTERLACED_LZW : IMAGE_COMPRESS_GIFLZW,
                             8,
                             d->image_width,
                             d->image_height,
                             100,
                             100,
                             1,
                             ZERO_ROTATION};
  up.initials[0] = data;
  up.initials[1] = data;
  up.initials[1].format = IMAGE_COMPRESS_NONE;
  up.initials[1].width = 3;
  up.initials[1].height = 1 << d->bits_per_pixel;
  d->bptr = 0;
  d->cmapptr = 0;
  return &up;
}

// Reads the image data: the code size byte and the sub-blocks up to their terminator,
// bounded by the allocation limit; -8 when the file ends first (a file cut short).
int32_t readData(filedata* d) {
  F_FILE* f = d->file;
  if (F_fseek(f, d->datapos, 0) != 0) return 0;
  unsigned char b;
  if (!readExact(f, &b, 1)) return -8;
  d->buffer.push_back(b);
  for (;;) {
    if (!readExact(f, &b, 1)) return -8;  // the file ends before the block terminator
    d->buffer.push_back(b);
    if (b == 0) break;
    const size_t at = d->buffer.size();
    if (VelrAllocOk("index_giffile", static_cast<int64_t>(at) + b) != 0) return -2;
    d->buffer.resize(at + b);
    const int got = std::max(0, F_fread(d->buffer.data() + at, 1, b, f));
    if (got < b) {
      d->buffer.resize(at + static_cast<size_t>(got));
      return -8;  // the file ends inside a sub-block
    }
  }
  return 0;
}

int32_t rasterread_gif(public_imageread* pi, unsigned char* buffer, int32_t cnt, int32_t plane) {
  filedata* d = dataOf(pi);
  if (plane == 0) {
    if (d->first_read) {
      d->first_read = false;
      try {
        const int32_t rc = readData(d);
        if (rc == -8)
          d->cut = true;  // what the file holds is delivered, then -8
        else if (rc != 0)
          return rc;
      } catch (const std::bad_alloc&) {
        return -2;
      }
    }
    const auto n = static_cast<int32_t>(
        std::min<size_t>(static_cast<size_t>(std::max(cnt, 0)), d->buffer.size() - d->bptr));
    if (n > 0) std::memcpy(buffer, d->buffer.data() + d->bptr, static_cast<size_t>(n));
    d->bptr += static_cast<size_t>(n);
    if (n > 0) return n;
    if (d->cut) return -8;
    // Handed out as stored (no decoder stands above: a GIF copied into a GIF), the data are
    // decoded all the same once they are delivered, so that data whose end code, or terminator,
    // comes before the picture's last pixel fail as they do decoded, with the same line, instead
    // of being copied as a whole picture.
    if (d->pi.topfilter[0] == 0 && !d->checked) {
      d->checked = true;
      decodeflt_param p{};
      p.width = d->image_width;
      p.height = d->image_height;
      p.bitsPerSample = 8;
      p.is_gif = 1;
      p.is_interlaced = d->interlaced ? 1 : 0;
      p.what = kmx::velloran::ReaderKeyword(&d->pi);
      d->storedFailure = VelrLzwCheck(d->buffer.data(), static_cast<int64_t>(d->buffer.size()), &p);
    }
    return d->storedFailure;
  }
  if (plane == 1) {
    const size_t total = 3u << d->bits_per_pixel;
    const auto n =
        static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(std::max(cnt, 0)), total - d->cmapptr));
    std::memcpy(buffer, d->colormap + d->cmapptr, static_cast<size_t>(n));
    d->cmapptr += static_cast<size_t>(n);
    return n;
  }
  return 0;
}

int32_t close_gif(public_imageread* pi) {
  filedata* d = dataOf(pi);
  IrdFreePublic(pi);
  if (d->file != nullptr) F_fclose(d->file);
  delete d;
  return 0;
}

// ---- writer -------------------------------------------------------------------------------

struct gifdata {
  public_imagewrite pw;
  image_page newpage;
  int32_t model;
  int32_t width;
  int32_t height;
  unsigned char pal[256 * 3];
  int32_t num_colors;
};

gifdata* wdataOf(public_imagewrite* pw) { return reinterpret_cast<gifdata*>(pw); }

int BitsToEncode(int colors) {
  for (int n = 1; n <= 7; ++n)
    if (colors <= (1 << n)) return n;
  return 8;
}

// The transparency setting: -1 when unset, else the index (0 for a bad value).
int transparency() {
  const char* name = "VELLORAN_GIF_TRANSPARENCY";
  const char* v = std::getenv(name);
  if (v == nullptr) return -1;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (end == v || *end != '\0' || n < 0 || n > 255) {
    Iutprintf(kMarker, 0, "%s=%s is not a valid color index (0->255).  Defaulting to %d.\n", name, v, 0);
    return 0;
  }
  return static_cast<int>(n);
}

int32_t GifOpen(gifdata* g, int codelength) {
  if (codelength < 1 || codelength > 8) {
    Iutprintf(kMarker, 8, "Codelength of %d not supported.  Using 8.\n", codelength);
    codelength = 8;
  }
  const int transparent = transparency();
  unsigned char h[6 + 7 + 768 + 8 + 10];
  int n = 0;
  auto put = [&](int v) { h[n++] = static_cast<unsigned char>(v); };
  auto le16 = [&](int v) {
    put(v & 0xFF);
    put((v >> 8) & 0xFF);
  };
  std::memcpy(h, transparent >= 0 ? kGif89a : kGif87a, 6);
  n = 6;
  le16(g->width);
  le16(g->height);
  put(0xF0 + (codelength - 1));
  put(0);
  put(0);
  const int tableBytes = 3 * (1 << codelength);
  std::memcpy(h + n, g->pal, static_cast<size_t>(tableBytes));
  n += tableBytes;
  if (transparent >= 0) {
    const unsigned char gce[8] = {0x21, 0xF9, 4, 1, 0, 0, static_cast<unsigned char>(transparent), 0};
    std::memcpy(h + n, gce, sizeof gce);
    n += 8;
  }
  put(0x2C);
  le16(0);
  le16(0);
  le16(g->width);
  le16(g->height);
  put(codelength - 1);
  return F_fwrite(h, 1, n, g->pw.file) == n ? 0 : -5;
}

int32_t gif_imgfilewr(public_imagewrite* pw, public_imageread* pi, int32_t page) {
  gifdata* g = wdataOf(pw);
  if (pw->pagecount > 0) {
    Iutprintf(kMarker, 4, "Gif is a single page format\n");
    return 0;
  }
  image_transform t = pw->wrwant;
  IrdReplaceTransform(pi, &t);
  image_page* pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;
  const int32_t initialModel = pg->initial.model;
  const int16_t initialBits = pg->initial.bitsPerSample;
  g->model = initialModel == IMAGE_MODEL_BILEVEL || initialModel == IMAGE_MODEL_GRAY ? 0 : IMAGE_MODEL_RGBLUT;
  const int16_t wantedBits = pw->wrwant.bitsPerSample;
  t.model = g->model;
  t.format = IMAGE_COMPRESS_GIFLZW;
  t.bitsPerSample = 8;
  t.photometric = static_cast<int16_t>(g->model == 0 ? 0 : pw->wrwant.photometric);
  IrdReplaceTransform(pi, &t);
  pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;
  g->newpage = *pg;
  const bool oneBit = wantedBits == 1 || initialBits == 1;
  if (g->model == 0) {
    if (oneBit) {
      const unsigned char two[6] = {255, 255, 255, 0, 0, 0};
      std::memcpy(g->pal, two, 6);
      g->num_colors = 2;
    } else {
      for (int i = 0; i < 256; ++i) std::memset(g->pal + 3 * i, 255 - i, 3);
      g->num_colors = 256;
    }
  } else {
    if (IrdSetPlane(pi, 1) == nullptr) {
      Iutprintf(kMarker, 0, "IrdSetPlane failed.\n");
      return -6;
    }
    std::memset(g->pal, 0, sizeof g->pal);
    const int32_t got = IrdRead(pi, g->pal, 768);
    if (got < 0) return got;
    g->num_colors = got / 3;
    if (g->num_colors != 256)
      Iutprintf(kMarker, 4, "Read %d palette colors.  Usually expect 256\n", g->num_colors);
  }
  if ((g->model == IMAGE_MODEL_RGBLUT && g->num_colors == 2) || (g->model == 0 && initialBits == 1))
    Iutprintf(kMarker, 0, "Creating 1bit GIF.\n");
  else if (g->model == 0 && wantedBits == 1)
    Iutprintf(kMarker, 4, "Truncating grayscale to bilevel.\n");
  else if (wantedBits == 1 && g->num_colors != 2)
    Iutprintf(kMarker, 4, "Unable to comply with bps=1 request (not implemented).\n");
  if (IrdSetPlane(pi, 0) == nullptr) {
    Iutprintf(kMarker, 8, "IrdSetPlane failed.\n");
    return -6;
  }
  const int codelength = BitsToEncode(g->num_colors);
  glb_init_bps = std::max(2, codelength) + 1;
  g->width = g->newpage.final.width;
  g->height = g->newpage.final.height;
  if (g->width < 1 || g->width > 0xFFFF || g->height < 1 || g->height > 0xFFFF) {
    glb_init_bps = 9;
    return -6;
  }
  auto* buf = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(g->width)));
  if (buf == nullptr) {
    Iutprintf(kMarker, 8, "Not enough memory\n");
    glb_init_bps = 9;
    return -1;
  }
  int32_t got = IrdRead(pi, buf, g->width);
  if (got < 0) {
    std::free(buf);
    return got;
  }
  if (got == 0)
    Iutprintf(kMarker, 8, "Compressor failed to return more than one byte. File will be corrupted.\n");
  int32_t rc = GifOpen(g, codelength);
  while (rc == 0 && got > 0) {
    if (F_fwrite(buf, 1, got, pw->file) != got) {
      rc = -5;
      break;
    }
    got = IrdRead(pi, buf, got);
  }
  std::free(buf);
  if (rc != 0) return rc;
  pw->pagecount++;
  return got < 0 ? got : 0;
}

int32_t gif_imgclose(public_imagewrite* pw) {
  IwrFreePublic(pw);
  delete wdataOf(pw);
  return 0;
}

}  // namespace

extern "C" KMX_API int peek_gif(const image_table* /*row*/, const char* /*filename*/, F_FILE* f) noexcept {
  if (f == nullptr) return -1;
  unsigned char h[6];
  if (F_fread(h, 1, 6, f) != 6) return -1;
  return std::memcmp(h, kGif87a, 6) == 0 || std::memcmp(h, kGif89a, 6) == 0 ? 0 : -1;
}

extern "C" KMX_API public_imageread* index_giffile(const image_table* it, const char* filename) noexcept {
  if (it == nullptr || filename == nullptr) return nullptr;
  F_FILE* f = F_fopen(filename, "rb");
  if (f == nullptr) return nullptr;
  if (peek_gif(it, filename, f) != 0 || F_fseek(f, 0, 0) != 0) {
    F_fclose(f);
    return nullptr;
  }
  auto* d = new (std::nothrow) filedata{};
  if (d == nullptr) {
    F_fclose(f);
    return nullptr;
  }
  IrdInitPublic(&d->pi, it);
  d->pi.fileread = rasterread_gif;
  d->pi.filepos = position_gif;
  d->pi.fileend = close_gif;
  d->pi.maxplanes = 3;
  d->file = f;
  d->first_read = true;
  d->cut = false;
  d->pi.filename = kmx::velloran::CopyName(filename);  // freed by IrdFreePublic
  // The image is decoded whole: it is held to the limit of held pixels too.
  if (d->pi.filename == nullptr || !read_gifhead(d) ||
      VelrPlaneOk("index_giffile", d->image_width, d->image_height, 1) != 0 ||
      VelrHeldOk("index_giffile", d->image_width, d->image_height) != 0) {
    close_gif(&d->pi);
    return nullptr;
  }
  d->pi.pagecount = 1;
  return &d->pi;
}

extern "C" KMX_API public_imagewrite* wrimg_initgif(const image_table* it, F_FILE* f,
                                                    const char* filename) noexcept {
  if (it == nullptr || (f == nullptr && filename == nullptr)) return nullptr;
  F_FILE* opened = nullptr;
  if (f == nullptr) {
    opened = F_fopen(filename, "wb");
    if (opened == nullptr) return nullptr;
    f = opened;
  }
  auto* g = new (std::nothrow) gifdata{};
  if (g == nullptr) {
    if (opened != nullptr) F_fclose(opened);
    return nullptr;
  }
  IwrInitPublic(&g->pw, it);
  g->pw.fromfilewr = gif_imgfilewr;
  g->pw.fileend = gif_imgclose;
  g->pw.file = f;
  if (opened != nullptr) {
    const size_t n = std::strlen(filename) + 1;
    g->pw.filename = static_cast<char*>(std::malloc(n));  // the head closes the stream it names
    if (g->pw.filename == nullptr) {
      F_fclose(opened);
      delete g;
      return nullptr;
    }
    std::memcpy(g->pw.filename, filename, n);
  }
  return &g->pw;
}
