/* sqludf.h: what a UDF library needs to be called in parameter style RQLSQL by the rqlc
 * language of the rqlhost server extension, and the large-object locator calls it may make.
 *
 * Divided into: value forms of arguments and results; the records that follow the values
 * (null indicators, SQLSTATE, names, message, scratchpad, call type, DBINFO); the locator
 * calls and their return codes.
 *
 * Argument order of every entry point (all by address):
 *   SQL arguments, result(s), one sqludf_nullind per argument, one per result,
 *   SQLSTATE (char[SQLUDF_SQLSTATE_LEN + 1]), function name, specific name,
 *   message (char[SQLUDF_MSGTEXT_LEN + 1]),
 *   then only where declared: scratchpad (SCRATCHPAD), call type (FINAL CALL or a table
 *   function), DBINFO (DBINFO).
 * The entry is looked up as an exported C symbol: declare it extern "C" in C++ and never let
 * an exception leave it (the handler catches one and reports it, but the UDF's own state is then
 * undefined).
 *
 * The locator calls resolve against the rqlhost module at load time: link a UDF library with
 * undefined symbols allowed (the default for shared libraries). Call them only from the thread
 * that called the entry point, and only during a call.
 */
#ifndef SQLUDF_H
#define SQLUDF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- value forms ---------------------------------------------------------------------------
 * INTEGER int32_t, SMALLINT int16_t, BIGINT int64_t, DOUBLE double, REAL float.
 * VARCHAR(n) and the distinct types over it: char[n + 1], NUL-terminated.
 * CHAR(n): char[n + 1], n characters blank-padded; a result may stop early at a NUL.
 * TIMESTAMP, DATE, TIME: CHAR(26), CHAR(10), CHAR(8) in the RQL text form.
 * LONG VARCHAR [FOR BIT DATA]: sqludf_lvarchar. On every call the result's length field holds
 *   its capacity (SQLUDF_LONG_VARCHAR_MAX); the UDF sets it to the length it returns.
 * BLOB(n) by value: sqludf_blob with room for n bytes (results: at most the module's large-object
 *   limit).
 * BLOB(n) AS LOCATOR: sqludf_locator.
 */
#define SQLUDF_LONG_VARCHAR_MAX 32700

typedef struct sqludf_lvarchar {
  uint16_t length;
  char data[SQLUDF_LONG_VARCHAR_MAX];
} sqludf_lvarchar;

typedef struct sqludf_blob {
  uint32_t length;
  char data[1]; /* length bytes; the area is as large as the declared BLOB(n) */
} sqludf_blob;

typedef int32_t sqludf_locator;

/* ---- records after the values ------------------------------------------------------------ */
typedef int16_t sqludf_nullind; /* -1 null, 0 not null; set by the UDF for each result */

#define SQLUDF_SQLSTATE_LEN 5 /* "00000" on entry; "01xxx" a warning; anything else an error */
#define SQLUDF_MSGTEXT_LEN 70 /* message text; longer text is cut at 70 bytes */
#define SQLUDF_FQNAME_LEN 257 /* function name "SCHEMA.NAME" and specific name, NUL-terminated */

/* Scratchpad: zero-filled before the first call of one function reference in one statement, kept
 * to its final call. */
#define SQLUDF_SCRATCHPAD_LEN 100
typedef struct sqludf_scratchpad {
  int32_t length; /* SQLUDF_SCRATCHPAD_LEN */
  char data[SQLUDF_SCRATCHPAD_LEN];
} sqludf_scratchpad;

/* Call types. Scalar functions: first, normal (every later row), final (when the statement's
 * memory goes away; never after a failed first call, always after a failed normal call).
 * Table functions: open, fetch (until the UDF sets SQLSTATE "02000"), close (never after a
 * failed open). */
typedef int32_t sqludf_call_type;
#define SQLUDF_FIRST_CALL (-1)
#define SQLUDF_NORMAL_CALL 0
#define SQLUDF_FINAL_CALL 1
#define SQLUDF_TF_OPEN (-1)
#define SQLUDF_TF_FETCH 0
#define SQLUDF_TF_CLOSE 1
#define SQLUDF_TF_END_OF_TABLE "02000"

/* DBINFO: each field is length-prefixed and blank-free; the text is also NUL-terminated.
 * dbname is the database name as RQL shows it (upper case); authid the authorization id (upper
 * case); tbschema, tbname and colname name the target column when the function gives the value
 * of a column of an INSERT ... VALUES or an UPDATE ... SET, and are empty otherwise. */
#define SQLUDF_DBINFO_FIELD_MAX 128
typedef struct sqludf_dbinfo {
  uint16_t dbnamelen;
  char dbname[SQLUDF_DBINFO_FIELD_MAX + 1];
  uint16_t authidlen;
  char authid[SQLUDF_DBINFO_FIELD_MAX + 1];
  uint16_t tbschemalen;
  char tbschema[SQLUDF_DBINFO_FIELD_MAX + 1];
  uint16_t tbnamelen;
  char tbname[SQLUDF_DBINFO_FIELD_MAX + 1];
  uint16_t colnamelen;
  char colname[SQLUDF_DBINFO_FIELD_MAX + 1];
} sqludf_dbinfo;

/* ---- large-object locators ----------------------------------------------------------------
 * A locator argument stays valid for the call that received it; a locator made by
 * sqludf_create_locator until the end of the statement. A locator of a finished statement, or
 * one never handed out, gives SQLUDF_RC_BAD_LOCATOR. A locator stored in the result of a
 * BLOB AS LOCATOR function becomes the function's value when the call returns.
 */
#define SQLUDF_RC_OK 0
#define SQLUDF_RC_BAD_LOCATOR (-423)  /* not a locator of this statement */
#define SQLUDF_RC_BAD_ARGUMENT (-171) /* null pointer, negative length, start < 1, bad type */
#define SQLUDF_RC_TOO_LARGE (-1002)   /* the value would pass the large-object size limit */
#define SQLUDF_RC_NOT_IN_CALL (-4302) /* called outside a UDF call or from another thread */
#define SQLUDF_RC_SERVER_ERROR (-901) /* the server failed; it reports the error when the call returns */
#define SQLUDF_RC_READ_ONLY (-4303)   /* appending to a locator the UDF received as argument */
#define SQLUDF_RC_NO_PRIVILEGE (-551) /* the user the statement acts for lacks the right */

#define SQLUDF_LOCATOR_BLOB 404 /* the only type sqludf_create_locator makes */

/* Length in bytes of the value of *loc. */
int32_t sqludf_length(const sqludf_locator* loc, int64_t* length);

/* Copies up to n bytes from 1-based position start into buffer; *returned gets the count, which
 * is smaller than n only at the end of the value (0 from a position past the end). */
int32_t sqludf_substr(const sqludf_locator* loc, int64_t start, int64_t n, unsigned char* buffer,
                      int64_t* returned);

/* Makes a new empty locator of the given type (SQLUDF_LOCATOR_BLOB). *loc points to where the
 * new locator is stored, normally the function's result; when *loc is null it is set to point to
 * a slot of the run-time's own that holds the new locator (valid while the locator is). */
int32_t sqludf_create_locator(int32_t type, sqludf_locator** loc);

/* Appends n bytes to a locator made by sqludf_create_locator; *appended gets the count (n, or 0
 * on failure). Passing the large-object limit appends nothing and returns SQLUDF_RC_TOO_LARGE;
 * a function that still returns that locator fails with a size error, never a cut value. */
int32_t sqludf_append(sqludf_locator* loc, const unsigned char* buffer, int64_t n, int64_t* appended);

/* ---- the statement's database -------------------------------------------------------------
 * The name of the database the calling statement runs in, as DBINFO gives it (upper case), for
 * every function, also one declared without DBINFO. Copies it with its NUL into buffer (size
 * bytes); SQLUDF_RC_BAD_ARGUMENT (and an empty buffer) when it does not fit.
 */
#define SQLUDF_DBNAME_MAX SQLUDF_DBINFO_FIELD_MAX
int32_t sqludf_dbname(char* buffer, int32_t size);

/* ---- the rights of the user the statement acts for ----------------------------------------
 * Whether the user the calling statement acts for may read (SQLUDF_PRIVILEGE_READ: SELECT) or
 * update (SQLUDF_PRIVILEGE_UPDATE: UPDATE) the column of the table schema.table, by the
 * server's own privilege check: a right on the table, or on that column (column null or empty:
 * on the table only). Names are RQL names as the catalogue keeps them (upper case). Inside one
 * of the extender's triggers (run as the extender's role) the user is the one whose change
 * fired it, and SQLUDF_PRIVILEGE_CHANGED asks whether that user may change the table at all
 * (INSERT, UPDATE or DELETE: the trigger's own table); outside a trigger it is UPDATE.
 * SQLUDF_PRIVILEGE_DELETE asks for DELETE on the table (a column takes no DELETE).
 * SQLUDF_RC_OK when the right is held, SQLUDF_RC_NO_PRIVILEGE when not, SQLUDF_RC_BAD_ARGUMENT
 * for a table that does not exist or a name no table can have. A stored procedure may ask too
 * during its CALL: the user is then the one the CALL acts for.
 */
#define SQLUDF_PRIVILEGE_READ 1
#define SQLUDF_PRIVILEGE_UPDATE 2
#define SQLUDF_PRIVILEGE_CHANGED 3
#define SQLUDF_PRIVILEGE_DELETE 4
int32_t sqludf_privilege(const char* schema, const char* table, const char* column, int32_t right);

/* ---- the rows the user the statement acts for sees ----------------------------------------
 * Whether the user the calling statement acts for (the one sqludf_privilege asks about) sees a
 * row of schema.table whose column's value, as text, begins with prefix (1 to 1024 bytes), by
 * the table's row-level security policies for that user, read by a query with that user's
 * rights. SQLUDF_RC_OK when such a row is seen, and when no policy limits the user's rows (the
 * table has none, or the user owns it or bypasses them: the privileges alone decide, and the
 * column is not looked at); SQLUDF_RC_NO_PRIVILEGE when the policies leave no such row;
 * SQLUDF_RC_BAD_ARGUMENT for a table that does not exist, a prefix out of range, or, where
 * policies limit the rows, a column that is null, empty or not the table's;
 * SQLUDF_RC_SERVER_ERROR when the row could not be read. Names as for sqludf_privilege.
 */
int32_t sqludf_row_visible(const char* schema, const char* table, const char* column, const char* prefix);
/* The same for a row the user would change: where policies limit the user's rows, the row must
 * pass both the policies for reading it and those for updating it (asked by the weakest row lock,
 * FOR KEY SHARE, which the row then keeps until the transaction ends: only its delete and the
 * change of its key wait). SQLUDF_RC_NO_PRIVILEGE also when the user holds no UPDATE right there.
 */
int32_t sqludf_row_changeable(const char* schema, const char* table, const char* column, const char* prefix);

/* ---- the uniquifier of a new media identity -----------------------------------------------
 * The 24 bits (0 to 0xFFFFFF) that stand beside the seconds in a new identity: the database's
 * count of identities (a sequence of the layer that no user may use, each value handed out once)
 * through a permutation of 24 bits under a key of the database that no user may read. Two values
 * differ unless 2^24 were handed out between them; without the key the next value cannot be told
 * from earlier ones. SQLUDF_RC_OK with *uniquifier set; SQLUDF_RC_BAD_ARGUMENT for a null
 * pointer; SQLUDF_RC_READ_ONLY in a read-only transaction, which may take no value (nor store
 * what it imports); SQLUDF_RC_SERVER_ERROR when the count or the key could not be read (the
 * error is raised when the call returns).
 */
int32_t sqludf_identity_uniquifier(uint32_t* uniquifier);

/* ---- the rows this statement staged -------------------------------------------------------
 * An import or change stages its rows in the extender's staging tables (committed at once by the
 * request server) under an identity, and the column's triggers move them at the end of the
 * statement. sqludf_staged_note records, in the backend that runs the UDF, that the statement
 * staged rows under identity (its 33 characters; trailing blanks may be left out) for the
 * extender (its name, "RQLIMAGE"), for the user the statement acts for (the one sqludf_privilege
 * asks about). sqludf_staged_here answers SQLUDF_RC_OK when this backend recorded that identity
 * for that user in this statement (SQLUDF_STAGED_STATEMENT) or in any statement of this
 * transaction (SQLUDF_STAGED_TRANSACTION), SQLUDF_RC_NO_PRIVILEGE when not. Rows staged by
 * another user, another session or another statement are never read, moved or removed for this
 * one. The record goes at the end of the transaction. SQLUDF_RC_BAD_ARGUMENT for a name or an
 * identity no staging table holds.
 */
#define SQLUDF_STAGED_STATEMENT 1
#define SQLUDF_STAGED_TRANSACTION 2
int32_t sqludf_staged_note(const char* extender, const char* identity);
int32_t sqludf_staged_here(const char* extender, const char* identity, int32_t scope);

/* sqludf_staged_mark writes into buffer (size at least SQLUDF_STAGED_MARK_MAX + 1) who stages a
 * row now: the mark of the calling statement (SQLUDF_STAGED_STATEMENT, SQLUDF_STAGED_MARK_MAX
 * characters) for the STAGEDBY column of every row it stages, or the beginning every mark of its
 * transaction shares (SQLUDF_STAGED_TRANSACTION), for the same user the statement acts for. A mark
 * names this server's run, the backend's transaction, the user and the statement, in upper-case
 * hexadecimal digits and dots only. The column triggers take a staged row only with their own
 * statement's mark; sysktx.rql_stager_gone(mark) tells whether the transaction that staged a row
 * has ended. SQLUDF_RC_BAD_ARGUMENT for another scope or a buffer too small.
 */
#define SQLUDF_STAGED_MARK_MAX 60
int32_t sqludf_staged_mark(int32_t scope, char* buffer, int32_t size);

#ifdef __cplusplus
}
#endif

#endif /* SQLUDF_H */
