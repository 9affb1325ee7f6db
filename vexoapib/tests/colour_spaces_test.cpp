// Tests of the colour spaces and the colour metric.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kmxvexo.h"

namespace {

// Rounds to ten significant digits, as the gamma table is stored.
double tenDigits(double v) {
  // Prints with %.10g and parses back, so 0.123456789012 becomes 0.123456789 and the comparison
  // with the table can be exact.
  char text[64];
  std::snprintf(text, sizeof text, "%.10g", v);
  return std::strtod(text, nullptr);
}

TEST(ColourSpaces, Fixed100ClampsAndRoundsHalvesAwayFromZero) {
  struct Case {
    double v;
    int32_t want;
  } cases[] = {{0.0, 0},
               {1.234, 123},
               {0.005, 1},
               {-0.005, -1},
               {-1.235, -124},
               {21474836.47, 2147483647},
               {1e300, 2147483647},
               {-21474836.48, -2147483647 - 1},
               {-1e300, -2147483647 - 1},
               {21474836.46, 2147483646}};
  // The cases expect scaling by 100, rounding halves away from zero and clamping to int32. For
  // example, -1.235 gives -124, 21474836.47 lands exactly on 2147483647, and 1e300 and -1e300
  // clamp to the two ends.
  for (const Case& c : cases) EXPECT_EQ(ZvToFixed100(c.v), c.want) << c.v;
}

TEST(ColourSpaces, GammaTableToTenDigits) {
  EXPECT_EQ(rgbToRGBTable[0], 0.0);
  EXPECT_EQ(rgbToRGBTable[255], 1.0);
  // The end points are exactly 0 and 1; between them each entry is (v / 255)^2.22 to ten
  // significant digits.
  for (int v = 1; v < 255; ++v) EXPECT_EQ(rgbToRGBTable[v], tenDigits(std::pow(v / 255.0, 2.22))) << v;
}

TEST(ColourSpaces, XyzMatricesAreInverses) {
  const double toXYZ[3][3] = {{Xr, Xg, Xb}, {Yr, Yg, Yb}, {Zr, Zg, Zb}};
  const double toRGB[3][3] = {{a1, a2, a3}, {a4, a5, a6}, {a7, a8, a9}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += toRGB[i][k] * toXYZ[k][j];
      // The product reaches the identity only to 1e-4, so the two matrices are inverses to about
      // four decimals.
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-4) << i << "," << j;
    }
}

TEST(ColourSpaces, LabWhiteAndRoundTrip) {
  double L, a, b;
  XYZtoLab(&Xn, &Yn, &Zn, &L, &a, &b, 1);
  // The reference white gives L = 100 and a = b = 0.
  EXPECT_NEAR(L, 100.0, 1e-12);
  EXPECT_NEAR(a, 0.0, 1e-12);
  EXPECT_NEAR(b, 0.0, 1e-12);
  // Above the linear segment: there the forward and inverse constants (903.3 against
  // 116 x 7.787) differ in the fifth digit, so only the cube-root branch inverts exactly.
  std::vector<double> X, Y, Z;
  for (double x = 0.01; x <= 1.0; x += 0.0625)
    for (double y = 0.01; y <= 1.0; y += 0.0625)
      for (double z = 0.01; z <= 1.1; z += 0.0625) {
        X.push_back(x);
        Y.push_back(y);
        Z.push_back(z);
      }
  // Grid points stay at or above 0.01 on each axis, with Z running a little further than X and Y.
  const int32_t n = static_cast<int32_t>(X.size());
  std::vector<double> Ls(n), As(n), Bs(n), X2(n), Y2(n), Z2(n);
  XYZtoLab(X.data(), Y.data(), Z.data(), Ls.data(), As.data(), Bs.data(), n);
  LabtoXYZ(Ls.data(), As.data(), Bs.data(), X2.data(), Y2.data(), Z2.data(), n);
  for (int32_t i = 0; i < n; ++i) {
    EXPECT_NEAR(X2[i], X[i], 1e-9);
    EXPECT_NEAR(Y2[i], Y[i], 1e-9);
    EXPECT_NEAR(Z2[i], Z[i], 1e-9);
  }
}

// The pinned palette colours: their codes and their MTM to two decimals.
struct Pinned {
  unsigned char r, g, b;
  double m1, m2, m3;
};
const Pinned kPinned[12] = {{8, 8, 8, -0.08, -0.06, -2.82},       {8, 8, 248, 14.75, 22.52, 13.74},
                            {8, 248, 8, -15.73, -12.16, 33.98},   {8, 248, 248, -8.58, 1.71, 35.58},
                            {248, 8, 8, 15.31, -9.74, 20.74},     {248, 8, 248, 19.08, 11.51, 24.01},
                            {248, 248, 8, -5.11, -12.36, 37.7},   {248, 248, 248, -0.96, -0.75, 39.06},
                            {56, 56, 56, -0.32, -0.25, 8.71},     {104, 104, 104, -0.51, -0.39, 17.49},
                            {152, 152, 152, -0.67, -0.52, 25.24}, {200, 200, 200, -0.82, -0.64, 32.37}};

double twoDecimals(double v) { return std::round(v * 100.0) / 100.0; }

TEST(ColourSpaces, MtmOfThePinnedColours) {
  for (const Pinned& p : kPinned) {
    double m[3];
    rgbLutToMTM(&p.r, &p.g, &p.b, &m[0], &m[1], &m[2], 1);
    // Values are compared after rounding to two decimals, the precision kPinned is written to.
    EXPECT_DOUBLE_EQ(twoDecimals(m[0]), p.m1) << int(p.r) << " " << int(p.g) << " " << int(p.b);
    EXPECT_DOUBLE_EQ(twoDecimals(m[1]), p.m2) << int(p.r) << " " << int(p.g) << " " << int(p.b);
    EXPECT_DOUBLE_EQ(twoDecimals(m[2]), p.m3) << int(p.r) << " " << int(p.g) << " " << int(p.b);
  }
  // The whole palette at once gives the same values as one colour at a time.
  unsigned char r[12], g[12], b[12];
  for (int i = 0; i < 12; ++i) {
    r[i] = kPinned[i].r;
    g[i] = kPinned[i].g;
    b[i] = kPinned[i].b;
  }
  double m1[12], m2[12], m3[12];
  rgbLutToMTM(r, g, b, m1, m2, m3, 12);
  for (int i = 0; i < 12; ++i) {
    double one[3];
    rgbLutToMTM(&r[i], &g[i], &b[i], &one[0], &one[1], &one[2], 1);
    // Batch and single conversions must agree exactly, not just to a tolerance.
    EXPECT_EQ(m1[i], one[0]);
    EXPECT_EQ(m2[i], one[1]);
    EXPECT_EQ(m3[i], one[2]);
  }
}

TEST(ColourSpaces, CodesOfPaletteMtm) {
  struct Case {
    double m1, m2, m3;
    int r, g, b;
  } cases[] = {
      {-13.5, -10.5, 33.0, 81, 236, 59}, {1.0, 2.0, 19.0, 117, 109, 132}, {16.0, 16.67, 18.67, 159, 26, 244}};
  for (const Case& c : cases) {
    unsigned char r, g, b;
    // These are the MTM values and codes of seed rows 12, 100 and 255 of the 256-colour palette.
    MTMTorgbLut(&c.m1, &c.m2, &c.m3, &r, &g, &b, 1);
    EXPECT_EQ(r, c.r);
    EXPECT_EQ(g, c.g);
    EXPECT_EQ(b, c.b);
  }
}

TEST(ColourSpaces, MtmRoundTripOverTheCellCentres) {
  std::vector<unsigned char> r, g, b;
  for (int c = 0; c < 4096; ++c) {
    r.push_back(static_cast<unsigned char>(16 * (c >> 8) + 8));
    g.push_back(static_cast<unsigned char>(16 * ((c >> 4) & 15) + 8));
    b.push_back(static_cast<unsigned char>(16 * (c & 15) + 8));
  }
  std::vector<double> R(4096), G(4096), B(4096), X(4096), Y(4096), Z(4096), M1(4096), M2(4096), M3(4096),
      X2(4096), Y2(4096), Z2(4096);
  rgbLutToRGB(r.data(), g.data(), b.data(), R.data(), G.data(), B.data(), 4096);
  RGBtoXYZ(R.data(), G.data(), B.data(), X.data(), Y.data(), Z.data(), 4096);
  XYZtoMTM(X.data(), Y.data(), Z.data(), M1.data(), M2.data(), M3.data(), 4096);
  MTMtoXYZ(M1.data(), M2.data(), M3.data(), X2.data(), Y2.data(), Z2.data(), 4096);
  // The MTM conversion and its inverse must recover XYZ to 1e-9 at each of the 4096 cell centres.
  for (int i = 0; i < 4096; ++i) {
    EXPECT_NEAR(X2[i], X[i], 1e-9) << i;
    EXPECT_NEAR(Y2[i], Y[i], 1e-9) << i;
    EXPECT_NEAR(Z2[i], Z[i], 1e-9) << i;
  }
  // White (linear 1, 1, 1) and black.
  const double one = 1.0, zero = 0.0;
  double x, y, z, m[3];
  RGBtoXYZ(&one, &one, &one, &x, &y, &z, 1);
  XYZtoMTM(&x, &y, &z, &m[0], &m[1], &m[2], 1);
  EXPECT_NEAR(m[0], -0.9809, 1e-4);
  EXPECT_NEAR(m[1], -0.7638, 1e-4);
  EXPECT_NEAR(m[2], 40.0015, 1e-4);
  const unsigned char k = 0;
  rgbLutToRGB(&k, &k, &k, &x, &y, &z, 1);
  // Code 0 maps to linear 0 on all channels, yet its MTM third coordinate is -6.4, not 0.
  EXPECT_EQ(x + y + z, 0.0);
  rgbLutToMTM(&k, &k, &k, &m[0], &m[1], &m[2], 1);
  EXPECT_EQ(m[0], 0.0);
  EXPECT_EQ(m[1], 0.0);
  EXPECT_NEAR(m[2], -6.4, 1e-12);
  (void)zero;
}

TEST(ColourSpaces, NewMtmIsTheScaledCholeskyFactor) {
  // Upper Cholesky factor of the quadratic form: A = U^T U.
  double U[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  for (int i = 0; i < 3; ++i) {
    double s = MTMqfm[i][i];
    for (int k = 0; k < i; ++k) s -= U[k][i] * U[k][i];
    U[i][i] = std::sqrt(s);
    for (int j = i + 1; j < 3; ++j) {
      double t = MTMqfm[i][j];
      for (int k = 0; k < i; ++k) t -= U[k][i] * U[k][j];
      U[i][j] = t / U[i][i];
    }
  }
  // Each entry of MTMqfmU must be the computed factor times MTMqfmUnormalizer, within 2e-8.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(MTMqfmU[i][j], MTMqfmUnormalizer * U[i][j], 2e-8);
  // Squared new-MTM distance is the quadratic-form distance times 0.000283417.
  const double p[3] = {3.5, -7.25, 21.0}, q[3] = {-1.0, 4.5, 30.0};
  double np[3], nq[3];
  MTMToNewMTM(&p[0], &p[1], &p[2], &np[0], &np[1], &np[2], 1);
  MTMToNewMTM(&q[0], &q[1], &q[2], &nq[0], &nq[1], &nq[2], 1);
  // If the new MTM is U scaled by c, its squared Euclidean distance is c^2 (p - q)^T A (p - q).
  // The ratio to the quadratic-form distance is then c^2, whatever p and q are.
  EXPECT_NEAR(ZvMTMmetric(np, nq, MTMEUC) / ZvMTMmetric(p, q, MTMQFM), 0.000283417, 1e-8);
}

TEST(ColourSpaces, GammaInverseClampsAndReports) {
  struct Case {
    double v;
    int code;
    bool error;
  } cases[] = {{1.005, 255, false}, {1.02, 255, true}, {-0.005, 0, false},
               {-0.02, 0, true},    {0.0, 0, false},   {1.0, 255, false}};
  // The cases expect a value 0.005 outside [0, 1] to clamp without an error, and a value 0.02
  // outside to clamp and report QERR_CLR_INVALID naming the channel. Each channel is tried in turn
  // with the others at 0.5.
  for (const Case& c : cases) {
    for (int channel = 0; channel < 3; ++channel) {
      double in[3] = {0.5, 0.5, 0.5};
      in[channel] = c.v;
      unsigned char out[3];
      // Clearing the error on each pass keeps an error left by the previous case from deciding the
      // no-error check.
      ZvInitializeErrorStructure();
      RGBTorgbLut(&in[0], &in[1], &in[2], &out[0], &out[1], &out[2], 1);
      EXPECT_EQ(out[channel], c.code) << c.v;
      // An untouched channel gives the inverse gamma of 0.5: 0.5^(1 / 2.22) * 255 + 0.5 is 187.1,
      // which becomes code 187.
      EXPECT_EQ(out[(channel + 1) % 3], static_cast<int>(std::pow(0.5, 1 / 2.22) * 255 + 0.5));
      if (c.error) {
        EXPECT_EQ(GetErrorMSGNumber(), QERR_CLR_INVALID);
        // Indexing the literal "RGB" by the channel picks the letter R, G or B for the message.
        const std::string want = std::string("Invalid ") + "RGB"[channel] + " value";
        EXPECT_NE(std::string(GetErrorMSG()).find(want), std::string::npos) << GetErrorMSG();
      } else {
        EXPECT_NE(GetErrorMSGNumber(), QERR_CLR_INVALID) << c.v;
      }
    }
  }
}

TEST(ColourSpaces, MetricKinds) {
  const double p[3] = {3.0, 4.0, 10.0};
  for (ZvMTMmetricType kind : {MTMEUC, MTMQFM, MTMHUE})
    EXPECT_NEAR(ZvMTMmetric(p, p, kind), 0.0, 1e-12) << kind;
  // Chroma angles pi/3 apart with equal radius 5 and value: c = 2, so 2 * 25 * 2.
  const double r = 5.0;
  const double a[3] = {r, 0.0, 10.0};
  const double b[3] = {r * std::cos(M_PI / 3), r * std::sin(M_PI / 3), 10.0};
  EXPECT_NEAR(ZvMTMmetric(a, b, MTMHUE), 100.0, 1e-9);
  // 359 degrees apart count as 1 degree apart.
  const double t1 = 0.5 * M_PI / 180, t2 = 359.5 * M_PI / 180;
  const double c[3] = {r * std::cos(t1), r * std::sin(t1), 10.0};
  const double d[3] = {r * std::cos(t2), r * std::sin(t2), 10.0};
  const double t = 3 * (M_PI / 180) / M_PI;
  EXPECT_NEAR(ZvMTMmetric(c, d, MTMHUE), 2 * r * r * (1 - std::sqrt(1 - 4 * t * t)), 1e-9);
  // Euclidean is the plain sum; an unknown kind counts as Euclidean.
  EXPECT_DOUBLE_EQ(ZvMTMmetric(a, p, MTMEUC), 4 + 16 + 0);
  EXPECT_DOUBLE_EQ(ZvMTMmetric(a, p, static_cast<ZvMTMmetricType>(7)), 20.0);
  // The quadratic form of a unit step in the value coordinate.
  const double e[3] = {3.0, 4.0, 11.0};
  // A unit step along the third coordinate picks out the form's third diagonal entry,
  // MTMqfm[2][2].
  EXPECT_DOUBLE_EQ(ZvMTMmetric(p, e, MTMQFM), MTMqfm[2][2]);
}

TEST(ColourSpaces, YiqEdgeCases) {
  const double zero = 0.0, one = 1.0;
  double y, i, q;
  // Black gives 0 for all three coordinates.
  RGBtoYiq(&zero, &zero, &zero, &y, &i, &q, 1);
  EXPECT_EQ(y, 0.0);
  EXPECT_EQ(i, 0.0);
  EXPECT_EQ(q, 0.0);
  RGBtoYiq(&zero, &one, &zero, &y, &i, &q, 1);
  EXPECT_DOUBLE_EQ(y, std::sqrt(0.5));
  EXPECT_EQ(i, 0.0);
  EXPECT_DOUBLE_EQ(q, 2.3 * 1.5 * std::pow(0.5, 0.25));
}

TEST(ColourSpaces, FindrootStopsAfterAThousandSteps) {
  // F(x) = sqrt(1 + x^2) + 1 has no root: Newton wanders and the counter runs out.
  testing::internal::CaptureStdout();
  double root = 0;
  int32_t iterations = 0;
  findroot(&root, 0.3, 0.0, 0.0, 1.0, 1.0, &iterations);
  const std::string out = testing::internal::GetCapturedStdout();
  // The count reads 1001 when the counter runs out, and the message is the first text printed.
  EXPECT_EQ(iterations, 1001);
  EXPECT_EQ(out.rfind("Findroot counter too large, error=", 0), 0u) << out;
  // The root is not checked against any value; a finite number and NaN both pass.
  EXPECT_TRUE(std::isfinite(root) || std::isnan(root));
  // A solvable case converges quickly.
  findroot(&root, 0.5, 1.0, 0.0, 1.0, 0.0, &iterations);
  EXPECT_NEAR(root, 1.0, 1e-9);
  EXPECT_LT(iterations, 50);
}

TEST(ColourSpaces, NearestTableEntryInLab) {
  unsigned char lut[768] = {0};
  for (int i = 0; i < 256; ++i) {
    lut[i] = static_cast<unsigned char>(i);
    lut[256 + i] = static_cast<unsigned char>(255 - i);
    lut[512 + i] = 40;
  }
  // Red runs from 0 to 255, green the reverse and blue stays 40, so each entry is a different
  // colour and an exact colour finds its own index.
  EXPECT_EQ(ZvFindColorInImageLut(lut, 10, 245, 40), 10);
  EXPECT_EQ(ZvFindColorInImageLut(lut, 200, 55, 40), 200);
  // Two equal entries: the scan from 255 down stops at the first exact match.
  lut[3] = 200;
  lut[256 + 3] = 55;
  EXPECT_EQ(ZvFindColorInImageLut(lut, 200, 55, 40), 200);
  // The Lab distance of a colour to itself is 0.
  EXPECT_DOUBLE_EQ(LabColorDistance(1, 2, 3, 1, 2, 3), 0.0);
}

}  // namespace
