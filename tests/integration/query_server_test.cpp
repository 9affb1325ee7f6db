// query_server_test.cpp: the image-query requests of kmxsrv (codes 36 to 55) over its pipe,
// on a throw-away instance. The fixture enables the database for images and imports five
// 40x40 bar images into BARS.PICS with TAVOSYS.RQLImage (red on the left and blue on the
// right, red in 100, 75, 50, 25 and 0 percent of the columns, IDs 1 to 5), and one more as a
// server file into BARS.FILES; catalog Q1 of BARS.PICS.PIC with the average colour and the
// colour histogram is made and filled through the catalog requests. Distances to pure red
// then rise with the blue share, so the order 1, 2, 3, 4, 5 is known by construction. A
// client speaks the packets and checks the replies field by field.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "db_connection.h"
#include "endpoint.h"
#include "image_db_fixture.h"
#include "kmxlimits.h"
#include "kmxsrv_process.h"
#include "kmxvexo.h"
#include "packet.h"
#include "rql_fixture.h"
#include "handle_image.h"
#include "query_client.h"
#include "query_object.h"
#include "use_sql_transaction.h"
#include "vexo_engine.h"

namespace kmx::rql::test {
namespace {

std::string kmxsrvProgram() {
  const char* p = std::getenv("KMXSRV_PROGRAM");
  return p && *p ? p : KMXSRV_PATH;
}

const std::string kTop = mediaTop("kmxqtop");
// The temporary directory of the query connection is where the database server exports
// images for it.
[[maybe_unused]] const bool kSettingsSet =
    setImageSettings(kTop, QUERY_KMXPATH) && ::setenv("RQLMMEXPORT", (kTop + "/temp").c_str(), 1) == 0;

// The pipe of the request server: the database's name.
std::string& pipeName() {
  static std::string name;
  return name;
}

// The media handles of the rows: 1 to 5 of BARS.PICS, 6 of BARS.FILES (a server file, in no
// catalog); read once the rows exist.
std::string& handleOf(int n) {
  static std::string handles[7];
  return handles[n];
}

// A well-formed handle of BARS.PICS whose identity names no image: image 1's with one
// hexadecimal digit of its identity changed.
std::string missingHandle() {
  std::string h = handleOf(1);
  for (char& ch : h)
    if (std::isxdigit(static_cast<unsigned char>(ch))) {
      ch = ch == '0' ? '1' : '0';
      break;
    }
  return h;
}

// The request server runs as the instance owner, the account of the database server that
// writes its exports: a test process running as root takes that account for such a call.
class AsOwner {
 public:
  AsOwner() {
    const std::string& owner = ThrowAwayInstance::shared().owner();
    if (::geteuid() != 0 || owner.empty()) return;
    if (struct passwd* pw = ::getpwnam(owner.c_str())) {
      switched_ = true;
      EXPECT_EQ(::setegid(pw->pw_gid), 0);
      EXPECT_EQ(::seteuid(pw->pw_uid), 0);
    }
  }
  ~AsOwner() {
    if (!switched_) return;
    EXPECT_EQ(::seteuid(0), 0);
    EXPECT_EQ(::setegid(0), 0);
  }
  AsOwner(const AsOwner&) = delete;
  AsOwner& operator=(const AsOwner&) = delete;

 private:
  bool switched_ = false;
};

std::string hexOf(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// ---- the client -----------------------------------------------------------------------------

struct Answer {
  long rc = -99;
  std::string message;
  std::unique_ptr<CommPacket> packet;  // cursor after the message
  long i32() { return packet->next32(); }
  std::string str() { return packet->nextString().str(); }
  bool atEnd() {
    packet->next32();
    return packet->readPastEnd();
  }
};

class Client {
 public:
  Client() : comm_(::Connection::newClient(IString(pipeName().c_str()))) { EXPECT_EQ(comm_.connect(), 0); }
  Answer send(CommPacket* p) {
    EXPECT_EQ(comm_.send(p), 0);
    Answer a;
    a.packet.reset(comm_.receive());
    if (!a.packet) return a;
    EXPECT_EQ(a.packet->code(), RETURN_CODE);
    a.rc = a.packet->next32();
    a.message = a.packet->nextString().str();
    return a;
  }
  // Builds a packet of fields: long values and strings.
  template <typename... F>
  Answer request(long code, F... fields) {
    auto* p = new CommPacket(code, kCommBlockSize);
    (add(*p, fields), ...);
    return send(p);
  }
  long connect(long flag) {
    auto* p = new CommPacket(CONNECT, kCommBlockSize);
    p->add(flag);
    EXPECT_EQ(comm_.send(p), 0);
    std::unique_ptr<CommPacket> r(comm_.receive());
    return r ? r->next32() : -99;
  }
  long disconnect() {
    EXPECT_EQ(comm_.send(new CommPacket(DISCONNECT, kCommBlockSize)), 0);
    std::unique_ptr<CommPacket> r(comm_.receive());
    return r ? r->next32() : -99;
  }
  // Runs one statement on the client's connection (no commit): its return code.
  long execDirect(const std::string& sql) {
    EXPECT_EQ(comm_.send(new CommPacket(ALLOCATE_STATEMENT, kCommBlockSize)), 0);
    std::unique_ptr<CommPacket> r(comm_.receive());
    if (!r || r->next32() != 0) return -99;
    std::unique_ptr<CommPacket> number(comm_.receive());
    const long stmt = number ? number->next32() : 0;
    auto* p = new CommPacket(EXECUTE_DIRECT, kCommBlockSize);
    p->add(stmt);
    p->add(0L);
    p->add(static_cast<long>(sql.size()));
    p->add(static_cast<long>(sql.size()), sql.data());
    EXPECT_EQ(comm_.send(p), 0);
    std::unique_ptr<CommPacket> done(comm_.receive());
    return done ? done->next32() : -99;
  }
  long rollback() {
    auto* p = new CommPacket(TRANSACT, kCommBlockSize);
    p->add(static_cast<short>(SQL_ROLLBACK));
    EXPECT_EQ(comm_.send(p), 0);
    std::unique_ptr<CommPacket> r(comm_.receive());
    return r ? r->next32() : -99;
  }
  long create() {
    Answer a = request(ZVQUERYCREATE);
    EXPECT_EQ(a.rc, 0);
    return a.i32();
  }
  // A search answer: rc, count, hits, distances.
  struct List {
    long rc, count;
    std::string message, hits, distances;
  };
  List list(Answer a) {
    List l{a.rc, a.i32(), a.message, "", ""};
    l.hits = a.str();
    l.distances = a.str();
    EXPECT_FALSE(a.packet->readPastEnd());
    return l;
  }
  List search(long h, const char* table, const char* column, long hits) {
    return list(request(ZVQUERYSEARCH, h, table, column, hits));
  }

 private:
  static void add(CommPacket& p, long v) { p.add(v); }
  static void add(CommPacket& p, int v) { p.add(static_cast<long>(v)); }
  static void add(CommPacket& p, const char* s) { p.add(IString(s)); }
  static void add(CommPacket& p, const std::string& s) { p.add(IString(s.c_str(), s.size())); }
  CommClient comm_;
};

// The keys of a hits text, and the distances of a distances text.
std::vector<std::string> keysOf(const std::string& hits) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t q = hits.find('?'); q != std::string::npos; q = hits.find('?', start)) {
    out.push_back(hits.substr(start, q - start));
    start = q + 1;
  }
  EXPECT_EQ(start, hits.size()) << "hits end with '?'";
  return out;
}

std::vector<double> distancesOf(const std::string& text) {
  std::vector<double> out;
  size_t start = 0;
  for (size_t b = text.find(' '); b != std::string::npos; b = text.find(' ', start)) {
    out.push_back(std::strtod(text.substr(start, b - start).c_str(), nullptr));
    start = b + 1;
  }
  EXPECT_EQ(start, text.size()) << "distances end with a blank";
  return out;
}

std::vector<std::string> handles(std::initializer_list<int> ns) {
  std::vector<std::string> out;
  for (int n : ns) out.push_back(handleOf(n));
  return out;
}

// ---- the fixture ----------------------------------------------------------------------------

class QueryServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    const std::string db = inst.database();
    pipeName() = db;
    catalogDir_ = kTop + "/mmtop/vexo/" + db;
    placeImageLibraries(BUILT_LIB_DIR);
    makeSettingsDirectories(kTop, inst.owner(), {"import", "store", "temp", "mmtop"});
    // The trace directory of the request server and of this process.
    ASSERT_EQ(::mkdir((kTop + "/mmtop/trace").c_str(), 0777), 0);
    ::chmod((kTop + "/mmtop/trace").c_str(), 0777);
    makeBarImages(kTop + "/import", {40, 30, 20, 10, 0, 30});
    server_ = new KmxsrvProcess(kmxsrvProgram(), "kmxqsrv");
    server_->start({"-t", "-f", db}, db);
    enableImageTables(db, {"PICS", "FILES"});
    {
      Connection conn;
      // The first named query creates its table in TAVOSYS.
      conn.exec("GRANT USAGE, CREATE ON SCHEMA TAVOSYS TO \"KMXSRV\"");
      for (int id = 1; id <= 5; ++id) importBar(db, "BARS.PICS", id);
      conn.execOk("INSERT INTO BARS.FILES VALUES (6, TAVOSYS.RQLImage('" + db + "', '" + serverFile() +
                  "', 'ASIS', 0, NULL))");
      for (int n = 1; n <= 6; ++n)
        handleOf(n) = conn.scalar(std::string("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.") +
                                  (n <= 5 ? "PICS" : "FILES") + " WHERE ID = " + std::to_string(n));
    }
    // Catalog Q1 through the catalog requests.
    makeColumnCatalog(db, "BARS.PICS", "PIC", {"averagecolor", "histogram"});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    removeMediaSetup(kTop);
  }

  static std::string serverFile() { return kTop + "/import/bar6.bmp"; }

  static std::vector<std::string> catalogFiles() {
    std::vector<std::string> out;
    DIR* d = ::opendir(catalogDir_.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == ".." || n == "catalog.lock") continue;
      out.push_back(catalogDir_ + "/" + n);
    }
    ::closedir(d);
    return out;
  }

  static long newAverageRed(Client& c) {
    const long h = c.create();
    EXPECT_EQ(c.request(ZVQUERYADDFEATURE, h, "averagecolor").rc, 0);
    EXPECT_EQ(c.request(ZVQUERYSETFEATUREDATA, h, "averagecolor", 4L, "255 0 0").rc, 0);
    return h;
  }

  static KmxsrvProcess* server_;
  static std::string catalogDir_;
};

KmxsrvProcess* QueryServer::server_ = nullptr;
std::string QueryServer::catalogDir_;

const char* const kTwoFeatures =
    "averagecolor color=<255, 0, 0> weight 1 and histogram histogram=<(100,255,0,0)> weight=2";

TEST_F(QueryServer, SearchesRankByConstruction) {
  Client c;
  ASSERT_EQ(c.connect(0), 0);
  const long h = newAverageRed(c);
  EXPECT_NE(h, 0);
  auto l = c.search(h, "BARS.PICS", "PIC", 10);
  ASSERT_EQ(l.rc, 0) << l.message;
  EXPECT_EQ(l.count, 5);
  EXPECT_EQ(keysOf(l.hits), handles({1, 2, 3, 4, 5}));
  const auto d = distancesOf(l.distances);
  ASSERT_EQ(d.size(), 5u);
  for (size_t i = 1; i < d.size(); ++i) EXPECT_LT(d[i - 1], d[i]);
  // Two asked: the first two; lower-case names find the same catalog.
  l = c.search(h, "bars.pics", "pic", 2);
  EXPECT_EQ(l.rc, 0);
  EXPECT_EQ(l.count, 2);
  EXPECT_EQ(keysOf(l.hits), handles({1, 2}));
  // A histogram gives the same order.
  const long g = c.create();
  EXPECT_EQ(c.request(ZVQUERYADDFEATURE, g, "histogram").rc, 0);
  EXPECT_EQ(c.request(ZVQUERYSETFEATUREDATA, g, "histogram", 5L, "100 255 0 0").rc, 0);
  l = c.search(g, "BARS.PICS", "PIC", 10);
  EXPECT_EQ(l.rc, 0) << l.message;
  EXPECT_EQ(keysOf(l.hits), handles({1, 2, 3, 4, 5}));
  EXPECT_EQ(c.request(ZVQUERYDELETE, h).rc, 0);
  EXPECT_EQ(c.request(ZVQUERYDELETE, g).rc, 0);
  // The diagnostic line of the last query text, in the trace directory.
  struct stat st;
  ASSERT_EQ(::lstat((kTop + "/mmtop/trace/vexoqry.out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A query object keeps the text of its last search while its features stay: the same
// answers again, the diagnostic line written once and rewritten when another search wrote
// the file, and a new text for new data, weights and counts.
TEST_F(QueryServer, AKeptQueryTextAnswersAsANewOneAndFollowsItsFeatures) {
  const std::string diagnostic = kTop + "/mmtop/trace/vexoqry.out";
  auto line = [&] {
    std::ifstream in(diagnostic);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  Client c;
  ASSERT_EQ(c.connect(0), 0);
  const long h = c.create();
  ASSERT_EQ(c.request(ZVQUERYADDFEATURE, h, "averagecolor").rc, 0);
  ASSERT_EQ(c.request(ZVQUERYSETFEATUREDATA, h, "averagecolor", 1L, handleOf(3)).rc, 0);
  const auto first = c.search(h, "BARS.PICS", "PIC", 10);
  ASSERT_EQ(first.rc, 0) << first.message;
  ASSERT_EQ(keysOf(first.hits).front(), handleOf(3));
  const std::string firstLine = line();
  ASSERT_EQ(firstLine.rfind("query 10 ", 0), 0u) << firstLine;
  struct stat written;
  ASSERT_EQ(::lstat(diagnostic.c_str(), &written), 0);
  for (int round = 0; round < 2; ++round) {
    const auto again = c.search(h, "BARS.PICS", "PIC", 10);
    EXPECT_EQ(again.rc, 0);
    EXPECT_EQ(again.hits, first.hits);
    EXPECT_EQ(again.distances, first.distances);
    EXPECT_EQ(line(), firstLine);
  }
  struct stat kept;
  ASSERT_EQ(::lstat(diagnostic.c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mtim.tv_nsec, written.st_mtim.tv_nsec);
  EXPECT_EQ(kept.st_mtim.tv_sec, written.st_mtim.tv_sec);

  // Another object's search writes its own line; the kept text is written again after it.
  const long g = newAverageRed(c);
  ASSERT_EQ(c.search(g, "BARS.PICS", "PIC", 10).rc, 0);
  EXPECT_NE(line(), firstLine);
  EXPECT_EQ(c.search(h, "BARS.PICS", "PIC", 10).hits, first.hits);
  EXPECT_EQ(line(), firstLine);

  // New data, a new weight, another count: each is a new text and a new answer.
  const auto red = c.search(g, "BARS.PICS", "PIC", 10);
  ASSERT_EQ(c.request(ZVQUERYSETFEATUREDATA, h, "averagecolor", 4L, "255 0 0").rc, 0);
  auto l = c.search(h, "BARS.PICS", "PIC", 10);
  EXPECT_EQ(l.hits, red.hits);
  EXPECT_EQ(l.distances, red.distances);
  EXPECT_NE(line(), firstLine);
  ASSERT_EQ(c.request(ZVQUERYSETFEATUREDATA, h, "averagecolor", 1L, handleOf(3)).rc, 0);
  EXPECT_EQ(c.search(h, "BARS.PICS", "PIC", 10).hits, first.hits);
  EXPECT_EQ(line(), firstLine);
  ASSERT_EQ(c.request(ZVQUERYSETFEATUREWEIGHT, h, "averagecolor", "3").rc, 0);
  l = c.search(h, "BARS.PICS", "PIC", 10);
  EXPECT_EQ(l.hits, first.hits);
  EXPECT_NE(line(), firstLine);
  l = c.search(h, "BARS.PICS", "PIC", 2);
  EXPECT_EQ(l.count, 2);
  EXPECT_EQ(line().rfind("query 2 ", 0), 0u);
  EXPECT_EQ(c.request(ZVQUERYDELETE, h).rc, 0);
  EXPECT_EQ(c.request(ZVQUERYDELETE, g).rc, 0);
}

TEST_F(QueryServer, BadSearchesAnswerWithTheirCode) {
  Client c;
  ASSERT_EQ(c.connect(0), 0);
  const long h = newAverageRed(c);
  const struct {
    const char* table;
    const char* column;
    long code;
  } cases[] = {
      {"BARS.PICS", "NOPE", 205}, {"BARS.NOPE' OR 'A'='A", "PIC", 205}, {"BARS.PICS", "PIC' OR 'A'='A", 205}};
  for (const auto& k : cases) {
    auto l = c.search(h, k.table, k.column, 10);
    EXPECT_EQ(l.rc, k.code) << k.table;
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(l.hits, "");
  }
  // A feature without data: 168 with its class name.
  EXPECT_EQ(c.request(ZVQUERYADDFEATURE, h, "histogramcolor").rc, 0);
  auto l = c.search(h, "BARS.PICS", "PIC", 10);
  EXPECT_EQ(l.rc, 168);
  EXPECT_EQ(l.message, "ZvColorHistogramFeatureClass");
  EXPECT_EQ(c.request(ZVQUERYREMOVEFEATURE, h, "ZvColorHistogramFeatureClass").rc, 0);
  // A histogram over 100 percent is refused, and the old data stays.
  EXPECT_EQ(c.request(ZVQUERYSETFEATUREDATA, h, "averagecolor", 5L, "90 1 1 1 90 2 2 2 90 3 3 3").rc, 158);
  l = c.search(h, "BARS.PICS", "PIC", 10);
  EXPECT_EQ(keysOf(l.hits), handles({1, 2, 3, 4, 5}));
  EXPECT_EQ(c.request(ZVQUERYDELETE, h).rc, 0);
}

TEST_F(QueryServer, QueryStrings) {
  Client c;
  ASSERT_EQ(c.connect(0), 0);
  const long h = c.create();
  auto l = c.list(c.request(ZVQUERYSTRINGSEARCH, h, kTwoFeatures, "BARS.PICS", "PIC", 10L));
  ASSERT_EQ(l.rc, 0) << l.message;
  EXPECT_EQ(l.count, 5);
  EXPECT_EQ(keysOf(l.hits), handles({1, 2, 3, 4, 5}));
  // Again: the same answer, from the cached evaluation.
  auto again = c.list(c.request(ZVQUERYSTRINGSEARCH, h, kTwoFeatures, "BARS.PICS", "PIC", 10L));
  EXPECT_EQ(again.count, 5);
  EXPECT_EQ(again.hits, l.hits);
  // The row form of the score table.
  Answer rows = c.request(ZVSCORETABLEFROMSTRING, h, kTwoFeatures, "BARS.PICS", "PIC", 10L);
  ASSERT_EQ(rows.rc, 0);
  ASSERT_EQ(rows.i32(), 5);
  for (int n = 1; n <= 5; ++n) {
    EXPECT_EQ(rows.str(), handleOf(n));
    EXPECT_FALSE(rows.str().empty());
  }
  EXPECT_TRUE(rows.atEnd());
  // Scores: image 1 below image 5; a later string is answered for that string.
  auto score = [&](const char* q, int n) {
    Answer a = c.request(ZVSCOREFROMSTRING, h, q, handleOf(n));
    EXPECT_EQ(a.rc, 0) << a.message;
    return std::strtod(a.str().c_str(), nullptr);
  };
  EXPECT_LT(score(kTwoFeatures, 1), score(kTwoFeatures, 5));
  EXPECT_GT(score("averagecolor color=<0,0,255>", 1), score("averagecolor color=<0,0,255>", 5));
  Answer bad = c.request(ZVSCOREFROMSTRING, h, kTwoFeatures, "not a handle");
  EXPECT_EQ(bad.rc, 70);
  // Malformed strings: 382, count 0 and empty lists.
  for (const char* q : {"", "and", "averagecolor", "averagecolor color=<1,2>", "color <",
                        "averagecolor color=<1,2,3> histogram histogram=<(100,1,1,1)>",
                        "nosuch color=<1,2,3>", "histogram histogram=<(90,1,1,1),(90,2,2,2),(90,3,3,3)>"}) {
    auto m = c.list(c.request(ZVQUERYSTRINGSEARCH, h, q, "BARS.PICS", "PIC", 10L));
    EXPECT_EQ(m.rc, 382) << q;
    EXPECT_EQ(m.count, 0) << q;
    EXPECT_EQ(m.hits, "");
    EXPECT_EQ(m.distances, "");
  }
  auto none = c.list(c.request(ZVQUERYSTRINGSEARCH, h, kTwoFeatures, "BARS.PICS", "NOPE", 10L));
  EXPECT_EQ(none.rc, 205);
  EXPECT_EQ(c.request(ZVQUERYDELETE, h).rc, 0);
}

TEST_F(QueryServer, NamedQueries) {
  Client c;
  ASSERT_EQ(c.connect(1), 0);
  const long h = newAverageRed(c);
  c.request(ZVQUERYNAMEDELETE, h, "REDS");  // left by an earlier run
  EXPECT_EQ(c.request(ZVQUERYNAMECREATE, h, "REDS", "red first").rc, 0);
  Answer twice = c.request(ZVQUERYNAMECREATE, h, "REDS", "again");
  EXPECT_EQ(twice.rc, 170);
  EXPECT_EQ(twice.message, "REDS");
  EXPECT_EQ(c.request(ZVQUERYNAMECREATE, h, "NINETEENCHARACTERSX", "").rc, 172);
  {
    Connection conn;
    // The stored text (shown as hexadecimal) holds both placeholders.
    std::string text = conn.scalar("SELECT QUERY FROM TAVOSYS.VEXOQUERIES WHERE NAME = 'REDS'");
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(text.find(hexOf("12345678.123")), std::string::npos) << text;
    EXPECT_NE(text.find(hexOf("2147483647")), std::string::npos) << text;
  }
  const long s = c.create();
  Answer rows = c.request(ZVSCORETABLEFROMNAME, s, "REDS", "BARS.PICS", "PIC", 10L);
  ASSERT_EQ(rows.rc, 0) << rows.message;
  ASSERT_EQ(rows.i32(), 5);
  for (int n = 1; n <= 5; ++n) {
    EXPECT_EQ(rows.str(), handleOf(n));
    rows.str();
  }
  Answer two = c.request(ZVSCORETABLEFROMNAME, s, "REDS", "BARS.PICS", "PIC", 2L);
  ASSERT_EQ(two.rc, 0);
  EXPECT_EQ(two.i32(), 2);
  Answer rank = c.request(ZVRANK, s, "REDS", handleOf(2));
  EXPECT_EQ(rank.rc, 0);
  EXPECT_EQ(rank.i32(), 2);
  Answer norank = c.request(ZVRANK, s, "REDS", missingHandle());
  EXPECT_EQ(norank.i32(), 2147483647);
  Answer noscore = c.request(ZVSCORE, s, "REDS", missingHandle());
  EXPECT_EQ(noscore.rc, 0);
  EXPECT_EQ(noscore.str(), "-1");
  auto byName = c.list(c.request(ZVQUERYNAMESEARCH, s, "REDS", "BARS.PICS", "PIC", 10L));
  EXPECT_EQ(byName.rc, 0) << byName.message;
  EXPECT_EQ(keysOf(byName.hits), handles({1, 2, 3, 4, 5}));
  EXPECT_EQ(c.request(ZVQUERYNAMEDELETE, h, "REDS").rc, 0);
  Answer gone = c.request(ZVQUERYNAMEDELETE, h, "REDS");
  EXPECT_EQ(gone.rc, 171);
  EXPECT_EQ(gone.message, "REDS");
  // Over a read-only connection nothing can be stored.
  Client ro;
  ASSERT_EQ(ro.connect(0), 0);
  EXPECT_EQ(ro.request(ZVQUERYNAMECREATE, h, "ROQUERY", "").rc, 172);
  EXPECT_EQ(c.request(ZVQUERYDELETE, h).rc, 0);
  EXPECT_EQ(c.request(ZVQUERYDELETE, s).rc, 0);
}

TEST_F(QueryServer, NamedQueryStoredFromAString) {
  Client c;
  ASSERT_EQ(c.connect(1), 0);
  const long h = c.create();
  c.request(ZVQUERYNAMEDELETE, h, "BLUES");  // left by an earlier run
  Answer stored = c.request(ZVQUERYNAMECREATE501, h, "averagecolor color=<0,0,255>", "BLUES", "blue first");
  ASSERT_EQ(stored.rc, 0) << stored.message;
  EXPECT_EQ(stored.message, "");
  EXPECT_TRUE(stored.atEnd());
  EXPECT_EQ(c.request(ZVQUERYNAMECREATE501, h, "averagecolor color=<0,0,255>", "BLUES", "").rc, 170);
  // A string that does not parse stores nothing.
  EXPECT_EQ(c.request(ZVQUERYNAMECREATE501, h, "averagecolor color=<0,0", "BROKEN", "").rc, 382);
  Connection conn;
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOQUERIES WHERE NAME = 'BROKEN'"), "0");
  auto byName = c.list(c.request(ZVQUERYNAMESEARCH, h, "BLUES", "BARS.PICS", "PIC", 10L));
  EXPECT_EQ(byName.rc, 0) << byName.message;
  EXPECT_EQ(keysOf(byName.hits), handles({5, 4, 3, 2, 1}));
  // An unknown handle: 145, nothing stored.
  EXPECT_EQ(c.request(ZVQUERYNAMECREATE501, 987654L, "averagecolor color=<0,0,255>", "NOHANDLE", "").rc, 145);
  EXPECT_EQ(c.request(ZVQUERYNAMEDELETE, h, "BLUES").rc, 0);
  EXPECT_EQ(c.request(ZVQUERYDELETE, h).rc, 0);
}

// An earlier run's named queries go (and the table is made when missing) on a connection that is
// given back, so that no open unit of work of it holds the table.
void deleteNamedQueries(std::initializer_list<const char*> names) {
  Client tidy;
  ASSERT_EQ(tidy.connect(1), 0);
  const long t = tidy.create();
  for (const char* name : names) tidy.request(ZVQUERYNAMEDELETE, t, name);
  EXPECT_EQ(tidy.request(ZVQUERYDELETE, t).rc, 0);
  EXPECT_EQ(tidy.disconnect(), 0);
}

// A named query records the user its store request acts for (the field the query procedures send
// after the published ones). A delete acting for another user leaves it and answers 98 with
// DELETE and the table; one acting for its creator, or for no user, removes it. A table made
// before the creator column (as an earlier request server made it) gets the column when a store
// first needs it.
TEST_F(QueryServer, NamedQueryDeletedForAUserRemovesOnlyThatUsersOwn) {
  deleteNamedQueries({"HERS", "ANYONES"});
  Connection conn;
  conn.execOk("ALTER TABLE TAVOSYS.VEXOQUERIES DROP COLUMN CREATOR");
  Client c;
  ASSERT_EQ(c.connect(1), 0);
  const long h = c.create();
  ASSERT_EQ(c.request(ZVQUERYNAMECREATE501, h, "averagecolor color=<255,0,0>", "HERS", "", "ALICE").rc, 0);
  EXPECT_EQ(conn.scalar("SELECT CREATOR FROM TAVOSYS.VEXOQUERIES WHERE NAME = 'HERS'"), "ALICE");
  const std::string stored = "SELECT COUNT(*) FROM TAVOSYS.VEXOQUERIES WHERE NAME = 'HERS'";
  Answer his = c.request(ZVQUERYNAMEDELETE, h, "HERS", "BOB");
  EXPECT_EQ(his.rc, 98);
  EXPECT_EQ(his.message, "DELETE\xffTAVOSYS.VEXOQUERIES");
  EXPECT_EQ(conn.scalar(stored), "1");
  EXPECT_EQ(c.request(ZVQUERYNAMEDELETE, h, "HERS", "ALICE").rc, 0);
  EXPECT_EQ(conn.scalar(stored), "0");
  Answer gone = c.request(ZVQUERYNAMEDELETE, h, "HERS", "ALICE");
  EXPECT_EQ(gone.rc, 171);
  EXPECT_EQ(gone.message, "HERS");
  // Stored for no user: no creator; a delete for a user leaves it, one for no user removes it.
  ASSERT_EQ(c.request(ZVQUERYNAMECREATE501, h, "averagecolor color=<255,0,0>", "ANYONES", "").rc, 0);
  EXPECT_EQ(conn.scalar("SELECT COALESCE(CREATOR, '<null>') FROM TAVOSYS.VEXOQUERIES WHERE NAME = 'ANYONES'"),
            "<null>");
  EXPECT_EQ(c.request(ZVQUERYNAMEDELETE, h, "ANYONES", "ALICE").rc, 98);
  EXPECT_EQ(c.request(ZVQUERYNAMEDELETE, h, "ANYONES").rc, 0);
  EXPECT_EQ(c.request(ZVQUERYDELETE, h).rc, 0);
}

TEST_F(QueryServer, NamedQueryStoredThroughAnotherClientsHandleCommitsOnlyItsOwnWork) {
  Connection conn;
  if (conn.exec("CREATE TABLE PUBLIC.QWORK (N INTEGER)") == SQL_SUCCESS)
    giveToRequestServer(conn, "PUBLIC.QWORK");
  Client creator, storer;
  ASSERT_EQ(creator.connect(1), 0);
  ASSERT_EQ(storer.connect(1), 0);
  const long h = newAverageRed(creator);
  ASSERT_EQ(creator.execDirect("INSERT INTO PUBLIC.QWORK VALUES (4711)"), 0);
  storer.request(ZVQUERYNAMEDELETE, h, "OTHERS");
  EXPECT_EQ(storer.request(ZVQUERYNAMECREATE, h, "OTHERS", "").rc, 0);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM PUBLIC.QWORK WHERE N = 4711"), "0");
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOQUERIES WHERE NAME = 'OTHERS'"), "1");
  EXPECT_EQ(creator.rollback(), 0);
  EXPECT_EQ(storer.request(ZVQUERYNAMEDELETE, h, "OTHERS").rc, 0);
  EXPECT_EQ(creator.request(ZVQUERYDELETE, h).rc, 0);
}

// A named query's text of bytes characters written as the instance's superuser with the table's
// row check taken off, as a row stored before that check may hold one.
void storeUnchecked(Connection& conn, const std::string& name, int64_t bytes) {
  conn.execOk("ALTER TABLE TAVOSYS.VEXOQUERIES DISABLE TRIGGER VEXOQUERIES_CHECK");
  conn.execOk("INSERT INTO TAVOSYS.VEXOQUERIES (NAME, DESCRIPTION, QUERY) VALUES ('" + name +
              "', 'long', CAST(REPEAT('x', " + std::to_string(bytes) + ") AS BLOB(1G)))");
  conn.execOk("ALTER TABLE TAVOSYS.VEXOQUERIES ENABLE TRIGGER VEXOQUERIES_CHECK");
}

// A size of a process's status (field "VmHWM:", its peak resident size, or "VmRSS:", its resident
// size now), in KiB; -1 when it cannot be read.
long long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::strtoll(line.c_str() + field.size(), nullptr, 10);
  return -1;
}

long long peakKiB(pid_t pid) { return statusKiB(pid, "VmHWM:"); }

// Sets a process's peak resident size back to its present size.
bool resetPeak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// A named query whose text is past the bound (a row stored before the table's check) is refused
// by every request that reads it, 474 naming the query and its size, and its text never comes
// into the request server: its peak memory grows by far less than the row.
TEST_F(QueryServer, NamedQueryTextPastTheBoundIsRefusedWithoutBeingFetched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to reset the request server's peak";
  Client c;
  ASSERT_EQ(c.connect(1), 0);
  const long h = c.create();
  // The table and its check exist once a query was stored.
  c.request(ZVQUERYNAMEDELETE, h, "HUGE");
  ASSERT_EQ(c.request(ZVQUERYNAMECREATE501, h, "averagecolor color=<255,0,0>", "HUGE", "").rc, 0);
  ASSERT_EQ(c.request(ZVQUERYNAMEDELETE, h, "HUGE").rc, 0);
  const int64_t bytes = int64_t{64} << 20;
  Connection conn;
  storeUnchecked(conn, "HUGE", bytes);
  ASSERT_EQ(conn.scalar("SELECT OCTET_LENGTH(QUERY) FROM TAVOSYS.VEXOQUERIES WHERE NAME = 'HUGE'"),
            std::to_string(bytes));
  const std::string said = "QUERY of HUGE (" + std::to_string(bytes) + " bytes)";
  const pid_t server = server_->pid();
  ASSERT_TRUE(resetPeak(server));
  const long long before = peakKiB(server);
  ASSERT_GT(before, 0);
  const struct {
    const char* what;
    Answer answer;
  } refused[] = {
      {"named search", c.request(ZVQUERYNAMESEARCH, h, "HUGE", "BARS.PICS", "PIC", 10L)},
      {"score table", c.request(ZVSCORETABLEFROMNAME, h, "HUGE", "BARS.PICS", "PIC", 10L)},
      {"rank", c.request(ZVRANK, h, "HUGE", handleOf(1))},
      {"score", c.request(ZVSCORE, h, "HUGE", handleOf(1))},
  };
  const long long grown = peakKiB(server) - before;
  for (const auto& r : refused) {
    EXPECT_EQ(r.answer.rc, 474) << r.what << ": " << r.answer.message;
    EXPECT_EQ(r.answer.message, said) << r.what;
  }
  EXPECT_LT(grown * 1024, bytes / 4) << "kmxsrv's peak grew by " << grown << " KiB";
  EXPECT_EQ(c.request(ZVQUERYNAMEDELETE, h, "HUGE").rc, 0);
  EXPECT_EQ(c.request(ZVQUERYDELETE, h).rc, 0);
}

// Sixteen named queries whose texts are as long as a named query holds (rows any user may store),
// ranked at once by sixteen clients: each is answered as its short form is, while the request
// server's peak grows by at most 200 MB and, once they are answered, it holds at most 64 MB more
// than before them. The text is a stored query's own with blanks after its first word, which the
// engine passes over. (Each text was held several times over while it was ranked, the
// connection it came on kept a buffer twice its size, and sixteen at once took the request
// server's peak past a gigabyte and left it there.)
TEST_F(QueryServer, LongNamedQueriesRankedAtOnceStayWithinTheirMemory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to reset the request server's peak";
  constexpr int kClients = 16;
  auto nameOf = [](int i) { return "LONG" + std::to_string(i); };
  {
    Client tidy;
    ASSERT_EQ(tidy.connect(1), 0);
    const long t = tidy.create();
    tidy.request(ZVQUERYNAMEDELETE, t, "LONGBASE");
    ASSERT_EQ(tidy.request(ZVQUERYNAMECREATE501, t, "averagecolor color=<255,0,0>", "LONGBASE", "").rc, 0);
    EXPECT_EQ(tidy.request(ZVQUERYDELETE, t).rc, 0);
    EXPECT_EQ(tidy.disconnect(), 0);
  }
  Connection conn;
  conn.execOk("DELETE FROM TAVOSYS.VEXOQUERIES WHERE NAME LIKE 'LONG_%' AND NAME <> 'LONGBASE'");
  const long long base =
      std::stoll(conn.scalar("SELECT OCTET_LENGTH(QUERY) FROM TAVOSYS.VEXOQUERIES WHERE NAME = 'LONGBASE'"));
  conn.execOk("INSERT INTO TAVOSYS.VEXOQUERIES (NAME, DESCRIPTION, QUERY) SELECT '" + nameOf(0) +
              "', 'long', SUBSTRING(QUERY FROM 1 FOR 5) || CAST(REPEAT(' ', " +
              std::to_string(kmx::kMaxNamedQueryBytes - base) +
              ") AS BLOB(1G)) || SUBSTRING(QUERY FROM 6) FROM TAVOSYS.VEXOQUERIES WHERE NAME = 'LONGBASE'");
  for (int i = 1; i < kClients; ++i)
    conn.execOk("INSERT INTO TAVOSYS.VEXOQUERIES (NAME, DESCRIPTION, QUERY) SELECT '" + nameOf(i) +
                "', DESCRIPTION, QUERY FROM TAVOSYS.VEXOQUERIES WHERE NAME = '" + nameOf(0) + "'");
  ASSERT_EQ(conn.scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOQUERIES WHERE NAME LIKE 'LONG_%' AND NAME <> "
                        "'LONGBASE' AND OCTET_LENGTH(QUERY) = " +
                        std::to_string(kmx::kMaxNamedQueryBytes)),
            std::to_string(kClients));
  // Every client ranks once with the short form first: its connection, the server's thread for it
  // and the engine's catalog are made before the level at rest is read.
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<long> objects;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>());
    ASSERT_EQ(clients.back()->connect(0), 0);
    objects.push_back(clients.back()->create());
    Answer warm = clients.back()->request(ZVRANK, objects.back(), "LONGBASE", handleOf(2));
    ASSERT_EQ(warm.rc, 0) << warm.message;
    ASSERT_EQ(warm.i32(), 2);
  }
  const pid_t server = server_->pid();
  ASSERT_TRUE(resetPeak(server));
  const long long before = peakKiB(server);
  const long long rest = statusKiB(server, "VmRSS:");
  ASSERT_GT(before, 0);
  ASSERT_GT(rest, 0);
  std::atomic<int> ready{0};
  struct Ranked {
    long rc = -99, rank = -99;
    std::string message;
  };
  std::vector<Ranked> ranked(kClients);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      // All ask together.
      ++ready;
      while (ready.load() < kClients) std::this_thread::yield();
      Answer a = clients[i]->request(ZVRANK, objects[i], nameOf(static_cast<int>(i)), handleOf(2));
      ranked[i].rc = a.rc;
      ranked[i].message = a.message;
      if (a.packet) ranked[i].rank = a.i32();
    });
  for (auto& t : threads) t.join();
  const long long grown = peakKiB(server) - before;
  for (size_t i = 0; i < kClients; ++i) {
    EXPECT_EQ(ranked[i].rc, 0) << nameOf(static_cast<int>(i)) << ": " << ranked[i].message;
    EXPECT_EQ(ranked[i].rank, 2) << nameOf(static_cast<int>(i));
  }
  EXPECT_LE(grown * 1024, 200'000'000) << "kmxsrv's peak grew by " << grown << " KiB";
  // The clients still hold their objects with the evaluations ranked from.
  long long kept = 0;
  EXPECT_TRUE(eventually([&] {
    kept = statusKiB(server, "VmRSS:") - rest;
    return kept * 1024 <= 64'000'000;
  })) << "kmxsrv holds "
      << kept << " KiB more than at rest (" << rest << " KiB)";
  for (size_t i = 0; i < kClients; ++i) {
    EXPECT_EQ(clients[i]->request(ZVQUERYDELETE, objects[i]).rc, 0);
    EXPECT_EQ(clients[i]->disconnect(), 0);
  }
  conn.execOk("DELETE FROM TAVOSYS.VEXOQUERIES WHERE NAME LIKE 'LONG%'");
}

// A table of named queries made before the row check (and before CREATOR) gets both when a store
// first uses it: the store records the user it was sent, a longer text is then refused at its
// insert, and a row stored before the check is still refused when read.
TEST_F(QueryServer, TableMadeBeforeTheRowCheckGetsItWhenFirstUsed) {
  deleteNamedQueries({"HERS", "OLDLONG"});
  Connection conn;
  const std::string checks =
      "SELECT COUNT(*) FROM pg_catalog.pg_trigger WHERE tgrelid = "
      "pg_catalog.to_regclass('tavosys.vexoqueries') "
      "AND tgname = 'vexoqueries_check'";
  ASSERT_EQ(conn.scalar(checks), "1") << "the table is made with its check";
  const std::string longer = std::to_string(kmx::kMaxNamedQueryBytes + 1);
  storeUnchecked(conn, "OLDLONG", kmx::kMaxNamedQueryBytes + 1);
  conn.execOk("DROP TRIGGER TAVOSYS.VEXOQUERIES_CHECK");
  conn.execOk("ALTER TABLE TAVOSYS.VEXOQUERIES DROP COLUMN CREATOR");
  ASSERT_EQ(conn.scalar(checks), "0");
  Client c;
  ASSERT_EQ(c.connect(1), 0);
  const long h = c.create();
  ASSERT_EQ(c.request(ZVQUERYNAMECREATE501, h, "averagecolor color=<255,0,0>", "HERS", "", "ALICE").rc, 0);
  EXPECT_EQ(conn.scalar(checks), "1");
  EXPECT_EQ(conn.scalar("SELECT CREATOR FROM TAVOSYS.VEXOQUERIES WHERE NAME = 'HERS'"), "ALICE");
  EXPECT_NE(conn.exec("INSERT INTO TAVOSYS.VEXOQUERIES (NAME, DESCRIPTION, QUERY) VALUES ('NEWLONG', '', "
                      "CAST(REPEAT('x', " +
                      longer + ") AS BLOB(1G)))"),
            SQL_SUCCESS);
  EXPECT_NE(conn.lastError().message.find("QUERY of NEWLONG (" + longer + " bytes)"), std::string::npos)
      << conn.lastError().message;
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM TAVOSYS.VEXOQUERIES WHERE NAME = 'NEWLONG'"), "0");
  Answer old = c.request(ZVQUERYNAMESEARCH, h, "OLDLONG", "BARS.PICS", "PIC", 10L);
  EXPECT_EQ(old.rc, 474) << old.message;
  EXPECT_EQ(old.message, "QUERY of OLDLONG (" + longer + " bytes)");
  for (const char* name : {"HERS", "OLDLONG"}) EXPECT_EQ(c.request(ZVQUERYNAMEDELETE, h, name).rc, 0) << name;
  EXPECT_EQ(c.request(ZVQUERYDELETE, h).rc, 0);
}

// The first store of a database makes the named-query table. When another request makes it at the
// same moment (here a session of the extender's role holds it, made and not yet committed), this
// store waits for that one and then stores into the table it made, instead of failing with 172.
TEST_F(QueryServer, FirstStoreBesideAnotherThatMakesTheTableKeepsItsQuery) {
  deleteNamedQueries({"BESIDE"});
  Connection conn;
  conn.execOk("DROP TABLE TAVOSYS.VEXOQUERIES");
  Connection holder;
  ASSERT_EQ(SQLSetConnectOption(holder.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  holder.execOk("SET ROLE \"TAVOSYS\"");
  holder.execOk(ZviQueryObject::_createString);
  holder.execOk(ZviQueryObject::_grantPublicString);
  holder.execOk("ALTER TABLE TAVOSYS.VEXOQUERIES ADD COLUMN CREATOR VARCHAR(128)");
  Answer stored;
  std::thread store([&] {
    Client c;
    ASSERT_EQ(c.connect(1), 0);
    const long h = c.create();
    stored = c.request(ZVQUERYNAMECREATE501, h, "averagecolor color=<255,0,0>", "BESIDE", "", "ALICE");
    EXPECT_EQ(c.request(ZVQUERYDELETE, h).rc, 0);
  });
  const bool waited = eventually(
      [&] { return conn.scalar("SELECT COUNT(*) FROM pg_catalog.pg_locks WHERE NOT granted") != "0"; });
  ASSERT_EQ(SQLTransact(holder.env(), holder.dbc(), SQL_COMMIT), SQL_SUCCESS);
  store.join();
  EXPECT_TRUE(waited) << "the store did not wait for the table being made";
  EXPECT_EQ(stored.rc, 0) << stored.message;
  EXPECT_EQ(conn.scalar("SELECT CREATOR FROM TAVOSYS.VEXOQUERIES WHERE NAME = 'BESIDE'"), "ALICE");
  deleteNamedQueries({"BESIDE"});
}

// The files in a directory, by name.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

TEST_F(QueryServer, HandleImagesAsExamples) {
  const std::string temp = kTop + "/temp";
  const size_t before = filesIn(temp).size();
  Client c;
  ASSERT_EQ(c.connect(0), 0);
  for (long type : {1L, 2L, 3L}) {
    const long h = c.create();
    EXPECT_EQ(c.request(ZVQUERYADDFEATURE, h, "averagecolor").rc, 0);
    Answer set = c.request(ZVQUERYSETFEATUREDATA, h, "averagecolor", type, handleOf(3));
    ASSERT_EQ(set.rc, 0) << set.message;
    // The export exists while the feature holds it, named with the format.
    const auto files = filesIn(temp);
    ASSERT_EQ(files.size(), before + 1);
    bool bmp = false;
    for (const auto& f : files) bmp = bmp || (f.size() > 4 && f.substr(f.size() - 4) == ".BMP");
    EXPECT_TRUE(bmp);
    auto l = c.search(h, "BARS.PICS", "PIC", 10);
    ASSERT_EQ(l.rc, 0) << l.message;
    const auto keys = keysOf(l.hits);
    ASSERT_EQ(keys.size(), 5u);
    EXPECT_EQ(keys[0], handleOf(3));
    EXPECT_TRUE((keys[3] == handleOf(1) && keys[4] == handleOf(5)) ||
                (keys[3] == handleOf(5) && keys[4] == handleOf(1)));
    EXPECT_EQ(c.request(ZVQUERYDELETE, h).rc, 0);
    EXPECT_EQ(filesIn(temp).size(), before);
  }
  // A server file is read in place and left.
  const long h = c.create();
  EXPECT_EQ(c.request(ZVQUERYADDFEATURE, h, "averagecolor").rc, 0);
  Answer set = c.request(ZVQUERYSETFEATUREDATA, h, "averagecolor", 1L, handleOf(6));
  EXPECT_EQ(set.rc, 0) << set.message;
  auto l = c.search(h, "BARS.PICS", "PIC", 1);
  EXPECT_EQ(keysOf(l.hits), handles({2}));
  EXPECT_EQ(c.request(ZVQUERYDELETE, h).rc, 0);
  struct stat st;
  EXPECT_EQ(::stat(serverFile().c_str(), &st), 0);
  EXPECT_EQ(filesIn(temp).size(), before);
  // A handle whose metadata names no image: 175, nothing left behind.
  const long g = c.create();
  EXPECT_EQ(c.request(ZVQUERYADDFEATURE, g, "averagecolor").rc, 0);
  EXPECT_EQ(c.request(ZVQUERYSETFEATUREDATA, g, "averagecolor", 1L, missingHandle()).rc, 175);
  EXPECT_EQ(c.request(ZVQUERYDELETE, g).rc, 0);
  EXPECT_EQ(filesIn(temp).size(), before);
}

TEST_F(QueryServer, HandleImageAndQueryConnectionInProcess) {
  const std::string serverFile = QueryServer::serverFile();
  Connection conn;
  const std::string log = kTop + "/mmtop/trace/vexo.log";
  ::unlink(log.c_str());
  ::setenv("RQLEXT_TRACE", "ON", 1);
  {
    ZvHandleImage image(conn.dbc());
    ASSERT_EQ(image.load(handleOf(3).c_str()), 0);
    const std::string exported = image.fileName().str();
    EXPECT_TRUE(image.erase());
    EXPECT_EQ(exported.rfind(kTop + "/temp/q", 0), 0u) << exported;
    EXPECT_EQ(exported.substr(exported.size() - 4), ".BMP");
    EXPECT_EQ(countOf(fileText(log), "imgdat - "), 3u);
    EXPECT_EQ(countOf(fileText(log), "imgdat - export BLOB handle '"), 1u);
    // The next load removes the export; a server file is read in place.
    ::setenv("RQLEXT_TRACE", "on", 1);
    ASSERT_EQ(image.load(handleOf(6).c_str()), 0);
    struct stat st;
    EXPECT_NE(::stat(exported.c_str(), &st), 0);
    EXPECT_FALSE(image.erase());
    EXPECT_EQ(image.fileName(), serverFile.c_str());
    ASSERT_EQ(image.load(handleOf(3).c_str()), 0);
    EXPECT_EQ(countOf(fileText(log), "imgdat - "), 3u);  // "on" writes nothing
    EXPECT_NE(image.load("not a handle"), 0);
    EXPECT_TRUE(image.fileName().empty());
  }
  ::unsetenv("RQLEXT_TRACE");

  if (!std::getenv("RQLDBDFT")) ::setenv("RQLDBDFT", ThrowAwayInstance::shared().database().c_str(), 1);
  USESqlTransaction trans(nullptr, nullptr);
  VexoQueryClient qo(&trans);
  qo.bind(&trans);
  ZviQueryConnectionServer qc(&qo);
  EXPECT_FALSE(qc.databaseName().empty());
  IString catalog;
  EXPECT_EQ(qc.getCatalogName("BARS.PICS", "PIC", catalog), 0);
  EXPECT_EQ(catalog, "Q1");
  IString value;
  EXPECT_EQ(qc.getString("SELECT NOPE FROM NOWHERE", value), -1);
  EXPECT_EQ(trans.returnCode(), 166);
  const std::string parts = trans.getVexoMessageParms().str();
  EXPECT_EQ(parts.rfind("getString\xFF"
                        "executeDirect\xFF",
                        0),
            0u)
      << parts;
  EXPECT_GT(parts.size(), std::strlen("getString\xFF"
                                      "executeDirect\xFF"));
  IString file;
  EXPECT_NE(qc.handleToFile("not a handle", file), 0);
  EXPECT_TRUE(file.empty());
  // An image of the database: exported by the column's functions to a claimed temporary file.
  {
    AsOwner owner;
    EXPECT_EQ(qc.handleToFile(IString(handleOf(3)), file), 0) << trans.getVexoMessageParms().str();
  }
  EXPECT_EQ(file.str().rfind(kTop + "/temp/q", 0), 0u) << file.str();
  struct stat exported, original;
  ASSERT_EQ(::stat(file.str().c_str(), &exported), 0);
  ASSERT_EQ(::stat((kTop + "/import/bar3.bmp").c_str(), &original), 0);
  EXPECT_EQ(exported.st_size, original.st_size);
  ::unlink(file.str().c_str());
  // A handle naming a view over the table, open to everyone as its owner may make it, or
  // metadata tables of another schema than the extender's: refused before the request
  // server's role reads anything of them.
  {
    Connection admin;
    admin.execOk("CREATE VIEW BARS.PICVIEW AS SELECT ID, PIC FROM BARS.PICS");
    admin.execOk("GRANT SELECT ON BARS.PICVIEW TO PUBLIC");
    std::string viaView = handleOf(3);
    viaView.replace(104, 18, "PICVIEW           ");
    IString refused;
    {
      AsOwner owner;
      EXPECT_NE(qc.handleToFile(IString(viaView), refused), 0);
    }
    EXPECT_TRUE(refused.empty()) << refused.str();
    std::string otherSchema = handleOf(3);
    otherSchema.replace(66, 8, "BARS    ");
    ZvHandleImage image(conn.dbc());
    EXPECT_NE(image.load(otherSchema.c_str()), 0);
    EXPECT_TRUE(image.fileName().empty());
    admin.execOk("DROP VIEW BARS.PICVIEW");
  }
  EXPECT_EQ(qc.vexoConnect("w"), 0);
  EXPECT_NE(qc.getVexoConnection(), nullptr);
}

TEST_F(QueryServer, FeatureRequestsAndUnknownHandles) {
  Client c;
  ASSERT_EQ(c.connect(0), 0);
  const long h = c.create();
  EXPECT_EQ(c.request(ZVQUERYADDFEATURE, h, "average").rc, 0);
  EXPECT_EQ(c.request(ZVQUERYADDFEATURE, h, "averagecolor").rc, 0);
  EXPECT_EQ(c.request(ZVQUERYADDFEATURE, h, "ZvColorFeatureClass").rc, 148);
  Answer count = c.request(ZVQUERYGETFEATURECOUNT, h);
  EXPECT_EQ(count.i32(), 1);
  EXPECT_EQ(c.request(ZVQUERYADDFEATURE, h, "histogramcolor").rc, 0);
  Answer list = c.request(ZVQUERYLISTFEATURES, h);
  EXPECT_EQ(list.str(), "ZvColorFeatureClass ZvColorHistogramFeatureClass");
  EXPECT_EQ(c.request(ZVQUERYSETFEATUREWEIGHT, h, "histogramcolor", "2.5x").rc, 0);
  Answer w = c.request(ZVQUERYGETFEATUREWEIGHT, h, "histogramcolor");
  EXPECT_EQ(w.str(), "2.5");
  Answer nw = c.request(ZVQUERYGETFEATUREWEIGHT, h, "draw");
  EXPECT_EQ(nw.rc, 149);
  EXPECT_EQ(nw.str(), "0");
  EXPECT_EQ(c.request(ZVQUERYSETFEATUREDATA, h, "average", 6L, "x").rc, 163);
  EXPECT_EQ(c.request(ZVQUERYSETFEATUREDATA, h, "average", 1L, missingHandle()).rc, 175);
  EXPECT_EQ(c.request(ZVQUERYDELETE, h).rc, 0);
  // Every request on a deleted handle: 145 with its fields 0 or empty.
  EXPECT_EQ(c.request(ZVQUERYADDFEATURE, h, "average").rc, 145);
  Answer cnt = c.request(ZVQUERYGETFEATURECOUNT, h);
  EXPECT_EQ(cnt.rc, 145);
  EXPECT_EQ(cnt.i32(), 0);
  auto l = c.search(h, "BARS.PICS", "PIC", 10);
  EXPECT_EQ(l.rc, 145);
  EXPECT_EQ(l.count, 0);
  Answer sc = c.request(ZVSCORE, h, "REDS", handleOf(1));
  EXPECT_EQ(sc.rc, 145);
  EXPECT_EQ(sc.str(), "0");
  Answer st = c.request(ZVSCORETABLEFROMNAME, h, "REDS", "BARS.PICS", "PIC", 10L);
  EXPECT_EQ(st.rc, 145);
  EXPECT_EQ(st.i32(), 0);
  EXPECT_EQ(c.request(ZVQUERYDELETE, h).rc, 145);
  EXPECT_EQ(c.request(ZVQUERYDELETE, 0L).rc, 0);
}

TEST_F(QueryServer, CutPacketsRunNothing) {
  Client c;
  ASSERT_EQ(c.connect(0), 0);
  const long h = c.create();
  for (long code = ZVQUERYADDFEATURE; code <= ZVSCORE; ++code) {
    if (code == ZVSCOREFROMNAME || code == ZVQUERYCREATE) continue;
    // Only the handle, cut in half.
    auto* p = new CommPacket(code, kCommBlockSize);
    p->add(static_cast<short>(h));
    Answer a = c.send(p);
    EXPECT_NE(a.rc, 0) << code;
    EXPECT_NE(a.rc, -99) << code;
  }
  // A string field longer than its packet.
  auto* p = new CommPacket(ZVQUERYADDFEATURE, kCommBlockSize);
  p->add(h);
  p->add(1000UL);
  p->add(3L, "abc");
  EXPECT_EQ(c.send(p).rc, -1);
  EXPECT_EQ(c.request(ZVQUERYGETFEATURECOUNT, h).i32(), 0);  // nothing was added
  Client next;
  ASSERT_EQ(next.connect(0), 0);
  EXPECT_NE(next.create(), 0);
}

TEST_F(QueryServer, DamagedCatalogAnswers165AndRecovers) {
  Client c;
  ASSERT_EQ(c.connect(0), 0);
  const long h = newAverageRed(c);
  const auto files = catalogFiles();
  ASSERT_FALSE(files.empty());
  std::vector<std::string> saved;
  for (const auto& f : files) {
    saved.push_back(fileText(f));
    std::fstream out(f, std::ios::in | std::ios::out | std::ios::binary);
    const std::string junk(4096, '\x5A');
    out.write(junk.data(), static_cast<std::streamsize>(std::min<size_t>(junk.size(), saved.back().size())));
  }
  auto l = c.search(h, "BARS.PICS", "PIC", 10);
  EXPECT_EQ(l.rc, 165) << l.message;
  EXPECT_FALSE(l.message.empty());
  const long s = c.create();
  auto m = c.list(c.request(ZVQUERYSTRINGSEARCH, s, kTwoFeatures, "BARS.PICS", "PIC", 10L));
  EXPECT_EQ(m.rc, 383);
  EXPECT_EQ(m.count, 0);
  for (size_t i = 0; i < files.size(); ++i)
    std::ofstream(files[i], std::ios::binary | std::ios::trunc) << saved[i];
  l = c.search(h, "BARS.PICS", "PIC", 10);
  EXPECT_EQ(l.rc, 0) << l.message;
  EXPECT_EQ(keysOf(l.hits), handles({1, 2, 3, 4, 5}));
  m = c.list(c.request(ZVQUERYSTRINGSEARCH, s, kTwoFeatures, "BARS.PICS", "PIC", 10L));
  EXPECT_EQ(m.rc, 0);
  EXPECT_TRUE(server_->running());
}

// A feature table cut after its first page cannot be read to its end: the query fails with
// 165 rather than answer the records before the cut, or none, as the whole table. A catalog
// with a feature but no image catalogued yet (no feature table file) answers no hits.
TEST_F(QueryServer, TruncatedFeatureTableFailsAndAnEmptyCatalogAnswersNothing) {
  Client c;
  ASSERT_EQ(c.connect(1), 0);
  const long h = newAverageRed(c);
  std::string table;
  for (const std::string& f : catalogFiles())
    if (f.find("/ColorFeF.") != std::string::npos) table = f;
  ASSERT_FALSE(table.empty());
  const std::string saved = fileText(table);
  ASSERT_GE(saved.size(), 24u);
  uint32_t pageSize = 0;
  std::memcpy(&pageSize, saved.data() + 20, sizeof pageSize);
  ASSERT_LT(pageSize, saved.size()) << "the table has one page only";
  ASSERT_EQ(::truncate(table.c_str(), pageSize), 0);
  auto l = c.search(h, "BARS.PICS", "PIC", 10);
  EXPECT_EQ(l.rc, 165) << l.message;
  EXPECT_EQ(l.count, 0);
  std::ofstream(table, std::ios::binary | std::ios::trunc) << saved;
  l = c.search(h, "BARS.PICS", "PIC", 10);
  EXPECT_EQ(l.rc, 0) << l.message;
  EXPECT_EQ(keysOf(l.hits), handles({1, 2, 3, 4, 5}));

  ASSERT_EQ(c.request(ZVCREATECATALOG, "BARS.FILES", "PIC", 0L).rc, 0);
  ASSERT_EQ(c.request(ZVADDFEATURE, "BARS.FILES", "PIC", "averagecolor").rc, 0);
  l = c.search(h, "BARS.FILES", "PIC", 10);
  EXPECT_EQ(l.rc, 0) << l.message;
  EXPECT_EQ(l.count, 0);
  EXPECT_EQ(c.request(ZVDELETECATALOG, "BARS.FILES", "PIC").rc, 0);
  EXPECT_TRUE(server_->running());
}

// A search keeps its column's catalog name between searches; a catalog created, deleted,
// made anew or given to another column by another client (another handler of the server),
// or deleted by another process as another node's server deletes it (its files, then its
// row), is seen by the next search of one client. A delete whose drop of the catalog fails
// still takes the catalog's files away with its row.
TEST_F(QueryServer, CatalogChangesAreSeenByTheNextSearch) {
  Client searcher;
  ASSERT_EQ(searcher.connect(0), 0);
  const long h = newAverageRed(searcher);
  Client admin;
  ASSERT_EQ(admin.connect(1), 0);
  // A third image column, without images.
  Connection sql;
  {
    const std::string db = ThrowAwayInstance::shared().database();
    sql.execOk("CREATE TABLE BARS.MORE (ID INTEGER NOT NULL, PIC TAVOSYS.RQLIMAGE)");
    sqlca ca;
    ASSERT_EQ(rqlaConnectTo(db.c_str(), nullptr, nullptr, &ca), 0);
    callImageProcedure("dbiEnableTableSP", {db.c_str(), "BARS", "", "BARS.MORE"});
    callImageProcedure("dbiEnableColumnSP", {db.c_str(), "BARS", "BARS.MORE", "PIC"});
    rqlaConnectReset(&ca);
  }
  auto search = [&](const char* table) { return searcher.search(h, table, "PIC", 10); };
  auto create = [&](const char* table) {
    EXPECT_EQ(admin.request(ZVCREATECATALOG, table, "PIC", 0L).rc, 0) << table;
    EXPECT_EQ(admin.request(ZVADDFEATURE, table, "PIC", "averagecolor").rc, 0) << table;
  };
  auto catalogOf = [&](const char* table) {
    std::string name = sql.scalar(std::string("SELECT ZVCATNAME FROM TAVOSYS.VEXOMETA WHERE ZVTABLE = '") +
                                  table + "' AND ZVCOLUMN = 'PIC'");
    return name.substr(0, name.find(' '));
  };
  // A catalog written long ago: its name is kept by the next search (a name whose index was
  // written within two seconds is read again by every search).
  auto age = [&](const char* table) {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec -= 10;
    const timespec times[2] = {t, t};
    const std::string index = catalogDir_ + "/FeatIdx." + catalogOf(table);
    EXPECT_EQ(::utimensat(AT_FDCWD, index.c_str(), times, 0), 0) << index;
  };
  auto filesOf = [&](const std::string& catalog) {
    std::vector<std::string> out;
    for (const std::string& f : catalogFiles())
      if (f.size() > catalog.size() + 1 &&
          f.compare(f.size() - catalog.size() - 1, std::string::npos, "." + catalog) == 0)
        out.push_back(f);
    return out;
  };

  EXPECT_EQ(search("BARS.FILES").rc, 205);
  create("BARS.FILES");
  ASSERT_EQ(admin.request(ZVCATALOGCOLUMN, "BARS.FILES", "PIC").rc, 0);
  age("BARS.FILES");
  for (int round = 0; round < 2; ++round) {
    const auto l = search("BARS.FILES");
    EXPECT_EQ(l.rc, 0) << l.message;
    EXPECT_EQ(keysOf(l.hits), handles({6}));
  }
  const std::string first = catalogOf("BARS.FILES");
  EXPECT_EQ(admin.request(ZVDELETECATALOG, "BARS.FILES", "PIC").rc, 0);
  EXPECT_EQ(search("BARS.FILES").rc, 205);

  // Another column's new catalog takes the name the search read before.
  create("BARS.MORE");
  EXPECT_EQ(catalogOf("BARS.MORE"), first);
  age("BARS.MORE");
  EXPECT_EQ(search("BARS.FILES").rc, 205);
  auto l = search("BARS.MORE");
  EXPECT_EQ(l.rc, 0) << l.message;
  EXPECT_EQ(l.count, 0);

  // Made anew under another name.
  create("BARS.FILES");
  ASSERT_EQ(admin.request(ZVCATALOGCOLUMN, "BARS.FILES", "PIC").rc, 0);
  const std::string second = catalogOf("BARS.FILES");
  EXPECT_NE(second, first);
  age("BARS.FILES");
  l = search("BARS.FILES");
  EXPECT_EQ(l.rc, 0) << l.message;
  EXPECT_EQ(keysOf(l.hits), handles({6}));

  // Another process deletes BARS.MORE's catalog: its files, then its row.
  l = search("BARS.MORE");
  EXPECT_EQ(l.rc, 0) << l.message;
  {
    const std::vector<std::string> files = filesOf(first);
    ASSERT_FALSE(files.empty());
    for (const std::string& f : files) EXPECT_EQ(::unlink(f.c_str()), 0) << f;
    sql.execOk("DELETE FROM TAVOSYS.VEXOMETA WHERE ZVTABLE = 'BARS.MORE'");
  }
  EXPECT_EQ(search("BARS.MORE").rc, 205);
  // Made anew through the server: its triggers were left by that delete and are made again.
  create("BARS.MORE");
  l = search("BARS.MORE");
  EXPECT_EQ(l.rc, 0) << l.message;
  EXPECT_EQ(admin.request(ZVDELETECATALOG, "BARS.MORE", "PIC").rc, 0);
  EXPECT_EQ(search("BARS.MORE").rc, 205);

  // A feature table the drop cannot open: the delete answers 178, and the catalog's files go
  // with its row all the same.
  std::string table;
  for (const std::string& f : filesOf(second))
    if (f.find("/ColorFeF.") != std::string::npos) table = f;
  ASSERT_FALSE(table.empty());
  std::ofstream(table, std::ios::binary | std::ios::trunc) << std::string(4096, '\x5A');
  EXPECT_EQ(admin.request(ZVDELETECATALOG, "BARS.FILES", "PIC").rc, 178);
  EXPECT_EQ(filesOf(second), std::vector<std::string>());
  EXPECT_EQ(search("BARS.FILES").rc, 205);
  EXPECT_EQ(searcher.request(ZVQUERYDELETE, h).rc, 0);
  EXPECT_TRUE(server_->running());
}

// Many clients add features to their own objects at once, every alias of the histogram and
// average features, while the others search: every addition is answered 0 and lists the
// engine's class names; only a request that carries no name is refused with 147.
TEST_F(QueryServer, ManyClientsAddFeaturesAtOnce) {
  const char* const kAliases[] = {"histogram", "histogramcolor", "ZvColorHistogramFeatureClass", "HISTOGRAM"};
  const char* const kAverages[] = {"average", "averagecolor", "ZvColorFeatureClass", "AverageColor"};
  constexpr int kClients = 16;
  std::atomic<int> ready{0}, bad{0}, added{0};
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      Client c;
      if (c.connect(0) != 0) return void(++bad);
      // Every client starts adding when all are connected, so that the additions overlap.
      ++ready;
      while (ready.load() < kClients && bad.load() == 0) std::this_thread::yield();
      for (int k = 0; k < 10; ++k) {
        const long h = c.create();
        const Answer hist = c.request(ZVQUERYADDFEATURE, h, kAliases[(i + k) % 4]);
        const Answer avg = c.request(ZVQUERYADDFEATURE, h, kAverages[(i + k) % 4]);
        Answer list = c.request(ZVQUERYLISTFEATURES, h);
        const std::string names = list.str();
        if (hist.rc != 0 || avg.rc != 0 || names != "ZvColorFeatureClass ZvColorHistogramFeatureClass") {
          failures[static_cast<size_t>(i)] =
              std::to_string(hist.rc) + " " + std::to_string(avg.rc) + " " + names;
          ++bad;
        } else {
          ++added;
        }
        if (c.request(ZVQUERYSETFEATUREDATA, h, "histogram", 5L, "100 255 0 0").rc != 0) ++bad;
        if (c.request(ZVQUERYSETFEATUREDATA, h, "average", 4L, "255 0 0").rc != 0) ++bad;
        if (c.search(h, "BARS.PICS", "PIC", 10).rc != 0) ++bad;
        c.request(ZVQUERYDELETE, h);
      }
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[static_cast<size_t>(i)], "") << "client " << i;
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(added.load(), kClients * 10);
  // A name the request does not carry is what 147 answers.
  Client c;
  ASSERT_EQ(c.connect(0), 0);
  const long h = c.create();
  const Answer empty = c.request(ZVQUERYADDFEATURE, h, "");
  EXPECT_EQ(empty.rc, 147);
  EXPECT_EQ(c.request(ZVQUERYGETFEATURECOUNT, h).i32(), 0);
  EXPECT_EQ(c.request(ZVQUERYDELETE, h).rc, 0);
  EXPECT_TRUE(server_->running());
}

TEST_F(QueryServer, ConcurrentClientsAndASharedObjectDeletedMeanwhile) {
  long shared;
  {
    Client creator;
    ASSERT_EQ(creator.connect(1), 0);
    shared = newAverageRed(creator);
    EXPECT_EQ(creator.disconnect(), 0);
  }
  std::atomic<int> bad{0}, ok{0}, gone{0};
  std::atomic<bool> done{false};
  // Image 4 uncatalogued and catalogued again in a loop meanwhile, through the catalog
  // requests of another client.
  std::thread changer([&] {
    Client c;
    if (c.connect(1) != 0) return void(++bad);
    for (int n = 0; !done.load() || n % 2 == 1; ++n) {
      Answer a = c.request(n % 2 == 0 ? ZVUNCATALOGIMAGE : ZVCATALOGIMAGE, "BARS.PICS", "PIC", handleOf(4));
      if (a.rc != 0) {
        ++bad;
        return;
      }
    }
  });
  // A ranked answer with image 4 or without it.
  auto ranked = [](const std::vector<std::string>& keys) {
    return keys == handles({1, 2, 3, 4, 5}) || keys == handles({1, 2, 3, 5});
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      Client c;
      if (c.connect(0) != 0) return void(++bad);
      const long h = newAverageRed(c);
      for (int k = 0; k < 5; ++k) {
        auto l = c.search(h, "BARS.PICS", "PIC", 10);
        if (l.rc != 0 || !ranked(keysOf(l.hits))) ++bad;
      }
      c.request(ZVQUERYDELETE, h);
    });
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      Client c;
      if (c.connect(0) != 0) return void(++bad);
      for (int k = 0; k < 10; ++k) {
        auto l = c.search(shared, "BARS.PICS", "PIC", 10);
        if (l.rc == 0 && ranked(keysOf(l.hits)))
          ++ok;
        else if (l.rc == 145 && l.count == 0)
          ++gone;
        else
          ++bad;
      }
    });
  threads.emplace_back([&] {
    Client c;
    while (ok.load() == 0 && bad.load() == 0) std::this_thread::yield();
    if (c.request(ZVQUERYDELETE, shared).rc != 0) ++bad;
  });
  for (auto& t : threads) t.join();
  done = true;
  changer.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(ok.load(), 0);
  EXPECT_TRUE(server_->running());
}

// Searches of two query objects on two threads of this process while a third thread holds
// the engine lock shared, as an evaluation in flight does: neither search waits for it, and
// each answers what it answered alone. A search that took the engine lock exclusively (to
// look up its catalog directory's connection, or to let its last query text go) waited until
// every evaluation in flight had ended, so that searches of several clients ran one at a
// time. The objects are made and given their data before (the example's image is made under
// the lock held exclusively). Last in this file: its diagnostic lines are written by this
// process.
TEST_F(QueryServer, SearchesRunBesideAnEvaluationInFlight) {
  const IString db(ThrowAwayInstance::shared().database().c_str());
  struct Searcher {
    Searcher(const IString& database, const char* f, long t, const char* d)
        : feature(f),
          type(t),
          data(d),
          connection(database, IString("USER")),
          trans(&connection, nullptr),
          object(&trans) {
      object.bind(&trans);
      EXPECT_EQ(object.ZvQueryAddFeature(feature), 0);
      setData();
    }
    ~Searcher() { object.bind(nullptr); }
    // The same data again: a new query text at the next search.
    void setData() { EXPECT_EQ(object.ZvQuerySetFeatureData(feature, type, data), 0); }
    void search() {
      count = 10;
      IString h, d;
      rc = object.ZvQuerySearch("BARS.PICS", "PIC", count, h, d);
      hits = h.str();
      distances = d.str();
    }
    const char* feature;
    long type;
    const char* data;
    DBConnection connection;
    USESqlTransaction trans;
    VexoQueryClient object;
    long rc = -99, count = 0;
    std::string hits, distances;
  };
  Searcher average(db, "averagecolor", 4, "255 0 0");
  Searcher histogram(db, "histogram", 5, "100 255 0 0");
  Searcher* searchers[] = {&average, &histogram};
  struct Answer {
    long rc, count;
    std::string hits, distances;
  };
  std::vector<Answer> alone;
  for (Searcher* s : searchers) {
    s->search();
    ASSERT_EQ(s->rc, 0) << s->feature;
    EXPECT_EQ(keysOf(s->hits), handles({1, 2, 3, 4, 5})) << s->feature;
    alone.push_back({s->rc, s->count, s->hits, s->distances});
  }
  // Round 0 searches with the kept query texts, round 1 with new ones.
  for (int round = 0; round < 2; ++round) {
    if (round == 1)
      for (Searcher* s : searchers) s->setData();
    std::atomic<int> finished{0};
    std::atomic<bool> held{false}, timedOut{false};
    std::thread holder([&] {
      kmx::srv::VexoEngineSharedLock evaluation;
      held = true;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (finished.load() < 2 && !(timedOut = std::chrono::steady_clock::now() > deadline))
        std::this_thread::yield();
    });
    while (!held.load()) std::this_thread::yield();
    std::vector<std::thread> threads;
    for (Searcher* s : searchers)
      threads.emplace_back([&finished, s] {
        s->search();
        ++finished;
      });
    for (auto& t : threads) t.join();
    holder.join();
    EXPECT_FALSE(timedOut.load()) << "round " << round << ": a search waited for the evaluation in flight";
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(searchers[i]->rc, alone[i].rc) << searchers[i]->feature;
      EXPECT_EQ(searchers[i]->count, alone[i].count) << searchers[i]->feature;
      EXPECT_EQ(searchers[i]->hits, alone[i].hits) << searchers[i]->feature;
      EXPECT_EQ(searchers[i]->distances, alone[i].distances) << searchers[i]->feature;
    }
  }
}

}  // namespace
}  // namespace kmx::rql::test
