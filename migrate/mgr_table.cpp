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

// The extender's triggers of a table made anew: the old ones (those its trigger list names)
// dropped, then for each enabled column, by the column list, those of its metadata tables.
int32_t remakeTriggers(Db& db, const std::string& database, const Kind& k, const std::string& qualifier,
                       const std::string& table, const std::string& schema, std::string* message) {
  Log& log = db.log();
  Step step{kTable, log, "", message};
  // The trigger DDL locks the user table: a wait for another session's lock of it that times out
  // names the table and the session.
  const Db::On on(db, qualifier + "." + table);
  step("Drop triggers on user table");
  char msg[1025] = {0};
  int32_t code = 0;
  int16_t trc =
      DBDropTriggers(db.env(), db.dbc(), k.type, qualifier.c_str(), table.c_str(), &code, msg, 1001);
  log.printf("%s: %s, rc=%d\n", kTable, step.name.c_str(), trc);
  if (trc < 0) {
    log.printf("%s: %s FAILED!  errorMsgText=%s.\n", kTable, step.name.c_str(), msg);
    if (code == -911) {
      db.noteLockWait();
      step.failed(db);
    }
    return trc;
  }
  step("retrieve column name for specfied user table");
  std::vector<Row> cols;
  int32_t rc = db.query(std::string("SELECT USERCOLUMN, BASEMETATABLENAME, ATTRMETATABLENAME FROM TAVOSYS.") +
                            k.type + "COLUMNS WHERE TQUALIFIER = ? AND TNAME = ? ORDER BY USERCOLUMN",
                        {qualifier, table}, &cols);
  if (rc < 0) return step.failed(), rc;
  auto local = [](const Value& v) {
    const std::string s = trimRight(v.value_or(""));
    return s.compare(0, 8, "TAVOSYS.") == 0 ? s.substr(8) : std::string();
  };
  for (const Row& r : cols) {
    const std::string c = trimRight(r[0].value_or("")), base = local(r[1]), attr = local(r[2]);
    if (!ordinaryName(c) || !ordinaryName(base) || !ordinaryName(attr)) {
      if (message)
        *message = "the column list of " + qualifier + "." + table + " names no ordinary identifiers";
      log.printf("%s: %s\n", kTable, message ? message->c_str() : "");
      return -1;
    }
    step("Create triggers on user table");
    code = 0;
    msg[0] = '\0';
    trc = DBCreateTriggers(db.env(), db.dbc(), database.c_str(), k.type, schema.c_str(), table.c_str(),
                           c.c_str(), base.c_str(), attr.c_str(), &code, msg, 1001);
    log.printf("%s: %s, with qualifier=.%s. rc=%d\n", kTable, step.name.c_str(), schema.c_str(), trc);
    if (trc < 0) {
      log.printf("%s: %s FAILED!  errorMsgText=%s.\n", kTable, step.name.c_str(), msg);
      if (code == -911) db.noteLockWait();
      step.failed(db);
      return trc;
    }
  }
  log.printf("%s: Finished creating all triggers for table: %s.\n", kTable, table.c_str());
  return 0;
}

class TableMigration {
 public:
  TableMigration(Db& db, const std::string& database, const Kind& k, const Table& t, std::string* message)
      : db_(db), log_(db.log()), database_(database), k_(k), t_(t), step_{kTable, db.log(), "", message} {}

  int32_t run() {
    const bool sample = t_.name.find("VEXOTEMP") != std::string::npos;
    // The rows are read and rewritten in a session of the table's owner (mgr_owner.cpp); the
    // extender's tables, lists and triggers in the migration's own. The sample table has no rows
    // to migrate.
    OwnerSession owner(db_);
    if (!sample) {
      step_("find the owner of user table");
      UserTable ut;
      if (int32_t rc = userTableOf(db_, t_.qualifier, t_.name, &ut); rc < 0) return fail(rc);
      // An owner the migration cannot log in as fails the table (nothing of it changed): the
      // next run, once the owner can log in (or the table has another owner), goes on from it.
      step_("open a session of the owner of user table");
      std::string why;
      if (owner.open(ut, &why) != 0) {
        log_.printf("%s: %s: %s\n", kTable, t_.full().c_str(), why.c_str());
        step_.message->assign("table " + t_.full() + ": " + why);
        return fail(-1);
      }
    }
    Db& user = owner.db();
    if (!sample) {
      // The owner's code and the owner's other sessions may hold the table: a wait for them
      // that times out names the table and the sessions.
      step_("lock user table");
      const Db::On on(user, t_.full());
      if (int32_t rc = user.exec("LOCK TABLE " + t_.full() + " IN EXCLUSIVE MODE"); rc < 0) {
        step_.failed(user);
        lockWait_ = user.lockWait();
        return rc;
      }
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
    HandlePairs pairs;
    for (const std::string& c : columns) {
      log_.printf("dbmgr2: calling dbmgr3 for colname=%s. basenew= TAVOSYS.%s. attrnew= TAVOSYS.%s.\n",
                  c.c_str(), newBase_.c_str(), newAttr_.c_str());
      if (sample) continue;
      rc = migrateColumn(c, user, &pairs[c]);
      log_.printf("dbmgr2: return from dbmgr3 rc=%d\n", rc);
      if (rc != 0) return rc;
      log_.printf("%s: Finished processing column: %s.\n", kTable, c.c_str());
    }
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
    if (rc = dropTable(t_.oldAttr); rc < 0) return fail(rc);
    step_("drop tavosys.ezpbxxx");
    if (rc = dropTable(t_.oldBase); rc < 0) return fail(rc);
    if (owner.own()) {
      // The table's rows are committed by the owner's session after this one commits: until
      // both have, and the triggers are made anew, a marker names the table, and a run that
      // ended in between finishes it (finishPendingTables).
      step_("mark the user table as pending");
      rc = db_.exec(
          "INSERT INTO TAVOSYS.MIGRATEKEYS (TQUALIFIER, TNAME, USERCOLUMN, OLDHANDLE, NEWHANDLE, IDENTITY) "
          "VALUES (?, ?, '*', ?, '', '')",
          {t_.qualifier, t_.name, std::string(k_.type)});
      if (rc < 0) return fail(rc);
    }
    if (!sample) {
      step_("update row in user table with the new handle");
      std::string why;
      rc = rewriteHandles(user, k_, t_.qualifier, t_.name, pairs, &why);
      if (rc != 0) {
        log_.printf("%s: %s FAILED! %s\n", kTable, step_.name.c_str(), why.c_str());
        step_.message->assign("table " + t_.full() + ": " + why);
        return rc < 0 ? rc : -1;
      }
    }
    if (owner.own()) {
      step_("commiting changes to database");
      if (rc = db_.commit(); rc < 0) return fail(rc);
      step_("commit the rows rewritten in the session of the table's owner");
      if (rc = user.commit(); rc < 0) return fail(rc);
    }
    const std::string schema = sample ? "tavosys" : t_.qualifier;
    if (rc = remakeTriggers(db_, database_, k_, t_.qualifier, t_.name, schema, step_.message); rc != 0) {
      lockWait_ = db_.lockWait();
      return rc;
    }
    if (owner.own()) {
      rc = db_.exec("DELETE FROM TAVOSYS.MIGRATEKEYS WHERE TQUALIFIER = ? AND TNAME = ? AND USERCOLUMN = '*'",
                    {t_.qualifier, t_.name});
      if (rc < 0) return fail(rc);
    }
    step_("commiting changes to database");
    if (rc = db_.commit(); rc < 0) return fail(rc);
    return 0;
  }

  // The table and the holders of the lock the failing statement waited for too long; else empty.
  const std::string& lockWait() const { return lockWait_; }

 private:
  int32_t fail(int32_t rc) {
    step_.failed(db_);
    lockWait_ = db_.lockWait();
    return rc;
  }

  // An old metadata table dropped; a wait for another session's lock of it that times out names
  // the table and that session.
  int32_t dropTable(const std::string& name) {
    const Db::On on(db_, "TAVOSYS." + name);
    return db_.exec("DROP TABLE TAVOSYS." + name);
  }

  // The two new names share a suffix of the time in seconds; a suffix another table already
  // has is passed for the next second's, also one that an enable of a table, started in the
  // same second, took meanwhile (the CREATE waits for that unit of work, then answers -601). A
  // failed CREATE undoes itself; the base table of a suffix whose attribute name is taken is
  // dropped before the next suffix.
  int32_t makeNewTables(const std::string& baseSpace, const std::string& attrSpace) {
    const long now = static_cast<long>(std::time(nullptr));
    int32_t rc = -601;
    for (int i = 0; i < 100; ++i) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "%8lX", static_cast<unsigned long>(now + i) & 0xFFFFFFFFul);
      newBase_ = std::string(k_.type) + "B" + suffix;
      newAttr_ = std::string(k_.type) + "A" + suffix;
      step_("create new base table");
      rc = db_.exec("CREATE TABLE TAVOSYS." + newBase_ + " " + kBaseLayout + inSpace(baseSpace));
      log_.printf("%s: %s: TAVOSYS.%s. rc=%d\n", kTable, step_.name.c_str(), newBase_.c_str(), rc);
      if (rc == -601) continue;
      if (rc < 0) return fail(rc);
      step_("create new attribute table");
      rc = db_.exec("CREATE TABLE TAVOSYS." + newAttr_ + " " + attrLayout(k_) + inSpace(attrSpace));
      if (rc == -601) {
        step_("drop new base table of a taken suffix");
        if (const int32_t dropped = db_.exec("DROP TABLE TAVOSYS." + newBase_); dropped < 0)
          return fail(dropped);
        continue;
      }
      if (rc < 0) return fail(rc);
      return 0;
    }
    return fail(rc);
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

  // dbmgr3: the column's handles, read in the session of the table's owner (user), converted
  // into *pairs, their metadata rows moved into the new tables set by set.
  int32_t migrateColumn(const std::string& column, Db& user,
                        std::vector<std::pair<std::string, std::string>>* pairs) {
    log_.printf("\n dbmgr3 entered \n");
    Step step{kRows, log_, "", step_.message};
    step("get image handle from user table into variable");
    const std::string col = column;
    std::vector<Row> rows;
    // The enabled table's own rows: an inheritance child's are not the enabled table's.
    int32_t rc =
        user.query("SELECT CAST(U." + col + " AS VARCHAR(250)), TAVOSYS.PARTITIONHASH(SYSKTX.PARTITION(" +
                       col + "), SYSKTX.NODENUMBER(U." + col + ")) FROM ONLY " + t_.full() + " U WHERE U." +
                       col + " IS NOT NULL",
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
      pairs->emplace_back(old, fresh);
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
  std::string lockWait_;
};

}  // namespace

int32_t finishPendingTables(Db& db, const std::string& database, Log& log, std::string* lockWait) {
  std::vector<Row> marks;
  int32_t rc = db.query(
      "SELECT TQUALIFIER, TNAME, OLDHANDLE FROM TAVOSYS.MIGRATEKEYS WHERE USERCOLUMN = '*' ORDER BY "
      "TQUALIFIER, "
      "TNAME",
      {}, &marks);
  if (rc < 0) return rc;
  for (const Row& m : marks) {
    const std::string q = trimRight(m[0].value_or("")), n = trimRight(m[1].value_or("")),
                      type = trimRight(m[2].value_or(""));
    const Kind* kind = nullptr;
    for (const Kind& k : kinds())
      if (type == k.type) kind = &k;
    if (!kind || !ordinaryName(q) || !ordinaryName(n)) {
      log.printf("%s: the pending table %s.%s (%s) is not one the migration knows\n", kTable, q.c_str(),
                 n.c_str(), type.c_str());
      return -1;
    }
    log.printf("%s: finishing the table %s.%s\n", kTable, q.c_str(), n.c_str());
    HandlePairs pairs;
    std::vector<Row> rows;
    rc = db.query(
        "SELECT USERCOLUMN, OLDHANDLE, NEWHANDLE FROM TAVOSYS.MIGRATEKEYS WHERE TQUALIFIER = ? AND TNAME = ? "
        "AND "
        "USERCOLUMN <> '*'",
        {q, n}, &rows);
    if (rc < 0) return rc;
    for (const Row& r : rows)
      pairs[trimRight(r[0].value_or(""))].emplace_back(r[1].value_or(""), r[2].value_or(""));
    UserTable ut;
    if ((rc = userTableOf(db, q, n, &ut)) < 0) return rc;
    OwnerSession owner(db);
    std::string why;
    if (owner.open(ut, &why) != 0) {
      log.printf("%s: %s.%s: %s\n", kTable, q.c_str(), n.c_str(), why.c_str());
      return -1;
    }
    Db& user = owner.db();
    // The rewrite finds no row left with an old handle when it was committed before.
    {
      const Db::On on(user, q + "." + n);
      rc = user.exec("LOCK TABLE " + q + "." + n + " IN EXCLUSIVE MODE");
    }
    if (rc < 0) {
      log.printf("%s: %s.%s: the table could not be locked%s%s\n", kTable, q.c_str(), n.c_str(),
                 user.lockWait().empty() ? "" : ": ", user.lockWait().c_str());
      if (lockWait) *lockWait = user.lockWait();
      return rc;
    }
    rc = rewriteHandles(user, *kind, q, n, pairs, &why);
    if (rc == 0 && owner.own()) rc = user.commit();
    if (rc != 0) {
      log.printf("%s: %s.%s: %s\n", kTable, q.c_str(), n.c_str(), why.c_str());
      return rc < 0 ? rc : -1;
    }
    std::string message;
    if ((rc = remakeTriggers(db, database, *kind, q, n, q, &message)) != 0) return rc;
    rc = db.exec("DELETE FROM TAVOSYS.MIGRATEKEYS WHERE TQUALIFIER = ? AND TNAME = ? AND USERCOLUMN = '*'",
                 {q, n});
    if (rc < 0) return rc;
    if ((rc = db.commit()) < 0) return rc;
  }
  return 0;
}

int32_t migrateKind(Db& db, const std::string& database, const Kind& k, const std::string& tableQuery,
                    std::vector<std::string>* skipped, std::string* message, std::string* lockWait,
                    Step* rekey) {
  Log& log = db.log();
  log.printf("dbmgr2 entered\n");
  Step step{kTable, log, "", message};
  Step ownRekey{kTable, log, "", message};
  if (!rekey) rekey = &ownRekey;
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
      if (lockWait) *lockWait = m.lockWait();
      return rc;
    }
    // The table stays migrated; a catalog not re-keyed (a file that does not open) keeps its
    // pairs for the next run and fails this one, which must not answer success.
    if (rc = rekeyStep(db, database, *rekey); rc != 0) {
      log.printf("%s: re-keying the catalogs of %s failed\n", kTable, full.c_str());
      return rc;
    }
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
