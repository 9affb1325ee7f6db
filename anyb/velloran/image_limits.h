/* image_limits.h: the largest sizes the library accepts from untrusted input.
 *
 * Sizes come from file headers and from parameter records built from them, so every
 * filter open and every reader checks them here before it allocates. Defaults:
 *   VELR_MAX_PLANE_PIXELS  2^28 pixels in one plane (268435456, e.g. 16384 x 16384)
 *   VELR_MAX_ALLOC         2^30 bytes in one allocation (1 GiB)
 * A reader that cannot deliver a page row by row holds part of it whole (a TIFF strip, a
 * page of run-length data): those pixels are held to a further limit, the plane limit unless
 * the application lowers it for the process (the image UDFs do, so that the database
 * server's memory stays bounded).
 */
#ifndef IMAGE_LIMITS_H
#define IMAGE_LIMITS_H

#include <stdint.h>

#include "kmxapi.h"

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

/* Sets the most pixels a reader holds at once where it cannot deliver a page row by row;
 * pixels <= 0 or above the plane limit: the plane limit. Process-wide, as the library is used
 * by one thread at a time. */
KMX_API void VelrSetHeldPixels(int64_t pixels)
#ifdef __cplusplus
    noexcept
#endif
    ;
/* The limit VelrSetHeldPixels set. */
KMX_API int64_t VelrHeldPixels(void)
#ifdef __cplusplus
    noexcept
#endif
    ;
/* 0 when a reader may hold width x height pixels at once; else -1 after telling the person
 * converting "<who>: W x H pixels would be held at once, above the limit of N pixels." and
 * noting the refusal for VelrTakeLimitRefusal. */
int VelrHeldOk(const char* who, int64_t width, int64_t height)
#ifdef __cplusplus
    noexcept
#endif
    ;

/* The most pixels a page the conversion command reads or makes may have: the limit an
 * application set for the process (VelrSetPictureLimit; the image UDFs set theirs for their
 * calls), else the setting RQLIMAGEMAXPIXELS of the environment when it is a positive number,
 * else the plane limit; never above the plane limit. */
KMX_API int64_t VelrPictureLimit(void)
#ifdef __cplusplus
    noexcept
#endif
    ;
/* The limit a value of the setting RQLIMAGEMAXPIXELS gives: the positive number it is, at most
 * the plane limit; the plane limit for null or any other text. */
KMX_API int64_t VelrPictureLimitOf(const char* setting)
#ifdef __cplusplus
    noexcept
#endif
    ;
/* Sets the limit VelrPictureLimit gives for the process; pixels <= 0: the setting again. */
KMX_API void VelrSetPictureLimit(int64_t pixels)
#ifdef __cplusplus
    noexcept
#endif
    ;
/* The name of the setting that VelrPictureLimit reads. */
#define VELR_PICTURE_SETTING "RQLIMAGEMAXPIXELS"

/* Which limit refused a size since the last VelrTakeLimitRefusal, without forgetting it (as
 * VelrTakeLimitRefusal numbers them), and the size it refused into *width and *height (when
 * given). */
KMX_API int VelrLimitRefusal(int64_t* width, int64_t* height)
#ifdef __cplusplus
    noexcept
#endif
    ;

/* Which limit refused a size since the last call, and forgets it: 0 none, VELR_REFUSED_PLANE a
 * plane above the plane limit (VelrPlaneOk; an empty plane is no such refusal),
 * VELR_REFUSED_HELD pixels held at once above the held limit (VelrHeldOk). */
#define VELR_REFUSED_PLANE 1
#define VELR_REFUSED_HELD 2
KMX_API int VelrTakeLimitRefusal(void)
#ifdef __cplusplus
    noexcept
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif
