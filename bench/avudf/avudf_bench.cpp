// avudf_bench.cpp: the audio and video UDFs of kmxaudf and kmxvudf next to what does the same
// work without them, each printed as a ratio measured side by side in one run:
//   import  INSERT INTO <table> SELECT N, TAVOSYS.RQLAudio(db, NAME, '', 1, NULL) FROM
//           PUBLIC.FILES (WAVE files) and TAVOSYS.rqlvideo(db, NAME, 'MPEG1', 1, NULL) (MPEG-1
//           system streams), the content stored in the database, next to COPY of the same files
//           into a bytea column through libpq, the client reading each file; to show where the
//           time goes, the UDF alone (no column, no trigger) with storage 1 and 0;
//   getter  SELECT TAVOSYS.duration(AUD) and SELECT TAVOSYS.width(VID) over <rows> handles,
//           next to a SELECT of the column from the attribute table and the getter's lookup
//           run as a subquery; then bench/udfclient in the same run, whose in-server road is
//           the cost of any getter's query.
// The database is enabled by the real audio and video enable procedures, the server loads the
// built libraries and the built kmxsrv serves it, as in the integration tests.
// Run by hand: bench/avudf_bench [files] [kb] [rows] [before] [durable]
//   (defaults 1,000 files of about 100 KB each kind, 100,000 rows; "before": the staging tables
//   made as before, logged and compressing; "durable": every commit flushes the log)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <libpq-fe.h>

#include "audio_db_fixture.h"
#include "instance_bench.h"
#include "kmxsrv_process.h"
#include "media_fixture.h"
#include "pg_direct.h"
#include "video_db_fixture.h"

namespace {

using kmx::bench::bestOfThree;
using kmx::bench::Clock;
using kmx::bench::directScalar;
using kmx::bench::exec;
using kmx::bench::printRow;
using kmx::bench::readFile;
using kmx::bench::seconds;
using kmx::bench::timedScan;
using kmx::rql::test::Connection;
using kmx::rql::test::ThrowAwayInstance;
using kmx::test::direct;

const std::string kTop = kmx::rql::test::mediaTop("avudfbench");

// One kind of media: its files, its column and its tables.
struct Media {
  const char* what;      // "audio" or "video"
  const char* table;     // the enabled table, "<schema>.IMPORTED"
  const char* column;    // its media column
  const char* type;      // the column's type
  const char* importer;  // the import function's call before its storage: "TAVOSYS.RQLAudio('DB', NAME, ''"
  const char* getter;    // the getter function
  const char* attrColumn;
  std::string expected;  // the getter's value of every file
  std::vector<std::string> names, paths;
  std::string attrTable, baseTable;  // the attribute and base metadata tables, lower case
};

// A mono 8-bit RIFF WAVE file of about bytes bytes at 25000 Hz, its samples a ramp of its own.
std::string waveBytes(size_t bytes, unsigned seed) {
  const uint32_t data = static_cast<uint32_t>(bytes > 44 ? bytes - 44 : 8000);
  std::string b = "RIFF";
  auto le = [&b](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b += static_cast<char>(v >> (8 * i));
  };
  le(36 + data, 4);
  b += "WAVEfmt ";
  le(16, 4);
  le(1, 2);
  le(1, 2);
  le(25000, 4);
  le(25000, 4);
  le(1, 2);
  le(8, 2);
  b += "data";
  le(data, 4);
  for (uint32_t i = 0; i < data; ++i) b += static_cast<char>((i * (seed % 7 + 1) + seed) & 0xFF);
  return b;
}

// The attribute and base metadata tables of an enabled table, lower case and schema-qualified.
void metadataTables(Connection& c, Media& m) {
  const std::string table = m.table, schema = table.substr(0, table.find('.'));
  kmx::bench::metadataTables(
      c, "TNAME = '" + table.substr(schema.size() + 1) + "' AND TQUALIFIER = '" + schema + "'", &m.attrTable,
      &m.baseTable);
}

// ---- the import ---------------------------------------------------------------------------------

bool importBench(Media& m, PGconn* pg) {
  Connection c;
  const long files = static_cast<long>(m.paths.size());
  const std::string call = [&](const char* storage) {
    return std::string(m.importer) + ", " + storage + ", NULL)";
  }("1");
  const std::string import =
      std::string("INSERT INTO ") + m.table + " SELECT N, " + call + " FROM PUBLIC." + m.what + "files";
  // The UDF alone: every row described and its rows staged and committed, nothing consuming
  // them (no column, no trigger); then the same with the file's name staged (storage 0).
  const std::string udfOnly =
      "SELECT CAST(COUNT(" + call + ") AS VARCHAR(20)) FROM PUBLIC." + std::string(m.what) + "files";
  const std::string udfByName = "SELECT CAST(COUNT(" + std::string(m.importer) +
                                ", 0, NULL)) AS VARCHAR(20)) FROM PUBLIC." + m.what + "files";
  const std::string staging = std::string("tavosys.rql") + m.what;
  const std::string empty = std::string(m.table) + ", public.copied, " + staging + "baseimport, " + staging +
                            "attrimport, " + m.baseTable + ", " + m.attrTable;
  long long total = 0;
  for (const std::string& p : m.paths) total += static_cast<long long>(readFile(p).size());
  // The write-ahead log each case writes (the instance's, kmxsrv's statements included), from
  // its last run: the bytes written once by COPY and how often the import writes them.
  std::vector<double> wal(4, 0);
  std::string compressed[2];
  const auto countCompressed = [pg](const std::string& table, const char* column) {
    return directScalar(
        pg, "SELECT count(*) FROM " + table + " WHERE pg_column_compression(" + column + ") IS NOT NULL");
  };
  const auto walFrom = [pg]() { return directScalar(pg, "SELECT pg_current_wal_lsn()"); };
  const auto walSince = [pg](const std::string& from) {
    return std::atof(
        directScalar(pg, "SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), '" + from + "')").c_str());
  };
  const std::string want = std::to_string(total);
  const auto udf = [&](const std::string& sql, double* walBytes) {
    return [&, sql, walBytes]() -> double {
      if (!kmx::test::truncateTables(pg, empty) || !direct(pg, "CHECKPOINT")) return -1;
      const std::string from = walFrom();
      const auto t0 = Clock::now();
      if (c.scalar(sql) != std::to_string(files)) {
        std::fprintf(stderr, "%.120s failed\n", sql.c_str());
        return -1;
      }
      const double took = seconds(t0);
      *walBytes = walSince(from);
      return took;
    };
  };
  std::vector<double> best;
  const bool ok = bestOfThree(
      {[&]() -> double {
         if (!kmx::test::truncateTables(pg, empty) || !direct(pg, "CHECKPOINT")) return -1;
         const std::string from = walFrom();
         const auto t0 = Clock::now();
         if (!exec(c, import)) return -1;
         const double took = seconds(t0);
         wal[0] = walSince(from);
         compressed[0] = countCompressed(m.baseTable, "content");
         const std::string stored =
             c.scalar(
                 "SELECT CAST(SUM(SIZE) AS VARCHAR(20)) || ',' || CAST(SUM(LENGTH(CONTENT)) AS VARCHAR(20)) "
                 "FROM " +
                 m.baseTable) +
             "," +
             c.scalar("SELECT CAST(COUNT(*) AS VARCHAR(20)) FROM " + m.attrTable + " WHERE " + m.attrColumn +
                      " = " + m.expected) +
             "," + c.scalar("SELECT CAST(COUNT(*) AS VARCHAR(20)) FROM " + staging + "baseimport");
         if (stored != want + "," + want + "," + std::to_string(files) + ",0") {
           std::fprintf(stderr, "the %s import did not store every file once with its attributes: %s\n",
                        m.what, stored.c_str());
           return -1;
         }
         return took;
       },
       [&]() -> double {
         if (!direct(pg, "TRUNCATE public.copied") || !direct(pg, "CHECKPOINT")) return -1;
         const std::string from = walFrom();
         const auto t0 = Clock::now();
         if (!kmx::test::copyFilesBinary(pg, "public.copied", m.paths)) return -1;
         const double took = seconds(t0);
         wal[1] = walSince(from);
         compressed[1] = countCompressed("public.copied", "data");
         if (c.scalar("SELECT CAST(SUM(LENGTH(DATA)) AS VARCHAR(20)) FROM PUBLIC.COPIED") != want) {
           std::fprintf(stderr, "COPY did not store every file once\n");
           return -1;
         }
         return took;
       },
       udf(udfOnly, &wal[2]), udf(udfByName, &wal[3])},
      &best);
  if (!ok) return false;
  // Leave one import in place for the getter.
  if (!kmx::test::truncateTables(pg, empty) || !exec(c, import)) return false;
  const double per = 1e3 / static_cast<double>(files);
  std::printf(
      "Import (%s): %ld files of %lld bytes each, storage 1 (in the database), fsync %s, staging "
      "tables %s\n",
      m.what, files, total / files, directScalar(pg, "SHOW fsync").c_str(),
      directScalar(
          pg,
          "SELECT CASE relpersistence WHEN 'u' THEN 'unlogged' ELSE 'logged' END || ', content "
          "storage ' || (SELECT attstorage::text FROM pg_attribute WHERE attrelid = c.oid AND attname = "
          "'content') FROM pg_class c WHERE oid = 'tavosys.rql" +
              std::string(m.what) + "baseimport'::regclass")
          .c_str());
  printRow("COPY ... FROM STDIN (binary) into bytea", best[1] * per, "ms/file");
  printRow(("INSERT ... " + call.substr(0, call.find('('))).c_str(), best[0] * per, "ms/file");
  printRow("ratio (goal at most 2.5)", best[0] / best[1], "");
  printRow("of which the UDF alone (no column, no trigger)", best[2] * per, "ms/file");
  printRow("  the same with storage 0 (the name staged)", best[3] * per, "ms/file");
  printRow("the column triggers (INSERT less the UDF alone)", (best[0] - best[2]) * per, "ms/file");
  const double fileBytes = static_cast<double>(total) / static_cast<double>(files);
  std::printf(
      "  write-ahead log per file, in file sizes: INSERT %.2f, COPY %.2f, UDF alone %.2f, storage 0 %.2f\n",
      wal[0] / files / fileBytes, wal[1] / files / fileBytes, wal[2] / files / fileBytes,
      wal[3] / files / fileBytes);
  // How the content is stored: values the server compressed cost a compression each time they
  // were written (staged, then copied), whether it paid or not.
  std::printf("  contents stored compressed: imported %s, copied %s of %ld\n", compressed[0].c_str(),
              compressed[1].c_str(), files);
  return true;
}

// ---- the getter ---------------------------------------------------------------------------------

// rows handles in PUBLIC.<what>HANDLES and an attribute row under each identity, copied by SQL
// from the first imported object with the first eight characters of the identity (the seconds of
// the import, in hexadecimal) counted up from a time no import gives: what an import leaves.
bool getterBench(Media& m, PGconn* pg, long rows) {
  Connection c;
  const std::string n = std::to_string(rows);
  const std::string handles = std::string("public.") + m.what + "handles";
  const std::string col = m.column;
  std::string lower = col;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::string ident = "upper(lpad(to_hex(x'7000000'::int + i), 8, '0'))";
  const std::string first = "(SELECT " + lower + " FROM " + m.table + " ORDER BY id LIMIT 1)";
  if (!exec(c, "CREATE TABLE " + handles + " (ID INTEGER NOT NULL, " + col + " " + m.type + ")") ||
      !direct(pg, "INSERT INTO " + handles + " (id, " + lower + ") SELECT i, " + ident + " || substr(" +
                      first + "::text, 9) FROM generate_series(1, " + n + ") i") ||
      !direct(pg, "INSERT INTO " + m.attrTable + " SELECT (jsonb_populate_record(NULL::" + m.attrTable +
                      ", to_jsonb(a) || jsonb_build_object('identity', " + ident +
                      " || substr(a.identity, 9)))).* FROM " + m.attrTable + " a, generate_series(1, " + n +
                      ") i WHERE a.identity = substr(" + first + "::text, 1, 33)") ||
      !direct(pg, "ANALYZE " + m.attrTable) || !direct(pg, "ANALYZE " + handles) ||
      directScalar(pg, "SELECT count(*) FROM " + handles + " h JOIN " + m.attrTable +
                           " a ON a.identity = substr(h." + lower + "::text, 1, 33)") != n)
    return false;
  const long attrRows = std::atol(directScalar(pg, "SELECT count(*) FROM " + m.attrTable).c_str());
  const std::string getter = std::string("SELECT ") + m.getter + "(" + col + ") FROM " + handles;
  const std::string plain = std::string("SELECT ") + m.attrColumn + " FROM " + m.attrTable;
  const std::string lookup = std::string("SELECT (SELECT A.") + m.attrColumn + " FROM " + m.attrTable +
                             " A WHERE A.IDENTITY = CAST(SUBSTR(CAST(P." + col +
                             " AS VARCHAR(250)), 1, 33) AS CHAR(33))) FROM " + handles + " P";
  std::vector<double> best;
  if (!bestOfThree({timedScan(c, getter, rows), timedScan(c, plain, attrRows), timedScan(c, lookup, rows)},
                   &best))
    return false;
  if (c.scalar(std::string("SELECT CAST(MIN(") + m.getter + "(" + col +
               ")) AS VARCHAR(10)) || ',' || CAST(MAX(" + m.getter + "(" + col + ")) AS VARCHAR(10)) FROM " +
               handles) != m.expected + "," + m.expected) {
    std::fprintf(stderr, "%s did not give every row's value\n", m.getter);
    return false;
  }
  const double getterRow = best[0] / static_cast<double>(rows) * 1e6;
  const double plainRow = best[1] / static_cast<double>(attrRows) * 1e6;
  std::printf("Getter (%s): %ld handles (%ld attribute rows)\n", m.what, rows, attrRows);
  printRow((std::string("SELECT ") + m.attrColumn + " FROM the attribute table").c_str(), plainRow, "us/row");
  printRow("the getter's lookup as a subquery, no UDF", best[2] / static_cast<double>(rows) * 1e6, "us/row");
  printRow((std::string("SELECT ") + m.getter + "(" + col + ")").c_str(), getterRow, "us/row");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::max(1L, std::atol(argv[1])) : 1000;
  const long kb = argc > 2 ? std::max(9L, std::atol(argv[2])) : 100;
  const long rows = argc > 3 ? std::max(1L, std::atol(argv[3])) : 100000;
  // "before": the staging tables made as they were before the RQL layer made them unlogged with
  // uncompressed binary columns (logged, the content compressed where that pays), to compare
  // the two in turns with one build; "durable": the server flushes its log at each commit (fsync
  // and synchronous_commit on, as a production instance runs; the test instance runs without).
  bool stagingAsBefore = false, durable = false;
  for (int a = 4; a < argc; ++a) {
    stagingAsBefore = stagingAsBefore || std::string(argv[a]) == "before";
    durable = durable || std::string(argv[a]) == "durable";
  }
  char kmxpath[] = "/tmp/avudfbench.XXXXXX";
  if (!::mkdtemp(kmxpath)) return 1;
  ::chmod(kmxpath, 0755);
  ::setenv("KMXPATH", kmxpath, 1);
  for (const auto& [setting, dir] : {std::pair<const char*, const char*>{"RQLMMPATH", "import"},
                                     {"RQLMMSTORE", "store"},
                                     {"RQLMMTEMP", "temp"},
                                     {"RQLMMEXPORT", "export"}})
    ::setenv(setting, (kTop + "/" + dir).c_str(), 1);
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  if (!kmx::bench::createInstance(inst)) {
    kmx::rql::test::runCommand("/bin/rm", {"-rf", kmxpath});
    return 1;
  }
  const std::string db = inst.database();
  Media audio{
      "audio", "SND.IMPORTED", "AUD", "TAVOSYS.RQLAUDIO", "", "TAVOSYS.duration", "DURATION", "", {}, {}, "",
      ""};
  Media video{
      "video", "MOV.IMPORTED", "VID", "TAVOSYS.RQLVIDEO", "", "TAVOSYS.width", "WIDTH", "352", {}, {}, "",
      ""};
  const std::string audioCall = "TAVOSYS.RQLAudio('" + db + "', NAME, ''";
  const std::string videoCall = "TAVOSYS.rqlvideo('" + db + "', NAME, 'MPEG'";
  audio.importer = audioCall.c_str();
  video.importer = videoCall.c_str();
  int status = 1;
  {
    kmx::rql::test::KmxsrvProcess server(KMXSRV_PATH, "avudfbenchsrv");
    PGconn* pg = nullptr;
    kmx::rql::test::placeBuiltLibraries(
        BUILT_LIB_DIR,
        {"libkmxbudf.so", "libkmxbenbl.so", "libkmxaenbl.so", "libkmxaudf.so", "libkmxvenbl.so",
         "libkmxvudf.so", "libkmxtrace.so", "librqlsuba.so", "libkmxbsrv.so", "libkmxbcmn.so",
         "libkmxclslib.so", "librqlcli.so", "librqlapp.so", "libkmxos.so"},
        {std::string(BUILT_LIB_DIR) + "/kmxvideo.thn"});
    kmx::rql::test::makeSettingsDirectories(kTop, inst.owner(), {"import", "store", "temp", "export"});
    // The files: WAVE files of about kb KB, each its own ramp (duration kb * 1024 / 25000 s);
    // copies of one MPEG-1 system stream of about kb KB made by ffmpeg.
    const size_t bytes = static_cast<size_t>(kb) * 1024;
    audio.expected = std::to_string((bytes - 44) / 25000);
    const std::string clip = kTop + "/clip.mpg";
    // The encoder reaches the bit rate asked for only on busy pictures, so the clip is made one
    // second long first and then as many seconds as bring it to about kb KB.
    const auto ffmpeg = [&](long secs) {
      const std::string d = std::to_string(secs);
      return "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=352x288:rate=25:duration=" + d +
             " -f lavfi -i sine=sample_rate=44100:duration=" + d + " -c:v mpeg1video -b:v " +
             std::to_string(kb * 10) + "k -c:a mp2 -b:a 64k -ac 1 -f mpeg '" + clip + "'";
    };
    std::string ff = ffmpeg(1);
    std::string clipBytes = std::system(ff.c_str()) == 0 ? readFile(clip) : std::string();
    if (!clipBytes.empty() && clipBytes.size() * 3 / 2 < bytes) {
      ff = ffmpeg(static_cast<long>((bytes + clipBytes.size() / 2) / clipBytes.size()));
      clipBytes = std::system(ff.c_str()) == 0 ? readFile(clip) : std::string();
    }
    std::string audioRows, videoRows;
    for (long i = 0; i < files && !clipBytes.empty(); ++i) {
      for (Media* m : {&audio, &video}) {
        m->names.push_back(std::string(m->what == std::string("audio") ? "a" : "v") + std::to_string(i + 1) +
                           (m == &audio ? ".wav" : ".mpg"));
        m->paths.push_back(kTop + "/import/" + m->names.back());
        std::ofstream(m->paths.back(), std::ios::binary)
            << (m == &audio ? waveBytes(bytes, static_cast<unsigned>(i)) : clipBytes);
        ::chmod(m->paths.back().c_str(), 0644);
        std::string& sqlRows = m == &audio ? audioRows : videoRows;
        sqlRows += (sqlRows.empty() ? "" : ", ") + std::string("(") + std::to_string(i + 1) + ", '" +
                   m->names.back() + "')";
      }
    }
    if (clipBytes.empty()) std::fprintf(stderr, "ffmpeg made no clip: %s\n", ff.c_str());
    if (!clipBytes.empty() && !::testing::UnitTest::GetInstance()->Failed()) server.start({db}, db);
    if (!clipBytes.empty() && !::testing::UnitTest::GetInstance()->Failed()) {
      kmx::rql::test::enableAudioDatabase(db);
      {
        kmx::rql::test::Connection c;
        exec(c, "CREATE TABLE SND.IMPORTED (ID INTEGER NOT NULL, AUD TAVOSYS.RQLAUDIO)");
      }
      kmx::rql::test::enableAudioColumn(db, "SND", "SND.IMPORTED", "AUD");
      kmx::rql::test::enableVideoTables(db, "MOV", {"IMPORTED"});
    }
    if (!clipBytes.empty() && !::testing::UnitTest::GetInstance()->Failed()) {
      kmx::rql::test::Connection c;
      metadataTables(c, audio);
      metadataTables(c, video);
      pg = kmx::test::connectDirect(inst);
      for (const char* t :
           {"rqlaudiobaseimport", "rqlaudioattrimport", "rqlvideobaseimport", "rqlvideoattrimport"})
        if (pg != nullptr && stagingAsBefore &&
            !direct(pg, std::string("ALTER TABLE tavosys.") + t + " SET LOGGED" +
                            (std::string(t).find("base") != std::string::npos
                                 ? ", ALTER COLUMN content SET STORAGE EXTENDED"
                                 : ""))) {
          PQfinish(pg);
          pg = nullptr;
        }
      if (pg != nullptr && durable &&
          !(direct(pg, "ALTER SYSTEM SET fsync = on") &&
            direct(pg, "ALTER SYSTEM SET synchronous_commit = on") &&
            direct(pg, "SELECT pg_reload_conf()"))) {
        PQfinish(pg);
        pg = nullptr;
      }
      if (pg != nullptr && exec(c, "CREATE TABLE PUBLIC.AUDIOFILES (N INTEGER, NAME VARCHAR(40))") &&
          exec(c, "INSERT INTO PUBLIC.AUDIOFILES VALUES " + audioRows) &&
          exec(c, "CREATE TABLE PUBLIC.VIDEOFILES (N INTEGER, NAME VARCHAR(40))") &&
          exec(c, "INSERT INTO PUBLIC.VIDEOFILES VALUES " + videoRows) &&
          exec(c, "CREATE TABLE PUBLIC.COPIED (N INTEGER, DATA BLOB(2G))") && importBench(audio, pg) &&
          importBench(video, pg) && getterBench(audio, pg, rows) && getterBench(video, pg, rows))
        status = 0;
    }
    if (pg) PQfinish(pg);
  }
  if (status != 0) kmx::bench::printServerLogs(inst);  // what the database server said about it
  inst.destroy();
  kmx::rql::test::removeMediaSetup(kTop);
  kmx::rql::test::runCommand("/bin/rm", {"-rf", kmxpath});
  std::printf("load average %s\n", kmx::bench::loadAverage().c_str());
  if (status == 0) {
    // The UDF SQL client's per-row cost on both roads, in the same run: the in-server road is
    // what each getter row costs besides its lookup.
    std::fflush(stdout);
    status = std::system((std::string(UDFCLIENT_BENCH) + " " + std::to_string(rows)).c_str()) == 0 ? 0 : 1;
    std::printf("load average %s\n", kmx::bench::loadAverage().c_str());
  }
  return status;
}
