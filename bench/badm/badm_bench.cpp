// badm_bench.cpp: DBiBrowse (wait flag 1, a stub viewer that exits at once) of an image stored
// inside the database, in a table of <rows> rows of which all but one hold a null image, next to
// the same image in a table of one row, measured side by side in one run. The browse queries
// name the whole user table and fetch one row; with cursors that compute rows as they are
// fetched both cost the same.
// Run by hand: bench/badm_bench [rows] [rounds]   (defaults 100,000 and 5)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kmximage.h"
#include "kmxsrv_process.h"
#include "media_fixture.h"
#include "rql_fixture.h"
#include "rqlapp.h"

namespace {

using Clock = std::chrono::steady_clock;
using kmx::rql::test::ThrowAwayInstance;

// The instance takes KMXPATH when it is made, which may be before main.
const std::string kTop = kmx::rql::test::mediaTop("badmbench");
[[maybe_unused]] const bool kSettingsSet = [] {
  ::setenv("KMXPATH", BADM_KMXPATH, 1);
  ::setenv("RQLMMPATH", (kTop + "/import").c_str(), 1);
  ::setenv("RQLMMTEMP", (kTop + "/temp").c_str(), 1);
  ::setenv("RQLMMSTORE", (kTop + "/store").c_str(), 1);
  return true;
}();

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool run(const std::string& sql) {
  sqlca ca;
  if (rqlaExecImmediate(nullptr, sql.c_str(), &ca) != 0 || rqlaCommit(&ca) != 0) {
    std::fprintf(stderr, "%s: SQLCODE %d\n", sql.c_str(), ca.sqlcode);
    return false;
  }
  return true;
}

std::string handleOf(const std::string& table) {
  sqlca ca;
  std::vector<unsigned char> area(sqldaSize(1, 0));
  auto* da = reinterpret_cast<sqlda*>(area.data());
  sqldaInit(da, 1, 0);
  char h[251] = {};
  int16_t ind = 0;
  da->sqld = 1;
  da->sqlvar[0].sqltype = SQL_TYP_NULLABLE(SQL_TYP_CSTR);
  da->sqlvar[0].sqllen = sizeof h;
  da->sqlvar[0].sqldata = h;
  da->sqlvar[0].sqlind = &ind;
  const std::string sql = "SELECT CAST(PIC AS VARCHAR(250)) FROM " + table + " WHERE PIC IS NOT NULL";
  rqlaExecute(nullptr, sql.c_str(), nullptr, da, &ca);
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::max(1L, std::atol(argv[1])) : 100000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string& top = kTop;
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  inst.create();
  struct Destroy {
    ThrowAwayInstance& i;
    ~Destroy() { i.destroy(); }
  } destroy{inst};
  const std::string db = inst.database();
  kmx::rql::test::placeBuiltLibraries(
      BUILT_LIB_DIR, {"libkmxbudf.so", "libkmxbenbl.so", "libkmxienbl.so", "libkmxaenbl.so", "libkmxbrpc.so",
                      "libkmxtrace.so", "librqlsuba.so", "libkmxbsrv.so", "libkmxbcmn.so", "libkmxclslib.so",
                      "librqlcli.so", "librqlapp.so", "libkmxos.so", "libkmxiudf.so", "libkmxiany.so"});
  inst.placeServerFiles(
      {std::string(BIND_FILE_DIR) + "/kmxibr3.bnd", std::string(BIND_FILE_DIR) + "/kmxicnt3.bnd",
       std::string(BIND_FILE_DIR) + "/kmxbadm3.bnd", std::string(BIND_FILE_DIR) + "/kmxbenb3.bnd"},
      "bin");
  kmx::rql::test::makeSettingsDirectories(top, inst.owner(), {"import", "temp", "store"});
  const std::string image = top + "/import/red.bmp";
  if (std::system(("ppmmake red 64 64 | ppmtobmp -bpp 24 > '" + image + "' 2>/dev/null").c_str()) != 0)
    return 1;
  const std::string stub = top + "/stub";
  std::ofstream(stub) << "#!/bin/sh\nexit 0\n";
  ::chmod(stub.c_str(), 0755);
  kmx::rql::test::KmxsrvProcess server(KMXSRV_PATH, "badmbench");
  server.start({"-t", "-f", db}, db);
  sqlca ca;
  if (rqlaConnectTo(db.c_str(), nullptr, nullptr, &ca) != 0) return 1;
  if (DBiEnableDatabase("") != 0) return 1;
  const std::string import = "TAVOSYS.RQLImage('" + db + "', 'red.bmp', 'ASIS', 1, NULL)";
  for (const char* t : {"SHOP.BIG", "SHOP.ONE"}) {
    if (!run(std::string("CREATE TABLE ") + t + " (ID INTEGER, PIC TAVOSYS.RQLIMAGE)")) return 1;
    if (DBiEnableTable("", t) != 0 || DBiEnableColumn(t, "PIC") != 0) return 1;
    if (!run(std::string("INSERT INTO ") + t + " VALUES (1, " + import + ")")) return 1;
  }
  if (rows > 1 && !run("INSERT INTO SHOP.BIG SELECT generate_series(2, " + std::to_string(rows) + "), NULL"))
    return 1;
  const std::string big = handleOf("SHOP.BIG"), one = handleOf("SHOP.ONE");
  const std::string tmpl = stub + " %s";
  std::vector<double> tBig, tOne;
  for (int r = 0; r <= rounds; ++r) {  // round 0 warms up (binds the package)
    for (int which = 0; which < 2; ++which) {
      const std::string& h = which == 0 ? big : one;
      const auto t0 = Clock::now();
      const int32_t rc = DBiBrowse(tmpl.c_str(), 1, h.c_str(), 1);
      const double s = seconds(t0);
      rqlaCommit(&ca);
      if (rc != 0) {
        std::fprintf(stderr, "DBiBrowse: %d\n", rc);
        return 1;
      }
      if (r > 0) (which == 0 ? tBig : tOne).push_back(s);
    }
  }
  std::sort(tBig.begin(), tBig.end());
  std::sort(tOne.begin(), tOne.end());
  const double mBig = tBig[tBig.size() / 2], mOne = tOne[tOne.size() / 2];
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("DBiBrowse, image inside the database, wait 1, stub viewer (median of %d)\n", rounds);
  std::printf("  table of %ld rows: %.4f s\n  table of 1 row:    %.4f s\n  ratio: %.2f (goal 1.2)\n", rows,
              mBig, mOne, mBig / mOne);
  std::printf("  load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  rqlaConnectReset(&ca);
  kmx::rql::test::removeMediaSetup(top);
  return 0;
}
