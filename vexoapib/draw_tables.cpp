// draw_tables.cpp: the draw distance. The class-wide tables (squared draw colour distances,
// burst thresholds and their inverse), the per-cell tables of a query's objects, and the
// distance of a query to a catalogued grid. Distances are fixed point: 65536 is 1.0.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kmxvexo.h"

namespace {

// Fixed-point 1.0, also the largest raw distance: the squared-distance matrix is scaled so its
// farthest pair is exactly this.
constexpr int32_t kOne = 65536;
constexpr int32_t kObjectStart = 1073741823;  // hexadecimal 3FFFFFFF

// Row pointers index into one contiguous rows × columns block, so table[0] is the block. If either
// allocation fails, both are freed and null is returned.
int32_t** newTable(int32_t rows, int32_t columns) {
  auto** table =
      static_cast<int32_t**>(ZvMalloc(sizeof(int32_t*) * static_cast<size_t>(rows), QERR_MEM, QERR_FATAL));
  auto* block = static_cast<int32_t*>(ZvMalloc(
      sizeof(int32_t) * static_cast<size_t>(rows) * static_cast<size_t>(columns), QERR_MEM, QERR_FATAL));
  if (table == nullptr || block == nullptr) {
    ZvFree(table);
    ZvFree(block);
    return nullptr;
  }
  for (int32_t r = 0; r < rows; ++r) table[r] = block + static_cast<size_t>(r) * static_cast<size_t>(columns);
  return table;
}

// Takes the pointer by reference and nulls it, so a second call does nothing.
void freeTable(int32_t**& table) {
  if (table != nullptr) {
    ZvFree(table[0]);
    ZvFree(table);
  }
  table = nullptr;
}

}  // namespace

const double ZvDrawFeatureClass::sigma = 7.0;
const double ZvDrawFeatureClass::sigma2 = 7.0 * 7.0;
const double ZvDrawFeatureClass::sigma2inv = 1.0 / (7.0 * 7.0);
const double ZvDrawFeatureClass::wt = 1.5;
int32_t ZvDrawFeatureClass::DrawColorSqrDistanceMatrix[64][64];
int32_t ZvDrawFeatureClass::burstThresh[65536];
int32_t* ZvDrawFeatureClass::reburstValue = nullptr;
int32_t ZvDrawFeatureClass::reburstCount = 0;

// Squared Euclidean distances between the 64 draw colours after MTMToNewMTM, scaled so the
// farthest pair is kOne. The diagonal is 0 and the matrix is symmetric. A pair at a quarter of the
// largest squared distance gets 16384.
void ZvDrawFeatureClass::BuildSqrDistanceMatrix() {
  double m1[64], m2[64], m3[64], n1[64], n2[64], n3[64];
  for (int c = 0; c < 64; ++c) {
    m1[c] = OrigHistogramColors64[c].MTM1;
    m2[c] = OrigHistogramColors64[c].MTM2;
    m3[c] = OrigHistogramColors64[c].MTM3;
  }
  MTMToNewMTM(m1, m2, m3, n1, n2, n3, 64);
  double d2[64][64];
  double largest = 0;
  for (int i = 0; i < 64; ++i) {
    for (int j = 0; j < 64; ++j) {
      const double a = n1[i] - n1[j], b = n2[i] - n2[j], c = n3[i] - n3[j];
      d2[i][j] = a * a + b * b + c * c;
      if (d2[i][j] > largest) largest = d2[i][j];
    }
  }
  for (int i = 0; i < 64; ++i)
    for (int j = 0; j < 64; ++j)
      DrawColorSqrDistanceMatrix[i][j] = largest > 0 ? static_cast<int32_t>(d2[i][j] * kOne / largest) : 0;
}

// For x = i/65536, stores 65536 × ln(wt / (e^(-σ²x) + wt - 1)) / σ²; x = 0 gives ln(1.5 / 1.5) =
// 0. reburstCount is the largest threshold and reburstValue has that many entries, so burst's
// bound check keeps every read in range.
void ZvDrawFeatureClass::BuildBurstThresh() {
  int32_t largest = 0;
  for (int32_t i = 0; i < 65536; ++i) {
    const double x = i / 65536.0;
    burstThresh[i] =
        static_cast<int32_t>(65536.0 * sigma2inv * std::log(wt / (std::exp(-sigma2 * x) + wt - 1)));
    if (burstThresh[i] > largest) largest = burstThresh[i];
  }
  // A rebuild replaces the previous inverse table.
  delete[] reburstValue;
  reburstCount = largest;
  reburstValue = new int32_t[largest > 0 ? largest : 1];
  for (int32_t k = 0; k < largest; ++k) {
    const double x = k / 65536.0;
    reburstValue[k] =
        static_cast<int32_t>(65536.0 * -sigma2inv * std::log(wt * std::exp(-sigma2 * x) + 1 - wt));
  }
}

// Called with the 3×3 minimum and the cell's own raw value. The minimum, clamped to 0..65535,
// picks the threshold. A raw value below it is remapped through reburstValue; otherwise the
// minimum is returned. When the minimum is 0, the threshold is 0, nothing passes, and 0 comes
// back.
int32_t ZvDrawFeatureClass::burst(int32_t inttmp0, int32_t inttmp1) {
  const int32_t at = inttmp0 < 0 ? 0 : (inttmp0 > 65535 ? 65535 : inttmp0);
  if (inttmp1 >= 0 && inttmp1 < burstThresh[at] && inttmp1 < reburstCount) return reburstValue[inttmp1];
  return inttmp0;
}

// Maps the object distance to 1 - e^(-σ²a) and the halo distance to e^(-σ²b), averages the two and
// inverts with -ln(1 - s)/σ². Both 0 gives s = 0.5 and about 927 (0.0141). s at or past the value
// of distance 1.0 returns kOne.
int32_t ZvDrawFeatureClass::combine(int32_t objdist, int32_t halodist) {
  const double a = objdist / 65536.0;
  const double b = halodist / 65536.0;
  const double s = ((1 - std::exp(-sigma2 * a)) + std::exp(-sigma2 * b)) * 0.5;
  if (s >= 1 - std::exp(-sigma2)) return kOne;
  return static_cast<int32_t>(65536.0 * -sigma2inv * std::log(1 - s));
}

// The quadratic form dᵀSd of the histogram difference, divided by 1,000,000. Rows with d[i] = 0
// are skipped since they add nothing, and each inner sum is accumulated in float.
double ZvDrawFeatureClass::PrescoreDrawDist(const int16_t* drawHist1, const int16_t* drawHist2) {
  double d[64];
  for (int i = 0; i < 64; ++i) d[i] = static_cast<double>(drawHist1[i]) - drawHist2[i];
  double sum = 0;
  for (int i = 0; i < 64; ++i) {
    if (d[i] == 0) continue;
    float inner = 0;
    for (int j = 0; j < 64; ++j) inner += static_cast<float>(d[j] * DrawColorSimilarityMatrix[i][j]);
    sum += d[i] * inner;
  }
  return sum / 1000000.0;
}

// matchDistTable only aliases the raw or burst table, so it is nulled rather than freed. It would
// dangle otherwise. With objectList null, a later call only resets the count.
void ZvDrawFeatureClass::FreeDrawObjectList() {
  if (objectList != nullptr) {
    for (int16_t o = 0; o < numObjects; ++o) {
      ObjectListType& object = objectList[o];
      for (int16_t k = 0; object.indices != nullptr && k < object.counter; ++k) {
        freeTable(object.indices[k].rawDistTable);
        freeTable(object.indices[k].burstDistTable);
        freeTable(object.indices[k].haloDistTable);
        object.indices[k].matchDistTable = nullptr;
      }
      ZvFree(object.indices);
    }
    ZvFree(objectList);
  }
  objectList = nullptr;
  numObjects = 0;
}

// Each table has (maxU + maxD + 3) rows and (maxL + maxR + 3) columns: every shift the object can
// make, plus one ring on each side for the 3×3 reads. With maxU 2 and maxD 4 that is 9 rows. Only
// boundary cells get a halo table.
int ZvDrawFeatureClass::SetupElementDistTables() {
  for (int16_t o = 0; o < numObjects; ++o) {
    ObjectListType& object = objectList[o];
    const int32_t rows = object.offsets.maxU + object.offsets.maxD + 3;
    const int32_t columns = object.offsets.maxL + object.offsets.maxR + 3;
    for (int16_t k = 0; k < object.counter; ++k) {
      ObjectIndicesType& cell = object.indices[k];
      cell.rawDistTable = newTable(rows, columns);
      cell.burstDistTable = newTable(rows, columns);
      cell.haloDistTable = cell.bdry != 0 ? newTable(rows, columns) : nullptr;
      cell.matchDistTable = cell.rawDistTable;
      if (cell.rawDistTable == nullptr || cell.burstDistTable == nullptr ||
          (cell.bdry != 0 && cell.haloDistTable == nullptr))
        return -1;
    }
  }
  return 0;
}

// For each object, tries every shift within ±maxoffset that its offsets allow, averages its cells'
// match distances and keeps the smallest. Halo, when on, is combined in first. The result is the
// mean of these bests in units of 1.0, or 1,000,000 for mismatched grids, no objects or missing
// tables.
double ZvDrawFeatureClass::DrawDist(const ZvDrawFeatureClass* cf, double) {
  if (cf == nullptr || cf->gridh != gridh || cf->gridv != gridv) return 1000000.0;
  // A query without objects cannot be compared either.
  if (numObjects <= 0 || objectList == nullptr) return 1000000.0;
  auto* objectDistance = static_cast<int32_t*>(
      ZvMalloc(sizeof(int32_t) * static_cast<size_t>(numObjects), QERR_MEM, QERR_FATAL));
  if (objectDistance == nullptr) return 1000000.0;
  // Burst and halo read a 3×3 neighbourhood around each shift, so the raw table is filled one ring
  // wider. That ring fits the +3 in the table size.
  const int32_t expand = (Halo != 0 || Burst != 0) ? 1 : 0;
  const int32_t mo = maxoffset;
  // The catalogued cell's raw distance to colour q; empty cells and positions outside the
  // grid are as far as can be.
  auto rawValue = [&](int32_t q, int32_t r, int32_t c) -> int32_t {
    if (r < 0 || c < 0 || r >= gridv || c >= gridh) return kOne;
    const unsigned char index = cf->colorAvgsDrawIndex[r][c];
    if (index > 63 || q < 0 || q > 63) return kOne;
    return DrawColorSqrDistanceMatrix[q][index];
  };
  bool tablesMissing = false;
  for (int16_t o = 0; o < numObjects && !tablesMissing; ++o) {
    ObjectListType& object = objectList[o];
    const ObjectOffsetType& off = object.offsets;
    // The shift range is capped by both maxoffset and the object's margins. With mo 3, maxU 2 and
    // maxD 4, dr runs from -2 to 3.
    const int32_t rlo = -(off.maxU < mo ? off.maxU : mo), rhi = off.maxD < mo ? off.maxD : mo;
    const int32_t clo = -(off.maxL < mo ? off.maxL : mo), chi = off.maxR < mo ? off.maxR : mo;
    // Shift 0 sits at row maxU + 1, so the outer ring at shift -maxU - 1 lands in row 0.
    const int32_t rowBase = off.maxU + 1, columnBase = off.maxL + 1;
    for (int16_t k = 0; k < object.counter; ++k) {
      ObjectIndicesType& cell = object.indices[k];
      if (cell.rawDistTable == nullptr || cell.burstDistTable == nullptr ||
          (Halo != 0 && cell.bdry != 0 && cell.haloDistTable == nullptr)) {
        tablesMissing = true;
        break;
      }
      // Chosen on each call because Burst comes from this query's parameters.
      cell.matchDistTable = Burst == 0 ? cell.rawDistTable : cell.burstDistTable;
      const int32_t q = colorAvgsDrawIndex[cell.i][cell.j];
      int32_t** raw = cell.rawDistTable;
      for (int32_t dr = rlo - expand; dr <= rhi + expand; ++dr)
        for (int32_t dc = clo - expand; dc <= chi + expand; ++dc)
          raw[dr + rowBase][dc + columnBase] = rawValue(q, cell.i + dr, cell.j + dc);
      if (Burst != 0) {
        for (int32_t dr = rlo; dr <= rhi; ++dr) {
          for (int32_t dc = clo; dc <= chi; ++dc) {
            // Starts from the value at the shift itself, so m is the minimum over the full 3×3
            // neighbourhood.
            int32_t m = raw[dr + rowBase][dc + columnBase];
            for (int32_t a = -1; a <= 1; ++a)
              for (int32_t b = -1; b <= 1; ++b) {
                const int32_t v = raw[dr + a + rowBase][dc + b + columnBase];
                if (v < m) m = v;
              }
            cell.burstDistTable[dr + rowBase][dc + columnBase] = burst(m, raw[dr + rowBase][dc + columnBase]);
          }
        }
      }
      if (Halo != 0 && cell.bdry != 0) {
        for (int32_t dr = rlo; dr <= rhi; ++dr) {
          for (int32_t dc = clo; dc <= chi; ++dc) {
            // Compares the cell's colour with the catalogued cells where its neighbours outside
            // the object land. Neighbours beyond the grid are skipped, and h stays kOne when none
            // remain.
            int32_t h = kOne;
            for (int32_t a = -1; a <= 1; ++a) {
              for (int32_t b = -1; b <= 1; ++b) {
                const int32_t r = cell.i + a, c = cell.j + b;
                if (r < 0 || c < 0 || r >= gridv || c >= gridh || objectLabels[r][c] == o) continue;
                const int32_t v = raw[dr + a + rowBase][dc + b + columnBase];
                if (v < h) h = v;
              }
            }
            cell.haloDistTable[dr + rowBase][dc + columnBase] = h;
          }
        }
      }
    }
    if (tablesMissing) break;
    int32_t best = kObjectStart;
    for (int32_t dr = rlo; dr <= rhi; ++dr) {
      for (int32_t dc = clo; dc <= chi; ++dc) {
        int64_t match = 0, halo = 0;
        for (int16_t k = 0; k < object.counter; ++k) {
          const ObjectIndicesType& cell = object.indices[k];
          match += cell.matchDistTable[dr + rowBase][dc + columnBase];
          if (Halo != 0 && cell.bdry != 0) halo += cell.haloDistTable[dr + rowBase][dc + columnBase];
        }
        // A rounded mean over the object's cells: 1000, 2000 and 4000 give 7000.5 / 3 = 2333.
        auto v = static_cast<int32_t>((static_cast<double>(match) + 0.5) / object.counter);
        if (Halo != 0 && object.bdrycntr > 0) {
          const auto h = static_cast<int32_t>((static_cast<double>(halo) + 0.5) / object.bdrycntr);
          v = combine(v, h);
        }
        if (v < best) best = v;
      }
    }
    objectDistance[o] = best;
  }
  double result = 1000000.0;
  if (!tablesMissing) {
    double sum = 0;
    // Bests of 16384 and 32768 give (0.25 + 0.5) / 2 = 0.375, which Distance turns into about
    // 0.612.
    for (int16_t o = 0; o < numObjects; ++o) sum += objectDistance[o] / 65536.0;
    result = sum / numObjects;
  }
  ZvFree(objectDistance);
  return result;
}
