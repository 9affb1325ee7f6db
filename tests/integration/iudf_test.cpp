// iudf_test.cpp: the image import UDFs of kmxiudf inside the database server, with kmxsrv
// serving the database, on a throw-away instance: the image enable procedures define the
// functions and enable a column, TAVOSYS.RQLImage imports files made by netpbm, and the
// attribute rows are checked against the files; then the errors of bad input.
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fifo_watchdog.h"
#include "kmxsrv_process.h"
#include "kmxtrace.h"
#include "media_fixture.h"
#include "proc_vars.h"
#include "rql_fixture.h"
#include "rqlapp.h"
#include "short_pictures.h"
#include "trace_test_env.h"
#include "velloran.h"

namespace kmx::rql::test {
namespace {

using kmx::test::cutWhereItsRowsHoldAMark;
using kmx::test::endCodeAfterOnePixel;

using kmx::nbase::test::ProcArea;
using kmx::trace::test::Child;
using kmx::trace::test::daemonsWriting;
using kmx::trace::test::readFile;
using kmx::trace::test::shellQuote;
using media::failure;
using media::rows;
using media::value;

// The database server takes KMXPATH and the file-name settings from this process when the test
// environment starts the instance; the directories are made once the instance's owner is known.
const std::string kTop = mediaTop("iudftop");
[[maybe_unused]] const bool kSettingsSet = [] {
  ::setenv("KMXPATH", IUDF_KMXPATH, 1);
  ::setenv("RQLMMPATH", (kTop + "/import").c_str(), 1);
  ::setenv("RQLMMSTORE", (kTop + "/store").c_str(), 1);
  ::setenv("RQLMMTEMP", (kTop + "/temp").c_str(), 1);
  ::setenv("RQLMMEXPORT", (kTop + "/export").c_str(), 1);
  return true;
}();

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
    makeSettingsDirectories(top_, owner, {"import", "store", "temp", "export"});
    for (const char* name : {"gradient.ppm", "my picture.ppm", "o'brien.ppm"}) {
      const std::string p = top_ + "/import/" + name;
      const std::string cmd = "ppmmake rgb:40/80/c0 640 480 > \"" + p + "\"";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      ::chmod(p.c_str(), 0644);
    }
    // 24-bit BMP files of three sizes, and thumbnail files of 32700 and 32701 bytes.
    struct Bmp {
      const char* name;
      int width;
      int height;
    };
    for (const Bmp& b :
         {Bmp{"gradient.bmp", 640, 480}, Bmp{"other.bmp", 320, 200}, Bmp{"third.bmp", 100, 50}}) {
      const std::string p = top_ + "/import/" + b.name;
      const std::string cmd = "pgmramp -lr " + std::to_string(b.width) + " " + std::to_string(b.height) +
                              " | pgmtoppm rgb:ff/80/00 | ppmtobmp -bpp 24 > '" + p + "' 2>/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      ::chmod(p.c_str(), 0644);
    }
    for (int size : {32700, 32701}) {
      const std::string p = top_ + "/import/thumb" + std::to_string(size) + ".gif";
      std::ofstream(p, std::ios::binary) << "GIF89a" << std::string(static_cast<size_t>(size - 6), 'x');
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

  // Makes path with the shell command's output (empty when the command fails); its bytes.
  static std::string madeFile(const std::string& path, const std::string& command) {
    if (std::system(("(" + command + ") > '" + path + "' 2>/dev/null").c_str()) != 0) return {};
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

// A PostScript page imported through SQL is rendered in the sandbox of its conversion: a page
// that writes a file into the database server's temporary directory and deletes one of the
// server's account there fails the import and changes nothing; the page without them imports.
TEST_F(ImageUdf, APostScriptPageImportedStaysInItsSandbox) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  ASSERT_NO_THROW(inst.placeServerFiles({APS2RAS_PATH}, "bin"));
  Connection c;
  // The server's temporary directory: its TMPDIR, else /tmp.
  const std::string pid = value(c, "SELECT CAST(PG_BACKEND_PID() AS VARCHAR(12))");
  std::string tmp = "/tmp";
  const std::string env = kmx::trace::test::readFile("/proc/" + pid + "/environ");
  for (size_t at = 0; at < env.size();) {
    const size_t end = std::min(env.find('\0', at), env.size());
    if (env.compare(at, 7, "TMPDIR=") == 0 && end > at + 7) tmp = env.substr(at + 7, end - at - 7);
    at = end + 1;
  }
  const std::string victim = tmp + "/kmxps_victim." + std::to_string(::getpid());
  const std::string evidence = tmp + "/kmxps_evidence." + std::to_string(::getpid());
  std::ofstream(victim) << "victim";
  if (struct passwd* pw = inst.owner().empty() ? nullptr : ::getpwnam(inst.owner().c_str())) {
    ASSERT_EQ(::chown(victim.c_str(), pw->pw_uid, pw->pw_gid), 0);
  }
  const auto page = [&](const std::string& name, const std::string& body) {
    const std::string p = top_ + "/import/" + name;
    std::ofstream(p) << "%!PS\n" << body << "\n0 0 1 setrgbcolor 72 72 144 144 rectfill showpage\n";
    ::chmod(p.c_str(), 0644);
  };
  page("trespass.ps",
       "/f (" + evidence + ") (w) file def f (x) writestring f closefile (" + victim + ") deletefile");
  page("plain.ps", "");
  EXPECT_NE(failure(c, "INSERT INTO DEMO.PICTURES VALUES (92, 'ps', TAVOSYS.RQLImage('" + db_ +
                           "', 'trespass.ps', 'CPS', 1, NULL))"),
            "");
  EXPECT_EQ(kmx::trace::test::readFile(victim), "victim");
  EXPECT_NE(::access(evidence.c_str(), F_OK), 0);
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (93, 'ps', TAVOSYS.RQLImage('" + db_ +
           "', 'plain.ps', 'CPS', 1, NULL))");
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM DEMO.PICTURES WHERE ID = 93"), "1");
  c.execOk("DELETE FROM DEMO.PICTURES WHERE ID IN (92, 93)");
  ::unlink(victim.c_str());
  ::unlink(evidence.c_str());
}

// Strips whose thumbnail side falls below one pel import with a thumbnail; a file that opens
// but that no reader takes fails with the unsupported format, not with "cannot open".
TEST_F(ImageUdf, StripsImportAndFilesNoReaderTakesAreOfAnUnsupportedFormat) {
  Connection c;
  c.execOk("DELETE FROM DEMO.PICTURES");
  const std::string dir = top_ + "/import/";
  struct Strip {
    int width, height;
  };
  int id = 60;
  for (const Strip& k : {Strip{300, 2}, Strip{1001, 6}, Strip{6, 1001}}) {
    const std::string wh = std::to_string(k.width) + "x" + std::to_string(k.height);
    SCOPED_TRACE(wh);
    const std::string name = "strip" + wh + ".bmp";
    ASSERT_EQ(
        std::system(("ppmmake rgb:80/80/80 " + std::to_string(k.width) + " " + std::to_string(k.height) +
                     " | ppmtobmp -bpp 24 > '" + dir + name + "' 2>/dev/null")
                        .c_str()),
        0);
    ::chmod((dir + name).c_str(), 0644);
    c.execOk("INSERT INTO DEMO.PICTURES VALUES (" + std::to_string(++id) + ", 'strip', TAVOSYS.RQLImage('" +
             db_ + "', '" + name + "', 'ASIS', 1, NULL))");
    EXPECT_EQ(attributes(c, id), std::to_string(k.width) + "," + std::to_string(k.height) + ",256,BMP,:DONE");
    EXPECT_EQ(value(c,
                    "SELECT SUBSTR(CAST(TAVOSYS.Thumbnail(PIC) AS VARCHAR(8000)), 1, 10) FROM DEMO.PICTURES "
                    "WHERE ID = " +
                        std::to_string(id)),
              "\\x47494638");
    ::unlink((dir + name).c_str());
  }

  struct Unread {
    const char* name;
    const char* bytes;
    const char* format;
  };
  for (const Unread& k :
       {Unread{"empty.bmp", "", "ASIS"}, Unread{"empty", "", "ASIS"},
        Unread{"words.gif", "no image here", "ASIS"}, Unread{"words", "no image here", "ASIS"},
        Unread{"words.ppm", "no image here", "PPM"}}) {
    SCOPED_TRACE(k.name);
    std::ofstream(dir + k.name, std::ios::binary) << k.bytes;
    ::chmod((dir + k.name).c_str(), 0644);
    const std::string sql = "INSERT INTO DEMO.PICTURES VALUES (90, 'unread', TAVOSYS.RQLImage('" + db_ +
                            "', '" + k.name + "', '" + k.format + "', 1, NULL))";
    EXPECT_EQ(c.exec(sql), SQL_ERROR);
    EXPECT_EQ(c.lastError().state, "38670");
    EXPECT_NE(c.lastError().message.find("Unsupported format."), std::string::npos) << c.lastError().message;
    ::unlink((dir + k.name).c_str());
  }
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM DEMO.PICTURES WHERE ID = 90"), "0");
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.RQLIMAGEATTRIMPORT"), "0");
  EXPECT_EQ(tempFiles(), 0);
  c.execOk("DELETE FROM DEMO.PICTURES");
}

// A patent image data file imports without a side file in the database server's current
// directory, its cluster's data directory: no header dump there, no new entry at all.
TEST_F(ImageUdf, PatentDataImportLeavesTheDataDirectoryAsItWas) {
  const std::string made = top_ + "/pidmade";
  ASSERT_EQ(::mkdir(made.c_str(), 0700), 0);
  const std::string script =
      std::string("python3 '") + PID_FIXTURE_SCRIPT + "' none '" + made + "' --fixtures > /dev/null 2>&1";
  ASSERT_EQ(std::system(script.c_str()), 0);
  const std::string name = "patent.pid";
  const std::string file = top_ + "/import/" + name;
  ASSERT_EQ(std::system(("cp '" + made + "/two.pid' '" + file + "'").c_str()), 0);
  ::chmod(file.c_str(), 0644);
  ASSERT_EQ(std::system(("rm -rf '" + made + "'").c_str()), 0);

  const std::string data = ThrowAwayInstance::shared().instanceDir() + "/data";
  auto entries = [&data] {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(data.c_str())) {
      while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = entries();
  ASSERT_NE(std::find(before.begin(), before.end(), "PG_VERSION"), before.end())
      << data << " is no data directory";
  ASSERT_EQ(std::find(before.begin(), before.end(), "pid_header.txt"), before.end());

  Connection c;
  c.execOk("DELETE FROM DEMO.PICTURES WHERE ID = 70");
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (70, 'patent', TAVOSYS.RQLImage('" + db_ + "', '" + name +
           "', 'ASIS', 1, NULL))");
  EXPECT_EQ(attributes(c, 70), "97,61,2,PID,:DONE");
  EXPECT_EQ(entries(), before);
  c.execOk("DELETE FROM DEMO.PICTURES WHERE ID = 70");
  ::unlink(file.c_str());
  EXPECT_EQ(tempFiles(), 0);
}

// A TIFF page the reader refuses fails with the reader's own reason, as the conversion
// command prints it, not as a file that cannot be opened; nothing is staged.
TEST_F(ImageUdf, ATiffPageTheReaderRefusesSaysWhy) {
  Connection c;
  const std::string dir = top_ + "/import/";
  struct Refused {
    const char* name;
    std::string make;
    const char* reason;
  };
  const Refused cases[] = {
      {"deep.tif", "pgmramp -lr 64 48 | pamdepth 65535 | pnmtotiff",
       "TIFF page 1: 16 bits per sample are not read"},
      {"flate.tif", "pgmramp -lr 64 48 | pnmtotiff -flate", "TIFF page 1: Deflate compression is not read"},
      {"jpeg.tif",
       "pgmramp -lr 64 48 | pnmtotiff > '" + dir + "plain.tif' && tiffcp -c jpeg '" + dir + "plain.tif'",
       "TIFF page 1: new-style JPEG compression is not read"},
  };
  for (const Refused& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = dir + k.name;
    const std::string make =
        std::string(k.name) == "jpeg.tif" ? k.make + " '" + path + "'" : k.make + " > '" + path + "'";
    ASSERT_EQ(std::system(("( " + make + " ) 2>/dev/null").c_str()), 0) << make;
    ::chmod(path.c_str(), 0644);
    const std::string sql = "INSERT INTO DEMO.PICTURES VALUES (90, 'refused', TAVOSYS.RQLImage('" + db_ +
                            "', '" + k.name + "', 'ASIS', 1, NULL))";
    EXPECT_EQ(c.exec(sql), SQL_ERROR);
    EXPECT_EQ(c.lastError().state, "38603");
    EXPECT_NE(c.lastError().message.find(k.reason), std::string::npos) << c.lastError().message;
    ::unlink(path.c_str());
  }
  ::unlink((dir + "plain.tif").c_str());
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM DEMO.PICTURES WHERE ID = 90"), "0");
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.RQLIMAGEATTRIMPORT"), "0");
  EXPECT_EQ(tempFiles(), 0);
}

// A JPEG file cut at half is refused with libjpeg's reason and the row where its data ends
// (the import's thumbnail decodes it), not stored with its lost rows gray; a scaling factor
// gives floor(side x factor) of the factor as written: 4000 x 3000 at 0.01 is 40 x 30.
TEST_F(ImageUdf, ADamagedJpegIsRefusedWithItsReasonAndFactorsScaleExactly) {
  Connection c;
  c.execOk("DELETE FROM DEMO.PICTURES");
  const std::string dir = top_ + "/import/";
  ASSERT_EQ(std::system(("pgmramp -lr 400 300 | pnmtojpeg > '" + dir + "whole.jpg' 2>/dev/null").c_str()), 0);
  std::ifstream in(dir + "whole.jpg", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream(dir + "halved.jpg", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  ::chmod((dir + "halved.jpg").c_str(), 0644);
  EXPECT_EQ(c.exec("INSERT INTO DEMO.PICTURES VALUES (91, 'halved', TAVOSYS.RQLImage('" + db_ +
                   "', 'halved.jpg', 'ASIS', 1, NULL))"),
            SQL_ERROR);
  EXPECT_EQ(c.lastError().state, "38603");
  const std::string message = c.lastError().message;
  EXPECT_NE(message.find("JPEG row "), std::string::npos) << message;
  EXPECT_NE(message.find(": Premature end of JPEG file"), std::string::npos) << message;
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM DEMO.PICTURES WHERE ID = 91"), "0");
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.RQLIMAGEATTRIMPORT"), "0");
  ::unlink((dir + "halved.jpg").c_str());
  ::unlink((dir + "whole.jpg").c_str());

  ASSERT_EQ(std::system(("pgmramp -lr 4000 3000 | pnmtojpeg > '" + dir + "page.jpg' 2>/dev/null").c_str()),
            0);
  ::chmod((dir + "page.jpg").c_str(), 0644);
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (92, 'page', TAVOSYS.RQLImage('" + db_ +
           "', 'page.jpg', 'ASIS', 1, NULL))");
  const std::string size =
      "SELECT CAST(TAVOSYS.Width(PIC) AS VARCHAR(10)) || 'x' || CAST(TAVOSYS.Height(PIC) AS VARCHAR(10)) "
      "FROM "
      "DEMO.PICTURES WHERE ID = 92";
  EXPECT_EQ(value(c, size), "4000x3000");
  for (const auto& [factor, expected] :
       {std::pair<const char*, const char*>{"0.01", "40x30"}, {"0.03", "120x90"}}) {
    c.execOk(
        std::string("UPDATE DEMO.PICTURES SET PIC = TAVOSYS.Content(PIC, 'page.jpg', 'ASIS', 'GIF', '-s ") +
        factor + "', '') WHERE ID = 92");
    EXPECT_EQ(value(c, size), expected) << factor;
  }
  c.execOk("DELETE FROM DEMO.PICTURES");
  ::unlink((dir + "page.jpg").c_str());
  EXPECT_EQ(tempFiles(), 0);
}

// An LZW TIFF file laid out directory first (as some writers write it) and cut in the middle
// of its strips: the import is refused with the reader's reason, which names the row where the
// data end, not stored with its lost rows zero.
TEST_F(ImageUdf, ACutLzwTiffIsRefusedWithTheRowItsDataEndAt) {
  // Moves the directory of argv[1] (one page, little-endian, values of SHORT and LONG strips)
  // before the strips and writes the first half of the result to argv[2].
  static const char* const kScript = R"(
import struct, sys
d = open(sys.argv[1], "rb").read()
at = struct.unpack("<I", d[4:8])[0]
n = struct.unpack("<H", d[at:at + 2])[0]
unit = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8}
es = []
for i in range(n):
    tag, typ, cnt = struct.unpack("<HHI", d[at + 2 + 12 * i:at + 10 + 12 * i])
    f = d[at + 10 + 12 * i:at + 14 + 12 * i]
    size = unit[typ] * cnt
    if size > 4:
        o = struct.unpack("<I", f)[0]
        f = d[o:o + size]
    es.append([tag, typ, cnt, f])
def vals(tag):
    for t, typ, cnt, f in es:
        if t == tag:
            return list(struct.unpack("<" + ("H" if typ == 3 else "I") * cnt, f[:unit[typ] * cnt]))
strips = [d[o:o + c] for o, c in zip(vals(273), vals(279))]
extra_at = 8 + 2 + 12 * n + 4
size = sum(len(f) + len(f) % 2 for _, _, _, f in es if len(f) > 4)
pos = extra_at + size
offs = []
for s in strips:
    offs.append(pos)
    pos += len(s)
for e in es:
    if e[0] == 273:
        e[3] = struct.pack("<" + ("H" if e[1] == 3 else "I") * e[2], *offs)
head, extra = b"", b""
for tag, typ, cnt, f in es:
    if len(f) > 4:
        head += struct.pack("<HHII", tag, typ, cnt, extra_at + len(extra))
        extra += f + b"\0" * (len(f) % 2)
    else:
        head += struct.pack("<HHI", tag, typ, cnt) + f
out = b"II*\0" + struct.pack("<IH", 8, n) + head + struct.pack("<I", 0) + extra + b"".join(strips)
open(sys.argv[2], "wb").write(out[:extra_at + size + (len(out) - extra_at - size) // 2])
)";
  Connection c;
  c.execOk("DELETE FROM DEMO.PICTURES");
  const std::string dir = top_ + "/import/";
  ASSERT_EQ(
      std::system(("pgmramp -lr 300 200 | pnmtotiff -lzw > '" + dir + "whole.tif' 2>/dev/null").c_str()), 0);
  ASSERT_EQ(std::system(("cd /tmp && /usr/bin/python3 -c " + shellQuote(kScript) + " '" + dir +
                         "whole.tif' '" + dir + "halved.tif'")
                            .c_str()),
            0);
  ::chmod((dir + "halved.tif").c_str(), 0644);
  EXPECT_EQ(c.exec("INSERT INTO DEMO.PICTURES VALUES (93, 'halved', TAVOSYS.RQLImage('" + db_ +
                   "', 'halved.tif', 'ASIS', 1, NULL))"),
            SQL_ERROR);
  EXPECT_EQ(c.lastError().state, "38603");
  const std::string message = c.lastError().message;
  EXPECT_NE(message.find("TIFF row "), std::string::npos) << message;
  EXPECT_NE(message.find(": the file ends in strip "), std::string::npos) << message;
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM DEMO.PICTURES WHERE ID = 93"), "0");
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.RQLIMAGEATTRIMPORT"), "0");
  // The whole file imports.
  ::chmod((dir + "whole.tif").c_str(), 0644);
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (93, 'whole', TAVOSYS.RQLImage('" + db_ +
           "', 'whole.tif', 'ASIS', 1, NULL))");
  EXPECT_EQ(value(c, "SELECT CAST(TAVOSYS.Width(PIC) AS VARCHAR(10)) FROM DEMO.PICTURES WHERE ID = 93"),
            "300");
  c.execOk("DELETE FROM DEMO.PICTURES");
  ::unlink((dir + "halved.tif").c_str());
  ::unlink((dir + "whole.tif").c_str());
  EXPECT_EQ(tempFiles(), 0);
}

std::string hexDigits(const std::string& bytes);
long fileSize(const std::string& path);

// Where the values of `tag` lie in the first directory of a TIFF file (0: not there).
long tiffValues(const std::string& t, unsigned tag) {
  const auto num = [&t](size_t at, int n) {
    unsigned long v = 0;
    for (int i = 0; i < n; ++i)
      v = v << 8 | static_cast<unsigned char>(t[t[0] == 'I' ? at + static_cast<size_t>(n - 1 - i) : at + i]);
    return v;
  };
  const size_t ifd = num(4, 4);
  for (size_t i = 0, n = num(ifd, 2); i < n; ++i)
    if (num(ifd + 2 + 12 * i, 2) == tag) return static_cast<long>(num(ifd + 10 + 12 * i, 4));
  return 0;
}

// Files cut short, as testers filed them: bitmaps and a GIF cut after an intact header (an RLE8,
// a palette and a true-colour bitmap), a PCX cut in its header and in its closing palette (also
// where a byte of its rows stands where the palette's mark would), a GIF cut in its screen
// descriptor and after its last row before its end code, a TIFF cut in the colour map its
// directory points to; and a whole GIF file whose LZW data end with their end code after one
// pixel. Every road refuses them with the reader's line, where the data or the file end, instead
// of storing them with made-up rows, gray, or with a bare "unsupported format": the import,
// Content and Replace with 38603, by file and by large object; the converted import, into a file
// or the database, and the converted Content with 38672, leaving no target file. The row the
// updates name keeps its picture and nothing is staged. The whole files import.
TEST_F(ImageUdf, FilesCutShortAreRefusedWithWhereTheyEndOnEveryRoad) {
  Connection c;
  c.execOk("DELETE FROM DEMO.PICTURES");
  const std::string dir = top_ + "/import/";
  const std::string colour = "pgmramp -lr 160 120 | pgmtoppm rgb:ff/80/00";
  const auto twoThirds = [](const std::string& w) { return static_cast<long>(w.size() * 2 / 3); };
  const struct {
    const char* name;
    std::string command;
    const char* format;  // the format named
    long (*keep)(const std::string& whole);
    std::string reason;                                         // the start of the reader's line
    const char* part;                                           // and a part of it
    std::string (*damage)(const std::string& whole) = nullptr;  // instead of a cut: the file
  } cases[] = {
      {"rle8.bmp", "pgmramp -lr 160 120 | convert - -type Palette -compress RLE BMP3:-", "BMP", twoThirds,
       "BMP row ", " data end "},
      {"palette.bmp", "pgmramp -lr 160 120 | ppmtobmp -bpp 8", "BMP", twoThirds, "BMP row ", " data end "},
      {"colour.bmp", colour + " | ppmtobmp -bpp 24", "BMP", twoThirds, "BMP row ", " data end "},
      {"picture.gif", "pgmramp -lr 160 120 | pnmquant 64 | pamtogif", "GIF", twoThirds, "GIF row ",
       " data end "},
      {"header.pcx", colour + " | pnmquant 16 | ppmtopcx -8bit", "PCX",
       [](const std::string&) { return 100L; }, "PCX: the file ends in its header of 128 bytes.", ""},
      {"palette.pcx", colour + " | pnmquant 16 | ppmtopcx -8bit", "PCX",
       [](const std::string& w) { return static_cast<long>(w.size()) - 1; },
       "PCX: the file ends in its palette of 256 colours.", ""},
      {"screen.gif", "pgmramp -lr 160 120 | pnmquant 64 | pamtogif", "GIF",
       [](const std::string&) { return 10L; }, "GIF: the file ends in its header of 13 bytes.", ""},
      {"lastrow.gif", "pgmramp -lr 160 120 | pnmquant 64 | pamtogif", "GIF",
       [](const std::string& w) { return static_cast<long>(w.size()) - 3; },
       "GIF: the file ends after the last row, before the LZW end code.", ""},
      {"endcode.gif", "pgmramp -lr 160 120 | pnmquant 64 | pamtogif", "GIF", nullptr,
       "GIF row 1: the LZW data end in this row", "", endCodeAfterOnePixel},
      {"marks.pcx", colour + " | pnmquant 16 | ppmtopcx -8bit", "PCX", nullptr,
       "PCX: the file ends in its palette of 256 colours.", "", cutWhereItsRowsHoldAMark},
      {"colourmap.tif", colour + " | pnmquant 16 | pnmtotiff", "TIF",
       [](const std::string& w) { return tiffValues(w, 320) + 100; },
       "TIFF page 1: the file ends in its ColorMap (offset ", ""},
  };
  int id = 100;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string whole = std::string("whole-") + k.name;
    const std::string bytes = madeFile(dir + whole, k.command);
    ASSERT_FALSE(bytes.empty());
    const long keep = k.keep != nullptr ? k.keep(bytes) : 1;
    ASSERT_GT(keep, 0);
    ASSERT_LT(keep, static_cast<long>(bytes.size()));
    const std::string cut =
        k.damage != nullptr ? k.damage(bytes) : bytes.substr(0, static_cast<size_t>(keep));
    ASSERT_NE(cut, bytes);
    std::ofstream(dir + k.name, std::ios::binary) << cut;
    ::chmod((dir + whole).c_str(), 0644);
    ::chmod((dir + k.name).c_str(), 0644);
    const std::string row = std::to_string(id);
    c.execOk("INSERT INTO DEMO.PICTURES VALUES (" + row + ", 'whole', TAVOSYS.RQLImage('" + db_ + "', '" +
             whole + "', 'ASIS', 1, NULL))");
    const std::string width =
        "SELECT CAST(TAVOSYS.Width(PIC) AS VARCHAR(10)) FROM DEMO.PICTURES WHERE ID = " + row;
    EXPECT_EQ(value(c, width), "160");
    const std::string file = "'" + std::string(k.name) + "'";
    const std::string object = "BLOB(X'" + hexDigits(cut) + "')";
    const std::string fmt = std::string("'") + k.format + "'";
    const std::string target = std::string(k.format) == "GIF" ? "BMP" : "GIF";
    const std::string targetFile = std::string("made.") + (target == "GIF" ? "gif" : "bmp");
    const std::string update = "UPDATE DEMO.PICTURES SET PIC = TAVOSYS.";
    const std::string where = " WHERE ID = " + row;
    const std::string insert =
        "INSERT INTO DEMO.PICTURES VALUES (" + std::to_string(id + 1) + ", 'cut', TAVOSYS.";
    const struct {
      std::string sql;
      const char* state;
    } roads[] = {
        {insert + "RQLImage('" + db_ + "', " + file + ", 'ASIS', 1, NULL))", "38603"},
        {insert + "RQLImage('" + db_ + "', " + file + ", " + fmt + ", 0, NULL))", "38603"},
        {insert + "RQLImage('" + db_ + "', " + object + ", " + fmt + ", '', NULL))", "38603"},
        {update + "Content(PIC, " + file + ", 'ASIS', 1)" + where, "38603"},
        {update + "Replace(PIC, " + file + ", " + fmt + ", 1, 'replaced')" + where, "38603"},
        {update + "Content(PIC, " + object + ", " + fmt + ", '')" + where, "38603"},
        {insert + "RQLImage('" + db_ + "', " + file + ", " + fmt + ", '" + target + "', '" + targetFile +
             "', NULL))",
         "38672"},
        {insert + "RQLImage('" + db_ + "', " + file + ", " + fmt + ", '" + target + "', '', NULL))", "38672"},
        {insert + "RQLImage('" + db_ + "', " + object + ", " + fmt + ", '" + target + "', '', NULL))",
         "38672"},
        {update + "Content(PIC, " + file + ", " + fmt + ", '" + target + "', '', '')" + where, "38672"},
        {update + "Replace(PIC, " + file + ", " + fmt + ", '" + target + "', '', 'replaced')" + where,
         "38672"},
    };
    for (const auto& road : roads) {
      SCOPED_TRACE(road.sql.substr(0, 200));
      EXPECT_EQ(c.exec(road.sql), SQL_ERROR);
      EXPECT_EQ(c.lastError().state, road.state);
      const std::string message = c.lastError().message;
      EXPECT_NE(message.find(k.reason), std::string::npos) << message;
      EXPECT_NE(message.find(k.part), std::string::npos) << message;
      EXPECT_EQ(fileSize(top_ + "/store/" + targetFile), -1);
    }
    EXPECT_EQ(value(c, width), "160");
    EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM DEMO.PICTURES"), "1");
    EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.RQLIMAGEATTRIMPORT"), "0");
    c.execOk("DELETE FROM DEMO.PICTURES");
    ::unlink((dir + whole).c_str());
    ::unlink((dir + k.name).c_str());
    id += 2;
  }
  EXPECT_EQ(tempFiles(), 0);
}

// The size of a file, -1 when it is missing.
long fileSize(const std::string& path) {
  struct stat sb;
  return ::stat(path.c_str(), &sb) == 0 ? static_cast<long>(sb.st_size) : -1;
}

// "WIDTHxHEIGHT" of an image file by ImageMagick's identify.
std::string dimensions(const std::string& path) {
  const std::string cmd = "identify -format '%wx%h' '" + path + "' 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[64] = {0};
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  return out;
}

TEST_F(ImageUdf, ConversionsOnTheWayInStoreTheConvertedImage) {
  Connection c;
  c.execOk("DELETE FROM DEMO.PICTURES");
  // Into the database: the converted GIF, read from a temporary file that is gone afterwards.
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (1, 'gif', TAVOSYS.RQLImage('" + db_ +
           "', 'gradient.bmp', 'BMP', 'GIF', '', NULL))");
  EXPECT_EQ(attributes(c, 1).substr(0, 12), "640,480,256,");
  EXPECT_EQ(value(c, "SELECT TAVOSYS.Format(PIC) FROM DEMO.PICTURES WHERE ID = 1"), "GIF");
  EXPECT_EQ(
      value(c,
            "SELECT SUBSTR(CAST(TAVOSYS.Content(PIC) AS VARCHAR(8000)), 1, 10) FROM DEMO.PICTURES WHERE "
            "ID = 1"),
      "\\x47494638");
  EXPECT_EQ(tempFiles(), 0);
  // Into a store file: the GIF stays there, the BMP is untouched.
  const long bmpSize = fileSize(top_ + "/import/gradient.bmp");
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (2, 'store', TAVOSYS.RQLImage('" + db_ +
           "', 'gradient.bmp', 'BMP', 'GIF', 'copy.gif', NULL))");
  EXPECT_EQ(dimensions(top_ + "/store/copy.gif"), "640x480");
  EXPECT_EQ(fileSize(top_ + "/import/gradient.bmp"), bmpSize);
  EXPECT_EQ(value(c, "SELECT TAVOSYS.Format(PIC) FROM DEMO.PICTURES WHERE ID = 2"), "GIF");
  EXPECT_EQ(value(c, "SELECT CAST(TAVOSYS.Size(PIC) AS VARCHAR(20)) FROM DEMO.PICTURES WHERE ID = 2"),
            std::to_string(fileSize(top_ + "/store/copy.gif")));
  // With options: the width is 50 and the height follows.
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (3, 'small', TAVOSYS.RQLImage('" + db_ +
           "', 'gradient.bmp', 'BMP', 'GIF', '-x 50', '', NULL))");
  EXPECT_EQ(value(c,
                  "SELECT CAST(TAVOSYS.Width(PIC) AS VARCHAR(10)) || 'x' || CAST(TAVOSYS.Height(PIC) AS "
                  "VARCHAR(10)) FROM DEMO.PICTURES WHERE ID = 3"),
            "50x37");
  // By locator, converted into the database.
  c.execOk("INSERT INTO DEMO.PICTURES SELECT 4, 'locator', TAVOSYS.RQLImage('" + db_ +
           "', TAVOSYS.Content(PIC), 'ASIS', 'GIF', '', NULL) FROM DEMO.PICTURES WHERE ID = 1");
  EXPECT_EQ(value(c, "SELECT TAVOSYS.Format(PIC) FROM DEMO.PICTURES WHERE ID = 4"), "GIF");
  // A conversion the command refuses leaves nothing behind.
  EXPECT_EQ(failure(c, "INSERT INTO DEMO.PICTURES VALUES (5, 'bad', TAVOSYS.RQLImage('" + db_ +
                           "', 'gradient.bmp', 'BMP', 'GIF', '-r 7', 'never.gif', NULL))"),
            "38672");
  EXPECT_EQ(fileSize(top_ + "/store/never.gif"), -1);
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.RQLIMAGEATTRIMPORT"), "0");
  EXPECT_EQ(tempFiles(), 0);
  c.execOk("DELETE FROM DEMO.PICTURES");
  ::unlink((top_ + "/store/copy.gif").c_str());
}

// A file system of 2 MB mounted over a directory for the life of the object (root only), owned
// as the directory is, and filled until room bytes are left.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& dir, long room) : dir_(dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return;
    const std::string options = "size=2m,mode=" + octal(st.st_mode & 07777) +
                                ",uid=" + std::to_string(st.st_uid) + ",gid=" + std::to_string(st.st_gid);
    mounted_ = runCommand("/bin/mount", {"-t", "tmpfs", "-o", options, "tmpfs", dir}).status == 0;
    if (!mounted_) return;
    const long fill = free() - room;
    std::ofstream(dir + "/filler", std::ios::binary)
        << std::string(static_cast<size_t>(fill > 0 ? fill : 0), 'f');
    before_ = free();
  }
  ~SmallFileSystem() {
    if (mounted_) runCommand("/bin/umount", {dir_});
  }
  bool mounted() const { return mounted_; }
  // The bytes that can still be written.
  long free() const {
    struct statvfs v {};
    return ::statvfs(dir_.c_str(), &v) == 0 ? static_cast<long>(v.f_bavail * v.f_frsize) : -1;
  }
  long freeWhenFilled() const { return before_; }
  // The names in the directory but the filler.
  std::vector<std::string> others() const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != ".." && n != "filler") names.push_back(n);
      }
      ::closedir(d);
    }
    return names;
  }

 private:
  static std::string octal(unsigned mode) {
    char b[8];
    std::snprintf(b, sizeof b, "%o", mode);
    return b;
  }
  std::string dir_;
  bool mounted_ = false;
  long before_ = 0;
};

// A store or temporary directory that has no room for what a statement writes: the statement
// fails, says that the disk is full and names the file or the directory, and leaves no file
// behind (no empty one, no partial one that keeps the disk full).
TEST_F(ImageUdf, AFullDirectoryFailsTheStatementAndKeepsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  Connection c;
  c.execOk("DELETE FROM DEMO.PICTURES");
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (80, 'source', TAVOSYS.RQLImage('" + db_ +
           "', 'gradient.ppm', 'ASIS', 1, NULL))");
  // Every result below is a picture of 640 x 480 at 24 bits (about 900 KB): 200 KB are left.
  const long room = 200 * 1024;
  const std::string fromSource = " FROM DEMO.PICTURES WHERE ID = 80";
  struct Case {
    const char* what;
    const char* dir;
    std::string sql;
    std::string names;  // what the message names
  } cases[] = {
      {"file converted into a store file", "store",
       "INSERT INTO DEMO.PICTURES VALUES (81, 'full', TAVOSYS.RQLImage('" + db_ +
           "', 'gradient.ppm', 'ASIS', 'BMP', 'full1.bmp', NULL))",
       "/store/full1.bmp"},
      {"file copied into a store file", "store",
       "INSERT INTO DEMO.PICTURES VALUES (82, 'full', TAVOSYS.RQLImage('" + db_ +
           "', 'gradient.bmp', 'BMP', 'BMP', 'full2.bmp', NULL))",
       "/store/full2.bmp"},
      {"locator converted into a store file", "store",
       "INSERT INTO DEMO.PICTURES SELECT 83, 'full', TAVOSYS.RQLImage('" + db_ +
           "', TAVOSYS.Content(PIC), 'ASIS', 'BMP', 'full3.bmp', NULL)" + fromSource,
       "/store/full3.bmp"},
      {"locator into a store file", "store",
       "INSERT INTO DEMO.PICTURES SELECT 84, 'full', TAVOSYS.RQLImage('" + db_ +
           "', TAVOSYS.Content(PIC), 'ASIS', 'full4.ppm', NULL)" + fromSource,
       "/store/full4.ppm"},
      {"file converted into the database", "temp",
       "INSERT INTO DEMO.PICTURES VALUES (85, 'full', TAVOSYS.RQLImage('" + db_ +
           "', 'gradient.ppm', 'ASIS', 'BMP', '', NULL))",
       "/temp"},
      {"locator converted into the database", "temp",
       "INSERT INTO DEMO.PICTURES SELECT 86, 'full', TAVOSYS.RQLImage('" + db_ +
           "', TAVOSYS.Content(PIC), 'ASIS', 'BMP', '', NULL)" + fromSource,
       "/temp"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SmallFileSystem fs(top_ + "/" + k.dir, room);
    ASSERT_TRUE(fs.mounted());
    const std::string answer = value(c, k.sql);
    EXPECT_EQ(answer.rfind("<error ", 0), 0u) << answer;
    EXPECT_NE(answer.find("No space left on device"), std::string::npos) << answer;
    EXPECT_NE(answer.find(k.names), std::string::npos) << answer;
    EXPECT_EQ(fs.others(), std::vector<std::string>{});
    EXPECT_EQ(fs.free(), fs.freeWhenFilled());
  }
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM DEMO.PICTURES"), "1");
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.RQLIMAGEATTRIMPORT"), "0");
  // With room again the same statement succeeds.
  c.execOk(cases[0].sql);
  EXPECT_EQ(dimensions(top_ + "/store/full1.bmp"), "640x480");
  c.execOk("DELETE FROM DEMO.PICTURES");
  // The store file no row names any more goes with the test, not with a later start of the
  // request server (whose sweep of orphans a later test would see).
  ::unlink((top_ + "/store/full1.bmp").c_str());
}

// While the request server is away and no supervisor runs that would start it again, a UDF
// that needs it fails at once with 38615 and a message that says that it is not running and
// how an administrator starts it.
TEST_F(ImageUdf, NoRequestServerNorSupervisorSaysItIsNotRunning) {
  Connection c;
  c.execOk("DELETE FROM DEMO.PICTURES");
  server_->stop();
  const std::string answer = value(c, "INSERT INTO DEMO.PICTURES VALUES (1, 'away', TAVOSYS.RQLImage('" +
                                          db_ + "', 'gradient.bmp', 'ASIS', 1, NULL))");
  server_->start({"-t", "-f", db_}, db_);
  EXPECT_EQ(answer.substr(0, 13), "<error 38615 ") << answer;
  EXPECT_NE(answer.find("Request server of " + db_ + " not running; administrator: run kmxstart."),
            std::string::npos)
      << answer;
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (1, 'back', TAVOSYS.RQLImage('" + db_ +
           "', 'gradient.bmp', 'ASIS', 1, NULL))");
  c.execOk("DELETE FROM DEMO.PICTURES");
}

TEST_F(ImageUdf, ReplaceAndContentGiveTheImageNewContent) {
  Connection c;
  c.execOk("DELETE FROM DEMO.PICTURES");
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (1, 'first', TAVOSYS.RQLImage('" + db_ +
           "', 'gradient.bmp', 'ASIS', 1, 'first'))");
  const std::string oldHandle = value(c, "SELECT CAST(PIC AS VARCHAR(250)) FROM DEMO.PICTURES WHERE ID = 1");
  const std::string describe =
      "SELECT CAST(TAVOSYS.Width(PIC) AS VARCHAR(10)) || 'x' || CAST(TAVOSYS.Height(PIC) AS VARCHAR(10)) "
      "|| ',' || TAVOSYS.Format(PIC) || ',' || CAST(TAVOSYS.Size(PIC) AS VARCHAR(20)) || ',' || "
      "COALESCE(TAVOSYS.Comment(PIC), 'null') FROM DEMO.PICTURES WHERE ID = 1";
  EXPECT_EQ(value(c, describe),
            "640x480,BMP," + std::to_string(fileSize(top_ + "/import/gradient.bmp")) + ",first");

  c.execOk(
      "UPDATE DEMO.PICTURES SET PIC = TAVOSYS.Replace(PIC, 'other.bmp', 'ASIS', 1, 'replaced') WHERE ID = 1");
  EXPECT_NE(value(c, "SELECT CAST(PIC AS VARCHAR(250)) FROM DEMO.PICTURES WHERE ID = 1"), oldHandle);
  EXPECT_EQ(value(c, describe),
            "320x200,BMP," + std::to_string(fileSize(top_ + "/import/other.bmp")) + ",replaced");

  // Content keeps the comment.
  c.execOk("UPDATE DEMO.PICTURES SET PIC = TAVOSYS.Content(PIC, 'third.bmp', 'ASIS', 1) WHERE ID = 1");
  EXPECT_EQ(value(c, describe),
            "100x50,BMP," + std::to_string(fileSize(top_ + "/import/third.bmp")) + ",replaced");

  // A conversion into the database on the way, as a replacement and as an update.
  c.execOk(
      "UPDATE DEMO.PICTURES SET PIC = TAVOSYS.Replace(PIC, 'other.bmp', 'BMP', 'GIF', '', 'as gif') WHERE ID "
      "= 1");
  EXPECT_EQ(value(c, describe).substr(0, 12), "320x200,GIF,");
  c.execOk(
      "UPDATE DEMO.PICTURES SET PIC = TAVOSYS.Content(PIC, 'third.bmp', 'BMP', 'GIF', '-x 20', '') WHERE ID "
      "= 1");
  EXPECT_EQ(value(c, describe).substr(0, 10), "20x10,GIF,");
  EXPECT_EQ(value(c, describe).substr(value(c, describe).rfind(',') + 1), "as gif");
  // From a locator.
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (2, 'source', TAVOSYS.RQLImage('" + db_ +
           "', 'gradient.bmp', 'ASIS', 1, NULL))");
  c.execOk(
      "UPDATE DEMO.PICTURES SET PIC = (SELECT TAVOSYS.Replace(P.PIC, S.C, 'ASIS', '', 'from locator') FROM "
      "(SELECT TAVOSYS.Content(PIC) AS C FROM DEMO.PICTURES WHERE ID = 2) S, DEMO.PICTURES P WHERE P.ID = 1) "
      "WHERE ID = 1");
  EXPECT_EQ(value(c, describe),
            "640x480,BMP," + std::to_string(fileSize(top_ + "/import/gradient.bmp")) + ",from locator");

  // An audio handle cast to the image type, and a handle of another database, are refused.
  const std::string audio =
      "CAST(REPLACE(CAST(PIC AS VARCHAR(250)), 'RQLIMAGE', 'RQLAUDIO') AS TAVOSYS.RQLIMAGE)";
  EXPECT_EQ(failure(c, "UPDATE DEMO.PICTURES SET PIC = TAVOSYS.Replace(" + audio +
                           ", 'other.bmp', 'ASIS', 1, 'x') WHERE ID = 1"),
            "38610");
  EXPECT_EQ(
      failure(c, "SELECT CAST(TAVOSYS.Width(" + audio + ") AS VARCHAR(10)) FROM DEMO.PICTURES WHERE ID = 1"),
      "38610");
  EXPECT_EQ(
      failure(
          c,
          "UPDATE DEMO.PICTURES SET PIC = TAVOSYS.Replace(PIC, 'missing.bmp', 'ASIS', 1, 'x') WHERE ID = 1"),
      "38686");
  EXPECT_EQ(value(c, describe),
            "640x480,BMP," + std::to_string(fileSize(top_ + "/import/gradient.bmp")) + ",from locator");
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.RQLIMAGEATTRIMPORT"), "0");
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.RQLIMAGEBASEIMPORT"), "0");
  EXPECT_EQ(tempFiles(), 0);
  c.execOk("DELETE FROM DEMO.PICTURES");
}

TEST_F(ImageUdf, ThumbnailAppendAndExport) {
  Connection c;
  c.execOk("DELETE FROM DEMO.PICTURES");
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (1, 'inside', TAVOSYS.RQLImage('" + db_ +
           "', 'gradient.bmp', 'ASIS', 1, NULL))");
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (2, 'outside', TAVOSYS.RQLImage('" + db_ +
           "', 'gradient.bmp', 'ASIS', 0, NULL))");
  const std::string thumb =
      "SELECT CAST(TAVOSYS.Thumbnail(PIC) AS VARCHAR(8000)) FROM DEMO.PICTURES WHERE ID = 1";

  // Thumbnails: bytes, a file of 32700 bytes, one of 32701, empty bytes.
  c.execOk("UPDATE DEMO.PICTURES SET PIC = TAVOSYS.Thumbnail(PIC, X'47494638396101000100') WHERE ID = 1");
  EXPECT_EQ(value(c, thumb), "\\x47494638396101000100");
  c.execOk("UPDATE DEMO.PICTURES SET PIC = TAVOSYS.Thumbnail(PIC, 'thumb32700.gif') WHERE ID = 1");
  EXPECT_EQ(
      value(c, "SELECT CAST(LENGTH(TAVOSYS.Thumbnail(PIC)) AS VARCHAR(10)) FROM DEMO.PICTURES WHERE ID = 1"),
      "32700");
  EXPECT_EQ(
      failure(c, "UPDATE DEMO.PICTURES SET PIC = TAVOSYS.Thumbnail(PIC, 'thumb32701.gif') WHERE ID = 1"),
      "38696");
  EXPECT_EQ(failure(c, "UPDATE DEMO.PICTURES SET PIC = TAVOSYS.Thumbnail(PIC, '/etc/hostname') WHERE ID = 1"),
            "38695");
  c.execOk("UPDATE DEMO.PICTURES SET PIC = TAVOSYS.Thumbnail(PIC, X'') WHERE ID = 1");
  EXPECT_EQ(value(c, thumb), "<null>");

  // Append gives its handle back unchanged.
  EXPECT_EQ(value(c,
                  "SELECT CASE WHEN CAST(TAVOSYS.Append(PIC, BLOB(X'00'), 1) AS VARCHAR(250)) = CAST(PIC AS "
                  "VARCHAR(250)) THEN 'same' ELSE 'changed' END FROM DEMO.PICTURES WHERE ID = 1"),
            "same");

  // Export to files, for content inside the database and in a server file.
  for (int id : {1, 2}) {
    SCOPED_TRACE(id);
    const std::string name = "export" + std::to_string(id) + ".gif";
    const std::string path = top_ + "/export/" + name;
    EXPECT_EQ(value(c, "SELECT TAVOSYS.Content(PIC, '" + name +
                           "', 1, 'GIF') FROM DEMO.PICTURES WHERE ID = " + std::to_string(id)),
              path);
    EXPECT_EQ(dimensions(path), "640x480");
    // Onto an existing file without overwrite: an empty result and a warning.
    EXPECT_EQ(value(c, "SELECT TAVOSYS.Content(PIC, '" + name +
                           "', 0, 'GIF') FROM DEMO.PICTURES WHERE ID = " + std::to_string(id)),
              "");
    // As a large object: its length is the converted file's size.
    EXPECT_EQ(value(c,
                    "SELECT CAST(LENGTH(TAVOSYS.Content(PIC, 'GIF')) AS VARCHAR(20)) FROM DEMO.PICTURES "
                    "WHERE ID = " +
                        std::to_string(id)),
              std::to_string(fileSize(path)));
    ::unlink(path.c_str());
  }
  // An empty target format writes the stored format.
  EXPECT_EQ(value(c, "SELECT TAVOSYS.Content(PIC, 'same.bmp', 1, '') FROM DEMO.PICTURES WHERE ID = 1"),
            top_ + "/export/same.bmp");
  EXPECT_EQ(fileSize(top_ + "/export/same.bmp"), fileSize(top_ + "/import/gradient.bmp"));
  ::unlink((top_ + "/export/same.bmp").c_str());
  EXPECT_EQ(failure(c, "SELECT TAVOSYS.Content(PIC, '../x.gif', 1, 'GIF') FROM DEMO.PICTURES WHERE ID = 1"),
            "38688");
  EXPECT_EQ(failure(c, "SELECT TAVOSYS.Content(PIC, 'x.gif', 1, 'JPEG') FROM DEMO.PICTURES WHERE ID = 1"),
            "38670");
  // A stored format the conversion cannot name.
  c.execOk("UPDATE " + attrTable(c) + " SET FORMAT = 'NOTSURE'");
  EXPECT_EQ(failure(c, "SELECT TAVOSYS.Content(PIC, 'x.gif', 1, 'GIF') FROM DEMO.PICTURES WHERE ID = 1"),
            "38670");
  EXPECT_EQ(fileSize(top_ + "/export/x.gif"), -1);
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.RQLIMAGEATTRIMPORT"), "0");
  EXPECT_EQ(tempFiles(), 0);
  c.execOk("DELETE FROM DEMO.PICTURES");
}

// The bytes of a bytea text ("\x4749...").
std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 2; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

// The image attributes of fixtures made by netpbm against ImageMagick's identify: width and
// height, 2 to the bits per sample of the image library's page (a 4-bit palette BMP has 8-bit
// palette entries: 256), the registry's format name, and a GIF thumbnail of the size the
// thumbnail rule gives (the box 112 x 84, the smaller scale in single precision wins, each
// product truncated: 80 x 60 scales by 1.4f, just under 1.4, to 111 x 83).
TEST_F(ImageUdf, AttributesOfEveryFixtureFormatMatchIndependentTools) {
  struct Fixture {
    const char* name;
    const char* command;  // writes the file to standard output
    const char* format;
    int colors;
    const char* thumbnail;
  };
  const Fixture fixtures[] = {
      {"bmp1w.bmp", "pbmmake -g 1000 500 | ppmtobmp -windows -bpp 1", "BMP", 2, "112x56"},
      {"bmp4w.bmp", "pgmramp -lr 800 600 | pnmquant 16 | ppmtobmp -windows -bpp 4", "BMP", 256, "112x84"},
      {"bmp8w.bmp", "pgmramp -lr 640 480 | ppmtobmp -windows -bpp 8", "BMP", 256, "111x83"},
      {"bmp24w.bmp", "pgmramp -lr 300 300 | pgmtoppm rgb:ff/80/00 | ppmtobmp -windows -bpp 24", "BMP", 256,
       "84x84"},
      {"bmp1o.bmp", "pbmmake -g 10 10 | ppmtobmp -os2 -bpp 1", "BMP", 2, "83x83"},
      {"bmp4o.bmp", "pgmramp -lr 64 48 | pnmquant 16 | ppmtobmp -os2 -bpp 4", "BMP", 256, "112x84"},
      {"bmp8o.bmp", "pgmramp -lr 64 48 | ppmtobmp -os2 -bpp 8", "BMP", 256, "112x84"},
      {"bmp24o.bmp", "ppmmake rgb:10/20/30 1 1 | ppmtobmp -os2 -bpp 24", "BMP", 256, "84x84"},
      {"raw.pbm", "pbmmake -g 80 60", "PBM", 2, "111x83"},
      {"plain.pbm", "pbmmake -g 80 60 | pnmtoplainpnm", "PBM", 2, "111x83"},
      {"raw.pgm", "pgmramp -lr 80 60", "PGM", 256, "111x83"},
      {"plain.pgm", "pgmramp -lr 80 60 | pnmtoplainpnm", "PGM", 256, "111x83"},
      {"raw.ppm", "ppmmake rgb:40/80/c0 80 60", "PPM", 256, "111x83"},
      {"plain.ppm", "ppmmake rgb:40/80/c0 80 60 | pnmtoplainpnm", "PPM", 256, "111x83"},
      {"picture.gif", "pgmramp -lr 640 480 | ppmtogif", "GIF", 256, "111x83"},
      {"baseline.jpg", "pgmramp -lr 640 480 | pgmtoppm rgb:ff/80/00 | pnmtojpeg", "JPG", 256, "111x83"},
      {"progressive.jpg", "pgmramp -lr 640 480 | pgmtoppm rgb:ff/80/00 | pnmtojpeg --progressive", "JPG", 256,
       "111x83"},
      {"picture.pcx", "pgmramp -lr 300 300 | pgmtoppm rgb:ff/80/00 | ppmtopcx", "PCX", 256, "84x84"},
      {"none.tif", "pgmramp -lr 800 600 | pgmtoppm rgb:ff/80/00 | pnmtotiff -none", "TIF", 256, "112x84"},
      {"lzw.tif", "pgmramp -lr 800 600 | pgmtoppm rgb:ff/80/00 | pnmtotiff -lzw", "TIF", 256, "112x84"},
      {"packbits.tif", "pgmramp -lr 800 600 | pgmtoppm rgb:ff/80/00 | pnmtotiff -packbits", "TIF", 256,
       "112x84"},
      {"g4.tif", "pbmmake -g 1000 500 | pnmtotiff -g4", "TIF", 2, "112x56"},
  };
  Connection c;
  c.execOk("DELETE FROM DEMO.PICTURES");
  int id = 100;
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    const std::string path = top_ + "/import/" + f.name;
    const std::string cmd = std::string("(") + f.command + ") > '" + path + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ::chmod(path.c_str(), 0644);
    ++id;
    const std::string row = std::to_string(id);
    c.execOk("INSERT INTO DEMO.PICTURES VALUES (" + row + ", 'fixture', TAVOSYS.RQLImage('" + db_ + "', '" +
             f.name + "', 'ASIS', 1, NULL))");
    std::string dims = dimensions(path);
    if (dims.find('x') != std::string::npos)
      dims = dims.substr(0, dims.find('x')) + " " + dims.substr(dims.find('x') + 1);
    EXPECT_EQ(value(c,
                    "SELECT CAST(TAVOSYS.Width(PIC) AS VARCHAR(10)) || ' ' || CAST(TAVOSYS.Height(PIC) AS "
                    "VARCHAR(10)) FROM DEMO.PICTURES WHERE ID = " +
                        row),
              dims);
    EXPECT_EQ(value(c,
                    "SELECT CAST(TAVOSYS.NumColors(PIC) AS VARCHAR(10)) || ',' || TAVOSYS.Format(PIC) FROM "
                    "DEMO.PICTURES WHERE ID = " +
                        row),
              std::to_string(f.colors) + "," + f.format);
    const std::string thumb = unhex(value(
        c, "SELECT CAST(TAVOSYS.Thumbnail(PIC) AS VARCHAR(32000)) FROM DEMO.PICTURES WHERE ID = " + row));
    EXPECT_EQ(thumb.substr(0, 4), "GIF8");
    const std::string thumbPath = top_ + "/thumb.gif";
    std::ofstream(thumbPath, std::ios::binary) << thumb;
    EXPECT_EQ(dimensions(thumbPath), f.thumbnail);
    ::unlink(thumbPath.c_str());
  }
  c.execOk("DELETE FROM DEMO.PICTURES");
}

// A photograph of today's cameras (12000 x 9000, 108 megapixels; a JPEG of one colour, small on
// disk) imports with the default settings and gets its thumbnail: the image library reads it row
// by row. A picture of a form whose page is held whole (a GIF of 8000 x 6000: only its header is
// written, the reader refuses it at once) is refused above an eighth of the limit, and the
// message names the limit and the setting.
TEST_F(ImageUdf, APhotographOfTodaysCamerasImportsWithItsThumbnail) {
  Connection c;
  c.execOk("DELETE FROM DEMO.PICTURES");
  const std::string photo = top_ + "/import/photo.jpg";
  ASSERT_EQ(std::system(("ppmmake rgb:30/60/90 12000 9000 | cjpeg -quality 90 > '" + photo + "'").c_str()),
            0);
  ::chmod(photo.c_str(), 0644);
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (1, 'photo', TAVOSYS.RQLImage('" + db_ +
           "', 'photo.jpg', 'ASIS', 1, NULL))");
  EXPECT_EQ(value(c,
                  "SELECT CAST(TAVOSYS.Width(PIC) AS VARCHAR(10)) || ' ' || CAST(TAVOSYS.Height(PIC) AS "
                  "VARCHAR(10)) || ' ' || TAVOSYS.Format(PIC) FROM DEMO.PICTURES WHERE ID = 1"),
            "12000 9000 JPG");
  const std::string thumb = unhex(
      value(c, "SELECT CAST(TAVOSYS.Thumbnail(PIC) AS VARCHAR(32000)) FROM DEMO.PICTURES WHERE ID = 1"));
  const std::string thumbPath = top_ + "/photo_thumb.gif";
  std::ofstream(thumbPath, std::ios::binary) << thumb;
  EXPECT_EQ(dimensions(thumbPath), "111x83");  // the box's single-precision scale, as for 640 x 480
  ::unlink(thumbPath.c_str());
  ::unlink(photo.c_str());

  // The header of a GIF of 8000 x 6000: screen and image descriptor, no data.
  const std::string gif = top_ + "/import/wide.gif";
  std::ofstream(gif, std::ios::binary)
      << std::string("GIF89a\x40\x1F\x70\x17\x00\x00\x00", 13)
      << std::string("\x2C\x00\x00\x00\x00\x40\x1F\x70\x17\x00", 10) << std::string("\x08\x00\x3B", 3);
  ::chmod(gif.c_str(), 0644);
  const std::string v =
      value(c, "SELECT CAST(TAVOSYS.RQLImage('" + db_ +
                   "', 'wide.gif', 'ASIS', 1, NULL) AS VARCHAR(250)) FROM SYSKTX.SYSDUMMY1");
  EXPECT_EQ(v.substr(0, 12), "<error 38672");
  EXPECT_NE(v.find("Format conversion failed. rc=11, above RQLIMAGEMAXPIXELS/8=33554432."), std::string::npos)
      << v;
  ::unlink(gif.c_str());
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.RQLIMAGEATTRIMPORT"), "0");
  EXPECT_EQ(tempFiles(), 0);
  c.execOk("DELETE FROM DEMO.PICTURES");
}

// Damaged and hostile input: each import fails with a clear state, stages nothing, leaves no
// file behind, and the server goes on serving.
TEST_F(ImageUdf, DamagedFilesAndHostileNamesFailCleanly) {
  Connection c;
  c.execOk("DELETE FROM DEMO.PICTURES");
  const std::string dir = top_ + "/import/";
  // Truncated and garbage copies of every fixture format.
  struct Source {
    const char* ext;
    const char* command;
  };
  const Source sources[] = {
      {"bmp", "pgmramp -lr 64 48 | ppmtobmp -bpp 8"},
      {"pbm", "pbmmake -g 64 48"},
      {"pgm", "pgmramp -lr 64 48"},
      {"ppm", "ppmmake rgb:40/80/c0 64 48"},
      {"gif", "pgmramp -lr 64 48 | ppmtogif"},
      {"jpg", "pgmramp -lr 64 48 | pnmtojpeg"},
      {"pcx", "pgmramp -lr 64 48 | pgmtoppm red | ppmtopcx"},
      {"tif", "pgmramp -lr 64 48 | pnmtotiff -lzw"},
  };
  std::vector<std::string> names;
  for (const Source& src : sources) {
    const std::string whole = dir + "whole." + src.ext;
    const std::string bytes = madeFile(whole, src.command);
    ASSERT_FALSE(bytes.empty());
    const std::string cut = std::string("cut.") + src.ext;
    const std::string junk = std::string("junk.") + src.ext;
    std::ofstream(dir + cut, std::ios::binary) << bytes.substr(0, bytes.size() / 3);
    std::ofstream(dir + junk, std::ios::binary) << bytes.substr(0, 8) << std::string(4000, '\x5a');
    names.push_back(cut);
    names.push_back(junk);
    ::unlink(whole.c_str());
  }
  // A BMP whose header claims 60000 x 60000 pixels of 24 bits.
  {
    std::string h(54, '\0');
    auto put = [&h](size_t at, uint32_t v, int n) {
      for (int i = 0; i < n; ++i) h[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    h[0] = 'B';
    h[1] = 'M';
    put(2, 54 + 4096, 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, 60000, 4);
    put(22, 60000, 4);
    put(26, 1, 2);
    put(28, 24, 2);
    std::ofstream(dir + "huge.bmp", std::ios::binary) << h << std::string(4096, '\x11');
    names.push_back("huge.bmp");
  }
  ::symlink("/etc/hostname", (dir + "escape.bmp").c_str());
  for (const std::string& n : names) ::chmod((dir + n).c_str(), 0644);
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    const std::string sql = "INSERT INTO DEMO.PICTURES VALUES (80, 'bad', TAVOSYS.RQLImage('" + db_ + "', '" +
                            n + "', 'ASIS', 1, NULL))";
    // A file cut after an intact header fails when the thumbnail reads the rows it lacks: the
    // readers report a file cut short, whatever scaling stands above them (a TIFF file whose
    // directory follows its strips has none left). A PBM whose header survives in the first
    // bytes is whole: such an import may stand, with the header's size. Anything else fails
    // with a state of the image UDFs.
    const bool headerIntact = n == "junk.pbm";
    SQLHSTMT st = c.stmt();
    std::string text = sql;
    const SQLRETURN rc = SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
    std::string state;
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) state = firstError(0, 0, st).state;
    SQLFreeStmt(st, SQL_DROP);
    if (!headerIntact || !state.empty()) {
      EXPECT_EQ(state.substr(0, 2), "38");
    } else {
      EXPECT_EQ(value(c, "SELECT CAST(TAVOSYS.Width(PIC) AS VARCHAR(10)) FROM DEMO.PICTURES WHERE ID = 80"),
                "64");
    }
    c.execOk("DELETE FROM DEMO.PICTURES");
  }
  EXPECT_EQ(failure(c, "INSERT INTO DEMO.PICTURES VALUES (80, 'bad', TAVOSYS.RQLImage('" + db_ +
                           "', 'escape.bmp', 'ASIS', 1, NULL))"),
            "38686");
  EXPECT_EQ(failure(c, "INSERT INTO DEMO.PICTURES VALUES (80, 'bad', TAVOSYS.RQLImage('" + db_ +
                           "', '/etc/hostname', 'ASIS', 1, NULL))"),
            "38686");
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM DEMO.PICTURES"), "0");

  // Handles: another database's, and one without an attribute row.
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (1, 'ok', TAVOSYS.RQLImage('" + db_ +
           "', 'gradient.bmp', 'ASIS', 1, NULL))");
  std::string other = db_;
  other[0] = other[0] == 'X' ? 'Y' : 'X';
  const std::string foreign =
      "CAST(REPLACE(CAST(PIC AS VARCHAR(250)), '" + db_ + "', '" + other + "') AS TAVOSYS.RQLIMAGE)";
  EXPECT_EQ(failure(c, "SELECT CAST(TAVOSYS.Width(" + foreign + ") AS VARCHAR(10)) FROM DEMO.PICTURES"),
            "38610");
  EXPECT_EQ(failure(c, "SELECT TAVOSYS.Content(" + foreign + ", 'f.gif', 1, 'GIF') FROM DEMO.PICTURES"),
            "38610");
  EXPECT_EQ(failure(c, "UPDATE DEMO.PICTURES SET PIC = TAVOSYS.Thumbnail(" + foreign + ", X'00')"), "38610");
  EXPECT_EQ(failure(c, "UPDATE DEMO.PICTURES SET PIC = TAVOSYS.Replace(" + foreign +
                           ", 'other.bmp', 'ASIS', 1, 'x')"),
            "38703");
  c.execOk("UPDATE " + attrTable(c) +
           " SET IDENTITY = 'gone' WHERE IDENTITY = (SELECT SUBSTR(CAST(PIC AS VARCHAR(250)), 1, 33) FROM "
           "DEMO.PICTURES WHERE ID = 1)");
  EXPECT_EQ(failure(c, "SELECT CAST(TAVOSYS.Width(PIC) AS VARCHAR(10)) FROM DEMO.PICTURES"), "38626");
  c.execOk("DELETE FROM DEMO.PICTURES");

  // The server is alive: the next import works.
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (2, 'after', TAVOSYS.RQLImage('" + db_ +
           "', 'gradient.bmp', 'ASIS', 1, NULL))");
  EXPECT_EQ(value(c, "SELECT CAST(TAVOSYS.Width(PIC) AS VARCHAR(10)) FROM DEMO.PICTURES"), "640");
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.RQLIMAGEATTRIMPORT"), "0");
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.RQLIMAGEBASEIMPORT"), "0");
  EXPECT_EQ(tempFiles(), 0);
  c.execOk("DELETE FROM DEMO.PICTURES");
  for (const std::string& n : names) ::unlink((dir + n).c_str());
  ::unlink((dir + "escape.bmp").c_str());
}

// A FIFO in the import directory (a database user who reaches the directory could plant
// one) is refused at once with the import's "cannot open" state, as file content, converted
// and as a server file alike: no backend waits in open() for a partner, where neither a
// cancel nor a terminate would reach it. The next import works.
TEST_F(ImageUdf, FifoImportIsRefusedAtOnce) {
  Connection c;
  c.execOk("DELETE FROM DEMO.PICTURES");
  const std::string fifo = top_ + "/import/fifo.bmp";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ::chmod(fifo.c_str(), 0666);
  const std::string imports[] = {
      "TAVOSYS.RQLImage('" + db_ + "', 'fifo.bmp', 'ASIS', 1, NULL)",
      "TAVOSYS.RQLImage('" + db_ + "', 'fifo.bmp', 'ASIS', 0, NULL)",
      "TAVOSYS.RQLImage('" + db_ + "', 'fifo.bmp', 'BMP', 'GIF', '', '', NULL)",
  };
  for (const std::string& import : imports) {
    SCOPED_TRACE(import);
    FifoWatchdog watch(fifo, std::chrono::seconds(60));
    const std::string v = value(c, "INSERT INTO DEMO.PICTURES VALUES (90, 'fifo', " + import + ")");
    watch.done();
    EXPECT_FALSE(watch.fired()) << "the backend waited in open() on the FIFO";
    EXPECT_EQ(v.rfind("<error 38", 0), 0u) << v;
  }
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.RQLIMAGEBASEIMPORT"), "0");
  ::unlink(fifo.c_str());
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (2, 'after', TAVOSYS.RQLImage('" + db_ +
           "', 'gradient.bmp', 'ASIS', 1, NULL))");
  EXPECT_EQ(value(c, "SELECT CAST(TAVOSYS.Width(PIC) AS VARCHAR(10)) FROM DEMO.PICTURES"), "640");
  c.execOk("DELETE FROM DEMO.PICTURES");
}

// The request server killed (kill -9) while one statement imports 300 images: the statement
// fails with a connection state, the earlier statement's image keeps its attributes, no row of
// the failed statement stays, and once the request server runs again its first sweep empties
// the staging tables; no temporary or store file of the failed statement is left and the next
// import works.
TEST_F(ImageUdf, RequestServerKilledDuringAnImportLeavesNothingHalfDone) {
  Connection c;
  c.execOk("DELETE FROM DEMO.PICTURES");
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (1, 'earlier', TAVOSYS.RQLImage('" + db_ +
           "', 'other.bmp', 'ASIS', 1, 'kept'))");
  const std::string earlier = attributes(c, 1);
  ASSERT_EQ(earlier.substr(0, 8), "320,200,") << earlier;
  c.execOk("CREATE TABLE DEMO.FILES (N INTEGER, NAME VARCHAR(40))");
  std::string rows;
  for (int n = 100; n < 400; ++n)
    rows += std::string(rows.empty() ? "" : ", ") + "(" + std::to_string(n) + ", '" +
            (n % 2 == 0 ? "third.bmp" : "gradient.ppm") + "')";
  c.execOk("INSERT INTO DEMO.FILES VALUES " + rows);
  const auto listing = [](const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
          names.emplace_back(e->d_name);
      ::closedir(d);
      std::sort(names.begin(), names.end());
    }
    return names;
  };
  // The killed import adds no store file and takes none away (the earlier tests remove the
  // store files they leave, which the restarted server's sweep would otherwise take).
  const std::vector<std::string> storeBefore = listing(top_ + "/store");
  const std::string staged =
      "SELECT CAST((SELECT COUNT(*) FROM TAVOSYS.RQLIMAGEBASEIMPORT) + (SELECT COUNT(*) FROM "
      "TAVOSYS.RQLIMAGEATTRIMPORT) AS VARCHAR(10)) FROM SYSKTX.SYSDUMMY1";
  const std::string import = "INSERT INTO DEMO.PICTURES SELECT N, NAME, TAVOSYS.RQLImage('" + db_ +
                             "', NAME, 'ASIS', 1, NULL) FROM DEMO.FILES";
  SQLRETURN rc = SQL_SUCCESS;
  std::string state;
  std::string message;
  // The kill may come too late on a busy machine (the import done): then it is tried again.
  const bool killed = killRequestServerDuring(
      *server_,
      [&] {
        rc = c.exec(import);
        state = rc == SQL_ERROR ? c.lastError().state : std::string();
        message = rc == SQL_ERROR ? c.lastError().message : std::string();
      },
      [&](const std::atomic<bool>& done) {
        Connection w;
        while (!done)
          if (value(w, staged) != "0") return true;  // rows of the statement staged and committed: under way
        return false;
      },
      [&] {
        ASSERT_NE(rc, SQL_ERROR) << c.lastError().message;
        c.execOk("DELETE FROM DEMO.PICTURES WHERE ID >= 100");
      });
  ASSERT_TRUE(killed) << "the import always ended before the request server could be killed";
  EXPECT_EQ(server_->wait(), 128 + SIGKILL);
  EXPECT_EQ(rc, SQL_ERROR);
  // An external function fails with a state of its own: the failed request server statement,
  // whichever step the kill met (parameters, prepare, execute or commit).
  EXPECT_TRUE(state == "38622" || state == "38623" || state == "38624" || state == "38627")
      << state << " " << message;
  // The message says what failed: the request server went away.
  EXPECT_NE(message.find("USE error: \"the request server did not answer ("), std::string::npos) << message;
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM DEMO.PICTURES WHERE ID >= 100"), "0");
  EXPECT_EQ(attributes(c, 1), earlier);
  EXPECT_EQ(tempFiles(), 0);

  server_->start({"-t", "-f", db_}, db_);
  std::string left;
  for (int i = 0; i < 1200 && (left = value(c, staged)) != "0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(left, "0");
  EXPECT_EQ(listing(top_ + "/store"), storeBefore);
  EXPECT_EQ(tempFiles(), 0);
  EXPECT_EQ(value(c,
                  "SELECT CAST(TAVOSYS.Width(PIC) AS VARCHAR(10)) || ',' || TAVOSYS.Comment(PIC) FROM "
                  "DEMO.PICTURES WHERE ID = 1"),
            "320,kept");
  EXPECT_EQ(value(c,
                  "SELECT SUBSTR(CAST(TAVOSYS.Thumbnail(PIC) AS VARCHAR(8000)), 1, 10) FROM DEMO.PICTURES "
                  "WHERE ID = 1"),
            "\\x47494638");

  // The next import works.
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (2, 'after', TAVOSYS.RQLImage('" + db_ +
           "', 'third.bmp', 'ASIS', 1, NULL))");
  EXPECT_EQ(attributes(c, 2).substr(0, 7), "100,50,");
  c.execOk("DELETE FROM DEMO.PICTURES");
  c.execOk("DROP TABLE DEMO.FILES");
}

// A getter whose access check loses a request to a request server that ended inside the
// statement: the check's first catalogue request is answered, its second waits in the request
// server for a lock this test holds on the extender's table list, and the server is killed
// while that request is outstanding. The getter fails with the communication error (38626,
// KMX0039E: the request server did not answer), never "Handle not valid" (38610) for a handle
// that is good; the restarted server serves the same statement.
TEST_F(ImageUdf, RequestLostInsideAStatementIsTheCommunicationError) {
  UdfPipeRoad road;
  Connection c;
  c.execOk("DELETE FROM DEMO.PICTURES");
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (1, 'ok', TAVOSYS.RQLImage('" + db_ +
           "', 'gradient.bmp', 'ASIS', 1, NULL))");
  const std::string width = "SELECT CAST(TAVOSYS.Width(PIC) AS VARCHAR(10)) FROM DEMO.PICTURES";
  ASSERT_EQ(value(c, width), "640");

  Connection holder;
  ASSERT_EQ(SQLSetConnectOption(holder.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  holder.execOk("LOCK TABLE TAVOSYS.METATABLENAMES IN EXCLUSIVE MODE");
  SQLRETURN rc = SQL_SUCCESS;
  CliError error;
  std::thread getter([&] {
    Connection g;
    rc = g.exec(width);
    if (rc == SQL_ERROR) error = g.lastError();
  });
  // The request server's connection waits for the lock with the check's second request.
  Connection watch;
  const std::string waiting =
      "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
      "LOWER(query) LIKE '%metatablenames%' AND pid <> pg_backend_pid()";
  std::string seen;
  for (int i = 0; i < 1200 && (seen = value(watch, waiting)) == "0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(seen, "1");
  server_->stop(SIGKILL);
  getter.join();
  ASSERT_EQ(SQLTransact(holder.env(), holder.dbc(), SQL_ROLLBACK), SQL_SUCCESS);
  EXPECT_EQ(rc, SQL_ERROR);
  EXPECT_EQ(error.state, "38626") << error.message;
  // The text of KMX0039E, as the run-time gives it with the SQLCODE of a failed function.
  EXPECT_NE(error.message.find("USE error: \"the request server did not answer ("), std::string::npos)
      << error.message;

  server_->start({"-t", "-f", db_}, db_);
  std::string again;
  for (int i = 0; i < 600 && (again = value(c, width)) != "640"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(again, "640");
  c.execOk("DELETE FROM DEMO.PICTURES");
}

// A getter on a row inserted in the same, still open transaction: through the request server
// (the pipe road of read-only connections, read committed) the attribute row is not there yet
// and the getter fails with 38626; on the in-server road it reads the statement's own
// transaction and answers. A rollback leaves nothing staged.
TEST_F(ImageUdf, GetterInTheImportingTransaction) {
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe road" : "in-server road");
    std::unique_ptr<UdfPipeRoad> road;
    if (pipe) road = std::make_unique<UdfPipeRoad>();
    Connection c;
    c.execOk("DELETE FROM DEMO.PICTURES");
    ASSERT_EQ(SQLSetConnectOption(c.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
    c.execOk("INSERT INTO DEMO.PICTURES VALUES (1, 'open', TAVOSYS.RQLImage('" + db_ +
             "', 'gradient.bmp', 'ASIS', 1, NULL))");
    const std::string width =
        value(c, "SELECT CAST(TAVOSYS.Width(PIC) AS VARCHAR(10)) FROM DEMO.PICTURES WHERE ID = 1");
    if (pipe)
      EXPECT_EQ(width.substr(0, 12), "<error 38626");
    else
      EXPECT_EQ(width, "640");
    ASSERT_EQ(SQLTransact(c.env(), c.dbc(), SQL_ROLLBACK), SQL_SUCCESS);
    ASSERT_EQ(SQLSetConnectOption(c.dbc(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON), SQL_SUCCESS);
    EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM DEMO.PICTURES"), "0");
  }
}

// The bytes of a 24-bit BMP with the 40-byte header, filled with one colour.
std::string solidBmp(int width, int height, unsigned char r, unsigned char g, unsigned char b) {
  const int stride = (width * 3 + 3) / 4 * 4;
  const uint32_t size = 54 + static_cast<uint32_t>(stride * height);
  std::string h(54, '\0');
  auto put = [&h](size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) h[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  h[0] = 'B';
  h[1] = 'M';
  put(2, size, 4);
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, static_cast<uint32_t>(width), 4);
  put(22, static_cast<uint32_t>(height), 4);
  put(26, 1, 2);
  put(28, 24, 2);
  put(34, size - 54, 4);
  std::string row(static_cast<size_t>(stride), '\0');
  for (int x = 0; x < width; ++x) {
    row[static_cast<size_t>(3 * x)] = static_cast<char>(b);
    row[static_cast<size_t>(3 * x + 1)] = static_cast<char>(g);
    row[static_cast<size_t>(3 * x + 2)] = static_cast<char>(r);
  }
  std::string out = h;
  for (int y = 0; y < height; ++y) out += row;
  return out;
}

// The size of an image's thumbnail: the box 112 x 84, the smaller scale in single precision
// (the height's on a tie), each product truncated.
std::pair<int, int> thumbnailSize(int width, int height) {
  const float sx = 112.0f / static_cast<float>(width);
  const float sy = 84.0f / static_cast<float>(height);
  const float s = sx < sy ? sx : sy;
  return {static_cast<int>(static_cast<double>(width) * static_cast<double>(s)),
          static_cast<int>(static_cast<double>(height) * static_cast<double>(s))};
}

// The bytes as upper-case hexadecimal digits.
std::string hexDigits(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (char ch : bytes) {
    out += digits[(static_cast<unsigned char>(ch) >> 4) & 0xf];
    out += digits[static_cast<unsigned char>(ch) & 0xf];
  }
  return out;
}

// Eight clients, each on a connection of its own, import 100 different images each, all
// starting at the same moment: every row describes its own image (width, height, a thumbnail
// of its size, the same content), nothing stays staged and the temporary directory is empty.
TEST_F(ImageUdf, EightClientsImportAtTheSameMoment) {
  constexpr int kClients = 8;
  constexpr int kEach = 100;
  struct Image {
    int width, height;
  };
  // Image k: a size of its own (no two share width and height, nor the thumbnail's aspect) and
  // a colour of its own.
  std::vector<Image> images;
  for (int k = 0; k < kClients * kEach; ++k) images.push_back({8 + 2 * (k % 40), 8 + 2 * (k / 40)});
  Connection c;
  c.execOk("DELETE FROM DEMO.PICTURES");
  c.execOk("CREATE TABLE DEMO.EXPECTED (ID INTEGER NOT NULL, BYTES BLOB(1M))");
  for (int k = 0; k < kClients * kEach; ++k) {
    const std::string bytes =
        solidBmp(images[k].width, images[k].height, static_cast<unsigned char>(k % 251),
                 static_cast<unsigned char>((k * 7) % 256), static_cast<unsigned char>(k / 4));
    const std::string path = top_ + "/import/each" + std::to_string(k) + ".bmp";
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), 0644);
    c.execOk("INSERT INTO DEMO.EXPECTED VALUES (" + std::to_string(k) + ", BLOB(X'" + hexDigits(bytes) +
             "'))");
  }

  const std::vector<std::string> failures =
      media::atTheSameMoment(ThrowAwayInstance::shared().database(), kClients, kEach, "image", [this](int k) {
        const std::string id = std::to_string(k);
        return "INSERT INTO DEMO.PICTURES VALUES (" + id + ", 'each', TAVOSYS.RQLImage('" + db_ + "', 'each" +
               id + ".bmp', 'ASIS', " + (k % 2 == 0 ? "1" : "0") + ", 'image " + id + "'))";
      });
  EXPECT_TRUE(failures.empty()) << failures.size() << " imports failed, the first: " << failures.front();

  const auto described = rows(
      c,
      "SELECT P.ID, CAST(TAVOSYS.Width(P.PIC) AS VARCHAR(10)), CAST(TAVOSYS.Height(P.PIC) AS VARCHAR(10)), "
      "SUBSTR(CAST(TAVOSYS.Thumbnail(P.PIC) AS VARCHAR(32000)), 1, 22), CASE WHEN TAVOSYS.Content(P.PIC) = "
      "E.BYTES THEN 'same' ELSE 'differs' END, TAVOSYS.Comment(P.PIC) FROM DEMO.PICTURES P, DEMO.EXPECTED E "
      "WHERE P.ID = E.ID ORDER BY P.ID");
  ASSERT_EQ(described.size(), images.size()) << (described.empty() ? "" : described.back().front());
  for (const auto& row : described) {
    ASSERT_EQ(row.size(), 6u) << row.front();
    const int k = std::stoi(row[0]);
    SCOPED_TRACE("image " + row[0]);
    EXPECT_EQ(row[1] + "x" + row[2],
              std::to_string(images[k].width) + "x" + std::to_string(images[k].height));
    // The GIF's logical screen: width and height, little-endian, after the 6-byte signature.
    const std::string thumb = unhex(row[3]);
    ASSERT_EQ(thumb.size(), 10u);
    EXPECT_EQ(thumb.substr(0, 4), "GIF8");
    const auto word = [&thumb](size_t at) {
      return static_cast<unsigned char>(thumb[at]) | static_cast<unsigned char>(thumb[at + 1]) << 8;
    };
    const std::pair<int, int> size = thumbnailSize(images[k].width, images[k].height);
    EXPECT_EQ(std::to_string(word(6)) + "x" + std::to_string(word(8)),
              std::to_string(size.first) + "x" + std::to_string(size.second));
    EXPECT_EQ(row[4], "same");
    EXPECT_EQ(row[5], "image " + row[0]);
  }
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.RQLIMAGEATTRIMPORT"), "0");
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.RQLIMAGEBASEIMPORT"), "0");
  EXPECT_EQ(tempFiles(), 0);
  c.execOk("DELETE FROM DEMO.PICTURES");
  c.execOk("DROP TABLE DEMO.EXPECTED");
  for (int k = 0; k < kClients * kEach; ++k)
    ::unlink((top_ + "/import/each" + std::to_string(k) + ".bmp").c_str());
}

// The shared libraries of kmxiudf and kmxbudf that a database server process has mapped:
// "budf", "iudf", "budf iudf" or "".
std::string mappedUdfLibraries(const std::string& pid) {
  std::ifstream maps("/proc/" + pid + "/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  std::string out;
  if (text.find("/libkmxbudf.so") != std::string::npos) out = "budf";
  if (text.find("/libkmxiudf.so") != std::string::npos) out += out.empty() ? "iudf" : " iudf";
  return out;
}

// kmxiudf opens its request-server connection with its own build of the UDF SQL client and
// hands it to the base cores of kmxbudf, which run their statements on it with the other
// build. Two sessions, each served by a database server process of its own, load the two
// libraries in either order: one calls a base function first (kmxbudf alone), the other
// imports first (kmxiudf, which brings kmxbudf with it). Both imports store and read back
// their images through the functions of either library.
TEST_F(ImageUdf, ImportsWorkWithBothLibrariesLoadedInEitherOrder) {
  Connection c;
  c.execOk("DELETE FROM DEMO.PICTURES");
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (1, 'first', TAVOSYS.RQLImage('" + db_ +
           "', 'third.bmp', 'ASIS', 1, 'seed'))");
  const std::string backend = "SELECT CAST(pg_backend_pid() AS VARCHAR(10)) FROM SYSKTX.SYSDUMMY1";
  const auto readBack = [this](Connection& s, int id) {
    return value(
        s,
        "SELECT CAST(TAVOSYS.Width(PIC) AS VARCHAR(10)) || 'x' || CAST(TAVOSYS.Height(PIC) AS "
        "VARCHAR(10)) || ',' || TAVOSYS.Format(PIC) || ',' || CAST(TAVOSYS.Size(PIC) AS VARCHAR(20)) || "
        "',' || TAVOSYS.Comment(PIC) || ',' || CAST(LENGTH(TAVOSYS.Content(PIC)) AS VARCHAR(20)) FROM "
        "DEMO.PICTURES WHERE ID = " +
            std::to_string(id));
  };
  const std::string size = std::to_string(fileSize(top_ + "/import/other.bmp"));
  {
    SCOPED_TRACE("the base library first");
    Connection s;
    const std::string pid = value(s, backend);
    EXPECT_EQ(mappedUdfLibraries(pid), "");
    EXPECT_EQ(value(s, "SELECT CAST(TAVOSYS.Size(PIC) AS VARCHAR(20)) FROM DEMO.PICTURES WHERE ID = 1"),
              std::to_string(fileSize(top_ + "/import/third.bmp")));
    EXPECT_EQ(mappedUdfLibraries(pid), "budf");
    s.execOk("INSERT INTO DEMO.PICTURES VALUES (2, 'base first', TAVOSYS.RQLImage('" + db_ +
             "', 'other.bmp', 'ASIS', 1, 'base first'))");
    EXPECT_EQ(mappedUdfLibraries(pid), "budf iudf");
    EXPECT_EQ(readBack(s, 2), "320x200,BMP," + size + ",base first," + size);
    s.execOk(
        "UPDATE DEMO.PICTURES SET PIC = TAVOSYS.Replace(PIC, 'third.bmp', 'ASIS', 0, 'replaced') WHERE ID = "
        "2");
    EXPECT_EQ(value(s,
                    "SELECT CAST(TAVOSYS.Width(PIC) AS VARCHAR(10)) || ',' || TAVOSYS.Comment(PIC) FROM "
                    "DEMO.PICTURES WHERE ID = 2"),
              "100,replaced");
  }
  {
    SCOPED_TRACE("the image library first");
    Connection s;
    const std::string pid = value(s, backend);
    EXPECT_EQ(mappedUdfLibraries(pid), "");
    s.execOk("INSERT INTO DEMO.PICTURES VALUES (3, 'image first', TAVOSYS.RQLImage('" + db_ +
             "', 'other.bmp', 'ASIS', 1, 'image first'))");
    EXPECT_EQ(mappedUdfLibraries(pid), "budf iudf");
    EXPECT_EQ(readBack(s, 3), "320x200,BMP," + size + ",image first," + size);
    EXPECT_EQ(readBack(s, 1).substr(0, 11), "100x50,BMP,");
  }
  EXPECT_EQ(readBack(c, 2).substr(0, 11), "100x50,BMP,");
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.RQLIMAGEATTRIMPORT"), "0");
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.RQLIMAGEBASEIMPORT"), "0");
  c.execOk("DELETE FROM DEMO.PICTURES");
}

// With the trace daemon running, a new session's image functions send their records under
// component 3 and their function numbers: per call an entry, the inputs (trace point 1), the
// function and specific name (trace point 2) and a return code, in the order of the calls.
TEST_F(ImageUdf, TraceRecordsOfTheImageFunctions) {
  kmx::trace::test::UdfTraceSession trace(KMXTRC_BIN, ThrowAwayInstance::shared().owner());
  ASSERT_TRUE(trace.started());
  Connection c;
  c.execOk("DELETE FROM DEMO.PICTURES");
  std::string pid;
  {
    // A session that starts after the daemon: its server process connects to it.
    Connection s;
    pid = value(s, "SELECT CAST(pg_backend_pid() AS VARCHAR(10)) FROM SYSKTX.SYSDUMMY1");
    s.execOk("INSERT INTO DEMO.PICTURES VALUES (1, 'traced', TAVOSYS.RQLImage('" + db_ +
             "', 'gradient.bmp', 'ASIS', 1, 'traced'))");
    EXPECT_EQ(value(s, "SELECT CAST(TAVOSYS.Width(PIC) AS VARCHAR(10)) FROM DEMO.PICTURES WHERE ID = 1"),
              "640");
    EXPECT_EQ(value(s, "SELECT TAVOSYS.Format(PIC) FROM DEMO.PICTURES WHERE ID = 1"), "BMP");
    s.execOk("UPDATE DEMO.PICTURES SET PIC = TAVOSYS.Thumbnail(PIC, X'47494638396101000100') WHERE ID = 1");
    EXPECT_EQ(value(s, "SELECT CAST(TAVOSYS.Thumbnail(PIC) AS VARCHAR(100)) FROM DEMO.PICTURES WHERE ID = 1"),
              "\\x47494638396101000100");
    EXPECT_EQ(value(s, "SELECT TAVOSYS.Content(PIC, 'traced.gif', 1, 'GIF') FROM DEMO.PICTURES WHERE ID = 1"),
              top_ + "/export/traced.gif");
    EXPECT_EQ(value(s,
                    "SELECT CAST(LENGTH(TAVOSYS.Content(PIC, 'GIF')) AS VARCHAR(20)) FROM DEMO.PICTURES "
                    "WHERE ID = 1"),
              std::to_string(fileSize(top_ + "/export/traced.gif")));
    s.execOk(
        "UPDATE DEMO.PICTURES SET PIC = TAVOSYS.Replace(PIC, 'other.bmp', 'ASIS', 1, 'again') WHERE ID = 1");
  }
  ASSERT_FALSE(pid.empty());
  bool complete = false;
  const auto mine = trace.finish(pid, kmxtImageComponent, 15, &complete);
  ASSERT_TRUE(complete) << mine.size() << " records of the session's process";
  // The function numbers of the calls, in order: import from a file, the integer and the
  // character getter, new thumbnail bytes, the thumbnail getter, export to a file and to a
  // large object, replacement from a file.
  std::vector<std::string> point2;
  EXPECT_EQ(kmx::trace::test::UdfTraceSession::calls(mine, &point2),
            (std::vector<int32_t>{26, 10, 11, 13, 12, 28, 29, 15}));
  ASSERT_GT(point2.size(), 11u);
  EXPECT_NE(point2[10].find("RQLIMAGEWIDTH"), std::string::npos);
  EXPECT_NE(point2[11].find("RQLIMAGEFORMAT"), std::string::npos);
  ::unlink((top_ + "/export/traced.gif").c_str());
  c.execOk("DELETE FROM DEMO.PICTURES");
}

// The outcome of a query's first value with the state of a warning: "<value> [SQLSTATE]" (no
// brackets without a warning), or "<error SQLSTATE message>".
std::string valueAndWarning(Connection& c, const std::string& sql) {
  SQLHSTMT s = c.stmt();
  std::string t = sql;
  std::string out;
  SQLRETURN rc = SQLExecDirect(s, reinterpret_cast<SQLCHAR*>(t.data()), SQL_NTS);
  std::string warning;
  if (rc == SQL_SUCCESS_WITH_INFO) warning = firstError(0, 0, s).state;
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) rc = SQLFetch(s);
  if (rc == SQL_SUCCESS_WITH_INFO && warning.empty()) warning = firstError(0, 0, s).state;
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
    char buf[1024] = {0};
    SQLINTEGER len = 0;
    SQLGetData(s, 1, SQL_C_CHAR, buf, sizeof buf, &len);
    out = (len == SQL_NULL_DATA ? std::string("<null>") : std::string(buf)) +
          (warning.empty() ? "" : " [" + warning + "]");
  } else {
    const CliError e = firstError(0, 0, s);
    out = "<error " + e.state + " " + e.message + ">";
  }
  SQLFreeStmt(s, SQL_DROP);
  return out;
}

// A file imported inside the database and as a server file, through a locator with and
// without a store file, and with CURRENT SERVER as the database name, gives the same image:
// equal attributes, thumbnails and content, the content the file's bytes.
TEST_F(ImageUdf, EveryWayInGivesTheSameObject) {
  Connection c;
  c.execOk("DELETE FROM DEMO.PICTURES");
  ::unlink((top_ + "/store/vialoc.bmp").c_str());
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (1, 'inside', TAVOSYS.RQLImage('" + db_ +
           "', 'gradient.bmp', 'ASIS', 1, NULL))");
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (2, 'outside', TAVOSYS.RQLImage('" + db_ +
           "', 'gradient.bmp', 'ASIS', 0, NULL))");
  c.execOk("INSERT INTO DEMO.PICTURES SELECT 3, 'by locator', TAVOSYS.RQLImage('" + db_ +
           "', TAVOSYS.Content(PIC), 'ASIS', '', 'via locator') FROM DEMO.PICTURES WHERE ID = 1");
  c.execOk("INSERT INTO DEMO.PICTURES SELECT 4, 'by locator to a file', TAVOSYS.RQLImage('" + db_ +
           "', TAVOSYS.Content(PIC), 'ASIS', 'vialoc.bmp', 'via locator') FROM DEMO.PICTURES WHERE ID = 2");
  c.execOk(
      "INSERT INTO DEMO.PICTURES VALUES (5, 'current server', TAVOSYS.RQLImage(CURRENT SERVER, "
      "'gradient.bmp', "
      "'ASIS', 1, NULL))");
  const std::string size = std::to_string(fileSize(top_ + "/import/gradient.bmp"));
  const std::string describe =
      "SELECT CAST(TAVOSYS.Width(P.PIC) AS VARCHAR(10)) || ',' || CAST(TAVOSYS.Height(P.PIC) AS VARCHAR(10)) "
      "|| "
      "',' || CAST(TAVOSYS.NumColors(P.PIC) AS VARCHAR(10)) || ',' || TAVOSYS.Format(P.PIC) || ',' || "
      "CAST(TAVOSYS.Size(P.PIC) AS VARCHAR(20)) || ',' || CAST(LENGTH(TAVOSYS.Content(P.PIC)) AS "
      "VARCHAR(20)) || "
      "',' || CASE WHEN TAVOSYS.Content(P.PIC) = TAVOSYS.Content(Q.PIC) THEN 'same content' ELSE 'other "
      "content' END || ',' || CASE WHEN TAVOSYS.Thumbnail(P.PIC) = TAVOSYS.Thumbnail(Q.PIC) THEN 'same "
      "thumbnail' ELSE 'other thumbnail' END FROM DEMO.PICTURES P, DEMO.PICTURES Q WHERE Q.ID = 1 AND P.ID "
      "= ";
  for (int id : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(value(c, describe + std::to_string(id)),
              "640,480,256,BMP," + size + "," + size + ",same content,same thumbnail");
  }
  // Row 1's content is the file's bytes; row 4's stays in the store file.
  std::ifstream in(top_ + "/import/gradient.bmp", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  c.execOk("CREATE TABLE DEMO.EXPECTED (ID INTEGER NOT NULL, BYTES BLOB(2M))");
  c.execOk("INSERT INTO DEMO.EXPECTED VALUES (1, BLOB(X'" + hexDigits(bytes) + "'))");
  EXPECT_EQ(
      value(c,
            "SELECT CASE WHEN TAVOSYS.Content(P.PIC) = E.BYTES THEN 'file bytes' ELSE 'other bytes' END "
            "FROM DEMO.PICTURES P, DEMO.EXPECTED E WHERE P.ID = 1"),
      "file bytes");
  c.execOk("DROP TABLE DEMO.EXPECTED");
  EXPECT_EQ(fileSize(top_ + "/store/vialoc.bmp"), fileSize(top_ + "/import/gradient.bmp"));
  EXPECT_EQ(value(c, "SELECT TAVOSYS.FileName(PIC) FROM DEMO.PICTURES WHERE ID = 4"),
            top_ + "/store/vialoc.bmp");
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.RQLIMAGEATTRIMPORT"), "0");
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.RQLIMAGEBASEIMPORT"), "0");
  EXPECT_EQ(tempFiles(), 0);
  c.execOk("DELETE FROM DEMO.PICTURES");
  ::unlink((top_ + "/store/vialoc.bmp").c_str());
}

// Names and texts that need quoting or hold a blank come back exactly; an export onto an
// existing file without overwrite warns; a format with a writer but no reader is stored
// without attributes and cannot be imported as 'ASIS'; the messages of refused arguments and
// conversions.
TEST_F(ImageUdf, QuotedNamesWarningsAndMessages) {
  Connection c;
  c.execOk("DELETE FROM DEMO.PICTURES");
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (1, 'quote', TAVOSYS.RQLImage('" + db_ +
           "', 'o''brien.ppm', 'ASIS', 0, 'it''s'))");
  EXPECT_EQ(value(c, "SELECT TAVOSYS.Comment(PIC) FROM DEMO.PICTURES WHERE ID = 1"), "it's");
  EXPECT_EQ(value(c, "SELECT TAVOSYS.FileName(PIC) FROM DEMO.PICTURES WHERE ID = 1"), "o'brien.ppm");
  c.execOk("INSERT INTO DEMO.PICTURES VALUES (2, 'blank', TAVOSYS.RQLImage('" + db_ +
           "', 'my picture.ppm', 'ASIS', 1, 'with a blank'))");
  const std::string blank = top_ + "/export/my picture.gif";
  EXPECT_EQ(
      value(c, "SELECT TAVOSYS.Content(PIC, 'my picture.gif', 1, 'GIF') FROM DEMO.PICTURES WHERE ID = 2"),
      blank);
  EXPECT_EQ(dimensions(blank), "640x480");
  // Onto the existing file without overwrite: an empty result, the warning, the file kept.
  const long before = fileSize(blank);
  EXPECT_EQ(valueAndWarning(c,
                            "SELECT TAVOSYS.Content(PIC, 'my picture.gif', 0, 'BMP') FROM DEMO.PICTURES "
                            "WHERE ID = 2"),
            " [01H01]");
  EXPECT_EQ(fileSize(blank), before);
  EXPECT_EQ(dimensions(blank), "640x480");
  ::unlink(blank.c_str());

  // Empty thumbnail bytes: a NULL thumbnail under a new handle.
  const std::string handle = value(c, "SELECT CAST(PIC AS VARCHAR(250)) FROM DEMO.PICTURES WHERE ID = 2");
  c.execOk("UPDATE DEMO.PICTURES SET PIC = TAVOSYS.Thumbnail(PIC, X'') WHERE ID = 2");
  EXPECT_NE(value(c, "SELECT CAST(PIC AS VARCHAR(250)) FROM DEMO.PICTURES WHERE ID = 2"), handle);
  EXPECT_EQ(value(c, "SELECT CAST(TAVOSYS.Thumbnail(PIC) AS VARCHAR(100)) FROM DEMO.PICTURES WHERE ID = 2"),
            "<null>");
  EXPECT_EQ(value(c, "SELECT TAVOSYS.Comment(PIC) FROM DEMO.PICTURES WHERE ID = 2"), "with a blank");

  // A format the image library writes but cannot read.
  const char* writeOnly = nullptr;
  for (const char* t : {"pdf", "ps", "eps"})
    if (IwrTypeIndex(nullptr, t) >= 0 && IrdTypeIndex(nullptr, t) < 0) {
      writeOnly = t;
      break;
    }
  if (writeOnly != nullptr) {
    SCOPED_TRACE(writeOnly);
    const std::string doc = top_ + "/import/document.bin";
    std::ofstream(doc, std::ios::binary) << "not an image the library reads";
    ::chmod(doc.c_str(), 0644);
    c.execOk("INSERT INTO DEMO.PICTURES VALUES (3, 'writer only', TAVOSYS.RQLImage('" + db_ +
             "', 'document.bin', '" + writeOnly + "', 1, NULL))");
    EXPECT_EQ(attributes(c, 3), std::string("null,null,null,") + writeOnly + ",:DONE");
    EXPECT_EQ(value(c,
                    "SELECT CAST(COALESCE(LENGTH(TAVOSYS.Thumbnail(PIC)), 0) AS VARCHAR(10)) FROM "
                    "DEMO.PICTURES WHERE ID = 3"),
              "0");
    EXPECT_EQ(failure(c, "INSERT INTO DEMO.PICTURES VALUES (4, 'asis', TAVOSYS.RQLImage('" + db_ +
                             "', 'document.bin', 'ASIS', 1, NULL))"),
              "38670");
    ::unlink(doc.c_str());
  }

  // Refused arguments and conversions, with the message texts of the catalogue.
  std::string lower = db_;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  struct Case {
    std::string call;
    std::string state;
    std::string message;  // part of the message
  };
  const Case cases[] = {
      {"TAVOSYS.RQLImage('" + lower + "', 'gradient.bmp', 'ASIS', 1, NULL)", "38600",
       "DBname \"" + lower + "\" invalid."},
      {"TAVOSYS.RQLImage('" + db_ + "', CAST(NULL AS LONG VARCHAR), 'ASIS', 1, NULL)", "38600",
       "Invalid NULL parameter."},
      {"TAVOSYS.RQLImage('" + db_ + "', 'gradient.bmp', 'BMP', 'jpg', '', NULL)", "38670", ""},
      {"TAVOSYS.RQLImage('" + db_ + "', 'gradient.bmp', 'BMP', '_im', '', NULL)", "38670", ""},
      {"TAVOSYS.RQLImage('" + db_ + "', 'gradient.bmp', 'BMP', 'GIF', '-r 7', '', NULL)", "38672", "rc=8."},
      {"TAVOSYS.RQLImage('" + db_ + "', 'gradient.bmp', 'BMP', 'GIF', '-c 5', 'never.gif', NULL)", "38672",
       "rc=6."},
      {"TAVOSYS.RQLImage('" + db_ + "', 'gradient.bmp', 'BMP', 'GIF', '-x 50 -o bmp', '', NULL)", "38672",
       "rc=3."},
      // a number out of its option's range, and pictures above the pixel limit (by default the
      // image library's plane limit, 2^28), or a page a step holds whole (the BMP writer's) above
      // an eighth of it: refused before anything is decoded
      {"TAVOSYS.RQLImage('" + db_ + "', 'gradient.bmp', 'BMP', 'GIF', '-x 99999999999999999999', '', NULL)",
       "38672", "rc=12, -x out of range."},
      {"TAVOSYS.RQLImage('" + db_ + "', 'gradient.bmp', 'BMP', 'BMP', '-x 9000 -y 9000', '', NULL)", "38672",
       "rc=11, above RQLIMAGEMAXPIXELS/8=33554432."},
      {"TAVOSYS.RQLImage('" + db_ + "', 'header only.ppm', 'ASIS', 1, NULL)", "38672",
       "rc=11, above RQLIMAGEMAXPIXELS=268435456."},
      {"TAVOSYS.RQLImage('" + db_ + "', 'header only.ppm', 'PPM', 'GIF', '-x 100', '', NULL)", "38672",
       "rc=11, above RQLIMAGEMAXPIXELS=268435456."},
  };
  // A PPM header of 20000 x 20000 pixels with none behind it: only its header may be read.
  const std::string headerOnly = top_ + "/import/header only.ppm";
  std::ofstream(headerOnly, std::ios::binary) << "P6\n20000 20000\n255\n";
  ::chmod(headerOnly.c_str(), 0644);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.call);
    const std::string v = value(c, "SELECT CAST(" + k.call + " AS VARCHAR(250)) FROM SYSKTX.SYSDUMMY1");
    EXPECT_EQ(v.substr(0, 12), "<error " + k.state);
    EXPECT_NE(v.find(k.message), std::string::npos) << v;
  }
  EXPECT_EQ(fileSize(top_ + "/store/never.gif"), -1);
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.RQLIMAGEATTRIMPORT"), "0");
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.RQLIMAGEBASEIMPORT"), "0");
  EXPECT_EQ(tempFiles(), 0);
  ::unlink(headerOnly.c_str());
  c.execOk("DELETE FROM DEMO.PICTURES");
}

}  // namespace
}  // namespace kmx::rql::test
