/* partition_hash.c: the partitioning hash (see partition_hash.h for its definition). Plain C, no
 * state: compiled into the server module and into the client library rqlsuba. */
#include "partition_hash.h"

int rqlPartitionOfBytes(const void* bytes, size_t n) {
  const unsigned char* p = (const unsigned char*)bytes;
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 16777619u;
  }
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return (int)(h & (RQL_PARTITION_COUNT - 1));
}

int rqlPartitionOfInteger(int64_t value) {
  uint64_t u = (uint64_t)value;
  unsigned char b[8];
  for (int i = 7; i >= 0; --i) {
    b[i] = (unsigned char)(u & 0xFF);
    u >>= 8;
  }
  return rqlPartitionOfBytes(b, sizeof b);
}

int rqlPartitionOfChars(const char* text, size_t n) {
  while (n > 0 && text[n - 1] == ' ') --n;
  return rqlPartitionOfBytes(text, n);
}
