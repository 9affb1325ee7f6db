// brpc.h: the base stored procedures of kmxbrpc (CHECKTABAUTH, STARTSERVER, STOPSERVER,
// DISABLESERVER, GETSERVERSTATUS, GETENV) and the two helpers they export.
//
// Client programs call a procedure by the name of the library and entry, for example
// "KMXBRPC.DLL!STARTSERVER"; the database layer loads libkmxbrpc.so and calls the entry
// with the input data, the input SQLDA, the output SQLDA and an SQLCA. Each procedure
// reads its inputs from the input SQLDA's variables and writes its results into the output
// SQLDA's variables of the same positions (the two may be the same area). Input-only
// variables get the output indicator -128 (not sent back), results the indicator 0. Every
// procedure returns 1 and reports every outcome through its result variables, never
// through the SQLCA. A variable that the caller did not pass (a position at or beyond the
// area's sqld, or without data) is neither read nor written, and no write goes beyond a
// variable's declared length: strings are cut to sqllen - 1 bytes and a NUL.
//
// Variables (position, type, direction; strings NUL-terminated, type 460/461; integers
// 32-bit, type 496/497):
//   CHECKTABAUTH     0 database (trace only), 1 user, 2 table schema, 3 table name,
//                    4 privilege letters (C, A, S, I, U, D) in; 5 result out (0 held,
//                    -10006 not held, -10000 a schema or table name that is not an
//                    ordinary identifier, else the database manager's error code), 6
//                    message out
//   STARTSERVER, STOPSERVER, DISABLESERVER
//                    0 database in; 1 return code of the supervisor out; 2 message out
//                    (STARTSERVER with 4: 0 database, 1 node in; 2 return code, 3 message out)
//   DISCONNECTSERVER 0 database, 1 node, 2 option (SMALLINT: 0 stop, 1 start) in; 3, 4, 5
//                    texts out (a failure's message in 3); 6 return code out
//   A start returns once the database's request server answers on its pipe: 0 then, and
//   KMX_RC_SERVER_STARTING with KMX0001E saying so when it does not within 60 seconds.
//   GETSERVERSTATUS  0 database, or "ALL" for all, in; 1 status text out; 2 return code
//                    out; 3 message out (with 10: 0 database or "ALL", 1 node in; 2-4 status
//                    texts, one "database*node*msgnum" line per node for the database or for
//                    each database served, from 2 on; 5-7 error texts; 8 return code; 9
//                    message)
//   GETENV           0 the extender's settings of the server process out ("NAME=value"
//                    lines, at most 2000 characters)
//
// The procedures keep no state between calls and may run on several threads at once.
#ifndef NBASE_BRPC_H
#define NBASE_BRPC_H

#include <stdint.h>

#include "kmxapi.h"
#include "rqlcli.h"

#ifdef __cplusplus
extern "C" {
#endif

struct sqlda;
struct sqlca;

// The answer of CHECKTABAUTH when no privilege is held.
#define KMX_RC_NOT_AUTHORIZED (-10006)
// The answer of STARTSERVER and of DISCONNECTSERVER's start when the supervisor took the
// request but the database's request server did not answer within the wait's bound: it is
// still starting. The number GETSERVERSTATUS's node lines give such a server (KMX0271I).
#define KMX_RC_SERVER_STARTING 271

KMX_API int32_t CHECKTABAUTH(void* inputData, struct sqlda* in, struct sqlda* out, struct sqlca* ca) noexcept;
KMX_API int32_t STARTSERVER(void* inputData, struct sqlda* in, struct sqlda* out, struct sqlca* ca) noexcept;
KMX_API int32_t STOPSERVER(void* inputData, struct sqlda* in, struct sqlda* out, struct sqlca* ca) noexcept;
KMX_API int32_t DISABLESERVER(void* inputData, struct sqlda* in, struct sqlda* out,
                              struct sqlca* ca) noexcept;
KMX_API int32_t DISCONNECTSERVER(void* inputData, struct sqlda* in, struct sqlda* out,
                                 struct sqlca* ca) noexcept;
KMX_API int32_t GETSERVERSTATUS(void* inputData, struct sqlda* in, struct sqlda* out,
                                struct sqlca* ca) noexcept;
KMX_API int32_t GETENV(void* inputData, struct sqlda* in, struct sqlda* out, struct sqlca* ca) noexcept;

// Bytes of group names BuildGroupStmt reads, and the size of the longest condition it
// writes for them, with its NUL (45 one-letter names).
#define KMX_GROUP_TEXT_MAX 90
#define KMX_GROUP_STMT_SIZE 987

// When henv and errorMsgText are given: reads the call-level interface's next error record
// of the handles (the statement's when hstmt is given) and puts its native error code
// (the SQLCODE) into *rc (when rc is given) and its text and a NUL, at most 1025 bytes,
// into errorMsgText. The SQLSTATE is dropped. Without a record, or without henv or
// errorMsgText, nothing is written.
KMX_API void SQLGetError(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt, SQLINTEGER* rc,
                         SQLCHAR* errorMsgText) noexcept;

// Builds the group condition of CHECKTABAUTH from group, a list of group names separated
// by blanks, of which it reads the whole names within the first KMX_GROUP_TEXT_MAX bytes:
// each name, upper-cased and padded with blanks to 8 characters, becomes
// "GRANTEE='<name>'", and the terms are joined with " OR ". A name that is not an ordinary
// identifier of the database manager (a letter, '_', '$', '#', '@' or a byte of a
// multibyte character, then those and digits) is left out, so that no quote reaches the
// statement. No usable name (also a null or empty group) gives "GRANTEE='PUBLIC  '".
// groupStmt (at least KMX_GROUP_STMT_SIZE bytes) receives the condition and a NUL; a null
// groupStmt is left alone.
KMX_API void BuildGroupStmt(const unsigned char* group, unsigned char* groupStmt) noexcept;

#ifdef __cplusplus
}
#endif

#endif
