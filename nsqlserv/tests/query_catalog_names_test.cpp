// Tests of the catalog names kept between searches: a kept name is found only while its
// catalog's index files are the ones it was read with and no catalog of the process was
// created or deleted since.
#include "query_catalog_names.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "vexo_engine.h"

using kmx::qry::CatalogNames;

namespace {

std::string tempDir() {
  char t[] = "/tmp/catnamesXXXXXX";
  const char* d = ::mkdtemp(t);
  return d ? d : "";
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// An index file last written ten seconds ago: a file written again now differs in its times
// whatever tick of the clock both fall in.
void writeOldFile(const std::string& path, const std::string& text) {
  writeFile(path, text);
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  t.tv_sec -= 10;
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Nanoseconds of the real-time clock this far from now.
int64_t clockIn(int64_t seconds) {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return (int64_t{t.tv_sec} + seconds) * 1'000'000'000 + t.tv_nsec;
}

const CatalogNames::Column kPics{"DB", "KMXSRV", "BARS.PICS", "PIC"};

class KeptCatalogNames : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tempDir();
    ASSERT_FALSE(dir_.empty());
    writeOldFile(dir_ + "/FeatIdx.Q1", "index");
    names_.clear();
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  // Kept as a lookup that read it now.
  void keep(const std::string& name = "Q1") { names_.keep(kPics, {dir_}, name, CatalogNames::generation()); }
  bool found(const CatalogNames::Column& column = kPics) {
    std::string name;
    return names_.find(column, {dir_}, name) && name == "Q1";
  }
  std::string dir_;
  CatalogNames names_;
};

TEST_F(KeptCatalogNames, AKeptNameIsFoundUntilItsCatalogChanges) {
  const struct {
    const char* change;
    std::function<void(const std::string& dir)> apply;
  } cases[] = {
      {"index removed", [](const std::string& d) { ::unlink((d + "/FeatIdx.Q1").c_str()); }},
      {"index made anew with the same bytes",
       [](const std::string& d) {
         ::unlink((d + "/FeatIdx.Q1").c_str());
         writeFile(d + "/FeatIdx.Q1", "index");
       }},
      {"index written",
       [](const std::string& d) { std::ofstream(d + "/FeatIdx.Q1", std::ios::app) << "more"; }},
      {"a catalog of this process created or deleted",
       [](const std::string&) { kmx::srv::noteVexoCatalogsChanged(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    writeOldFile(dir_ + "/FeatIdx.Q1", "index");
    keep();
    ASSERT_TRUE(found());
    EXPECT_TRUE(found()) << "found again";
    c.apply(dir_);
    EXPECT_FALSE(found());
    EXPECT_FALSE(found()) << "dropped once missed";
  }
}

TEST_F(KeptCatalogNames, NamesAreKeptPerDatabaseUserTableAndColumn) {
  keep();
  EXPECT_TRUE(found());
  for (const CatalogNames::Column& other : {CatalogNames::Column{"DB2", "KMXSRV", "BARS.PICS", "PIC"},
                                            CatalogNames::Column{"DB", "KMXSRVRO", "BARS.PICS", "PIC"},
                                            CatalogNames::Column{"DB", "KMXSRV", "BARS.FILES", "PIC"},
                                            CatalogNames::Column{"DB", "KMXSRV", "BARS.PICS", "PIC2"}})
    EXPECT_FALSE(found(other)) << other.database << " " << other.user << " " << other.table << " "
                               << other.column;
  // Other directories than the name was read with (a node directory added).
  std::string name;
  EXPECT_FALSE(names_.find(kPics, {dir_, dir_ + "/other"}, name));
}

TEST_F(KeptCatalogNames, NamesThatCannotBeTrustedAreNotKept) {
  // Read right after its index was written: the clock may not tell the next write apart.
  writeFile(dir_ + "/FeatIdx.Q1", "index");
  names_.keep(kPics, {dir_}, "Q1", CatalogNames::generation(), clockIn(1));
  EXPECT_FALSE(found());
  names_.keep(kPics, {dir_}, "Q1", CatalogNames::generation(), clockIn(3));
  EXPECT_TRUE(found());
  // Read before a catalog of this process changed, kept after it.
  const uint64_t before = CatalogNames::generation();
  kmx::srv::noteVexoCatalogsChanged();
  names_.keep(kPics, {dir_}, "Q1", before);
  EXPECT_FALSE(found());
  // No directory holds the catalog, or the name is no file name.
  for (const char* name : {"Q2", "", "../Q1", " Q1"}) {
    names_.keep(kPics, {dir_}, name, CatalogNames::generation());
    std::string kept;
    EXPECT_FALSE(names_.find(kPics, {dir_}, kept)) << "'" << name << "'";
  }
}

TEST_F(KeptCatalogNames, APaddedNameComesBackAsTheDatabaseGaveIt) {
  names_.keep(kPics, {dir_}, "Q1   ", CatalogNames::generation());
  std::string name;
  ASSERT_TRUE(names_.find(kPics, {dir_}, name));
  EXPECT_EQ(name, "Q1   ");
  ::unlink((dir_ + "/FeatIdx.Q1").c_str());
  EXPECT_FALSE(names_.find(kPics, {dir_}, name));
}

}  // namespace
