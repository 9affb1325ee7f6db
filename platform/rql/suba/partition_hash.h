/* partition_hash.h: the partitioning hash of the RQL layer: which of the 4096 partitions (the
 * entries of a node group's partition map) a partitioning-key value belongs to.
 *
 * One implementation (partition_hash.c) is compiled into the server module, where the SQL
 * function PARTITION uses it, and into the client library rqlsuba, where sqluihsh uses it, so the
 * two can never disagree.
 *
 * The hash of a key is a function of its canonical bytes only:
 *   - an integer (SMALLINT, INTEGER, BIGINT): its value as 8 bytes, two's complement, most
 *     significant byte first (so 7 gives the same partition in every integer type);
 *   - a character string (CHAR, VARCHAR and the types based on them): its bytes without trailing
 *     blanks (RQL compares strings blank-padded, so 'AB' and 'AB  ' are the same key);
 *   - a binary string: its bytes.
 * Over these bytes: 32-bit FNV-1a (offset basis 2166136261, prime 16777619), then the 32-bit
 * finishing mix of MurmurHash3 (h ^= h >> 16; h *= 0x85EBCA6B; h ^= h >> 13; h *= 0xC2B2AE35;
 * h ^= h >> 16); the partition is the low 12 bits. The function is stable: it never changes, as
 * stored handles and metadata keys depend on it.
 */
#ifndef RQL_SUBA_PARTITION_HASH_H
#define RQL_SUBA_PARTITION_HASH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Number of partitions, the entries of a partition map. */
#define RQL_PARTITION_COUNT 4096

/* Partition of a key given as its canonical bytes; 0 .. RQL_PARTITION_COUNT-1. */
int rqlPartitionOfBytes(const void* bytes, size_t n);
/* Partition of an integer key of any integer type. */
int rqlPartitionOfInteger(int64_t value);
/* Partition of a character key of n bytes (trailing blanks do not count). */
int rqlPartitionOfChars(const char* text, size_t n);

#ifdef __cplusplus
}
#endif

#endif
