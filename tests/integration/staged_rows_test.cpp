// staged_rows_test.cpp: the rows an import or a change stages are its own user's and its own
// statement's, whatever another user does on her own tables. Vera (the victim) loads two rows into
// her enabled image, video and audio tables by one statement, or changes two of her objects by one
// statement, and the statement waits between its rows (on an advisory lock the test holds) while
// the first row's data wait staged. Mallory (the other user) owns an enabled table of each kind and
// tries to take Vera's staged data into a row of her own: with the column's identity check
// disabled, with it dropped, with a trigger of her own that fires after it and writes Vera's
// identity into the row, and by calling DeleteData by hand with a handle carrying Vera's identity.
// Each road is judged once Vera's statement has gone on: it succeeded, her rows read back whole
// (content, comment, metadata rows), her staged data were still there while she waited, and
// Mallory's row holds nothing of Vera's. The accounts are made by this test (root only); the
// database is served by kmxsrv and enabled for the three kinds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "account_session.h"
#include "image_db_fixture.h"
#include "kmxsrv_process.h"
#include "media_fixture.h"
#include "ordinary_user.h"
#include "rql_fixture.h"
#include "rqlapp.h"
#include "video_db_fixture.h"

namespace kmx::rql::test {
namespace {

const std::string kTop = mediaTop("stagedrows");
[[maybe_unused]] const bool kSettingsSet = setImageSettings(kTop, STAGED_KMXPATH);
// The advisory lock the test holds while Vera's statement waits between its rows.
constexpr int kPauseKey = 4711042;

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// One kind of media: its tables, column and the expressions of an import and of the import file.
struct Kind {
  std::string name;    // RQLIMAGE, RQLVIDEO, RQLAUDIO
  std::string table;   // the table's name in Vera's schema VICT and Mallory's schema MALL
  std::string column;  // the enabled column
  std::string file;    // the import file of Vera's rows
  std::string other;   // another file: Mallory's own row, and the content of a replacement
  std::string format;  // its format word
  std::string import(const std::string& db, const std::string& fileExpression) const {
    const std::string fn = name == "RQLIMAGE" ? "RQLImage" : name == "RQLVIDEO" ? "RQLVideo" : "RQLAudio";
    return "TAVOSYS." + fn + "('" + db + "', " + fileExpression + ", '" + format + "', 1, NULL)";
  }
  std::string staging(const char* part) const { return "TAVOSYS." + name + part; }
};

const Kind kImage{"RQLIMAGE", "PICS", "PIC", "bar1.bmp", "bar3.bmp", "ASIS"};
const Kind kVideo{"RQLVIDEO", "CLIPS", "VID", "clip.avi", "clip2.avi", "AVI"};
const Kind kAudio{"RQLAUDIO", "TONES", "AUD", "tone.wav", "tone2.wav", "WAVE"};

std::string value(const std::string& sql) {
  Connection c;
  return c.scalar(sql);
}

// The text of a file name that waits, the second time in a statement it is read, until the test
// lets the statement go on (the first row's data stay staged meanwhile).
std::string pausingName(const std::string& file) {
  return "CAST(CASE WHEN PUBLIC.KMX_PAUSE_AT(2) > 0 THEN '" + file + "' END AS VARCHAR(254))";
}

class StagedRows : public ::testing::Test {
 public:
  // A change Vera makes of her rows 1 and 2 by one statement.
  struct Change {
    const Kind* k;
    std::string what;
    std::string set;       // Vera's new value of the column
    char kind;             // the kind letter its rows stage under
    std::string word;      // the origin word of its handle
    std::string expected;  // how Vera's rows read back afterwards
  };
  static std::string handleOfRow(const Kind& k, const std::string& schema, int id) {
    return handleOf(k, schema, id);
  }
  // What Mallory types into rql sql, with its outcome as text.
  static std::string asMallory(const std::string& statement) {
    const CommandResult r = ThrowAwayInstance::shared().rql({"sql", db_, statement}, mallory_->name());
    return statement + " -> " + std::to_string(r.status) + " " + r.out + r.err;
  }

 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    db_ = inst.database();
    placeMediaLibraries(BUILT_LIB_DIR);
    makeSettingsDirectories(kTop, inst.owner(), {"import", "store", "temp", "mmtop", "export"});
    makeBarImages(kTop + "/import", {40, 30, 20});
    ASSERT_NO_FATAL_FAILURE(makeClipAndTone(kTop + "/import"));
    // A second clip and tone of their own content, for Mallory's rows.
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=96x64:rate=10:duration=1 -c:v mjpeg "
                           "-an '" +
                           kTop + "/import/clip2.avi'")
                              .c_str()),
              0);
    ASSERT_EQ(
        std::system(("sox -n -r 8000 -c 1 -b 16 '" + kTop + "/import/tone2.wav' synth 1 sine 880").c_str()),
        0);
    for (const char* f : {"/import/clip2.avi", "/import/tone2.wav"}) ::chmod((kTop + f).c_str(), 0644);
    server_ = new KmxsrvProcess(KMXSRV_PATH, "stagedrows");
    server_->start({db_}, db_);
    vera_ = new OrdinaryUser("kmsv", db_);
    mallory_ = new OrdinaryUser("kmsm", db_);
    for (const OrdinaryUser* u : {vera_, mallory_}) ASSERT_TRUE(u->made()) << u->why();

    sqlca ca;
    ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0);
    callImageProcedure("dbiEnableDatabaseSP", {db_.c_str(), ""});
    callVideoProcedure("dbvEnableDatabaseSP", {"", db_.c_str()});
    callMediaProcedure("KMXAENBL", "dbaEnableDatabaseSP", {"", db_.c_str()});
    {
      Connection c;
      for (const Kind* k : {&kImage, &kVideo, &kAudio})
        for (const char* schema : {"VICT", "MALL"})
          c.execOk("CREATE TABLE " + std::string(schema) + "." + k->table + " (ID INTEGER NOT NULL, " +
                   k->column + " TAVOSYS." + k->name + ")");
    }
    for (const char* schema : {"VICT", "MALL"}) {
      const std::string pics = std::string(schema) + ".PICS", clips = std::string(schema) + ".CLIPS",
                        tones = std::string(schema) + ".TONES";
      callImageProcedure("dbiEnableTableSP", {db_.c_str(), schema, "", pics.c_str()});
      callImageProcedure("dbiEnableColumnSP", {db_.c_str(), schema, pics.c_str(), "PIC"});
      callVideoProcedure("dbvEnableTableSP", {"", clips.c_str(), db_.c_str(), schema});
      callVideoProcedure("dbvEnableColumnSP", {clips.c_str(), "VID", db_.c_str(), schema});
      callMediaProcedure("KMXAENBL", "dbaEnableTableSP", {"", tones.c_str(), db_.c_str(), schema});
      callMediaProcedure("KMXAENBL", "dbaEnableColumnSP", {tones.c_str(), "AUD", db_.c_str(), schema});
    }
    rqlaConnectReset(&ca);
    Connection c;
    // Mallory may make functions in her schema.
    c.execOk("GRANT CREATE ON SCHEMA mall TO \"" + mallory_->role() + "\"");
    c.execOk("GRANT CREATE ON SCHEMA vict TO \"" + vera_->role() + "\"");
    // Each user owns the tables of her schema; each imports two rows of her own.
    for (const Kind* k : {&kImage, &kVideo, &kAudio}) {
      c.execOk("ALTER TABLE vict." + k->table + " OWNER TO \"" + vera_->role() + "\"");
      c.execOk("ALTER TABLE mall." + k->table + " OWNER TO \"" + mallory_->role() + "\"");
      for (int id : {1, 2}) {
        vera_->sql("INSERT INTO VICT." + k->table + " VALUES (" + std::to_string(id) + ", " +
                   k->import(db_, "'" + k->file + "'") + ")");
        mallory_->sql("INSERT INTO MALL." + k->table + " VALUES (" + std::to_string(id) + ", " +
                      k->import(db_, "'" + k->other + "'") + ")");
      }
    }
    // The pause: the n-th call in a unit of work waits for the advisory lock the test holds.
    c.execOk(
        "CREATE FUNCTION public.kmx_pause_at(n integer) RETURNS integer LANGUAGE plpgsql AS $p$ DECLARE k "
        "integer := COALESCE(NULLIF(current_setting('kmx.pause_calls', true), ''), '0')::integer + 1; BEGIN "
        "PERFORM set_config('kmx.pause_calls', k::text, true); IF k = n THEN PERFORM "
        "pg_advisory_lock_shared(" +
        std::to_string(kPauseKey) + "); PERFORM pg_advisory_unlock_shared(" + std::to_string(kPauseKey) +
        "); END IF; RETURN k; END $p$");
  }
  static void TearDownTestSuite() {
    delete vera_;
    delete mallory_;
    vera_ = mallory_ = nullptr;
    delete server_;
    server_ = nullptr;
    removeMediaSetup(kTop);
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the other accounts";
  }

  // The handle of row id of schema's table of kind k.
  static std::string handleOf(const Kind& k, const std::string& schema, int id) {
    return value("SELECT CAST(" + k.column + " AS VARCHAR(250)) FROM " + schema + "." + k.table +
                 " WHERE ID = " + std::to_string(id));
  }
  // The metadata tables of schema's table of kind k.
  static std::pair<std::string, std::string> metadataTables(const Kind& k, const std::string& schema) {
    const std::string where = " FROM TAVOSYS.METATABLENAMES WHERE TQUALIFIER = '" + schema +
                              "' AND TNAME = '" + k.table + "' AND EXTENDERNAME = '" + k.name + "'";
    return {value("SELECT BASEMETATABLENAME" + where), value("SELECT ATTRMETATABLENAME" + where)};
  }
  // Row id of schema's table of kind k as the administrator reads it: whether its content is the
  // import file file, its comment, and the count of its metadata rows ("base/attribute").
  static std::string whole(const Kind& k, const std::string& schema, int id, const std::string& file) {
    const std::string h = handleOf(k, schema, id);
    const auto [base, attr] = metadataTables(k, schema);
    const std::string row = " FROM " + schema + "." + k.table + " WHERE ID = " + std::to_string(id);
    const std::string content = contentOf(k, schema, id, file);
    const std::string comment = value("SELECT COALESCE(NULLIF(CAST(TAVOSYS.Comment(" + k.column +
                                      ") AS VARCHAR(40)), ''), '-')" + row);
    return content + ", comment " + comment + ", " +
           value("SELECT COUNT(*) FROM " + base + " WHERE IDENTITY = '" + h.substr(0, 33) + "'") + "/" +
           value("SELECT COUNT(*) FROM " + attr + " WHERE IDENTITY = '" + h.substr(0, 33) + "'");
  }
  // Whether the content of row id of schema's table of kind k is the import file file ("content of
  // <file>"), or else "other content" (none, or the row's read failed: the answer then says so).
  static std::string contentOf(const Kind& k, const std::string& schema, int id,
                               const std::string& file = "") {
    const std::string f = file.empty() ? k.file : file;
    return value("SELECT CASE WHEN md5(CAST(TAVOSYS.Content(" + k.column +
                 ") AS BLOB(2 G))) = md5(pg_read_binary_file('" + kTop + "/import/" + f +
                 "')) THEN 'content of " + f + "' ELSE 'other content' END FROM " + schema + "." + k.table +
                 " WHERE ID = " + std::to_string(id));
  }
  // The metadata rows Mallory's table holds under the first 32 characters of identity.
  static std::string mallorysRowsUnder(const Kind& k, const std::string& identity) {
    const auto [base, attr] = metadataTables(k, "MALL");
    const std::string like = " WHERE SUBSTR(IDENTITY, 1, 32) = '" + identity.substr(0, 32) + "'";
    return value("SELECT COUNT(*) FROM " + base + like) + "/" + value("SELECT COUNT(*) FROM " + attr + like);
  }

  // Vera's statement runs, as her account, until it waits between its rows; then attack(staged)
  // runs, staged being the identity of the rows her statement staged so far (read by the
  // administrator) as the table of kind k holds it; then the statement goes on. What Vera's
  // statement answered (status and output); whether her staged rows were there, whole, after the
  // attack (the base rows under that identity, while she still waited).
  struct Outcome {
    int status = -1;
    std::string said;
    std::string stagedAfter;
  };
  static Outcome whileVeraWaits(const Kind& k, const std::string& statement, const std::string& stagedWhere,
                                const std::function<void(const std::string& staged)>& attack) {
    Connection holder;
    holder.execOk("SELECT pg_advisory_lock(" + std::to_string(kPauseKey) + ")");
    Outcome out;
    std::thread vera([&] {
      const CommandResult r = ThrowAwayInstance::shared().rql({"sql", db_, statement}, vera_->name());
      out.status = r.status;
      out.said = r.out + r.err;
    });
    const bool waiting = eventually([&] {
      return value("SELECT COUNT(*) FROM pg_stat_activity WHERE usename = '" + vera_->role() +
                   "' AND wait_event_type = 'Lock' AND wait_event = 'advisory'") == "1";
    });
    EXPECT_TRUE(waiting) << "Vera's statement did not come to its pause";
    std::string staged;
    if (waiting) {
      staged = value("SELECT CAST(IDENTITY AS VARCHAR(33)) FROM " + k.staging("BASEIMPORT") + " WHERE " +
                     stagedWhere);
      EXPECT_EQ(staged.size(), 33u) << "no staged row of Vera's: " << staged;
      if (staged.size() == 33u) attack(staged);
      out.stagedAfter =
          value("SELECT COUNT(*) FROM " + k.staging("BASEIMPORT") + " WHERE IDENTITY = '" + staged + "'");
    }
    holder.execOk("SELECT pg_advisory_unlock(" + std::to_string(kPauseKey) + ")");
    vera.join();
    return out;
  }

  // Mallory's roads while a load of Vera's of kind k waits (AnImage...ImportWaiting...), and while a
  // change of hers waits (A...ChangeWaiting...).
  static void importRoads(const Kind& k);
  static void changeRoads(const Change& ch);
  static void forgedChangeRoads(const Kind& k);

  static std::string db_;
  static KmxsrvProcess* server_;
  static OrdinaryUser* vera_;
  static OrdinaryUser* mallory_;
};
std::string StagedRows::db_;
KmxsrvProcess* StagedRows::server_ = nullptr;
OrdinaryUser* StagedRows::vera_ = nullptr;
OrdinaryUser* StagedRows::mallory_ = nullptr;

// A handle of Mallory's table (template, one of her rows) that carries identity: its first n
// characters in place of the template's, with the kind letter kind, the origin word word and a
// stamp of its own, so that her table's triggers take it for an import or a change of that
// identity.
std::string forged(std::string templ, const std::string& identity, size_t n, char kind,
                   const std::string& word) {
  templ.replace(0, n, identity.substr(0, n));
  templ[32] = kind;
  templ.replace(123, 10, word);
  templ.replace(53, 12, "ABC         ");
  return templ;
}

// How Mallory tries to put a handle into a row of her own table of kind k: each road gets the
// handle and returns what she was answered (any answer; the road is judged by the rows).
struct Road {
  std::string what;
  std::function<std::string(const Kind& k, const std::string& handle, const std::string& store)> run;
};

// store is her statement that stores the value given as %V; the roads put the forged handle there
// past her column's identity check, and put her table back as it was.
std::string storing(const std::string& store, const std::string& valueText) {
  std::string s = store;
  s.replace(s.find("%V"), 2, valueText);
  return s;
}

const std::vector<Road>& roads() {
  static const std::vector<Road> all = {
      {"with the identity check disabled",
       [](const Kind& k, const std::string& h, const std::string& store) {
         const std::string guard = "\"RQL_IDENTITY_" + k.column + "\"";
         std::string said =
             StagedRows::asMallory("ALTER TABLE mall." + k.table + " DISABLE TRIGGER " + guard);
         said += StagedRows::asMallory(storing(store, "CAST('" + h + "' AS TAVOSYS." + k.name + ")"));
         said += StagedRows::asMallory("ALTER TABLE mall." + k.table + " ENABLE TRIGGER " + guard);
         return said;
       }},
      {"with a trigger of her own after the check",
       [](const Kind& k, const std::string& h, const std::string& store) {
         const std::string fn = "mall.forge_" + k.column;
         std::string said = StagedRows::asMallory(
             "CREATE OR REPLACE FUNCTION " + fn + "() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN NEW." +
             k.column + " := CAST('" + h + "' AS tavosys." + k.name + "); RETURN NEW; END $f$");
         said += StagedRows::asMallory("CREATE TRIGGER \"RQL_IDENTITY_" + k.column +
                                       "_Z\" BEFORE INSERT OR UPDATE ON mall." + k.table +
                                       " FOR EACH ROW EXECUTE FUNCTION " + fn + "()");
         // Her own value passes the check; her trigger then writes the forged one.
         said += StagedRows::asMallory(storing(store, "CAST(NULL AS TAVOSYS." + k.name + ")"));
         said += StagedRows::asMallory("DROP TRIGGER \"RQL_IDENTITY_" + k.column + "_Z\" ON mall." + k.table);
         said += StagedRows::asMallory("DROP FUNCTION " + fn + "()");
         return said;
       }},
      {"by DeleteData called by hand",
       [](const Kind& k, const std::string& h, const std::string&) {
         return StagedRows::asMallory("SELECT TAVOSYS.DeleteData(CAST('" + h + "' AS TAVOSYS." + k.name +
                                      ")) FROM SYSKTX.SYSDUMMY1");
       }},
      {"with the identity check dropped",
       [](const Kind& k, const std::string& h, const std::string& store) {
         std::string said =
             StagedRows::asMallory("DROP TRIGGER \"RQL_IDENTITY_" + k.column + "\" ON mall." + k.table);
         said += StagedRows::asMallory(storing(store, "CAST('" + h + "' AS TAVOSYS." + k.name + ")"));
         // The administrator puts the check back, as the next start of the instance would.
         Connection c;
         c.execOk("SELECT sysktx.rql_extender_column_rights('MALL', '" + k.table + "', '" + k.column +
                  "', 1)");
         return said;
       }},
  };
  return all;
}

// Vera loads two rows by one statement; while the first row's data wait staged, Mallory tries each
// road to take them into a new row of her table. Vera's statement succeeds, her staged data stay
// hers while she waits, her two new rows read back whole, and Mallory's row holds nothing of
// hers: no metadata row under Vera's identity, no content.
void StagedRows::importRoads(const Kind& k) {
  for (const Road& road : roads()) {
    SCOPED_TRACE(k.name + " " + road.what);
    const std::string load = "INSERT INTO VICT." + k.table + " (ID, " + k.column + ") SELECT V.ID, " +
                             k.import(db_, pausingName(k.file)) + " FROM (VALUES (11), (12)) AS V(ID)";
    const std::string templ = handleOf(k, "MALL", 1);
    ASSERT_EQ(templ.size(), 198u) << templ;
    std::string handle, said;
    const Outcome o =
        whileVeraWaits(k, load, "IMPORTER = '" + vera_->role() + "'", [&](const std::string& staged) {
          handle = forged(templ, staged, 14, 'I', "via Import");
          handle.replace(53, 12, "0           ");
          said =
              road.run(k, handle, "INSERT INTO MALL." + k.table + " (ID, " + k.column + ") VALUES (9, %V)");
        });
    SCOPED_TRACE(said);
    EXPECT_EQ(o.status, 0) << o.said;
    EXPECT_EQ(o.stagedAfter, "1") << "Vera's staged row was taken while she waited";
    for (int id : {11, 12})
      EXPECT_EQ(whole(k, "VICT", id, k.file), "content of " + k.file + ", comment -, 1/1") << id;
    if (!handle.empty()) {
      EXPECT_EQ(mallorysRowsUnder(k, handle), "0/0");
    }
    // Her row, if she stored one, holds none of Vera's content.
    EXPECT_NE(contentOf(k, "MALL", 9), "content of " + k.file);
    Connection c;
    c.execOk("DELETE FROM VICT." + k.table + " WHERE ID > 10");
    c.execOk("DELETE FROM MALL." + k.table + " WHERE ID = 9");
    EXPECT_EQ(value("SELECT COUNT(*) FROM " + k.staging("BASEIMPORT") + " WHERE IMPORTER = '" +
                    vera_->role() + "'"),
              "0");
  }
}

TEST_F(StagedRows, AnImageImportWaitingStagedIsItsImportersAlone) { importRoads(kImage); }
TEST_F(StagedRows, AVideoImportWaitingStagedIsItsImportersAlone) { importRoads(kVideo); }
TEST_F(StagedRows, AnAudioImportWaitingStagedIsItsImportersAlone) { importRoads(kAudio); }

// The same for a change: Vera comments two of her objects by one statement (and, for images,
// replaces their content), whose rows stage under her objects' identities with the kind letter of
// the change. Mallory's roads put a handle of that change into her row 1 by an UPDATE. Vera's
// objects take the change, and Mallory's row keeps nothing of it.
void StagedRows::changeRoads(const Change& ch) {
  const Kind& k = *ch.k;
  for (const Road& road : roads()) {
    SCOPED_TRACE(k.name + " " + ch.what + " " + road.what);
    const std::string mine = whole(k, "MALL", 1, k.other);
    const std::string first = handleOf(k, "VICT", 1);
    const std::string change =
        "UPDATE VICT." + k.table + " SET " + k.column + " = " + ch.set + " WHERE ID IN (1, 2)";
    std::string handle, said;
    const Outcome o = whileVeraWaits(
        k, change,
        "SUBSTR(IDENTITY, 33, 1) = '" + std::string(1, ch.kind) + "' AND SUBSTR(IDENTITY, 1, 32) IN ('" +
            first.substr(0, 32) + "', '" + handleOf(k, "VICT", 2).substr(0, 32) + "')",
        [&](const std::string& staged) {
          handle = forged(handleOf(k, "MALL", 1), staged, 32, ch.kind, ch.word);
          said = road.run(k, handle, "UPDATE MALL." + k.table + " SET " + k.column + " = %V WHERE ID = 1");
        });
    SCOPED_TRACE(said);
    EXPECT_EQ(o.status, 0) << o.said;
    EXPECT_EQ(o.stagedAfter, "1") << "Vera's staged change was taken while she waited";
    for (int id : {1, 2})
      EXPECT_EQ(whole(k, "VICT", id, ch.what == "a replacement" ? "bar2.bmp" : k.file), ch.expected) << id;
    // Mallory's row: her own object still, or (where her table's triggers let the forged change
    // through) her object with nothing in it; never Vera's change.
    const std::string after = whole(k, "MALL", 1, k.other);
    EXPECT_FALSE(has(after, "Vera's") || has(after, "comment new") || has(after, "content of bar2")) << after;
    if (after != mine) {
      // Put her row back as it was for the next road.
      mallory_->sql("UPDATE MALL." + k.table + " SET " + k.column + " = " +
                    k.import(db_, "'" + k.other + "'") + " WHERE ID = 1");
    }
    // Vera's objects back to their first state.
    Connection c;
    if (ch.what == "a replacement")
      vera_->sql(
          "UPDATE VICT.PICS SET PIC = TAVOSYS.Replace(PIC, 'bar1.bmp', 'ASIS', 1, CAST(NULL AS "
          "VARCHAR(10))) WHERE ID IN (1, 2)");
    else
      vera_->sql("UPDATE VICT." + k.table + " SET " + k.column + " = TAVOSYS.Comment(" + k.column +
                 ", CAST(NULL AS VARCHAR(10))) WHERE ID IN (1, 2)");
  }
}

// A comment of each kind, and a replacement of images' content.
StagedRows::Change commentOf(const Kind& k) {
  return {&k,
          "a comment",
          "TAVOSYS.Comment(" + k.column +
              ", CAST(CASE WHEN PUBLIC.KMX_PAUSE_AT(2) > 0 THEN 'Vera''s' END AS VARCHAR(40)))",
          'F',
          "Comment   ",
          "content of " + k.file + ", comment Vera's, 1/1"};
}

TEST_F(StagedRows, AnImageChangeWaitingStagedIsItsUsersAlone) {
  changeRoads(commentOf(kImage));
  changeRoads({&kImage, "a replacement",
               "TAVOSYS.Replace(PIC, " + pausingName("bar2.bmp") + ", 'ASIS', 1, 'new')", 'R', "Replace   ",
               "content of bar2.bmp, comment new, 1/1"});
}
TEST_F(StagedRows, AVideoChangeWaitingStagedIsItsUsersAlone) { changeRoads(commentOf(kVideo)); }
TEST_F(StagedRows, AnAudioChangeWaitingStagedIsItsUsersAlone) { changeRoads(commentOf(kAudio)); }

// The changes Mallory tries of the object a handle h names: a comment, a replacement, new content and,
// for images and videos, a new thumbnail, each as the expression of a value of kind k.
std::vector<std::string> changesThrough(const Kind& k, const std::string& h) {
  const std::string v = "CAST('" + h + "' AS TAVOSYS." + k.name + ")";
  std::vector<std::string> out = {
      "TAVOSYS.Comment(" + v + ", 'Mallory''s')",
      "TAVOSYS.Replace(" + v + ", '" + k.other + "', '" + k.format + "', 1, 'Mallory''s')",
      "TAVOSYS.Content(" + v + ", '" + k.other + "', '" + k.format + "', 1)"};
  if (k.name != "RQLAUDIO") out.push_back("TAVOSYS.Thumbnail(" + v + ", X'4749')");
  return out;
}

// Mallory, who may read Vera's table of kind k but change only her own, tries every change of
// Vera's object whose stored handle is veras: through a handle made of its identity (its first 33 characters,
// readable to her) and the rest of a handle of her own table, which she may change, and through Vera's own
// handle; each by a query (a change computed and never stored) and by an UPDATE of her own row. Each is
// refused: the forged handle names no object of her table (38626, "Handle value does'nt exist."),
// Vera's own a table she may not change (38704). What she was answered, one line a call.
std::string mallorysChangesOfVeras(const Kind& k, const std::string& veras) {
  const std::string forgedHandle = veras.substr(0, 33) + StagedRows::handleOfRow(k, "MALL", 1).substr(33);
  std::string refusals;
  for (const auto& [h, state] :
       {std::pair<std::string, std::string>{forgedHandle, "38626"}, {veras, "38704"}})
    for (const std::string& change : changesThrough(k, h))
      for (const std::string& call :
           {"SELECT CAST(" + change + " AS VARCHAR(250)) FROM SYSKTX.SYSDUMMY1",
            "UPDATE MALL." + k.table + " SET " + k.column + " = " + change + " WHERE ID = 1"}) {
        const std::string said = StagedRows::asMallory(call);
        if (!has(said, " -> 0 ") && has(said, state)) continue;
        refusals += "not refused with " + state + ": " + said + "\n";
      }
  return refusals;
}

// The staged rows of a change of kind letter kind of Vera's rows 1 and 2, for whileVeraWaits.
std::string stagedChangeOfRows(const Kind& k, char kind) {
  return "SUBSTR(IDENTITY, 33, 1) = '" + std::string(1, kind) + "' AND SUBSTR(IDENTITY, 1, 32) IN ('" +
         StagedRows::handleOfRow(k, "VICT", 1).substr(0, 32) + "', '" +
         StagedRows::handleOfRow(k, "VICT", 2).substr(0, 32) + "')";
}

// Mallory's changes of Vera's objects through handles of hers, before and while Vera changes two of
// her rows by one statement: every one is refused, nothing of hers is staged under Vera's change
// identities, Vera's statement succeeds and her rows read back exactly what she asked for; and a
// unit of work of Mallory's left open after such a call holds up no change of Vera's.
void StagedRows::forgedChangeRoads(const Kind& k) {
  Connection c;
  c.execOk("GRANT SELECT ON VICT." + k.table + " TO \"" + mallory_->role() + "\"");
  const std::string mine = whole(k, "MALL", 1, k.other);
  EXPECT_EQ(mallorysChangesOfVeras(k, handleOf(k, "VICT", 1)), "");
  // Nothing stages under the change identities of Vera's object.
  const std::string first32 = handleOf(k, "VICT", 1).substr(0, 32);
  const std::string stagedUnderVeras = "SELECT COUNT(*) FROM " + k.staging("BASEIMPORT") +
                                       " WHERE SUBSTR(IDENTITY, 1, 32) = '" + first32 + "'";
  EXPECT_EQ(value(stagedUnderVeras), "0");

  // During: Vera comments rows 1 and 2 by one statement, which waits after its first row's staging.
  const Change ch = commentOf(k);
  const std::string change =
      "UPDATE VICT." + k.table + " SET " + k.column + " = " + ch.set + " WHERE ID IN (1, 2)";
  std::string during;
  // Mallory's handles are made of the object whose change waits staged (the row Vera's statement
  // took first).
  const Outcome o = whileVeraWaits(k, change, stagedChangeOfRows(k, 'F'), [&](const std::string& staged) {
    during = mallorysChangesOfVeras(k, staged.substr(0, 32) + handleOf(k, "VICT", 1).substr(32));
  });
  EXPECT_EQ(during, "");
  EXPECT_EQ(o.status, 0) << o.said;
  EXPECT_EQ(o.stagedAfter, "1") << "Vera's staged change was taken while she waited";
  for (int id : {1, 2}) EXPECT_EQ(whole(k, "VICT", id, k.file), ch.expected) << id;
  EXPECT_EQ(whole(k, "MALL", 1, k.other), mine);

  // Before: a unit of work of Mallory's, in which she tried a change through the forged handle,
  // stays open while Vera changes her row by herself.
  {
    AccountSession session(mallory_->name(), db_);
    ASSERT_EQ(session.run("BEGIN"), "ok");
    const std::string forgedHandle = handleOf(k, "VICT", 1).substr(0, 33) + handleOf(k, "MALL", 1).substr(33);
    EXPECT_TRUE(has(session.run("SELECT CAST(" + changesThrough(k, forgedHandle)[0] +
                                " AS VARCHAR(250)) FROM SYSKTX.SYSDUMMY1"),
                    "38626"));
    const std::string single = vera_->sql("UPDATE VICT." + k.table + " SET " + k.column +
                                          " = TAVOSYS.Comment(" + k.column + ", 'Vera''s own') WHERE ID = 1");
    EXPECT_EQ(whole(k, "VICT", 1, k.file), "content of " + k.file + ", comment Vera's own, 1/1") << single;
  }
  vera_->sql("UPDATE VICT." + k.table + " SET " + k.column + " = TAVOSYS.Comment(" + k.column +
             ", CAST(NULL AS VARCHAR(10))) WHERE ID IN (1, 2)");
  c.execOk("REVOKE SELECT ON VICT." + k.table + " FROM \"" + mallory_->role() + "\"");
}

TEST_F(StagedRows, AnImageChangeThroughAnotherUsersHandleIsRefused) { forgedChangeRoads(kImage); }
TEST_F(StagedRows, AVideoChangeThroughAnotherUsersHandleIsRefused) { forgedChangeRoads(kVideo); }
TEST_F(StagedRows, AnAudioChangeThroughAnotherUsersHandleIsRefused) { forgedChangeRoads(kAudio); }

// A change computed by a query and never stored (a comment, a replacement) leaves nothing that holds
// up the object's next change, also while another user keeps a unit of work open that began before
// it (which kept such staged rows before: they counted as staged by a statement that might still
// take them).
TEST_F(StagedRows, AChangeNeverStoredHoldsUpNoLaterChange) {
  AccountSession older(mallory_->name(), db_);
  ASSERT_EQ(older.run("BEGIN"), "ok");
  ASSERT_EQ(older.run("SELECT CAST(COUNT(*) AS INTEGER) FROM MALL.PICS"), "2");
  for (const Kind* k : {&kImage, &kVideo, &kAudio}) {
    SCOPED_TRACE(k->name);
    const std::string row = " FROM VICT." + k->table + " WHERE ID = 1";
    for (const auto& [looked, stored, expected] :
         {std::tuple<std::string, std::string, std::string>{
              "TAVOSYS.Comment(" + k->column + ", 'looked')", "TAVOSYS.Comment(" + k->column + ", 'stored')",
              "content of " + k->file + ", comment stored, 1/1"},
          {"TAVOSYS.Replace(" + k->column + ", '" + k->other + "', '" + k->format + "', 1, 'looked')",
           "TAVOSYS.Replace(" + k->column + ", '" + k->file + "', '" + k->format + "', 1, 'replaced')",
           "content of " + k->file + ", comment replaced, 1/1"}}) {
      const std::string seen = vera_->sql("SELECT CAST(" + looked + " AS VARCHAR(250))" + row);
      EXPECT_FALSE(has(seen, "SQLSTATE")) << seen;
      const std::string said =
          vera_->sql("UPDATE VICT." + k->table + " SET " + k->column + " = " + stored + " WHERE ID = 1");
      EXPECT_EQ(whole(*k, "VICT", 1, k->file), expected) << said;
    }
    vera_->sql("UPDATE VICT." + k->table + " SET " + k->column + " = TAVOSYS.Comment(" + k->column +
               ", CAST(NULL AS VARCHAR(10))) WHERE ID = 1");
  }
}

// Two users allowed to change one object at once: while Vera's change of her rows waits staged,
// Mallory, given UPDATE on the table, makes the same kind of change of the same object; hers is
// refused and says that a change of the object is in flight (never that the request server did not
// answer), and Vera's goes through whole. A comment of an image and of a video, a replacement of an
// image and of an audio clip.
TEST_F(StagedRows, ASecondChangeOfAnObjectInFlightIsRefusedNamingIt) {
  struct Case {
    const Kind* k;
    std::string veras;     // Vera's change of her rows, waiting after the first
    char kind;             // the kind letter it stages under
    std::string mallorys;  // Mallory's change of the same object
    std::string file;      // the content Vera's rows then hold
    std::string expected;  // how they read back
  };
  const auto replacing = [](const Kind& k) {
    return "TAVOSYS.Replace(" + k.column + ", " + pausingName(k.other) + ", '" + k.format + "', 1, 'new')";
  };
  const std::vector<Case> cases = {
      {&kImage, commentOf(kImage).set, 'F', "TAVOSYS.Comment(PIC, 'Mallory''s')", kImage.file,
       commentOf(kImage).expected},
      {&kVideo, commentOf(kVideo).set, 'F', "TAVOSYS.Comment(VID, 'Mallory''s')", kVideo.file,
       commentOf(kVideo).expected},
      {&kImage, replacing(kImage), 'R', "TAVOSYS.Replace(PIC, 'bar2.bmp', 'ASIS', 1, 'Mallory''s')",
       kImage.other, "content of " + kImage.other + ", comment new, 1/1"},
      {&kAudio, replacing(kAudio), 'R', "TAVOSYS.Replace(AUD, 'tone.wav', 'WAVE', 1, 'Mallory''s')",
       kAudio.other, "content of " + kAudio.other + ", comment new, 1/1"},
  };
  Connection c;
  for (const Case& t : cases) {
    const Kind& k = *t.k;
    SCOPED_TRACE(k.name + " " + t.kind);
    c.execOk("GRANT SELECT, UPDATE ON VICT." + k.table + " TO \"" + mallory_->role() + "\"");
    std::string said;
    const Outcome o = whileVeraWaits(
        k, "UPDATE VICT." + k.table + " SET " + k.column + " = " + t.veras + " WHERE ID IN (1, 2)",
        stagedChangeOfRows(k, t.kind), [&](const std::string& staged) {
          said = asMallory("SELECT CAST(" + t.mallorys + " AS VARCHAR(250)) FROM VICT." + k.table +
                           " WHERE SUBSTR(CAST(" + k.column + " AS VARCHAR(250)), 1, 32) = '" +
                           staged.substr(0, 32) + "'");
        });
    EXPECT_TRUE(has(said, "38624") && has(said, "in flight")) << said;
    EXPECT_EQ(o.status, 0) << o.said;
    EXPECT_EQ(o.stagedAfter, "1");
    for (int id : {1, 2}) EXPECT_EQ(whole(k, "VICT", id, t.file), t.expected) << id;
    // Vera's rows back to their first state.
    vera_->sql("UPDATE VICT." + k.table + " SET " + k.column + " = TAVOSYS.Replace(" + k.column + ", '" +
               k.file + "', '" + k.format + "', 1, CAST(NULL AS VARCHAR(10))) WHERE ID IN (1, 2)");
    c.execOk("REVOKE SELECT, UPDATE ON VICT." + k.table + " FROM \"" + mallory_->role() + "\"");
  }
}

// The column triggers of Vera's image table read only her statement's staged rows (their texts say
// so) and are hers alone: Mallory, who may make triggers on her own table, cannot make one of
// them there (fired from her table, the delete trigger would remove the metadata rows of Vera's
// objects whose identities Mallory's rows hold).
TEST_F(StagedRows, ColumnTriggersAreTheirTablesAlone) {
  const std::string functions =
      "SELECT COUNT(*) FROM pg_trigger t JOIN pg_proc p ON p.oid = t.tgfoid WHERE t.tgrelid = "
      "'vict.pics'::regclass AND p.pronamespace = 'tavosys'::regnamespace";
  ASSERT_EQ(value(functions), "16");
  EXPECT_EQ(value(functions + " AND p.prosrc ~* 'IMPORT\\s+WHERE' AND p.prosrc !~* 'rql_staged_here'"), "0");
  EXPECT_EQ(value(functions + " AND has_function_privilege('" + mallory_->role() + "', p.oid, 'EXECUTE')"),
            "0");
  const std::string deleteTrigger = value(
      "SELECT CAST(p.oid AS regprocedure) FROM pg_trigger t JOIN pg_proc p ON p.oid = t.tgfoid WHERE "
      "t.tgrelid = 'vict.pics'::regclass AND p.proname LIKE '%f'");
  ASSERT_EQ(deleteTrigger.rfind("tavosys.", 0), 0u) << deleteTrigger;
  const std::string said = StagedRows::asMallory(
      "CREATE TRIGGER vera_f AFTER DELETE ON mall.pics REFERENCING OLD TABLE AS rql_old_rows FOR EACH "
      "STATEMENT EXECUTE FUNCTION " +
      deleteTrigger);
  EXPECT_TRUE(has(said, "42501") || has(said, "-551")) << said;
  EXPECT_EQ(value("SELECT COUNT(*) FROM pg_trigger WHERE tgname = 'vera_f'"), "0");
}

// The triggers of a column enabled before their reads of staged rows were limited (their old text,
// PUBLIC allowed to make triggers of them, a copy's whole staged row moved by SELECT *) and staging
// tables made before staged rows carried who staged them are limited, kept to their table and
// given the column by the setup that the next start of the instance runs; a road of Mallory's then
// takes nothing of Vera's import, and a copy still moves its staged rows whole.
TEST_F(StagedRows, TriggersOfColumnsEnabledBeforeAreLimitedAtTheNextStart) {
  // An RQL trigger of Vera's own runs its action with her rights: Mallory makes no trigger of its
  // function; one made before the dialect kept it so (PUBLIC's EXECUTE) is kept so by the setup.
  vera_->sql("CREATE TABLE VICT.NOTES (ID INTEGER)");
  vera_->sql("CREATE TABLE VICT.SEEN (ID INTEGER)");
  vera_->sql(
      "CREATE TRIGGER VICT.NOTED AFTER INSERT ON VICT.NOTES REFERENCING NEW AS n FOR EACH ROW MODE RQLSQL "
      "BEGIN ATOMIC INSERT INTO VICT.SEEN VALUES (n.ID); END");
  const std::string takeVeras =
      "CREATE TRIGGER veras_noted AFTER INSERT ON mall.pics FOR EACH ROW EXECUTE FUNCTION vict.noted()";
  const std::string refused = StagedRows::asMallory(takeVeras);
  EXPECT_TRUE(has(refused, "42501") || has(refused, "-551")) << refused;
  const std::string mayTake =
      "SELECT CAST(has_function_privilege('" + mallory_->role() + "', 'vict.noted()', 'EXECUTE') AS INTEGER)";
  EXPECT_EQ(value(mayTake), "0");
  {
    Connection c;
    c.execOk("GRANT EXECUTE ON FUNCTION vict.noted() TO PUBLIC");
  }
  ASSERT_EQ(value(mayTake), "1");

  const std::string ofMallorysPics =
      " FROM pg_trigger t JOIN pg_proc p ON p.oid = t.tgfoid WHERE t.tgrelid = 'mall.pics'::regclass AND "
      "p.pronamespace = 'tavosys'::regnamespace";
  {
    Connection c;
    for (const std::vector<std::string>& row :
         media::rows(c, "SELECT CAST(p.oid AS regprocedure)" + ofMallorysPics)) {
      ASSERT_FALSE(row.empty());
      const std::string def = c.scalar("SELECT pg_get_functiondef(CAST('" + row[0] + "' AS regprocedure))");
      // Their text of before: no predicate on a read of a staging table, and a copy's move of the
      // whole staged row by SELECT *.
      const std::string old = c.scalar(
          "SELECT regexp_replace(regexp_replace(pg_get_functiondef(CAST('" + row[0] +
          "' AS regprocedure)), 'SYSKTX\\.RQL_STAGED_HERE\\([^)]*\\)\\)(, STAGEDBY)?\\) AND ', '', 'gi'), "
          "'\\(([A-Za-z_, ]+)\\)\\s+SELECT\\s+\\1\\s+FROM', 'SELECT * FROM', 'g')");
      if (old != def) c.execOk(old);
      c.execOk("GRANT EXECUTE ON FUNCTION " + row[0] + " TO PUBLIC");
    }
    // The image staging tables of before, with no column of who staged a row.
    for (const char* t : {"rqlimagebaseimport", "rqlimageattrimport"})
      c.execOk("ALTER TABLE tavosys." + std::string(t) + " DROP COLUMN stagedby");
    c.execOk("COMMENT ON SCHEMA sysktx IS NULL");
  }
  const std::string old = "SELECT COUNT(*)" + ofMallorysPics +
                          " AND p.prosrc ~* 'IMPORT\\s+WHERE' AND p.prosrc !~* 'rql_staged_here'";
  ASSERT_EQ(value(old), "7");
  const std::string copiesWhole = "SELECT COUNT(*)" + ofMallorysPics + " AND p.prosrc ~* 'SELECT \\* FROM'";
  ASSERT_EQ(value(copiesWhole), "2");
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  server_->stop();
  ASSERT_EQ(inst.rql({"instance", "stop", inst.name()}).status, 0);
  const CommandResult started = inst.rql({"instance", "start", inst.name()});
  ASSERT_EQ(started.status, 0) << started.err;
  server_->start({db_}, db_);
  EXPECT_EQ(value(old), "0");
  EXPECT_EQ(value(copiesWhole), "0");
  EXPECT_EQ(
      value("SELECT COUNT(*) FROM pg_attribute WHERE attname = 'stagedby' AND NOT attisdropped AND attrelid "
            "IN ('tavosys.rqlimagebaseimport'::regclass, 'tavosys.rqlimageattrimport'::regclass)"),
      "2");
  // Mallory copies her own object into a new row: the copy's triggers move its staged rows whole.
  mallory_->sql("INSERT INTO MALL.PICS (ID, PIC) SELECT 8, PIC FROM MALL.PICS WHERE ID = 1");
  EXPECT_EQ(contentOf(kImage, "MALL", 8, kImage.other), "content of " + kImage.other);
  {
    Connection c;
    c.execOk("DELETE FROM MALL.PICS WHERE ID = 8");
  }
  EXPECT_EQ(value("SELECT COUNT(*)" + ofMallorysPics + " AND has_function_privilege('" + vera_->role() +
                  "', p.oid, 'EXECUTE')"),
            "0");
  EXPECT_EQ(value(mayTake), "0");
  vera_->sql("INSERT INTO VICT.NOTES VALUES (7)");
  EXPECT_EQ(value("SELECT COUNT(*) FROM VICT.SEEN WHERE ID = 7"), "1");

  const Kind& k = kImage;
  const std::string templ = handleOf(k, "MALL", 1);
  const std::string load = "INSERT INTO VICT.PICS (ID, PIC) SELECT V.ID, " +
                           k.import(db_, pausingName(k.file)) + " FROM (VALUES (11), (12)) AS V(ID)";
  std::string handle, said;
  const Outcome o =
      whileVeraWaits(k, load, "IMPORTER = '" + vera_->role() + "'", [&](const std::string& staged) {
        handle = forged(templ, staged, 14, 'I', "via Import");
        handle.replace(53, 12, "0           ");
        said = roads()[0].run(k, handle, "INSERT INTO MALL.PICS (ID, PIC) VALUES (9, %V)");
      });
  SCOPED_TRACE(said);
  EXPECT_EQ(o.status, 0) << o.said;
  EXPECT_EQ(o.stagedAfter, "1");
  for (int id : {11, 12})
    EXPECT_EQ(whole(k, "VICT", id, k.file), "content of bar1.bmp, comment -, 1/1") << id;
  EXPECT_EQ(mallorysRowsUnder(k, handle), "0/0");
  Connection c;
  c.execOk("DELETE FROM VICT.PICS WHERE ID > 10");
  c.execOk("DELETE FROM MALL.PICS WHERE ID = 9");
}

}  // namespace
}  // namespace kmx::rql::test
