// registry_int.h: the one way the feature factories reach the feature registry.
//
// Normally the rows are the engine's eight feature classes. A test (or, until the real
// feature classes exist, a test of the catalog) may put rows of its own in place: a table
// ended by a row whose name is null. Nothing here is exported.
#ifndef VEXO_REGISTRY_INT_H
#define VEXO_REGISTRY_INT_H

#include "kmxvexo.h"

namespace kmx::vexo {

// One row of the feature registry.
struct FeatureRegistryRow {
  const char* name;              // class name, as published; null ends the table
  ZvFeatureClass* (*factory)();  // a new object of the class, or none
};

// The rows the factories and the name list use.
const FeatureRegistryRow* featureRegistryRows() noexcept;
// Uses rows instead of the engine's registry; null goes back to it. Not thread-safe: tests
// set it before the engine is used.
void setFeatureRegistryRows(const FeatureRegistryRow* rows) noexcept;

}  // namespace kmx::vexo

#endif
