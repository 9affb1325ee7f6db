/* udfsql.h: the flat function interface of the UDF SQL client, shaped like the database
 * manager's call-level interface: the same steps with the same argument lists, prefixed
 * _best, and the call-level interface's return codes passed back from the SQL request
 * server. Beside them the control functions (_ssd*) and the trace-setting calls, which
 * each make a control connection of their own and end it before returning.
 *
 * Every library that uses these functions links its own copy (the object library
 * udfapi_obj); no library exports them. Every function returns a signed 32-bit result:
 * the return code of its last request, or one of the client's own codes below.
 *
 * A connection handle and its statement handles are used by one thread at a time (a UDF
 * keeps them in its scratchpad between calls). Handles are tested for null only. */
#ifndef KMX_UDFAPI_UDFSQL_H
#define KMX_UDFAPI_UDFSQL_H

#include <stdint.h>

#include "rqlcli.h" /* SQLCHAR, SQLSMALLINT, SQLINTEGER, SQLUINTEGER, SQLPOINTER, SQL_C_* */

#ifdef __cplusplus
class UdfSqlClient;
class UdfSqlStatement;
#define KMX_UDFSQL_NOEXCEPT noexcept
extern "C" {
#else
typedef struct UdfSqlClient UdfSqlClient;
typedef struct UdfSqlStatement UdfSqlStatement;
#define KMX_UDFSQL_NOEXCEPT
#endif

typedef int32_t USEEnvironmentHandle;        /* a number from a process-wide counter; unused */
typedef UdfSqlClient* USESessionHandle;      /* a connection */
typedef UdfSqlStatement* USEStatementHandle; /* a statement */
typedef UdfSqlClient* SSDSessionHandle;      /* a control connection */

/* The client's own results. */
#define USE_NULL_CONNECTION (-200) /* the connection handle is null */
#define USE_NULL_STATEMENT (-201)  /* the statement handle is null */
#define USE_NO_CONNECTION (-204)   /* a connection object cannot be allocated */
#define USE_NO_HANDLE (-208)       /* _bestGetError was given neither handle */
#define USE_NO_CONTROL (-1)        /* no control connection, or no reply */

/* The insert of the catalogue's USE error (KMX0039E) for a request that failed without an
 * error record, with the request's return code: the request server went away mid-request.
 * Never for SQL_NO_DATA_FOUND (100): that is the server's answer "no row". */
#define USE_NO_ANSWER_TEXT "the request server did not answer (%d)"

/* The message of SQLSTATE 38615, for a UDF whose connection to the request server of a
 * database failed: while the request server restarts, or when it is not running, no
 * connection is made, and the same statement may succeed when it is run again. The insert is
 * the database name (at most 8 characters: the text then fits the 70 bytes of a UDF's
 * message) as "%.*s" with its length. */
#define USE_NO_SERVER_TEXT "Request server of %.*s restarting or unreachable; retry statement."

/* Connections. */
int32_t _bestAllocEnv(USEEnvironmentHandle* e) KMX_UDFSQL_NOEXCEPT;
int32_t _bestFreeEnv(USEEnvironmentHandle e) KMX_UDFSQL_NOEXCEPT;
int32_t _bestAllocConnect(USEEnvironmentHandle e, USESessionHandle* s) KMX_UDFSQL_NOEXCEPT;
/* update 1: an updatable connection from the server's pool; otherwise the shared
 * read-only one. A negative result leaves *s null. */
int32_t _bestConnect(SQLCHAR* databaseName, SQLINTEGER update, USESessionHandle* s) KMX_UDFSQL_NOEXCEPT;
int32_t _bestConnect2(USESessionHandle s, SQLCHAR* szDSN, SQLSMALLINT cbDSN, SQLCHAR* szUID,
                      SQLSMALLINT cbUID, SQLCHAR* szAuthStr, SQLSMALLINT cbAuthStr) KMX_UDFSQL_NOEXCEPT;
/* Deletes a connection made by _bestConnect; keeps one made by _bestAllocConnect. */
int32_t _bestDisconnect(USESessionHandle s) KMX_UDFSQL_NOEXCEPT;
int32_t _bestFreeConnect(USESessionHandle s) KMX_UDFSQL_NOEXCEPT;
int32_t _bestTransact(USESessionHandle s, SQLSMALLINT fType) KMX_UDFSQL_NOEXCEPT;
/* on nonzero: the connection's binds (_bestSetParam, _bestBindCol, _bestBindFileToParam) and
 * _bestFreeStmt no longer wait for the request server's reply on the pipe: each gives 0 and goes
 * out with the connection's next request, back to back in one write, whose result becomes the
 * first failure among them when it succeeds itself. For callers that act on a bind's failure
 * only through the execute that follows it. 2: the same, and every _bestExecute of the
 * connection's statements on the pipe goes out with the statement's fetch, back to back, and
 * the next _bestFetch answers with that row without a wait: for callers that fetch right after
 * each execute with the bindings set before it (after a failed execute, _bestGetError on the
 * statement gives the execute's record). 0 (the default) waits for each reply. */
int32_t _bestSetBackToBack(USESessionHandle s, SQLINTEGER on) KMX_UDFSQL_NOEXCEPT;
int32_t _bestTimeStamp(USESessionHandle s, SQLCHAR* msg) KMX_UDFSQL_NOEXCEPT;
#ifndef KMX_UDFSQL_SECOND_BUILD
int32_t _bestGetPKForNode(USESessionHandle s, SQLCHAR* extSchema, SQLCHAR* extName,
                          SQLINTEGER* node) KMX_UDFSQL_NOEXCEPT;
#endif
int32_t _bestDeleteVexoCatalog(USESessionHandle s, SQLCHAR* tableName,
                               SQLCHAR* columnName) KMX_UDFSQL_NOEXCEPT;
int32_t _bestShutdown(SQLCHAR* databaseName) KMX_UDFSQL_NOEXCEPT;

/* Statements. A text length of SQL_NTS (-3) means the text ends at its first NUL. */
int32_t _bestAllocStmt(USESessionHandle s, USEStatementHandle* st) KMX_UDFSQL_NOEXCEPT;
int32_t _bestPrepare(USEStatementHandle st, SQLCHAR* sqlStatements, SQLINTEGER cbSqlStr) KMX_UDFSQL_NOEXCEPT;
int32_t _bestExecDirect(USEStatementHandle st, SQLCHAR* sqlStatements,
                        SQLINTEGER cbSqlStr) KMX_UDFSQL_NOEXCEPT;
int32_t _bestExecute(USEStatementHandle st) KMX_UDFSQL_NOEXCEPT;
/* Each of count texts as _bestExecDirect would run it (a NUL ends each), then the statement's
 * connection's transaction ended as _bestTransact(fType) would end it: the requests sent back
 * to back and their replies read together, one wait for all. rcs (count entries) gets each
 * text's return code; the result is the transaction's. Each text fails alone (the request
 * server undoes only that statement), as its own request would. */
int32_t _bestExecDirectThenTransact(USEStatementHandle st, SQLCHAR* const* texts, int32_t count,
                                    SQLSMALLINT fType, int32_t* rcs) KMX_UDFSQL_NOEXCEPT;
int32_t _bestBindCol(USEStatementHandle st, SQLSMALLINT icol, SQLSMALLINT fCType, SQLPOINTER rgbValue,
                     SQLINTEGER cbValueMax, SQLINTEGER* pcbValue) KMX_UDFSQL_NOEXCEPT;
int32_t _bestSetParam(USEStatementHandle st, SQLSMALLINT ipar, SQLSMALLINT fCType, SQLSMALLINT fSqlType,
                      SQLINTEGER cbParamDef, SQLSMALLINT ibScale, SQLPOINTER rgbValue,
                      SQLINTEGER* pcbValue) KMX_UDFSQL_NOEXCEPT;
int32_t _bestBindFileToCol(USEStatementHandle st, SQLSMALLINT icol, SQLCHAR* Filename,
                           SQLSMALLINT* FileNameLength, SQLUINTEGER* FileOptions,
                           SQLSMALLINT MaxFileNameLength, SQLINTEGER* StringLength,
                           SQLINTEGER* IndicatorValue) KMX_UDFSQL_NOEXCEPT;
int32_t _bestBindFileToParam(USEStatementHandle st, SQLSMALLINT ipar, SQLSMALLINT fSqlType, SQLCHAR* Filename,
                             SQLSMALLINT* FileNameLength, SQLUINTEGER* FileOptions,
                             SQLSMALLINT MaxFileNameLength, SQLINTEGER* IndicatorValue) KMX_UDFSQL_NOEXCEPT;
int32_t _bestFetch(USEStatementHandle st) KMX_UDFSQL_NOEXCEPT;
int32_t _bestGetLength(USEStatementHandle st, SQLSMALLINT SourceLocatorCType, SQLINTEGER SourceLocator,
                       SQLINTEGER* StringLength, SQLINTEGER* IndicatorValue) KMX_UDFSQL_NOEXCEPT;
int32_t _bestGetSubString(USEStatementHandle st, SQLSMALLINT SourceLocatorCType, SQLINTEGER SourceLocator,
                          SQLINTEGER FromPosition, SQLINTEGER ForLength, SQLSMALLINT TargetCType,
                          SQLPOINTER rgbValue, SQLINTEGER cbValueMax, SQLINTEGER* StringLength,
                          SQLINTEGER* IndicatorValue) KMX_UDFSQL_NOEXCEPT;
/* Option 0 closes the cursor, 1 drops the statement and deletes the handle, 2 unbinds
 * the columns, 3 resets the parameters. */
int32_t _bestFreeStmt(USEStatementHandle st, SQLSMALLINT fOption) KMX_UDFSQL_NOEXCEPT;
/* The statement's error record, or the connection's when st is null. The message buffer
 * receives at most cbErrorMsgMax bytes, NUL-terminated; *pcbErrorMsg the full length. */
int32_t _bestGetError(USESessionHandle s, USEStatementHandle st, SQLCHAR* szxSqlState,
                      SQLINTEGER* pfNativeError, SQLCHAR* szErrorMsg, SQLSMALLINT cbErrorMsgMax,
                      SQLSMALLINT* pcbErrorMsg) KMX_UDFSQL_NOEXCEPT;

/* Control functions (control connection "SQLSERV", update flag -2; in the second build
 * "SSDSERV", update flag 1). */
int32_t _ssdConnect(SSDSessionHandle* s) KMX_UDFSQL_NOEXCEPT;
int32_t _ssdDisconnect(SSDSessionHandle s) KMX_UDFSQL_NOEXCEPT;
int32_t _ssdDisable(SQLCHAR* databaseName) KMX_UDFSQL_NOEXCEPT;
int32_t _ssdStatus(SQLCHAR* databaseName, SQLCHAR* status) KMX_UDFSQL_NOEXCEPT;
int32_t _ssdRunning(void) KMX_UDFSQL_NOEXCEPT;
int32_t _ssdShutdown(void) KMX_UDFSQL_NOEXCEPT;

#ifdef KMX_UDFSQL_SECOND_BUILD
/* The second build sends no node numbers and has neither the start nor the trace calls.
 * A connection made in two steps is updatable when the handle variable holds
 * (USESessionHandle)-1 before _bestAllocConnect; any other value gives the shared
 * read-only connection. */
int32_t _ssdEnable(SQLCHAR* databaseName, SQLINTEGER c) KMX_UDFSQL_NOEXCEPT;
int32_t _ssdStopDatabase(SQLCHAR* databaseName) KMX_UDFSQL_NOEXCEPT;
#else
int32_t _ssdEnable(SQLCHAR* databaseName, long nodenum, SQLINTEGER c) KMX_UDFSQL_NOEXCEPT;
int32_t _ssdStopDatabase(SQLCHAR* databaseName, long nodenum) KMX_UDFSQL_NOEXCEPT;
int32_t _ssdStartDatabase(SQLCHAR* databaseName, long nodenum) KMX_UDFSQL_NOEXCEPT;

/* Trace settings for the request server, over the same control connection. */
int32_t _bestSetTrace(unsigned char* args) KMX_UDFSQL_NOEXCEPT;
int32_t _bestStartTrace(void) KMX_UDFSQL_NOEXCEPT;
int32_t _bestStopTrace(void) KMX_UDFSQL_NOEXCEPT;
#endif

#ifdef __cplusplus
}
#endif

#endif
