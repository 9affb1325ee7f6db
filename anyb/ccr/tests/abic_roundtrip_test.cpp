// abic_roundtrip_test.cpp: the ABIC coder. There is no independent ABIC coder, so pages
// make the round trip through encline and decline on every generated fixture, including
// lines narrower than the context window; the table's starting state, the short code of
// a white page, the width warning and the end of the data are checked against their
// description, and the arithmetic coder itself is driven through its carries by symbol
// streams no page would give.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "arith_abic.h"
#include "ccr_families.h"
#include "jbig_harness.h"

namespace {

using jbigtest::Bitmap;

constexpr uint16_t kAbic = 0xFFFF;

Bitmap firstLines(const Bitmap& img, unsigned h) {
  Bitmap b = img;
  b.h = h;
  b.bits.resize(static_cast<size_t>(b.bpl()) * h);
  return b;
}

class AbicRoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(AbicRoundTrip, DecodesWhatWasEncoded) {
  const Bitmap img = jbigtest::fixture(GetParam());
  ASSERT_GT(img.w, 0u) << "fixture could not be made";
  ::testing::internal::CaptureStderr();  // the width warning
  const jbigtest::Coded c = jbigtest::encodePage(img, kAbic);
  ASSERT_EQ(c.rc, CCR_END);

  jbigtest::DecodeOptions exact;
  exact.maxRows = img.h;
  for (size_t chunk : {size_t{1000}, size_t{1}}) {
    exact.chunk = chunk;
    const jbigtest::Decoded d = jbigtest::decodePage(c.data, img.w, kAbic, exact);
    EXPECT_EQ(d.lines, img.h);
    EXPECT_TRUE(d.image.samePels(img)) << "chunk " << chunk;
  }

  // Asking for more lines than were coded: decoding ends when the data runs out.
  const jbigtest::Decoded more = jbigtest::decodePage(c.data, img.w, kAbic);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(more.rc, CCR_D_NODATA);
  ASSERT_GE(more.lines, img.h);
  EXPECT_TRUE(firstLines(more.image, img.h).samePels(img));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AbicRoundTrip, ::testing::ValuesIn(jbigtest::fixtureNames()),
                         [](const auto& info) { return info.param; });

TEST(Abic, EveryContextStartsInStateZeroWithMpsWhite) {
  uint16_t word[kmx::ccr::kAbicContexts];
  uint8_t index[kmx::ccr::kAbicContexts];
  const kmx::ccr::AbicContexts st{word, index};
  st.reset(kmx::ccr::kAbicContexts);
  for (unsigned i = 0; i < kmx::ccr::kAbicContexts; ++i) {
    EXPECT_EQ(word[i], 0x1582);
    EXPECT_EQ(index[i], 0);
  }
}

TEST(Abic, WhitePageCodesShort) {
  const Bitmap white = jbigtest::blank(1728, 200);
  const jbigtest::Coded c = jbigtest::encodePage(white, kAbic);
  ASSERT_EQ(c.rc, CCR_END);
  EXPECT_LE(c.data.size(), 24u);  // 345600 pels, each an MPS in context 0
  jbigtest::DecodeOptions opt;
  opt.maxRows = white.h;
  EXPECT_TRUE(jbigtest::decodePage(c.data, white.w, kAbic, opt).image.samePels(white));
}

TEST(Abic, WidthNotAMultipleOfEightWarnsOncePerInitialisation) {
  const std::string warning =
      "WARNING:\n"
      " Using ABIC on images with widths not a multiple of 8 pixels\n"
      " may cause compatibility problems with other ABIC products.\n";
  Bitmap img = jbigtest::blank(1727, 12);
  for (unsigned y = 0; y < img.h; ++y)
    for (unsigned x = y; x < img.w; x += 13) img.set(x, y);

  ::testing::internal::CaptureStderr();
  const jbigtest::Coded c = jbigtest::encodePage(img, kAbic);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), warning);
  ASSERT_EQ(c.rc, CCR_END);

  jbigtest::DecodeOptions opt;
  opt.maxRows = img.h;
  ::testing::internal::CaptureStderr();
  const jbigtest::Decoded d = jbigtest::decodePage(c.data, img.w, kAbic, opt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), warning);
  EXPECT_TRUE(d.image.samePels(img));

  ::testing::internal::CaptureStderr();
  jbigtest::encodePage(jbigtest::blank(1728, 2), kAbic);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Abic, DecoderNeedsTheWidth) {
  const std::vector<uint8_t> data = {0x12, 0x34};
  dparms d;
  std::memset(&d, 0, sizeof d);
  std::vector<uint16_t> b1(64), b2(64);
  d.dreset = CCR_RESET_GLUE;
  d.dialg = kAbic;
  d.dbuf1 = b1.data();
  d.dbuf2 = b2.data();
  d.dbuflen = 128;
  decline(&d);
  EXPECT_EQ(d.drc, CCR_ABIC_WIDTH);
}

TEST(Abic, RandomDataEndsWithoutHanging) {
  std::mt19937 rng(99);
  ::testing::internal::CaptureStderr();
  for (int round = 0; round < 100; ++round) {
    std::vector<uint8_t> data(rng() % 300);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const unsigned w = 1 + rng() % 300;
    jbigtest::DecodeOptions opt;
    opt.maxRows = 500;
    const jbigtest::Decoded d = jbigtest::decodePage(data, w, kAbic, opt);
    EXPECT_LE(d.lines, 500u);
    EXPECT_TRUE(d.rc == CCR_D_NODATA || d.rc == CCR_D_OUTPUT) << std::hex << d.rc;
  }
  ::testing::internal::GetCapturedStderr();
}

// ---- the arithmetic coder alone ----

struct VecSink {
  std::vector<uint8_t> out;
  void put(uint8_t b) { out.push_back(b); }
};

struct VecSource {
  const std::vector<uint8_t>& in;
  size_t pos = 0;
  bool next(uint8_t& b) {
    if (pos >= in.size()) return false;
    b = in[pos++];
    return true;
  }
};

// The coder's context, straight from its description: pel i of the continuous stream sees
// pels i-1, i-2 and i-W+2 .. i-W-2; pels before the image are white, and lines narrower
// than three pels (whose upper window would hold pels not yet coded) see no upper pels.
// Codes pel by pel, without the line walk's shortcuts.
std::vector<uint8_t> referenceAbic(const Bitmap& img) {
  const long w = img.w;
  const long n = w * static_cast<long>(img.h);
  auto pel = [&](long j, long i) -> unsigned {
    if (j < 0 || j >= i) return 0;
    return img.pel(static_cast<unsigned>(j % w), static_cast<unsigned>(j / w));
  };
  const unsigned upper = w >= 3 ? 1 : 0;
  uint16_t word[128];
  uint8_t index[128];
  const kmx::ccr::AbicContexts st{word, index};
  st.reset(kmx::ccr::kAbicContexts);
  VecSink sink;
  kmx::ccr::AbicEncRegs r;
  kmx::ccr::AbicEncoder<VecSink> enc(r, sink);
  for (long i = 0; i < n; ++i) {
    const unsigned up = pel(i - w + 2, i) << 2 | pel(i - w + 1, i) << 3 | pel(i - w, i) << 4 |
                        pel(i - w - 1, i) << 5 | pel(i - w - 2, i) << 6;
    const unsigned cx = pel(i - 1, i) | pel(i - 2, i) << 1 | (upper ? up : 0);
    enc.encode(st, cx, pel(i, i + 1));
  }
  enc.flush();
  return sink.out;
}

TEST(AbicCoder, LinesCodeLikeThePelStream) {
  ::testing::internal::CaptureStderr();
  for (const std::string& name : jbigtest::fixtureNames()) {
    const Bitmap img = jbigtest::fixture(name);
    if (img.w == 0) continue;
    EXPECT_EQ(jbigtest::encodePage(img, kAbic).data, referenceAbic(img)) << name;
  }
  ::testing::internal::GetCapturedStderr();
}

// Symbol streams from nearly certain to even odds, in few and many contexts: long MPS
// runs, LPS bursts, carries through runs of 0xFF bytes.
TEST(AbicCoder, SymbolStreamsRoundTrip) {
  std::mt19937 rng(7);
  for (unsigned odds : {2u, 5u, 50u, 1000u, 100000u}) {
    for (unsigned contexts : {1u, 7u, 128u}) {
      std::vector<uint8_t> cx(20000), sym(20000);
      for (size_t i = 0; i < sym.size(); ++i) {
        cx[i] = static_cast<uint8_t>(rng() % contexts);
        sym[i] = (rng() % odds) == 0 ? 1 : 0;
      }
      uint16_t w1[128], w2[128];
      uint8_t i1[128], i2[128];
      const kmx::ccr::AbicContexts enc{w1, i1}, dec{w2, i2};
      enc.reset(kmx::ccr::kAbicContexts);
      dec.reset(kmx::ccr::kAbicContexts);
      VecSink sink;
      kmx::ccr::AbicEncRegs er;
      kmx::ccr::AbicEncoder<VecSink> e(er, sink);
      for (size_t i = 0; i < sym.size(); ++i) e.encode(enc, cx[i], sym[i]);
      e.flush();

      VecSource src{sink.out};
      kmx::ccr::AbicDecRegs dr;
      kmx::ccr::AbicDecoder<VecSource> d(dr, src);
      d.prime();
      size_t wrong = 0;
      for (size_t i = 0; i < sym.size(); ++i) wrong += d.decode(dec, cx[i]) != sym[i];
      EXPECT_EQ(wrong, 0u) << "odds 1/" << odds << ", " << contexts << " contexts";
      EXPECT_FALSE(d.ended()) << "the decoder needed bits past the flushed data";
    }
  }
}

}  // namespace
