// qqry_test.cpp: the catalog administration API (kmxzvapi) and the query client API (kmxqqry)
// in this process, on its own connection, against a throw-away instance: the request server
// serves the database, the database server loads the catalog and query procedures. The
// fixture imports five 40x40 bar images into BARS.PICS (red in 100, 75, 50, 25 and 0 percent
// of the columns, blue in the rest, IDs 1 to 5), so the order against pure red is 1 to 5 by
// construction; hits are mapped to IDs by their handles. The catalog is made by the API's
// own first test. Effects are checked with SQL on a connection of the fixture.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image_db_fixture.h"
#include "kmximage.h"
#include "kmxqqry.h"
#include "kmxsrv_process.h"
#include "kmxzvapi.h"
#include "ordinary_user.h"
#include "rql_fixture.h"
#include "rqlapp.h"
#include "test_account.h"

extern "C" int qqryAppColourSearch(const char* table, const char* column, unsigned short red,
                                   unsigned short green, unsigned short blue, int n, ZvResult* hits,
                                   int* returned);
extern "C" int qqryAppCallNamed(int length, int32_t* sqlcode);
extern "C" int qqryAppCallNineParameters(int32_t* sqlcode);

namespace kmx::rql::test {
namespace {

using media::rows;
using media::value;

const std::string kTop = mediaTop("kmxqqry");
[[maybe_unused]] const bool kSettingsSet = setImageSettings(kTop, QQRY_KMXPATH);

const std::vector<std::string> kRedFirst = {"1", "2", "3", "4", "5"};
const std::vector<std::string> kBlueFirst = {"5", "4", "3", "2", "1"};

std::map<std::string, std::string>& idByHandle() {
  static std::map<std::string, std::string> m;
  return m;
}
std::string& handleOf(int id) {
  static std::string h[6];
  return h[id];
}

// The ID of a hit: its handle's first 33 characters name one image.
std::string idOf(const ZvResult& hit) {
  const auto it = idByHandle().find(std::string(hit.imageHandle).substr(0, 33));
  return it == idByHandle().end() ? "?" + std::string(hit.imageHandle) : it->second;
}

struct Hits {
  int16_t rc = 0;
  int32_t n = 0;
  std::vector<std::string> ids;
  std::vector<double> scores;
};

Hits collect(int16_t rc, int32_t n, const ZvResult* hits) {
  Hits h;
  h.rc = rc;
  h.n = n;
  for (int i = 0; rc == 0 && i < n; ++i) {
    h.ids.push_back(idOf(hits[i]));
    h.scores.push_back(hits[i].score);
  }
  return h;
}

Hits search(ZvQueryHandle q, int requested = 5) {
  ZvResult hits[zviMaxQueryReturns];
  int32_t n = 0;
  const int16_t rc = ZvQuerySearch(q, "BARS.PICS", "PIC", requested, nullptr, 0, &n, hits);
  return collect(rc, n, hits);
}

Hits stringSearch(const std::string& query, int requested = 5) {
  ZvResult hits[zviMaxQueryReturns];
  int32_t n = 0;
  const int16_t rc = ZvQueryStringSearch(query.c_str(), "BARS.PICS", "PIC", requested, nullptr, 0, &n, hits);
  return collect(rc, n, hits);
}

std::pair<int32_t, std::string> lastQueryError() {
  int32_t sqlcode = 0, number = 0;
  ZvGetErrorCode(&sqlcode, &number);
  char msg[2049] = {};
  ZvGetErrorMsg(msg, sizeof msg);
  return {number != 0 ? number : sqlcode, msg};
}

std::pair<int32_t, std::string> lastImageError() {
  int32_t code = 0;
  char text[KMX_MEDIA_ERROR_SIZE] = {};
  DBiGetError(&code, text);
  return {code, text};
}

ZvImageSource colour(uint16_t r, uint16_t g, uint16_t b) {
  ZvImageSource s{};
  s.type = zviSource_AverageColor;
  s.averageColor = {r, g, b};
  return s;
}

ZvImageSource clientFile(const std::string& path) {
  ZvImageSource s{};
  s.type = zviSource_ClientFile;
  std::snprintf(s.clientFile.format, sizeof s.clientFile.format, "BMP");
  std::snprintf(s.clientFile.fileName, sizeof s.clientFile.fileName, "%s", path.c_str());
  return s;
}

// A query of one feature with one value.
ZvQueryHandle query(const char* feature, const ZvImageSource& value) {
  ZvQueryHandle q = 0;
  EXPECT_EQ(ZvQueryCreate(&q), 0) << lastQueryError().second;
  EXPECT_EQ(ZvQueryAddFeature(q, feature), 0) << lastQueryError().second;
  ZvImageSource v = value;
  EXPECT_EQ(ZvQuerySetFeatureData(q, feature, &v), 0) << lastQueryError().second;
  return q;
}

// Each feature is removed by any name its class is added under: the name it was added with, the
// class name, another alias, another case; nothing is left in the query afterwards.
void removesByEveryAlias() {
  const struct {
    const char* add;
    const char* remove;
  } cases[] = {{"averagecolor", "averagecolor"},
               {"averagecolor", "ZvColorFeatureClass"},
               {"ZvColorFeatureClass", "averagecolor"},
               {"average", "AVERAGECOLOR"},
               {"histogram", "histogram"},
               {"histogram", "ZvColorHistogramFeatureClass"},
               {"texture", "ZvTextureFeatureClass"},
               {"draw", "draw"},
               {"ZvDrawFeatureClass", "positional"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.add) + " / " + k.remove);
    ZvQueryHandle q = 0;
    ASSERT_EQ(ZvQueryCreate(&q), 0);
    ASSERT_EQ(ZvQueryAddFeature(q, k.add), 0) << lastQueryError().second;
    EXPECT_EQ(ZvQueryRemoveFeature(q, k.remove), 0) << lastQueryError().second;
    int32_t count = -1;
    EXPECT_EQ(ZvQueryGetFeatureCount(q, &count), 0) << lastQueryError().second;
    EXPECT_EQ(count, 0);
    EXPECT_EQ(ZvQueryDelete(q), 0);
  }
}

class Qqry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = ThrowAwayInstance::shared().database();
    // Packages bound on demand from $KMXPATH/bin: the administration's, the image control's
    // and the upload's.
    std::string handles[6];
    setUpBarsDatabase(kTop, db_, BUILT_LIB_DIR, KMXSRV_PATH, "kmxqqrysrv", BIND_FILE_DIR,
                      {"kmxbadm3.bnd", "kmxbenb3.bnd", "kmxicnt3.bnd", "kmxqimg3.bnd"}, &server_, handles);
    if (HasFatalFailure()) return;
    for (int id = 1; id <= 5; ++id) {
      handleOf(id) = handles[id];
      idByHandle()[handleOf(id).substr(0, 33)] = std::to_string(id);
    }
    sqlca ca;
    ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0);
  }
  static void TearDownTestSuite() {
    sqlca ca;
    rqlaConnectReset(&ca);
    delete server_;
    server_ = nullptr;
    removeMediaSetup(kTop);
  }

  static std::string scalar(const std::string& sql) {
    Connection c;
    return c.scalar(sql);
  }
  // Ends the application's unit of work, as an application does between its steps.
  static void commit() {
    sqlca ca;
    rqlaCommit(&ca);
  }

  static std::string db_;
  static KmxsrvProcess* server_;
};

std::string Qqry::db_;
KmxsrvProcess* Qqry::server_ = nullptr;

// Runs first: every later test searches the catalog made here.
TEST_F(Qqry, A_CatalogAdministration) {
  ASSERT_EQ(ZvCreateCatalog("BARS.PICS", "PIC", 0, nullptr), 0)
      << lastImageError().first << " " << lastImageError().second;
  commit();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOMETA WHERE ZVTABLE = 'BARS.PICS'"), "1");
  int16_t status = 0;
  EXPECT_EQ(DBiIsColumnEnabled("TAVOSYS.VEXOTEMP", "SAMPLE", &status), 0);
  EXPECT_EQ(status, 1);
  // A success leaves code 0 and an empty text.
  EXPECT_EQ(lastImageError(), std::make_pair(0, std::string()));

  EXPECT_EQ(ZvCreateCatalog("BARS.PICS", "PIC", 0, nullptr), -1);
  EXPECT_EQ(lastImageError().first, 176) << lastImageError().second;
  commit();
  // A column not enabled: 204 with its name, nothing called.
  EXPECT_EQ(ZvCreateCatalog("BARS.PICS", "ID", 0, nullptr), -1);
  EXPECT_EQ(lastImageError().first, 204);
  EXPECT_NE(lastImageError().second.find("ID"), std::string::npos) << lastImageError().second;
  // Names the procedure would receive cut are refused.
  EXPECT_EQ(ZvCreateCatalog(("BARS." + std::string(25, 'P')).c_str(), "PIC", 0, nullptr), -10220);
  EXPECT_NE(lastImageError().second.find("KMX0495E"), std::string::npos) << lastImageError().second;
  EXPECT_EQ(ZvOpenCatalog("BARS.PICS", std::string(25, 'C').c_str(), 2, nullptr), -10220);
  commit();

  ZvCatalogHandle h = 0;
  ASSERT_EQ(ZvOpenCatalog("BARS.PICS", "PIC", 2, &h), 0) << lastImageError().second;
  EXPECT_GT(h, 0);
  EXPECT_EQ(ZvAddFeature(h, "averagecolor"), 0) << lastImageError().second;
  EXPECT_EQ(ZvAddFeature(h, "histogram"), 0) << lastImageError().second;
  EXPECT_EQ(ZvAddFeature(h, "colour"), -1);
  EXPECT_EQ(lastImageError().first, 202);
  ASSERT_EQ(ZvCatalogColumn(h), 0) << lastImageError().second;
  commit();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOADD"), "0");

  char names[500];
  int32_t count = 0;
  ASSERT_EQ(ZvListFeatures(h, sizeof names, &count, names), 0) << lastImageError().second;
  EXPECT_EQ(count, 2);
  const std::string list = names;
  EXPECT_NE(list.find("ZvColorFeatureClass"), std::string::npos) << list;
  EXPECT_NE(list.find("ZvColorHistogramFeatureClass"), std::string::npos) << list;
  char ten[12];
  std::memset(ten, '#', sizeof ten);
  ASSERT_EQ(ZvListFeatures(h, 10, &count, ten), 0);
  EXPECT_EQ(std::string(ten, 10), list.substr(0, 10));
  EXPECT_EQ(ten[10], '#');

  ZvCatalogInfo info;
  std::memset(&info, 'x', sizeof info);
  ASSERT_EQ(ZvGetCatalogInfo(h, &info), 0) << lastImageError().second;
  EXPECT_STREQ(info.tableName, "BARS.PICS");
  EXPECT_STREQ(info.columnName, "PIC");
  EXPECT_EQ(info.featureCount, 2);
  EXPECT_EQ(info.autoCatalog, 0);

  EXPECT_EQ(ZvUncatalogImage(h, handleOf(5).c_str()), 0) << lastImageError().second;
  EXPECT_EQ(ZvCatalogImage(h, handleOf(5).c_str()), 0) << lastImageError().second;
  EXPECT_EQ(ZvReCatalogColumn(h), 0) << lastImageError().second;
  // Re-cataloguing the whole column catalogues an image the catalog does not hold too: once it
  // ran, the image can be uncatalogued again.
  EXPECT_EQ(ZvUncatalogImage(h, handleOf(5).c_str()), 0) << lastImageError().second;
  EXPECT_EQ(ZvReCatalogColumn(h), 0) << lastImageError().second;
  EXPECT_EQ(ZvUncatalogImage(h, handleOf(5).c_str()), 0) << lastImageError().second;
  EXPECT_EQ(ZvCatalogImage(h, handleOf(5).c_str()), 0) << lastImageError().second;
  EXPECT_EQ(ZvDebug(), 0);
  EXPECT_EQ(ZvGrantForExtender("GRANT", "SELECT", "ALL", "BARS.PICS", "PUBLIC"), -1);
  EXPECT_NE(lastImageError().second.find("KMX0390E"), std::string::npos) << lastImageError().second;
  EXPECT_EQ(ZvCloseCatalog(h), 0) << lastImageError().second;
  commit();
}

TEST_F(Qqry, CompatibilityPathRanksByConstruction) {
  ZvQueryHandle q = query("averagecolor", colour(65535, 0, 0));
  Hits red = search(q);
  ASSERT_EQ(red.rc, 0) << lastQueryError().second;
  EXPECT_EQ(red.ids, kRedFirst);
  EXPECT_TRUE(std::is_sorted(red.scores.begin(), red.scores.end()));
  Hits two = search(q, 2);
  EXPECT_EQ(two.ids, std::vector<std::string>({"1", "2"}));
  // The weight reaches the server's query: the engine scores the mean over the features of
  // weight x distance. A query of one feature is ranked by its distance alone, so weight 2 on
  // the only feature keeps both the order and the scores; weights 3 and 1 on two features give
  // each image (3 x its colour distance + its histogram distance) / 2.
  ASSERT_EQ(ZvQuerySetFeatureWeight(q, "averagecolor", 2), 0) << lastQueryError().second;
  Hits weighted = search(q);
  EXPECT_EQ(weighted.ids, kRedFirst);
  EXPECT_EQ(weighted.scores, red.scores);
  ZvImageSource blue{};
  blue.type = zviSource_HistogramColor;
  blue.histogramColor[0] = {{0, 0, 65535}, 100};
  ZvQueryHandle hq = query("histogram", blue);
  Hits byHistogram = search(hq);
  ASSERT_EQ(byHistogram.ids, kBlueFirst) << lastQueryError().second;
  ASSERT_EQ(ZvQueryAddFeature(q, "histogram"), 0) << lastQueryError().second;
  ASSERT_EQ(ZvQuerySetFeatureData(q, "histogram", &blue), 0) << lastQueryError().second;
  ASSERT_EQ(ZvQuerySetFeatureWeight(q, "averagecolor", 3), 0) << lastQueryError().second;
  Hits both = search(q);
  ASSERT_EQ(both.ids.size(), 5u) << lastQueryError().second;
  std::map<std::string, double> colourScore, histogramScore;
  for (size_t i = 0; i < 5; ++i) {
    colourScore[red.ids[i]] = red.scores[i];
    histogramScore[byHistogram.ids[i]] = byHistogram.scores[i];
  }
  for (size_t i = 0; i < 5; ++i) {
    const double expected = (3 * colourScore[both.ids[i]] + histogramScore[both.ids[i]]) / 2;
    EXPECT_NEAR(both.scores[i], expected, 1e-4) << both.ids[i];
  }
  EXPECT_EQ(ZvQueryDelete(hq), 0);
  EXPECT_EQ(ZvQueryDelete(q), 0) << lastQueryError().second;

  ZvImageSource hist{};
  hist.type = zviSource_HistogramColor;
  hist.histogramColor[0] = {{65535, 0, 0}, 100};
  q = query("histogram", hist);
  EXPECT_EQ(search(q).ids, kRedFirst);
  EXPECT_EQ(ZvQueryDelete(q), 0);

  // An image of the table as example: itself first, the far ends last.
  ZvImageSource byHandle{};
  byHandle.type = zviSource_ImageHandle;
  std::snprintf(byHandle.imageHandle, sizeof byHandle.imageHandle, "%s", handleOf(3).c_str());
  q = query("averagecolor", byHandle);
  Hits three = search(q);
  ASSERT_EQ(three.ids.size(), 5u) << lastQueryError().second;
  EXPECT_EQ(three.ids[0], "3");
  EXPECT_EQ(std::vector<std::string>(three.ids.begin() + 3, three.ids.end()).size(), 2u);
  EXPECT_NE(std::find(three.ids.begin() + 3, three.ids.end(), "1"), three.ids.end());
  EXPECT_NE(std::find(three.ids.begin() + 3, three.ids.end(), "5"), three.ids.end());
  EXPECT_EQ(ZvQueryDelete(q), 0);

  EXPECT_EQ(stringSearch("averagecolor color=<0,0,255>").ids, kBlueFirst);

  // The application written in C.
  ZvResult hits[5];
  int n = 0;
  EXPECT_EQ(qqryAppColourSearch("BARS.PICS", "PIC", 0, 0, 65535, 5, hits, &n), 0) << lastQueryError().second;
  EXPECT_EQ(collect(0, n, hits).ids, kBlueFirst);
  commit();
}

// A handle without its trailing blanks (as rql sql prints the value) is the same image through
// the client APIs: as a query's example it ranks and scores the images as the whole handle does,
// and the image uncatalogued and catalogued again by it is found by searches under its whole
// handle.
TEST_F(Qqry, HandleWithoutItsTrailingBlanksIsTheSameImage) {
  const std::string whole = handleOf(3);
  ASSERT_EQ(whole.size(), 198u);
  const std::string cut = whole.substr(0, whole.find_last_not_of(' ') + 1);
  ASSERT_LT(cut.size(), whole.size()) << "the handle ends in no blank";
  std::vector<Hits> found;
  for (const std::string& h : {whole, cut}) {
    ZvImageSource example{};
    example.type = zviSource_ImageHandle;
    std::snprintf(example.imageHandle, sizeof example.imageHandle, "%s", h.c_str());
    ZvQueryHandle q = query("averagecolor", example);
    found.push_back(search(q));
    EXPECT_EQ(ZvQueryDelete(q), 0);
  }
  ASSERT_EQ(found[0].ids.size(), 5u) << lastQueryError().second;
  EXPECT_EQ(found[0].ids[0], "3");
  EXPECT_EQ(found[1].ids, found[0].ids) << lastQueryError().second;
  EXPECT_EQ(found[1].scores, found[0].scores);

  ZvCatalogHandle h = 0;
  ASSERT_EQ(ZvOpenCatalog("BARS.PICS", "PIC", 2, &h), 0) << lastImageError().second;
  EXPECT_EQ(ZvUncatalogImage(h, cut.c_str()), 0) << lastImageError().first << " " << lastImageError().second;
  commit();
  EXPECT_EQ(stringSearch("averagecolor color=<255,0,0>").ids, std::vector<std::string>({"1", "2", "4", "5"}));
  EXPECT_EQ(ZvCatalogImage(h, cut.c_str()), 0) << lastImageError().first << " " << lastImageError().second;
  EXPECT_EQ(ZvCloseCatalog(h), 0) << lastImageError().second;
  commit();
  ZvResult hits[zviMaxQueryReturns];
  int32_t n = 0;
  ASSERT_EQ(ZvQueryStringSearch("averagecolor color=<255,0,0>", "BARS.PICS", "PIC", 5, nullptr, 0, &n, hits),
            0)
      << lastQueryError().second;
  EXPECT_EQ(collect(0, n, hits).ids, kRedFirst);
  for (int i = 0; i < n; ++i) EXPECT_EQ(std::string(hits[i].imageHandle), handleOf(i + 1)) << i;
  commit();
}

TEST_F(Qqry, ClientFileExampleIsUploadedOnceAndRemoved) {
  ZvQueryHandle q = query("averagecolor", clientFile(kTop + "/import/bar5.bmp"));
  commit();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOTEMP"), "1");
  Hits h = search(q);
  ASSERT_EQ(h.rc, 0) << lastQueryError().second;
  ASSERT_FALSE(h.ids.empty());
  EXPECT_EQ(h.ids[0], "5");
  // A second value removes the first upload.
  ZvImageSource again = clientFile(kTop + "/import/bar1.bmp");
  ASSERT_EQ(ZvQuerySetFeatureData(q, "averagecolor", &again), 0) << lastQueryError().second;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOTEMP"), "1");
  EXPECT_EQ(search(q).ids, kRedFirst);
  EXPECT_EQ(ZvQueryDelete(q), 0) << lastQueryError().second;
  commit();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOTEMP"), "0");

  // A buffer is uploaded as a file is.
  std::ifstream in(kTop + "/import/bar5.bmp", std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ZvImageSource buffer{};
  buffer.type = zviSource_Buffer;
  std::snprintf(buffer.buffer.format, sizeof buffer.buffer.format, "BMP");
  buffer.buffer.length = static_cast<int32_t>(bytes.size());
  buffer.buffer.image = bytes.data();
  q = query("averagecolor", buffer);
  h = search(q);
  ASSERT_FALSE(h.ids.empty()) << lastQueryError().second;
  EXPECT_EQ(h.ids[0], "5");
  EXPECT_EQ(ZvQueryDelete(q), 0);
  commit();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOTEMP"), "0");
}

// A catalog procedure called through SQL as an application calls it (package KMXCALL3): text
// and integer inputs, an integer output where asked, then the message and the code (decimal
// text). The CALL's unit of work is committed.
struct SqlCatalogCall {
  std::string code, message;
  int32_t output = 0;
};
struct CallArg {
  std::string text;
  int32_t integer = 0;
  enum { kText, kInteger, kIntegerOut } kind = kText;
};
CallArg integerIn(int32_t n) { return {"", n, CallArg::kInteger}; }
CallArg integerOut() { return {"", 0, CallArg::kIntegerOut}; }

SqlCatalogCall catalogCall(const char* entry, const std::vector<CallArg>& args) {
  using kmx::nbase::test::ProcArea;
  std::vector<ProcArea::Var> vars;
  for (const CallArg& a : args)
    vars.push_back(a.kind == CallArg::kText ? ProcArea::str(129, a.text) : ProcArea::integer());
  vars.push_back(ProcArea::str(1025));
  vars.push_back(ProcArea::str(16));
  ProcArea area(vars);
  size_t out = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    area.setInd(i, args[i].kind == CallArg::kIntegerOut ? -1 : 0);
    if (args[i].kind == CallArg::kInteger) area.setInteger(i, args[i].integer);
    if (args[i].kind == CallArg::kIntegerOut) out = i;
  }
  area.setInd(args.size(), -1);
  area.setInd(args.size() + 1, -1);
  sqlca ca{};
  const std::string name = std::string("KMXQRPC.DLL!") + entry;
  const int sqlcode = rqlaCall("KMXCALL3", name.c_str(), area.da(), &ca);
  SqlCatalogCall r;
  r.code = sqlcode != 0 ? "SQLCODE " + std::to_string(sqlcode) : area.text(args.size() + 1);
  r.message = area.text(args.size());
  if (out != 0) r.output = area.integerAt(out);
  sqlca end;
  rqlaCommit(&end);
  return r;
}

// A database whose catalogs were all made through SQL: its upload table was never enabled by the
// catalog administration API. Here that table is disabled first, as in a fresh database: an
// example upload then fails with a message that names the column, nothing uploaded; the
// catalog made by the SQL procedure enables it, and examples from a client file and from a
// buffer each rank their own image first at distance 0.
TEST_F(Qqry, CatalogMadeThroughSqlTakesExamplesFromFilesAndBuffers) {
  int16_t status = 0;
  // Whatever happens here, the later tests find the upload table enabled.
  struct EnableAgain {
    ~EnableAgain() {
      int16_t s = 0;
      if (DBiIsColumnEnabled("TAVOSYS.VEXOTEMP", "SAMPLE", &s) == 0 && s == 1) return;
      DBiEnableTable(nullptr, "TAVOSYS.VEXOTEMP");
      DBiEnableColumn("TAVOSYS.VEXOTEMP", "SAMPLE");
      commit();
    }
  } enableAgain;
  ASSERT_EQ(DBiDisableTable("TAVOSYS.VEXOTEMP"), 0) << lastImageError().second;
  commit();
  ASSERT_EQ(DBiIsColumnEnabled("TAVOSYS.VEXOTEMP", "SAMPLE", &status), 0);
  ASSERT_NE(status, 1);
  {
    ZvQueryHandle q = 0;
    ASSERT_EQ(ZvQueryCreate(&q), 0);
    ASSERT_EQ(ZvQueryAddFeature(q, "averagecolor"), 0) << lastQueryError().second;
    ZvImageSource example = clientFile(kTop + "/import/bar2.bmp");
    EXPECT_EQ(ZvQuerySetFeatureData(q, "averagecolor", &example), -1);
    EXPECT_EQ(lastQueryError().first, 204) << lastQueryError().second;
    EXPECT_NE(lastQueryError().second.find("TAVOSYS.VEXOTEMP.SAMPLE"), std::string::npos)
        << lastQueryError().second;
    EXPECT_EQ(ZvQueryDelete(q), 0);
    commit();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOTEMP"), "0");
  }

  Connection c;
  c.execOk("DELETE FROM BARS.CATS");
  for (int id = 1; id <= 5; ++id) importBar(db_, "BARS.CATS", id);
  std::map<std::string, std::string> catsId;
  for (auto& r : rows(c, "SELECT ID, CAST(PIC AS VARCHAR(250)) FROM BARS.CATS"))
    catsId[r[1].substr(0, 33)] = r[0];
  const SqlCatalogCall created = catalogCall("zVCREATECATALOG", {{"BARS.CATS"}, {"PIC"}, integerIn(0)});
  ASSERT_EQ(created.code, "0") << created.message;
  struct DropCatalog {
    ~DropCatalog() { catalogCall("zVDELETECATALOG", {{"BARS.CATS"}, {"PIC"}}); }
  } dropCatalog;
  status = 0;
  EXPECT_EQ(DBiIsColumnEnabled("TAVOSYS.VEXOTEMP", "SAMPLE", &status), 0);
  EXPECT_EQ(status, 1);
  const SqlCatalogCall opened =
      catalogCall("zVOPENCATALOG", {{"BARS.CATS"}, {"PIC"}, integerIn(2), integerOut()});
  ASSERT_EQ(opened.code, "0") << opened.message;
  const SqlCatalogCall added = catalogCall("zVADDFEATURE", {integerIn(opened.output), {"averagecolor"}});
  ASSERT_EQ(added.code, "0") << added.message;
  const SqlCatalogCall catalogued = catalogCall("zVCATALOGCOLUMN", {integerIn(opened.output)});
  ASSERT_EQ(catalogued.code, "0") << catalogued.message;
  EXPECT_EQ(catalogCall("zVCLOSECATALOG", {integerIn(opened.output)}).code, "0");

  std::ifstream in(kTop + "/import/bar4.bmp", std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ZvImageSource buffer{};
  buffer.type = zviSource_Buffer;
  std::snprintf(buffer.buffer.format, sizeof buffer.buffer.format, "BMP");
  buffer.buffer.length = static_cast<int32_t>(bytes.size());
  buffer.buffer.image = bytes.data();
  const struct {
    const char* what;
    ZvImageSource example;
    const char* id;
  } cases[] = {{"client file", clientFile(kTop + "/import/bar2.bmp"), "2"}, {"buffer", buffer, "4"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const ZvQueryHandle q = query("averagecolor", k.example);
    ZvResult hits[5];
    int32_t n = 0;
    ASSERT_EQ(ZvQuerySearch(q, "BARS.CATS", "PIC", 5, nullptr, 0, &n, hits), 0) << lastQueryError().second;
    ASSERT_EQ(n, 5);
    EXPECT_EQ(catsId[std::string(hits[0].imageHandle).substr(0, 33)], k.id);
    EXPECT_EQ(hits[0].score, 0.0);
    EXPECT_EQ(ZvQueryDelete(q), 0) << lastQueryError().second;
    commit();
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOTEMP"), "0");
}

// An upload whose sample id collides with another's (-803 on the unique index of SAMPLER_ID, two
// uploads in one microsecond) takes a new timestamp once more. A trigger of the test refuses the
// upload table's inserts as duplicate keys, as the index would: the first ones it is told to, and
// any whose sample id is the one tried last. Sequences keep the count of tries and the last id's
// hash, since a refused insert rolls back what it wrote. Refused once, the upload succeeds with a
// new id; refused always, it fails after two tries with -803.
TEST_F(Qqry, CollidingSampleIdTakesANewTimestampOnce) {
  Connection c;
  for (const char* sql :
       {"DROP TABLE IF EXISTS public.kmxq_refuse", "CREATE TABLE public.kmxq_refuse (n INTEGER)",
        "GRANT SELECT ON public.kmxq_refuse TO PUBLIC", "DROP SEQUENCE IF EXISTS public.kmxq_tries",
        "CREATE SEQUENCE public.kmxq_tries", "DROP SEQUENCE IF EXISTS public.kmxq_last",
        "CREATE SEQUENCE public.kmxq_last", "GRANT ALL ON public.kmxq_tries, public.kmxq_last TO PUBLIC",
        "CREATE OR REPLACE FUNCTION public.kmxq_collide() RETURNS trigger LANGUAGE plpgsql AS $$ "
        "DECLARE tries bigint := nextval('public.kmxq_tries'); "
        "id bigint := abs(hashtext(NEW.sampler_id)::bigint) + 1; "
        "same boolean := id = (SELECT last_value FROM public.kmxq_last); BEGIN "
        "PERFORM setval('public.kmxq_last', id); "
        "IF same OR tries <= (SELECT COALESCE(MAX(n), 0) FROM public.kmxq_refuse) THEN "
        "RAISE unique_violation USING MESSAGE = 'duplicate sample id'; END IF; "
        "RETURN NEW; END $$",
        "CREATE TRIGGER aaa_kmxq_collide BEFORE INSERT ON TAVOSYS.VEXOTEMP FOR EACH ROW EXECUTE FUNCTION "
        "public.kmxq_collide()"})
    c.execOk(sql);
  struct Cleanup {
    Connection& c;
    ~Cleanup() {
      c.exec("DROP TRIGGER IF EXISTS aaa_kmxq_collide ON TAVOSYS.VEXOTEMP");
      c.exec("DROP FUNCTION IF EXISTS public.kmxq_collide()");
      c.exec("DROP TABLE IF EXISTS public.kmxq_refuse");
      c.exec("DROP SEQUENCE IF EXISTS public.kmxq_tries, public.kmxq_last");
    }
  } cleanup{c};
  const struct {
    int refused;  // the first tries refused
    bool uploaded;
  } cases[] = {{1, true}, {5, false}};
  for (const auto& k : cases) {
    c.execOk("DELETE FROM public.kmxq_refuse");
    c.execOk("INSERT INTO public.kmxq_refuse VALUES (" + std::to_string(k.refused) + ")");
    c.execOk("SELECT setval('public.kmxq_tries', 1, false)");
    ZvQueryHandle q = 0;
    ASSERT_EQ(ZvQueryCreate(&q), 0) << lastQueryError().second;
    ASSERT_EQ(ZvQueryAddFeature(q, "averagecolor"), 0) << lastQueryError().second;
    ZvImageSource example = clientFile(kTop + "/import/bar5.bmp");
    const int16_t rc = ZvQuerySetFeatureData(q, "averagecolor", &example);
    EXPECT_EQ(c.scalar("SELECT last_value FROM public.kmxq_tries"), "2")
        << k.refused << ": one more try, never more";
    if (k.uploaded) {
      EXPECT_EQ(rc, 0) << lastQueryError().second;
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOTEMP"), "1");
      const Hits h = search(q);
      ASSERT_FALSE(h.ids.empty()) << lastQueryError().second;
      EXPECT_EQ(h.ids[0], "5");
    } else {
      EXPECT_NE(rc, 0);
      EXPECT_EQ(lastQueryError().first, -803) << lastQueryError().second;
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOTEMP"), "0");
    }
    EXPECT_EQ(ZvQueryDelete(q), 0) << lastQueryError().second;
    commit();
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOTEMP"), "0");
}

TEST_F(Qqry, NamedQueryIsStoredOnce) {
  ZvQueryHandle q = query("averagecolor", colour(65535, 0, 0));
  ASSERT_EQ(ZvQueryNameCreate(q, "RED", "red"), 0) << lastQueryError().second;
  commit();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOQUERIES"), "1");
  {
    Connection c;
    std::vector<std::string> ranks;
    for (auto& r : rows(c, "SELECT TAVOSYS.ZVRANK('RED', PIC) FROM BARS.PICS ORDER BY ID"))
      ranks.push_back(r[0]);
    EXPECT_EQ(ranks, kRedFirst);
  }
  EXPECT_EQ(ZvQueryNameDelete("RED"), 0) << lastQueryError().second;
  EXPECT_EQ(ZvQueryNameCreate(q, nullptr, "x"), -1);
  EXPECT_EQ(lastQueryError().first, 214);
  EXPECT_EQ(ZvQueryDelete(q), 0);
  commit();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOQUERIES"), "0");
}

// Another user's named query is not deleted through the API: -1 with 98, and the recorded message
// is the catalogue's text with DELETE and the table, as the documentation shows it (the
// procedure sends it formatted; it is not taken for an insert of the same message again).
TEST_F(Qqry, AnotherUsersNamedQueryIsRefusedWithTheDocumentedMessage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  OrdinaryUser user("k92q", db_);
  ASSERT_TRUE(user.made()) << user.why();
  ZvQueryHandle q = query("averagecolor", colour(65535, 0, 0));
  ZvQueryNameDelete("K92Q");
  ASSERT_EQ(ZvQueryNameCreate(q, "K92Q", "mine"), 0) << lastQueryError().second;
  EXPECT_EQ(ZvQueryDelete(q), 0);
  commit();
  std::string got;
  const int status = runAsCollecting(
      user.name(),
      [&](int fd) {
        // A thread of its own: the run-time's connection of this (forked) thread is the parent's.
        std::string out = "no connection";
        std::thread([&] {
          sqlca ca;
          if (rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca) != 0) return;
          const int16_t rc = ZvQueryNameDelete("K92Q");
          const auto [code, message] = lastQueryError();
          out = std::to_string(rc) + "|" + std::to_string(code) + "|" + message;
          rqlaRollback(&ca);
          rqlaConnectReset(&ca);
        }).join();
        return ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 3;
      },
      &got);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(
      got, "-1|98|KMX0098E: The user does not have \"DELETE\" authority on table \"TAVOSYS.VEXOQUERIES\".\n");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOQUERIES WHERE NAME = 'K92Q'"), "1");
  EXPECT_EQ(ZvQueryNameDelete("K92Q"), 0) << lastQueryError().second;
  commit();
}

TEST_F(Qqry, QueryEdgesAndRecordedErrors) {
  ZvQueryHandle q = query("averagecolor", colour(65535, 0, 0));
  EXPECT_EQ(ZvQueryAddFeature(q, "averagecolor"), 201);
  int32_t count = 0;
  EXPECT_EQ(ZvQueryGetFeatureCount(q, &count), 0);
  EXPECT_EQ(count, 1);
  // Three hits fill exactly three entries.
  ZvResult hits[5];
  for (ZvResult& h : hits) std::snprintf(h.imageHandle, sizeof h.imageHandle, "untouched");
  int32_t n = 0;
  ASSERT_EQ(ZvQuerySearch(q, "BARS.PICS", "PIC", 3, nullptr, 0, &n, hits), 0) << lastQueryError().second;
  EXPECT_EQ(n, 3);
  EXPECT_STREQ(hits[3].imageHandle, "untouched");
  EXPECT_EQ(ZvQuerySearch(q, "BARS.PICS", "PIC", 131, nullptr, 0, &n, hits), 1);
  EXPECT_EQ(ZvQuerySearch(q, "BARS.PICS", "PIC", 0, nullptr, 0, &n, hits), 1);
  EXPECT_EQ(lastQueryError().first, 162);
  EXPECT_EQ(ZvQuerySearch(q, nullptr, "PIC", 5, nullptr, 0, &n, hits), -1);
  EXPECT_EQ(lastQueryError().first, 161);
  EXPECT_EQ(ZvQuerySearch(0, "BARS.PICS", "PIC", 5, nullptr, 0, &n, hits), -1);
  EXPECT_EQ(lastQueryError().first, 145);
  // Histograms over 100 percent are refused before anything is sent.
  ZvImageSource hist{};
  hist.type = zviSource_HistogramColor;
  hist.histogramColor[0] = {{65535, 0, 0}, 60};
  hist.histogramColor[1] = {{0, 0, 65535}, 50};
  ASSERT_EQ(ZvQueryAddFeature(q, "ZvColorHistogramFeatureClass"), 0) << lastQueryError().second;
  EXPECT_EQ(ZvQuerySetFeatureData(q, "ZvColorHistogramFeatureClass", &hist), -1);
  EXPECT_EQ(lastQueryError().first, 158);
  // A feature added by its class name is removed by it.
  EXPECT_EQ(ZvQueryRemoveFeature(q, "ZvColorHistogramFeatureClass"), 0) << lastQueryError().second;
  EXPECT_EQ(ZvQueryGetFeatureCount(q, &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(ZvQueryAddFeature(q, "ZvColorHistogramFeatureClass"), 0) << lastQueryError().second;
  EXPECT_EQ(ZvQueryRemoveFeature(q, "ZvColorHistogramFeatureClass"), 0);
  // Query strings that do not parse, names with quotes, a server file with a blank: errors,
  // the server alive.
  for (const std::string& bad :
       {std::string("averagecolor color=<255,0"), std::string("nonsense"),
        std::string("averagecolor handle=<'a'b'>"), std::string("averagecolor file=<server,/tmp/a b.bmp>")}) {
    EXPECT_EQ(stringSearch(bad).rc, -1) << bad;
    EXPECT_NE(lastQueryError().first, 0) << bad;
  }
  EXPECT_EQ(stringSearch("averagecolor color=<255,0,0>").ids, kRedFirst);
  // A colour component beyond a byte: 382.
  EXPECT_EQ(stringSearch("averagecolor color=<300,0,0>").rc, -1);
  EXPECT_EQ(lastQueryError().first, 382) << lastQueryError().second;
  // A handle of 300 characters is cut to 250 (no such image: an error, nothing more); a
  // server-file value is not sent to the server's query, whose search then names the feature.
  {
    ZvImageSource longHandle{};
    longHandle.type = zviSource_ImageHandle;
    std::memset(longHandle.imageHandle, 'h', sizeof longHandle.imageHandle - 1);
    ZvQueryHandle lh = 0;
    ASSERT_EQ(ZvQueryCreate(&lh), 0);
    ASSERT_EQ(ZvQueryAddFeature(lh, "averagecolor"), 0);
    EXPECT_EQ(ZvQuerySetFeatureData(lh, "averagecolor", &longHandle), -1);
    EXPECT_NE(lastQueryError().second.find(std::string(250, 'h')), std::string::npos)
        << lastQueryError().second;
    EXPECT_EQ(lastQueryError().second.find(std::string(251, 'h')), std::string::npos);
    ZvImageSource serverFile{};
    serverFile.type = zviSource_ServerFile;
    std::snprintf(serverFile.clientFile.fileName, sizeof serverFile.clientFile.fileName, "%s/import/bar1.bmp",
                  kTop.c_str());
    EXPECT_EQ(ZvQuerySetFeatureData(lh, "averagecolor", &serverFile), 0) << lastQueryError().second;
    EXPECT_EQ(search(lh).rc, -1);
    EXPECT_EQ(lastQueryError().first, 168) << lastQueryError().second;
    EXPECT_EQ(ZvQueryDelete(lh), 0);
  }
  // An empty client file: 1 with 160, nothing inserted; a missing one: -1.
  const std::string empty = kTop + "/temp/empty.bmp";
  std::ofstream(empty).close();
  ZvImageSource file = clientFile(empty);
  EXPECT_EQ(ZvQuerySetFeatureData(q, "averagecolor", &file), 1);
  EXPECT_EQ(lastQueryError().first, 160);
  ZvImageSource missing = clientFile(kTop + "/temp/no-such-example.bmp");
  EXPECT_EQ(ZvQuerySetFeatureData(q, "averagecolor", &missing), -1);
  EXPECT_EQ(lastQueryError().first, 494);
  EXPECT_NE(lastQueryError().second.find("no-such-example.bmp"), std::string::npos)
      << lastQueryError().second;
  commit();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOTEMP"), "0");
  EXPECT_EQ(ZvQueryDelete(q), 0);
  EXPECT_EQ(ZvQueryDelete(q), -1);
  EXPECT_EQ(lastQueryError().first, 145);
  commit();
}

// The three searches of an application (an average colour, a client file as example, a query
// string) against one request server: the hits with the return code and recorded error.
struct ThreeSearches {
  Hits colour, file, string;
};

ThreeSearches threeSearches() {
  ThreeSearches t;
  ZvQueryHandle q = query("averagecolor", colour(0, 0, 65535));
  t.colour = search(q);
  const auto colourError = lastQueryError();
  EXPECT_EQ(ZvQueryDelete(q), 0);
  q = query("averagecolor", clientFile(kTop + "/import/bar5.bmp"));
  t.file = search(q);
  const auto fileError = lastQueryError();
  EXPECT_EQ(ZvQueryDelete(q), 0);
  t.string = stringSearch("averagecolor color=<0,0,255>");
  // Each outcome keeps its own recorded error for the caller.
  if (t.colour.rc != 0) t.colour.ids = {std::to_string(colourError.first) + " " + colourError.second};
  if (t.file.rc != 0) t.file.ids = {std::to_string(fileError.first) + " " + fileError.second};
  if (t.string.rc != 0) {
    const auto e = lastQueryError();
    t.string.ids = {std::to_string(e.first) + " " + e.second};
  }
  return t;
}

// The IDs of the score table of a query string, best first, or "<error SQLSTATE>".
std::vector<std::string> sqlRanking(const std::string& query) {
  Connection c;
  std::vector<std::string> ids;
  for (const auto& row :
       rows(c, "SELECT CAST(IMAGE_ID AS VARCHAR(250)) FROM TABLE(TAVOSYS.ZVSCORETBFROMSTR('" + query +
                   "', 'BARS.PICS', 'PIC', 5)) AS T ORDER BY SCORE, 1")) {
    if (row[0].rfind("<error ", 0) == 0) return {row[0].substr(0, 12) + ">"};
    ZvResult hit{};
    std::snprintf(hit.imageHandle, sizeof hit.imageHandle, "%s", row[0].c_str());
    ids.push_back(idOf(hit));
  }
  return ids;
}

// The request server started as an administrator starts it by hand (no trace, no trace file:
// "kmxsrv <database>"), its catalog directory from RQLMMTOP and no data path: the
// application's three searches rank the five images as the SQL score table does.
TEST_F(Qqry, SearchesOfAnApplicationRankAsSqlWithTheServerStartedByHand) {
  server_->stop();
  server_->start({db_}, db_);
  const ThreeSearches t = threeSearches();
  EXPECT_EQ(t.colour.ids, kBlueFirst);
  EXPECT_EQ(t.file.ids, kBlueFirst);
  EXPECT_EQ(t.string.ids, kBlueFirst);
  EXPECT_EQ(sqlRanking("averagecolor color=<0,0,255>"), kBlueFirst);
  commit();
  server_->stop();
  server_->start({"-t", "-f", db_}, db_);
}

// A search whose catalog files no catalog directory of the database holds (the directory gone
// while the catalog's row stays) cannot reach its catalog: every road fails alike with 205
// (SQLSTATE 38706 in SQL), the code of a column without a catalog, and no hit; with the
// directory back, they rank again.
TEST_F(Qqry, SearchThatCannotReachItsCatalogFailsWithNoCatalog) {
  const std::string dir = kTop + "/mmtop/vexo/" + db_;
  const std::string away = dir + ".away";
  ASSERT_EQ(::rename(dir.c_str(), away.c_str()), 0) << dir;
  ThreeSearches gone = threeSearches();
  const std::vector<std::string> sqlGone = sqlRanking("averagecolor color=<0,0,255>");
  // What a search may have made in the directory's place goes; the catalog comes back.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  ASSERT_EQ(::rename(away.c_str(), dir.c_str()), 0) << dir;
  for (const Hits* h : {&gone.colour, &gone.file, &gone.string}) {
    EXPECT_EQ(h->rc, -1);
    ASSERT_EQ(h->ids.size(), 1u);
    EXPECT_EQ(h->ids[0].rfind("205 KMX0205E", 0), 0u) << h->ids[0];
  }
  EXPECT_EQ(sqlGone, std::vector<std::string>({"<error 38706>"}));
  commit();
  const ThreeSearches back = threeSearches();
  EXPECT_EQ(back.colour.ids, kBlueFirst);
  EXPECT_EQ(back.file.ids, kBlueFirst);
  EXPECT_EQ(back.string.ids, kBlueFirst);
  commit();
}

TEST_F(Qqry, FeatureIsRemovedByTheNameItWasAddedWith) {
  removesByEveryAlias();
  commit();
}

TEST_F(Qqry, KilledRequestServerGives71AndANewQueryWorksAfterTheRestart) {
  ZvQueryHandle q = query("averagecolor", colour(65535, 0, 0));
  commit();
  server_->stop(SIGKILL);
  Hits down = search(q);
  EXPECT_EQ(down.rc, -1);
  const auto err = lastQueryError();
  EXPECT_EQ(err.first, 71) << err.second;
  EXPECT_NE(err.second.find("Vexo Server"), std::string::npos) << err.second;
  sqlca ca;
  rqlaRollback(&ca);
  server_->start({"-t", "-f", db_}, db_);
  ZvQueryDelete(q);
  commit();
  q = query("averagecolor", colour(65535, 0, 0));
  EXPECT_EQ(search(q).ids, kRedFirst) << lastQueryError().second;
  EXPECT_EQ(ZvQueryDelete(q), 0);
  commit();
}

TEST_F(Qqry, CallInterfaceNamesAndParameters) {
  int32_t sqlcode = 0;
  // A name of 255 characters is called (the run-time finds no such entry); one of 256 is
  // refused before anything and the last outcome stays.
  EXPECT_EQ(qqryAppCallNamed(255, &sqlcode), -1);
  EXPECT_EQ(sqlcode, -1106);
  sqlca ca;
  rqlaRollback(&ca);
  EXPECT_EQ(Old_ZvQueryDelete(0), -1);
  ASSERT_EQ(lastQueryError().first, 145);
  EXPECT_EQ(qqryAppCallNamed(256, &sqlcode), -1);
  EXPECT_EQ(lastQueryError().first, 145);
  // A parameter beyond the eighth has no buffer: the CALL refuses the entry without data.
  EXPECT_EQ(qqryAppCallNineParameters(&sqlcode), -1);
  EXPECT_EQ(sqlcode, -822);
  rqlaRollback(&ca);
}

TEST_F(Qqry, PerOperationFunctions) {
  ZvQueryHandle h = -5;
  ASSERT_EQ(Old_ZvQueryCreate(&h), 0) << lastQueryError().second;
  EXPECT_GT(h, 0);
  ASSERT_EQ(Old_ZvQueryAddFeature(h, "histogram"), 0) << lastQueryError().second;
  // Entries of percentage 0 are left out of the value.
  ZvImageSource hist{};
  hist.type = zviSource_HistogramColor;
  hist.histogramColor[0] = {{65535, 0, 0}, 60};
  hist.histogramColor[1] = {{0, 65535, 0}, 0};
  hist.histogramColor[2] = {{0, 0, 65535}, 30};
  EXPECT_EQ(Old_ZvQuerySetFeatureData(h, "histogram", &hist), 0) << lastQueryError().second;
  char names[64];
  int32_t count = 0;
  ASSERT_EQ(Old_ZvQueryListFeatures(h, sizeof names, &count, names), 0) << lastQueryError().second;
  EXPECT_STREQ(names, "ZvColorHistogramFeatureClass");
  EXPECT_EQ(count, 1);
  ZvResult hits[5];
  int32_t n = 0;
  ASSERT_EQ(Old_ZvQuerySearch(h, "BARS.PICS", "PIC", 5, nullptr, 0, &n, hits), 0) << lastQueryError().second;
  EXPECT_EQ(n, 5);
  EXPECT_EQ(Old_ZvQueryDelete(h), 0) << lastQueryError().second;
  commit();
}

// Runs an application program; reads its output line by line.
class App {
 public:
  explicit App(const std::string& args)
      : pipe_(::popen((std::string(QQRY_APP_PATH) + " " + args).c_str(), "r")) {}
  ~App() {
    if (pipe_) ::pclose(pipe_);
  }
  std::string line() {
    char buf[512];
    if (!pipe_ || !std::fgets(buf, sizeof buf, pipe_)) return "<eof>";
    std::string l = buf;
    if (!l.empty() && l.back() == '\n') l.pop_back();
    return l;
  }
  int close() {
    const int st = ::pclose(pipe_);
    pipe_ = nullptr;
    return st;
  }

 private:
  FILE* pipe_;
};

TEST_F(Qqry, AnApplicationKilledAfterAnUploadLeavesOnlyItsOwnRow) {
  App app(db_ + " die " + kTop + "/import/bar3.bmp");
  EXPECT_EQ(app.line(), "uploaded");
  const int st = app.close();
  EXPECT_TRUE(WIFSIGNALED(st) || (WIFEXITED(st) && WEXITSTATUS(st) == 128 + SIGKILL)) << st;
  Connection c;
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOTEMP"), "1");
  c.execOk("DELETE FROM TAVOSYS.VEXOTEMP");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOTEMP"), "0");
}

TEST_F(Qqry, TwoApplicationsSearchAtOnceWithTheirOwnExamples) {
  const std::string go = kTop + "/temp/go";
  ::unlink(go.c_str());
  App red(db_ + " search " + kTop + "/import/bar1.bmp " + go);
  App blue(db_ + " search " + kTop + "/import/bar5.bmp " + go);
  ASSERT_EQ(red.line(), "ready");
  ASSERT_EQ(blue.line(), "ready");
  // Each example is its own upload row, under its own sample id.
  const std::string redQuery = red.line(), blueQuery = blue.line();
  EXPECT_NE(redQuery, blueQuery);
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT SAMPLER_ID) FROM TAVOSYS.VEXOTEMP"), "2");
  std::ofstream(go).close();
  for (auto* app : {&red, &blue}) {
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
      ZvResult hit{};
      std::snprintf(hit.imageHandle, sizeof hit.imageHandle, "%s", app->line().c_str());
      ids.push_back(idOf(hit));
    }
    EXPECT_EQ(ids, app == &red ? kRedFirst : kBlueFirst);
    EXPECT_EQ(app->close(), 0);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOTEMP"), "0");
}

// Runs a program; its standard output.
std::string output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST_F(Qqry, DumpOfTheRequestServersCatalogFiles) {
  const std::string catalog =
      scalar("SELECT TRIM(ZVCATNAME) FROM TAVOSYS.VEXOMETA WHERE ZVTABLE = 'BARS.PICS'");
  ASSERT_FALSE(catalog.empty());
  const std::string dir = kTop + "/mmtop/vexo/" + db_;
  const std::string listing = "ls -la --time-style=+ " + dir + "; sha256sum " + dir + "/*";
  const std::string before = output(listing);
  const std::string index = output(std::string(ZVDUMPDB_PATH) + " " + dir + "/FeatIdx." + catalog);
  EXPECT_NE(index.find("Key[20]: ZvColorFeatureClass\n"), std::string::npos) << index;
  EXPECT_NE(index.find("Key[29]: ZvColorHistogramFeatureClass\n"), std::string::npos) << index;
  const std::string colours = output(std::string(ZVDUMPDB_PATH) + " " + dir + "/ColorFeF." + catalog);
  size_t records = 0;
  for (size_t at = colours.find("Key[199]:"); at != std::string::npos; at = colours.find("Key[199]:", at + 1))
    ++records;
  EXPECT_EQ(records, 5u) << colours;
  const std::string byClass =
      output(std::string(ZVDUMPDB_PATH) + " " + dir + "/ColorFeF." + catalog + " -f ZvColorFeatureClass");
  std::vector<std::string> ids;
  for (size_t start = 0, end; (end = byClass.find('\n', start)) != std::string::npos; start = end + 1) {
    ZvResult hit{};
    std::snprintf(hit.imageHandle, sizeof hit.imageHandle, "%s", byClass.substr(start, end - start).c_str());
    ids.push_back(idOf(hit));
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, kRedFirst) << byClass;
  EXPECT_EQ(output(listing), before);
}

// ---- images of known kinds ------------------------------------------------------------------

// A 32x32 image of a known kind: its pixels by a rule of the construction.
struct KnownImage {
  std::string name;
  std::function<std::array<int, 3>(int x, int y)> pixel;
};

// Writes image as a 24-bit BMP (rows bottom up, blue first).
void writeBmp(const std::string& path, const KnownImage& image) {
  constexpr int kSide = 32;
  const uint32_t dataSize = kSide * kSide * 3, fileSize = 54 + dataSize;
  unsigned char h[54] = {'B', 'M'};
  auto put32 = [&](int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) h[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put32(2, fileSize);
  put32(10, 54);
  put32(14, 40);
  put32(18, kSide);
  put32(22, kSide);
  h[26] = 1;
  h[28] = 24;
  put32(34, dataSize);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(h), sizeof h);
  for (int y = kSide - 1; y >= 0; --y)
    for (int x = 0; x < kSide; ++x) {
      const auto p = image.pixel(x, y);
      const char bgr[3] = {static_cast<char>(p[2]), static_cast<char>(p[1]), static_cast<char>(p[0])};
      out.write(bgr, 3);
    }
  ::chmod(path.c_str(), 0644);
}

// CIE L*a*b* (D65 white) of an sRGB colour of components 0 to 255.
std::array<double, 3> lab(const std::array<double, 3>& rgb) {
  double lin[3];
  for (int c = 0; c < 3; ++c) {
    const double v = rgb[c] / 255;
    lin[c] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  }
  const double xyz[3] = {(0.4124 * lin[0] + 0.3576 * lin[1] + 0.1805 * lin[2]) / 0.95047,
                         0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2],
                         (0.0193 * lin[0] + 0.1192 * lin[1] + 0.9505 * lin[2]) / 1.08883};
  double f[3];
  for (int c = 0; c < 3; ++c) f[c] = xyz[c] > 0.008856 ? std::cbrt(xyz[c]) : 7.787 * xyz[c] + 16.0 / 116;
  return {116 * f[1] - 16, 500 * (f[0] - f[1]), 200 * (f[1] - f[2])};
}

// The mean over the image's pixels of their L*a*b* values.
std::array<double, 3> meanLab(const KnownImage& image) {
  std::array<double, 3> sum{0, 0, 0};
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const auto p = image.pixel(x, y);
      const auto l = lab({static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2])});
      for (int c = 0; c < 3; ++c) sum[c] += l[c];
    }
  for (double& v : sum) v /= 32 * 32;
  return sum;
}

// The pairs of names that order puts against the independent distances: a ranked after b
// although a's distance is clearly the smaller (less than half of b's, by 10 units or more).
std::vector<std::string> clearInversions(const std::vector<std::string>& order,
                                         const std::map<std::string, double>& distance) {
  std::vector<std::string> out;
  for (size_t i = 0; i < order.size(); ++i)
    for (size_t j = i + 1; j < order.size(); ++j) {
      const double before = distance.at(order[i]), after = distance.at(order[j]);
      if (after < before / 2 && before - after >= 10) out.push_back(order[j] + " after " + order[i]);
    }
  return out;
}

// Two dozen images of three kinds: solid colours, two colours side by side, and checkerboards of
// four cell sizes in two pairs of colours. Catalogued with every feature, each image queried by
// its own example through SQL and through the client API ranks first (a tie at its distance
// allowed, as flat images tie in texture); queried by each solid colour, that solid ranks first
// and the average-colour ranking puts no image clearly nearer in L*a*b* (the mean of the
// pixels' values, computed here) after one clearly farther.
TEST_F(Qqry, Y_EveryFeatureRanksImagesOfKnownKinds) {
  using Rgb = std::array<int, 3>;
  const std::vector<std::pair<std::string, Rgb>> solids = {
      {"red", {255, 0, 0}},       {"green", {0, 255, 0}},  {"blue", {0, 0, 255}},
      {"yellow", {255, 255, 0}},  {"cyan", {0, 255, 255}}, {"magenta", {255, 0, 255}},
      {"white", {255, 255, 255}}, {"black", {0, 0, 0}}};
  std::vector<KnownImage> images;
  for (const auto& [name, rgb] : solids)
    images.push_back({"solid-" + name, [rgb = rgb](int, int) { return rgb; }});
  const std::vector<std::pair<int, int>> halves = {{0, 2}, {0, 1}, {1, 2}, {3, 4},
                                                   {4, 5}, {5, 3}, {6, 7}, {2, 3}};
  for (const auto& [l, r] : halves) {
    const Rgb left = solids[l].second, right = solids[r].second;
    images.push_back({"half-" + solids[l].first + "-" + solids[r].first,
                      [left, right](int x, int) { return x < 16 ? left : right; }});
  }
  for (const int cell : {1, 2, 4, 8})
    for (const auto& [a, b] :
         {std::pair<Rgb, Rgb>{{0, 0, 0}, {255, 255, 255}}, std::pair<Rgb, Rgb>{{255, 0, 0}, {0, 0, 255}}})
      images.push_back({"checker" + std::to_string(cell) + (a[0] == 0 ? "-bw" : "-rb"),
                        [cell, a = a, b = b](int x, int y) { return ((x / cell + y / cell) % 2) ? a : b; }});

  Connection c;
  c.execOk("DELETE FROM BARS.CATS");
  std::map<std::string, std::string> nameByHandle, handleByName;
  for (size_t i = 0; i < images.size(); ++i) {
    const std::string file = "kind" + std::to_string(i) + ".bmp";
    writeBmp(kTop + "/import/" + file, images[i]);
    c.execOk("INSERT INTO BARS.CATS VALUES (" + std::to_string(100 + i) + ", TAVOSYS.RQLImage('" + db_ +
             "', '" + file + "', 'ASIS', 1, NULL))");
    const std::string h =
        c.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.CATS WHERE ID = " + std::to_string(100 + i));
    nameByHandle[h.substr(0, 33)] = images[i].name;
    handleByName[images[i].name] = h;
  }
  const char* const features[] = {"averagecolor", "histogram", "texture", "draw"};
  ZvCatalogHandle cat = 0;
  ASSERT_EQ(ZvCreateCatalog("BARS.CATS", "PIC", 0, nullptr), 0) << lastImageError().second;
  struct DropCatalog {
    ~DropCatalog() {
      ZvDeleteCatalog("BARS.CATS", "PIC");
      commit();
    }
  } dropCatalog;
  ASSERT_EQ(ZvOpenCatalog("BARS.CATS", "PIC", 2, &cat), 0) << lastImageError().second;
  for (const char* f : features) ASSERT_EQ(ZvAddFeature(cat, f), 0) << f << ": " << lastImageError().second;
  ASSERT_EQ(ZvCatalogColumn(cat), 0) << lastImageError().second;
  EXPECT_EQ(ZvCloseCatalog(cat), 0);
  commit();
  const int n = static_cast<int>(images.size());

  // The names and scores of a score table typed as SQL, best first.
  auto bySql = [&](const std::string& query) {
    std::vector<std::pair<std::string, double>> out;
    for (auto& r :
         rows(c, "SELECT CAST(IMAGE_ID AS VARCHAR(250)), SCORE FROM TABLE(TAVOSYS.ZVSCORETBFROMSTR('" +
                     query + "', 'BARS.CATS', 'PIC', " + std::to_string(n) + ")) AS T ORDER BY SCORE"))
      out.emplace_back(r.size() == 2 ? nameByHandle[r[0].substr(0, 33)] : r[0],
                       r.size() == 2 ? std::stod(r[1]) : -1);
    return out;
  };
  // The same through the client API (its query of one feature and one value).
  auto byApi = [&](const char* feature, const ZvImageSource& value) {
    std::vector<std::pair<std::string, double>> out;
    const ZvQueryHandle q = query(feature, value);
    ZvResult hits[zviMaxQueryReturns];
    int32_t returned = 0;
    const int16_t rc = ZvQuerySearch(q, "BARS.CATS", "PIC", n, nullptr, 0, &returned, hits);
    EXPECT_EQ(rc, 0) << lastQueryError().second;
    for (int i = 0; rc == 0 && i < returned; ++i)
      out.emplace_back(nameByHandle[std::string(hits[i].imageHandle).substr(0, 33)], hits[i].score);
    EXPECT_EQ(ZvQueryDelete(q), 0);
    return out;
  };
  // Whether name ranks first: its score is the best one.
  auto first = [](const std::vector<std::pair<std::string, double>>& ranked, const std::string& name) {
    if (ranked.empty()) return false;
    for (const auto& [hit, score] : ranked)
      if (hit == name) return score == ranked.front().second;
    return false;
  };
  for (const char* f : features)
    for (const KnownImage& image : images) {
      SCOPED_TRACE(std::string(f) + " by " + image.name);
      const std::string& h = handleByName[image.name];
      const auto sql = bySql(std::string(f) + " handle=<''" + h + "''>");
      ASSERT_EQ(static_cast<int>(sql.size()), n);
      EXPECT_TRUE(first(sql, image.name)) << sql.front().first;
      ZvImageSource example{};
      example.type = zviSource_ImageHandle;
      std::snprintf(example.imageHandle, sizeof example.imageHandle, "%s", h.c_str());
      const auto api = byApi(f, example);
      ASSERT_EQ(static_cast<int>(api.size()), n);
      EXPECT_TRUE(first(api, image.name)) << api.front().first;
      EXPECT_EQ(api.front().second, sql.front().second);
    }
  // Average colour by each solid colour: that solid first, and the order follows the distance
  // between mean colours (rank correlation of the two orders).
  for (const auto& [name, rgb] : solids) {
    // White is left out of the comparison: the engine weighs its averages in other spaces
    // (RGB, YIQ and its own) beside L*a*b*, which puts bright pure colours nearer to white than
    // grey mixtures of black and white; the solid itself still comes first (checked above).
    if (name == "white") continue;
    SCOPED_TRACE("averagecolor by " + name);
    const std::string colourText =
        std::to_string(rgb[0]) + "," + std::to_string(rgb[1]) + "," + std::to_string(rgb[2]);
    const auto sql = bySql("averagecolor color=<" + colourText + ">");
    const auto api =
        byApi("averagecolor", colour(static_cast<uint16_t>(rgb[0] * 257), static_cast<uint16_t>(rgb[1] * 257),
                                     static_cast<uint16_t>(rgb[2] * 257)));
    ASSERT_EQ(static_cast<int>(sql.size()), n);
    ASSERT_EQ(static_cast<int>(api.size()), n);
    EXPECT_EQ(sql.front().first, "solid-" + name);
    EXPECT_EQ(api.front().first, "solid-" + name);
    std::map<std::string, double> independent;
    for (const KnownImage& image : images) {
      const auto m = meanLab(image);
      const auto q =
          lab({static_cast<double>(rgb[0]), static_cast<double>(rgb[1]), static_cast<double>(rgb[2])});
      double d = 0;
      for (int k = 0; k < 3; ++k) d += (m[k] - q[k]) * (m[k] - q[k]);
      independent[image.name] = std::sqrt(d);
    }
    std::vector<std::string> sqlOrder, apiOrder;
    for (const auto& e : sql) sqlOrder.push_back(e.first);
    for (const auto& e : api) apiOrder.push_back(e.first);
    EXPECT_EQ(clearInversions(sqlOrder, independent), std::vector<std::string>());
    EXPECT_EQ(apiOrder, sqlOrder);
  }
  commit();
}

// Runs last: the instance gets a second node, which makes it the partitioned edition.
TEST_F(Qqry, Z_LocalPathOnThePartitionedEdition) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  const std::string nodeFile = inst.instanceDir() + "/rqlnodes.cfg";
  std::string saved;
  {
    std::ifstream f(nodeFile);
    saved.assign((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  const auto added = inst.rql({"node", "add", "1"});
  ASSERT_EQ(added.status, 0) << added.err;
  struct Restore {
    std::string path, text;
    ~Restore() { std::ofstream(path, std::ios::trunc) << text; }
  } restore{nodeFile, saved};

  ZvQueryHandle q = query("averagecolor", colour(65535, 0, 0));
  char* text = nullptr;
  ASSERT_EQ(ZvQueryGetString(q, &text), 0);
  EXPECT_STREQ(text, "averagecolor color=<255,0,0>");
  std::free(text);
  const Hits plain = search(q);
  EXPECT_EQ(plain.ids, kRedFirst) << lastQueryError().second;
  // The weight goes out in the query string; the engine ranks a query of one feature by its
  // distance alone, so weight 2 leaves the scores as they were.
  ASSERT_EQ(ZvQuerySetFeatureWeight(q, "averagecolor", 2), 0);
  ASSERT_EQ(ZvQueryGetString(q, &text), 0);
  EXPECT_STREQ(text, "averagecolor color=<255,0,0> weight 2");
  std::free(text);
  const Hits weighted = search(q);
  EXPECT_EQ(weighted.ids, kRedFirst) << lastQueryError().second;
  EXPECT_EQ(weighted.scores, plain.scores);
  ASSERT_EQ(ZvQuerySetFeatureWeight(q, "averagecolor", 1), 0);
  ZvImageSource hist{};
  hist.type = zviSource_HistogramColor;
  hist.histogramColor[0] = {{65535, 0, 0}, 100};
  ASSERT_EQ(ZvQueryAddFeature(q, "histogram"), 0);
  ASSERT_EQ(ZvQuerySetFeatureData(q, "histogram", &hist), 0);
  ASSERT_EQ(ZvQuerySetFeatureWeight(q, "histogram", 2), 0);
  ASSERT_EQ(ZvQueryGetString(q, &text), 0);
  EXPECT_STREQ(text, "averagecolor color=<255,0,0> and histogram histogram=<(100,255,0,0)> weight 2");
  std::free(text);
  EXPECT_EQ(search(q).ids, kRedFirst) << lastQueryError().second;

  // A histogram over 100 percent is set on the local object and refused by the server's
  // query string: the search fails with 382, the query and the server stay usable.
  ZvQueryHandle over = 0;
  ASSERT_EQ(ZvQueryCreate(&over), 0);
  ASSERT_EQ(ZvQueryAddFeature(over, "histogram"), 0);
  ZvImageSource tooMuch{};
  tooMuch.type = zviSource_HistogramColor;
  tooMuch.histogramColor[0] = {{65535, 0, 0}, 60};
  tooMuch.histogramColor[1] = {{0, 0, 65535}, 50};
  ASSERT_EQ(ZvQuerySetFeatureData(over, "histogram", &tooMuch), 0) << lastQueryError().second;
  Hits refused = search(over);
  EXPECT_EQ(refused.rc, -1);
  EXPECT_EQ(lastQueryError().first, 382) << lastQueryError().second;
  ASSERT_EQ(ZvQuerySetFeatureData(over, "histogram", &hist), 0);
  EXPECT_EQ(search(over).ids, kRedFirst) << lastQueryError().second;
  EXPECT_EQ(ZvQueryDelete(over), 0);

  // Feature lists A, BB cut by the buffer.
  ZvQueryHandle ab = 0;
  ASSERT_EQ(ZvQueryCreate(&ab), 0);
  ASSERT_EQ(ZvQueryAddFeature(ab, "BB"), 0);
  ASSERT_EQ(ZvQueryAddFeature(ab, "A"), 0);
  char names[8];
  int32_t count = 0;
  ASSERT_EQ(ZvQueryListFeatures(ab, 5, &count, names), 0);
  EXPECT_STREQ(names, "A BB");
  EXPECT_EQ(count, 2);
  ASSERT_EQ(ZvQueryListFeatures(ab, 4, &count, names), 0);
  EXPECT_STREQ(names, "A");
  EXPECT_EQ(count, 1);
  EXPECT_EQ(ZvQueryRemoveFeature(ab, "C"), 203);
  // A feature without a value writes "?#<?}": the search fails with 382.
  ASSERT_EQ(ZvQueryGetString(ab, &text), 0);
  EXPECT_NE(std::string(text).find("?#<?}"), std::string::npos) << text;
  std::free(text);
  EXPECT_EQ(search(ab).rc, -1);
  EXPECT_EQ(lastQueryError().first, 382) << lastQueryError().second;
  EXPECT_EQ(ZvQueryDelete(ab), 0);

  removesByEveryAlias();

  // Named queries are not kept by this edition: 533, nothing called.
  EXPECT_EQ(ZvQueryNameCreate(q, "RED", "red"), -1);
  EXPECT_EQ(lastQueryError().first, 533);
  EXPECT_EQ(ZvQueryDelete(q), 0);

  // A client-file example on the local path, and its row gone with the query.
  q = query("averagecolor", clientFile(kTop + "/import/bar5.bmp"));
  Hits h = search(q);
  ASSERT_FALSE(h.ids.empty()) << lastQueryError().second;
  EXPECT_EQ(h.ids[0], "5");
  EXPECT_EQ(ZvQueryDelete(q), 0);
  commit();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOTEMP"), "0");
}

// The link lines of README.md's "An application of its own", taken from the README as they
// stand: the build installed into a prefix, the first line building badm_app.c, the second the
// catalog and query application readme_zv_app.c with that prefix as $KMXPATH, as C and, with
// c++ in place of cc, as C++; each program opens the catalog made above and ranks the bars
// against pure red from the installed libraries.
std::vector<std::string> readmeLinkLines() {
  std::ifstream in(README_PATH);
  std::vector<std::string> lines;
  std::string line, command;
  bool section = false, block = false;
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) {
      block = !block;
      continue;
    }
    if (!block && line.rfind("#", 0) == 0) section = line == "### An application of its own";
    if (!section || !block) continue;
    const bool more = !line.empty() && line.back() == '\\';
    command += more ? line.substr(0, line.size() - 1) : line;
    if (!more) {
      lines.push_back(command);
      command.clear();
    }
  }
  return lines;
}

TEST_F(Qqry, ReadmeLinkLinesBuildACatalogAndQueryApplication) {
  const std::vector<std::string> lines = readmeLinkLines();
  ASSERT_EQ(lines.size(), 2u) << "README.md: the link lines of \"An application of its own\"";
  const std::string& zvLine = lines[1];
  ASSERT_NE(zvLine.find("zvapp.c"), std::string::npos) << zvLine;
  ASSERT_EQ(zvLine.rfind("cc ", 0), 0u) << zvLine;
  const std::string prefix = std::string(BUILD_DIR) + "/qqry_readme_install";
  CommandResult r = runCommand(CMAKE_PROGRAM, {"--install", BUILD_DIR, "--prefix", prefix});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The first line builds an application of the administration and image client APIs, app.c
  // (badm_app.c, which answers 2 when run without its arguments, once the loader found every
  // library).
  std::filesystem::copy_file(BADM_APP_SOURCE, prefix + "/app.c",
                             std::filesystem::copy_options::overwrite_existing);
  r = runCommand("/bin/sh", {"-c", "cd \"$0\" && KMXPATH=\"$0\" && export KMXPATH && " + lines[0], prefix});
  ASSERT_EQ(r.status, 0) << lines[0] << "\n" << r.out << r.err;
  r = runCommand(prefix + "/app", {});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  std::filesystem::copy_file(READMEAPP_SOURCE, prefix + "/zvapp.c",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(READMEAPP_SOURCE, prefix + "/zvapp.cpp",
                             std::filesystem::copy_options::overwrite_existing);
  const struct {
    const char* compiler;
    const char* source;
  } languages[] = {{"cc ", "zvapp.c "}, {"c++ ", "zvapp.cpp "}};
  for (const auto& language : languages) {
    SCOPED_TRACE(language.compiler);
    std::string command = zvLine;
    command.replace(0, 3, language.compiler);
    command.replace(command.find("zvapp.c "), 8, language.source);
    ::unlink((prefix + "/zvapp").c_str());
    r = runCommand("/bin/sh", {"-c", "cd \"$0\" && KMXPATH=\"$0\" && export KMXPATH && " + command, prefix});
    ASSERT_EQ(r.status, 0) << command << "\n" << r.out << r.err;
    r = runCommand(prefix + "/zvapp", {db_, "BARS.PICS", "PIC"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::istringstream out(r.out);
    std::string first;
    std::getline(out, first);
    EXPECT_EQ(first.rfind("BARS.PICS PIC ", 0), 0u) << first;
    std::vector<std::string> ids;
    for (std::string handle; std::getline(out, handle);) {
      ZvResult hit{};
      std::snprintf(hit.imageHandle, sizeof hit.imageHandle, "%s", handle.c_str());
      ids.push_back(idOf(hit));
    }
    EXPECT_EQ(ids, kRedFirst) << r.out;
    // The libraries of the build it loads come from the installed tree.
    r = runCommand("/usr/bin/ldd", {prefix + "/zvapp"});
    EXPECT_EQ(r.out.find("not found"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(prefix + "/lib/libkmxqqry.so"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(prefix + "/lib/libkmxzvapi.so"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(std::string(BUILD_DIR) + "/lib/"), std::string::npos) << r.out;
  }
  runCommand("/bin/rm", {"-rf", prefix});
}

}  // namespace
}  // namespace kmx::rql::test
