// Tests of feature parameters: the command-line and query-string forms, settings, growth.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kmxvexo.h"
#include "test_dir.h"

namespace {

// Takes exactly size bytes, so a terminator counted in size would show as a trailing '\0'.
std::string text(const ZvDatumClass& d) {
  return std::string(reinterpret_cast<const char*>(d.bytes), d.size);
}

TEST(Parameters, NewObjectWritesDefaults) {
  ZvParameterClass p;
  // Room for 16 settings at first.
  EXPECT_EQ(p.maxcount, 16u);
  ZvDatumClass out;
  ASSERT_EQ(p.ToCommandLineString(out), 0);
  EXPECT_EQ(text(out), "W=1.000000:F=0:P");  // the size does not count the terminator
  EXPECT_EQ(out.bytes[out.size], '\0');
}

// Settings follow "P" in the order set, joined by ','; the weight is printed with six decimals.
TEST(Parameters, SettingsWeightAndFlagInBothForms) {
  ZvParameterClass p;
  p.SetFeatureCodes("Method", "2");
  p.SetFeatureCodes("HiLoCut", "0.5");
  p.SetClassWeight(0.25);
  p.SetFilterFlag(1);
  ZvDatumClass line;
  ASSERT_EQ(p.ToCommandLineString(line), 0);
  EXPECT_EQ(text(line), "W=0.250000:F=1:PMethod=2,HiLoCut=0.5");
  ZvDatumClass query;
  ASSERT_EQ(p.ToQueryString(query), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(query.bytes)),
            "< W=0.250000:F=1:PMethod=2,HiLoCut=0.5 >");
  // "< " and " >" add 4 characters and the counted terminator adds 1, so 5.
  EXPECT_EQ(query.size, line.size + 5);  // the query form counts its terminator
}

TEST(Parameters, ReadingAddsAndReplaces) {
  ZvParameterClass p;
  // Sections are joined by ':': W is the class weight, F the flag and P the pairs.
  ASSERT_EQ(p.FromCommandLineString("W=2:F=0:PA=1,B=x"), 0);
  EXPECT_DOUBLE_EQ(p.GetClassWeight(), 2.0);
  EXPECT_EQ(p.GetFilterFlag(), False);
  ASSERT_EQ(p.GetCount(), 2u);
  EXPECT_STREQ(p.GetFeatureCodeNames()[0], "A");
  EXPECT_STREQ(p.GetFeatureCodes()[0], "1");
  EXPECT_STREQ(p.GetFeatureCodeNames()[1], "B");
  EXPECT_STREQ(p.GetFeatureCodes("B"), "x");
  // Reading again replaces A and keeps B; names match with case, so "a" is not found.
  ASSERT_EQ(p.FromCommandLineString("PA=3"), 0);
  EXPECT_EQ(p.GetCount(), 2u);
  EXPECT_STREQ(p.GetFeatureCodes("A"), "3");
  EXPECT_STREQ(p.GetFeatureCodes("B"), "x");
  EXPECT_EQ(p.GetFeatureCodes("a"), nullptr);
}

// An unknown section or a pair without "=" returns 1; what was read before it stays, and nothing
// after it is applied, so in "PA=1,B:W=2" A is kept and the weight stays 1.
TEST(Parameters, RefusedSectionsKeepWhatCameBefore) {
  struct Case {
    const char* text;
    int rc;
    double weight;
    uint32_t count;
  } cases[] = {
      {"Q=1", 1, 1.0, 0},        {"W=3:Q=1", 1, 3.0, 0},
      {"PA", 1, 1.0, 0},          // a pair without "=" is refused
      {"PA=1,B:W=2", 1, 1.0, 1},  // pairs before it stay
      {"", 0, 1.0, 0},           {"W=0.5:F=1:P", 0, 0.5, 0},
  };
  for (const auto& c : cases) {
    ZvParameterClass p;
    EXPECT_EQ(p.FromCommandLineString(c.text), c.rc) << c.text;
    EXPECT_DOUBLE_EQ(p.GetClassWeight(), c.weight) << c.text;
    EXPECT_EQ(p.GetCount(), c.count) << c.text;
  }
}

// The 17th name doubles the room from 16 to 32; the name array holds a null after the last name.
TEST(Parameters, SeventeenthNameGrowsTheArrays) {
  ZvParameterClass p;
  for (int i = 0; i < 17; ++i)
    p.SetFeatureCodes(("n" + std::to_string(i)).c_str(), std::to_string(i).c_str());
  EXPECT_EQ(p.maxcount, 32u);
  ASSERT_EQ(p.GetCount(), 17u);
  for (int i = 0; i < 17; ++i)
    EXPECT_STREQ(p.GetFeatureCodes(("n" + std::to_string(i)).c_str()), std::to_string(i).c_str());
  EXPECT_EQ(p.GetFeatureCodeNames()[17], nullptr);
}

TEST(Parameters, WeightsAndAssignment) {
  ZvParameterClass p;
  p.SetFeatureCodes("A", "1");
  // A new setting's weight starts at 0.
  p.SetWeights("B", 0.5);  // not held: nothing changes
  EXPECT_EQ(p.GetCount(), 1u);
  EXPECT_DOUBLE_EQ(p.GetWeights()[0], 0.0);
  p.SetWeights("A", 0.75);
  p.SetClassWeight(4);
  ZvParameterClass target;
  target.SetFeatureCodes("Z", "kept");
  // Assignment merges: target keeps Z at index 0, gains A at index 1 with its weight, and takes
  // the class weight.
  target = p;
  EXPECT_DOUBLE_EQ(target.GetClassWeight(), 4.0);
  EXPECT_STREQ(target.GetFeatureCodes("Z"), "kept");
  EXPECT_STREQ(target.GetFeatureCodes("A"), "1");
  EXPECT_DOUBLE_EQ(target.GetWeights()[1], 0.75);
}

TEST(Parameters, QueryStringReadersAndFile) {
  ZvParameterClass p;
  EXPECT_EQ(p.FromQueryString("< W=2:PA=1 >"), 0);
  EXPECT_DOUBLE_EQ(p.GetClassWeight(), 2.0);
  // Text without brackets counts as an empty form: it returns 0 and changes nothing.
  EXPECT_EQ(p.FromQueryString("no brackets"), 0);  // an empty form changes nothing
  ZvDatumClass d;
  const char form[] = "< Q=1 >";
  d.Set(sizeof form, form, leaveAlone);
  // The datum reader returns 1 for an unknown section, as the command-line reader does.
  EXPECT_EQ(p.FromQueryString(d), 1);
  vexotest::TempDir dir;
  // A file that cannot be opened gives -1.
  EXPECT_EQ(p.FromQueryStringInFile((dir.path() + "/missing").c_str()), -1);
  const std::string file = dir.path() + "/parms";
  std::ofstream(file) << "< F=1:PB=y >\n";
  EXPECT_EQ(p.FromQueryStringInFile(file.c_str()), 0);
  EXPECT_EQ(p.GetFilterFlag(), True);
  EXPECT_STREQ(p.GetFeatureCodes("B"), "y");
  std::ofstream(file) << "< Q=1 >\n";
  EXPECT_EQ(p.FromQueryStringInFile(file.c_str()), 0);  // whatever the reading gave
}

// Property: writing and reading back keeps weight (six decimals), flag and settings in order.
TEST(Parameters, RoundTripOfGeneratedValues) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> weight(-1000.0, 1000.0);
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
  auto word = [&](size_t n) {
    std::string w;
    for (size_t i = 0; i < n; ++i) w += letters[rng() % letters.size()];
    return w;
  };
  for (int round = 0; round < 200; ++round) {
    ZvParameterClass p;
    p.SetClassWeight(weight(rng));
    p.SetFilterFlag(static_cast<int>(rng() % 2));
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i)
      p.SetFeatureCodes((word(1 + rng() % 8) + std::to_string(i)).c_str(), word(rng() % 9).c_str());
    ZvDatumClass form;
    ASSERT_EQ(p.ToQueryString(form), 0);
    ZvParameterClass q;
    ASSERT_EQ(q.FromQueryString(form), 0) << form.bytes;
    char expected[64];
    // The expected weight is the six-decimal text read back, as that is what the form carries.
    std::snprintf(expected, sizeof expected, "%f", p.GetClassWeight());
    EXPECT_DOUBLE_EQ(q.GetClassWeight(), std::stod(expected));
    EXPECT_EQ(q.GetFilterFlag(), p.GetFilterFlag());
    ASSERT_EQ(q.GetCount(), p.GetCount());
    for (uint32_t i = 0; i < p.GetCount(); ++i) {
      EXPECT_STREQ(q.GetFeatureCodeNames()[i], p.GetFeatureCodeNames()[i]);
      EXPECT_STREQ(q.GetFeatureCodes()[i], p.GetFeatureCodes()[i]);
    }
  }
}

}  // namespace
