/* rqlhost_int.h: shared by the C files of the rqlhost server module only: the state of one call
 * site (one function reference in one statement) and the locator table's entry points.
 *
 * Included only by C files that also include postgres.h first.
 */
#ifndef RQLHOST_INT_H
#define RQLHOST_INT_H

#include <ffi.h>

#include "access/htup.h"
#include "access/tupdesc.h"
#include "catalog/pg_type.h"
#include "fmgr.h"
#include "utils/elog.h"
#include "utils/palloc.h"

#include "routine.h"
#include "spi_shim.h"
#include "sqludf.h"

/* The message buffer is larger than the 70 bytes the convention allows, so that a UDF that
 * writes too much overruns nothing of ours; the text is cut at 70 bytes when read. */
#define RQLHOST_MSG_BUFFER 1024
#define RQLHOST_STATE_BUFFER 16

/* One argument or result value as the UDF sees it. */
typedef struct ValueSlot {
  RqlType type; /* the form, a distinct type already resolved */
  Oid pgType;   /* base PostgreSQL type */
  char* buf;    /* the area passed (BLOB arguments: replaced on every call) */
  int64 bufSize;
} ValueSlot;

typedef struct LocEntry LocEntry;

/* One function reference in one statement: lives in the function's fn_mcxt from its first call
 * to the end of the statement (the reset callback of that context makes the final call). */
typedef struct CallSite {
  Oid fnOid;
  FmgrInfo* flinfo; /* its fn_extra points here until the statement ends */
  RoutineDecl decl;
  bool strict; /* NOT NULL CALL */
  bool retset; /* RETURNS TABLE */
  char funcName[SQLUDF_FQNAME_LEN + 1];
  char specName[SQLUDF_FQNAME_LEN + 1];
  char libPath[MAXPGPATH];
  void (*entry)(void);

  /* The areas passed; their addresses stay the same from the first to the final call. */
  ValueSlot* args;
  ValueSlot* results;
  sqludf_nullind* argInd;
  sqludf_nullind* resInd;
  char sqlstate[RQLHOST_STATE_BUFFER];
  char fnameArg[SQLUDF_FQNAME_LEN + 1];
  char specArg[SQLUDF_FQNAME_LEN + 1];
  char msg[RQLHOST_MSG_BUFFER];
  sqludf_scratchpad* scratchpad; /* length word + decl.scratchpadLen bytes; NULL without */
  sqludf_call_type callType;
  sqludf_dbinfo dbinfo;
  uint32 emptyBlob; /* a zero length word for BLOB arguments of the final call */

  ffi_cif cif;
  int nptrs;
  void** ptrs;    /* the argument values of the entry, all pointers */
  void** avalues; /* avalues[i] = &ptrs[i], as the foreign call wants them */

  /* Protocol state. */
  bool firstDone;   /* a first call (or open) returned without error */
  bool firstFailed; /* the first call failed: no final call follows */
  bool finalDone;
  bool scratchpadReady;
  bool resultsNeedSetUp; /* a result of a string, date, time or binary form: set up before each call */

  MemoryContext mcxt;    /* fn_mcxt: the statement's lifetime */
  MemoryContext callCxt; /* memory of the current call (argument copies), set per call */
  MemoryContextCallback endCallback;
  LocEntry* locators;      /* locators this call site owns */
  ErrorData* pendingError; /* a server error caught inside a locator call, thrown after the UDF returns */
  TupleDesc tupdesc;       /* RETURNS TABLE: the row type */
} CallSite;

/* locator.c */
void rqlLocatorInit(void);
/* Makes a read-only locator over an argument value, valid until rqlLocatorReleaseArguments. */
int32 rqlLocatorFromArgument(CallSite* cs, struct varlena* value);
void rqlLocatorReleaseArguments(CallSite* cs);
void rqlLocatorReleaseAll(CallSite* cs);
/* The value of a locator the UDF returned, as a bytea in CurrentMemoryContext; consumes a made
 * locator. Raises an error for a locator that is not valid or passed the size limit. */
Datum rqlLocatorTakeResult(CallSite* cs, int32 id);
/* The call site whose UDF is running: the call that locator calls belong to. Set by the handler
 * around each call only. */
extern CallSite* rqlActiveCall;
extern int rqlMaxLobSize;
/* Runs fn(arg) under PG_TRY: a server error is kept for the running UDF or procedure and
 * becomes SQLUDF_RC_SERVER_ERROR. */
int32 rqlGuarded(void (*fn)(void*), void* arg);
/* Whether a sqludf_ call that describes the calling statement may run now: a UDF or a stored
 * procedure is running on the server's thread and no server error waits to be thrown. */
bool rqlStatementCallOk(void);
/* The user the statement acts for: the current user, or inside one of the extender's triggers
 * (run as the extender's role) the user whose change fired it; *trigger, when given, tells
 * which. */
Oid rqlActingUser(bool* trigger);

/* staged.c: the backend's record of the identities its statements staged rows under; its
 * transaction callbacks are registered once, at module load. */
void rqlStagedInit(void);

/* invoke.cpp: calls the entry with the nptrs pointer arguments ptrs (avalues and cif for the
 * foreign call of long argument lists); returns 0, or -1 when it threw a C++ exception (caught
 * here). */
int rqlhostInvoke(ffi_cif* cif, void (*fn)(void), void** ptrs, void** avalues, int nptrs);

/* The SQLSTATE of SQLCODE -444 (the routine's library or entry cannot be used). */
#define ERRCODE_ROUTINE_BODY_NOT_FOUND MAKE_SQLSTATE('4', '2', '7', '2', '4')

/* describe.c: what the catalog and the source text say about a routine. */
typedef struct Described {
  RoutineDecl decl;
  bool strict;
  bool retset;
  char name[NAMEDATALEN * 2 + 2]; /* SCHEMA.NAME, upper case */
  Oid argTypes[RQL_MAX_ARGS];
  Oid resTypes[RQL_MAX_RESULTS];
  TupleDesc tupdesc; /* RETURNS TABLE only */
} Described;

/* Fills *d from the routine's pg_proc row; raises an error for a routine it cannot call. */
void rqlDescribeRoutine(HeapTuple tup, Described* d);
/* The PostgreSQL types of character values. */
static inline bool rqlIsStringType(Oid t) { return t == TEXTOID || t == VARCHAROID || t == BPCHAROID; }

/* callsite.c: the call site of fcinfo's function reference, made on its first call. */
CallSite* rqlCallSiteCreate(FunctionCallInfo fcinfo);

/* sproc.c: a registered stored procedure (style SQLDA) called with CALL, its one INOUT bytea
 * argument the request image and its result the reply; and its check at CREATE PROCEDURE. */
Datum rqlProcedureCall(FunctionCallInfo fcinfo);
void rqlValidateProcedure(Oid fnOid);
/* Whether a stored procedure's entry is running (sqludf_privilege answers it then). */
bool rqlInProcedure(void);

/* spi_shim.c: one statement through the server programming interface (spi_shim.h). */
int rqlhostSpiExec(const char* sql, RqlSpiPlan* plan, int nparams, const char* const* values,
                   const int* lengths, const int* formats, int describeOnly, const RqlSpiRights* rights,
                   RqlSpiPlan** keep, RqlSpiResult* out);
void rqlhostSpiFree(RqlSpiResult* r);

/* locator.c: the server error a sqludf_ call caught for the running procedure, or NULL; the
 * caller owns it and throws it. */
ErrorData* rqlTakeProcedureError(void);

/* values.c: the argument areas filled from fcinfo before a call, the result areas set up before
 * it, and result j as a Datum after it. */
void rqlCopyArguments(CallSite* cs, FunctionCallInfo fcinfo);
void rqlPrepareResults(CallSite* cs);
Datum rqlResultDatum(CallSite* cs, int j, bool* isnull);

/* outcome.c: what a call of the UDF came to, and the one place that raises it. */
typedef enum OutcomeKind {
  OUT_OK,        /* success or a warning (already reported) */
  OUT_END,       /* table function: end of table */
  OUT_THREW,     /* the entry threw a C++ exception */
  OUT_SERVER,    /* a locator call caught a server error, kept in error */
  OUT_BAD_STATE, /* the SQLSTATE is not five digits or capital letters */
  OUT_ERROR      /* an error SQLSTATE */
} OutcomeKind;

typedef struct Outcome {
  OutcomeKind kind;
  char state[6];
  char msg[SQLUDF_MSGTEXT_LEN + 1];
  ErrorData* error;
} Outcome;

/* Judges the return of a call (rc from rqlInvokeUdf; table: a table function's call) into *o. */
OutcomeKind rqlJudge(CallSite* cs, int rc, bool table, Outcome* o);
/* Raises the error of a failed outcome. */
void rqlRaiseOutcome(CallSite* cs, Outcome* o) pg_attribute_noreturn();
static inline bool rqlFailed(OutcomeKind k) { return k != OUT_OK && k != OUT_END; }

/* Calls the UDF with the call site's areas, as the active call of the locator functions. */
static inline int rqlInvokeUdf(CallSite* cs) {
  memcpy(cs->sqlstate, "00000", 6);
  cs->msg[0] = '\0';
  CallSite* previous = rqlActiveCall;
  rqlActiveCall = cs;
  int rc = rqlhostInvoke(&cs->cif, cs->entry, cs->ptrs, cs->avalues, cs->nptrs);
  rqlActiveCall = previous;
  return rc;
}

#endif
