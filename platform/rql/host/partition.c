/* partition.c: the SQL functions PARTITION and NODENUMBER of the RQL layer (sysktx.partition,
 * sysktx.nodenumber), over the partitioning hash of platform/rql/suba (the same code sqluihsh
 * uses) and the node groups of the catalog (platform/rql/catalog/30_partitioning.sql).
 *
 * Divided into: the canonical key of a value; the placement of a table's rows (its partitioning
 * key and its node group's map, read through SPI and kept per call site); the entry points.
 *
 * PARTITION(value) is the partition of a key value, a pure function of the value. Given a whole
 * table row (what the dialect translator passes for NODENUMBER(t.col), and what a caller may pass
 * to PARTITION), both functions work on the row's partitioning key: PARTITION gives the row's
 * partition and NODENUMBER the node that the table's node group map assigns to it.
 */
#include "postgres.h"

#include "access/htup_details.h"
#include "access/tupdesc.h"
#include "catalog/pg_type.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "nodes/makefuncs.h"
#include "nodes/pathnodes.h"
#include "nodes/supportnodes.h"
#include "parser/parse_func.h"
#include "parser/parsetree.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/typcache.h"

#include "partition_hash.h"

/* The server finds the functions by name: exported explicitly, as the module hides the rest. */
PGDLLEXPORT Datum rql_partition(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum rql_nodenumber(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum rql_key_partition(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum rql_key_nodenumber(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum rql_row_support(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(rql_partition);
PG_FUNCTION_INFO_V1(rql_nodenumber);
PG_FUNCTION_INFO_V1(rql_key_partition);
PG_FUNCTION_INFO_V1(rql_key_nodenumber);
PG_FUNCTION_INFO_V1(rql_row_support);

/* Longest partitioning key of a table, in columns. */
#define RQL_MAX_KEY_COLUMNS 16

/* ---- the canonical key of a value ---------------------------------------------------------- */

/* Bytes of a key as partition_hash.h defines them, in a buffer the caller frees with pfree when
 * *allocated is set. Integers become 8 bytes big-endian; binary strings their bytes; every other
 * type (character strings, the distinct types stored as varchar, numbers, dates) its text form,
 * without trailing blanks. */
static const char* keyBytes(Datum value, Oid type, size_t* n, bool* allocated, char intBuf[8]) {
  Oid base = getBaseType(type);
  *allocated = false;
  if (base == INT2OID || base == INT4OID || base == INT8OID) {
    int64 v = base == INT2OID   ? DatumGetInt16(value)
              : base == INT4OID ? DatumGetInt32(value)
                                : DatumGetInt64(value);
    uint64 u = (uint64)v;
    for (int i = 7; i >= 0; --i) {
      intBuf[i] = (char)(u & 0xFF);
      u >>= 8;
    }
    *n = 8;
    return intBuf;
  }
  if (base == BYTEAOID || base == TEXTOID || base == VARCHAROID || base == BPCHAROID) {
    struct varlena* v = pg_detoast_datum_packed((struct varlena*)DatumGetPointer(value));
    const char* p = VARDATA_ANY(v);
    size_t len = VARSIZE_ANY_EXHDR(v);
    if (base != BYTEAOID)
      while (len > 0 && p[len - 1] == ' ') --len;
    *n = len;
    return p;
  }
  Oid out;
  bool isVarlena;
  getTypeOutputInfo(type, &out, &isVarlena);
  char* text = OidOutputFunctionCall(out, value);
  size_t len = strlen(text);
  while (len > 0 && text[len - 1] == ' ') --len;
  *n = len;
  *allocated = true;
  return text;
}

static int partitionOfValue(Datum value, Oid type) {
  char intBuf[8];
  size_t n;
  bool allocated;
  const char* p = keyBytes(value, type, &n, &allocated, intBuf);
  int partition = rqlPartitionOfBytes(p, n);
  if (allocated) pfree((void*)p);
  return partition;
}

/* ---- the placement of a table's rows ------------------------------------------------------- */

/* What a call site knows about the table whose rows it is given: kept in fn_extra (fn_mcxt), so
 * it is read once per statement (per transaction inside a PL/pgSQL body). */
typedef struct Placement {
  Oid rowType;                                /* composite type of the rows */
  int keyCount;                               /* columns of the partitioning key */
  AttrNumber keyAttnums[RQL_MAX_KEY_COLUMNS]; /* their numbers in the row */
  Oid keyTypes[RQL_MAX_KEY_COLUMNS];
  int16 map[RQL_PARTITION_COUNT]; /* partition -> node of the table's node group */
} Placement;

/* Copies a partition map (smallint[] of 4096 entries) of table relid's node group into map. */
static void decodeMap(Datum array, Oid relid, int16* map) {
  Datum* nodes;
  bool* nodeNulls;
  int nodeCount;
  deconstruct_array(DatumGetArrayTypeP(array), INT2OID, 2, true, TYPALIGN_SHORT, &nodes, &nodeNulls,
                    &nodeCount);
  if (nodeCount != RQL_PARTITION_COUNT)
    ereport(ERROR, (errcode(ERRCODE_DATA_CORRUPTED),
                    errmsg("the partition map of table \"%s\" has %d entries instead of %d",
                           get_rel_name(relid), nodeCount, RQL_PARTITION_COUNT)));
  for (int p = 0; p < RQL_PARTITION_COUNT; ++p) map[p] = nodeNulls[p] ? 0 : DatumGetInt16(nodes[p]);
}

/* Reads the partitioning key and node group map of table relid (sysktx.rql_table_placement
 * gives the recorded ones, or the defaults for a table that has none recorded). */
static void loadPlacement(Placement* pl, Oid relid, TupleDesc rowDesc) {
  if (SPI_connect() != SPI_OK_CONNECT) elog(ERROR, "cannot read the partitioning of a table");
  Oid argTypes[1] = {OIDOID};
  Datum values[1] = {ObjectIdGetDatum(relid)};
  int rc = SPI_execute_with_args("SELECT keycols, pmap FROM sysktx.rql_table_placement($1)", 1, argTypes,
                                 values, NULL, true, 1);
  if (rc != SPI_OK_SELECT || SPI_processed != 1)
    ereport(ERROR, (errcode(ERRCODE_UNDEFINED_OBJECT),
                    errmsg("the partitioning of table \"%s\" is not known", get_rel_name(relid))));
  bool nullKeys, nullMap;
  Datum keys = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &nullKeys);
  Datum map = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 2, &nullMap);
  if (nullKeys || nullMap)
    ereport(ERROR, (errcode(ERRCODE_UNDEFINED_OBJECT),
                    errmsg("table \"%s\" has no partitioning key or its node group no partition map",
                           get_rel_name(relid))));
  Datum* keyNames;
  bool* keyNulls;
  int keyCount;
  deconstruct_array(DatumGetArrayTypeP(keys), TEXTOID, -1, false, TYPALIGN_INT, &keyNames, &keyNulls,
                    &keyCount);
  if (keyCount < 1 || keyCount > RQL_MAX_KEY_COLUMNS)
    ereport(ERROR,
            (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
             errmsg("table \"%s\" has a partitioning key of %d columns", get_rel_name(relid), keyCount)));
  pl->keyCount = keyCount;
  for (int k = 0; k < keyCount; ++k) {
    char* name = TextDatumGetCString(keyNames[k]);
    AttrNumber found = InvalidAttrNumber;
    for (int a = 0; a < rowDesc->natts; ++a) {
      Form_pg_attribute att = TupleDescAttr(rowDesc, a);
      if (!att->attisdropped && strcmp(NameStr(att->attname), name) == 0) {
        found = att->attnum;
        pl->keyTypes[k] = att->atttypid;
      }
    }
    if (found == InvalidAttrNumber)
      ereport(ERROR, (errcode(ERRCODE_UNDEFINED_COLUMN),
                      errmsg("partitioning key column \"%s\" of table \"%s\" does not exist", name,
                             get_rel_name(relid))));
    pl->keyAttnums[k] = found;
  }
  decodeMap(map, relid, pl->map);
  SPI_finish();
}

/* loadPlacement with the row type's descriptor, released also when loading fails. */
static void loadPlacementOfRowType(Placement* pl, Oid relid, Oid rowType, int32 typmod) {
  TupleDesc rowDesc = lookup_rowtype_tupdesc(rowType, typmod);
  PG_TRY();
  { loadPlacement(pl, relid, rowDesc); }
  PG_FINALLY();
  { ReleaseTupleDesc(rowDesc); }
  PG_END_TRY();
}

/* The placement for a row of composite type rowType, from the call site's cache. */
static Placement* placementFor(FunctionCallInfo fcinfo, Oid rowType, int32 typmod) {
  Placement* pl = (Placement*)fcinfo->flinfo->fn_extra;
  if (pl != NULL && pl->rowType == rowType) return pl;
  Oid relid = get_typ_typrelid(rowType);
  if (!OidIsValid(relid))
    ereport(ERROR, (errcode(ERRCODE_WRONG_OBJECT_TYPE),
                    errmsg("NODENUMBER needs a column of a table, not a value of type %s",
                           format_type_be(rowType))));
  if (pl == NULL) pl = MemoryContextAllocZero(fcinfo->flinfo->fn_mcxt, sizeof(Placement));
  pl->rowType = InvalidOid; /* not valid until loaded */
  loadPlacementOfRowType(pl, relid, rowType, typmod);
  pl->rowType = rowType;
  fcinfo->flinfo->fn_extra = pl;
  return pl;
}

/* The partition of a partitioning key of n columns: of its one column's value, or for a key of
 * several columns of the concatenation of each column's canonical bytes, each preceded by its
 * length (4 bytes, most significant first; a null value is 4 bytes 0xFF and nothing else). A
 * null value of a one-column key counts as no bytes. */
static int partitionOfKeys(int n, const Datum* values, const bool* nulls, const Oid* types) {
  if (n == 1) return nulls[0] ? rqlPartitionOfBytes("", 0) : partitionOfValue(values[0], types[0]);
  StringInfoData buf;
  initStringInfo(&buf);
  for (int k = 0; k < n; ++k) {
    char len[4];
    if (nulls[k]) {
      memset(len, 0xFF, sizeof len);
      appendBinaryStringInfo(&buf, len, sizeof len);
      continue;
    }
    char intBuf[8];
    size_t size;
    bool allocated;
    const char* p = keyBytes(values[k], types[k], &size, &allocated, intBuf);
    len[0] = (char)((size >> 24) & 0xFF);
    len[1] = (char)((size >> 16) & 0xFF);
    len[2] = (char)((size >> 8) & 0xFF);
    len[3] = (char)(size & 0xFF);
    appendBinaryStringInfo(&buf, len, sizeof len);
    appendBinaryStringInfo(&buf, p, (int)size);
    if (allocated) pfree((void*)p);
  }
  int partition = rqlPartitionOfBytes(buf.data, (size_t)buf.len);
  pfree(buf.data);
  return partition;
}

/* The partition of a table row, by its table's partitioning key. */
static int partitionOfRow(FunctionCallInfo fcinfo, HeapTupleHeader row, Placement** plOut) {
  Oid rowType = HeapTupleHeaderGetTypeId(row);
  Placement* pl = placementFor(fcinfo, rowType, HeapTupleHeaderGetTypMod(row));
  *plOut = pl;
  Datum values[RQL_MAX_KEY_COLUMNS];
  bool nulls[RQL_MAX_KEY_COLUMNS];
  for (int k = 0; k < pl->keyCount; ++k) values[k] = GetAttributeByNum(row, pl->keyAttnums[k], &nulls[k]);
  return partitionOfKeys(pl->keyCount, values, nulls, pl->keyTypes);
}

/* ---- the key columns instead of the row ---------------------------------------------------- */

/* Given a whole table row, PARTITION and NODENUMBER would make the server build the row with every
 * large value read in (a metadata row holds the object's content). Where the row is a table of
 * the query, the planner asks rql_row_support, which replaces the call by one of
 * sysktx.rql_key_partition / rql_key_nodenumber(table, key columns...): only the key columns are
 * read. Rows of other origins (a trigger's NEW, a subquery) keep the row functions. */

/* The partitioning key of table relid as column numbers; false when it is not known. */
static bool keyAttnums(Oid relid, int* n, AttrNumber* attnums) {
  if (SPI_connect() != SPI_OK_CONNECT) return false;
  Oid argTypes[1] = {OIDOID};
  Datum values[1] = {ObjectIdGetDatum(relid)};
  bool ok = SPI_execute_with_args("SELECT keycols FROM sysktx.rql_table_placement($1)", 1, argTypes, values,
                                  NULL, true, 1) == SPI_OK_SELECT &&
            SPI_processed == 1;
  bool isNull = true;
  Datum keys = ok ? SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isNull) : (Datum)0;
  ok = ok && !isNull;
  if (ok) {
    Datum* names;
    bool* nameNulls;
    deconstruct_array(DatumGetArrayTypeP(keys), TEXTOID, -1, false, TYPALIGN_INT, &names, &nameNulls, n);
    ok = *n >= 1 && *n <= RQL_MAX_KEY_COLUMNS;
    for (int k = 0; ok && k < *n; ++k) {
      attnums[k] = get_attnum(relid, TextDatumGetCString(names[k]));
      ok = attnums[k] > 0;
    }
  }
  SPI_finish();
  return ok;
}

/* The support function of sysktx.partition and sysktx.nodenumber (SupportRequestSimplify). */
Datum rql_row_support(PG_FUNCTION_ARGS) {
  Node* raw = (Node*)PG_GETARG_POINTER(0);
  if (!IsA(raw, SupportRequestSimplify)) PG_RETURN_POINTER(NULL);
  SupportRequestSimplify* req = (SupportRequestSimplify*)raw;
  FuncExpr* call = req->fcall;
  if (req->root == NULL || req->root->parse == NULL || list_length(call->args) != 1) PG_RETURN_POINTER(NULL);
  Var* row = (Var*)linitial(call->args);
  if (!IsA(row, Var) || row->varattno != 0 || row->varlevelsup != 0 || row->varno < 1 ||
      row->varno > list_length(req->root->parse->rtable))
    PG_RETURN_POINTER(NULL);
  RangeTblEntry* rte = rt_fetch(row->varno, req->root->parse->rtable);
  if (rte->rtekind != RTE_RELATION || get_typ_typrelid(row->vartype) != rte->relid) PG_RETURN_POINTER(NULL);
  int n = 0;
  AttrNumber attnums[RQL_MAX_KEY_COLUMNS];
  if (!keyAttnums(rte->relid, &n, attnums)) PG_RETURN_POINTER(NULL);
  const char* name = get_func_name(call->funcid);
  const bool node = name != NULL && strcmp(name, "nodenumber") == 0;
  Oid target = LookupFuncName(
      list_make2(makeString("sysktx"), makeString(node ? "rql_key_nodenumber" : "rql_key_partition")), -1,
      NULL, true);
  if (!OidIsValid(target)) PG_RETURN_POINTER(NULL);
  List* args =
      list_make1(makeConst(OIDOID, -1, InvalidOid, sizeof(Oid), ObjectIdGetDatum(rte->relid), false, true));
  for (int k = 0; k < n; ++k) {
    Oid type, collation;
    int32 typmod;
    get_atttypetypmodcoll(rte->relid, attnums[k], &type, &typmod, &collation);
    args = lappend(args, makeVar(row->varno, attnums[k], type, typmod, collation, 0));
  }
  FuncExpr* replacement = makeFuncExpr(target, INT4OID, args, InvalidOid, InvalidOid, COERCE_EXPLICIT_CALL);
  replacement->location = call->location;
  PG_RETURN_POINTER(replacement);
}

/* The map of table relid's node group, kept per call site for the statement. */
typedef struct KeyMap {
  Oid relid;
  int16 map[RQL_PARTITION_COUNT];
} KeyMap;

static const int16* mapOfTable(FunctionCallInfo fcinfo, Oid relid) {
  KeyMap* km = (KeyMap*)fcinfo->flinfo->fn_extra;
  if (km != NULL && km->relid == relid) return km->map;
  if (km == NULL) km = MemoryContextAllocZero(fcinfo->flinfo->fn_mcxt, sizeof(KeyMap));
  km->relid = InvalidOid;
  if (SPI_connect() != SPI_OK_CONNECT) elog(ERROR, "cannot read the partitioning of a table");
  Oid argTypes[1] = {OIDOID};
  Datum values[1] = {ObjectIdGetDatum(relid)};
  int rc = SPI_execute_with_args("SELECT pmap FROM sysktx.rql_table_placement($1)", 1, argTypes, values, NULL,
                                 true, 1);
  bool isNull = true;
  Datum map = rc == SPI_OK_SELECT && SPI_processed == 1
                  ? SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isNull)
                  : (Datum)0;
  if (isNull)
    ereport(ERROR, (errcode(ERRCODE_UNDEFINED_OBJECT),
                    errmsg("the node group of table \"%s\" has no partition map", get_rel_name(relid))));
  decodeMap(map, relid, km->map);
  SPI_finish();
  km->relid = relid;
  fcinfo->flinfo->fn_extra = km;
  return km->map;
}

/* The partition of the key columns passed after the table (arguments 1 ..). */
static int partitionOfKeyArgs(FunctionCallInfo fcinfo) {
  int n = PG_NARGS() - 1;
  if (n < 1 || n > RQL_MAX_KEY_COLUMNS) elog(ERROR, "a partitioning key of %d columns", n);
  Datum values[RQL_MAX_KEY_COLUMNS];
  bool nulls[RQL_MAX_KEY_COLUMNS];
  Oid types[RQL_MAX_KEY_COLUMNS];
  for (int k = 0; k < n; ++k) {
    nulls[k] = PG_ARGISNULL(k + 1);
    values[k] = nulls[k] ? (Datum)0 : PG_GETARG_DATUM(k + 1);
    types[k] = get_fn_expr_argtype(fcinfo->flinfo, k + 1);
  }
  return partitionOfKeys(n, values, nulls, types);
}

/* sysktx.rql_key_partition(table oid, VARIADIC "any"): PARTITION of a row given by its key. */
Datum rql_key_partition(PG_FUNCTION_ARGS) {
  if (PG_ARGISNULL(0)) PG_RETURN_NULL();
  PG_RETURN_INT32(partitionOfKeyArgs(fcinfo));
}

/* sysktx.rql_key_nodenumber(table oid, VARIADIC "any"): NODENUMBER of a row given by its key. */
Datum rql_key_nodenumber(PG_FUNCTION_ARGS) {
  if (PG_ARGISNULL(0)) PG_RETURN_NULL();
  int partition = partitionOfKeyArgs(fcinfo);
  PG_RETURN_INT32(mapOfTable(fcinfo, PG_GETARG_OID(0))[partition]);
}

/* ---- entry points -------------------------------------------------------------------------- */

/* sysktx.partition(anyelement) RETURNS integer: the partition (0 .. 4095) of a key value, or of
 * a table row by its partitioning key. */
Datum rql_partition(PG_FUNCTION_ARGS) {
  Oid type = get_fn_expr_argtype(fcinfo->flinfo, 0);
  if (!OidIsValid(type)) elog(ERROR, "PARTITION cannot tell the type of its argument");
  if (type_is_rowtype(type)) {
    Placement* pl;
    PG_RETURN_INT32(partitionOfRow(fcinfo, PG_GETARG_HEAPTUPLEHEADER(0), &pl));
  }
  PG_RETURN_INT32(partitionOfValue(PG_GETARG_DATUM(0), type));
}

/* sysktx.nodenumber(anyelement) RETURNS integer: the node that holds a table row: the entry of
 * the table's node group map for the row's partition. Only a whole row tells the table. */
Datum rql_nodenumber(PG_FUNCTION_ARGS) {
  Oid type = get_fn_expr_argtype(fcinfo->flinfo, 0);
  if (!OidIsValid(type) || !type_is_rowtype(type))
    ereport(ERROR,
            (errcode(ERRCODE_FEATURE_NOT_SUPPORTED), errmsg("NODENUMBER needs a column of a table row"),
             errhint("Write the column as table.column or name one table in FROM.")));
  Placement* pl;
  int partition = partitionOfRow(fcinfo, PG_GETARG_HEAPTUPLEHEADER(0), &pl);
  PG_RETURN_INT32(pl->map[partition]);
}
