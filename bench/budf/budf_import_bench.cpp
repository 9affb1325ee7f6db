// budf_import_bench.cpp: importing files through an import UDF next to COPY of the same
// bytes, printed as a ratio measured side by side in one run:
//   import  INSERT INTO BARS.ITEMS SELECT N, TESTKMX.IMPORTFILE(db, NAME, 1, NULL) FROM
//           PUBLIC.FILES: the test media library over kmxbudf's import core with storage 'I'
//           (kmxsrv reads each file and stages it; the column's triggers complete the handle,
//           move the staged rows into the metadata tables and call DeleteData);
//   COPY    COPY PUBLIC.COPIED FROM STDIN (FORMAT binary) of the same files into a bytea
//           column, the client reading each file;
// and, to show where the time goes, the import UDF alone (its rows staged, nothing consuming
// them). The database is enabled for images by the real enable procedures (budf_setup.h).
// Run by hand: bench/budf_import_bench [files] [kb]   (defaults 1,000 files of 100 KB)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "budf_setup.h"
#include "instance_bench.h"
#include "pg_direct.h"

namespace {

using namespace kmx::bench;
using kmx::rql::test::Connection;
using kmx::test::direct;

bool importBench(BudfSetup& s, PGconn* pg, long files, long kb) {
  Connection c(s.db());
  std::vector<std::string> paths;
  std::string rows;
  for (long i = 0; i < files; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    if (!s.writeFile(name,
                     kmx::bench::patternBytes(static_cast<size_t>(kb) * 1024, static_cast<unsigned>(i))))
      return false;
    paths.push_back(s.path(name));
    rows += (rows.empty() ? "" : ", ") + std::string("(") + std::to_string(i + 1) + ", '" + name + "')";
  }
  std::string attrTable, baseTable;
  s.metadataTablesOf("ITEMS", &attrTable, &baseTable);
  if (!exec(c, "CREATE TABLE PUBLIC.FILES (N INTEGER, NAME VARCHAR(40))") ||
      !exec(c, "INSERT INTO PUBLIC.FILES VALUES " + rows) ||
      !exec(c, "CREATE TABLE PUBLIC.COPIED (N INTEGER, DATA BLOB(2G))"))
    return s.fail("could not make the tables of the files");
  const std::string want = std::to_string(files * kb * 1024);
  const std::string import = "INSERT INTO BARS.ITEMS SELECT N, TESTKMX.IMPORTFILE('" + s.db() +
                             "', NAME, 1, NULL) FROM PUBLIC.FILES";
  // The UDF alone: the rows staged, nothing consumes them (no INSERT, no trigger).
  const std::string stageOnly = "SELECT CAST(COUNT(TESTKMX.IMPORTFILE('" + s.db() +
                                "', NAME, 1, NULL)) AS VARCHAR(20)) FROM PUBLIC.FILES";
  const std::string empty =
      "bars.items, public.copied, tavosys.rqlimagebaseimport, tavosys.rqlimageattrimport, " + baseTable +
      ", " + attrTable;
  // Best of three after a warm-up, the cases taking turns, the tables emptied and a checkpoint
  // taken before each.
  std::vector<double> best;
  const bool ok = bestOfThree(
      {timedOnEmptied(
           pg, empty, [&] { return exec(c, import); },
           [&] {
             return (c.scalar("SELECT CAST(SUM(SIZE) AS VARCHAR(20)) FROM " + baseTable) == want &&
                     c.scalar("SELECT CAST(SUM(LENGTH(CONTENT)) AS VARCHAR(20)) FROM " + baseTable) == want &&
                     c.scalar("SELECT CAST(COUNT(*) AS VARCHAR(20)) FROM TAVOSYS.RQLIMAGEBASEIMPORT") ==
                         "0") ||
                    s.fail("the import did not store every file once");
           }),
       timedOnEmptied(
           pg, "public.copied", [&] { return kmx::test::copyFilesBinary(pg, "public.copied", paths); },
           [&] {
             return c.scalar("SELECT CAST(SUM(LENGTH(DATA)) AS VARCHAR(20)) FROM PUBLIC.COPIED") == want ||
                    s.fail("COPY did not store every file once");
           }),
       timedOnEmptied(pg, empty,
                      [&] {
                        return c.scalar(stageOnly) == std::to_string(files) ||
                               s.fail("the import UDF alone failed");
                      })},
      &best);
  if (!ok) return s.fail("the import cases failed");
  const double per = 1e3 / static_cast<double>(files);
  std::printf("Import: files %ld of %ld KB, storage 'I'\n", files, kb);
  printRow("COPY ... FROM STDIN (binary)", best[1] * per, "ms/file");
  printRow("TESTKMX.IMPORTFILE with the column's triggers", best[0] * per, "ms/file");
  printRow("ratio", best[0] / best[1], "");
  printRow("of which the UDF staging the file", best[2] * per, "ms/file");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::max(1L, std::atol(argv[1])) : 1000;
  const long kb = argc > 2 ? std::max(1L, std::atol(argv[2])) : 100;
  BudfSetup s("budfimport");
  bool ok = s.start({"ITEMS"});
  PGconn* pg = ok ? kmx::test::connectDirect(s.inst()) : nullptr;
  if (ok && pg == nullptr) ok = s.fail("could not connect through libpq");
  ok = ok && importBench(s, pg, files, kb);
  if (pg) PQfinish(pg);
  std::printf("load average %s\n", kmx::bench::loadAverage().c_str());
  return ok ? 0 : 1;
}
