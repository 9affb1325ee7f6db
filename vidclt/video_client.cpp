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
#define KMX_MEDIA_PLAY DBvPlay
#include "media_exports.inc"
