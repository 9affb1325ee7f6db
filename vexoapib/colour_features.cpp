// Colour feature computation: the palette-index counts of an object, weighted averages of
// palette colours, and the per-mille colour histogram over the 256-colour palette that
// clusters pels within small blocks before quantising them.
#include <cmath>
#include <cstdint>
#include <vector>

#include "kmxvexo.h"

// Walks image and mask in step from image to last inclusive. For each pel whose mask byte is
// nonzero, it counts that pel's palette index. With no masked pel it records an error and leaves
// all counts at zero, so callers must check the total themselves.
void ZvComputeLutHist(const unsigned char* image, const unsigned char* mask, const unsigned char* last,
                      int32_t* counts) {
  for (int i = 0; i < 256; ++i) counts[i] = 0;
  int64_t total = 0;
  for (const unsigned char* p = image; p <= last; ++p, ++mask) {
    if (*mask) {
      ++counts[*p];
      ++total;
    }
  }
  if (total == 0) ZvError(QERR_OBJ_NULL, QERR_NON_FATAL, "qcComp");
}

// Computes the mean of each table weighted by counts. For counts[5]=3 and counts[9]=1 with
// t1[5]=10 and t1[9]=30, avg1 is (30+30)/4 = 15.
void ZvColorAverage(const int32_t* counts, const double* t1, const double* t2, const double* t3, double* avg1,
                    double* avg2, double* avg3) {
  double w = 0, s1 = 0, s2 = 0, s3 = 0;
  for (int i = 0; i < 256; ++i) {
    w += counts[i];
    s1 += counts[i] * t1[i];
    s2 += counts[i] * t2[i];
    s3 += counts[i] * t3[i];
  }
  // All-zero counts make every sum zero, so dividing by 1 yields averages of 0.
  if (w == 0) w = 1;
  *avg1 = s1 / w;
  *avg2 = s2 / w;
  *avg3 = s3 / w;
}

namespace {

// Holds one colour group inside a block: its running mean colour and its number of pels.
struct LocalCluster {
  double mean[3];
  int32_t count;
};

}  // namespace

// Splits the object into k by k blocks along rows of lineLength pels. A block is used only if its
// four corner pels are masked. Each pel joins the nearest group when its city-block distance is
// under 225, or starts a new group otherwise. Each group's rounded mean is quantised to 16 levels
// per channel, mapped through indexTable to a cell, and credited with the group's size. The counts
// then become per-mille values.
void ZvComputeColorHistogram(const unsigned char* image, const unsigned char* mask, const unsigned char* last,
                             int32_t lineLength, const unsigned char* red, const unsigned char* green,
                             const unsigned char* blue, int32_t mask_size, const unsigned char* indexTable,
                             const unsigned char* lut, int32_t bins, int16_t* hist) {
  (void)lut;
  // The bin accumulator below has 256 entries, so no more cells are filled.
  if (bins > 256) bins = 256;
  for (int32_t i = 0; i < bins; ++i) hist[i] = 0;
  const int32_t k = mask_size;
  if (k <= 0 || lineLength <= 0 || last < image) {
    ZvError(QERR_OBJ_NULL, QERR_NON_FATAL, "qcComp");
    return;
  }
  auto* clusters = static_cast<LocalCluster*>(
      ZvMalloc(static_cast<size_t>(k) * k * sizeof(LocalCluster), QERR_MEM, QERR_FATAL));
  if (clusters == nullptr) return;  // error 10003 recorded; the histogram stays zero
  int64_t bin[256] = {0};
  int64_t total = 0;
  const int64_t span = last - image + 1;  // pels from the first to the last
  // Bands of k rows while the band's last row starts within the object.
  for (int64_t row = 0; (row + k - 1) * lineLength < span; row += k) {
    // Only whole blocks are used. For lineLength 10 and k 3, blocks start at columns 0, 3 and 6,
    // and column 9 is never clustered.
    for (int32_t col = 0; col + k <= lineLength; col += k) {
      const int64_t top = row * lineLength + col, bottom = (row + k - 1) * lineLength + col;
      // For k 3, lineLength 10 and span 95, rows 0, 3 and 6 are scanned. At row 6, column 6,
      // bottom is 86, and 88 is below 95, so the block is used.
      if (bottom + k - 1 >= span) continue;  // the block's last pel lies past the object
      if (!mask[top] || !mask[top + k - 1] || !mask[bottom] || !mask[bottom + k - 1]) continue;
      int32_t n = 0;
      for (int32_t y = 0; y < k; ++y) {
        for (int32_t x = 0; x < k; ++x) {
          const unsigned char v = image[top + static_cast<int64_t>(y) * lineLength + x];
          const double c[3] = {static_cast<double>(red[v]), static_cast<double>(green[v]),
                               static_cast<double>(blue[v])};
          // 768 is more than any city-block distance between two 8-bit triples, which is at most
          // 765.
          double best = 768;
          int32_t at = -1;
          for (int32_t j = 0; j < n; ++j) {
            const double d = std::fabs(c[0] - clusters[j].mean[0]) + std::fabs(c[1] - clusters[j].mean[1]) +
                             std::fabs(c[2] - clusters[j].mean[2]);
            if (d < best) {
              best = d;
              at = j;
            }
          }
          if (at >= 0 && best < 225) {
            LocalCluster& lc = clusters[at];
            ++lc.count;
            // Running mean: a group with mean 100 gaining 110 moves to count 2 and mean
            // (100+110)/2 = 105.
            for (int q = 0; q < 3; ++q) lc.mean[q] = ((lc.count - 1) * lc.mean[q] + c[q]) / lc.count;
          } else {
            clusters[n++] = LocalCluster{{c[0], c[1], c[2]}, 1};
          }
        }
      }
      for (int32_t j = 0; j < n; ++j) {
        // The mean is rounded and then divided by 16, giving 0 to 15 per channel. The index
        // cr*256+cg*16+cb lies in 0 to 4095. For a mean of (200.4, 31.6, 15.9), the channels round
        // to 200, 32 and 16, quantise to 12, 2 and 1, and give index 3105.
        const int cr = static_cast<int>(clusters[j].mean[0] + 0.5) / 16;
        const int cg = static_cast<int>(clusters[j].mean[1] + 0.5) / 16;
        const int cb = static_cast<int>(clusters[j].mean[2] + 0.5) / 16;
        bin[indexTable[cr * 256 + cg * 16 + cb]] += clusters[j].count;
        total += clusters[j].count;
      }
    }
  }
  ZvFree(clusters);
  // When the blocks supply at most 6k squared pels (54 for k 3), every masked pel in the span is
  // added directly on top of the block counts. For k 1, this happens when there are six masked
  // pels or fewer.
  if (total <= 6LL * k * k) {
    for (int64_t i = 0; i < span; ++i) {
      if (!mask[i]) continue;
      const unsigned char v = image[i];
      // Direct quantisation divides by 16 without rounding.
      bin[indexTable[(red[v] / 16) * 256 + (green[v] / 16) * 16 + blue[v] / 16]] += 1;
      ++total;
    }
  }
  // With nothing counted, the histogram stays all zero.
  if (total == 0) {
    ZvError(QERR_OBJ_NULL, QERR_NON_FATAL, "qcComp");
    return;
  }
  // Each cell becomes its per-mille share, rounded. 37 of 300 gives 123.3 plus 0.5, which stores
  // 123. Because of rounding, the cells need not sum to exactly 1000.
  for (int32_t i = 0; i < bins; ++i)
    hist[i] = static_cast<int16_t>(static_cast<double>(bin[i]) / total * 1000.0 + 0.5);
}

// Builds the index counts once, derives per-palette tables for raw bytes, Lab, Yiq and MTM, and
// stores each weighted average through ZvToFixed100. XYZ is used only as a step on the way to Lab
// and MTM. An empty object leaves all counts at zero, so every average comes out as 0.
void ZvComputeColorFeatures(const unsigned char* image, const unsigned char* lut, const unsigned char* mask,
                            int32_t width, int32_t height, ZvColorFeatureType* feature) {
  int32_t counts[256];
  const int64_t pels = static_cast<int64_t>(width) * height;
  if (pels <= 0) {
    for (int i = 0; i < 256; ++i) counts[i] = 0;
    ZvError(QERR_OBJ_NULL, QERR_NON_FATAL, "qcComp");
  } else {
    ZvComputeLutHist(image, mask, image + pels - 1, counts);
  }
  double codes[3][256], rgb[3][256], xyz[3][256], lab[3][256], yiq[3][256], mtm[3][256];
  for (int i = 0; i < 256; ++i)
    for (int c = 0; c < 3; ++c) codes[c][i] = lut[c * 256 + i];
  rgbLutToRGB(lut, lut + 256, lut + 512, rgb[0], rgb[1], rgb[2], 256);
  RGBtoXYZ(rgb[0], rgb[1], rgb[2], xyz[0], xyz[1], xyz[2], 256);
  XYZtoLab(xyz[0], xyz[1], xyz[2], lab[0], lab[1], lab[2], 256);
  RGBtoYiq(rgb[0], rgb[1], rgb[2], yiq[0], yiq[1], yiq[2], 256);
  XYZtoMTM(xyz[0], xyz[1], xyz[2], mtm[0], mtm[1], mtm[2], 256);
  // Pairs each table with the output array that receives its three averages.
  const struct {
    double (*table)[256];
    int32_t* out;
  } sets[4] = {{codes, feature->ColorAvgsRGB},
               {lab, feature->ColorAvgsLab},
               {yiq, feature->ColorAvgsYiq},
               {mtm, feature->ColorAvgsMTM}};
  for (const auto& s : sets) {
    double a[3];
    ZvColorAverage(counts, s.table[0], s.table[1], s.table[2], &a[0], &a[1], &a[2]);
    for (int c = 0; c < 3; ++c) s.out[c] = ZvToFixed100(a[c]);
  }
}

// Real images use 3 by 3 blocks. Otherwise the function uses single pels and scales every cell by
// the masked fraction, with no 0.95 threshold here.
void ZvComputeColorHistogramFeatures(const unsigned char* image, const unsigned char* lut,
                                     const unsigned char* mask, int32_t width, int32_t height, Boolean isReal,
                                     ZvColorFeatureType* feature) {
  const int64_t pels = static_cast<int64_t>(width) * height;
  if (pels <= 0) {
    for (int16_t& cell : feature->RGBHist) cell = 0;
    ZvError(QERR_OBJ_NULL, QERR_NON_FATAL, "qcComp");
    return;
  }
  const unsigned char* last = image + pels - 1;
  if (isReal) {
    ZvComputeColorHistogram(image, mask, last, width, lut, lut + 256, lut + 512, 3,
                            OrigRGBHistogramColorIndices256, lut, 256, feature->RGBHist);
    return;
  }
  ZvComputeColorHistogram(image, mask, last, width, lut, lut + 256, lut + 512, 1,
                          OrigRGBHistogramColorIndices256, lut, 256, feature->RGBHist);
  int64_t set = 0;
  for (int64_t i = 0; i < pels; ++i) set += mask[i] ? 1 : 0;
  const double f = static_cast<double>(set) / static_cast<double>(pels);
  for (int16_t& cell : feature->RGBHist) cell = static_cast<int16_t>(cell * f + 0.5);
}

// Averages count colour samples, each weighted by weight[i]. The RGB sums use 64-bit integers and
// the other spaces use doubles.
void ZvComputePickerColorFeatures(const void* weights, int32_t count, const int32_t* red,
                                  const int32_t* green, const int32_t* blue, const int32_t* weight,
                                  ZvColorFeatureType* feature) {
  (void)weights;
  int64_t w = 0, sr = 0, sg = 0, sb = 0;
  double lab[3] = {0, 0, 0}, yiq[3] = {0, 0, 0}, mtm[3] = {0, 0, 0};
  for (int32_t i = 0; i < count; ++i) {
    w += weight[i];
    sr += static_cast<int64_t>(weight[i]) * red[i];
    sg += static_cast<int64_t>(weight[i]) * green[i];
    sb += static_cast<int64_t>(weight[i]) * blue[i];
    // Each component is cast to an 8-bit value for conversion, so 256 becomes 0.
    const unsigned char r = static_cast<unsigned char>(red[i]);
    const unsigned char g = static_cast<unsigned char>(green[i]);
    const unsigned char b = static_cast<unsigned char>(blue[i]);
    double v[3];
    rgbLutToLab(&r, &g, &b, &v[0], &v[1], &v[2], 1);
    for (int c = 0; c < 3; ++c) lab[c] += weight[i] * v[c];
    rgbLutToYiq(&r, &g, &b, &v[0], &v[1], &v[2], 1);
    for (int c = 0; c < 3; ++c) yiq[c] += weight[i] * v[c];
    rgbLutToMTM(&r, &g, &b, &v[0], &v[1], &v[2], 1);
    for (int c = 0; c < 3; ++c) mtm[c] += weight[i] * v[c];
  }
  if (w == 0) w = 1;  // no weight: the sums stand, as for an object without pels
  // This is integer division before the conversion to double, so sums of 7 over a weight of 2 give
  // 3.
  feature->ColorAvgsRGB[0] = ZvToFixed100(static_cast<double>(sr / w));
  feature->ColorAvgsRGB[1] = ZvToFixed100(static_cast<double>(sg / w));
  feature->ColorAvgsRGB[2] = ZvToFixed100(static_cast<double>(sb / w));
  for (int c = 0; c < 3; ++c) {
    feature->ColorAvgsLab[c] = ZvToFixed100(lab[c] / static_cast<double>(w));
    feature->ColorAvgsYiq[c] = ZvToFixed100(yiq[c] / static_cast<double>(w));
    feature->ColorAvgsMTM[c] = ZvToFixed100(mtm[c] / static_cast<double>(w));
  }
}

// Quantises each sample like the pel fallback and adds its weight to that cell. When the total
// weight exceeds 100, the cell gains a rounded per-mille share: weight 50 of 200 adds 250.
// Otherwise the cell gains weight times 10, so weights 3 and 2 add 30 and 20.
void ZvComputePickerColorHistogramFeatures(const void* weights, int32_t count, const int32_t* red,
                                           const int32_t* green, const int32_t* blue, const int32_t* weight,
                                           ZvColorFeatureType* feature) {
  (void)weights;
  int64_t w = 0;
  for (int32_t i = 0; i < count; ++i) w += weight[i];
  for (int16_t& cell : feature->RGBHist) cell = 0;
  for (int32_t i = 0; i < count; ++i) {
    // Masking to 8 bits keeps the table index within 0 to 4095.
    const int32_t r = red[i] & 255, g = green[i] & 255, b = blue[i] & 255;
    int16_t& cell =
        feature->RGBHist[OrigRGBHistogramColorIndices256[(r / 16) * 256 + (g / 16) * 16 + b / 16]];
    if (w > 100)
      cell = static_cast<int16_t>(cell + static_cast<int32_t>(weight[i] * 1000.0 / w + 0.5));
    else
      cell = static_cast<int16_t>(cell + weight[i] * 10);
  }
}

// Computes the population standard deviation from running sums: sqrt(sumSq/n - mean squared). For
// sum 6, sumSq 14 and n 3, the mean is 2, the variance is 0.667 and the result is 0.816. A
// negative variance from rounding is reported as an error and gives 0.
double ZvComputeStdDbl(double sum, double sumSq, int32_t n) {
  const double mean = sum / n;
  const double variance = sumSq / n - mean * mean;
  if (variance < 0) {
    ZvError(QERR_CLR_SQRT, QERR_NON_FATAL, variance);
    return 0;
  }
  return std::sqrt(variance);
}

double ZvComputeStdInt(int32_t sum, int32_t sumSq, int32_t n) {
  // Converts the integer sums to double and defers to ZvComputeStdDbl.
  return ZvComputeStdDbl(static_cast<double>(sum), static_cast<double>(sumSq), n);
}

// Averages the palette red, green and blue over masked pels. With no masked pel it records an
// error and leaves the three outputs unwritten.
void ZvColorAverageLutOld(const unsigned char* image, const unsigned char* mask, const unsigned char* last,
                          const unsigned char* red, const unsigned char* green, const unsigned char* blue,
                          double* avgR, double* avgG, double* avgB) {
  double s[3] = {0, 0, 0};
  int64_t n = 0;
  for (const unsigned char* p = image; p <= last; ++p, ++mask) {
    if (!*mask) continue;
    s[0] += red[*p];
    s[1] += green[*p];
    s[2] += blue[*p];
    ++n;
  }
  if (n == 0) {
    ZvError(QERR_OBJ_NULL, QERR_NON_FATAL, "qcComp");
    return;
  }
  *avgR = s[0] / n;
  *avgG = s[1] / n;
  *avgB = s[2] / n;
}

// Reads the low 16 bits of each table entry as a signed value, so 0x0001FFFF counts as -1. With no
// masked pel the outputs are left unwritten.
void ZvColorAverageIntOld(const unsigned char* image, const unsigned char* mask, const unsigned char* last,
                          const int32_t* t1, const int32_t* t2, const int32_t* t3, double* avg1, double* avg2,
                          double* avg3) {
  double s[3] = {0, 0, 0};
  int64_t n = 0;
  for (const unsigned char* p = image; p <= last; ++p, ++mask) {
    if (!*mask) continue;
    s[0] += static_cast<int16_t>(t1[*p] & 0xFFFF);
    s[1] += static_cast<int16_t>(t2[*p] & 0xFFFF);
    s[2] += static_cast<int16_t>(t3[*p] & 0xFFFF);
    ++n;
  }
  if (n == 0) {
    ZvError(QERR_OBJ_NULL, QERR_NON_FATAL, "qcComp");
    return;
  }
  *avg1 = s[0] / n;
  *avg2 = s[1] / n;
  *avg3 = s[2] / n;
}
