/* routine.h: the description of one rqlc routine, read from the source text of its function
 * (pg_proc.prosrc), and the RQL value forms of its arguments and results.
 *
 * Source text (written by the dialect translator, platform/rql/dialect): "key=value" fields
 * separated by ';' (or line ends), keys in any letter case, blanks around both ignored:
 *   external=LIB!entry           LIB or LIB.DLL; loads lib<lib in lower case>.so from $KMXPATH/lib
 *   specific=NAME                specific name; a schema before a '.' is dropped (optional)
 *   function=[SCHEMA.]NAME       the function's RQL name (optional)
 *   params=TYPE|TYPE|...         RQL type of each argument, in order (empty: no arguments)
 *   returns=TYPE                 RQL type of the result, or
 *   table=NAME TYPE|NAME TYPE    the columns of RETURNS TABLE
 *   style=RQLSQL                 (optional) a UDF; or
 *   style=SQLDA                  a stored procedure (input data, one descriptor as input and
 *                                output, SQLCA): no params, returns or table key
 *   scratchpad=N                 0: none; else the scratchpad's length (100 by default in RQL)
 *   finalcall=yes|no, dbinfo=yes|no
 * Other keys are ignored. A TYPE is an RQL type (INTEGER, VARCHAR(250), LONG VARCHAR FOR BIT
 * DATA, BLOB(2G) AS LOCATOR, ...) or the name of a distinct type, whose form comes from the
 * PostgreSQL type of the argument. NOT NULL CALL is the function's STRICT attribute.
 *
 * Plain C without server headers, so that it is unit-tested on its own.
 */
#ifndef RQLHOST_ROUTINE_H
#define RQLHOST_ROUTINE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RQL_MAX_ARGS 90
#define RQL_MAX_RESULTS 255
#define RQL_LIBRARY_MAX 64
#define RQL_ENTRY_MAX 128
#define RQL_NAME_MAX 128
#define RQL_SCRATCHPAD_MAX 32767

typedef enum RqlForm {
  RQL_FORM_INTEGER,        /* int32_t */
  RQL_FORM_SMALLINT,       /* int16_t */
  RQL_FORM_BIGINT,         /* int64_t */
  RQL_FORM_DOUBLE,         /* double */
  RQL_FORM_REAL,           /* float */
  RQL_FORM_VARCHAR,        /* char[n + 1], NUL-terminated */
  RQL_FORM_CHAR,           /* char[n + 1], n characters blank-padded */
  RQL_FORM_DATE,           /* char[11]: yyyy-mm-dd */
  RQL_FORM_TIME,           /* char[9]: hh.mm.ss */
  RQL_FORM_TIMESTAMP,      /* char[27]: yyyy-mm-dd-hh.mm.ss.ffffff */
  RQL_FORM_LONG_VARCHAR,   /* 16-bit length + up to 32700 characters */
  RQL_FORM_LONG_VARBINARY, /* [LONG] VARCHAR FOR BIT DATA: 16-bit length + up to 32700 (or n) bytes */
  RQL_FORM_BLOB,           /* 32-bit length + up to n bytes */
  RQL_FORM_LOCATOR,        /* BLOB(n) AS LOCATOR: 32-bit locator */
  RQL_FORM_DISTINCT        /* a distinct type: the form comes from the PostgreSQL type */
} RqlForm;

typedef struct RqlType {
  RqlForm form;
  int64_t length; /* n of VARCHAR(n), CHAR(n), BLOB(n), VARCHAR(n) FOR BIT DATA; text width of the
                     date and time forms; 0 otherwise */
} RqlType;

typedef struct RoutineDecl {
  char library[RQL_LIBRARY_MAX + 1]; /* lower case, without "lib" and ".so" */
  char entry[RQL_ENTRY_MAX + 1];
  char specific[RQL_NAME_MAX + 1];     /* upper case; empty when not given */
  char function[2 * RQL_NAME_MAX + 2]; /* [SCHEMA.]NAME, upper case; empty when not given */
  int nargs;
  RqlType args[RQL_MAX_ARGS];
  int nresults;
  RqlType results[RQL_MAX_RESULTS];
  bool table;        /* RETURNS TABLE */
  int scratchpadLen; /* 0: no scratchpad */
  bool finalCall;
  bool dbinfo;
  bool procedure; /* style=SQLDA */
} RoutineDecl;

/* Reads the source text of an rqlc function. Returns 0, or -1 with a lower-case reason in err. */
int rqlParseRoutine(const char* src, RoutineDecl* out, char* err, size_t errlen);

/* Reads one RQL type from text[0, len). Returns 0, or -1 when it is not a type. */
int rqlParseType(const char* text, size_t len, RqlType* out);

/* Bytes of the buffer the handler passes for a value of this form (BLOB: header + n). */
int64_t rqlFormBufferSize(const RqlType* t);

/* Name of a form for messages ("VARCHAR", "BLOB AS LOCATOR", ...). */
const char* rqlFormName(RqlForm f);

typedef enum RqlLoadResult {
  RQL_LOAD_OK,
  RQL_LOAD_NO_KMXPATH, /* KMXPATH is not set (path is left empty) */
  RQL_LOAD_NO_LIBRARY, /* *detail: the loader's reason */
  RQL_LOAD_NO_ENTRY
} RqlLoadResult;

/* Loads the library of decl by the naming rule ($KMXPATH/lib/lib<library>.so, its file name
 * written into path) and looks its entry up, for UDFs and stored procedures alike. The library
 * must be a file of that directory once links are followed (else RQL_LOAD_NO_LIBRARY), and the
 * entry a symbol of that library itself, not one the loader finds in a library it depends on
 * (else RQL_LOAD_NO_ENTRY): a name never reaches the C library or any other. Libraries stay
 * loaded for the life of the process: UDFs keep process-wide state, and a procedure that returns 1
 * (may be released) or 2 (keep loaded) is served alike. *entry is set only with RQL_LOAD_OK;
 * *detail (may be NULL) only with RQL_LOAD_NO_LIBRARY, and may then be NULL. */
RqlLoadResult rqlLoadEntry(const RoutineDecl* decl, char* path, size_t pathCap, void (**entry)(void),
                           const char** detail);

#ifdef __cplusplus
}
#endif

#endif
