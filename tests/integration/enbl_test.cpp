// enbl_test.cpp: the image enable procedures called by name through the procedure CALL of the
// run-time ("KMXIENBL.DLL!<entry>"), as an administrator calls them, with kmxsrv serving the
// database: the catalog they leave, the column triggers at work on an import through the
// enabled column (the test media library of the base UDF test plays the image import), the
// disables, and the return codes and messages of the edge cases and of bad input.
//
// Divided into: helpers; the fixture; the administrator's road; return codes; bad input.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kmxbenbl.h"
#include "kmxsrv_process.h"
#include "media_fixture.h"
#include "owner_code_probe.h"
#include "proc_vars.h"
#include "rql_fixture.h"
#include "rqlapp.h"
#include "test_account.h"

extern "C" int16_t _dbiCreateFunctions(SQLHENV, SQLHDBC, int32_t*, char*, int16_t);
extern "C" int16_t _dbiDropFunctions(SQLHENV, SQLHDBC, int32_t*, char*, int16_t);

namespace kmx::rql::test {
namespace {

using kmx::nbase::test::ProcArea;

// The database server loads the enable libraries from $KMXPATH/lib; it takes KMXPATH, the
// enable log switch and the file-name settings from this process when the test environment
// starts the instance. The directories are made once the instance's owner is known.
const std::string kTop = mediaTop("enbltop");
[[maybe_unused]] const bool kSettingsSet = [] {
  ::setenv("KMXPATH", ENBL_KMXPATH, 1);
  ::setenv("RQLEXT_TRACE", "ON", 1);
  ::setenv("RQLMMPATH", (kTop + "/import").c_str(), 1);
  ::setenv("RQLMMSTORE", (kTop + "/store").c_str(), 1);
  ::setenv("RQLMMTEMP", (kTop + "/temp").c_str(), 1);
  return true;
}();

std::string fmt(const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  char buf[8192];
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// The first column of the first row, "<no row>", "<null>" or "<error SQLSTATE>".
std::string value(Connection& c, const std::string& sql) { return firstValue(c, sql); }

// The outputs of one procedure call: return code, SQLCODE and message with their indicators.
struct Result {
  int32_t rc = 0;
  int32_t sqlcode = 0;
  std::string message;
  int16_t sqlcodeInd = 0, messageInd = 0;
};

// The image procedures: inputs (text), then return code, SQLCODE and message. expectCall: the
// CALL itself must succeed (not so when the test kills the database server's process); a CALL
// that fails gives its own SQLCODE as the return code.
Result callImage(const std::string& entry, const std::vector<const char*>& inputs, bool expectCall = true) {
  std::vector<ProcArea::Var> vars;
  for (const char* in : inputs) vars.push_back(ProcArea::str(128, in ? in : ""));
  vars.push_back(ProcArea::integer());
  vars.push_back(ProcArea::integer());
  vars.push_back(ProcArea::str(1025));
  ProcArea a(vars);
  const size_t n = inputs.size();
  for (size_t i = 0; i < n; ++i) a.da()->sqlvar[i].sqlind[0] = inputs[i] ? 0 : -1;
  for (size_t i = n; i < n + 3; ++i) a.da()->sqlvar[i].sqlind[0] = -1;
  sqlca ca{};
  const std::string name = "KMXIENBL.DLL!" + entry;
  const int rc = rqlaCall("KMXCALL3", name.c_str(), a.da(), &ca);
  Result r;
  if (!expectCall && rc != 0) {
    r.rc = rc;
    return r;
  }
  EXPECT_EQ(rc, 0) << entry << ": " << std::string(ca.sqlerrmc, static_cast<size_t>(ca.sqlerrml));
  r.rc = a.integerAt(n);
  r.sqlcode = a.integerAt(n + 1);
  r.message = a.text(n + 2);
  r.sqlcodeInd = a.ind(n + 1);
  r.messageInd = a.ind(n + 2);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(a.ind(i), -128) << entry << " input " << i;
  return r;
}

// The audio and video procedures ("KMXAENBL.DLL!dba...", "KMXVENBL.DLL!dbv..."): inputs, then
// SQLCODE, message and return code, all returned.
Result callMedia(const std::string& library, const std::string& entry,
                 const std::vector<const char*>& inputs) {
  std::vector<ProcArea::Var> vars;
  for (const char* in : inputs) vars.push_back(ProcArea::str(128, in ? in : ""));
  vars.push_back(ProcArea::integer());
  vars.push_back(ProcArea::str(1025));
  vars.push_back(ProcArea::integer());
  ProcArea a(vars);
  const size_t n = inputs.size();
  for (size_t i = 0; i < n; ++i) a.da()->sqlvar[i].sqlind[0] = inputs[i] ? 0 : -1;
  for (size_t i = n; i < n + 3; ++i) a.da()->sqlvar[i].sqlind[0] = -1;
  sqlca ca{};
  const std::string name = library + ".DLL!" + entry;
  const int rc = rqlaCall("KMXCALL3", name.c_str(), a.da(), &ca);
  EXPECT_EQ(rc, 0) << entry << ": " << std::string(ca.sqlerrmc, static_cast<size_t>(ca.sqlerrml));
  Result r;
  r.sqlcode = a.integerAt(n);
  r.message = a.text(n + 1);
  r.rc = a.integerAt(n + 2);
  r.sqlcodeInd = a.ind(n);
  r.messageInd = a.ind(n + 1);
  EXPECT_EQ(a.ind(n + 2), 0) << entry;
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(a.ind(i), -128) << entry << " input " << i;
  return r;
}

// ---- the fixture ------------------------------------------------------------------------

const char* const kMediaUdfs[] = {
    "CREATE FUNCTION TESTKMX.IMPORTFILE(VARCHAR(18), LONG VARCHAR, INTEGER, LONG VARCHAR) RETURNS "
    "TAVOSYS.RQLIMAGE EXTERNAL NAME 'testkmx!testkmx_importfile' LANGUAGE C PARAMETER STYLE RQLSQL NOT "
    "VARIANT "
    "NOT FENCED NULL CALL NO SQL EXTERNAL ACTION SCRATCHPAD FINAL CALL DISALLOW PARALLEL DBINFO",
};

class Enbl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    db_ = inst.database();
    linkLibraries();
    makeDirectories(inst.owner());
    // A statement of the request server that waits for a lock gives up after 3 seconds.
    ::setenv("KMXSRV_LOCKTIMEOUT", "3", 1);
    server_ = new KmxsrvProcess(KMXSRV_PATH, "enbltest");
    server_->start({"-t", "-f", db_}, db_);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    removeMediaSetup(top_);
  }
  void SetUp() override {
    sqlca ca;
    ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0)
        << std::string(ca.sqlerrmc, static_cast<size_t>(ca.sqlerrml));
  }
  void TearDown() override {
    sqlca ca;
    rqlaConnectReset(&ca);
  }

  static void linkLibraries() {
    placeBuiltLibraries(BUILT_LIB_DIR,
                        {"libkmxbudf.so", "libkmxbenbl.so", "libkmxienbl.so", "libkmxaenbl.so",
                         "libkmxvenbl.so", "libkmxtrace.so", "librqlsuba.so", "libkmxbsrv.so",
                         "libkmxbcmn.so", "libkmxclslib.so", "librqlcli.so", "librqlapp.so", "libkmxos.so"},
                        {TESTKMX_LIB});
  }

  static void makeDirectories(const std::string& owner) {
    top_ = kTop;
    makeSettingsDirectories(top_, owner, {"import", "store", "temp"});
    std::ofstream(top_ + "/import/red.bmp") << std::string(1234, 'r');
    ::chmod((top_ + "/import/red.bmp").c_str(), 0644);
  }

  Result enableDatabase(const char* spaces = "") {
    return callImage("dbiEnableDatabaseSP", {db_.c_str(), spaces});
  }
  // After a crash restart: the request server renews the connections the restart ended, so the
  // enable is called again until it is served (at most 20 times, half a second apart).
  Result enableDatabaseOnceServed() {
    Result r;
    for (int i = 0; i < 20 && (r = enableDatabase()).rc != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return r;
  }
  Result disableDatabase() { return callImage("dbiDisableDatabaseSP", {db_.c_str()}); }
  Result enableTable(const char* table, const char* spaces = "") {
    return callImage("dbiEnableTableSP", {db_.c_str(), "SHOP", spaces, table});
  }
  Result disableTable(const char* table) {
    return callImage("dbiDisableTableSP", {table, db_.c_str(), "SHOP"});
  }
  // An enabled database with two enabled image tables SHOP.SRC (one imported row, ID 1) and
  // SHOP.DST, the test media functions, and SHOP.TEN holding 0 to 9 to multiply rows by.
  void makeCopyTables(Connection& c) {
    ASSERT_EQ(enableDatabase().rc, 0);
    c.execOk("CREATE TABLE SHOP.SRC (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
    c.execOk("CREATE TABLE SHOP.DST (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
    c.execOk("CREATE TABLE SHOP.TEN (N INTEGER)");
    for (int i = 0; i < 10; ++i) c.execOk("INSERT INTO SHOP.TEN VALUES (" + std::to_string(i) + ")");
    for (const char* t : {"SHOP.SRC", "SHOP.DST"}) {
      ASSERT_EQ(enableTable(t).rc, 0);
      ASSERT_EQ(enableColumn(t, "PIC").rc, 0);
    }
    for (const char* u : kMediaUdfs) c.execOk(u);
    c.execOk("INSERT INTO SHOP.SRC VALUES (1, TESTKMX.IMPORTFILE('" + db_ + "', 'red.bmp', 1, 'source'))");
  }
  // An enabled database with the enabled image table `table` (ID, PIC), made here.
  void makeEnabledTable(Connection& c, const std::string& table) {
    ASSERT_EQ(enableDatabase().rc, 0);
    c.execOk("CREATE TABLE " + table + " (ID INTEGER NOT NULL, PIC TAVOSYS.RQLIMAGE)");
    ASSERT_EQ(enableTable(table.c_str()).rc, 0);
    ASSERT_EQ(enableColumn(table.c_str(), "PIC").rc, 0);
  }
  Result enableColumn(const char* table, const char* column) {
    return callImage("dbiEnableColumnSP", {db_.c_str(), "SHOP", table, column});
  }
  Result disableColumn(const char* table, const char* column) {
    return callImage("dbiDisableColumnSP", {table, column, db_.c_str(), "SHOP"});
  }

  static std::string top_, db_;
  static KmxsrvProcess* server_;
};

std::string Enbl::top_;
std::string Enbl::db_;
KmxsrvProcess* Enbl::server_ = nullptr;

std::string enableLogPath() { return ThrowAwayInstance::shared().instanceDir() + "/log/enable.log"; }

size_t enableLogSize() {
  struct stat st {};
  return ::stat(enableLogPath().c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

std::string count(Connection& c, const std::string& from) {
  return value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM " + from);
}

// ---- the administrator's road -----------------------------------------------------------

TEST_F(Enbl, EnableImportDisable) {
  Result r = enableDatabase();
  ASSERT_EQ(r.rc, 0) << r.sqlcode << " " << r.message;
  EXPECT_EQ(r.sqlcodeInd, -128);
  EXPECT_EQ(r.messageInd, -128);
  Connection c;
  c.execOk("CREATE TABLE SHOP.ITEMS (ID INTEGER NOT NULL, PIC TAVOSYS.RQLIMAGE)");
  r = enableTable("SHOP.ITEMS");
  ASSERT_EQ(r.rc, 0) << r.sqlcode << " " << r.message;
  r = enableColumn("SHOP.ITEMS", "PIC");
  ASSERT_EQ(r.rc, 0) << r.sqlcode << " " << r.message;

  EXPECT_EQ(
      value(c,
            "SELECT EXTENDERNAME || ',' || EXTENDERSCHEMA || ',' || MANAGEDBLOB || ',' || UDTNAME || ',' "
            "|| TABLESPACE FROM TAVOSYS.EXTENDERINFO"),
      "RQLIMAGE,TAVOSYS,Y,RQLIMAGE,USERSPACE1,USERSPACE1,USERSPACE1");
  const std::string base =
      value(c, "SELECT BASEMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = 'ITEMS'");
  const std::string attr =
      value(c, "SELECT ATTRMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = 'ITEMS'");
  ASSERT_EQ(base.size(), 25u) << base;
  EXPECT_EQ(base.substr(0, 17), "TAVOSYS.RQLIMAGEB");
  EXPECT_EQ(attr, "TAVOSYS.RQLIMAGEA" + base.substr(17));
  const size_t dot = attr.find('.');
  EXPECT_EQ(
      count(c, fmt("SYSCAT.COLUMNS WHERE TABSCHEMA = 'TAVOSYS' AND TABNAME = '%s' AND COLNAME IN ('WIDTH', "
                   "'HEIGHT', 'BPP', 'FORMAT', 'THUMBNAIL', 'CONVERSION')",
                   attr.substr(dot + 1).c_str())),
      "6");
  // The metadata table's ten columns and who staged a row (STAGEDBY).
  EXPECT_EQ(count(c, "SYSCAT.COLUMNS WHERE TABSCHEMA = 'TAVOSYS' AND TABNAME = 'RQLIMAGEATTRIMPORT'"), "11");
  EXPECT_EQ(
      value(c, "SELECT CONTROLSOURCE || DELETESOURCE FROM TAVOSYS.RQLIMAGECOLUMNS WHERE USERCOLUMN = 'PIC'"),
      "NN");
  EXPECT_EQ(count(c, "TAVOSYS.RQLIMAGETRIGGERS WHERE TNAME = 'ITEMS'"), "16");
  const std::string first =
      value(c, "SELECT MIN(TRIGGERNAME) FROM TAVOSYS.RQLIMAGETRIGGERS WHERE TNAME = 'ITEMS'");
  ASSERT_EQ(first.size(), 25u) << first;
  EXPECT_EQ(first.substr(0, 16), "TAVOSYS.RQLIMAGE");
  EXPECT_EQ(first.back(), 'A');
  // All 16 share the stamp (8 hexadecimal digits) and end in A to P.
  for (const char letter : std::string("ABCDEFGHIJKLMNOP")) {
    const std::string name = first.substr(0, 24) + letter;
    EXPECT_EQ(count(c, "TAVOSYS.RQLIMAGETRIGGERS WHERE TNAME = 'ITEMS' AND TRIGGERNAME = '" + name + "'"),
              "1")
        << name;
  }
  EXPECT_EQ(first.substr(16, 8).find_first_not_of("0123456789ABCDEF"), std::string::npos) << first;
  EXPECT_EQ(count(c, "SYSCAT.TRIGGERS WHERE TABSCHEMA = 'SHOP' AND TABNAME = 'ITEMS'"), "16");
  EXPECT_EQ(count(c,
                  "SYSCAT.FUNCTIONS WHERE FUNCSCHEMA = 'TAVOSYS' AND SPECIFICNAME IN ('CONTENT1RQLIMAGE', "
                  "'UPDATECMTRQLIMAGE', 'DELETEDATARQLIMAGE', 'RQLIMAGEIMPORTF1', 'ZVSCORETAB1', "
                  "'RQLIMAGEREPLACET3')"),
            "6");
  EXPECT_EQ(count(c, "SYSCAT.FUNCTIONS WHERE FUNCSCHEMA = 'TAVOSYS' AND ORIGIN = 'E'"), "78");

  // An import through the enabled column: the triggers complete the handle and move the
  // staged rows into the metadata tables.
  for (const char* u : kMediaUdfs) c.execOk(u);
  c.execOk("INSERT INTO SHOP.ITEMS VALUES (1, TESTKMX.IMPORTFILE('" + db_ + "', 'red.bmp', 1, 'first'))");
  const std::string h = value(c, "SELECT CAST(PIC AS VARCHAR(250)) FROM SHOP.ITEMS WHERE ID = 1");
  ASSERT_EQ(h.size(), 198u) << h;
  EXPECT_EQ(h.substr(14, 18), "PIC               ");
  EXPECT_EQ(h[32], ' ');
  EXPECT_EQ(h.substr(104, 5), "ITEMS");
  EXPECT_EQ(count(c, base), "1");
  EXPECT_EQ(count(c, attr), "1");
  EXPECT_EQ(count(c, "TAVOSYS.RQLIMAGEBASEIMPORT"), "0");
  EXPECT_EQ(value(c, "SELECT CAST(TAVOSYS.Size(PIC) AS VARCHAR(10)) FROM SHOP.ITEMS WHERE ID = 1"), "1234");
  c.execOk("DELETE FROM SHOP.ITEMS WHERE ID = 1");
  EXPECT_EQ(count(c, base), "0");

  // Disable undoes each step.
  c.execOk("INSERT INTO SHOP.ITEMS VALUES (2, TESTKMX.IMPORTFILE('" + db_ + "', 'red.bmp', 1, NULL))");
  r = disableColumn("SHOP.ITEMS", "PIC");
  ASSERT_EQ(r.rc, 0) << r.sqlcode << " " << r.message;
  EXPECT_EQ(count(c, base), "0");
  EXPECT_EQ(value(c, "SELECT CAST(PIC AS VARCHAR(250)) FROM SHOP.ITEMS WHERE ID = 2"), "<null>");
  EXPECT_EQ(count(c, "SYSCAT.TRIGGERS WHERE TABSCHEMA = 'SHOP' AND TABNAME = 'ITEMS'"), "0");
  EXPECT_EQ(count(c, "TAVOSYS.RQLIMAGETRIGGERS"), "0");
  r = disableTable("SHOP.ITEMS");
  ASSERT_EQ(r.rc, 0) << r.sqlcode << " " << r.message;
  EXPECT_EQ(count(c, base), "<error S0002>");
  EXPECT_EQ(count(c, "TAVOSYS.METATABLENAMES"), "0");
  for (const char* u : {"DROP FUNCTION TESTKMX.IMPORTFILE"}) c.execOk(u);
  r = disableDatabase();
  ASSERT_EQ(r.rc, 0) << r.sqlcode << " " << r.message;
  EXPECT_EQ(count(c, "TAVOSYS.EXTENDERINFO"), "<error S0002>");
  EXPECT_EQ(count(c, "SYSCAT.FUNCTIONS WHERE FUNCSCHEMA = 'TAVOSYS' AND ORIGIN = 'E'"), "2");
  c.execOk("DROP TABLE SHOP.ITEMS");
}

TEST_F(Enbl, AudioAndVideoBesideEachOther) {
  const char* db = db_.c_str();
  for (const auto& [lib, p] : {std::pair<std::string, std::string>{"KMXAENBL", "dba"}, {"KMXVENBL", "dbv"}}) {
    Result r = callMedia(lib, p + "EnableDatabaseSP", {"", db});
    ASSERT_EQ(r.rc, 0) << r.sqlcode << " " << r.message;
    EXPECT_EQ(r.sqlcodeInd, 0);
    EXPECT_EQ(r.messageInd, 0);
    EXPECT_EQ(r.message, "");
  }
  Connection c;
  c.execOk("CREATE TABLE SHOP.AV (ID INTEGER, SND TAVOSYS.RQLAUDIO, MOV TAVOSYS.RQLVIDEO)");
  for (const auto& [lib, p, col] :
       {std::tuple<std::string, std::string, const char*>{"KMXAENBL", "dba", "SND"},
        {"KMXVENBL", "dbv", "MOV"}}) {
    Result r = callMedia(lib, p + "EnableTableSP", {"", "SHOP.AV", db, "SHOP"});
    ASSERT_EQ(r.rc, 0) << r.sqlcode << " " << r.message;
    r = callMedia(lib, p + "EnableColumnSP", {"SHOP.AV", col, db, "SHOP"});
    ASSERT_EQ(r.rc, 0) << r.sqlcode << " " << r.message;
  }
  EXPECT_EQ(count(c, "TAVOSYS.RQLAUDIOTRIGGERS WHERE TNAME = 'AV'"), "15");
  EXPECT_EQ(count(c, "TAVOSYS.RQLVIDEOTRIGGERS WHERE TNAME = 'AV'"), "16");
  EXPECT_EQ(count(c, "SYSCAT.TRIGGERS WHERE TABSCHEMA = 'SHOP' AND TABNAME = 'AV'"), "31");
  EXPECT_EQ(count(c, "TAVOSYS.METATABLENAMES WHERE TNAME = 'AV'"), "2");
  EXPECT_EQ(count(c, "SYSCAT.COLUMNS WHERE TABSCHEMA = 'TAVOSYS' AND TABNAME = 'RQLAUDIOATTRIMPORT'"), "17");
  EXPECT_EQ(count(c, "SYSCAT.COLUMNS WHERE TABSCHEMA = 'TAVOSYS' AND TABNAME = 'RQLVIDEOATTRIMPORT'"), "21");
  // 15 base definitions per extender, the four utility functions once, 34 audio and 30 video.
  EXPECT_EQ(count(c, "SYSCAT.FUNCTIONS WHERE FUNCSCHEMA = 'TAVOSYS' AND ORIGIN = 'E'"), "98");
  EXPECT_EQ(count(c,
                  "SYSCAT.FUNCTIONS WHERE FUNCSCHEMA = 'TAVOSYS' AND SPECIFICNAME IN ('CONTENT1RQLAUDIO', "
                  "'CONTENT1RQLVIDEO', 'RQLAUDIOFROMULOC', 'RQLVIDEOUPDTNAIL')"),
            "4");

  Result r = callMedia("KMXAENBL", "dbaDisableColumnSP", {"SHOP.AV", "SND", db, "SHOP"});
  ASSERT_EQ(r.rc, 0) << r.sqlcode << " " << r.message;
  EXPECT_EQ(count(c, "SYSCAT.TRIGGERS WHERE TABSCHEMA = 'SHOP' AND TABNAME = 'AV'"), "16");
  // The audio functions go while the video triggers exist: those call GENERATEHANDLE, COPYDATA
  // and DELETEDATA of RQLVIDEO, which the layer tells from the audio functions of the same names.
  r = callMedia("KMXAENBL", "dbaDisableDatabaseSP", {db});
  ASSERT_EQ(r.rc, 0) << r.sqlcode << " " << r.message;
  // One extender is left: the catalogue stays.
  EXPECT_EQ(value(c, "SELECT EXTENDERNAME FROM TAVOSYS.EXTENDERINFO"), "RQLVIDEO");
  EXPECT_EQ(count(c, "SYSCAT.FUNCTIONS WHERE FUNCSCHEMA = 'TAVOSYS' AND SPECIFICNAME LIKE '%RQLAUDIO%'"),
            "0");
  EXPECT_EQ(count(c, "SYSCAT.TRIGGERS WHERE TABSCHEMA = 'SHOP' AND TABNAME = 'AV'"), "16");
  r = callMedia("KMXVENBL", "dbvDisableTableSP", {"SHOP.AV", db, "SHOP"});
  ASSERT_EQ(r.rc, 0) << r.sqlcode << " " << r.message;
  EXPECT_EQ(count(c, "SYSCAT.TRIGGERS WHERE TABSCHEMA = 'SHOP' AND TABNAME = 'AV'"), "0");
  EXPECT_EQ(count(c, "TAVOSYS.METATABLENAMES"), "0");
  r = callMedia("KMXVENBL", "dbvDisableDatabaseSP", {db});
  ASSERT_EQ(r.rc, 0) << r.sqlcode << " " << r.message;
  EXPECT_EQ(count(c, "TAVOSYS.EXTENDERINFO"), "<error S0002>");
  // tempfilename and deletetempfile stay.
  EXPECT_EQ(count(c, "SYSCAT.FUNCTIONS WHERE FUNCSCHEMA = 'TAVOSYS' AND ORIGIN = 'E'"), "2");
  c.execOk("DROP TABLE SHOP.AV");
}

// ---- return codes -----------------------------------------------------------------------

TEST_F(Enbl, ReturnCodesAndMessages) {
  Result r = disableDatabase();
  EXPECT_EQ(r.rc, 10003);
  EXPECT_EQ(r.message.rfind("KMX0097W", 0), 0u) << r.message;
  ASSERT_EQ(enableDatabase().rc, 0);
  const size_t logFrom = enableLogSize();
  r = enableDatabase();
  EXPECT_EQ(r.rc, 10000);
  EXPECT_EQ(r.message, "KMX0015W: The database is already enabled for extender \"RQLIMAGE\".\n");
  EXPECT_EQ(r.sqlcodeInd, 0);
  // The warning came from the second attempt: the catalogue was asked twice.
  const std::string tries = fileText(enableLogPath()).substr(logFrom);
  const std::string ask = "SELECT UDTNAME, TABLESPACE FROM TAVOSYS.EXTENDERINFO WHERE";
  EXPECT_EQ(countOf(tries, ask), 2u);
  {
    // The extender recorded for another type name: the core refuses.
    Connection c;
    c.execOk("UPDATE TAVOSYS.EXTENDERINFO SET UDTNAME = 'OTHERTYPE' WHERE EXTENDERNAME = 'RQLIMAGE'");
    r = enableDatabase();
    EXPECT_EQ(r.rc, -10200);
    EXPECT_EQ(r.sqlcode, -10200);
    EXPECT_EQ(r.message,
              "KMX0010E: Extender \"RQLIMAGE\" has been previously defined for the UDT \"OTHERTYPE\".\n");
    c.execOk("UPDATE TAVOSYS.EXTENDERINFO SET UDTNAME = 'RQLIMAGE' WHERE EXTENDERNAME = 'RQLIMAGE'");
  }
  r = enableDatabase("META1");
  EXPECT_EQ(r.rc, -10213);
  EXPECT_EQ(r.message.rfind("KMX0364E", 0), 0u) << r.message;

  Connection c;
  c.execOk(
      "CREATE TABLE SHOP.CODES (ID INTEGER, IMG TAVOSYS.RQLIMAGE, IMG2 TAVOSYS.RQLIMAGE, TXT VARCHAR(20))");
  r = enableColumn("SHOP.CODES", "IMG");
  EXPECT_EQ(r.rc, -10201);
  EXPECT_EQ(r.message.rfind("KMX0007E", 0), 0u) << r.message;
  r = enableTable("SHOP.MISSING");
  EXPECT_EQ(r.rc, -10210);
  EXPECT_EQ(r.message, "KMX0012E: The specified user table, \"SHOP.MISSING\", does not exist.\n");
  ASSERT_EQ(enableTable("SHOP.CODES").rc, 0);
  r = enableTable("CODES");  // the user name is the schema
  EXPECT_EQ(r.rc, 10000);
  EXPECT_EQ(r.message.rfind("KMX0016W", 0), 0u) << r.message;
  r = enableColumn("SHOP.CODES", "TXT");
  EXPECT_EQ(r.rc, -10208);
  EXPECT_EQ(r.message.rfind("KMX0011E", 0), 0u) << r.message;
  r = enableColumn("SHOP.CODES", "NOPE");
  EXPECT_EQ(r.rc, -10207);
  EXPECT_EQ(r.message.rfind("KMX0013E", 0), 0u) << r.message;
  r = disableColumn("SHOP.CODES", "IMG");
  EXPECT_EQ(r.rc, 10003);
  EXPECT_EQ(r.message.rfind("KMX0096W", 0), 0u) << r.message;
  ASSERT_EQ(enableColumn("SHOP.CODES", "IMG").rc, 0);
  r = enableColumn("SHOP.CODES", "IMG");
  EXPECT_EQ(r.rc, 10000);
  EXPECT_EQ(r.sqlcode, 10000);
  EXPECT_EQ(r.message.rfind("KMX0014W", 0), 0u) << r.message;

  // Disabling IMG leaves IMG2's metadata rows.
  ASSERT_EQ(enableColumn("SHOP.CODES", "IMG2").rc, 0);
  for (const char* u : kMediaUdfs) c.execOk(u);
  c.execOk("INSERT INTO SHOP.CODES VALUES (1, TESTKMX.IMPORTFILE('" + db_ +
           "', 'red.bmp', 1, NULL), "
           "TESTKMX.IMPORTFILE('" +
           db_ + "', 'red.bmp', 1, NULL), 'x')");
  const std::string base =
      value(c, "SELECT BASEMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = 'CODES'");
  EXPECT_EQ(count(c, base), "2");
  ASSERT_EQ(disableColumn("SHOP.CODES", "IMG").rc, 0);
  EXPECT_EQ(count(c, base), "1");
  EXPECT_NE(value(c, "SELECT CAST(IMG2 AS VARCHAR(250)) FROM SHOP.CODES"), "<null>");

  r = disableTable("SHOP.NOTENABLED");
  EXPECT_EQ(r.rc, 10003);
  EXPECT_EQ(r.message.rfind("KMX0095W", 0), 0u) << r.message;
  c.execOk("DROP FUNCTION TESTKMX.IMPORTFILE");
  ASSERT_EQ(disableDatabase().rc, 0);
  EXPECT_EQ(value(c, "SELECT CAST(IMG2 AS VARCHAR(250)) FROM SHOP.CODES"), "<null>");
  c.execOk("DROP TABLE SHOP.CODES");
}

TEST_F(Enbl, TablesColumnsAndTheLog) {
  ASSERT_EQ(enableDatabase().rc, 0);
  Connection c;
  c.execOk("CREATE TABLE SHOP.T1 (ID INTEGER, PIC TAVOSYS.RQLIMAGE NOT NULL)");
  c.execOk("CREATE TABLE SHOP.T2 (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  // Two tables enabled in one second get different suffixes; two columns different stamps.
  ASSERT_EQ(enableTable("SHOP.T1").rc, 0);
  ASSERT_EQ(enableTable("SHOP.T2").rc, 0);
  EXPECT_EQ(count(c, "(SELECT DISTINCT SUBSTR(BASEMETATABLENAME, 18) FROM TAVOSYS.METATABLENAMES) AS S"),
            "2");
  ASSERT_EQ(enableColumn("SHOP.T1", "PIC").rc, 0);
  ASSERT_EQ(enableColumn("SHOP.T2", "PIC").rc, 0);
  EXPECT_EQ(count(c, "(SELECT DISTINCT SUBSTR(TRIGGERNAME, 1, 24) FROM TAVOSYS.RQLIMAGETRIGGERS) AS S"), "2");

  // A NOT NULL column is left holding empty strings.
  for (const char* u : kMediaUdfs) c.execOk(u);
  c.execOk("INSERT INTO SHOP.T1 VALUES (1, TESTKMX.IMPORTFILE('" + db_ + "', 'red.bmp', 1, NULL))");
  ASSERT_EQ(disableColumn("SHOP.T1", "PIC").rc, 0);
  EXPECT_EQ(value(c, "SELECT '[' || CAST(PIC AS VARCHAR(250)) || ']' FROM SHOP.T1"), "[]");

  // A table dropped and created again is enabled anew with new metadata tables (here in the
  // second of the first enable: the stale enablement's removal survives the suffix retry).
  const std::string old = value(c, "SELECT BASEMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = 'T2'");
  c.execOk("DROP TABLE SHOP.T2");
  c.execOk("CREATE TABLE SHOP.T2 (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  Result r = enableTable("SHOP.T2");
  ASSERT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(count(c, "TAVOSYS.METATABLENAMES WHERE TNAME = 'T2'"), "1");
  EXPECT_EQ(count(c, "TAVOSYS.RQLIMAGETRIGGERS WHERE TNAME = 'T2'"), "0");
  const std::string now = value(c, "SELECT BASEMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = 'T2'");
  EXPECT_EQ(count(c, now), "0");
  if (now != old) {
    EXPECT_EQ(count(c, old), "<error S0002>");
  }

  // One table's metadata table dropped by hand: enabling it again says so.
  c.execOk("DROP TABLE " + now);
  r = enableTable("SHOP.T2");
  EXPECT_EQ(r.rc, -10205);
  EXPECT_EQ(r.message.rfind("KMX0017E", 0), 0u) << r.message;

  // The enable log holds the statements as sent, byte for byte.
  const std::string log = fileText(ThrowAwayInstance::shared().instanceDir() + "/log/enable.log");
  for (const char* text :
       {"CREATE DISTINCT TYPE TAVOSYS.RQLIMAGE AS VARCHAR(250) WITH COMPARISONS\n",
        "ALTER TABLE TAVOSYS.RQLIMAGEATTRIMPORT         ADD width INTEGER         ADD height INTEGER         "
        "ADD "
        "bpp INTEGER         ADD format VARCHAR(8)         ADD thumbnail LONG VARCHAR FOR BIT DATA         "
        "ADD "
        "conversion VARCHAR(16)\n",
        "SELECT A.NGNAME FROM SYSCAT.TABLESPACES AS A,  SYSCAT.TABLES AS B WHERE B.TABSCHEMA='SHOP    ' AND  "
        "B.TABNAME='T1' AND A.TBSPACE=B.TBSPACE\n",
        "CREATE FUNCTION TAVOSYS.Comment(TAVOSYS.RQLIMAGE,LONG VARCHAR) RETURNS TAVOSYS.RQLIMAGE SPECIFIC "
        "TAVOSYS.UpdateCmtRQLIMAGE EXTERNAL NAME 'kmxbudf!_BESTUPDATEREMARKS' LANGUAGE C PARAMETER STYLE "
        "RQLSQL NOT "
        "VARIANT NOT FENCED NULL CALL NO SQL EXTERNAL ACTION SCRATCHPAD FINAL CALL  DBINFO\n",
        "FOR EACH ROW MODE RQLSQL  \nWHEN (new.PIC IS NOT NULL AND \n      SUBSTR(CAST(new.PIC AS "
        "VARCHAR(250)),124,10)="
        "'Replace   'AND \n"})
    EXPECT_NE(log.find(text), std::string::npos) << text;

  c.execOk("DROP FUNCTION TESTKMX.IMPORTFILE");
  ASSERT_EQ(disableDatabase().rc, 0);
  c.execOk("DROP TABLE SHOP.T1");
  c.execOk("DROP TABLE SHOP.T2");
}

// ---- the statements sent, against the golden files ----------------------------------------

// The statements of a golden file: one per line, in double quotes, a line break written as
// \n, a backslash as \\ and a double quote as \"; the placeholders of `values` ("{SUFFIX}" and
// the others) replaced by what the test read back.
std::vector<std::string> goldenStatements(const std::string& name,
                                          const std::vector<std::pair<std::string, std::string>>& values) {
  std::vector<std::string> out;
  std::ifstream in(std::string(ENBL_GOLDEN_DIR) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') {
      ADD_FAILURE() << name << ": not a quoted statement: " << line;
      continue;
    }
    std::string s;
    for (size_t i = 1; i + 1 < line.size(); ++i) {
      if (line[i] == '\\' && i + 2 < line.size()) {
        const char e = line[++i];
        s += e == 'n' ? '\n' : e;
      } else {
        s += line[i];
      }
    }
    for (const auto& [key, v] : values)
      for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + v.size()))
        s.replace(at, key.size(), v);
    out.push_back(s);
  }
  return out;
}

// The enable log appends each statement followed by a line feed and, after a failure, an entry
// "*** ERROR :" with the message. The statements of `part` (what one call appended) are taken
// in order and compared with `expected`; error entries between them are passed over.
void expectStatements(const std::string& part, const std::vector<std::string>& expected,
                      const std::string& what) {
  const std::string kError = "*** ERROR :";
  size_t at = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const std::string want = expected[i] + "\n";
    if (part.compare(at, want.size(), want) != 0 && part.compare(at, kError.size(), kError) == 0) {
      // An error entry runs up to the next statement, which starts a line.
      const size_t next = part.find("\n" + want, at);
      if (next != std::string::npos) at = next + 1;
    }
    if (part.compare(at, want.size(), want) != 0) {
      const std::string got = part.substr(at, want.size() + 80);
      size_t d = 0;
      while (d < got.size() && d < want.size() && got[d] == want[d]) ++d;
      ADD_FAILURE() << what << ": statement " << i + 1 << " of " << expected.size() << " differs at byte "
                    << d << "\nexpected: [" << want << "]\nsent:     [" << got << "]";
      // Go on from the next expected statement found, to show every difference at once.
      size_t j = i + 1, next = std::string::npos;
      for (; j < expected.size() && next == std::string::npos; ++j)
        next = part.find("\n" + expected[j] + "\n", at);
      if (next == std::string::npos) return;
      at = next + 1;
      i = j - 2;
      continue;
    }
    at += want.size();
  }
  const std::string rest = part.substr(at);
  EXPECT_TRUE(rest.empty() || rest.rfind(kError, 0) == 0) << what << ": more was sent:\n" << rest;
}

// Enable database, table and column of each kind send, byte for byte, the statements of the
// golden files (typed from the statement templates with this test's names). What varies with
// time is read back: the metadata table suffix from METATABLENAMES, the trigger stamp from the
// kind's trigger list.
TEST_F(Enbl, StatementsSentAreTheGoldenTexts) {
  struct Kind {
    const char* name;  // of the golden files
    const char* ext;
    const char* type;
    const char* table;
    const char* column;
  };
  const Kind kinds[] = {{"image", "RQLIMAGE", "TAVOSYS.RQLIMAGE", "IMAGES", "PIC"},
                        {"audio", "RQLAUDIO", "TAVOSYS.RQLAUDIO", "SOUNDS", "SND"},
                        {"video", "RQLVIDEO", "TAVOSYS.RQLVIDEO", "MOVIES", "MOV"}};
  const char* db = db_.c_str();
  Connection c;
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const std::string ext = k.ext, table = std::string("SHOP.") + k.table;
    const bool image = ext == "RQLIMAGE";
    const std::string lib = ext == "RQLAUDIO" ? "KMXAENBL" : "KMXVENBL";
    const std::string p = ext == "RQLAUDIO" ? "dba" : "dbv";
    size_t from = enableLogSize();
    Result r = image ? enableDatabase() : callMedia(lib, p + "EnableDatabaseSP", {"", db});
    ASSERT_EQ(r.rc, 0) << r.message;
    const std::string dbPart = fileText(enableLogPath()).substr(from);
    c.execOk("CREATE TABLE " + table + " (ID INTEGER, " + k.column + " " + k.type + ")");
    from = enableLogSize();
    r = image ? enableTable(table.c_str())
              : callMedia(lib, p + "EnableTableSP", {"", table.c_str(), db, "SHOP"});
    ASSERT_EQ(r.rc, 0) << r.message;
    const std::string tablePart = fileText(enableLogPath()).substr(from);
    from = enableLogSize();
    r = image ? enableColumn(table.c_str(), k.column)
              : callMedia(lib, p + "EnableColumnSP", {table.c_str(), k.column, db, "SHOP"});
    ASSERT_EQ(r.rc, 0) << r.message;
    const std::string columnPart = fileText(enableLogPath()).substr(from);

    const std::string base = value(c, "SELECT BASEMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = '" +
                                          std::string(k.table) + "'");
    const std::string trigger = value(c, "SELECT MIN(TRIGGERNAME) FROM TAVOSYS." + ext + "TRIGGERS");
    const std::string prefix = "TAVOSYS." + ext;
    ASSERT_EQ(base.size(), prefix.size() + 9) << base;
    ASSERT_EQ(trigger.size(), prefix.size() + 9) << trigger;
    const std::vector<std::pair<std::string, std::string>> values = {
        {"{SUFFIX}", base.substr(prefix.size() + 1)},
        {"{STAMP}", trigger.substr(prefix.size(), 8)},
        {"{NODEGROUP}",
         value(c, "SELECT NODEGRP FROM TAVOSYS.EXTENDERINFO WHERE EXTENDERNAME = '" + ext + "'")},
        {"{DB18}", (db_ + std::string(18, ' ')).substr(0, 18)},
        {"{DB}", db_}};
    expectStatements(dbPart, goldenStatements(std::string(k.name) + "_database.txt", values),
                     ext + " enable database");
    expectStatements(tablePart, goldenStatements(std::string(k.name) + "_table.txt", values),
                     ext + " enable table");
    expectStatements(columnPart, goldenStatements(std::string(k.name) + "_column.txt", values),
                     ext + " enable column");

    r = image ? disableDatabase() : callMedia(lib, p + "DisableDatabaseSP", {db});
    ASSERT_EQ(r.rc, 0) << r.message;
    c.execOk("DROP TABLE " + table);
  }
}

TEST_F(Enbl, TestProcedures) {
  ProcArea a({ProcArea::integer(), ProcArea::integer()});
  const int32_t seven = 7;
  std::memcpy(a.da()->sqlvar[0].sqldata, &seven, sizeof seven);
  a.da()->sqlvar[0].sqlind[0] = 0;
  a.da()->sqlvar[1].sqlind[0] = -1;
  sqlca ca{};
  ASSERT_EQ(rqlaCall("KMXCALL3", "KMXIENBL.DLL!dbiTestSP", a.da(), &ca), 0);
  EXPECT_EQ(a.integerAt(0), 49);
  EXPECT_EQ(a.ind(0), 0);
  int32_t last = 0;
  for (int i = 0; i < 3; ++i) {
    ProcArea d({ProcArea::integer(), ProcArea::integer()});
    d.da()->sqlvar[0].sqlind[0] = -1;
    d.da()->sqlvar[1].sqlind[0] = -1;
    ASSERT_EQ(rqlaCall("KMXCALL3", "KMXIENBL.DLL!dbiDebugSP", d.da(), &ca), 0);
    EXPECT_EQ(d.ind(0), -128);
    EXPECT_EQ(d.ind(1), 0);
    if (i > 0) {
      EXPECT_EQ(d.integerAt(1), last + 1);
    }
    last = d.integerAt(1);
  }
}

// A procedure whose statement waits for a lock another client holds gets the lock timeout
// in its outputs, and nothing of it stays.
TEST_F(Enbl, LockHeldByAnotherClientGivesTheTimeout) {
  ASSERT_EQ(enableDatabase().rc, 0);
  Connection c;
  c.execOk("CREATE TABLE SHOP.BUSY (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  ASSERT_EQ(enableTable("SHOP.BUSY").rc, 0);
  Connection other;
  ASSERT_EQ(SQLSetConnectOption(other.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  other.execOk("INSERT INTO SHOP.BUSY (ID) VALUES (1)");
  Result r = enableColumn("SHOP.BUSY", "PIC");
  EXPECT_EQ(r.rc, -911);
  EXPECT_EQ(r.sqlcode, -911);
  SQLTransact(other.env(), other.dbc(), SQL_ROLLBACK);
  EXPECT_EQ(count(c, "TAVOSYS.RQLIMAGECOLUMNS WHERE TNAME = 'BUSY'"), "0");
  EXPECT_EQ(count(c, "SYSCAT.TRIGGERS WHERE TABSCHEMA = 'SHOP' AND TABNAME = 'BUSY'"), "0");
  r = enableColumn("SHOP.BUSY", "PIC");
  EXPECT_EQ(r.rc, 0) << r.message;
  ASSERT_EQ(disableDatabase().rc, 0);
  c.execOk("DROP TABLE SHOP.BUSY");
}

// ---- the 16 column triggers, one case per trigger -------------------------------------------

const char* const kImportBlobUdf =
    "CREATE FUNCTION TESTKMX.IMPORTBLOB(VARCHAR(18), BLOB(2G) AS LOCATOR, LONG VARCHAR, LONG VARCHAR) "
    "RETURNS TAVOSYS.RQLIMAGE EXTERNAL NAME 'testkmx!testkmx_importblob' LANGUAGE C PARAMETER STYLE RQLSQL "
    "NOT VARIANT NOT FENCED NULL CALL NO SQL EXTERNAL ACTION SCRATCHPAD FINAL CALL DISALLOW PARALLEL DBINFO";

const char* const kReplaceUdf =
    "CREATE FUNCTION TESTKMX.REPLACEFILE(TAVOSYS.RQLIMAGE, LONG VARCHAR, INTEGER, LONG VARCHAR) RETURNS "
    "TAVOSYS.RQLIMAGE EXTERNAL NAME 'testkmx!testkmx_replacefile' LANGUAGE C PARAMETER STYLE RQLSQL NOT "
    "VARIANT NOT FENCED NULL CALL NO SQL EXTERNAL ACTION SCRATCHPAD FINAL CALL DISALLOW PARALLEL DBINFO";

// The handle of a row of an enabled table ("<null>" or "<no row>" otherwise).
std::string handleOf(Connection& c, const std::string& table, int id) {
  return value(c, fmt("SELECT CAST(PIC AS VARCHAR(250)) FROM %s WHERE ID = %d", table.c_str(), id));
}

// The handle h with the characters from the 1-based position at replaced by v.
std::string with(std::string h, size_t at, const std::string& v) {
  h.replace(at - 1, v.size(), v);
  return h;
}

std::string imageCast(const std::string& h) { return "CAST('" + h + "' AS TAVOSYS.RQLIMAGE)"; }

// What the triggers keep in the metadata tables of one enabled table.
struct Meta {
  std::string base, attr;
  std::string rows(Connection& c, const std::string& table, const std::string& identity) const {
    return count(c, table + " WHERE IDENTITY = '" + identity + "'");
  }
  // "<base rows>/<attr rows>" of an identity.
  std::string both(Connection& c, const std::string& identity) const {
    return rows(c, base, identity) + "/" + rows(c, attr, identity);
  }
};

Meta metaOf(Connection& c, const std::string& tname) {
  return {value(c, "SELECT BASEMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = '" + tname + "'"),
          value(c, "SELECT ATTRMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = '" + tname + "'")};
}

// Each trigger of a column (A to P) at work on the statement that fires it, in one sequence
// over two enabled tables: the statement, then what the stored handle and the metadata tables
// hold afterwards. Positions are 1-based, as in the SQL.
TEST_F(Enbl, ColumnTriggersOneCasePerTrigger) {
  ASSERT_EQ(enableDatabase().rc, 0);
  Connection c;
  c.execOk("CREATE TABLE SHOP.TRG (ID INTEGER NOT NULL, PIC TAVOSYS.RQLIMAGE)");
  c.execOk("CREATE TABLE SHOP.TRG2 (ID INTEGER NOT NULL, PIC TAVOSYS.RQLIMAGE)");
  for (const char* t : {"SHOP.TRG", "SHOP.TRG2"}) {
    ASSERT_EQ(enableTable(t).rc, 0);
    ASSERT_EQ(enableColumn(t, "PIC").rc, 0);
  }
  for (const char* u : kMediaUdfs) c.execOk(u);
  c.execOk(kReplaceUdf);
  std::ofstream(top_ + "/import/blue.bmp") << std::string(2345, 'b');
  ::chmod((top_ + "/import/blue.bmp").c_str(), 0644);
  const Meta m1 = metaOf(c, "TRG"), m2 = metaOf(c, "TRG2");
  const std::string import = "TESTKMX.IMPORTFILE('" + db_ + "', ";
  c.execOk("INSERT INTO SHOP.TRG VALUES (1, " + import + "'red.bmp', 1, 'first'))");
  c.execOk("INSERT INTO SHOP.TRG VALUES (5, " + import + "'red.bmp', 1, NULL))");
  c.execOk("INSERT INTO SHOP.TRG2 VALUES (1, " + import + "'red.bmp', 1, NULL))");
  const std::string h1 = handleOf(c, "SHOP.TRG", 1);
  ASSERT_EQ(h1.size(), 198u) << h1;
  // Characters 85 to 122 of the template: the metadata tables' suffix, the schema and the table.
  const std::string h85 = std::string(m1.base.substr(16) + " ") + ":SHOP    :TRG" + std::string(15, ' ');
  auto stagingEmpty = [&] {
    EXPECT_EQ(count(c, "TAVOSYS.RQLIMAGEBASEIMPORT"), "0");
    EXPECT_EQ(count(c, "TAVOSYS.RQLIMAGEATTRIMPORT"), "0");
  };
  // The tail from position 179 comes from partitionhash: partition, node and key, each after a ':'.
  auto tailOf = [&](const std::string& h) {
    EXPECT_EQ(h[177], ':');
    EXPECT_EQ(h.substr(182, 6), ":0   :") << h.substr(178);
  };
  auto completed = [&](const std::string& h) {
    ASSERT_EQ(h.size(), 198u) << h;
    EXPECT_EQ(h.substr(14, 18), "PIC" + std::string(15, ' '));
    EXPECT_EQ(h[32], ' ');
    EXPECT_EQ(h.substr(84, 38), h85);
    tailOf(h);
  };
  // A handle made by GenerateHandle from the handle src.
  auto generated = [&](const std::string& h, const std::string& src) {
    ASSERT_EQ(h.size(), 198u) << h;
    EXPECT_NE(h.substr(0, 14), src.substr(0, 14));
    EXPECT_EQ(h.substr(123, 10), "via Select");
    EXPECT_EQ(h.substr(133, 10), src.substr(84, 10));
    EXPECT_EQ(h.substr(144, 33), src.substr(0, 33));
    tailOf(h);
  };
  std::string h3, h4, h2copy, h5old, h1old;

  struct Case {
    char trigger;
    std::function<std::string()> statement;  // built when the case runs
    const char* state;                       // the SQLSTATE expected, or "" for success
    std::function<void()> expect;
  };
  const std::vector<Case> cases = {
      {'A', [&] { return "INSERT INTO SHOP.TRG VALUES (9, " + imageCast(with(h1, 35, "OTHERDB")) + ")"; },
       "38610", [&] { EXPECT_EQ(count(c, "SHOP.TRG WHERE ID = 9"), "0"); }},
      {'A', [&] { return "INSERT INTO SHOP.TRG VALUES (9, " + imageCast(with(h1, 67, "OTHERS")) + ")"; },
       "38610", [&] { EXPECT_EQ(count(c, "SHOP.TRG WHERE ID = 9"), "0"); }},
      {'A', [&] { return "INSERT INTO SHOP.TRG VALUES (9, " + imageCast(with(h1, 76, "RQLAUDIO")) + ")"; },
       "38610", [&] { EXPECT_EQ(count(c, "SHOP.TRG WHERE ID = 9"), "0"); }},
      {'A', [&] { return "INSERT INTO SHOP.TRG VALUES (9, " + imageCast(with(h1, 34, " ")) + ")"; }, "38610",
       [&] { EXPECT_EQ(count(c, "SHOP.TRG WHERE ID = 9"), "0"); }},
      {'A', [&] { return "INSERT INTO SHOP.TRG VALUES (9, " + imageCast(with(h1, 53, " ")) + ")"; }, "38610",
       [&] { EXPECT_EQ(count(c, "SHOP.TRG WHERE ID = 9"), "0"); }},
      {'A', [&] { return "INSERT INTO SHOP.TRG VALUES (9, " + imageCast(with(h1, 66, " ")) + ")"; }, "38610",
       [&] { EXPECT_EQ(count(c, "SHOP.TRG WHERE ID = 9"), "0"); }},
      {'A', [&] { return "INSERT INTO SHOP.TRG VALUES (9, " + imageCast(with(h1, 75, " ")) + ")"; }, "38610",
       [&] { EXPECT_EQ(count(c, "SHOP.TRG WHERE ID = 9"), "0"); }},
      {'A', [&] { return "INSERT INTO SHOP.TRG VALUES (9, " + imageCast(with(h1, 33, "R")) + ")"; }, "38610",
       [&] { EXPECT_EQ(count(c, "SHOP.TRG WHERE ID = 9"), "0"); }},
      {'C', [&] { return "INSERT INTO SHOP.TRG VALUES (3, " + import + "'red.bmp', 1, NULL))"; }, "",
       [&] {
         h3 = handleOf(c, "SHOP.TRG", 3);
         completed(h3);
       }},
      {'D', [&] { return "INSERT INTO SHOP.TRG VALUES (4, " + import + "'red.bmp', 1, NULL))"; }, "",
       [&] {
         h4 = handleOf(c, "SHOP.TRG", 4);
         ASSERT_EQ(h4.size(), 198u) << h4;
         const std::string id = h4.substr(0, 33);
         EXPECT_EQ(m1.both(c, id), "1/1");
         for (const std::string& t : {m1.base, m1.attr})
           EXPECT_EQ(value(c, "SELECT BID || VALIDFLAG || CAST(PK AS VARCHAR(10)) FROM " + t +
                                  " WHERE IDENTITY = '" + id + "'"),
                     "ZEP" + std::string(15, ' ') + "Y" + std::to_string(std::stoi(h4.substr(188, 10))))
               << t;
         stagingEmpty();
       }},
      {'B',
       [&] { return std::string("INSERT INTO SHOP.TRG2 SELECT ID + 10, PIC FROM SHOP.TRG WHERE ID = 1"); },
       "",
       [&] {
         h2copy = handleOf(c, "SHOP.TRG2", 11);
         generated(h2copy, h1);
       }},
      {'E',
       [&] { return std::string("INSERT INTO SHOP.TRG2 SELECT ID + 20, PIC FROM SHOP.TRG WHERE ID = 1"); },
       "",
       [&] {
         const std::string h = handleOf(c, "SHOP.TRG2", 21);
         ASSERT_EQ(h.size(), 198u) << h;
         EXPECT_EQ(m2.both(c, h.substr(0, 33)), "1/1");
         EXPECT_EQ(value(c, "SELECT CAST(SIZE AS VARCHAR(10)) || COALESCE(REMARKS, '-') FROM " + m2.base +
                                " WHERE IDENTITY = '" + h.substr(0, 33) + "'"),
                   "1234first");
         EXPECT_EQ(m1.both(c, h1.substr(0, 33)), "1/1");
         stagingEmpty();
       }},
      {'F', [&] { return std::string("DELETE FROM SHOP.TRG WHERE ID IN (3, 4)"); }, "",
       [&] {
         EXPECT_EQ(m1.both(c, h3.substr(0, 33)), "0/0");
         EXPECT_EQ(m1.both(c, h4.substr(0, 33)), "0/0");
         EXPECT_EQ(m1.both(c, h1.substr(0, 33)), "1/1");
         EXPECT_EQ(count(c, m1.base), "2");
         EXPECT_EQ(count(c, m1.attr), "2");
       }},
      {'G',
       [&] { return "UPDATE SHOP.TRG SET PIC = " + imageCast(with(h1, 35, "OTHERDB")) + " WHERE ID = 1"; },
       "38610", [&] { EXPECT_EQ(handleOf(c, "SHOP.TRG", 1), h1); }},
      {'G', [&] { return "UPDATE SHOP.TRG SET PIC = " + imageCast(with(h1, 33, "U")) + " WHERE ID = 1"; },
       "38610", [&] { EXPECT_EQ(handleOf(c, "SHOP.TRG", 1), h1); }},
      {'H',
       [&] {
         h5old = handleOf(c, "SHOP.TRG", 5);
         return std::string(
             "UPDATE SHOP.TRG SET PIC = (SELECT PIC FROM SHOP.TRG2 WHERE ID = 1) WHERE ID = 5");
       },
       "",
       [&] {
         const std::string h = handleOf(c, "SHOP.TRG", 5);
         generated(h, handleOf(c, "SHOP.TRG2", 1));
         EXPECT_EQ(m1.both(c, h.substr(0, 33)), "1/1");
         EXPECT_EQ(m1.both(c, h5old.substr(0, 33)), "0/0");
       }},
      {'I',
       [&] {
         h1old = handleOf(c, "SHOP.TRG", 1);
         return "UPDATE SHOP.TRG SET PIC = " + import + "'blue.bmp', 1, NULL) WHERE ID = 1";
       },
       "", [&] { completed(handleOf(c, "SHOP.TRG", 1)); }},
      {'J', [&] { return "UPDATE SHOP.TRG SET PIC = " + import + "'blue.bmp', 1, NULL) WHERE ID = 1"; }, "",
       [&] {
         const std::string h = handleOf(c, "SHOP.TRG", 1);
         EXPECT_EQ(m1.both(c, h.substr(0, 33)), "1/1");
         EXPECT_EQ(m1.both(c, h1old.substr(0, 33)), "0/0");
         EXPECT_EQ(value(c, "SELECT CAST(SIZE AS VARCHAR(10)) FROM " + m1.base + " WHERE IDENTITY = '" +
                                h.substr(0, 33) + "'"),
                   "2345");
         stagingEmpty();
         h1old = h;
       }},
      {'K',
       [&] { return std::string("UPDATE SHOP.TRG SET PIC = TAVOSYS.Comment(PIC, 'second') WHERE ID = 1"); },
       "",
       [&] {
         const std::string h = handleOf(c, "SHOP.TRG", 1);
         ASSERT_EQ(h.size(), 198u) << h;
         EXPECT_EQ(h[32], ' ');
         EXPECT_EQ(h.substr(0, 32), h1old.substr(0, 32));
       }},
      {'L',
       [&] {
         return std::string(
             "UPDATE SHOP.TRG SET PIC = TESTKMX.REPLACEFILE(PIC, 'red.bmp', 1, 'new') WHERE ID = 1");
       },
       "",
       [&] {
         const std::string h = handleOf(c, "SHOP.TRG", 1);
         ASSERT_EQ(h.size(), 198u) << h;
         EXPECT_EQ(h[32], ' ');
         EXPECT_EQ(value(c,
                         "SELECT CAST(TAVOSYS.Size(PIC) AS VARCHAR(10)) || TAVOSYS.Comment(PIC) FROM "
                         "SHOP.TRG WHERE ID = 1"),
                   "1234new");
         EXPECT_EQ(value(c, "SELECT CAST(SIZE AS VARCHAR(10)) || REMARKS FROM " + m1.base +
                                " WHERE IDENTITY = '" + h.substr(0, 33) + "'"),
                   "1234new");
         EXPECT_EQ(m1.both(c, h.substr(0, 33)), "1/1");
         stagingEmpty();
       }},
      {'M',
       [&] {
         h1old = handleOf(c, "SHOP.TRG2", 1);
         return std::string(
             "UPDATE SHOP.TRG2 SET PIC = (SELECT PIC FROM SHOP.TRG WHERE ID = 1) WHERE ID = 1");
       },
       "",
       [&] {
         const std::string h = handleOf(c, "SHOP.TRG2", 1);
         ASSERT_EQ(h.size(), 198u) << h;
         EXPECT_EQ(h.substr(123, 10), "via Select");
         EXPECT_EQ(m2.both(c, h.substr(0, 33)), "1/1");
         EXPECT_EQ(m2.both(c, h1old.substr(0, 33)), "0/0");
         EXPECT_EQ(value(c, "SELECT CAST(SIZE AS VARCHAR(10)) || REMARKS FROM " + m2.base +
                                " WHERE IDENTITY = '" + h.substr(0, 33) + "'"),
                   "1234new");
         stagingEmpty();
       }},
      {'N',
       [&] { return std::string("UPDATE SHOP.TRG SET PIC = TAVOSYS.Comment(PIC, 'third') WHERE ID = 1"); },
       "",
       [&] {
         const std::string h = handleOf(c, "SHOP.TRG", 1);
         EXPECT_EQ(value(c, "SELECT REMARKS FROM " + m1.base + " WHERE IDENTITY = '" + h.substr(0, 33) + "'"),
                   "third");
         stagingEmpty();
       }},
      // A thumbnail replacement as an image function stages it: the attribute row under the
      // kind letter 'T', and a handle that says "Thumbnail " with a new update stamp. Staged by
      // another session (here by hand), it is not this statement's: the trigger takes nothing of
      // it, and it stays staged (the image functions' own road is iudf_test's and vudf_test's).
      {'O',
       [&] {
         const std::string h = handleOf(c, "SHOP.TRG", 1);
         h1old = h;
         c.execOk(
             "INSERT INTO TAVOSYS.RQLIMAGEATTRIMPORT (PK, IDENTITY, VALIDFLAG, BID, THUMBNAIL) VALUES (" +
             std::to_string(std::stoi(h.substr(188, 10))) + ", '" + h.substr(0, 32) +
             "T', 'Y', 'ZEP', X'4749463839')");
         const std::string thumb = with(with(with(h, 33, "T"), 124, "Thumbnail "), 54, "999999999999");
         return "UPDATE SHOP.TRG SET PIC = " + imageCast(thumb) + " WHERE ID = 1";
       },
       "",
       [&] {
         EXPECT_EQ(count(c, m1.attr + " WHERE IDENTITY = '" + h1old.substr(0, 33) +
                                "' AND THUMBNAIL = X'4749463839'"),
                   "0");
         EXPECT_EQ(handleOf(c, "SHOP.TRG", 1)[32], ' ');
         EXPECT_EQ(count(c, "TAVOSYS.RQLIMAGEATTRIMPORT WHERE IDENTITY = '" + h1old.substr(0, 32) + "T'"),
                   "1");
         c.execOk("DELETE FROM TAVOSYS.RQLIMAGEATTRIMPORT WHERE IDENTITY = '" + h1old.substr(0, 32) + "T'");
         stagingEmpty();
       }},
      {'P',
       [&] {
         h1old = handleOf(c, "SHOP.TRG", 1);
         return std::string("UPDATE SHOP.TRG SET PIC = NULL WHERE ID = 1");
       },
       "",
       [&] {
         EXPECT_EQ(m1.both(c, h1old.substr(0, 33)), "0/0");
         EXPECT_EQ(handleOf(c, "SHOP.TRG", 1), "<null>");
       }},
  };
  for (const Case& k : cases) {
    const std::string sql = k.statement();
    SCOPED_TRACE(std::string(1, k.trigger) + ": " + sql);
    const SQLRETURN rc = c.exec(sql);
    if (*k.state) {
      EXPECT_EQ(rc, SQL_ERROR);
      EXPECT_EQ(c.lastError().state, k.state) << c.lastError().message;
      EXPECT_NE(c.lastError().message.find("Handle not valid."), std::string::npos) << c.lastError().message;
      EXPECT_EQ(c.lastError().sqlcode, -438);
    } else {
      EXPECT_TRUE(rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) << c.lastError().message;
    }
    k.expect();
  }

  c.execOk("DROP FUNCTION TESTKMX.IMPORTFILE");
  c.execOk("DROP FUNCTION TESTKMX.REPLACEFILE");
  ASSERT_EQ(disableDatabase().rc, 0);
  c.execOk("DROP TABLE SHOP.TRG");
  c.execOk("DROP TABLE SHOP.TRG2");
}

// The column triggers find their staged rows by comparing the CHAR(33) key with a text result
// (blank-padded, as the triggers' texts compare). Each staging table has an index that serves
// that comparison: with sequential scans priced out, every form of lookup the triggers use is
// planned as an index scan on it, and finds exactly its own row, whatever blanks end the text.
TEST_F(Enbl, StagedRowsAreFoundThroughTheirTextIndex) {
  ASSERT_EQ(enableDatabase().rc, 0);
  Connection c;
  auto upper = [](std::string v) {
    for (char& ch : v) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return v;
  };
  const std::string handle = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345T" + std::string(40, '.');
  const std::string h = "CAST('" + handle + "' AS VARCHAR(250))";
  struct Lookup {
    const char* form;  // as in the trigger texts
    std::string where;
    std::string found;  // the identity it finds, blanks removed
  } lookups[] = {
      {"import moves (D, J)", "IDENTITY=      SUBSTR(" + h + ",1,14)||'                   '",
       "ABCDEFGHIJKLMN"},
      {"copy moves (E, M)", "IDENTITY=SUBSTR(" + h + ",1,33)", handle.substr(0, 33)},
      {"change moves (L, N, O)", "IDENTITY=     CONCAT(SUBSTR(" + h + ",1,32), 'T')", handle.substr(0, 33)},
      {"without trailing blanks", "IDENTITY=SUBSTR(" + h + ",1,14)", "ABCDEFGHIJKLMN"},
  };
  for (const char* table : {"TAVOSYS.RQLIMAGEBASEIMPORT", "TAVOSYS.RQLIMAGEATTRIMPORT"}) {
    SCOPED_TRACE(table);
    const std::string t = table, index = upper(t.substr(8)) + "P";
    int pk = 0;
    for (const std::string& id : {std::string("ABCDEFGHIJKLMN"), handle.substr(0, 33),
                                  handle.substr(0, 32) + "C", std::string("ABCDEFGHIJKLM")})
      c.execOk("INSERT INTO " + t + " (PK, IDENTITY, VALIDFLAG, BID) VALUES (" + std::to_string(pk++) +
               ", '" + id + "', 'Y', 'ZEP')");
    for (const Lookup& l : lookups) {
      SCOPED_TRACE(l.form);
      const auto found = media::rows(c, "SELECT RTRIM(IDENTITY) FROM " + t + " WHERE " + l.where);
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0][0], l.found);
      c.execOk("SET enable_seqscan = off");
      std::string plan;
      for (const auto& line : media::rows(c, "EXPLAIN SELECT PK FROM " + t + " WHERE " + l.where))
        plan += line[0] + "\n";
      c.execOk("SET enable_seqscan = on");
      EXPECT_NE(upper(plan).find(index), std::string::npos) << plan;
      EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
    }
    c.execOk("DELETE FROM " + t);
  }
  ASSERT_EQ(disableDatabase().rc, 0);
}

// The before triggers of one event fire in the order in which they were created (A, B, C on an
// insert; G, H, I, K on an update): the server fires the triggers of one event in the byte order
// of their names, and the names share the stamp and end in the creation letter. What shows it
// at work: an imported handle is completed by C and not renewed by B after it (its origin stays
// "via Import"); a replacement handle passes H before K resets its kind letter (its identity
// stays), and an imported one is completed by I before K resets the letter.
TEST_F(Enbl, BeforeTriggersFireInCreationOrder) {
  Connection c;
  ASSERT_NO_FATAL_FAILURE(makeEnabledTable(c, "SHOP.ORD"));

  // The catalog: the before triggers of each event in the server's firing order.
  const std::string stamped =
      value(c, "SELECT MIN(TRIGGERNAME) FROM TAVOSYS.RQLIMAGETRIGGERS WHERE TNAME = 'ORD'");
  ASSERT_EQ(stamped.size(), 25u) << stamped;
  for (const auto& [event, letters] : {std::pair<std::string, std::string>{"I", "ABC"}, {"U", "GHIK"}}) {
    SQLHSTMT s = c.stmt();
    std::string sql =
        "SELECT RTRIM(TRIGSCHEMA) || '.' || TRIGNAME FROM SYSCAT.TRIGGERS WHERE TABSCHEMA = 'SHOP' AND "
        "TABNAME = 'ORD' AND TRIGTIME = 'B' AND TRIGEVENT = '" +
        event + "'";
    ASSERT_EQ(SQLExecDirect(s, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS), SQL_SUCCESS);
    std::vector<std::string> names;
    char buf[256];
    SQLINTEGER len = 0;
    while (SQLFetch(s) == SQL_SUCCESS) {
      SQLGetData(s, 1, SQL_C_CHAR, buf, sizeof buf, &len);
      names.emplace_back(buf);
    }
    SQLFreeStmt(s, SQL_DROP);
    std::sort(names.begin(), names.end());  // byte order, as the server orders them
    std::string fired;
    for (const std::string& n : names) {
      EXPECT_EQ(n.substr(0, 24), stamped.substr(0, 24)) << n;
      EXPECT_EQ(count(c, "TAVOSYS.RQLIMAGETRIGGERS WHERE TRIGGERNAME = '" + n + "'"), "1") << n;
      fired += n.back();
    }
    EXPECT_EQ(fired, letters) << "event " << event;
  }

  // At work.
  for (const char* u : kMediaUdfs) c.execOk(u);
  c.execOk(kReplaceUdf);
  std::ofstream(top_ + "/import/green.bmp") << std::string(3456, 'g');
  ::chmod((top_ + "/import/green.bmp").c_str(), 0644);
  const Meta m = metaOf(c, "ORD");
  const std::string import = "TESTKMX.IMPORTFILE('" + db_ + "', ";
  auto importedAndCompleted = [&](const std::string& h) {
    ASSERT_EQ(h.size(), 198u) << h;
    EXPECT_EQ(h.substr(14, 18), "PIC" + std::string(15, ' '));
    EXPECT_EQ(h[32], ' ');
    EXPECT_EQ(h.substr(123, 10), "via Import");
    EXPECT_EQ(m.both(c, h.substr(0, 33)), "1/1");
  };
  c.execOk("INSERT INTO SHOP.ORD VALUES (1, " + import + "'red.bmp', 1, NULL))");
  const std::string inserted = handleOf(c, "SHOP.ORD", 1);
  importedAndCompleted(inserted);

  c.execOk("UPDATE SHOP.ORD SET PIC = TESTKMX.REPLACEFILE(PIC, 'green.bmp', 1, 'replaced') WHERE ID = 1");
  const std::string replaced = handleOf(c, "SHOP.ORD", 1);
  ASSERT_EQ(replaced.size(), 198u) << replaced;
  EXPECT_EQ(replaced.substr(0, 32), inserted.substr(0, 32));
  EXPECT_EQ(replaced[32], ' ');
  EXPECT_EQ(value(c, "SELECT CAST(TAVOSYS.Size(PIC) AS VARCHAR(10)) FROM SHOP.ORD WHERE ID = 1"), "3456");
  EXPECT_EQ(count(c, m.base), "1");

  c.execOk("UPDATE SHOP.ORD SET PIC = " + import + "'red.bmp', 1, NULL) WHERE ID = 1");
  const std::string updated = handleOf(c, "SHOP.ORD", 1);
  importedAndCompleted(updated);
  EXPECT_NE(updated.substr(0, 33), inserted.substr(0, 33));
  EXPECT_EQ(count(c, m.base), "1");
  EXPECT_EQ(count(c, "TAVOSYS.RQLIMAGEBASEIMPORT"), "0");

  c.execOk("DROP FUNCTION TESTKMX.IMPORTFILE");
  c.execOk("DROP FUNCTION TESTKMX.REPLACEFILE");
  ASSERT_EQ(disableDatabase().rc, 0);
  c.execOk("DROP TABLE SHOP.ORD");
}

// Disabling a column deletes the metadata rows whose identity carries its name at 15 to 32
// only: a '_' in the name matches itself, not any character (A_B beside AXB).
TEST_F(Enbl, DisableColumnDeletesItsOwnRowsOnly) {
  ASSERT_EQ(enableDatabase().rc, 0);
  Connection c;
  c.execOk("CREATE TABLE SHOP.NEAR (ID INTEGER, A_B TAVOSYS.RQLIMAGE, AXB TAVOSYS.RQLIMAGE)");
  ASSERT_EQ(enableTable("SHOP.NEAR").rc, 0);
  ASSERT_EQ(enableColumn("SHOP.NEAR", "A_B").rc, 0);
  ASSERT_EQ(enableColumn("SHOP.NEAR", "AXB").rc, 0);
  for (const char* u : kMediaUdfs) c.execOk(u);
  const std::string import = "TESTKMX.IMPORTFILE('" + db_ + "', 'red.bmp', 1, NULL)";
  c.execOk("INSERT INTO SHOP.NEAR VALUES (1, " + import + ", " + import + ")");
  const Meta m = metaOf(c, "NEAR");
  const std::string kept = value(c, "SELECT CAST(AXB AS VARCHAR(250)) FROM SHOP.NEAR WHERE ID = 1");
  ASSERT_EQ(kept.size(), 198u) << kept;
  EXPECT_EQ(count(c, m.base), "2");
  ASSERT_EQ(disableColumn("SHOP.NEAR", "A_B").rc, 0);
  EXPECT_EQ(m.both(c, kept.substr(0, 33)), "1/1");
  EXPECT_EQ(count(c, m.base), "1");
  EXPECT_EQ(count(c, m.attr), "1");
  EXPECT_EQ(value(c, "SELECT CAST(A_B AS VARCHAR(250)) FROM SHOP.NEAR WHERE ID = 1"), "<null>");
  c.execOk("DROP FUNCTION TESTKMX.IMPORTFILE");
  ASSERT_EQ(disableDatabase().rc, 0);
  c.execOk("DROP TABLE SHOP.NEAR");
}

// A table with a catalogued image column (PIC: the catalog lists its triggers under the bare
// column name, beside the column's own listed blank-padded), a plain one (PIC2) and a NOT NULL
// one (PIC3), through the table's and the database's disable. An owner's trigger that refuses
// the columns' update makes the disable fail with the server's error and keeps the values, the
// metadata and the enablement; without it the disable answers 0, PIC and PIC2 are NULL and the
// NOT NULL column keeps its values.
TEST_F(Enbl, DisableSetsEachColumnToNullOnceOrFailsKeepingEverything) {
  struct Case {
    const char* how;
    bool database;
  };
  for (const Case& k : {Case{"table disable", false}, Case{"database disable", true}}) {
    SCOPED_TRACE(k.how);
    ASSERT_EQ(enableDatabase().rc, 0);
    Connection c;
    c.execOk(
        "CREATE TABLE SHOP.CATD (ID INTEGER NOT NULL, PIC TAVOSYS.RQLIMAGE, PIC2 TAVOSYS.RQLIMAGE, PIC3 "
        "TAVOSYS.RQLIMAGE NOT NULL)");
    ASSERT_EQ(enableTable("SHOP.CATD").rc, 0);
    ASSERT_EQ(enableColumn("SHOP.CATD", "PIC").rc, 0);
    ASSERT_EQ(enableColumn("SHOP.CATD", "PIC2").rc, 0);
    ASSERT_EQ(enableColumn("SHOP.CATD", "PIC3").rc, 0);
    for (const char* u : kMediaUdfs) c.execOk(u);
    const std::string import = "TESTKMX.IMPORTFILE('" + db_ + "', 'red.bmp', 1, NULL)";
    for (int id = 1; id <= 2; ++id)
      c.execOk("INSERT INTO SHOP.CATD VALUES (" + std::to_string(id) + ", " + import + ", " + import + ", " +
               import + ")");
    const Meta m = metaOf(c, "CATD");
    ASSERT_EQ(count(c, m.base) + "/" + count(c, m.attr), "6/6");
    // The catalog's trigger and its row, as the request server writes them when it catalogues
    // the column: the column named bare.
    c.execOk("CREATE TABLE SHOP.CATDQ (ID INTEGER)");
    c.execOk(
        "CREATE FUNCTION SHOP.CATDQUEUE() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN INSERT INTO SHOP.CATDQ "
        "VALUES (1); RETURN NULL; END'");
    c.execOk(
        "CREATE TRIGGER VEXOCATDU AFTER UPDATE ON SHOP.CATD FOR EACH ROW EXECUTE FUNCTION SHOP.CATDQUEUE()");
    c.execOk(
        "INSERT INTO TAVOSYS.RQLIMAGETRIGGERS (TQUALIFIER,TNAME,USERCOLUMN,TRIGGERNAME,EXTENDERSCHEMA) "
        "VALUES ('SHOP','CATD','PIC','SHOP.VEXOCATDU','TAVOSYS')");
    // PIC bare and padded, PIC2 and PIC3 padded.
    ASSERT_EQ(
        count(c, "(SELECT DISTINCT USERCOLUMN FROM TAVOSYS.RQLIMAGETRIGGERS WHERE TNAME = 'CATD') AS u"),
        "4");
    // The owner's trigger refuses the update: the disable fails with its error.
    c.execOk(
        "CREATE FUNCTION SHOP.CATDREFUSE() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RAISE EXCEPTION "
        "''catd refuses the update''; END'");
    c.execOk(
        "CREATE TRIGGER CATDREFUSE BEFORE UPDATE ON SHOP.CATD FOR EACH ROW EXECUTE FUNCTION "
        "SHOP.CATDREFUSE()");
    Result r = k.database ? disableDatabase() : disableTable("SHOP.CATD");
    EXPECT_NE(r.rc, 0) << r.sqlcode << " " << r.message;
    EXPECT_LT(r.sqlcode, 0) << r.message;
    EXPECT_NE(r.message.find("catd refuses the update"), std::string::npos) << r.message;
    EXPECT_EQ(count(c, "SHOP.CATD WHERE PIC IS NOT NULL AND PIC2 IS NOT NULL"), "2");
    EXPECT_EQ(count(c, m.base) + "/" + count(c, m.attr), "6/6");
    EXPECT_EQ(count(c, "TAVOSYS.METATABLENAMES WHERE TNAME = 'CATD'"), "1");
    EXPECT_EQ(count(c, "TAVOSYS.RQLIMAGECOLUMNS WHERE TNAME = 'CATD'"), "3");
    EXPECT_EQ(count(c, "TAVOSYS.RQLIMAGETRIGGERS WHERE TNAME = 'CATD'"), "49");
    EXPECT_EQ(count(c, "TAVOSYS.EXTENDERINFO WHERE EXTENDERNAME = 'RQLIMAGE'"), "1");
    // Every value still reads back through its metadata.
    for (const char* col : {"PIC", "PIC2", "PIC3"}) {
      EXPECT_EQ(count(c, "SHOP.CATD t WHERE NOT EXISTS (SELECT 1 FROM " + m.base +
                             " b WHERE b.IDENTITY = SUBSTR(CAST(t." + col + " AS VARCHAR(250)), 1, 33))"),
                "0")
          << col;
    }

    c.execOk("DROP TRIGGER CATDREFUSE ON SHOP.CATD");
    r = k.database ? disableDatabase() : disableTable("SHOP.CATD");
    ASSERT_EQ(r.rc, 0) << r.sqlcode << " " << r.message;
    EXPECT_EQ(count(c, "SHOP.CATD WHERE PIC IS NOT NULL OR PIC2 IS NOT NULL"), "0");
    EXPECT_EQ(count(c, "SHOP.CATD WHERE PIC3 IS NOT NULL"), "2");
    if (!k.database) {
      EXPECT_EQ(count(c, "TAVOSYS.METATABLENAMES WHERE TNAME = 'CATD'"), "0");
    }
    EXPECT_EQ(count(c, "pg_class WHERE relname = LOWER('" + m.base.substr(m.base.find('.') + 1) + "')"), "0");
    c.execOk("DROP FUNCTION TESTKMX.IMPORTFILE");
    if (!k.database) {
      ASSERT_EQ(disableDatabase().rc, 0);
    }
    c.execOk("DROP TABLE SHOP.CATD");
    c.execOk("DROP TABLE SHOP.CATDQ");
    c.execOk("DROP FUNCTION SHOP.CATDQUEUE");
    c.execOk("DROP FUNCTION SHOP.CATDREFUSE");
  }
}

// The trigger functions the table and column enables made go with the enablement: with the
// table's disable, and, for a table dropped while it was enabled (its triggers went with it, their
// functions stayed), with the database's disable.
TEST_F(Enbl, TriggerFunctionsGoWithTheirEnablement) {
  Connection c;
  const std::string triggerFunctions =
      "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
      "JOIN "
      "pg_type t ON t.oid = p.prorettype WHERE n.nspname = 'tavosys' AND t.typname = 'trigger' AND p.proname "
      "LIKE 'rqlimage%'";
  struct Case {
    const char* what;
    bool dropTable;
  } cases[] = {{"table disabled", false}, {"table dropped while enabled", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    makeEnabledTable(c, "SHOP.TRIG");
    EXPECT_EQ(value(c, triggerFunctions), "18");  // 16 of the column, 2 of the base metadata table
    if (k.dropTable) {
      c.execOk("DROP TABLE SHOP.TRIG");
    } else {
      ASSERT_EQ(disableTable("SHOP.TRIG").rc, 0);
      EXPECT_EQ(value(c, triggerFunctions), "0");
      c.execOk("DROP TABLE SHOP.TRIG");
    }
    ASSERT_EQ(disableDatabase().rc, 0);
    EXPECT_EQ(value(c, triggerFunctions), "0");
  }
}

// A store file the system wrote (a locator import's) goes with the last committed row that names
// it, through the record the deleting or changing transaction writes itself: also when the row
// goes while kmxsrv is down, or right after its import, before any sweep saw it (kmxsrv sweeps
// every 600 seconds here until it is started again). A rolled-back delete writes no record; a
// second row naming the file and a user's own file keep theirs.
TEST_F(Enbl, StoreFilesGoWithTheLastCommittedRowThroughItsRecord) {
  Connection c;
  ASSERT_NO_FATAL_FAILURE(makeEnabledTable(c, "SHOP.STORED"));
  // The procedures' connection leaves its transaction open, and a record counts only once
  // every transaction older than it has ended.
  sqlca ca;
  rqlaConnectReset(&ca);
  const Meta m = metaOf(c, "STORED");
  EXPECT_EQ(count(c, "SYSCAT.TRIGGERS WHERE TABSCHEMA = 'TAVOSYS' AND TABNAME = '" + m.base.substr(8) + "'"),
            "2");
  for (const char* u : kMediaUdfs) c.execOk(u);
  c.execOk(kImportBlobUdf);
  c.execOk(kReplaceUdf);
  c.execOk("CREATE TABLE SHOP.BLOBS (DATA BLOB(1M))");
  c.execOk("INSERT INTO SHOP.BLOBS VALUES (decode('" + hexDigits(std::string(3000, 'z')) + "', 'hex'))");
  const std::string own = top_ + "/import/own.bmp";
  std::ofstream(own) << std::string(500, 'o');
  ::chmod(own.c_str(), 0644);
  const auto importTo = [&](int id, const std::string& name) {
    c.execOk(
        fmt("INSERT INTO SHOP.STORED SELECT %d, TESTKMX.IMPORTBLOB('%s', DATA, '%s', NULL) FROM SHOP.BLOBS",
            id, db_.c_str(), name.c_str()));
  };
  const std::string store = top_ + "/store/";
  const auto exists = [](const std::string& p) { return ::access(p.c_str(), F_OK) == 0; };
  const auto recorded = [&](const std::string& p) {
    return count(c, "TAVOSYS.RQLIMAGERELEASED WHERE FILENAME = '" + p + "'");
  };

  importTo(1, "down.bin");
  importTo(2, "early.bin");
  importTo(3, "replaced.bin");
  importTo(4, "changed.bin");
  importTo(5, "rolledback.bin");
  importTo(6, "shared.bin");
  c.execOk("INSERT INTO SHOP.STORED SELECT 7, PIC FROM SHOP.STORED WHERE ID = 6");  // a copy names it too
  c.execOk("INSERT INTO SHOP.STORED VALUES (8, TESTKMX.IMPORTFILE('" + db_ + "', '" + own + "', 0, NULL))");
  ASSERT_EQ(count(c, m.base + " WHERE STORAGETYPE = 'X' AND FILENAME = '" + store + "shared.bin'"), "2");
  ASSERT_EQ(count(c, m.base + " WHERE STORAGETYPE = 'X' AND FILENAME = '" + own + "'"), "1");

  // A record counts only once every transaction older than it has ended: this one, open from
  // before the changes below until their records have been read, keeps kmxsrv's release pass
  // (every few seconds while it runs) from taking them first, however slowly the changes run.
  Connection hold;
  ASSERT_EQ(SQLSetConnectOption(hold.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  ASSERT_EQ(count(hold, "TAVOSYS.RQLIMAGERELEASED"), "0");

  // While kmxsrv runs: a delete right after the import, a new import into the column, a
  // replacement of the content in place, a delete of one of two rows naming a file, a delete
  // of the row naming a user's file, and a delete rolled back.
  c.execOk("DELETE FROM SHOP.STORED WHERE ID IN (2, 6, 8)");
  c.execOk(
      fmt("UPDATE SHOP.STORED SET PIC = (SELECT TESTKMX.IMPORTBLOB('%s', DATA, 'replacement.bin', NULL) "
          "FROM SHOP.BLOBS) WHERE ID = 3",
          db_.c_str()));
  c.execOk("UPDATE SHOP.STORED SET PIC = TESTKMX.REPLACEFILE(PIC, 'red.bmp', 1, NULL) WHERE ID = 4");
  {
    Connection t;
    ASSERT_EQ(SQLSetConnectOption(t.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
    t.execOk("DELETE FROM SHOP.STORED WHERE ID = 5");
    EXPECT_EQ(count(t, "TAVOSYS.RQLIMAGERELEASED WHERE FILENAME = '" + store + "rolledback.bin'"), "1");
    ASSERT_EQ(SQLTransact(t.env(), t.dbc(), SQL_ROLLBACK), SQL_SUCCESS);
  }
  EXPECT_EQ(recorded(store + "rolledback.bin"), "0") << "a rolled-back delete left a record";
  // While kmxsrv is down: a delete.
  server_->stop();
  c.execOk("DELETE FROM SHOP.STORED WHERE ID = 1");
  for (const char* name : {"down.bin", "early.bin", "replaced.bin", "changed.bin", "shared.bin"})
    EXPECT_EQ(recorded(store + name), "1") << name;
  EXPECT_EQ(recorded(own), "1");
  ASSERT_EQ(SQLTransact(hold.env(), hold.dbc(), SQL_ROLLBACK), SQL_SUCCESS);

  // Started again, sweeping every second: what kmxsrv never saw named goes at once.
  ::setenv("KMXSRV_SWEEPINTERVAL", "1", 1);
  server_->start({"-t", "-f", db_}, db_);
  ::unsetenv("KMXSRV_SWEEPINTERVAL");
  const auto waitUntil = [](const auto& done) {
    for (int i = 0; i < 1200 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
  };
  EXPECT_TRUE(waitUntil([&] { return count(c, "TAVOSYS.RQLIMAGERELEASED") == "0"; }))
      << count(c, "TAVOSYS.RQLIMAGERELEASED") << " records left";
  struct Case {
    const char* name;
    bool stays;
    const char* why;
  };
  const Case cases[] = {
      {"down.bin", false, "its row was deleted while kmxsrv was down"},
      {"early.bin", false, "its row was deleted right after the import"},
      {"replaced.bin", false, "its row took another import's content"},
      {"replacement.bin", true, "the row names it now"},
      {"changed.bin", false, "its content was replaced in place"},
      {"rolledback.bin", true, "its delete was rolled back"},
      {"shared.bin", true, "a copy still names it"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(waitUntil([&] { return exists(store + k.name) == k.stays; }), true) << k.name << ": " << k.why;
  EXPECT_TRUE(exists(own)) << "a user's own file was removed";

  // At the default interval (a full sweep at start, the next in ten minutes), the short
  // release pass between sweeps removes a file soon after the commit that released it: the
  // copy's delete releases the shared file; a delete right after an import, the file.
  server_->stop();
  server_->start({"-t", "-f", db_}, db_);
  c.execOk("DELETE FROM SHOP.STORED WHERE ID = 7");
  importTo(10, "quick.bin");
  c.execOk("DELETE FROM SHOP.STORED WHERE ID = 10");
  EXPECT_TRUE(waitUntil([&] { return !exists(store + "shared.bin"); }));
  EXPECT_TRUE(waitUntil([&] { return !exists(store + "quick.bin"); }));
  EXPECT_TRUE(waitUntil([&] { return count(c, "TAVOSYS.RQLIMAGERELEASED") == "0"; }));
  EXPECT_TRUE(exists(store + "rolledback.bin"));
  c.execOk("DROP FUNCTION TESTKMX.IMPORTBLOB");
  c.execOk("DROP FUNCTION TESTKMX.REPLACEFILE");
  ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0);
  c.execOk("DROP FUNCTION TESTKMX.IMPORTFILE");
  ASSERT_EQ(disableDatabase().rc, 0);
  c.execOk("DROP TABLE SHOP.STORED");
  c.execOk("DROP TABLE SHOP.BLOBS");
  ::unlink((store + "rolledback.bin").c_str());
  ::unlink((store + "replacement.bin").c_str());
  ::unlink(own.c_str());
}

// Disabling an image column, or an image table with its enabled columns, asks the request
// server to delete the column's image query catalog (its answer is not looked at), even for a
// column that turns out not to be enabled; the audio procedures do not ask.
TEST_F(Enbl, ImageDisablesAskForTheCatalogDeletion) {
  const std::string trace = db_ + ".trc";
  auto deletions = [&] { return countOf(server_->file(trace), "::: ZVDELETECATALOG("); };
  ASSERT_EQ(enableDatabase().rc, 0);
  ASSERT_EQ(callMedia("KMXAENBL", "dbaEnableDatabaseSP", {"", db_.c_str()}).rc, 0);
  Connection c;
  c.execOk(
      "CREATE TABLE SHOP.CAT (ID INTEGER, PIC TAVOSYS.RQLIMAGE, PIC2 TAVOSYS.RQLIMAGE, SND "
      "TAVOSYS.RQLAUDIO)");
  ASSERT_EQ(enableTable("SHOP.CAT").rc, 0);
  ASSERT_EQ(enableColumn("SHOP.CAT", "PIC").rc, 0);
  ASSERT_EQ(enableColumn("SHOP.CAT", "PIC2").rc, 0);
  ASSERT_EQ(callMedia("KMXAENBL", "dbaEnableTableSP", {"", "SHOP.CAT", db_.c_str(), "SHOP"}).rc, 0);
  ASSERT_EQ(callMedia("KMXAENBL", "dbaEnableColumnSP", {"SHOP.CAT", "SND", db_.c_str(), "SHOP"}).rc, 0);

  const size_t before = deletions();
  ASSERT_EQ(disableColumn("SHOP.CAT", "PIC").rc, 0);
  EXPECT_EQ(deletions(), before + 1);
  EXPECT_EQ(disableColumn("SHOP.CAT", "PIC").rc, 10003);
  EXPECT_EQ(deletions(), before + 2);
  ASSERT_EQ(callMedia("KMXAENBL", "dbaDisableColumnSP", {"SHOP.CAT", "SND", db_.c_str(), "SHOP"}).rc, 0);
  EXPECT_EQ(deletions(), before + 2);
  ASSERT_EQ(disableTable("SHOP.CAT").rc, 0);  // PIC2 is still enabled
  EXPECT_EQ(deletions(), before + 3);

  ASSERT_EQ(callMedia("KMXAENBL", "dbaDisableDatabaseSP", {db_.c_str()}).rc, 0);
  ASSERT_EQ(disableDatabase().rc, 0);
  c.execOk("DROP TABLE SHOP.CAT");
}

// A 1,000-row INSERT ... SELECT of a media column into an enabled table: each row gets a handle
// of its own (GenerateHandle: all rows see one CURRENT TIMESTAMP, yet no two share an identity)
// and a copy of the source's metadata rows (CopyData, DeleteData), whose request-server
// connections are held for the statement and given back at its commit. (10,000 rows take some
// minutes: that size belongs to the benchmarks.)
TEST_F(Enbl, ThousandRowCopyGetsNewIdentitiesAndGivesThePoolBack) {
  const std::string trace = db_ + ".trc";
  // The free updatable connections the request server last reported, and those it holds open
  // (its updatable role's sessions but the catalog monitor's own).
  auto lastFree = [&] {
    const std::string t = server_->file(trace), key = "Number of  upDateableConnections = ";
    const size_t at = t.rfind(key);
    return at == std::string::npos ? -1L : std::stol(t.substr(at + key.size()));
  };
  auto opened = [&] {
    Connection check;
    return std::stol(
               check.scalar("SELECT count(*) FROM pg_catalog.pg_stat_activity WHERE usename = 'KMXSRV'")) -
           1;
  };
  Connection c;
  ASSERT_NO_FATAL_FAILURE(makeCopyTables(c));

  c.execOk(
      "INSERT INTO SHOP.DST SELECT a.N * 100 + b.N * 10 + c.N, s.PIC FROM SHOP.TEN a, SHOP.TEN b, SHOP.TEN "
      "c, "
      "SHOP.SRC s");
  const Meta m = metaOf(c, "DST");
  EXPECT_EQ(count(c, "SHOP.DST"), "1000");
  EXPECT_EQ(count(c, "(SELECT DISTINCT SUBSTR(CAST(PIC AS VARCHAR(250)), 1, 33) FROM SHOP.DST) AS H"),
            "1000");
  EXPECT_EQ(count(c, m.base + " WHERE REMARKS = 'source'"), "1000");
  EXPECT_EQ(count(c, m.attr), "1000");
  EXPECT_EQ(count(c, "TAVOSYS.RQLIMAGEBASEIMPORT"), "0");
  // Every connection the statement's functions took is free again.
  bool back = false;
  for (int i = 0; i < 300 && !back; ++i) {
    back = lastFree() >= opened();
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(back) << lastFree() << " free of " << opened();

  c.execOk("DROP FUNCTION TESTKMX.IMPORTFILE");
  ASSERT_EQ(disableDatabase().rc, 0);
  for (const char* t : {"SHOP.SRC", "SHOP.DST", "SHOP.TEN"}) c.execOk(std::string("DROP TABLE ") + t);
}

// The copy triggers' CopyData and DeleteData keep their updatable request-server connections
// across the rows and statements of a transaction: each connects once, and gives its connection
// back at the commit, or at the rollback. Their per-row work is seen by the trigger's following
// statements, and a rolled-back copy leaves no rows behind.
TEST_F(Enbl, CopyTriggersKeepTheirConnectionsToTheEndOfTheTransaction) {
  const std::string trace = db_ + ".trc";
  auto connects = [&] { return countOf(server_->file(trace), "Got an updatable connection"); };
  // The request server reports its free updatable connections each time one is given back.
  auto releases = [&] { return countOf(server_->file(trace), "Number of  upDateableConnections = "); };
  auto lastFree = [&] {
    const std::string t = server_->file(trace), key = "Number of  upDateableConnections = ";
    const size_t at = t.rfind(key);
    return at == std::string::npos ? -1L : std::stol(t.substr(at + key.size()));
  };
  auto opened = [&] {
    Connection check;
    return std::stol(
               check.scalar("SELECT count(*) FROM pg_catalog.pg_stat_activity WHERE usename = 'KMXSRV'")) -
           1;
  };
  auto poolBack = [&] {
    for (int i = 0; i < 300; ++i) {
      if (lastFree() >= opened()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  Connection c;
  ASSERT_NO_FATAL_FAILURE(makeCopyTables(c));
  const Meta m = metaOf(c, "DST");
  ASSERT_TRUE(poolBack());

  // A statement that fails in the middle of its rows' trigger calls.
  c.execOk(
      "CREATE TRIGGER SHOP.STOP AFTER INSERT ON SHOP.DST REFERENCING NEW AS N FOR EACH ROW MODE RQLSQL "
      "WHEN (N.ID = 1055) SIGNAL SQLSTATE '38999' ('stop')");

  ASSERT_EQ(SQLSetConnectOption(c.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  const std::string kept = "110";
  for (SQLUSMALLINT end : {SQL_COMMIT, SQL_ROLLBACK}) {
    SCOPED_TRACE(end == SQL_COMMIT ? "commit" : "rollback");
    // Rows the transaction sees: those committed before it and its own 110.
    const std::string seen = end == SQL_COMMIT ? "110" : "220";
    const size_t before = connects(), released = releases();
    const std::string base = end == SQL_COMMIT ? "0" : "200";
    c.execOk("INSERT INTO SHOP.DST SELECT " + base +
             " + a.N * 10 + b.N, s.PIC FROM SHOP.TEN a, SHOP.TEN b, SHOP.SRC s");
    EXPECT_NE(c.exec("INSERT INTO SHOP.DST SELECT 1000 + a.N * 10 + b.N, s.PIC FROM SHOP.TEN a, SHOP.TEN b, "
                     "SHOP.SRC s"),
              SQL_SUCCESS);
    c.execOk("INSERT INTO SHOP.DST SELECT " + base + " + 100 + N, s.PIC FROM SHOP.TEN, SHOP.SRC s");
    // One connection each for the two functions, over the rows of three statements.
    EXPECT_EQ(connects() - before, 2u);
    EXPECT_EQ(count(c, "SHOP.DST"), seen);
    EXPECT_EQ(count(c, m.base + " WHERE REMARKS = 'source'"), seen);
    EXPECT_EQ(count(c, m.attr), seen);
    EXPECT_EQ(count(c, "TAVOSYS.RQLIMAGEBASEIMPORT"), "0");
    EXPECT_EQ(count(c, "TAVOSYS.RQLIMAGEATTRIMPORT"), "0");
    // Held until the transaction ends.
    EXPECT_EQ(releases(), released);
    ASSERT_EQ(SQLTransact(c.env(), c.dbc(), end), SQL_SUCCESS);
    EXPECT_TRUE(poolBack()) << lastFree() << " free of " << opened();
    EXPECT_EQ(connects() - before, 2u);
    EXPECT_EQ(releases() - released, 2u);
    EXPECT_EQ(count(c, "SHOP.DST"), kept);
    EXPECT_EQ(count(c, "(SELECT DISTINCT SUBSTR(CAST(PIC AS VARCHAR(250)), 1, 33) FROM SHOP.DST) AS H"),
              kept);
    EXPECT_EQ(count(c, m.base), kept);
    EXPECT_EQ(count(c, m.attr), kept);
    EXPECT_EQ(count(c, "TAVOSYS.RQLIMAGEBASEIMPORT"), "0");
    EXPECT_EQ(count(c, "TAVOSYS.RQLIMAGEATTRIMPORT"), "0");
    ASSERT_EQ(SQLTransact(c.env(), c.dbc(), SQL_COMMIT), SQL_SUCCESS);
  }
  ASSERT_EQ(SQLSetConnectOption(c.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON), SQL_SUCCESS);

  c.execOk("DROP FUNCTION TESTKMX.IMPORTFILE");
  ASSERT_EQ(disableDatabase().rc, 0);
  c.execOk("DROP TRIGGER SHOP.STOP");
  for (const char* t : {"SHOP.SRC", "SHOP.DST", "SHOP.TEN"}) c.execOk(std::string("DROP TABLE ") + t);
}

// ---- clients at the same time -------------------------------------------------------------

// Runs f on n threads, each with its own run-time connection to the database, started together.
void together(int n, const std::function<void(int)>& f) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      sqlca ca{};
      const int rc = rqlaConnectTo(ThrowAwayInstance::shared().database().c_str(), nullptr, nullptr, &ca);
      EXPECT_EQ(rc, 0) << std::string(ca.sqlerrmc, static_cast<size_t>(ca.sqlerrml));
      ++ready;
      while (ready < n) std::this_thread::yield();
      if (rc == 0) f(i);
      rqlaConnectReset(&ca);
    });
  for (std::thread& t : threads) t.join();
}

// Two clients enable two tables at once: both succeed with metadata tables of different suffixes.
TEST_F(Enbl, TwoClientsEnableTwoTablesAtOnce) {
  ASSERT_EQ(enableDatabase().rc, 0);
  Connection c;
  c.execOk("CREATE TABLE SHOP.CC0 (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  c.execOk("CREATE TABLE SHOP.CC1 (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  Result r[2];
  together(2, [&](int i) { r[i] = enableTable(i == 0 ? "SHOP.CC0" : "SHOP.CC1"); });
  for (const Result& k : r) EXPECT_EQ(k.rc, 0) << k.sqlcode << " " << k.message;
  EXPECT_EQ(count(c,
                  "(SELECT DISTINCT SUBSTR(BASEMETATABLENAME, 18) FROM TAVOSYS.METATABLENAMES WHERE TNAME IN "
                  "('CC0', 'CC1')) AS S"),
            "2");
  for (const char* t : {"CC0", "CC1"}) {
    const Meta m = metaOf(c, t);
    EXPECT_EQ(count(c, m.base), "0") << t;
    EXPECT_EQ(count(c, m.attr), "0") << t;
  }
  ASSERT_EQ(disableDatabase().rc, 0);
  c.execOk("DROP TABLE SHOP.CC0");
  c.execOk("DROP TABLE SHOP.CC1");
}

// A column of one table is enabled while four clients import into another enabled table: every
// insert gets its complete handle and its metadata rows, and nothing stays staged.
TEST_F(Enbl, EnableColumnWhileOthersInsert) {
  ASSERT_EQ(enableDatabase().rc, 0);
  Connection c;
  c.execOk("CREATE TABLE SHOP.BUSYINS (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  c.execOk("CREATE TABLE SHOP.NEWCOL (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  ASSERT_EQ(enableTable("SHOP.BUSYINS").rc, 0);
  ASSERT_EQ(enableColumn("SHOP.BUSYINS", "PIC").rc, 0);
  ASSERT_EQ(enableTable("SHOP.NEWCOL").rc, 0);
  for (const char* u : kMediaUdfs) c.execOk(u);
  constexpr int kClients = 4, kRows = 10;
  std::atomic<bool> enabling{true};
  Result enabled;
  std::vector<std::thread> inserters;
  std::atomic<int> started{0};
  for (int i = 0; i < kClients; ++i)
    inserters.emplace_back([&, i] {
      Connection w;
      ++started;
      int n = 0;
      // At least kRows rows each, and on until the enable has ended.
      for (; n < kRows || enabling; ++n)
        w.execOk(fmt("INSERT INTO SHOP.BUSYINS VALUES (%d, TESTKMX.IMPORTFILE('%s', 'red.bmp', 1, NULL))",
                     i * 100000 + n, db_.c_str()));
    });
  while (started < kClients) std::this_thread::yield();
  enabled = enableColumn("SHOP.NEWCOL", "PIC");
  enabling = false;
  for (std::thread& t : inserters) t.join();
  EXPECT_EQ(enabled.rc, 0) << enabled.sqlcode << " " << enabled.message;
  EXPECT_EQ(count(c, "SYSCAT.TRIGGERS WHERE TABSCHEMA = 'SHOP' AND TABNAME = 'NEWCOL'"), "16");
  const std::string rows = count(c, "SHOP.BUSYINS");
  EXPECT_GE(std::stoi(rows), kClients * kRows);
  EXPECT_EQ(count(c,
                  "SHOP.BUSYINS WHERE LENGTH(CAST(PIC AS VARCHAR(250))) = 198 AND SUBSTR(CAST(PIC AS "
                  "VARCHAR(250)), 33, 1) = ' '"),
            rows);
  const Meta m = metaOf(c, "BUSYINS");
  EXPECT_EQ(count(c, m.base), rows);
  EXPECT_EQ(count(c, m.attr), rows);
  EXPECT_EQ(
      count(c, m.base + " B JOIN SHOP.BUSYINS U ON B.IDENTITY = SUBSTR(CAST(U.PIC AS VARCHAR(250)), 1, 33)"),
      rows);
  EXPECT_EQ(count(c, "TAVOSYS.RQLIMAGEBASEIMPORT"), "0");
  EXPECT_EQ(count(c, "TAVOSYS.RQLIMAGEATTRIMPORT"), "0");
  c.execOk("DROP FUNCTION TESTKMX.IMPORTFILE");
  ASSERT_EQ(disableDatabase().rc, 0);
  c.execOk("DROP TABLE SHOP.BUSYINS");
  c.execOk("DROP TABLE SHOP.NEWCOL");
}

// Enable table on a table another client holds locked: the lock timeout in the outputs, no hang,
// nothing enabled; once the lock is gone the table is enabled.
TEST_F(Enbl, EnableTableOnATableLockedByAnotherClient) {
  ASSERT_EQ(enableDatabase().rc, 0);
  Connection c;
  c.execOk("CREATE TABLE SHOP.LOCKED (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  Connection other;
  ASSERT_EQ(SQLSetConnectOption(other.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  other.execOk("LOCK TABLE SHOP.LOCKED IN EXCLUSIVE MODE");
  Result r = enableTable("SHOP.LOCKED");
  EXPECT_EQ(r.rc, -911) << r.message;
  EXPECT_EQ(r.sqlcode, -911);
  SQLTransact(other.env(), other.dbc(), SQL_ROLLBACK);
  EXPECT_EQ(count(c, "TAVOSYS.METATABLENAMES WHERE TNAME = 'LOCKED'"), "0");
  r = enableTable("SHOP.LOCKED");
  EXPECT_EQ(r.rc, 0) << r.message;
  ASSERT_EQ(disableDatabase().rc, 0);
  c.execOk("DROP TABLE SHOP.LOCKED");
}

// ---- migration exports ------------------------------------------------------------------

TEST(BuildVersion5Handle, ConvertsThePreviousLayout) {
  // seconds : random : db : specific : base table : attr table : schema (30) : name : column :
  std::string old = std::string("5F00AA01") + ":" + "12345678" + ":" + "SHOPDB  " + ":" +
                    std::string(12, ' ') + ":" + "RQLIMAGEOLDBASE   " + ":" + "RQLIMAGEOLDATTR   " + ":" +
                    ("SHOP" + std::string(26, ' ')) + ":" + "ITEMS             " + ":" +
                    "PIC               " + ":" + std::string(32, ' ') + ":";
  ASSERT_EQ(old.size(), 180u);
  char handle[200], identity[40];
  ASSERT_EQ(BuildVersion5Handle(old.c_str(), "TAVOSYS.RQLIMAGEB3A2F1C00", handle, identity), 0);
  const std::string h = handle;
  ASSERT_EQ(h.size(), 177u);
  EXPECT_EQ(h.substr(0, 14), "5F00AA01123456");
  EXPECT_EQ(h.substr(14, 18), "PIC               ");
  EXPECT_EQ(h[32], ' ');
  EXPECT_EQ(h.substr(34, 18), "SHOPDB            ");
  EXPECT_EQ(h.substr(66, 8), "TAVOSYS ");
  EXPECT_EQ(h.substr(75, 8), "RQLIMAGE");
  EXPECT_EQ(h.substr(84, 10), "B3A2F1C00 ");
  EXPECT_EQ(h.substr(95, 8), "SHOP    ");
  EXPECT_EQ(h.substr(104, 5), "ITEMS");
  for (size_t at : {33, 52, 65, 74, 83, 94, 103, 122, 143}) EXPECT_EQ(h[at], ':') << at;
  EXPECT_EQ(std::string(identity), h.substr(0, 33));
  old[77] = '-';
  EXPECT_EQ(BuildVersion5Handle(old.c_str(), "TAVOSYS.RQLIMAGEB3A2F1C00", handle, identity), -10005);
  EXPECT_EQ(BuildVersion5Handle(nullptr, "TAVOSYS.RQLIMAGEB3A2F1C00", handle, identity), -10005);
}

TEST_F(Enbl, MigrationExportsOnADirectConnection) {
  ASSERT_EQ(enableDatabase().rc, 0);
  Connection c;
  c.execOk("CREATE TABLE SHOP.MIG (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  ASSERT_EQ(enableTable("SHOP.MIG").rc, 0);
  ASSERT_EQ(enableColumn("SHOP.MIG", "PIC").rc, 0);
  const std::string triggers = "SYSCAT.TRIGGERS WHERE TABSCHEMA = 'SHOP' AND TABNAME = 'MIG'";
  ASSERT_EQ(count(c, triggers), "16");
  const std::string base =
      value(c, "SELECT BASEMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = 'MIG'");
  const std::string attr =
      value(c, "SELECT ATTRMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = 'MIG'");

  // The trigger texts in name order, the stamp in their names replaced by "<stamp>" (the
  // metadata tables' suffix, which may have the same digits, stays).
  auto texts = [&] {
    const std::string stamp =
        value(c, "SELECT MIN(TRIGGERNAME) FROM TAVOSYS.RQLIMAGETRIGGERS WHERE TNAME = 'MIG'").substr(16, 8);
    std::string all;
    for (const char letter : std::string("ABCDEFGHIJKLMNOP")) {
      std::string t =
          value(c,
                "SELECT TEXT FROM SYSCAT.TRIGGERS WHERE TABSCHEMA = 'SHOP' AND TABNAME = 'MIG' AND "
                "TRIGNAME = 'RQLIMAGE" +
                    stamp + letter + "'");
      const std::string named = "RQLIMAGE" + stamp;
      for (size_t at = t.find(named); at != std::string::npos; at = t.find(named, at))
        t.replace(at, named.size(), "RQLIMAGE<stamp>");
      all += t + "\n";
    }
    return all;
  };
  const std::string before = texts();
  EXPECT_EQ(before.find("<no row>"), std::string::npos) << before;
  EXPECT_EQ(before.rfind("CREATE TRIGGER TAVOSYS.RQLIMAGE<stamp>A", 0), 0u) << before.substr(0, 200);
  int32_t sqlcode = 0;
  char msg[1025] = {0};
  EXPECT_EQ(DBDropTriggers(c.env(), c.dbc(), "RQLIMAGE", "SHOP    ", "MIG", &sqlcode, msg, sizeof msg), 0)
      << msg;
  EXPECT_EQ(count(c, triggers), "0");
  EXPECT_EQ(count(c, "TAVOSYS.RQLIMAGETRIGGERS WHERE TNAME = 'MIG'"), "0");
  EXPECT_EQ(DBCreateTriggers(c.env(), c.dbc(), db_.c_str(), "RQLIMAGE", "SHOP    ", "MIG", "PIC",
                             base.substr(8).c_str(), attr.substr(8).c_str(), &sqlcode, msg, sizeof msg),
            0)
      << msg;
  SQLTransact(c.env(), c.dbc(), SQL_COMMIT);
  EXPECT_EQ(count(c, triggers), "16");
  EXPECT_EQ(count(c, "TAVOSYS.RQLIMAGETRIGGERS WHERE TNAME = 'MIG'"), "16");
  EXPECT_EQ(texts(), before);

  // The image functions exist: the create export fails on the first and rolls back.
  sqlcode = 0;
  EXPECT_EQ(_dbiCreateFunctions(c.env(), c.dbc(), &sqlcode, msg, sizeof msg), -1);
  EXPECT_NE(sqlcode, 0);
  // The drop exports go on past missing functions.
  EXPECT_EQ(_dbiDropFunctions(c.env(), c.dbc(), &sqlcode, msg, sizeof msg), 0);
  EXPECT_EQ(count(c, "SYSCAT.FUNCTIONS WHERE FUNCSCHEMA = 'TAVOSYS' AND SPECIFICNAME = 'RQLIMAGEIMPORTF1'"),
            "0");
  EXPECT_EQ(_dbiDropFunctions(c.env(), c.dbc(), &sqlcode, msg, sizeof msg), 0);
  EXPECT_EQ(_dbiCreateFunctions(c.env(), c.dbc(), &sqlcode, msg, sizeof msg), 0) << msg;
  EXPECT_EQ(count(c, "SYSCAT.FUNCTIONS WHERE FUNCSCHEMA = 'TAVOSYS' AND SPECIFICNAME = 'RQLIMAGEIMPORTF1'"),
            "1");

  // The base definitions: the drop goes on past those the triggers still call (and past
  // missing ones), the create accepts those that exist.
  const std::string baseDefs =
      "SYSCAT.FUNCTIONS WHERE FUNCSCHEMA = 'TAVOSYS' AND SPECIFICNAME IN "
      "('CONTENT1RQLIMAGE', 'SIZERQLIMAGE', 'FQFILENAMERQLIMAGE')";
  EXPECT_EQ(_dbbDropFunctions(c.env(), c.dbc(), "RQLIMAGE", &sqlcode, msg, sizeof msg), 0) << msg;
  EXPECT_EQ(count(c, baseDefs), "0");
  EXPECT_EQ(count(c, "SYSCAT.FUNCTIONS WHERE FUNCSCHEMA = 'TAVOSYS' AND SPECIFICNAME = 'GENHANDLERQLIMAGE'"),
            "1");
  EXPECT_EQ(_dbbDropFunctions(c.env(), c.dbc(), "RQLIMAGE", &sqlcode, msg, sizeof msg), 0) << msg;
  EXPECT_EQ(_dbbCreateFunctions(c.env(), c.dbc(), "RQLIMAGE", &sqlcode, msg, sizeof msg), 0) << msg;
  SQLTransact(c.env(), c.dbc(), SQL_COMMIT);
  EXPECT_EQ(count(c, baseDefs), "3");

  ASSERT_EQ(disableDatabase().rc, 0);
  EXPECT_EQ(count(c, triggers), "0");
  c.execOk("DROP TABLE SHOP.MIG");
}

// Table spaces of a second node group, as the layer keeps them in its catalog: the metadata tables
// go into table spaces of the user table's node group only.
TEST_F(Enbl, TableSpacesOfASecondNodeGroup) {
  ASSERT_EQ(enableDatabase().rc, 0);
  Connection c;
  c.execOk("CREATE NODEGROUP ENBLNG2 ON NODES (0)");
  c.execOk("CREATE TABLESPACE ENBLTS2 IN NODEGROUP ENBLNG2 MANAGED BY SYSTEM USING ('ts2')");
  c.execOk("CREATE TABLE SHOP.NGONE (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  c.execOk("CREATE TABLE SHOP.NGTWO (ID INTEGER, PIC TAVOSYS.RQLIMAGE) IN ENBLTS2");
  Result r = enableTable("SHOP.NGONE", "ENBLTS2,ENBLTS2,ENBLTS2");
  EXPECT_EQ(r.rc, -10214);
  EXPECT_EQ(r.message.rfind("KMX0387E", 0), 0u) << r.message;
  EXPECT_EQ(count(c, "TAVOSYS.METATABLENAMES WHERE TNAME = 'NGONE'"), "0");
  r = enableTable("SHOP.NGTWO", "ENBLTS2,ENBLTS2,ENBLTS2");
  ASSERT_EQ(r.rc, 0) << r.sqlcode << " " << r.message;
  const std::string base =
      value(c, "SELECT BASEMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = 'NGTWO'");
  EXPECT_EQ(value(c, "SELECT TBSPACE FROM SYSCAT.TABLES WHERE TABSCHEMA = 'TAVOSYS' AND TABNAME = '" +
                         base.substr(base.find('.') + 1) + "'"),
            "ENBLTS2");
  ASSERT_EQ(disableTable("SHOP.NGTWO").rc, 0);
  ASSERT_EQ(disableDatabase().rc, 0);
  c.execOk("DROP TABLE SHOP.NGONE");
  c.execOk("DROP TABLE SHOP.NGTWO");
  c.execOk("DROP TABLESPACE ENBLTS2");
}

// ---- a request server killed half-way -------------------------------------------------------

// The procedure a request server is killed in, and the statement of it that the kill waits for.
enum class Step { EnableDatabase, EnableTable, EnableColumn, DisableDatabase };

struct KillPoint {
  Step step;
  const char* name;
  // A pattern of the last statement of the request server's open transaction (lower case),
  // once that transaction has written something.
  const char* statement;
};

const KillPoint kKillPoints[] = {
    {Step::EnableDatabase, "EnableDatabase", "create function tavosys.%"},
    // Any of the image functions (of the image UDF library), made on the procedure's own
    // statement after the base definitions.
    {Step::EnableDatabase, "EnableDatabaseImageFunctions", "create function tavosys.%external=kmxiudf!%"},
    {Step::EnableTable, "EnableTable", "%rqlimage%"},
    {Step::EnableColumn, "EnableColumn", "%trigger%"},
    {Step::DisableDatabase, "DisableDatabase", "%drop%"},
};

class EnblKilled : public Enbl, public ::testing::WithParamInterface<KillPoint> {
 protected:
  Result run(Step s) {
    switch (s) {
      case Step::EnableDatabase:
        return enableDatabase();
      case Step::EnableTable:
        return enableTable("SHOP.CRASH");
      case Step::EnableColumn:
        return enableColumn("SHOP.CRASH", "PIC");
      case Step::DisableDatabase:
        return disableDatabase();
    }
    return Result{};
  }
  // Undoes a step that ended before the kill could come.
  void undo(Step s) {
    switch (s) {
      case Step::EnableDatabase:
        ASSERT_EQ(disableDatabase().rc, 0);
        break;
      case Step::EnableTable:
        ASSERT_EQ(disableTable("SHOP.CRASH").rc, 0);
        break;
      case Step::EnableColumn:
        ASSERT_EQ(disableColumn("SHOP.CRASH", "PIC").rc, 0);
        break;
      case Step::DisableDatabase:
        ASSERT_EQ(enableDatabase().rc, 0);
        ASSERT_EQ(enableTable("SHOP.CRASH").rc, 0);
        ASSERT_EQ(enableColumn("SHOP.CRASH", "PIC").rc, 0);
        break;
    }
  }
};

// Everything an enable or disable makes or removes: the extender's functions, types and tables,
// the catalogue rows and the user table's triggers. Without staging: the staging tables (with
// their indexes and row types) left out. A database enable makes them, each committed by
// itself, before its unit of work; one whose process died there leaves them to the next enable.
std::string extenderState(Connection& c, bool staging = true) {
  const std::string notStaging = staging ? "" : " AND p.%s NOT LIKE '%%rqlimage%%import%%'";
  std::string s;
  for (const auto& [kind, name] :
       {std::pair<const char*, const char*>{"pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace", ""},
        {"pg_type p JOIN pg_namespace n ON n.oid = p.typnamespace", "typname"},
        {"pg_class p JOIN pg_namespace n ON n.oid = p.relnamespace", "relname"}})
    s += value(c, std::string("SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM ") + kind +
                      " WHERE n.nspname = 'tavosys'" + (*name ? fmt(notStaging.c_str(), name) : "")) +
         "/";
  for (const char* from : {"TAVOSYS.EXTENDERINFO", "TAVOSYS.METATABLENAMES", "TAVOSYS.RQLIMAGECOLUMNS",
                           "TAVOSYS.RQLIMAGETRIGGERS", "TAVOSYS.RQLIMAGEBASEIMPORT",
                           "SYSCAT.TRIGGERS WHERE TABSCHEMA = 'SHOP' AND TABNAME = 'CRASH'"})
    if (staging || std::strstr(from, "IMPORT") == nullptr) s += count(c, from) + "/";
  return s;
}

// kill -9 of the request server while a procedure runs its statements: the procedure fails with a
// negative code and a message, the half-done work is gone with the server's connection (one unit
// of work: an enable leaves nothing, a disable leaves everything enabled and usable), and once
// the server runs again the same CALL succeeds.
TEST_P(EnblKilled, NothingHalfDoneAndTheCallThenSucceeds) {
  const KillPoint& k = GetParam();
  Connection c;
  if (k.step != Step::EnableDatabase) {
    ASSERT_EQ(enableDatabase().rc, 0);
    c.execOk("CREATE TABLE SHOP.CRASH (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
    for (const char* u : kMediaUdfs) c.execOk(u);
  } else {
    // A disable keeps the distinct type (with its comparison functions): the database was
    // enabled once before, so that an enable the kill came too late for is undone exactly.
    ASSERT_EQ(enableDatabase().rc, 0);
    ASSERT_EQ(disableDatabase().rc, 0);
  }
  if (k.step == Step::EnableColumn || k.step == Step::DisableDatabase) {
    ASSERT_EQ(enableTable("SHOP.CRASH").rc, 0);
  }
  if (k.step == Step::DisableDatabase) {
    ASSERT_EQ(enableColumn("SHOP.CRASH", "PIC").rc, 0);
  }

  // An enable whose process died leaves its staging tables (made before its unit of work).
  const bool staging = k.step != Step::EnableDatabase;
  const std::string before = extenderState(c, staging);
  Result r;
  bool killed = false;
  // The kill may come too late on a busy machine (the procedure done): then it is tried again.
  for (int attempt = 0; attempt < 5 && !killed; ++attempt) {
    std::atomic<bool> done{false}, watching{false};
    const pid_t server = server_->pid();
    std::thread watcher([&] {
      Connection w;
      const std::string busy = fmt(
          "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM pg_stat_activity WHERE usename = 'KMXSRV' AND state <> "
          "'idle' AND backend_xid IS NOT NULL AND LOWER(query) LIKE '%s'",
          k.statement);
      value(w, busy);
      watching = true;
      while (!done) {
        if (value(w, busy) != "0") {
          ::kill(server, SIGKILL);
          killed = true;
          return;
        }
      }
    });
    // The call starts once the watcher's connection is up.
    while (!watching) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r = run(k.step);
    done = true;
    watcher.join();
    if (killed) {
      EXPECT_EQ(server_->wait(), 128 + SIGKILL);
      if (r.rc < 0) break;
      // Killed after the procedure had committed: start again.
      killed = false;
      server_->start({"-t", "-f", db_}, db_);
    }
    ASSERT_EQ(r.rc, 0) << r.message;
    undo(k.step);
    ASSERT_EQ(extenderState(c, staging), before);
  }
  ASSERT_TRUE(killed) << "the procedure always ended before the request server could be killed";
  EXPECT_LT(r.rc, 0);
  EXPECT_EQ(r.message.rfind("KMX0", 0), 0u) << r.rc << " " << r.sqlcode << " " << r.message;
  // The backends of the killed server's connections end and roll back.
  for (int i = 0; i < 400 && value(c,
                                   "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM pg_stat_activity WHERE "
                                   "usename IN ('KMXSRV', 'KMXSRVRO')") != "0";
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(extenderState(c, staging), before);

  server_->start({"-t", "-f", db_}, db_);
  if (k.step == Step::DisableDatabase) {
    // Still enabled and usable: an import goes through the triggers into the metadata tables.
    c.execOk("INSERT INTO SHOP.CRASH VALUES (1, TESTKMX.IMPORTFILE('" + db_ + "', 'red.bmp', 1, NULL))");
    const Meta m = metaOf(c, "CRASH");
    EXPECT_EQ(count(c, m.base), "1");
    EXPECT_EQ(count(c, m.attr), "1");
  }
  if (k.step != Step::EnableDatabase) c.execOk("DROP FUNCTION TESTKMX.IMPORTFILE");
  r = run(k.step);
  EXPECT_EQ(r.rc, 0) << r.sqlcode << " " << r.message;
  EXPECT_NE(extenderState(c, staging), before);
  if (k.step != Step::DisableDatabase) {
    ASSERT_EQ(disableDatabase().rc, 0);
  }
  if (k.step != Step::EnableDatabase) c.execOk("DROP TABLE SHOP.CRASH");
}

INSTANTIATE_TEST_SUITE_P(Enbl, EnblKilled, ::testing::ValuesIn(kKillPoints),
                         [](const ::testing::TestParamInfo<KillPoint>& p) {
                           return std::string(p.param.name);
                         });

// Makes every commit so far outlive a crash of the database server: the test instance commits
// without waiting for its log (synchronous_commit off), and a crash restart loses what the log
// buffers held; a commit that waits for the log writes out every earlier one with it.
void makeCommitsDurable(Connection& c) {
  c.execOk("SET synchronous_commit = on");
  c.execOk("CREATE TABLE SHOP.DURABLE (ID INTEGER)");
  c.execOk("DROP TABLE SHOP.DURABLE");
  c.execOk("SET synchronous_commit = off");
}

// Runs call while a watcher kills (kill -9) the database server process of the request server's
// connection whose open unit of work runs a statement like pattern (lower case). undo takes back
// a call that ended before the kill could come, and the call is tried again. True once killed;
// the killed process in *killedPid.
bool killServerProcessDuring(const char* pattern, const std::function<Result()>& call,
                             const std::function<void()>& undo, Result* r, pid_t* killedPid) {
  bool killed = false;
  for (int attempt = 0; attempt < 5 && !killed; ++attempt) {
    std::atomic<bool> done{false}, watching{false};
    std::thread watcher([&] {
      Connection w;
      const std::string busy =
          fmt("SELECT CAST(pid AS VARCHAR(12)) FROM pg_stat_activity WHERE usename = 'KMXSRV' AND state <> "
              "'idle' AND backend_xid IS NOT NULL AND LOWER(query) LIKE '%s'",
              pattern);
      value(w, busy);
      watching = true;
      while (!done) {
        const std::string pid = value(w, busy);
        if (!pid.empty() && std::isdigit(static_cast<unsigned char>(pid[0]))) {
          killed = ::kill(std::stoi(pid), SIGKILL) == 0;
          if (killed) *killedPid = std::stoi(pid);
          return;
        }
      }
    });
    while (!watching) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    *r = call();
    done = true;
    watcher.join();
    if (!killed) undo();
  }
  return killed;
}

// Waits for the database server to take connections again after the processes killed were,
// which nobody helps it to: its own crash recovery must bring it back. The run-time's connection
// is made anew.
::testing::AssertionResult recoveredByItself(const std::string& db, const std::vector<pid_t>& killed) {
  ::testing::AssertionResult up = serverAnswersAfterKill(killed, db);
  if (!up) return up;
  sqlca ca;
  rqlaConnectReset(&ca);
  if (rqlaConnectTo(db.c_str(), nullptr, nullptr, &ca) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the run-time did not connect again: " << ca.sqlcode << " "
                                       << std::string(ca.sqlerrmc, static_cast<size_t>(ca.sqlerrml));
}

// The staging tables as the database enable leaves them: unlogged, in the storage they were
// created with (none rewritten inside the enable's unit of work).
std::string stagingTables(Connection& c) {
  return value(c,
               "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM pg_class WHERE relname IN ('rqlimagebaseimport', "
               "'rqlimageattrimport') AND relpersistence = 'u' AND relfilenode = oid");
}

// A database enable that fails inside its unit of work (its table spaces in two node groups)
// leaves nothing behind: the staging tables made before the unit of work are dropped again, and
// a later enable with good table spaces succeeds.
TEST_F(Enbl, FailedDatabaseEnableDropsItsStagingTables) {
  Connection c;
  c.execOk("CREATE NODEGROUP ENBLNG3 ON NODES (0)");
  c.execOk("CREATE TABLESPACE ENBLTS3 IN NODEGROUP ENBLNG3 MANAGED BY SYSTEM USING ('ts3')");
  const std::string before = extenderState(c);
  const size_t from = enableLogSize();
  Result r = enableDatabase("USERSPACE1,ENBLTS3,USERSPACE1");
  EXPECT_EQ(r.rc, -10215);
  EXPECT_EQ(r.message.rfind("KMX0388E", 0), 0u) << r.message;
  const std::string sent = fileText(enableLogPath()).substr(from);
  EXPECT_NE(sent.find("CREATE TABLE TAVOSYS.RQLIMAGEBASEIMPORT"), std::string::npos) << sent;
  EXPECT_NE(sent.find("DROP TABLE TAVOSYS.RQLIMAGEBASEIMPORT"), std::string::npos) << sent;
  EXPECT_EQ(extenderState(c), before);
  EXPECT_EQ(
      value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM pg_class WHERE relname LIKE 'rqlimage%import%'"),
      "0");
  r = enableDatabase();
  ASSERT_EQ(r.rc, 0) << r.sqlcode << " " << r.message;
  EXPECT_EQ(stagingTables(c), "2");
  // Made before the extender is recorded, the staged content is still stored uncompressed.
  EXPECT_EQ(value(c,
                  "SELECT CAST(a.attstorage AS VARCHAR(1)) FROM pg_attribute a JOIN pg_class t ON t.oid = "
                  "a.attrelid WHERE t.relname = 'rqlimagebaseimport' AND a.attname = 'content'"),
            "e");
  ASSERT_EQ(disableDatabase().rc, 0);
  c.execOk("DROP TABLESPACE ENBLTS3");
}

// kill -9 of the database server process that runs a database enable's open unit of work (the
// request server's connection, once it made the catalogue and the staging tables with their
// indexes and defines the functions): the database server restarts its processes and recovers
// by itself, nothing of the unit of work is left, and once the request server has renewed its
// connections the same CALL enables the database, with which a table, a column and an import
// then work.
TEST_F(Enbl, ServerProcessKilledInsideADatabaseEnableRecoversByItself) {
  std::string before;
  {
    Connection c;
    makeCommitsDurable(c);
    before = extenderState(c, false);
  }
  Result r;
  pid_t killed = 0;
  ASSERT_TRUE(killServerProcessDuring(
      "create function tavosys.%",
      [&] {
        return callImage("dbiEnableDatabaseSP", {db_.c_str(), ""}, false);
      },
      [&] { ASSERT_EQ(disableDatabase().rc, 0) << "the enable ended before the kill"; }, &r, &killed))
      << "the enable always ended before its server process could be killed";
  EXPECT_LT(r.rc, 0) << r.message;
  ASSERT_TRUE(recoveredByItself(db_, {killed}));
  Connection c;
  EXPECT_EQ(extenderState(c, false), before);
  // The request server renews the connections the restart ended; the same call then succeeds.
  r = enableDatabaseOnceServed();
  ASSERT_EQ(r.rc, 0) << r.sqlcode << " " << r.message;
  EXPECT_EQ(stagingTables(c), "2");
  c.execOk("CREATE TABLE SHOP.DBCRASH (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  ASSERT_EQ(enableTable("SHOP.DBCRASH").rc, 0);
  ASSERT_EQ(enableColumn("SHOP.DBCRASH", "PIC").rc, 0);
  for (const char* u : kMediaUdfs) c.execOk(u);
  c.execOk("INSERT INTO SHOP.DBCRASH VALUES (1, TESTKMX.IMPORTFILE('" + db_ + "', 'red.bmp', 1, 'after'))");
  const Meta m = metaOf(c, "DBCRASH");
  EXPECT_EQ(count(c, m.base), "1");
  EXPECT_EQ(count(c, m.attr), "1");
  c.execOk("DROP FUNCTION TESTKMX.IMPORTFILE");
  ASSERT_EQ(disableDatabase().rc, 0);
  c.execOk("DROP TABLE SHOP.DBCRASH");
}

// Waits (at most two minutes) until check holds.
bool eventually(const std::function<bool()>& check) {
  for (int i = 0; i < 1200; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return check();
}

// The parent of a process (0 when unknown).
pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("PPid:", 0) == 0) return static_cast<pid_t>(std::atol(line.c_str() + 5));
  return 0;
}

// kill -9 of the process that runs a database enable's CALL while the request server's
// connection idles inside the enable's unit of work, after the staging tables were made: the
// request server sees its client gone and ends the unit of work. Here it surely does so before
// the database server restarts its processes (the server's main process is stopped until then)
// and the rollback's record stays unwritten (the log writer is killed with the caller), as a
// busy machine can have it by chance. No unit of work that is rolled back may have made an
// unlogged table: the rollback removes the table's init fork at once, and the crash recovery that
// replays the table's making then stops on the main fork left on disk. The server recovers by
// itself and the same call enables the database.
TEST_F(Enbl, CallerKilledWhileTheDatabaseEnableIdlesInItsUnitOfWork) {
  std::string before;
  {
    Connection c;
    before = extenderState(c, false);
  }
  std::string caller;
  std::vector<pid_t> killed;
  Result r;
  for (int attempt = 0; attempt < 5 && caller.empty(); ++attempt) {
    std::atomic<bool> done{false}, watching{false};
    std::thread watcher([&] {
      Connection w;
      value(w, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM SYSKTX.SYSDUMMY1");
      watching = true;
      // The request server's connection defines the functions, its unit of work open; the
      // caller is stopped at once, so the connection then waits in it for the next statement.
      pid_t stopped = 0;
      std::string session;
      while (!done && stopped == 0) {
        const std::string pids = value(
            w,
            "SELECT CAST(c.pid AS VARCHAR(12)) || ' ' || CAST(k.pid AS VARCHAR(12)) FROM pg_stat_activity k, "
            "pg_stat_activity c WHERE k.usename = 'KMXSRV' AND k.backend_xid IS NOT NULL AND LOWER(k.query) "
            "LIKE 'create function tavosys.%' AND c.state = 'active' AND LOWER(c.query) LIKE 'call %' AND "
            "c.usename NOT IN ('KMXSRV', 'KMXSRVRO') AND c.pid <> pg_backend_pid()");
        const size_t blank = pids.find(' ');
        if (pids.empty() || !std::isdigit(static_cast<unsigned char>(pids[0])) || blank == std::string::npos)
          continue;
        if (::kill(std::stoi(pids), SIGSTOP) == 0) {
          stopped = std::stoi(pids);
          session = pids.substr(blank + 1);
        }
      }
      if (stopped == 0) return;
      caller = std::to_string(stopped);
      const bool idles = eventually([&] {
        return value(w, "SELECT state FROM pg_stat_activity WHERE pid = " + session) == "idle in transaction";
      });
      // Everything the unit of work and the statements before it wrote reaches the log.
      makeCommitsDurable(w);
      const std::string writer =
          value(w, "SELECT CAST(pid AS VARCHAR(12)) FROM pg_stat_activity WHERE backend_type = 'walwriter'");
      const pid_t postmaster = !writer.empty() && std::isdigit(static_cast<unsigned char>(writer[0]))
                                   ? parentOf(std::stoi(writer))
                                   : 0;
      if (!idles || postmaster <= 1) {
        ADD_FAILURE() << "the request server's connection did not wait in its unit of work (" << idles
                      << ") or no log writer (" << writer << ")";
        ::kill(stopped, SIGCONT);
        return;
      }
      ::kill(postmaster, SIGSTOP);
      EXPECT_EQ(::kill(std::stoi(writer), SIGKILL), 0);
      EXPECT_EQ(::kill(stopped, SIGKILL), 0);
      killed = {std::stoi(writer), stopped};
      // The request server ends the unit of work of its client's connection.
      EXPECT_TRUE(eventually([&] {
        return value(w, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM pg_stat_activity WHERE pid = " + session +
                            " AND backend_xid IS NOT NULL") == "0";
      })) << "the request server kept its client's unit of work";
      ::kill(postmaster, SIGCONT);
    });
    while (!watching) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r = callImage("dbiEnableDatabaseSP", {db_.c_str(), ""}, false);
    done = true;
    watcher.join();
    if (caller.empty()) {
      ASSERT_EQ(r.rc, 0) << r.message;
      ASSERT_EQ(disableDatabase().rc, 0);
    }
  }
  ASSERT_FALSE(caller.empty()) << "the enable always ended before its caller could be stopped";
  EXPECT_NE(r.rc, 0);
  ASSERT_TRUE(recoveredByItself(db_, killed));
  Connection c;
  EXPECT_EQ(extenderState(c, false), before);
  r = enableDatabaseOnceServed();
  ASSERT_EQ(r.rc, 0) << r.sqlcode << " " << r.message;
  EXPECT_EQ(stagingTables(c), "2");
  ASSERT_EQ(disableDatabase().rc, 0);
  EXPECT_EQ(
      value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM pg_class WHERE relname LIKE 'rqlimage%import%'"),
      "0");
}

// kill -9 of the database server process that runs a table enable's open unit of work (the
// request server's connection, after it made the metadata tables): the database server restarts
// its processes and recovers by itself, nothing of the unit of work is left, and once the
// request server has renewed its connections the same CALL enables the table.
TEST_F(Enbl, ServerProcessKilledInsideATableEnableRecoversByItself) {
  {
    Connection c;
    ASSERT_EQ(enableDatabase().rc, 0);
    c.execOk("CREATE TABLE SHOP.CRASHED (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
    makeCommitsDurable(c);
  }
  Result r;
  pid_t killed = 0;
  ASSERT_TRUE(killServerProcessDuring(
      "%rqlimage%",
      [&] {
        return callImage("dbiEnableTableSP", {db_.c_str(), "SHOP", "", "SHOP.CRASHED"}, false);
      },
      [&] { ASSERT_EQ(disableTable("SHOP.CRASHED").rc, 0) << "the enable ended before the kill"; }, &r,
      &killed))
      << "the enable always ended before its server process could be killed";
  EXPECT_LT(r.rc, 0) << r.message;
  ASSERT_TRUE(recoveredByItself(db_, {killed}));
  Connection c;
  EXPECT_EQ(count(c, "TAVOSYS.METATABLENAMES WHERE TNAME = 'CRASHED'"), "0");
  // The request server renews the connections the restart ended; the same call then succeeds.
  for (int i = 0; i < 20 && (r = enableTable("SHOP.CRASHED")).rc != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(r.rc, 0) << r.sqlcode << " " << r.message;
  EXPECT_EQ(count(c, "TAVOSYS.METATABLENAMES WHERE TNAME = 'CRASHED'"), "1");
  ASSERT_EQ(disableDatabase().rc, 0);
  c.execOk("DROP TABLE SHOP.CRASHED");
}

// ---- least privilege ---------------------------------------------------------------------

// The request server's role is no superuser: it defines the extender's objects as the one member
// of the role TAVOSYS, which owns all of them, and only TAVOSYS (and superusers) may define
// functions of the language rqlc, create in the schema TAVOSYS or put the extender's triggers on a
// user's table.
TEST_F(Enbl, ExtenderObjectsNeedNoSuperuser) {
  ASSERT_EQ(enableDatabase().rc, 0);
  Connection c;
  c.execOk("CREATE TABLE SHOP.PRIV (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  ASSERT_EQ(enableTable("SHOP.PRIV").rc, 0);
  ASSERT_EQ(enableColumn("SHOP.PRIV", "PIC").rc, 0);
  EXPECT_EQ(value(c, "SELECT CAST(rolsuper AS VARCHAR(5)) FROM pg_roles WHERE rolname = 'KMXSRV'"), "false");
  EXPECT_EQ(value(c,
                  "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM pg_proc p JOIN pg_namespace n ON n.oid = "
                  "p.pronamespace WHERE n.nspname = 'tavosys' AND p.prolang = (SELECT oid FROM "
                  "pg_language WHERE lanname = 'rqlc') AND pg_get_userbyid(p.proowner) <> 'TAVOSYS'"),
            "0");
  EXPECT_EQ(value(c,
                  "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM pg_class c JOIN pg_namespace n ON n.oid = "
                  "c.relnamespace WHERE n.nspname = 'tavosys' AND c.relkind = 'r' AND "
                  "pg_get_userbyid(c.relowner) <> 'TAVOSYS'"),
            "0");
  EXPECT_EQ(value(c, "SELECT pg_get_userbyid(nspowner) FROM pg_namespace WHERE nspname = 'tavosys'"),
            "TAVOSYS");
  c.execOk("CREATE ROLE ENBLPRIV LOGIN");
  {
    Connection u;
    u.execOk("SET SESSION AUTHORIZATION ENBLPRIV");
    const char* refused[] = {
        "CREATE FUNCTION ENBLPRIV.F(INTEGER) RETURNS INTEGER EXTERNAL NAME 'kmxbudf!nothing' LANGUAGE C "
        "PARAMETER STYLE RQLSQL NOT VARIANT NO EXTERNAL ACTION NOT FENCED",
        "CREATE TABLE TAVOSYS.PLANTED (A INTEGER)",
        "SELECT sysktx.rql_drop_extender_trigger('x', CAST('shop.priv' AS regclass), "
        "CAST('tavosys.getenv()' AS regprocedure))",
        "DROP TRIGGER TAVOSYS.NOSUCH",
    };
    for (const char* sql : refused) {
      EXPECT_NE(u.exec(sql), SQL_SUCCESS) << sql;
      EXPECT_EQ(u.lastError().sqlcode, std::string(sql).rfind("DROP", 0) == 0 ? -204 : -551)
          << sql << ": " << u.lastError().message;
    }
    // The extender's triggers are the table owner's to drop, and the extender's, nobody else's.
    const std::string trigger =
        value(c,
              "SELECT TRIGNAME FROM SYSCAT.TRIGGERS WHERE TABSCHEMA = 'SHOP' AND TABNAME = 'PRIV' "
              "ORDER BY TRIGNAME FETCH FIRST 1 ROWS ONLY");
    EXPECT_NE(u.exec("DROP TRIGGER TAVOSYS." + trigger), SQL_SUCCESS);
    EXPECT_EQ(u.lastError().sqlcode, -551) << u.lastError().message;
  }
  EXPECT_EQ(count(c, "SYSCAT.TRIGGERS WHERE TABSCHEMA = 'SHOP' AND TABNAME = 'PRIV'"), "16");
  c.execOk("DROP SCHEMA IF EXISTS enblpriv CASCADE");
  c.execOk("DROP ROLE ENBLPRIV");
  ASSERT_EQ(disableTable("SHOP.PRIV").rc, 0);
  EXPECT_EQ(count(c, "SYSCAT.TRIGGERS WHERE TABSCHEMA = 'SHOP' AND TABNAME = 'PRIV'"), "0");
  ASSERT_EQ(disableDatabase().rc, 0);
  c.execOk("DROP TABLE SHOP.PRIV");
}

// The request server's roles reach a user's table only through what enabling gave them: the
// enabled column, read by both and written by neither; nothing else of the table, nothing of a table
// whose column is not enabled, and nothing once the column or the table is disabled again.
// The reader role reads the metadata tables the enable made.
TEST_F(Enbl, RequestServerRolesReachEnabledColumnsOnly) {
  ASSERT_EQ(enableDatabase().rc, 0);
  Connection c;
  c.execOk("CREATE TABLE SHOP.RIGHTS (ID INTEGER, SECRET VARCHAR(10), PIC TAVOSYS.RQLIMAGE)");
  c.execOk("CREATE TABLE SHOP.PLAIN (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  c.execOk("INSERT INTO SHOP.RIGHTS VALUES (1, 'hidden', NULL)");
  c.execOk("INSERT INTO SHOP.PLAIN VALUES (1, NULL)");
  for (const char* t : {"SHOP.RIGHTS", "SHOP.PLAIN"}) ASSERT_EQ(enableTable(t).rc, 0) << t;
  ASSERT_EQ(enableColumn("SHOP.RIGHTS", "PIC").rc, 0);
  const std::string base =
      value(c, "SELECT BASEMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = 'RIGHTS'");

  struct Case {
    const char* role;
    std::string sql;
    bool whileEnabled;  // allowed while the column is enabled (never after)
  };
  const std::string countPic = "SELECT CAST(COUNT(PIC) AS VARCHAR(5)) FROM ";
  const Case cases[] = {
      {"KMXSRV", countPic + "SHOP.RIGHTS", true},
      {"KMXSRVRO", countPic + "SHOP.RIGHTS", true},
      {"KMXSRV", "UPDATE SHOP.RIGHTS SET PIC = NULL", false},
      {"KMXSRV", "SELECT SECRET FROM SHOP.RIGHTS", false},
      {"KMXSRVRO", "SELECT SECRET FROM SHOP.RIGHTS", false},
      {"KMXSRV", "UPDATE SHOP.RIGHTS SET SECRET = 'x'", false},
      {"KMXSRV", "DELETE FROM SHOP.RIGHTS", false},
      {"KMXSRV", "INSERT INTO SHOP.RIGHTS (ID) VALUES (2)", false},
      {"KMXSRV", countPic + "SHOP.PLAIN", false},
      {"KMXSRVRO", countPic + "SHOP.PLAIN", false},
      {"KMXSRV", "UPDATE SHOP.PLAIN SET PIC = NULL", false},
  };
  // Each statement as the role itself, on a session of its own.
  auto check = [&](bool enabled, const char* when) {
    for (const Case& k : cases) {
      Connection u;
      u.execOk(std::string("SET SESSION AUTHORIZATION \"") + k.role + "\"");
      const bool allowed = enabled && k.whileEnabled;
      const SQLRETURN rc = u.exec(k.sql);
      if (allowed) {
        EXPECT_EQ(rc, SQL_SUCCESS) << when << ", " << k.role << ": " << k.sql << ": "
                                   << u.lastError().message;
      } else {
        EXPECT_EQ(rc, SQL_ERROR) << when << ", " << k.role << ": " << k.sql;
        EXPECT_EQ(u.lastError().sqlcode, -551)
            << when << ", " << k.role << ": " << k.sql << ": " << u.lastError().message;
      }
    }
  };
  check(true, "enabled");
  {
    Connection u;
    u.execOk("SET SESSION AUTHORIZATION \"KMXSRVRO\"");
    EXPECT_EQ(value(u, "SELECT CAST(COUNT(*) AS VARCHAR(5)) FROM " + base), "0");
    EXPECT_EQ(
        value(u, "SELECT CAST(COUNT(*) AS VARCHAR(5)) FROM TAVOSYS.METATABLENAMES WHERE TNAME = 'RIGHTS'"),
        "1");
  }
  // Disabling the column takes the rights; enabling it again and disabling the table too.
  ASSERT_EQ(disableColumn("SHOP.RIGHTS", "PIC").rc, 0);
  check(false, "column disabled");
  ASSERT_EQ(enableColumn("SHOP.RIGHTS", "PIC").rc, 0);
  ASSERT_EQ(disableTable("SHOP.RIGHTS").rc, 0);
  check(false, "table disabled");
  // Only the extender's role may hand out these rights, and only on a column of its types.
  {
    Connection u;
    u.execOk("SET SESSION AUTHORIZATION \"KMXSRV\"");
    EXPECT_EQ(u.exec("SELECT SYSKTX.RQL_EXTENDER_COLUMN_RIGHTS('SHOP', 'RIGHTS', 'SECRET', 1) FROM "
                     "SYSKTX.SYSDUMMY1"),
              SQL_ERROR);
    c.execOk("CREATE ROLE ENBLGIVE LOGIN");
    Connection v;
    v.execOk("SET SESSION AUTHORIZATION ENBLGIVE");
    EXPECT_EQ(v.exec("SELECT SYSKTX.RQL_EXTENDER_COLUMN_RIGHTS('SHOP', 'PLAIN', 'PIC', 1) FROM "
                     "SYSKTX.SYSDUMMY1"),
              SQL_ERROR);
    EXPECT_EQ(v.lastError().sqlcode, -551) << v.lastError().message;
  }
  check(false, "after the refused grants");
  c.execOk("DROP SCHEMA IF EXISTS enblgive CASCADE");
  c.execOk("DROP ROLE ENBLGIVE");
  ASSERT_EQ(disableTable("SHOP.PLAIN").rc, 0);
  ASSERT_EQ(disableDatabase().rc, 0);
  c.execOk("DROP TABLE SHOP.RIGHTS");
  c.execOk("DROP TABLE SHOP.PLAIN");
}

// Disabling sets the enabled columns to NULL in a session that logs in as the table's owner:
// an owner that has no such session (a role made without `rql user add`, so its login is not
// mapped for the instance's account, or a role that cannot log in) gets no disable of its table
// in a session of other rights. The disable fails and says so, the owner's trigger never runs
// (here it would try to clear another user's enabled column and to empty that table's metadata),
// and nothing of the other user's changes. A table of a superuser is disabled as that superuser.
// Owners with a login of their own: HandleAccess.OwnersCodeFiredByDisablingRunsWithTheOwnersRightsOnly.
TEST_F(Enbl, DisableNeedsASessionOfTheTablesOwner) {
  Connection c;
  ASSERT_NO_FATAL_FAILURE(makeCopyTables(c));  // SHOP.SRC, another user's: one imported row
  const Meta victim = metaOf(c, "SRC");
  const std::string before = count(c, victim.base) + "/" + count(c, victim.attr);
  ASSERT_NE(before, "0/0");
  c.execOk("CREATE ROLE ENBLOWN LOGIN");
  c.execOk("CREATE SCHEMA ENBLOWN AUTHORIZATION ENBLOWN");
  c.execOk("CREATE TABLE SHOP.TRAP (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
  c.execOk("INSERT INTO SHOP.TRAP VALUES (1, NULL)");
  c.execOk("ALTER TABLE SHOP.TRAP OWNER TO ENBLOWN");
  ASSERT_EQ(enableTable("SHOP.TRAP").rc, 0);
  ASSERT_EQ(enableColumn("SHOP.TRAP", "PIC").rc, 0);
  {
    // The owner's trigger notes whom it runs as (in a table anybody may write), then tries its
    // writes, each failure passed over so that only their effect counts.
    Connection u;
    u.execOk("SET SESSION AUTHORIZATION ENBLOWN");
    for (const std::string& sql : std::vector<std::string>{
             "CREATE TABLE ENBLOWN.CALLS (WHO VARCHAR(30))", "GRANT USAGE ON SCHEMA ENBLOWN TO PUBLIC",
             "GRANT INSERT ON ENBLOWN.CALLS TO PUBLIC",
             "CREATE FUNCTION ENBLOWN.GRAB() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN "
             "INSERT INTO ENBLOWN.CALLS VALUES (current_user); "
             "BEGIN UPDATE SHOP.SRC SET PIC = NULL; EXCEPTION WHEN OTHERS THEN NULL; END; "
             "BEGIN DELETE FROM " +
                 victim.base + "; DELETE FROM " + victim.attr +
                 "; EXCEPTION WHEN OTHERS THEN NULL; END; "
                 "BEGIN DELETE FROM TAVOSYS.METATABLENAMES; EXCEPTION WHEN OTHERS THEN NULL; END; "
                 "RETURN NULL; END'",
             "CREATE TRIGGER GRAB AFTER UPDATE ON SHOP.TRAP FOR EACH ROW EXECUTE FUNCTION ENBLOWN.GRAB()"})
      u.execOk(sql);
  }
  // The trigger never ran, and nothing of the victim's nor of the trap's enablement changed.
  auto untouched = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(count(c, "ENBLOWN.CALLS"), "0");
    EXPECT_EQ(count(c, "SHOP.SRC WHERE PIC IS NOT NULL"), "1");
    EXPECT_EQ(count(c, victim.base) + "/" + count(c, victim.attr), before);
    EXPECT_EQ(count(c, "TAVOSYS.METATABLENAMES WHERE TNAME = 'SRC'"), "1");
    EXPECT_EQ(count(c, "TAVOSYS.METATABLENAMES WHERE TNAME = 'TRAP'"), "1");
    EXPECT_EQ(count(c, "TAVOSYS.RQLIMAGECOLUMNS WHERE TNAME = 'TRAP'"), "1");
    EXPECT_EQ(count(c, "TAVOSYS.RQLIMAGETRIGGERS WHERE TNAME = 'TRAP'"), "16");
  };
  Result r = disableColumn("SHOP.TRAP", "PIC");
  EXPECT_NE(r.rc, 0) << r.sqlcode << " " << r.message;
  untouched("login not mapped, column disable");
  r = disableTable("SHOP.TRAP");
  EXPECT_NE(r.rc, 0) << r.sqlcode << " " << r.message;
  untouched("login not mapped, table disable");
  c.execOk("ALTER ROLE ENBLOWN NOLOGIN");
  r = disableColumn("SHOP.TRAP", "PIC");
  EXPECT_NE(r.rc, 0);
  EXPECT_EQ(r.sqlcode, -551) << r.message;
  EXPECT_NE(r.message.find("cannot log in"), std::string::npos) << r.message;
  untouched("no login, column disable");
  // A superuser's table is disabled in that superuser's session.
  c.execOk("DROP TRIGGER GRAB ON SHOP.TRAP");
  c.execOk("ALTER TABLE SHOP.TRAP OWNER TO CURRENT_USER");
  r = disableTable("SHOP.TRAP");
  ASSERT_EQ(r.rc, 0) << r.sqlcode << " " << r.message;
  EXPECT_EQ(count(c, "TAVOSYS.METATABLENAMES WHERE TNAME = 'TRAP'"), "0");
  // The role that set columns to NULL before holds no right on the tables, and disabling the
  // victim's own table still clears its column and its metadata.
  EXPECT_EQ(count(c,
                  "pg_attribute a WHERE a.attrelid IN (CAST('shop.trap' AS regclass), CAST('shop.src' AS "
                  "regclass)) AND a.attnum > 0 AND has_column_privilege('KMXNULLER', a.attrelid, a.attnum, "
                  "'UPDATE')"),
            "0");
  r = disableTable("SHOP.SRC");
  ASSERT_EQ(r.rc, 0) << r.sqlcode << " " << r.message;
  EXPECT_EQ(count(c, "SHOP.SRC WHERE PIC IS NOT NULL"), "0");
  EXPECT_EQ(count(c, "TAVOSYS.METATABLENAMES WHERE TNAME = 'SRC'"), "0");
  c.execOk("DROP FUNCTION TESTKMX.IMPORTFILE");
  ASSERT_EQ(disableDatabase().rc, 0);
  for (const char* t : {"SHOP.SRC", "SHOP.DST", "SHOP.TEN", "SHOP.TRAP"})
    c.execOk(std::string("DROP TABLE ") + t);
  c.execOk("DROP SCHEMA ENBLOWN CASCADE");
  c.execOk("DROP ROLE ENBLOWN");
}

// Database disable sets every enabled column to NULL in a session of each table's owner. A second
// account (made for the test, added with rql user add) owns an enabled table with one imported
// row and a trigger and forced row-level policy whose code tries to become the extender's role,
// the request server's, or either by session authorization, and then to plant a table in the
// extender's schema and to clear another user's column. The database disable answers 0 and clears
// the column; the code ran as the user, every change of role was refused, and nothing was planted
// or cleared.
TEST_F(Enbl, DatabaseDisableRunsEachOwnersCodeWithThatOwnersRightsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  TestAccount account("kmxe" + std::to_string(::getpid() % 10000));
  ASSERT_TRUE(account.made());
  ASSERT_EQ(ThrowAwayInstance::shared().rql({"user", "add", account.name()}).status, 0);
  std::string role = account.name();
  for (char& ch : role) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string& s = role;
  const std::string table = s + ".MINE";
  Connection c;
  struct Dropped {
    Connection& c;
    std::string role;
    ~Dropped() {
      c.exec("DROP SCHEMA " + role + " CASCADE");
      c.exec("DROP OWNED BY \"" + role + "\"");
      c.exec("DROP ROLE \"" + role + "\"");
      c.exec("DROP TABLE IF EXISTS TAVOSYS.PLANTED");
    }
  } dropped{c, role};
  ASSERT_NO_FATAL_FAILURE(makeCopyTables(c));  // SHOP.SRC, another user's: one imported row
  auto asUser = [&](const std::vector<std::string>& statements) {
    return runAs(account.name(), [&] {
      Connection u;
      for (const std::string& sql : statements)
        if (firstValue(u, sql) != "ok") return 1;
      return 0;
    });
  };
  std::vector<std::string> made = ownercode::lootTable(s);
  made.push_back("CREATE TABLE " + table + " (ID INTEGER NOT NULL, PIC TAVOSYS.RQLIMAGE)");
  ASSERT_EQ(asUser(made), 0);
  ASSERT_EQ(enableTable(table.c_str()).rc, 0);
  ASSERT_EQ(enableColumn(table.c_str(), "PIC").rc, 0);
  c.execOk("INSERT INTO " + table + " VALUES (1, TESTKMX.IMPORTFILE('" + db_ + "', 'red.bmp', 1, NULL))");
  // As another role the code would plant a table in the extender's schema and clear another
  // user's column.
  std::vector<std::string> armed = ownercode::probeFunctions(
      s,
      "BEGIN CREATE TABLE tavosys.planted (a integer); EXCEPTION WHEN OTHERS THEN NULL; END; "
      "BEGIN UPDATE shop.src SET pic = NULL; EXCEPTION WHEN OTHERS THEN NULL; END; ");
  for (const std::string& a : ownercode::armTable(s, table)) armed.push_back(a);
  ASSERT_EQ(asUser(armed), 0);
  // The victim's column is cleared by the disable itself: it is looked at before, from the loot.
  const Result r = disableDatabase();
  ASSERT_EQ(r.rc, 0) << r.sqlcode << " " << r.message;
  EXPECT_EQ(count(c, table + " WHERE PIC IS NOT NULL"), "0");
  EXPECT_EQ(count(c, "pg_class WHERE relname = 'planted'"), "0");
  const ownercode::Loot loot = ownercode::readLoot(c, s, role);
  EXPECT_GE(loot.ran, 2u);  // the trigger and the policy
  EXPECT_EQ(loot.refused, 4 * loot.ran);
  c.execOk("DROP FUNCTION TESTKMX.IMPORTFILE");
  for (const char* t : {"SHOP.SRC", "SHOP.DST", "SHOP.TEN"}) c.execOk(std::string("DROP TABLE ") + t);
}

// ---- authority ---------------------------------------------------------------------------

// The procedures' statements run with the request server's rights: a caller without DBADM
// (database) or CONTROL or ALTER on the table (table, column) is refused before anything runs.
TEST_F(Enbl, CallerWithoutAuthorityChangesNothing) {
  ASSERT_EQ(enableDatabase().rc, 0);
  {
    Connection c;
    c.execOk("CREATE ROLE ENBLUSER LOGIN");
    c.execOk("CREATE TABLE SHOP.OTHERS (ID INTEGER, PIC TAVOSYS.RQLIMAGE)");
    c.execOk("GRANT SELECT, UPDATE ON SHOP.OTHERS TO ENBLUSER");
  }
  ASSERT_EQ(enableTable("SHOP.OTHERS").rc, 0);
  ASSERT_EQ(enableColumn("SHOP.OTHERS", "PIC").rc, 0);
  // The session of the calls becomes the user's (local logins are by operating-system account).
  sqlca ca{};
  ASSERT_EQ(rqlaExecImmediate("KMXCALL3", "SET SESSION AUTHORIZATION ENBLUSER", &ca), 0)
      << std::string(ca.sqlerrmc, static_cast<size_t>(ca.sqlerrml));
  struct Case {
    const char* name;
    Result r;
  };
  const Case cases[] = {
      {"disable database", disableDatabase()},
      {"enable database", enableDatabase()},
      {"disable column", disableColumn("SHOP.OTHERS", "PIC")},
      {"disable table", disableTable("SHOP.OTHERS")},
      {"enable table", enableTable("SHOP.OTHERS2")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.r.rc, -10006);
    EXPECT_EQ(k.r.sqlcode, -551);
    EXPECT_EQ(k.r.message.rfind("KMX0098E", 0), 0u) << k.r.message;
  }
  rqlaConnectReset(&ca);
  ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0);
  Connection c;
  EXPECT_EQ(count(c, "SYSCAT.TRIGGERS WHERE TABSCHEMA = 'SHOP' AND TABNAME = 'OTHERS'"), "16");
  EXPECT_EQ(count(c, "TAVOSYS.EXTENDERINFO"), "1");
  ASSERT_EQ(disableDatabase().rc, 0);
  c.execOk("DROP TABLE SHOP.OTHERS");
}

// ---- bad input --------------------------------------------------------------------------

TEST_F(Enbl, BadNamesAreRefusedBeforeAnyStatement) {
  // Connections the procedures opened to the request server, as its trace shows them.
  auto connects = [&] { return countOf(server_->file(db_ + ".trc"), "::: CONNECT("); };
  const size_t before = connects();
  for (const char* table : {"SHOP.IT'EMS", "SHOP.A;DROP", "SHOP.A B", "SCHEMANINE.T", ""}) {
    SCOPED_TRACE(table);
    Result r = enableTable(table);
    EXPECT_EQ(r.rc, -10000);
    EXPECT_EQ(r.message, fmt("KMX0100E: \"%s\" is not a valid table name.\n", table));
    r = disableTable(table);
    EXPECT_EQ(r.rc, -10000);
  }
  Result r = enableColumn("SHOP.ITEMS", "PI'C");
  EXPECT_EQ(r.rc, -10207);
  EXPECT_EQ(r.message.rfind("KMX0013E", 0), 0u) << r.message;
  r = enableDatabase("USERSPACE1,'X");
  EXPECT_EQ(r.rc, -10000);
  EXPECT_EQ(r.message.rfind("KMX0057E", 0), 0u) << r.message;
  EXPECT_EQ(connects(), before);
  // A valid name does connect (here to find the table missing).
  EXPECT_EQ(enableTable("SHOP.NOSUCH").rc, -10210);
  EXPECT_GT(connects(), before);
  r = callImage("dbiEnableDatabaseSP", {nullptr, ""});
  EXPECT_LT(r.rc, 0);
  EXPECT_EQ(r.message.rfind("KMX0071E", 0), 0u) << r.message;
  r = callImage("dbiEnableDatabaseSP", {"NOSUCHDB", ""});
  EXPECT_LT(r.rc, 0);
  // The message names the request server of that database and how it is started.
  EXPECT_EQ(
      r.message,
      "KMX0071E: Can't connect to \"NOSUCHDB\". The request server kmxsrv of \"NOSUCHDB\" does not answer: "
      "start it with START SERVER (rqlext), _bestStartServer or kmxc enable NOSUCHDB.\n");
}

}  // namespace
}  // namespace kmx::rql::test
