// Tests of the program kmxshotls: shot quality against the clips' truth side by side with
// ffmpeg's scene detector, the decoder's facts against ffprobe and ffmpeg, errors.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "shot_clips.h"
#include "shot_scoring.h"

namespace fs = std::filesystem;
using kmx::test::commandOutput;

namespace {

struct ShotlsRun {
  int status;
  std::string out, err;
};

// Runs the program through the shell with popen, reading stdout from the pipe and sending stderr
// to a file named by process id. The status is the exit code, or -1 when popen failed or the
// program did not exit normally.
ShotlsRun shotls(const std::string& args) {
  const std::string errFile =
      (fs::temp_directory_path() / ("kmxshotls_err_" + std::to_string(::getpid()))).string();
  ShotlsRun r;
  const std::string cmd = std::string(KMX_SHOTLS) + " " + args + " 2>'" + errFile + "'";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  // Appends chunks until fread returns 0.
  for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int st = p ? ::pclose(p) : -1;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream e(errFile);
  r.err.assign(std::istreambuf_iterator<char>(e), std::istreambuf_iterator<char>());
  fs::remove(errFile);
  return r;
}

// Wraps a path in single quotes so the shell passes it as one argument.
std::string q(const std::string& s) { return "'" + s + "'"; }

}  // namespace

// Our pooled F1 over both clips (defaults: method 4) at least scdet's at its best single
// threshold; the table of every method goes to the log.
TEST(Shotls, QualityAgainstScdet) {
  // One parameter file is rewritten before each method's run; params + ".scd" holds the scdet
  // scores.
  const std::string params =
      (fs::temp_directory_path() / ("kmxshotls_p_" + std::to_string(::getpid()))).string();
  // Indexed by method number 1 to 4; slot 0 stays unused.
  kmx::test::Counts pooled[5];
  std::map<int, double> scd[2];
  const char* clips[] = {"clip1", "clip2"};
  for (int c = 0; c < 2; ++c) {
    const kmx::test::ShotTruth truth = kmx::test::shotTruth(clips[c]);
    ASSERT_FALSE(truth.cuts.empty());
    for (int m = 1; m <= 4; ++m) {
      // Indexed by method number, so entry 0 is never written out.
      const char* names[] = {"", "correlation+only", "histogram+only", "correlation+plus+histogram",
                             "dissolve+plus+others"};
      std::ofstream(params) << "detmode = " << names[m] << "\n";
      const ShotlsRun r =
          shotls("-p " + q(params) + " " + q(kmx::test::shotClip(std::string(clips[c]) + ".mpg")));
      ASSERT_EQ(r.status, 0) << r.err;
      // Compares the boundaries parsed from the program's output with the clip's truth and gives
      // true positives, false positives and false negatives.
      const kmx::test::Counts k = kmx::test::score(kmx::test::shotlsBoundaries(r.out), truth);
      pooled[m] += k;
      std::printf("%s method %d: tp %d fp %d fn %d F1 %.3f\n", clips[c], m, k.tp, k.fp, k.fn, k.f1());
    }
    // Per-frame scene scores from ffmpeg's scdet, computed once per clip and reused for every
    // threshold.
    scd[c] = kmx::test::scdetScores(kmx::test::shotClip(std::string(clips[c]) + ".mpg"), params + ".scd");
    ASSERT_FALSE(scd[c].empty());
  }
  double best = 0, bestAt = 0;
  // Tries thresholds from 0.5 to 50 in steps of 0.5, pooling both clips. The strict comparison
  // keeps the lowest threshold among ties.
  for (int step = 1; step <= 100; ++step) {
    const double t = step * 0.5;
    kmx::test::Counts k;
    for (int c = 0; c < 2; ++c)
      k += kmx::test::score(kmx::test::scdetBoundaries(scd[c], t), kmx::test::shotTruth(clips[c]));
    if (k.f1() > best) {
      best = k.f1();
      bestAt = t;
    }
  }
  std::printf("pooled F1: method 1 %.3f, 2 %.3f, 3 %.3f, 4 %.3f; scdet best %.3f at %.1f\n", pooled[1].f1(),
              pooled[2].f1(), pooled[3].f1(), pooled[4].f1(), best, bestAt);
  // Only the default method is held to the bar; the other methods are only printed.
  EXPECT_GE(pooled[4].f1(), best);
  fs::remove(params);
  fs::remove(params + ".scd");
}

// Frame count and size as ffprobe gives them, for both stream forms and MPEG-2; the two
// forms of one clip give the same shots.
TEST(Shotls, InfoAndStreamForms) {
  for (const char* clip : {"clip1.mpg", "clip1.m1v", "clip1_mpeg2.mpg", "clip2.m1v"}) {
    const kmx::test::ProbeFacts p = kmx::test::probe(kmx::test::shotClip(clip));
    const ShotlsRun r = shotls("-i " + q(kmx::test::shotClip(clip)));
    ASSERT_EQ(r.status, 0) << clip << r.err;
    // With -i the program prints only "frames width height" on one line.
    EXPECT_EQ(r.out, std::to_string(p.frames) + " " + std::to_string(p.width) + " " +
                         std::to_string(p.height) + "\n")
        << clip;
  }
  // The program stream and the elementary stream of one clip must give the same shot list, with
  // nothing on stderr.
  for (const char* clip : {"clip1", "clip2"}) {
    const ShotlsRun a = shotls(q(kmx::test::shotClip(std::string(clip) + ".mpg")));
    const ShotlsRun b = shotls(q(kmx::test::shotClip(std::string(clip) + ".m1v")));
    ASSERT_EQ(a.status, 0);
    EXPECT_FALSE(a.out.empty());
    EXPECT_EQ(a.out, b.out) << clip;
    EXPECT_TRUE(a.err.empty()) << a.err;
  }
}

// Frame N through -x against ffmpeg's frame N-1; the frame across a cut is far off.
TEST(Shotls, ExtractedFrameMatchesFfmpeg) {
  const std::string clip = kmx::test::shotClip("clip2.mpg");
  const std::string dir =
      (fs::temp_directory_path() / ("kmxshotls_x_" + std::to_string(::getpid()))).string();
  fs::create_directories(dir);
  const ShotlsRun r = shotls("-x 121 " + q(dir + "/ours.ppm") + " " + q(clip));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.empty());
  // ffmpeg numbers frames from 0, so its frame 120 is the program's frame 121.
  ASSERT_TRUE(kmx::test::ffmpegFrame(clip, 120, dir + "/theirs.ppm"));
  ASSERT_TRUE(kmx::test::ffmpegFrame(clip, 119, dir + "/before.ppm"));
  // A close decode is at least 35 dB; the frame on the other side of the cut must stay below 20
  // dB.
  EXPECT_GE(kmx::test::psnr(dir + "/ours.ppm", dir + "/theirs.ppm"), 35.0);
  EXPECT_LT(kmx::test::psnr(dir + "/ours.ppm", dir + "/before.ppm"), 20.0);
  fs::remove_all(dir);
}

// A video that cannot be opened is named with the reason and the code.
TEST(Shotls, AVideoThatCannotBeOpenedIsNamedWithItsReason) {
  const std::string dir =
      (fs::temp_directory_path() / ("kmxshotls_open_" + std::to_string(::getpid()))).string();
  fs::create_directories(dir);
  // Creates a valid video whose codec is MPEG-4 inside AVI, for the "not an MPEG video" case.
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=s=176x144:r=25:d=1 -c:v mpeg4 -f avi '" +
                         dir + "/a.avi'")
                            .c_str()),
            0);
  // The elementary stream with its sequence header claiming 4095 x 4095.
  std::ifstream in(kmx::test::shotClip("clip1.m1v"), std::ios::binary);
  std::string es((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  es[4] = es[5] = es[6] = '\xFF';
  std::ofstream(dir + "/huge.m1v", std::ios::binary) << es;
  struct Case {
    std::string file;
    const char* reason;
  } cases[] = {
      {dir + "/missing.mpg", "not found"},
      {dir + "/a.avi", "not an MPEG video"},
      {dir + "/huge.m1v", "picture too large"},
      {dir, "a directory"},
  };
  // Each case must exit 1, quote the file name, give the reason and carry the code -13501.
  for (const Case& c : cases) {
    const ShotlsRun r = shotls("-i " + q(c.file));
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_NE(r.err.find("\"" + c.file + "\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("-13501"), std::string::npos) << r.err;
  }
  fs::remove_all(dir);
}

// Each case must exit 1 and print its code on stderr; cases without a code expect the usage text.
// Frames 0 and 431 lie outside clip1, whose shots end at frame 430.
TEST(Shotls, ErrorsGoToStandardErrorWithTheCode) {
  struct Case {
    std::string args;
    const char* code;  // expected in the message, or "" for the usage line
  } cases[] = {
      {q("/nonexistent/v.mpg"), "-13501"},
      {"-i " + q("/nonexistent/v.mpg"), "-13501"},
      {"-x 0 /dev/null " + q(kmx::test::shotClip("clip1.mpg")), "-13501"},
      {"-x 431 /dev/null " + q(kmx::test::shotClip("clip1.mpg")), "-13501"},
      {"-s /nonexistent/board.txt " + q(kmx::test::shotClip("clip1.mpg")), "-13503"},
      {"-p /nonexistent/params " + q(kmx::test::shotClip("clip1.mpg")), "-13501"},
      {"", ""},
      {"-q x", ""},
  };
  for (const Case& c : cases) {
    const ShotlsRun r = shotls(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_NE(r.err.find(*c.code ? c.code : "usage"), std::string::npos) << c.args << ": " << r.err;
    // Stdout is checked to be empty for every case except the -s one.
    if (c.args.rfind("-s", 0) != 0) {
      EXPECT_TRUE(r.out.empty()) << c.args;
    }
  }
}
