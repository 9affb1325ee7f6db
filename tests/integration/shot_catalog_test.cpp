// shot_catalog_test.cpp: shot catalogs of kmxshot on a throw-away instance with kmxsrv
// serving a database enabled for images and video: a clip imported into DEMO.CLIPS once
// inside the database and once as a server file named o'brien.mpg is opened by its handle,
// its shots go into a catalog, and the rows are checked against kmxshotls and edited; then
// names, handles and failed statements.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "image_db_fixture.h"
#include "kmxshot.h"
#include "kmxsrv_process.h"
#include "kmxvideo.h"
#include "media_fixture.h"
#include "rql_fixture.h"
#include "rqlapp.h"
#include "shot_clips.h"
#include "test_account.h"
#include "video_db_fixture.h"

namespace kmx::rql::test {
namespace {

namespace fs = std::filesystem;
using media::value;

const std::string kTop = mediaTop("shottop");
[[maybe_unused]] const bool kSettingsSet = setImageSettings(kTop, SHOT_KMXPATH);

struct Video {
  DBvIOType* v = nullptr;
  int32_t rc = 0;
  Video(const std::string& handle, SQLHDBC dbc) { rc = DBvOpenHandle(&v, handle.c_str(), dbc); }
  ~Video() { DBvClose(v); }
};

std::string lastError(int32_t* code = nullptr) {
  int32_t c = 0;
  char msg[KMX_MEDIA_ERROR_SIZE] = {};
  DBvGetError(&c, msg);
  if (code) *code = c;
  return msg;
}

class ShotCatalog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    db_ = inst.database();
    placeBuiltLibraries(
        BUILT_LIB_DIR,
        {"libkmxbudf.so", "libkmxbenbl.so", "libkmxvenbl.so", "libkmxvudf.so", "libkmxienbl.so",
         "libkmxiudf.so", "libkmxiany.so", "libkmxtrace.so", "librqlsuba.so", "libkmxbsrv.so",
         "libkmxbcmn.so", "libkmxclslib.so", "librqlcli.so", "librqlapp.so", "libkmxos.so"},
        {std::string(BUILT_LIB_DIR) + "/kmxvideo.thn"});
    makeSettingsDirectories(kTop, inst.owner(), {"import", "store", "temp", "mmtop"});
    // The client libraries bind their packages from the bind files in $KMXPATH/bin (the
    // instance's own KMXPATH by now).
    const char* kmxpath = std::getenv("KMXPATH");
    ASSERT_NE(kmxpath, nullptr);
    fs::create_directories(std::string(kmxpath) + "/bin");
    for (const auto& f : fs::directory_iterator(BND_DIR))
      fs::copy_file(f.path(), std::string(kmxpath) + "/bin/" + f.path().filename().string(),
                    fs::copy_options::overwrite_existing);
    clip_ = kmx::test::shotClip("clip1.mpg");
    fs::copy_file(clip_, kTop + "/import/clip.mpg");
    fs::copy_file(clip_, kTop + "/import/o'brien.mpg");
    std::system(("chmod -R a+r '" + kTop + "/import'").c_str());
    server_ = new KmxsrvProcess(KMXSRV_PATH, "shottest");
    server_->start({"-t", "-f", db_}, db_);
    // The enable functions run on this thread's embedded-SQL connection, which stays open.
    sqlca ca;
    ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0);
    callImageProcedure("dbiEnableDatabaseSP", {db_.c_str(), ""});
    callVideoProcedure("dbvEnableDatabaseSP", {"", db_.c_str()});
    {
      Connection c;
      c.execOk("CREATE TABLE DEMO.CLIPS (ID INTEGER, V TAVOSYS.RQLVIDEO)");
    }
    callVideoProcedure("dbvEnableTableSP", {"", "DEMO.CLIPS", db_.c_str(), "DEMO"});
    callVideoProcedure("dbvEnableColumnSP", {"DEMO.CLIPS", "V", db_.c_str(), "DEMO"});
    Connection c;
    c.execOk("INSERT INTO DEMO.CLIPS VALUES (1, TAVOSYS.rqlvideo('" + db_ +
             "', 'clip.mpg', 'MPEG', 1, NULL))");
    c.execOk("INSERT INTO DEMO.CLIPS VALUES (2, TAVOSYS.rqlvideo('" + db_ +
             "', 'o''brien.mpg', 'MPEG', 0, NULL))");
  }
  static void TearDownTestSuite() {
    sqlca ca;
    rqlaConnectReset(&ca);
    delete server_;
    server_ = nullptr;
    removeMediaSetup(kTop);
  }

  static std::string handleOf(Connection& c, int id) {
    return value(c, "SELECT CAST(V AS VARCHAR(250)) FROM DEMO.CLIPS WHERE ID = " + std::to_string(id));
  }

  // Every shot of the video of row id into catalog; the shot handles.
  static std::vector<std::string> catalogue(Connection& c, int id, const char* catalog,
                                            bool* wasInDb = nullptr) {
    Video v(handleOf(c, id), c.dbc());
    EXPECT_EQ(v.rc, 0) << lastError();
    std::vector<std::string> handles;
    if (!v.v) return handles;
    if (wasInDb) *wasInDb = v.v->isInDb;
    DBvShotControl ctrl;
    DBvInitShotControl(&ctrl);
    unsigned long start = 1;
    for (;;) {
      DBvShotType shot{};
      unsigned char detected = 0;
      EXPECT_EQ(DBvDetectShot(v.v, &start, &detected, &ctrl, &shot), 0);
      char osh[36] = {};
      EXPECT_EQ(DBvInsertShot(catalog, &shot, v.v, osh, c.dbc()), 0) << lastError();
      handles.emplace_back(osh, ::strnlen(osh, 36));
      freeFrameData(&shot.fd, shot.dx, shot.dy);
      if (!detected) break;
    }
    return handles;
  }

  static std::string db_;
  static std::string clip_;
  static KmxsrvProcess* server_;
};
std::string ShotCatalog::db_;
std::string ShotCatalog::clip_;
KmxsrvProcess* ShotCatalog::server_ = nullptr;

TEST_F(ShotCatalog, StoredAndFileVideosCatalogued) {
  Connection c;
  ASSERT_EQ(DBvCreateShotCatalog("SHOTS", c.dbc()), 0) << lastError();
  // The stored video opens through a temporary copy, gone once it is closed.
  {
    Video v(handleOf(c, 1), c.dbc());
    ASSERT_EQ(v.rc, 0) << lastError();
    EXPECT_EQ(v.v->isInDb, 1);
    const std::string copy = v.v->vFile;
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_EQ(copy.rfind(kTop + "/temp/", 0), 0u) << copy;
    DBvClose(v.v);
    v.v = nullptr;
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(copy + ".idx"));
  }
  bool inDb = false;
  const std::vector<std::string> stored = catalogue(c, 1, "SHOTS", &inDb);
  EXPECT_TRUE(inDb);
  const std::vector<std::string> file = catalogue(c, 2, "SHOTS", &inDb);
  EXPECT_FALSE(inDb);
  // The rows against kmxshotls on the same clip.
  std::istringstream shots(kmx::test::commandOutput(std::string(KMX_SHOTLS) + " '" + clip_ + "'"));
  unsigned count = 0, first = 0, last = 0;
  for (unsigned s, e, r; shots >> s >> e >> r; ++count) {
    if (count == 0) first = s;
    last = e;
  }
  ASSERT_GT(count, 1u);
  EXPECT_EQ(stored.size(), count);
  EXPECT_EQ(file.size(), count);
  const std::string expected =
      std::to_string(count) + "," + std::to_string(first) + "," + std::to_string(last);
  EXPECT_EQ(value(c,
                  "SELECT COUNT(*) || ',' || MIN(STARTFRAME) || ',' || MAX(ENDFRAME) FROM TAVOSYS.SVSHOTS "
                  "WHERE VIDEOFILE IS NULL"),
            expected);
  EXPECT_EQ(value(c,
                  "SELECT COUNT(*) || ',' || MIN(STARTFRAME) || ',' || MAX(ENDFRAME) FROM TAVOSYS.SVSHOTS "
                  "WHERE VIDEOHANDLE IS NULL"),
            expected);
  const std::string row = "FROM TAVOSYS.SVSHOTS WHERE SHOTHANDLE = '" + stored[1] + "'";
  EXPECT_EQ(value(c, "SELECT TAVOSYS.Width(REPFRAMEDATA) || 'x' || TAVOSYS.Height(REPFRAMEDATA) " + row),
            "352x288");
  EXPECT_EQ(value(c, "SELECT COALESCE(COMMENT, 'null') " + row), "null");
  EXPECT_EQ(value(c, "SELECT VIDEOHANDLE " + row), handleOf(c, 1));
  EXPECT_EQ(value(c, "SELECT VIDEOTABLE || ' ' || VIDEOCOLUMN " + row), "DEMO.CLIPS V");
  EXPECT_EQ(value(c, "SELECT COUNT(*) FROM TAVOSYS.SVSHOTS WHERE VIDEOFILE LIKE '%o''brien.mpg'"),
            std::to_string(count));
  EXPECT_EQ(stored[0].size(), 35u);
}

TEST_F(ShotCatalog, ShotsEdited) {
  Connection c;
  ASSERT_EQ(DBvCreateShotCatalog("EDITS", c.dbc()), 0) << lastError();
  std::vector<std::string> h = catalogue(c, 2, "EDITS");
  ASSERT_GE(h.size(), 6u);
  auto frames = [&](const std::string& handle) {
    return value(
        c, "SELECT STARTFRAME || '-' || ENDFRAME FROM TAVOSYS.SVEDITS WHERE SHOTHANDLE = '" + handle + "'");
  };
  auto rowsLeft = [&] { return value(c, "SELECT COUNT(*) FROM TAVOSYS.SVEDITS"); };
  const std::string n = std::to_string(h.size());
  const std::string s0 = frames(h[0]), s1 = frames(h[1]), s2 = frames(h[2]), s3 = frames(h[3]);
  // Merging with the shot that follows, and with the one before: one row spans both.
  ASSERT_EQ(DBvMergeShots("EDITS", h[0].c_str(), h[1].c_str(), c.dbc()), 0) << lastError();
  EXPECT_EQ(frames(h[0]), s0.substr(0, s0.find('-')) + s1.substr(s1.find('-')));
  ASSERT_EQ(DBvMergeShots("EDITS", h[3].c_str(), h[2].c_str(), c.dbc()), 0) << lastError();
  EXPECT_EQ(frames(h[3]), s2.substr(0, s2.find('-')) + s3.substr(s3.find('-')));
  EXPECT_EQ(rowsLeft(), std::to_string(h.size() - 2));
  EXPECT_EQ(DBvMergeShots("EDITS", h[0].c_str(), h[1].c_str(), c.dbc()), DBV_RC_FAILED) << "shot 2 is gone";
  // Update: a new handle, frames, image and comment.
  {
    Video v(handleOf(c, 2), c.dbc());
    ASSERT_EQ(v.rc, 0);
    DBvShotType shot{};
    shot.startFrame = 5;
    shot.endFrame = 9;
    shot.repFrame = 7;
    shot.dx = v.v->dx;
    shot.dy = v.v->dy;
    ASSERT_EQ(DBvSetFrameNumber(v.v, 7), 0);
    ASSERT_EQ(DBvGetFrame(v.v), 0);
    shot.fd = v.v->fd;
    char comment[] = "updated";
    shot.comment = comment;
    char osh[36];
    std::memcpy(osh, h[4].c_str(), 35);
    osh[35] = 0;
    ASSERT_EQ(DBvUpdateShot("EDITS", &shot, osh, c.dbc()), 0) << lastError();
    const std::string nh(osh, ::strnlen(osh, 36));
    EXPECT_NE(nh, h[4]);
    EXPECT_EQ(frames(nh), "5-9");
    EXPECT_EQ(
        value(c,
              "SELECT REPFRAME || ' ' || COMMENT || ' ' || TAVOSYS.Width(REPFRAMEDATA) FROM TAVOSYS.SVEDITS "
              "WHERE SHOTHANDLE = '" +
                  nh + "'"),
        "7 updated 352");
    EXPECT_EQ(value(c, "SELECT COUNT(*) FROM TAVOSYS.SVEDITS WHERE SHOTHANDLE = '" + h[4] + "'"), "0");
    // The comment: 253 characters of 300 kept.
    const std::string longComment(300, 'c');
    ASSERT_EQ(DBvSetShotComment("EDITS", osh, longComment.c_str(), c.dbc()), 0) << lastError();
    EXPECT_EQ(value(c, "SELECT LENGTH(COMMENT) FROM TAVOSYS.SVEDITS WHERE SHOTHANDLE = '" + nh + "'"), "253");
    ASSERT_EQ(DBvDeleteShot("EDITS", osh, c.dbc()), 0);
    EXPECT_EQ(rowsLeft(), std::to_string(h.size() - 3));
  }
  // The storyboard as rows: one per key frame of every shot ended by a cut, comment ' '.
  {
    Video v(handleOf(c, 2), c.dbc());
    ASSERT_EQ(v.rc, 0);
    ASSERT_EQ(DBvBuildStoryboardTable("EDITS", v.v, nullptr, nullptr, c.dbc()), 0) << lastError();
  }
  EXPECT_EQ(value(c, "SELECT COUNT(*) FROM TAVOSYS.SVEDITS WHERE COMMENT = ' '"),
            std::to_string(h.size() - 1));
  EXPECT_EQ(
      value(c,
            "SELECT COUNT(*) FROM TAVOSYS.SVEDITS WHERE COMMENT = ' ' AND VIDEOFILE LIKE '%o''brien.mpg' "
            "AND TAVOSYS.Height(REPFRAMEDATA) = 288"),
      std::to_string(h.size() - 1));
  EXPECT_EQ(DBvDeleteShotCatalog("EDITS", c.dbc()), 0) << lastError();
  EXPECT_EQ(
      value(c, "SELECT COUNT(*) FROM SYSCAT.TABLES WHERE TABSCHEMA = 'TAVOSYS' AND TABNAME LIKE '%EDITS'"),
      "0");
}

TEST_F(ShotCatalog, NamesHandlesAndFailures) {
  Connection c;
  // A name of 20 characters: its first 16.
  ASSERT_EQ(DBvCreateShotCatalog("ABCDEFGHIJKLMNOPQRST", c.dbc()), 0) << lastError();
  EXPECT_EQ(value(c, "SELECT COUNT(*) FROM TAVOSYS.STABCDEFGHIJKLMNOP"), "0");
  // A view already gone: the table still goes, and the result says what happened.
  c.execOk("DROP VIEW TAVOSYS.SVABCDEFGHIJKLMNOP");
  EXPECT_EQ(DBvDeleteShotCatalog("ABCDEFGHIJKLMNOPQRST", c.dbc()), DBV_RC_FAILED);
  int32_t code = 0;
  lastError(&code);
  EXPECT_EQ(code, -204);
  EXPECT_EQ(value(c, "SELECT COUNT(*) FROM SYSCAT.TABLES WHERE TABNAME = 'STABCDEFGHIJKLMNOP'"), "0");
  // A failed statement: its SQLCODE and message, and the connection rolled back.
  ASSERT_EQ(DBvCreateShotCatalog("TWICE", c.dbc()), 0) << lastError();
  EXPECT_EQ(DBvCreateShotCatalog("TWICE", c.dbc()), DBV_RC_FAILED);
  const std::string msg = lastError(&code);
  EXPECT_EQ(code, -601) << msg;
  EXPECT_FALSE(msg.empty());
  EXPECT_EQ(DBvDeleteShotCatalog("TWICE", c.dbc()), 0) << lastError();
  // Names that are not ordinary identifiers never reach a statement.
  for (const char* bad : {"X'Y", "A B", "S;DROP", "", "X\"Y"}) {
    EXPECT_EQ(DBvCreateShotCatalog(bad, c.dbc()), DBV_RC_FAILED) << bad;
    EXPECT_NE(lastError().find(std::string("\"") + bad + "\""), std::string::npos) << bad;
    EXPECT_EQ(DBvDeleteShot(bad, "x", c.dbc()), DBV_RC_FAILED) << bad;
  }
  // Handles: ':' missing at 94, a quote in the table or column, blanks, too short.
  const std::string good = handleOf(c, 1);
  ASSERT_EQ(good[94], ':');
  std::string noColon = good, quoted = good, blankTable = good;
  noColon[94] = 'x';
  quoted[104] = '\'';
  blankTable[95] = ' ';
  for (const std::string& h : {noColon, quoted, blankTable, good.substr(0, 100), std::string("x")}) {
    DBvIOType* v = reinterpret_cast<DBvIOType*>(1);
    EXPECT_EQ(DBvOpenHandle(&v, h.c_str(), c.dbc()), DBV_RC_BAD_HANDLE) << h;
    EXPECT_EQ(v, nullptr);
  }
  // A well-formed handle of no row: no video.
  std::string other = good;
  other[0] = other[0] == 'Z' ? 'Y' : 'Z';
  DBvIOType* v = nullptr;
  EXPECT_EQ(DBvOpenHandle(&v, other.c_str(), c.dbc()), DBV_RC_FAILED);
  EXPECT_EQ(v, nullptr);
}

// What the catalog functions give an ordinary user (peer authentication, the database user
// that rql user add made): each call's result and DBvGetError's SQLCODE, in order.
std::vector<std::string> runAsUser(const std::string& account,
                                   const std::vector<std::function<int32_t(SQLHDBC)>>& calls) {
  // A directory of this test that the account can write its answers into.
  std::string dir = (fs::temp_directory_path() / "kmxshot_answers_XXXXXX").string();
  if (!::mkdtemp(dir.data())) return {};
  ::chmod(dir.c_str(), 0777);
  const std::string out = dir + "/answers";
  const int status = runAs(account, [&] {
    FILE* f = std::fopen(out.c_str(), "we");
    if (!f) return 2;
    {
      Connection c;
      for (const auto& call : calls) {
        const int32_t rc = call(c.dbc());
        int32_t code = 0;
        lastError(&code);
        std::fprintf(f, "%d %d\n", static_cast<int>(rc), static_cast<int>(rc ? code : 0));
      }
    }
    std::fclose(f);
    return 0;
  });
  EXPECT_EQ(status, 0) << "the account's calls did not run";
  std::vector<std::string> answers;
  if (FILE* f = std::fopen(out.c_str(), "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) answers.emplace_back(line, std::strcspn(line, "\n"));
    std::fclose(f);
  }
  fs::remove_all(dir);
  answers.resize(calls.size(), "<not run>");
  return answers;
}

// A user without CREATE on the schema makes no catalog; with the privileges an administrator
// grants on a catalog's view, the user edits its rows.
TEST_F(ShotCatalog, RightsOfAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  TestAccount account("kmxs" + std::to_string(::getpid() % 10000));
  ASSERT_TRUE(account.made());
  CommandResult added = ThrowAwayInstance::shared().rql({"user", "add", account.name()});
  ASSERT_EQ(added.status, 0) << added.err;
  std::string role = account.name();
  for (char& ch : role) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Connection c;
  ASSERT_EQ(DBvCreateShotCatalog("SHARED", c.dbc()), 0) << lastError();
  const std::vector<std::string> h = catalogue(c, 2, "SHARED");
  ASSERT_GE(h.size(), 2u);
  const std::string first = h[0], second = h[1];
  auto create = [](SQLHDBC d) { return DBvCreateShotCatalog("USERCAT", d); };
  auto remove = [first](SQLHDBC d) { return DBvDeleteShot("SHARED", first.c_str(), d); };
  auto comment = [second](SQLHDBC d) { return DBvSetShotComment("SHARED", second.c_str(), "mine", d); };
  EXPECT_EQ(runAsUser(account.name(), {create, remove, comment}),
            (std::vector<std::string>{"-13501 -551", "-13501 -551", "-13501 -551"}));
  EXPECT_EQ(value(c, "SELECT COUNT(*) FROM SYSCAT.TABLES WHERE TABNAME IN ('STUSERCAT', 'SVUSERCAT')"), "0");
  c.execOk("GRANT SELECT, UPDATE, DELETE ON TAVOSYS.SVSHARED TO \"" + role + "\"");
  EXPECT_EQ(runAsUser(account.name(), {remove, comment}), (std::vector<std::string>{"0 0", "0 0"}));
  EXPECT_EQ(value(c, "SELECT COUNT(*) FROM TAVOSYS.SVSHARED WHERE SHOTHANDLE = '" + first + "'"), "0");
  EXPECT_EQ(value(c, "SELECT COMMENT FROM TAVOSYS.SVSHARED WHERE SHOTHANDLE = '" + second + "'"), "mine");
  EXPECT_EQ(DBvDeleteShotCatalog("SHARED", c.dbc()), 0) << lastError();
}

}  // namespace
}  // namespace kmx::rql::test
