// ra2re_test.cpp: packed rows to encline buffers and back, against a per-pixel reference,
// on the worked cases and on random rows with every start bit and length.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "filtsys.h"
#include "ra2re.h"

namespace {

std::vector<uint16_t> encline(const std::vector<uint8_t>& row, int startbit, int nbits) {
  std::vector<uint16_t> buf(4 + nbits + 8, 0xEEEE);
  const int32_t count =
      ConvertScanlineToEnclineRE(row.data(), startbit, nbits, reinterpret_cast<RLBufferHeader*>(buf.data()));
  EXPECT_EQ(count, buf[0]);
  buf.resize(count / 2);
  return buf;
}

// The encline buffer made pixel by pixel.
std::vector<uint16_t> reference(const std::vector<uint8_t>& row, int startbit, int nbits) {
  std::vector<uint16_t> pos;
  int colour = 0;
  for (int i = 0; i < nbits; ++i) {
    const int x = startbit + i;
    const int pel = (row[x / 8] >> (7 - x % 8)) & 1;
    if (pel != colour) {
      pos.push_back(static_cast<uint16_t>(i));
      colour = pel;
    }
  }
  pos.push_back(static_cast<uint16_t>(nbits));
  if (pos.size() & 1) pos.push_back(pos.back());
  pos.push_back(pos.back());
  pos.push_back(pos.back());
  std::vector<uint16_t> out = {static_cast<uint16_t>(8 + 2 * pos.size()), 0, 0, 0};
  out.insert(out.end(), pos.begin(), pos.end());
  return out;
}

struct Worked {
  std::vector<uint8_t> row;
  int startbit, nbits;
  std::vector<uint16_t> want;
};

TEST(Ra2re, WorkedCases) {
  const Worked cases[] = {
      {{0x00}, 0, 8, {16, 0, 0, 0, 8, 8, 8, 8}},
      {{0xFF}, 0, 8, {16, 0, 0, 0, 0, 8, 8, 8}},
      {{0x0F}, 0, 8, {16, 0, 0, 0, 4, 8, 8, 8}},
      {{0x55}, 0, 8, {28, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 8}},
      {{0xAA}, 0, 8, {32, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 8, 8}},
      {{0xF0, 0x3C}, 4, 12, {20, 0, 0, 0, 6, 10, 12, 12, 12, 12}},  // positions count from pixel 4
      {{0x1F, 0xC0}, 0, 10, {16, 0, 0, 0, 3, 10, 10, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row[0] " << int(c.row[0]) << " from " << c.startbit);
    EXPECT_EQ(encline(c.row, c.startbit, c.nbits), c.want);
  }
  // Back to a row: black from 3 to 10 in a 10-pixel line.
  std::vector<uint16_t> buf = {16, 0, 0, 0, 3, 10, 10, 10};
  uint8_t row[2] = {0xAB, 0xCD};
  EXPECT_EQ(ReallyBasicEnclineBuffer2RasterLine(reinterpret_cast<RLBufferHeader*>(buf.data()), row), 1);
  EXPECT_EQ(row[0], 0x1F);
  EXPECT_EQ(row[1], 0xC0);
}

TEST(Ra2re, RandomRowsEveryOffsetAndLength) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 400; ++trial) {
    const int bytes = 1 + static_cast<int>(rng() % 40);
    std::vector<uint8_t> row(bytes);
    const int density = static_cast<int>(rng() % 4);
    for (auto& b : row) {
      // Mix of runs of whole white and black bytes (word skipping) and mixed bytes.
      const unsigned r = rng() % 8;
      b = density == 0 ? static_cast<uint8_t>(rng())
          : r < 3      ? 0x00
          : r < 6      ? 0xFF
                       : static_cast<uint8_t>(rng());
    }
    const auto copy = row;
    const int startbit = static_cast<int>(rng() % (8 * bytes));
    const int nbits = 1 + static_cast<int>(rng() % (8 * bytes - startbit));
    const auto got = encline(row, startbit, nbits);
    ASSERT_EQ(got, reference(row, startbit, nbits)) << "trial " << trial;
    EXPECT_EQ(row, copy);  // the row is never modified
    // And back: the pixels from startbit, packed from the high bit.
    std::vector<uint8_t> back((nbits + 7) / 8 + 4, 0x5A);
    ReallyBasicEnclineBuffer2RasterLine(reinterpret_cast<const RLBufferHeader*>(got.data()), back.data());
    for (int i = 0; i < nbits; ++i) {
      const int x = startbit + i;
      ASSERT_EQ((back[i / 8] >> (7 - i % 8)) & 1, (row[x / 8] >> (7 - x % 8)) & 1) << "pixel " << i;
    }
  }
}

TEST(Ra2re, FullBytesChainsPositionAndColour) {
  const uint8_t a[] = {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
  PelPosition out[64];
  out[0] = 100;
  int32_t colour = 1;
  EXPECT_EQ(FullBytesToRunEnds(6, a, out, &colour), 2);
  EXPECT_EQ(out[0], 100);  // black ends where the white bytes begin
  EXPECT_EQ(out[1], 140);  // black again for the last byte
  EXPECT_EQ(out[2], 148);  // the position after the bytes, not counted
  EXPECT_EQ(colour, 1);
  EXPECT_EQ(initializelookuptable(), 1);
  EXPECT_EQ(leadingZeroes[0], 8);
  EXPECT_EQ(leadingZeroes[0x10], 3);
  EXPECT_EQ(leadingOnes[0xFF], 8);
  EXPECT_EQ(leadingOnes[0xE0], 3);
}

TEST(Ra2re, ChecksReportThroughTheTraceOnlyOnceChosen) {
  // An odd number of positions: reported, the last ignored, the result unchanged.
  const PelPosition pairs[] = {2, 5, 7};
  uint8_t row[2] = {0, 0};
  EXPECT_EQ(NaiveOneBufferRE2Raster(3, pairs, row), 1);  // no trace chosen: nothing written
  EXPECT_EQ(row[0], 0x38);
  char tmpl[] = "/tmp/ra2retraceXXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  traceInit(tmpl);
  traceIncrementIndentLevel();
  EXPECT_EQ(NaiveOneBufferRE2Raster(3, pairs, row), 1);
  Trace("unit", "value %d", 7);
  traceDecrementIndentLevel();
  F_fclose(traceGetTraceFile());
  FILE* f = std::fopen(tmpl, "r");
  ASSERT_NE(f, nullptr);
  char text[512] = {0};
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  std::remove(tmpl);
  const std::string s(text, n);
  EXPECT_NE(s.find("---"), std::string::npos);
  EXPECT_NE(s.find("assertion n failed on line 31\n"), std::string::npos) << s;
  EXPECT_NE(s.find("---unit: value 7\n"), std::string::npos) << s;
  traceInit("-");
  EXPECT_EQ(traceGetTraceFile(), F_stdout);
}

}  // namespace
