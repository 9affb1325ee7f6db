// t4_corrupt_test.cpp: damaged coded data: truncated pages, random bytes and flipped
// bits end with an error status or with exactly the right rows, never with a crash, an
// overrun of the caller's buffers or an endless loop.
#include <gtest/gtest.h>

#include <random>

#include "ccr_testutil.h"

using namespace ccrtest;

namespace {

bool isError(uint16_t rc) { return rc >= 0x8000 && rc != CCR_END && rc != CCR_E_END_PENDING; }

// Decodes with guard bytes after the output and run-end buffers, checks they survive.
uint16_t decodeGuarded(uint16_t alg, uint32_t width, uint32_t rows, const std::vector<uint8_t>& coded,
                       Page* out, size_t chunk = 0) {
  Decoder dec(alg, width, rows, coded, chunk);
  const size_t outBytes = dec.obuf.size();
  dec.obuf.resize(outBytes + 64, 0xC5);
  const size_t reWords = dec.b1.size();
  dec.b1.resize(reWords + 32, 0xC5C5);
  dec.b2.resize(reWords + 32, 0xC5C5);
  dec.d.dbuf1 = dec.b1.data();
  dec.d.dbuf2 = dec.b2.data();
  dec.d.dobuffer = dec.obuf.data();
  const uint16_t rc = dec.run();
  for (size_t i = outBytes; i < dec.obuf.size(); ++i) EXPECT_EQ(dec.obuf[i], 0xC5) << "output overrun";
  for (size_t i = reWords; i < dec.b1.size(); ++i) {
    EXPECT_EQ(dec.b1[i], 0xC5C5) << "run-end buffer overrun";
    EXPECT_EQ(dec.b2[i], 0xC5C5) << "run-end buffer overrun";
  }
  if (out) {
    *out = blankPage(width, rows);
    std::memcpy(out->bits.data(), dec.obuf.data(),
                std::min(out->bits.size(), static_cast<size_t>(dec.d.donvalid)));
  }
  return rc;
}

class Corrupt : public ::testing::TestWithParam<int> {};

TEST_P(Corrupt, TruncatedPagesFailOrDecodeExactly) {
  const uint16_t alg = static_cast<uint16_t>(GetParam());
  const Page p = noisePage(97, 23, 31, 20);
  const auto coded = encodePage(alg, p);
  for (size_t len = 0; len < coded.size(); ++len) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> cut(coded.begin(), coded.begin() + len);
    Page got;
    const uint16_t rc = decodeGuarded(alg, 97, 23, cut, &got);
    if (rc == CCR_D_CONTINUE) {
      EXPECT_EQ(got.bits, p.bits);  // only the page's end codes were cut off
    } else {
      // Wherever the cut falls, in a code or between two, the data end: no code is invalid.
      EXPECT_EQ(rc, CCR_D_NODATA) << std::hex << rc;
    }
  }
}

TEST_P(Corrupt, RandomBytesEndWithAStatus) {
  const uint16_t alg = static_cast<uint16_t>(GetParam());
  std::mt19937 rng(static_cast<unsigned>(alg) + 100);
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<uint8_t> junk(1 + rng() % 600);
    for (auto& b : junk) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());  // zeros make EOL-like runs
    const uint32_t width = 1 + rng() % 300;
    const uint16_t rc = decodeGuarded(alg, width, 50, junk, nullptr, trial % 3 == 0 ? 5 : 0);
    EXPECT_TRUE(isError(rc) || rc == CCR_D_CONTINUE || rc == CCR_END) << std::hex << rc;
  }
}

TEST_P(Corrupt, FlippedBitsEndWithAStatus) {
  const uint16_t alg = static_cast<uint16_t>(GetParam());
  const Page p = noisePage(200, 30, 32, 15);
  const auto coded = encodePage(alg, p);
  std::mt19937 rng(77);
  for (int trial = 0; trial < 300; ++trial) {
    auto bad = coded;
    for (int k = 0; k < 1 + trial % 4; ++k)
      bad[rng() % bad.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    const uint16_t rc = decodeGuarded(alg, 200, 30, bad, nullptr);
    EXPECT_TRUE(isError(rc) || rc == CCR_D_CONTINUE || rc == CCR_END) << std::hex << rc;
  }
}

INSTANTIATE_TEST_SUITE_P(T4, Corrupt, ::testing::Values(0, 1, 2, 3, 4, 6));

TEST(CorruptBlock, UnknownWidthWithoutBufferSizeIsRefused) {
  // Nothing would bound the decoded line.
  Decoder dec(CCR_ALG_G3_1D, 0, 1, {0x00, 0x01});
  dec.d.dbuflen = 0;
  EXPECT_EQ(dec.run(), CCR_RE_TOO_SMALL);
}

TEST(CorruptBlock, EndOfDataInsideALineIsReportedOnResume) {
  // The input callback refuses in the middle of a line, leaving the continue code.
  const Page p = noisePage(300, 4, 33, 40);
  auto coded = encodePage(CCR_ALG_G4, p);
  Decoder dec(CCR_ALG_G4, 300, 4, coded, 10);
  dec.d.din_fct = [](dparms* d) -> int {
    d->drc = CCR_D_CONTINUE;
    return -1;
  };
  dec.d.dibuffer = dec.src.data.data();
  dec.d.dinmax = 10;  // the first ten bytes, then the refusal
  EXPECT_EQ(dec.run(), CCR_D_CONTINUE);
  EXPECT_EQ(dec.run(), CCR_D_NODATA);  // the broken line is not continued with wrong bits
}

TEST(CorruptBlock, EncoderRejectsBadRunEndLines) {
  // Input form 2: the callback hands run-end lines; bad ones are refused.
  struct Case {
    std::vector<uint16_t> line;
    uint16_t want;
  };
  const Case cases[] = {
      {{16, 0, 0, 0, 5, 3, 20, 20, 20}, CCR_T4_SHORT},  // descending
      {{16, 0, 0, 0, 5, 25, 25, 25}, CCR_T4_PAST},      // beyond the width
      {{16, 0,  0,  0,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 19, 19, 19, 19, 19,
        19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19},
       CCR_T4_SHORT},  // never reaches the width within the buffer
  };
  for (const auto& c : cases) {
    Encoder enc(CCR_ALG_G4, 20);
    static const std::vector<uint16_t>* current;
    current = &c.line;
    enc.e.eirunend = 2;
    enc.e.ein_fct = [](eparms* e) -> int {
      const size_t n = std::min(current->size(), static_cast<size_t>(e->ebuflen / 2));
      std::copy(current->begin(), current->begin() + n, e->ecursv);
      return 0;
    };
    encline(&enc.e);
    EXPECT_EQ(enc.e.erc, c.want);
  }
}

}  // namespace

namespace {

// Every line the decoder hands out (output form 2) is a well-formed run-end line: run
// ends strictly ascending below the width, then at least three copies of the width,
// the byte count covering them; checked on good, damaged and random data.
int checkLine(dparms* d) {
  const uint16_t* line = d->dcursv;
  const uint32_t w = d->dincol;
  const uint32_t words = line[0] / 2u;
  EXPECT_GE(line[0], 16);
  EXPECT_LE(words, d->dbuflen / 2u);
  uint32_t i = CCR_RE_HEAD;
  for (; line[i] < w; ++i) {
    if (i > CCR_RE_HEAD) {
      EXPECT_LT(line[i - 1], line[i]);
    }
  }
  EXPECT_GE(words, i + 3);
  for (uint32_t k = i; k < i + 3; ++k) EXPECT_EQ(line[k], w);
  return 0;
}

TEST_P(Corrupt, DecodedLinesAreAlwaysWellFormed) {
  const uint16_t alg = static_cast<uint16_t>(GetParam());
  std::mt19937 rng(static_cast<unsigned>(alg) + 500);
  const Page p = noisePage(150, 20, 34, 20);
  const auto good = encodePage(alg, p);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<uint8_t> data = good;
    if (trial % 2) {
      for (int k = 0; k < 3; ++k) data[rng() % data.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    } else if (trial > 0) {
      for (auto& b : data) b = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng());
    }
    Decoder dec(alg, 150, 20, data);
    dec.d.dorunend = 2;
    dec.d.dout_fct = checkLine;
    const uint16_t rc = dec.run();
    EXPECT_TRUE(isError(rc) || rc == CCR_D_CONTINUE || rc == CCR_END) << std::hex << rc;
  }
}

}  // namespace

namespace {

TEST(CorruptBlock, OutputIndicesBeyondTheBufferAreRefused) {
  const Page p = noisePage(64, 6, 35, 30);
  Decoder dec(CCR_ALG_G4, 64, 2, encodePage(CCR_ALG_G4, p));
  dec.obuf.resize(dec.obuf.size() + 64, 0xC5);
  dec.d.dobuffer = dec.obuf.data();
  ASSERT_EQ(dec.run(), CCR_D_CONTINUE);
  const size_t mark = dec.d.donmax;
  dec.d.donvalid = dec.d.donmax + 9;  // inconsistent indices left by the caller
  EXPECT_EQ(dec.run(), CCR_D_OUTUSED);
  for (size_t i = mark; i < dec.obuf.size(); ++i) EXPECT_EQ(dec.obuf[i], 0xC5) << i;
}

}  // namespace
