// vudf_parser_test.cpp: the video attribute record, the byte readers, the format words and the
// choice of parser, the MPEG-1 parser (elementary and system streams), the AVI parser and the
// QuickTime check, on streams built byte by byte, and the header preparation over a locator
// and a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kmxvudf.h"
#include "sqludf_stub.h"
#include "stream_builders.h"
#include "video_pad.h"

namespace {

using namespace kmx::vudf::test;

// A RIFF AVI with a main header and one stream list per stream (video and/or audio).
struct AviStream {
  const char* type;  // "vids" or "auds"
  // Exactly four bytes are copied with no terminator, so a handler must supply four bytes (kAudio
  // spells them as "\0\0\0\0"); the video stream's handler is what the cases expect back as
  // cCompressType.
  const char* handler;
  // The strh rate is rate/scale units a second and length counts those units: kVideo30's 30/1 over
  // 300 units plays 10 seconds.
  uint32_t scale, rate, length;
  // These fields fill the 18-byte strf written for every stream, video ones too, where they stay
  // 0.
  uint16_t channels = 0;
  uint32_t samples = 0;
  uint16_t align = 0, bits = 0;
  bool junkBefore = false;  // a JUNK chunk before this stream's list
};
// Lays out RIFF, size, "AVI ", the hdrl LIST with its 56-byte avih, one strl LIST per stream, then
// an empty movi LIST. The two sizes the content depends on are written as 0 first and patched once
// the bytes behind them exist. The default streamCount 0xFFFFFFFE means the number of streams
// given; any other value, 0 and 0xFFFFFFFF included, is written as it stands.
Bytes avi(const std::vector<AviStream>& streams, uint32_t maxBytes = 123456, uint32_t frames = 60,
          uint32_t width = 320, uint32_t height = 240, uint32_t streamCount = 0xFFFFFFFE) {
  Bytes b;
  putText(b, "RIFF");
  // RIFF size placeholder at offset 4, set once the movi list is appended.
  le32(b, 0);
  putText(b, "AVI LIST");
  // hdrl LIST size placeholder at offset 16, set once the stream lists are in.
  le32(b, 0);
  putText(b, "hdrlavih");
  // The avih body is 14 dwords: 33333 microseconds a frame, maxBytes, padding 0, flags 0x10,
  // frames, initial frames 0, the stream count, buffer size 0, width, height and four reserved
  // zeros; it spans offsets 32 to 88.
  le32(b, 56);
  le32(b, 33333);
  le32(b, maxBytes);
  le32(b, 0);
  le32(b, 0x10);
  le32(b, frames);
  le32(b, 0);
  le32(b, streamCount == 0xFFFFFFFE ? static_cast<uint32_t>(streams.size()) : streamCount);
  le32(b, 0);
  le32(b, width);
  le32(b, height);
  for (int i = 0; i < 4; ++i) le32(b, 0);
  for (const AviStream& s : streams) {
    // A 12-byte JUNK chunk in front of the list, which a parser must step over by its size to
    // reach the strl.
    if (s.junkBefore) {
      putText(b, "JUNK");
      le32(b, 12);
      b.insert(b.end(), 12, 0);
    }
    // The list body is built apart so its size is known before its LIST header is written.
    Bytes l;
    putText(l, "strlstrh");
    le32(l, 56);
    putText(l, s.type);
    l.insert(l.end(), s.handler, s.handler + 4);
    for (int i = 0; i < 3; ++i) le32(l, 0);
    le32(l, s.scale);
    le32(l, s.rate);
    le32(l, 0);
    le32(l, s.length);
    for (int i = 0; i < 3; ++i) le32(l, 0);
    for (int i = 0; i < 2; ++i) le32(l, 0);  // frame rectangle: 56 bytes in all
    putText(l, "strf");
    // strf is an 18-byte WAVEFORMATEX: format tag 1, channels, samples a second, average bytes a
    // second, block align, bits per sample and a zero extra size.
    le32(l, 18);
    le16(l, 1);
    le16(l, s.channels);
    le32(l, s.samples);
    // Average bytes a second as samples times block align: kAudio gives 22050 x 4 = 88200.
    le32(l, s.samples * s.align);
    le16(l, s.align);
    le16(l, s.bits);
    le16(l, 0);
    putText(b, "LIST");
    // A LIST size counts its body only, not its own 8-byte tag and size.
    le32(b, static_cast<uint32_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
  // The hdrl size runs from the "hdrl" word at offset 20 to the end of the last stream list,
  // before movi is appended.
  setLe32(b, 16, static_cast<uint32_t>(b.size() - 20));
  putText(b, "LIST");
  le32(b, 4);
  putText(b, "movi");
  // The RIFF size is everything behind its 8-byte tag and size, the empty movi list included.
  setLe32(b, 4, static_cast<uint32_t>(b.size() - 8));
  return b;
}

// ---- running a parse ----------------------------------------------------------------------

struct Parse {
  int32_t rc = 0;
  _TAVOVideoAttrs a{};
  // sqlstate starts as "00000" so a case can see whether a failing parse set a state; a refused
  // format word never reaches vParseHeader and leaves it unchanged.
  char sqlstate[6] = "00000";
  char msg[71] = "";
};

// The parse of bytes (the whole content dataLen long, 0: the bytes' length) by word.
Parse parse(const Bytes& bytes, const char* word, uint32_t dataLen = 0) {
  Parse p;
  auto* inst = static_cast<VHdrInstance*>(std::calloc(1, sizeof(VHdrInstance)));
  // The header holds the content's first bytes (zeros behind the given ones).
  const uint32_t length = dataLen ? dataLen : static_cast<uint32_t>(bytes.size());
  // The header buffer is the longer of the bytes and the stated length, capped at
  // KMX_V_HEADER_MAX; calloc leaves zeros behind the given bytes, and n of 0 still allocates one
  // byte so an empty cut gets a valid pointer.
  const size_t n = std::min<size_t>(std::max<size_t>(bytes.size(), length), KMX_V_HEADER_MAX);
  auto* buf = static_cast<unsigned char*>(std::calloc(n ? n : 1, 1));
  if (!bytes.empty()) std::memcpy(buf, bytes.data(), std::min(n, bytes.size()));
  vGetVideoBlobHeader(length, buf, inst);
  std::string w = word;
  // vCheckFormatWord upper-cases the word in place, so it works on a writable copy and the parse
  // then sees the upper-cased word.
  if (vCheckFormatWord(w.data()) != 0) {
    p.rc = KMX_V_RC_FORMAT;
  } else {
    p.rc = vParseHeader(w.c_str(), &p.a, inst, p.sqlstate, p.msg);
  }
  vCleanUp(inst);
  return p;
}

// ---- the record and the byte readers ------------------------------------------------------

TEST(VideoAttrs, ExchangeFormConvertsNumbersOnlyAndIsItsOwnInverse) {
  // Offset i holds i + 1, so every field's expected value can be read off its offset.
  Bytes be(60);
  for (size_t i = 0; i < be.size(); ++i) be[i] = static_cast<unsigned char>(i + 1);
  _TAVOVideoAttrs a;
  std::memcpy(&a, be.data(), 60);
  // Each number field comes out as its bytes read most significant first: ulMaxBytesPerSec at
  // offset 0 holds 1, 2, 3, 4 and becomes 0x01020304.
  DBvPrepareAttrs(&a);
  EXPECT_EQ(a.ulMaxBytesPerSec, 0x01020304u);
  EXPECT_EQ(a.ulDuration, 0x05060708u);
  // ulNumFrames sits at offset 28, behind the 20 text bytes, where the bytes are 29 to 32, so
  // 0x1D1E1F20.
  EXPECT_EQ(a.ulNumFrames, 0x1D1E1F20u);
  EXPECT_EQ(a.usNumVideoTracks, 0x2122);
  EXPECT_EQ(a.usNumAudioTracks, 0x2324);
  EXPECT_EQ(a.vtAttrs.ulWidth, 0x25262728u);
  EXPECT_EQ(a.vtAttrs.ulHeight, 0x292A2B2Cu);
  EXPECT_EQ(a.vtAttrs.usFrameRate, 0x2D2E);
  EXPECT_EQ(a.vtAttrs.usAspectRatio, 0x2F30);
  EXPECT_EQ(a.atAttrs.ulSamplingRate, 0x31323334u);
  EXPECT_EQ(a.atAttrs.usAlignValue, 0x3536);
  EXPECT_EQ(a.atAttrs.usNumChannels, 0x3738);
  EXPECT_EQ(a.atAttrs.usBitsPerSample, 0x393A);
  // Text and reserved bytes stay where they are.
  const auto* r = reinterpret_cast<const unsigned char*>(&a);
  // Offsets 8 to 27 hold the format and compression texts, which the conversion leaves in place.
  for (size_t i = 8; i < 28; ++i) EXPECT_EQ(r[i], be[i]) << i;
  EXPECT_EQ(r[58], be[58]);
  EXPECT_EQ(r[59], be[59]);
  // A second conversion restores the exact bytes, so the same call serves both directions.
  DBvPrepareAttrs(&a);
  EXPECT_EQ(std::memcmp(&a, be.data(), 60), 0);
  // A null record is accepted without effect.
  DBvPrepareAttrs(nullptr);
}

TEST(VideoAttrs, ByteReadersAtAnyAlignment) {
  const unsigned char b[] = {0x00, 0x12, 0x34, 0x56, 0x78, 0x9A};
  // The readers take the bytes most significant first at any address, here from an odd offset.
  EXPECT_EQ(GET_USHORT(b + 1), 0x1234);
  EXPECT_EQ(GET_ULONG(b + 1), 0x12345678u);
  EXPECT_EQ(GET_ULONG(b + 2), 0x3456789Au);
  unsigned char c[] = {1, 2, 3, 4};
  // _conv4bytes reverses four bytes in place: 1, 2, 3, 4 become 4, 3, 2, 1.
  _conv4bytes(c);
  EXPECT_EQ(c[0], 4);
  EXPECT_EQ(c[3], 1);
  // _conv2bytes swaps only the first two, so 4, 3 become 3, 4.
  _conv2bytes(c);
  EXPECT_EQ(c[0], 3);
  // mpeg_s holds the sequence header start code 00 00 01 B3.
  EXPECT_EQ(GET_ULONG(mpeg_s), 0x000001B3u);
}

TEST(VideoAttrs, FormatWordsAndTheChoiceOfParser) {
  struct Case {
    const char* word;
    const char* upper;
    int32_t rc;
  } words[] = {{"mpeg1", "MPEG1", 0},
               {"Mpg", "MPG", 0},
               {"mpeg2", "MPEG2", 0},
               {"mpg2", "MPG2", 0},
               {"avi", "AVI", 0},
               {"qt", "QT", 0},
               {"", "", 0},
               {"MP4", "MP4", KMX_V_RC_FORMAT},
               {"MPEG3", "MPEG3", KMX_V_RC_FORMAT}};
  // Words are upper-cased in place even when refused, as MP4 and MPEG3 show; the empty word is
  // accepted.
  for (const Case& c : words) {
    std::string w = c.word;
    EXPECT_EQ(vCheckFormatWord(w.data()), c.rc) << c.word;
    EXPECT_EQ(w, c.upper);
  }
  // A null word is accepted, the same as the empty word.
  EXPECT_EQ(vCheckFormatWord(nullptr), 0);

  const Bytes seq = sequenceHeader(352, 240, 1, 4, 3750);
  // A system stream opens with a pack start code; without a word it is not identified, while the
  // word MPEG sends it to the MPEG-1 parser.
  const Bytes sys = cat({packHeader(), systemHeader(3632, 1, 1, {0xE0, 0xC0})});
  // An 8-byte "mdat" atom followed by a RIFF tag: the QuickTime check looks for "mdat" at offset
  // 4.
  Bytes mdat{0, 0, 0, 8};
  putText(mdat, "mdatRIFF");
  Bytes riff;
  putText(riff, "RIFF");
  le32(riff, 16);
  putText(riff, "AVI ");
  struct Choice {
    const char* word;
    Bytes head;
    int32_t parser;
  } choices[] = {
      {"", seq, KMX_V_PARSER_MPEG1},         {"", sys, KMX_V_RC_FORMAT},
      {"MPEG", sys, KMX_V_PARSER_MPEG1},     {"", mdat, KMX_V_PARSER_QT},
      {"", riff, KMX_V_PARSER_AVI},          {"AVI", seq, KMX_V_PARSER_AVI},
      {"QT", seq, KMX_V_PARSER_QT},          {"MPG2", riff, KMX_V_PARSER_MPEG1},
      {"", Bytes{0, 0, 1}, KMX_V_RC_FORMAT}, {"", Bytes(11, 'x'), KMX_V_RC_FORMAT},
  };
  // A word chooses the parser whatever the bytes are (AVI on a sequence header, MPG2 on RIFF); the
  // bytes decide only when the word is empty. The same value carries a parser or a failure code.
  for (const Choice& c : choices)
    EXPECT_EQ(vChooseParser(c.word, c.head.data(), static_cast<uint32_t>(c.head.size())), c.parser) << c.word;
  // Content that is not identified fails with 38600.
  const Parse p = parse(Bytes(11, 'x'), "");
  // A failure fills both the state and the message, unlike the refused word above.
  EXPECT_EQ(p.rc, KMX_V_RC_FORMAT);
  EXPECT_STREQ(p.sqlstate, "38600");
  EXPECT_STREQ(p.msg, "Unsupported format.");
}

// ---- MPEG-1 -------------------------------------------------------------------------------

TEST(VideoMpeg1, ElementaryStreams) {
  struct Case {
    const char* what;
    Bytes stream;
    const char* word;
    uint32_t dataLen;
    const char* format;
    uint32_t maxBytes, duration, frames;
    uint16_t frameRate;
  } cases[] = {
      {"1.5 Mbit/s at 25 fps, 1 500 000 bytes", sequenceHeader(352, 288, 1, 3, 3750), "", 1500000, "MPEG",
       187500, 8, 200, 25},
      {"29.97 fps: frames 2997 x duration / 100", sequenceHeader(352, 240, 1, 4, 3750), "MPEG1", 1500000,
       "MPEG1", 187500, 8, 239, 29},
      {"variable bit rate", sequenceHeader(352, 240, 1, 4, 0x3FFFF), "mpg", 1500000, "MPEG", KMX_V_NONE32,
       KMX_V_NONE32, KMX_V_NONE32, 29},
      {"bit rate 0: no duration, no division", sequenceHeader(352, 240, 1, 3, 0), "MPEG2", 1500000, "MPEG2",
       0, KMX_V_NONE32, KMX_V_NONE32, 25},
      {"behind extra zero bytes", cat({Bytes{0, 0}, sequenceHeader(720, 576, 2, 3, 3750)}), "MPEG", 0, "MPEG",
       187500, 0, 0, 25},
  };
  // Bit rate 3750 is in units of 400 bits a second: 1500000 bits, 187500 bytes a second; 1500000
  // bytes then play 8 seconds, 200 frames at 25. At 29.97, 2997 x 8 / 100 = 239.76 gives 239
  // frames. A rate of 0x3FFFF leaves all three unknown for a later count; with 2 leading zeros and
  // no dataLen the content is 14 bytes and plays 0 seconds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Parse p = parse(c.stream, c.word, c.dataLen);
    ASSERT_EQ(p.rc, 0) << p.msg;
    EXPECT_STREQ(p.a.cFormat, c.format);
    EXPECT_STREQ(p.a.cCompressType, c.format);
    EXPECT_EQ(p.a.ulMaxBytesPerSec, c.maxBytes);
    EXPECT_EQ(p.a.ulDuration, c.duration);
    EXPECT_EQ(p.a.ulNumFrames, c.frames);
    EXPECT_EQ(p.a.vtAttrs.usFrameRate, c.frameRate);
    EXPECT_EQ(p.a.usNumVideoTracks, 1);
    EXPECT_EQ(p.a.usNumAudioTracks, 0);
  }
  // The aspect code is recorded as written, and a stream with no audio leaves the sampling rate 0.
  const Parse p = parse(sequenceHeader(352, 240, 3, 4, 3750), "");
  EXPECT_EQ(p.a.vtAttrs.ulWidth, 352u);
  EXPECT_EQ(p.a.vtAttrs.ulHeight, 240u);
  EXPECT_EQ(p.a.vtAttrs.usAspectRatio, 3);
  EXPECT_EQ(p.a.atAttrs.ulSamplingRate, 0u);
}

// A sequence header no encoder writes is refused, alone or inside a system stream.
TEST(VideoMpeg1, ImpossibleSequenceHeadersAreRefused) {
  struct Case {
    const char* what;
    Bytes sequence;
  } cases[] = {
      {"picture-rate code 0", sequenceHeader(352, 288, 1, 0, 3750)},
      {"size 0 x 0", sequenceHeader(0, 0, 1, 3, 3750)},
      {"width 0", sequenceHeader(0, 288, 1, 3, 3750)},
      {"height 0", sequenceHeader(352, 0, 1, 3, 3750)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each header is tried alone and as the payload of the only video packet of a system stream;
    // both are refused the same way.
    for (const Bytes& stream :
         {c.sequence, cat({packHeader(), systemHeader(3632, 0, 1, {0xE0}), packet(0xE0, c.sequence)})}) {
      const Parse p = parse(stream, "MPEG", 1500000);
      EXPECT_EQ(p.rc, KMX_V_RC_SEQUENCE);
      EXPECT_STREQ(p.sqlstate, "38V03");
    }
  }
  // The smallest picture and the last rate code are kept.
  const Parse p = parse(sequenceHeader(16, 16, 1, 8, 3750), "MPEG", 1500000);
  ASSERT_EQ(p.rc, 0) << p.msg;
  // Rate code 8 records 60 frames a second.
  EXPECT_EQ(p.a.vtAttrs.usFrameRate, 60);
}

TEST(VideoMpeg1, SystemStreams) {
  const Bytes video = packet(0xE0, sequenceHeader(352, 288, 1, 3, 3750));
  // A layer II frame header, 44100 Hz, single channel, which the cases expect as 1 channel, align
  // 2 and 16 bits.
  const Bytes audio = packet(0xC0, audioFrame(0, true));
  // Id 0xB9 in a system header stands for all video streams: with a video bound of 20 the count
  // stops at the 16 ids 0xE0 to 0xEF. Rate code 0x0C sets both sampling bits, a frequency MPEG
  // audio reserves.
  struct Case {
    const char* what;
    Bytes stream;
    int32_t rc;
    uint16_t videoTracks, audioTracks;
  } cases[] = {
      {"one video, one audio",
       cat({packHeader(), systemHeader(3000, 1, 1, {0xE0, 0xC0}), video, audio, packHeader(),
            systemHeader(3632, 1, 1, {0xE0, 0xC0})}),
       0, 1, 1},
      {"wildcard with video bound 20 collects 16 ids",
       cat({packHeader(), systemHeader(3632, 1, 20, {0xB9, 0xC0}), video, audio}), 0, 16, 1},
      {"video only", cat({packHeader(), systemHeader(3632, 0, 1, {0xE0}), video}), 0, 1, 0},
      {"audio only listed", cat({packHeader(), systemHeader(3632, 1, 0, {0xC0}), audio}), 0, 0, 1},
      {"no stream listed", cat({packHeader(), systemHeader(3632, 0, 0, {}), video}), KMX_V_RC_MPEG, 0, 0},
      {"no system header", cat({packHeader(), video, audio}), KMX_V_RC_MPEG, 0, 0},
      {"more ids than bounds", cat({packHeader(), systemHeader(3632, 0, 1, {0xE0, 0xC0}), video, audio}),
       KMX_V_RC_MPEG, 0, 0},
      {"listed video packet missing",
       cat({packHeader(), systemHeader(3632, 1, 1, {0xE1, 0xC0}), video, audio}), KMX_V_RC_MPEG, 0, 0},
      {"sampling frequency code 0x0C",
       cat({packHeader(), systemHeader(3632, 1, 1, {0xE0, 0xC0}), video, packet(0xC0, audioFrame(0x0C))}),
       KMX_V_RC_AUDIO, 0, 0},
      {"sequence header without marker bit",
       cat({packHeader(), systemHeader(3632, 1, 1, {0xE0, 0xC0}),
            packet(0xE0, sequenceHeader(352, 288, 1, 3, 3750, false)), audio}),
       KMX_V_RC_SEQUENCE, 0, 0},
      {"audio sync word first", cat({Bytes{0, 0}, audioFrame()}), KMX_V_RC_MPEG, 0, 0},
      {"only zero bytes", Bytes(4096, 0), KMX_V_RC_MPEG, 0, 0},
      {"one zero byte before the code", cat({Bytes{0, 1, 0xB3}, Bytes(20, 0x20)}), KMX_V_RC_MPEG, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 342016 bytes of content, but the rate bound sets no duration here, so the length is not used
    // to time these streams.
    const Parse p = parse(c.stream, "MPEG", 342016);
    ASSERT_EQ(p.rc, c.rc) << p.msg;
    // Each refusal, audio and sequence header included, answers 38V03 with the MPEG-1 message.
    if (c.rc != 0) {
      EXPECT_STREQ(p.sqlstate, "38V03");
      EXPECT_STREQ(p.msg, "MPEG1 header invalid.");
      continue;
    }
    EXPECT_EQ(p.a.usNumVideoTracks, c.videoTracks);
    EXPECT_EQ(p.a.usNumAudioTracks, c.audioTracks);
    // MAXBYTESPERSEC is the rate bound of the last system header (3632 x 50 bytes a second;
    // the first of two states 3000). It gives no playing time: the pictures are to be counted
    // (a stream without video has none).
    EXPECT_EQ(p.a.ulMaxBytesPerSec, 181600u);
    // The stated rate bound is not used to time the stream, so DURATION stays unknown.
    EXPECT_EQ(p.a.ulDuration, KMX_V_NONE32);
    if (c.videoTracks > 0) {
      EXPECT_EQ(p.a.vtAttrs.ulWidth, 352u);
      EXPECT_EQ(p.a.vtAttrs.usFrameRate, 25);
      EXPECT_EQ(p.a.ulNumFrames, KMX_V_NONE32);
    } else {
      EXPECT_EQ(p.a.vtAttrs.ulWidth, 0u);
      EXPECT_EQ(p.a.ulNumFrames, 0u);
    }
    if (c.audioTracks > 0) {
      EXPECT_EQ(p.a.atAttrs.ulSamplingRate, 44100u);
      EXPECT_EQ(p.a.atAttrs.usNumChannels, 1);
      EXPECT_EQ(p.a.atAttrs.usAlignValue, 2);
      EXPECT_EQ(p.a.atAttrs.usBitsPerSample, 16);
    } else {
      EXPECT_EQ(p.a.atAttrs.ulSamplingRate, 0u);
    }
  }
}

TEST(VideoMpeg1, SearchFindsTheNextOccurrenceAndPacketHeadersStayInside) {
  // The code 00 00 01 BB at offset 0, a byte 09, then the same code at offset 5.
  Bytes b = cat({Bytes{0, 0, 1, 0xBB, 9}, Bytes{0, 0, 1, 0xBB}});
  auto* inst = static_cast<VHdrInstance*>(std::calloc(1, sizeof(VHdrInstance)));
  auto* buf = static_cast<unsigned char*>(std::malloc(b.size()));
  std::memcpy(buf, b.data(), b.size());
  vGetVideoBlobHeader(static_cast<uint32_t>(b.size()), buf, inst);
  // The search starts from bitBuffer, which is set to the start of the header first.
  inst->bitBuffer = inst->pHeader;
  // The first search finds the code where bitBuffer already points and leaves it there; the second
  // moves on to offset 5; the third finds none and returns -1.
  ASSERT_EQ(vSearchFor(inst, 0x1BB), 0);
  EXPECT_EQ(inst->bitBuffer, inst->pHeader);
  ASSERT_EQ(vSearchFor(inst, 0x1BB), 0);
  EXPECT_EQ(inst->bitBuffer, inst->pHeader + 5);
  EXPECT_EQ(vSearchFor(inst, 0x1BB), -1);
  vCleanUp(inst);

  // Packet headers: stuffing, buffer size, time stamps; cut ones give 0.
  struct Case {
    Bytes bytes;
    uint32_t len;
    uint32_t pts;
  } cases[] = {
      {{0, 0, 1, 0xE0, 0, 10, 0xFF, 0xFF, 0x0F, 1, 2, 3, 4, 5, 6, 7}, 7, 0},
      {{0, 0, 1, 0xE0, 0, 12, 0x40, 0x10, 0x21, 0, 3, 0, 5, 1, 2, 3, 4, 5}, 5, (1u << 15) | 2},
      {{0, 0, 1, 0xE0, 0, 12, 0x31, 0, 1, 0, 1, 0x11, 0, 1, 0, 1, 9, 9}, 2, 0},
      {{0, 0, 1, 0xE0, 0, 12, 0x80}, 0, 0},
      {{0, 0, 1, 0xE0, 0, 12, 0x31, 0, 1}, 0, 0},
      {{0, 0, 1, 0xE0, 0, 1, 0xFF, 0xFF, 0x0F}, 0, 0},
      {{0, 0, 1, 0xE0, 0, 12}, 0, 0},
  };
  // Lengths returned are the payload left behind the header: 10 bytes less 2 stuffing bytes and
  // the 0x0F byte leave 7. In the second case 0x40 0x10 is a buffer size and 0x21 00 03 00 05 a
  // time stamp whose bits give (1 << 15) | 2 = 32770. A header cut by the buffer end, or longer
  // than its packet's length, gives 0.
  for (const Case& c : cases) {
    Bytes copy = c.bytes;
    unsigned char* p = copy.data();
    uint32_t pts = 99;
    // pts starts at 99 and is only checked when a header was read.
    EXPECT_EQ(vSkipPacketHeader(&p, &pts, copy.data() + copy.size()), c.len);
    if (c.len) {
      EXPECT_EQ(pts, c.pts);
    }
  }
}

// ---- AVI and QuickTime --------------------------------------------------------------------

const AviStream kVideo30{"vids", "FMP4", 1, 30, 300};
// Audio at 22050 samples a second, 2 channels, 4-byte blocks, 16 bits.
const AviStream kAudio{"auds", "\0\0\0\0", 1, 22050, 44100, 2, 22050, 4, 16};

TEST(VideoAvi, StreamsAndTheirFields) {
  AviStream junkAudio = kAudio;
  junkAudio.junkBefore = true;
  // 290 frames at 2997/100 a second play 9.68 seconds, expected as 10; 5 units at 1/2 a second
  // play 10 seconds while the whole frame rate is 0. Scale 0 gives 0 for both, rate 0 leaves the
  // duration unknown, and a rate of 196608 does not fit the 16-bit frame rate, which becomes 0.
  struct Case {
    const char* what;
    std::vector<AviStream> streams;
    uint16_t frameRate;
    uint32_t duration;
    const char* compression;
    uint16_t audioTracks;
  } cases[] = {
      {"rate 30, scale 1, length 300", {kVideo30}, 30, 10, "FMP4", 0},
      {"rate 2997, scale 100", {{"vids", "MJPG", 100, 2997, 290}}, 29, 10, "MJPG", 0},
      {"half a frame a second", {{"vids", "MJPG", 2, 1, 5}}, 0, 10, "MJPG", 0},
      {"scale 0", {{"vids", "MJPG", 0, 25, 100}}, 0, 0, "MJPG", 0},
      {"rate 0", {{"vids", "MJPG", 1, 0, 100}}, 0, KMX_V_NONE32, "MJPG", 0},
      {"rate beyond 16 bits", {{"vids", "MJPG", 1, 65536 * 3, 100}}, 0, 0, "MJPG", 0},
      {"video and audio with JUNK between", {kVideo30, junkAudio}, 30, 10, "FMP4", 1},
      {"audio first", {kAudio, kVideo30}, 30, 10, "FMP4", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // NUMFRAMES and MAXBYTESPERSEC come from the avih (60 and 123456) whatever the streams state;
    // AVI leaves the aspect ratio unknown.
    const Parse p = parse(avi(c.streams), "");
    ASSERT_EQ(p.rc, 0) << p.msg;
    EXPECT_STREQ(p.a.cFormat, "AVI");
    EXPECT_STREQ(p.a.cCompressType, c.compression);
    EXPECT_EQ(p.a.vtAttrs.usFrameRate, c.frameRate);
    EXPECT_EQ(p.a.ulDuration, c.duration);
    EXPECT_EQ(p.a.ulNumFrames, 60u);
    EXPECT_EQ(p.a.ulMaxBytesPerSec, 123456u);
    EXPECT_EQ(p.a.vtAttrs.ulWidth, 320u);
    EXPECT_EQ(p.a.vtAttrs.ulHeight, 240u);
    EXPECT_EQ(p.a.vtAttrs.usAspectRatio, KMX_V_NONE16);
    EXPECT_EQ(p.a.usNumVideoTracks, 1);
    EXPECT_EQ(p.a.usNumAudioTracks, c.audioTracks);
    EXPECT_EQ(p.a.atAttrs.ulSamplingRate, c.audioTracks ? 22050u : 0u);
    EXPECT_EQ(p.a.atAttrs.usNumChannels, c.audioTracks ? 2 : 0);
    EXPECT_EQ(p.a.atAttrs.usAlignValue, c.audioTracks ? 4 : 0);
    EXPECT_EQ(p.a.atAttrs.usBitsPerSample, c.audioTracks ? 16 : 0);
  }
}

TEST(VideoAvi, QuickTimeWrapping) {
  // An 8-byte "mdat" atom with the RIFF AVI directly behind it.
  Bytes qt{0, 0, 0, 8};
  putText(qt, "mdat");
  const Bytes inner = avi({kVideo30, kAudio});
  // The AVI inside is parsed as usual, only the format reads QT.
  const Parse ok = parse(cat({qt, inner}), "");
  ASSERT_EQ(ok.rc, 0) << ok.msg;
  EXPECT_STREQ(ok.a.cFormat, "QT");
  EXPECT_STREQ(ok.a.cCompressType, "FMP4");
  EXPECT_EQ(ok.a.atAttrs.ulSamplingRate, 22050u);
  const Parse byWord = parse(cat({qt, inner}), "qt");
  EXPECT_EQ(byWord.rc, 0);
  // "mdat" without a RIFF stream behind it.
  Bytes bad = cat({qt, Bytes(64, 0)});
  const Parse p = parse(bad, "");
  // The QuickTime failure answers 38V06 with the AVI message.
  EXPECT_EQ(p.rc, KMX_V_RC_QT);
  EXPECT_STREQ(p.sqlstate, "38V06");
  EXPECT_STREQ(p.msg, "AVI header invalid.");
  // A QuickTime word on a plain AVI: no "mdat" at 4.
  EXPECT_EQ(parse(inner, "QT").rc, KMX_V_RC_QT);
}

TEST(VideoAvi, DamagedHeadersFailWithTheirCode) {
  const Bytes good = avi({kVideo30, kAudio});
  // Offset 24 holds the "avih" tag, which is overwritten here.
  Bytes otherFirst = good;  // another chunk in front of "avih"
  std::memcpy(otherFirst.data() + 24, "strh", 4);
  Bytes hugeList = good;  // the first stream list's size carries the walk out
  // Offset 92 is the first strl list's size: the avih body ends at 88, then the 4-byte "LIST" tag.
  setLe32(hugeList, 32 + 56 + 4, 0xFFFFFFF8u);
  Bytes hugeAvih = good;
  // Offset 28 is the avih size.
  setLe32(hugeAvih, 28, 0xFFFFFFF8u);
  Bytes hugeStrh = good;  // strf behind a stream header that is too large
  setLe32(hugeStrh, 32 + 56 + 16 + 4 + 8 + 56 + 8 + 12 + 16, 0xFFFFFFF0u);
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"avih not at 24", otherFirst},
      {"list size 0xFFFFFFF8", hugeList},
      {"avih size 0xFFFFFFF8", hugeAvih},
      {"streams 0xFFFFFFFF", avi({kVideo30, kAudio}, 1, 1, 1, 1, 0xFFFFFFFFu)},
      {"no stream", avi({kVideo30}, 123456, 60, 320, 240, 0)},
      {"picture 0x7FFFFFFF x 0x7FFFFFFF", avi({kVideo30}, 123456, 60, 0x7FFFFFFFu, 0x7FFFFFFFu)},
      {"picture 65536 wide", avi({kVideo30}, 123456, 60, 65536, 240)},
      {"video of no picture", avi({kVideo30, kAudio}, 123456, 60, 0, 0)},
      {"cut inside the main header", Bytes(good.begin(), good.begin() + 60)},
      {"no RIFF", Bytes(good.begin() + 1, good.end())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every damage answers KMX_V_RC_AVI with 38V05.
    const Parse p = parse(c.bytes, "AVI");
    EXPECT_EQ(p.rc, KMX_V_RC_AVI);
    EXPECT_STREQ(p.sqlstate, "38V05");
  }
  // Sound alone has no picture; the largest side accepted is 65535.
  EXPECT_EQ(parse(avi({kAudio}, 123456, 60, 0, 0), "AVI").rc, 0);
  // A side of 65535 is accepted while 65536 above is refused.
  EXPECT_EQ(parse(avi({kVideo30}, 123456, 60, 65535, 16), "AVI").rc, 0);
  // A strh whose size sends the audio format out of the header.
  Bytes audioOnly = avi({kAudio});
  // Offset 104 is the first strh's size: 88 plus LIST, its size, "strl" and "strh".
  setLe32(audioOnly, 32 + 56 + 16, 0xFFFFFFF0u);
  EXPECT_EQ(parse(audioOnly, "AVI").rc, KMX_V_RC_AVI);
}

TEST(VideoParsers, EveryCutOfAStreamEndsCleanly) {
  Bytes qt{0, 0, 0, 8};
  putText(qt, "mdat");
  const Bytes streams[] = {
      avi({kVideo30, kAudio}),
      cat({qt, avi({kVideo30, kAudio})}),
      cat({packHeader(), systemHeader(3632, 1, 1, {0xE0, 0xC0}),
           packet(0xE0, sequenceHeader(352, 288, 1, 3, 3750)), packet(0xC0, audioFrame())}),
      sequenceHeader(352, 240, 1, 4, 3750),
  };
  for (const Bytes& s : streams) {
    // Every prefix of up to 1024 bytes, each parsed as the whole content, so any read past the cut
    // would fall outside the buffer parse allocates.
    for (size_t n = 0; n <= std::min<size_t>(s.size(), 1024); ++n) {
      const Bytes cut(s.begin(), s.begin() + n);
      for (const char* word : {"", "MPEG", "AVI", "QT"}) {
        const Parse p = parse(cut, word);
        // Failures are negative codes, so a cut may fail or succeed but may not answer a positive
        // value; the full stream is not checked here.
        if (n < s.size()) {
          EXPECT_LE(p.rc, 0);
        }
      }
    }
  }
  // A system header in the last 8 bytes of the buffer is not read beyond the end.
  Bytes tail =
      cat({packHeader(), Bytes(KMX_V_HEADER_MAX - 12 - 8, 0x55), Bytes{0, 0, 1, 0xBB, 0, 6, 0x80, 0x10}});
  // 12 pack bytes, the filler and 8 bytes of a system header whose length field of 6 asks for 4
  // bytes more than the buffer holds.
  ASSERT_EQ(tail.size(), static_cast<size_t>(KMX_V_HEADER_MAX));
  EXPECT_EQ(parse(tail, "MPEG").rc, KMX_V_RC_MPEG);
}

// ---- header preparation -------------------------------------------------------------------

std::string builtThumbnail() {
  // A missing file yields an empty string, which the caller asserts against.
  std::ifstream in(KMX_TEST_THUMBNAIL, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(VideoPrepare, LocatorHeaderAndTheDefaultThumbnail) {
  // 200 000 bytes: only 65536 are copied, the duration comes from the whole length.
  Bytes clip = sequenceHeader(352, 288, 1, 3, 250);  // 12500 bytes a second
  // 250 x 400 bits is 12500 bytes a second, and the content is padded to 200000 bytes.
  clip.resize(200000, 0x11);
  gLocatorBytes.assign(clip.begin(), clip.end());
  Pad p;
  char state[6] = "00000";
  char msg[71] = "";
  // The locator the stub answers with gLocatorBytes; locator 3 below is refused.
  const sqludf_locator loc = 7;
  ASSERT_EQ(udfPrepareVideo(1, nullptr, &loc, "", nullptr, nullptr, nullptr, 0, state, msg, &p.sp), 0) << msg;
  EXPECT_EQ(p.pad.pinstance->ulHeaderSize, 65536u);
  EXPECT_EQ(p.pad.pinstance->ulDataLen, 200000u);
  // 200000 / 12500 = 16 seconds, from the whole length though only the header was copied.
  EXPECT_EQ(p.pad.pvattrs->ulDuration, 16u);
  EXPECT_STREQ(p.pad.pvattrs->cFormat, "MPEG");
  const std::string thn = builtThumbnail();
  ASSERT_FALSE(thn.empty());
  EXPECT_EQ(p.pad.thumbnailLen, static_cast<int32_t>(thn.size()));
  EXPECT_EQ(std::string(p.pad.pThumbnail->data, p.pad.pThumbnail->len), thn);
  // The copied header begins with the sequence header start code.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.pad.pinstance->pHeader), 4),
            std::string("\0\0\1\xB3", 4));

  // A variable bit rate: the pictures of the whole value are counted, far past its first 65536
  // bytes (50 at 25 a second: 2 seconds).
  Bytes vbr = sequenceHeader(352, 288, 1, 3, 0x3FFFF);
  // 50 pictures of 4008 bytes each reach about 200000 bytes, far past the copied header.
  for (int i = 0; i < 50; ++i) {
    put(vbr, {0, 0, 1, 0, 0, 0x0F, 0xFF, 0xF8});
    vbr.resize(vbr.size() + 4000, 0x11);
  }
  gLocatorBytes.assign(vbr.begin(), vbr.end());
  ASSERT_EQ(udfPrepareVideo(1, nullptr, &loc, "", nullptr, nullptr, nullptr, 0, state, msg, &p.sp), 0) << msg;
  // 50 pictures at 25 a second play 2 seconds; the elementary stream states no rate, so
  // MAXBYTESPERSEC stays unknown.
  EXPECT_EQ(p.pad.pvattrs->ulNumFrames, 50u);
  EXPECT_EQ(p.pad.pvattrs->ulDuration, 2u);
  EXPECT_EQ(p.pad.pvattrs->ulMaxBytesPerSec, KMX_V_NONE32);

  // A second row replaces the first row's header; 11 bytes are not identified.
  gLocatorBytes = "hello world";
  // The same pad serves the new row.
  EXPECT_EQ(udfPrepareVideo(1, nullptr, &loc, "", nullptr, nullptr, nullptr, 0, state, msg, &p.sp),
            KMX_V_RC_FORMAT);
  EXPECT_STREQ(state, "38600");
  // A locator the run-time refuses.
  const sqludf_locator bad = 3;
  EXPECT_EQ(udfPrepareVideo(1, nullptr, &bad, "", nullptr, nullptr, nullptr, 0, state, msg, &p.sp), -1);
  EXPECT_STREQ(state, "38701");
}

TEST(VideoPrepare, ImportFiles) {
  char dir[] = "/tmp/vudfXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  // Import names are looked up in the directory RQLVIDEOPATH names.
  const std::string d = dir;
  ::setenv("RQLVIDEOPATH", d.c_str(), 1);
  const Bytes clip = avi({kVideo30, kAudio});
  std::ofstream(d + "/clip.avi", std::ios::binary)
      .write(reinterpret_cast<const char*>(clip.data()), clip.size());
  // A directory and, below, a FIFO with a video name: neither is a regular file.
  ASSERT_EQ(::mkdir((d + "/d.avi").c_str(), 0700), 0);
  // A symbolic link to the regular clip, which is refused below with the same open code.
  ASSERT_EQ(::symlink((d + "/clip.avi").c_str(), (d + "/link.avi").c_str()), 0);
  // A LONG VARCHAR holding the name's bytes with no terminator counted in its length.
  auto name = [](const char* s) {
    sqludf_lvarchar v{};
    v.length = static_cast<uint16_t>(std::strlen(s));
    std::memcpy(v.data, s, v.length);
    return v;
  };
  Pad p;
  char state[6] = "00000";
  char msg[71] = "";
  sqludf_lvarchar n = name("clip.avi");
  ASSERT_EQ(udfPrepareVideo(0, &n, nullptr, "", nullptr, nullptr, nullptr, 0, state, msg, &p.sp), 0) << msg;
  EXPECT_STREQ(p.pad.pvattrs->cFormat, "AVI");
  EXPECT_EQ(p.pad.pinstance->ulDataLen, clip.size());
  // No regular file: the import road's "Can't open import file.", as images answer.
  ASSERT_EQ(::mkfifo((d + "/fifo.avi").c_str(), 0600), 0);
  for (const char* notRegular : {"d.avi", "fifo.avi"}) {
    SCOPED_TRACE(notRegular);
    n = name(notRegular);
    EXPECT_EQ(udfPrepareVideo(0, &n, nullptr, "", nullptr, nullptr, nullptr, 0, state, msg, &p.sp),
              KMX_V_RC_OPEN);
    EXPECT_STREQ(state, "38690");
    EXPECT_STREQ(msg, "Can't open import file.");
  }
  n = name("link.avi");
  EXPECT_EQ(udfPrepareVideo(0, &n, nullptr, "", nullptr, nullptr, nullptr, 0, state, msg, &p.sp),
            KMX_V_RC_OPEN);
  n = name("missing.avi");
  // A missing file fails with 38686, not the open code the other refusals give.
  EXPECT_NE(udfPrepareVideo(0, &n, nullptr, "", nullptr, nullptr, nullptr, 0, state, msg, &p.sp), 0);
  EXPECT_STREQ(state, "38686");
  ::unsetenv("RQLVIDEOPATH");
  // Removes the scratch directory and all it holds.
  std::system(("rm -rf " + d).c_str());
}

// A file name that fills the host's whole LONG VARCHAR area (2 + 32700 bytes): read within its
// length, never terminated in place (the sanitizer build sees any byte past the area).
TEST(VideoPrepare, AFullLengthNameStaysInsideItsArgument) {
  ::setenv("RQLVIDEOPATH", "/nonexistent", 1);
  auto* area = static_cast<sqludf_lvarchar*>(std::malloc(2 + SQLUDF_LONG_VARCHAR_MAX));
  // The name fills the whole area and has no terminator; the area ends right behind its last byte.
  area->length = SQLUDF_LONG_VARCHAR_MAX;
  std::memset(area->data, 'a', SQLUDF_LONG_VARCHAR_MAX);
  Pad p;
  char state[6] = "00000";
  char msg[71] = "";
  EXPECT_NE(udfPrepareVideo(0, area, nullptr, "", nullptr, nullptr, nullptr, 0, state, msg, &p.sp), 0);
  EXPECT_STREQ(state, "38686");
  // Every byte is still 'a' afterwards: the call wrote nothing into the name.
  for (int i = 0; i < SQLUDF_LONG_VARCHAR_MAX; ++i) ASSERT_EQ(area->data[i], 'a');
  std::free(area);
  ::unsetenv("RQLVIDEOPATH");
}

}  // namespace
