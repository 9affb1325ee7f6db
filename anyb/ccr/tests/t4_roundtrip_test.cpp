// t4_roundtrip_test.cpp: the T.4/T.6 coders on their own: every algorithm code round
// trips every page shape, and the coded streams have the exact forms the codes call for.
#include <gtest/gtest.h>

#include <algorithm>

#include "ccr_testutil.h"

using namespace ccrtest;

namespace {

struct Shape {
  const char* name;
  Page page;
};

std::vector<Shape> shapes() {
  std::vector<Shape> s;
  s.push_back({"white_1728", blankPage(1728, 5)});
  s.push_back({"black_1728", blankPage(1728, 5, true)});
  s.push_back({"noise_width_13", noisePage(13, 40, 1)});
  s.push_back({"noise_width_1", noisePage(1, 30, 2)});
  s.push_back({"noise_width_1000", noisePage(1000, 30, 3, 10)});
  Page lines = blankPage(333, 60);
  for (uint32_t y = 0; y < 60; ++y) lines.set((y * 7) % 333, y, true);  // one-pel lines
  for (uint32_t x = 0; x < 333; ++x) lines.set(x, 30, true);
  s.push_back({"one_pel_lines", lines});
  Page wide = blankPage(6000, 3);
  for (uint32_t x = 100; x < 5100; ++x) wide.set(x, 1, true);  // a run of 5000 pels
  s.push_back({"long_runs", wide});
  Page stripes = blankPage(64, 64);
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 64; ++x) stripes.set(x, y, ((x ^ y) & 1) != 0);  // every pel a change
  s.push_back({"checkerboard", stripes});
  return s;
}

class RoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(RoundTrip, EveryShapeDecodesToItself) {
  const uint16_t alg = static_cast<uint16_t>(GetParam());
  for (const auto& s : shapes()) {
    SCOPED_TRACE(s.name);
    uint16_t erc = 0, drc = 0;
    const auto coded = encodePage(alg, s.page, &erc);
    EXPECT_EQ(erc, CCR_E_END_PENDING);  // the last coded bytes wait in the buffer
    const Page back = decodePage(alg, s.page.width, s.page.rows, coded, &drc);
    EXPECT_EQ(drc, CCR_D_CONTINUE);
    EXPECT_EQ(back.bits, s.page.bits);
    // The same stream fed a few bytes at a time decodes the same: the decoder reads the
    // caller's buffer in place and moves to its staging area near the buffer's end.
    for (size_t chunk : {3, 8, 9, 257}) {
      SCOPED_TRACE(chunk);
      const Page chunked = decodePage(alg, s.page.width, s.page.rows, coded, &drc, chunk);
      EXPECT_EQ(chunked.bits, s.page.bits);
    }
  }
}

// A page decoded a few rows per call: each call leaves off in the middle of the caller's
// coded buffer, and the next one goes on from where it stopped.
TEST_P(RoundTrip, FewRowsPerCallDecodeThePage) {
  const uint16_t alg = static_cast<uint16_t>(GetParam());
  const Page p = noisePage(203, 39, 9, 30);
  const auto coded = encodePage(alg, p);
  Decoder dec(alg, p.width, p.rows, coded);
  dec.d.doymax = 3;  // rows per call
  for (uint32_t rows = 3; rows <= p.rows; rows += 3) {
    ASSERT_EQ(dec.run(), CCR_D_CONTINUE) << rows;
    ASSERT_EQ(dec.d.donvalid, rows * ((p.width + 7) / 8));
  }
  EXPECT_TRUE(std::equal(p.bits.begin(), p.bits.end(), dec.obuf.begin()));
}

INSTANTIATE_TEST_SUITE_P(T4, RoundTrip, ::testing::Values(0, 1, 2, 3, 4, 6));

// Bits of a coded stream as a string of 0 and 1, for exact checks.
std::string bitString(const std::vector<uint8_t>& v) {
  std::string s;
  for (uint8_t b : v)
    for (int i = 7; i >= 0; --i) s += ((b >> i) & 1) ? '1' : '0';
  return s;
}

TEST(T4Stream, Group3OneDimensionalWhiteLine) {
  const auto coded = encodePage(CCR_ALG_G3_1D, blankPage(1728, 1));
  const std::string eol = "000000000001";
  // EOL, makeup 1728 (010011011), white 0 (00110101), then six EOL, padded to a byte.
  std::string want = eol + "010011011" + "00110101";
  for (int i = 0; i < 6; ++i) want += eol;
  while (want.size() % 8) want += '0';
  EXPECT_EQ(bitString(coded), want);
}

TEST(T4Stream, RunOf5000UsesExtendedMakeup) {
  Page p = blankPage(5000, 1);
  const auto coded = encodePage(CCR_ALG_MH_ALIGNED, p);
  // 2560 extended makeup, makeup 2432 (000000011101), white terminating 8 (10011).
  std::string want = std::string("000000011111") + "000000011101" + "10011";
  while (want.size() % 8) want += '0';
  EXPECT_EQ(bitString(coded), want);
}

TEST(T4Stream, Group4WhiteFirstLineIsOneVerticalCode) {
  const auto coded = encodePage(CCR_ALG_G4, blankPage(1728, 1));
  // V0, then the end of facsimile block (two EOL), padded.
  std::string want = std::string("1") + "000000000001" + "000000000001";
  while (want.size() % 8) want += '0';
  EXPECT_EQ(bitString(coded), want);
}

TEST(T4Stream, MinimumBitsPerLinePadsShortLines) {
  Encoder enc(CCR_ALG_G3_1D, 1728);
  enc.e.eombpl = 96;
  const auto coded = enc.run(blankPage(1728, 2).bits);
  const std::string bits = bitString(coded);
  const std::string eol = "000000000001";
  // Each line (EOL 12 + 17 data bits) is filled to 96 bits before the next EOL.
  const std::string line = eol + "010011011" + "00110101" + std::string(96 - 29, '0');
  EXPECT_EQ(bits.substr(0, 192), line + line);
  EXPECT_EQ(bits.substr(192, 72), std::string(eol) + eol + eol + eol + eol + eol);
}

TEST(T4Stream, KtxmmrHasEolsOnlyBeforeTheFirstTwoLines) {
  const Page p = noisePage(64, 5, 9, 20);
  const auto coded = encodePage(CCR_ALG_KTXMMR, p);
  const std::string bits = bitString(coded);
  EXPECT_EQ(bits.substr(0, 13), "0000000000011");  // EOL + tag 1: one-dimensional
  const Page back = decodePage(CCR_ALG_KTXMMR, 64, 5, coded);
  EXPECT_EQ(back.bits, p.bits);
  // A G4 decoder reads the same lines once past the EOL codes of the first two lines.
}

TEST(T4Decode, EndOfPageAfterSixEolsWhenThePageStartsWithOne) {
  for (uint16_t alg : {CCR_ALG_G3_1D, CCR_ALG_G3_2D_K2, CCR_ALG_G4}) {
    SCOPED_TRACE(alg);
    const Page p = noisePage(40, 7, 4, 30);
    const auto coded = encodePage(alg, p);
    Decoder dec(alg, 40, 100, coded);  // asks for more rows than the page has
    EXPECT_EQ(dec.run(), CCR_END);
    EXPECT_EQ(dec.d.donvalid, 7u * 5);
    EXPECT_EQ(dec.d.dicntrtc, alg == CCR_ALG_G4 ? 2 : 6);
  }
}

TEST(T4Decode, UnknownWidthComesFromTheFirstEol) {
  const Page p = noisePage(50, 4, 5, 30);
  const auto coded = encodePage(CCR_ALG_G3_1D, p);
  Decoder dec(CCR_ALG_G3_1D, 0, 4, coded);
  dec.obuf.assign(1000, 0);
  dec.d.dobuffer = dec.obuf.data();
  dec.d.donmax = 1000;
  EXPECT_EQ(dec.run(), CCR_D_CONTINUE);
  EXPECT_EQ(dec.d.dincol, 50);
  EXPECT_EQ(dec.d.dowid, 7);
  ASSERT_EQ(dec.d.donvalid, 28u);
  EXPECT_TRUE(std::equal(p.bits.begin(), p.bits.end(), dec.obuf.begin()));
}

TEST(T4Decode, LaterLineOfAnotherWidthFails) {
  // Lines of 50 pels, then a line of 40 pels and one of 60, each after an EOL.
  Page a = noisePage(50, 1, 6, 30), b = noisePage(40, 1, 7, 30), c = blankPage(60, 1);
  auto first = encodePage(CCR_ALG_MH_ALIGNED, a), second = encodePage(CCR_ALG_MH_ALIGNED, b),
       third = encodePage(CCR_ALG_MH_ALIGNED, c);
  // Modified Huffman lines, each after fill bits and an EOL ending on a byte boundary.
  auto withEol = [](std::vector<uint8_t> body) {
    std::vector<uint8_t> v = {0x00, 0x01};
    v.insert(v.end(), body.begin(), body.end());
    return v;
  };
  for (const auto& [tail, want] : {std::pair{second, CCR_T4_WIDTH}, std::pair{third, CCR_T4_PAST}}) {
    auto coded = withEol(first);
    auto t = withEol(tail);
    coded.insert(coded.end(), t.begin(), t.end());
    coded.push_back(0x00);
    coded.push_back(0x01);
    Decoder dec(CCR_ALG_G3_1D, 0, 5, coded);
    dec.obuf.assign(1000, 0);
    dec.d.dobuffer = dec.obuf.data();
    dec.d.donmax = 1000;
    EXPECT_EQ(dec.run(), want);
  }
}

TEST(T4Encode, StopsAfterEoymaxLinesAndResumes) {
  const Page p = noisePage(100, 25, 10, 20);
  for (uint16_t alg : {CCR_ALG_G3_2D_K4, CCR_ALG_G4}) {
    SCOPED_TRACE(alg);
    Encoder enc(alg, 100);
    enc.e.eoymax = 10;
    auto input = p.bits;
    enc.e.eibuffer = input.data();
    enc.e.einmax = static_cast<uint32_t>(input.size());
    encline(&enc.e);
    EXPECT_EQ(enc.e.erc, CCR_E_CONTINUE);
    EXPECT_EQ(enc.e.eoyval, 10);
    enc.e.eoymax = 20;
    encline(&enc.e);
    EXPECT_EQ(enc.e.erc, CCR_E_CONTINUE);
    enc.e.eoymax = 0;
    encline(&enc.e);
    EXPECT_EQ(enc.e.erc, CCR_E_END_PENDING);
    if (enc.e.eonvalid) encOut(&enc.e);
    // One consistent stream: it decodes to the page.
    EXPECT_EQ(decodePage(alg, 100, 25, enc.sink.out).bits, p.bits);
    EXPECT_EQ(enc.sink.out, encodePage(alg, p));
  }
}

TEST(T4Encode, UncompressedModeIsDecoded) {
  // Width 8, one 2-D line: extension 0000001111 (uncompressed), pels 1 (black),
  // 01 (white, black), 000001 (five white), exit 0000001 + tag 0 after no pels.
  // Then the line continues 2-D: V0 against the white reference ends it.
  std::string bits =
      "0000001111"
      "1"
      "01"
      "000001"
      "0000001"
      "0"
      "1";
  while (bits.size() % 8) bits += '0';
  std::vector<uint8_t> coded;
  for (size_t i = 0; i < bits.size(); i += 8)
    coded.push_back(static_cast<uint8_t>(std::stoi(bits.substr(i, 8), nullptr, 2)));
  uint16_t rc = 0;
  const Page got = decodePage(CCR_ALG_G4, 8, 1, coded, &rc);
  EXPECT_EQ(rc, CCR_D_CONTINUE);
  EXPECT_EQ(got.bits[0], 0xA0);  // 1 0 1 0 0 0 0 0
}

// A Group 4 page given as a string of code bits (zero-padded to whole bytes).
std::vector<uint8_t> bytesOfBits(std::string bits) {
  while (bits.size() % 8) bits += '0';
  std::vector<uint8_t> coded;
  for (size_t i = 0; i < bits.size(); i += 8)
    coded.push_back(static_cast<uint8_t>(std::stoi(bits.substr(i, 8), nullptr, 2)));
  return coded;
}

TEST(T4Decode, ModesAfterUncompressedPelsFindB1OfTheExitColour) {
  // Width 32. Line 1: horizontal (white 4, black 4), horizontal (white 12, black 4), V0:
  // black at 4..7 and 20..23, the reference of line 2.
  const std::string line1 = std::string("001") + "1011" + "011" + "001" + "001000" + "011" + "1";
  // Line 2: VL3 against b1 = 4 (the reference's first change) gives black from 1, V0 ends
  // it at 8; uncompressed pels 0 1 (white 8, black 9), then the exit code with its colour.
  const std::string line2 = std::string("0000010") + "1" + "0000001111" + "01" + "0000001";
  struct Case {
    const char* name;
    std::string rest;                                      // the exit colour tag and the modes after it
    std::vector<std::pair<uint32_t, uint32_t>> blackRuns;  // of line 2, [from, to)
  };
  const Case cases[] = {
      // White from 10: b1 = 20 (a white-to-black change), VR1 gives 21; then b1 = 24, V0;
      // then b1 = the line end, V0.
      {"exit_white", "0" + std::string("011") + "1" + "1", {{1, 8}, {9, 10}, {21, 24}}},
      // Black from 10: b1 = 24 (a black-to-white change), not 20; VL2 gives 22; then b1 =
      // the line end, V0.
      {"exit_black", "1" + std::string("000010") + "1", {{1, 8}, {9, 22}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page want = blankPage(32, 2);
    for (uint32_t x = 4; x < 8; ++x) want.set(x, 0, true);
    for (uint32_t x = 20; x < 24; ++x) want.set(x, 0, true);
    for (const auto& run : c.blackRuns)
      for (uint32_t x = run.first; x < run.second; ++x) want.set(x, 1, true);
    uint16_t rc = 0;
    const Page got = decodePage(CCR_ALG_G4, 32, 2, bytesOfBits(line1 + line2 + c.rest), &rc);
    EXPECT_EQ(rc, CCR_D_CONTINUE);
    EXPECT_EQ(got.bits, want.bits);
  }
}

// The decoder reads two short pass or vertical codes at once where both fit in its table's
// index; each must still act as the single code it is: a line may end on the first (the
// second starts the next line), and a second that is out of place fails as it would alone.
TEST(T4Decode, CodesReadInPairsActOneByOne) {
  // Width 16. Reference line for line 2: horizontal (white 4, black 4), V0: black [4, 8).
  const std::string ref = std::string("001") + "1011" + "011" + "1";
  struct Case {
    const char* name;
    std::string bits;
    uint32_t rows;
    uint16_t rc;
    std::vector<std::pair<uint32_t, uint32_t>> lastRowBlack;  // [from, to) of the last row
  };
  const Case cases[] = {
      // V0 ends line 1 at the width; the V0 after it is line 2.
      {"line_ends_on_the_first",
       "1"
       "1",
       2,
       CCR_D_CONTINUE,
       {}},
      {"vertical_vertical",
       "010"
       "1",
       1,
       CCR_D_CONTINUE,
       {{15, 16}}},
      // VL1 gives 15, then VR1 against b1 = 16 gives 17.
      {"second_past_the_width",
       "010"
       "011",
       1,
       CCR_T4_PAST,
       {}},
      // VL1 gives 15, then VL3 against b1 = 16 gives 13, left of a0.
      {"second_left_of_a0",
       "010"
       "0000010",
       1,
       CCR_T4_SHORT,
       {}},
      // Pass to b2 = 8, VL1 against b1 = 16 gives 15, V0 ends the line.
      {"pass_vertical",
       ref + "0001"
             "010"
             "1",
       2,
       CCR_D_CONTINUE,
       {{15, 16}}},
      // Pass to 8, pass to the width.
      {"pass_pass",
       ref + "0001"
             "0001",
       2,
       CCR_D_CONTINUE,
       {}},
      // Pass to 8, VR3 against b1 = 16 gives 19: eleven bits, the whole index.
      {"pass_then_past_the_width",
       ref + "0001"
             "0000011",
       2,
       CCR_T4_PAST,
       {}},
      // VL3 against b1 = 4 gives 1, pass (black) to b2 = 16 ends the line black.
      {"vertical_pass_to_the_end",
       ref + "0000010"
             "0001",
       2,
       CCR_D_CONTINUE,
       {{1, 16}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t rc = 0;
    const Page got = decodePage(CCR_ALG_G4, 16, c.rows, bytesOfBits(c.bits), &rc);
    EXPECT_EQ(rc, c.rc);
    if (c.rc != CCR_D_CONTINUE) continue;
    Page want = blankPage(16, c.rows);
    if (c.rows == 2 && c.bits.compare(0, ref.size(), ref) == 0)
      for (uint32_t x = 4; x < 8; ++x) want.set(x, 0, true);
    for (const auto& run : c.lastRowBlack)
      for (uint32_t x = run.first; x < run.second; ++x) want.set(x, c.rows - 1, true);
    EXPECT_EQ(got.bits, want.bits);
  }
}

TEST(T4Encode, LongPageKeepsGroup4FreeOfEolCodes) {
  // More lines than a 16-bit line counter can tell apart from "K reached".
  const uint32_t rows = 65535;
  const Page p = blankPage(8, rows);
  const auto coded = encodePage(CCR_ALG_G4, p);
  // All-white G4 lines are one V0 bit each: 65535 bits and the 24-bit EOFB.
  EXPECT_EQ(coded.size(), (rows + 24 + 7) / 8);
  EXPECT_EQ(decodePage(CCR_ALG_G4, 8, rows, coded).bits, p.bits);
}

}  // namespace
