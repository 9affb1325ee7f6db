// mgr_db.cpp: the migration procedure _dbMigrateDatabaseSP and its program dbmgr1: the
// caller's authority, the log, the extender catalog rebuilt in the current layout, the
// functions of every enabled kind replaced, and each kind's tables migrated (dbmgr2).
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "benbl_media.h"
#include "kmxbenbl.h"
#include "kmxmgrs.h"
#include "mgr_int.h"

extern "C" {
int16_t _dbiDropFunctions(SQLHENV, SQLHDBC, int32_t*, char*, int16_t);
int16_t _dbiCreateFunctions(SQLHENV, SQLHDBC, int32_t*, char*, int16_t);
int16_t _dbaDropFunctions(SQLHENV, SQLHDBC, int32_t*, char*, int16_t);
int16_t _dbaCreateFunctions(SQLHENV, SQLHDBC, int32_t*, char*, int16_t);
int16_t _dbvDropFunctions(SQLHENV, SQLHDBC, int32_t*, char*, int16_t);
int16_t _dbvCreateFunctions(SQLHENV, SQLHDBC, int32_t*, char*, int16_t);
}

namespace kmx::mgr {
namespace {

constexpr const char* kProgram = "dbmgr1";
constexpr size_t kMessageSize = 1125;

using FunctionCall = int16_t (*)(SQLHENV, SQLHDBC, int32_t*, char*, int16_t);

struct KindFunctions {
  FunctionCall drop;
  FunctionCall create;
};

KindFunctions functionsOf(const Kind& k) {
  if (k.number == 2) return {_dbiDropFunctions, _dbiCreateFunctions};
  if (k.number == 1) return {_dbaDropFunctions, _dbaCreateFunctions};
  return {_dbvDropFunctions, _dbvCreateFunctions};
}

// The catalog layouts of this version.
const char* const kExtenderInfo =
    "CREATE TABLE TAVOSYS.EXTENDERINFO (EXTENDERNAME VARCHAR(8) NOT NULL, EXTENDERSCHEMA VARCHAR(8) NOT "
    "NULL, "
    "MANAGEDBLOB CHAR NOT NULL, UDTNAME VARCHAR(18) NOT NULL, NODEGRP VARCHAR(18) NOT NULL, TABLESPACE "
    "VARCHAR(128)) IN %s PARTITIONING KEY(EXTENDERNAME)";
const char* const kMetaTableNames =
    "CREATE TABLE TAVOSYS.METATABLENAMES (EXTENDERNAME VARCHAR(8) NOT NULL, EXTENDERSCHEMA VARCHAR(8) NOT "
    "NULL, TQUALIFIER CHAR(8) NOT NULL, TNAME VARCHAR(18) NOT NULL, MANAGEDBLOB CHAR NOT NULL, NODEGRP "
    "VARCHAR(18) NOT NULL, BASEMETATABLENAME VARCHAR(27) NOT NULL, ATTRMETATABLENAME VARCHAR(27) NOT NULL, "
    "TABLESPACE VARCHAR(128), ENABLE_TIME TIMESTAMP, PRIMARY KEY (EXTENDERNAME, EXTENDERSCHEMA, TQUALIFIER, "
    "TNAME)) IN %s INDEX IN %s LONG IN %s PARTITIONING KEY(EXTENDERNAME)";
// The node group of a table space of the old rows; the default group without one.
const char* const kNodeGroupOf =
    "COALESCE((SELECT MAX(RTRIM(S.NGNAME)) FROM SYSCAT.TABLESPACES S WHERE S.TBSPACE = RTRIM(%s)), "
    "'RQLDEFAULTGROUP')";
// The (old, new) handles of the tables migrated and committed whose feature catalogs are not
// re-keyed yet.
const char* const kMigrateKeys =
    "CREATE TABLE TAVOSYS.MIGRATEKEYS (TQUALIFIER VARCHAR(8) NOT NULL, TNAME VARCHAR(18) NOT NULL, "
    "USERCOLUMN VARCHAR(18) NOT NULL, OLDHANDLE VARCHAR(254) NOT NULL, NEWHANDLE VARCHAR(254) NOT NULL, "
    "IDENTITY CHAR(33) NOT NULL, PK INTEGER, PRIMARY KEY (TQUALIFIER, TNAME, USERCOLUMN, OLDHANDLE))";

std::string fmt1(const char* f, const std::string& a) {
  std::string out;
  for (const char* p = f; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      out += a;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// The caller (the role the session acts as) holds SYSADM (a superuser) or DBADM (owner of the
// database), directly or through a role.
bool callerIsAdministrator(Db& db) {
  std::string v;
  const int32_t rc = db.value(
      "SELECT CASE WHEN EXISTS (SELECT 1 FROM pg_roles r WHERE pg_has_role(current_user, r.oid, 'MEMBER') "
      "AND "
      "(r.rolsuper OR r.oid = (SELECT datdba FROM pg_database WHERE datname = current_database()))) THEN 'Y' "
      "ELSE 'N' END",
      {}, &v);
  return rc == 0 && v == "Y";
}

// One migration of a database at a time. A session of the run's own holds a lock of the table
// TAVOSYS.MIGRATELOCK from the start of the run to its end, across the commits of the run's
// session: a second run waits for it (at most the lock timeout, then -911 naming the table and
// the session that holds it), then finds the work done. The lock is one that only the table's
// owner (the administrator whose run made it) and superusers can take: the table is granted to
// nobody, and LOCK TABLE in this mode needs UPDATE, DELETE or TRUNCATE on it; a user's session
// can neither hold it nor stand for the run. The table exists while a run holds it: the run
// makes it (in a statement that commits by itself) and drops it at its end, and a run that
// waited for a table dropped meanwhile makes it again.
class RunLock {
 public:
  explicit RunLock(Db& run) : run_(run) {}
  ~RunLock() { release(); }
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // 0 once the lock is held, else the failing code; step names what failed, with the holder of
  // the lock when the wait for it timed out.
  int32_t take(Step& step) {
    if (SQLAllocConnect(run_.env(), &dbc_) != SQL_SUCCESS) {
      dbc_ = 0;
      step.failed();
      return -1;
    }
    SQLSetConnectOption(dbc_, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
    SQLSetConnectOption(dbc_, SQL_LOCK_TIMEOUT, 60);
    SQLRETURN r = SQLConnectProcedureSession(dbc_);
    if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) {
      cliPrintError(run_.env(), dbc_, 0, &run_.log());
      SQLFreeConnect(dbc_);
      dbc_ = 0;
      step.failed();
      return -1;
    }
    lock_ = std::make_unique<Db>(run_.env(), dbc_, run_.log());
    int32_t rc = -1;
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (tableSpace(*lock_, "TAVOSYS", "MIGRATELOCK").empty()) {
        // Made in a statement of its own that commits by itself; another run that made it first
        // answers -601 (or a duplicate key of the server's catalog).
        SQLSetConnectOption(dbc_, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON);
        rc = lock_->exec("CREATE TABLE TAVOSYS.MIGRATELOCK (RUN INTEGER)");
        SQLSetConnectOption(dbc_, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
        run_.log().printf("%s: create tavosys.migratelock, rc=%d\n", kProgram, rc);
        if (rc < 0 && rc != -601 && rc != -803) break;
      }
      {
        const Db::On on(*lock_, "TAVOSYS.MIGRATELOCK");
        rc = lock_->exec("LOCK TABLE TAVOSYS.MIGRATELOCK IN SHARE ROW EXCLUSIVE MODE");
      }
      if (rc >= 0) {
        held_ = true;
        return 0;
      }
      lock_->rollback();
      // The run that held it dropped it at its end: made again.
      if (rc != -204) break;
    }
    step.failed(*lock_);
    return rc < 0 ? rc : -1;
  }

  // The lock released and its table dropped (once the run is over, at every exit).
  void release() {
    if (!dbc_) return;
    if (held_ && lock_->exec("DROP TABLE TAVOSYS.MIGRATELOCK") >= 0)
      lock_->commit();
    else
      lock_->rollback();
    held_ = false;
    lock_.reset();
    SQLDisconnect(dbc_);
    SQLFreeConnect(dbc_);
    dbc_ = 0;
  }

 private:
  Db& run_;
  SQLHDBC dbc_ = 0;
  std::unique_ptr<Db> lock_;
  bool held_ = false;
};

class Migration {
 public:
  Migration(Db& db, Log& log, std::string database, std::string* message)
      : db_(db),
        log_(log),
        database_(std::move(database)),
        message_(message),
        step_{kProgram, log, "", message} {}

  // 0, 1 (tables skipped) or the failing code.
  int32_t run() {
    // One migration of a database at a time (RunLock), held to the end of the call. A second
    // call waits for it, then finds the work done.
    step_("lock the migration of the database");
    RunLock runs(db_);
    if (int32_t rc = runs.take(step_); rc < 0) {
      db_.rollback();
      return rc;
    }
    // A run that ended after a table's commit and before its catalogs were re-keyed.
    if (tableSpace(db_, "TAVOSYS", "MIGRATEKEYS").size()) {
      if (int32_t rc = rekeyStep(db_, database_, step_); rc != 0) return rc;
    }
    step_("lock table TAVOSYS.EXTENDERINFO");
    const std::string infoSpace = tableSpace(db_, "TAVOSYS", "EXTENDERINFO");
    if (infoSpace.empty()) {
      log_.printf("%s: %s no data in column\n", kProgram, "retrieve tablespace for TAVOSYS.EXTENDERINFO");
      return 0;
    }
    if (int32_t rc = lockTable("TAVOSYS.EXTENDERINFO", kAgainstWriters); rc < 0) return fail(rc);
    step_("retrieve tablespace for TAVOSYS.METATABLENAMES");
    const std::string namesSpace = tableSpace(db_, "TAVOSYS", "METATABLENAMES");
    if (namesSpace.empty()) {
      log_.printf("%s: %s no data in column\n", kProgram, step_.name.c_str());
      return 0;
    }
    step_("lock table TAVOSYS.METATABLENAMES");
    if (int32_t rc = lockTable("TAVOSYS.METATABLENAMES", kAgainstWriters); rc < 0) return fail(rc);
    // A migrated database (also by a run that held the locks before this one): the catalog in this version's
    // layout and no work copy left.
    if (hasColumn(db_, "TAVOSYS", "EXTENDERINFO", "EXTENDERSCHEMA") == 1 &&
        hasColumn(db_, "TAVOSYS", "METATABLENAMES", "EXTENDERSCHEMA") == 1 &&
        tableSpace(db_, "TAVOSYS", "METATABLETEMP").empty()) {
      log_.printf("%s: the database is migrated already\n", kProgram);
      db_.rollback();
      return 0;
    }
    // The migration rebuilds the catalog tables: only now are their readers waited for and kept
    // out, in the same order.
    for (const char* table : {"TAVOSYS.EXTENDERINFO", "TAVOSYS.METATABLENAMES"}) {
      step_(std::string("lock table ") + table);
      if (int32_t rc = lockTable(table, kAgainstAll); rc < 0) return fail(rc);
    }
    if (int32_t rc = rebuildExtenderInfo(infoSpace); rc != 0) return fail(rc);
    if (int32_t rc = rebuildMetaTableNames(namesSpace); rc != 0) return fail(rc);
    if (tableSpace(db_, "TAVOSYS", "MIGRATEKEYS").empty()) {
      step_("create tavosys.migratekeys");
      if (int32_t rc = db_.exec(kMigrateKeys); rc < 0) return fail(rc);
    }
    step_("commiting changes to database");
    if (int32_t rc = db_.commit(); rc < 0) return fail(rc);

    step_("determine what extenders are enabled for this database");
    std::vector<Row> names;
    if (int32_t rc = db_.query("SELECT EXTENDERNAME FROM TAVOSYS.EXTENDERINFO", {}, &names); rc < 0)
      return fail(rc);
    bool enabled[4] = {false, false, false, false};
    for (const Row& r : names) {
      const std::string name = r[0].value_or("");
      log_.printf("%s: extender: %s is enabled for this DB\n", kProgram, name.c_str());
      for (const Kind& k : kinds())
        if (name.find(k.type) != std::string::npos) enabled[k.number] = true;
    }
    std::vector<std::string> skipped;
    for (const Kind& k : kinds()) {
      if (!enabled[k.number]) continue;
      if (int32_t rc = migrateKindAll(k, &skipped); rc != 0) return rc;
    }
    step_("drop tavosys.metatabletemp");
    if (int32_t rc = db_.exec("DROP TABLE TAVOSYS.METATABLETEMP"); rc < 0 && rc != -204) return fail(rc);
    std::string left;
    if (db_.value("SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.MIGRATEKEYS", {}, &left) == 0 &&
        left == "0")
      db_.exec("DROP TABLE TAVOSYS.MIGRATEKEYS");
    step_("commiting changes to database");
    if (int32_t rc = db_.commit(); rc < 0) return fail(rc);
    if (!skipped.empty()) {
      std::string list;
      for (const std::string& s : skipped) list += (list.empty() ? "" : ", ") + s;
      *message_ = "tables not migrated: " + list;
      if (message_->size() >= kMessageSize) message_->resize(kMessageSize - 1);
      log_.printf("%s: %s\n", kProgram, message_->c_str());
      return 1;
    }
    return 0;
  }

 private:
  int32_t fail(int32_t rc) {
    step_.failed(db_);
    db_.rollback();
    return rc;
  }

  // A catalog table locked for the unit of work in mode; a wait for another session's lock that
  // times out names the table and that session. kAgainstWriters (the server's SHARE ROW
  // EXCLUSIVE) keeps out the enables and every writer but lets the readers in (every media
  // call reads the extender's catalog to the end of its unit of work): enough to find whether
  // the run has work and to change rows. kAgainstAll (RQL's EXCLUSIVE) keeps out the readers
  // too, as a table that is dropped and made again, or altered, must be.
  static constexpr const char* kAgainstWriters = "SHARE ROW EXCLUSIVE";
  static constexpr const char* kAgainstAll = "EXCLUSIVE";
  int32_t lockTable(const std::string& table, const char* mode) {
    const Db::On on(db_, table);
    return db_.exec("LOCK TABLE " + table + " IN " + mode + " MODE");
  }

  int32_t rebuildExtenderInfo(const std::string& space) {
    const int current = hasColumn(db_, "TAVOSYS", "EXTENDERINFO", "EXTENDERSCHEMA");
    if (current < -1) return current;
    if (current == 1) return 0;
    step_("drop tavosys.extendertemp");
    int32_t rc = db_.exec("DROP TABLE TAVOSYS.EXTENDERTEMP");
    log_.printf("%s: %s, rc=%d\n", kProgram, step_.name.c_str(), rc);
    step_("create tavosys.extendertmp");
    rc = db_.exec(fmt1(
        "CREATE TABLE TAVOSYS.EXTENDERTEMP (EXTENDERNAME CHAR(8) NOT NULL PRIMARY KEY, UDTNAME CHAR(18) NOT "
        "NULL, TABLESPACE CHAR(18)) IN %s",
        space));
    if (rc < 0) return rc;
    step_("copy tavosys.extenderinfo into tavosys.extendertmp");
    rc = db_.exec(
        "INSERT INTO TAVOSYS.EXTENDERTEMP (EXTENDERNAME, UDTNAME, TABLESPACE) SELECT EXTENDERNAME, UDTNAME, "
        "TABLESPACE FROM TAVOSYS.EXTENDERINFO");
    if (rc < 0) return rc;
    step_("drop tavosys.extenderinfo");
    if (rc = db_.exec("DROP TABLE TAVOSYS.EXTENDERINFO"); rc < 0) return rc;
    step_("create new tavosys.extenderinfo");
    if (rc = db_.exec(fmt1(kExtenderInfo, space)); rc < 0) return rc;
    step_("copy tavosys.extendertemp into tavosys.extenderinfo");
    rc = db_.exec(
        "INSERT INTO TAVOSYS.EXTENDERINFO (EXTENDERNAME, EXTENDERSCHEMA, MANAGEDBLOB, UDTNAME, NODEGRP, "
        "TABLESPACE) SELECT RTRIM(EXTENDERNAME), 'TAVOSYS', 'Y', RTRIM(UDTNAME), " +
        fmt1(kNodeGroupOf, "TABLESPACE") + ", RTRIM(TABLESPACE) FROM TAVOSYS.EXTENDERTEMP");
    if (rc < 0) return rc;
    step_("drop tavosys.extendertemp");
    rc = db_.exec("DROP TABLE TAVOSYS.EXTENDERTEMP");
    log_.printf("%s: %s, rc=%d\n", kProgram, step_.name.c_str(), rc);
    return rc < 0 ? rc : 0;
  }

  int32_t rebuildMetaTableNames(const std::string& space) {
    const int current = hasColumn(db_, "TAVOSYS", "METATABLENAMES", "EXTENDERSCHEMA");
    if (current < -1) return current;
    if (current == 1) return 0;
    step_("drop tavosys.metatabletemp");
    int32_t rc = db_.exec("DROP TABLE TAVOSYS.METATABLETEMP");
    log_.printf("%s: %s, rc=%d\n", kProgram, step_.name.c_str(), rc);
    step_("create tavosys.metatabletmp");
    // The work copy keeps the old names of the tables to migrate; the runs after a failure
    // read it until the migration is complete.
    rc = db_.exec(
        "CREATE TABLE TAVOSYS.METATABLETEMP (EXTENDERNAME VARCHAR(8) NOT NULL, TQUALIFIER CHAR(8) NOT NULL, "
        "TNAME VARCHAR(18) NOT NULL, BASEMETATABLENAME VARCHAR(27) NOT NULL, ATTRMETATABLENAME VARCHAR(27) "
        "NOT NULL, TABLESPACE VARCHAR(128), ENABLE_TIME TIMESTAMP) IN " +
        space + " INDEX IN " + space + " LONG IN " + space);
    if (rc < 0) return rc;
    step_("copy tavosys.metatablenames into tavosys.metatabletmp");
    rc = db_.exec(
        "INSERT INTO TAVOSYS.METATABLETEMP (EXTENDERNAME, TQUALIFIER, TNAME, BASEMETATABLENAME, "
        "ATTRMETATABLENAME, TABLESPACE, ENABLE_TIME) SELECT RTRIM(EXTENDERNAME), TQUALIFIER, RTRIM(TNAME), "
        "RTRIM(BASEMETATABLENAME), RTRIM(ATTRMETATABLENAME), RTRIM(TABLESPACE), ENABLE_TIME FROM "
        "TAVOSYS.METATABLENAMES");
    if (rc < 0) return rc;
    step_("drop tavosys.metatablenames");
    if (rc = db_.exec("DROP TABLE TAVOSYS.METATABLENAMES"); rc < 0) return rc;
    step_("create new tavosys.metatablenames");
    std::string create = kMetaTableNames;
    for (int i = 0; i < 3; ++i) create.replace(create.find("%s"), 2, space);
    if (rc = db_.exec(create); rc < 0) return rc;
    step_("copy tavosys.metatabletemp into tavosys.metatablenames");
    rc = db_.exec(
        "INSERT INTO TAVOSYS.METATABLENAMES (EXTENDERNAME, EXTENDERSCHEMA, TQUALIFIER, TNAME, MANAGEDBLOB, "
        "NODEGRP, BASEMETATABLENAME, ATTRMETATABLENAME, TABLESPACE, ENABLE_TIME) SELECT EXTENDERNAME, "
        "'TAVOSYS', TQUALIFIER, TNAME, 'Y', " +
        fmt1(kNodeGroupOf, "TABLESPACE") +
        ", BASEMETATABLENAME, ATTRMETATABLENAME, TABLESPACE, ENABLE_TIME FROM TAVOSYS.METATABLETEMP");
    log_.printf("%s: %s, rc=%d\n", kProgram, step_.name.c_str(), rc);
    return rc < 0 ? rc : 0;
  }

  // One kind: its functions replaced, its old staging tables dropped, its lists in the current
  // layout, then its tables.
  int32_t migrateKindAll(const Kind& k, std::vector<std::string>* skipped) {
    const std::string type = k.type;
    const std::string word = k.word;
    std::string lower = word;
    for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
    char msg[1001] = {0};
    int32_t code = 0;
    step_("Drop base extenders UDFs");
    int16_t frc = _dbbDropFunctions(db_.env(), db_.dbc(), type.c_str(), &code, msg, sizeof msg);
    if (frc < 0) return functionFailed(frc, code, msg);
    step_("Drop " + lower + " extenders UDFs");
    const KindFunctions f = functionsOf(k);
    // Functions that the migrated tables' triggers still use stay; the creates below find them.
    frc = f.drop(db_.env(), db_.dbc(), &code, msg, sizeof msg);
    log_.printf("%s: %s, rc=%d\n", kProgram, step_.name.c_str(), frc);
    for (const char* staging : {"BASEIMPORT", "ATTRIMPORT"}) {
      step_(std::string("drop ") + (staging[0] == 'B' ? "baseimport" : "attrimport") + " table");
      // The import tables of this version have the same names: only old ones go.
      if (hasColumn(db_, "TAVOSYS", type + staging, "PK") == 0) {
        if (int32_t rc = db_.exec("DROP TABLE TAVOSYS." + type + staging); rc < 0) return fail(rc);
      }
    }
    step_("drop deletelog table");
    int32_t rc = db_.exec("DROP TABLE TAVOSYS." + type + "DELETELOG");
    log_.printf("%s: %s, rc=%d\n", kProgram, step_.name.c_str(), rc);
    step_("lock table TAVOSYS." + type + "COLUMNS");
    if (rc = lockTable("TAVOSYS." + type + "COLUMNS", kAgainstAll); rc < 0) return fail(rc);
    step_("alter triggers table");
    if (hasColumn(db_, "TAVOSYS", type + "TRIGGERS", "EXTENDERSCHEMA") == 0) {
      rc = db_.exec(
          "ALTER TABLE tavosys." + type +
          "triggers ADD COLUMN extenderschema CHAR(8)             NOT NULL WITH DEFAULT  'TAVOSYS' ");
      log_.printf("%s: %s, rc=%d\n", kProgram, step_.name.c_str(), rc);
      if (rc < 0) return fail(rc);
    }
    step_("alter columns table");
    if (hasColumn(db_, "TAVOSYS", type + "COLUMNS", "EXTENDERSCHEMA") == 0) {
      rc = db_.exec(
          "ALTER TABLE tavosys." + type +
          "columns         ADD COLUMN extenderschema CHAR(8) NOT NULL WITH DEFAULT  'TAVOSYS'          "
          "ADD COLUMN managedblob CHAR(1) NOT NULL WITH DEFAULT  'Y' ");
      log_.printf("%s: %s, rc=%d\n", kProgram, step_.name.c_str(), rc);
      if (rc < 0) return fail(rc);
    }
    step_("Create base extenders UDFs");
    frc = _dbbCreateFunctions(db_.env(), db_.dbc(), type.c_str(), &code, msg, sizeof msg);
    if (frc != 0) return functionFailed(frc, code, msg);
    step_("Create " + lower + " extenders UDFs");
    frc = f.create(db_.env(), db_.dbc(), &code, msg, sizeof msg);
    if (frc != 0) return functionFailed(frc, code, msg);
    step_("commiting changes to database");
    if (rc = db_.commit(); rc < 0) return fail(rc);

    step_(k.number == 2 ? "retrieve user table name for IMAGE from tavosys.metatabletemp"
                        : "retrieve table name for " + word + " from tavosys.metatabletemp");
    const std::string query =
        std::string(
            "SELECT EXTENDERNAME, TQUALIFIER, TNAME, BASEMETATABLENAME, ATTRMETATABLENAME "
            "FROM TAVOSYS.METATABLETEMP WHERE EXTENDERNAME LIKE '") +
        k.like + "' ORDER BY TQUALIFIER, TNAME";
    log_.printf(k.number == 2 ? "\n %s: %s *************************> calling dbmgr2\n"
                              : "\n %s: %s ************************> calling dbmgr2\n",
                kProgram, step_.name.c_str());
    // The catalogs of each table migrated are re-keyed as a step of this program: a failure
    // there is the run's, with that step's message.
    std::string inner, lockWait, rekeyMessage;
    Step rekey{kProgram, log_, "", &rekeyMessage};
    rc = migrateKind(db_, database_, k, query, skipped, &inner, &lockWait, &rekey);
    if (rc != 0) {
      db_.rollback();
      if (!rekeyMessage.empty()) {
        *message_ = rekeyMessage;
        return rc;
      }
      step_.failed();
      // A table that waited too long for another session's lock: whose it is.
      if (!lockWait.empty()) *message_ += ": " + lockWait;
      return rc;
    }
    return 0;
  }

  int32_t functionFailed(int16_t rc, int32_t code, const char* msg) {
    log_.printf("%s: %s FAILED!  errorMsgText=%s.\n", kProgram, step_.name.c_str(), msg);
    *message_ = msg[0] ? msg : "step " + step_.name + " failed in program " + kProgram;
    db_.rollback();
    (void)code;
    return rc;
  }

  Db& db_;
  Log& log_;
  std::string database_;
  std::string* message_;
  Step step_;
};

}  // namespace
}  // namespace kmx::mgr

using namespace kmx::mgr;

extern "C" KMX_API int16_t _dbMigrateDatabase(const char* database, const char* /*user*/,
                                              const char* /*password*/, int32_t* sqlcode, char* message) {
  std::string msg;
  auto out = [&](int32_t rc) -> int16_t {
    if (message) {
      const size_t n = std::min(msg.size(), kMessageSize - 1);
      std::memcpy(message, msg.data(), n);
      message[n] = '\0';
    }
    if (rc != 0 && sqlcode) *sqlcode = rc;
    return static_cast<int16_t>(rc);
  };
  std::string db = database ? database : "";
  db = cutAtBlank(db.substr(0, 8));
  Log log;
  bool envMissing = false;
  if (!log.open(true, &envMissing)) {
    msg = std::string(envMissing ? "environment variable RQLMMTEMP failed in program "
                                 : "opening file xmigrate.log failed in program ") +
          kProgram;
    return out(-1);
  }
  log.printf("\n dbmgr1 entered.\n");
  Step step{kProgram, log, "", &msg};
  SQLHENV env = 0;
  SQLHDBC dbc = 0;
  step("get environment handle");
  SQLRETURN r = SQLAllocEnv(&env);
  if (r != SQL_SUCCESS) {
    cliCheckError(env, 0, 0, r, &log);
    step.failed();
    log.printf("%s: failed\n", kProgram);
    return out(-1);
  }
  step("get stmt handle");
  r = SQLAllocConnect(env, &dbc);
  if (r == SQL_SUCCESS) {
    step("turn off autocommit: SQLSetConnectOption");
    r = SQLSetConnectOption(dbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
  }
  if (r == SQL_SUCCESS) {
    // A session of the procedure's own, acting as the caller: the migration commits and rolls
    // back table by table, apart from the caller's unit of work.
    // Locks of other sessions are waited for up to a minute; a table that stays locked fails
    // the migration with -911 and nothing of it is changed.
    SQLSetConnectOption(dbc, SQL_LOCK_TIMEOUT, 60);
    step("issue null connect");
    r = SQLConnectProcedureSession(dbc);
    if (r == SQL_SUCCESS_WITH_INFO) r = SQL_SUCCESS;
  }
  if (r != SQL_SUCCESS) {
    cliCheckError(env, dbc, 0, r, &log);
    step.failed();
    if (dbc) SQLFreeConnect(dbc);
    SQLFreeEnv(env);
    log.printf("%s: failed\n", kProgram);
    return out(-1);
  }
  Db conn(env, dbc, log);
  int32_t rc = 0;
  step("check authority");
  if (!callerIsAdministrator(conn)) {
    step.failed();
    rc = -1;
  } else {
    Migration m(conn, log, db, &msg);
    rc = m.run();
  }
  // A session that the server ended under the run has nothing to roll back: the run stops, and
  // the message says how to finish it.
  if (rc < 0 && conn.rollback() == kConnectionLost) {
    msg += std::string(msg.empty() ? "" : ": ") + kLostConnectionText;
    log.printf("%s: %s\n", kProgram, kLostConnectionText);
  }
  cliTerminate(env, dbc, &log);
  if (rc < 0)
    log.printf("%s: failed\n", kProgram);
  else
    log.printf("%s:  completed sucessfully !!!\n", kProgram);
  return out(rc);
}

extern "C" KMX_API int32_t _dbMigrateDatabaseSP(void*, sqlda* in, sqlda* out, sqlca* ca) {
  try {
    kmx::benbl::ProcArgs a(in, out ? out : in);
    const std::string database = a.text(0), user = a.text(1), password = a.text(2);
    int32_t sqlcode = 0;
    std::vector<char> message(kMessageSize, '\0');
    const int16_t rc =
        _dbMigrateDatabase(database.c_str(), user.c_str(), password.c_str(), &sqlcode, message.data());
    a.releaseInputs(3);
    a.setInt(3, rc, 0);
    if (rc != 0) {
      a.setInt(4, sqlcode, 0);
      a.setText(5, message.data(), 0);
    } else {
      a.setIndicator(4, -128);
      a.setIndicator(5, -128);
    }
    if (ca) ca->sqlcode = 0;
  } catch (...) {
    if (ca) ca->sqlcode = -1131;
  }
  return 1;
}
