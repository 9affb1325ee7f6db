/* callsite.c: the call site of a UDF (one function reference in one statement): loading the
 * library entry, the areas passed, the database information, and the end-of-statement callback
 * that makes the final call. */
#include "postgres.h"

#include "commands/dbcommands.h"
#include "commands/trigger.h"
#include "miscadmin.h"
#include "parser/parsetree.h"
#include "tcop/pquery.h"
#include "utils/lsyscache.h"
#include "utils/syscache.h"

#include "rqlhost_int.h"

/* ---- the call site --------------------------------------------------------------------------- */

static void callSiteEnd(void* arg);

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

/* The entry's arguments, all pointers in the order of the calling convention (arguments, results,
 * their null indicators, SQLSTATE, function and specific names, message, then scratchpad, call
 * type and database information as declared), and the foreign call over them. */
static void prepareForeignCall(CallSite* cs) {
  const RoutineDecl* s = &cs->decl;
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
}

CallSite* rqlCallSiteCreate(FunctionCallInfo fcinfo) {
  FmgrInfo* fl = fcinfo->flinfo;
  MemoryContext old = MemoryContextSwitchTo(fl->fn_mcxt);
  CallSite* cs = (CallSite*)palloc0(sizeof(CallSite));
  cs->mcxt = fl->fn_mcxt;
  cs->fnOid = fl->fn_oid;
  cs->flinfo = fl;

  Described* d = (Described*)palloc0(sizeof(Described));
  HeapTuple tup = SearchSysCache1(PROCOID, ObjectIdGetDatum(fl->fn_oid));
  if (!HeapTupleIsValid(tup)) elog(ERROR, "cache lookup failed for function %u", fl->fn_oid);
  rqlDescribeRoutine(tup, d);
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

  prepareForeignCall(cs);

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
    int rc = rqlInvokeUdf(cs);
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
