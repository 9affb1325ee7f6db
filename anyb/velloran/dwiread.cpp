// dwiread.cpp: the reader of document image files (row "dwimage").
//
// A little-endian container of bilevel pages: "DWIMAGE" and a NUL, a 16-bit page count,
// one 32-bit offset per page, and at each offset a 12-byte page header (coding, two
// resolutions, width, height, orientation) followed by the page's Group 3
// one-dimensional or Group 4 data, which runs to the next page's offset (the last page's
// to the end of the file). The core's decode filter expands the data. A page whose header
// the file ends before or in (a file cut short) is refused at its positioning, the person
// converting told where.

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "format_common_int.h"
#include "formats_int.h"
#include "image_limits.h"
#include "iutprintf_int.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

constexpr long kLastPageEnd = 0x7FFFFFFF;

struct dwiheader_S {
  char magic[8];
  int16_t pagecount;
};

struct dwipageheader_S {
  uint16_t comp;
  uint16_t hres;
  uint16_t vres;
  uint16_t width;
  uint16_t height;
  uint16_t orientation;
};

const int32_t dwi_comp_table[2] = {IMAGE_COMPRESS_GROUP31D, IMAGE_COMPRESS_GROUP4};
const int32_t dwi_orient_table[4] = {ZERO_ROTATION, RIGHT_NINETY, ONE_HUNDRED_EIGHTY, LEFT_NINETY};

struct file_page {
  long pagepos;
  long pageend;
  dwipageheader_S dwip;
  int hasbeenread;
};

struct filedata {
  public_imageread pi;
  F_FILE* file;
  int32_t pagecount;
  std::vector<file_page> pages;
  int32_t currentpage;
  int atdatastart;
  long pagebytesleft;
};

filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Reads and checks the header of page n, or seeks to the data of a page already read.
bool init_page(filedata* d, int32_t n) {
  file_page& p = d->pages[static_cast<size_t>(n)];
  if (p.hasbeenread != 0) {
    if (F_fseek(d->file, p.pagepos + 12, 0) != 0) {
      Iutprintf(kMarker, 8, "Seek to %ld failed\n", p.pagepos + 12);
      return false;
    }
    return true;
  }
  if (F_fseek(d->file, p.pagepos, 0) != 0) {
    Iutprintf(kMarker, 8, "Seek to %ld failed\n", p.pagepos);
    return false;
  }
  unsigned char h[12];
  const int got = F_fread(h, 1, 12, d->file);
  if (got != 12) {
    // A file cut short before or inside the header: the person converting is told where.
    kmx::velloran::tellUser(8, "DWIMAGE page %d: the file ends %s its header (offset %ld)",
                            static_cast<int>(n) + 1, got > 0 ? "in" : "before", p.pagepos);
    return false;
  }
  dwipageheader_S ph{le16(h), le16(h + 2), le16(h + 4), le16(h + 6), le16(h + 8), le16(h + 10)};
  if (ph.comp > 1) {
    Iutprintf(kMarker, 8, "Invalid compression type %d\n", ph.comp);
    return false;
  }
  if (ph.orientation > 3) {
    Iutprintf(kMarker, 8, "Invalid orientation %d\n", ph.orientation);
    return false;
  }
  if (VelrPlaneOk("position_dwi", ph.width, ph.height, 1) != 0) return false;
  p.dwip = ph;
  p.hasbeenread = 1;
  return true;
}

image_page* position_dwi(public_imageread* pi, int32_t page) {
  filedata* d = dataOf(pi);
  if (page < 0 || page >= d->pagecount) return nullptr;
  if (page != d->currentpage || d->atdatastart == 0) {
    d->currentpage = -1;
    if (!init_page(d, page)) return nullptr;
    d->currentpage = page;
    d->atdatastart = 1;
  }
  const dwipageheader_S& ph = d->pages[static_cast<size_t>(page)].dwip;
  image_page& up = d->pi.userpage;
  up.type = static_cast<int16_t>(d->pi.image_code);
  up.subtype = 1;
  up.color = 1;
  up.nplanes = 1;
  up.plane = 0;
  up.length = 0;
  up.initial = image_transform{IMAGE_MODEL_BILEVEL,
                               dwi_comp_table[ph.comp],
                               1,
                               ph.width,
                               ph.height,
                               static_cast<int16_t>(ph.hres),
                               static_cast<int16_t>(ph.vres),
                               0,
                               dwi_orient_table[ph.orientation]};
  return &up;
}

int32_t rasterread_dwi(public_imageread* pi, unsigned char* buffer, int32_t count, int32_t plane) {
  filedata* d = dataOf(pi);
  if (plane != 0) {
    Iutprintf(kMarker, 8, "Denied request for color data\n");
    return -1;
  }
  if (d->currentpage < 0) return 0;
  if (d->atdatastart != 0) {
    // A page whose end lies before its data start delivers nothing.
    const long at = F_ftell(d->file);
    const long end = d->pages[static_cast<size_t>(d->currentpage)].pageend;
    d->pagebytesleft = at >= 0 && end > at ? end - at : 0;
    d->atdatastart = 0;
  }
  if (count > d->pagebytesleft) count = static_cast<int32_t>(d->pagebytesleft);
  if (count <= 0) return 0;
  const int got = F_fread(buffer, 1, count, d->file);
  if (got < 0) return got;
  // The file ends before the next page's data start (it is cut short): the bytes it holds,
  // then -8. The last page's data run to the end of the file.
  if (got == 0 && d->pages[static_cast<size_t>(d->currentpage)].pageend != kLastPageEnd) return -8;
  d->pagebytesleft -= got;
  return got;
}

int32_t close_dwi(public_imageread* pi) {
  filedata* d = dataOf(pi);
  if (d->file != nullptr) F_fclose(d->file);
  IrdFreePublic(pi);
  delete d;
  return 0;
}

// The file's header and page table: false when it is not a document image file.
bool init_file(filedata* d) {
  unsigned char h[10];
  if (F_fread(h, 1, 10, d->file) != 10) return false;
  if (std::memcmp(h, "DWIMAGE\0", 8) != 0) {
    Iutprintf(kMarker, 8, "Not a Dataware file!\n");
    return false;
  }
  const auto count = static_cast<int16_t>(le16(h + 8));
  if (count < 1) {
    Iutprintf(kMarker, 8, "Page count %d refused.\n", count);
    return false;
  }
  try {
    d->pages.assign(static_cast<size_t>(count), file_page{});  // init_fps
  } catch (...) {
    Iutprintf(kMarker, 8, "Out of memory\n");
    Iutprintf(kMarker, 8, "Out of memory\n");
    return false;
  }
  for (int16_t i = 0; i < count; ++i) {
    unsigned char o[4];
    if (F_fread(o, 1, 4, d->file) != 4) return false;
    const uint32_t at = le32(o);
    d->pages[static_cast<size_t>(i)].pagepos = at > 0x7FFFFFFFu ? kLastPageEnd : static_cast<long>(at);
  }
  for (int16_t i = 0; i < count; ++i)
    d->pages[static_cast<size_t>(i)].pageend =
        i + 1 < count ? d->pages[static_cast<size_t>(i) + 1].pagepos : kLastPageEnd;
  d->pagecount = count;
  return true;
}

}  // namespace

extern "C" KMX_API int peek_dwi(const image_table*, const char*, F_FILE* f) noexcept {
  if (f == nullptr) return -1;
  char magic[7];
  const int got = F_fread(magic, 1, 7, f);
  // A file shorter than the magic is no document image file.
  if (got != 7) return -1;
  return std::memcmp(magic, "DWIMAGE", 7) == 0 ? 0 : 7;
}

extern "C" KMX_API public_imageread* index_dwifile(const image_table* it, const char* filename) noexcept {
  if (it == nullptr || filename == nullptr) return nullptr;
  F_FILE* f = F_fopen(filename, "rb");
  if (f == nullptr) return nullptr;
  if (peek_dwi(it, filename, f) != 0) {
    F_fclose(f);
    return nullptr;
  }
  F_clearerr(f);
  if (F_fseek(f, 0, 0) != 0) {
    F_fclose(f);
    return nullptr;
  }
  filedata* d = nullptr;
  try {
    d = new filedata{};
  } catch (...) {
    F_fclose(f);
    return nullptr;
  }
  IrdInitPublic(&d->pi, it);
  d->file = f;
  d->currentpage = -1;
  d->pi.fileread = rasterread_dwi;
  d->pi.filepos = position_dwi;
  d->pi.fileend = close_dwi;
  d->pi.filename = kmx::velloran::CopyName(filename);  // freed by IrdFreePublic
  if (d->pi.filename == nullptr || !init_file(d)) {
    close_dwi(&d->pi);
    return nullptr;
  }
  d->pi.pagecount = d->pagecount;
  d->pi.maxplanes = 1;
  return &d->pi;
}
