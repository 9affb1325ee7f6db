// texture_feature.cpp: the texture feature (coarseness, contrast, directionality) and its
// sub-part class, with the catalog-wide sums that turn into weights 1 / variance.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "kmxvexo.h"

namespace {

// Each byte string holds four 32-bit big-endian words in the order skip flag, coarseness,
// contrast, directionality; FromByteString accepts no other length.
constexpr uint32_t kRecordSize = 16;
// The texture part starts where the common global-info block ends; UpdateGlobalFeatureInfo
// overwrites the byte just before it, the common part's terminator, with a blank.
constexpr uint32_t kPartOffset = kZvDefaultGlobalInfoSize;  // 77
// The 182 characters are six %24.16e fields, three %010lu fields and the eight blanks between
// them: 6 × 24 + 3 × 10 + 8.
constexpr uint32_t kPartSize = 183;                         // 182 characters and a zero

// Stores v most significant byte first whatever the host order; memcpy writes the bytes without
// needing an aligned address.
void putBig32(unsigned char* at, uint32_t v) {
  const uint32_t big = ZvLongToBigEndian(v);
  std::memcpy(at, &big, 4);
}

// The inverse of putBig32, built byte by byte so it depends neither on host order nor on
// alignment.
uint32_t getBig32(const unsigned char* at) {
  return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
         (static_cast<uint32_t>(at[2]) << 8) | at[3];
}

// Guards the one-time setup of the static defaultParameters shared by every texture feature, even
// when several threads construct the first ones at once.
std::once_flag textureOnce;

}  // namespace

int32_t ZvTextureFeatureClass::isInitialized = 0;
ZvParameterClass ZvTextureFeatureClass::defaultParameters;

// Each new feature starts with all values and the skip flag at 0; only the first construction in
// the process runs the setup below.
ZvTextureFeatureClass::ZvTextureFeatureClass()
    : textureFeatures{0, 0, 0, 0}, numberOfFeatures(3), numberOfFeatureCodes(3) {
  std::call_once(textureOnce, [] {
    ZvComputeAndMatchingInit();
    // With nothing after the letter, ZvCalcWeights reads the factor of "v" as 0 and makes it 1, so
    // the weight is 1 / variance, or 1 when the variance is 0.
    defaultParameters.SetFeatureCodes("Coarseness", "v");
    defaultParameters.SetFeatureCodes("Contrast", "v");
    defaultParameters.SetFeatureCodes("Directionality", "v");
    // The weights of a catalog without statistics (variances 1.0) until a query derives
    // its own from the catalog.
    for (const char* name : {"Coarseness", "Contrast", "Directionality"})
      defaultParameters.SetWeights(name, 1.0);
    isInitialized = 1;
  });
}

ZvTextureFeatureClass::~ZvTextureFeatureClass() = default;
ZvInterfaceType ZvTextureFeatureClass::IType() const { return FeatureInterfaceType; }
const char* ZvTextureFeatureClass::Type() const { return "ZvTextureFeatureClass"; }

// The buffer allocated here is handed to out with the newArrayStorage mode; each value keeps its
// low 32 bits, which FromByteString reads back in the same order.
int ZvTextureFeatureClass::ToByteString(ZvDatumClass& out) {
  auto* bytes = new unsigned char[kRecordSize];
  putBig32(bytes, textureFeatures.SkipFlag);
  putBig32(bytes + 4, static_cast<uint32_t>(textureFeatures.TamCoarseness));
  putBig32(bytes + 8, static_cast<uint32_t>(textureFeatures.TamContrast));
  putBig32(bytes + 12, static_cast<uint32_t>(textureFeatures.TamDirectionality));
  out.Set(kRecordSize, bytes, newArrayStorage);
  return 0;
}

int ZvTextureFeatureClass::FromByteString(const ZvDatumClass& in) {
  // A wrong length or missing bytes returns -1 before any field changes, so the feature keeps its
  // earlier values.
  if (in.size != kRecordSize || in.bytes == nullptr) return -1;
  textureFeatures.SkipFlag = getBig32(in.bytes);
  textureFeatures.TamCoarseness = static_cast<Fixed100>(getBig32(in.bytes + 4));
  textureFeatures.TamContrast = static_cast<Fixed100>(getBig32(in.bytes + 8));
  textureFeatures.TamDirectionality = static_cast<Fixed100>(getBig32(in.bytes + 12));
  return 0;
}

// Memory and picker data are images whose pixels are measured now; sample and example data already
// carry a stored 16-byte record, which is decoded instead. The parameter argument is not read.
int ZvTextureFeatureClass::ComputeFeature(const ZvGenericDataClass* data, const ZvParameterClass*) {
  if (data == nullptr || !data->Checktype("ZvGenericImageDataClass")) return -1;
  switch (data->GetType()) {
    case memory:
    case picker: {
      const auto* image = static_cast<const ZvGenericImageDataClass*>(data);
      if (image->image == nullptr || image->lut == nullptr || image->xsize == 0 || image->ysize == 0) {
        ZvError(QERR_OBJ_NULL, QERR_NON_FATAL, "ZvComputeTextureFeatures()");
        return -1;
      }
      std::vector<unsigned char> ones;
      const unsigned char* mask = image->mask;
      // Without a mask every pixel counts: an all-ones mask of xsize × ysize bytes, sized in
      // size_t, is built and lives until the computation returns.
      if (mask == nullptr) {
        ones.assign(static_cast<size_t>(image->xsize) * image->ysize, 1);
        mask = ones.data();
      }
      ZvComputeTextureFeatures(nullptr, image->image, image->lut, mask, image->xsize, image->ysize,
                               &textureFeatures);
      return 0;
    }
    case sample:
    case example:
      return FromByteString(const_cast<ZvGenericDataClass*>(data)->GetData());
    default:
      return -1;
  }
}

uint32_t ZvTextureFeatureClass::SizeofGlobalInfoInString() { return kPartSize; }

// info is zeroed first, so a caller sees zero sums and counts on every failure; the block must
// hold at least 77 + 183 = 260 bytes.
int ZvTextureFeatureClass::StringToGlobalInfo(const ZvDatumClass& data, GlobalInfoType& info) {
  info = GlobalInfoType{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  if (data.bytes == nullptr || data.size < kPartOffset + kPartSize) return -1;
  const auto* part = reinterpret_cast<const char*>(data.bytes + kPartOffset);
  // A part whose first byte is zero has no statistics yet; that counts as success with all zeros.
  if (part[0] == '\0') return 0;
  // A private, terminated copy: the stored part need not end with its zero byte.
  char text[kPartSize + 1];
  std::memcpy(text, part, kPartSize);
  text[kPartSize] = '\0';
  unsigned long counts[3] = {0, 0, 0};
  // Three sums, three sums of squares and three counts; the counts are read as unsigned long and
  // narrowed to 32 bits afterwards.
  const int n = std::sscanf(text, "%le %le %le %le %le %le %lu %lu %lu", &info.sum[0], &info.sum[1],
                            &info.sum[2], &info.sumSquares[0], &info.sumSquares[1], &info.sumSquares[2],
                            &counts[0], &counts[1], &counts[2]);
  if (n != 9) {
    info = GlobalInfoType{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    return -1;
  }
  for (int i = 0; i < 3; ++i) info.count[i] = static_cast<uint32_t>(counts[i]);
  return 0;
}

// %.16e keeps 17 significant digits, enough for each double to read back unchanged through
// StringToGlobalInfo, and the fixed widths keep the block layout the same from one write to the
// next.
int ZvTextureFeatureClass::GlobalInfoToString(const GlobalInfoType& info, ZvDatumClass& data) {
  if (data.bytes == nullptr || data.size < kPartOffset + kPartSize) return -1;
  char text[512];
  const int n =
      std::snprintf(text, sizeof text, "%24.16e %24.16e %24.16e %24.16e %24.16e %24.16e %010lu %010lu %010lu",
                    info.sum[0], info.sum[1], info.sum[2], info.sumSquares[0], info.sumSquares[1],
                    info.sumSquares[2], static_cast<unsigned long>(info.count[0]),
                    static_cast<unsigned long>(info.count[1]), static_cast<unsigned long>(info.count[2]));
  // Values beyond the field widths (only a damaged part holds them) are refused rather than
  // written past the block.
  if (n < 0 || static_cast<uint32_t>(n) + 1 > kPartSize) return -1;
  std::memcpy(data.bytes + kPartOffset, text, static_cast<size_t>(n) + 1);
  return 0;
}

uint32_t ZvTextureFeatureClass::SizeofGlobalFeatureInfo() const { return kPartOffset + kPartSize; }

// The texture part is parsed before the common part is touched; then the base class updates the
// common part, and only then are this feature's values added or removed and the part written back.
int ZvTextureFeatureClass::UpdateGlobalFeatureInfo(ZvDatumClass& info, GlobalFeatureInfoEnum kind) const {
  if (info.bytes == nullptr || info.size < kPartOffset + kPartSize) return -1;
  // A texture part that does not read is refused before anything changes.
  GlobalInfoType part;
  if (StringToGlobalInfo(info, part) != 0) return -1;
  const int rc = ZvFeatureClass::UpdateGlobalFeatureInfo(info, kind);
  if (rc != 0) return rc;
  // The common part's terminator becomes a blank: the block reads as one line.
  info.bytes[kPartOffset - 1] = ' ';
  // Bit 0 of the skip flag keeps a feature out of the statistics; the part is still rewritten, as
  // it is for kinds other than Insert and Delete.
  const bool counted = (textureFeatures.SkipFlag & 1u) == 0;
  if (counted && (kind == Insert || kind == Delete)) {
    const double values[3] = {static_cast<double>(textureFeatures.TamCoarseness),
                              static_cast<double>(textureFeatures.TamContrast),
                              static_cast<double>(textureFeatures.TamDirectionality)};
    for (int i = 0; i < 3; ++i) {
      // Inserting a coarseness of 300 into an empty part gives sum 300, sum of squares 90000 and
      // count 1; a Delete of the same values subtracts exactly these amounts.
      if (kind == Insert) {
        part.sum[i] += values[i];
        part.sumSquares[i] += values[i] * values[i];
        ++part.count[i];
      } else {
        part.sum[i] -= values[i];
        part.sumSquares[i] -= values[i] * values[i];
        --part.count[i];
      }
    }
  }
  return GlobalInfoToString(part, info);
}

// The return of StringToGlobalInfo is not checked; on failure it has zeroed part, so every count
// is 0 and each variance falls back to 1.0.
int ZvTextureFeatureClass::ParameterUpdateFromGlobalInfo(ZvParameterClass& parameters,
                                                         const ZvDatumClass& info) const {
  GlobalInfoType part;
  StringToGlobalInfo(info, part);
  double variances[3];
  for (int i = 0; i < 3; ++i) {
    if (part.count[i] == 0) {
      variances[i] = 1.0;
      continue;
    }
    // Population variance from the running sums: values 100 and 300 give sum 400, squares 100000,
    // count 2, mean 200 and variance 50000 − 40000 = 10000, so a "v" code yields weight 1/10000.
    const double mean = part.sum[i] / part.count[i];
    const double v = part.sumSquares[i] / part.count[i] - mean * mean;
    // Running sums can round a zero variance to slightly below 0; such a value (or one
    // that is not finite) would give a negative or huge weight, so it counts as 0.
    variances[i] = (std::isfinite(v) && v > 0) ? v : 0.0;
  }
  // The codes in the order coarseness, contrast, directionality; a parameter object with
  // fewer codes takes "v" for the missing ones. Its weight array holds at least 16 entries.
  char v[] = "v";
  char* codes[3];
  char** held = parameters.GetFeatureCodes();
  for (uint32_t i = 0; i < 3; ++i) codes[i] = i < parameters.GetCount() && held[i] != nullptr ? held[i] : v;
  // The three weights land in the first three entries of the weight array, which Distance reads as
  // w[0], w[1] and w[2].
  ZvCalcWeights(3, codes, variances, parameters.GetWeights());
  return 0;
}

// Accepts a texture feature or a sub-part, which the cast treats alike; differences are taken in
// 64 bits and squared as doubles. Differences 10, 0 and 20 with unit weights give (100 + 0 + 400)
// / 3 ≈ 166.7; the sum is divided by 3 even when a weight is 0.
float ZvTextureFeatureClass::Distance(const ZvFeatureClass* other, const ZvParameterClass* parameters,
                                      float) {
  if (other == nullptr ||
      !(other->Checktype("ZvTextureFeatureClass") || other->Checktype("ZvTextureSubPartFeatureClass")))
    return -1.0f;
  const auto* o = static_cast<const ZvTextureFeatureClass*>(other);
  static const double ones[3] = {1.0, 1.0, 1.0};
  const double* w = parameters != nullptr ? parameters->GetWeights() : ones;
  const int64_t d[3] = {int64_t{textureFeatures.TamCoarseness} - o->textureFeatures.TamCoarseness,
                        int64_t{textureFeatures.TamContrast} - o->textureFeatures.TamContrast,
                        int64_t{textureFeatures.TamDirectionality} - o->textureFeatures.TamDirectionality};
  double sum = 0;
  for (int i = 0; i < 3; ++i) sum += w[i] * static_cast<double>(d[i]) * static_cast<double>(d[i]);
  return static_cast<float>(sum / 3.0);
}

// The texture feature offers no cost estimate and no filter: these three methods return -1
// whatever they are given.
float ZvTextureFeatureClass::ExecutionCostForDistanceFunction(const ZvFeatureClass*, const ZvParameterClass*,
                                                              float) {
  return -1.0f;
}
float ZvTextureFeatureClass::ExecutionCostForFilterFunction(ZvDatabaseClass&, const ZvDatumClass*, uint32_t,
                                                            const char*, const ZvParameterClass*) {
  return -1.0f;
}
int ZvTextureFeatureClass::FilterResult(ZvDatabaseClass&, const ZvDatumClass*, uint32_t, const char*,
                                        const ZvParameterClass*, ZvKeyDatabaseClass&) {
  return -1;
}
const char* ZvTextureFeatureClass::GenericDataClassname() const { return "ZvGenericImageDataClass"; }
const char* ZvTextureFeatureClass::ParameterClassname() const { return "ZvParameterClass"; }
ZvParameterClass* ZvTextureFeatureClass::GetDefaultParameters() { return &defaultParameters; }

// The datum is given the whole 1024-byte buffer, not the text length; the text is three integers,
// each right-aligned in nine columns.
int ZvTextureFeatureClass::ToAsciiString(ZvDatumClass& out) {
  auto* text = new char[1024];
  std::snprintf(text, 1024, "%9ld %9ld %9ld", static_cast<long>(textureFeatures.TamCoarseness),
                static_cast<long>(textureFeatures.TamContrast),
                static_cast<long>(textureFeatures.TamDirectionality));
  out.Set(1024, text, newArrayStorage);
  return 0;
}

// The sub-part feature overrides the type name and reports itself as a sub-part; Distance accepts
// it alongside the texture feature.
const char* ZvTextureSubPartFeatureClass::Type() const { return "ZvTextureSubPartFeatureClass"; }
Boolean ZvTextureSubPartFeatureClass::IsSubPartFeature() const { return True; }

ZvFeatureClass* NewZvTextureFeatureClass() { return new (std::nothrow) ZvTextureFeatureClass(); }
ZvFeatureClass* NewZvTextureSubPartFeatureClass() {
  return new (std::nothrow) ZvTextureSubPartFeatureClass();
}
