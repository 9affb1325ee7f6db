// procimage_test.cpp: entry capacities by type and the bounded reading of procedure call images
// (both ends of a CALL size entries with these; no database needed).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "procimage.h"
#include "sqlda.h"

namespace {

// Each row gives the type, the declared length, the large-object length, the doubled flag and the
// expected capacity. -1 is the answer for a rejected entry: a zero or negative declared length, an
// unknown type, or a large-object length that is negative or beyond RQLPROC_MAX_LOB. For example,
// type 457 with length 30 expects 32, two more than declared.
TEST(Capacity, ByTypeAndDeclaredLength) {
  struct Case {
    int type, sqllen;
    int64_t longlen;
    int doubled;
    int64_t expected;
  } cases[] = {
      {461, 19, 0, 0, 19}, {460, 2732, 0, 0, 2732}, {453, 8, 0, 0, 8},   {457, 30, 0, 0, 32},
      {449, 5, 0, 0, 7},   {497, 4, 0, 0, 4},       {496, 99, 0, 0, 4},  {501, 2, 0, 0, 2},
      {480, 8, 0, 0, 8},   {481, 4, 0, 0, 4},       {493, 8, 0, 0, 8},   {405, 0, 70000, 1, 70004},
      {409, 0, 0, 1, 4},   {405, 0, 10, 0, -1},     {405, 0, -1, 1, -1}, {405, 0, RQLPROC_MAX_LOB + 1, 1, -1},
      {461, 0, 0, 0, -1},  {457, -5, 0, 0, -1},     {999, 4, 0, 0, -1},  {392, 26, 0, 0, 26},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rqlprocCapacity(c.type, c.sqllen, c.longlen, c.doubled), c.expected)
        << c.type << "/" << c.sqllen;
}

TEST(Used, NeverBeyondTheCapacity) {
  char s[8] = {'a', 'b', 'c', 0, 'x', 'x', 'x', 'x'};
  EXPECT_EQ(rqlprocUsed(461, s, 8), 4);  // with its NUL
  std::memset(s, 'z', sizeof s);
  EXPECT_EQ(rqlprocUsed(461, s, 8), 8);  // no NUL: the whole buffer, no more
  char v[12] = {0};
  int16_t n = 30000;
  // 457 and 449 entries start with a 16-bit count. 30000 overruns the 12-byte buffer, so the whole
  // buffer counts; -4 leaves only the two count bytes; and 449 with a count of 3 gives 2 + 3 = 5.
  std::memcpy(v, &n, 2);
  EXPECT_EQ(rqlprocUsed(457, v, 12), 12);
  n = -4;
  std::memcpy(v, &n, 2);
  EXPECT_EQ(rqlprocUsed(457, v, 12), 2);
  n = 3;
  std::memcpy(v, &n, 2);
  EXPECT_EQ(rqlprocUsed(449, v, 12), 5);
  char b[10] = {0};
  // A 4-byte count of 2^30 in a 405 entry is capped at the 10-byte buffer.
  int32_t m = 1 << 30;
  std::memcpy(b, &m, 4);
  EXPECT_EQ(rqlprocUsed(405, b, 10), 10);
  EXPECT_EQ(rqlprocUsed(497, b, 4), 4);
}

TEST(Reader, StopsAtTheEndAndStaysBad) {
  const unsigned char bytes[6] = {1, 2, 3, 4, 5, 6};
  RqlprocReader r{bytes, sizeof bytes, 0};
  int32_t x = 0;
  rqlprocGet(&r, &x, 4);
  EXPECT_FALSE(r.bad);
  EXPECT_EQ(rqlprocTake(&r, 3), nullptr);  // only two left
  EXPECT_TRUE(r.bad);
  EXPECT_EQ(rqlprocTake(&r, 1), nullptr);  // stays bad
  // The reader is already bad, so this get must zero x, which still held bytes 1 to 4 from the
  // first get.
  rqlprocGet(&r, &x, 4);
  EXPECT_EQ(x, 0);
  unsigned char out[3];
  RqlprocWriter w{out, sizeof out, 0};
  // The 3-byte writer takes "ab"; "cd" does not fit, so the writer turns bad and the bytes already
  // written stay as they are.
  rqlprocPut(&w, "ab", 2);
  rqlprocPut(&w, "cd", 2);
  EXPECT_TRUE(w.bad);
  EXPECT_EQ(std::memcmp(out, "ab", 2), 0);
}

}  // namespace
