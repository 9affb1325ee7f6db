/* sqlda.h: the SQL descriptor area (sqlda, sqlvar) in which static CALL, DESCRIBE and stored
 * procedures pass their variables, and the SQL type codes it carries.
 *
 * Plain C, also included by the server extension and by procedure libraries.
 *
 * A single area: the identifier "SQLDA   ", the byte count of the whole area, the room it
 * declares (sqln entries) and the entries in use (sqld <= sqln).
 * A doubled area: identifier "SQLDA 2 " (the seventh byte '2') and twice sqln entries; entry
 * sqln + i is the twin (sqlvar2) of entry i and holds what a 16-bit sqllen cannot: the declared
 * length of a large object, a pointer to its data length and a distinct type's name.
 *
 * Sizes are computed from these records (sqldaSize), never from fixed entry sizes: with 64-bit
 * pointers an entry is larger than in 32-bit layouts.
 */
#ifndef RQL_APP_SQLDA_H
#define RQL_APP_SQLDA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* SQL type codes; the odd code of each pair is the nullable form (sqlind is used). */
#define SQL_TYP_DATE 384
#define SQL_TYP_TIME 388
#define SQL_TYP_STAMP 392
#define SQL_TYP_BLOB 404      /* large object: 32-bit length then the bytes; doubled area */
#define SQL_TYP_CLOB 408      /* as SQL_TYP_BLOB, characters */
#define SQL_TYP_VARCHAR 448   /* 16-bit length then up to sqllen characters */
#define SQL_TYP_CHAR 452      /* sqllen characters, blank-padded */
#define SQL_TYP_LONG 456      /* LONG VARCHAR: 16-bit length then up to sqllen characters */
#define SQL_TYP_CSTR 460      /* NUL-terminated characters in sqllen bytes */
#define SQL_TYP_DECIMAL 484   /* packed decimal: sqllen = precision * 256 + scale (DESCRIBE only) */
#define SQL_TYP_FLOAT 480     /* DOUBLE (sqllen 8) or REAL (sqllen 4) */
#define SQL_TYP_BIGINT 492    /* 64-bit integer */
#define SQL_TYP_INTEGER 496   /* 32-bit integer */
#define SQL_TYP_SMALL 500     /* 16-bit integer */
#define SQL_TYP_BLOB_FILE 916 /* large-object file reference: sqldata points to a struct sqlfile */
#define SQL_TYP_CLOB_FILE 920 /* as SQL_TYP_BLOB_FILE, characters */
#define SQL_TYP_NULLABLE(t) ((t) | 1)
#define SQL_TYP_BASE(t) ((t) & ~1)

/* Indicator values beside 0 (a value is present) and > 0 (truncated to sqllen). */
#define SQL_IND_NULL (-1)           /* no value */
#define SQL_IND_NOT_RETURNED (-128) /* an input-only slot after a procedure call */

/* File options of a file reference: an input value is the content of the file (read); an output
 * value is written into the file, which "create" makes new (failing when the name exists, also as a
 * symbolic link), "overwrite" makes or empties, "append" makes or extends. */
#ifndef SQL_FILE_READ
#define SQL_FILE_READ 2
#define SQL_FILE_CREATE 8
#define SQL_FILE_OVERWRITE 16
#define SQL_FILE_APPEND 32
#endif

/* A large-object file reference, the data of an entry of type SQL_TYP_BLOB_FILE or
 * SQL_TYP_CLOB_FILE (sqllen: its size). A symbolic link in the file's place is never followed and
 * only a regular file is read or written; a file made by an output has mode 0600. */
struct sqlfile {
  uint32_t name_length;  /* bytes of name used (no NUL needed) */
  uint32_t data_length;  /* output: bytes written into the file (0 for a null value) */
  uint32_t file_options; /* SQL_FILE_READ for an input; CREATE, OVERWRITE or APPEND for an output */
  char name[255];
};

struct sqlname {
  int16_t length; /* bytes used of data */
  char data[30];
};

/* One variable: its type code, declared length, data and 16-bit null indicator. */
struct sqlvar {
  int16_t sqltype;
  int16_t sqllen;
  char* sqldata;
  int16_t* sqlind;
  struct sqlname sqlname;
};

/* The twin of an entry in the second group of a doubled area. */
struct sqlvar2 {
  int32_t sqllonglen; /* declared length of a large object (its first 4 bytes) */
  int32_t reserved1;
  int32_t* sqldatalen; /* after the 8th byte. Set: the large object's data length, and sqldata holds the
                          bytes alone; NULL: sqldata holds the 32-bit length, then the bytes */
  struct sqlname sqldatatype_name; /* distinct type as "SCHEMA.NAME", else length 0 */
  char reserved2[sizeof(struct sqlvar) - 8 - sizeof(int32_t*) - sizeof(struct sqlname)];
};

struct sqlda {
  char sqldaid[8]; /* "SQLDA   ", or "SQLDA 2 " for a doubled area */
  int32_t sqldabc; /* bytes of the whole area */
  int16_t sqln;    /* entries declared (per group) */
  int16_t sqld;    /* entries in use */
  struct sqlvar sqlvar[1];
};

/* Bytes of an area with room for n entries per group (doubled: 2 n entries). */
static inline size_t sqldaSize(int n, int doubled) {
  size_t count = (size_t)(n > 0 ? n : 0) * (doubled ? 2u : 1u);
  if (count == 0) count = 1;
  return offsetof(struct sqlda, sqlvar) + count * sizeof(struct sqlvar);
}

/* 1 when the area is doubled (the seventh byte of the identifier is '2'). */
static inline int sqldaIsDoubled(const struct sqlda* da) { return da->sqldaid[6] == '2'; }

/* The twin of entry i of a doubled area. */
static inline struct sqlvar2* sqldaTwin(struct sqlda* da, int i) {
  return (struct sqlvar2*)(void*)&da->sqlvar[da->sqln + i];
}

/* Sets the identifier, byte count and room of an area of sqldaSize(n, doubled) bytes. */
static inline void sqldaInit(struct sqlda* da, int n, int doubled) {
  const char* id = doubled ? "SQLDA 2 " : "SQLDA   ";
  for (int i = 0; i < 8; ++i) da->sqldaid[i] = id[i];
  da->sqldabc = (int32_t)sqldaSize(n, doubled);
  da->sqln = (int16_t)n;
  da->sqld = 0;
}

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(sqlvar2) == sizeof(sqlvar), "a twin overlays one entry");
#else
_Static_assert(sizeof(struct sqlvar2) == sizeof(struct sqlvar), "a twin overlays one entry");
#endif

#endif
