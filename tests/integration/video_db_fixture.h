// video_db_fixture.h: a database enabled for video on the throw-away instance: the video enable
// procedures called in-process, and tables with a TAVOSYS.RQLVIDEO column enabled.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proc_vars.h"
#include "rql_fixture.h"
#include "rqlapp.h"

namespace kmx::rql::test {

// The outputs of a CALL of an audio or video enable procedure.
struct MediaProcedureOutputs {
  int sqlcode = 0;
  std::string message;
  int rc = -1;
};

// Calls an entry of an audio or video enable library ("KMXAENBL", "KMXVENBL") through the
// stored-procedure road: its inputs, then the SQLCODE, message and return code outputs.
inline MediaProcedureOutputs mediaProcedureOutputs(const std::string& library, const std::string& entry,
                                                   const std::vector<const char*>& inputs) {
  using kmx::nbase::test::ProcArea;
  std::vector<ProcArea::Var> vars;
  for (const char* in : inputs) vars.push_back(ProcArea::str(128, in));
  vars.push_back(ProcArea::integer());
  vars.push_back(ProcArea::str(1025));
  vars.push_back(ProcArea::integer());
  ProcArea a(vars);
  const size_t n = inputs.size();
  for (size_t i = 0; i < n; ++i) a.da()->sqlvar[i].sqlind[0] = 0;
  for (size_t i = n; i < n + 3; ++i) a.da()->sqlvar[i].sqlind[0] = -1;
  sqlca ca{};
  const std::string name = library + ".DLL!" + entry;
  EXPECT_EQ(rqlaCall("KMXCALL3", name.c_str(), a.da(), &ca), 0)
      << entry << ": " << std::string(ca.sqlerrmc, static_cast<size_t>(ca.sqlerrml));
  return {a.integerAt(n), a.text(n + 1), a.integerAt(n + 2)};
}

// The same, expecting the return code 0 and returning it.
inline int callMediaProcedure(const std::string& library, const std::string& entry,
                              const std::vector<const char*>& inputs) {
  const MediaProcedureOutputs o = mediaProcedureOutputs(library, entry, inputs);
  EXPECT_EQ(o.rc, 0) << entry << ": " << o.sqlcode << " " << o.message;
  return o.rc;
}

// The same for the video enable library.
inline int callVideoProcedure(const std::string& entry, const std::vector<const char*>& inputs) {
  return callMediaProcedure("KMXVENBL", entry, inputs);
}

// Enables database db for video and, for each table "<schema>.<name>" of tables, creates it
// with columns ID INTEGER and VID TAVOSYS.RQLVIDEO and enables it and its column VID.
inline void enableVideoTables(const std::string& db, const std::string& schema,
                              const std::vector<std::string>& tables) {
  sqlca ca;
  ASSERT_EQ(rqlaConnectTo(db.c_str(), nullptr, nullptr, &ca), 0);
  callVideoProcedure("dbvEnableDatabaseSP", {"", db.c_str()});
  for (const std::string& t : tables) {
    const std::string table = schema + "." + t;
    {
      Connection c;
      c.execOk("CREATE TABLE " + table + " (ID INTEGER NOT NULL, VID TAVOSYS.RQLVIDEO)");
    }
    callVideoProcedure("dbvEnableTableSP", {"", table.c_str(), db.c_str(), schema.c_str()});
    callVideoProcedure("dbvEnableColumnSP", {table.c_str(), "VID", db.c_str(), schema.c_str()});
  }
  rqlaConnectReset(&ca);
}

}  // namespace kmx::rql::test
