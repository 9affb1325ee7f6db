// clp_catalog_test.cpp: the image-query catalog commands and GRANT of the command line
// processor: rqlext run as a program with its back end rqlextb, against a database enabled for
// images with the bar images in BARS.PICS and the request server serving it. The catalog's
// rows are read back with rql sql. Last, a catalogue whose database server is killed under it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "image_db_fixture.h"
#include "kmxmsg.h"
#include "kmxvexodir.h"
#include "clp_fixture.h"
#include "kmxsrv_process.h"
#include "media_fixture.h"
#include "postmaster_children.h"
#include "rql_fixture.h"

namespace kmx::rql::test {
namespace {

const std::string kTop = mediaTop("clpcat");
[[maybe_unused]] const bool kSettingsSet = setImageSettings(kTop, CLPCAT_KMXPATH);

std::string msg(unsigned long n, const char* a = nullptr) {
  return _bestGetMessage(n, nullptr, "kmxmsg.dll", a, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr);
}

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class ClpCatalog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    db_ = inst.database();
    placeImageLibraries(BUILT_LIB_DIR);
    placeBuiltLibraries(BUILT_LIB_DIR,
                        {"libkmxqapi.so", "libkmxscis.so", "libkmxqrpc.so", "libkmxbadm.so", "libkmximage.so",
                         "libkmxvexo.so", "libkmxbcmnc.so", "libkmxbrpc.so"});
    ASSERT_NO_THROW(inst.placeServerFiles(
        {std::string(BIND_FILE_DIR) + "/kmxbadm3.bnd", std::string(BIND_FILE_DIR) + "/kmxbenb3.bnd",
         std::string(BIND_FILE_DIR) + "/kmxicnt3.bnd", std::string(BIND_FILE_DIR) + "/kmxqimg3.bnd"},
        "bin"));
    makeSettingsDirectories(kTop, inst.owner(), {"import", "store", "temp", "mmtop"});
    ASSERT_EQ(::mkdir((kTop + "/mmtop/trace").c_str(), 0777), 0);
    ::chmod((kTop + "/mmtop/trace").c_str(), 0777);
    makeBarImages(kTop + "/import", {40, 30, 20});
    server_ = new KmxsrvProcess(KMXSRV_PATH, "clpcatsrv");
    server_->start({"-t", "-f", db_}, db_);
    enableImageTables(db_, {"PICS", "CATS"});
    Connection conn;
    conn.exec("GRANT USAGE, CREATE ON SCHEMA TAVOSYS TO \"KMXSRV\"");
    for (int id = 1; id <= 3; ++id) importBar(db_, "BARS.PICS", id);
    ::setenv("RQLCLP", ("clpcat" + std::to_string(::getpid())).c_str(), 1);
  }
  static void TearDownTestSuite() {
    rqlext({"terminate"});
    delete server_;
    server_ = nullptr;
    removeMediaSetup(kTop);
  }
  static std::string rqlext(const std::vector<std::string>& args) { return rqlextRun(args).out; }
  static std::string count(const std::string& from) { return rqlSqlCount(db_, from); }

  static std::string db_;
  static KmxsrvProcess* server_;
};
std::string ClpCatalog::db_;
KmxsrvProcess* ClpCatalog::server_ = nullptr;

TEST_F(ClpCatalog, CatalogRoad) {
  ASSERT_TRUE(has(rqlext({"connect to " + db_}), "Database Connection Information"));
  // Nothing open yet.
  EXPECT_EQ(rqlext({"add vexo feature averagecolor"}), msg(142));
  EXPECT_EQ(rqlext({"create vexo catalog BARS.PICS PIC"}), msg(55, "CREATE VEXO CATALOG"));
  EXPECT_EQ(count("TAVOSYS.VEXOMETA WHERE ZVTABLE = 'BARS.PICS'"), "1");
  EXPECT_EQ(rqlext({"open vexo catalog BARS.PICS PIC"}), msg(55, "OPEN VEXO CATALOG"));
  EXPECT_EQ(rqlext({"add vexo feature averagecolor"}), msg(55, "ADD VEXO FEATURE"));
  std::string info = rqlext({"get vexo catalog info"});
  EXPECT_EQ(info.rfind("In the VEXO catalog for column PIC table BARS.PICS", 0), 0u) << info;
  EXPECT_TRUE(has(info, "There are 1 features:\n ")) << info;
  EXPECT_FALSE(has(info, "KMX0143I") || has(info, "KMX0292I")) << info;
  EXPECT_TRUE(has(info, msg(55, "GET VEXO CATALOG INFO"))) << info;
  EXPECT_EQ(rqlext({"catalog vexo column for new"}), msg(55, "CATALOG VEXO COLUMN FOR NEW"));
  // A failing call shows the API's text, never the success message.
  std::string bad = rqlext({"add vexo feature colour"});
  EXPECT_FALSE(has(bad, "KMX0055I")) << bad;
  EXPECT_FALSE(bad.empty());
  // OPEN while a catalog is open closes it silently; TERMINATE closes the open one.
  EXPECT_EQ(rqlext({"create vexo catalog BARS.CATS PIC"}), msg(55, "CREATE VEXO CATALOG"));
  EXPECT_EQ(rqlext({"open vexo catalog BARS.CATS PIC"}), msg(55, "OPEN VEXO CATALOG"));
  EXPECT_EQ(rqlext({"close vexo catalog"}), msg(55, "CLOSE VEXO CATALOG"));
  EXPECT_EQ(rqlext({"close vexo catalog"}), msg(142));
  EXPECT_EQ(rqlext({"open vexo catalog BARS.PICS PIC"}), msg(55, "OPEN VEXO CATALOG"));
  rqlext({"terminate"});
  ASSERT_TRUE(has(rqlext({"connect to " + db_}), "Database Connection Information"));
  EXPECT_EQ(rqlext({"delete vexo catalog BARS.CATS PIC"}), msg(55, "DELETE VEXO CATALOG"));
  EXPECT_EQ(count("TAVOSYS.VEXOMETA WHERE ZVTABLE = 'BARS.CATS'"), "0");
}

// A catalogue that leaves an image out (its metadata gone) keeps the work done and says how many
// images it left out and where they are listed, never the success message.
TEST_F(ClpCatalog, CatalogueThatLeavesImagesOutSaysWhereTheyAreListed) {
  ASSERT_TRUE(has(rqlext({"connect to " + db_}), "Database Connection Information"));
  if (count("TAVOSYS.VEXOMETA WHERE ZVTABLE = 'BARS.PICS'") == "0") {
    ASSERT_EQ(rqlext({"create vexo catalog BARS.PICS PIC"}), msg(55, "CREATE VEXO CATALOG"));
  }
  ASSERT_EQ(rqlext({"open vexo catalog BARS.PICS PIC"}), msg(55, "OPEN VEXO CATALOG"));
  rqlext({"add vexo feature averagecolor"});
  ASSERT_EQ(rqlext({"catalog vexo column for new"}).find("KMX0175I"), std::string::npos);
  {
    Connection c;
    const std::string handle = c.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.PICS WHERE ID = 1");
    c.execOk("INSERT INTO TAVOSYS.VEXOADD VALUES ('BARS.PICS', 'PIC', 'gone" + handle.substr(4) + "')");
  }
  const std::string out = rqlext({"catalog vexo column for new"});
  EXPECT_TRUE(has(out, "KMX0175I")) << out;
  EXPECT_TRUE(has(out, "1 of 1 images not cataloged, listed in TAVOSYS.VEXOERROR")) << out;
  EXPECT_FALSE(has(out, "KMX0055I")) << out;
  EXPECT_EQ(count("TAVOSYS.VEXOADD WHERE TABLE_NAME = 'BARS.PICS'"), "0");
  rqlext({"terminate"});
}

TEST_F(ClpCatalog, GrantIsRefusedByThisServer) {
  ASSERT_TRUE(has(rqlext({"connect to " + db_}), "Database Connection Information"));
  std::string out = rqlext({"grant select for rqlimage on BARS.PICS to public"});
  EXPECT_TRUE(has(out, "KMX0390E")) << out;
  out = rqlext({"grant select for rqlimage on BARS.X';DROP to public"});
  EXPECT_FALSE(has(out, "KMX0400I")) << out;
  EXPECT_EQ(count("BARS.PICS"), "3");
}

// The command line of a process, its arguments joined by blanks.
std::string commandLine(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

// Whether some process waits for a lock on the file of inode ino (/proc/locks marks a waiting
// request with "->").
bool lockAwaited(ino_t ino) {
  std::ifstream locks("/proc/locks");
  const std::string tail = ":" + std::to_string(ino) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("->") != std::string::npos && line.find(tail) != std::string::npos) return true;
  return false;
}

// The database server ends (its postmaster killed with SIGKILL) under CATALOG VEXO COLUMN FOR
// ALL: the command shows the request's error, never the success message. The request waits to
// write its first image while the test holds the catalog directory's lock shared; the server is
// killed then, and the lock let go once the request server's sessions are gone (the session of
// the command's CALL waits for the request server's answer). Runs last: the instance is started
// again afterwards, and the command then catalogues the column.
TEST_F(ClpCatalog, CatalogueCutOffByTheDatabaseServerIsNoSuccess) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  ASSERT_TRUE(has(rqlext({"connect to " + db_}), "Database Connection Information"));
  if (count("TAVOSYS.VEXOMETA WHERE ZVTABLE = 'BARS.PICS'") == "0") {
    ASSERT_EQ(rqlext({"create vexo catalog BARS.PICS PIC"}), msg(55, "CREATE VEXO CATALOG"));
  }
  ASSERT_EQ(rqlext({"open vexo catalog BARS.PICS PIC"}), msg(55, "OPEN VEXO CATALOG"));
  rqlext({"add vexo feature averagecolor"});
  {
    // The test instance commits without waiting for its log, and a crash loses what the log
    // buffers held: a commit that waits for the log writes out the catalog's with it.
    Connection c;
    c.execOk("SET synchronous_commit = on");
    c.execOk("CREATE TABLE BARS.DURABLE (ID INTEGER)");
    c.execOk("DROP TABLE BARS.DURABLE");
  }
  const std::string dir = kTop + "/mmtop/vexo/" + db_;
  struct stat lockFile;
  ASSERT_EQ(::stat((dir + "/catalog.lock").c_str(), &lockFile), 0);
  auto held = std::make_unique<kmx::VexoCatalogFileLock>(dir, false);
  ASSERT_TRUE(held->held());
  std::string out;
  std::thread command([&] { out = rqlext({"catalog vexo column for all"}); });
  const bool waiting = eventually([&] { return lockAwaited(lockFile.st_ino); });
  const pid_t postmaster = postmasterPid(inst);
  std::vector<pid_t> sessions;
  for (const pid_t p : childrenOf(postmaster))
    if (has(commandLine(p), "KMXSRV")) sessions.push_back(p);
  if (waiting && postmaster > 0) ::kill(postmaster, SIGKILL);
  const bool gone = eventually([&] {
    for (const pid_t p : sessions)
      if (!processEnded(p)) return false;
    return true;
  });
  held.reset();
  command.join();
  ASSERT_TRUE(waiting) << "the request did not wait for the catalog directory";
  ASSERT_GT(postmaster, 0);
  ASSERT_FALSE(sessions.empty()) << "no session of the request server";
  ASSERT_TRUE(gone);
  EXPECT_FALSE(has(out, "KMX0055I")) << out;
  EXPECT_TRUE(has(out, "KMX0172E")) << out;
  EXPECT_TRUE(has(out, "run it again")) << out;
  // The database's reason stands before the count, never an empty one.
  EXPECT_FALSE(has(out, "SQL Error:  (")) << out;

  // The server back, a request server with new sessions: the command catalogues the column.
  CommandResult start;
  ASSERT_TRUE(eventually([&] {
    start = inst.rql({"instance", "start", inst.name()});
    return start.status == 0;
  })) << start.err;
  server_->stop();
  server_->start({"-t", "-f", db_}, db_);
  rqlext({"terminate"});
  ASSERT_TRUE(has(rqlext({"connect to " + db_}), "Database Connection Information"));
  ASSERT_EQ(rqlext({"open vexo catalog BARS.PICS PIC"}), msg(55, "OPEN VEXO CATALOG"));
  EXPECT_EQ(rqlext({"catalog vexo column for all"}), msg(55, "CATALOG VEXO COLUMN FOR ALL"));
  rqlext({"terminate"});
}

}  // namespace
}  // namespace kmx::rql::test
