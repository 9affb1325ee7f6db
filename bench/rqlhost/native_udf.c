/* native_udf.c: the benchmark's baseline, a plain PostgreSQL C function: integer plus one. */
#include "postgres.h"

#include "fmgr.h"

PG_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(bench_addone);

PGDLLEXPORT Datum bench_addone(PG_FUNCTION_ARGS) { PG_RETURN_INT32(PG_GETARG_INT32(0) + 1); }
