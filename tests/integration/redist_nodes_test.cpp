// redist_nodes_test.cpp: image-query catalogs kept per node. With the extender data path set,
// the catalog of a column exists in the directory of every node of its node group, each image's
// records are in the directory of the node its handle names (and in no other), a column search
// reads every node directory and ranks all images as one list would, and after a redistribution
// the moved images are found in their new nodes' directories, also those a queue still lists.
// Then a catalogue whose database server ends under it. A throw-away instance of three logical
// nodes whose default group spans them all before the images are imported.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "catalog_probe.h"
#include "endpoint.h"
#include "image_db_fixture.h"
#include "kmxsrv_process.h"
#include "kmxvexodir.h"
#include "kmxvexo.h"
#include "media_fixture.h"
#include "packet.h"
#include "postmaster_children.h"
#include "redist_fixture.h"
#include "rql_fixture.h"
#include "registry.h"
#include "rqlapp.h"

namespace kmx::rql::test {
namespace {

const std::string kTop = mediaTop("rdnodestop");
// The procedure's test stop: a run that finds this file after committing a batch removes it
// and ends its server process there. The setting reaches the database server at its start.
const std::string kStopFile = kTop + "/temp/redist.stop";
[[maybe_unused]] const bool kSettingsSet =
    setImageSettings(kTop, REDIST_KMXPATH) && ::setenv("RQLMMREDISTSTOP", kStopFile.c_str(), 1) == 0;
[[maybe_unused]] const bool kBindPath =
    ::setenv("PATH", (std::string(BIND_FILE_DIR) + ":" + std::getenv("PATH")).c_str(), 1) == 0;
constexpr int kImages = 24;
const char* const kClasses[] = {"ZvColorFeatureClass", "ZvColorHistogramFeatureClass"};

class NodeCatalogs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    db_ = inst.database();
    placeRedistributionFiles(inst);
    if (HasFatalFailure()) return;
    makeSettingsDirectories(kTop, inst.owner(), {"import", "store", "temp", "mmtop", "data"});
    // The extender's data path, in its instance profile: kmxsrv, the database server and the
    // step programs it starts read it there.
    ASSERT_EQ(kmx::os::regSetValue(nullptr, "SOFTWARE\\KTX\\RQL Extenders\\PROFILES\\" + inst.name(),
                                   "RQLMMDATAPATH", kTop + "/data"),
              kmx::os::RegResult::ok);
    std::vector<int> reds;
    for (int i = 0; i < kImages; ++i) reds.push_back(40 * i / (kImages - 1));
    makeBarImages(kTop + "/import", reds);
    // The default group spans nodes 0, 1 and 2 before the table exists: its rows, and so the
    // handles of its images, are spread over the three.
    for (const char* n : {"1", "2"}) ASSERT_EQ(inst.rql({"node", "add", n}).status, 0) << n;
    CommandResult r = inst.rql({"nodegroup", "redistribute", "RQLDEFAULTGROUP", "--nodes", "0,1,2"});
    ASSERT_EQ(r.status, 0) << r.err;
    server_ = new KmxsrvProcess(KMXSRV_PATH, "rdnodestest");
    server_->start({"-t", "-f", db_}, db_);
    enableImageTables(db_, {"PICS"});
    for (int id = 1; id <= kImages; ++id) importBar(db_, "BARS.PICS", id);
    makeColumnCatalog(db_, "BARS.PICS", "PIC", {"averagecolor", "histogram"});
    const std::map<long, uint32_t> expected = expectedPerNode();
    ASSERT_TRUE(eventually([&] { return recordsPerNode() == expected; }))
        << "the images were not catalogued in their nodes' directories";
    sqlca ca;
    ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0);
  }
  static void TearDownTestSuite() {
    sqlca ca;
    rqlaConnectReset(&ca);
    delete server_;
    server_ = nullptr;
    kmx::os::regDeleteValue(nullptr,
                            "SOFTWARE\\KTX\\RQL Extenders\\PROFILES\\" + ThrowAwayInstance::shared().name(),
                            "RQLMMDATAPATH");
    removeMediaSetup(kTop);
  }

  static std::string nodeDir(long node) {
    char name[16];
    std::snprintf(name, sizeof name, "NODE%04ld", node);
    return kTop + "/data/" + name + "/VEXO/" + db_;
  }
  static std::string value(const std::string& sql) {
    Connection c;
    return c.scalar(sql);
  }
  // Images per node as their handles name them, and records per node directory (colour
  // class), both as "node:count" lists.
  static std::map<long, uint32_t> expectedPerNode() {
    std::map<long, uint32_t> out;
    for (const std::string& h : picHandles(kImages)) ++out[kmx::vexoHandleNode(h)];
    return out;
  }
  static std::map<long, uint32_t> recordsPerNode() {
    std::map<long, uint32_t> out;
    for (long node = 0; node <= 2; ++node) {
      Engine e(nodeDir(node));
      if (const uint32_t n = e.counted(kClasses[0])) out[node] = n;
    }
    return out;
  }
  // Each image's records are in its handle's node directory and in no other.
  static void expectRecordsWhereHandlesSay() {
    const std::vector<std::string> hs = picHandles(kImages);
    for (long node = 0; node <= 2; ++node) {
      Engine e(nodeDir(node));
      for (const std::string& h : hs)
        for (const char* cls : kClasses)
          EXPECT_EQ(e.holds(h, cls), kmx::vexoHandleNode(h) == node) << node << " " << cls;
    }
  }
  // A search finds every image once, in the order of their distances, and a shorter one
  // answers the head of the same list.
  static void expectSearchFindsAll() {
    SearchClient c(db_);
    const auto all = c.searchRed("BARS.PICS", kImages + 10);
    ASSERT_EQ(all.size(), static_cast<size_t>(kImages));
    std::vector<std::string> keys, expected = picHandles(kImages);
    for (const auto& [k, d] : all) keys.push_back(k);
    for (size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].second, all[i].second) << i;
    std::sort(keys.begin(), keys.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);
    const auto head = c.searchRed("BARS.PICS", 5);
    ASSERT_EQ(head.size(), 5u);
    for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(head[i].first, all[i].first) << i;
  }

  // The rows moved onto nodes (a list such as "0,1", leaving out the node emptied) and
  // redistributed: the run answers 0, every image lies on the node its handle names, none on
  // the emptied node, each node directory holds the records of its images alone, and the
  // search finds every image.
  static void redistributeOnto(const char* nodes, long emptied) {
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    ASSERT_NO_FATAL_FAILURE(spreadOver(nodes));
    const Outcome o = redistribute(inst.name(), db_);
    ASSERT_EQ(o.callRc, 0) << o;
    ASSERT_EQ(o.rc, 0) << o;
    EXPECT_EQ(misplacedPics(), "0");
    EXPECT_EQ(expectedPerNode().count(emptied), 0u);
    EXPECT_EQ(recordsPerNode(), expectedPerNode());
    expectRecordsWhereHandlesSay();
    expectSearchFindsAll();
  }

  static std::string db_;
  static KmxsrvProcess* server_;
};

std::string NodeCatalogs::db_;
KmxsrvProcess* NodeCatalogs::server_ = nullptr;

TEST_F(NodeCatalogs, ImagesAreCataloguedInTheirNodesDirectoriesAndSearchedTogether) {
  const std::map<long, uint32_t> perNode = expectedPerNode();
  ASSERT_GE(perNode.size(), 2u) << "the rows did not spread over the nodes";
  for (long node = 0; node <= 2; ++node) {
    struct stat st;
    EXPECT_EQ(::stat((nodeDir(node) + "/FeatIdx.Q1").c_str(), &st), 0) << node;
  }
  expectRecordsWhereHandlesSay();
  expectSearchFindsAll();
}

TEST_F(NodeCatalogs, MovedImagesAreFoundInTheirNewNodesDirectories) {
  ASSERT_NO_FATAL_FAILURE(redistributeOnto("0,1", 2));
}

// The server process ends between the commit of a batch's rewrite and its delete step: the moved
// images' records are under their new handles on their new nodes and still under the old ones
// on the old nodes. A run with CONTINUE (no hand needed: the dead run's RSTATUS tells it that run
// died) deletes the old ones first, and the counters are right again.
TEST_F(NodeCatalogs, OldRecordsLeftByACrashAfterTheCommitAreDeletedByTheNextRun) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  ASSERT_NO_FATAL_FAILURE(spreadOver("0,1,2"));
  const std::vector<std::string> before = picHandles(kImages);
  { std::ofstream(kStopFile.c_str()) << "stop\n"; }
  const Outcome crashed = redistribute(inst.name(), db_);
  EXPECT_NE(crashed.callRc, 0) << crashed;
  struct stat st;
  EXPECT_NE(::stat(kStopFile.c_str(), &st), 0) << "the run did not reach the stop";
  // The database server has restarted: a new session of this process and of the request server.
  ASSERT_NO_FATAL_FAILURE(reconnectAfterKilledRun(db_, *server_));
  EXPECT_EQ(misplacedPics(), "0");  // one batch held every moved image, and its rewrite is committed
  const std::vector<std::string> after = picHandles(kImages);
  std::vector<std::pair<std::string, long>> old;  // old handle, old node
  for (size_t i = 0; i < before.size(); ++i)
    if (after[i] != before[i]) old.emplace_back(before[i], kmx::vexoHandleNode(before[i]));
  ASSERT_FALSE(old.empty());
  for (const auto& [h, node] : old) {
    Engine e(nodeDir(node));
    EXPECT_TRUE(e.holds(h, kClasses[0])) << "old record gone before the delete step: " << node;
  }
  expectRecordsWhereHandlesSay();  // the new ones are in place

  const Outcome o = redistribute(inst.name(), db_, "CONTINUE");
  ASSERT_EQ(o.callRc, 0) << o;
  EXPECT_EQ(o.rc, 0) << o;
  for (const auto& [h, node] : old)
    for (long n = 0; n <= 2; ++n)
      for (const char* cls : kClasses) EXPECT_FALSE(Engine(nodeDir(n)).holds(h, cls)) << n << " " << cls;
  expectRecordsWhereHandlesSay();
  EXPECT_EQ(recordsPerNode(), expectedPerNode());
  EXPECT_EQ(value("SELECT COUNT(*) FROM syscat.tables WHERE tabschema = 'TAVOSYS' AND tabname IN ('RSTATUS', "
                  "'VEXOMAP', 'NODESTATUS', 'VEXOFEATURES')"),
            "0");
  expectSearchFindsAll();
}

// A node whose directory holds no catalog (as one that joined after the catalog was made) gets
// images, and its add step, having made the catalog there, fails on a table file that is there
// and does not open (damaged): the run names the file and why, and the saved state comes back on
// every node, which for that node is no catalog index and no table the add step made, while the
// damaged file is as it was. Once that file is gone, CONTINUE makes the catalog there and
// finishes.
TEST_F(NodeCatalogs, FailedAddStepTakesAwayWhatItMadeOnANodeThatHadNoCatalog) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  ASSERT_NO_FATAL_FAILURE(redistributeOnto("0,2", 1));
  const std::string dir = nodeDir(1);
  ASSERT_EQ(runCommand("/bin/rm", {"-rf", dir}).status, 0);
  ASSERT_EQ(runCommand("/bin/mkdir", {"-p", dir}).status, 0);
  const std::string histogram = dir + "/ColorHiF.Q1";
  const std::string damaged(8192, 'x');
  std::ofstream(histogram, std::ios::binary) << damaged;
  if (!inst.owner().empty()) {
    ASSERT_EQ(runCommand("/bin/chown", {"-R", inst.owner(), kTop + "/data"}).status, 0);
  }
  ASSERT_NO_FATAL_FAILURE(spreadOver("0,1,2"));
  ASSERT_NE(value("SELECT COUNT(*) FROM BARS.PICS WHERE NODENUMBER(PIC) = 1"), "0")
      << "no image moves to node 1";
  const std::vector<std::string> before = picHandles(kImages);

  const Outcome failed = redistribute(inst.name(), db_);
  EXPECT_NE(failed.rc, 0) << failed;
  for (const std::string& said : {std::string("after ahandle"), std::string("node 1"),
                                  "\"" + histogram + "\"", std::string("it is damaged")})
    EXPECT_NE(failed.message.find(said), std::string::npos) << said << "\n" << failed;
  EXPECT_EQ(picHandles(kImages), before);
  struct stat st;
  for (const char* made : {"FeatIdx.Q1", "ColorFeF.Q1"})
    EXPECT_NE(::lstat((dir + "/" + made).c_str(), &st), 0)
        << made << " made by the failed add step is still there";
  EXPECT_EQ(fileText(histogram), damaged);
  for (long node = 0; node <= 2; ++node)
    for (const char* backup : {"FeatIdx.Q1X", "ColorFeF.Q1X", "ColorHiF.Q1X"})
      EXPECT_NE(::lstat((nodeDir(node) + "/" + backup).c_str(), &st), 0) << node << " " << backup;

  ASSERT_EQ(::unlink(histogram.c_str()), 0);
  const Outcome finished = redistribute(inst.name(), db_, "CONTINUE");
  ASSERT_EQ(finished.rc, 0) << finished;
  EXPECT_EQ(misplacedPics(), "0");
  EXPECT_EQ(recordsPerNode(), expectedPerNode());
  expectRecordsWhereHandlesSay();
  expectSearchFindsAll();
}

// Images catalogued FOR ALL while the column's queue still lists them (as a new catalog fills
// it): the re-analysis takes the images it catalogued out of the queue. Images that a queue
// lists although the catalog holds their records (catalogued one by one meanwhile) keep their
// records through a redistribution: they move to the new nodes as every other image's do, and
// their queue rows follow them, so that cataloguing the queue afterwards finds them held.
TEST_F(NodeCatalogs, QueuedImagesKeepTheirRecordsThroughARedistribution) {
  const std::string queueAll =
      "INSERT INTO TAVOSYS.VEXOADD (TABLE_NAME, COLUMN_NAME, IMAGE_ID) SELECT 'BARS.PICS', 'PIC', CAST(PIC "
      "AS "
      "VARCHAR(250)) FROM BARS.PICS";
  const std::string queued = "SELECT COUNT(*) FROM TAVOSYS.VEXOADD WHERE TABLE_NAME = 'BARS.PICS'";
  SearchClient admin(db_, 1);
  {
    Connection c;
    c.execOk(queueAll);
  }
  ASSERT_EQ(value(queued), std::to_string(kImages));
  Reply all = admin.catalogRequest(ZVREANALYZECATALOG, {""});
  EXPECT_EQ(all.rc, 0) << all.message;
  EXPECT_EQ(value(queued), "0") << "the images catalogued FOR ALL are still queued";
  EXPECT_EQ(recordsPerNode(), expectedPerNode());

  {
    Connection c;
    c.execOk(queueAll);
  }
  ASSERT_NO_FATAL_FAILURE(redistributeOnto("0,2", 1));
  // The queue rows name the images' new handles.
  EXPECT_EQ(value(queued + " AND IMAGE_ID IN (SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.PICS)"),
            std::to_string(kImages));

  // Cataloguing the queue finds every image held on its node and empties the queue.
  Reply fresh = admin.catalogRequest(ZVCATALOGCOLUMN);
  EXPECT_EQ(fresh.rc, 0) << fresh.message;
  EXPECT_EQ(value(queued), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM TAVOSYS.VEXOERROR"), "0");
  EXPECT_EQ(recordsPerNode(), expectedPerNode());
  expectRecordsWhereHandlesSay();
}

// The database server ends (its postmaster killed) while the column is catalogued FOR ALL, some
// images catalogued already: the request answers that it did not finish, never success. The
// request waits, after its first images, at the catalog directory of another node, which the
// test holds locked until the server and its sessions are gone. Sent again once the server is
// back, the request catalogues every image.
TEST_F(NodeCatalogs, CataloguingCutOffByTheDatabaseServerSaysSo) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  {
    // A new catalog of the column: no directory holds a record.
    SearchClient admin(db_, 1);
    Reply r = admin.catalogRequest(ZVDELETECATALOG);
    ASSERT_EQ(r.rc, 0) << r.message;
    r = admin.catalogRequest(ZVCREATECATALOG, {}, true);
    ASSERT_EQ(r.rc, 0) << r.message;
    for (const char* f : {"averagecolor", "histogram"}) {
      r = admin.catalogRequest(ZVADDFEATURE, {f});
      ASSERT_EQ(r.rc, 0) << f << " " << r.message;
    }
  }
  ASSERT_EQ(value("SELECT TRIM(ZVCATNAME) FROM TAVOSYS.VEXOMETA WHERE ZVTABLE = 'BARS.PICS'"), "Q1");
  ASSERT_TRUE(recordsPerNode().empty());
  {
    // The test instance commits without waiting for its log, and a crash loses what the log
    // buffers held: a commit that waits for the log writes out the new catalog's with it.
    Connection c;
    c.execOk("SET synchronous_commit = on");
    c.execOk("CREATE TABLE BARS.DURABLE (ID INTEGER)");
    c.execOk("DROP TABLE BARS.DURABLE");
  }

  // The images in the order the request reads them: those before the first image of a locked
  // node are catalogued, then the request waits. The server's own node (0) and the first
  // image's node stay unlocked.
  std::vector<std::string> order;
  {
    Connection c;
    SQLHSTMT h = c.stmt();
    std::string text = "SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.PICS";
    SQLRETURN r = SQLExecDirect(h, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
    while (r == SQL_SUCCESS && (r = SQLFetch(h)) == SQL_SUCCESS) {
      char buffer[251] = {0};
      SQLINTEGER length = 0;
      SQLGetData(h, 1, SQL_C_CHAR, buffer, sizeof buffer, &length);
      order.emplace_back(buffer);
    }
    SQLFreeStmt(h, SQL_DROP);
  }
  ASSERT_EQ(order.size(), static_cast<size_t>(kImages));
  const long first = kmx::vexoHandleNode(order.front());
  auto locked = [&](long node) { return node != 0 && node != first; };
  size_t before = 0;
  while (before < order.size() && !locked(kmx::vexoHandleNode(order[before]))) ++before;
  ASSERT_GT(before, 0u);
  ASSERT_LT(before, order.size()) << "no image of a node that can be locked";
  std::vector<std::unique_ptr<kmx::VexoCatalogFileLock>> locks;
  for (long node = 0; node <= 2; ++node)
    if (locked(node)) locks.push_back(std::make_unique<kmx::VexoCatalogFileLock>(nodeDir(node), true));

  Reply reply;
  std::thread request([&] {
    SearchClient admin(db_, 1);
    reply = admin.catalogRequest(ZVREANALYZECATALOG, {""});
  });
  auto catalogued = [&] {
    uint32_t n = 0;
    for (long node = 0; node <= 2; ++node)
      if (!locked(node)) {
        kmx::VexoCatalogFileLock shared(nodeDir(node), false);
        n += Engine(nodeDir(node)).counted(kClasses[0]);
      }
    return n;
  };
  const bool waiting = eventually([&] { return catalogued() == before; });
  const pid_t postmaster = postmasterPid(inst);
  const std::vector<pid_t> sessions = childrenOf(postmaster);
  if (waiting && postmaster > 0) ::kill(postmaster, SIGKILL);
  // Every session of the old server ends once it sees its postmaster gone.
  const bool gone = eventually([&] {
    for (const pid_t p : sessions)
      if (!processEnded(p)) return false;
    return processEnded(postmaster);
  });
  locks.clear();
  request.join();
  ASSERT_TRUE(waiting) << catalogued() << " of " << before << " images catalogued";
  ASSERT_GT(postmaster, 0);
  ASSERT_TRUE(gone);
  EXPECT_NE(reply.rc, 0) << "a catalogue cut off by the database server answered " << reply.rc << " \""
                         << reply.message << "\"";
  EXPECT_EQ(reply.rc, 172) << reply.message;
  EXPECT_NE(reply.message.find("run it again"), std::string::npos) << reply.message;

  // The server back, and a request server with new sessions: the request sent again catalogues
  // every image on its node.
  CommandResult start;
  ASSERT_TRUE(eventually([&] {
    start = inst.rql({"instance", "start", inst.name()});
    return start.status == 0;
  })) << start.err;
  sqlca ca;
  rqlaConnectReset(&ca);
  ASSERT_TRUE(eventually([&] { return rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca) == 0; }));
  server_->stop();
  server_->start({"-t", "-f", db_}, db_);
  {
    SearchClient admin(db_, 1);
    Reply again = admin.catalogRequest(ZVREANALYZECATALOG, {""});
    EXPECT_EQ(again.rc, 0) << again.message;
  }
  EXPECT_EQ(recordsPerNode(), expectedPerNode());
  expectRecordsWhereHandlesSay();
  expectSearchFindsAll();
}

}  // namespace
}  // namespace kmx::rql::test
