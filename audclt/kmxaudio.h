/* kmxaudio.h: the audio client library kmxaudio: enable and disable a database, table or
 * column for audio, ask what is enabled, and read the library's last failure. */
#ifndef KMXAUDIO_H
#define KMXAUDIO_H

#include "audio_attrs.h"
#include "kmxmclt.h"

#ifdef __cplusplus
extern "C" {
#endif

KMX_MEDIA_CLIENT_DECLARE(DBa, _dbaPutError, _dbaValidate)

#ifdef __cplusplus
}
#endif

#endif
