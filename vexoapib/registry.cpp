// registry.cpp: the feature registry, the class factories and the process-wide connection.
//
// Classes that later parts of the engine bring (the feature classes, the generic image
// data, the parameters, the query object) are reached through the stub table at the end of
// this file: each answers none until its class exists, and each is replaced by one line.
#include <cstring>
#include <iterator>
#include <mutex>

#include "kmxvexo.h"
#include "registry_int.h"

namespace kmx::vexo {
namespace {

// published: the registry's names and order are what catalogs and query strings carry.
const FeatureRegistryRow engineRegistry[] = {
    {"ZvColorHistogramFeatureClass", NewZvColorHistogramFeatureClass},
    {"ZvDrawFeatureClass", NewZvDrawFeatureClass},
    {"ZvColorFeatureClass", NewZvColorFeatureClass},
    {"ZvTextFeatureClass", NewZvTextFeatureClass},
    {"ZvTextureFeatureClass", NewZvTextureFeatureClass},
    {"ZvColorHistogramSubPartFeatureClass", NewZvColorHistogramSubPartFeatureClass},
    {"ZvColorSubPartFeatureClass", NewZvColorSubPartFeatureClass},
    {"ZvTextureSubPartFeatureClass", NewZvTextureSubPartFeatureClass},
    {nullptr, nullptr},
};

const FeatureRegistryRow* currentRows = engineRegistry;

// The process-wide connection; unguarded, callers serialise its use.
ZvConnectClass* processConnection = nullptr;

}  // namespace

const FeatureRegistryRow* featureRegistryRows() noexcept { return currentRows; }

void setFeatureRegistryRows(const FeatureRegistryRow* rows) noexcept {
  currentRows = rows != nullptr ? rows : engineRegistry;
}

}  // namespace kmx::vexo

using kmx::vexo::featureRegistryRows;

const char** ZvListAllAvailableFeatures() {
  // Built and refilled under a lock, so that two threads listing at once see whole lists.
  static std::mutex listMutex;
  static const char* names[64];
  std::lock_guard<std::mutex> lock(listMutex);
  size_t n = 0;
  for (const auto* row = featureRegistryRows(); row->name != nullptr && n + 1 < std::size(names); ++row) {
    names[n++] = row->name;
  }
  names[n] = nullptr;
  return names;
}

ZvFeatureClass* ZvCreateFeatureClass(const char* className) {
  if (className == nullptr) return nullptr;
  for (const auto* row = featureRegistryRows(); row->name != nullptr; ++row) {
    if (std::strcmp(row->name, className) == 0) return row->factory();
  }
  return nullptr;
}

ZvQueryServerClass* ZvCreateQueryClass(const char* name) {
  if (name != nullptr && std::strcmp(name, "ZvQueryServerClass") == 0) return new ZvQueryServerClass();
  return nullptr;
}

ZvConnectClass* ZvCreateConnectClass(const char* name) {
  if (name != nullptr && std::strcmp(name, "ZvDbmConnectClass") == 0) return NewZvDbmConnectClass();
  return nullptr;
}

ZvConnectClass* ZvGetConnection(const char* modeArg, const char* dsNameArg, const char* connectClassNameArg) {
  using kmx::vexo::processConnection;
  if (processConnection != nullptr) return processConnection;
  const char* mode = modeArg != nullptr ? modeArg : Zvgetenv("VexoConnectMode");
  const char* dsName = dsNameArg;
  if (dsName == nullptr) dsName = Zvgetenv("VexoDatabaseName");
  if (dsName == nullptr) dsName = "VexoData";
  const char* className = connectClassNameArg;
  if (className == nullptr) className = Zvgetenv("VexoConnectClass");
  if (className == nullptr) className = "ZvDbmConnectClass";
  processConnection = ZvCreateConnectClass(className);
  if (processConnection == nullptr) return nullptr;
  if (processConnection->Connect(dsName, mode) != 0) {
    delete processConnection;
    processConnection = nullptr;
  }
  return processConnection;
}

int ZvDestroyConnection(ZvConnectClass* connectArg) {
  using kmx::vexo::processConnection;
  if (connectArg != processConnection) return -1;
  delete processConnection;
  processConnection = nullptr;
  return 0;
}

// ---- Classes not built yet: one line each, replaced when the class arrives ----

ZvGenericDataClass* ZvCreateGenericDataClass(const char* name) {
  if (name != nullptr && std::strcmp(name, "ZvGenericImageDataClass") == 0)
    return new ZvGenericImageDataClass();
  return nullptr;
}
ZvParameterClass* ZvCreateParameterClass(const char* name) {
  if (name != nullptr && std::strcmp(name, "ZvParameterClass") == 0) return new ZvParameterClass();
  return nullptr;
}
ZvFeatureClass* NewZvDrawFeatureClass() { return nullptr; }
ZvFeatureClass* NewZvTextFeatureClass() { return nullptr; }
ZvFeatureClass* NewZvTextureFeatureClass() { return nullptr; }
ZvFeatureClass* NewZvTextureSubPartFeatureClass() { return nullptr; }
