// query_eval.cpp: query evaluation and best-N ranking (ZvQueryClass, ZvQueryServerClass).
//
// Evaluate reads the query text (query_string.cpp), orders each kind's features by the
// number of catalogued records, opens their feature tables read-only and walks the
// candidate keys: one feature (SingleFeature), several features of whole images
// (MultiFeatures) or sub-part features together with the features of the whole image that
// holds each sub-part (MixedFeatures). The best N keys are kept in a ranked key list.
//
// A key for which a feature's distance is below 0 ("not comparable": another class, no
// text match, a distance that could not be computed) or not a number is passed over, like
// a key whose record is missing: such a value would otherwise rank the key first.
//
// A feature table whose file is not there yet while the catalog counts no record of it (a
// catalog with features but no images: the file is made with its first record) is an empty
// table: the answer is an empty list. A scan that stops on a read error fails the evaluation
// rather than answer the records read before it as the whole table.
#include <sys/stat.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "feature_memory_int.h"
#include "kmxvexo.h"
#include "query_memo_int.h"

// ---- ZvQueryClass ------------------------------------------------------------------------

ZvQueryClass::ZvQueryClass() : results(nullptr), returnCode(0) {}
ZvQueryClass::~ZvQueryClass() { delete results; }
ZvInterfaceType ZvQueryClass::IType() const { return QueryInterfaceType; }
const char* ZvQueryClass::Type() const { return "ZvQueryClass"; }
int ZvQueryClass::Checktype(const char* name) const { return ZvBaseClass::Checktype(name); }
int32_t ZvQueryClass::GetReturnCode() const { return returnCode; }

// ---- ZvQueryServerClass ----------------------------------------------------------------

namespace {

// The key text of a datum as a key datum with its zero byte (referring to text).
ZvDatumClass keyDatum(const char* text) {
  ZvDatumClass d;
  d.Set(static_cast<uint32_t>(std::strlen(text) + 1), text, leaveAlone);
  return d;
}

bool comparable(float d) { return d >= 0.0f; }  // false for negative values and NaN

// Whether a scan of a btree table ended on a read error rather than at the table's end.
bool scanFailed(ZvDbIteratorClass* it) {
  const auto* table = dynamic_cast<ZvDbmDbIteratorClass*>(it);
  return table != nullptr && table->lastRC < 0;
}

// Whether the catalog knows the feature and counts no record of it: its table file is made
// with the first record. A table gone while records are counted is damage, not emptiness.
bool noRecordYet(ZvCatalogClass& catalog, const char* className) {
  ZvDatumClass info;
  return catalog.GetGlobalFeatureInfo(className, info) == 0 && catalog.NumberOfRecords(className) == 0;
}

// Whether the feature table name of table's data source has no file yet, in a data source
// (the catalog's directory) that exists.
bool tableFileMissing(const ZvDatabaseClass& table, const char* name) {
  const char* ds = table.connection.GetDSName();
  if (ds == nullptr || name == nullptr) return false;
  struct stat st;
  if (::stat(ds, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::lstat((std::string(ds) + "/" + name).c_str(), &st) != 0 && errno == ENOENT;
}

// The best N keys: fills a result list made from the connection. Once N keys are held a
// key enters only when strictly better than the worst held; it is inserted first and the
// worst removed only when the insertion was accepted (a candidate list can hold a key
// twice, and the list then refuses the second).
class BestN {
 public:
  BestN(ZvKeyDatabaseClass* list, uint32_t n) : list_(list), n_(n) {}
  // The abort distance a feature may use: the largest float until N are held.
  float abortDistance() const { return kept_ < n_ ? FLT_MAX : worst_; }
  void offer(const ZvDatumClass& key, float d) {
    if (n_ == 0) return;
    // Once N are held only a strictly better key enters; nothing is made for the others.
    if (kept_ >= n_ && !(d < worst_)) return;
    ZvDatumClass value;
    list_->SetDistance(value, d);
    if (kept_ < n_) {
      if (list_->Insert(key, value) == 0) {
        ++kept_;
        worst_ = std::max(worst_, d);
      }
      return;
    }
    if (list_->Insert(key, value) != 0) return;
    list_->DeleteMax();
    ZvDatumClass maxKey;
    ZvDatumClass maxValue;
    if (list_->RetrieveMax(maxKey, maxValue) == 0) worst_ = list_->GetDistance(maxValue);
    maxKey.Set(0, nullptr, leaveAlone);
  }

 private:
  ZvKeyDatabaseClass* list_;
  uint32_t n_;
  uint32_t kept_ = 0;
  float worst_ = -1.0f;
};

// Releases an array's first n objects and clears them.
template <typename T>
void releaseAll(T** objects, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    delete objects[i];
    objects[i] = nullptr;
  }
}

using kmx::vexo::FeatureSnapshot;

// Where a scan reads a feature table's records: the table's snapshot in memory when there
// is one, else the open table itself. Both give the same records in the same key order.
struct FeatureSource {
  ZvDatabaseClass* table = nullptr;
  std::shared_ptr<const FeatureSnapshot> snapshot;

  explicit FeatureSource(ZvDatabaseClass* t) : table(t) {
    if (t != nullptr) snapshot = kmx::vexo::featureSnapshot(t->GetContainerName());
  }
  // The record of key (as a decodable datum); 0, else the lookup's result.
  int fetch(const ZvDatumClass& key, ZvDatumClass& record) const {
    if (snapshot == nullptr) return table->Retrieve(key, record);
    const size_t at = snapshot->find(key);
    if (at == FeatureSnapshot::npos) return 1;
    snapshot->record(at, record);
    return 0;
  }
};

// Calls visit(key, record) for every record of source in key order; false when the walk
// of the table stopped on a read error.
template <typename Visit>
bool scanAll(const FeatureSource& source, Visit&& visit) {
  ZvDatumClass key;
  ZvDatumClass value;
  if (source.snapshot != nullptr) {
    for (size_t i = 0; i < source.snapshot->size(); ++i) {
      source.snapshot->key(i, key);
      source.snapshot->record(i, value);
      visit(key, value);
    }
    key.Set(0, nullptr, leaveAlone);
    value.Set(0, nullptr, leaveAlone);
    return true;
  }
  std::unique_ptr<ZvDbIteratorClass> it(source.table->CreateIterator());
  if (it == nullptr) return false;
  while (it->More()) {
    if (it->Next(key, value, NextKey) != 0) break;
    visit(key, value);
  }
  return !scanFailed(it.get());
}

// Calls visit(key) for every key of a candidate list in its order.
template <typename Visit>
bool scanKeys(ZvKeyDatabaseClass& keys, Visit&& visit) {
  std::unique_ptr<ZvDbIteratorClass> it(keys.CreateIterator());
  if (it == nullptr) return false;
  ZvDatumClass key;
  ZvDatumClass value;
  while (it->More()) {
    if (it->Next(key, value, NextKey) != 0) break;
    visit(key);
  }
  return !scanFailed(it.get());
}

// The sum of Distance x class weight over features from..n-1 against decoded records,
// accumulated in single precision in feature order; false when a record is missing, does
// not decode or is not comparable.
bool addDistances(int32_t n, const std::vector<FeatureSource>& sources, ZvFeatureClass** features,
                  ZvParameterClass** parameters, std::vector<std::unique_ptr<ZvFeatureClass>>& decoders,
                  const ZvDatumClass& key, int32_t from, float& sum) {
  for (int32_t k = from; k < n; ++k) {
    ZvDatumClass record;
    if (sources[k].fetch(key, record) != 0) return false;
    const int rc = decoders[k]->FromByteString(record);
    record.Set(0, nullptr, leaveAlone);
    if (rc != 0) return false;
    const float d = features[k]->Distance(decoders[k].get(), parameters[k], FLT_MAX);
    if (!comparable(d)) return false;
    sum += d * parameters[k]->GetClassWeight();
  }
  return true;
}

std::vector<FeatureSource> sourcesOf(int32_t n, ZvDatabaseClass** tables) {
  std::vector<FeatureSource> out;
  for (int32_t k = 0; k < n; ++k) out.emplace_back(tables[k]);
  return out;
}

// The n records of the smallest values among those enters(i) accepts, as (value, index) in
// a max-heap: the first n accepted fill it, then a later record enters only when strictly
// below the largest held (kept in a local, so that the heap's rare changes do not make every
// record read it again from memory), as the scan's list takes it: of equal values the
// earlier in key order stay.
template <typename T, typename Enters>
std::vector<std::pair<T, uint32_t>> smallestOf(const T* value, size_t count, uint32_t n, Enters&& enters) {
  std::vector<std::pair<T, uint32_t>> smallest;
  smallest.reserve(std::min<size_t>(n, count));  // n is 2147483647 for "every record"
  size_t next = 0;
  for (; next < count && smallest.size() < n; ++next) {
    if (!enters(next)) continue;
    smallest.emplace_back(value[next], static_cast<uint32_t>(next));
    std::push_heap(smallest.begin(), smallest.end());
  }
  T farthest = smallest.empty() ? T() : smallest.front().first;
  for (size_t k = next; k < count; ++k) {
    if (!(value[k] < farthest) || !enters(k)) continue;
    std::pop_heap(smallest.begin(), smallest.end());
    smallest.back() = {value[k], static_cast<uint32_t>(k)};
    std::push_heap(smallest.begin(), smallest.end());
    farthest = smallest.front().first;
  }
  return smallest;
}

// Whether feature ranks by the colour histogram's fast quadratic form.
bool rankedByFastForm(ZvFeatureClass* feature) {
  const char* type = feature->Type();
  if (std::strcmp(type, "ZvColorHistogramFeatureClass") != 0 &&
      std::strcmp(type, "ZvColorHistogramSubPartFeatureClass") != 0)
    return false;
  return static_cast<ZvColorHistogramFeatureClass*>(feature)->fastHist != nullptr;
}

// The best N of a snapshot of colour histogram records for a query with the fast form's
// product vector f, offered to best exactly as a scan of every record would offer them.
//
// A record's fast distance is a sum over the palette's n colours, (hq - 2 hd) . f plus its
// norm, in double precision. The same sum reordered, C - 0.002 (v . f') + norm (C = hq . f,
// v the record's non-zero cells, f' = f by palette row of each cell), costs a few products
// per record; it differs from the record's own sum by rounding only, far less than the
// margin used here. Records whose lower bound cannot reach the N-th best distance of a
// first evaluated set are passed over; every other record gets its distance from the
// feature itself and all of them are offered in key order, so keys, order, distances and
// ties are those of the full scan. False when the bound cannot be used (the caller scans).
bool rankHistograms(const FeatureSnapshot& snapshot, ZvFeatureClass* feature, ZvParameterClass* parameters,
                    ZvFeatureClass* decoder, uint32_t n, BestN& best) {
  if (n == 0) return true;  // the list keeps nothing
  const auto* query = static_cast<ZvColorHistogramFeatureClass*>(feature);
  const int32_t colours = Available_Hist_Colors;
  if (colours < 1 || colours > 256) return false;
  const double* f = query->fastHist;
  double hq[256];
  ReduceColor(query->ColorFeatures.RGBHist, hq);
  double c = 0;
  double a = 0;
  double fMax = 0;
  for (int32_t k = 0; k < colours; ++k) {
    if (!std::isfinite(f[k])) return false;
    c += hq[k] * f[k];
    a += std::fabs(hq[k] * f[k]);
    fMax = std::max(fMax, std::fabs(f[k]));
  }
  double g[256];
  for (int cell = 0; cell < 256; ++cell) {
    const int32_t row = colours == 256 ? cell : HistogramMap[cell];
    if (row < 0 || row >= colours) return false;
    g[cell] = f[row];
  }
  const kmx::vexo::HistogramRows& rows = snapshot.histogramRows();
  const size_t count = snapshot.size();
  // Every record's lower and upper bound: buffers per thread, reused, so that a search
  // neither maps nor faults in memory of the table's size.
  thread_local std::vector<double> lowerBuffer;
  thread_local std::vector<double> upperBuffer;
  lowerBuffer.resize(count);
  upperBuffer.resize(count);
  double* const lower = lowerBuffer.data();
  double* const upper = upperBuffer.data();
  // First pass: v . f' of every record from its non-zero cells (zero for a record of another
  // form), two cells at a time (each record holds an even number of them, at least two).
  const uint32_t* const start = rows.start.data();
  const int32_t* const values = rows.values.data();
  const uint8_t* const cells = rows.cells.data();
#if defined(__SSE2__)
  for (size_t i = 0; i < count; ++i) {
    const uint32_t end = start[i + 1];
    uint32_t e = start[i];
    __m128d sum = _mm_setzero_pd();
    do {
      const __m128d v = _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(values + e)));
      const __m128d w = _mm_loadh_pd(_mm_load_sd(g + cells[e]), g + cells[e + 1]);
      sum = _mm_add_pd(sum, _mm_mul_pd(v, w));
      e += 2;
    } while (e < end);
    upper[i] = _mm_cvtsd_f64(_mm_add_sd(sum, _mm_unpackhi_pd(sum, sum)));
  }
#else
  for (size_t i = 0; i < count; ++i) {
    double s0 = 0, s1 = 0;
    for (uint32_t e = start[i]; e < start[i + 1]; e += 2) {
      s0 += values[e] * g[cells[e]];
      s1 += values[e + 1] * g[cells[e + 1]];
    }
    upper[i] = s0 + s1;
  }
#endif
  // Second pass: the bounds, approx -/+ margin (two records at a time with SSE2 where the
  // processor has it, each lane rounding as the plain form below does).
  const double* const norm = rows.norm.data();
  const double* const absSum = rows.absSum.data();
  const double base = 1 + a;
  const double cellScale = 0.002 * fMax;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128d wc = _mm_set1_pd(c);
  const __m128d w002 = _mm_set1_pd(0.002);
  const __m128d wbase = _mm_set1_pd(base);
  const __m128d wcellScale = _mm_set1_pd(cellScale);
  const __m128d w1e9 = _mm_set1_pd(1e-9);
  const __m128d signBit = _mm_set1_pd(-0.0);
  for (; i + 2 <= count; i += 2) {
    const __m128d s = _mm_loadu_pd(upper + i);
    const __m128d nt = _mm_loadu_pd(norm + i);
    const __m128d approx = _mm_add_pd(_mm_sub_pd(wc, _mm_mul_pd(w002, s)), nt);
    const __m128d inner = _mm_add_pd(_mm_add_pd(wbase, _mm_mul_pd(wcellScale, _mm_loadu_pd(absSum + i))),
                                     _mm_andnot_pd(signBit, nt));
    const __m128d margin = _mm_mul_pd(w1e9, inner);
    _mm_storeu_pd(lower + i, _mm_sub_pd(approx, margin));
    _mm_storeu_pd(upper + i, _mm_add_pd(approx, margin));
  }
#endif
  for (; i < count; ++i) {
    const double approx = c - 0.002 * upper[i] + norm[i];
    const double margin = 1e-9 * (base + cellScale * absSum[i] + std::fabs(norm[i]));
    lower[i] = approx - margin;
    upper[i] = approx + margin;
  }
  // The first set: every record of another form (its distribution distance is always
  // computed) and the n fast records of the smallest upper bounds.
  std::vector<uint32_t> firstSet(rows.others);
  const uint8_t* const fast = rows.fast.data();
  const auto smallest = smallestOf(upper, count, n, [fast](size_t k) { return fast[k] != 0; });
  for (const auto& u : smallest) firstSet.push_back(u.second);
  std::sort(firstSet.begin(), firstSet.end());

  // The records whose distance the feature computes, with that distance; offered in key
  // order at the end.
  std::vector<std::pair<uint32_t, float>> evaluated;
  ZvDatumClass record;
  auto exact = [&](size_t i) {
    snapshot.record(i, record);
    const int rc = decoder->FromByteString(record);
    record.Set(0, nullptr, leaveAlone);
    const float d = rc == 0 ? feature->Distance(decoder, parameters, FLT_MAX) : -1.0f;
    evaluated.emplace_back(static_cast<uint32_t>(i), d);
  };
  std::vector<float> first;
  for (uint32_t i : firstSet) {
    exact(i);
    if (comparable(evaluated.back().second)) first.push_back(evaluated.back().second);
  }
  // Every other record whose lower bound can reach the n-th best distance of the first set
  // (all of them when the first set holds fewer than n comparable distances).
  const bool cutKnown = first.size() >= n && n > 0;
  double cut = HUGE_VAL;
  if (cutKnown) {
    std::nth_element(first.begin(), first.begin() + (n - 1), first.end());
    cut = std::nextafter(first[n - 1], HUGE_VALF);
  }
  auto inFirst = firstSet.begin();
  for (size_t i = 0; i < count; ++i) {
    if (inFirst != firstSet.end() && *inFirst == i) {
      ++inFirst;
      continue;
    }
    if (!cutKnown || !(lower[i] > cut)) exact(i);
  }
  std::sort(evaluated.begin(), evaluated.end(),
            [](const std::pair<uint32_t, float>& x, const std::pair<uint32_t, float>& y) {
              return x.first < y.first;
            });
  ZvDatumClass key;
  for (const auto& [i, d] : evaluated) {
    if (!comparable(d)) continue;
    snapshot.key(i, key);
    best.offer(key, d);
  }
  key.Set(0, nullptr, leaveAlone);
  return true;
}

// Whether feature is an average colour, whose distance rankColours computes.
bool rankedByAverageColour(ZvFeatureClass* feature) {
  const char* type = feature->Type();
  return std::strcmp(type, "ZvColorFeatureClass") == 0 ||
         std::strcmp(type, "ZvColorSubPartFeatureClass") == 0;
}

// The best N of a snapshot of average colour records, offered to best exactly as a scan of
// every record would offer them. Every record's distance is the one the feature computes:
// the three differences (exact in double precision: values of 32 bits), their squares
// summed in the same order, times the same scale, rounded to single precision. It is
// computed in one pass over the records' values held together (two records at a time with
// SSE2 where the processor has it, else one at a time) into a buffer per thread, then the N smallest by
// distance and key order are kept in a heap of N and offered in key order, so keys, order, distances and ties
// are those of the full scan.
void rankColours(const FeatureSnapshot& snapshot, ZvFeatureClass* feature, uint32_t n, BestN& best) {
  if (n == 0) return;  // the list keeps nothing
  const auto* query = static_cast<const ZvColorFeatureClass*>(feature);
  const kmx::vexo::ColourRows& rows = snapshot.colourRows();
  const size_t count = snapshot.size();
  const double q0 = query->newLongMTM[0];
  const double q1 = query->newLongMTM[1];
  const double q2 = query->newLongMTM[2];
  const double scale = ZvColorFeatureClass::FromSQRLongToFloat;
  thread_local std::vector<float> distanceBuffer;
  distanceBuffer.resize(count);
  float* const distance = distanceBuffer.data();
  const int32_t* const first = rows.first.data();
  const int32_t* const second = rows.second.data();
  const int32_t* const third = rows.third.data();
  size_t i = 0;
#if defined(__SSE2__)
  // Two records at a time; each lane rounds as the scalar operations below do.
  const __m128d wq0 = _mm_set1_pd(q0);
  const __m128d wq1 = _mm_set1_pd(q1);
  const __m128d wq2 = _mm_set1_pd(q2);
  const __m128d wscale = _mm_set1_pd(scale);
  auto pair = [](const int32_t* v) {
    return _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v)));
  };
  for (; i + 2 <= count; i += 2) {
    const __m128d d0 = _mm_sub_pd(wq0, pair(first + i));
    const __m128d d1 = _mm_sub_pd(wq1, pair(second + i));
    const __m128d d2 = _mm_sub_pd(wq2, pair(third + i));
    __m128d sum = _mm_mul_pd(d0, d0);
    sum = _mm_add_pd(sum, _mm_mul_pd(d1, d1));
    sum = _mm_add_pd(sum, _mm_mul_pd(d2, d2));
    _mm_storel_pi(reinterpret_cast<__m64*>(distance + i), _mm_cvtpd_ps(_mm_mul_pd(sum, wscale)));
  }
#endif
  for (; i < count; ++i) {
    const double d0 = q0 - first[i];
    const double d1 = q1 - second[i];
    const double d2 = q2 - third[i];
    double sum = 0;
    sum += d0 * d0;
    sum += d1 * d1;
    sum += d2 * d2;
    distance[i] = static_cast<float>(sum * scale);
  }
  // The n nearest comparable records: one comparison per record against the farthest held
  // passes most of them over.
  const uint8_t* const decoded = rows.decoded.data();
  auto smallest = smallestOf(distance, count, n, [decoded, distance](size_t k) {
    return decoded[k] != 0 && comparable(distance[k]);
  });
  std::sort(smallest.begin(), smallest.end(),
            [](const std::pair<float, uint32_t>& x, const std::pair<float, uint32_t>& y) {
              return x.second < y.second;
            });
  ZvDatumClass key;
  for (const auto& [d, i] : smallest) {
    snapshot.key(i, key);
    best.offer(key, d);
  }
  key.Set(0, nullptr, leaveAlone);
}

// One decoding object per feature, of the feature's class; false when one cannot be made.
bool makeDecoders(int32_t n, ZvFeatureClass** features, std::vector<std::unique_ptr<ZvFeatureClass>>& out) {
  for (int32_t k = 0; k < n; ++k) {
    out.emplace_back(ZvCreateFeatureClass(features[k]->Type()));
    if (out.back() == nullptr) return false;
  }
  return true;
}

}  // namespace

ZvQueryServerClass::ZvQueryServerClass() : ZvQueryServerClass(ZvGetConnection("r", nullptr, nullptr), 0) {}

ZvQueryServerClass::ZvQueryServerClass(ZvConnectClass& connection) : ZvQueryServerClass(&connection, 0) {}

ZvQueryServerClass::ZvQueryServerClass(ZvConnectClass* connection, int)
    : queryResultsRequested(0),
      numberObjectFeatures(0),
      numberSceneFeatures(0),
      catalogName(),
      catalog(nullptr),
      connect(connection),
      dbSceneFeatures(),
      sceneRestrictionList(nullptr),
      sceneFeatures(),
      sceneGenericData(),
      sceneParameters(),
      sceneFilterCost(),
      sceneDistanceCost(),
      dbObjectFeatures(),
      objectRestrictionList(nullptr),
      objectFeatures(),
      objectGenericData(),
      objectParameters(),
      objectFilterCost(),
      objectDistanceCost(),
      evaluateDistanceFeature(nullptr),
      queryText(nullptr) {
  if (connect != nullptr) catalog = connect->CreateCatalogClass();
}

ZvQueryServerClass::~ZvQueryServerClass() {
  Cleanup();
  delete catalog;
}

ZvInterfaceType ZvQueryServerClass::IType() const { return QueryInterfaceType; }
const char* ZvQueryServerClass::Type() const { return "ZvQueryServerClass"; }
int ZvQueryServerClass::Checktype(const char* name) const { return ZvBaseClass::Checktype(name); }
int32_t ZvQueryServerClass::GetReturnCode() const { return returnCode; }

ZvKeyDatabaseClass* ZvQueryServerClass::Evaluate(const char* query) {
  // Read through a copy, let go when it returns.
  std::string copy(query != nullptr ? query : "");
  return EvaluateInPlace(query != nullptr ? copy.data() : nullptr);
}

ZvKeyDatabaseClass* ZvQueryServerClass::EvaluateInPlace(char* query) {
  Cleanup();
  if (catalog == nullptr) {
    returnCode = -1;
    return nullptr;
  }
  returnCode = CreateInPlace(query);
  if (returnCode != 0) return nullptr;
  returnCode = Prepare();
  if (returnCode != 0) return nullptr;
  returnCode = Execute();
  if (returnCode != 0) return nullptr;
  return results;
}

int ZvQueryServerClass::Prepare() {
  for (int32_t i = 0; i < numberSceneFeatures; ++i) {
    sceneFilterCost[i] = sceneFeatures[i]->ExecutionCostForFilterFunction(
        *dbSceneFeatures[i], nullptr, queryResultsRequested, catalogName, sceneParameters[i]);
    sceneDistanceCost[i] =
        sceneFeatures[i]->ExecutionCostForDistanceFunction(nullptr, sceneParameters[i], FLT_MAX);
  }
  for (int32_t i = 0; i < numberObjectFeatures; ++i) {
    objectFilterCost[i] = objectFeatures[i]->ExecutionCostForFilterFunction(
        *dbObjectFeatures[i], nullptr, queryResultsRequested, catalogName, objectParameters[i]);
    objectDistanceCost[i] =
        objectFeatures[i]->ExecutionCostForDistanceFunction(nullptr, objectParameters[i], FLT_MAX);
  }
  if (numberSceneFeatures > 1) KeySort(numberSceneFeatures, sceneFeatures, sceneParameters);
  if (numberObjectFeatures > 1) KeySort(numberObjectFeatures, objectFeatures, objectParameters);
  return 0;
}

void ZvQueryServerClass::KeySort(int32_t n, ZvFeatureClass** features, ZvParameterClass** parameters) {
  if (n <= 1 || catalog == nullptr) return;
  std::vector<uint32_t> counts(static_cast<size_t>(n));
  std::vector<int32_t> order(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) counts[i] = catalog->NumberOfRecords(features[i]->Type());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return counts[a] < counts[b]; });
  std::vector<ZvFeatureClass*> f(features, features + n);
  std::vector<ZvParameterClass*> p(parameters, parameters + n);
  for (int32_t i = 0; i < n; ++i) {
    features[i] = f[order[i]];
    parameters[i] = p[order[i]];
  }
}

int ZvQueryServerClass::Execute() {
  if (numberSceneFeatures == 0 && numberObjectFeatures == 0) return -1;
  // Queries only read: the tables open read-only, so a missing catalog fails here and
  // creates nothing.
  // A feature table without a file yet holds no record: no key can have every feature.
  bool empty = false;
  auto open = [&](ZvDatabaseClass* table, const ZvFeatureClass* feature) -> int {
    ZvStringClass name;
    const int rc = catalog->GetFeatureTableName(feature->Type(), name);
    if (rc != 0) return rc;
    const int opened = table->Open(name, "r");
    if (opened != 0 && noRecordYet(*catalog, feature->Type()) && tableFileMissing(*table, name)) {
      empty = true;
      return 0;
    }
    return opened;
  };
  for (int32_t i = 0; i < numberSceneFeatures; ++i) {
    const int rc = open(dbSceneFeatures[i], sceneFeatures[i]);
    if (rc != 0) return rc;
  }
  for (int32_t i = 0; i < numberObjectFeatures; ++i) {
    const int rc = open(dbObjectFeatures[i], objectFeatures[i]);
    if (rc != 0) return rc;
  }
  if (empty) {
    for (int32_t i = 0; i < numberSceneFeatures; ++i) dbSceneFeatures[i]->Close();
    for (int32_t i = 0; i < numberObjectFeatures; ++i) dbObjectFeatures[i]->Close();
    std::unique_ptr<ZvKeyDatabaseClass> list(connect->CreateKeyDatabaseClass());
    if (list == nullptr) return -1;
    list->SetRanked(True);
    delete results;
    results = list.release();
    return 0;
  }
  if (numberObjectFeatures == 0) {
    if (numberSceneFeatures == 1) {
      return SingleFeature(dbSceneFeatures[0], sceneRestrictionList, sceneFeatures[0], sceneParameters[0]);
    }
    return MultiFeatures(numberSceneFeatures, dbSceneFeatures, sceneRestrictionList, sceneFeatures,
                         sceneParameters);
  }
  if (numberSceneFeatures == 0) {
    if (numberObjectFeatures == 1) {
      return SingleFeature(dbObjectFeatures[0], objectRestrictionList, objectFeatures[0],
                           objectParameters[0]);
    }
    return MultiFeatures(numberObjectFeatures, dbObjectFeatures, objectRestrictionList, objectFeatures,
                         objectParameters);
  }
  return MixedFeatures();
}

int ZvQueryServerClass::SingleFeature(ZvDatabaseClass* table, ZvKeyDatabaseClass* candidates,
                                      ZvFeatureClass* feature, ZvParameterClass* parameters) {
  std::unique_ptr<ZvKeyDatabaseClass> list(connect->CreateKeyDatabaseClass());
  std::unique_ptr<ZvKeyDatabaseClass> second(connect->CreateKeyDatabaseClass());
  if (list == nullptr || second == nullptr) {
    table->Close();
    return -1;
  }
  // The feature's one-pass answer gets the candidates as their key-string form.
  ZvDatumClass candidateKeys;
  if (candidates != nullptr) candidates->ToKeyString(candidateKeys);
  const int r = feature->FilterResult(*table, candidates != nullptr ? &candidateKeys : nullptr,
                                      queryResultsRequested, catalogName, parameters, *second);
  if (r == 0 && second->IsRanked() != False) {
    delete results;
    results = second.release();
    table->Close();
    return 0;
  }
  ZvKeyDatabaseClass* keys = candidates;
  if (r == 0) {
    keys = second.get();
  } else {
    second.reset();
  }
  std::unique_ptr<ZvFeatureClass> decoder(ZvCreateFeatureClass(feature->Type()));
  if (decoder == nullptr) {
    table->Close();
    return -1;
  }
  const FeatureSource source(table);
  BestN best(list.get(), queryResultsRequested);
  auto consider = [&](const ZvDatumClass& key, const ZvDatumClass& record) {
    if (decoder->FromByteString(record) != 0) return;
    const float d = feature->Distance(decoder.get(), parameters, best.abortDistance());
    if (!comparable(d)) return;
    best.offer(key, d);
  };
  bool scanned;
  if (keys != nullptr) {
    scanned = scanKeys(*keys, [&](const ZvDatumClass& key) {
      ZvDatumClass record;
      if (source.fetch(key, record) != 0) return;
      consider(key, record);
      record.Set(0, nullptr, leaveAlone);
    });
  } else if (source.snapshot != nullptr && rankedByFastForm(feature) &&
             rankHistograms(*source.snapshot, feature, parameters, decoder.get(), queryResultsRequested,
                            best)) {
    scanned = true;
  } else if (source.snapshot != nullptr && rankedByAverageColour(feature)) {
    rankColours(*source.snapshot, feature, queryResultsRequested, best);
    scanned = true;
  } else {
    scanned = scanAll(source, consider);
  }
  table->Close();
  if (!scanned) return -1;
  list->SetRanked(True);
  delete results;
  results = list.release();
  return 0;
}

int ZvQueryServerClass::MultiFeatures(int32_t n, ZvDatabaseClass** tables, ZvKeyDatabaseClass* candidates,
                                      ZvFeatureClass** features, ZvParameterClass** parameters) {
  auto closeAll = [&] {
    for (int32_t k = 0; k < n; ++k) tables[k]->Close();
  };
  std::unique_ptr<ZvKeyDatabaseClass> list(connect->CreateKeyDatabaseClass());
  std::vector<std::unique_ptr<ZvFeatureClass>> decoders;
  if (list == nullptr || !makeDecoders(n, features, decoders)) {
    closeAll();
    return -1;
  }
  const std::vector<FeatureSource> sources = sourcesOf(n, tables);
  BestN best(list.get(), queryResultsRequested);
  bool scanned;
  if (candidates == nullptr) {
    scanned = scanAll(sources[0], [&](const ZvDatumClass& key, const ZvDatumClass& value) {
      // The scan's own record of feature 0.
      if (decoders[0]->FromByteString(value) != 0) return;
      const float d = features[0]->Distance(decoders[0].get(), parameters[0], FLT_MAX);
      if (!comparable(d)) return;
      float sum = 0.0f;
      sum += d * parameters[0]->GetClassWeight();
      if (!addDistances(n, sources, features, parameters, decoders, key, 1, sum)) return;
      best.offer(key, sum / static_cast<float>(n));
    });
  } else {
    scanned = scanKeys(*candidates, [&](const ZvDatumClass& key) {
      float sum = 0.0f;
      if (!addDistances(n, sources, features, parameters, decoders, key, 0, sum)) return;
      best.offer(key, sum / static_cast<float>(n));
    });
  }
  closeAll();
  if (!scanned) return -1;
  list->SetRanked(True);
  delete results;
  results = list.release();
  return 0;
}

int ZvQueryServerClass::MixedFeatures() {
  auto closeAll = [&] {
    for (int32_t k = 0; k < numberObjectFeatures; ++k) dbObjectFeatures[k]->Close();
    for (int32_t k = 0; k < numberSceneFeatures; ++k) dbSceneFeatures[k]->Close();
  };
  std::unique_ptr<ZvKeyDatabaseClass> list(connect->CreateKeyDatabaseClass());
  std::vector<std::unique_ptr<ZvFeatureClass>> objectDecoders;
  std::vector<std::unique_ptr<ZvFeatureClass>> sceneDecoders;
  if (list == nullptr || !makeDecoders(numberObjectFeatures, objectFeatures, objectDecoders) ||
      !makeDecoders(numberSceneFeatures, sceneFeatures, sceneDecoders)) {
    closeAll();
    return -1;
  }
  const std::vector<FeatureSource> objectSources = sourcesOf(numberObjectFeatures, dbObjectFeatures);
  const std::vector<FeatureSource> sceneSources = sourcesOf(numberSceneFeatures, dbSceneFeatures);
  const float divisor = static_cast<float>(numberObjectFeatures + numberSceneFeatures);
  BestN best(list.get(), queryResultsRequested);
  // The whole-image features of the sub-part's parent, then the offer.
  auto finish = [&](const ZvDatumClass& key, float sum) {
    ZvDatumClass parent;
    if (catalog->GetParentKey(reinterpret_cast<const char*>(key.bytes), parent) != 0 ||
        parent.bytes == nullptr) {
      return;
    }
    if (sceneRestrictionList != nullptr) {
      ZvDatumClass found;
      if (sceneRestrictionList->Retrieve(parent, found) != 0) return;
    }
    if (!addDistances(numberSceneFeatures, sceneSources, sceneFeatures, sceneParameters, sceneDecoders,
                      parent, 0, sum)) {
      return;
    }
    best.offer(key, sum / divisor);
  };
  bool scanned;
  if (objectRestrictionList == nullptr) {
    scanned = scanAll(objectSources[0], [&](const ZvDatumClass& key, const ZvDatumClass& value) {
      if (objectDecoders[0]->FromByteString(value) != 0) return;
      const float d = objectFeatures[0]->Distance(objectDecoders[0].get(), objectParameters[0], FLT_MAX);
      if (!comparable(d)) return;
      float sum = 0.0f;
      sum += d * objectParameters[0]->GetClassWeight();
      if (!addDistances(numberObjectFeatures, objectSources, objectFeatures, objectParameters, objectDecoders,
                        key, 1, sum)) {
        return;
      }
      finish(key, sum);
    });
  } else {
    scanned = scanKeys(*objectRestrictionList, [&](const ZvDatumClass& key) {
      float sum = 0.0f;
      if (!addDistances(numberObjectFeatures, objectSources, objectFeatures, objectParameters, objectDecoders,
                        key, 0, sum)) {
        return;
      }
      finish(key, sum);
    });
  }
  closeAll();
  if (!scanned) return -1;
  list->SetRanked(True);
  delete results;
  results = list.release();
  return 0;
}

int ZvQueryServerClass::EvaluateDistance(const char* key, float abortDistance, float& distance) {
  if (catalog == nullptr || key == nullptr || numberSceneFeatures == 0 || sceneFeatures[0] == nullptr)
    return -1;
  if (evaluateDistanceFeature == nullptr) {
    evaluateDistanceFeature = ZvCreateFeatureClass(sceneFeatures[0]->Type());
    if (evaluateDistanceFeature == nullptr) return -1;
    // A table that does not open shows as a failed lookup below.
    ZvStringClass name;
    if (catalog->GetFeatureTableName(sceneFeatures[0]->Type(), name) == 0) catalog->db->Open(name, "r");
  }
  ZvDatumClass record;
  int rc = catalog->db->Retrieve(keyDatum(key), record);
  if (rc != 0) return rc;
  rc = evaluateDistanceFeature->FromByteString(record);
  record.Set(0, nullptr, leaveAlone);
  if (rc != 0) return rc;
  distance = sceneFeatures[0]->Distance(evaluateDistanceFeature, sceneParameters[0], abortDistance);
  return 0;
}

int ZvQueryServerClass::Cleanup() {
  for (int32_t i = 0; i < numberObjectFeatures; ++i) {
    if (dbObjectFeatures[i] != nullptr) dbObjectFeatures[i]->Close();
  }
  for (int32_t i = 0; i < numberSceneFeatures; ++i) {
    if (dbSceneFeatures[i] != nullptr) dbSceneFeatures[i]->Close();
  }
  // Features computed from large data go back to the memo for the next query.
  kmx::vexo::memoGiveBack(this, objectFeatures, objectParameters, kMaxFeatures);
  kmx::vexo::memoGiveBack(this, sceneFeatures, sceneParameters, kMaxFeatures);
  releaseAll(objectFeatures, kMaxFeatures);
  releaseAll(dbObjectFeatures, kMaxFeatures);
  releaseAll(objectGenericData, kMaxFeatures);
  releaseAll(objectParameters, kMaxFeatures);
  releaseAll(sceneFeatures, kMaxFeatures);
  releaseAll(dbSceneFeatures, kMaxFeatures);
  releaseAll(sceneGenericData, kMaxFeatures);
  releaseAll(sceneParameters, kMaxFeatures);
  numberObjectFeatures = 0;
  numberSceneFeatures = 0;
  delete sceneRestrictionList;
  sceneRestrictionList = nullptr;
  delete objectRestrictionList;
  objectRestrictionList = nullptr;
  delete results;
  results = nullptr;
  int rc = 0;
  if (catalog != nullptr) {
    rc = catalog->CloseCatalog();
    if (evaluateDistanceFeature != nullptr) {
      delete evaluateDistanceFeature;
      evaluateDistanceFeature = nullptr;
      if (catalog->db != nullptr) rc = catalog->db->Close();
    }
  }
  delete evaluateDistanceFeature;
  evaluateDistanceFeature = nullptr;
  return rc;
}
