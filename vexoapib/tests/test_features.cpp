// test_features.cpp: "ZvTestMeanFeatureClass" and "ZvTestMeanSubPartFeatureClass".
#include "test_features.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kmxvexo.h"
#include "registry_int.h"

namespace vexotest {
namespace {

// A test feature holding one number, value_, the mean grey level times 100. subPart_ picks the
// type name and the IsSubPartFeature answer, and infoSize_ is what SizeofGlobalFeatureInfo
// reports.
class MeanFeature : public ZvFeatureClass {
 public:
  MeanFeature(bool subPart, uint32_t infoSize) : subPart_(subPart), infoSize_(infoSize) {}
  uint32_t SizeofGlobalFeatureInfo() const override { return infoSize_; }
  ZvInterfaceType IType() const override { return FeatureInterfaceType; }
  const char* Type() const override {
    return subPart_ ? "ZvTestMeanSubPartFeatureClass" : "ZvTestMeanFeatureClass";
  }
  // Writes value_ as 4 big-endian bytes into a new[] buffer handed to out marked newArrayStorage;
  // for example, 1050 becomes 00 00 04 1A.
  int ToByteString(ZvDatumClass& out) override {
    auto* bytes = new unsigned char[4];
    const uint32_t big = ZvLongToBigEndian(value_);
    std::memcpy(bytes, &big, 4);
    out.Set(4, bytes, newArrayStorage);
    return 0;
  }
  int FromByteString(const ZvDatumClass& in) override {
    // Rebuilds value_ from the big-endian bytes. A size other than 4, or no bytes, gives -1 and
    // leaves value_ unchanged.
    if (in.size != 4 || in.bytes == nullptr) return -1;
    value_ = (static_cast<uint32_t>(in.bytes[0]) << 24) | (static_cast<uint32_t>(in.bytes[1]) << 16) |
             (static_cast<uint32_t>(in.bytes[2]) << 8) | in.bytes[3];
    return 0;
  }
  int ComputeFeature(const ZvGenericDataClass* data, const ZvParameterClass*) override {
    if (data == nullptr) return -1;
    const char* description = data->GetTextDescription();
    // A description of exactly "FAIL" makes computation fail, so tests can force an error.
    if (description != nullptr && std::strcmp(description, "FAIL") == 0) return -1;
    // Example and sample data carry a byte string already computed, so it is read back instead of
    // computed from pels.
    if (data->type == example || data->type == sample) {
      return FromByteString(const_cast<ZvGenericDataClass*>(data)->GetData());
    }
    const auto* image = dynamic_cast<const ZvGenericImageDataClass*>(data);
    if (image == nullptr || image->image == nullptr) return -1;
    const size_t n = static_cast<size_t>(image->xsize) * image->ysize;
    // The pels are copied so that ZvMkGray, which rewrites them to grey through the colour table,
    // leaves the caller's image untouched.
    std::vector<unsigned char> grey(image->image, image->image + n);
    if (image->lut != nullptr) ZvMkGray(grey.data(), static_cast<int32_t>(n), image->lut);
    double sum = 0;
    size_t counted = 0;
    for (size_t i = 0; i < n; ++i) {
      // Pels whose mask byte is 0 are left out of the mean; with no mask, every pel counts.
      if (image->mask != nullptr && image->mask[i] == 0) continue;
      sum += grey[i];
      ++counted;
    }
    // The mean times 100 is truncated: unmasked grey levels 10 and 11 give 10.5, stored as 1050.
    // With no pel counted, value_ is 0.
    value_ = counted > 0 ? static_cast<uint32_t>(sum / static_cast<double>(counted) * 100.0) : 0;
    return 0;
  }
  float Distance(const ZvFeatureClass* other, const ZvParameterClass*, float) override {
    const auto* o = dynamic_cast<const MeanFeature*>(other);
    if (o == nullptr) return -1.0f;
    // Dividing by 100 undoes the scaling: 1050 against 1000 gives 0.5. Any feature not of this
    // class gives -1.
    return static_cast<float>(std::fabs(static_cast<double>(value_) - static_cast<double>(o->value_)) /
                              100.0);
  }
  float ExecutionCostForDistanceFunction(const ZvFeatureClass*, const ZvParameterClass*, float) override {
    return 1.0f;
  }
  float ExecutionCostForFilterFunction(ZvDatabaseClass&, const ZvDatumClass*, uint32_t, const char*,
                                       const ZvParameterClass*) override {
    return 0.0f;
  }
  // No one-pass answer: the evaluator computes the distances record by record.
  int FilterResult(ZvDatabaseClass&, const ZvDatumClass*, uint32_t, const char*, const ZvParameterClass*,
                   ZvKeyDatabaseClass&) override {
    return -1;
  }
  const char* GenericDataClassname() const override { return "ZvGenericImageDataClass"; }
  const char* ParameterClassname() const override { return "ZvParameterClass"; }
  ZvParameterClass* GetDefaultParameters() override { return &defaults_; }
  Boolean IsSubPartFeature() const override { return subPart_ ? True : False; }

 private:
  bool subPart_;
  uint32_t infoSize_;
  uint32_t value_ = 0;
  ZvParameterClass defaults_;
};

ZvFeatureClass* newMean() { return new MeanFeature(false, kZvDefaultGlobalInfoSize); }
ZvFeatureClass* newMeanSubPart() { return new MeanFeature(true, kZvDefaultGlobalInfoSize); }

// The list ends with a row of nullptrs.
const kmx::vexo::FeatureRegistryRow testRows[] = {
    {"ZvTestMeanFeatureClass", newMean},
    {"ZvTestMeanSubPartFeatureClass", newMeanSubPart},
    {nullptr, nullptr},
};

}  // namespace

// Unlike the registry factories, which always use kZvDefaultGlobalInfoSize, this lets the caller
// choose the global information size.
ZvFeatureClass* newTestMeanFeature(bool subPart, uint32_t globalInfoSize) {
  return new MeanFeature(subPart, globalInfoSize);
}

// Replaces the registry's rows with testRows, the two names and their factories.
void registerTestFeatures() { kmx::vexo::setFeatureRegistryRows(testRows); }

}  // namespace vexotest
