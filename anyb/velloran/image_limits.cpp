// image_limits.cpp: the checks of image_limits.h.

#include "image_limits.h"

#include "filtsys.h"
#include "iutprintf_int.h"

namespace {
const module_marker kMarker = {__FILE__, "", __DATE__};

// The held-pixel limit, and the limit that refused a size since it was last asked.
int64_t heldLimit = VELR_MAX_PLANE_PIXELS;
int refusedBy = 0;
}  // namespace

extern "C" int VelrPlaneOk(const char* who, int64_t width, int64_t height, int64_t bytesPerPixel) noexcept {
  const bool ok = width > 0 && height > 0 && bytesPerPixel > 0 && width <= VELR_MAX_PLANE_PIXELS &&
                  height <= VELR_MAX_PLANE_PIXELS && width * height <= VELR_MAX_PLANE_PIXELS &&
                  width * height <= VELR_MAX_ALLOC / bytesPerPixel;
  if (ok) return 0;
  if (width > 0 && height > 0 && bytesPerPixel > 0) refusedBy = VELR_REFUSED_PLANE;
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

extern "C" KMX_API void VelrSetHeldPixels(int64_t pixels) noexcept {
  heldLimit = pixels > 0 && pixels < VELR_MAX_PLANE_PIXELS ? pixels : VELR_MAX_PLANE_PIXELS;
}

extern "C" KMX_API int64_t VelrHeldPixels() noexcept { return heldLimit; }

extern "C" int VelrHeldOk(const char* who, int64_t width, int64_t height) noexcept {
  // An empty size is the other checks' business.
  if (width <= 0 || height <= 0 || width <= heldLimit / height) return 0;
  refusedBy = VELR_REFUSED_HELD;
  kmx::velloran::tellUser(8, "%s: %lld x %lld pixels would be held at once, above the limit of %lld pixels.",
                          who, static_cast<long long>(width), static_cast<long long>(height),
                          static_cast<long long>(heldLimit));
  return -1;
}

extern "C" KMX_API int VelrTakeLimitRefusal() noexcept {
  const int by = refusedBy;
  refusedBy = 0;
  return by;
}
