// coder_digest_test.cpp: the bytes every coder writes for the measured A4 pages (text,
// error diffusion, ordered dither, noise) are pinned by their size and digest, so a change
// made for speed cannot change a stream; the JBIG two- and three-line streams are also
// compared byte for byte with jbigkit's (pbmtojbg, one layer and stripe, no typical
// prediction, no adaptive pel moves), which ends the arithmetic code without trailing
// zero bytes as ours does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "coder_pages.h"
#include "jbig_harness.h"

namespace {

using ccrtest::CoderPage;

// FNV-1a, 64 bits.
uint64_t digest(const std::vector<uint8_t>& v) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : v) h = (h ^ b) * 1099511628211ull;
  return h;
}

std::vector<uint8_t> encode(const ccrtest::Page& p, uint16_t alg) {
  if (alg < 0xFF00u) return ccrtest::encodePage(alg, p);
  jbigtest::Bitmap b;
  b.w = p.width;
  b.h = p.rows;
  b.bits = p.bits;
  return jbigtest::encodePage(b, alg, -1, 1 << 16).data;
}

struct Pinned {
  CoderPage page;
  uint16_t alg;
  size_t bytes;
  uint64_t digest;
};

// Sizes and digests of the streams as the coders write them.
const Pinned kPinned[] = {
#include "coder_digests.inc"
};

class CoderDigest : public ::testing::TestWithParam<Pinned> {};

TEST_P(CoderDigest, StreamIsUnchanged) {
  const Pinned& c = GetParam();
  const ccrtest::Page& p = ccrtest::coderPage(c.page);
  if (p.width == 0) GTEST_SKIP() << "netpbm is not installed";
  const std::vector<uint8_t> coded = encode(p, c.alg);
  EXPECT_EQ(coded.size(), c.bytes);
  EXPECT_EQ(digest(coded), c.digest) << std::hex << "0x" << digest(coded);
}

INSTANTIATE_TEST_SUITE_P(BenchmarkPages, CoderDigest, ::testing::ValuesIn(kPinned), [](const auto& info) {
  return std::string(ccrtest::coderPageName(info.param.page)) + "_alg" + std::to_string(info.param.alg);
});

// The JBIG rows of the table: our decoder reads each pinned stream back to the page. The
// halftone and noise pages drive the decoder's busy stretches both ways (with and without
// a branch on the outcome), which small fixtures barely reach.
std::vector<Pinned> jbigRows() {
  std::vector<Pinned> rows;
  for (const Pinned& c : kPinned)
    if (c.alg >= 0xFF00u && c.alg != CCR_ALG_ABIC) rows.push_back(c);
  return rows;
}

class JbigDecodes : public ::testing::TestWithParam<Pinned> {};

TEST_P(JbigDecodes, PinnedStreamDecodesToThePage) {
  const Pinned& c = GetParam();
  const ccrtest::Page& p = ccrtest::coderPage(c.page);
  if (p.width == 0) GTEST_SKIP() << "netpbm is not installed";
  jbigtest::Bitmap page;
  page.w = p.width;
  page.h = p.rows;
  page.bits = p.bits;
  const jbigtest::Decoded d = jbigtest::decodePage(encode(p, c.alg), p.width, c.alg);
  EXPECT_EQ(d.rc, CCR_END);
  EXPECT_TRUE(d.image.samePels(page));
}

INSTANTIATE_TEST_SUITE_P(BenchmarkPages, JbigDecodes, ::testing::ValuesIn(jbigRows()), [](const auto& info) {
  return std::string(ccrtest::coderPageName(info.param.page)) + "_alg" + std::to_string(info.param.alg);
});

class JbigkitBytes : public ::testing::TestWithParam<std::tuple<CoderPage, uint16_t>> {};

TEST_P(JbigkitBytes, SameStreamAsJbigkit) {
  const auto [which, alg] = GetParam();
  if (!jbigtest::haveTool("pbmtojbg")) GTEST_SKIP() << "jbigkit-bin is not installed";
  const ccrtest::Page& p = ccrtest::coderPage(which);
  if (p.width == 0) GTEST_SKIP() << "netpbm is not installed";
  jbigtest::TempDir dir;
  jbigtest::writeFile(dir.file("in.pbm"), ccrtest::toPbm(p));
  const std::string options = alg == CCR_ALG_JBIG2L ? "64" : "0";
  // One stripe of the page's height, as our coder writes it.
  ASSERT_EQ(jbigtest::run("pbmtojbg -q -s " + std::to_string(p.rows) + " -m 0 -p " + options + " '" +
                          dir.file("in.pbm") + "' '" + dir.file("theirs.jbg") + "'"),
            0);
  std::vector<uint8_t> theirs = jbigtest::readFile(dir.file("theirs.jbg"));
  std::vector<uint8_t> ours = encode(p, alg);
  ASSERT_GT(theirs.size(), 20u);
  ASSERT_GT(ours.size(), 20u);
  // The header's progression-order byte is pbmtojbg's default, which says nothing for one
  // layer, one plane and one stripe; every other byte must be the same.
  EXPECT_EQ(ours[18], 0);
  ours[18] = theirs[18];
  const size_t n = std::min(ours.size(), theirs.size());
  const size_t at = static_cast<size_t>(
      std::mismatch(ours.begin(), ours.begin() + static_cast<std::ptrdiff_t>(n), theirs.begin()).first -
      ours.begin());
  EXPECT_TRUE(ours == theirs) << "sizes " << ours.size() << " / " << theirs.size() << ", first difference at "
                              << at;
}

INSTANTIATE_TEST_SUITE_P(BenchmarkPages, JbigkitBytes,
                         ::testing::Combine(::testing::Values(CoderPage::Text, CoderPage::ErrorDiffusion,
                                                              CoderPage::OrderedDither, CoderPage::Noise),
                                            ::testing::Values(CCR_ALG_JBIG2L, CCR_ALG_JBIG3L)),
                         [](const auto& info) {
                           return std::string(ccrtest::coderPageName(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) == CCR_ALG_JBIG2L ? "_two_line" : "_three_line");
                         });

}  // namespace
