// srvcatalog_bench.cpp: cataloguing N images through kmxsrv's column request next to the
// engine in-process on the same image files (ratio), and the time from an insert's commit to
// its image in the catalog by the monitor. Ends with status 1 when a step fails or an image is
// not catalogued. Run by hand: bench/srvcatalog_bench [images].
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "catalog_batch.h"
#include "connection.h"
#include "endpoint.h"
#include "kmxsrv_start.h"
#include "kmxvexo.h"
#include "packet.h"
#include "proc_vars.h"
#include "rql_instance.h"
#include "rqlapp.h"
#include "rqlcli.h"

namespace {

using Clock = std::chrono::steady_clock;
using kmx::rql::test::ThrowAwayInstance;

std::string gTop;

// Elapsed seconds on the steady clock, so a change of the wall clock during a case does not alter
// a timing.
double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A step of the set-up or of a case failed: the run ends there, its instance and request server
// with it, with status 1.
struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A non-zero status from std::system, including a shell that could not start, throws Failed and
// ends the whole run.
void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw Failed("failed: " + cmd);
}

// One statement through the call-level interface; the first column of the first row.
std::string sql(const std::string& db, const std::string& text) {
  // A fresh environment, connection and statement for each call. The first column of the first row
  // comes back as text of at most 511 characters; a statement that yields no row gives an empty
  // string.
  SQLHENV env;
  SQLHDBC dbc;
  SQLHSTMT st;
  SQLAllocEnv(&env);
  SQLAllocConnect(env, &dbc);
  std::string name = db, t = text, out;
  SQLConnect(dbc, reinterpret_cast<SQLCHAR*>(name.data()), SQL_NTS, nullptr, 0, nullptr, 0);
  SQLAllocStmt(dbc, &st);
  const SQLRETURN r = SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(t.data()), SQL_NTS);
  // SQL_NO_DATA_FOUND counts as success, so a statement that touches no row does not fail the run.
  const bool ok = r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO || r == SQL_NO_DATA_FOUND;
  if (!ok) {
    SQLCHAR state[6] = {0}, msg[1025] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    SQLError(env, dbc, st, state, &native, msg, sizeof msg, &len);
    out = "failed: " + text.substr(0, 300) + ": " + reinterpret_cast<char*>(msg);
  } else if (SQLFetch(st) == SQL_SUCCESS) {
    char buf[512] = {0};
    SQLINTEGER len = 0;
    SQLGetData(st, 1, SQL_C_CHAR, buf, sizeof buf, &len);
    out = buf;
  }
  // The commit and the freeing of every handle happen on failure too, before the throw below, so
  // no handle outlives a failed statement.
  SQLTransact(env, dbc, SQL_COMMIT);
  SQLFreeStmt(st, SQL_DROP);
  SQLDisconnect(dbc);
  SQLFreeConnect(dbc);
  SQLFreeEnv(env);
  if (!ok) throw Failed(out);
  return out;
}

// Calls the procedure entry of KMXIENBL.DLL. Each input is a 128-byte string with indicator 0;
// they are followed by two integers and a 1025-byte text with indicator -1. The first integer
// after the inputs is the procedure's return code and the text is its message. With two inputs,
// the return code is read at position 2 and the message at position 4.
void callImage(const std::string& entry, const std::vector<const char*>& inputs) {
  using kmx::nbase::test::ProcArea;
  std::vector<ProcArea::Var> vars;
  for (const char* in : inputs) vars.push_back(ProcArea::str(128, in));
  vars.push_back(ProcArea::integer());
  vars.push_back(ProcArea::integer());
  vars.push_back(ProcArea::str(1025));
  ProcArea a(vars);
  const size_t n = inputs.size();
  for (size_t i = 0; i < n; ++i) a.da()->sqlvar[i].sqlind[0] = 0;
  for (size_t i = n; i < n + 3; ++i) a.da()->sqlvar[i].sqlind[0] = -1;
  sqlca ca{};
  const std::string name = "KMXIENBL.DLL!" + entry;
  if (rqlaCall("KMXCALL3", name.c_str(), a.da(), &ca) != 0 || a.integerAt(n) != 0)
    throw Failed(entry + " failed: " + a.text(n + 2) +
                 std::string(ca.sqlerrmc, static_cast<size_t>(ca.sqlerrml)));
}

// Connects to the pipe named by the database, sends CONNECT with 1 and discards its reply, then
// sends code with each field as a string. The number is added only when it is not negative. The
// result is the first 32-bit value of the reply, or -99 when the connection or the reply is
// missing.
long request(const std::string& pipe, long code, const std::vector<std::string>& fields, long number = -1) {
  CommClient c(::Connection::newClient(IString(pipe.c_str())));
  if (c.connect() != 0) return -99;
  CommPacket* p = new CommPacket(CONNECT, 4096);
  p->add(1L);
  c.send(p);
  delete c.receive();
  p = new CommPacket(code, 4096);
  for (const std::string& f : fields) p->add(IString(f));
  if (number >= 0) p->add(number);
  c.send(p);
  CommPacket* r = c.receive();
  const long rc = r ? r->next32() : -99;
  delete r;
  return rc;
}

// The cases on the instance's database db, kmxsrv started as *server: throws Failed when a step
// fails or a case gives a wrong answer.
void catalogBench(const std::string& db, int images, pid_t* server) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  // The directories get the owner's primary group, which is also exported as KMXPIPEGROUP. When
  // the owner is empty or unknown, the caller's group is used instead.
  gid_t gid = ::getgid();
  if (!inst.owner().empty())
    if (struct passwd* pw = ::getpwnam(inst.owner().c_str())) {
      gid = pw->pw_gid;
      if (struct group* gr = ::getgrgid(gid)) ::setenv("KMXPIPEGROUP", gr->gr_name, 1);
    }
  ::mkdir(gTop.c_str(), 0755);
  // Mode 02770 sets the set-group-id bit, so files made in these directories later keep the group
  // chosen above.
  for (const char* d : {"import", "store", "temp", "mmtop", "srv"}) {
    const std::string p = gTop + "/" + d;
    ::mkdir(p.c_str(), 0770);
    if (::chown(p.c_str(), static_cast<uid_t>(-1), gid) != 0) std::perror("chown");
    ::chmod(p.c_str(), 02770);
  }
  std::vector<std::string> libs;
  for (const char* l : {"libkmxbudf.so", "libkmxbenbl.so", "libkmxienbl.so", "libkmxiudf.so", "libkmxiany.so",
                        "libkmxtrace.so", "librqlsuba.so", "libkmxbsrv.so", "libkmxbcmn.so",
                        "libkmxclslib.so", "librqlcli.so", "librqlapp.so", "libkmxos.so"})
    libs.push_back(std::string(BUILT_LIB_DIR) + "/" + l);
  inst.placeServerFiles(libs);
  // Generated bar images, each a little different.
  for (int i = 0; i < 40; ++i)
    run("bash -c 'pnmcat -lr <(ppmmake rgb:ff/" + std::to_string(10 + i) + "/00 " + std::to_string(i + 1) +
        " 40) <(ppmmake blue " + std::to_string(40 - i) + " 40) | ppmtobmp -bpp 24 > " + gTop + "/import/b" +
        std::to_string(i) + ".bmp' 2>/dev/null && chmod 0644 " + gTop + "/import/b" + std::to_string(i) +
        ".bmp");

  *server = kmx::rql::test::startKmxsrv(KMXSRV_PATH, db, gTop + "/srv");
  // *server is set before the check, and main kills it only when it is positive, so -1 is never
  // signalled.
  if (*server < 0) throw Failed("kmxsrv did not start");
  sqlca ca;
  // The rqlaCall calls below need this connection; it is reset once the column is enabled.
  if (rqlaConnectTo(db.c_str(), nullptr, nullptr, &ca) != 0)
    throw Failed("could not connect: " + std::string(ca.sqlerrmc, static_cast<size_t>(ca.sqlerrml)));
  // The order matters: enable the database, create the table, enable the table, enable the column.
  // Each step relies on the one before it.
  callImage("dbiEnableDatabaseSP", {db.c_str(), ""});
  sql(db, "CREATE TABLE BENCH.PICS (ID INTEGER NOT NULL, PIC TAVOSYS.RQLIMAGE)");
  callImage("dbiEnableTableSP", {db.c_str(), "BENCH", "", "BENCH.PICS"});
  callImage("dbiEnableColumnSP", {db.c_str(), "BENCH", "BENCH.PICS", "PIC"});
  rqlaConnectReset(&ca);
  // One statement imports them all (row id holds "b<id mod 40>.bmp").
  sql(db,
      "INSERT INTO BENCH.PICS SELECT g, TAVOSYS.RQLImage('" + db +
          "', 'b' || CAST(MOD(g, 40) AS VARCHAR(3)) || '.bmp', 'ASIS', 1, NULL) FROM generate_series(0, " +
          std::to_string(images - 1) + ") AS g");
  // Any non-zero reply, including -99 for no connection, aborts before anything is timed.
  if (request(db, ZVCREATECATALOG, {"BENCH.PICS", "PIC"}, 0) != 0 ||
      request(db, ZVADDFEATURE, {"BENCH.PICS", "PIC", "averagecolor"}) != 0 ||
      request(db, ZVADDFEATURE, {"BENCH.PICS", "PIC", "histogram"}) != 0)
    throw Failed("the catalog could not be made");
  auto t0 = Clock::now();
  // Only the column request is timed; its reply is checked only after the results are printed.
  const long rc = request(db, ZVCATALOGCOLUMN, {"BENCH.PICS", "PIC"});
  const double server_s = seconds(t0);

  // The engine in-process: the same files, the same features, a catalog of its own.
  std::vector<std::string> keys;
  // Each row's PIC value cast to text becomes the key of the in-process records, so both sides
  // catalogue under the same keys.
  for (int id = 0; id < images; ++id)
    keys.push_back(
        sql(db, "SELECT CAST(PIC AS VARCHAR(250)) FROM BENCH.PICS WHERE ID = " + std::to_string(id)));
  const std::string dir = gTop + "/engine";
  ZvConnectClass* conn = ZvGetConnection("w", dir.c_str(), "ZvDbmConnectClass");
  ZvCatalogClass* cat = conn->CreateCatalogClass();
  cat->CreateCatalog("E1");
  cat->AddFeatureClass("ZvColorFeatureClass");
  cat->AddFeatureClass("ZvColorHistogramFeatureClass");
  t0 = Clock::now();
  int failed = 0;
  // Row id uses file b<id mod 40>.bmp, the same file the INSERT gave it. For example, row 41 uses
  // b1.bmp.
  for (int id = 0; id < images; ++id) {
    ZvGenericImageDataClass image;
    const std::string file = gTop + "/import/b" + std::to_string(id % 40) + ".bmp";
    if (image.ReadImageDataFromFile(file.c_str(), nullptr, 0) != 0 ||
        cat->AddRecord(keys[static_cast<size_t>(id)].c_str(), image, nullptr, insertRecord, nullptr) != 0)
      ++failed;
  }
  const double engine_s = seconds(t0);
  // The same in batches of 16 images, as the column request writes them.
  cat->CreateCatalog("E2");
  cat->AddFeatureClass("ZvColorFeatureClass");
  cat->AddFeatureClass("ZvColorHistogramFeatureClass");
  t0 = Clock::now();
  int batchFailed = 0;
  // Groups of 16. For 1000 images that gives 63 batches, the last holding 8. A failed Begin or
  // Finish counts as a failure too.
  for (int from = 0; from < images; from += 16) {
    ZvCatalogBatchClass batch(*cat);
    batchFailed += batch.Begin() != 0;
    for (int id = from; id < std::min(images, from + 16); ++id) {
      ZvGenericImageDataClass image;
      const std::string file = gTop + "/import/b" + std::to_string(id % 40) + ".bmp";
      if (image.ReadImageDataFromFile(file.c_str(), nullptr, 0) != 0 ||
          batch.Add(keys[static_cast<size_t>(id)].c_str(), image) != 0)
        ++batchFailed;
    }
    batchFailed += batch.Finish() != 0;
  }
  const double batch_s = seconds(t0);
  double load[3] = {-1, -1, -1};
  // When fewer than three averages come back, all three print as -1.
  if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1;
  std::printf("%-16s %8s %10s %12s %8s\n", "", "images", "seconds", "ms per image", "ratio");
  // The ratio column divides by engine_s, so AddRecord is the 1.00 baseline. A non-positive
  // engine_s prints a ratio of 0.
  std::printf("%-16s %8d %10.3f %12.2f %8s   (failed %ld)\n", "engine AddRecord", images, engine_s,
              1000 * engine_s / images, "1.00", static_cast<long>(failed));
  std::printf("%-16s %8d %10.3f %12.2f %8.2f   (failed %ld)\n", "engine batches", images, batch_s,
              1000 * batch_s / images, engine_s > 0 ? batch_s / engine_s : 0.0,
              static_cast<long>(batchFailed));
  std::printf("%-16s %8d %10.3f %12.2f %8.2f   (reply %ld)\n", "kmxsrv column", images, server_s,
              1000 * server_s / images, engine_s > 0 ? server_s / engine_s : 0.0, rc);
  std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  // The in-process catalog and connection are released before the check below can throw.
  delete cat;
  ZvDestroyConnection(conn);
  if (rc != 0 || failed > 0 || batchFailed > 0) throw Failed("an image was not catalogued");

  // Insert to catalogued, by the monitor.
  request(db, ZVSETCOLATTRS, {"BENCH.PICS", "PIC"}, 1);
  // The catalog name as stored in the metadata, trimmed so it can be used as a name when opening
  // the catalog.
  const std::string catalogName = sql(db, "SELECT TRIM(ZVCATNAME) FROM TAVOSYS.VEXOMETA");
  // The catalogs the monitor writes, under RQLMMTOP/vexo/<database>.
  const std::string catalogs = gTop + "/mmtop/vexo/" + db;
  double total = 0, longest = 0;
  const int inserts = 10;
  for (int i = 0; i < inserts; ++i) {
    // These ids follow the bulk rows (1000..1009 by default), so they never collide with them.
    const int id = images + i;
    sql(db, "INSERT INTO BENCH.PICS VALUES (" + std::to_string(id) + ", TAVOSYS.RQLImage('" + db + "', 'b" +
                std::to_string(id % 40) + ".bmp', 'ASIS', 1, NULL))");
    // sql commits before it returns, so the clock starts at the commit. The key lookup after it
    // falls inside the measured time.
    const auto committed = Clock::now();
    const std::string key =
        sql(db, "SELECT CAST(PIC AS VARCHAR(250)) FROM BENCH.PICS WHERE ID = " + std::to_string(id));
    // Each poll opens a new read connection and catalog, so a catalog written since the last poll
    // is seen. The image counts as catalogued once its colour feature can be read by key. Polling
    // every 20 ms limits the resolution to about that; the wait gives up after 120 s.
    for (;;) {
      ZvConnectClass* c = ZvGetConnection("r", catalogs.c_str(), "ZvDbmConnectClass");
      ZvCatalogClass* k = c ? c->CreateCatalogClass() : nullptr;
      ZvDatumClass rec;
      const bool held = k && k->OpenCatalog(catalogName.c_str()) == 0 &&
                        k->GetRecord(key.c_str(), "ZvColorFeatureClass", rec) == 0;
      delete k;
      if (c) ZvDestroyConnection(c);
      if (held) break;
      if (seconds(committed) > 120) throw Failed("the monitor did not catalogue image " + std::to_string(id));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double s = seconds(committed);
    total += s;
    longest = std::max(longest, s);
  }
  std::printf(
      "insert to catalogued by the monitor (RQLMMCATALOGDELAY 1): mean %.3f s, longest %.3f s over %d\n",
      total / inserts, longest, inserts);
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric or non-positive argument becomes 1 image; the default is 1000.
  const int images = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  // The process id keeps concurrent runs in separate trees; the tree is removed at the end.
  gTop = "/tmp/vexobench." + std::to_string(::getpid());
  ::setenv("KMXPATH", BENCH_KMXPATH, 1);
  ::setenv("RQLMMPATH", (gTop + "/import").c_str(), 1);
  ::setenv("RQLMMSTORE", (gTop + "/store").c_str(), 1);
  ::setenv("RQLMMTEMP", (gTop + "/temp").c_str(), 1);
  ::setenv("RQLMMTOP", (gTop + "/mmtop").c_str(), 1);
  ::setenv("RQLMMCATALOGDELAY", "1", 1);
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  int status = 0;
  pid_t server = -1;
  // Any std::exception, Failed included, prints its text and makes the exit status 1.
  try {
    inst.create();
    catalogBench(inst.database(), images, &server);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  // The request server is terminated and reaped before the instance it serves is destroyed.
  if (server > 0) {
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
  }
  inst.destroy();
  // Removes the images, store, catalogs and engine directory made under gTop.
  kmx::rql::test::runCommand("/bin/rm", {"-rf", gTop});
  return status;
}
