/* procimage.c: slot sizes and the bounded reader and writer of procedure call images. */
#include "procimage.h"

#include <string.h>

#include "sqlda.h"

int64_t rqlprocCapacity(int type, int sqllen, int64_t longlen, int doubled) {
  switch (SQL_TYP_BASE(type)) {
    case SQL_TYP_CSTR:
    case SQL_TYP_CHAR:
    case SQL_TYP_DATE:
    case SQL_TYP_TIME:
    case SQL_TYP_STAMP:
      return sqllen > 0 ? sqllen : -1;
    case SQL_TYP_VARCHAR:
    case SQL_TYP_LONG:
      /* The 2-byte length word comes before the text, so a declared sqllen of 10 gives 12 bytes. */
      return sqllen > 0 ? 2 + (int64_t)sqllen : -1;
    case SQL_TYP_INTEGER:
      return 4;
    case SQL_TYP_SMALL:
      return 2;
    case SQL_TYP_BIGINT:
      return 8;
    case SQL_TYP_FLOAT:
      /* A FLOAT with sqllen 4 is a 4-byte value; every other length counts as 8. */
      return sqllen == 4 ? 4 : 8;
    case SQL_TYP_BLOB:
    case SQL_TYP_CLOB:
      /* The declared length of a large object lives in the twin of a doubled area only. */
      if (!doubled || longlen < 0 || longlen > RQLPROC_MAX_LOB) return -1;
      /* Because longlen is capped at RQLPROC_MAX_LOB, adding the 4-byte length word cannot
         overflow. For example, longlen 100 gives 104. */
      return 4 + longlen;
    default:
      return -1;
  }
}

int64_t rqlprocUsed(int type, const char* buf, int64_t cap) {
  switch (SQL_TYP_BASE(type)) {
    case SQL_TYP_CSTR: {
      const char* nul = memchr(buf, '\0', (size_t)cap);
      /* The count includes the NUL; a string with no NUL in the buffer counts as the whole buffer. */
      return nul ? (int64_t)(nul - buf) + 1 : cap;
    }
    case SQL_TYP_VARCHAR:
    case SQL_TYP_LONG: {
      int16_t n;
      memcpy(&n, buf, sizeof n);
      /* A negative length word counts as empty, and the result is cut at cap: n 50 with cap 12
         gives 12. */
      if (n < 0) n = 0;
      return 2 + n < cap ? 2 + n : cap;
    }
    case SQL_TYP_BLOB:
    case SQL_TYP_CLOB: {
      int32_t n;
      memcpy(&n, buf, sizeof n);
      if (n < 0) n = 0;
      return 4 + (int64_t)n < cap ? 4 + (int64_t)n : cap;
    }
    default:
      return cap;
  }
}

void rqlprocGet(RqlprocReader* r, void* out, size_t n) {
  /* On failure the output is zero-filled rather than left with stale bytes, and r->bad shows the
     failure. */
  const unsigned char* p = rqlprocTake(r, n);
  if (p)
    memcpy(out, p, n);
  else
    memset(out, 0, n);
}

const unsigned char* rqlprocTake(RqlprocReader* r, size_t n) {
  /* Once bad is set, every later take fails, so a caller can read a whole image and check bad once
     at the end. */
  if (r->bad || n > r->left) {
    r->bad = 1;
    return NULL;
  }
  const unsigned char* p = r->p;
  r->p += n;
  r->left -= n;
  return p;
}

void rqlprocPut(RqlprocWriter* w, const void* in, size_t n) {
  if (w->bad || n > w->left) {
    w->bad = 1;
    return;
  }
  /* The copy is skipped for n of 0, so in may then be null. */
  if (n) memcpy(w->p, in, n);
  w->p += n;
  w->left -= n;
}
