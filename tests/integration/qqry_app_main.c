/* qqry_app_main.c: a query application of its own process, in C against the installed headers
 * only, for the tests that need a second application or one that dies:
 *
 *   qqry_app DB search FILE GO   uploads FILE as the example of a query by average colour,
 *                                prints "ready" and its query string, waits until the file GO
 *                                exists, searches BARS.PICS.PIC for five hits and prints one
 *                                handle per line
 *   qqry_app DB die FILE         uploads FILE as an example, then kills itself
 *
 * Exit status 0, or the failing call's result (its message on standard error). */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "kmxqqry.h"
#include "rqlapp.h"

static int fail(const char* what, int rc) {
  char msg[2049];
  ZvGetErrorMsg(msg, sizeof msg);
  fprintf(stderr, "%s: %d %s\n", what, rc, msg);
  return rc == 0 ? 1 : rc;
}

int main(int argc, char** argv) {
  struct sqlca ca;
  ZvQueryHandle q = 0;
  ZvImageSource src;
  ZvResult hits[5];
  int32_t n = 0;
  char* text = NULL;
  int rc, i;
  if (argc < 4) return 2;
  if (rqlaConnectTo(argv[1], NULL, NULL, &ca) != 0) return fail("connect", ca.sqlcode);
  if ((rc = ZvQueryCreate(&q)) != 0) return fail("create", rc);
  if ((rc = ZvQueryAddFeature(q, "averagecolor")) != 0) return fail("add", rc);
  memset(&src, 0, sizeof src);
  src.type = zviSource_ClientFile;
  strcpy(src.clientFile.format, "BMP");
  snprintf(src.clientFile.fileName, sizeof src.clientFile.fileName, "%s", argv[3]);
  if ((rc = ZvQuerySetFeatureData(q, "averagecolor", &src)) != 0) return fail("set data", rc);
  if (strcmp(argv[2], "die") == 0) {
    printf("uploaded\n");
    fflush(stdout);
    kill(getpid(), SIGKILL);
  }
  if (argc < 5) return 2;
  if ((rc = ZvQueryGetString(q, &text)) != 0) return fail("string", rc);
  printf("ready\n%s\n", text);
  fflush(stdout);
  free(text);
  for (;;) {
    struct stat st;
    struct timespec tick = {0, 10 * 1000 * 1000};
    if (stat(argv[4], &st) == 0) break;
    nanosleep(&tick, NULL);
  }
  if ((rc = ZvQuerySearch(q, "BARS.PICS", "PIC", 5, NULL, 0, &n, hits)) != 0) return fail("search", rc);
  for (i = 0; i < n; ++i) printf("%s\n", hits[i].imageHandle);
  if ((rc = ZvQueryDelete(q)) != 0) return fail("delete", rc);
  rqlaCommit(&ca);
  rqlaConnectReset(&ca);
  return 0;
}
