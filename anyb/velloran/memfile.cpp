// memfile.cpp: the memory and callback image sources.
//
// Two readers let an image that is not in a file enter the reader API: one over raw
// bytes in a caller's buffer, one whose bytes a caller's function supplies plane by
// plane. Both describe one page by the caller's image description. The caller's buffer
// and environment are never freed here.

#include <algorithm>
#include <cstring>
#include <new>

#include "imgread_int.h"

namespace {

// Two readers put a caller's image behind the reader API as a single page: index_memfile serves
// bytes from a buffer, and index_callfile passes every read to a callback. Both keep the caller's
// image description in a record whose first member is the public reader, so dataOf can cast back
// to it. Each positioning rebuilds the user page from that description. The memory reader rewinds
// to the start of the buffer, and the callback reader first sends a reset call (null buffer, count
// 0, plane -1) and fails the positioning if that call returns a negative value.
struct filedata {
  public_imageread pi;
  image_transform pgtrans;
  unsigned char* pgbuffer;  // not owned
  void* readenv;            // not owned
  velr_readcallback ReadCallback;
  int32_t bytesinfile;
  int32_t bytesleftinfile;
  unsigned char* nextbyteinfile;
};

filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

void fillPage(filedata* d) {
  image_page& up = d->pi.userpage;
  up.type = static_cast<int16_t>(d->pi.image_code);
  up.subtype = -1;
  up.plane = 0;
  up.color = 1;
  up.length = d->bytesinfile;
}

image_page* position_mem(public_imageread* pi, int32_t /*page*/) {
  filedata* d = dataOf(pi);
  fillPage(d);
  d->pi.userpage.initial = d->pgtrans;
  // Before the first positioning, bytesleftinfile is 0, so reads return nothing until the page has
  // been positioned.
  d->nextbyteinfile = d->pgbuffer;
  d->bytesleftinfile = d->bytesinfile;
  return &d->pi.userpage;
}

int32_t rasterread_mem(public_imageread* pi, unsigned char* buffer, int32_t count, int32_t /*plane*/) {
  filedata* d = dataOf(pi);
  // The plane is ignored; reads are clamped to the bytes left, and a negative count gives 0.
  const int32_t n = std::max(0, std::min(count, d->bytesleftinfile));
  if (n > 0) std::memcpy(buffer, d->nextbyteinfile, static_cast<size_t>(n));
  d->nextbyteinfile += n;
  d->bytesleftinfile -= n;
  return n;
}

image_page* position_callback(public_imageread* pi, int32_t /*page*/) {
  filedata* d = dataOf(pi);
  fillPage(d);
  image_page& up = d->pi.userpage;
  up.length = 0;
  up.nplanes = static_cast<int16_t>(d->pi.maxplanes);
  for (int32_t i = 0; i < d->pi.maxplanes; ++i) {
    up.initials[i] = d->pgtrans;
    // With a palette image, plane 1 is described as the colour table: 256 rows of 3 bytes, 8 bits,
    // uncompressed.
    if (i == 1 && d->pgtrans.model == IMAGE_MODEL_RGBLUT) {
      up.initials[i].width = 3;
      up.initials[i].height = 256;
      up.initials[i].bitsPerSample = 8;
      up.initials[i].format = IMAGE_COMPRESS_NONE;
    }
  }
  if (d->ReadCallback(d->readenv, nullptr, 0, -1) < 0) return nullptr;
  return &up;
}

int32_t rasterread_callback(public_imageread* pi, unsigned char* buffer, int32_t count, int32_t plane) {
  filedata* d = dataOf(pi);
  return d->ReadCallback(d->readenv, buffer, count, plane);
}

int32_t close_mem(public_imageread* pi) {
  // The public part is freed first, while the record that contains it still exists.
  IrdFreePublic(pi);
  delete dataOf(pi);
  return 0;
}

filedata* newRecord(const image_table* it, const image_transform* pgtrans) {
  auto* d = new (std::nothrow) filedata{};
  if (d == nullptr) return nullptr;
  IrdInitPublic(&d->pi, it);
  d->pgtrans = *pgtrans;
  d->pi.pagecount = 1;
  return d;
}

}  // namespace

extern "C" public_imageread* index_memfile(const image_table* it, unsigned char* pgbuffer, int32_t pglen,
                                           const image_transform* pgtrans) noexcept {
  if (pgbuffer == nullptr || pgtrans == nullptr) return nullptr;
  filedata* d = newRecord(it, pgtrans);
  if (d == nullptr) return nullptr;
  d->pi.fileread = rasterread_mem;
  d->pi.filepos = position_mem;
  d->pi.fileend = close_mem;
  d->pi.userpage.initial = *pgtrans;
  d->pgbuffer = pgbuffer;
  // A negative length is stored as 0, which makes an empty page.
  d->bytesinfile = std::max(0, pglen);
  d->bytesleftinfile = 0;
  d->nextbyteinfile = pgbuffer;
  return &d->pi;
}

extern "C" public_imageread* index_callfile(const image_table* it, velr_readcallback ReadCallback, void* env,
                                            const image_transform* pgtrans) noexcept {
  if (ReadCallback == nullptr || pgtrans == nullptr) return nullptr;
  filedata* d = newRecord(it, pgtrans);
  if (d == nullptr) return nullptr;
  d->pi.fileread = rasterread_callback;
  d->pi.filepos = position_callback;
  d->pi.fileend = close_mem;
  d->ReadCallback = ReadCallback;
  d->readenv = env;
  // The plane count follows the colour model: RGB gets 3, CMYK 6, palette 2 (index and table), and
  // every other model 1.
  switch (pgtrans->model) {
    case IMAGE_MODEL_RGB:
      d->pi.maxplanes = 3;
      break;
    case IMAGE_MODEL_CMYK:
      d->pi.maxplanes = 6;
      break;
    case IMAGE_MODEL_RGBLUT:
      d->pi.maxplanes = 2;
      break;
    default:
      d->pi.maxplanes = 1;
      break;
  }
  return &d->pi;
}
