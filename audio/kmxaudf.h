/* kmxaudf.h: the audio UDF library kmxaudf: the audio attribute record and its byte-order
 * conversion, whose one definition is audio_attrs.h (shared with the audio client library). */
#ifndef KMX_AUDIO_KMXAUDF_H
#define KMX_AUDIO_KMXAUDF_H

#include "audio_attrs.h"

#endif
