// jbig_interop_test.cpp: the JBIG template coders against the independent jbigkit tools:
// pages we encode decode bit-exactly with jbgtopbm (and with our decoder), and pages that
// pbmtojbg encodes as one stripe decode bit-exactly with ours, for every template, adaptive
// pel and typical-prediction setting, on every generated fixture.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "ccr_families.h"
#include "jbig_harness.h"

namespace {

using jbigtest::Bitmap;

const uint16_t kAllJbigCodes[] = {0xFFFE, 0xFFFD, 0xFFFC, 0xFFFB, 0xFFFA, 0xFFF9,
                                  0xFFF8, 0xFFF7, 0xFFF6, 0xFFF5, 0xFFF4, 0xFFF3};

bool jbigkitPresent() { return jbigtest::haveTool("pbmtojbg") && jbigtest::haveTool("jbgtopbm"); }

class OursToJbigkit : public ::testing::TestWithParam<std::tuple<std::string, uint16_t>> {};

TEST_P(OursToJbigkit, DecodesBitExactly) {
  const auto& [name, alg] = GetParam();
  if (!jbigkitPresent()) GTEST_SKIP() << "jbigkit-bin is not installed";
  const Bitmap img = jbigtest::fixture(name);
  ASSERT_GT(img.w, 0u) << "fixture " << name << " could not be made";

  const jbigtest::Coded c = jbigtest::encodePage(img, alg);
  ASSERT_EQ(c.rc, CCR_END);
  ASSERT_GE(c.data.size(), 22u);
  // Two-line codes announce LRLTWO; the stripe ends with SDNORM.
  const bool twoLine = alg == 0xFFFE || (alg >= 0xFFF9 && alg <= 0xFFFC);
  EXPECT_EQ(c.data[19], twoLine ? 0x40 : 0x00);
  EXPECT_EQ(c.data[c.data.size() - 2], 0xFF);
  EXPECT_EQ(c.data[c.data.size() - 1], 0x02);

  jbigtest::TempDir dir;
  jbigtest::writeFile(dir.file("ours.jbg"), c.data);
  ASSERT_EQ(
      jbigtest::run("jbgtopbm '" + dir.file("ours.jbg") + "' '" + dir.file("back.pbm") + "' 2>/dev/null"), 0);
  EXPECT_TRUE(jbigtest::readPbm(dir.file("back.pbm")).samePels(img));

  const jbigtest::Decoded d = jbigtest::decodePage(c.data, img.w, 0xFFFE);
  EXPECT_EQ(d.rc, CCR_END);
  EXPECT_TRUE(d.image.samePels(img));
}

INSTANTIATE_TEST_SUITE_P(AllCodes, OursToJbigkit,
                         ::testing::Combine(::testing::ValuesIn(jbigtest::fixtureNames()),
                                            ::testing::ValuesIn(kAllJbigCodes)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_code" +
                                  std::to_string(static_cast<int16_t>(std::get<1>(info.param)) * -1);
                         });

// pbmtojbg options: one layer (-q), one stripe (-s larger than any fixture), no adaptive
// pel moves inside the stripe (-m 0), and the typical-prediction / template choices (-p).
class JbigkitToOurs : public ::testing::TestWithParam<std::tuple<std::string, int>> {};

TEST_P(JbigkitToOurs, DecodesBitExactly) {
  const auto& [name, options] = GetParam();
  if (!jbigkitPresent()) GTEST_SKIP() << "jbigkit-bin is not installed";
  const Bitmap img = jbigtest::fixture(name);
  ASSERT_GT(img.w, 0u) << "fixture " << name << " could not be made";

  jbigtest::TempDir dir;
  jbigtest::writePbm(dir.file("in.pbm"), img);
  ASSERT_EQ(jbigtest::run("pbmtojbg -q -s 100000 -m 0 -p " + std::to_string(options) + " '" +
                          dir.file("in.pbm") + "' '" + dir.file("theirs.jbg") + "'"),
            0);
  const std::vector<uint8_t> data = jbigtest::readFile(dir.file("theirs.jbg"));

  // The caller's algorithm code is replaced by the stream's template; any JBIG code starts.
  for (size_t chunk : {size_t{1000}, size_t{1}}) {
    jbigtest::DecodeOptions opt;
    opt.chunk = chunk;
    const jbigtest::Decoded d = jbigtest::decodePage(data, img.w, 0xFFFD, opt);
    EXPECT_EQ(d.rc, CCR_END) << "chunk " << chunk;
    EXPECT_TRUE(d.image.samePels(img)) << "chunk " << chunk;
  }
}

// 0: three-line; 8: with typical prediction; 64: two-line; 72: two-line with typical
// prediction; 28: the tool's default (typical and deterministic prediction on).
INSTANTIATE_TEST_SUITE_P(AllOptions, JbigkitToOurs,
                         ::testing::Combine(::testing::ValuesIn(jbigtest::fixtureNames()),
                                            ::testing::Values(0, 8, 64, 72, 28)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_p" + std::to_string(std::get<1>(info.param));
                         });

}  // namespace
