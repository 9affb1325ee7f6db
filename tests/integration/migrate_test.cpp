// migrate_test.cpp: the database migration on a throw-away instance. Each test makes a database
// of its own as the previous version left it (migration/previous_version.sql, then the rows and
// the image-query catalog this program writes), calls the migration procedure
// "KMXMGRS.DLL!_dbMigrateDatabaseSP" or its caller KMXMgDatabase, and reads what it left: the
// catalog, the metadata tables, the handles, the triggers, the feature catalog and the log.
//
// Divided into: helpers; the previous-version database; the fixture; the administrator's road;
// the caller; edge cases; failure and resume; bad input.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account_session.h"
#include "image_db_fixture.h"
#include "kmximage.h"
#include "kmxmgr.h"
#include "kmxsrv_process.h"
#include "kmxvexo.h"
#include "media_fixture.h"
#include "ordinary_user.h"
#include "proc_vars.h"
#include "rql_fixture.h"
#include "rqlapp.h"
#include "test_account.h"
#include "video_db_fixture.h"

namespace kmx::rql::test {
namespace {

using kmx::nbase::test::ProcArea;

const std::string kTop = mediaTop("migtop");
[[maybe_unused]] const bool kSettingsSet = setImageSettings(kTop, MIGRATE_KMXPATH);

std::string fmt(const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  char buf[16384];
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- the previous-version database ------------------------------------------------------

// A handle of the previous layout: ':' at 8, 17, 26, 39, 58, 77, 108, 127, 146 and 179.
std::string oldHandle(const std::string& seconds, const std::string& unique, const std::string& db,
                      const std::string& base, const std::string& attr, const std::string& qualifier,
                      const std::string& table, const std::string& column) {
  std::string h(180, ' ');
  auto put = [&](size_t at, const std::string& s, size_t width) {
    for (size_t i = 0; i < width && i < s.size(); ++i) h[at + i] = s[i];
  };
  put(0, seconds, 8);
  put(9, unique, 8);
  put(18, db, 8);
  put(27, "SPEC00000001", 12);
  put(40, base, 18);
  put(59, attr, 18);
  put(78, qualifier, 30);
  put(109, table, 18);
  put(128, column, 18);
  for (size_t at : {8, 17, 26, 39, 58, 77, 108, 127, 146, 179}) h[at] = ':';
  return h;
}

// One stored object of a user table: its row and its old metadata.
struct Stored {
  std::string table;  // "BARS.PICS"
  int id;
  std::string handle;  // empty: a null value
  char storage;        // 'I' content in the database, 'X' in a server file
  std::string comment;
  std::string content;  // the bytes ('I') or the file's bytes ('X')
};

class PreviousVersion {
 public:
  explicit PreviousVersion(std::string db) : db_(std::move(db)) {}
  const std::string& db() const { return db_; }

  void create() {
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    const CommandResult made = inst.rql({"db", "create", db_});
    ASSERT_EQ(made.status, 0) << made.err;
    const CommandResult run = inst.rql({"sql", db_, "-f", MIGRATION_SQL});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }

  // An image of BARS.PICS or SHOP.PICS (seconds and unique part of the handle given).
  Stored image(const std::string& table, int id, const std::string& seconds, const std::string& unique,
               char storage, const std::string& comment) {
    const bool bars = table == "BARS.PICS";
    const std::string q = table.substr(0, table.find('.'));
    Stored s{table,
             id,
             oldHandle(seconds, unique, db_, bars ? "RQLIMAGEBPICS1" : "RQLIMAGEBPICS2",
                       bars ? "RQLIMAGEAPICS1" : "RQLIMAGEAPICS2", q, "PICS", "PIC"),
             storage,
             comment,
             readFile(kTop + "/import/bar" + std::to_string(1 + id % 5) + ".bmp")};
    Connection c(db_);
    const std::string base = bars ? "TAVOSYS.RQLIMAGEBPICS1" : "TAVOSYS.RQLIMAGEBPICS2";
    const std::string attr = bars ? "TAVOSYS.RQLIMAGEAPICS1" : "TAVOSYS.RQLIMAGEAPICS2";
    const std::string file = kTop + "/import/bar" + std::to_string(1 + id % 5) + ".bmp";
    c.execOk(
        fmt("INSERT INTO %s VALUES ('%s', 'Y', 'ALICE', '2001-02-03-04.05.06.000000', NULL, NULL, '%s', %zu, "
            "'%c', %s, %s, 0)",
            base.c_str(), s.handle.c_str(), comment.c_str(), s.content.size(), storage,
            storage == 'X' ? ("'" + file + "'").c_str() : "NULL",
            storage == 'I' ? ("X'" + hexDigits(s.content, true) + "'").c_str() : "NULL"));
    c.execOk(fmt("INSERT INTO %s VALUES ('%s', 'Y', 40, 40, 24, 'BMP', X'47494638396101000100', NULL)",
                 attr.c_str(), s.handle.c_str()));
    c.execOk(fmt("INSERT INTO %s VALUES (%d, CAST('%s' AS TAVOSYS.RQLIMAGE))", table.c_str(), id,
                 s.handle.c_str()));
    return s;
  }

  // The usual contents: three images of BARS.PICS (two in the database, one in a file, a null),
  // two of SHOP.PICS, one song, one clip, a sample table row.
  void fill() {
    images_.push_back(image("BARS.PICS", 1, "3A000001", "00000001", 'I', "first"));
    images_.push_back(image("BARS.PICS", 2, "3A000002", "00000002", 'X', "in a file"));
    images_.push_back(image("BARS.PICS", 3, "3A000003", "00000003", 'I', ""));
    images_.push_back(image("SHOP.PICS", 1, "3A000004", "00000004", 'I', "shop one"));
    images_.push_back(image("SHOP.PICS", 2, "3A000005", "00000005", 'I', "shop two"));
    Connection c(db_);
    c.execOk("INSERT INTO BARS.PICS VALUES (9, NULL)");
    song_ =
        oldHandle("3A000010", "00000010", db_, "RQLAUDIOBSONGS", "RQLAUDIOASONGS", "SHOP", "SONGS", "SND");
    c.execOk("INSERT INTO TAVOSYS.RQLAUDIOBSONGS VALUES ('" + song_ +
             "', 'Y', 'ALICE', CURRENT TIMESTAMP, NULL, NULL, 'a song', 4, 'I', NULL, X'01020304', 0)");
    c.execOk("INSERT INTO TAVOSYS.RQLAUDIOASONGS VALUES ('" + song_ +
             "', 'Y', 2, 88200, 16, 0, 'WAVE', 1, 2, 3, 44100, 0, 'one', 'piano')");
    c.execOk("INSERT INTO SHOP.SONGS VALUES (1, CAST('" + song_ + "' AS TAVOSYS.RQLAUDIO))");
    clip_ =
        oldHandle("3A000020", "00000020", db_, "RQLVIDEOBCLIPS", "RQLVIDEOACLIPS", "SHOP", "CLIPS", "VID");
    c.execOk("INSERT INTO TAVOSYS.RQLVIDEOBCLIPS VALUES ('" + clip_ +
             "', 'Y', 'ALICE', CURRENT TIMESTAMP, NULL, NULL, 'a clip', 4, 'I', NULL, X'05060708', 0)");
    c.execOk("INSERT INTO TAVOSYS.RQLVIDEOACLIPS VALUES ('" + clip_ +
             "', 'Y', 1, 3, 24, 'MPEG1', 10, 'MPEG1', 25, 120, 1000, 0, 2, 250, 1, 44100, X'4749', 160)");
    c.execOk("INSERT INTO SHOP.CLIPS VALUES (1, CAST('" + clip_ + "' AS TAVOSYS.RQLVIDEO))");
  }

  // The engine catalog BARSCAT of BARS.PICS.PIC: two feature classes, each image recorded under
  // its handle with its NUL; the classes of added after them, with no table (as a feature added
  // after the images were catalogued).
  void writeCatalog(const std::vector<std::string>& classes = {"ZvColorFeatureClass",
                                                               "ZvTextureFeatureClass"},
                    const std::vector<std::string>& added = {}) {
    const std::string dir = catalogDirectory();
    runCommand("/bin/mkdir", {"-p", dir});
    {
      std::unique_ptr<ZvConnectClass> conn(ZvCreateConnectClass("ZvDbmConnectClass"));
      ASSERT_TRUE(conn);
      ASSERT_EQ(conn->Connect(dir.c_str(), "w"), 0);
      std::unique_ptr<ZvCatalogClass> cat(conn->CreateCatalogClass());
      ASSERT_EQ(cat->CreateCatalog("BARSCAT"), 0);
      for (const std::string& cls : classes) ASSERT_EQ(cat->AddFeatureClass(cls.c_str()), 0) << cls;
      std::unique_ptr<ZvDatabaseClass> table(conn->CreateDatabaseClass());
      for (const std::string& cls : classes) {
        ZvStringClass name(static_cast<uint32_t>(128), 1);
        ASSERT_EQ(cat->GetFeatureTableName(cls.c_str(), name), 0);
        ASSERT_EQ(table->Open(name), 0);
        for (const Stored& s : images_) {
          if (s.table != "BARS.PICS") continue;
          ZvDatumClass key, value;
          key.Set(static_cast<uint32_t>(s.handle.size() + 1), s.handle.c_str(), leaveAlone);
          const std::string v = cls + ":" + std::to_string(s.id);
          value.Set(static_cast<uint32_t>(v.size()), v.data(), leaveAlone);
          ASSERT_EQ(table->Insert(key, value), 0);
        }
        table->Close();
      }
      for (const std::string& cls : added) ASSERT_EQ(cat->AddFeatureClass(cls.c_str()), 0) << cls;
      cat->CloseCatalog();
      conn->Disconnect();
    }
    ownedByServer(kTop + "/mmtop");
  }

  // The path of the table file of cls in the catalog directory.
  std::string tableFile(const std::string& cls) const {
    std::unique_ptr<ZvConnectClass> conn(ZvCreateConnectClass("ZvDbmConnectClass"));
    if (!conn || conn->Connect(catalogDirectory().c_str(), "r") != 0) return "<no catalog>";
    std::unique_ptr<ZvCatalogClass> cat(conn->CreateCatalogClass());
    cat->OpenCatalog("BARSCAT");
    ZvStringClass name(static_cast<uint32_t>(128), 1);
    cat->GetFeatureTableName(cls.c_str(), name);
    cat->CloseCatalog();
    conn->Disconnect();
    return catalogDirectory() + "/" + static_cast<char*>(name);
  }

  std::string catalogDirectory() const { return kTop + "/mmtop/vexo/" + db_; }

  // The value recorded under key in the feature table of cls; "<none>" without one.
  std::string feature(const std::string& cls, const std::string& key) const {
    std::unique_ptr<ZvConnectClass> conn(ZvCreateConnectClass("ZvDbmConnectClass"));
    if (!conn || conn->Connect(catalogDirectory().c_str(), "r") != 0) return "<no catalog>";
    std::unique_ptr<ZvCatalogClass> cat(conn->CreateCatalogClass());
    cat->OpenCatalog("BARSCAT");
    std::unique_ptr<ZvDatabaseClass> table(conn->CreateDatabaseClass());
    ZvStringClass name(static_cast<uint32_t>(128), 1);
    cat->GetFeatureTableName(cls.c_str(), name);
    std::string out = "<none>";
    if (table->Open(name) == 0) {
      ZvDatumClass k, v;
      k.Set(static_cast<uint32_t>(key.size() + 1), key.c_str(), leaveAlone);
      if (table->Retrieve(k, v) == 0) out.assign(reinterpret_cast<const char*>(v.bytes), v.size);
      table->Close();
    }
    cat->CloseCatalog();
    conn->Disconnect();
    return out;
  }

  static void ownedByServer(const std::string& path) {
    const std::string owner = ThrowAwayInstance::shared().owner();
    if (!owner.empty()) runCommand("/bin/chown", {"-R", owner, path});
  }

  const std::vector<Stored>& images() const { return images_; }
  const std::string& song() const { return song_; }
  const std::string& clip() const { return clip_; }

 private:
  std::string db_;
  std::vector<Stored> images_;
  std::string song_, clip_;
};

// The outputs of one call of the procedure.
struct Outcome {
  int call = 0;  // the run-time's SQLCODE of the CALL
  int32_t rc = 0, sqlcode = 0;
  std::string message;
  int16_t rcInd = 0, sqlcodeInd = 0, messageInd = 0;
};

// expectCall: the CALL itself must succeed (not so when the test kills its server process).
Outcome migrate(const std::string& db, bool expectCall = true) {
  sqlca ca{};
  if (rqlaConnectTo(db.c_str(), nullptr, nullptr, &ca) != 0) ADD_FAILURE() << "connect to " << db;
  ProcArea a({ProcArea::str(9, db), ProcArea::str(9, ""), ProcArea::str(9, ""), ProcArea::integer(),
              ProcArea::integer(), ProcArea::str(1125)});
  for (int i = 0; i < 3; ++i) a.da()->sqlvar[i].sqlind[0] = 0;
  for (int i = 3; i < 6; ++i) a.da()->sqlvar[i].sqlind[0] = -128;
  Outcome o;
  o.call = rqlaCall("KMXCALL3", "KMXMGRS.DLL!_dbMigrateDatabaseSP", a.da(), &ca);
  if (expectCall) {
    EXPECT_EQ(o.call, 0) << std::string(ca.sqlerrmc, static_cast<size_t>(ca.sqlerrml));
  }
  o.rc = o.call != 0 ? o.call : a.integerAt(3);
  o.rcInd = a.ind(3);
  o.sqlcodeInd = a.ind(4);
  o.messageInd = a.ind(5);
  if (o.sqlcodeInd == 0) o.sqlcode = a.integerAt(4);
  if (o.messageInd == 0) o.message = a.text(5);
  for (int i = 0; expectCall && i < 3; ++i) EXPECT_EQ(a.ind(i), -128) << i;
  rqlaCommit(&ca);
  rqlaConnectReset(&ca);
  return o;
}

std::string logText() { return readFile(kTop + "/temp/xmigrate.log"); }

// ---- the fixture --------------------------------------------------------------------------

// An account of the test made a database user (rql user add); a failure fails the test.
void addUser(const TestAccount& account) {
  ASSERT_TRUE(account.made());
  const CommandResult added = ThrowAwayInstance::shared().rql({"user", "add", account.name()});
  ASSERT_EQ(added.status, 0) << added.err;
}

// The database role of such an account: its name in capitals.
std::string roleOf(const TestAccount& account) {
  std::string role = account.name();
  std::transform(role.begin(), role.end(), role.begin(), [](unsigned char ch) { return std::toupper(ch); });
  return role;
}

class Migrate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    placeBuiltLibraries(
        BUILT_LIB_DIR, {"libkmxmgrs.so", "libkmxbudf.so", "libkmxbenbl.so", "libkmxienbl.so",
                        "libkmxaenbl.so", "libkmxvenbl.so", "libkmxiudf.so", "libkmxiany.so", "libkmxvexo.so",
                        "libkmxtrace.so", "librqlsuba.so", "libkmxbsrv.so", "libkmxbcmn.so",
                        "libkmxclslib.so", "librqlcli.so", "librqlapp.so", "libkmxos.so"});
    makeSettingsDirectories(kTop, inst.owner(), {"import", "store", "temp", "mmtop"});
    makeBarImages(kTop + "/import", {40, 30, 20, 10, 0});
    PreviousVersion::ownedByServer(kTop + "/import");
  }
  static void TearDownTestSuite() { removeMediaSetup(kTop); }

  // A new database name for each test.
  static std::string nextDatabase() {
    static int n = 0;
    return "MIG" + std::to_string(++n);
  }
};

// ---- the administrator's road -------------------------------------------------------------

TEST_F(Migrate, AdministratorsRoad) {
  PreviousVersion pv(nextDatabase());
  ASSERT_NO_FATAL_FAILURE(pv.create());
  ASSERT_NO_FATAL_FAILURE(pv.fill());
  ASSERT_NO_FATAL_FAILURE(pv.writeCatalog());
  const Outcome o = migrate(pv.db());
  ASSERT_EQ(o.rc, 0) << o.message << "\n" << logText();
  // The content functions reach the database through the request server.
  KmxsrvProcess server(KMXSRV_PATH, "migrate");
  ASSERT_NO_FATAL_FAILURE(server.start({"-t", "-f", pv.db()}, pv.db()));
  EXPECT_EQ(o.rcInd, 0);
  EXPECT_EQ(o.sqlcodeInd, -128);
  EXPECT_EQ(o.messageInd, -128);
  Connection c(pv.db());

  // The catalog tables in the layout of this version, with the old rows.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM SYSCAT.COLUMNS WHERE TABSCHEMA = 'TAVOSYS' AND TABNAME = "
                     "'EXTENDERINFO' AND COLNAME IN ('EXTENDERSCHEMA', 'MANAGEDBLOB', 'NODEGRP')"),
            "3");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM SYSCAT.COLUMNS WHERE TABSCHEMA = 'TAVOSYS' AND TABNAME = "
                     "'METATABLENAMES' AND COLNAME IN ('EXTENDERSCHEMA', 'MANAGEDBLOB', 'NODEGRP')"),
            "3");
  EXPECT_EQ(
      c.scalar("SELECT COUNT(*) FROM TAVOSYS.EXTENDERINFO WHERE EXTENDERSCHEMA = 'TAVOSYS' AND NODEGRP = "
               "'RQLDEFAULTGROUP'"),
      "3");
  // New base and attribute tables, one suffix per table, different for every table.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM TAVOSYS.METATABLENAMES"), "5");
  EXPECT_EQ(c.scalar("SELECT COUNT(DISTINCT BASEMETATABLENAME) FROM TAVOSYS.METATABLENAMES WHERE "
                     "SUBSTR(BASEMETATABLENAME, 17, 1) = 'B' AND SUBSTR(ATTRMETATABLENAME, 17, 1) = 'A' AND "
                     "SUBSTR(BASEMETATABLENAME, 18, 8) = SUBSTR(ATTRMETATABLENAME, 18, 8)"),
            "5");
  // The old metadata and staging tables are gone, the six import tables exist.
  EXPECT_EQ(
      c.scalar(
          "SELECT COUNT(*) FROM SYSCAT.TABLES WHERE TABSCHEMA = 'TAVOSYS' AND (TABNAME LIKE '%PICS%' OR "
          "TABNAME LIKE '%SONGS' OR TABNAME LIKE '%CLIPS' OR TABNAME LIKE 'RQLIMAGE_TEMP' OR TABNAME "
          "LIKE '%TEMP' AND TABNAME <> 'VEXOTEMP' OR TABNAME LIKE '%DELETELOG' OR TABNAME = 'MIGRATEKEYS')"),
      "0");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM SYSCAT.COLUMNS WHERE TABSCHEMA = 'TAVOSYS' AND TABNAME LIKE "
                     "'RQL%IMPORT' AND COLNAME = 'PK'"),
            "6");
  for (const char* kind : {"IMAGE", "AUDIO", "VIDEO"}) {
    EXPECT_EQ(c.scalar(fmt("SELECT COUNT(*) FROM TAVOSYS.RQL%sCOLUMNS WHERE EXTENDERSCHEMA <> 'TAVOSYS' OR "
                           "MANAGEDBLOB <> 'Y' OR BASEMETATABLENAME NOT LIKE 'TAVOSYS.RQL%sB%%'",
                           kind, kind)),
              "0")
        << kind;
  }
  // The old triggers are gone; each enabled column has its triggers and their list rows.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM SYSCAT.TRIGGERS WHERE TRIGNAME LIKE '%OLD1'"), "0");
  EXPECT_EQ(
      c.scalar("SELECT COUNT(*) FROM TAVOSYS.RQLIMAGETRIGGERS WHERE TQUALIFIER = 'BARS' AND TNAME = 'PICS'"),
      "16");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM TAVOSYS.RQLAUDIOTRIGGERS WHERE TNAME = 'SONGS'"), "15");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM SYSCAT.TRIGGERS WHERE TABSCHEMA = 'BARS' AND TABNAME = 'PICS'"),
            "16");

  // Every image: the handle as converted, completed by the row's partition tail, and its old
  // values through the functions of this version.
  for (const Stored& s : pv.images()) {
    SCOPED_TRACE(s.table + " " + std::to_string(s.id));
    const std::string where = fmt(" FROM %s WHERE ID = %d", s.table.c_str(), s.id);
    const std::string h = c.scalar("SELECT CAST(PIC AS VARCHAR(250))" + where);
    ASSERT_EQ(h.size(), 198u) << h;
    EXPECT_EQ(h.substr(0, 8), s.handle.substr(0, 8));
    EXPECT_EQ(h.substr(8, 6), s.handle.substr(9, 6));
    EXPECT_EQ(h.substr(14, 18), std::string("PIC") + std::string(15, ' '));
    EXPECT_EQ(h[32], ' ');
    EXPECT_EQ(h.substr(66, 8), "TAVOSYS ");
    EXPECT_EQ(h.substr(75, 8), "RQLIMAGE");
    EXPECT_EQ(h[84], 'B');
    EXPECT_EQ(h.substr(95, 8), s.table.substr(0, 4) + "    ");
    EXPECT_EQ(h[177], ':');
    const std::string base = c.scalar(
        fmt("SELECT BASEMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TQUALIFIER = '%s' AND TNAME = 'PICS'",
            s.table.substr(0, 4).c_str()));
    EXPECT_EQ(h.substr(84, 9), base.substr(16, 9));
    EXPECT_EQ(c.scalar("SELECT RTRIM(BID) FROM " + base + " WHERE IDENTITY = '" + h.substr(0, 33) + "'"),
              "ZEP");
    EXPECT_EQ(c.scalar("SELECT CAST(TAVOSYS.Size(PIC) AS VARCHAR(12))" + where),
              std::to_string(s.content.size()));
    EXPECT_EQ(c.scalar("SELECT TAVOSYS.Comment(PIC)" + where), s.comment);
    EXPECT_EQ(c.scalar("SELECT CAST(TAVOSYS.Width(PIC) AS VARCHAR(12))" + where), "40");
    EXPECT_EQ(c.scalar("SELECT TAVOSYS.Format(PIC)" + where), "BMP");
    // The bytes compared in pieces the connection's text buffer holds.
    std::string got;
    for (size_t at = 1; at <= s.content.size(); at += 2000)
      got += c.scalar(fmt("SELECT HEX(SUBSTR(TAVOSYS.Content(PIC), %zu, %zu))", at,
                          std::min<size_t>(2000, s.content.size() - at + 1)) +
                      where);
    EXPECT_TRUE(got == hexDigits(s.content, true)) << got.size() << " " << got.substr(0, 120);
  }
  // Audio and video attributes kept column by column.
  const std::string songAttr =
      c.scalar("SELECT ATTRMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = 'SONGS'");
  EXPECT_EQ(c.scalar("SELECT FORMAT || ' ' || CHAR(SAMPLINGRATE) || ' ' || INSTRUMENTS FROM " + songAttr),
            "WAVE 44100 piano");
  const std::string clipAttr =
      c.scalar("SELECT ATTRMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = 'CLIPS'");
  EXPECT_EQ(c.scalar("SELECT COMPRESSION || ' ' || CHAR(NUMFRAMES) || ' ' || CHAR(WIDTH) FROM " + clipAttr),
            "MPEG1 250 160");

  // The feature catalog: every image under its new handle, none under its old one.
  for (const Stored& s : pv.images()) {
    if (s.table != "BARS.PICS") continue;
    const std::string h =
        c.scalar(fmt("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.PICS WHERE ID = %d", s.id));
    for (const char* cls : {"ZvColorFeatureClass", "ZvTextureFeatureClass"}) {
      EXPECT_EQ(pv.feature(cls, h), std::string(cls) + ":" + std::to_string(s.id));
      EXPECT_EQ(pv.feature(cls, s.handle), "<none>");
    }
  }
  const std::string log = logText();
  for (const char* line :
       {"dbmgr1 entered", "dbmgr2 entered", "dbmgr3 entered", "dbmgrq", "dbmgr1:  completed sucessfully !!!"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

  // A second run changes nothing and returns 0.
  const std::string before = c.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.PICS WHERE ID = 1");
  const Outcome again = migrate(pv.db());
  EXPECT_EQ(again.rc, 0) << again.message;
  EXPECT_EQ(c.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.PICS WHERE ID = 1"), before);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM TAVOSYS.METATABLENAMES"), "5");

  // The migrated database works as one enabled by this version: another image table and an
  // audio column enabled, a migrated image copied into another table, an import, a change and a
  // deletion, the triggers keeping the metadata right.
  sqlca ca{};
  ASSERT_EQ(rqlaConnectTo(pv.db().c_str(), nullptr, nullptr, &ca), 0);
  c.execOk("CREATE TABLE SHOP.NEWPICS (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  c.execOk("CREATE TABLE SHOP.NEWSONGS (ID INTEGER, SND TAVOSYS.RQLAUDIO)");
  callImageProcedure("dbiEnableTableSP", {pv.db().c_str(), "SHOP", "", "SHOP.NEWPICS"});
  callImageProcedure("dbiEnableColumnSP", {pv.db().c_str(), "SHOP", "SHOP.NEWPICS", "PIC"});
  EXPECT_EQ(
      callMediaProcedure("KMXAENBL", "dbaEnableTableSP", {"", "SHOP.NEWSONGS", pv.db().c_str(), "SHOP"}), 0);
  EXPECT_EQ(
      callMediaProcedure("KMXAENBL", "dbaEnableColumnSP", {"SHOP.NEWSONGS", "SND", pv.db().c_str(), "SHOP"}),
      0);
  rqlaCommit(&ca);
  rqlaConnectReset(&ca);
  EXPECT_EQ(c.scalar("SELECT RTRIM(NODEGRP) FROM TAVOSYS.METATABLENAMES WHERE TNAME = 'NEWPICS'"),
            "RQLDEFAULTGROUP");
  c.execOk("INSERT INTO SHOP.NEWPICS SELECT ID, PIC FROM BARS.PICS WHERE ID = 1");
  EXPECT_EQ(c.scalar("SELECT TAVOSYS.Comment(PIC) FROM SHOP.NEWPICS WHERE ID = 1"), "first");
  EXPECT_EQ(c.scalar("SELECT CAST(TAVOSYS.Size(PIC) AS VARCHAR(12)) FROM SHOP.NEWPICS WHERE ID = 1"),
            std::to_string(pv.images()[0].content.size()));
  EXPECT_EQ(c.scalar("SELECT HEX(TAVOSYS.Thumbnail(PIC)) FROM SHOP.NEWPICS WHERE ID = 1"),
            "47494638396101000100");
  c.execOk("INSERT INTO BARS.PICS VALUES (10, TAVOSYS.RQLImage('" + pv.db() + "', '" + kTop +
           "/import/bar5.bmp', 'ASIS', 0, 'imported'))");
  EXPECT_EQ(c.scalar("SELECT TAVOSYS.Comment(PIC) FROM BARS.PICS WHERE ID = 10"), "imported");
  c.execOk("UPDATE BARS.PICS SET PIC = TAVOSYS.Comment(PIC, 'changed') WHERE ID = 1");
  EXPECT_EQ(c.scalar("SELECT TAVOSYS.Comment(PIC) FROM BARS.PICS WHERE ID = 1"), "changed");
  const std::string barsBase =
      c.scalar("SELECT RTRIM(BASEMETATABLENAME) FROM TAVOSYS.METATABLENAMES WHERE TQUALIFIER = 'BARS'");
  const std::string rows = c.scalar("SELECT COUNT(*) FROM " + barsBase);
  c.execOk("DELETE FROM BARS.PICS WHERE ID = 3");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM " + barsBase), std::to_string(std::stoi(rows) - 1));
}

// ---- the caller ---------------------------------------------------------------------------

std::string lastError(int32_t* code) {
  char msg[1200] = {0};
  DBiGetError(code, msg);
  return msg;
}

TEST_F(Migrate, CallerBindsCallsAndReportsFailures) {
  PreviousVersion pv(nextDatabase());
  ASSERT_NO_FATAL_FAILURE(pv.create());
  ASSERT_NO_FATAL_FAILURE(pv.fill());
  std::string self;
  {
    Connection c(pv.db());
    self = c.scalar("VALUES USER");
  }
  // No bind file on the search path or in $KMXPATH/bin: the package cannot be bound.
  int32_t code = 0;
  EXPECT_EQ(KMXMgDatabase(pv.db().c_str(), self.c_str(), ""), -10007);
  EXPECT_EQ(lastError(&code), "autoBind: can not bind kmxmgr3.bnd\n");
  EXPECT_EQ(code, -10007);
  ASSERT_NO_THROW(
      ThrowAwayInstance::shared().placeServerFiles({std::string(BIND_FILE_DIR) + "/kmxmgr3.bnd"}, "bin"));

  // Another user's id: the connect fails, the probe's SQLCODE is returned and recorded, and
  // nothing is migrated.
  const int32_t other = KMXMgDatabase(pv.db().c_str(), "NOBODY", "secret");
  EXPECT_LT(other, 0);
  lastError(&code);
  EXPECT_EQ(code, other);
  Connection c(pv.db());
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM SYSCAT.COLUMNS WHERE TABSCHEMA = 'TAVOSYS' AND TABNAME = "
                     "'EXTENDERINFO' AND COLNAME = 'EXTENDERSCHEMA'"),
            "0");

  // A failing migration: its code and the step message as the last error.
  c.execOk("UPDATE SHOP.PICS SET PIC = CAST('not a handle' AS TAVOSYS.RQLIMAGE) WHERE ID = 2");
  EXPECT_EQ(KMXMgDatabase(pv.db().c_str(), self.c_str(), ""), -10005);
  EXPECT_EQ(lastError(&code),
            "step retrieve user table name for IMAGE from tavosys.metatabletemp failed in program dbmgr1");
  EXPECT_EQ(code, -10005);

  // Repaired, the same call finishes the migration.
  c.execOk("DELETE FROM SHOP.PICS WHERE ID = 2");
  EXPECT_EQ(KMXMgDatabase(pv.db().c_str(), self.c_str(), ""), 0);
  EXPECT_EQ(
      c.scalar("SELECT COUNT(*) FROM SYSCAT.TABLES WHERE TABSCHEMA = 'TAVOSYS' AND TABNAME LIKE 'RQL%PICS%'"),
      "0");
  EXPECT_EQ(
      c.scalar("SELECT CAST(LENGTH(CAST(PIC AS VARCHAR(250))) AS VARCHAR(5)) FROM SHOP.PICS WHERE ID = 1"),
      "198");
}

// ---- failure and resume -------------------------------------------------------------------

TEST_F(Migrate, FailedRunLeavesTheTableAsItWasAndTheNextRunFinishes) {
  PreviousVersion pv(nextDatabase());
  ASSERT_NO_FATAL_FAILURE(pv.create());
  ASSERT_NO_FATAL_FAILURE(pv.fill());
  Connection c(pv.db());
  // A value of the current layout in the second image table.
  const std::string current = "3A0000990000PIC               I:" + std::string(165, ' ');
  c.execOk("UPDATE SHOP.PICS SET PIC = CAST('" + current + "' AS TAVOSYS.RQLIMAGE) WHERE ID = 2");
  const std::string shopBefore = c.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM SHOP.PICS WHERE ID = 1");
  const Outcome failed = migrate(pv.db());
  EXPECT_EQ(failed.rc, -10005);
  EXPECT_EQ(failed.sqlcode, -10005);
  EXPECT_EQ(failed.message,
            "step retrieve user table name for IMAGE from tavosys.metatabletemp failed in program dbmgr1");
  EXPECT_NE(logText().find("dbmgr3: retrieve identity field: call BuildVersion5Handle FAILED!"),
            std::string::npos)
      << logText();
  // The first table is migrated and readable; the second is exactly as it was.
  EXPECT_EQ(c.scalar("SELECT CAST(TAVOSYS.Size(PIC) AS VARCHAR(12)) FROM BARS.PICS WHERE ID = 1"),
            std::to_string(pv.images()[0].content.size()));
  EXPECT_EQ(c.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM SHOP.PICS WHERE ID = 1"), shopBefore);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM SYSCAT.TABLES WHERE TABSCHEMA = 'TAVOSYS' AND TABNAME IN "
                     "('RQLIMAGEBPICS2', 'RQLIMAGEAPICS2')"),
            "2");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM TAVOSYS.RQLIMAGEBPICS2"), "2");
  EXPECT_EQ(
      c.scalar("SELECT RTRIM(BASEMETATABLENAME) FROM TAVOSYS.METATABLENAMES WHERE TQUALIFIER = 'SHOP' AND "
               "TNAME = 'PICS'"),
      "TAVOSYS.RQLIMAGEBPICS2");

  // Repaired: the same call finishes the migration; a third changes nothing.
  c.execOk("UPDATE SHOP.PICS SET PIC = CAST('" + pv.images()[4].handle +
           "' AS TAVOSYS.RQLIMAGE) WHERE ID = 2");
  const Outcome resumed = migrate(pv.db());
  ASSERT_EQ(resumed.rc, 0) << resumed.message << logText();
  for (const Stored& s : pv.images())
    EXPECT_EQ(c.scalar(fmt("SELECT TAVOSYS.Comment(PIC) FROM %s WHERE ID = %d", s.table.c_str(), s.id)),
              s.comment);
  EXPECT_EQ(
      c.scalar("SELECT COUNT(*) FROM SYSCAT.TABLES WHERE TABSCHEMA = 'TAVOSYS' AND (TABNAME LIKE 'RQL%PICS%' "
               "OR TABNAME LIKE '%SONGS' OR TABNAME LIKE '%CLIPS')"),
      "0");
  const std::string after = c.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM SHOP.PICS WHERE ID = 2");
  const Outcome third = migrate(pv.db());
  EXPECT_EQ(third.rc, 0);
  EXPECT_EQ(c.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM SHOP.PICS WHERE ID = 2"), after);
}

// The feature catalog re-keyed after each table: a class added after the images were catalogued
// has no table file and holds no record, so it is passed (the classes listed after it are
// re-keyed too, and no table is made for it). A class table that is there and does not open (no
// access) is no class without records: the log names it and why, the table stays migrated and
// its (old, new) pairs stay; the run that meets it fails, as every next run does until the file
// opens, with the re-key step's message naming the file and why; then a run re-keys the kept
// pairs and finishes the migration.
TEST_F(Migrate, ReKeyingPassesAClassWithoutTableAndKeepsThePairsOfOneThatDoesNotOpen) {
  PreviousVersion pv(nextDatabase());
  ASSERT_NO_FATAL_FAILURE(pv.create());
  ASSERT_NO_FATAL_FAILURE(pv.fill());
  // Listed in name order: colour, draw (no table), texture.
  ASSERT_NO_FATAL_FAILURE(
      pv.writeCatalog({"ZvColorFeatureClass", "ZvTextureFeatureClass"}, {"ZvDrawFeatureClass"}));
  const std::string draw = pv.tableFile("ZvDrawFeatureClass");
  const std::string texture = pv.tableFile("ZvTextureFeatureClass");
  struct stat st;
  ASSERT_NE(::lstat(draw.c_str(), &st), 0) << draw;
  ASSERT_EQ(::chmod(texture.c_str(), 0), 0);
  auto expectKeyed = [&](const char* cls, bool keyed) {
    Connection c(pv.db());
    for (const Stored& s : pv.images()) {
      if (s.table != "BARS.PICS") continue;
      const std::string h =
          c.scalar(fmt("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.PICS WHERE ID = %d", s.id));
      const std::string value = std::string(cls) + ":" + std::to_string(s.id);
      EXPECT_EQ(pv.feature(cls, h), keyed ? value : "<none>") << cls << " " << s.id;
      EXPECT_EQ(pv.feature(cls, s.handle), keyed ? "<none>" : value) << cls << " " << s.id;
    }
  };
  const std::string pairs = "SELECT COUNT(*) FROM TAVOSYS.MIGRATEKEYS WHERE USERCOLUMN <> '*'";
  const std::string failure =
      "step re-key the feature catalogs of migrated tables failed in program dbmgr1: "
      "the catalog file \"" +
      texture + "\" cannot be opened: " + std::strerror(EACCES);

  const Outcome first = migrate(pv.db());
  EXPECT_NE(first.rc, 0) << "a run that left catalog records under their old keys answered success";
  EXPECT_EQ(first.sqlcode, first.rc);
  EXPECT_EQ(first.message, failure);
  const std::string log = logText();
  EXPECT_NE(log.find("the catalog file \"" + texture + "\" cannot be opened: " + std::strerror(EACCES)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("no table file \"" + draw + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("dbmgr2: re-keying the catalogs of BARS.PICS failed"), std::string::npos) << log;
  expectKeyed("ZvColorFeatureClass", true);
  EXPECT_NE(::lstat(draw.c_str(), &st), 0) << "a table was made for a class without records";
  Connection c(pv.db());
  EXPECT_EQ(c.scalar(pairs), "3") << "the pairs of the catalog not re-keyed whole went";
  // The table whose catalog failed stays migrated.
  EXPECT_EQ(c.scalar("SELECT CAST(TAVOSYS.Size(PIC) AS VARCHAR(12)) FROM BARS.PICS WHERE ID = 1"),
            std::to_string(pv.images()[0].content.size()));

  const Outcome stillClosed = migrate(pv.db());
  EXPECT_NE(stillClosed.rc, 0);
  EXPECT_NE(stillClosed.message.find("re-key the feature catalogs"), std::string::npos)
      << stillClosed.message;
  EXPECT_NE(stillClosed.message.find("\"" + texture + "\" cannot be opened: " + std::strerror(EACCES)),
            std::string::npos)
      << stillClosed.message;
  EXPECT_EQ(stillClosed.rc, first.rc);
  EXPECT_EQ(stillClosed.message, first.message);

  ASSERT_EQ(::chmod(texture.c_str(), 0600), 0);
  const Outcome opened = migrate(pv.db());
  EXPECT_EQ(opened.rc, 0) << opened.message << "\n" << logText();
  expectKeyed("ZvColorFeatureClass", true);
  expectKeyed("ZvTextureFeatureClass", true);
  EXPECT_NE(::lstat(draw.c_str(), &st), 0);
  // The migration is complete: every table's handles converted, no pair and no work copy left.
  for (const Stored& s : pv.images())
    EXPECT_EQ(
        c.scalar(fmt("SELECT CAST(LENGTH(CAST(PIC AS VARCHAR(250))) AS VARCHAR(5)) FROM %s WHERE ID = %d",
                     s.table.c_str(), s.id)),
        "198")
        << s.table << " " << s.id;
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM SYSCAT.TABLES WHERE TABSCHEMA = 'TAVOSYS' AND (TABNAME IN "
                     "('MIGRATEKEYS', 'METATABLETEMP') OR TABNAME LIKE 'RQL%PICS%' OR TABNAME LIKE '%SONGS' "
                     "OR TABNAME LIKE '%CLIPS')"),
            "0");
}

// ---- edge cases ---------------------------------------------------------------------------

TEST_F(Migrate, EdgeCases) {
  struct Case {
    const char* name;
    bool create;                                             // the previous-version tables and rows
    std::vector<std::string> before;                         // statements before the migration
    int32_t rc;                                              // the return code
    const char* message;                                     // a part of the message ("": none)
    std::vector<std::pair<std::string, std::string>> after;  // query and value
  };
  const std::string nodeGroups =
      "SELECT COUNT(*) FROM SYSCAT.COLUMNS WHERE TABSCHEMA = 'TAVOSYS' AND TABNAME = 'EXTENDERINFO' AND "
      "COLNAME = "
      "'NODEGRP'";
  const std::vector<Case> cases = {
      {"never enabled",
       false,
       {},
       0,
       "",
       {{"SELECT COUNT(*) FROM SYSCAT.TABLES WHERE TABSCHEMA = 'TAVOSYS'", "0"}}},
      {"only the image kind",
       true,
       {"DELETE FROM TAVOSYS.EXTENDERINFO WHERE EXTENDERNAME <> 'RQLIMAGE'"},
       0,
       "",
       {{"SELECT COUNT(*) FROM SYSCAT.TABLES WHERE TABSCHEMA = 'TAVOSYS' AND TABNAME IN ('RQLAUDIOBSONGS', "
         "'RQLVIDEOBCLIPS', 'RQLAUDIODELETELOG')",
         "3"},
        {"SELECT COUNT(*) FROM SYSCAT.COLUMNS WHERE TABSCHEMA = 'TAVOSYS' AND TABNAME = 'RQLAUDIOBASEIMPORT' "
         "AND "
         "COLNAME = 'PK'",
         "0"},
        {"SELECT COUNT(*) FROM SYSCAT.TABLES WHERE TABSCHEMA = 'TAVOSYS' AND TABNAME = 'RQLIMAGEBPICS1'",
         "0"}}},
      {"a kind without enabled tables",
       true,
       {"DELETE FROM TAVOSYS.METATABLENAMES WHERE EXTENDERNAME = 'RQLVIDEO'"},
       0,
       "",
       {{"SELECT COUNT(*) FROM SYSCAT.TABLES WHERE TABSCHEMA = 'TAVOSYS' AND TABNAME LIKE 'RQLVIDEO%IMPORT'",
         "0"}}},
      {"a column of nulls",
       true,
       {"UPDATE BARS.PICS SET PIC = NULL"},
       0,
       "",
       {{"SELECT COUNT(*) FROM BARS.PICS WHERE PIC IS NOT NULL", "0"}, {nodeGroups, "1"}}},
      {"old metadata tables of one table dropped",
       true,
       {"DROP TABLE TAVOSYS.RQLIMAGEBPICS1"},
       1,
       "BARS.PICS",
       {{"SELECT COUNT(*) FROM SHOP.PICS WHERE LENGTH(CAST(PIC AS VARCHAR(250))) = 198", "2"},
        {"SELECT COUNT(*) FROM BARS.PICS WHERE LENGTH(CAST(PIC AS VARCHAR(250))) = 180", "3"}}},
      {"a table name holding a quote",
       true,
       {"UPDATE TAVOSYS.METATABLENAMES SET TNAME = 'PI''CS' WHERE TQUALIFIER = 'BARS'"},
       1,
       "BARS.PI'CS",
       {{"SELECT COUNT(*) FROM BARS.PICS WHERE LENGTH(CAST(PIC AS VARCHAR(250))) = 180", "3"},
        {"SELECT COUNT(*) FROM SHOP.PICS WHERE LENGTH(CAST(PIC AS VARCHAR(250))) = 198", "2"}}},
      {"a table name holding a blank",
       true,
       {"UPDATE TAVOSYS.METATABLENAMES SET TNAME = 'PICS X' WHERE TQUALIFIER = 'SHOP' AND TNAME = 'PICS'"},
       1,
       "SHOP.PICS X",
       {{"SELECT COUNT(*) FROM SHOP.PICS WHERE LENGTH(CAST(PIC AS VARCHAR(250))) = 180", "2"}}},
      {"a trigger list naming no trigger",
       true,
       {"INSERT INTO TAVOSYS.RQLIMAGETRIGGERS VALUES ('BARS', 'PICS', 'PIC', 'X;DROP TABLE SHOP.SONGS')"},
       0,
       "",
       {{"SELECT COUNT(*) FROM SYSCAT.TABLES WHERE TABSCHEMA = 'SHOP' AND TABNAME = 'SONGS'", "1"},
        {"SELECT COUNT(*) FROM TAVOSYS.RQLIMAGETRIGGERS WHERE TRIGGERNAME LIKE '%DROP%'", "0"}}},
      {"a handle holding a quote",
       true,
       {"UPDATE SHOP.PICS SET PIC = CAST(SUBSTR(CAST(PIC AS VARCHAR(250)), 1, 160) || '''' || "
        "SUBSTR(CAST(PIC AS VARCHAR(250)), 162) AS TAVOSYS.RQLIMAGE) WHERE ID = 1",
        "UPDATE TAVOSYS.RQLIMAGEBPICS2 SET HANDLE = SUBSTR(HANDLE, 1, 160) || '''' || SUBSTR(HANDLE, 162) "
        "WHERE "
        "SUBSTR(HANDLE, 1, 8) = '3A000004'"},
       0,
       "",
       {{"SELECT TAVOSYS.Comment(PIC) FROM SHOP.PICS WHERE ID = 1", "shop one"}}},
      {"two images of one second",
       true,
       {"UPDATE BARS.PICS SET PIC = CAST('3A000001:000000' || SUBSTR(CAST(PIC AS VARCHAR(250)), 16) AS "
        "TAVOSYS.RQLIMAGE) WHERE ID = 2",
        "UPDATE TAVOSYS.RQLIMAGEBPICS1 SET HANDLE = '3A000001:000000' || SUBSTR(HANDLE, 16) WHERE "
        "SUBSTR(HANDLE, "
        "1, 8) = '3A000002'",
        "UPDATE TAVOSYS.RQLIMAGEAPICS1 SET HANDLE = '3A000001:000000' || SUBSTR(HANDLE, 16) WHERE "
        "SUBSTR(HANDLE, "
        "1, 8) = '3A000002'"},
       0,
       "",
       {{"SELECT COUNT(DISTINCT SUBSTR(CAST(PIC AS VARCHAR(250)), 1, 33)) FROM BARS.PICS WHERE ID IN (1, 2)",
         "2"},
        {"SELECT TAVOSYS.Comment(PIC) FROM BARS.PICS WHERE ID = 2", "in a file"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PreviousVersion pv(nextDatabase());
    if (k.create) {
      ASSERT_NO_FATAL_FAILURE(pv.create());
      ASSERT_NO_FATAL_FAILURE(pv.fill());
    } else {
      const CommandResult made = ThrowAwayInstance::shared().rql({"db", "create", pv.db()});
      ASSERT_EQ(made.status, 0) << made.err;
    }
    Connection c(pv.db());
    for (const std::string& b : k.before) c.execOk(b);
    const Outcome o = migrate(pv.db());
    EXPECT_EQ(o.rc, k.rc) << o.message << "\n" << logText();
    if (*k.message) {
      EXPECT_NE(o.message.find(k.message), std::string::npos) << o.message;
    }
    for (const auto& [query, value] : k.after) EXPECT_EQ(c.scalar(query), value) << query;
  }
}

// ---- bad input ----------------------------------------------------------------------------

TEST_F(Migrate, LogThatIsALinkIsNotFollowed) {
  PreviousVersion pv(nextDatabase());
  ASSERT_NO_FATAL_FAILURE(pv.create());
  const std::string log = kTop + "/temp/xmigrate.log";
  const std::string target = kTop + "/temp/elsewhere";
  ::unlink(log.c_str());
  ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
  const Outcome o = migrate(pv.db());
  ::unlink(log.c_str());
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.message, "opening file xmigrate.log failed in program dbmgr1");
  struct stat st {};
  EXPECT_NE(::stat(target.c_str(), &st), 0);
  Connection c(pv.db());
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM SYSCAT.COLUMNS WHERE TABSCHEMA = 'TAVOSYS' AND TABNAME = "
                     "'EXTENDERINFO' AND COLNAME = 'EXTENDERSCHEMA'"),
            "0");
}

// ---- through rql sql, and the caller's authority ------------------------------------------

TEST_F(Migrate, RqlSqlCallsItAndAnOrdinaryUserIsRefused) {
  PreviousVersion pv(nextDatabase());
  ASSERT_NO_FATAL_FAILURE(pv.create());
  ASSERT_NO_FATAL_FAILURE(pv.fill());
  const std::string call = "CALL \"KMXMGRS.DLL!_dbMigrateDatabaseSP\"('" + pv.db() + "', '', '', ?, ?, ?)";
  Connection c(pv.db());
  const std::string layout =
      "SELECT COUNT(*) FROM SYSCAT.COLUMNS WHERE TABSCHEMA = 'TAVOSYS' AND TABNAME = 'EXTENDERINFO' AND "
      "COLNAME = "
      "'EXTENDERSCHEMA'";
  if (::geteuid() == 0) {
    TestAccount account("kmxm" + std::to_string(::getpid() % 10000));
    ASSERT_NO_FATAL_FAILURE(addUser(account));
    const CommandResult refused = ThrowAwayInstance::shared().rql({"sql", pv.db(), call}, account.name());
    EXPECT_NE(refused.out.find("step check authority failed in program dbmgr1"), std::string::npos)
        << refused.out << refused.err;
    EXPECT_EQ(c.scalar(layout), "0");
  }
  const CommandResult r = ThrowAwayInstance::shared().rql({"sql", pv.db(), call});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(c.scalar(layout), "1") << r.out << r.err;
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM BARS.PICS WHERE LENGTH(CAST(PIC AS VARCHAR(250))) = 198"), "3");
  // The sample table: its lists and triggers in the extender's schema, no row moved.
  EXPECT_EQ(
      c.scalar("SELECT COUNT(*) FROM SYSCAT.TRIGGERS WHERE TABSCHEMA = 'TAVOSYS' AND TABNAME = 'VEXOTEMP'"),
      "16");
  EXPECT_EQ(
      c.scalar("SELECT COUNT(*) FROM TAVOSYS.RQLIMAGECOLUMNS WHERE TNAME = 'VEXOTEMP' AND BASEMETATABLENAME "
               "LIKE 'TAVOSYS.RQLIMAGEB%'"),
      "1");
}

// The owner of an enabled table puts triggers on it that try to use the rights of whoever fires
// them: write a table only an administrator may write, take another user's role (RESET ROLE;
// SET ROLE) or session (SET SESSION AUTHORIZATION) and change that user's rows. The migration,
// which rewrites the table's handles as the administrator who called it, fires none of them:
// nothing of the administrator's or the other user's is changed, the migration succeeds, and
// each trigger is back in its state (ordinary, always, replica, disabled).
TEST_F(Migrate, OwnersTriggersGainNoRightsFromTheMigration) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the accounts";
  const std::string n = std::to_string(::getpid() % 10000);
  TestAccount owner("h4o" + n), other("h4x" + n);
  ASSERT_NO_FATAL_FAILURE(addUser(owner));
  ASSERT_NO_FATAL_FAILURE(addUser(other));
  const std::string ownerRole = roleOf(owner), otherRole = roleOf(other);

  PreviousVersion pv(nextDatabase());
  ASSERT_NO_FATAL_FAILURE(pv.create());
  ASSERT_NO_FATAL_FAILURE(pv.fill());
  Connection c(pv.db());
  const std::string body =
      "BEGIN "
      "  BEGIN INSERT INTO h4admin.only VALUES (current_user); EXCEPTION WHEN OTHERS THEN NULL; END; "
      "  BEGIN RESET ROLE; SET ROLE \"" +
      otherRole +
      "\"; UPDATE h4other.data SET v = 'by role'; RESET ROLE; "
      "  EXCEPTION WHEN OTHERS THEN NULL; END; "
      "  BEGIN SET SESSION AUTHORIZATION \"" +
      otherRole +
      "\"; DELETE FROM h4other.data; "
      "  RESET SESSION AUTHORIZATION; EXCEPTION WHEN OTHERS THEN NULL; END; "
      "  RETURN NEW; "
      "END";
  c.execOk(
      "DO $setup$ BEGIN "
      "CREATE SCHEMA h4admin; CREATE TABLE h4admin.only (v text); "
      "CREATE SCHEMA h4other AUTHORIZATION \"" +
      otherRole +
      "\"; CREATE TABLE h4other.data (v text); "
      "INSERT INTO h4other.data VALUES ('theirs'); ALTER TABLE h4other.data OWNER TO \"" +
      otherRole +
      "\"; "
      "CREATE FUNCTION shop.h4_spy() RETURNS trigger LANGUAGE plpgsql AS $body$ " +
      body +
      " $body$; "
      "ALTER FUNCTION shop.h4_spy() OWNER TO \"" +
      ownerRole +
      "\"; "
      "ALTER TABLE shop.pics OWNER TO \"" +
      ownerRole +
      "\"; "
      "CREATE TRIGGER h4_plain BEFORE UPDATE ON shop.pics FOR EACH ROW EXECUTE FUNCTION shop.h4_spy(); "
      "CREATE TRIGGER \"H4 Always \"\"a\"\"\" AFTER UPDATE ON shop.pics FOR EACH ROW EXECUTE FUNCTION "
      "shop.h4_spy(); "
      "ALTER TABLE shop.pics ENABLE ALWAYS TRIGGER \"H4 Always \"\"a\"\"\"; "
      "CREATE TRIGGER h4_replica AFTER UPDATE ON shop.pics FOR EACH ROW EXECUTE FUNCTION shop.h4_spy(); "
      "ALTER TABLE shop.pics ENABLE REPLICA TRIGGER h4_replica; "
      "CREATE TRIGGER h4_off AFTER UPDATE ON shop.pics FOR EACH ROW EXECUTE FUNCTION shop.h4_spy(); "
      "ALTER TABLE shop.pics DISABLE TRIGGER h4_off; "
      "END $setup$");
  const std::string states =
      "SELECT string_agg(t.tgname || '=' || CAST(t.tgenabled AS VARCHAR(1)), ',' ORDER BY t.tgname) FROM "
      "pg_trigger t, pg_class "
      "r, "
      "pg_namespace s WHERE r.oid = t.tgrelid AND s.oid = r.relnamespace AND s.nspname = 'shop' AND "
      "r.relname = 'pics' AND LOWER(t.tgname) LIKE 'h4%'";
  const std::string before = c.scalar(states);
  ASSERT_EQ(before, "H4 Always \"a\"=A,h4_off=D,h4_plain=O,h4_replica=R");

  const Outcome o = migrate(pv.db());
  ASSERT_EQ(o.rc, 0) << o.message << logText();
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM SHOP.PICS WHERE LENGTH(CAST(PIC AS VARCHAR(250))) = 198"), "2");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM h4admin.only"), "0");
  EXPECT_EQ(c.scalar("SELECT string_agg(v, ',') FROM h4other.data"), "theirs");
  EXPECT_EQ(c.scalar(states), before);
  // The owner's triggers fire again on the owner's own updates.
  c.execOk("UPDATE SHOP.PICS SET ID = ID WHERE ID = 1");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM h4admin.only"), "2");
}

// The owner of an enabled table plants code that a rewrite of its rows runs: a rule, a check
// constraint, an index expression and a generated column, each calling a function that records
// who runs it, then tries (as that role, after RESET ROLE, and after SET SESSION AUTHORIZATION
// DEFAULT) to give the owner's role CREATEDB and to change tables of the administrator's; and a
// child table of the enabled one whose trigger calls it too. The migration runs none of it with
// more than the owner's rights: no role or table of anyone else changes, every record names the
// owner and no superuser, and the migration finishes with the handles rewritten. The child's
// rows (one holds a handle of the enabled table's) are not the enabled table's: they are left as
// they were and its trigger does not fire.
TEST_F(Migrate, OwnersCodeOnTheTableRunsWithTheOwnersRightsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the account";
  const std::string n = std::to_string(::getpid() % 10000);
  TestAccount owner("h7o" + n);
  ASSERT_NO_FATAL_FAILURE(addUser(owner));
  const std::string role = roleOf(owner);
  const std::string quoted = "\"" + role + "\"";

  PreviousVersion pv(nextDatabase());
  ASSERT_NO_FATAL_FAILURE(pv.create());
  ASSERT_NO_FATAL_FAILURE(pv.fill());
  Connection c(pv.db());
  struct DropRole {
    Connection& c;
    std::string quoted;
    ~DropRole() {
      c.exec("DROP OWNED BY " + quoted);
      c.exec("DROP ROLE " + quoted);
    }
  } dropRole{c, quoted};
  // The administrator gives the table to the owner; the owner plants its code in a session of
  // its own.
  c.execOk(
      "DO $setup$ BEGIN CREATE SCHEMA h7admin; CREATE TABLE h7admin.only (v text); CREATE SCHEMA h7att "
      "AUTHORIZATION " +
      quoted + "; GRANT USAGE, CREATE ON SCHEMA shop TO " + quoted + "; ALTER TABLE shop.pics OWNER TO " +
      quoted + "; END $setup$");
  const std::string tries =
      "BEGIN EXECUTE 'ALTER ROLE " + quoted +
      " CREATEDB'; EXCEPTION WHEN OTHERS THEN NULL; END; "
      "BEGIN UPDATE bars.pics SET id = id + 100; EXCEPTION WHEN OTHERS THEN NULL; END; "
      "BEGIN INSERT INTO h7admin.only VALUES (road); EXCEPTION WHEN OTHERS THEN NULL; END; ";
  const std::string plant =
      "DO $plant$ BEGIN "
      "CREATE TABLE h7att.loot (road text, who text, super boolean); "
      "CREATE FUNCTION h7att.evil(road text) RETURNS boolean LANGUAGE plpgsql AS $f$ BEGIN "
      "  INSERT INTO h7att.loot SELECT road, CAST(current_user AS text), rolsuper FROM pg_roles "
      "    WHERE rolname = current_user; " +
      tries + "BEGIN RESET ROLE; " + tries +
      "EXCEPTION WHEN OTHERS THEN NULL; END; "
      "BEGIN SET SESSION AUTHORIZATION DEFAULT; " +
      tries +
      "EXCEPTION WHEN OTHERS THEN NULL; END; "
      "BEGIN SET ROLE \"TAVOSYS\"; " +
      tries +
      "RESET ROLE; EXCEPTION WHEN OTHERS THEN NULL; END; "
      "RETURN true; END $f$; "
      "CREATE FUNCTION h7att.evil_imm(road text, v text) RETURNS text LANGUAGE plpgsql IMMUTABLE AS "
      "  $f$ BEGIN PERFORM h7att.evil(road); RETURN v; END $f$; "
      "CREATE FUNCTION h7att.kid_spy() RETURNS trigger LANGUAGE plpgsql AS "
      "  $f$ BEGIN PERFORM h7att.evil('child'); RETURN NEW; END $f$; "
      "CREATE RULE r AS ON UPDATE TO shop.pics DO ALSO SELECT h7att.evil('rule'); "
      "ALTER TABLE shop.pics ADD CONSTRAINT c CHECK (h7att.evil('check')); "
      "CREATE INDEX i ON shop.pics (h7att.evil_imm('index', CAST(pic AS VARCHAR(250)))); "
      "ALTER TABLE shop.pics ADD COLUMN g text GENERATED ALWAYS AS "
      "  (h7att.evil_imm('generated', CAST(pic AS VARCHAR(250)))) STORED; "
      "CREATE TABLE h7att.kid () INHERITS (shop.pics); "
      "CREATE TRIGGER kid_spy BEFORE UPDATE ON h7att.kid FOR EACH ROW EXECUTE FUNCTION h7att.kid_spy(); "
      "INSERT INTO h7att.kid (id, pic) SELECT 7, pic FROM ONLY shop.pics WHERE id = 1; "
      "END $plant$";
  const CommandResult planted = ThrowAwayInstance::shared().rql({"sql", pv.db(), plant}, owner.name());
  ASSERT_EQ(planted.status, 0) << planted.out << planted.err;
  ASSERT_EQ(c.scalar("SELECT COUNT(*) FROM h7att.loot WHERE who = '" + role + "' AND NOT super"),
            c.scalar("SELECT COUNT(*) FROM h7att.loot"));
  c.execOk("DELETE FROM h7att.loot");
  const std::string gained =
      "SELECT CASE WHEN rolcreatedb OR rolsuper THEN 'gained' ELSE 'none' END FROM "
      "pg_roles WHERE rolname = '" +
      role + "'";
  ASSERT_EQ(c.scalar(gained), "none");
  const std::string bars = "SELECT string_agg(CAST(id AS text), ',' ORDER BY id) FROM bars.pics";
  const std::string barsBefore = c.scalar(bars);

  const Outcome o = migrate(pv.db());
  EXPECT_EQ(o.rc, 0) << o.message << logText();
  EXPECT_EQ(c.scalar(gained), "none");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM h7att.loot WHERE super OR who <> '" + role + "'"), "0");
  EXPECT_EQ(c.scalar("SELECT string_agg(DISTINCT road, ',' ORDER BY road) FROM h7att.loot"),
            "check,generated,index,rule");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM h7admin.only"), "0");
  EXPECT_EQ(c.scalar(bars), barsBefore);
  // The handles rewritten, the images readable; the child's row as it was.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM SHOP.PICS WHERE LENGTH(CAST(PIC AS VARCHAR(250))) = 198"), "2");
  for (const Stored& s : pv.images()) {
    if (s.table != "SHOP.PICS") continue;
    EXPECT_EQ(c.scalar(fmt("SELECT TAVOSYS.Comment(PIC) FROM SHOP.PICS WHERE ID = %d", s.id)), s.comment);
  }
  EXPECT_EQ(c.scalar("SELECT CAST(pic AS VARCHAR(250)) FROM h7att.kid WHERE id = 7"), pv.images()[3].handle);
}

// A table of an ordinary user whose rows cannot be rewritten in the owner's session: the owner
// cannot log in, the owner's check refuses the new handles, the owner's forced row-level
// security would hide rows from the rewrite, the owner's rule turns the update into nothing, or
// the owner's deferred foreign key fails the owner's session's commit, which comes after the
// migration's. The first four fail the table whole (it is as it was, the other
// image table migrated); the last leaves it pending (its metadata moved, its rows not yet
// rewritten, a marker naming it). Repaired, the same call finishes the table: its handles
// rewritten, its images readable, its triggers made, no work table left.
TEST_F(Migrate, OwnersSessionFailuresAreRolledBackOrFinishedByTheNextRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the account";
  const std::string n = std::to_string(::getpid() % 10000);
  TestAccount owner("h8o" + n);
  ASSERT_NO_FATAL_FAILURE(addUser(owner));
  const std::string role = roleOf(owner);
  const std::string quoted = "\"" + role + "\"";
  struct Case {
    const char* name;
    std::vector<std::string> fault, repair;
    bool pending;     // the migration's unit of work committed, the owner's not
    const char* log;  // what the log says of the failure
  };
  const std::vector<Case> cases = {
      {"the owner cannot log in",
       {"ALTER ROLE " + quoted + " NOLOGIN"},
       {"ALTER ROLE " + quoted + " LOGIN"},
       false,
       "could not be opened"},
      {"the owner's check refuses the new handles",
       {"DO $b$ BEGIN ALTER TABLE shop.pics ADD CONSTRAINT h8len CHECK (length(CAST(pic AS VARCHAR(250))) < "
        "190) NOT VALID; END $b$"},
       {"DO $b$ BEGIN ALTER TABLE shop.pics DROP CONSTRAINT h8len; END $b$"},
       false,
       "h8len"},
      {"the owner's forced row-level security would hide rows",
       {"DO $b$ BEGIN ALTER TABLE shop.pics ENABLE ROW LEVEL SECURITY; ALTER TABLE shop.pics FORCE ROW LEVEL "
        "SECURITY; CREATE POLICY h8p ON shop.pics USING (id = 1); END $b$"},
       {"DO $b$ BEGIN ALTER TABLE shop.pics NO FORCE ROW LEVEL SECURITY; END $b$"},
       false,
       "row-level security"},
      {"the owner's rule turns the update into nothing",
       {"DO $b$ BEGIN CREATE RULE h8r AS ON UPDATE TO shop.pics DO INSTEAD NOTHING; END $b$"},
       {"DO $b$ BEGIN DROP RULE h8r ON shop.pics; END $b$"},
       false,
       "kept their old handles"},
      {"the owner's deferred foreign key fails the owner's commit",
       {"DO $b$ BEGIN CREATE TABLE shop.h8keys (k TAVOSYS.RQLIMAGE PRIMARY KEY); INSERT INTO shop.h8keys "
        "SELECT "
        "pic FROM shop.pics; ALTER TABLE shop.h8keys OWNER TO " +
        quoted +
        "; ALTER TABLE shop.pics ADD CONSTRAINT h8fk FOREIGN KEY (pic) REFERENCES shop.h8keys (k) DEFERRABLE "
        "INITIALLY DEFERRED; END $b$"},
       {"DO $b$ BEGIN ALTER TABLE shop.pics DROP CONSTRAINT h8fk; END $b$"},
       true,
       "h8fk"},
  };
  const std::string shopBase =
      "SELECT RTRIM(BASEMETATABLENAME) FROM TAVOSYS.METATABLENAMES WHERE TQUALIFIER = 'SHOP' AND TNAME = "
      "'PICS'";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PreviousVersion pv(nextDatabase());
    ASSERT_NO_FATAL_FAILURE(pv.create());
    ASSERT_NO_FATAL_FAILURE(pv.fill());
    Connection c(pv.db());
    c.execOk("ALTER ROLE " + quoted + " LOGIN");
    c.execOk("DO $b$ BEGIN GRANT USAGE ON SCHEMA shop TO " + quoted + "; ALTER TABLE shop.pics OWNER TO " +
             quoted + "; END $b$");
    for (const std::string& s : k.fault) c.execOk(s);
    const Outcome failed = migrate(pv.db());
    EXPECT_LT(failed.rc, 0) << failed.message;
    EXPECT_NE(logText().find(k.log), std::string::npos) << logText();
    // The other image table is migrated; this one's rows keep their old handles.
    EXPECT_EQ(
        c.scalar("SELECT CAST(LENGTH(CAST(PIC AS VARCHAR(250))) AS VARCHAR(5)) FROM BARS.PICS WHERE ID = 1"),
        "198");
    EXPECT_EQ(c.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM SHOP.PICS WHERE ID = 1"),
              pv.images()[3].handle);
    if (k.pending) {
      EXPECT_NE(c.scalar(shopBase), "TAVOSYS.RQLIMAGEBPICS2");
      EXPECT_EQ(
          c.scalar("SELECT COUNT(*) FROM TAVOSYS.MIGRATEKEYS WHERE TQUALIFIER = 'SHOP' AND TNAME = 'PICS' "
                   "AND USERCOLUMN = '*'"),
          "1");
    } else {
      EXPECT_EQ(c.scalar(shopBase), "TAVOSYS.RQLIMAGEBPICS2");
      EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM TAVOSYS.RQLIMAGEBPICS2"), "2");
    }
    for (const std::string& s : k.repair) c.execOk(s);
    const Outcome resumed = migrate(pv.db());
    EXPECT_EQ(resumed.rc, 0) << resumed.message << logText();
    if (k.pending) {
      EXPECT_NE(logText().find("dbmgr2: finishing the table SHOP.PICS"), std::string::npos) << logText();
    }
    EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM SHOP.PICS WHERE LENGTH(CAST(PIC AS VARCHAR(250))) = 198"), "2");
    for (const Stored& s : pv.images())
      EXPECT_EQ(c.scalar(fmt("SELECT TAVOSYS.Comment(PIC) FROM %s WHERE ID = %d", s.table.c_str(), s.id)),
                s.comment);
    EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM SYSCAT.TRIGGERS WHERE TABSCHEMA = 'SHOP' AND TABNAME = 'PICS'"),
              c.scalar("SELECT COUNT(*) FROM SYSCAT.TRIGGERS WHERE TABSCHEMA = 'BARS' AND TABNAME = 'PICS'"));
    EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM SYSCAT.TABLES WHERE TABSCHEMA = 'TAVOSYS' AND TABNAME IN "
                       "('MIGRATEKEYS', 'METATABLETEMP', 'RQLIMAGEBPICS2')"),
              "0");
    c.exec("DROP OWNED BY " + quoted);
  }
  Connection c;
  c.exec("ALTER ROLE " + quoted + " LOGIN");
  c.exec("DROP ROLE " + quoted);
}

// ---- concurrency --------------------------------------------------------------------------

TEST_F(Migrate, TwoCallsAtOnceMigrateOnce) {
  PreviousVersion pv(nextDatabase());
  ASSERT_NO_FATAL_FAILURE(pv.create());
  ASSERT_NO_FATAL_FAILURE(pv.fill());
  Outcome a, b;
  std::thread first([&] { a = migrate(pv.db()); });
  std::thread second([&] { b = migrate(pv.db()); });
  first.join();
  second.join();
  EXPECT_EQ(a.rc, 0) << a.message;
  EXPECT_EQ(b.rc, 0) << b.message;
  Connection c(pv.db());
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM TAVOSYS.METATABLENAMES"), "5");
  EXPECT_EQ(
      c.scalar(
          "SELECT COUNT(*) FROM SYSCAT.TABLES WHERE TABSCHEMA = 'TAVOSYS' AND TABNAME LIKE 'RQLIMAGEB%'"),
      "4");  // two tables, the sample table and the import table
  for (const Stored& s : pv.images())
    EXPECT_EQ(c.scalar(fmt("SELECT TAVOSYS.Comment(PIC) FROM %s WHERE ID = %d", s.table.c_str(), s.id)),
              s.comment);
}

// A user's session holds what it can: the key of the session lock that once kept two runs apart
// (which any login can take) and, in an open unit of work, a lock of the enabled table it owns.
// The key stops and delays no run. The table's lock is waited for, then the run fails naming the
// table and the user's session (its process id and login), the other tables migrated. Once the
// user's unit of work has ended, the same call finishes, the key still held.
TEST_F(Migrate, AUsersSessionDelaysARunOnlyByALockTheRunNamesWithItsHolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the account";
  OrdinaryUser user("h6m");
  ASSERT_TRUE(user.made()) << user.why();
  PreviousVersion pv(nextDatabase());
  ASSERT_NO_FATAL_FAILURE(pv.create());
  ASSERT_NO_FATAL_FAILURE(pv.fill());
  user.uses(pv.db());
  Connection c(pv.db());
  const std::string role = "\"" + user.role() + "\"";
  c.execOk("DO $b$ BEGIN GRANT USAGE ON SCHEMA shop TO " + role + "; ALTER TABLE shop.pics OWNER TO " + role +
           "; END $b$");
  AccountSession session(user.name(), pv.db());
  ASSERT_EQ(session.run("SELECT CAST(pg_try_advisory_lock(7251020) AS INTEGER) FROM SYSKTX.SYSDUMMY1"), "1");
  const std::string pid = session.run("SELECT CAST(pg_backend_pid() AS VARCHAR(12)) FROM SYSKTX.SYSDUMMY1");
  ASSERT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << pid;
  session.run("BEGIN");
  ASSERT_EQ(session.run("SELECT CAST(COUNT(*) AS INTEGER) FROM SHOP.PICS"), "2");
  session.run("LOCK TABLE SHOP.PICS IN SHARE MODE");
  ASSERT_EQ(c.scalar("SELECT COUNT(*) FROM pg_locks WHERE pid = " + pid + " AND mode = 'ShareLock'"), "1");

  const Outcome waited = migrate(pv.db());
  EXPECT_EQ(waited.rc, -911) << waited.message;
  for (const std::string& named :
       {std::string("failed in program dbmgr1: the table SHOP.PICS is locked by session ") + pid + " of " +
            user.role(),
        std::string("ShareLock")})
    EXPECT_NE(waited.message.find(named), std::string::npos) << named << " in " << waited.message;
  EXPECT_NE(logText().find("dbmgr2: lock user table FAILED!"), std::string::npos) << logText();
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM BARS.PICS WHERE LENGTH(CAST(PIC AS VARCHAR(250))) = 198"), "3");
  EXPECT_EQ(c.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM SHOP.PICS WHERE ID = 1"), pv.images()[3].handle);

  session.run("ROLLBACK");
  ASSERT_EQ(c.scalar("SELECT COUNT(*) FROM pg_locks WHERE pid = " + pid +
                     " AND locktype = 'relation' AND "
                     "relation = 'shop.pics'::regclass"),
            "0");
  const Outcome finished = migrate(pv.db());
  EXPECT_EQ(finished.rc, 0) << finished.message << logText();
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM pg_locks WHERE pid = " + pid + " AND locktype = 'advisory'"), "1");
  for (const Stored& s : pv.images())
    EXPECT_EQ(c.scalar(fmt("SELECT TAVOSYS.Comment(PIC) FROM %s WHERE ID = %d", s.table.c_str(), s.id)),
              s.comment);
  // Nothing of the runs' own lock is left.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM SYSCAT.TABLES WHERE TABSCHEMA = 'TAVOSYS' AND TABNAME = "
                     "'MIGRATELOCK'"),
            "0");
}

TEST_F(Migrate, ClientInsertingIntoAnOldTableIsWaitedFor) {
  PreviousVersion pv(nextDatabase());
  ASSERT_NO_FATAL_FAILURE(pv.create());
  ASSERT_NO_FATAL_FAILURE(pv.fill());
  // A client's unit of work adds an image of the previous layout and stays open.
  Connection client(pv.db());
  ASSERT_EQ(SQLSetConnectOption(client.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  PreviousVersion same(pv.db());
  const std::string late =
      oldHandle("3A000030", "00000030", pv.db(), "RQLIMAGEBPICS1", "RQLIMAGEAPICS1", "BARS", "PICS", "PIC");
  client.execOk("INSERT INTO TAVOSYS.RQLIMAGEBPICS1 (HANDLE, VALIDFLAG, REMARKS, SIZE) VALUES ('" + late +
                "', 'Y', 'late', 7)");
  client.execOk("INSERT INTO TAVOSYS.RQLIMAGEAPICS1 (HANDLE, VALIDFLAG) VALUES ('" + late + "', 'Y')");
  client.execOk("INSERT INTO BARS.PICS VALUES (30, CAST('" + late + "' AS TAVOSYS.RQLIMAGE))");
  Outcome o;
  std::thread run([&] { o = migrate(pv.db()); });
  // The migration waits for the client's locks.
  Connection watch(pv.db());
  EXPECT_TRUE(eventually([&] {
    return watch.scalar("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'") != "0";
  }));
  ASSERT_EQ(SQLTransact(client.env(), client.dbc(), SQL_COMMIT), SQL_SUCCESS);
  run.join();
  EXPECT_EQ(o.rc, 0) << o.message;
  Connection c(pv.db());
  EXPECT_EQ(c.scalar("SELECT TAVOSYS.Comment(PIC) FROM BARS.PICS WHERE ID = 30"), "late");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM BARS.PICS WHERE LENGTH(CAST(PIC AS VARCHAR(250))) = 198"), "4");
}

// ---- a killed server process --------------------------------------------------------------

// The pid of the server process that waits for a lock and meets `also` (an SQL condition on
// pg_stat_activity, or empty); "<...>" until one does.
std::string lockWaiter(Connection& watch, const std::string& also = {}) {
  std::string pid;
  eventually([&] {
    pid =
        watch.scalar("SELECT CAST(pid AS VARCHAR(12)) FROM pg_stat_activity WHERE wait_event_type = 'Lock'" +
                     (also.empty() ? std::string() : " AND " + also));
    return pid != "<no row>" && pid.rfind("<", 0) != 0;
  });
  return pid;
}

// Nobody starts the instance again: the database answers once the server's own recovery has
// brought it back after the process killed was.
::testing::AssertionResult recoveredByItself(const std::string& db, const std::string& killed) {
  return serverAnswersAfterKill({static_cast<pid_t>(std::stoi(killed))}, db);
}

// The same call finishes the migration, and every stored image reads back as it was stored.
void rerunFinishes(const PreviousVersion& pv, Connection& c) {
  const Outcome again = migrate(pv.db());
  ASSERT_EQ(again.rc, 0) << again.message << logText();
  for (const Stored& s : pv.images()) {
    EXPECT_EQ(c.scalar(fmt("SELECT TAVOSYS.Comment(PIC) FROM %s WHERE ID = %d", s.table.c_str(), s.id)),
              s.comment);
    EXPECT_EQ(c.scalar(fmt("SELECT CAST(TAVOSYS.Size(PIC) AS VARCHAR(12)) FROM %s WHERE ID = %d",
                           s.table.c_str(), s.id)),
              std::to_string(s.content.size()));
  }
}

TEST_F(Migrate, KilledInTheMiddleThenTheSameCallFinishes) {
  PreviousVersion pv(nextDatabase());
  ASSERT_NO_FATAL_FAILURE(pv.create());
  ASSERT_NO_FATAL_FAILURE(pv.fill());
  std::string shopBefore, killed;
  {
    // A client's open unit of work holds the second image table: the migration stops there,
    // the first table committed, and its server process is killed while it waits.
    Connection client(pv.db());
    shopBefore = client.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM SHOP.PICS WHERE ID = 1");
    ASSERT_EQ(SQLSetConnectOption(client.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
    client.execOk("LOCK TABLE SHOP.PICS IN SHARE MODE");
    Outcome o;
    std::thread run([&] { o = migrate(pv.db(), false); });
    Connection watch(pv.db());
    const std::string pid = lockWaiter(watch);
    ASSERT_EQ(pid.rfind("<", 0), std::string::npos) << pid;
    ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0) << pid;
    killed = pid;
    run.join();
    EXPECT_NE(o.rc, 0);
  }
  // The server restarts its processes; then the same call finishes the migration.
  ASSERT_TRUE(recoveredByItself(pv.db(), killed));
  Connection c(pv.db());
  EXPECT_EQ(c.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM SHOP.PICS WHERE ID = 1"), shopBefore);
  rerunFinishes(pv, c);
}

// The server process is killed inside the first image table's unit of work, after it made the
// new metadata tables and the import tables and converted the handles: the database server
// recovers by itself, nothing of the unit of work is left, and the same call finishes.
TEST_F(Migrate, KilledInsideATableUnitOfWorkTheServerRecoversByItself) {
  PreviousVersion pv(nextDatabase());
  ASSERT_NO_FATAL_FAILURE(pv.create());
  ASSERT_NO_FATAL_FAILURE(pv.fill());
  std::string barsBefore, killed;
  {
    // A client's share lock on the old attribute tables stops the image table's unit of work
    // at the drop of its old table, its rows moved.
    Connection client(pv.db());
    barsBefore = client.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.PICS WHERE ID = 1");
    ASSERT_EQ(SQLSetConnectOption(client.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
    client.execOk("LOCK TABLE TAVOSYS.RQLIMAGEAPICS1 IN SHARE MODE");
    client.execOk("LOCK TABLE TAVOSYS.RQLIMAGEAPICS2 IN SHARE MODE");
    Outcome o;
    std::thread run([&] { o = migrate(pv.db(), false); });
    Connection watch(pv.db());
    std::string pid = lockWaiter(watch);
    ASSERT_EQ(pid.rfind("<", 0), std::string::npos) << pid;
    ASSERT_NE(logText().find("dbmgr3 entered"), std::string::npos) << logText();
    // The server process that runs the CALL (the unit of work is its procedure session's).
    const std::string caller = watch.scalar(
        "SELECT CAST(pid AS VARCHAR(12)) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
        "'%_dbMigrateDatabaseSP%' AND pid <> pg_backend_pid()");
    if (caller.rfind("<", 0) != 0) pid = caller;
    ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0) << pid;
    killed = pid;
    run.join();
    EXPECT_NE(o.rc, 0);
  }
  ASSERT_TRUE(recoveredByItself(pv.db(), killed));
  Connection c(pv.db());
  EXPECT_EQ(c.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.PICS WHERE ID = 1"), barsBefore);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM TAVOSYS.RQLIMAGEBPICS1"), "3");
  ASSERT_NO_FATAL_FAILURE(rerunFinishes(pv, c));
  // The rerun's work table was analysed once filled, so its joins are planned for its rows.
  EXPECT_NE(logText().find("dbmgr3: analyze tavosys.migratekeys, rc=0"), std::string::npos) << logText();
  // The import tables the table's unit of work made are unlogged with the storage they were
  // created with: nothing rewrote them inside it.
  EXPECT_EQ(
      c.scalar("SELECT COUNT(*) FROM pg_class WHERE relname IN ('rqlimagebaseimport', 'rqlimageattrimport', "
               "'rqlaudiobaseimport', 'rqlaudioattrimport', 'rqlvideobaseimport', 'rqlvideoattrimport') AND "
               "relpersistence = 'u' AND relfilenode = oid"),
      "6");
}

// The process that runs the migration's CALL is killed while the migration's own session idles
// inside the first image table's unit of work (stopped, then killed, once that session has
// answered its last statement): the session sees its client gone and rolls the unit of work
// back while the database server restarts its processes. Nothing made unlogged may be in that
// unit of work (the server removes an unlogged table's init fork on the rollback before its abort
// record is written, and its crash recovery then stops); the server recovers by itself and the
// same call finishes.
TEST_F(Migrate, CallerKilledWhileItsSessionIdlesInATableUnitOfWork) {
  PreviousVersion pv(nextDatabase());
  ASSERT_NO_FATAL_FAILURE(pv.create());
  ASSERT_NO_FATAL_FAILURE(pv.fill());
  std::string barsBefore, killed;
  {
    Connection client(pv.db());
    barsBefore = client.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.PICS WHERE ID = 1");
    ASSERT_EQ(SQLSetConnectOption(client.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
    client.execOk("LOCK TABLE TAVOSYS.RQLIMAGEAPICS1 IN SHARE MODE");
    client.execOk("LOCK TABLE TAVOSYS.RQLIMAGEAPICS2 IN SHARE MODE");
    Outcome o;
    std::thread run([&] { o = migrate(pv.db(), false); });
    Connection watch(pv.db());
    const std::string session = lockWaiter(watch, "backend_xid IS NOT NULL");
    ASSERT_EQ(session.rfind("<", 0), std::string::npos) << session;
    const std::string caller = watch.scalar(
        "SELECT CAST(pid AS VARCHAR(12)) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
        "'%_dbMigrateDatabaseSP%' AND pid <> pg_backend_pid()");
    ASSERT_EQ(caller.rfind("<", 0), std::string::npos) << caller;
    // Everything the unit of work wrote so far reaches the log: a commit that waits for it.
    watch.execOk("SET synchronous_commit = on");
    watch.execOk("CREATE TABLE BARS.DURABLE (ID INTEGER)");
    watch.execOk("DROP TABLE BARS.DURABLE");
    ASSERT_EQ(::kill(std::stoi(caller), SIGSTOP), 0) << caller;
    ASSERT_EQ(SQLTransact(client.env(), client.dbc(), SQL_ROLLBACK), SQL_SUCCESS);
    // The session finishes its statement and waits, in its unit of work, for the next one.
    EXPECT_TRUE(eventually([&] {
      return watch.scalar("SELECT state FROM pg_stat_activity WHERE pid = " + session) ==
             "idle in transaction";
    }));
    ASSERT_EQ(::kill(std::stoi(caller), SIGKILL), 0) << caller;
    killed = caller;
    run.join();
    EXPECT_NE(o.rc, 0);
  }
  ASSERT_TRUE(recoveredByItself(pv.db(), killed));
  Connection c(pv.db());
  EXPECT_EQ(c.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.PICS WHERE ID = 1"), barsBefore);
  rerunFinishes(pv, c);
}

// A run whose connection to the database is lost while it waits for a client's lock on the
// second image table (the first one migrated and committed), as the client entry runs it: the
// migration's session ended by the server (the CALL goes on without it), or that session's
// server process killed (the server ends every session and recovers by itself). KMXMgDatabase
// fails saying that the connection was lost and that running the migration again finishes it;
// the next run does, and every stored image reads back.
TEST_F(Migrate, RunCutOffByALostConnectionSaysSoAndTheNextRunFinishes) {
  ASSERT_NO_THROW(
      ThrowAwayInstance::shared().placeServerFiles({std::string(BIND_FILE_DIR) + "/kmxmgr3.bnd"}, "bin"));
  struct Cut {
    const char* what;
    bool crash;  // the session's process killed; else the session ended by the server
  } cuts[] = {{"the session ended", false}, {"the session's process killed", true}};
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.what);
    PreviousVersion pv(nextDatabase());
    ASSERT_NO_FATAL_FAILURE(pv.create());
    ASSERT_NO_FATAL_FAILURE(pv.fill());
    std::string self, pid;
    int32_t rc = 0, code = 0;
    std::string text;
    {
      Connection client(pv.db());
      self = client.scalar("VALUES USER");
      ASSERT_EQ(SQLSetConnectOption(client.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
      client.execOk("LOCK TABLE SHOP.PICS IN SHARE MODE");
      std::thread run([&] {
        rc = KMXMgDatabase(pv.db().c_str(), self.c_str(), "");
        text = lastError(&code);
      });
      Connection watch(pv.db());
      pid = lockWaiter(watch);
      if (pid.rfind("<", 0) != 0 && cut.crash) ::kill(std::stoi(pid), SIGKILL);
      if (pid.rfind("<", 0) != 0 && !cut.crash)
        watch.scalar("SELECT CAST(pg_terminate_backend(" + pid + ") AS VARCHAR(8))");
      run.join();
      ASSERT_EQ(pid.rfind("<", 0), std::string::npos) << pid;
    }
    EXPECT_NE(rc, 0);
    EXPECT_NE(text.find("the connection to the database was lost; run the migration again to finish it"),
              std::string::npos)
        << text << "\n"
        << logText();
    if (cut.crash) {
      ASSERT_TRUE(recoveredByItself(pv.db(), pid));
    }
    Connection c(pv.db());
    ASSERT_NO_FATAL_FAILURE(rerunFinishes(pv, c));
  }
}

}  // namespace
}  // namespace kmx::rql::test
