// vexo_catalog_test.cpp: the image-query catalogs of kmxsrv on a throw-away instance. A
// database enabled for images holds five 40x40 bar images (red on the left, blue on the
// right, red in 100, 75, 50, 25 and 0 percent of the columns) in the database and one more
// as a server file; a client speaks the catalog requests as packets and checks the replies
// byte by byte; the engine, in-process, reads back what the server wrote. Then the catalog
// monitor, the samplers, deleting catalogs, bad input, damaged catalog files and clients
// at once.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "endpoint.h"
#include "kmxsrv_process.h"
#include "kmxvexo.h"
#include "image_db_fixture.h"
#include "media_fixture.h"
#include "packet.h"
#include "proc_vars.h"
#include "rql_fixture.h"
#include "rqlapp.h"

namespace kmx::rql::test {
namespace {

const std::string kTop = mediaTop("vexotop");
[[maybe_unused]] const bool kSettingsSet = setImageSettings(kTop, VEXO_KMXPATH);

// ---- a client that speaks the catalog requests -------------------------------------------

struct Answer {
  long code = -1;  // packet code
  long rc = -1;
  std::string text;
  bool operator==(const Answer& o) const { return rc == o.rc && text == o.text; }
};

std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << "{" << a.rc << ", \"" << a.text << "\"}";
}

Answer answer(long rc, const std::string& text = "") {
  Answer a;
  a.code = RETURN_CODE;
  a.rc = rc;
  a.text = text;
  return a;
}

// A request's fields: strings and 32-bit numbers in order.
struct Field {
  bool number;
  std::string text;
  unsigned long value;
  Field(const char* s) : number(false), text(s), value(0) {}            // NOLINT
  Field(const std::string& s) : number(false), text(s), value(0) {}     // NOLINT
  Field(unsigned long v) : number(true), value(v) {}                    // NOLINT
  Field(int v) : number(true), value(static_cast<unsigned long>(v)) {}  // NOLINT
};

class Client {
 public:
  explicit Client(const std::string& pipe, long flag = 1)
      : comm_(::Connection::newClient(IString(pipe.c_str()))) {
    EXPECT_EQ(comm_.connect(), 0);
    if (flag >= 0) {
      CommPacket* p = new CommPacket(CONNECT, 4096);
      p->add(flag);
      EXPECT_EQ(comm_.send(p), 0);
      std::unique_ptr<CommPacket> r(comm_.receive());
      EXPECT_TRUE(r && r->next32() == 0);
    }
  }
  // Sends a request and reads its reply: code 16, the 32-bit code, the text; nothing more.
  Answer request(long code, const std::vector<Field>& fields) {
    CommPacket* p = new CommPacket(code, 4096);
    for (const Field& f : fields) {
      if (f.number)
        p->add(f.value);
      else
        p->add(IString(f.text));
    }
    return send(p);
  }
  Answer send(CommPacket* p) {
    Answer a;
    if (comm_.send(p) != 0) return a;
    std::unique_ptr<CommPacket> r(comm_.receive());
    if (!r) return a;
    a.code = r->code();
    a.rc = r->next32();
    IString t = r->nextString();
    a.text = t.str();
    // The reply holds those two fields exactly.
    EXPECT_FALSE(r->readPastEnd());
    EXPECT_EQ(r->length(), static_cast<long>(8 + a.text.size())) << "reply layout";
    return a;
  }

 private:
  CommClient comm_;
};

// ---- the engine, in-process ----------------------------------------------------------------

class Engine {
 public:
  explicit Engine(const std::string& dir) {
    connection_ = ZvGetConnection("w", dir.c_str(), "ZvDbmConnectClass");
    if (connection_) catalog_.reset(connection_->CreateCatalogClass());
  }
  ~Engine() {
    catalog_.reset();
    if (connection_) ZvDestroyConnection(connection_);
  }
  bool open(const std::string& name) { return catalog_ && catalog_->OpenCatalog(name.c_str()) == 0; }
  std::string classes() {
    ZvDatumClass d;
    if (catalog_->ListFeatureClasses(d) != 0) return "<failed>";
    uint32_t size = 0;
    char* text = nullptr;
    d.Get(size, text);
    std::string s = text ? std::string(text, ::strnlen(text, size)) : "";
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  bool holds(const std::string& key, const std::string& cls) {
    ZvDatumClass d;
    return catalog_->GetRecord(key.c_str(), cls.c_str(), d) == 0;
  }
  uint32_t records(const std::string& cls) { return catalog_->NumberOfRecords(cls.c_str()); }

 private:
  ZvConnectClass* connection_ = nullptr;
  std::unique_ptr<ZvCatalogClass> catalog_;
};

// The name of the catalog of table's column ("<no row>" when it has none).
std::string catalogOf(const std::string& table) {
  Connection c;
  return c.scalar("SELECT TRIM(ZVCATNAME) FROM TAVOSYS.VEXOMETA WHERE ZVTABLE = '" + table + "'");
}

class VexoCatalog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    db_ = inst.database();
    placeImageLibraries(BUILT_LIB_DIR);
    makeSettingsDirectories(kTop, inst.owner(), {"import", "store", "temp", "mmtop"});
    makeBarImages(kTop + "/import", {40, 30, 20, 10, 0, 20});
    server_ = new KmxsrvProcess(KMXSRV_PATH, "vexotest");
    server_->start({"-t", "-f", db_}, db_);
    enableImageTables(db_, {"PICS", "AUTO", "MANY", "BULK", "FILES", "KILLS", "GONE"});
    Connection c;
    // Tables whose column holds handle texts only, for the catalog rows and triggers; the
    // request server's roles get them as enabling gives them an image column.
    for (int i = 1; i <= 9; ++i) {
      c.execOk("CREATE TABLE BARS.R" + std::to_string(i) + " (ID INTEGER, PIC VARCHAR(250))");
      giveToRequestServer(c, "BARS.R" + std::to_string(i));
    }
    for (int id = 1; id <= 5; ++id) importBar(db_, "BARS.PICS", id);
    c.execOk("INSERT INTO BARS.PICS VALUES (6, TAVOSYS.RQLImage('" + db_ + "', '" + kTop +
             "/import/bar6.bmp', 'ASIS', 0, NULL))");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    removeMediaSetup(kTop);
  }

  static std::string catalogDir() { return kTop + "/mmtop/vexo/" + db_; }
  static std::string value(const std::string& sql) {
    Connection c;
    return c.scalar(sql);
  }
  static std::string handle(int id) {
    return value("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.PICS WHERE ID = " + std::to_string(id));
  }
  static std::string count(const std::string& from) { return value("SELECT COUNT(*) FROM " + from); }

  // Every test but the road finds the road's catalog of BARS.PICS, and with it the catalog
  // tables, which the first catalog makes: as it does when the road ran before it in this
  // process, which it need not (CTest runs the program's tests in parts).
  void SetUp() override {
    if (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) != "Road") {
      ASSERT_NO_FATAL_FAILURE(barsCatalogued());
    }
  }

  // The catalog of BARS.PICS by average colour and colour histogram with every image of the
  // column catalogued, as the road leaves it; made when the column has none.
  static void barsCatalogued() {
    if (count("SYSCAT.TABLES WHERE TABSCHEMA = 'TAVOSYS' AND TABNAME = 'VEXOMETA'") == "1" &&
        catalogOf("BARS.PICS") != "<no row>")
      return;
    Client c(db_);
    ASSERT_EQ(c.request(ZVCREATECATALOG, {"BARS.PICS", "PIC", 0}), answer(0));
    for (const char* feature : {"averagecolor", "histogram"})
      ASSERT_EQ(c.request(ZVADDFEATURE, {"BARS.PICS", "PIC", feature}), answer(0)) << feature;
    ASSERT_EQ(c.request(ZVCATALOGCOLUMN, {"BARS.PICS", "PIC"}), answer(0));
  }

  static std::string db_;
  static KmxsrvProcess* server_;
};

std::string VexoCatalog::db_;
KmxsrvProcess* VexoCatalog::server_ = nullptr;

// ---- the road -----------------------------------------------------------------------------------

TEST_F(VexoCatalog, Road) {
  // The server started before any catalog existed: the monitor waits at its gate.
  EXPECT_NE(server_->file(db_ + ".trc").find("catalog monitor held at its gate"), std::string::npos);
  Client c(db_);
  EXPECT_EQ(c.request(ZVCREATECATALOG, {"bars.pics", "pic", 0}), answer(0));
  EXPECT_EQ(
      value("SELECT TRIM(ZVCATNAME) || ',' || TRIM(ZVSAMPELTABLE) || ',' || CAST(ZVINDEX AS VARCHAR(9)) || "
            "',' || CAST(ZVAUTO AS VARCHAR(9)) || ',' || CAST(FCOUNT AS VARCHAR(9)) || ',' || "
            "TRIM(ZVTABLE) || ',' || TRIM(ZVCOLUMN) FROM TAVOSYS.VEXOMETA"),
      "Q1,Q1,1,0,0,BARS.PICS,PIC");
  EXPECT_NE(value("SELECT ZVNODEGROUP FROM TAVOSYS.VEXOMETA"), "<null>");
  EXPECT_EQ(count("TAVOSYS.RQLIMAGETRIGGERS WHERE SUBSTR(TRIGGERNAME, 9, 4) = 'VEXO'"), "4");
  EXPECT_EQ(count("pg_trigger WHERE tgname LIKE 'vexo%'"), "4");
  EXPECT_EQ(count("pg_proc WHERE prosrc LIKE '%TAVOSYS.VEXOADD%' AND prosrc <> UPPER(prosrc)"), "0")
      << "trigger texts are wholly upper case";
  EXPECT_EQ(count("TAVOSYS.VEXOADD"), "6");
  EXPECT_EQ(count("TAVOSYS.VEXOADD WHERE IMAGE_ID = '" + handle(5) + "'"), "1");

  // A second create for the column changes nothing.
  EXPECT_EQ(c.request(ZVCREATECATALOG, {"BARS.PICS", "PIC", 1}), answer(176, "Column Already has a catalog"));
  EXPECT_EQ(count("TAVOSYS.VEXOMETA"), "1");
  EXPECT_EQ(count("TAVOSYS.RQLIMAGETRIGGERS WHERE SUBSTR(TRIGGERNAME, 9, 4) = 'VEXO'"), "4");

  // A catalog without features.
  EXPECT_EQ(c.request(ZVCATALOGIMAGE, {"BARS.PICS", "PIC", handle(1)}), answer(0, "No Features to catalog"));
  EXPECT_EQ(c.request(ZVCATALOGCOLUMN, {"BARS.PICS", "PIC"}), answer(0, "No Features to catalog"));
  EXPECT_EQ(c.request(ZVREANALYZECATALOG, {"BARS.PICS", "PIC", "x"}), answer(0));

  // Features.
  struct {
    long code;
    std::string name;
    Answer expected;
  } features[] = {
      {ZVADDFEATURE, "averagecolor", answer(0)},
      {ZVADDFEATURE, "Histogram", answer(0)},
      {ZVADDFEATURE, "AVERAGE", answer(201, "ZvColorFeatureClass")},
      {ZVADDFEATURE, "nosuch", answer(202, "nosuch")},
      {ZVREMOVEFEATURE, "texture", answer(203, "ZvTextureFeatureClass")},
      {ZVADDFEATURE, std::string(2000, 'x'), answer(202, std::string(2000, 'x'))},
  };
  for (const auto& f : features)
    EXPECT_EQ(c.request(f.code, {"bars.pics", "pic", f.name}), f.expected) << f.name;
  EXPECT_EQ(value("SELECT TRIM(ZVFEATURES) || ',' || CAST(FCOUNT AS VARCHAR(9)) FROM TAVOSYS.VEXOMETA"),
            "ZvColorFeatureClass ZvColorHistogramFeatureClass,2");
  {
    Engine e(catalogDir());
    ASSERT_TRUE(e.open("Q1"));
    EXPECT_EQ(e.classes(), "ZvColorFeatureClass ZvColorHistogramFeatureClass");
  }

  // The column's queue.
  EXPECT_EQ(c.request(ZVCATALOGCOLUMN, {"BARS.PICS", "PIC"}), answer(0));
  EXPECT_EQ(count("TAVOSYS.VEXOADD"), "0");
  {
    Engine e(catalogDir());
    ASSERT_TRUE(e.open("Q1"));
    for (const char* cls : {"ZvColorFeatureClass", "ZvColorHistogramFeatureClass"}) {
      EXPECT_EQ(e.records(cls), 6u) << cls;
      for (int id = 1; id <= 6; ++id) EXPECT_TRUE(e.holds(handle(id), cls)) << cls << " " << id;
    }
  }
  EXPECT_EQ(c.request(ZVCATALOGCOLUMN, {"BARS.PICS", "PIC"}), answer(0, "No Images to catalog"));
  {
    // A queued handle whose metadata rows are gone.
    Connection q;
    q.execOk("INSERT INTO TAVOSYS.VEXOADD VALUES ('BARS.PICS', 'PIC', 'gone" + handle(1).substr(4) + "')");
  }
  EXPECT_EQ(c.request(ZVCATALOGCOLUMN, {"BARS.PICS", "PIC"}),
            answer(175,
                   "Images cataloged errors detected: 1 of 1 images not cataloged, listed in "
                   "TAVOSYS.VEXOERROR"));
  EXPECT_EQ(count("TAVOSYS.VEXOERROR WHERE ERROR_TEXT = 'Failed to index'"), "1");
  EXPECT_EQ(count("TAVOSYS.VEXOADD"), "0");

  // One image out and in again.
  EXPECT_EQ(c.request(ZVUNCATALOGIMAGE, {"BARS.PICS", "PIC", handle(5)}), answer(0));
  EXPECT_EQ(c.request(ZVUNCATALOGIMAGE, {"BARS.PICS", "PIC", handle(5)}), answer(175, handle(5)));
  EXPECT_EQ(c.request(ZVCATALOGIMAGE, {"BARS.PICS", "PIC", handle(5)}), answer(0));
  Answer again = c.request(ZVCATALOGIMAGE, {"BARS.PICS", "PIC", handle(5)});
  EXPECT_EQ(again.rc, 174);
  EXPECT_EQ(again.text.rfind("Operating system error errono is ", 0), 0u) << again.text;
  // The server file is read in place and stays; the database's content went through a
  // temporary file that is gone.
  EXPECT_EQ(c.request(ZVUNCATALOGIMAGE, {"BARS.PICS", "PIC", handle(6)}), answer(0));
  EXPECT_EQ(c.request(ZVCATALOGIMAGE, {"BARS.PICS", "PIC", handle(6)}), answer(0));
  struct stat st;
  EXPECT_EQ(::stat((kTop + "/import/bar6.bmp").c_str(), &st), 0);
  EXPECT_EQ(std::system(("test -z \"$(ls -A '" + kTop + "/temp')\"").c_str()), 0) << "temporary files left";
  EXPECT_EQ(c.request(ZVREANALYZECATALOG, {"BARS.PICS", "PIC", "averagecolor"}), answer(0));

  // A column without a catalog: nothing runs.
  EXPECT_EQ(c.request(ZVSETCOLATTRS, {"BARS.NONE", "PIC", 1}),
            answer(175, "open failed did not find table column pair"));
  // The gate opened at the next accepted client after the create.
  Client next(db_);
  EXPECT_TRUE(eventually([] {
    return server_->file(db_ + ".trc").find("catalog monitor passed its gate") != std::string::npos;
  }));
}

// ---- catalog rows, names and deletion ---------------------------------------------------------

TEST_F(VexoCatalog, IndexesAreReusedOnlyAtTheTopAndStartEmpty) {
  Client c(db_);
  for (const char* t : {"BARS.R1", "BARS.R2", "BARS.R3"})
    ASSERT_EQ(c.request(ZVCREATECATALOG, {t, "PIC", 0}), answer(0)) << t;
  const int q1 = std::stoi(catalogOf("BARS.R1").substr(1));
  EXPECT_EQ(catalogOf("BARS.R2"), "Q" + std::to_string(q1 + 1));
  EXPECT_EQ(catalogOf("BARS.R3"), "Q" + std::to_string(q1 + 2));
  // Below the highest: never given again.
  ASSERT_EQ(c.request(ZVDELETECATALOG, {"BARS.R2", "PIC"}), answer(0));
  ASSERT_EQ(c.request(ZVCREATECATALOG, {"BARS.R4", "PIC", 0}), answer(0));
  const std::string top = "Q" + std::to_string(q1 + 3);
  EXPECT_EQ(catalogOf("BARS.R4"), top);
  // The highest: given again, and its files start empty even when some were left behind.
  ASSERT_EQ(c.request(ZVADDFEATURE, {"BARS.R4", "PIC", "histogram"}), answer(0));
  ASSERT_EQ(c.request(ZVDELETECATALOG, {"BARS.R4", "PIC"}), answer(0));
  struct stat st;
  EXPECT_NE(::stat((catalogDir() + "/FeatIdx." + top).c_str(), &st), 0) << "deleted catalog's files";
  ASSERT_EQ(
      std::system(("cp -p " + catalogDir() + "/FeatIdx.Q1 " + catalogDir() + "/FeatIdx." + top).c_str()), 0);
  ASSERT_EQ(c.request(ZVCREATECATALOG, {"BARS.R4", "PIC", 0}), answer(0));
  EXPECT_EQ(catalogOf("BARS.R4"), top);
  Engine e(catalogDir());
  ASSERT_TRUE(e.open(top));
  EXPECT_EQ(e.classes(), "");
}

TEST_F(VexoCatalog, DeleteRemovesRowQueuesTriggersAndFiles) {
  Client c(db_);
  ASSERT_EQ(c.request(ZVCREATECATALOG, {"BARS.R5", "PIC", 0}), answer(0));
  const std::string name = catalogOf("BARS.R5");
  ASSERT_EQ(c.request(ZVADDFEATURE, {"BARS.R5", "PIC", "average"}), answer(0));
  {
    Connection q;
    q.execOk("INSERT INTO BARS.R5 VALUES (1, 'h1')");  // queued by trigger A
    q.execOk("INSERT INTO TAVOSYS.VEXOERROR VALUES ('BARS.R5', 'PIC', 'h0', 'Failed to index')");
  }
  EXPECT_EQ(count("TAVOSYS.VEXOADD WHERE TABLE_NAME = 'BARS.R5'"), "1");
  ASSERT_EQ(c.request(ZVDELETECATALOG, {"bars.r5", "pic"}), answer(0));
  EXPECT_EQ(count("TAVOSYS.VEXOMETA WHERE ZVTABLE = 'BARS.R5'"), "0");
  for (const char* q : {"VEXOADD", "VEXOERROR"})
    EXPECT_EQ(count(std::string("TAVOSYS.") + q + " WHERE TABLE_NAME = 'BARS.R5'"), "0") << q;
  EXPECT_EQ(count("TAVOSYS.RQLIMAGETRIGGERS WHERE TNAME = 'R5'"), "0");
  EXPECT_EQ(count("pg_trigger WHERE tgrelid = 'bars.r5'::regclass"), "0");
  struct stat st;
  EXPECT_NE(::stat((catalogDir() + "/FeatIdx." + name).c_str(), &st), 0);
  EXPECT_EQ(c.request(ZVDELETECATALOG, {"BARS.R5", "PIC"}),
            answer(175, "open failed did not find table column pair"));

  // A drop that fails (the directory refuses removals) still cleans up, then tells.
  ASSERT_EQ(c.request(ZVCREATECATALOG, {"BARS.R5", "PIC", 0}), answer(0));
  ASSERT_EQ(c.request(ZVADDFEATURE, {"BARS.R5", "PIC", "average"}), answer(0));
  const std::string again = catalogOf("BARS.R5");
  ASSERT_EQ(::chmod(catalogDir().c_str(), 0500), 0);
  EXPECT_EQ(c.request(ZVDELETECATALOG, {"BARS.R5", "PIC"}), answer(178, "The Delete Catalog failed"));
  ::chmod(catalogDir().c_str(), 0700);
  EXPECT_EQ(count("TAVOSYS.VEXOMETA WHERE ZVTABLE = 'BARS.R5'"), "0");
  EXPECT_EQ(count("TAVOSYS.RQLIMAGETRIGGERS WHERE TNAME = 'R5'"), "0");
}

TEST_F(VexoCatalog, CreateWhoseTriggersFailLeavesNothing) {
  // A column the table does not have: the update trigger cannot be made.
  Client c(db_);
  const std::string before = count("TAVOSYS.VEXOMETA");
  const std::string next = value("SELECT 'Q' || CAST(MAX(ZVINDEX) + 1 AS VARCHAR(9)) FROM TAVOSYS.VEXOMETA");
  Answer a = c.request(ZVCREATECATALOG, {"BARS.R6", "NOPE", 0});
  EXPECT_EQ(a.rc, 172);
  EXPECT_FALSE(a.text.empty());
  EXPECT_EQ(count("TAVOSYS.VEXOMETA"), before);
  EXPECT_EQ(count("TAVOSYS.RQLIMAGETRIGGERS WHERE TNAME = 'R6'"), "0");
  EXPECT_EQ(count("pg_trigger WHERE tgrelid = 'bars.r6'::regclass"), "0");
  struct stat st;
  EXPECT_NE(::stat((catalogDir() + "/FeatIdx." + next).c_str(), &st), 0) << "the engine catalog made goes";
}

TEST_F(VexoCatalog, NamesThatAreNoIdentifiersRunNothing) {
  Client c(db_);
  const std::string before = count("TAVOSYS.VEXOMETA");
  const std::string triggers = count("pg_trigger");
  const std::string names[] = {"BARS.PI'CS", "BARS.PICS;DROP",      "BARS .PICS",          "",
                               "A.B.C",      std::string(200, 'T'), "BARS.PICS' OR 'A'='A"};
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    Answer a = c.request(ZVCREATECATALOG, {n, "PIC", 0});
    EXPECT_EQ(a.rc, 172);
    EXPECT_NE(a.text.find(IString::upperCase(IString(n)).str()), std::string::npos) << a.text;
    EXPECT_EQ(c.request(ZVCREATECATALOG, {"BARS.R6", n, 0}).rc, 172);
    for (long code : {ZVDELETECATALOG, ZVCATALOGCOLUMN})
      EXPECT_EQ(c.request(code, {n, "PIC"}), answer(175, "open failed did not find table column pair"));
    EXPECT_EQ(c.request(ZVSETCOLATTRS, {"BARS.PICS", n, 1}),
              answer(175, "open failed did not find table column pair"));
  }
  EXPECT_EQ(count("TAVOSYS.VEXOMETA"), before);
  EXPECT_EQ(count("pg_trigger"), triggers);
}

TEST_F(VexoCatalog, PacketsCutShortRunNothing) {
  Client c(db_);
  for (long code = ZVADDFEATURE; code <= ZVREMOVESAMPLE; ++code) {
    SCOPED_TRACE(code);
    // Only the table: every request but the sampler ones reads a column after it.
    Answer a = c.request(code, {"BARS.R7"});
    EXPECT_NE(a.rc, 0);
    EXPECT_EQ(a.code, RETURN_CODE);
  }
  // A string whose length word promises more than the packet holds.
  CommPacket* p = new CommPacket(ZVCREATECATALOG, 4096);
  p->add(IString("BARS.R7"));
  p->add(1000L);
  p->add(3L, "PIC");
  EXPECT_EQ(c.send(p).rc, -1);
  EXPECT_EQ(count("TAVOSYS.VEXOMETA WHERE ZVTABLE = 'BARS.R7'"), "0");
  // The server goes on serving.
  Client next(db_);
  EXPECT_EQ(next.request(ZVREMOVESAMPLE, {"/elsewhere"}), answer(-1));
}

// ---- samplers -----------------------------------------------------------------------------------

TEST_F(VexoCatalog, SamplersLiveInTheDatabasesCatalogDirectory) {
  Client c(db_);
  EXPECT_EQ(c.request(ZVCREATESAMPLER, {"/elsewhere/vexo/X", "s1", "averagecolor"}), answer(0));
  struct stat st;
  EXPECT_EQ(::stat((catalogDir() + "/SampIdx").c_str(), &st), 0);
  EXPECT_NE(::stat("/elsewhere", &st), 0);
  const std::string good = kTop + "/temp/sample.bmp";
  ASSERT_EQ(std::system(("cp " + kTop + "/import/bar2.bmp " + good + " && chmod 0640 " + good).c_str()), 0);
  giveToOwner(good);  // the request server's account reads it
  EXPECT_EQ(c.request(ZVADDSAMPLE, {"/elsewhere", "S1", "key1", good}), answer(0));
  EXPECT_EQ(c.request(ZVADDSAMPLE, {"/elsewhere", "S1", "key4", good}), answer(0));
  EXPECT_EQ(::stat(good.c_str(), &st), 0) << "a readable sample is the caller's to remove";
  ::unlink(good.c_str());
  // Removing a sample takes it out of the engine's sampler: a second removal finds nothing.
  EXPECT_EQ(c.request(ZVREMOVESAMPLE, {"/elsewhere", "s1", "key4"}), answer(0));
  EXPECT_EQ(c.request(ZVREMOVESAMPLE, {"/elsewhere", "S1", "key4"}).rc, 174);
  // Unreadable: removed when it lies in the temporary directory, left elsewhere.
  const std::string badTemp = kTop + "/temp/bad.bmp", badElsewhere = kTop + "/import/bad.bmp";
  for (const std::string& f : {badTemp, badElsewhere}) {
    std::ofstream(f) << "not an image";
    ::chmod(f.c_str(), 0644);
    Answer a = c.request(ZVADDSAMPLE, {"/elsewhere", "S1", "key2", f});
    EXPECT_EQ(a.rc, 174) << f;
  }
  EXPECT_NE(::stat(badTemp.c_str(), &st), 0);
  EXPECT_EQ(::stat(badElsewhere.c_str(), &st), 0);
  ::unlink(badElsewhere.c_str());
  // Not a regular file: not read, not removed.
  EXPECT_EQ(c.request(ZVADDSAMPLE, {"/elsewhere", "S1", "key3", kTop + "/temp"}).rc, 174);
  EXPECT_EQ(::stat((kTop + "/temp").c_str(), &st), 0);
  // After a failed request the next request starts from 0 and an empty text.
  EXPECT_EQ(c.request(ZVREMOVESAMPLE, {"/elsewhere", "S1", "key1"}), answer(0));
  EXPECT_EQ(c.request(ZVDELETESAMPLER, {"/elsewhere", "s1"}), answer(0));
}

// ---- the monitor ------------------------------------------------------------------------------

TEST_F(VexoCatalog, MonitorKeepsTheCatalogInStep) {
  Client c(db_);
  ASSERT_EQ(c.request(ZVCREATECATALOG, {"BARS.AUTO", "PIC", 1}), answer(0));
  ASSERT_EQ(c.request(ZVADDFEATURE, {"BARS.AUTO", "PIC", "averagecolor"}), answer(0));
  const std::string name = catalogOf("BARS.AUTO");
  Client gate(db_);  // the gate opens at the next accepted client
  Connection q;
  // A row without an image first: it must not hold up the rows behind it.
  q.execOk("INSERT INTO BARS.AUTO VALUES (0, NULL)");
  for (int id = 1; id <= 3; ++id)
    q.execOk("INSERT INTO BARS.AUTO VALUES (" + std::to_string(id) + ", TAVOSYS.RQLImage('" + db_ +
             "', 'bar" + std::to_string(id) + ".bmp', 'ASIS', 1, NULL))");
  // A queue row of a column without a catalog stays.
  q.execOk("INSERT INTO TAVOSYS.VEXOINSERT VALUES ('BARS.NOCAT', 'PIC', 'orphan')");
  auto auto_ = [](int id) {
    return value("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.AUTO WHERE ID = " + std::to_string(id));
  };
  auto holds = [&](const std::string& key) {
    Engine e(catalogDir());
    return e.open(name) && e.holds(key, "ZvColorFeatureClass");
  };
  ASSERT_TRUE(eventually([&] { return count("TAVOSYS.VEXOINSERT WHERE TABLE_NAME = 'BARS.AUTO'") == "0"; }));
  for (int id = 1; id <= 3; ++id) EXPECT_TRUE(holds(auto_(id))) << id;
  EXPECT_EQ(count("TAVOSYS.VEXOERROR WHERE TABLE_NAME = 'BARS.AUTO'"), "0");

  // An updated image: the new handle in, the old one out.
  const std::string old1 = auto_(1);
  q.execOk("UPDATE BARS.AUTO SET PIC = TAVOSYS.RQLImage('" + db_ +
           "', 'bar5.bmp', 'ASIS', 1, NULL) WHERE ID = 1");
  const std::string new1 = auto_(1);
  ASSERT_NE(old1, new1);
  EXPECT_TRUE(eventually([&] { return holds(new1) && !holds(old1); }));
  // A deleted row's record goes.
  const std::string h2 = auto_(2);
  q.execOk("DELETE FROM BARS.AUTO WHERE ID = 2");
  EXPECT_TRUE(eventually([&] { return !holds(h2); }));

  // With the flag 0 new images wait in VEXOADD, updates and deletions still reach the catalog.
  ASSERT_EQ(c.request(ZVSETCOLATTRS, {"BARS.AUTO", "PIC", 0}), answer(0));
  q.execOk("INSERT INTO BARS.AUTO VALUES (4, TAVOSYS.RQLImage('" + db_ + "', 'bar4.bmp', 'ASIS', 1, NULL))");
  EXPECT_EQ(count("TAVOSYS.VEXOADD WHERE TABLE_NAME = 'BARS.AUTO'"), "1");
  const std::string h3 = auto_(3);
  q.execOk("DELETE FROM BARS.AUTO WHERE ID = 3");
  EXPECT_TRUE(eventually([&] { return !holds(h3); }));
  EXPECT_FALSE(holds(auto_(4)));
  EXPECT_EQ(count("TAVOSYS.VEXOINSERT WHERE IMAGE_ID = 'orphan'"), "1");
  EXPECT_EQ(count("TAVOSYS.VEXOINSERT WHERE IMAGE_ID IS NULL"), "0");
  q.execOk("DELETE FROM TAVOSYS.VEXOINSERT WHERE IMAGE_ID = 'orphan'");
}

// Images whose content is a file the system wrote into the store directory (a conversion's
// target, a large object stored as a file): the catalog server reads them where the export
// does, whichever import form wrote them. An image whose file cannot be read is counted in the
// reply, which points at the error table.
TEST_F(VexoCatalog, StoreFilesOfEveryImportFormAreCatalogued) {
  Connection q;
  const std::string db = "'" + db_ + "'";
  // The large-object forms take the content of image 2, a BMP in a store file itself.
  const std::string fromTwo = " FROM BARS.FILES WHERE ID = 2";
  struct Form {
    std::string sql;
    std::string file;  // the store file it writes
  } forms[] = {
      {"VALUES (1, TAVOSYS.RQLImage(" + db + ", 'bar1.bmp', 'BMP', 'GIF', 'conv1.gif', NULL))", "conv1.gif"},
      {"VALUES (2, TAVOSYS.RQLImage(" + db + ", 'bar2.bmp', 'BMP', 'BMP', '-x 20', 'conv2.bmp', NULL))",
       "conv2.bmp"},
      {"SELECT 3, TAVOSYS.RQLImage(" + db + ", TAVOSYS.Content(PIC), 'BMP', 'loc3.bmp', NULL)" + fromTwo,
       "loc3.bmp"},
      {"SELECT 4, TAVOSYS.RQLImage(" + db + ", TAVOSYS.Content(PIC), 'BMP', 1, 'loc4.bmp', NULL)" + fromTwo,
       "loc4.bmp"},
      {"SELECT 5, TAVOSYS.RQLImage(" + db + ", TAVOSYS.Content(PIC), 'BMP', 1, 'GIF', 'loc5.gif', NULL)" +
           fromTwo,
       "loc5.gif"},
  };
  for (const Form& f : forms) {
    q.execOk("INSERT INTO BARS.FILES " + f.sql);
    struct stat st;
    EXPECT_EQ(::stat((kTop + "/store/" + f.file).c_str(), &st), 0) << f.sql;
  }
  const int images = static_cast<int>(std::size(forms));
  ASSERT_EQ(count("BARS.FILES WHERE PIC IS NOT NULL"), std::to_string(images));
  auto files = [](int id) {
    return value("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.FILES WHERE ID = " + std::to_string(id));
  };

  Client c(db_);
  ASSERT_EQ(c.request(ZVCREATECATALOG, {"BARS.FILES", "PIC", 0}), answer(0));
  ASSERT_EQ(c.request(ZVADDFEATURE, {"BARS.FILES", "PIC", "averagecolor"}), answer(0));
  const std::string name = catalogOf("BARS.FILES");
  const std::string errors = "TAVOSYS.VEXOERROR WHERE TABLE_NAME = 'BARS.FILES'";
  EXPECT_EQ(c.request(ZVCATALOGCOLUMN, {"BARS.FILES", "PIC"}), answer(0));
  EXPECT_EQ(c.request(ZVREANALYZECATALOG, {"BARS.FILES", "PIC", "averagecolor"}), answer(0));
  EXPECT_EQ(count(errors), "0");
  {
    Engine e(catalogDir());
    ASSERT_TRUE(e.open(name));
    for (int id = 1; id <= images; ++id)
      EXPECT_TRUE(e.holds(files(id), "ZvColorFeatureClass")) << forms[id - 1].sql;
  }

  // A store file gone: the image fails, the others are catalogued, and the reply says how many
  // failed and where they are listed.
  ASSERT_EQ(::unlink((kTop + "/store/loc3.bmp").c_str()), 0);
  EXPECT_EQ(c.request(ZVREANALYZECATALOG, {"BARS.FILES", "PIC", "averagecolor"}),
            answer(175, "Images cataloged errors detected: 1 of " + std::to_string(images) +
                            " images not cataloged, listed in TAVOSYS.VEXOERROR"));
  EXPECT_EQ(count(errors + " AND IMAGE_ID = '" + files(3) + "'"), "1");
  // Each request sent again fails the image again and says so; the image stays listed once.
  for (int again = 0; again < 2; ++again)
    EXPECT_EQ(c.request(ZVREANALYZECATALOG, {"BARS.FILES", "PIC", "averagecolor"}).rc, 175);
  EXPECT_EQ(count(errors), "1");
  EXPECT_EQ(c.request(ZVDELETECATALOG, {"BARS.FILES", "PIC"}), answer(0));
  q.execOk("DELETE FROM BARS.FILES");
}

// ---- clients at once ----------------------------------------------------------------------------

TEST_F(VexoCatalog, CreatesAtOnceGetTheirOwnNamesAndTriggers) {
  // Two columns in the same second: two catalogs, four triggers each.
  {
    std::vector<Answer> answers(2);
    std::thread a([&] { answers[0] = Client(db_).request(ZVCREATECATALOG, {"BARS.R8", "PIC", 0}); });
    std::thread b([&] { answers[1] = Client(db_).request(ZVCREATECATALOG, {"BARS.R9", "PIC", 0}); });
    a.join();
    b.join();
    EXPECT_EQ(answers[0], answer(0));
    EXPECT_EQ(answers[1], answer(0));
    EXPECT_NE(catalogOf("BARS.R8"), catalogOf("BARS.R9"));
    for (const char* t : {"R8", "R9"}) {
      EXPECT_EQ(count(std::string("TAVOSYS.RQLIMAGETRIGGERS WHERE TNAME = '") + t + "'"), "4") << t;
      EXPECT_EQ(count(std::string("pg_trigger WHERE tgrelid = 'bars.") + t + "'::regclass"), "4") << t;
    }
  }
  // One column twice: one catalog.
  Client c(db_);
  ASSERT_EQ(c.request(ZVDELETECATALOG, {"BARS.R9", "PIC"}), answer(0));
  std::vector<Answer> answers(2);
  std::thread a([&] { answers[0] = Client(db_).request(ZVCREATECATALOG, {"BARS.R9", "PIC", 0}); });
  std::thread b([&] { answers[1] = Client(db_).request(ZVCREATECATALOG, {"BARS.R9", "PIC", 0}); });
  a.join();
  b.join();
  std::multiset<long> codes{answers[0].rc, answers[1].rc};
  EXPECT_EQ(codes, (std::multiset<long>{0, 176}));
  EXPECT_EQ(count("TAVOSYS.VEXOMETA WHERE ZVTABLE = 'BARS.R9'"), "1");
  EXPECT_EQ(count("pg_trigger WHERE tgrelid = 'bars.r9'::regclass"), "4");
}

TEST_F(VexoCatalog, EightClientsCatalogueOneCatalogAtOnce) {
  Connection q;
  for (int id = 1; id <= 16; ++id)
    q.execOk("INSERT INTO BARS.MANY VALUES (" + std::to_string(id) + ", TAVOSYS.RQLImage('" + db_ +
             "', 'bar" + std::to_string(id % 5 + 1) + ".bmp', 'ASIS', 1, NULL))");
  Client c(db_);
  ASSERT_EQ(c.request(ZVCREATECATALOG, {"BARS.MANY", "PIC", 0}), answer(0));
  ASSERT_EQ(c.request(ZVADDFEATURE, {"BARS.MANY", "PIC", "averagecolor"}), answer(0));
  ASSERT_EQ(c.request(ZVADDFEATURE, {"BARS.MANY", "PIC", "histogram"}), answer(0));
  ASSERT_EQ(c.request(ZVCATALOGCOLUMN, {"BARS.MANY", "PIC"}), answer(0));
  std::vector<std::string> handles;
  for (int id = 1; id <= 16; ++id)
    handles.push_back(
        value("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.MANY WHERE ID = " + std::to_string(id)));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Client me(db_);
      for (int round = 0; round < 4; ++round) {
        for (int k : {2 * t, 2 * t + 1}) {
          if (!(me.request(ZVUNCATALOGIMAGE, {"BARS.MANY", "PIC", handles[k]}) == answer(0))) ++wrong;
          if (!(me.request(ZVCATALOGIMAGE, {"BARS.MANY", "PIC", handles[k]}) == answer(0))) ++wrong;
        }
      }
    });
  }
  // Meanwhile another client re-analyses the first catalog.
  Client other(db_);
  EXPECT_EQ(other.request(ZVREANALYZECATALOG, {"BARS.PICS", "PIC", "x"}), answer(0));
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  Engine e(catalogDir());
  ASSERT_TRUE(e.open(catalogOf("BARS.MANY")));
  for (const char* cls : {"ZvColorFeatureClass", "ZvColorHistogramFeatureClass"}) {
    EXPECT_EQ(e.records(cls), 16u) << cls;
    for (const std::string& h : handles) EXPECT_TRUE(e.holds(h, cls)) << cls;
  }
}

// ---- damaged catalog files ----------------------------------------------------------------------

TEST_F(VexoCatalog, DamagedFilesAreAnsweredAndRestoredFilesWorkAgain) {
  Client c(db_);
  const std::string name = catalogOf("BARS.PICS");
  const std::string index = catalogDir() + "/FeatIdx." + name;
  ASSERT_EQ(std::system(("cp -p " + index + " " + index + ".keep").c_str()), 0);
  ASSERT_EQ(
      std::system(("dd if=/dev/urandom of=" + index + " bs=512 count=1 conv=notrunc 2>/dev/null").c_str()),
      0);
  for (long code : {ZVCATALOGIMAGE, ZVUNCATALOGIMAGE}) {
    Answer a = c.request(code, {"BARS.PICS", "PIC", handle(3)});
    EXPECT_TRUE(a.rc == 174 || a.rc == 177) << code << " " << a;
  }
  EXPECT_NE(c.request(ZVCATALOGCOLUMN, {"BARS.PICS", "PIC"}).rc, 0);
  ASSERT_EQ(std::system(("mv " + index + ".keep " + index).c_str()), 0);
  Client after(db_);
  EXPECT_EQ(after.request(ZVUNCATALOGIMAGE, {"BARS.PICS", "PIC", handle(3)}), answer(0));
  EXPECT_EQ(after.request(ZVCATALOGIMAGE, {"BARS.PICS", "PIC", handle(3)}), answer(0));
}

// A catalog whose files are gone while its row stays: as its delete leaves it between the two, and
// as a writer finds it that waited for the catalog's directory while the delete ran. No request
// and no pass of the monitor makes a file of it again: requests answer that it cannot be opened,
// the monitor leaves its queue rows (traced), and the delete then takes the rows.
TEST_F(VexoCatalog, WritersThatFindTheirCatalogDeletedMakeNoFileOfIt) {
  Client c(db_);
  ASSERT_EQ(c.request(ZVCREATECATALOG, {"BARS.GONE", "PIC", 1}), answer(0));
  ASSERT_EQ(c.request(ZVADDFEATURE, {"BARS.GONE", "PIC", "averagecolor"}), answer(0));
  const std::string name = catalogOf("BARS.GONE");
  Client gate(db_);  // the monitor's gate opens at the next accepted client
  Connection q;
  for (int id = 1; id <= 2; ++id)
    q.execOk("INSERT INTO BARS.GONE VALUES (" + std::to_string(id) + ", TAVOSYS.RQLImage('" + db_ +
             "', 'bar" + std::to_string(id) + ".bmp', 'ASIS', 1, NULL))");
  ASSERT_TRUE(eventually([] { return count("TAVOSYS.VEXOINSERT WHERE TABLE_NAME = 'BARS.GONE'") == "0"; }));
  const std::string h1 = value("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.GONE WHERE ID = 1");
  // The catalog's files, as the delete removes them first.
  auto files = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(catalogDir())) {
      const std::string f = e.path().filename().string();
      if (f.size() > name.size() && f.compare(f.size() - name.size() - 1, std::string::npos, "." + name) == 0)
        out.push_back(f);
    }
    return out;
  };
  ASSERT_FALSE(files().empty());
  for (const std::string& f : files()) ASSERT_EQ(::unlink((catalogDir() + "/" + f).c_str()), 0) << f;

  const struct {
    long code;
    std::vector<Field> fields;
  } requests[] = {
      {ZVCATALOGIMAGE, {"BARS.GONE", "PIC", h1}},
      {ZVUNCATALOGIMAGE, {"BARS.GONE", "PIC", h1}},
      {ZVADDFEATURE, {"BARS.GONE", "PIC", "histogram"}},
      {ZVREMOVEFEATURE, {"BARS.GONE", "PIC", "averagecolor"}},
      {ZVCATALOGCOLUMN, {"BARS.GONE", "PIC"}},
  };
  for (const auto& r : requests) {
    EXPECT_NE(c.request(r.code, r.fields).rc, 0) << r.code;
    EXPECT_EQ(files(), std::vector<std::string>{}) << r.code;
  }
  // The monitor: an inserted and a deleted image of the column.
  q.execOk("DELETE FROM BARS.GONE WHERE ID = 1");
  q.execOk("INSERT INTO BARS.GONE VALUES (3, TAVOSYS.RQLImage('" + db_ + "', 'bar3.bmp', 'ASIS', 1, NULL))");
  auto left = [](const std::string& queue) {
    const std::string t = server_->file(db_ + ".trc");
    const std::string row = "queue " + queue + " row of \"BARS.GONE\" \"PIC\" image \"";
    for (size_t at = t.find(row); at != std::string::npos; at = t.find(row, at + 1))
      if (t.substr(at, t.find('\n', at) - at).find("\" left: its catalog is gone") != std::string::npos)
        return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return left("vexoinsert") && left("vexodelete"); }))
      << server_->file(db_ + ".trc").substr(0, 4000);
  EXPECT_EQ(files(), std::vector<std::string>{});
  EXPECT_EQ(count("TAVOSYS.VEXOERROR WHERE TABLE_NAME = 'BARS.GONE'"), "0");
  // The delete finishes: the catalog's row and queues go, and no file comes back.
  ASSERT_EQ(c.request(ZVDELETECATALOG, {"BARS.GONE", "PIC"}), answer(0));
  for (const char* queue : {"VEXOINSERT", "VEXODELETE"})
    EXPECT_EQ(count(std::string("TAVOSYS.") + queue + " WHERE TABLE_NAME = 'BARS.GONE'"), "0") << queue;
  EXPECT_EQ(files(), std::vector<std::string>{});
}

// ---- node preparation ---------------------------------------------------------------------------

TEST_F(VexoCatalog, NodePreparationMakesTheCatalogsOfTheNode) {
  const std::string key = "SOFTWARE\\KTX\\RQL Extenders\\PROFILES\\" + ThrowAwayInstance::shared().name();
  // As the daemon prepares a node: as the instance owner's account, whose peer map gives the
  // reading role the preparation logs in as, in a data path that account owns.
  auto prepare = [&](const std::string& dataPath) {
    giveToOwner(dataPath);
    kmx::os::regSetValue(nullptr, key, "RQLMMDATAPATH", dataPath);
    const CommandResult r = runCommand(VEXO_NODE_PREP, {"0"}, ThrowAwayInstance::shared().owner());
    kmx::os::regDeleteValue(nullptr, key, "RQLMMDATAPATH");
    std::ofstream(dataPath + ".out") << r.out << r.err;
    return r.status;
  };
  const std::string fresh = kTop + "/data1";
  ASSERT_EQ(::mkdir(fresh.c_str(), 0755), 0);
  EXPECT_EQ(prepare(fresh), 0) << fileText(fresh + ".out");
  const std::string q1 = catalogOf("BARS.PICS");
  {
    Engine e(fresh + "/NODE0000/VEXO/" + db_);
    ASSERT_TRUE(e.open(q1)) << fileText(fresh + ".out");
    EXPECT_EQ(e.classes(), "ZvColorFeatureClass ZvColorHistogramFeatureClass");
    EXPECT_EQ(e.records("ZvColorFeatureClass"), 0u);
  }
  // On the directory the server uses, the catalog keeps its records.
  uint32_t before = 0;
  {
    Engine e(catalogDir());
    ASSERT_TRUE(e.open(q1));
    before = e.records("ZvColorFeatureClass");
  }
  ASSERT_GT(before, 0u);
  const std::string shared = kTop + "/data2";
  ASSERT_EQ(std::system(("mkdir -p " + shared + "/NODE0000/VEXO && ln -s " + catalogDir() + " " + shared +
                         "/NODE0000/VEXO/" + db_)
                            .c_str()),
            0);
  EXPECT_EQ(prepare(shared), 0) << fileText(shared + ".out");
  Engine e(catalogDir());
  ASSERT_TRUE(e.open(q1));
  EXPECT_EQ(e.records("ZvColorFeatureClass"), before);
  EXPECT_EQ(e.classes(), "ZvColorFeatureClass ZvColorHistogramFeatureClass");
}

// ---- a crash of the server ----------------------------------------------------------------------

TEST_F(VexoCatalog, AfterACrashTheQueueDrainsAndTheFilesOpen) {
  Client c(db_);
  if (catalogOf("BARS.AUTO") == "<no row>") {
    ASSERT_EQ(c.request(ZVCREATECATALOG, {"BARS.AUTO", "PIC", 1}), answer(0));
    ASSERT_EQ(c.request(ZVADDFEATURE, {"BARS.AUTO", "PIC", "averagecolor"}), answer(0));
  }
  ASSERT_EQ(c.request(ZVSETCOLATTRS, {"BARS.AUTO", "PIC", 1}), answer(0));
  Connection q;
  q.execOk("DELETE FROM TAVOSYS.VEXOERROR WHERE TABLE_NAME = 'BARS.AUTO'");
  for (int id = 100; id < 300; ++id)
    q.execOk("INSERT INTO BARS.AUTO VALUES (" + std::to_string(id) + ", TAVOSYS.RQLImage('" + db_ +
             "', 'bar" + std::to_string(id % 5 + 1) + ".bmp', 'ASIS', 1, NULL))");
  // Killed while the monitor works through the queue.
  ASSERT_TRUE(eventually([] {
    const long left = std::stol(count("TAVOSYS.VEXOINSERT WHERE TABLE_NAME = 'BARS.AUTO'"));
    return left < 190;
  }));
  server_->stop(SIGKILL);
  server_->start({"-t", "-f", db_}, db_);
  Client after(db_);  // the gate opens at the first client
  ASSERT_TRUE(eventually([] { return count("TAVOSYS.VEXOINSERT WHERE TABLE_NAME = 'BARS.AUTO'") == "0"; }));
  Engine e(catalogDir());
  ASSERT_TRUE(e.open(catalogOf("BARS.AUTO")));
  int missing = 0;
  for (int id = 100; id < 300; ++id) {
    const std::string h =
        value("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.AUTO WHERE ID = " + std::to_string(id));
    if (!e.holds(h, "ZvColorFeatureClass") && count("TAVOSYS.VEXOERROR WHERE IMAGE_ID = '" + h + "'") == "0")
      ++missing;
  }
  EXPECT_EQ(missing, 0);
}

// The database server stopped and started again under a running request server: the monitor's
// connections are made again, and an image inserted afterwards is catalogued as before (the
// monitor at a pass every three seconds); a client connected before the restart makes a catalog.
TEST_F(VexoCatalog, AfterTheDatabaseServerRestartsTheMonitorCataloguesAgain) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  Client c(db_);
  // The column's catalog, made by an earlier test or here.
  const Answer made = c.request(ZVCREATECATALOG, {"BARS.AUTO", "PIC", 1});
  ASSERT_TRUE(made == answer(0) || made.rc == 176) << made;
  const Answer feature = c.request(ZVADDFEATURE, {"BARS.AUTO", "PIC", "averagecolor"});
  ASSERT_TRUE(feature == answer(0) || feature.rc == 201) << feature;
  ASSERT_EQ(c.request(ZVSETCOLATTRS, {"BARS.AUTO", "PIC", 1}), answer(0));
  ::setenv("RQLMMCATALOGDELAY", "3", 1);
  server_->stop();
  server_->start({"-t", "-f", db_}, db_);
  ::setenv("RQLMMCATALOGDELAY", "1", 1);  // for the servers the later tests start
  Client gate(db_);                       // the gate opens at the first client
  const std::string name = catalogOf("BARS.AUTO");
  auto catalogued = [&](int id) {
    const std::string h =
        value("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.AUTO WHERE ID = " + std::to_string(id));
    Engine e(catalogDir());
    return count("TAVOSYS.VEXOINSERT WHERE IMAGE_ID = '" + h + "'") == "0" && e.open(name) &&
           e.holds(h, "ZvColorFeatureClass");
  };
  auto insert = [&](int id) {
    Connection q;
    q.execOk("INSERT INTO BARS.AUTO VALUES (" + std::to_string(id) + ", TAVOSYS.RQLImage('" + db_ +
             "', 'bar2.bmp', 'ASIS', 1, NULL))");
  };
  insert(400);
  ASSERT_TRUE(eventually([&] { return catalogued(400); })) << "no cataloguing before the restart";

  {
    Connection q;
    q.execOk("CREATE TABLE BARS.RESTART (ID INTEGER, PIC VARCHAR(250))");
    giveToRequestServer(q, "BARS.RESTART");
  }
  ASSERT_EQ(inst.rql({"instance", "stop", inst.name()}).status, 0);
  ASSERT_EQ(inst.rql({"instance", "start", inst.name()}).status, 0);
  ASSERT_TRUE(server_->running());
  // A client connected before the restart: its connection is made again for its next request.
  EXPECT_EQ(gate.request(ZVCREATECATALOG, {"BARS.RESTART", "PIC", 0}), answer(0));
  EXPECT_EQ(gate.request(ZVDELETECATALOG, {"BARS.RESTART", "PIC"}), answer(0));
  insert(401);
  EXPECT_TRUE(eventually([&] { return catalogued(401); }))
      << "queued: " << count("TAVOSYS.VEXOINSERT WHERE TABLE_NAME = 'BARS.AUTO'");
  EXPECT_NE(
      server_->file(db_ + ".trc").find("catalog monitor: its updatable connection was lost; connected again"),
      std::string::npos);
  Connection q;
  q.execOk("DROP TABLE BARS.RESTART");
  q.execOk("DELETE FROM BARS.AUTO WHERE ID IN (400, 401)");
  ASSERT_TRUE(eventually([] { return count("TAVOSYS.VEXODELETE WHERE TABLE_NAME = 'BARS.AUTO'") == "0"; }));
}

// A server killed while it catalogues a column of 1,000 images: after the restart the same
// request finishes, and every image is catalogued exactly once (held by every class, counted
// once) without an error row; no image of the cut batch stays half written.
TEST_F(VexoCatalog, AColumnCataloguedAgainAfterAKillHoldsEveryImageOnce) {
  constexpr int kImages = 1000;
  Connection q;
  q.execOk("INSERT INTO BARS.BULK SELECT g, TAVOSYS.RQLImage('" + db_ +
           "', 'bar' || CAST(MOD(g, 5) + 1 AS VARCHAR(2)) || '.bmp', 'ASIS', 1, NULL) "
           "FROM generate_series(1, " +
           std::to_string(kImages) + ") AS g");
  Client c(db_);
  ASSERT_EQ(c.request(ZVCREATECATALOG, {"BARS.BULK", "PIC", 0}), answer(0));
  const std::vector<std::string> classes = {"ZvColorFeatureClass", "ZvColorHistogramFeatureClass",
                                            "ZvTextureFeatureClass"};
  for (const char* f : {"averagecolor", "histogram", "texture"})
    ASSERT_EQ(c.request(ZVADDFEATURE, {"BARS.BULK", "PIC", f}), answer(0));
  ASSERT_EQ(count("TAVOSYS.VEXOADD WHERE TABLE_NAME = 'BARS.BULK'"), std::to_string(kImages));
  const std::string name = catalogOf("BARS.BULK");
  auto held = [&] {
    Engine e(catalogDir());
    return e.open(name) ? e.records("ZvColorFeatureClass") : 0u;
  };
  // The request runs on a thread of its own; the server is killed once part of the column
  // is catalogued.
  Answer cut;
  std::thread first([&] {
    Client k(db_);
    cut = k.request(ZVCATALOGCOLUMN, {"BARS.BULK", "PIC"});
  });
  ASSERT_TRUE(eventually([&] { return held() >= 100; }));
  server_->stop(SIGKILL);
  first.join();
  const uint32_t atKill = held();
  std::cout << "[ info ] killed with " << atKill << " of " << kImages << " images catalogued (first request "
            << (cut.rc == -1 ? "cut" : "answered") << ")" << std::endl;
  server_->start({"-t", "-f", db_}, db_);
  Client after(db_);
  EXPECT_EQ(after.request(ZVCATALOGCOLUMN, {"BARS.BULK", "PIC"}), answer(0));
  EXPECT_EQ(count("TAVOSYS.VEXOADD WHERE TABLE_NAME = 'BARS.BULK'"), "0");
  EXPECT_EQ(count("TAVOSYS.VEXOERROR WHERE TABLE_NAME = 'BARS.BULK'"), "0");
  struct stat st;
  EXPECT_NE(::stat((catalogDir() + "/Pending." + name).c_str(), &st), 0) << "the pending file stays";
  Engine e(catalogDir());
  ASSERT_TRUE(e.open(name));
  std::vector<std::string> handles;
  {
    Connection h;
    for (int id = 1; id <= kImages; ++id)
      handles.push_back(
          h.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.BULK WHERE ID = " + std::to_string(id)));
  }
  for (const std::string& cls : classes) {
    EXPECT_EQ(e.records(cls), static_cast<uint32_t>(kImages)) << cls;
    int missing = 0;
    for (const std::string& h : handles) missing += e.holds(h, cls) ? 0 : 1;
    EXPECT_EQ(missing, 0) << cls;
  }
}

// ---- the monitor killed inside its work ---------------------------------------------------------

// Waits for a whole-image feature table of a catalog ("<class>F.<catalog>" in its directory) to
// be written and closed: an inotify watch made before the work that writes starts. (A table is
// opened and closed once without a write before it is written: that close does not count.)
class FeatureTableWrites {
 public:
  FeatureTableWrites(const std::string& dir, const std::string& catalog) : suffix_("F." + catalog) {
    fd_ = ::inotify_init1(IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    if (fd_ >= 0) {
      EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE), 0);
    }
  }
  ~FeatureTableWrites() {
    if (fd_ >= 0) ::close(fd_);
  }
  FeatureTableWrites(const FeatureTableWrites&) = delete;
  FeatureTableWrites& operator=(const FeatureTableWrites&) = delete;
  // True once such a table was written and closed; false when none was within two minutes.
  bool first() {
    alignas(inotify_event) char buffer[8192];
    std::string modified;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (fd_ >= 0 && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = e->len > 0 ? e->name : "";
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (name.size() <= suffix_.size() ||
            name.compare(name.size() - suffix_.size(), suffix_.size(), suffix_) != 0)
          continue;
        if ((e->mask & IN_MODIFY) && modified.empty()) modified = name;
        if ((e->mask & IN_CLOSE_WRITE) && name == modified) return true;
      }
    }
    return false;
  }

 private:
  std::string suffix_;
  int fd_ = -1;
};

// The monitor drains rows of an auto-catalogued column that were deleted and overwritten by
// copies while the server is killed (kill -9, as the end of its supervisor ends it) inside that
// work: inside the engine's delete of an image, once its first feature table is written and
// closed; and in its unit of work, the engine's change made and the queue row's delete waiting
// for a lock the test holds (copies catalogued, and an image's records deleted). After each start
// again the queues drain, and the catalog holds every stored image in every class and nothing
// else: each class counts the table's images, no handle of a row gone is found, no image is
// listed as failed. Then the same work without a kill finishes as well, and rows overwritten by
// a copy of one of them (whose value is set to what it holds) keep one record each.
TEST_F(VexoCatalog, KillsInTheDrainOfDeletesAndCopiesLeaveOneRecordPerStoredImage) {
  Client c(db_);
  ASSERT_EQ(c.request(ZVCREATECATALOG, {"BARS.KILLS", "PIC", 1}), answer(0));
  const std::vector<std::string> classes = {"ZvColorFeatureClass", "ZvColorHistogramFeatureClass"};
  for (const char* f : {"averagecolor", "histogram"})
    ASSERT_EQ(c.request(ZVADDFEATURE, {"BARS.KILLS", "PIC", f}), answer(0)) << f;
  const std::string name = catalogOf("BARS.KILLS");
  Client gate(db_);  // the gate opens at the next accepted client
  Connection q;
  q.execOk("INSERT INTO BARS.KILLS SELECT g, TAVOSYS.RQLImage('" + db_ +
           "', 'bar' || CAST(MOD(g, 5) + 1 AS VARCHAR(2)) || '.bmp', 'ASIS', 1, NULL) "
           "FROM generate_series(1, 48) AS g");
  const auto queued = [](const char* queue) {
    return count(std::string("TAVOSYS.") + queue + " WHERE TABLE_NAME = 'BARS.KILLS'");
  };
  const auto drained = [&] {
    return queued("VEXOINSERT") == "0" && queued("VEXOUPDATE") == "0" && queued("VEXODELETE") == "0";
  };
  ASSERT_TRUE(eventually(drained));
  const auto handles = [] {
    Connection h;
    std::set<std::string> out;
    for (const auto& r : media::rows(h, "SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.KILLS")) out.insert(r[0]);
    return out;
  };
  std::set<std::string> gone;
  const auto inStep = [&](const std::set<std::string>& before, const std::string& when) {
    const std::set<std::string> now = handles();
    for (const std::string& h : before)
      if (!now.count(h)) gone.insert(h);
    Engine e(catalogDir());
    ASSERT_TRUE(e.open(name));
    for (const std::string& cls : classes) {
      EXPECT_EQ(e.records(cls), now.size()) << cls << ", " << when;
      size_t missing = 0, kept = 0;
      for (const std::string& h : now) missing += e.holds(h, cls) ? 0 : 1;
      for (const std::string& h : gone) kept += e.holds(h, cls) ? 1 : 0;
      EXPECT_EQ(missing, 0u) << cls << ", " << when;
      EXPECT_EQ(kept, 0u) << cls << ", " << when << ": records of rows gone";
    }
    EXPECT_EQ(count("TAVOSYS.VEXOERROR WHERE TABLE_NAME = 'BARS.KILLS'"), "0") << when;
  };
  // The work of a round: rows deleted, or rows overwritten by copies of another row's image and
  // copies inserted as new rows.
  int next = 100;
  const auto work = [&](bool copies) {
    const std::string ids = value(
        "SELECT STRING_AGG(CAST(ID AS VARCHAR(9)), ',') FROM (SELECT ID FROM BARS.KILLS ORDER BY ID "
        "FETCH FIRST 6 ROWS ONLY) AS T");
    if (!copies) {
      q.execOk("DELETE FROM BARS.KILLS WHERE ID IN (" + ids + ")");
      return;
    }
    const std::string source = value("SELECT CAST(MAX(ID) AS VARCHAR(9)) FROM BARS.KILLS");
    q.execOk("UPDATE BARS.KILLS SET PIC = (SELECT PIC FROM BARS.KILLS WHERE ID = " + source +
             ") WHERE ID IN (" + ids + ")");
    q.execOk("INSERT INTO BARS.KILLS SELECT ID + " + std::to_string(next) +
             ", PIC FROM BARS.KILLS WHERE ID IN (" + ids + ")");
    next += 100;
  };
  const auto startAgain = [&] {
    server_->start({"-t", "-f", db_}, db_);
    Client after(db_);  // the gate opens at the first client
  };

  // Killed inside the engine's delete of an image.
  for (int round = 0; round < 3; ++round) {
    const std::string when = "killed inside a delete, round " + std::to_string(round);
    const std::set<std::string> before = handles();
    FeatureTableWrites writes(catalogDir(), name);
    work(false);
    ASSERT_TRUE(writes.first()) << when;
    server_->stop(SIGKILL);
    ASSERT_NO_FATAL_FAILURE(startAgain());
    ASSERT_TRUE(eventually(drained)) << when;
    ASSERT_NO_FATAL_FAILURE(inStep(before, when));
  }

  // Killed in the unit of work of a queue row whose change the engine made: the rows of the queue
  // not taken yet are locked by the test, and the monitor waits at the first of them.
  for (const char* queue : {"VEXOUPDATE", "VEXODELETE"}) {
    const std::string when = std::string("killed with a row of ") + queue + " waiting";
    const std::set<std::string> before = handles();
    Connection holder;
    ASSERT_EQ(SQLSetConnectOption(holder.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
    bool waited = false;
    for (int attempt = 0; attempt < 5 && !waited; ++attempt) {
      work(std::string(queue) == "VEXOUPDATE");
      holder.execOk(std::string("SELECT IMAGE_ID FROM TAVOSYS.") + queue +
                    " WHERE TABLE_NAME = 'BARS.KILLS' FOR UPDATE");
      const auto blocked = [] {
        return value("SELECT COUNT(*) FROM pg_catalog.pg_locks WHERE NOT granted") != "0";
      };
      waited = eventually([&] { return blocked() || queued(queue) == "0"; }) && queued(queue) != "0";
      if (!waited) {
        ASSERT_EQ(SQLTransact(holder.env(), holder.dbc(), SQL_ROLLBACK), SQL_SUCCESS);
      }
    }
    ASSERT_TRUE(waited) << when << ": the monitor took every row before the test held them";
    server_->stop(SIGKILL);
    ASSERT_EQ(SQLTransact(holder.env(), holder.dbc(), SQL_ROLLBACK), SQL_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(startAgain());
    ASSERT_TRUE(eventually(drained)) << when;
    ASSERT_NO_FATAL_FAILURE(inStep(before, when));
  }

  // The same work without a kill.
  for (bool copies : {false, true}) {
    const std::set<std::string> before = handles();
    work(copies);
    ASSERT_TRUE(eventually(drained));
    ASSERT_NO_FATAL_FAILURE(inStep(before, copies ? "copies, no kill" : "deletes, no kill"));
  }
  // Rows overwritten by a copy of one of them: that row's value is set to what it holds (its
  // image stays, queued as updated and as deleted at once), the others get copies.
  {
    const std::set<std::string> before = handles();
    const std::string source = value("SELECT CAST(MIN(ID) AS VARCHAR(9)) FROM BARS.KILLS");
    q.execOk("UPDATE BARS.KILLS SET PIC = (SELECT PIC FROM BARS.KILLS WHERE ID = " + source +
             ") WHERE ID IN (SELECT ID FROM BARS.KILLS ORDER BY ID FETCH FIRST 3 ROWS ONLY)");
    ASSERT_TRUE(eventually(drained));
    ASSERT_NO_FATAL_FAILURE(inStep(before, "copies of a row over it and others"));
  }
}

// ---- rows that went before their queue rows came up ---------------------------------------------

// The not granted locks the database server holds for sessions other than the caller's: a
// request, the monitor or a disable waiting for what the test holds.
std::string waitingLocks() {
  Connection c;
  return c.scalar(
      "SELECT COUNT(*) FROM pg_catalog.pg_locks WHERE NOT granted AND pid <> pg_catalog.pg_backend_pid()");
}

// A connection whose work stays open until it commits or rolls back.
void unitOfWork(Connection& c) {
  ASSERT_EQ(SQLSetConnectOption(c.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
}

// The catalog of an auto-catalogued column holds exactly the images its rows hold once the queues
// are drained, whatever became of a row before the monitor came to its queue row: an import ended
// with its session inside its unit of work (the session's back end terminated, or killed with
// kill -9 and the database server recovering), then run again; a row given new content while its
// insert waited in the queue behind a row the test holds (the monitor took the change and the old
// image's delete before the insert); and the request server ended (kill -9, or the SIGTERM the end
// of its supervisor sends) with an image written and its queue row's delete waiting for a lock the
// test holds, the row deleted or its column set to NULL while the server was down. After each, every
// class counts the table's images and holds each of them, and no image is listed as failed.
TEST_F(VexoCatalog, QueuedImagesOfRowsGoneLeaveNoRecords) {
  ASSERT_NO_FATAL_FAILURE(enableImageColumns(db_, {"SOAK"}));
  Client c(db_);
  ASSERT_EQ(c.request(ZVCREATECATALOG, {"BARS.SOAK", "PIC", 1}), answer(0));
  const std::vector<std::string> classes = {"ZvColorFeatureClass", "ZvColorHistogramFeatureClass"};
  for (const char* f : {"averagecolor", "histogram"})
    ASSERT_EQ(c.request(ZVADDFEATURE, {"BARS.SOAK", "PIC", f}), answer(0)) << f;
  const std::string name = catalogOf("BARS.SOAK");
  Client gate(db_);  // the gate opens at the next accepted client
  int next = 1;
  const auto import = [&](int id) {
    return "INSERT INTO BARS.SOAK VALUES (" + std::to_string(id) + ", TAVOSYS.RQLImage('" + db_ + "', 'bar" +
           std::to_string(id % 5 + 1) + ".bmp', 'ASIS', 1, NULL))";
  };
  const auto newContent = [](int id) {
    return "UPDATE BARS.SOAK SET PIC = TAVOSYS.Content(PIC, 'bar6.bmp', 'ASIS', 1) WHERE ID = " +
           std::to_string(id);
  };
  const auto queued = [](const char* queue) {
    return count(std::string("TAVOSYS.") + queue + " WHERE TABLE_NAME = 'BARS.SOAK'");
  };
  const auto drained = [&] {
    return queued("VEXOINSERT") == "0" && queued("VEXOUPDATE") == "0" && queued("VEXODELETE") == "0";
  };
  const auto inStep = [&](const std::string& when) {
    Connection h;
    std::set<std::string> now;
    for (const auto& r :
         media::rows(h, "SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.SOAK WHERE PIC IS NOT NULL"))
      now.insert(r[0]);
    Engine e(catalogDir());
    ASSERT_TRUE(e.open(name));
    for (const std::string& cls : classes) {
      EXPECT_EQ(e.records(cls), now.size()) << cls << ", " << when;
      size_t missing = 0;
      for (const std::string& handle : now) missing += e.holds(handle, cls) ? 0 : 1;
      EXPECT_EQ(missing, 0u) << cls << ", " << when;
    }
    EXPECT_EQ(count("TAVOSYS.VEXOERROR WHERE TABLE_NAME = 'BARS.SOAK'"), "0") << when;
  };
  // Holds the monitor at the delete of a row of VEXOINSERT: the test locks the queue's rows once
  // queue() queued some, and the monitor, which wrote their images, waits for the first of them.
  // Returns the connection that holds them (the monitor may have taken every row first: then
  // queue() runs again).
  const auto holdMonitor = [&](const std::function<void()>& queue, std::unique_ptr<Connection>& holder) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      holder = std::make_unique<Connection>();
      unitOfWork(*holder);
      queue();
      holder->execOk("SELECT IMAGE_ID FROM TAVOSYS.VEXOINSERT WHERE TABLE_NAME = 'BARS.SOAK' FOR UPDATE");
      if (eventually([&] { return waitingLocks() != "0" || queued("VEXOINSERT") == "0"; }) &&
          queued("VEXOINSERT") != "0")
        return true;
      holder.reset();
    }
    return false;
  };
  {
    Connection q;
    for (; next <= 8; ++next) q.execOk(import(next));
  }
  ASSERT_TRUE(eventually(drained));
  ASSERT_NO_FATAL_FAILURE(inStep("imported"));

  // Imports ended with their session inside its unit of work, then run again.
  for (const bool crash : {false, true}) {
    const std::string when = crash ? "an import's back end killed" : "an import's back end terminated";
    std::string pid;
    {
      Connection importer;
      ASSERT_NO_FATAL_FAILURE(unitOfWork(importer));
      for (int id = next; id < next + 3; ++id) importer.execOk(import(id));
      pid = importer.scalar("SELECT CAST(pg_backend_pid() AS VARCHAR(12)) FROM SYSKTX.SYSDUMMY1");
      ASSERT_EQ(count("BARS.SOAK WHERE ID >= " + std::to_string(next)), "0") << when;
      if (crash) {
        ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL), 0) << when;
        ASSERT_TRUE(serverAnswersAfterKill({static_cast<pid_t>(std::stol(pid))})) << when;
      } else {
        ASSERT_EQ(value("SELECT CASE WHEN pg_catalog.pg_terminate_backend(" + pid +
                        ") THEN 'ended' ELSE 'not ended' END FROM SYSKTX.SYSDUMMY1"),
                  "ended")
            << when;
        ASSERT_TRUE(eventually([&] {
          return count("pg_catalog.pg_stat_activity WHERE pid = " + pid) == "0";
        })) << when;
      }
    }
    EXPECT_EQ(count("BARS.SOAK WHERE ID >= " + std::to_string(next)), "0") << when;
    Connection again;
    for (int id = next; id < next + 3; ++id) again.execOk(import(id));
    next += 3;
    ASSERT_TRUE(eventually(drained)) << when;
    ASSERT_NO_FATAL_FAILURE(inStep(when));
  }

  // A row given new content while its insert waited in the queue: the monitor writes the new
  // image and takes the old one's delete before it comes to the insert.
  {
    const std::string when = "a row given new content before its insert came up";
    std::unique_ptr<Connection> holder;
    ASSERT_TRUE(holdMonitor(
        [&] {
          Connection q;
          q.execOk(import(next++));
        },
        holder))
        << when;
    Connection q;
    const int id = next++;
    q.execOk(import(id));
    const std::string before =
        value("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.SOAK WHERE ID = " + std::to_string(id));
    q.execOk(newContent(id));
    ASSERT_NE(value("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.SOAK WHERE ID = " + std::to_string(id)),
              before);
    ASSERT_EQ(SQLTransact(holder->env(), holder->dbc(), SQL_ROLLBACK), SQL_SUCCESS);
    ASSERT_TRUE(eventually(drained)) << when;
    ASSERT_NO_FATAL_FAILURE(inStep(when));
    Engine e(catalogDir());
    ASSERT_TRUE(e.open(name));
    for (const std::string& cls : classes) EXPECT_FALSE(e.holds(before, cls)) << cls << ": the old image";
  }

  // The request server ended inside the monitor's unit of work: the image written, the queue
  // row's delete waiting. The row goes, or its column is set to NULL, while the server is down.
  const struct {
    int signal;
    const char* change;  // the statement, with the row's ID after it
  } ends[] = {{SIGKILL, "DELETE FROM BARS.SOAK WHERE ID = "},
              {SIGTERM, "DELETE FROM BARS.SOAK WHERE ID = "},
              {SIGKILL, "UPDATE BARS.SOAK SET PIC = NULL WHERE ID = "}};
  for (const auto& end : ends) {
    const std::string when =
        std::string(end.signal == SIGKILL ? "kill -9" : "SIGTERM") + ", then \"" + end.change + "...\"";
    std::unique_ptr<Connection> holder;
    std::vector<int> ids;
    ASSERT_TRUE(holdMonitor(
        [&] {
          Connection q;
          ids.push_back(next);
          q.execOk(import(next++));
        },
        holder))
        << when;
    server_->stop(end.signal);
    ASSERT_EQ(SQLTransact(holder->env(), holder->dbc(), SQL_ROLLBACK), SQL_SUCCESS);
    Connection q;
    for (const int id : ids) q.execOk(end.change + std::to_string(id));
    server_->start({"-t", "-f", db_}, db_);
    Client after(db_);  // the gate opens at the first client
    ASSERT_TRUE(eventually(drained)) << when;
    ASSERT_NO_FATAL_FAILURE(inStep(when));
  }
}

// A column's catalog disabled with the column while a request catalogues it (FOR NEW: the images
// of its queue; FOR ALL: every image of the column), the disable landing during a batch (the
// request waits for an image's metadata, whose table the test holds locked) or at the request's
// close (it waits for the catalog's row, which the test holds). The request stops and answers
// that the catalog cannot be opened, naming it, and nothing of the column stays in the catalog's
// tables: no error row of its image that fails, no queue row (none either of an insert whose unit
// of work was open while the disable ran and ended once the disable waited for the table), no
// row, trigger or file of the catalog.
TEST_F(VexoCatalog, CataloguingMetByItsColumnsDisableAnswersItAndLeavesNothing) {
  const struct Case {
    const char* table;
    long request;
    bool atClose;  // the test holds the catalog's row, else the table of the images' metadata
  } cases[] = {
      {"DIS1", ZVCATALOGCOLUMN, false},
      {"DIS2", ZVREANALYZECATALOG, false},
      {"DIS3", ZVCATALOGCOLUMN, true},
      {"DIS4", ZVREANALYZECATALOG, true},
  };
  std::vector<std::string> tables;
  for (const Case& k : cases) tables.push_back(k.table);
  ASSERT_NO_FATAL_FAILURE(enableImageColumns(db_, tables));
  for (const Case& k : cases) {
    const std::string table = std::string("BARS.") + k.table;
    const std::string when = table + (k.request == ZVCATALOGCOLUMN ? " FOR NEW" : " FOR ALL") +
                             (k.atClose ? ", at its close" : ", during a batch");
    SCOPED_TRACE(when);
    {
      // Twenty images, and one whose server file is gone: it fails.
      Connection q;
      q.execOk("INSERT INTO " + table + " SELECT g, TAVOSYS.RQLImage('" + db_ +
               "', 'bar' || CAST(MOD(g, 5) + 1 AS VARCHAR(2)) || '.bmp', 'ASIS', 1, NULL) "
               "FROM generate_series(1, 20) AS g");
      const std::string lost = kTop + "/import/lost" + k.table + ".bmp";
      ASSERT_EQ(std::system(("cp " + kTop + "/import/bar1.bmp " + lost + " && chmod 0644 " + lost).c_str()),
                0);
      q.execOk("INSERT INTO " + table + " VALUES (21, TAVOSYS.RQLImage('" + db_ + "', '" + lost +
               "', 'ASIS', 0, NULL))");
      ASSERT_EQ(::unlink(lost.c_str()), 0);
    }
    Client c(db_);
    ASSERT_EQ(c.request(ZVCREATECATALOG, {table, "PIC", 1}), answer(0));
    ASSERT_EQ(c.request(ZVADDFEATURE, {table, "PIC", "averagecolor"}), answer(0));
    const std::string name = catalogOf(table);
    const std::string index = catalogDir() + "/FeatIdx." + name;
    Answer got;
    std::thread run, disable;
    struct Joined {
      std::thread& t;
      ~Joined() {
        if (t.joinable()) t.join();
      }
    } runJoined{run}, disableJoined{disable};
    // Made after the threads' guards: gone first when a check fails, so that the threads end.
    Connection holder, inserter;
    ASSERT_NO_FATAL_FAILURE(unitOfWork(holder));
    ASSERT_NO_FATAL_FAILURE(unitOfWork(inserter));
    if (k.atClose) {
      inserter.execOk("INSERT INTO " + table + " VALUES (99, TAVOSYS.RQLImage('" + db_ +
                      "', 'bar2.bmp', 'ASIS', 1, NULL))");
      holder.execOk("SELECT ZVCATNAME FROM TAVOSYS.VEXOMETA WHERE ZVTABLE = '" + table + "' FOR UPDATE");
    } else {
      const std::string metadata = value(
          "SELECT TRIM(ATTRMETATABLENAME) FROM TAVOSYS.RQLIMAGECOLUMNS WHERE TQUALIFIER = 'BARS' AND TNAME = "
          "'" +
          std::string(k.table) + "' AND USERCOLUMN = 'PIC'");
      holder.execOk("LOCK TABLE " + metadata + " IN EXCLUSIVE MODE");
    }
    const std::vector<Field> fields = k.request == ZVCATALOGCOLUMN ? std::vector<Field>{table, "PIC"}
                                                                   : std::vector<Field>{table, "PIC", "x"};
    run = std::thread([&] { got = Client(db_).request(k.request, fields); });
    ASSERT_TRUE(eventually([] { return waitingLocks() != "0"; }));
    disable = std::thread([&] {
      sqlca ca;
      ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0);
      callImageProcedure("dbiDisableColumnSP", {table.c_str(), "PIC", db_.c_str(), "BARS"});
      rqlaConnectReset(&ca);
    });
    // The delete of the catalog removes its files first.
    ASSERT_TRUE(eventually([&] { return ::access(index.c_str(), F_OK) != 0; }));
    ASSERT_EQ(SQLTransact(holder.env(), holder.dbc(), SQL_ROLLBACK), SQL_SUCCESS);
    if (k.atClose) {
      // The disable waits for the open insert's unit of work, which then commits.
      std::string lower = k.table;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      ASSERT_TRUE(eventually([&] {
        return count(
                   "pg_catalog.pg_locks L, pg_catalog.pg_class T WHERE NOT L.granted AND T.oid = L.relation "
                   "AND T.relname = '" +
                   lower + "'") != "0";
      }));
      ASSERT_EQ(SQLTransact(inserter.env(), inserter.dbc(), SQL_COMMIT), SQL_SUCCESS);
    }
    run.join();
    disable.join();
    EXPECT_EQ(got, answer(177, name));
    for (const char* queue : {"VEXOADD", "VEXOINSERT", "VEXOUPDATE", "VEXODELETE", "VEXOERROR"})
      EXPECT_EQ(count(std::string("TAVOSYS.") + queue + " WHERE TABLE_NAME = '" + table + "'"), "0") << queue;
    EXPECT_EQ(count("TAVOSYS.VEXOMETA WHERE ZVTABLE = '" + table + "'"), "0");
    EXPECT_EQ(count("TAVOSYS.RQLIMAGETRIGGERS WHERE TNAME = '" + std::string(k.table) + "'"), "0");
    EXPECT_EQ(count("pg_trigger WHERE tgrelid = '" + table + "'::regclass AND tgname LIKE 'vexo%'"), "0");
    for (const auto& e : std::filesystem::directory_iterator(catalogDir())) {
      const std::string f = e.path().filename().string();
      EXPECT_FALSE(f.size() > name.size() &&
                   f.compare(f.size() - name.size() - 1, std::string::npos, "." + name) == 0)
          << f;
    }
  }
}

}  // namespace
}  // namespace kmx::rql::test
