// query_bench.cpp: a top-10 colour histogram query over a catalog of synthetic histograms.
//   Catalog: N records (100,000 by default; the first argument gives another count) of
//         520-byte colour histogram strings (256 big-endian cells and the norm from
//         ZvComputeColorNorm) written through the table class into the catalog's feature
//         table, with one PutGlobalFeatureInfo for the record counter. Building the same
//         records through AddRecord is timed once on the first 10,000 (another catalog).
//   Query: a top-10 query from a memory ('m') image of 64 x 64 pels, evaluated 50 times
//         through ZvQueryServerClass::Evaluate; p50 and p95.
//   Baseline (a): a plain loop over the same btree file (dbopen, R_FIRST/R_NEXT), the 256
//         cells decoded, the same quadratic form with the query's precomputed A.hq, the
//         best 10 in a heap; 50 runs interleaved with the engine's. Its ten keys and
//         distances are compared with the engine's key by key.
//   Baseline (b), for information: query_numpy.py beside this file, with the histograms
//         in memory (vectorised form and argpartition), run on files this program writes.
//   The engine runs twice per round: with the feature table in memory (the default) and
//         with its snapshots turned off (the scan of the btree file, as before them); the
//         two answers must be equal in keys, order and distances. The table file's time
//         stamp is set a minute back first: a table modified within the last two seconds is
//         read again by every query.
// Prints p50, p95, the ratios of the engine's p95 to each baseline's and the load average.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "feature_memory_int.h"
#include "kept_query.h"
#include "kmxvexo.h"

#ifndef VEXO_QUERY_NUMPY_SCRIPT
#define VEXO_QUERY_NUMPY_SCRIPT "query_numpy.py"
#endif
#ifndef VEXO_QUERY_PYTHON
#define VEXO_QUERY_PYTHON "python3"
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kClass = "ZvColorHistogramFeatureClass";
constexpr int kRuns = 50;
constexpr size_t kBest = 10;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string keyText(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%07d", i);
  return buf;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t at = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(at, v.size() - 1)];
}

void fail(const char* what) {
  std::fprintf(stderr, "query_bench: %s failed\n", what);
  std::exit(1);
}

// A synthetic histogram: 4 to 40 colours sharing 1000 per mille.
void synthetic(std::mt19937& rng, int16_t* cells) {
  std::memset(cells, 0, 256 * sizeof(int16_t));
  const int colours = 4 + static_cast<int>(rng() % 37);
  int left = 1000;
  for (int c = 0; c < colours && left > 0; ++c) {
    const int share = c + 1 == colours ? left : 1 + static_cast<int>(rng() % static_cast<unsigned>(left));
    cells[rng() % 256] += static_cast<int16_t>(share);
    left -= share;
  }
}

using Ranked = std::vector<std::pair<float, std::string>>;

// Baseline (a): the plain loop over the btree file.
Ranked plainBest(const std::string& path, const std::vector<double>& hqFolded,
                 const std::vector<double>& ahq) {
  const int n = Available_Hist_Colors;
  DB* db = dbopen(path.c_str(), O_RDONLY, 0600, DB_BTREE, nullptr);
  if (db == nullptr) fail("dbopen");
  std::priority_queue<std::pair<float, std::string>> best;  // the worst of the best on top
  DBT key;
  DBT value;
  for (int rc = db->seq(db, &key, &value, R_FIRST); rc == 0; rc = db->seq(db, &key, &value, R_NEXT)) {
    if (value.size != 520) continue;
    const auto* b = static_cast<const unsigned char*>(value.data);
    double folded[256] = {0};
    for (int c = 0; c < 256; ++c) {
      const auto cell = static_cast<int16_t>((b[4 + 2 * c] << 8) | b[5 + 2 * c]);
      folded[n == 256 ? c : HistogramMap[c]] += cell;
    }
    const auto norm =
        static_cast<int32_t>((static_cast<uint32_t>(b[516]) << 24) | (static_cast<uint32_t>(b[517]) << 16) |
                             (static_cast<uint32_t>(b[518]) << 8) | b[519]);
    double d = 0;
    for (int i = 0; i < n; ++i) d += (hqFolded[i] - 2 * folded[i] * 0.001) * ahq[i];
    d += norm * 1e-6;
    if (d < -1e-6) continue;  // not comparable: never ranked
    if (d < 0) d = 0;
    const auto f = static_cast<float>(d);
    if (best.size() < kBest) {
      best.emplace(f, std::string(static_cast<const char*>(key.data),
                                  strnlen(static_cast<const char*>(key.data), key.size)));
    } else if (f < best.top().first) {
      best.pop();
      best.emplace(f, std::string(static_cast<const char*>(key.data),
                                  strnlen(static_cast<const char*>(key.data), key.size)));
    }
  }
  db->close(db);
  Ranked out;
  while (!best.empty()) {
    out.push_back(best.top());
    best.pop();
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The ranked list's query-string form "< n key distance ... >" as pairs.
Ranked parseRanked(const ZvDatumClass& form) {
  std::string text(reinterpret_cast<const char*>(form.bytes),
                   strnlen(reinterpret_cast<const char*>(form.bytes), form.size));
  std::istringstream in(text);
  std::string open;
  std::string count;
  in >> open >> count;
  Ranked out;
  std::string k;
  std::string d;
  while (in >> k && k != ">" && in >> d) out.emplace_back(std::stof(d), k);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int addRecords = std::min(records, 10000);
  if (records < 1) fail("the record count");
  std::string pattern = (std::filesystem::temp_directory_path() / "vexoqueryXXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  const std::string dir = pattern;

  // The records' byte strings.
  std::mt19937 rng(7);
  std::vector<int16_t> cells(static_cast<size_t>(records) * 256);
  std::vector<int32_t> norms(static_cast<size_t>(records));
  std::vector<std::vector<unsigned char>> strings(static_cast<size_t>(records));
  {
    ZvColorHistogramFeatureClass feature;
    for (int r = 0; r < records; ++r) {
      synthetic(rng, feature.ColorFeatures.RGBHist);
      feature.ColorFeatures.SkipFlag = 0;
      ZvComputeColorNorm(&feature.ColorFeatures);
      ZvDatumClass bytes;
      if (feature.ToByteString(bytes) != 0 || bytes.size != 520) fail("ToByteString");
      strings[r].assign(bytes.bytes, bytes.bytes + bytes.size);
      std::memcpy(&cells[static_cast<size_t>(r) * 256], feature.ColorFeatures.RGBHist, 512);
      norms[r] = feature.ColorFeatures.ColorNormDist;
    }
  }

  // The catalog through the table class, and AddRecord on the first 10,000 elsewhere.
  std::string featurePath;
  double tableMs = 0;
  double addMs = 0;
  {
    ZvDbmConnectClass connection;
    if (connection.Connect(dir.c_str(), "w") != 0) fail("Connect");
    ZvCatalogClass catalog(connection);
    if (catalog.CreateCatalog("Q") != 0 || catalog.AddFeatureClass(kClass) != 0) fail("CreateCatalog Q");
    ZvStringClass name;
    if (catalog.GetFeatureTableName(kClass, name) != 0) fail("GetFeatureTableName");
    featurePath = dir + "/" + static_cast<char*>(name);
    auto start = Clock::now();
    ZvDbmDatabaseClass table(connection);
    if (table.Open(static_cast<char*>(name)) != 0) fail("Open");
    for (int r = 0; r < records; ++r) {
      const std::string k = keyText(r);
      ZvDatumClass key;
      ZvDatumClass value;
      key.Set(static_cast<uint32_t>(k.size() + 1), k.c_str(), leaveAlone);
      value.Set(520, strings[r].data(), leaveAlone);
      if (table.Insert(key, value) != 0) fail("Insert");
    }
    if (table.Close() != 0) fail("Close");
    std::unique_ptr<ZvFeatureClass> feature(ZvCreateFeatureClass(kClass));
    std::vector<char> info(feature->SizeofGlobalFeatureInfo(), '\0');
    std::snprintf(info.data(), info.size(), "%010lu %010lu %010lu %010lu %010lu %010lu %010lu",
                  static_cast<unsigned long>(records), 0UL, 0UL, 0UL, 0UL, 0UL, 0UL);
    ZvDatumClass infoDatum;
    infoDatum.Set(static_cast<uint32_t>(info.size()), info.data(), leaveAlone);
    if (catalog.PutGlobalFeatureInfo(kClass, infoDatum) != 0) fail("PutGlobalFeatureInfo");
    tableMs = msSince(start);
    if (catalog.NumberOfRecords(kClass) != static_cast<uint32_t>(records)) fail("NumberOfRecords");

    ZvCatalogClass added(connection);
    if (added.CreateCatalog("A") != 0 || added.AddFeatureClass(kClass) != 0) fail("CreateCatalog A");
    start = Clock::now();
    for (int r = 0; r < addRecords; ++r) {
      ZvGenericImageDataClass data;
      data.SetType(sample);
      data.GetData().Set(520, strings[r].data(), leaveAlone);
      if (added.AddRecord(keyText(r).c_str(), data, nullptr, insertRecord, nullptr) != 0) fail("AddRecord");
    }
    addMs = msSince(start);
    if (added.NumberOfRecords(kClass) != static_cast<uint32_t>(addRecords)) fail("AddRecord count");
  }
  std::printf("catalog: %d records through the table class in %.0f ms (%.1f us each)\n", records, tableMs,
              1000.0 * tableMs / records);
  std::printf("AddRecord: %d records in %.0f ms (%.1f us each, %.1f times the table class)\n", addRecords,
              addMs, 1000.0 * addMs / addRecords, (addMs / addRecords) / (tableMs / records));

  // The query image: 64 x 64 pels in 8 x 8 blocks of 12 palette colours.
  const uint32_t side = 64;
  std::vector<unsigned char> pels(side * side), lut(768, 0), mask(side * side, 1);
  for (int c = 0; c < 12; ++c)
    for (int k = 0; k < 3; ++k) lut[k * 256 + c] = static_cast<unsigned char>(rng());
  for (uint32_t y = 0; y < side; ++y)
    for (uint32_t x = 0; x < side; ++x)
      pels[y * side + x] = static_cast<unsigned char>((y / 8 * 5 + x / 8 * 3) % 12);
  ZvGenericImageDataClass image;
  image.GetImageDataFromMemory(side, side, pels.data(), lut.data(), mask.data(), 0, 0);
  // The top-10 query text of catalog Q by the histogram of an image.
  auto queryTextOf = [](ZvGenericImageDataClass& of) {
    ZvDatumClass queryText;
    ZvGenericDataClass* data[1] = {&of};
    const char* classes[1] = {kClass};
    if (ZvBuildQueryString(static_cast<int32_t>(kBest), "Q", nullptr, nullptr, 1, classes, nullptr, data,
                           queryText) != 0)
      fail("ZvBuildQueryString");
    return std::string(reinterpret_cast<const char*>(queryText.bytes),
                       strnlen(reinterpret_cast<const char*>(queryText.bytes), queryText.size));
  };
  const std::string text = queryTextOf(image);

  // The query's histogram and A.hq for the plain loop, computed once as the engine does.
  ZvColorHistogramFeatureClass query;
  image.SetIsQuery(True);
  if (query.ComputeFeature(&image, nullptr) != 0 || query.fastHist == nullptr) fail("the query feature");
  const int n = Available_Hist_Colors;
  std::vector<double> hq(static_cast<size_t>(n), 0.0);
  for (int c = 0; c < 256; ++c) hq[n == 256 ? c : HistogramMap[c]] += query.ColorFeatures.RGBHist[c] * 0.001;
  std::vector<double> ahq(static_cast<size_t>(n), 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) ahq[i] += ColorSimilarityMatrix[i][j] * hq[j];

  // The numpy inputs: cells (int16, host order), norms (int32), hq and A.hq (float64).
  {
    std::ofstream(dir + "/cells.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(cells.data()), static_cast<std::streamsize>(cells.size() * 2));
    std::ofstream(dir + "/norms.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(norms.data()), static_cast<std::streamsize>(norms.size() * 4));
    std::vector<double> both(hq);
    both.insert(both.end(), ahq.begin(), ahq.end());
    std::ofstream(dir + "/query.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(both.data()), static_cast<std::streamsize>(both.size() * 8));
  }

  // The file into the page cache, then the runs, interleaved.
  Ranked plain = plainBest(featurePath, hq, ahq);
  ZvConnectClass* connection = ZvGetConnection("r", dir.c_str(), nullptr);
  if (connection == nullptr) fail("ZvGetConnection");
  {
    struct stat st;
    if (::stat(featurePath.c_str(), &st) != 0) fail("stat");
    timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_sec -= 60;
    if (::utimensat(AT_FDCWD, featurePath.c_str(), times, 0) != 0) fail("utimensat");
  }
  std::vector<double> engineMs;
  std::vector<double> scanMs;
  std::vector<double> plainMs;
  std::vector<double> firstMs;
  Ranked engine;
  Ranked scanned;
  {
    ZvQueryServerClass evaluator;
    auto evaluate = [&](bool inMemory, std::vector<double>& ms, Ranked& out, bool keep) {
      kmx::vexo::setFeatureSnapshotsEnabled(inMemory);
      const auto start = Clock::now();
      ZvKeyDatabaseClass* results = evaluator.Evaluate(text.c_str());
      ms.push_back(msSince(start));
      if (results == nullptr || evaluator.GetReturnCode() != 0) fail("Evaluate");
      if (keep) {
        ZvDatumClass form;
        if (results->ToQueryString(form) != 0) fail("ToQueryString");
        out = parseRanked(form);
      }
    };
    // The first query loads the table into memory.
    evaluate(true, firstMs, engine, false);
    for (int run = 0; run < kRuns; ++run) {
      evaluate(true, engineMs, engine, run + 1 == kRuns);
      evaluate(false, scanMs, scanned, run + 1 == kRuns);
      const auto start = Clock::now();
      plain = plainBest(featurePath, hq, ahq);
      plainMs.push_back(msSince(start));
    }
    kmx::vexo::setFeatureSnapshotsEnabled(true);
  }
  // Queries by example images of three sizes, each written as a query text and evaluated 5
  // times with the same example: the first computes the example's feature, the later ones
  // take it from the memo (the text is still written and compared whole every time). Then
  // as the request server searches: the text written once and kept, evaluated 5 times by
  // its number (kept_query.h), the answer compared with the first road's.
  struct ExampleTimes {
    uint32_t w, h;
    double first, later;
    double keptFirst = 0, keptLater = 0;
    bool keptSame = false;
  };
  auto answerOf = [](ZvKeyDatabaseClass* results) {
    ZvDatumClass form;
    if (results == nullptr || results->ToQueryString(form) != 0) fail("ToQueryString");
    return parseRanked(form);
  };
  std::vector<ExampleTimes> examples;
  for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{70, 46}, {320, 240}, {2000, 1500}}) {
    std::vector<unsigned char> ep(static_cast<size_t>(w) * h), em(static_cast<size_t>(w) * h, 1);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        ep[y * w + x] = static_cast<unsigned char>((y / 8 * 5 + x / 8 * 3) % 12);
    ZvGenericImageDataClass example;
    example.GetImageDataFromMemory(w, h, ep.data(), lut.data(), em.data(), 0, 0);
    std::vector<double> ms;
    Ranked written;
    for (int run = 0; run < 5; ++run) {
      const auto start = Clock::now();
      const std::string exampleText = queryTextOf(example);
      ZvQueryServerClass evaluator;
      ZvKeyDatabaseClass* results = evaluator.Evaluate(exampleText.c_str());
      if (results == nullptr) fail("Evaluate");
      ms.push_back(msSince(start));
      if (run == 0) written = answerOf(results);
    }
    ExampleTimes times{w, h, ms.front(), 0};
    ms.erase(ms.begin());
    times.later = percentile(ms, 0.5);
    ms.clear();
    const std::string keptText = queryTextOf(example);
    const uint64_t id = kmx::vexo::newKeptTextId();
    Ranked kept;
    for (int run = 0; run < 5; ++run) {
      const auto start = Clock::now();
      ZvQueryServerClass evaluator;
      ZvKeyDatabaseClass* results = kmx::vexo::evaluateKeptText(evaluator, keptText.c_str(), id);
      if (results == nullptr) fail("evaluateKeptText");
      ms.push_back(msSince(start));
      if (run == 0) kept = answerOf(results);
    }
    kmx::vexo::forgetKeptText(id);
    times.keptFirst = ms.front();
    ms.erase(ms.begin());
    times.keptLater = percentile(ms, 0.5);
    times.keptSame = kept == written;
    examples.push_back(times);
  }
  ZvDestroyConnection(connection);
  const bool same = engine == scanned;
  std::printf("in memory and table scan give the same keys, order and distances: %s\n", same ? "yes" : "NO");

  bool agree = engine.size() == plain.size();
  for (size_t i = 0; agree && i < engine.size(); ++i)
    agree = engine[i].second == plain[i].second && std::fabs(engine[i].first - plain[i].first) <= 1e-6f;
  for (size_t i = 0; i < std::max(engine.size(), plain.size()); ++i)
    std::printf("  %2zu  engine %-9s %.6f   plain %-9s %.6f\n", i + 1,
                i < engine.size() ? engine[i].second.c_str() : "-",
                i < engine.size() ? engine[i].first : 0.0f, i < plain.size() ? plain[i].second.c_str() : "-",
                i < plain.size() ? plain[i].first : 0.0f);
  std::printf("engine and plain loop agree key by key: %s\n", agree ? "yes" : "NO");

  const double e50 = percentile(engineMs, 0.50), e95 = percentile(engineMs, 0.95);
  const double s50 = percentile(scanMs, 0.50), s95 = percentile(scanMs, 0.95);
  const double p50 = percentile(plainMs, 0.50), p95 = percentile(plainMs, 0.95);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1;
  std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf("first Evaluate (loads the table into memory): %.2f ms\n", firstMs[0]);
  std::printf("Evaluate (%d records, %d runs): p50 %.2f ms, p95 %.2f ms\n", records, kRuns, e50, e95);
  std::printf("Evaluate, table scan:          p50 %.2f ms, p95 %.2f ms\n", s50, s95);
  std::printf("ratio in memory / table scan: p50 %.3f, p95 %.3f (goal: p95 at most 10 ms)\n", e50 / s50,
              e95 / s95);
  for (const auto& e : examples)
    std::printf(
        "example %ux%u: text + Evaluate first %.2f ms, later p50 %.2f ms; kept text first %.2f ms, later p50 "
        "%.2f ms (ratio %.3f), same answer: %s\n",
        e.w, e.h, e.first, e.later, e.keptFirst, e.keptLater, e.keptLater / e.later,
        e.keptSame ? "yes" : "NO");
  std::printf("plain loop (a):                p50 %.2f ms, p95 %.2f ms\n", p50, p95);
  std::printf("ratio engine / plain loop: p50 %.2f, p95 %.2f (goal: p95 at most 1.0 and at most 50 ms)\n",
              e50 / p50, e95 / p95);

  // Baseline (b): numpy, for information.
  // Every path in single quotes: the temporary directory comes from the environment.
  auto quoted = [](const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  const std::string command = quoted(VEXO_QUERY_PYTHON) + " " + quoted(VEXO_QUERY_NUMPY_SCRIPT) + " " +
                              quoted(dir) + " " + std::to_string(records) + " > " +
                              quoted(dir + "/numpy.out");
  if (std::system(command.c_str()) == 0) {
    std::ifstream in(dir + "/numpy.out");
    double n50 = 0, n95 = 0;
    std::string keys;
    in >> n50 >> n95;
    std::getline(in, keys);
    std::getline(in, keys);
    std::string engineKeys;
    for (const auto& e : engine) engineKeys += (engineKeys.empty() ? "" : " ") + e.second;
    std::printf("numpy (b), in memory:          p50 %.2f ms, p95 %.2f ms\n", n50, n95);
    std::printf("ratio engine / numpy: p50 %.2f, p95 %.2f; numpy's keys %s the engine's\n", e50 / n50,
                e95 / n95, keys == engineKeys ? "equal" : "differ from");
  } else {
    std::printf("numpy (b): %s did not run\n", VEXO_QUERY_NUMPY_SCRIPT);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return agree && same ? 0 : 1;
}
