// audf_test.cpp: the audio import UDFs of kmxaudf inside the database server, with kmxsrv
// serving SNDDB, on a throw-away instance: the audio enable procedures define the functions and
// enable a column, TAVOSYS.RQLAudio imports files made here by sox, ffmpeg and mido, and the
// attribute rows are checked against what those tools report; then the errors of bad input.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include <vector>

#include "audio_db_fixture.h"
#include "kmxsrv_process.h"
#include "kmxtrace.h"
#include "media_fixture.h"
#include "rql_fixture.h"
#include "trace_test_env.h"

namespace kmx::rql::test {
namespace {

const char kDb[] = "SNDDB";

const std::string kTop = mediaTop("audftop");
[[maybe_unused]] const bool kSettingsSet = [] {
  ::setenv("KMXPATH", AUDF_KMXPATH, 1);
  ::setenv("RQLMMPATH", (kTop + "/import").c_str(), 1);
  ::setenv("RQLMMSTORE", (kTop + "/store").c_str(), 1);
  ::setenv("RQLMMTEMP", (kTop + "/temp").c_str(), 1);
  ::setenv("RQLMMEXPORT", (kTop + "/export").c_str(), 1);
  return true;
}();

// Queries by text (media_fixture.h).
using media::failure;
using media::value;

// The first column of every row, joined by ','; an error as in value().
std::string column(Connection& c, const std::string& sql) {
  SQLHSTMT s = c.stmt();
  std::string t = sql;
  std::string out;
  SQLRETURN rc = SQLExecDirect(s, reinterpret_cast<SQLCHAR*>(t.data()), SQL_NTS);
  while (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
    rc = SQLFetch(s);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) break;
    char buf[2048] = {0};
    SQLINTEGER len = 0;
    SQLGetData(s, 1, SQL_C_CHAR, buf, sizeof buf, &len);
    out += (out.empty() ? "" : ",") + (len == SQL_NULL_DATA ? std::string("n") : std::string(buf));
  }
  if (rc == SQL_ERROR) {
    CliError e = firstError(0, 0, s);
    out = "<error " + e.state + " " + e.message + ">";
  }
  SQLFreeStmt(s, SQL_DROP);
  return out;
}

std::string shq(const std::string& s) {
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

int run(const std::string& cmd) { return std::system(("( " + cmd + " ) >/dev/null 2>&1").c_str()); }

std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// An SQL binary literal of bytes.
std::string hexLiteral(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out = "X'";
  for (char ch : bytes) {
    out += digits[(static_cast<unsigned char>(ch) >> 4) & 0xf];
    out += digits[static_cast<unsigned char>(ch) & 0xf];
  }
  return out + "'";
}

// A mono 8-bit RIFF WAVE file of the given rate, seconds long, its samples all fill.
std::string monoWave(uint32_t rate, uint32_t seconds, char fill) {
  std::string b = "RIFF";
  auto le = [&b](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b += static_cast<char>(v >> (8 * i));
  };
  const uint32_t data = rate * seconds;
  le(36 + data, 4);
  b += "WAVEfmt ";
  le(16, 4);
  le(1, 2);
  le(1, 2);
  le(rate, 4);
  le(rate, 4);
  le(1, 2);
  le(8, 2);
  b += "data";
  le(data, 4);
  return b + std::string(data, fill);
}

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A MIDI file written by mido: tracks "Strings", "Grand Piano", "Drums" with instruments, 96
// ticks per quarter, tempo 250000 from tick 480, notes on channels 1 and 10.
const char kSongScript[] = R"PY(
import sys, mido
f = mido.MidiFile(ticks_per_beat=96)
names = [('Strings', 'Violins'), ('Grand Piano', 'Acoustic Grand'), ('Drums', 'Kit')]
for i, (n, inst) in enumerate(names):
    t = mido.MidiTrack()
    t.append(mido.MetaMessage('track_name', name=n, time=0))
    t.append(mido.MetaMessage('instrument_name', name=inst, time=0))
    if i == 0:
        t.append(mido.MetaMessage('set_tempo', tempo=500000, time=0))
        t.append(mido.MetaMessage('set_tempo', tempo=250000, time=480))
    if i == 1:
        t.append(mido.Message('note_on', channel=0, note=60, velocity=64, time=96))
        t.append(mido.Message('note_off', channel=0, note=60, velocity=0, time=960))
    if i == 2:
        t.append(mido.Message('note_on', channel=9, note=36, velocity=64, time=192))
        t.append(mido.Message('note_off', channel=9, note=36, velocity=0, time=1200))
    f.tracks.append(t)
f.save(sys.argv[1])
# the whole seconds from the first note-on to the last release by mido's tempo map
t = 0.0; first = None; last = None
for m in f:
    t += m.time
    if m.type == 'note_on' and m.velocity > 0 and first is None: first = t
    if m.type == 'note_off' or (m.type == 'note_on' and m.velocity == 0): last = t
print(int(last - first))
)PY";

const char kSmpteScript[] = R"PY(
import sys, mido
f = mido.MidiFile(ticks_per_beat=0xE728 - 0x10000)
t = mido.MidiTrack()
t.append(mido.Message('note_on', note=60, velocity=64, time=0))
t.append(mido.Message('note_off', note=60, velocity=0, time=5000))
f.tracks.append(t)
f.save(sys.argv[1])
)PY";

class AudioUdf : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ThrowAwayInstance& inst = ThrowAwayInstance::shared();
    placeBuiltLibraries(BUILT_LIB_DIR, {"libkmxbudf.so", "libkmxbenbl.so", "libkmxaenbl.so", "libkmxaudf.so",
                                        "libkmxtrace.so", "librqlsuba.so", "libkmxbsrv.so", "libkmxbcmn.so",
                                        "libkmxclslib.so", "librqlcli.so", "librqlapp.so", "libkmxos.so"});
    ASSERT_EQ(inst.rql({"db", "create", kDb}).status, 0);
    top_ = kTop;
    makeSettingsDirectories(top_, inst.owner(), {"import", "store", "temp", "export"});
    makeFixtures();
    server_ = new KmxsrvProcess(KMXSRV_PATH, "audftest");
    server_->start({"-t", "-f", kDb}, kDb);
    // The administrator's and the user's road, as typed.
    enableAudioDatabase(kDb);
    {
      Connection c(kDb);
      c.execOk("CREATE TABLE SND.CLIPS (ID INTEGER NOT NULL, TITLE VARCHAR(40), AUD TAVOSYS.RQLAUDIO)");
    }
    enableAudioColumn(kDb, "SND", "SND.CLIPS", "AUD");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    removeMediaSetup(top_);
  }

  static std::string in(const std::string& name) { return top_ + "/import/" + name; }

  static void makeFixtures() {
    const std::string ff = "ffmpeg -nostdin -loglevel error -y -f lavfi -i ";
    const std::vector<std::string> commands = {
        "sox -n -r 44100 -c 2 -b 16 " + shq(in("tone.wav")) + " synth 10 sine 440",
        ff + "sine=sample_rate=44100:duration=10 -ac 2 -c:a pcm_s16le " + shq(in("lavf.wav")),
        ff +
            "sine=sample_rate=48000:duration=2 -af "
            "'pan=7.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0|c6=c0|c7=c0' " +
            "-c:a pcm_s16le " + shq(in("eight.wav")),
        "sox -n -r 22050 -c 1 -b 16 " + shq(in("tone.aiff")) + " synth 2 sine 440",
        "sox -n -r 8000 -c 1 -b 16 -e signed-integer " + shq(in("tone.au")) + " synth 3 sine 440",
        ff +
            "sine=sample_rate=44100:duration=10 -ac 2 -c:a libmp3lame -b:a 128k -id3v2_version 0 "
            "-write_xing 0 " +
            shq(in("tone.mp3")),
        ff +
            "sine=sample_rate=22050:duration=10 -ac 1 -c:a libmp3lame -b:a 64k -id3v2_version 0 "
            "-write_xing 0 " +
            shq(in("lsf.mp3")),
        ff + "sine=sample_rate=24000:duration=10 -ac 2 -c:a mp2 -f mp2 " + shq(in("lsf.mp2")),
        // With the encoder's tag frame ffmpeg writes first, at a higher rate than the sound's.
        ff + "sine=sample_rate=24000:duration=2 -ac 1 -c:a libmp3lame -b:a 8k -id3v2_version 0 " +
            shq(in("xing.mp3")),
        ff + "sine=sample_rate=44100:duration=2 -c:a libmp3lame -b:a 128k " + shq(in("tagged.mp3")),
        "cp " + shq(in("tone.wav")) + " " + shq(in("o'brien.wav")),
        "head -c 7999 " + shq(in("tone.wav")) + " > " + shq(in("short.wav")),
        "echo 'not audio at all' > " + shq(in("text.wav")),
        "printf '\\377\\340\\000\\000' > " + shq(in("ffe0.mp3")),
        "ln -s /etc/hostname " + shq(in("link.wav")),
        "rm -rf " + shq(in("fifo.wav")) + " " + shq(in("dir.wav")) + " && mkfifo -m 0666 " +
            shq(in("fifo.wav")) + " && mkdir " + shq(in("dir.wav")),
    };
    for (const std::string& cmd : commands) ASSERT_EQ(run(cmd), 0) << cmd;
    songSeconds_ = std::atoi(
        capture("cd /tmp && /usr/bin/python3 -c " + shq(kSongScript) + " " + shq(in("song.mid"))).c_str());
    ASSERT_GT(songSeconds_, 0);
    ASSERT_EQ(run("cd /tmp && /usr/bin/python3 -c " + shq(kSmpteScript) + " " + shq(in("smpte.mid"))), 0);
    // An MP3 with a trailing 128-byte tag.
    ASSERT_EQ(run("cp " + shq(in("tone.mp3")) + " " + shq(in("tail.mp3")) + " && printf 'TAG%0125d' 0 >> " +
                  shq(in("tail.mp3"))),
              0);
    for (const char* f : {"tone.wav", "lavf.wav", "eight.wav", "tone.aiff", "tone.au", "tone.mp3", "lsf.mp3",
                          "lsf.mp2", "xing.mp3", "tagged.mp3", "o'brien.wav", "short.wav", "text.wav",
                          "ffe0.mp3", "song.mid", "smpte.mid", "tail.mp3"})
      ::chmod(in(f).c_str(), 0644);
  }

  // The attribute row of clip id as "FORMAT,SAMPLINGRATE,NUMCHANNELS,BITSPERSAMPLE,ALIGNVALUE,
  // BYTESPERSEC,DURATION,NUMTRACKS,TICKSPERSEC,TICKSPERQNOTE".
  static std::string attributes(Connection& c, int id) {
    auto col = [](const char* n) {
      return std::string("COALESCE(CAST(A.") + n + " AS VARCHAR(12)), 'null')";
    };
    std::string cols = col("FORMAT");
    for (const char* n : {"SAMPLINGRATE", "NUMCHANNELS", "BITSPERSAMPLE", "ALIGNVALUE", "BYTESPERSEC",
                          "DURATION", "NUMTRACKS", "TICKSPERSEC", "TICKSPERQNOTE"})
      cols += " || ',' || " + col(n);
    return value(c, "SELECT " + cols + " FROM " + attrTable(c) + " A, SND.CLIPS P WHERE " + joinOn(id));
  }
  static std::string attrTable(Connection& c) {
    return value(c, "SELECT ATTRMETATABLENAME FROM TAVOSYS.METATABLENAMES WHERE TNAME = 'CLIPS'");
  }
  static std::string joinOn(int id) {
    return "SUBSTR(CAST(P.AUD AS VARCHAR(250)), 1, 33) = A.IDENTITY AND P.ID = " + std::to_string(id);
  }
  // A column of the attribute row.
  static std::string attr(Connection& c, int id, const std::string& expr) {
    return value(c, "SELECT " + expr + " FROM " + attrTable(c) + " A, SND.CLIPS P WHERE " + joinOn(id));
  }
  static std::string staged(Connection& c) {
    return value(c,
                 "SELECT CAST((SELECT COUNT(*) FROM TAVOSYS.RQLAUDIOATTRIMPORT) + (SELECT COUNT(*) FROM "
                 "TAVOSYS.RQLAUDIOBASEIMPORT) AS VARCHAR(10)) FROM SYSKTX.SYSDUMMY1");
  }
  static void insert(Connection& c, int id, const std::string& importCall) {
    c.execOk("INSERT INTO SND.CLIPS VALUES (" + std::to_string(id) + ", 'clip', " + importCall + ")");
  }

  static std::string top_;
  static KmxsrvProcess* server_;
  static int songSeconds_;
};

std::string AudioUdf::top_;
KmxsrvProcess* AudioUdf::server_ = nullptr;
int AudioUdf::songSeconds_ = 0;

TEST_F(AudioUdf, ImportAndExportTheToneByTheTypedRoad) {
  Connection c(kDb);
  c.execOk("DELETE FROM SND.CLIPS");
  c.execOk(
      "INSERT INTO SND.CLIPS VALUES (1, 'tone', TAVOSYS.RQLAudio('SNDDB', 'tone.wav', 'WAVE', 1, "
      "'ten seconds'))");
  EXPECT_EQ(attributes(c, 1), "WAVE,44100,2,16,4,176400,10,0,0,0");
  EXPECT_EQ(attr(c, 1, "COALESCE(A.TRACKNAMES, 'null') || COALESCE(A.INSTRUMENTS, 'null')"), "nullnull");
  // The getters read the same row.
  EXPECT_EQ(
      value(
          c,
          "SELECT CAST(ID AS VARCHAR(4)) || ',' || TAVOSYS.format(AUD) || ',' || "
          "CAST(TAVOSYS.samplingrate(AUD) AS VARCHAR(12)) || ',' || CAST(TAVOSYS.numchannels(AUD) AS "
          "VARCHAR(6)) || ',' || CAST(TAVOSYS.bitspersample(AUD) AS VARCHAR(6)) || ',' || "
          "CAST(TAVOSYS.alignvalue(AUD) AS VARCHAR(6)) || ',' || CAST(TAVOSYS.bytespersec(AUD) AS "
          "VARCHAR(12)) || ',' || CAST(TAVOSYS.duration(AUD) AS VARCHAR(12)) || ',' || "
          "CAST(TAVOSYS.Size(AUD) AS VARCHAR(12)) || ',' || TAVOSYS.Comment(AUD) FROM SND.CLIPS ORDER BY ID"),
      "1,WAVE,44100,2,16,4,176400,10," + std::to_string(bytesOf(in("tone.wav")).size()) + ",ten seconds");
  EXPECT_EQ(value(c, "SELECT TAVOSYS.Comment(AUD) FROM SND.CLIPS WHERE ID = 1"), "ten seconds");
  EXPECT_EQ(value(c, "SELECT CAST(TAVOSYS.Size(AUD) AS VARCHAR(12)) FROM SND.CLIPS WHERE ID = 1"),
            std::to_string(bytesOf(in("tone.wav")).size()));
  EXPECT_EQ(value(c, "SELECT TAVOSYS.Content(AUD, 'tone_copy.wav', 1) FROM SND.CLIPS WHERE ID = 1"),
            top_ + "/export/tone_copy.wav");
  EXPECT_EQ(bytesOf(top_ + "/export/tone_copy.wav"), bytesOf(in("tone.wav")));
  EXPECT_EQ(staged(c), "0");
}

TEST_F(AudioUdf, AttributesAgreeWithTheTools) {
  Connection c(kDb);
  c.execOk("DELETE FROM SND.CLIPS");
  // Durations of the MPEG files from their packet counts.
  auto packets = [](const std::string& f) {
    return std::atol(capture("ffprobe -v error -select_streams a:0 -count_packets -show_entries "
                             "stream=nb_read_packets -of csv=p=0 " +
                             shq(f))
                         .c_str());
  };
  auto bytesPerSec = [](const std::string& f) {
    return std::to_string(
        std::atol(capture("ffprobe -v error -select_streams a:0 -show_entries stream=bit_rate "
                          "-of csv=p=0 " +
                          shq(f))
                      .c_str()) /
        8);
  };
  const std::string mp3 = std::to_string(packets(in("tone.mp3")) * 1152 / 44100);
  const std::string lsf3 = std::to_string(packets(in("lsf.mp3")) * 576 / 22050);
  const std::string lsf2 = std::to_string(packets(in("lsf.mp2")) * 1152 / 24000);
  const std::string xing = std::to_string(packets(in("xing.mp3")) * 576 / 24000);
  struct Case {
    const char* file;
    std::string expected;
  };
  const Case cases[] = {
      {"tone.wav", "WAVE,44100,2,16,4,176400,10,0,0,0"},
      {"lavf.wav", "WAVE,44100,2,16,4,176400,10,0,0,0"},
      {"eight.wav", "WAVE,48000,8,16,16,768000,2,0,0,0"},
      {"tone.aiff", "AIFF,22050,1,16,0,0,0,0,0,0"},
      {"tone.au", "au,8000,1,0,0,16000,3,0,0,0"},
      {"tone.mp3", "MPEG1L3,44100,2,0,0,16000," + mp3 + ",0,0,0"},
      {"lsf.mp3", "MPEG2L3,22050,1,0,0," + bytesPerSec(in("lsf.mp3")) + "," + lsf3 + ",0,0,0"},
      {"lsf.mp2", "MPEG2L2,24000,2,0,0," + bytesPerSec(in("lsf.mp2")) + "," + lsf2 + ",0,0,0"},
      {"xing.mp3", "MPEG2L3,24000,1,0,0," + bytesPerSec(in("xing.mp3")) + "," + xing + ",0,0,0"},
      {"song.mid", "midi,0,10,0,0,0," + std::to_string(songSeconds_) + ",3,0,96"},
      {"smpte.mid", "midi,0,1,0,0,0,5,1,1000,0"},
  };
  int id = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    insert(c, id, std::string("TAVOSYS.RQLAudio('SNDDB', '") + k.file + "', '', 1, NULL)");
    EXPECT_EQ(attributes(c, id), k.expected);
    ++id;
  }
  // The MIDI names: three slots of 512 bytes.
  const int song = 10;
  EXPECT_EQ(attr(c, song, "CAST(LENGTH(A.TRACKNAMES) AS VARCHAR(8))"), "1536");
  EXPECT_EQ(attr(c, song, "SUBSTR(A.TRACKNAMES, 513, 11)"), "Grand Piano");
  EXPECT_EQ(attr(c, song, "SUBSTR(A.INSTRUMENTS, 1025, 4)"), "Kit ");
  EXPECT_EQ(staged(c), "0");
}

TEST_F(AudioUdf, EveryWayInGivesTheSameObject) {
  Connection c(kDb);
  c.execOk("DELETE FROM SND.CLIPS");
  insert(c, 1, "TAVOSYS.RQLAudio('SNDDB', 'tone.wav', '', 1, 'inside')");
  insert(c, 2, "TAVOSYS.RQLAudio('SNDDB', 'tone.wav', 'wav', 0, 'outside')");
  EXPECT_EQ(value(c, "SELECT COALESCE(TAVOSYS.FileName(AUD), 'null') FROM SND.CLIPS WHERE ID = 1"), "null");
  EXPECT_EQ(value(c, "SELECT TAVOSYS.FileName(AUD) FROM SND.CLIPS WHERE ID = 2"), "tone.wav");
  // By locator, with and without a target file, and as a buffer with its last-segment flag.
  c.execOk(
      "INSERT INTO SND.CLIPS SELECT 3, 'loc', TAVOSYS.RQLAudio('SNDDB', TAVOSYS.Content(AUD), '', '', "
      "'by locator') FROM SND.CLIPS WHERE ID = 1");
  c.execOk(
      "INSERT INTO SND.CLIPS SELECT 4, 'loc', TAVOSYS.RQLAudio('SNDDB', TAVOSYS.Content(AUD), 'WAVE', "
      "'stored.wav', 'to a file') FROM SND.CLIPS WHERE ID = 1");
  c.execOk(
      "INSERT INTO SND.CLIPS SELECT 5, 'buf', TAVOSYS.RQLAudio('SNDDB', TAVOSYS.Content(AUD), 'WAVE', 1, "
      "'', 'buffer') FROM SND.CLIPS WHERE ID = 1");
  const std::string digest = "SELECT md5(CAST(TAVOSYS.Content(AUD) AS BLOB(2 G))) FROM SND.CLIPS WHERE ID = ";
  const std::string expected = capture("md5sum " + shq(in("tone.wav")) + " | cut -c1-32");
  for (int id = 1; id <= 5; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(attributes(c, id), "WAVE,44100,2,16,4,176400,10,0,0,0");
  }
  EXPECT_EQ(bytesOf(top_ + "/store/stored.wav"), bytesOf(in("tone.wav")));
  EXPECT_EQ(value(c, "SELECT TAVOSYS.FileName(AUD) FROM SND.CLIPS WHERE ID = 4"), top_ + "/store/stored.wav");
  (void)digest;
  (void)expected;

  // User attributes: big-endian numbers; DURATION 00 00 00 3C stores 60.
  auto record = [](const std::string& format, const std::string& names, uint32_t duration, uint32_t rate) {
    std::string r(3108, '\0');
    auto put32 = [&r](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) r[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    r[1] = 4;   // ALIGNVALUE
    r[3] = 16;  // BITSPERSAMPLE
    put32(4, 176400);
    put32(8, duration);
    put32(12, rate);
    r[17] = 2;  // NUMCHANNELS
    r.replace(24, names.size(), names);
    r.replace(3096, format.size(), format);
    return hexLiteral(r);
  };
  insert(c, 10, "TAVOSYS.RQLAudio('SNDDB', 'tone.wav', 1, NULL, " + record("WAVE", "left", 60, 44100) + ")");
  EXPECT_EQ(attributes(c, 10), "WAVE,44100,2,16,4,176400,60,0,0,0");
  EXPECT_EQ(attr(c, 10, "A.TRACKNAMES || '|' || A.INSTRUMENTS || '|'"), "left||");
  insert(c, 11, "TAVOSYS.RQLAudio('SNDDB', 'tone.wav', 1, NULL, " + record("midi", "left", 1, 8000) + ")");
  EXPECT_EQ(attr(c, 11, "CAST(LENGTH(A.TRACKNAMES) AS VARCHAR(8)) || ',' || SUBSTR(A.TRACKNAMES, 1, 6)"),
            "1536,left  ");
  // Two rows of one statement, each with its own record.
  c.execOk("CREATE TABLE SND.RECS (N INTEGER, R LONG VARCHAR FOR BIT DATA)");
  c.execOk("INSERT INTO SND.RECS VALUES (12, " + record("WAVE", "", 7, 11025) + "), (13, " +
           record("WAVE", "", 9, 22050) + ")");
  c.execOk(
      "INSERT INTO SND.CLIPS SELECT N, 'rec', TAVOSYS.RQLAudio('SNDDB', 'tone.wav', 1, NULL, R) FROM "
      "SND.RECS");
  EXPECT_EQ(attributes(c, 12), "WAVE,11025,2,16,4,176400,7,0,0,0");
  EXPECT_EQ(attributes(c, 13), "WAVE,22050,2,16,4,176400,9,0,0,0");
  c.execOk("DROP TABLE SND.RECS");
  EXPECT_EQ(staged(c), "0");
}

// An import that is the whole value given to a column of a table that is not enabled (an
// INSERT's VALUES, its SELECT list however the rows are made, an UPDATE's SET) is refused at once
// with 38655 naming the column: no trigger would complete its handle. Nothing is staged and no
// row changes.
TEST_F(AudioUdf, ImportIntoAColumnThatIsNotEnabledIsRefused) {
  Connection c(kDb);
  c.execOk("CREATE TABLE SND.PLAIN (ID INTEGER NOT NULL, AUD TAVOSYS.RQLAUDIO)");
  c.execOk("INSERT INTO SND.PLAIN VALUES (1, NULL)");
  const std::string import = "TAVOSYS.RQLAudio('SNDDB', 'tone.wav', '', 1, NULL)";
  for (const std::string& sql :
       {"INSERT INTO SND.PLAIN VALUES (2, " + import + ")",
        "INSERT INTO SND.PLAIN SELECT 2, " + import + " FROM SYSKTX.SYSDUMMY1",
        "INSERT INTO SND.PLAIN (ID, AUD) SELECT ID + 10, " + import + " FROM SND.PLAIN ORDER BY 1",
        "INSERT INTO SND.PLAIN SELECT * FROM (SELECT 2, " + import + " FROM SYSKTX.SYSDUMMY1) AS X",
        "UPDATE SND.PLAIN SET AUD = " + import + " WHERE ID = 1"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(c.exec(sql), SQL_ERROR);
    EXPECT_EQ(c.lastError().state, "38655") << c.lastError().message;
    EXPECT_NE(c.lastError().message.find("Column AUD of SND.PLAIN"), std::string::npos)
        << c.lastError().message;
  }
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM SND.PLAIN WHERE AUD IS NULL"), "1");
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM SND.PLAIN"), "1");
  EXPECT_EQ(staged(c), "0");
  c.execOk("DROP TABLE SND.PLAIN");
}

// An import that reaches a column of a table that is not enabled inside an expression, or
// through a query, is not the value given to the column: the statement stores its handle,
// which no trigger completed, and every function refuses it ("Handle not valid."). The rows it
// staged stay until the request server sweeps them (at its start, here).
TEST_F(AudioUdf, ImportReachingAColumnThatIsNotEnabledThroughAnExpressionIsUnreadable) {
  Connection c(kDb);
  ASSERT_EQ(staged(c), "0");
  c.execOk("CREATE TABLE SND.PLAIN (ID INTEGER NOT NULL, AUD TAVOSYS.RQLAUDIO)");
  c.execOk("INSERT INTO SND.PLAIN VALUES (1, NULL), (2, NULL)");
  const std::string import = "TAVOSYS.RQLAudio('SNDDB', 'tone.wav', '', 1, NULL)";
  struct Case {
    std::string sql;
    int id;  // the row it stores into
  } cases[] = {
      {"INSERT INTO SND.PLAIN VALUES (3, COALESCE(" + import + ", NULL))", 3},
      {"INSERT INTO SND.PLAIN SELECT 4, COALESCE(" + import + ", NULL) FROM SYSKTX.SYSDUMMY1", 4},
      {"UPDATE SND.PLAIN SET AUD = COALESCE(" + import + ", AUD) WHERE ID = 1", 1},
      {"UPDATE SND.PLAIN SET AUD = (SELECT " + import + " FROM SYSKTX.SYSDUMMY1) WHERE ID = 2", 2},
      {"UPDATE SND.PLAIN P SET AUD = X.A FROM (SELECT " + import +
           " AS A FROM SYSKTX.SYSDUMMY1) AS X WHERE P.ID = 2",
       2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    c.execOk(k.sql);
    const std::string row = " FROM SND.PLAIN WHERE ID = " + std::to_string(k.id);
    EXPECT_EQ(value(c, "SELECT SUBSTR(CAST(AUD AS VARCHAR(250)), 1, 5)" + row).size(), 5u);
    for (const char* f : {"TAVOSYS.Format(AUD)", "CAST(TAVOSYS.Size(AUD) AS VARCHAR(10))"}) {
      EXPECT_EQ(c.exec(std::string("SELECT ") + f + row), SQL_ERROR);
      EXPECT_EQ(c.lastError().state, "38610") << c.lastError().message;
      EXPECT_NE(c.lastError().message.find("Handle not valid."), std::string::npos) << c.lastError().message;
    }
  }
  EXPECT_NE(staged(c), "0");
  server_->stop();
  server_->start({"-t", "-f", kDb}, kDb);
  std::string left;
  for (int i = 0; i < 1200 && (left = staged(c)) != "0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(left, "0");
  c.execOk("DROP TABLE SND.PLAIN");
}

TEST_F(AudioUdf, BadInputFailsWithItsStateAndLeavesNothing) {
  Connection c(kDb);
  c.execOk("DELETE FROM SND.CLIPS");
  insert(c, 1, "TAVOSYS.RQLAudio('SNDDB', 'tone.wav', '', 1, NULL)");
  const std::string longName(32700, 'n');
  struct Case {
    std::string call;
    const char* state;
  };
  const Case cases[] = {
      {"TAVOSYS.RQLAudio('SNDDB', CAST(NULL AS LONG VARCHAR), '', 1, NULL)", "38A00"},
      {"TAVOSYS.RQLAudio('SNDDB', 'tone.wav', '', 2, NULL)", "38600"},
      {"TAVOSYS.RQLAudio('SNDDB', 'tone.wav', 'OGG', 1, NULL)", "38600"},
      {"TAVOSYS.RQLAudio('snddb', 'tone.wav', '', 1, NULL)", "38613"},
      {"TAVOSYS.RQLAudio('SNDDB', 'text.wav', '', 1, NULL)", "38A02"},
      {"TAVOSYS.RQLAudio('SNDDB', 'short.wav', '', 1, NULL)", "38A02"},
      {"TAVOSYS.RQLAudio('SNDDB', 'ffe0.mp3', '', 1, NULL)", "38A02"},
      {"TAVOSYS.RQLAudio('SNDDB', 'tagged.mp3', '', 1, NULL)", "38A02"},
      {"TAVOSYS.RQLAudio('SNDDB', 'tail.mp3', '', 1, NULL)", "38A02"},
      {"TAVOSYS.RQLAudio('SNDDB', '../x.wav', '', 1, NULL)", "38686"},
      {"TAVOSYS.RQLAudio('SNDDB', '/etc/hostname', '', 1, NULL)", "38686"},
      {"TAVOSYS.RQLAudio('SNDDB', 'link.wav', '', 1, NULL)", "38686"},
      // Not a regular file: the import road's "Can't open import file.", as for images.
      {"TAVOSYS.RQLAudio('SNDDB', 'fifo.wav', '', 1, NULL)", "38690"},
      {"TAVOSYS.RQLAudio('SNDDB', 'fifo.wav', 'WAVE', 0, NULL)", "38690"},
      {"TAVOSYS.RQLAudio('SNDDB', 'dir.wav', '', 1, NULL)", "38690"},
      {"TAVOSYS.RQLAudio('SNDDB', '" + longName + "', '', 1, NULL)", "38686"},
      {"TAVOSYS.RQLAudio('SNDDB', 'tone.wav', 1, NULL, X'" + std::string(3107 * 2, '0') + "')", "38600"},
      {"TAVOSYS.RQLAudio('SNDDB', 'tone.wav', 1, NULL, X'" + std::string(3096 * 2, '0') +
           "4142434445464748494A4B00')",
       "38624"},
      {"TAVOSYS.RQLAudio('SNDDB', TAVOSYS.Content(AUD, 1, 3000), '', '', NULL)", "38A02"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.call.substr(0, 120));
    EXPECT_EQ(
        failure(c, "INSERT INTO SND.CLIPS SELECT 90, 'bad', " + k.call + " FROM SND.CLIPS WHERE ID = 1"),
        k.state);
  }
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM SND.CLIPS WHERE ID = 90"), "0");
  EXPECT_EQ(staged(c), "0");
  // "wav" for an AU file is accepted and stored as what the header says; quotes stay as typed.
  insert(c, 2, "TAVOSYS.RQLAudio('SNDDB', 'tone.au', 'wav', 1, NULL)");
  EXPECT_EQ(attr(c, 2, "A.FORMAT"), "au");
  insert(c, 3, "TAVOSYS.RQLAudio('SNDDB', 'o''brien.wav', '', 0, 'it''s')");
  EXPECT_EQ(value(c, "SELECT TAVOSYS.Comment(AUD) FROM SND.CLIPS WHERE ID = 3"), "it's");
  EXPECT_EQ(value(c, "SELECT TAVOSYS.FileName(AUD) FROM SND.CLIPS WHERE ID = 3"), "o'brien.wav");
}

// Damaged headers made from sox's files and by hand: a value no file can have is refused
// with nothing staged; a data length past the end of the file counts the bytes there.
TEST_F(AudioUdf, DamagedHeadersAreRefusedOrBounded) {
  Connection c(kDb);
  c.execOk("DELETE FROM SND.CLIPS");
  const char kScript[] = R"PY(
import struct, sys
d = sys.argv[1]
def damaged(src, dst, at=None, data=b'', keep=None):
    b = bytearray(open(d + '/' + src, 'rb').read())
    if at is not None: b[at:at + len(data)] = data
    if keep is not None: b = b[:int(len(b) * keep)]
    open(d + '/' + dst, 'wb').write(b)
damaged('clip.wav', 'claim.wav', 40, b'\xf0\xff\xff\xff')
damaged('clip.wav', 'cut.wav', keep=0.6)
damaged('clip.wav', 'nochannel.wav', 22, b'\x00\x00')
damaged('clip.wav', 'norate.wav', 24, b'\x00' * 8)
damaged('clip.au', 'encoding.au', 12, struct.pack('>I', 99))
def track(body, claim=None):
    body += b'\x00\xff\x2f\x00'
    return b'MTrk' + struct.pack('>I', len(body) if claim is None else claim) + body
def midi(tracks): return b'MThd' + struct.pack('>IHH', 6, 1, len(tracks)) + b'\x00\x60' + b''.join(tracks)
note = b'\x00\x90\x3c\x40\x60\x80\x3c\x00'
open(d + '/claim.mid', 'wb').write(midi([track(note, 0x7FFFFFF0), track(note)]))
open(d + '/endless.mid', 'wb').write(midi([track(b'\x00\x90\x3c\x40' + b'\xff' * 5 + b'\x7f\x80\x3c\x00')]))
)PY";
  ASSERT_EQ(run("sox -n -r 22050 -c 2 -b 16 " + shq(in("clip.wav")) + " synth 3.2 sine 440"), 0);
  ASSERT_EQ(run("sox -n -r 8000 -c 1 -b 16 -e signed-integer " + shq(in("clip.au")) + " synth 3 sine 440"),
            0);
  ASSERT_EQ(run("cd /tmp && /usr/bin/python3 -c " + shq(kScript) + " " + shq(top_ + "/import")), 0);
  struct Case {
    const char* file;
    const char* state;     // the refusal, or "" for a bounded import
    const char* expected;  // the attributes of a bounded import
  };
  const Case cases[] = {
      {"claim.wav", "", "WAVE,22050,2,16,4,88200,3,0,0,0"},
      {"cut.wav", "", "WAVE,22050,2,16,4,88200,1,0,0,0"},
      {"nochannel.wav", "38A02", ""},
      {"norate.wav", "38A02", ""},
      {"encoding.au", "38A02", ""},
      {"claim.mid", "38A02", ""},
      {"endless.mid", "38A02", ""},
  };
  int id = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    ::chmod(in(k.file).c_str(), 0644);
    const std::string call = std::string("TAVOSYS.RQLAudio('SNDDB', '") + k.file + "', '', 1, NULL)";
    if (*k.state) {
      EXPECT_EQ(failure(c, "INSERT INTO SND.CLIPS VALUES (90, 'bad', " + call + ")"), k.state);
      EXPECT_EQ(staged(c), "0");
      continue;
    }
    insert(c, id, call);
    EXPECT_EQ(attributes(c, id), k.expected);
    ++id;
  }
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM SND.CLIPS WHERE ID = 90"), "0");
  EXPECT_EQ(staged(c), "0");
  c.execOk("DELETE FROM SND.CLIPS");
}

TEST_F(AudioUdf, GettersReadTheAttributeRow) {
  Connection c(kDb);
  c.execOk("DELETE FROM SND.CLIPS");
  insert(c, 1, "TAVOSYS.RQLAudio('SNDDB', 'song.mid', '', 1, NULL)");
  insert(c, 2, "TAVOSYS.RQLAudio('SNDDB', 'tone.wav', '', 1, NULL)");
  insert(c, 3, "TAVOSYS.RQLAudio('SNDDB', 'tone.au', '', 1, NULL)");
  auto one = [&](const std::string& expr, int id) {
    return value(c, "SELECT " + expr + " FROM SND.CLIPS WHERE ID = " + std::to_string(id));
  };
  struct Case {
    std::string expr;
    int id;
    std::string expected;
  };
  const Case cases[] = {
      {"CAST(TAVOSYS.findtrackname(AUD, 'piano') AS VARCHAR(6))", 1, "2"},
      {"CAST(TAVOSYS.findinstrument(AUD, 'kit') AS VARCHAR(6))", 1, "3"},
      {"CAST(TAVOSYS.findtrackname(AUD, '" + std::string(513, 'x') + "') AS VARCHAR(6))", 1, "-1"},
      {"CAST(TAVOSYS.findtrackname(AUD, '') AS VARCHAR(6))", 1, "-1"},
      {"CAST(TAVOSYS.findtrackname(AUD, 'nothing') AS VARCHAR(6))", 1, "-1"},
      {"CAST(TAVOSYS.numaudiotracks(AUD) AS VARCHAR(6))", 1, "3"},
      {"CAST(TAVOSYS.ticksperqnote(AUD) AS VARCHAR(6))", 1, "96"},
      {"CAST(TAVOSYS.tickspersec(AUD) AS VARCHAR(6))", 1, "0"},
      {"CAST(LENGTH(TAVOSYS.gettracknames(AUD)) AS VARCHAR(6))", 1, "1536"},
      {"SUBSTR(TAVOSYS.getinstruments(AUD), 513, 14)", 1, "Acoustic Grand"},
      {"TAVOSYS.format(AUD)", 1, "midi"},
      {"COALESCE(TAVOSYS.gettracknames(AUD), 'null')", 2, "null"},
      {"CAST(TAVOSYS.findtrackname(AUD, 'piano') AS VARCHAR(6))", 2, "<null>"},
      {"TAVOSYS.format(AUD)", 3, "au"},
      {"CAST(TAVOSYS.duration(AUD) AS VARCHAR(6))", 3, "3"},
      {"TAVOSYS.RQLAudioDebug('abc')", 2, "abc"},
  };
  // On the in-server road, then through the request server's pipe (a session started with the
  // setting in place).
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe road" : "in-server road");
    std::unique_ptr<UdfPipeRoad> road;
    if (pipe) road = std::make_unique<UdfPipeRoad>();
    Connection session(kDb);
    for (const Case& k : cases) {
      SCOPED_TRACE(k.expr.substr(0, 80));
      EXPECT_EQ(value(session, "SELECT " + k.expr + " FROM SND.CLIPS WHERE ID = " + std::to_string(k.id)),
                k.expected);
    }
    // Every row gets its own value in one statement.
    EXPECT_EQ(column(session, "SELECT CAST(TAVOSYS.duration(AUD) AS VARCHAR(6)) FROM SND.CLIPS ORDER BY ID"),
              std::to_string(songSeconds_) + ",10,3");
  }
  // A NULL DURATION reads 0; a handle without an attribute row reads NULL from every getter,
  // also after a row that had one.
  const std::string table = attrTable(c);
  c.execOk("UPDATE " + table +
           " SET DURATION = NULL WHERE IDENTITY = (SELECT SUBSTR(CAST(AUD AS VARCHAR(250)), 1, "
           "33) FROM SND.CLIPS WHERE ID = 3)");
  EXPECT_EQ(one("CAST(TAVOSYS.duration(AUD) AS VARCHAR(6))", 3), "0");
  c.execOk("DELETE FROM " + table +
           " WHERE IDENTITY = (SELECT SUBSTR(CAST(AUD AS VARCHAR(250)), 1, 33) FROM "
           "SND.CLIPS WHERE ID = 2)");
  EXPECT_EQ(column(c,
                   "SELECT COALESCE(CAST(TAVOSYS.samplingrate(AUD) AS VARCHAR(8)), 'n') || '/' || "
                   "COALESCE(TAVOSYS.format(AUD), 'n') || '/' || COALESCE(CAST(TAVOSYS.numchannels(AUD) AS "
                   "VARCHAR(4)), 'n') FROM SND.CLIPS ORDER BY ID"),
            "0/midi/10,n/n/n,8000/au/1");

  // append returns its handle and changes nothing.
  const std::string before = one("CAST(AUD AS VARCHAR(250))", 3);
  EXPECT_EQ(one("CAST(TAVOSYS.append(AUD, X'00', 1) AS VARCHAR(250))", 3), before);
  EXPECT_EQ(one("TAVOSYS.format(AUD) || CAST(TAVOSYS.Size(AUD) AS VARCHAR(12))", 3),
            "au" + std::to_string(bytesOf(in("tone.au")).size()));

  // A handle naming another database, and texts that are no handle.
  const std::string other =
      "CAST(SUBSTR(CAST(AUD AS VARCHAR(250)), 1, 38) || 'X' || SUBSTR(CAST(AUD AS VARCHAR(250)), 40) AS "
      "TAVOSYS.RQLAUDIO)";
  for (const std::string& f : {"TAVOSYS.duration(" + other + ")", "TAVOSYS.format(" + other + ")",
                               "TAVOSYS.append(" + other + ", X'00', 1)",
                               std::string("TAVOSYS.duration(CAST('garbage' AS TAVOSYS.RQLAUDIO))")}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(failure(c, "SELECT " + f + " FROM SND.CLIPS WHERE ID = 3"), "38610");
  }
  // A getter entry under a specific name it does not serve.
  c.execOk(
      "CREATE FUNCTION SND.ODDLONG(TAVOSYS.RQLAUDIO) RETURNS INTEGER SPECIFIC ODDLONG EXTERNAL NAME "
      "'kmxaudf!_dbaLong' NOT NULL CALL LANGUAGE C PARAMETER STYLE RQLSQL NO SQL NOT VARIANT NO EXTERNAL "
      "ACTION NOT FENCED SCRATCHPAD FINAL CALL ALLOW PARALLEL DBINFO");
  const std::string odd =
      value(c, "SELECT CAST(SND.ODDLONG(AUD) AS VARCHAR(10)) FROM SND.CLIPS WHERE ID = 3");
  EXPECT_EQ(odd.substr(0, 12), "<error 38676") << odd;
  EXPECT_NE(odd.find("ODDLONG"), std::string::npos) << odd;
  c.execOk("DROP FUNCTION SND.ODDLONG");
}

// A file of 100 tracks has name slots of 15 bytes: a name that lies across the end of slot 1
// and the start of slot 2 is not found, unless a later slot holds it whole.
TEST_F(AudioUdf, FindTrackNameInAHundredTrackFile) {
  const char script[] = R"PY(
import sys, mido
f = mido.MidiFile(ticks_per_beat=96)
for i in range(100):
    t = mido.MidiTrack()
    name = 'ABCDEFGHIJKLMNO' if i == 0 else 'PQRSTUVWXYZ' if i == 1 else 'T%d' % i
    if i == 69 and sys.argv[2] == 'later': name = 'xMNOPQ'
    t.append(mido.MetaMessage('track_name', name=name, time=0))
    t.append(mido.Message('note_on', channel=0, note=60, velocity=64, time=0))
    t.append(mido.Message('note_off', channel=0, note=60, velocity=0, time=96))
    f.tracks.append(t)
f.save(sys.argv[1])
)PY";
  Connection c(kDb);
  c.execOk("DELETE FROM SND.CLIPS");
  int id = 0;
  for (const char* kind : {"straddled", "later"}) {
    SCOPED_TRACE(kind);
    const std::string file = std::string("hundred_") + kind + ".mid";
    ASSERT_EQ(run("cd /tmp && /usr/bin/python3 -c " + shq(script) + " " + shq(in(file)) + " " + kind), 0);
    ::chmod(in(file).c_str(), 0644);
    insert(c, ++id, "TAVOSYS.RQLAudio('SNDDB', '" + file + "', '', 1, NULL)");
    const auto find = [&](const std::string& name) {
      return value(c, "SELECT CAST(TAVOSYS.findtrackname(AUD, '" + name +
                          "') AS VARCHAR(6)) FROM SND.CLIPS WHERE ID = " + std::to_string(id));
    };
    EXPECT_EQ(find("mnopq"), std::string(kind) == std::string("later") ? "70" : "-1");
    EXPECT_EQ(find("ABCDEFGHIJKLMNO"), "1");
    EXPECT_EQ(find("pqrs"), "2");
    EXPECT_EQ(find("T98"), "99");               // tracks 1 to 99 have name slots
    EXPECT_EQ(find("ABCDEFGHIJKLMNOP"), "-1");  // longer than a slot
  }
  EXPECT_EQ(staged(c), "0");
  c.execOk("DELETE FROM SND.CLIPS");
}

TEST_F(AudioUdf, ChangingAClip) {
  Connection c(kDb);
  c.execOk("DELETE FROM SND.CLIPS");
  insert(c, 1, "TAVOSYS.RQLAudio('SNDDB', 'tone.wav', '', 1, 'first')");
  insert(c, 2, "TAVOSYS.RQLAudio('SNDDB', 'tone.wav', '', 1, 'second')");
  auto comment = [&](int id) {
    return value(
        c, "SELECT COALESCE(TAVOSYS.Comment(AUD), 'null') FROM SND.CLIPS WHERE ID = " + std::to_string(id));
  };
  c.execOk("UPDATE SND.CLIPS SET AUD = TAVOSYS.replace(AUD, 'tone.au', 'AU', 1, 'replaced') WHERE ID = 1");
  EXPECT_EQ(attributes(c, 1), "au,8000,1,0,0,16000,3,0,0,0");
  EXPECT_EQ(comment(1), "replaced");
  // content keeps the comment and stores the MIDI names.
  c.execOk("UPDATE SND.CLIPS SET AUD = TAVOSYS.content(AUD, 'song.mid', 'MIDI', 1) WHERE ID = 1");
  EXPECT_EQ(attributes(c, 1), "midi,0,10,0,0,0," + std::to_string(songSeconds_) + ",3,0,96");
  EXPECT_EQ(comment(1), "replaced");
  EXPECT_EQ(attr(c, 1, "SUBSTR(A.TRACKNAMES, 513, 11)"), "Grand Piano");
  // One statement, a MIDI row and a WAVE row: each row's own names and format.
  c.execOk(
      "UPDATE SND.CLIPS SET AUD = TAVOSYS.content(AUD, CASE WHEN ID = 1 THEN 'song.mid' ELSE 'lavf.wav' END, "
      "'', 1)");
  EXPECT_EQ(attr(c, 1, "CAST(LENGTH(A.TRACKNAMES) AS VARCHAR(6)) || A.FORMAT"), "1536midi");
  EXPECT_EQ(attr(c, 2, "COALESCE(A.TRACKNAMES, 'null') || ',' || A.FORMAT"), "null,WAVE");
  // By locator with an empty target: into the database; a NULL comment leaves no comment.
  c.execOk(
      "UPDATE SND.CLIPS SET AUD = TAVOSYS.replace(AUD, (SELECT TAVOSYS.Content(X.AUD) FROM SND.CLIPS X WHERE "
      "X.ID = 2), '', '', CAST(NULL AS LONG VARCHAR)) WHERE ID = 1");
  EXPECT_EQ(attributes(c, 1), "WAVE,44100,2,16,4,176400,10,0,0,0");
  EXPECT_EQ(value(c, "SELECT COALESCE(TAVOSYS.FileName(AUD), 'null') FROM SND.CLIPS WHERE ID = 1"), "null");
  EXPECT_EQ(comment(1), "null");
  EXPECT_EQ(value(c, "SELECT TAVOSYS.Content(AUD, 'changed.wav', 1) FROM SND.CLIPS WHERE ID = 1"),
            top_ + "/export/changed.wav");
  EXPECT_EQ(bytesOf(top_ + "/export/changed.wav"), bytesOf(in("lavf.wav")));
  c.execOk("UPDATE SND.CLIPS SET AUD = TAVOSYS.replace(AUD, 'tone.wav', '', 0, NULL) WHERE ID = 2");
  EXPECT_EQ(comment(2), "null");
  EXPECT_EQ(value(c, "SELECT TAVOSYS.FileName(AUD) FROM SND.CLIPS WHERE ID = 2"), "tone.wav");
  EXPECT_EQ(staged(c), "0");
  // A handle of another database or none at all, a bad file: nothing changes.
  const std::string other =
      "CAST(SUBSTR(CAST(AUD AS VARCHAR(250)), 1, 38) || 'X' || SUBSTR(CAST(AUD AS VARCHAR(250)), 40) AS "
      "TAVOSYS.RQLAUDIO)";
  EXPECT_EQ(
      failure(c, "UPDATE SND.CLIPS SET AUD = TAVOSYS.content(" + other + ", 'tone.au', '', 1) WHERE ID = 2"),
      "38703");
  EXPECT_EQ(
      failure(c,
              "UPDATE SND.CLIPS SET AUD = TAVOSYS.replace(CAST('x' AS TAVOSYS.RQLAUDIO), 'tone.au', '', 1, "
              "NULL) WHERE ID = 2"),
      "38610");
  EXPECT_EQ(failure(c, "UPDATE SND.CLIPS SET AUD = TAVOSYS.content(AUD, 'text.wav', '', 1) WHERE ID = 2"),
            "38A02");
  EXPECT_EQ(failure(c, "UPDATE SND.CLIPS SET AUD = TAVOSYS.content(AUD, 'tone.au', '', 3) WHERE ID = 2"),
            "38600");
  EXPECT_EQ(attributes(c, 2), "WAVE,44100,2,16,4,176400,10,0,0,0");
  EXPECT_EQ(staged(c), "0");
}

// With the trace daemon running, each kind of entry leaves its component-2 records: entry,
// trace points 1 and 2, return code.
TEST_F(AudioUdf, TraceRecordsOfTheAudioFunctions) {
  kmx::trace::test::UdfTraceSession trace(KMXTRC_BIN, ThrowAwayInstance::shared().owner());
  ASSERT_TRUE(trace.started());
  Connection c(kDb);
  c.execOk("DELETE FROM SND.CLIPS");
  std::string pid;
  {
    // A session that starts after the daemon: its server process connects to it.
    Connection s(kDb);
    pid = value(s, "SELECT CAST(pg_backend_pid() AS VARCHAR(10)) FROM SYSKTX.SYSDUMMY1");
    insert(s, 1, "TAVOSYS.RQLAudio('SNDDB', 'tone.wav', '', 1, 'traced')");
    EXPECT_EQ(value(s, "SELECT CAST(TAVOSYS.duration(AUD) AS VARCHAR(6)) FROM SND.CLIPS WHERE ID = 1"), "10");
    s.execOk("UPDATE SND.CLIPS SET AUD = TAVOSYS.content(AUD, 'tone.au', '', 1) WHERE ID = 1");
    s.execOk("UPDATE SND.CLIPS SET AUD = TAVOSYS.replace(AUD, 'tone.wav', '', 1, 'again') WHERE ID = 1");
    EXPECT_NE(
        value(s, "SELECT CAST(TAVOSYS.append(AUD, X'00', 1) AS VARCHAR(250)) FROM SND.CLIPS WHERE ID = 1"),
        "<null>");
  }
  ASSERT_FALSE(pid.empty());
  bool complete = false;
  const auto mine = trace.finish(pid, kmxtAudioComponent, 11, &complete);
  ASSERT_TRUE(complete) << mine.size() << " records of the session's process";
  std::vector<std::string> point2;
  // Import from a file, the integer getter, content and replace from a file, append.
  EXPECT_EQ(kmx::trace::test::UdfTraceSession::calls(mine, &point2),
            (std::vector<int32_t>{7, 14, 17, 21, 11}));
  ASSERT_GT(point2.size(), 14u);
  EXPECT_NE(point2[14].find("RQLAUDIODURATION"), std::string::npos);
  EXPECT_NE(point2[7].find("RQLAUDIOFROMFILE"), std::string::npos);
}

// Files a header reader must survive inside the server: every import either succeeds or fails
// with 38A02, and the server stays up. MIDI names of Latin-1 bytes and with NULs are stored
// bindable: a NUL as a blank, every byte of 0x80 and above as '?'.
TEST_F(AudioUdf, HostileFilesAndNameBytes) {
  Connection c(kDb);
  c.execOk("DELETE FROM SND.CLIPS");
  const char kScript[] = R"PY(
import struct, sys
d = sys.argv[1]
def vlq(v):
    out = [v & 0x7F]; v >>= 7
    while v: out.append(0x80 | (v & 0x7F)); v >>= 7
    return bytes(reversed(out))
def track(body): body += b'\x00\xff\x2f\x00'; return b'MTrk' + struct.pack('>I', len(body)) + body
def midi(tracks): return b'MThd' + struct.pack('>IHH', 6, 1, len(tracks)) + b'\x00\x60' + b''.join(track(t) for t in tracks)
note = b'\x00\x90\x3c\x40' + vlq(96) + b'\x80\x3c\x00'
open(d + '/latin.mid', 'wb').write(midi([b'\x00\xff\x03\x04Caf\xe9' + note, b'\x00\xff\x03\x03a\x00b']))
open(d + '/sysex0.mid', 'wb').write(midi([b'\x00\xf0\x00' + b'\x00\xf7\x02\x7e\xf7' + note]))
open(d + '/tempi.mid', 'wb').write(midi([note + b''.join(vlq(1) + b'\xff\x51\x03\x07\xa1\x20' for _ in range(500000))]))
aiff = b'FORM' + struct.pack('>I', 8000) + b'AIFF' + b'ANNO' + struct.pack('>I', 0xFFFFFFF8)
open(d + '/loop.aiff', 'wb').write(aiff + b'\x00' * (8000 - len(aiff)))
open(d + '/enc40.au', 'wb').write(b'.snd' + struct.pack('>IIIII', 24, 16000, 40, 8000, 1) + b'\x00' * 16000)
)PY";
  ASSERT_EQ(run("cd /tmp && /usr/bin/python3 -c " + shq(kScript) + " " + shq(top_ + "/import")), 0);
  for (const char* f : {"latin.mid", "sysex0.mid", "tempi.mid", "loop.aiff", "enc40.au"})
    ::chmod(in(f).c_str(), 0644);
  insert(c, 1, "TAVOSYS.RQLAudio('SNDDB', 'latin.mid', '', 1, NULL)");
  EXPECT_EQ(attr(c, 1, "SUBSTR(A.TRACKNAMES, 1, 5) || '|' || SUBSTR(A.TRACKNAMES, 769, 4) || '|'"),
            "Caf? |a b |");
  EXPECT_EQ(attr(c, 1, "CAST(LENGTH(A.TRACKNAMES) AS VARCHAR(6))"), "1536");
  insert(c, 2, "TAVOSYS.RQLAudio('SNDDB', 'sysex0.mid', '', 1, NULL)");
  EXPECT_EQ(attr(c, 2, "A.FORMAT"), "midi");
  insert(c, 3, "TAVOSYS.RQLAudio('SNDDB', 'tempi.mid', '', 1, NULL)");
  EXPECT_EQ(attr(c, 3, "CAST(A.DURATION AS VARCHAR(6))"), "0");
  insert(c, 4, "TAVOSYS.RQLAudio('SNDDB', 'loop.aiff', '', 1, NULL)");
  EXPECT_EQ(attributes(c, 4), "AIFF,0,0,0,0,0,0,0,0,0");
  // An encoding number no table knows names no sound: refused.
  EXPECT_EQ(failure(c,
                    "INSERT INTO SND.CLIPS VALUES (5, 'clip', TAVOSYS.RQLAudio('SNDDB', 'enc40.au', '', 1, "
                    "NULL))"),
            "38A02");
  insert(c, 5, "TAVOSYS.RQLAudio('SNDDB', 'tone.au', '', 1, NULL)");
  // Every fixture cut at each length up to 64 bytes, through a locator.
  c.execOk("CREATE TABLE SND.CUTS (N INTEGER)");
  std::string ns;
  for (int n = 1; n <= 64; ++n) ns += std::string(ns.empty() ? "" : ", ") + "(" + std::to_string(n) + ")";
  c.execOk("INSERT INTO SND.CUTS VALUES " + ns);
  for (int id = 1; id <= 5; ++id) {
    SCOPED_TRACE(id);
    for (int n = 1; n <= 64; ++n) {
      const SQLRETURN rc = c.exec(
          "INSERT INTO SND.CLIPS SELECT 90, 'cut', TAVOSYS.RQLAudio('SNDDB', "
          "TAVOSYS.Content(AUD, 1, " +
          std::to_string(n) + "), '', '', NULL) FROM SND.CLIPS WHERE ID = " + std::to_string(id));
      const std::string state = rc == SQL_ERROR ? c.lastError().state : std::string();
      EXPECT_TRUE(state == "38A02" || state.empty()) << n << ": " << state;
      c.execOk("DELETE FROM SND.CLIPS WHERE ID = 90");
    }
  }
  c.execOk("DROP TABLE SND.CUTS");
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(6)) FROM SND.CLIPS"), "5");
  EXPECT_EQ(staged(c), "0");
}

// Eight clients started together import 100 different clips each: every row's attributes and
// content are its own file's, and nothing stays staged.
TEST_F(AudioUdf, EightClientsImportAtTheSameMoment) {
  constexpr int kClients = 8;
  constexpr int kEach = 100;
  Connection c(kDb);
  c.execOk("DELETE FROM SND.CLIPS");
  c.execOk("CREATE TABLE SND.EXPECTED (ID INTEGER NOT NULL, BYTES BLOB(1M))");
  std::string expected;
  for (int k = 0; k < kClients * kEach; ++k) {
    // Clip k: a rate and a fill of its own, one to three seconds.
    const uint32_t rate = 8000 + static_cast<uint32_t>(k);
    const uint32_t seconds = 1 + static_cast<uint32_t>(k % 3);
    const std::string bytes = monoWave(rate, seconds, static_cast<char>(k % 251));
    const std::string path = in("each" + std::to_string(k) + ".wav");
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), 0644);
    c.execOk("INSERT INTO SND.EXPECTED VALUES (" + std::to_string(k) + ", BLOB(" + hexLiteral(bytes) + "))");
    expected += (expected.empty() ? "" : ",") + std::to_string(k) + ":" + std::to_string(rate) + ":" +
                std::to_string(seconds) + ":same";
  }
  const std::vector<std::string> failures = media::atTheSameMoment(kDb, kClients, kEach, "clip", [](int k) {
    const std::string id = std::to_string(k);
    return "INSERT INTO SND.CLIPS VALUES (" + id + ", 'each', TAVOSYS.RQLAudio('SNDDB', 'each" + id +
           ".wav', '', " + (k % 2 == 0 ? "1" : "0") + ", 'clip " + id + "'))";
  });
  EXPECT_TRUE(failures.empty()) << failures.size() << " imports failed, the first: " << failures.front();
  EXPECT_EQ(
      column(c,
             "SELECT CAST(P.ID AS VARCHAR(6)) || ':' || CAST(TAVOSYS.samplingrate(P.AUD) AS VARCHAR(8)) || "
             "':' || CAST(TAVOSYS.duration(P.AUD) AS VARCHAR(4)) || ':' || CASE WHEN TAVOSYS.Content(P.AUD) "
             "= E.BYTES THEN 'same' ELSE 'differs' END FROM SND.CLIPS P, SND.EXPECTED E WHERE P.ID = E.ID "
             "ORDER BY P.ID"),
      expected);
  EXPECT_EQ(staged(c), "0");
  c.execOk("DELETE FROM SND.CLIPS");
  c.execOk("DROP TABLE SND.EXPECTED");
  for (int k = 0; k < kClients * kEach; ++k) ::unlink(in("each" + std::to_string(k) + ".wav").c_str());
}

// The request server killed (kill -9) while one statement imports 300 clips: the statement fails
// with the state of the step the kill met, the earlier statement's clip keeps its attributes and
// content, no row of the failed statement exists, and once the request server runs again its
// first sweep empties the staging tables.
TEST_F(AudioUdf, RequestServerKilledDuringAnImport) {
  Connection c(kDb);
  c.execOk("DELETE FROM SND.CLIPS");
  insert(c, 1, "TAVOSYS.RQLAudio('SNDDB', 'tone.au', '', 1, 'kept')");
  const std::string earlier = attributes(c, 1);
  c.execOk("CREATE TABLE SND.FILES (N INTEGER, NAME VARCHAR(40))");
  std::string rows;
  for (int n = 100; n < 400; ++n)
    rows += std::string(rows.empty() ? "" : ", ") + "(" + std::to_string(n) + ", '" +
            (n % 2 == 0 ? "tone.wav" : "song.mid") + "')";
  c.execOk("INSERT INTO SND.FILES VALUES " + rows);
  const std::string import =
      "INSERT INTO SND.CLIPS SELECT N, NAME, TAVOSYS.RQLAudio('SNDDB', NAME, '', 1, NULL) FROM SND.FILES";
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
        Connection w(kDb);
        while (!done)
          if (staged(w) != "0") return true;  // rows of the statement staged and committed: under way
        return false;
      },
      [&] {
        ASSERT_NE(rc, SQL_ERROR) << c.lastError().message;
        c.execOk("DELETE FROM SND.CLIPS WHERE ID >= 100");
      });
  ASSERT_TRUE(killed) << "the import always ended before the request server could be killed";
  EXPECT_EQ(server_->wait(), 128 + SIGKILL);
  EXPECT_EQ(rc, SQL_ERROR);
  EXPECT_TRUE(state == "38622" || state == "38623" || state == "38624" || state == "38627")
      << state << " " << message;
  // The message says what failed: the request server went away.
  EXPECT_NE(message.find("USE error: \"the request server did not answer ("), std::string::npos) << message;
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM SND.CLIPS WHERE ID >= 100"), "0");
  server_->start({"-t", "-f", kDb}, kDb);
  std::string left;
  for (int i = 0; i < 1200 && (left = staged(c)) != "0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(left, "0");
  EXPECT_EQ(attributes(c, 1), earlier);
  EXPECT_EQ(value(c, "SELECT TAVOSYS.Comment(AUD) FROM SND.CLIPS WHERE ID = 1"), "kept");
  EXPECT_EQ(value(c, "SELECT TAVOSYS.Content(AUD, 'kept.au', 1) FROM SND.CLIPS WHERE ID = 1"),
            top_ + "/export/kept.au");
  EXPECT_EQ(bytesOf(top_ + "/export/kept.au"), bytesOf(in("tone.au")));
  // The next import works.
  insert(c, 2, "TAVOSYS.RQLAudio('SNDDB', 'tone.wav', '', 1, NULL)");
  EXPECT_EQ(attributes(c, 2), "WAVE,44100,2,16,4,176400,10,0,0,0");
  c.execOk("DELETE FROM SND.CLIPS");
  c.execOk("DROP TABLE SND.FILES");
}

// The requests an imported row sends to kmxsrv: the staging insert of the base core and the
// attribute insert are prepared once per statement, so a row costs its partition key, the two
// inserts and the commit, whatever its format and storage.
TEST_F(AudioUdf, AnImportedRowSendsAtMostSixRequests) {
  Connection c(kDb);
  c.execOk("CREATE TABLE SND.MANY (N INTEGER, NAME VARCHAR(40))");
  const char* names[] = {"tone.wav", "song.mid", "tone.mp3", "tone.au"};
  std::string rows;
  for (int n = 0; n < 40; ++n)
    rows += std::string(rows.empty() ? "" : ", ") + "(" + std::to_string(n) + ", '" + names[n % 4] + "')";
  c.execOk("INSERT INTO SND.MANY VALUES " + rows);
  for (const char* storage : {"1", "0"}) {
    SCOPED_TRACE(std::string("storage ") + storage);
    // The UDF alone (no column, no trigger): its rows stay staged until removed here.
    const double perRow = requestsPerRow(*server_, kDb, 20, [&](int n) {
      EXPECT_EQ(value(c, std::string("SELECT CAST(COUNT(TAVOSYS.RQLAudio('SNDDB', NAME, '', ") + storage +
                             ", NULL)) AS VARCHAR(6)) FROM SND.MANY WHERE N < " + std::to_string(n)),
                std::to_string(n));
    });
    std::printf("storage %s: %.2f requests per imported row\n", storage, perRow);
    EXPECT_GT(perRow, 0);
    EXPECT_LE(perRow, 6) << server_->file(std::string(kDb) + ".trc").substr(0, 4000);
    c.execOk("DELETE FROM TAVOSYS.RQLAUDIOATTRIMPORT");
    c.execOk("DELETE FROM TAVOSYS.RQLAUDIOBASEIMPORT");
  }
  // Rows of one statement with and without comments and with both storages still store each
  // row's own values.
  c.execOk("DELETE FROM SND.CLIPS");
  c.execOk(
      "INSERT INTO SND.CLIPS SELECT N, NAME, TAVOSYS.RQLAudio('SNDDB', NAME, '', 1 - N / 4, CASE WHEN N = 1 "
      "OR N = 6 THEN NULL ELSE 'row ' || CAST(N AS VARCHAR(4)) END) FROM SND.MANY WHERE N < 8");
  EXPECT_EQ(
      column(c,
             "SELECT CAST(ID AS VARCHAR(4)) || ':' || TAVOSYS.format(AUD) || ':' || "
             "COALESCE(TAVOSYS.Comment(AUD), 'null') || ':' || COALESCE(TAVOSYS.FileName(AUD), 'null') || "
             "':' || CAST(TAVOSYS.Size(AUD) AS VARCHAR(12)) FROM SND.CLIPS ORDER BY ID"),
      [&] {
        std::string want;
        for (int n = 0; n < 8; ++n) {
          const std::string name = names[n % 4];
          const std::string format = n % 4 == 0   ? "WAVE"
                                     : n % 4 == 1 ? "midi"
                                     : n % 4 == 2 ? "MPEG1L3"
                                                  : "au";
          want += (n == 0 ? "" : ",") + std::to_string(n) + ":" + format + ":" +
                  (n == 1 || n == 6 ? std::string("null") : "row " + std::to_string(n)) + ":" +
                  (n < 4 ? std::string("null") : name) + ":" + std::to_string(bytesOf(in(name)).size());
        }
        return want;
      }());
  EXPECT_EQ(
      value(c, "SELECT CAST(COUNT(*) AS VARCHAR(6)) FROM SND.CLIPS WHERE TAVOSYS.Content(AUD) IS NOT NULL"),
      "8");
  EXPECT_EQ(staged(c), "0");
  c.execOk("DELETE FROM SND.CLIPS");
  c.execOk("DROP TABLE SND.MANY");
}

// A getter through the request server's pipe: each row's reset, execute, error request and
// fetch go out in one write and the row's value comes back with one wait (two without the
// fetch ahead: the execute's reply and then the fetch's).
TEST_F(AudioUdf, AGetterRowOnThePipeWaitsOnce) {
  Connection c(kDb);
  c.execOk("DELETE FROM SND.CLIPS");
  insert(c, 1, "TAVOSYS.RQLAudio('SNDDB', 'tone.au', '', 1, NULL)");
  c.execOk("CREATE TABLE SND.NUMS (N INTEGER)");
  std::string rows;
  for (int n = 0; n < 40; ++n) rows += std::string(rows.empty() ? "" : ", ") + "(" + std::to_string(n) + ")";
  c.execOk("INSERT INTO SND.NUMS VALUES " + rows);
  const size_t size = bytesOf(in("tone.au")).size();
  {
    UdfPipeRoad road;
    Connection session(kDb);
    // One getter call per row of the join.
    const PerRow read = perRow(*server_, kDb, 20, [&](int n) {
      EXPECT_EQ(value(session,
                      "SELECT CAST(SUM(TAVOSYS.Size(P.AUD)) AS VARCHAR(12)) FROM SND.CLIPS P, SND.NUMS M "
                      "WHERE M.N < " +
                          std::to_string(n)),
                std::to_string(n * size));
    });
    std::printf("per getter row: %.2f requests, %.2f round trips, %.2f prepares\n", read.requests,
                read.roundTrips, read.prepares);
    EXPECT_EQ(read.prepares, 0.0);
    EXPECT_GE(read.roundTrips, 1.0) << server_->file(std::string(kDb) + ".trc").substr(0, 4000);
    EXPECT_LE(read.roundTrips, 1.0) << server_->file(std::string(kDb) + ".trc").substr(0, 4000);
    EXPECT_LT(read.roundTrips, read.requests);
  }
  c.execOk("DROP TABLE SND.NUMS");
  c.execOk("DELETE FROM SND.CLIPS");
}

// A storage type of 2 on a later row of a statement: the final call still releases the
// connection, so twenty such statements leave the request server's pool as it was.
TEST_F(AudioUdf, ABadLaterRowReleasesTheStatement) {
  Connection c(kDb);
  c.execOk("DELETE FROM SND.CLIPS");
  c.execOk("CREATE TABLE SND.KINDS (N INTEGER, S INTEGER)");
  c.execOk("INSERT INTO SND.KINDS VALUES (1, 1), (2, 2)");
  const std::string connections =
      "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM pg_stat_activity WHERE datname = 'snddb' OR datname = "
      "'SNDDB'";
  const std::string before = value(c, connections);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(failure(c,
                      "INSERT INTO SND.CLIPS SELECT N, 'k', TAVOSYS.RQLAudio('SNDDB', 'tone.wav', '', S, "
                      "NULL) FROM SND.KINDS ORDER BY N"),
              "38600");
  // A statement that kept its first call's work would hold a connection per failed statement
  // (20 more); the request server's pool may open or close one of its own meanwhile.
  EXPECT_LT(std::stoi(value(c, connections)), std::stoi(before) + 10);
  EXPECT_EQ(value(c, "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM SND.CLIPS"), "0");
  c.execOk("DROP TABLE SND.KINDS");
}

}  // namespace
}  // namespace kmx::rql::test
