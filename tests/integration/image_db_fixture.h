// image_db_fixture.h: a database enabled for images on the throw-away instance, as the tests
// of the image-query servers use it: the settings of the media directories, the built
// libraries the database server loads, the image enable procedures called in-process, and the
// bar images (40x40 24-bit BMPs, red on the left and blue on the right) imported into tables
// with TAVOSYS.RQLImage.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "endpoint.h"
#include "kmxsrv_process.h"
#include "media_fixture.h"
#include "packet.h"
#include "proc_vars.h"
#include "rql_fixture.h"
#include "rqlapp.h"

namespace kmx::rql::test {

// The media settings below top; called at static initialisation, before the instance starts
// (the database server takes them from this process).
inline bool setImageSettings(const std::string& top, const char* kmxpath) {
  ::setenv("KMXPATH", kmxpath, 1);
  ::setenv("RQLMMPATH", (top + "/import").c_str(), 1);
  ::setenv("RQLMMSTORE", (top + "/store").c_str(), 1);
  ::setenv("RQLMMTEMP", (top + "/temp").c_str(), 1);
  ::setenv("RQLMMTOP", (top + "/mmtop").c_str(), 1);
  ::setenv("RQLMMCATALOGDELAY", "1", 1);
  return true;
}

// Calls an entry of the image enable library through the stored-procedure road: its inputs,
// then the code, reason code and message outputs. Expects the code 0 and returns it.
inline int callImageProcedure(const std::string& entry, const std::vector<const char*>& inputs) {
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
  EXPECT_EQ(rqlaCall("KMXCALL3", name.c_str(), a.da(), &ca), 0)
      << entry << ": " << std::string(ca.sqlerrmc, static_cast<size_t>(ca.sqlerrml));
  EXPECT_EQ(a.integerAt(n), 0) << entry << ": " << a.text(n + 2);
  return a.integerAt(n);
}

// Waits (at most two minutes) until check holds.
inline bool eventually(const std::function<bool()>& check) {
  for (int i = 0; i < 1200; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return check();
}

// 40x40 24-bit BMPs "<dir>/bar<i+1>.bmp": red in the first reds[i] columns, blue in the rest.
inline void makeBarImages(const std::string& dir, const std::vector<int>& reds) {
  for (size_t i = 0; i < reds.size(); ++i) {
    const std::string p = dir + "/bar" + std::to_string(i + 1) + ".bmp";
    std::string cmd;
    if (reds[i] == 40)
      cmd = "ppmmake red 40 40";
    else if (reds[i] == 0)
      cmd = "ppmmake blue 40 40";
    else
      cmd = "pnmcat -lr <(ppmmake red " + std::to_string(reds[i]) + " 40) <(ppmmake blue " +
            std::to_string(40 - reds[i]) + " 40)";
    cmd = "bash -c '" + cmd + " | ppmtobmp -bpp 24 > " + p + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    ::chmod(p.c_str(), 0644);
  }
}

// A one-second video "<dir>/clip.avi" (160x120 Motion JPEG, made by ffmpeg) and a one-second
// tone "<dir>/tone.wav" (22050 Hz mono, made by sox), readable by the database server.
inline void makeClipAndTone(const std::string& dir) {
  const std::string clip = dir + "/clip.avi";
  ASSERT_EQ(
      std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10:duration=1 -c:v mjpeg -an '" +
                   clip + "'")
                      .c_str()),
      0);
  const std::string tone = dir + "/tone.wav";
  ASSERT_EQ(std::system(("sox -n -r 22050 -c 1 -b 16 '" + tone + "' synth 1 sine 440").c_str()), 0);
  ::chmod(clip.c_str(), 0644);
  ::chmod(tone.c_str(), 0644);
}

// The libraries the database server loads for the image functions and procedures.
inline void placeImageLibraries(const std::string& builtDir) {
  placeBuiltLibraries(builtDir,
                      {"libkmxbudf.so", "libkmxbenbl.so", "libkmxienbl.so", "libkmxiudf.so", "libkmxiany.so",
                       "libkmxtrace.so", "librqlsuba.so", "libkmxbsrv.so", "libkmxbcmn.so", "libkmxclslib.so",
                       "librqlcli.so", "librqlapp.so", "libkmxos.so"});
}

// The image libraries and those the database server loads for the video and audio functions and
// procedures, with the default video thumbnail kmxvideo.thn beside them.
inline void placeMediaLibraries(const std::string& builtDir) {
  placeImageLibraries(builtDir);
  placeBuiltLibraries(builtDir, {"libkmxvenbl.so", "libkmxvudf.so"}, {builtDir + "/kmxvideo.thn"});
  placeBuiltLibraries(builtDir, {"libkmxaenbl.so", "libkmxaudf.so"});
}

// The image libraries and those of the request server's catalog and query work in the database
// server's $KMXPATH/lib, and the bind files bindFiles (in bindDir) in its $KMXPATH/bin.
inline void placeQueryServerFiles(const std::string& builtDir, const std::string& bindDir,
                                  const std::vector<std::string>& bindFiles) {
  placeImageLibraries(builtDir);
  placeBuiltLibraries(builtDir, {"libkmxqapi.so", "libkmxscis.so", "libkmxqrpc.so", "libkmxbadm.so",
                                 "libkmximage.so", "libkmxvexo.so", "libkmxbcmnc.so", "libkmxbrpc.so"});
  std::vector<std::string> binds;
  for (const std::string& b : bindFiles) binds.push_back(bindDir + "/" + b);
  ASSERT_NO_THROW(ThrowAwayInstance::shared().placeServerFiles(binds, "bin"));
}

// For each table "BARS.<name>" of database db, enabled for images: creates it with columns ID
// INTEGER and PIC TAVOSYS.RQLIMAGE and enables it and its column PIC.
inline void enableImageColumns(const std::string& db, const std::vector<std::string>& tables) {
  sqlca ca;
  ASSERT_EQ(rqlaConnectTo(db.c_str(), nullptr, nullptr, &ca), 0);
  for (const std::string& t : tables) {
    const std::string table = "BARS." + t;
    {
      Connection c;
      c.execOk("CREATE TABLE " + table + " (ID INTEGER NOT NULL, PIC TAVOSYS.RQLIMAGE)");
    }
    callImageProcedure("dbiEnableTableSP", {db.c_str(), "BARS", "", table.c_str()});
    callImageProcedure("dbiEnableColumnSP", {db.c_str(), "BARS", table.c_str(), "PIC"});
  }
  rqlaConnectReset(&ca);
}

// Enables database db for images, then the tables as enableImageColumns does.
inline void enableImageTables(const std::string& db, const std::vector<std::string>& tables) {
  sqlca ca;
  ASSERT_EQ(rqlaConnectTo(db.c_str(), nullptr, nullptr, &ca), 0);
  callImageProcedure("dbiEnableDatabaseSP", {db.c_str(), ""});
  rqlaConnectReset(&ca);
  enableImageColumns(db, tables);
}

// Imports "bar<id>.bmp" of the import path into table as row id, stored in the database.
inline void importBar(const std::string& db, const std::string& table, int id) {
  Connection c;
  c.execOk("INSERT INTO " + table + " VALUES (" + std::to_string(id) + ", TAVOSYS.RQLImage('" + db +
           "', 'bar" + std::to_string(id) + ".bmp', 'ASIS', 1, NULL))");
}

// Makes the catalog of table.column through the catalog requests of the request server on
// pipe (an updatable connection): create (automatic cataloguing off), the features, and the
// column catalogued.
inline void makeColumnCatalog(const std::string& pipe, const std::string& table, const std::string& column,
                              const std::vector<std::string>& features) {
  CommClient c(::Connection::newClient(IString(pipe.c_str())));
  ASSERT_EQ(c.connect(), 0);
  auto exchange = [&](CommPacket* p) {
    EXPECT_EQ(c.send(p), 0);
    std::unique_ptr<CommPacket> r(c.receive());
    if (!r) return std::string("no reply");
    const long rc = r->next32();
    return rc == 0 ? std::string() : std::to_string(rc) + " " + r->nextString().str();
  };
  auto request = [&](long code, const std::vector<std::string>& fields, bool flag) {
    auto* p = new CommPacket(code, kCommBlockSize);
    for (const std::string& f : fields) p->add(IString(f.c_str()));
    if (flag) p->add(0L);
    return exchange(p);
  };
  auto* connect = new CommPacket(CONNECT, kCommBlockSize);
  connect->add(1L);
  ASSERT_EQ(exchange(connect), "");
  ASSERT_EQ(request(ZVCREATECATALOG, {table, column}, true), "");
  for (const std::string& f : features) ASSERT_EQ(request(ZVADDFEATURE, {table, column, f}, false), "") << f;
  ASSERT_EQ(request(ZVCATALOGCOLUMN, {table, column}, false), "");
}

// The database of the image-query tests on the shared instance: the image and query libraries
// the database server loads, the bind files bindFiles (in bindDir) in its $KMXPATH/bin, the
// media directories below top with the bar images 1 to 5 (red in 100, 75, 50, 25 and 0 percent
// of the columns), the request server *server (its directory named after tag) serving db,
// enabled for images with the tables BARS.PICS and BARS.CATS, and the bars imported into
// BARS.PICS as IDs 1 to 5, whose handles go into handles[1..5].
inline void setUpBarsDatabase(const std::string& top, const std::string& db, const std::string& builtDir,
                              const char* kmxsrv, const char* tag, const std::string& bindDir,
                              const std::vector<std::string>& bindFiles, KmxsrvProcess** server,
                              std::string handles[6]) {
  ThrowAwayInstance& inst = ThrowAwayInstance::shared();
  ASSERT_NO_FATAL_FAILURE(placeQueryServerFiles(builtDir, bindDir, bindFiles));
  makeSettingsDirectories(top, inst.owner(), {"import", "store", "temp", "mmtop"});
  ASSERT_EQ(::mkdir((top + "/mmtop/trace").c_str(), 0777), 0);
  ::chmod((top + "/mmtop/trace").c_str(), 0777);
  makeBarImages(top + "/import", {40, 30, 20, 10, 0});
  *server = new KmxsrvProcess(kmxsrv, tag);
  (*server)->start({"-t", "-f", db}, db);
  enableImageTables(db, {"PICS", "CATS"});
  Connection conn;
  // The first named query creates its table in TAVOSYS.
  conn.exec("GRANT USAGE, CREATE ON SCHEMA TAVOSYS TO \"KMXSRV\"");
  for (int id = 1; id <= 5; ++id) importBar(db, "BARS.PICS", id);
  for (int id = 1; id <= 5; ++id)
    handles[id] =
        conn.scalar("SELECT CAST(PIC AS VARCHAR(250)) FROM BARS.PICS WHERE ID = " + std::to_string(id));
}

}  // namespace kmx::rql::test
