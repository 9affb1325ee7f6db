// qapi_test.cpp: the query procedures and scoring UDFs of kmxqapi on a throw-away instance,
// with the request server serving the database. The fixture enables the database for images,
// imports five 40x40 bar images into BARS.PICS (red in 100, 75, 50, 25 and 0 percent of the
// columns, blue in the rest, IDs 1 to 5) and catalogues the column with the average colour and
// the histogram; distances to pure red rise with the blue share, so the order 1, 2, 3, 4, 5 is
// known by construction (to pure blue 5 to 1). Procedures are called through the run-time's
// CALL with descriptors built here; the UDFs through SQL as a user types it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "catalog_probe.h"
#include "image_db_fixture.h"
#include "kmxlimits.h"
#include "kmxsrv_process.h"
#include "kmxvexo.h"
#include "kmxvexodir.h"
#include "ordinary_user.h"
#include "proc_vars.h"
#include "rql_fixture.h"
#include "rqlapp.h"
#include "test_account.h"

namespace kmx::rql::test {
namespace {

using kmx::nbase::test::ProcArea;
using media::failure;
using media::rows;
using media::value;

const std::string kTop = mediaTop("kmxqapi");
[[maybe_unused]] const bool kSettingsSet =
    setImageSettings(kTop, QAPI_KMXPATH) && ::setenv("RQLMMEXPORT", (kTop + "/temp").c_str(), 1) == 0;

std::string& handleOf(int n) {
  static std::string handles[6];
  return handles[n];
}

// One argument of a query procedure: its entry, and whether it carries a value in.
struct Arg {
  ProcArea::Var var;
  bool input;
  int32_t integer = 0;
  double real = 0;
};
Arg in(int32_t n) { return Arg{ProcArea::integer(), true, n}; }
Arg in(const std::string& s) { return Arg{ProcArea::str(1025, s), true}; }
Arg inReal(double d) { return Arg{ProcArea::real(), true, 0, d}; }
Arg outInt() { return Arg{ProcArea::integer(), false}; }
Arg outReal() { return Arg{ProcArea::real(), false}; }
Arg outText(int16_t n = 1025) { return Arg{ProcArea::str(n), false}; }
Arg outLong() { return Arg{ProcArea::longText(16000), false}; }

// Ends the unit of work of a CALL as an application does (rql sql alike): committed when the
// CALL ran, rolled back when it failed, so that no lock of it outlives the CALL.
void endUnitOfWork(int sqlcode) {
  sqlca end;
  if (sqlcode < 0)
    rqlaRollback(&end);
  else
    rqlaCommit(&end);
}

// A query procedure called through the run-time's CALL: entries 0 and 1 are its return code
// and message, slot k is entry k + 2.
class QueryCall {
 public:
  QueryCall(const char* entry, const std::vector<Arg>& args) : area_(vars(args)) {
    area_.setInd(0, -1);
    area_.setInd(1, -1);
    for (size_t i = 0; i < args.size(); ++i) {
      area_.setInd(i + 2, args[i].input ? 0 : -1);
      if (args[i].var.type == 497) area_.setInteger(i + 2, args[i].integer);
      if (args[i].var.type == 481) area_.setReal(i + 2, args[i].real);
    }
    const std::string name = std::string("KMXQAPI.DLL!") + entry;
    sqlcode_ = rqlaCall("KMXCALL3", name.c_str(), area_.da(), &ca_);
    endUnitOfWork(sqlcode_);
  }
  int sqlcode() const { return sqlcode_; }
  int32_t code() const { return area_.integerAt(0); }
  std::string message() const { return area_.ind(1) == 0 ? area_.text(1) : std::string(); }
  int32_t integer(size_t slot) const { return area_.integerAt(slot + 2); }
  double real(size_t slot) const { return area_.realAt(slot + 2); }
  std::string text(size_t slot) const { return area_.text(slot + 2); }
  std::string longText(size_t slot) const { return area_.longTextAt(slot + 2); }
  int16_t ind(size_t slot) const { return area_.ind(slot + 2); }

 private:
  static std::vector<ProcArea::Var> vars(const std::vector<Arg>& args) {
    std::vector<ProcArea::Var> v = {ProcArea::integer(), ProcArea::str(2049)};
    for (const Arg& a : args) v.push_back(a.var);
    return v;
  }
  ProcArea area_;
  sqlca ca_{};
  int sqlcode_ = 0;
};

// The handles of a hits text whose handles each end with end ("?"), or begin with it.
std::vector<std::string> split(const std::string& text, char mark, bool before) {
  std::vector<std::string> out;
  size_t start = before ? 1 : 0;
  if (before && (text.empty() || text[0] != mark)) return {"<no leading mark>"};
  for (size_t q = text.find(mark, start); q != std::string::npos; q = text.find(mark, start)) {
    out.push_back(text.substr(start, q - start));
    start = q + 1;
  }
  if (before) out.push_back(text.substr(start));
  return out;
}

std::vector<std::string> handles(std::initializer_list<int> ns) {
  std::vector<std::string> out;
  for (int n : ns) out.push_back(handleOf(n));
  return out;
}

// The IDs of table (BARS.PICS unless given) in the order a score table gives them.
std::vector<std::string> idsOf(Connection& c, const std::string& tableFunction,
                               const std::string& table = "BARS.PICS") {
  std::vector<std::string> out;
  for (auto& r : rows(c, "SELECT P.ID FROM TABLE(" + tableFunction + ") AS T, " + table +
                             " P WHERE CAST(T.IMAGE_ID AS VARCHAR(250)) = CAST(P.PIC AS "
                             "VARCHAR(250)) ORDER BY T.SCORE"))
    out.push_back(r[0]);
  return out;
}

std::vector<std::string> column(const std::vector<std::vector<std::string>>& rs) {
  std::vector<std::string> out;
  for (auto& r : rs) out.push_back(r.empty() ? "" : r[0]);
  return out;
}

const std::vector<std::string> kRedFirst = {"1", "2", "3", "4", "5"};
const std::vector<std::string> kBlueFirst = {"5", "4", "3", "2", "1"};

class Qapi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = ThrowAwayInstance::shared().database();
    // The administration and image client libraries bind their packages on demand from
    // $KMXPATH/bin (the sampler procedures enable their tables through the image client).
    std::string handles[6];
    setUpBarsDatabase(kTop, db_, BUILT_LIB_DIR, KMXSRV_PATH, "kmxqapisrv", BIND_FILE_DIR,
                      {"kmxbadm3.bnd", "kmxbenb3.bnd", "kmxicnt3.bnd"}, &server_, handles);
    if (HasFatalFailure()) return;
    for (int n = 1; n <= 5; ++n) handleOf(n) = handles[n];
    makeColumnCatalog(db_, "BARS.PICS", "PIC", {"averagecolor", "histogram"});
    for (int id = 1; id <= 3; ++id) importBar(db_, "BARS.CATS", id);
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

  static std::string db_;
  static KmxsrvProcess* server_;
};

std::string Qapi::db_;
KmxsrvProcess* Qapi::server_ = nullptr;

TEST_F(Qapi, QueryProceduresBuildAndSearchAQuery) {
  QueryCall create("zVQUERYCREATE", {outInt()});
  ASSERT_EQ(create.sqlcode(), 0);
  ASSERT_EQ(create.code(), 0) << create.message();
  const int32_t h = create.integer(0);
  EXPECT_GT(h, 0);
  EXPECT_EQ(QueryCall("zVQUERYADDFEATURE", {in(h), in("averagecolor")}).code(), 0);
  EXPECT_EQ(QueryCall("zVQUERYSETFEATUREDATA", {in(h), in("averagecolor"), in(4), in("255 0 0")}).code(), 0);
  QueryCall search("zVQUERYSEARCH",
                   {in(h), in("BARS.PICS"), in("PIC"), in(10), in(0), outInt(), outLong(), outLong()});
  ASSERT_EQ(search.code(), 0) << search.message();
  EXPECT_EQ(search.integer(5), 5);
  EXPECT_EQ(split(search.longText(6), '?', false), handles({1, 2, 3, 4, 5}));
  std::vector<double> scores;
  for (const std::string& s : split(search.longText(7), ' ', false))
    scores.push_back(std::strtod(s.c_str(), nullptr));
  ASSERT_EQ(scores.size(), 5u);
  EXPECT_TRUE(std::is_sorted(scores.begin(), scores.end())) << search.longText(7);
  EXPECT_LT(scores.front(), scores.back());
  // The string search: "?" before each handle, a tab before each score.
  QueryCall byString("zVQUERYSTRINGSEARCH", {in("averagecolor color=<255,0,0>"), in("BARS.PICS"), in("PIC"),
                                             in(10), in(0), outInt(), outLong(), outLong()});
  ASSERT_EQ(byString.code(), 0) << byString.message();
  EXPECT_EQ(byString.integer(5), 5);
  EXPECT_EQ(split(byString.longText(6), '?', true), handles({1, 2, 3, 4, 5}));
  const auto tabbed = split(byString.longText(7), '\t', true);
  EXPECT_EQ(tabbed.size(), 5u);
  // Count, weight, list.
  QueryCall count("zVQUERYGETFEATURECOUNT", {in(h), outInt()});
  EXPECT_EQ(count.code(), 0);
  EXPECT_EQ(count.integer(1), 1);
  EXPECT_EQ(QueryCall("zVQUERYSETFEATUREWEIGHT", {in(h), in("averagecolor"), inReal(2.5)}).code(), 0);
  QueryCall weight("zVQUERYGETFEATUREWEIGHT", {in(h), in("averagecolor"), outReal()});
  EXPECT_EQ(weight.code(), 0);
  EXPECT_EQ(weight.real(2), 2.5);
  QueryCall list("zVQUERYLISTFEATURES", {in(h), in(100), outInt(), outText()});
  EXPECT_EQ(list.code(), 0);
  EXPECT_EQ(list.integer(2), 1);
  EXPECT_EQ(list.text(3), "ZvColorFeatureClass");
  // An unsupported data type changes nothing.
  EXPECT_EQ(QueryCall("zVQUERYSETFEATUREDATA", {in(h), in("averagecolor"), in(6), in("1")}).code(), 163);
  // Named queries: from the handle (42) and from a string (501), searched and deleted.
  QueryCall("zVQUERYNAMEDELETE", {in("REDH")});
  QueryCall("zVQUERYNAMEDELETE", {in("BLUES")});
  EXPECT_EQ(QueryCall("zVQUERYNAMECREATE", {in(h), in("REDH"), in("red first")}).code(), 0);
  EXPECT_EQ(
      QueryCall("zVQUERYNAMECREATE501", {in("averagecolor color=<0,0,255>"), in("BLUES"), in("")}).code(), 0);
  QueryCall bad501("zVQUERYNAMECREATE501", {in("averagecolor color=<0,0"), in("BROKEN"), in("")});
  EXPECT_EQ(bad501.code(), 382);
  for (const auto& [name, order] :
       {std::pair<const char*, std::vector<std::string>>{"REDH", handles({1, 2, 3, 4, 5})},
        std::pair<const char*, std::vector<std::string>>{"BLUES", handles({5, 4, 3, 2, 1})}}) {
    QueryCall byName("zVQUERYNAMESEARCH",
                     {in(name), in("BARS.PICS"), in("PIC"), in(10), in(0), outInt(), outLong(), outLong()});
    EXPECT_EQ(byName.code(), 0) << name << ": " << byName.message();
    EXPECT_EQ(split(byName.longText(6), '?', false), order) << name;
  }
  EXPECT_EQ(QueryCall("zVQUERYNAMEDELETE", {in("REDH")}).code(), 0);
  QueryCall gone("zVQUERYNAMEDELETE", {in("REDH")});
  EXPECT_EQ(gone.code(), 171);
  EXPECT_EQ(gone.message(), "REDH");
  EXPECT_EQ(QueryCall("zVQUERYNAMEDELETE", {in("BLUES")}).code(), 0);
  EXPECT_EQ(QueryCall("zVQUERYDELETE", {in(h)}).code(), 0);
  // Deleted, zero, and a number that would be an address elsewhere.
  EXPECT_EQ(QueryCall("zVQUERYADDFEATURE", {in(h), in("histogram")}).code(), 145);
  EXPECT_EQ(QueryCall("zVQUERYDELETE", {in(0)}).code(), 0);
  EXPECT_EQ(QueryCall("zVQUERYDELETE", {in(305419896)}).code(), 145);
}

// A hit list longer than its output entry is cut after its last whole handle, and the count is
// the number of handles delivered, with as many scores: the string search ("?" before each
// handle) and the search of a query handle ("?" after each), for outputs of room for 0 to 3
// handles and half of the next.
TEST_F(Qapi, SearchCountsTheWholeHandlesItDelivers) {
  QueryCall create("zVQUERYCREATE", {outInt()});
  const int32_t h = create.integer(0);
  ASSERT_EQ(QueryCall("zVQUERYADDFEATURE", {in(h), in("averagecolor")}).code(), 0);
  ASSERT_EQ(QueryCall("zVQUERYSETFEATUREDATA", {in(h), in("averagecolor"), in(4), in("255 0 0")}).code(), 0);
  const auto listOf = [](int16_t room) { return Arg{ProcArea::longText(room), false}; };
  const struct {
    const char* entry;
    Arg first;
    bool markBefore;
    char scoreMark;
  } cases[] = {{"zVQUERYSTRINGSEARCH", in("averagecolor color=<255,0,0>"), true, '\t'},
               {"zVQUERYSEARCH", in(h), false, ' '}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.entry);
    const auto call = [&](const Arg& hits) {
      return QueryCall(
          k.entry, {k.first, in("BARS.PICS"), in("PIC"), in(2147483647), in(0), outInt(), hits, outLong()});
    };
    const QueryCall whole = call(outLong());
    ASSERT_EQ(whole.code(), 0) << whole.message();
    const std::vector<std::string> all = split(whole.longText(6), '?', k.markBefore);
    ASSERT_EQ(all.size(), 5u) << whole.longText(6);
    EXPECT_EQ(whole.integer(5), 5);
    size_t room = 1;  // the NUL
    for (int fit = 0; fit <= 3; ++fit) {
      const QueryCall cut = call(listOf(static_cast<int16_t>(room + all[fit].size() / 2)));
      ASSERT_EQ(cut.code(), 0) << cut.message();
      EXPECT_EQ(cut.integer(5), fit);
      const std::string text = cut.longText(6);
      EXPECT_EQ(fit == 0 ? std::vector<std::string>() : split(text, '?', k.markBefore),
                std::vector<std::string>(all.begin(), all.begin() + fit))
          << text;
      const std::string scores = cut.longText(7);
      EXPECT_EQ(static_cast<int>(std::count(scores.begin(), scores.end(), k.scoreMark)), fit) << scores;
      room += all[fit].size() + 1;
    }
  }
  EXPECT_EQ(QueryCall("zVQUERYDELETE", {in(h)}).code(), 0);
}

// The searches that make a client of their own (string, named) send its create, its search (a
// score table read row by row) and its delete on one connection of the request server, taken
// once and given back at the end, never a connection per request.
TEST_F(Qapi, OwnClientOfASearchUsesOneConnection) {
  auto requestCodes = [](const std::string& trace) {
    std::vector<long> codes;
    for (size_t at = trace.find("::: "); at != std::string::npos; at = trace.find("::: ", at + 4)) {
      const size_t open = trace.find('(', at), close = trace.find(')', at);
      if (open != std::string::npos && close != std::string::npos && open < close)
        codes.push_back(std::strtol(trace.substr(open + 1, close - open - 1).c_str(), nullptr, 10));
    }
    return codes;
  };
  const size_t before = server_->file(db_ + ".trc").size();
  const size_t trips = tracedRoundTrips(*server_, db_);
  QueryCall byString("zVQUERYSTRINGSEARCH", {in("averagecolor color=<255,0,0>"), in("BARS.PICS"), in("PIC"),
                                             in(10), in(0), outInt(), outLong(), outLong()});
  ASSERT_EQ(byString.code(), 0) << byString.message();
  EXPECT_EQ(split(byString.longText(6), '?', true), handles({1, 2, 3, 4, 5}));
  EXPECT_EQ(requestCodes(server_->file(db_ + ".trc").substr(before)),
            (std::vector<long>{CONNECT, ZVQUERYCREATE, ZVSCORETABLEFROMSTRING, ZVQUERYDELETE, DISCONNECT}));
  EXPECT_EQ(tracedRoundTrips(*server_, db_), trips + 3)
      << "CONNECT goes with the create, the delete with DISCONNECT";
}

// The pipe connections kmxsrv accepted so far (one trace line per accepted client).
size_t acceptedPipes(KmxsrvProcess& server, const std::string& db) {
  return countOf(server.file(db + ".trc"), "Back from transaction thread");
}

// A session's procedures keep their pipe to the request server from one CALL to the next: no
// new connection is accepted, and each CALL still takes a pool connection and gives it back.
TEST_F(Qapi, CallsOfOneSessionShareOnePipe) {
  QueryCall create("zVQUERYCREATE", {outInt()});
  ASSERT_EQ(create.code(), 0) << create.message();
  const int32_t h = create.integer(0);
  const size_t pipes = acceptedPipes(*server_, db_);
  const size_t before = server_->file(db_ + ".trc").size();
  // A request that may change its query waits for CONNECT's answer and goes with DISCONNECT:
  // two round trips; a search goes with both: one.
  size_t trips = tracedRoundTrips(*server_, db_);
  EXPECT_EQ(QueryCall("zVQUERYADDFEATURE", {in(h), in("averagecolor")}).code(), 0);
  EXPECT_EQ(tracedRoundTrips(*server_, db_), trips + 2);
  EXPECT_EQ(QueryCall("zVQUERYSETFEATUREDATA", {in(h), in("averagecolor"), in(4), in("255 0 0")}).code(), 0);
  trips = tracedRoundTrips(*server_, db_);
  QueryCall search("zVQUERYSEARCH",
                   {in(h), in("BARS.PICS"), in("PIC"), in(10), in(0), outInt(), outLong(), outLong()});
  EXPECT_EQ(split(search.longText(6), '?', false), handles({1, 2, 3, 4, 5}));
  EXPECT_EQ(tracedRoundTrips(*server_, db_), trips + 1);
  EXPECT_EQ(QueryCall("zVQUERYDELETE", {in(h)}).code(), 0);
  EXPECT_EQ(acceptedPipes(*server_, db_), pipes);
  const std::string trace = server_->file(db_ + ".trc").substr(before);
  EXPECT_EQ(countOf(trace, "::: CONNECT("), 4u) << trace;
  EXPECT_EQ(countOf(trace, "::: DISCONNECT("), 4u) << trace;
}

// A statement's score table keeps its pipe for the session's next statement, but only for the
// same user: after SET ROLE the function gets a pipe of its own, and each user's pipe serves
// that user's later statements.
TEST_F(Qapi, PipesAreKeptPerUser) {
  Connection c;
  c.execOk("DROP ROLE IF EXISTS KMXQPIPE");
  c.execOk("CREATE ROLE KMXQPIPE");
  c.execOk("GRANT USAGE ON SCHEMA TAVOSYS TO KMXQPIPE");
  c.execOk("GRANT SELECT ON BARS.PICS TO KMXQPIPE");
  const std::string count =
      "SELECT COUNT(*) FROM TABLE(TAVOSYS.ZVSCORETBFROMSTR('averagecolor color=<255,0,0>', 'BARS.PICS', "
      "'PIC', 5)) AS T";
  ASSERT_EQ(c.scalar(count), "5");
  size_t pipes = acceptedPipes(*server_, db_);
  EXPECT_EQ(c.scalar(count), "5");
  EXPECT_EQ(acceptedPipes(*server_, db_), pipes) << "the same user's second statement";
  c.execOk("SET ROLE KMXQPIPE");
  EXPECT_EQ(c.scalar(count), "5");
  EXPECT_EQ(acceptedPipes(*server_, db_), pipes + 1) << "another user never gets the first user's pipe";
  c.execOk("RESET ROLE");
  EXPECT_EQ(c.scalar(count), "5");
  c.execOk("SET ROLE KMXQPIPE");
  EXPECT_EQ(c.scalar(count), "5");
  EXPECT_EQ(acceptedPipes(*server_, db_), pipes + 1) << "each user's own pipe is kept";
  c.execOk("RESET ROLE");
  c.execOk("REVOKE USAGE ON SCHEMA TAVOSYS FROM KMXQPIPE");
  c.execOk("REVOKE SELECT ON BARS.PICS FROM KMXQPIPE");
  c.execOk("DROP ROLE KMXQPIPE");
}

// A restart of the request server between two CALLs: the kept pipe is found dead at CONNECT and
// replaced once, so the next CALL works. A handle made before the restart names a query object
// that is gone: 145 and nothing sent, also when the new server holds another query under the
// same server number (here: after a second restart, the first object of each server).
TEST_F(Qapi, RestartBetweenCallsReopensThePipeAndOldHandlesAreGone) {
  auto restart = [&] {
    server_->stop(SIGKILL);
    server_->start({"-t", "-f", db_}, db_);
  };
  auto makeRed = [](int32_t* h) {
    QueryCall create("zVQUERYCREATE", {outInt()});
    ASSERT_EQ(create.code(), 0) << create.message();
    *h = create.integer(0);
    ASSERT_EQ(QueryCall("zVQUERYADDFEATURE", {in(*h), in("averagecolor")}).code(), 0);
    ASSERT_EQ(QueryCall("zVQUERYSETFEATUREDATA", {in(*h), in("averagecolor"), in(4), in("255 0 0")}).code(),
              0);
  };
  int32_t before = 0, first = 0, second = 0;
  makeRed(&before);
  restart();
  // A search goes out with its CONNECT: on the dead kept pipe it gets no answer, and on the new
  // pipe, which leads to another server, it is not sent.
  QueryCall early("zVQUERYSEARCH",
                  {in(before), in("BARS.PICS"), in("PIC"), in(10), in(0), outInt(), outLong(), outLong()});
  EXPECT_EQ(early.code(), 145);
  makeRed(&first);  // the first query object of this server
  restart();
  QueryCall create("zVQUERYCREATE", {outInt()});  // and of this one: the same server number
  ASSERT_EQ(create.code(), 0) << create.message();
  second = create.integer(0);
  const size_t sent = server_->file(db_ + ".trc").size();
  for (int32_t old : {before, first}) {
    QueryCall count("zVQUERYGETFEATURECOUNT", {in(old), outInt()});
    EXPECT_EQ(count.code(), 145) << old;
    QueryCall search("zVQUERYSEARCH",
                     {in(old), in("BARS.PICS"), in("PIC"), in(10), in(0), outInt(), outLong(), outLong()});
    EXPECT_EQ(search.code(), 145) << old;
    EXPECT_EQ(search.ind(5), -128) << old;
  }
  EXPECT_EQ(countOf(server_->file(db_ + ".trc").substr(sent), "::: ZVQUERY"), 0u);
  QueryCall fresh("zVQUERYGETFEATURECOUNT", {in(second), outInt()});
  EXPECT_EQ(fresh.code(), 0);
  EXPECT_EQ(fresh.integer(1), 0) << "no feature of an old query reached the new one";
  for (int32_t h : {before, first, second}) EXPECT_EQ(QueryCall("zVQUERYDELETE", {in(h)}).code(), 0) << h;
}

// The server's one pool connection held by another client: a CALL's CONNECT is refused after the
// pool's wait. A search, which goes with its CONNECT, is answered without a connection and the
// CALL gives 71 with nothing written; the score table, whose create goes with its CONNECT too,
// fails with 38624 and evaluates nothing. Once the connection is free both work again on the
// same session.
TEST_F(Qapi, RefusedConnectLeavesNothingAndTheNextCallWorks) {
  auto restart = [&](bool narrow) {
    server_->stop(SIGTERM);
    if (narrow) {
      ::setenv("KMXSRV_POOLMAX", "1", 1);
      ::setenv("KMXSRV_POOLWAIT", "1", 1);
    }
    server_->start({"-t", "-f", db_}, db_);
    ::unsetenv("KMXSRV_POOLMAX");
    ::unsetenv("KMXSRV_POOLWAIT");
  };
  restart(true);
  QueryCall create("zVQUERYCREATE", {outInt()});
  ASSERT_EQ(create.code(), 0) << create.message();
  const int32_t h = create.integer(0);
  ASSERT_EQ(QueryCall("zVQUERYADDFEATURE", {in(h), in("averagecolor")}).code(), 0);
  ASSERT_EQ(QueryCall("zVQUERYSETFEATUREDATA", {in(h), in("averagecolor"), in(4), in("255 0 0")}).code(), 0);
  Connection c;
  const std::string table = "TAVOSYS.ZVSCORETBFROMSTR('averagecolor color=<255,0,0>', 'BARS.PICS', 'PIC', 5)";
  {
    // Another client takes the one pool connection and keeps it.
    std::unique_ptr<::Connection> holder(::Connection::newClient(IString(db_.c_str())));
    ASSERT_EQ(holder->connect(), 0);
    auto* connect = new CommPacket(CONNECT, kCommBlockSize);
    connect->add(1L);
    ASSERT_EQ(holder->send(connect), 0);
    std::unique_ptr<CommPacket> granted(holder->receive());
    ASSERT_TRUE(granted);
    ASSERT_EQ(granted->next32(), 0);
    const size_t before = server_->file(db_ + ".trc").size();
    QueryCall search("zVQUERYSEARCH",
                     {in(h), in("BARS.PICS"), in("PIC"), in(10), in(0), outInt(), outLong(), outLong()});
    EXPECT_EQ(search.code(), 71);
    EXPECT_EQ(search.message(), "Vexo Server");
    EXPECT_EQ(search.ind(5), -128);
    const std::string v = value(c, "SELECT * FROM TABLE(" + table + ") AS T");
    EXPECT_EQ(v.substr(0, 12), "<error 38624") << v;
    const std::string trace = server_->file(db_ + ".trc").substr(before);
    EXPECT_EQ(countOf(trace, "::: ZVQUERYCREATE("), 1u) << trace;
    EXPECT_EQ(countOf(trace, "::: ZVSCORETABLEFROMSTRING("), 0u) << "nothing evaluated: " << trace;
  }
  EXPECT_TRUE(
      eventually([&] { return countOf(server_->file(db_ + ".trc"), "client left without DISCONNECT") > 0; }));
  QueryCall search("zVQUERYSEARCH",
                   {in(h), in("BARS.PICS"), in("PIC"), in(10), in(0), outInt(), outLong(), outLong()});
  EXPECT_EQ(search.code(), 0) << search.message();
  EXPECT_EQ(split(search.longText(6), '?', false), handles({1, 2, 3, 4, 5}));
  EXPECT_EQ(idsOf(c, table), kRedFirst);
  EXPECT_EQ(QueryCall("zVQUERYDELETE", {in(h)}).code(), 0);
  restart(false);
}

TEST_F(Qapi, RqlSqlTypesTheQueryProceduresArguments) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  auto sql = [&](const std::string& statement) { return inst.rql({"sql", db_, statement}); };
  // Markers become the procedure's outputs by position: a long string shows its text.
  CommandResult r =
      sql("CALL \"KMXQAPI.DLL!zVQUERYSTRINGSEARCH\"(?, ?, 'averagecolor color=<255,0,0>', 'BARS.PICS', "
          "'PIC', 2, 0, "
          "?, ?, ?)");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("?" + handleOf(1) + "?" + handleOf(2).substr(0, 40)), std::string::npos) << r.out;
  // A decimal number for a double; an unknown handle answers 145.
  r = sql("CALL \"KMXQAPI.DLL!zVQUERYSETFEATUREWEIGHT\"(?, ?, 987654, 'averagecolor', 2.5)");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "ARG1  ARG2") << r.out;
  EXPECT_NE(r.out.find("145"), std::string::npos) << r.out;
  // The count and the types are checked before the CALL.
  for (const char* bad :
       {"CALL \"KMXQAPI.DLL!zVQUERYDELETE\"(?, ?, 'x')", "CALL \"KMXQAPI.DLL!zVQUERYSEARCH\"(?, ?, 1)",
        "CALL \"KMXQAPI.DLL!zVQUERYSEARCH\"(?, ?, 1, 'BARS.PICS', 'PIC', 5, 0, ?, 'x', ?)"}) {
    r = sql(bad);
    EXPECT_NE(r.status, 0) << bad << ": " << r.out;
  }
}

TEST_F(Qapi, ScoreTablesRankByConstruction) {
  Connection c;
  const struct {
    const char* call;
    std::vector<std::string> ids;
  } cases[] = {
      {"TAVOSYS.ZVSCORETBFROMSTR('averagecolor color=<255,0,0>', 'BARS.PICS', 'PIC', 5)", kRedFirst},
      {"TAVOSYS.ZVSCORETBFROMSTR('averagecolor color=<0,0,255>', 'BARS.PICS', 'PIC', 5)", kBlueFirst},
      {"TAVOSYS.ZVSCORETBFROMSTR('averagecolor color=<255,0,0>', 'BARS.PICS', 'PIC', 3)", {"1", "2", "3"}},
      {"TAVOSYS.ZVSCORETBFROMSTR('averagecolor color=<255,0,0>', 'BARS.PICS', 'PIC')", kRedFirst},
      {"TAVOSYS.ZVSCORETBFROMSTR('averagecolor color=<255,0,0> and histogram histogram=<(100,255,0,0)> "
       "weight 2', 'BARS.PICS', 'PIC', 5)",
       kRedFirst},
  };
  for (const auto& k : cases) EXPECT_EQ(idsOf(c, k.call), k.ids) << k.call;
}

TEST_F(Qapi, ScalarScoresAndRanks) {
  Connection c;
  const char* const blue = "'averagecolor color=<0,0,255>'";
  EXPECT_EQ(column(rows(c, std::string("SELECT ID FROM BARS.PICS ORDER BY TAVOSYS.ZVSCOREFROMSTR(") + blue +
                               ", PIC)")),
            kBlueFirst);
  EXPECT_EQ(column(rows(c, std::string("SELECT ID FROM BARS.PICS ORDER BY TAVOSYS.ZVSCOREFROMSTR(PIC, ") +
                               blue + ")")),
            kBlueFirst);
  // A named query stored from a string ranks through ZVRANK.
  QueryCall("zVQUERYNAMEDELETE", {in("RED")});
  ASSERT_EQ(QueryCall("zVQUERYNAMECREATE501", {in("averagecolor color=<255,0,0>"), in("RED"), in("")}).code(),
            0);
  EXPECT_EQ(column(rows(c, "SELECT ID FROM BARS.PICS ORDER BY TAVOSYS.ZVRANK('RED', PIC)")), kRedFirst);
  EXPECT_EQ(value(c, "SELECT TAVOSYS.ZVRANK('RED', PIC) FROM BARS.PICS WHERE ID = 3"), "3");
  // The forms that are not supported.
  for (const char* sql : {"SELECT TAVOSYS.ZVSCORE('RED', PIC) FROM BARS.PICS",
                          "SELECT TAVOSYS.ZVSCOREFROMNAME('RED', PIC) FROM BARS.PICS",
                          "SELECT TAVOSYS.ZVSCOREFROMNAME(PIC, 'RED') FROM BARS.PICS",
                          "SELECT * FROM TABLE(TAVOSYS.ZVSCORETBFROMNAME('RED', 'BARS.PICS', 'PIC')) AS T"}) {
    const std::string v = value(c, sql);
    EXPECT_EQ(v.substr(0, 12), "<error 38710") << sql;
    EXPECT_NE(v.find("UDF not supported"), std::string::npos) << v;
  }
  QueryCall("zVQUERYNAMEDELETE", {in("RED")});
  // An image imported after cataloguing (automatic cataloguing off) has no score: -1 in the
  // query-first order, NULL in the image-first order.
  c.execOk("INSERT INTO BARS.PICS VALUES (6, TAVOSYS.RQLImage('" + db_ + "', 'bar1.bmp', 'ASIS', 1, NULL))");
  EXPECT_EQ(
      value(c, std::string("SELECT TAVOSYS.ZVSCOREFROMSTR(") + blue + ", PIC) FROM BARS.PICS WHERE ID = 6"),
      "-1");
  EXPECT_EQ(
      value(c, std::string("SELECT TAVOSYS.ZVSCOREFROMSTR(PIC, ") + blue + ") FROM BARS.PICS WHERE ID = 6"),
      "<null>");
  c.execOk("DELETE FROM BARS.PICS WHERE ID = 6");
}

TEST_F(Qapi, ScoreTableReportsWhatWentWrong) {
  Connection c;
  const struct {
    const char* query;
    const char* table;
    const char* column;
    const char* state;
  } cases[] = {
      {"averagecolor color=<255,0", "BARS.PICS", "PIC", "38705"},
      {"averagecolor color=<255,0,0>", "BARS.PICS", "ID", "38706"},
      {"averagecolor color=<255,0,0>", "BARS.NOPE'' OR ''A''=''A", "PIC", "38706"},
  };
  for (const auto& k : cases) {
    const std::string sql = std::string("SELECT * FROM TABLE(TAVOSYS.ZVSCORETBFROMSTR('") + k.query + "', '" +
                            k.table + "', '" + k.column + "', 5)) AS T";
    EXPECT_EQ(failure(c, sql), k.state) << sql;
  }
  EXPECT_EQ(value(c, "SELECT COUNT(*) FROM BARS.PICS"), "5") << "the session goes on";
}

// Nulls reach the scoring entries and are refused with 38600; a score table of fewer than one row
// and a colour component outside 0 to 255 are errors too, never a null or an empty table.
TEST_F(Qapi, NullsAndBadValuesAreRefused) {
  Connection c;
  const std::string red = "'averagecolor color=<255,0,0>'";
  const struct {
    std::string sql;
    const char* state;
  } cases[] = {
      {"SELECT TAVOSYS.ZVSCOREFROMSTR(CAST(NULL AS VARCHAR(1024)), PIC) FROM BARS.PICS", "38600"},
      {"SELECT TAVOSYS.ZVSCOREFROMSTR(PIC, CAST(NULL AS VARCHAR(1024))) FROM BARS.PICS", "38600"},
      {"SELECT TAVOSYS.ZVSCOREFROMSTR(" + red + ", CAST(NULL AS TAVOSYS.RQLIMAGE)) FROM BARS.PICS", "38600"},
      {"SELECT TAVOSYS.ZVRANK(CAST(NULL AS VARCHAR(18)), PIC) FROM BARS.PICS", "38600"},
      {"SELECT * FROM TABLE(TAVOSYS.ZVSCORETBFROMSTR(CAST(NULL AS VARCHAR(1024)), 'BARS.PICS', 'PIC', 5)) AS "
       "T",
       "38600"},
      {"SELECT * FROM TABLE(TAVOSYS.ZVSCORETBFROMSTR(" + red + ", CAST(NULL AS VARCHAR(32)), 'PIC', 5)) AS T",
       "38600"},
      {"SELECT * FROM TABLE(TAVOSYS.ZVSCORETBFROMSTR(" + red +
           ", 'BARS.PICS', CAST(NULL AS VARCHAR(18)))) AS T",
       "38600"},
      {"SELECT * FROM TABLE(TAVOSYS.ZVSCORETBFROMSTR(" + red +
           ", 'BARS.PICS', 'PIC', CAST(NULL AS INTEGER))) AS T",
       "38600"},
      {"SELECT * FROM TABLE(TAVOSYS.ZVSCORETBFROMSTR(" + red + ", 'BARS.PICS', 'PIC', 0)) AS T", "38624"},
      {"SELECT * FROM TABLE(TAVOSYS.ZVSCORETBFROMSTR(" + red + ", 'BARS.PICS', 'PIC', -3)) AS T", "38624"},
      {"SELECT * FROM TABLE(TAVOSYS.ZVSCORETBFROMSTR('averagecolor color=<300,0,0>', 'BARS.PICS', 'PIC', 5)) "
       "AS T",
       "38705"},
      {"SELECT * FROM TABLE(TAVOSYS.ZVSCORETBFROMSTR('histogram histogram=<(100,0,256,0)>', 'BARS.PICS', "
       "'PIC', "
       "5)) AS T",
       "38705"},
      {"SELECT TAVOSYS.ZVSCOREFROMSTR('averagecolor color=<0,0,-1>', PIC) FROM BARS.PICS", "38705"},
  };
  for (const auto& k : cases) EXPECT_EQ(failure(c, k.sql), k.state) << k.sql;
  // The edges of the range are taken.
  EXPECT_EQ(idsOf(c, "TAVOSYS.ZVSCORETBFROMSTR('averagecolor color=<255,0,0>', 'BARS.PICS', 'PIC', 1)"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(idsOf(c, "TAVOSYS.ZVSCORETBFROMSTR('averagecolor color=<0,0,255>', 'BARS.PICS', 'PIC', 5)"),
            kBlueFirst);
  // Through the query procedure: 382 for the component.
  QueryCall byString("zVQUERYSTRINGSEARCH", {in("averagecolor color=<300,0,0>"), in("BARS.PICS"), in("PIC"),
                                             in(5), in(0), outInt(), outLong(), outLong()});
  EXPECT_EQ(byString.code(), 382) << byString.message();
}

// A query string's client file is never opened by the request server: it is refused as a
// query that cannot be built, with the same answer whether the server's account could open
// the path or not (a file, a directory, a file it may not read, nothing). A server file
// is read only within an import's size cap: a copy of a bar grown sparse beyond it is
// refused, though its first bytes still read as the bar; so is an image kept outside the
// database whose file has grown past the cap since its import.
TEST_F(Qapi, QueryStringFilesTheServerReads) {
  Connection c;
  const std::string import = kTop + "/import";
  ASSERT_EQ(std::system(("cp '" + import + "/bar1.bmp' '" + import + "/big.bmp' && chmod 644 '" + import +
                         "/big.bmp'")
                            .c_str()),
            0);
  ASSERT_EQ(::truncate((import + "/big.bmp").c_str(), kmx::kMaxContentBytes + 1), 0);
  const auto score = [&](const std::string& file) {
    return value(c, "SELECT TAVOSYS.ZVSCOREFROMSTR('averagecolor file=<" + file +
                        ">', PIC) FROM BARS.PICS WHERE ID = 1");
  };
  const std::string refused = score("client,\"/nonexistent/none.bmp\"");
  EXPECT_EQ(refused.substr(0, 12), "<error 38705") << refused;
  for (const std::string& path : {import + "/bar1.bmp", import + "/big.bmp", import,
                                  std::string("/etc/shadow"), std::string("/etc/passwd")})
    EXPECT_EQ(score("client,\"" + path + "\""), refused) << path;
  const std::string bar = score("server,bar1.bmp");
  EXPECT_NE(bar.rfind("<error", 0), 0u) << bar;
  EXPECT_EQ(score("server,big.bmp").substr(0, 12), "<error 38705");
  // The query procedure's road answers the same code for both kinds of file.
  for (const char* query :
       {"averagecolor file=<client,\"/nonexistent/none.bmp\">", "averagecolor file=<server,big.bmp>"}) {
    QueryCall byString("zVQUERYSTRINGSEARCH",
                       {in(query), in("BARS.PICS"), in("PIC"), in(5), in(0), outInt(), outLong(), outLong()});
    EXPECT_EQ(byString.code(), 382) << query << ": " << byString.message();
  }
  // The file an image handle refers to (an image kept outside the database) is read within
  // the cap too: taken as imported, refused once it has grown past the cap.
  ASSERT_EQ(std::system(("cp '" + import + "/bar1.bmp' '" + import + "/outside.bmp' && chmod 644 '" + import +
                         "/outside.bmp'")
                            .c_str()),
            0);
  c.execOk("INSERT INTO BARS.CATS VALUES (9, TAVOSYS.RQLImage('" + db_ +
           "', 'outside.bmp', 'ASIS', 0, NULL))");
  const std::string outside = c.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.CATS WHERE ID = 9");
  const std::string byHandle = value(c, "SELECT TAVOSYS.ZVSCOREFROMSTR('averagecolor handle=<''" + outside +
                                            "''>', PIC) FROM BARS.PICS WHERE ID = 1");
  EXPECT_NE(byHandle.rfind("<error", 0), 0u) << byHandle;
  ASSERT_EQ(::truncate((import + "/outside.bmp").c_str(), kmx::kMaxContentBytes + 1), 0);
  // Another text of the same query, so that no kept evaluation answers it.
  const std::string grown = value(c, "SELECT TAVOSYS.ZVSCOREFROMSTR('averagecolor handle=<''" + outside +
                                         "''> weight 1', PIC) FROM BARS.PICS WHERE ID = 1");
  EXPECT_EQ(grown.rfind("<error", 0), 0u) << grown;
  c.execOk("DELETE FROM BARS.CATS WHERE ID = 9");
  ::unlink((import + "/big.bmp").c_str());
  ::unlink((import + "/outside.bmp").c_str());
}

TEST_F(Qapi, ScalarScoreRefusesHandlesOfOtherDatabasesAndMedia) {
  Connection c;
  // The handle of image 1 naming another database, and naming the audio extender.
  std::string other = handleOf(1), audio = handleOf(1);
  // The database field follows the identity, blank-padded.
  const std::string otherName = "OTHERDB";
  const size_t at = other.find(":" + db_ + " ");
  ASSERT_NE(at, std::string::npos) << other;
  std::string field = db_;
  field.resize(std::max(db_.size(), otherName.size()), ' ');
  ASSERT_EQ(other.compare(at + 1, field.size(), field), 0) << other;
  field = otherName;
  field.resize(std::max(db_.size(), otherName.size()), ' ');
  other.replace(at + 1, field.size(), field);
  const size_t ext = audio.find("RQLIMAGE");
  ASSERT_NE(ext, std::string::npos) << audio;
  audio.replace(ext, 8, "RQLAUDIO");
  // A request server of a database OTHERDB, which would trace any request that reached it.
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  const CommandResult made = inst.rql({"db", "create", otherName});
  ASSERT_EQ(made.status, 0) << made.err;
  auto otherServer = std::make_unique<KmxsrvProcess>(KMXSRV_PATH, "kmxqapiother");
  otherServer->start({"-t", "-f", otherName}, otherName);
  ASSERT_FALSE(HasFatalFailure());
  const size_t otherRequests = tracedRequests(*otherServer, otherName);
  for (const std::string& h : {other, audio}) {
    const std::string sql = "SELECT TAVOSYS.ZVSCOREFROMSTR('averagecolor color=<255,0,0>', CAST(CAST('" + h +
                            "' AS VARCHAR(250)) AS TAVOSYS.RQLIMAGE)) FROM BARS.PICS WHERE ID = 1";
    EXPECT_EQ(failure(c, sql), "38610") << sql;
  }
  EXPECT_EQ(tracedRequests(*otherServer, otherName), otherRequests) << "OTHERDB's server was reached";
  otherServer.reset();
  EXPECT_EQ(inst.rql({"db", "drop", otherName}).status, 0);
}

TEST_F(Qapi, BadDescriptorsAreRefusedBeforeAnything) {
  const size_t before = server_->file(db_ + ".trc").size();
  auto refused = [](const char* entry, std::vector<ProcArea::Var> vars) {
    ProcArea a(vars);
    for (size_t i = 0; i < vars.size(); ++i) a.setInd(i, 0);
    sqlca ca{};
    const std::string name = std::string("KMXQAPI.DLL!") + entry;
    const int sqlcode = rqlaCall("KMXCALL3", name.c_str(), a.da(), &ca);
    endUnitOfWork(sqlcode);
    return sqlcode;
  };
  const ProcArea::Var code = ProcArea::integer(), msg = ProcArea::str(2049);
  EXPECT_EQ(refused("zVQUERYSEARCH", {code, msg, ProcArea::integer(), ProcArea::integer()}), -804)
      << "too few";
  EXPECT_EQ(refused("zVQUERYADDFEATURE", {code, msg, ProcArea::integer(), ProcArea::integer()}), -804)
      << "integer where a string is read";
  EXPECT_EQ(refused("zVQUERYDELETE", {code, msg, ProcArea::str(8, "1")}), -804)
      << "string where an integer is read";
  EXPECT_EQ(refused("zVQUERYNAMEDELETE", {code, msg, ProcArea::str(4, "ABCDEFGH")}), -804) << "no NUL";
  EXPECT_EQ(refused("zVQUERYNAMEDELETE", {code, ProcArea::str(0), ProcArea::str(8, "A")}), -804)
      << "sqllen 0";
  EXPECT_EQ(refused("zVQUERYCREATE", {ProcArea::Var{501, 2, {}}, msg, ProcArea::integer()}), -804)
      << "2-byte code";
  // Nothing reached the request server, and the session's server process goes on.
  EXPECT_EQ(server_->file(db_ + ".trc").size(), before);
  EXPECT_EQ(QueryCall("zVQUERYDELETE", {in(0)}).code(), 0);
}

TEST_F(Qapi, StoppedServerGives71AndARestartServesTheSameSession) {
  Connection c;
  const std::string table = "TAVOSYS.ZVSCORETBFROMSTR('averagecolor color=<255,0,0>', 'BARS.PICS', 'PIC', 5)";
  ASSERT_EQ(idsOf(c, table), kRedFirst);
  server_->stop(SIGKILL);
  QueryCall down("zVQUERYSTRINGSEARCH", {in("averagecolor color=<255,0,0>"), in("BARS.PICS"), in("PIC"),
                                         in(10), in(0), outInt(), outLong(), outLong()});
  EXPECT_EQ(down.code(), 71);
  EXPECT_EQ(down.message(), "Vexo Server");
  EXPECT_EQ(down.ind(5), -128);
  const std::string v = value(c, "SELECT * FROM TABLE(" + table + ") AS T");
  EXPECT_EQ(v.substr(0, 12), "<error 38624") << v;
  EXPECT_NE(v.find("Vexo Server"), std::string::npos) << v;
  server_->start({"-t", "-f", db_}, db_);
  EXPECT_EQ(idsOf(c, table), kRedFirst);
}

TEST_F(Qapi, EightSessionsScoreAtOnce) {
  const auto failures = media::atTheSameMoment(db_, 8, 4, "score", [](int k) {
    const char* colour = k % 2 ? "0,0,255" : "255,0,0";
    return std::string("SELECT COUNT(*) FROM TABLE(TAVOSYS.ZVSCORETBFROMSTR('averagecolor color=<") + colour +
           ">', 'BARS.PICS', 'PIC', 5)) AS T";
  });
  EXPECT_TRUE(failures.empty()) << failures.front();
  // Each ranks right while others run.
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> got(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      Connection own(db_);
      got[static_cast<size_t>(t)] =
          idsOf(own, std::string("TAVOSYS.ZVSCORETBFROMSTR('averagecolor color=<") +
                         (t % 2 ? "0,0,255" : "255,0,0") + ">', 'BARS.PICS', 'PIC', 5)");
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(got[static_cast<size_t>(t)], t % 2 ? kBlueFirst : kRedFirst) << t;
}

// Two sessions, each with the client table of its server process: their first handles have the
// same number, and each reaches only its own session's query. Both set their query (red first in
// one, blue first in the other) before either searches, so a handle that reached the other
// session's query would find the colour set last in both.
TEST_F(Qapi, EqualHandlesOfTwoSessionsStayApart) {
  const char* const colours[2] = {"255 0 0", "0 0 255"};
  int32_t handle[2] = {0, 0};
  std::vector<std::string> order[2];
  std::atomic<int> set{0};
  auto session = [&](int k) {
    sqlca ca;
    if (rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca) != 0) {
      ++set;
      return;
    }
    const int32_t h = handle[k] = QueryCall("zVQUERYCREATE", {outInt()}).integer(0);
    QueryCall("zVQUERYADDFEATURE", {in(h), in("averagecolor")});
    QueryCall("zVQUERYSETFEATUREDATA", {in(h), in("averagecolor"), in(4), in(colours[k])});
    ++set;
    eventually([&] { return set == 2; });
    QueryCall search("zVQUERYSEARCH",
                     {in(h), in("BARS.PICS"), in("PIC"), in(10), in(0), outInt(), outLong(), outLong()});
    order[k] = split(search.longText(6), '?', false);
    QueryCall("zVQUERYDELETE", {in(h)});
    rqlaConnectReset(&ca);
  };
  std::thread red(session, 0), blue(session, 1);
  red.join();
  blue.join();
  EXPECT_GT(handle[0], 0);
  EXPECT_EQ(handle[0], handle[1]) << "each session numbers its own handles";
  EXPECT_EQ(order[0], handles({1, 2, 3, 4, 5}));
  EXPECT_EQ(order[1], handles({5, 4, 3, 2, 1}));
}

// A session holding query handles killed with SIGKILL: the database server ends every session and
// starts again, the request server goes on (the killed session's query objects stay there,
// unused), and sessions made afterwards search and score as before.
TEST_F(Qapi, KilledSessionWithHandlesLeavesTheOthersSearching) {
  std::atomic<int32_t> pid{0};
  std::atomic<bool> killed{false};
  std::thread holder([&] {
    sqlca ca;
    if (rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca) == 0) {
      for (int i = 0; i < 2; ++i) {
        const int32_t h = QueryCall("zVQUERYCREATE", {outInt()}).integer(0);
        QueryCall("zVQUERYADDFEATURE", {in(h), in("averagecolor")});
      }
      ProcArea area({ProcArea::integer()});
      area.setInd(0, 0);
      if (rqlaExecute(nullptr, "SELECT pg_backend_pid() FROM SYSKTX.SYSDUMMY1", nullptr, area.da(), &ca) == 0)
        pid = area.integerAt(0);
    }
    if (pid == 0) pid = -1;
    eventually([&] { return killed.load(); });
    rqlaConnectReset(&ca);
  });
  ASSERT_TRUE(eventually([&] { return pid != 0; }));
  if (pid > 0) {
    EXPECT_EQ(::kill(pid, SIGKILL), 0);
  }
  killed = true;
  holder.join();
  ASSERT_GT(pid, 0);
  // The database server takes sessions again; this thread's session is a new one.
  ASSERT_TRUE(serverAnswersAfterKill({static_cast<pid_t>(pid.load())}, db_));
  sqlca ca;
  ASSERT_TRUE(eventually([&] {
    rqlaConnectReset(&ca);
    if (rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca) != 0) return false;
    QueryCall probe("zVQUERYDELETE", {in(0)});
    return probe.sqlcode() == 0 && probe.code() == 0;
  }));
  EXPECT_TRUE(server_->running());
  QueryCall byString("zVQUERYSTRINGSEARCH", {in("averagecolor color=<0,0,255>"), in("BARS.PICS"), in("PIC"),
                                             in(10), in(0), outInt(), outLong(), outLong()});
  EXPECT_EQ(byString.code(), 0) << byString.message();
  EXPECT_EQ(split(byString.longText(6), '?', true), handles({5, 4, 3, 2, 1}));
  Connection c;
  EXPECT_EQ(idsOf(c, "TAVOSYS.ZVSCORETBFROMSTR('averagecolor color=<255,0,0>', 'BARS.PICS', 'PIC', 5)"),
            kRedFirst);
}

// ---- the catalog procedures ---------------------------------------------------------------------

// A catalog procedure called through the run-time's CALL: its arguments, then the message and
// the code (decimal text) as the last two entries.
class CatalogCall {
 public:
  // endUnit false: the CALL's unit of work stays open (the caller's next statements join it).
  CatalogCall(const char* entry, const std::vector<Arg>& args, bool endUnit = true) : area_(vars(args)) {
    for (size_t i = 0; i < args.size(); ++i) {
      area_.setInd(i, args[i].input ? 0 : -1);
      if (args[i].var.type == 497) area_.setInteger(i, args[i].integer);
    }
    area_.setInd(args.size(), -1);
    area_.setInd(args.size() + 1, -1);
    n_ = args.size();
    const std::string name = std::string("KMXQRPC.DLL!") + entry;
    sqlcode_ = rqlaCall("KMXCALL3", name.c_str(), area_.da(), &ca_);
    if (endUnit) endUnitOfWork(sqlcode_);
  }
  int sqlcode() const { return sqlcode_; }
  std::string code() const { return area_.text(n_ + 1); }
  std::string message() const { return area_.text(n_); }
  int32_t integer(size_t slot) const { return area_.integerAt(slot); }
  std::string text(size_t slot) const { return area_.text(slot); }
  int16_t ind(size_t slot) const { return area_.ind(slot); }

 private:
  static std::vector<ProcArea::Var> vars(const std::vector<Arg>& args) {
    std::vector<ProcArea::Var> v;
    for (const Arg& a : args) v.push_back(a.var);
    v.push_back(ProcArea::str(1025));
    v.push_back(ProcArea::str(16));
    return v;
  }
  ProcArea area_;
  sqlca ca_{};
  int sqlcode_ = 0;
  size_t n_ = 0;
};

TEST_F(Qapi, CatalogProceduresFromSql) {
  Connection c;
  CatalogCall created("zVCREATECATALOG", {in("BARS.CATS"), in("PIC"), in(0)});
  ASSERT_EQ(created.sqlcode(), 0);
  ASSERT_EQ(created.code(), "0") << created.message();
  const std::string catalog =
      c.scalar("SELECT RTRIM(ZVCATNAME) FROM TAVOSYS.VEXOMETA WHERE ZVTABLE = 'BARS.CATS'");
  ASSERT_EQ(catalog.substr(0, 1), "Q") << catalog;
  EXPECT_EQ(CatalogCall("zVCREATECATALOG", {in("BARS.CATS"), in("PIC"), in(0)}).code(), "176");
  // Lower-case names and mode 7 (taken as 1) open the same catalog.
  CatalogCall opened("zVOPENCATALOG", {in("bars.cats"), in("pic"), in(7), outInt()});
  ASSERT_EQ(opened.code(), "0") << opened.message();
  const int32_t h = opened.integer(3);
  EXPECT_EQ("Q" + std::to_string(h), catalog);
  EXPECT_EQ(CatalogCall("zVADDFEATURE", {in(h), in("averagecolor")}).code(), "0");
  EXPECT_EQ(CatalogCall("zVADDFEATURE", {in(h), in("Histogram")}).code(), "0");
  CatalogCall colour("zVADDFEATURE", {in(h), in("colour")});
  EXPECT_EQ(colour.code(), "202");
  EXPECT_EQ(colour.message(), "colour");
  const std::string sixty = "TEXTURE" + std::string(42, 'x') + std::string(11, 'y');
  EXPECT_EQ(CatalogCall("zVADDFEATURE", {in(h), in(sixty)}).message(), sixty) << "compared on its first 49";
  CatalogCall list("zVLISTFEATURES", {in(h), outText(), outInt()});
  ASSERT_EQ(list.code(), "0") << list.message();
  EXPECT_EQ(list.integer(2), 2);
  EXPECT_EQ(list.text(1),
            c.scalar("SELECT RTRIM(ZVFEATURES) FROM TAVOSYS.VEXOMETA WHERE ZVCATNAME = '" + catalog + "'"));
  CatalogCall info("zVGETCATALOGINFO", {in(h), outText(), outText(), outInt(), outInt()});
  ASSERT_EQ(info.code(), "0") << info.message();
  EXPECT_EQ(info.text(1), "BARS.CATS");
  EXPECT_EQ(info.text(2), "PIC");
  EXPECT_EQ(info.integer(3), 2);
  EXPECT_EQ(info.integer(4), 0);
  CatalogCall column("zVCATALOGCOLUMN", {in(h)});
  EXPECT_EQ(column.code(), "0") << column.message();
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOADD WHERE TABLE_NAME = 'BARS.CATS'"), "0");
  const std::string one = c.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.CATS WHERE ID = 1");
  EXPECT_EQ(CatalogCall("zVUNCATALOGIMAGE", {in(h), in(one)}).code(), "0");
  EXPECT_EQ(CatalogCall("zVCATALOGIMAGE", {in(h), in(one)}).code(), "0");
  EXPECT_EQ(CatalogCall("zVREANALYZECATALOG", {in(h), in("")}).code(), "0");
  EXPECT_EQ(CatalogCall("zVSETAUTOCATALOG", {in(h), in(1)}).code(), "0");
  EXPECT_EQ(c.scalar("SELECT ZVAUTO FROM TAVOSYS.VEXOMETA WHERE ZVCATNAME = '" + catalog + "'"), "1");
  EXPECT_EQ(CatalogCall("zVCLOSECATALOG", {in(h)}).code(), "0");
  // A handle without a catalog; the debug probe.
  CatalogCall none("zVLISTFEATURES", {in(99), outText(), outInt()});
  EXPECT_EQ(none.code(), "179");
  EXPECT_EQ(none.message(), "99");
  CatalogCall debug("zVDEBUG", {in(0), in("")});
  EXPECT_EQ(debug.message(), "00000");
  EXPECT_EQ(debug.code(), "Got to debug");
  // Blanks around the schema, the dot and the name do not matter to the delete.
  EXPECT_EQ(CatalogCall("zVDELETECATALOG", {in(" bars . cats "), in("pic")}).code(), "0");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOMETA WHERE ZVTABLE = 'BARS.CATS'"), "0");
  EXPECT_EQ(CatalogCall("zVDELETECATALOG", {in("BARS.CATS"), in("PIC")}).code(), "205");
}

// A handle without its trailing blanks (as rql sql prints the value) is the same image on every
// road of the image query: the scoring and ranking functions, an example named in a query string
// or given to a query object, and the catalog procedures that uncatalogue and catalogue one
// image. Each answers for the short text what it answers for the whole handle, and the catalog
// keeps the image's records under the whole handle, the column's value.
TEST_F(Qapi, HandleWithoutItsTrailingBlanksIsTheSameImageOnEveryRoad) {
  const std::string whole = handleOf(2);
  ASSERT_EQ(whole.size(), 198u);
  const std::string cut = whole.substr(0, whole.find_last_not_of(' ') + 1);
  ASSERT_LT(cut.size(), whole.size()) << "the handle ends in no blank";
  Connection c;
  QueryCall("zVQUERYNAMEDELETE", {in("REDCUT")});
  ASSERT_EQ(
      QueryCall("zVQUERYNAMECREATE501", {in("averagecolor color=<255,0,0>"), in("REDCUT"), in("")}).code(),
      0);
  const auto image = [](const std::string& h) { return "CAST('" + h + "' AS TAVOSYS.RQLIMAGE)"; };
  const auto example = [](const std::string& h) { return "averagecolor handle=<'" + h + "'>"; };
  const auto quoted = [](std::string text) {
    for (size_t at = text.find('\''); at != std::string::npos; at = text.find('\'', at + 2))
      text.insert(at, 1, '\'');
    return "'" + text + "'";
  };
  const auto joined = [](const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v) out += s + ";";
    return out;
  };
  const auto searched = [&](const Arg& first, const char* entry) {
    QueryCall search(entry,
                     {first, in("BARS.PICS"), in("PIC"), in(5), in(0), outInt(), outLong(), outLong()});
    return search.code() != 0 ? "<code " + std::to_string(search.code()) + ">"
                              : search.longText(6) + " " + search.longText(7);
  };
  const struct Road {
    const char* name;
    std::function<std::string(const std::string&)> answer;
  } roads[] = {
      {"ZVSCOREFROMSTR(query, image)",
       [&](const std::string& h) {
         return value(c, "SELECT TAVOSYS.ZVSCOREFROMSTR('averagecolor color=<0,0,255>', " + image(h) +
                             ") FROM SYSKTX.SYSDUMMY1");
       }},
      {"ZVSCOREFROMSTR(image, query)",
       [&](const std::string& h) {
         return value(c, "SELECT TAVOSYS.ZVSCOREFROMSTR(" + image(h) +
                             ", 'averagecolor color=<0,0,255>') FROM SYSKTX.SYSDUMMY1");
       }},
      {"ZVRANK",
       [&](const std::string& h) {
         return value(c, "SELECT TAVOSYS.ZVRANK('REDCUT', " + image(h) + ") FROM SYSKTX.SYSDUMMY1");
       }},
      {"example of a score",
       [&](const std::string& h) {
         return value(
             c, "SELECT TAVOSYS.ZVSCOREFROMSTR(" + quoted(example(h)) + ", PIC) FROM BARS.PICS WHERE ID = 5");
       }},
      {"example of a score table",
       [&](const std::string& h) {
         return joined(
             idsOf(c, "TAVOSYS.ZVSCORETBFROMSTR(" + quoted(example(h)) + ", 'BARS.PICS', 'PIC', 5)"));
       }},
      {"example of zVQUERYSTRINGSEARCH",
       [&](const std::string& h) { return searched(in(example(h)), "zVQUERYSTRINGSEARCH"); }},
      {"example of zVQUERYSETFEATUREDATA",
       [&](const std::string& h) {
         QueryCall create("zVQUERYCREATE", {outInt()});
         const int32_t q = create.integer(0);
         QueryCall("zVQUERYADDFEATURE", {in(q), in("averagecolor")});
         QueryCall data("zVQUERYSETFEATUREDATA", {in(q), in("averagecolor"), in(1), in(h)});
         const std::string out = data.code() != 0 ? "<code " + std::to_string(data.code()) + ">"
                                                  : searched(in(q), "zVQUERYSEARCH");
         QueryCall("zVQUERYDELETE", {in(q)});
         return out;
       }},
  };
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    const std::string padded = r.answer(whole);
    EXPECT_FALSE(padded.empty());
    EXPECT_EQ(padded.rfind('<', 0), std::string::npos) << padded;
    EXPECT_EQ(r.answer(cut), padded);
  }
  QueryCall("zVQUERYNAMEDELETE", {in("REDCUT")});

  // The catalog procedures: the image uncatalogued and catalogued again by either text; its
  // records are held under the whole handle only.
  const std::string catalog = c.scalar(
      "SELECT RTRIM(ZVCATNAME) FROM TAVOSYS.VEXOMETA WHERE ZVTABLE = 'BARS.PICS' AND ZVCOLUMN = 'PIC'");
  const auto holds = [&](const std::string& key) {
    return Engine(kmx::vexoCatalogDirectory(db_), catalog.c_str()).holds(key, "ZvColorFeatureClass");
  };
  ASSERT_TRUE(holds(whole)) << catalog;
  CatalogCall opened("zVOPENCATALOG", {in("BARS.PICS"), in("PIC"), in(2), outInt()});
  ASSERT_EQ(opened.code(), "0") << opened.message();
  const int32_t h = opened.integer(3);
  for (const std::string& text : {cut, whole}) {
    SCOPED_TRACE(text.size());
    CatalogCall uncatalogued("zVUNCATALOGIMAGE", {in(h), in(text)});
    EXPECT_EQ(uncatalogued.code(), "0") << uncatalogued.message();
    EXPECT_FALSE(holds(whole));
    CatalogCall catalogued("zVCATALOGIMAGE", {in(h), in(text)});
    EXPECT_EQ(catalogued.code(), "0") << catalogued.message();
    EXPECT_TRUE(holds(whole));
    EXPECT_FALSE(holds(cut));
  }
  EXPECT_EQ(CatalogCall("zVCLOSECATALOG", {in(h)}).code(), "0");
  EXPECT_EQ(idsOf(c, "TAVOSYS.ZVSCORETBFROMSTR('averagecolor color=<255,0,0>', 'BARS.PICS', 'PIC', 5)"),
            kRedFirst);
}

// The code of a catalog or sampler procedure's CALL as rql sql shows it: the last value of the
// row under the column rule.
std::string codeOf(const std::string& out) {
  const size_t rule = out.find("\n-");
  const size_t row = rule == std::string::npos ? std::string::npos : out.find('\n', rule + 1);
  if (row == std::string::npos) return std::string("<no row>");
  std::string line = out.substr(row + 1, out.find('\n', row + 1) - row - 1);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line.substr(line.find_last_of(' ') + 1);
}

// The lines of text, each ended by a line feed (a last line without one is left out).
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t i = 0, j; (j = text.find('\n', i)) != std::string::npos; i = j + 1)
    lines.push_back(text.substr(i, j - i));
  return lines;
}

// A refused catalog procedure gives back its message and code only: the handle and the feature
// name it was sent come back null, not as outputs, whether the feature name is refused before
// the catalog is looked at or the handle names no catalog.
TEST_F(Qapi, RefusedCatalogProceduresSetOnlyMessageAndCode) {
  CatalogCall opened("zVOPENCATALOG", {in("BARS.PICS"), in("PIC"), in(2), outInt()});
  ASSERT_EQ(opened.code(), "0") << opened.message();
  const int32_t h = opened.integer(3);
  struct Case {
    const char* entry;
    int32_t handle;
    const char* feature;
    const char* code;
    const char* message;
  } cases[] = {
      {"zVADDFEATURE", h, "colour", "202", "colour"},      {"zVREMOVEFEATURE", h, "shape", "202", "shape"},
      {"zVADDFEATURE", 99, "texture", "179", "99"},        {"zVREMOVEFEATURE", 99, "texture", "179", "99"},
      {"zVCATALOGIMAGE", 99, "not a handle", "179", "99"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.entry) + " " + std::to_string(k.handle) + " " + k.feature);
    const CatalogCall call(k.entry, {in(k.handle), in(k.feature)});
    ASSERT_EQ(call.sqlcode(), 0);
    EXPECT_EQ(call.code(), k.code);
    EXPECT_EQ(call.message(), k.message);
    EXPECT_EQ(call.ind(2), 0);
    EXPECT_EQ(call.ind(3), 0);
    EXPECT_LT(call.ind(0), 0) << "the handle came back as an output";
    EXPECT_LT(call.ind(1), 0) << "the feature name came back as an output";
  }
  EXPECT_EQ(CatalogCall("zVCLOSECATALOG", {in(h)}).code(), "0");
}

// Failures say what failed: a named query searched or ranked before any was stored (its table
// not made yet) is not stored, 171 with its name; a text that is not a media handle given to
// catalogue is not a valid handle, 70.
TEST_F(Qapi, MessagesSayWhatFailed) {
  Connection c;
  c.execOk("DROP TABLE IF EXISTS TAVOSYS.VEXOQUERIES");
  QueryCall byName("zVQUERYNAMESEARCH",
                   {in("NOPE"), in("BARS.PICS"), in("PIC"), in(5), in(0), outInt(), outLong(), outLong()});
  EXPECT_EQ(byName.code(), 171) << byName.message();
  EXPECT_EQ(byName.message(), "NOPE");
  EXPECT_EQ(failure(c, "SELECT TAVOSYS.ZVRANK('NOPE', PIC) FROM BARS.PICS"), "38699");
  CatalogCall opened("zVOPENCATALOG", {in("BARS.PICS"), in("PIC"), in(2), outInt()});
  ASSERT_EQ(opened.code(), "0") << opened.message();
  const CatalogCall notAHandle("zVCATALOGIMAGE", {in(opened.integer(3)), in("not a handle")});
  EXPECT_EQ(notAHandle.code(), "70") << notAHandle.message();
  EXPECT_EQ(CatalogCall("zVCLOSECATALOG", {in(opened.integer(3))}).code(), "0");
}

// What rql sql gives for a statement typed by the account: the exit status with its output and
// error text.
CommandResult typedBy(const OrdinaryUser& user, const std::string& db, const std::string& statement) {
  return ThrowAwayInstance::shared().rql({"sql", db, statement}, user.name());
}

// The image query road serves a user only what the user may read. A second account without any
// right on BARS.PICS is refused with 38704 naming SELECT and the table, and nothing reaches the
// request server: the score table of the table, the string search of it, the scalar score of
// one of its images (five such scores would give the image's average colour away), and a query
// string that names one of its images as the example, searched in a table the user may read.
// The owner's calls are answered, and so are the user's once SELECT on the table, or on just
// the image column, is granted.
TEST_F(Qapi, QueryRoadServesOnlyWhatTheCallerMayRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  OrdinaryUser user("k64a", db_);
  ASSERT_TRUE(user.made()) << user.why();
  const std::string grantee = "\"" + user.role() + "\"";
  Connection c;
  // A table the user may read, with a catalog of its own: only the example image is the owner's.
  makeColumnCatalog(db_, "BARS.CATS", "PIC", {"averagecolor"});
  ASSERT_FALSE(HasFatalFailure());
  struct DropCatalog {
    ~DropCatalog() { CatalogCall("zVDELETECATALOG", {in("BARS.CATS"), in("PIC")}); }
  } dropCatalog;
  c.execOk("GRANT SELECT ON BARS.CATS TO " + grantee);
  const std::string owned = "averagecolor handle=<''" + handleOf(1) + "''>";
  const std::string cat = c.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.CATS WHERE ID = 1");
  const std::vector<std::string> calls = {
      "SELECT COUNT(*) FROM TABLE(TAVOSYS.ZVSCORETBFROMSTR('averagecolor color=<255,0,0>', 'BARS.PICS', "
      "'PIC', 5)) AS T",
      "CALL \"KMXQAPI.DLL!zVQUERYSTRINGSEARCH\"(?, ?, 'averagecolor color=<255,0,0>', 'BARS.PICS', 'PIC', "
      "10, "
      "0, ?, ?, ?)",
      "SELECT TAVOSYS.ZVSCOREFROMSTR('averagecolor color=<128,0,127>', CAST('" + handleOf(1) +
          "' AS TAVOSYS.RQLIMAGE)) FROM SYSKTX.SYSDUMMY1",
      "SELECT COUNT(*) FROM TABLE(TAVOSYS.ZVSCORETBFROMSTR('" + owned + "', 'BARS.CATS', 'PIC', 5)) AS T",
      "CALL \"KMXQAPI.DLL!zVQUERYSTRINGSEARCH\"(?, ?, '" + owned + "', 'BARS.CATS', 'PIC', 10, 0, ?, ?, ?)",
      "SELECT TAVOSYS.ZVSCOREFROMSTR('" + owned + "', CAST('" + cat +
          "' AS TAVOSYS.RQLIMAGE)) FROM SYSKTX.SYSDUMMY1",
  };
  const size_t before = tracedRequests(*server_, db_);
  for (const std::string& call : calls) {
    const CommandResult r = typedBy(user, db_, call);
    const std::string said = r.out + r.err;
    EXPECT_NE(r.status, 0) << call << ": " << said;
    EXPECT_NE(said.find("38704"), std::string::npos) << call << ": " << said;
    EXPECT_NE(said.find("SELECT"), std::string::npos) << call << ": " << said;
    EXPECT_NE(said.find("BARS.PICS"), std::string::npos) << call << ": " << said;
  }
  EXPECT_EQ(tracedRequests(*server_, db_), before) << "a refused call reached the request server";
  // A handle that names the table the user may read but the owner's image (its metadata tables
  // and identity) is not served either: the request server reads an example image only through
  // the metadata tables the extender's catalogue records for the table the handle names.
  std::string forged = handleOf(1);
  ASSERT_EQ(forged.compare(104, 4, "PICS"), 0) << forged;
  forged.replace(104, 4, "CATS");
  const CommandResult f =
      typedBy(user, db_,
              "SELECT COUNT(*) FROM TABLE(TAVOSYS.ZVSCORETBFROMSTR('averagecolor handle=<''" + forged +
                  "''>', 'BARS.CATS', 'PIC', 5)) AS T");
  EXPECT_NE(f.status, 0) << f.out << f.err;
  // The owner's own calls are answered.
  EXPECT_EQ(c.scalar(calls[0]), "5");
  EXPECT_EQ(c.scalar(calls[3]), "3");
  // Granted SELECT on the table, or on the image column only, the user is served.
  for (const char* grant : {"GRANT SELECT ON BARS.PICS TO ", "GRANT SELECT (PIC) ON BARS.PICS TO "}) {
    SCOPED_TRACE(grant);
    c.execOk(std::string(grant) + grantee);
    for (const std::string& call : calls) {
      const CommandResult r = typedBy(user, db_, call);
      EXPECT_EQ(r.status, 0) << call << ": " << r.out << r.err;
    }
    EXPECT_EQ(codeOf(typedBy(user, db_, calls[0]).out), "5");
    c.execOk("REVOKE ALL ON BARS.PICS FROM " + grantee);
  }
}

// The upload table of query examples, enabled as a catalog's create enables it (BARS.PICS has its
// catalog), for one test: the rows whose sample ids hold the test's tag go at its end.
class UploadRows {
 public:
  explicit UploadRows(std::string tag) : tag_(std::move(tag)) {
    EXPECT_EQ(CatalogCall("zVCREATECATALOG", {in("BARS.PICS"), in("PIC"), in(0)}).code(), "176");
  }
  ~UploadRows() {
    Connection c;
    c.exec("DELETE FROM TAVOSYS.VEXOTEMP WHERE SAMPLER_ID LIKE '% " + tag_ + "%'");
  }
  UploadRows(const UploadRows&) = delete;
  UploadRows& operator=(const UploadRows&) = delete;

 private:
  std::string tag_;
};

// An example image a user uploaded for her queries (a row of the upload table TAVOSYS.VEXOTEMP,
// which shows each user only the rows of his own sample ids) is served through its handle to her
// alone. A second user, who may read and insert into that table as everyone may, holds her
// handle: every road from a handle to its image refuses him with 38704 naming SELECT and the
// table, as a table he may not read: a getter, the content, a copy into a row of his own, the
// handle as a query string's example (score table and string search), the handle as the image
// scored. Nothing of hers is copied into his rows. The same roads answer her.
TEST_F(Qapi, UploadedExampleServesOnlyTheUserWhoseRowHoldsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  OrdinaryUser alice("k86a", db_), bob("k86b", db_);
  ASSERT_TRUE(alice.made()) << alice.why();
  ASSERT_TRUE(bob.made()) << bob.why();
  Connection c;
  const UploadRows rowsGo("K86");
  ASSERT_EQ(c.scalar("SELECT COUNT(*) FROM pg_policy WHERE polname = 'vexotemp_own_samples'"), "1");
  const std::string hers = alice.role() + " K86";
  c.execOk("INSERT INTO TAVOSYS.VEXOTEMP VALUES ('" + hers + "', TAVOSYS.RQLImage('" + db_ +
           "', 'bar1.bmp', 'ASIS', 1, NULL))");
  const std::string h =
      c.scalar("SELECT CAST(SAMPLE AS VARCHAR(250)) FROM TAVOSYS.VEXOTEMP WHERE SAMPLER_ID = '" + hers + "'");
  ASSERT_EQ(h.size(), 198u) << h;
  for (const OrdinaryUser* u : {&alice, &bob}) c.execOk("GRANT SELECT ON BARS.PICS TO \"" + u->role() + "\"");
  struct Revoke {
    Connection& c;
    const OrdinaryUser &a, &b;
    ~Revoke() {
      for (const OrdinaryUser* u : {&a, &b}) c.exec("REVOKE ALL ON BARS.PICS FROM \"" + u->role() + "\"");
    }
  } revoke{c, alice, bob};
  const std::string image = "CAST('" + h + "' AS TAVOSYS.RQLIMAGE)";
  const std::string example = "averagecolor handle=<''" + h + "''>";
  const std::string copies = "SELECT COUNT(*) FROM TAVOSYS.VEXOTEMP WHERE SAMPLER_ID = '";
  struct Road {
    const char* what;
    std::string statement;
    std::string herAnswer;  // the value she is answered; empty: any answer but a refusal
  } roads[] = {
      {"a getter", "SELECT TAVOSYS.WIDTH(" + image + ") AS W FROM SYSKTX.SYSDUMMY1", "40"},
      {"the content", "SELECT LENGTH(TAVOSYS.CONTENT(" + image + ")) AS N FROM SYSKTX.SYSDUMMY1",
       c.scalar("SELECT LENGTH(TAVOSYS.CONTENT(" + image + ")) FROM SYSKTX.SYSDUMMY1")},
      {"a copy into a row of the user's own",
       "INSERT INTO TAVOSYS.VEXOTEMP VALUES (USER || ' K86COPY', " + image + ")", ""},
      {"a query string's example",
       "SELECT COUNT(*) AS N FROM TABLE(TAVOSYS.ZVSCORETBFROMSTR('" + example +
           "', 'BARS.PICS', 'PIC', 5)) AS T",
       "5"},
      {"a query string's example in a search procedure",
       "CALL \"KMXQAPI.DLL!zVQUERYSTRINGSEARCH\"(?, ?, '" + example +
           "', 'BARS.PICS', 'PIC', 10, 0, ?, ?, ?)",
       ""},
      {"the image scored",
       "SELECT TAVOSYS.ZVSCOREFROMSTR('averagecolor color=<255,0,0>', " + image +
           ") AS S FROM SYSKTX.SYSDUMMY1",
       ""},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    const CommandResult his = typedBy(bob, db_, road.statement);
    const std::string said = his.out + his.err;
    EXPECT_NE(his.status, 0) << said;
    EXPECT_NE(said.find("38704"), std::string::npos) << said;
    EXPECT_NE(said.find("TAVOSYS.VEXOTEMP"), std::string::npos) << said;
    EXPECT_EQ(c.scalar(copies + bob.role() + " K86COPY'"), "0") << "her image copied into his row";
    const CommandResult her = typedBy(alice, db_, road.statement);
    const std::string answered = her.out + her.err;
    EXPECT_EQ(answered.find("38704"), std::string::npos) << answered;
    if (!road.herAnswer.empty()) {
      EXPECT_EQ(codeOf(her.out), road.herAnswer) << answered;
    }
  }
  // Her copy is hers, with her image; her example row is as it was.
  EXPECT_EQ(c.scalar("SELECT TAVOSYS.WIDTH(SAMPLE) FROM TAVOSYS.VEXOTEMP WHERE SAMPLER_ID = '" +
                     alice.role() + " K86COPY'"),
            "40");
  EXPECT_EQ(c.scalar(copies + alice.role() + " K86COPY'"), "1");
  EXPECT_EQ(
      c.scalar("SELECT CAST(SAMPLE AS VARCHAR(250)) FROM TAVOSYS.VEXOTEMP WHERE SAMPLER_ID = '" + hers + "'"),
      h);
}

// The message of a refused delete of another user's named query, as the documentation shows it.
const std::string kNoDeleteAuthority =
    "KMX0098E: The user does not have \"DELETE\" authority on table \"TAVOSYS.VEXOQUERIES\".";

// Two users' example images in the upload table of query examples, each uploaded by its user (the
// table shows each user only the rows of his own sample ids). Bob inserts a row of his own holding
// Alice's example with the mark of a fresh import (her identity, as the handle of an import): it
// is refused with the column's handle-not-valid error, 38610, and no row of his holds her object.
// Her example's handle answers him 38704 on every road that reads it; his own example answers him.
// Once he deletes his rows, her example reads back whole, and answers her.
TEST_F(Qapi, NoRowOfAnotherUserHoldsAnUploadedExample) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  OrdinaryUser alice("k92a", db_), bob("k92b", db_);
  ASSERT_TRUE(alice.made()) << alice.why();
  ASSERT_TRUE(bob.made()) << bob.why();
  Connection c;
  const UploadRows rowsGo("K92");
  for (const OrdinaryUser* u : {&alice, &bob}) {
    const CommandResult r =
        typedBy(*u, db_,
                "INSERT INTO TAVOSYS.VEXOTEMP VALUES (USER || ' K92', TAVOSYS.RQLImage('" + db_ + "', 'bar" +
                    std::string(u == &alice ? "1" : "5") + ".bmp', 'ASIS', 1, NULL))");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  auto handleOf = [&](const OrdinaryUser& u) {
    return c.scalar("SELECT CAST(SAMPLE AS VARCHAR(250)) FROM TAVOSYS.VEXOTEMP WHERE SAMPLER_ID = '" +
                    u.role() + " K92'");
  };
  const std::string hers = handleOf(alice), his = handleOf(bob);
  ASSERT_EQ(hers.size(), 198u) << hers;
  const std::string base = c.scalar(
      "SELECT BASEMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TQUALIFIER = 'TAVOSYS' AND TNAME = "
      "'VEXOTEMP'");
  // Her example as the administrator reads it: its handle, width and content, and its metadata row.
  auto whole = [&] {
    return c.scalar(
               "SELECT CAST(SAMPLE AS VARCHAR(250)) || CAST(TAVOSYS.Width(SAMPLE) AS VARCHAR(10)) || ' ' "
               "|| md5(CAST(TAVOSYS.Content(SAMPLE) AS BLOB(2 G))) FROM TAVOSYS.VEXOTEMP WHERE SAMPLER_ID = "
               "'" +
               alice.role() + " K92'") +
           " " + c.scalar("SELECT COUNT(*) FROM " + base + " WHERE IDENTITY = '" + hers.substr(0, 33) + "'");
  };
  const std::string herExample = whole();
  ASSERT_EQ(herExample.substr(herExample.size() - 2), " 1") << herExample;

  std::string forged = hers;
  forged[32] = 'I';
  const CommandResult f = typedBy(bob, db_,
                                  "INSERT INTO TAVOSYS.VEXOTEMP VALUES (USER || ' K92FORGED', CAST('" +
                                      forged + "' AS TAVOSYS.RQLIMAGE))");
  EXPECT_NE(f.status, 0) << f.out << f.err;
  EXPECT_NE((f.out + f.err).find("38610"), std::string::npos) << f.out << f.err;
  EXPECT_EQ(
      c.scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOTEMP WHERE SAMPLER_ID = '" + bob.role() + " K92FORGED'"),
      "0");
  EXPECT_EQ(
      c.scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOTEMP WHERE SUBSTR(CAST(SAMPLE AS VARCHAR(250)), 1, 32) = '" +
               hers.substr(0, 32) + "'"),
      "1");

  for (const char* read : {"SELECT TAVOSYS.WIDTH(%) AS W FROM SYSKTX.SYSDUMMY1",
                           "SELECT LENGTH(TAVOSYS.CONTENT(%)) AS N FROM SYSKTX.SYSDUMMY1"}) {
    SCOPED_TRACE(read);
    auto of = [&](const std::string& h) {
      std::string s = read;
      return s.replace(s.find('%'), 1, "CAST('" + h + "' AS TAVOSYS.RQLIMAGE)");
    };
    const CommandResult refused = typedBy(bob, db_, of(hers));
    EXPECT_NE(refused.status, 0) << refused.out << refused.err;
    EXPECT_NE((refused.out + refused.err).find("38704"), std::string::npos) << refused.out << refused.err;
    const CommandResult own = typedBy(bob, db_, of(his));
    EXPECT_EQ(own.status, 0) << own.out << own.err;
  }

  const CommandResult deleted = typedBy(bob, db_, "DELETE FROM TAVOSYS.VEXOTEMP");
  EXPECT_EQ(deleted.status, 0) << deleted.out << deleted.err;
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOTEMP WHERE SAMPLER_ID LIKE '" + bob.role() + " %'"),
            "0");
  EXPECT_EQ(whole(), herExample);
  EXPECT_EQ(codeOf(typedBy(alice, db_, "SELECT TAVOSYS.WIDTH(SAMPLE) AS W FROM TAVOSYS.VEXOTEMP").out), "40");
}

// The outcome of query procedure CALLs made by the account in db, one line "code|message" each,
// each CALL a unit of work of its own.
std::vector<std::string> queryCallsBy(const OrdinaryUser& user, const std::string& db,
                                      const std::vector<std::pair<const char*, std::vector<Arg>>>& calls) {
  std::string got;
  const int status = runAsCollecting(
      user.name(),
      [&](int fd) {
        // A thread of its own: the run-time's connection of this (forked) thread is the parent's.
        int result = 1;
        std::thread([&] {
          sqlca ca;
          if (rqlaConnectTo(db.c_str(), nullptr, nullptr, &ca) != 0) {
            result = 2;
            return;
          }
          std::string out;
          for (const auto& [entry, args] : calls) {
            const QueryCall call(entry, args);
            out += std::to_string(call.code()) + "|" + call.message() + "\n";
          }
          rqlaConnectReset(&ca);
          result = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 3;
        }).join();
        return result;
      },
      &got);
  EXPECT_EQ(status, 0);
  return linesOf(got);
}

// A named query is deleted, and so replaced, only by the user who stored it, or by one whom the
// table's grants give DELETE on TAVOSYS.VEXOQUERIES (every user may read it and insert into it).
// A second user without rights on her tables is refused with 98 naming DELETE and the table: her
// query stays, storing another under its name answers 170, and it still ranks her images as she
// stored it. Each deletes his own; granted DELETE on the table, the second user deletes hers,
// and a query stored without a creator (a row inserted by hand), which no other user may delete.
TEST_F(Qapi, NamedQueryIsDeletedOnlyByItsCreatorOrByTheTablesGrant) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  OrdinaryUser alice("k86c", db_), bob("k86d", db_);
  ASSERT_TRUE(alice.made()) << alice.why();
  ASSERT_TRUE(bob.made()) << bob.why();
  Connection c;
  for (const char* name : {"K86Q", "K86B", "K86L"}) QueryCall("zVQUERYNAMEDELETE", {in(name)});
  c.execOk("GRANT SELECT ON BARS.PICS TO \"" + alice.role() + "\"");
  const std::string red = "averagecolor color=<255,0,0>", blue = "averagecolor color=<0,0,255>";
  const std::string stored = "SELECT COUNT(*) FROM TAVOSYS.VEXOQUERIES WHERE NAME = 'K86Q'";
  const std::string ranked =
      "SELECT ID FROM BARS.PICS ORDER BY TAVOSYS.ZVRANK('K86Q', PIC), ID FETCH FIRST 1 ROW ONLY";
  EXPECT_EQ(queryCallsBy(alice, db_, {{"zVQUERYNAMECREATE501", {in(red), in("K86Q"), in("red first")}}}),
            std::vector<std::string>{"0|"});
  EXPECT_EQ(c.scalar("SELECT CREATOR FROM TAVOSYS.VEXOQUERIES WHERE NAME = 'K86Q'"), alice.role());
  EXPECT_EQ(codeOf(typedBy(alice, db_, ranked).out), "1");
  const std::vector<std::string> his =
      queryCallsBy(bob, db_,
                   {{"zVQUERYNAMEDELETE", {in("K86Q")}},
                    {"zVQUERYNAMECREATE501", {in(blue), in("K86Q"), in("blue first")}},
                    {"zVQUERYNAMEDELETE", {in("K86NONE")}},
                    {"zVQUERYNAMECREATE501", {in(blue), in("K86B"), in("his")}},
                    {"zVQUERYNAMEDELETE", {in("K86B")}}});
  EXPECT_EQ(his,
            (std::vector<std::string>{"98|" + kNoDeleteAuthority, "170|K86Q", "171|K86NONE", "0|", "0|"}));
  EXPECT_EQ(c.scalar(stored), "1");
  EXPECT_EQ(codeOf(typedBy(alice, db_, ranked).out), "1") << "her query ranks red first still";
  // What he is shown: the catalogue's text with the right and the table.
  const CommandResult typed = typedBy(bob, db_, "CALL \"KMXQAPI.DLL!zVQUERYNAMEDELETE\"(?, ?, 'K86Q')");
  EXPECT_NE((typed.out + typed.err).find("DELETE"), std::string::npos) << typed.out << typed.err;
  EXPECT_NE((typed.out + typed.err).find("TAVOSYS.VEXOQUERIES"), std::string::npos) << typed.out << typed.err;
  EXPECT_EQ(c.scalar(stored), "1");
  EXPECT_EQ(queryCallsBy(alice, db_, {{"zVQUERYNAMEDELETE", {in("K86Q")}}}), std::vector<std::string>{"0|"});
  EXPECT_EQ(c.scalar(stored), "0");
  // A query stored by her again, and one without a creator.
  EXPECT_EQ(queryCallsBy(alice, db_, {{"zVQUERYNAMECREATE501", {in(red), in("K86Q"), in("red first")}}}),
            std::vector<std::string>{"0|"});
  c.execOk(
      "INSERT INTO TAVOSYS.VEXOQUERIES (NAME, DESCRIPTION, QUERY) SELECT 'K86L', 'by hand', QUERY FROM "
      "TAVOSYS.VEXOQUERIES WHERE NAME = 'K86Q'");
  EXPECT_EQ(queryCallsBy(alice, db_, {{"zVQUERYNAMEDELETE", {in("K86L")}}}),
            std::vector<std::string>{"98|" + kNoDeleteAuthority});
  c.execOk("GRANT DELETE ON TAVOSYS.VEXOQUERIES TO \"" + bob.role() + "\"");
  EXPECT_EQ(
      queryCallsBy(bob, db_, {{"zVQUERYNAMEDELETE", {in("K86Q")}}, {"zVQUERYNAMEDELETE", {in("K86L")}}}),
      (std::vector<std::string>{"0|", "0|"}));
  c.execOk("REVOKE DELETE ON TAVOSYS.VEXOQUERIES FROM \"" + bob.role() + "\"");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOQUERIES WHERE NAME IN ('K86Q', 'K86L', 'K86B')"), "0");
  c.execOk("REVOKE ALL ON BARS.PICS FROM \"" + alice.role() + "\"");
}

// A named query whose text is longer than a named query may hold (a row stored before the table
// checked its rows) is neither read nor evaluated: the search and the rank by it answer 474 saying which
// query is too long and how long it is; a query stored by the procedures answers as before, and
// one whose text would be longer is not stored, with the same answer.
TEST_F(Qapi, NamedQueryTextBeyondItsBoundIsRefusedUnread) {
  Connection c;
  for (const char* name : {"K86BIG", "K86OK"}) QueryCall("zVQUERYNAMEDELETE", {in(name)});
  ASSERT_EQ(
      QueryCall("zVQUERYNAMECREATE501", {in("averagecolor color=<255,0,0>"), in("K86OK"), in("")}).code(), 0);
  const std::string bytes = std::to_string(kmx::kMaxNamedQueryBytes + 1);
  // Stored as before the table's row check, which refuses such a text.
  c.execOk("ALTER TABLE TAVOSYS.VEXOQUERIES DISABLE TRIGGER VEXOQUERIES_CHECK");
  c.execOk(
      "INSERT INTO TAVOSYS.VEXOQUERIES (NAME, DESCRIPTION, QUERY) VALUES ('K86BIG', 'too long', "
      "CAST(REPEAT('x', " +
      bytes + ") AS BLOB(50M)))");
  c.execOk("ALTER TABLE TAVOSYS.VEXOQUERIES ENABLE TRIGGER VEXOQUERIES_CHECK");
  ASSERT_EQ(c.scalar("SELECT LENGTH(QUERY) FROM TAVOSYS.VEXOQUERIES WHERE NAME = 'K86BIG'"), bytes);
  const std::string said = "QUERY of K86BIG (" + bytes + " bytes)";
  QueryCall search("zVQUERYNAMESEARCH",
                   {in("K86BIG"), in("BARS.PICS"), in("PIC"), in(5), in(0), outInt(), outLong(), outLong()});
  EXPECT_EQ(search.code(), 474) << search.message();
  EXPECT_EQ(search.message(), said);
  const std::string rank = value(c, "SELECT TAVOSYS.ZVRANK('K86BIG', PIC) FROM BARS.PICS WHERE ID = 1");
  EXPECT_EQ(rank.rfind("<error 38624", 0), 0u) << rank;
  EXPECT_NE(rank.find("too long"), std::string::npos) << rank;
  EXPECT_NE(rank.find(bytes), std::string::npos) << rank;
  EXPECT_EQ(c.scalar("SELECT TAVOSYS.ZVRANK('K86OK', PIC) FROM BARS.PICS WHERE ID = 1"), "1");
  for (const char* name : {"K86BIG", "K86OK"}) QueryCall("zVQUERYNAMEDELETE", {in(name)});
  // A query whose example (nine million pixels, two characters each) makes a longer text is not
  // stored.
  const std::string huge = kTop + "/import/k86huge.bmp";
  ASSERT_EQ(std::system(
                ("ppmmake red 3000 3000 | ppmtobmp > '" + huge + "' 2>/dev/null && chmod 644 '" + huge + "'")
                    .c_str()),
            0);
  QueryCall tooLong("zVQUERYNAMECREATE501",
                    {in("averagecolor file=<server,k86huge.bmp>"), in("K86HUGE"), in("")});
  EXPECT_EQ(tooLong.code(), 474) << tooLong.message();
  EXPECT_EQ(tooLong.message().rfind("QUERY of K86HUGE (", 0), 0u) << tooLong.message();
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOQUERIES WHERE NAME = 'K86HUGE'"), "0");
  ::unlink(huge.c_str());
}

// The table of named queries, with its row check, as the first query stored makes it.
void makeNamedQueryTable() {
  ASSERT_EQ(
      QueryCall("zVQUERYNAMECREATE501", {in("averagecolor color=<255,0,0>"), in("K92T"), in("")}).code(), 0);
  QueryCall("zVQUERYNAMEDELETE", {in("K92T")});
}

// A row a user inserts into TAVOSYS.VEXOQUERIES by hand is that user's, whatever CREATOR the
// statement names: another user named as its creator is refused its delete with the documented
// message (on the procedure's message and in what rql sql prints), and the inserter deletes it. A
// user the grants let update the table does not change a row's CREATOR either. The request
// server still records the user a store was sent for.
TEST_F(Qapi, HandInsertedNamedQueryIsItsInsertersWhateverItNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  OrdinaryUser alice("k92a", db_), bob("k92b", db_);
  ASSERT_TRUE(alice.made()) << alice.why();
  ASSERT_TRUE(bob.made()) << bob.why();
  Connection c;
  const std::vector<std::string> names = {"K92A", "K92B", "K92C", "K92D", "K92E"};
  for (const std::string& name : names) QueryCall("zVQUERYNAMEDELETE", {in(name)});
  makeNamedQueryTable();
  const std::string text = "CAST('averagecolor color=<0,0,255>' AS BLOB(1M))";
  const std::string into = "INSERT INTO TAVOSYS.VEXOQUERIES ";
  const struct {
    const char* what;
    std::string statement;
  } inserts[] = {
      {"another user named", into + "(NAME, DESCRIPTION, QUERY, CREATOR) VALUES ('K92A', 'his', " + text +
                                 ", '" + alice.role() + "')"},
      {"no creator named", into + "(NAME, DESCRIPTION, QUERY) VALUES ('K92B', 'his', " + text + ")"},
      {"a NULL creator",
       into + "(NAME, DESCRIPTION, QUERY, CREATOR) VALUES ('K92C', 'his', " + text + ", NULL)"},
      {"rows of a query", into + "(NAME, DESCRIPTION, QUERY, CREATOR) SELECT 'K92D', DESCRIPTION, QUERY, '" +
                              alice.role() + "' FROM TAVOSYS.VEXOQUERIES WHERE NAME = 'K92A'"},
  };
  for (const auto& insert : inserts) {
    SCOPED_TRACE(insert.what);
    const CommandResult r = typedBy(bob, db_, insert.statement);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  const std::string creators =
      "SELECT COUNT(*) FROM TAVOSYS.VEXOQUERIES WHERE NAME IN ('K92A', 'K92B', 'K92C', 'K92D') AND CREATOR = "
      "'" +
      bob.role() + "'";
  EXPECT_EQ(c.scalar(creators), "4");
  // Granted UPDATE, he changes the description, not the creator.
  c.execOk("GRANT UPDATE ON TAVOSYS.VEXOQUERIES TO \"" + bob.role() + "\"");
  const CommandResult updated = typedBy(bob, db_,
                                        "UPDATE TAVOSYS.VEXOQUERIES SET CREATOR = '" + alice.role() +
                                            "', DESCRIPTION = 'renamed' WHERE NAME = 'K92A'");
  c.execOk("REVOKE UPDATE ON TAVOSYS.VEXOQUERIES FROM \"" + bob.role() + "\"");
  EXPECT_EQ(updated.status, 0) << updated.out << updated.err;
  EXPECT_EQ(
      c.scalar("SELECT RTRIM(DESCRIPTION) || ' ' || CREATOR FROM TAVOSYS.VEXOQUERIES WHERE NAME = 'K92A'"),
      "renamed " + bob.role());
  EXPECT_EQ(c.scalar(creators), "4");
  // She is not its creator: refused with the documented message on every road, and it stays.
  EXPECT_EQ(queryCallsBy(alice, db_, {{"zVQUERYNAMEDELETE", {in("K92A")}}}),
            std::vector<std::string>{"98|" + kNoDeleteAuthority});
  const CommandResult typed = typedBy(alice, db_, "CALL \"KMXQAPI.DLL!zVQUERYNAMEDELETE\"(?, ?, 'K92A')");
  EXPECT_EQ(typed.status, 0) << typed.out << typed.err;
  const size_t shown = typed.out.find(kNoDeleteAuthority);
  ASSERT_NE(shown, std::string::npos) << typed.out;
  EXPECT_EQ(typed.out.compare(typed.out.rfind('\n', shown) + 1, 3, "98 "), 0) << typed.out;
  EXPECT_EQ(typed.out.find('\xff'), std::string::npos) << typed.out;
  EXPECT_EQ(c.scalar(creators), "4");
  // He deletes his own; the request server records her as the creator of what it stores for her.
  EXPECT_EQ(queryCallsBy(bob, db_,
                         {{"zVQUERYNAMEDELETE", {in("K92A")}},
                          {"zVQUERYNAMEDELETE", {in("K92B")}},
                          {"zVQUERYNAMEDELETE", {in("K92C")}},
                          {"zVQUERYNAMEDELETE", {in("K92D")}}}),
            (std::vector<std::string>{"0|", "0|", "0|", "0|"}));
  c.execOk("GRANT SELECT ON BARS.PICS TO \"" + alice.role() + "\"");
  EXPECT_EQ(
      queryCallsBy(alice, db_,
                   {{"zVQUERYNAMECREATE501", {in("averagecolor color=<255,0,0>"), in("K92E"), in("hers")}}}),
      std::vector<std::string>{"0|"});
  c.execOk("REVOKE ALL ON BARS.PICS FROM \"" + alice.role() + "\"");
  EXPECT_EQ(c.scalar("SELECT CREATOR FROM TAVOSYS.VEXOQUERIES WHERE NAME = 'K92E'"), alice.role());
  QueryCall("zVQUERYNAMEDELETE", {in("K92E")});
}

// A query text longer than a named query holds is refused at its insert, by hand as through the
// procedures, saying which query, its size and the bound; nothing is stored. A text of exactly
// the bound is stored; an update that makes it longer is refused the same way.
TEST_F(Qapi, NamedQueryTextPastTheBoundIsRefusedAtItsInsert) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  OrdinaryUser user("k92c", db_);
  ASSERT_TRUE(user.made()) << user.why();
  Connection c;
  for (const char* name : {"K92BIG", "K92MAX"}) QueryCall("zVQUERYNAMEDELETE", {in(name)});
  makeNamedQueryTable();
  const std::string bound = std::to_string(kmx::kMaxNamedQueryBytes);
  const std::string longer = std::to_string(kmx::kMaxNamedQueryBytes + 1);
  const auto text = [](const std::string& n) { return "CAST(REPEAT('x', " + n + ") AS BLOB(1G))"; };
  const CommandResult big =
      typedBy(user, db_,
              "INSERT INTO TAVOSYS.VEXOQUERIES (NAME, DESCRIPTION, QUERY) VALUES ('K92BIG', '', " +
                  text(longer) + ")");
  const std::string said = big.out + big.err;
  EXPECT_NE(big.status, 0) << said;
  EXPECT_NE(said.find("22001"), std::string::npos) << said;
  EXPECT_NE(said.find("QUERY of K92BIG (" + longer + " bytes) is longer than a named query holds (" + bound +
                      " bytes)"),
            std::string::npos)
      << said;
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOQUERIES WHERE NAME = 'K92BIG'"), "0");
  const CommandResult max =
      typedBy(user, db_,
              "INSERT INTO TAVOSYS.VEXOQUERIES (NAME, DESCRIPTION, QUERY) VALUES ('K92MAX', '', " +
                  text(bound) + ")");
  EXPECT_EQ(max.status, 0) << max.out << max.err;
  EXPECT_EQ(c.scalar("SELECT OCTET_LENGTH(QUERY) FROM TAVOSYS.VEXOQUERIES WHERE NAME = 'K92MAX'"), bound);
  EXPECT_NE(c.exec("UPDATE TAVOSYS.VEXOQUERIES SET QUERY = " + text(longer) + " WHERE NAME = 'K92MAX'"),
            SQL_SUCCESS);
  EXPECT_NE(c.lastError().message.find("QUERY of K92MAX (" + longer + " bytes)"), std::string::npos)
      << c.lastError().message;
  EXPECT_EQ(c.scalar("SELECT OCTET_LENGTH(QUERY) FROM TAVOSYS.VEXOQUERIES WHERE NAME = 'K92MAX'"), bound);
  QueryCall("zVQUERYNAMEDELETE", {in("K92MAX")});
}

// The catalog procedures that read or change a catalog need, besides what each needed before,
// read of the catalog's column: a second account that may insert and delete rows of the table
// but not read it is refused with 38704 and nothing is sent; granted SELECT on the column it is
// served (the image taken out of the catalog and put back).
TEST_F(Qapi, CatalogAdministrationNeedsReadOfTheColumn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  OrdinaryUser user("k64a", db_);
  ASSERT_TRUE(user.made()) << user.why();
  const std::string grantee = "\"" + user.role() + "\"";
  Connection c;
  CatalogCall opened("zVOPENCATALOG", {in("BARS.PICS"), in("PIC"), in(2), outInt()});
  ASSERT_EQ(opened.code(), "0") << opened.message();
  const std::string h = std::to_string(opened.integer(3));
  c.execOk("GRANT INSERT, DELETE ON BARS.PICS TO " + grantee);
  const std::vector<std::string> calls = {
      "CALL \"KMXQRPC.DLL!zVREANALYZECATALOG\"(" + h + ", '', ?, ?)",
      "CALL \"KMXQRPC.DLL!zVUNCATALOGIMAGE\"(" + h + ", '" + handleOf(1) + "', ?, ?)",
      "CALL \"KMXQRPC.DLL!zVCATALOGIMAGE\"(" + h + ", '" + handleOf(1) + "', ?, ?)",
  };
  const size_t before = tracedRequests(*server_, db_);
  for (const std::string& call : calls) {
    const CommandResult r = typedBy(user, db_, call);
    const std::string said = r.out + r.err;
    EXPECT_NE(said.find("38704"), std::string::npos) << call << ": " << said;
    EXPECT_NE(said.find("BARS.PICS"), std::string::npos) << call << ": " << said;
  }
  EXPECT_EQ(tracedRequests(*server_, db_), before) << "a refused call reached the request server";
  c.execOk("GRANT SELECT (PIC) ON BARS.PICS TO " + grantee);
  for (const std::string& call : calls) {
    const CommandResult r = typedBy(user, db_, call);
    EXPECT_EQ(r.status, 0) << call << ": " << r.out << r.err;
    EXPECT_EQ(codeOf(r.out), "0") << call << ": " << r.out << r.err;
  }
  c.execOk("REVOKE ALL ON BARS.PICS FROM " + grantee);
}

// A table in a schema made by CREATE SCHEMA is catalogued and searched as one in a schema made
// by its CREATE TABLE: the request server reaches the schema (every user may use it; the rights
// are on the table), and a second user granted SELECT on the table searches it, refused before.
TEST_F(Qapi, TableOfASchemaMadeByCreateSchemaIsCataloguedAndSearched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  OrdinaryUser user("k82s", db_);
  ASSERT_TRUE(user.made()) << user.why();
  Connection c;
  const struct {
    const char* what;
    std::string schemaMade;  // the statement that makes the schema first; empty: the CREATE TABLE
    const char* schema;
  } cases[] = {
      {"CREATE SCHEMA", "CREATE SCHEMA K82SHOP", "K82SHOP"},
      {"CREATE SCHEMA of another owner", "CREATE SCHEMA K82OWN AUTHORIZATION " + user.role(), "K82OWN"},
      {"the table's CREATE", "", "K82IMPL"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string schema = k.schema, table = schema + ".PICS";
    if (!k.schemaMade.empty()) c.execOk(k.schemaMade);
    c.execOk("CREATE TABLE " + table + " (ID INTEGER NOT NULL, PIC TAVOSYS.RQLIMAGE)");
    callImageProcedure("dbiEnableTableSP", {db_.c_str(), schema.c_str(), "", table.c_str()});
    callImageProcedure("dbiEnableColumnSP", {db_.c_str(), schema.c_str(), table.c_str(), "PIC"});
    for (int id = 1; id <= 3; ++id) importBar(db_, table, id);
    const CatalogCall created("zVCREATECATALOG", {in(table.c_str()), in("PIC"), in(1)});
    EXPECT_EQ(created.sqlcode(), 0);
    ASSERT_EQ(created.code(), "0") << created.message();
    CatalogCall opened("zVOPENCATALOG", {in(table.c_str()), in("PIC"), in(2), outInt()});
    ASSERT_EQ(opened.code(), "0") << opened.message();
    const int32_t h = opened.integer(3);
    EXPECT_EQ(CatalogCall("zVADDFEATURE", {in(h), in("averagecolor")}).code(), "0");
    const CatalogCall catalogued("zVCATALOGCOLUMN", {in(h)});
    EXPECT_EQ(catalogued.code(), "0") << catalogued.message();
    EXPECT_EQ(CatalogCall("zVCLOSECATALOG", {in(h)}).code(), "0");
    const std::string scores =
        "TAVOSYS.ZVSCORETBFROMSTR('averagecolor color=<255,0,0>', '" + table + "', 'PIC', 10)";
    EXPECT_EQ(idsOf(c, scores, table), (std::vector<std::string>{"1", "2", "3"}));
    const std::string search = "SELECT COUNT(*) FROM TABLE(" + scores + ") AS T";
    CommandResult r = typedBy(user, db_, search);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE((r.out + r.err).find("38704"), std::string::npos) << r.out << r.err;
    c.execOk("GRANT SELECT ON " + table + " TO \"" + user.role() + "\"");
    r = typedBy(user, db_, search);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(codeOf(r.out), "3") << r.out;
    EXPECT_EQ(CatalogCall("zVDELETECATALOG", {in(table.c_str()), in("PIC")}).code(), "0");
    callImageProcedure("dbiDisableTableSP", {table.c_str(), db_.c_str(), schema.c_str()});
    c.execOk("DROP SCHEMA " + schema + " CASCADE");
  }
}

TEST_F(Qapi, CatalogPrivilegesOfAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  OrdinaryUser user("kmxq", db_);
  ASSERT_TRUE(user.made()) << user.why();
  const std::string& role = user.role();
  CatalogCall opened("zVOPENCATALOG", {in("BARS.PICS"), in("PIC"), in(2), outInt()});
  ASSERT_EQ(opened.code(), "0");
  const std::string h = std::to_string(opened.integer(3));
  // No privilege on the table: the reading procedures say whose right is missing on what.
  std::string out = user.sql("CALL \"KMXQRPC.DLL!zVLISTFEATURES\"(" + h + ", ?, ?, ?, ?)");
  EXPECT_NE(out.find(role + " has no SELECT privilege on BARS.PICS"), std::string::npos) << out;
  EXPECT_NE(out.find("180"), std::string::npos) << out;
  // Re-analysis needs read of the column, and nothing else.
  const CommandResult reanalysis = ThrowAwayInstance::shared().rql(
      {"sql", db_, "CALL \"KMXQRPC.DLL!zVREANALYZECATALOG\"(" + h + ", '', ?, ?)"}, user.name());
  EXPECT_NE((reanalysis.out + reanalysis.err).find("38704"), std::string::npos) << reanalysis.out;
  // SELECT only: no catalog may be made, nothing is sent.
  Connection c;
  c.execOk("GRANT SELECT ON BARS.CATS TO \"" + role + "\"");
  out = user.sql("CALL \"KMXQRPC.DLL!zVCREATECATALOG\"('BARS.CATS', 'PIC', 0, ?, ?)");
  EXPECT_NE(out.find("180"), std::string::npos) << out;
  EXPECT_NE(out.find(role + " has no ALTER or CONTROL privilege on BARS.CATS"), std::string::npos) << out;
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOMETA WHERE ZVTABLE = 'BARS.CATS'"), "0");
  // A column of another user's that has a catalog: the refusal comes first, so the answer
  // does not tell that the catalog exists (176), with no privilege or with SELECT only.
  const std::string onPics = "CALL \"KMXQRPC.DLL!zVCREATECATALOG\"('BARS.PICS', 'PIC', 0, ?, ?)";
  for (const char* grant : {"", "GRANT SELECT ON BARS.PICS TO "}) {
    SCOPED_TRACE(grant);
    if (*grant) c.execOk(grant + ("\"" + role + "\""));
    out = user.sql(onPics);
    EXPECT_EQ(codeOf(out), "180") << out;
  }
  c.execOk("REVOKE ALL ON BARS.PICS FROM \"" + role + "\"");
  c.execOk("REVOKE ALL ON BARS.CATS FROM \"" + role + "\"");
}

// The owner of a table (the ALTER privilege) makes its catalog and adds features; the database's
// owner passes every privilege check of the catalog's administration without any privilege on
// the table, but like everyone needs read of the column (38704 without it). The user types the
// CALLs into rql sql; the table's and the database's owners are put back afterwards.
TEST_F(Qapi, CatalogPrivilegesOfTheTableOwnerAndTheDatabaseOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  OrdinaryUser user("kmxo", db_);
  ASSERT_TRUE(user.made()) << user.why();
  const std::string& role = user.role();
  Connection c;
  const std::string database = c.scalar("SELECT current_database() FROM SYSKTX.SYSDUMMY1");
  const std::string tableOwner =
      c.scalar("SELECT tableowner FROM pg_tables WHERE schemaname = 'bars' AND tablename = 'cats'");
  const std::string databaseOwner = c.scalar(
      "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = current_database() FETCH FIRST 1 ROW "
      "ONLY");
  const struct {
    const char* what;
    std::string give, takeBack;
  } cases[] = {
      {"table owner", "ALTER TABLE BARS.CATS OWNER TO \"" + role + "\"",
       "ALTER TABLE BARS.CATS OWNER TO \"" + tableOwner + "\""},
      {"database owner", "ALTER DATABASE \"" + database + "\" OWNER TO \"" + role + "\"",
       "ALTER DATABASE \"" + database + "\" OWNER TO \"" + databaseOwner + "\""},
  };
  const std::string create = "CALL \"KMXQRPC.DLL!zVCREATECATALOG\"('BARS.CATS', 'PIC', 0, ?, ?)";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    c.execOk(k.give);
    if (std::string(k.what) == "database owner") {
      const CommandResult refused = ThrowAwayInstance::shared().rql({"sql", db_, create}, user.name());
      EXPECT_NE((refused.out + refused.err).find("38704"), std::string::npos) << refused.out << refused.err;
      c.execOk("GRANT SELECT (PIC) ON BARS.CATS TO \"" + role + "\"");
    }
    std::string out = user.sql(create);
    EXPECT_EQ(codeOf(out), "0") << out;
    CatalogCall opened("zVOPENCATALOG", {in("BARS.CATS"), in("PIC"), in(1), outInt()});
    EXPECT_EQ(opened.code(), "0") << opened.message();
    out = user.sql("CALL \"KMXQRPC.DLL!zVADDFEATURE\"(" + std::to_string(opened.integer(3)) +
                   ", 'averagecolor', ?, ?)");
    EXPECT_EQ(codeOf(out), "0") << out;
    EXPECT_EQ(c.scalar("SELECT RTRIM(ZVFEATURES) FROM TAVOSYS.VEXOMETA WHERE ZVTABLE = 'BARS.CATS'"),
              "ZvColorFeatureClass");
    EXPECT_EQ(CatalogCall("zVDELETECATALOG", {in("BARS.CATS"), in("PIC")}).code(), "0");
    c.execOk(k.takeBack);
    c.execOk("REVOKE ALL ON BARS.CATS FROM \"" + role + "\"");
  }
  EXPECT_EQ(c.scalar("SELECT tableowner FROM pg_tables WHERE schemaname = 'bars' AND tablename = 'cats'"),
            tableOwner);
}

// As the ordinary user: session A's catalog procedure makes the first privilege check, which binds
// the administration library's package, and A's unit of work stays open; meanwhile session B runs
// the same procedure. Lines "code|message" of A and of B into fd, then whether B ended while A's
// work was still open. 0, or the step that failed.
int bindWhileAnotherWorks(int fd, const std::string& db, int32_t h) {
  std::atomic<int> stage{0};  // 1: A's CALL done, its work open; 2: A may end its work
  std::string a, b;
  std::thread first([&] {
    sqlca ca;
    if (rqlaConnectTo(db.c_str(), nullptr, nullptr, &ca) == 0) {
      CatalogCall call("zVLISTFEATURES", {in(h), outText(), outInt()}, false);
      a = call.code() + "|" + call.message();
    }
    stage = 1;
    while (stage != 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rqlaRollback(&ca);
    rqlaConnectReset(&ca);
  });
  const bool started = eventually([&] { return stage == 1; });
  std::atomic<bool> done{false};
  std::thread second([&] {
    sqlca ca;
    if (rqlaConnectTo(db.c_str(), nullptr, nullptr, &ca) == 0) {
      CatalogCall call("zVLISTFEATURES", {in(h), outText(), outInt()});
      b = call.code() + "|" + call.message();
    }
    rqlaConnectReset(&ca);
    done = true;
  });
  const bool unblocked = eventually([&] { return done.load(); });
  stage = 2;
  first.join();
  second.join();
  if (!started) return 2;
  const std::string out =
      a + "\n" + b + "\n" + (unblocked ? "B ended while A's work was open" : "B waited") + "\n";
  return ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 3;
}

// The first privilege check of a session binds the administration library's package; inside the
// database server it does so on a session of the procedure's own, committed at once, so that it
// holds no lock in the caller's unit of work: another session's check does not wait for the
// caller to end his work, and the package stays bound when the caller rolls back.
TEST_F(Qapi, FirstPrivilegeCheckBindsApartFromTheCallersWork) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  OrdinaryUser user("kmxb", db_);
  ASSERT_TRUE(user.made()) << user.why();
  CatalogCall opened("zVOPENCATALOG", {in("BARS.PICS"), in("PIC"), in(2), outInt()});
  ASSERT_EQ(opened.code(), "0");
  const int32_t h = opened.integer(3);
  Connection c;
  const std::string bound = "SELECT COUNT(*) FROM sysktx.rql_packages WHERE pkgname = 'KMXBADM3'";
  c.execOk("DELETE FROM sysktx.rql_packages WHERE pkgname = 'KMXBADM3'");
  ASSERT_EQ(c.scalar(bound), "0");
  std::string got;
  ASSERT_EQ(runAsCollecting(
                user.name(), [&](int fd) { return bindWhileAnotherWorks(fd, db_, h); }, &got),
            0);
  const std::vector<std::string> lines = linesOf(got);
  ASSERT_EQ(lines.size(), 3u) << got;
  // Neither may read the table: both get through the check to its answer.
  const std::string refused = "180|" + user.role() + " has no SELECT privilege on BARS.PICS";
  EXPECT_EQ(lines[0], refused) << got;
  EXPECT_EQ(lines[1], refused) << got;
  EXPECT_EQ(lines[2], "B ended while A's work was open") << got;
  EXPECT_EQ(c.scalar(bound), "1") << "bound for good although A rolled back";
}

TEST_F(Qapi, CatalogProceduresWithTheServerStopped) {
  CatalogCall opened("zVOPENCATALOG", {in("BARS.PICS"), in("PIC"), in(2), outInt()});
  ASSERT_EQ(opened.code(), "0") << opened.message();
  const int32_t h = opened.integer(3);
  Connection c;
  const std::string meta =
      "SELECT RTRIM(ZVFEATURES) || ':' || CAST(ZVAUTO AS VARCHAR(5)) FROM TAVOSYS.VEXOMETA "
      "WHERE ZVTABLE = 'BARS.PICS'";
  const std::string before = c.scalar(meta);
  server_->stop(SIGKILL);
  for (const auto& [entry, args] : {std::pair<const char*, std::vector<Arg>>{"zVCATALOGCOLUMN", {in(h)}},
                                    {"zVSETAUTOCATALOG", {in(h), in(0)}},
                                    {"zVREANALYZECATALOG", {in(h), in("")}},
                                    {"zVCREATECATALOG", {in("BARS.CATS"), in("PIC"), in(0)}},
                                    {"zVADDFEATURE", {in(h), in("texture")}},
                                    {"zVREMOVEFEATURE", {in(h), in("histogram")}},
                                    {"zVCATALOGIMAGE", {in(h), in(handleOf(1))}},
                                    {"zVUNCATALOGIMAGE", {in(h), in(handleOf(1))}},
                                    {"zVDELETECATALOG", {in("BARS.PICS"), in("PIC")}}}) {
    CatalogCall call(entry, args);
    EXPECT_EQ(call.code(), "71") << entry << ": " << call.message();
    EXPECT_EQ(call.message(), db_) << entry;
  }
  // None of them changed the catalog's row or made one.
  EXPECT_EQ(c.scalar(meta), before);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOMETA WHERE ZVTABLE = 'BARS.CATS'"), "0");
  server_->start({"-t", "-f", db_}, db_);
  EXPECT_EQ(CatalogCall("zVSETAUTOCATALOG", {in(h), in(0)}).code(), "0");
  EXPECT_EQ(idsOf(c, "TAVOSYS.ZVSCORETBFROMSTR('averagecolor color=<255,0,0>', 'BARS.PICS', 'PIC', 5)"),
            kRedFirst);
}

// ---- the request server killed while it works ---------------------------------------------------

// Holds the database's catalog files exclusively while it lives: the request server's query
// evaluations and catalog changes wait for it, so a request the server has begun stays unanswered.
std::unique_ptr<kmx::VexoCatalogFileLock> holdCatalogFiles(const std::string& db) {
  auto lock = std::make_unique<kmx::VexoCatalogFileLock>(kmx::vexoCatalogDirectory(db), true);
  EXPECT_TRUE(lock->held());
  return lock;
}

// Runs statement on this thread (its session) while a watcher thread kills the request server
// with SIGKILL once arrived() holds (polled for at most two minutes; then the server is killed all
// the same, so that the statement ends). True when arrived() held before the kill.
template <class Arrived, class Statement>
bool killServerOnceArrived(KmxsrvProcess& server, Arrived arrived, Statement statement) {
  std::atomic<bool> seen{false};
  const pid_t pid = server.pid();
  std::thread watcher([&] {
    seen = eventually(arrived);
    ::kill(pid, SIGKILL);
  });
  statement();
  watcher.join();
  EXPECT_EQ(server.wait(), 128 + SIGKILL);
  return seen;
}

// The request server has taken one more request of name than before (its trace line).
auto traced(const KmxsrvProcess& server, const std::string& db, const std::string& name) {
  const std::string marker = "::: " + name + "(";
  const size_t before = countOf(server.file(db + ".trc"), marker);
  return [&server, db, marker, before] { return countOf(server.file(db + ".trc"), marker) > before; };
}

// Files left in the temporary directory.
size_t temporaryFiles() {
  size_t n = 0;
  if (DIR* d = ::opendir((kTop + "/temp").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// The server killed while it evaluates the query of a score table's open (the caller's first
// fetch) and of a string search procedure: the statement fails with the server's absence, the
// caller's session goes on, and after the restart the same statements rank right in it.
TEST_F(Qapi, ServerKilledWhileAQueryIsEvaluated) {
  Connection c;
  const std::string query = "averagecolor color=<255,0,0>";
  const std::string table = "TAVOSYS.ZVSCORETBFROMSTR('" + query + "', 'BARS.PICS', 'PIC', 5)";
  auto stringSearch = [&] {
    return std::make_unique<QueryCall>("zVQUERYSTRINGSEARCH",
                                       std::vector<Arg>{in(query), in("BARS.PICS"), in("PIC"), in(10), in(0),
                                                        outInt(), outLong(), outLong()});
  };
  const struct {
    const char* what;
    std::function<void()> killedDuring;  // runs the statement, its failure checked
    std::function<void()> afterRestart;  // the same statement, which must succeed
  } cases[] = {
      {"score table",
       [&] {
         const std::string v = value(c, "SELECT * FROM TABLE(" + table + ") AS T");
         EXPECT_EQ(v.substr(0, 12), "<error 38624") << v;
         EXPECT_NE(v.find("Vexo Server"), std::string::npos) << v;
       },
       [&] { EXPECT_EQ(idsOf(c, table), kRedFirst); }},
      {"string search procedure",
       [&] {
         const auto down = stringSearch();
         EXPECT_EQ(down->sqlcode(), 0);
         EXPECT_EQ(down->code(), 71);
         EXPECT_EQ(down->message(), "Vexo Server");
         EXPECT_EQ(down->ind(5), -128) << "no output without a result";
       },
       [&] {
         const auto up = stringSearch();
         EXPECT_EQ(up->code(), 0) << up->message();
         EXPECT_EQ(up->integer(5), 5);
         EXPECT_EQ(split(up->longText(6), '?', true), handles({1, 2, 3, 4, 5}));
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto files = holdCatalogFiles(db_);
    EXPECT_TRUE(killServerOnceArrived(*server_, traced(*server_, db_, "ZVSCORETABLEFROMSTRING"),
                                      [&] { k.killedDuring(); }));
    files.reset();
    EXPECT_EQ(value(c, "SELECT COUNT(*) FROM BARS.PICS"), "5") << "the session goes on";
    server_->start({"-t", "-f", db_}, db_);
    k.afterRestart();
  }
}

// The server killed during zVCATALOGCOLUMN, before it writes anything and after the engine holds
// the images while the queue still lists them: the caller gets 71 with the database name, and
// after the restart the same call in the same session catalogues the column: nothing left over
// from the killed run makes it fail, the queue is empty, no image is listed as failed and each
// image is found once.
TEST_F(Qapi, ServerKilledWhileItCataloguesAColumn) {
  Connection c;
  const std::string scores =
      "TAVOSYS.ZVSCORETBFROMSTR('averagecolor color=<255,0,0>', 'BARS.CATS', 'PIC', 10)";
  const std::string queued = "SELECT COUNT(*) FROM TAVOSYS.VEXOADD WHERE TABLE_NAME = 'BARS.CATS'";
  const size_t temporary = temporaryFiles();
  // The hold: the catalog files (the server waits before the engine), or the queue's rows (it
  // waits to remove them after the engine has catalogued the images).
  const struct {
    const char* what;
    bool queueRows;
  } cases[] = {{"before the engine", false}, {"engine written, queue not yet emptied", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(CatalogCall("zVCREATECATALOG", {in("BARS.CATS"), in("PIC"), in(0)}).code(), "0");
    CatalogCall opened("zVOPENCATALOG", {in("BARS.CATS"), in("PIC"), in(1), outInt()});
    ASSERT_EQ(opened.code(), "0") << opened.message();
    const int32_t h = opened.integer(3);
    ASSERT_EQ(CatalogCall("zVADDFEATURE", {in(h), in("averagecolor")}).code(), "0");
    ASSERT_EQ(c.scalar(queued), "3");
    std::unique_ptr<kmx::VexoCatalogFileLock> files;
    Connection hold, watch;
    std::function<bool()> arrived;
    if (k.queueRows) {
      ASSERT_EQ(SQLSetConnectOption(hold.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
      hold.execOk("UPDATE TAVOSYS.VEXOADD SET IMAGE_ID = IMAGE_ID WHERE TABLE_NAME = 'BARS.CATS'");
      arrived = [&] {
        return watch.scalar("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'") != "0";
      };
    } else {
      files = holdCatalogFiles(db_);
      arrived = traced(*server_, db_, "ZVCATALOGCOLUMN");
    }
    std::unique_ptr<CatalogCall> killed;
    EXPECT_TRUE(killServerOnceArrived(*server_, arrived, [&] {
      killed = std::make_unique<CatalogCall>("zVCATALOGCOLUMN", std::vector<Arg>{in(h)});
    }));
    files.reset();
    if (k.queueRows) {
      ASSERT_EQ(SQLTransact(hold.env(), hold.dbc(), SQL_ROLLBACK), SQL_SUCCESS);
    }
    EXPECT_EQ(killed->code(), "71") << killed->message();
    EXPECT_EQ(killed->message(), db_);
    EXPECT_EQ(c.scalar(queued), "3") << "the killed run removed nothing from the queue";
    server_->start({"-t", "-f", db_}, db_);
    CatalogCall again("zVCATALOGCOLUMN", {in(h)});
    EXPECT_EQ(again.code(), "0") << again.message();
    EXPECT_EQ(c.scalar(queued), "0");
    EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOERROR WHERE TABLE_NAME = 'BARS.CATS'"), "0");
    EXPECT_EQ(idsOf(c, scores, "BARS.CATS"), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(temporaryFiles(), temporary);
    EXPECT_EQ(CatalogCall("zVDELETECATALOG", {in("BARS.CATS"), in("PIC")}).code(), "0");
  }
}

// As the ordinary user, in one open unit of work: create a sampler, add two samples, commit;
// then, with a table S2 made and not committed, create a sampler S2. Each outcome as "code|message"
// a line into fd. 0, or the step that failed.
int samplerUnitOfWork(int fd, const std::string& db, const std::string& role) {
  sqlca ca;
  if (rqlaConnectTo(db.c_str(), nullptr, nullptr, &ca) != 0) return 2;
  if (rqlaExecImmediate(nullptr, "CREATE TABLE OPENWORK (V INTEGER)", &ca) != 0) return 3;
  std::string out;
  auto line = [&](const CatalogCall& call) { out += call.code() + "|" + call.message() + "\n"; };
  line(CatalogCall("zVCREATESAMPLER", {in("S1"), in("ZvColorFeatureClass"), in("reds")}, false));
  const std::string red = role + " SK1", blue = role + " SK5";
  line(CatalogCall("zVADDSAMPLE", {in("S1"), in(0), in("it's red"), in(red.c_str())}, false));
  line(CatalogCall("zVADDSAMPLE", {in("s1"), in(0), in("blue"), in(blue.c_str())}, false));
  if (rqlaCommit(&ca) != 0) return 4;
  if (rqlaExecImmediate(nullptr, "CREATE TABLE S2 (V INTEGER)", &ca) != 0) return 5;
  line(CatalogCall("zVCREATESAMPLER", {in("S2"), in("ZvColorFeatureClass"), in("")}, false));
  rqlaRollback(&ca);
  rqlaConnectReset(&ca);
  return ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 6;
}

// The numbers among 1 to upTo of the samples the engine's sampler holds, each after a blank, read
// from the engine's files as the sampler procedures read them (mode "r", the catalog files locked
// shared).
std::string engineSamples(const std::string& db, const std::string& sampler, int upTo) {
  const std::string dir = kmx::vexoCatalogDirectory(db);
  kmx::VexoCatalogFileLock files(dir, false);
  ZvConnectClass* engine = ZvGetConnection("r", dir.c_str(), "ZvDbmConnectClass");
  if (!engine) return "<no engine>";
  std::string out;
  {
    std::unique_ptr<ZvCatalogClass> catalog(engine->CreateCatalogClass());
    for (int n = 1; catalog && n <= upTo; ++n) {
      ZvDatumClass record;
      if (catalog->GetSampleRecord(std::to_string(n).c_str(), sampler.c_str(), record) == 0)
        out += " " + std::to_string(n);
    }
  }
  ZvDestroyConnection(engine);
  return out;
}

// Samplers of an ordinary user (an account added with rql user add), from SQL: made and filled
// inside one open unit of work of the caller, then read, changed and dropped as the user types the
// CALLs into rql sql.
TEST_F(Qapi, SamplersOfAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  OrdinaryUser user("kmxs", db_);
  ASSERT_TRUE(user.made()) << user.why();
  const std::string& role = user.role();
  // The upload table holds the sample images, enabled for images as the catalog procedure does
  // it, under sample ids of the user's own (a user reads only the upload rows of his own ids).
  Connection c;
  if (c.scalar("SELECT COUNT(*) FROM TAVOSYS.RQLIMAGETRIGGERS WHERE TNAME = 'VEXOTEMP'") == "0") {
    callImageProcedure("dbiEnableTableSP", {db_.c_str(), "TAVOSYS", "", "TAVOSYS.VEXOTEMP"});
    callImageProcedure("dbiEnableColumnSP", {db_.c_str(), "TAVOSYS", "TAVOSYS.VEXOTEMP", "SAMPLE"});
  }
  c.execOk("DELETE FROM TAVOSYS.VEXOTEMP WHERE SAMPLER_ID LIKE '% SK_'");
  for (int id : {1, 5})
    c.execOk("INSERT INTO TAVOSYS.VEXOTEMP VALUES ('" + role + " SK" + std::to_string(id) +
             "', TAVOSYS.RQLImage('" + db_ + "', 'bar" + std::to_string(id) + ".bmp', 'ASIS', 1, NULL))");
  c.execOk("GRANT SELECT ON TAVOSYS.VEXOTEMP TO \"" + role + "\"");
  // Inside one open unit of work of the caller: create, then two adds; a table the caller made
  // and has not committed holds the name, so a sampler of that name fails on the lock timeout.
  std::string got;
  const int status = runAsCollecting(
      user.name(),
      [&](int fd) {
        // A thread of its own: the run-time's connection of this (forked) thread is the parent's.
        int result = 1;
        std::thread([&] { result = samplerUnitOfWork(fd, db_, role); }).join();
        return result;
      },
      &got);
  ASSERT_EQ(status, 0);
  const std::vector<std::string> lines = linesOf(got);
  ASSERT_EQ(lines.size(), 4u) << got;
  EXPECT_EQ(lines[0], "0|") << got;
  EXPECT_EQ(lines[1], "0|") << got;
  EXPECT_EQ(lines[2], "0|") << got;
  EXPECT_EQ(lines[3].substr(0, 4), "172|") << got;
  EXPECT_NE(lines[3].find("911"), std::string::npos) << got;  // the lock timeout, never a hang
  const std::string table = role + ".S1";
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM TAVOSYS.RQLIMAGETRIGGERS WHERE TQUALIFIER = '" + role +
                     "' AND TNAME = 'S1'"),
            "16");
  EXPECT_EQ(c.scalar("SELECT tableowner FROM pg_tables WHERE schemaname = '" + user.name() +
                     "' AND tablename = 's1'"),
            role);
  EXPECT_EQ(column(rows(c, "SELECT CAST(SAMPLE_ID AS VARCHAR(5)) || ':' || RTRIM(DESCRIPTION) FROM " + table +
                               " ORDER BY SAMPLE_ID")),
            (std::vector<std::string>{"1:it's red", "2:blue"}));
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM pg_tables WHERE schemaname = '" + user.name() +
                     "' AND tablename = 's2'"),
            "0");
  EXPECT_EQ(engineSamples(db_, table, 9), " 1 2");
  // Nothing left in the temporary directory.
  size_t left = 0;
  if (DIR* d = ::opendir((kTop + "/temp").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] == 'q') ++left;
    ::closedir(d);
  }
  EXPECT_EQ(left, 0u);
  auto has = [](const std::string& out, const std::string& text) {
    return out.find(text) != std::string::npos;
  };
  std::string out = user.sql("CALL \"KMXQRPC.DLL!zVLISTSAMPLEIDS\"('S1', ?, ?, ?)");
  EXPECT_TRUE(has(out, " 1 2")) << out;
  out = user.sql("CALL \"KMXQRPC.DLL!zVGETSAMPLE\"('S1', 1, 32700, ?, ?, ?, ?)");
  EXPECT_TRUE(has(out, "GIF8")) << out;
  EXPECT_TRUE(has(out, "it's red")) << out;
  EXPECT_EQ(codeOf(user.sql("CALL \"KMXQRPC.DLL!zVGETSAMPLE\"('S1', 1, 10, ?, ?, ?, ?)")), "172");
  EXPECT_EQ(codeOf(user.sql("CALL \"KMXQRPC.DLL!zVGETSAMPLE\"('S1', 9, 32700, ?, ?, ?, ?)")), "172");
  out = user.sql("CALL \"KMXQRPC.DLL!zVGETSAMPLERINFO\"('S1', ?, ?, ?, ?, ?)");
  EXPECT_TRUE(has(out, "ZvColorFeatureClass")) << out;
  EXPECT_TRUE(has(out, "it's red")) << out;
  // A sampler S10 beside S1: the list names both, each with its own feature.
  EXPECT_EQ(codeOf(user.sql("CALL \"KMXQRPC.DLL!zVCREATESAMPLER\"('S10', 'histogram', '', ?, ?)")), "0");
  out = user.sql("CALL \"KMXQRPC.DLL!zVLISTSAMPLER\"('', ?, ?, ?)");
  EXPECT_TRUE(has(out, role + ".S1:ZvColorFeatureClass")) << out;
  EXPECT_TRUE(has(out, role + ".S10:ZvColorHistogramFeatureClass")) << out;
  out = user.sql("CALL \"KMXQRPC.DLL!zVGETSAMPLERINFO\"('S1', ?, ?, ?, ?, ?)");
  EXPECT_FALSE(has(out, "Histogram")) << out;
  // Removing a sample takes it from the table and from the engine's sampler.
  EXPECT_EQ(codeOf(user.sql("CALL \"KMXQRPC.DLL!zVREMOVESAMPLE\"('S1', 2, ?, ?)")), "0");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM " + table), "1");
  EXPECT_EQ(codeOf(user.sql("CALL \"KMXQRPC.DLL!zVREMOVESAMPLE\"('S1', 2, ?, ?)")), "172");
  EXPECT_EQ(engineSamples(db_, table, 9), " 1");
  // Two sessions adding at once take different numbers.
  {
    std::thread t1(
        [&] { user.sql("CALL \"KMXQRPC.DLL!zVADDSAMPLE\"('S1', 0, 'one', '" + role + " SK1', ?, ?)"); });
    std::thread t2(
        [&] { user.sql("CALL \"KMXQRPC.DLL!zVADDSAMPLE\"('S1', 0, 'two', '" + role + " SK5', ?, ?)"); });
    t1.join();
    t2.join();
  }
  EXPECT_EQ(column(rows(c, "SELECT CAST(SAMPLE_ID AS VARCHAR(5)) FROM " + table + " ORDER BY SAMPLE_ID")),
            (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(engineSamples(db_, table, 9), " 1 2 3");
  // A qualified name of 16 characters is longer than the engine takes: nothing is made.
  out = user.sql("CALL \"KMXQRPC.DLL!zVCREATESAMPLER\"('" + std::string(14 - role.size(), 'L') +
                 "X', 'histogram', '', ?, ?)");
  EXPECT_EQ(codeOf(out), "495") << out;
  // Dropping: table and engine entry; a missing table is 172 and nothing is sent.
  for (const char* name : {"S1", "S10"})
    EXPECT_EQ(codeOf(user.sql(std::string("CALL \"KMXQRPC.DLL!zVDELETESAMPLER\"('") + name + "', ?, ?)")),
              "0");
  EXPECT_EQ(codeOf(user.sql("CALL \"KMXQRPC.DLL!zVDELETESAMPLER\"('S1', ?, ?)")), "172");
  out = user.sql("CALL \"KMXQRPC.DLL!zVLISTSAMPLER\"('', ?, ?, ?)");
  EXPECT_FALSE(has(out, role + ".S1")) << out;
  EXPECT_EQ(engineSamples(db_, table, 9), "");
  c.exec("DELETE FROM TAVOSYS.VEXOTEMP WHERE SAMPLER_ID LIKE '% SK_'");
}

}  // namespace
}  // namespace kmx::rql::test
