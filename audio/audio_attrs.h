/* audio_attrs.h: the audio attribute record that the header readers fill, the import and
 * replace UDFs store and the getters read back, and its byte-order conversion: one definition,
 * compiled into the audio UDF library kmxaudf and the audio client library kmxaudio. */
#ifndef KMX_AUDIO_ATTRS_H
#define KMX_AUDIO_ATTRS_H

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

#define KMX_AUDIO_NAMES 1536 /* bytes of the track-name and the instrument-name slots */
#define KMX_AUDIO_FORMAT 12  /* bytes of the format name with its NUL */

/* The attributes of one audio object, packed without gaps (3108 bytes). Inside the library the
 * numbers are in host order; a record a user supplies has them big-endian (DBaPrepareAttrs).
 * The two name arrays hold one blank-filled slot per MIDI track and are not terminated. */
#pragma pack(push, 1)
typedef struct _TAVOAudioAttrs {
  uint16_t usAlignValue;              /* bytes per sample frame: ALIGNVALUE */
  uint16_t usBitsPerSample;           /* BITSPERSAMPLE */
  uint32_t ulBytesPerSec;             /* BYTESPERSEC */
  uint32_t ulDuration;                /* whole seconds: DURATION */
  uint32_t ulSamplingRate;            /* Hz: SAMPLINGRATE */
  uint16_t usNumChannels;             /* NUMCHANNELS */
  uint16_t usNumTracks;               /* MIDI: NUMTRACKS */
  uint16_t usTicksPerSec;             /* MIDI time-code division: TICKSPERSEC */
  uint16_t usTicksPerQNote;           /* MIDI metrical division: TICKSPERQNOTE */
  char sTrackNames[KMX_AUDIO_NAMES];  /* TRACKNAMES */
  char sInstruments[KMX_AUDIO_NAMES]; /* INSTRUMENTS */
  char cFormat[KMX_AUDIO_FORMAT];     /* FORMAT, NUL-terminated */
} TAVOAudioAttrs, *PTAVOAudioAttrs;
#pragma pack(pop)

/* Converts a record between the exchange form (numbers big-endian) and host order in place;
 * its own inverse. Nothing happens for a null record or on a big-endian host. */
KMX_ATTRS_API void DBaPrepareAttrs(PTAVOAudioAttrs attrs) KMX_ATTRS_NOEXCEPT;

#ifdef __cplusplus
}

static_assert(sizeof(TAVOAudioAttrs) == 3108, "audio attribute record");
static_assert(offsetof(TAVOAudioAttrs, usAlignValue) == 0, "usAlignValue");
static_assert(offsetof(TAVOAudioAttrs, usBitsPerSample) == 2, "usBitsPerSample");
static_assert(offsetof(TAVOAudioAttrs, ulBytesPerSec) == 4, "ulBytesPerSec");
static_assert(offsetof(TAVOAudioAttrs, ulDuration) == 8, "ulDuration");
static_assert(offsetof(TAVOAudioAttrs, ulSamplingRate) == 12, "ulSamplingRate");
static_assert(offsetof(TAVOAudioAttrs, usNumChannels) == 16, "usNumChannels");
static_assert(offsetof(TAVOAudioAttrs, usNumTracks) == 18, "usNumTracks");
static_assert(offsetof(TAVOAudioAttrs, usTicksPerSec) == 20, "usTicksPerSec");
static_assert(offsetof(TAVOAudioAttrs, usTicksPerQNote) == 22, "usTicksPerQNote");
static_assert(offsetof(TAVOAudioAttrs, sTrackNames) == 24, "sTrackNames");
static_assert(offsetof(TAVOAudioAttrs, sInstruments) == 1560, "sInstruments");
static_assert(offsetof(TAVOAudioAttrs, cFormat) == 3096, "cFormat");
#endif

#endif
