// rekey_test.cpp: the feature catalog re-keying of the migration on catalogs this test writes
// with the engine: every feature table of the catalog moves the image's record from its old
// handle to its new one (keys with their NUL); an image missing from one table, a catalog
// without feature classes, a missing feature table file (no record there), and an insert that
// fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kmxmgrs.h"
#include "kmxvexo.h"

namespace {

// The settings this process reads once: the top directory of the catalogs and the log's.
const std::string kTop = "/tmp/mgrrekey." + std::to_string(::getpid());
[[maybe_unused]] const bool kSet = [] {
  ::setenv("RQLMMTOP", kTop.c_str(), 1);
  ::setenv("RQLMMTEMP", kTop.c_str(), 1);
  ::unsetenv("RQLMMDATAPATH");
  return true;
}();

const char* const kDb = "REKEYDB";
const char* const kClasses[] = {"ZvColorFeatureClass", "ZvTextureFeatureClass", "ZvDrawFeatureClass"};

std::string dir() { return kTop + "/vexo/" + kDb; }

std::string logText() {
  std::ifstream in(kTop + "/xmigrate.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Rekey : public ::testing::Test {
 protected:
  void SetUp() override {
    std::system(("rm -rf " + kTop + " && mkdir -p " + dir()).c_str());
    std::ofstream(kTop + "/xmigrate.log").close();
  }
  void TearDown() override { std::system(("rm -rf " + kTop).c_str()); }

  // A catalog CAT with the given classes; each holds the keys given, the value "<class>=<key>".
  void write(const std::vector<std::string>& classes, const std::vector<std::vector<std::string>>& keys) {
    std::unique_ptr<ZvConnectClass> conn(ZvCreateConnectClass("ZvDbmConnectClass"));
    ASSERT_EQ(conn->Connect(dir().c_str(), "w"), 0);
    std::unique_ptr<ZvCatalogClass> cat(conn->CreateCatalogClass());
    ASSERT_EQ(cat->CreateCatalog("CAT"), 0);
    for (const std::string& c : classes) ASSERT_EQ(cat->AddFeatureClass(c.c_str()), 0);
    std::unique_ptr<ZvDatabaseClass> table(conn->CreateDatabaseClass());
    for (size_t i = 0; i < classes.size(); ++i) {
      ASSERT_EQ(table->Open(name(*cat, classes[i]).c_str()), 0);
      for (const std::string& k : keys[i]) {
        const std::string v = classes[i] + "=" + k;
        ZvDatumClass key, value;
        key.Set(static_cast<uint32_t>(k.size() + 1), k.c_str(), leaveAlone);
        value.Set(static_cast<uint32_t>(v.size()), v.data(), leaveAlone);
        ASSERT_EQ(table->Insert(key, value), 0);
      }
      table->Close();
    }
    cat->CloseCatalog();
  }
  static std::string name(ZvCatalogClass& cat, const std::string& cls) {
    ZvStringClass n(static_cast<uint32_t>(128), 1);
    cat.GetFeatureTableName(cls.c_str(), n);
    return static_cast<char*>(n);
  }
  // The value under key (with its NUL) in the class's table; "<none>" without one.
  std::string value(const std::string& cls, const std::string& key) {
    std::unique_ptr<ZvConnectClass> conn(ZvCreateConnectClass("ZvDbmConnectClass"));
    if (conn->Connect(dir().c_str(), "r") != 0) return "<no catalog>";
    std::unique_ptr<ZvCatalogClass> cat(conn->CreateCatalogClass());
    cat->OpenCatalog("CAT");
    std::unique_ptr<ZvDatabaseClass> table(conn->CreateDatabaseClass());
    std::string out = "<none>";
    if (table->Open(name(*cat, cls).c_str()) == 0) {
      ZvDatumClass k, v;
      k.Set(static_cast<uint32_t>(key.size() + 1), key.c_str(), leaveAlone);
      if (table->Retrieve(k, v) == 0) out.assign(reinterpret_cast<const char*>(v.bytes), v.size);
      table->Close();
    }
    return out;
  }
  static int16_t rekey(const std::string& oldKey, const std::string& newKey) {
    std::string db = kDb;
    return dbmgrq(db.data(), "CAT", oldKey.c_str(), newKey.c_str(), nullptr);
  }
};

TEST_F(Rekey, EveryFeatureTableMovesTheRecord) {
  write({kClasses[0], kClasses[1]}, {{"OLD1", "OTHER"}, {"OLD1"}});
  EXPECT_EQ(rekey("OLD1", "NEW1"), 0);
  for (const char* c : {kClasses[0], kClasses[1]}) {
    EXPECT_EQ(value(c, "NEW1"), std::string(c) + "=OLD1");
    EXPECT_EQ(value(c, "OLD1"), "<none>");
  }
  EXPECT_EQ(value(kClasses[0], "OTHER"), std::string(kClasses[0]) + "=OTHER");
}

TEST_F(Rekey, EdgeCases) {
  // An image missing from one feature table: one line, the others re-keyed.
  write({kClasses[0], kClasses[1], kClasses[2]}, {{"OLD1"}, {}, {"OLD1"}});
  EXPECT_EQ(rekey("OLD1", "NEW1"), 0);
  EXPECT_EQ(value(kClasses[0], "NEW1"), std::string(kClasses[0]) + "=OLD1");
  EXPECT_EQ(value(kClasses[2], "NEW1"), std::string(kClasses[2]) + "=OLD1");
  EXPECT_NE(logText().find("dbmgrq: old key OLD1 does not exist in database!"), std::string::npos)
      << logText();
}

TEST_F(Rekey, NoFeatureClasses) {
  write({}, {});
  EXPECT_EQ(rekey("OLD1", "NEW1"), 0);
}

// A class whose table file is not there (a feature added after the images were catalogued) holds
// no record: it is passed, made by nobody, and the classes after it are re-keyed.
TEST_F(Rekey, MissingFeatureFileHoldsNoRecordAndTheLaterTablesMove) {
  write({kClasses[0], kClasses[1]}, {{"OLD1"}, {"OLD1"}});
  std::string missing;
  {
    std::unique_ptr<ZvConnectClass> conn(ZvCreateConnectClass("ZvDbmConnectClass"));
    ASSERT_EQ(conn->Connect(dir().c_str(), "r"), 0);
    std::unique_ptr<ZvCatalogClass> cat(conn->CreateCatalogClass());
    cat->OpenCatalog("CAT");
    missing = dir() + "/" + name(*cat, kClasses[0]);
    ASSERT_EQ(::unlink(missing.c_str()), 0);
  }
  EXPECT_EQ(rekey("OLD1", "NEW1"), 0);
  EXPECT_NE(logText().find("the class ZvColorFeatureClass holds no record here"), std::string::npos)
      << logText();
  EXPECT_NE(::access(missing.c_str(), F_OK), 0) << "the re-keying made the missing table";
  EXPECT_EQ(value(kClasses[1], "NEW1"), std::string(kClasses[1]) + "=OLD1");
  EXPECT_EQ(value(kClasses[1], "OLD1"), "<none>");
}

TEST_F(Rekey, FailingInsertKeepsTheOldRecord) {
  write({kClasses[0]}, {{"OLD1"}});
  // A table opened for reading refuses the insert: the old record must stay.
  std::unique_ptr<ZvConnectClass> conn(ZvCreateConnectClass("ZvDbmConnectClass"));
  ASSERT_EQ(conn->Connect(dir().c_str(), "r"), 0);
  std::unique_ptr<ZvCatalogClass> cat(conn->CreateCatalogClass());
  cat->OpenCatalog("CAT");
  std::unique_ptr<ZvDatabaseClass> table(conn->CreateDatabaseClass());
  ASSERT_EQ(table->Open(name(*cat, kClasses[0]).c_str()), 0);
  EXPECT_EQ(UpdateKey(*table, "OLD1", "NEW1", nullptr), -1);
  table->Close();
  EXPECT_EQ(value(kClasses[0], "OLD1"), std::string(kClasses[0]) + "=OLD1");
  EXPECT_EQ(value(kClasses[0], "NEW1"), "<none>");
}

}  // namespace
