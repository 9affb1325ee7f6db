/* describe.c: describing a routine of the language rqlc from its pg_proc row: the source text
 * (library, entry and value forms), distinct types resolved to their sources, and the
 * PostgreSQL types each form may stand for. */
#include "postgres.h"

#include "catalog/pg_proc.h"
#include "catalog/namespace.h"
#include "executor/spi.h"
#include "funcapi.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/syscache.h"

#include "rqlhost_int.h"

/* ---- describing a routine ------------------------------------------------------------------ */

static void upperCopy(char* dst, size_t cap, const char* src) {
  size_t i = 0;
  for (; src[i] && i + 1 < cap; ++i) dst[i] = pg_toupper((unsigned char)src[i]);
  dst[i] = '\0';
}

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
      ok = rqlIsStringType(base);
      break;
    case RQL_FORM_DATE:
      ok = rqlIsStringType(base) || base == DATEOID;
      break;
    case RQL_FORM_TIME:
      ok = rqlIsStringType(base) || base == TIMEOID;
      break;
    case RQL_FORM_TIMESTAMP:
      ok = rqlIsStringType(base) || base == TIMESTAMPOID;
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
void rqlDescribeRoutine(HeapTuple tup, Described* d) {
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
  if (d->decl.procedure)
    ereport(ERROR, (errcode(ERRCODE_INVALID_FUNCTION_DEFINITION),
                    errmsg("function %s has the style SQLDA of a stored procedure: create it as a procedure",
                           d->name)));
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
