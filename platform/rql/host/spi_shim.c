/* spi_shim.c: the server side of the call-level interface's in-server driver (its interface
 * platform/rql/cli/spi_shim.h): runs
 * one statement through the server programming interface in a subtransaction, with the rights
 * asked for, and copies what it gave into malloc'ed memory; keeps prepared statements. Every
 * server error is caught here and returned as SQLSTATE and message; nothing raises out of these
 * functions, so no longjmp crosses the driver's frames.
 */
#include "postgres.h"

#include <stdlib.h>
#include <string.h>

#include "access/xact.h"
#include "catalog/namespace.h"
#include "catalog/pg_namespace_d.h"
#include "miscadmin.h"
#include "catalog/pg_type.h"
#include "executor/spi.h"
#include "lib/stringinfo.h"
#include "nodes/params.h"
#include "nodes/parsenodes.h"
#include "parser/parse_param.h"
#include "tcop/cmdtag.h"
#include "utils/acl.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/plancache.h"
#include "utils/resowner.h"

#include "spi_shim.h"

PGDLLEXPORT int rqlhostSpiExec(const char* sql, RqlSpiPlan* plan, int nparams, const char* const* values,
                               const int* lengths, const int* formats, int describeOnly,
                               const RqlSpiRights* rights, RqlSpiPlan** keep, RqlSpiResult* out);
PGDLLEXPORT int rqlhostSpiRun(const char* sql, int nparams, const char* const* values, const int* lengths,
                              const int* formats, int describeOnly, RqlSpiResult* out);
PGDLLEXPORT int rqlhostSpiExecRaw(const char* sql, RqlSpiPlan* plan, int nparams, const char* const* values,
                                  const int* lengths, const int* formats, int describeOnly,
                                  const RqlSpiRights* rights, RqlSpiPlan** keep, RqlSpiRawResult* out);
PGDLLEXPORT void rqlhostSpiFree(RqlSpiResult* r);
PGDLLEXPORT void rqlhostSpiFreeRaw(RqlSpiRawResult* r);
PGDLLEXPORT void rqlhostSpiDrop(RqlSpiPlan* plan);
PGDLLEXPORT int rqlhostSpiBegin(void);
PGDLLEXPORT void rqlhostSpiEnd(int keep);

/* The callers' memory context and resource owner of each open unit, innermost last. */
#define MAX_UNITS 16
static struct {
  MemoryContext cxt;
  ResourceOwner owner;
} units[MAX_UNITS];
static int unitDepth = 0;

typedef struct ParamState {
  Oid* types;
  int ntypes;
} ParamState;

/* Lets the parser infer the type of each $n from its use. */
static void setupParams(struct ParseState* pstate, void* arg) {
  ParamState* st = (ParamState*)arg;
  setup_parse_variable_parameters(pstate, &st->types, &st->ntypes);
}

static void* mallocOrFail(size_t n) {
  void* p = calloc(1, n ? n : 1);
  if (!p) ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
  return p;
}

static char* mallocCopy(const char* s, int len) {
  char* p = mallocOrFail((size_t)len + 1);
  memcpy(p, s, (size_t)len);
  return p;
}

/* The columns of desc into out. */
static void copyColumns(TupleDesc desc, RqlSpiResult* out) {
  out->ncols = desc->natts;
  out->types = mallocOrFail(sizeof(uint32_t) * (size_t)desc->natts);
  out->typmods = mallocOrFail(sizeof(int32_t) * (size_t)desc->natts);
  out->names = mallocOrFail(sizeof(char*) * (size_t)desc->natts);
  for (int i = 0; i < desc->natts; ++i) {
    Form_pg_attribute a = TupleDescAttr(desc, i);
    out->types[i] = a->atttypid;
    out->typmods[i] = a->atttypmod;
    out->names[i] = mallocCopy(NameStr(a->attname), (int)strlen(NameStr(a->attname)));
  }
}

/* The command tag of an SPI outcome, as the server would send it. */
static void commandTag(int spiRc, uint64 processed, char* tag, size_t cap) {
  const char* verb = "SELECT";
  switch (spiRc) {
    case SPI_OK_INSERT:
    case SPI_OK_INSERT_RETURNING:
      snprintf(tag, cap, "INSERT 0 " UINT64_FORMAT, processed);
      return;
    case SPI_OK_UPDATE:
    case SPI_OK_UPDATE_RETURNING:
      verb = "UPDATE";
      break;
    case SPI_OK_DELETE:
    case SPI_OK_DELETE_RETURNING:
      verb = "DELETE";
      break;
    case SPI_OK_MERGE:
      verb = "MERGE";
      break;
    case SPI_OK_SELECT:
    case SPI_OK_SELINTO:
      break;
    default:
      snprintf(tag, cap, "OK");
      return;
  }
  snprintf(tag, cap, "%s " UINT64_FORMAT, verb, processed);
}

/* A kept statement: its plan (kept by the server programming interface) and the types its
 * parameters were given when it was prepared. */
struct RqlSpiPlan {
  SPIPlanPtr plan;
  Oid* types;
  int ntypes;
  /* The text input function of each parameter's type, looked up on first use (inType 0:
   * not yet), and the output function of each result column's type: a kept statement runs
   * for every row of a caller's statement. Malloc'ed; what the functions keep goes into cxt. */
  Oid* inType;
  Oid* inParam;
  FmgrInfo* in;
  int nout;
  Oid* outType;
  FmgrInfo* out;
  MemoryContext cxt; /* what the functions keep between calls */
};

/* The malloc'ed parts of a kept statement and the statement itself. */
static void freeKept(RqlSpiPlan* k) {
  free(k->types);
  free(k->inType);
  free(k->inParam);
  free(k->in);
  free(k->outType);
  free(k->out);
  free(k);
}

/* The text input function of type t for parameter i, from the kept statement when it has it. */
static FmgrInfo* inputFunction(RqlSpiPlan* kept, int i, Oid t, FmgrInfo* local, Oid* ioparam) {
  if (kept && i < kept->ntypes && kept->inType[i] == t) {
    *ioparam = kept->inParam[i];
    return &kept->in[i];
  }
  Oid fn;
  getTypeInputInfo(t, &fn, ioparam);
  if (kept && i < kept->ntypes) {
    fmgr_info_cxt(fn, &kept->in[i], kept->cxt);
    kept->inParam[i] = *ioparam;
    kept->inType[i] = t;
    return &kept->in[i];
  }
  fmgr_info(fn, local);
  return local;
}

/* The output function of column c's type t, from the kept statement when it has it. */
static FmgrInfo* outputFunction(RqlSpiPlan* kept, int c, Oid t, FmgrInfo* local) {
  if (kept && c < kept->nout && kept->outType[c] == t) return &kept->out[c];
  Oid fn;
  bool varlena;
  getTypeOutputInfo(t, &fn, &varlena);
  if (kept && c < kept->nout) {
    fmgr_info_cxt(fn, &kept->out[c], kept->cxt);
    kept->outType[c] = t;
    return &kept->out[c];
  }
  fmgr_info(fn, local);
  return local;
}

/* Refuses, for a read-only statement, what the read-only transaction state does not refuse by
 * itself: utility commands (SET, RESET, LOCK ...) that would change the caller's session. */
static void checkReadOnly(SPIPlanPtr plan) {
  ListCell* lc;
  foreach (lc, SPI_plan_get_plan_sources(plan)) {
    CachedPlanSource* ps = (CachedPlanSource*)lfirst(lc);
    Node* stmt = ps->raw_parse_tree ? ps->raw_parse_tree->stmt : NULL;
    if (!stmt || IsA(stmt, SelectStmt) || IsA(stmt, InsertStmt) || IsA(stmt, UpdateStmt) ||
        IsA(stmt, DeleteStmt) || IsA(stmt, MergeStmt))
      continue;
    ereport(ERROR,
            (errcode(ERRCODE_READ_ONLY_SQL_TRANSACTION),
             errmsg("cannot execute %s in a read-only transaction", GetCommandTagName(ps->commandTag))));
  }
}

/* The values of the parameters as the server takes them. */
static ParamListInfo makeParams(RqlSpiPlan* kept, int nparams, const Oid* types, int ntypes,
                                const char* const* values, const int* lengths, const int* formats) {
  ParamListInfo params = makeParamList(nparams);
  for (int i = 0; i < nparams; ++i) {
    ParamExternData* p = &params->params[i];
    Oid t = i < ntypes && OidIsValid(types[i]) && types[i] != UNKNOWNOID ? types[i] : TEXTOID;
    p->ptype = t;
    p->pflags = PARAM_FLAG_CONST;
    p->isnull = values[i] == NULL;
    p->value = (Datum)0;
    if (p->isnull) continue;
    if (formats && formats[i] == 1) {
      Oid recv, ioparam;
      StringInfoData buf;
      initStringInfo(&buf);
      appendBinaryStringInfo(&buf, values[i], lengths[i]);
      getTypeBinaryInputInfo(t, &recv, &ioparam);
      p->value = OidReceiveFunctionCall(recv, &buf, ioparam, -1);
    } else {
      FmgrInfo local;
      Oid ioparam;
      FmgrInfo* in = inputFunction(kept, i, t, &local, &ioparam);
      p->value = InputFunctionCall(in, pnstrdup(values[i], (Size)lengths[i]), ioparam, -1);
    }
  }
  return params;
}

/* The rows of the last statement into out. formats not NULL: *formats receives a flag a column,
 * and bytea columns travel as their raw bytes (flag 1) instead of their hexadecimal text. */
static void copyRows(RqlSpiPlan* kept, RqlSpiResult* out, int** formats) {
  TupleDesc desc = SPI_tuptable->tupdesc;
  copyColumns(desc, out);
  const uint64 nrows = SPI_processed;
  if (nrows > (uint64)INT_MAX / (uint64)(desc->natts > 0 ? desc->natts : 1))
    ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED), errmsg("the result has too many rows")));
  out->values = mallocOrFail(sizeof(char*) * (size_t)nrows * (size_t)desc->natts);
  out->lengths = mallocOrFail(sizeof(int) * (size_t)nrows * (size_t)desc->natts);
  out->nrows = (int)nrows;
  if (formats) *formats = mallocOrFail(sizeof(int) * (size_t)(desc->natts > 0 ? desc->natts : 1));
  for (int c = 0; c < desc->natts; ++c) {
    const Oid type = TupleDescAttr(desc, c)->atttypid;
    const int raw = formats && type == BYTEAOID;
    if (formats) (*formats)[c] = raw;
    FmgrInfo local;
    FmgrInfo* fn = raw ? NULL : outputFunction(kept, c, type, &local);
    for (uint64 r = 0; r < nrows; ++r) {
      bool isnull;
      const Datum d = SPI_getbinval(SPI_tuptable->vals[r], desc, c + 1, &isnull);
      if (isnull) continue;
      const size_t k = (size_t)r * (size_t)desc->natts + (size_t)c;
      if (raw) {
        /* The bytes of the value, detoasted; a copy made for that is given back at once, as a
         * result may hold many large values. */
        bytea* b = DatumGetByteaPP(d);
        out->lengths[k] = (int)VARSIZE_ANY_EXHDR(b);
        out->values[k] = mallocCopy(VARDATA_ANY(b), out->lengths[k]);
        if ((Pointer)b != DatumGetPointer(d)) pfree(b);
      } else {
        char* v = OutputFunctionCall(fn, d);
        out->lengths[k] = (int)strlen(v);
        out->values[k] = mallocCopy(v, out->lengths[k]);
      }
    }
  }
}

/* The statement prepared again with the parameter types the first analysis found (varParams,
 * *types: text for one it left open, as makeParams sends its value), replacing that plan, which
 * is freed; *types receives the fixed types (palloc'ed in the current context).
 *
 * A plan that is kept keeps what the server calls when it analyses the statement again, after a
 * change of definition (a table it reads altered, dropped and made again, an index added) made
 * it stale: the first plan's hook that infers parameter types from their use, and the hook's
 * state, live in the frame of the call that prepared it and in that call's memory. A plan with
 * fixed parameter types keeps neither, so a later analysis is sound, as for the server's own
 * prepared statements, and the parameters keep the types their values are converted to. */
static SPIPlanPtr fixedTypesPlan(const char* sql, SPIPlanPtr varParams, const Oid** types, int ntypes) {
  Oid* fixed = palloc(sizeof(Oid) * (size_t)(ntypes > 0 ? ntypes : 1));
  for (int i = 0; i < ntypes; ++i)
    fixed[i] = OidIsValid((*types)[i]) && (*types)[i] != UNKNOWNOID ? (*types)[i] : TEXTOID;
  SPIPlanPtr plan = SPI_prepare(sql, ntypes, fixed);
  if (!plan) elog(ERROR, "could not prepare the statement: %s", SPI_result_code_string(SPI_result));
  SPI_freeplan(varParams);
  *types = fixed;
  return plan;
}

static void runInside(const char* sql, RqlSpiPlan* kept, int nparams, const char* const* values,
                      const int* lengths, const int* formats, int describeOnly, int readOnly,
                      RqlSpiPlan** keep, RqlSpiResult* out, int** outFormats) {
  if (SPI_connect() != SPI_OK_CONNECT) elog(ERROR, "could not connect to the server programming interface");
  SPIPlanPtr plan;
  const Oid* types;
  int ntypes;
  ParamState st;
  if (kept) {
    plan = kept->plan;
    types = kept->types;
    ntypes = kept->ntypes;
  } else {
    st.ntypes = nparams;
    st.types = palloc0(sizeof(Oid) * (size_t)(nparams > 0 ? nparams : 1));
    SPIPrepareOptions opts;
    memset(&opts, 0, sizeof opts);
    opts.parserSetup = setupParams;
    opts.parserSetupArg = &st;
    opts.parseMode = RAW_PARSE_DEFAULT;
    plan = SPI_prepare_extended(sql, &opts);
    if (!plan) elog(ERROR, "could not prepare the statement: %s", SPI_result_code_string(SPI_result));
    types = st.types;
    ntypes = st.ntypes;
    if (keep) plan = fixedTypesPlan(sql, plan, &types, ntypes);
  }
  if (readOnly) checkReadOnly(plan);
  if (describeOnly || keep) {
    List* sources = SPI_plan_get_plan_sources(plan);
    if (list_length(sources) == 1) {
      CachedPlanSource* ps = (CachedPlanSource*)linitial(sources);
      /* A kept statement is analysed again first when a change of definition made it stale, so
       * that its columns are those it gives now. */
      if (kept) (void)CachedPlanGetTargetList(ps, NULL);
      if (ps->resultDesc) copyColumns(ps->resultDesc, out);
    }
  } else {
    ParamListInfo params = makeParams(kept, nparams, types, ntypes, values, lengths, formats);
    int rc = SPI_execute_plan_with_paramlist(plan, params, false, 0);
    if (rc < 0) elog(ERROR, "could not run the statement: %s", SPI_result_code_string(rc));
    out->processed = (int64_t)SPI_processed;
    commandTag(rc, SPI_processed, out->command, sizeof out->command);
    if (SPI_tuptable && (rc == SPI_OK_SELECT || SPI_tuptable->tupdesc)) copyRows(kept, out, outFormats);
  }
  if (keep && !kept) {
    RqlSpiPlan* k = mallocOrFail(sizeof *k);
    const size_t np = (size_t)(ntypes > 0 ? ntypes : 1);
    const size_t nc = (size_t)(out->ncols > 0 ? out->ncols : 1);
    k->types = mallocOrFail(sizeof(Oid) * np);
    memcpy(k->types, types, sizeof(Oid) * (size_t)ntypes);
    k->ntypes = ntypes;
    k->inType = mallocOrFail(sizeof(Oid) * np); /* zeroed: no input function yet */
    k->inParam = mallocOrFail(sizeof(Oid) * np);
    k->in = mallocOrFail(sizeof(FmgrInfo) * np);
    k->nout = out->ncols;
    k->outType = mallocOrFail(sizeof(Oid) * nc);
    k->out = mallocOrFail(sizeof(FmgrInfo) * nc);
    k->cxt = AllocSetContextCreate(TopMemoryContext, "rql kept statement", ALLOCSET_SMALL_SIZES);
    if (SPI_keepplan(plan) != 0) {
      MemoryContextDelete(k->cxt);
      freeKept(k);
      elog(ERROR, "could not keep the statement");
    }
    k->plan = plan;
    *keep = k;
  }
  SPI_finish();
}

/* rqlhostSpiExec; outFormats not NULL: bytea columns as raw bytes, their flags into it. */
static int execStatement(const char* sql, RqlSpiPlan* plan, int nparams, const char* const* values,
                         const int* lengths, const int* formats, int describeOnly, const RqlSpiRights* rights,
                         RqlSpiPlan** keep, RqlSpiResult* out, int** outFormats) {
  memset(out, 0, sizeof *out);
  if (outFormats) *outFormats = NULL;
  if (keep) *keep = NULL;
  MemoryContext oldcxt = CurrentMemoryContext;
  ResourceOwner oldowner = CurrentResourceOwner;
  Oid savedUser;
  int savedContext;
  const bool savedReadOnly = XactReadOnly;
  GetUserIdAndSecContext(&savedUser, &savedContext);
  BeginInternalSubTransaction(NULL);
  MemoryContextSwitchTo(oldcxt);
  PG_TRY();
  {
    const int readOnly = rights && rights->readOnly;
    /* The rights of the role for this statement only, as a SECURITY DEFINER function has them;
     * the subtransaction's end gives the session's back on error too. */
    bool pathPushed = false;
    if (rights && rights->role && rights->role[0]) {
      SetUserIdAndSecContext(get_role_oid(rights->role, false), savedContext | SECURITY_LOCAL_USERID_CHANGE);
      /* The caller's session resolves unqualified names in the caller's own schemas first: the
       * statement runs with the tail of every path only (public, sysktx, pg_catalog: schemas no
       * ordinary user may add to; sysktx's operators before pg_catalog's; no temporary schema),
       * so nothing the caller made runs with the role's rights, as on the request server's own
       * connections. An override path costs no setting change, so kept plans stay valid. */
      OverrideSearchPath path;
      memset(&path, 0, sizeof path);
      path.schemas = list_make1_oid(PG_CATALOG_NAMESPACE);
      Oid sysktx = get_namespace_oid("sysktx", true);
      Oid public = get_namespace_oid("public", true);
      if (OidIsValid(sysktx)) path.schemas = lcons_oid(sysktx, path.schemas);
      if (OidIsValid(public)) path.schemas = lcons_oid(public, path.schemas);
      PushOverrideSearchPath(&path);
      pathPushed = true;
    }
    if (readOnly) XactReadOnly = true;
    runInside(sql, plan, nparams, values, lengths, formats, describeOnly, readOnly, keep, out, outFormats);
    if (pathPushed) PopOverrideSearchPath();
    XactReadOnly = savedReadOnly;
    SetUserIdAndSecContext(savedUser, savedContext);
    ReleaseCurrentSubTransaction();
    MemoryContextSwitchTo(oldcxt);
    CurrentResourceOwner = oldowner;
    out->ok = 1;
  }
  PG_CATCH();
  {
    MemoryContextSwitchTo(oldcxt);
    ErrorData* e = CopyErrorData();
    FlushErrorState();
    RollbackAndReleaseCurrentSubTransaction();
    XactReadOnly = savedReadOnly;
    SetUserIdAndSecContext(savedUser, savedContext);
    MemoryContextSwitchTo(oldcxt);
    CurrentResourceOwner = oldowner;
    RqlSpiResult keepOut = *out;
    rqlhostSpiFree(&keepOut);
    memset(out, 0, sizeof *out);
    if (outFormats) {
      free(*outFormats);
      *outFormats = NULL;
    }
    if (keep && *keep) {
      rqlhostSpiDrop(*keep);
      *keep = NULL;
    }
    strlcpy(out->sqlstate, unpack_sql_state(e->sqlerrcode), sizeof out->sqlstate);
    strlcpy(out->message, e->message ? e->message : "", sizeof out->message);
    /* A cancel or statement timeout is the caller's statement's: it stays pending, so that the
     * statement ends at its next check even when the caller goes on after this error. */
    if (e->sqlerrcode == ERRCODE_QUERY_CANCELED) {
      QueryCancelPending = true;
      InterruptPending = true;
    }
    FreeErrorData(e);
    out->ok = 0;
  }
  PG_END_TRY();
  return out->ok;
}

int rqlhostSpiExec(const char* sql, RqlSpiPlan* plan, int nparams, const char* const* values,
                   const int* lengths, const int* formats, int describeOnly, const RqlSpiRights* rights,
                   RqlSpiPlan** keep, RqlSpiResult* out) {
  return execStatement(sql, plan, nparams, values, lengths, formats, describeOnly, rights, keep, out, NULL);
}

int rqlhostSpiExecRaw(const char* sql, RqlSpiPlan* plan, int nparams, const char* const* values,
                      const int* lengths, const int* formats, int describeOnly, const RqlSpiRights* rights,
                      RqlSpiPlan** keep, RqlSpiRawResult* out) {
  return execStatement(sql, plan, nparams, values, lengths, formats, describeOnly, rights, keep, &out->base,
                       &out->formats);
}

/* The statement alone with the session's rights: the earlier form of rqlhostSpiExec, which a
 * call-level interface library built before it still looks for (every checkout's build installs
 * its module into the one server installation). */
int rqlhostSpiRun(const char* sql, int nparams, const char* const* values, const int* lengths,
                  const int* formats, int describeOnly, RqlSpiResult* out) {
  return rqlhostSpiExec(sql, NULL, nparams, values, lengths, formats, describeOnly, NULL, NULL, out);
}

void rqlhostSpiDrop(RqlSpiPlan* plan) {
  if (!plan) return;
  RqlSpiPlan* k = plan;
  MemoryContext oldcxt = CurrentMemoryContext;
  PG_TRY();
  {
    SPI_freeplan(plan->plan);
    MemoryContextDelete(plan->cxt);
  }
  PG_CATCH();
  {
    MemoryContextSwitchTo(oldcxt);
    FlushErrorState();
  }
  PG_END_TRY();
  freeKept(k);
}

void rqlhostSpiFree(RqlSpiResult* r) {
  if (!r) return;
  for (int i = 0; r->names && i < r->ncols; ++i) free(r->names[i]);
  for (size_t k = 0; r->values && k < (size_t)r->nrows * (size_t)r->ncols; ++k) free(r->values[k]);
  free(r->names);
  free(r->types);
  free(r->typmods);
  free(r->values);
  free(r->lengths);
  r->names = NULL;
  r->types = NULL;
  r->typmods = NULL;
  r->values = NULL;
  r->lengths = NULL;
  r->ncols = r->nrows = 0;
}

void rqlhostSpiFreeRaw(RqlSpiRawResult* r) {
  if (!r) return;
  rqlhostSpiFree(&r->base);
  free(r->formats);
  r->formats = NULL;
}

int rqlhostSpiBegin(void) {
  if (unitDepth >= MAX_UNITS) return -1;
  MemoryContext oldcxt = CurrentMemoryContext;
  ResourceOwner oldowner = CurrentResourceOwner;
  volatile int ok = 0;
  PG_TRY();
  {
    BeginInternalSubTransaction(NULL);
    ok = 1;
  }
  PG_CATCH();
  {
    MemoryContextSwitchTo(oldcxt);
    FlushErrorState();
    CurrentResourceOwner = oldowner;
  }
  PG_END_TRY();
  MemoryContextSwitchTo(oldcxt);
  if (!ok) return -1;
  units[unitDepth].cxt = oldcxt;
  units[unitDepth].owner = oldowner;
  ++unitDepth;
  return 0;
}

void rqlhostSpiEnd(int keep) {
  if (unitDepth == 0) return;
  --unitDepth;
  PG_TRY();
  {
    if (keep)
      ReleaseCurrentSubTransaction();
    else
      RollbackAndReleaseCurrentSubTransaction();
  }
  PG_CATCH();
  {
    /* Keeping failed (a deferred check): undo the unit instead. */
    MemoryContextSwitchTo(units[unitDepth].cxt);
    FlushErrorState();
    RollbackAndReleaseCurrentSubTransaction();
  }
  PG_END_TRY();
  MemoryContextSwitchTo(units[unitDepth].cxt);
  CurrentResourceOwner = units[unitDepth].owner;
}
