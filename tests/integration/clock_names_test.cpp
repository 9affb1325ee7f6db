// clock_names_test.cpp: the names of ours made from the clock (the metadata tables' suffix of a
// table enable, the column triggers' stamp of a column enable, the image-query catalog triggers'
// stamp of a create-catalog request), with kmxsrv serving a database enabled for images, audio
// and video. Enables that start in the same second ask for the same name; one that another
// session holds in its open unit of work makes the second CREATE wait for that session and then
// fail on the server catalogue's unique index. Each enable must still get names of its own and
// succeed, and a name attempt given up must leave nothing behind. Judged by the catalogue (every
// column's complete set of triggers, their bookkeeping rows, no stray tables or trigger
// functions) and by an import into every column.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "account_session.h"
#include "endpoint.h"
#include "image_db_fixture.h"
#include "kmxsrv_process.h"
#include "media_fixture.h"
#include "ordinary_user.h"
#include "packet.h"
#include "rql_fixture.h"
#include "rqlapp.h"
#include "video_db_fixture.h"

namespace kmx::rql::test {
namespace {

const std::string kTop = mediaTop("clocknames");
[[maybe_unused]] const bool kSettingsSet = setImageSettings(kTop, CLOCK_NAMES_KMXPATH);

std::string value(const std::string& sql) {
  Connection c;
  return c.scalar(sql);
}

// One media kind: its enable procedures (library and entries, the image library's inputs in
// another order), the column it has in every test table, its import, and its triggers per column.
struct Kind {
  const char* extender;
  const char* column;
  const char* import;  // the value of an import, "%s" the database
  int triggers;
  std::function<int(const std::string& db, const std::string& schema, const std::string& table)> enableTable;
  std::function<int(const std::string& db, const std::string& schema, const std::string& table,
                    const std::string& column)>
      enableColumn;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"RQLIMAGE", "PIC", "TAVOSYS.RQLImage('%s', 'bar1.bmp', 'ASIS', 1, NULL)", 16,
       [](const std::string& db, const std::string& s, const std::string& t) {
         return callImageProcedure("dbiEnableTableSP", {db.c_str(), s.c_str(), "", t.c_str()});
       },
       [](const std::string& db, const std::string& s, const std::string& t, const std::string& c) {
         return callImageProcedure("dbiEnableColumnSP", {db.c_str(), s.c_str(), t.c_str(), c.c_str()});
       }},
      {"RQLAUDIO", "SND", "TAVOSYS.RQLAudio('%s', 'tone.wav', 'WAVE', 1, NULL)", 15,
       [](const std::string& db, const std::string& s, const std::string& t) {
         return callMediaProcedure("KMXAENBL", "dbaEnableTableSP", {"", t.c_str(), db.c_str(), s.c_str()});
       },
       [](const std::string& db, const std::string& s, const std::string& t, const std::string& c) {
         return callMediaProcedure("KMXAENBL", "dbaEnableColumnSP",
                                   {t.c_str(), c.c_str(), db.c_str(), s.c_str()});
       }},
      {"RQLVIDEO", "MOV", "TAVOSYS.RQLVideo('%s', 'clip.avi', 'AVI', 1, NULL)", 16,
       [](const std::string& db, const std::string& s, const std::string& t) {
         return callMediaProcedure("KMXVENBL", "dbvEnableTableSP", {"", t.c_str(), db.c_str(), s.c_str()});
       },
       [](const std::string& db, const std::string& s, const std::string& t, const std::string& c) {
         return callMediaProcedure("KMXVENBL", "dbvEnableColumnSP",
                                   {t.c_str(), c.c_str(), db.c_str(), s.c_str()});
       }},
  };
  return k;
}

std::string fill(const char* pattern, const std::string& db) {
  std::string s = pattern;
  s.replace(s.find("%s"), 2, db);
  return s;
}

// Runs f(0) to f(n - 1) on n threads, each with a run-time connection of its own to db; none
// starts before all are connected.
void together(const std::string& db, int n, const std::function<void(int)>& f) {
  std::mutex m;
  std::condition_variable cv;
  int ready = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      sqlca ca{};
      const int rc = rqlaConnectTo(db.c_str(), nullptr, nullptr, &ca);
      EXPECT_EQ(rc, 0) << std::string(ca.sqlerrmc, static_cast<size_t>(ca.sqlerrml));
      {
        std::unique_lock<std::mutex> lock(m);
        ++ready;
        cv.notify_all();
        cv.wait(lock, [&] { return ready == n; });
      }
      if (rc == 0) f(i);
      rqlaConnectReset(&ca);
    });
  for (std::thread& t : threads) t.join();
}

// The stamps ("%8X" of the time in seconds) of count seconds from first on.
std::vector<std::string> stampsFrom(long first, int count) {
  std::vector<std::string> out;
  for (long t = first; t < first + count; ++t) {
    char s[16];
    std::snprintf(s, sizeof s, "%8lX", static_cast<unsigned long>(t) & 0xFFFFFFFFul);
    out.push_back(s);
  }
  return out;
}

// Triggers of the schema TAVOSYS named prefix + stamp + suffix for each stamp, on the table
// TOGETHER.PLANT, made on c: they hold those names as the extender's triggers do. A name that
// exists already (an enable of an earlier test took it) is held as it is; the names made are
// returned.
std::vector<std::string> plantTriggers(Connection& c, const std::vector<std::string>& stamps,
                                       const std::string& prefix, const std::string& suffix) {
  std::vector<std::string> made;
  for (const std::string& s : stamps) {
    const std::string name = "TAVOSYS." + prefix + s + suffix;
    const int rc =
        c.exec("CREATE TRIGGER " + name +
               " AFTER INSERT ON TOGETHER.PLANT REFERENCING NEW AS new FOR EACH ROW MODE RQLSQL WHEN "
               "(new.ID < 0) SIGNAL SQLSTATE '38000' ('planted')");
    if (rc == SQL_SUCCESS)
      made.push_back(name);
    else
      EXPECT_EQ(c.lastError().sqlcode, -601) << name << ": " << c.lastError().message;
  }
  return made;
}

// Whether a session of the database waits for a lock another holds.
bool someoneWaitsForALock() {
  return value("SELECT COUNT(*) FROM pg_catalog.pg_locks WHERE NOT granted") != "0";
}

// A create-catalog request for table.column (automatic cataloguing off) sent to the request
// server on pipe by a client of its own with an updatable connection: empty when it answers 0,
// else its code and message.
std::string createCatalog(const std::string& pipe, const std::string& table, const std::string& column) {
  CommClient c(::Connection::newClient(IString(pipe.c_str())));
  if (c.connect() != 0) return "no connection to the request server";
  auto exchange = [&](CommPacket* p) -> std::string {
    if (c.send(p) != 0) return "not sent";
    std::unique_ptr<CommPacket> r(c.receive());
    if (!r) return "no reply";
    const long rc = r->next32();
    return rc == 0 ? std::string() : std::to_string(rc) + " " + r->nextString().str();
  };
  auto* connect = new CommPacket(CONNECT, kCommBlockSize);
  connect->add(1L);
  if (const std::string e = exchange(connect); !e.empty()) return "CONNECT: " + e;
  auto* create = new CommPacket(ZVCREATECATALOG, kCommBlockSize);
  create->add(IString(table.c_str()));
  create->add(IString(column.c_str()));
  create->add(0L);
  return exchange(create);
}

class ClockNames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    db_ = inst.database();
    placeMediaLibraries(BUILT_LIB_DIR);
    makeSettingsDirectories(kTop, inst.owner(), {"import", "store", "temp", "mmtop"});
    makeBarImages(kTop + "/import", {20});
    ASSERT_NO_FATAL_FAILURE(makeClipAndTone(kTop + "/import"));
    server_ = new KmxsrvProcess(KMXSRV_PATH, "clocknames");
    server_->start({"-t", "-f", db_}, db_);
    sqlca ca;
    ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0);
    callImageProcedure("dbiEnableDatabaseSP", {db_.c_str(), ""});
    callMediaProcedure("KMXAENBL", "dbaEnableDatabaseSP", {"", db_.c_str()});
    callMediaProcedure("KMXVENBL", "dbvEnableDatabaseSP", {"", db_.c_str()});
    rqlaConnectReset(&ca);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    removeMediaSetup(kTop);
  }

  static std::string db_;
  static KmxsrvProcess* server_;
};

std::string ClockNames::db_;
KmxsrvProcess* ClockNames::server_ = nullptr;

// Several tables with an image, an audio and a video column each: their table enables (one
// session for each table and kind) start together, then their column enables. Every one
// succeeds; each table and kind gets metadata tables of its own, and each column the complete
// set of its kind's triggers under one stamp of its own, in the catalogue and in its kind's
// bookkeeping; an import into every column then fills its metadata tables.
TEST_F(ClockNames, TablesAndColumnsOfEveryKindEnabledAtOnce) {
  constexpr int kTables = 4;
  const std::vector<Kind>& k = kinds();
  const int sessions = kTables * static_cast<int>(k.size());
  auto table = [](int t) { return "TOGETHER.T" + std::to_string(t); };
  {
    Connection c;
    for (int t = 0; t < kTables; ++t)
      c.execOk("CREATE TABLE " + table(t) +
               " (ID INTEGER NOT NULL, PIC TAVOSYS.RQLIMAGE, SND TAVOSYS.RQLAUDIO, MOV TAVOSYS.RQLVIDEO)");
  }
  // Session i works on table i / kinds and kind i % kinds.
  std::vector<int> tableRc(sessions, -1), columnRc(sessions, -1);
  together(db_, sessions, [&](int i) {
    tableRc[i] = k[i % k.size()].enableTable(db_, "TOGETHER", table(i / static_cast<int>(k.size())));
  });
  together(db_, sessions, [&](int i) {
    const Kind& kind = k[i % k.size()];
    columnRc[i] = kind.enableColumn(db_, "TOGETHER", table(i / static_cast<int>(k.size())), kind.column);
  });
  for (int i = 0; i < sessions; ++i) {
    EXPECT_EQ(tableRc[i], 0) << "table enable " << i;
    EXPECT_EQ(columnRc[i], 0) << "column enable " << i;
  }

  std::set<std::string> suffixes, stamps;
  for (int t = 0; t < kTables; ++t) {
    const std::string name = "T" + std::to_string(t);
    for (const Kind& kind : k) {
      SCOPED_TRACE(table(t) + " " + kind.extender);
      const std::string ext = kind.extender;
      // The metadata tables: one suffix for both, none another table's.
      const std::string base = value(
          "SELECT BASEMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TQUALIFIER = "
          "'TOGETHER' AND TNAME = '" +
          name + "' AND EXTENDERNAME = '" + ext + "'");
      const std::string attr = value(
          "SELECT ATTRMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TQUALIFIER = "
          "'TOGETHER' AND TNAME = '" +
          name + "' AND EXTENDERNAME = '" + ext + "'");
      ASSERT_EQ(base.size(), 25u) << base;
      EXPECT_EQ(base, "TAVOSYS." + ext + "B" + base.substr(17));
      EXPECT_EQ(attr, "TAVOSYS." + ext + "A" + base.substr(17));
      EXPECT_TRUE(suffixes.insert(ext + base.substr(17)).second) << base;
      // The column's triggers in the catalogue, all of one stamp, and the bookkeeping rows naming
      // exactly those.
      const std::string onTable = "FROM SYSCAT.TRIGGERS WHERE TABSCHEMA = 'TOGETHER' AND TABNAME = '" + name +
                                  "' AND TRIGSCHEMA = 'TAVOSYS' AND TRIGNAME LIKE '" + ext + "%'";
      EXPECT_EQ(value("SELECT COUNT(*) " + onTable), std::to_string(kind.triggers));
      EXPECT_EQ(value("SELECT COUNT(DISTINCT SUBSTR(TRIGNAME, 9, 8)) " + onTable), "1");
      const std::string stamp = value("SELECT MIN(SUBSTR(TRIGNAME, 9, 8)) " + onTable);
      EXPECT_TRUE(stamps.insert(ext + stamp).second) << stamp;
      const std::string kept = "FROM TAVOSYS." + ext +
                               "TRIGGERS WHERE TQUALIFIER = 'TOGETHER' AND TNAME = '" + name +
                               "' AND USERCOLUMN = '" + kind.column + "'";
      EXPECT_EQ(value("SELECT COUNT(*) " + kept), std::to_string(kind.triggers));
      EXPECT_EQ(value("SELECT COUNT(*) " + kept +
                      " AND TRIGGERNAME IN (SELECT TRIM(TRIGSCHEMA) || '.' || TRIGNAME " + onTable + ")"),
                std::to_string(kind.triggers));
    }
  }

  // An import into every column: the triggers move its rows into the table's metadata tables.
  Connection c;
  for (int t = 0; t < kTables; ++t) {
    std::string values = "1";
    for (const Kind& kind : k) values += ", " + fill(kind.import, db_);
    EXPECT_EQ(c.exec("INSERT INTO " + table(t) + " VALUES (" + values + ")"), SQL_SUCCESS)
        << table(t) << ": " << c.lastError().message;
    for (const Kind& kind : k) {
      SCOPED_TRACE(table(t) + " " + kind.extender);
      const std::string handle = value(std::string("SELECT CAST(") + kind.column + " AS VARCHAR(250)) FROM " +
                                       table(t) + " WHERE ID = 1");
      ASSERT_EQ(handle.size(), 198u) << handle;
      const std::string where = "WHERE TQUALIFIER = 'TOGETHER' AND TNAME = 'T" + std::to_string(t) +
                                "' AND EXTENDERNAME = '" + kind.extender + "'";
      for (const char* meta : {"BASEMETATABLENAME", "ATTRMETATABLENAME"})
        EXPECT_EQ(value("SELECT COUNT(*) FROM " +
                        value(std::string("SELECT ") + meta + " FROM TAVOSYS.METATABLENAMES " + where) +
                        " WHERE IDENTITY = '" + handle.substr(0, 33) + "'"),
                  "1")
            << meta;
      EXPECT_EQ(value(std::string("SELECT COUNT(*) FROM TAVOSYS.") + kind.extender + "BASEIMPORT"), "0");
    }
  }
}

// A table enable whose suffix is taken at the last of its names (the trigger of the base
// metadata table that records updates: another trigger of that name exists) undoes the whole
// attempt, the trigger it made before with its function and both metadata tables, and takes the
// next suffix; after a run of such suffixes the table is enabled under a free one and nothing of
// the attempts given up is left.
TEST_F(ClockNames, TableEnableUndoesTheWholeAttemptOfATakenSuffix) {
  constexpr int kTaken = 20;
  Connection c;
  c.execOk("CREATE TABLE TOGETHER.PLANT (ID INTEGER)");
  c.execOk("CREATE TABLE TOGETHER.TAKEN (ID INTEGER NOT NULL, PIC TAVOSYS.RQLIMAGE)");
  const long first = static_cast<long>(std::time(nullptr)) - 1;
  const std::vector<std::string> planted = plantTriggers(c, stampsFrom(first, kTaken), "RQLIMAGEB", "U");

  int rc = -1;
  together(db_, 1, [&](int) { rc = kinds()[0].enableTable(db_, "TOGETHER", "TOGETHER.TAKEN"); });
  EXPECT_EQ(rc, 0);
  const std::string base = value(
      "SELECT BASEMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TQUALIFIER = 'TOGETHER' AND TNAME = "
      "'TAKEN'");
  ASSERT_EQ(base.size(), 25u) << base;
  EXPECT_GE(std::stol(base.substr(17), nullptr, 16), first + kTaken) << base;
  // Every image metadata table is one an enablement names, and every trigger function of a base
  // metadata table's name has its trigger.
  EXPECT_EQ(
      value("SELECT COUNT(*) FROM SYSCAT.TABLES WHERE TABSCHEMA = 'TAVOSYS' AND (TABNAME LIKE 'RQLIMAGEA%' "
            "OR TABNAME LIKE 'RQLIMAGEB%') AND LENGTH(TABNAME) = 17 AND 'TAVOSYS.' || TABNAME NOT IN (SELECT "
            "BASEMETATABLENAME FROM TAVOSYS.METATABLENAMES UNION SELECT ATTRMETATABLENAME FROM "
            "TAVOSYS.METATABLENAMES)"),
      "0");
  EXPECT_EQ(
      value("SELECT COUNT(*) FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = "
            "p.pronamespace WHERE n.nspname = 'tavosys' AND (p.proname LIKE 'rqlimageb________d' OR "
            "p.proname LIKE 'rqlimageb________u') AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_trigger t "
            "WHERE t.tgfoid = p.oid)"),
      "0");
  // The table's own triggers under its suffix.
  EXPECT_EQ(value("SELECT COUNT(*) FROM SYSCAT.TRIGGERS WHERE TABSCHEMA = 'TAVOSYS' AND TABNAME = '" +
                  base.substr(8) + "'"),
            "2");

  for (const std::string& name : planted) c.execOk("DROP TRIGGER " + name);
  c.execOk("DROP TABLE TOGETHER.PLANT");
}

// Create-catalog requests for several image columns sent at once while another session holds,
// in a unit of work still open, the catalog trigger names of the current seconds: the first
// request waits for that session; once it commits, every request answers 0 and each column has
// its four triggers under a stamp of its own, none of the held ones, and their bookkeeping rows.
TEST_F(ClockNames, CatalogsCreatedAtOnceWhileTheirStampsAreHeld) {
  constexpr int kColumns = 3, kHeld = 30;
  auto table = [](int i) { return "TOGETHER.CAT" + std::to_string(i); };
  Connection c;
  c.execOk("CREATE TABLE TOGETHER.PLANT (ID INTEGER)");
  for (int i = 0; i < kColumns; ++i)
    c.execOk("CREATE TABLE " + table(i) + " (ID INTEGER NOT NULL, PIC TAVOSYS.RQLIMAGE)");
  together(db_, 1, [&](int) {
    for (int i = 0; i < kColumns; ++i) {
      ASSERT_EQ(kinds()[0].enableTable(db_, "TOGETHER", table(i)), 0);
      ASSERT_EQ(kinds()[0].enableColumn(db_, "TOGETHER", table(i), "PIC"), 0);
    }
  });

  Connection holder;
  ASSERT_EQ(SQLSetConnectOption(holder.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  const long first = static_cast<long>(std::time(nullptr)) - 1;
  const std::vector<std::string> planted = plantTriggers(holder, stampsFrom(first, kHeld), "VEXO", "A");
  std::vector<std::string> answers(kColumns);
  std::vector<std::thread> clients;
  for (int i = 0; i < kColumns; ++i)
    clients.emplace_back([&, i] { answers[i] = createCatalog(db_, table(i), "PIC"); });
  const bool waited = eventually(someoneWaitsForALock);
  ASSERT_EQ(SQLTransact(holder.env(), holder.dbc(), SQL_COMMIT), SQL_SUCCESS);
  for (std::thread& t : clients) t.join();
  EXPECT_TRUE(waited) << "no request waited for the held names";

  std::set<std::string> stamps;
  for (int i = 0; i < kColumns; ++i) {
    SCOPED_TRACE(table(i));
    EXPECT_EQ(answers[i], "");
    const std::string onTable = "FROM SYSCAT.TRIGGERS WHERE TABSCHEMA = 'TOGETHER' AND TABNAME = 'CAT" +
                                std::to_string(i) + "' AND TRIGSCHEMA = 'TAVOSYS' AND TRIGNAME LIKE 'VEXO%'";
    EXPECT_EQ(value("SELECT COUNT(*) " + onTable), "4");
    EXPECT_EQ(value("SELECT COUNT(DISTINCT SUBSTR(TRIGNAME, 5, 8)) " + onTable), "1");
    const std::string stamp = value("SELECT MIN(SUBSTR(TRIGNAME, 5, 8)) " + onTable);
    EXPECT_TRUE(stamps.insert(stamp).second) << stamp;
    EXPECT_GE(std::stol(stamp, nullptr, 16), first + kHeld) << stamp;
    EXPECT_EQ(
        value("SELECT COUNT(*) FROM TAVOSYS.RQLIMAGETRIGGERS WHERE TQUALIFIER = 'TOGETHER' AND TNAME = 'CAT" +
              std::to_string(i) +
              "' AND USERCOLUMN = 'PIC' AND TRIGGERNAME IN (SELECT TRIM(TRIGSCHEMA) || '.' || "
              "TRIGNAME " +
              onTable + ")"),
        "4");
  }

  for (const std::string& name : planted) c.execOk("DROP TRIGGER " + name);
  c.execOk("DROP TABLE TOGETHER.PLANT");
}

// A database enabled for the three media kinds at once, one session each: the enables make the
// extender's schema, its tables and types under fixed names side by side, one session's CREATE
// waiting for another's unit of work. Each succeeds, and each kind's tables and columns are then
// enabled and imported into.
TEST_F(ClockNames, DatabaseEnabledForEveryKindAtOnce) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  const std::string db = "CLOCKTWO";
  const CommandResult made = inst.rql({"db", "create", db});
  ASSERT_EQ(made.status, 0) << made.err;
  KmxsrvProcess server(KMXSRV_PATH, "clocktwo");
  server.start({"-t", "-f", db}, db);
  const std::vector<std::function<int()>> enables = {
      [&] {
        return callImageProcedure("dbiEnableDatabaseSP", {db.c_str(), ""});
      },
      [&] {
        return callMediaProcedure("KMXAENBL", "dbaEnableDatabaseSP", {"", db.c_str()});
      },
      [&] {
        return callMediaProcedure("KMXVENBL", "dbvEnableDatabaseSP", {"", db.c_str()});
      },
  };
  std::vector<int> rc(enables.size(), -1);
  together(db, static_cast<int>(enables.size()), [&](int i) { rc[i] = enables[i](); });
  for (size_t i = 0; i < rc.size(); ++i) EXPECT_EQ(rc[i], 0) << kinds()[i].extender;

  Connection c(db);
  c.execOk(
      "CREATE TABLE TOGETHER.ALL (ID INTEGER, PIC TAVOSYS.RQLIMAGE, SND TAVOSYS.RQLAUDIO, MOV "
      "TAVOSYS.RQLVIDEO)");
  together(db, 1, [&](int) {
    for (const Kind& k : kinds()) {
      SCOPED_TRACE(k.extender);
      EXPECT_EQ(k.enableTable(db, "TOGETHER", "ALL"), 0);
      EXPECT_EQ(k.enableColumn(db, "TOGETHER", "ALL", k.column), 0);
    }
  });
  c.execOk("INSERT INTO TOGETHER.ALL VALUES (1, " + fill(kinds()[0].import, db) + ", " +
           fill(kinds()[1].import, db) + ", " + fill(kinds()[2].import, db) + ")");
  EXPECT_EQ(c.scalar("SELECT TAVOSYS.Width(PIC) || ' ' || TAVOSYS.Format(SND) || ' ' || TAVOSYS.Format(MOV) "
                     "FROM TOGETHER.ALL"),
            "40 WAVE AVI");
}

// The outputs of the audio (library "KMXAENBL") or video ("KMXVENBL") database enable of db,
// called on a connection of its own.
MediaProcedureOutputs enableDatabase(const std::string& db, const std::string& library) {
  MediaProcedureOutputs out;
  together(db, 1, [&](int) {
    out = mediaProcedureOutputs(
        library, library == "KMXAENBL" ? "dbaEnableDatabaseSP" : "dbvEnableDatabaseSP", {"", db.c_str()});
  });
  return out;
}

// Whether the session pid holds its read of TAVOSYS.EXTENDERINFO (its unit of work still open).
bool reads(Connection& c, const std::string& pid) {
  return c.scalar(
             "SELECT COUNT(*) FROM pg_catalog.pg_locks WHERE locktype = 'relation' AND relation = "
             "pg_catalog.to_regclass('tavosys.extenderinfo') AND granted AND mode = 'AccessShareLock' AND "
             "pid = " +
             pid) == "1";
}

// The wait of a database enable for the lock of TAVOSYS.EXTENDERINFO: its session and the
// moment it began (one wait, another one of a retry differs), "<no row>" when none waits.
std::string enableWait(Connection& c) {
  return c.scalar(
      "SELECT CAST(pid AS VARCHAR(12)) || ' ' || CAST(waitstart AS VARCHAR(40)) FROM pg_catalog.pg_locks "
      "WHERE "
      "locktype = 'relation' AND relation = pg_catalog.to_regclass('tavosys.extenderinfo') AND NOT granted "
      "AND "
      "mode = 'ShareRowExclusiveLock' AND waitstart IS NOT NULL");
}

// An ordinary user's open unit of work whose media call (an image's width) is not committed,
// and which read TAVOSYS.EXTENDERINFO, holds up no database enable: the first enables of audio
// and video and the audio enable again complete while it stays open. An enable that waits for
// another (its lock held in an administrator's unit of work, as an enable holds it to its end)
// holds up neither a media call nor a read of the table; it completes once the other ends, or
// after the request server's lock timeout answers -911 naming the table, the mode and the
// session that holds it. Ordinary users cannot take that lock.
TEST_F(ClockNames, DatabaseEnablesNeitherWaitForReadersNorHoldThemUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the account";
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  const std::string db = "CLOCKLCK";
  const CommandResult made = inst.rql({"db", "create", db});
  ASSERT_EQ(made.status, 0) << made.err;
  OrdinaryUser user("kmxl");
  ASSERT_TRUE(user.made()) << user.why();
  user.uses(db);
  // The request server's statements wait at most 10 seconds for a lock.
  struct Timeout {
    Timeout() { ::setenv("KMXSRV_LOCKTIMEOUT", "10", 1); }
    ~Timeout() { ::unsetenv("KMXSRV_LOCKTIMEOUT"); }
  };
  KmxsrvProcess server(KMXSRV_PATH, "clocklck");
  {
    const Timeout timeout;
    server.start({"-t", "-f", db}, db);
  }
  together(db, 1, [&](int) { ASSERT_EQ(callImageProcedure("dbiEnableDatabaseSP", {db.c_str(), ""}), 0); });
  Connection c(db);
  c.execOk("CREATE TABLE LOCKS.PICS (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  const Kind& image = kinds()[0];
  together(db, 1, [&](int) {
    EXPECT_EQ(image.enableTable(db, "LOCKS", "PICS"), 0);
    EXPECT_EQ(image.enableColumn(db, "LOCKS", "PICS", "PIC"), 0);
  });
  c.execOk("INSERT INTO LOCKS.PICS VALUES (1, " + fill(image.import, db) + ")");
  const std::string role = "\"" + user.role() + "\"";
  c.execOk("DO $g$ BEGIN GRANT USAGE ON SCHEMA locks TO " + role + "; GRANT SELECT ON locks.pics TO " + role +
           "; END $g$");

  AccountSession session(user.name(), db);
  const std::string pidQuery = "SELECT CAST(pg_backend_pid() AS VARCHAR(12)) FROM SYSKTX.SYSDUMMY1";
  const std::string pid = session.run(pidQuery);
  const std::string width = "SELECT TAVOSYS.Width(PIC) FROM LOCKS.PICS";
  const std::string count = "SELECT CAST(COUNT(*) AS INTEGER) FROM TAVOSYS.EXTENDERINFO";
  session.run("BEGIN");
  ASSERT_EQ(session.run(width), "40");
  ASSERT_TRUE(reads(c, pid)) << "the media call does not hold its read of TAVOSYS.EXTENDERINFO";
  ASSERT_EQ(session.run(count), "1");
  const struct {
    const char* library;
    int rc;
  } beside[] = {{"KMXAENBL", 0}, {"KMXVENBL", 0}, {"KMXAENBL", 10000}};
  MediaProcedureOutputs e;
  for (const auto& b : beside) {
    SCOPED_TRACE(b.library);
    e = enableDatabase(db, b.library);
    EXPECT_EQ(e.rc, b.rc) << e.sqlcode << " " << e.message;
    EXPECT_TRUE(reads(c, pid)) << "done only once the user's unit of work ended";
  }
  EXPECT_EQ(session.run(count), "3");
  session.run("COMMIT");
  for (const char* mode : {"SHARE ROW EXCLUSIVE", "SHARE", "EXCLUSIVE"}) {
    const std::string got = session.run(std::string("LOCK TABLE TAVOSYS.EXTENDERINFO IN ") + mode + " MODE");
    EXPECT_EQ(got.rfind("<error 42501>", 0), 0u) << mode << ": " << got;
  }

  Connection holder(db);
  ASSERT_EQ(SQLSetConnectOption(holder.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  const std::string holderPid = holder.scalar(pidQuery);
  for (const bool outwaited : {true, false}) {
    SCOPED_TRACE(outwaited ? "past the lock timeout" : "the holder ends");
    holder.execOk("LOCK TABLE TAVOSYS.EXTENDERINFO IN SHARE ROW EXCLUSIVE MODE");
    std::thread enable([&] { e = enableDatabase(db, outwaited ? "KMXAENBL" : "KMXVENBL"); });
    std::string wait;
    const bool waits = eventually([&] { return (wait = enableWait(c)) != "<no row>"; });
    EXPECT_TRUE(waits) << "no enable waited for the lock";
    if (waits && outwaited) {
      EXPECT_EQ(session.run(width), "40");
      EXPECT_EQ(session.run(count), "3");
      EXPECT_EQ(enableWait(c), wait) << "the media call and the read answered only once the enable gave up";
    }
    if (!outwaited) SQLTransact(holder.env(), holder.dbc(), SQL_COMMIT);
    enable.join();
    if (outwaited) {
      EXPECT_EQ(e.rc, -911) << e.message;
      for (const std::string& named :
           {std::string("TAVOSYS.EXTENDERINFO"), std::string("SHARE ROW EXCLUSIVE"), "session " + holderPid})
        EXPECT_NE(e.message.find(named), std::string::npos) << named << " in " << e.message;
      SQLTransact(holder.env(), holder.dbc(), SQL_COMMIT);
    } else {
      EXPECT_EQ(e.rc, 10000) << e.sqlcode << " " << e.message;
    }
  }
}

}  // namespace
}  // namespace kmx::rql::test
