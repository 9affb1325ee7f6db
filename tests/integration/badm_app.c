/* badm_app.c: an administrator's application in C, compiled against an installed tree only
 * (its include/ and lib/), calling the administration and image client APIs on the run-time's
 * connection:
 *
 *   badm_app DB enable TABLE COLUMN    enables TABLE and its COLUMN for images (the database is
 *                                      enabled) and prints the enablement state, then commits
 *   badm_app DB disable TABLE COLUMN   disables COLUMN and TABLE for images and commits
 *
 * It prints one line per call, "<function> <result>" (with the state where there is one).
 * Exit status 0, or 1 with the failing call's stored error on standard error. */
#include <stdio.h>
#include <string.h>

#include "kmxbadm.h"
#include "kmximage.h"
#include "rqlapp.h"

static int report(const char* what, int32_t rc) {
  int32_t code = 0;
  char text[KMX_MEDIA_ERROR_SIZE];
  printf("%s %d\n", what, (int)rc);
  if (rc == 0) return 0;
  text[0] = '\0';
  DBiGetError(&code, text);
  fprintf(stderr, "%s: %d %d %s\n", what, (int)rc, (int)code, text);
  return 1;
}

int main(int argc, char** argv) {
  struct sqlca ca;
  char db[19], user[9], msg[KMXBADM_MSG_SIZE];
  int32_t code = 0;
  int16_t status = 0;
  TAVOImageAttrs attrs;
  if (argc != 5) return 2;
  if (rqlaConnectTo(argv[1], NULL, NULL, &ca) != 0) {
    fprintf(stderr, "connect: %d\n", (int)ca.sqlcode);
    return 1;
  }
  if (_bestGetConnectInfo(db, user, &code, msg) != 0) {
    fprintf(stderr, "connection: %s\n", msg);
    return 1;
  }
  printf("database %s\n", db);
  if (strcmp(argv[2], "enable") == 0) {
    if (report("DBiEnableTable", DBiEnableTable("", argv[3])) != 0) return 1;
    if (report("DBiEnableColumn", DBiEnableColumn(argv[3], argv[4])) != 0) return 1;
    if (report("DBiIsColumnEnabled", DBiIsColumnEnabled(argv[3], argv[4], &status)) != 0) return 1;
    printf("column status %d\n", (int)status);
    /* The record's byte order for a peer: 640 becomes 00 00 02 80. */
    memset(&attrs, 0, sizeof attrs);
    attrs.width = 640;
    DBiPrepareAttrs(&attrs);
    printf("width bytes %02x %02x %02x %02x\n", ((unsigned char*)&attrs.width)[0],
           ((unsigned char*)&attrs.width)[1], ((unsigned char*)&attrs.width)[2],
           ((unsigned char*)&attrs.width)[3]);
  } else if (strcmp(argv[2], "disable") == 0) {
    if (report("DBiDisableColumn", DBiDisableColumn(argv[3], argv[4])) != 0) return 1;
    if (report("DBiDisableTable", DBiDisableTable(argv[3])) != 0) return 1;
  } else {
    return 2;
  }
  if (rqlaCommit(&ca) != 0) {
    fprintf(stderr, "commit: %d\n", (int)ca.sqlcode);
    return 1;
  }
  rqlaConnectReset(&ca);
  return 0;
}
