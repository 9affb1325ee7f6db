// test_features.h: two feature classes for tests of the catalog before the real feature
// classes exist: the mean grey level of the masked pels, times 100, as a 4-byte
// big-endian number; one object feature and one sub-part feature. Never in the library.
#ifndef VEXO_TEST_FEATURES_H
#define VEXO_TEST_FEATURES_H

#include <cstdint>

class ZvFeatureClass;

namespace vexotest {

// A new mean feature object; globalInfoSize lets tests make a class with global
// information of its own (the default 77 bytes have none).
ZvFeatureClass* newTestMeanFeature(bool subPart, uint32_t globalInfoSize = 77);

// Puts the two classes into the feature registry (replacing its rows) until the process
// ends or the registry is reset by another test.
void registerTestFeatures();

}  // namespace vexotest

#endif
