// mgr_owner.cpp: the rewrite of a user table's handles with the rights of the table's owner.
//
// A user table carries its owner's code: triggers, rules, check constraints, index expressions,
// generated columns, and the triggers of its inheritance children. Whatever a session writes into
// the table runs that code with the rights of the session's role, so the migration's own session
// (the administrator's, often a superuser's) never writes a row of a table whose owner is no
// superuser: those rows are read and rewritten in a session that logs in as the table's owner
// (the database server's account is mapped to each ordinary user's role, as for a procedure's
// session of its own). That session holds no role above the owner's to go back to, so RESET
// ROLE, SET ROLE or SET SESSION AUTHORIZATION in the owner's code reach nothing the owner could
// not reach itself. A superuser's table is rewritten in the migration's session: its code holds
// every right already.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kmxmgrs.h"
#include "mgr_int.h"

namespace kmx::mgr {
namespace {

constexpr size_t kPairsPerInsert = 200;
// The work table of the (old, new) pairs in the session that rewrites the rows: temporary, so
// the owner's session needs no right on the extender's tables, and gone at the commit.
constexpr const char* kPairs = "pg_temp.kmxmigratepairs";

// The states a trigger of the owner's can be in (pg_trigger.tgenabled) and the clause of
// ALTER TABLE that gives it back; a disabled trigger is left as it is.
struct TriggerState {
  char code;           // pg_trigger.tgenabled
  const char* enable;  // "ALTER TABLE t <enable> name"
};
const TriggerState kTriggerStates[] = {
    {'O', "ENABLE TRIGGER"},          // fires in the ordinary session mode
    {'R', "ENABLE REPLICA TRIGGER"},  // fires in replica mode only
    {'A', "ENABLE ALWAYS TRIGGER"},   // fires in every mode
};

// A name as a quoted identifier of the server.
std::string quotedName(const std::string& name) {
  std::string out = "\"";
  for (char ch : name) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return out + "\"";
}

bool upperCaseName(const std::string& s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '$' || ch == '#' ||
          ch == '@'))
      return false;
  return true;
}

}  // namespace

int32_t userTableOf(Db& db, const std::string& qualifier, const std::string& table, UserTable* out) {
  std::vector<Row> rows;
  const int32_t rc = db.query(
      "SELECT R.ROLNAME, CASE WHEN R.ROLSUPER THEN 'Y' ELSE 'N' END FROM pg_catalog.pg_class C, "
      "pg_catalog.pg_namespace N, pg_catalog.pg_roles R WHERE N.OID = C.RELNAMESPACE AND R.OID = C.RELOWNER "
      "AND "
      "N.NSPNAME = LOWER(?) AND C.RELNAME = LOWER(?)",
      {qualifier, table}, &rows);
  if (rc < 0) return rc;
  if (rows.empty() || !rows[0][0] || !rows[0][1]) return -204;
  out->owner = *rows[0][0];
  out->superuser = *rows[0][1] == "Y";
  return 0;
}

OwnerSession::~OwnerSession() {
  if (!dbc_) return;
  SQLTransact(admin_.env(), dbc_, SQL_ROLLBACK);
  SQLDisconnect(dbc_);
  SQLFreeConnect(dbc_);
}

int32_t OwnerSession::open(const UserTable& t, std::string* why) {
  if (t.superuser) return 0;
  // The layer logs in by the upper-case authorization id: a role of another spelling is not
  // reached by its name, and no other role may stand in for it.
  if (!upperCaseName(t.owner)) {
    *why = "its owner " + t.owner + " is no authorization id the migration can log in as";
    return -1;
  }
  std::string database;
  int32_t rc =
      admin_.value("SELECT CAST(current_database() AS VARCHAR(128)) FROM SYSKTX.SYSDUMMY1", {}, &database);
  if (rc != 0) {
    *why = "the current database could not be read";
    return rc < 0 ? rc : -1;
  }
  if (SQLAllocConnect(admin_.env(), &dbc_) != SQL_SUCCESS) {
    dbc_ = 0;
    *why = "no connection handle for the session of its owner " + t.owner;
    return -1;
  }
  SQLSetConnectOption(dbc_, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
  SQLSetConnectOption(dbc_, SQL_LOCK_TIMEOUT, 60);
  std::string dsn = database, uid = t.owner, auth;
  SQLRETURN r = SQLConnect(dbc_, reinterpret_cast<SQLCHAR*>(dsn.data()), SQL_NTS,
                           reinterpret_cast<SQLCHAR*>(uid.data()), SQL_NTS,
                           reinterpret_cast<SQLCHAR*>(auth.data()), SQL_NTS);
  if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) {
    cliPrintError(admin_.env(), dbc_, 0, &admin_.log());
    SQLFreeConnect(dbc_);
    dbc_ = 0;
    *why = "a session of its owner " + t.owner + " could not be opened";
    return -1;
  }
  owner_ = std::make_unique<Db>(admin_.env(), dbc_, admin_.log());
  // The session is the owner's, no superuser's, on this database; its own settings (the owner's
  // search path) play no part in the statements the migration runs in it, and a row-level
  // security policy that would hide rows from the rewrite fails it instead.
  std::vector<Row> who;
  rc = owner_->query(
      "SELECT pg_catalog.current_setting('session_authorization'), "
      "pg_catalog.current_setting('is_superuser'), "
      "CAST(pg_catalog.current_database() AS VARCHAR(128)), pg_catalog.set_config('search_path', 'sysktx', "
      "false), pg_catalog.set_config('row_security', 'off', false) FROM SYSKTX.SYSDUMMY1",
      {}, &who);
  if (rc < 0 || who.empty() || who[0].size() < 3 || who[0][0] != Value(t.owner) ||
      who[0][1] != Value("off") || who[0][2] != Value(database)) {
    *why = "the session opened for its owner " + t.owner + " is not that owner's";
    return -1;
  }
  owner_->commit();
  return 0;
}

int32_t rewriteHandles(Db& db, const Kind& k, const std::string& qualifier, const std::string& table,
                       const HandlePairs& pairs, std::string* why) {
  const std::string full = qualifier + "." + table;
  Log& log = db.log();
  // A format change is no change the owner's triggers should see (and a trigger must not turn
  // the rewrite of a row away): every trigger of the table but the server's internal ones, the
  // extender's included, is disabled for the unit of work and given back its state before it
  // ends; a failure rolls both back.
  std::vector<Row> rows;
  int32_t rc = db.query(
      "SELECT T.TGNAME, CAST(T.TGENABLED AS VARCHAR(1)) FROM pg_catalog.pg_trigger T, pg_catalog.pg_class C, "
      "pg_catalog.pg_namespace N WHERE C.OID = T.TGRELID AND N.OID = C.RELNAMESPACE AND N.NSPNAME = LOWER(?) "
      "AND "
      "C.RELNAME = LOWER(?) AND NOT T.TGISINTERNAL AND T.TGENABLED <> 'D' ORDER BY T.TGNAME",
      {qualifier, table}, &rows);
  if (rc < 0) return *why = "reading the triggers of " + full + " failed", rc;
  std::vector<std::pair<std::string, const TriggerState*>> triggers;
  for (const Row& r : rows) {
    if (!r[0] || !r[1] || r[1]->empty()) continue;
    const TriggerState* state = nullptr;
    for (const TriggerState& s : kTriggerStates)
      if (s.code == (*r[1])[0]) state = &s;
    if (!state) {
      *why = "trigger " + *r[0] + " of " + full + " is in the unknown state " + *r[1];
      return -1;
    }
    triggers.emplace_back(*r[0], state);
  }
  if (!triggers.empty()) {
    rc = db.exec("ALTER TABLE " + full + " DISABLE TRIGGER USER");
    log.printf("dbmgr2: disable the triggers on user table: %zu, rc=%d\n", triggers.size(), rc);
    if (rc < 0) return *why = "disabling the triggers of " + full + " failed", rc;
  }
  size_t count = 0;
  for (const auto& [column, list] : pairs) count += list.size();
  if (count > 0) {
    db.exec(std::string("DROP TABLE IF EXISTS ") + kPairs);
    rc = db.exec(
        std::string("CREATE TEMPORARY TABLE ") + kPairs +
        " (USERCOLUMN VARCHAR(18) NOT NULL, OLDHANDLE VARCHAR(254) NOT NULL, NEWHANDLE VARCHAR(254) NOT "
        "NULL) ON COMMIT DROP");
    if (rc < 0) return *why = "making the work table of " + full + " failed", rc;
    std::vector<Value> pending;
    auto flush = [&]() -> int32_t {
      if (pending.empty()) return 0;
      std::string sql = std::string("INSERT INTO ") + kPairs + " (USERCOLUMN, OLDHANDLE, NEWHANDLE) VALUES ";
      for (size_t i = 0; i < pending.size() / 3; ++i) sql += (i ? ", " : "") + std::string("(?, ?, ?)");
      const int32_t r = db.exec(sql, pending);
      pending.clear();
      return r;
    };
    for (const auto& [column, list] : pairs) {
      for (const auto& [old, fresh] : list) {
        pending.insert(pending.end(), {column, old, fresh});
        if (pending.size() >= kPairsPerInsert * 3 && (rc = flush()) < 0) break;
      }
      if (rc < 0) break;
    }
    if (rc >= 0) rc = flush();
    if (rc < 0) return *why = "filling the work table of " + full + " failed", rc;
    // Planned by the rows it holds (the update joins it by expressions no index serves).
    db.exec(std::string("ANALYZE ") + kPairs);
  }
  for (const auto& [column, list] : pairs) {
    if (list.empty()) continue;
    if (!ordinaryName(column)) return *why = "column name " + column + " is not an ordinary identifier", -1;
    // The enabled table's own rows: those of an inheritance child are not the enabled table's.
    // A join, not a subquery per row: the texts compare blank-padded, which no index serves.
    const std::string join = std::string(" FROM ") + kPairs +
                             " K WHERE K.USERCOLUMN = ? AND K.OLDHANDLE = CAST(U." + column +
                             " AS VARCHAR(250))";
    rc = db.exec(
        "UPDATE ONLY " + full + " U SET " + column + " = CAST(K.NEWHANDLE AS TAVOSYS." + k.type + ")" + join,
        {column});
    log.printf("dbmgr3: update rows of %s.%s with the new handles, rc=%d\n", full.c_str(), column.c_str(),
               rc);
    if (rc < 0)
      return *why = "step update row in user table with the new handle failed in program dbmgr3", rc;
    // The owner's code (a rule) may have turned the update into something else: a row that
    // still holds an old handle fails the rewrite.
    std::string left;
    rc = db.value("SELECT CAST(COUNT(*) AS VARCHAR(12)) FROM ONLY " + full + " U, " + kPairs +
                      " K WHERE K.USERCOLUMN = ? AND K.OLDHANDLE = CAST(U." + column + " AS VARCHAR(250))",
                  {column}, &left);
    if (rc < 0) return *why = "reading the rewritten rows of " + full + " failed", rc;
    if (left != "0") {
      *why = left + " rows of " + full + "." + column + " kept their old handles";
      log.printf("dbmgr3: %s\n", why->c_str());
      return -1;
    }
  }
  for (const auto& [name, state] : triggers) {
    rc = db.exec("ALTER TABLE " + full + " " + state->enable + " " + quotedName(name));
    if (rc < 0) return *why = "giving back the state of trigger " + name + " of " + full + " failed", rc;
  }
  return 0;
}

}  // namespace kmx::mgr
