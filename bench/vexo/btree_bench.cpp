// btree_bench.cpp: a table of 100,000 records of 520 bytes under keys of 12 characters
// with their zero byte, in one btree file.
//   Walk: a full walk through ZvDbmDbIteratorClass against a plain dbopen R_FIRST/R_NEXT
//         loop over the same file (the same work: every key and value touched once).
//   Lookup: 100,000 Retrieve calls with keys given without their zero byte (found through
//         the retry) against keys given with it.
// The ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kmxvexo.h"

namespace {

constexpr int kRecords = 100000;
constexpr size_t kValueBytes = 520;

std::string keyText(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%011d", i);  // 12 characters
  return buf;
}

// The data source with its one table, built once.
struct Fixture {
  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vexobenchXXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    if (connection.Connect(dir.c_str(), "w") != 0) std::abort();
    ZvDbmDatabaseClass table(connection);
    if (table.Open("records") != 0) std::abort();
    std::vector<unsigned char> value(kValueBytes, 'v');
    for (int i = 0; i < kRecords; ++i) {
      const std::string k = keyText(i);
      ZvDatumClass key, val;
      key.Set(static_cast<uint32_t>(k.size() + 1), k.c_str(), leaveAlone);
      val.Set(static_cast<uint32_t>(value.size()), value.data(), leaveAlone);
      if (table.Insert(key, val) != 0) std::abort();
    }
    if (table.Close() != 0) std::abort();
    path = dir + "/records";
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string dir;
  std::string path;
  ZvDbmConnectClass connection;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_WalkIterator(benchmark::State& state) {
  Fixture& f = fixture();
  ZvDbmDatabaseClass table(f.connection);
  if (table.Open("records", "r") != 0) std::abort();
  for (auto _ : state) {
    std::unique_ptr<ZvDbIteratorClass> it(table.CreateIterator());
    ZvDatumClass key, value;
    size_t bytes = 0;
    while (it->More()) {
      it->Next(key, value, NextKey);
      bytes += key.size + value.size;
    }
    benchmark::DoNotOptimize(bytes);
  }
  table.Close();
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_WalkPlainLoop(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    DB* db = dbopen(f.path.c_str(), O_RDONLY, 0600, DB_BTREE, nullptr);
    DBT key, value;
    size_t bytes = 0;
    for (int rc = db->seq(db, &key, &value, R_FIRST); rc == 0; rc = db->seq(db, &key, &value, R_NEXT)) {
      bytes += key.size + value.size;
    }
    db->close(db);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void lookups(benchmark::State& state, bool withZero) {
  Fixture& f = fixture();
  ZvDbmDatabaseClass table(f.connection);
  if (table.Open("records", "r") != 0) std::abort();
  std::vector<std::string> keys;
  keys.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) keys.push_back(keyText((i * 7919) % kRecords));
  for (auto _ : state) {
    size_t found = 0;
    ZvDatumClass key, value;
    for (const std::string& k : keys) {
      key.Set(static_cast<uint32_t>(k.size() + (withZero ? 1 : 0)), k.c_str(), leaveAlone);
      found += table.Retrieve(key, value) == 0 ? 1 : 0;
    }
    if (found != keys.size()) std::abort();
  }
  table.Close();
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_LookupWithZero(benchmark::State& state) { lookups(state, true); }
void BM_LookupWithoutZero(benchmark::State& state) { lookups(state, false); }

BENCHMARK(BM_WalkIterator)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkPlainLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupWithZero)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupWithoutZero)->Unit(benchmark::kMillisecond);

// Collects the real time per iteration of each benchmark to print the two ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char* a, const char* b) {
      return times_.count(a) && times_.count(b) && times_[b] > 0 ? times_[a] / times_[b] : 0.0;
    };
    std::printf("walk: iterator / plain loop = %.2f (goal at most 1.3)\n",
                ratio("BM_WalkIterator", "BM_WalkPlainLoop"));
    std::printf("lookup: without zero byte / with it = %.2f\n",
                ratio("BM_LookupWithoutZero", "BM_LookupWithZero"));
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
