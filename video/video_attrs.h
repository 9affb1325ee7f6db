/* video_attrs.h: the attribute record of a video object (60 bytes) and its byte-order
 * conversion: one definition, compiled into the video UDF library kmxvudf and the video client
 * library kmxvideo. */
#ifndef KMX_VIDEO_ATTRS_H
#define KMX_VIDEO_ATTRS_H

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

/* A numeric field whose bits are all set is a missing value (stored as NULL). */
#define KMX_V_NONE32 0xFFFFFFFFu
#define KMX_V_NONE16 0xFFFFu

typedef struct _TAVOVideoVtrackAttrs {
  uint32_t ulWidth;
  uint32_t ulHeight;
  uint16_t usFrameRate;   /* whole frames per second */
  uint16_t usAspectRatio; /* the format's aspect ratio code */
} _TAVOVideoVtrackAttrs;

typedef struct _TAVOVideoAtrackAttrs {
  uint32_t ulSamplingRate;
  uint16_t usAlignValue; /* bytes per sample block */
  uint16_t usNumChannels;
  uint16_t usBitsPerSample;
  uint16_t reserved;
} _TAVOVideoAtrackAttrs;

/* The attributes of one video object: 60 bytes, laid out byte for byte as the exchange form
 * that callers supply (big-endian there, host order inside the library). */
typedef struct _TAVOVideoAttrs {
  uint32_t ulMaxBytesPerSec;
  uint32_t ulDuration; /* whole seconds */
  char cFormat[9];
  char cCompressType[9];
  char cReserved[2];
  uint32_t ulNumFrames;
  uint16_t usNumVideoTracks;
  uint16_t usNumAudioTracks;
  _TAVOVideoVtrackAttrs vtAttrs;
  _TAVOVideoAtrackAttrs atAttrs;
} _TAVOVideoAttrs, *PTAVOVideoAttrs;

#define KMX_V_ATTRS_SIZE 60

#ifdef __cplusplus
}
static_assert(sizeof(_TAVOVideoAttrs) == KMX_V_ATTRS_SIZE, "video attribute record");
static_assert(offsetof(_TAVOVideoAttrs, ulMaxBytesPerSec) == 0, "ulMaxBytesPerSec");
static_assert(offsetof(_TAVOVideoAttrs, ulDuration) == 4, "ulDuration");
static_assert(offsetof(_TAVOVideoAttrs, cFormat) == 8, "cFormat");
static_assert(offsetof(_TAVOVideoAttrs, cCompressType) == 17, "cCompressType");
static_assert(offsetof(_TAVOVideoAttrs, cReserved) == 26, "cReserved");
static_assert(offsetof(_TAVOVideoAttrs, ulNumFrames) == 28, "ulNumFrames");
static_assert(offsetof(_TAVOVideoAttrs, usNumVideoTracks) == 32, "usNumVideoTracks");
static_assert(offsetof(_TAVOVideoAttrs, usNumAudioTracks) == 34, "usNumAudioTracks");
static_assert(offsetof(_TAVOVideoAttrs, vtAttrs) + offsetof(_TAVOVideoVtrackAttrs, ulWidth) == 36, "ulWidth");
static_assert(offsetof(_TAVOVideoAttrs, vtAttrs) + offsetof(_TAVOVideoVtrackAttrs, ulHeight) == 40,
              "ulHeight");
static_assert(offsetof(_TAVOVideoAttrs, vtAttrs) + offsetof(_TAVOVideoVtrackAttrs, usFrameRate) == 44,
              "usFrameRate");
static_assert(offsetof(_TAVOVideoAttrs, vtAttrs) + offsetof(_TAVOVideoVtrackAttrs, usAspectRatio) == 46,
              "usAspectRatio");
static_assert(offsetof(_TAVOVideoAttrs, atAttrs) + offsetof(_TAVOVideoAtrackAttrs, ulSamplingRate) == 48,
              "ulSamplingRate");
static_assert(offsetof(_TAVOVideoAttrs, atAttrs) + offsetof(_TAVOVideoAtrackAttrs, usAlignValue) == 52,
              "usAlignValue");
static_assert(offsetof(_TAVOVideoAttrs, atAttrs) + offsetof(_TAVOVideoAtrackAttrs, usNumChannels) == 54,
              "usNumChannels");
static_assert(offsetof(_TAVOVideoAttrs, atAttrs) + offsetof(_TAVOVideoAtrackAttrs, usBitsPerSample) == 56,
              "usBitsPerSample");
static_assert(offsetof(_TAVOVideoAttrs, atAttrs) + offsetof(_TAVOVideoAtrackAttrs, reserved) == 58,
              "reserved");
extern "C" {
#endif

/* Converts the record in place between big-endian exchange form and host order (its own
 * inverse); the text and reserved fields are not touched. A null record is ignored. */
KMX_ATTRS_API void DBvPrepareAttrs(PTAVOVideoAttrs attrs) KMX_ATTRS_NOEXCEPT;
/* Reverse 2 or 4 bytes in place. */
KMX_ATTRS_API void _conv2bytes(unsigned char* p) KMX_ATTRS_NOEXCEPT;
KMX_ATTRS_API void _conv4bytes(unsigned char* p) KMX_ATTRS_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
