// sqluihsh.cpp: sqluihsh, the partitioning service that UDF libraries call to find a key value
// that lands in a given partition (the metadata rows of an object are stored under such a key so
// that they share the partition of the user row).
#include <array>

#include "partition_hash.h"
#include "sqlsuba.h"

namespace {

// For each partition, the smallest non-negative INTEGER key whose partition it is. Built once per
// process on first use (about 40000 hashes) and never changed; a function-local static is built
// by exactly one thread.
const std::array<int32_t, RQL_PARTITION_COUNT>& smallestKeys() {
  static const std::array<int32_t, RQL_PARTITION_COUNT> kKeys = [] {
    std::array<int32_t, RQL_PARTITION_COUNT> keys;
    keys.fill(-1);
    int missing = RQL_PARTITION_COUNT;
    // The hash spreads keys evenly, so every partition is reached long before INT32_MAX.
    for (int32_t k = 0; missing > 0 && k < INT32_MAX; ++k) {
      int p = rqlPartitionOfInteger(k);
      if (keys[p] < 0) {
        keys[p] = k;
        --missing;
      }
    }
    return keys;
  }();
  return kKeys;
}

}  // namespace

extern "C" KMX_API int sqluihsh(int32_t partition, int32_t* key, char* workArea) noexcept {
  (void)workArea;  // the hash needs no work space
  if (key == nullptr || partition < 0 || partition >= RQL_PARTITION_COUNT) return -1;
  int32_t k = smallestKeys()[static_cast<size_t>(partition)];
  if (k < 0) return -1;
  *key = k;
  return 0;
}
