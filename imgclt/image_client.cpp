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
#define KMX_MEDIA_PLAY DBiBrowse
#include "media_exports.inc"
