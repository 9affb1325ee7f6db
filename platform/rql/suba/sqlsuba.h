// sqlsuba.h: the database manager's partitioning service (RQLSUBA) as UDF libraries call it.
// Link librqlsuba.
#ifndef RQL_SUBA_SQLSUBA_H
#define RQL_SUBA_SQLSUBA_H

#include <stdint.h>

#include "kmxapi.h"

#ifdef __cplusplus
#define SQLSUBA_NOEXCEPT noexcept
extern "C" {
#else
#define SQLSUBA_NOEXCEPT
#endif

// Size of the work area the caller passes to sqluihsh.
#define SQLU_HASH_WORKAREA_SIZE 136

// Finds a partitioning-key value that belongs to partition `partition` (0 .. 4095): *key receives
// the smallest non-negative INTEGER whose partition (the SQL function PARTITION) is `partition`.
// `workArea` is the caller's work area of SQLU_HASH_WORKAREA_SIZE bytes; it may be null and is
// not used. Returns 0, or -1 (nothing written) for a partition outside 0 .. 4095 or a null key.
KMX_API int sqluihsh(int32_t partition, int32_t* key, char* workArea) SQLSUBA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
