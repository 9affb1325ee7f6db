// Fuzz target: a stored feature of the texture, draw, text or thumbnail class. The first
// byte chooses the class (its value modulo 4); the rest is the stored byte string, read by
// FromByteString and compared with fixed queries of that class (the draw query under its
// burst, halo and shift settings). The same bytes are also taken as a texture global
// information block: updated by a record and turned into query weights.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kmxvexo.h"

namespace {

std::unique_ptr<ZvFeatureClass> create(const char* name) {
  return std::unique_ptr<ZvFeatureClass>(ZvCreateFeatureClass(name));
}

// A draw query from a sketch of two objects, under the given parameters.
std::unique_ptr<ZvFeatureClass> drawQuery(const char* maxOffset, const char* halo, const char* burst) {
  auto f = create("ZvDrawFeatureClass");
  ZvGenericImageDataClass data;
  data.ReadPickerImageDescriptionString(
      "D120 90\nR0 0 30 20 248 8 8\nR60 40 40 30 8 8 248\nR100 80 20 10 8 200 8", 0);
  data.SetIsQuery(True);
  ZvParameterClass p;
  p.SetFeatureCodes("MaxOffset", maxOffset);
  p.SetFeatureCodes("Halo", halo);
  p.SetFeatureCodes("Burst", burst);
  f->ComputeFeature(&data, &p);
  return f;
}

std::unique_ptr<ZvFeatureClass> textQuery(const char* words) {
  auto f = create("ZvTextFeatureClass");
  ZvGenericImageDataClass data;
  data.SetType(memory);
  data.SetTextDescription(words);
  data.SetIsQuery(True);
  f->ComputeFeature(&data, nullptr);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ZvDatumClass stored;
  stored.Set(static_cast<uint32_t>(size - 1), data + 1, leaveAlone);
  static std::vector<std::unique_ptr<ZvFeatureClass>> draws = [] {
    std::vector<std::unique_ptr<ZvFeatureClass>> v;
    v.push_back(drawQuery(".", ".", "."));
    v.push_back(drawQuery("2", "1", "1"));
    v.push_back(drawQuery("30000", "1", "0"));
    return v;
  }();
  static std::vector<std::unique_ptr<ZvFeatureClass>> texts = [] {
    std::vector<std::unique_ptr<ZvFeatureClass>> v;
    v.push_back(textQuery("red+car"));
    v.push_back(textQuery("red,car bus"));
    v.push_back(textQuery("+"));
    return v;
  }();
  switch (data[0] % 4) {
    case 0: {
      auto stored0 = create("ZvTextureFeatureClass");
      auto query = create("ZvTextureFeatureClass");
      if (stored0->FromByteString(stored) == 0) {
        query->Distance(stored0.get(), nullptr, 0);
        ZvDatumClass text;
        stored0->ToAsciiString(text);
      }
      break;
    }
    case 1: {
      auto grid = create("ZvDrawFeatureClass");
      if (grid->FromByteString(stored) == 0) {
        for (auto& q : draws) q->Distance(grid.get(), nullptr, 0);
        ZvDatumClass text;
        grid->ToAsciiString(text);
        ZvDatumClass back;
        grid->ToByteString(back);
      }
      break;
    }
    case 2: {
      auto text = create("ZvTextFeatureClass");
      if (text->FromByteString(stored) == 0)
        for (auto& q : texts) q->Distance(text.get(), nullptr, 0);
      break;
    }
    default: {
      std::unique_ptr<ZvFeatureClass> thumb(NewZvThumbnailClass());
      if (thumb != nullptr) {
        thumb->FromByteString(stored);
        thumb->Distance(thumb.get(), nullptr, 0);
      }
      break;
    }
  }
  // The bytes as a texture global information block (a private copy: the update writes).
  auto texture = create("ZvTextureFeatureClass");
  ZvDatumClass info;
  auto* block = new unsigned char[size];
  std::memcpy(block, data, size);
  info.Set(static_cast<uint32_t>(size), block, newArrayStorage);
  ZvParameterClass weights;
  weights.SetFeatureCodes("Coarseness", "v");
  weights.SetFeatureCodes("Contrast", "V2");
  texture->ParameterUpdateFromGlobalInfo(weights, info);
  texture->UpdateGlobalFeatureInfo(info, Insert);
  texture->UpdateGlobalFeatureInfo(info, Delete);
  return 0;
}
