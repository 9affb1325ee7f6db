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

/* Shows a file (inputType 0: a file name, found along the kind's import path) or the object of a
 * media handle (inputType 1; at most 250 characters used) with the program of the kind's setting
 * or playerName: a template of words ("%s" inside a word: the file's path, one argument). With
 * waitFlag 1 the call waits for the program and removes a temporary copy it made; otherwise a
 * copy stays and its name is in the last-error store with code 0. Returns 0 or a failing code
 * (also in the store). */
KMXBADM_API int32_t DBvPlay(const char* playerName, int32_t inputType, const char* inputValue,
                            int32_t waitFlag) KMXBADM_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
