// identity_permute_test.cpp: the permutation of 24 bits that turns a database's count of media
// identities into their uniquifiers (identity_permute.h), over stand-in round functions: the
// module's own is HMAC-SHA256 of the server, tested on a running instance (budf_test).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <vector>

#include "identity_permute.h"

namespace {

// A keyed mixing function (the finaliser of splitmix64) of the round and the half.
uint32_t mixedRound(void* context, unsigned round, uint32_t half) {
  uint64_t x = *static_cast<const uint64_t*>(context) ^ (static_cast<uint64_t>(round) << 32) ^ half;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return static_cast<uint32_t>(x ^ (x >> 31));
}

// Round functions that say nothing of their input, and one whose bits pass the half's 12.
uint32_t zeroRound(void*, unsigned, uint32_t) { return 0; }
uint32_t wideRound(void*, unsigned round, uint32_t half) {
  return 0xFFFFF000u | (half * 2654435761u + round);
}

struct RoundCase {
  const char* name;
  RqlIdentityRound round;
  uint64_t key;
};
void PrintTo(const RoundCase& c, std::ostream* os) { *os << c.name; }

class IdentityPermute : public ::testing::TestWithParam<RoundCase> {};

// Whatever the round function, every 24-bit value has exactly one image, and it is a 24-bit value:
// distinct counts give distinct uniquifiers.
TEST_P(IdentityPermute, IsABijectionOfTwentyFourBits) {
  uint64_t key = GetParam().key;
  std::vector<uint8_t> seen(size_t{1} << (RQL_IDENTITY_BITS - 3), 0);
  uint32_t wide = 0, met = 0;  // the first value whose image passes 24 bits, or meets another's
  for (uint32_t v = 0; v <= RQL_IDENTITY_MASK && !wide && !met; ++v) {
    const uint32_t p = rqlIdentityPermute(v, GetParam().round, &key);
    if (p > RQL_IDENTITY_MASK) {
      wide = v | 0x80000000u;
      continue;
    }
    uint8_t& byte = seen[p >> 3];
    const uint8_t bit = static_cast<uint8_t>(1u << (p & 7));
    if (byte & bit) met = v | 0x80000000u;
    byte |= bit;
  }
  EXPECT_EQ(wide, 0u) << "the image of " << (wide & RQL_IDENTITY_MASK) << " passes 24 bits";
  EXPECT_EQ(met, 0u) << "the image of " << (met & RQL_IDENTITY_MASK) << " meets an earlier one";
  // Only the low 24 bits of the value count.
  EXPECT_EQ(rqlIdentityPermute(0x5000123u, GetParam().round, &key),
            rqlIdentityPermute(0x123u, GetParam().round, &key));
}

INSTANTIATE_TEST_SUITE_P(Rounds, IdentityPermute,
                         ::testing::Values(RoundCase{"keyed", mixedRound, 0x9E3779B97F4A7C15ull},
                                           RoundCase{"constant", zeroRound, 0},
                                           RoundCase{"wider_than_a_half", wideRound, 0}),
                         [](const ::testing::TestParamInfo<RoundCase>& i) {
                           return std::string(i.param.name);
                         });

// Under a pseudo-random round function, consecutive counts give uniquifiers that look unrelated
// (neighbours closer than 256 almost never: a count or a clock gives them one apart), and another
// key gives another permutation.
TEST(IdentityPermute, ConsecutiveCountsLookUnrelated) {
  uint64_t key = 0x0123456789ABCDEFull, other = key ^ 1;
  int near = 0, same = 0;
  uint32_t previous = rqlIdentityPermute(0, mixedRound, &key);
  for (uint32_t v = 1; v < 20000; ++v) {
    const uint32_t p = rqlIdentityPermute(v, mixedRound, &key);
    if (std::labs(static_cast<long>(p) - static_cast<long>(previous)) < 256) ++near;
    if (p == rqlIdentityPermute(v, mixedRound, &other)) ++same;
    previous = p;
  }
  EXPECT_LT(near, 5);
  EXPECT_LT(same, 5);
}

}  // namespace
