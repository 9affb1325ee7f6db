/* kmximage.h: the image client library kmximage: enable and disable a database, table or
 * column for images, ask what is enabled, and read the library's last failure. */
#ifndef KMXIMAGE_H
#define KMXIMAGE_H

#include "image_attrs.h"
#include "kmxmclt.h"

#ifdef __cplusplus
extern "C" {
#endif

KMX_MEDIA_CLIENT_DECLARE(DBi, _dbiSetError, _dbiValidate)

#ifdef __cplusplus
}
#endif

#endif
