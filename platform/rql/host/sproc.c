/* sproc.c: stored procedures in the RQL style. A procedure is one registered in the database: a
 * procedure of the language rqlc with the source text "external=LIB!entry;style=SQLDA" and one
 * argument, INOUT bytea (platform/rql/catalog/32_procedures.sql). The run-time CALLs it with a
 * request image of its descriptor's entries (platform/rql/app/procimage.h), so the server checks
 * the caller's EXECUTE privilege; the handler passes the call here (rqlProcedureCall). The internal
 * function rql_call_procedure (not executable by PUBLIC) calls a registered procedure by its
 * name. Either way this file loads the library by the routine naming rule (only the library's own
 * symbols, only from $KMXPATH/lib: rqlLoadEntry), builds the
 * descriptor (single or doubled) and the SQLCA in server memory, calls the entry
 *   int entry(void* inputData, struct sqlda* in, struct sqlda* out, struct sqlca* ca)
 * in the caller's session and transaction, with the one descriptor as both input and output,
 * and answers with a reply image of the return value, the SQLCA and every entry's indicator and
 * data.
 *
 * Every buffer is allocated here with the capacity the entry's type and declared length give
 * (plus a zeroed guard, so that an input string without a terminator still ends), and only that
 * capacity is read back, whatever the procedure did to the descriptor's fields.
 *
 * Outcomes that are the procedure's (a procedure not registered, a missing library or entry: SQLCODE -1106;
 * an exception out of the entry: -1131; whatever it wrote into the SQLCA) travel in the reply's SQLCA and
 * leave the caller's transaction alone; a malformed request image is an error of the statement.
 */
#include "postgres.h"

#include <stdlib.h>
#include <string.h>

#include "access/htup_details.h"
#include "catalog/pg_proc.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/syscache.h"

#include "procimage.h"
#include "sqlca.h"
#include "sqlda.h"
#include "routine.h"
#include "rqlhost_int.h"
#include "spi_shim.h"

PG_FUNCTION_INFO_V1(rql_call_procedure);

typedef int (*ProcEntry)(void*, struct sqlda*, struct sqlda*, struct sqlca*);

/* sproc_invoke.cpp: calls the entry; -1 when a C++ exception left it. */
extern int rqlhostInvokeProcedure(ProcEntry fn, struct sqlda* da, struct sqlca* ca, int* rc);

#define GUARD_BYTES 8

/* What runs when a CALL ends (rqlhostAtCallEnd): registered by the procedure during its CALL, at
 * the CALL's nesting depth (a procedure may CALL another), run and dropped when that CALL ends. */
#define MAX_CALL_END 64
typedef struct CallEnd {
  RqlCallEndFn fn;
  void* arg;
  int depth;
} CallEnd;
static CallEnd callEnds[MAX_CALL_END];
static int callEndCount = 0;
static int callDepth = 0;

PGDLLEXPORT int rqlhostAtCallEnd(RqlCallEndFn fn, void* arg);

int rqlhostAtCallEnd(RqlCallEndFn fn, void* arg) {
  if (callDepth == 0 || fn == NULL || callEndCount == MAX_CALL_END) return -1;
  callEnds[callEndCount].fn = fn;
  callEnds[callEndCount].arg = arg;
  callEnds[callEndCount].depth = callDepth;
  ++callEndCount;
  return 0;
}

bool rqlInProcedure(void) { return callDepth > 0; }

/* Runs, newest first, what the CALLs at depth and deeper registered. */
static void runCallEnds(int depth) {
  while (callEndCount > 0 && callEnds[callEndCount - 1].depth >= depth) {
    CallEnd e = callEnds[--callEndCount];
    e.fn(e.arg);
  }
}

/* Calls the entry at one more nesting depth; what the CALL registered runs when it ends, also
 * when the server raises an error meanwhile. Returns rqlhostInvokeProcedure's answer. */
static int invokeAtDepth(ProcEntry entry, struct sqlda* da, struct sqlca* ca, int* prc) {
  const int depth = ++callDepth;
  int res = 0;
  PG_TRY();
  { res = rqlhostInvokeProcedure(entry, da, ca, prc); }
  PG_CATCH();
  {
    runCallEnds(depth);
    callDepth = depth - 1;
    ErrorData* kept = rqlTakeProcedureError();
    if (kept) FreeErrorData(kept);
    PG_RE_THROW();
  }
  PG_END_TRY();
  runCallEnds(depth);
  callDepth = depth - 1;
  /* A server error a sqludf_ call of the procedure caught ends the CALL now, as it would have. */
  ErrorData* kept = rqlTakeProcedureError();
  if (kept) ReThrowError(kept);
  return res;
}

typedef struct Slot {
  int16 type, sqllen;
  int64 cap;
  char* buf;
} Slot;

static void badImage(const char* what) pg_attribute_noreturn();
static void badImage(const char* what) {
  ereport(ERROR, (errcode(ERRCODE_INVALID_BINARY_REPRESENTATION),
                  errmsg("procedure call image is malformed: %s", what)));
}

/* Fills ca with an error of the call: code, SQLSTATE and the one message token. */
static void callFailed(struct sqlca* ca, int32 code, const char* state, const char* token) {
  ca->sqlcode = code;
  memcpy(ca->sqlstate, state, 5);
  size_t n = strlen(token);
  if (n > SQLCA_ERRMC_MAX) n = SQLCA_ERRMC_MAX;
  memcpy(ca->sqlerrmc, token, n);
  ca->sqlerrml = (int16)n;
}

/* Reads the source text of the registered procedure fnOid into decl; an error when it is not a
 * procedure of style SQLDA. Its qualified name goes into name. */
static void procedureDecl(Oid fnOid, RoutineDecl* decl, char* name, size_t nameCap) {
  HeapTuple tup = SearchSysCache1(PROCOID, ObjectIdGetDatum(fnOid));
  if (!HeapTupleIsValid(tup)) elog(ERROR, "cache lookup failed for procedure %u", fnOid);
  Form_pg_proc proc = (Form_pg_proc)GETSTRUCT(tup);
  char* nsp = get_namespace_name(proc->pronamespace);
  snprintf(name, nameCap, "%s.%s", nsp ? nsp : "", NameStr(proc->proname));
  bool isnull;
  Datum src = SysCacheGetAttr(PROCOID, tup, Anum_pg_proc_prosrc, &isnull);
  char err[256] = "no source text";
  bool ok = !isnull && rqlParseRoutine(TextDatumGetCString(src), decl, err, sizeof err) == 0;
  bool isProc =
      proc->prokind == PROKIND_PROCEDURE && proc->pronargs == 1 && proc->proargtypes.values[0] == BYTEAOID;
  ReleaseSysCache(tup);
  if (!ok || !decl->procedure || !isProc)
    ereport(ERROR, (errcode(ERRCODE_INVALID_FUNCTION_DEFINITION),
                    errmsg("procedure %s is not a stored procedure of style SQLDA with one argument "
                           "INOUT bytea%s%s",
                           name, ok ? "" : ": ", ok ? "" : err)));
}

void rqlValidateProcedure(Oid fnOid) {
  RoutineDecl* decl = palloc0(sizeof *decl);
  char name[2 * NAMEDATALEN + 2];
  procedureDecl(fnOid, decl, name, sizeof name);
  HeapTuple tup = SearchSysCache1(PROCOID, ObjectIdGetDatum(fnOid));
  if (!HeapTupleIsValid(tup)) elog(ERROR, "cache lookup failed for procedure %u", fnOid);
  bool isnull;
  Datum modes = SysCacheGetAttr(PROCOID, tup, Anum_pg_proc_proargmodes, &isnull);
  bool inout = false;
  if (!isnull) {
    ArrayType* a = DatumGetArrayTypeP(modes);
    inout = ARR_NDIM(a) == 1 && ARR_DIMS(a)[0] == 1 && ((char*)ARR_DATA_PTR(a))[0] == PROARGMODE_INOUT;
  }
  ReleaseSysCache(tup);
  if (!inout)
    ereport(ERROR, (errcode(ERRCODE_INVALID_FUNCTION_DEFINITION),
                    errmsg("the argument of procedure %s must be INOUT bytea: it carries the reply", name)));
  pfree(decl);
}

/* The entry of decl, loaded as UDF entries are (rqlLoadEntry); NULL when the library or the entry
 * is missing or not the library's own. */
static ProcEntry findEntry(const RoutineDecl* decl) {
  char path[MAXPGPATH];
  void (*entry)(void) = NULL;
  if (rqlLoadEntry(decl, path, sizeof path, &entry, NULL) != RQL_LOAD_OK) return NULL;
  return (ProcEntry)entry;
}

/* The registered procedure of a name by the catalogue's rule (sysktx.rql_procedure_oid);
 * InvalidOid when none is, or the database has no catalogue. */
static Oid registeredProcedure(const char* name) {
  Oid oid = InvalidOid;
  SPI_connect();
  Oid argType = TEXTOID;
  Datum arg = CStringGetTextDatum(name);
  if (SPI_execute_with_args("SELECT sysktx.rql_procedure_oid($1)", 1, &argType, &arg, NULL, true, 1) ==
          SPI_OK_SELECT &&
      SPI_processed == 1) {
    bool isnull;
    Datum d = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull);
    if (!isnull) oid = DatumGetObjectId(d);
  }
  SPI_finish();
  return oid;
}

/* The reply: the procedure's result rc, its SQLCA and what it left in the nvars buffers this file
 * allocated (slots, with their indicators inds), in CurrentMemoryContext. */
static bytea* buildReply(int32 rc, const struct sqlca* ca, int32 nvars, const Slot* slots,
                         const int16* inds) {
  int64 size = 4 + 4 + sizeof *ca + 4;
  for (int i = 0; i < nvars; ++i) size += 2 + 4 + (inds[i] >= 0 ? slots[i].cap : 0);
  bytea* reply = palloc(VARHDRSZ + size);
  RqlprocWriter w = {(unsigned char*)VARDATA(reply), (size_t)size, 0};
  rqlprocPut(&w, "RQR1", 4);
  rqlprocPut(&w, &rc, 4);
  rqlprocPut(&w, ca, sizeof *ca);
  rqlprocPut(&w, &nvars, 4);
  for (int i = 0; i < nvars; ++i) {
    int16 ind = inds[i];
    int32 used = ind >= 0 ? (int32)rqlprocUsed(slots[i].type, slots[i].buf, slots[i].cap) : 0;
    rqlprocPut(&w, &ind, 2);
    rqlprocPut(&w, &used, 4);
    rqlprocPut(&w, slots[i].buf, (size_t)used);
  }
  SET_VARSIZE(reply, VARHDRSZ + (size - (int64)w.left));
  return reply;
}

/* Calls the entry of decl (NULL: the procedure named name is not registered) with the request
 * image and answers with the reply image. */
static bytea* callWithImage(const RoutineDecl* decl, const char* name, bytea* image) {
  RqlprocReader r = {(const unsigned char*)VARDATA_ANY(image), VARSIZE_ANY_EXHDR(image), 0};

  char magic[4];
  int32 nvars, doubled;
  rqlprocGet(&r, magic, 4);
  rqlprocGet(&r, &nvars, 4);
  rqlprocGet(&r, &doubled, 4);
  if (r.bad || memcmp(magic, "RQP1", 4) != 0) badImage("no request header");
  if (nvars < 0 || nvars > RQLPROC_MAX_VARS) badImage("entry count out of range");

  struct sqlda* da = palloc0(sqldaSize(nvars, doubled != 0));
  sqldaInit(da, nvars, doubled != 0);
  da->sqld = (int16)nvars;
  Slot* slots = palloc0(sizeof(Slot) * (nvars > 0 ? nvars : 1));
  int16* inds = palloc0(sizeof(int16) * (nvars > 0 ? nvars : 1));
  int64 total = 0;
  for (int i = 0; i < nvars; ++i) {
    Slot* s = &slots[i];
    int32 longlen, datalen;
    int16 namelen;
    rqlprocGet(&r, &s->type, 2);
    rqlprocGet(&r, &s->sqllen, 2);
    rqlprocGet(&r, &longlen, 4);
    rqlprocGet(&r, &inds[i], 2);
    rqlprocGet(&r, &namelen, 2);
    if (r.bad || namelen < 0 || namelen > 30) badImage("entry header");
    const unsigned char* tname = rqlprocTake(&r, (size_t)namelen);
    rqlprocGet(&r, &datalen, 4);
    if (r.bad) badImage("entry header");
    s->cap = rqlprocCapacity(s->type, s->sqllen, longlen, doubled != 0);
    if (s->cap < 0) badImage("entry type or length not passed to procedures");
    total += s->cap;
    if (total > RQLPROC_MAX_TOTAL) badImage("the entries declare more bytes than a call may pass");
    if (datalen < 0 || datalen > s->cap) badImage("entry data longer than its declared length");
    const unsigned char* data = rqlprocTake(&r, (size_t)datalen);
    if (r.bad) badImage("entry data");
    s->buf = palloc0((Size)s->cap + GUARD_BYTES);
    memcpy(s->buf, data, (size_t)datalen);
    struct sqlvar* v = &da->sqlvar[i];
    v->sqltype = s->type;
    v->sqllen = s->sqllen;
    v->sqldata = s->buf;
    v->sqlind = &inds[i];
    if (doubled) {
      struct sqlvar2* t = sqldaTwin(da, i);
      t->sqllonglen = longlen;
      t->sqldatalen = NULL; /* large objects travel as 32-bit length then bytes */
      t->sqldatatype_name.length = namelen;
      memcpy(t->sqldatatype_name.data, tname, (size_t)namelen);
    }
  }
  if (r.left != 0) badImage("bytes after the last entry");

  struct sqlca* ca = palloc0(sizeof *ca);
  sqlcaClear(ca);
  int32 rc = 0;
  ProcEntry entry = decl ? findEntry(decl) : NULL;
  if (!entry) {
    callFailed(ca, -1106, "42724", name);
  } else {
    int prc = 0;
    if (invokeAtDepth(entry, da, ca, &prc) != 0)
      callFailed(ca, -1131, "38503", name);
    else
      rc = prc;
  }

  return buildReply(rc, ca, nvars, slots, inds);
}

Datum rqlProcedureCall(FunctionCallInfo fcinfo) {
  RoutineDecl* decl = palloc0(sizeof *decl);
  char name[2 * NAMEDATALEN + 2];
  procedureDecl(fcinfo->flinfo->fn_oid, decl, name, sizeof name);
  if (PG_ARGISNULL(0)) badImage("no image");
  bytea* reply = callWithImage(decl, name, PG_GETARG_BYTEA_PP(0));
  TupleDesc td;
  if (get_call_result_type(fcinfo, NULL, &td) != TYPEFUNC_COMPOSITE || td->natts != 1 ||
      TupleDescAttr(td, 0)->atttypid != BYTEAOID)
    ereport(ERROR, (errcode(ERRCODE_INVALID_FUNCTION_DEFINITION),
                    errmsg("procedure %s must have one argument INOUT bytea", name)));
  td = BlessTupleDesc(td);
  Datum value = PointerGetDatum(reply);
  bool isnull = false;
  return HeapTupleGetDatum(heap_form_tuple(td, &value, &isnull));
}

PGDLLEXPORT Datum rql_call_procedure(PG_FUNCTION_ARGS) {
  if (PG_ARGISNULL(0) || PG_ARGISNULL(1)) badImage("no procedure name or no image");
  char* name = text_to_cstring(PG_GETARG_TEXT_PP(0));
  Oid fnOid = registeredProcedure(name);
  RoutineDecl* decl = NULL;
  if (OidIsValid(fnOid)) {
    if (pg_proc_aclcheck(fnOid, GetUserId(), ACL_EXECUTE) != ACLCHECK_OK)
      aclcheck_error(ACLCHECK_NO_PRIV, OBJECT_PROCEDURE, get_func_name(fnOid));
    decl = palloc0(sizeof *decl);
    char qualified[2 * NAMEDATALEN + 2];
    procedureDecl(fnOid, decl, qualified, sizeof qualified);
  }
  PG_RETURN_BYTEA_P(callWithImage(decl, name, PG_GETARG_BYTEA_PP(1)));
}
