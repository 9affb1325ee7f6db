// Fuzz target: the input is a stored global information block of any length, held in an
// allocation of exactly that length, updated by the default counters for every event.
#include <cstdint>
#include <cstring>
#include <memory>

#include "kmxvexo.h"

namespace {

// The smallest feature class: only the default global information matters here.
class CounterFeature : public ZvFeatureClass {
 public:
  ZvInterfaceType IType() const override { return FeatureInterfaceType; }
  const char* Type() const override { return "CounterFeature"; }
  int ToByteString(ZvDatumClass&) override { return 0; }
  int FromByteString(const ZvDatumClass&) override { return 0; }
  int ComputeFeature(const ZvGenericDataClass*, const ZvParameterClass*) override { return 0; }
  float Distance(const ZvFeatureClass*, const ZvParameterClass*, float) override { return 0.0f; }
  float ExecutionCostForDistanceFunction(const ZvFeatureClass*, const ZvParameterClass*, float) override {
    return -1.0f;
  }
  float ExecutionCostForFilterFunction(ZvDatabaseClass&, const ZvDatumClass*, uint32_t, const char*,
                                       const ZvParameterClass*) override {
    return -1.0f;
  }
  int FilterResult(ZvDatabaseClass&, const ZvDatumClass*, uint32_t, const char*, const ZvParameterClass*,
                   ZvKeyDatabaseClass&) override {
    return -1;
  }
  const char* GenericDataClassname() const override { return "ZvGenericImageDataClass"; }
  const char* ParameterClassname() const override { return "ZvParameterClass"; }
  ZvParameterClass* GetDefaultParameters() override { return nullptr; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  CounterFeature feature;
  for (int kind = Insert; kind <= deltaSinceDistTable; ++kind) {
    std::unique_ptr<unsigned char[]> block(new unsigned char[size > 0 ? size : 1]);
    if (size > 0) std::memcpy(block.get(), data, size);
    ZvDatumClass info;
    info.Set(static_cast<uint32_t>(size), size > 0 ? block.get() : nullptr, leaveAlone);
    feature.UpdateGlobalFeatureInfo(info, static_cast<GlobalFeatureInfoEnum>(kind));
  }
  return 0;
}
