/* kmxmclt.h: the functions that the image, video and audio client libraries share, declared
 * once for each library's prefix by KMX_MEDIA_CLIENT_DECLARE (kmximage.h, kmxvideo.h,
 * kmxaudio.h).
 *
 * Each library keeps a last-error store (an SQLCODE and up to 1124 characters); every failure
 * writes it and a success leaves it as it was: GetError reads it into a buffer of 1125 bytes.
 * Results are 32-bit: 0 success, a negative code (see kmxbadm.h), or a procedure's return code.
 */
#ifndef KMXMCLT_H
#define KMXMCLT_H

#include <stdint.h>

#include "kmxbadm.h"

#define KMX_MEDIA_ERROR_SIZE 1125

#ifdef __cplusplus
extern "C" {
#endif
/* Makes sure the browse or play package packageName (bound from bindFile, messages into msgFile)
 * is bound on a workstation server; dbName (19 bytes, may be null) receives the probe's value:
 * the connected user for images, the connected database for video and audio. Every media library
 * exports it with this one signature, so a process that loads several gets a compatible one. */
KMXBADM_API int32_t autoBind(const char* bindFile, const char* msgFile, const char* packageName,
                             char* dbName) KMXBADM_NOEXCEPT;
#ifdef __cplusplus
}
#endif

#define KMX_MEDIA_CLIENT_DECLARE(P, putError, validate)                                                     \
  KMXBADM_API void putError(int32_t sqlcode, const char* errorMsgText) KMXBADM_NOEXCEPT;                    \
  KMXBADM_API void P##GetError(int32_t* sqlcode, char* errorMsgText) KMXBADM_NOEXCEPT;                      \
  KMXBADM_API int32_t validate(const char* qualifier, const char* tableName, const char* columnName,        \
                               const char* tableSpace) KMXBADM_NOEXCEPT;                                    \
  KMXBADM_API int32_t P##IsDatabaseEnabled(int16_t* status) KMXBADM_NOEXCEPT;                               \
  KMXBADM_API int32_t P##IsServerEnabled(int16_t* status) KMXBADM_NOEXCEPT;                                 \
  KMXBADM_API int32_t P##IsTableEnabled(const char* tableName, int16_t* status) KMXBADM_NOEXCEPT;           \
  KMXBADM_API int32_t P##IsColumnEnabled(const char* tableName, const char* columnName, int16_t* status)    \
      KMXBADM_NOEXCEPT;                                                                                     \
  KMXBADM_API int32_t P##EnableDatabase(const char* tableSpace) KMXBADM_NOEXCEPT;                           \
  KMXBADM_API int32_t P##EnableServer(const char* tableSpace, const char* wlm, const char* extSecurity)     \
      KMXBADM_NOEXCEPT;                                                                                     \
  KMXBADM_API int32_t P##EnableTable(const char* tableSpace, const char* tableName) KMXBADM_NOEXCEPT;       \
  KMXBADM_API int32_t P##EnableColumn(const char* tableName, const char* columnName) KMXBADM_NOEXCEPT;      \
  KMXBADM_API int32_t P##DisableDatabase(void) KMXBADM_NOEXCEPT;                                            \
  KMXBADM_API int32_t P##DisableServer(void) KMXBADM_NOEXCEPT;                                              \
  KMXBADM_API int32_t P##DisableTable(const char* tableName) KMXBADM_NOEXCEPT;                              \
  KMXBADM_API int32_t P##DisableColumn(const char* tableName, const char* columnName) KMXBADM_NOEXCEPT;     \
  KMXBADM_API int32_t P##GetReferencedFiles(const char* tableName, int32_t* count, FILEREF** fileList)      \
      KMXBADM_NOEXCEPT;                                                                                     \
  KMXBADM_API int32_t P##GetInaccessibleFiles(const char* tableName, int32_t* count, FILEREF** fileList)    \
      KMXBADM_NOEXCEPT;                                                                                     \
  KMXBADM_API int32_t P##AdminGetReferencedFiles(const char* qualifier, int32_t* count, FILEREF** fileList) \
      KMXBADM_NOEXCEPT;                                                                                     \
  KMXBADM_API int32_t P##AdminGetInaccessibleFiles(const char* qualifier, int32_t* count,                   \
                                                   FILEREF** fileList) KMXBADM_NOEXCEPT;                    \
  KMXBADM_API int32_t P##IsFileReferenced(const char* tableName, const char* fileName, int32_t* count,      \
                                          FILEREF** tableList) KMXBADM_NOEXCEPT;                            \
  KMXBADM_API int32_t P##AdminIsFileReferenced(const char* qualifier, const char* fileName, int32_t* count, \
                                               FILEREF** tableList) KMXBADM_NOEXCEPT;                       \
  KMXBADM_API int32_t P##ReorgMetadata(const char* tableName) KMXBADM_NOEXCEPT;                             \
  KMXBADM_API int32_t P##AdminReorgMetadata(const char* qualifier) KMXBADM_NOEXCEPT;                        \
  KMXBADM_API int32_t _dynamicBind(int32_t* sqlCode, char* errorMsgText) KMXBADM_NOEXCEPT;

#endif
