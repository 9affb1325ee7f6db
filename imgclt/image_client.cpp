// image_client.cpp: the image client library: the image kind's constants and last-error store,
// and the shared media client exports under the prefix DBi.
#include "kmximage.h"
#include "media_client.h"

namespace {

kmx::badm::ErrorStore gStore;

const kmx::badm::MediaKind kKind{
    "DBi",
    "RQLIMAGE",
    "KMXICNT3",
    "kmxicnt3.bnd",
    "KMXIENBL.DLL!",
    "dbi",
    true,
    "OMX for ZMV/5",
    false,
    &gStore,
    {"DBiBrowse", "RQLIMAGEBROWSER", "KMXIBR3", "kmxibr3.bnd",
     "SELECT tavosys.filename(cast('%s' AS tavosys.rqlimage)),  tavosys.format(cast('%s' AS "
     "tavosys.rqlimage))  "
     "FROM %s",
     "SELECT tavosys.content(cast('%s' AS tavosys.rqlimage)) FROM %s",
     "SELECT USER FROM (VALUES(1)) AS oneRowTab", false, false, false},
};

}  // namespace

#define KMX_MEDIA_FN(name) DBi##name
#define KMX_MEDIA_PUT_ERROR _dbiSetError
#define KMX_MEDIA_VALIDATE _dbiValidate
#include "media_exports.inc"

extern "C" KMX_API int32_t DBiBrowse(const char* playerName, int32_t inputType, const char* inputValue,
                                     int32_t waitFlag) noexcept {
  return kmx::badm::play(kKind, playerName, inputType, inputValue, waitFlag);
}

extern "C" KMX_API int32_t autoBind(const char* bindFile, const char* msgFile, const char* packageName,
                                    char* dbName) noexcept {
  return kmx::badm::autoBind(kKind, bindFile, msgFile, packageName, dbName);
}
