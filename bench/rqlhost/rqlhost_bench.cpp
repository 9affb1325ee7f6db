// rqlhost_bench.cpp: SELECT sum(f(i)) over a table of 1,000,000 integers, with f the trivial
// rqlc UDF (librqlbench.so, parameter style RQLSQL) and with f the same function written as a
// plain PostgreSQL C function, on a throw-away instance. Prints the median times and their ratio
// (the goal: the rqlc function within 1.3 times the plain one).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "rql_instance.h"

namespace {

PGconn* gConn = nullptr;
std::map<std::string, std::vector<double>> gTimes;  // milliseconds per run, by function

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool run(const std::string& sql) {
  PGresult* r = PQexec(gConn, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "%s: %s", sql.c_str(), PQerrorMessage(gConn));
  PQclear(r);
  return ok;
}

void sumOver(benchmark::State& state, const char* fn) {
  std::string sql = std::string("SELECT sum(") + fn + "(i)) FROM bench.t";
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!run(sql)) state.SkipWithError("query failed");
    gTimes[fn].push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK_CAPTURE(sumOver, plain_c, "bench.native_addone")->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK_CAPTURE(sumOver, rqlc, "bench.rqlc_addone")->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK_CAPTURE(sumOver, sql_expression, "1+")->Unit(benchmark::kMillisecond)->Iterations(15);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ::setenv("KMXPATH", RQLBENCH_KMXPATH, 1);
  kmx::rql::test::ThrowAwayInstance inst;
  try {
    inst.create();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot create the instance: %s\n", e.what());
    inst.destroy();
    return 1;
  }
  // The database server runs as the instance's owner, who may not reach the build tree: it loads
  // the plain function from the copy in its own KMXPATH.
  std::string native;
  try {
    inst.placeServerFiles({RQLBENCH_NATIVE});
    native = inst.serverKmxPath() + "/lib/" + std::filesystem::path(RQLBENCH_NATIVE).filename().string();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot place the plain function: %s\n", e.what());
    inst.destroy();
    return 1;
  }
  std::string host = inst.instanceDir() + "/socket", db = upper(inst.database());
  struct passwd* pw = getpwuid(geteuid());
  std::string user = upper(pw ? pw->pw_name : "");
  const char* keys[] = {"host", "port", "dbname", "user", nullptr};
  const char* vals[] = {host.c_str(), "5432", db.c_str(), user.c_str(), nullptr};
  gConn = PQconnectdbParams(keys, vals, 0);
  bool ok = PQstatus(gConn) == CONNECTION_OK && run("CREATE SCHEMA bench") &&
            run(std::string("CREATE FUNCTION bench.native_addone(integer) RETURNS integer AS '") + native +
                "', 'bench_addone' LANGUAGE C STRICT") &&
            run("CREATE FUNCTION bench.rqlc_addone(integer) RETURNS integer LANGUAGE rqlc STRICT AS "
                "'external=rqlbench!bench_addone;params=INTEGER;returns=INTEGER'") &&
            run("CREATE TABLE bench.t AS SELECT g AS i FROM generate_series(1, 1000000) g") &&
            run("VACUUM ANALYZE bench.t") && run("SET max_parallel_workers_per_gather = 0") &&
            run("SET jit = off") && run("SELECT sum(i) FROM bench.t");
  if (ok) benchmark::RunSpecifiedBenchmarks();
  // The ratio from rounds that run the three queries one after the other, so that a busy machine
  // slows them alike.
  gTimes.clear();
  for (int round = 0; ok && round < 21; ++round)
    for (const char* fn : {"bench.native_addone", "bench.rqlc_addone", "1+"}) {
      auto t0 = std::chrono::steady_clock::now();
      ok = run(std::string("SELECT sum(") + fn + "(i)) FROM bench.t");
      gTimes[fn].push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  PQfinish(gConn);
  inst.destroy();
  if (!ok) return 1;
  double plain = median(gTimes["bench.native_addone"]), rqlc = median(gTimes["bench.rqlc_addone"]);
  std::printf(
      "interleaved medians over 1,000,000 rows: plain C %.1f ms, rqlc %.1f ms, SQL expression %.1f ms; ratio "
      "%.2f\n",
      plain, rqlc, median(gTimes["1+"]), plain > 0 ? rqlc / plain : 0);
  benchmark::Shutdown();
  return 0;
}
