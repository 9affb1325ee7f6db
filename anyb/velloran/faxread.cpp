// faxread.cpp: the readers of headerless CCITT files (rows "g3" and "g4").
//
// A raw Group 3 file is one page of one-dimensional Group 3 data with fax-machine
// geometry: 1728 pixels at 203 dpi, the height counted from the end-of-line codes, the
// vertical resolution 196 dpi for a page of more than 1100 lines, else 98. The height is
// the rows of data between the end-of-line codes: the code that opens the page and the
// six of the closing return-to-control signal add none. A page whose first row does not
// decode (a bit-reversed file read in the normal fill order) fails when it is read.
//
// A raw Group 4 file is one page of Group 4 data; its geometry comes from a text file
// beside it: the image's name with its extension replaced by ".size" (else ".siz"),
// holding width, height and the horizontal and vertical resolutions in dots per inch.
//
// Both readers deliver the coded bytes as they are; the read pipeline decodes them.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "faxcount_int.h"
#include "format_common_int.h"
#include "formats_int.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

// At most this many bytes are scanned for end-of-line codes.
constexpr long kMaxCountBytes = 10000000;

struct sizeinfo {
  int32_t xsize;
  int32_t ysize;
  int16_t hres;
  int16_t vres;
};

struct faxdata {
  public_imageread pi;
  F_FILE* file;
};

struct g4data {
  public_imageread pi;
  sizeinfo sinfo;
  F_FILE* file;
};

char* copyName(const char* filename) {
  const size_t n = std::strlen(filename) + 1;
  auto* s = static_cast<char*>(std::malloc(n));
  if (s != nullptr) std::memcpy(s, filename, n);
  return s;
}

int32_t rasterread_fax(public_imageread* pi, unsigned char* buffer, int32_t count, int32_t plane) {
  auto* d = reinterpret_cast<faxdata*>(pi);
  if (plane != 0 || count <= 0) return 0;
  const int got = F_fread(buffer, 1, count, d->file);
  return got < 0 ? 0 : got;
}

int32_t rasterread_g4(public_imageread* pi, unsigned char* buffer, int32_t count, int32_t plane) {
  auto* d = reinterpret_cast<g4data*>(pi);
  if (plane != 0 || count <= 0) return 0;
  const int got = F_fread(buffer, 1, count, d->file);
  return got < 0 ? 0 : got;
}

void bilevelPlane(image_page& up, int16_t type, int32_t format, int32_t width, int32_t height, int16_t hres,
                  int16_t vres) {
  up.type = type;
  up.subtype = 1;
  up.plane = 0;
  up.color = 1;
  up.nplanes = 1;
  up.length = 0;
  image_transform& t = up.initials[0];
  t.model = IMAGE_MODEL_BILEVEL;
  t.format = format;
  t.bitsPerSample = 1;
  t.width = width;
  t.height = height;
  t.hres = hres;
  t.vres = vres;
  t.photometric = 0;
  t.orient = ZERO_ROTATION;
}

// position_file: describes the one page of a raw Group 3 file.
image_page* position_file(public_imageread* pi, int32_t /*page*/) {
  auto* d = reinterpret_cast<faxdata*>(pi);
  if (F_fseek(d->file, 0, 0) != 0) return nullptr;
  kmx::velloran::FaxLineCounter counter;
  unsigned char buf[8192];
  long scanned = 0;
  while (scanned < kMaxCountBytes) {
    const int want = static_cast<int>(std::min<long>(sizeof buf, kMaxCountBytes - scanned));
    const int got = F_fread(buf, 1, want, d->file);
    if (got <= 0) break;
    counter.feed(buf, got);
    scanned += got;
    if (got < want) break;
  }
  const int32_t height = static_cast<int32_t>(std::min<long>(counter.codedRows(), 0x7FFFFFFF));
  bilevelPlane(d->pi.userpage, static_cast<int16_t>(d->pi.image_code), IMAGE_COMPRESS_GROUP31D, 1728, height,
               203, static_cast<int16_t>(height > 1100 ? 196 : 98));
  if (F_fseek(d->file, 0, 0) != 0) return nullptr;
  return &d->pi.userpage;
}

int32_t close_fax(public_imageread* pi) {
  auto* d = reinterpret_cast<faxdata*>(pi);
  IrdFreePublic(pi);
  if (d->file != nullptr) F_fclose(d->file);
  delete d;
  return 0;
}

image_page* position_g4(public_imageread* pi, int32_t /*page*/) {
  auto* d = reinterpret_cast<g4data*>(pi);
  bilevelPlane(d->pi.userpage, static_cast<int16_t>(d->pi.image_code), IMAGE_COMPRESS_GROUP4, d->sinfo.xsize,
               d->sinfo.ysize, d->sinfo.hres, d->sinfo.vres);
  if (F_fseek(d->file, 0, 0) != 0) return nullptr;
  return &d->pi.userpage;
}

int32_t close_g4(public_imageread* pi) {
  auto* d = reinterpret_cast<g4data*>(pi);
  IrdFreePublic(pi);
  if (d->file != nullptr) F_fclose(d->file);
  delete d;
  return 0;
}

// One unsigned decimal integer after white space; false when there is none (or it does not fit).
bool readInt(F_FILE* f, long& value) {
  int c = F_fgetc(f);
  while (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') c = F_fgetc(f);
  // Sizes and resolutions are never negative: a sign is a syntax error.
  if (c < '0' || c > '9') return false;
  long v = 0;
  while (c >= '0' && c <= '9') {
    if (v > 100000000L) return false;
    v = v * 10 + (c - '0');
    c = F_fgetc(f);
  }
  value = v;
  return true;
}

// GetImageSize: reads the size file of a Group 4 image; false when there is none. The
// extension is looked for in the last component of the name only.
bool GetImageSize(const char* filename, sizeinfo& si) {
  si = sizeinfo{};
  const std::string name(filename);
  const size_t slash = name.find_last_of('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot <= start) return false;
  const std::string base = name.substr(0, dot);
  F_FILE* f = F_fopen((base + ".size").c_str(), "r");
  if (f == nullptr) f = F_fopen((base + ".siz").c_str(), "r");
  if (f == nullptr) return false;
  long v[4] = {0, 0, 0, 0};
  int n = 0;
  while (n < 4 && readInt(f, v[n])) ++n;
  F_fclose(f);
  if (n < 2) Iutprintf(kMarker, 8, "Syntax error in .size file (%s)\n", filename);
  if (n < 4) v[3] = v[2];
  // Fields out of range are kept out of the description: the core refuses the page.
  si.xsize = static_cast<int32_t>(v[0]);
  si.ysize = static_cast<int32_t>(v[1]);
  si.hres = static_cast<int16_t>(v[2] > 0 && v[2] <= 32767 ? v[2] : 0);
  si.vres = static_cast<int16_t>(v[3] > 0 && v[3] <= 32767 ? v[3] : 0);
  return true;
}

}  // namespace

// index_faxfile (init_workarea): a raw Group 3 file, one page.
extern "C" KMX_API public_imageread* index_faxfile(const image_table* it, const char* filename) noexcept {
  if (it == nullptr || filename == nullptr) return nullptr;
  auto* d = kmx::velloran::NewReader<faxdata>(it, filename);
  if (d == nullptr) return nullptr;
  d->pi.fileread = rasterread_fax;
  d->pi.filepos = position_file;
  d->pi.fileend = close_fax;
  d->pi.pagecount = 1;
  d->pi.filename = copyName(filename);
  if (d->pi.filename == nullptr) {
    close_fax(&d->pi);
    return nullptr;
  }
  return &d->pi;
}

// index_g4file: a raw Group 4 file with its size file, one page.
extern "C" KMX_API public_imageread* index_g4file(const image_table* it, const char* filename) noexcept {
  if (it == nullptr || filename == nullptr) return nullptr;
  F_FILE* f = F_fopen(filename, "rb");
  if (f == nullptr) {
    Iutprintf(kMarker, 8, "fopen(%s) failed.  Errno=%d\n", filename, errno);
    return nullptr;
  }
  auto* d = new (std::nothrow) g4data{};
  if (d == nullptr) {
    F_fclose(f);
    Iutprintf(kMarker, 8, "Out of memory\n");
    return nullptr;
  }
  IrdInitPublic(&d->pi, it);
  d->file = f;
  d->pi.fileread = rasterread_g4;
  d->pi.filepos = position_g4;
  d->pi.fileend = close_g4;
  d->pi.filename = copyName(filename);
  if (d->pi.filename == nullptr || !GetImageSize(filename, d->sinfo)) {
    close_g4(&d->pi);
    return nullptr;
  }
  if (d->sinfo.hres == 0) d->sinfo.hres = 100;
  if (d->sinfo.vres == 0) d->sinfo.vres = 100;
  d->pi.pagecount = 1;
  return &d->pi;
}
