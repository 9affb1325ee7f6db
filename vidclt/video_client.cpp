// video_client.cpp: the video client library: the video kind's constants and last-error store,
// and the shared media client exports under the prefix DBv.
#include "kmxvideo.h"
#include "media_client.h"

namespace {

kmx::badm::ErrorStore gStore;

const kmx::badm::MediaKind kKind{
    "DBv",
    "RQLVIDEO",
    "KMXVCNT3",
    "kmxvcnt3.bnd",
    "KMXVENBL.DLL!",
    "dbv",
    false,
    "OMX for ZMV/5",
    false,
    &gStore,
    {"DBvPlay", "RQLVIDEOPLAYER", "KMXVPL3", "kmxvpl3.bnd",
     "SELECT tavosys.filename(cast('%s' AS tavosys.rqlvideo)),  tavosys.format(cast('%s' AS "
     "tavosys.rqlvideo)) "
     "FROM %s",
     "SELECT tavosys.content(cast('%s' AS tavosys.rqlvideo)) FROM %s",
     "SELECT CURRENT SERVER FROM (VALUES(1)) AS oneRowTab", true, true, false},
};

}  // namespace

#define KMX_MEDIA_FN(name) DBv##name
#define KMX_MEDIA_PUT_ERROR _dbvPutError
#define KMX_MEDIA_VALIDATE _dbvValidate
#include "media_exports.inc"

extern "C" KMX_API int32_t DBvPlay(const char* playerName, int32_t inputType, const char* inputValue,
                                   int32_t waitFlag) noexcept {
  return kmx::badm::play(kKind, playerName, inputType, inputValue, waitFlag);
}

extern "C" KMX_API int32_t autoBind(const char* bindFile, const char* msgFile, const char* packageName,
                                    char* dbName) noexcept {
  return kmx::badm::autoBind(kKind, bindFile, msgFile, packageName, dbName);
}
