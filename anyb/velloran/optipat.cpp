// optipat.cpp: patent directories: a directory of single-page TIFF files p0001.tif,
// p0002.tif ... opened as one multi-page image (`index_optipfile`), and `FileCount`, which
// counts a directory's entries. Both are exported; the registry row "optipat" has no reader.
//
// The open counts the directory's entries and probes downwards from that count for the
// highest page file that opens; every page from 1 to it is one sub-file, opened with the
// reader its name selects when the page is positioned (one open at a time), as a control
// file's pages are. Page file names are built as they are, with no text buffers of fixed
// size and no statement parsing, so directory names with blanks or leading dots work.

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "formats_int.h"
#include "image_limits.h"
#include "imgread_int.h"
#include "registry_int.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

struct Subfile {
  std::string filename;
  int32_t image_type;
  public_imageread* ird;
};

struct optidata {
  public_imageread pi;
  std::vector<Subfile> subfiles;  // page j - 1 is sub-file j - 1, its page 0
  int32_t current_page;
  Subfile* current_sip;
};

optidata* dataOf(public_imageread* pi) { return reinterpret_cast<optidata*>(pi); }

std::string pageFileName(const char* dir, int32_t page) {
  char num[32];
  std::snprintf(num, sizeof num, "/p%.4d.tif", static_cast<int>(page));
  return std::string(dir) + num;
}

image_page* opti_position(public_imageread* pi, int32_t page) {
  optidata* d = dataOf(pi);
  if (page < 0 || static_cast<size_t>(page) >= d->subfiles.size()) return nullptr;
  Subfile* sip = &d->subfiles[page];
  if (d->current_sip != nullptr && d->current_sip != sip && d->current_sip->ird != nullptr) {
    IrdClose(d->current_sip->ird);
    d->current_sip->ird = nullptr;
  }
  d->current_sip = nullptr;
  if (sip->ird == nullptr) sip->ird = IrdOpen(sip->filename.c_str(), sip->image_type);
  if (sip->ird == nullptr) {
    Iutprintf(kMarker, 8, "IrdOpen failed for subfile %s.\n", sip->filename.c_str());
    return nullptr;
  }
  d->current_page = page;
  d->current_sip = sip;
  image_page* sub = IrdPosition(sip->ird, 0);
  if (sub == nullptr) return nullptr;
  image_page& up = d->pi.userpage;
  up = *sub;
  up.type = static_cast<int16_t>(d->pi.image_code);
  up.subtype = 1;
  up.plane = 0;
  up.color = 1;
  up.initial.model = -99;  // the planes are described in initials
  return &up;
}

int32_t opti_read(public_imageread* pi, unsigned char* buffer, int32_t cnt, int32_t plane) {
  optidata* d = dataOf(pi);
  if (d->current_sip == nullptr || d->current_sip->ird == nullptr) return 0;
  if (IrdSetPlane(d->current_sip->ird, plane) == nullptr) return 0;
  return IrdRead(d->current_sip->ird, buffer, cnt);
}

int32_t opti_close(public_imageread* pi) {
  optidata* d = dataOf(pi);
  IrdFreePublic(pi);
  for (Subfile& s : d->subfiles)
    if (s.ird != nullptr) IrdClose(s.ird);
  delete d;
  return 0;
}

}  // namespace

extern "C" KMX_API long FileCount(const char* dirname, long include_dots) noexcept {
  if (dirname == nullptr) return 0;
  DIR* dir = opendir(dirname);
  if (dir == nullptr) {
    Iutprintf(kMarker, 8, "%s: FindFirstFile() returned error\n", "FileCount");
    return 0;
  }
  // The listing yields "." and ".." first, then the other entries in readdir order: the
  // first entry counts whatever its name, later ones unless they start with a dot.
  Iutprintf(kMarker, 0, "Found filename=%s\n", ".");
  Iutprintf(kMarker, 0, "Found filename=%s\n", "..");
  long count = include_dots == 1 ? 2 : 1;
  while (const dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    Iutprintf(kMarker, 0, "Found filename=%s\n", e->d_name);
    if (e->d_name[0] != '.' || include_dots == 1) ++count;
  }
  if (closedir(dir) != 0) Iutprintf(kMarker, 8, "%s: FindClose() returned error\n", "FileCount");
  return count;
}

extern "C" KMX_API public_imageread* index_optipfile(const image_table* it, const char* dirname) noexcept {
  if (dirname == nullptr) return nullptr;
  long n = FileCount(dirname, 0);
  for (; n > 0; --n) {
    F_FILE* f = F_fopen(pageFileName(dirname, static_cast<int32_t>(n)).c_str(), "rb");
    if (f != nullptr) {
      F_fclose(f);
      break;
    }
  }
  if (n <= 0) return nullptr;
  if (VelrAllocOk("index_optipfile", int64_t{n} * int64_t{sizeof(Subfile)}) != 0) return nullptr;
  auto* d = new (std::nothrow) optidata{};
  if (d == nullptr) return nullptr;
  // The row is the caller's; without one the reader speaks as the registry's "optipat".
  const image_table* row = it;
  for (const image_table* r = kmx::velloran::registryRows(); row == nullptr && r->image_type_long != nullptr;
       ++r)
    if (std::strcmp(r->image_type_long, "optipat") == 0) row = r;
  if (row == nullptr) {
    delete d;
    return nullptr;
  }
  IrdInitPublic(&d->pi, row);
  d->pi.fileread = opti_read;
  d->pi.filepos = opti_position;
  d->pi.fileend = opti_close;
  const size_t len = std::strlen(dirname) + 1;
  d->pi.filename = static_cast<char*>(std::malloc(len));  // freed by IrdFreePublic
  if (d->pi.filename == nullptr) {
    opti_close(&d->pi);
    return nullptr;
  }
  std::memcpy(d->pi.filename, dirname, len);
  try {
    d->subfiles.reserve(static_cast<size_t>(n));
    for (long j = 1; j <= n; ++j) {
      const std::string name = pageFileName(dirname, static_cast<int32_t>(j));
      const int32_t type = IrdTypeIndex(name.c_str(), nullptr);
      d->subfiles.push_back(Subfile{name, type >= 0 ? type : -4, nullptr});
    }
  } catch (const std::bad_alloc&) {
    Iutprintf(kMarker, 8, "%s: Out of memory.\n", "SetupForOptipat");
    opti_close(&d->pi);
    return nullptr;
  }
  d->pi.maxplanes = 1;
  d->pi.pagecount = static_cast<int32_t>(n);
  d->current_page = -1;
  d->current_sip = nullptr;
  // Reached directly, not through IrdOpen: the base filters are installed here.
  IrdCompleteOpen(&d->pi);
  return &d->pi;
}
