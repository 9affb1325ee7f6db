// clp_catalog_test.cpp: the image-query catalog commands and GRANT of the command line
// processor: rqlext run as a program with its back end rqlextb, against a database enabled for
// images with the bar images in BARS.PICS and the request server serving it. The catalog's
// rows are read back with rql sql. Last, a catalogue whose database server is killed under it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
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
#include "ordinary_user.h"
#include "postmaster_children.h"
#include "rql_fixture.h"
#include "rql_output.h"
#include "server_recovery.h"
#include "test_account.h"

namespace kmx::rql::test {
namespace {

const std::string kTop = mediaTop("clpcat");
[[maybe_unused]] const bool kSettingsSet = setImageSettings(kTop, CLPCAT_KMXPATH);

std::string msg(unsigned long n, const char* a = nullptr, const char* b = nullptr, const char* c = nullptr) {
  return _bestGetMessage(n, nullptr, "kmxmsg.dll", a, b, c, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr);
}

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// XDG_RUNTIME_DIR unset for the life of the object, put back as it was when it ends.
class NoRuntimeDir {
 public:
  NoRuntimeDir() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    had_ = dir != nullptr;
    if (had_) saved_ = dir;
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ~NoRuntimeDir() {
    if (had_) ::setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
  }
  NoRuntimeDir(const NoRuntimeDir&) = delete;
  NoRuntimeDir& operator=(const NoRuntimeDir&) = delete;

 private:
  bool had_ = false;
  std::string saved_;
};

class ClpCatalog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    db_ = inst.database();
    ASSERT_NO_FATAL_FAILURE(placeQueryServerFiles(
        BUILT_LIB_DIR, BIND_FILE_DIR, {"kmxbadm3.bnd", "kmxbenb3.bnd", "kmxicnt3.bnd", "kmxqimg3.bnd"}));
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

// A catalog deleted while the session has it open (its column disabled, or DELETE VEXO CATALOG):
// the session's next call on it answers that the catalog cannot be opened, naming it, and closes
// it, as the request server answers a call that meets the deletion while it runs; CLOSE after the
// deletion says the same, CONNECT RESET nothing.
TEST_F(ClpCatalog, CatalogDeletedUnderTheOpenSessionIsAnsweredByName) {
  ASSERT_TRUE(has(rqlext({"connect to " + db_}), "Database Connection Information"));
  ASSERT_NO_FATAL_FAILURE(enableImageColumns(db_, {"GONE1", "GONE2", "GONE3"}));
  const struct {
    const char* table;
    const char* removal;  // what deletes the catalog
    std::string removed;  // its answer
    const char* next;     // the session's next command
  } roads[] = {
      {"BARS.GONE1", "disable column BARS.GONE1 PIC for rqlimage", msg(45, "PIC", "BARS.GONE1", "RQLIMAGE"),
       "catalog vexo column for all"},
      {"BARS.GONE2", "delete vexo catalog BARS.GONE2 PIC", msg(55, "DELETE VEXO CATALOG"),
       "close vexo catalog"},
      {"BARS.GONE3", "delete vexo catalog BARS.GONE3 PIC", msg(55, "DELETE VEXO CATALOG"), "connect reset"},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.removal);
    importBar(db_, road.table, 1);
    ASSERT_EQ(rqlext({std::string("create vexo catalog ") + road.table + " PIC"}),
              msg(55, "CREATE VEXO CATALOG"));
    ASSERT_EQ(rqlext({std::string("open vexo catalog ") + road.table + " PIC"}),
              msg(55, "OPEN VEXO CATALOG"));
    ASSERT_EQ(rqlext({"add vexo feature averagecolor"}), msg(55, "ADD VEXO FEATURE"));
    const std::string name = Connection().scalar(
        std::string("SELECT TRIM(ZVCATNAME) FROM TAVOSYS.VEXOMETA WHERE ZVTABLE = '") + road.table + "'");
    ASSERT_EQ(name.rfind("Q", 0), 0u) << name;
    ASSERT_EQ(rqlext({road.removal}), road.removed);
    const std::string out = rqlext({road.next});
    if (std::string(road.next) == "connect reset") {
      EXPECT_FALSE(has(out, "KMX0177E") || has(out, "KMX0179E")) << out;
      ASSERT_TRUE(has(rqlext({"connect to " + db_}), "Database Connection Information"));
    } else {
      std::string expected = msg(177, name.c_str());
      while (!expected.empty() && expected.back() == '\n') expected.pop_back();
      EXPECT_TRUE(has(out, expected)) << out;
      EXPECT_FALSE(has(out, "KMX0179E") || has(out, "KMX0055I")) << out;
    }
    // The session's catalog is closed.
    EXPECT_EQ(rqlext({"close vexo catalog"}), msg(142));
  }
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

// An ordinary user who also runs the command line processor and the user's application, its
// processes ended before its role is dropped.
class CommandLineUser : public OrdinaryUser {
 public:
  using OrdinaryUser::OrdinaryUser;
  ~CommandLineUser() override {
    if (made()) runCommand(RQLEXT_PATH, {"terminate"}, name());
  }
  CommandLineUser(const CommandLineUser&) = delete;
  CommandLineUser& operator=(const CommandLineUser&) = delete;
  // The value of "SELECT COUNT(*) FROM from" typed by the user in db: the first output line that
  // is a number; "?" and the output when there is none.
  std::string count(const std::string& db, const std::string& from) const {
    CommandResult r;
    r.out = sql(db, "SELECT COUNT(*) AS N FROM " + from);
    return numberLine(r);
  }
  // A run of the command line processor as the user: the installed copy of the front end with
  // its back end beside it.
  CommandResult rqlext(const std::vector<std::string>& args) const {
    ThrowAwayInstance::shared().reachableProgram(RQLEXTB_PATH);
    return runCommand(RQLEXT_PATH, args, name());
  }
  // A run of the user's application (its installed copy).
  CommandResult app(const std::vector<std::string>& args) const {
    return runCommand(CATALOGUE_USER_APP_PATH, args, name());
  }
};

// A database of its own for one test, enabled for images by the administrator, with a request
// server serving it; no catalog made in it.
class FreshImageDatabase {
 public:
  explicit FreshImageDatabase(const std::string& name) : name_(name) {
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    const CommandResult made = inst.rql({"db", "create", name_});
    EXPECT_EQ(made.status, 0) << made.err;
    server_ = std::make_unique<KmxsrvProcess>(KMXSRV_PATH, "clpfresh" + name_);
    server_->start({"-t", "-f", name_}, name_);
    sqlca ca;
    EXPECT_EQ(rqlaConnectTo(name_.c_str(), nullptr, nullptr, &ca), 0);
    callImageProcedure("dbiEnableDatabaseSP", {name_.c_str(), ""});
    rqlaConnectReset(&ca);
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::unique_ptr<KmxsrvProcess> server_;
};

// What the administrator sees of the upload table of query examples: whether its column SAMPLE
// is enabled for images.
std::string uploadColumnEnabled(const std::string& db) {
  Connection c(db);
  return c.scalar(
      "SELECT COUNT(*) FROM TAVOSYS.RQLIMAGECOLUMNS WHERE TNAME = 'VEXOTEMP' AND USERCOLUMN = 'SAMPLE'");
}

// A user added with rql user add makes the first catalog of a database where no administrator
// made one, on her own table enabled through the command line processor, through the command
// line processor or through the catalog administration API: the create answers its success, and
// query by example from a buffer and from a client file finds her image. The upload table of
// the examples is the extender's: it is enabled with the extender's rights, not the user's, and
// she sees, inserts and deletes there only her own examples. In a database whose upload table
// is not enabled (as a user's first catalog left it before), her next catalog, or a create of
// one that exists, enables it; an enable the server refuses is the create's failure with the
// server's reason; a database disabled and enabled again has it enabled again.
TEST_F(ClpCatalog, OrdinaryUsersFirstCatalogueServesQueryByExample) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  CommandLineUser user("k82c");
  ASSERT_TRUE(user.made()) << user.why();
  const NoRuntimeDir noRuntimeDir;  // the user's back end keeps its session in a directory of its own
  // The examples where the user's application can read them.
  const std::string examples = kTop + "/examples";
  ASSERT_EQ(::mkdir(examples.c_str(), 0755), 0);
  ::chmod(examples.c_str(), 0755);
  ASSERT_NO_FATAL_FAILURE(makeBarImages(examples, {40, 30, 20}));
  const std::string example = examples + "/bar2.bmp";

  const std::string& table = user.role() + ".PICS";
  // Her own table, enabled, imported and catalogued by the average colour, in db.
  auto tableOfHer = [&](const std::string& db, const std::string& name) {
    user.sql(db, "CREATE TABLE " + name + " (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
    EXPECT_TRUE(has(user.rqlext({"connect to " + db}).out, "Database Connection Information"));
    for (const std::string& c : std::vector<std::string>{"enable table " + name + " for rqlimage",
                                                         "enable column " + name + " PIC for rqlimage"}) {
      const CommandResult r = user.rqlext({c});
      EXPECT_FALSE(has(r.out, "SQL0551N") || has(r.out, "E:")) << c << ": " << r.out;
    }
    for (int id = 1; id <= 3; ++id)
      user.sql(db, "INSERT INTO " + name + " VALUES (" + std::to_string(id) + ", TAVOSYS.RQLImage('" + db +
                       "', 'bar" + std::to_string(id) + ".bmp', 'ASIS', 1, NULL))");
  };
  auto catalogued = [&](const std::string& name) {
    for (const std::string& c :
         std::vector<std::string>{"open vexo catalog " + name + " PIC", "add vexo feature averagecolor",
                                  "catalog vexo column for all", "close vexo catalog"}) {
      const CommandResult r = user.rqlext({c});
      EXPECT_TRUE(has(r.out, "KMX0055I")) << c << ": " << r.out;
    }
  };
  // Query by example from a buffer and from a client file: the best hit is the image of ID 2.
  auto searchesFind = [&](const std::string& db, const std::string& name) {
    Connection c(db);
    const std::string expected = c.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM " + name + " WHERE ID = 2");
    for (const char* how : {"buffer", "file"}) {
      SCOPED_TRACE(how);
      const CommandResult r = user.app({db, how, name, "PIC", example});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, expected + "\n") << r.err;
    }
  };

  struct Road {
    const char* what;
    const char* db;
  } roads[] = {{"command line processor", "CLPFIRST"}, {"catalog administration API", "APIFIRST"}};
  std::vector<std::unique_ptr<FreshImageDatabase>> databases;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    databases.push_back(std::make_unique<FreshImageDatabase>(road.db));
    user.uses(road.db);
    tableOfHer(road.db, table);
    if (std::string(road.db) == "CLPFIRST") {
      const CommandResult r = user.rqlext({"create vexo catalog PICS PIC on"});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, msg(55, "CREATE VEXO CATALOG"));
    } else {
      const CommandResult r = user.app({road.db, "create", "PICS", "PIC"});
      EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(uploadColumnEnabled(road.db), "1");
    catalogued(table);
    searchesFind(road.db, table);

    // The upload table disabled by the administrator, as a database whose first catalog a user
    // made before is left: a create of her catalog that exists answers that it exists and
    // enables it; so does her next catalog, once it is disabled again.
    struct Again {
      const char* what;
      const char* table;
      int status;
      const char* said;
    } again[] = {{"a catalog that exists", "PICS", 1, "KMX0176I"}, {"a new catalog", "MORE", 0, ""}};
    for (const Again& a : again) {
      SCOPED_TRACE(a.what);
      const std::string other = user.role() + "." + a.table;
      if (std::string(a.table) != "PICS") tableOfHer(road.db, other);
      {
        sqlca ca;
        ASSERT_EQ(rqlaConnectTo(road.db, nullptr, nullptr, &ca), 0);
        callImageProcedure("dbiDisableTableSP", {"TAVOSYS.VEXOTEMP", road.db, "TAVOSYS"});
        rqlaConnectReset(&ca);
      }
      ASSERT_EQ(uploadColumnEnabled(road.db), "0");
      const CommandResult r = user.app({road.db, "create", a.table, "PIC"});
      EXPECT_EQ(r.status, a.status) << r.err;
      EXPECT_TRUE(has(r.err, a.said)) << r.err;
      EXPECT_EQ(uploadColumnEnabled(road.db), "1");
      if (std::string(a.table) != "PICS") catalogued(other);
      searchesFind(road.db, other);
    }
    // The upload table serves each user his own examples only: another's row is neither seen
    // nor deleted, and none is inserted under another's name.
    {
      Connection c(road.db);
      c.execOk("INSERT INTO TAVOSYS.VEXOTEMP VALUES ('SOMEONE 2026-01-01-00.00.00.000000', NULL)");
      const std::string own = "'" + user.role() + " 2026-01-01-00.00.00.000000'";
      EXPECT_EQ(user.count(road.db, "TAVOSYS.VEXOTEMP"), "0") << "another's row seen";
      user.sql(road.db, "DELETE FROM TAVOSYS.VEXOTEMP");
      const CommandResult forged = ThrowAwayInstance::shared().rql(
          {"sql", road.db,
           "INSERT INTO TAVOSYS.VEXOTEMP VALUES ('SOMEONE 2026-01-01-00.00.00.000001', NULL)"},
          user.name());
      EXPECT_NE(forged.status, 0) << forged.out;
      user.sql(road.db, "INSERT INTO TAVOSYS.VEXOTEMP VALUES (" + own + ", NULL)");
      EXPECT_EQ(user.count(road.db, "TAVOSYS.VEXOTEMP"), "1");
      EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOTEMP WHERE SAMPLER_ID LIKE 'SOMEONE %'"), "1");
      user.sql(road.db, "DELETE FROM TAVOSYS.VEXOTEMP WHERE SAMPLER_ID = " + own);
      EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOTEMP"), "1");
    }
    user.rqlext({"terminate"});
  }
  // An upload table the extender cannot enable (the server refuses its column's record): the
  // create answers the failure with the server's reason, never a success.
  {
    Connection c("APIFIRST");
    const std::vector<std::string> refuse = {
        "CREATE OR REPLACE FUNCTION public.k82_refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.tname = 'VEXOTEMP' THEN RAISE EXCEPTION 'upload column refused by the test'; END IF; "
        "RETURN NEW; END $$",
        "CREATE TRIGGER k82_refuse BEFORE INSERT ON TAVOSYS.RQLIMAGECOLUMNS FOR EACH ROW EXECUTE FUNCTION "
        "public.k82_refuse()"};
    for (const std::string& sql : refuse) c.execOk(sql);
    struct Cleanup {
      Connection& c;
      ~Cleanup() {
        c.exec("DROP TRIGGER IF EXISTS k82_refuse ON TAVOSYS.RQLIMAGECOLUMNS");
        c.exec("DROP FUNCTION IF EXISTS public.k82_refuse()");
      }
    } cleanup{c};
    sqlca ca;
    ASSERT_EQ(rqlaConnectTo("APIFIRST", nullptr, nullptr, &ca), 0);
    callImageProcedure("dbiDisableTableSP", {"TAVOSYS.VEXOTEMP", "APIFIRST", "TAVOSYS"});
    rqlaConnectReset(&ca);
    tableOfHer("APIFIRST", user.role() + ".LAST");
    const CommandResult r = user.app({"APIFIRST", "create", "LAST", "PIC"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.err, "code 172 ")) << r.err;
    EXPECT_TRUE(has(r.err, "upload column refused by the test")) << r.err;
    EXPECT_EQ(uploadColumnEnabled("APIFIRST"), "0");
    user.rqlext({"terminate"});
  }
  // A database disabled for images and enabled again keeps the upload table its catalogs made:
  // the database enable enables it again, with no catalog made anew.
  {
    sqlca ca;
    ASSERT_EQ(rqlaConnectTo("APIFIRST", nullptr, nullptr, &ca), 0);
    callImageProcedure("dbiDisableDatabaseSP", {"APIFIRST"});
    callImageProcedure("dbiEnableDatabaseSP", {"APIFIRST", ""});
    rqlaConnectReset(&ca);
    EXPECT_EQ(uploadColumnEnabled("APIFIRST"), "1");
  }
}

// An ordinary user (rql user add) takes two tables in turn through the same steps in one session:
// the table made, enabled with its column, one image imported, its catalog made (automatic
// cataloguing on), opened, given the average colour, catalogued and closed; through the command
// line processor (one back end, one database session) and through the client APIs on one
// connection of her application. The second create comes after catalogue work and an enable in
// the same database session, which changed what the statements the session keeps read: both
// catalogs are made, and no server process of the instance ends by a signal.
TEST_F(ClpCatalog, OrdinaryUsersCataloguesOfTwoTablesInOneSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  CommandLineUser user("k87a");
  ASSERT_TRUE(user.made()) << user.why();
  const NoRuntimeDir noRuntimeDir;  // the user's back end keeps its session in a directory of its own
  const std::string dir = ThrowAwayInstance::shared().instanceDir();
  const size_t endedBefore = endedBySignal(dir);
  const std::vector<std::string> tables = {user.role() + ".ONE", user.role() + ".TWO"};
  auto catalogs = [&](const std::string& db) {
    Connection c(db);
    return c.scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOMETA WHERE ZVTABLE IN ('" + tables[0] + "', '" +
                    tables[1] + "')");
  };

  FreshImageDatabase clp("TWOCLP");
  user.uses(clp.name());
  ASSERT_TRUE(has(user.rqlext({"connect to " + clp.name()}).out, "Database Connection Information"));
  for (const std::string& table : tables) {
    SCOPED_TRACE("command line processor, " + table);
    user.sql(clp.name(), "CREATE TABLE " + table + " (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
    const std::string name = table.substr(table.find('.') + 1);
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"enable table " + table + " for rqlimage", msg(28, table.c_str(), "RQLIMAGE")},
        {"enable column " + table + " PIC for rqlimage", msg(29, "PIC", table.c_str(), "RQLIMAGE")},
        {"", ""},  // the image
        {"create vexo catalog " + name + " PIC on", msg(55, "CREATE VEXO CATALOG")},
        {"open vexo catalog " + table + " PIC", msg(55, "OPEN VEXO CATALOG")},
        {"add vexo feature averagecolor", msg(55, "ADD VEXO FEATURE")},
        {"catalog vexo column for all", msg(55, "CATALOG VEXO COLUMN FOR ALL")},
        {"close vexo catalog", msg(55, "CLOSE VEXO CATALOG")},
    };
    for (const auto& [command, answer] : steps) {
      if (command.empty()) {
        user.sql(clp.name(), "INSERT INTO " + table + " VALUES (1, TAVOSYS.RQLImage('" + clp.name() +
                                 "', 'bar1.bmp', 'ASIS', 1, NULL))");
        continue;
      }
      const CommandResult r = user.rqlext({command});
      EXPECT_EQ(r.status, 0) << command;
      EXPECT_EQ(r.out, answer) << command;
    }
  }
  user.rqlext({"terminate"});
  EXPECT_EQ(catalogs(clp.name()), "2");

  FreshImageDatabase api("TWOAPI");
  user.uses(api.name());
  const CommandResult r = user.app({api.name(), "steps", tables[0], tables[1]});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(catalogs(api.name()), "2");
  EXPECT_EQ(endedBySignal(dir), endedBefore);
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
