// records.cpp: operations on the reader and writer heads and on image descriptions.

#include <cstdlib>

#include "velloran.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

// Every field becomes -1, the mark `fill` reads as not yet chosen, so a cleared wish later lends
// none of its fields to a final transform.
void clearTransform(image_transform* t) {
  t->model = -1;
  t->format = -1;
  t->bitsPerSample = -1;
  t->width = -1;
  t->height = -1;
  t->hres = -1;
  t->vres = -1;
  t->photometric = -1;
  t->orient = -1;
}

// Takes want's value for a field that is -1 in final.
template <typename T>
void fill(T& final, T want) {
  // A field final already holds is kept. A want of -1 leaves the field at -1.
  if (final == -1) final = want;
}

}  // namespace

extern "C" void IrdInitPublic(public_imageread* pi, const image_table* it) noexcept {
  if (pi == nullptr || it == nullptr) {
    Iutprintf(kMarker, 8, "%s: NULL parameter.\n", "IrdInitPublic");
    return;
  }
  pi->image_code = it->image_code;
  pi->fileenv = nullptr;
  pi->filename = nullptr;
  // Page and plane start at -1, outside any page or plane index.
  pi->page = -1;
  pi->plane = -1;
  pi->maxplanes = 1;
  pi->fromserver = 0;
  for (int32_t& top : pi->topfilter) top = -1;
  // Fields in order are model, format, bitsPerSample, width, height, hres, vres, photometric,
  // orient. The reader's starting wish fixes model 0, 1 bit per sample and photometric 0, and
  // leaves the rest at -1.
  pi->usrwant = image_transform{0, -1, 1, -1, -1, -1, -1, 0, -1};
}

extern "C" public_imageread* IrdFreePublic(public_imageread* pi) noexcept {
  // Only the name is freed and the head is returned, so the caller still frees the struct.
  // Clearing the pointer makes a second call do nothing.
  if (pi != nullptr && pi->filename != nullptr) {
    std::free(pi->filename);  // the head's copy, made with malloc by the opener
    pi->filename = nullptr;
  }
  return pi;
}

extern "C" int32_t IwrInitPublic(public_imagewrite* pi, const image_table* it) noexcept {
  if (pi == nullptr || it == nullptr) {
    Iutprintf(kMarker, 8, "%s: NULL parameter.\n", "IwrInitPublic");
    return -1;
  }
  pi->image_code = it->image_code;
  pi->file = nullptr;
  pi->filename = nullptr;
  pi->filewrite = nullptr;
  pi->fromfilewr = nullptr;
  pi->filepage = nullptr;
  pi->fileend = nullptr;
  pi->pagecount = 0;
  clearTransform(&pi->wrwant);
  return 0;
}

extern "C" int32_t IwrFreePublic(public_imagewrite* pi) noexcept {
  if (pi == nullptr) {
    Iutprintf(kMarker, 4, "%s: NULL parameter.\n", "IwrFreePublic");
    return -1;
  }
  // A writer made on a caller's stream has no file name and never closes that stream.
  if (pi->filename == nullptr) return 0;
  int32_t rc = 0;
  // A failed close is reported and returned, but the name is still freed.
  if (pi->file != nullptr) {
    rc = F_fclose(pi->file);
    if (rc != 0) Iutprintf(kMarker, 8, "Error (%d) closing file %s.\n", rc, pi->filename);
    pi->file = nullptr;
  }
  std::free(pi->filename);  // the head's copy, made with malloc by the writer API
  pi->filename = nullptr;
  return rc;
}

// The reader argument is ignored. Only the given transform is cleared.
extern "C" int32_t IrdClearTransform(public_imageread* /*ipdata*/, image_transform* itdata) noexcept {
  if (itdata != nullptr) clearTransform(itdata);
  return 0;
}

extern "C" int32_t IwrClearTransform(public_imagewrite* ipdata) noexcept {
  if (ipdata == nullptr) {
    Iutprintf(kMarker, 8, "%s: NULL parameter.\n", "IwrClearTransform");
    return -1;
  }
  clearTransform(&ipdata->wrwant);
  return 0;
}

// Call after final holds the page's own values. With final width 800 and wrwant width 1000 the
// width stays 800; with final height -1 and wrwant height 600 it becomes 600.
extern "C" int32_t IwrSetTransform(image_transform* final, const image_transform* wrwant) noexcept {
  if (final == nullptr || wrwant == nullptr) {
    Iutprintf(kMarker, 8, "%s: NULL parameter.\n", "IwrSetTransform");
    return -1;
  }
  fill(final->model, wrwant->model);
  fill(final->format, wrwant->format);
  fill(final->bitsPerSample, wrwant->bitsPerSample);
  fill(final->width, wrwant->width);
  fill(final->height, wrwant->height);
  fill(final->hres, wrwant->hres);
  fill(final->vres, wrwant->vres);
  fill(final->photometric, wrwant->photometric);
  fill(final->orient, wrwant->orient);
  return 0;
}
