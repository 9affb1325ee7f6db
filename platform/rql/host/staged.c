/* staged.c: the backend's record of the rows its statements staged, and the questions asked of
 * it: sqludf_staged_note and sqludf_staged_here for UDFs, and the SQL functions
 * sysktx.rql_staged_here and sysktx.rql_claim_staged for the extender's column triggers (each of
 * their reads of a staging table asks rql_staged_here) and for the identity check of an enabled
 * column.
 *
 * An import or change UDF stages the rows of its value under an identity in the extender's
 * staging tables through the request server, which commits them at once, while the user's
 * statement still runs; the column's triggers move them into the table's metadata at the end of
 * that statement. Who staged a row is known only here, in the backend that ran the UDF: the UDF
 * notes the identity with the user the statement acts for and the statement, and only that
 * backend, for that user and that statement, may read, move or remove the rows (the column
 * triggers ask rql_staged_here; DeleteData asks sqludf_staged_here). Nothing a user
 * can write reaches this record: it lives in the backend's memory, filled by the extender's
 * libraries alone.
 *
 * The record lasts for the transaction: at its end every entry goes. An identity a row of the
 * user's table has kept (rql_claim_staged) is marked with the subtransaction that kept it, and
 * the mark goes when that subtransaction is rolled back, so a failed statement gives back what
 * it kept.
 *
 * Each staged row also carries who staged it, in its column STAGEDBY: the mark of the staging
 * statement (sqludf_staged_mark), which names this server's run, this backend's transaction (its
 * virtual transaction id), the user the statement acts for and the statement's start. The mark
 * is made here and written by the extender's UDFs alone (users cannot write a staging table), so
 * no user can put another's mark on a row; two statements never share one. Every read, move and
 * removal of a staged row takes only rows of its own mark (rql_staged_here with the row's mark,
 * the deletes of DeleteData), of its own transaction (a change clearing what it left under its
 * identity) or whose transaction has ended (rql_stager_gone: the request server's sweep and the
 * same clearing), never every row of an identity.
 */
#include "postgres.h"

#include <ctype.h>
#include <string.h>

#include "access/xact.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "storage/backendid.h"
#include "storage/lock.h"
#include "storage/proc.h"
#include "utils/builtins.h"
#include "utils/hsearch.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"

#include "rqlhost_int.h"

#define KMX_EXPORT __attribute__((visibility("default")))

/* The server finds the functions by name: exported explicitly, as the module hides the rest. */
PGDLLEXPORT Datum rql_staged_here(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum rql_claim_staged(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum rql_stager_gone(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(rql_staged_here);
PG_FUNCTION_INFO_V1(rql_claim_staged);
PG_FUNCTION_INFO_V1(rql_stager_gone);

/* The extender's name (upper case, without blanks) and the identity, blank-padded to its 33
 * characters: the staging tables' key. */
#define STAGED_EXTENDER_MAX 32
#define STAGED_IDENTITY_LEN 33

typedef struct StagedKey {
  char extender[STAGED_EXTENDER_MAX + 1];
  char identity[STAGED_IDENTITY_LEN + 1];
} StagedKey;

typedef struct StagedEntry {
  StagedKey key;           /* hash key */
  Oid user;                /* the user the staging statement acted for */
  TimestampTz statement;   /* that statement's start */
  SubTransactionId keptBy; /* the subtransaction a row kept it in; invalid when none has */
} StagedEntry;

static HTAB* stagedTable = NULL;
static bool callbacksRegistered = false;

static void forgetAll(void) {
  if (stagedTable) hash_destroy(stagedTable);
  stagedTable = NULL;
}

static void stagedXactCallback(XactEvent event, void* arg) {
  switch (event) {
    case XACT_EVENT_COMMIT:
    case XACT_EVENT_ABORT:
    case XACT_EVENT_PARALLEL_COMMIT:
    case XACT_EVENT_PARALLEL_ABORT:
    case XACT_EVENT_PREPARE:
      forgetAll();
      break;
    default:
      break;
  }
}

/* A rolled-back subtransaction gives back the identities kept in it and in those inside it
 * (their numbers are larger: they began after it). */
static void stagedSubXactCallback(SubXactEvent event, SubTransactionId mySubid, SubTransactionId parentSubid,
                                  void* arg) {
  if (event != SUBXACT_EVENT_ABORT_SUB || !stagedTable) return;
  HASH_SEQ_STATUS seq;
  hash_seq_init(&seq, stagedTable);
  StagedEntry* e;
  while ((e = (StagedEntry*)hash_seq_search(&seq)) != NULL)
    if (e->keptBy != InvalidSubTransactionId && e->keptBy >= mySubid) e->keptBy = InvalidSubTransactionId;
}

void rqlStagedInit(void) {
  if (callbacksRegistered) return;
  RegisterXactCallback(stagedXactCallback, NULL);
  RegisterSubXactCallback(stagedSubXactCallback, NULL);
  callbacksRegistered = true;
}

/* Fills key from an extender name and an identity as given (the identity's trailing blanks may
 * be missing, as a CHAR value cast to text loses them). False for text no staging table holds. */
static bool makeKey(const char* extender, const char* identity, StagedKey* key) {
  memset(key, 0, sizeof *key);
  if (!extender || !identity) return false;
  size_t n = strlen(extender);
  while (n > 0 && extender[n - 1] == ' ') --n;
  if (n == 0 || n > STAGED_EXTENDER_MAX) return false;
  for (size_t i = 0; i < n; ++i) key->extender[i] = (char)toupper((unsigned char)extender[i]);
  size_t m = strlen(identity);
  while (m > 0 && identity[m - 1] == ' ') --m;
  if (m == 0 || m > STAGED_IDENTITY_LEN) return false;
  memcpy(key->identity, identity, m);
  memset(key->identity + m, ' ', STAGED_IDENTITY_LEN - m);
  return true;
}

static StagedEntry* findEntry(const StagedKey* key) {
  if (!stagedTable) return NULL;
  return (StagedEntry*)hash_search(stagedTable, key, HASH_FIND, NULL);
}

/* The entry of key when the user the statement acts for staged it, in this statement (statement
 * true) or in any statement of this transaction. */
static StagedEntry* ownEntry(const StagedKey* key, bool statement) {
  StagedEntry* e = findEntry(key);
  if (!e || e->user != rqlActingUser(NULL)) return NULL;
  if (statement && e->statement != GetCurrentStatementStartTimestamp()) return NULL;
  return e;
}

/* ---- the mark of a staging statement ----------------------------------------------------
 * "<server start>.<backend id>.<local transaction id>.<user>.<statement start>", each in upper-case
 * hexadecimal of fixed width (16, 8, 8, 8 and 16 digits): the first four fields, with their dot,
 * name the transaction of this backend and the user it staged for; the last one the statement.
 * The server's start tells marks of an earlier run of the server (whose backend and local
 * transaction ids begin again) from this run's. */
#define MARK_TRANSACTION_LEN 44

static void markOf(Oid user, char out[SQLUDF_STAGED_MARK_MAX + 1]) {
  snprintf(out, SQLUDF_STAGED_MARK_MAX + 1, "%016llX.%08X.%08X.%08X.%016llX", (unsigned long long)PgStartTime,
           (unsigned)MyBackendId, (unsigned)MyProc->lxid, (unsigned)user,
           (unsigned long long)GetCurrentStatementStartTimestamp());
}

/* The transaction a mark names, when it is a mark of this run of the server; false for any other
 * text. */
static bool markTransaction(const char* mark, VirtualTransactionId* vxid) {
  unsigned long long started = 0;
  unsigned backend = 0, lxid = 0;
  int used = 0;
  if (strlen(mark) != SQLUDF_STAGED_MARK_MAX) return false;
  if (sscanf(mark, "%16llX.%8X.%8X.%n", &started, &backend, &lxid, &used) != 3 || used != 35) return false;
  if ((TimestampTz)started != PgStartTime || backend == 0 || backend > (unsigned)MaxBackends || lxid == 0)
    return false;
  vxid->backendId = (BackendId)backend;
  vxid->localTransactionId = (LocalTransactionId)lxid;
  return true;
}

typedef struct MarkArgs {
  int32 scope;
  char mark[SQLUDF_STAGED_MARK_MAX + 1];
} MarkArgs;

static void stagedMark(void* arg) {
  MarkArgs* a = (MarkArgs*)arg;
  markOf(rqlActingUser(NULL), a->mark);
  if (a->scope == SQLUDF_STAGED_TRANSACTION) a->mark[MARK_TRANSACTION_LEN] = '\0';
}

KMX_EXPORT int32_t sqludf_staged_mark(int32_t scope, char* buffer, int32_t size) {
  if (buffer && size > 0) buffer[0] = '\0';
  if (!rqlStatementCallOk()) return SQLUDF_RC_NOT_IN_CALL;
  if ((scope != SQLUDF_STAGED_STATEMENT && scope != SQLUDF_STAGED_TRANSACTION) || !buffer ||
      size <= SQLUDF_STAGED_MARK_MAX)
    return SQLUDF_RC_BAD_ARGUMENT;
  MarkArgs a;
  memset(&a, 0, sizeof a);
  a.scope = scope;
  int32 rc = rqlGuarded(stagedMark, &a);
  if (rc == SQLUDF_RC_OK) memcpy(buffer, a.mark, strlen(a.mark) + 1);
  return rc;
}

typedef struct NoteArgs {
  StagedKey key;
} NoteArgs;

static void noteStaged(void* arg) {
  NoteArgs* a = (NoteArgs*)arg;
  if (!stagedTable) {
    HASHCTL ctl;
    memset(&ctl, 0, sizeof ctl);
    ctl.keysize = sizeof(StagedKey);
    ctl.entrysize = sizeof(StagedEntry);
    ctl.hcxt = TopMemoryContext;
    stagedTable = hash_create("rqlhost staged identities", 64, &ctl, HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
  }
  bool found = false;
  StagedEntry* e = (StagedEntry*)hash_search(stagedTable, &a->key, HASH_ENTER, &found);
  const Oid user = rqlActingUser(NULL);
  const TimestampTz statement = GetCurrentStatementStartTimestamp();
  /* Staged again under the same identity by the same user's statement (a change staged anew after
   * a retry): a row that kept it keeps it, and no second row claims it. */
  if (found && e->user == user && e->statement == statement) return;
  e->user = user;
  e->statement = statement;
  e->keptBy = InvalidSubTransactionId;
}

KMX_EXPORT int32_t sqludf_staged_note(const char* extender, const char* identity) {
  if (!rqlStatementCallOk()) return SQLUDF_RC_NOT_IN_CALL;
  NoteArgs a;
  if (!makeKey(extender, identity, &a.key)) return SQLUDF_RC_BAD_ARGUMENT;
  return rqlGuarded(noteStaged, &a);
}

typedef struct HereArgs {
  StagedKey key;
  bool statement;
  bool found;
} HereArgs;

static void stagedHere(void* arg) {
  HereArgs* a = (HereArgs*)arg;
  a->found = ownEntry(&a->key, a->statement) != NULL;
}

KMX_EXPORT int32_t sqludf_staged_here(const char* extender, const char* identity, int32_t scope) {
  if (!rqlStatementCallOk()) return SQLUDF_RC_NOT_IN_CALL;
  if (scope != SQLUDF_STAGED_STATEMENT && scope != SQLUDF_STAGED_TRANSACTION) return SQLUDF_RC_BAD_ARGUMENT;
  HereArgs a;
  if (!makeKey(extender, identity, &a.key)) return SQLUDF_RC_BAD_ARGUMENT;
  a.statement = scope == SQLUDF_STAGED_STATEMENT;
  a.found = false;
  int32 rc = rqlGuarded(stagedHere, &a);
  if (rc != SQLUDF_RC_OK) return rc;
  return a.found ? SQLUDF_RC_OK : SQLUDF_RC_NO_PRIVILEGE;
}

/* The key of the SQL functions' two text arguments; false (the functions answer false) for null
 * or text no staging table holds. */
static bool argumentKey(FunctionCallInfo fcinfo, StagedKey* key) {
  if (PG_ARGISNULL(0) || PG_ARGISNULL(1)) return false;
  char* extender = text_to_cstring(PG_GETARG_TEXT_PP(0));
  char* identity = text_to_cstring(PG_GETARG_TEXT_PP(1));
  bool ok = makeKey(extender, identity, key);
  pfree(extender);
  pfree(identity);
  return ok;
}

/* sysktx.rql_staged_here(extender text, identity text, mark text) RETURNS boolean: whether a
 * staged row of identity carrying mark (its STAGEDBY) is this statement's own: this backend staged
 * rows under identity for the extender, for the user the statement acts for, in this statement,
 * and the row carries this statement's mark. Every read of a staging table by the column triggers
 * asks it. */
Datum rql_staged_here(PG_FUNCTION_ARGS) {
  StagedKey key;
  if (PG_NARGS() < 3 || PG_ARGISNULL(2) || !argumentKey(fcinfo, &key)) PG_RETURN_BOOL(false);
  StagedEntry* e = ownEntry(&key, true);
  if (!e) PG_RETURN_BOOL(false);
  char mine[SQLUDF_STAGED_MARK_MAX + 1];
  markOf(e->user, mine);
  text* given = PG_GETARG_TEXT_PP(2);
  PG_RETURN_BOOL(VARSIZE_ANY_EXHDR(given) == SQLUDF_STAGED_MARK_MAX &&
                 memcmp(VARDATA_ANY(given), mine, SQLUDF_STAGED_MARK_MAX) == 0);
}

/* sysktx.rql_stager_gone(mark text) RETURNS boolean: whether the transaction that staged a row
 * carrying mark has ended, so that no statement can move or remove the row any more: true for a
 * mark of an earlier run of the server, for a row with no mark (staged before marks were kept: the
 * server has started since) and for text that is no mark; else whether that backend's transaction
 * is still running, asked of the server's own record of running transactions without waiting. */
Datum rql_stager_gone(PG_FUNCTION_ARGS) {
  if (PG_ARGISNULL(0)) PG_RETURN_BOOL(true);
  char* mark = text_to_cstring(PG_GETARG_TEXT_PP(0));
  VirtualTransactionId vxid;
  const bool ours = markTransaction(mark, &vxid);
  pfree(mark);
  if (!ours) PG_RETURN_BOOL(true);
  PG_RETURN_BOOL(VirtualXactLock(vxid, false));
}

/* sysktx.rql_claim_staged(extender text, identity text) RETURNS boolean: as rql_staged_here,
 * and only once: the first call marks the identity kept (a row of the user's table holds it),
 * later ones answer false until the subtransaction that kept it is rolled back. */
Datum rql_claim_staged(PG_FUNCTION_ARGS) {
  StagedKey key;
  if (!argumentKey(fcinfo, &key)) PG_RETURN_BOOL(false);
  StagedEntry* e = ownEntry(&key, true);
  if (!e || e->keptBy != InvalidSubTransactionId) PG_RETURN_BOOL(false);
  e->keptBy = GetCurrentSubTransactionId();
  PG_RETURN_BOOL(true);
}
