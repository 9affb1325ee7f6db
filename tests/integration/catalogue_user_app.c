/* catalogue_user_app.c: an application of an ordinary user for the catalogue tests, written in C
 * against the installed headers only and run as the user's account:
 *
 *   catalogue_user_app DB create TABLE COLUMN       ZvCreateCatalog(TABLE, COLUMN, 0, NULL)
 *   catalogue_user_app DB buffer TABLE COLUMN FILE  FILE's bytes as the example of a query by
 *   catalogue_user_app DB file TABLE COLUMN FILE    average colour (a buffer, or FILE as a
 *                                                   client file); prints the handle of the best
 *                                                   hit of TABLE.COLUMN
 *   catalogue_user_app DB steps TABLE...            for each TABLE in turn, on the one connection:
 *                                                   the table made (ID INTEGER, PIC of images),
 *                                                   enabled with its column PIC, image bar1.bmp of
 *                                                   the server's import directory imported, its
 *                                                   catalog made (automatic cataloguing on),
 *                                                   opened, averagecolor added, every image
 *                                                   catalogued, closed; each step committed, as
 *                                                   the command line processor's back end does
 *
 * Exit status 0; else 1 with the failing call, its result, the recorded code and message on
 * standard error. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kmximage.h"
#include "kmxqqry.h"
#include "kmxzvapi.h"
#include "rqlapp.h"

static int catalogFailure(int rc) {
  int32_t code = 0;
  char text[KMX_MEDIA_ERROR_SIZE];
  text[0] = '\0';
  DBiGetError(&code, text);
  fprintf(stderr, "create: %d code %d message \"%s\"\n", rc, (int)code, text);
  return 1;
}

static int queryFailure(const char* what, int rc) {
  int32_t sqlcode = 0, number = 0;
  char text[2049];
  text[0] = '\0';
  ZvGetErrorCode(&sqlcode, &number);
  ZvGetErrorMsg(text, sizeof text);
  fprintf(stderr, "%s: %d code %d message \"%s\"\n", what, rc, (int)(number ? number : sqlcode), text);
  return 1;
}

/* The bytes of path in a buffer of the C allocator; NULL when it cannot be read. */
static unsigned char* readFile(const char* path, int32_t* length) {
  FILE* f = fopen(path, "rb");
  unsigned char* bytes;
  long n;
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  n = ftell(f);
  fseek(f, 0, SEEK_SET);
  bytes = n > 0 ? malloc((size_t)n) : NULL;
  if (bytes && fread(bytes, 1, (size_t)n, f) != (size_t)n) {
    free(bytes);
    bytes = NULL;
  }
  fclose(f);
  *length = (int32_t)n;
  return bytes;
}

static int search(const char* how, const char* table, const char* column, const char* path) {
  ZvQueryHandle q = 0;
  ZvImageSource src;
  ZvResult hits[3];
  int32_t n = 0;
  unsigned char* bytes = NULL;
  int rc;
  memset(&src, 0, sizeof src);
  if (strcmp(how, "buffer") == 0) {
    src.type = zviSource_Buffer;
    strcpy(src.buffer.format, "BMP");
    bytes = readFile(path, &src.buffer.length);
    if (!bytes) {
      fprintf(stderr, "cannot read %s\n", path);
      return 1;
    }
    src.buffer.image = bytes;
  } else {
    src.type = zviSource_ClientFile;
    strcpy(src.clientFile.format, "BMP");
    snprintf(src.clientFile.fileName, sizeof src.clientFile.fileName, "%s", path);
  }
  if ((rc = ZvQueryCreate(&q)) != 0) return queryFailure("query create", rc);
  if ((rc = ZvQueryAddFeature(q, "averagecolor")) != 0) return queryFailure("add feature", rc);
  rc = ZvQuerySetFeatureData(q, "averagecolor", &src);
  free(bytes);
  if (rc != 0) return queryFailure("set feature data", rc);
  if ((rc = ZvQuerySearch(q, table, column, 3, NULL, 0, &n, hits)) != 0) return queryFailure("search", rc);
  if (n < 1) return queryFailure("no hit", rc);
  printf("%s\n", hits[0].imageHandle);
  if ((rc = ZvQueryDelete(q)) != 0) return queryFailure("query delete", rc);
  return 0;
}

static int sqlFailure(const char* what, const struct sqlca* ca) {
  fprintf(stderr, "%s: SQLCODE %d tokens \"%.*s\"\n", what, (int)ca->sqlcode, (int)ca->sqlerrml,
          ca->sqlerrmc);
  return 1;
}

/* A failed call of the image client or the catalog administration API, with its recorded error. */
static int enableFailure(const char* what, int rc) {
  int32_t code = 0;
  char text[KMX_MEDIA_ERROR_SIZE];
  text[0] = '\0';
  DBiGetError(&code, text);
  fprintf(stderr, "%s: %d code %d message \"%s\"\n", what, rc, (int)code, text);
  return 1;
}

/* The steps of "steps" for one table of the connection's user. */
static int stepsFor(const char* db, const char* table) {
  struct sqlca ca;
  char sql[512];
  ZvCatalogHandle h = 0;
  int rc;
  snprintf(sql, sizeof sql, "CREATE TABLE %s (ID INTEGER, PIC TAVOSYS.RQLIMAGE)", table);
  if (rqlaExecImmediate(NULL, sql, &ca) != 0 || ca.sqlcode < 0) return sqlFailure(sql, &ca);
  rqlaCommit(&ca);
  if ((rc = DBiEnableTable(NULL, table)) != 0) return enableFailure("enable table", rc);
  rqlaCommit(&ca);
  if ((rc = DBiEnableColumn(table, "PIC")) != 0) return enableFailure("enable column", rc);
  rqlaCommit(&ca);
  snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (1, TAVOSYS.RQLImage('%s', 'bar1.bmp', 'ASIS', 1, NULL))",
           table, db);
  if (rqlaExecImmediate(NULL, sql, &ca) != 0 || ca.sqlcode < 0) return sqlFailure(sql, &ca);
  rqlaCommit(&ca);
  if ((rc = ZvCreateCatalog(table, "PIC", 1, NULL)) != 0) return catalogFailure(rc);
  rqlaCommit(&ca);
  if ((rc = ZvOpenCatalog(table, "PIC", 2, &h)) != 0) return enableFailure("open catalog", rc);
  if ((rc = ZvAddFeature(h, "averagecolor")) != 0) return enableFailure("add feature", rc);
  rqlaCommit(&ca);
  if ((rc = ZvReCatalogColumn(h)) != 0) return enableFailure("catalog column", rc);
  rqlaCommit(&ca);
  if ((rc = ZvCloseCatalog(h)) != 0) return enableFailure("close catalog", rc);
  rqlaCommit(&ca);
  return 0;
}

int main(int argc, char** argv) {
  struct sqlca ca;
  int rc;
  if (argc < 4 || (argc < 5 && strcmp(argv[2], "steps") != 0)) return 2;
  if (rqlaConnectTo(argv[1], NULL, NULL, &ca) != 0) {
    fprintf(stderr, "connect: %d\n", (int)ca.sqlcode);
    return 1;
  }
  if (strcmp(argv[2], "steps") == 0) {
    int i;
    for (i = 3; i < argc; ++i)
      if (stepsFor(argv[1], argv[i]) != 0) return 1;
  } else if (strcmp(argv[2], "create") == 0) {
    rc = ZvCreateCatalog(argv[3], argv[4], 0, NULL);
    if (rc != 0) return catalogFailure(rc);
  } else if (argc == 6 && (strcmp(argv[2], "buffer") == 0 || strcmp(argv[2], "file") == 0)) {
    if (search(argv[2], argv[3], argv[4], argv[5]) != 0) return 1;
  } else {
    return 2;
  }
  rqlaCommit(&ca);
  rqlaConnectReset(&ca);
  return 0;
}
