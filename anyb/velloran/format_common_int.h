// format_common_int.h: plumbing shared by the plain raster formats' readers and writers
// (internal to the library): reading a source page's plane in full, asking a source for an
// 8-bit uncompressed gray or RGB page, and laying out a reader's page planes.

#ifndef KMX_VELLORAN_FORMAT_COMMON_INT_H
#define KMX_VELLORAN_FORMAT_COMMON_INT_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "formats_int.h"

namespace kmx::velloran {

// Up to n bytes of the source's selected plane into buf, read in pieces of at most 1 MiB:
// n, fewer when the plane ends early, or the source's negative status.
int64_t ReadFully(public_imageread* pi, unsigned char* buf, int64_t n);

// Asks the source for `page` as 8-bit uncompressed samples (photometric 1), in gray or
// RGB: a page offered in another model is asked for again as RGB. The page, or nullptr
// when the source cannot position it.
image_page* PositionGrayOrRgb(public_imageread* pi, int32_t page);

// Sets every plane of `up` (up.nplanes of them) to an 8-bit uncompressed width x height
// plane of `model` and zeroes its delivered count in fpos; for the colour-table model
// plane 1 is the 3 x 256 table.
void InitPagePlanes(image_page& up, int32_t model, int64_t width, int64_t height, int64_t* fpos);

// Up to count bytes of the file at its current place into buf, at most `left` of them;
// `left` is lowered by the bytes read. The bytes read, 0 once none are left, or the file's
// negative status.
int32_t ReadCounted(F_FILE* file, int64_t& left, unsigned char* buf, int32_t count);

// The n bytes of a header from the file's current place into buf: true when the file holds
// them; otherwise false, and when the bytes it holds begin as the header of `what` does ("PCX",
// "DCX page 3": with the signature `magic`, as far as they go; any bytes for a format without
// one) the person converting is told that the file ends in that header. A file that ends
// before the header or holds other bytes is told nothing: it is no such file.
bool ReadHeader(F_FILE* file, unsigned char* buf, int n, const char* what, std::string_view magic = {});

// The bytes between the file's current place and its end, or -1 when the file cannot
// tell (a pipe). The place is kept.
int64_t BytesLeft(F_FILE* file);

// For a format without a header, whose page size comes from beside the file: true when
// the file (read from its start) holds one or more whole pages of pageBytes; otherwise a
// refusal naming the format (`what`), the file and the sizes, and false. A file whose
// size cannot be told (a pipe) passes.
bool WholePages(F_FILE* file, int64_t pageBytes, const char* what, const char* filename, int64_t width,
                int64_t height);

// A copy of name in memory from malloc (the public parts free it), or nullptr.
char* CopyName(const char* name);

// A reader's state D (its public_imageread first, member `pi`) for filename, opened in
// `mode` as f, with the public part initialised for table it; nullptr when the file cannot
// be opened or the state cannot be allocated (the file is then closed again).
template <class D>
D* OpenReader(const image_table* it, const char* filename, const char* mode, F_FILE*& f) {
  f = F_fopen(filename, mode);
  if (f == nullptr) return nullptr;
  auto* d = new (std::nothrow) D{};
  if (d == nullptr) {
    F_fclose(f);
    return nullptr;
  }
  IrdInitPublic(&d->pi, it);
  return d;
}

// OpenReader in "rb" for a state that keeps its open file in `file`.
template <class D>
D* NewReader(const image_table* it, const char* filename) {
  F_FILE* f = nullptr;
  D* d = OpenReader<D>(it, filename, "rb", f);
  if (d != nullptr) d->file = f;
  return d;
}

// Ends a reader made by NewReader: closes its file and frees its state; 0.
template <class D>
int32_t CloseReader(public_imageread* pi) {
  D* d = reinterpret_cast<D*>(pi);
  if (d->file != nullptr) F_fclose(d->file);
  IrdFreePublic(pi);
  delete d;
  return 0;
}

// A writer's state D (its public_imagewrite first, the member Pub) writing to file, or when file is null to
// filename opened for writing (its name kept so that the head closes that stream), with the
// public part initialised for table it; nullptr when the file cannot be opened or the state
// cannot be allocated.
template <class D, public_imagewrite D::*Pub>
D* NewWriterAt(const image_table* it, F_FILE* file, const char* filename) {
  F_FILE* opened = nullptr;
  if (file == nullptr) {
    opened = F_fopen(filename, "wb");
    if (opened == nullptr) return nullptr;
    file = opened;
  }
  auto* d = new (std::nothrow) D{};
  char* name = nullptr;
  if (d != nullptr && opened != nullptr) {
    const size_t n = std::strlen(filename) + 1;
    name = static_cast<char*>(std::malloc(n));  // the head closes the stream it names
    if (name != nullptr) std::memcpy(name, filename, n);
  }
  if (d == nullptr || (opened != nullptr && name == nullptr)) {
    delete d;
    if (opened != nullptr) F_fclose(opened);
    return nullptr;
  }
  IwrInitPublic(&(d->*Pub), it);
  (d->*Pub).file = file;
  (d->*Pub).filename = name;
  return d;
}

// NewWriterAt for a state whose public part is its member `pw`.
template <class D>
D* NewWriter(const image_table* it, F_FILE* file, const char* filename) {
  return NewWriterAt<D, &D::pw>(it, file, filename);
}

}  // namespace kmx::velloran

#endif  // KMX_VELLORAN_FORMAT_COMMON_INT_H
