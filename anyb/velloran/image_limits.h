/* image_limits.h: the largest sizes the library accepts from untrusted input.
 *
 * Sizes come from file headers and from parameter records built from them, so every
 * filter open and every reader checks them here before it allocates. Defaults:
 *   VELR_MAX_PLANE_PIXELS  2^28 pixels in one plane (268435456, e.g. 16384 x 16384)
 *   VELR_MAX_ALLOC         2^30 bytes in one allocation (1 GiB)
 */
#ifndef IMAGE_LIMITS_H
#define IMAGE_LIMITS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELR_MAX_PLANE_PIXELS (((int64_t)1) << 28)
#define VELR_MAX_ALLOC (((int64_t)1) << 30)

/* 0 when width and height are positive, width x height is at most the plane limit and
 * width x height x bytesPerPixel at most the allocation limit; else -1 after reporting
 * "%s: plane of %lld x %lld pixels is empty or larger than the library accepts.\n"
 * (level 8) with who as the name. */
int VelrPlaneOk(const char* who, int64_t width, int64_t height, int64_t bytesPerPixel)
#ifdef __cplusplus
    noexcept
#endif
    ;
/* 0 when 0 < bytes <= VELR_MAX_ALLOC; else -1 after reporting
 * "%s: allocation of %lld bytes is empty or larger than the library accepts.\n" (level 8). */
int VelrAllocOk(const char* who, int64_t bytes)
#ifdef __cplusplus
    noexcept
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif
