// geometry_test.cpp: crop and pad, rotation, area-averaging resize and line doubling,
// with the published values and netpbm's answers on the same planes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "filters_testutil.h"
#include "iutprintf_int.h"

namespace {

using filters_test::asBytes;
using filters_test::Bytes;
using filters_test::netpbm;
using filters_test::runFilter;
using filters_test::testPlane;

class Geometry : public filtsys_test::StreamTest {
 protected:
  // Writes a netpbm file into the scratch directory and returns its path.
  std::string fixture(const std::string& name, const std::string& content) {
    const std::string path = dir_.file(name);
    filtsys_test::writeFile(path, content);
    return path;
  }
  filtsys_test::ScratchDir dir_;
};

// ---- Crop and pad ----------------------------------------------------------------------------

TEST_F(Geometry, CropBilevelTakesWholeBytesAndMasksTheLast) {
  // Width 20 (3 bytes a line), 4 lines, cropped to 12 at x 8.
  const Bytes in = {0x11, 0x22, 0x3F, 0x44, 0x55, 0x6F, 0x77, 0x88, 0x9F, 0xAA, 0xBB, 0xCF};
  const Bytes out = runFilter(&VelrCropFilter, cropflt_param{4, 20, 4, 12, 0, 8, 1, 0, 0}, in);
  EXPECT_EQ(out, (Bytes{0x22, 0x30, 0x55, 0x60, 0x88, 0x90, 0xBB, 0xC0}));
}

TEST_F(Geometry, PadAroundAPlane) {
  const Bytes in = testPlane(10, 10);
  for (const int16_t bleed : {0, 1}) {
    SCOPED_TRACE(bleed);
    const Bytes out = runFilter(&VelrCropFilter, cropflt_param{10, 10, 12, 16, 1, 3, 8, 255, bleed}, in);
    ASSERT_EQ(out.size(), 16u * 12);
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 16; ++x) {
        int want = 255;
        if (y >= 1 && y <= 10 && x >= 3 && x < 13) want = in[static_cast<size_t>((y - 1) * 10 + x - 3)];
        if (bleed == 1 && y >= 1 && y <= 10 && x >= 13) want = in[static_cast<size_t>((y - 1) * 10 + 9)];
        ASSERT_EQ(out[static_cast<size_t>(y * 16 + x)], want) << x << "," << y;
      }
  }
}

TEST_F(Geometry, CropAndPadAsNetpbm) {
  const Bytes plane = testPlane(97, 61);
  const std::string gray = fixture("plane.pgm", filters_test::pgm(97, 61, plane));
  struct Case {
    const char* what;
    cropflt_param parms;
    std::string command;
  } cases[] = {
      {"crop", {61, 97, 30, 40, 5, 7, 8, 0, 0}, "pamcut -left 7 -top 5 -width 40 -height 30 " + gray},
      {"pad", {61, 97, 70, 110, 4, 5, 8, 255, 0}, "pnmpad -white -left 5 -right 8 -top 4 -bottom 5 " + gray},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto want = netpbm(c.command);
    EXPECT_EQ(runFilter(&VelrCropFilter, c.parms, plane), want.data);
  }
  // Bilevel: 96 x 61 (whole bytes, so no bit of a line is masked) cropped at x 16.
  Bytes bits(12 * 61);
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<unsigned char>(i * 37 + i / 12);
  const std::string bilevel = fixture("plane.pbm", filters_test::pbm(96, 61, bits));
  const auto want = netpbm("pamcut -left 16 -top 3 -width 40 -height 50 " + bilevel);
  EXPECT_EQ(runFilter(&VelrCropFilter, cropflt_param{61, 96, 50, 40, 3, 16, 1, 0, 0}, bits), want.data);
}

TEST_F(Geometry, CropRowsAndPadColumns) {
  // 10 x 10 to 16 x 4 at (3, 2): lines 2 to 5 of the input with 3 pad bytes either side;
  // the lines below the window are skipped, so the input is consumed to its end.
  const Bytes in = testPlane(10, 10);
  const std::string held = filters_test::asString(in);
  F_FILE* mem = filtsys_test::memoryStream(held);
  cropflt_param p{10, 10, 4, 16, 2, 3, 8, 7, 0};
  F_FILE* f = F_ffilter(mem, &VelrCropFilter, &p);
  ASSERT_NE(f, nullptr);
  const Bytes out = filters_test::drainBytes(f, 5);
  ASSERT_EQ(out.size(), 64u);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 16; ++x) {
      const int want = x >= 3 && x < 13 ? in[static_cast<size_t>((y + 2) * 10 + x - 3)] : 7;
      ASSERT_EQ(out[static_cast<size_t>(y * 16 + x)], want) << x << "," << y;
    }
  EXPECT_EQ(F_fgetc(mem), -1);
  F_fclose(f);
  F_fclose(mem);
}

TEST_F(Geometry, CropInputEndingEarly) {
  // Skipping left of the window when the input ends: the filter is done.
  const Bytes in = testPlane(10, 3);
  const Bytes out = runFilter(&VelrCropFilter, cropflt_param{10, 10, 10, 4, 0, 2, 8, 0, 0}, in);
  ASSERT_EQ(out.size(), 12u);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(out[static_cast<size_t>(y * 4 + x)], in[static_cast<size_t>(y * 10 + x + 2)]);
  // Skipping above the window when nothing comes: no output and no endless loop.
  EXPECT_TRUE(
      runFilter(&VelrCropFilter, cropflt_param{10, 10, 2, 10, 5, 0, 8, 0, 0}, testPlane(10, 3)).empty());
}

// ---- Rotation --------------------------------------------------------------------------------

TEST_F(Geometry, RotateSixBytes) {
  const struct {
    int32_t function;
    const char* expected;
  } cases[] = {{1, "cfbead"}, {2, "daebfc"}, {3, "fedcba"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    EXPECT_EQ(runFilter(&VelrRotateFilter, rotateflt_param{3, 2, c.function}, asBytes("abcdef"), 1),
              asBytes(c.expected));
  }
}

TEST_F(Geometry, RotateAsNetpbm) {
  const Bytes plane = testPlane(97, 61);
  const std::string gray = fixture("rotate.pgm", filters_test::pgm(97, 61, plane));
  const struct {
    int32_t function;
    const char* flip;
  } cases[] = {{1, "-ccw"}, {2, "-cw"}, {3, "-r180"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flip);
    const auto want = netpbm(std::string("pamflip ") + c.flip + " " + gray);
    EXPECT_EQ(runFilter(&VelrRotateFilter, rotateflt_param{97, 61, c.function}, plane), want.data);
  }
}

TEST_F(Geometry, RotateShortPlaneIsCompletedWithZero) {
  const Bytes out = runFilter(&VelrRotateFilter, rotateflt_param{3, 2, 3}, asBytes("abcd"));
  EXPECT_EQ(out, (Bytes{0, 0, 'd', 'c', 'b', 'a'}));
}

// ---- Resizing --------------------------------------------------------------------------------

TEST_F(Geometry, ScaleTwoSamples) {
  EXPECT_EQ(runFilter(&VelrScalingFilter, scalingflt_param{2, 1, 1, 1}, Bytes{0, 255}), (Bytes{127}));
  EXPECT_EQ(runFilter(&VelrScalingFilter, scalingflt_param{2, 1, 4, 1}, Bytes{0, 255}, 3),
            (Bytes{0, 0, 255, 255}));
}

// A plain area average in double precision: each output pixel the mean of the input area
// it covers, input pixels weighted by the part of them it covers.
Bytes areaAverage(const Bytes& in, int ow, int oh, int nw, int nh) {
  Bytes out(static_cast<size_t>(nw) * nh);
  const double sx = static_cast<double>(ow) / nw;
  const double sy = static_cast<double>(oh) / nh;
  for (int y = 0; y < nh; ++y)
    for (int x = 0; x < nw; ++x) {
      double sum = 0;
      double area = 0;
      for (int iy = static_cast<int>(y * sy); iy < oh && iy < (y + 1) * sy; ++iy) {
        const double hy = std::min<double>(iy + 1, (y + 1) * sy) - std::max<double>(iy, y * sy);
        for (int ix = static_cast<int>(x * sx); ix < ow && ix < (x + 1) * sx; ++ix) {
          const double hx = std::min<double>(ix + 1, (x + 1) * sx) - std::max<double>(ix, x * sx);
          sum += hx * hy * in[static_cast<size_t>(iy) * ow + ix];
          area += hx * hy;
        }
      }
      out[static_cast<size_t>(y) * nw + x] = static_cast<unsigned char>(sum / area);
    }
  return out;
}

TEST_F(Geometry, ScaleStaysNearTheAreaAverage) {
  const Bytes in = testPlane(97, 61);
  const struct { int nw, nh; } sizes[] = {{50, 31}, {200, 150}, {97, 13}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(std::to_string(s.nw) + "x" + std::to_string(s.nh));
    const Bytes got = runFilter(&VelrScalingFilter, scalingflt_param{97, 61, s.nw, s.nh}, in);
    const Bytes want = areaAverage(in, 97, 61, s.nw, s.nh);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_LE(std::abs(got[i] - want[i]), 2) << i;
  }
}

TEST_F(Geometry, ScaleFromShortInputComputesFromWhatItHas) {
  kmx::velloran::DiagnosticCapture diag;
  const Bytes out = runFilter(&VelrScalingFilter, scalingflt_param{4, 4, 2, 2}, Bytes(10, 200));
  // Rows 0 and 1 are whole; row 2 has 2 samples, row 3 none (both counted as 0).
  EXPECT_EQ(out, (Bytes{200, 200, 100, 0}));
  EXPECT_TRUE(diag.has(0, "Scaling filter read 2 of 4 bytes\n"));
  EXPECT_TRUE(diag.has(0, "Scaling filter read 0 of 4 bytes\n"));
}

TEST_F(Geometry, LineDoubling) {
  kmx::velloran::DiagnosticCapture diag;
  EXPECT_EQ(runFilter(&VelrScaleFilter, scaleflt_param{3, 2}, asBytes("abcdefg")), asBytes("abcabcdefdef"));
  EXPECT_TRUE(diag.has(0, "1 not 3 bytes read.\n"));
}

}  // namespace
