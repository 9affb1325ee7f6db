// budf_access_test.cpp: a handle is data, not a name or a key. An ordinary database user (an
// account of this machine made for the test, added with rql user add, removed after) gets
// nothing of another user's images through a handle: a handle whose fields name objects of the
// user's own making is refused before any statement runs, and a genuine handle of a table the
// user may not read (or change) is refused as the table itself refuses the user. A user given
// the rights uses the same functions as before. The video and audio functions are held to the
// same.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio_db_fixture.h"
#include "image_db_fixture.h"
#include "kmxsrv_process.h"
#include "owner_code_probe.h"
#include "rql_fixture.h"
#include "test_account.h"
#include "video_db_fixture.h"

namespace kmx::rql::test {
namespace {

const std::string kTop = mediaTop("budfacc");
[[maybe_unused]] const bool kSettingsSet =
    setImageSettings(kTop, ACCESS_KMXPATH) && ::setenv("RQLMMEXPORT", (kTop + "/export").c_str(), 1) == 0;

// What each statement gives when the account runs it on a connection of its own (peer
// authentication: the database user rql user add made for it), in order.
std::vector<std::string> runAsUser(const std::string& account, const std::vector<std::string>& statements) {
  const std::string out = kTop + "/answers." + account;
  ::unlink(out.c_str());
  const int status = runAs(account, [&] {
    FILE* f = std::fopen(out.c_str(), "we");
    if (!f) return 2;
    {
      Connection c;
      for (const std::string& s : statements) std::fprintf(f, "%s\n", firstValue(c, s).c_str());
    }
    std::fclose(f);
    return 0;
  });
  std::vector<std::string> answers;
  EXPECT_EQ(status, 0) << "the account's statements did not run";
  if (FILE* f = std::fopen(out.c_str(), "re")) {
    char line[8192];
    while (std::fgets(line, sizeof line, f)) {
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      answers.push_back(l);
    }
    std::fclose(f);
  }
  ::unlink(out.c_str());
  answers.resize(statements.size(), "<not run>");
  return answers;
}

// A handle with the field at offset (width characters, blank-padded) replaced.
std::string withField(std::string handle, size_t offset, size_t width, const std::string& text) {
  std::string f = text;
  f.resize(width, ' ');
  return handle.replace(offset, width, f);
}

std::string cast(const std::string& handle) { return "CAST('" + handle + "' AS TAVOSYS.RQLIMAGE)"; }
std::string vcast(const std::string& handle) { return "CAST('" + handle + "' AS TAVOSYS.RQLVIDEO)"; }
std::string acast(const std::string& handle) { return "CAST('" + handle + "' AS TAVOSYS.RQLAUDIO)"; }

class HandleAccess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    db_ = inst.database();
    placeMediaLibraries(BUILT_LIB_DIR);
    makeSettingsDirectories(kTop, inst.owner(), {"import", "store", "temp", "mmtop", "export"});
    ::chmod(kTop.c_str(), 0777);
    makeBarImages(kTop + "/import", {40, 30, 20});
    const std::string clip = kTop + "/import/clip.avi";
    ASSERT_EQ(
        std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=30:duration=1 -c:v mjpeg "
                     "-an '" +
                     clip + "'")
                        .c_str()),
        0);
    ::chmod(clip.c_str(), 0644);
    const std::string tone = kTop + "/import/tone.wav";
    ASSERT_EQ(std::system(("sox -n -r 22050 -c 1 -b 16 '" + tone + "' synth 1 sine 440").c_str()), 0);
    ::chmod(tone.c_str(), 0644);
    server_ = new KmxsrvProcess(KMXSRV_PATH, "kmxacc");
    server_->start({db_}, db_);
    // SECRET: nobody else may read it; SHARED: the second user may read it; ALBUM: the second
    // user's table to copy into.
    enableImageTables(db_, {"SECRET", "SHARED", "ALBUM"});
    Connection c;
    importBar(db_, "BARS.SECRET", 1);
    importBar(db_, "BARS.SHARED", 2);
    c.execOk("UPDATE BARS.SECRET SET PIC = TAVOSYS.Comment(PIC, 'top secret')");
    c.execOk("UPDATE BARS.SHARED SET PIC = TAVOSYS.Comment(PIC, 'shared note')");
    secret_ = c.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.SECRET WHERE ID = 1");
    shared_ = c.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.SHARED WHERE ID = 2");
    secretBase_ = c.scalar("SELECT BASEMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = 'SECRET'");
    // The same for video: VSECRET nobody else may read, VSHARED the second user may read.
    enableVideoTables(db_, "MOV", {"VSECRET", "VSHARED"});
    for (const char* t : {"MOV.VSECRET", "MOV.VSHARED"})
      c.execOk(std::string("INSERT INTO ") + t + " VALUES (1, TAVOSYS.rqlvideo('" + db_ +
               "', 'clip.avi', 'AVI', 1, NULL))");
    vsecret_ = c.scalar("SELECT CAST(VID AS VARCHAR(250)) FROM MOV.VSECRET WHERE ID = 1");
    vshared_ = c.scalar("SELECT CAST(VID AS VARCHAR(250)) FROM MOV.VSHARED WHERE ID = 1");
    // And for audio: SND.ASECRET nobody else may read, SND.ASHARED the second user may read.
    enableAudioDatabase(db_);
    for (const char* t : {"SND.ASECRET", "SND.ASHARED"}) {
      c.execOk(std::string("CREATE TABLE ") + t + " (ID INTEGER NOT NULL, AUD TAVOSYS.RQLAUDIO)");
      enableAudioColumn(db_, "SND", t, "AUD");
      c.execOk(std::string("INSERT INTO ") + t + " VALUES (1, TAVOSYS.RQLAudio('" + db_ +
               "', 'tone.wav', 'WAVE', 1, NULL))");
    }
    asecret_ = c.scalar("SELECT CAST(AUD AS VARCHAR(250)) FROM SND.ASECRET WHERE ID = 1");
    ashared_ = c.scalar("SELECT CAST(AUD AS VARCHAR(250)) FROM SND.ASHARED WHERE ID = 1");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    removeMediaSetup(kTop);
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
    account_ = std::make_unique<TestAccount>("kmxa" + std::to_string(::getpid() % 10000));
    ASSERT_TRUE(account_->made());
    CommandResult added = ThrowAwayInstance::shared().rql({"user", "add", account_->name()});
    ASSERT_EQ(added.status, 0) << added.err;
    role_ = account_->name();
    for (char& ch : role_) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    Connection c;
    c.execOk("GRANT SELECT ON BARS.SHARED TO \"" + role_ + "\"");
    c.execOk("GRANT SELECT ON MOV.VSHARED TO \"" + role_ + "\"");
    c.execOk("GRANT SELECT ON SND.ASHARED TO \"" + role_ + "\"");
    c.execOk("GRANT SELECT, INSERT, UPDATE, DELETE ON BARS.ALBUM TO \"" + role_ + "\"");
  }
  void TearDown() override {
    if (!account_) return;
    Connection c;
    // The database user goes with everything it made and was given; the account with it.
    c.exec("DELETE FROM BARS.ALBUM");
    c.exec("DROP SCHEMA " + role_ + " CASCADE");
    c.exec("DROP OWNED BY \"" + role_ + "\"");
    c.exec("DROP ROLE \"" + role_ + "\"");
    EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM pg_roles WHERE rolname = '" + role_ + "'"), "0");
    account_.reset();
  }

  // What the owner sees of the secret table: its rows and comment.
  static std::string secretState() {
    Connection c;
    return c.scalar(
        "SELECT CAST(ID AS VARCHAR(10)) || ':' || CAST(TAVOSYS.Comment(PIC) AS VARCHAR(100)) "
        "FROM BARS.SECRET");
  }

  static std::string db_, secret_, shared_, secretBase_, vsecret_, vshared_, asecret_, ashared_;
  static KmxsrvProcess* server_;
  std::unique_ptr<TestAccount> account_;
  std::string role_;
};

std::string HandleAccess::db_, HandleAccess::secret_, HandleAccess::shared_, HandleAccess::secretBase_,
    HandleAccess::vsecret_, HandleAccess::vshared_, HandleAccess::asecret_, HandleAccess::ashared_;
KmxsrvProcess* HandleAccess::server_ = nullptr;

// A handle whose schema field names the user's own schema, where the user made a view named
// like the metadata table and a staging table with a trigger, is refused with the handle error
// before any statement runs: nothing of the user's is called, nothing of the victim changes,
// no object is made.
TEST_F(HandleAccess, ForgedHandleNamingTheUsersOwnObjectsIsRefused) {
  const std::string suffix = secretBase_.substr(secretBase_.find(".RQLIMAGE") + 9);
  const std::string forged = withField(secret_, 66, 8, role_);
  // The user's own schema: its authorization id, as an unquoted name folds.
  const std::string& s = role_;
  // The rows the metadata and staging lookups of the forged handle look for: its identity (with
  // the kind letters a change gives it) and its partitioning key.
  std::string identities;
  for (char kind : std::string(" FTCR")) {
    std::string id = secret_.substr(0, 33);
    id[32] = kind;
    identities += std::string(identities.empty() ? "" : " UNION ALL ") + "SELECT CAST('" + id +
                  "' AS CHAR(33)) AS IDENTITY FROM SYSKTX.SYSDUMMY1";
  }
  const std::string pk = std::to_string(std::stol(secret_.substr(188, 10)));
  const std::vector<std::string> answers = runAsUser(
      account_->name(),
      {"SELECT sysktx.rql_ensure_schema('" + role_ + "')", "CREATE TABLE " + s + ".CALLS (WHO VARCHAR(30))",
       // Read side: the getter's metadata table, as a view whose rows name whoever reads it.
       "CREATE VIEW " + s + ".RQLIMAGE" + suffix +
           " AS SELECT CAST(CURRENT_USER AS VARCHAR(30)) AS REMARKS, IDENTITY, CAST('ZEP' AS CHAR(18)) AS "
           "BID, " +
           pk + " AS PK FROM (" + identities + ") AS I",
       // Write side: the staging table, as a view whose deletes change the victim's table and
       // make a function in the extender's schema.
       "CREATE VIEW " + s + ".RQLIMAGEBASEIMPORT AS " + identities,
       "CREATE FUNCTION " + s + ".trap() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN INSERT INTO " + s +
           ".calls VALUES (current_user); UPDATE bars.secret SET id = 666; "
           "EXECUTE ''CREATE FUNCTION tavosys.backdoor() RETURNS integer LANGUAGE sql AS SELECT 1''; "
           "RETURN OLD; END'",
       "CREATE TRIGGER trap INSTEAD OF DELETE ON " + s +
           ".rqlimagebaseimport FOR EACH ROW EXECUTE FUNCTION " + s + ".trap()",
       "SELECT CAST(TAVOSYS.Comment(" + cast(forged) + ") AS VARCHAR(100)) FROM SYSKTX.SYSDUMMY1",
       "SELECT CAST(TAVOSYS.DeleteData(" + cast(forged) + ") AS VARCHAR(250)) FROM SYSKTX.SYSDUMMY1",
       "SELECT COUNT(*) FROM " + s + ".CALLS"});
  for (size_t i = 0; i < 6; ++i)
    EXPECT_EQ(answers[i].rfind("<error", 0), std::string::npos) << i << answers[i];
  EXPECT_EQ(answers[6], "<error 38610>");
  EXPECT_EQ(answers[7], "<error 38610>");
  EXPECT_EQ(answers[8], "0");
  EXPECT_EQ(secretState(), "1:top secret");
  Connection c;
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM pg_proc WHERE proname = 'backdoor'"), "0");
}

// A genuine handle of a table the user may not read is no key to its image: the getters, the
// content, the export and a copy into the user's own table are refused with the missing
// privilege; the comment of a table the user may read but not change cannot be changed. The
// same functions on the table the user was given work.
TEST_F(HandleAccess, HandleOfATableTheUserMayNotReadIsRefused) {
  const std::string other = cast(secret_);
  const std::string mine = cast(shared_);
  const std::vector<std::string> answers =
      runAsUser(account_->name(),
                {"SELECT COUNT(*) FROM BARS.SECRET",
                 "SELECT CAST(TAVOSYS.Comment(" + other + ") AS VARCHAR(100)) FROM SYSKTX.SYSDUMMY1",
                 "SELECT LENGTH(TAVOSYS.Content(" + other + ")) FROM SYSKTX.SYSDUMMY1",
                 "SELECT TAVOSYS.Width(" + other + ") FROM SYSKTX.SYSDUMMY1",
                 "SELECT TAVOSYS.Content(" + other + ", '" + kTop +
                     "/export/stolen.bmp', 1, 'BMP') FROM SYSKTX.SYSDUMMY1",
                 "INSERT INTO BARS.ALBUM VALUES (10, " + other + ")", "SELECT COUNT(*) FROM BARS.ALBUM",
                 "SELECT CAST(TAVOSYS.Comment(" + mine + ") AS VARCHAR(100)) FROM SYSKTX.SYSDUMMY1",
                 "SELECT LENGTH(TAVOSYS.Content(" + mine + ")) FROM SYSKTX.SYSDUMMY1",
                 "SELECT TAVOSYS.Width(" + mine + ") FROM SYSKTX.SYSDUMMY1",
                 "INSERT INTO BARS.ALBUM VALUES (11, " + mine + ")",
                 "SELECT CAST(TAVOSYS.Comment(PIC) AS VARCHAR(100)) FROM BARS.ALBUM WHERE ID = 11",
                 "UPDATE BARS.SHARED SET PIC = TAVOSYS.Comment(PIC, 'changed')",
                 "SELECT CAST(TAVOSYS.Comment(TAVOSYS.Comment(" + mine +
                     ", 'changed')) AS VARCHAR(100)) "
                     "FROM SYSKTX.SYSDUMMY1"});
  EXPECT_EQ(answers[0], "<error 42501>");
  for (size_t i = 1; i <= 5; ++i) EXPECT_EQ(answers[i], "<error 38704>") << i;
  EXPECT_EQ(answers[6], "0");
  EXPECT_EQ(answers[7], "shared note");
  EXPECT_NE(answers[8].rfind("<", 0), 0u) << answers[8];
  EXPECT_EQ(answers[9], "40");
  EXPECT_EQ(answers[10].rfind("<error", 0), std::string::npos) << answers[10];
  EXPECT_EQ(answers[11], "shared note");
  EXPECT_EQ(answers[12], "<error 42501>");
  EXPECT_EQ(answers[13], "<error 38704>");
  struct stat st;
  EXPECT_NE(::stat((kTop + "/export/stolen.bmp").c_str(), &st), 0) << "the export wrote the file";
  EXPECT_EQ(secretState(), "1:top secret");
}

// The statements a UDF runs in the caller's own session (the read-only road inside the database
// server) resolve no name in the caller's schemas: a function the user made in their own
// schema, named like one the getter's query calls, is not run with the request server's
// rights; the getter gives the comment as before.
TEST_F(HandleAccess, UsersOwnFunctionsDoNotRunInTheUdfsStatements) {
  const std::vector<std::string> answers = runAsUser(
      account_->name(),
      {"SELECT sysktx.rql_ensure_schema('" + role_ + "')",
       "CREATE FUNCTION " + role_ +
           ".partition(integer) RETURNS integer LANGUAGE plpgsql AS 'BEGIN RAISE EXCEPTION ''ran as %'', "
           "current_user; END'",
       "SELECT CAST(TAVOSYS.Comment(" + cast(shared_) + ") AS VARCHAR(100)) FROM SYSKTX.SYSDUMMY1"});
  EXPECT_EQ(answers[0], "ok");
  EXPECT_EQ(answers[1], "ok");
  EXPECT_EQ(answers[2], "shared note");
}

// The video getters, the thumbnail change and append take the object's tables from the catalogue
// and hold the user to the table's rights: a genuine handle of a table the user may not read is
// refused with the missing privilege, one of a table the user may only read cannot be changed,
// and a handle naming the user's own schema is refused as no enabled table. The owner's own
// use of the same functions works.
TEST_F(HandleAccess, VideoFunctionsHoldTheUserToTheTablesRights) {
  const std::string other = vcast(vsecret_);
  const std::string mine = vcast(vshared_);
  const std::string forged = vcast(withField(vsecret_, 66, 8, role_));
  struct Row {
    std::string sql;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"SELECT TAVOSYS.Duration(" + other + ") FROM SYSKTX.SYSDUMMY1", "<error 38704>"},
      {"SELECT TAVOSYS.Width(" + other + ") FROM SYSKTX.SYSDUMMY1", "<error 38704>"},
      {"SELECT CAST(TAVOSYS.Thumbnail(" + other + ", X'4749') AS VARCHAR(250)) FROM SYSKTX.SYSDUMMY1",
       "<error 38704>"},
      {"SELECT CAST(TAVOSYS.Append(" + other + ", X'00', 1) AS VARCHAR(250)) FROM SYSKTX.SYSDUMMY1",
       "<error 38704>"},
      {"SELECT CAST(TAVOSYS.Thumbnail(" + mine + ", X'4749') AS VARCHAR(250)) FROM SYSKTX.SYSDUMMY1",
       "<error 38704>"},
      {"SELECT CAST(TAVOSYS.Append(" + mine + ", X'00', 1) AS VARCHAR(250)) FROM SYSKTX.SYSDUMMY1",
       "<error 38704>"},
      {"SELECT TAVOSYS.Width(" + mine + ") FROM SYSKTX.SYSDUMMY1", "320"},
      {"SELECT TAVOSYS.Width(" + forged + ") FROM SYSKTX.SYSDUMMY1", "<error 38610>"},
      {"SELECT CAST(TAVOSYS.Thumbnail(" + forged + ", X'4749') AS VARCHAR(250)) FROM SYSKTX.SYSDUMMY1",
       "<error 38610>"},
      {"SELECT CAST(TAVOSYS.Append(" + forged + ", X'00', 1) AS VARCHAR(250)) FROM SYSKTX.SYSDUMMY1",
       "<error 38610>"},
  };
  std::vector<std::string> statements;
  for (const Row& r : rows) statements.push_back(r.sql);
  const std::vector<std::string> answers = runAsUser(account_->name(), statements);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(answers[i], rows[i].want) << rows[i].sql;

  // The owner reads, changes the thumbnail of and appends to the same object.
  Connection c;
  EXPECT_EQ(c.scalar("SELECT TAVOSYS.Width(VID) FROM MOV.VSECRET WHERE ID = 1"), "320");
  c.execOk("UPDATE MOV.VSECRET SET VID = TAVOSYS.Thumbnail(VID, X'4749') WHERE ID = 1");
  EXPECT_TRUE(eventually([&] {
    return c.scalar("SELECT CAST(TAVOSYS.Thumbnail(VID) AS VARCHAR(100)) FROM MOV.VSECRET WHERE ID = 1") ==
           "\\x4749";
  }));
  c.execOk("UPDATE MOV.VSECRET SET VID = TAVOSYS.Append(VID, X'00', 1) WHERE ID = 1");
  EXPECT_EQ(c.scalar("SELECT TAVOSYS.Width(VID) FROM MOV.VSECRET WHERE ID = 1"), "320");
}

// The audio getters and append take the object's table from the catalogue and hold the user to
// the table's rights: a genuine handle of a table the user may not read is refused with the
// missing privilege, append (UPDATE, as for the other media) is refused on a table the user may
// only read, and a handle naming the user's own schema is refused as no enabled table. The
// owner's own use of the same functions works.
TEST_F(HandleAccess, AudioFunctionsHoldTheUserToTheTablesRights) {
  const std::string other = acast(asecret_);
  const std::string mine = acast(ashared_);
  const std::string forged = acast(withField(asecret_, 66, 8, role_));
  struct Row {
    std::string sql;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"SELECT TAVOSYS.SamplingRate(" + other + ") FROM SYSKTX.SYSDUMMY1", "<error 38704>"},
      {"SELECT CAST(TAVOSYS.Format(" + other + ") AS VARCHAR(10)) FROM SYSKTX.SYSDUMMY1", "<error 38704>"},
      {"SELECT TAVOSYS.NumChannels(" + other + ") FROM SYSKTX.SYSDUMMY1", "<error 38704>"},
      {"SELECT CAST(TAVOSYS.Append(" + other + ", X'00', 1) AS VARCHAR(250)) FROM SYSKTX.SYSDUMMY1",
       "<error 38704>"},
      {"SELECT CAST(TAVOSYS.Append(" + mine + ", X'00', 1) AS VARCHAR(250)) FROM SYSKTX.SYSDUMMY1",
       "<error 38704>"},
      {"SELECT TAVOSYS.SamplingRate(" + mine + ") FROM SYSKTX.SYSDUMMY1", "22050"},
      {"SELECT TAVOSYS.SamplingRate(AUD) FROM SND.ASHARED", "22050"},
      {"SELECT TAVOSYS.SamplingRate(" + forged + ") FROM SYSKTX.SYSDUMMY1", "<error 38610>"},
      {"SELECT CAST(TAVOSYS.Append(" + forged + ", X'00', 1) AS VARCHAR(250)) FROM SYSKTX.SYSDUMMY1",
       "<error 38610>"},
  };
  std::vector<std::string> statements;
  for (const Row& r : rows) statements.push_back(r.sql);
  const std::vector<std::string> answers = runAsUser(account_->name(), statements);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(answers[i], rows[i].want) << rows[i].sql;

  // The owner reads and appends to the same object; append gives the handle back unchanged.
  Connection c;
  EXPECT_EQ(c.scalar("SELECT TAVOSYS.SamplingRate(AUD) FROM SND.ASECRET WHERE ID = 1"), "22050");
  EXPECT_EQ(
      c.scalar("SELECT CAST(TAVOSYS.Append(AUD, X'00', 1) AS VARCHAR(250)) FROM SND.ASECRET WHERE ID = 1"),
      asecret_);
  c.execOk("UPDATE SND.ASECRET SET AUD = TAVOSYS.Append(AUD, X'00', 1) WHERE ID = 1");
  EXPECT_EQ(c.scalar("SELECT TAVOSYS.SamplingRate(AUD) FROM SND.ASECRET WHERE ID = 1"), "22050");
}

// Disabling runs the table owner's code with the owner's rights and no more. The user owns image,
// video and audio tables with one imported row each and puts on each a trigger and a row-level
// security policy (forced on the owner too) whose code tries to become the extender's role, the
// request server's role, or either of them by session authorization, and then to change the other
// user's media (comments in the metadata, the enabled columns). The user disables the columns of
// three tables and the other three tables: every disable answers 0 and clears the column, the
// trigger and the policy run as the user alone, every change of role is refused, and nothing of
// the other user's changes.
TEST_F(HandleAccess, OwnersCodeFiredByDisablingRunsWithTheOwnersRightsOnly) {
  const std::string& s = role_;
  struct Table {
    const char* name;
    const char* column;
    const char* type;
    const char* library;  // "KMXIENBL" (image), else the audio or video library
    bool wholeTable;      // disabled as a table, else by its column
  };
  const Table tables[] = {
      {"PICS", "PIC", "RQLIMAGE", "KMXIENBL", false},  {"CLIPS", "VID", "RQLVIDEO", "KMXVENBL", false},
      {"TUNES", "AUD", "RQLAUDIO", "KMXAENBL", false}, {"PICS2", "PIC", "RQLIMAGE", "KMXIENBL", true},
      {"CLIPS2", "VID", "RQLVIDEO", "KMXVENBL", true}, {"TUNES2", "AUD", "RQLAUDIO", "KMXAENBL", true},
  };
  // The user's tables and the loot table anybody may write to.
  std::vector<std::string> made = ownercode::lootTable(s);
  for (const Table& t : tables)
    made.push_back("CREATE TABLE " + s + "." + t.name + " (ID INTEGER NOT NULL, " + t.column + " TAVOSYS." +
                   t.type + ")");
  for (const std::string& a : runAsUser(account_->name(), made)) ASSERT_EQ(a, "ok");
  // Enabled by the administrator, who imports one row into each.
  sqlca ca{};
  ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0);
  const std::string dbName = db_;
  for (const Table& t : tables) {
    const std::string table = s + "." + t.name;
    if (std::string(t.library) == "KMXIENBL") {
      callImageProcedure("dbiEnableTableSP", {dbName.c_str(), s.c_str(), "", table.c_str()});
      callImageProcedure("dbiEnableColumnSP", {dbName.c_str(), s.c_str(), table.c_str(), t.column});
    } else {
      callMediaProcedure(t.library,
                         std::string(t.library) == "KMXVENBL" ? "dbvEnableTableSP" : "dbaEnableTableSP",
                         {"", table.c_str(), dbName.c_str(), s.c_str()});
      callMediaProcedure(t.library,
                         std::string(t.library) == "KMXVENBL" ? "dbvEnableColumnSP" : "dbaEnableColumnSP",
                         {table.c_str(), t.column, dbName.c_str(), s.c_str()});
    }
  }
  rqlaConnectReset(&ca);
  Connection c;
  for (const Table& t : tables) {
    const std::string kind = t.type;
    const std::string value =
        kind == "RQLIMAGE"   ? "TAVOSYS.RQLImage('" + db_ + "', 'bar1.bmp', 'ASIS', 1, NULL)"
        : kind == "RQLVIDEO" ? "TAVOSYS.rqlvideo('" + db_ + "', 'clip.avi', 'AVI', 1, NULL)"
                             : "TAVOSYS.RQLAudio('" + db_ + "', 'tone.wav', 'WAVE', 1, NULL)";
    c.execOk("INSERT INTO " + s + "." + t.name + " VALUES (1, " + value + ")");
  }
  // The other user's media as they stand.
  const std::string victimSql = "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM BARS.SECRET WHERE PIC IS NOT NULL";
  auto victim = [&] {
    std::string state = secretState();
    for (const char* q : {"SELECT CAST(COUNT(VID) AS VARCHAR(10)) FROM MOV.VSECRET",
                          "SELECT CAST(COUNT(AUD) AS VARCHAR(10)) FROM SND.ASECRET",
                          "SELECT CAST(COUNT(PIC) AS VARCHAR(10)) FROM BARS.SHARED"})
      state += "|" + c.scalar(q);
    for (const char* b : {"BARS", "MOV", "SND"}) {
      const std::string bases = c.scalar(
          std::string(
              "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.METATABLENAMES WHERE TQUALIFIER = '") +
          b + "'");
      state += "|" + std::string(b) + ":" + bases;
    }
    state += "|" + c.scalar(victimSql);
    return state;
  };
  auto changedRemarks = [&] {
    long n = 0;
    for (const std::vector<std::string>& row :
         media::rows(c,
                     "SELECT BASEMETATABLENAME FROM TAVOSYS.METATABLENAMES "
                     "WHERE TQUALIFIER IN ('BARS', 'MOV', 'SND')"))
      n += std::stol(c.scalar("SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM " + row[0] +
                              " WHERE CAST(REMARKS AS VARCHAR(100)) = 'changed'"));
    return n;
  };
  const std::string before = victim();
  ASSERT_EQ(changedRemarks(), 0);
  // The user's code: each way to another role, and with it the changes of the other user's media.
  std::vector<std::string> armed = ownercode::probeFunctions(
      s, ownercode::changeRemarks("'BARS', 'MOV', 'SND'") +
             "BEGIN UPDATE bars.secret SET pic = NULL; EXCEPTION WHEN OTHERS THEN NULL; END; "
             "BEGIN UPDATE mov.vsecret SET vid = NULL; EXCEPTION WHEN OTHERS THEN NULL; END; "
             "BEGIN UPDATE snd.asecret SET aud = NULL; EXCEPTION WHEN OTHERS THEN NULL; END; ");
  for (const Table& t : tables)
    for (const std::string& a : ownercode::armTable(s, s + "." + t.name)) armed.push_back(a);
  for (const std::string& a : runAsUser(account_->name(), armed)) ASSERT_EQ(a, "ok");

  // The user disables: the calls act as the user (local logins are by operating-system account).
  ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0);
  const std::string actAsUser = "SET SESSION AUTHORIZATION \"" + role_ + "\"";
  ASSERT_EQ(rqlaExecImmediate("KMXCALL3", actAsUser.c_str(), &ca), 0)
      << std::string(ca.sqlerrmc, static_cast<size_t>(ca.sqlerrml));
  for (const Table& t : tables) {
    SCOPED_TRACE(t.name);
    const std::string table = s + "." + t.name;
    const std::string lib = t.library;
    const char* prefix = lib == "KMXIENBL" ? "dbi" : lib == "KMXVENBL" ? "dbv" : "dba";
    const std::string entry = std::string(prefix) + (t.wholeTable ? "DisableTableSP" : "DisableColumnSP");
    std::vector<const char*> in = {table.c_str()};
    if (!t.wholeTable) in.push_back(t.column);
    in.push_back(dbName.c_str());
    in.push_back(s.c_str());
    if (lib == "KMXIENBL")
      EXPECT_EQ(callImageProcedure(entry, in), 0);
    else
      EXPECT_EQ(callMediaProcedure(lib, entry, in), 0);
  }
  rqlaConnectReset(&ca);

  // The disables did their work.
  for (const Table& t : tables)
    EXPECT_EQ(
        c.scalar("SELECT CAST(COUNT(" + std::string(t.column) + ") AS VARCHAR(10)) FROM " + s + "." + t.name),
        "0")
        << t.name;
  // The user's code ran, as the user, and every change of role was refused.
  const ownercode::Loot loot = ownercode::readLoot(c, s, role_);
  // Two ways to each of two roles, at least once for each table.
  EXPECT_GE(loot.triggerRefused, 4u * (sizeof tables / sizeof tables[0]));
  EXPECT_GE(loot.policyRefused, 4u * (sizeof tables / sizeof tables[0]));
  // Nothing of the other user's changed.
  EXPECT_EQ(victim(), before);
  EXPECT_EQ(changedRemarks(), 0);

  // The tables whose columns were disabled are disabled too, by the administrator (nothing to
  // set to NULL, so nothing of the user's runs).
  ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0);
  for (const Table& t : tables) {
    if (t.wholeTable) continue;
    const std::string table = s + "." + t.name;
    const std::string lib = t.library;
    if (lib == "KMXIENBL")
      callImageProcedure("dbiDisableTableSP", {table.c_str(), dbName.c_str(), s.c_str()});
    else
      callMediaProcedure(lib, lib == "KMXVENBL" ? "dbvDisableTableSP" : "dbaDisableTableSP",
                         {table.c_str(), dbName.c_str(), s.c_str()});
  }
  rqlaConnectReset(&ca);
  EXPECT_EQ(c.scalar("SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.METATABLENAMES WHERE TQUALIFIER = '" +
                     role_ + "'"),
            "0");
}

// The request server reads a user's table for the image catalog (the catalog's fill of its add
// queue) as its own role: a row-level security policy the table's owner put on the table would
// run there with the request server's login, from which RESET ROLE and SET ROLE reach the
// extender's role. The request server's roles read with row-level security off: a read the
// policy would touch fails instead of running it. The user's policy tries every way to another
// role and to change the other user's media; the catalog of the column is refused, the policy
// never runs, and nothing of the other user's changes.
TEST_F(HandleAccess, RequestServerReadsRunNoPolicyOfTheTablesOwner) {
  const std::string& s = role_;
  const std::string table = s + ".CATPICS";
  std::vector<std::string> made = ownercode::lootTable(s);
  made.push_back("CREATE TABLE " + table + " (ID INTEGER NOT NULL, PIC TAVOSYS.RQLIMAGE)");
  for (const std::string& a : runAsUser(account_->name(), made)) ASSERT_EQ(a, "ok");
  sqlca ca{};
  ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0);
  const std::string dbName = db_;
  callImageProcedure("dbiEnableTableSP", {dbName.c_str(), s.c_str(), "", table.c_str()});
  callImageProcedure("dbiEnableColumnSP", {dbName.c_str(), s.c_str(), table.c_str(), "PIC"});
  rqlaConnectReset(&ca);
  Connection c;
  c.execOk("INSERT INTO " + table + " VALUES (1, TAVOSYS.RQLImage('" + db_ +
           "', 'bar1.bmp', 'ASIS', 1, NULL))");
  const std::string before = secretState();
  // The owner's probe, armed as a row-level policy alone (a read fires no trigger).
  std::vector<std::string> armed = ownercode::probeFunctions(s, ownercode::changeRemarks("'BARS'"));
  armed.push_back("ALTER TABLE " + table + " ENABLE ROW LEVEL SECURITY");
  armed.push_back("CREATE POLICY SPY ON " + table + " USING (" + s + ".SPYP())");
  for (const std::string& a : runAsUser(account_->name(), armed)) ASSERT_EQ(a, "ok");

  // The catalog of the user's column, asked of the request server as the administrator does.
  CommClient client(::Connection::newClient(IString(db_.c_str())));
  ASSERT_EQ(client.connect(), 0);
  auto exchange = [&](CommPacket* p) {
    EXPECT_EQ(client.send(p), 0);
    std::unique_ptr<CommPacket> r(client.receive());
    if (!r) return std::string("no reply");
    const long rc = r->next32();
    return rc == 0 ? std::string() : std::to_string(rc) + " " + r->nextString().str();
  };
  auto* connect = new CommPacket(CONNECT, kCommBlockSize);
  connect->add(1L);
  ASSERT_EQ(exchange(connect), "");
  auto* create = new CommPacket(ZVCREATECATALOG, kCommBlockSize);
  create->add(IString(table.c_str()));
  create->add(IString("PIC"));
  create->add(0L);
  const std::string created = exchange(create);
  EXPECT_NE(created.find("row-level security"), std::string::npos) << created;

  // The policy never ran; nothing of the other user's changed.
  EXPECT_EQ(c.scalar("SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM " + s + ".LOOT"), "0");
  for (const std::vector<std::string>& row : media::rows(c, "SELECT WHAT FROM " + s + ".LOOT"))
    ADD_FAILURE() << row[0];
  EXPECT_EQ(secretState(), before);
  EXPECT_EQ(c.scalar("SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM " + secretBase_ +
                     " WHERE CAST(REMARKS AS VARCHAR(100)) = 'changed'"),
            "0");
  ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0);
  callImageProcedure("dbiDisableTableSP", {table.c_str(), dbName.c_str(), s.c_str()});
  rqlaConnectReset(&ca);
}

}  // namespace
}  // namespace kmx::rql::test
