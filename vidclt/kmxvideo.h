/* kmxvideo.h: the video client library kmxvideo: enable and disable a database, table or
 * column for video, ask what is enabled, and read the library's last failure. */
#ifndef KMXVIDEO_H
#define KMXVIDEO_H

#include "video_attrs.h"
#include "kmxmclt.h"

#ifdef __cplusplus
extern "C" {
#endif

KMX_MEDIA_CLIENT_DECLARE(DBv, _dbvPutError, _dbvValidate)

#ifdef __cplusplus
}
#endif

#endif
