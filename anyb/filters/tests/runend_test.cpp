// runend_test.cpp: the run-end filters on their own vectors, on malformed lines, and on
// PBM pages against netpbm's pamcut, pamflip and pnminvert; VerifyRunline.
#include <gtest/gtest.h>

#include "ccr_testutil.h"
#include "filters_testutil.h"
#include "iutprintf_int.h"

namespace {

using filters_test::Bytes;
using filters_test::Stage;
using filters_test::throughStack;

using Words = std::vector<uint16_t>;

Bytes asBytes(const Words& w) {
  Bytes b(2 * w.size());
  std::memcpy(b.data(), w.data(), b.size());
  return b;
}
Words asWords(const Bytes& b) {
  Words w(b.size() / 2);
  std::memcpy(w.data(), b.data(), 2 * w.size());
  return w;
}
// The run-end line of transitions t on a line of width w, in the filters' form.
Words line(const Words& t, uint16_t w) {
  Words l = {0, 0, 0, 0};
  l.insert(l.end(), t.begin(), t.end());
  l.insert(l.end(), t.size() % 2 == 0 ? 4 : 3, w);
  l[0] = static_cast<uint16_t>(2 * l.size());
  return l;
}
Bytes lines(const std::vector<Words>& ls) {
  Bytes b;
  for (const auto& l : ls) {
    const Bytes one = asBytes(l);
    b.insert(b.end(), one.begin(), one.end());
  }
  return b;
}

decodeflt_param dec(int w, int h) {
  decodeflt_param p{};
  p.width = w;
  p.height = h;
  p.bitsPerSample = 1;
  return p;
}

class RunEnds : public filtsys_test::StreamTest {};

TEST_F(RunEnds, DecodeAndEncodeAnAllWhiteFaxLine) {
  const Bytes white = asBytes(line({}, 1728));
  EXPECT_EQ(white.size(), 16u);
  const Bytes rows = filters_test::runFilter(&VelrRunDecodeFilter, dec(1728, 1), white);
  EXPECT_EQ(rows, Bytes(216, 0));
  EXPECT_EQ(filters_test::runFilter(&VelrRunEncodeFilter, encodeflt_param{1728, 1, 0, 0}, rows), white);
  // Already run ends: passed through as they are.
  EXPECT_EQ(filters_test::runFilter(&VelrRunEncodeFilter, encodeflt_param{1728, 1, 0, 1}, white), white);
}

TEST_F(RunEnds, FirstPixelBlackSurvivesDecodeCropAndRotation) {
  const Bytes in = asBytes(line({0, 5}, 20));
  EXPECT_EQ(filters_test::runFilter(&VelrRunDecodeFilter, dec(20, 1), in), (Bytes{0xF8, 0, 0}));
  cropflt_param crop{1, 20, 1, 10, 0, 0, 1, 0, 0};
  EXPECT_EQ(asWords(filters_test::runFilter(&VelrRunCropFilter, crop, in)), line({0, 5}, 10));
  runrotateparam rot{20, 1, 0, 3, 0};  // a half turn: the black pixels end the line
  EXPECT_EQ(asWords(filters_test::runFilter(&VelrRunRotateFilter, rot, in)), line({15}, 20));
  rot = runrotateparam{20, 1, 0, 2, 0};  // a quarter turn: line 0 is column 0, black
  const Words first = asWords(filters_test::runFilter(&VelrRunRotateFilter, rot, in));
  EXPECT_EQ(Words(first.begin(), first.begin() + 8), line({0}, 1));
}

TEST_F(RunEnds, GrayReduction) {
  // 5 x 3: the 2 x 2 block at the top left has one black pixel (0, 0).
  const Bytes in = lines({line({0, 1}, 5), line({}, 5), line({4}, 5)});
  decodeflt_param p = dec(5, 3);
  p.xreduction = p.yreduction = 2;
  const Bytes gray = throughStack(in, {{&VelrRunToGrayFilter, &p}});
  EXPECT_EQ(p.xnew, 3);
  EXPECT_EQ(p.ynew, 2);
  // Pixels past the width or height count as white: the last column and row are lighter.
  EXPECT_EQ(gray, (Bytes{63, 0, 0, 0, 0, 63}));
  p.photometric = 1;
  EXPECT_EQ(throughStack(in, {{&VelrRunToGrayFilter, &p}}), (Bytes{192, 255, 255, 255, 255, 192}));

  // By 24 (576 pixels a sample) counts are taken in units of 64: 100 black pixels are 2/9.
  std::vector<Words> big;
  for (int y = 0; y < 24; ++y)
    big.push_back(y < 4 ? line({0, 24}, 48) : y == 4 ? line({0, 4}, 48) : line({}, 48));
  decodeflt_param q = dec(48, 24);
  q.xreduction = q.yreduction = 24;
  EXPECT_EQ(throughStack(lines(big), {{&VelrRunToGrayFilter, &q}}), (Bytes{255 * 2 / 9, 0}));
}

TEST_F(RunEnds, ScalingKeepsThinRuns) {
  scalingflt_param s{100, 2, 50, 2};
  const Bytes in = lines({line({37, 60}, 100), line({38, 39}, 100)});
  const Words out = asWords(filters_test::runFilter(&VelrRunScaleFilter, s, in));
  Words expect = line({18, 30}, 50);
  const Words second = line({19, 20}, 50);  // the 1-pixel run at 38 keeps one pixel
  expect.insert(expect.end(), second.begin(), second.end());
  EXPECT_EQ(out, expect);
  // Growing repeats lines; shrinking keeps the last line of each group.
  s = scalingflt_param{100, 2, 100, 4};
  EXPECT_EQ(asWords(filters_test::runFilter(&VelrRunScaleFilter, s, in)).size(), 4 * 10u);
}

TEST_F(RunEnds, CropWithNegativeLeftAndPad) {
  cropflt_param crop{1, 50, 1, 30, 0, -10, 1, 0, 0};
  EXPECT_EQ(asWords(filters_test::runFilter(&VelrRunCropFilter, crop, asBytes(line({5, 20}, 50)))),
            line({0, 10}, 30));
  cropflt_param pad{1, 10, 3, 20, 1, 4, 1, 0, 0};  // a white margin all round
  const Words padded = asWords(filters_test::runFilter(&VelrRunCropFilter, pad, asBytes(line({6}, 10))));
  Words expect = line({}, 20);
  for (const Words& l : {line({10, 14}, 20), line({}, 20)}) expect.insert(expect.end(), l.begin(), l.end());
  EXPECT_EQ(padded, expect);
}

TEST_F(RunEnds, QuarterTurnOfThreeByTwo) {
  // Stored: line 0 black at x = 0, line 1 black at x = 2.
  runrotateparam r{3, 2, 0, 2, 0};
  const Words out =
      asWords(throughStack(lines({line({0, 1}, 3), line({2}, 3)}), {{&VelrRunRotateFilter, &r}}));
  EXPECT_EQ(r.swaph_v, 1);
  Words expect;
  // Output line x is stored column x from the bottom line to the top one.
  for (const Words& l : {line({1}, 2), line({}, 2), line({0, 1}, 2)})
    expect.insert(expect.end(), l.begin(), l.end());
  EXPECT_EQ(out, expect);
}

TEST_F(RunEnds, FlipExchangesBlackAndWhite) {
  runflipparam f{64, 1};
  const Bytes white = asBytes(line({}, 64));
  const Bytes black = filters_test::runFilter(&VelrRunFlipFilter, f, white);
  EXPECT_EQ(asWords(black), (Words{16, 0, 0, 0, 0, 64, 64, 64}));
  EXPECT_EQ(filters_test::runFilter(&VelrRunFlipFilter, f, black), white);
}

TEST_F(RunEnds, VerifyRunline) {
  const struct {
    const char* what;
    Words l;
    int expect;
  } cases[] = {
      {"all white", line({}, 8), 1},
      {"runs", line({1, 3, 5}, 8), 1},
      {"fewer than three positions", {12, 0, 0, 0, 8, 8}, 0},
      {"nonzero header word", {16, 0, 1, 0, 8, 8, 8, 8}, 0},
      {"decreasing positions", {20, 0, 0, 0, 5, 3, 8, 8, 8, 8}, 0},
      {"ends short of the width", {16, 0, 0, 0, 7, 7, 7, 7}, 0},
      {"longer than the width allows", {60, 0, 0, 0, 8, 8, 8, 8}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyRunline(c.l.data(), 8), c.expect) << c.what;
  EXPECT_EQ(VerifyRunline(nullptr, 8), 0);
}

TEST_F(RunEnds, OverlongOrMalformedLinesNeverOverrunAndEndTheImage) {
  kmx::velloran::DiagnosticCapture diags;
  // A good line, then one whose CountInBytes claims far more than width 16 allows, then
  // bytes that would be read as further lines.
  Words bad = line({2, 4}, 16);
  bad[0] = 4000;
  Bytes in = lines({line({1, 3}, 16)});
  const Bytes tail = asBytes(bad);
  in.insert(in.end(), tail.begin(), tail.end());
  in.resize(in.size() + 4000, 0x41);
  EXPECT_EQ(filters_test::runFilter(&VelrRunDecodeFilter, dec(16, 5), in), (Bytes{0x60, 0}));
  EXPECT_TRUE(diags.has(8, "bad run-end scan length 4000\n"));

  // Garbage lines (positions out of order, past the width) through every filter.
  Bytes junk;
  for (int i = 0; i < 400; ++i) {
    const Words l = {20, 0,  7,  0, static_cast<uint16_t>(i * 7919 % 40), static_cast<uint16_t>(i % 3),
                     30, 16, 16, 16};
    const Bytes b = asBytes(l);
    junk.insert(junk.end(), b.begin(), b.end());
  }
  EXPECT_EQ(filters_test::runFilter(&VelrRunDecodeFilter, dec(16, 400), junk).size(), 800u);
  decodeflt_param g = dec(16, 400);
  g.xreduction = 3;
  g.yreduction = 5;
  EXPECT_EQ(throughStack(junk, {{&VelrRunToGrayFilter, &g}}).size(), 6u * 80u);
  scalingflt_param s{16, 400, 7, 100};
  EXPECT_FALSE(filters_test::runFilter(&VelrRunScaleFilter, s, junk).empty());
  cropflt_param c{400, 16, 100, 9, -3, -5, 1, 0, 0};
  EXPECT_FALSE(filters_test::runFilter(&VelrRunCropFilter, c, junk).empty());
  for (int32_t turn : {0, 1, 2, 3}) {
    runrotateparam r{16, 400, 0, turn, 0};
    EXPECT_FALSE(filters_test::runFilter(&VelrRunRotateFilter, r, junk).empty()) << turn;
  }
  runflipparam f{16, 400};
  EXPECT_FALSE(filters_test::runFilter(&VelrRunFlipFilter, f, junk).empty());
}

TEST_F(RunEnds, ShortInputAndBadParameters) {
  // The rotation holds the whole image: an image shorter than declared fails its open.
  const std::string held = filters_test::asString(asBytes(line({}, 8)));
  F_FILE* in = filtsys_test::memoryStream(held);
  runrotateparam r{8, 2, 0, 2, 0};
  EXPECT_EQ(F_ffilter(in, &VelrRunRotateFilter, &r), nullptr);
  decodeflt_param g = dec(8, 2);  // reductions below 1 are refused
  EXPECT_EQ(F_ffilter(in, &VelrRunToGrayFilter, &g), nullptr);
  scalingflt_param s{8, 0, 8, 2};
  EXPECT_EQ(F_ffilter(in, &VelrRunScaleFilter, &s), nullptr);
  decodeflt_param wide = dec(70000, 1);  // positions are 16-bit
  EXPECT_EQ(F_ffilter(in, &VelrRunDecodeFilter, &wide), nullptr);
  runrotateparam huge{60000, 60000, 0, 2, 0};  // refused by the limits
  EXPECT_EQ(F_ffilter(in, &VelrRunRotateFilter, &huge), nullptr);
  F_fclose(in);
}

// ---- against netpbm --------------------------------------------------------------------------

// The PBM page through the row-to-run-end encoder, the stage and the run-end decoder.
Bytes pageThrough(const ccrtest::Page& p, Stage middle, int outw, int outh) {
  encodeflt_param enc{static_cast<int32_t>(p.width), static_cast<int32_t>(p.rows), 0, 0};
  decodeflt_param out = dec(outw, outh);
  return throughStack(p.bits, {{&VelrRunEncodeFilter, &enc}, middle, {&VelrRunDecodeFilter, &out}});
}

TEST_F(RunEnds, CropRotationAndFlipEqualNetpbm) {
  if (!ccrtest::haveTool("pamcut") || !ccrtest::haveTool("pamflip") || !ccrtest::haveTool("pnminvert"))
    GTEST_SKIP() << "netpbm missing";
  ccrtest::Page p;
  ASSERT_TRUE(ccrtest::pbmFromCommand("printf 'Run ends 42\\nturn me\\n' | pbmtext | pnmpad -right 5", p));
  const std::string dir = ccrtest::tempDir();
  const std::string src = dir + "/page.pbm";
  ccrtest::writeFile(src, ccrtest::toPbm(p));
  const int w = static_cast<int>(p.width), h = static_cast<int>(p.rows);

  cropflt_param crop{h, w, h - 9, w - 21, -4, -13, 1, 0, 0};
  const auto cut = filters_test::netpbm("pamcut -left 13 -top 4 -width " + std::to_string(w - 21) +
                                        " -height " + std::to_string(h - 9) + " " + src);
  EXPECT_TRUE(pageThrough(p, {&VelrRunCropFilter, &crop}, w - 21, h - 9) == cut.data) << "pamcut";

  const struct {
    int32_t finish;
    const char* flip;
  } turns[] = {{2, "-cw"}, {1, "-ccw"}, {3, "-r180"}};
  for (const auto& t : turns) {
    runrotateparam r{w, h, 0, t.finish, 0};
    const bool swap = t.finish != 3;
    const auto ref = filters_test::netpbm(std::string("pamflip ") + t.flip + " " + src);
    EXPECT_TRUE(pageThrough(p, {&VelrRunRotateFilter, &r}, swap ? h : w, swap ? w : h) == ref.data) << t.flip;
  }

  runflipparam f{w, h};
  const auto inverted = filters_test::netpbm("pnminvert " + src);
  EXPECT_TRUE(pageThrough(p, {&VelrRunFlipFilter, &f}, w, h) == inverted.data) << "pnminvert";
}

}  // namespace
