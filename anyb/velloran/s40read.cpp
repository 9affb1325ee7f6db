// s40read.cpp: the reader of St.40 standard image files, reached through the exported
// `index_s40file` and `peek_s40` (the "s40" row names neither). Each page is a 256-byte
// header of text fields with the magic "IM2" and the page's Group 4 data, which the core
// decodes.
//
// The headers are kept in file order from the first slot whatever their page numbers
// say, and at least one slot is kept whatever the page total says. The end of a page's
// data reads as 0, the end of a plane.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "format_common_int.h"
#include "formats_int.h"
#include "imgread_int.h"
#include "s40.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

// Each char array is one byte longer than what is copied into it (2, 8 and 3 bytes). Zeroing the
// header leaves a terminator, so they read as C strings. ImageStartOffset is the file position
// just after the 256-byte header.
struct s40_header {
  char Country[3];
  char PatentNumber[9];
  long PageNumber;
  long TotalPages;
  char PeekValue[4];
  long ImageHeight;
  long ImageWidth;
  long LengthOfImageData;
  long ImageStartOffset;
};

// ph holds the headers in file order. current_page indexes ph, and data_index counts the bytes of
// that page's data already delivered.
struct s40filedata {
  public_imageread pi;
  F_FILE* filep;
  std::vector<s40_header> ph;
  long current_page;
  long data_index;
};

s40filedata* dataOf(public_imageread* pi) { return reinterpret_cast<s40filedata*>(pi); }

// Spaces are skipped anywhere in the field, and any other non-digit makes the whole field 0: " 12
// " gives 12, "1a2 " gives 0.
long decimal(const unsigned char* p, int n) {
  long v = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] == ' ') continue;
    if (p[i] < '0' || p[i] > '9') return 0;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

int ReadS40Header(s40_header* hdr, F_FILE* filep) {
  unsigned char raw[256];
  const int got = F_fread(raw, 1, 256, filep);
  if (got != 256) {
    Iutprintf(kMarker, 4, "%s: Short file.  Expected %d and got %d bytes.\n", "ReadS40Header", 256,
              std::max(got, 0));
    return -1;
  }
  *hdr = s40_header{};
  std::memcpy(hdr->Country, raw + 9, 2);
  std::memcpy(hdr->PatentNumber, raw + 13, 8);
  std::memcpy(hdr->PeekValue, raw + 184, 3);
  // A wrong magic is only logged; the header is still taken.
  if (std::strcmp(hdr->PeekValue, "IM2") != 0)
    Iutprintf(kMarker, 4, "%s: Expected magic number %s but found %s.\n", "ReadS40Header", "IM2",
              hdr->PeekValue);
  hdr->PageNumber = decimal(raw + 21, 4);
  hdr->TotalPages = decimal(raw + 80, 4);
  hdr->ImageHeight = decimal(raw + 197, 4);
  hdr->ImageWidth = decimal(raw + 201, 4);
  // Bytes 252 to 255 hold the length low byte first: 0x10 0x27 0x00 0x00 gives 10000.
  hdr->LengthOfImageData = static_cast<long>(raw[252] | (uint32_t{raw[253]} << 8) |
                                             (uint32_t{raw[254]} << 16) | (uint32_t{raw[255]} << 24));
  hdr->ImageStartOffset = F_ftell(filep);
  // Skipping the data leaves the stream at the next page's header, which the indexing loop depends
  // on.
  if (F_fseek(filep, hdr->ImageStartOffset + hdr->LengthOfImageData, 0) != 0) return -1;
  return 0;
}

int32_t s40read_s40(public_imageread* pi, unsigned char* buf, int32_t cnt, int32_t plane) {
  s40filedata* d = dataOf(pi);
  // A plane other than 0, or no positioned page, reads as the end of the plane.
  if (plane != 0 || d->current_page < 0 || d->current_page >= static_cast<long>(d->ph.size())) return 0;
  const s40_header& h = d->ph[static_cast<size_t>(d->current_page)];
  const long left = h.LengthOfImageData - d->data_index;
  const auto want = static_cast<int32_t>(std::min<long>(cnt, left));
  if (want <= 0) return 0;
  // The first read after positioning seeks to the data start, because indexing or another page
  // moved the stream. Later reads go on from where the last stopped. With 5000 bytes and cnt 4096
  // the reads give 4096, then 904, then 0.
  if (d->data_index == 0 && F_fseek(d->filep, h.ImageStartOffset, 0) != 0) {
    Iutprintf(kMarker, 8, "%s: Seek failed for .\n", "s40read_s40");
    return -1;
  }
  const int got = F_fread(buf, 1, want, d->filep);
  // A failed or empty read also returns 0, ending the plane.
  if (got <= 0) return 0;
  d->data_index += got;
  return got;
}

image_page* position_s40(public_imageread* pi, int32_t page) {
  s40filedata* d = dataOf(pi);
  if (page < 0 || page >= static_cast<int32_t>(d->ph.size())) return nullptr;
  const s40_header& h = d->ph[static_cast<size_t>(page)];
  image_page& up = d->pi.userpage;
  up.type = static_cast<int16_t>(d->pi.image_code);
  up.subtype = 1;
  up.plane = 0;
  up.color = 1;
  up.length = 0;
  up.nplanes = 1;
  up.initial = image_transform{IMAGE_MODEL_BILEVEL,
                               IMAGE_COMPRESS_GROUP4,
                               1,
                               static_cast<int32_t>(h.ImageWidth),
                               static_cast<int32_t>(h.ImageHeight),
                               300,
                               300,
                               0,
                               ZERO_ROTATION};
  d->current_page = page;
  // Resetting data_index makes the next read seek to this page's data.
  d->data_index = 0;
  return &up;
}

// The whole struct is deleted, so pi must not be used after this.
int32_t close_s40(public_imageread* pi) {
  s40filedata* d = dataOf(pi);
  if (d->filep != nullptr) F_fclose(d->filep);
  IrdFreePublic(pi);
  delete d;
  return 0;
}

const image_table* s40Row() {
  const int32_t i = findtype("s40");
  return i >= 0 ? &imagetable[i] : nullptr;
}

}  // namespace

// The row and name are ignored. The 256 bytes are read from the stream's current position and the
// stream is left past them.
extern "C" KMX_API int peek_s40(const image_table*, const char*, F_FILE* filep) noexcept {
  unsigned char raw[256];
  if (filep == nullptr || F_fread(raw, 1, 256, filep) != 256) return -1;
  return std::memcmp(raw + 184, "IM2", 3) == 0 ? 0 : -1;
}

extern "C" KMX_API public_imageread* index_s40file(const image_table* it, const char* filename) noexcept {
  const bool direct = it == nullptr;
  if (direct) it = s40Row();
  if (it == nullptr || filename == nullptr) return nullptr;
  F_FILE* f = nullptr;
  auto* d = kmx::velloran::OpenReader<s40filedata>(it, filename, "rb", f);
  if (d == nullptr) return nullptr;
  d->filep = f;
  d->pi.fileread = s40read_s40;
  d->pi.filepos = position_s40;
  d->pi.fileend = close_s40;
  d->pi.pagecount = 0;
  d->pi.filename = kmx::velloran::CopyName(filename);  // freed by IrdFreePublic
  s40_header first{};
  if (d->pi.filename == nullptr || ReadS40Header(&first, f) != 0) {
    close_s40(&d->pi);
    return nullptr;
  }
  // A total of 0, or one that is not a number, still keeps the first page.
  const long total = std::max(1L, first.TotalPages);
  d->ph.push_back(first);
  while (static_cast<long>(d->ph.size()) < total) {
    // The position is kept so a failed header can be told apart from a clean end of file.
    const long at = F_ftell(f);
    s40_header h{};
    // A header whose data length is below 1 also ends the list.
    if (ReadS40Header(&h, f) != 0 || h.LengthOfImageData < 1) {
      // A file that simply ends after its last page is no problem.
      unsigned char probe = 0;
      // It is the end only if the seek back succeeds and no byte follows. A file holding two pages
      // whose header says three stops without a message.
      const bool atEnd = F_fseek(f, at, 0) == 0 && F_fread(&probe, 1, 1, f) != 1;
      if (!atEnd)
        Iutprintf(kMarker, 8, "%s: Problems reading page %d of %d. Stopping.\n", "index_s40file",
                  static_cast<int>(d->ph.size()) + 1, static_cast<int>(total));
      break;
    }
    d->ph.push_back(h);
  }
  // The page count is the number of headers actually read, which can be below the stated total.
  d->pi.pagecount = static_cast<int32_t>(d->ph.size());
  d->current_page = 0;
  if (direct) IrdCompleteOpen(&d->pi);
  return &d->pi;
}
