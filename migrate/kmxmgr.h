/* kmxmgr.h: the migration caller kmxmgr. KMXMgDatabase connects to a database enabled by the
 * previous version, makes sure the package TAVOSYS.KMXMGR3 is bound and calls the migration
 * procedure "KMXMGRS.DLL!_dbMigrateDatabaseSP" in the database server; it leaves the process
 * disconnected. Failures are also recorded as the image client library's last error
 * (DBiGetError). */
#ifndef KMX_MIGRATE_KMXMGR_H
#define KMX_MIGRATE_KMXMGR_H

#include <stdint.h>

#include "kmxapi.h"

#ifdef __cplusplus
#define KMXMGR_NOEXCEPT noexcept
extern "C" {
#else
#define KMXMGR_NOEXCEPT
#endif

/* database, user, password: at most 8 characters each. The migration's return code when it is
 * not 0, else the SQLCODE of the final CONNECT RESET. */
KMX_API int32_t KMXMgDatabase(const char* database, const char* user, const char* password);
/* The package check: probe, bind on -805, -818 or -572, grant EXECUTE to PUBLIC, probe again.
 * dbName (19 bytes, may be null) receives the current database's name. 0 or the failing code. */
KMX_API int32_t autoBind(const char* bindFile, const char* msgFile, const char* package,
                         char* dbName) KMXMGR_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
