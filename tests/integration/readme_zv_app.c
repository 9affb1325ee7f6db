/* readme_zv_app.c: an application of the catalog administration API and the query client API,
 * built by the test with the README's link line (as C, and as C++ from the same text):
 *
 *   zvapp DB TABLE COLUMN   opens the column's catalog and prints its table, column and feature
 *                           count, then searches it by pure red and prints one handle a line
 *
 * Exit status 0, or the failing call's result (its message on standard error). */
#include <stdio.h>
#include <string.h>

#include "kmximage.h"
#include "kmxqqry.h"
#include "kmxzvapi.h"
#include "rqlapp.h"

static int failed(const char* what, int rc) {
  char msg[2049];
  int32_t code = 0;
  char text[KMX_MEDIA_ERROR_SIZE];
  msg[0] = '\0';
  text[0] = '\0';
  ZvGetErrorMsg(msg, (int32_t)sizeof msg);
  DBiGetError(&code, text);
  fprintf(stderr, "%s: %d %s %d %s\n", what, rc, msg, (int)code, text);
  return rc == 0 ? 1 : rc;
}

int main(int argc, char** argv) {
  struct sqlca ca;
  ZvCatalogHandle catalog = 0;
  ZvCatalogInfo info;
  ZvResult hits[5];
  int32_t n = 0;
  int rc, i;
  if (argc != 4) return 2;
  if (rqlaConnectTo(argv[1], NULL, NULL, &ca) != 0) return failed("connect", (int)ca.sqlcode);
  if ((rc = ZvOpenCatalog(argv[2], argv[3], 0, &catalog)) != 0) return failed("open", rc);
  memset(&info, 0, sizeof info);
  if ((rc = ZvGetCatalogInfo(catalog, &info)) != 0) return failed("info", rc);
  printf("%s %s %d\n", info.tableName, info.columnName, (int)info.featureCount);
  if ((rc = ZvCloseCatalog(catalog)) != 0) return failed("close", rc);
  rc = ZvQueryStringSearch("averagecolor color=<255,0,0>", argv[2], argv[3], 5, NULL, 0, &n, hits);
  if (rc != 0) return failed("search", rc);
  for (i = 0; i < n; ++i) printf("%s\n", hits[i].imageHandle);
  rqlaCommit(&ca);
  rqlaConnectReset(&ca);
  return 0;
}
