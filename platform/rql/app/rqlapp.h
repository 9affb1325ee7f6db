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

/* No entry lets a C++ exception out; C++ callers see that in the entries' types. */
#ifdef __cplusplus
#define RQLAPP_NOEXCEPT noexcept
#else
#define RQLAPP_NOEXCEPT
#endif

/* CONNECT (no operands): the current connection, made to the default database when there is
 * none. sqlerrp gets the product signature "SQLvvrrm"; sqlerrmc the tokens database name,
 * authorization id and platform "LINUX", separated by the byte 0xFF. */
RQLAPP_API int rqlaConnect(struct sqlca* ca) RQLAPP_NOEXCEPT;

/* CONNECT TO db [USER user USING password]: ends the current connection (its open unit of work
 * rolls back) and connects to db. user NULL or empty: the calling account. */
RQLAPP_API int rqlaConnectTo(const char* db, const char* user, const char* password,
                             struct sqlca* ca) RQLAPP_NOEXCEPT;

/* CONNECT RESET: rolls back the open unit of work and ends the connection. */
RQLAPP_API int rqlaConnectReset(struct sqlca* ca) RQLAPP_NOEXCEPT;

/* COMMIT and ROLLBACK of the current unit of work. */
RQLAPP_API int rqlaCommit(struct sqlca* ca) RQLAPP_NOEXCEPT;
RQLAPP_API int rqlaRollback(struct sqlca* ca) RQLAPP_NOEXCEPT;

/* CALL :name USING DESCRIPTOR :da, a statement of the package `package` (creator TAVOSYS).
 * name: "LIB!entry" or "LIB.DLL!entry" (blanks at the end ignored). The procedure runs in the
 * server in this connection's unit of work, with one descriptor as its input and its output;
 * afterwards every entry's indicator is what the procedure left (-128: not returned) and the
 * data of entries with an indicator >= 0 is copied back, never more than the entry's declared
 * length. Errors: -804 (sqld beyond sqln, a type or length that cannot be passed), -822 (an
 * entry with a value and no data address), -1106 (library or entry not found), -1131 (the
 * procedure ended abnormally), or what the procedure set in its SQLCA. */
RQLAPP_API int rqlaCall(const char* package, const char* name, struct sqlda* da,
                        struct sqlca* ca) RQLAPP_NOEXCEPT;

/* EXECUTE IMMEDIATE of sql, a statement of package `package` (NULL or "": none). Also
 * "GRANT EXECUTE ON PACKAGE [schema.]name TO grantee" (schema TAVOSYS unless given). */
RQLAPP_API int rqlaExecImmediate(const char* package, const char* sql, struct sqlca* ca) RQLAPP_NOEXCEPT;

/* A static statement of package `package` with host variables: each '?' of sql takes the value of
 * the next entry of in (NULL: none); a statement that gives rows writes the first row's columns
 * into the entries of out (SELECT ... INTO, VALUES ... INTO; SQLCODE 100 when there is no row),
 * each within its declared length (a longer string is cut and its indicator gets the full
 * length; a null value gives indicator -1, or -305 without an indicator). sqlerrd[2] gets the
 * number of rows changed. */
RQLAPP_API int rqlaExecute(const char* package, const char* sql, struct sqlda* in, struct sqlda* out,
                           struct sqlca* ca) RQLAPP_NOEXCEPT;

/* PREPARE, DECLARE CURSOR and OPEN of the query sql (a statement of package `package`) with the
 * '?' values of in: *cursor gets the number FETCH and CLOSE take. The cursor is the server's: no
 * row is computed at open, FETCH computes them (the first alone, then growing batches). It stays
 * open until CLOSE or the end of the unit of work (COMMIT, ROLLBACK, a bind, the connection's
 * end). Entries of in and out may be large-object file references (sqlda.h). */
RQLAPP_API int rqlaOpen(const char* package, const char* sql, struct sqlda* in, int* cursor,
                        struct sqlca* ca) RQLAPP_NOEXCEPT;
/* FETCH of the cursor's next row into the entries of out, as rqlaExecute writes them; 100 after
 * the last row; -501 for a cursor that is not open (also after its unit of work ended). An
 * error of a row's computation comes here. */
RQLAPP_API int rqlaFetch(int cursor, struct sqlda* out, struct sqlca* ca) RQLAPP_NOEXCEPT;
/* CLOSE of the cursor; -501 when it is not open. */
RQLAPP_API int rqlaClose(int cursor, struct sqlca* ca) RQLAPP_NOEXCEPT;

/* DESCRIBE of the query sql (a statement of package `package`) into out: sqld = the number of
 * result columns; when sqln is large enough, every entry gets the column's type, length and name,
 * and in a doubled area the twin gets the large-object length and, for a column of a distinct
 * type named in a "SELECT cols FROM [schema.]table" query, the type's "SCHEMA.NAME". With too
 * little room only sqld is set (SQLCODE +236, or +237 for a doubled area). */
RQLAPP_API int rqlaDescribe(const char* package, const char* sql, struct sqlda* out,
                            struct sqlca* ca) RQLAPP_NOEXCEPT;

/* Binds the package named in bindFile (our bind file: "RQLBIND 1" then "PACKAGE schema.name"):
 * records it in the database of the current connection and commits. options are not used.
 * msgFile (NULL, "" or "NUL": none) gets one line saying what happened. Returns 0 when the call
 * was made (the outcome is the SQLCA's: -31 for a missing or unreadable bind file); -1 without
 * an SQLCA. */
struct sqlopt;
RQLAPP_API int sqlabndx(const char* bindFile, const char* msgFile, struct sqlopt* options,
                        struct sqlca* ca) RQLAPP_NOEXCEPT;

/* One entry of the database directory: a database of the instance. Text fields are
 * blank-padded, not NUL-terminated. */
struct sqledinfo {
  char alias[8];    /* the database name (databases have no other alias) */
  char dbname[8];   /* the database name */
  char drive[215];  /* the instance directory */
  char intname[8];  /* internal name "SQLnnnnn" */
  char nodename[8]; /* blank: a database of this instance */
  char dbtype[20];  /* product signature */
  char comment[30];
  char type; /* '0': a database of this instance */
};

/* Opens a scan of the database directory of the current instance. path NULL or "": the
 * instance's directory (any other path has none). *handle names the scan, *count its entries.
 * SQLCODE -1031 when there is no directory (no instance, or no database in it), -1032 when the
 * instance's server does not answer. */
RQLAPP_API int sqledosd(const char* path, unsigned short* handle, unsigned short* count,
                        struct sqlca* ca) RQLAPP_NOEXCEPT;
/* The same scan of the instance's directory, read in a login as the database role role (one the
 * calling account is mapped to) instead of as the account's own role (NULL or "": the same as
 * sqledosd): for a server of the instance, which logs in only as the role its work needs and
 * never as the instance owner's own role, a superuser. */
RQLAPP_API int rqlaOpenDirectoryScanAs(const char* role, unsigned short* handle, unsigned short* count,
                                       struct sqlca* ca) RQLAPP_NOEXCEPT;
/* The next entry of the scan; *entry stays valid until sqledcls. SQLCODE +1014 after the last
 * entry, -1 for an unknown handle (the same for the other two). */
RQLAPP_API int sqledgne(unsigned short handle, struct sqledinfo** entry, struct sqlca* ca) RQLAPP_NOEXCEPT;
/* Ends the scan. */
RQLAPP_API int sqledcls(unsigned short handle, struct sqlca* ca) RQLAPP_NOEXCEPT;

/* The authorities of the connected user: 1 held, 0 not; the _grp fields through a group
 * (a role the user is a member of). len is set to the record's size. */
struct sql_authorizations {
  int16_t len;
  int16_t sysadm;    /* a superuser (the instance owner is one) */
  int16_t dbadm;     /* owner of the connected database */
  int16_t createtab; /* may create tables in the database */
  int16_t bindadd;   /* may bind packages (everybody) */
  int16_t connect;   /* may connect to the database */
  int16_t sysadm_grp;
  int16_t dbadm_grp;
  int16_t createtab_grp;
  int16_t bindadd_grp;
  int16_t connect_grp;
  int16_t sysctrl; /* may create databases (CREATEDB) */
  int16_t sysctrl_grp;
  int16_t sysmaint; /* may run maintenance (a member of pg_checkpoint) */
  int16_t sysmaint_grp;
  int16_t create_not_fenced;
  int16_t create_not_fenced_grp;
  int16_t implicit_schema;
  int16_t implicit_schema_grp;
  int16_t load;
  int16_t load_grp;
};

/* Fills *auth for the user of the current connection (made to the default database when there
 * is none). Returns the SQLCODE. */
RQLAPP_API int sqlgadau(struct sql_authorizations* auth, struct sqlca* ca) RQLAPP_NOEXCEPT;

/* The message text of an SQLCA: "SQLnnnnX  text  SQLSTATE=sssss" (X: N error, W warning) into
 * buffer (bufferSize bytes with the NUL). lineWidth > 0 breaks lines at blanks to at most that
 * many characters per line, ending each with '\n'; 0 keeps one line. Returns the bytes written
 * (without the NUL); -1 the text did not fit (cut, still terminated), -2 sqlcode 0 (no message),
 * -4 lineWidth < 0, -5 ca is not an SQLCA, -6 buffer is NULL, -7 bufferSize <= 0. */
RQLAPP_API int sqlaintp(char* buffer, short bufferSize, short lineWidth, struct sqlca* ca) RQLAPP_NOEXCEPT;

/* The text of an SQLSTATE (five characters at sqlstate) in the same form "SQLSTATE sssss: text",
 * with the same line rule and results (-2: sqlstate NULL). */
RQLAPP_API int sqlogstt(char* buffer, short bufferSize, short lineWidth, char* sqlstate) RQLAPP_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
