// import_bench.cpp: the image import of a large JPEG page next to the import of the same
// picture as BMP. The import describes the picture and makes its 112 x 84 thumbnail with the
// conversion command; of a JPEG page that is a shrink of the decoded page, which should cost
// about one decode (goal: the JPEG import within 3 times the BMP import).
//   INSERT INTO BARS.IMPORTED VALUES (N, TAVOSYS.RQLImage(db, name, 'ASIS', storage, NULL))
// with the content stored in the database (storage 1) and with only the file's name (0), for
// the JPEG file and for the BMP file, taking turns round by round, best of three after a
// warm-up. The database is enabled by the real image enable procedures, the server loads the
// built libraries and the built kmxsrv serves it, as in the integration tests.
// Run by hand: bench/convert_import_bench [width height]   (default 4000 x 3000)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "conversion_bench.h"
#include "filtsys.h"
#include "image_db_fixture.h"
#include "instance_bench.h"
#include "kmxsrv_process.h"
#include "pg_direct.h"
#include "velloran.h"

namespace {

using kmx::test::connectDirect;
using kmx::test::direct;

using kmx::bench::bestOfThree;
using kmx::bench::Clock;
using kmx::bench::exec;
using kmx::bench::printRow;
using kmx::bench::seconds;
using kmx::rql::test::Connection;
using kmx::rql::test::ThrowAwayInstance;

const std::string kTop = kmx::rql::test::mediaTop("importbench");

// A 24-bit BMP of width x height: ramps and a pattern of fine detail, as the conversion bench's
// page (y counted from the top row).
std::string bmpBytes(int width, int height) {
  return kmx::bench::bmp24(width, height, [width, height](int x, int row) {
    const int y = height - 1 - row;
    const auto r = static_cast<unsigned>(x * 255 / std::max(1, width - 1));
    const auto g = static_cast<unsigned>(y * 255 / std::max(1, height - 1));
    const unsigned b = ((static_cast<unsigned>(x) ^ static_cast<unsigned>(y)) * 3) & 0xff;
    return static_cast<uint32_t>((r & 0xff) << 16 | (g & 0xff) << 8 | b);
  });
}

// Runs the conversion command on words in this process (errors only).
bool convert(const std::vector<std::string>& words) { return kmx::bench::convert(words, 8); }

struct Setup {
  std::string db;
  std::string attrTable;  // the attribute metadata table of BARS.IMPORTED
  std::string baseTable;  // its base metadata table
  int width = 0, height = 0;
};

bool importBench(Setup& s, PGconn* pg) {
  Connection c;
  const std::string empty = "bars.imported, tavosys.rqlimagebaseimport, tavosys.rqlimageattrimport, " +
                            s.baseTable + ", " + s.attrTable;
  // One import of name with storage into an emptied table: its seconds, -1 when it failed or
  // left no attribute row of the picture's width with a thumbnail.
  auto imported = [&](const std::string& name, int storage) {
    return [&, name, storage]() -> double {
      if (!kmx::test::truncateTables(pg, empty) || !direct(pg, "CHECKPOINT")) return -1;
      const auto t0 = Clock::now();
      if (!exec(c, "INSERT INTO BARS.IMPORTED VALUES (1, TAVOSYS.RQLImage('" + s.db + "', '" + name +
                       "', 'ASIS', " + std::to_string(storage) + ", NULL))"))
        return -1;
      const double took = seconds(t0);
      if (c.scalar("SELECT CAST(COUNT(*) AS VARCHAR(20)) FROM " + s.attrTable +
                   " WHERE WIDTH = " + std::to_string(s.width) + " AND HEIGHT = " + std::to_string(s.height) +
                   " AND LENGTH(THUMBNAIL) > 0") != "1") {
        std::fprintf(stderr, "the import of %s left no attribute row with its size and a thumbnail\n",
                     name.c_str());
        return -1;
      }
      return took;
    };
  };
  std::vector<double> best;
  if (!bestOfThree(
          {imported("big.jpg", 1), imported("big.bmp", 1), imported("big.jpg", 0), imported("big.bmp", 0)},
          &best))
    return false;
  std::printf("Import of one %d x %d picture, JPEG and BMP (load average %s)\n", s.width, s.height,
              kmx::bench::loadAverage().c_str());
  printRow("JPEG, content stored", best[0] * 1e3, "ms");
  printRow("BMP, content stored", best[1] * 1e3, "ms");
  printRow("ratio JPEG / BMP (goal at most 3)", best[0] / best[1], "");
  printRow("JPEG, file name stored", best[2] * 1e3, "ms");
  printRow("BMP, file name stored", best[3] * 1e3, "ms");
  printRow("ratio JPEG / BMP (goal at most 3)", best[2] / best[3], "");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Setup s;
  s.width = argc > 2 ? std::max(1, std::atoi(argv[1])) : 4000;
  s.height = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3000;
  char kmxpath[] = "/tmp/importbench.XXXXXX";
  if (!::mkdtemp(kmxpath)) return 1;
  ::chmod(kmxpath, 0755);
  kmx::rql::test::setImageSettings(kTop, kmxpath);
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  int status = 1;
  if (!kmx::bench::createInstance(inst)) {
    kmx::rql::test::runCommand("/bin/rm", {"-rf", kmxpath});
    return 1;
  }
  s.db = inst.database();
  {
    kmx::rql::test::KmxsrvProcess server(KMXSRV_PATH, "importbenchsrv");
    PGconn* pg = nullptr;
    kmx::rql::test::placeImageLibraries(BUILT_LIB_DIR);
    kmx::rql::test::makeSettingsDirectories(kTop, inst.owner(),
                                            {"import", "store", "temp", "export", "mmtop"});
    // The picture as BMP, and as JPEG (quality 75) made from it by the conversion command.
    const std::string bmp = kTop + "/import/big.bmp";
    const std::string jpg = kTop + "/import/big.jpg";
    std::ofstream(bmp, std::ios::binary) << bmpBytes(s.width, s.height);
    bool made = convert({"-i", "bmp", "-o", "jpg", bmp, jpg});
    ::chmod(bmp.c_str(), 0644);
    ::chmod(jpg.c_str(), 0644);
    if (made && !::testing::UnitTest::GetInstance()->Failed()) server.start({s.db}, s.db);
    if (made && !::testing::UnitTest::GetInstance()->Failed())
      kmx::rql::test::enableImageTables(s.db, {"IMPORTED"});
    if (made && !::testing::UnitTest::GetInstance()->Failed()) {
      kmx::rql::test::Connection c;
      kmx::bench::metadataTables(c, "TNAME = 'IMPORTED'", &s.attrTable, &s.baseTable);
      pg = connectDirect(inst);
      if (pg != nullptr && importBench(s, pg)) status = 0;
    }
    if (pg) PQfinish(pg);
  }
  if (status != 0) kmx::bench::printServerLogs(inst);  // what the database server said about it
  inst.destroy();
  kmx::rql::test::removeMediaSetup(kTop);
  kmx::rql::test::runCommand("/bin/rm", {"-rf", kmxpath});
  return status;
}
