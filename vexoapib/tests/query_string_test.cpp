// The engine query string: the writer and the reader agree on random queries; the edge
// cases; malformed texts are refused without reading outside the text.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kmxvexo.h"
#include "query_test_features.h"
#include "test_dir.h"

namespace {

using vexotest::entriesOf;
using vexotest::QueryCatalog;

// Every class here is registered in catalog cat1 by SetUp. Names containing "SubPart" are the ones
// the writer groups as sub-part features. randomData gives an example key only to names containing
// "Test" that are not sub-parts.
const std::vector<std::string> kClasses = {
    "ZvAlphaTestFeatureClass", "ZvBetaTestFeatureClass", "ZvObjTestSubPartFeatureClass",
    "ZvFiltTestFeatureClass",  "ZvColorFeatureClass",    "ZvColorHistogramSubPartFeatureClass"};

// Reads at most d.size bytes and stops at the first NUL, so a datum that counts its terminator
// gives the text without it. For example, size 4 holding "abc" and a NUL gives "abc". A datum with
// null bytes gives the empty string.
std::string textOf(const ZvDatumClass& d) {
  return d.bytes != nullptr ? std::string(reinterpret_cast<const char*>(d.bytes),
                                          strnlen(reinterpret_cast<const char*>(d.bytes), d.size))
                            : std::string();
}

// Renders a parameter in its command-line form so the written and read parameters can be compared
// as one string rather than field by field.
std::string commandLine(const ZvParameterClass& p) {
  ZvDatumClass d;
  p.ToCommandLineString(d);
  return textOf(d);
}

class QueryString : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before create so that a catalog that failed to open stops the test here instead of
    // failing inside create.
    ASSERT_NE(q.catalog, nullptr);
    ASSERT_EQ(q.create("cat1", kClasses), 0);
  }
  // The text of a query built by the writer: every feature with memory data (text only).
  std::string build(int n, const std::vector<std::string>& classes, ZvKeyDatabaseClass* whole = nullptr,
                    ZvKeyDatabaseClass* part = nullptr, int* rc = nullptr) {
    // The writer receives raw pointers into data, and into the caller's classes through c_str. All
    // three vectors therefore live until ZvBuildQueryString returns.
    std::vector<std::unique_ptr<ZvGenericImageDataClass>> data;
    std::vector<const char*> names;
    std::vector<ZvGenericDataClass*> dataPtrs;
    for (const auto& c : classes) {
      data.push_back(std::make_unique<ZvGenericImageDataClass>());
      // Memory data with only a text description and no pels keeps the built text short and makes
      // its layout predictable for the layout tests.
      data.back()->SetType(memory);
      data.back()->SetTextDescription("query words");
      names.push_back(c.c_str());
      dataPtrs.push_back(data.back().get());
    }
    ZvDatumClass out;
    // No parameter array is passed here, unlike the random round trip. When the writer refuses a
    // query, out yields the empty string, as the registry case expects with result 1.
    const int r = ZvBuildQueryString(n, "cat1", whole, part, static_cast<int32_t>(classes.size()),
                                     names.data(), nullptr, dataPtrs.data(), out);
    if (rc != nullptr) *rc = r;
    return textOf(out);
  }

  // Members are built in declaration order and destroyed in reverse, so the directory exists
  // before the catalog opens in it and outlives the catalog.
  vexotest::TempDir dir;
  QueryCatalog q{dir.path()};
};

// A random image data object of one of the kinds the writer carries.
std::unique_ptr<ZvGenericImageDataClass> randomData(std::mt19937& rng, const std::string& cls, bool subPart) {
  auto d = std::make_unique<ZvGenericImageDataClass>();
  // Kind 0 tries an example, then a sample, and otherwise falls through to pels. Kind 1 is a
  // picker description. Kinds 2 and 3 are pels, and kind 3 adds a text description.
  const int kind = static_cast<int>(rng() % 4);
  // Only whole-image classes named "Test" may be examples, since key ex1 is catalogued for the
  // three whole-image test classes.
  if (kind == 0 && cls.find("Test") != std::string::npos && !subPart) {
    // an example: a key catalogued for this class
    d->SetType(example);
    d->SetCatalog("cat1");
    d->SetKey("ex1");
    return d;
  }
  // Half of the remaining kind-0 draws become sample sx of sampler smp. The test body adds that
  // sample before the rounds start.
  if (kind == 0 && rng() % 2 == 0) {
    // a sample of sampler "smp"
    d->SetType(sample);
    d->SetCatalog("cat1");
    d->SetKey("sx");
    d->SetSampler("smp");
    return d;
  }
  if (kind == 1) {
    // The D value ranges over 3..8 and the rectangle value over 0..255, so picker texts vary
    // between rounds.
    const std::string picker =
        "D" + std::to_string(3 + rng() % 6) + " 5\nR1 1 2 2 " + std::to_string(rng() % 256) + " 7 9\n";
    // The second argument is 1 for sub-part classes, the same flag GetImageDataFromMemory receives
    // below.
    EXPECT_EQ(d->ReadPickerImageDescriptionString(picker.c_str(), subPart ? 1 : 0), 0);
    return d;
  }
  // Width is 1..7 and height is 1..5, so an image has at most 35 pels and the text stays small.
  const uint32_t w = 1 + rng() % 7;
  const uint32_t h = 1 + rng() % 5;
  auto* image = new unsigned char[w * h];
  auto* lut = new unsigned char[768];
  auto* mask = new unsigned char[w * h];
  for (uint32_t i = 0; i < w * h; ++i) {
    image[i] = static_cast<unsigned char>(rng());
    // Whole images get a fully set mask. A sub-part mask is random 0 or 0xFF but always sets its
    // first pel, so it is never empty.
    mask[i] = i == 0 || !subPart ? 0xFF : static_cast<unsigned char>((rng() % 2) * 0xFF);
  }
  // All 768 lut bytes are random, and the round trip compares all 768 of them.
  for (int i = 0; i < 768; ++i) lut[i] = static_cast<unsigned char>(rng());
  d->GetImageDataFromMemory(w, h, image, lut, mask, subPart ? 1 : 0, 1);
  if (kind == 3) d->SetTextDescription("some words, here");
  return d;
}

// Writer and reader agree: count, catalog, candidate lists with their distances at six
// decimals, classes in the writer's order (whole images first), parameters and data.
TEST_F(QueryString, WriterAndReaderAgreeOnRandomQueries) {
  // ex1 is catalogued for the three whole-image test classes, which are exactly the classes
  // randomData may turn into examples.
  ASSERT_EQ(q.add("ex1", "a=0.5 b=0.25 f=0.125",
                  "ZvAlphaTestFeatureClass ZvBetaTestFeatureClass ZvFiltTestFeatureClass "),
            0);
  ASSERT_EQ(q.catalog->CreateSampler("smp", "ZvAlphaTestFeatureClass"), 0);
  {
    ZvGenericImageDataClass sampleData;
    sampleData.SetType(memory);
    sampleData.SetTextDescription("a=0.75");
    ASSERT_EQ(q.catalog->AddSample("sx", "smp", sampleData, nullptr, 0), 0);
  }
  // A fixed seed makes the 60 rounds, and any failing round named by SCOPED_TRACE, reproducible.
  std::mt19937 rng(32);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const int n = static_cast<int>(rng() % 1000);
    std::unique_ptr<ZvKeyMemoryDatabaseClass> whole, part;
    // Each list is left out half the time on its own, so rounds cover no list, either list alone,
    // and both.
    for (auto* list : {&whole, &part}) {
      if (rng() % 2) continue;
      *list = std::make_unique<ZvKeyMemoryDatabaseClass>(*q.connection);
      // Names come from only 100 values, so a list can receive a repeated key. The check compares
      // whatever the written list holds against what the reader holds.
      const int keys = static_cast<int>(rng() % 5);
      for (int k = 0; k < keys; ++k) {
        ZvDatumClass key, value;
        const std::string name = "k" + std::to_string(rng() % 100);
        // The size includes the terminating NUL.
        key.Set(static_cast<uint32_t>(name.size() + 1), name.c_str(), leaveAlone);
        (*list)->SetDistance(value, static_cast<float>(rng() % 1000000) / 1000000.0f);
        (*list)->Insert(key, value);
      }
    }
    // Zero to five features: an empty feature set must also be written and read.
    const int features = static_cast<int>(rng() % 6);
    std::vector<std::string> classes;
    std::vector<std::unique_ptr<ZvParameterClass>> params;
    std::vector<std::unique_ptr<ZvGenericImageDataClass>> data;
    for (int i = 0; i < features; ++i) {
      classes.push_back(kClasses[rng() % kClasses.size()]);
      params.push_back(std::make_unique<ZvParameterClass>());
      // Weights run from 0.00 to 3.99 in steps of 0.01.
      params.back()->SetClassWeight(static_cast<double>(rng() % 400) / 100.0);
      if (rng() % 2) params.back()->SetFeatureCodes("Method", "O");
      // The sub-part flag follows the class name, the same rule the expected order below uses.
      const bool subPart = classes.back().find("SubPart") != std::string::npos;
      data.push_back(randomData(rng, classes.back(), subPart));
    }
    std::vector<const char*> names;
    std::vector<ZvParameterClass*> parmPtrs;
    std::vector<ZvGenericDataClass*> dataPtrs;
    for (int i = 0; i < features; ++i) {
      names.push_back(classes[i].c_str());
      parmPtrs.push_back(params[i].get());
      dataPtrs.push_back(data[i].get());
    }
    ZvDatumClass text;
    ASSERT_EQ(ZvBuildQueryString(n, "cat1", whole.get(), part.get(), features, names.data(), parmPtrs.data(),
                                 dataPtrs.data(), text),
              0);
    // The size counts exactly one NUL, the one at the end, so the text has no embedded NUL.
    ASSERT_EQ(text.size, std::strlen(reinterpret_cast<const char*>(text.bytes)) + 1);
    ZvQueryServerClass reader;
    ASSERT_EQ(reader.Create(reinterpret_cast<const char*>(text.bytes)), 0) << textOf(text);
    EXPECT_EQ(reader.queryResultsRequested, static_cast<uint32_t>(n));
    EXPECT_STREQ(reader.catalogName, "cat1");
    // The whole-image list must come back as the scene restriction list, and the sub-part list as
    // the object restriction list.
    for (auto [written, read] : {std::make_pair(whole.get(), reader.sceneRestrictionList),
                                 std::make_pair(part.get(), reader.objectRestrictionList)}) {
      ASSERT_EQ(written == nullptr, read == nullptr);
      if (written == nullptr) continue;
      auto a = entriesOf(written);
      auto b = entriesOf(read);
      ASSERT_EQ(a.size(), b.size());
      for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].first, b[i].first);
        // Distances are multiples of 1e-6 before float rounding. A value written at six decimals,
        // for example 0.123456789 as 0.123457, differs by about 2.1e-7, within 5e-7.
        EXPECT_NEAR(a[i].second, b[i].second, 5e-7);
      }
    }
    // The writer's order: whole-image features first, then sub-part features.
    std::vector<int> order;
    // Pass 0 takes the whole-image indices and pass 1 the sub-part ones. For example, classes
    // [SubPart, Alpha, Beta] give the order [1, 2, 0].
    for (int pass = 0; pass < 2; ++pass)
      for (int i = 0; i < features; ++i)
        if ((classes[i].find("SubPart") != std::string::npos) == (pass == 1)) order.push_back(i);
    ASSERT_EQ(reader.numberSceneFeatures + reader.numberObjectFeatures, features);
    for (int j = 0; j < features; ++j) {
      const int i = order[j];
      // Positions from numberSceneFeatures onward index the object arrays from zero.
      const bool sub = j >= reader.numberSceneFeatures;
      const int at = sub ? j - reader.numberSceneFeatures : j;
      ZvFeatureClass* f = sub ? reader.objectFeatures[at] : reader.sceneFeatures[at];
      ZvParameterClass* p = sub ? reader.objectParameters[at] : reader.sceneParameters[at];
      auto* d = dynamic_cast<ZvGenericImageDataClass*>(sub ? reader.objectGenericData[at]
                                                           : reader.sceneGenericData[at]);
      ASSERT_NE(d, nullptr);
      EXPECT_STREQ(f->Type(), classes[i].c_str());
      EXPECT_EQ(commandLine(*p), commandLine(*params[i]));
      EXPECT_EQ(d->GetIsQuery(), True);
      const ZvGenericImageDataClass& w = *data[i];
      ASSERT_EQ(d->GetType(), w.GetType());
      // Example and sample data travel as their key only. Image, text, lut and mask are not
      // compared for them.
      if (w.GetType() == example || w.GetType() == sample) {
        EXPECT_STREQ(d->GetKey(), w.GetKey());
        EXPECT_EQ(d->GetData().size, 4u);
        continue;
      }
      // A missing description on either side is compared as the empty string.
      EXPECT_STREQ(d->GetTextDescription() ? d->GetTextDescription() : "",
                   w.GetTextDescription() ? w.GetTextDescription() : "");
      ASSERT_EQ(d->GetXsize(), w.GetXsize());
      ASSERT_EQ(d->GetYsize(), w.GetYsize());
      const size_t px = static_cast<size_t>(w.GetXsize()) * w.GetYsize();
      EXPECT_EQ(0, std::memcmp(d->GetImage(), w.GetImage(), px));
      EXPECT_EQ(0, std::memcmp(d->GetLut(), w.GetLut(), 768));
      EXPECT_EQ(0, std::memcmp(d->GetMask(), w.GetMask(), px));
    }
    // The reader also fills a catalog-side feature slot for every feature it read.
    for (int i = 0; i < reader.numberSceneFeatures; ++i) EXPECT_NE(reader.dbSceneFeatures[i], nullptr);
    for (int i = 0; i < reader.numberObjectFeatures; ++i) EXPECT_NE(reader.dbObjectFeatures[i], nullptr);
  }
}

TEST_F(QueryString, NoFeaturesAndNoListsGiveThreeLines) {
  // The -5 start shows that build actually wrote the result.
  int rc = -5;
  EXPECT_EQ(build(10, {}, nullptr, nullptr, &rc), "query 10 cat1\n{\n}\n");
  EXPECT_EQ(rc, 0);
}

TEST_F(QueryString, WriterLayout) {
  ZvKeyMemoryDatabaseClass whole(*q.connection), part(*q.connection);
  ZvDatumClass key, value;
  key.Set(3, "k1", leaveAlone);
  whole.SetDistance(value, 0.5f);
  whole.Insert(key, value);
  // The part list receives the same key and value datum, so it also holds k1 at 0.5.
  part.Insert(key, value);
  // Sub-part class first on purpose: the layout checked below shows the writer moving whole-image
  // features ahead of it.
  const std::string text =
      build(10, {"ZvObjTestSubPartFeatureClass", "ZvAlphaTestFeatureClass", "ZvBetaTestFeatureClass"}, &whole,
            &part);
  // line 1 .. 8 as the writer lays them out
  std::vector<std::string> lines;
  // Splits on each newline. The text ends in a newline after "}", so nothing follows the last
  // line.
  for (size_t s = 0, e; (e = text.find('\n', s)) != std::string::npos; s = e + 1)
    lines.push_back(text.substr(s, e - s));
  ASSERT_EQ(lines.size(), 8u) << text;
  EXPECT_EQ(lines[0], "query 10 cat1");
  // The second line carries the whole list in "[ < ... > ]", then "& p (" with the part list,
  // closed by ")".
  EXPECT_EQ(lines[1].rfind(" [ <", 0), 0u);
  EXPECT_NE(lines[1].find("> ] & p (  [ <"), std::string::npos);
  EXPECT_EQ(lines[1].substr(lines[1].size() - 5), "> ] )");
  EXPECT_EQ(lines[2], "{");
  // The first whole-image entry starts with two spaces, a later one with "&", and the sub-part
  // group with "p (".
  EXPECT_EQ(lines[3].rfind("  [ ZvAlphaTestFeatureClass < ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4].rfind("& [ ZvBetaTestFeatureClass < ", 0), 0u) << lines[4];
  EXPECT_EQ(lines[5].rfind(" p (  [ ZvObjTestSubPartFeatureClass < ", 0), 0u) << lines[5];
  EXPECT_EQ(lines[5].substr(lines[5].size() - 2), " ]");
  EXPECT_EQ(lines[6], " )");
  EXPECT_EQ(lines[7], "}");
}

TEST_F(QueryString, EdgeCases) {
  {  // no features: reads, and the evaluation fails with -1
    ZvQueryServerClass reader;
    // An empty body is read, but Evaluate then has nothing to compute and gives null with -1.
    EXPECT_EQ(reader.Create("query 5 c\n{\n}\n"), 0);
    EXPECT_EQ(reader.queryResultsRequested, 5u);
    EXPECT_STREQ(reader.catalogName, "c");
    EXPECT_EQ(reader.Evaluate("query 5 c\n{\n}\n"), nullptr);
    EXPECT_EQ(reader.GetReturnCode(), -1);
  }
  {
    ZvQueryServerClass reader;
    // The leading word is matched with its case, so "Query" is refused.
    EXPECT_EQ(reader.Create("Query 5 c\n{\n}\n"), -1);
  }
  {  // candidates k1 0.5, k2 0.25 read back as k2, k1
    ZvKeyMemoryDatabaseClass whole(*q.connection);
    ZvDatumClass key, value;
    key.Set(3, "k1", leaveAlone);
    whole.SetDistance(value, 0.5f);
    whole.Insert(key, value);
    key.Set(3, "k2", leaveAlone);
    whole.SetDistance(value, 0.25f);
    whole.Insert(key, value);
    const std::string text = build(5, {"ZvAlphaTestFeatureClass"}, &whole);
    ZvQueryServerClass reader;
    // The reader orders candidates by ascending distance: k2 at 0.25 comes before k1 at 0.5.
    ASSERT_EQ(reader.Create(text.c_str()), 0) << text;
    const auto e = entriesOf(reader.sceneRestrictionList);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].first, "k2");
    EXPECT_EQ(e[0].second, 0.25f);
    EXPECT_EQ(e[1].first, "k1");
    EXPECT_EQ(e[1].second, 0.5f);
    EXPECT_EQ(reader.objectRestrictionList, nullptr);
  }
  {  // only a sub-part list: " p (  [ " after the catalog name, no "&"
    ZvKeyMemoryDatabaseClass part(*q.connection);
    ZvDatumClass key, value;
    key.Set(3, "s1", leaveAlone);
    part.SetDistance(value, 0.125f);
    part.Insert(key, value);
    const std::string text = build(5, {"ZvObjTestSubPartFeatureClass"}, nullptr, &part);
    EXPECT_EQ(text.rfind("query 5 cat1 p (  [ <", 0), 0u) << text;
    ZvQueryServerClass reader;
    ASSERT_EQ(reader.Create(text.c_str()), 0) << text;
    EXPECT_EQ(reader.sceneRestrictionList, nullptr);
    ASSERT_EQ(entriesOf(reader.objectRestrictionList).size(), 1u);
    EXPECT_EQ(reader.numberObjectFeatures, 1);
  }
  {  // 17 whole-image entries: the first 16 are read, result 0
    const std::vector<std::string> many(17, "ZvAlphaTestFeatureClass");
    // Whole-image entries beyond 16 are dropped without an error.
    const std::string text = build(5, many);
    ZvQueryServerClass reader;
    EXPECT_EQ(reader.Create(text.c_str()), 0);
    EXPECT_EQ(reader.numberSceneFeatures, 16);
  }
  {  // a class outside the registry: the reader -1, the writer 1
    int rc = 0;
    // The writer refuses the whole query over one unknown class. The reader is then shown the same
    // class by editing a good text.
    EXPECT_EQ(build(5, {"ZvAlphaTestFeatureClass", "ZvThumbnailClass"}, nullptr, nullptr, &rc), "");
    EXPECT_EQ(rc, 1);
    std::string text = build(5, {"ZvAlphaTestFeatureClass"});
    text.replace(text.find("ZvAlphaTestFeatureClass"), std::strlen("ZvAlphaTestFeatureClass"),
                 "ZvThumbnailClass");
    ZvQueryServerClass reader;
    EXPECT_EQ(reader.Create(text.c_str()), -1);
  }
  {  // data without pels (a text only) goes through the text and back
    const std::string text = build(5, {"ZvFiltTestFeatureClass"});
    ZvQueryServerClass reader;
    ASSERT_EQ(reader.Create(text.c_str()), 0) << text;
    EXPECT_STREQ(reader.sceneGenericData[0]->GetTextDescription(), "query words");
  }
  {  // a class the catalog does not hold: the catalog's result for its global information
    ZvQueryServerClass reader;
    // ZvColorHistogramFeatureClass is not among the classes cat1 was created with, so reading
    // fails with the catalog's -1.
    EXPECT_EQ(reader.Create(build(5, {"ZvColorHistogramFeatureClass"}).c_str()), -1);
  }
}

// Texts that break the grammar give a non-zero result; every prefix of a good text is read
// without passing its end (the address sanitizer watches), and only complete ones give 0.
TEST_F(QueryString, MalformedTexts) {
  ZvKeyMemoryDatabaseClass whole(*q.connection);
  ZvDatumClass key, value;
  key.Set(3, "k1", leaveAlone);
  whole.SetDistance(value, 0.5f);
  whole.Insert(key, value);
  // The same list serves as both whole-image and sub-part candidates.
  const std::string good =
      build(3, {"ZvAlphaTestFeatureClass", "ZvBetaTestFeatureClass", "ZvObjTestSubPartFeatureClass"}, &whole,
            &whole);
  // A prefix of length n holds the characters before position n. So n equal to end still lacks the
  // final "}", and only n equal to end + 1, the text without its final newline, is complete.
  const size_t end = good.rfind('}');
  // Every length is tried in the first 200 characters and around the closing brace, and every 37th
  // length elsewhere.
  for (size_t n = 0; n < good.size(); n += (n < 200 || n > end - 5 ? 1 : 37)) {
    ZvQueryServerClass reader;
    const std::string prefix = good.substr(0, n);
    const int rc = reader.Create(prefix.c_str());
    if (n <= end) {
      EXPECT_NE(rc, 0) << n;
    } else {
      EXPECT_EQ(rc, 0) << n;
    }
  }
  struct Case {
    const char* what;
    std::string text;
  };
  // 256 characters is refused, while 255 is read in full, as the final check shows.
  const std::string longName(256, 'c');
  const Case cases[] = {
      {"missing }", "query 3 cat1\n{\n"},
      {"form without >", "query 3 cat1\n{\n [ ZvAlphaTestFeatureClass < W=1.0:F=0 "},
      {"data form without >", "query 3 cat1\n{\n [ ZvAlphaTestFeatureClass < W=1.000000:F=0 > < 20 m 0 "},
      {"catalog name of 256 characters", "query 3 " + longName + "\n{\n}\n"},
      {"no count", "query cat1\n{\n}\n"},
      {"no catalog name", "query 3"},
      {"list without ]", "query 3 cat1 [ <        14 > {\n}\n"},
      {"p without (", "query 3 cat1 p [ <        14 > ] ) {\n}\n"},
      {"body without {", "query 3 cat1 }"},
      {"group without )", "query 3 cat1 { p ( [ ZvObjTestSubPartFeatureClass <  > < 9 m 0  > ] }"},
      {"unknown word", "query 3 cat1 { x }"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    // A fresh reader for each case keeps one failed parse from affecting the next.
    ZvQueryServerClass reader;
    EXPECT_NE(reader.Create(c.text.c_str()), 0) << c.what;
  }
  ZvQueryServerClass reader;
  // The longest accepted name must be kept whole, not cut short.
  EXPECT_EQ(reader.Create(("query 3 " + std::string(255, 'c') + "\n{\n}\n").c_str()), 0);
  EXPECT_EQ(std::strlen(reader.catalogName), 255u);
}

}  // namespace
