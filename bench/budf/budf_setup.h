// budf_setup.h: what the benchmarks of kmxbudf set up, as the integration tests of the media UDFs
// do (media_fixture.h, image_db_fixture.h, kmxsrv_process.h): a throw-away instance with the media
// directories, the built image libraries and the test media library libtestkmx.so placed where the
// database server loads them, the built kmxsrv serving the database, the database and the tables
// BARS.<name> (columns ID and PIC) enabled for images by the real enable procedures, and
// TESTKMX.IMPORTFILE, the test media library's import over kmxbudf's import core. Every row is
// made as a user makes it: its handle stored by the statement that imports its object.
#ifndef KMX_BENCH_BUDF_SETUP_H
#define KMX_BENCH_BUDF_SETUP_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "image_db_fixture.h"
#include "instance_bench.h"
#include "kmxsrv_process.h"
#include "media_fixture.h"

namespace kmx::bench {

// The test media library's import of a file of the import directory (storage 1: its content
// stored in the database, 0: its name), as the integration tests of kmxbudf define it.
constexpr const char* kImportFileUdf =
    "CREATE FUNCTION TESTKMX.IMPORTFILE(VARCHAR(18), LONG VARCHAR, INTEGER, LONG VARCHAR) RETURNS "
    "TAVOSYS.RQLIMAGE EXTERNAL NAME 'testkmx!testkmx_importfile' LANGUAGE C PARAMETER STYLE RQLSQL NOT "
    "VARIANT NOT FENCED NULL CALL NO SQL EXTERNAL ACTION SCRATCHPAD FINAL CALL DISALLOW PARALLEL DBINFO";

class BudfSetup {
 public:
  // tag: the start of the names of this run's directories in /tmp. The settings of the media
  // directories are set here, before the instance starts (the database server takes them from
  // this process).
  explicit BudfSetup(const char* tag) : top_(kmx::rql::test::mediaTop(tag)) {
    std::string dir = "/tmp/" + std::string(tag) + "path.XXXXXX";
    if (::mkdtemp(dir.data()) != nullptr) {
      ::chmod(dir.c_str(), 0755);
      kmxpath_ = dir;
    }
    kmx::rql::test::setImageSettings(top_, kmxpath_.c_str());
  }
  ~BudfSetup() {
    server_.reset();
    if (created_) {
      if (failed_) printServerLogs(inst());  // what the database server said about it
      inst().destroy();
    }
    kmx::rql::test::removeMediaSetup(top_);
    if (!kmxpath_.empty()) kmx::rql::test::runCommand("/bin/rm", {"-rf", kmxpath_});
  }
  BudfSetup(const BudfSetup&) = delete;
  BudfSetup& operator=(const BudfSetup&) = delete;

  // Creates the instance, places the libraries, makes the media directories, starts kmxsrv,
  // enables the database and the tables BARS.<name> for images and defines TESTKMX.IMPORTFILE:
  // false, with the reason on stderr, when any of it fails.
  bool start(const std::vector<std::string>& tables) {
    if (kmxpath_.empty() || !createInstance(inst())) return fail("could not make the instance");
    created_ = true;
    db_ = inst().database();
    kmx::rql::test::placeImageLibraries(BUILT_LIB_DIR);
    kmx::rql::test::placeBuiltLibraries(TESTKMX_DIR, {"libtestkmx.so"});
    kmx::rql::test::makeSettingsDirectories(top_, inst().owner(), {"import", "store", "temp", "mmtop"});
    if (broken()) return fail("could not place the libraries or make the media directories");
    server_ = std::make_unique<kmx::rql::test::KmxsrvProcess>(KMXSRV_PATH, "budfbenchsrv");
    server_->start({db_}, db_);
    if (broken()) return fail("could not start kmxsrv");
    kmx::rql::test::enableImageTables(db_, tables);
    if (broken()) return fail("could not enable the database and its tables for images");
    kmx::rql::test::Connection c(db_);
    return exec(c, kImportFileUdf) || fail("could not define TESTKMX.IMPORTFILE");
  }

  // Writes a file of the import directory, readable by the request server; false on failure.
  bool writeFile(const std::string& name, const std::string& bytes) const {
    const std::string p = path(name);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(p.c_str(), 0644);
    return readFile(p).size() == bytes.size() || fail("could not write " + p);
  }
  std::string path(const std::string& name) const { return top_ + "/import/" + name; }

  // The attribute and base metadata tables of the enabled table BARS.<table>, lower case.
  void metadataTablesOf(const std::string& table, std::string* attrTable, std::string* baseTable) const {
    kmx::rql::test::Connection c(db_);
    metadataTables(c, "TQUALIFIER = 'BARS' AND TNAME = '" + table + "'", attrTable, baseTable);
  }

  const std::string& db() const { return db_; }
  kmx::rql::test::ThrowAwayInstance& inst() const { return kmx::rql::test::ThrowAwayInstance::shared(); }
  // Notes a failure of the run (the server's logs are printed at the end); false, with why on
  // stderr.
  bool fail(const std::string& why) const {
    std::fprintf(stderr, "%s\n", why.c_str());
    failed_ = true;
    return false;
  }

 private:
  // A helper of the integration tests reported a failure.
  static bool broken() { return ::testing::UnitTest::GetInstance()->Failed(); }

  std::string top_, kmxpath_, db_;
  std::unique_ptr<kmx::rql::test::KmxsrvProcess> server_;
  bool created_ = false;
  mutable bool failed_ = false;
};

// Deterministic bytes of n, a pattern of their own for each seed.
inline std::string patternBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (char& ch : s) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 16);
  }
  return s;
}

}  // namespace kmx::bench

#endif
