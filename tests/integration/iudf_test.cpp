// iudf_test.cpp: the image import UDFs of kmxiudf inside the database server, with kmxsrv
// serving the database, on a throw-away instance: the image enable procedures define the
// functions and enable a column, TAVOSYS.RQLImage imports files made by netpbm, and the
// attribute rows are checked against the files; then the errors of bad input.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kmxsrv_process.h"
#include "media_fixture.h"
#include "proc_vars.h"
#include "rql_fixture.h"
#include "rqlapp.h"

namespace kmx::rql::test {
namespace {

using kmx::nbase::test::ProcArea;

// The database server takes KMXPATH and the file-name settings from this process when the test
// environment starts the instance; the directories are made once the instance's owner is known.
const std::string kTop = mediaTop("iudftop");
[[maybe_unused]] const bool kSettingsSet = [] {
  ::setenv("KMXPATH", IUDF_KMXPATH, 1);
  ::setenv("RQLMMPATH", (kTop + "/import").c_str(), 1);
  ::setenv("RQLMMSTORE", (kTop + "/store").c_str(), 1);
  ::setenv("RQLMMTEMP", (kTop + "/temp").c_str(), 1);
  return true;
}();

// The first column of the first row, "<no row>", "<null>" or "<error SQLSTATE message>".
std::string value(Connection& c, const std::string& sql) {
  SQLHSTMT s = c.stmt();
  std::string t = sql;
  std::string out = "<no row>";
  SQLRETURN rc = SQLExecDirect(s, reinterpret_cast<SQLCHAR*>(t.data()), SQL_NTS);
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
    rc = SQLFetch(s);
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
      char buf[8192] = {0};
      SQLINTEGER len = 0;
      SQLGetData(s, 1, SQL_C_CHAR, buf, sizeof buf, &len);
      out = len == SQL_NULL_DATA ? "<null>" : buf;
    } else if (rc == SQL_ERROR) {
      CliError e = firstError(0, 0, s);
      out = "<error " + e.state + " " + e.message + ">";
    }
  } else {
    CliError e = firstError(0, 0, s);
    out = "<error " + e.state + " " + e.message + ">";
  }
  SQLFreeStmt(s, SQL_DROP);
  return out;
}

// The SQLSTATE of a statement that is expected to fail ("" when it succeeds).
std::string failure(Connection& c, const std::string& sql) {
  std::string v = value(c, sql);
  return v.rfind("<error ", 0) == 0 ? v.substr(7, 5) : std::string();
}

int callImage(const std::string& entry, const std::vector<const char*>& inputs) {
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
  EXPECT_EQ(rqlaCall("KMXCALL3", name.c_str(), a.da(), &ca), 0)
      << entry << ": " << std::string(ca.sqlerrmc, static_cast<size_t>(ca.sqlerrml));
  EXPECT_EQ(a.integerAt(n), 0) << entry << ": " << a.text(n + 2);
  return a.integerAt(n);
}

class ImageUdf : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    db_ = inst.database();
    linkLibraries();
    makeDirectories(inst.owner());
    setPipeGroup(inst.owner());
    server_ = new KmxsrvProcess(KMXSRV_PATH, "iudftest");
    server_->start({"-t", "-f", db_}, db_);
    sqlca ca;
    ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0);
    callImage("dbiEnableDatabaseSP", {db_.c_str(), ""});
    {
      Connection c;
      c.execOk("CREATE TABLE DEMO.PICTURES (ID INTEGER NOT NULL, TITLE VARCHAR(40), PIC TAVOSYS.RQLIMAGE)");
    }
    callImage("dbiEnableTableSP", {db_.c_str(), "DEMO", "", "DEMO.PICTURES"});
    callImage("dbiEnableColumnSP", {db_.c_str(), "DEMO", "DEMO.PICTURES", "PIC"});
    rqlaConnectReset(&ca);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    removeMediaSetup(top_);
  }

  // The server's $KMXPATH/lib holds copies of the built libraries the UDFs and procedures load.
  static void linkLibraries() {
    placeBuiltLibraries(
        BUILT_LIB_DIR, {"libkmxbudf.so", "libkmxbenbl.so", "libkmxienbl.so", "libkmxiudf.so", "libkmxiany.so",
                        "libkmxtrace.so", "librqlsuba.so", "libkmxbsrv.so", "libkmxbcmn.so",
                        "libkmxclslib.so", "librqlcli.so", "librqlapp.so", "libkmxos.so"});
  }

  static void makeDirectories(const std::string& owner) {
    top_ = kTop;
    makeSettingsDirectories(top_, owner, {"import", "store", "temp"});
    for (const char* name : {"gradient.ppm", "my picture.ppm", "o'brien.ppm"}) {
      const std::string p = top_ + "/import/" + name;
      const std::string cmd = "ppmmake rgb:40/80/c0 640 480 > \"" + p + "\"";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      ::chmod(p.c_str(), 0644);
    }
  }

  static std::string attrTable(Connection& c) {
    return value(c, "SELECT ATTRMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = 'PICTURES'");
  }

  // The attribute row of the picture id as "width,height,bpp,format,conversion".
  static std::string attributes(Connection& c, int id) {
    return value(
        c,
        "SELECT COALESCE(CAST(A.WIDTH AS VARCHAR(10)), 'null') || ',' || "
        "COALESCE(CAST(A.HEIGHT AS VARCHAR(10)), 'null') || ',' || "
        "COALESCE(CAST(A.BPP AS VARCHAR(10)), 'null') || ',' || A.FORMAT || ',' || A.CONVERSION FROM " +
            attrTable(c) + " A, DEMO.PICTURES P WHERE SUBSTR(CAST(P.PIC AS VARCHAR(250)), 1, 33) = " +
            "A.IDENTITY AND P.ID = " + std::to_string(id));
  }

  static int tempFiles() {
    const std::string cmd = "test -z \"$(ls -A '" + top_ + "/temp')\"";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
  }

  static std::string top_, db_;
  static KmxsrvProcess* server_;
};

std::string ImageUdf::top_;
std::string ImageUdf::db_;
KmxsrvProcess* ImageUdf::server_ = nullptr;

TEST_F(ImageUdf, FileImportsDescribeTheImage) {
  Connection c;
  c.execOk("DELETE FROM DEMO.PICTURES");
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (1, 'inside', TAVOSYS.RQLImage('" + db_ +
           "', 'gradient.ppm', 'ASIS', 1, 'imported'))");
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (2, 'outside', TAVOSYS.RQLImage('" + db_ +
           "', 'my picture.ppm', 'ASIS', 0, NULL))");
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (3, 'quote', TAVOSYS.RQLImage('" + db_ +
           "', 'o''brien.ppm', NULL, 1, 'it''s'))");
  for (int id : {1, 2, 3}) EXPECT_EQ(attributes(c, id), "640,480,256,PPM,:DONE") << id;
  // The thumbnail is a GIF.
  EXPECT_EQ(
      value(c, "SELECT SUBSTR(CAST(A.THUMBNAIL AS VARCHAR(8000)), 1, 10) FROM " + attrTable(c) +
                   " A, DEMO.PICTURES P WHERE SUBSTR(CAST(P.PIC AS VARCHAR(250)), 1, 33) = A.IDENTITY AND "
                   "P.ID = 1"),
      "\\x47494638");

  // By locator: described from the content; a last segment 0 stores the pending description.
  c.execOk("INSERT INTO DEMO.PICTURES SELECT 5, 'by locator', TAVOSYS.RQLImage('" + db_ +
           "', TAVOSYS.Content(PIC), 'ASIS', '', 'via locator') FROM DEMO.PICTURES WHERE ID = 1");
  EXPECT_EQ(attributes(c, 5), "640,480,256,PPM,:DONE");
  c.execOk("INSERT INTO DEMO.PICTURES SELECT 6, 'pending', TAVOSYS.RQLImage('" + db_ +
           "', TAVOSYS.Content(PIC), 'ppm', 0, '', NULL) FROM DEMO.PICTURES WHERE ID = 1");
  EXPECT_EQ(attributes(c, 6), "0,0,0,:PENDING,PPM");
  // Attributes the user supplies.
  c.execOk(
      "INSERT INTO DEMO.PICTURES VALUES (7, 'user', TAVOSYS.RQLImage('" + db_ +
      "', 'gradient.ppm', 1, 'user attributes', X'00000280000001E0000001004A5047000000000000000000', NULL))");
  EXPECT_EQ(attributes(c, 7), "640,480,256,JPG,:USER");
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.RQLIMAGEATTRIMPORT"), "0");
  EXPECT_EQ(tempFiles(), 0);

  // The attribute functions read the same row.
  EXPECT_EQ(value(c,
                  "SELECT CAST(TAVOSYS.Width(PIC) AS VARCHAR(10)) || ',' || CAST(TAVOSYS.Height(PIC) AS "
                  "VARCHAR(10)) || ',' || CAST(TAVOSYS.NumColors(PIC) AS VARCHAR(10)) || ',' || "
                  "TAVOSYS.Format(PIC) FROM DEMO.PICTURES WHERE ID = 1"),
            "640,480,256,PPM");
  EXPECT_EQ(value(c,
                  "SELECT SUBSTR(CAST(TAVOSYS.Thumbnail(PIC) AS VARCHAR(8000)), 1, 10) FROM DEMO.PICTURES "
                  "WHERE ID = 1"),
            "\\x47494638");
  EXPECT_EQ(value(c, "SELECT CAST(SUM(TAVOSYS.Width(PIC)) AS VARCHAR(10)) FROM DEMO.PICTURES WHERE ID < 6"),
            "2560");
}

TEST_F(ImageUdf, BadInputFailsWithItsState) {
  Connection c;
  struct Case {
    std::string call;
    const char* state;
  };
  std::string lower = db_;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {"TAVOSYS.RQLImage('" + lower + "', 'gradient.ppm', 'ASIS', 1, NULL)", "38600"},
      {"TAVOSYS.RQLImage(CAST(NULL AS VARCHAR(18)), 'gradient.ppm', 'ASIS', 1, NULL)", "38600"},
      {"TAVOSYS.RQLImage('" + db_ + "', 'missing.ppm', 'ASIS', 1, NULL)", "38686"},
      {"TAVOSYS.RQLImage('" + db_ + "', '../x.ppm', 'ASIS', 1, NULL)", "38686"},
      {"TAVOSYS.RQLImage('" + db_ + "', 'gradient.ppm', 'PPM', 'JPEG', '', NULL)", "38670"},
      {"TAVOSYS.RQLImage('" + db_ + "', 'gradient.ppm', 'PPM', 'GIF', '-x 50 /etc/hostname', '', NULL)",
       "38672"},
      {"TAVOSYS.RQLImage('" + db_ + "', 'gradient.ppm', 'PPM', 'GIF', '-e RQLIMAGEPATH=/', '', NULL)",
       "38672"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.call);
    EXPECT_EQ(failure(c, "INSERT INTO DEMO.PICTURES VALUES (90, 'bad', " + k.call + ")"), k.state);
  }
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM DEMO.PICTURES WHERE ID = 90"), "0");

  // A getter entry under a specific name it does not serve.
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (91, 'getter', TAVOSYS.RQLImage('" + db_ +
           "', 'gradient.ppm', 'ASIS', 1, NULL))");
  c.execOk(
      "CREATE FUNCTION DEMO.ODDWIDTH(TAVOSYS.RQLIMAGE) RETURNS INTEGER SPECIFIC ODDWIDTH EXTERNAL NAME "
      "'kmxiudf!_dbiLong' NOT NULL CALL LANGUAGE C PARAMETER STYLE RQLSQL NO SQL NOT VARIANT NO EXTERNAL "
      "ACTION "
      "NOT FENCED SCRATCHPAD FINAL CALL ALLOW PARALLEL DBINFO");
  EXPECT_EQ(value(c, "SELECT CAST(DEMO.ODDWIDTH(PIC) AS VARCHAR(10)) FROM DEMO.PICTURES WHERE ID = 91"),
            "<error 38677 SQL0443N  Invalid operation: \"ODDWIDTH\".  SQLSTATE=38677>");
  c.execOk("DROP FUNCTION DEMO.ODDWIDTH");
  c.execOk("DELETE FROM DEMO.PICTURES WHERE ID = 91");
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.RQLIMAGEATTRIMPORT"), "0");
  EXPECT_EQ(tempFiles(), 0);
}

}  // namespace
}  // namespace kmx::rql::test
