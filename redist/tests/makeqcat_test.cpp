// makeqcat_test.cpp: a catalog made on a node that has none, one that has it kept as it is,
// and the counters that AddRec, DelRec and a step's counter keep; the class files a step
// keeps open, and a table file that is not there told from one that does not open; the names
// of handles and catalog files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "kmxrdnod.h"
#include "kmxvexo.h"
#include "redist_int.h"

namespace {

std::string fileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/redistmkcat.XXXXXX";
    path_ = ::mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The classes and counters of catalog Q1 in dir.
struct Catalog {
  explicit Catalog(const std::string& dir) {
    connection = ZvGetConnection("r", dir.c_str(), "ZvDbmConnectClass");
    if (connection) catalog.reset(connection->CreateCatalogClass());
    if (catalog) catalog->OpenCatalog("Q1");
  }
  ~Catalog() {
    catalog.reset();
    if (connection) ZvDestroyConnection(connection);
  }
  std::string classes() {
    ZvDatumClass d;
    if (!catalog || catalog->ListFeatureClasses(d) != 0) return "<failed>";
    uint32_t size = 0;
    char* text = nullptr;
    d.Get(size, text);
    std::string s = text ? std::string(text, ::strnlen(text, size)) : "";
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  uint32_t counted(const char* cls) { return catalog ? catalog->NumberOfRecords(cls) : 0; }
  ZvConnectClass* connection = nullptr;
  std::unique_ptr<ZvCatalogClass> catalog;
};

TEST(MakeQCat, CreatesTheSelectedClassesAndKeepsAnExistingCatalog) {
  struct Case {
    int color, histo, draw, text;
    const char* classes;
  } cases[] = {
      {1, 0, 0, 0, "ZvColorFeatureClass"},
      {1, 1, 0, 0, "ZvColorFeatureClass ZvColorHistogramFeatureClass"},
      {1, 1, 1, 1,
       "ZvColorFeatureClass ZvColorHistogramFeatureClass ZvDrawFeatureClass ZvTextureFeatureClass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.classes);
    TempDir dir;
    const std::string cat = dir.path() + "/VEXO";
    {
      MakeQCat m;
      EXPECT_EQ(m.MkZvCatR(cat.c_str(), "Q1", c.color, c.histo, c.draw, c.text), 0);
    }
    std::string before;
    {
      Catalog k(cat);
      EXPECT_EQ(k.classes().size(), std::string(c.classes).size()) << k.classes();
      for (const char* cls : {"ZvColorFeatureClass", "ZvDrawFeatureClass", "ZvTextureFeatureClass"}) {
        const bool wanted = std::string(c.classes).find(cls) != std::string::npos;
        EXPECT_EQ(k.classes().find(cls) != std::string::npos, wanted) << cls;
      }
    }
    EXPECT_EQ(AddRec("Q1", cat.c_str(), "ZvColorFeatureClass", nullptr), 0);
    before = fileText(cat + "/FeatIdx.Q1");
    // A second creation, even with other classes, leaves the catalog as it is.
    {
      MakeQCat m;
      EXPECT_NE(m.MkZvCatR(cat.c_str(), "Q1", 1, 1, 1, 1), 0);
    }
    EXPECT_EQ(fileText(cat + "/FeatIdx.Q1"), before);
  }
}

TEST(MakeQCat, AddRecThenDelRecRestoresTheCounters) {
  TempDir dir;
  const std::string cat = dir.path() + "/VEXO";
  {
    MakeQCat m;
    ASSERT_EQ(m.MkZvCatR(cat.c_str(), "Q1", 1, 1, 0, 0), 0);
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(AddRec("Q1", cat.c_str(), "ZvColorFeatureClass", nullptr), 0);
    ASSERT_EQ(AddRec("Q1", cat.c_str(), "ZvColorHistogramFeatureClass", nullptr), 0);
  }
  {
    Catalog k(cat);
    EXPECT_EQ(k.counted("ZvColorFeatureClass"), 3u);
    EXPECT_EQ(k.counted("ZvColorHistogramFeatureClass"), 3u);
  }
  const std::string three = fileText(cat + "/FeatIdx.Q1");
  ASSERT_EQ(AddRec("Q1", cat.c_str(), "ZvColorFeatureClass", nullptr), 0);
  ASSERT_EQ(AddRec("Q1", cat.c_str(), "ZvColorHistogramFeatureClass", nullptr), 0);
  // DelRec counts one image out of every class of the catalog.
  ASSERT_EQ(DelRec("Q1", cat.c_str(), nullptr), 0);
  EXPECT_EQ(fileText(cat + "/FeatIdx.Q1"), three);
  // A name that is no feature class writes nothing.
  EXPECT_EQ(AddRec("Q1", cat.c_str(), "NoSuchClass", nullptr), 0);
  EXPECT_EQ(fileText(cat + "/FeatIdx.Q1"), three);
}

// A step's counter connects once and counts many times; the counters end as the same counts
// made one connection each leave them.
TEST(MakeQCat, OneCounterForARunCountsAsOneConnectionPerCount) {
  TempDir a, b;
  const std::string once = a.path() + "/VEXO", each = b.path() + "/VEXO";
  for (const std::string& cat : {once, each}) {
    MakeQCat m;
    ASSERT_EQ(m.MkZvCatR(cat.c_str(), "Q1", 1, 1, 0, 0), 0);
  }
  {
    kmx::redist::CatalogCounter counter("Q1", once, nullptr);
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(counter.count({"ZvColorFeatureClass"}, {}, true), 0);
      ASSERT_EQ(counter.count({"ZvColorHistogramFeatureClass"}, {}, true), 0);
    }
    // No class named: every class of the list read when the counter opened.
    ASSERT_EQ(counter.count({}, {}, false), 0);
  }
  // The counter holds the process-wide engine connection: the one-shot counts come after it.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(AddRec("Q1", each.c_str(), "ZvColorFeatureClass", nullptr), 0);
    ASSERT_EQ(AddRec("Q1", each.c_str(), "ZvColorHistogramFeatureClass", nullptr), 0);
  }
  ASSERT_EQ(DelRec("Q1", each.c_str(), nullptr), 0);
  for (const std::string& cat : {once, each}) {
    Catalog k(cat);
    EXPECT_EQ(k.counted("ZvColorFeatureClass"), 3u) << cat;
    EXPECT_EQ(k.counted("ZvColorHistogramFeatureClass"), 3u) << cat;
  }
}

// The class files stay open for a run, and every change is on disk before the next: a
// reader that opens the file meanwhile finds it.
TEST(MakeQCat, ClassFilesKeepEachChangeOnDiskWhileOpen) {
  TempDir dir;
  const std::string file = dir.path() + "/ColorFeF.Q1";
  kmx::redist::ClassFiles files(O_RDWR | O_CREAT);
  int rc = -1;
  DbFileType* db = files.open(file, &rc);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(files.open(file, &rc), db);
  for (const char* k : {"h1", "h2"}) {
    std::string key(k), value = std::string("record of ") + k;
    DbDataType dk{const_cast<char*>(key.c_str()), key.size() + 1};
    DbDataType dv{const_cast<char*>(value.data()), value.size()};
    ASSERT_EQ(ZvDbInsert(db, &dk, &dv, 0), 0);
    ASSERT_EQ(kmx::redist::ClassFiles::sync(db), 0);
    DbFileType* reader = nullptr;
    ASSERT_EQ(ZvDbOpen(file.c_str(), O_RDONLY, &reader), 0);
    DbDataType found{nullptr, 0};
    ASSERT_EQ(ZvDbFind(reader, &dk, 0, &found), 0) << k;
    EXPECT_EQ(std::string(static_cast<const char*>(found.data), found.size), value);
    ZvDbClose(reader);
  }
  std::string held;
  EXPECT_TRUE(kmx::redist::ClassFiles::find(db, "h2", &held));
  EXPECT_EQ(held, "record of h2");
  EXPECT_FALSE(kmx::redist::ClassFiles::find(db, "h3", &held));
  EXPECT_EQ(files.closeAll(), 0);
  int missing = 0;
  EXPECT_EQ(kmx::redist::ClassFiles(O_RDWR).open(dir.path() + "/none", &missing), nullptr);
  EXPECT_LT(missing, 0);
}

// A table file that does not exist is a class that holds no record (nothing is made unless the
// files are opened to make them); one that exists and does not open fails, its text naming the
// file and the reason.
TEST(MakeQCat, TableFileThatIsNotThereHoldsNoRecordOneThatDoesNotOpenFails) {
  TempDir dir;
  const std::string good = dir.path() + "/ColorFeF.Q1";
  {
    kmx::redist::ClassFiles files(O_RDWR | O_CREAT);
    DbFileType* db = nullptr;
    std::string why;
    ASSERT_EQ(files.open(good, &db, &why), kmx::redist::TableFile::opened) << why;
  }
  const std::string damaged = dir.path() + "/ColorHiF.Q1";
  std::ofstream(damaged) << std::string(8192, 'x');
  const std::string link = dir.path() + "/DrawFeaF.Q1";
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  const std::string directory = dir.path() + "/TextureF.Q1";
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  const std::string locked = dir.path() + "/FeatIdx.Q1";
  std::ofstream(locked, std::ios::binary) << fileText(good);
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  const bool root = ::geteuid() == 0;  // opens what a mode forbids
  struct Case {
    const char* what;
    std::string path;
    int flags;
    kmx::redist::TableFile expected;
    const char* reason;  // in the failure's text
  } cases[] = {
      {"no file, read", dir.path() + "/none.Q1", O_RDONLY, kmx::redist::TableFile::absent, ""},
      {"no file, write", dir.path() + "/none.Q1", O_RDWR, kmx::redist::TableFile::absent, ""},
      {"a table", good, O_RDWR, kmx::redist::TableFile::opened, ""},
      {"a damaged file", damaged, O_RDONLY, kmx::redist::TableFile::failed, "it is damaged"},
      {"a link to a table", link, O_RDONLY, kmx::redist::TableFile::failed, "no regular file"},
      {"a directory", directory, O_RDWR, kmx::redist::TableFile::failed, "no regular file"},
      {"no access", locked, O_RDONLY, root ? kmx::redist::TableFile::opened : kmx::redist::TableFile::failed,
       "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DbFileType* db = nullptr;
    std::string why;
    const kmx::redist::TableFile got = kmx::redist::openTableFile(c.path, c.flags, &db, &why);
    EXPECT_EQ(got, c.expected) << why;
    EXPECT_EQ(db != nullptr, got == kmx::redist::TableFile::opened);
    if (db) ZvDbClose(db);
    if (got == kmx::redist::TableFile::failed) {
      EXPECT_NE(why.find("the table file \"" + c.path + "\" cannot be opened: "), std::string::npos) << why;
      EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
  }
  // Nothing was made for a class without a table; made only when asked to.
  struct stat st;
  EXPECT_NE(::lstat((dir.path() + "/none.Q1").c_str(), &st), 0);
  DbFileType* db = nullptr;
  std::string why;
  EXPECT_EQ(kmx::redist::openTableFile(dir.path() + "/none.Q1", O_RDWR | O_CREAT, &db, &why),
            kmx::redist::TableFile::opened)
      << why;
  if (db) ZvDbClose(db);
  EXPECT_EQ(::lstat((dir.path() + "/none.Q1").c_str(), &st), 0);
}

// Inside a step's run the disk is waited for once, at the end; every change still leaves the
// process at once: a run killed between two records leaves each record written before in the
// file.
TEST(MakeQCat, RunKilledBetweenRecordsLeavesEveryRecordWrittenBefore) {
  TempDir dir;
  const std::string file = dir.path() + "/ColorHiF.Q1";
  const std::string ready = dir.path() + "/ready";
  constexpr int kRecords = 200;
  auto keyOf = [](int i) { return "handle" + std::to_string(i); };
  auto valueOf = [](int i) { return std::string(300 + i, static_cast<char>('a' + i % 26)); };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    kmx::redist::CatalogRun run(O_RDWR | O_CREAT);
    run.catalogFiles = {file};
    int rc = -1;
    DbFileType* db = run.files.open(file, &rc);
    for (int i = 0; db && i < kRecords; ++i) {
      const std::string key = keyOf(i), value = valueOf(i);
      DbDataType dk{const_cast<char*>(key.c_str()), key.size() + 1};
      DbDataType dv{const_cast<char*>(value.data()), value.size()};
      if (ZvDbInsert(db, &dk, &dv, 0) != 0 || kmx::redist::ClassFiles::sync(db) != 0) ::_exit(3);
    }
    std::ofstream(ready) << "x";
    for (;;) ::pause();
  }
  bool up = false;
  for (int i = 0; i < 6000 && !up; ++i) {
    struct stat st;
    up = ::stat(ready.c_str(), &st) == 0;
    if (!up) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the run ended early, status " << status;
      ::usleep(10000);
    }
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(up);
  DbFileType* reader = nullptr;
  ASSERT_EQ(ZvDbOpen(file.c_str(), O_RDONLY, &reader), 0);
  for (int i = 0; i < kRecords; ++i) {
    const std::string key = keyOf(i);
    DbDataType dk{const_cast<char*>(key.c_str()), key.size() + 1};
    DbDataType found{nullptr, 0};
    ASSERT_EQ(ZvDbFind(reader, &dk, 0, &found), 0) << key;
    EXPECT_EQ(std::string(static_cast<const char*>(found.data), found.size), valueOf(i));
  }
  ZvDbClose(reader);
}

// The end of a run syncs the catalog's files: a missing one is skipped, one that is no regular
// file fails the run.
TEST(MakeQCat, RunEndSyncsTheCatalogFiles) {
  TempDir dir;
  const std::string regular = dir.path() + "/FeatIdx.Q1";
  std::ofstream(regular) << "index";
  const std::string fifo = dir.path() + "/ColorFeF.Q1";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir.path() + "/ColorHiF.Q1";
  ASSERT_EQ(::symlink(regular.c_str(), link.c_str()), 0);
  EXPECT_EQ(kmx::redist::syncFiles({regular, dir.path() + "/TextureF.Q1"}), 0);
  EXPECT_EQ(kmx::redist::syncFiles({regular, fifo}), -1);
  EXPECT_EQ(kmx::redist::syncFiles({link}), -1);
  kmx::redist::CatalogRun run(O_RDWR);
  run.catalogFiles = {regular, fifo};
  EXPECT_EQ(run.close(), -1);
  EXPECT_EQ(run.close(), -1);
  // After the run the file layer syncs with its own call again.
  kmx::redist::ClassFiles files(O_RDWR | O_CREAT);
  int rc = -1;
  DbFileType* db = files.open(dir.path() + "/DrawFeaF.Q1", &rc);
  ASSERT_NE(db, nullptr);
  std::string key("h1"), value("record");
  DbDataType dk{const_cast<char*>(key.c_str()), key.size() + 1};
  DbDataType dv{const_cast<char*>(value.data()), value.size()};
  EXPECT_EQ(ZvDbInsert(db, &dk, &dv, 0), 0);
  EXPECT_EQ(kmx::redist::ClassFiles::sync(db), 0);
  EXPECT_EQ(files.closeAll(), 0);
}

TEST(RedistNames, HandleNodeFieldAndFileNames) {
  using namespace kmx::redist;
  std::string h(198, 'x');
  h.replace(182, 6, ":12  :");
  struct Case {
    long node;
    const char* field;
  } cases[] = {{0, "0   "}, {5, "5   "}, {42, "42  "}, {9999, "9999"}};
  EXPECT_EQ(handleNode(h), 12);
  for (const Case& c : cases) {
    const std::string n = withNode(h, c.node);
    EXPECT_EQ(n.substr(183, 4), c.field);
    EXPECT_EQ(n.substr(0, 183), h.substr(0, 183));
    EXPECT_EQ(n.substr(187), h.substr(187));
    EXPECT_EQ(handleNode(n), c.node);
  }
  EXPECT_EQ(withNode(h, 10000), h);
  EXPECT_EQ(withNode("short", 1), "short");
  std::string blank = h;
  blank.replace(183, 4, "    ");
  EXPECT_EQ(handleNode(blank), 0);
  EXPECT_EQ(std::string(featurePrefix("ZvColorHistogramFeatureClass")), "ColorHiF.");
  EXPECT_EQ(std::string(featurePrefix("ZvColorFeatureClass")), "ColorFeF.");
  EXPECT_EQ(std::string(featurePrefix("ZvDrawFeatureClass")), "DrawFeaF.");
  EXPECT_EQ(std::string(featurePrefix("ZvTextureFeatureClass")), "TextureF.");
  EXPECT_EQ(std::string(featurePrefix("FeatIdx")), "FeatIdx.");
  EXPECT_EQ(featurePrefix("ZvTextFeatureClass"), nullptr);
  EXPECT_EQ(featureList("A B C D E"), (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(featureList("A  B"), (std::vector<std::string>{"A"}));
  EXPECT_EQ(featureList(""), std::vector<std::string>{});
  EXPECT_EQ(cutAtBlank("Q1   "), "Q1");
  EXPECT_EQ(databaseName("sampledb9 x"), "SAMPLEDB");
  EXPECT_EQ(databaseName("ab cd"), "AB");
}

}  // namespace
