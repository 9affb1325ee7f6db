/* qqry_app.c: the application side of the query client tests, written in C against the
 * installed headers only: a search by average colour through the query client API, whose hits
 * the test maps to IDs. */
#include <string.h>

#include "kmxqqry.h"
#include "kmxsci.h"
#include "kmxzvapi.h"

/* Builds a query of one average colour, searches table.column for n hits into hits and
 * deletes the query. Returns the search's result (the first failing call's) and the hit count
 * in *returned. */
int qqryAppColourSearch(const char* table, const char* column, unsigned short red, unsigned short green,
                        unsigned short blue, int n, ZvResult* hits, int* returned) {
  ZvQueryHandle q = 0;
  ZvImageSource src;
  int32_t got = 0;
  int rc = ZvQueryCreate(&q);
  if (rc != 0) return rc;
  rc = ZvQueryAddFeature(q, "averagecolor");
  if (rc == 0) {
    memset(&src, 0, sizeof src);
    src.type = zviSource_AverageColor;
    src.averageColor.red = red;
    src.averageColor.green = green;
    src.averageColor.blue = blue;
    rc = ZvQuerySetFeatureData(q, "averagecolor", &src);
  }
  if (rc == 0) rc = ZvQuerySearch(q, table, column, n, NULL, 0, &got, hits);
  *returned = got;
  ZvQueryDelete(q);
  return rc;
}

/* Calls a procedure whose name has length characters (the run-time's edition probe name
 * padded with blanks, which the run-time ignores) through the call interface; the recorded
 * SQLCODE goes into *sqlcode. */
int qqryAppCallNamed(int length, int32_t* sqlcode) {
  static struct sqlda* da;
  char name[400];
  int32_t user = 0;
  int rc;
  memset(name, ' ', sizeof name);
  memcpy(name, "KMXQAPI.DLL!zVNOSUCHENTRY", 25);
  name[length] = '\0';
  sciClntDoAllocSqlda(&da, 1, 1);
  da->sqlvar[2].sqltype = SQL_TYP_CSTR;
  *da->sqlvar[2].sqlind = sci_NotNull;
  sciClntDoSetCstr(da, 0, "x");
  rc = sciClntDoCall(name, da);
  sciClntGetErrorCode(sqlcode, &user);
  return rc;
}

/* A procedure call with nine parameters: the ninth has no buffer of its own, so its string
 * setter leaves it without data and the call is refused. */
int qqryAppCallNineParameters(int32_t* sqlcode) {
  static struct sqlda* da;
  int32_t user = 0;
  int i, rc;
  sciClntDoAllocSqlda(&da, 9, 1);
  for (i = 0; i < 9; ++i) {
    da->sqlvar[i + 2].sqltype = SQL_TYP_CSTR;
    *da->sqlvar[i + 2].sqlind = sci_NotNull;
    sciClntDoSetCstr(da, i, "v");
  }
  rc = sciClntDoCall("KMXQAPI.DLL!zVSTARTDEBUG", da);
  sciClntGetErrorCode(sqlcode, &user);
  return rc;
}
