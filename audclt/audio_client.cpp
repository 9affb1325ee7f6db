// audio_client.cpp: the audio client library: the audio kind's constants and last-error store,
// and the shared media client exports under the prefix DBa. Its disable-server function checks
// the server type before the database, with its own server word.
#include "kmxaudio.h"
#include "media_client.h"

namespace {

kmx::badm::ErrorStore gStore;

const kmx::badm::MediaKind kKind{
    "DBa",
    "RQLAUDIO",
    "KMXACNT3",
    "kmxacnt3.bnd",
    "KMXAENBL.DLL!",
    "dba",
    false,
    " OMX for ZMV/5",
    true,
    &gStore,
    {"DBaPlay", "RQLAUDIOPLAYER", "KMXAPL3", "kmxapl3.bnd",
     "SELECT tavosys.filename(cast('%s' AS tavosys.rqlaudio)),  tavosys.format(cast('%s' AS "
     "tavosys.rqlaudio))  "
     "FROM %s",
     "SELECT tavosys.content(cast('%s' AS tavosys.rqlaudio)) FROM %s",
     "SELECT CURRENT SERVER FROM (VALUES(1)) AS oneRowTab", true, false, true},
};

}  // namespace

#define KMX_MEDIA_FN(name) DBa##name
#define KMX_MEDIA_PUT_ERROR _dbaPutError
#define KMX_MEDIA_VALIDATE _dbaValidate
#define KMX_MEDIA_PLAY DBaPlay
#include "media_exports.inc"
