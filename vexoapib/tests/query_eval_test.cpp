// Query evaluation and best-N ranking: a table of cases over test feature classes whose
// stored value is their distance, and the same answer by two paths on random catalogs of
// real colour features.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <tuple>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kmxvexo.h"
#include "query_test_features.h"
#include "test_dir.h"

namespace {

using vexotest::entriesOf;
using vexotest::QueryCatalog;
using Entries = std::vector<std::pair<std::string, float>>;

const char* const kAlpha = "ZvAlphaTestFeatureClass";
const char* const kBeta = "ZvBetaTestFeatureClass";
const char* const kObj = "ZvObjTestSubPartFeatureClass";
const char* const kFilt = "ZvFiltTestFeatureClass";

std::string textOf(const ZvDatumClass& d) {
  return d.bytes != nullptr ? std::string(reinterpret_cast<const char*>(d.bytes),
                                          strnlen(reinterpret_cast<const char*>(d.bytes), d.size))
                            : std::string();
}

// A key list of keys with distances (in insertion order).
std::unique_ptr<ZvKeyMemoryDatabaseClass> keyList(ZvConnectClass& c, const Entries& entries) {
  auto list = std::make_unique<ZvKeyMemoryDatabaseClass>(c);
  for (const auto& [k, d] : entries) {
    ZvDatumClass key, value;
    key.Set(static_cast<uint32_t>(k.size() + 1), k.c_str(), leaveAlone);
    list->SetDistance(value, d);
    list->Insert(key, value);
  }
  return list;
}

struct Feature {
  const char* cls;
  double weight;
};

// The query text over the features, each with text-only memory data.
std::string queryText(uint32_t n, const std::vector<Feature>& features, ZvKeyDatabaseClass* whole = nullptr,
                      ZvKeyDatabaseClass* part = nullptr, const char* catalog = "cat") {
  std::vector<std::unique_ptr<ZvGenericImageDataClass>> data;
  std::vector<std::unique_ptr<ZvParameterClass>> params;
  std::vector<const char*> names;
  std::vector<ZvParameterClass*> p;
  std::vector<ZvGenericDataClass*> d;
  for (const auto& f : features) {
    data.push_back(std::make_unique<ZvGenericImageDataClass>());
    data.back()->SetType(memory);
    data.back()->SetTextDescription("q");
    params.push_back(std::make_unique<ZvParameterClass>());
    params.back()->SetClassWeight(f.weight);
    names.push_back(f.cls);
    p.push_back(params.back().get());
    d.push_back(data.back().get());
  }
  ZvDatumClass out;
  EXPECT_EQ(ZvBuildQueryString(static_cast<int32_t>(n), catalog, whole, part,
                               static_cast<int32_t>(features.size()), names.data(), p.data(), d.data(), out),
            0);
  return textOf(out);
}

class QueryEval : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(q.catalog, nullptr);
    ASSERT_EQ(q.create("cat", {kAlpha, kBeta, kObj, kFilt}), 0);
  }
  // Catalogues k1, k2, ... with the alpha values given.
  void alphas(const std::vector<float>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
      const std::string key = "k" + std::to_string(i + 1);
      const std::string description = "a=" + std::to_string(values[i]);
      ASSERT_EQ(q.add(key.c_str(), description.c_str(), "ZvAlphaTestFeatureClass "), 0);
    }
  }
  // The answer of Evaluate, which evaluating the same text in place gives too: the text is as it
  // was afterwards, and the answer does not refer into it (it is overwritten and let go before the
  // answer is read).
  Entries evaluate(const std::string& text, int expectRc = 0) {
    ZvKeyDatabaseClass* r = query.Evaluate(text.c_str());
    EXPECT_EQ(query.GetReturnCode(), expectRc) << text;
    if (expectRc == 0) {
      EXPECT_NE(r, nullptr);
      if (r != nullptr) {
        EXPECT_EQ(r->IsRanked(), True);
      }
    } else {
      EXPECT_EQ(r, nullptr);
    }
    const Entries answer = entriesOf(r);
    auto own = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(own.get(), text.c_str(), text.size() + 1);
    ZvQueryServerClass inPlace;
    ZvKeyDatabaseClass* again = inPlace.EvaluateInPlace(own.get());
    EXPECT_EQ(inPlace.GetReturnCode(), expectRc) << text;
    EXPECT_EQ(std::string(own.get(), text.size() + 1), std::string(text.c_str(), text.size() + 1));
    std::memset(own.get(), 'x', text.size());
    own.reset();
    EXPECT_EQ(entriesOf(again), answer) << text;
    return answer;
  }

  vexotest::TempDir dir;
  QueryCatalog q{dir.path()};
  ZvQueryServerClass query;
};

TEST_F(QueryEval, FactoryMakesQueryObjects) {
  std::unique_ptr<ZvQueryServerClass> made(ZvCreateQueryClass("ZvQueryServerClass"));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->IType(), QueryInterfaceType);
  EXPECT_STREQ(made->Type(), "ZvQueryServerClass");
  EXPECT_EQ(ZvCreateQueryClass("ZvQueryClass"), nullptr);
  EXPECT_EQ(ZvCreateQueryClass(nullptr), nullptr);
}

TEST_F(QueryEval, NoneKeptWithNZero) {
  alphas({0.5f, 0.2f});
  EXPECT_EQ(evaluate(queryText(0, {{kAlpha, 1.0}})), Entries{});
}

TEST_F(QueryEval, BestThreeOfFive) {
  alphas({0.5f, 0.2f, 0.9f, 0.1f, 0.4f});
  EXPECT_EQ(evaluate(queryText(3, {{kAlpha, 1.0}})), (Entries{{"k4", 0.1f}, {"k2", 0.2f}, {"k5", 0.4f}}));
}

TEST_F(QueryEval, ATieWithTheWorstStaysOut) {
  alphas({0.3f, 0.5f, 0.5f});
  EXPECT_EQ(evaluate(queryText(2, {{kAlpha, 1.0}})), (Entries{{"k1", 0.3f}, {"k2", 0.5f}}));
}

TEST_F(QueryEval, WeightsAreDividedByTheFeatureCount) {
  ASSERT_EQ(q.add("k1", "a=0.2 b=0.4", "ZvAlphaTestFeatureClass ZvBetaTestFeatureClass "), 0);
  const auto r = evaluate(queryText(5, {{kAlpha, 1.0}, {kBeta, 3.0}}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].first, "k1");
  EXPECT_FLOAT_EQ(r[0].second, 0.7f);
}

TEST_F(QueryEval, OnlyKeysOfEveryTableAreRanked) {
  // alpha (the smaller table) holds k2, which beta lacks; beta holds k3, k4, which alpha lacks.
  ASSERT_EQ(q.add("k1", "a=0.1 b=0.1", "ZvAlphaTestFeatureClass ZvBetaTestFeatureClass "), 0);
  ASSERT_EQ(q.add("k2", "a=0.1", "ZvAlphaTestFeatureClass "), 0);
  ASSERT_EQ(q.add("k3", "b=0.1", "ZvBetaTestFeatureClass "), 0);
  ASSERT_EQ(q.add("k4", "b=0.1", "ZvBetaTestFeatureClass "), 0);
  EXPECT_EQ(evaluate(queryText(10, {{kBeta, 1.0}, {kAlpha, 1.0}})), (Entries{{"k1", 0.1f}}));
  EXPECT_EQ(query.sceneFeatures[0]->Checktype(kAlpha), 1);  // the smallest table drives the scan
  // With candidates, every candidate is looked up in each table.
  auto candidates = keyList(*q.connection, {{"k2", 0.0f}, {"k3", 0.0f}, {"k1", 0.0f}});
  EXPECT_EQ(evaluate(queryText(10, {{kBeta, 1.0}, {kAlpha, 1.0}}, candidates.get())),
            (Entries{{"k1", 0.1f}}));
}

TEST_F(QueryEval, SubPartsWithTheirWholeImages) {
  ASSERT_EQ(q.add("p1", "a=0.2", "ZvAlphaTestFeatureClass "), 0);
  ASSERT_EQ(q.add("p2", "a=0.0", "ZvAlphaTestFeatureClass "), 0);
  ASSERT_EQ(q.addSubPart("p1", "s1", "o=0.6"), 0);
  ASSERT_EQ(q.addSubPart("p2", "s2", "o=0.1"), 0);
  const auto r = evaluate(queryText(10, {{kObj, 1.0}, {kAlpha, 1.0}}));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, "s2");
  EXPECT_FLOAT_EQ(r[0].second, 0.05f);
  EXPECT_EQ(r[1].first, "s1");
  EXPECT_FLOAT_EQ(r[1].second, 0.4f);
  // p2 outside the whole-image candidates: s2 is not ranked.
  auto whole = keyList(*q.connection, {{"p1", 0.0f}});
  const auto restricted = evaluate(queryText(10, {{kObj, 1.0}, {kAlpha, 1.0}}, whole.get()));
  ASSERT_EQ(restricted.size(), 1u);
  EXPECT_EQ(restricted[0].first, "s1");
  // Sub-part features alone.
  EXPECT_EQ(evaluate(queryText(1, {{kObj, 1.0}})), (Entries{{"s2", 0.1f}}));
}

TEST_F(QueryEval, OnePassAnswerKeepsEveryMatch) {
  ASSERT_EQ(q.add("k1", "f=0.5", "ZvFiltTestFeatureClass "), 0);
  ASSERT_EQ(q.add("k2", "f=-1", "ZvFiltTestFeatureClass "), 0);
  ASSERT_EQ(q.add("k3", "f=0.25", "ZvFiltTestFeatureClass "), 0);
  EXPECT_EQ(evaluate(queryText(1, {{kFilt, 1.0}})), (Entries{{"k3", 0.25f}, {"k1", 0.5f}}));
  EXPECT_EQ(vexotest::ValueFeature::lastCandidates, "");
  // Candidates reach the feature as their key-string form.
  auto candidates = keyList(*q.connection, {{"k1", 0.0f}, {"k2", 0.0f}});
  EXPECT_EQ(evaluate(queryText(1, {{kFilt, 1.0}}, candidates.get())), (Entries{{"k1", 0.5f}}));
  ZvDatumClass keyForm;
  candidates->ToKeyString(keyForm);
  EXPECT_EQ(vexotest::ValueFeature::lastCandidates, textOf(keyForm));
  EXPECT_NE(textOf(keyForm).find(" k1 k2 >"), std::string::npos);
}

TEST_F(QueryEval, FailuresOfTheSteps) {
  alphas({0.5f});
  evaluate("query 5 cat\n{\n}\n", -1);                                    // no features
  evaluate("query 5 cat\n{\n", -1);                                       // grammar
  evaluate(queryText(5, {{kAlpha, 1.0}}, nullptr, nullptr, "nocat"), 1);  // no catalog index
  // A catalog whose feature table is gone: the table's open result.
  ZvStringClass name;
  q.catalog->OpenCatalog("cat");
  ASSERT_EQ(q.catalog->GetFeatureTableName(kAlpha, name), 0);
  ASSERT_EQ(std::remove((dir.path() + "/ds/" + static_cast<char*>(name)).c_str()), 0);
  ZvKeyDatabaseClass* r = query.Evaluate(queryText(5, {{kAlpha, 1.0}}).c_str());
  EXPECT_EQ(r, nullptr);
  EXPECT_NE(query.GetReturnCode(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/ds/" + static_cast<char*>(name)));  // not created
}

TEST_F(QueryEval, EvaluateDistance) {
  alphas({0.5f, 0.25f});
  float d = 42.0f;
  EXPECT_EQ(query.EvaluateDistance("k1", FLT_MAX, d), -1);  // nothing read yet
  ASSERT_EQ(query.Create(queryText(5, {{kAlpha, 1.0}}).c_str()), 0);
  EXPECT_EQ(query.EvaluateDistance("k2", FLT_MAX, d), 0);
  EXPECT_EQ(d, 0.25f);
  d = 42.0f;
  EXPECT_EQ(query.EvaluateDistance("nokey", FLT_MAX, d), 1);  // the lookup's result
  EXPECT_EQ(d, 42.0f);
  EXPECT_EQ(query.EvaluateDistance("k1", FLT_MAX, d), 0);
  EXPECT_EQ(d, 0.5f);
  // Only sub-part features: nothing to compare.
  ZvQueryServerClass objects;
  ASSERT_EQ(objects.Create(queryText(5, {{kObj, 1.0}}).c_str()), 0);
  EXPECT_EQ(objects.EvaluateDistance("k1", FLT_MAX, d), -1);
}

TEST_F(QueryEval, ASecondEvaluateReleasesTheFirstList) {
  alphas({0.5f, 0.25f});
  ZvKeyDatabaseClass* first = query.Evaluate(queryText(5, {{kAlpha, 1.0}}).c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(entriesOf(first).size(), 2u);
  ZvKeyDatabaseClass* second = query.Evaluate(queryText(1, {{kAlpha, 1.0}}).c_str());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(entriesOf(second), (Entries{{"k2", 0.25f}}));
  EXPECT_EQ(query.Cleanup(), 0);
  EXPECT_EQ(query.results, nullptr);
}

// A feature that is not comparable (below 0) keeps the key out of the ranking; alone
// EvaluateDistance still answers the value.
TEST_F(QueryEval, NotComparableKeysAreNotRanked) {
  // "text and colour": f is -1 where the text does not match
  ASSERT_EQ(q.add("k1", "a=0.4 f=0.0", "ZvAlphaTestFeatureClass ZvFiltTestFeatureClass "), 0);
  ASSERT_EQ(q.add("k2", "a=0.1 f=-1", "ZvAlphaTestFeatureClass ZvFiltTestFeatureClass "), 0);
  ASSERT_EQ(q.add("k3", "a=0.2 f=0.5", "ZvAlphaTestFeatureClass ZvFiltTestFeatureClass "), 0);
  ASSERT_EQ(q.add("k4", "a=0.0 f=-1", "ZvAlphaTestFeatureClass ZvFiltTestFeatureClass "), 0);
  const auto r = evaluate(queryText(10, {{kAlpha, 1.0}, {kFilt, 1.0}}));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, "k1");
  EXPECT_FLOAT_EQ(r[0].second, 0.2f);
  EXPECT_EQ(r[1].first, "k3");
  EXPECT_FLOAT_EQ(r[1].second, 0.35f);
  // A single feature below 0 (or not a number) for some keys.
  ASSERT_EQ(q.add("k5", "a=-0.5", "ZvAlphaTestFeatureClass "), 0);
  ASSERT_EQ(q.add("k6", "a=nan", "ZvAlphaTestFeatureClass "), 0);
  EXPECT_EQ(evaluate(queryText(10, {{kAlpha, 1.0}})),
            (Entries{{"k4", 0.0f}, {"k2", 0.1f}, {"k3", 0.2f}, {"k1", 0.4f}}));
  float d = 0.0f;
  EXPECT_EQ(query.EvaluateDistance("k5", FLT_MAX, d), 0);
  EXPECT_EQ(d, -0.5f);
  // Sub-parts whose whole image is not comparable.
  ASSERT_EQ(q.addSubPart("k5", "s5", "o=0.1"), 0);
  ASSERT_EQ(q.addSubPart("k1", "s1", "o=0.3"), 0);
  EXPECT_EQ(evaluate(queryText(10, {{kObj, 1.0}, {kAlpha, 1.0}})).size(), 1u);
}

// A candidate list can hold a key twice; once N are kept, the second copy of a key better
// than the worst is refused by the list, and the worst entry stays.
TEST_F(QueryEval, ARefusedInsertionLosesNoEntry) {
  alphas({0.1f, 0.5f});
  auto candidates = keyList(*q.connection, {{"k1", 0.5f}, {"k2", 0.1f}, {"k1", 0.05f}});
  ASSERT_EQ(entriesOf(candidates.get()).size(), 3u);  // k1, k2, k1
  EXPECT_EQ(evaluate(queryText(2, {{kAlpha, 1.0}}, candidates.get())), (Entries{{"k1", 0.1f}, {"k2", 0.5f}}));
}

// Without a connection there is no catalog: no list, return code -1, and no distance.
TEST(QueryWithoutConnection, FailsWithMinusOne) {
  ASSERT_EQ(Zvsetenv("VexoConnectClass", "NoSuchConnectClass"), 0);
  {
    ZvQueryServerClass query;
    EXPECT_EQ(query.connect, nullptr);
    EXPECT_EQ(query.Evaluate("query 1 c\n{\n}\n"), nullptr);
    EXPECT_EQ(query.GetReturnCode(), -1);
    float d = 3.0f;
    EXPECT_EQ(query.EvaluateDistance("k", FLT_MAX, d), -1);
    EXPECT_EQ(d, 3.0f);
    EXPECT_EQ(query.Create("query 1 c\n{\n}\n"), -1);
  }
  Zvsetenv("VexoConnectClass", nullptr);
}

// ---- The same answer by two paths: real colour features on random catalogs -------------

const char* const kColour = "ZvColorFeatureClass";
const char* const kHistogram = "ZvColorHistogramFeatureClass";

using vexotest::randomImage;

TEST_F(QueryEval, SameAnswerAsBruteForceOnRandomColourCatalogs) {
  std::mt19937 rng(3208);
  size_t ranked = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string cat = "rc" + std::to_string(round);
    ASSERT_EQ(q.create(cat.c_str(), {kColour, kHistogram}), 0);
    const int keys = 20 + static_cast<int>(rng() % 20);
    std::vector<std::string> names;
    for (int k = 0; k < keys; ++k) {
      names.push_back("img" + std::to_string(rng() % 1000) + "_" + std::to_string(k));
      auto image = randomImage(rng);
      ASSERT_EQ(q.catalog->AddRecord(names.back().c_str(), *image, nullptr, insertRecord, nullptr), 0);
    }
    for (int trial = 0; trial < 6; ++trial) {
      SCOPED_TRACE(trial);
      auto queryImage = randomImage(rng);
      std::vector<Feature> features;
      if (trial % 3 != 1) features.push_back({kColour, trial % 3 == 0 ? 1.0 : 0.25 + rng() % 3});
      if (trial % 3 != 0) features.push_back({kHistogram, trial % 3 == 1 ? 1.0 : 0.5 + rng() % 4});
      uint32_t n = 1 + rng() % 12;
      if (trial == 4) n = 2147483647;  // every record, as the scoring of single images asks
      std::unique_ptr<ZvKeyMemoryDatabaseClass> candidates;
      if (rng() % 3 == 0) {
        Entries some;
        for (const auto& k : names)
          if (rng() % 2) some.emplace_back(k, 0.0f);
        candidates = keyList(*q.connection, some);
      }
      // Brute force: every key's combined distance in the evaluator's feature order
      // (ascending record counts, equal here, so the given order).
      // Each feature's parameters: the class's defaults with the weight.
      std::vector<std::unique_ptr<ZvFeatureClass>> qf;
      std::vector<std::unique_ptr<ZvParameterClass>> params;
      for (const auto& f : features) {
        qf.emplace_back(ZvCreateFeatureClass(f.cls));
        params.push_back(std::make_unique<ZvParameterClass>());
        *params.back() = *qf.back()->GetDefaultParameters();
        params.back()->SetClassWeight(f.weight);
        queryImage->SetIsQuery(True);
        qf.back()->ComputeFeature(queryImage.get(), params.back().get());
      }
      std::vector<std::tuple<float, std::string>> all;
      for (const auto& k : names) {
        if (candidates) {
          ZvDatumClass key, value;
          key.Set(static_cast<uint32_t>(k.size() + 1), k.c_str(), leaveAlone);
          if (candidates->Retrieve(key, value) != 0) continue;
        }
        float sum = 0.0f;
        bool keep = true;
        for (size_t i = 0; i < features.size(); ++i) {
          std::unique_ptr<ZvFeatureClass> stored(ZvCreateFeatureClass(features[i].cls));
          ASSERT_EQ(q.catalog->GetFeature(k.c_str(), *stored), 0);
          const float d = qf[i]->Distance(stored.get(), params[i].get(), FLT_MAX);
          if (!(d >= 0.0f)) keep = false;
          sum += d * features[i].weight;
        }
        if (keep) all.emplace_back(sum / static_cast<float>(features.size()), k);
      }
      std::sort(all.begin(), all.end());
      // The query text carries the query image itself.
      std::vector<const char*> cls;
      std::vector<ZvParameterClass*> p;
      std::vector<ZvGenericDataClass*> d;
      queryImage->SetIsQuery(False);
      for (size_t i = 0; i < features.size(); ++i) {
        cls.push_back(features[i].cls);
        p.push_back(params[i].get());
        d.push_back(queryImage.get());
      }
      ZvDatumClass text;
      ASSERT_EQ(
          ZvBuildQueryString(static_cast<int32_t>(n), cat.c_str(), candidates.get(), nullptr,
                             static_cast<int32_t>(features.size()), cls.data(), p.data(), d.data(), text),
          0);
      const Entries got = evaluate(textOf(text));
      Entries expected;
      for (size_t i = 0; i < all.size() && i < n; ++i)
        expected.emplace_back(std::get<1>(all[i]), std::get<0>(all[i]));
      EXPECT_EQ(got, expected);
      ranked += got.size();
      if (features.size() == 1) {
        for (const auto& [k, dist] : got) {
          float e = -5.0f;
          EXPECT_EQ(query.EvaluateDistance(k.c_str(), FLT_MAX, e), 0);
          EXPECT_EQ(e, dist) << k;
        }
      }
    }
  }
  EXPECT_GT(ranked, 50u);
}

}  // namespace
