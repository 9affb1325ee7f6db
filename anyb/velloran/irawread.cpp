// irawread.cpp: the reader of interleaved raw RGB files (row "iraw"): red, green, blue
// bytes per pixel, top row first, no header; the size comes from the side file
// ROOT.size ("%hd %hd") or, without it, from VELLORAN_WIDTH and VELLORAN_HEIGHT. Without
// either the possible sizes are listed and the file is refused.
//
// Every plane delivers exactly width x height samples, read by their offsets, so the
// planes may be read in any order.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "format_common_int.h"
#include "formats_int.h"
#include "sidefile_int.h"
#include "image_limits.h"
#include "iraw.h"
#include "sidefile_int.h"

namespace {

// The marker that each diagnostic of this reader passes to Iutprintf.
const module_marker kMarker = {__FILE__, "", __DATE__};

// pi must stay the first member, because dataOf reinterpret_casts the public_imageread* that
// callers hold back into this record.
struct filedata {
  public_imageread pi;
  F_FILE* file;
  int64_t fpos[3];  // per plane, samples delivered
  long currentplane;
  long width;
  long height;
  std::vector<unsigned char> chunk;
};

filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

// Seeks to the end (whence 2) and takes the offset as the size, then rewinds to 0; returns -1 when
// the first seek fails.
long get_file_size(F_FILE* fp) {
  if (F_fseek(fp, 0, 2) != 0) return -1;
  const long size = F_ftell(fp);
  F_fseek(fp, 0, 0);
  return size;
}

// A size from a decimal text: false unless it is a whole number.
bool sizeOf(const char* text, long& v) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  v = std::strtol(text, &end, 10);
  return end != text && *end == '\0';
}

// Sample k of plane p is at byte 3k+p, so each chunk seeks to the plane's first wanted sample and
// reads 3*want-2 bytes, ending on its last wanted sample. Example: plane 1, fpos 0, want 2 seeks
// to byte 1 and reads 4 bytes, taking chunk[0] and chunk[3] (file bytes 1 and 4).
int32_t rasterread_iraw(public_imageread* pi, unsigned char* buf, int32_t cnt, int32_t plane) {
  filedata* d = dataOf(pi);
  // Any plane outside 0..2 delivers nothing.
  if (plane < 0 || plane > 2) return 0;
  d->currentplane = plane;
  const int64_t total = int64_t{d->width} * d->height;
  int32_t out = 0;
  while (out < cnt && d->fpos[plane] < total) {
    // At most 4096 pixels a pass, so the chunk buffer stays at most 3*4096-2 bytes.
    const int64_t want = std::min<int64_t>({int64_t{cnt} - out, total - d->fpos[plane], 4096});
    const size_t bytes = static_cast<size_t>(3 * want - 2);
    if (d->chunk.size() < bytes) d->chunk.resize(bytes);
    if (F_fseek(d->file, static_cast<long>(3 * d->fpos[plane] + plane), 0) != 0) break;
    const int got = F_fread(d->chunk.data(), 1, static_cast<int>(bytes), d->file);
    // Counts the samples actually read. A short read of 4 bytes gives (4+2)/3 = 2, because
    // chunk[3] is present; 3 bytes give 1.
    const int64_t whole = got <= 0 ? 0 : (got + 2) / 3;
    for (int64_t i = 0; i < whole; ++i) buf[out + i] = d->chunk[static_cast<size_t>(3 * i)];
    out += static_cast<int32_t>(whole);
    d->fpos[plane] += whole;
    // A short read (end of file) ends the call, and the caller gets fewer than cnt samples.
    if (whole < want) break;
  }
  return out;
}

// There is one page, so the page number is ignored; the stream is rewound, and a failed seek
// yields no page.
image_page* position_iraw(public_imageread* pi, int32_t /*page*/) {
  filedata* d = dataOf(pi);
  image_page& up = d->pi.userpage;
  up.type = static_cast<int16_t>(d->pi.image_code);
  up.subtype = 1;
  up.plane = 0;
  up.color = 1;
  up.length = 0;
  up.nplanes = 3;
  kmx::velloran::InitPagePlanes(up, IMAGE_MODEL_RGB, d->width, d->height, d->fpos);
  d->currentplane = 0;
  if (F_fseek(d->file, 0, 0) != 0) return nullptr;
  return &up;
}

int32_t close_iraw(public_imageread* pi) { return kmx::velloran::CloseReader<filedata>(pi); }

}  // namespace

std::string IrawRoot(const std::string& name) {
  const std::string::size_type dot = kmx::velloran::extensionDot(name);
  return dot == std::string::npos ? name : name.substr(0, dot);
}

extern "C" KMX_API void possible_sizes(long size, const char* suf) noexcept {
  Iutprintf(kMarker, 8, "No .size file found for %s.  Possible images sizes are:\n",
            suf != nullptr ? suf : "");
  // A zero size lists no pairs; so does the -1 from get_file_size, because -1/3 is 0.
  if (size <= 0) return;
  // The two loops correct rounding in sqrt so that n = floor(sqrt(size)). For size 12, n is 3;
  // there is no square, and the pairs "6 by 2" and "12 by 1" are printed.
  long n = static_cast<long>(std::sqrt(static_cast<double>(size)));
  while (n * n > size) --n;
  while ((n + 1) * (n + 1) <= size) ++n;
  if (n * n == size) Iutprintf(kMarker, 8, "     %5d by %5d\n", static_cast<int>(n), static_cast<int>(n));
  for (long m = n - 1; m >= 1; --m)
    if (size % m == 0)
      Iutprintf(kMarker, 8, "     %5d by %5d   or   %5d by %5d\n", static_cast<int>(size / m),
                static_cast<int>(m), static_cast<int>(m), static_cast<int>(size / m));
}

extern "C" KMX_API public_imageread* index_irawfile(const image_table* it, const char* filename) noexcept {
  if (it == nullptr || filename == nullptr) return nullptr;
  auto* d = kmx::velloran::NewReader<filedata>(it, filename);
  if (d == nullptr) return nullptr;
  F_FILE* f = d->file;
  d->pi.fileread = rasterread_iraw;
  d->pi.filepos = position_iraw;
  d->pi.fileend = close_iraw;
  d->pi.maxplanes = 3;
  d->pi.pagecount = 1;
  d->pi.filename = kmx::velloran::CopyName(filename);  // freed by IrdFreePublic
  if (d->pi.filename == nullptr) {
    close_iraw(&d->pi);
    return nullptr;
  }
  const long fileSize = get_file_size(f);
  // For example, "pic.rgb" gives the side file "pic.size".
  const std::string sizeName = IrawRoot(filename) + ".size";
  long w = 0;
  long h = 0;
  F_FILE* sf = F_fopen(sizeName.c_str(), "r");
  if (sf != nullptr) {
    char line[128] = {};
    short sw = 0;
    short sh = 0;
    // If the line does not parse as two shorts, w and h stay 0 and go to VelrPlaneOk as they are.
    if (F_fgets(line, sizeof line, sf) != nullptr && std::sscanf(line, "%hd %hd", &sw, &sh) == 2) {
      w = sw;
      h = sh;
    }
    F_fclose(sf);
  } else if (!sizeOf(std::getenv("VELLORAN_WIDTH"), w) || !sizeOf(std::getenv("VELLORAN_HEIGHT"), h)) {
    Iutprintf(kMarker, 8, "Unable to find %s\n", sizeName.c_str());
    // The file size over 3 is the pixel count, since each pixel takes three bytes.
    possible_sizes(fileSize / 3, filename);
    close_iraw(&d->pi);
    return nullptr;
  }
  if (VelrPlaneOk("index_irawfile", w, h, 3) != 0) {
    close_iraw(&d->pi);
    return nullptr;
  }
  // The size is stored only after VelrPlaneOk accepts it for three planes.
  d->width = w;
  d->height = h;
  return &d->pi;
}
