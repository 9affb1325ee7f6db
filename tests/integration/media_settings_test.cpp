// media_settings_test.cpp: the media directory settings reach the database server (given to
// the instance's start) and not the request server (a kmxsrv started without them): a file
// import resolves the file along the database server's settings and hands it to the request
// server, which refuses to open a file outside its own settings. The failure names the file
// and the setting the request server lacks, instead of the bare SQLCODE of the refusal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "image_db_fixture.h"
#include "kmxsrv_process.h"
#include "media_fixture.h"
#include "rql_fixture.h"

namespace kmx::rql::test {
namespace {

using media::value;

const std::string kTop = mediaTop("kmxmset");
[[maybe_unused]] const bool kSettingsSet = setImageSettings(kTop, MSET_KMXPATH);

class MediaSettings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = ThrowAwayInstance::shared().database();
    std::string handles[6];
    setUpBarsDatabase(kTop, db_, BUILT_LIB_DIR, KMXSRV_PATH, "kmxmsetsrv", BIND_FILE_DIR, {}, &server_,
                      handles);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    removeMediaSetup(kTop);
  }

  static std::string db_;
  static KmxsrvProcess* server_;
};

std::string MediaSettings::db_;
KmxsrvProcess* MediaSettings::server_ = nullptr;

// The database server has the settings from its start; the request server is started again
// without them, as kmxstart run from an environment that lacks them starts it.
TEST_F(MediaSettings, AFileTheRequestServerMayNotOpenIsNamedWithTheSettingItLacks) {
  ASSERT_NE(server_, nullptr);
  server_->stop();
  std::vector<std::pair<std::string, std::string>> kept;
  for (const char* name : {"RQLMMPATH", "RQLMMSTORE", "RQLMMTEMP"}) {
    kept.emplace_back(name, std::getenv(name));
    ::unsetenv(name);
  }
  KmxsrvProcess bare(KMXSRV_PATH, "kmxmsetbare");
  bare.start({"-t", "-f", db_}, db_);
  for (const auto& [name, v] : kept) ::setenv(name.c_str(), v.c_str(), 1);
  const std::string file = kTop + "/import/bar2.bmp";
  const struct {
    const char* what;
    std::string statement;
  } cases[] = {
      {"an import",
       "INSERT INTO BARS.CATS VALUES (1, TAVOSYS.RQLImage('" + db_ + "', 'bar2.bmp', 'ASIS', 1, NULL))"},
      {"new content", "UPDATE BARS.PICS SET PIC = TAVOSYS.Content(PIC, 'bar2.bmp', 'ASIS', 1) WHERE ID = 1"},
      {"a replacement",
       "UPDATE BARS.PICS SET PIC = TAVOSYS.Replace(PIC, 'bar2.bmp', 'ASIS', 1, 'x') WHERE ID = 1"},
  };
  Connection c;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string v = value(c, k.statement);
    EXPECT_EQ(v.rfind("<error 38624 ", 0), 0u) << v;
    EXPECT_NE(v.find("kmxsrv's RQLMMPATH lacks " + file), std::string::npos) << v;
  }
  EXPECT_EQ(value(c, "SELECT COUNT(*) FROM BARS.CATS"), "0");
  bare.stop();
  // No request server and no supervisor to restart one: 38615 with the text docs/SQL.md gives.
  const std::string none = value(c, cases[0].statement);
  EXPECT_EQ(none.rfind("<error 38615 ", 0), 0u) << none;
  EXPECT_NE(none.find("Request server of " + db_ + " not running; administrator: run kmxstart."),
            std::string::npos)
      << none;
  // With the settings the same import works.
  server_->start({"-t", "-f", db_}, db_);
  EXPECT_EQ(firstValue(c, cases[0].statement), "ok");
  EXPECT_EQ(value(c, "SELECT COUNT(*) FROM BARS.CATS"), "1");
}

// The database server started without a temporary directory: an image import makes its
// thumbnail (and a large object's work file) there, so every form answers 38684 with the
// catalogue's text. The instance is started again with the settings afterwards.
TEST_F(MediaSettings, ImageImportsNeedTheTemporaryDirectory) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  const std::string keep = std::getenv("RQLMMTEMP");
  ::unsetenv("RQLMMTEMP");
  ASSERT_EQ(inst.rql({"instance", "stop", inst.name()}).status, 0);
  const CommandResult started = inst.rql({"instance", "start", inst.name()});
  ::setenv("RQLMMTEMP", keep.c_str(), 1);
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  const std::string bmp = "BLOB(X'" + hexDigits(fileText(kTop + "/import/bar1.bmp"), true) + "')";
  const struct {
    const char* what;
    std::string statement;
  } cases[] = {
      {"from a buffer",
       "INSERT INTO BARS.CATS VALUES (11, TAVOSYS.RQLImage('" + db_ + "', " + bmp + ", 'BMP', 1, '', NULL))"},
      {"from a locator",
       "INSERT INTO BARS.CATS VALUES (12, TAVOSYS.RQLImage('" + db_ + "', " + bmp + ", 'BMP', '', NULL))"},
      {"from a file",
       "INSERT INTO BARS.CATS VALUES (13, TAVOSYS.RQLImage('" + db_ + "', 'bar1.bmp', 'BMP', 1, NULL))"},
  };
  {
    Connection c;
    for (const auto& k : cases) {
      SCOPED_TRACE(k.what);
      const std::string v = value(c, k.statement);
      EXPECT_EQ(v.rfind("<error 38684 ", 0), 0u) << v;
      EXPECT_NE(v.find("Temporary environment not set up."), std::string::npos) << v;
    }
  }
  ASSERT_EQ(inst.rql({"instance", "stop", inst.name()}).status, 0);
  ASSERT_EQ(inst.rql({"instance", "start", inst.name()}).status, 0);
}

}  // namespace
}  // namespace kmx::rql::test
