// video_client.cpp: the video client library: the video kind's constants and last-error store,
// and the shared media client exports under the prefix DBv.
#include "kmxvideo.h"
#include "media_client.h"

namespace {

kmx::badm::ErrorStore gStore;

const kmx::badm::MediaKind kKind{
    "DBv", "RQLVIDEO", "KMXVCNT3",      "kmxvcnt3.bnd", "KMXVENBL.DLL!",
    "dbv", false,      "OMX for ZMV/5", false,          &gStore,
};

}  // namespace

#define KMX_MEDIA_FN(name) DBv##name
#define KMX_MEDIA_PUT_ERROR _dbvPutError
#define KMX_MEDIA_VALIDATE _dbvValidate
#include "media_exports.inc"
