/* handler.c: the call handler and validator of the language rqlc, which runs UDF entry points of
 * libraries under $KMXPATH/lib in parameter style RQLSQL.
 *
 * Divided into: module setup; describing a routine (source text, value forms, PostgreSQL types);
 * the call site (loading, the areas passed, the end-of-statement callback that makes the final
 * call); moving values in and out; judging what the UDF returned; scalar calls; table functions;
 * the handler and validator entry points.
 *
 * Only this file raises errors for UDF outcomes. A UDF runs only inside rqlhostInvoke (invoke.cpp),
 * which stops C++ exceptions; the locator calls it may make never raise (locator.c). So neither an
 * exception nor a longjmp crosses the other's frames.
 */
#include "postgres.h"

#include <stdlib.h>

#include "access/htup_details.h"
#include "access/xact.h"
#include "catalog/pg_proc.h"
#include "catalog/pg_type.h"
#include "catalog/namespace.h"
#include "commands/dbcommands.h"
#include "executor/spi.h"
#include "commands/event_trigger.h"
#include "commands/trigger.h"
#include "fmgr.h"
#include "funcapi.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "nodes/plannodes.h"
#include "parser/parsetree.h"
#include "tcop/pquery.h"
#include "utils/builtins.h"
#include "utils/date.h"
#include "utils/datetime.h"
#include "utils/timestamp.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/syscache.h"
#include "utils/tuplestore.h"

#include "rqlhost_int.h"

PG_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);
PG_FUNCTION_INFO_V1(rqlc_call_handler);
PG_FUNCTION_INFO_V1(rqlc_validator);

/* SQLCODE -444 (the routine's library or entry cannot be used) is reported with this state. */
#define ERRCODE_ROUTINE_BODY_NOT_FOUND MAKE_SQLSTATE('4', '2', '7', '2', '4')

/* ---- module setup -------------------------------------------------------------------------- */

void _PG_init(void) {
  DefineCustomIntVariable(
      "rqlhost.max_lob_size", "Largest large object, in bytes, that a UDF may build through a locator.",
      "PostgreSQL keeps a value of at most 1 GB; this is also the largest setting.", &rqlMaxLobSize,
      MaxAllocSize - VARHDRSZ, 0, MaxAllocSize - VARHDRSZ, PGC_USERSET, GUC_UNIT_BYTE, NULL, NULL, NULL);
  MarkGUCPrefixReserved("rqlhost");
  rqlLocatorInit();
}

/* ---- describing a routine ------------------------------------------------------------------ */

typedef struct Described {
  RoutineDecl decl;
  bool strict;
  bool retset;
  char name[NAMEDATALEN * 2 + 2]; /* SCHEMA.NAME, upper case */
  Oid argTypes[RQL_MAX_ARGS];
  Oid resTypes[RQL_MAX_RESULTS];
  TupleDesc tupdesc; /* RETURNS TABLE only */
} Described;

static void upperCopy(char* dst, size_t cap, const char* src) {
  size_t i = 0;
  for (; src[i] && i + 1 < cap; ++i) dst[i] = pg_toupper((unsigned char)src[i]);
  dst[i] = '\0';
}

static bool isStringType(Oid t) { return t == TEXTOID || t == VARCHAROID || t == BPCHAROID; }

/* The RQL source type of a distinct type, as the dialect's catalog records it (a distinct type is
 * a base type of its own stored as varchar, which does not carry its length). Remembered per
 * backend: a distinct type keeps its source type for the life of its oid. Returns false when the
 * type is not a distinct type. */
typedef struct DistinctSource {
  Oid typid;
  RqlType type;
} DistinctSource;
static DistinctSource* distinctCache = NULL;
static int distinctCount = 0, distinctCap = 0;

static bool distinctSource(Oid typid, RqlType* out) {
  for (int i = 0; i < distinctCount; ++i)
    if (distinctCache[i].typid == typid) {
      *out = distinctCache[i].type;
      return true;
    }
  Oid nsp = get_namespace_oid("sysktx", true);
  if (!OidIsValid(nsp) || !OidIsValid(get_relname_relid("distinct_types", nsp))) return false;
  if (SPI_connect() != SPI_OK_CONNECT) elog(ERROR, "cannot read the distinct types");
  Oid argTypes[1] = {OIDOID};
  Datum values[1] = {ObjectIdGetDatum(typid)};
  int rc = SPI_execute_with_args("SELECT source::text FROM sysktx.distinct_types WHERE typid = $1", 1,
                                 argTypes, values, NULL, true, 1);
  bool found = false;
  RqlType t;
  if (rc == SPI_OK_SELECT && SPI_processed == 1) {
    char* source = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1);
    found = source && rqlParseType(source, strlen(source), &t) == 0 && t.form == RQL_FORM_VARCHAR;
  }
  SPI_finish();
  if (!found) return false;
  if (distinctCount == distinctCap) {
    distinctCap = distinctCap ? distinctCap * 2 : 16;
    distinctCache =
        distinctCache
            ? (DistinctSource*)repalloc(distinctCache, sizeof(DistinctSource) * distinctCap)
            : (DistinctSource*)MemoryContextAlloc(TopMemoryContext, sizeof(DistinctSource) * distinctCap);
  }
  distinctCache[distinctCount].typid = typid;
  distinctCache[distinctCount].type = t;
  ++distinctCount;
  *out = t;
  return true;
}

/* Gives a distinct type the form of its source type and checks that the PostgreSQL type can carry
 * the form. */
static void resolveForm(const char* fn, const char* what, int pos, RqlType* t, Oid pgType, Oid* baseOut) {
  int32 typmod = -1;
  Oid base = getBaseTypeAndTypmod(pgType, &typmod);
  *baseOut = base;
  RqlType source;
  if (t->form == RQL_FORM_DISTINCT && distinctSource(base, &source)) {
    *t = source;
    return;
  }
  if (t->form == RQL_FORM_DISTINCT) {
    if (base == INT4OID)
      t->form = RQL_FORM_INTEGER;
    else if (base == INT2OID)
      t->form = RQL_FORM_SMALLINT;
    else if (base == INT8OID)
      t->form = RQL_FORM_BIGINT;
    else if (base == FLOAT8OID)
      t->form = RQL_FORM_DOUBLE;
    else if (base == FLOAT4OID)
      t->form = RQL_FORM_REAL;
    else if (base == VARCHAROID && typmod >= VARHDRSZ) {
      t->form = RQL_FORM_VARCHAR;
      t->length = typmod - VARHDRSZ;
    } else if (base == BPCHAROID) {
      t->form = RQL_FORM_CHAR;
      t->length = typmod >= VARHDRSZ ? typmod - VARHDRSZ : 1;
    } else if (base == TEXTOID) {
      t->form = RQL_FORM_LONG_VARCHAR;
    } else {
      ereport(ERROR, (errcode(ERRCODE_INVALID_FUNCTION_DEFINITION),
                      errmsg("%s %d of function %s has type %s, whose RQLSQL form cannot be derived", what,
                             pos, fn, format_type_be(pgType)),
                      errhint("Give its RQL type in the function's source text.")));
    }
    return;
  }
  bool ok;
  switch (t->form) {
    case RQL_FORM_INTEGER:
      ok = base == INT4OID;
      break;
    case RQL_FORM_SMALLINT:
      ok = base == INT2OID;
      break;
    case RQL_FORM_BIGINT:
      ok = base == INT8OID;
      break;
    case RQL_FORM_DOUBLE:
      ok = base == FLOAT8OID;
      break;
    case RQL_FORM_REAL:
      ok = base == FLOAT4OID;
      break;
    case RQL_FORM_VARCHAR:
    case RQL_FORM_CHAR:
    case RQL_FORM_LONG_VARCHAR:
      ok = isStringType(base);
      break;
    case RQL_FORM_DATE:
      ok = isStringType(base) || base == DATEOID;
      break;
    case RQL_FORM_TIME:
      ok = isStringType(base) || base == TIMEOID;
      break;
    case RQL_FORM_TIMESTAMP:
      ok = isStringType(base) || base == TIMESTAMPOID;
      break;
    default:
      ok = base == BYTEAOID;
      break;
  }
  if (!ok)
    ereport(ERROR, (errcode(ERRCODE_INVALID_FUNCTION_DEFINITION),
                    errmsg("%s %d of function %s is declared %s but has type %s", what, pos, fn,
                           rqlFormName(t->form), format_type_be(pgType))));
}

/* Reads the function's catalog row into d (allocated by the caller in the memory that is to hold
 * the row type). Raises an error for a source text or types that do not fit. */
static void describeRoutine(HeapTuple tup, Described* d) {
  Form_pg_proc proc = (Form_pg_proc)GETSTRUCT(tup);
  char* nsp = get_namespace_name(proc->pronamespace);
  char upperNsp[NAMEDATALEN], upperName[NAMEDATALEN];
  upperCopy(upperNsp, sizeof upperNsp, nsp ? nsp : "");
  upperCopy(upperName, sizeof upperName, NameStr(proc->proname));
  snprintf(d->name, sizeof d->name, "%s.%s", upperNsp, upperName);

  bool isnull;
  Datum src = SysCacheGetAttr(PROCOID, tup, Anum_pg_proc_prosrc, &isnull);
  if (isnull) elog(ERROR, "function %s has no source text", d->name);
  char* source = TextDatumGetCString(src);
  char err[256];
  if (rqlParseRoutine(source, &d->decl, err, sizeof err) != 0)
    ereport(ERROR, (errcode(ERRCODE_INVALID_FUNCTION_DEFINITION),
                    errmsg("function %s cannot be called in parameter style RQLSQL: %s", d->name, err)));
  pfree(source);
  if (d->decl.specific[0] == '\0')
    upperCopy(d->decl.specific, sizeof d->decl.specific, NameStr(proc->proname));
  /* The function name the UDF sees: the RQL name, qualified by its schema. */
  if (d->decl.function[0] && strchr(d->decl.function, '.'))
    strlcpy(d->name, d->decl.function, sizeof d->name);
  else if (d->decl.function[0])
    snprintf(d->name, sizeof d->name, "%s.%s", upperNsp, d->decl.function);
  if (d->decl.table != (bool)proc->proretset)
    ereport(ERROR, (errcode(ERRCODE_INVALID_FUNCTION_DEFINITION),
                    errmsg("function %s %s a table but its source text describes %s", d->name,
                           proc->proretset ? "returns" : "does not return",
                           d->decl.table ? "table columns" : "one result")));
  d->strict = proc->proisstrict;
  d->retset = proc->proretset;

  if (d->decl.nargs != proc->pronargs)
    ereport(ERROR, (errcode(ERRCODE_INVALID_FUNCTION_DEFINITION),
                    errmsg("function %s has %d arguments but its source text describes %d", d->name,
                           proc->pronargs, d->decl.nargs)));
  for (int i = 0; i < d->decl.nargs; ++i)
    resolveForm(d->name, "argument", i + 1, &d->decl.args[i], proc->proargtypes.values[i], &d->argTypes[i]);

  if (d->retset) {
    TupleDesc td = build_function_result_tupdesc_t(tup);
    int natts = td ? td->natts : 1;
    if (natts != d->decl.nresults)
      ereport(ERROR, (errcode(ERRCODE_INVALID_FUNCTION_DEFINITION),
                      errmsg("table function %s has %d columns but its source text describes %d", d->name,
                             natts, d->decl.nresults)));
    for (int j = 0; j < natts; ++j) {
      Oid t = td ? TupleDescAttr(td, j)->atttypid : proc->prorettype;
      resolveForm(d->name, "result column", j + 1, &d->decl.results[j], t, &d->resTypes[j]);
    }
    d->tupdesc = td;
  } else {
    if (d->decl.nresults != 1)
      ereport(ERROR, (errcode(ERRCODE_INVALID_FUNCTION_DEFINITION),
                      errmsg("function %s returns one value but its source text describes %d", d->name,
                             d->decl.nresults)));
    resolveForm(d->name, "result", 1, &d->decl.results[0], proc->prorettype, &d->resTypes[0]);
  }
  for (int j = 0; j < d->decl.nresults; ++j) {
    const RqlType* t = &d->decl.results[j];
    if (t->form == RQL_FORM_BLOB && t->length > rqlMaxLobSize) d->decl.results[j].length = rqlMaxLobSize;
  }
}

/* ---- the call site --------------------------------------------------------------------------- */

static void callSiteEnd(void* arg);
static int invokeUdf(CallSite* cs);

static void fillDbinfoField(uint16_t* len, char* dst, const char* src) {
  size_t n = 0;
  for (; src[n] && n < SQLUDF_DBINFO_FIELD_MAX; ++n) dst[n] = pg_toupper((unsigned char)src[n]);
  dst[n] = '\0';
  *len = (uint16_t)n;
}

/* Whether expr is target, under the casts and length coercions an assignment may add. */
static bool isAssigned(Node* expr, Node* target) {
  while (expr && expr != target) {
    if (IsA(expr, RelabelType))
      expr = (Node*)((RelabelType*)expr)->arg;
    else if (IsA(expr, CoerceToDomain))
      expr = (Node*)((CoerceToDomain*)expr)->arg;
    else if (IsA(expr, FuncExpr) && ((FuncExpr*)expr)->funcformat == COERCE_IMPLICIT_CAST &&
             ((FuncExpr*)expr)->args != NIL)
      expr = (Node*)linitial(((FuncExpr*)expr)->args); /* the column's length coercion */
    else
      return false;
  }
  return expr == target;
}

/* The target column of the statement being run when the function call target is the whole value
 * given to a column: INSERT ... VALUES (..., f(...), ...) (one row or several) and UPDATE ... SET
 * col = f(...). Looked for in the plan of the active statement; calls inside routine bodies and
 * anywhere else give nothing. Returns the column's attribute number and sets *relid, or 0. */
static AttrNumber assignmentTarget(Node* target, Oid* relid) {
  if (!target || !ActivePortal) return 0;
  ListCell* lc;
  foreach (lc, ActivePortal->stmts) {
    PlannedStmt* ps = (PlannedStmt*)lfirst(lc);
    if (!IsA(ps, PlannedStmt) || (ps->commandType != CMD_INSERT && ps->commandType != CMD_UPDATE) ||
        !ps->planTree || !IsA(ps->planTree, ModifyTable))
      continue;
    ModifyTable* mt = (ModifyTable*)ps->planTree;
    Plan* sub = outerPlan(&mt->plan);
    if (!sub) continue;
    AttrNumber resno = 0;
    ListCell* tc;
    foreach (tc, sub->targetlist) {
      TargetEntry* tle = (TargetEntry*)lfirst(tc);
      if (!tle->resjunk && isAssigned((Node*)tle->expr, target)) resno = tle->resno;
    }
    if (resno == 0 && IsA(sub, ValuesScan)) {
      /* Several VALUES rows: the call is item k of a row; the scan's column k + 1 goes to the target. */
      ListCell* rc;
      foreach (rc, ((ValuesScan*)sub)->values_lists) {
        int k = 0;
        ListCell* ic;
        foreach (ic, (List*)lfirst(rc)) {
          if (isAssigned((Node*)lfirst(ic), target)) {
            foreach (tc, sub->targetlist) {
              TargetEntry* tle = (TargetEntry*)lfirst(tc);
              if (IsA(tle->expr, Var) && ((Var*)tle->expr)->varattno == k + 1) resno = tle->resno;
            }
          }
          ++k;
        }
      }
    }
    if (resno == 0) continue;
    AttrNumber attno = resno;
    if (ps->commandType == CMD_UPDATE) {
      /* The scan gives the new values of the updated columns first, in the order of their list. */
      List* colnos = mt->updateColnosLists ? (List*)linitial(mt->updateColnosLists) : NIL;
      if (resno > list_length(colnos)) continue;
      attno = (AttrNumber)list_nth_int(colnos, resno - 1);
    }
    *relid = rt_fetch(mt->nominalRelation, ps->rtable)->relid;
    return attno;
  }
  return 0;
}

static void fillDbinfo(CallSite* cs) {
  char* db = get_database_name(MyDatabaseId);
  fillDbinfoField(&cs->dbinfo.dbnamelen, cs->dbinfo.dbname, db ? db : "");
  fillDbinfoField(&cs->dbinfo.authidlen, cs->dbinfo.authid, GetUserNameFromId(GetUserId(), false));
  Oid relid = InvalidOid;
  AttrNumber attno = assignmentTarget(cs->flinfo->fn_expr, &relid);
  if (attno > 0 && OidIsValid(relid)) {
    char* nsp = get_namespace_name(get_rel_namespace(relid));
    char* rel = get_rel_name(relid);
    char* col = get_attname(relid, attno, true);
    if (nsp && rel && col) {
      fillDbinfoField(&cs->dbinfo.tbschemalen, cs->dbinfo.tbschema, nsp);
      fillDbinfoField(&cs->dbinfo.tbnamelen, cs->dbinfo.tbname, rel);
      fillDbinfoField(&cs->dbinfo.colnamelen, cs->dbinfo.colname, col);
    }
  }
}

static void loadEntry(CallSite* cs) {
  const char* why = NULL;
  switch (rqlLoadEntry(&cs->decl, cs->libPath, sizeof cs->libPath, &cs->entry, &why)) {
    case RQL_LOAD_OK:
      return;
    case RQL_LOAD_NO_KMXPATH:
      ereport(ERROR,
              (errcode(ERRCODE_ROUTINE_BODY_NOT_FOUND),
               errmsg("library \"%s\" of function %s (entry \"%s\") cannot be loaded: KMXPATH is not set "
                      "for the database server",
                      cs->decl.library, cs->funcName, cs->decl.entry)));
      break;
    case RQL_LOAD_NO_LIBRARY:
      ereport(ERROR, (errcode(ERRCODE_ROUTINE_BODY_NOT_FOUND),
                      errmsg("library \"%s\" of function %s (entry \"%s\") cannot be loaded",
                             cs->decl.library, cs->funcName, cs->decl.entry),
                      errdetail("%s", why ? why : cs->libPath)));
      break;
    case RQL_LOAD_NO_ENTRY:
      ereport(ERROR, (errcode(ERRCODE_ROUTINE_BODY_NOT_FOUND),
                      errmsg("entry \"%s\" of function %s is not in library \"%s\"", cs->decl.entry,
                             cs->funcName, cs->decl.library),
                      errdetail("Library file \"%s\".", cs->libPath)));
      break;
  }
}

static CallSite* callSiteCreate(FunctionCallInfo fcinfo) {
  FmgrInfo* fl = fcinfo->flinfo;
  MemoryContext old = MemoryContextSwitchTo(fl->fn_mcxt);
  CallSite* cs = (CallSite*)palloc0(sizeof(CallSite));
  cs->mcxt = fl->fn_mcxt;
  cs->fnOid = fl->fn_oid;
  cs->flinfo = fl;

  Described* d = (Described*)palloc0(sizeof(Described));
  HeapTuple tup = SearchSysCache1(PROCOID, ObjectIdGetDatum(fl->fn_oid));
  if (!HeapTupleIsValid(tup)) elog(ERROR, "cache lookup failed for function %u", fl->fn_oid);
  describeRoutine(tup, d);
  ReleaseSysCache(tup);
  cs->decl = d->decl;
  cs->strict = d->strict;
  cs->retset = d->retset;
  cs->tupdesc = d->tupdesc;
  strlcpy(cs->funcName, d->name, sizeof cs->funcName);
  strlcpy(cs->specName, d->decl.specific, sizeof cs->specName);
  /* The name arguments are the UDF's to read only: set once, for all its calls. */
  strlcpy(cs->fnameArg, cs->funcName, sizeof cs->fnameArg);
  strlcpy(cs->specArg, cs->specName, sizeof cs->specArg);
  loadEntry(cs);

  const RoutineDecl* s = &cs->decl;
  cs->args = (ValueSlot*)palloc0(sizeof(ValueSlot) * (s->nargs + 1)); /* never empty */
  cs->results = (ValueSlot*)palloc0(sizeof(ValueSlot) * s->nresults);
  cs->argInd = (sqludf_nullind*)palloc0(sizeof(sqludf_nullind) * (s->nargs + 1));
  cs->resInd = (sqludf_nullind*)palloc0(sizeof(sqludf_nullind) * s->nresults);
  for (int i = 0; i < s->nargs; ++i) {
    ValueSlot* v = &cs->args[i];
    v->type = s->args[i];
    v->pgType = d->argTypes[i];
    v->bufSize = rqlFormBufferSize(&v->type);
    /* BLOB arguments get an area of their value's size on every call. */
    v->buf = v->type.form == RQL_FORM_BLOB ? (char*)palloc0(sizeof(uint32)) : (char*)palloc0(v->bufSize);
  }
  for (int j = 0; j < s->nresults; ++j) {
    ValueSlot* v = &cs->results[j];
    v->type = s->results[j];
    v->pgType = d->resTypes[j];
    v->bufSize = rqlFormBufferSize(&v->type);
    v->buf =
        (char*)palloc_extended(v->bufSize, MCXT_ALLOC_HUGE | (v->bufSize <= 65536 ? MCXT_ALLOC_ZERO : 0));
    if (v->bufSize > 65536) memset(v->buf, 0, 65536);
    if (v->type.form >= RQL_FORM_VARCHAR) cs->resultsNeedSetUp = true;
  }
  pfree(d);

  bool callType = s->finalCall || cs->retset;
  bool scratchpad = s->scratchpadLen > 0;
  cs->nptrs =
      2 * (s->nargs + s->nresults) + 4 + (scratchpad ? 1 : 0) + (callType ? 1 : 0) + (s->dbinfo ? 1 : 0);
  cs->ptrs = (void**)palloc0(sizeof(void*) * cs->nptrs);
  cs->avalues = (void**)palloc0(sizeof(void*) * cs->nptrs);
  ffi_type** types = (ffi_type**)palloc(sizeof(ffi_type*) * cs->nptrs);
  int k = 0;
  for (int i = 0; i < s->nargs; ++i) cs->ptrs[k++] = cs->args[i].buf;
  for (int j = 0; j < s->nresults; ++j) cs->ptrs[k++] = cs->results[j].buf;
  for (int i = 0; i < s->nargs; ++i) cs->ptrs[k++] = &cs->argInd[i];
  for (int j = 0; j < s->nresults; ++j) cs->ptrs[k++] = &cs->resInd[j];
  cs->ptrs[k++] = cs->sqlstate;
  cs->ptrs[k++] = cs->fnameArg;
  cs->ptrs[k++] = cs->specArg;
  cs->ptrs[k++] = cs->msg;
  if (scratchpad) {
    /* Zero-filled before the first call; kept to the final call. */
    size_t size = offsetof(sqludf_scratchpad, data) + s->scratchpadLen;
    cs->scratchpad = (sqludf_scratchpad*)palloc0(Max(size, sizeof(sqludf_scratchpad)));
    cs->scratchpad->length = s->scratchpadLen;
    cs->ptrs[k++] = cs->scratchpad;
  }
  if (callType) cs->ptrs[k++] = &cs->callType;
  if (s->dbinfo) cs->ptrs[k++] = &cs->dbinfo;
  Assert(k == cs->nptrs);
  for (int i = 0; i < cs->nptrs; ++i) {
    types[i] = &ffi_type_pointer;
    cs->avalues[i] = &cs->ptrs[i];
  }
  if (ffi_prep_cif(&cs->cif, FFI_DEFAULT_ABI, (unsigned)cs->nptrs, &ffi_type_void, types) != FFI_OK)
    elog(ERROR, "cannot prepare the call of entry \"%s\" with %d arguments", s->entry, cs->nptrs);

  if (s->dbinfo) fillDbinfo(cs);

  cs->endCallback.func = callSiteEnd;
  cs->endCallback.arg = cs;
  MemoryContextRegisterResetCallback(cs->mcxt, &cs->endCallback);
  fl->fn_extra = cs;
  MemoryContextSwitchTo(old);
  return cs;
}

/* Runs when the statement's memory goes away (also when the statement failed): the final call,
 * when a first call succeeded and FINAL CALL is declared, then the locators go. Raises nothing. */
static void callSiteEnd(void* arg) {
  CallSite* cs = (CallSite*)arg;
  if (cs->flinfo && cs->flinfo->fn_extra == cs) cs->flinfo->fn_extra = NULL;
  rqlLocatorReleaseArguments(cs);
  if (!cs->retset && cs->decl.finalCall && cs->firstDone && !cs->finalDone) {
    cs->finalDone = true;
    cs->callType = SQLUDF_FINAL_CALL;
    cs->callCxt = cs->mcxt;
    /* A BLOB argument's area belonged to the last call; the final call sees an empty one. */
    for (int i = 0; i < cs->decl.nargs; ++i)
      if (cs->args[i].type.form == RQL_FORM_BLOB) {
        cs->emptyBlob = 0;
        cs->args[i].buf = (char*)&cs->emptyBlob;
        cs->ptrs[i] = cs->args[i].buf;
      }
    int rc = invokeUdf(cs);
    bool inTransaction = IsTransactionState();
    if (cs->pendingError) {
      if (inTransaction)
        ereport(WARNING, (errmsg("final call of function %s failed: %s", cs->funcName,
                                 cs->pendingError->message ? cs->pendingError->message : "server error")));
      cs->pendingError = NULL;
    } else if (rc != 0) {
      if (inTransaction)
        ereport(WARNING, (errmsg("final call of function %s threw an exception", cs->funcName)));
    } else if (strncmp(cs->sqlstate, "00", 2) != 0 && inTransaction) {
      ereport(WARNING,
              (errmsg("final call of function %s returned SQLSTATE %.5s", cs->funcName, cs->sqlstate)));
    }
  }
  rqlLocatorReleaseAll(cs);
}

/* ---- values in and out -------------------------------------------------------------------- */

static void argTooLong(CallSite* cs, int i, int64 len, int64 max) {
  ereport(ERROR,
          (errcode(ERRCODE_STRING_DATA_RIGHT_TRUNCATION),
           errmsg("argument %d of function %s is %lld bytes long; its type %s takes at most %lld", i + 1,
                  cs->funcName, (long long)len, rqlFormName(cs->args[i].type.form), (long long)max)));
}

static int64 lvCapacity(const ValueSlot* v) {
  return v->type.form == RQL_FORM_LONG_VARBINARY && v->type.length ? v->type.length : SQLUDF_LONG_VARCHAR_MAX;
}

static void dateTimeOutOfRange(CallSite* cs, const char* what, int pos) {
  ereport(ERROR,
          (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE),
           errmsg("%s %d of function %s is a date or time that RQL cannot show", what, pos, cs->funcName)));
}

/* A date, time or timestamp value as RQL text (yyyy-mm-dd, hh.mm.ss, yyyy-mm-dd-hh.mm.ss.ffffff). */
static void dateTimeToText(CallSite* cs, int i, ValueSlot* v, Datum d) {
  struct pg_tm tm;
  fsec_t fsec = 0;
  memset(&tm, 0, sizeof tm);
  if (v->pgType == TIMESTAMPOID) {
    Timestamp ts = DatumGetTimestamp(d);
    if (TIMESTAMP_NOT_FINITE(ts) || timestamp2tm(ts, NULL, &tm, &fsec, NULL, NULL) != 0)
      dateTimeOutOfRange(cs, "argument", i + 1);
  } else if (v->pgType == DATEOID) {
    DateADT date = DatumGetDateADT(d);
    if (DATE_NOT_FINITE(date)) dateTimeOutOfRange(cs, "argument", i + 1);
    j2date(date + POSTGRES_EPOCH_JDATE, &tm.tm_year, &tm.tm_mon, &tm.tm_mday);
  } else {
    time2tm(DatumGetTimeADT(d), &tm, &fsec);
  }
  if (tm.tm_year < 0 || tm.tm_year > 9999) dateTimeOutOfRange(cs, "argument", i + 1);
  char out[64];
  if (v->type.form == RQL_FORM_TIMESTAMP)
    snprintf(out, sizeof out, "%04d-%02d-%02d-%02d.%02d.%02d.%06d", tm.tm_year, tm.tm_mon, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec, (int)fsec);
  else if (v->type.form == RQL_FORM_DATE)
    snprintf(out, sizeof out, "%04d-%02d-%02d", tm.tm_year, tm.tm_mon, tm.tm_mday);
  else
    snprintf(out, sizeof out, "%02d.%02d.%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  strlcpy(v->buf, out, v->bufSize);
}

/* RQL date or time text returned by the UDF, as the PostgreSQL value. */
static Datum textToDateTime(CallSite* cs, int j, ValueSlot* v) {
  struct pg_tm tm;
  memset(&tm, 0, sizeof tm);
  int fraction = 0;
  char rest;
  bool ok;
  const char* p = v->buf;
  if (v->type.form == RQL_FORM_TIMESTAMP)
    ok = sscanf(p, "%4d-%2d-%2d-%2d.%2d.%2d.%6d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                &tm.tm_min, &tm.tm_sec, &fraction, &rest) == 7;
  else if (v->type.form == RQL_FORM_DATE)
    ok = sscanf(p, "%4d-%2d-%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &rest) == 3;
  else
    ok = sscanf(p, "%2d.%2d.%2d%c", &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &rest) == 3;
  if (v->type.form != RQL_FORM_TIME)
    ok = ok && tm.tm_year >= 1 && tm.tm_mon >= 1 && tm.tm_mon <= 12 && tm.tm_mday >= 1 &&
         tm.tm_mday <= day_tab[isleap(tm.tm_year)][tm.tm_mon - 1];
  ok = ok && tm.tm_hour >= 0 && tm.tm_hour < 24 && tm.tm_min >= 0 && tm.tm_min < 60 && tm.tm_sec >= 0 &&
       tm.tm_sec < 60 && fraction >= 0;
  Datum result = (Datum)0;
  if (ok && v->type.form == RQL_FORM_TIMESTAMP) {
    Timestamp ts;
    ok = tm2timestamp(&tm, fraction, NULL, &ts) == 0;
    result = TimestampGetDatum(ts);
  } else if (ok && v->type.form == RQL_FORM_DATE) {
    result = DateADTGetDatum(date2j(tm.tm_year, tm.tm_mon, tm.tm_mday) - POSTGRES_EPOCH_JDATE);
  } else if (ok) {
    TimeADT t;
    tm2time(&tm, 0, &t);
    result = TimeADTGetDatum(t);
  }
  if (!ok)
    ereport(ERROR, (errcode(ERRCODE_INVALID_DATETIME_FORMAT),
                    errmsg("function %s returned \"%.*s\" in result %d, which is not a %s", cs->funcName,
                           (int)v->type.length, p, j + 1, rqlFormName(v->type.form))));
  return result;
}

static inline void copyArguments(CallSite* cs, FunctionCallInfo fcinfo) {
  for (int i = 0; i < cs->decl.nargs; ++i) {
    ValueSlot* v = &cs->args[i];
    if (fcinfo->args[i].isnull) {
      cs->argInd[i] = -1;
      if (v->type.form == RQL_FORM_BLOB) {
        v->buf = (char*)palloc0(sizeof(uint32));
        cs->ptrs[i] = v->buf;
      } else {
        memset(v->buf, 0, v->bufSize < 8 ? v->bufSize : 8);
      }
      continue;
    }
    cs->argInd[i] = 0;
    Datum d = fcinfo->args[i].value;
    switch (v->type.form) {
      case RQL_FORM_INTEGER:
        *(int32*)v->buf = DatumGetInt32(d);
        break;
      case RQL_FORM_SMALLINT:
        *(int16*)v->buf = DatumGetInt16(d);
        break;
      case RQL_FORM_BIGINT:
        *(int64*)v->buf = DatumGetInt64(d);
        break;
      case RQL_FORM_DOUBLE:
        *(double*)v->buf = DatumGetFloat8(d);
        break;
      case RQL_FORM_REAL:
        *(float*)v->buf = DatumGetFloat4(d);
        break;
      case RQL_FORM_VARCHAR: {
        text* t = DatumGetTextPP(d);
        int64 len = VARSIZE_ANY_EXHDR(t);
        if (len > v->type.length) argTooLong(cs, i, len, v->type.length);
        memcpy(v->buf, VARDATA_ANY(t), len);
        v->buf[len] = '\0';
        break;
      }
      case RQL_FORM_DATE:
      case RQL_FORM_TIME:
      case RQL_FORM_TIMESTAMP:
        if (!isStringType(v->pgType)) {
          dateTimeToText(cs, i, v, d);
          break;
        }
        /* FALLTHROUGH */
      case RQL_FORM_CHAR: {
        text* t = DatumGetTextPP(d);
        int64 len = VARSIZE_ANY_EXHDR(t);
        const char* p = VARDATA_ANY(t);
        /* Trailing blanks beyond the width are padding, as for CHAR(n) itself. */
        while (len > v->type.length && p[len - 1] == ' ') --len;
        if (len > v->type.length) argTooLong(cs, i, len, v->type.length);
        memcpy(v->buf, p, len);
        memset(v->buf + len, ' ', v->type.length - len);
        v->buf[v->type.length] = '\0';
        break;
      }
      case RQL_FORM_LONG_VARCHAR:
      case RQL_FORM_LONG_VARBINARY: {
        struct varlena* t = PG_DETOAST_DATUM_PACKED(d);
        int64 len = VARSIZE_ANY_EXHDR(t);
        if (len > lvCapacity(v)) argTooLong(cs, i, len, lvCapacity(v));
        sqludf_lvarchar* lv = (sqludf_lvarchar*)v->buf;
        lv->length = (uint16_t)len;
        memcpy(lv->data, VARDATA_ANY(t), len);
        break;
      }
      case RQL_FORM_BLOB: {
        struct varlena* t = PG_DETOAST_DATUM_PACKED(d);
        int64 len = VARSIZE_ANY_EXHDR(t);
        if (len > v->type.length) argTooLong(cs, i, len, v->type.length);
        v->buf = (char*)palloc_extended(sizeof(uint32) + len, MCXT_ALLOC_HUGE);
        *(uint32*)v->buf = (uint32)len;
        memcpy(v->buf + sizeof(uint32), VARDATA_ANY(t), len);
        cs->ptrs[i] = v->buf;
        break;
      }
      case RQL_FORM_LOCATOR:
        *(int32*)v->buf = rqlLocatorFromArgument(cs, (struct varlena*)DatumGetPointer(d));
        break;
      case RQL_FORM_DISTINCT:
        elog(ERROR, "argument %d of function %s has no resolved form", i + 1, cs->funcName);
    }
  }
}

/* Sets the result areas up for a call: LONG VARCHAR results carry their capacity in the length
 * field, as UDFs read it. */
static inline void prepareResults(CallSite* cs) {
  if (!cs->resultsNeedSetUp) return;
  for (int j = 0; j < cs->decl.nresults; ++j) {
    ValueSlot* v = &cs->results[j];
    switch (v->type.form) {
      case RQL_FORM_LONG_VARCHAR:
      case RQL_FORM_LONG_VARBINARY:
        ((sqludf_lvarchar*)v->buf)->length = (uint16_t)lvCapacity(v);
        break;
      case RQL_FORM_BLOB:
        *(uint32*)v->buf = 0;
        break;
      case RQL_FORM_VARCHAR:
      case RQL_FORM_CHAR:
      case RQL_FORM_DATE:
      case RQL_FORM_TIME:
      case RQL_FORM_TIMESTAMP:
        v->buf[0] = '\0';
        v->buf[v->type.length] = '\0';
        break;
      default:
        break;
    }
  }
}

static void badResult(CallSite* cs, int j, const char* what, long long value, long long max) {
  ereport(ERROR, (errcode(ERRCODE_EXTERNAL_ROUTINE_INVOCATION_EXCEPTION),
                  errmsg("function %s returned %s %lld in result %d, more than its type allows (%lld)",
                         cs->funcName, what, value, j + 1, max)));
}

static Datum textResult(const char* p, int64 len) {
  pg_verifymbstr(p, (int)len, false);
  return PointerGetDatum(cstring_to_text_with_len(p, (int)len));
}

/* The value of result j in CurrentMemoryContext. */
static inline Datum resultDatum(CallSite* cs, int j, bool* isnull) {
  ValueSlot* v = &cs->results[j];
  *isnull = cs->resInd[j] < 0;
  if (*isnull) return (Datum)0;
  switch (v->type.form) {
    case RQL_FORM_INTEGER:
      return Int32GetDatum(*(int32*)v->buf);
    case RQL_FORM_SMALLINT:
      return Int16GetDatum(*(int16*)v->buf);
    case RQL_FORM_BIGINT:
      return Int64GetDatum(*(int64*)v->buf);
    case RQL_FORM_DOUBLE:
      return Float8GetDatum(*(double*)v->buf);
    case RQL_FORM_REAL:
      return Float4GetDatum(*(float*)v->buf);
    case RQL_FORM_VARCHAR:
      return textResult(v->buf, (int64)strnlen(v->buf, v->type.length));
    case RQL_FORM_DATE:
    case RQL_FORM_TIME:
    case RQL_FORM_TIMESTAMP:
      if (!isStringType(v->pgType)) return textToDateTime(cs, j, v);
      /* FALLTHROUGH */
    case RQL_FORM_CHAR: {
      int64 len = (int64)strnlen(v->buf, v->type.length);
      memset(v->buf + len, ' ', v->type.length - len);
      return textResult(v->buf, v->type.length);
    }
    case RQL_FORM_LONG_VARCHAR:
    case RQL_FORM_LONG_VARBINARY: {
      sqludf_lvarchar* lv = (sqludf_lvarchar*)v->buf;
      if (lv->length > lvCapacity(v)) badResult(cs, j, "a length of", lv->length, lvCapacity(v));
      if (v->type.form == RQL_FORM_LONG_VARCHAR) return textResult(lv->data, lv->length);
      bytea* b = (bytea*)palloc(VARHDRSZ + lv->length);
      memcpy(VARDATA(b), lv->data, lv->length);
      SET_VARSIZE(b, VARHDRSZ + lv->length);
      return PointerGetDatum(b);
    }
    case RQL_FORM_BLOB: {
      uint32 len = *(uint32*)v->buf;
      if ((int64)len > v->type.length) badResult(cs, j, "a length of", len, v->type.length);
      bytea* b = (bytea*)palloc_extended(VARHDRSZ + len, MCXT_ALLOC_HUGE);
      memcpy(VARDATA(b), v->buf + sizeof(uint32), len);
      SET_VARSIZE(b, VARHDRSZ + len);
      return PointerGetDatum(b);
    }
    case RQL_FORM_LOCATOR:
      return rqlLocatorTakeResult(cs, *(int32*)v->buf);
    case RQL_FORM_DISTINCT:
      break;
  }
  elog(ERROR, "result %d of function %s has no resolved form", j + 1, cs->funcName);
  return (Datum)0;
}

/* ---- judging what the UDF returned ------------------------------------------------------- */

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

static inline int invokeUdf(CallSite* cs) {
  memcpy(cs->sqlstate, "00000", 6);
  cs->msg[0] = '\0';
  CallSite* previous = rqlActiveCall;
  rqlActiveCall = cs;
  int rc = rqlhostInvoke(&cs->cif, cs->entry, cs->ptrs, cs->avalues, cs->nptrs);
  rqlActiveCall = previous;
  return rc;
}

/* The UDF's message, cut at 70 bytes on a character boundary, with bytes that are not text in
 * the database's encoding replaced by '?'. */
static void takeMessage(const CallSite* cs, char* out) {
  int n = (int)strnlen(cs->msg, SQLUDF_MSGTEXT_LEN);
  n = pg_mbcliplen(cs->msg, n, SQLUDF_MSGTEXT_LEN);
  memcpy(out, cs->msg, n);
  out[n] = '\0';
  if (!pg_verifymbstr(out, n, true))
    for (int i = 0; i < n; ++i)
      if ((unsigned char)out[i] >= 0x80) out[i] = '?';
  for (int i = 0; i < n; ++i)
    if ((unsigned char)out[i] < 0x20) out[i] = ' ';
}

static bool validState(const char* s) {
  for (int i = 0; i < 5; ++i)
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'Z'))) return false;
  return true;
}

static OutcomeKind judge(CallSite* cs, int rc, bool table, Outcome* o) {
  o->kind = OUT_OK;
  if (rc != 0) return o->kind = OUT_THREW;
  if (cs->pendingError) {
    o->error = cs->pendingError;
    cs->pendingError = NULL;
    return o->kind = OUT_SERVER;
  }
  const char* s = cs->sqlstate;
  if (s[0] == '0' && s[1] == '0' && validState(s)) return OUT_OK;
  memcpy(o->state, s, 5);
  o->state[5] = '\0';
  takeMessage(cs, o->msg);
  if (!validState(s)) return o->kind = OUT_BAD_STATE;
  if (s[0] == '0' && s[1] == '1') {
    if (o->msg[0])
      ereport(WARNING, (errcode(MAKE_SQLSTATE(s[0], s[1], s[2], s[3], s[4])), errmsg("%s", o->msg),
                        errdetail("Warning of function %s (specific name %s).", cs->funcName, cs->specName)));
    else
      ereport(WARNING, (errcode(MAKE_SQLSTATE(s[0], s[1], s[2], s[3], s[4])),
                        errmsg("function %s returned warning SQLSTATE %s", cs->funcName, o->state)));
    return OUT_OK;
  }
  if (table && s[0] == '0' && s[1] == '2') return o->kind = OUT_END;
  return o->kind = OUT_ERROR;
}

static bool failed(OutcomeKind k) { return k != OUT_OK && k != OUT_END; }

/* Raises the error of a failed outcome. */
static void raiseOutcome(CallSite* cs, Outcome* o) pg_attribute_noreturn();
static void raiseOutcome(CallSite* cs, Outcome* o) {
  switch (o->kind) {
    case OUT_THREW:
      ereport(ERROR, (errcode(ERRCODE_EXTERNAL_ROUTINE_EXCEPTION),
                      errmsg("function %s (entry \"%s\" of library \"%s\") threw an exception", cs->funcName,
                             cs->decl.entry, cs->decl.library)));
      break;
    case OUT_SERVER:
      ReThrowError(o->error);
      break;
    case OUT_BAD_STATE: {
      char shown[5 * 4 + 1];
      int n = 0;
      for (int i = 0; i < 5 && o->state[i]; ++i) {
        unsigned char c = (unsigned char)o->state[i];
        n += snprintf(shown + n, sizeof shown - n, (c >= 0x20 && c < 0x7f) ? "%c" : "\\x%02X", c);
      }
      shown[n] = '\0';
      ereport(ERROR, (errcode(ERRCODE_E_R_I_E_INVALID_SQLSTATE_RETURNED),
                      errmsg("function %s returned the invalid SQLSTATE \"%s\"", cs->funcName, shown),
                      o->msg[0] ? errdetail("Its message: %s", o->msg) : 0));
      break;
    }
    case OUT_ERROR: {
      const char* s = o->state;
      if (o->msg[0])
        ereport(ERROR, (errcode(MAKE_SQLSTATE(s[0], s[1], s[2], s[3], s[4])), errmsg("%s", o->msg),
                        errdetail("Error of function %s (specific name %s).", cs->funcName, cs->specName)));
      ereport(ERROR, (errcode(MAKE_SQLSTATE(s[0], s[1], s[2], s[3], s[4])),
                      errmsg("function %s failed with SQLSTATE %s", cs->funcName, s)));
      break;
    }
    default:
      break;
  }
  elog(ERROR, "function %s failed", cs->funcName);
}

/* ---- scalar calls --------------------------------------------------------------------------- */

static Datum scalarCall(CallSite* cs, FunctionCallInfo fcinfo) {
  cs->callCxt = CurrentMemoryContext;
  copyArguments(cs, fcinfo);
  prepareResults(cs);
  cs->resInd[0] = -1;
  bool first = !cs->firstDone;
  cs->callType = first ? SQLUDF_FIRST_CALL : SQLUDF_NORMAL_CALL;
  int rc = invokeUdf(cs);
  if (cs->locators) rqlLocatorReleaseArguments(cs);
  Outcome o;
  bool plainSuccess = rc == 0 && !cs->pendingError && memcmp(cs->sqlstate, "00000", 5) == 0;
  if (!plainSuccess && failed(judge(cs, rc, false, &o))) {
    /* No final call follows a failed first call; a failed normal call gets one at the end. */
    if (first) cs->firstFailed = true;
    raiseOutcome(cs, &o);
  }
  cs->firstDone = true;
  bool isnull;
  Datum result = resultDatum(cs, 0, &isnull);
  fcinfo->isnull = isnull;
  return result;
}

/* ---- table functions ------------------------------------------------------------------------ */

/* The close call after a failure; what it returns is not reported, the first failure is. */
static void closeQuietly(CallSite* cs) {
  cs->callType = SQLUDF_TF_CLOSE;
  invokeUdf(cs);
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
  copyArguments(cs, fcinfo);
  prepareResults(cs);
  for (int j = 0; j < cs->decl.nresults; ++j) cs->resInd[j] = 0;
  cs->callType = SQLUDF_TF_OPEN;
  Outcome o;
  if (failed(judge(cs, invokeUdf(cs), true, &o))) {
    rqlLocatorReleaseArguments(cs);
    raiseOutcome(cs, &o); /* no close after a failed open */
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
      prepareResults(cs);
      if (judge(cs, invokeUdf(cs), true, &fetch) != OUT_OK) break;
      MemoryContext old = MemoryContextSwitchTo(rowCxt);
      for (int j = 0; j < desc->natts; ++j) values[j] = resultDatum(cs, j, &nulls[j]);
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

  if (failed(fetch.kind)) {
    /* A failed fetch is followed by the close call; the fetch's error is reported. */
    closeQuietly(cs);
    rqlLocatorReleaseArguments(cs);
    raiseOutcome(cs, &fetch);
  }
  /* A close that says "end of table" (as UDFs do after an error of their own) ends nothing more. */
  cs->callType = SQLUDF_TF_CLOSE;
  int rc = invokeUdf(cs);
  rqlLocatorReleaseArguments(cs);
  if (failed(judge(cs, rc, true, &o))) raiseOutcome(cs, &o);
  return (Datum)0;
}

/* ---- entry points ------------------------------------------------------------------------ */

PGDLLEXPORT Datum rqlc_call_handler(PG_FUNCTION_ARGS) {
  if (CALLED_AS_TRIGGER(fcinfo) || CALLED_AS_EVENT_TRIGGER(fcinfo))
    ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED), errmsg("an rqlc function cannot be a trigger")));
  CallSite* cs = (CallSite*)fcinfo->flinfo->fn_extra;
  if (!cs) cs = callSiteCreate(fcinfo);
  return cs->retset ? tableCall(cs, fcinfo) : scalarCall(cs, fcinfo);
}

/* Checks the source text and the types when the function is created. The library itself is
 * looked for only when the function is called, so that functions can be defined before their
 * library is installed. */
PGDLLEXPORT Datum rqlc_validator(PG_FUNCTION_ARGS) {
  Oid fnOid = PG_GETARG_OID(0);
  if (!CheckFunctionValidatorAccess(fcinfo->flinfo->fn_oid, fnOid)) PG_RETURN_VOID();
  if (!check_function_bodies) PG_RETURN_VOID();
  HeapTuple tup = SearchSysCache1(PROCOID, ObjectIdGetDatum(fnOid));
  if (!HeapTupleIsValid(tup)) elog(ERROR, "cache lookup failed for function %u", fnOid);
  Described* d = (Described*)palloc0(sizeof(Described));
  describeRoutine(tup, d);
  ReleaseSysCache(tup);
  pfree(d);
  PG_RETURN_VOID();
}
