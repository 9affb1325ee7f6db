// clp_catalog_test.cpp: the image-query catalog commands and GRANT of the command line
// processor: rqlext run as a program with its back end rqlextb, against a database enabled for
// images with the bar images in BARS.PICS and the request server serving it. The catalog's
// rows are read back with rql sql.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "image_db_fixture.h"
#include "kmxmsg.h"
#include "clp_fixture.h"
#include "kmxsrv_process.h"
#include "media_fixture.h"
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

}  // namespace
}  // namespace kmx::rql::test
