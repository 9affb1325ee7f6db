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
