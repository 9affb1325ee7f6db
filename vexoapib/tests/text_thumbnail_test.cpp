// Tests of the text feature (word matching, the one-pass answer over a feature table) and
// of the thumbnail pseudo-feature.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kmxvexo.h"
#include "test_dir.h"

namespace {

// Builds the text feature through the registry; the dynamic_cast gives nullptr if the created
// object is not a ZvTextFeatureClass.
std::unique_ptr<ZvTextFeatureClass> textFeature() {
  return std::unique_ptr<ZvTextFeatureClass>(
      dynamic_cast<ZvTextFeatureClass*>(ZvCreateFeatureClass("ZvTextFeatureClass")));
}

// A feature computed from memory data with the description text, query side or not.
std::unique_ptr<ZvTextFeatureClass> computed(const char* text, bool isQuery) {
  // Memory-type data needs no pels: the description alone is the text, parsed as a query when
  // isQuery is true.
  ZvGenericImageDataClass data;
  data.SetType(memory);
  data.SetTextDescription(text);
  data.SetIsQuery(isQuery ? True : False);
  auto f = textFeature();
  EXPECT_EQ(f->ComputeFeature(&data, nullptr), 0);
  return f;
}

float distance(const char* queryText, const char* catalogued) {
  // Both temporaries from computed live until the end of the full expression, so the catalogued
  // feature is still alive inside Distance.
  return computed(queryText, true)->Distance(computed(catalogued, false).get(), nullptr, -1.0f);
}

TEST(TextFeature, QueryForms) {
  // "+" between words asks for all of them (AndQuery True) and "," for any of them. Either way,
  // queryText keeps the words separated by single spaces.
  auto q = computed("red+car", true);
  EXPECT_EQ(q->AndQuery, True);
  EXPECT_STREQ(reinterpret_cast<const char*>(q->queryText.bytes), "red car");
  auto alternatives = computed("red,car", true);
  EXPECT_EQ(alternatives->AndQuery, False);
  EXPECT_STREQ(reinterpret_cast<const char*>(alternatives->queryText.bytes), "red car");
  // A non-query feature keeps only its text, stored with the terminating zero: "a red car" is 9
  // characters, so 10 bytes.
  auto stored = computed("a red car", false);
  EXPECT_EQ(stored->queryText.size, 0u);
  ZvDatumClass bytes;
  ASSERT_EQ(stored->ToByteString(bytes), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.bytes), bytes.size),
            std::string("a red car", 10));
}

TEST(TextFeature, Matching) {
  struct Case {
    const char* query;
    const char* text;
    float want;
  };
  // Traced: an all-words query with one word missing gives -1. With alternatives, the distance is
  // the share of query words not found: "red,car" against "red bus" misses 1 of 2 for 0.5, and the
  // space-separated "red car bus" against "a red car" misses 1 of 3. No word found gives -1.
  // Matching is case-sensitive, an empty stored text gives -1, a query of only "+" signs gives 0
  // even against an empty text, and an empty query gives -1.
  const Case cases[] = {
      {"red+car", "a red car", 0.0f},
      {"red+car", "a red bus", -1.0f},
      {"red+car", "scarred cart", 0.0f},
      {"red,car", "red bus", 0.5f},
      {"red,car", "a car, red", 0.0f},
      {"red,car", "scarred", -1.0f},
      {"car", "sidecar car", -1.0f},
      {"car", "car park", 0.0f},
      {"Car", "car park", -1.0f},
      {"red car bus", "a red car", 1.0f / 3},
      {"red", "", -1.0f},
      {"+", "anything", 0.0f},
      {"++", "", 0.0f},
      {"", "anything", -1.0f},
      {"red+car", "", -1.0f},
  };
  for (const Case& c : cases)
    EXPECT_FLOAT_EQ(distance(c.query, c.text), c.want) << c.query << " / " << c.text;
  std::unique_ptr<ZvFeatureClass> colour(ZvCreateFeatureClass("ZvColorFeatureClass"));
  // A feature of another class gives -1.
  EXPECT_EQ(computed("red", true)->Distance(colour.get(), nullptr, -1.0f), -1.0f);
}

TEST(TextFeature, RecordsAreSearchedWithinTheirByteCount) {
  // A record without a zero byte, followed in memory by more text.
  const char buffer[] = "a carred car";
  ZvDatumClass record;
  // Only the first 5 bytes, "a car", are the record. The text after them must not be searched, so
  // "red" is not found even though it follows in memory.
  record.Set(5, buffer, leaveAlone);  // "a car"
  auto stored = textFeature();
  ASSERT_EQ(stored->FromByteString(record), 0);
  EXPECT_EQ(computed("red", true)->Distance(stored.get(), nullptr, -1.0f), -1.0f);
  EXPECT_EQ(computed("car", true)->Distance(stored.get(), nullptr, -1.0f), 0.0f);
  // "+red" is an all-words query, and its only word is missing.
  EXPECT_EQ(computed("+red", true)->Distance(stored.get(), nullptr, -1.0f), -1.0f);
}

TEST(TextFeature, DataKinds) {
  auto f = textFeature();
  EXPECT_EQ(f->ComputeFeature(nullptr, nullptr), -1);
  ZvGenericImageDataClass data;
  // The unknown data type gives -1.
  data.SetType(unknown);
  EXPECT_EQ(f->ComputeFeature(&data, nullptr), -1);
  data.SetType(example);
  data.SetIsQuery(True);
  // For example data, the text comes from the data's datum, here 8 bytes with the terminating
  // zero, and is parsed as a query as set above.
  data.GetData().Set(8, "red+car", leaveAlone);
  ASSERT_EQ(f->ComputeFeature(&data, nullptr), 0);
  EXPECT_EQ(f->AndQuery, True);
  data.GetData().Set(0, nullptr, leaveAlone);
  data.SetType(picker);
  ASSERT_EQ(f->ComputeFeature(&data, nullptr), 0);  // no description: an empty text
  // With no description, the text is only the terminating zero, 1 byte.
  EXPECT_EQ(f->text.size, 1u);
}

// Builds a catalog of three text records in a temporary dataset and runs the text feature's
// one-pass filter directly on its feature table.
TEST(TextFeature, FilterResultAnswersInOnePass) {
  vexotest::TempDir dir;
  const std::string ds = dir.path() + "/ds";
  ZvDbmConnectClass connection;
  ASSERT_EQ(connection.Connect(ds.c_str(), "w"), 0);
  ZvCatalogClass catalog(connection);
  ASSERT_EQ(catalog.CreateCatalog("Words"), 0);
  ASSERT_EQ(catalog.AddFeatureClass("ZvTextFeatureClass"), 0);
  const char* const texts[][2] = {{"k1", "red bus"}, {"k2", "a blue bike"}, {"k3", "a car, red"}};
  for (const auto& t : texts) {
    auto d = std::make_unique<ZvGenericImageDataClass>();
    // Each record gets a 2 x 2 image with a zeroed colour table and a full mask; only the
    // description matters to the text feature.
    auto* image = new unsigned char[4]();
    auto* lut = new unsigned char[768]();
    auto* mask = new unsigned char[4];
    std::memset(mask, 1, 4);
    ASSERT_EQ(d->GetImageDataFromMemory(2, 2, image, lut, mask, 0, 1), 0);
    d->SetTextDescription(t[1]);
    ASSERT_EQ(catalog.AddRecord(t[0], *d, nullptr, insertRecord, nullptr), 0);
  }
  ZvStringClass tableName;
  ASSERT_EQ(catalog.GetFeatureTableName("ZvTextFeatureClass", tableName), 0);
  ZvDbmDatabaseClass table(connection);
  ASSERT_EQ(table.Open(tableName), 0);
  auto q = computed("red,car", true);

  ZvKeyMemoryDatabaseClass result(connection);
  // With no candidate list, every record of the table is scored. "a blue bike" matches neither
  // word and is left out. The rest are ranked by distance: k3 has both words (0) and k1 only "red"
  // (0.5).
  ASSERT_EQ(q->FilterResult(table, nullptr, 1, "Words", nullptr, result), 0);
  EXPECT_EQ(result.IsRanked(), True);
  ZvDatumClass keys;
  ASSERT_EQ(result.ToQueryString(keys), 0);
  const std::string form(reinterpret_cast<const char*>(keys.bytes));
  EXPECT_EQ(result.GetNumberOfKeys(), 2u) << form;
  std::unique_ptr<ZvDbIteratorClass> it(result.CreateIterator());
  ZvDatumClass key, value;
  ASSERT_EQ(it->Next(key, value, NextKey), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(key.bytes), "k3");
  EXPECT_EQ(result.GetDistance(value), 0.0f);
  ASSERT_EQ(it->Next(key, value, NextKey), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(key.bytes), "k1");
  EXPECT_EQ(result.GetDistance(value), 0.5f);

  // Candidates: the key-string form of a key list; a key without a record is passed over.
  ZvKeyMemoryDatabaseClass candidates(connection);
  for (const char* k : {"k1", "k2", "nowhere"}) {
    ZvDatumClass ck, cv;
    // The key size counts the terminating zero.
    ck.Set(static_cast<uint32_t>(std::strlen(k) + 1), k, leaveAlone);
    candidates.Insert(ck, cv);
  }
  ZvDatumClass form2;
  ASSERT_EQ(candidates.ToKeyString(form2), 0);
  ZvKeyMemoryDatabaseClass some(connection);
  // Only k1 and k2 are candidates: "nowhere" has no record and k2 matches no word, so k1 alone is
  // returned.
  ASSERT_EQ(q->FilterResult(table, &form2, 10, "Words", nullptr, some), 0);
  EXPECT_EQ(some.GetNumberOfKeys(), 1u);
  EXPECT_EQ(some.IsRanked(), True);
  table.Close();
}

// ---- Thumbnail ------------------------------------------------------------------------

std::unique_ptr<ZvGenericImageDataClass> flatImage(uint32_t w, uint32_t h) {
  auto d = std::make_unique<ZvGenericImageDataClass>();
  const size_t n = static_cast<size_t>(w) * h;
  // Every pel is colour index 0, and the table sets only entry 0 in each of its three 256-byte
  // planes, so every pel maps to the same non-black colour.
  auto* image = new unsigned char[n]();
  auto* lut = new unsigned char[768]();
  lut[0] = 0x40;
  lut[256] = 0x80;
  lut[512] = 0xC0;
  auto* mask = new unsigned char[n];
  std::memset(mask, 1, n);
  EXPECT_EQ(d->GetImageDataFromMemory(w, h, image, lut, mask, 0, 1), 0);
  return d;
}

TEST(Thumbnail, DefaultSizeWithBorders) {
  std::unique_ptr<ZvFeatureClass> f(NewZvThumbnailClass());
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->Type(), "ZvThumbnailClass");
  // The thumbnail is made only by NewZvThumbnailClass, not by the registry.
  EXPECT_EQ(ZvCreateFeatureClass("ZvThumbnailClass"), nullptr);  // not in the registry
  auto data = flatImage(400, 200);
  ASSERT_EQ(f->ComputeFeature(data.get(), nullptr), 0);
  ZvDatumClass bytes;
  ASSERT_EQ(f->ToByteString(bytes), 0);
  // The byte string is a 2-byte width and a 2-byte height in the machine's byte order, then one
  // byte per pel: 4 + 100 x 100 = 10004. The datum does not own the bytes; they stay in the
  // feature.
  ASSERT_EQ(bytes.size, 10004u);
  EXPECT_EQ(bytes.bytesStorageFrom, leaveAlone);
  uint16_t w, h;
  std::memcpy(&w, bytes.bytes, 2);
  std::memcpy(&h, bytes.bytes + 2, 2);
  EXPECT_EQ(w, 100);
  EXPECT_EQ(h, 100);
  const unsigned char* pels = bytes.bytes + 4;
  // The 400 x 200 image scales to 100 x 50, centred in the 100 x 100 thumbnail. Rows 0 to 24 and
  // 75 to 99 are black borders, and rows 25 to 74 hold the image, every pel at least 128.
  for (int y = 0; y < 100; ++y) {
    bool black = true, coloured = true;
    for (int x = 0; x < 100; ++x) {
      black = black && pels[y * 100 + x] == 0;
      coloured = coloured && pels[y * 100 + x] >= 128;
    }
    if (y < 25 || y >= 75)
      EXPECT_TRUE(black) << "row " << y;
    else
      EXPECT_TRUE(coloured) << "row " << y;
  }
  // The thumbnail cannot be read back from bytes or compared, so both give -1.
  EXPECT_EQ(f->FromByteString(bytes), -1);
  EXPECT_EQ(f->Distance(f.get(), nullptr, 0), -1.0f);
  // The default parameters carry the size code WxH as "100x100".
  EXPECT_EQ(f->GetDefaultParameters()->GetFeatureCodes("WxH"), std::string("100x100"));
}

TEST(Thumbnail, SizeParameter) {
  std::unique_ptr<ZvFeatureClass> f(NewZvThumbnailClass());
  auto data = flatImage(400, 200);
  struct Case {
    const char* value;  // none: the code is absent
    int rc;
    uint16_t w, h;
  };
  // The size persists in the feature between calls. After "64x48", an absent or unparsable code
  // returns 0 and keeps 64 x 48. A zero side, a side past 65535 or "20000x20000" returns -1 and
  // also keeps the last thumbnail. "100x100" then replaces it. In every case bytes.size is w x h +
  // 4, for example 3076 for 64 x 48.
  const Case cases[] = {
      {"64x48", 0, 64, 48},    {nullptr, 0, 64, 48},        {"wide", 0, 64, 48},
      {"12x", 0, 64, 48},      {"0x10", -1, 64, 48},        {"10x0", -1, 64, 48},
      {"70000x2", -1, 64, 48}, {"20000x20000", -1, 64, 48}, {"100x100", 0, 100, 100},
  };
  for (const Case& c : cases) {
    ZvParameterClass p;
    if (c.value != nullptr) p.SetFeatureCodes("WxH", c.value);
    EXPECT_EQ(f->ComputeFeature(data.get(), &p), c.rc) << (c.value ? c.value : "(none)");
    ZvDatumClass bytes;
    ASSERT_EQ(f->ToByteString(bytes), 0);
    uint16_t w, h;
    std::memcpy(&w, bytes.bytes, 2);
    std::memcpy(&h, bytes.bytes + 2, 2);
    EXPECT_EQ(w, c.w) << (c.value ? c.value : "(none)");
    EXPECT_EQ(h, c.h) << (c.value ? c.value : "(none)");
    EXPECT_EQ(bytes.size, static_cast<uint32_t>(c.w) * c.h + 4);
  }
  // Null data gives -1.
  EXPECT_EQ(f->ComputeFeature(nullptr, nullptr), -1);
}

}  // namespace
