// catalog_bench.cpp: the feature catalog and the ranked key list against plain forms of
// the same work.
//   AddRecord: 10,000 records catalogued with the test mean feature from "!@" test images
//         (16 images of 100 x 100 read once, used in turn) against plain Insert calls of
//         the same 4-byte feature strings into one open table. The catalog also computes
//         each feature and opens, flushes and closes its tables on every call.
//   Best 10: keeping the 10 smallest of 100,000 random distances with the key list
//         (Insert, then RetrieveMax and DeleteMax beyond 10 entries) against
//         std::partial_sort of the same distances.
// The ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kmxvexo.h"
#include "registry_int.h"
#include "test_features.h"

namespace {

// Runs two pairs of benchmarks under Google Benchmark and prints a ratio for each pair. A run-once
// image pool and a run-once distance vector are shared by the benchmarks and built before any
// timed work. The two insert benchmarks build a fresh directory and connection with timing paused
// and remove the directory afterwards, so only the inserts are timed (for the catalog, together
// with its own table handling). RatioReporter stores each run's adjusted real time under its
// benchmark name, and Finalize divides the paired entries.
constexpr int kRecords = 10000;
constexpr int kImages = 16;
constexpr int kDistances = 100000;
constexpr size_t kBest = 10;

// mkdtemp rewrites the trailing XXXXXX in place, so pattern becomes the created directory's path.
// A failure aborts the run instead of timing against no directory.
std::string freshDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vexobenchXXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

std::vector<std::unique_ptr<ZvGenericImageDataClass>>& images() {
  // This is a function-local static, so the images are read only on the first call. BM_AddRecord
  // calls images() before its loop to keep that reading out of the timed region.
  static std::vector<std::unique_ptr<ZvGenericImageDataClass>> pool = [] {
    std::vector<std::unique_ptr<ZvGenericImageDataClass>> v;
    for (int i = 0; i < kImages; ++i) {
      char name[32];
      // Each name holds three two-digit hex values derived from i. For example, i = 1 gives r10,
      // gEF and b08, because 16 is 0x10, 255 - 16 = 239 is 0xEF, and 8 is 0x08.
      std::snprintf(name, sizeof name, "!@r%02Xg%02Xb%02X", i * 16, 255 - i * 16, i * 8);
      auto d = std::make_unique<ZvGenericImageDataClass>();
      if (d->ReadImageDataFromFile(name, nullptr, 0) != 0) std::abort();
      v.push_back(std::move(d));
    }
    return v;
  }();
  return pool;
}

void BM_AddRecord(benchmark::State& state) {
  // The test feature class must be registered before the catalog or ZvCreateFeatureClass looks it
  // up by name.
  vexotest::registerTestFeatures();
  images();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = freshDir();
    ZvDbmConnectClass connection;
    connection.Connect(dir.c_str(), "w");
    ZvCatalogClass catalog(connection);
    catalog.CreateCatalog("B");
    catalog.AddFeatureClass("ZvTestMeanFeatureClass");
    state.ResumeTiming();
    for (int i = 0; i < kRecords; ++i) {
      const std::string key = "key" + std::to_string(i);
      // Record i uses image i % 16, so each of the 16 images serves 625 of the 10,000 records.
      if (catalog.AddRecord(key.c_str(), *images()[i % kImages], nullptr, insertRecord, nullptr) != 0)
        std::abort();
    }
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_PlainInserts(benchmark::State& state) {
  vexotest::registerTestFeatures();
  std::vector<ZvDatumClass> strings(kImages);
  for (int i = 0; i < kImages; ++i) {
    // Each image's feature is computed and serialized once, before timing starts. The plain side
    // therefore stores the same bytes without the computing cost that AddRecord pays.
    std::unique_ptr<ZvFeatureClass> f(ZvCreateFeatureClass("ZvTestMeanFeatureClass"));
    f->ComputeFeature(images()[i].get(), nullptr);
    f->ToByteString(strings[i]);
  }
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = freshDir();
    ZvDbmConnectClass connection;
    connection.Connect(dir.c_str(), "w");
    ZvDbmDatabaseClass table(connection);
    state.ResumeTiming();
    // Opening and closing the table sit inside the timed region, so the plain side also pays one
    // open and one close per iteration.
    table.Open("TestMeaF.B");
    for (int i = 0; i < kRecords; ++i) {
      const std::string key = "key" + std::to_string(i);
      ZvDatumClass k;
      // The key length counts the terminating zero byte.
      k.Set(static_cast<uint32_t>(key.size() + 1), key.c_str(), leaveAlone);
      if (table.Insert(k, strings[i % kImages]) != 0) std::abort();
    }
    table.Close();
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

const std::vector<float>& distances() {
  static const std::vector<float> d = [] {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(0.0f, 1000.0f);
    std::vector<float> v(kDistances);
    for (auto& x : v) x = u(rng);
    return v;
  }();
  return d;
}

void BM_BestTenKeyList(benchmark::State& state) {
  std::vector<std::string> keys;
  // The keys are built once, outside the timed loop. The datums set with leaveAlone point into
  // these strings, so they must outlive the loop.
  for (int i = 0; i < kDistances; ++i) keys.push_back("k" + std::to_string(i));
  ZvDbmConnectClass connection;
  for (auto _ : state) {
    ZvKeyMemoryDatabaseClass list(connection);
    ZvDatumClass key;
    ZvDatumClass value;
    ZvDatumClass maxKey;
    ZvDatumClass maxValue;
    for (int i = 0; i < kDistances; ++i) {
      key.Set(static_cast<uint32_t>(keys[i].size() + 1), keys[i].c_str(), leaveAlone);
      list.SetDistance(value, distances()[i]);
      // Once ten keys are held, a new distance enters only if it is strictly smaller than the
      // current maximum. An equal distance is skipped, and otherwise the maximum is deleted first,
      // so the size stays at ten.
      if (list.GetNumberOfKeys() == kBest) {
        list.RetrieveMax(maxKey, maxValue);
        if (list.GetDistance(maxValue) <= distances()[i]) continue;
        list.DeleteMax();
      }
      list.Insert(key, value);
    }
    benchmark::DoNotOptimize(list.anchor);
  }
  state.SetItemsProcessed(state.iterations() * kDistances);
}

void BM_BestTenPartialSort(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::pair<float, int>> v(kDistances);
    // Pairs compare by distance first and then by index, so ties among equal distances keep the
    // lower index.
    for (int i = 0; i < kDistances; ++i) v[i] = {distances()[i], i};
    std::partial_sort(v.begin(), v.begin() + kBest, v.end());
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * kDistances);
}

// Iterations(3) makes the reported names end in "/iterations:3", which is why Finalize looks up
// those names.
BENCHMARK(BM_AddRecord)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainInserts)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BestTenKeyList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BestTenPartialSort)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const std::string& a, const std::string& b) {
      // The ratio is 0 when either benchmark did not run (for example, when filtered out) or the
      // divisor is zero. Because count is checked first, operator[] never adds an empty entry.
      return times_.count(a) && times_.count(b) && times_[b] > 0 ? times_[a] / times_[b] : 0.0;
    };
    std::printf("AddRecord / plain inserts = %.2f\n",
                ratio("BM_AddRecord/iterations:3", "BM_PlainInserts/iterations:3"));
    std::printf("best 10: key list / partial_sort = %.2f\n",
                ratio("BM_BestTenKeyList", "BM_BestTenPartialSort"));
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
