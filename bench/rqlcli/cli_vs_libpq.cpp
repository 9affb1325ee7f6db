// cli_vs_libpq.cpp: the cost of the call-level interface over libpq for the request
// server's commonest statement: a prepared single-row SELECT by key, executed and fetched.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "rql_instance.h"
#include "rqlcli.h"

namespace {

constexpr int kRows = 10000;
const char* kQuery = "SELECT V FROM BENCHT WHERE K=?";

kmx::rql::test::ThrowAwayInstance gInstance;

std::string upperUser() {
  std::string u = getpwuid(geteuid())->pw_name;
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

void BM_Cli(benchmark::State& state) {
  SQLHENV env;
  SQLHDBC dbc;
  SQLHSTMT stmt;
  SQLAllocEnv(&env);
  SQLAllocConnect(env, &dbc);
  std::string db = gInstance.database();
  if (SQLConnect(dbc, reinterpret_cast<SQLCHAR*>(db.data()), SQL_NTS, nullptr, 0, nullptr, 0) !=
      SQL_SUCCESS) {
    state.SkipWithError("connect failed");
    return;
  }
  SQLAllocStmt(dbc, &stmt);
  std::string q = kQuery;
  SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(q.data()), SQL_NTS);
  int32_t key = 0;
  char v[64];
  SQLINTEGER len = 0;
  SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &key, 4, nullptr);
  SQLBindCol(stmt, 1, SQL_C_CHAR, v, sizeof v, &len);
  int i = 0;
  for (auto _ : state) {
    key = i++ % kRows + 1;
    if (SQLExecute(stmt) != SQL_SUCCESS || SQLFetch(stmt) != SQL_SUCCESS) {
      state.SkipWithError("execute failed");
      break;
    }
    SQLFreeStmt(stmt, SQL_CLOSE);
    benchmark::DoNotOptimize(v[0]);
  }
  SQLFreeStmt(stmt, SQL_DROP);
  SQLDisconnect(dbc);
  SQLFreeConnect(dbc);
  SQLFreeEnv(env);
}

void BM_Libpq(benchmark::State& state) {
  const std::string host = gInstance.instanceDir() + "/socket";
  const std::string user = upperUser();
  const char* keys[] = {"host", "port", "dbname", "user", nullptr};
  const char* vals[] = {host.c_str(), "5432", gInstance.database().c_str(), user.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, vals, 0);
  if (PQstatus(c) != CONNECTION_OK) {
    state.SkipWithError("connect failed");
    PQfinish(c);
    return;
  }
  PQclear(PQprepare(c, "q", "SELECT v FROM bencht WHERE k=$1", 0, nullptr));
  int i = 0;
  char key[16];
  for (auto _ : state) {
    std::snprintf(key, sizeof key, "%d", i++ % kRows + 1);
    const char* p[] = {key};
    PGresult* r = PQexecPrepared(c, "q", 1, p, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) {
      state.SkipWithError("execute failed");
      PQclear(r);
      break;
    }
    benchmark::DoNotOptimize(PQgetvalue(r, 0, 0)[0]);
    PQclear(r);
  }
  PQfinish(c);
}

BENCHMARK(BM_Libpq)->MinTime(2.0);
BENCHMARK(BM_Cli)->MinTime(2.0);

// Keeps each benchmark's time per iteration to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  try {
    gInstance.create();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rqlcli_bench: %s\n", e.what());
    gInstance.destroy();
    return 1;
  }
  int rc = 0;
  {
    SQLHENV env;
    SQLHDBC dbc;
    SQLHSTMT stmt;
    SQLAllocEnv(&env);
    SQLAllocConnect(env, &dbc);
    std::string db = gInstance.database();
    SQLConnect(dbc, reinterpret_cast<SQLCHAR*>(db.data()), SQL_NTS, nullptr, 0, nullptr, 0);
    SQLAllocStmt(dbc, &stmt);
    for (std::string sql :
         {std::string("CREATE TABLE BENCHT (K INTEGER NOT NULL PRIMARY KEY, V VARCHAR(40))"),
          "INSERT INTO BENCHT SELECT g, 'value ' || g FROM generate_series(1, " + std::to_string(kRows) +
              ") g",
          std::string("ANALYZE BENCHT")}) {
      if (SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS) != SQL_SUCCESS) rc = 1;
    }
    SQLFreeStmt(stmt, SQL_DROP);
    SQLDisconnect(dbc);
    SQLFreeConnect(dbc);
    SQLFreeEnv(env);
  }
  if (rc == 0) {
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double cli = reporter.times["BM_Cli/min_time:2.000"], pq = reporter.times["BM_Libpq/min_time:2.000"];
    if (cli > 0 && pq > 0)
      std::printf("CLI / libpq time per execute+fetch: %.3f (goal: at most 1.2)\n", cli / pq);
  }
  benchmark::Shutdown();
  gInstance.destroy();
  return rc;
}
