/* identity_permute.h: the keyed permutation of 24 bits that turns the count of a database's media
 * identities into the uniquifier of a new one (identity.c).
 *
 * A balanced Feistel network of two 12-bit halves: each round replaces the pair (left, right)
 * with (right, left ^ F(round, right)). Every round can be undone (left = right' ^ F(round,
 * left')), whatever F is, so the network is a bijection of the 24-bit values: distinct counts give
 * distinct uniquifiers. F is the caller's keyed pseudo-random function (identity.c: HMAC-SHA256
 * under the database's identity key), so without the key the uniquifiers of consecutive counts
 * look unrelated.
 *
 * Plain C without server headers, so that it is unit-tested on its own.
 */
#ifndef RQLHOST_IDENTITY_PERMUTE_H
#define RQLHOST_IDENTITY_PERMUTE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RQL_IDENTITY_BITS 24
#define RQL_IDENTITY_HALF_BITS 12
#define RQL_IDENTITY_HALF_MASK 0xFFFu
#define RQL_IDENTITY_MASK 0xFFFFFFu
/* Many more rounds than the four that make a Feistel network of a pseudo-random function a
 * pseudo-random permutation: its halves are narrow, and a user sees many of its values. */
#define RQL_IDENTITY_ROUNDS 12

/* The round function: 12 bits (the rest are dropped) from the round number (0 to
 * RQL_IDENTITY_ROUNDS - 1) and the right half (12 bits). */
typedef uint32_t (*RqlIdentityRound)(void* context, unsigned round, uint32_t half);

/* The image of value (its low 24 bits) under the network of round function f. */
static inline uint32_t rqlIdentityPermute(uint32_t value, RqlIdentityRound f, void* context) {
  uint32_t left = (value >> RQL_IDENTITY_HALF_BITS) & RQL_IDENTITY_HALF_MASK;
  uint32_t right = value & RQL_IDENTITY_HALF_MASK;
  for (unsigned round = 0; round < RQL_IDENTITY_ROUNDS; ++round) {
    const uint32_t next = left ^ (f(context, round, right) & RQL_IDENTITY_HALF_MASK);
    left = right;
    right = next;
  }
  return (left << RQL_IDENTITY_HALF_BITS) | right;
}

#ifdef __cplusplus
}
#endif

#endif
