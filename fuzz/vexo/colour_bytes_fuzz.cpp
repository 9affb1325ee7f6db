// Fuzz target: a stored colour feature and the parameter values of a query. The input is
// a two-byte big-endian length, that many bytes of stored feature and then the parameter
// values separated by '|'. The stored bytes go to both colour classes; each is compared
// with fixed queries, with and without the query's product vector, under the values.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kmxvexo.h"

namespace {

// A query histogram feature of three colours from a small memory image.
std::unique_ptr<ZvFeatureClass> makeQuery(bool query) {
  std::unique_ptr<ZvFeatureClass> f(ZvCreateFeatureClass("ZvColorHistogramFeatureClass"));
  ZvGenericImageDataClass data;
  auto* pels = new unsigned char[24 * 24];
  for (int i = 0; i < 24 * 24; ++i) pels[i] = static_cast<unsigned char>((i / 24 / 8) % 3);
  auto* lut = new unsigned char[768]();
  const unsigned char colours[3][3] = {{10, 200, 30}, {250, 250, 20}, {40, 40, 160}};
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 3; ++k) lut[256 * k + c] = colours[c][k];
  auto* mask = new unsigned char[24 * 24];
  std::memset(mask, 1, 24 * 24);
  data.GetImageDataFromMemory(24, 24, pels, lut, mask, 0, 1);
  data.SetIsQuery(query ? True : False);
  f->ComputeFeature(&data, nullptr);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t length = (static_cast<size_t>(data[0]) << 8) | data[1];
  if (length > size - 2) length = size - 2;
  ZvDatumClass stored;
  stored.Set(static_cast<uint32_t>(length), data + 2, leaveAlone);
  const std::string text(reinterpret_cast<const char*>(data + 2 + length), size - 2 - length);

  ZvParameterClass parameters;
  size_t at = 0;
  for (int i = 0; i < 16 && at <= text.size(); ++i) {
    size_t bar = text.find('|', at);
    if (bar == std::string::npos) bar = text.size();
    const std::string name = "c" + std::to_string(i);
    parameters.SetFeatureCodes(name.c_str(), text.substr(at, bar - at).c_str());
    at = bar + 1;
  }

  static std::unique_ptr<ZvFeatureClass> withVector = makeQuery(true);
  static std::unique_ptr<ZvFeatureClass> plain = makeQuery(false);
  std::unique_ptr<ZvFeatureClass> hist(ZvCreateFeatureClass("ZvColorHistogramFeatureClass"));
  if (hist->FromByteString(stored) == 0) {
    withVector->Distance(hist.get(), &parameters, 0);
    plain->Distance(hist.get(), &parameters, 0);
    hist->Distance(plain.get(), &parameters, 0);
    hist->Distance(hist.get(), &parameters, 0);
    ZvDatumClass out;
    hist->ToAsciiString(out);
  }
  std::unique_ptr<ZvFeatureClass> avg(ZvCreateFeatureClass("ZvColorFeatureClass"));
  std::unique_ptr<ZvFeatureClass> other(ZvCreateFeatureClass("ZvColorFeatureClass"));
  if (avg->FromByteString(stored) == 0) {
    avg->Distance(other.get(), &parameters, 0);
    avg->Distance(avg.get(), &parameters, 0);
  }
  return 0;
}
