/* kmxbadm.h: the administration library kmxbadm for applications: server control, enablement
 * state, authority checks, referenced files and metadata reorganisation, on the calling
 * thread's current database connection (the caller connects; nothing here connects, commits or
 * disconnects).
 *
 * Every export that can fail ends with two optional outputs: sqlcode (32-bit) and errorMsgText
 * (1024 bytes); either may be null. Results: 0 success, -1 a database or procedure failure (the
 * SQLCODE or return code in sqlcode, its text in errorMsgText), the extender's codes below, or a
 * positive warning. One call at a time per process: the library keeps per-module state.
 */
#ifndef KMXBADM_H
#define KMXBADM_H

#include <stdint.h>

#include "sqlca.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef KMXBADM_API
#define KMXBADM_API __attribute__((visibility("default")))
#endif
#ifdef __cplusplus
#define KMXBADM_NOEXCEPT noexcept
#else
#define KMXBADM_NOEXCEPT
#endif

/* The extender's own codes. */
#define KMXBADM_INVALID_NAME (-10000)    /* KMX0496E */
#define KMXBADM_NO_MEMORY (-10001)       /* KMX0009E */
#define KMXBADM_NOT_AUTHORIZED (-10006)  /* KMX0033E, KMX0050E, KMX0199E */
#define KMXBADM_NO_BIND_FILE (-10007)    /* no bind file name */
#define KMXBADM_NOT_ENABLED (-10201)     /* KMX0005E, KMX0007E, KMX0095W, KMX0096W, KMX0097W */
#define KMXBADM_WRONG_SERVER (-10216)    /* KMX0390E */
#define KMXBADM_NO_PROGRAM (-10109)      /* no browser or player program */
#define KMXBADM_LONG_NAME (-10220)       /* KMX0495E */
#define KMXBADM_SOME_REFUSED 10005       /* KMX0200W */
#define KMXBADM_NOT_PARTITIONED_ONLY 391 /* KMX0391I */

/* Size of the message output, with its NUL. */
#define KMXBADM_MSG_SIZE 1024

/* The pointer value that marks a name as not given to _bestValidateTabColTabspace. */
#define KMXBADM_NOT_GIVEN ((const char*)(intptr_t)-1)

/* One extender enabled for a database or table; arrays are freed with free(). */
typedef struct _EXTENDERINFO {
  char extender[9];     /* at most 8 characters */
  char tablespace[129]; /* at most 128 characters */
} EXTENDERINFO;

/* One enabled user table. */
typedef struct _TABLE {
  char tabschema[9];
  char tabname[19];
  char basetable[28]; /* qualified base metadata table */
  char attrtable[28]; /* qualified attribute metadata table */
} TABLE;

/* One referenced file or referencing row; the array and every filename are freed with free(). */
typedef struct _FILEREF {
  char tqualifier[9];
  char tname[19];
  char column[19];
  char handle[253];
  char* filename; /* null for a row found by _bestIsFileReferenced */
} FILEREF;

/* ---- conventions --------------------------------------------------------------------------- */

/* The text of an SQLCA into msgBuffer (cleared first); "SQL1024N: A database connection doesn't
 * exist." when the formatter fails on SQLCODE -843 or -1024. Returns the formatter's result. */
KMXBADM_API int16_t kmxaintp(char* msgBuffer, int16_t bufferSize, int16_t lineSize,
                             struct sqlca* sqlcaPtr) KMXBADM_NOEXCEPT;
/* srvtype: -1 unknown, 0 host, 1 workstation (from the connection's product signature). */
KMXBADM_API int16_t _bestGetServerType(int32_t* srvtype, int32_t* sqlcode,
                                       char* errorMsgText) KMXBADM_NOEXCEPT;
/* status: the server type, 2 for the partitioned edition. */
KMXBADM_API int16_t _bestGetRQLOMXServerType(int32_t* status, int32_t* sqlcode,
                                             char* errorMsgText) KMXBADM_NOEXCEPT;
/* status: the platform code of the server (11..52), else the server type. */
KMXBADM_API int16_t _bestGetRQLOMXPlatform(int32_t* status, int32_t* sqlcode,
                                           char* errorMsgText) KMXBADM_NOEXCEPT;
/* dbName (19 bytes) and userName (9 bytes) of the current connection; either may be null. */
KMXBADM_API int16_t _bestGetConnectInfo(char* dbName, char* userName, int32_t* sqlcode,
                                        char* errorMsgText) KMXBADM_NOEXCEPT;
/* Binds a bind file found on the search path or in $KMXPATH/bin; the bind's SQLCODE, or -10007.
 * The bind commits the caller's open unit of work. */
KMXBADM_API int32_t _bestBind(const unsigned char* bindFile, const unsigned char* msgFile) KMXBADM_NOEXCEPT;
/* Checks the names an API call received; KMXBADM_NOT_GIVEN skips a name. 0, -10000, -10220 or
 * -10001 with the message. */
KMXBADM_API int32_t _bestValidateTabColTabspace(const char* qualifier, const char* tableName,
                                                const char* columnName, const char* tableSpace,
                                                int32_t* sqlcode, char* msg) KMXBADM_NOEXCEPT;

/* ---- enablement and authority -------------------------------------------------------------- */

/* Status values: 0 not enabled, 1 enabled, -1 (columns) of the extender's type, not enabled. */
KMXBADM_API int16_t _bestIsEnabled(const char* sqlstmt, int16_t* status, int16_t* count, int32_t* sqlcode,
                                   char* errorMsgText) KMXBADM_NOEXCEPT;
KMXBADM_API int16_t _bestIsDatabaseEnabled(const char* extendername, int16_t* status, int32_t* sqlcode,
                                           char* errorMsgText) KMXBADM_NOEXCEPT;
KMXBADM_API int16_t _bestIsTableEnabled(const char* tablename, const char* extendername, int16_t* status,
                                        int32_t* sqlcode, char* errorMsgText) KMXBADM_NOEXCEPT;
KMXBADM_API int16_t _bestIsColumnEnabled(const char* tablename, const char* columnname,
                                         const char* extendername, int16_t* status, int32_t* sqlcode,
                                         char* errorMsgText) KMXBADM_NOEXCEPT;
/* typeschema (9 bytes) and typename (19 bytes) of a column: "SYSKTX  " and "?" for no
 * distinct type. */
KMXBADM_API int16_t _bestGetColumnDesc(const char* tabschema, const char* tabname, const char* column,
                                       char* typeschema, char* typename_, int32_t* sqlcode,
                                       char* errorMsgText) KMXBADM_NOEXCEPT;
KMXBADM_API int16_t _bestDatabaseEnabled(int32_t* numberOfExtenders, EXTENDERINFO** ppExtenderList,
                                         int32_t* sqlcode, char* errorMsgText) KMXBADM_NOEXCEPT;
KMXBADM_API int16_t _bestTableEnabled(const char* tablename, int32_t* numberOfExtenders,
                                      EXTENDERINFO** ppExtenderList, int32_t* sqlcode,
                                      char* errorMsgText) KMXBADM_NOEXCEPT;
/* Runs a two-column query (extender, table space) into pExtenderList, at most as many rows as
 * the last count of _bestDatabaseEnabled or _bestTableEnabled allowed for. */
KMXBADM_API int16_t _bestGetExtenderInfo(const char* sqlstmt, EXTENDERINFO* pExtenderList, int32_t* sqlcode,
                                         char* errorMsgText) KMXBADM_NOEXCEPT;
/* The enabled columns of a table: *columnList is count pointers to 19-byte names, one free(). */
KMXBADM_API int16_t _GetExtenderColumnList(const char* tabschema, const char* tabname, const char* extender,
                                           int32_t* count, char*** columnList, int32_t* sqlcode,
                                           char* errorMsgText) KMXBADM_NOEXCEPT;
/* check: 1 DBADM, 2 SYSADM, 4 SYSCTRL, 8 SYSMAINT; 0 when one is held, else -10006. */
KMXBADM_API int16_t _bestCheckDBAAuth(int32_t check, int32_t* sqlcode, char* errorMsgText) KMXBADM_NOEXCEPT;
/* priv: letters out of C A S I U D, one of whose privileges must be held. */
KMXBADM_API int16_t _bestCheckTABAuth(const char* dbname, const char* user, const char* tabschema,
                                      const char* tabname, const char* priv, int32_t* sqlcode,
                                      char* errorMsgText) KMXBADM_NOEXCEPT;
/* opCode 1 database, 2 table, 3 column; dbName (19 bytes) and userName (9 bytes) may be null. */
KMXBADM_API int16_t _bestCheckAuth(int32_t opCode, const char* tableName, char* dbName, char* userName,
                                   int32_t* sqlcode, char* errorMsgText) KMXBADM_NOEXCEPT;
KMXBADM_API int16_t _bestGrantForExtender(const char* extName, const char* tablename, const char* grantee,
                                          const char* priv, int32_t* sqlcode,
                                          char* errorMsgText) KMXBADM_NOEXCEPT;

/* ---- server control ------------------------------------------------------------------------ */

/* The procedure name of the extender-services stop (50 bytes); called by no function here. */
extern KMXBADM_API char hvRPCStopExtenderServices[50];

/* Start, stop or disable the request server of the connected database, whose name goes into
 * dbname (19 bytes). Mask 15 of _bestCheckDBAAuth is required. */
KMXBADM_API int16_t _bestStartServer(char* dbname, int32_t* sqlcode, char* errorMsgText) KMXBADM_NOEXCEPT;
KMXBADM_API int16_t _bestStartExtenderServices(char* dbname, int32_t nodenum, int32_t* sqlcode,
                                               char* errorMsgText) KMXBADM_NOEXCEPT;
KMXBADM_API int16_t _bestStopServer(char* dbname, int32_t* sqlcode, char* errorMsgText) KMXBADM_NOEXCEPT;
/* 391 with KMX0391I on a partitioned server. */
KMXBADM_API int16_t _bestDisableServer(char* dbname, int32_t* sqlcode, char* errorMsgText) KMXBADM_NOEXCEPT;
KMXBADM_API int16_t _bestStopServerIfNoExtender(char* dbname, int32_t* sqlcode,
                                                char* errorMsgText) KMXBADM_NOEXCEPT;
/* option 0 stops, 1 starts the request server of dbname ("" the connected database) on a node. */
KMXBADM_API int16_t _bestDisconnectServer(int16_t option, const char* dbname, int32_t nodenum,
                                          int32_t* sqlcode, char* errorMsgText) KMXBADM_NOEXCEPT;
/* status: 2732 bytes; dbname "ALL" asks for every database. */
KMXBADM_API int16_t _bestGetServerStatus(const char* dbname, char* status, int32_t* sqlcode,
                                         char* errorMsgText) KMXBADM_NOEXCEPT;
/* status and errorStatus: 3 x 2731 characters and a NUL each. */
KMXBADM_API int16_t _bestGetExtenderServicesStatus(const char* dbname, int32_t nodenum, char* status,
                                                   char* errorStatus, int32_t* sqlcode,
                                                   char* errorMsgText) KMXBADM_NOEXCEPT;
/* The extender's settings on the server as name=value lines (2732 bytes). */
KMXBADM_API int16_t _bestGetStpEnv(char* status, int32_t* sqlcode, char* errorMsgText) KMXBADM_NOEXCEPT;

/* ---- referenced files and reorganisation --------------------------------------------------- */

/* The enabled tables of "criteria" (a condition on TAVOSYS.METATABLENAMES); freed with free(). */
KMXBADM_API int16_t _GetTableList(const char* criteria, int32_t* tableCount, TABLE** tableList,
                                  int32_t* sqlcode, char* errorMsgText) KMXBADM_NOEXCEPT;
/* Appends one FILEREF (the list grows by 100 entries); 0 or -10001. */
KMXBADM_API int16_t PutToFileRefList(const char* qualifier, const char* name, const char* handle,
                                     const char* filename, int32_t* count, FILEREF** list) KMXBADM_NOEXCEPT;
/* The name under which the server finds filename on the extender's import path (255 bytes). */
KMXBADM_API void admGetTempFileName(const char* extender, const char* filename,
                                    char* tempfile) KMXBADM_NOEXCEPT;

/* The server files referenced by one table, a user's tables or the database (qualifier: "" all),
 * with their full paths; an inaccessible file is marked "(*)". 10005 or -10006 when some or all
 * tables cannot be read; the list gathered is returned in every case. */
KMXBADM_API int16_t _bestGetReferencedFiles(const char* extender, const char* userTable, int32_t* fileCnt,
                                            FILEREF** fileList, int32_t* sqlcode,
                                            char* errorMsgText) KMXBADM_NOEXCEPT;
KMXBADM_API int16_t _bestGetReferencedFilesForUser(const char* extender, const char* user, int32_t* fileCnt,
                                                   FILEREF** fileList, int32_t* sqlcode,
                                                   char* errorMsgText) KMXBADM_NOEXCEPT;
KMXBADM_API int16_t _bestGetDBReferencedFiles(const char* extender, const char* qualifier, int32_t* fileCnt,
                                              FILEREF** fileList, int32_t* sqlcode,
                                              char* errorMsgText) KMXBADM_NOEXCEPT;
KMXBADM_API int16_t _bestGetInaccessibleFiles(const char* extender, const char* userTable, int32_t* fileCnt,
                                              FILEREF** fileList, int32_t* sqlcode,
                                              char* errorMsgText) KMXBADM_NOEXCEPT;
KMXBADM_API int16_t _bestGetInaccessibleFilesForUser(const char* extender, const char* user, int32_t* fileCnt,
                                                     FILEREF** fileList, int32_t* sqlcode,
                                                     char* errorMsgText) KMXBADM_NOEXCEPT;
KMXBADM_API int16_t _bestGetDBInaccessibleFiles(const char* extender, const char* qualifier, int32_t* fileCnt,
                                                FILEREF** fileList, int32_t* sqlcode,
                                                char* errorMsgText) KMXBADM_NOEXCEPT;
/* The rows that reference filename: schema, table, column and handle, no file name. */
KMXBADM_API int16_t _bestIsFileReferenced(const char* extender, const char* userTable, const char* filename,
                                          int32_t* tableCount, FILEREF** tableList, int32_t* sqlcode,
                                          char* errorMsgText) KMXBADM_NOEXCEPT;
KMXBADM_API int16_t _bestIsFileDBReferenced(const char* extender, const char* qualifier, const char* filename,
                                            int32_t* tableCount, FILEREF** tableList, int32_t* sqlcode,
                                            char* errorMsgText) KMXBADM_NOEXCEPT;
/* Deletes the metadata rows that no enabled column of their table references; in the caller's
 * unit of work. */
KMXBADM_API int16_t _bestReorgMetaData(const char* extender, const char* userTableName, int32_t* sqlcode,
                                       char* errorMsgText) KMXBADM_NOEXCEPT;
KMXBADM_API int16_t _bestReorgMetaDataForUser(const char* extender, const char* user, int32_t* sqlcode,
                                              char* errorMsgText) KMXBADM_NOEXCEPT;
KMXBADM_API int16_t _bestReorgDBMetaData(const char* extender, const char* qualifier, int32_t* sqlcode,
                                         char* errorMsgText) KMXBADM_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
