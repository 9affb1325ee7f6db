// image_limits.cpp: the checks of image_limits.h.

#include "image_limits.h"

#include "filtsys.h"

namespace {
const module_marker kMarker = {__FILE__, "", __DATE__};
}  // namespace

extern "C" int VelrPlaneOk(const char* who, int64_t width, int64_t height, int64_t bytesPerPixel) noexcept {
  const bool ok = width > 0 && height > 0 && bytesPerPixel > 0 && width <= VELR_MAX_PLANE_PIXELS &&
                  height <= VELR_MAX_PLANE_PIXELS && width * height <= VELR_MAX_PLANE_PIXELS &&
                  width * height <= VELR_MAX_ALLOC / bytesPerPixel;
  if (ok) return 0;
  Iutprintf(kMarker, 8, "%s: plane of %lld x %lld pixels is empty or larger than the library accepts.\n", who,
            static_cast<long long>(width), static_cast<long long>(height));
  return -1;
}

extern "C" int VelrAllocOk(const char* who, int64_t bytes) noexcept {
  if (bytes > 0 && bytes <= VELR_MAX_ALLOC) return 0;
  Iutprintf(kMarker, 8, "%s: allocation of %lld bytes is empty or larger than the library accepts.\n", who,
            static_cast<long long>(bytes));
  return -1;
}
