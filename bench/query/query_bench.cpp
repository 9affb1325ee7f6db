// query_bench.cpp: top-10 image queries by average colour and by colour histogram over a
// catalog of generated images: (a) the engine in-process, (b) ZVQUERYSEARCH round trips
// through kmxsrv from one client, (c) eight clients at once. Prints p50 and p95 of a and b,
// the ratio b/a, c's searches per second and the load average. Run by hand:
//   bench/query_bench [images (10000)] [queries per kind (200)]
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
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "endpoint.h"
#include "kmxvexo.h"
#include "packet.h"
#include "query_results.h"
#include "rql_instance.h"
#include "vexo_engine.h"

namespace {

using Clock = std::chrono::steady_clock;
using kmx::rql::test::ThrowAwayInstance;

// A key like a media handle's identity, unique per image.
std::string keyOf(int n) {
  char b[40];
  std::snprintf(b, sizeof b, "IMG%029d", n);
  return b;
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

struct Query {
  const char* feature;  // full class name
  long type;            // 4 colour, 5 histogram
  std::string text;
};

std::vector<Query> queries(int n) {
  std::mt19937 rng(4711);
  std::vector<Query> out;
  for (int i = 0; i < n; ++i) {
    const int r = rng() % 256, g = rng() % 256, b = rng() % 256;
    out.push_back(
        {"ZvColorFeatureClass", 4, std::to_string(r) + " " + std::to_string(g) + " " + std::to_string(b)});
  }
  for (int i = 0; i < n; ++i) {
    const int p = static_cast<int>(rng() % 101);
    std::string t = std::to_string(p) + " " + std::to_string(rng() % 256) + " 0 " +
                    std::to_string(rng() % 256) + " " + std::to_string(100 - p) + " 0 " +
                    std::to_string(rng() % 256) + " 0";
    out.push_back({"ZvColorHistogramFeatureClass", 5, t});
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
  long search(long h) {
    auto* s = new CommPacket(ZVQUERYSEARCH, 4096);
    s->add(h);
    s->add(IString("BARS.PICS"));
    s->add(IString("PIC"));
    s->add(10L);
    std::unique_ptr<CommPacket> r;
    const long rc = call(s, &r);
    if (rc != 0) return rc;
    r->nextString();
    return r->next32() == 10 ? 0 : -1;
  }

 private:
  CommClient comm_;
  bool ok_ = false;
  std::string firstFailure_;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int images = argc > 1 ? std::atoi(argv[1]) : 10000;
  // At least one query of each kind, so that every client of (c) has one.
  const int perKind = std::max(argc > 2 ? std::atoi(argv[2]) : 200, 1);
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  try {
    inst.create();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "could not create the instance: %s\n", e.what());
    inst.destroy();
    return 1;
  }
  if (inst.rql({"db", "create", "BENCHDB"}).status != 0) {
    std::fprintf(stderr, "could not create the database\n");
    inst.destroy();
    return 1;
  }
  inst.rql({"sql", "BENCHDB", "CREATE SCHEMA TAVOSYS"});
  inst.rql({"sql", "BENCHDB",
            "CREATE TABLE TAVOSYS.VEXOMETA (ZVTABLE VARCHAR(128), ZVCOLUMN VARCHAR(128), ZVCATNAME "
            "VARCHAR(128))"});
  inst.rql({"sql", "BENCHDB", "INSERT INTO TAVOSYS.VEXOMETA VALUES ('BARS.PICS', 'PIC', 'Q1')"});
  // The request server's roles read the table, as enabling a column gives it them.
  for (const char* role : {"\"KMXSRV\"", "\"KMXSRVRO\""}) {
    inst.rql({"sql", "BENCHDB", std::string("GRANT USAGE ON SCHEMA TAVOSYS TO ") + role});
    inst.rql({"sql", "BENCHDB", std::string("GRANT SELECT ON TAVOSYS.VEXOMETA TO ") + role});
  }
  char top[] = "/tmp/kmxqbench.XXXXXX";
  if (!::mkdtemp(top)) return 1;
  ::chmod(top, 0755);
  ::setenv("RQLMMTOP", top, 1);
  const std::string dir = kmx::srv::vexoCatalogDirectory("BENCHDB");
  {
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
    for (int n = 0; n < images; ++n)
      cat->AddRecord(keyOf(n).c_str(), *imageOf(n), nullptr, insertRecord, nullptr);
    cat->CloseCatalog();
    std::printf("catalogued %d images in %.1f s\n", images,
                std::chrono::duration<double>(Clock::now() - t0).count());
  }
  if (!inst.owner().empty()) kmx::rql::test::runCommand("/bin/chown", {"-R", inst.owner(), top});
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(top) != 0) _exit(126);
    ::execl(KMXSRV_PATH, KMXSRV_PATH, "BENCHDB", static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 300 && !Connection::exists(IString("BENCHDB")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const std::vector<Query> qs = queries(perKind);
  std::printf("%-10s %-6s %10s %10s\n", "query", "case", "p50 ms", "p95 ms");
  for (int kind = 0; kind < 2; ++kind) {
    std::vector<double> a, b;
    Client client;
    const Query& first = qs[static_cast<size_t>(kind * perKind)];
    const long h = client.prepare(first);
    for (int i = 0; i < perKind; ++i) {
      const Query& q = qs[static_cast<size_t>(kind * perKind + i)];
      const double ms = inProcess(q);
      if (ms >= 0) a.push_back(ms);
      client.setData(h, q);
      const auto t0 = Clock::now();
      const long searched = client.search(h);
      if (searched != 0 && b.empty() && i == 0) std::fprintf(stderr, "search: %ld\n", searched);
      if (searched == 0) b.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const char* name = kind == 0 ? "average" : "histogram";
    std::printf("%-10s %-6s %10.2f %10.2f\n", name, "a", percentile(a, 0.5), percentile(a, 0.95));
    std::printf("%-10s %-6s %10.2f %10.2f   b/a %.2f (%zu of %d searches answered)\n", name, "b",
                percentile(b, 0.5), percentile(b, 0.95),
                percentile(a, 0.5) > 0 ? percentile(b, 0.5) / percentile(a, 0.5) : 0.0, b.size(), perKind);
    // (c) eight clients at once, each with its own object.
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> th;
    const auto t0 = Clock::now();
    for (int t = 0; t < 8; ++t)
      th.emplace_back([&, t] {
        Client c;
        // Fewer queries of the kind than clients: clients share them, never reading past the
        // kind's queries (beyond the last kind's lies no query at all).
        const Query& q = qs[static_cast<size_t>(kind * perKind + t % perKind)];
        const long hh = c.prepare(q);
        c.setData(hh, q);
        while (!stop)
          if (c.search(hh) == 0) ++done;
      });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    for (auto& t : th) t.join();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%-10s %-6s %10.0f searches/s with 8 clients\n", name, "c",
                static_cast<double>(done.load()) / s);
  }
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::string rm = std::string("rm -rf ") + top;
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", top);
  inst.destroy();
  return 0;
}
