// crasread.cpp: the reader of compressed raster files (row "craster"): pages of a 4-byte
// little-endian header (width, height) and a list of plane blocks, each an 8-byte header
// (colour code, compression class and kind, length) and its data; plane -1 ends a page,
// a 0 x 0 page header or the end of the file ends the list.
//
// The whole file is scanned at open into a page table; plane data are read on demand,
// still compressed, and the core inserts the decoder for each block's compression. Every
// page slot keeps its own position, so the planes may be read in any interleaving.
//
// A page keeps at most kMaxBlocks plane blocks (further headers are skipped with a
// diagnostic); a page of one block delivers that block whatever its colour.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "cras_int.h"
#include "format_common_int.h"
#include "formats_int.h"
#include "image_limits.h"
#include "iutprintf_int.h"
#include "registry_int.h"
#include "velrfilt.h"

namespace {

using kmx::velloran::cras::kColours;

const module_marker kMarker = {__FILE__, "", __DATE__};

// The most plane blocks one page keeps.
constexpr size_t kMaxBlocks = 64;

struct craspl {
  int32_t format;  // compression code
  int64_t fpos;    // data position
  int64_t length;
  int16_t color;
};

struct rgbpl {
  int16_t craspln;  // index of the plane block, -1: none
  int16_t photo;
};

struct file_page {
  int16_t ncrasplanes;
  int16_t bps;
  int16_t subtype;
  int16_t hres;
  int16_t vres;
  int32_t width;
  int32_t height;
  rgbpl slots[6];
  std::vector<craspl> blocks;
};

struct filedata {
  public_imageread pi;
  F_FILE* file;
  int64_t fpos[6];
  int64_t lefttoread[6];
  int32_t storedFailure[6];  // an LZW block handed out as stored: its decoder's failure, 0: none
  bool checked[6];           // and whether it was decoded for it
  int currentplane;          // the slot the stream stands in, -1: none
  int32_t curpage;
  int planemap[6];
  std::vector<file_page> pages;
};

filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

// The on-file field layouts: offset and size of each field, little-endian.
const kmx::velloran::cras::FieldMove pagemoves[] = {{0, 2}, {2, 2}};
const kmx::velloran::cras::FieldMove planemoves[] = {{0, 2}, {2, 1}, {3, 1}, {4, 4}};

uint32_t fieldOf(const unsigned char* raw, const kmx::velloran::cras::FieldMove& m) {
  uint32_t v = 0;
  for (int i = m.size - 1; i >= 0; --i) v = (v << 8) | raw[m.offset + i];
  return v;
}

int64_t planeBytes(const file_page& p) {
  return p.bps == 1 ? (int64_t{p.width} + 7) / 8 * p.height : int64_t{p.width} * p.height;
}

// The file ends in page `page` (numbered from 1) at `at`, `where` ("in its header"): a file cut
// short. The person converting is told, as an error for the first page (there is none), as a
// warning after it (the pages end there).
void tellPageCut(size_t page, const char* where, long at) {
  kmx::velloran::tellUser(page == 1 ? 8 : 4, "CRASTER page %d: the file ends %s (offset %ld)%s",
                          static_cast<int>(page), where, at, page == 1 ? "" : "; the pages end here");
}

// Reads the plane headers of page `pg` (numbered `page`) from the stream's position: false
// when the file ends in one, or before the first (told).
bool readPlanes(filedata* d, file_page& pg, size_t page) {
  bool capped = false;
  for (;;) {
    unsigned char raw[8];
    const long here = F_ftell(d->file);
    if (const int got = F_fread(raw, 1, 8, d->file); got != 8) {
      Iutprintf(kMarker, 4, "Read of plane failed\n");
      // The file may end after a page's last block instead of its end mark.
      if (got == 0 && !pg.blocks.empty()) return true;
      tellPageCut(page, got > 0 ? "in a plane header" : "before its planes", here);
      return false;
    }
    const auto plane = static_cast<int16_t>(fieldOf(raw, planemoves[0]));
    if (plane == -1) return true;
    const auto cls = static_cast<int>(fieldOf(raw, planemoves[1]));
    const auto kind = static_cast<int>(fieldOf(raw, planemoves[2]));
    const int64_t len = fieldOf(raw, planemoves[3]);
    const int64_t at = F_ftell(d->file);
    if (at < 0) return true;
    int16_t bps = pg.bps;
    const int32_t format = kmx::velloran::cras::compressionOf(cls, kind, bps);
    if (pg.blocks.size() < kMaxBlocks) {
      const auto j = static_cast<int16_t>(pg.blocks.size());
      pg.blocks.push_back(craspl{format, at, len, plane});
      pg.bps = bps;
      if (plane >= 0 && plane <= 7) {
        for (int s : kColours[plane].slots)
          if (s >= 0) pg.slots[s] = rgbpl{j, kColours[plane].photo};
      } else {
        Iutprintf(kMarker, 8, "Invalid craster color plane (%d) found\n", static_cast<int>(plane));
      }
    } else if (!capped) {
      capped = true;
      Iutprintf(kMarker, 8, "More than %d planes in page %d: the rest are skipped\n",
                static_cast<int>(kMaxBlocks), static_cast<int>(d->pages.size()));
    }
    if (F_fseek(d->file, static_cast<long>(at + len), 0) != 0) return true;
  }
}

// The end of a plane block's data. An LZW block handed out as stored (no decoder stands above:
// a page copied into a compressed raster file) is decoded all the same, once, so that data whose
// end code comes before the plane's last row fail as they do decoded, with the same line,
// instead of being copied as a whole plane: its failure, else 0.
int32_t storedEnd(filedata* d, const file_page& pg, int slot, int32_t uplane) {
  const int16_t at = pg.slots[slot].craspln;
  if (at < 0 || d->checked[slot] || d->pi.topfilter[uplane] != 0) return d->storedFailure[slot];
  d->checked[slot] = true;
  const craspl& b = pg.blocks[static_cast<size_t>(at)];
  if (b.format != IMAGE_COMPRESS_LZW || VelrAllocOk("crasterread", b.length) != 0) return 0;
  std::vector<unsigned char> data;
  try {
    data.resize(static_cast<size_t>(b.length));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  d->currentplane = -1;
  if (F_fseek(d->file, static_cast<long>(b.fpos), 0) != 0 ||
      F_fread(data.data(), 1, static_cast<int>(b.length), d->file) != static_cast<int>(b.length))
    return 0;
  decodeflt_param p{};
  p.width = pg.width;
  p.height = pg.height;
  p.bitsPerSample = pg.bps;
  p.what = kmx::velloran::ReaderKeyword(&d->pi);
  d->storedFailure[slot] = VelrLzwCheck(data.data(), b.length, &p);
  return d->storedFailure[slot];
}

int32_t crasterread(public_imageread* pi, unsigned char* buf, int32_t cnt, int32_t uplane) {
  filedata* d = dataOf(pi);
  if (uplane < 0 || uplane >= 6 || d->curpage < 0 || cnt < 0) return 0;
  const file_page& pg = d->pages[static_cast<size_t>(d->curpage)];
  const int slot = d->planemap[uplane];
  if (slot < 0) return 0;
  const int32_t want = static_cast<int32_t>(std::min<int64_t>(cnt, d->lefttoread[slot]));
  const bool zeros = pg.subtype == 99 || pg.slots[slot].craspln < 0;
  int32_t got = 0;
  if (want > 0) {
    if (zeros) {
      std::memset(buf, 0, static_cast<size_t>(want));
      got = want;
    } else {
      if (d->currentplane != slot && F_fseek(d->file, static_cast<long>(d->fpos[slot]), 0) != 0) {
        d->currentplane = -1;
        return 0;
      }
      d->currentplane = slot;
      got = std::max(F_fread(buf, 1, want, d->file), 0);
      d->fpos[slot] += got;
      // The file ends inside the block (it is cut short): the bytes it holds, then -8.
      if (got == 0) return -8;
    }
    d->lefttoread[slot] -= got;
  } else if (!zeros && d->lefttoread[slot] == 0) {
    return storedEnd(d, pg, slot, uplane);
  }
  if (got < cnt)
    Iutprintf(kMarker, 4, "Returning %d bytes not %d for plane %d\n", static_cast<int>(got),
              static_cast<int>(cnt), static_cast<int>(uplane));
  return got;
}

image_page* position_craster(public_imageread* pi, int32_t page) {
  filedata* d = dataOf(pi);
  if (page < 0 || page >= static_cast<int32_t>(d->pages.size())) return nullptr;
  const file_page& pg = d->pages[static_cast<size_t>(page)];
  image_page& up = d->pi.userpage;
  up.type = static_cast<int16_t>(d->pi.image_code);
  up.subtype = pg.subtype;
  up.plane = 0;
  up.color = 1;
  up.length = 0;
  const size_t nb = pg.blocks.size();
  int32_t model = IMAGE_MODEL_GRAY;
  if (nb < 2) {
    up.nplanes = 1;
    d->planemap[0] = 3;
  } else if (nb <= 3) {
    model = IMAGE_MODEL_RGB;
    up.nplanes = 3;
    for (int p = 0; p < 3; ++p) d->planemap[p] = p;
  } else {
    model = IMAGE_MODEL_CMYK;
    up.nplanes = 6;
    for (int p = 0; p < 6; ++p) d->planemap[p] = p;
  }
  for (int p = up.nplanes; p < 6; ++p) d->planemap[p] = -1;
  const rgbpl* slots = pg.slots;
  for (int p = 0; p < up.nplanes; ++p) {
    const int s = d->planemap[p];
    const bool has = slots[s].craspln >= 0;
    image_transform& t = up.initials[p];
    t.model = model;
    t.bitsPerSample = pg.bps;
    t.hres = pg.hres;
    t.vres = pg.vres;
    t.photometric = has ? slots[s].photo : static_cast<int16_t>(model == IMAGE_MODEL_RGB ? 1 : 0);
    t.width = pg.width;
    t.height = pg.height;
    t.orient = 0;
    d->storedFailure[s] = 0;
    d->checked[s] = false;
    if (has) {
      const craspl& b = pg.blocks[static_cast<size_t>(slots[s].craspln)];
      t.format = b.format;
      d->fpos[s] = b.fpos;
      d->lefttoread[s] = b.length;
    } else {
      t.format = IMAGE_COMPRESS_NONE;
      d->fpos[s] = 0;
      d->lefttoread[s] = planeBytes(pg);
    }
  }
  d->curpage = page;
  d->currentplane = -1;
  if (pg.subtype != 99) {
    const int s = d->planemap[0];
    if (F_fseek(d->file, static_cast<long>(d->fpos[s]), 0) != 0) return nullptr;
    d->currentplane = s;
  }
  return &up;
}

int32_t close_craster(public_imageread* pi) { return kmx::velloran::CloseReader<filedata>(pi); }

// Resolution of a page, inferred from its size.
void resolutionOf(int32_t w, int32_t h, int16_t& hres, int16_t& vres) {
  int16_t r = 200;
  if (w >= 2016 && w <= 2040 && h == 2640) {
    r = 240;
  } else if (w == 1728) {
    hres = 203;
    vres = h < 1200 ? 98 : 196;
    return;
  } else if (w >= 2301 && w <= 2599 && h >= 3000 && h <= 3399) {
    r = 300;
  } else if (w > 2550 || h >= 3301) {
    r = 400;
  } else if (w > 1728 || h > 2200) {
    r = 300;
  } else if (w > 850) {
    r = 200;
  } else if (h < 1101) {
    r = 100;
  }
  hres = vres = r;
}

}  // namespace

void kmx::velloran::cras::resolution(int32_t w, int32_t h, int16_t& hres, int16_t& vres) {
  resolutionOf(w, h, hres, vres);
}

extern "C" KMX_API public_imageread* index_craster(const image_table* it, const char* filename) noexcept {
  if (it == nullptr || filename == nullptr) return nullptr;
  auto* d = kmx::velloran::NewReader<filedata>(it, filename);
  if (d == nullptr) {
    Iutprintf(kMarker, 12, "Out of Memory\n");
    return nullptr;
  }
  d->pi.fileread = crasterread;
  d->pi.filepos = position_craster;
  d->pi.fileend = close_craster;
  d->curpage = -1;
  d->currentplane = -1;
  d->pi.filename = kmx::velloran::CopyName(filename);  // freed by IrdFreePublic
  if (d->pi.filename == nullptr) {
    Iutprintf(kMarker, 12, "Out of Memory\n");
    close_craster(&d->pi);
    return nullptr;
  }
  int32_t maxplanes = 1;
  for (;;) {
    unsigned char raw[4];
    const long here = F_ftell(d->file);
    if (const int got = F_fread(raw, 1, 4, d->file); got != 4) {
      if (got > 0) tellPageCut(d->pages.size() + 1, "in its header", here);
      break;
    }
    const auto w = static_cast<int32_t>(fieldOf(raw, pagemoves[0]));
    const auto h = static_cast<int32_t>(fieldOf(raw, pagemoves[1]));
    if (w == 0 && h == 0) break;
    file_page pg{};
    pg.bps = 1;
    pg.width = w;
    pg.height = h;
    resolutionOf(w, h, pg.hres, pg.vres);
    for (auto& s : pg.slots) s = rgbpl{-1, 0};
    Iutprintf(kMarker, 0, "Page=%d width=%d height = %d\n", static_cast<int>(d->pages.size()) + 1,
              static_cast<int>(w), static_cast<int>(h));
    if (!readPlanes(d, pg, d->pages.size() + 1)) break;
    const size_t nb = pg.blocks.size();
    pg.ncrasplanes = static_cast<int16_t>(nb);
    pg.subtype = nb == 0 ? 99 : nb == 1 ? 1 : 2;
    // A page of one block delivers that block, whatever its colour.
    if (nb == 1) {
      const int16_t c = pg.blocks[0].color;
      pg.slots[3] = rgbpl{0, c >= 0 && c <= 7 ? kColours[c].photo : int16_t{0}};
    }
    if (VelrAllocOk("index_craster", static_cast<int64_t>((d->pages.size() + 1) * sizeof(file_page))) != 0)
      break;
    maxplanes = std::max(maxplanes, nb < 2 ? 1 : nb <= 3 ? 3 : 6);
    d->pages.push_back(std::move(pg));
  }
  d->pi.pagecount = static_cast<int32_t>(d->pages.size());
  d->pi.maxplanes = maxplanes;
  return &d->pi;
}
