// Tests of the byte side: the demultiplexer over memory, the index scan of both stream
// forms and the index file's reader.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "kmxmpeg.h"
#include "mpeg_stream_int.h"
#include "shot_clips.h"

using namespace kmx::mpeg;

namespace {
std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
}  // namespace

// The system stream's video bytes are the elementary stream ffmpeg wrote from the same
// pictures: the same frames, display order and sizes; every access point is an I-picture.
TEST(MpegScan, SystemAndElementaryFormsIndexAlike) {
  const std::vector<uint8_t> ps = fileBytes(kmx::test::shotClip("clip1.mpg"));
  const std::vector<uint8_t> es = fileBytes(kmx::test::shotClip("clip1.m1v"));
  MemorySource psSrc(ps.data(), ps.size()), esSrc(es.data(), es.size());
  StreamIndex a, b;
  ASSERT_EQ(buildIndex(psSrc, a), 0);
  ASSERT_EQ(buildIndex(esSrc, b), 0);
  EXPECT_EQ(a.container, Container::system);
  EXPECT_EQ(b.container, Container::elementary);
  EXPECT_EQ(a.streamId, 0xE0);
  EXPECT_EQ(a.display, b.display);
  EXPECT_EQ(a.frames(), 430u);
  EXPECT_EQ(a.width, 352u);
  EXPECT_EQ(a.height, 288u);
  EXPECT_EQ(a.sequenceHeader, b.sequenceHeader);
  ASSERT_EQ(a.points.size(), b.points.size());
  // A GOP of 12 at least, more where the encoder put an I-picture at a scene change.
  EXPECT_GE(a.points.size(), (430u + 11) / 12);
  // The video bytes from each access point begin with a start code.
  Demuxer d(psSrc, a.container, a.streamId);
  for (const AccessPoint& p : a.points) {
    d.seek(p.at);
    const uint8_t* data = nullptr;
    size_t n = 0;
    Position at;
    ASSERT_TRUE(d.next(data, n, at));
    ASSERT_GE(n, 4u);
    EXPECT_TRUE(data[0] == 0 && data[1] == 0 && data[2] == 1 &&
                (data[3] == 0xB3 || data[3] == 0xB8 || data[3] == 0))
        << "point at picture " << p.picture;
  }
  // Display frame d is decoded from the last point whose I-picture is shown at or before d.
  for (uint32_t f = 0; f < a.frames(); ++f) {
    const size_t p = a.pointFor(f);
    EXPECT_LE(a.display[a.points[p].picture], f > 0 ? f : 0u);
  }
}

// The index file round-trips; anything that is not the index of this very video is refused.
TEST(MpegScan, IndexFileIsCheckedBeforeUse) {
  const std::vector<uint8_t> es = fileBytes(kmx::test::shotClip("clip2.m1v"));
  MemorySource src(es.data(), es.size());
  StreamIndex ix;
  ASSERT_EQ(buildIndex(src, ix), 0);
  const std::vector<uint8_t> file = serializeIndex(ix, es.size(), 1000, 5);
  StreamIndex back;
  ASSERT_TRUE(parseIndex(file.data(), file.size(), es.size(), 1000, 5, back));
  EXPECT_EQ(back.display, ix.display);
  EXPECT_EQ(back.points.size(), ix.points.size());
  EXPECT_EQ(back.sequenceHeader, ix.sequenceHeader);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t size;
    int64_t sec;
  } cases[] = {
      {"other size", file, es.size() + 1, 1000},
      {"other time", file, es.size(), 1001},
      {"cut short", std::vector<uint8_t>(file.begin(), file.end() - 1), es.size(), 1000},
      {"longer",
       [&] {
         auto b = file;
         b.push_back(0);
         return b;
       }(),
       es.size(), 1000},
      {"other magic",
       [&] {
         auto b = file;
         b[0] = 'X';
         return b;
       }(),
       es.size(), 1000},
      {"other version",
       [&] {
         auto b = file;
         b[8] = 9;
         return b;
       }(),
       es.size(), 1000},
      {"display numbers repeated",
       [&] {
         auto b = file;
         b[8 + 4 + 24 + 2 + 12 + 4 + 4] = b[8 + 4 + 24 + 2 + 12 + 4];
         return b;
       }(),
       es.size(), 1000},
      {"frame count huge",
       [&] {
         auto b = file;
         b[8 + 4 + 24 + 2 + 12 + 3] = 0x7F;
         return b;
       }(),
       es.size(), 1000},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(parseIndex(c.bytes.data(), c.bytes.size(), c.size, c.sec, 5, back)) << c.name;
  }
}

// Streams that are not ours, and sizes the bytes cannot back, fail the scan.
TEST(MpegScan, RefusesWhatIsNoVideo) {
  const std::vector<uint8_t> es = fileBytes(kmx::test::shotClip("clip1.m1v"));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"start code only", {0, 0, 1}},
      {"transport stream", std::vector<uint8_t>(188 * 4, 0x47)},
      {"sequence header only", std::vector<uint8_t>(es.begin(), es.begin() + 12)},
      {"4095 x 4095",
       [&] {
         auto b = es;
         b[4] = b[5] = b[6] = 0xFF;
         return b;
       }()},
      {"zero width",
       [&] {
         auto b = es;
         b[4] = 0;
         b[5] &= 0x0F;
         return b;
       }()},
  };
  for (const Case& c : cases) {
    MemorySource src(c.bytes.data(), c.bytes.size());
    StreamIndex ix;
    std::string why;
    EXPECT_EQ(buildIndex(src, ix, &why), DBV_RC_FAILED) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
}
