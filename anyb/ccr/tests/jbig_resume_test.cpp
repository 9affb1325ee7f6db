// jbig_resume_test.cpp: the JBIG and ABIC coders keep all their state in the block, so a
// page coded over many calls (input arriving in pieces, callbacks ending the call) gives
// the same bytes as one call, and a page decoded a few lines per call gives the same page.
#include <gtest/gtest.h>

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

INSTANTIATE_TEST_SUITE_P(Codes, AcrossCalls, ::testing::Values(0xFFFF, 0xFFFE, 0xFFFD, 0xFFFA, 0xFFF5),
                         [](const auto& info) {
                           return "code" + std::to_string(-static_cast<int16_t>(info.param));
                         });

}  // namespace
