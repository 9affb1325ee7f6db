/* sqlca.h: the SQL communication area that every embedded-SQL call and stored procedure fills
 * with its outcome.
 *
 * Plain C, also included by the server extension and by procedure libraries.
 */
#ifndef RQL_APP_SQLCA_H
#define RQL_APP_SQLCA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SQLCA_ERRMC_MAX 70

struct sqlca {
  char sqlcaid[8];                /* "SQLCA   " */
  int32_t sqlcabc;                /* sizeof(struct sqlca) */
  int32_t sqlcode;                /* 0 success, > 0 warning (100: no row), < 0 error */
  int16_t sqlerrml;               /* bytes used of sqlerrmc */
  char sqlerrmc[SQLCA_ERRMC_MAX]; /* message tokens, separated by the byte 0xFF */
  char sqlerrp[8];                /* product signature "SQLvvrrm" or the failing module */
  int32_t sqlerrd[6];             /* [2]: rows affected */
  char sqlwarn[11];               /* [0] 'W' when any warning is set */
  char sqlstate[5];               /* SQLSTATE, not NUL-terminated */
};

/* Clears an area to "success". */
static inline void sqlcaClear(struct sqlca* ca) {
  char* p = (char*)ca;
  for (unsigned i = 0; i < sizeof *ca; ++i) p[i] = 0;
  const char* id = "SQLCA   ";
  for (int i = 0; i < 8; ++i) ca->sqlcaid[i] = id[i];
  ca->sqlcabc = (int32_t)sizeof *ca;
  for (int i = 0; i < 5; ++i) ca->sqlstate[i] = '0';
  for (int i = 0; i < 11; ++i) ca->sqlwarn[i] = ' ';
}

#ifdef __cplusplus
}
#endif

#endif
