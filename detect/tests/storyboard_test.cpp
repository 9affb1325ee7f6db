// Tests of storyboards: the key-frame rule, the storyboard file and its JPEG images, and
// saved frame ranges with thumbnails.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "convert_int.h"
#include "detect_state_int.h"
#include "kmxshot.h"
#include "shot_clips.h"

namespace fs = std::filesystem;
using kmx::test::commandOutput;

namespace {

// A scratch directory that is the current directory while it lives.
struct InScratch {
  std::string dir, old;
  InScratch() {
    std::string t = (fs::temp_directory_path() / "kmxshot_board_XXXXXX").string();
    dir = ::mkdtemp(t.data());
    old = fs::current_path().string();
    fs::current_path(dir);
  }
  ~InScratch() {
    fs::current_path(old);
    fs::remove_all(dir);
  }
};

std::vector<std::string> lines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

std::string imageSize(const std::string& path) {
  std::string s = commandOutput("identify -format '%m %wx%h' '" + path + "' 2>/dev/null");
  return s;
}

struct Video {
  DBvIOType* v = nullptr;
  explicit Video(const std::string& path) { EXPECT_EQ(DBvOpenFile(&v, path.c_str()), 0); }
  ~Video() { DBvClose(v); }
};

}  // namespace

TEST(Storyboard, KeyFrameRule) {
  struct Case {
    uint32_t s, e;
    DBvStoryboardCtrl c;
    std::vector<uint32_t> keys;
  } cases[] = {
      {100, 189, {90, 150, 5}, {145}},            // length 89: the middle
      {100, 190, {90, 150, 5}, {105, 185}},       // length 90: start + 5, end - 5
      {100, 250, {90, 150, 5}, {105, 175, 245}},  // length 150: and the middle
      {100, 250, {-1, 150, 5}, {175}},            // single mode
      {100, 250, {90, -1, 5}, {175}},
      {7, 7, {90, 150, 5}, {7}},  // one frame
  };
  for (const Case& k : cases) EXPECT_EQ(kmx::shot::keyFrames(k.s, k.e, k.c), k.keys) << k.s << ".." << k.e;
}

TEST(Storyboard, FileLinesAndImages) {
  const std::string clip = kmx::test::shotClip("clip1.mpg");
  InScratch here;
  Video v(clip);
  kmx::shot::state() = kmx::shot::DetectorState{};
  testing::internal::CaptureStdout();
  ASSERT_EQ(DBvBuildStoryboardFile("board.txt", v.v, nullptr, nullptr), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::vector<std::string> l = lines("board.txt");
  ASSERT_GE(l.size(), 5u);
  EXPECT_EQ(l[0], clip);
  EXPECT_EQ(l[1], "ShotControl=[4,60,10,5,15,7,4]");
  EXPECT_EQ(l[2], "StoryboardCtrl=[90,150,5]");
  EXPECT_EQ(out, std::string(l.size() - 3, '.') + "\n");
  // Every shot of this clip is shorter than 90 frames: one key frame, its middle.
  uint32_t prevEnd = 0;
  for (size_t k = 3; k < l.size(); ++k) {
    unsigned key, s, e, rep;
    char file[32];
    ASSERT_EQ(std::sscanf(l[k].c_str(), "%04u start: %04u end: %04u rep: %04u file: %31s", &key, &s, &e, &rep,
                          file),
              5)
        << l[k];
    EXPECT_EQ(key, k - 2);
    EXPECT_EQ(s, prevEnd + 1);
    EXPECT_EQ(rep, e - (e - s) / 2);
    char name[32];
    std::snprintf(name, sizeof name, "vs%03u.jpg", key);
    EXPECT_STREQ(file, name);
    EXPECT_EQ(l[k].substr(0, 4), std::string(name).substr(2, 3).insert(0, "0"));
    EXPECT_TRUE(fs::exists(name));
    prevEnd = e;
  }
  EXPECT_EQ(prevEnd, 430u);
  // vs003.jpg: a JPEG of 0.45 times the frame, close to ffmpeg's frame of that number.
  unsigned key, s, e, rep;
  ASSERT_EQ(std::sscanf(l[5].c_str(), "%04u start: %04u end: %04u rep: %04u", &key, &s, &e, &rep), 4);
  const std::string size = imageSize("vs003.jpg");
  EXPECT_TRUE(size == "JPEG 158x130" || size == "JPEG 158x129" || size == "JPEG 159x130") << size;
  ASSERT_TRUE(kmx::test::ffmpegFrame(clip, rep - 1, "theirs.ppm"));
  ASSERT_EQ(std::system("convert vs003.jpg -resize 88x72! a.ppm && convert theirs.ppm -resize 88x72! b.ppm"),
            0);
  EXPECT_GE(kmx::test::psnr("a.ppm", "b.ppm"), 25.0);
}

TEST(Storyboard, FailuresLeaveWhatWasWritten) {
  const std::string clip = kmx::test::shotClip("clip1.mpg");
  InScratch here;
  {
    Video v(clip);
    testing::internal::CaptureStdout();
    EXPECT_EQ(DBvBuildStoryboardFile("/nonexistent/board.txt", v.v, nullptr, nullptr), DBV_RC_CACHE_LIMITS);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::is_empty(here.dir)) << "nothing written";
  }
  // A video that loses its last third after opening: the detection error is returned and
  // the lines written before it stay.
  fs::copy_file(clip, "v.mpg");
  Video v("v.mpg");
  fs::resize_file("v.mpg", fs::file_size("v.mpg") * 2 / 3);
  kmx::shot::state() = kmx::shot::DetectorState{};
  testing::internal::CaptureStdout();
  EXPECT_EQ(DBvBuildStoryboardFile("board.txt", v.v, nullptr, nullptr), DBV_RC_FAILED);
  testing::internal::GetCapturedStdout();
  EXPECT_GE(lines("board.txt").size(), 3u + 3u);
}

TEST(Storyboard, StoreFrames) {
  const std::string clip = kmx::test::shotClip("clip2.mpg");
  InScratch here;
  fs::copy_file(clip, "v.mpg");
  Video v("v.mpg");
  ASSERT_EQ(v.v->isIdx, 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(storeFrames(v.v, "f", 3, 5, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "raf: saving frames 1 thru 8\n");
  for (int f = 1; f <= 8; ++f) {
    EXPECT_EQ(imageSize("f." + std::to_string(f) + ".jpg"), "JPEG 352x288") << f;
    // The converter applies a scale through whole-number resolutions: the larger side comes
    // out a little under 100 pixels.
    unsigned w = 0, h = 0;
    ASSERT_EQ(
        std::sscanf(imageSize("f." + std::to_string(f) + ".thumbnail.jpg").c_str(), "JPEG %ux%u", &w, &h), 2);
    EXPECT_GE(w, 95u);
    EXPECT_LE(w, 100u);
    EXPECT_NEAR(h, w * 288.0 / 352.0, 1.5);
  }
  EXPECT_FALSE(fs::exists("f.9.jpg"));
  EXPECT_FALSE(fs::exists("f.0.jpg"));
  // Thumbnails only.
  testing::internal::CaptureStdout();
  EXPECT_EQ(storeFrames(v.v, "t", 490, 1, 1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "raf: saving frames 489 thru 490\n");
  EXPECT_FALSE(fs::exists("t.490.jpg"));
  EXPECT_TRUE(fs::exists("t.490.thumbnail.jpg"));
  // Without an index file: nothing.
  v.v->isIdx = 0;
  EXPECT_EQ(storeFrames(v.v, "n", 3, 5, 0), 0);
  EXPECT_FALSE(fs::exists("n.1.jpg"));
  v.v->isIdx = 1;
  // Frames that cannot be decoded: an error, the process lives on, earlier frames stay.
  fs::resize_file("v.mpg", fs::file_size("v.mpg") * 2 / 3);
  uint32_t bad = 1;
  while (bad <= v.v->totalFrames && DBvSetFrameNumber(v.v, bad) == 0 && DBvGetFrame(v.v) == 0) ++bad;
  ASSERT_GT(bad, 10u);
  ASSERT_LE(bad, v.v->totalFrames);
  testing::internal::CaptureStdout();
  EXPECT_EQ(storeFrames(v.v, "d", static_cast<int32_t>(bad), 2, 1), DBV_RC_FAILED);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "raf: saving frames " + std::to_string(bad - 2) + " thru " + std::to_string(bad + 2) +
                "\nstoreFrames: ERROR: Can't get frame no. " + std::to_string(bad) + "\n");
  EXPECT_TRUE(fs::exists("d." + std::to_string(bad - 2) + ".thumbnail.jpg"));
  EXPECT_TRUE(fs::exists("d." + std::to_string(bad - 1) + ".thumbnail.jpg"));
  EXPECT_FALSE(fs::exists("d." + std::to_string(bad) + ".thumbnail.jpg"));
}
