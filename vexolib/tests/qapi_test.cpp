// qapi_test.cpp: the query client and the query procedures of kmxqapi against a scripted
// request server on real sockets: the byte image of the requests, the replies played back,
// the procedures' descriptor checks, handles and outputs; the scoring UDFs' SQLSTATEs and
// messages; and the handles the read check finds in a query string, against those the request
// server's own parser reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kmxscis.h"
#include "query_access.h"
#include "query_object_client.h"
#include "query_parser.h"
#include "query_procs_int.h"
#include "script_server.h"
#include "sqludf.h"

extern "C" {
int32_t zVQUERYCREATE(void*, sqlda*, sqlda*, sqlca*) noexcept;
int32_t zVQUERYDELETE(void*, sqlda*, sqlda*, sqlca*) noexcept;
int32_t zVQUERYADDFEATURE(void*, sqlda*, sqlda*, sqlca*) noexcept;
int32_t zVQUERYSETFEATUREDATA(void*, sqlda*, sqlda*, sqlca*) noexcept;
int32_t zVQUERYLISTFEATURES(void*, sqlda*, sqlda*, sqlca*) noexcept;
int32_t zVQUERYSEARCH(void*, sqlda*, sqlda*, sqlca*) noexcept;
int32_t zVQUERYSTRINGSEARCH(void*, sqlda*, sqlda*, sqlca*) noexcept;

// The database server's privilege check, which these tests run without: every table and column
// whose name is "DENIED" is refused, every other one may be read.
int32_t sqludf_privilege(const char*, const char* table, const char*, int32_t) {
  return std::strcmp(table, "DENIED") == 0 ? SQLUDF_RC_NO_PRIVILEGE : SQLUDF_RC_OK;
}
}

namespace {

using kmx::udfapi::test::Answer;
using kmx::udfapi::test::Bytes;
using kmx::udfapi::test::rcReply;
using kmx::udfapi::test::ScriptServer;

// A reply of the query service: code, insert, then the fields.
Answer reply(long rc, const std::string& insert, const std::string& fields = {}) {
  return Answer{RETURN_CODE, Bytes().i32(rc).str(insert).raw(fields), 0};
}

// A query procedure's descriptor: code, message, then the entries given by letter (i integer,
// d double, s string of 64 bytes, v long varchar of 512 bytes) with their values.
class Call {
 public:
  struct Arg {
    char kind;
    std::string text;  // strings
    int32_t number;    // integers
    bool input;
  };
  explicit Call(std::vector<Arg> args) {
    args.insert(args.begin(), {Arg{'i', {}, 0, false}, Arg{'m', {}, 0, false}});
    raw_.resize(sqldaSize(static_cast<int>(args.size()), 0));
    da_ = reinterpret_cast<sqlda*>(raw_.data());
    sqldaInit(da_, static_cast<int>(args.size()), 0);
    da_->sqld = static_cast<int16_t>(args.size());
    data_.resize(args.size());
    ind_.resize(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      const Arg& a = args[i];
      int16_t type = 497, len = 4;
      if (a.kind == 'd') type = 481, len = 8;
      if (a.kind == 's') type = 461, len = 64;
      if (a.kind == 'v') type = 457, len = 512;
      if (a.kind == 'm') type = 461, len = 1025;  // the message, as rql sql gives it
      data_[i].assign(static_cast<size_t>(len) + 2, '\0');
      if (a.kind == 'i') std::memcpy(data_[i].data(), &a.number, 4);
      if (a.kind == 's') std::memcpy(data_[i].data(), a.text.c_str(), a.text.size() + 1);
      ind_[i] = a.input ? 0 : -1;
      da_->sqlvar[i] = sqlvar{type, len, data_[i].data(), &ind_[i], {}};
    }
  }
  static Arg in(int32_t n) { return Arg{'i', {}, n, true}; }
  static Arg in(const std::string& s) { return Arg{'s', s, 0, true}; }
  static Arg out(char kind) { return Arg{kind, {}, 0, false}; }

  int32_t run(int32_t (*proc)(void*, sqlda*, sqlda*, sqlca*)) {
    ca_ = sqlca{};
    return proc(nullptr, da_, da_, &ca_);
  }
  sqlda* da() { return da_; }
  int32_t sqlcode() const { return ca_.sqlcode; }
  int32_t code() const { return integer(-2); }
  std::string message() const { return data_[1].c_str(); }
  int32_t integer(int slot) const {
    int32_t v;
    std::memcpy(&v, data_[static_cast<size_t>(slot + 2)].data(), 4);
    return v;
  }
  std::string text(int slot) const { return data_[static_cast<size_t>(slot + 2)].c_str(); }
  std::string vchar(int slot) const {
    const std::string& d = data_[static_cast<size_t>(slot + 2)];
    int16_t n;
    std::memcpy(&n, d.data(), 2);
    return std::string(d.data() + 2, static_cast<size_t>(n > 0 ? n - 1 : 0));
  }
  int16_t ind(int slot) const { return ind_[static_cast<size_t>(slot + 2)]; }

 private:
  std::vector<char> raw_;
  sqlda* da_;
  std::vector<std::string> data_;
  std::vector<int16_t> ind_;
  sqlca ca_{};
};

class QueryClient : public kmx::udfapi::test::PipeRoot {};

TEST_F(QueryClient, RequestsAndRepliesOfAUdfClient) {
  ScriptServer server("QDB");
  server.replies({rcReply(0), reply(0, "", Bytes().i32(7))});  // CONNECT, ZVQUERYCREATE
  auto c = std::make_unique<ZviQueryObjectClient>(IString("QDB"), 1);
  EXPECT_EQ(c->handle(), 7);
  EXPECT_EQ(c->errorCode(), 0);
  // A score table of two rows; the maximum 2.9 is sent as 2.
  server.replies({reply(0, "", Bytes().i32(2).str("h1").str("0.5").str("h2").str("1.5"))});
  EXPECT_EQ(c->ZvScoreFromString(IString("q"), IString("T.A"), IString("C"), 2.9), 0);
  // The string search reads the rows without consuming them.
  server.replies({reply(0, "", Bytes().i32(2).str("h1").str("0.5").str("h2").str("1.5"))});
  long count = 0;
  IString hits, distances;
  c->ZvQueryStringSearch(IString("q"), IString("T.A"), IString("C"), 5, count, hits, distances);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(hits.str(), "?h1?h2");
  EXPECT_EQ(distances.str(), "\t0.5\t1.5");
  char handle[4];
  double score = 0;
  EXPECT_EQ(c->nextResultRow(handle, sizeof handle, &score), 0);
  EXPECT_STREQ(handle, "h1");
  EXPECT_EQ(score, 0.5);
  EXPECT_EQ(c->nextResultRow(handle, 2, &score), 0);
  EXPECT_STREQ(handle, "h") << "cut within the caller's buffer";
  EXPECT_EQ(c->nextResultRow(handle, sizeof handle, &score), -1);
  EXPECT_EQ(c->nextResultRow(handle, sizeof handle, &score), -1);
  // The server's error is kept; the result is the default.
  server.replies({reply(205, "BARS.PICS PIC")});
  EXPECT_EQ(c->ZvScoreFromString(IString("q"), IString("T.A"), IString("C"), 3.0), -1);
  EXPECT_EQ(c->errorCode(), 205);
  EXPECT_EQ(c->errorString().str(), "BARS.PICS PIC");
  EXPECT_EQ(c->nextResultRow(handle, sizeof handle, &score), -1);
  c.reset();
  const auto requests = server.requests(7);
  const std::vector<long> codes = {
      CONNECT,       ZVQUERYCREATE, ZVSCORETABLEFROMSTRING, ZVSCORETABLEFROMSTRING, ZVSCORETABLEFROMSTRING,
      ZVQUERYDELETE, DISCONNECT};
  ASSERT_EQ(server.codes(), codes);
  EXPECT_EQ(requests[0].payload, Bytes().i32(1).bytes());
  EXPECT_EQ(requests[1].payload, Bytes().str("QDB").bytes());
  EXPECT_EQ(requests[2].payload, Bytes().i32(7).str("q").str("T.A").str("C").i32(2).bytes());
  EXPECT_EQ(requests[5].payload, Bytes().i32(7).bytes());
}

TEST_F(QueryClient, ProcedureClientConnectsPerRequestAndReports71WhenDown) {
  {
    ScriptServer server("QDB");
    server.replies({rcReply(0), reply(0, "", Bytes().i32(3)), rcReply(0)});
    ZviQueryObjectClient c(IString("QDB"), 0);
    EXPECT_EQ(c.handle(), 3);
    EXPECT_EQ(server.codes(3), (std::vector<long>{CONNECT, ZVQUERYCREATE, DISCONNECT}));
    // The reply's connection closes before the answer: 71.
    server.replies({rcReply(0), kmx::udfapi::test::closeConnection()});
    EXPECT_EQ(c.ZvQueryGetFeatureCount(), 0);
    EXPECT_EQ(c.errorCode(), 71);
    EXPECT_EQ(c.errorString().str(), "Vexo Server");
  }
  // No server at all: 71 for construction and every operation, handle 0.
  ZviQueryObjectClient down(IString("QDB"), 0);
  EXPECT_EQ(down.handle(), 0);
  EXPECT_EQ(down.errorCode(), 71);
  down.ZvQueryAddFeature(IString("averagecolor"));
  EXPECT_EQ(down.errorCode(), 71);
  EXPECT_EQ(down.errorString().str(), "Vexo Server");
}

TEST_F(QueryClient, ProceduresCheckTheDescriptorFirst) {
  ScriptServer server("QDB");
  server.replies({rcReply(0), reply(0, "", Bytes().i32(11))});
  const int32_t h =
      kmx::qapi::ClientTable::instance().add(std::make_unique<ZviQueryObjectClient>(IString("QDB"), 1));
  server.clear();
  // Too few entries (the search writes slots 5 to 7), an integer where a string is read.
  Call few({Call::in(h), Call::in("BARS.PICS"), Call::in(1)});
  EXPECT_EQ(few.run(zVQUERYSEARCH), 2);
  EXPECT_EQ(few.sqlcode(), -804);
  Call swapped({Call::in(h), Call::in(5)});
  EXPECT_EQ(swapped.run(zVQUERYADDFEATURE), 2);
  EXPECT_EQ(swapped.sqlcode(), -804);
  EXPECT_EQ(swapped.ind(-2), -1) << "nothing written";
  // An unknown handle, also one that looks like an address: 145, nothing sent.
  for (int32_t bad : {h + 1000, 305419896}) {
    Call del({Call::in(bad)});
    del.run(zVQUERYDELETE);
    EXPECT_EQ(del.code(), 145);
    Call add({Call::in(bad), Call::in("averagecolor")});
    add.run(zVQUERYADDFEATURE);
    EXPECT_EQ(add.code(), 145);
  }
  Call zero({Call::in(0)});
  zero.run(zVQUERYDELETE);
  EXPECT_EQ(zero.code(), 0);
  // An unsupported data type: 163, nothing sent.
  Call type6({Call::in(h), Call::in("averagecolor"), Call::in(6), Call::in("1 2 3")});
  type6.run(zVQUERYSETFEATUREDATA);
  EXPECT_EQ(type6.code(), 163);
  EXPECT_TRUE(server.requests().empty());
  // The feature list cut to the buffer size: "A BB" and 2.
  server.replies({reply(0, "", Bytes().str("A BB CCC"))});
  Call list({Call::in(h), Call::in(5), Call::out('i'), Call::out('s')});
  list.run(zVQUERYLISTFEATURES);
  EXPECT_EQ(list.code(), 0);
  EXPECT_EQ(list.integer(2), 2);
  EXPECT_EQ(list.text(3), "A BB");
  // A search: the server's outputs as long strings.
  server.replies({reply(0, "", Bytes().i32(1).str("h1?").str("0.25 "))});
  Call search({Call::in(h), Call::in("BARS.PICS"), Call::in("PIC"), Call::in(10), Call::in(0), Call::out('i'),
               Call::out('v'), Call::out('v')});
  search.run(zVQUERYSEARCH);
  EXPECT_EQ(search.code(), 0);
  EXPECT_EQ(search.integer(5), 1);
  EXPECT_EQ(search.vchar(6), "h1?");
  EXPECT_EQ(search.vchar(7), "0.25 ");
  EXPECT_EQ(search.ind(1), -128) << "an input travels no further";
  // A server error: its code and insert, the search outputs without value.
  server.replies({reply(205, "BARS.PICS NOPE")});
  Call failed({Call::in(h), Call::in("BARS.PICS"), Call::in("NOPE"), Call::in(10), Call::in(0),
               Call::out('i'), Call::out('v'), Call::out('v')});
  failed.run(zVQUERYSEARCH);
  EXPECT_EQ(failed.code(), 205);
  EXPECT_EQ(failed.message(), "BARS.PICS NOPE");
  EXPECT_EQ(failed.ind(5), -128);
  EXPECT_EQ(failed.ind(6), -128);
  Call del({Call::in(h)});
  del.run(zVQUERYDELETE);
  EXPECT_EQ(del.code(), 0);
  EXPECT_EQ(kmx::qapi::ClientTable::instance().find(h), nullptr);
}

// A server error of one insert is reported with that insert as the message; one of several
// inserts (the separator 0xFF between them shows nowhere) with the catalogue's text of its code.
TEST_F(QueryClient, MessagesOfSeveralInsertsAreTheCatalogueText) {
  ScriptServer server("QDB");
  server.replies({rcReply(0), reply(0, "", Bytes().i32(12))});
  const int32_t h =
      kmx::qapi::ClientTable::instance().add(std::make_unique<ZviQueryObjectClient>(IString("QDB"), 1));
  const struct {
    long code;
    std::string inserts, message;
  } cases[] = {
      {146, "nosuchfeature", "nosuchfeature"},
      {98, "DELETE\xffTAVOSYS.VEXOQUERIES",
       "KMX0098E: The user does not have \"DELETE\" authority on table \"TAVOSYS.VEXOQUERIES\"."},
      {166,
       "getString\xff"
       "executeDirect\xffno row",
       "KMX0166E: Statement error was found in \"getString\" while executing \"executeDirect\": \"no row\""},
  };
  for (const auto& k : cases) {
    server.replies({reply(k.code, k.inserts)});
    Call add({Call::in(h), Call::in("averagecolor")});
    add.run(zVQUERYADDFEATURE);
    EXPECT_EQ(add.code(), k.code);
    EXPECT_EQ(add.message(), k.message);
  }
  // The scoring UDFs' messages alike, without the identifier, at most 69 characters.
  EXPECT_EQ(kmx::qapi::udfMessage(166,
                                  "getString\xff"
                                  "executeDirect\xffno row"),
            "Statement error was found in \"getString\" while executing \"executeDire");
  Call del({Call::in(h)});
  del.run(zVQUERYDELETE);
  EXPECT_EQ(del.code(), 0);
}

TEST_F(QueryClient, StringSearchWithoutServer) {
  Call c({Call::in("averagecolor color=<255,0,0>"), Call::in("BARS.PICS"), Call::in("PIC"), Call::in(10),
          Call::in(0), Call::out('i'), Call::out('v'), Call::out('v')});
  EXPECT_EQ(c.run(zVQUERYSTRINGSEARCH), 2);
  EXPECT_EQ(c.code(), 71);
  EXPECT_EQ(c.message(), "Vexo Server");
  for (int slot : {5, 6, 7}) EXPECT_EQ(c.ind(slot), -128);
}

TEST(ScoreUdfs, ErrorCodesMapToStates) {
  const struct {
    int code;
    const char* state;
  } cases[] = {{70, "38610"},  {150, "38601"}, {170, "38698"}, {171, "38699"}, {172, "38624"},
               {205, "38706"}, {366, "38705"}, {374, "38705"}, {382, "38705"}, {383, "38707"},
               {71, "38624"},  {365, "38624"}, {384, "38624"}, {0, "38624"}};
  for (const auto& k : cases) EXPECT_STREQ(kmx::qapi::stateOf(k.code), k.state) << k.code;
  // The message without its identifier, at most 69 characters.
  EXPECT_EQ(kmx::qapi::udfMessage(71, "Vexo Server"), "Can't connect to \"Vexo Server\".");
  EXPECT_EQ(kmx::qapi::udfMessage(534, nullptr), "UDF not supported");
  const std::string longInsert(200, 'x');
  EXPECT_EQ(kmx::qapi::udfMessage(71, longInsert.c_str()).size(), 69u);
}

// A table the caller may not read: refused with -551 and 38704 in the SQLCA, nothing sent (no
// server is scripted: a request would answer 71).
TEST_F(QueryClient, SearchOfATableTheCallerMayNotReadSendsNothing) {
  Call c({Call::in("averagecolor color=<255,0,0>"), Call::in("BARS.DENIED"), Call::in("PIC"), Call::in(10),
          Call::in(0), Call::out('i'), Call::out('v'), Call::out('v')});
  EXPECT_EQ(c.run(zVQUERYSTRINGSEARCH), 2);
  EXPECT_EQ(c.sqlcode(), -551);
  EXPECT_EQ(c.code(), 0);
  for (int slot : {5, 6, 7}) EXPECT_EQ(c.ind(slot), -128);
}

// What the request server's query parser hands to the query object as example handles.
class HandleRecorder : public VexoQueryTarget {
 public:
  long addFeature(const IString&) override { return 0; }
  void reset() override {}
  long setFeatureColor(const IString&, const IString&) override { return 0; }
  long setFeatureHistogram(const IString&, const IString&) override { return 0; }
  long setFeatureFile(const IString&, const IString&, int) override { return 0; }
  long setFeatureHandle(const IString&, const IString& handle) override {
    handles.push_back(handle.str());
    return 0;
  }
  long setFeatureWeight(const IString&, double) override { return 0; }
  std::vector<std::string> handles;
};

// Every handle the server's parser reads from a query string, also from a string it then
// refuses, is one the read check finds, quoted or not, whatever the case of the keyword and the
// blanks around its punctuation, and also when the feature itself is named "handle".
TEST(QueryAccess, FindsEveryHandleTheServersParserReads) {
  const struct {
    const char* query;
    std::vector<std::string> handles;
  } cases[] = {
      {"averagecolor handle=<'H1 X'>", {"H1 X"}},
      {"averagecolor HANDLE = < \"H2\" > weight 2 and histogram handle=<H3>", {"H2", "H3"}},
      {"handle handle=<'H4'>", {"H4"}},
      {"averagecolor color=<1,2,3> and texture handle=<'H5'> and", {"H5"}},
      {"averagecolor handle=<'H6'> weight x", {"H6"}},
      {"averagecolor handle=<'H7", {"'"}},
      {"averagecolor color=<255,0,0>", {}},
      {"handle = < 'H8' >", {"H8"}},
  };
  for (const auto& k : cases) {
    HandleRecorder recorder;
    VexoStringParser parser(&recorder);
    parser.setQuery(IString(k.query));
    const std::vector<std::string> found = kmx::qapi::handlesOfQuery(k.query);
    for (const std::string& h : recorder.handles)
      EXPECT_NE(std::find(found.begin(), found.end(), h), found.end()) << k.query << ": " << h;
    EXPECT_EQ(found, k.handles) << k.query;
  }
}

}  // namespace
