// kmxienbl.h: what the image enable library kmxienbl exports to the other libraries of the
// database server beside its registered procedures.
#ifndef KMX_IMAGE_KMXIENBL_H
#define KMX_IMAGE_KMXIENBL_H

#include <cstdint>

#include "kmxapi.h"

extern "C" {

// Enables the upload table of query examples, TAVOSYS.VEXOTEMP, and its column SAMPLE for
// images with the extender's own rights (the request server's), whoever calls: 0 when the
// column is enabled afterwards or the table does not exist yet; else the failure, its SQLCODE
// in *sqlcode and its message in msg (1025 bytes).
KMX_API int32_t _dbiEnableUploadTable(const char* db, int32_t* sqlcode, char* msg);
}

#endif
