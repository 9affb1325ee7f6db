// The average colour feature (the object's mean colour in new MTM, compared by squared
// Euclidean distance) and the colour histogram feature (the per-mille histogram over the
// histogram palette with its quadratic norm, compared by the colour distribution distance
// or, for a query that holds its product vector, by the fast quadratic form).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "kmxvexo.h"

namespace {

// The image data of a memory or picker source, with an all-ones mask when it has none.
struct ImageView {
  // Points at the source's image data. The view does not own it, so the source must outlive the
  // view.
  const ZvGenericImageDataClass* data = nullptr;
  // Backing store for an all-ones mask, filled only when the source has no mask of its own.
  std::vector<unsigned char> ones;
  // One byte per pel: a nonzero byte puts the pel inside the object. It points either at the
  // source's mask or into this view's own ones buffer, so it is valid only while the view lives.
  const unsigned char* mask = nullptr;
  // Pel count, xsize times ysize, computed in 64 bits so large images do not overflow int.
  int64_t pels = 0;
};

// Returns false for a non-image class, for a missing image or palette, or for an empty size. For
// example, a 4 by 3 image without a mask gives pels 12 and twelve mask bytes set to 1.
bool viewOf(const ZvGenericDataClass* data, ImageView& view) {
  const auto* image = dynamic_cast<const ZvGenericImageDataClass*>(data);
  if (image == nullptr || image->image == nullptr || image->lut == nullptr) return false;
  view.data = image;
  view.pels = static_cast<int64_t>(image->xsize) * image->ysize;
  if (view.pels <= 0) return false;
  if (image->mask == nullptr) {
    // Every pel counts as inside the object when no mask is given.
    view.ones.assign(static_cast<size_t>(view.pels), 1);
    view.mask = view.ones.data();
  } else {
    view.mask = image->mask;
  }
  return true;
}

// Tests the type by name through Checktype. ComputeFeature uses it before choosing a path by
// source.
bool isImageData(const ZvGenericDataClass* data) {
  return data != nullptr && data->Checktype("ZvGenericImageDataClass");
}

// Copies the converted value's four bytes as they lie in memory. getBig32 reads them back with the
// first byte as the most significant.
void putBig32(unsigned char* at, int32_t v) {
  const uint32_t big = ZvLongToBigEndian(static_cast<uint32_t>(v));
  std::memcpy(at, &big, 4);
}

// The bytes are joined unsigned and then cast, so FF FF FF FE reads back as -2.
int32_t getBig32(const unsigned char* at) {
  return static_cast<int32_t>((static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
                              (static_cast<uint32_t>(at[2]) << 8) | at[3]);
}

// One flag per class, so each class's shared setup runs exactly once, even when instances are
// first built on several threads.
std::once_flag colourOnce, histogramOnce;

}  // namespace

// ---- The average colour feature ---------------------------------------------------------

int32_t ZvColorFeatureClass::isInitialized = 0;
// Shared by all instances. GetDefaultParameters hands out a pointer to this single object.
ZvParameterClass ZvColorFeatureClass::defaultParameters;
// A float is stored as an integer times 4096, so 0.5 is stored as 2048.
double ZvColorFeatureClass::FromFloatToLong = 4096;
double ZvColorFeatureClass::FromLongToFloat = 1.0 / 4096;
// A squared difference of two such integers carries a scale of 4096 squared, which is 16777216.
// Distance divides it back out with FromSQRLongToFloat.
double ZvColorFeatureClass::FromFloatToSQRLong = 16777216;
double ZvColorFeatureClass::FromSQRLongToFloat = 1.0 / 16777216;

ZvColorFeatureClass::ZvColorFeatureClass() : newMTM{0, 0, 0}, newLongMTM{0, 0, 0} {
  std::call_once(colourOnce, [] {
    ZvComputeAndMatchingInit();
    defaultParameters.SetFeatureCodes("Noop", ".");
    isInitialized = 1;
  });
  // Each construction writes the four scales again with the same values as their definitions.
  FromFloatToLong = 4096;
  FromLongToFloat = 1.0 / 4096;
  FromFloatToSQRLong = 16777216;
  FromSQRLongToFloat = 1.0 / 16777216;
}

ZvColorFeatureClass::~ZvColorFeatureClass() = default;
ZvInterfaceType ZvColorFeatureClass::IType() const { return FeatureInterfaceType; }
const char* ZvColorFeatureClass::Type() const { return "ZvColorFeatureClass"; }

// Writes 12 bytes: newLongMTM[0] to newLongMTM[2], each as a 32-bit big-endian value. The buffer
// comes from new[] and is handed to out marked as newArrayStorage. The double newMTM is not
// written.
int ZvColorFeatureClass::ToByteString(ZvDatumClass& out) {
  auto* bytes = new unsigned char[12];
  for (int k = 0; k < 3; ++k) putBig32(bytes + 4 * k, newLongMTM[k]);
  out.Set(12, bytes, newArrayStorage);
  return 0;
}

int ZvColorFeatureClass::FromByteString(const ZvDatumClass& in) {
  // Only exactly 12 bytes are accepted. On failure newLongMTM keeps its earlier values.
  if (in.size != 12 || in.bytes == nullptr) return -1;
  for (int k = 0; k < 3; ++k) newLongMTM[k] = getBig32(in.bytes + 4 * k);
  return 0;
}

int ZvColorFeatureClass::ComputeFeature(const ZvGenericDataClass* data, const ZvParameterClass*) {
  if (!isImageData(data)) return -1;
  // Clears the stored colour first, so a failed computation or a rejected byte string leaves
  // zeros.
  for (int32_t& v : newLongMTM) v = 0;
  switch (data->GetType()) {
    case memory:
    case picker:
      return ComputeColorFeatures(data);
    case sample:
    case example:
      // Sample and example sources carry the stored bytes instead of pels. The const_cast is
      // needed to call GetData.
      return FromByteString(const_cast<ZvGenericDataClass*>(data)->GetData());
    default:
      return -1;
  }
}

int ZvColorFeatureClass::ComputeColorFeatures(const ZvGenericDataClass* data) {
  ImageView view;
  if (!viewOf(data, view)) {
    ZvError(QERR_OBJ_NULL, QERR_NON_FATAL, "qcComp");
    return -1;
  }
  // The palette holds red in entries 0 to 255, green in 256 to 511 and blue in 512 to 767,
  // matching the three table pointers given to rgbLutToNewMTM.
  const unsigned char* image = view.data->image;
  const unsigned char* lut = view.data->lut;
  int32_t counts[256];
  // The end pointer is inclusive: the last pel, not one past it.
  ZvComputeLutHist(image, view.mask, image + view.pels - 1, counts);
  int64_t total = 0;
  for (int32_t c : counts) total += c;
  // An object with no masked pel fails here, and newLongMTM stays at zero.
  if (total == 0) return -1;
  double n1[256], n2[256], n3[256];
  rgbLutToNewMTM(lut, lut + 256, lut + 512, n1, n2, n3, 256);
  double avg[3];
  ZvColorAverage(counts, n1, n2, n3, &avg[0], &avg[1], &avg[2]);
  // The cast truncates toward zero. An average of 0.5 becomes 2048, and 0.0001 becomes 0 because
  // 0.41 truncates to 0.
  for (int k = 0; k < 3; ++k) newLongMTM[k] = static_cast<int32_t>(avg[k] * FromFloatToLong);
  return 0;
}

float ZvColorFeatureClass::Distance(const ZvFeatureClass* other, const ZvParameterClass*, float) {
  // Any other type name, or a null feature, gives -1. For stored values (4096,0,0) and (0,0,0), d
  // is 4096, s is 16777216, and the result is 1.0.
  if (other == nullptr ||
      !(other->Checktype("ZvColorFeatureClass") || other->Checktype("ZvColorSubPartFeatureClass")))
    return -1.0f;
  const auto* o = static_cast<const ZvColorFeatureClass*>(other);
  // Differences in 64 bits and squares in double precision: a damaged stored value cannot
  // overflow, and real features (squares far below 2^53) sum exactly.
  double s = 0;
  for (int k = 0; k < 3; ++k) {
    const double d = static_cast<double>(int64_t{newLongMTM[k]} - o->newLongMTM[k]);
    s += d * d;
  }
  return static_cast<float>(s * FromSQRLongToFloat);
}

float ZvColorFeatureClass::ExecutionCostForDistanceFunction(const ZvFeatureClass*, const ZvParameterClass*,
                                                            float) {
  // Always returns -1 whatever the arguments. The two methods below likewise always return -1.
  return -1.0f;
}
float ZvColorFeatureClass::ExecutionCostForFilterFunction(ZvDatabaseClass&, const ZvDatumClass*, uint32_t,
                                                          const char*, const ZvParameterClass*) {
  return -1.0f;
}
int ZvColorFeatureClass::FilterResult(ZvDatabaseClass&, const ZvDatumClass*, uint32_t, const char*,
                                      const ZvParameterClass*, ZvKeyDatabaseClass&) {
  return -1;
}
const char* ZvColorFeatureClass::GenericDataClassname() const { return "ZvGenericImageDataClass"; }
const char* ZvColorFeatureClass::ParameterClassname() const { return "ZvParameterClass"; }
ZvParameterClass* ZvColorFeatureClass::GetDefaultParameters() { return &defaultParameters; }
Boolean ZvColorFeatureClass::IsSubPartFeature() const { return False; }

int ZvColorFeatureClass::ToAsciiString(ZvDatumClass& out) {
  auto* text = new char[1024];
  // Three right-aligned fields of width 9. out receives the whole 1024-byte buffer as its size,
  // not the length of the text.
  std::snprintf(text, 1024, "%9ld %9ld %9ld", static_cast<long>(newLongMTM[0]),
                static_cast<long>(newLongMTM[1]), static_cast<long>(newLongMTM[2]));
  out.Set(1024, text, newArrayStorage);
  return 0;
}

// The sub-part variant changes only its type name and its sub-part answer. Distance accepts both
// type names.
const char* ZvColorSubPartFeatureClass::Type() const { return "ZvColorSubPartFeatureClass"; }
Boolean ZvColorSubPartFeatureClass::IsSubPartFeature() const { return True; }

// With nothrow, allocation failure returns null instead of throwing.
ZvFeatureClass* NewZvColorFeatureClass() { return new (std::nothrow) ZvColorFeatureClass(); }
ZvFeatureClass* NewZvColorSubPartFeatureClass() { return new (std::nothrow) ZvColorSubPartFeatureClass(); }

// ---- The colour histogram feature -------------------------------------------------------

int32_t ZvColorHistogramFeatureClass::isInitialized = 0;
// Filled once by the first constructor with nine name and value pairs. Distance falls back to it
// when it is given no parameters.
ZvParameterClass ZvColorHistogramFeatureClass::defaultParameters;

// fastHist starts null and stays null until ZvLoadCovarHist builds a product vector.
ZvColorHistogramFeatureClass::ZvColorHistogramFeatureClass() : ColorFeatures(), fastHist(nullptr) {
  std::call_once(histogramOnce, [] {
    ZvComputeAndMatchingInit();
    static const char* const codes[9][2] = {{"Method", "1"},     {"HiLoCut", ".05"},     {"LoMult", "2.0"},
                                            {"HiMult", "1.0"},   {"MinPnltyPct", ".05"}, {"Excess", ".15"},
                                            {"DistThresh", "."}, {"DistMax", "."},       {"Penalty", "."}};
    for (const auto& c : codes) defaultParameters.SetFeatureCodes(c[0], c[1]);
    isInitialized = 1;
  });
  // Zeroes the flag, the 256 cells and the norm.
  std::memset(&ColorFeatures, 0, sizeof ColorFeatures);
}

// Releases the product vector, if any, with ZvFree.
ZvColorHistogramFeatureClass::~ZvColorHistogramFeatureClass() { ZvFree(fastHist); }
ZvInterfaceType ZvColorHistogramFeatureClass::IType() const { return FeatureInterfaceType; }
const char* ZvColorHistogramFeatureClass::Type() const { return "ZvColorHistogramFeatureClass"; }

// Layout: a 4-byte SkipFlag, then 256 cells of 16 bits each, big-endian, for 516 bytes. A 4-byte
// norm follows only when the norm is positive, making 520 bytes.
int ZvColorHistogramFeatureClass::ToByteString(ZvDatumClass& out) {
  const bool norm = ColorFeatures.ColorNormDist > 0;
  const uint32_t size = norm ? 520 : 516;
  auto* bytes = new unsigned char[size];
  putBig32(bytes, ColorFeatures.SkipFlag);
  for (int c = 0; c < 256; ++c) {
    // Cells travel as 16-bit patterns. FromByteString casts them back to int16_t, so negative
    // cells survive the round trip.
    const uint16_t big = ZvShortToBigEndian(static_cast<uint16_t>(ColorFeatures.RGBHist[c]));
    std::memcpy(bytes + 4 + 2 * c, &big, 2);
  }
  if (norm) putBig32(bytes + 516, ColorFeatures.ColorNormDist);
  out.Set(size, bytes, newArrayStorage);
  return 0;
}

int ZvColorHistogramFeatureClass::FromByteString(const ZvDatumClass& in) {
  // Any size of 516 or more is accepted.
  if (in.size < 516 || in.bytes == nullptr) return -1;
  ColorFeatures.SkipFlag = getBig32(in.bytes);
  for (int c = 0; c < 256; ++c)
    ColorFeatures.RGBHist[c] =
        static_cast<int16_t>((static_cast<uint16_t>(in.bytes[4 + 2 * c]) << 8) | in.bytes[5 + 2 * c]);
  // Only exactly 520 bytes carry a norm. For 518 bytes, the extra bytes are ignored and the norm
  // becomes -100, which ZvNormDistExist treats as absent.
  ColorFeatures.ColorNormDist = in.size == 520 ? getBig32(in.bytes + 516) : -100;
  return 0;
}

int ZvColorHistogramFeatureClass::ComputeFeature(const ZvGenericDataClass* data, const ZvParameterClass*) {
  if (!isImageData(data)) return -1;
  std::memset(&ColorFeatures, 0, sizeof ColorFeatures);
  // A second computation replaces the product vector of the first.
  ZvFree(fastHist);
  fastHist = nullptr;
  const dataSource source = data->GetType();
  int result = 0;
  if (source == memory || source == picker) {
    ImageView view;
    if (!viewOf(data, view)) {
      ZvError(QERR_OBJ_NULL, QERR_NON_FATAL, "qcComp");
      // -100 marks the norm as absent.
      ColorFeatures.ColorNormDist = -100;
      return -1;
    }
    const unsigned char* image = view.data->image;
    const unsigned char* lut = view.data->lut;
    // Memory sources are clustered in 3 by 3 blocks. Picker sources use 1 by 1 blocks, which are
    // single pels.
    ZvComputeColorHistogram(image, view.mask, image + view.pels - 1, static_cast<int32_t>(view.data->xsize),
                            lut, lut + 256, lut + 512, source == memory ? 3 : 1,
                            OrigRGBHistogramColorIndices256, lut, 256, ColorFeatures.RGBHist);
    // f is the fraction of pels inside the mask. Sub-part definitions keep f at 1.
    double f = 1.0;
    if (!data->isSubPartDefinition()) {
      int64_t set = 0;
      for (int64_t i = 0; i < view.pels; ++i) set += view.mask[i] ? 1 : 0;
      f = static_cast<double>(set) / static_cast<double>(view.pels);
    }
    // For 50 masked pels of 100, f is 0.5, so each cell is halved with rounding and the norm is
    // marked absent. For 96 of 100, f is 0.96, so the cells stay as they are and the norm is
    // computed.
    if (f < 0.95) {
      for (int16_t& cell : ColorFeatures.RGBHist) cell = static_cast<int16_t>(cell * f + 0.5);
      ColorFeatures.ColorNormDist = -100;
    } else {
      ZvComputeColorNorm(&ColorFeatures);
    }
  } else if (source == sample || source == example) {
    // The flag, cells and norm come back exactly as stored.
    result = FromByteString(const_cast<ZvGenericDataClass*>(data)->GetData());
  } else {
    return -1;
  }
  // A product vector is built only for a successful query with a positive norm that does not come
  // from a picker. Distance uses it for the fast path.
  if (data->GetIsQuery() && result == 0 && ColorFeatures.ColorNormDist > 0 && source != picker)
    ZvLoadCovarHist();
  return result;
}

float ZvColorHistogramFeatureClass::Distance(const ZvFeatureClass* other, const ZvParameterClass* parameters,
                                             float) {
  if (other == nullptr || !(other->Checktype("ZvColorHistogramFeatureClass") ||
                            other->Checktype("ZvColorHistogramSubPartFeatureClass")))
    return -1.0f;
  const auto* o = static_cast<const ZvColorHistogramFeatureClass*>(other);
  // Null parameters fall back to the shared defaults.
  const ZvParameterClass* p = parameters != nullptr ? parameters : &defaultParameters;
  char** codes = p->GetFeatureCodes();
  const double* weights = p->GetWeights();
  const auto count = static_cast<int32_t>(p->GetCount());
  // The fast quadratic form needs both this feature's product vector and a norm on the other
  // feature. Without either, the general distribution distance is used.
  if (fastHist != nullptr && o->ZvNormDistExist())
    return static_cast<float>(
        ZvClrHstFastDist(fastHist, &ColorFeatures, &o->ColorFeatures, codes, weights, count));
  return static_cast<float>(ZvColorHistogramDist(&ColorFeatures, &o->ColorFeatures, codes, weights, count));
}

float ZvColorHistogramFeatureClass::ExecutionCostForDistanceFunction(const ZvFeatureClass*,
                                                                     const ZvParameterClass*, float) {
  return -1.0f;
}
float ZvColorHistogramFeatureClass::ExecutionCostForFilterFunction(ZvDatabaseClass&, const ZvDatumClass*,
                                                                   uint32_t, const char*,
                                                                   const ZvParameterClass*) {
  return -1.0f;
}
int ZvColorHistogramFeatureClass::FilterResult(ZvDatabaseClass&, const ZvDatumClass*, uint32_t, const char*,
                                               const ZvParameterClass*, ZvKeyDatabaseClass&) {
  return -1;
}
const char* ZvColorHistogramFeatureClass::GenericDataClassname() const { return "ZvGenericImageDataClass"; }
const char* ZvColorHistogramFeatureClass::ParameterClassname() const { return "ZvParameterClass"; }
ZvParameterClass* ZvColorHistogramFeatureClass::GetDefaultParameters() { return &defaultParameters; }
// One dimension per histogram cell.
int ZvColorHistogramFeatureClass::GetDimension() const { return 256; }
Boolean ZvColorHistogramFeatureClass::IsSubPartFeature() const { return False; }

int ZvColorHistogramFeatureClass::ToAsciiString(ZvDatumClass& out) {
  // 256 cells at width 6 take 1536 characters, plus at most 9 for the norm, which fits in 4096.
  // out again receives the full buffer size.
  auto* text = new char[4096];
  size_t at = 0;
  for (int c = 0; c < 256; ++c)
    at += static_cast<size_t>(
        std::snprintf(text + at, 4096 - at, "%6hd", static_cast<short>(ColorFeatures.RGBHist[c])));
  if (ColorFeatures.ColorNormDist > 0)
    std::snprintf(text + at, 4096 - at, "%9ld", static_cast<long>(ColorFeatures.ColorNormDist));
  out.Set(4096, text, newArrayStorage);
  return 0;
}

Boolean ZvColorHistogramFeatureClass::ZvNormDistExist() const {
  return ColorFeatures.ColorNormDist > 0 ? True : False;
}

// Rebuilds the product vector from the current cells, freeing any earlier one. Call it only after
// the histogram is final.
void ZvColorHistogramFeatureClass::ZvLoadCovarHist() {
  ZvFree(fastHist);
  fastHist = ZvMakeCovarHist(ColorFeatures.RGBHist);
}

// Recomputes the norm from the current cells, for example after FromByteString returned -100.
void ZvColorHistogramFeatureClass::ZvCalcColorNormDist() { ZvComputeColorNorm(&ColorFeatures); }

const char* ZvColorHistogramSubPartFeatureClass::Type() const {
  return "ZvColorHistogramSubPartFeatureClass";
}
// Reports this variant as a sub-part feature. Distance accepts its type name alongside the base
// class.
Boolean ZvColorHistogramSubPartFeatureClass::IsSubPartFeature() const { return True; }

ZvFeatureClass* NewZvColorHistogramFeatureClass() {
  return new (std::nothrow) ZvColorHistogramFeatureClass();
}
ZvFeatureClass* NewZvColorHistogramSubPartFeatureClass() {
  return new (std::nothrow) ZvColorHistogramSubPartFeatureClass();
}
