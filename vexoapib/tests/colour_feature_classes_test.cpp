// Tests of the average colour and colour histogram feature classes, created by name.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kmxvexo.h"

namespace {

std::unique_ptr<ZvFeatureClass> create(const char* name) {
  // Wraps the factory result so each test releases its feature; tests check it for null before
  // use.
  return std::unique_ptr<ZvFeatureClass>(ZvCreateFeatureClass(name));
}

// Memory image data over a w x h palette image; the buffers are handed over.
std::unique_ptr<ZvGenericImageDataClass> imageData(uint32_t w, uint32_t h,
                                                   const std::vector<unsigned char>& pels,
                                                   const std::vector<unsigned char>& lut,
                                                   const std::vector<unsigned char>& mask) {
  // The caller's vectors are copied into new[] buffers for GetImageDataFromMemory; the table copy
  // reads exactly 768 bytes, which lutOf always provides.
  std::unique_ptr<ZvGenericImageDataClass> data(new ZvGenericImageDataClass());
  auto* p = new unsigned char[pels.size()];
  std::memcpy(p, pels.data(), pels.size());
  auto* l = new unsigned char[768];
  std::memcpy(l, lut.data(), 768);
  auto* m = new unsigned char[mask.size()];
  std::memcpy(m, mask.data(), mask.size());
  EXPECT_EQ(data->GetImageDataFromMemory(w, h, p, l, m, 0, 1), 0);
  return data;
}

// Colour i goes to entries i, 256 + i and 512 + i of the three planes; unlisted entries stay 0.
std::vector<unsigned char> lutOf(std::initializer_list<std::array<int, 3>> colours) {
  std::vector<unsigned char> lut(768, 0);
  int i = 0;
  for (const auto& c : colours) {
    lut[static_cast<size_t>(i)] = static_cast<unsigned char>(c[0]);
    lut[static_cast<size_t>(256 + i)] = static_cast<unsigned char>(c[1]);
    lut[static_cast<size_t>(512 + i)] = static_cast<unsigned char>(c[2]);
    ++i;
  }
  return lut;
}

std::vector<unsigned char> bytesOf(const ZvDatumClass& d) {
  return std::vector<unsigned char>(d.bytes, d.bytes + d.size);
}

TEST(ColourFeatureClass, UniformObjectAndByteString) {
  auto f = create("ZvColorFeatureClass");
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->Type(), "ZvColorFeatureClass");
  EXPECT_EQ(f->IType(), 331007);
  EXPECT_EQ(f->IsSubPartFeature(), False);
  // Every pel has index 1 and the mask keeps all of them, so the object is one colour.
  auto data = imageData(8, 8, std::vector<unsigned char>(64, 1), lutOf({{0, 0, 0}, {200, 100, 50}}),
                        std::vector<unsigned char>(64, 1));
  ASSERT_EQ(f->ComputeFeature(data.get(), nullptr), 0);
  auto* c = dynamic_cast<ZvColorFeatureClass*>(f.get());
  const unsigned char r = 200, g = 100, b = 50;
  double n[3];
  rgbLutToNewMTM(&r, &g, &b, &n[0], &n[1], &n[2], 1);
  // Each stored component is the MTM value times 4096, converted to int32.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(c->newLongMTM[k], static_cast<int32_t>(n[k] * 4096));
  EXPECT_EQ(f->Distance(f.get(), nullptr, 0), 0.0f);

  c->newLongMTM[0] = 1;
  c->newLongMTM[1] = -1;
  c->newLongMTM[2] = 4096;
  ZvDatumClass bytes;
  ASSERT_EQ(f->ToByteString(bytes), 0);
  // Three 4-byte big-endian integers: 1 is 00 00 00 01, -1 is FF FF FF FF and 4096 is 00 00 10 00.
  EXPECT_EQ(bytesOf(bytes), (std::vector<unsigned char>{0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x10, 0}));
  auto sub = create("ZvColorSubPartFeatureClass");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->IsSubPartFeature(), True);
  ASSERT_EQ(sub->FromByteString(bytes), 0);
  auto* s = dynamic_cast<ZvColorFeatureClass*>(sub.get());
  EXPECT_EQ(s->newLongMTM[1], -1);
  s->newLongMTM[0] += 1;
  s->newLongMTM[1] += 1;
  s->newLongMTM[2] += 1;
  // Three components each differ by 1, so the squared sum 3 is divided by 4096 * 4096 = 16777216,
  // in either order.
  EXPECT_FLOAT_EQ(f->Distance(sub.get(), nullptr, 0), 3.0f / 16777216);
  EXPECT_FLOAT_EQ(sub->Distance(f.get(), nullptr, 0), 3.0f / 16777216);

  ZvDatumClass text;
  ASSERT_EQ(f->ToAsciiString(text), 0);
  // The text sits in a 1024-byte buffer as right-aligned numbers.
  EXPECT_EQ(text.size, 1024u);
  EXPECT_STREQ(reinterpret_cast<char*>(text.bytes), "        1        -1      4096");

  ZvDatumClass shortBytes;
  // Eleven bytes, one short of the twelve written, are refused with -1.
  shortBytes.Set(11, bytes.bytes, leaveAlone);
  EXPECT_EQ(f->FromByteString(shortBytes), -1);
  auto other = create("ZvColorHistogramFeatureClass");
  // A feature of another class cannot be compared, so the distance is -1.0.
  EXPECT_EQ(f->Distance(other.get(), nullptr, 0), -1.0f);
}

TEST(ColourFeatureClass, DamagedValuesDoNotOverflow) {
  auto a = create("ZvColorFeatureClass"), b = create("ZvColorFeatureClass");
  auto* x = dynamic_cast<ZvColorFeatureClass*>(a.get());
  auto* y = dynamic_cast<ZvColorFeatureClass*>(b.get());
  for (int k = 0; k < 3; ++k) {
    x->newLongMTM[k] = 2147483647;
    y->newLongMTM[k] = -2147483647 - 1;
  }
  const double d = 4294967295.0;
  // Each difference is 2147483647 - (-2147483648) = 4294967295, which needs wider than 32 bits;
  // the result is 3 * 4294967295² / 16777216.
  EXPECT_FLOAT_EQ(a->Distance(b.get(), nullptr, 0), static_cast<float>(3 * d * d / 16777216));
}

TEST(ColourFeatureClass, ObjectWithoutPelsFails) {
  auto f = create("ZvColorFeatureClass");
  auto data = imageData(4, 4, std::vector<unsigned char>(16, 0), lutOf({{1, 2, 3}}),
                        std::vector<unsigned char>(16, 0));
  // A mask of zeros leaves no pels, so ComputeFeature returns -1.
  EXPECT_EQ(f->ComputeFeature(data.get(), nullptr), -1);
}

TEST(ColourHistogramFeatureClass, DefaultsAndDimension) {
  auto f = create("ZvColorHistogramFeatureClass");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GetDimension(), 256);
  ZvParameterClass* p = f->GetDefaultParameters();
  ASSERT_EQ(p->GetCount(), 9u);
  const char* names[9] = {"Method", "HiLoCut",    "LoMult",  "HiMult", "MinPnltyPct",
                          "Excess", "DistThresh", "DistMax", "Penalty"};
  const char* values[9] = {"1", ".05", "2.0", "1.0", ".05", ".15", ".", ".", "."};
  for (int i = 0; i < 9; ++i) {
    EXPECT_STREQ(p->GetFeatureCodeNames()[i], names[i]);
    EXPECT_STREQ(p->GetFeatureCodes()[i], values[i]);
    EXPECT_EQ(p->GetWeights()[i], 0.0);
  }
}

TEST(ColourHistogramFeatureClass, WholeAndHalfObjects) {
  std::vector<unsigned char> pels(30 * 30, 0);
  // Indices 450 and up, rows 15 to 29 of the 30-row image, use colour 1 and the top rows colour 0.
  for (size_t i = 450; i < pels.size(); ++i) pels[i] = 1;
  const auto lut = lutOf({{100, 100, 100}, {250, 20, 20}});
  auto whole = create("ZvColorHistogramFeatureClass");
  auto data = imageData(30, 30, pels, lut, std::vector<unsigned char>(900, 1));
  ASSERT_EQ(whole->ComputeFeature(data.get(), nullptr), 0);
  auto* w = dynamic_cast<ZvColorHistogramFeatureClass*>(whole.get());
  EXPECT_EQ(w->ZvNormDistExist(), True);
  EXPECT_EQ(w->fastHist, nullptr);  // not a query
  ZvDatumClass bytes;
  ASSERT_EQ(whole->ToByteString(bytes), 0);
  // A whole object carries its norm and is written as 520 bytes.
  EXPECT_EQ(bytes.size, 520u);

  // The top half only: every cell halved, no norm, 516 bytes.
  std::vector<unsigned char> half(900, 0);
  // The mask keeps only the top rows, so only the grey colour is counted, and its cell of 500 is
  // half of the whole image.
  for (size_t i = 0; i < 450; ++i) half[i] = 1;
  auto part = create("ZvColorHistogramFeatureClass");
  auto halfData = imageData(30, 30, pels, lut, half);
  ASSERT_EQ(part->ComputeFeature(halfData.get(), nullptr), 0);
  auto* h = dynamic_cast<ZvColorHistogramFeatureClass*>(part.get());
  const int grey = OrigRGBHistogramColorIndices256[6 * 256 + 6 * 16 + 6];
  EXPECT_EQ(h->ColorFeatures.RGBHist[grey], 500);
  EXPECT_EQ(h->ColorFeatures.ColorNormDist, -100);
  ZvDatumClass halfBytes;
  ASSERT_EQ(part->ToByteString(halfBytes), 0);
  EXPECT_EQ(halfBytes.size, 516u);

  // 518 bytes are read without a norm; 515 are refused.
  std::vector<unsigned char> b518(bytes.bytes, bytes.bytes + 516);
  b518.push_back(0);
  b518.push_back(7);
  ZvDatumClass d518;
  d518.Set(518, b518.data(), leaveAlone);
  auto loaded = create("ZvColorHistogramSubPartFeatureClass");
  ASSERT_EQ(loaded->FromByteString(d518), 0);
  auto* l = dynamic_cast<ZvColorHistogramFeatureClass*>(loaded.get());
  EXPECT_EQ(l->ColorFeatures.ColorNormDist, -100);
  EXPECT_EQ(std::memcmp(l->ColorFeatures.RGBHist, w->ColorFeatures.RGBHist, 512), 0);
  d518.Set(515, b518.data(), leaveAlone);
  EXPECT_EQ(loaded->FromByteString(d518), -1);

  ZvDatumClass text;
  ASSERT_EQ(whole->ToAsciiString(text), 0);
  EXPECT_EQ(text.size, 4096u);
  // 256 entries of six characters plus 9 more, inside a 4096-byte buffer.
  EXPECT_EQ(std::strlen(reinterpret_cast<char*>(text.bytes)), 256u * 6 + 9);
}

TEST(ColourHistogramFeatureClass, QueriesAndTheirProductVector) {
  std::vector<unsigned char> pels(24 * 24);
  // Index is (row / 6) % 3, so rows 0 to 5 and 18 to 23 use colour 0 and the middle bands colours
  // 1 and 2.
  for (size_t i = 0; i < pels.size(); ++i) pels[i] = static_cast<unsigned char>((i / 24 / 6) % 3);
  const auto lut = lutOf({{10, 200, 30}, {250, 250, 20}, {40, 40, 160}});
  auto catalogued = create("ZvColorHistogramFeatureClass");
  auto data = imageData(24, 24, pels, lut, std::vector<unsigned char>(pels.size(), 1));
  ASSERT_EQ(catalogued->ComputeFeature(data.get(), nullptr), 0);
  ZvDatumClass stored;
  ASSERT_EQ(catalogued->ToByteString(stored), 0);
  ASSERT_EQ(stored.size, 520u);

  // A memory query gets the product vector; against its catalogued copy it is 0.0.
  auto query = create("ZvColorHistogramFeatureClass");
  // The query flag makes ComputeFeature build the product vector that the histogram distance uses.
  data->SetIsQuery(True);
  ASSERT_EQ(query->ComputeFeature(data.get(), nullptr), 0);
  EXPECT_NE(dynamic_cast<ZvColorHistogramFeatureClass*>(query.get())->fastHist, nullptr);
  auto copy = create("ZvColorHistogramFeatureClass");
  ASSERT_EQ(copy->FromByteString(stored), 0);
  EXPECT_EQ(query->Distance(copy.get(), nullptr, 0), 0.0f);
  // A second computation replaces the vector (the sanitizer sees no leak).
  ASSERT_EQ(query->ComputeFeature(data.get(), nullptr), 0);

  // A picker query never has one.
  data->SetType(picker);
  auto pickerQuery = create("ZvColorHistogramFeatureClass");
  ASSERT_EQ(pickerQuery->ComputeFeature(data.get(), nullptr), 0);
  EXPECT_EQ(dynamic_cast<ZvColorHistogramFeatureClass*>(pickerQuery.get())->fastHist, nullptr);

  // A query loaded from a 520-byte string gets one.
  std::unique_ptr<ZvGenericImageDataClass> example(new ZvGenericImageDataClass());
  // The global enumerator needs :: because the local variable named example hides it.
  example->SetType(::example);
  example->SetIsQuery(True);
  // The stored 520-byte string, norm included, is the query's data.
  example->GetData() = stored;
  auto loaded = create("ZvColorHistogramFeatureClass");
  ASSERT_EQ(loaded->ComputeFeature(example.get(), nullptr), 0);
  EXPECT_NE(dynamic_cast<ZvColorHistogramFeatureClass*>(loaded.get())->fastHist, nullptr);
  EXPECT_EQ(loaded->Distance(copy.get(), nullptr, 0), 0.0f);
  // The distribution distance of the same pair is 0 too.
  auto plain = create("ZvColorHistogramFeatureClass");
  ASSERT_EQ(plain->FromByteString(stored), 0);
  // Without a product vector the distance goes through the distribution path, and it is still 0
  // for this pair.
  EXPECT_EQ(plain->Distance(copy.get(), nullptr, 0), 0.0f);
}

}  // namespace
