// image_buffers.cpp: the engine's image buffer records (impvaru) with their allocator, and
// the raster helpers: masking, rectangle copy, the all-set mask and palette to grey.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image_limits.h"
#include "kmxvexo.h"

namespace {

// Bytes of pel storage for kind, computed in 64 bits; -1 for a kind that has none.
int64_t storageBytes(int64_t x, int64_t y, Imptype kind) {
  switch (kind) {
    case 0:  // one bit per pel, rows padded to 16 pels
      return (x + 15) / 16 * y * 2;
    case 1:
    case 10:
      return x * y;
    case 2:
      return x * y * 2;
    case 3:
    case 6:
      return x * y * 4;
    case 4:
    case 7:
      return x * y * 8;
    case 5:  // one bit per pel, columns padded to 16 pels
      return (y + 15) / 16 * x * 2;
    case 8:
      return x * y * 16;
    default:
      return -1;
  }
}

}  // namespace

impvaru* impalloc(Impretc* rc, Imppelc xsize, Imppelc ysize, Imptype kind, const char*) {
  if (rc != nullptr) *rc = 0;
  if (xsize < 1 || ysize < 1) return nullptr;
  const int64_t pels = static_cast<int64_t>(xsize) * ysize;
  const int64_t bytes = storageBytes(xsize, ysize, kind);
  // Sizes come from image files and callers: refuse what the image core would refuse.
  if (bytes <= 0 || pels > VELR_MAX_PLANE_PIXELS || bytes > VELR_MAX_ALLOC) return nullptr;
  auto* image = static_cast<impvaru*>(std::malloc(sizeof(impvaru)));
  if (image == nullptr) return nullptr;
  image->datptr = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(bytes)));
  if (image->datptr == nullptr) {
    std::free(image);
    return nullptr;
  }
  image->type = kind;
  image->hdrsize = static_cast<Impstge>(sizeof(impvaru));
  image->stgsize = static_cast<Impstge>(bytes);
  image->xsize = xsize;
  image->ysize = ysize;
  image->numpels = static_cast<Imppelc>(pels);
  return image;
}

void impmarkf(Impretc* rc, impvaru* image) {
  if (rc != nullptr) *rc = 0;
  if (image == nullptr) return;
  std::free(image->datptr);
  std::free(image);
}

void impgc(Impretc* rc, int32_t) {
  if (rc != nullptr) *rc = 0;
}

void impomt(Impretc*) {}

impvaru* ZvMaskImg(const impvaru* source, const impvaru* mask, int32_t xOffset, int32_t yOffset,
                   unsigned char outsideValue) {
  if (source == nullptr || mask == nullptr) return nullptr;
  if (xOffset < 0 || yOffset < 0 || static_cast<int64_t>(xOffset) + mask->xsize > source->xsize ||
      static_cast<int64_t>(yOffset) + mask->ysize > source->ysize) {
    std::fputs("Error in ZvMaskImg(): mask would extend beyond source!\n", stderr);
    return nullptr;
  }
  Impretc rc;
  impvaru* out = impalloc(&rc, mask->xsize, mask->ysize, 1, "ZvMaskImg");
  if (out == nullptr) return nullptr;
  for (int32_t y = 0; y < mask->ysize; ++y) {
    const unsigned char* m = mask->datptr + static_cast<size_t>(y) * mask->xsize;
    const unsigned char* s =
        source->datptr + static_cast<size_t>(yOffset + y) * source->xsize + static_cast<size_t>(xOffset);
    unsigned char* o = out->datptr + static_cast<size_t>(y) * mask->xsize;
    for (int32_t x = 0; x < mask->xsize; ++x) o[x] = m[x] != 0 ? s[x] : outsideValue;
  }
  return out;
}

void ZvRectCopy(unsigned char* dest, int32_t destWidth, int32_t destX, int32_t destY,
                const unsigned char* src, int32_t srcWidth, int32_t srcX, int32_t srcY, int32_t width,
                int32_t height) {
  for (int32_t y = 0; y < height; ++y) {
    std::memmove(dest + (static_cast<int64_t>(destY) + y) * destWidth + destX,
                 src + (static_cast<int64_t>(srcY) + y) * srcWidth + srcX, static_cast<size_t>(width));
  }
}

impvaru* ZvBuildSceneMask(int32_t xsize, int32_t ysize) {
  Impretc rc;
  impvaru* mask = impalloc(&rc, xsize, ysize, 1, "ZvBuildSceneMask");
  if (mask != nullptr) std::memset(mask->datptr, 0xFF, static_cast<size_t>(mask->stgsize));
  return mask;
}

void ZvMkGray(unsigned char* pels, int32_t count, const unsigned char* lut) {
  unsigned char grey[256];
  for (int i = 0; i < 256; ++i) {
    // ITU-R BT.601 luma weights, rounded by truncating value + 0.5.
    grey[i] = static_cast<unsigned char>(
        static_cast<int>(0.299 * lut[i] + 0.587 * lut[256 + i] + 0.114 * lut[512 + i] + 0.5));
  }
  for (int32_t i = 0; i < count; ++i) pels[i] = grey[pels[i]];
}
