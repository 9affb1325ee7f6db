// redist_fixture.h: what the redistribution tests share: the procedure's CALL as the caller
// makes it, the records and counters of a catalog directory read in-process, and a session of
// another account held open beside a run (account_session.h).
#ifndef KMX_TESTS_INTEGRATION_REDIST_FIXTURE_H
#define KMX_TESTS_INTEGRATION_REDIST_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "account_session.h"
#include "catalog_probe.h"
#include "image_db_fixture.h"
#include "kmxvexo.h"
#include "media_fixture.h"
#include "proc_vars.h"
#include "rql_fixture.h"
#include "rqlapp.h"
#include "test_account.h"

namespace kmx::rql::test {

struct Outcome {
  int32_t rc = -99;
  int32_t sqlcode = -99;
  std::string message;
  int callRc = -1;
};

// CALL "KMXRDIST.DLL!_dbRedistributeSP" with the four inputs, as the caller does: outputs
// zero and not sent, so that a run that returns nothing leaves them zero.
inline Outcome redistribute(const std::string& instance, const std::string& db, const std::string& cont = "",
                            const std::string& group = "RQLDEFAULTGROUP") {
  using kmx::nbase::test::ProcArea;
  ProcArea a({ProcArea::str(19, group), ProcArea::str(19, instance), ProcArea::str(9, db),
              ProcArea::str(9, cont), ProcArea::integer(), ProcArea::integer(), ProcArea::str(1125)});
  for (size_t i = 0; i < 4; ++i) a.setInd(i, 0);
  for (size_t i = 4; i < 7; ++i) a.setInd(i, -128);
  a.setInteger(4, 0);
  a.setInteger(5, 0);
  std::memset(a.da()->sqlvar[6].sqldata, 0, 1);
  sqlca ca{};
  Outcome o;
  o.callRc = rqlaCall("KMXCALL3", "KMXRDIST.DLL!_dbRedistributeSP", a.da(), &ca);
  o.rc = a.integerAt(4);
  o.sqlcode = a.integerAt(5);
  o.message = a.text(6);
  if (o.callRc != 0) o.message = std::string(ca.sqlerrmc, static_cast<size_t>(ca.sqlerrml));
  return o;
}

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{rc " << o.rc << ", sqlcode " << o.sqlcode << ", \"" << o.message << "\", call " << o.callRc
            << "}";
}

// The handles of the rows 1 to images of BARS.PICS, in ID order.
inline std::vector<std::string> picHandles(int images) {
  std::vector<std::string> out;
  Connection c;
  for (int id = 1; id <= images; ++id)
    out.push_back(
        c.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.PICS WHERE ID = " + std::to_string(id)));
  return out;
}

// The rows of BARS.PICS whose handle names another node than the one that holds the row.
inline std::string misplacedPics() {
  Connection c;
  return c.scalar(
      "SELECT COUNT(*) FROM BARS.PICS WHERE INTEGER(SUBSTR(CAST(PIC AS VARCHAR(250)), 184, 4)) <> "
      "NODENUMBER(PIC)");
}

// The nodes the default node group spans, as a list such as "0,2".
inline std::string defaultGroupNodes() {
  Connection c;
  std::string nodes;
  for (const std::vector<std::string>& row :
       media::rows(c,
                   "SELECT nodenum FROM sysktx.nodegroup_nodes WHERE ngname = 'RQLDEFAULTGROUP' ORDER BY "
                   "nodenum"))
    nodes += (nodes.empty() ? "" : ",") + row.at(0);
  return nodes;
}

// Makes the default node group span other nodes than nodes, every image's handle naming the
// node of its row again: a test before this one may have left it spanning them (a test does not
// know which tests ran before it in its process: CTest runs a program's tests in parts). When it
// does, the group goes back to node 0 alone (to nodes 0 and 1 when nodes is "0") and a run of the
// redistribution rewrites the handles; a test failure when that fails.
inline void spanOtherNodesThan(const std::string& nodes) {
  if (defaultGroupNodes() != nodes) return;
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  const CommandResult r =
      inst.rql({"nodegroup", "redistribute", "RQLDEFAULTGROUP", "--nodes", nodes == "0" ? "0,1" : "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Outcome o = redistribute(inst.name(), inst.database());
  ASSERT_EQ(o.rc, 0) << o;
  ASSERT_EQ(misplacedPics(), "0");
}

// Spreads the default node group over nodes (a list such as "0,2") with rql nodegroup
// redistribute, which leaves some images' rows on another node than their handles name; a test
// failure when it fails or moves no row.
inline void spreadOver(const std::string& nodes) {
  ASSERT_NO_FATAL_FAILURE(spanOtherNodesThan(nodes));
  const CommandResult r =
      ThrowAwayInstance::shared().rql({"nodegroup", "redistribute", "RQLDEFAULTGROUP", "--nodes", nodes});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(misplacedPics(), "0");
}

// After the database server restarted under a killed run: this process's session made again
// once the server answers, the dead run's status row there, and the request server (whose pooled
// sessions ended with the database server's) started again on db.
inline void reconnectAfterKilledRun(const std::string& db, KmxsrvProcess& server) {
  sqlca ca;
  rqlaConnectReset(&ca);
  ASSERT_TRUE(eventually([&] { return rqlaConnectTo(db.c_str(), nullptr, nullptr, &ca) == 0; }));
  ASSERT_TRUE(eventually([] {
    Connection c;
    return c.scalar("SELECT COUNT(*) FROM TAVOSYS.RSTATUS") == "1";
  }));
  server.stop();
  server.start({"-t", "-f", db}, db);
}

// What a redistribution needs on the instance: the image libraries, the procedure's and the
// step library's in the server's lib, the step programs and rql_all in its bin (the run makes
// its directory <instance dir>/kmx/redist itself when the instance tools did not). Needs the
// build's BUILT_LIB_DIR and the programs' paths.
inline void placeRedistributionFiles(ThrowAwayInstance& inst) {
  placeImageLibraries(BUILT_LIB_DIR);
  placeBuiltLibraries(BUILT_LIB_DIR,
                      {"libkmxrdist.so", "libkmxrdnod.so", "libkmxrql.so", "libkmxvexo.so", "libkmxbrpc.so"});
  ASSERT_NO_THROW(inst.placeServerFiles(
      {KMXMKDBM_PATH, KMXCOLL_PATH, KMXRHNDL_PATH, KMXAHNDL_PATH, RQL_ALL_PATH}, "bin"));
}

}  // namespace kmx::rql::test

#endif
