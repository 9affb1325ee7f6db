// image_client.cpp: the image client library: the image kind's constants and last-error store,
// and the shared media client exports under the prefix DBi.
#include "kmximage.h"
#include "media_client.h"

namespace {

kmx::badm::ErrorStore gStore;

const kmx::badm::MediaKind kKind{
    "DBi", "RQLIMAGE", "KMXICNT3",      "kmxicnt3.bnd", "KMXIENBL.DLL!",
    "dbi", true,       "OMX for ZMV/5", false,          &gStore,
};

}  // namespace

#define KMX_MEDIA_FN(name) DBi##name
#define KMX_MEDIA_PUT_ERROR _dbiSetError
#define KMX_MEDIA_VALIDATE _dbiValidate
#include "media_exports.inc"
