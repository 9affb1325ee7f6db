// cli_vs_libpq.cpp: the cost of the call-level interface over libpq for the request
// server's commonest statement: a prepared single-row SELECT by key, executed and fetched.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "rql_instance.h"
#include "rqlcli.h"

namespace {

constexpr int kRows = 10000;
const char* kQuery = "SELECT V FROM BENCHT WHERE K=?";

kmx::rql::test::ThrowAwayInstance gInstance;
// A benchmark stopped with an error: the program ends with status 1.
bool gFailed = false;

void fail(benchmark::State& state, const char* why) {
  gFailed = true;
  state.SkipWithError(why);
}

std::string upperUser() {
  std::string u = getpwuid(geteuid())->pw_name;
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// One prepared statement through the call-level interface.
struct CliSide {
  SQLHENV env = 0;
  SQLHDBC dbc = 0;
  SQLHSTMT stmt = 0;
  int32_t key = 0;
  char v[64];
  SQLINTEGER len = 0;
  bool open() {
    SQLAllocEnv(&env);
    SQLAllocConnect(env, &dbc);
    std::string db = gInstance.database();
    if (SQLConnect(dbc, reinterpret_cast<SQLCHAR*>(db.data()), SQL_NTS, nullptr, 0, nullptr, 0) !=
        SQL_SUCCESS)
      return false;
    SQLAllocStmt(dbc, &stmt);
    std::string q = kQuery;
    if (SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(q.data()), SQL_NTS) != SQL_SUCCESS) return false;
    SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &key, 4, nullptr);
    SQLBindCol(stmt, 1, SQL_C_CHAR, v, sizeof v, &len);
    return true;
  }
  bool run(int k) {
    key = k;
    bool ok = SQLExecute(stmt) == SQL_SUCCESS && SQLFetch(stmt) == SQL_SUCCESS;
    SQLFreeStmt(stmt, SQL_CLOSE);
    benchmark::DoNotOptimize(v[0]);
    return ok;
  }
  ~CliSide() {
    if (stmt) SQLFreeStmt(stmt, SQL_DROP);
    if (dbc) SQLDisconnect(dbc), SQLFreeConnect(dbc);
    if (env) SQLFreeEnv(env);
  }
};

// The same statement through libpq.
struct PqSide {
  PGconn* c = nullptr;
  bool open() {
    const std::string host = gInstance.instanceDir() + "/socket";
    const std::string user = upperUser();
    const char* keys[] = {"host", "port", "dbname", "user", nullptr};
    const char* vals[] = {host.c_str(), "5432", gInstance.database().c_str(), user.c_str(), nullptr};
    c = PQconnectdbParams(keys, vals, 0);
    if (PQstatus(c) != CONNECTION_OK) return false;
    PGresult* r = PQprepare(c, "q", "SELECT v FROM bencht WHERE k=$1", 0, nullptr);
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok;
  }
  bool run(int k) {
    char key[16];
    std::snprintf(key, sizeof key, "%d", k);
    const char* p[] = {key};
    PGresult* r = PQexecPrepared(c, "q", 1, p, nullptr, nullptr, 0);
    bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    if (ok) benchmark::DoNotOptimize(PQgetvalue(r, 0, 0)[0]);
    PQclear(r);
    return ok;
  }
  ~PqSide() { PQfinish(c); }
};

// One side alone: one execution per iteration, the keys in turn; openFailed is the error
// the run is skipped with when the side cannot prepare.
template <class Side>
void executeInTurn(benchmark::State& state, const char* openFailed) {
  Side side;
  if (!side.open()) {
    fail(state, openFailed);
    return;
  }
  int i = 0;
  for (auto _ : state)
    if (!side.run(i++ % kRows + 1)) {
      fail(state, "execute failed");
      break;
    }
}

void BM_Cli(benchmark::State& state) { executeInTurn<CliSide>(state, "could not prepare through the CLI"); }

void BM_Libpq(benchmark::State& state) { executeInTurn<PqSide>(state, "could not prepare through libpq"); }

// Both sides one execution after the other, so that a changing load on the machine
// weighs on both alike; the counter "ratio" is CLI time over libpq time.
void BM_Ratio(benchmark::State& state) {
  CliSide cli;
  PqSide pq;
  if (!cli.open() || !pq.open()) {
    fail(state, "could not prepare");
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration tCli{}, tPq{};
  int i = 0;
  bool ran = true;
  for (auto _ : state) {
    for (int n = 0; n < 100; ++n) {
      // Alternate which side goes first, so that neither always follows the other.
      auto t0 = Clock::now();
      if (n & 1) {
        ran = pq.run(i++ % kRows + 1) && ran;
      } else {
        ran = cli.run(i++ % kRows + 1) && ran;
      }
      auto t1 = Clock::now();
      if (n & 1) {
        ran = cli.run(i++ % kRows + 1) && ran;
      } else {
        ran = pq.run(i++ % kRows + 1) && ran;
      }
      auto t2 = Clock::now();
      tCli += (n & 1) ? t2 - t1 : t1 - t0;
      tPq += (n & 1) ? t1 - t0 : t2 - t1;
    }
    if (!ran) {
      fail(state, "execute failed");
      return;
    }
  }
  const double batches = static_cast<double>(state.iterations()) * 100;
  state.counters["cli_us"] = std::chrono::duration<double, std::micro>(tCli).count() / batches;
  state.counters["libpq_us"] = std::chrono::duration<double, std::micro>(tPq).count() / batches;
  state.counters["ratio"] = static_cast<double>(tCli.count()) / static_cast<double>(tPq.count());
}

// Each for at least its minimum time by the clock: this process mostly waits for the database
// server, so a minimum of its own CPU time would run each many times longer than asked.
BENCHMARK(BM_Libpq)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Cli)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Ratio)->MinTime(4.0)->UseRealTime()->Unit(benchmark::kMillisecond);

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
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  gInstance.destroy();
  return gFailed ? 1 : rc;
}
