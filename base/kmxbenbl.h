/* kmxbenbl.h: the enable core of the media extenders (library kmxbenbl). Database, table
 * and column enable and disable for one extender, the column triggers and the base UDF
 * definitions, run on a connection of the UDF SQL client to the request server of the
 * database; the migration exports run on a direct call-level-interface connection.
 * Results are the return codes below, an SQLCODE, or a client code; sqlcode receives the
 * SQLCODE or code, errorMsgText (may be null, 1025 bytes) the message. Nothing here
 * commits but the staging tables' statements: the caller commits on success and rolls back on
 * failure. */
#ifndef KMX_BASE_KMXBENBL_H
#define KMX_BASE_KMXBENBL_H

#include <stdint.h>

#include "kmxapi.h"
#include "rqlcli.h"
#include "udfsql.h"

#define KMX_ENBL_OK 0
#define KMX_ENBL_ALREADY 10000
#define KMX_ENBL_NOT_ENABLED_WARN 10003
#define KMX_ENBL_NO_MEMORY (-10001)
#define KMX_ENBL_OTHER_UDT (-10200)
#define KMX_ENBL_NOT_ENABLED (-10201)
#define KMX_ENBL_METATABLE_MISSING (-10205)
#define KMX_ENBL_NO_TRIGGER_NAME (-10206)
#define KMX_ENBL_NO_COLUMN (-10207)
#define KMX_ENBL_COLUMN_TYPE (-10208)
#define KMX_ENBL_NO_TABLE (-10210)
#define KMX_ENBL_OTHER_TABLESPACES (-10213)
#define KMX_ENBL_TABLE_NODEGROUP (-10214)
#define KMX_ENBL_NODEGROUPS (-10215)

#ifdef __cplusplus
extern "C" {
#endif

KMX_API int16_t _bestEnableDatabase(USESessionHandle hdbc, const char* databaseName,
                                    const char* extenderSchema, const char* extenderName, int16_t managedBLOB,
                                    const char* udt, const char* tableSpaceSpecs, int32_t* sqlcode,
                                    char* errorMsgText);
/* The staging tables of the database enable (<ext>BASEIMPORT, <ext>ATTRIMPORT: unlogged), their
 * indexes and the attribute columns attrColumns (an ALTER TABLE, may be null), made before the
 * enable's unit of work, each statement committed by itself, unless the extender is enabled
 * already; a staging table left by an enable that died is dropped (committed) and made anew.
 * *made is 1 when they were made here. On a failure nothing of them is left. After a failed
 * enable, _bestDropStagingTables drops them, each drop committed. */
KMX_API int16_t _bestMakeStagingTables(USESessionHandle hdbc, const char* extenderSchema,
                                       const char* extenderName, int16_t managedBLOB,
                                       const char* tableSpaceSpecs, const char* attrColumns, int16_t* made,
                                       int32_t* sqlcode, char* errorMsgText);
KMX_API int16_t _bestDropStagingTables(USESessionHandle hdbc, const char* extenderSchema,
                                       const char* extenderName, int32_t* sqlcode, char* errorMsgText);
KMX_API int16_t _bestDisableDatabase(USESessionHandle hdbc, const char* databaseName,
                                     const char* extenderSchema, const char* extenderName, int32_t* sqlcode,
                                     char* errorMsgText);
KMX_API int16_t _bestEnableTable(USESessionHandle hdbc, const char* databaseName, const char* extenderSchema,
                                 const char* extenderName, const char* userTable, const char* tableSpaceSpecs,
                                 char* attrTableName, int32_t* sqlcode, char* errorMsgText);
KMX_API int16_t _bestDisableTable(USESessionHandle hdbc, const char* databaseName, const char* extenderSchema,
                                  const char* extenderName, const char* userTable, int32_t* sqlcode,
                                  char* errorMsgText);
KMX_API int16_t _bestEnableColumn(USESessionHandle hdbc, const char* databaseName, const char* extenderSchema,
                                  const char* extenderName, const char* userTable, const char* column,
                                  int32_t* sqlcode, char* errorMsgText);
KMX_API int16_t _bestDisableColumn(USESessionHandle hdbc, const char* databaseName,
                                   const char* extenderSchema, const char* extenderName, const char* table,
                                   const char* columnName, int32_t* sqlcode, char* errorMsgText);
/* The 16 column triggers (15 for audio) and their rows in <ext>TRIGGERS. migrate 0: on
 * hdbc/hstmt; 1: on the direct connection _hdbc. */
KMX_API int16_t _bestCreateTriggers(USESessionHandle hdbc, USEStatementHandle hstmt, SQLHENV _henv,
                                    SQLHDBC _hdbc, int16_t migrate, const char* dbname, const char* extschema,
                                    const char* extname, const char* udt, const char* tcreator,
                                    const char* tname, const char* column, char deleteAction,
                                    const char* baseTable, const char* attrTable, int32_t* sqlcode,
                                    char* errorMsgText);

/* Migration exports, on a connection the caller opened through the call-level interface.
 * BuildVersion5Handle: the 180-character handle of the previous layout in the current one
 * (177 characters, no partition tail), its identity; -10005 for a malformed old handle. */
KMX_API int16_t BuildVersion5Handle(const char* oldHandle, const char* newBaseMetaTable, char* newHandle,
                                    char* newIdentity);
KMX_API int16_t _dbbDropFunctions(SQLHENV henv, SQLHDBC hdbc, const char* extName, int32_t* sqlcode,
                                  char* szErrorMsg, int16_t cbErrorMsgMax);
KMX_API int16_t _dbbCreateFunctions(SQLHENV henv, SQLHDBC hdbc, const char* extName, int32_t* sqlcode,
                                    char* szErrorMsg, int16_t cbErrorMsgMax);
KMX_API int16_t DBDropTriggers(SQLHENV henv, SQLHDBC hdbc, const char* extender, const char* tabschema,
                               const char* tabname, int32_t* sqlcode, char* errMsgText, int16_t errMsgTextSZ);
KMX_API int16_t DBCreateTriggers(SQLHENV henv, SQLHDBC hdbc, const char* dbname, const char* extender,
                                 const char* tabschema, const char* tabname, const char* colname,
                                 const char* baseTable, const char* attrTable, int32_t* sqlcode,
                                 char* errMsgText, int16_t errMsgTextSZ);

/* Appends a statement (and after a failure the error line) to enable.log in the instance's
 * log directory when RQLEXT_TRACE is "ON" or "on". Shared with the media enable libraries. */
KMX_API void _bestEnableLog(const char* text, int failed);

#ifdef __cplusplus
}
#endif

#endif
