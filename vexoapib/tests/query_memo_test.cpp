// Query features computed from a large example image are kept for the next query with the
// same entry: the same answers, the computation taken from the memo, one query at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kept_query.h"
#include "kmxvexo.h"
#include "query_memo_int.h"
#include "query_test_features.h"
#include "test_dir.h"

namespace {

using Entries = std::vector<std::pair<std::string, float>>;
using kmx::vexo::memoTakes;
using vexotest::entriesOf;
using vexotest::randomImage;

std::string queryText(uint32_t n, const std::vector<const char*>& classes, ZvGenericImageDataClass& image) {
  std::string text = vexotest::classQueryText("memo", n, classes, image);
  EXPECT_FALSE(text.empty());
  return text;
}

Entries evaluate(ZvQueryServerClass& query, const std::string& text) {
  ZvKeyDatabaseClass* r = query.Evaluate(text.c_str());
  EXPECT_EQ(query.GetReturnCode(), 0);
  return entriesOf(r);
}

class QueryMemo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(q.create("memo", {"ZvColorHistogramFeatureClass", "ZvColorFeatureClass",
                                "ZvTextureFeatureClass", "ZvDrawFeatureClass"}),
              0);
    for (int k = 0; k < 30; ++k) {
      auto image = randomImage(rng, k % 5 == 0, 2);
      ASSERT_EQ(
          q.catalog->AddRecord(("m" + std::to_string(k)).c_str(), *image, nullptr, insertRecord, nullptr), 0);
    }
  }

  std::mt19937 rng{991};
  vexotest::TempDir dir;
  vexotest::QueryCatalog q{dir.path()};
};

TEST_F(QueryMemo, ALargeExampleIsComputedOnce) {
  struct Case {
    std::vector<const char*> classes;
    size_t kept;  // entries the memo keeps
  };
  const std::vector<Case> cases = {
      {{"ZvColorHistogramFeatureClass"}, 1},
      {{"ZvColorFeatureClass", "ZvTextureFeatureClass"}, 2},
      {{"ZvColorHistogramFeatureClass", "ZvDrawFeatureClass"}, 1},  // draw is computed every time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.classes.size());
    auto example = randomImage(rng, false, 16);  // 128 x 96 pels or more: a large data form
    const std::string text = queryText(8, c.classes, *example);
    Entries first;
    {
      ZvQueryServerClass query;
      first = evaluate(query, text);
    }
    ASSERT_FALSE(first.empty());
    const size_t before = memoTakes();
    {
      ZvQueryServerClass query;
      EXPECT_EQ(evaluate(query, text), first);
      EXPECT_EQ(memoTakes(), before + c.kept);
      // The same object again: its features went back to the memo with its first list.
      EXPECT_EQ(evaluate(query, text), first);
      EXPECT_EQ(memoTakes(), before + 2 * c.kept);
    }
    // Another example is computed anew and answers for itself.
    auto other = randomImage(rng, false, 16);
    const std::string otherText = queryText(8, c.classes, *other);
    const size_t takes = memoTakes();
    ZvQueryServerClass query;
    const Entries answer = evaluate(query, otherText);
    EXPECT_EQ(memoTakes(), takes);
    EXPECT_NE(answer, first);
  }
}

TEST_F(QueryMemo, AKeptFeatureServesOneQueryAtATime) {
  auto example = randomImage(rng, false, 16);
  const std::string text = queryText(5, {"ZvColorHistogramFeatureClass"}, *example);
  ZvQueryServerClass a;
  ZvQueryServerClass b;
  const Entries first = evaluate(a, text);
  const size_t before = memoTakes();
  // a still holds the feature: b computes its own.
  EXPECT_EQ(evaluate(b, text), first);
  EXPECT_EQ(memoTakes(), before);
  a.Cleanup();
  EXPECT_EQ(evaluate(a, text), first);
  EXPECT_EQ(memoTakes(), before + 1);
}

TEST_F(QueryMemo, AKeptTextFindsItsFeaturesByItsNumber) {
  using kmx::vexo::evaluateKeptText;
  auto example = randomImage(rng, false, 16);
  const std::string text = queryText(6, {"ZvColorHistogramFeatureClass", "ZvTextureFeatureClass"}, *example);
  Entries plain;
  {
    ZvQueryServerClass query;
    plain = evaluate(query, text);
  }
  ASSERT_FALSE(plain.empty());
  auto kept = [&](ZvQueryServerClass& query, uint64_t id) {
    ZvKeyDatabaseClass* r = evaluateKeptText(query, text.c_str(), id);
    EXPECT_EQ(query.GetReturnCode(), 0);
    return entriesOf(r);
  };
  const uint64_t id = kmx::vexo::newKeptTextId();
  EXPECT_NE(id, 0u);
  ZvQueryServerClass query;
  // The first evaluation under the number computes (the features kept by the text's bytes
  // are not the kept text's), the later ones take both features from the memo.
  size_t before = memoTakes();
  EXPECT_EQ(kept(query, id), plain);
  EXPECT_EQ(memoTakes(), before);
  EXPECT_EQ(kept(query, id), plain);
  EXPECT_EQ(kept(query, id), plain);
  EXPECT_EQ(memoTakes(), before + 4);

  // Another number for the same bytes finds nothing of the first; an evaluation by the bytes
  // neither.
  const uint64_t other = kmx::vexo::newKeptTextId();
  EXPECT_NE(other, id);
  ZvQueryServerClass second;
  before = memoTakes();
  EXPECT_EQ(kept(second, other), plain);
  EXPECT_EQ(memoTakes(), before);

  // A forgotten number keeps nothing: its features held by a query are dropped when given
  // back, the idle ones at once.
  kmx::vexo::forgetKeptText(id);
  query.Cleanup();
  kmx::vexo::forgetKeptText(other);
  second.Cleanup();
  before = memoTakes();
  EXPECT_EQ(kept(query, id), plain);
  EXPECT_EQ(kept(second, other), plain);
  EXPECT_EQ(memoTakes(), before);
  kmx::vexo::forgetKeptText(id);
  kmx::vexo::forgetKeptText(other);

  // A small example of a kept text is kept too: its later searches take it from the memo,
  // where an evaluation by its bytes computes it every time.
  auto small = randomImage(rng);
  const std::string smallText = queryText(5, {"ZvColorHistogramFeatureClass"}, *small);
  ZvQueryServerClass third;
  const Entries byBytes = evaluate(third, smallText);
  const uint64_t smallId = kmx::vexo::newKeptTextId();
  auto keptSmall = [&] {
    ZvKeyDatabaseClass* r = evaluateKeptText(third, smallText.c_str(), smallId);
    EXPECT_EQ(third.GetReturnCode(), 0);
    return entriesOf(r);
  };
  before = memoTakes();
  EXPECT_EQ(keptSmall(), byBytes);
  EXPECT_EQ(memoTakes(), before);
  EXPECT_EQ(keptSmall(), byBytes);
  EXPECT_EQ(keptSmall(), byBytes);
  EXPECT_EQ(memoTakes(), before + 2);
  third.Cleanup();
  kmx::vexo::forgetKeptText(smallId);
}

TEST_F(QueryMemo, SmallExamplesAndChangedCatalogsAreComputedAgain) {
  auto small = randomImage(rng);
  const std::string smallText = queryText(5, {"ZvColorHistogramFeatureClass"}, *small);
  ZvQueryServerClass query;
  const Entries first = evaluate(query, smallText);
  size_t before = memoTakes();
  EXPECT_EQ(evaluate(query, smallText), first);
  EXPECT_EQ(memoTakes(), before);

  // The catalog's global information is part of the entry: a new record computes again.
  auto example = randomImage(rng, false, 16);
  const std::string text = queryText(40, {"ZvTextureFeatureClass"}, *example);
  const Entries large = evaluate(query, text);
  ASSERT_EQ(q.catalog->AddRecord("added", *example, nullptr, insertRecord, nullptr), 0);
  before = memoTakes();
  const Entries after = evaluate(query, text);
  EXPECT_EQ(memoTakes(), before);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front().first, "added");
  EXPECT_EQ(after.size(), large.size() + 1);
}

// Examples as long as a named query any user stores may hold, each in a text of its own: what the
// memo keeps of them after their queries stays within its bound (two such texts), the latest kept.
TEST_F(QueryMemo, LongExamplesAreKeptWithinTheBound) {
  constexpr size_t kBound = size_t{32} << 20;
  constexpr uint32_t kWidth = 2048, kHeight = 1536;  // 6 MB of hexadecimal pels a text
  size_t all = 0;
  for (int k = 0; k < 6; ++k) {
    // One colour of its own fills each.
    auto* lut = new unsigned char[768]();
    lut[0] = static_cast<unsigned char>(40 * k);
    auto* image = new unsigned char[kWidth * kHeight]();
    auto* mask = new unsigned char[kWidth * kHeight];
    std::memset(mask, 0xFF, kWidth * kHeight);
    ZvGenericImageDataClass example;
    ASSERT_EQ(example.GetImageDataFromMemory(kWidth, kHeight, image, lut, mask, 0, 1), 0);
    const std::string text = queryText(5, {"ZvColorFeatureClass"}, example);
    all += text.size();
    ZvQueryServerClass query;
    ASSERT_FALSE(evaluate(query, text).empty());
    query.Cleanup();
    EXPECT_GT(kmx::vexo::memoKeyBytes(), text.size() / 2) << k;
    EXPECT_LE(kmx::vexo::memoKeyBytes(), kBound) << k;
  }
  EXPECT_GT(all, kBound) << "the examples fit the bound: nothing shows it";
}

}  // namespace
