// instance_bench.h: what the benchmarks that run SQL on a throw-away instance share: timing, a
// statement run or read to the end with its failure printed, the best of rounds taken in turns,
// a case timed on emptied tables, a scalar through libpq, the printed rows, the load average, a
// generated BMP picture and the metadata tables of an enabled table.
#ifndef KMX_BENCH_INSTANCE_BENCH_H
#define KMX_BENCH_INSTANCE_BENCH_H

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "pg_direct.h"
#include "rql_fixture.h"

namespace kmx::bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline bool good(SQLRETURN rc) {
  return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA_FOUND;
}

// Runs sql on c; false with the server's message on stderr when it fails.
inline bool exec(kmx::rql::test::Connection& c, const std::string& sql) {
  if (good(c.exec(sql))) return true;
  std::fprintf(stderr, "%.300s: %s %s\n", sql.c_str(), c.lastError().state.c_str(),
               c.lastError().message.c_str());
  return false;
}

// Reads every row of a one-column query; seconds taken (-1 on failure), with the rows read.
inline double scan(kmx::rql::test::Connection& c, const std::string& sql, long* rows) {
  SQLHSTMT st = c.stmt();
  std::string text = sql;
  const auto t0 = Clock::now();
  if (!good(SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS))) {
    const kmx::rql::test::CliError e = kmx::rql::test::firstError(0, 0, st);
    std::fprintf(stderr, "%.300s: %s %s\n", sql.c_str(), e.state.c_str(), e.message.c_str());
    SQLFreeStmt(st, SQL_DROP);
    return -1;
  }
  static std::vector<char> buf(1 << 16);
  SQLINTEGER len = 0;
  *rows = 0;
  SQLRETURN rc;
  while ((rc = SQLFetch(st)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
    SQLGetData(st, 1, SQL_C_CHAR, buf.data(), static_cast<SQLINTEGER>(buf.size()), &len);
    ++*rows;
  }
  const double s = seconds(t0);
  if (rc == SQL_ERROR) {
    const kmx::rql::test::CliError e = kmx::rql::test::firstError(0, 0, st);
    std::fprintf(stderr, "%.300s: %s %s\n", sql.c_str(), e.state.c_str(), e.message.c_str());
    SQLFreeStmt(st, SQL_DROP);
    return -1;
  }
  SQLFreeStmt(st, SQL_DROP);
  return s;
}

// A case that reads sql to its end and must read want rows: its seconds, -1 on failure.
inline std::function<double()> timedScan(kmx::rql::test::Connection& c, const std::string& sql, long want) {
  return [&c, sql, want]() -> double {
    long got = 0;
    const double took = scan(c, sql, &got);
    if (took >= 0 && got != want) {
      std::fprintf(stderr, "%.100s: %ld rows of %ld\n", sql.c_str(), got, want);
      return -1;
    }
    return took;
  };
}

// The best of three timings of run after a warm-up, the runs of every case taking turns
// round by round so that a change of load touches all of them alike. Each run returns its
// seconds, or a negative number on failure (then this returns false).
inline bool bestOfThree(const std::vector<std::function<double()>>& runs, std::vector<double>* best) {
  best->assign(runs.size(), 1e30);
  for (int round = 0; round < 4; ++round)
    for (size_t i = 0; i < runs.size(); ++i) {
      const double s = runs[i]();
      if (s < 0) return false;
      if (round > 0) (*best)[i] = std::min((*best)[i], s);
    }
  return true;
}

// A case that first empties tables (one TRUNCATE, kmx::test::truncateTables) and takes a
// checkpoint, outside what is timed, then times run: its seconds, -1 when a step or run fails or
// check, asked after the timing, finds the outcome wrong (check says why on stderr).
inline std::function<double()> timedOnEmptied(
    PGconn* pg, const std::string& tables, std::function<bool()> run,
    std::function<bool()> check = [] { return true; }) {
  return [=]() -> double {
    if (!kmx::test::truncateTables(pg, tables) || !kmx::test::direct(pg, "CHECKPOINT")) return -1;
    const auto t0 = Clock::now();
    if (!run()) return -1;
    const double took = seconds(t0);
    return check() ? took : -1;
  };
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The first value of a query through libpq, "<error>" when there is none.
inline std::string directScalar(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  std::string out = "<error>";
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
  if (PQresultStatus(r) != PGRES_TUPLES_OK)
    std::fprintf(stderr, "%.300s: %s", sql.c_str(), PQerrorMessage(c));
  PQclear(r);
  return out;
}

inline void printRow(const char* what, double value, const char* unit) {
  std::printf("  %-52s %10.3f %s\n", what, value, unit);
}

// Creates the shared throw-away instance: false, with the reason on stderr and whatever was
// made removed, when that fails.
inline bool createInstance(kmx::rql::test::ThrowAwayInstance& inst) {
  try {
    inst.create();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "could not create the instance: %s\n", e.what());
    inst.destroy();
    return false;
  }
}

// The last lines of the database server's logs on stderr: what it said about a failed run.
inline void printServerLogs(const kmx::rql::test::ThrowAwayInstance& inst) {
  std::fputs(kmx::rql::test::runCommand("/bin/sh", {"-c", "tail -n 8 " + inst.instanceDir() + "/log/*.log"})
                 .out.c_str(),
             stderr);
}

// The first line of /proc/loadavg (the load averages over 1, 5 and 15 minutes).
inline std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A 24-bit BMP of width x height (40-byte header), its rows stored bottom row first: pixel(x, row)
// gives the colour (0xRRGGBB) of column x of stored row row (0 being the bottom row).
template <class Pixel>
std::string bmp24(int width, int height, Pixel pixel) {
  const uint32_t stride = (static_cast<uint32_t>(width) * 3 + 3) & ~3u;
  const uint32_t pixels = stride * static_cast<uint32_t>(height);
  std::string out;
  auto put16 = [&out](uint32_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  auto put32 = [&put16](uint32_t v) {
    put16(v & 0xffff);
    put16(v >> 16);
  };
  out += "BM";
  put32(54 + pixels);
  put32(0);
  put32(54);
  put32(40);
  put32(static_cast<uint32_t>(width));
  put32(static_cast<uint32_t>(height));
  put16(1);
  put16(24);
  put32(0);
  put32(pixels);
  put32(2835);
  put32(2835);
  put32(0);
  put32(0);
  for (int row = 0; row < height; ++row) {
    std::string line(stride, '\0');
    for (int x = 0; x < width; ++x) {
      const uint32_t rgb = pixel(x, row);
      line[static_cast<size_t>(x) * 3] = static_cast<char>(rgb & 0xff);
      line[static_cast<size_t>(x) * 3 + 1] = static_cast<char>((rgb >> 8) & 0xff);
      line[static_cast<size_t>(x) * 3 + 2] = static_cast<char>((rgb >> 16) & 0xff);
    }
    out += line;
  }
  return out;
}

// The attribute and base metadata tables of the enabled table that condition (of a WHERE on
// TAVOSYS.METATABLENAMES) picks, lower case and schema-qualified.
inline void metadataTables(kmx::rql::test::Connection& c, const std::string& condition,
                           std::string* attrTable, std::string* baseTable) {
  const std::string where = " FROM TAVOSYS.METATABLENAMES WHERE " + condition;
  *attrTable = c.scalar("SELECT ATTRMETATABLENAME" + where);
  *baseTable = c.scalar("SELECT BASEMETATABLENAME" + where);
  for (std::string* t : {attrTable, baseTable}) {
    while (!t->empty() && t->back() == ' ') t->pop_back();
    for (char& ch : *t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (t->find('.') == std::string::npos) *t = "tavosys." + *t;
  }
}

}  // namespace kmx::bench

#endif
