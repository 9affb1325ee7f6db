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
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/typcache.h"

#include "partition_hash.h"

/* The server finds the functions by name: exported explicitly, as the module hides the rest. */
PGDLLEXPORT Datum rql_partition(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum rql_nodenumber(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(rql_partition);
PG_FUNCTION_INFO_V1(rql_nodenumber);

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
  Datum* nodes;
  bool* nodeNulls;
  int nodeCount;
  deconstruct_array(DatumGetArrayTypeP(map), INT2OID, 2, true, TYPALIGN_SHORT, &nodes, &nodeNulls,
                    &nodeCount);
  if (nodeCount != RQL_PARTITION_COUNT)
    ereport(ERROR, (errcode(ERRCODE_DATA_CORRUPTED),
                    errmsg("the partition map of table \"%s\" has %d entries instead of %d",
                           get_rel_name(relid), nodeCount, RQL_PARTITION_COUNT)));
  for (int p = 0; p < RQL_PARTITION_COUNT; ++p) pl->map[p] = nodeNulls[p] ? 0 : DatumGetInt16(nodes[p]);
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

/* The partition of a table row: of its one key column's value, or for a key of several columns
 * of the concatenation of each column's canonical bytes, each preceded by its length (4 bytes,
 * most significant first; a null value is 4 bytes 0xFF and nothing else). A null value of a
 * one-column key counts as no bytes. */
static int partitionOfRow(FunctionCallInfo fcinfo, HeapTupleHeader row, Placement** plOut) {
  Oid rowType = HeapTupleHeaderGetTypeId(row);
  Placement* pl = placementFor(fcinfo, rowType, HeapTupleHeaderGetTypMod(row));
  *plOut = pl;
  if (pl->keyCount == 1) {
    bool isNull;
    Datum v = GetAttributeByNum(row, pl->keyAttnums[0], &isNull);
    return isNull ? rqlPartitionOfBytes("", 0) : partitionOfValue(v, pl->keyTypes[0]);
  }
  StringInfoData buf;
  initStringInfo(&buf);
  for (int k = 0; k < pl->keyCount; ++k) {
    bool isNull;
    Datum v = GetAttributeByNum(row, pl->keyAttnums[k], &isNull);
    char len[4];
    if (isNull) {
      memset(len, 0xFF, sizeof len);
      appendBinaryStringInfo(&buf, len, sizeof len);
      continue;
    }
    char intBuf[8];
    size_t n;
    bool allocated;
    const char* p = keyBytes(v, pl->keyTypes[k], &n, &allocated, intBuf);
    len[0] = (char)((n >> 24) & 0xFF);
    len[1] = (char)((n >> 16) & 0xFF);
    len[2] = (char)((n >> 8) & 0xFF);
    len[3] = (char)(n & 0xFF);
    appendBinaryStringInfo(&buf, len, sizeof len);
    appendBinaryStringInfo(&buf, p, (int)n);
    if (allocated) pfree((void*)p);
  }
  int partition = rqlPartitionOfBytes(buf.data, (size_t)buf.len);
  pfree(buf.data);
  return partition;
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
