// vudf_test.cpp: the video UDFs of kmxvudf inside the database server, with kmxsrv serving the
// database, on a throw-away instance: the video enable procedures define the functions and
// enable a column, TAVOSYS.rqlvideo imports clips that ffmpeg makes in the test, and the
// attribute rows are checked against ffprobe and the clips' own headers; then the ways in,
// changes of content, and the errors of bad input.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "audio_db_fixture.h"
#include "image_db_fixture.h"
#include "clip_probe.h"
#include "kmxsrv_process.h"
#include "kmxtrace.h"
#include "media_fixture.h"
#include "proc_vars.h"
#include "rql_fixture.h"
#include "rqlapp.h"
#include "trace_test_env.h"
#include "video_db_fixture.h"

namespace kmx::rql::test {
namespace {

using kmx::test::fileSize;
using kmx::test::probedFrames;
using kmx::test::rateBound;
using kmx::test::shellOutput;
using media::failure;
using media::rows;
using media::value;

// The database server takes KMXPATH and the file-name settings from this process when the test
// environment starts the instance; the directories are made once the instance's owner is known.
const std::string kTop = mediaTop("vudftop");
[[maybe_unused]] const bool kSettingsSet = [] {
  ::setenv("KMXPATH", VUDF_KMXPATH, 1);
  ::setenv("RQLMMPATH", (kTop + "/import").c_str(), 1);
  ::setenv("RQLMMSTORE", (kTop + "/store").c_str(), 1);
  ::setenv("RQLMMTEMP", (kTop + "/temp").c_str(), 1);
  ::setenv("RQLMMEXPORT", (kTop + "/export").c_str(), 1);
  return true;
}();

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class VideoUdf : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    db_ = inst.database();
    placeBuiltLibraries(BUILT_LIB_DIR,
                        {"libkmxbudf.so", "libkmxbenbl.so", "libkmxvenbl.so", "libkmxvudf.so",
                         "libkmxtrace.so", "librqlsuba.so", "libkmxbsrv.so", "libkmxbcmn.so",
                         "libkmxclslib.so", "librqlcli.so", "librqlapp.so", "libkmxos.so"},
                        {std::string(BUILT_LIB_DIR) + "/kmxvideo.thn"});
    makeClips(inst.owner());
    server_ = new KmxsrvProcess(KMXSRV_PATH, "vudftest");
    server_->start({"-t", "-f", db_}, db_);
    sqlca ca;
    ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0);
    callVideoProcedure("dbvEnableDatabaseSP", {"", db_.c_str()});
    {
      Connection c;
      c.execOk("CREATE TABLE MOV.CLIPS (ID INTEGER NOT NULL, TITLE VARCHAR(40), VID TAVOSYS.RQLVIDEO)");
    }
    callVideoProcedure("dbvEnableTableSP", {"", "MOV.CLIPS", db_.c_str(), "MOV"});
    callVideoProcedure("dbvEnableColumnSP", {"MOV.CLIPS", "VID", db_.c_str(), "MOV"});
    rqlaConnectReset(&ca);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    removeMediaSetup(kTop);
  }

  static std::string importDir() { return kTop + "/import"; }

  // The clips, made by ffmpeg into the import directory.
  static void makeClips(const std::string& owner) {
    makeSettingsDirectories(kTop, owner, {"import", "store", "temp", "export"});
    const std::string src = "-f lavfi -i testsrc=size=352x240:rate=30000/1001:duration=6";
    const std::string pal = "-f lavfi -i testsrc=size=352x288:rate=25:duration=2";
    const std::string qvga = "-f lavfi -i testsrc=size=320x240:rate=30:duration=2";
    struct Clip {
      const char* name;
      std::string args;
    } clips[] = {
        {"clip.m1v",
         src + " -c:v mpeg1video -b:v 1500k -minrate 1500k -maxrate 1500k -bufsize 327680 -f mpeg1video"},
        {"vbr.m1v", src + " -c:v mpeg1video -q:v 5 -f mpeg1video"},
        {"clip.m2v", pal + " -c:v mpeg2video -f mpeg2video"},
        {"clip.mpg",
         pal + " -f lavfi -i sine=sample_rate=44100:duration=2 -c:v mpeg1video -c:a mp2 -ac 1 -f mpeg"},
        {"vonly.mpg", pal + " -c:v mpeg1video -f mpeg"},
        {"default.m1v", pal + " -c:v mpeg1video -f mpeg1video"},
        {"one.mpg", "-f lavfi -i testsrc=size=352x288:rate=25:duration=1 -c:v mpeg1video -f mpeg"},
        {"vcd.mpg", pal + " -f lavfi -i sine=sample_rate=44100:duration=2 -target vcd"},
        {"muxrate.mpg", pal + " -c:v mpeg1video -f mpeg -muxrate 4M"},
        {"cbr.mpg",
         "-f lavfi -i testsrc=size=352x288:rate=25:duration=4 -f lavfi -i sine=sample_rate=44100:duration=4 "
         "-c:v mpeg1video -b:v 1150k -minrate 1150k -maxrate 1150k -bufsize 327680 -c:a mp2 -b:a 128k -f "
         "mpeg"},
        {"aonly.mpg", "-f lavfi -i sine=sample_rate=44100:duration=2 -c:a mp2 -f mpeg"},
        {"clip.avi",
         qvga +
             " -f lavfi -i sine=sample_rate=22050:duration=2 -c:v mpeg4 -c:a pcm_s16le -ac 2 -frames:v 60"},
        {"mjpeg.avi", qvga + " -c:v mjpeg -an"},
        {"half.avi", "-f lavfi -i testsrc=size=320x240:rate=1:duration=10 -c:v mjpeg -r 1/2 -an"},
        {"clip.mp4", pal + " -c:v mpeg4 -f mp4"},
    };
    for (const Clip& k : clips) {
      const std::string p = importDir() + "/" + k.name;
      ASSERT_EQ(std::system(("ffmpeg -v error -y " + k.args + " '" + p + "'").c_str()), 0) << k.name;
    }
    // An "mdat" atom header around the AVI; text, a directory, a symbolic link out.
    const std::string avi = readAll(importDir() + "/clip.avi");
    const uint32_t atom = static_cast<uint32_t>(avi.size() + 8);
    std::string qt = {char(atom >> 24), char(atom >> 16 & 0xFF), char(atom >> 8 & 0xFF), char(atom & 0xFF)};
    std::ofstream(importDir() + "/clip.qt", std::ios::binary) << qt << "mdat" << avi;
    std::ofstream(importDir() + "/nort.qt", std::ios::binary) << qt << "mdat" << std::string(64, 'x');
    std::ofstream(importDir() + "/text.txt") << "not a video at all\n";
    std::ofstream(importDir() + "/zero.mpg", std::ios::binary) << std::string(4096, '\0');
    std::ofstream(importDir() + "/cut.avi", std::ios::binary) << avi.substr(0, 100);
    std::ofstream(importDir() + "/o'brien.avi", std::ios::binary) << avi;
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i sine=duration=1 -c:a mp2 -f mp2 '" + importDir() +
                           "/audio.mpg'")
                              .c_str()),
              0);
    ::mkdir((importDir() + "/d.avi").c_str(), 0755);
    ::unlink((importDir() + "/fifo.avi").c_str());
    ASSERT_EQ(::mkfifo((importDir() + "/fifo.avi").c_str(), 0666), 0);
    ASSERT_EQ(::symlink("/etc/hostname", (importDir() + "/link.mpg").c_str()), 0);
    std::system(("chmod -R a+r '" + importDir() + "'").c_str());
  }

  static std::string attrTable(Connection& c) {
    return value(c, "SELECT ATTRMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = 'CLIPS'");
  }

  // The attribute row of clip id: FORMAT, COMPRESSION, WIDTH, HEIGHT, FRAMERATE, ASPECTRATIO,
  // MAXBYTESPERSEC, DURATION, NUMFRAMES, NUMVIDEOTRACKS, NUMAUDIOTRACKS, SAMPLINGRATE,
  // NUMCHANNELS, BITSPERSAMPLE, ALIGNVALUE, comma-separated, "null" for NULL.
  static std::string attributes(Connection& c, int id) {
    std::string expr;
    for (const char* col : {"FORMAT", "COMPRESSION"})
      expr += std::string(expr.empty() ? "" : " || ',' || ") + "COALESCE(A." + col + ", 'null')";
    for (const char* col :
         {"WIDTH", "HEIGHT", "FRAMERATE", "ASPECTRATIO", "MAXBYTESPERSEC", "DURATION", "NUMFRAMES",
          "NUMVIDEOTRACKS", "NUMAUDIOTRACKS", "SAMPLINGRATE", "NUMCHANNELS", "BITSPERSAMPLE", "ALIGNVALUE"})
      expr += std::string(" || ',' || COALESCE(CAST(A.") + col + " AS VARCHAR(12)), 'null')";
    return value(
        c, "SELECT " + expr + " FROM " + attrTable(c) + " A, MOV.CLIPS P WHERE " +
               "SUBSTR(CAST(P.VID AS VARCHAR(250)), 1, 33) = A.IDENTITY AND P.ID = " + std::to_string(id));
  }

  static std::string thumbnail(Connection& c, int id) {
    return value(
        c, "SELECT COALESCE(CAST(A.THUMBNAIL AS VARCHAR(80000)), 'null') FROM " + attrTable(c) +
               " A, MOV.CLIPS P WHERE SUBSTR(CAST(P.VID AS VARCHAR(250)), 1, 33) = A.IDENTITY AND P.ID = " +
               std::to_string(id));
  }

  static std::string staged(Connection& c) {
    return value(c,
                 "SELECT CAST((SELECT COUNT(*) FROM TAVOSYS.RQLVIDEOATTRIMPORT) + (SELECT COUNT(*) FROM "
                 "TAVOSYS.RQLVIDEOBASEIMPORT) AS VARCHAR(10))");
  }

  static std::string import(const std::string& name, const std::string& word, int storage = 1,
                            const std::string& comment = "NULL") {
    return "TAVOSYS.rqlvideo('" + db_ + "', '" + name + "', '" + word + "', " + std::to_string(storage) +
           ", " + comment + ")";
  }

  // The image UDFs beside the video ones: the table BARS.PICS and the image bar1.bmp (once).
  static void enableImages() {
    static bool done = false;
    if (done) return;
    placeImageLibraries(BUILT_LIB_DIR);
    enableImageTables(db_, {"PICS"});
    makeBarImages(importDir(), {20});
    done = !::testing::Test::HasFatalFailure();
  }

  static std::string db_;
  static KmxsrvProcess* server_;
};

std::string VideoUdf::db_;
KmxsrvProcess* VideoUdf::server_ = nullptr;

// ffprobe's "width,height" of the first video stream.
std::string probeSize(const std::string& path) {
  return shellOutput("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" +
                     path + "'");
}

long avihMaxBytes(const std::string& path) {
  const std::string d = readAll(path);
  long v = 0;
  for (int k = 3; k >= 0; --k) v = v * 256 + static_cast<unsigned char>(d[36 + k]);
  return v;
}

TEST_F(VideoUdf, ImportsDescribeTheClipsAsTheToolsDo) {
  Connection c;
  c.execOk("DELETE FROM MOV.CLIPS");
  const std::string dir = importDir();
  const std::string m1v = probeSize(dir + "/clip.m1v");
  const long m1vDuration = fileSize(dir + "/clip.m1v") / 187500;
  // Where the header states no data rate (a variable bit rate; the system streams, whose
  // headers bound their rate only) the frames are counted, and DURATION is their playing time;
  // a system stream's MAXBYTESPERSEC is the bound its system headers state.
  const long vbrFrames = probedFrames(dir + "/vbr.m1v");
  const long mpgFrames = probedFrames(dir + "/clip.mpg");
  const long vonlyFrames = probedFrames(dir + "/vonly.mpg");
  const long mpgBound = rateBound(dir + "/clip.mpg");
  const long vonlyBound = rateBound(dir + "/vonly.mpg");
  ASSERT_GT(mpgBound, 0);
  ASSERT_GT(vonlyBound, 0);
  const long halfFrames =
      std::stol(shellOutput("ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of "
                            "csv=p=0 '" +
                            dir + "/half.avi'"));
  const std::string aviRate = std::to_string(avihMaxBytes(dir + "/clip.avi"));
  auto n = [](long v) { return std::to_string(v); };
  struct Case {
    const char* name;
    const char* word;
    std::string expected;
  } cases[] = {
      {"clip.m1v", "",
       "MPEG,MPEG," + m1v + ",29,1,187500," + n(m1vDuration) + "," + n(2997 * m1vDuration / 100) +
           ",1,0,0,0,0,0"},
      {"clip.m1v", "mpeg1",
       "MPEG1,MPEG1," + m1v + ",29,1,187500," + n(m1vDuration) + "," + n(2997 * m1vDuration / 100) +
           ",1,0,0,0,0,0"},
      {"vbr.m1v", "",
       "MPEG,MPEG," + probeSize(dir + "/vbr.m1v") + ",29,1,null," + n(vbrFrames * 1000 / 29970) + "," +
           n(vbrFrames) + ",1,0,0,0,0,0"},
      {"clip.m2v", "MPEG2", "MPEG2,MPEG2," + probeSize(dir + "/clip.m2v")},
      {"clip.mpg", "MPEG",
       "MPEG,MPEG," + probeSize(dir + "/clip.mpg") + ",25,1," + n(mpgBound) + "," + n(mpgFrames / 25) + "," +
           n(mpgFrames) + ",1,1,44100,1,16,2"},
      {"vonly.mpg", "MPG",
       "MPEG,MPEG," + probeSize(dir + "/vonly.mpg") + ",25,1," + n(vonlyBound) + "," + n(vonlyFrames / 25) +
           "," + n(vonlyFrames) + ",1,0,0,0,0,0"},
      {"clip.avi", "", "AVI,FMP4,320,240,30,null," + aviRate + ",2,60,1,1,22050,2,16,4"},
      {"mjpeg.avi", "avi",
       "AVI,MJPG,320,240,30,null," + std::to_string(avihMaxBytes(dir + "/mjpeg.avi")) + ",2,60,1,0,0,0,0,0"},
      {"half.avi", "",
       "AVI,MJPG,320,240,0,null," + std::to_string(avihMaxBytes(dir + "/half.avi")) + "," +
           n(halfFrames * 2) + "," + n(halfFrames) + ",1,0,0,0,0,0"},
      {"clip.qt", "", "QT,FMP4,320,240,30,null," + aviRate + ",2,60,1,1,22050,2,16,4"},
  };
  const std::string thn = "\\x" + hexDigits(readAll(std::string(BUILT_LIB_DIR) + "/kmxvideo.thn"));
  int id = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ++id;
    c.execOk("INSERT INTO MOV.CLIPS VALUES (" + n(id) + ", '" + k.name + "', " + import(k.name, k.word) +
             ")");
    EXPECT_EQ(attributes(c, id).substr(0, k.expected.size()), k.expected);
    EXPECT_EQ(thumbnail(c, id), thn);
    EXPECT_EQ(value(c, "SELECT CAST(TAVOSYS.Size(VID) AS VARCHAR(20)) FROM MOV.CLIPS WHERE ID = " + n(id)),
              n(fileSize(dir + "/" + k.name)));
  }
  EXPECT_EQ(staged(c), "0");
}

// MAXBYTESPERSEC, DURATION and NUMFRAMES of every kind of MPEG-1 clip ffmpeg makes, by the file
// and the locator road, after append and after a change of content. An elementary stream that
// states its constant bit rate gets the computation from its length and that rate, and append
// computes it again. An elementary stream without a bit rate (as ffmpeg writes it by default)
// has its frames counted, as ffprobe decodes them, DURATION their playing time and
// MAXBYTESPERSEC NULL. A system stream, with or without a constant video rate, sent at the rate
// its packs state (a video CD's) or below it, has MAXBYTESPERSEC the rate bound its system
// headers state (read here from the file's bytes) and its frames counted; append keeps what was
// counted. A system stream of audio alone has no frames and no DURATION, before and after
// append.
TEST_F(VideoUdf, FramesAndDurationOfEveryKindOfMpegClip) {
  Connection c;
  c.execOk("DELETE FROM MOV.CLIPS");
  const std::string dir = importDir();
  auto n = [](long v) { return std::to_string(v); };
  auto timing = [&](int id) {
    std::string expr;
    for (const char* col : {"MAXBYTESPERSEC", "DURATION", "NUMFRAMES"})
      expr += std::string(expr.empty() ? "" : " || ',' || ") + "COALESCE(CAST(TAVOSYS." + col +
              "(VID) AS VARCHAR(12)), 'null')";
    return value(c, "SELECT " + expr + " FROM MOV.CLIPS WHERE ID = " + n(id));
  };
  enum class Kind {
    kCounted,  // an elementary stream without a bit rate
    kBitRate,  // an elementary stream of a stated bit rate
    kSystem    // a system stream
  };
  struct Case {
    const char* name;
    long pictureRate;  // frames per 1000 seconds
    Kind kind;
    long bitRate;  // bytes a second, the elementary stream's stated rate
  } cases[] = {
      {"default.m1v", 25000, Kind::kCounted, 0},   {"vbr.m1v", 29970, Kind::kCounted, 0},
      {"clip.m1v", 29970, Kind::kBitRate, 187500}, {"one.mpg", 25000, Kind::kSystem, 0},
      {"vonly.mpg", 25000, Kind::kSystem, 0},      {"clip.mpg", 25000, Kind::kSystem, 0},
      {"cbr.mpg", 25000, Kind::kSystem, 0},        {"muxrate.mpg", 25000, Kind::kSystem, 0},
      {"vcd.mpg", 25000, Kind::kSystem, 0},        {"aonly.mpg", 0, Kind::kSystem, 0},
  };
  int id = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = dir + "/" + k.name;
    std::string imported;
    std::string appended;
    if (k.kind == Kind::kBitRate) {
      const long seconds = fileSize(path) / k.bitRate;
      imported = n(k.bitRate) + "," + n(seconds) + "," + n(k.pictureRate / 10 * seconds / 100);
      appended = n(k.bitRate) + "," + n(seconds) + "," + n(k.pictureRate / 1000 * seconds);
    } else if (k.pictureRate == 0) {
      const long bound = rateBound(path);
      ASSERT_GT(bound, 0);
      imported = appended = n(bound) + ",null,0";
    } else {
      const long frames = probedFrames(path);
      ASSERT_GT(frames, 0);
      std::string rate = "null";
      if (k.kind == Kind::kSystem) {
        const long bound = rateBound(path);
        ASSERT_GT(bound, 0);
        rate = n(bound);
      }
      imported = appended = rate + "," + n(frames * 1000 / k.pictureRate) + "," + n(frames);
    }
    const int file = ++id;
    const int locator = ++id;
    // The word MPEG1 names the format "MPEG1", whose objects append recomputes.
    c.execOk("INSERT INTO MOV.CLIPS VALUES (" + n(file) + ", 'file', " + import(k.name, "MPEG1") + ")");
    c.execOk("INSERT INTO MOV.CLIPS SELECT " + n(locator) + ", 'locator', TAVOSYS.rqlvideo('" + db_ +
             "', TAVOSYS.Content(VID), 'MPEG1', '', NULL) FROM MOV.CLIPS WHERE ID = " + n(file));
    EXPECT_EQ(timing(file), imported);
    EXPECT_EQ(timing(locator), imported);
    c.execOk("UPDATE MOV.CLIPS SET VID = TAVOSYS.append(VID, X'00', 1) WHERE ID IN (" + n(file) + ", " +
             n(locator) + ")");
    EXPECT_EQ(timing(file), appended);
    EXPECT_EQ(timing(locator), appended);
    // A change of content describes the clip again, as its import did.
    c.execOk("UPDATE MOV.CLIPS SET VID = TAVOSYS.content(VID, '" + std::string(k.name) +
             "', 'MPEG1', 1) WHERE ID = " + n(file));
    EXPECT_EQ(timing(file), imported);
  }
  EXPECT_EQ(staged(c), "0");
}

// Append computes DURATION and NUMFRAMES of an "MPEG1" object whose attributes the caller gave
// from its size and the data rate the caller stated, and keeps a caller's DURATION and NUMFRAMES
// that agree as counted frames do (NUMFRAMES at FRAMERATE plays DURATION whole seconds).
TEST_F(VideoUdf, AppendComputesFromAStatedRateAndKeepsCountedFrames) {
  Connection c;
  c.execOk("DELETE FROM MOV.CLIPS");
  // A record: MAXBYTESPERSEC 2000, DURATION and NUMFRAMES given, "MPEG1", one video track of
  // 352 x 288 at 25 frames a second, no audio.
  auto record = [](const std::string& duration, const std::string& frames) {
    return "X'000007D0" + duration + "4D50454731000000004D5045473100000000" + "0000" + frames + "00010000" +
           "000001600000012000190001" + "000000000000000000000000'";
  };
  struct Case {
    const char* what;
    std::string duration, frames;  // as the record states them (8 hex digits)
    bool kept;
  } cases[] = {
      {"no timing stated", "FFFFFFFF", "FFFFFFFF", false},
      {"a timing the rate does not give", "00000009", "00000001", false},
      {"frames counted: 112 at 25 a second play 4 seconds", "00000004", "00000070", true},
  };
  const long size = fileSize(importDir() + "/vonly.mpg");
  ASSERT_GT(size / 2000, 4);  // the computation gives another timing than the kept one
  int id = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ++id;
    ASSERT_EQ(record(k.duration, k.frames).size(), 3u + 120u);
    c.execOk("INSERT INTO MOV.CLIPS VALUES (" + std::to_string(id) + ", 'user', TAVOSYS.rqlvideo('" + db_ +
             "', 'vonly.mpg', 1, NULL, " + record(k.duration, k.frames) + ", NULL))");
    const std::string before = attributes(c, id);
    c.execOk("UPDATE MOV.CLIPS SET VID = TAVOSYS.append(VID, X'00', 1) WHERE ID = " + std::to_string(id));
    const std::string computed = "MPEG1,MPEG1,352,288,25,1,2000," + std::to_string(size / 2000) + "," +
                                 std::to_string(25 * (size / 2000)) + ",1,0,0,0,0,0";
    EXPECT_EQ(attributes(c, id), k.kept ? before : computed);
  }
  EXPECT_EQ(attributes(c, 3), "MPEG1,MPEG1,352,288,25,1,2000,4,112,1,0,0,0,0,0");
  EXPECT_EQ(staged(c), "0");
}

TEST_F(VideoUdf, EveryWayInStoresTheSameClip) {
  Connection c;
  c.execOk("DELETE FROM MOV.CLIPS");
  const std::string dir = importDir();
  c.execOk("INSERT INTO MOV.CLIPS VALUES (1, 'inside', " + import("clip.avi", "", 1, "'two seconds'") + ")");
  c.execOk("INSERT INTO MOV.CLIPS VALUES (2, 'outside', " + import("clip.avi", "", 0) + ")");
  c.execOk("INSERT INTO MOV.CLIPS SELECT 3, 'locator', TAVOSYS.rqlvideo('" + db_ +
           "', TAVOSYS.Content(VID), 'AVI', '', 'by locator') FROM MOV.CLIPS WHERE ID = 1");
  c.execOk("INSERT INTO MOV.CLIPS SELECT 4, 'locator to file', TAVOSYS.rqlvideo('" + db_ +
           "', TAVOSYS.Content(VID), '', 'copy.avi', NULL) FROM MOV.CLIPS WHERE ID = 1");
  c.execOk("INSERT INTO MOV.CLIPS VALUES (5, 'quote', " + import("o''brien.avi", "", 1, "'it''s'") + ")");
  const std::string first = attributes(c, 1);
  ASSERT_EQ(first.substr(0, 8), "AVI,FMP4");
  for (int id : {2, 3, 4, 5}) EXPECT_EQ(attributes(c, id), first) << id;
  EXPECT_EQ(readAll(kTop + "/store/copy.avi"), readAll(dir + "/clip.avi"));
  const std::string digest =
      value(c, "SELECT CAST(LENGTH(TAVOSYS.Content(VID)) AS VARCHAR(20)) FROM MOV.CLIPS WHERE ID = 1");
  EXPECT_EQ(digest, std::to_string(fileSize(dir + "/clip.avi")));
  EXPECT_EQ(value(c, "SELECT CAST(TAVOSYS.Comment(VID) AS VARCHAR(100)) FROM MOV.CLIPS WHERE ID = 5"),
            "it's");

  // A locator of 200 000 bytes: 65536 read, the duration from the whole length.
  c.execOk("INSERT INTO MOV.CLIPS VALUES (6, 'long', " + import("clip.m1v", "", 1) + ")");
  c.execOk("INSERT INTO MOV.CLIPS SELECT 7, 'part', TAVOSYS.rqlvideo('" + db_ +
           "', TAVOSYS.Content(VID, 1, 200000), 'MPEG1', '', NULL) FROM MOV.CLIPS WHERE ID = 6");
  EXPECT_EQ(attributes(c, 7).substr(0, 36), "MPEG1,MPEG1,352,240,29,1,187500,1,29");

  // The caller's attributes: numbers big-endian, all ones NULL, text as given, the thumbnail
  // exactly; a missing thumbnail NULL, and a later row keeps its own.
  const std::string rec =
      "X'00012345"
      "FFFFFFFF"
      "414243444546000000"
      "58595A000000000000"
      "0000"
      "0000007B"
      "0001"
      "FFFF"
      "00000140"
      "000000F0"
      "001E"
      "0003"
      "0000AC44"
      "0004"
      "0002"
      "0010"
      "0000'";
  ASSERT_EQ(rec.size(), 3u + 120u);
  std::string big;
  for (int i = 0; i < 1000; ++i) big += "00010203FF"[i % 10];
  std::string thumb1000 = "X'";
  for (int i = 0; i < 1000; ++i) thumb1000 += i % 3 ? "00" : "47";
  thumb1000 += "'";
  c.execOk("INSERT INTO MOV.CLIPS VALUES (8, 'user', TAVOSYS.rqlvideo('" + db_ + "', 'clip.avi', 1, NULL, " +
           rec + ", " + thumb1000 + "))");
  EXPECT_EQ(attributes(c, 8), "ABCDEF,XYZ,320,240,30,3,74565,null,123,1,null,44100,2,16,4");
  EXPECT_EQ(
      value(c,
            "SELECT CAST(LENGTH(A.THUMBNAIL) AS VARCHAR(10)) FROM " + attrTable(c) +
                " A, MOV.CLIPS P WHERE SUBSTR(CAST(P.VID AS VARCHAR(250)), 1, 33) = A.IDENTITY AND P.ID = 8"),
      "1000");
  c.execOk("CREATE TABLE MOV.USERS (N INTEGER, T LONG VARCHAR FOR BIT DATA)");
  c.execOk("INSERT INTO MOV.USERS VALUES (9, NULL), (10, X'474946')");
  c.execOk("INSERT INTO MOV.CLIPS SELECT N, 'user rows', TAVOSYS.rqlvideo('" + db_ +
           "', 'clip.avi', 1, NULL, " + rec + ", T) FROM MOV.USERS ORDER BY N");
  EXPECT_EQ(thumbnail(c, 9), "null");
  EXPECT_EQ(thumbnail(c, 10), "\\x474946");
  c.execOk("DROP TABLE MOV.USERS");
  EXPECT_EQ(staged(c), "0");
}

TEST_F(VideoUdf, ChangesGiveTheNewAttributes) {
  Connection c;
  c.execOk("DELETE FROM MOV.CLIPS");
  c.execOk("INSERT INTO MOV.CLIPS VALUES (1, 'street', " + import("clip.m1v", "MPEG1", 1, "'two seconds'") +
           ")");
  const std::string aviAttrs = [&] {
    c.execOk("INSERT INTO MOV.CLIPS VALUES (2, 'avi', " + import("clip.avi", "") + ")");
    return attributes(c, 2);
  }();
  c.execOk("UPDATE MOV.CLIPS SET VID = TAVOSYS.replace(VID, 'clip.avi', 'AVI', 1, 'now AVI') WHERE ID = 1");
  EXPECT_EQ(attributes(c, 1), aviAttrs);
  EXPECT_EQ(value(c, "SELECT CAST(TAVOSYS.Comment(VID) AS VARCHAR(100)) FROM MOV.CLIPS WHERE ID = 1"),
            "now AVI");
  c.execOk("UPDATE MOV.CLIPS SET VID = TAVOSYS.content(VID, 'clip.m1v', 'MPEG1', 1) WHERE ID = 1");
  EXPECT_EQ(attributes(c, 1).substr(0, 12), "MPEG1,MPEG1,");
  EXPECT_EQ(value(c, "SELECT CAST(TAVOSYS.Comment(VID) AS VARCHAR(100)) FROM MOV.CLIPS WHERE ID = 1"),
            "now AVI");
  // A change whose header cannot be parsed: the content stays.
  const std::string size =
      value(c, "SELECT CAST(TAVOSYS.Size(VID) AS VARCHAR(20)) FROM MOV.CLIPS WHERE ID = 1");
  for (const auto& [name, word, state] :
       {std::tuple<const char*, const char*, const char*>{"zero.mpg", "MPEG", "38V03"},
        {"cut.avi", "AVI", "38V05"},
        {"nort.qt", "QT", "38V06"}}) {
    EXPECT_EQ(failure(c, std::string("UPDATE MOV.CLIPS SET VID = TAVOSYS.content(VID, '") + name + "', '" +
                             word + "', 1) WHERE ID = 1"),
              state)
        << name;
  }
  EXPECT_EQ(value(c, "SELECT CAST(TAVOSYS.Size(VID) AS VARCHAR(20)) FROM MOV.CLIPS WHERE ID = 1"), size);
  // By locator, with the caller's attributes.
  c.execOk(
      "UPDATE MOV.CLIPS SET VID = (SELECT TAVOSYS.replace(P.VID, TAVOSYS.Content(S.VID), 'AVI', '', 'from "
      "locator') FROM MOV.CLIPS P, MOV.CLIPS S WHERE P.ID = 1 AND S.ID = 2) WHERE ID = 1");
  EXPECT_EQ(attributes(c, 1), aviAttrs);
  EXPECT_EQ(staged(c), "0");
}

// An import that is the whole value of an INSERT's VALUES or an UPDATE's SET, into a column
// that is not enabled (of a table that is not enabled, or beside an enabled column), is refused
// at once with 38655 naming the column: no trigger would complete its handle, and every later
// read would refuse the row. Nothing is staged and no row changes. Video and image alike.
TEST_F(VideoUdf, ImportIntoAColumnThatIsNotEnabledIsRefused) {
  enableImages();
  Connection c;
  c.execOk("CREATE TABLE MOV.PLAIN (ID INTEGER NOT NULL, VID TAVOSYS.RQLVIDEO, PIC TAVOSYS.RQLIMAGE)");
  c.execOk("INSERT INTO MOV.PLAIN VALUES (1, NULL, NULL)");
  c.execOk("ALTER TABLE BARS.PICS ADD COLUMN PIC2 TAVOSYS.RQLIMAGE");
  const std::string picture = "TAVOSYS.RQLImage('" + db_ + "', 'bar1.bmp', 'ASIS', 1, NULL)";
  struct Case {
    std::string sql, column;
  } cases[] = {
      {"INSERT INTO MOV.PLAIN VALUES (2, " + import("clip.avi", "") + ", NULL)", "VID"},
      {"UPDATE MOV.PLAIN SET VID = " + import("clip.avi", "") + " WHERE ID = 1", "VID"},
      {"INSERT INTO MOV.PLAIN VALUES (2, NULL, " + picture + ")", "PIC"},
      {"UPDATE MOV.PLAIN SET PIC = " + picture + " WHERE ID = 1", "PIC"},
      {"INSERT INTO BARS.PICS (ID, PIC2) VALUES (90, " + picture + ")", "PIC2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    EXPECT_EQ(c.exec(k.sql), SQL_ERROR);
    EXPECT_EQ(c.lastError().state, "38655") << c.lastError().message;
    EXPECT_NE(c.lastError().message.find("Column " + k.column + " "), std::string::npos)
        << c.lastError().message;
  }
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM MOV.PLAIN"), "1");
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM MOV.PLAIN WHERE VID IS NULL AND PIC IS NULL"),
            "1");
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM BARS.PICS WHERE ID = 90"), "0");
  EXPECT_EQ(staged(c), "0");
  EXPECT_EQ(value(c,
                  "SELECT CAST((SELECT COUNT(*) FROM TAVOSYS.RQLIMAGEATTRIMPORT) + (SELECT COUNT(*) FROM "
                  "TAVOSYS.RQLIMAGEBASEIMPORT) AS VARCHAR(10))"),
            "0");
  // The enabled column beside it still takes the import, which reads back.
  c.execOk("INSERT INTO BARS.PICS (ID, PIC) VALUES (91, " + picture + ")");
  EXPECT_EQ(value(c, "SELECT CAST(TAVOSYS.Width(PIC) AS VARCHAR(10)) FROM BARS.PICS WHERE ID = 91"), "40");
  c.execOk("DELETE FROM BARS.PICS WHERE ID = 91");
  c.execOk("ALTER TABLE BARS.PICS DROP COLUMN PIC2");
  c.execOk("DROP TABLE MOV.PLAIN");
}

TEST_F(VideoUdf, BadInputFailsWithItsState) {
  Connection c;
  std::string lower = db_;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::string longName(32700, 'a');
  struct Case {
    std::string call;
    const char* state;
  } cases[] = {
      {"TAVOSYS.rqlvideo(CAST(NULL AS VARCHAR(18)), 'clip.avi', 'AVI', 1, NULL)", "38V00"},
      {import("clip.avi", "", 2), "38600"},
      {import("clip.avi", "MP4"), "38600"},
      {"TAVOSYS.rqlvideo('" + lower + "', 'clip.avi', '', 1, NULL)", "38613"},
      {import("clip.mpg", ""), "38600"},
      {import("clip.mp4", ""), "38600"},
      {import("text.txt", ""), "38600"},
      {import("cut.avi", ""), "38V05"},
      {import("nort.qt", ""), "38V06"},
      {import("zero.mpg", "MPEG"), "38V03"},
      {import("audio.mpg", "MPEG"), "38V03"},
      {import("missing.avi", ""), "38686"},
      // Not a regular file: the import road's "Can't open import file.", as for images.
      {import("d.avi", ""), "38690"},
      {import("fifo.avi", ""), "38690"},
      {import("fifo.avi", "AVI", 0), "38690"},
      {import("../x.mpg", ""), "38686"},
      {import("/etc/hostname", ""), "38686"},
      {import("link.mpg", "MPEG"), "38686"},
      {import(longName, ""), "38686"},
      {"TAVOSYS.rqlvideo('" + db_ + "', 'clip.avi', 1, NULL, X'" + std::string(118, '0') + "', NULL)",
       "38600"},
      {"TAVOSYS.rqlvideo('" + db_ + "', BLOB(X'0000000000000000000000'), '', '', NULL)", "38600"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.call.substr(0, 120));
    EXPECT_EQ(failure(c, "INSERT INTO MOV.CLIPS VALUES (90, 'bad', " + k.call + ")"), k.state)
        << value(c, "INSERT INTO MOV.CLIPS VALUES (90, 'bad', " + k.call + ")");
  }
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM MOV.CLIPS WHERE ID = 90"), "0");
  EXPECT_EQ(staged(c), "0");
  // A handle of another database: content refuses it before any connection.
  c.execOk("INSERT INTO MOV.CLIPS VALUES (91, 'ok', " + import("clip.avi", "") + ")");
  std::string handle = value(c, "SELECT CAST(VID AS VARCHAR(250)) FROM MOV.CLIPS WHERE ID = 91");
  ASSERT_GT(handle.size(), 20u);
  std::string other = handle;
  const size_t at = other.find(":" + db_);
  ASSERT_NE(at, std::string::npos);
  other.replace(at + 1, db_.size(),
                std::string("VIDDX") + std::string(db_.size() > 5 ? db_.size() - 5 : 0, ' '));
  EXPECT_EQ(
      failure(c, "VALUES TAVOSYS.content(CAST('" + other + "' AS TAVOSYS.RQLVIDEO), 'clip.avi', 'AVI', 1)"),
      "38703");
  EXPECT_EQ(
      failure(c, "VALUES TAVOSYS.content(CAST('not a handle' AS TAVOSYS.RQLVIDEO), 'clip.avi', 'AVI', 1)"),
      "38610");
  c.execOk("DELETE FROM MOV.CLIPS WHERE ID = 91");
  EXPECT_EQ(staged(c), "0");
}

// Headers no encoder writes, made from ffmpeg's clips: refused with the parser's state and
// nothing staged.
TEST_F(VideoUdf, ImpossibleHeaderValuesAreRefused) {
  Connection c;
  const char kScript[] = R"PY(
import struct, sys
d = sys.argv[1]
def damaged(src, dst, edits):
    b = bytearray(open(d + '/' + src, 'rb').read())
    seq = b.find(b'\x00\x00\x01\xb3')
    for at, data in edits:
        at = seq + at if at < 0 else at
        b[at:at + len(data)] = data
    open(d + '/' + dst, 'wb').write(b)
# the sequence header of the elementary stream and of the system stream: picture-rate code 0, size 0 x 0
def rate0(src, dst):
    b = open(d + '/' + src, 'rb').read(); seq = b.find(b'\x00\x00\x01\xb3')
    damaged(src, dst, [(seq + 7, bytes([b[seq + 7] & 0xF0]))])
rate0('clip.m1v', 'rate0.m1v')
rate0('vonly.mpg', 'rate0.mpg')
def size0(src, dst):
    b = open(d + '/' + src, 'rb').read(); seq = b.find(b'\x00\x00\x01\xb3')
    damaged(src, dst, [(seq + 4, b'\x00\x00\x00')])
size0('clip.m1v', 'size0.m1v')
size0('vonly.mpg', 'size0.mpg')
damaged('clip.avi', 'huge.avi', [(64, struct.pack('<II', 0x7FFFFFFF, 0x7FFFFFFF))])
damaged('clip.avi', 'nostream.avi', [(56, struct.pack('<I', 0))])
)PY";
  const std::string script = importDir() + "/damage.py";
  std::ofstream(script) << kScript;
  ASSERT_EQ(std::system(("cd /tmp && /usr/bin/python3 '" + script + "' '" + importDir() + "'").c_str()), 0);
  ::unlink(script.c_str());
  std::system(("chmod -R a+r '" + importDir() + "'").c_str());
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"rate0.m1v", "", "38V03"},     {"rate0.mpg", "MPEG", "38V03"}, {"size0.m1v", "", "38V03"},
      {"size0.mpg", "MPEG", "38V03"}, {"huge.avi", "", "38V05"},      {"nostream.avi", "", "38V05"},
  };
  for (const auto& [file, word, state] : cases) {
    SCOPED_TRACE(file);
    EXPECT_EQ(failure(c, "INSERT INTO MOV.CLIPS VALUES (90, 'bad', " + import(file, word) + ")"), state);
    EXPECT_EQ(staged(c), "0");
  }
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM MOV.CLIPS WHERE ID = 90"), "0");
}

TEST_F(VideoUdf, GettersThumbnailsAndAppend) {
  Connection c;
  c.execOk("DELETE FROM MOV.CLIPS");
  const std::string dir = importDir();
  c.execOk("INSERT INTO MOV.CLIPS VALUES (1, 'street', " + import("clip.mpg", "MPEG", 1, "'two seconds'") +
           ")");
  c.execOk("INSERT INTO MOV.CLIPS VALUES (2, 'avi', " + import("clip.avi", "") + ")");
  c.execOk("INSERT INTO MOV.CLIPS VALUES (3, 'mpeg1', " + import("clip.m1v", "MPEG1") + ")");
  std::string getters;
  for (const char* f : {"format", "compresstype"})
    getters += std::string(getters.empty() ? "" : " || ',' || ") + "COALESCE(TAVOSYS." + f + "(VID), 'null')";
  for (const char* f :
       {"width", "height", "framerate", "aspectratio", "maxbytespersec", "duration", "numframes",
        "numvideotracks", "numaudiotracks", "samplingrate", "numchannels", "bitspersample", "alignvalue"})
    getters += std::string(" || ',' || COALESCE(CAST(TAVOSYS.") + f + "(VID) AS VARCHAR(12)), 'null')";
  for (int id : {1, 2, 3})
    EXPECT_EQ(value(c, "SELECT " + getters + " FROM MOV.CLIPS WHERE ID = " + std::to_string(id)),
              attributes(c, id))
        << id;
  const std::string thn = readAll(std::string(BUILT_LIB_DIR) + "/kmxvideo.thn");
  EXPECT_EQ(
      value(c, "SELECT CAST(LENGTH(TAVOSYS.thumbnail(VID)) AS VARCHAR(10)) FROM MOV.CLIPS WHERE ID = 1"),
      std::to_string(thn.size()));
  EXPECT_EQ(value(c, "SELECT CAST(TAVOSYS.thumbnail(VID) AS VARCHAR(80000)) FROM MOV.CLIPS WHERE ID = 1"),
            "\\x" + hexDigits(thn));
  // The content written back is the clip, byte for byte.
  EXPECT_EQ(value(c, "SELECT TAVOSYS.Content(VID, 'clip_copy.mpg', 1) FROM MOV.CLIPS WHERE ID = 1").empty(),
            false);
  EXPECT_EQ(readAll(kTop + "/export/clip_copy.mpg"), readAll(dir + "/clip.mpg"));

  // A new thumbnail; empty bytes stage NULL and still give a new handle.
  c.execOk("UPDATE MOV.CLIPS SET VID = TAVOSYS.thumbnail(VID, X'47494638396101000100') WHERE ID = 1");
  EXPECT_EQ(value(c, "SELECT CAST(TAVOSYS.thumbnail(VID) AS VARCHAR(100)) FROM MOV.CLIPS WHERE ID = 1"),
            "\\x47494638396101000100");
  c.execOk("UPDATE MOV.CLIPS SET VID = TAVOSYS.thumbnail(VID, X'') WHERE ID = 1");
  EXPECT_EQ(value(c,
                  "SELECT COALESCE(CAST(TAVOSYS.thumbnail(VID) AS VARCHAR(100)), 'null') FROM MOV.CLIPS "
                  "WHERE ID = 1"),
            "null");
  EXPECT_EQ(value(c, "SELECT TAVOSYS.format(VID) FROM MOV.CLIPS WHERE ID = 1"), "MPEG");

  // Append: an MPEG1 clip gets NUMFRAMES = FRAMERATE x DURATION; an AVI clip keeps its values.
  const std::string before3 = attributes(c, 3);
  const std::string before2 = attributes(c, 2);
  c.execOk("UPDATE MOV.CLIPS SET VID = TAVOSYS.append(VID, X'00', 1) WHERE ID IN (2, 3)");
  const long duration =
      std::stol(value(c, "SELECT CAST(TAVOSYS.duration(VID) AS VARCHAR(12)) FROM MOV.CLIPS WHERE ID = 3"));
  EXPECT_EQ(duration, fileSize(dir + "/clip.m1v") / 187500);
  EXPECT_EQ(value(c, "SELECT CAST(TAVOSYS.numframes(VID) AS VARCHAR(12)) FROM MOV.CLIPS WHERE ID = 3"),
            std::to_string(29 * duration));
  EXPECT_EQ(attributes(c, 2), before2);
  EXPECT_NE(attributes(c, 3), before3);
  EXPECT_EQ(staged(c), "0");
}

TEST_F(VideoUdf, GettersRefuseWhatIsNotTheirs) {
  Connection c;
  c.execOk("DELETE FROM MOV.CLIPS");
  c.execOk("INSERT INTO MOV.CLIPS VALUES (1, 'avi', " + import("clip.avi", "") + ")");
  // A character getter under an integer getter's specific name.
  c.execOk(
      "CREATE FUNCTION MOV.ODDFORMAT(TAVOSYS.RQLVIDEO) RETURNS VARCHAR(8) SPECIFIC MOV.RQLVIDEOWIDTH "
      "EXTERNAL NAME "
      "'kmxvudf!_dbvChar' NOT NULL CALL LANGUAGE C PARAMETER STYLE RQLSQL NO SQL NOT VARIANT NO EXTERNAL "
      "ACTION "
      "NOT FENCED SCRATCHPAD FINAL CALL ALLOW PARALLEL NO DBINFO");
  EXPECT_EQ(failure(c, "SELECT MOV.ODDFORMAT(VID) FROM MOV.CLIPS WHERE ID = 1"), "38675");
  c.execOk("DROP FUNCTION MOV.ODDFORMAT");
  // A handle of another database, before any connection; a handle without attribute row.
  std::string handle = value(c, "SELECT CAST(VID AS VARCHAR(250)) FROM MOV.CLIPS WHERE ID = 1");
  std::string other = handle;
  const size_t at = other.find(":" + db_);
  ASSERT_NE(at, std::string::npos);
  other.replace(at + 1, db_.size(),
                std::string("VIDDX") + std::string(db_.size() > 5 ? db_.size() - 5 : 0, ' '));
  EXPECT_EQ(failure(c, "VALUES TAVOSYS.width(CAST('" + other + "' AS TAVOSYS.RQLVIDEO))"), "38610");
  EXPECT_EQ(failure(c, "VALUES TAVOSYS.append(CAST('" + other + "' AS TAVOSYS.RQLVIDEO), X'00', 1)"),
            "38610");
  EXPECT_EQ(failure(c, "VALUES TAVOSYS.thumbnail(CAST('" + other + "' AS TAVOSYS.RQLVIDEO), X'00')"),
            "38610");
  c.execOk("DELETE FROM " + attrTable(c) + " WHERE IDENTITY = '" + handle.substr(0, 33) + "'");
  EXPECT_EQ(failure(c, "SELECT TAVOSYS.width(VID) FROM MOV.CLIPS WHERE ID = 1"), "38626");
  EXPECT_EQ(value(c, "SELECT TAVOSYS.format(VID) FROM MOV.CLIPS WHERE ID = 1").substr(0, 12), "<error 38626");
}

// The getters and append on both roads of the read-only connections: append writes through an
// updatable connection either way.
TEST_F(VideoUdf, GettersAndAppendOnBothRoads) {
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe road" : "in-server road");
    std::unique_ptr<UdfPipeRoad> road;
    if (pipe) road = std::make_unique<UdfPipeRoad>();
    Connection c;
    c.execOk("DELETE FROM MOV.CLIPS");
    c.execOk("INSERT INTO MOV.CLIPS VALUES (1, 'mpeg1', " + import("clip.m1v", "MPEG1") + ")");
    EXPECT_EQ(value(c, "SELECT CAST(TAVOSYS.width(VID) AS VARCHAR(10)) FROM MOV.CLIPS WHERE ID = 1"), "352");
    c.execOk("UPDATE MOV.CLIPS SET VID = TAVOSYS.append(VID, X'00', 1) WHERE ID = 1");
    const long duration = fileSize(importDir() + "/clip.m1v") / 187500;
    EXPECT_EQ(value(c, "SELECT CAST(TAVOSYS.numframes(VID) AS VARCHAR(12)) FROM MOV.CLIPS WHERE ID = 1"),
              std::to_string(29 * duration));
  }
}

// The default thumbnail as the server finds it beside the library: at most 32700 bytes are
// read; an empty file fails every parsed import with 38671, and user attributes still import.
TEST_F(VideoUdf, DefaultThumbnailFile) {
  char dir[] = "/tmp/vudfthnXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/kmxvideo.thn";
  Connection c;
  c.execOk("DELETE FROM MOV.CLIPS");
  std::ofstream(file, std::ios::binary) << "GIF89a" << std::string(40000 - 6, 'x');
  ASSERT_NO_THROW(ThrowAwayInstance::shared().placeServerFiles({file}));
  c.execOk("INSERT INTO MOV.CLIPS VALUES (1, 'big', " + import("clip.avi", "") + ")");
  EXPECT_EQ(
      value(c, "SELECT CAST(LENGTH(TAVOSYS.thumbnail(VID)) AS VARCHAR(10)) FROM MOV.CLIPS WHERE ID = 1"),
      "32700");
  std::ofstream(file, std::ios::binary | std::ios::trunc).flush();
  ASSERT_NO_THROW(ThrowAwayInstance::shared().placeServerFiles({file}));
  EXPECT_EQ(failure(c, "INSERT INTO MOV.CLIPS VALUES (2, 'empty', " + import("clip.avi", "") + ")"), "38671");
  c.execOk("INSERT INTO MOV.CLIPS VALUES (3, 'user', TAVOSYS.rqlvideo('" + db_ +
           "', 'clip.avi', 1, NULL, X'" + std::string(120, '0') + "', NULL))");
  ASSERT_NO_THROW(
      ThrowAwayInstance::shared().placeServerFiles({std::string(BUILT_LIB_DIR) + "/kmxvideo.thn"}));
  EXPECT_EQ(staged(c), "0");
  std::system(("rm -rf " + std::string(dir)).c_str());
}

// Where the server looks for the default thumbnail, in order: beside the library, in
// $KMXPATH/bin, along PATH, then in DPATH below its current directory (the data directory). With
// none anywhere a parsed import fails with 38695 and stages nothing; a file only in DPATH is
// found, and an earlier directory's file wins over a later one's.
TEST_F(VideoUdf, DefaultThumbnailSearchOrder) {
  Connection c;
  c.execOk("DELETE FROM MOV.CLIPS");
  const std::string pid = value(c, "SELECT CAST(pg_backend_pid() AS VARCHAR(10)) FROM SYSKTX.SYSDUMMY1");
  char cwd[4096] = {0};
  ASSERT_GT(::readlink(("/proc/" + pid + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
  const std::string kmxpath = ThrowAwayInstance::shared().serverKmxPath();
  const std::string dpath = std::string(cwd) + "/DPATH";
  const std::string inLib = kmxpath + "/lib/kmxvideo.thn", inBin = kmxpath + "/bin/kmxvideo.thn",
                    inDpath = dpath + "/kmxvideo.thn";
  const std::string installed = readAll(inLib);
  ASSERT_FALSE(installed.empty());
  ASSERT_EQ(::mkdir(dpath.c_str(), 0755), 0);
  giveToOwner(dpath);
  const auto put = [](const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), 0644);
    giveToOwner(path);
  };
  struct Case {
    const char* where;
    std::vector<std::string> present;  // files that exist; the others are removed
    std::string expected;              // the stored thumbnail, or the failure's SQLSTATE
  } cases[] = {
      {"none anywhere", {}, "38695"},
      {"only in DPATH", {inDpath}, "GIF89a dpath"},
      {"KMXPATH/bin before DPATH", {inBin, inDpath}, "GIF89a bin"},
      {"beside the library first", {inLib, inBin, inDpath}, installed},
  };
  int id = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.where);
    for (const std::string& f : {inLib, inBin, inDpath}) ::unlink(f.c_str());
    for (const std::string& f : k.present)
      put(f, f == inLib ? installed : f == inBin ? std::string("GIF89a bin") : std::string("GIF89a dpath"));
    Connection s;  // a new session looks again
    const std::string insert =
        "INSERT INTO MOV.CLIPS VALUES (" + std::to_string(++id) + ", 'thn', " + import("clip.avi", "") + ")";
    if (k.expected == "38695") {
      EXPECT_EQ(failure(s, insert), "38695");
    } else {
      s.execOk(insert);
      EXPECT_EQ(thumbnail(s, id), "\\x" + hexDigits(k.expected));
    }
    EXPECT_EQ(staged(s), "0");
  }
  for (const std::string& f : {inBin, inDpath}) ::unlink(f.c_str());
  ::rmdir(dpath.c_str());
  put(inLib, installed);
  c.execOk("DELETE FROM MOV.CLIPS");
}

// An MPEG-1 video sequence header of the given size and bit rate (units of 400 bit/s), then
// filler bytes up to length.
std::string sequenceClip(int width, int height, int bitRate, size_t length, unsigned char fill) {
  std::string b = {'\0',
                   '\0',
                   '\1',
                   '\xB3',
                   char(width >> 4),
                   char((width & 0xF) << 4 | height >> 8),
                   char(height & 0xFF),
                   char(0x13),
                   char(bitRate >> 10 & 0xFF),
                   char(bitRate >> 2 & 0xFF),
                   char((bitRate & 3) << 6 | 0x30),
                   '\0'};
  b.resize(length, static_cast<char>(fill));
  return b;
}

// Eight clients started together import 100 clips each: every row's attributes and content
// are its own clip's.
TEST_F(VideoUdf, EightClientsImportAtTheSameMoment) {
  constexpr int kClients = 8;
  constexpr int kEach = 100;
  Connection c;
  c.execOk("DELETE FROM MOV.CLIPS");
  c.execOk("CREATE TABLE MOV.EXPECTED (ID INTEGER NOT NULL, BYTES BLOB(1M))");
  for (int k = 0; k < kClients * kEach; ++k) {
    const std::string bytes = sequenceClip(16 + 2 * (k % 40), 16 + 2 * (k / 40), k + 1,
                                           200 + static_cast<size_t>(k), static_cast<unsigned char>(k % 251));
    const std::string path = importDir() + "/each" + std::to_string(k) + ".m1v";
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), 0644);
    c.execOk("INSERT INTO MOV.EXPECTED VALUES (" + std::to_string(k) + ", BLOB(X'" + hexDigits(bytes) +
             "'))");
  }
  const std::vector<std::string> failures =
      media::atTheSameMoment(ThrowAwayInstance::shared().database(), kClients, kEach, "clip", [this](int k) {
        const std::string id = std::to_string(k);
        return "INSERT INTO MOV.CLIPS VALUES (" + id + ", 'each', TAVOSYS.rqlvideo('" + db_ + "', 'each" +
               id + ".m1v', '', " + (k % 2 == 0 ? "1" : "0") + ", 'clip " + id + "'))";
      });
  EXPECT_TRUE(failures.empty()) << failures.size() << " imports failed, the first: " << failures.front();
  const auto described = rows(
      c,
      "SELECT P.ID, CAST(TAVOSYS.width(P.VID) AS VARCHAR(10)), CAST(TAVOSYS.height(P.VID) AS VARCHAR(10)), "
      "CAST(TAVOSYS.maxbytespersec(P.VID) AS VARCHAR(10)), CASE WHEN TAVOSYS.Content(P.VID) = E.BYTES THEN "
      "'same' ELSE 'differs' END, TAVOSYS.Comment(P.VID) FROM MOV.CLIPS P, MOV.EXPECTED E WHERE P.ID = E.ID "
      "ORDER BY P.ID");
  ASSERT_EQ(described.size(), static_cast<size_t>(kClients * kEach));
  for (const auto& row : described) {
    ASSERT_EQ(row.size(), 6u);
    const int k = std::stoi(row[0]);
    SCOPED_TRACE("clip " + row[0]);
    EXPECT_EQ(row[1] + "x" + row[2],
              std::to_string(16 + 2 * (k % 40)) + "x" + std::to_string(16 + 2 * (k / 40)));
    EXPECT_EQ(row[3], std::to_string((k + 1) * 50));
    EXPECT_EQ(row[4], "same");
    EXPECT_EQ(row[5], "clip " + row[0]);
  }
  EXPECT_EQ(staged(c), "0");
  c.execOk("DELETE FROM MOV.CLIPS");
  c.execOk("DROP TABLE MOV.EXPECTED");
}

// The request server killed (kill -9) while one statement imports 300 clips: the statement fails
// with a state of the failed request server statement, the earlier clip keeps its attributes,
// thumbnail and content, no row of the failed statement stays, and once the restarted server's
// first sweep ran the staging tables are empty.
TEST_F(VideoUdf, RequestServerKilledDuringAnImportLeavesNothingHalfDone) {
  Connection c;
  c.execOk("DELETE FROM MOV.CLIPS");
  c.execOk("INSERT INTO MOV.CLIPS VALUES (1, 'earlier', " + import("clip.avi", "", 1, "'kept'") + ")");
  const std::string earlier = attributes(c, 1);
  const std::string earlierThumb = thumbnail(c, 1);
  ASSERT_EQ(earlier.substr(0, 8), "AVI,FMP4") << earlier;
  c.execOk("CREATE TABLE MOV.FILES (N INTEGER, NAME VARCHAR(40))");
  std::string values;
  for (int n = 100; n < 400; ++n)
    values += std::string(values.empty() ? "" : ", ") + "(" + std::to_string(n) + ", '" +
              (n % 2 == 0 ? "clip.m1v" : "vbr.m1v") + "')";
  c.execOk("INSERT INTO MOV.FILES VALUES " + values);
  const std::string importAll = "INSERT INTO MOV.CLIPS SELECT N, NAME, TAVOSYS.rqlvideo('" + db_ +
                                "', NAME, 'MPEG1', 1, NULL) FROM MOV.FILES";
  SQLRETURN rc = SQL_SUCCESS;
  std::string state;
  std::string message;
  // The kill may come too late on a busy machine (the import done): then it is tried again.
  const bool killed = killRequestServerDuring(
      *server_,
      [&] {
        rc = c.exec(importAll);
        state = rc == SQL_ERROR ? c.lastError().state : std::string();
        message = rc == SQL_ERROR ? c.lastError().message : std::string();
      },
      [&](const std::atomic<bool>& done) {
        Connection w;
        while (!done)
          if (staged(w) != "0") return true;  // rows of the statement staged and committed: under way
        return false;
      },
      [&] {
        ASSERT_NE(rc, SQL_ERROR) << c.lastError().message;
        c.execOk("DELETE FROM MOV.CLIPS WHERE ID >= 100");
      });
  ASSERT_TRUE(killed) << "the import always ended before the request server could be killed";
  EXPECT_EQ(server_->wait(), 128 + SIGKILL);
  EXPECT_EQ(rc, SQL_ERROR);
  EXPECT_TRUE(state == "38622" || state == "38623" || state == "38624" || state == "38627")
      << state << " " << message;
  // The message says what failed: the request server went away.
  EXPECT_NE(message.find("USE error: \"the request server did not answer ("), std::string::npos) << message;
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM MOV.CLIPS WHERE ID >= 100"), "0");
  EXPECT_EQ(attributes(c, 1), earlier);
  EXPECT_EQ(thumbnail(c, 1), earlierThumb);

  server_->start({"-t", "-f", db_}, db_);
  std::string left;
  for (int i = 0; i < 1200 && (left = staged(c)) != "0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(left, "0");
  EXPECT_EQ(value(c,
                  "SELECT CAST(LENGTH(TAVOSYS.Content(VID)) AS VARCHAR(20)) || ',' || TAVOSYS.Comment(VID) "
                  "FROM MOV.CLIPS WHERE ID = 1"),
            std::to_string(fileSize(importDir() + "/clip.avi")) + ",kept");
  c.execOk("DELETE FROM MOV.CLIPS");
  c.execOk("DROP TABLE MOV.FILES");
}

// With the trace daemon running, a new session's video functions send their records under
// component 6: per call an entry, the inputs (trace point 1), the function and specific name
// (trace point 2), the state, message and result (trace point 3) and a return code 0.
TEST_F(VideoUdf, TraceRecordsOfTheVideoFunctions) {
  kmx::trace::test::UdfTraceSession trace(KMXTRC_BIN, ThrowAwayInstance::shared().owner());
  ASSERT_TRUE(trace.started());
  Connection c;
  c.execOk("DELETE FROM MOV.CLIPS");
  std::string pid;
  {
    Connection s;  // a session that starts after the daemon
    pid = value(s, "SELECT CAST(pg_backend_pid() AS VARCHAR(10)) FROM SYSKTX.SYSDUMMY1");
    s.execOk("INSERT INTO MOV.CLIPS VALUES (1, 'traced', " + import("clip.m1v", "MPEG1", 1, "'traced'") +
             ")");
    EXPECT_EQ(value(s, "SELECT CAST(TAVOSYS.width(VID) AS VARCHAR(10)) FROM MOV.CLIPS WHERE ID = 1"), "352");
    s.execOk("UPDATE MOV.CLIPS SET VID = TAVOSYS.thumbnail(VID, X'474946') WHERE ID = 1");
    s.execOk("UPDATE MOV.CLIPS SET VID = TAVOSYS.replace(VID, 'clip.m1v', 'MPEG1', 1, 'again') WHERE ID = 1");
    s.execOk("UPDATE MOV.CLIPS SET VID = TAVOSYS.append(VID, X'00', 1) WHERE ID = 1");
  }
  ASSERT_FALSE(pid.empty());
  // Import from a file, the integer getter, the thumbnail update, replace from a file, append.
  const std::vector<int32_t> expected = {15, 9, 13, 5, 14};
  bool complete = false;
  const std::vector<kmx::trace::test::Record> mine = trace.finish(pid, kmxtVideoComponent, 14, &complete);
  ASSERT_TRUE(complete) << mine.size() << " records of the session's process";
  std::vector<int32_t> calls;
  for (size_t i = 0; i < mine.size(); ++i) {
    if (mine[i].type != TRACEAPIENTRY) continue;
    const int32_t fn = mine[i].words[3];
    SCOPED_TRACE("function " + std::to_string(fn));
    if (calls.empty() || calls.back() != fn) calls.push_back(fn);
    ASSERT_LT(i + 4, mine.size());
    for (int point : {1, 2, 3}) {
      EXPECT_EQ(mine[i + point].type, TRACEAPIDATA);
      EXPECT_EQ(mine[i + point].words[3], fn);
      EXPECT_EQ(mine[i + point].words[4], point);
    }
    EXPECT_EQ(mine[i + 4].type, TRACEAPIRETCODE);
    if (fn == 9) {
      EXPECT_NE(mine[i + 2].data.find("RQLVIDEOWIDTH"), std::string::npos);
    }
  }
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(kmx::trace::test::UdfTraceSession::calls(mine, nullptr), expected);
  c.execOk("DELETE FROM MOV.CLIPS");
}

// The requests an imported clip sends to kmxsrv: the staging insert of the base core and the
// attribute insert are prepared once per statement, so a row costs its partition key, the two
// inserts and the commit, whatever its format and storage.
TEST_F(VideoUdf, AnImportedClipSendsAtMostSixRequests) {
  Connection c;
  c.execOk("CREATE TABLE MOV.MANY (N INTEGER, NAME VARCHAR(40), WORD VARCHAR(8))");
  const char* clips[][2] = {
      {"clip.m1v", "MPEG1"}, {"clip.avi", ""}, {"clip.mpg", "MPEG"}, {"mjpeg.avi", "AVI"}};
  std::string rows;
  for (int n = 0; n < 40; ++n)
    rows += std::string(rows.empty() ? "" : ", ") + "(" + std::to_string(n) + ", '" + clips[n % 4][0] +
            "', '" + clips[n % 4][1] + "')";
  c.execOk("INSERT INTO MOV.MANY VALUES " + rows);
  for (const char* storage : {"1", "0"}) {
    SCOPED_TRACE(std::string("storage ") + storage);
    // The UDF alone (no column, no trigger): its rows stay staged until removed here.
    const double perRow = requestsPerRow(*server_, db_, 20, [&](int n) {
      EXPECT_EQ(value(c, "SELECT CAST(COUNT(TAVOSYS.rqlvideo('" + db_ + "', NAME, WORD, " + storage +
                             ", NULL)) AS VARCHAR(6)) FROM MOV.MANY WHERE N < " + std::to_string(n)),
                std::to_string(n));
    });
    std::printf("storage %s: %.2f requests per imported row\n", storage, perRow);
    EXPECT_GT(perRow, 0);
    EXPECT_LE(perRow, 6);
    c.execOk("DELETE FROM TAVOSYS.RQLVIDEOATTRIMPORT");
    c.execOk("DELETE FROM TAVOSYS.RQLVIDEOBASEIMPORT");
  }
  c.execOk("DROP TABLE MOV.MANY");
}

// The requests and round trips the request server sees per row of an import into the enabled
// column and of a copy of the column into another enabled table, the column triggers at work
// (an image import cost about 25 round trips and a copy 30 before statements were prepared once
// per statement and DeleteData sent its deletes with their commit). Each row is stored whole.
TEST_F(VideoUdf, ImportAndCopyRoundTripsPerRow) {
  Connection c;
  c.execOk("CREATE TABLE MOV.SOURCES (N INTEGER, NAME VARCHAR(40))");
  std::string rows;
  for (int n = 0; n < 40; ++n)
    rows += std::string(rows.empty() ? "" : ", ") + "(" + std::to_string(n) + ", 'clip.m1v')";
  c.execOk("INSERT INTO MOV.SOURCES VALUES " + rows);
  c.execOk("CREATE TABLE MOV.COPIES (ID INTEGER NOT NULL, TITLE VARCHAR(40), VID TAVOSYS.RQLVIDEO)");
  {
    sqlca ca;
    ASSERT_EQ(rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca), 0);
    callVideoProcedure("dbvEnableTableSP", {"", "MOV.COPIES", db_.c_str(), "MOV"});
    callVideoProcedure("dbvEnableColumnSP", {"MOV.COPIES", "VID", db_.c_str(), "MOV"});
    rqlaConnectReset(&ca);
  }
  c.execOk("DELETE FROM MOV.CLIPS");
  int round = 0;
  const PerRow imported = perRow(*server_, db_, 20, [&](int n) {
    c.execOk("INSERT INTO MOV.CLIPS SELECT N + " + std::to_string(100 * ++round) + ", 'many', " +
             "TAVOSYS.rqlvideo('" + db_ + "', NAME, 'MPEG1', 1, NULL) FROM MOV.SOURCES WHERE N < " +
             std::to_string(n));
  });
  // The request server counts a request that arrived in the same read as the one before it as
  // no round trip of its own. A loaded machine can split a client's batch over several reads,
  // which only raises the count: a count over the bound is measured again, on the table emptied.
  PerRow copied;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) c.execOk("DELETE FROM MOV.COPIES");
    copied = perRow(*server_, db_, 20, [&](int n) {
      c.execOk("INSERT INTO MOV.COPIES SELECT ID, TITLE, VID FROM MOV.CLIPS WHERE ID >= 200 AND ID < " +
               std::to_string(200 + n));
    });
    if (copied.roundTrips <= 20) break;
  }
  std::printf("per imported row: %.2f requests, %.2f round trips, %.2f prepares\n", imported.requests,
              imported.roundTrips, imported.prepares);
  std::printf("per copied row: %.2f requests, %.2f round trips, %.2f prepares\n", copied.requests,
              copied.roundTrips, copied.prepares);
  // Every statement is prepared once per statement, not once per row (the copies append their
  // content in chunks).
  EXPECT_EQ(imported.prepares, 0.0);
  EXPECT_EQ(copied.prepares, 0.0);
  EXPECT_GT(imported.roundTrips, 0);
  EXPECT_LE(imported.roundTrips, 6);
  EXPECT_GT(copied.roundTrips, 0);
  EXPECT_LE(copied.roundTrips, 20);
  EXPECT_LT(imported.roundTrips, imported.requests);
  EXPECT_LT(copied.roundTrips, copied.requests);
  // Every row whole: its attributes and content, nothing left staged.
  auto count = [&](const std::string& table) {
    return value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM " + table);
  };
  EXPECT_EQ(count("MOV.CLIPS"), "60");
  EXPECT_EQ(count("MOV.COPIES"), "60");
  EXPECT_EQ(value(c,
                  "SELECT CAST(COUNT(DISTINCT TAVOSYS.width(VID)) AS VARCHAR(4)) || ',' || "
                  "CAST(MIN(TAVOSYS.Size(VID)) AS VARCHAR(12)) FROM MOV.COPIES"),
            "1," + std::to_string(fileSize(importDir() + "/clip.m1v")));
  EXPECT_EQ(count("TAVOSYS.RQLVIDEOBASEIMPORT"), "0");
  EXPECT_EQ(count("TAVOSYS.RQLVIDEOATTRIMPORT"), "0");
  c.execOk("DELETE FROM MOV.COPIES");
  c.execOk("DELETE FROM MOV.CLIPS");
  c.execOk("DROP TABLE MOV.SOURCES");
}

// The forms not called above, each once: every definition reaches its own entry and works.
TEST_F(VideoUdf, EveryUserAndLocatorFormWorks) {
  Connection c;
  c.execOk("DELETE FROM MOV.CLIPS");
  c.execOk("INSERT INTO MOV.CLIPS VALUES (1, 'avi', " + import("clip.avi", "") + ")");
  c.execOk("INSERT INTO MOV.CLIPS VALUES (2, 'mpeg1', " + import("clip.m1v", "MPEG1") + ")");
  const std::string avi = attributes(c, 1);
  const std::string m1v = attributes(c, 2);
  // A record of width 640 and height 480, everything else 0.
  const std::string rec = "X'" + std::string(72, '0') + "00000280" + "000001E0" + std::string(32, '0') + "'";
  ASSERT_EQ(rec.size(), 123u);
  const std::string user = ",,640,480,0,0,0,0,0,0,0,0,0,0,0";
  c.execOk("INSERT INTO MOV.CLIPS SELECT 3, 'user blob', TAVOSYS.rqlvideo('" + db_ +
           "', TAVOSYS.Content(VID), '', 'user', " + rec + ", X'474946') FROM MOV.CLIPS WHERE ID = 1");
  EXPECT_EQ(attributes(c, 3), user);
  EXPECT_EQ(thumbnail(c, 3), "\\x474946");
  const std::string locator = "(SELECT TAVOSYS.Content(S.VID) FROM MOV.CLIPS S WHERE S.ID = 2)";
  struct Change {
    std::string set;
    std::string expected;
  } changes[] = {
      {"TAVOSYS.content(VID, " + locator + ", 'MPEG1', '')", m1v},
      {"TAVOSYS.content(VID, 'clip.avi', 1, " + rec + ", NULL)", user},
      {"TAVOSYS.content(VID, " + locator + ", '', " + rec + ", X'4749')", user},
      {"TAVOSYS.replace(VID, 'clip.avi', 1, 'user file', " + rec + ", NULL)", user},
      {"TAVOSYS.replace(VID, " + locator + ", '', 'user blob', " + rec + ", NULL)", user},
  };
  for (const Change& k : changes) {
    SCOPED_TRACE(k.set);
    c.execOk("UPDATE MOV.CLIPS SET VID = " + k.set + " WHERE ID = 1");
    EXPECT_EQ(attributes(c, 1), k.expected);
  }
  EXPECT_EQ(value(c, "SELECT CAST(TAVOSYS.Comment(VID) AS VARCHAR(100)) FROM MOV.CLIPS WHERE ID = 1"),
            "user blob");
  // Text fields: up to their first NUL, at most 8 bytes, bytes that are not UTF-8 as '?'.
  const std::string text = "X'" + std::string(16, '0') + "FFFE41424344454647" + "C3A9000000000000" + "00" +
                           std::string(120 - 16 - 18 - 18, '0') + "'";
  ASSERT_EQ(text.size(), 123u);
  c.execOk("INSERT INTO MOV.CLIPS VALUES (4, 'text', TAVOSYS.rqlvideo('" + db_ + "', 'clip.avi', 1, NULL, " +
           text + ", NULL))");
  EXPECT_EQ(attributes(c, 4).substr(0, 12), "??ABCDEF,\xc3\xa9,");
  EXPECT_EQ(staged(c), "0");
}

// The image and the video UDF libraries in one session, loaded in either order: each import
// reaches its own library's entries (each library binds its calls to its own functions).
TEST_F(VideoUdf, ImageAndVideoLibrariesInEitherOrder) {
  enableImages();
  Connection c;
  c.execOk("DELETE FROM MOV.CLIPS");
  for (bool imageFirst : {true, false}) {
    SCOPED_TRACE(imageFirst ? "image first" : "video first");
    Connection s;  // a new session: a server process that has loaded neither library
    const std::string id = imageFirst ? "1" : "2";
    const std::string picture = "INSERT INTO BARS.PICS VALUES (" + id + ", TAVOSYS.RQLImage('" + db_ +
                                "', 'bar1.bmp', 'ASIS', 1, NULL))";
    const std::string clip =
        "INSERT INTO MOV.CLIPS VALUES (" + id + ", 'both', " + import("clip.avi", "") + ")";
    s.execOk(imageFirst ? picture : clip);
    s.execOk(imageFirst ? clip : picture);
    EXPECT_EQ(value(s, "SELECT CAST(TAVOSYS.Width(PIC) AS VARCHAR(10)) FROM BARS.PICS WHERE ID = " + id),
              "40");
    EXPECT_EQ(value(s, "SELECT CAST(TAVOSYS.width(VID) AS VARCHAR(10)) FROM MOV.CLIPS WHERE ID = " + id),
              "320");
  }
  EXPECT_EQ(staged(c), "0");
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.RQLIMAGEATTRIMPORT"), "0");
  c.execOk("DELETE FROM MOV.CLIPS");
}

// The libraries of a database server process among the base, image, audio and video UDF
// libraries, in that order: "budf iudf audf vudf" when all are mapped.
std::string mappedUdfLibraries(Connection& s) {
  const std::string pid = value(s, "SELECT CAST(pg_backend_pid() AS VARCHAR(10)) FROM SYSKTX.SYSDUMMY1");
  const std::string maps = readAll("/proc/" + pid + "/maps");
  std::string out;
  for (const char* lib : {"budf", "iudf", "audf", "vudf"})
    if (maps.find(std::string("/libkmx") + lib + ".so") != std::string::npos)
      out += (out.empty() ? "" : " ") + std::string(lib);
  return out;
}

// The base, image, audio and video UDF libraries loaded into one database server process in
// either order: a session calls a base function first (kmxbudf alone), then imports an image, an
// audio clip and a video clip; another session does the same the other way round. Each call
// reaches its own library's entries and each object reads back through its getters.
TEST_F(VideoUdf, FourUdfLibrariesInEitherOrder) {
  enableImages();
  placeBuiltLibraries(BUILT_LIB_DIR, {"libkmxaenbl.so", "libkmxaudf.so"});
  enableAudioDatabase(db_);
  {
    Connection c;
    c.execOk("CREATE TABLE SND.CLIPS (ID INTEGER NOT NULL, AUD TAVOSYS.RQLAUDIO)");
  }
  enableAudioColumn(db_, "SND", "SND.CLIPS", "AUD");
  const std::string wave = importDir() + "/tone.wav";
  ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 '" + wave + "' synth 1 sine 440").c_str()), 0);
  ::chmod(wave.c_str(), 0644);
  Connection c;
  c.execOk("DELETE FROM MOV.CLIPS");
  c.execOk("INSERT INTO MOV.CLIPS VALUES (9, 'seed', " + import("clip.avi", "", 1, "'seed'") + ")");
  const std::string base = "SELECT TAVOSYS.Comment(VID) FROM MOV.CLIPS WHERE ID = 9";
  for (bool baseFirst : {true, false}) {
    SCOPED_TRACE(baseFirst ? "base, image, audio, video" : "video, audio, image, base");
    Connection s;  // a new session: a server process that has loaded none of the libraries
    const std::string id = baseFirst ? "1" : "2";
    const std::vector<std::string> imports = {
        "INSERT INTO BARS.PICS VALUES (" + id + ", TAVOSYS.RQLImage('" + db_ +
            "', 'bar1.bmp', 'ASIS', 1, NULL))",
        "INSERT INTO SND.CLIPS VALUES (" + id + ", TAVOSYS.RQLAudio('" + db_ + "', 'tone.wav', '', 1, NULL))",
        "INSERT INTO MOV.CLIPS VALUES (" + id + ", 'four', " + import("clip.avi", "") + ")"};
    if (baseFirst) {
      EXPECT_EQ(value(s, base), "seed");
      EXPECT_EQ(mappedUdfLibraries(s), "budf");
      for (const std::string& sql : imports) s.execOk(sql);
    } else {
      s.execOk(imports[2]);
      EXPECT_EQ(mappedUdfLibraries(s), "budf vudf");
      s.execOk(imports[1]);
      s.execOk(imports[0]);
      EXPECT_EQ(value(s, base), "seed");
    }
    EXPECT_EQ(mappedUdfLibraries(s), "budf iudf audf vudf");
    EXPECT_EQ(value(s, "SELECT CAST(TAVOSYS.Width(PIC) AS VARCHAR(10)) FROM BARS.PICS WHERE ID = " + id),
              "40");
    EXPECT_EQ(value(s,
                    "SELECT CAST(TAVOSYS.samplingrate(AUD) AS VARCHAR(10)) || ',' || "
                    "CAST(TAVOSYS.duration(AUD) AS VARCHAR(10)) FROM SND.CLIPS WHERE ID = " +
                        id),
              "8000,1");
    EXPECT_EQ(value(s, "SELECT CAST(TAVOSYS.width(VID) AS VARCHAR(10)) FROM MOV.CLIPS WHERE ID = " + id),
              "320");
  }
  EXPECT_EQ(staged(c), "0");
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.RQLAUDIOATTRIMPORT"), "0");
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM TAVOSYS.RQLIMAGEATTRIMPORT"), "0");
  c.execOk("DELETE FROM MOV.CLIPS");
  c.execOk("DELETE FROM SND.CLIPS");
  c.execOk("DELETE FROM BARS.PICS");
}

// The staging tables are unlogged (only the metadata tables keep what a committed row needs):
// the database server killed in the middle of a 300-clip import restarts with the staging
// tables empty at once, before the request server's sweep, while the clip committed before
// keeps its attributes, thumbnail, comment and content, and the next import works. Last in
// this file: every connection of the instance ends with the crash.
TEST_F(VideoUdf, DatabaseServerCrashEmptiesStagingAndKeepsCommittedClips) {
  const std::string clipBytes = std::to_string(fileSize(importDir() + "/clip.mpg"));
  std::string earlier, earlierThumb;
  {
    Connection c;
    c.execOk("DELETE FROM MOV.CLIPS");
    c.execOk("INSERT INTO MOV.CLIPS VALUES (1, 'earlier', " + import("clip.mpg", "MPEG", 1, "'kept'") + ")");
    earlier = attributes(c, 1);
    earlierThumb = thumbnail(c, 1);
    ASSERT_EQ(earlier.substr(0, 10), "MPEG,MPEG,") << earlier;
    std::string base = value(c, "SELECT BASEMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = 'CLIPS'");
    base = base.substr(base.find('.') + 1);
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& ch : base) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const auto& [table, persistence] : {std::pair<std::string, const char*>{"rqlvideobaseimport", "u"},
                                             {"rqlvideoattrimport", "u"},
                                             {base, "p"}})
      EXPECT_EQ(value(c, "SELECT CAST(relpersistence AS VARCHAR(1)) FROM pg_class WHERE relname = '" + table +
                             "' AND relnamespace = 'tavosys'::regnamespace"),
                persistence)
          << table;
    c.execOk("CREATE TABLE MOV.FILES (N INTEGER, NAME VARCHAR(40))");
    std::string values;
    for (int n = 100; n < 400; ++n)
      values += std::string(values.empty() ? "" : ", ") + "(" + std::to_string(n) + ", 'clip.mpg')";
    c.execOk("INSERT INTO MOV.FILES VALUES " + values);
  }
  // The importing backend is killed once rows of its statement are staged and committed; the
  // kill may come too late on a busy machine (the import done): then it is tried again.
  bool killed = false;
  pid_t killedBackend = 0;
  for (int attempt = 0; attempt < 5 && !killed; ++attempt) {
    Connection c;
    const pid_t backend = static_cast<pid_t>(
        std::atol(value(c, "SELECT CAST(pg_backend_pid() AS VARCHAR(10)) FROM SYSKTX.SYSDUMMY1").c_str()));
    ASSERT_GT(backend, 0);
    std::atomic<bool> done{false};
    SQLRETURN rc = SQL_SUCCESS;
    std::thread run([&] {
      rc = c.exec("INSERT INTO MOV.CLIPS SELECT N, NAME, TAVOSYS.rqlvideo('" + db_ +
                  "', NAME, 'MPEG', 1, NULL) FROM MOV.FILES");
      done = true;
    });
    {
      Connection w;
      while (!done && !killed)
        if (staged(w) != "0" && (killed = ::kill(backend, SIGKILL) == 0)) killedBackend = backend;
    }
    run.join();
    if (!killed) {
      ASSERT_NE(rc, SQL_ERROR) << c.lastError().message;
      c.execOk("DELETE FROM MOV.CLIPS WHERE ID >= 100");
    } else {
      EXPECT_EQ(rc, SQL_ERROR);
    }
  }
  ASSERT_TRUE(killed) << "the import always ended before its backend could be killed";
  // The server restarts every backend and recovers; a new connection is answered once it has.
  ASSERT_TRUE(serverAnswersAfterKill({killedBackend}, db_));
  Connection c;
  EXPECT_EQ(staged(c), "0");
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM MOV.CLIPS"), "1");
  EXPECT_EQ(attributes(c, 1), earlier);
  EXPECT_EQ(thumbnail(c, 1), earlierThumb);
  EXPECT_EQ(value(c,
                  "SELECT CAST(LENGTH(TAVOSYS.Content(VID)) AS VARCHAR(20)) || ',' || TAVOSYS.Comment(VID) "
                  "FROM MOV.CLIPS WHERE ID = 1"),
            clipBytes + ",kept");
  // The request server's connections went with the crash: a new one serves the next import.
  server_->stop();
  server_->start({"-t", "-f", db_}, db_);
  c.execOk("INSERT INTO MOV.CLIPS VALUES (2, 'after', " + import("clip.mpg", "MPEG", 1, "'after'") + ")");
  EXPECT_EQ(attributes(c, 2), earlier);
  EXPECT_EQ(value(c, "SELECT CAST(LENGTH(TAVOSYS.Content(VID)) AS VARCHAR(20)) FROM MOV.CLIPS WHERE ID = 2"),
            clipBytes);
  EXPECT_EQ(staged(c), "0");
  c.execOk("DELETE FROM MOV.CLIPS");
  c.execOk("DROP TABLE MOV.FILES");
}

}  // namespace
}  // namespace kmx::rql::test
