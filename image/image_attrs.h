/* image_attrs.h: the image attribute record a user supplies to an import and its byte-order
 * conversion: one definition, compiled into the image UDF library kmxiudf and the image client
 * library kmximage. */
#ifndef KMX_IMAGE_ATTRS_H
#define KMX_IMAGE_ATTRS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef KMX_ATTRS_API
#define KMX_ATTRS_API __attribute__((visibility("default")))
#endif
#ifdef __cplusplus
#define KMX_ATTRS_NOEXCEPT noexcept
#else
#define KMX_ATTRS_NOEXCEPT
#endif

/* User-supplied attributes: three big-endian 32-bit numbers and 12 bytes of format (8 used). */
typedef struct _RQLIMAGEATTRS {
  int32_t width;
  int32_t height;
  int32_t numColors;
  char format[12];
} TAVOImageAttrs;

/* Reverses the bytes of width, height and numColors on a machine that stores the least
 * significant byte first, turning a record between host order and the big-endian exchange form
 * (its own inverse); the format is not touched. A null record is ignored. */
KMX_ATTRS_API void DBiPrepareAttrs(TAVOImageAttrs* attrs) KMX_ATTRS_NOEXCEPT;

#ifdef __cplusplus
}
static_assert(sizeof(TAVOImageAttrs) == 24, "image attribute record");
static_assert(offsetof(TAVOImageAttrs, width) == 0, "width");
static_assert(offsetof(TAVOImageAttrs, height) == 4, "height");
static_assert(offsetof(TAVOImageAttrs, numColors) == 8, "numColors");
static_assert(offsetof(TAVOImageAttrs, format) == 12, "format");
#endif

#endif
