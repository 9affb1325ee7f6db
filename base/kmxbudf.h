/* kmxbudf.h: what the base UDF library kmxbudf exports: the media handle builders and
 * readers, the file-name resolvers (shared with kmxbrpc, kmxbrpc.h), the import and content
 * replacement cores that the media UDF libraries call, the DBINFO extract, and the base UDF
 * entry points that the function definitions of an enabled database name
 * ("kmxbudf!_BESTGETCONTENTSIZE" and the others).
 *
 * Texts are NUL-terminated unsigned char strings unless a LONG VARCHAR value
 * (sqludf_lvarchar: a 16-bit length and the characters) is named. Results are 16-bit codes:
 * 0 success, negative failure (KMX_RC_* of kmxbrpc.h and the ones below); a core that fails
 * has written an SQLSTATE (6 bytes) and a message (at most 70 bytes and a NUL).
 *
 * Handles are user input: every reader checks each character against its field before a
 * field is used, and every UDF that connects to a request server first checks that the
 * handle names the database its statement runs in.
 */
#ifndef KMXBUDF_H
#define KMXBUDF_H

#include <stdint.h>

#include "kmxapi.h"
#include "kmxbrpc.h"
#include "sqludf.h"
#include "udfsql.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- codes ----------------------------------------------------------------------------- */
#define KMX_RC_LOCATOR (-10000)      /* the length of a locator could not be read */
#define KMX_RC_METADATA (-10201)     /* no row in the table of enabled columns */
#define KMX_RC_NO_FILENAME (-10203)  /* an import without a file name */
#define KMX_RC_BLOB_TO_FILE (-10204) /* locator content could not be written to a file */
#define KMX_RC_NO_PRIVILEGE (-551)   /* the user lacks the right on the object's table */

/* ---- shared records -------------------------------------------------------------------- */

/* The DBINFO block reduced to five fields, each cut at its first blank. */
typedef struct DATABASE_INFO {
  char rqlextServer[19]; /* database name, at most 18 characters */
  char tableSchema[31];  /* at most 30 */
  char tableName[19];    /* at most 18 */
  char columnName[19];   /* at most 18 */
  char userid[9];        /* authorization id, at most 8 */
} DATABASE_INFO;

/* The scratchpad of a media or base UDF (the database manager's, 100 bytes). Its data area is
 * laid out as: the UDF SQL client connection (offset 0, 8 bytes), 36 bytes of base state, of
 * which the base layer keeps a pointer to its state record at offset 8 and one to its cache of
 * access checks at offset 16 (KMX_SP_ACCESS), 48 bytes of media
 * state (offset 44), the trace word (offset 92, 8 bytes). The area need not be aligned:
 * read and write the fields through the accessors below. */
typedef sqludf_scratchpad SCRATCHPAD;
#define KMX_SP_CONNECTION 0
#define KMX_SP_BASE 8
#define KMX_SP_MEDIA 44
#define KMX_SP_TRACE 92

/* The connection a media UDF keeps in the scratchpad. */
KMX_API USESessionHandle _bestScratchConnection(const SCRATCHPAD* scratch) noexcept;
KMX_API void _bestSetScratchConnection(SCRATCHPAD* scratch, USESessionHandle hdbc) noexcept;

/* The comment argument that asks the replacement core to keep the stored comment. */
#define KMX_KEEP_COMMENT ((const sqludf_lvarchar*)(intptr_t)-1)

/* ---- handles --------------------------------------------------------------------------- */

/* The identity reader: all twelve separators of a 198-character handle (a shorter text is read
 * as blank-padded to 198 characters: the database ignores trailing blanks). On success
 * the first 33 characters and a NUL go into identity (34 bytes), and the decimal numbers of
 * the partition tail into *pk, *partition and *nodenum (each may be null). -10005 for a
 * handle that is absent or not well formed. */
KMX_API int16_t _bestGetIdentityFromHandle(const unsigned char* pHandleX, unsigned char* identity, long* pk,
                                           long* partition, long* nodenum) noexcept;

/* A new handle (199 bytes with its NUL) for an import into pHandle, and its staging identity
 * (33 characters, not terminated) into pIdentity: the handle's first 14 characters and 19
 * blanks, whatever column DBINFO names (the column triggers look the staged rows up so). */
KMX_API int16_t _bestBuildHandleForImport(const DATABASE_INFO* pDataBaseInfo, SCRATCHPAD* scratch,
                                          const unsigned char* pExtenderSchema,
                                          const unsigned char* pExtenderName, unsigned char* pHandle,
                                          unsigned char* pIdentity) noexcept;

/* Handles derived for a change of an existing object: pNewHandle (199 bytes) and
 * pNewIdentity (34 bytes) get the kind letter and origin word of the change and a fresh
 * update stamp. -10005 when pHandle is not valid. */
KMX_API int16_t _bestBuildHandleForUpdate(const unsigned char* pHandle, unsigned char* pNewHandle,
                                          unsigned char* pNewIdentity) noexcept;
KMX_API int16_t _bestBuildHandleForThumbnail(const unsigned char* pHandle, unsigned char* pNewHandle,
                                             unsigned char* pNewIdentity) noexcept;
KMX_API int16_t _bestBuildHandleForContent(const unsigned char* pHandle, unsigned char* pNewHandle,
                                           unsigned char* pNewIdentity) noexcept;
KMX_API int16_t _bestBuildHandleForReplace(const unsigned char* pHandle, unsigned char* pNewHandle,
                                           unsigned char* pNewIdentity) noexcept;
KMX_API int16_t _bestBuildHandleForComment(const unsigned char* pHandle, unsigned char* pNewHandle,
                                           unsigned char* pNewIdentity) noexcept;

/* The millisecond of the current time (0 to 999). */
KMX_API void _bestGetRandomNumber(long* number) noexcept;

/* After a duplicate staging key: the uniquifier at offset 8 of identity, read as hexadecimal,
 * plus one, written back with "%X"; the identity's first 32 characters go into the handle,
 * whose kind letter stays. */
KMX_API void FixRandom(unsigned char* identity, unsigned char* handle) noexcept;

/* ---- the rows a statement staged ---------------------------------------------------------
 * _bestNoteStaged records, in the backend running the UDF, that its statement staged rows under
 * identity (33 characters) in stagingTable ("<schema>.<extender>BASEIMPORT" or ATTRIMPORT), for
 * the user the statement acts for; every staging insert notes its identity once it succeeded. 0, or
 * -1 with SQLSTATE 38624 and a message written when the record could not be made.
 * _bestStagedHere answers SQLUDF_RC_OK when this backend noted that identity of that extender for
 * that user in this statement (scope SQLUDF_STAGED_STATEMENT) or this transaction
 * (SQLUDF_STAGED_TRANSACTION), else SQLUDF_RC_NO_PRIVILEGE: staged rows are read, moved or removed
 * only for the user and the statement that staged them (sqludf.h). */
KMX_API int16_t _bestNoteStaged(const char* stagingTable, const unsigned char* identity, char* sqlstate,
                                char* msgtext) noexcept;
KMX_API int32_t _bestStagedHere(const char* stagingTable, const unsigned char* identity,
                                int32_t scope) noexcept;

/* _bestStagedSql writes into text (size bytes, KMX_STAGED_SQL_MAX will do) a piece of SQL about
 * who stages rows now, for the statements a UDF sends about its staged rows:
 *   KMX_STAGED_MARK: the quoted mark of the calling statement, the value of the column STAGEDBY of
 *     every row it stages;
 *   KMX_STAGED_OWN: "STAGEDBY='<mark>'", the rows this statement staged (DeleteData, an append);
 *   KMX_STAGED_CLEARABLE: the rows a change may remove before it stages under its identity again:
 *     those of its own transaction and user, and those whose staging transaction has ended
 *     (SYSKTX.RQL_STAGER_GONE), never another statement's change under way.
 * 0, or -1 with SQLSTATE 38624 and a message written when the server module gives no mark: then
 * nothing may be staged (no trigger would ever take it). */
#define KMX_STAGED_MARK 1
#define KMX_STAGED_OWN 2
#define KMX_STAGED_CLEARABLE 3
#define KMX_STAGED_SQL_MAX 160
KMX_API int16_t _bestStagedSql(int32_t what, char* text, int32_t size, char* sqlstate,
                               char* msgtext) noexcept;

/* ---- the caller's right on an object ------------------------------------------------------
 * Every UDF that serves, copies or changes the object a handle names calls _bestCheckAccess
 * before it reads or writes anything of it. The object's tables come from the extender's
 * catalogue (TAVOSYS.EXTENDERINFO and the extender's METATABLENAMES), never from the handle's
 * text: a handle whose extender, schema, metadata table suffix or user table names no enabled
 * table is refused with -10005, SQLSTATE 38610 and KMX0070E. The user the calling statement
 * acts for must then hold the right on the user table, or on the column the handle names, by
 * the database server's own privilege check: else KMX_RC_NO_PRIVILEGE (-551), SQLSTATE 38704
 * and KMX0098E naming the right ("SELECT" or "UPDATE") and the table.
 *   KMX_ACCESS_READ: serve, copy, export (SELECT).
 *   KMX_ACCESS_UPDATE: replace, comment (UPDATE).
 *   KMX_ACCESS_CHANGED: delete the object's staged rows, stage a copy under it (UPDATE; inside
 *     one of the extender's triggers the user whose change fired it, who may change the table
 *     with INSERT, UPDATE or DELETE: that change already passed the table's privilege check).
 * hdbc is any UDF SQL client connection to the handle's database (read-only will do).
 * tables (may be null) gets the catalogue's names, also when the right is missing. Results
 * are kept for the statement through the scratchpad (offset 16; scratch may be null: nothing
 * kept), so one call site asks the catalogue and the server once per table, column and right;
 * the UDF's final call frees them with _bestReleaseAccess (also done by _freeAPI). */
#define KMX_ACCESS_READ 1
#define KMX_ACCESS_UPDATE 2
#define KMX_ACCESS_CHANGED 3
#define KMX_SP_ACCESS 16

typedef struct MEDIA_TABLES {
  char extenderSchema[9];
  char extenderName[9];
  char tableSchema[9]; /* the user table as enabled */
  char tableName[19];
  char column[19];      /* the handle's column; empty when blank (then the table's right counts) */
  char baseTable[28];   /* "<schema>.<name>" of the base metadata table */
  char attrTable[28];   /* and of the attribute metadata table */
  char baseStaging[28]; /* "<schema>.<extender>BASEIMPORT" */
  char attrStaging[28]; /* "<schema>.<extender>ATTRIMPORT" */
} MEDIA_TABLES;

KMX_API int16_t _bestCheckAccess(SCRATCHPAD* scratch, USESessionHandle hdbc, const unsigned char* handle,
                                 int16_t right, MEDIA_TABLES* tables, char* sqlstate, char* msgtext) noexcept;
KMX_API void _bestReleaseAccess(SCRATCHPAD* scratch) noexcept;

/* ---- DBINFO ---------------------------------------------------------------------------- */

KMX_API void _bestBuildDBINFO(const sqludf_dbinfo* dbinfo, DATABASE_INFO* info) noexcept;

/* Nonzero when database (a handle's database name) is the one the calling statement runs
 * in, by the run-time's name of it; 0 when it differs or cannot be told. Every UDF that
 * connects for a handle calls it before connecting. */
KMX_API int currentDatabase(const char* database) noexcept;

/* ---- import and replacement cores -------------------------------------------------------
 * Called by the media UDFs with their scratchpad (whose connection they opened, updatable)
 * and call type (-1 first, 0 normal, 1 final). The cores stage one base row per call and
 * never commit. pFilename and pRemarks are LONG VARCHAR values (pRemarks may be null). */
KMX_API int16_t _bestImportFromFile(SCRATCHPAD* scratch, const sqludf_call_type* pCalltype,
                                    const DATABASE_INFO* pDataBase_Info, const unsigned char* pExtenderSchema,
                                    const unsigned char* pExtenderName, const unsigned char* pBID,
                                    const unsigned char* pSpecific, const sqludf_lvarchar* pFilename,
                                    const sqludf_lvarchar* pRemarks, const char* pStorageType,
                                    unsigned char* pHandle, unsigned char* pIdentity, long* pPK,
                                    unsigned char* pAttrTable, char* sqlstate, char* msgtext) noexcept;

/* The import core for a file that the media UDF library wrote or resolved itself (a
 * conversion's output in a temporary or store directory, or an import file it resolved):
 * pPath is that full path and is not searched along the import list again. It must lie inside
 * an import, store or temporary directory of pExtenderName (else 38686); it is the FILENAME
 * of storage 'X'. Otherwise as _bestImportFromFile. */
KMX_API int16_t _bestImportFromResolvedFile(
    SCRATCHPAD* scratch, const sqludf_call_type* pCalltype, const DATABASE_INFO* pDataBase_Info,
    const unsigned char* pExtenderSchema, const unsigned char* pExtenderName, const unsigned char* pBID,
    const unsigned char* pSpecific, const sqludf_lvarchar* pPath, const sqludf_lvarchar* pRemarks,
    const char* pStorageType, unsigned char* pHandle, unsigned char* pIdentity, long* pPK,
    unsigned char* pAttrTable, char* sqlstate, char* msgtext) noexcept;

KMX_API int16_t _bestImportFromBLOBLocator(
    SCRATCHPAD* scratch, const sqludf_call_type* pCalltype, const DATABASE_INFO* pDataBase_Info,
    const unsigned char* pExtenderSchema, const unsigned char* pExtenderName, const unsigned char* pBID,
    const unsigned char* pSpecific, const sqludf_locator* pLocator, const sqludf_lvarchar* pFilename,
    const sqludf_lvarchar* pRemarks, const char* pStorageType, unsigned char* pHandle,
    unsigned char* pIdentity, long* pPK, unsigned char* pAttrTable, char* sqlstate, char* msgtext) noexcept;

/* pRemarks: a comment, null for none, or KMX_KEEP_COMMENT. */
KMX_API int16_t _bestContentFromFile(SCRATCHPAD* pScratch, const sqludf_call_type* pCallType,
                                     const DATABASE_INFO* pDataBase_Info, const unsigned char* pHandle,
                                     const unsigned char* pBID, const sqludf_lvarchar* pFilename,
                                     const sqludf_lvarchar* pRemarks, const char* pStorageType,
                                     unsigned char* pNewHandle, unsigned char* pNewIdentity, long* pPK,
                                     unsigned char* pAttrTable, char* sqlstate, char* msgtext) noexcept;

/* The replacement core for a file that the media UDF library wrote or resolved itself, as
 * _bestImportFromResolvedFile. */
KMX_API int16_t _bestContentFromResolvedFile(SCRATCHPAD* pScratch, const sqludf_call_type* pCallType,
                                             const DATABASE_INFO* pDataBase_Info,
                                             const unsigned char* pHandle, const unsigned char* pBID,
                                             const sqludf_lvarchar* pPath, const sqludf_lvarchar* pRemarks,
                                             const char* pStorageType, unsigned char* pNewHandle,
                                             unsigned char* pNewIdentity, long* pPK,
                                             unsigned char* pAttrTable, char* sqlstate,
                                             char* msgtext) noexcept;

KMX_API int16_t _bestContentFromBLOBLocator(SCRATCHPAD* pScratch, const sqludf_call_type* pCallType,
                                            const DATABASE_INFO* pDataBase_Info, const unsigned char* pHandle,
                                            const unsigned char* pBID, const sqludf_locator* pLocator,
                                            const sqludf_lvarchar* pFilename, const sqludf_lvarchar* pRemarks,
                                            const char* pStorageType, unsigned char* pNewHandle,
                                            unsigned char* pNewIdentity, long* pPK, unsigned char* pAttrTable,
                                            char* sqlstate, char* msgtext) noexcept;

/* A thumbnail change on the caller's statement: the thumbnail handle and identity, the
 * staged attribute rows of an earlier thumbnail change deleted, the base staging table's
 * name into baseTableName (28 bytes). */
KMX_API int16_t _bestInitUpdate(USESessionHandle hdbc, USEStatementHandle hstmt, const unsigned char* handle,
                                const unsigned char* bid, unsigned char* updateHandle,
                                unsigned char* updateIdentity, long* pk, unsigned char* baseTableName,
                                char* sqlstate, char* msgtext) noexcept;

/* The metadata table names of an enabled table (48 bytes each) and its MANAGEDBLOB flag. */
KMX_API int16_t _bestGetMetadataTableNames(USESessionHandle hdbc, USEStatementHandle hstmt,
                                           const unsigned char* pTabSchema, const unsigned char* pTabName,
                                           const unsigned char* pExtenderSchema,
                                           const unsigned char* pExtenderName, const unsigned char* pColumn,
                                           unsigned char* pManagedBLOB, unsigned char* pBaseTable,
                                           unsigned char* pAttrTable) noexcept;

/* Releases what the cores keep in the scratchpad (not the media UDF's connection). */
KMX_API void _freeAPI(SCRATCHPAD* scratch) noexcept;

/* Copies the stored file named stored (resolved as an import file of extender) to target;
 * nothing when both are the same file. 0, or -1 with SQLSTATE and message written. */
KMX_API int16_t CopyFile2File(const unsigned char* extender, const unsigned char* stored,
                              const unsigned char* target, char* sqlstate, char* msgtext) noexcept;

/* ---- UDF entry points (parameter style RQLSQL) ----------------------------------------- */
#define KMX_UDF_TAIL                                                                            \
  char *sqlstate, const char *fname, const char *fspecname, char *msgtext, SCRATCHPAD *scratch, \
      const sqludf_call_type *calltype

KMX_API void _BESTGETREMARKS(const char* handle, sqludf_lvarchar* result, const sqludf_nullind* handleInd,
                             sqludf_nullind* resultInd, KMX_UDF_TAIL) noexcept;
KMX_API void _BESTGETIMPORTER(const char* handle, char* result, const sqludf_nullind* handleInd,
                              sqludf_nullind* resultInd, KMX_UDF_TAIL) noexcept;
KMX_API void _BESTGETIMPORTTIME(const char* handle, char* result, const sqludf_nullind* handleInd,
                                sqludf_nullind* resultInd, KMX_UDF_TAIL) noexcept;
KMX_API void _BESTGETFILENAME(const char* handle, char* result, const sqludf_nullind* handleInd,
                              sqludf_nullind* resultInd, KMX_UDF_TAIL) noexcept;
KMX_API void _BESTGETUPDATOR(const char* handle, char* result, const sqludf_nullind* handleInd,
                             sqludf_nullind* resultInd, KMX_UDF_TAIL) noexcept;
KMX_API void _BESTGETFQFILENAME(const char* handle, char* result, const sqludf_nullind* handleInd,
                                sqludf_nullind* resultInd, KMX_UDF_TAIL) noexcept;
KMX_API void _BESTGETUPDATETIME(const char* handle, char* result, const sqludf_nullind* handleInd,
                                sqludf_nullind* resultInd, KMX_UDF_TAIL) noexcept;
KMX_API void _BESTGETCONTENTSIZE(const char* handle, int32_t* result, const sqludf_nullind* handleInd,
                                 sqludf_nullind* resultInd, KMX_UDF_TAIL) noexcept;
KMX_API void _BESTBASENODE(const char* handle, int32_t* result, const sqludf_nullind* handleInd,
                           sqludf_nullind* resultInd, KMX_UDF_TAIL) noexcept;
KMX_API void _BESTATTRNODE(const char* handle, int32_t* result, const sqludf_nullind* handleInd,
                           sqludf_nullind* resultInd, KMX_UDF_TAIL) noexcept;

KMX_API void _BESTGETBLOB(const char* handle, sqludf_locator* result, const sqludf_nullind* handleInd,
                          sqludf_nullind* resultInd, KMX_UDF_TAIL) noexcept;
KMX_API void _BESTGETPARTIALBLOB(const char* handle, const int32_t* offset, const int32_t* size,
                                 sqludf_locator* result, const sqludf_nullind* handleInd,
                                 const sqludf_nullind* offsetInd, const sqludf_nullind* sizeInd,
                                 sqludf_nullind* resultInd, KMX_UDF_TAIL) noexcept;
KMX_API void _BESTEXPORTBLOB2FILE(const char* handle, const sqludf_lvarchar* target, const int32_t* overwrite,
                                  char* result, const sqludf_nullind* handleInd,
                                  const sqludf_nullind* targetInd, const sqludf_nullind* overwriteInd,
                                  sqludf_nullind* resultInd, KMX_UDF_TAIL) noexcept;

KMX_API void _BESTDELETEDATA(const char* pHandle, char* pOutHandle, const sqludf_nullind* handleIndicator,
                             sqludf_nullind* outHandleIndicator, KMX_UDF_TAIL,
                             const sqludf_dbinfo* dbinfo) noexcept;
KMX_API void _BESTUPDATEREMARKS(const char* pHandle, const sqludf_lvarchar* pRemarks, char* pUpdateHandle,
                                const sqludf_nullind* handleInd, const sqludf_nullind* remarksInd,
                                sqludf_nullind* resultInd, KMX_UDF_TAIL,
                                const sqludf_dbinfo* dbinfo) noexcept;
KMX_API void _BESTPARTITIONHASH(const int32_t* partindex, const int32_t* nodenumber, char* partnodepkstr,
                                const sqludf_nullind* partInd, const sqludf_nullind* nodeInd,
                                sqludf_nullind* resultInd, char* sqlstate, const char* fname,
                                const char* fspecname, char* msgtext) noexcept;

KMX_API void _BESTGENERATEHANDLE(const char* source, const char* templ, char* result,
                                 const sqludf_nullind* sourceInd, const sqludf_nullind* templInd,
                                 sqludf_nullind* resultInd, KMX_UDF_TAIL) noexcept;
KMX_API void _BESTCOPYMETADATA(const char* handle, char* result, const sqludf_nullind* handleInd,
                               sqludf_nullind* resultInd, KMX_UDF_TAIL) noexcept;

KMX_API void _BESTGETENV(char* result, sqludf_nullind* resultInd, char* sqlstate, const char* fname,
                         const char* fspecname, char* msgtext) noexcept;
KMX_API void _BESTTEMPFILENAME(const char* filename, const char* extender, char* result,
                               const sqludf_nullind* filenameInd, const sqludf_nullind* extenderInd,
                               sqludf_nullind* resultInd, char* sqlstate, const char* fname,
                               const char* fspecname, char* msgtext) noexcept;
KMX_API void _BESTDELETETEMPFILE(const char* filename, const char* extender, char* result,
                                 const sqludf_nullind* filenameInd, const sqludf_nullind* extenderInd,
                                 sqludf_nullind* resultInd, char* sqlstate, const char* fname,
                                 const char* fspecname, char* msgtext) noexcept;
KMX_API void _BASEDEBUG(const char* first, const char* second, char* result, const sqludf_nullind* firstInd,
                        const sqludf_nullind* secondInd, sqludf_nullind* resultInd, char* sqlstate,
                        const char* fname, const char* fspecname, char* msgtext) noexcept;

#ifdef __cplusplus
}
#endif

#endif
