// partition_hash_test.cpp: the partitioning hash's fixed values, its canonical key forms, and
// sqluihsh's keys for every partition.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "partition_hash.h"
#include "sqlsuba.h"

namespace {

// Stored handles and metadata keys depend on these values: a change of the hash would
// strand every existing row in a wrong partition.
TEST(PartitionHash, FixedValues) {
  // Computed independently from the definition in partition_hash.h and kept.
  EXPECT_EQ(rqlPartitionOfBytes("", 0), 3083);
  EXPECT_EQ(rqlPartitionOfInteger(0), 3097);
  EXPECT_EQ(rqlPartitionOfInteger(1), 3620);
  EXPECT_EQ(rqlPartitionOfInteger(-1), 983);
  EXPECT_EQ(rqlPartitionOfChars("SAMPLE", 6), 1765);
}

TEST(PartitionHash, CanonicalKeyForms) {
  // Trailing blanks do not count; leading blanks and case do.
  EXPECT_EQ(rqlPartitionOfChars("AB  ", 4), rqlPartitionOfChars("AB", 2));
  EXPECT_EQ(rqlPartitionOfChars("   ", 3), rqlPartitionOfChars("", 0));
  EXPECT_NE(rqlPartitionOfChars(" AB", 3), rqlPartitionOfChars("AB", 2));
  // An integer is its 8-byte big-endian value.
  const unsigned char seven[8] = {0, 0, 0, 0, 0, 0, 0, 7};
  EXPECT_EQ(rqlPartitionOfInteger(7), rqlPartitionOfBytes(seven, 8));
}

TEST(PartitionHash, SpreadsKeysOverAllPartitions) {
  std::vector<int> count(RQL_PARTITION_COUNT, 0);
  const int n = RQL_PARTITION_COUNT * 64;
  for (int k = 0; k < n; ++k) {
    int p = rqlPartitionOfInteger(k);
    ASSERT_GE(p, 0);
    ASSERT_LT(p, RQL_PARTITION_COUNT);
    ++count[p];
  }
  for (int p = 0; p < RQL_PARTITION_COUNT; ++p) {
    EXPECT_GT(count[p], 20) << "partition " << p;
    EXPECT_LT(count[p], 120) << "partition " << p;
  }
}

TEST(Sqluihsh, EveryPartitionGetsItsSmallestKey) {
  char work[SQLU_HASH_WORKAREA_SIZE];
  std::set<int32_t> seen;
  for (int32_t p = 0; p < RQL_PARTITION_COUNT; ++p) {
    int32_t key = -7;
    ASSERT_EQ(sqluihsh(p, &key, work), 0) << p;
    ASSERT_GE(key, 0);
    EXPECT_LE(key, 9999999999LL) << "the key must fit the 10 characters of a handle's tail";
    EXPECT_EQ(rqlPartitionOfInteger(key), p);
    seen.insert(key);
    // No smaller non-negative key belongs to p.
    for (int32_t k = 0; k < key && k < 64; ++k) EXPECT_NE(rqlPartitionOfInteger(k), p);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(RQL_PARTITION_COUNT));
}

TEST(Sqluihsh, RefusesWhatIsNotAPartition) {
  int32_t key = 12345;
  for (int32_t bad : {-1, RQL_PARTITION_COUNT, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(sqluihsh(bad, &key, nullptr), -1) << bad;
    EXPECT_EQ(key, 12345);
  }
  EXPECT_EQ(sqluihsh(0, nullptr, nullptr), -1);
  EXPECT_EQ(sqluihsh(5, &key, nullptr), 0);  // the work area is optional
}

}  // namespace
