// redist_test.cpp: redistribution of the image-query catalogs on a throw-away instance. A
// database enabled for images holds bar images catalogued by kmxsrv; nodes 1 and 2 are added
// and the default node group redistributed over 0, 1 and 2, so that some rows now live on
// another node than their handles name. The procedure _dbRedistributeSP, called through the
// run-time's CALL, rewrites those handles and moves their records with the step programs; the
// engine, in-process, reads back what the steps wrote. Then the guard, bad input and the steps
// on their own.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clp_fixture.h"
#include "image_db_fixture.h"
#include "kmximage.h"
#include "kmxrd.h"
#include "kmxsrv_process.h"
#include "kmxvexo.h"
#include "media_fixture.h"
#include "ordinary_user.h"
#include "owner_code_probe.h"
#include "proc_vars.h"
#include "redist_fixture.h"
#include "redist_int.h"
#include "rql_fixture.h"
#include "rqlapp.h"
#include "test_account.h"

namespace kmx::rql::test {
namespace {

const std::string kTop = mediaTop("redisttop");
// The steps' test stop: a step whose name is a file here pauses before its status row.
const std::string kPauseDir = kTop + "/temp";
[[maybe_unused]] const bool kSettingsSet =
    setImageSettings(kTop, REDIST_KMXPATH) && ::setenv("RQLMMREDISTPAUSE", kPauseDir.c_str(), 1) == 0;
// The client finds the bind files of its packages on the search path.
[[maybe_unused]] const bool kBindPath =
    ::setenv("PATH", (std::string(BIND_FILE_DIR) + ":" + std::getenv("PATH")).c_str(), 1) == 0;
constexpr int kImages = 16;

const char* const kClasses[] = {"ZvColorFeatureClass", "ZvColorHistogramFeatureClass"};

class Redistribution : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    db_ = inst.database();
    placeRedistributionFiles(inst);
    if (HasFatalFailure()) return;
    makeSettingsDirectories(kTop, inst.owner(), {"import", "store", "temp", "mmtop"});
    std::vector<int> reds;
    for (int i = 0; i <= kImages; ++i) reds.push_back(40 * i / kImages);
    makeBarImages(kTop + "/import", reds);
    server_ = new KmxsrvProcess(KMXSRV_PATH, "redisttest");
    server_->start({"-t", "-f", db_}, db_);
    enableImageTables(db_, {"PICS"});
    for (int id = 1; id <= kImages; ++id) importBar(db_, "BARS.PICS", id);
    makeColumnCatalog(db_, "BARS.PICS", "PIC", {"averagecolor", "histogram"});
    ASSERT_TRUE(eventually([] {
      Engine e(catalogDir());
      return e.counted(kClasses[0]) == kImages && e.counted(kClasses[1]) == kImages;
    })) << "the column was not catalogued";
    // Nodes 1 and 2 join the instance; the default group still spans node 0 alone.
    for (const char* n : {"1", "2"}) ASSERT_EQ(inst.rql({"node", "add", n}).status, 0) << n;
    sqlca ca;
    ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0);
  }
  static void TearDownTestSuite() {
    sqlca ca;
    rqlaConnectReset(&ca);
    delete server_;
    server_ = nullptr;
    removeMediaSetup(kTop);
  }

  // Each test starts with the catalog monitor idle (see monitorIdle).
  void SetUp() override { ASSERT_TRUE(eventually(monitorIdle)) << "the catalog monitor left queued rows"; }

  static std::string catalogDir() { return kTop + "/mmtop/vexo/" + db_; }
  // Whether the request server's catalog monitor has taken every row the column triggers queued
  // for it (inserted, updated and deleted images of a catalogued column). It takes them a pass
  // at a time, a second apart, and each one changes the catalog: an updated image is catalogued
  // again, a deleted one loses its records. Until it has, the counters may count an image that
  // the next pass uncatalogues, and its writes would meet a run's steps in the same files; so a
  // run whose records and counters are checked starts only once it holds.
  static bool monitorIdle() {
    return value(
               "SELECT COUNT(*) FROM TAVOSYS.VEXOMETA m, (SELECT TABLE_NAME, COLUMN_NAME FROM "
               "TAVOSYS.VEXOINSERT UNION ALL SELECT TABLE_NAME, COLUMN_NAME FROM TAVOSYS.VEXOUPDATE UNION "
               "ALL SELECT TABLE_NAME, COLUMN_NAME FROM TAVOSYS.VEXODELETE) q WHERE q.TABLE_NAME = "
               "m.ZVTABLE AND q.COLUMN_NAME = m.ZVCOLUMN") == "0";
  }
  static std::string redistDir() { return ThrowAwayInstance::shared().instanceDir() + "/kmx/redist"; }
  static std::string value(const std::string& sql) {
    Connection c;
    return c.scalar(sql);
  }
  static std::string workTables() {
    return value(
        "SELECT COUNT(*) FROM syscat.tables WHERE tabschema = 'TAVOSYS' AND tabname IN ('RSTATUS', "
        "'REDISTRIBUTE', 'VEXOMAP', 'NODESTATUS', 'VEXOFEATURES', 'REDISTRIGGERS')");
  }
  // Whether the step that the file hold pauses waits on one of the nodes.
  static bool stepPaused(const std::string& hold) {
    for (int n = 0; n <= 2; ++n) {
      struct stat st;
      if (::stat((hold + "." + std::to_string(n) + ".paused").c_str(), &st) == 0) return true;
    }
    return false;
  }
  // What a run killed at a paused step came to: whether the step paused, the server process
  // killed, the driver's log then, and the CALL's outcome.
  struct KilledRun {
    bool reached = false;
    long pid = 0;
    std::string log;
    Outcome outcome;
  };
  // The redistribution run on this thread's connection while another thread waits for the step
  // that the file hold pauses and kills the server process the CALL runs in (its pid is the
  // driver's first log line); the hold file is removed then.
  KilledRun runKilledAtPause(const std::string& hold) {
    KilledRun k;
    std::thread killer([&] {
      k.reached = eventually([&] { return stepPaused(hold); });
      k.log = fileText(redistDir() + "/redist.log");
      const size_t at = k.log.find("redist1 entered. pid ");
      if (at != std::string::npos)
        k.pid = std::atol(k.log.c_str() + at + std::strlen("redist1 entered. pid "));
      if (k.reached && k.pid > 0) ::kill(static_cast<pid_t>(k.pid), SIGKILL);
      ::unlink(hold.c_str());
    });
    k.outcome = redistribute(ThrowAwayInstance::shared().name(), db_);
    killer.join();
    return k;
  }
  // The redistribution run on this thread's connection while another thread waits for the step
  // that the file hold (made here) pauses and, once it waits, runs during; the hold file is
  // removed then. *reached: whether the step paused.
  Outcome runWhilePaused(const std::string& hold, const std::function<void()>& during, bool* reached) {
    { std::ofstream(hold.c_str()) << "pause\n"; }
    std::thread other([&] {
      *reached = eventually([&] { return stepPaused(hold); });
      if (*reached) during();
      ::unlink(hold.c_str());
    });
    const Outcome o = redistribute(ThrowAwayInstance::shared().name(), db_);
    other.join();
    return o;
  }
  // The names of the catalog files' backups in the catalog directory ("" when there are none).
  static std::string backups() {
    std::string names;
    if (DIR* d = ::opendir(catalogDir().c_str())) {
      while (struct dirent* e = ::readdir(d)) {
        const std::string f = e->d_name;
        if (f.size() > 4 && f.compare(f.size() - 4, 4, ".Q1X") == 0) names += f + " ";
      }
      ::closedir(d);
    }
    return names;
  }
  static std::string catalogTriggers() {
    return value("SELECT COUNT(*) FROM pg_trigger WHERE tgname LIKE 'vexo%'");
  }

  // After a run that ended well: every row's node is its handle's, each image's records are
  // under its handle (and no longer under the handle it had before), the counters count the
  // records the files hold, and no work table is left.
  static void expectMovedAndCounted(const std::vector<std::string>& before) {
    EXPECT_EQ(misplacedPics(), "0");
    const std::vector<std::string> after = picHandles(kImages);
    Engine e(catalogDir());
    for (size_t i = 0; i < after.size(); ++i)
      for (const char* cls : kClasses) {
        EXPECT_TRUE(e.holds(after[i], cls)) << cls << " " << i;
        if (after[i] != before[i]) {
          EXPECT_FALSE(e.holds(before[i], cls)) << cls << " " << i;
        }
      }
    for (const char* cls : kClasses) EXPECT_EQ(e.counted(cls), static_cast<uint32_t>(kImages)) << cls;
    EXPECT_EQ(workTables(), "0");
    EXPECT_EQ(backups(), "") << "backups left after the run";
  }

  static std::string db_;
  static KmxsrvProcess* server_;
};

std::string Redistribution::db_;
KmxsrvProcess* Redistribution::server_ = nullptr;

// The default group spreads over nodes 0, 1 and 2: the images whose rows moved are rewritten and
// their records follow them; a second run moves nothing.
TEST_F(Redistribution, MovedImagesAreRewrittenAndTheirRecordsFollow) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  ASSERT_NO_FATAL_FAILURE(spanOtherNodesThan("0,1,2"));
  const std::vector<std::string> before = picHandles(kImages);
  for (const std::string& h : before) ASSERT_GE(h.size(), 187u) << h;
  EXPECT_EQ(misplacedPics(), "0");
  CommandResult r = inst.rql({"nodegroup", "redistribute", "RQLDEFAULTGROUP", "--nodes", "0,1,2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string moved = misplacedPics();
  ASSERT_NE(moved, "0") << "no row changed its node";
  EXPECT_EQ(catalogTriggers(), "4");

  Outcome o = redistribute(inst.name(), db_);
  ASSERT_EQ(o.callRc, 0) << o;
  ASSERT_EQ(o.rc, 0) << o << "\n" << fileText(redistDir() + "/redist.log");
  EXPECT_EQ(misplacedPics(), "0");
  const std::vector<std::string> after = picHandles(kImages);
  Engine e(catalogDir());
  int changed = 0;
  for (size_t i = 0; i < after.size(); ++i) {
    // Only the node field changes, written left-aligned and blank-padded.
    ASSERT_EQ(after[i].size(), before[i].size());
    EXPECT_EQ(after[i].substr(0, 183), before[i].substr(0, 183));
    EXPECT_EQ(after[i].substr(187), before[i].substr(187));
    const std::string field = after[i].substr(183, 4);
    EXPECT_TRUE(field == "0   " || field == "1   " || field == "2   ") << "[" << field << "]";
    if (after[i] != before[i]) {
      ++changed;
      for (const char* cls : kClasses) {
        EXPECT_TRUE(e.holds(after[i], cls)) << cls << " " << i;
        EXPECT_FALSE(e.holds(before[i], cls)) << cls << " " << i;
      }
    } else {
      for (const char* cls : kClasses) EXPECT_TRUE(e.holds(after[i], cls)) << cls << " " << i;
    }
  }
  EXPECT_EQ(std::to_string(changed), moved);
  for (const char* cls : kClasses) EXPECT_EQ(e.counted(cls), static_cast<uint32_t>(kImages)) << cls;
  EXPECT_EQ(workTables(), "0");
  EXPECT_EQ(catalogTriggers(), "4");
  for (const char* log : {"redist.log", "mkdbm.log", "collect.log", "rhandle.log", "ahandle.log"}) {
    struct stat st;
    EXPECT_EQ(::stat((redistDir() + "/" + log).c_str(), &st), 0) << log;
  }
  // The backups of the catalog's files (each image's handle and features) go with the run.
  EXPECT_EQ(backups(), "") << "backups left after the run";

  // The restored triggers are the extender's again and fire: a row inserted now is queued
  // (cataloguing is not automatic for this catalog), and its deletion too.
  EXPECT_EQ(value("SELECT COUNT(*) FROM pg_trigger t JOIN pg_proc p ON p.oid = t.tgfoid WHERE t.tgname LIKE "
                  "'vexo%' AND pg_get_userbyid(p.proowner) = 'TAVOSYS'"),
            "4");
  const std::string queued = value("SELECT COUNT(*) FROM TAVOSYS.VEXOADD");
  importBar(db_, "BARS.PICS", kImages + 1);
  EXPECT_EQ(value("SELECT COUNT(*) FROM TAVOSYS.VEXOADD"), std::to_string(std::stoi(queued) + 1));
  // The catalog monitor drains the delete queue once a second here: the queued row is looked
  // for inside the deleting unit of work, which the monitor cannot see until it commits.
  {
    Connection c;
    ASSERT_EQ(SQLSetConnectOption(c.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
    const std::string handle =
        c.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.PICS WHERE ID = " + std::to_string(kImages + 1));
    c.execOk("DELETE FROM BARS.PICS WHERE ID = " + std::to_string(kImages + 1));
    EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM TAVOSYS.VEXODELETE WHERE IMAGE_ID = '" + handle + "'"), "1");
    ASSERT_EQ(SQLTransact(c.env(), c.dbc(), SQL_COMMIT), SQL_SUCCESS);
  }

  // Nothing left to move: no step runs.
  o = redistribute(inst.name(), db_);
  EXPECT_EQ(o.rc, 0) << o;
  const std::string log = fileText(redistDir() + "/redist.log");
  EXPECT_EQ(log.find("call mkdbm"), std::string::npos) << log;
  EXPECT_EQ(workTables(), "0");
}

// A status row whose run is gone (its guard is free): the new call puts the saved triggers back,
// drops the row and says how to finish with CONTINUE; it moves nothing itself.
TEST_F(Redistribution, StatusOfARunThatDiedRestoresTheTriggers) {
  Connection c;
  c.execOk("CREATE TABLE TAVOSYS.RSTATUS (STARTED CHAR(2))");
  c.execOk("INSERT INTO TAVOSYS.RSTATUS VALUES('Y')");
  const std::vector<std::string> before = picHandles(kImages);
  const Outcome o = redistribute(ThrowAwayInstance::shared().name(), db_);
  EXPECT_EQ(o.rc, 1) << o;
  EXPECT_EQ(o.sqlcode, 1) << o;
  EXPECT_NE(o.message.find("Run it again with CONTINUE"), std::string::npos) << o;
  EXPECT_EQ(picHandles(kImages), before);
  EXPECT_EQ(workTables(), "0");
  EXPECT_EQ(catalogTriggers(), "4");
}

// Two calls at once: the second answers "already started" (SQLCODE 1) while the first holds its
// guard, and the first finishes its work.
TEST_F(Redistribution, SecondCallWhileTheFirstRunsAnswersAlreadyStarted) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  ASSERT_NO_FATAL_FAILURE(spreadOver("0,2"));
  const std::vector<std::string> before = picHandles(kImages);
  Outcome second;
  bool reached = false;
  const Outcome first = runWhilePaused(
      kPauseDir + "/collect",
      [&] {
        sqlca ca;
        if (rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca) == 0) {
          second = redistribute(inst.name(), db_);
          rqlaConnectReset(&ca);
        }
      },
      &reached);
  ASSERT_TRUE(reached) << "no step paused";
  EXPECT_EQ(second.rc, 1) << second;
  EXPECT_EQ(second.sqlcode, 1) << second;
  EXPECT_EQ(second.message, "Redistribute function has already started!");
  ASSERT_EQ(first.rc, 0) << first << "\n" << fileText(redistDir() + "/redist.log");
  expectMovedAndCounted(before);
  EXPECT_EQ(catalogTriggers(), "4");
}

// Writers of the table while a run has its column triggers dropped, at a step's pause before the
// rewrite (collect) and after its commit (rhandle): an insert, an update with Replace and a delete
// from a second session are refused at once with a message naming the redistribution, while
// reads go on; nothing is half written. Once the run has put the triggers back the same writes
// are accepted: the inserted and replaced images read back whole, the deleted row's metadata
// is gone, and the catalogued images' records are under their handles.
TEST_F(Redistribution, WritersOfATableBeingMovedAreRefusedUntilItsTriggersAreBack) {
  struct Case {
    const char* step;
    const char* spread;
  } cases[] = {{"collect", "0,1"}, {"rhandle", "0,1,2"}};
  const std::string base = value("SELECT BASEMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = 'PICS'");
  const auto content = [](int id) {
    return value("SELECT md5(CAST(TAVOSYS.Content(PIC) AS BLOB(2 G))) FROM BARS.PICS WHERE ID = " +
                 std::to_string(id));
  };
  int id = 100;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.step);
    // The first case's writes after its run queued an updated image and deleted ones for the
    // monitor: the second run starts once the monitor has taken them.
    ASSERT_TRUE(eventually(monitorIdle)) << "the catalog monitor left queued rows";
    // The rows the update and the delete change, inserted before the run.
    const int updated = ++id, deleted = ++id, inserted = ++id;
    const auto insert = [&](int row, int bar) {
      return "INSERT INTO BARS.PICS VALUES (" + std::to_string(row) + ", TAVOSYS.RQLImage('" + db_ +
             "', 'bar" + std::to_string(bar) + ".bmp', 'ASIS', 1, NULL))";
    };
    {
      Connection c;
      c.execOk(insert(updated, 1));
      c.execOk(insert(deleted, 2));
    }
    const std::string deletedHandle =
        value("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.PICS WHERE ID = " + std::to_string(deleted));
    ASSERT_EQ(deletedHandle.size(), 198u) << deletedHandle;
    const std::string rows = value("SELECT COUNT(*) FROM BARS.PICS");
    ASSERT_NO_FATAL_FAILURE(spreadOver(k.spread));
    const std::vector<std::string> before = picHandles(kImages);
    // bar3 and bar4 are the images of rows 3 and 4: their contents are the expected ones.
    const std::vector<std::string> writes = {
        insert(inserted, 3),
        "UPDATE BARS.PICS SET PIC = TAVOSYS.Replace(PIC, 'bar4.bmp', 'ASIS', 1, NULL) WHERE ID = " +
            std::to_string(updated),
        "DELETE FROM BARS.PICS WHERE ID = " + std::to_string(deleted),
    };
    bool reached = false;
    std::vector<std::pair<SQLRETURN, CliError>> during;
    std::string readDuring;
    const Outcome o = runWhilePaused(
        kPauseDir + "/" + k.step,
        [&] {
          Connection w;
          for (const std::string& sql : writes) {
            const SQLRETURN rc = w.exec(sql);
            during.emplace_back(rc, w.lastError());
          }
          readDuring = w.scalar("SELECT COUNT(*) FROM BARS.PICS");
        },
        &reached);
    ASSERT_TRUE(reached) << "no step paused";
    ASSERT_EQ(o.rc, 0) << o << "\n" << fileText(redistDir() + "/redist.log");
    ASSERT_EQ(during.size(), writes.size());
    for (size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(during[i].first, SQL_ERROR) << writes[i];
      EXPECT_NE(during[i].second.message.find("_dbRedistributeSP"), std::string::npos)
          << writes[i] << ": " << during[i].second.message;
      EXPECT_NE(during[i].second.message.find("BARS.PICS"), std::string::npos) << during[i].second.message;
    }
    EXPECT_EQ(readDuring, rows);
    EXPECT_EQ(value("SELECT COUNT(*) FROM BARS.PICS"), rows);
    expectMovedAndCounted(before);
    EXPECT_EQ(catalogTriggers(), "4");

    // The triggers are back: the same writes are accepted and lose nothing.
    {
      Connection w;
      for (const std::string& sql : writes) w.execOk(sql);
    }
    EXPECT_EQ(content(inserted), content(3));
    // The catalog's trigger queued it for cataloguing (this catalog's is not automatic).
    const std::string insertedHandle =
        value("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.PICS WHERE ID = " + std::to_string(inserted));
    EXPECT_EQ(value("SELECT COUNT(*) FROM TAVOSYS.VEXOADD WHERE IMAGE_ID = '" + insertedHandle + "'"), "1");
    EXPECT_EQ(content(updated), content(4));
    EXPECT_EQ(value("SELECT COUNT(*) FROM BARS.PICS WHERE ID = " + std::to_string(deleted)), "0");
    EXPECT_EQ(
        value("SELECT COUNT(*) FROM " + base + " WHERE IDENTITY = '" + deletedHandle.substr(0, 33) + "'"),
        "0");
    Connection c;
    c.execOk("DELETE FROM BARS.PICS WHERE ID > " + std::to_string(kImages));
  }
}

// A run whose server process is killed while the column triggers are dropped keeps its table's
// writers out after the restart (the guard is committed with the drops): an insert and a delete
// are refused naming the redistribution, reads go on. The run with CONTINUE finishes the work and
// puts the triggers back; then the same writes are accepted and the inserted image reads back.
TEST_F(Redistribution, WritersStayRefusedAfterAKilledRunUntilItIsContinued) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  ASSERT_NO_FATAL_FAILURE(spreadOver("0,2"));
  const std::vector<std::string> before = picHandles(kImages);
  const std::string rows = value("SELECT COUNT(*) FROM BARS.PICS");
  const std::string hold = kPauseDir + "/collect";
  { std::ofstream(hold.c_str()) << "pause\n"; }
  const KilledRun killed = runKilledAtPause(hold);
  ASSERT_TRUE(killed.reached) << "no step paused";
  ASSERT_GT(killed.pid, 0);
  EXPECT_NE(killed.outcome.callRc, 0) << killed.outcome;
  ASSERT_NO_FATAL_FAILURE(reconnectAfterKilledRun(db_, *server_));
  EXPECT_EQ(catalogTriggers(), "0");

  const int inserted = 201;
  const std::vector<std::string> writes = {
      "INSERT INTO BARS.PICS VALUES (" + std::to_string(inserted) + ", TAVOSYS.RQLImage('" + db_ +
          "', 'bar5.bmp', 'ASIS', 1, NULL))",
      "DELETE FROM BARS.PICS WHERE ID = " + std::to_string(inserted),
  };
  {
    Connection w;
    for (const std::string& sql : writes) {
      SCOPED_TRACE(sql);
      EXPECT_EQ(w.exec(sql), SQL_ERROR);
      EXPECT_NE(w.lastError().message.find("_dbRedistributeSP"), std::string::npos) << w.lastError().message;
    }
    EXPECT_EQ(w.scalar("SELECT COUNT(*) FROM BARS.PICS"), rows);
  }

  const Outcome o = redistribute(inst.name(), db_, "CONTINUE");
  ASSERT_EQ(o.rc, 0) << o << "\n" << fileText(redistDir() + "/redist.log");
  expectMovedAndCounted(before);
  EXPECT_EQ(catalogTriggers(), "4");
  Connection w;
  w.execOk(writes[0]);
  EXPECT_EQ(value("SELECT md5(CAST(TAVOSYS.Content(PIC) AS BLOB(2 G))) FROM BARS.PICS WHERE ID = " +
                  std::to_string(inserted)),
            value("SELECT md5(CAST(TAVOSYS.Content(PIC) AS BLOB(2 G))) FROM BARS.PICS WHERE ID = 5"));
  w.execOk(writes[1]);
  EXPECT_EQ(value("SELECT COUNT(*) FROM BARS.PICS"), rows);
}

// Names that are not this instance's and this database's never reach a command or a statement:
// -1 with a message naming the value, nothing started.
TEST_F(Redistribution, ForeignOrUnsafeNamesAreRefused) {
  const std::string inst = ThrowAwayInstance::shared().name();
  struct Case {
    std::string instance, db, group, expected;
  } cases[] = {
      {"x'y", db_, "RQLDEFAULTGROUP", "x'y"},
      {inst + ";id", db_, "RQLDEFAULTGROUP", inst + ";id"},
      {"$(touch /tmp/x)", db_, "RQLDEFAULTGROUP", "$(touch"},
      {"OTHERINST", db_, "RQLDEFAULTGROUP", "OTHERINST"},
      {inst, "NOTTHIS", "RQLDEFAULTGROUP", "NOTTHIS"},
      {inst, "A;B", "RQLDEFAULTGROUP", "A;B"},
      {inst, db_, "G'; DROP", "G'; DROP"},
      {inst, db_, "NOSUCHGROUP", "NOSUCHGROUP"},
  };
  const std::string logBefore = fileText(redistDir() + "/redist.log");
  for (const Case& c : cases) {
    const Outcome o = redistribute(c.instance, c.db, "", c.group);
    EXPECT_EQ(o.rc, -1) << c.instance << " " << c.db << " " << o;
    EXPECT_NE(o.message.find(c.expected), std::string::npos) << o;
  }
  EXPECT_EQ(fileText(redistDir() + "/redist.log"), logBefore);
  EXPECT_EQ(workTables(), "0");
}

}  // namespace
}  // namespace kmx::rql::test

namespace kmx::rql::test {
namespace {

// A batch whose add step fails on a node: the saved files come back, the run fails naming the
// add step's check, the handles stay as they were and only the catalog list is kept; once the
// cause is gone, CONTINUE finishes the work.
TEST_F(Redistribution, FailedAddStepKeepsEverythingAndContinueFinishes) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  const std::string colour = catalogDir() + "/ColorFeF.Q1";
  const std::string addProgram = inst.serverKmxPath() + "/bin/kmxahndl";
  struct Case {
    const char* name;
    std::function<void()> breakIt, repair;
    bool restored;  // the restore step writes the catalog files back
  } cases[] = {
      {"colour file not writable", [&] { ::chmod(colour.c_str(), 0444); },
       [&] { ::chmod(colour.c_str(), 0600); }, false},
      {"add program missing", [&] { ::rename(addProgram.c_str(), (addProgram + ".gone").c_str()); },
       [&] { ::rename((addProgram + ".gone").c_str(), addProgram.c_str()); }, true},
  };
  // The catalog files' backups, made by the save step of an earlier run, as every run before
  // this test in the program leaves them: made here when no run came before it in this process.
  // (A save that makes the backup of a read-only file makes the backup read-only, and every
  // later save fails on it: the broken file here must meet a backup made before.)
  if (::access((colour + "X").c_str(), F_OK) != 0) {
    ASSERT_NO_FATAL_FAILURE(spreadOver("0,2"));
    const Outcome first = redistribute(inst.name(), db_);
    ASSERT_EQ(first.rc, 0) << first;
    ASSERT_TRUE(eventually(monitorIdle)) << "the catalog monitor left queued rows";
  }
  const char* spreads[] = {"0,1", "0,1,2"};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(spreadOver(spreads[i++ % 2]));
    const std::vector<std::string> before = picHandles(kImages);
    std::vector<std::string> files;
    for (const char* f : {"ColorFeF.Q1", "ColorHiF.Q1", "FeatIdx.Q1"})
      files.push_back(fileText(catalogDir() + "/" + f));
    c.breakIt();
    Outcome o = redistribute(inst.name(), db_);
    c.repair();
    EXPECT_NE(o.rc, 0) << o;
    EXPECT_NE(o.message.find("verify that all nodes have OK status in TAVOSYS.NODESTATUS after ahandle"),
              std::string::npos)
        << o;
    EXPECT_NE(o.message.find("redist1"), std::string::npos) << o;
    EXPECT_EQ(picHandles(kImages), before);
    size_t k = 0;
    for (const char* f : {"ColorFeF.Q1", "ColorHiF.Q1", "FeatIdx.Q1"})
      EXPECT_EQ(fileText(catalogDir() + "/" + f), files[k++]) << f;
    // Restored from them, the backups are needed no more; a restore that could not write the
    // catalog file back keeps them.
    EXPECT_EQ(backups().empty(), c.restored) << backups();
    EXPECT_EQ(value("SELECT COUNT(*) FROM TAVOSYS.REDISTRIBUTE"), "1");
    EXPECT_EQ(workTables(), "1");
    EXPECT_EQ(catalogTriggers(), "4");

    o = redistribute(inst.name(), db_, "CONTINUE");
    EXPECT_EQ(o.rc, 0) << o << "\n" << fileText(redistDir() + "/redist.log");
    EXPECT_EQ(misplacedPics(), "0");
    EXPECT_EQ(workTables(), "0");
    EXPECT_EQ(backups(), "");
    Engine e(catalogDir());
    for (const std::string& h : picHandles(kImages))
      for (const char* cls : kClasses) EXPECT_TRUE(e.holds(h, cls)) << cls;
    for (const char* cls : kClasses) EXPECT_EQ(e.counted(cls), static_cast<uint32_t>(kImages)) << cls;
  }
}

// A batch whose delete step fails (its program is missing) after the rewrite was committed: the
// run fails naming the delete step's check, the rows keep their new handles and the batch's
// rows stay marked, so the old records are still there; the next run deletes them first.
TEST_F(Redistribution, FailedDeleteStepKeepsTheBatchForTheNextRun) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  const std::string deleteProgram = inst.serverKmxPath() + "/bin/kmxrhndl";
  ASSERT_NO_FATAL_FAILURE(spreadOver("0,2"));
  const std::string moved = misplacedPics();
  const std::vector<std::string> before = picHandles(kImages);
  ASSERT_EQ(::rename(deleteProgram.c_str(), (deleteProgram + ".gone").c_str()), 0);
  Outcome o = redistribute(inst.name(), db_);
  ASSERT_EQ(::rename((deleteProgram + ".gone").c_str(), deleteProgram.c_str()), 0);
  EXPECT_NE(o.rc, 0) << o;
  EXPECT_NE(o.message.find("verify that all nodes have OK status in TAVOSYS.NODESTATUS after rhandle"),
            std::string::npos)
      << o;
  EXPECT_NE(o.message.find("redist1"), std::string::npos) << o;
  EXPECT_EQ(misplacedPics(), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM TAVOSYS.VEXOMAP WHERE SUBSTR(VEXOTB, 2, 1) = 'C'"), moved);
  {
    const std::vector<std::string> after = picHandles(kImages);
    Engine e(catalogDir());
    for (size_t i = 0; i < after.size(); ++i)
      for (const char* cls : kClasses) {
        EXPECT_TRUE(e.holds(after[i], cls)) << cls << " " << i;
        EXPECT_TRUE(e.holds(before[i], cls)) << cls << " " << i;
      }
  }
  EXPECT_EQ(catalogTriggers(), "4");

  o = redistribute(inst.name(), db_);
  ASSERT_EQ(o.rc, 0) << o << "\n" << fileText(redistDir() + "/redist.log");
  expectMovedAndCounted(before);
}

// A feature added to the catalog after its images were catalogued has no table file (a class's
// table is made by its first record): every step takes it as a class that holds no record, the
// run moves every handle with its records, and no table is made for it.
TEST_F(Redistribution, FeatureAddedAfterTheImagesWereCataloguedHoldsNoRecordAndTheRunMovesEveryHandle) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  const std::string texture = catalogDir() + "/TextureF.Q1";
  SearchClient admin(db_, 1);
  const Reply added = admin.catalogRequest(ZVADDFEATURE, {"texture"});
  ASSERT_EQ(added.rc, 0) << added.message;
  // The other tests know the catalog with its two classes: the feature goes again at the end.
  struct Removed {
    SearchClient& admin;
    ~Removed() { EXPECT_EQ(admin.catalogRequest(ZVREMOVEFEATURE, {"texture"}).rc, 0); }
  } removed{admin};
  ASSERT_NE(value("SELECT ZVFEATURES FROM TAVOSYS.VEXOMETA WHERE ZVTABLE = 'BARS.PICS'")
                .find("ZvTextureFeatureClass"),
            std::string::npos);
  struct stat st;
  ASSERT_NE(::lstat(texture.c_str(), &st), 0) << "the added feature has a table";
  ASSERT_NO_FATAL_FAILURE(spreadOver("0,1,2"));
  const std::vector<std::string> before = picHandles(kImages);

  const Outcome o = redistribute(inst.name(), db_);
  ASSERT_EQ(o.rc, 0) << o << "\n" << fileText(redistDir() + "/redist.log");
  expectMovedAndCounted(before);
  EXPECT_NE(::lstat(texture.c_str(), &st), 0) << "a table was made for a class without records";
  EXPECT_EQ(Engine(catalogDir()).counted("ZvTextureFeatureClass"), 0u);
}

// A class's table file that is there and does not open (no access, damaged) is no class without
// records: the run fails, as an administrator runs it, at the first step that meets it, which names
// the file and why; so does the log that the command line processor's message names (the caller's
// dist.log in RQLMMTEMP), and no handle moves. Once the file opens again, CONTINUE finishes.
TEST_F(Redistribution, TableFileThatDoesNotOpenFailsTheRunNamingItAndWhy) {
  ::setenv("RQLCLP", ("rf" + std::to_string(::getpid())).c_str(), 1);
  const std::string histogram = catalogDir() + "/ColorHiF.Q1";
  const std::string distLog = kTop + "/temp/dist.log";
  std::string kept;  // the file's bytes before it is damaged
  auto rewrite = [&](const std::string& bytes) {
    std::ofstream(histogram, std::ios::binary | std::ios::trunc) << bytes;
  };
  struct Case {
    const char* what;
    std::function<void()> breakIt, repair;
    const char* check;   // the driver's check that fails
    const char* reason;  // what the step says of the file
  } cases[] = {
      {"no access", [&] { ::chmod(histogram.c_str(), 0); }, [&] { ::chmod(histogram.c_str(), 0600); },
       "after mkdbm", "Permission denied"},
      {"damaged",
       [&] {
         kept = fileText(histogram);
         rewrite(std::string(kept.size(), 'x'));
       },
       [&] { rewrite(kept); }, "after collect", "it is damaged"},
  };
  const char* spreads[] = {"0,1", "0,2"};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(spreadOver(spreads[i++ % 2]));
    const std::vector<std::string> before = picHandles(kImages);
    ASSERT_NE(rqlextRun({"connect to " + db_}).out.find("Database Connection Information"),
              std::string::npos);
    c.breakIt();
    const CommandResult failed = rqlextRun({"redistribute nodegroup RQLDEFAULTGROUP"});
    c.repair();
    EXPECT_NE(failed.status, 0) << failed.out << failed.err;
    EXPECT_NE(failed.out.find("KMX0385E"), std::string::npos) << failed.out;
    EXPECT_NE(failed.out.find("\"dist.log\""), std::string::npos) << failed.out;
    EXPECT_NE(failed.out.find("\"RQLMMTEMP\""), std::string::npos) << failed.out;
    const std::string log = fileText(distLog);
    for (const std::string& said : {std::string(c.check), histogram, std::string(c.reason)})
      EXPECT_NE(log.find(said), std::string::npos) << said << "\n" << log;
    EXPECT_NE(log.find(redistDir() + "/redist.log"), std::string::npos) << log;
    EXPECT_EQ(picHandles(kImages), before);
    EXPECT_EQ(catalogTriggers(), "4");

    // The failed command ended the back end's connection (CONNECT RESET).
    ASSERT_NE(rqlextRun({"connect to " + db_}).out.find("Database Connection Information"),
              std::string::npos);
    const CommandResult finished = rqlextRun({"redistribute nodegroup RQLDEFAULTGROUP continue"});
    EXPECT_EQ(finished.status, 0) << finished.out << finished.err << fileText(redistDir() + "/redist.log");
    EXPECT_NE(finished.out.find("KMX0055I"), std::string::npos) << finished.out;
    expectMovedAndCounted(before);
  }
  rqlextRun({"terminate"});
}

// An add step that ran before the database server ended, its rewrite rolled back with the
// server, left each moved image's records under its new key as well, and the counters raised.
// The next run's add step replaces those records and takes their counts out again, so the
// counters still count the records the files hold.
TEST_F(Redistribution, RecordsLeftUnderTheNewKeyAreReplacedAndCountedOnce) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  ASSERT_NO_FATAL_FAILURE(spreadOver("0,1"));
  const std::vector<std::string> before = picHandles(kImages);
  uint32_t planted = 0;
  for (int id = 1; id <= kImages; ++id) {
    const std::string& old = before[id - 1];
    const long node =
        std::stol(value("SELECT NODENUMBER(PIC) FROM BARS.PICS WHERE ID = " + std::to_string(id)));
    if (node == kmx::redist::handleNode(old)) continue;
    const std::string moved = kmx::redist::withNode(old, node);
    for (const char* cls : kClasses) {
      const std::string file = catalogDir() + "/" + kmx::redist::featurePrefix(cls) + "Q1";
      DbFileType* db = nullptr;
      ASSERT_GE(ZvDbOpen(file.c_str(), O_RDWR, &db), 0) << file;
      DbDataType key{const_cast<char*>(old.c_str()), old.size() + 1}, data{nullptr, 0};
      ASSERT_EQ(ZvDbFind(db, &key, 0, &data), 0) << old;
      const std::string record(static_cast<const char*>(data.data), data.size);
      DbDataType newKey{const_cast<char*>(moved.c_str()), moved.size() + 1};
      DbDataType bytes{const_cast<char*>(record.data()), record.size()};
      ASSERT_EQ(ZvDbInsert(db, &newKey, &bytes, 0), 0);
      ASSERT_EQ(ZvDbClose(db), 0);
      ASSERT_EQ(kmx::redist::countRecords("Q1", catalogDir().c_str(), {cls}, {&record}, true, nullptr), 0);
    }
    ++planted;
  }
  {
    Engine e(catalogDir());
    for (const char* cls : kClasses) ASSERT_EQ(e.counted(cls), kImages + planted) << cls;
  }

  const Outcome o = redistribute(inst.name(), db_);
  ASSERT_EQ(o.rc, 0) << o << "\n" << fileText(redistDir() + "/redist.log");
  expectMovedAndCounted(before);
}

// The database server process that runs the CALL is killed while a step of a batch, its work
// done, waits before its status row: after save, after collect, after the add step (the
// rewrite not yet committed), in the delete step (the rewrite committed, old records partly
// deleted). After the restart, RSTATUS dropped by hand, a run with CONTINUE finds every image's
// records under the handle its row holds, moves them or deletes what is left under the old
// handles, and the counters count the records the files hold.
TEST_F(Redistribution, ServerKilledAtEachStepOfABatchLosesNothing) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  const char* steps[] = {"mkdbm", "collect", "ahandle", "rhandle"};
  const char* spreads[] = {"0,1,2", "0,1"};
  int i = 0;
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    ASSERT_NO_FATAL_FAILURE(spreadOver(spreads[i++ % 2]));
    const std::vector<std::string> before = picHandles(kImages);
    const std::string hold = kPauseDir + "/" + step;
    { std::ofstream(hold.c_str()) << "pause\n"; }
    const auto paused = [&] { return stepPaused(hold); };
    const KilledRun killed = runKilledAtPause(hold);
    ASSERT_TRUE(killed.reached) << "no step paused\n" << killed.log;
    ASSERT_GT(killed.pid, 0) << killed.log;
    EXPECT_NE(killed.outcome.callRc, 0) << killed.outcome;
    EXPECT_TRUE(eventually([&] { return !paused(); }));

    // The database server has restarted: a new session of this process, and of the request
    // server, whose pooled sessions ended with it.
    ASSERT_TRUE(serverAnswersAfterKill({static_cast<pid_t>(killed.pid)}, db_));
    ASSERT_NO_FATAL_FAILURE(reconnectAfterKilledRun(db_, *server_));
    if (std::strcmp(step, "rhandle") == 0) {
      // Killed after the commit: the new handles are in the rows, their records under them, and
      // the batch's rows stay marked for the next run's delete step.
      EXPECT_EQ(misplacedPics(), "0");
      Engine e(catalogDir());
      for (const std::string& h : picHandles(kImages))
        for (const char* cls : kClasses) EXPECT_TRUE(e.holds(h, cls)) << cls;
      EXPECT_NE(value("SELECT COUNT(*) FROM TAVOSYS.VEXOMAP WHERE SUBSTR(VEXOTB, 2, 1) = 'C'"), "0");
    } else {
      // Nothing was committed: the handles are the old ones, and their records are there.
      EXPECT_EQ(picHandles(kImages), before);
      Engine e(catalogDir());
      for (const std::string& h : before)
        for (const char* cls : kClasses) EXPECT_TRUE(e.holds(h, cls)) << cls;
    }

    // The dead run dropped the column's triggers. A new call puts them back at once and says how
    // to finish; a call with CONTINUE does that itself.
    EXPECT_EQ(catalogTriggers(), "0");
    if (i % 2 == 1) {
      const Outcome told = redistribute(inst.name(), db_);
      EXPECT_EQ(told.rc, 1) << told;
      EXPECT_NE(told.message.find("Run it again with CONTINUE"), std::string::npos) << told;
      EXPECT_EQ(catalogTriggers(), "4");
    }
    const Outcome o = redistribute(inst.name(), db_, "CONTINUE");
    ASSERT_EQ(o.rc, 0) << o << "\n" << fileText(redistDir() + "/redist.log");
    expectMovedAndCounted(before);
    EXPECT_EQ(catalogTriggers(), "4");
  }
}

// A run cut off by the loss of its connection to the database while a batch's collect step waits
// inside the run's unit of work, run as an administrator runs it (rqlext and its back end): the
// database server process of the CALL killed (the server ends every session and recovers by
// itself), or the run's own session ended by the server (the CALL goes on without it). rqlext
// says that the connection was lost and that a run with CONTINUE finishes the work, and ends
// non-zero; the database answers again by itself, and "redistribute nodegroup ... continue"
// finishes: every moved image's records follow it and the column's triggers are back.
TEST_F(Redistribution, RunCutOffByALostConnectionIsFinishedByContinue) {
  ::setenv("RQLCLP", ("rd" + std::to_string(::getpid())).c_str(), 1);
  const std::string lost =
      "the connection to the database was lost; run the redistribution again with CONTINUE to finish it";
  const std::string connected = "Database Connection Information";
  struct Cut {
    const char* what;
    bool crash;  // the CALL's server process killed; else the run's session ended
  } cuts[] = {{"the CALL's server process killed", true}, {"the run's session ended", false}};
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.what);
    ASSERT_NO_FATAL_FAILURE(spreadOver(cut.crash ? "0,1,2" : "0,1"));
    const std::vector<std::string> before = picHandles(kImages);
    const std::string hold = kPauseDir + "/collect";
    { std::ofstream(hold.c_str()) << "pause\n"; }
    ASSERT_NE(rqlextRun({"connect to " + db_}).out.find(connected), std::string::npos);
    long killed = 0;
    std::thread cutter([&] {
      if (eventually([&] { return stepPaused(hold); })) {
        if (cut.crash) {
          const std::string log = fileText(redistDir() + "/redist.log");
          const size_t at = log.find("redist1 entered. pid ");
          if (at != std::string::npos)
            killed = std::atol(log.c_str() + at + std::strlen("redist1 entered. pid "));
          if (killed > 0) ::kill(static_cast<pid_t>(killed), SIGKILL);
        } else {
          Connection c;
          c.scalar(
              "SELECT CAST(pg_terminate_backend(PID) AS VARCHAR(8)) FROM TAVOSYS.REDISTSESSIONS WHERE KIND = "
              "'R'");
        }
      }
      ::unlink(hold.c_str());
    });
    const CommandResult cutOff = rqlextRun({"redistribute nodegroup RQLDEFAULTGROUP"});
    cutter.join();
    EXPECT_NE(cutOff.out.find(lost), std::string::npos) << cutOff.out << cutOff.err;
    EXPECT_NE(cutOff.out.find("KMX0385E"), std::string::npos) << cutOff.out;
    EXPECT_EQ(cutOff.status, 3) << cutOff.out << cutOff.err;
    if (cut.crash) {
      ASSERT_GT(killed, 0);
      ASSERT_TRUE(serverAnswersAfterKill({static_cast<pid_t>(killed)}, db_));
    }
    ASSERT_NO_FATAL_FAILURE(reconnectAfterKilledRun(db_, *server_));
    EXPECT_EQ(catalogTriggers(), "0");

    ASSERT_NE(rqlextRun({"connect to " + db_}).out.find(connected), std::string::npos);
    const CommandResult finished = rqlextRun({"redistribute nodegroup RQLDEFAULTGROUP continue"});
    EXPECT_EQ(finished.status, 0) << finished.out << finished.err;
    EXPECT_NE(finished.out.find("KMX0055I"), std::string::npos) << finished.out;
    expectMovedAndCounted(before);
    EXPECT_EQ(catalogTriggers(), "4");
  }
  rqlextRun({"terminate"});
}

// A saved trigger text that does not run again fails the run before anything moves, names the
// text and keeps it for the next run.
TEST_F(Redistribution, TriggerThatCannotBeRecreatedIsKept) {
  const std::string bad =
      "CREATE TRIGGER NOSUCH.T1 AFTER INSERT ON NOSUCH.T FOR EACH ROW MODE RQLSQL BEGIN ATOMIC END";
  Connection c;
  c.execOk("CREATE TABLE TAVOSYS.REDISTRIGGERS (TRCHAR CHAR(1), TRTEXT CLOB(32K))");
  c.execOk("INSERT INTO TAVOSYS.REDISTRIGGERS (TRTEXT) VALUES ('" + bad + "')");
  const std::vector<std::string> before = picHandles(kImages);
  const Outcome o = redistribute(ThrowAwayInstance::shared().name(), db_);
  EXPECT_EQ(o.rc, -1) << o;
  EXPECT_NE(o.message.find("CreateTriggers"), std::string::npos) << o;
  EXPECT_NE(o.message.find("CREATE TRIGGER NOSUCH.T1"), std::string::npos) << o;
  EXPECT_EQ(value("SELECT CAST(TRTEXT AS VARCHAR(200)) FROM TAVOSYS.REDISTRIGGERS"), bad);
  EXPECT_EQ(picHandles(kImages), before);
  EXPECT_EQ(catalogTriggers(), "4");
  EXPECT_EQ(workTables(), "1");
  c.execOk("DROP TABLE TAVOSYS.REDISTRIGGERS");
}

}  // namespace
}  // namespace kmx::rql::test

namespace kmx::rql::test {
namespace {

// The client entry as the command line processor calls it: the package is bound on the first
// call, the procedure runs, the process is disconnected afterwards; without a connection the
// call fails with the connection message in the image client's error store.
TEST_F(Redistribution, CallerBindsCallsAndDisconnects) {
  ASSERT_NO_FATAL_FAILURE(spreadOver("0,2"));
  EXPECT_EQ(value("SELECT COUNT(*) FROM sysktx.rql_packages WHERE pkgname = 'KMXDIST3'"), "0");
  const int32_t rc = KMXRedistribute("RQLDEFAULTGROUP", "");
  {
    int32_t code = 0;
    char text[KMX_MEDIA_ERROR_SIZE] = {};
    DBiGetError(&code, text);
    EXPECT_EQ(rc, 0) << code << " " << text << "\n" << fileText(redistDir() + "/redist.log");
  }
  EXPECT_EQ(misplacedPics(), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM sysktx.rql_packages WHERE pkgname = 'KMXDIST3'"), "1");
  sqlca ca{};
  rqlaCommit(&ca);
  EXPECT_NE(ca.sqlcode, 0) << "the process is still connected";

  EXPECT_NE(KMXRedistribute("RQLDEFAULTGROUP", ""), 0);
  int32_t code = 0;
  char text[KMX_MEDIA_ERROR_SIZE] = {};
  DBiGetError(&code, text);
  EXPECT_STREQ(text, "_bestGetConnectInfo failed.  You must issue a rqlext connect to the database!");
  ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0);
}

// A procedure that answers SQLCODE -1 (here: a node group that is no name) fails the call;
// the CALL itself succeeded, so its sqlca has no text and the procedure's message is kept.
// The work is rolled back and the process disconnected.
TEST_F(Redistribution, CallerReportsAProcedureAnsweringMinusOne) {
  const std::string before = misplacedPics();
  EXPECT_EQ(KMXRedistribute("NO;GROUP", ""), -1);
  int32_t code = 0;
  char text[KMX_MEDIA_ERROR_SIZE] = {};
  DBiGetError(&code, text);
  EXPECT_EQ(code, -1) << text;
  EXPECT_STREQ(text, "The node group name NO;GROUP is not valid.");
  sqlca after{};
  rqlaCommit(&after);
  EXPECT_NE(after.sqlcode, 0) << "the process is still connected";
  EXPECT_EQ(misplacedPics(), before);
  EXPECT_EQ(workTables(), "0");
  sqlca ca{};
  ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0);
}

// A refusal of the procedure, before its run wrote redist.log, is recorded with its reason in
// the caller's log dist.log (in RQLMMTEMP, else the working directory), the log the command
// line processor names.
TEST_F(Redistribution, CallerLogsTheProcedureReason) {
  const char* temp = std::getenv("RQLMMTEMP");
  const std::string logDir = temp && *temp ? temp : ".";
  const struct {
    const char* group;
    const char* reason;
  } cases[] = {{"NOSUCHGROUP", "The node group NOSUCHGROUP does not exist."},
               {"NO;GROUP", "The node group name NO;GROUP is not valid."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    EXPECT_EQ(KMXRedistribute(c.group, ""), -1);
    int32_t code = 0;
    char text[KMX_MEDIA_ERROR_SIZE] = {};
    DBiGetError(&code, text);
    EXPECT_STREQ(text, c.reason);
    const std::string log = fileText(logDir + "/dist.log");
    EXPECT_NE(
        log.find(std::string("dist: the redistribution failed (rc=-1, SQLCODE -1): ") + c.reason + "\n"),
        std::string::npos)
        << log;
    sqlca ca{};
    ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0);
  }
}

}  // namespace
}  // namespace kmx::rql::test

namespace kmx::rql::test {
namespace {

// rql sql shows the procedure's outputs; a caller without SYSADM is refused before anything
// runs, the instance owner's CALL finds nothing left to move.
TEST_F(Redistribution, CallThroughRqlSqlAndCallerWithoutSysadm) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  const std::string call = "CALL \"KMXRDIST.DLL!_dbRedistributeSP\"('RQLDEFAULTGROUP', '" + inst.name() +
                           "', '" + db_ + "', '', ?, ?, ?)";
  CommandResult r = inst.rql({"sql", db_, call});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The return code 0; SQLCODE and message are not returned.
  EXPECT_NE(r.out.find("0     -     -"), std::string::npos) << r.out;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  TestAccount account("kmxr" + std::to_string(::getpid() % 10000));
  ASSERT_TRUE(account.made());
  const CommandResult added = inst.rql({"user", "add", account.name()});
  ASSERT_EQ(added.status, 0) << added.err;
  r = inst.rql({"sql", db_, call}, account.name());
  EXPECT_NE(r.out.find("-1"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("This command must be issued from the instance owning id!"), std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(workTables(), "0");
}

}  // namespace
}  // namespace kmx::rql::test

namespace kmx::rql::test {
namespace {

// The rewrite finds each moved row by the key the finding query read. A row changed between that
// query and the rewrite (here every row updated while the collect step waits) has a new key; it
// is then found by its handle. Either way every moved image is rewritten and its records follow.
TEST_F(Redistribution, RowsChangedWhileTheBatchRunsAreStillRewritten) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  const std::string changedLine = "changed since it was found";
  struct Case {
    const char* name;
    const char* spread;
    bool changeRows;
  } cases[] = {{"rows unchanged", "0,1", false}, {"rows updated during collect", "0,1,2", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(spreadOver(c.spread));
    const std::vector<std::string> before = picHandles(kImages);
    const std::string hold = kPauseDir + "/collect";
    if (c.changeRows) std::ofstream(hold.c_str()) << "pause\n";
    bool updated = false;
    std::thread changer([&] {
      if (!c.changeRows) return;
      const bool paused = eventually([&] { return stepPaused(hold); });
      // Every row gets a new version, and with it a new key; its handle stays. Other writers are
      // refused while the run has the triggers dropped: the change comes from a superuser's
      // session in replica mode, which fires no trigger, the write guard included.
      if (paused) {
        Connection w;
        updated = w.scalar(
                      "SELECT set_config('session_replication_role', 'replica', false) FROM "
                      "(VALUES(1)) AS t") == "replica" &&
                  w.exec("UPDATE BARS.PICS SET ID = ID") == 0;
      }
      ::unlink(hold.c_str());
    });
    const Outcome o = redistribute(inst.name(), db_);
    changer.join();
    const std::string log = fileText(redistDir() + "/redist.log");
    ASSERT_EQ(o.rc, 0) << o << "\n" << log;
    EXPECT_EQ(updated, c.changeRows);
    EXPECT_EQ(log.find(changedLine) != std::string::npos, c.changeRows) << log;
    expectMovedAndCounted(before);
    EXPECT_EQ(catalogTriggers(), "4");
  }
}

}  // namespace
}  // namespace kmx::rql::test

namespace kmx::rql::test {
namespace {

// A batch of many moved images, one of them still waiting in a queue of the catalog monitor
// although the catalog holds its records (catalogued by a request of its own): the queues are
// searched for the whole batch at once; the waiting image's records move with it like every
// other image's (the delete step removes the old ones in any case), and its queue row gets the
// new handle and node, so that the monitor finds it catalogued on its new node.
TEST_F(Redistribution, ImageWaitingInAQueueKeepsItsQueueRowAndItsRecordsInABatchOfMany) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  // From one node to three: most rows change their node.
  for (const char* spread : {"0", "0,1,2"}) {
    CommandResult r = inst.rql({"nodegroup", "redistribute", "RQLDEFAULTGROUP", "--nodes", spread});
    ASSERT_EQ(r.status, 0) << r.err;
    if (std::strcmp(spread, "0") == 0) {
      ASSERT_EQ(redistribute(inst.name(), db_).rc, 0);
    }
  }
  ASSERT_GE(std::stoi(misplacedPics()), 9) << "too few moved rows for a batch of many";
  const std::vector<std::string> before = picHandles(kImages);
  const std::string waitingId = value(
      "SELECT MIN(ID) FROM BARS.PICS WHERE INTEGER(SUBSTR(CAST(PIC AS VARCHAR(250)), 184, 4)) <> "
      "NODENUMBER(PIC)");
  const std::string& waiting = before[std::stoi(waitingId) - 1];
  {
    Engine e(catalogDir());
    for (const char* cls : kClasses) ASSERT_TRUE(e.holds(waiting, cls)) << cls;
  }
  // The request server's monitor would take the queue row while the test looks at it: it is
  // stopped until the test ends.
  server_->stop();
  struct Restart {
    ~Restart() { server_->start({"-t", "-f", db_}, db_); }
  } restart;
  Connection c;
  c.execOk(
      "INSERT INTO TAVOSYS.VEXOINSERT (TABLE_NAME, COLUMN_NAME, IMAGE_ID) VALUES ('BARS.PICS', 'PIC', '" +
      waiting + "')");

  const Outcome o = redistribute(inst.name(), db_);
  const std::string log = fileText(redistDir() + "/redist.log");
  ASSERT_EQ(o.rc, 0) << o << "\n" << log;
  EXPECT_EQ(log.find("failed in checkInQ"), std::string::npos) << log;
  EXPECT_EQ(misplacedPics(), "0");
  const std::string now = picHandles(kImages)[std::stoi(waitingId) - 1];
  ASSERT_NE(now, waiting);
  EXPECT_EQ(value("SELECT COUNT(*) FROM TAVOSYS.VEXOINSERT WHERE IMAGE_ID = '" + now +
                  "' AND NODE = " + std::to_string(kmx::redist::handleNode(now))),
            "1");
  EXPECT_EQ(value("SELECT COUNT(*) FROM TAVOSYS.VEXOINSERT WHERE IMAGE_ID = '" + waiting + "'"), "0");
  // Every image, the waiting one included, is where its handle says, counted once.
  expectMovedAndCounted(before);

  // The monitor then takes the queue row: the image keeps its records, and no error row is
  // written for it.
  const std::string errors = value("SELECT COUNT(*) FROM TAVOSYS.VEXOERROR");
  server_->start({"-t", "-f", db_}, db_);
  EXPECT_TRUE(eventually([&] { return value("SELECT COUNT(*) FROM TAVOSYS.VEXOINSERT") == "0"; }));
  EXPECT_EQ(value("SELECT COUNT(*) FROM TAVOSYS.VEXOERROR"), errors);
  server_->stop();
  expectMovedAndCounted(before);
}

// The rewrite of a user's table runs with that table owner's rights only. A second account owns a
// catalogued image table whose rows move (open to everybody, so that any session may write it);
// its trigger and its row-level policy (forced on the
// owner too) try to become the extender's role or the request server's, or the run's own login
// by RESET ROLE, and then to change the other user's metadata. The run rewrites the user's
// handles as before; the trigger and the policy ran as the user, every change of role was
// refused, and nothing of the other user's changed.
TEST_F(Redistribution, OwnersCodeFiredByTheRewriteRunsWithTheOwnersRightsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  TestAccount account("kmxo" + std::to_string(::getpid() % 10000));
  ASSERT_TRUE(account.made());
  ASSERT_EQ(inst.rql({"user", "add", account.name()}).status, 0);
  std::string role = account.name();
  for (char& ch : role) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string& s = role;
  const std::string table = s + ".MINE";
  struct Dropped {
    std::string role;
    ~Dropped() {
      Connection c;
      c.exec("DROP SCHEMA " + role + " CASCADE");
      c.exec("DROP OWNED BY \"" + role + "\"");
      c.exec("DROP ROLE \"" + role + "\"");
    }
  } dropped{role};
  // The rows spread over the three nodes, then made to live on node 0 alone.
  ASSERT_EQ(inst.rql({"nodegroup", "redistribute", "RQLDEFAULTGROUP", "--nodes", "0,1,2"}).status, 0);
  ASSERT_EQ(redistribute(inst.name(), db_).rc, 0);
  auto asUser = [&](const std::vector<std::string>& statements) {
    const int status = runAs(account.name(), [&] {
      Connection u;
      for (const std::string& sql : statements)
        if (firstValue(u, sql) != "ok") return 1;
      return 0;
    });
    return status;
  };
  std::vector<std::string> made = ownercode::lootTable(s);
  made.push_back("CREATE TABLE " + table + " (ID INTEGER NOT NULL, PIC TAVOSYS.RQLIMAGE)");
  made.push_back("GRANT SELECT, UPDATE ON " + table + " TO PUBLIC");
  ASSERT_EQ(asUser(made), 0);
  callImageProcedure("dbiEnableTableSP", {db_.c_str(), s.c_str(), "", table.c_str()});
  callImageProcedure("dbiEnableColumnSP", {db_.c_str(), s.c_str(), table.c_str(), "PIC"});
  for (int id = 1; id <= kImages; ++id) importBar(db_, table, id);
  makeColumnCatalog(db_, table, "PIC", {"averagecolor"});
  ASSERT_TRUE(eventually([&] {
    return value("SELECT COUNT(*) FROM TAVOSYS.VEXOADD WHERE TABLE_NAME = '" + table + "'") == "0";
  }));
  // As another role the code would change the other user's metadata.
  std::vector<std::string> armed = ownercode::probeFunctions(s, ownercode::changeRemarks("'BARS'"));
  for (const std::string& a : ownercode::armTable(s, table)) armed.push_back(a);
  ASSERT_EQ(asUser(armed), 0);
  ASSERT_EQ(inst.rql({"nodegroup", "redistribute", "RQLDEFAULTGROUP", "--nodes", "0"}).status, 0);
  const std::string misplaced =
      "SELECT COUNT(*) FROM " + table +
      " WHERE INTEGER(SUBSTR(CAST(PIC AS VARCHAR(250)), 184, 4)) <> NODENUMBER(PIC)";
  ASSERT_NE(value(misplaced), "0") << "no row of the user's table changed its node";

  const Outcome o = redistribute(inst.name(), db_);
  EXPECT_EQ(o.rc, 0) << o << "\n" << fileText(redistDir() + "/redist.log");
  EXPECT_EQ(value(misplaced), "0");
  Connection c;
  const ownercode::Loot loot = ownercode::readLoot(c, s, role);
  EXPECT_GT(loot.ran, 0u);
  EXPECT_EQ(loot.refused, 4 * loot.ran);
  long changed = 0;
  for (const std::vector<std::string>& row :
       media::rows(c, "SELECT BASEMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TQUALIFIER = 'BARS'"))
    changed += std::stol(c.scalar("SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM " + row[0] +
                                  " WHERE CAST(REMARKS AS VARCHAR(100)) = 'changed'"));
  EXPECT_EQ(changed, 0);
  callImageProcedure("dbiDisableTableSP", {table.c_str(), db_.c_str(), s.c_str()});
}

}  // namespace
}  // namespace kmx::rql::test

namespace kmx::rql::test {
namespace {

// The run's sessions are told apart by their record in TAVOSYS.REDISTSESSIONS, which only the run
// writes, and a run is under way while the session of its own record is. Another account, given
// INSERT, UPDATE and DELETE on the table, holds in its session the advisory keys the run once took
// (one exclusive, the other exclusive and shared): a run still starts, and while its triggers are
// dropped the account's insert, Replace and delete are refused at once naming the redistribution,
// as is a TRUNCATE of the table's owner; the run completes and the images are what they were.
TEST_F(Redistribution, AdvisoryKeysOfAnotherAccountNeitherStopNorPassARun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  OrdinaryUser user("kmxk");
  ASSERT_TRUE(user.made()) << user.why();
  struct Granted {
    std::string role;
    ~Granted() {
      Connection c;
      c.exec("REVOKE ALL ON BARS.PICS FROM \"" + role + "\"");
    }
  } granted{user.role()};
  {
    Connection c;
    c.execOk("GRANT SELECT, INSERT, UPDATE, DELETE ON BARS.PICS TO \"" + user.role() + "\"");
  }
  AccountSession session(user.name());
  for (const char* key : {"pg_try_advisory_lock(2046147142)", "pg_try_advisory_lock(2046147143)",
                          "pg_try_advisory_lock_shared(2046147143)"})
    ASSERT_EQ(session.run(std::string("SELECT CAST(") + key + " AS INTEGER) FROM (VALUES(1)) AS t"), "1")
        << key;

  ASSERT_NO_FATAL_FAILURE(spreadOver("0,2"));
  const std::vector<std::string> before = picHandles(kImages);
  const std::string rows = value("SELECT COUNT(*) FROM BARS.PICS");
  const auto content = [](int id) {
    return value("SELECT md5(CAST(TAVOSYS.Content(PIC) AS BLOB(2 G))) FROM BARS.PICS WHERE ID = " +
                 std::to_string(id));
  };
  const std::string fourth = content(4);
  const std::vector<std::string> writes = {
      "INSERT INTO BARS.PICS VALUES (301, TAVOSYS.RQLImage('" + db_ + "', 'bar3.bmp', 'ASIS', 1, NULL))",
      "UPDATE BARS.PICS SET PIC = TAVOSYS.Replace(PIC, 'bar1.bmp', 'ASIS', 1, NULL) WHERE ID = 4",
      "DELETE FROM BARS.PICS WHERE ID = 5",
  };
  bool reached = false;
  std::vector<std::string> during;
  CliError truncated;
  const Outcome o = runWhilePaused(
      kPauseDir + "/collect",
      [&] {
        for (const std::string& sql : writes) during.push_back(session.run(sql));
        Connection owner;
        if (owner.exec("TRUNCATE TABLE BARS.PICS") != SQL_SUCCESS) truncated = owner.lastError();
      },
      &reached);
  ASSERT_TRUE(reached) << "no step paused";
  ASSERT_EQ(o.rc, 0) << o << "\n" << fileText(redistDir() + "/redist.log");
  ASSERT_EQ(during.size(), writes.size());
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(during[i].rfind("<error 55006>", 0), 0u) << writes[i] << ": " << during[i];
    EXPECT_NE(during[i].find("_dbRedistributeSP"), std::string::npos) << writes[i] << ": " << during[i];
  }
  EXPECT_EQ(truncated.state, "55006") << truncated.message;
  EXPECT_NE(truncated.message.find("_dbRedistributeSP"), std::string::npos) << truncated.message;
  expectMovedAndCounted(before);
  EXPECT_EQ(value("SELECT COUNT(*) FROM BARS.PICS"), rows);
  EXPECT_EQ(content(4), fourth);
  EXPECT_EQ(catalogTriggers(), "4");
}

// A trigger of a user's own that bears the guard's name, on a table whose name is in mixed case,
// is none of the run's: runs, with and without CONTINUE, complete and leave it as it was.
TEST_F(Redistribution, UsersTriggerNamedLikeTheGuardIsLeftAlone) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  Connection c;
  c.execOk("CREATE SCHEMA \"MiXed\"");
  struct Dropped {
    ~Dropped() {
      Connection c;
      c.exec("DROP SCHEMA \"MiXed\" CASCADE");
    }
  } dropped;
  c.execOk("CREATE TABLE \"MiXed\".\"CaSe\" (I INTEGER)");
  c.execOk("CREATE FUNCTION \"MiXed\".mine() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NULL; END$$");
  c.execOk(
      "CREATE TRIGGER kmxredistguard BEFORE INSERT ON \"MiXed\".\"CaSe\" FOR EACH STATEMENT EXECUTE FUNCTION "
      "\"MiXed\".mine()");
  const std::string mine =
      "SELECT COUNT(*) FROM pg_trigger t JOIN pg_class r ON r.oid = t.tgrelid WHERE r.relname = 'CaSe' AND "
      "t.tgname = 'kmxredistguard'";
  ASSERT_EQ(value(mine), "1");
  ASSERT_NO_FATAL_FAILURE(spreadOver("0,1"));
  const std::vector<std::string> before = picHandles(kImages);
  for (const char* cont : {"", "CONTINUE"}) {
    SCOPED_TRACE(cont);
    const Outcome o = redistribute(inst.name(), db_, cont);
    ASSERT_EQ(o.rc, 0) << o << "\n" << fileText(redistDir() + "/redist.log");
    expectMovedAndCounted(before);
    EXPECT_EQ(value(mine), "1");
  }
  EXPECT_EQ(catalogTriggers(), "4");
}

// A run that waits too long for a lock of the table it works on (here another session's open unit
// of work holds the table in SHARE mode, which the write guard's creation waits for) fails with
// -911 naming the table and that session; nothing is left half done, and the next run completes.
TEST_F(Redistribution, RunThatWaitsForALockNamesTheTableAndTheSession) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  ASSERT_NO_FATAL_FAILURE(spreadOver("0,2"));
  const std::vector<std::string> before = picHandles(kImages);
  Outcome o;
  std::string holder;
  {
    Connection w;
    ASSERT_EQ(SQLSetConnectOption(w.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
    holder = w.scalar("SELECT CAST(pg_backend_pid() AS VARCHAR(12)) FROM (VALUES(1)) AS t");
    w.execOk("LOCK TABLE BARS.PICS IN SHARE MODE");
    o = redistribute(inst.name(), db_);
    SQLTransact(w.env(), w.dbc(), SQL_ROLLBACK);
  }
  EXPECT_EQ(o.rc, -1) << o;
  EXPECT_EQ(o.sqlcode, -911) << o;
  EXPECT_NE(o.message.find("BARS.PICS"), std::string::npos) << o;
  EXPECT_NE(o.message.find("session " + holder), std::string::npos) << o;
  EXPECT_EQ(picHandles(kImages), before);
  EXPECT_EQ(catalogTriggers(), "4");

  o = redistribute(inst.name(), db_, "CONTINUE");
  ASSERT_EQ(o.rc, 0) << o << "\n" << fileText(redistDir() + "/redist.log");
  expectMovedAndCounted(before);
}

}  // namespace
}  // namespace kmx::rql::test
