/* spi_shim.h: the server programming interface as the call-level interface's in-server driver
 * (spi_driver.cpp) needs it: the driver's interface, implemented by the server extension rqlhost
 * (platform/rql/host/spi_shim.c). Plain C without server headers.
 *
 * The functions live in the rqlhost module, which the server loads with global symbols; the
 * driver finds them by name, so that a process without them (every client) never uses them.
 * Each call runs one statement in a subtransaction of the calling session's transaction: a
 * failing statement undoes only its own work, and no server error leaves the call.
 */
#ifndef RQLHOST_SPI_SHIM_H
#define RQLHOST_SPI_SHIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RQLHOST_SPI_MSG 512

/* What one statement gave. All memory is malloc'ed and freed by rqlhostSpiFree. */
typedef struct RqlSpiResult {
  int ok;                        /* 1 success, 0 error */
  char sqlstate[6];              /* of an error */
  char message[RQLHOST_SPI_MSG]; /* of an error */
  int ncols, nrows;              /* rows: a query (also a describe, with no rows) */
  uint32_t* types;               /* ncols server type numbers */
  int32_t* typmods;              /* ncols */
  char** names;                  /* ncols */
  char** values;                 /* nrows * ncols text values, NULL for a null value */
  int* lengths;                  /* nrows * ncols */
  int64_t processed;             /* rows returned or changed */
  char command[32];              /* the command tag: "SELECT 3", "INSERT 0 1", "UPDATE 0" ... */
} RqlSpiResult;

/* A result with the form of each column's values: rqlhostSpiExecRaw fills it. formats: ncols
 * flags (NULL without rows), 1 where the column's values are the raw bytes of a bytea value
 * (lengths give their size; a NUL follows them but they may hold NULs), 0 where they are the
 * type's text form. Freed, base and formats, by rqlhostSpiFreeRaw. */
typedef struct RqlSpiRawResult {
  RqlSpiResult base;
  int* formats;
} RqlSpiRawResult;

/* With what rights a statement runs. role: the role whose rights the statement has, switched to
 * for the statement and back as a SECURITY DEFINER function does (NULL or "": the session's own
 * user). readOnly 1: the statement may not write (INSERT, UPDATE, DELETE, MERGE, utility
 * commands such as SET are refused with SQLSTATE 25006). NULL rights: the session's own. */
typedef struct RqlSpiRights {
  const char* role;
  int readOnly;
} RqlSpiRights;

/* A statement kept prepared across calls (and transactions) until rqlhostSpiDrop. */
typedef struct RqlSpiPlan RqlSpiPlan;

/* Runs sql (PostgreSQL text with $n markers), or the kept plan when plan is not NULL (sql is then
 * only named in errors), with nparams values (text form, or binary form where formats[i] is 1;
 * NULL value: SQL null). describeOnly: prepares and reports the result columns without running.
 * keep (not NULL, plan NULL): the statement is prepared, described and kept, *keep receives it.
 * A statement cancelled by the caller's cancel or statement timeout fails, and the cancel stays
 * pending: the caller's statement ends at its next interrupt check, whatever the caller does
 * with the error. Returns out->ok. */
typedef int (*RqlSpiExecFn)(const char* sql, RqlSpiPlan* plan, int nparams, const char* const* values,
                            const int* lengths, const int* formats, int describeOnly,
                            const RqlSpiRights* rights, RqlSpiPlan** keep, RqlSpiResult* out);
typedef void (*RqlSpiFreeFn)(RqlSpiResult* r);
/* rqlhostSpiExec with bytea columns as their raw bytes rather than hexadecimal text. A module
 * built before it lacks it: the driver then takes the text form. */
typedef int (*RqlSpiExecRawFn)(const char* sql, RqlSpiPlan* plan, int nparams, const char* const* values,
                               const int* lengths, const int* formats, int describeOnly,
                               const RqlSpiRights* rights, RqlSpiPlan** keep, RqlSpiRawResult* out);
typedef void (*RqlSpiFreeRawFn)(RqlSpiRawResult* r);
/* Forgets a kept plan (NULL: nothing). */
typedef void (*RqlSpiDropFn)(RqlSpiPlan* plan);

/* A unit of several statements: rqlhostSpiBegin opens a subtransaction around them (0, or -1
 * when none could be opened), rqlhostSpiEnd(1) keeps their work, rqlhostSpiEnd(0) undoes it. */
typedef int (*RqlSpiBeginFn)(void);
typedef void (*RqlSpiEndFn)(int keep);

/* Runs fn(arg) when the stored-procedure CALL running now ends (its entry returned, or the CALL
 * failed): what a procedure opened for the length of its CALL, such as a session of its own, is
 * closed then, whatever the procedure did. 0, or -1 when no CALL is running (a UDF, a trigger) or
 * too many are registered. fn must not call the server. */
typedef void (*RqlCallEndFn)(void* arg);
typedef int (*RqlAtCallEndFn)(RqlCallEndFn fn, void* arg);

#define RQLHOST_SPI_EXEC "rqlhostSpiExec"
#define RQLHOST_SPI_BEGIN "rqlhostSpiBegin"
#define RQLHOST_SPI_END "rqlhostSpiEnd"
#define RQLHOST_SPI_FREE "rqlhostSpiFree"
#define RQLHOST_SPI_DROP "rqlhostSpiDrop"
#define RQLHOST_SPI_EXEC_RAW "rqlhostSpiExecRaw"
#define RQLHOST_SPI_FREE_RAW "rqlhostSpiFreeRaw"
#define RQLHOST_AT_CALL_END "rqlhostAtCallEnd"

#ifdef __cplusplus
}
#endif

#endif
