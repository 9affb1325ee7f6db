// vudf_count_test.cpp: the pictures of MPEG-1 streams whose headers give no playing time,
// counted over the whole content: streams built byte by byte (pictures across the reader's
// pieces and across packet ends, start codes inside other streams' packets, bytes between
// packets, the rates system streams state, a content that cannot be read), and clips made by
// ffmpeg, prepared from files as an import prepares them, against ffprobe's count of their
// frames and the rate bound their system headers state.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "clip_probe.h"
#include "kmxvudf.h"
#include "stream_builders.h"
#include "video_pad.h"

namespace {

using namespace kmx::vudf::test;
using kmx::test::fileSize;
using kmx::test::probedBitRate;
using kmx::test::probedFrames;
using kmx::test::rateBound;

// ---- counting built streams ---------------------------------------------------------------

// The content bytes, read through the reader in pieces; a read at or past failAt fails.
struct Source {
  const Bytes* bytes;
  uint64_t failAt = UINT64_MAX;
  int reads = 0;
};

int64_t readSource(void* context, uint64_t offset, unsigned char* buffer, uint32_t n) {
  auto* s = static_cast<Source*>(context);
  ++s->reads;
  if (offset >= s->failAt) return -1;
  if (offset >= s->bytes->size()) return 0;
  const size_t k = std::min<size_t>(n, s->bytes->size() - offset);
  std::memcpy(buffer, s->bytes->data() + offset, k);
  return static_cast<int64_t>(k);
}

struct Counted {
  int32_t parseRc = 0;
  int32_t countRc = 0;
  _TAVOVideoAttrs a{};
};

// The parse of the content's first bytes (as the header preparation reads them), then the count
// over the whole content.
Counted parseAndCount(const Bytes& content, uint64_t failAt = UINT64_MAX) {
  Counted c;
  auto* inst = static_cast<VHdrInstance*>(std::calloc(1, sizeof(VHdrInstance)));
  const size_t n = std::min<size_t>(content.size(), KMX_V_HEADER_MAX);
  auto* buf = static_cast<unsigned char*>(std::malloc(n ? n : 1));
  std::memcpy(buf, content.data(), n);
  vGetVideoBlobHeader(static_cast<uint32_t>(content.size()), buf, inst);
  char state[6] = "00000";
  char msg[71] = "";
  c.parseRc = vParseHeader("MPEG", &c.a, inst, state, msg);
  Source s{&content, failAt};
  if (c.parseRc == 0) c.countRc = vCountMPEG1Pictures(&c.a, inst, readSource, &s);
  vCleanUp(inst);
  return c;
}

// Parses and counts the stream, which must succeed, and checks the record's NUMFRAMES, DURATION
// and MAXBYTESPERSEC.
void expectCounted(const Bytes& stream, uint32_t frames, uint32_t duration, uint32_t maxBytes) {
  const Counted c = parseAndCount(stream);
  ASSERT_EQ(c.parseRc, 0);
  ASSERT_EQ(c.countRc, 0);
  EXPECT_EQ(c.a.ulNumFrames, frames);
  EXPECT_EQ(c.a.ulDuration, duration);
  EXPECT_EQ(c.a.ulMaxBytesPerSec, maxBytes);
}

const Bytes kPicture = {0, 0, 1, 0, 0, 0x0F, 0xFF, 0xF8};   // a picture start code and its fields
const Bytes kSlice = {0, 0, 1, 1, 0x12, 0x34, 0x56, 0x78};  // a slice start code and some data

// An elementary stream: a sequence header, then pictures whose data fill `fill` bytes each.
Bytes elementary(uint32_t bitRate, int pictures, size_t fill) {
  Bytes b = sequenceHeader(352, 288, 1, 3, bitRate);
  for (int i = 0; i < pictures; ++i) {
    b.insert(b.end(), kPicture.begin(), kPicture.end());
    b.insert(b.end(), kSlice.begin(), kSlice.end());
    b.resize(b.size() + fill, 0x55);
  }
  return b;
}

TEST(VideoCount, ElementaryStreamsWithoutADataRate) {
  struct Case {
    const char* what;
    uint32_t bitRate;
    int pictures;
    size_t fill;
    uint32_t frames, duration, maxBytes;
  } cases[] = {
      // 25 pictures a second: 90 pictures play 3 seconds; 7000 bytes each cross the 256 KiB
      // pieces the content is read in.
      {"variable bit rate", 0x3FFFF, 90, 7000, 90, 3, KMX_V_NONE32},
      {"bit rate 0", 0, 74, 100, 74, 2, 0},
      {"no picture", 0x3FFFF, 0, 0, 0, 0, KMX_V_NONE32},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_NO_FATAL_FAILURE(
        expectCounted(elementary(k.bitRate, k.pictures, k.fill), k.frames, k.duration, k.maxBytes));
  }
  // A stated bit rate keeps the computation from it: nothing is read for a count.
  const Bytes real = elementary(3750, 90, 7000);
  Source s{&real};
  auto* inst = static_cast<VHdrInstance*>(std::calloc(1, sizeof(VHdrInstance)));
  auto* buf = static_cast<unsigned char*>(std::malloc(KMX_V_HEADER_MAX));
  std::memcpy(buf, real.data(), KMX_V_HEADER_MAX);
  vGetVideoBlobHeader(static_cast<uint32_t>(real.size()), buf, inst);
  _TAVOVideoAttrs a{};
  char state[6] = "00000";
  char msg[71] = "";
  ASSERT_EQ(vParseHeader("", &a, inst, state, msg), 0);
  EXPECT_EQ(inst->usCountStream, 0);
  EXPECT_EQ(vCountMPEG1Pictures(&a, inst, readSource, &s), 0);
  EXPECT_EQ(s.reads, 0);
  EXPECT_EQ(a.ulDuration, real.size() / 187500);
  EXPECT_EQ(a.ulNumFrames, 25 * (real.size() / 187500));
  vCleanUp(inst);
}

TEST(VideoCount, SystemStreamsCountTheirVideoStreamsPictures) {
  const Bytes audio = packet(0xC0, audioFrame());
  // What the header is parsed from: a pack, the system header, the sequence header's packet
  // and an audio packet.
  const Bytes start = cat({packHeader(), systemHeader(3632, 1, 1, {0xE0, 0xC0}),
                           packet(0xE0, sequenceHeader(352, 288, 1, 3, 0x3FFFF)), audio});
  // Video payloads: a picture whose start code is cut by the packet's end, its last byte
  // in the next packet (an audio packet and a pack between them).
  const Bytes cutHead = packet(0xE0, Bytes{0x11, 0, 0, 1}, false);
  const Bytes cutTail = packet(0xE0, Bytes{0, 0x22, 0x33});
  // An audio packet and a padding packet holding picture start codes that are not the video's.
  const Bytes foreign = packet(0xC0, cat({audioFrame(), kPicture, kPicture}));
  const Bytes padding = cat({Bytes{0, 0, 1, 0xBE, 0, 8}, kPicture});
  Bytes many = start;
  for (int i = 0; i < 100; ++i)
    for (const Bytes& p : {packHeader(), packet(0xE0, cat({kPicture, kSlice, Bytes(3000, 0x44)})), audio})
      many.insert(many.end(), p.begin(), p.end());
  struct Case {
    const char* what;
    Bytes stream;
    uint32_t frames, duration;
  } cases[] = {
      {"a picture across two packets", cat({start, cutHead, audio, packHeader(), cutTail}), 1, 0},
      {"start codes in other streams' packets", cat({start, foreign, padding, audio}), 0, 0},
      {"bytes between packets", cat({start, Bytes{0x47, 0, 0, 1, 0x05}, packet(0xE0, kPicture)}), 1, 0},
      {"an MPEG-2 header on a video packet",
       cat({start, Bytes{0, 0, 1, 0xE0, 0, 16, 0x80, 0x80, 5, 0x21, 0, 1, 0, 1}, kPicture}), 1, 0},
      {"100 pictures over pieces", many, 100, 4},
      {"a packet cut by the end", cat({start, packet(0xE0, kPicture), Bytes{0, 0, 1, 0xE0, 0x10}}), 1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // MAXBYTESPERSEC is the system header's rate bound, 3632 x 50 bytes a second.
    ASSERT_NO_FATAL_FAILURE(expectCounted(k.stream, k.frames, k.duration, 181600));
  }
}

// A video-only system stream of 25 pictures a second: a pack holding the system header (rate
// bound `bound`, units of 50 bytes a second) and the sequence header, then one pack of packBytes
// bytes per picture. Pack i states the rate rates(i); 0 gives a pack header of the MPEG-2 form
// there. A second system header of bound `later` (0: none) follows the pack at laterAt.
Bytes packedPictures(int pictures, size_t packBytes, uint32_t bound,
                     const std::function<uint32_t(int)>& rates, uint32_t later = 0, int laterAt = 0) {
  Bytes b = cat({packHeader(rates(0)), systemHeader(bound, 0, 1, {0xE0}),
                 packet(0xE0, sequenceHeader(352, 288, 1, 3, 0x3FFFF))});
  for (int i = 1; i <= pictures; ++i) {
    const Bytes pack =
        rates(i) != 0 ? packHeader(rates(i)) : Bytes{0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0x37, 0x23, 0xF8};
    const Bytes p = packet(0xE0, cat({kPicture, kSlice, Bytes(packBytes - pack.size() - 11 - 16, 0x66)}));
    b.insert(b.end(), pack.begin(), pack.end());
    if (later != 0 && i == laterAt) {
      const Bytes h = systemHeader(later, 0, 1, {0xE0});
      b.insert(b.end(), h.begin(), h.end());
    }
    b.insert(b.end(), p.begin(), p.end());
  }
  return b;
}

// A system stream's MAXBYTESPERSEC is the rate bound of the last system header its first 65536
// bytes hold, whatever rate its packs state and whatever rate it is sent at; NUMFRAMES is the
// count of its pictures and DURATION their playing time, never a computation from either rate.
TEST(VideoCount, SystemStreamsTakeTheRateBoundAndCountTheirPictures) {
  auto rate = [](uint32_t r) { return [r](int) { return r; }; };
  struct Case {
    const char* what;
    Bytes stream;
    uint32_t maxBytes, duration, frames;
  } cases[] = {
      // 3528 x 50 = 176400 bytes a second, 7056 bytes a picture at 25 a second: 53 pictures
      // play 2.12 seconds.
      {"packs sent at the bound they state", packedPictures(53, 7056, 3528, rate(3528)), 176400, 2, 53},
      // A video CD's file holds 2324 bytes of each 2352-byte sector its rate counts: its
      // pictures play longer than its length at that rate.
      {"a video CD's sectors", packedPictures(50, 6972, 3528, rate(3528)), 176400, 2, 50},
      {"a bound ten times the stream's rate", packedPictures(50, 7056, 35280, rate(3528)), 1764000, 2, 50},
      {"packs stating a rate above the stream's", packedPictures(50, 7056, 35280, rate(35280)), 1764000, 2,
       50},
      {"packs stating two rates",
       packedPictures(50, 7056, 3529, [](int i) { return i < 25 ? 3528u : 3529u; }), 176450, 2, 50},
      {"a pack of the MPEG-2 form",
       packedPictures(50, 7056, 3528, [](int i) { return i == 25 ? 0u : 3528u; }), 176400, 2, 50},
      // The last system header of the first 65536 bytes states the bound; one past them is not read.
      {"a later system header", packedPictures(50, 7056, 3528, rate(3528), 4000, 3), 200000, 2, 50},
      {"a system header past the header", packedPictures(50, 7056, 3528, rate(3528), 4000, 20), 176400, 2,
       50},
      {"rate bound 0", packedPictures(50, 7056, 0, rate(3528)), 0, 2, 50},
      {"no picture", packedPictures(0, 7056, 3528, rate(3528)), 176400, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_NO_FATAL_FAILURE(expectCounted(k.stream, k.frames, k.duration, k.maxBytes));
  }
}

TEST(VideoCount, AContentThatCannotBeReadFailsAndLeavesTheRecord) {
  const Counted c = parseAndCount(elementary(0x3FFFF, 90, 7000), 300000);
  ASSERT_EQ(c.parseRc, 0);
  EXPECT_EQ(c.countRc, KMX_V_RC_READ);
  EXPECT_EQ(c.a.ulNumFrames, KMX_V_NONE32);
  EXPECT_EQ(c.a.ulDuration, KMX_V_NONE32);
}

// ---- clips made by ffmpeg -----------------------------------------------------------------

// Clips as ffmpeg writes them by default and with a stated rate: an elementary stream without
// a bit rate in its header (variable), one of a constant rate, system streams of a variable and
// of a constant video rate (whose system headers bound their rate, and whose packs state 110 MB
// a second, or the -muxrate given, while the stream is sent at the rate of its content), a video
// CD's stream (sent at the rate its packs state), and a variable rate of a given quality. An
// elementary stream's stated bit rate gives its timing from the content length; every other
// clip's NUMFRAMES is the count of its frames (as ffprobe decodes them) and DURATION their
// playing time, and a system stream's MAXBYTESPERSEC is the bound its system headers state.
TEST(VideoCount, ClipsMadeByFfmpegAsFfprobeCountsThem) {
  char dir[] = "/tmp/vudfcountXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string d = dir;
  ::setenv("RQLVIDEOPATH", d.c_str(), 1);
  const std::string src = "-f lavfi -i testsrc=size=160x120:rate=25";
  const std::string sine = " -f lavfi -i sine=sample_rate=44100:duration=";
  enum class Rate {
    kNone,      // an elementary stream without a stated bit rate
    kBitRate,   // the sequence header's bit rate (as ffprobe reads it)
    kRateBound  // a system stream: the rate bound of its system headers
  };
  struct Clip {
    const char* name;
    std::string args;
    Rate rate;
  } clips[] = {
      {"default.m1v", src + ":duration=3 -c:v mpeg1video -f mpeg1video", Rate::kNone},
      {"cbr.m1v",
       src + ":duration=3 -c:v mpeg1video -b:v 400k -minrate 400k -maxrate 400k -bufsize 400k -f mpeg1video",
       Rate::kBitRate},
      {"one.mpg", src + ":duration=1 -c:v mpeg1video -f mpeg", Rate::kRateBound},
      {"four.mpg", src + ":duration=4" + sine + "4 -c:v mpeg1video -c:a mp2 -f mpeg", Rate::kRateBound},
      {"cbr.mpg",
       src + ":duration=4" + sine +
           "4 -c:v mpeg1video -b:v 400k -minrate 400k -maxrate 400k -bufsize 327680 -c:a mp2 -b:a 128k -f "
           "mpeg",
       Rate::kRateBound},
      {"muxrate.mpg", src + ":duration=3" + sine + "3 -c:v mpeg1video -c:a mp2 -f mpeg -muxrate 4M",
       Rate::kRateBound},
      {"vcd.mpg", src + ":duration=3" + sine + "3 -target vcd", Rate::kRateBound},
      // The video CD's form without its rates: the packs state the rate bound.
      {"vcdform.mpg", src + ":duration=3" + sine + "3 -c:v mpeg1video -c:a mp2 -f vcd", Rate::kRateBound},
      {"quality.m1v", src + ":duration=5 -c:v mpeg1video -q:v 5 -f mpeg1video", Rate::kNone},
  };
  for (const Clip& k : clips) {
    SCOPED_TRACE(k.name);
    const std::string path = d + "/" + k.name;
    ASSERT_EQ(std::system(("ffmpeg -v error -y " + k.args + " '" + path + "'").c_str()), 0);
    Pad p;
    char state[6] = "00000";
    char msg[71] = "";
    sqludf_lvarchar n{};
    n.length = static_cast<uint16_t>(std::strlen(k.name));
    std::memcpy(n.data, k.name, n.length);
    ASSERT_EQ(udfPrepareVideo(0, &n, nullptr, "MPEG", nullptr, nullptr, nullptr, 0, state, msg, &p.sp), 0)
        << msg;
    const _TAVOVideoAttrs& a = *p.pad.pvattrs;
    EXPECT_EQ(a.vtAttrs.usFrameRate, 25);
    if (k.rate == Rate::kBitRate) {
      const long rate = probedBitRate(path) / 8;
      ASSERT_GT(rate, 0);
      EXPECT_EQ(a.ulMaxBytesPerSec, static_cast<uint32_t>(rate));
      EXPECT_EQ(a.ulDuration, static_cast<uint32_t>(fileSize(path) / rate));
      EXPECT_EQ(a.ulNumFrames, 25 * a.ulDuration);
    } else {
      const long frames = probedFrames(path);
      ASSERT_GT(frames, 0);
      uint32_t maxBytes = KMX_V_NONE32;
      if (k.rate == Rate::kRateBound) {
        const long bound = rateBound(path);
        ASSERT_GT(bound, 0);
        maxBytes = static_cast<uint32_t>(bound);
      }
      EXPECT_EQ(a.ulMaxBytesPerSec, maxBytes);
      EXPECT_EQ(a.ulNumFrames, static_cast<uint32_t>(frames));
      EXPECT_EQ(a.ulDuration, static_cast<uint32_t>(frames / 25));
    }
  }
  ::unsetenv("RQLVIDEOPATH");
  std::system(("rm -rf '" + d + "'").c_str());
}

}  // namespace
