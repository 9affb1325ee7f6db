/* rqlcli.h: the call-level interface of the RQL database manager (librqlcli).
 *
 * Function shapes, return codes and constants follow the 1.0 level of the
 * standard call-level interface, plus the extensions the system uses: binding a
 * file to a result column or to a parameter, and the length and substring of a
 * large-object locator.
 *
 * Handles are 32-bit integers, unique within the process and never reused, so
 * that a server can send them to its clients as statement numbers. A connection
 * may be used by several threads; its calls are serialised.
 *
 * Divided into: types, return codes, constants (C types, SQL types, options,
 * file options), functions.
 */
#ifndef RQLCLI_H
#define RQLCLI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef RQLCLI_API
#define RQLCLI_API __attribute__((visibility("default")))
#endif

/* No entry lets a C++ exception out; C++ callers see that in the entries' types. */
#ifdef __cplusplus
#define RQLCLI_NOEXCEPT noexcept
#else
#define RQLCLI_NOEXCEPT
#endif

/* ---- types ---- */
typedef unsigned char SQLCHAR;
typedef int16_t SQLSMALLINT;
typedef uint16_t SQLUSMALLINT;
typedef int32_t SQLINTEGER;
typedef uint32_t SQLUINTEGER;
typedef double SQLDOUBLE;
typedef float SQLREAL;
typedef void* SQLPOINTER;
typedef SQLSMALLINT SQLRETURN;
typedef SQLINTEGER SQLHANDLE;
typedef SQLHANDLE SQLHENV;
typedef SQLHANDLE SQLHDBC;
typedef SQLHANDLE SQLHSTMT;

#define SQL_NULL_HENV 0
#define SQL_NULL_HDBC 0
#define SQL_NULL_HSTMT 0
#define SQL_NULL_HANDLE 0

/* Timestamp, date and time records for C types 11, 9 and 10. fraction is in nanoseconds. */
typedef struct {
  SQLSMALLINT year;
  SQLUSMALLINT month;
  SQLUSMALLINT day;
  SQLUSMALLINT hour;
  SQLUSMALLINT minute;
  SQLUSMALLINT second;
  SQLUINTEGER fraction;
} TIMESTAMP_STRUCT;

typedef struct {
  SQLSMALLINT year;
  SQLUSMALLINT month;
  SQLUSMALLINT day;
} DATE_STRUCT;

typedef struct {
  SQLUSMALLINT hour;
  SQLUSMALLINT minute;
  SQLUSMALLINT second;
} TIME_STRUCT;

/* ---- return codes ---- */
#define SQL_SUCCESS 0
#define SQL_SUCCESS_WITH_INFO 1
#define SQL_NO_DATA_FOUND 100
#define SQL_ERROR (-1)
#define SQL_INVALID_HANDLE (-2)
#define SQL_NEED_DATA 99

/* ---- lengths and indicators ---- */
#define SQL_NTS (-3)
#define SQL_NULL_DATA (-1)
#define SQL_MAX_MESSAGE_LENGTH 1024 /* a message buffer of 1025 bytes holds any message */
#define SQL_SQLSTATE_SIZE 5

/* ---- C data types ---- */
#define SQL_C_CHAR 1
#define SQL_C_LONG 4
#define SQL_C_SHORT 5
#define SQL_C_FLOAT 7
#define SQL_C_DOUBLE 8
#define SQL_C_DATE 9
#define SQL_C_TIME 10
#define SQL_C_TIMESTAMP 11
#define SQL_C_BINARY (-2)
#define SQL_C_SSHORT (-15)
#define SQL_C_SLONG (-16)
#define SQL_C_USHORT (-17)
#define SQL_C_ULONG (-18)
#define SQL_C_DEFAULT 99
#define SQL_C_BLOB_LOCATOR 31
#define SQL_C_CLOB_LOCATOR 41
#define SQL_C_DBCLOB_LOCATOR (-351)

/* ---- SQL data types ---- */
#define SQL_CHAR 1
#define SQL_NUMERIC 2
#define SQL_DECIMAL 3
#define SQL_INTEGER 4
#define SQL_SMALLINT 5
#define SQL_FLOAT 6
#define SQL_REAL 7
#define SQL_DOUBLE 8
#define SQL_DATE 9
#define SQL_TIME 10
#define SQL_TIMESTAMP 11
#define SQL_VARCHAR 12
#define SQL_LONGVARCHAR (-1)
#define SQL_BINARY (-2)
#define SQL_VARBINARY (-3)
#define SQL_LONGVARBINARY (-4)
#define SQL_BIGINT (-5)
#define SQL_BLOB (-98)
#define SQL_CLOB (-99)
#define SQL_BLOB_LOCATOR 31
#define SQL_CLOB_LOCATOR 41
#define SQL_DBCLOB_LOCATOR (-351)

#define SQL_NO_NULLS 0
#define SQL_NULLABLE 1
#define SQL_NULLABLE_UNKNOWN 2

/* ---- parameter direction ---- */
#define SQL_PARAM_INPUT 1

/* ---- SQLFreeStmt options ---- */
#define SQL_CLOSE 0
#define SQL_DROP 1
#define SQL_UNBIND 2
#define SQL_RESET_PARAMS 3

/* ---- SQLTransact completion types ---- */
#define SQL_COMMIT 0
#define SQL_ROLLBACK 1

/* ---- handle types of SQLAllocHandle and SQLFreeHandle ---- */
#define SQL_HANDLE_ENV 1
#define SQL_HANDLE_DBC 2
#define SQL_HANDLE_STMT 3

/* ---- connection options ---- */
#define SQL_ACCESS_MODE 101
#define SQL_AUTOCOMMIT 102
#define SQL_TXN_ISOLATION 108
/* Seconds a statement of the connection waits for a lock before it fails with
   SQLCODE -911; 0 waits without limit (the default). */
#define SQL_LOCK_TIMEOUT 1260
/* 1: before every statement the connection's session is put back as it was opened (settings
   reset and the connection's own applied again, session advisory locks released, notifications
   stopped), in the same call as the statement, so that nothing a statement changed in the session,
   however it was spelt, reaches a later statement; for a connection several clients share.
   0 (the default): settings are sent only when they change. */
#define SQL_RESET_EACH_STATEMENT 1261
/* SQL_RESET_CONNECTION_YES: the open unit of work is rolled back and the session put back as it
   was opened (what DISCARD ALL does: cursors, prepared statements, temporary objects, settings,
   role, session advisory locks and notifications gone), then given the connection's settings,
   all in one request to the server; for a pool that hands the connection to another client.
   Not on a connection inside the database server. */
#define SQL_ATTR_RESET_CONNECTION 116
#define SQL_RESET_CONNECTION_YES 1

#define SQL_MODE_READ_WRITE 0
#define SQL_MODE_READ_ONLY 1
#define SQL_AUTOCOMMIT_OFF 0
#define SQL_AUTOCOMMIT_ON 1
/* Read-uncommitted runs as read-committed: the server never shows uncommitted rows. */
#define SQL_TXN_READ_UNCOMMITTED 1
#define SQL_TXN_READ_COMMITTED 2
#define SQL_TXN_REPEATABLE_READ 4
#define SQL_TXN_SERIALIZABLE 8

/* ---- statement options ---- */
#define SQL_CONCURRENCY 7
#define SQL_CONCUR_READ_ONLY 1
#define SQL_CONCUR_LOCK 2

/* ---- SQLGetInfo items ---- */
#define SQL_DATABASE_NAME 16
#define SQL_USER_NAME 47

/* ---- file options of the file-binding calls ---- */
#define SQL_FILE_READ 2
#define SQL_FILE_CREATE 8
#define SQL_FILE_OVERWRITE 16
#define SQL_FILE_APPEND 32

/* ---- environment and connection ---- */
RQLCLI_API SQLRETURN SQLAllocEnv(SQLHENV* phenv) RQLCLI_NOEXCEPT;
RQLCLI_API SQLRETURN SQLFreeEnv(SQLHENV henv) RQLCLI_NOEXCEPT;
RQLCLI_API SQLRETURN SQLAllocConnect(SQLHENV henv, SQLHDBC* phdbc) RQLCLI_NOEXCEPT;
RQLCLI_API SQLRETURN SQLFreeConnect(SQLHDBC hdbc) RQLCLI_NOEXCEPT;
RQLCLI_API SQLRETURN SQLAllocHandle(SQLSMALLINT handleType, SQLHANDLE inputHandle,
                                    SQLHANDLE* outputHandle) RQLCLI_NOEXCEPT;
RQLCLI_API SQLRETURN SQLFreeHandle(SQLSMALLINT handleType, SQLHANDLE handle) RQLCLI_NOEXCEPT;

/* Connects to a database of the current instance. With no database name (null or
   empty) the process's default database is used: the environment variable RQLDBDFT.
   User and password are not used for local connections: the server knows the
   caller's operating-system account. */
RQLCLI_API SQLRETURN SQLConnect(SQLHDBC hdbc, SQLCHAR* szDSN, SQLSMALLINT cbDSN, SQLCHAR* szUID,
                                SQLSMALLINT cbUID, SQLCHAR* szAuthStr, SQLSMALLINT cbAuthStr) RQLCLI_NOEXCEPT;
/* Inside the database server, during a stored procedure's CALL only: connects hdbc to a session
   of the procedure's own on the calling statement's database, instead of the caller's session
   that SQLConnect with no names gives. It acts as the calling statement's user (a superuser's
   through the instance owner's login), never as a superuser otherwise, with the caller's schema
   path; its units of work are its own (SQLTransact commits and rolls back for real; autocommit
   as on any connection), apart from the caller's still-open one, whose locks it waits for at
   most the lock timeout (SQL_LOCK_TIMEOUT set before this call, else the caller's, else 10
   seconds): then -911. Closed when the CALL ends (an open unit of work rolled back) if the
   procedure has not disconnected it. Outside a CALL: SQL_ERROR, SQLSTATE 08001. */
RQLCLI_API SQLRETURN SQLConnectProcedureSession(SQLHDBC hdbc) RQLCLI_NOEXCEPT;
/* The same, but the session logs in as the owner of the table szSchema.szTable (unquoted names,
   as the server folds them) instead of as the caller: code of the table's owner that its
   statements fire (triggers, row-level policies) runs in a session that has the owner's rights
   and no other role to go back to. An owner that is a superuser gets the instance owner's login
   acting as it; an owner that cannot log in is refused (SQLSTATE 42501, -551), as is a table
   that does not exist (42704, -204). */
RQLCLI_API SQLRETURN SQLConnectTableOwnerSession(SQLHDBC hdbc, SQLCHAR* szSchema, SQLSMALLINT cbSchema,
                                                 SQLCHAR* szTable, SQLSMALLINT cbTable) RQLCLI_NOEXCEPT;
RQLCLI_API SQLRETURN SQLDisconnect(SQLHDBC hdbc) RQLCLI_NOEXCEPT;
RQLCLI_API SQLRETURN SQLSetConnectOption(SQLHDBC hdbc, SQLUSMALLINT fOption,
                                         SQLUINTEGER vParam) RQLCLI_NOEXCEPT;
RQLCLI_API SQLRETURN SQLGetInfo(SQLHDBC hdbc, SQLUSMALLINT fInfoType, SQLPOINTER rgbInfoValue,
                                SQLSMALLINT cbInfoValueMax, SQLSMALLINT* pcbInfoValue) RQLCLI_NOEXCEPT;
RQLCLI_API SQLRETURN SQLTransact(SQLHENV henv, SQLHDBC hdbc, SQLUSMALLINT fType) RQLCLI_NOEXCEPT;

/* ---- statements ---- */
RQLCLI_API SQLRETURN SQLAllocStmt(SQLHDBC hdbc, SQLHSTMT* phstmt) RQLCLI_NOEXCEPT;
RQLCLI_API SQLRETURN SQLFreeStmt(SQLHSTMT hstmt, SQLUSMALLINT fOption) RQLCLI_NOEXCEPT;
RQLCLI_API SQLRETURN SQLSetStmtOption(SQLHSTMT hstmt, SQLUSMALLINT fOption,
                                      SQLUINTEGER vParam) RQLCLI_NOEXCEPT;
RQLCLI_API SQLRETURN SQLPrepare(SQLHSTMT hstmt, SQLCHAR* szSqlStr, SQLINTEGER cbSqlStr) RQLCLI_NOEXCEPT;
RQLCLI_API SQLRETURN SQLExecute(SQLHSTMT hstmt) RQLCLI_NOEXCEPT;
RQLCLI_API SQLRETURN SQLExecDirect(SQLHSTMT hstmt, SQLCHAR* szSqlStr, SQLINTEGER cbSqlStr) RQLCLI_NOEXCEPT;
RQLCLI_API SQLRETURN SQLNumResultCols(SQLHSTMT hstmt, SQLSMALLINT* pccol) RQLCLI_NOEXCEPT;
RQLCLI_API SQLRETURN SQLDescribeCol(SQLHSTMT hstmt, SQLUSMALLINT icol, SQLCHAR* szColName,
                                    SQLSMALLINT cbColNameMax, SQLSMALLINT* pcbColName, SQLSMALLINT* pfSqlType,
                                    SQLUINTEGER* pcbColDef, SQLSMALLINT* pibScale,
                                    SQLSMALLINT* pfNullable) RQLCLI_NOEXCEPT;
RQLCLI_API SQLRETURN SQLRowCount(SQLHSTMT hstmt, SQLINTEGER* pcrow) RQLCLI_NOEXCEPT;
RQLCLI_API SQLRETURN SQLBindCol(SQLHSTMT hstmt, SQLUSMALLINT icol, SQLSMALLINT fCType, SQLPOINTER rgbValue,
                                SQLINTEGER cbValueMax, SQLINTEGER* pcbValue) RQLCLI_NOEXCEPT;
RQLCLI_API SQLRETURN SQLBindParameter(SQLHSTMT hstmt, SQLUSMALLINT ipar, SQLSMALLINT fParamType,
                                      SQLSMALLINT fCType, SQLSMALLINT fSqlType, SQLUINTEGER cbColDef,
                                      SQLSMALLINT ibScale, SQLPOINTER rgbValue, SQLINTEGER cbValueMax,
                                      SQLINTEGER* pcbValue) RQLCLI_NOEXCEPT;
RQLCLI_API SQLRETURN SQLSetParam(SQLHSTMT hstmt, SQLUSMALLINT ipar, SQLSMALLINT fCType, SQLSMALLINT fSqlType,
                                 SQLUINTEGER cbColDef, SQLSMALLINT ibScale, SQLPOINTER rgbValue,
                                 SQLINTEGER* pcbValue) RQLCLI_NOEXCEPT;
RQLCLI_API SQLRETURN SQLFetch(SQLHSTMT hstmt) RQLCLI_NOEXCEPT;
RQLCLI_API SQLRETURN SQLGetData(SQLHSTMT hstmt, SQLUSMALLINT icol, SQLSMALLINT fCType, SQLPOINTER rgbValue,
                                SQLINTEGER cbValueMax, SQLINTEGER* pcbValue) RQLCLI_NOEXCEPT;

/* Errors: one record per call, oldest first; SQL_NO_DATA_FOUND when none is left.
   pfNativeError receives the SQLCODE. */
RQLCLI_API SQLRETURN SQLError(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt, SQLCHAR* szSqlState,
                              SQLINTEGER* pfNativeError, SQLCHAR* szErrorMsg, SQLSMALLINT cbErrorMsgMax,
                              SQLSMALLINT* pcbErrorMsg) RQLCLI_NOEXCEPT;

/* ---- file binding ---- */
/* Each fetch writes column icol into the file named by the buffer fileName (its
   length in *fileNameLength, or NUL-terminated with SQL_NTS or a null pointer).
   fileOptions: SQL_FILE_CREATE (fails when the file exists), SQL_FILE_OVERWRITE or
   SQL_FILE_APPEND. *stringLength receives the bytes written, *indicator -1 for NULL.
   A file that cannot be written fails the fetch with SQLCODE -452. */
RQLCLI_API SQLRETURN SQLBindFileToCol(SQLHSTMT hstmt, SQLUSMALLINT icol, SQLCHAR* fileName,
                                      SQLSMALLINT* fileNameLength, SQLUINTEGER* fileOptions,
                                      SQLSMALLINT maxFileNameLength, SQLINTEGER* stringLength,
                                      SQLINTEGER* indicator) RQLCLI_NOEXCEPT;
/* Each execute sends the content of the named file (SQL_FILE_READ) as parameter ipar;
 *indicator -1 sends NULL. A file that cannot be read fails with SQLCODE -452. */
RQLCLI_API SQLRETURN SQLBindFileToParam(SQLHSTMT hstmt, SQLUSMALLINT ipar, SQLSMALLINT fSqlType,
                                        SQLCHAR* fileName, SQLSMALLINT* fileNameLength,
                                        SQLUINTEGER* fileOptions, SQLSMALLINT maxFileNameLength,
                                        SQLINTEGER* indicator) RQLCLI_NOEXCEPT;

/* ---- large-object locators ----
   A column fetched with C type SQL_C_BLOB_LOCATOR (or CLOB) yields a locator: a
   32-bit number valid on the statement's connection until "FREE LOCATOR ?" frees it
   or the transaction ends. */
RQLCLI_API SQLRETURN SQLGetLength(SQLHSTMT hstmt, SQLSMALLINT locatorCType, SQLINTEGER locator,
                                  SQLINTEGER* stringLength, SQLINTEGER* indicatorValue) RQLCLI_NOEXCEPT;
/* Copies at most bufferLength bytes of the locator's value, from the 1-based position
   fromPosition for forLength bytes, into rgbValue. *stringLength receives the number of
   bytes of the substring. */
RQLCLI_API SQLRETURN SQLGetSubString(SQLHSTMT hstmt, SQLSMALLINT locatorCType, SQLINTEGER sourceLocator,
                                     SQLUINTEGER fromPosition, SQLUINTEGER forLength, SQLSMALLINT targetCType,
                                     SQLPOINTER rgbValue, SQLINTEGER bufferLength, SQLINTEGER* stringLength,
                                     SQLINTEGER* indicatorValue) RQLCLI_NOEXCEPT;

#ifdef __cplusplus
}
#endif
#endif
