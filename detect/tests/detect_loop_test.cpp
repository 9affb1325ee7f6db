// Tests of the detectors on small DC images fed frame by frame (no video), and of the
// detection loop on a clip.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "detect_state_int.h"
#include "kmxshot.h"
#include "shot_clips.h"

namespace fs = std::filesystem;

namespace {

using Image = std::vector<unsigned char>;
using Shots = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr uint32_t kDx = 96, kDy = 64, kN = (kDx / 8) * (kDy / 8);

Image texture(unsigned seed, int base, int spread) {
  Image img(kN);
  std::srand(seed);
  for (auto& p : img) p = static_cast<unsigned char>(base + std::rand() % spread);
  return img;
}

// A scene: frames from `from` on show its image.
struct Scene {
  uint32_t from;
  Image img;
};

std::vector<Image> frames(const std::vector<Scene>& scenes, uint32_t count) {
  std::vector<Image> out;
  for (uint32_t f = 1; f <= count; ++f) {
    const Scene* s = &scenes.front();
    for (const Scene& sc : scenes)
      if (sc.from <= f) s = &sc;
    out.push_back(s->img);
  }
  return out;
}

// A video without a decoder: DC images are written into the buffer flip selects, the way
// the decoder does, and DetectShot runs on each frame the way DBvDetectShot does.
struct FakeVideo {
  DBvIOType v{};
  Image dc0 = Image(kN), dc1 = Image(kN);
  FakeVideo() {
    kmx::shot::state() = kmx::shot::DetectorState{};
    v.dx = kDx;
    v.dy = kDy;
    v.markFrame = 1;
    v.firstshot = 1;
    v.fdDC.dc0 = dc0.data();
    v.fdDC.dc1 = dc1.data();
  }
  // Runs the frames; resetAt (if not 0) sets videoReset before that frame.
  Shots run(const std::vector<Image>& imgs, DBvShotControl c, uint32_t resetAt = 0) {
    Shots shots;
    for (uint32_t f = 1; f <= imgs.size(); ++f) {
      v.currentFrame = f;
      v.fdDC.flip = !v.fdDC.flip;
      std::memcpy(v.fdDC.flip ? v.fdDC.dc1 : v.fdDC.dc0, imgs[f - 1].data(), kN);
      if (f == resetAt) v.videoReset = 1;
      DBvShotType shot{};
      unsigned char detected = 0;
      EXPECT_EQ(DetectShot(&v, nullptr, &detected, &c, &shot), 0);
      v.firstshot = 0;
      if (detected) shots.emplace_back(shot.startFrame, shot.endFrame);
    }
    return shots;
  }
};

DBvShotControl control(uint32_t method, int32_t minShot = 5) {
  DBvShotControl c;
  DBvInitShotControl(&c);
  c.method = method;
  c.minShotSize = minShot;
  return c;
}

std::string scratch() {
  std::string t = (fs::temp_directory_path() / "kmxshot_test_XXXXXX").string();
  return ::mkdtemp(t.data()) ? t : std::string();
}

}  // namespace

TEST(ShotDetectors, CutsAndTheirFilters) {
  const Image a = texture(1, 0, 40), b = texture(2, 100, 40), c = texture(3, 120, 40);
  struct Case {
    const char* name;
    uint32_t method;
    int32_t minShot;
    std::vector<Scene> scenes;
    uint32_t frames;
    Shots expected;
    uint32_t resetAt = 0;
  } cases[] = {
      // A cut between frames 60 and 61: every method ends the shot on frame 60.
      {"correlation", 1, 5, {{1, a}, {61, b}}, 90, {{1, 60}}},
      {"histogram", 2, 5, {{1, a}, {61, b}}, 90, {{1, 60}}},
      {"both", 3, 5, {{1, a}, {61, b}}, 90, {{1, 60}}},
      {"both and dissolves", 4, 5, {{1, a}, {61, b}}, 90, {{1, 60}}},
      // A cut 3 frames after the shot's start is below the minimum shot size.
      {"too early", 3, 5, {{1, a}, {4, b}}, 40, {}},
      {"too early, then a cut", 3, 5, {{1, a}, {4, b}, {30, c}}, 50, {{1, 29}}},
      // Two candidates 2 frames apart: one shot, ending at the stronger.
      {"first stronger", 3, 5, {{1, a}, {21, b}, {23, c}}, 40, {{1, 20}}},
      {"second stronger", 3, 5, {{1, c}, {21, b}, {23, a}}, 40, {{1, 22}}},
      // A reset drops the pending cut.
      {"reset", 3, 5, {{1, a}, {21, b}}, 40, {}, 23},
  };
  for (const Case& k : cases) {
    FakeVideo v;
    EXPECT_EQ(v.run(frames(k.scenes, k.frames), control(k.method, k.minShot), k.resetAt), k.expected)
        << k.name;
  }
}

// A dissolve of 20 frames from one texture to another ends a shot within two frames of it;
// the dissolve signal is first computed on the ninth frame after a reset.
TEST(ShotDetectors, Dissolve) {
  const Image a = texture(1, 20, 40), b = texture(2, 180, 40);
  std::vector<Image> imgs;
  for (uint32_t f = 1; f <= 100; ++f) {
    if (f <= 30) {
      imgs.push_back(a);
    } else if (f <= 50) {
      Image m(kN);
      for (uint32_t i = 0; i < kN; ++i)
        m[i] = static_cast<unsigned char>(a[i] + (b[i] - a[i]) * int(f - 30) / 21);
      imgs.push_back(m);
    } else {
      imgs.push_back(b);
    }
  }
  const std::string dir = scratch(), cwd = fs::current_path().string();
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  FakeVideo v;  // restarts the detector state, switches included
  SetDebugFlag(1);
  const Shots shots = v.run(imgs, control(4));
  SetDebugFlag(0);
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0].first, 1u);
  EXPECT_GE(shots[0].second, 31u - 2);
  EXPECT_LE(shots[0].second, 50u + 2);
  std::ifstream log("FDout.log");
  uint32_t first = 0;
  ASSERT_TRUE(log >> first);
  EXPECT_EQ(first, 9u) << "the ring of 10 is full on the ninth frame";
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  fs::remove_all(dir);
}

TEST(ShotDetectors, LimitsAndMissingBuffers) {
  struct Case {
    int32_t cacheSize, numCaches, rc;
  } cases[] = {{4, 7, 0}, {4, 8, DBV_RC_CACHE_LIMITS}, {5, 7, DBV_RC_CACHE_LIMITS}, {3, 5, 0}};
  for (const Case& k : cases) {
    FakeVideo v;
    DBvShotControl c = control(4);
    c.DissCacheSize = k.cacheSize;
    c.DissNumCaches = k.numCaches;
    DBvShotType shot{};
    unsigned char detected = 0;
    v.v.currentFrame = 1;
    EXPECT_EQ(DetectShot(&v.v, nullptr, &detected, &c, &shot), k.rc) << k.cacheSize << " " << k.numCaches;
  }
  FakeVideo v;
  v.v.fdDC.dc1 = nullptr;
  DBvShotControl c = control(4);
  DBvShotType shot{};
  unsigned char detected = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(DetectShot(&v.v, nullptr, &detected, &c, &shot), DBV_RC_NO_DC_BUFFERS);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\nDetectShot: ERROR: Memory not allocated for DC-image buffers.\n");
}

// ---- the detection loop on a clip ----

namespace {
struct Clip {
  DBvIOType* v = nullptr;
  explicit Clip(const std::string& name) { EXPECT_EQ(DBvOpenFile(&v, kmx::test::shotClip(name).c_str()), 0); }
  ~Clip() { DBvClose(v); }
};

struct Loop {
  Shots shots;
  std::vector<unsigned long> starts;  // start frame returned after each shot
  DBvShotType last{};
};

Loop detectAll(DBvIOType* v, DBvShotControl c, unsigned long start = 1) {
  kmx::shot::state() = kmx::shot::DetectorState{};
  Loop l;
  for (int guard = 0; guard < 1000; ++guard) {
    DBvShotType shot{};
    unsigned char detected = 0;
    EXPECT_EQ(DBvDetectShot(v, &start, &detected, &c, &shot), 0);
    l.shots.emplace_back(shot.startFrame, shot.endFrame);
    l.starts.push_back(start);
    l.last = shot;
    if (!detected) break;
  }
  return l;
}
}  // namespace

TEST(ShotLoop, ShotsCoverTheClipToItsEnd) {
  Clip clip("clip1.mpg");
  clip.v->usDeviceID = 1;
  const Loop l = detectAll(clip.v, control(4));
  ASSERT_GE(l.shots.size(), 2u);
  EXPECT_EQ(l.shots.front().first, 1u);
  for (size_t k = 1; k < l.shots.size(); ++k) EXPECT_EQ(l.shots[k].first, l.shots[k - 1].second + 1);
  EXPECT_EQ(l.shots.back().second, 430u);
  EXPECT_GT(l.starts.back(), 430u) << "the returned start frame lies past the last shot";
  EXPECT_EQ(l.last.fd.luminance, nullptr) << "usDeviceID 1 leaves the shot's planes alone";
  // Methods 1 and 2 end the first shot on the frame before the change, like 3 and 4.
  for (uint32_t m : {1u, 2u, 3u}) {
    Clip c("clip1.mpg");
    c.v->usDeviceID = 1;
    EXPECT_EQ(detectAll(c.v, control(m)).shots.front(), std::make_pair(1u, 60u)) << "method " << m;
  }
}

TEST(ShotLoop, RepresentativeFrameAndStartInTheMiddle) {
  Clip clip("clip1.mpg"), other("clip1.mpg");
  DBvShotControl c = control(4);
  kmx::shot::state() = kmx::shot::DetectorState{};
  unsigned long start = 200;
  DBvShotType shot{};
  unsigned char detected = 0;
  ASSERT_EQ(DBvDetectShot(clip.v, &start, &detected, &c, &shot), 0);
  EXPECT_EQ(shot.startFrame, 200u);
  EXPECT_GT(shot.endFrame, 200u);
  EXPECT_EQ(start, clip.v->currentFrame + 1);
  ASSERT_NE(shot.fd.luminance, nullptr) << "usDeviceID 0 reads the shot's first frame";
  ASSERT_EQ(DBvSetFrameNumber(other.v, 200), 0);
  ASSERT_EQ(DBvGetFrame(other.v), 0);
  EXPECT_EQ(std::memcmp(shot.fd.luminance, other.v->fd.luminance, 352 * 288), 0);
  EXPECT_EQ(std::memcmp(shot.fd.Cr, other.v->fd.Cr, 176 * 144), 0);
  const uint32_t end = shot.endFrame;
  // The next shot begins where this one ended, and its frame is its first.
  ASSERT_EQ(DBvDetectShot(clip.v, &start, &detected, &c, &shot), 0);
  EXPECT_EQ(shot.startFrame, end + 1);
  ASSERT_EQ(DBvSetFrameNumber(other.v, end + 1), 0);
  ASSERT_EQ(DBvGetFrame(other.v), 0);
  EXPECT_EQ(std::memcmp(shot.fd.luminance, other.v->fd.luminance, 352 * 288), 0);
  freeFrameData(&shot.fd, 352, 288);
  // Dissolve limits fail the detection itself.
  c.DissNumCaches = 8;
  start = 1;
  EXPECT_EQ(DBvDetectShot(clip.v, &start, &detected, &c, &shot), DBV_RC_CACHE_LIMITS);
}
