/* identity.c: the uniquifier of a new media identity, sqludf_identity_uniquifier.
 *
 * An identity (the first 14 characters of a media handle: 8 hexadecimal digits of the seconds
 * and 6 of the uniquifier) names an object's metadata rows and, while its statement runs, the
 * rows an import or a copy staged under it. Two objects of one database must never share one: a
 * row deleted would take the other's metadata with it. Nor may a user tell, from what she sees
 * (the clock, her own identities, the sessions), the identity of another's import whose rows are
 * still staged.
 *
 * So the uniquifier is a count passed through a keyed permutation:
 * - the count is the next value of the database's sequence sysktx.rql_identity_seq, taken here
 *   without a privilege check (nobody holds a right on it), reduced to its low 24 bits; every
 *   value is handed out once, to whichever session asks, whatever its transaction does after;
 * - the permutation is a Feistel network of 24 bits (identity_permute.h) whose round function is
 *   HMAC-SHA256 under the database's identity key, random bytes the setup made once in
 *   sysktx.rql_identity_key, which no user may read: it is read here straight from the table, as
 *   the server reads its catalog, so no privilege is asked for, and kept for the backend's life
 *   (a backend serves one database).
 * Two identities of the same second are therefore distinct unless 2^24 identities were made in
 * the database between the two; distinct values of the count give distinct uniquifiers, and
 * without the key consecutive counts give uniquifiers that look unrelated.
 *
 * Set up by ../catalog/45_identities.sql.
 */
#include "postgres.h"

#include <string.h>

#include "access/table.h"
#include "access/tableam.h"
#include "access/xact.h"
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "catalog/pg_type.h"
#include "commands/sequence.h"
#include "common/cryptohash.h"
#include "common/hmac.h"
#include "common/sha2.h"
#include "executor/tuptable.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/snapmgr.h"

#include "identity_permute.h"
#include "rqlhost_int.h"

#define KMX_EXPORT __attribute__((visibility("default")))

#define IDENTITY_SCHEMA "sysktx"
#define IDENTITY_SEQUENCE "rql_identity_seq"
#define IDENTITY_KEY_TABLE "rql_identity_key"
#define IDENTITY_KEY_COLUMN "key"
/* The key's length as the setup makes it lies between these. */
#define IDENTITY_KEY_MIN 32
#define IDENTITY_KEY_MAX 64

static uint8 identityKey[IDENTITY_KEY_MAX];
static size_t identityKeyLength = 0; /* 0: not read yet */

static Oid identityRelation(Oid schema, const char* name, char kind) {
  const Oid relid = get_relname_relid(name, schema);
  if (!OidIsValid(relid) || get_rel_relkind(relid) != kind)
    ereport(ERROR, (errcode(ERRCODE_UNDEFINED_OBJECT),
                    errmsg("the database has no %s \"%s.%s\" for media identities",
                           kind == RELKIND_SEQUENCE ? "sequence" : "table", IDENTITY_SCHEMA, name),
                    errhint("Start the instance again (rql instance start): it sets the database up.")));
  return relid;
}

/* Reads the identity key from its table, once per backend. */
static void loadKey(Oid schema) {
  if (identityKeyLength > 0) return;
  const Oid relid = identityRelation(schema, IDENTITY_KEY_TABLE, RELKIND_RELATION);
  const AttrNumber column = get_attnum(relid, IDENTITY_KEY_COLUMN);
  if (column == InvalidAttrNumber || get_atttype(relid, column) != BYTEAOID)
    ereport(ERROR, (errcode(ERRCODE_UNDEFINED_COLUMN),
                    errmsg("the table \"%s.%s\" has no column \"%s\" of type bytea", IDENTITY_SCHEMA,
                           IDENTITY_KEY_TABLE, IDENTITY_KEY_COLUMN)));
  Relation rel = table_open(relid, AccessShareLock);
  Snapshot snapshot = RegisterSnapshot(GetLatestSnapshot());
  TableScanDesc scan = table_beginscan(rel, snapshot, 0, NULL);
  TupleTableSlot* slot = table_slot_create(rel, NULL);
  size_t length = 0;
  while (length == 0 && table_scan_getnextslot(scan, ForwardScanDirection, slot)) {
    bool isnull = true;
    const Datum d = slot_getattr(slot, column, &isnull);
    if (isnull) continue;
    bytea* key = DatumGetByteaPP(d);
    const size_t n = VARSIZE_ANY_EXHDR(key);
    if (n >= IDENTITY_KEY_MIN && n <= IDENTITY_KEY_MAX) {
      memcpy(identityKey, VARDATA_ANY(key), n);
      length = n;
    }
  }
  ExecDropSingleTupleTableSlot(slot);
  table_endscan(scan);
  UnregisterSnapshot(snapshot);
  table_close(rel, AccessShareLock);
  if (length == 0)
    ereport(ERROR, (errcode(ERRCODE_UNDEFINED_OBJECT),
                    errmsg("the table \"%s.%s\" holds no key of %d to %d bytes", IDENTITY_SCHEMA,
                           IDENTITY_KEY_TABLE, IDENTITY_KEY_MIN, IDENTITY_KEY_MAX)));
  identityKeyLength = length;
}

/* The round function: the first 12 bits of HMAC-SHA256 under the identity key of the round number
 * and the half. */
static uint32_t hmacRound(void* context, unsigned round, uint32_t half) {
  pg_hmac_ctx* h = (pg_hmac_ctx*)context;
  const uint8 message[3] = {(uint8)round, (uint8)(half >> 8), (uint8)half};
  uint8 digest[PG_SHA256_DIGEST_LENGTH];
  if (pg_hmac_init(h, identityKey, identityKeyLength) < 0 || pg_hmac_update(h, message, sizeof message) < 0 ||
      pg_hmac_final(h, digest, sizeof digest) < 0)
    ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                    errmsg("could not compute the uniquifier of a media identity: %s", pg_hmac_error(h))));
  return ((uint32_t)digest[0] << 8 | digest[1]) >> 4;
}

typedef struct UniquifierArgs {
  uint32_t value;
} UniquifierArgs;

static void drawUniquifier(void* arg) {
  UniquifierArgs* a = (UniquifierArgs*)arg;
  const Oid schema = get_namespace_oid(IDENTITY_SCHEMA, false);
  const Oid sequence = identityRelation(schema, IDENTITY_SEQUENCE, RELKIND_SEQUENCE);
  loadKey(schema);
  const uint32_t count = (uint32_t)((uint64)nextval_internal(sequence, false) & RQL_IDENTITY_MASK);
  pg_hmac_ctx* h = pg_hmac_create(PG_SHA256);
  if (!h) ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
  PG_TRY();
  { a->value = rqlIdentityPermute(count, hmacRound, h); }
  PG_FINALLY();
  { pg_hmac_free(h); }
  PG_END_TRY();
}

KMX_EXPORT int32_t sqludf_identity_uniquifier(uint32_t* uniquifier) {
  if (!rqlStatementCallOk()) return SQLUDF_RC_NOT_IN_CALL;
  if (!uniquifier) return SQLUDF_RC_BAD_ARGUMENT;
  /* A read-only transaction may take no value of a sequence; nothing it imports or copies can be
   * stored by it either. */
  if (XactReadOnly) return SQLUDF_RC_READ_ONLY;
  UniquifierArgs a = {0};
  const int32 rc = rqlGuarded(drawUniquifier, &a);
  if (rc == SQLUDF_RC_OK) *uniquifier = a.value;
  return rc;
}
