/* locator.c: large-object locators for UDFs: the backend's locator table and the calls
 * sqludf_length, sqludf_substr, sqludf_create_locator and sqludf_append; and the calls that
 * tell a UDF about its statement: sqludf_dbname, sqludf_privilege and sqludf_row_visible.
 *
 * A locator is a 32-bit number handed to a UDF. Argument locators point at the argument's value
 * (possibly still toasted) and live for the call that received them; locators a UDF makes hold a
 * growing buffer in the statement's memory and live until the statement ends or until the
 * handler takes one as the function's result. Numbers are never reused within a backend's
 * lifetime of 2^31 locators, so a stale locator is reported, not confused with a new one.
 *
 * The sqludf_ calls run inside a UDF's frames: they never raise a server error. Every server
 * call in them is wrapped in PG_TRY; a caught error is kept on the call site and thrown by the
 * handler once the UDF has returned, and the UDF gets SQLUDF_RC_SERVER_ERROR.
 */
#include "postgres.h"

#include <ctype.h>
#include <pthread.h>

#include "access/detoast.h"
#include "catalog/namespace.h"
#include "commands/dbcommands.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/hsearch.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/rls.h"

#include "rqlhost_int.h"

#define KMX_EXPORT __attribute__((visibility("default")))

struct LocEntry {
  int32 id; /* hash key */
  CallSite* owner;
  bool argument;         /* read-only view of an argument value */
  bool overflow;         /* an append passed the size limit */
  struct varlena* value; /* argument: the value as passed, maybe toasted */
  struct varlena* flat;  /* argument: the detoasted value, made on first read */
  char* buf;             /* made: VARHDRSZ reserved bytes, then the data */
  int64 len;
  int64 cap;
  sqludf_locator slot; /* the run-time's own slot for sqludf_create_locator(type, &null) */
  LocEntry* nextOwned;
};

int rqlMaxLobSize = MaxAllocSize - VARHDRSZ;

static HTAB* locTable = NULL;
static int32 nextId = 1;
CallSite* rqlActiveCall = NULL;
#define activeCall rqlActiveCall
static pthread_t serverThread;

void rqlLocatorInit(void) {
  HASHCTL ctl;
  memset(&ctl, 0, sizeof ctl);
  ctl.keysize = sizeof(int32);
  ctl.entrysize = sizeof(LocEntry);
  ctl.hcxt = TopMemoryContext;
  locTable = hash_create("rqlhost locators", 64, &ctl, HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
  serverThread = pthread_self();
}

/* A server error caught while a stored procedure runs and no UDF does: thrown by the CALL once
 * the procedure has returned (rqlTakeProcedureError). */
static ErrorData* procedureError = NULL;

/* Runs fn(arg) under PG_TRY. A server error is kept on the active call site (the first one
 * only), or for the running procedure's CALL, and turned into SQLUDF_RC_SERVER_ERROR. */
int32 rqlGuarded(void (*fn)(void*), void* arg) {
  MemoryContext old = CurrentMemoryContext;
  volatile int32 rc = SQLUDF_RC_OK;
  PG_TRY();
  { fn(arg); }
  PG_CATCH();
  {
    CallSite* cs = activeCall;
    MemoryContextSwitchTo(cs ? cs->mcxt : TopMemoryContext);
    ErrorData* e = CopyErrorData();
    FlushErrorState();
    if (cs && !cs->pendingError)
      cs->pendingError = e;
    else if (!cs && !procedureError)
      procedureError = e;
    else
      FreeErrorData(e);
    rc = SQLUDF_RC_SERVER_ERROR;
  }
  PG_END_TRY();
  MemoryContextSwitchTo(old);
  return rc;
}

static bool inCall(void) { return activeCall != NULL && pthread_equal(pthread_self(), serverThread); }

/* After a caught server error the server's state waits for the error to be thrown: no further
 * server call until then. */
#define CHECK_CALL()                                             \
  do {                                                           \
    if (!inCall()) return SQLUDF_RC_NOT_IN_CALL;                 \
    if (activeCall->pendingError) return SQLUDF_RC_SERVER_ERROR; \
  } while (0)

/* The calls that describe the calling statement answer a UDF, and also a stored procedure
 * during its CALL (the CALL is the statement, its user the caller). */
static bool inStatement(void) {
  return pthread_equal(pthread_self(), serverThread) && (activeCall != NULL || rqlInProcedure());
}

#define CHECK_STATEMENT()                                                       \
  do {                                                                          \
    if (!inStatement()) return SQLUDF_RC_NOT_IN_CALL;                           \
    if (activeCall ? activeCall->pendingError != NULL : procedureError != NULL) \
      return SQLUDF_RC_SERVER_ERROR;                                            \
  } while (0)

bool rqlStatementCallOk(void) {
  return inStatement() && (activeCall ? activeCall->pendingError == NULL : procedureError == NULL);
}

ErrorData* rqlTakeProcedureError(void) {
  ErrorData* e = procedureError;
  procedureError = NULL;
  return e;
}

static int32 newId(void) {
  for (;;) {
    int32 id = nextId;
    nextId = nextId == PG_INT32_MAX ? 1 : nextId + 1;
    bool found;
    hash_search(locTable, &id, HASH_FIND, &found);
    if (!found) return id;
  }
}

/* The entry of a locator the active call may use, or NULL. */
static LocEntry* lookup(const sqludf_locator* loc) {
  if (!loc || !locTable) return NULL;
  int32 id = *loc;
  bool found;
  LocEntry* e = (LocEntry*)hash_search(locTable, &id, HASH_FIND, &found);
  return found ? e : NULL;
}

static void unlinkOwned(LocEntry* e) {
  LocEntry** p = &e->owner->locators;
  while (*p && *p != e) p = &(*p)->nextOwned;
  if (*p) *p = e->nextOwned;
}

/* Drops a locator. Its buffer belongs to the statement's memory and goes now; a detoasted
 * argument copy belongs to the call's memory, which may already be gone, and is left to it. */
static void removeEntry(LocEntry* e) {
  if (e->buf) pfree(e->buf);
  int32 id = e->id;
  hash_search(locTable, &id, HASH_REMOVE, NULL);
}

/* ---- handler side (may raise errors) ---------------------------------------------------- */

int32 rqlLocatorFromArgument(CallSite* cs, struct varlena* value) {
  int32 id = newId();
  bool found;
  LocEntry* e = (LocEntry*)hash_search(locTable, &id, HASH_ENTER, &found);
  memset(e, 0, sizeof *e);
  e->id = id;
  e->owner = cs;
  e->argument = true;
  e->value = value;
  e->len = (int64)toast_raw_datum_size(PointerGetDatum(value)) - VARHDRSZ;
  e->nextOwned = cs->locators;
  cs->locators = e;
  return id;
}

void rqlLocatorReleaseArguments(CallSite* cs) {
  LocEntry** p = &cs->locators;
  while (*p) {
    LocEntry* e = *p;
    if (e->argument) {
      *p = e->nextOwned;
      removeEntry(e);
    } else {
      p = &e->nextOwned;
    }
  }
}

void rqlLocatorReleaseAll(CallSite* cs) {
  while (cs->locators) {
    LocEntry* e = cs->locators;
    cs->locators = e->nextOwned;
    removeEntry(e);
  }
}

/* Makes the detoasted copy of an argument value in the current call's memory. */
static void flatten(void* arg) {
  LocEntry* e = (LocEntry*)arg;
  MemoryContext old = MemoryContextSwitchTo(e->owner->callCxt);
  e->flat = VARATT_IS_EXTENDED(e->value) ? detoast_attr(e->value) : e->value;
  MemoryContextSwitchTo(old);
}

Datum rqlLocatorTakeResult(CallSite* cs, int32 id) {
  sqludf_locator loc = id;
  LocEntry* e = lookup(&loc);
  if (!e || e->owner != cs)
    ereport(ERROR, (errcode(ERRCODE_EXTERNAL_ROUTINE_INVOCATION_EXCEPTION),
                    errmsg("function %s returned locator %d, which is not a locator of this statement",
                           cs->funcName, id)));
  if (e->overflow)
    ereport(
        ERROR,
        (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
         errmsg("function %s returned a large object longer than the limit of %d bytes", cs->funcName,
                rqlMaxLobSize),
         errhint(
             "PostgreSQL keeps a value of at most 1 GB; the limit is the setting rqlhost.max_lob_size.")));
  bytea* out;
  if (e->argument) {
    /* A UDF may hand an argument locator back unchanged. */
    out = (bytea*)PG_DETOAST_DATUM_COPY(PointerGetDatum(e->value));
  } else {
    out = (bytea*)palloc_extended(VARHDRSZ + e->len, MCXT_ALLOC_HUGE);
    memcpy(VARDATA(out), e->buf + VARHDRSZ, e->len);
    SET_VARSIZE(out, VARHDRSZ + e->len);
    unlinkOwned(e);
    removeEntry(e);
  }
  return PointerGetDatum(out);
}

/* ---- UDF side: never raise ---------------------------------------------------------------- */

KMX_EXPORT int32_t sqludf_length(const sqludf_locator* loc, int64_t* length) {
  CHECK_CALL();
  if (!loc || !length) return SQLUDF_RC_BAD_ARGUMENT;
  LocEntry* e = lookup(loc);
  if (!e) return SQLUDF_RC_BAD_LOCATOR;
  *length = e->len;
  return SQLUDF_RC_OK;
}

KMX_EXPORT int32_t sqludf_substr(const sqludf_locator* loc, int64_t start, int64_t n, unsigned char* buffer,
                                 int64_t* returned) {
  CHECK_CALL();
  if (!loc || !returned || n < 0 || start < 1 || (n > 0 && !buffer)) return SQLUDF_RC_BAD_ARGUMENT;
  *returned = 0;
  LocEntry* e = lookup(loc);
  if (!e) return SQLUDF_RC_BAD_LOCATOR;
  int64 avail = start - 1 >= e->len ? 0 : e->len - (start - 1);
  int64 count = n < avail ? n : avail;
  if (count == 0) return SQLUDF_RC_OK;
  const char* data;
  if (e->argument) {
    if (!e->flat) {
      int32 rc = rqlGuarded(flatten, e);
      if (rc != SQLUDF_RC_OK) return rc;
    }
    data = VARDATA_ANY(e->flat);
  } else {
    data = e->buf + VARHDRSZ;
  }
  memcpy(buffer, data + (start - 1), (size_t)count);
  *returned = count;
  return SQLUDF_RC_OK;
}

typedef struct MakeArgs {
  CallSite* cs;
  LocEntry* entry;
} MakeArgs;

static void makeEntry(void* arg) {
  MakeArgs* a = (MakeArgs*)arg;
  int32 id = newId();
  bool found;
  LocEntry* e = (LocEntry*)hash_search(locTable, &id, HASH_ENTER, &found);
  memset(e, 0, sizeof *e);
  e->id = id;
  e->owner = a->cs;
  e->cap = 64 * 1024;
  e->buf = (char*)MemoryContextAllocExtended(a->cs->mcxt, VARHDRSZ + e->cap, 0);
  e->nextOwned = a->cs->locators;
  a->cs->locators = e;
  a->entry = e;
}

KMX_EXPORT int32_t sqludf_create_locator(int32_t type, sqludf_locator** loc) {
  CHECK_CALL();
  if (!loc || type != SQLUDF_LOCATOR_BLOB) return SQLUDF_RC_BAD_ARGUMENT;
  MakeArgs a = {activeCall, NULL};
  int32 rc = rqlGuarded(makeEntry, &a);
  if (rc != SQLUDF_RC_OK) return rc;
  a.entry->slot = a.entry->id;
  if (*loc)
    **loc = a.entry->id;
  else
    *loc = &a.entry->slot;
  return SQLUDF_RC_OK;
}

typedef struct GrowArgs {
  LocEntry* entry;
  int64 need;
} GrowArgs;

static void grow(void* arg) {
  GrowArgs* g = (GrowArgs*)arg;
  int64 cap = g->entry->cap;
  while (cap < g->need) cap = cap > rqlMaxLobSize / 2 ? rqlMaxLobSize : cap * 2;
  g->entry->buf = (char*)repalloc_huge(g->entry->buf, VARHDRSZ + cap);
  g->entry->cap = cap;
}

KMX_EXPORT int32_t sqludf_append(sqludf_locator* loc, const unsigned char* buffer, int64_t n,
                                 int64_t* appended) {
  if (appended) *appended = 0;
  CHECK_CALL();
  if (!loc || !appended || n < 0 || (n > 0 && !buffer)) return SQLUDF_RC_BAD_ARGUMENT;
  LocEntry* e = lookup(loc);
  if (!e) return SQLUDF_RC_BAD_LOCATOR;
  if (e->argument) return SQLUDF_RC_READ_ONLY;
  if (n > (int64)rqlMaxLobSize - e->len) {
    e->overflow = true;
    return SQLUDF_RC_TOO_LARGE;
  }
  if (e->len + n > e->cap) {
    GrowArgs g = {e, e->len + n};
    int32 rc = rqlGuarded(grow, &g);
    if (rc != SQLUDF_RC_OK) return rc;
  }
  memcpy(e->buf + VARHDRSZ + e->len, buffer, (size_t)n);
  e->len += n;
  *appended = n;
  return SQLUDF_RC_OK;
}

/* ---- the statement's database ------------------------------------------------------------- */

typedef struct DbNameArgs {
  char* buffer;
  int32 size;
  int32 rc;
} DbNameArgs;

static void copyDbName(void* arg) {
  DbNameArgs* a = (DbNameArgs*)arg;
  char* db = get_database_name(MyDatabaseId);
  size_t n = db ? strlen(db) : 0;
  if (n + 1 > (size_t)a->size) {
    a->rc = SQLUDF_RC_BAD_ARGUMENT;
    return;
  }
  memcpy(a->buffer, db ? db : "", n + 1);
}

KMX_EXPORT int32_t sqludf_dbname(char* buffer, int32_t size) {
  if (buffer && size > 0) buffer[0] = '\0';
  CHECK_CALL();
  if (!buffer || size <= 0) return SQLUDF_RC_BAD_ARGUMENT;
  DbNameArgs a = {buffer, size, SQLUDF_RC_OK};
  int32 rc = rqlGuarded(copyDbName, &a);
  if (rc != SQLUDF_RC_OK) return rc;
  if (a.rc != SQLUDF_RC_OK) buffer[0] = '\0';
  return a.rc;
}

/* ---- the rights of the user the statement acts for ---------------------------------------- */

/* The role that owns the extender's objects; its SECURITY DEFINER trigger functions run the
 * extender's triggers on users' tables. */
#define EXTENDER_ROLE "TAVOSYS"

typedef struct PrivilegeArgs {
  char schema[NAMEDATALEN];
  char table[NAMEDATALEN];
  char column[NAMEDATALEN];
  int32 right;
  int32 rc;
} PrivilegeArgs;

/* An RQL name (upper case, as the catalogue keeps it) as the server stores it: folded to lower
 * case, as the dialect writes every unquoted name. False for a name the dialect cannot write
 * (it names nothing) or an empty or over-long one. */
static bool serverName(const char* rql, char* out) {
  size_t n = strlen(rql);
  if (n == 0 || n >= NAMEDATALEN) return false;
  for (size_t i = 0; i <= n; ++i) {
    unsigned char c = (unsigned char)rql[i];
    if (c != '\0' && !(isalnum(c) || c == '_' || c == '$')) return false;
    out[i] = (char)tolower(c);
  }
  return true;
}

/* The table schema.table (server names); InvalidOid when there is none. */
static Oid tableOid(const char* schema, const char* table) {
  Oid nsp = get_namespace_oid(schema, true);
  return OidIsValid(nsp) ? get_relname_relid(table, nsp) : InvalidOid;
}

/* The user the statement acts for: the current user, or inside one of the extender's triggers
 * (run as the extender's role) the user whose change of the table fired it. *trigger, when
 * given, tells which. */
Oid rqlActingUser(bool* trigger) {
  Oid user = GetUserId();
  Oid extender = get_role_oid(EXTENDER_ROLE, true);
  bool inTrigger = OidIsValid(extender) && user == extender;
  if (trigger) *trigger = inTrigger;
  return inTrigger ? GetOuterUserId() : user;
}

static void checkPrivilege(void* arg) {
  PrivilegeArgs* a = (PrivilegeArgs*)arg;
  Oid rel = tableOid(a->schema, a->table);
  if (!OidIsValid(rel)) {
    a->rc = SQLUDF_RC_BAD_ARGUMENT;
    return;
  }
  /* Inside one of the extender's triggers the rights of the user whose change fired it count,
   * and for the table's own objects any change right will do, since the change already passed
   * the table's privilege check. */
  bool trigger;
  Oid user = rqlActingUser(&trigger);
  AclMode mode = a->right == SQLUDF_PRIVILEGE_READ     ? ACL_SELECT
                 : a->right == SQLUDF_PRIVILEGE_DELETE ? ACL_DELETE
                                                       : ACL_UPDATE;
  if (trigger && a->right == SQLUDF_PRIVILEGE_CHANGED) mode = ACL_INSERT | ACL_UPDATE | ACL_DELETE;
  if (pg_class_aclmask(rel, user, mode, ACLMASK_ANY) != 0) return;
  AttrNumber att = a->column[0] ? get_attnum(rel, a->column) : InvalidAttrNumber;
  if (att > 0 && mode != ACL_DELETE && pg_attribute_aclmask(rel, att, user, mode, ACLMASK_ANY) != 0) return;
  a->rc = SQLUDF_RC_NO_PRIVILEGE;
}

KMX_EXPORT int32_t sqludf_privilege(const char* schema, const char* table, const char* column,
                                    int32_t right) {
  CHECK_STATEMENT();
  PrivilegeArgs a;
  memset(&a, 0, sizeof a);
  if (!schema || !table ||
      (right != SQLUDF_PRIVILEGE_READ && right != SQLUDF_PRIVILEGE_UPDATE &&
       right != SQLUDF_PRIVILEGE_CHANGED && right != SQLUDF_PRIVILEGE_DELETE))
    return SQLUDF_RC_BAD_ARGUMENT;
  if (!serverName(schema, a.schema) || !serverName(table, a.table)) return SQLUDF_RC_BAD_ARGUMENT;
  if (column && column[0] && !serverName(column, a.column)) return SQLUDF_RC_BAD_ARGUMENT;
  a.right = right;
  a.rc = SQLUDF_RC_OK;
  int32 rc = rqlGuarded(checkPrivilege, &a);
  return rc != SQLUDF_RC_OK ? rc : a.rc;
}

/* ---- the rows the user the statement acts for sees ------------------------------------------ */

typedef struct RowArgs {
  char schema[NAMEDATALEN];
  char table[NAMEDATALEN];
  char column[NAMEDATALEN];
  const char* prefix;
  bool change; /* the row must be one the user may update, not only see */
  int32 rc;
} RowArgs;

static void checkRow(void* arg) {
  RowArgs* a = (RowArgs*)arg;
  Oid rel = tableOid(a->schema, a->table);
  if (!OidIsValid(rel)) {
    a->rc = SQLUDF_RC_BAD_ARGUMENT;
    return;
  }
  /* The user sqludf_privilege asks about. */
  Oid user = rqlActingUser(NULL);
  /* No policy limits the user's rows (none on the table, or the user is its owner or bypasses
   * them): the table's privileges alone decide. */
  if (check_enable_rls(rel, user, true) != RLS_ENABLED) return;
  /* Policies do: a row is found only by its column. */
  if (!a->column[0] || get_attnum(rel, a->column) <= 0) {
    a->rc = SQLUDF_RC_BAD_ARGUMENT;
    return;
  }
  /* The row is looked for by a query with that user's rights, so that the table's policies for
   * that user decide, and read only: a policy's code changes nothing here. A row to change must
   * also pass the policies for an update: the weakest row lock (FOR KEY SHARE, which keeps off
   * only the row's delete and its key's change until the transaction ends) asks the server to
   * apply them, as an UPDATE of the row would. A lock is no read-only statement, so that query
   * runs as the user's own change of the row runs its policies: with her rights, not read only. */
  StringInfoData sql;
  initStringInfo(&sql);
  appendStringInfo(
      &sql,
      "SELECT 1 FROM %s.%s WHERE pg_catalog.left(%s::pg_catalog.text, %d) OPERATOR(pg_catalog.=) "
      "$1::pg_catalog.text LIMIT 1%s",
      quote_identifier(a->schema), quote_identifier(a->table), quote_identifier(a->column),
      (int)strlen(a->prefix), a->change ? " FOR KEY SHARE" : "");
  char* role = GetUserNameFromId(user, false);
  RqlSpiRights rights = {role, a->change ? 0 : 1};
  const char* values[1] = {a->prefix};
  int lengths[1] = {(int)strlen(a->prefix)};
  RqlSpiResult out;
  rqlhostSpiExec(sql.data, NULL, 1, values, lengths, NULL, 0, &rights, NULL, &out);
  if (out.ok)
    a->rc = out.nrows > 0 ? SQLUDF_RC_OK : SQLUDF_RC_NO_PRIVILEGE;
  else
    a->rc = strcmp(out.sqlstate, "42501") == 0 ? SQLUDF_RC_NO_PRIVILEGE : SQLUDF_RC_SERVER_ERROR;
  rqlhostSpiFree(&out);
  pfree(role);
  pfree(sql.data);
}

static int32 rowAllowed(const char* schema, const char* table, const char* column, const char* prefix,
                        bool change) {
  RowArgs a;
  memset(&a, 0, sizeof a);
  a.change = change;
  if (!schema || !table || !prefix || !prefix[0] || strlen(prefix) > 1024) return SQLUDF_RC_BAD_ARGUMENT;
  if (!serverName(schema, a.schema) || !serverName(table, a.table)) return SQLUDF_RC_BAD_ARGUMENT;
  if (column && column[0] && !serverName(column, a.column)) return SQLUDF_RC_BAD_ARGUMENT;
  a.prefix = prefix;
  a.rc = SQLUDF_RC_OK;
  int32 rc = rqlGuarded(checkRow, &a);
  return rc != SQLUDF_RC_OK ? rc : a.rc;
}

KMX_EXPORT int32_t sqludf_row_visible(const char* schema, const char* table, const char* column,
                                      const char* prefix) {
  CHECK_STATEMENT();
  return rowAllowed(schema, table, column, prefix, false);
}

KMX_EXPORT int32_t sqludf_row_changeable(const char* schema, const char* table, const char* column,
                                         const char* prefix) {
  CHECK_STATEMENT();
  return rowAllowed(schema, table, column, prefix, true);
}
