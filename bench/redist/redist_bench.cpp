// redist_bench.cpp: the redistribution of catalogued images from two nodes to three, timed as
// the CALL of _dbRedistributeSP, next to the same moves done directly by one program on a copy
// of the same starting state (per record an engine find, insert and delete; one UPDATE per
// handle). Both end states are checked and compared: every row's handle names its row's node,
// and every record is under its handle in that node's files and in no other node's.
//
// The throw-away instance: nodes 0 and 1, the default group over both, a database enabled for
// images with the extender data path set (a catalog directory per node), <images> generated
// 40x40 BMPs imported into BARS.PICS and catalogued with average colour and histogram; then
// node 2 joins and the group is redistributed over 0, 1 and 2.
// Run by hand: bench/redist_bench [images]   (default 3000)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "image_db_fixture.h"
#include "kmxrdnod.h"
#include "kmxsrv_process.h"
#include "kmxvexo.h"
#include "kmxvexodir.h"
#include "media_fixture.h"
#include "redist_fixture.h"
#include "redist_int.h"
#include "registry.h"
#include "rql_fixture.h"
#include "rqlapp.h"
#include "vexo_engine.h"

namespace {

using Clock = std::chrono::steady_clock;
using kmx::redist::Statement;
using kmx::rql::test::Connection;
using kmx::rql::test::Engine;
using kmx::rql::test::ThrowAwayInstance;

const std::string kTop = kmx::rql::test::mediaTop("redistbench");
[[maybe_unused]] const bool kSettingsSet = kmx::rql::test::setImageSettings(kTop, REDIST_BENCH_KMXPATH);
const char* const kClasses[] = {"ZvColorFeatureClass", "ZvColorHistogramFeatureClass"};
constexpr long kNodes = 3;

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string nodeName(long node) {
  char name[16];
  std::snprintf(name, sizeof name, "NODE%04ld", node);
  return name;
}

// A 40x40 24-bit BMP: colour a in the first split columns, colour b in the rest.
bool writeBmp(const std::string& path, const unsigned char a[3], const unsigned char b[3], int split) {
  constexpr int w = 40, h = 40, row = w * 3;
  std::string f(54 + row * h, '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  f[0] = 'B';
  f[1] = 'M';
  put32(2, static_cast<uint32_t>(f.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, w);
  put32(22, h);
  f[26] = 1;
  f[28] = 24;
  put32(34, static_cast<uint32_t>(row * h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const unsigned char* c = x < split ? a : b;
      char* p = &f[54 + y * row + x * 3];
      p[0] = static_cast<char>(c[2]);  // blue, green, red
      p[1] = static_cast<char>(c[1]);
      p[2] = static_cast<char>(c[0]);
    }
  std::ofstream out(path, std::ios::binary);
  out.write(f.data(), static_cast<std::streamsize>(f.size()));
  return static_cast<bool>(out) && ::chmod(path.c_str(), 0644) == 0;
}

// One row of a table: its key, handle and node.
struct Row {
  long id = 0;
  std::string handle;
  long node = 0;
};

std::vector<Row> readRows(Connection& c, const std::string& sql) {
  std::vector<Row> out;
  Statement st(c.dbc());
  if (st.prepare(sql) != SQL_SUCCESS || st.execute() != SQL_SUCCESS) return out;
  while (st.fetch() == SQL_SUCCESS) {
    Row r;
    int32_t id = 0, node = 0;
    bool n1 = false, n2 = false, n3 = false;
    st.getLong(1, &id, &n1);
    st.getText(2, &r.handle, &n2);
    st.getLong(3, &node, &n3);
    r.id = id;
    r.node = node;
    out.push_back(std::move(r));
  }
  return out;
}

// Faults of an end state: a row whose handle names another node than the row's, a record
// missing under its handle in that node's files, or present in another node's.
long endStateFaults(const std::vector<Row>& rows, const std::string& dataDir, const std::string& db) {
  long faults = 0;
  for (const Row& r : rows)
    if (kmx::vexoHandleNode(r.handle) != r.node) ++faults;
  for (long n = 0; n < kNodes; ++n) {
    Engine e(dataDir + "/" + nodeName(n) + "/VEXO/" + db);
    for (const Row& r : rows)
      for (const char* cls : kClasses)
        if (e.holds(r.handle, cls) != (kmx::vexoHandleNode(r.handle) == n)) ++faults;
  }
  return faults;
}

// The moves done directly by one program: the rows whose handle names another node than the
// row's, each record found in the old node's file, inserted under the new handle in the new
// node's file and deleted from the old one; one UPDATE per handle; one commit.
bool directMoves(Connection& c, const std::string& dataDir, const std::string& db, long* movedCount) {
  const std::vector<Row> rows = readRows(c, "SELECT ID, PIC, NODE FROM BARS.PICSCOPY");
  std::map<std::pair<long, const char*>, DbFileType*> files;
  auto file = [&](long node, const char* cls) -> DbFileType* {
    auto it = files.find({node, cls});
    if (it != files.end()) return it->second;
    const std::string dir = dataDir + "/" + nodeName(node) + "/VEXO/" + db;
    struct stat st;
    if (::stat((dir + "/FeatIdx.Q1").c_str(), &st) != 0) {
      // A node without the catalog gets it first, as the add step does.
      kmx::srv::makeVexoParentDirectories(dir);
      MakeQCat make;
      make.MkZvCatR(dir.c_str(), "Q1", 1, 1, 0, 0);
    }
    DbFileType* h = nullptr;
    const std::string name = dir + "/" + kmx::redist::featurePrefix(cls) + "Q1";
    if (ZvDbOpen(name.c_str(), O_RDWR | O_CREAT, &h) < 0) {
      std::fprintf(stderr, "%s does not open\n", name.c_str());
      h = nullptr;
    }
    files[{node, cls}] = h;
    return h;
  };
  // One prepared UPDATE, its parameters bound once to buffers refilled for each handle.
  Statement update(c.dbc());
  char handle[251] = {};
  SQLINTEGER handleLength = 0;
  int32_t id = 0;
  bool ok = update.prepare("UPDATE BARS.PICSCOPY SET PIC = ? WHERE ID = ?") == SQL_SUCCESS &&
            SQLBindParameter(update.h(), 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 250, 0, handle,
                             sizeof handle, &handleLength) == SQL_SUCCESS &&
            update.bindLong(2, &id) == SQL_SUCCESS;
  if (!ok || rows.empty()) std::fprintf(stderr, "no rows or no UPDATE\n");
  *movedCount = 0;
  for (const Row& r : rows) {
    const long old = kmx::vexoHandleNode(r.handle);
    if (!ok || old == r.node || old < 0) continue;
    const std::string moved = kmx::redist::withNode(r.handle, r.node);
    for (const char* cls : kClasses) {
      DbFileType* from = file(old, cls);
      DbFileType* to = file(r.node, cls);
      if (!from || !to) return false;
      DbDataType key{const_cast<char*>(r.handle.c_str()), r.handle.size() + 1}, data{nullptr, 0};
      if (ZvDbFind(from, &key, 0, &data) != 0) continue;
      const std::string record(static_cast<const char*>(data.data), data.size);
      DbDataType newKey{const_cast<char*>(moved.c_str()), moved.size() + 1};
      DbDataType bytes{const_cast<char*>(record.data()), record.size()};
      if (ZvDbInsert(to, &newKey, &bytes, 0) < 0 || ZvDbDelete(from, &key, 0) < 0) {
        std::fprintf(stderr, "the record of %s did not move\n", r.handle.c_str());
        return false;
      }
    }
    id = static_cast<int32_t>(r.id);
    handleLength = static_cast<SQLINTEGER>(std::min(moved.size(), sizeof handle - 1));
    std::memcpy(handle, moved.data(), static_cast<size_t>(handleLength));
    ok = update.execute() == SQL_SUCCESS;
    if (!ok)
      std::fprintf(stderr, "UPDATE of row %ld failed: %s\n", r.id,
                   kmx::rql::test::firstError(c.env(), c.dbc(), update.h()).message.c_str());
    ++*movedCount;
  }
  for (auto& [k, h] : files)
    if (h && ZvDbClose(h) != 0) ok = false;
  if (ok && SQLTransact(c.env(), c.dbc(), SQL_COMMIT) != SQL_SUCCESS) {
    std::fprintf(stderr, "COMMIT failed\n");
    ok = false;
  }
  return ok;
}

// Follows redist.log while the CALL runs and adds up the time between its lines per part of a
// batch: save (mkdbm), collect, the handle rewrite (the UPDATEs, between the collect step's
// check and the add step), ahandle, rhandle, and the rest (finding the moved rows, VEXOMAP, the
// commits, the triggers).
class LogClock {
 public:
  explicit LogClock(std::string path) : path_(std::move(path)), thread_([this] { follow(); }) {}
  ~LogClock() { stop(); }
  void stop() {
    if (thread_.joinable()) {
      done_ = true;
      thread_.join();
    }
  }
  const std::map<std::string, double>& parts() const { return parts_; }
  int batches() const { return batches_; }

 private:
  void follow() {
    std::string pending;
    size_t offset = 0;
    auto last = Clock::now();
    std::string part = "other";
    for (;;) {
      const bool finishing = done_;
      if (int fd = ::open(path_.c_str(), O_RDONLY); fd >= 0) {
        struct stat st;
        if (::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) < offset) offset = 0;  // emptied anew
        char buf[65536];
        ssize_t n;
        while ((n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(offset))) > 0) {
          pending.append(buf, static_cast<size_t>(n));
          offset += static_cast<size_t>(n);
        }
        ::close(fd);
      }
      size_t eol;
      while ((eol = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        const auto now = Clock::now();
        parts_[part] += std::chrono::duration<double>(now - last).count();
        last = now;
        if (line.find("call mkdbm after") != std::string::npos) {
          part = "other";
        } else if (line.find("call mkdbm") != std::string::npos) {
          part = "mkdbm save";
          ++batches_;
        } else if (line.find("call collect") != std::string::npos) {
          part = "collect";
        } else if (line.find("call ahandle") != std::string::npos) {
          part = "ahandle";
        } else if (line.find("call rhandle") != std::string::npos) {
          part = "rhandle";
        } else if (line.find("displays all successful") != std::string::npos) {
          part = part == "collect" ? "UPDATEs" : "other";
        }
      }
      if (finishing) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::string path_;
  std::atomic<bool> done_{false};
  std::map<std::string, double> parts_;
  int batches_ = 0;
  std::thread thread_;
};

bool run(Connection& c, const std::string& sql) {
  if (c.exec(sql) == SQL_SUCCESS) return true;
  std::fprintf(stderr, "%s: %s\n", sql.c_str(), c.lastError().message.c_str());
  return false;
}

int bench(int images) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  const std::string db = inst.database();
  kmx::rql::test::placeRedistributionFiles(inst);
  kmx::rql::test::makeSettingsDirectories(kTop, inst.owner(), {"import", "store", "temp", "mmtop", "data"});
  if (kmx::os::regSetValue(nullptr, "SOFTWARE\\KTX\\RQL Extenders\\PROFILES\\" + inst.name(), "RQLMMDATAPATH",
                           kTop + "/data") != kmx::os::RegResult::ok)
    return 1;
  auto t0 = Clock::now();
  for (int i = 1; i <= images; ++i) {
    const unsigned char a[3] = {static_cast<unsigned char>(i * 37), static_cast<unsigned char>(i * 91),
                                static_cast<unsigned char>(i * 53)};
    const unsigned char b[3] = {static_cast<unsigned char>(255 - i * 13), static_cast<unsigned char>(i * 7),
                                static_cast<unsigned char>(i)};
    if (!writeBmp(kTop + "/import/bar" + std::to_string(i) + ".bmp", a, b, i % 41)) return 1;
  }
  // Nodes 0 and 1 hold the rows when the images are imported.
  if (inst.rql({"node", "add", "1"}).status != 0) return 1;
  if (inst.rql({"nodegroup", "redistribute", "RQLDEFAULTGROUP", "--nodes", "0,1"}).status != 0) return 1;
  kmx::rql::test::KmxsrvProcess server(KMXSRV_PATH, "redistbench");
  server.start({"-t", "-f", db}, db);
  kmx::rql::test::enableImageTables(db, {"PICS"});
  {
    Connection c;
    for (int id = 1; id <= images; ++id)
      if (!run(c, "INSERT INTO BARS.PICS VALUES (" + std::to_string(id) + ", TAVOSYS.RQLImage('" + db +
                      "', 'bar" + std::to_string(id) + ".bmp', 'ASIS', 1, NULL))"))
        return 1;
  }
  std::printf("%d images imported in %.1f s\n", images, seconds(t0));
  t0 = Clock::now();
  kmx::rql::test::makeColumnCatalog(db, "BARS.PICS", "PIC", {"averagecolor", "histogram"});
  const bool catalogued = kmx::rql::test::eventually([&] {
    uint32_t n = 0;
    for (long node = 0; node < 2; ++node)
      n += Engine(kTop + "/data/" + nodeName(node) + "/VEXO/" + db).counted(kClasses[1]);
    return n == static_cast<uint32_t>(images);
  });
  if (!catalogued) {
    std::fprintf(stderr, "the images were not catalogued\n");
    return 1;
  }
  std::printf("catalogued in %.1f s\n", seconds(t0));

  // Node 2 joins; the rows spread over 0, 1 and 2.
  if (inst.rql({"node", "add", "2"}).status != 0) return 1;
  if (inst.rql({"nodegroup", "redistribute", "RQLDEFAULTGROUP", "--nodes", "0,1,2"}).status != 0) return 1;
  // The copy of the starting state for the direct program: the rows with their nodes, and
  // every node's catalog directory.
  {
    Connection c;
    if (!run(
            c,
            "CREATE TABLE BARS.PICSCOPY (ID INTEGER NOT NULL PRIMARY KEY, PIC VARCHAR(250), NODE INTEGER)") ||
        !run(c,
             "INSERT INTO BARS.PICSCOPY SELECT P.ID, CAST(P.PIC AS VARCHAR(250)), NODENUMBER(P.PIC) FROM "
             "BARS.PICS P"))
      return 1;
  }
  const std::string copyDir = kTop + "/copy";
  ::mkdir(copyDir.c_str(), 0700);
  for (long n = 0; n < kNodes; ++n) {
    const std::string from = kTop + "/data/" + nodeName(n);
    struct stat st;
    if (::stat(from.c_str(), &st) == 0) kmx::rql::test::runCommand("/bin/cp", {"-a", from, copyDir + "/"});
  }
  const std::string misplaced = kmx::rql::test::misplacedPics();
  std::printf("rows whose handle names another node: %s of %d\n", misplaced.c_str(), images);

  // The redistribution: the CALL, its log followed for the parts of each batch.
  sqlca ca;
  if (rqlaConnectTo(db.c_str(), nullptr, nullptr, &ca) != 0) return 1;
  LogClock clock(inst.instanceDir() + "/kmx/redist/redist.log");
  t0 = Clock::now();
  const kmx::rql::test::Outcome o = kmx::rql::test::redistribute(inst.name(), db);
  const double tCall = seconds(t0);
  clock.stop();
  rqlaConnectReset(&ca);
  if (o.callRc != 0 || o.rc != 0) {
    std::fprintf(stderr, "CALL failed: rc %d, sqlcode %d, %s\n", o.rc, o.sqlcode, o.message.c_str());
    return 1;
  }

  // The same moves done directly on the copy.
  long moved = 0;
  double tDirect = 0;
  {
    Connection c;
    SQLSetConnectOption(c.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
    t0 = Clock::now();
    const bool ok = directMoves(c, copyDir, db, &moved);
    tDirect = seconds(t0);
    if (!ok) {
      std::fprintf(stderr, "the direct moves failed\n");
      return 1;
    }
  }

  // Both end states: each right, and the same.
  Connection c;
  const std::vector<Row> after = readRows(
      c, "SELECT P.ID, CAST(P.PIC AS VARCHAR(250)), NODENUMBER(P.PIC) FROM BARS.PICS P ORDER BY P.ID");
  const std::vector<Row> direct = readRows(c, "SELECT ID, PIC, NODE FROM BARS.PICSCOPY ORDER BY ID");
  const long faultsCall = endStateFaults(after, kTop + "/data", db);
  const long faultsDirect = endStateFaults(direct, copyDir, db);
  long differ = after.size() == direct.size() ? 0 : 1;
  for (size_t i = 0; i < after.size() && i < direct.size(); ++i)
    if (after[i].id != direct[i].id || after[i].handle != direct[i].handle) ++differ;

  double load[3] = {};
  getloadavg(load, 3);
  std::printf("\nredistribution of %d catalogued images from nodes 0,1 to 0,1,2 (%ld moved)\n", images,
              moved);
  std::printf("  CALL _dbRedistributeSP: %.2f s (%d batches)\n", tCall, clock.batches());
  for (const auto& [part, s] : clock.parts()) std::printf("    %-11s %7.2f s\n", part.c_str(), s);
  std::printf("  direct program:         %.2f s\n", tDirect);
  std::printf("  ratio CALL / direct:    %.2f (goal 20)\n", tCall / tDirect);
  std::printf("  end states: CALL %ld faults, direct %ld faults, %ld rows differ: %s\n", faultsCall,
              faultsDirect, differ,
              faultsCall == 0 && faultsDirect == 0 && differ == 0 ? "agree" : "DISAGREE");
  std::printf("  load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return faultsCall == 0 && faultsDirect == 0 && differ == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int images = argc > 1 ? std::atoi(argv[1]) : 3000;
  if (images < 1) {
    std::fprintf(stderr, "usage: redist_bench [images]\n");
    return 2;
  }
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  inst.create();
  int rc = 1;
  { rc = bench(images); }
  kmx::os::regDeleteValue(nullptr, "SOFTWARE\\KTX\\RQL Extenders\\PROFILES\\" + inst.name(), "RQLMMDATAPATH");
  inst.destroy();
  kmx::rql::test::removeMediaSetup(kTop);
  return rc;
}
