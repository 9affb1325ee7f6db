// query_test_features.h: feature classes for the query tests whose stored value is their
// distance to any query, so that each test case sets its distances exactly.
//
// A catalogued record holds a float (4 bytes, big-endian bits). ComputeFeature reads it from
// the data's description: the number after "<letter>=" for the class's letter ("a=0.2
// b=0.4"); a description without it is refused (-1), so a record can be catalogued for some
// classes only. Query-side data computes nothing. Distance answers the other object's value.
//   ZvAlphaTestFeatureClass       letter a, whole images
//   ZvBetaTestFeatureClass        letter b, whole images
//   ZvObjTestSubPartFeatureClass  letter o, sub-parts
//   ZvFiltTestFeatureClass        letter f, whole images; answers in one pass (FilterResult)
//                                 with every key whose value is 0 or more, ranked
// installQueryTestRegistry puts them into the feature registry beside the engine's own
// classes (the colour classes among them).
#ifndef VEXO_QUERY_TEST_FEATURES_H
#define VEXO_QUERY_TEST_FEATURES_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kmxvexo.h"
#include "registry_int.h"

namespace vexotest {

class ValueFeature : public ZvFeatureClass {
 public:
  ValueFeature(const char* type, char letter, bool subPart, bool oneFilter)
      : type_(type), letter_(letter), subPart_(subPart), oneFilter_(oneFilter) {}
  ZvInterfaceType IType() const override { return FeatureInterfaceType; }
  const char* Type() const override { return type_; }
  int ToByteString(ZvDatumClass& out) override {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    bits = ZvLongToBigEndian(bits);
    auto* b = new unsigned char[4];
    std::memcpy(b, &bits, 4);
    out.Set(4, b, newArrayStorage);
    return 0;
  }
  int FromByteString(const ZvDatumClass& in) override {
    if (in.size != 4 || in.bytes == nullptr) return -1;
    const uint32_t bits = (static_cast<uint32_t>(in.bytes[0]) << 24) |
                          (static_cast<uint32_t>(in.bytes[1]) << 16) |
                          (static_cast<uint32_t>(in.bytes[2]) << 8) | in.bytes[3];
    std::memcpy(&value, &bits, 4);
    return 0;
  }
  int ComputeFeature(const ZvGenericDataClass* data, const ZvParameterClass*) override {
    if (data == nullptr) return -1;
    if (data->GetIsQuery() != False) return 0;
    if (data->type == example || data->type == sample)
      return FromByteString(const_cast<ZvGenericDataClass*>(data)->GetData());
    const char* d = data->GetTextDescription();
    const char tag[3] = {letter_, '=', '\0'};
    const char* at = d != nullptr ? std::strstr(d, tag) : nullptr;
    if (at == nullptr) return -1;
    value = std::strtof(at + 2, nullptr);
    return 0;
  }
  float Distance(const ZvFeatureClass* other, const ZvParameterClass*, float) override {
    const auto* o = dynamic_cast<const ValueFeature*>(other);
    return o != nullptr ? o->value : -1.0f;
  }
  float ExecutionCostForDistanceFunction(const ZvFeatureClass*, const ZvParameterClass*, float) override {
    return -1.0f;
  }
  float ExecutionCostForFilterFunction(ZvDatabaseClass&, const ZvDatumClass*, uint32_t, const char*,
                                       const ZvParameterClass*) override {
    return -1.0f;
  }
  // The one-pass answer: every key (of the candidates' key-string form, or of the table)
  // whose value is 0 or more.
  int FilterResult(ZvDatabaseClass& table, const ZvDatumClass* candidates, uint32_t, const char*,
                   const ZvParameterClass*, ZvKeyDatabaseClass& result) override {
    if (!oneFilter_) return -1;
    lastCandidates =
        candidates != nullptr ? std::string(reinterpret_cast<const char*>(candidates->bytes)) : "";
    std::unique_ptr<ZvKeyMemoryDatabaseClass> keys;
    if (candidates != nullptr) {
      keys = std::make_unique<ZvKeyMemoryDatabaseClass>(table.connection);
      if (keys->FromKeyString(*candidates) != 0) return -1;
    }
    std::unique_ptr<ZvDbIteratorClass> it(keys ? keys->CreateIterator() : table.CreateIterator());
    if (it == nullptr) return -1;
    ZvDatumClass key, value, record;
    ValueFeature scratch(type_, letter_, subPart_, oneFilter_);
    while (it->More() && it->Next(key, value, NextKey) == 0) {
      const ZvDatumClass* r = &value;
      if (keys) {
        if (table.Retrieve(key, record) != 0) continue;
        r = &record;
      }
      if (scratch.FromByteString(*r) != 0 || scratch.value < 0) continue;
      ZvDatumClass v;
      result.SetDistance(v, scratch.value);
      result.Insert(key, v);
    }
    result.SetRanked(True);
    return 0;
  }
  const char* GenericDataClassname() const override { return "ZvGenericImageDataClass"; }
  const char* ParameterClassname() const override { return "ZvParameterClass"; }
  ZvParameterClass* GetDefaultParameters() override { return &defaults_; }
  Boolean IsSubPartFeature() const override { return subPart_ ? True : False; }

  float value = 0.0f;
  static inline std::string lastCandidates;

 private:
  const char* type_;
  char letter_;
  bool subPart_;
  bool oneFilter_;
  ZvParameterClass defaults_;
};

inline ZvFeatureClass* newAlphaTest() {
  return new ValueFeature("ZvAlphaTestFeatureClass", 'a', false, false);
}
inline ZvFeatureClass* newBetaTest() { return new ValueFeature("ZvBetaTestFeatureClass", 'b', false, false); }
inline ZvFeatureClass* newObjTest() {
  return new ValueFeature("ZvObjTestSubPartFeatureClass", 'o', true, false);
}
inline ZvFeatureClass* newFiltTest() { return new ValueFeature("ZvFiltTestFeatureClass", 'f', false, true); }

// The engine's rows followed by the four test classes.
inline void installQueryTestRegistry() {
  static std::vector<kmx::vexo::FeatureRegistryRow> rows;
  if (rows.empty()) {
    kmx::vexo::setFeatureRegistryRows(nullptr);
    for (const auto* r = kmx::vexo::featureRegistryRows(); r->name != nullptr; ++r) rows.push_back(*r);
    rows.push_back({"ZvAlphaTestFeatureClass", newAlphaTest});
    rows.push_back({"ZvBetaTestFeatureClass", newBetaTest});
    rows.push_back({"ZvObjTestSubPartFeatureClass", newObjTest});
    rows.push_back({"ZvFiltTestFeatureClass", newFiltTest});
    rows.push_back({nullptr, nullptr});
  }
  kmx::vexo::setFeatureRegistryRows(rows.data());
}

// A throw-away data source as the process-wide connection (mode "w"), the test registry and
// one catalog object; everything is undone at the end.
class QueryCatalog {
 public:
  explicit QueryCatalog(const std::string& dir) {
    installQueryTestRegistry();
    connection = ZvGetConnection("w", (dir + "/ds").c_str(), nullptr);
    catalog.reset(connection != nullptr ? connection->CreateCatalogClass() : nullptr);
  }
  ~QueryCatalog() {
    catalog.reset();
    ZvDestroyConnection(connection);
    kmx::vexo::setFeatureRegistryRows(nullptr);
  }
  QueryCatalog(const QueryCatalog&) = delete;
  QueryCatalog& operator=(const QueryCatalog&) = delete;
  // Creates the catalog with the classes; 0 or the first failure.
  int create(const char* name, const std::vector<std::string>& classes) {
    int rc = catalog->CreateCatalog(name);
    for (const auto& c : classes)
      if (rc == 0) rc = catalog->AddFeatureClass(c.c_str());
    return rc;
  }
  // Catalogues key from a description such as "a=0.2 b=0.4" for the listed classes (a
  // feature list text) or the catalog's own list.
  int add(const char* key, const char* description, const char* featureList = nullptr, int subPart = 0) {
    ZvGenericImageDataClass data;
    if (subPart) {
      auto* image = new unsigned char[16]();
      auto* mask = new unsigned char[16]();
      for (int i = 0; i < 8; ++i) mask[i] = 0xFF;
      data.GetImageDataFromMemory(4, 4, image, new unsigned char[768](), mask, 1, 1);
    } else {
      data.SetType(memory);
    }
    data.SetTextDescription(description);
    return catalog->AddRecord(key, data, nullptr, insertRecord, featureList);
  }
  // Records a sub-part of parent and catalogues its object features from the description.
  int addSubPart(const char* parent, const char* key, const char* description) {
    ZvGenericImageDataClass data;
    auto* image = new unsigned char[16]();
    auto* mask = new unsigned char[16]();
    for (int i = 0; i < 8; ++i) mask[i] = 0xFF;
    data.GetImageDataFromMemory(4, 4, image, new unsigned char[768](), mask, 1, 1);
    data.SetTextDescription(description);
    int rc = catalog->DefineSubPart(parent, key, data);
    if (rc == 0) rc = catalog->AddRecord(key, data, nullptr, insertRecord, nullptr);
    return rc;
  }

  ZvConnectClass* connection = nullptr;
  std::unique_ptr<ZvCatalogClass> catalog;
};

// The entries of a key list in order: key and distance.
// A memory image of 8..16 x 6..12 pels (times scale) in 1..4 random colours of a coarse
// palette; with holes, every pel's mask is 0 with chance 1 in 4 (a histogram without its
// norm).
inline std::unique_ptr<ZvGenericImageDataClass> randomImage(std::mt19937& rng, bool holes = false,
                                                            uint32_t scale = 1) {
  const uint32_t w = (8 + rng() % 9) * scale;
  const uint32_t h = (6 + rng() % 7) * scale;
  const int colours = 1 + static_cast<int>(rng() % 4);
  auto* lut = new unsigned char[768]();
  for (int c = 0; c < colours; ++c)
    for (int plane = 0; plane < 3; ++plane) lut[plane * 256 + c] = static_cast<unsigned char>(rng() % 4 * 85);
  auto* image = new unsigned char[w * h];
  auto* mask = new unsigned char[w * h];
  for (uint32_t i = 0; i < w * h; ++i) {
    image[i] = static_cast<unsigned char>(rng() % colours);
    mask[i] = holes && rng() % 4 == 0 ? 0 : 0xFF;
  }
  auto d = std::make_unique<ZvGenericImageDataClass>();
  d->GetImageDataFromMemory(w, h, image, lut, mask, 0, 1);
  return d;
}

// The query text of the n best of catalog for the classes, each with its default parameters
// and the image as its data (none when it cannot be built); candidates of whole images when
// given.
inline std::string classQueryText(const char* catalog, uint32_t n, const std::vector<const char*>& classes,
                                  ZvGenericImageDataClass& image, ZvKeyDatabaseClass* whole = nullptr) {
  std::vector<std::unique_ptr<ZvParameterClass>> params;
  std::vector<ZvParameterClass*> p;
  std::vector<ZvGenericDataClass*> d;
  for (const char* c : classes) {
    std::unique_ptr<ZvFeatureClass> f(ZvCreateFeatureClass(c));
    params.push_back(std::make_unique<ZvParameterClass>());
    *params.back() = *f->GetDefaultParameters();
    p.push_back(params.back().get());
    d.push_back(&image);
  }
  ZvDatumClass out;
  if (ZvBuildQueryString(static_cast<int32_t>(n), catalog, whole, nullptr,
                         static_cast<int32_t>(classes.size()), const_cast<const char**>(classes.data()),
                         p.data(), d.data(), out) != 0 ||
      out.bytes == nullptr)
    return std::string();
  return std::string(reinterpret_cast<const char*>(out.bytes),
                     strnlen(reinterpret_cast<const char*>(out.bytes), out.size));
}

inline std::vector<std::pair<std::string, float>> entriesOf(ZvKeyDatabaseClass* list) {
  std::vector<std::pair<std::string, float>> out;
  if (list == nullptr) return out;
  std::unique_ptr<ZvDbIteratorClass> it(list->CreateIterator());
  ZvDatumClass key, value;
  while (it->More() && it->Next(key, value, NextKey) == 0)
    out.emplace_back(reinterpret_cast<const char*>(key.bytes), list->GetDistance(value));
  return out;
}

}  // namespace vexotest

#endif
