// draw_feature.cpp: the draw (sketch) feature. An image becomes a coarse grid of cells, each
// the nearest of the 64 draw colours or empty, with a 64-bin colour histogram; a query's
// non-empty cells are grouped into 8-connected objects for the draw distance.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "colour_int.h"
#include "kmxvexo.h"

namespace {

// Marks an empty cell. 255 lies outside the draw colour range 0..63, so every "index > 63" test
// also treats it as empty.
constexpr unsigned char kEmpty = 255;
// 134 bytes = 2 for gridh + 2 for gridv + 64 bins × 2 + 2 for the mass, each a big-endian 16-bit
// value. The one-byte cell indices follow row by row.
constexpr uint32_t kHead = 134;  // grid size, histogram and mass before the cells

// Guards the class-wide start-up in the constructor, so the shared tables are built once, by
// whichever thread constructs first.
std::once_flag drawOnce;

// Writes v high byte first. memcpy lets `at` sit at any alignment inside the byte record.
void putBig16(unsigned char* at, int16_t v) {
  const uint16_t big = ZvShortToBigEndian(static_cast<uint16_t>(v));
  std::memcpy(at, &big, 2);
}

// Reads back what putBig16 wrote, with at[0] as the high byte. For example, 0x00 0x0C gives 12,
// and 0xFF 0xFF gives -1 after the cast.
int16_t getBig16(const unsigned char* at) {
  return static_cast<int16_t>((static_cast<uint16_t>(at[0]) << 8) | at[1]);
}

// Saturates instead of wrapping: 40000 becomes 32767 and -40000 becomes -32768.
int16_t clampShort(long v) {
  return static_cast<int16_t>(v < SHRT_MIN ? SHRT_MIN : (v > SHRT_MAX ? SHRT_MAX : v));
}

// A parameter's value unless absent or the single dot that keeps the built-in setting.
const char* setting(const ZvParameterClass* parameters, const char* name) {
  const char* value = parameters->GetFeatureCodes(name);
  if (value == nullptr || std::strcmp(value, ".") == 0) return nullptr;
  return value;
}

}  // namespace

// Set to 1 only inside the once-only block, so it reads 1 once the first constructor has run that
// block.
int32_t ZvDrawFeatureClass::isInitialized = 0;
// Used by PostProcessDrawFeatures when a query brings no parameters. Each of its four names holds
// ".", so the constructor's values stay in force.
ZvParameterClass ZvDrawFeatureClass::defaultParameters;

// Defaults are a 12×9 grid, prescoring on at threshold 0.8, Burst on, Halo off and no offset
// search. InitializeDrawFeatures then clears the histogram, cells and labels.
ZvDrawFeatureClass::ZvDrawFeatureClass()
    : filterData(nullptr),
      gridh(12),
      gridv(9),
      drawHist{},
      drawHistMass(0),
      doPrescore(True),
      isPicker(False),
      maxoffset(0),
      prescore_threshhold(0.8),
      Burst(1),
      Halo(0),
      colorAvgsDrawIndex{},
      objectList(nullptr),
      objectLabels{},
      numObjects(0),
      numberOfFeatureCodes(4) {
  // Runs once per process: the matching start-up, then the squared-distance matrix and burst
  // tables (both read the colour tables), then the four defaults. Later constructors skip the
  // whole block.
  std::call_once(drawOnce, [] {
    ZvComputeAndMatchingInit();
    // The tables derive from the colour tables: built under the colour start-up's lock.
    kmx::vexo::underColourStartupLock([] {
      BuildSqrDistanceMatrix();
      BuildBurstThresh();
    });
    defaultParameters.SetFeatureCodes("MaxOffset", ".");
    defaultParameters.SetFeatureCodes("Halo", ".");
    defaultParameters.SetFeatureCodes("Burst", ".");
    defaultParameters.SetFeatureCodes("PreThresh", ".");
    isInitialized = 1;
  });
  InitializeDrawFeatures();
}

ZvDrawFeatureClass::~ZvDrawFeatureClass() { FreeDrawObjectList(); }

ZvInterfaceType ZvDrawFeatureClass::IType() const { return FeatureInterfaceType; }
const char* ZvDrawFeatureClass::Type() const { return "ZvDrawFeatureClass"; }

// Frees objects and tables left by an earlier query and zeroes the histogram and mass. It sets
// every cell to colour 0 (not empty), marks every label -1 and restores the 12×9 grid.
// ComputeFeature calls it first, so nothing from a previous image survives into the next.
void ZvDrawFeatureClass::InitializeDrawFeatures() {
  FreeDrawObjectList();
  std::memset(drawHist, 0, sizeof drawHist);
  drawHistMass = 0;
  std::memset(colorAvgsDrawIndex, 0, sizeof colorAvgsDrawIndex);
  for (auto& row : objectLabels)
    for (int16_t& label : row) label = -1;
  gridh = 12;
  gridv = 9;
}

// Only records which image's pixels are sampled. ComputeDrawFeatures reads the image bytes and
// checks the size through filterData.
void ZvDrawFeatureClass::FilterImage(const ZvGenericDataClass* data) { filterData = data; }

// A 12×9 grid gives 134 + 108 = 242 bytes. The layout is exactly what FromByteString expects.
int ZvDrawFeatureClass::ToByteString(ZvDatumClass& out) {
  const uint32_t size = kHead + static_cast<uint32_t>(gridh) * static_cast<uint32_t>(gridv);
  auto* bytes = new unsigned char[size];
  putBig16(bytes, gridh);
  putBig16(bytes + 2, gridv);
  for (int b = 0; b < 64; ++b) putBig16(bytes + 4 + 2 * b, drawHist[b]);
  putBig16(bytes + 132, drawHistMass);
  unsigned char* cell = bytes + kHead;
  for (int16_t r = 0; r < gridv; ++r)
    for (int16_t c = 0; c < gridh; ++c) *cell++ = colorAvgsDrawIndex[r][c];
  // The new[] buffer goes to out marked as array storage and is not freed here.
  out.Set(size, bytes, newArrayStorage);
  return 0;
}

// Returns -1 on a null or too-short record and changes no member until both header checks pass.
int ZvDrawFeatureClass::FromByteString(const ZvDatumClass& in) {
  if (in.bytes == nullptr || in.size < kHead) return -1;
  const int16_t h = getBig16(in.bytes);
  const int16_t v = getBig16(in.bytes + 2);
  // A damaged record may carry any grid: only 1..24 x 1..18 and the matching length read.
  if (h < 1 || h > maxdrawgridH || v < 1 || v > maxdrawgridV) return -1;
  // The length must match exactly. A 12×9 grid needs 242 bytes, so 241 or 243 are refused.
  if (in.size != kHead + static_cast<uint32_t>(h) * static_cast<uint32_t>(v)) return -1;
  gridh = h;
  gridv = v;
  for (int b = 0; b < 64; ++b) drawHist[b] = getBig16(in.bytes + 4 + 2 * b);
  drawHistMass = getBig16(in.bytes + 132);
  // Zeroing the whole array leaves no stale indices beyond a grid smaller than the last one.
  std::memset(colorAvgsDrawIndex, 0, sizeof colorAvgsDrawIndex);
  const unsigned char* cell = in.bytes + kHead;
  for (int16_t r = 0; r < gridv; ++r) {
    for (int16_t c = 0; c < gridh; ++c) {
      const unsigned char index = *cell++;
      // Not a draw colour: the cell counts as empty.
      colorAvgsDrawIndex[r][c] = index > 63 ? kEmpty : index;
    }
  }
  return 0;
}

// Dispatches on the data kind. A memory scene and a picker are sampled from pixels; the picker
// also turns prescoring off. Sample and example data carry stored bytes and are decoded, and any
// other kind gives -1. Only a query goes on to objects and tables, so catalogued features stay a
// bare grid.
int ZvDrawFeatureClass::ComputeFeature(const ZvGenericDataClass* data, const ZvParameterClass* parameters) {
  if (data == nullptr || !data->Checktype("ZvGenericImageDataClass")) return -1;
  // Resets the grid to 12×9 first; FromByteString then replaces it with the stored size.
  InitializeDrawFeatures();
  int result;
  switch (data->GetType()) {
    case memory:
      result = ComputeDrawFeatures(data, True);
      break;
    case picker:
      result = ComputeDrawFeatures(data, False);
      doPrescore = False;
      isPicker = True;
      break;
    case sample:
    case example:
      result = FromByteString(const_cast<ZvGenericDataClass*>(data)->GetData());
      break;
    default:
      return -1;
  }
  // Objects and distance tables are built only for a query whose grid was filled without error.
  if (data->GetIsQuery() && result == 0) result = PostProcessDrawFeatures(parameters);
  return result;
}

int ZvDrawFeatureClass::ComputeDrawFeatures(const ZvGenericDataClass* dataArg, Boolean realScene) {
  if (realScene != False)
    FilterImage(dataArg);
  else
    filterData = dataArg;
  const auto* data = static_cast<const ZvGenericImageDataClass*>(dataArg);
  const auto* source = static_cast<const ZvGenericImageDataClass*>(filterData);
  // Needs an image to sample, a colour lut, a non-zero size and matching sizes. Otherwise it
  // returns -1 with the cells as the reset left them.
  if (source == nullptr || source->image == nullptr || data->lut == nullptr || data->xsize == 0 ||
      data->ysize == 0 || source->xsize != data->xsize || source->ysize != data->ysize)
    return -1;
  const auto width = static_cast<int32_t>(data->xsize);
  const auto height = static_cast<int32_t>(data->ysize);
  const double cw = static_cast<double>(width) / gridh;
  const double ch = static_cast<double>(height) / gridv;
  // Each cell must be at least one pixel on each side. An 11-pixel-wide image on a 12-column grid
  // gives cw ≈ 0.92 and returns -1.
  if (cw < 1.0 || ch < 1.0) return -1;
  const unsigned char* image = source->image;
  const unsigned char* lut = data->lut;
  const int64_t pels = static_cast<int64_t>(width) * height;
  std::vector<unsigned char> ones;
  const unsigned char* mask = data->mask;
  // Without a mask every pixel counts. A full 255 mask lets the rest of the code follow one path.
  if (mask == nullptr) {
    ones.assign(static_cast<size_t>(pels), 255);
    mask = ones.data();
  }
  double m1[256], m2[256], m3[256];
  // The lut holds three 256-entry tables at offsets 0, 256 and 512. Each index's colour is
  // converted once into m1..m3 for the cell averages below.
  rgbLutToMTM(lut, lut + 256, lut + 512, m1, m2, m3, 256);

  // image + pels - 1 is the last pixel, so the histogram covers the whole image and lands in
  // drawHist's 64 bins.
  ZvComputeColorHistogram(image, mask, image + pels - 1, width, lut, lut + 256, lut + 512,
                          realScene != False ? 3 : 1, OrigRGBHistogramColorIndices64, lut, 64, drawHist);
  int64_t masked = 0;
  for (int64_t i = 0; i < pels; ++i) masked += mask[i] ? 1 : 0;
  // Bins are scaled by the masked share of the image. With 3,000 of 12,000 pixels masked, share is
  // 0.25 and a bin of 400 becomes 100. The mass is the sum of the scaled bins, clamped to 16 bits.
  const double share = static_cast<double>(masked) / static_cast<double>(pels);
  int32_t mass = 0;
  for (int16_t& bin : drawHist) {
    bin = static_cast<int16_t>(bin * share);
    mass += bin;
  }
  drawHistMass = clampShort(mass);

  // Borders round k × cw to the nearest pixel. A width of 100 on 12 columns (cw ≈ 8.33) gives
  // starts 0, 8, 17, 25 and so on. The last border is set to the width itself, so no right or
  // bottom pixels are lost.
  int32_t columnStart[maxdrawgridH + 1], rowStart[maxdrawgridV + 1];
  for (int k = 0; k < gridh; ++k) columnStart[k] = static_cast<int32_t>(k * cw + 0.5);
  columnStart[gridh] = width;
  for (int k = 0; k < gridv; ++k) rowStart[k] = static_cast<int32_t>(k * ch + 0.5);
  rowStart[gridv] = height;

  // Rounding can make a cell one pixel wider or taller than cw or ch, hence the +2. The buffers
  // still grow below if a cell exceeds them.
  const int32_t largestCell = (static_cast<int32_t>(cw) + 2) * (static_cast<int32_t>(ch) + 2);
  std::vector<unsigned char> cellPels(static_cast<size_t>(largestCell)),
      cellMask(static_cast<size_t>(largestCell));
  for (int r = 0; r < gridv; ++r) {
    for (int c = 0; c < gridh; ++c) {
      const int32_t w = columnStart[c + 1] - columnStart[c];
      const int32_t h = rowStart[r + 1] - rowStart[r];
      const int32_t n = w * h;
      if (n > static_cast<int32_t>(cellPels.size())) {
        cellPels.resize(static_cast<size_t>(n));
        cellMask.resize(static_cast<size_t>(n));
      }
      ZvRectCopy(cellPels.data(), w, 0, 0, image, width, columnStart[c], rowStart[r], w, h);
      ZvRectCopy(cellMask.data(), w, 0, 0, mask, width, columnStart[c], rowStart[r], w, h);
      int32_t set = 0;
      for (int32_t i = 0; i < n; ++i) set += cellMask[static_cast<size_t>(i)] ? 1 : 0;
      // A cell with at most a quarter of its pixels masked is empty. For an 8×8 cell, 16 set
      // pixels give empty and 17 give a colour.
      if (n == 0 || set <= n / 4) {
        colorAvgsDrawIndex[r][c] = kEmpty;
        continue;
      }
      // Counts per lut index over the masked pixels of the cell. ZvColorAverage turns them into
      // one average colour through m1..m3.
      int32_t counts[256];
      ZvComputeLutHist(cellPels.data(), cellMask.data(), cellPels.data() + n - 1, counts);
      double average[3];
      ZvColorAverage(counts, m1, m2, m3, &average[0], &average[1], &average[2]);
      // Only a strictly smaller distance wins, so ties go to the lower index. If no colour comes
      // under 1000, colour 0 is kept.
      double best = 1000.0;
      int nearest = 0;
      for (int k = 0; k < 64; ++k) {
        const double colour[3] = {OrigHistogramColors64[k].MTM1, OrigHistogramColors64[k].MTM2,
                                  OrigHistogramColors64[k].MTM3};
        const double d = ZvMTMmetric(average, colour, MTMQFM);
        if (d < best) {
          best = d;
          nearest = k;
        }
      }
      colorAvgsDrawIndex[r][c] = static_cast<unsigned char>(nearest);
    }
  }
  return 0;
}

// Depth-first 8-connected flood fill from (i, j) into objectList[numObjects]; recursion can go as
// deep as the number of cells. Each visit lowers the four offsets to the cell's own margins. They
// end as the free rows above and below and the free columns left and right of the whole object,
// i.e. how far it can shift and stay inside the grid. In a 12×9 grid, an object on rows 2..4 gets
// maxU 2 and maxD 4.
void ZvDrawFeatureClass::RecursiveLabel(int16_t i, int16_t j) {
  ObjectListType& object = objectList[numObjects];
  objectLabels[i][j] = numObjects;
  // indices has room for gridh × gridv entries, enough because a cell joins at most one object.
  // The table pointers stay null until SetupElementDistTables.
  ObjectIndicesType& cell = object.indices[object.counter];
  cell = ObjectIndicesType{i, j, 0, nullptr, nullptr, nullptr, nullptr};
  ObjectOffsetType& off = object.offsets;
  if (off.maxU > i) off.maxU = i;
  if (off.maxD > gridv - 1 - i) off.maxD = static_cast<int16_t>(gridv - 1 - i);
  if (off.maxL > j) off.maxL = j;
  if (off.maxR > gridh - 1 - j) off.maxR = static_cast<int16_t>(gridh - 1 - j);
  ++object.counter;
  for (int a = -1; a <= 1; ++a) {
    for (int b = -1; b <= 1; ++b) {
      const int r = i + a, c = j + b;
      if (r < 0 || c < 0 || r >= gridv || c >= gridh) continue;
      // The -1 label test stops revisits; (i, j) itself was labelled above, so the centre of the
      // loop is skipped too.
      if (colorAvgsDrawIndex[r][c] == kEmpty || objectLabels[r][c] != -1) continue;
      RecursiveLabel(static_cast<int16_t>(r), static_cast<int16_t>(c));
    }
  }
}

// Groups the non-empty cells into objects and marks their boundary cells. Then it sizes and
// allocates their tables and reads MaxOffset, Halo, Burst and PreThresh. The order matters: table
// sizes depend on the final offsets.
int ZvDrawFeatureClass::PostProcessDrawFeatures(const ZvParameterClass* parametersArg) {
  FreeDrawObjectList();
  for (auto& row : objectLabels)
    for (int16_t& label : row) label = -1;
  const int32_t cells = gridh * gridv;
  int32_t capacity = 0;
  for (int16_t r = 0; r < gridv; ++r) {
    for (int16_t c = 0; c < gridh; ++c) {
      if (colorAvgsDrawIndex[r][c] == kEmpty || objectLabels[r][c] != -1) continue;
      // The list doubles from 8: 8, 16, 32 and so on, keeping earlier objects in place through the
      // realloc.
      if (numObjects == capacity) {
        const int32_t grown = capacity == 0 ? 8 : capacity * 2;
        auto* list = static_cast<ObjectListType*>(
            ZvRealloc(objectList, sizeof(ObjectListType) * static_cast<size_t>(grown), QERR_MEM, QERR_FATAL));
        if (list == nullptr) return -1;
        objectList = list;
        capacity = grown;
      }
      ObjectListType& object = objectList[numObjects];
      object.counter = 0;
      object.bdrycntr = 0;
      // Starts at the seed cell's own margins; RecursiveLabel only lowers them.
      object.offsets =
          ObjectOffsetType{r, static_cast<int16_t>(gridv - 1 - r), c, static_cast<int16_t>(gridh - 1 - c)};
      object.indices = static_cast<ObjectIndicesType*>(
          ZvMalloc(sizeof(ObjectIndicesType) * static_cast<size_t>(cells), QERR_MEM, QERR_FATAL));
      if (object.indices == nullptr) return -1;
      RecursiveLabel(r, c);
      ++numObjects;
    }
  }
  // A cell is boundary if any of its 8 neighbours lies outside the grid or has another label.
  // Neighbours in other objects cannot exist because objects are 8-connected, so such a neighbour
  // is empty. A one-cell object therefore has one boundary cell.
  for (int16_t o = 0; o < numObjects; ++o) {
    ObjectListType& object = objectList[o];
    for (int16_t k = 0; k < object.counter; ++k) {
      ObjectIndicesType& cell = object.indices[k];
      bool boundary = false;
      for (int a = -1; a <= 1 && !boundary; ++a) {
        for (int b = -1; b <= 1 && !boundary; ++b) {
          const int r = cell.i + a, c = cell.j + b;
          boundary = r < 0 || c < 0 || r >= gridv || c >= gridh || objectLabels[r][c] != o;
        }
      }
      cell.bdry = boundary ? 1 : 0;
      if (boundary) ++object.bdrycntr;
    }
  }
  // Allocated only now, because each table's size comes from the object's final offsets.
  if (SetupElementDistTables() != 0) return -1;
  const ZvParameterClass* parameters = parametersArg != nullptr ? parametersArg : &defaultParameters;
  // A negative value gives 0. "3" lets each object shift up to 3 cells each way, as far as its
  // offsets allow. Halo and Burst are on whenever non-zero. A negative PreThresh turns prescoring
  // off; any other value becomes the threshold.
  if (const char* v = setting(parameters, "MaxOffset")) {
    const long n = std::strtol(v, nullptr, 10);
    maxoffset = n < 0 ? 0 : clampShort(n);
  }
  if (const char* v = setting(parameters, "Halo")) Halo = clampShort(std::strtol(v, nullptr, 10));
  if (const char* v = setting(parameters, "Burst")) Burst = clampShort(std::strtol(v, nullptr, 10));
  if (const char* v = setting(parameters, "PreThresh")) {
    const double t = std::strtod(v, nullptr);
    if (t < 0)
      doPrescore = False;
    else
      prescore_threshhold = t;
  }
  return 0;
}

// Returns the square root of DrawDist's mean object distance, or -1 when other is not a draw
// feature. Mismatched grids give sqrt(1,000,000) = 1000.
float ZvDrawFeatureClass::Distance(const ZvFeatureClass* other, const ZvParameterClass*,
                                   float abortDistance) {
  if (other == nullptr || !other->Checktype("ZvDrawFeatureClass")) return -1.0f;
  return static_cast<float>(
      std::sqrt(DrawDist(static_cast<const ZvDrawFeatureClass*>(other), abortDistance)));
}

// This and the next two methods return -1 for every input.
float ZvDrawFeatureClass::ExecutionCostForDistanceFunction(const ZvFeatureClass*, const ZvParameterClass*,
                                                           float) {
  return -1.0f;
}
float ZvDrawFeatureClass::ExecutionCostForFilterFunction(ZvDatabaseClass&, const ZvDatumClass*, uint32_t,
                                                         const char*, const ZvParameterClass*) {
  return -1.0f;
}
int ZvDrawFeatureClass::FilterResult(ZvDatabaseClass&, const ZvDatumClass*, uint32_t, const char*,
                                     const ZvParameterClass*, ZvKeyDatabaseClass&) {
  return -1;
}
const char* ZvDrawFeatureClass::GenericDataClassname() const { return "ZvGenericImageDataClass"; }
const char* ZvDrawFeatureClass::ParameterClassname() const { return "ZvParameterClass"; }
ZvParameterClass* ZvDrawFeatureClass::GetDefaultParameters() { return &defaultParameters; }
int ZvDrawFeatureClass::GetDimension() const { return 324; }

// Fills a fixed 4096-byte buffer. snprintf returns the length it wanted, so at can pass kSize
// after a cut-off write; the guard then stops all further writes. All 4096 bytes go to out.
int ZvDrawFeatureClass::ToAsciiString(ZvDatumClass& out) {
  constexpr size_t kSize = 4096;
  auto* text = new char[kSize];
  size_t at = 0;
  auto print = [&](const char* format, int value) {
    if (at < kSize) {
      const int n = std::snprintf(text + at, kSize - at, format, value);
      if (n > 0) at += static_cast<size_t>(n);
    }
  };
  print("%4d", gridh);
  print(" %4d", gridv);
  print("%6d", drawHistMass);
  for (int16_t bin : drawHist) print("%5d", bin);
  for (int16_t r = 0; r < gridv; ++r)
    for (int16_t c = 0; c < gridh; ++c) print("%4d", static_cast<unsigned>(colorAvgsDrawIndex[r][c]));
  out.Set(kSize, text, newArrayStorage);
  return 0;
}

// With nothrow, an allocation failure yields null rather than an exception.
ZvFeatureClass* NewZvDrawFeatureClass() { return new (std::nothrow) ZvDrawFeatureClass(); }
