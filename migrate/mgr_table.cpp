// mgr_table.cpp: the per-table migration (dbmgr2) and the per-column row migration (dbmgr3).
// Each user table is migrated in one unit of work: its old triggers dropped, its new base and
// attribute tables made and filled, its handles converted, its column list and catalog entry
// switched, its old tables dropped and its triggers made anew, all committed together. The
// (old, new) handle pairs are committed with it and kept until its feature catalogs are
// re-keyed.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kmxbenbl.h"
#include "kmxbudf.h"
#include "kmxmgrs.h"
#include "mgr_int.h"

namespace kmx::mgr {
namespace {

constexpr const char* kTable = "dbmgr2";
constexpr const char* kRows = "dbmgr3";
constexpr size_t kPairsPerInsert = 200;

const char* const kBaseLayout =
    "(PK INTEGER, IDENTITY CHAR(33) NOT NULL, VALIDFLAG CHAR NOT NULL, BID CHAR(18) NOT NULL DEFAULT "
    "'CONTENT', "
    "IMPORTER CHAR(8), IMPORTTIME TIMESTAMP, UPDATOR CHAR(8), UPDATETIME TIMESTAMP, REMARKS LONG VARCHAR, "
    "SIZE "
    "INTEGER, STORAGETYPE CHAR, FILENAME LONG VARCHAR, CONTENT BLOB(2 G) NOT LOGGED, LASTBLOBSEG INTEGER, "
    "PRIMARY KEY (IDENTITY, BID))";
const char* const kBaseCopied =
    "VALIDFLAG, IMPORTER, IMPORTTIME, UPDATOR, UPDATETIME, REMARKS, SIZE, STORAGETYPE, FILENAME, CONTENT, "
    "LASTBLOBSEG";

// VALIDFLAG before BID, as the enable procedures make attribute tables: the column triggers
// copy rows between a table's attribute table and the import table by position.
std::string attrLayout(const Kind& k) {
  return std::string(
             "(PK INTEGER, IDENTITY CHAR(33) NOT NULL, VALIDFLAG CHAR NOT NULL, BID CHAR(18) NOT NULL "
             "DEFAULT 'CONTENT', ") +
         k.attrs + ", PRIMARY KEY (IDENTITY, BID))";
}

std::string inSpace(const std::string& space) {
  return " IN " + space + " INDEX IN " + space + " LONG IN " + space;
}

// "O.A, O.B" of "A, B".
std::string prefixed(const std::string& list, const char* prefix) {
  std::string out, word;
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || list[i] == ',') {
      size_t b = word.find_first_not_of(' ');
      if (b != std::string::npos) out += (out.empty() ? "" : ", ") + std::string(prefix) + word.substr(b);
      word.clear();
    } else {
      word += list[i];
    }
  }
  return out;
}

std::string trimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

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

struct Table {
  std::string extender, qualifier, name, oldBase, oldAttr;  // old names without "TAVOSYS."
  std::string full() const { return qualifier + "." + name; }
};

// The kind's import tables, where missing, each made and committed by a statement of its own
// (autocommit), before any table's unit of work: they are unlogged, and a unit of work that made
// an unlogged table and is then rolled back (a failed table, or the session's end when the
// calling process is killed) has the server remove the table's init fork before its abort
// record is written, which a crash right after leaves the server's crash recovery unable to
// finish. A statement that commits by itself leaves no such unit of work open.
int32_t makeImportTables(Db& db, const Kind& k, Step& step) {
  Log& log = db.log();
  const std::string base = std::string(k.type) + "BASEIMPORT";
  const std::string attr = std::string(k.type) + "ATTRIMPORT";
  if (!tableSpace(db, "TAVOSYS", base).empty() && !tableSpace(db, "TAVOSYS", attr).empty()) return 0;
  step("determine tablespace for import tables");
  std::string space;
  int32_t rc =
      db.value("SELECT TABLESPACE FROM TAVOSYS.EXTENDERINFO WHERE EXTENDERNAME = ?", {k.type}, &space);
  if (rc < 0) return step.failed(), rc;
  space = cutAtBlank(space);
  if (rc == 100 || space.empty() || !ordinaryName(space)) space = "USERSPACE1";
  if ((rc = db.commit()) < 0) return step.failed(), rc;
  step("turn on autocommit for import tables");
  if (SQLSetConnectOption(db.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON) != SQL_SUCCESS)
    return step.failed(), -1;
  const std::pair<std::string, std::string> tables[] = {{base, kBaseLayout}, {attr, attrLayout(k)}};
  for (const auto& [name, layout] : tables) {
    if (!tableSpace(db, "TAVOSYS", name).empty()) continue;
    step("create " + name + " table");
    rc = db.exec("CREATE TABLE TAVOSYS." + name + " " + layout + inSpace(space));
    log.printf("%s: %s: TAVOSYS.%s. rc=%d\n", kTable, step.name.c_str(), name.c_str(), rc);
    if (rc < 0) break;
  }
  const std::string made = step.name;
  step("turn off autocommit after import tables");
  if (SQLSetConnectOption(db.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF) != SQL_SUCCESS)
    return step.failed(), -1;
  if (rc < 0) {
    step(made);
    return step.failed(), rc;
  }
  return 0;
}

class TableMigration {
 public:
  TableMigration(Db& db, const std::string& database, const Kind& k, const Table& t, std::string* message)
      : db_(db), log_(db.log()), database_(database), k_(k), t_(t), step_{kTable, db.log(), "", message} {}

  int32_t run() {
    const bool sample = t_.name.find("VEXOTEMP") != std::string::npos;
    if (!sample) {
      step_("lock user table");
      if (int32_t rc = db_.exec("LOCK TABLE " + t_.full() + " IN EXCLUSIVE MODE"); rc < 0) return fail(rc);
    }
    step_("Drop triggers on user table");
    char msg[1025] = {0};
    int32_t code = 0;
    int16_t trc = DBDropTriggers(db_.env(), db_.dbc(), k_.type, t_.qualifier.c_str(), t_.name.c_str(), &code,
                                 msg, 1001);
    log_.printf("%s: %s, rc=%d\n", kTable, step_.name.c_str(), trc);
    if (trc < 0) {
      log_.printf("%s: %s FAILED!  errorMsgText=%s.\n", kTable, step_.name.c_str(), msg);
      return trc;
    }
    if (!sample) {
      if (int32_t rc = disableOwnersTriggers(); rc < 0) return fail(rc);
    }
    step_("retrieve tablespace for TAVOSYS.xxxBase...");
    const std::string baseSpace = tableSpace(db_, "TAVOSYS", t_.oldBase);
    step_("retrieve tablespace for TAVOSYS.xxxAttr...");
    const std::string attrSpace = tableSpace(db_, "TAVOSYS", t_.oldAttr);
    if (baseSpace.empty() || attrSpace.empty()) return fail(-204);
    if (int32_t rc = makeNewTables(baseSpace, attrSpace); rc != 0) return rc;

    step_("retrieve column name for specfied user table");
    std::vector<Row> cols;
    int32_t rc = db_.query(std::string("SELECT USERCOLUMN FROM TAVOSYS.") + k_.type +
                               "COLUMNS WHERE TQUALIFIER = ? AND TNAME = ? ORDER BY USERCOLUMN",
                           {t_.qualifier, t_.name}, &cols);
    if (rc < 0) return fail(rc);
    std::vector<std::string> columns;
    for (const Row& r : cols) {
      if (!r[0]) continue;
      const std::string c = trimRight(*r[0]);
      if (!ordinaryName(c)) {
        step_.message->assign("column name " + c + " of table " + t_.full() +
                              " is not an ordinary identifier");
        log_.printf("%s: %s\n", kTable, step_.message->c_str());
        return -1;
      }
      columns.push_back(c);
    }
    for (const std::string& c : columns) {
      log_.printf("dbmgr2: calling dbmgr3 for colname=%s. basenew= TAVOSYS.%s. attrnew= TAVOSYS.%s.\n",
                  c.c_str(), newBase_.c_str(), newAttr_.c_str());
      if (sample) continue;
      rc = migrateColumn(c);
      log_.printf("dbmgr2: return from dbmgr3 rc=%d\n", rc);
      if (rc != 0) return rc;
      log_.printf("%s: Finished processing column: %s.\n", kTable, c.c_str());
    }
    if (rc = restoreOwnersTriggers(); rc < 0) return fail(rc);
    step_("update tavosys.xxxcolumns with new attr and base names");
    rc = db_.exec(
        std::string("UPDATE TAVOSYS.") + k_.type +
            "COLUMNS SET BASEMETATABLENAME = ?, ATTRMETATABLENAME = ? WHERE TQUALIFIER = ? AND TNAME = ?",
        {"TAVOSYS." + newBase_, "TAVOSYS." + newAttr_, t_.qualifier, t_.name});
    log_.printf("%s: %s, rc=%d\n", kTable, step_.name.c_str(), rc);
    if (rc < 0) return fail(rc);
    step_("update tavosys.metatablenames with new attr and base names");
    rc = db_.exec(
        "UPDATE TAVOSYS.METATABLENAMES SET BASEMETATABLENAME = ?, ATTRMETATABLENAME = ? WHERE TQUALIFIER = ? "
        "AND "
        "TNAME = ? AND EXTENDERNAME = ?",
        {"TAVOSYS." + newBase_, "TAVOSYS." + newAttr_, t_.qualifier, t_.name, t_.extender});
    log_.printf("%s: %s, rc=%d\n", kTable, step_.name.c_str(), rc);
    if (rc < 0) return fail(rc);
    step_("drop tavosys.ezpxxx");
    if (rc = db_.exec("DROP TABLE TAVOSYS." + t_.oldAttr); rc < 0) return fail(rc);
    step_("drop tavosys.ezpbxxx");
    if (rc = db_.exec("DROP TABLE TAVOSYS." + t_.oldBase); rc < 0) return fail(rc);
    const std::string schema = sample ? "tavosys" : t_.qualifier;
    for (const std::string& c : columns) {
      step_("Create triggers on user table");
      code = 0;
      msg[0] = '\0';
      trc =
          DBCreateTriggers(db_.env(), db_.dbc(), database_.c_str(), k_.type, schema.c_str(), t_.name.c_str(),
                           c.c_str(), newBase_.c_str(), newAttr_.c_str(), &code, msg, 1001);
      log_.printf("%s: %s, with qualifier=.%s. rc=%d\n", kTable, step_.name.c_str(), schema.c_str(), trc);
      if (trc < 0) {
        log_.printf("%s: %s FAILED!  errorMsgText=%s.\n", kTable, step_.name.c_str(), msg);
        step_.message->assign("step " + step_.name + " failed in program " + kTable);
        return trc;
      }
    }
    log_.printf("%s: Finished creating all triggers for table: %s.\n", kTable, t_.name.c_str());
    step_("commiting changes to database");
    if (rc = db_.commit(); rc < 0) return fail(rc);
    return 0;
  }

 private:
  int32_t fail(int32_t rc) {
    step_.failed();
    return rc;
  }

  // The migration rewrites the user table's rows as the administrator who called it, so a
  // trigger the table's owner put on it would run with the administrator's rights. A format
  // migration is no change the owner's triggers should see: they are disabled for the unit of
  // work (the extender's own were dropped before) and each is given back its state before the
  // commit; a failure or a crash rolls both back.
  int32_t disableOwnersTriggers() {
    step_("disable the owner's triggers on user table");
    std::vector<Row> rows;
    int32_t rc = db_.query(
        "SELECT T.TGNAME, CAST(T.TGENABLED AS VARCHAR(1)) FROM pg_trigger T, pg_class C, pg_namespace N "
        "WHERE "
        "C.OID = T.TGRELID AND N.OID = C.RELNAMESPACE AND N.NSPNAME = LOWER(?) AND C.RELNAME = LOWER(?) AND "
        "NOT T.TGISINTERNAL AND T.TGENABLED <> 'D' ORDER BY T.TGNAME",
        {t_.qualifier, t_.name}, &rows);
    if (rc < 0) return rc;
    for (const Row& r : rows)
      if (r[0] && r[1] && !r[1]->empty()) ownersTriggers_.emplace_back(*r[0], (*r[1])[0]);
    if (ownersTriggers_.empty()) return 0;
    rc = db_.exec("ALTER TABLE " + t_.full() + " DISABLE TRIGGER USER");
    log_.printf("%s: %s: %zu, rc=%d\n", kTable, step_.name.c_str(), ownersTriggers_.size(), rc);
    return rc < 0 ? rc : 0;
  }

  int32_t restoreOwnersTriggers() {
    step_("restore the owner's triggers on user table");
    for (const auto& [name, code] : ownersTriggers_) {
      const TriggerState* state = nullptr;
      for (const TriggerState& s : kTriggerStates)
        if (s.code == code) state = &s;
      if (!state) {
        log_.printf("%s: trigger %s of %s is in the unknown state %c\n", kTable, name.c_str(),
                    t_.full().c_str(), code);
        return -1;
      }
      const int32_t rc = db_.exec("ALTER TABLE " + t_.full() + " " + state->enable + " " + quotedName(name));
      if (rc < 0) return rc;
    }
    return 0;
  }

  // The two new names share a suffix of the time in seconds; a suffix another table already
  // has is passed for the next second's.
  int32_t makeNewTables(const std::string& baseSpace, const std::string& attrSpace) {
    const long now = static_cast<long>(std::time(nullptr));
    for (int i = 0; i < 100; ++i) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "%8lX", static_cast<unsigned long>(now + i) & 0xFFFFFFFFul);
      newBase_ = std::string(k_.type) + "B" + suffix;
      newAttr_ = std::string(k_.type) + "A" + suffix;
      step_("create new base table");
      int32_t rc = db_.exec("CREATE TABLE TAVOSYS." + newBase_ + " " + kBaseLayout + inSpace(baseSpace));
      log_.printf("%s: %s: TAVOSYS.%s. rc=%d\n", kTable, step_.name.c_str(), newBase_.c_str(), rc);
      if (rc == -601) continue;
      if (rc < 0) return fail(rc);
      step_("create new attribute table");
      rc = db_.exec("CREATE TABLE TAVOSYS." + newAttr_ + " " + attrLayout(k_) + inSpace(attrSpace));
      if (rc == -601) {
        db_.exec("DROP TABLE TAVOSYS." + newBase_);
        continue;
      }
      if (rc < 0) return fail(rc);
      return 0;
    }
    return fail(-601);
  }

  // Writes the pending pairs into the work table, many rows a statement.
  int32_t record(std::vector<Value>* pending) {
    if (pending->empty()) return 0;
    std::string sql =
        "INSERT INTO TAVOSYS.MIGRATEKEYS (TQUALIFIER, TNAME, USERCOLUMN, OLDHANDLE, NEWHANDLE, IDENTITY, PK) "
        "VALUES ";
    for (size_t i = 0; i < pending->size() / 7; ++i)
      sql += (i ? ", " : "") + std::string("(?, ?, ?, ?, ?, ?, INTEGER(?))");
    const int32_t rc = db_.exec(sql, *pending);
    pending->clear();
    return rc;
  }

  // dbmgr3: the column's handles converted, their metadata rows moved into the new tables and
  // the user table updated, set by set.
  int32_t migrateColumn(const std::string& column) {
    log_.printf("\n dbmgr3 entered \n");
    Step step{kRows, log_, "", step_.message};
    step("get image handle from user table into variable");
    const std::string col = column;
    std::vector<Row> rows;
    int32_t rc = db_.query(
        "SELECT CAST(" + col + " AS VARCHAR(250)), TAVOSYS.PARTITIONHASH(SYSKTX.PARTITION(" + col +
            "), SYSKTX.NODENUMBER(" + col + ")) FROM " + t_.full() + " WHERE " + col + " IS NOT NULL",
        {}, &rows);
    if (rc < 0) {
      step.failed();
      return rc;
    }
    if (rows.empty()) {
      log_.printf("%s: %s no more rows in user table\n", kRows, step.name.c_str());
      log_.printf("%s: completed sucessfully\n", kRows);
      return 0;
    }
    std::set<std::string> seen;
    std::vector<Value> pending;  // the (old, new) pairs not yet written, seven values each
    const std::string keyCond = "K.TQUALIFIER = ? AND K.TNAME = ? AND K.USERCOLUMN = ?";
    const std::vector<Value> keyArgs = {t_.qualifier, t_.name, column};
    for (const Row& r : rows) {
      if (!r[0] || !r[1]) continue;
      const std::string& old = *r[0];
      if (!seen.insert(old).second) continue;
      step("retrieve identity field: call BuildVersion5Handle");
      char handle[199] = {0};
      char identity[34] = {0};
      if (BuildVersion5Handle(old.c_str(), ("TAVOSYS." + newBase_).c_str(), handle, identity) != 0) {
        step.failed();
        log_.printf("%s: failed\n", kRows);
        return -10005;
      }
      while (identities_.count(identity)) {
        // Two old handles of one second that kept the same first six characters of their
        // unique part: the second gets a renewed one.
        const std::string was = identity;
        FixRandom(reinterpret_cast<unsigned char*>(identity), reinterpret_cast<unsigned char*>(handle));
        log_.printf("%s: identity %s renewed as %s\n", kRows, was.c_str(), identity);
      }
      identities_.insert(identity);
      const std::string tail = *r[1];
      const std::string pk = trimRight(tail.size() > 10 ? tail.substr(10) : "");
      const std::string fresh = std::string(handle, 177) + ":" + tail;
      pending.insert(pending.end(), {t_.qualifier, t_.name, column, old, fresh, std::string(identity), pk});
      if (pending.size() >= kPairsPerInsert * 7 && (rc = record(&pending)) < 0) return step.failed(), rc;
    }
    step("record the new handle");
    if ((rc = record(&pending)) < 0) return step.failed(), rc;
    // The joins below read the work table, just filled, by expressions no index serves: the
    // server plans them by the table's statistics, which a table made or emptied since the last
    // analysis does not have (planned as empty, the join reads the old table once per pair).
    step("analyze tavosys.migratekeys");
    rc = db_.exec("ANALYZE TAVOSYS.MIGRATEKEYS");
    log_.printf("%s: %s, rc=%d\n", kRows, step.name.c_str(), rc);
    step("insert identity field in base table");
    rc = db_.exec("INSERT INTO TAVOSYS." + newBase_ + " (PK, IDENTITY, BID, " + kBaseCopied +
                      ") SELECT K.PK, K.IDENTITY, 'ZEP', " + prefixed(kBaseCopied, "O.") +
                      " FROM TAVOSYS.MIGRATEKEYS K, TAVOSYS." + t_.oldBase + " O WHERE " + keyCond +
                      " AND RTRIM(CAST(O.HANDLE AS VARCHAR(250))) = RTRIM(K.OLDHANDLE)",
                  keyArgs);
    if (rc < 0) return step.failed(), rc;
    rc = db_.exec(
        "INSERT INTO TAVOSYS." + newBase_ +
            " (PK, IDENTITY, VALIDFLAG, BID) SELECT K.PK, K.IDENTITY, 'N', 'ZEP' FROM TAVOSYS.MIGRATEKEYS "
            "K WHERE " +
            keyCond + " AND NOT EXISTS (SELECT 1 FROM TAVOSYS." + newBase_ +
            " N WHERE N.IDENTITY = K.IDENTITY AND N.BID = 'ZEP')",
        keyArgs);
    if (rc < 0) return step.failed(), rc;
    step("insert identity field in attribute table");
    rc = db_.exec("INSERT INTO TAVOSYS." + newAttr_ + " (PK, IDENTITY, BID, " + k_.copied +
                      ") SELECT K.PK, K.IDENTITY, 'ZEP', " + prefixed(k_.copied, "O.") +
                      " FROM TAVOSYS.MIGRATEKEYS K, TAVOSYS." + t_.oldAttr + " O WHERE " + keyCond +
                      " AND RTRIM(CAST(O.HANDLE AS VARCHAR(250))) = RTRIM(K.OLDHANDLE)",
                  keyArgs);
    if (rc < 0) return step.failed(), rc;
    rc = db_.exec("INSERT INTO TAVOSYS." + newAttr_ +
                      " (PK, IDENTITY, BID, VALIDFLAG) SELECT K.PK, K.IDENTITY, 'ZEP', 'N' FROM "
                      "TAVOSYS.MIGRATEKEYS K WHERE " +
                      keyCond + " AND NOT EXISTS (SELECT 1 FROM TAVOSYS." + newAttr_ +
                      " N WHERE N.IDENTITY = K.IDENTITY AND N.BID = 'ZEP')",
                  keyArgs);
    if (rc < 0) return step.failed(), rc;
    step("update row in user table with the new handle");
    // A join, not a subquery per row: the layer compares these texts blank-padded, which no
    // index serves, so a subquery would read the work table once for every row.
    rc = db_.exec("UPDATE " + t_.full() + " U SET " + col + " = CAST(K.NEWHANDLE AS TAVOSYS." + k_.type +
                      ") FROM TAVOSYS.MIGRATEKEYS K WHERE " + keyCond + " AND K.OLDHANDLE = CAST(U." + col +
                      " AS VARCHAR(250))",
                  keyArgs);
    if (rc < 0) return step.failed(), rc;
    log_.printf("%s: completed sucessfully\n", kRows);
    return 0;
  }

  Db& db_;
  Log& log_;
  const std::string& database_;
  const Kind& k_;
  const Table& t_;
  Step step_;
  std::string newBase_, newAttr_;
  std::set<std::string> identities_;
  std::vector<std::pair<std::string, char>> ownersTriggers_;  // name, pg_trigger.tgenabled
};

}  // namespace

int32_t migrateKind(Db& db, const std::string& database, const Kind& k, const std::string& tableQuery,
                    std::vector<std::string>* skipped, std::string* message) {
  Log& log = db.log();
  log.printf("dbmgr2 entered\n");
  Step step{kTable, log, "", message};
  step("retrieve table name from tavosys.metatabletemp");
  std::vector<Row> rows;
  int32_t rc = db.query(tableQuery, {}, &rows);
  log.printf("%s: %s, rc=%d\n", kTable, step.name.c_str(), rc);
  if (rc < 0) return step.failed(), rc;
  if (rows.empty()) log.printf("%s: %s no data in column\n", kTable, step.name.c_str());
  for (const Row& r : rows) {
    Table t;
    t.extender = trimRight(r[0].value_or(""));
    t.qualifier = cutAtBlank(r[1].value_or(""));
    t.name = trimRight(r[2].value_or(""));
    const std::string full = t.qualifier + "." + t.name;
    // The extender letters decide the kind a table belongs to.
    if (k.number == 1 ? t.extender.find('U') == std::string::npos
                      : t.extender.find(k.number == 2 ? 'M' : 'V') == std::string::npos)
      continue;
    if (!ordinaryName(t.qualifier) || !ordinaryName(t.name)) {
      log.printf("%s: table name %s is not an ordinary identifier; table not migrated\n", kTable,
                 full.c_str());
      skipped->push_back(full);
      continue;
    }
    std::vector<Row> names;
    rc = db.query(
        "SELECT BASEMETATABLENAME, ATTRMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE EXTENDERNAME = ? AND "
        "TQUALIFIER = ? AND TNAME = ?",
        {t.extender, t.qualifier, t.name}, &names);
    if (rc < 0) return step.failed(), rc;
    if (names.empty()) continue;  // no longer enabled
    auto local = [](const Value& v) {
      const std::string s = trimRight(v.value_or(""));
      return s.compare(0, 8, "TAVOSYS.") == 0 ? s.substr(8) : std::string();
    };
    t.oldBase = local(names[0][0]);
    t.oldAttr = local(names[0][1]);
    if (!ordinaryName(t.oldBase) || !ordinaryName(t.oldAttr)) {
      log.printf("%s: metadata table names of %s are not ordinary identifiers; table not migrated\n", kTable,
                 full.c_str());
      skipped->push_back(full);
      continue;
    }
    const int old = hasColumn(db, "TAVOSYS", t.oldBase, "HANDLE");
    if (old < -1) return step.failed(), old;
    if (old == 0) continue;  // migrated by an earlier run
    if (old == -1 || hasColumn(db, "TAVOSYS", t.oldAttr, "HANDLE") != 1) {
      log.printf("%s: %s no data in column\n", kTable, "retrieve tablespace for TAVOSYS.xxxBase...");
      log.printf("%s: metadata tables of %s are missing; table not migrated\n", kTable, full.c_str());
      skipped->push_back(full);
      continue;
    }
    if (rc = makeImportTables(db, k, step); rc != 0) {
      db.rollback();
      log.printf("%s: failed\n", kTable);
      return rc;
    }
    std::string tableMessage;
    TableMigration m(db, database, k, t, &tableMessage);
    rc = m.run();
    if (rc != 0) {
      db.rollback();
      log.printf("%s: failed\n", kTable);
      if (message) *message = tableMessage;
      return rc;
    }
    if (rekeyPending(db, database, log) != 0)
      log.printf("%s: re-keying the catalogs of %s failed\n", kTable, full.c_str());
  }
  log.printf("%s: completed sucessfully\n", kTable);
  return 0;
}

}  // namespace kmx::mgr

extern "C" KMX_API int16_t dbmgr2(SQLHENV env, SQLHDBC dbc, const char* tableQuery, const char* database,
                                  const char* /*extender*/, const char* type, void* log) {
  using namespace kmx::mgr;
  Log own;
  Log* l = static_cast<Log*>(log);
  if (!l) {
    if (!own.open(false, nullptr)) return -1;
    l = &own;
  }
  Db db(env, dbc, *l);
  for (const Kind& k : kinds()) {
    if (type && std::strcmp(type, k.type) == 0) {
      std::vector<std::string> skipped;
      std::string message;
      const int32_t rc =
          migrateKind(db, database ? database : "", k, tableQuery ? tableQuery : "", &skipped, &message);
      return static_cast<int16_t>(rc != 0 ? rc : (skipped.empty() ? 0 : 1));
    }
  }
  return -1;
}
