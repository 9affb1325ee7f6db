// catalog_fixture.h: a small fixed catalog in a temporary directory, made once per fuzz
// process with the two test feature classes and removed at exit.
#ifndef VEXO_FUZZ_CATALOG_FIXTURE_H
#define VEXO_FUZZ_CATALOG_FIXTURE_H

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kmxvexo.h"
#include "test_features.h"

namespace vexofuzz {

inline std::string& fixtureDir() {
  static std::string dir;
  return dir;
}

// The data source directory of catalog "C1" (key "K9" with both classes' tables, sampler
// "smp" with key "K9"), on the process-wide connection in mode "w".
inline const std::string& catalogFixture() {
  std::string& dir = fixtureDir();
  if (!dir.empty()) return dir;
  std::string pattern = (std::filesystem::temp_directory_path() / "vexofuzzXXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  dir = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(fixtureDir(), ignored);
  });
  vexotest::registerTestFeatures();
  ZvConnectClass* connection = ZvGetConnection("w", dir.c_str(), nullptr);
  if (connection == nullptr) std::abort();
  ZvCatalogClass* catalog = connection->CreateCatalogClass();
  catalog->CreateCatalog("C1");
  catalog->AddFeatureClass("ZvTestMeanFeatureClass");
  catalog->AddFeatureClass("ZvTestMeanSubPartFeatureClass");
  ZvGenericImageDataClass data;
  data.GetImageDataFromMemory(4, 4, new unsigned char[16](), new unsigned char[768](),
                              new unsigned char[16](), 0, 1);
  catalog->AddRecord("K9", data, nullptr, insertRecord, nullptr);
  catalog->CreateSampler("smp", "ZvTestMeanFeatureClass");
  catalog->AddSample("K9", "smp", data, nullptr, 0);
  delete catalog;
  return dir;
}

}  // namespace vexofuzz

#endif
