// badm_test.cpp: the administration library kmxbadm and the media client libraries kmximage,
// kmxvideo and kmxaudio, called in this process on the run-time's thread connection, as an
// application calls them, with kmxsrv serving the database and the enable procedures, the base
// procedures and the base UDFs loaded by the database server. Their effects are read back over
// a second connection.
//
// Divided into: the fixture; conventions; the administrator's road; the store and the checks
// before the CALL; enablement state.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>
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
  // The request server's lock timeout: a statement that waits longer fails with -911.
  ::setenv("KMXSRV_LOCKTIMEOUT", "10", 1);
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
    placeBuiltLibraries(BUILT_LIB_DIR, {"libkmxaudf.so"});  // audio imports
    makeSettingsDirectories(kTop, inst.owner(), {"import", "temp", "store"});
    // Small images to import, one with a quote and one with a blank in its name (the last three
    // for browsing).
    for (const char* name : {"red.bmp", "o'brien.bmp", "show.bmp", "my picture.bmp", "gone.bmp"}) {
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

// The message text of a failed statement or connect, as an application shows it with kmxaintp:
// message number and SQLSTATE once, the name the message names, or the server's reason whole.
TEST_F(Badm, SqlErrorTextsSayWhatFailed) {
  auto shown = [](sqlca& ca) {
    char text[1024] = {};
    kmxaintp(text, static_cast<int16_t>(sizeof text), 0, &ca);
    return std::string(text);
  };
  sqlca ca;
  runAndCommit("CREATE TABLE SHOP.TWICE (ID INTEGER)");
  EXPECT_NE(rqlaExecImmediate(nullptr, "CREATE TABLE SHOP.TWICE (ID INTEGER)", &ca), 0);
  EXPECT_EQ(
      shown(ca),
      "SQL0601N  The object to be created has the name \"twice\" of an existing object.  SQLSTATE=42P07");
  rqlaRollback(&ca);
  EXPECT_NE(rqlaExecImmediate(nullptr, "SELECT NOPE FROM SHOP.TWICE", &ca), 0);
  EXPECT_EQ(shown(ca), "SQL0206N  column \"nope\" does not exist  SQLSTATE=42703");
  rqlaRollback(&ca);
  runAndCommit("DROP TABLE SHOP.TWICE");

  EXPECT_NE(rqlaConnectTo("NOSUCHDB", nullptr, nullptr, &ca), 0);
  EXPECT_EQ(shown(ca), "SQL1013N  The database name or alias \"NOSUCHDB\" cannot be found.  SQLSTATE=08001");
}

// An account name longer than an authorization id's 8 characters is refused by rql user add,
// with the limit named: cut, it would name another user's schema.
TEST_F(Badm, AccountNamesLongerThanAnAuthorizationIdAreRefused) {
  const CommandResult r = ThrowAwayInstance::shared().rql({"user", "add", "k67toolong"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("\"k67toolong\" cannot be added: an account name has at most 8 characters"),
            std::string::npos)
      << r.err;
}

// A user whose authorization id is longer than 8 characters (a login made directly in SQL and
// mapped to this process's account, as rql user add no longer makes one) names no table
// unqualified: cut to 8 characters the id would name another user's schema, so the unqualified
// form is refused with -10220 (KMX0495E) as a longer qualifier is, by the name checks and by
// the authority check alike.
TEST_F(Badm, UnqualifiedTableOfALongUserIsRefused) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  const std::string role = "H5LONGUSR1";
  const struct passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  const std::string identPath = inst.instanceDir() + "/data/pg_ident.conf";
  std::string ident;
  {
    std::ifstream in(identPath);
    ASSERT_TRUE(in) << identPath;
    ident.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  Connection admin;
  admin.execOk("CREATE ROLE \"" + role + "\" LOGIN");
  // The server's map and the role are put back as they were, whatever the test's outcome.
  struct Restore {
    Connection& admin;
    std::string path, text, role;
    ~Restore() {
      std::ofstream(path, std::ios::trunc) << text;
      admin.exec("SELECT pg_reload_conf()");
      admin.exec("DROP ROLE IF EXISTS \"" + role + "\"");
    }
  } restore{admin, identPath, ident, role};
  {
    std::ofstream out(identPath, std::ios::app);
    out << "rql " << me->pw_name << " \"" << role << "\"\n";
    ASSERT_TRUE(out.flush()) << identPath;
  }
  ASSERT_EQ(admin.scalar("SELECT CAST(pg_reload_conf() AS VARCHAR(5))"), "true");
  sqlca ca;
  rqlaConnectReset(&ca);
  // The server reads its map again shortly after the reload is signalled.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (rqlaConnectTo(db_.c_str(), role.c_str(), nullptr, &ca) != 0 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(ca.sqlcode, 0) << std::string(ca.sqlerrmc, static_cast<size_t>(ca.sqlerrml));

  struct Case {
    const char* what;
    std::function<int32_t(int32_t* code, std::string* text)> call;
  } cases[] = {
      {"image enable table",
       [](int32_t* code, std::string* text) {
         const int32_t r = DBiEnableTable("", "MYT");
         const Stored s = imageError();
         *code = s.code;
         *text = s.text;
         return r;
       }},
      {"video enable table",
       [](int32_t* code, std::string* text) {
         const int32_t r = DBvEnableTable("", "MYT");
         char t[KMX_MEDIA_ERROR_SIZE] = {};
         DBvGetError(code, t);
         *text = t;
         return r;
       }},
      {"audio disable table",
       [](int32_t* code, std::string* text) {
         const int32_t r = DBaDisableTable("MYT");
         char t[KMX_MEDIA_ERROR_SIZE] = {};
         DBaGetError(code, t);
         *text = t;
         return r;
       }},
      {"name checks",
       [](int32_t* code, std::string* text) {
         char t[KMXBADM_MSG_SIZE] = {};
         const int32_t r =
             _bestValidateTabColTabspace(KMXBADM_NOT_GIVEN, "MYT", "PIC", KMXBADM_NOT_GIVEN, code, t);
         *text = t;
         return r;
       }},
      {"authority check, table",
       [](int32_t* code, std::string* text) {
         char db[19] = {}, user[9] = {}, t[KMXBADM_MSG_SIZE] = {};
         const int32_t r = _bestCheckAuth(2, "MYT", db, user, code, t);
         *text = t;
         return r;
       }},
      {"authority check, column",
       [](int32_t* code, std::string* text) {
         char db[19] = {}, user[9] = {}, t[KMXBADM_MSG_SIZE] = {};
         const int32_t r = _bestCheckAuth(3, "MYT", db, user, code, t);
         *text = t;
         return r;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t code = 0;
    std::string text;
    EXPECT_EQ(c.call(&code, &text), KMXBADM_LONG_NAME);
    EXPECT_EQ(code, KMXBADM_LONG_NAME);
    EXPECT_TRUE(startsWith(text, "KMX0495E")) << text;
    rqlaRollback(&ca);
  }
  // The connection still names the whole user, and the library gives its first 8 characters.
  char db[19] = {}, user[9] = {};
  int32_t code = 0;
  char msg[KMXBADM_MSG_SIZE] = {};
  EXPECT_EQ(_bestGetConnectInfo(db, user, &code, msg), 0) << msg;
  EXPECT_STREQ(user, "H5LONGUS");
  rqlaConnectReset(&ca);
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

// The checks before a disable leave no lock on the caller's table behind (they run inside a
// savepoint rolled back afterwards): disabling a column and then the table, with the describes
// and counts of the checks in between and no COMMIT, returns. A lock the application took
// itself stays with it: the procedure's drop on the request server's connection waits for it
// until the lock timeout and the call ends with -911 instead of trying again and again; after
// the application's ROLLBACK the same call disables the table completely.
TEST_F(Badm, DisableNeverWaitsOnTheCallersOwnChecks) {
  ASSERT_EQ(DBiEnableDatabase(""), 0) << imageError().text;
  runAndCommit("CREATE TABLE SHOP.LOCKED (ID INTEGER NOT NULL, PIC TAVOSYS.RQLIMAGE)");
  ASSERT_EQ(DBiEnableTable("", "SHOP.LOCKED"), 0) << imageError().text;
  ASSERT_EQ(DBiEnableColumn("SHOP.LOCKED", "PIC"), 0) << imageError().text;
  commit();
  {
    SCOPED_TRACE("the checks alone");
    EXPECT_EQ(DBiDisableColumn("SHOP.LOCKED", "PIC"), 0) << imageError().text;
    int16_t status = 0;
    EXPECT_EQ(DBiIsColumnEnabled("SHOP.LOCKED", "PIC", &status), 0);  // describes the table
    EXPECT_EQ(status, -1);
    char typeSchema[9], typeName[19];
    EXPECT_EQ(_bestGetColumnDesc("SHOP", "LOCKED", "PIC", typeSchema, typeName, nullptr, nullptr), 0);
    EXPECT_EQ(DBiDisableTable("SHOP.LOCKED"), 0) << imageError().text;
    EXPECT_EQ(DBiEnableTable("", "SHOP.LOCKED"), 0) << imageError().text;
    EXPECT_EQ(DBiEnableColumn("SHOP.LOCKED", "PIC"), 0) << imageError().text;
    commit();
  }
  {
    SCOPED_TRACE("a lock of the application's own");
    sqlca ca;
    ASSERT_EQ(rqlaExecImmediate(nullptr, "SELECT COUNT(*) FROM SHOP.LOCKED", &ca), 0) << ca.sqlcode;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(DBiDisableTable("SHOP.LOCKED"), 0);
    const Stored e = imageError();
    EXPECT_EQ(e.code, -911) << e.text;
    // One lock timeout of the request server (10 s in this suite), not one per trigger.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    ASSERT_EQ(rqlaRollback(&ca), 0);
    EXPECT_EQ(DBiDisableTable("SHOP.LOCKED"), 0) << imageError().text;
    Connection c(db_);
    EXPECT_EQ(count(c, "TAVOSYS.RQLIMAGETRIGGERS WHERE TNAME = 'LOCKED'"), "0");
    EXPECT_EQ(count(c, "TAVOSYS.METATABLENAMES WHERE TNAME = 'LOCKED'"), "0");
  }
  commit();
  runAndCommit("DROP TABLE SHOP.LOCKED");
  DBiDisableDatabase();  // without a supervisor the last extender's request server stays
  int16_t status = 1;
  EXPECT_EQ(DBiIsDatabaseEnabled(&status), 0);
  EXPECT_EQ(status, 0);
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

// The node-aware procedure forms on two nodes of this machine, without a supervisor: the status
// has one line per node of the node file (251: no supervisor), a node the file does not list is
// refused with -1 and KMX0036E, and DISCONNECTSERVER reaches the (missing) supervisor.
TEST_F(Badm, NodeAwareProceduresWithoutSupervisor) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  const std::string nodeFile = inst.instanceDir() + "/rqlnodes.cfg";
  const std::string saved = fileText(nodeFile);
  const CommandResult added = inst.rql({"node", "add", "1"});
  ASSERT_EQ(added.status, 0) << added.err;
  struct Restore {
    std::string path, text;
    ~Restore() { std::ofstream(path, std::ios::trunc) << text; }
  } restore{nodeFile, saved};

  char status[3 * 2731 + 1] = "x", errors[3 * 2731 + 1] = "x";
  int32_t code = 5;
  char msg[KMXBADM_MSG_SIZE] = "x";
  EXPECT_EQ(_bestGetExtenderServicesStatus(db_.c_str(), 0, status, errors, &code, msg), 0) << msg;
  EXPECT_EQ(std::string(status), db_ + "*0*251\n" + db_ + "*1*251\n");
  EXPECT_STREQ(errors, "");

  char name[19] = {};
  struct Case {
    const char* what;
    std::function<int16_t()> call;
  } cases[] = {
      {"start, unlisted node", [&] { return _bestStartExtenderServices(name, 7, &code, msg); }},
      {"start, node 1", [&] { return _bestStartExtenderServices(name, 1, &code, msg); }},
      {"stop, unlisted node", [&] { return _bestDisconnectServer(0, "", 7, &code, msg); }},
      {"stop, node 0", [&] { return _bestDisconnectServer(0, "", 0, &code, msg); }},
      {"start again, node 1", [&] { return _bestDisconnectServer(1, "", 1, &code, msg); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::strcpy(msg, "x");
    EXPECT_EQ(c.call(), -1);
    EXPECT_TRUE(startsWith(msg, "KMX0036E")) << msg;
    EXPECT_LE(std::strlen(msg), 1023u);
  }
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

// ---- browse and play ---------------------------------------------------------------------------

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The regular files of a directory.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  const std::string list = dir + "/.list";
  std::system(("ls -A '" + dir + "' > '" + list + "' 2>/dev/null").c_str());
  std::string text = fileText(list), line;
  ::unlink(list.c_str());
  for (char ch : text) {
    if (ch != '\n') {
      line += ch;
    } else {
      if (line != ".list") names.push_back(line);
      line.clear();
    }
  }
  return names;
}

// A viewer stand-in: writes its arguments (one a line) and a copy of each argument that names a
// file into its directory, then its arguments file last, by a rename, so that a reader never
// sees half of it.
struct Stub {
  std::string dir, path;
  explicit Stub(const std::string& top, const char* name = "stub")
      : dir(top + "/rec-" + name), path(top + "/stubbin/" + name) {
    ::mkdir((top + "/stubbin").c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    std::ofstream(path) << "#!/bin/sh\n"
                           "d='" +
                               dir +
                               "'\n"
                               ": > \"$d/args.part\"\n"
                               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/args.part\";"
                               " if [ -f \"$a\" ]; then cp \"$a\" \"$d/copy\"; fi; done\n"
                               "mv \"$d/args.part\" \"$d/args\"\n";
    ::chmod(path.c_str(), 0755);
  }
  void reset() const {
    ::unlink((dir + "/args").c_str());
    ::unlink((dir + "/copy").c_str());
  }
  // The arguments of the last start, waiting for them (a program started without waiting).
  std::string args() const {
    for (int i = 0; i < 3000 && ::access((dir + "/args").c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fileText(dir + "/args");
  }
  bool started() const { return ::access((dir + "/args").c_str(), F_OK) == 0; }
  std::string copy() const { return fileText(dir + "/copy"); }
};

// DBiBrowse finds the file and starts the named program on it, one argument whatever the path
// holds, with nothing of the template interpreted but the first "%s"; a handle's server file is
// used when readable, else a temporary copy written by the run-time; a program that cannot be
// started is a failure and leaves no copy.
TEST_F(Badm, BrowseStartsTheProgramOnTheFile) {
  ASSERT_EQ(DBaEnableDatabase(""), 0);  // keeps the request server when images are disabled
  ASSERT_EQ(DBiEnableDatabase(""), 0) << imageError().text;
  runAndCommit("CREATE TABLE SHOP.SHOW (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  runAndCommit("CREATE TABLE SHOP.NOROWS (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  ASSERT_EQ(DBiEnableTable("", "SHOP.SHOW"), 0) << imageError().text;
  ASSERT_EQ(DBiEnableColumn("SHOP.SHOW", "PIC"), 0) << imageError().text;
  ASSERT_EQ(DBiEnableTable("", "SHOP.NOROWS"), 0) << imageError().text;
  ASSERT_EQ(DBiEnableColumn("SHOP.NOROWS", "PIC"), 0) << imageError().text;
  const std::string spaced = kTop + "/import/my picture.bmp";
  const std::string red = fileText(kTop + "/import/show.bmp");
  auto insert = [&](int id, const char* file, int inside) {
    runAndCommit("INSERT INTO SHOP.SHOW VALUES (" + std::to_string(id) + ", TAVOSYS.RQLImage('" + db_ +
                 "', '" + file + "', 'ASIS', " + std::to_string(inside) + ", NULL))");
  };
  insert(1, "show.bmp", 0);  // a server file
  insert(2, "show.bmp", 1);  // inside the database
  insert(3, "gone.bmp", 0);  // a server file the client does not find (its import path changed)
  for (int id = 4; id <= 6; ++id)
    runAndCommit("INSERT INTO SHOP.SHOW VALUES (" + std::to_string(id) + ", NULL)");
  auto conn = std::make_unique<Connection>(db_);
  Connection& c = *conn;
  auto handle = [&](int id) {
    return media::value(c,
                        "SELECT CAST(PIC AS VARCHAR(250)) FROM SHOP.SHOW WHERE ID = " + std::to_string(id));
  };
  // A server file named as imported is found along the import path, as the client finds it.
  auto serverFile = [&](int id) {
    const std::string name =
        media::value(c, "SELECT TAVOSYS.FILENAME(PIC) FROM SHOP.SHOW WHERE ID = " + std::to_string(id));
    return name[0] == '/' ? name : kTop + "/import/" + name;
  };
  // A handle names its user table; a table of its own gives each query one row.
  runAndCommit("CREATE TABLE SHOP.ONE (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  Stub stub(kTop);
  const std::string temp = kTop + "/temp";
  const std::string p = stub.path;

  struct Case {
    const char* name;
    std::string tmpl;
    int type;
    std::string value;
    int wait;
    int32_t result;
    std::string args;  // "@temp": one argument, a temporary copy; "-": not started
    bool copyKept;
  } cases[] = {
      {"file name", p + " %s", 0, "show.bmp", 1, 0, kTop + "/import/show.bmp\n", false},
      {"blank in the path", p + " %s", 0, "my picture.bmp", 1, 0, spaced + "\n", false},
      {"server file", p + " %s", 1, handle(1), 1, 0, serverFile(1) + "\n", false},
      {"inside, waiting", p + " %s", 1, handle(2), 1, 0, "@temp", false},
      {"inside, not waiting", p + " %s", 1, handle(2), 0, 0, "@temp", true},
      // As rql sql prints the value: the blanks the handle ends in are padding.
      {"inside, handle without its trailing blanks", p + " %s", 1,
       handle(2).substr(0, handle(2).find_last_not_of(' ') + 1), 1, 0, "@temp", false},
      {"server file not found", p + " %s", 1, handle(3), 1, 0, "@temp", false},
      {"format words stay", p + " --title %d %s", 1, handle(1), 1, 0, "--title\n%d\n" + serverFile(1) + "\n",
       false},
      {"no %s", p, 1, handle(2), 1, 0, "", false},
      {"missing program", kTop + "/stubbin/nosuch %s", 1, handle(2), 1, KMXBADM_NO_PROGRAM, "-", false},
      {"missing program, file", kTop + "/stubbin/nosuch %s", 0, "show.bmp", 1, KMXBADM_NO_PROGRAM, "-",
       false},
      {"input type 2", p + " %s", 2, handle(1), 1, KMXBADM_INVALID_NAME, "-", false},
      {"empty handle", p + " %s", 1, "", 1, KMXBADM_INVALID_NAME, "-", false},
      {"handle refused", p + " %s", 1, "not a handle", 1, KMXBADM_INVALID_NAME, "-", false},
      {"missing file name", p + " %s", 0, "nosuch.bmp", 1, 0, "-", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    stub.reset();
    const std::vector<std::string> before = filesIn(temp);
    DBiGetError(nullptr, nullptr);
    const bool elsewhere = std::string(k.name) == "server file not found";
    if (elsewhere) ::setenv("RQLMMPATH", (kTop + "/store").c_str(), 1);  // the database server keeps its own
    const int32_t r = DBiBrowse(k.tmpl.c_str(), k.type, k.value.c_str(), k.wait);
    if (elsewhere) ::setenv("RQLMMPATH", (kTop + "/import").c_str(), 1);
    const Stored stored = imageError();
    if (std::string(k.name) == "missing file name") {
      EXPECT_LT(r, 0);  // the resolver's code, stored with its text
      EXPECT_EQ(stored.code, r);
      EXPECT_FALSE(stored.text.empty());
      EXPECT_FALSE(stub.started());
      continue;
    }
    EXPECT_EQ(r, k.result) << stored.text;
    if (k.result == KMXBADM_NO_PROGRAM) {
      EXPECT_EQ(stored.code, KMXBADM_NO_PROGRAM);
      EXPECT_EQ(stored.text, "Environment variable RQLIMAGEBROWSER is not set properly");
    }
    if (k.result == KMXBADM_INVALID_NAME) {
      EXPECT_EQ(stored.text, "DBiBrowse: invalid handle.");
    }
    const std::vector<std::string> after = filesIn(temp);
    if (k.args == "-") {
      EXPECT_FALSE(stub.started());
      EXPECT_EQ(after, before);
      continue;
    }
    const std::string args = stub.args();
    if (k.args == "@temp") {
      ASSERT_TRUE(startsWith(args, temp + "/")) << args;
      EXPECT_EQ(args.find('\n'), args.size() - 1) << args;
      const std::string copy = args.substr(0, args.size() - 1);
      EXPECT_EQ(stub.copy(), red);  // the bytes of the imported file
      EXPECT_EQ(::access(copy.c_str(), F_OK) == 0, k.copyKept) << copy;
      if (k.copyKept) {
        EXPECT_EQ(stored.code, 0);
        EXPECT_EQ(stored.text, copy);
        struct stat st;
        ASSERT_EQ(::stat(copy.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ::unlink(copy.c_str());
      }
    } else {
      EXPECT_EQ(args, k.args);
      if (!k.args.empty()) {
        EXPECT_EQ(stub.copy(), red);
      }
    }
    EXPECT_EQ(filesIn(temp), before);
  }

  // With no setting, a desktop's xdg-open (first on the search path here), which keeps the copy;
  // with neither, -10109; then the program setting. (A setting once found is kept by the process,
  // so it comes last.)
  {
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    Stub xdg(kTop, "xdg-open");
    xdg.reset();
    ::setenv("DISPLAY", ":99", 1);
    ::setenv("PATH", (kTop + "/stubbin:" + path).c_str(), 1);
    EXPECT_EQ(DBiBrowse(nullptr, 1, handle(2).c_str(), 1), 0) << imageError().text;
    const std::string args = xdg.args();
    ASSERT_TRUE(startsWith(args, temp + "/")) << args;
    const std::string copy = args.substr(0, args.size() - 1);
    EXPECT_EQ(::access(copy.c_str(), F_OK), 0) << "the copy stays for the desktop's viewer";
    EXPECT_EQ(xdg.copy(), red);
    EXPECT_EQ(imageError().text, copy);
    ::unlink(copy.c_str());
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(DBiBrowse(nullptr, 0, "show.bmp", 1), KMXBADM_NO_PROGRAM);
    EXPECT_EQ(imageError().text, "Environment variable RQLIMAGEBROWSER is not set properly");
    ::setenv("PATH", path.c_str(), 1);
    stub.reset();
    ::setenv("RQLIMAGEBROWSER", (p + " %s").c_str(), 1);
    EXPECT_EQ(DBiBrowse(nullptr, 0, "show.bmp", 1), 0) << imageError().text;
    EXPECT_EQ(stub.args(), kTop + "/import/show.bmp\n");
  }

  // A handle of an empty user table: 100. (A handle names its table: this one is SHOP.NOROWS's.)
  {
    runAndCommit("INSERT INTO SHOP.NOROWS VALUES (1, TAVOSYS.RQLImage('" + db_ +
                 "', 'show.bmp', 'ASIS', 1, NULL))");
    const std::string h = media::value(c, "SELECT CAST(PIC AS VARCHAR(250)) FROM SHOP.NOROWS");
    runAndCommit("DELETE FROM SHOP.NOROWS");
    EXPECT_EQ(DBiBrowse((p + " %s").c_str(), 1, h.c_str(), 1), 100);
    EXPECT_EQ(imageError().code, 100);
    // A 300-character value: its first 250 characters are the handle.
    EXPECT_EQ(
        DBiBrowse((p + " %s").c_str(), 1, (handle(2) + std::string(300 - handle(2).size(), 'x')).c_str(), 1),
        handle(2).size() == 250 ? 0 : KMXBADM_INVALID_NAME);
  }

  conn.reset();  // its reads hold locks until it ends
  commit();
  EXPECT_EQ(DBiDisableColumn("SHOP.SHOW", "PIC"), 0) << imageError().text;
  EXPECT_EQ(DBiDisableTable("SHOP.SHOW"), 0) << imageError().text;
  EXPECT_EQ(DBiDisableColumn("SHOP.NOROWS", "PIC"), 0) << imageError().text;
  EXPECT_EQ(DBiDisableTable("SHOP.NOROWS"), 0) << imageError().text;
  runAndCommit("DROP TABLE SHOP.SHOW");
  runAndCommit("DROP TABLE SHOP.NOROWS");
  runAndCommit("DROP TABLE SHOP.ONE");
  commit();
  EXPECT_EQ(DBiDisableDatabase(), 0) << imageError().text;
  commit();
  DBaDisableDatabase();
}

// DBvPlay of an MPEG-1 video stored inside the database plays a temporary copy ending in ".mpg",
// with the bytes of the imported file, removed after the player ends.
TEST_F(Badm, PlayCopiesAVideoStoredInside) {
  const std::string clip = kTop + "/import/clip.m1v";
  ASSERT_EQ(
      std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=25:duration=1 -c:v mpeg1video "
                   "-f mpeg1video '" +
                   clip + "'")
                      .c_str()),
      0);
  ::chmod(clip.c_str(), 0644);
  auto videoError = [] {
    Stored s;
    char t[KMX_MEDIA_ERROR_SIZE] = {};
    DBvGetError(&s.code, t);
    s.text = t;
    return s;
  };
  ASSERT_EQ(DBaEnableDatabase(""), 0);  // keeps the request server when video is disabled
  ASSERT_EQ(DBvEnableDatabase(""), 0) << videoError().text;
  runAndCommit("CREATE TABLE SHOP.CLIPS (ID INTEGER, VID TAVOSYS.RQLVIDEO)");
  ASSERT_EQ(DBvEnableTable("", "SHOP.CLIPS"), 0) << videoError().text;
  ASSERT_EQ(DBvEnableColumn("SHOP.CLIPS", "VID"), 0) << videoError().text;
  runAndCommit("INSERT INTO SHOP.CLIPS VALUES (1, TAVOSYS.rqlvideo('" + db_ +
               "', 'clip.m1v', 'MPEG1', 1, NULL))");
  std::string handle;
  {
    Connection c(db_);
    handle = media::value(c, "SELECT CAST(VID AS VARCHAR(250)) FROM SHOP.CLIPS");
  }
  Stub player(kTop, "player");
  player.reset();
  EXPECT_EQ(DBvPlay((player.path + " %s").c_str(), 1, handle.c_str(), 1), 0) << videoError().text;
  const std::string args = player.args();
  ASSERT_TRUE(startsWith(args, kTop + "/temp/")) << args;
  EXPECT_EQ(args.substr(args.size() - 5), ".mpg\n");
  EXPECT_EQ(player.copy(), fileText(clip));
  EXPECT_NE(::access(args.substr(0, args.size() - 1).c_str(), F_OK), 0);  // removed after the player
  // No program setting and no desktop: the per-kind text.
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  EXPECT_EQ(DBvPlay(nullptr, 1, handle.c_str(), 1), KMXBADM_NO_PROGRAM);
  EXPECT_EQ(videoError().text, "Environment variable RQLVIDEOPLAYER is not set properly");

  commit();
  EXPECT_EQ(DBvDisableColumn("SHOP.CLIPS", "VID"), 0) << videoError().text;
  EXPECT_EQ(DBvDisableTable("SHOP.CLIPS"), 0) << videoError().text;
  runAndCommit("DROP TABLE SHOP.CLIPS");
  EXPECT_EQ(DBvDisableDatabase(), 0) << videoError().text;
  commit();
  DBaDisableDatabase();  // the last extender: its request server cannot be disabled here
}

// An ordinary user (no authority, no privilege on the table) is refused by every function that
// reads or changes an administrator's enabled table: browse and play at their query (-551: the
// image text and KMX0050E), enable and disable by the authority check before any CALL; no
// program starts and the table stays enabled.
TEST_F(Badm, OrdinaryUserRefusedBrowsePlayEnableAndDisable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  const std::string tone = kTop + "/import/tone.wav";
  ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 -b 16 '" + tone + "' synth 1 sine 440").c_str()), 0);
  ::chmod(tone.c_str(), 0644);
  ASSERT_EQ(DBaEnableDatabase(""), 0);
  ASSERT_EQ(DBiEnableDatabase(""), 0) << imageError().text;
  runAndCommit("CREATE TABLE SHOP.PRIV (ID INTEGER, PIC TAVOSYS.RQLIMAGE, SOUND TAVOSYS.RQLAUDIO)");
  ASSERT_EQ(DBiEnableTable("", "SHOP.PRIV"), 0) << imageError().text;
  ASSERT_EQ(DBiEnableColumn("SHOP.PRIV", "PIC"), 0) << imageError().text;
  ASSERT_EQ(DBaEnableTable("", "SHOP.PRIV"), 0);
  ASSERT_EQ(DBaEnableColumn("SHOP.PRIV", "SOUND"), 0);
  std::string pic, sound;
  {
    Connection c(db_);
    c.execOk("INSERT INTO SHOP.PRIV VALUES (1, TAVOSYS.RQLImage('" + db_ +
             "', 'show.bmp', 'ASIS', 1, NULL), TAVOSYS.RQLAudio('" + db_ +
             "', 'tone.wav', 'WAVE', 1, NULL))");
    pic = media::value(c, "SELECT CAST(PIC AS VARCHAR(250)) FROM SHOP.PRIV");
    sound = media::value(c, "SELECT CAST(SOUND AS VARCHAR(250)) FROM SHOP.PRIV");
  }
  ASSERT_FALSE(startsWith(sound, "<")) << sound;
  Stub stub(kTop, "refused");
  stub.reset();

  TestAccount account("kmxp" + std::to_string(::getpid() % 10000));
  ASSERT_TRUE(account.made());
  const CommandResult added = ThrowAwayInstance::shared().rql({"user", "add", account.name()});
  ASSERT_EQ(added.status, 0) << added.err;
  sqlca ca;
  rqlaConnectReset(&ca);  // the child must not share this process's connection
  const std::string db = db_, tmpl = stub.path + " %s";
  std::string report;
  const int status = runAsCollecting(
      account.name(),
      [&](int fd) {
        sqlca c;
        if (rqlaConnectTo(db.c_str(), nullptr, nullptr, &c) != 0) return 10;
        struct Call {
          const char* what;
          std::function<int32_t()> call;
          void (*error)(int32_t*, char*);
        } calls[] = {
            {"browse", [&] { return DBiBrowse(tmpl.c_str(), 1, pic.c_str(), 1); }, DBiGetError},
            {"play", [&] { return DBaPlay(tmpl.c_str(), 1, sound.c_str(), 1); }, DBaGetError},
            {"enable table", [] { return DBiEnableTable("", "SHOP.PRIV"); }, DBiGetError},
            {"enable column", [] { return DBiEnableColumn("SHOP.PRIV", "PIC"); }, DBiGetError},
            {"disable column", [] { return DBiDisableColumn("SHOP.PRIV", "PIC"); }, DBiGetError},
            {"disable table", [] { return DBaDisableTable("SHOP.PRIV"); }, DBaGetError},
            {"disable database", [] { return DBiDisableDatabase(); }, DBiGetError},
        };
        std::string out;
        for (const Call& k : calls) {
          int32_t code = 0;
          char text[KMX_MEDIA_ERROR_SIZE] = {};
          const int32_t r = k.call();
          k.error(&code, text);
          for (char* t = text; *t; ++t)
            if (*t == '\n') *t = ' ';  // one line a call
          out +=
              std::string(k.what) + "|" + std::to_string(r) + "|" + std::to_string(code) + "|" + text + "\n";
          rqlaRollback(&c);
        }
        rqlaConnectReset(&c);
        return ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 11;
      },
      &report);
  ASSERT_EQ(status, 0) << report;
  ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0);
  std::istringstream in(report);
  // Browse and play: the query of the user table refused; enable and disable of a table or column:
  // the table authority check's own count of the table refused (-551 and the database's text,
  // the result -1); disable database: the database authority check.
  const std::string denied = "SQL0551N  permission denied for table priv";
  const struct {
    const char* what;
    int32_t result, stored;
    std::string text;  // the stored text's beginning
  } want[] = {
      {"browse", KMXBADM_NOT_AUTHORIZED, KMXBADM_NOT_AUTHORIZED,
       "You do not have SELECT authority on table SHOP.PRIV."},
      {"play", KMXBADM_NOT_AUTHORIZED, KMXBADM_NOT_AUTHORIZED, "KMX0050E"},
      {"enable table", -1, -551, denied},
      {"enable column", -1, -551, denied},
      {"disable column", -1, -551, denied},
      {"disable table", -1, -551, denied},
      {"disable database", KMXBADM_NOT_AUTHORIZED, KMXBADM_NOT_AUTHORIZED, "KMX0033E"},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.what);
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << report;
    std::vector<std::string> f;
    for (size_t at = 0, bar; f.size() < 3 && (bar = line.find('|', at)) != std::string::npos; at = bar + 1)
      f.push_back(line.substr(at, bar - at));
    ASSERT_EQ(f.size(), 3u) << line;
    const std::string text = line.substr(f[0].size() + f[1].size() + f[2].size() + 3);
    EXPECT_EQ(f[0], w.what);
    EXPECT_EQ(f[1], std::to_string(w.result)) << line;
    EXPECT_EQ(f[2], std::to_string(w.stored)) << line;
    EXPECT_TRUE(startsWith(text, w.text)) << line;
    if (std::string(w.what) == "play") {
      EXPECT_NE(text.find("\"SELECT\""), std::string::npos) << line;
      EXPECT_NE(text.find("SHOP.PRIV"), std::string::npos) << line;
    }
  }
  EXPECT_FALSE(stub.started());
  // Nothing was changed.
  int16_t enabled = 0;
  EXPECT_EQ(DBiIsColumnEnabled("SHOP.PRIV", "PIC", &enabled), 0);
  EXPECT_EQ(enabled, 1);
  EXPECT_EQ(DBaIsTableEnabled("SHOP.PRIV", &enabled), 0);
  EXPECT_EQ(enabled, 1);
  EXPECT_EQ(DBiIsDatabaseEnabled(&enabled), 0);
  EXPECT_EQ(enabled, 1);

  commit();
  EXPECT_EQ(DBiDisableColumn("SHOP.PRIV", "PIC"), 0) << imageError().text;
  EXPECT_EQ(DBiDisableTable("SHOP.PRIV"), 0) << imageError().text;
  EXPECT_EQ(DBaDisableColumn("SHOP.PRIV", "SOUND"), 0);
  EXPECT_EQ(DBaDisableTable("SHOP.PRIV"), 0);
  runAndCommit("DROP TABLE SHOP.PRIV");
  commit();
  EXPECT_EQ(DBiDisableDatabase(), 0) << imageError().text;
  commit();
  DBaDisableDatabase();  // the last extender: its request server cannot be disabled here
}

// ---- crash and concurrency ---------------------------------------------------------------------

// kill -9 of the viewer while DBiBrowse waits for it: the call returns and the temporary copy
// it made is removed.
TEST_F(Badm, ViewerKilledWhileBrowseWaits) {
  ASSERT_EQ(DBaEnableDatabase(""), 0);  // keeps the request server when images are disabled
  ASSERT_EQ(DBiEnableDatabase(""), 0) << imageError().text;
  runAndCommit("CREATE TABLE SHOP.VIEWED (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  ASSERT_EQ(DBiEnableTable("", "SHOP.VIEWED"), 0) << imageError().text;
  ASSERT_EQ(DBiEnableColumn("SHOP.VIEWED", "PIC"), 0) << imageError().text;
  runAndCommit("INSERT INTO SHOP.VIEWED VALUES (1, TAVOSYS.RQLImage('" + db_ +
               "', 'show.bmp', 'ASIS', 1, NULL))");
  std::string handle;
  {
    Connection c(db_);
    handle = media::value(c, "SELECT CAST(PIC AS VARCHAR(250)) FROM SHOP.VIEWED");
  }
  // A viewer that writes its process number and its file's name, then stays.
  const std::string dir = kTop + "/rec-staying";
  ::mkdir(dir.c_str(), 0755);
  const std::string viewer = kTop + "/stubbin/staying";
  ::mkdir((kTop + "/stubbin").c_str(), 0755);
  std::ofstream(viewer) << "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" << dir << "/file'\necho $$ > '" << dir
                        << "/pid.part'\nmv '" << dir << "/pid.part' '" << dir << "/pid'\nexec sleep 600\n";
  ::chmod(viewer.c_str(), 0755);
  const std::vector<std::string> before = filesIn(kTop + "/temp");

  bool killed = false;
  std::thread killer([&] {
    pid_t pid = 0;
    for (int i = 0; i < 6000 && pid <= 0; ++i) {
      pid = static_cast<pid_t>(std::atoi(fileText(dir + "/pid").c_str()));
      if (pid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    killed = pid > 0 && ::kill(pid, SIGKILL) == 0;
  });
  const int32_t r = DBiBrowse((viewer + " %s").c_str(), 1, handle.c_str(), 1);
  killer.join();
  ASSERT_TRUE(killed) << "the viewer did not start";
  EXPECT_EQ(r, 0) << imageError().text;
  std::string copy = fileText(dir + "/file");
  ASSERT_TRUE(startsWith(copy, kTop + "/temp/")) << copy;
  copy.pop_back();
  EXPECT_NE(::access(copy.c_str(), F_OK), 0) << copy;
  EXPECT_EQ(filesIn(kTop + "/temp"), before);

  commit();  // the browse's reads of the table hold their locks until then
  EXPECT_EQ(DBiDisableColumn("SHOP.VIEWED", "PIC"), 0) << imageError().text;
  EXPECT_EQ(DBiDisableTable("SHOP.VIEWED"), 0) << imageError().text;
  runAndCommit("DROP TABLE SHOP.VIEWED");
  commit();
  EXPECT_EQ(DBiDisableDatabase(), 0) << imageError().text;
  commit();
  DBaDisableDatabase();
}

// Two applications (processes of their own, each with its connection) enable two tables at the
// same moment: both succeed, each table with its own metadata tables.
TEST_F(Badm, TwoApplicationsEnableTwoTablesAtOnce) {
  ASSERT_EQ(DBaEnableDatabase(""), 0);
  ASSERT_EQ(DBiEnableDatabase(""), 0) << imageError().text;
  runAndCommit("CREATE TABLE SHOP.TWIN1 (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  runAndCommit("CREATE TABLE SHOP.TWIN2 (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  sqlca ca;
  rqlaConnectReset(&ca);  // the children must not share this process's connection
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (const char* table : {"SHOP.TWIN1", "SHOP.TWIN2"}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      sqlca c;
      if (rqlaConnectTo(db_.c_str(), nullptr, nullptr, &c) != 0) _exit(10);
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) _exit(11);
      ::read(go[0], &byte, 1);  // returns when the parent closes its end: both start together
      const int32_t r = DBiEnableTable("", table);
      rqlaCommit(&c);
      rqlaConnectReset(&c);
      _exit(r == 0 ? 0 : 12);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char bytes[2];
  size_t got = 0;
  for (ssize_t n; got < 2 && (n = ::read(ready[0], bytes + got, 2 - got)) > 0;) got += static_cast<size_t>(n);
  ::close(go[1]);
  ::close(ready[0]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(got, 2u);
  ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0);
  {
    Connection c(db_);
    const std::string one =
        media::value(c, "SELECT BASEMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = 'TWIN1'");
    const std::string two =
        media::value(c, "SELECT BASEMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = 'TWIN2'");
    EXPECT_FALSE(startsWith(one, "<")) << one;
    EXPECT_FALSE(startsWith(two, "<")) << two;
    EXPECT_NE(one, two);
  }
  for (const char* table : {"SHOP.TWIN1", "SHOP.TWIN2"}) {
    int16_t enabled = 0;
    EXPECT_EQ(DBiIsTableEnabled(table, &enabled), 0);
    EXPECT_EQ(enabled, 1) << table;
  }
  commit();
  for (const char* table : {"SHOP.TWIN1", "SHOP.TWIN2"}) {
    EXPECT_EQ(DBiDisableTable(table), 0) << imageError().text;
    runAndCommit(std::string("DROP TABLE ") + table);
  }
  commit();
  EXPECT_EQ(DBiDisableDatabase(), 0) << imageError().text;
  commit();
  DBaDisableDatabase();
}

// ---- statement texts ----------------------------------------------------------------------------

// The statements the enablement, authority and referenced-file functions send, read from the
// diagnostic log (KMXTRACE ON: a line "SQL <package>: <text>" each) and compared byte for byte
// with golden/badm/statements.txt, which is written from the statement templates with {BASE}
// and {ATTR} for the table's metadata tables, which the run names.
TEST_F(Badm, StatementTextsAsGolden) {
  ASSERT_EQ(DBaEnableDatabase(""), 0);
  ASSERT_EQ(DBiEnableDatabase(""), 0) << imageError().text;
  runAndCommit("CREATE TABLE SHOP.GOLD (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  ASSERT_EQ(DBiEnableTable("", "SHOP.GOLD"), 0) << imageError().text;
  ASSERT_EQ(DBiEnableColumn("SHOP.GOLD", "PIC"), 0) << imageError().text;
  const std::string image = kTop + "/import/gold.bmp";  // a file of its own: other tests delete theirs
  ASSERT_EQ(
      std::system(("ppmmake red 8 8 2>/dev/null | ppmtobmp -bpp 24 > '" + image + "' 2>/dev/null").c_str()),
      0);
  ::chmod(image.c_str(), 0644);
  runAndCommit("INSERT INTO SHOP.GOLD VALUES (1, TAVOSYS.RQLImage('" + db_ +
               "', 'gold.bmp', 'ASIS', 0, NULL))");
  std::string base, attr;
  {
    Connection c(db_);
    base = media::value(c, "SELECT BASEMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = 'GOLD'");
    attr = media::value(c, "SELECT ATTRMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = 'GOLD'");
  }
  char dbName[19] = {}, user[9] = {};
  int32_t code = 0;
  char msg[KMXBADM_MSG_SIZE] = {};
  ASSERT_EQ(_bestGetConnectInfo(dbName, user, &code, msg), 0) << msg;
  // Both packages bound before the log starts (a bind on demand adds its GRANT and a repeat).
  char** columns = nullptr;
  int32_t n = 0;
  ASSERT_EQ(_GetExtenderColumnList("SHOP", "GOLD", "RQLIMAGE", &n, &columns, &code, msg), 0) << msg;
  std::free(columns);
  commit();

  const std::string log = kTop + "/temp/badm.log";
  ::unlink(log.c_str());
  ::setenv("KMXTRACE", "ON", 1);
  int16_t status = 0;
  EXTENDERINFO* extenders = nullptr;
  FILEREF* files = nullptr;
  char typeSchema[9], typeName[19];
  _bestIsDatabaseEnabled("rqlimage", &status, &code, msg);
  _bestIsTableEnabled("SHOP.GOLD", "rqlimage", &status, &code, msg);
  _bestIsTableEnabled("SHOP.NOPE", "rqlimage", &status, &code, msg);
  _bestIsColumnEnabled("SHOP.GOLD", "PIC", "rqlimage", &status, &code, msg);
  _bestGetColumnDesc("SHOP", "GOLD", "ID", typeSchema, typeName, &code, msg);
  _bestDatabaseEnabled(&n, &extenders, &code, msg);
  std::free(extenders);
  _bestTableEnabled("SHOP.GOLD", &n, &extenders, &code, msg);
  std::free(extenders);
  _GetExtenderColumnList("SHOP", "GOLD", "RQLIMAGE", &n, &columns, &code, msg);
  std::free(columns);
  _bestGrantForExtender("ALL", "SHOP.GOLD", "PUBLIC", "SELECT", &code, msg);
  DBiGetReferencedFiles("SHOP.GOLD", &n, &files);
  for (int i = 0; i < n; ++i) std::free(files[i].filename);
  std::free(files);
  DBiIsFileReferenced("SHOP.GOLD", "o'brien.bmp", &n, &files);
  std::free(files);
  DBiReorgMetadata("SHOP.GOLD");
  ::unsetenv("KMXTRACE");
  sqlca ca;
  ASSERT_EQ(rqlaRollback(&ca), 0);

  auto fill = [&](std::string text) {
    const std::pair<std::string, std::string> subs[] = {
        {"{DB}", db_},
        {"{BASE}", base},
        {"{ATTR}", attr},
        {"{USER8}", (std::string(user) + "        ").substr(0, 8)}};
    for (const auto& [key, value] : subs)
      for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    return text;
  };
  std::vector<std::string> want, got;
  {
    std::istringstream in(fileText(std::string(GOLDEN_DIR) + "/badm/statements.txt"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line[0] != '#') want.push_back(fill(line));
  }
  {
    std::istringstream in(fileText(log));
    for (std::string line; std::getline(in, line);)
      if (startsWith(line, "SQL ")) got.push_back(line.substr(4));
  }
  EXPECT_EQ(got.size(), want.size());
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i)
    EXPECT_EQ(i < got.size() ? got[i] : "<none>", i < want.size() ? want[i] : "<none>")
        << "statement " << i + 1;
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::unlink(log.c_str());

  EXPECT_EQ(DBiDisableColumn("SHOP.GOLD", "PIC"), 0) << imageError().text;
  EXPECT_EQ(DBiDisableTable("SHOP.GOLD"), 0) << imageError().text;
  runAndCommit("DROP TABLE SHOP.GOLD");
  commit();
  EXPECT_EQ(DBiDisableDatabase(), 0) << imageError().text;
  commit();
  DBaDisableDatabase();
}

// ---- an application built from the installed tree ------------------------------------------------

// The build installed into a prefix inside the build tree, and an application in C compiled with
// that tree's include/ and lib/ only: it enables a table and its column for images in a database
// enabled for them and disables them again; rql sql shows the catalogue rows each run leaves.
TEST_F(Badm, ApplicationBuiltFromTheInstalledTree) {
  const std::string prefix = std::string(BUILD_DIR) + "/badm_install";
  CommandResult r = runCommand(CMAKE_PROGRAM, {"--install", BUILD_DIR, "--prefix", prefix});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string app = prefix + "/badm_app";
  r = runCommand(C_COMPILER, {"-std=c99", "-Wall", "-Werror", "-I" + prefix + "/include", APP_SOURCE,
                              "-L" + prefix + "/lib", "-Wl,-rpath," + prefix + "/lib", "-lkmximage",
                              "-lkmxbadm", "-lrqlapp", "-o", app});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // A program that makes and searches image query catalogs links with the README's second line.
  {
    const std::string src = prefix + "/zv_app.c";
    std::FILE* f = std::fopen(src.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(
        "#include <kmxzvapi.h>\n#include <kmxqqry.h>\n#include <kmximage.h>\n#include <kmxbadm.h>\n"
        "int main(int argc, char** argv) {\n  (void)argv;\n  ZvQueryHandle q;\n"
        "  if (argc > 99) return ZvCreateCatalog(\"T\", \"C\", 0, 0) + ZvQueryCreate(&q);\n"
        "  return 0;\n}\n",
        f);
    std::fclose(f);
    r = runCommand(C_COMPILER, {"-std=c99", "-I" + prefix + "/include", src, "-L" + prefix + "/lib",
                                "-Wl,-rpath," + prefix + "/lib", "-lkmxqqry", "-lkmxzvapi", "-lkmximage",
                                "-lkmxbadm", "-lrqlapp", "-o", prefix + "/zv_app"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(runCommand(prefix + "/zv_app", {}).status, 0);
  }
  // Every library it loads that the build made comes from the installed tree.
  r = runCommand("/usr/bin/ldd", {app});
  EXPECT_EQ(r.out.find("not found"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(prefix + "/lib/libkmxbadm.so"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(std::string(BUILD_DIR) + "/lib/"), std::string::npos) << r.out;

  ASSERT_EQ(DBaEnableDatabase(""), 0);  // keeps the request server when images are disabled
  ASSERT_EQ(DBiEnableDatabase(""), 0) << imageError().text;
  runAndCommit("CREATE TABLE SHOP.APPT (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  auto rows = [&](const std::string& from) {
    const CommandResult q = inst.rql({"sql", db_, "SELECT COUNT(*) FROM " + from});
    EXPECT_EQ(q.status, 0) << q.err;
    return q.out.find("\n1\n") != std::string::npos ? 1 : q.out.find("\n0\n") != std::string::npos ? 0 : -1;
  };
  r = runCommand(app, {db_, "enable", "SHOP.APPT", "PIC"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1),
            "DBiEnableTable 0\nDBiEnableColumn 0\nDBiIsColumnEnabled 0\ncolumn status 1\n"
            "width bytes 00 00 02 80\n")
      << r.out;
  EXPECT_EQ(strcasecmp(r.out.substr(0, r.out.find('\n')).c_str(), ("database " + db_).c_str()), 0) << r.out;
  EXPECT_EQ(rows("TAVOSYS.METATABLENAMES WHERE TNAME = 'APPT'"), 1);
  EXPECT_EQ(rows("TAVOSYS.RQLIMAGECOLUMNS WHERE TNAME = 'APPT'"), 1);
  r = runCommand(app, {db_, "disable", "SHOP.APPT", "PIC"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(rows("TAVOSYS.METATABLENAMES WHERE TNAME = 'APPT'"), 0);
  EXPECT_EQ(rows("TAVOSYS.RQLIMAGECOLUMNS WHERE TNAME = 'APPT'"), 0);

  runAndCommit("DROP TABLE SHOP.APPT");
  commit();
  EXPECT_EQ(DBiDisableDatabase(), 0) << imageError().text;
  commit();
  DBaDisableDatabase();
  runCommand("/bin/rm", {"-rf", prefix});
}

}  // namespace
}  // namespace kmx::rql::test
