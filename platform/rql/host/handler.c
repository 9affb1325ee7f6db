/* handler.c: the call handler and validator of the language rqlc, which runs UDF entry points of
 * libraries under $KMXPATH/lib in parameter style RQLSQL.
 *
 * Holds module setup, scalar calls, table functions and the handler and validator entry points.
 * The rest is divided as the handler's steps are: describe.c (describing a routine), callsite.c
 * (the call site), values.c (values in and out), outcome.c (judging what the UDF returned).
 *
 * Only outcome.c raises errors for UDF outcomes. A UDF runs only inside rqlhostInvoke (invoke.cpp),
 * which stops C++ exceptions; the locator calls it may make never raise (locator.c). So neither an
 * exception nor a longjmp crosses the other's frames.
 */
#include "postgres.h"

#include "commands/event_trigger.h"
#include "commands/trigger.h"
#include "funcapi.h"
#include "catalog/pg_proc.h"
#include "miscadmin.h"
#include "utils/lsyscache.h"
#include "utils/syscache.h"

#include "rqlhost_int.h"

PG_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);
PG_FUNCTION_INFO_V1(rqlc_call_handler);
PG_FUNCTION_INFO_V1(rqlc_validator);

/* ---- module setup -------------------------------------------------------------------------- */

void _PG_init(void) {
  DefineCustomIntVariable(
      "rqlhost.max_lob_size", "Largest large object, in bytes, that a UDF may build through a locator.",
      "PostgreSQL keeps a value of at most 1 GB; this is also the largest setting.", &rqlMaxLobSize,
      MaxAllocSize - VARHDRSZ, 0, MaxAllocSize - VARHDRSZ, PGC_USERSET, GUC_UNIT_BYTE, NULL, NULL, NULL);
  MarkGUCPrefixReserved("rqlhost");
  rqlLocatorInit();
  rqlStagedInit();
}

/* ---- scalar calls --------------------------------------------------------------------------- */

static Datum scalarCall(CallSite* cs, FunctionCallInfo fcinfo) {
  cs->callCxt = CurrentMemoryContext;
  rqlCopyArguments(cs, fcinfo);
  rqlPrepareResults(cs);
  cs->resInd[0] = -1;
  bool first = !cs->firstDone;
  cs->callType = first ? SQLUDF_FIRST_CALL : SQLUDF_NORMAL_CALL;
  int rc = rqlInvokeUdf(cs);
  if (cs->locators) rqlLocatorReleaseArguments(cs);
  Outcome o;
  bool plainSuccess = rc == 0 && !cs->pendingError && memcmp(cs->sqlstate, "00000", 5) == 0;
  if (!plainSuccess && rqlFailed(rqlJudge(cs, rc, false, &o))) {
    /* No final call follows a failed first call; a failed normal call gets one at the end. */
    if (first) cs->firstFailed = true;
    rqlRaiseOutcome(cs, &o);
  }
  cs->firstDone = true;
  bool isnull;
  Datum result = rqlResultDatum(cs, 0, &isnull);
  fcinfo->isnull = isnull;
  return result;
}

/* ---- table functions ------------------------------------------------------------------------ */

/* The close call after a failure; what it returns is not reported, the first failure is. */
static void closeQuietly(CallSite* cs) {
  cs->callType = SQLUDF_TF_CLOSE;
  rqlInvokeUdf(cs);
  if (cs->pendingError) {
    FreeErrorData(cs->pendingError);
    cs->pendingError = NULL;
  }
}

static Datum tableCall(CallSite* cs, FunctionCallInfo fcinfo) {
  ReturnSetInfo* rsinfo = (ReturnSetInfo*)fcinfo->resultinfo;
  if (!rsinfo || !IsA(rsinfo, ReturnSetInfo) || !(rsinfo->allowedModes & SFRM_Materialize))
    ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                    errmsg("table function %s is called where no table can be taken", cs->funcName)));
  InitMaterializedSRF(fcinfo, 0);
  Tuplestorestate* store = rsinfo->setResult;
  TupleDesc desc = rsinfo->setDesc;
  if (desc->natts != cs->decl.nresults)
    ereport(ERROR, (errcode(ERRCODE_DATATYPE_MISMATCH),
                    errmsg("table function %s gives %d columns where %d are expected", cs->funcName,
                           cs->decl.nresults, desc->natts)));

  cs->callCxt = CurrentMemoryContext;
  rqlCopyArguments(cs, fcinfo);
  rqlPrepareResults(cs);
  for (int j = 0; j < cs->decl.nresults; ++j) cs->resInd[j] = 0;
  cs->callType = SQLUDF_TF_OPEN;
  Outcome o;
  if (rqlFailed(rqlJudge(cs, rqlInvokeUdf(cs), true, &o))) {
    rqlLocatorReleaseArguments(cs);
    rqlRaiseOutcome(cs, &o); /* no close after a failed open */
  }
  cs->firstDone = true;

  Datum* values = (Datum*)palloc(sizeof(Datum) * desc->natts);
  bool* nulls = (bool*)palloc(sizeof(bool) * desc->natts);
  MemoryContext rowCxt =
      AllocSetContextCreate(CurrentMemoryContext, "rqlc table row", ALLOCSET_DEFAULT_SIZES);
  Outcome fetch;
  fetch.kind = o.kind;
  PG_TRY();
  {
    while (fetch.kind != OUT_END) {
      CHECK_FOR_INTERRUPTS();
      cs->callType = SQLUDF_TF_FETCH;
      rqlPrepareResults(cs);
      if (rqlJudge(cs, rqlInvokeUdf(cs), true, &fetch) != OUT_OK) break;
      MemoryContext old = MemoryContextSwitchTo(rowCxt);
      for (int j = 0; j < desc->natts; ++j) values[j] = rqlResultDatum(cs, j, &nulls[j]);
      tuplestore_putvalues(store, desc, values, nulls);
      MemoryContextSwitchTo(old);
      MemoryContextReset(rowCxt);
    }
  }
  PG_CATCH();
  {
    MemoryContextSwitchTo(cs->mcxt);
    ErrorData* e = CopyErrorData();
    FlushErrorState();
    closeQuietly(cs);
    rqlLocatorReleaseArguments(cs);
    ReThrowError(e);
  }
  PG_END_TRY();
  MemoryContextDelete(rowCxt);

  if (rqlFailed(fetch.kind)) {
    /* A failed fetch is followed by the close call; the fetch's error is reported. */
    closeQuietly(cs);
    rqlLocatorReleaseArguments(cs);
    rqlRaiseOutcome(cs, &fetch);
  }
  /* A close that says "end of table" (as UDFs do after an error of their own) ends nothing more. */
  cs->callType = SQLUDF_TF_CLOSE;
  int rc = rqlInvokeUdf(cs);
  rqlLocatorReleaseArguments(cs);
  if (rqlFailed(rqlJudge(cs, rc, true, &o))) rqlRaiseOutcome(cs, &o);
  return (Datum)0;
}

/* ---- entry points ------------------------------------------------------------------------ */

PGDLLEXPORT Datum rqlc_call_handler(PG_FUNCTION_ARGS) {
  if (CALLED_AS_TRIGGER(fcinfo) || CALLED_AS_EVENT_TRIGGER(fcinfo))
    ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED), errmsg("an rqlc function cannot be a trigger")));
  CallSite* cs = (CallSite*)fcinfo->flinfo->fn_extra;
  if (!cs && get_func_prokind(fcinfo->flinfo->fn_oid) == PROKIND_PROCEDURE) return rqlProcedureCall(fcinfo);
  if (!cs) cs = rqlCallSiteCreate(fcinfo);
  return cs->retset ? tableCall(cs, fcinfo) : scalarCall(cs, fcinfo);
}

/* Checks the source text and the types when the function is created. The library itself is
 * looked for only when the function is called, so that functions can be defined before their
 * library is installed. */
PGDLLEXPORT Datum rqlc_validator(PG_FUNCTION_ARGS) {
  Oid fnOid = PG_GETARG_OID(0);
  if (!CheckFunctionValidatorAccess(fcinfo->flinfo->fn_oid, fnOid)) PG_RETURN_VOID();
  if (!check_function_bodies) PG_RETURN_VOID();
  if (get_func_prokind(fnOid) == PROKIND_PROCEDURE) {
    rqlValidateProcedure(fnOid);
    PG_RETURN_VOID();
  }
  HeapTuple tup = SearchSysCache1(PROCOID, ObjectIdGetDatum(fnOid));
  if (!HeapTupleIsValid(tup)) elog(ERROR, "cache lookup failed for function %u", fnOid);
  Described* d = (Described*)palloc0(sizeof(Described));
  rqlDescribeRoutine(tup, d);
  ReleaseSysCache(tup);
  pfree(d);
  PG_RETURN_VOID();
}
