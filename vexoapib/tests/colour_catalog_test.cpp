// The catalog's main paths with the library's colour feature classes: add, update,
// delete, sub-parts, and stored features compared with their queries.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kmxvexo.h"
#include "test_dir.h"

namespace {

// The four colour feature classes added to the catalog below; the checks count records in the
// plain, histogram and sub-part histogram classes, and compare stored features only for the plain
// and histogram ones.
const char* const kClasses[] = {"ZvColorFeatureClass", "ZvColorSubPartFeatureClass",
                                "ZvColorHistogramFeatureClass", "ZvColorHistogramSubPartFeatureClass"};

// A w x h image of two colours in stripes, with an optional mask (1 inside).
std::unique_ptr<ZvGenericImageDataClass> stripes(uint32_t w, uint32_t h, int shift,
                                                 const std::vector<unsigned char>& maskBits, int subPart) {
  auto d = std::make_unique<ZvGenericImageDataClass>();
  const size_t n = static_cast<size_t>(w) * h;
  auto* image = new unsigned char[n];
  // Palette index is (column / 6 + shift) % 2, so stripes are six columns wide and shift 1 swaps
  // them: in a 36-wide image pixel 7 gets index 1 with shift 0 and index 0 with shift 1, while
  // each colour keeps the same share.
  for (size_t i = 0; i < n; ++i) image[i] = static_cast<unsigned char>(((i % w) / 6 + shift) % 2);
  // The zero-filled table holds three 256-entry planes at offsets 0, 256 and 512, and only entries
  // 0 and 1 are set, the two indices the stripes use.
  auto* lut = new unsigned char[768]();
  lut[0] = 220;
  lut[256] = 30;
  lut[512] = 40;
  lut[1] = 20;
  lut[257] = 90;
  lut[513] = 210;
  auto* mask = new unsigned char[n];
  // An empty maskBits keeps every pixel; otherwise a nonzero entry becomes 0xFF and a zero entry
  // 0.
  for (size_t i = 0; i < n; ++i) mask[i] = maskBits.empty() || maskBits[i] ? 0xFF : 0;
  d->GetImageDataFromMemory(w, h, image, lut, mask, subPart, 1);
  return d;
}

// Computes the query's feature, loads the stored one for key and returns their distance; a failed
// GetFeature gives -100, which fails both the equal-to-zero and greater-than-zero checks.
float storedDistance(ZvCatalogClass& catalog, const char* cls, const char* key,
                     const ZvGenericImageDataClass& query) {
  std::unique_ptr<ZvFeatureClass> q(ZvCreateFeatureClass(cls));
  std::unique_ptr<ZvFeatureClass> s(ZvCreateFeatureClass(cls));
  // The query flag is set only around ComputeFeature and cleared again, because the same image
  // objects are later passed to AddRecord as catalogued images.
  const_cast<ZvGenericImageDataClass&>(query).SetIsQuery(True);
  EXPECT_EQ(q->ComputeFeature(&query, nullptr), 0);
  const_cast<ZvGenericImageDataClass&>(query).SetIsQuery(False);
  if (catalog.GetFeature(key, *s) != 0) return -100.0f;
  return q->Distance(s.get(), nullptr, 0);
}

TEST(ColourCatalog, AddUpdateDeleteAndSubParts) {
  vexotest::TempDir dir;
  const std::string ds = dir.path() + "/ds";
  ZvDbmConnectClass connection;
  ASSERT_EQ(connection.Connect(ds.c_str(), "w"), 0);
  ZvCatalogClass catalog(connection);
  ASSERT_EQ(catalog.CreateCatalog("Colours"), 0);
  for (const char* c : kClasses) ASSERT_EQ(catalog.AddFeatureClass(c), 0) << c;

  // b is a with its stripes swapped and is never stored, so it is used only as a query.
  auto a = stripes(36, 24, 0, {}, 0);
  auto b = stripes(36, 24, 1, {}, 0);
  std::vector<unsigned char> half(36 * 24, 0);
  for (size_t i = 0; i < half.size() / 2; ++i) half[i] = 1;
  // The first half of the indices covers rows 0 to 11 of 24, and every pixel then gets index 1, so
  // "b" is the second colour alone over the top half.
  auto other = stripes(36, 24, 0, half, 0);
  for (int i = 0; i < 36 * 24; ++i) other->GetImage()[i] = 1;
  ASSERT_EQ(catalog.AddRecord("a", *a, nullptr, insertRecord, nullptr), 0);
  ASSERT_EQ(catalog.AddRecord("b", *other, nullptr, insertRecord, nullptr), 0);
  // Each added record gives one feature per class, so two keys give a count of 2.
  EXPECT_EQ(catalog.NumberOfRecords("ZvColorFeatureClass"), 2u);
  EXPECT_EQ(catalog.NumberOfRecords("ZvColorHistogramFeatureClass"), 2u);
  for (const char* cls : {"ZvColorFeatureClass", "ZvColorHistogramFeatureClass"}) {
    EXPECT_EQ(storedDistance(catalog, cls, "a", *a), 0.0f) << cls;
    EXPECT_EQ(storedDistance(catalog, cls, "a", *b), 0.0f) << cls;  // same colours, moved
    // The stored "b" holds only one of a's two colours, so its distance from a is above zero.
    EXPECT_GT(storedDistance(catalog, cls, "b", *a), 0.0f) << cls;
  }
  // An update replaces the stored features.
  ASSERT_EQ(catalog.AddRecord("b", *a, nullptr, updateRecord, nullptr), 0);
  // After the update "b" holds a's features, so the distance to a drops to 0.
  for (const char* cls : {"ZvColorFeatureClass", "ZvColorHistogramFeatureClass"})
    EXPECT_EQ(storedDistance(catalog, cls, "b", *a), 0.0f) << cls;

  // A sub-part covering the left half.
  std::vector<unsigned char> left(36 * 24, 0);
  // Columns 0 to 17 of each 36-wide row are inside the sub-part.
  for (size_t i = 0; i < left.size(); ++i) left[i] = (i % 36) < 18;
  auto sub = stripes(36, 24, 0, left, 1);
  // The sub-part is defined under its parent key before its own record is added.
  ASSERT_EQ(catalog.DefineSubPart("a", "a.left", *sub), 0);
  ASSERT_EQ(catalog.AddRecord("a.left", *sub, nullptr, insertRecord, nullptr), 0);
  EXPECT_EQ(catalog.NumberOfRecords("ZvColorHistogramSubPartFeatureClass"), 1u);
  std::unique_ptr<ZvFeatureClass> stored(ZvCreateFeatureClass("ZvColorHistogramSubPartFeatureClass"));
  ASSERT_EQ(catalog.GetFeature("a.left", *stored), 0);
  // A sub-part definition is not scaled and carries a norm.
  EXPECT_EQ(dynamic_cast<ZvColorHistogramFeatureClass*>(stored.get())->ZvNormDistExist(), True);

  // Deleting "a" also removes its sub-part "a.left": the sub-part count falls to 0 and the plain
  // count to 1, as "b" remains.
  ASSERT_EQ(catalog.DeleteRecord("a", nullptr), 0);
  EXPECT_EQ(catalog.NumberOfRecords("ZvColorFeatureClass"), 1u);
  EXPECT_EQ(catalog.NumberOfRecords("ZvColorHistogramSubPartFeatureClass"), 0u);
  std::unique_ptr<ZvFeatureClass> gone(ZvCreateFeatureClass("ZvColorFeatureClass"));
  EXPECT_NE(catalog.GetFeature("a", *gone), 0);
}

}  // namespace
