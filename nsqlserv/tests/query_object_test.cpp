// Tests of the query objects in-process, without a database: the feature requests, the
// example images loaded into the engine's image object, the query-string client's value
// setters and file rules, the request decoding table and the query object table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kmxlimits.h"
#include "kmxvexo.h"
#include "packet.h"
#include "query_client.h"
#include "query_requests.h"

namespace {

namespace q = kmx::qry;

// A query object bound to an executor without connection or channel, whose code and
// message parameters the test reads after each operation.
struct Fixture {
  USESqlTransaction trans{nullptr, nullptr};
  VexoQueryClient qo{&trans};
  Fixture() { qo.bind(&trans); }
  long code() const { return trans.returnCode(); }
  std::string message() const { return trans.getVexoMessageParms().str(); }
  void clear() {
    trans.returnCode(0);
    trans.setVexoMessageParms(IString());
  }
};

TEST(ZviQueryFeature, AliasTable) {
  const struct {
    const char* name;
    const char* full;
  } cases[] = {{"average", "ZvColorFeatureClass"},
               {"AvErAgE", "ZvColorFeatureClass"},
               {"averagecolor", "ZvColorFeatureClass"},
               {"draw", "ZvDrawFeatureClass"},
               {"positional", "ZvDrawFeatureClass"},
               {"histogram", "ZvColorHistogramFeatureClass"},
               {"HistogramColor", "ZvColorHistogramFeatureClass"},
               {"ZvTextureFeatureClass", "ZvTextureFeatureClass"},
               {"texture", "ZvTextureFeatureClass"},
               {"NoSuchFeature", "NoSuchFeature"}};
  for (const auto& c : cases) EXPECT_EQ(ZviQueryFeature::fullName(c.name), c.full) << c.name;
}

TEST(ZviQueryObject, FeatureRequests) {
  Fixture f;
  // Each step: operation, expected code, expected message, expected list afterwards.
  struct Step {
    std::function<void(Fixture&)> op;
    long code;
    std::string message;
    std::string list;
  };
  const std::vector<Step> steps = {
      {[](Fixture& x) { x.qo.ZvQueryAddFeature("average"); }, 0, "", "ZvColorFeatureClass"},
      {[](Fixture& x) { x.qo.ZvQueryAddFeature("averagecolor"); }, 0, "", "ZvColorFeatureClass"},
      {[](Fixture& x) { x.qo.ZvQueryAddFeature("ZvColorFeatureClass"); }, 148, "ZvColorFeatureClass",
       "ZvColorFeatureClass"},
      {[](Fixture& x) { x.qo.ZvQueryAddFeature(""); }, 147, "", "ZvColorFeatureClass"},
      {[](Fixture& x) { x.qo.ZvQueryAddFeature("nosuch"); }, 146, "nosuch", "ZvColorFeatureClass"},
      // Features list in byte order of their full names.
      {[](Fixture& x) { x.qo.ZvQueryAddFeature("texture"); }, 0, "",
       "ZvColorFeatureClass ZvTextureFeatureClass"},
      // Removed by any alias of its class, as added.
      {[](Fixture& x) { x.qo.ZvQueryRemoveFeature("average"); }, 0, "", "ZvTextureFeatureClass"},
      {[](Fixture& x) { x.qo.ZvQueryAddFeature("histogramcolor"); }, 0, "",
       "ZvColorHistogramFeatureClass ZvTextureFeatureClass"},
      {[](Fixture& x) { x.qo.ZvQueryRemoveFeature("ZvColorFeatureClass"); }, 149, "ZvColorFeatureClass",
       "ZvColorHistogramFeatureClass ZvTextureFeatureClass"},
      {[](Fixture& x) { x.qo.ZvQueryRemoveFeature("ZvColorHistogramFeatureClass"); }, 0, "",
       "ZvTextureFeatureClass"},
      {[](Fixture& x) { x.qo.ZvQueryRemoveFeature("ZvTextureFeatureClass"); }, 0, "", ""},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    f.clear();
    steps[i].op(f);
    EXPECT_EQ(f.code(), steps[i].code) << "step " << i;
    EXPECT_EQ(f.message(), steps[i].message) << "step " << i;
    IString list;
    f.qo.ZvQueryListFeatures(list);
    EXPECT_EQ(list, steps[i].list.c_str()) << "step " << i;
  }
  long count = -1;
  f.qo.ZvQueryGetFeatureCount(count);
  EXPECT_EQ(count, 0);
}

TEST(ZviQueryObject, WeightsAndData) {
  Fixture f;
  f.qo.ZvQueryAddFeature("averagecolor");
  double w = -1;
  f.clear();
  f.qo.ZvQueryGetFeatureWeight("histogramcolor", w);
  EXPECT_EQ(f.code(), 149);
  EXPECT_EQ(w, 0.0);

  const struct {
    const char* text;
    double weight;
  } weights[] = {{"2.5x", 2.5}, {"x", 0.0}, {"3", 3.0}};
  for (const auto& c : weights) {
    f.clear();
    f.qo.ZvQuerySetFeatureWeight("average", c.text);
    EXPECT_EQ(f.code(), 0);
    f.qo.ZvQueryGetFeatureWeight("averagecolor", w);
    EXPECT_DOUBLE_EQ(w, c.weight) << c.text;
  }
  f.clear();
  f.qo.ZvQuerySetFeatureWeight("histogramcolor", "1");
  EXPECT_EQ(f.code(), 149);

  ZviQueryFeature* feature = f.qo.findFeature("average");
  ASSERT_NE(feature, nullptr);
  EXPECT_EQ(feature->getData(), nullptr);
  // Colour data: a 1x1 image of that colour.
  f.clear();
  f.qo.ZvQuerySetFeatureData("average", 4, "255 0 256");
  EXPECT_EQ(f.code(), 0);
  auto* image = dynamic_cast<ZvGenericImageDataClass*>(feature->getData());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->GetXsize(), 1u);
  EXPECT_EQ(image->GetLut()[0], 255);
  EXPECT_EQ(image->GetLut()[512], 0);
  // Unsupported types and unreadable handles keep the data.
  for (long type : {0L, 6L, 7L}) {
    f.clear();
    f.qo.ZvQuerySetFeatureData("average", type, "1 2 3");
    EXPECT_EQ(f.code(), 163) << type;
    EXPECT_EQ(feature->getData(), image);
  }
  for (long type : {1L, 2L, 3L}) {
    f.clear();
    f.qo.ZvQuerySetFeatureData("average", type, "not a handle");
    EXPECT_EQ(f.code(), 175) << type;
    EXPECT_EQ(f.message(), "not a handle");
    EXPECT_EQ(feature->getData(), image);
  }
  // A histogram over 100 percent is refused and the feature keeps its data.
  f.clear();
  f.qo.ZvQuerySetFeatureData("average", 5, "90 255 0 0 90 0 0 255 90 0 255 0");
  EXPECT_EQ(f.code(), 158);
  EXPECT_EQ(feature->getData(), image);
  f.clear();
  f.qo.ZvQuerySetFeatureData("average", 5, "30 1 2 3 70 4 5 6");
  EXPECT_EQ(f.code(), 0);
  image = dynamic_cast<ZvGenericImageDataClass*>(feature->getData());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->GetXsize(), 100u);
  EXPECT_EQ(image->GetImage()[29], 0);
  EXPECT_EQ(image->GetImage()[30], 1);
  EXPECT_EQ(image->GetLut()[1], 4);
  f.clear();
  f.qo.ZvQuerySetFeatureData("histogramcolor", 4, "1 2 3");
  EXPECT_EQ(f.code(), 149);
}

TEST(ZviQueryObject, SearchNeedsDataOnEveryFeature) {
  Fixture f;
  f.qo.ZvQueryAddFeature("histogramcolor");
  IString text;
  f.clear();
  EXPECT_NE(f.qo.queryString("Q1", 10, text), 0);
  EXPECT_EQ(f.code(), 168);
  EXPECT_EQ(f.message(), "ZvColorHistogramFeatureClass");
  EXPECT_TRUE(text.empty());
}

TEST(VexoQueryClient, QueryStringFillsTheObject) {
  Fixture f;
  VexoStringParser parser(&f.qo);
  EXPECT_EQ(parser.setQuery("averagecolor color=<255, 0, 0> weight 1 and histogram "
                            "histogram=<(100,255,0,0)> weight=2"),
            0);
  EXPECT_EQ(f.qo.featureCount(), 2);
  double w = 0;
  f.qo.ZvQueryGetFeatureWeight("histogram", w);
  EXPECT_DOUBLE_EQ(w, 2.0);
  EXPECT_NE(f.qo.findFeature("average")->getData(), nullptr);
  // Over 100 percent and a feature given twice fail the parse; nothing remains.
  EXPECT_EQ(parser.setQuery("histogram histogram=<(90,1,1,1),(90,2,2,2)>"), 158);
  EXPECT_EQ(f.qo.featureCount(), 0);
  // A name stored exactly as given: 201 (an alias of a stored class is taken as that class).
  EXPECT_EQ(parser.setQuery("ZvColorFeatureClass color=<1,2,3> and ZvColorFeatureClass color=<1,2,3>"), 201);
  EXPECT_EQ(f.qo.featureCount(), 0);
  EXPECT_EQ(parser.setQuery("average color=<1,2,3> and averagecolor color=<3,2,1>"), 0);
  EXPECT_EQ(f.qo.featureCount(), 1);
  EXPECT_EQ(parser.setQuery("nosuch color=<1,2,3>"), 146);
  EXPECT_EQ(f.qo.featureCount(), 0);
}

// A file of the query string's client never is the server's to open: every client file is
// refused alike, whether it exists, is a FIFO or a directory, or is missing, so the answers
// tell nothing of the server's files; the client API sends an example's bytes instead.
TEST(VexoQueryClient, ClientFilesAreRefusedUnopened) {
  char dir[] = "/tmp/qclientXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string d(dir);
  std::ofstream(d + "/a.bmp", std::ios::binary) << "BMxyz";
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((d + "/sub").c_str(), 0700), 0);
  Fixture f;
  VexoStringParser parser(&f.qo);
  for (const char* name : {"a.bmp", "fifo", "sub", "none"}) {
    EXPECT_EQ(parser.setQuery(("average file=<client,'" + d + "/" + name + "'>").c_str()), 371) << name;
    EXPECT_EQ(f.qo.featureCount(), 0) << name;
    ASSERT_NE(parser.lastError(), nullptr) << name;
    EXPECT_EQ(parser.lastError()->text, IString("Invalid or missing file")) << name;
  }
  ::unlink((d + "/a.bmp").c_str());
  ::unlink((d + "/fifo").c_str());
  ::rmdir((d + "/sub").c_str());
  ::rmdir(dir);
}

// A server file larger than an import takes is refused before it is read, even one whose
// first bytes are a readable image; the same image at its own size is taken.
TEST(ZviQueryObject, ServerFileOverTheContentCapIsRefused) {
  char dir[] = "/tmp/qserverXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string d(dir);
  // A 2x2 24-bit BMP: file header, information header, two rows of 6 bytes padded to 8.
  std::string bmp = {'B', 'M', 70, 0, 0, 0, 0, 0,  0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1,
                     0,   24,  0,  0, 0, 0, 0, 16, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  bmp += std::string(16, '\x7f');
  for (const auto& [name, size] : {std::pair<const char*, off_t>{"small.bmp", 0},
                                   std::pair<const char*, off_t>{"cap.bmp", kmx::kMaxContentBytes},
                                   std::pair<const char*, off_t>{"big.bmp", kmx::kMaxContentBytes + 1}}) {
    std::ofstream(d + "/" + name, std::ios::binary) << bmp;
    // Sparse beyond the image: nothing of the size is written.
    if (size > 0) {
      ASSERT_EQ(::truncate((d + "/" + name).c_str(), size), 0);
    }
  }
  Fixture f;
  f.qo.ZvQueryAddFeature("average");
  ZviQueryFeature* feature = f.qo.findFeature("average");
  ASSERT_NE(feature, nullptr);
  const struct {
    const char* name;
    long code;
  } cases[] = {{"small.bmp", 0}, {"cap.bmp", 0}, {"big.bmp", 369}};
  for (const auto& c : cases) {
    f.clear();
    ZvGenericDataClass* before = feature->getData();
    // The server file as its name resolves along the import path.
    EXPECT_EQ(f.qo.ZviQueryObject::setFeatureFile("average", (d + "/" + c.name).c_str()), c.code) << c.name;
    if (c.code == 0) {
      EXPECT_NE(feature->getData(), before) << c.name;
    } else {
      EXPECT_EQ(feature->getData(), before) << c.name;
    }
  }
  for (const char* name : {"small.bmp", "cap.bmp", "big.bmp"}) ::unlink((d + "/" + name).c_str());
  ::rmdir(dir);
}

TEST(QueryRequests, DecodingTable) {
  struct Case {
    long code;
    std::function<void(CommPacket&)> write;
    bool ok;
  };
  auto str = [](CommPacket& p, const char* s) { p.add(IString(s)); };
  const std::vector<Case> cases = {
      {ZVQUERYCREATE, [](CommPacket&) {}, true},
      {ZVQUERYDELETE, [](CommPacket& p) { p.add(7L); }, true},
      {ZVQUERYDELETE, [](CommPacket&) {}, false},
      {ZVQUERYADDFEATURE, [&](CommPacket& p) { p.add(7L), str(p, "average"); }, true},
      {ZVQUERYADDFEATURE, [](CommPacket& p) { p.add(7L); }, false},
      {ZVQUERYSEARCH, [&](CommPacket& p) { p.add(7L), str(p, "T"), str(p, "C"), p.add(10L); }, true},
      {ZVQUERYSEARCH, [&](CommPacket& p) { p.add(7L), str(p, "T"), str(p, "C"); }, false},
      {ZVQUERYSETFEATUREDATA, [&](CommPacket& p) { p.add(7L), str(p, "a"), p.add(4L), str(p, "1 2 3"); },
       true},
      {ZVQUERYNAMECREATE,
       [&](CommPacket& p) {
         p.add(7L), str(p, "N");
         p.add(1000UL), p.add(3L, "abc");  // a string longer than its packet
       },
       false},
      {ZVSCOREFROMNAME, [](CommPacket& p) { p.add(7L); }, false},
  };
  for (const auto& c : cases) {
    CommPacket p(c.code, kCommBlockSize);
    c.write(p);
    p.reset();
    q::QueryRequest r;
    EXPECT_EQ(q::decodeQueryRequest(p, r), c.ok) << c.code;
    if (c.ok && c.code != ZVQUERYCREATE) {
      EXPECT_EQ(r.handle, 7) << c.code;
    }
  }
  CommPacket p(ZVQUERYSETFEATUREDATA, kCommBlockSize);
  p.add(3L), p.add(IString("averagecolor")), p.add(5L), p.add(IString("100 255 0 0"));
  p.reset();
  q::QueryRequest r;
  ASSERT_TRUE(q::decodeQueryRequest(p, r));
  EXPECT_EQ(r.name, "averagecolor");
  EXPECT_EQ(r.number, 5);
  EXPECT_EQ(r.second, "100 255 0 0");
  // The named-query requests' last field, the user they act for, is there or not.
  for (const char* user : std::initializer_list<const char*>{"", "ALICE", nullptr}) {
    SCOPED_TRACE(user ? user : "(none)");
    CommPacket named(ZVQUERYNAMEDELETE, kCommBlockSize);
    named.add(3L), named.add(IString("REDS"));
    if (user) named.add(IString(user));
    named.reset();
    q::QueryRequest n;
    ASSERT_TRUE(q::decodeQueryRequest(named, n));
    EXPECT_FALSE(named.readPastEnd());
    EXPECT_EQ(n.name, "REDS");
    EXPECT_EQ(n.withUser, user != nullptr);
    EXPECT_EQ(n.user, user ? user : "");
  }
}

TEST(QueryTable, HandlesAreNonzeroAndLiveOnesAreNotReused) {
  auto& table = q::QueryTable::instance();
  USESqlTransaction t(nullptr, nullptr);
  std::vector<int32_t> handles;
  for (int i = 0; i < 5; ++i) handles.push_back(table.add(std::make_shared<VexoQueryClient>(&t)));
  for (size_t i = 0; i < handles.size(); ++i) {
    EXPECT_NE(handles[i], 0);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(handles[i], handles[j]);
  }
  // A request holding an object keeps it after its entry is removed.
  std::shared_ptr<ZviQueryObject> held = table.find(handles[0]);
  ASSERT_TRUE(held);
  EXPECT_TRUE(table.remove(handles[0]));
  EXPECT_FALSE(table.find(handles[0]));
  EXPECT_FALSE(table.remove(handles[0]));
  held->ZvQueryAddFeature("average");
  held.reset();
  for (size_t i = 1; i < handles.size(); ++i) EXPECT_TRUE(table.remove(handles[i]));
  EXPECT_FALSE(table.remove(0));
}

}  // namespace
