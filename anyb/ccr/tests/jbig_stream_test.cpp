// jbig_stream_test.cpp: the JBIG stream itself and what the coders do with bad input: the
// header and ATMOVE segment written, stuffing and the end marker, headers and markers the
// decoder refuses (with their messages), truncated and random data, a line count that
// disagrees with einrow, the end code after the last line, and callbacks that refuse in
// the middle of the arithmetic code.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ccr_families.h"
#include "jbig_harness.h"

namespace {

using jbigtest::Bitmap;

bool isError(uint16_t rc) {
  return (rc >= 0x8000 && rc != CCR_END && rc != 0xBF00u) || rc == CCR_RE_TOO_SMALL;
}

Bitmap page() {
  Bitmap b = jbigtest::fixture("halftone");
  if (b.w == 0) b = jbigtest::thinLines();
  return b;
}

TEST(JbigHeader, PlainTemplatesWriteTwentyBytes) {
  const Bitmap img = jbigtest::thinLines();
  for (uint16_t alg : {uint16_t{0xFFFE}, uint16_t{0xFFFD}}) {
    const jbigtest::Coded c = jbigtest::encodePage(img, alg);
    ASSERT_EQ(c.rc, CCR_END);
    const std::vector<uint8_t> want = {
        0, 0,  1, 0, 0, 0,  0, 203, 0, 0,
        0, 61, 0, 0, 0, 61, 0, 0,   0, static_cast<uint8_t>(alg == 0xFFFE ? 0x40 : 0)};
    EXPECT_EQ(std::vector<uint8_t>(c.data.begin(), c.data.begin() + 20), want);
    EXPECT_FALSE(c.data[20] == 0xFF && c.data[21] == 0x06) << "no ATMOVE for the default place";
  }
}

TEST(JbigHeader, AdaptivePelCodesWriteAtmove) {
  const Bitmap img = jbigtest::thinLines();
  struct Case {
    uint16_t alg;
    uint8_t tx;
  };
  for (const Case& k :
       {Case{0xFFFC, 5}, Case{0xFFFB, 6}, Case{0xFFF9, 8}, Case{0xFFF8, 3}, Case{0xFFF3, 8}}) {
    const jbigtest::Coded c = jbigtest::encodePage(img, k.alg);
    ASSERT_EQ(c.rc, CCR_END);
    EXPECT_EQ(c.data[16], k.tx) << "MX";
    const std::vector<uint8_t> atmove = {0xFF, 0x06, 0, 0, 0, 0, k.tx, 0};
    EXPECT_EQ(std::vector<uint8_t>(c.data.begin() + 20, c.data.begin() + 28), atmove) << std::hex << k.alg;
  }
}

// With margins the coded lines are the coded width wide; the header says so, and the
// independent decoder gives the page with its margins.
TEST(JbigHeader, WidthIsTheCodedWidthWithMargins) {
  const Bitmap img = jbigtest::thinLines();
  const jbigtest::Coded c = jbigtest::encodePage(img, 0xFFFE, -1, 4096, false, 0, 5, 3);
  ASSERT_EQ(c.rc, CCR_END);
  EXPECT_EQ(c.data[6] << 8 | c.data[7], static_cast<int>(img.w + 8));
  Bitmap padded = jbigtest::blank(img.w + 8, img.h);
  for (unsigned y = 0; y < img.h; ++y)
    for (unsigned x = 0; x < img.w; ++x)
      if (img.pel(x, y)) padded.set(x + 5, y);
  EXPECT_TRUE(jbigtest::decodePage(c.data, padded.w, 0xFFFE).image.samePels(padded));
  if (jbigtest::haveTool("jbgtopbm")) {
    jbigtest::TempDir dir;
    jbigtest::writeFile(dir.file("m.jbg"), c.data);
    ASSERT_EQ(jbigtest::run("jbgtopbm '" + dir.file("m.jbg") + "' '" + dir.file("m.pbm") + "' 2>/dev/null"),
              0);
    EXPECT_TRUE(jbigtest::readPbm(dir.file("m.pbm")).samePels(padded));
  }
}

TEST(JbigStripe, EveryEscapeIsStuffedAndTheStripeEndsWithSdnorm) {
  for (const char* name : {"halftone", "noise", "dither"}) {
    const Bitmap img = jbigtest::fixture(name);
    if (img.w == 0) continue;
    const jbigtest::Coded c = jbigtest::encodePage(img, 0xFFFD);
    ASSERT_EQ(c.rc, CCR_END);
    const size_t end = c.data.size() - 2;
    EXPECT_EQ(c.data[end], 0xFF);
    EXPECT_EQ(c.data[end + 1], 0x02);
    for (size_t i = 20; i < end; ++i) {
      if (c.data[i] == 0xFF) {
        EXPECT_EQ(c.data[i + 1], 0x00) << name << " at " << i;
        ++i;
      }
    }
  }
}

// The arithmetic code ends without trailing zero bytes; a stream that keeps them (as older
// encoders wrote it) holds the same pels, for our decoder and for jbigkit's.
TEST(JbigStripe, TrailingZeroBytesBeforeTheMarkerReadTheSame) {
  for (const char* name : {"text", "halftone", "noise", "lines"}) {
    const Bitmap img = jbigtest::fixture(name);
    if (img.w == 0) continue;
    for (uint16_t alg : {uint16_t{0xFFFE}, uint16_t{0xFFFD}}) {
      const jbigtest::Coded c = jbigtest::encodePage(img, alg);
      ASSERT_EQ(c.rc, CCR_END);
      ASSERT_GE(c.data.size(), 24u);
      const size_t end = c.data.size() - 2;
      for (size_t zeros : {1u, 2u}) {
        std::vector<uint8_t> longer(c.data.begin(), c.data.begin() + static_cast<std::ptrdiff_t>(end));
        longer.insert(longer.end(), zeros, 0x00);
        longer.insert(longer.end(), {0xFF, 0x02});
        const jbigtest::Decoded d = jbigtest::decodePage(longer, img.w, alg);
        EXPECT_EQ(d.rc, CCR_END) << name << " +" << zeros;
        EXPECT_TRUE(d.image.samePels(img)) << name << " +" << zeros;
        if (!jbigtest::haveTool("jbgtopbm")) continue;
        jbigtest::TempDir dir;
        jbigtest::writeFile(dir.file("z.jbg"), longer);
        ASSERT_EQ(
            jbigtest::run("jbgtopbm '" + dir.file("z.jbg") + "' '" + dir.file("z.pbm") + "' 2>/dev/null"), 0);
        EXPECT_TRUE(jbigtest::readPbm(dir.file("z.pbm")).samePels(img)) << name << " +" << zeros;
      }
    }
  }
}

// Header faults: each is refused with its message and CCR_JBIG_BADSTREAM.
struct HeaderFault {
  const char* name;
  uint16_t alg;  // the stream to start from
  size_t offset;
  uint8_t value;
  const char* message;
};

class JbigRefusedHeader : public ::testing::TestWithParam<HeaderFault> {};

TEST_P(JbigRefusedHeader, IsRefusedWithItsMessage) {
  const HeaderFault& f = GetParam();
  const Bitmap img = jbigtest::thinLines();
  jbigtest::Coded c = jbigtest::encodePage(img, f.alg);
  ASSERT_EQ(c.rc, CCR_END);
  c.data[f.offset] = f.value;
  ::testing::internal::CaptureStderr();
  const jbigtest::Decoded d = jbigtest::decodePage(c.data, img.w, f.alg);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(d.rc, CCR_JBIG_BADSTREAM);
  EXPECT_EQ(d.lines, 0u);
  EXPECT_EQ(err, f.message);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, JbigRefusedHeader,
    ::testing::Values(
        HeaderFault{"dl", 0xFFFE, 0, 1, "Unexpected JBIG \"d_l\" value\n"},
        HeaderFault{"d", 0xFFFE, 1, 1, "Unexpected JBIG \"d\" value\n"},
        HeaderFault{"p", 0xFFFE, 2, 2, "Unexpected JBIG \"p\" value\n"},
        HeaderFault{"width", 0xFFFE, 7, 202, "Unexpected JBIG image width\n"},
        HeaderFault{"stripes", 0xFFFE, 15, 60, "Can't handle more than one stripe per image!\n"},
        HeaderFault{"mx", 0xFFFE, 16, 9, "Can't handle JBIG \"m_x\" value greater than 8\n"},
        HeaderFault{"my", 0xFFFE, 17, 1, "Can't handle JBIG \"m_y\" value greater than 0\n"},
        HeaderFault{"atline", 0xFFFB, 25, 1, "Can't handle ATMOVE except at start of stripe!\n"},
        HeaderFault{"atfar", 0xFFFB, 26, 9, "Can't handle ATMOVE with horizontal movement more than 8!\n"},
        HeaderFault{"atvert", 0xFFFB, 27, 1, "Can't handle ATMOVE with vertical movement!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JbigDecode, HeaderSetsTheAlgorithmCode) {
  const Bitmap img = jbigtest::thinLines();
  for (uint16_t alg : {uint16_t{0xFFFE}, uint16_t{0xFFFD}, uint16_t{0xFFFA}, uint16_t{0xFFF5}}) {
    const jbigtest::Decoded d = jbigtest::decodePage(jbigtest::encodePage(img, alg).data, img.w, 0xFFFE);
    EXPECT_EQ(d.alg, alg);
    EXPECT_TRUE(d.image.samePels(img));
  }
}

TEST(JbigDecode, AtmoveToAPlaceOutsideTheTemplateKeepsThePlainTemplate) {
  const Bitmap img = page();
  jbigtest::Coded c = jbigtest::encodePage(img, 0xFFFD);
  const std::vector<uint8_t> atmove = {0xFF, 0x06, 0, 0, 0, 0, 2, 0};
  c.data.insert(c.data.begin() + 20, atmove.begin(), atmove.end());
  const jbigtest::Decoded d = jbigtest::decodePage(c.data, img.w, 0xFFFD);
  EXPECT_EQ(d.rc, CCR_END);
  EXPECT_EQ(d.alg, 0xFFFD);
  EXPECT_TRUE(d.image.samePels(img));
}

TEST(JbigDecode, UnknownMarkerInsideTheDataIsRefused) {
  const Bitmap img = page();
  jbigtest::Coded c = jbigtest::encodePage(img, 0xFFFE);
  const size_t mid = 20 + (c.data.size() - 22) / 2;
  c.data.insert(c.data.begin() + static_cast<long>(mid), {0xFF, 0x04});
  ::testing::internal::CaptureStderr();
  const jbigtest::Decoded d = jbigtest::decodePage(c.data, img.w, 0xFFFE);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(d.rc, CCR_JBIG_BADSTREAM);
  EXPECT_LT(d.lines, img.h);
  EXPECT_EQ(err, "Unrecognized marker code in JBIG stream\n");
}

// A cut anywhere either fails with an error or, when only bytes the decoder never needed
// were cut, still gives the whole page: never a wrong page reported as complete.
TEST(JbigDecode, TruncatedDataFailsOrDecodesExactly) {
  const Bitmap img = page();
  const jbigtest::Coded c = jbigtest::encodePage(img, 0xFFFC);
  ASSERT_EQ(c.rc, CCR_END);
  const size_t step = std::max<size_t>(1, c.data.size() / 97);
  for (size_t len = 0; len < c.data.size(); len += (len + 8 > c.data.size() ? 1 : step)) {
    const std::vector<uint8_t> cut(c.data.begin(), c.data.begin() + static_cast<long>(len));
    const jbigtest::Decoded d = jbigtest::decodePage(cut, img.w, 0xFFFE);
    if (d.rc == CCR_END) {
      EXPECT_TRUE(d.image.samePels(img)) << "cut at " << len;
    } else {
      EXPECT_TRUE(isError(d.rc)) << "cut at " << len << " rc " << std::hex << d.rc;
      EXPECT_LT(d.lines, img.h) << "cut at " << len;
    }
  }
  // Missing the end marker and everything before it in the last bytes: data ran out.
  const std::vector<uint8_t> half(c.data.begin(), c.data.begin() + static_cast<long>(c.data.size() / 2));
  EXPECT_EQ(jbigtest::decodePage(half, img.w, 0xFFFE).rc, CCR_D_NODATA);
}

TEST(JbigDecode, RandomDataEndsWithoutHanging) {
  const Bitmap img = jbigtest::thinLines();
  const jbigtest::Coded c = jbigtest::encodePage(img, 0xFFFE);
  std::mt19937 rng(12345);
  ::testing::internal::CaptureStderr();  // refusal messages
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> data(c.data.begin(), c.data.begin() + 20);  // a header we accept
    const size_t n = rng() % 400;
    for (size_t i = 0; i < n; ++i) data.push_back(static_cast<uint8_t>(rng()));
    if (round % 2) data[19] = static_cast<uint8_t>(rng());  // options too
    jbigtest::DecodeOptions opt;
    opt.maxRows = img.h;
    const jbigtest::Decoded d = jbigtest::decodePage(data, img.w, 0xFFFE, opt);
    EXPECT_LE(d.lines, img.h);
    if (d.rc != CCR_END) {
      EXPECT_TRUE(isError(d.rc) || d.rc == CCR_D_OUTPUT) << std::hex << d.rc;
    }
  }
  for (int round = 0; round < 200; ++round) {  // arbitrary bytes, header included
    std::vector<uint8_t> data(rng() % 64);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const jbigtest::Decoded d = jbigtest::decodePage(data, img.w, 0xFFFE);
    EXPECT_TRUE(isError(d.rc)) << std::hex << d.rc;
  }
  ::testing::internal::GetCapturedStderr();
}

// Every line has been decoded: the block says end, so a caller that calls again while the
// code says "continue" cannot loop for ever.
TEST(JbigDecode, EmptyImageEndsWithTheEndCode) {
  const std::vector<uint8_t> data = {0, 0, 1, 0, 0, 0, 0, 8, 0,    0,    0,
                                     0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0xFF, 0x02};
  jbigtest::DecodeOptions opt;
  opt.startRc = CCR_D_CONTINUE;
  const jbigtest::Decoded d = jbigtest::decodePage(data, 8, 0xFFFE, opt);
  EXPECT_EQ(d.rc, CCR_END);
  EXPECT_EQ(d.lines, 0u);
}

TEST(JbigDecode, InputRefusedInsideTheCodeIsAnError) {
  const Bitmap img = page();
  const jbigtest::Coded c = jbigtest::encodePage(img, 0xFFFE);
  jbigtest::DecodeOptions opt;
  opt.chunk = 64;
  opt.refuseAfter = c.data.size() / 2;
  const jbigtest::Decoded d = jbigtest::decodePage(c.data, img.w, 0xFFFE, opt);
  EXPECT_EQ(d.rc, CCR_D_NODATA);
  EXPECT_LT(d.lines, img.h);
}

TEST(JbigDecode, WidthMustMatchTheCaller) {
  const Bitmap img = jbigtest::thinLines();
  const jbigtest::Coded c = jbigtest::encodePage(img, 0xFFFE);
  ::testing::internal::CaptureStderr();
  const jbigtest::Decoded d = jbigtest::decodePage(c.data, img.w + 8, 0xFFFE);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unexpected JBIG image width\n");
  EXPECT_EQ(d.rc, CCR_JBIG_BADSTREAM);
}

// A stream wider than the run-end buffers hold is refused before any line is decoded.
TEST(JbigDecode, WidthBeyondTheRunEndBuffersIsRefused) {
  const Bitmap img = jbigtest::thinLines();
  const jbigtest::Coded c = jbigtest::encodePage(img, 0xFFFE);
  dparms d;
  std::memset(&d, 0, sizeof d);
  std::vector<uint16_t> b1(img.w), b2(img.w), b3(img.w);  // 2*w bytes: short of 2*w + 16
  std::vector<uint8_t> data = c.data;
  d.dreset = CCR_RESET_GLUE;
  d.dialg = 0xFFFE;
  d.dibuffer = data.data();
  d.dinmax = static_cast<uint32_t>(data.size());
  d.dbuf1 = b1.data();
  d.dbuf2 = b2.data();
  d.dbuf3 = b3.data();
  d.dbuflen = static_cast<uint16_t>(2 * img.w);
  d.doncol = static_cast<uint16_t>(img.w);  // dincol unknown
  ::testing::internal::CaptureStderr();
  decline(&d);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unexpected JBIG image width\n");
  EXPECT_EQ(d.drc, CCR_RE_TOO_SMALL);
}

// A private deterministic-prediction table after the header belongs to differential layers
// only; it is passed over, not decoded as stripe data.
TEST(JbigDecode, PrivatePredictionTableIsSkipped) {
  const Bitmap img = page();
  jbigtest::Coded c = jbigtest::encodePage(img, 0xFFFE);
  c.data[19] |= 0x06;  // DPON, DPPRIV, not DPLAST: the table follows
  c.data.insert(c.data.begin() + 20, 1728, 0x5A);
  const jbigtest::Decoded d = jbigtest::decodePage(c.data, img.w, 0xFFFE);
  EXPECT_EQ(d.rc, CCR_END);
  EXPECT_TRUE(d.image.samePels(img));
}

// The header announces einrow lines; the coder keeps the data in step with it.
TEST(JbigEncode, MoreLinesThanAnnouncedCloseTheStripeAndFail) {
  const Bitmap img = jbigtest::thinLines();
  const jbigtest::Coded c = jbigtest::encodePage(img, 0xFFFE, static_cast<int>(img.h) - 10);
  EXPECT_EQ(c.rc, CCR_JBIG_ROWS);
  const jbigtest::Decoded d = jbigtest::decodePage(c.data, img.w, 0xFFFE);
  EXPECT_EQ(d.rc, CCR_END);
  ASSERT_EQ(d.lines, img.h - 10);
  Bitmap top = img;
  top.h = img.h - 10;
  top.bits.resize(static_cast<size_t>(top.bpl()) * top.h);
  EXPECT_TRUE(d.image.samePels(top));
}

TEST(JbigEncode, FewerLinesThanAnnouncedFail) {
  const Bitmap img = jbigtest::thinLines();
  EXPECT_EQ(jbigtest::encodePage(img, 0xFFFD, static_cast<int>(img.h) + 3).rc, CCR_JBIG_ROWS);
  EXPECT_EQ(jbigtest::encodePage(img, 0xFFFD, 0).rc, CCR_JBIG_ROWS);
}

TEST(JbigEncode, OutputRefusedInsideTheCodeIsAnError) {
  const Bitmap img = page();
  const jbigtest::Coded c = jbigtest::encodePage(img, 0xFFFE, -1, 64, true);
  EXPECT_EQ(c.rc, CCR_E_OUTFAIL);
}

// Run-end lines handed in by the caller are checked before they are walked.
struct LineSource {
  std::vector<uint16_t> line;
  int given = 0;
};

int giveRunEnds(eparms* e) {
  auto* s = static_cast<LineSource*>(e->euparms);
  if (s->given++ > 0) {
    e->eichange = 0x80;
    return 0;
  }
  std::copy(s->line.begin(), s->line.end(), e->ecursv);
  return 0;
}

int dropCoded(eparms* e) {
  e->eonvalid = 0;
  return 0;
}

TEST(JbigEncode, BadCallerRunEndLinesAreRefused) {
  const std::vector<std::vector<uint16_t>> bad = {
      {16, 0, 0, 0, 9, 4, 40, 40},                                           // descending run ends
      {40, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11, 11, 11, 11, 11},  // no terminator
  };
  for (const auto& line : bad) {
    eparms e;
    std::memset(&e, 0, sizeof e);
    std::vector<uint16_t> b1(20), b2(20), b3(20);
    std::vector<uint8_t> obuf(256);
    LineSource src{line, 0};
    e.ereset = CCR_RESET_GLUE;
    e.eoalg = 0xFFFE;
    e.eirunend = 2;
    e.eincol = e.eoncol = 12;
    e.einrow = 1;
    e.ebuf1 = b1.data();
    e.ebuf2 = b2.data();
    e.ebuf3 = b3.data();
    e.ebuflen = 40;
    e.eobuffer = obuf.data();
    e.eonmax = 256;
    e.ein_fct = giveRunEnds;
    e.eout_fct = dropCoded;
    e.euparms = &src;
    encline(&e);
    EXPECT_TRUE(isError(e.erc)) << std::hex << e.erc;
  }
}

}  // namespace
