// budf_bench.cpp: the base UDFs of kmxbudf next to plain SELECTs of the same metadata rows,
// each printed as a ratio measured side by side in one run:
//   Size      SELECT TAVOSYS.Size(PIC) FROM BARS.SIZES of <rows> imported objects, next to
//             SELECT SIZE FROM its base metadata table (per row);
//   Content   SELECT TAVOSYS.Content(PIC) FROM BARS.OBJECTS of <objects> objects of <mb> MB
//             stored in the database, next to SELECT CONTENT FROM its base metadata table.
// The database is enabled for images by the real enable procedures and every row is stored by
// the statement that imports its object through the test media library (budf_setup.h).
// Run by hand: bench/budf_bench [rows] [objects] [mb]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "budf_setup.h"
#include "instance_bench.h"

namespace {

using namespace kmx::bench;
using kmx::rql::test::Connection;

// Reads every row of a one-column query of binary values of at most size bytes to its end:
// seconds taken, -1 on failure (the server's message on stderr), with the rows and bytes read.
double readValues(Connection& c, const std::string& sql, size_t size, long* rows, long long* bytes) {
  SQLHSTMT st = c.stmt();
  std::string text = sql, buf(size + 1, '\0');
  const auto t0 = Clock::now();
  SQLRETURN rc = SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
  *rows = 0;
  *bytes = 0;
  while (good(rc) && ((rc = SQLFetch(st)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO)) {
    SQLINTEGER len = 0;
    SQLGetData(st, 1, SQL_C_BINARY, buf.data(), static_cast<SQLINTEGER>(buf.size()), &len);
    ++*rows;
    if (len > 0) *bytes += len;
  }
  const double took = seconds(t0);
  if (rc == SQL_ERROR) {
    const kmx::rql::test::CliError e = kmx::rql::test::firstError(0, 0, st);
    std::fprintf(stderr, "%.200s: %s %s\n", sql.c_str(), e.state.c_str(), e.message.c_str());
  }
  SQLFreeStmt(st, SQL_DROP);
  return rc == SQL_ERROR ? -1 : took;
}

// The rows of BARS.SIZES: rows imports of one small file, its name stored (storage 0), made by one
// statement. Then Size through the UDF next to SIZE read from the base metadata table.
bool sizeBench(BudfSetup& s, long rows) {
  const std::string bytes = kmx::bench::patternBytes(1000, 1);
  std::string attrTable, baseTable;
  s.metadataTablesOf("SIZES", &attrTable, &baseTable);
  Connection c(s.db());
  const std::string n = std::to_string(rows);
  auto t0 = Clock::now();
  if (!s.writeFile("small.bin", bytes) ||
      !exec(c, "INSERT INTO BARS.SIZES SELECT I, TESTKMX.IMPORTFILE('" + s.db() +
                   "', 'small.bin', 0, NULL) FROM generate_series(1, " + n + ") AS G(I)") ||
      !exec(c, "ANALYZE " + baseTable))
    return s.fail("could not import the rows of BARS.SIZES");
  const double imported = seconds(t0);
  const std::string udf = "SELECT TAVOSYS.Size(PIC) FROM BARS.SIZES";
  std::vector<double> best;
  if (!bestOfThree({timedScan(c, "SELECT SIZE FROM " + baseTable, rows), timedScan(c, udf, rows)}, &best))
    return s.fail("the Size queries failed");
  const std::string sum = c.scalar("SELECT CAST(SUM(TAVOSYS.Size(PIC)) AS VARCHAR(20)) FROM BARS.SIZES");
  if (sum != std::to_string(rows * static_cast<long>(bytes.size())))
    return s.fail("TAVOSYS.Size gave the rows " + sum + " bytes in all");
  const double plain = best[0] / static_cast<double>(rows) * 1e6,
               size = best[1] / static_cast<double>(rows) * 1e6;
  std::printf("Size: %ld imported objects (imported in %.1f s)\n", rows, imported);
  printRow("SELECT SIZE FROM the base metadata table", plain, "us/row");
  printRow("SELECT TAVOSYS.Size(PIC)", size, "us/row");
  printRow("ratio", size / plain, "");
  return true;
}

// The rows of BARS.OBJECTS: objects imports of one file of mb MB, its content stored in the
// database (storage 1), made by one statement. Then Content through the UDF next to CONTENT read
// from the base metadata table, the bytes of both compared.
bool contentBench(BudfSetup& s, long objects, long mb) {
  std::string attrTable, baseTable;
  s.metadataTablesOf("OBJECTS", &attrTable, &baseTable);
  Connection c(s.db());
  if (!s.writeFile("object.bin", kmx::bench::patternBytes(static_cast<size_t>(mb) << 20, 2)) ||
      !exec(c, "INSERT INTO BARS.OBJECTS SELECT I, TESTKMX.IMPORTFILE('" + s.db() +
                   "', 'object.bin', 1, NULL) FROM generate_series(1, " + std::to_string(objects) +
                   ") AS G(I)"))
    return s.fail("could not import the objects of BARS.OBJECTS");
  const long long want = static_cast<long long>(objects) * (mb << 20);
  long long read[2] = {0, 0};
  const auto reading = [&](const std::string& sql, long long* bytes) {
    return [&, sql, bytes]() -> double {
      long got = 0;
      const double took = readValues(c, sql, static_cast<size_t>(mb) << 20, &got, bytes);
      if (took >= 0 && (got != objects || *bytes != want)) {
        std::fprintf(stderr, "%.100s: %ld rows of %ld, %lld bytes of %lld\n", sql.c_str(), got, objects,
                     *bytes, want);
        return -1;
      }
      return took;
    };
  };
  std::vector<double> best;
  if (!bestOfThree({reading("SELECT CONTENT FROM " + baseTable, &read[0]),
                    reading("SELECT TAVOSYS.Content(PIC) FROM BARS.OBJECTS", &read[1])},
                   &best))
    return s.fail("the Content queries failed");
  std::printf("Content: %ld objects of %ld MB\n", objects, mb);
  printRow("SELECT CONTENT FROM the base metadata table", best[0] / static_cast<double>(objects) * 1e3,
           "ms/object");
  printRow("SELECT TAVOSYS.Content(PIC)", best[1] / static_cast<double>(objects) * 1e3, "ms/object");
  printRow("ratio", best[1] / best[0], "");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::max(1L, std::atol(argv[1])) : 10000;
  const long objects = argc > 2 ? std::max(1L, std::atol(argv[2])) : 100;
  const long mb = argc > 3 ? std::min(1000L, std::max(1L, std::atol(argv[3]))) : 10;
  BudfSetup s("budfbench");
  const bool ok = s.start({"SIZES", "OBJECTS"}) && sizeBench(s, rows) && contentBench(s, objects, mb);
  std::printf("load average %s\n", kmx::bench::loadAverage().c_str());
  return ok ? 0 : 1;
}
