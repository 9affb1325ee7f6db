// enabled_table_test.cpp: what a user's table with enabled image, audio and video columns takes
// and what it refuses, on a throw-away instance with kmxsrv serving a database enabled for the
// three kinds. TRUNCATE of such a table is refused (alone, beside another table, reached by
// CASCADE; catalogued or not; also for a column enabled before the refusal existed, once the
// instance has started again), leaving the rows, their metadata rows, the catalog's records and a
// search's answer as they were, while DELETE removes them all. A handle without its trailing
// blanks (as rql sql prints it) is the same handle for every function that reads one. A catalog
// dropped with its table's enablement takes a redistribution's backups of its files with it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "audio_db_fixture.h"
#include "catalog_probe.h"
#include "image_db_fixture.h"
#include "kmxsrv_process.h"
#include "media_fixture.h"
#include "rql_fixture.h"
#include "rqlapp.h"
#include "video_db_fixture.h"

namespace kmx::rql::test {
namespace {

const std::string kTop = mediaTop("enabledtab");
[[maybe_unused]] const bool kSettingsSet =
    setImageSettings(kTop, ENABLED_KMXPATH) && ::setenv("RQLMMEXPORT", (kTop + "/export").c_str(), 1) == 0;
constexpr int kRows = 4;
const char* const kColour = "ZvColorFeatureClass";

// The user tables: enabled ones with their column and kind, and two that are not enabled.
struct Enabled {
  const char* table;
  const char* column;
  const char* kind;
};
const Enabled kEnabled[] = {{"BARS.PICS", "PIC", "RQLIMAGE"},
                            {"BARS.CATS", "PIC", "RQLIMAGE"},
                            {"BARS.KIDS", "PIC", "RQLIMAGE"},
                            {"MOV.CLIPS", "VID", "RQLVIDEO"},
                            {"SND.TONES", "AUD", "RQLAUDIO"}};
const char* const kPlain[] = {"BARS.PLAIN", "BARS.REFD"};

std::string value(const std::string& sql) {
  Connection c;
  return c.scalar(sql);
}

// How many triggers of the database call the function of the layer named function.
std::string triggersCalling(const std::string& function) {
  return value("SELECT COUNT(*) FROM pg_trigger t JOIN pg_proc p ON p.oid = t.tgfoid WHERE p.proname = '" +
               function + "'");
}

class EnabledTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    db_ = inst.database();
    placeMediaLibraries(BUILT_LIB_DIR);
    makeSettingsDirectories(kTop, inst.owner(), {"import", "store", "temp", "mmtop", "export"});
    makeBarImages(kTop + "/import", {40, 30, 20, 10});
    ASSERT_NO_FATAL_FAILURE(makeClipAndTone(kTop + "/import"));
    server_ = new KmxsrvProcess(KMXSRV_PATH, "enabledtab");
    server_->start({"-t", "-f", db_}, db_);

    enableImageTables(db_, {"PICS", "CATS"});
    {
      // BARS.KIDS refers to BARS.REFD, which is not enabled: TRUNCATE of BARS.REFD ... CASCADE
      // reaches it.
      Connection c;
      for (const char* plain : kPlain)
        c.execOk(std::string("CREATE TABLE ") + plain + " (ID INTEGER NOT NULL PRIMARY KEY)");
      c.execOk(
          "CREATE TABLE BARS.KIDS (ID INTEGER NOT NULL, REF INTEGER REFERENCES BARS.REFD, PIC "
          "TAVOSYS.RQLIMAGE)");
      sqlca ca;
      ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0);
      callImageProcedure("dbiEnableTableSP", {db_.c_str(), "BARS", "", "BARS.KIDS"});
      callImageProcedure("dbiEnableColumnSP", {db_.c_str(), "BARS", "BARS.KIDS", "PIC"});
      rqlaConnectReset(&ca);
    }
    enableVideoTables(db_, "MOV", {"CLIPS"});
    enableAudioDatabase(db_);
    {
      Connection c;
      c.execOk("CREATE TABLE SND.TONES (ID INTEGER NOT NULL, AUD TAVOSYS.RQLAUDIO)");
    }
    enableAudioColumn(db_, "SND", "SND.TONES", "AUD");

    Connection c;
    for (int id = 1; id <= kRows; ++id) {
      const std::string n = std::to_string(id);
      importBar(db_, "BARS.PICS", id);
      importBar(db_, "BARS.CATS", id);
      for (const char* plain : kPlain) c.execOk(std::string("INSERT INTO ") + plain + " VALUES (" + n + ")");
      c.execOk("INSERT INTO BARS.KIDS VALUES (" + n + ", " + n + ", TAVOSYS.RQLImage('" + db_ + "', 'bar" +
               n + ".bmp', 'ASIS', 1, NULL))");
      c.execOk("INSERT INTO MOV.CLIPS VALUES (" + n + ", TAVOSYS.RQLVideo('" + db_ +
               "', 'clip.avi', 'AVI', 1, NULL))");
      c.execOk("INSERT INTO SND.TONES VALUES (" + n + ", TAVOSYS.RQLAudio('" + db_ +
               "', 'tone.wav', 'WAVE', 1, NULL))");
    }
    c.execOk("UPDATE BARS.PICS SET PIC = TAVOSYS.Comment(PIC, 'a bar') WHERE ID = 1");
    c.execOk("UPDATE MOV.CLIPS SET VID = TAVOSYS.Comment(VID, 'a clip') WHERE ID = 1");
    c.execOk("UPDATE SND.TONES SET AUD = TAVOSYS.Comment(AUD, 'a tone') WHERE ID = 1");
    makeColumnCatalog(db_, "BARS.CATS", "PIC", {"averagecolor"});
    ASSERT_TRUE(eventually([] { return Engine(catalogDir()).counted(kColour) == kRows; }))
        << "the column was not catalogued";
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    removeMediaSetup(kTop);
  }

  static std::string catalogDir() { return kTop + "/mmtop/vexo/" + db_; }

  // The rows of a user table, and of its base and attribute metadata tables.
  static std::string rowsOf(const Enabled& e) {
    const std::string table = e.table;
    const std::string name = table.substr(table.find('.') + 1);
    const std::string base =
        value("SELECT BASEMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = '" + name + "'");
    const std::string attr =
        value("SELECT ATTRMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = '" + name + "'");
    return value("SELECT COUNT(*) FROM " + table) + "/" + value("SELECT COUNT(*) FROM " + base) + "/" +
           value("SELECT COUNT(*) FROM " + attr);
  }
  // The images a search of BARS.CATS finds.
  static size_t found() {
    SearchClient search(db_);
    return search.searchRed("BARS.CATS", 100).size();
  }
  // What the tables hold: rows and metadata rows of each enabled table, rows of the others, the
  // catalog's records and what a search finds.
  static std::string state() {
    std::string s;
    for (const Enabled& e : kEnabled) s += std::string(e.table) + " " + rowsOf(e) + "; ";
    for (const char* plain : kPlain)
      s += std::string(plain) + " " + value(std::string("SELECT COUNT(*) FROM ") + plain) + "; ";
    s += "records " + std::to_string(Engine(catalogDir()).counted(kColour)) + "; found " +
         std::to_string(found());
    return s;
  }

  // The guard whose trigger calls function, one on each enabled column, taken away with what
  // drops takes as an older setup had none of it (nor the mark of this setup), is given to every
  // enabled column again by the setup that the next start of the instance runs (the request
  // server started again too).
  static void guardGivenAgainAtTheNextStart(const std::string& function,
                                            const std::vector<std::string>& drops) {
    ASSERT_EQ(triggersCalling(function), std::to_string(std::size(kEnabled)));
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    {
      Connection c;
      for (const std::string& d : drops) c.execOk(d);
      c.execOk("COMMENT ON SCHEMA sysktx IS NULL");
    }
    ASSERT_EQ(triggersCalling(function), "0");
    server_->stop();
    ASSERT_EQ(inst.rql({"instance", "stop", inst.name()}).status, 0);
    const CommandResult started = inst.rql({"instance", "start", inst.name()});
    ASSERT_EQ(started.status, 0) << started.err;
    server_->start({"-t", "-f", db_}, db_);
    EXPECT_EQ(triggersCalling(function), std::to_string(std::size(kEnabled)));
  }

  static std::string db_;
  static KmxsrvProcess* server_;
};

std::string EnabledTable::db_;
KmxsrvProcess* EnabledTable::server_ = nullptr;

// TRUNCATE of a table with an enabled column is refused (0A000) naming the table, the column and
// its kind, and pointing to DELETE; nothing of any table named or reached changes, the catalog
// keeps its records and a search finds every image. DELETE of the same rows then removes their
// metadata rows at once and, through the catalog's queue, their records.
TEST_F(EnabledTable, TruncateOfATableWithAnEnabledColumnIsRefused) {
  const std::string before = state();
  ASSERT_EQ(before.find("BARS.PICS 4/4/4"), 0u) << before;
  ASSERT_NE(before.find("records 4; found 4"), std::string::npos) << before;
  struct Case {
    const char* statement;
    Enabled refused;  // the table and column the message names
  } cases[] = {
      {"TRUNCATE TABLE BARS.PICS", kEnabled[0]},
      {"TRUNCATE TABLE BARS.CATS", kEnabled[1]},
      {"TRUNCATE TABLE MOV.CLIPS", kEnabled[3]},
      {"TRUNCATE TABLE SND.TONES", kEnabled[4]},
      {"TRUNCATE TABLE BARS.PLAIN, SND.TONES", kEnabled[4]},
      {"TRUNCATE TABLE BARS.REFD CASCADE", kEnabled[2]},
      {"TRUNCATE BARS.CATS, BARS.PICS RESTART IDENTITY", kEnabled[1]},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.statement);
    Connection c;
    EXPECT_EQ(c.exec(k.statement), SQL_ERROR);
    const CliError e = c.lastError();
    EXPECT_EQ(e.state, "0A000") << e.message;
    for (const std::string& named : {std::string(k.refused.table), std::string("column ") + k.refused.column,
                                     std::string(k.refused.kind), std::string("DELETE")})
      EXPECT_NE(e.message.find(named), std::string::npos) << named << ": " << e.message;
    EXPECT_EQ(state(), before);
  }

  Connection c;
  c.execOk("DELETE FROM BARS.CATS");
  EXPECT_EQ(rowsOf(kEnabled[1]), "0/0/0");
  EXPECT_TRUE(eventually([] { return Engine(catalogDir()).counted(kColour) == 0 && found() == 0; }))
      << state();
}

// A column enabled before TRUNCATE was refused has no refusal of its own: the setup that the next
// start of the instance runs in the database gives it one, as to every enabled column.
TEST_F(EnabledTable, ColumnsEnabledBeforeGetTheRefusalAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(guardGivenAgainAtTheNextStart(
      "rql_refuse_truncate",
      {"DROP FUNCTION sysktx.rql_extender_truncate_guard(text, text, text, text, boolean)",
       "DROP FUNCTION sysktx.rql_refuse_truncate() CASCADE"}));
  const std::string before = state();
  for (const Enabled& e : kEnabled) {
    SCOPED_TRACE(e.table);
    Connection c;
    EXPECT_EQ(c.exec(std::string("TRUNCATE TABLE ") + e.table), SQL_ERROR);
    EXPECT_EQ(c.lastError().state, "0A000") << c.lastError().message;
  }
  EXPECT_EQ(state(), before);
}

// A handle without its trailing blanks, as rql sql prints the value, is read as the whole handle
// by every function of every kind: each gives what it gives for the stored handle, none NULL.
TEST_F(EnabledTable, HandleWithoutItsTrailingBlanksIsTheWholeHandle) {
  struct Kind {
    const char* table;
    const char* column;
    const char* type;
    std::vector<const char*> functions;  // each "%" stands for the handle
  } kinds[] = {
      {"BARS.PICS",
       "PIC",
       "TAVOSYS.RQLIMAGE",
       {"TAVOSYS.Size(%)", "CAST(TAVOSYS.Comment(%) AS VARCHAR(100))",
        "md5(CAST(TAVOSYS.Content(%) AS BLOB(2 G)))", "TAVOSYS.Importer(%)", "TAVOSYS.ImportTime(%)",
        "TAVOSYS.Format(%)", "TAVOSYS.Width(%)", "TAVOSYS.Height(%)", "TAVOSYS.NumColors(%)",
        "md5(CAST(TAVOSYS.Thumbnail(%) AS BLOB(2 G)))"}},
      {"MOV.CLIPS",
       "VID",
       "TAVOSYS.RQLVIDEO",
       {"TAVOSYS.Size(%)", "CAST(TAVOSYS.Comment(%) AS VARCHAR(100))",
        "md5(CAST(TAVOSYS.Content(%) AS BLOB(2 G)))", "TAVOSYS.Format(%)", "TAVOSYS.Width(%)",
        "TAVOSYS.NumFrames(%)", "TAVOSYS.FrameRate(%)"}},
      {"SND.TONES",
       "AUD",
       "TAVOSYS.RQLAUDIO",
       {"TAVOSYS.Size(%)", "CAST(TAVOSYS.Comment(%) AS VARCHAR(100))",
        "md5(CAST(TAVOSYS.Content(%) AS BLOB(2 G)))", "TAVOSYS.Format(%)", "TAVOSYS.SamplingRate(%)",
        "TAVOSYS.NumChannels(%)"}},
  };
  for (const Kind& k : kinds) {
    const std::string stored =
        value(std::string("SELECT CAST(") + k.column + " AS VARCHAR(250)) FROM " + k.table + " WHERE ID = 1");
    ASSERT_EQ(stored.size(), 198u) << stored;
    const std::string cut = stored.substr(0, stored.find_last_not_of(' ') + 1);
    ASSERT_LT(cut.size(), stored.size()) << "the handle ends in no blank";
    for (const char* f : k.functions) {
      SCOPED_TRACE(std::string(k.table) + " " + f);
      auto call = [&](const std::string& handle) {
        std::string expr = f;
        expr.replace(expr.find('%'), 1, "CAST('" + handle + "' AS " + k.type + ")");
        Connection c;
        return firstValue(c, "SELECT CAST(" + expr + " AS VARCHAR(250)) FROM SYSKTX.SYSDUMMY1");
      };
      const std::string whole = call(stored);
      EXPECT_NE(whole, "<null>");
      EXPECT_EQ(whole.rfind("<error", 0), std::string::npos) << whole;
      EXPECT_EQ(call(cut), whole);
    }
  }
}

// A handle whose metadata rows are gone (deleted by hand, as only a superuser can) is answered
// as such by every function that reads them, on the in-server road and through the request
// server alike: a function that fails says that the handle has no row (KMX0089E), never that the
// request server did not answer, which the fetch's "no row" is not; the base and audio getters
// give NULL, as for any value they do not find. A copy of such a value (INSERT ... SELECT into an
// enabled column) and a content change fail the same way and change nothing.
TEST_F(EnabledTable, HandleWhoseMetadataRowsAreGoneSaysSo) {
  const std::string noRow = "Handle value does'nt exist.";
  struct Call {
    std::string expression;  // "%" stands for the column
    const char* state;       // "" when the answer is NULL
  };
  struct Kind {
    const char* table;
    const char* column;
    const char* import;  // the row's value
    const char* update;  // a content change of the value
    std::vector<Call> calls;
  } kinds[] = {
      {"BARS.PICS",
       "PIC",
       "TAVOSYS.RQLImage('%s', 'bar1.bmp', 'ASIS', 1, NULL)",
       "TAVOSYS.Content(PIC, 'bar2.bmp', 'BMP', 1)",
       {{"TAVOSYS.Size(%)", ""},
        {"TAVOSYS.Importer(%)", ""},
        {"md5(CAST(TAVOSYS.Content(%) AS BLOB(2 G)))", ""},
        {"md5(CAST(TAVOSYS.Content(%, 1, 10) AS BLOB(2 G)))", ""},
        {"TAVOSYS.Content(%, 'gone.bmp', 1)", "38678"},
        {"TAVOSYS.Format(%)", "38626"},
        {"TAVOSYS.Width(%)", "38626"},
        {"md5(CAST(TAVOSYS.Thumbnail(%) AS BLOB(2 G)))", "38626"},
        {"md5(CAST(TAVOSYS.Content(%, 'GIF') AS BLOB(2 G)))", "38626"},
        {"TAVOSYS.Content(%, 'gone.gif', 1, 'GIF')", "38626"}}},
      {"MOV.CLIPS",
       "VID",
       "TAVOSYS.RQLVideo('%s', 'clip.avi', 'AVI', 1, NULL)",
       "TAVOSYS.Content(VID, 'clip.avi', 'AVI', 1)",
       {{"TAVOSYS.Size(%)", ""},
        {"TAVOSYS.Format(%)", "38626"},
        {"TAVOSYS.NumFrames(%)", "38626"},
        {"md5(CAST(TAVOSYS.Thumbnail(%) AS BLOB(2 G)))", "38626"}}},
      {"SND.TONES",
       "AUD",
       "TAVOSYS.RQLAudio('%s', 'tone.wav', 'WAVE', 1, NULL)",
       "TAVOSYS.Content(AUD, 'tone.wav', 'WAVE', 1)",
       {{"TAVOSYS.Size(%)", ""}, {"TAVOSYS.Format(%)", ""}, {"TAVOSYS.SamplingRate(%)", ""}}},
  };
  auto fill = [](std::string text, const std::string& part) {
    for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + part.size()))
      text.replace(at, text.compare(at, 2, "%s") == 0 ? 2 : 1, part);
    return text;
  };
  Connection c;
  for (const Kind& k : kinds) {
    const std::string table = k.table, name = table.substr(table.find('.') + 1);
    c.execOk("INSERT INTO " + table + " (ID, " + k.column + ") VALUES (9, " + fill(k.import, db_) + ")");
    const std::string identity = value("SELECT SUBSTR(CAST(" + std::string(k.column) +
                                       " AS VARCHAR(250)), 1, 33) FROM " + table + " WHERE ID = 9");
    for (const char* meta : {"BASEMETATABLENAME", "ATTRMETATABLENAME"}) {
      const std::string t =
          value(std::string("SELECT ") + meta + " FROM TAVOSYS.METATABLENAMES WHERE TNAME = '" + name + "'");
      c.execOk("DELETE FROM " + t + " WHERE IDENTITY = '" + identity + "'");
    }
  }
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "through the request server" : "in the server");
    std::unique_ptr<UdfPipeRoad> road;
    if (pipe) road = std::make_unique<UdfPipeRoad>();
    for (const Kind& k : kinds) {
      const std::string table = k.table;
      std::vector<std::pair<std::string, const char*>> statements;
      for (const Call& call : k.calls)
        statements.emplace_back("SELECT CAST(" + fill(call.expression, k.column) + " AS VARCHAR(250)) FROM " +
                                    table + " WHERE ID = 9",
                                call.state);
      statements.emplace_back("INSERT INTO " + std::string(table == "BARS.PICS" ? "BARS.KIDS" : k.table) +
                                  " (ID, " + k.column + ") SELECT 19, " + k.column + " FROM " + table +
                                  " WHERE ID = 9",
                              "38626");
      statements.emplace_back("UPDATE " + table + " SET " + k.column + " = " + k.update + " WHERE ID = 9",
                              "38626");
      for (const auto& [sql, state] : statements) {
        SCOPED_TRACE(sql);
        Connection q;
        if (*state == '\0') {
          EXPECT_EQ(firstValue(q, sql), "<null>");
          continue;
        }
        EXPECT_EQ(q.exec(sql), SQL_ERROR);
        EXPECT_EQ(q.lastError().state, state) << q.lastError().message;
        EXPECT_NE(q.lastError().message.find(noRow), std::string::npos) << q.lastError().message;
      }
    }
  }
  for (const Kind& k : kinds) {
    EXPECT_EQ(value(std::string("SELECT COUNT(*) FROM ") + k.table + " WHERE ID = 19"), "0");
    c.execOk(std::string("DELETE FROM ") + k.table + " WHERE ID = 9");
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM BARS.KIDS WHERE ID = 19"), "0");
}

// The handle of row id of an enabled table.
std::string handleIn(const Enabled& e, int id) {
  return value(std::string("SELECT CAST(") + e.column + " AS VARCHAR(250)) FROM " + e.table +
               " WHERE ID = " + std::to_string(id));
}

// handle as a value of the column's type, with the kind letter (character 33) kind.
std::string marked(const Enabled& e, std::string handle, char kind) {
  handle[32] = kind;
  return "CAST('" + handle + "' AS TAVOSYS." + e.kind + ")";
}

// A row keeps only an object of its own: storing the handle of another row's object with the
// kind letter of an import (its import was consumed long ago) or of an in-place change (comment,
// content, replacement, thumbnail) would give the row that object's identity, and deleting
// either row would take the other's metadata. Each is refused with the column's handle-not-valid
// error, 38610, on every kind of column, and changes nothing: the rows keep their handles, every
// object its metadata rows.
void expectOwnIdentitiesOnly(const std::function<std::string()>& state) {
  const std::string before = state();
  // A table of each kind (the first test empties BARS.CATS).
  for (const Enabled& e : {kEnabled[0], kEnabled[3], kEnabled[4]}) {
    const std::string first = handleIn(e, 1), second = handleIn(e, 2);
    ASSERT_EQ(first.size(), 198u) << first;
    const std::string table = e.table, column = e.column;
    struct Case {
      std::string what;
      std::string statement;
    } cases[] = {
        {"row 1's object stored again as an import",
         "INSERT INTO " + table + " (ID, " + column + ") VALUES (9, " + marked(e, first, 'I') + ")"},
        {"row 1's object as row 2's new import",
         "UPDATE " + table + " SET " + column + " = " + marked(e, first, 'I') + " WHERE ID = 2"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (const char kind : {'F', 'C', 'R', 'T'})
      all.push_back(
          {std::string("row 1's object as a change of row 2, kind ") + kind,
           "UPDATE " + table + " SET " + column + " = " + marked(e, first, kind) + " WHERE ID = 2"});
    for (const Case& k : all) {
      SCOPED_TRACE(table + ": " + k.what);
      Connection c;
      EXPECT_EQ(c.exec(k.statement), SQL_ERROR);
      EXPECT_EQ(c.lastError().state, "38610") << c.lastError().message;
      EXPECT_NE(c.lastError().message.find("Handle not valid"), std::string::npos) << c.lastError().message;
      EXPECT_EQ(handleIn(e, 1), first);
      EXPECT_EQ(handleIn(e, 2), second);
      EXPECT_EQ(state(), before);
    }
  }
}

TEST_F(EnabledTable, RowKeepsOnlyAnObjectOfItsOwn) { expectOwnIdentitiesOnly(state); }

// One import is one object: a statement that stores the handle of one import in two rows (a
// common table expression read twice, a scalar subquery given to every row it updates) would give
// both rows one identity, and the delete of either would take the other's metadata. The second row
// is refused with the column's handle-not-valid error, 38610, and the statement changes nothing;
// the same statement storing its import in one row stores it.
TEST_F(EnabledTable, OneImportStoredInTwoRowsIsRefused) {
  const std::string import =
      "WITH I AS MATERIALIZED (SELECT TAVOSYS.RQLImage('" + db_ + "', 'bar1.bmp', 'ASIS', 1, NULL) AS H) ";
  const std::string before = state();
  const std::string first = handleIn(kEnabled[0], 1), second = handleIn(kEnabled[0], 2);
  const struct {
    const char* what;
    std::string statement;
  } twice[] = {
      {"inserted twice",
       import + "INSERT INTO BARS.PICS (ID, PIC) SELECT V.ID, I.H FROM I, (VALUES (7), (8)) AS V(ID)"},
      {"given to two rows", import + "UPDATE BARS.PICS SET PIC = (SELECT H FROM I) WHERE ID IN (1, 2)"},
      // What the statement has kept is nothing a user can write: a setting emptied between the rows
      // changes nothing.
      {"inserted twice with a setting emptied between the rows",
       import + "INSERT INTO BARS.PICS (ID, PIC) SELECT V.ID, I.H FROM I, (VALUES (7), (8)) AS V(ID) WHERE "
                "pg_catalog.set_config('rql.identities_kept', '', true) IS NOT NULL"},
  };
  for (const auto& k : twice) {
    SCOPED_TRACE(k.what);
    Connection c;
    EXPECT_EQ(c.exec(k.statement), SQL_ERROR);
    EXPECT_EQ(c.lastError().state, "38610") << c.lastError().message;
    EXPECT_EQ(handleIn(kEnabled[0], 1), first);
    EXPECT_EQ(handleIn(kEnabled[0], 2), second);
    EXPECT_EQ(state(), before);
  }
  Connection c;
  c.execOk(import + "INSERT INTO BARS.PICS (ID, PIC) SELECT V.ID, I.H FROM I, (VALUES (7)) AS V(ID)");
  EXPECT_EQ(value("SELECT TAVOSYS.Width(PIC) FROM BARS.PICS WHERE ID = 7"), "40");
  c.execOk("DELETE FROM BARS.PICS WHERE ID = 7");
  EXPECT_EQ(state(), before);
}

// A column enabled before that check existed has none of its own: the setup that the next start
// of the instance runs in the database gives it one, as to every enabled column.
TEST_F(EnabledTable, ColumnsEnabledBeforeGetTheIdentityCheckAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(guardGivenAgainAtTheNextStart(
      "rql_check_identity",
      {"DROP FUNCTION sysktx.rql_extender_identity_guard(text, text, text, text, boolean)",
       "DROP FUNCTION sysktx.rql_check_identity() CASCADE"}));
  expectOwnIdentitiesOnly(state);
}

// The catalog of a column goes with the column's enablement, and with it the backups a
// redistribution saved of its files (the name followed by X), which hold its images' handles and
// features; the files of other catalogs stay.
TEST_F(EnabledTable, DisabledColumnsCatalogTakesItsBackups) {
  std::vector<std::string> backups, others;
  for (const char* f : {"ColorFeF.Q1X", "FeatIdx.Q1X"}) backups.push_back(catalogDir() + "/" + f);
  for (const char* f : {"ColorFeF.Q2X", "FeatIdx.Q2"}) others.push_back(catalogDir() + "/" + f);
  for (const std::vector<std::string>* files : {&backups, &others})
    for (const std::string& f : *files) std::ofstream(f) << "saved";
  sqlca ca;
  ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0);
  callImageProcedure("dbiDisableTableSP", {"BARS.CATS", db_.c_str(), "BARS"});
  rqlaConnectReset(&ca);
  for (const std::string& f : backups) EXPECT_NE(::access(f.c_str(), F_OK), 0) << f;
  for (const std::string& f : others) {
    EXPECT_EQ(::access(f.c_str(), F_OK), 0) << f;
    ::unlink(f.c_str());
  }
  EXPECT_NE(::access((catalogDir() + "/FeatIdx.Q1").c_str(), F_OK), 0);
  // Disabled, the table may be emptied at once.
  Connection c;
  EXPECT_EQ(c.exec("TRUNCATE TABLE BARS.CATS"), SQL_SUCCESS) << c.lastError().message;
}

}  // namespace
}  // namespace kmx::rql::test
