// iudf_bench.cpp: the image UDFs of kmxiudf next to what does the same work without them,
// each printed as a ratio measured side by side in one run:
//   import  INSERT INTO BARS.IMPORTED SELECT N, TAVOSYS.RQLImage(db, NAME, 'ASIS', 1, NULL)
//           FROM PUBLIC.FILES (the content stored in the database), next to COPY of the same
//           files into a bytea column through libpq, the client reading each file;
//   width   SELECT TAVOSYS.Width(PIC) over <rows> handles, next to SELECT WIDTH FROM the
//           attribute metadata table and the getter's lookup run as a subquery;
//   export  SELECT TAVOSYS.Content(PIC, name, 1, 'GIF') of <images> imported images, next to
//           the conversion command (any2any's in-process entry) on the same BMP files;
//   memory  the database server process's peak resident size added by the import of one
//           5000 x 5000 BMP and of a 12000 x 9000 JPEG, as a multiple of its decoded page.
// The database is enabled by the real image enable procedures, the server loads the built
// libraries and the built kmxsrv serves it, as in the integration tests.
// Run by hand: bench/iudf_bench [files] [kb] [rows] [images]
//   (defaults 1,000 files of about 100 KB, 100,000 rows, 100 images)
#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "conversion_bench.h"
#include "filtsys.h"
#include "image_db_fixture.h"
#include "instance_bench.h"
#include "kmxsrv_process.h"
#include "pg_direct.h"
#include "profile.h"
#include "velloran.h"

namespace {

using kmx::test::connectDirect;
using kmx::test::direct;

using kmx::bench::bestOfThree;
using kmx::bench::Clock;
using kmx::bench::directScalar;
using kmx::bench::exec;
using kmx::bench::printRow;
using kmx::bench::readFile;
using kmx::bench::scan;
using kmx::bench::seconds;
using kmx::bench::timedOnEmptied;
using kmx::bench::timedScan;
using kmx::rql::test::Connection;
using kmx::rql::test::ThrowAwayInstance;

// The settings of the media directories, set before the instance starts (the database server
// takes them from this process); KMXPATH names a directory of this run, whose lib/ the
// instance's server copy is filled from by placeImageLibraries below.
const std::string kTop = kmx::rql::test::mediaTop("iudfbench");
std::string kmxpathDir;

// ---- fixtures ---------------------------------------------------------------------------------

// A 24-bit BMP of width x height: smooth ramps with a pattern that differs from image to image,
// so that every file has its own content and colours.
std::string bmpBytes(int width, int height, unsigned seed) {
  return kmx::bench::bmp24(width, height, [width, height, seed](int x, int y) {
    const unsigned r = (static_cast<unsigned>(x) * 255 / static_cast<unsigned>(width) + seed * 7) & 0xff;
    const unsigned g = (static_cast<unsigned>(y) * 255 / static_cast<unsigned>(height) + seed * 13) & 0xff;
    const unsigned b = ((static_cast<unsigned>(x) ^ static_cast<unsigned>(y)) * 3 + seed) & 0xff;
    return static_cast<uint32_t>(r << 16 | g << 8 | b);
  });
}

// ---- the conversion command in-process --------------------------------------------------------

// The standard error stream goes to /dev/null while the object lives: the conversion command
// reports every page it writes there, as it does into the database server's log.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(2)) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

// Runs the conversion command on words as the image UDFs run it (warnings and errors only).
bool convert(const std::vector<std::string>& words) { return kmx::bench::convert(words, 4); }

// The thumbnail's size for width x height: the box 112 x 84, the smaller scale (single
// precision) of the two, each product truncated.
void thumbnailSize(int width, int height, int* tw, int* th) {
  const float sx = 112.0f / static_cast<float>(width), sy = 84.0f / static_cast<float>(height);
  const float s = sx < sy ? sx : sy;
  *tw = static_cast<int>(static_cast<float>(width) * s);
  *th = static_cast<int>(static_cast<float>(height) * s);
}

struct Setup {
  std::string db;
  std::string attrTable;           // the attribute metadata table of BARS.IMPORTED
  std::string baseTable;           // its base metadata table
  std::vector<std::string> names;  // the files of the import directory, "f<N>.bmp"
  std::vector<std::string> paths;  // their full paths
  int width = 0, height = 0;
};

// ---- 0: the memory of one large import ----------------------------------------------------------

// A value of /proc/<pid>/status in KiB ("VmHWM": the peak resident size), -1 when unreadable.
long statusKiB(const std::string& pid, const char* field) {
  std::ifstream f("/proc/" + pid + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

// One picture imported with its content stored (storage 1) or its file named (0), on a connection
// of its own: the database server process's peak resident size (VmHWM) before and after, and
// what the import added as a multiple of the decoded page; false when the import or the process
// status failed.
bool importMemory(Setup& s, const std::string& name, int width, int height, int storage) {
  Connection c;
  const std::string pid = c.scalar("SELECT CAST(pg_backend_pid() AS VARCHAR(20)) FROM SYSKTX.SYSDUMMY1");
  const long before = statusKiB(pid, "VmHWM");
  const auto t0 = Clock::now();
  const bool ok = exec(c, "INSERT INTO BARS.IMPORTED VALUES (0, TAVOSYS.RQLImage('" + s.db + "', '" + name +
                              "', 'ASIS', " + std::to_string(storage) + ", NULL))");
  const double took = seconds(t0);
  const long after = statusKiB(pid, "VmHWM");
  exec(c, "DELETE FROM BARS.IMPORTED WHERE ID = 0");
  if (!ok || before < 0 || after < 0) {
    std::printf("import memory: the import of %s or the process status failed (pid %s)\n", name.c_str(),
                pid.c_str());
    return false;
  }
  const double page = 3.0 * width * height / 1024.0;  // KiB
  std::printf("Import of %s, %d x %d (decoded page %.1f MiB), storage %d, %.2f s:\n", name.c_str(), width,
              height, page / 1024, storage, took);
  printRow("database server process peak before (VmHWM)", before / 1024.0, "MiB");
  printRow("database server process peak after", after / 1024.0, "MiB");
  printRow("added by the import, in decoded pages (goal: small)", (after - before) / page, "x");
  return true;
}

// A picture of 5000 x 5000 pixels (24-bit BMP, a decoded page of 75 MB; its file named, then its
// bytes stored), and a photograph of today's cameras, 12000 x 9000 (108 megapixels, a decoded
// page of 309 MiB) as JPEG: both are read row by row into the thumbnail.
bool importMemoryBench(Setup& s) {
  const int side = 5000;
  const std::string bmp = kTop + "/import/large.bmp";
  std::ofstream(bmp, std::ios::binary) << bmpBytes(side, side, 1);
  ::chmod(bmp.c_str(), 0644);
  bool ok = importMemory(s, "large.bmp", side, side, 0) && importMemory(s, "large.bmp", side, side, 1);
  ::unlink(bmp.c_str());
  const std::string jpeg = kTop + "/import/photo.jpg";
  const std::string make = "pgmramp -lr 12000 9000 > " + kTop + "/r.pgm && pgmramp -tb 12000 9000 > " + kTop +
                           "/g.pgm && pgmramp -ellipse 12000 9000 > " + kTop + "/b.pgm && rgb3toppm " + kTop +
                           "/r.pgm " + kTop + "/g.pgm " + kTop + "/b.pgm | cjpeg -quality 85 > " + jpeg +
                           " && rm -f " + kTop + "/r.pgm " + kTop + "/g.pgm " + kTop + "/b.pgm";
  ok = ok && std::system(make.c_str()) == 0;
  ::chmod(jpeg.c_str(), 0644);
  ok = ok && importMemory(s, "photo.jpg", 12000, 9000, 1);
  ::unlink(jpeg.c_str());
  return ok;
}

// ---- 1: the import ---------------------------------------------------------------------------

bool importBench(Setup& s, PGconn* pg, long files) {
  Connection c;
  const std::string import = "INSERT INTO BARS.IMPORTED SELECT N, TAVOSYS.RQLImage('" + s.db +
                             "', NAME, 'ASIS', 1, NULL) FROM PUBLIC.FILES";
  // The UDF alone: every row described, its thumbnail made and its rows staged and
  // committed, nothing consuming them (no INSERT, no trigger).
  const std::string udfOnly = "SELECT CAST(COUNT(TAVOSYS.RQLImage('" + s.db +
                              "', NAME, 'ASIS', 1, NULL)) AS VARCHAR(20)) FROM PUBLIC.FILES";
  // The same with storage 0: the file's name staged instead of its bytes.
  const std::string udfByName = "SELECT CAST(COUNT(TAVOSYS.RQLImage('" + s.db +
                                "', NAME, 'ASIS', 0, NULL)) AS VARCHAR(20)) FROM PUBLIC.FILES";
  const std::string empty =
      "bars.imported, public.copied, tavosys.rqlimagebaseimport, "
      "tavosys.rqlimageattrimport, " +
      s.baseTable + ", " + s.attrTable;
  long long total = 0;
  for (const std::string& p : s.paths) total += static_cast<long long>(readFile(p).size());
  const std::string want = std::to_string(total);
  int tw = 0, th = 0;
  thumbnailSize(s.width, s.height, &tw, &th);
  const std::string thumbDir = kTop + "/thumbs";
  ::mkdir(thumbDir.c_str(), 0755);
  // A failed check: false, with why on stderr.
  const auto wrong = [](const char* why) {
    std::fprintf(stderr, "%s\n", why);
    return false;
  };
  auto copied = [&](const std::string& table) {
    return timedOnEmptied(
        pg, table, [&, table] { return kmx::test::copyFilesBinary(pg, table, s.paths); },
        [&, table] {
          return c.scalar("SELECT CAST(SUM(LENGTH(DATA)) AS VARCHAR(20)) FROM " + table) == want ||
                 wrong("COPY did not store every file once");
        });
  };
  std::vector<double> best;
  const bool ok = bestOfThree(
      {timedOnEmptied(
           pg, empty, [&] { return exec(c, import); },
           [&] {
             return (c.scalar("SELECT CAST(SUM(SIZE) AS VARCHAR(20)) FROM " + s.baseTable) == want &&
                     c.scalar("SELECT CAST(SUM(LENGTH(CONTENT)) AS VARCHAR(20)) FROM " + s.baseTable) ==
                         want &&
                     c.scalar("SELECT CAST(COUNT(*) AS VARCHAR(20)) FROM " + s.attrTable +
                              " WHERE WIDTH = " + std::to_string(s.width)) == std::to_string(files) &&
                     c.scalar("SELECT CAST(COUNT(*) AS VARCHAR(20)) FROM TAVOSYS.RQLIMAGEBASEIMPORT") ==
                         "0") ||
                    wrong("the import did not store every file once with its attributes");
           }),
       copied("public.copied"),
       timedOnEmptied(pg, empty,
                      [&] {
                        return c.scalar(udfOnly) == std::to_string(files) ||
                               wrong("the import UDF alone failed");
                      }),
       timedOnEmptied(pg, empty,
                      [&] {
                        return c.scalar(udfByName) == std::to_string(files) ||
                               wrong("the import UDF alone with storage 0 failed");
                      }),
       [&]() -> double {
         // The thumbnails alone: the command the import runs for each file, in this process.
         const QuietStderr quiet;
         const auto t0 = Clock::now();
         for (size_t i = 0; i < s.paths.size(); ++i)
           if (!convert({"-x", std::to_string(tw), "-y", std::to_string(th), "-i", "bmp", "-o", "gif", "-c",
                         "14", s.paths[i], thumbDir + "/t" + std::to_string(i) + ".gif"}))
             return -1;
         return seconds(t0);
       },
       copied("public.copiedx"),
       [&]() -> double {
         // The import with the content columns of the staging and base metadata tables
         // stored without compression (0 when the tables cannot be altered); each column
         // gets its own storage back afterwards (the staging table's is already uncompressed,
         // and the other cases must run on the tables as the system made them).
         const std::vector<std::string> tables = {"tavosys.rqlimagebaseimport", s.baseTable};
         std::vector<std::string> kept;
         for (const std::string& t : tables) {
           const std::string how = c.scalar(
               "SELECT CASE attstorage WHEN 'e' THEN 'EXTERNAL' WHEN 'm' THEN 'MAIN' "
               "WHEN 'p' THEN 'PLAIN' ELSE 'EXTENDED' END FROM pg_attribute WHERE "
               "attrelid = '" +
               t + "'::regclass AND attname = 'content'");
           kept.push_back(how == "EXTERNAL" || how == "MAIN" || how == "PLAIN" ? how : "EXTENDED");
         }
         auto storage = [&](bool restore) {
           for (size_t i = 0; i < tables.size(); ++i)
             if (!direct(pg, "ALTER TABLE " + tables[i] + " ALTER COLUMN content SET STORAGE " +
                                 (restore ? kept[i] : std::string("EXTERNAL"))))
               return false;
           return true;
         };
         if (!kmx::test::truncateTables(pg, empty) || !direct(pg, "CHECKPOINT")) return -1;
         if (!storage(false)) return 0;
         const auto t0 = Clock::now();
         const bool done = exec(c, import);
         const double took = seconds(t0);
         if (!storage(true) || !done) return -1;
         return took;
       }},
      &best);
  if (!ok) return false;
  // Leave one import in place for the export and the getter.
  if (!kmx::test::truncateTables(pg, empty) || !exec(c, import)) return false;
  const double per = 1e3 / static_cast<double>(files);
  std::printf("Import: %ld BMP files of %lld bytes each, storage 1 (in the database)\n", files,
              total / files);
  printRow("COPY ... FROM STDIN (binary) into bytea", best[1] * per, "ms/file");
  printRow("INSERT ... TAVOSYS.RQLImage(..., 'ASIS', 1, NULL)", best[0] * per, "ms/file");
  printRow("ratio (goal at most 1.5)", best[0] / best[1], "");
  printRow("of which the UDF alone (no INSERT, no trigger)", best[2] * per, "ms/file");
  printRow("  the same with storage 0 (the name staged)", best[3] * per, "ms/file");
  printRow("of which the thumbnail command (in-process)", best[4] * per, "ms/file");
  printRow("COPY into bytea stored without compression", best[5] * per, "ms/file");
  printRow("the import, content stored without compression", best[6] * per, "ms/file");
  return true;
}

// ---- 3: the export ---------------------------------------------------------------------------

bool exportBench(Setup& s, long images) {
  Connection c;
  const std::string n = std::to_string(images);
  const std::string udf =
      "SELECT TAVOSYS.Content(I.PIC, F.GIFNAME, 1, 'GIF') FROM BARS.IMPORTED I, PUBLIC.FILES F WHERE I.ID = "
      "F.N "
      "AND F.N <= " +
      n;
  const std::string cmdDir = kTop + "/converted";
  ::mkdir(cmdDir.c_str(), 0755);
  // The export without a conversion (BMP to BMP): the content written into a temporary file
  // and copied to the target, what the GIF export does besides converting.
  const std::string copyOnly =
      "SELECT TAVOSYS.Content(I.PIC, F.BMPNAME, 1, 'BMP') FROM BARS.IMPORTED I, PUBLIC.FILES F WHERE I.ID = "
      "F.N AND F.N <= " +
      n;
  auto exported = [&c, images](const std::string& sql) {
    return [&c, sql, images]() -> double {
      long rows = 0;
      const double took = scan(c, sql, &rows);
      if (took >= 0 && rows != images) {
        std::fprintf(stderr, "the export gave %ld rows of %ld\n", rows, images);
        return -1;
      }
      return took;
    };
  };
  std::vector<double> best;
  const bool ok = bestOfThree({exported(udf),
                               [&]() -> double {
                                 const QuietStderr quiet;
                                 const auto t0 = Clock::now();
                                 for (long i = 0; i < images; ++i)
                                   if (!convert({"-i", "bmp", "-o", "gif", s.paths[static_cast<size_t>(i)],
                                                 cmdDir + "/x" + std::to_string(i + 1) + ".gif"}))
                                     return -1;
                                 return seconds(t0);
                               },
                               exported(copyOnly)},
                              &best);
  if (!ok) return false;
  // The same GIF both ways, and the BMP as it was imported.
  for (long i = 1; i <= images; ++i) {
    const std::string name = "x" + std::to_string(i) + ".gif";
    if (readFile(kTop + "/export/" + name) != readFile(cmdDir + "/" + name) ||
        readFile(cmdDir + "/" + name).empty() ||
        readFile(kTop + "/export/y" + std::to_string(i) + ".bmp") !=
            readFile(s.paths[static_cast<size_t>(i - 1)])) {
      std::fprintf(stderr, "the exported %s differs from the command's\n", name.c_str());
      return false;
    }
  }
  const double per = 1e3 / static_cast<double>(images);
  std::printf("Export: %ld images to GIF\n", images);
  printRow("any2any -i bmp -o gif (in-process)", best[1] * per, "ms/image");
  printRow("SELECT TAVOSYS.Content(PIC, name, 1, 'GIF')", best[0] * per, "ms/image");
  printRow("ratio (goal at most 1.3)", best[0] / best[1], "");
  printRow("of which the export alone (BMP to BMP, no conversion)", best[2] * per, "ms/image");
  return true;
}

// ---- 2: the getter ---------------------------------------------------------------------------

bool widthBench(Setup& s, PGconn* pg, long rows) {
  Connection c;
  // Rows as an import leaves them: a handle in PUBLIC.WIDTHS and an attribute row under its
  // identity, made from the first imported image with the first eight characters of the
  // identity (the seconds of its creation, in hexadecimal) counted up from a time no import
  // gives.
  const std::string n = std::to_string(rows);
  const std::string ident = "upper(lpad(to_hex(x'7000000'::int + i), 8, '0'))";
  if (!exec(c, "CREATE TABLE PUBLIC.WIDTHS (ID INTEGER NOT NULL, PIC TAVOSYS.RQLIMAGE)") ||
      !direct(pg, "INSERT INTO public.widths (id, pic) SELECT i, " + ident +
                      " || substr(p.pic::text, 9) FROM bars.imported p, generate_series(1, " + n +
                      ") i WHERE p.id = 1") ||
      !direct(pg,
              "INSERT INTO " + s.attrTable +
                  " (pk, identity, validflag, bid, width, height, bpp, format, thumbnail, conversion) SELECT "
                  "a.pk, " +
                  ident +
                  " || substr(a.identity, 9), a.validflag, a.bid, a.width, a.height, a.bpp, a.format, "
                  "a.thumbnail, a.conversion FROM " +
                  s.attrTable + " a, bars.imported p, generate_series(1, " + n +
                  ") i WHERE p.id = 1 AND a.identity = substr(p.pic::text, 1, 33)") ||
      !direct(pg, "ANALYZE " + s.attrTable) || !direct(pg, "ANALYZE public.widths") ||
      directScalar(pg, "SELECT count(*) FROM public.widths w JOIN " + s.attrTable +
                           " a ON a.identity = substr(w.pic::text, 1, 33)") != n)
    return false;
  const std::string all = directScalar(pg, "SELECT count(*) FROM " + s.attrTable);
  const long attrRows = std::atol(all.c_str());
  const std::string getter = "SELECT TAVOSYS.Width(PIC) FROM PUBLIC.WIDTHS";
  const std::string plain = "SELECT WIDTH FROM " + s.attrTable;
  const std::string lookup =
      "SELECT (SELECT A.WIDTH FROM " + s.attrTable +
      " A WHERE A.IDENTITY = CAST(SUBSTR(CAST(P.PIC AS VARCHAR(250)), 1, 33) AS CHAR(33))) FROM "
      "PUBLIC.WIDTHS P";
  std::vector<double> best;
  if (!bestOfThree({timedScan(c, getter, rows), timedScan(c, plain, attrRows), timedScan(c, lookup, rows)},
                   &best))
    return false;
  if (c.scalar(
          "SELECT CAST(MIN(TAVOSYS.Width(PIC)) AS VARCHAR(10)) || ',' || CAST(MAX(TAVOSYS.Width(PIC)) AS "
          "VARCHAR(10)) FROM PUBLIC.WIDTHS") != std::to_string(s.width) + "," + std::to_string(s.width)) {
    std::fprintf(stderr, "TAVOSYS.Width did not give every row's width\n");
    return false;
  }
  const double getterRow = best[0] / static_cast<double>(rows) * 1e6;
  const double plainRow = best[1] / static_cast<double>(attrRows) * 1e6;
  std::printf("Width: %ld handles (%ld attribute rows)\n", rows, attrRows);
  printRow("SELECT WIDTH FROM the attribute table", plainRow, "us/row");
  printRow("the getter's lookup as a subquery, no UDF", best[2] / static_cast<double>(rows) * 1e6, "us/row");
  printRow("SELECT TAVOSYS.Width(PIC)", getterRow, "us/row");
  printRow("TAVOSYS.Width / SELECT WIDTH", getterRow / plainRow, "");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::max(1L, std::atol(argv[1])) : 1000;
  const long kb = argc > 2 ? std::max(1L, std::atol(argv[2])) : 100;
  const long rows = argc > 3 ? std::max(1L, std::atol(argv[3])) : 100000;
  const long images = argc > 4 ? std::min(files, std::max(1L, std::atol(argv[4]))) : std::min(files, 100L);
  char kmxpath[] = "/tmp/iudfbench.XXXXXX";
  if (!::mkdtemp(kmxpath)) return 1;
  ::chmod(kmxpath, 0755);
  kmxpathDir = kmxpath;
  kmx::rql::test::setImageSettings(kTop, kmxpath);
  ::setenv("RQLMMEXPORT", (kTop + "/export").c_str(), 1);
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  int status = 1;
  if (!kmx::bench::createInstance(inst)) {
    kmx::rql::test::runCommand("/bin/rm", {"-rf", kmxpath});
    return 1;
  }
  Setup s;
  s.db = inst.database();
  // A 24-bit BMP of about kb KB: a 4:3 picture whose rows need no padding.
  s.width = std::max(4, static_cast<int>(std::sqrt(static_cast<double>(kb) * 1024 / 3 * 4 / 3)) & ~3);
  s.height = std::max(1, static_cast<int>(static_cast<double>(kb) * 1024 / 3 / s.width));
  {
    kmx::rql::test::KmxsrvProcess server(KMXSRV_PATH, "iudfbenchsrv");
    PGconn* pg = nullptr;
    kmx::rql::test::placeImageLibraries(BUILT_LIB_DIR);
    kmx::rql::test::makeSettingsDirectories(kTop, inst.owner(),
                                            {"import", "store", "temp", "export", "mmtop"});
    std::string rowsSql;
    for (long i = 0; i < files; ++i) {
      s.names.push_back("f" + std::to_string(i + 1) + ".bmp");
      s.paths.push_back(kTop + "/import/" + s.names.back());
      std::ofstream(s.paths.back(), std::ios::binary)
          << bmpBytes(s.width, s.height, static_cast<unsigned>(i));
      ::chmod(s.paths.back().c_str(), 0644);
      rowsSql += (rowsSql.empty() ? "" : ", ") + std::string("(") + std::to_string(i + 1) + ", '" +
                 s.names.back() + "', 'x" + std::to_string(i + 1) + ".gif', 'y" + std::to_string(i + 1) +
                 ".bmp')";
    }
    if (!::testing::UnitTest::GetInstance()->Failed()) server.start({s.db}, s.db);
    if (!::testing::UnitTest::GetInstance()->Failed()) kmx::rql::test::enableImageTables(s.db, {"IMPORTED"});
    if (!::testing::UnitTest::GetInstance()->Failed()) {
      kmx::rql::test::Connection c;
      kmx::bench::metadataTables(c, "TNAME = 'IMPORTED'", &s.attrTable, &s.baseTable);
      pg = connectDirect(inst);
      if (pg != nullptr &&
          exec(c,
               "CREATE TABLE PUBLIC.FILES (N INTEGER, NAME VARCHAR(40), GIFNAME VARCHAR(40), BMPNAME "
               "VARCHAR(40))") &&
          exec(c, "INSERT INTO PUBLIC.FILES VALUES " + rowsSql) &&
          exec(c, "CREATE TABLE PUBLIC.COPIED (N INTEGER, DATA BLOB(2G))") &&
          exec(c, "CREATE TABLE PUBLIC.COPIEDX (N INTEGER, DATA BLOB(2G))") &&
          direct(pg, "ALTER TABLE public.copiedx ALTER COLUMN data SET STORAGE EXTERNAL") &&
          importMemoryBench(s) && importBench(s, pg, files) && exportBench(s, images) &&
          widthBench(s, pg, rows))
        status = 0;
    }
    if (pg) PQfinish(pg);
  }
  if (status != 0) kmx::bench::printServerLogs(inst);  // what the database server said about it
  inst.destroy();
  kmx::rql::test::removeMediaSetup(kTop);
  kmx::rql::test::runCommand("/bin/rm", {"-rf", kmxpath});
  return status;
}
