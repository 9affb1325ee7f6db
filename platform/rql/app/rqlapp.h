/* rqlapp.h: the embedded-SQL run-time of the RQL layer (librqlapp).
 *
 * What the system wrote as static SQL runs through these calls as the same statement text over
 * the call-level interface, and each call fills the caller's SQLCA as the database manager
 * would. The connection is the calling thread's current connection: made by rqlaConnectTo, or
 * made to the default database (RQLDBDFT) by the first statement that needs one; autocommit is
 * off, so COMMIT and ROLLBACK end the unit of work.
 *
 * Every call returns the SQLCODE it left in the SQLCA.
 */
#ifndef RQL_APP_RQLAPP_H
#define RQL_APP_RQLAPP_H

#include "sqlca.h"
#include "sqlda.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef RQLAPP_API
#define RQLAPP_API __attribute__((visibility("default")))
#endif

/* CONNECT (no operands): the current connection, made to the default database when there is
 * none. sqlerrp gets the product signature "SQLvvrrm"; sqlerrmc the tokens database name,
 * authorization id and platform "LINUX", separated by the byte 0xFF. */
RQLAPP_API int rqlaConnect(struct sqlca* ca);

/* CONNECT TO db [USER user USING password]: ends the current connection (its open unit of work
 * rolls back) and connects to db. user NULL or empty: the calling account. */
RQLAPP_API int rqlaConnectTo(const char* db, const char* user, const char* password, struct sqlca* ca);

/* CONNECT RESET: rolls back the open unit of work and ends the connection. */
RQLAPP_API int rqlaConnectReset(struct sqlca* ca);

/* COMMIT and ROLLBACK of the current unit of work. */
RQLAPP_API int rqlaCommit(struct sqlca* ca);
RQLAPP_API int rqlaRollback(struct sqlca* ca);

/* CALL :name USING DESCRIPTOR :da, a statement of the package `package` (creator TAVOSYS).
 * name: "LIB!entry" or "LIB.DLL!entry" (blanks at the end ignored). The procedure runs in the
 * server in this connection's unit of work, with one descriptor as its input and its output;
 * afterwards every entry's indicator is what the procedure left (-128: not returned) and the
 * data of entries with an indicator >= 0 is copied back, never more than the entry's declared
 * length. Errors: -804 (sqld beyond sqln, a type or length that cannot be passed), -822 (an
 * entry with a value and no data address), -1106 (library or entry not found), -1131 (the
 * procedure ended abnormally), or what the procedure set in its SQLCA. */
RQLAPP_API int rqlaCall(const char* package, const char* name, struct sqlda* da, struct sqlca* ca);

/* The message text of an SQLCA: "SQLnnnnX  text  SQLSTATE=sssss" (X: N error, W warning) into
 * buffer (bufferSize bytes with the NUL). lineWidth > 0 breaks lines at blanks to at most that
 * many characters per line, ending each with '\n'; 0 keeps one line. Returns the bytes written
 * (without the NUL); -1 the text did not fit (cut, still terminated), -2 sqlcode 0 (no message),
 * -4 lineWidth < 0, -5 ca is not an SQLCA, -6 buffer is NULL, -7 bufferSize <= 0. */
RQLAPP_API int sqlaintp(char* buffer, short bufferSize, short lineWidth, struct sqlca* ca);

/* The text of an SQLSTATE (five characters at sqlstate) in the same form "SQLSTATE sssss: text",
 * with the same line rule and results (-2: sqlstate NULL). */
RQLAPP_API int sqlogstt(char* buffer, short bufferSize, short lineWidth, char* sqlstate);

#ifdef __cplusplus
}
#endif

#endif
