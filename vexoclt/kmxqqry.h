/* kmxqqry.h: the query client API (library kmxqqry): build a content-based image query from
 * features with example values and weights, search the catalog of an image column with it,
 * store and delete named queries, and read the last error. The Old_ functions are the same
 * operations in their per-operation form, each one call of a query procedure that keeps the
 * query on the server under its own handle.
 *
 * Everything runs on the calling thread's current connection; example images from client
 * files or buffers are uploaded on a connection of the library's own (see the README).
 * Results: 0 success, -1 an error with a recorded message (ZvGetErrorCode, ZvGetErrorMsg),
 * other values as documented. One call at a time per process.
 */
#ifndef KMXQQRY_H
#define KMXQQRY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef KMXQQRY_API
#define KMXQQRY_API __attribute__((visibility("default")))
#endif
#ifdef __cplusplus
#define KMXQQRY_NOEXCEPT noexcept
#else
#define KMXQQRY_NOEXCEPT
#endif

/* A query: a number of the process's table of queries, positive, never 0 (the Old_ functions:
 * the server's number). */
typedef int32_t ZvQueryHandle;

/* Source types of an example value. */
#define zviSource_ImageHandle 1
#define zviSource_ClientFile 2
#define zviSource_Buffer 3
#define zviSource_AverageColor 4
#define zviSource_HistogramColor 5
#define zviSource_Sample 6
#define zviSource_ServerFile 7

#define zviHistogramCount 64
/* Hits per search at most. */
#define zviMaxQueryReturns 130

typedef struct ZvColor {
  uint16_t red; /* 0..65535; the query uses the high byte */
  uint16_t green;
  uint16_t blue;
} ZvColor;

typedef struct ZvHistogramColor {
  ZvColor color;
  uint16_t percentage;
} ZvHistogramColor;

typedef struct ZvImageFile {
  char format[9];
  char fileName[251];
} ZvImageFile;

typedef struct ZvImageBuffer {
  char format[12];
  int32_t length;
  unsigned char* image;
} ZvImageBuffer;

typedef struct ZvSampleSource {
  char sampler[132];
  int32_t id;
} ZvSampleSource;

/* An example value; type says which of the other fields holds it. */
typedef struct ZvImageSource {
  int32_t type;
  char imageHandle[251];
  ZvImageFile clientFile; /* also the server file of zviSource_ServerFile */
  ZvImageBuffer buffer;
  ZvSampleSource sample;
  ZvColor averageColor;
  ZvHistogramColor histogramColor[zviHistogramCount];
} ZvImageSource;

/* One hit of a search. */
typedef struct ZvResult {
  char imageHandle[256];
  double score;
} ZvResult;

KMXQQRY_API int16_t ZvQueryCreate(ZvQueryHandle* query) KMXQQRY_NOEXCEPT;
KMXQQRY_API int16_t ZvQueryDelete(ZvQueryHandle query) KMXQQRY_NOEXCEPT;
/* 201: the name is there already (nothing recorded). */
KMXQQRY_API int16_t ZvQueryAddFeature(ZvQueryHandle query, const char* featureName) KMXQQRY_NOEXCEPT;
/* 203 (here and below): no feature of that name (nothing recorded). */
KMXQQRY_API int16_t ZvQueryRemoveFeature(ZvQueryHandle query, const char* featureName) KMXQQRY_NOEXCEPT;
KMXQQRY_API int16_t ZvQuerySetFeatureData(ZvQueryHandle query, const char* featureName,
                                          ZvImageSource* source) KMXQQRY_NOEXCEPT;
KMXQQRY_API int16_t ZvQuerySetFeatureWeight(ZvQueryHandle query, const char* featureName,
                                            double weight) KMXQQRY_NOEXCEPT;
KMXQQRY_API int16_t ZvQueryListFeatures(ZvQueryHandle query, int32_t bufSize, int32_t* count,
                                        char* featureNames) KMXQQRY_NOEXCEPT;
KMXQQRY_API int16_t ZvQueryGetFeatureCount(ZvQueryHandle query, int32_t* count) KMXQQRY_NOEXCEPT;
/* The query string in a buffer of the C allocator, which the caller frees. */
KMXQQRY_API int16_t ZvQueryGetString(ZvQueryHandle query, char** queryString) KMXQQRY_NOEXCEPT;
KMXQQRY_API int16_t ZvQueryNameCreate(ZvQueryHandle query, const char* name,
                                      const char* description) KMXQQRY_NOEXCEPT;
KMXQQRY_API int16_t ZvQueryNameDelete(const char* name) KMXQQRY_NOEXCEPT;
/* scope must be null and resultType 0. 1: more than zviMaxQueryReturns or no hits requested. */
KMXQQRY_API int16_t ZvQuerySearch(ZvQueryHandle query, const char* tableName, const char* columnName,
                                  int32_t requestedHits, void* scope, int32_t resultType,
                                  int32_t* returnedHits, ZvResult* hits) KMXQQRY_NOEXCEPT;
KMXQQRY_API int16_t ZvQueryStringSearch(const char* query, const char* tableName, const char* columnName,
                                        int32_t requestedHits, void* scope, int32_t resultType,
                                        int32_t* returnedHits, ZvResult* hits) KMXQQRY_NOEXCEPT;
/* -2 for a null pointer. */
KMXQQRY_API int16_t ZvGetErrorCode(int32_t* sqlcode, int32_t* messageNumber) KMXQQRY_NOEXCEPT;
KMXQQRY_API int16_t ZvGetErrorMsg(char* msg, int32_t msglen) KMXQQRY_NOEXCEPT;
KMXQQRY_API int16_t ZvStartDebug(void) KMXQQRY_NOEXCEPT;

KMXQQRY_API int16_t Old_ZvQueryCreate(ZvQueryHandle* query) KMXQQRY_NOEXCEPT;
KMXQQRY_API int16_t Old_ZvQueryDelete(ZvQueryHandle query) KMXQQRY_NOEXCEPT;
KMXQQRY_API int16_t Old_ZvQueryAddFeature(ZvQueryHandle query, const char* featureName) KMXQQRY_NOEXCEPT;
KMXQQRY_API int16_t Old_ZvQueryRemoveFeature(ZvQueryHandle query, const char* featureName) KMXQQRY_NOEXCEPT;
KMXQQRY_API int16_t Old_ZvQueryGetFeatureCount(ZvQueryHandle query, int32_t* count) KMXQQRY_NOEXCEPT;
KMXQQRY_API int16_t Old_ZvQueryListFeatures(ZvQueryHandle query, int32_t bufSize, int32_t* count,
                                            char* featureNames) KMXQQRY_NOEXCEPT;
KMXQQRY_API int16_t Old_ZvQueryNameCreate(ZvQueryHandle query, const char* name,
                                          const char* description) KMXQQRY_NOEXCEPT;
KMXQQRY_API int16_t Old_ZvQueryNameDelete(const char* name) KMXQQRY_NOEXCEPT;
KMXQQRY_API int16_t Old_ZvQuerySetFeatureWeight(ZvQueryHandle query, const char* featureName,
                                                double weight) KMXQQRY_NOEXCEPT;
KMXQQRY_API int16_t Old_ZvQuerySetFeatureData(ZvQueryHandle query, const char* featureName,
                                              ZvImageSource* source) KMXQQRY_NOEXCEPT;
KMXQQRY_API int16_t Old_ZvQuerySearch(ZvQueryHandle query, const char* tableName, const char* columnName,
                                      int32_t requestedHits, void* scope, int32_t resultType,
                                      int32_t* returnedHits, ZvResult* hits) KMXQQRY_NOEXCEPT;
KMXQQRY_API int16_t Old_ZvQueryStringSearch(const char* query, const char* tableName, const char* columnName,
                                            int32_t requestedHits, void* scope, int32_t resultType,
                                            int32_t* returnedHits, ZvResult* hits) KMXQQRY_NOEXCEPT;
KMXQQRY_API int16_t Old_ZvGetErrorCode(int32_t* sqlcode, int32_t* messageNumber) KMXQQRY_NOEXCEPT;
KMXQQRY_API int16_t Old_ZvGetErrorMsg(char* msg, int32_t msglen) KMXQQRY_NOEXCEPT;
KMXQQRY_API int16_t Old_ZvQueryStartDebug(void) KMXQQRY_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
