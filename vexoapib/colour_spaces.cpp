// Colour spaces and the colour metric: the gamma table of 8-bit codes, RGB to CIE XYZ and
// back, XYZ to MTM (the transform to Munsell space) and its inverse, new MTM, L*a*b*, the
// engine's opponent space Yiq, and the squared MTM distances. Every routine is a plain
// function of its arguments; the shared data are constant tables.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "kmxvexo.h"

// Linear RGB to XYZ coefficients, one row per output component.
const double Xr = 0.3935, Xg = 0.3653, Xb = 0.1917;
const double Yr = 0.2124, Yg = 0.7011, Yb = 0.0866;
const double Zr = 0.0187, Zg = 0.1119, Zb = 0.9584;
// Coefficients XYZtoRGB applies, three per output row.
const double a1 = 3.5064, a2 = -1.7401, a3 = -0.5441;
const double a4 = -1.0693, a5 = 1.9778, a6 = 0.0352;
const double a7 = 0.0564, a8 = -0.197, a9 = 1.0499;
// Reference white that XYZtoLab and LabtoXYZ normalise by.
const double Xn = 0.950456, Yn = 1.0, Zn = 1.089058;
// Symmetric quadratic form ZvMTMmetric uses for MTMQFM.
const double MTMqfm[3][3] = {
    {3.34336, -1.51087, 0.54355}, {-1.51087, 3.25167, 0.338213}, {0.54355, 0.338213, 1.62904}};
const double MTMqfmUnormalizer = 0.016835;
const double MTMqfmU[3][3] = {
    {0.03078256181, -0.01391069316, 0.00500450678}, {0, 0.0269828013, 0.00613248545}, {0, 0, 0.019976124805}};

int32_t ZvToFixed100(double v) {
  if (v >= 21474836.47) return 2147483647;
  if (v <= -21474836.48) return -2147483647 - 1;
  const double h = v * 100.0;
  return static_cast<int32_t>(h < 0 ? h - 0.5 : h + 0.5);
}

namespace {

// Three scratch planes for a composite converter: the heap for n above one. When the
// allocation fails (error 10003 recorded) the converter goes element by element instead,
// with the same results.
class Scratch {
 public:
  // For n of at most one, the planes point at the single-element local_, so the element-by-element
  // fallback never allocates. Otherwise each plane is allocated, and ok_ stays false if one fails.
  explicit Scratch(int32_t n) {
    if (n <= 1) {
      for (int k = 0; k < 3; ++k) plane_[k] = &local_[k];
      ok_ = true;
      return;
    }
    const size_t bytes = static_cast<size_t>(n) * sizeof(double);
    for (int k = 0; k < 3; ++k) {
      plane_[k] = static_cast<double*>(ZvMalloc(bytes, QERR_MEM, QERR_FATAL));
      if (plane_[k] == nullptr) return;
    }
    ok_ = true;
  }
  // Local planes are members and are not freed. Heap planes are freed, including any allocated
  // before a failure.
  ~Scratch() {
    if (plane_[0] == &local_[0]) return;
    for (double* p : plane_) ZvFree(p);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  bool ok() const { return ok_; }
  double* operator[](int k) const { return plane_[k]; }

 private:
  double local_[3] = {0, 0, 0};
  double* plane_[3] = {nullptr, nullptr, nullptr};
  bool ok_ = false;
};

// The cube-root lightness function XYZtoMTM applies to Y and to scaled X and Z. toXYZ inverts it
// as t = ((v + 1.6) / 11.6)³.
double H(double t) { return 11.6 * std::cbrt(t) - 1.6; }

double labF(double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; }

// Inverts XYZtoMTM. It recovers d1 and d2 from M1 = (8.88 + 0.966·d1/h)·d1 and M2 = (8.025 +
// 2.558·d2/h)·d2, then undoes H for each channel.
void toXYZ(const double* M1, const double* M2, const double* M3, double* X, double* Y, double* Z, int32_t i) {
  const double m1 = M1[i], m2 = M2[i];
  const double s1 = m1 < 0 ? -1.0 : 1.0;
  const double s2 = m2 < 0 ? -1.0 : 1.0;
  double d1, d2;
  // On an axis, h equals |d|, so d/h is the sign of d. This equals the sign of m because 8.88 -
  // 0.966 and 8.025 - 2.558 are positive.
  if (m1 == 0) {
    d1 = 0;
    d2 = m2 / (8.025 + 2.558 * s2);
  } else if (m2 == 0) {
    d1 = m1 / (8.88 + 0.966 * s1);
    d2 = 0;
  } else if (std::fabs(m1) < std::fabs(m2)) {
    double u = 0;
    int32_t it = 0;
    findroot(&u, 8.025 * m1 / (8.88 * m2), 8.88 * m2, 0.966 * s2 * m2, 8.025 * m1, 2.558 * s2 * m1, &it);
    d2 = m2 / (8.025 + 2.558 * s2 / std::sqrt(1 + u * u));
    d1 = u * d2;
  } else {
    double u = 0;
    int32_t it = 0;
    findroot(&u, 8.88 * m2 / (8.025 * m1), 8.025 * m1, 2.558 * s1 * m1, 8.88 * m2, 0.966 * s1 * m2, &it);
    d1 = m1 / (8.88 + 0.966 * s1 / std::sqrt(1 + u * u));
    d2 = u * d1;
  }
  // M3 is four times H(Y), and X and Z were scaled by 1.02 and 0.847 before H, so those factors
  // are divided out here.
  const double v = M3[i] / 4.0;
  const double x = (v + d1 + 1.6) / 11.6, y = (v + 1.6) / 11.6, z = (v + d2 / 0.4 + 1.6) / 11.6;
  X[i] = x * x * x / 1.02;
  Y[i] = y * y * y;
  Z[i] = z * z * z / 0.847;
}

}  // namespace

// Each 8-bit code indexes rgbToRGBTable for its linear value.
void rgbLutToRGB(const unsigned char* r, const unsigned char* g, const unsigned char* b, double* R, double* G,
                 double* B, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    R[i] = rgbToRGBTable[r[i]];
    G[i] = rgbToRGBTable[g[i]];
    B[i] = rgbToRGBTable[b[i]];
  }
}

void RGBtoXYZ(const double* R, const double* G, const double* B, double* X, double* Y, double* Z, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const double r = R[i], g = G[i], b = B[i];
    X[i] = Xr * r + Xg * g + Xb * b;
    Y[i] = Yr * r + Yg * g + Yb * b;
    Z[i] = Zr * r + Zg * g + Zb * b;
  }
}

void XYZtoRGB(const double* X, const double* Y, const double* Z, double* R, double* G, double* B, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const double x = X[i], y = Y[i], z = Z[i];
    R[i] = a1 * x + a2 * y + a3 * z;
    G[i] = a4 * x + a5 * y + a6 * z;
    B[i] = a7 * x + a8 * y + a9 * z;
  }
}

void RGBTorgbLut(const double* R, const double* G, const double* B, unsigned char* r, unsigned char* g,
                 unsigned char* b, int32_t n) {
  const double* in[3] = {R, G, B};
  unsigned char* out[3] = {r, g, b};
  static const char* const names[3] = {"R", "G", "B"};
  for (int32_t i = 0; i < n; ++i) {
    for (int k = 0; k < 3; ++k) {
      const double v = in[k][i];
      if (v > 1.0) {
        out[k][i] = 255;
        if (v > 1.01) ZvError(QERR_CLR_INVALID, QERR_NON_FATAL, names[k], i, v);
      } else if (v < 0) {
        out[k][i] = 0;
        if (v < -0.01) ZvError(QERR_CLR_INVALID, QERR_NON_FATAL, names[k], i, v);
      } else {
        out[k][i] = static_cast<unsigned char>(std::pow(v, 1.0 / 2.22) * 255.0 + 0.5);
      }
    }
  }
}

// Example: when 1.02·X = Y = 0.847·Z, both differences are 0, so h is 0, M1 and M2 are 0, and Y =
// 1 gives M3 = 40.
void XYZtoMTM(const double* X, const double* Y, const double* Z, double* M1, double* M2, double* M3,
              int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const double m3 = H(Y[i]);
    const double d1 = H(1.02 * X[i]) - m3;
    const double d2 = 0.4 * (H(0.847 * Z[i]) - m3);
    const double h = std::sqrt(d1 * d1 + d2 * d2);
    if (h > 0) {
      M1[i] = (8.88 + 0.966 * d1 / h) * d1;
      M2[i] = (8.025 + 2.558 * d2 / h) * d2;
    } else {
      M1[i] = 0;
      M2[i] = 0;
    }
    M3[i] = 4.0 * m3;
  }
}

// Newton iteration on f(x) = (c - a·x)·sqrt(1 + x²) - b·x² + d, with fd its derivative. It stops
// when the step is at most 1e-7, or after 1000 steps with a printed message.
void findroot(double* root, double x0, double a, double b, double c, double d, int32_t* iterations) {
  double x = x0;
  double step = 1.0;
  int32_t count = 0;
  while (step > 1e-7) {
    const double q = std::sqrt(1 + x * x);
    const double f = (c - a * x) * q - b * x * x + d;
    const double fd = (c * x - a - 2 * a * x * x) / q - 2 * b * x;
    const double next = x - f / fd;
    step = std::fabs(next - x);
    ++count;
    if (count > 1000) {
      std::printf("Findroot counter too large, error=%f\n", step);
      break;
    }
    x = next;
  }
  *root = x;
  *iterations = count;
}

void MTMtoXYZ(const double* M1, const double* M2, const double* M3, double* X, double* Y, double* Z,
              int32_t n) {
  for (int32_t i = 0; i < n; ++i) toXYZ(M1, M2, M3, X, Y, Z, i);
}

// The earlier inverse: a fixed-point iteration on the chroma ratio that stops when its
// correction falls to 1e-7, with the older X and Z scale factors. Nothing calls it.
void MTMtoXYZold(const double* M1, const double* M2, const double* M3, double* X, double* Y, double* Z,
                 int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const double m1 = M1[i], m2 = M2[i];
    double d1 = m1 / 8.88, d2 = m2 / 8.025;
    for (int it = 0; it < 1000; ++it) {
      const double h = std::sqrt(d1 * d1 + d2 * d2);
      if (h == 0) break;
      const double n1 = m1 / (8.88 + 0.966 * d1 / h);
      const double n2 = m2 / (8.025 + 2.558 * d2 / h);
      const double corr = std::fabs(n1 - d1) + std::fabs(n2 - d2);
      d1 = n1;
      d2 = n2;
      if (corr <= 1e-7) break;
    }
    const double v = M3[i] / 4.0;
    const double x = (v + d1 + 1.6) / 11.6, y = (v + 1.6) / 11.6, z = (v + d2 / 0.4 + 1.6) / 11.6;
    X[i] = x * x * x * 0.98;
    Y[i] = y * y * y;
    Z[i] = z * z * z * 1.181;
  }
}

// Multiplies by the upper-triangular MTMqfmU. Each input is read into a local before any output is
// written, so the output may be the input planes.
void MTMToNewMTM(const double* M1, const double* M2, const double* M3, double* N1, double* N2, double* N3,
                 int32_t n) {
  const double(*U)[3] = MTMqfmU;
  for (int32_t i = 0; i < n; ++i) {
    const double m1 = M1[i], m2 = M2[i], m3 = M3[i];
    N1[i] = U[0][0] * m1 + U[0][1] * m2 + U[0][2] * m3;
    N2[i] = U[1][1] * m2 + U[1][2] * m3;
    N3[i] = U[2][2] * m3;
  }
}

// If the scratch planes cannot be allocated, it converts one element at a time instead.
void rgbLutToMTM(const unsigned char* r, const unsigned char* g, const unsigned char* b, double* M1,
                 double* M2, double* M3, int32_t n) {
  Scratch s(n);
  if (!s.ok()) {
    for (int32_t i = 0; i < n; ++i) rgbLutToMTM(r + i, g + i, b + i, M1 + i, M2 + i, M3 + i, 1);
    return;
  }
  rgbLutToRGB(r, g, b, s[0], s[1], s[2], n);
  // XYZ goes into the output planes, then MTM is computed in place element by element.
  RGBtoXYZ(s[0], s[1], s[2], M1, M2, M3, n);
  XYZtoMTM(M1, M2, M3, M1, M2, M3, n);
}

void rgbLutToNewMTM(const unsigned char* r, const unsigned char* g, const unsigned char* b, double* N1,
                    double* N2, double* N3, int32_t n) {
  rgbLutToMTM(r, g, b, N1, N2, N3, n);
  MTMToNewMTM(N1, N2, N3, N1, N2, N3, n);
}

// XYZtoRGB works in place in the scratch planes, which is valid because each element is read
// before it is written.
void MTMTorgbLut(const double* M1, const double* M2, const double* M3, unsigned char* r, unsigned char* g,
                 unsigned char* b, int32_t n) {
  Scratch s(n);
  if (!s.ok()) {
    for (int32_t i = 0; i < n; ++i) MTMTorgbLut(M1 + i, M2 + i, M3 + i, r + i, g + i, b + i, 1);
    return;
  }
  MTMtoXYZ(M1, M2, M3, s[0], s[1], s[2], n);
  XYZtoRGB(s[0], s[1], s[2], s[0], s[1], s[2], n);
  RGBTorgbLut(s[0], s[1], s[2], r, g, b, n);
}

// CIE L*a*b* with the linear segment below 0.008856, applied to both L and the f terms.
void XYZtoLab(const double* X, const double* Y, const double* Z, double* L, double* a, double* b, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const double y = Y[i] / Yn;
    const double fx = labF(X[i] / Xn), fy = labF(y), fz = labF(Z[i] / Zn);
    L[i] = y > 0.008856 ? 116.0 * std::cbrt(y) - 16.0 : 903.3 * y;
    a[i] = 500.0 * (fx - fy);
    b[i] = 200.0 * (fy - fz);
  }
}

// t0 is f(0.008856) on the linear segment, the boundary where each cube is exchanged for the
// linear inverse.
void LabtoXYZ(const double* L, const double* a, const double* b, double* X, double* Y, double* Z, int32_t n) {
  const double t0 = 7.787 * 0.008856 + 16.0 / 116.0;
  for (int32_t i = 0; i < n; ++i) {
    const double l = L[i];
    const double fy = (l + 16.0) / 116.0;
    const double fx = fy + a[i] / 500.0;
    const double fz = fy - b[i] / 200.0;
    Y[i] = fy > t0 ? Yn * fy * fy * fy : Yn * l / 903.3;
    X[i] = fx > t0 ? Xn * fx * fx * fx : Xn * (fx - 16.0 / 116.0) / 7.787;
    Z[i] = fz > t0 ? Zn * fz * fz * fz : Zn * (fz - 16.0 / 116.0) / 7.787;
  }
}

void RGBtoLab(const double* R, const double* G, const double* B, double* L, double* a, double* b, int32_t n) {
  Scratch s(n);
  if (!s.ok()) {
    for (int32_t i = 0; i < n; ++i) RGBtoLab(R + i, G + i, B + i, L + i, a + i, b + i, 1);
    return;
  }
  RGBtoXYZ(R, G, B, s[0], s[1], s[2], n);
  XYZtoLab(s[0], s[1], s[2], L, a, b, n);
}

void RGBtoXYZtoLab(const double* R, const double* G, const double* B, double* X, double* Y, double* Z,
                   double* L, double* a, double* b, int32_t n) {
  RGBtoXYZ(R, G, B, X, Y, Z, n);
  XYZtoLab(X, Y, Z, L, a, b, n);
}

void rgbLutToLab(const unsigned char* r, const unsigned char* g, const unsigned char* b, double* L, double* a,
                 double* bb, int32_t n) {
  Scratch s(n);
  if (!s.ok()) {
    for (int32_t i = 0; i < n; ++i) rgbLutToLab(r + i, g + i, b + i, L + i, a + i, bb + i, 1);
    return;
  }
  rgbLutToRGB(r, g, b, s[0], s[1], s[2], n);
  RGBtoLab(s[0], s[1], s[2], L, a, bb, n);
}

// Lightness is the square root of a weighted luminance. The chroma (u, v) is scaled by k times the
// fourth root of luminance, so grey r = g = b = 1 gives Y = 1 and i = q = 0.
void RGBtoYiq(const double* R, const double* G, const double* B, double* Y, double* i, double* q, int32_t n) {
  for (int32_t e = 0; e < n; ++e) {
    const double r = R[e], g = G[e], b = B[e];
    const double lum = 0.35 * r + 0.5 * g + 0.15 * b;
    const double s = r + b;
    double u, v, k;
    // Black keeps k = 100, but luminance 0 zeroes it. Pure green gets v = 1 and k = 1.5.
    if (s == 0) {
      u = 0;
      if (g == 0) {
        v = 0;
        k = 100;
      } else {
        v = 1;
        k = 1.5;
      }
    } else {
      u = (r - b) / s;
      v = (g - s / 2) / (g + s / 2);
      const double m = std::sqrt(u * u + v * v);
      k = m > 0 ? (m + 0.5) / m : 0;
    }
    k *= std::pow(lum, 0.25);
    Y[e] = std::sqrt(lum);
    i[e] = 1.5 * u * k;
    q[e] = 2.3 * v * k;
  }
}

void rgbLutToYiq(const unsigned char* r, const unsigned char* g, const unsigned char* b, double* Y, double* i,
                 double* q, int32_t n) {
  Scratch s(n);
  if (!s.ok()) {
    for (int32_t e = 0; e < n; ++e) rgbLutToYiq(r + e, g + e, b + e, Y + e, i + e, q + e, 1);
    return;
  }
  rgbLutToRGB(r, g, b, s[0], s[1], s[2], n);
  RGBtoYiq(s[0], s[1], s[2], Y, i, q, n);
}

// Squared distance in MTM: dᵀ·MTMqfm·d for MTMQFM, a hue-weighted form for MTMHUE, and plain
// squared Euclidean for any other kind.
double ZvMTMmetric(const double* a, const double* b, ZvMTMmetricType kind) {
  if (kind == MTMQFM) {
    const double d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    double sum = 0;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) sum += d[i] * d[j] * MTMqfm[i][j];
    return sum;
  }
  // dt is the hue angle between the two colours in 0..π, so t lies in 0..3 and c runs from 0 up to
  // 2 at sixty degrees and beyond. Example: opposite hues give 0.5·dv² + (r1 + r2)².
  if (kind == MTMHUE) {
    const double r1 = std::sqrt(a[0] * a[0] + a[1] * a[1]);
    const double r2 = std::sqrt(b[0] * b[0] + b[1] * b[1]);
    const double dt0 = std::atan2(a[1], a[0]) - std::atan2(b[1], b[0]);
    const double dt =
        std::fmin(std::fabs(dt0), std::fmin(std::fabs(dt0 + 2 * M_PI), std::fabs(dt0 - 2 * M_PI)));
    const double dr = r1 - r2, dv = a[2] - b[2];
    const double t = 3 * dt / M_PI;
    double c;
    if (t <= 0.5)
      c = 1 - std::sqrt(1 - 4 * t * t);
    else if (t <= 1)
      c = 1 + std::sqrt(1 - 4 * (t - 1) * (t - 1));
    else
      c = 2;
    return 0.5 * dv * dv + dr * dr + 2 * r1 * r2 * c;
  }
  double sum = 0;
  for (int i = 0; i < 3; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return sum;
}

// Squared L*a*b* difference. The integer arguments go straight in as the R, G, B doubles, and each
// colour is converted with n = 1, so Scratch uses its local storage.
double LabColorDistance(uint32_t r1, uint32_t g1, uint32_t b1, uint32_t r2, uint32_t g2, uint32_t b2) {
  const double R[2] = {static_cast<double>(r1), static_cast<double>(r2)};
  const double G[2] = {static_cast<double>(g1), static_cast<double>(g2)};
  const double B[2] = {static_cast<double>(b1), static_cast<double>(b2)};
  double L[2], A[2], Bb[2];
  for (int k = 0; k < 2; ++k) RGBtoLab(R + k, G + k, B + k, L + k, A + k, Bb + k, 1);
  return (L[0] - L[1]) * (L[0] - L[1]) + (A[0] - A[1]) * (A[0] - A[1]) + (Bb[0] - Bb[1]) * (Bb[0] - Bb[1]);
}

// Scans the three 256-byte planes from 255 down. Strict comparison keeps the highest index among
// equal distances, and the scan stops at the first distance below 0.01.
int32_t ZvFindColorInImageLut(const unsigned char* lut, uint32_t r, uint32_t g, uint32_t b) {
  double best = 3.4028234663852886e38;
  int32_t index = 0;
  for (int32_t i = 255; i >= 0; --i) {
    const double d = LabColorDistance(lut[i], lut[256 + i], lut[512 + i], r, g, b);
    if (d < best) {
      best = d;
      index = i;
    }
    if (d < 0.01) break;
  }
  return index;
}
