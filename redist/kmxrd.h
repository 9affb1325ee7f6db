// kmxrd.h: the client entry of redistribution, for the command line processor's back end.
//
// KMXRedistribute runs on the calling process's connection: it checks that the server is the
// partitioned edition, binds the package TAVOSYS.KMXDIST3 ("kmxdist3.bnd") when it is
// missing, calls the procedure "KMXRDIST.DLL!_dbRedistributeSP", commits or rolls back, and
// always ends with CONNECT RESET. A failure is recorded with _dbiSetError of the image
// client library, from where DBiGetError reads it.
#ifndef KMX_REDIST_KMXRD_H
#define KMX_REDIST_KMXRD_H

#include <cstdint>

#include "kmxapi.h"

extern "C" {

// 0 on success (the SQLCODE of the CONNECT RESET); the failing return code otherwise.
KMX_API int32_t KMXRedistribute(const char* nodegp, const char* cont) noexcept;
// The package check: 0, -1 (message of up to 1024 bytes), or a server-type query's result.
KMX_API int32_t _dynamicBind(int32_t* sqlCode, char* errorMsgText) noexcept;
KMX_API int16_t GetServerType(int32_t* sqlcode, char* msg) noexcept;
KMX_API int16_t GetRQLOMXServerType(int32_t* sqlcode, char* msg) noexcept;
}

#endif
