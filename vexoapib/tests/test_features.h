// test_features.h: two feature classes for tests of the catalog before the real feature
// classes exist: the mean grey level of the masked pels, times 100, as a 4-byte
// big-endian number; one object feature and one sub-part feature. Never in the library.
#ifndef VEXO_TEST_FEATURES_H
#define VEXO_TEST_FEATURES_H

namespace vexotest {

// Puts the two classes into the feature registry (replacing its rows) until the process
// ends or the registry is reset by another test.
void registerTestFeatures();

}  // namespace vexotest

#endif
