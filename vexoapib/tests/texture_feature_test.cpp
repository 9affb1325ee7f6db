// Tests of the texture feature classes: the byte string, the global information with its
// running sums, the weights derived from it, the distance, the record in the catalog index
// as the btree library's own dump tool reads it, and a ranking of catalogued stripe images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kmxvexo.h"
#include "test_dir.h"

namespace {

using Info = ZvTextureFeatureClass::GlobalInfoType;

// Builds a feature class through the factory by name and casts it to the texture class. The
// pointer is null when the factory gives nothing or gives an object of another class, which is why
// each test asserts it before use.
std::unique_ptr<ZvTextureFeatureClass> texture(const char* name = "ZvTextureFeatureClass") {
  return std::unique_ptr<ZvTextureFeatureClass>(
      dynamic_cast<ZvTextureFeatureClass*>(ZvCreateFeatureClass(name)));
}

// Writes the three measures straight into the public record and leaves SkipFlag as it was, so a
// SkipFlag set by a test survives these calls.
void setValues(ZvTextureFeatureClass& f, Fixed100 coarseness, Fixed100 contrast, Fixed100 directionality) {
  f.textureFeatures.TamCoarseness = coarseness;
  f.textureFeatures.TamContrast = contrast;
  f.textureFeatures.TamDirectionality = directionality;
}

// A zeroed global information block of the class's size, as a new catalog holds it.
ZvDatumClass newBlock() {
  ZvDatumClass d;
  // The () zero-fills all 260 bytes, the size SizeofGlobalFeatureInfo reports, so the common
  // counters and the texture part both start empty. The buffer is handed over with
  // newArrayStorage, unlike the vector memory passed with leaveAlone for the wrong-length inputs.
  d.Set(260, new unsigned char[260](), newArrayStorage);
  return d;
}

std::string bytesOf(const ZvDatumClass& d) {
  // The explicit length keeps embedded zero bytes in the comparison, such as the terminator at
  // byte 259 and the zeros inside the binary record.
  return std::string(reinterpret_cast<const char*>(d.bytes), d.size);
}

// Sets one code per feature in the order of the default names, then lets the texture class turn
// the global information into weights. A failure is recorded with EXPECT, so the weights are still
// returned and compared.
std::vector<double> weightsFor(const ZvDatumClass& info, const char* codes[3]) {
  auto f = texture();
  ZvParameterClass p;
  p.SetFeatureCodes("Coarseness", codes[0]);
  p.SetFeatureCodes("Contrast", codes[1]);
  p.SetFeatureCodes("Directionality", codes[2]);
  EXPECT_EQ(f->ParameterUpdateFromGlobalInfo(p, info), 0);
  return std::vector<double>(p.GetWeights(), p.GetWeights() + 3);
}

TEST(TextureFeatureClass, NamesDefaultsAndByteString) {
  auto f = texture();
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->Type(), "ZvTextureFeatureClass");
  EXPECT_EQ(f->IType(), 331007);
  EXPECT_EQ(f->IsSubPartFeature(), False);
  EXPECT_EQ(f->SizeofGlobalFeatureInfo(), 260u);
  EXPECT_EQ(ZvTextureFeatureClass::SizeofGlobalInfoInString(), 183u);
  EXPECT_EQ(f->numberOfFeatures, 3);
  EXPECT_EQ(f->numberOfFeatureCodes, 3);
  ZvParameterClass* d = f->GetDefaultParameters();
  ASSERT_EQ(d->GetCount(), 3u);
  EXPECT_STREQ(d->GetFeatureCodeNames()[0], "Coarseness");
  EXPECT_STREQ(d->GetFeatureCodeNames()[1], "Contrast");
  EXPECT_STREQ(d->GetFeatureCodeNames()[2], "Directionality");
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(d->GetFeatureCodes()[i], "v");
    EXPECT_EQ(d->GetWeights()[i], 1.0);
  }
  EXPECT_EQ(f->textureFeatures.TamContrast, 0);

  f->textureFeatures.SkipFlag = 1;
  // SkipFlag is set before writing so the test can see it travel in the byte string and come back
  // through the sub-part class.
  setValues(*f, 406, -2, 0x01020304);
  ZvDatumClass bytes;
  ASSERT_EQ(f->ToByteString(bytes), 0);
  // Four big-endian 32-bit words in the order SkipFlag, coarseness, contrast, directionality. 406
  // is 0x196 and gives 0 0 1 0x96, and -2 is written in two's complement as FF FF FF FE.
  const unsigned char want[16] = {0, 0, 0, 1, 0, 0, 1, 0x96, 0xFF, 0xFF, 0xFF, 0xFE, 1, 2, 3, 4};
  EXPECT_EQ(bytesOf(bytes), std::string(reinterpret_cast<const char*>(want), 16));
  auto sub = texture("ZvTextureSubPartFeatureClass");
  ASSERT_NE(sub, nullptr);
  EXPECT_STREQ(sub->Type(), "ZvTextureSubPartFeatureClass");
  EXPECT_EQ(sub->IsSubPartFeature(), True);
  // The sub-part class reads a record written by the whole-image class, so both share one 16-byte
  // layout.
  ASSERT_EQ(sub->FromByteString(bytes), 0);
  EXPECT_EQ(sub->textureFeatures.SkipFlag, 1u);
  EXPECT_EQ(sub->textureFeatures.TamContrast, -2);
  EXPECT_EQ(sub->Distance(f.get(), nullptr, 0), 0.0f);  // whole image and sub-part compare

  // Any length other than exactly 16 must be refused. The vector is one byte longer than the
  // stated size so that even n = 0 has a buffer, and its 9s would show in the fields if they were
  // read.
  for (uint32_t n : {15u, 17u, 0u}) {
    ZvDatumClass wrong;
    std::vector<unsigned char> b(n + 1, 9);
    wrong.Set(n, b.data(), leaveAlone);
    EXPECT_EQ(sub->FromByteString(wrong), -1) << n;
  }
  // The refused reads left the values loaded from the valid record in place.
  EXPECT_EQ(sub->textureFeatures.TamContrast, -2);

  ZvDatumClass text;
  ASSERT_EQ(f->ToAsciiString(text), 0);
  // The text datum is a fixed 1024-byte buffer holding a zero-terminated string.
  EXPECT_EQ(text.size, 1024u);
  // Each value is right-aligned in nine columns after a single separating space, 0x01020304 prints
  // in decimal as 16909060, and SkipFlag does not appear.
  EXPECT_STREQ(reinterpret_cast<const char*>(text.bytes), "      406        -2  16909060");
}

TEST(TextureFeatureClass, DistanceAndOtherClasses) {
  auto q = texture();
  auto c = texture();
  setValues(*q, 100, 2000, 900);
  setValues(*c, 300, 2500, 900);
  ZvParameterClass ones;
  for (const char* n : {"Coarseness", "Contrast", "Directionality"}) ones.SetFeatureCodes(n, "1");
  for (int i = 0; i < 3; ++i) ones.GetWeights()[i] = 1.0;
  // With all three weights 1 the distance is the mean of the squared differences: (100-300)² =
  // 40000, (2000-2500)² = 250000 and 0 for the equal directionality, divided by 3.
  EXPECT_FLOAT_EQ(q->Distance(c.get(), &ones, 0), static_cast<float>((40000.0 + 250000.0) / 3));
  // Extreme stored values do not overflow.
  setValues(*c, INT32_MIN, INT32_MAX, 0);
  setValues(*q, INT32_MAX, INT32_MIN, 0);
  // Each difference is about 4.29e9 and squares to about 1.8e19, so a result above 1e18 shows the
  // differences were not wrapped to 32 bits.
  EXPECT_GT(q->Distance(c.get(), &ones, 0), 1e18f);
  std::unique_ptr<ZvFeatureClass> colour(ZvCreateFeatureClass("ZvColorFeatureClass"));
  // A colour feature, a null feature and the cost query each give -1 instead of a distance.
  EXPECT_EQ(q->Distance(colour.get(), nullptr, 0), -1.0f);
  EXPECT_EQ(q->Distance(nullptr, nullptr, 0), -1.0f);
  EXPECT_EQ(q->ExecutionCostForDistanceFunction(c.get(), nullptr, 0), -1.0f);
  EXPECT_STREQ(q->GenericDataClassname(), "ZvGenericImageDataClass");
  EXPECT_STREQ(q->ParameterClassname(), "ZvParameterClass");
}

TEST(TextureFeatureClass, RunningSumsAndWeights) {
  const char* v[3] = {"v", "v", "v"};
  ZvDatumClass info = newBlock();
  // With every sum at zero the variance-based codes fall back to weight 1.
  EXPECT_EQ(weightsFor(info, v), (std::vector<double>{1.0, 1.0, 1.0}));  // a new catalog

  auto f = texture();
  setValues(*f, 100, 2000, 900);
  ASSERT_EQ(f->UpdateGlobalFeatureInfo(info, Insert), 0);
  // Kept so the test can check later that Delete restores exactly this text.
  const std::string afterOne = bytesOf(info);
  setValues(*f, 300, 2000, 900);
  ASSERT_EQ(f->UpdateGlobalFeatureInfo(info, Insert), 0);
  Info part;
  ASSERT_EQ(ZvTextureFeatureClass::StringToGlobalInfo(info, part), 0);
  // Sums per feature over the two records are 100+300, 2000+2000 and 900+900; the squares are
  // 10000+90000, 4e6+4e6 and 810000+810000.
  EXPECT_EQ(std::vector<double>(part.sum, part.sum + 3), (std::vector<double>{400, 4000, 1800}));
  EXPECT_EQ(std::vector<double>(part.sumSquares, part.sumSquares + 3),
            (std::vector<double>{100000, 8000000, 1620000}));
  EXPECT_EQ(std::vector<uint32_t>(part.count, part.count + 3), (std::vector<uint32_t>{2, 2, 2}));
  // The common counters, a blank instead of their terminator, then the texture part.
  const std::string text = bytesOf(info);
  // Seven common counters, each ten digits and a blank, fill bytes 0 to 76.
  EXPECT_EQ(text.substr(0, 11), "0000000002 ");
  EXPECT_EQ(text[76], ' ');
  // Six fields of 25 characters (three sums, then three sums of squares) run from byte 77 to 226.
  // The three counts follow and end at byte 258, so the zero at 259 completes the block.
  EXPECT_EQ(text.substr(77, 25), "  4.0000000000000000e+02 ");
  EXPECT_EQ(text.substr(77 + 6 * 25, 32), "0000000002 0000000002 0000000002");
  EXPECT_EQ(text[259], '\0');
  // Coarseness variance is 100000/2 - 200² = 10000, so code v gives 1/10000. Contrast and
  // directionality have variance 0 and keep weight 1.
  EXPECT_EQ(weightsFor(info, v), (std::vector<double>{0.0001, 1.0, 1.0}));
  const char* mixed[3] = {"V2", "0.5", "v"};
  // V2 doubles the inverse variance to 0.0002, the numeric code 0.5 is taken as the weight itself,
  // and v on a zero variance still gives 1.
  EXPECT_EQ(weightsFor(info, mixed), (std::vector<double>{0.0002, 0.5, 1.0}));

  // Delete gives back the earlier text; other events change only the common counters.
  ASSERT_EQ(f->UpdateGlobalFeatureInfo(info, Delete), 0);
  // Subtracting the second record's values brings every byte back to the one-insert text, common
  // counters included.
  EXPECT_EQ(bytesOf(info), afterOne);
  ASSERT_EQ(f->UpdateGlobalFeatureInfo(info, indexInsert), 0);
  // An indexInsert changes only bytes before 77.
  EXPECT_EQ(bytesOf(info).substr(77), afterOne.substr(77));

  // A record marked to be skipped leaves the texture part alone.
  f->textureFeatures.SkipFlag = 1;
  // With SkipFlag 1 the insert still updates the common part, whose first counter reads 2, while
  // the sums stay as they were.
  ASSERT_EQ(f->UpdateGlobalFeatureInfo(info, Insert), 0);
  EXPECT_EQ(bytesOf(info).substr(77), afterOne.substr(77));
  EXPECT_EQ(bytesOf(info).substr(0, 10), "0000000002");

  // A block too short for the texture part, or a part that does not read, is refused unchanged.
  ZvDatumClass shortBlock;
  // 77 bytes hold the common counters but leave no room for the texture part.
  shortBlock.Set(77, new unsigned char[77](), newArrayStorage);
  EXPECT_EQ(f->UpdateGlobalFeatureInfo(shortBlock, Insert), -1);
  ZvDatumClass damaged = newBlock();
  std::memcpy(damaged.bytes + 77, "garbage", 7);
  EXPECT_EQ(f->UpdateGlobalFeatureInfo(damaged, Insert), -1);
  // Byte 0 is still zero, so the common counters were not advanced either when the texture part
  // failed to read.
  EXPECT_EQ(damaged.bytes[0], 0);
}

TEST(TextureFeatureClass, RoundedNegativeVarianceGivesNoNegativeWeight) {
  // Sums whose variance rounds to -1e-9 (count 1, sum 1, sum of squares 1 - 1e-9), and
  // sums that are not finite.
  const char* v[3] = {"v", "v", "v"};
  ZvDatumClass info = newBlock();
  // The fields are sum, sumSquares and count per feature. Contrast gives variance 25 - 25 = 0, and
  // squaring the directionality sum 1e300 overflows, so its variance is not finite.
  Info part{{1.0, 5.0, 1e300}, {1.0 - 1e-9, 25.0, 1e300}, {1, 1, 1}};
  ASSERT_EQ(ZvTextureFeatureClass::GlobalInfoToString(part, info), 0);
  Info back;
  ASSERT_EQ(ZvTextureFeatureClass::StringToGlobalInfo(info, back), 0);
  // The round trip through text keeps the tiny negative variance, so the weight code really
  // receives it.
  EXPECT_LT(back.sumSquares[0] / back.count[0] - back.sum[0] * back.sum[0], 0.0);
  const std::vector<double> w = weightsFor(info, v);
  // Negative and non-finite variances end in weight 1, the same as zero variance.
  EXPECT_EQ(w, (std::vector<double>{1.0, 1.0, 1.0}));
  auto q = texture();
  auto c = texture();
  setValues(*q, 100, 200, 300);
  ZvParameterClass p;
  for (const char* n : {"Coarseness", "Contrast", "Directionality"}) p.SetFeatureCodes(n, "v");
  ASSERT_EQ(q->ParameterUpdateFromGlobalInfo(p, info), 0);
  // With those weights the distance to an all-zero record stays non-negative.
  EXPECT_GE(q->Distance(c.get(), &p, 0), 0.0f);
}

TEST(TextureFeatureClass, ComputeFromDataKinds) {
  auto f = texture();
  ZvGenericImageDataClass data;
  // An 8 x 8 all-zero image with an all-zero colour table and every pel inside the mask.
  auto* image = new unsigned char[64]();
  auto* lut = new unsigned char[768]();
  auto* mask = new unsigned char[64];
  std::memset(mask, 1, 64);
  ASSERT_EQ(data.GetImageDataFromMemory(8, 8, image, lut, mask, 0, 1), 0);
  ASSERT_EQ(f->ComputeFeature(&data, nullptr), 0);
  // Values are in hundredths: contrast 1.00, as for any flat image.
  EXPECT_EQ(f->textureFeatures.TamContrast, 100);
  EXPECT_EQ(f->textureFeatures.TamDirectionality, 901);
  EXPECT_EQ(f->textureFeatures.TamCoarseness, 101);
  // Example data carries the stored record.
  auto g = texture();
  setValues(*g, 1, 2, 3);
  // The return code is ignored; the data object's datum now holds g's 16-byte record.
  g->ToByteString(data.GetData());
  // With type example the feature is read from that record instead of being computed from pels, so
  // contrast becomes g's 2.
  data.SetType(example);
  ASSERT_EQ(f->ComputeFeature(&data, nullptr), 0);
  EXPECT_EQ(f->textureFeatures.TamContrast, 2);
  data.SetType(unknown);
  // Neither an unknown data type nor null data gives a feature.
  EXPECT_EQ(f->ComputeFeature(&data, nullptr), -1);
  EXPECT_EQ(f->ComputeFeature(nullptr, nullptr), -1);
}

// ---- In a catalog --------------------------------------------------------------------

std::unique_ptr<ZvGenericImageDataClass> greyImage(const std::vector<unsigned char>& pels, uint32_t w,
                                                   uint32_t h) {
  // Copies the pels into fresh arrays, gives each of the three colour planes the identity table
  // and puts every pel inside the mask. The load's return code is not checked here.
  auto d = std::make_unique<ZvGenericImageDataClass>();
  auto* image = new unsigned char[pels.size()];
  std::memcpy(image, pels.data(), pels.size());
  auto* lut = new unsigned char[768];
  for (int i = 0; i < 768; ++i) lut[i] = static_cast<unsigned char>(i % 256);
  auto* mask = new unsigned char[pels.size()];
  std::memset(mask, 0xFF, pels.size());
  d->GetImageDataFromMemory(w, h, image, lut, mask, 0, 1);
  return d;
}

// A pel is 200 in odd bands of `width` pels counted along x, or along y when horizontal, and 0
// otherwise, on a fixed 128 x 128 grid.
std::vector<unsigned char> stripeImage(int width, bool horizontal) {
  std::vector<unsigned char> p(128 * 128);
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 128; ++x)
      p[static_cast<size_t>(y * 128 + x)] = (((horizontal ? y : x) / width) % 2) ? 200 : 0;
  return p;
}

// Runs the command through the shell and collects all of its standard output. A failed popen gives
// an empty string, which the find checks then report together with the dump.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(TextureCatalog, StripesRankInTheKnownOrder) {
  vexotest::TempDir dir;
  const std::string ds = dir.path() + "/ds";
  ZvDbmConnectClass connection;
  // "w" opens the data store for writing; the catalog, its index and the global information live
  // under ds.
  ASSERT_EQ(connection.Connect(ds.c_str(), "w"), 0);
  ZvCatalogClass catalog(connection);
  ASSERT_EQ(catalog.CreateCatalog("Tex"), 0);
  ASSERT_EQ(catalog.AddFeatureClass("ZvTextureFeatureClass"), 0);
  // Flat grey, 8-wide vertical stripes and 16-wide stripes in both directions; their measures
  // match the TheThreeMeasures table in the texture computation tests.
  const std::vector<std::pair<const char*, std::vector<unsigned char>>> images = {
      {"k1_flat", std::vector<unsigned char>(128 * 128, 128)},
      {"k2_s8v", stripeImage(8, false)},
      {"k3_s16h", stripeImage(16, true)},
      {"k4_s16v", stripeImage(16, false)},
  };
  for (const auto& [key, pels] : images) {
    auto d = greyImage(pels, 128, 128);
    ASSERT_EQ(catalog.AddRecord(key, *d, nullptr, insertRecord, nullptr), 0) << key;
  }

  // The global information as stored: 260 bytes, the blank at byte 76, "%24.16e" fields.
  ZvDatumClass info;
  ASSERT_EQ(catalog.GetGlobalFeatureInfo("ZvTextureFeatureClass", info), 0);
  ASSERT_EQ(info.size, 260u);
  Info part;
  ASSERT_EQ(ZvTextureFeatureClass::StringToGlobalInfo(info, part), 0);
  // Coarseness in hundredths per image is flat 101, 8-wide 149 and both 16-wide 406.
  EXPECT_EQ(part.sum[0], 101.0 + 149 + 406 + 406);
  // Flat contrast is 100, and each 0/200 stripe image gives 10000.
  EXPECT_EQ(part.sum[1], 100.0 + 3 * 10000);
  EXPECT_EQ(part.count[2], 4u);
  // db5.3_dump -p prints the btree records in printable form and writes a zero byte as \00.
  const std::string dump = run("db5.3_dump -p '" + ds + "/FeatIdx.Tex'");
  std::string line =
      "0000000004 0000000000 0000000000 0000000000 0000000000 0000000000 0000000000 "
      "  1.0620000000000000e+03";
  // The global information is stored under the class name with its terminating zero. Its value
  // starts with the record count 4, six zero counters and the first sum 1062 = 101+149+406+406.
  EXPECT_NE(dump.find(" ZvTextureFeatureClass\\00\n " + line), std::string::npos) << dump;
  // The three counts of 4 close the value, followed by its zero byte.
  EXPECT_NE(dump.find("0000000004 0000000004 0000000004\\00\n"), std::string::npos) << dump;

  // The query s16v with weights from the catalog, against every record.
  auto query = greyImage(stripeImage(16, false), 128, 128);
  query->SetIsQuery(True);
  auto q = texture();
  ASSERT_EQ(q->ComputeFeature(query.get(), nullptr), 0);
  // The ranking is checked both with variance weights v and with fixed weights 1.
  for (const char* codes : {"v", "1"}) {
    ZvParameterClass p;
    for (const char* n : {"Coarseness", "Contrast", "Directionality"}) p.SetFeatureCodes(n, codes);
    // The weights come from the catalog's global information read above.
    ASSERT_EQ(q->ParameterUpdateFromGlobalInfo(p, info), 0);
    std::vector<std::pair<float, std::string>> ranked;
    for (const auto& entry : images) {
      auto stored = texture();
      ASSERT_EQ(catalog.GetFeature(entry.first, *stored), 0);
      ranked.emplace_back(q->Distance(stored.get(), &p, 0), entry.first);
    }
    // Pairs sort by distance and then by key, so the two zero distances come out in key order.
    std::sort(ranked.begin(), ranked.end());
    // Both 16-wide images give the query's own values 406, 10000 and 0, so orientation does not
    // separate them.
    EXPECT_EQ(ranked[0], std::make_pair(0.0f, std::string("k3_s16h"))) << codes;
    EXPECT_EQ(ranked[1], std::make_pair(0.0f, std::string("k4_s16v"))) << codes;
    // The 8-wide stripes differ only in coarseness, by 257. The flat image differs by 305, 9900
    // and 901 in the three measures, so with non-negative weights it cannot rank closer.
    EXPECT_EQ(ranked[2].second, "k2_s8v") << codes;
    EXPECT_EQ(ranked[3].second, "k1_flat") << codes;
    EXPECT_GT(ranked[2].first, 0.0f) << codes;
  }

  // Deleting a record takes its values out of the sums.
  ASSERT_EQ(catalog.DeleteRecord("k1_flat", nullptr), 0);
  ASSERT_EQ(catalog.GetGlobalFeatureInfo("ZvTextureFeatureClass", info), 0);
  ASSERT_EQ(ZvTextureFeatureClass::StringToGlobalInfo(info, part), 0);
  // After deleting the flat image the first sum is 149+406+406 = 961 and the count is 3.
  EXPECT_EQ(part.sum[0], 149.0 + 406 + 406);
  EXPECT_EQ(part.count[0], 3u);
}

}  // namespace
