// kmxrdist.h: the redistribution procedure, loaded by the database server.
//
// _dbRedistributeSP (node group, instance, database, continue word; return code, SQLCODE,
// message) runs the driver redist1 for every catalog of TAVOSYS.VEXOMETA: it finds the images
// whose rows now live on another node than their handle names, has the four step programs
// move their feature records between the nodes' catalog files in batches of 50, and rewrites
// the node field of their handles in the user table and the queue tables. A run that failed
// keeps TAVOSYS.REDISTRIBUTE with the catalogs not yet done, and "CONTINUE" resumes there.
#ifndef KMX_REDIST_KMXRDIST_H
#define KMX_REDIST_KMXRDIST_H

#include <cstdint>

#include "kmxapi.h"
#include "sqlca.h"
#include "sqlda.h"

#ifdef __cplusplus
extern "C" {
#endif

// The driver: 0 on success (sqlcode 0); 1 when another run holds the guard (sqlcode 1);
// -1 on any failure, with sqlcode the failing call's code and errorMsgText (at least 1125
// bytes) the message; -7 when no log can be opened.
KMX_API int16_t redist1(const char* nodegp, const char* instname, const char* dbname, const char* cont,
                        int32_t* sqlcode, char* errorMsgText);

// The stored-procedure entry: inputs 1 to 4, outputs 5 to 7 of RedistProcArgs. Returns 1.
KMX_API int32_t _dbRedistributeSP(void* inputData, sqlda* ida, sqlda* oda, sqlca* ca) noexcept;

#ifdef __cplusplus
}
#endif

#endif
