// dither_test.cpp: ordered dither and the halftone screen, with their published values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "filters_testutil.h"

namespace {

using filters_test::Bytes;
using filters_test::runFilter;

// Fixture from the shared stream base; the dither tests add no state of their own.
class Dither : public filtsys_test::StreamTest {};

TEST_F(Dither, Extremes) {
  // 16 x 3 samples pack into 2 bytes a row, 6 in all. Black (0) is at most every matrix entry, so
  // every bit is set. White (255) is above the largest entry, 252, so no bit is set.
  EXPECT_EQ(runFilter(&VelrDitherFilter, ditherflt_param{16, 3, 8}, Bytes(48, 0)), Bytes(6, 0xFF));
  EXPECT_EQ(runFilter(&VelrDitherFilter, ditherflt_param{16, 3, 8}, Bytes(48, 255)), Bytes(6, 0x00));
}

TEST_F(Dither, SampleAgainstItsMatrixEntry) {
  // Row 1: column 0 compares with 128, column 1 with 64 (128 <= 128 sets, 128 > 64 not).
  Bytes in(16, 255);
  in[8] = 128;
  in[9] = 128;
  // Row 0 is all white and gives 0x00. In row 1 only column 0 is set, which is bit 0x80.
  EXPECT_EQ(runFilter(&VelrDitherFilter, ditherflt_param{8, 2, 8}, in), (Bytes{0x00, 0x80}));
}

// Reads of one byte at a time (piece 1) must give the same packing as larger reads.
TEST_F(Dither, RowEndFinishesTheByte) {
  // 10 samples a row: 2 bytes, the second holding 2 samples in its top bits.
  EXPECT_EQ(runFilter(&VelrDitherFilter, ditherflt_param{10, 2, 8}, Bytes(20, 0), 1),
            (Bytes{0xFF, 0xC0, 0xFF, 0xC0}));
}

TEST_F(Dither, PartialByteAtTheEndIsDropped) {
  // 13 samples are one whole row of 10 and 3 samples of the next. Only the first row's 2 bytes
  // come out, so an unfinished last row yields nothing.
  EXPECT_EQ(runFilter(&VelrDitherFilter, ditherflt_param{10, 2, 8}, Bytes(13, 0)), (Bytes{0xFF, 0xC0}));
}

TEST_F(Dither, AgainstTheMatrix) {
  const int width = 21;
  const int height = 11;
  const Bytes in = filters_test::testPlane(width, height);
  // The table is indexed [x % 8][y % 8], column first: x 1, y 1 reads 64, as in
  // SampleAgainstItsMatrixEntry.
  static const int mat[8][8] = {{0, 128, 32, 160, 8, 136, 40, 168},   {192, 64, 224, 96, 200, 72, 232, 104},
                                {48, 176, 16, 144, 56, 184, 24, 152}, {240, 112, 208, 80, 248, 120, 216, 88},
                                {12, 140, 44, 172, 4, 132, 36, 164},  {204, 76, 236, 108, 196, 68, 228, 100},
                                {60, 188, 28, 156, 52, 180, 20, 148}, {252, 124, 220, 92, 244, 116, 212, 84}};
  // (21 + 7) / 8 = 3 bytes a row, the last holding 5 samples in its top bits, times 11 rows gives
  // 33 bytes. The same 3 appears as y * 3 below.
  Bytes want(static_cast<size_t>((width + 7) / 8 * height), 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (in[static_cast<size_t>(y * width + x)] <= mat[x % 8][y % 8])
        want[static_cast<size_t>(y * 3 + x / 8)] |= static_cast<unsigned char>(0x80 >> (x % 8));
  // Pieces of 5 bytes end in mid row, so the packing must not depend on where a read stops.
  EXPECT_EQ(runFilter(&VelrDitherFilter, ditherflt_param{width, height, 8}, in, 5), want);
}

// ---- Halftone -------------------------------------------------------------------------------

class Halftone : public filtsys_test::StreamTest {
 protected:
  // HALFTONE_PSIZE is cleared before and after each test. SizeFromTheEnvironment sets it, and at
  // open its value replaces the record's cell size.
  void SetUp() override {
    StreamTest::SetUp();
    unsetenv("HALFTONE_PSIZE");
  }
  void TearDown() override {
    unsetenv("HALFTONE_PSIZE");
    StreamTest::TearDown();
  }
};

TEST_F(Halftone, CellSizeOneMatrix) {
  // With cell size 1 the screen has 9 levels: gray g has level 8 - floor(9 g / 256), and
  // a pixel of a constant plane is set when its matrix value is at most the level.
  const int expected[4][4] = {{8, 6, 1, 3}, {5, 7, 4, 2}, {1, 3, 8, 6}, {4, 2, 5, 7}};
  int matrix[4][4];
  for (auto& row : matrix)
    for (int& v : row) v = 99;
  std::set<int> counts;
  // Gray falls from 255 to 0, so the level only rises, from 0 to 8, and each pixel's minimum keeps
  // the first level that set it. Example: g 128 gives 8 - 1152 / 256 = 4, so the 8 pixels with
  // matrix values 1 to 4 are set.
  for (int g = 255; g >= 0; --g) {
    const int level = 8 - (g * 9) / 256;
    const Bytes out = runFilter(&VelrHalftoneFilter, ht_parms{4, 4, 0, 0, 0, 0, 1, 0, 0},
                                Bytes(16, static_cast<unsigned char>(g)));
    // Four rows of 4 pixels give one byte a row, with the pixels in the top four bits from 0x80
    // down.
    ASSERT_EQ(out.size(), 4u);
    int set = 0;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        if ((out[static_cast<size_t>(r)] & (0x80 >> c)) != 0) {
          ++set;
          matrix[r][c] = std::min(matrix[r][c], level);
        }
    counts.insert(set);
  }
  // Each of the 9 levels sets exactly 2 more pixels than the level below, from 0 to 16.
  EXPECT_EQ(counts, (std::set<int>{0, 2, 4, 6, 8, 10, 12, 14, 16}));
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(matrix[r][c], expected[r][c]) << r << "," << c;
}

TEST_F(Halftone, SizeFromTheEnvironment) {
  const std::string black(16, '\0');
  F_FILE* in = filtsys_test::memoryStream(black);
  // 70 is a cell size the open refuses, so F_ffilter fails. The record still ends up holding the
  // value from the environment.
  setenv("HALFTONE_PSIZE", "70", 1);
  ht_parms p{4, 4, 0, 0, 0, 0, 0, 0, 0};
  errno = 0;
  EXPECT_EQ(F_ffilter(in, &VelrHalftoneFilter, &p), nullptr);
  EXPECT_EQ(p.psize, 70);  // the caller's record takes the value
  // 0 from the environment replaces the 5 the caller puts in the record.
  setenv("HALFTONE_PSIZE", "0", 1);
  p.psize = 5;
  F_FILE* f = F_ffilter(in, &VelrHalftoneFilter, &p);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(p.psize, 0);
  // Cell size 2 (side 8): a black 4 x 4 plane sets every bit.
  EXPECT_EQ(filters_test::drainBytes(f), Bytes(4, 0xF0));
  F_fclose(f);
  F_fclose(in);
}

TEST_F(Halftone, OpenFailures) {
  F_FILE* in = filtsys_test::memoryStream("x");
  const struct {
    ht_parms parms;
    int code;
  } cases[] = {
      {{0, 4, 0, 0, 0, 0, 0, 0, 0}, 1},  {{4, -1, 0, 0, 0, 0, 0, 0, 0}, 1}, {{4, 4, 0, 0, 0, 0, 64, 0, 0}, 2},
      {{4, 4, 0, 0, 0, 0, -3, 0, 0}, 2}, {{4, 4, 0, 0, 0, 0, 63, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    ht_parms p = c.parms;
    F_FILE* f = F_ffilter(in, &VelrHalftoneFilter, &p);
    // F_ffilter gives a stream exactly when the open returns 0.
    EXPECT_EQ(f != nullptr, c.code == 0);
    if (f != nullptr) F_fclose(f);
    // The open's own code: call it directly on a scratch record.
    F_FILE probe{};
    p = c.parms;
    const int rc = VelrHalftoneFilter.FilterOpen(&probe, &p);
    EXPECT_EQ(rc, c.code);
    if (rc == 0) VelrHalftoneFilter.FilterClose(&probe);
  }
  F_fclose(in);
}

TEST_F(Halftone, Replication) {
  // 2 x 3 input to 5 x 8 output, cell size 1, black and white columns: rows repeat 2 and
  // 3 times, columns 2, 3 and 3 times.
  const Bytes in = {0, 255, 0, 255, 0, 255};
  // Input row 0 (0, 255, 0) with column repeats 2, 3, 3 gives bits 11 000 111 = 0xC7, and it is
  // used for 2 rows. Row 1 (255, 0, 255) gives 00 111 000 = 0x38 for 3 rows, so a black sample
  // sets its bit.
  const Bytes out = runFilter(&VelrHalftoneFilter, ht_parms{2, 3, 0, 0, 0, 0, 1, 5, 8}, in);
  EXPECT_EQ(out, (Bytes{0xC7, 0xC7, 0x38, 0x38, 0x38}));
}

TEST_F(Halftone, InputEndingEarly) {
  const std::string black(10, '\0');
  F_FILE* in = filtsys_test::memoryStream(black);
  ht_parms p{4, 4, 0, 0, 0, 0, 1, 0, 0};
  F_FILE* f = F_ffilter(in, &VelrHalftoneFilter, &p);
  ASSERT_NE(f, nullptr);
  testing::internal::CaptureStdout();
  Bytes out(4);
  // 10 bytes hold 2 whole rows of 4 and 2 samples of a third. The read delivers the 2 finished
  // rows, prints the message to stdout and sets the error flag.
  EXPECT_EQ(F_fread(out.data(), 1, 4, f), 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Not enough bytes in the input file\n");
  EXPECT_EQ(F_ferror(f), 1);
  F_fclose(f);
  F_fclose(in);
}

TEST_F(Halftone, RevealDeliversRows) {
  const std::string black(16, '\0');
  F_FILE* in = filtsys_test::memoryStream(black);
  ht_parms p{4, 4, 0, 0, 0, 0, 1, 0, 0};
  F_FILE* f = F_ffilter(in, &VelrHalftoneFilter, &p);
  ASSERT_NE(f, nullptr);
  int n = 0;
  while (F_fgetc(f) == 0xF0) ++n;
  EXPECT_EQ(n, 4);
  EXPECT_EQ(F_ferror(f), 0);
  F_fclose(f);
  F_fclose(in);
}

}  // namespace
