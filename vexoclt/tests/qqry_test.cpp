// qqry_test.cpp: the parts of the query client library that need no database: query strings
// and weights, reading hit lists within the caller's bounds, the argument checks of the
// searches and of the per-operation functions, and client files that are never uploaded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qqry_int.h"

namespace {

using namespace kmx::qqry;

// Reads only the second output of ZvGetErrorCode, the message number of the last recorded outcome,
// and drops the SQL code, so every check below compares catalogue numbers.
int32_t lastMessageNumber() {
  int32_t sqlcode = 0, number = 0;
  ZvGetErrorCode(&sqlcode, &number);
  return number;
}

// Each listed weight must print as this exact fixed decimal text, and a negative or infinite
// weight gives "?"; the second loop takes values with no short form and needs text with no
// exponent that strtod reads back to the very same double.
TEST(QqryWeights, ShortestFixedTextThatReadsBack) {
  const struct {
    double w;
    const char* text;
  } cases[] = {
      {1.5, "1.5"}, {2, "2"},        {0.1, "0.1"}, {1e-7, "0.0000001"}, {123456789.25, "123456789.25"},
      {-1, "?"},    {1.0 / 0.0, "?"}};
  for (const auto& c : cases) EXPECT_EQ(weightText(c.w), c.text) << c.w;
  // 1e-20 must come out as plain digits with a long run of zeros, and 1.0 / 3 must carry enough
  // digits to read back exactly.
  for (double w : {1.0 / 3, 2.0 / 7, 1e-20, 9007199254740993.0}) {
    const std::string t = weightText(w);
    EXPECT_EQ(t.find_first_of("eE"), std::string::npos) << t;
    EXPECT_EQ(std::strtod(t.c_str(), nullptr), w) << t;
  }
}

TEST(QqryQueryString, TermsByValueTypeInNameOrder) {
  VexoQueryFeature colour("A");
  colour._type = zviSource_AverageColor;
  ZvImageSource src{};
  src.type = zviSource_AverageColor;
  // The components are 16-bit and the text shows 0..255: 65535 gives 255 and 32768 gives 128.
  src.averageColor = {65535, 0, 32768};
  ASSERT_EQ(colour.setSource(&src), 0);
  EXPECT_EQ(colour.queryString(), "A color=<255,0,128>");
  // Setting a weight appends " weight " and the weightText form to the same term.
  colour._weight = 1.5;
  EXPECT_EQ(colour.queryString(), "A color=<255,0,128> weight 1.5");

  VexoQueryFeature hist("histogram");
  src.type = zviSource_HistogramColor;
  // Each listed entry is written as (percentage,r,g,b); the expected text stops at the entry of 0
  // percent, so the fourth entry's 10 percent never appears.
  src.histogramColor[0] = {{65535, 0, 0}, 60};
  src.histogramColor[1] = {{0, 0, 65535}, 30};
  src.histogramColor[2] = {{0, 65535, 0}, 0};
  src.histogramColor[3] = {{0, 65535, 0}, 10};
  ASSERT_EQ(hist.setSource(&src), 0);
  EXPECT_EQ(hist.queryString(), "histogram histogram=<(60,255,0,0),(30,0,0,255)>");

  VexoQueryFeature file("texture");
  src.type = zviSource_ServerFile;
  // A server file becomes file=<server,path> with the path as given.
  std::snprintf(src.clientFile.fileName, sizeof src.clientFile.fileName, "/srv/a.bmp");
  ASSERT_EQ(file.setSource(&src), 0);
  EXPECT_EQ(file.queryString(), "texture file=<server,/srv/a.bmp>");

  VexoQueryFeature unset("draw");
  // A feature with no source gives fixed placeholder text after its name.
  EXPECT_EQ(unset.queryString(), "draw ?#<?}");
  src.type = zviSource_Sample;
  // A sample source is refused with 367, and the feature's text stays the placeholder.
  EXPECT_EQ(unset.setSource(&src), 367);
  EXPECT_EQ(unset.queryString(), "draw ?#<?}");

  VexoQueryFeature handle("B");
  src.type = zviSource_ImageHandle;
  // snprintf cuts the 300-character handle to the field's size; setSource then keeps 250
  // characters and sets the type.
  std::snprintf(src.imageHandle, sizeof src.imageHandle, "h%s", std::string(299, 'x').c_str());
  ASSERT_EQ(handle.setSource(&src), 0);
  EXPECT_EQ(handle._handle.size(), 250u);
  EXPECT_EQ(handle._type, zviSource_ImageHandle);
}

TEST(QqryHits, BothListFormsWithinTheCallersBounds) {
  ZvResult hits[4];
  // The 'U' marks every entry, so an entry no call writes can be told apart.
  for (ZvResult& h : hits) h.imageHandle[0] = 'U';
  // The server's list form ("?" after each handle, a blank after each score) and the string
  // search's ("?" before each handle, a tab before each score) read alike.
  EXPECT_EQ(readHits("a?b?c?", "0.5 1 2 ", 3, hits), 3);
  EXPECT_STREQ(hits[2].imageHandle, "c");
  EXPECT_EQ(hits[1].score, 1.0);
  // Three handles but a limit of 2: readHits returns 2 and leaves the third entry holding "c" from
  // the previous call.
  EXPECT_EQ(readHits("?x?y?z", "\t3\t4\t5", 2, hits), 2);
  EXPECT_STREQ(hits[0].imageHandle, "x");
  EXPECT_STREQ(hits[1].imageHandle, "y");
  EXPECT_EQ(hits[1].score, 4.0);
  EXPECT_EQ(hits[2].imageHandle[0], 'c');  // untouched beyond the limit
  // A 300-character handle is kept as its first 255 characters.
  const std::string longHandle(300, 'h');
  EXPECT_EQ(readHits(longHandle + "?", "1", 1, hits), 1);
  EXPECT_EQ(std::string(hits[0].imageHandle).size(), 255u);
  // No call had a limit above 3, so the fourth entry still holds its mark.
  EXPECT_EQ(hits[3].imageHandle[0], 'U');
}

// Each case differs from a valid search in one argument; rc and message are the expected outcome.
TEST(QqrySearchChecks, RefusedBeforeAnythingIsSent) {
  ZvResult hits[2];
  int32_t n = 0;
  int dummy = 0;
  const struct {
    const char* query;
    const char* table;
    const char* column;
    int32_t requested;
    void* scope;
    int32_t resultType;
    int32_t* returned;
    ZvResult* hits;
    int16_t rc;
    int32_t message;  // -1: the previous message stays
  } cases[] = {
      {nullptr, "T.A", "C", 5, nullptr, 0, &n, hits, -1, 145},
      {"q", nullptr, "C", 5, nullptr, 0, &n, hits, -1, 161},
      {"q", "T.A", nullptr, 5, nullptr, 0, &n, hits, -1, 161},
      {"q", "T.A", "C", 5, &dummy, 0, &n, hits, -1, 153},
      {"q", "T.A", "C", 5, nullptr, 1, &n, hits, -1, 212},
      {"q", "T.A", "C", 5, nullptr, 0, nullptr, hits, -1, 151},
      {"q", "T.A", "C", 5, nullptr, 0, &n, nullptr, -1, 151},
      {"q", "T.A", "C", 131, nullptr, 0, &n, hits, 1, -1},
      {"q", "T.A", "C", 0, nullptr, 0, &n, hits, 1, 162},
  };
  for (const auto& c : cases) {
    // A marker message of 999 before each call shows whether the call records anything: the case
    // of 131 requested hits returns 1 and leaves 999 in place.
    sciClntSetError(999, nullptr);
    const int16_t rc = Old_ZvQueryStringSearch(c.query, c.table, c.column, c.requested, c.scope, c.resultType,
                                               c.returned, c.hits);
    EXPECT_EQ(rc, c.rc) << c.requested;
    EXPECT_EQ(lastMessageNumber(), c.message == -1 ? 999 : c.message) << c.requested;
  }
  // A query handle of 0 is refused with 145, the same message as a null query string.
  EXPECT_EQ(Old_ZvQuerySearch(0, "T.A", "C", 5, nullptr, 0, &n, hits), -1);
  EXPECT_EQ(lastMessageNumber(), 145);
  int32_t code = 0;
  // A null output pointer returns -2 from both getters, as a null buffer does from ZvGetErrorMsg.
  EXPECT_EQ(ZvGetErrorCode(nullptr, &code), -2);
  EXPECT_EQ(ZvGetErrorCode(&code, nullptr), -2);
  EXPECT_EQ(ZvGetErrorMsg(nullptr, 10), -2);
  // Deleting an unknown query returns -1 and leaves the 145 recorded at the previous call.
  EXPECT_EQ(ZvQueryDelete(77), -1);
  EXPECT_EQ(lastMessageNumber(), 145);
}

TEST(QqryPerOperation, ChecksOfTheSetDataAndListFunctions) {
  ZvImageSource src{};
  src.type = zviSource_HistogramColor;
  // Two percentages that add up to 110 are refused with 158.
  src.histogramColor[0].percentage = 60;
  src.histogramColor[1].percentage = 50;
  EXPECT_EQ(Old_ZvQuerySetFeatureData(1, "histogram", &src), -1);
  EXPECT_EQ(lastMessageNumber(), 158);
  // An unknown source type gives 157, and the message quotes the type number in double quotes.
  src.type = 9;
  EXPECT_EQ(Old_ZvQuerySetFeatureData(1, "histogram", &src), -1);
  EXPECT_EQ(lastMessageNumber(), 157);
  char msg[200];
  ZvGetErrorMsg(msg, sizeof msg);
  EXPECT_NE(std::string(msg).find("\"9\""), std::string::npos) << msg;
  EXPECT_EQ(Old_ZvQuerySetFeatureData(1, "histogram", nullptr), -1);
  EXPECT_EQ(lastMessageNumber(), 156);
  EXPECT_EQ(Old_ZvQuerySetFeatureData(1, nullptr, &src), -1);
  EXPECT_EQ(lastMessageNumber(), 154);
  // A server-file source is accepted with no database and returns 0.
  src.type = zviSource_ServerFile;
  EXPECT_EQ(Old_ZvQuerySetFeatureData(1, "texture", &src), 0);
  int32_t count = 0;
  char names[8];
  // A buffer size of 0 returns 1, not -1, with message 155.
  EXPECT_EQ(Old_ZvQueryListFeatures(1, 0, &count, names), 1);
  EXPECT_EQ(lastMessageNumber(), 155);
  EXPECT_EQ(Old_ZvQueryCreate(nullptr), -1);
  EXPECT_EQ(lastMessageNumber(), 151);
  EXPECT_EQ(Old_ZvQueryNameDelete(nullptr), -1);
  EXPECT_EQ(lastMessageNumber(), 214);
}

TEST(QqryUpload, FilesThatAreNeverUploaded) {
  // mkdtemp replaces the six X characters and creates the directory that holds every test file.
  char dir[] = "/tmp/qqrytest.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string empty = std::string(dir) + "/empty.bmp";
  std::FILE* f = std::fopen(empty.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ZvImageSource src{};
  src.type = zviSource_ClientFile;
  char handle[kHandleSize];
  std::snprintf(src.clientFile.fileName, sizeof src.clientFile.fileName, "%s", empty.c_str());
  // An empty file is not uploaded: the call returns 1 rather than -1 and records 160.
  EXPECT_EQ(VexoQueryUploadImage(&src, handle), 1);
  EXPECT_EQ(lastMessageNumber(), 160);
  // A directory is no regular file: 76.
  std::snprintf(src.clientFile.fileName, sizeof src.clientFile.fileName, "%s", dir);
  EXPECT_EQ(VexoQueryUploadImage(&src, handle), -1);
  EXPECT_EQ(lastMessageNumber(), 76);
  // A missing file records a message that names it (not whatever an earlier call left).
  sciClntSetError(999, nullptr);
  std::snprintf(src.clientFile.fileName, sizeof src.clientFile.fileName, "%s/none.bmp", dir);
  EXPECT_EQ(VexoQueryUploadImage(&src, handle), -1);
  EXPECT_EQ(lastMessageNumber(), 494);
  // Deleting a handle this process never uploaded does nothing and succeeds.
  EXPECT_EQ(deleteTempHandle("not-an-upload"), 0);
  ::unlink(empty.c_str());
  ::rmdir(dir);
}

}  // namespace
