// image_limits.cpp: the checks of image_limits.h.

#include "image_limits.h"

#include <cerrno>
#include <cstdlib>

#include "filtsys.h"
#include "iutprintf_int.h"

namespace {
// The marker passed to each Iutprintf call in this file.
const module_marker kMarker = {__FILE__, "", __DATE__};

// The held-pixel limit, the picture limit an application set (0: none), and the limit that
// refused a size since it was last asked, with that size.
int64_t heldLimit = VELR_MAX_PLANE_PIXELS;
int64_t pictureLimit = 0;
// 0 means no refusal is noted; otherwise VELR_REFUSED_PLANE or VELR_REFUSED_HELD, and a later
// refusal overwrites an earlier one until VelrTakeLimitRefusal clears it.
int refusedBy = 0;
int64_t refusedWidth = 0;
int64_t refusedHeight = 0;

void refuse(int by, int64_t width, int64_t height) {
  refusedBy = by;
  refusedWidth = width;
  refusedHeight = height;
}
}  // namespace

extern "C" int VelrPlaneOk(const char* who, int64_t width, int64_t height, int64_t bytesPerPixel) noexcept {
  // && stops at the first false term, so width * height is only computed once each side is at most
  // 2^28, which keeps the product within 2^56. Dividing the allocation limit instead of
  // multiplying avoids a second overflow. For example, 16384 x 16384 at 4 bytes passes, since 2^28
  // <= 2^30 / 4, while at 8 bytes it fails.
  const bool ok = width > 0 && height > 0 && bytesPerPixel > 0 && width <= VELR_MAX_PLANE_PIXELS &&
                  height <= VELR_MAX_PLANE_PIXELS && width * height <= VELR_MAX_PLANE_PIXELS &&
                  width * height <= VELR_MAX_ALLOC / bytesPerPixel;
  if (ok) return 0;
  // Empty or negative sizes are reported but not noted, so a noted refusal always means a size
  // above a limit.
  if (width > 0 && height > 0 && bytesPerPixel > 0) refuse(VELR_REFUSED_PLANE, width, height);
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
  // A value at or above the plane limit, and any non-positive value, both give the plane limit.
  heldLimit = pixels > 0 && pixels < VELR_MAX_PLANE_PIXELS ? pixels : VELR_MAX_PLANE_PIXELS;
}

extern "C" KMX_API int64_t VelrHeldPixels() noexcept { return heldLimit; }

extern "C" int VelrHeldOk(const char* who, int64_t width, int64_t height) noexcept {
  // An empty size is the other checks' business.
  if (width <= 0 || height <= 0 || width <= heldLimit / height) return 0;
  refuse(VELR_REFUSED_HELD, width, height);
  kmx::velloran::tellUser(8, "%s: %lld x %lld pixels would be held at once, above the limit of %lld pixels.",
                          who, static_cast<long long>(width), static_cast<long long>(height),
                          static_cast<long long>(heldLimit));
  return -1;
}

extern "C" KMX_API int64_t VelrPictureLimitOf(const char* setting) noexcept {
  if (setting == nullptr) return VELR_MAX_PLANE_PIXELS;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(setting, &end, 10);
  // This refuses a value out of range (errno set), text with no digits, trailing text such as
  // "100k", and zero or negative numbers.
  if (errno != 0 || end == setting || *end != '\0' || n <= 0) return VELR_MAX_PLANE_PIXELS;
  return n < VELR_MAX_PLANE_PIXELS ? n : VELR_MAX_PLANE_PIXELS;
}

extern "C" KMX_API int64_t VelrPictureLimit() noexcept {
  // The environment is read again on every call while no limit is set, so a changed setting
  // applies at the next call.
  return pictureLimit > 0 ? pictureLimit : VelrPictureLimitOf(std::getenv(VELR_PICTURE_SETTING));
}

extern "C" KMX_API void VelrSetPictureLimit(int64_t pixels) noexcept {
  // 0 stands for no limit set, which makes VelrPictureLimit fall back to the environment setting.
  pictureLimit = pixels <= 0 ? 0 : pixels < VELR_MAX_PLANE_PIXELS ? pixels : VELR_MAX_PLANE_PIXELS;
}

extern "C" KMX_API int VelrLimitRefusal(int64_t* width, int64_t* height) noexcept {
  if (width != nullptr) *width = refusedWidth;
  if (height != nullptr) *height = refusedHeight;
  // Nothing is cleared here. VelrTakeLimitRefusal resets only the limit, so the width and height
  // of the last refusal stay readable afterwards.
  return refusedBy;
}

extern "C" KMX_API int VelrTakeLimitRefusal() noexcept {
  const int by = refusedBy;
  refusedBy = 0;
  return by;
}
