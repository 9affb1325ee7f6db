/* kmxzvapi.h: the catalog administration API (library kmxzvapi): create, open, close and
 * delete the feature catalog of an image column, switch automatic cataloguing, add, remove
 * and list features, describe a catalog, catalogue one image or a whole column, start the
 * server's debugging and grant use of the image query functions.
 *
 * Every function is one CALL of a catalog procedure on the calling thread's current
 * connection and records its outcome as the image client library's last error (DBiGetError,
 * kmximage.h). Results: 0 success, -1 a procedure error or a refused request, the SQLCODE of an
 * SQL error, or the code of a failed server-type lookup. One call at a time per process.
 */
#ifndef KMXZVAPI_H
#define KMXZVAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef KMXZVAPI_API
#define KMXZVAPI_API __attribute__((visibility("default")))
#endif
#ifdef __cplusplus
#define KMXZVAPI_NOEXCEPT noexcept
#else
#define KMXZVAPI_NOEXCEPT
#endif

/* A catalog handed out by ZvOpenCatalog. */
typedef int32_t ZvCatalogHandle;

/* What ZvGetCatalogInfo gives back; the texts are always terminated. */
typedef struct ZvCatalogInfo {
  char tableName[129];
  char columnName[131];
  int32_t featureCount;
  int32_t autoCatalog;
} ZvCatalogInfo;

KMXZVAPI_API int16_t ZvCreateCatalog(const char* tableName, const char* columnName, int32_t autoCatalog,
                                     const char* tableSpaces) KMXZVAPI_NOEXCEPT;
KMXZVAPI_API int16_t ZvSetAutoCatalog(ZvCatalogHandle cHdl, int32_t autoCatalog) KMXZVAPI_NOEXCEPT;
KMXZVAPI_API int16_t ZvOpenCatalog(const char* tableName, const char* columnName, int32_t mode,
                                   ZvCatalogHandle* cHdl) KMXZVAPI_NOEXCEPT;
KMXZVAPI_API int16_t ZvCloseCatalog(ZvCatalogHandle cHdl) KMXZVAPI_NOEXCEPT;
KMXZVAPI_API int16_t ZvDeleteCatalog(const char* tableName, const char* columnName) KMXZVAPI_NOEXCEPT;
KMXZVAPI_API int16_t ZvAddFeature(ZvCatalogHandle cHdl, const char* featureName) KMXZVAPI_NOEXCEPT;
KMXZVAPI_API int16_t ZvRemoveFeature(ZvCatalogHandle cHdl, const char* featureName) KMXZVAPI_NOEXCEPT;
/* The feature names, blank-separated, strncpy'd into bufSize bytes (a cut list is not
 * terminated); *count the number of features. */
KMXZVAPI_API int16_t ZvListFeatures(ZvCatalogHandle cHdl, int32_t bufSize, int32_t* count,
                                    char* featureNames) KMXZVAPI_NOEXCEPT;
KMXZVAPI_API int16_t ZvGetCatalogInfo(ZvCatalogHandle cHdl, ZvCatalogInfo* info) KMXZVAPI_NOEXCEPT;
KMXZVAPI_API int16_t ZvCatalogImage(ZvCatalogHandle cHdl, const char* imgHandle) KMXZVAPI_NOEXCEPT;
KMXZVAPI_API int16_t ZvUncatalogImage(ZvCatalogHandle cHdl, const char* imgHandle) KMXZVAPI_NOEXCEPT;
KMXZVAPI_API int16_t ZvCatalogColumn(ZvCatalogHandle cHdl) KMXZVAPI_NOEXCEPT;
KMXZVAPI_API int16_t ZvReCatalogColumn(ZvCatalogHandle cHdl) KMXZVAPI_NOEXCEPT;
/* Starts the server's debugging with the handle of the previous call; always 0. */
KMXZVAPI_API int16_t ZvDebug(void) KMXZVAPI_NOEXCEPT;
/* Served by host servers only: any other answers -1 with KMX0390E. */
KMXZVAPI_API int16_t ZvGrantForExtender(const char* action, const char* priv, const char* ext,
                                        const char* tableName, const char* grantee) KMXZVAPI_NOEXCEPT;

/* Helpers of the functions above. setProcedureName copies SP_dllr (server types 1 and 2) or
 * SP_name (any other) into procName (procLen bytes); *srvType -1 (or srvType null) asks for the
 * server type first. postSQLError records the SQLCA's text and SQLCODE and returns the SQLCODE. */
KMXZVAPI_API int16_t setProcedureName(char* procName, int32_t procLen, const char* SP_name,
                                      const char* SP_dllr, int32_t* srvType) KMXZVAPI_NOEXCEPT;
KMXZVAPI_API int32_t postSQLError(void) KMXZVAPI_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
