// Fuzz target: an engine query text evaluated against a small fixed catalog ("C1") that
// holds every feature class of the engine's registry, one record "K9" and a sub-part "S9".
// Query texts carry their images' sizes; texts declaring images of more than 64 x 64
// pels are passed over, so that each input ends quickly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "kmxvexo.h"

namespace {

std::string& fixtureDir() {
  static std::string dir;
  return dir;
}

void makeFixture() {
  std::string& dir = fixtureDir();
  if (!dir.empty()) return;
  std::string pattern = (std::filesystem::temp_directory_path() / "vexoqueryfuzzXXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  dir = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(fixtureDir(), ignored);
  });
  ZvConnectClass* connection = ZvGetConnection("w", dir.c_str(), nullptr);
  if (connection == nullptr) std::abort();
  ZvCatalogClass* catalog = connection->CreateCatalogClass();
  catalog->CreateCatalog("C1");
  for (const char** name = ZvListAllAvailableFeatures(); *name != nullptr; ++name)
    catalog->AddFeatureClass(*name);
  auto image = [](int32_t subPart) {
    auto* pels = new unsigned char[64];
    auto* lut = new unsigned char[768];
    auto* mask = new unsigned char[64];
    for (int i = 0; i < 64; ++i) {
      pels[i] = static_cast<unsigned char>(i % 3);
      mask[i] = subPart != 0 && i < 32 ? 0 : 0xFF;
    }
    for (int i = 0; i < 768; ++i) lut[i] = static_cast<unsigned char>(i * 37);
    auto* d = new ZvGenericImageDataClass();
    d->GetImageDataFromMemory(8, 8, pels, lut, mask, subPart, 1);
    d->SetTextDescription("a red car");
    return d;
  };
  ZvGenericImageDataClass* whole = image(0);
  catalog->AddRecord("K9", *whole, nullptr, insertRecord, nullptr);
  ZvGenericImageDataClass* part = image(1);
  catalog->DefineSubPart("K9", "S9", *part);
  catalog->AddRecord("S9", *part, nullptr, insertRecord, nullptr);
  delete whole;
  delete part;
  delete catalog;
}

// False for a text that declares an image larger than 64 x 64 pels.
bool smallImages(const std::string& text) {
  static const std::regex size("[xy]size=\\s*(\\d{1,12})");
  for (std::sregex_iterator it(text.begin(), text.end(), size), end; it != end; ++it) {
    if (std::stoull((*it)[1].str()) > 64) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  makeFixture();
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), size));
  if (!smallImages(text)) return 0;
  ZvQueryServerClass query;
  if (query.Evaluate(text.c_str()) != nullptr) {
    float d = 0.0f;
    query.EvaluateDistance("K9", 1.0e30f, d);
  }
  return 0;
}
