// query_bench.cpp: top-10 image queries by average colour and by colour histogram over a
// catalog of generated images, on every road a query takes to the request server, side by
// side in one run:
//   (a) the engine in-process;
//   (b) ZVQUERYSEARCH round trips through kmxsrv from one client on an open connection;
//   (c) one client and eight clients at once on the pipe, in alternating windows of the same
//       run (searches per second of each and their ratio, with the load average);
//   (p) CALL "KMXQAPI.DLL!zVQUERYSEARCH" through the run-time (the query procedures, loaded by
//       the database server);
//   (e) ZvQuerySearch of the query client API on one node (its compatibility path, through
//       the per-operation procedures);
//   (t) the top-10 score table TAVOSYS.ZVSCORETBFROMSTR typed as SQL (the database is enabled
//       for images, which creates it);
//   (s), (k) the parts of p besides the search: a CALL that sends nothing, and a pipe
//       connection set up, a pool connection taken and given back;
//   (v) the scalar scoring function ZVSCOREFROMSTR over a table of one row per catalogued
//       image, read to the end, per row, beside (r) the request its client sends per row
//       (ZVSCOREFROMSTRING) sent for every row's handle on an open connection; images are
//       catalogued under valid image handles of the database, so that the function finds them;
//   (l) ZvQueryStringSearch of the query client API after "rql node add 1" (its local path,
//       a query string through zVQUERYSTRINGSEARCH), with b measured again beside it.
// Every road gets the same example before each search (not timed) and must give the same ten
// handles as b. Prints p50 and p95 of each, the ratios to b, c's searches per second and the
// load average. Run by hand:
//   bench/query_bench [images (10000)] [queries per kind (200)] [directory to keep the catalog in]
//                     [searches]
// A catalog kept by an earlier run of as many images is copied in instead of being made anew.
// With "searches" as the fourth argument the run ends after the one-node searches (a to c).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "endpoint.h"
#include "image_db_fixture.h"
#include "instance_bench.h"
#include "kmxhandle.h"
#include "kmxqqry.h"
#include "kmxsrv_start.h"
#include "kmxvexo.h"
#include "packet.h"
#include "proc_vars.h"
#include "query_results.h"
#include "rql_instance.h"
#include "rqlapp.h"
#include "vexo_engine.h"

namespace {

using Clock = std::chrono::steady_clock;
using kmx::rql::test::ThrowAwayInstance;

// The part of every image's handle after its 14-character identity head: an image of column
// PIC of BARS.PICS in database BENCHDB, stored in TAVOSYS's RQLIMAGE tables. The handle ends
// at its second kind letter, so it carries no blanks at its end.
std::string handleTail() {
  std::string h(163, ' ');
  const auto place = [&h](size_t at, const char* text) { h.replace(at - 14, std::strlen(text), text); };
  for (size_t at : {33, 52, 65, 74, 83, 94, 103, 122, 143}) h[at - 14] = ':';
  place(14, "PIC");
  place(32, "I");
  place(34, "BENCHDB");
  place(66, "TAVOSYS");
  place(75, "RQLIMAGE");
  place(84, "B000000001");
  place(95, "BARS");
  place(104, "PICS");
  place(123, "ORIGIN");
  place(176, "I");
  return h;
}

// Image n's key in the catalog: a valid image handle of the database, unique per image (its
// identity head is n in hexadecimal), so that the scalar scoring function finds it.
std::string keyOf(int n) {
  char head[16];
  std::snprintf(head, sizeof head, "%014X", static_cast<unsigned>(n));
  return head + handleTail();
}

// Image n: 16x16, solid or split into two colours left and right.
std::unique_ptr<ZvGenericImageDataClass> imageOf(int n) {
  std::mt19937 rng(static_cast<unsigned>(n));
  auto* index = new unsigned char[256];
  auto* lut = new unsigned char[768]();
  auto* mask = new unsigned char[256];
  std::memset(mask, 0xFF, 256);
  const int split = n % 2 == 0 ? 16 : static_cast<int>(rng() % 15 + 1);
  for (int c = 0; c < 2; ++c)
    for (int k = 0; k < 3; ++k) lut[k * 256 + c] = static_cast<unsigned char>(rng() & 0xFF);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) index[y * 16 + x] = x < split ? 0 : 1;
  auto image = std::make_unique<ZvGenericImageDataClass>();
  image->GetImageDataFromMemory(16, 16, index, lut, mask, 0, 1);
  return image;
}

// One query: its feature, its example in the form each road takes it.
struct Query {
  const char* feature;   // full class name, as the pipe requests send it
  const char* name;      // the query string's name of the feature
  long type;             // 4 colour, 5 histogram
  std::string text;      // the set-data value text: "r g b", or "p r g b " per group
  ZvImageSource source;  // the same example for the query client API
};

// A colour component as the client API takes it: the query uses its high byte.
uint16_t wide(unsigned c) { return static_cast<uint16_t>(c << 8); }

std::vector<Query> queries(int n) {
  std::mt19937 rng(4711);
  std::vector<Query> out;
  for (int i = 0; i < n; ++i) {
    const unsigned r = rng() % 256, g = rng() % 256, b = rng() % 256;
    Query q{"ZvColorFeatureClass", "averagecolor", 4,
            std::to_string(r) + " " + std::to_string(g) + " " + std::to_string(b), ZvImageSource{}};
    q.source.type = zviSource_AverageColor;
    q.source.averageColor = {wide(r), wide(g), wide(b)};
    out.push_back(q);
  }
  for (int i = 0; i < n; ++i) {
    // Two groups, p percent of one colour and the rest of another; a group of 0 percent is
    // left out, as the client API leaves it out of the value it sends.
    const unsigned p = rng() % 101, r = rng() % 256, b = rng() % 256, g = rng() % 256;
    Query q{"ZvColorHistogramFeatureClass", "histogram", 5, "", ZvImageSource{}};
    q.source.type = zviSource_HistogramColor;
    int k = 0;
    for (const auto& [pct, c] :
         {std::make_pair(p, ZvColor{wide(r), 0, wide(b)}), std::make_pair(100 - p, ZvColor{0, wide(g), 0})}) {
      if (pct == 0) continue;
      q.text += std::to_string(pct) + " " + std::to_string(c.red >> 8) + " " + std::to_string(c.green >> 8) +
                " " + std::to_string(c.blue >> 8) + " ";
      q.source.histogramColor[k++] = {c, static_cast<uint16_t>(pct)};
    }
    out.push_back(q);
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// (a) One query in-process: the example image, the query text, the evaluation, the walk.
double inProcess(const Query& q) {
  const auto t0 = Clock::now();
  kmx::qry::ExampleImage im;
  if (q.type == 4)
    kmx::qry::colourImage(q.text.c_str(), im);
  else
    kmx::qry::histogramImage(q.text.c_str(), im);
  kmx::srv::VexoEngineLock engine;
  ZvGenericImageDataClass image;
  auto* index = new unsigned char[im.index.size()];
  auto* lut = new unsigned char[768];
  auto* mask = new unsigned char[im.mask.size()];
  std::copy(im.index.begin(), im.index.end(), index);
  std::copy(im.lut.begin(), im.lut.end(), lut);
  std::copy(im.mask.begin(), im.mask.end(), mask);
  image.GetImageDataFromMemory(im.width, im.height, index, lut, mask, 0, 1);
  std::unique_ptr<ZvFeatureClass> f(ZvCreateFeatureClass(q.feature));
  ZvParameterClass parms;
  parms = *f->GetDefaultParameters();
  const char* names[] = {q.feature};
  ZvParameterClass* p[] = {&parms};
  ZvGenericDataClass* d[] = {&image};
  ZvDatumClass text;
  if (ZvBuildQueryString(10, "Q1", nullptr, nullptr, 1, names, p, d, text) != 0) return -1;
  ZvQueryServerClass server;
  ZvKeyDatabaseClass* list = server.Evaluate(reinterpret_cast<const char*>(text.bytes));
  if (!list) return -1;
  std::unique_ptr<ZvDbIteratorClass> it(list->CreateIterator());
  long rows = 0;
  while (it->More()) {
    ZvDatumClass k, v;
    if (it->Next(k, v, NextKey) != 0) break;
    ++rows;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The handles of a result list, each followed (pipe and procedure forms) or preceded (string
// search) by "?"; empty pieces skipped, as the client API reads them.
std::vector<std::string> handlesOf(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < list.size()) {
    size_t stop = list.find('?', start);
    if (stop == std::string::npos) stop = list.size();
    if (stop > start) out.push_back(list.substr(start, stop - start));
    start = stop + 1;
  }
  return out;
}

// (b) The request server's road: requests over the pipe on one open connection.
class Client {
 public:
  Client() : comm_(::Connection::newClient(IString("BENCHDB"))) { ok_ = comm_.connect() == 0; }
  bool ok() const { return ok_; }
  // Sends, receives; the return code, the packet left for the caller.
  long call(CommPacket* p, std::unique_ptr<CommPacket>* out = nullptr) {
    const long code = p->code();
    if (comm_.send(p) != 0) return -99;
    std::unique_ptr<CommPacket> r(comm_.receive());
    if (!r) return -99;
    const long rc = r->next32();
    if (rc != 0 && firstFailure_.empty()) {
      firstFailure_ = std::to_string(rc) + " " + r->nextString().str();
      std::fprintf(stderr, "request %d failed: %s\n", static_cast<int>(code), firstFailure_.c_str());
    }
    if (out) *out = std::move(r);
    return rc;
  }
  // An object with one feature set to the query's example.
  long prepare(const Query& q) {
    auto* c = new CommPacket(CONNECT, 4096);
    c->add(0L);
    if (call(c) != 0) return 0;
    std::unique_ptr<CommPacket> r;
    if (call(new CommPacket(ZVQUERYCREATE, 4096), &r) != 0) return 0;
    r->nextString();
    const long h = r->next32();
    auto* a = new CommPacket(ZVQUERYADDFEATURE, 4096);
    a->add(h);
    a->add(IString(q.feature));
    call(a);
    return h;
  }
  long setData(long h, const Query& q) {
    auto* s = new CommPacket(ZVQUERYSETFEATUREDATA, 4096);
    s->add(h);
    s->add(IString(q.feature));
    s->add(q.type);
    s->add(IString(q.text.c_str()));
    return call(s);
  }
  // A top-10 search; 0 when it gives ten hits, whose list goes into *hits.
  long search(long h, std::string* hits = nullptr) {
    auto* s = new CommPacket(ZVQUERYSEARCH, 4096);
    s->add(h);
    s->add(IString("BARS.PICS"));
    s->add(IString("PIC"));
    s->add(10L);
    std::unique_ptr<CommPacket> r;
    const long rc = call(s, &r);
    if (rc != 0) return rc;
    r->nextString();
    if (r->next32() != 10) return -1;
    if (hits) *hits = r->nextString().str();
    return 0;
  }
  // The score of one image for a query string, as the scalar scoring function asks it: 0 and
  // the score in *score, else the return code.
  long scoreFromString(long h, const std::string& query, const std::string& handle, double* score) {
    auto* s = new CommPacket(ZVSCOREFROMSTRING, 4096);
    s->add(h);
    s->add(IString(query.c_str()));
    s->add(IString(handle.c_str()));
    s->state(1);
    std::unique_ptr<CommPacket> r;
    const long rc = call(s, &r);
    if (rc != 0) return rc;
    r->nextString();
    *score = std::strtod(r->nextString().c_str(), nullptr);
    return 0;
  }

 private:
  CommClient comm_;
  bool ok_ = false;
  std::string firstFailure_;
};

using kmx::nbase::test::ProcArea;

// A query procedure of kmxqapi called through the run-time's CALL on this thread's connection:
// entries 0 and 1 its return code and message, then its parameters. The unit of work is
// committed after each call, outside what is timed.
class ProcCall {
 public:
  ProcCall(const char* entry, std::vector<ProcArea::Var> params)
      : name_(std::string("KMXQAPI.DLL!") + entry), area_(withOutcome(std::move(params))) {}
  ProcArea& area() { return area_; }
  // The CALL; its SQLCODE, or the procedure's return code when the CALL ran.
  int call() {
    area_.setInd(0, -1);
    area_.setInd(1, -1);
    sqlca ca{};
    const int sqlcode = rqlaCall("KMXCALL3", name_.c_str(), area_.da(), &ca);
    if (sqlcode != 0 && !reported_) {
      reported_ = true;
      std::fprintf(stderr, "%s: SQLCODE %d %.*s\n", name_.c_str(), sqlcode, static_cast<int>(ca.sqlerrml),
                   ca.sqlerrmc);
    }
    const int32_t code = area_.integerAt(0);
    if (sqlcode == 0 && code != 0 && !reported_) {
      reported_ = true;
      std::fprintf(stderr, "%s: %d %s\n", name_.c_str(), code, area_.text(1).c_str());
    }
    return sqlcode != 0 ? sqlcode : code;
  }
  static void commit() {
    sqlca ca{};
    rqlaCommit(&ca);
  }

 private:
  static std::vector<ProcArea::Var> withOutcome(std::vector<ProcArea::Var> params) {
    params.insert(params.begin(), {ProcArea::integer(), ProcArea::str(2049)});
    return params;
  }
  std::string name_;
  ProcArea area_;
  bool reported_ = false;
};

// (p) The query procedures: an object made once with its feature, the example set before each
// search (not timed), the search timed. Its descriptors are made once.
class ProcClient {
 public:
  explicit ProcClient(const Query& q)
      : search_("zVQUERYSEARCH",
                {ProcArea::integer(), ProcArea::str(1025, "BARS.PICS"), ProcArea::str(1025, "PIC"),
                 ProcArea::integer(), ProcArea::integer(), ProcArea::integer(), ProcArea::longText(16000),
                 ProcArea::longText(16000)}) {
    ProcCall create("zVQUERYCREATE", {ProcArea::integer()});
    create.area().setInd(2, -1);
    if (create.call() != 0) return;
    handle_ = create.area().integerAt(2);
    ProcCall add("zVQUERYADDFEATURE", {ProcArea::integer(), ProcArea::str(1025, q.name)});
    add.area().setInteger(2, handle_);
    add.area().setInd(2, 0);
    add.area().setInd(3, 0);
    if (add.call() != 0) handle_ = 0;
    ProcCall::commit();
    ProcArea& s = search_.area();
    s.setInteger(2, handle_);
    s.setInteger(5, 10);
    s.setInteger(6, 0);
  }
  bool ok() const { return handle_ > 0; }
  int setData(const Query& q) {
    ProcCall data("zVQUERYSETFEATUREDATA", {ProcArea::integer(), ProcArea::str(1025, q.name),
                                            ProcArea::integer(), ProcArea::str(1025, q.text)});
    ProcArea& d = data.area();
    d.setInteger(2, handle_);
    d.setInteger(4, static_cast<int32_t>(q.type));
    for (size_t i = 2; i < 6; ++i) d.setInd(i, 0);
    const int rc = data.call();
    ProcCall::commit();
    return rc;
  }
  // The timed part: the CALL of the search; 0 when it gives ten hits.
  int search() {
    ProcArea& s = search_.area();
    for (size_t i = 2; i < 7; ++i) s.setInd(i, 0);
    for (size_t i = 7; i < 10; ++i) s.setInd(i, -1);
    const int rc = search_.call();
    if (rc != 0) return rc;
    return s.integerAt(7) == 10 ? 0 : -1;
  }
  std::string hits() { return search_.area().longTextAt(8); }

 private:
  int32_t handle_ = 0;
  ProcCall search_;
};

}  // namespace

namespace {

// The roads that failed: one that answered fewer queries than it was asked, or gave results
// unlike the pipe's, the scalar scoring of rows that were not all scored alike, a scaling window
// without a search. The run ends with status 1 when there is any.
int gFaults = 0;

// The timings of one road and how many of its result lists differed from the pipe's.
struct Road {
  std::vector<double> ms;
  int differ = 0;
};

void printRoad(const char* kind, const char* road, const Road& r, const Road* b, int asked,
               bool compared = true) {
  std::printf("%-10s %-28s %8.2f %8.2f", kind, road, percentile(r.ms, 0.5), percentile(r.ms, 0.95));
  if (b && percentile(b->ms, 0.5) > 0)
    std::printf("   /b p50 %.2f p95 %.2f", percentile(r.ms, 0.5) / percentile(b->ms, 0.5),
                percentile(r.ms, 0.95) / percentile(b->ms, 0.95));
  std::printf("   (%zu of %d answered", r.ms.size(), asked);
  if (b && compared) std::printf(", %d lists unlike b's", r.differ);
  std::printf(")\n");
  if (r.ms.size() < static_cast<size_t>(asked) || (b && compared && r.differ > 0)) ++gFaults;
}

double since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::vector<std::string> handlesOf(const ZvResult* hits, int32_t n) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < n; ++i) out.emplace_back(hits[i].imageHandle);
  return out;
}

std::string lastApiError() {
  int32_t sqlcode = 0, number = 0;
  ZvGetErrorCode(&sqlcode, &number);
  char msg[2049] = {};
  ZvGetErrorMsg(msg, sizeof msg);
  return std::to_string(number != 0 ? number : sqlcode) + " " + msg;
}

// A query object of the client API with the query's feature; 0 when it cannot be made.
ZvQueryHandle apiQuery(const Query& q) {
  ZvQueryHandle h = 0;
  if (ZvQueryCreate(&h) != 0 || ZvQueryAddFeature(h, q.name) != 0) {
    std::fprintf(stderr, "query client: %s\n", lastApiError().c_str());
    return 0;
  }
  return h;
}

// (t) A top-10 score table typed as SQL on a connection of the call-level interface: its
// handles in score order, read to the end; false when the statement fails.
bool scoreTable(kmx::rql::test::Connection& c, const std::string& query, std::vector<std::string>* handles) {
  const std::string sql = "SELECT CAST(T.IMAGE_ID AS VARCHAR(250)) FROM TABLE(TAVOSYS.ZVSCORETBFROMSTR('" +
                          query + "', 'BARS.PICS', 'PIC', 10)) AS T ORDER BY T.SCORE";
  SQLHSTMT st = c.stmt();
  std::string text = sql;
  bool ok = kmx::bench::good(SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS));
  SQLRETURN rc = SQL_SUCCESS;
  char buf[256];
  SQLINTEGER len = 0;
  handles->clear();
  while (ok && ((rc = SQLFetch(st)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO)) {
    SQLGetData(st, 1, SQL_C_CHAR, buf, sizeof buf, &len);
    handles->emplace_back(buf, len > 0 ? strnlen(buf, sizeof buf) : 0);
  }
  if (!ok || rc == SQL_ERROR) {
    static bool reported = false;
    const kmx::rql::test::CliError e = kmx::rql::test::firstError(0, 0, st);
    if (!reported) std::fprintf(stderr, "%.200s: %s %s\n", sql.c_str(), e.state.c_str(), e.message.c_str());
    reported = true;
    ok = false;
  }
  SQLFreeStmt(st, SQL_DROP);
  return ok;
}

// (q) The least any statement costs: SELECT 1 on a connection of the call-level interface, its
// row read. A road through the database server pays at least this besides its round trip to
// the request server.
bool selectOne(kmx::rql::test::Connection& c) {
  SQLHSTMT st = c.stmt();
  char text[] = "SELECT 1";
  bool ok = kmx::bench::good(SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(text), SQL_NTS));
  ok = ok && kmx::bench::good(SQLFetch(st));
  SQLFreeStmt(st, SQL_DROP);
  return ok;
}

// A procedure's connection of the pipe: connected, an updatable connection of the server's
// pool taken (CONNECT 1) and given back (DISCONNECT), closed.
bool connectAndLeave() {
  CommClient c(::Connection::newClient(IString("BENCHDB")));
  if (c.connect() != 0) return false;
  auto* connect = new CommPacket(CONNECT, 4096);
  connect->add(1L);
  connect->state(1);
  if (c.send(connect) != 0) return false;
  std::unique_ptr<CommPacket> r(c.receive());
  if (!r || r->next32() != 0) return false;
  if (c.send(new CommPacket(DISCONNECT, 4096)) != 0) return false;
  r.reset(c.receive());
  return r != nullptr;
}

// (c) `clients` clients at once for `seconds`, each with its own object prepared before the
// window opens: searches per second in the window.
double clientsAtOnce(const std::vector<Query>& qs, int kind, int perKind, int clients, double seconds) {
  std::atomic<long> done{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> th;
  for (int t = 0; t < clients; ++t)
    th.emplace_back([&, t] {
      Client c;
      // Fewer queries of the kind than clients: clients share them, never reading past the
      // kind's queries (beyond the last kind's lies no query at all).
      const Query& q = qs[static_cast<size_t>(kind * perKind + t % perKind)];
      const long hh = c.prepare(q);
      c.setData(hh, q);
      ++ready;
      while (!go) std::this_thread::yield();
      // The first search is made whatever stop says: a window shorter than one search on a
      // busy machine still shows whether the clients' searches work.
      do {
        if (c.search(hh) == 0) ++done;
      } while (!stop);
    });
  while (ready < clients) std::this_thread::yield();
  const auto t0 = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& t : th) t.join();
  return static_cast<double>(done.load()) / took;
}

// (c) one client and eight clients in alternating windows of one second, six of each (as many as
// the queries of a kind when they are fewer), so that the machine's load falls on both alike: the
// searches per second of each (their medians over the windows) and the ratio, with the load
// average.
void scaling(const std::vector<Query>& qs, int kind, int perKind, const char* name) {
  std::vector<double> one, eight;
  for (int w = 0; w < std::min(6, perKind); ++w) {
    one.push_back(clientsAtOnce(qs, kind, perKind, 1, 1.0));
    eight.push_back(clientsAtOnce(qs, kind, perKind, 8, 1.0));
  }
  const double o = percentile(one, 0.5);
  const double e = percentile(eight, 0.5);
  if (o <= 0 || e <= 0) ++gFaults;
  std::printf(
      "%-10s %-28s %8.0f searches/s with 1 client, %8.0f with 8 clients: %.2f x one client"
      " (goal 5), load average %s\n",
      name, "c pipe, alternating windows", o, e, o > 0 ? e / o : 0.0, kmx::bench::loadAverage().c_str());
}

// One node: a, b, the query procedures (p) and the client API's compatibility path (e), each
// query in turn on every road, then c.
void compatibilityRoads(const std::vector<Query>& qs, int kind, int perKind) {
  const char* name = kind == 0 ? "average" : "histogram";
  const Query& first = qs[static_cast<size_t>(kind * perKind)];
  Road a, b, p, e, t;
  Client client;
  const long h = client.prepare(first);
  ProcClient proc(first);
  kmx::rql::test::Connection sql("BENCHDB");
  const ZvQueryHandle api = apiQuery(first);
  ZvResult hits[10];
  // What a procedure's search pays besides the search: the CALL of a procedure that sends
  // nothing (s), and a connection of the pipe taken from the server's pool and given back (k);
  // what any statement to the database server costs at least (q, in sel).
  Road s, k, sel;
  ProcCall nothing("zVSTARTDEBUG", {ProcArea::str(1025, ":0")});
  for (int i = 0; i < perKind; ++i) {
    const Query& q = qs[static_cast<size_t>(kind * perKind + i)];
    nothing.area().setInd(2, 0);
    auto t0 = Clock::now();
    if (nothing.call() == 0) s.ms.push_back(since(t0));
    ProcCall::commit();
    t0 = Clock::now();
    if (connectAndLeave()) k.ms.push_back(since(t0));
    t0 = Clock::now();
    if (selectOne(sql)) sel.ms.push_back(since(t0));
    const double ms = inProcess(q);
    if (ms >= 0) a.ms.push_back(ms);
    client.setData(h, q);
    std::string list;
    t0 = Clock::now();
    const long searched = client.search(h, &list);
    if (searched == 0) b.ms.push_back(since(t0));
    const std::vector<std::string> expected = handlesOf(list);
    if (proc.ok() && proc.setData(q) == 0) {
      t0 = Clock::now();
      if (proc.search() == 0) {
        p.ms.push_back(since(t0));
        p.differ += handlesOf(proc.hits()) != expected;
      }
    }
    ZvImageSource source = q.source;
    if (api != 0 && ZvQuerySetFeatureData(api, q.name, &source) == 0) {
      int32_t n = 0;
      t0 = Clock::now();
      const int16_t rc = ZvQuerySearch(api, "BARS.PICS", "PIC", 10, nullptr, 0, &n, hits);
      const double took = since(t0);
      if (rc == 0 && n == 10) {
        e.ms.push_back(took);
        e.differ += handlesOf(hits, n) != expected;
      } else if (e.ms.empty() && i == 0) {
        std::fprintf(stderr, "ZvQuerySearch: %d, %d hits: %s\n", rc, n, lastApiError().c_str());
      }
      // The same example as a query string, written by the API (not timed), for the score table.
      char* text = nullptr;
      if (ZvQueryGetString(api, &text) == 0) {
        const std::string queryString = text;
        std::free(text);
        std::vector<std::string> rows;
        t0 = Clock::now();
        if (scoreTable(sql, queryString, &rows) && rows.size() == 10) {
          t.ms.push_back(since(t0));
          t.differ += rows != expected;
        }
      }
    }
  }
  if (api != 0) ZvQueryDelete(api);
  printRoad(name, "a in-process", a, nullptr, perKind);
  printRoad(name, "b pipe, open connection", b, nullptr, perKind);
  printRoad(name, "p CALL zVQUERYSEARCH", p, &b, perKind);
  printRoad(name, "e ZvQuerySearch (compat.)", e, &b, perKind);
  printRoad(name, "t SQL ZVSCORETBFROMSTR top 10", t, &b, perKind);
  printRoad(name, "s CALL zVSTARTDEBUG (no request)", s, &b, perKind, false);
  printRoad(name, "k pipe connect+CONNECT+DISCONN.", k, &b, perKind, false);
  printRoad(name, "q SQL SELECT 1 (one statement)", sel, &b, perKind, false);
  scaling(qs, kind, perKind, name);
}

// The rows of the scalar scoring road: one row per catalogued image, ID n and PIC image n's
// handle, made by one statement.
bool makeScoredRows(int images) {
  kmx::rql::test::Connection c("BENCHDB");
  const std::string tail = handleTail();
  c.execOk("INSERT INTO BARS.PICS SELECT I, CAST(UPPER(LPAD(TO_HEX(I), 14, '0')) || '" + tail +
           "' AS TAVOSYS.RQLIMAGE) FROM generate_series(0, " + std::to_string(images - 1) + ") AS G(I)");
  return c.scalar("SELECT CAST(COUNT(*) AS VARCHAR(12)) FROM BARS.PICS") == std::to_string(images) &&
         c.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.PICS WHERE ID = " +
                  std::to_string(images - 1)) == keyOf(images - 1);
}

// (v) ZVSCOREFROMSTR over every row of BARS.PICS typed as SQL, the rows' scores read to the
// end, beside (r) the same request (ZVSCOREFROMSTRING) for each row's handle sent by one
// client on an open connection: each is timed over all rows and given per row. The scores
// of both must agree row for row.
void scoredRows(const std::vector<Query>& qs, int kind, int perKind, int images) {
  const char* name = kind == 0 ? "average" : "histogram";
  const int statements = std::min(perKind, 3);
  Road v, r;
  Client client;
  std::unique_ptr<CommPacket> created;
  long h = 0;
  auto* connect = new CommPacket(CONNECT, 4096);  // an updatable connection, as the function's
  connect->add(1L);
  connect->state(1);
  if (client.call(connect) == 0 && client.call(new CommPacket(ZVQUERYCREATE, 4096), &created) == 0) {
    created->nextString();
    h = created->next32();
  }
  kmx::rql::test::Connection sql("BENCHDB");
  int unlike = 0, unscored = 0;
  for (int i = 0; i < statements; ++i) {
    const Query& q = qs[static_cast<size_t>(kind * perKind + i)];
    const ZvQueryHandle api = apiQuery(q);
    ZvImageSource source = q.source;
    char* text = nullptr;
    if (api == 0 || ZvQuerySetFeatureData(api, q.name, &source) != 0 || ZvQueryGetString(api, &text) != 0) {
      if (api != 0) ZvQueryDelete(api);
      continue;
    }
    const std::string query = text;
    std::free(text);
    ZvQueryDelete(api);
    std::vector<double> byRow(static_cast<size_t>(images), -3.0);
    std::string statement = "SELECT ID, TAVOSYS.ZVSCOREFROMSTR('" + query + "', PIC) FROM BARS.PICS";
    SQLHSTMT st = sql.stmt();
    auto t0 = Clock::now();
    bool ok = kmx::bench::good(SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(statement.data()), SQL_NTS));
    SQLRETURN rc = SQL_SUCCESS;
    int rows = 0;
    while (ok && ((rc = SQLFetch(st)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO)) {
      SQLINTEGER id = -1;
      double score = -3.0;
      SQLINTEGER len = 0, scoreLen = 0;
      SQLGetData(st, 1, SQL_C_LONG, &id, sizeof id, &len);
      SQLGetData(st, 2, SQL_C_DOUBLE, &score, sizeof score, &scoreLen);
      if (id >= 0 && id < images) byRow[static_cast<size_t>(id)] = scoreLen < 0 ? -4.0 : score;
      ++rows;
    }
    const double took = since(t0);
    if (!ok || rc == SQL_ERROR) {
      const kmx::rql::test::CliError e = kmx::rql::test::firstError(0, 0, st);
      std::fprintf(stderr, "%.200s: %s %s\n", statement.c_str(), e.state.c_str(), e.message.c_str());
    } else if (rows == images) {
      v.ms.push_back(took / images);
    }
    SQLFreeStmt(st, SQL_DROP);
    // The same request for every row's handle over the pipe, on one object, as the function's
    // client sends it.
    int answered = 0;
    int differ = 0;
    t0 = Clock::now();
    for (int n = 0; n < images; ++n) {
      double score = -5.0;
      if (client.scoreFromString(h, query, keyOf(n), &score) != 0) break;
      ++answered;
      differ += score != byRow[static_cast<size_t>(n)];
    }
    if (answered == images) r.ms.push_back(since(t0) / images);
    v.differ += differ != 0;
    unlike += differ;
    // Every row is catalogued: a row without a score would mean its handle was not found.
    unscored += static_cast<int>(std::count_if(byRow.begin(), byRow.end(), [](double d) { return d < 0; }));
  }
  if (h != 0) {
    auto* d = new CommPacket(ZVQUERYDELETE, 4096);
    d->add(h);
    client.call(d);
  }
  printRoad(name, "r pipe ZVSCOREFROMSTRING/row", r, nullptr, statements);
  printRoad(name, "v SQL ZVSCOREFROMSTR per row", v, nullptr, statements);
  const double rp = percentile(r.ms, 0.5);
  std::printf("%-10s %-28s %8.2f   (%d of %d rows scored unlike r, %d without a score)\n", name,
              "v/r per row, p50", rp > 0 ? percentile(v.ms, 0.5) / rp : 0.0, unlike, statements * images,
              unscored);
  if (unlike > 0 || unscored > 0) ++gFaults;
}

// Two nodes: b again, and the client API's local path (l): the query string of the same
// example written by the API (not timed) and ZvQueryStringSearch timed. b+d is the pipe's
// set-data and search together, the work a string search does at the server.
void localRoads(const std::vector<Query>& qs, int kind, int perKind) {
  const char* name = kind == 0 ? "average" : "histogram";
  const Query& first = qs[static_cast<size_t>(kind * perKind)];
  Road b, bd, l;
  Client client;
  const long h = client.prepare(first);
  const ZvQueryHandle api = apiQuery(first);
  ZvResult hits[10];
  for (int i = 0; i < perKind; ++i) {
    const Query& q = qs[static_cast<size_t>(kind * perKind + i)];
    auto t0 = Clock::now();
    const long set = client.setData(h, q);
    const double setMs = since(t0);
    std::string list;
    t0 = Clock::now();
    if (set == 0 && client.search(h, &list) == 0) {
      b.ms.push_back(since(t0));
      bd.ms.push_back(setMs + b.ms.back());
    }
    ZvImageSource source = q.source;
    char* text = nullptr;
    if (api == 0 || ZvQuerySetFeatureData(api, q.name, &source) != 0 || ZvQueryGetString(api, &text) != 0)
      continue;
    const std::string queryString = text;
    std::free(text);
    int32_t n = 0;
    t0 = Clock::now();
    const int16_t rc = ZvQueryStringSearch(queryString.c_str(), "BARS.PICS", "PIC", 10, nullptr, 0, &n, hits);
    const double took = since(t0);
    if (rc == 0 && n == 10) {
      l.ms.push_back(took);
      l.differ += handlesOf(hits, n) != handlesOf(list);
    } else if (l.ms.empty() && i == 0) {
      std::fprintf(stderr, "ZvQueryStringSearch(%s): %d, %d hits: %s\n", queryString.c_str(), rc, n,
                   lastApiError().c_str());
    }
  }
  if (api != 0) ZvQueryDelete(api);
  printRoad(name, "b pipe, open connection", b, nullptr, perKind);
  printRoad(name, "b+d pipe, set data + search", bd, &b, perKind, false);
  printRoad(name, "l ZvQueryStringSearch (local)", l, &b, perKind);
}

bool failed() { return ::testing::UnitTest::GetInstance()->Failed(); }

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int images = argc > 1 ? std::atoi(argv[1]) : 10000;
  // At least one query of each kind, so that every client of (c) has one.
  const int perKind = std::max(argc > 2 ? std::atoi(argv[2]) : 200, 1);
  std::printf("load average %s at the start\n", kmx::bench::loadAverage().c_str());
  // The database server loads the query procedures from a KMXPATH of the instance's own,
  // made from this one when the instance is created.
  char kmxpath[] = "/tmp/kmxqbenchpath.XXXXXX";
  if (!::mkdtemp(kmxpath)) return 1;
  ::chmod(kmxpath, 0755);
  ::setenv("KMXPATH", kmxpath, 1);
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  if (!kmx::bench::createInstance(inst)) {
    kmx::rql::test::runCommand("/bin/rm", {"-rf", kmxpath});
    return 1;
  }
  if (const auto made = inst.rql({"db", "create", "BENCHDB"}); made.status != 0) {
    std::fprintf(stderr, "could not create the database: %s%s\n", made.out.c_str(), made.err.c_str());
    inst.destroy();
    return 1;
  }
  kmx::rql::test::placeImageLibraries(BUILT_LIB_DIR);
  kmx::rql::test::placeBuiltLibraries(BUILT_LIB_DIR, {"libkmxqapi.so", "libkmxscis.so", "libkmxbadm.so",
                                                      "libkmximage.so", "libkmxbcmnc.so", "libkmxbrpc.so"});
  // The packages the client libraries bind on demand.
  try {
    inst.placeServerFiles(
        {std::string(BIND_FILE_DIR) + "/kmxbadm3.bnd", std::string(BIND_FILE_DIR) + "/kmxbenb3.bnd"}, "bin");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "could not place the bind files: %s\n", e.what());
  }
  if (failed()) {
    inst.destroy();
    return 1;
  }
  char top[] = "/tmp/kmxqbench.XXXXXX";
  if (!::mkdtemp(top)) return 1;
  ::chmod(top, 0755);
  ::setenv("RQLMMTOP", top, 1);
  const std::string dir = kmx::srv::vexoCatalogDirectory("BENCHDB");
  // A kept catalog of as many images is copied in; else the catalog is made here (and kept
  // when a directory to keep it in is named).
  const std::string keep = argc > 3 ? argv[3] : "";
  const bool searchesOnly = argc > 4 && std::strcmp(argv[4], "searches") == 0;
  // The mark names the number of images and their keys' form: a catalog kept by a build that
  // keyed images otherwise is made anew.
  const std::string mark = keep + "/images";
  const std::string marked = std::to_string(images) + " images keyed by their handles' 198 characters";
  if (!keep.empty() && kmx::bench::readFile(mark) == marked) {
    kmx::rql::test::runCommand("/bin/mkdir", {"-p", dir});
    if (kmx::rql::test::runCommand("/bin/cp", {"-a", keep + "/catalog/.", dir}).status != 0) {
      std::fprintf(stderr, "could not copy the kept catalog of %s\n", keep.c_str());
      return 1;
    }
    // The in-process road reads it through the engine's connection of that directory.
    kmx::srv::VexoEngineLock engine;
    if (!kmx::srv::vexoEngineConnection(dir)) {
      std::fprintf(stderr, "could not open the catalog directory %s\n", dir.c_str());
      return 1;
    }
    std::printf("catalog of %d images copied from %s\n", images, keep.c_str());
  } else {
    const auto t0 = Clock::now();
    kmx::srv::VexoEngineLock engine;
    ZvConnectClass* c = kmx::srv::vexoEngineConnection(dir);
    std::unique_ptr<ZvCatalogClass> cat(c ? c->CreateCatalogClass() : nullptr);
    if (!cat || cat->CreateCatalog("Q1") != 0 || cat->OpenCatalog("Q1") != 0 ||
        cat->AddFeatureClass("ZvColorFeatureClass") != 0 ||
        cat->AddFeatureClass("ZvColorHistogramFeatureClass") != 0) {
      std::fprintf(stderr, "could not make the catalog in %s\n", dir.c_str());
      return 1;
    }
    // Each under its handle's 198 characters, as the request server catalogues an image and
    // looks one up (kmx::paddedHandle): a record under the short text would never be found.
    for (int n = 0; n < images; ++n)
      cat->AddRecord(kmx::paddedHandle(keyOf(n)).c_str(), *imageOf(n), nullptr, insertRecord, nullptr);
    cat->CloseCatalog();
    std::printf("catalogued %d images in %.1f s\n", images,
                std::chrono::duration<double>(Clock::now() - t0).count());
    if (!keep.empty()) {
      kmx::rql::test::runCommand("/bin/rm", {"-rf", keep + "/catalog", mark});
      kmx::rql::test::runCommand("/bin/mkdir", {"-p", keep + "/catalog"});
      if (kmx::rql::test::runCommand("/bin/cp", {"-a", dir + "/.", keep + "/catalog"}).status == 0)
        std::ofstream(mark) << marked;
    }
  }
  if (!inst.owner().empty()) kmx::rql::test::runCommand("/bin/chown", {"-R", inst.owner(), top});
  const pid_t pid = kmx::rql::test::startKmxsrv(KMXSRV_PATH, "BENCHDB", top);
  if (pid < 0) {
    kmx::rql::test::runCommand("/bin/rm", {"-rf", top});
    inst.destroy();
    kmx::rql::test::runCommand("/bin/rm", {"-rf", kmxpath});
    return 1;
  }

  sqlca ca{};
  if (rqlaConnectTo("BENCHDB", nullptr, nullptr, &ca) != 0) {
    std::fprintf(stderr, "could not connect: %d %.*s\n", ca.sqlcode, static_cast<int>(ca.sqlerrml),
                 ca.sqlerrmc);
    ++gFaults;
  }
  // The image functions (the score table among them) are created by enabling the database,
  // which makes the TAVOSYS schema; the catalog's row goes into it afterwards.
  kmx::rql::test::callImageProcedure("dbiEnableDatabaseSP", {"BENCHDB", ""});
  ProcCall::commit();
  inst.rql({"sql", "BENCHDB",
            "CREATE TABLE TAVOSYS.VEXOMETA (ZVTABLE VARCHAR(128), ZVCOLUMN VARCHAR(128), ZVCATNAME "
            "VARCHAR(128))"});
  inst.rql({"sql", "BENCHDB", "INSERT INTO TAVOSYS.VEXOMETA VALUES ('BARS.PICS', 'PIC', 'Q1')"});
  // The catalogued table itself: every road checks that the caller may read it before it sends
  // anything (the benchmark's user owns it). Its rows come with the scalar scoring road.
  kmx::rql::test::Connection("BENCHDB").execOk(
      "CREATE TABLE BARS.PICS (ID INTEGER NOT NULL, PIC TAVOSYS.RQLIMAGE)");
  // The request server's roles read the table, as enabling a column gives it them.
  for (const char* role : {"\"KMXSRV\"", "\"KMXSRVRO\""}) {
    inst.rql({"sql", "BENCHDB", std::string("GRANT USAGE ON SCHEMA TAVOSYS TO ") + role});
    inst.rql({"sql", "BENCHDB", std::string("GRANT SELECT ON TAVOSYS.VEXOMETA TO ") + role});
  }
  const std::vector<Query> qs = queries(perKind);
  std::printf("%-10s %-28s %8s %8s\n", "query", "road (one node)", "p50 ms", "p95 ms");
  for (int kind = 0; kind < 2; ++kind) compatibilityRoads(qs, kind, perKind);
  std::printf("load average %s\n", kmx::bench::loadAverage().c_str());
  if (!searchesOnly) {
    if (!makeScoredRows(images)) {
      std::fprintf(stderr, "could not make the table of %d image handles\n", images);
      ++gFaults;
    } else {
      std::printf("%-10s %-28s %8s %8s   (each over %d rows)\n", "query", "road (one node), per row",
                  "p50 ms", "p95 ms", images);
      for (int kind = 0; kind < 2; ++kind) scoredRows(qs, kind, perKind, images);
    }
    std::printf("load average %s\n", kmx::bench::loadAverage().c_str());
    // A second node makes the instance the partitioned edition: the client API's local path.
    const auto added = inst.rql({"node", "add", "1"});
    if (added.status != 0) {
      std::fprintf(stderr, "rql node add 1: %s\n", added.err.c_str());
      ++gFaults;
    } else {
      std::printf("%-10s %-28s %8s %8s\n", "query", "road (two nodes)", "p50 ms", "p95 ms");
      for (int kind = 0; kind < 2; ++kind) localRoads(qs, kind, perKind);
    }
  }
  std::printf("load average %s at the end\n", kmx::bench::loadAverage().c_str());
  rqlaConnectReset(&ca);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  kmx::rql::test::runCommand("/bin/rm", {"-rf", top});
  inst.destroy();
  kmx::rql::test::runCommand("/bin/rm", {"-rf", kmxpath});
  if (gFaults > 0 || failed()) {
    std::fprintf(stderr, "%d roads failed%s\n", gFaults, failed() ? ", and the set-up" : "");
    return 1;
  }
  return 0;
}
