// Tests of the decoder's exported operations on clips that ffmpeg makes: frame counts and
// sizes against ffprobe, frames against ffmpeg's, random access against decoding in
// sequence, DC images against the frame's luminance, the index file, bad input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kmxmpeg.h"
#include "shot_clips.h"

namespace fs = std::filesystem;
using kmx::test::shotClip;

namespace {

struct Video {
  DBvIOType* v = nullptr;
  int32_t rc = 0;
  explicit Video(const std::string& path) { rc = DBvOpenFile(&v, path.c_str()); }
  ~Video() { DBvClose(v); }
  Video(const Video&) = delete;
  Video& operator=(const Video&) = delete;
};

// A fresh scratch directory for one test.
std::string scratch() {
  std::string t = (fs::temp_directory_path() / "kmxmpeg_test_XXXXXX").string();
  return ::mkdtemp(t.data()) ? t : std::string();
}

std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The three planes of frame n through DBvSetFrameNumber and DBvGetFrame.
std::vector<uint8_t> frameOf(DBvIOType* v, uint32_t n) {
  EXPECT_EQ(DBvSetFrameNumber(v, n), 0);
  EXPECT_EQ(DBvGetFrame(v), 0) << "frame " << n;
  const size_t luma = size_t{v->dx} * v->dy, chroma = size_t{(v->dx + 1) / 2} * ((v->dy + 1) / 2);
  std::vector<uint8_t> out(v->fd.luminance, v->fd.luminance + luma);
  out.insert(out.end(), v->fd.Cr, v->fd.Cr + chroma);
  out.insert(out.end(), v->fd.Cb, v->fd.Cb + chroma);
  return out;
}

}  // namespace

// Frame count and size as ffprobe sees them, for both stream forms and MPEG-2.
TEST(MpegOpen, CountsAndSizesMatchFfprobe) {
  struct Case {
    const char* clip;
    int32_t format;
  } cases[] = {{"clip1.mpg", 1}, {"clip1.m1v", 1}, {"clip2.mpg", 1}, {"clip1_mpeg2.mpg", 2}};
  for (const Case& c : cases) {
    const std::string path = shotClip(c.clip);
    const kmx::test::ProbeFacts p = kmx::test::probe(path);
    ASSERT_GT(p.frames, 0u) << c.clip;
    Video v(path);
    ASSERT_EQ(v.rc, 0) << c.clip;
    EXPECT_EQ(v.v->totalFrames, p.frames) << c.clip;
    EXPECT_EQ(v.v->dx, p.width) << c.clip;
    EXPECT_EQ(v.v->dy, p.height) << c.clip;
    EXPECT_EQ(v.v->format, c.format) << c.clip;
    EXPECT_EQ(v.v->currentFrame, 1u);
    EXPECT_EQ(v.v->firstshot, 1);
    EXPECT_STREQ(v.v->vFile, path.c_str());
  }
}

// Frames taken in any order equal the same frames decoded in sequence; the system and
// elementary forms of one clip decode alike; the DC image is the frame's 8 x 8 means.
TEST(MpegFrames, RandomAccessEqualsSequentialDecode) {
  Video seq(shotClip("clip1.mpg"));
  ASSERT_EQ(seq.rc, 0);
  const uint32_t n = seq.v->totalFrames;
  std::vector<size_t> hashes(n + 1);
  for (uint32_t f = 1; f <= n; ++f) {
    const std::vector<uint8_t> b = frameOf(seq.v, f);
    hashes[f] = std::hash<std::string>()(std::string(b.begin(), b.end()));
  }
  Video es(shotClip("clip1.m1v"));
  ASSERT_EQ(es.rc, 0);
  for (uint32_t f : {1u, 2u, 3u, 60u, 61u, 200u, n}) {
    const std::vector<uint8_t> b = frameOf(es.v, f);
    EXPECT_EQ(std::hash<std::string>()(std::string(b.begin(), b.end())), hashes[f])
        << "elementary frame " << f;
  }
  std::vector<uint32_t> order;
  for (int64_t f = n; f >= 1; f -= 7) order.push_back(static_cast<uint32_t>(f));  // backwards
  for (uint32_t f = 1; f <= n; f += 12) order.push_back(f);                       // GOP starts
  for (uint32_t f = 2; f <= n; f += 12) order.push_back(f);                       // B-pictures of open GOPs
  order.push_back(n);                                                             // the very last frame
  std::mt19937 rng(7);
  for (int k = 0; k < 40; ++k) order.push_back(1 + rng() % n);  // random order
  Video rnd(shotClip("clip1.mpg"));
  ASSERT_EQ(rnd.rc, 0);
  for (uint32_t f : order) {
    const std::vector<uint8_t> b = frameOf(rnd.v, f);
    ASSERT_EQ(std::hash<std::string>()(std::string(b.begin(), b.end())), hashes[f]) << "frame " << f;
    // The DC image of the same frame, by the detector's cursor.
    rnd.v->currentFrame = f;
    rnd.v->fdDC.flip = f & 1;
    ASSERT_EQ(DBvGetDCFrame(rnd.v), 0);
    const unsigned char* dc = (f & 1) ? rnd.v->fdDC.dc1 : rnd.v->fdDC.dc0;
    const uint32_t bw = rnd.v->dx / 8, bh = rnd.v->dy / 8;
    for (uint32_t by = 0; by < bh; ++by)
      for (uint32_t bx = 0; bx < bw; ++bx) {
        unsigned sum = 0;
        for (uint32_t y = 0; y < 8; ++y)
          for (uint32_t x = 0; x < 8; ++x) sum += b[size_t{by * 8 + y} * rnd.v->dx + bx * 8 + x];
        ASSERT_EQ(dc[by * bw + bx], sum / 64) << "frame " << f << " block " << bx << "," << by;
      }
  }
}

// DC images frame after frame run to the end of the video and then report its end.
TEST(MpegFrames, DcWalkEndsWithEndOfVideo) {
  Video v(shotClip("clip2.m1v"));
  ASSERT_EQ(v.rc, 0);
  for (uint32_t f = 1; f <= v.v->totalFrames; ++f) {
    v.v->currentFrame = f;
    v.v->fdDC.flip = !v.v->fdDC.flip;
    ASSERT_EQ(DBvGetDCFrame(v.v), 0) << f;
  }
  v.v->currentFrame = v.v->totalFrames + 1;
  EXPECT_EQ(DBvGetDCFrame(v.v), DBV_RC_END_OF_VIDEO);
  EXPECT_EQ(DBvSetFrameNumber(v.v, 0), DBV_RC_FAILED);
  EXPECT_EQ(DBvSetFrameNumber(v.v, v.v->totalFrames + 1), DBV_RC_FAILED);
}

// Our RGB frame against ffmpeg's rgb24 frame of the same number: close; the frame across
// a cut is far off.
TEST(MpegFrames, RgbFramesMatchFfmpeg) {
  const std::string dir = scratch();
  const std::string clip = shotClip("clip1.mpg");
  Video v(clip);
  ASSERT_EQ(v.rc, 0);
  std::vector<unsigned char> rgb(size_t{v.v->dx} * v.v->dy * 3);
  for (uint32_t f : {1u, 60u, 61u, 142u, 300u, 430u}) {
    frameOf(v.v, f);
    ASSERT_EQ(DBvFrameDataTo24BitRGB(rgb.data(), &v.v->fd, v.v->dx, v.v->dy), 0);
    const std::string ours = dir + "/ours.ppm", theirs = dir + "/theirs.ppm", next = dir + "/next.ppm";
    ASSERT_TRUE(kmx::test::writePpm(ours, rgb.data(), v.v->dx, v.v->dy));
    ASSERT_TRUE(kmx::test::ffmpegFrame(clip, f - 1, theirs));
    EXPECT_GE(kmx::test::psnr(ours, theirs), 35.0) << "frame " << f;
    if (f == 60) {
      // Frame 60 ends the first shot; ffmpeg's frame 61 begins the next.
      ASSERT_TRUE(kmx::test::ffmpegFrame(clip, 60, next));
      EXPECT_LT(kmx::test::psnr(ours, next), 20.0);
    }
  }
  EXPECT_EQ(DBvFrameDataTo24BitRGB(nullptr, &v.v->fd, v.v->dx, v.v->dy), DBV_RC_FAILED);
  fs::remove_all(dir);
}

// The index goes into the temporary directory under the video's identity, never beside the
// video: reused while the video is unchanged, rebuilt when it is damaged, changed or not
// this account's own; a directory that cannot be written only costs the index; a copy
// marked isInDb goes with its index on close.
TEST(MpegIndex, KeptInTheTemporaryDirectoryByTheVideosIdentity) {
  const std::string dir = scratch();
  const std::string tmp = dir + "/tmp";
  fs::create_directory(tmp);
  const char* setting = std::getenv("RQLVIDEOTEMP");
  const std::string kept = setting ? setting : "";
  ::setenv("RQLVIDEOTEMP", ("/nonexistent;" + tmp).c_str(), 1);
  const std::string video = dir + "/v.mpg";
  fs::copy_file(shotClip("clip2.mpg"), video);
  struct stat st {};
  ASSERT_EQ(::stat(video.c_str(), &st), 0);
  char name[200];
  std::snprintf(name, sizeof name, "%s/kmxmpeg-%llx-%llx-%llx-%lld.%09ld.idx", tmp.c_str(),
                static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                static_cast<unsigned long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                static_cast<long>(st.st_mtim.tv_nsec));
  const std::string idx = name;
  {
    Video v(video);
    ASSERT_EQ(v.rc, 0);
    EXPECT_EQ(v.v->isIdx, 1);
    EXPECT_EQ(std::string(v.v->idxFile), idx);
  }
  EXPECT_FALSE(fs::exists(video + ".idx"));
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir), fs::directory_iterator()).size(), 2u)
      << "nothing but the video and the temporary directory";
  ASSERT_TRUE(fs::exists(idx));
  EXPECT_EQ(fs::status(idx).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  const auto written = fs::last_write_time(idx);
  {
    Video v(video);
    ASSERT_EQ(v.rc, 0);
    EXPECT_EQ(fs::last_write_time(idx), written) << "an unchanged video's index is reused";
  }
  // A damaged index, or one others may write, is not trusted: the video is scanned again.
  std::vector<uint8_t> half = fileBytes(idx);
  half.resize(half.size() / 2);
  writeBytes(idx, half);
  ::chmod(idx.c_str(), 0600);
  {
    Video v(video);
    ASSERT_EQ(v.rc, 0);
    EXPECT_EQ(v.v->totalFrames, 490u);
  }
  EXPECT_GT(fs::file_size(idx), half.size());
  ::chmod(idx.c_str(), 0666);
  const auto shared = fs::last_write_time(idx);
  {
    Video v(video);
    ASSERT_EQ(v.rc, 0);
  }
  EXPECT_NE(fs::last_write_time(idx), shared) << "an index others may write is replaced";
  // A video in a read-only directory gets its index the same way.
  const std::string ro = dir + "/ro";
  fs::create_directory(ro);
  fs::copy_file(shotClip("clip2.m1v"), ro + "/v.m1v");
  ::chmod(ro.c_str(), 0555);
  {
    Video v(ro + "/v.m1v");
    ASSERT_EQ(v.rc, 0);
    EXPECT_EQ(v.v->isIdx, 1);
    EXPECT_EQ(std::string(v.v->idxFile).rfind(tmp + "/kmxmpeg-", 0), 0u) << v.v->idxFile;
  }
  ::chmod(ro.c_str(), 0755);
  // Another video under the same name: its own index.
  fs::copy_file(shotClip("clip1.mpg"), video, fs::copy_options::overwrite_existing);
  {
    Video v(video);
    ASSERT_EQ(v.rc, 0);
    EXPECT_EQ(v.v->totalFrames, 430u);
    EXPECT_NE(std::string(v.v->idxFile), idx);
    EXPECT_EQ(frameOf(v.v, 430).size(), size_t{352} * 288 * 3 / 2);
  }
  // A temporary directory that cannot be written (root writes anywhere: then the case
  // cannot be made): the video opens, without an index file.
  ::chmod(tmp.c_str(), 0555);
  if (::access(tmp.c_str(), W_OK) != 0) {
    fs::copy_file(shotClip("clip2.mpg"), dir + "/w.mpg");
    Video v(dir + "/w.mpg");
    ASSERT_EQ(v.rc, 0);
    EXPECT_EQ(v.v->totalFrames, 490u);
    EXPECT_EQ(v.v->isIdx, 0);
  }
  ::chmod(tmp.c_str(), 0755);
  // A temporary copy of a stored video goes with its index.
  const std::string copy = dir + "/copy.mpg";
  fs::copy_file(shotClip("clip2.mpg"), copy);
  std::string copyIdx;
  {
    Video v(copy);
    ASSERT_EQ(v.rc, 0);
    copyIdx = v.v->idxFile;
    ASSERT_FALSE(copyIdx.empty());
    v.v->isInDb = 1;
  }
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(copyIdx));
  if (setting)
    ::setenv("RQLVIDEOTEMP", kept.c_str(), 1);
  else
    ::unsetenv("RQLVIDEOTEMP");
  fs::remove_all(dir);
}

// Bad input: a clear code, no crash; damaged streams that open decode or fail frame by
// frame and end with the end of the video.
TEST(MpegBadInput, RefusedOrDecodedWithClearCodes) {
  const std::string dir = scratch();
  const std::vector<uint8_t> good = fileBytes(shotClip("clip1.mpg"));
  const std::vector<uint8_t> es = fileBytes(shotClip("clip1.m1v"));
  std::vector<uint8_t> random(100000);
  std::mt19937 rng(3);
  for (uint8_t& b : random) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> garbage = good;
  for (size_t i = good.size() / 2; i < good.size() / 2 + 50000; ++i) garbage[i] = static_cast<uint8_t>(rng());
  // The elementary stream with its sequence header claiming 4095 x 4095.
  std::vector<uint8_t> huge = es;
  huge[4] = 0xFF;
  huge[5] = 0xFF;
  huge[6] = 0xFF;
  std::vector<uint8_t> truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 3));
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=s=176x144:r=25:d=1 -c:v mpeg4 -f avi '" +
                         dir + "/a.avi'")
                            .c_str()),
            0);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool opens;
  } cases[] = {{"empty", {}, false},
               {"random", random, false},
               {"huge", huge, false},
               {"avi", fileBytes(dir + "/a.avi"), false},
               {"no sequence header",
                std::vector<uint8_t>{0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8}, false},
               {"truncated", truncated, true},
               {"garbage in the middle", garbage, true}};
  for (const Case& c : cases) {
    const std::string path = dir + "/bad.mpg";
    writeBytes(path, c.bytes);
    Video v(path);
    if (!c.opens) {
      EXPECT_EQ(v.rc, DBV_RC_FAILED) << c.name;
      EXPECT_EQ(v.v, nullptr) << c.name;
      continue;
    }
    ASSERT_EQ(v.rc, 0) << c.name;
    uint32_t decoded = 0;
    for (uint32_t f = 1; f <= v.v->totalFrames; ++f) {
      v.v->currentFrame = f;
      const int32_t rc = DBvGetDCFrame(v.v);
      ASSERT_TRUE(rc == 0 || rc == DBV_RC_FAILED) << c.name << " frame " << f << " rc " << rc;
      decoded += rc == 0;
    }
    EXPECT_GT(decoded, v.v->totalFrames / 3) << c.name;
    v.v->currentFrame = v.v->totalFrames + 1;
    EXPECT_EQ(DBvGetDCFrame(v.v), DBV_RC_END_OF_VIDEO) << c.name;
  }
  // A FIFO or a link is never opened; a missing file and null arguments fail.
  DBvIOType* v = reinterpret_cast<DBvIOType*>(1);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(DBvOpenFile(&v, (dir + "/fifo").c_str()), DBV_RC_FAILED);
  EXPECT_EQ(v, nullptr);
  fs::create_symlink(shotClip("clip1.mpg"), dir + "/link.mpg");
  EXPECT_EQ(DBvOpenFile(&v, (dir + "/link.mpg").c_str()), DBV_RC_FAILED);
  EXPECT_EQ(DBvOpenFile(&v, (dir + "/missing.mpg").c_str()), DBV_RC_FAILED);
  EXPECT_EQ(DBvOpenFile(&v, nullptr), DBV_RC_FAILED);
  EXPECT_EQ(DBvClose(nullptr), 0);
  fs::remove_all(dir);
}

// The byte-buffer helpers: a written buffer reads back; a link is not written through.
TEST(MpegBytes, WriteAllocateFree) {
  const std::string dir = scratch();
  unsigned char* b = MyAllocateByte(5);
  ASSERT_NE(b, nullptr);
  std::memcpy(b, "abcde", 5);
  EXPECT_EQ(MyWriteByteFile((dir + "/out").c_str(), 5, b), 0);
  EXPECT_EQ(fileBytes(dir + "/out"), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e'}));
  fs::create_symlink(dir + "/target", dir + "/link");
  EXPECT_EQ(MyWriteByteFile((dir + "/link").c_str(), 5, b), DBV_RC_FAILED);
  EXPECT_FALSE(fs::exists(dir + "/target"));
  MyFreeByte(b);
  fs::remove_all(dir);
}
