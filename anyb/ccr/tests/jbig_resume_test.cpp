// jbig_resume_test.cpp: the JBIG and ABIC coders keep all their state in the block, so a
// page coded over many calls (input arriving in pieces, callbacks ending the call) gives
// the same bytes as one call, and a page decoded a few lines per call gives the same page.
#include <gtest/gtest.h>

#include <functional>

#include "ccr_families.h"
#include "jbig_harness.h"

namespace {

using jbigtest::Bitmap;

class AcrossCalls : public ::testing::TestWithParam<uint16_t> {};

TEST_P(AcrossCalls, EncodesLikeOneCall) {
  const uint16_t alg = GetParam();
  for (const char* name : {"text", "halftone", "lines"}) {
    const Bitmap img = jbigtest::fixture(name);
    if (img.w == 0) continue;
    ::testing::internal::CaptureStderr();  // the ABIC width warning
    const jbigtest::Coded whole = jbigtest::encodePage(img, alg);
    const jbigtest::Coded pieces = jbigtest::encodePage(img, alg, -1, 4096, false, 37);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(whole.rc, CCR_END) << name;
    EXPECT_EQ(pieces.rc, CCR_END) << name;
    EXPECT_EQ(pieces.data, whole.data) << name;
  }
}

TEST_P(AcrossCalls, DecodesLikeOneCall) {
  const uint16_t alg = GetParam();
  for (const char* name : {"text", "halftone", "lines"}) {
    const Bitmap img = jbigtest::fixture(name);
    if (img.w == 0) continue;
    ::testing::internal::CaptureStderr();
    const jbigtest::Coded c = jbigtest::encodePage(img, alg);
    jbigtest::DecodeOptions opt;
    opt.maxRows = img.h;
    opt.linesPerCall = 7;
    opt.chunk = 5;
    const jbigtest::Decoded d = jbigtest::decodePage(c.data, img.w, alg, opt);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(d.lines, img.h) << name;
    EXPECT_TRUE(d.image.samePels(img)) << name;
  }
}

// A raster page whose lines lie whole in the input buffer is coded from the raster bytes;
// lines that arrive in pieces go through the line input. Both give the same bytes for
// every input geometry, whether or not the coder may take the lines straight.
TEST_P(AcrossCalls, RasterGeometriesCodeTheSameWholeOrInPieces) {
  const uint16_t alg = GetParam();
  if (alg == 0xFFFF) return;  // ABIC takes every line through the line input
  Bitmap img = jbigtest::fixture("halftone");
  if (img.w == 0) img = jbigtest::checker(203, 61);
  const unsigned w = img.w, h = img.h;
  struct Case {
    const char* name;
    unsigned rows;
    std::function<void(eparms&)> adjust;
  };
  const Case cases[] = {
      {"plain", h, {}},
      {"reverse video", h, [](eparms& e) { e.eorv = 1; }},
      {"whole bytes skipped, pels left over", h,
       [w](eparms& e) {
         e.eixskip = 16;
         e.eincol = e.eoncol = static_cast<uint16_t>(w - 21);
       }},
      {"pels skipped inside a byte", h,
       [w](eparms& e) {
         e.eixskip = 3;
         e.eincol = e.eoncol = static_cast<uint16_t>(w - 3);
       }},
      {"lines skipped and scaled", (h - 3 + 1) / 2,
       [](eparms& e) {
         e.eiyskip = 3;
         e.eiyscale = 2;
       }},
      {"blank lines first", h + 4, [](eparms& e) { e.eoypad = 4; }},
  };
  for (const Case& c : cases) {
    const jbigtest::Coded whole =
        jbigtest::encodePage(img, alg, static_cast<int>(c.rows), 4096, false, 0, 0, 0, c.adjust);
    const jbigtest::Coded pieces =
        jbigtest::encodePage(img, alg, static_cast<int>(c.rows), 4096, false, 7, 0, 0, c.adjust);
    EXPECT_EQ(whole.rc, CCR_END) << c.name;
    EXPECT_EQ(pieces.rc, CCR_END) << c.name;
    EXPECT_EQ(whole.data, pieces.data) << c.name;
  }
  // Reverse video codes the inverted page.
  Bitmap inverted = img;
  for (uint8_t& b : inverted.bits) b = static_cast<uint8_t>(~b);
  EXPECT_EQ(jbigtest::encodePage(img, alg, -1, 4096, false, 0, 0, 0, [](eparms& e) { e.eorv = 1; }).data,
            jbigtest::encodePage(inverted, alg).data);
}

// The input line limit ends the page before the limiting line, however the lines before
// it were taken.
TEST_P(AcrossCalls, InputLineLimitEndsThePageAtTheSameLine) {
  const uint16_t alg = GetParam();
  Bitmap img = jbigtest::fixture("halftone");
  if (img.w == 0) img = jbigtest::checker(203, 61);
  Bitmap top = img;
  top.h = 19;
  top.bits.resize(static_cast<size_t>(top.bpl()) * top.h);
  ::testing::internal::CaptureStderr();  // the ABIC width warning
  const jbigtest::Coded limited =
      jbigtest::encodePage(img, alg, 19, 4096, false, 0, 0, 0, [](eparms& e) { e.eiymax = 20; });
  const jbigtest::Coded want = jbigtest::encodePage(top, alg);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(limited.rc, CCR_END);
  EXPECT_EQ(limited.data, want.data);
}

// Decoded lines that fit the caller's raster buffer whole are written from the coder's
// packed row; lines split across output flushes go through the line output. Both give
// the same page for every output geometry, whether or not the coder may write straight.
TEST_P(AcrossCalls, OutputGeometriesDecodeTheSameWholeOrSplit) {
  const uint16_t alg = GetParam();
  Bitmap img = jbigtest::fixture("dither");
  if (img.w == 0) img = jbigtest::checker(640, 40);
  const unsigned bpl = img.bpl();
  ::testing::internal::CaptureStderr();
  const jbigtest::Coded c = jbigtest::encodePage(img, alg);
  struct Case {
    const char* name;
    unsigned rows;
    std::function<void(dparms&)> adjust;
    uint16_t linesPerCall;
  };
  const Case cases[] = {
      {"plain", img.h, {}, 0},
      {"a few lines per call", img.h, {}, 7},
      {"reverse video", img.h, [](dparms& d) { d.dorv = 1; }, 0},
      {"pels skipped, white right margin", img.h,
       [](dparms& d) {
         d.dixskip = 8;
         d.dortpad = 8;
       },
       0},
      {"white right margin", img.h, [](dparms& d) { d.dortpad = 13; }, 0},
      {"black right margin", img.h,
       [](dparms& d) {
         d.dortpad = 13;
         d.dopadclr = 1;
       },
       0},
      {"lines skipped and repeated", img.h,
       [](dparms& d) {
         d.diyscale = 2;
         d.doyscale = 3;
       },
       0},
      {"blank lines first", img.h + 3, [](dparms& d) { d.doypad = 3; }, 0},
  };
  for (const Case& k : cases) {
    jbigtest::DecodeOptions whole;
    whole.maxRows = k.rows;
    whole.adjust = k.adjust;
    whole.linesPerCall = k.linesPerCall;
    jbigtest::DecodeOptions split = whole;
    split.outBytes = bpl / 2 + 3;  // every line goes out in pieces
    const jbigtest::Decoded a = jbigtest::decodePage(c.data, img.w, alg, whole);
    const jbigtest::Decoded b = jbigtest::decodePage(c.data, img.w, alg, split);
    EXPECT_EQ(a.rc, b.rc) << k.name;
    EXPECT_EQ(a.lines, b.lines) << k.name;
    EXPECT_EQ(a.image.bits, b.image.bits) << k.name;
  }
  ::testing::internal::GetCapturedStderr();
}

INSTANTIATE_TEST_SUITE_P(Codes, AcrossCalls, ::testing::Values(0xFFFF, 0xFFFE, 0xFFFD, 0xFFFA, 0xFFF5),
                         [](const auto& info) {
                           return "code" + std::to_string(-static_cast<int16_t>(info.param));
                         });

}  // namespace
