/* kmxmgrs.h: the database migration procedure library kmxmgrs, loaded by the database server.
 * _dbMigrateDatabaseSP converts a database enabled by the previous version: the extender
 * catalog, the functions of every enabled kind, the metadata tables, the handles of every
 * enabled column, the column triggers and the image-query feature catalogs. The log is
 * xmigrate.log in RQLMMTEMP. The log arguments are the log object of the calling program
 * (a kmx::mgr::Log), or null. */
#ifndef KMX_MIGRATE_KMXMGRS_H
#define KMX_MIGRATE_KMXMGRS_H

#include <stdint.h>

#include "kmxapi.h"
#include "rqlcli.h"
#include "sqlca.h"
#include "sqlda.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entries 1 to 3: database, user, password (input); 4: return code; 5: SQLCODE; 6: message
 * (1125 bytes). Returns 1. */
KMX_API int32_t _dbMigrateDatabaseSP(void* data, struct sqlda* in, struct sqlda* out, struct sqlca* ca);
/* 0 done; 1 done except the tables the message names; else the failing code. */
KMX_API int16_t _dbMigrateDatabase(const char* database, const char* user, const char* password,
                                   int32_t* sqlcode, char* message);

KMX_API void cliPrintError(SQLHENV env, SQLHDBC dbc, SQLHSTMT st, void* log);
KMX_API int16_t cliCheckError(SQLHENV env, SQLHDBC dbc, SQLHSTMT st, SQLRETURN rc, void* log);
KMX_API int16_t cliInitialize(SQLHENV* env, SQLHDBC* dbc, const char* database, const char* user,
                              const char* password, void* log);
KMX_API int16_t cliTerminate(SQLHENV env, SQLHDBC dbc, void* log);

/* The enabled tables of one kind named by the query's rows (extender name, qualifier, table,
 * old base table, old attribute table). */
KMX_API int16_t dbmgr2(SQLHENV env, SQLHDBC dbc, const char* tableQuery, const char* database,
                       const char* extender, const char* type, void* log);
/* Moves the feature records of one image from the old handle to the new one in the catalog's
 * feature tables, in every node directory that holds the catalog. */
KMX_API int16_t dbmgrq(char* database, const char* catalog, const char* oldHandle, const char* newHandle,
                       void* log);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
class ZvDatabaseClass;
class ZvFeatureClass;
/* The feature classes of a catalog (at most max); the count stored. */
KMX_API int getCatalogFeatureList(const char* catalog, const char* directory, ZvFeatureClass** features,
                                  int max, void* log);
/* The record of oldHandle moved to newHandle (keys with their NUL): 0, else -1. The new record
 * is written before the old one is deleted. */
KMX_API int UpdateKey(ZvDatabaseClass& table, const char* oldHandle, const char* newHandle, void* log);
#endif

#endif
