// badm_test.cpp: the administration library kmxbadm and the media client libraries kmximage,
// kmxvideo and kmxaudio, called in this process on the run-time's thread connection, as an
// application calls them, with kmxsrv serving the database and the enable procedures, the base
// procedures and the base UDFs loaded by the database server. Their effects are read back over
// a second connection.
//
// Divided into: the fixture; conventions; the administrator's road; the store and the checks
// before the CALL; enablement state.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kmxaudio.h"
#include "kmxbadm.h"
#include "kmximage.h"
#include "kmxsrv_process.h"
#include "kmxvideo.h"
#include "media_fixture.h"
#include "rql_fixture.h"
#include "rqlapp.h"
#include "test_account.h"

namespace kmx::rql::test {
namespace {

const std::string kTop = mediaTop("badmtop");
[[maybe_unused]] const bool kSettingsSet = [] {
  ::setenv("KMXPATH", BADM_KMXPATH, 1);
  ::setenv("RQLMMPATH", (kTop + "/import").c_str(), 1);
  ::setenv("RQLMMTEMP", (kTop + "/temp").c_str(), 1);
  ::setenv("RQLMMSTORE", (kTop + "/store").c_str(), 1);
  return true;
}();

// The last-error store of each library as one value.
struct Stored {
  int32_t code = 0;
  std::string text;
};
Stored imageError() {
  Stored s;
  char t[KMX_MEDIA_ERROR_SIZE] = {};
  DBiGetError(&s.code, t);
  s.text = t;
  return s;
}

std::string count(Connection& c, const std::string& from) {
  return media::value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM " + from);
}

bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// ---- the fixture ------------------------------------------------------------------------------

class Badm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    db_ = inst.database();
    placeAdministrationFiles(inst, BUILT_LIB_DIR, BIND_FILE_DIR);
    makeSettingsDirectories(kTop, inst.owner(), {"import", "temp", "store"});
    // Two small images to import, one with a quote in its name.
    for (const char* name : {"red.bmp", "o'brien.bmp"}) {
      const std::string path = kTop + "/import/" + name;
      const std::string cmd = "ppmmake red 8 8 2>/dev/null | ppmtobmp -bpp 24 > \"" + path + "\" 2>/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      ::chmod(path.c_str(), 0644);
    }
    server_ = new KmxsrvProcess(KMXSRV_PATH, "badmtest");
    server_->start({"-t", "-f", db_}, db_);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    removeMediaSetup(kTop);
  }
  void SetUp() override {
    sqlca ca;
    ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0)
        << std::string(ca.sqlerrmc, static_cast<size_t>(ca.sqlerrml));
  }
  void TearDown() override {
    sqlca ca;
    rqlaConnectReset(&ca);
  }
  // Runs sql on the application's connection and commits.
  static void runAndCommit(const std::string& sql) {
    sqlca ca;
    ASSERT_EQ(rqlaExecImmediate(nullptr, sql.c_str(), &ca), 0) << sql << ": " << ca.sqlcode;
    ASSERT_EQ(rqlaCommit(&ca), 0);
  }

  static void commit() {
    sqlca ca;
    ASSERT_EQ(rqlaCommit(&ca), 0);
  }

  static std::string db_;
  static KmxsrvProcess* server_;
};
std::string Badm::db_;
KmxsrvProcess* Badm::server_ = nullptr;

// ---- conventions ------------------------------------------------------------------------------

TEST_F(Badm, ServerTypeEditionAndConnection) {
  int32_t type = 7, code = 5;
  char msg[KMXBADM_MSG_SIZE] = "x";
  EXPECT_EQ(_bestGetServerType(&type, &code, msg), 0);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(code, 0);
  // One node: the edition probe is refused (-1106), which means the workstation server.
  EXPECT_EQ(_bestGetRQLOMXServerType(&type, &code, msg), 0);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(code, -1106);
  EXPECT_TRUE(startsWith(msg, "SQL1106N")) << msg;
  EXPECT_EQ(_bestGetRQLOMXPlatform(&type, nullptr, nullptr), 0);
  EXPECT_EQ(type, 1);  // the refusal names only the procedure: no platform word

  char db[19] = "x", user[9] = "x";
  EXPECT_EQ(_bestGetConnectInfo(db, user, &code, msg), 0) << msg;
  EXPECT_EQ(code, 0);
  EXPECT_EQ(std::string(msg), "");
  EXPECT_EQ(strcasecmp(db, db_.c_str()), 0) << db;
  EXPECT_GT(std::strlen(user), 0u);
  EXPECT_EQ(std::string(user).find(' '), std::string::npos);
  EXPECT_EQ(_bestGetConnectInfo(nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(Badm, NameValidation) {
  const char* const N = KMXBADM_NOT_GIVEN;
  const std::string s31(31, 'S'), t129(129, 'T'), c31(31, 'C'), sp129(129, 'P');
  const std::string t31 = s31 + ".T", q31 = std::string(31, 'Q'), q9 = std::string(9, 'Q');
  const std::string t19 = "S." + std::string(19, 'T'), t18 = "S." + std::string(18, 'T');
  const std::string tLong = "S." + t129, c19(19, 'C'), c18(18, 'C'), sp128(128, 'P');
  struct Case {
    const char *q, *t, *c, *s;
    int32_t result;
  } cases[] = {
      {N, N, N, N, 0},
      {nullptr, N, N, nullptr, 0},  // a null qualifier or table space is not checked
      {q9.c_str(), N, N, N, KMXBADM_LONG_NAME},
      {q31.c_str(), N, N, N, KMXBADM_INVALID_NAME},
      {"SHOP", N, N, N, 0},
      {N, nullptr, N, N, KMXBADM_INVALID_NAME},
      {N, "", N, N, KMXBADM_INVALID_NAME},
      {N, "ABCDEFGHI.T", N, N, KMXBADM_LONG_NAME},
      {N, t31.c_str(), N, N, KMXBADM_INVALID_NAME},
      {N, "S.", N, N, KMXBADM_INVALID_NAME},
      {N, t18.c_str(), N, N, 0},
      {N, t19.c_str(), N, N, KMXBADM_LONG_NAME},
      {N, tLong.c_str(), N, N, KMXBADM_INVALID_NAME},
      {N, "ITEMS", N, N, 0},  // the connected user as schema
      {N, N, nullptr, N, KMXBADM_INVALID_NAME},
      {N, N, "", N, KMXBADM_INVALID_NAME},
      {N, N, c18.c_str(), N, 0},
      {N, N, c19.c_str(), N, KMXBADM_LONG_NAME},
      {N, N, c31.c_str(), N, KMXBADM_INVALID_NAME},
      {N, N, N, sp128.c_str(), 0},
      {N, N, N, sp129.c_str(), KMXBADM_LONG_NAME},
      {"SHOP", "SHOP.ITEMS", "PIC", "", 0},
  };
  for (const Case& c : cases) {
    int32_t code = 1;
    char msg[KMXBADM_MSG_SIZE] = "untouched";
    const int32_t r = _bestValidateTabColTabspace(c.q, c.t, c.c, c.s, &code, msg);
    SCOPED_TRACE(std::string(c.t == N ? "-"
                             : c.t    ? c.t
                                      : "(null)") +
                 " " +
                 (c.c == N ? "-"
                  : c.c    ? c.c
                           : "(null)"));
    EXPECT_EQ(r, c.result);
    if (c.result == KMXBADM_LONG_NAME) {
      EXPECT_TRUE(startsWith(msg, "KMX0495E")) << msg;
    }
    if (c.result == KMXBADM_INVALID_NAME) {
      EXPECT_TRUE(startsWith(msg, "KMX0496E")) << msg;
    }
    if (c.result != 0) {
      EXPECT_EQ(code, c.result);
    }
    // Null outputs are skipped.
    EXPECT_EQ(_bestValidateTabColTabspace(c.q, c.t, c.c, c.s, nullptr, nullptr), c.result);
  }
}

// ---- the administrator's road ----------------------------------------------------------------

TEST_F(Badm, ImageVideoAndAudioRoadThroughTheApi) {
  // Audio first and last: while it is enabled the request server of the database stays.
  ASSERT_EQ(DBaEnableDatabase(""), 0);
  ASSERT_EQ(DBiEnableDatabase(""), 0) << imageError().text;
  ASSERT_EQ(DBvEnableDatabase(nullptr), 0);
  runAndCommit(
      "CREATE TABLE SHOP.ITEMS (ID INTEGER NOT NULL, PIC TAVOSYS.RQLIMAGE, CLIP TAVOSYS.RQLVIDEO, "
      "SOUND TAVOSYS.RQLAUDIO)");
  EXPECT_EQ(DBiEnableTable("", "SHOP.ITEMS"), 0) << imageError().text;
  EXPECT_EQ(DBiEnableColumn("SHOP.ITEMS", "PIC"), 0) << imageError().text;
  EXPECT_EQ(DBvEnableTable("", "SHOP.ITEMS"), 0);
  EXPECT_EQ(DBvEnableColumn("SHOP.ITEMS", "CLIP"), 0);
  EXPECT_EQ(DBaEnableTable(nullptr, "SHOP.ITEMS"), 0);
  EXPECT_EQ(DBaEnableColumn("SHOP.ITEMS", "SOUND"), 0);
  {
    Connection c(db_);
    EXPECT_EQ(count(c, "TAVOSYS.EXTENDERINFO"), "3");
    EXPECT_EQ(count(c, "TAVOSYS.METATABLENAMES WHERE TQUALIFIER = 'SHOP' AND TNAME = 'ITEMS'"), "3");
    EXPECT_EQ(count(c, "TAVOSYS.RQLIMAGETRIGGERS WHERE TNAME = 'ITEMS'"), "16");
    for (const char* p : {"KMXBENB3", "KMXICNT3", "KMXVCNT3", "KMXACNT3"})
      EXPECT_EQ(count(c, std::string("sysktx.rql_packages WHERE pkgname = '") + p + "'"), "1") << p;
  }
  int16_t status = 0;
  EXPECT_EQ(DBiIsDatabaseEnabled(&status), 0);
  EXPECT_EQ(status, 1);
  status = 0;
  EXPECT_EQ(DBiIsServerEnabled(&status), 0);
  EXPECT_EQ(status, 1);
  status = 0;
  EXPECT_EQ(DBiIsTableEnabled("SHOP.ITEMS", &status), 0);
  EXPECT_EQ(status, 1);
  status = 0;
  EXPECT_EQ(DBiIsColumnEnabled("SHOP.ITEMS", "PIC", &status), 0);
  EXPECT_EQ(status, 1);
  status = 0;
  EXPECT_EQ(DBvIsColumnEnabled("SHOP.ITEMS", "CLIP", &status), 0);
  EXPECT_EQ(status, 1);
  // The image column is not enabled for video, but is not of its type either.
  EXPECT_EQ(DBvIsColumnEnabled("SHOP.ITEMS", "PIC", &status), 0);
  EXPECT_EQ(status, 0);

  int32_t n = 0;
  EXTENDERINFO* list = nullptr;
  EXPECT_EQ(_bestTableEnabled("SHOP.ITEMS", &n, &list, nullptr, nullptr), 0);
  ASSERT_EQ(n, 3);
  ASSERT_NE(list, nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(list[i].extender);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"RQLAUDIO", "RQLIMAGE", "RQLVIDEO"}));
  std::free(list);
  int32_t cols = 0;
  char** colList = nullptr;
  EXPECT_EQ(_GetExtenderColumnList("SHOP", "ITEMS", "RQLIMAGE", &cols, &colList, nullptr, nullptr), 0);
  ASSERT_EQ(cols, 1);
  EXPECT_STREQ(colList[0], "PIC");
  std::free(colList);

  // Disable undoes each step.
  EXPECT_EQ(DBiDisableColumn("SHOP.ITEMS", "PIC"), 0) << imageError().text;
  EXPECT_EQ(DBiIsColumnEnabled("SHOP.ITEMS", "PIC", &status), 0);
  EXPECT_EQ(status, -1);  // of the image type, no longer enabled
  char typeSchema[9], typeName[19];
  EXPECT_EQ(_bestGetColumnDesc("SHOP", "ITEMS", "PIC", typeSchema, typeName, nullptr, nullptr), 0);
  EXPECT_STREQ(typeSchema, "TAVOSYS ");
  EXPECT_STREQ(typeName, "RQLIMAGE");
  EXPECT_EQ(DBiDisableTable("SHOP.ITEMS"), 0) << imageError().text;
  EXPECT_EQ(DBiIsTableEnabled("SHOP.ITEMS", &status), 0);
  EXPECT_EQ(status, 0);
  // The disable drops catalogue tables that this unit of work has read: their locks go at
  // COMMIT (the procedure runs on the request server's connection).
  commit();
  EXPECT_EQ(DBiDisableDatabase(), 0) << imageError().text;
  EXPECT_EQ(DBiIsDatabaseEnabled(&status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(DBvDisableColumn("SHOP.ITEMS", "CLIP"), 0);
  EXPECT_EQ(DBvDisableTable("SHOP.ITEMS"), 0);
  commit();
  EXPECT_EQ(DBvDisableDatabase(), 0);
  EXPECT_EQ(DBaDisableColumn("SHOP.ITEMS", "SOUND"), 0);
  EXPECT_EQ(DBaDisableTable("SHOP.ITEMS"), 0);
  {
    Connection c(db_);
    EXPECT_EQ(count(c, "TAVOSYS.EXTENDERINFO"), "1");
    EXPECT_EQ(count(c, "TAVOSYS.METATABLENAMES"), "0");
  }
  // The last extender: without a supervisor the request server cannot be disabled, which
  // the disable reports after disabling the database.
  commit();
  DBaDisableDatabase();
  EXPECT_EQ(DBaIsDatabaseEnabled(&status), 0);
  EXPECT_EQ(status, 0);
  runAndCommit("DROP TABLE SHOP.ITEMS");
}

// ---- the store and the checks before the CALL -------------------------------------------------

TEST_F(Badm, StoreAndChecksBeforeTheCall) {
  // Not enabled for images: no procedure is called.
  _dbiSetError(-42, "earlier");
  EXPECT_EQ(DBiEnableTable("", "SHOP.NOTHERE"), KMXBADM_NOT_ENABLED);
  Stored e = imageError();
  EXPECT_EQ(e.code, 0);
  EXPECT_TRUE(startsWith(e.text, "KMX0005E")) << e.text;
  EXPECT_NE(e.text.find("\"RQLIMAGE\""), std::string::npos) << e.text;

  // Audio stays enabled meanwhile, so that the image disable leaves the request server alone.
  ASSERT_EQ(DBaEnableDatabase(""), 0);
  ASSERT_EQ(DBiEnableDatabase(""), 0) << imageError().text;
  runAndCommit("CREATE TABLE SHOP.PLAIN (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  runAndCommit("CREATE TABLE SHOP.DONE (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  ASSERT_EQ(DBiEnableTable("", "SHOP.DONE"), 0) << imageError().text;
  ASSERT_EQ(DBiEnableColumn("SHOP.DONE", "PIC"), 0) << imageError().text;

  const std::string s31 = std::string(31, 'S') + ".T";
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    int32_t result;
    int32_t stored;      // the stored code (checked when the text is given)
    const char* prefix;  // the stored text's beginning
    std::vector<std::string> inserts;
  } cases[] = {
      {"column of a table not enabled",
       [] { return DBiEnableColumn("SHOP.PLAIN", "PIC"); },
       KMXBADM_NOT_ENABLED,
       0,
       "KMX0007E",
       {"\"SHOP.PLAIN\"", "\"RQLIMAGE\""}},
      {"disable a column not enabled",
       [] { return DBiDisableColumn("SHOP.PLAIN", "PIC"); },
       KMXBADM_NOT_ENABLED,
       0,
       "KMX0096W",
       {"\"PIC\"", "\"SHOP.PLAIN\""}},
      {"disable a table not enabled",
       [] { return DBiDisableTable("SHOP.PLAIN"); },
       KMXBADM_NOT_ENABLED,
       0,
       "KMX0095W",
       {"\"SHOP.PLAIN\""}},
      {"9-character schema",
       [] { return DBiEnableTable("", "ABCDEFGHI.T"); },
       KMXBADM_LONG_NAME,
       KMXBADM_LONG_NAME,
       "KMX0495E",
       {}},
      {"31-character schema",
       [&] { return DBiEnableTable("", s31.c_str()); },
       KMXBADM_INVALID_NAME,
       KMXBADM_INVALID_NAME,
       "KMX0496E",
       {}},
      {"enable server",
       [] { return DBiEnableServer("", "", ""); },
       KMXBADM_WRONG_SERVER,
       0,
       "KMX0390E",
       {"'ENABLE SERVER'", "'DBiEnableServer()'", "RQL OMX for ZMV/5 Server"}},
      {"disable server",
       [] { return DBiDisableServer(); },
       KMXBADM_WRONG_SERVER,
       0,
       "KMX0390E",
       {"'DISABLE SERVER'", "'DBiDisableServer()'"}},
      {"a column enabled twice", [] { return DBiEnableColumn("SHOP.DONE", "PIC"); }, 0, 0, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    _dbiSetError(-42, "earlier");
    const int32_t r = c.call();
    e = imageError();
    if (!c.prefix) {
      // The procedure's own refusal: its return code, its SQLCODE and message.
      EXPECT_NE(r, 0);
      EXPECT_NE(e.text, "earlier");
      continue;
    }
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(e.code, c.stored);
    EXPECT_TRUE(startsWith(e.text, c.prefix)) << e.text;
    for (const std::string& in : c.inserts)
      EXPECT_NE(e.text.find(in), std::string::npos) << in << " in " << e.text;
  }
  // A success leaves the store as it was; so does a positive result.
  _dbiSetError(-42, "earlier");
  int16_t status = 0;
  EXPECT_EQ(DBiIsTableEnabled("SHOP.DONE", &status), 0);
  e = imageError();
  EXPECT_EQ(e.code, -42);
  EXPECT_EQ(e.text, "earlier");
  // The store keeps 1124 characters.
  const std::string longText(2000, 'x');
  _dbiSetError(7, longText.c_str());
  e = imageError();
  EXPECT_EQ(e.text, std::string(1124, 'x'));

  // A missing package is bound once and the CALL repeated.
  {
    Connection c(db_);
    c.execOk("DELETE FROM sysktx.rql_packages WHERE pkgname = 'KMXICNT3'");
  }
  sqlca ca;
  rqlaConnectReset(&ca);
  ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0);
  EXPECT_EQ(DBiDisableColumn("SHOP.DONE", "PIC"), 0) << imageError().text;
  {
    Connection c(db_);
    EXPECT_EQ(count(c, "sysktx.rql_packages WHERE pkgname = 'KMXICNT3'"), "1");
  }
  EXPECT_EQ(DBiDisableTable("SHOP.DONE"), 0) << imageError().text;
  runAndCommit("DROP TABLE SHOP.DONE");
  runAndCommit("DROP TABLE SHOP.PLAIN");
  commit();
  EXPECT_EQ(DBiDisableDatabase(), 0) << imageError().text;
  commit();
  DBaDisableDatabase();
}

// The video and audio stores are their own.
TEST_F(Badm, EachLibraryHasItsOwnStore) {
  _dbiSetError(-1, "image");
  _dbvPutError(-2, "video");
  _dbaPutError(-3, "audio");
  int32_t code = 0;
  char text[KMX_MEDIA_ERROR_SIZE];
  DBvGetError(&code, text);
  EXPECT_EQ(code, -2);
  EXPECT_STREQ(text, "video");
  DBaGetError(&code, text);
  EXPECT_EQ(code, -3);
  EXPECT_STREQ(text, "audio");
  // A validation failure lands in the store directly.
  EXPECT_EQ(_dbvValidate(KMXBADM_NOT_GIVEN, "ABCDEFGHI.T", KMXBADM_NOT_GIVEN, KMXBADM_NOT_GIVEN),
            KMXBADM_LONG_NAME);
  DBvGetError(&code, text);
  EXPECT_EQ(code, KMXBADM_LONG_NAME);
  EXPECT_TRUE(startsWith(text, "KMX0495E")) << text;
  EXPECT_EQ(imageError().text, "image");
}

// ---- referenced files and reorganisation ------------------------------------------------------

TEST_F(Badm, ReferencedFilesAndReorganisation) {
  ASSERT_EQ(DBaEnableDatabase(""), 0);  // keeps the request server when images are disabled
  ASSERT_EQ(DBiEnableDatabase(""), 0) << imageError().text;
  runAndCommit("CREATE TABLE SHOP.FILES (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  runAndCommit("CREATE TABLE SHOP.NOCOL (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  ASSERT_EQ(DBiEnableTable("", "SHOP.FILES"), 0) << imageError().text;
  ASSERT_EQ(DBiEnableColumn("SHOP.FILES", "PIC"), 0) << imageError().text;
  ASSERT_EQ(DBiEnableTable("", "SHOP.NOCOL"), 0) << imageError().text;  // no enabled column
  const std::string import =
      "INSERT INTO SHOP.FILES VALUES (%d, TAVOSYS.RQLImage('" + db_ + "', '%s', 'ASIS', %d, NULL))";
  auto insert = [&](int id, const char* file, int inside) {
    char sql[512];
    std::snprintf(sql, sizeof sql, import.c_str(), id, file, inside);
    runAndCommit(sql);
  };
  insert(1, "red.bmp", 0);
  insert(2, "o''brien.bmp", 0);
  insert(3, "red.bmp", 1);
  runAndCommit("INSERT INTO SHOP.FILES VALUES (4, NULL)");

  // The rows stored as files, with their full paths; the one stored inside is not listed.
  int32_t n = 0;
  FILEREF* list = nullptr;
  ASSERT_EQ(DBiGetReferencedFiles("SHOP.FILES", &n, &list), 0) << imageError().text;
  ASSERT_EQ(n, 2);
  std::vector<std::string> files;
  for (int i = 0; i < n; ++i) {
    EXPECT_STREQ(list[i].tqualifier, "SHOP");
    EXPECT_STREQ(list[i].tname, "FILES");
    EXPECT_STREQ(list[i].column, "PIC");
    ASSERT_NE(list[i].filename, nullptr);
    files.push_back(list[i].filename);
    EXPECT_EQ(files.back()[0], '/') << files.back();
    std::free(list[i].filename);
  }
  std::free(list);
  // The database-wide form sees the same; the table without an enabled column adds nothing.
  ASSERT_EQ(DBiAdminGetReferencedFiles("", &n, &list), 0) << imageError().text;
  EXPECT_EQ(n, 2);
  for (int i = 0; i < n; ++i) std::free(list[i].filename);
  std::free(list);
  // A file name with a quote is a value of the query, not a part of its text.
  for (const char* name : {"red.bmp", "o'brien.bmp"}) {
    EXPECT_EQ(DBiIsFileReferenced("SHOP.FILES", name, &n, &list), 0) << name << ": " << imageError().text;
    for (int i = 0; i < n; ++i) {
      EXPECT_STREQ(list[i].column, "PIC");
      EXPECT_EQ(list[i].filename, nullptr);
    }
    std::free(list);
  }

  // A deleted server file is listed as inaccessible, and marked so in the referenced list.
  ASSERT_EQ(::unlink(files[0].c_str()), 0) << files[0];
  ASSERT_EQ(DBiGetInaccessibleFiles("SHOP.FILES", &n, &list), 0) << imageError().text;
  ASSERT_EQ(n, 1);
  EXPECT_EQ(std::string(list[0].filename).rfind("(*)", 0), 0u) << list[0].filename;
  std::free(list[0].filename);
  std::free(list);

  // Reorganisation removes a metadata row no enabled column references, also while another
  // row's column is null; it commits nothing.
  Connection c(db_);
  const std::string base =
      media::value(c, "SELECT BASEMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = 'FILES'");
  EXPECT_EQ(count(c, base), "3");
  c.execOk("UPDATE " + base +
           " SET IDENTITY = 'Z' || SUBSTR(IDENTITY, 2) WHERE IDENTITY = (SELECT MIN(IDENTITY) FROM " + base +
           ")");
  EXPECT_EQ(DBiReorgMetadata("SHOP.FILES"), 0) << imageError().text;
  sqlca ca;
  int cursor = -1;
  const std::string left = "SELECT CAST(COUNT(*) AS INTEGER) FROM " + base;
  std::vector<unsigned char> area(sqldaSize(1, 0));
  auto* da = reinterpret_cast<sqlda*>(area.data());
  sqldaInit(da, 1, 0);
  int32_t rows = -1;
  int16_t ind = 0;
  da->sqld = 1;
  da->sqlvar[0].sqltype = SQL_TYP_NULLABLE(SQL_TYP_INTEGER);
  da->sqlvar[0].sqllen = 4;
  da->sqlvar[0].sqldata = reinterpret_cast<char*>(&rows);
  da->sqlvar[0].sqlind = &ind;
  ASSERT_EQ(rqlaExecute(nullptr, left.c_str(), nullptr, da, &ca), 0) << ca.sqlcode;
  EXPECT_EQ(rows, 2);
  (void)cursor;
  ASSERT_EQ(rqlaRollback(&ca), 0);
  EXPECT_EQ(count(c, base), "3");

  // Leave the database as the other tests expect it: nothing enabled.
  EXPECT_EQ(DBiDisableTable("SHOP.NOCOL"), 0) << imageError().text;
  EXPECT_EQ(DBiDisableColumn("SHOP.FILES", "PIC"), 0) << imageError().text;
  EXPECT_EQ(DBiDisableTable("SHOP.FILES"), 0) << imageError().text;
  runAndCommit("DROP TABLE SHOP.NOCOL");
  runAndCommit("DROP TABLE SHOP.FILES");
  commit();
  EXPECT_EQ(DBiDisableDatabase(), 0) << imageError().text;
  commit();
  DBaDisableDatabase();  // the last extender: its request server cannot be disabled here
}

// ---- byte order -------------------------------------------------------------------------------

// The bytes of a record, to compare with what a big-endian writer would give.
template <typename Record>
std::vector<unsigned char> bytesOf(const Record& r) {
  const auto* p = reinterpret_cast<const unsigned char*>(&r);
  return std::vector<unsigned char>(p, p + sizeof r);
}

TEST(ByteOrder, ImageRecord) {
  TAVOImageAttrs a{};
  a.width = 640;
  a.height = 480;
  a.numColors = 256;
  std::memcpy(a.format, "JPG", 4);
  const TAVOImageAttrs before = a;
  DBiPrepareAttrs(&a);
  const std::vector<unsigned char> b = bytesOf(a);
  EXPECT_EQ(std::vector<unsigned char>(b.begin(), b.begin() + 12),
            (std::vector<unsigned char>{0, 0, 2, 0x80, 0, 0, 1, 0xE0, 0, 0, 1, 0}));
  EXPECT_STREQ(a.format, "JPG");
  DBiPrepareAttrs(&a);
  EXPECT_EQ(bytesOf(a), bytesOf(before));
  DBiPrepareAttrs(nullptr);
}

// Every numeric field of the video and audio records holds its own byte pattern; after the
// conversion each holds it reversed, and the texts and the reserved word are as they were.
TEST(ByteOrder, VideoAndAudioRecords) {
  struct Field {
    size_t offset, size;
  };
  auto check = [](unsigned char* rec, size_t size, const std::vector<Field>& fields, void (*prepare)(void*)) {
    for (size_t i = 0; i < size; ++i) rec[i] = static_cast<unsigned char>(i * 7 + 1);
    const std::vector<unsigned char> before(rec, rec + size);
    prepare(rec);
    std::vector<unsigned char> want = before;
    for (const Field& f : fields) std::reverse(want.begin() + f.offset, want.begin() + f.offset + f.size);
    EXPECT_EQ(std::vector<unsigned char>(rec, rec + size), want);
    prepare(rec);
    EXPECT_EQ(std::vector<unsigned char>(rec, rec + size), before);
  };
  _TAVOVideoAttrs v;
  check(reinterpret_cast<unsigned char*>(&v), sizeof v,
        {{0, 4},
         {4, 4},
         {28, 4},
         {32, 2},
         {34, 2},
         {36, 4},
         {40, 4},
         {44, 2},
         {46, 2},
         {48, 4},
         {52, 2},
         {54, 2},
         {56, 2}},
        [](void* r) { DBvPrepareAttrs(static_cast<PTAVOVideoAttrs>(r)); });
  TAVOAudioAttrs a;
  check(reinterpret_cast<unsigned char*>(&a), sizeof a,
        {{0, 2}, {2, 2}, {4, 4}, {8, 4}, {12, 4}, {16, 2}, {18, 2}, {20, 2}, {22, 2}},
        [](void* r) { DBaPrepareAttrs(static_cast<PTAVOAudioAttrs>(r)); });
  DBvPrepareAttrs(nullptr);
  DBaPrepareAttrs(nullptr);
  unsigned char four[4] = {1, 2, 3, 4}, two[2] = {5, 6};
  _conv4bytes(four);
  _conv2bytes(two);
  EXPECT_EQ(std::vector<unsigned char>(four, four + 4), (std::vector<unsigned char>{4, 3, 2, 1}));
  EXPECT_EQ(std::vector<unsigned char>(two, two + 2), (std::vector<unsigned char>{6, 5}));
}

// ---- the server-control procedures ------------------------------------------------------------

// Another database's request server is out of reach: refused on the server before the
// supervisor, whoever calls. rql sql shows the return code as a number.
TEST_F(Badm, ControlProceduresRefuseAnotherDatabase) {
  for (const char* entry : {"STARTSERVER", "STOPSERVER", "DISABLESERVER"}) {
    const CommandResult r = ThrowAwayInstance::shared().rql(
        {"sql", db_, std::string("CALL \"KMXBRPC.DLL!") + entry + "\"('OTHERDB', ?, ?)"});
    EXPECT_EQ(r.status, 0) << entry << r.err;
    EXPECT_NE(r.out.find("-10006"), std::string::npos) << entry << "\n" << r.out;
    EXPECT_NE(r.out.find("KMX0033E"), std::string::npos) << entry << "\n" << r.out;
  }
}

// Server control on a database whose supervisor is not running: the environment comes back,
// the control calls report the procedure's failure, and with an extender left the request
// server is left alone.
TEST_F(Badm, ServerControlWithoutSupervisor) {
  char env[2732] = "x";
  int32_t code = 5;
  char msg[KMXBADM_MSG_SIZE] = "x";
  ASSERT_EQ(_bestGetStpEnv(env, &code, msg), 0) << msg;
  EXPECT_EQ(std::string(env).rfind("RQLINSTANCE=" + ThrowAwayInstance::shared().name() + "\n", 0), 0u) << env;
  EXPECT_EQ(code, 0);
  {
    Connection c(db_);
    EXPECT_EQ(count(c, "sysktx.rql_packages WHERE pkgname = 'KMXBADM3'"), "1");  // bound on demand
  }
  char status[2732] = "x";
  EXPECT_EQ(_bestGetServerStatus("ALL", status, &code, msg), -1);
  EXPECT_EQ(code, -1);
  EXPECT_TRUE(startsWith(msg, "KMX0036E")) << msg;
  EXPECT_STREQ(status, "");
  char name[19] = {};
  for (auto fn : {_bestStartServer, _bestStopServer, _bestDisableServer}) {
    EXPECT_EQ(fn(name, &code, msg), -1);
    EXPECT_EQ(code, -1);
    EXPECT_TRUE(startsWith(msg, "KMX0036E")) << msg;
    EXPECT_EQ(strcasecmp(name, db_.c_str()), 0) << name;
  }
  ASSERT_EQ(DBaEnableDatabase(""), 0);
  EXPECT_EQ(_bestStopServerIfNoExtender(name, &code, msg), 0) << msg;
  EXPECT_EQ(code, 0);
  commit();
  DBaDisableDatabase();
}

// An ordinary user, without any administration authority, is refused on the client and on
// the server: the enable and start functions, the authority check and the procedure itself.
TEST_F(Badm, UserWithoutAuthorityIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  TestAccount account("kmxb" + std::to_string(::getpid() % 10000));
  ASSERT_TRUE(account.made());
  const CommandResult added = ThrowAwayInstance::shared().rql({"user", "add", account.name()});
  ASSERT_EQ(added.status, 0) << added.err;
  // The child must not share this process's connection.
  sqlca ca;
  rqlaConnectReset(&ca);
  const std::string db = db_;
  const int status = runAs(account.name(), [db] {
    sqlca c;
    if (rqlaConnectTo(db.c_str(), nullptr, nullptr, &c) != 0) return 10;
    int32_t code = 0;
    char msg[KMXBADM_MSG_SIZE] = {};
    auto refused = [&] { return code == KMXBADM_NOT_AUTHORIZED && std::strncmp(msg, "KMX0033E", 8) == 0; };
    if (_bestCheckDBAAuth(15, &code, msg) != KMXBADM_NOT_AUTHORIZED || !refused()) return 11;
    char name[19] = {};
    if (_bestStartServer(name, &code, msg) != KMXBADM_NOT_AUTHORIZED || !refused()) return 12;
    if (DBiEnableDatabase("") != KMXBADM_NOT_AUTHORIZED) return 13;
    DBiGetError(&code, msg);
    if (!refused()) return 14;
    rqlaConnectReset(&c);
    return 0;
  });
  EXPECT_EQ(status, 0);
  // The procedure refuses the same user for its own database.
  const CommandResult r = ThrowAwayInstance::shared().rql(
      {"sql", db_, "CALL \"KMXBRPC.DLL!DISABLESERVER\"('" + db_ + "', ?, ?)"}, account.name());
  EXPECT_NE(r.out.find("-10006"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("KMX0033E"), std::string::npos) << r.out << r.err;
  ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0);
}

// ---- enablement state -------------------------------------------------------------------------

TEST_F(Badm, NeverEnabledDatabaseAndMissingTables) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  const CommandResult made = inst.rql({"db", "create", "NEVERDB"});
  ASSERT_EQ(made.status, 0) << made.err;
  sqlca ca;
  ASSERT_EQ(rqlaConnectTo("NEVERDB", nullptr, nullptr, &ca), 0);
  {
    Connection c("NEVERDB");
    c.execOk("CREATE TABLE SHOP.T (ID INTEGER)");
  }
  int16_t status = 7;
  int32_t code = 5;
  char msg[KMXBADM_MSG_SIZE] = "x";
  EXPECT_EQ(_bestIsDatabaseEnabled("rqlimage", &status, &code, msg), 0);
  EXPECT_EQ(status, 0);
  status = 7;
  EXPECT_EQ(_bestIsTableEnabled("SHOP.T", "RQLIMAGE", &status, &code, msg), 0);
  EXPECT_EQ(status, 0);
  status = 7;
  EXPECT_EQ(_bestIsColumnEnabled("SHOP.T", "ID", "RQLIMAGE", &status, &code, msg), 0) << msg;
  EXPECT_EQ(status, 0);
  int32_t n = 9;
  EXTENDERINFO* list = nullptr;
  EXPECT_EQ(_bestDatabaseEnabled(&n, &list, &code, msg), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(list, nullptr);
  // A table that does not exist.
  EXPECT_EQ(_bestIsTableEnabled("SHOP.MISSING", "RQLIMAGE", &status, &code, msg), -1);
  EXPECT_EQ(code, -1);
  EXPECT_TRUE(startsWith(msg, "KMX0094I")) << msg;
  EXPECT_NE(std::string(msg).find("SHOP.MISSING"), std::string::npos) << msg;
  // Quotes in a name give the database's error, never a crash.
  EXPECT_EQ(_bestIsTableEnabled("SHOP.O'BRIEN", "RQLIMAGE", &status, &code, msg), -1);
  char typeSchema[9], typeName[19];
  EXPECT_EQ(_bestGetColumnDesc("SHOP", "T", "ID", typeSchema, typeName, &code, msg), 0) << msg;
  EXPECT_STREQ(typeSchema, "SYSKTX  ");
  EXPECT_STREQ(typeName, "?");
  rqlaConnectReset(&ca);
}

}  // namespace
}  // namespace kmx::rql::test
