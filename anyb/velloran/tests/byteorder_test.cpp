// byteorder_test.cpp: byte-order swapping, record layouts, bit reversal, bit copying
// and case folding, each as one table of cases.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "byteorder.h"

namespace {

using Bytes = std::vector<unsigned char>;

// On a little-endian host the Intel conversions return their argument unchanged, negative values
// included.
TEST(ByteOrder, HostIsLittleEndian) {
  EXPECT_EQ(GetMachineByteOrder(), BYTEORDER_LITTLE);
  EXPECT_EQ(GetIntelLong(0x01020304), 0x01020304);
  EXPECT_EQ(SetIntelLong(-5), -5);
  EXPECT_EQ(GetIntelShort(0x0102), 0x0102);
  EXPECT_EQ(SetIntelShort(-2), -2);
}

// One SwapArray call: the target and starting order codes, the element type, the data before, the
// expected result, the data after, and the code left in the old-order variable.
struct SwapCase {
  const char* what;
  long newOrder;
  long oldOrder;
  long type;
  Bytes before;
  long result;
  Bytes after;
  long oldAfter;
};

TEST(ByteOrder, SwapArray) {
  // As the labels name them, 102 is the host order, 101 big and 100 little; type 1 swaps 16-bit
  // and type 2 32-bit elements.
  const SwapCase cases[] = {
      {"both host", 102, 102, 1, {1, 2, 3, 4}, 0, {1, 2, 3, 4}, 102},
      {"big to host, 16 bits", 102, 101, 1, {1, 2, 3, 4}, 0, {2, 1, 4, 3}, 102},
      {"little to big, 32 bits", 101, 100, 2, {1, 2, 3, 4, 5, 6, 7, 8}, 0, {4, 3, 2, 1, 8, 7, 6, 5}, 101},
      {"same order", 100, 102, 1, {1, 2}, 0, {1, 2}, 102},
      {"bad type", 101, 100, 3, {1, 2, 3, 4}, 999, {1, 2, 3, 4}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes data = c.before;
    long old = c.oldOrder;
    // The element count follows the type: four bytes for type 2, two otherwise, so the bad type 3
    // still gets a count of 2.
    const long count = static_cast<long>(data.size()) / (c.type == 2 ? 4 : 2);
    EXPECT_EQ(SwapArray(c.newOrder, &old, data.data(), c.type, count), c.result);
    EXPECT_EQ(data, c.after);
    // After a swap the old order becomes the new one; where no swap is needed, or the type is bad,
    // it keeps its value.
    EXPECT_EQ(old, c.oldAfter);
  }
}

// The first call records 102 as the old order, so the second sees equal orders and leaves the data
// swapped once.
TEST(ByteOrder, SecondIdenticalSwapDoesNothing) {
  Bytes data = {1, 2, 3, 4};
  long old = 101;
  ASSERT_EQ(SwapArray(102, &old, data.data(), 1, 2), 0);
  ASSERT_EQ(old, 102);
  EXPECT_EQ(SwapArray(102, &old, data.data(), 1, 2), 0);
  EXPECT_EQ(data, (Bytes{2, 1, 4, 3}));
}

struct Header {
  int32_t a;
  int16_t b;
  int16_t c;
};

TEST(ByteOrder, SwapStruct) {
  // Each entry gives an element type (2 swaps four bytes, 1 two bytes) and then offsets; -1 ends
  // the list, and bytes 6 and 7 lie in no entry, so they never move.
  const movelist_S list[] = {{2, 0, 0}, {1, 4, 4}, {-1, 0, 6}};
  struct Case {
    const char* what;
    long newOrder;
    long oldOrder;
    long result;
    Bytes after;
    long oldAfter;
  } cases[] = {
      {"big to host", 102, 101, 0, {4, 3, 2, 1, 6, 5, 7, 8}, 102},
      {"old code 99", 102, 99, -1, {1, 2, 3, 4, 5, 6, 7, 8}, 99},
      {"new code 7", 7, 100, -1, {1, 2, 3, 4, 5, 6, 7, 8}, 100},
      {"same order", 100, 100, 0, {1, 2, 3, 4, 5, 6, 7, 8}, 100},
  };
  // An unknown order code, 99 as the old one or 7 as the new, returns -1 before the data or the
  // old order are touched.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
    long old = c.oldOrder;
    EXPECT_EQ(SwapStruct(c.newOrder, &old, data.data(), list), c.result);
    EXPECT_EQ(data, c.after);
    EXPECT_EQ(old, c.oldAfter);
  }
  const movelist_S bad[] = {{2, 0, 0}, {5, 4, 4}, {-1, 0, 6}};
  Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
  long old = 101;
  // A type-5 entry stops the walk with 999 after the entries before it were swapped, and the old
  // order is not updated.
  EXPECT_EQ(SwapStruct(100, &old, data.data(), bad), 999);
  EXPECT_EQ(data, (Bytes{4, 3, 2, 1, 5, 6, 7, 8}));  // the entry before it is swapped
  EXPECT_EQ(old, 101);
}

TEST(ByteOrder, ExpandAndCompact) {
  struct Case {
    const char* what;
    // The second value is the field's offset in the host layout and the third its offset in the
    // packed bytes: {1, 6, 4} moves the packed values 5 and 6 to host offsets 6 and 7.
    movelist_S list[3];
    Bytes host;
  } cases[] = {
      {"packed fields", {{2, 0, 0}, {1, 4, 4}, {-1, 0, 6}}, {1, 2, 3, 4, 5, 6, 0xEE, 0xEE}},
      {"second field moved", {{2, 0, 0}, {1, 6, 4}, {-1, 0, 6}}, {1, 2, 3, 4, 0xEE, 0xEE, 5, 6}},
  };
  const Bytes packed = {1, 2, 3, 4, 5, 6};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Filled with 0xEE so host bytes that no field covers show they were left alone.
    Bytes host(8, 0xEE);
    EXPECT_EQ(ExpandStruct(packed.data(), host.data(), c.list), 0);
    EXPECT_EQ(host, c.host);
    Bytes back(6, 0);
    // Compacting the expanded record must give back the packed bytes exactly.
    EXPECT_EQ(CompactStruct(host.data(), back.data(), c.list), 0);
    EXPECT_EQ(back, packed);
  }
}

TEST(ByteOrder, BitsAndWords) {
  Bytes b = {0x01, 0xF0, 0x00, 0xA5};
  // Each byte's bits are reversed in place: 0x01 becomes 0x80 and 0xF0 becomes 0x0F, while 0xA5
  // (10100101) reads the same both ways; the result is the byte count.
  EXPECT_EQ(swbits(b.data(), 4), 4);
  EXPECT_EQ(b, (Bytes{0x80, 0x0F, 0x00, 0xA5}));
  const Bytes words = {1, 2, 3, 4, 5, 6, 7, 8};
  Bytes out(8, 0);
  // Two 4-byte words are copied to out with their bytes reversed; the result is the word count.
  EXPECT_EQ(swaplong(words.data(), out.data(), 2), 2);
  EXPECT_EQ(out, (Bytes{4, 3, 2, 1, 8, 7, 6, 5}));
}

TEST(ByteOrder, BitCopy) {
  struct Case {
    const char* what;
    Bytes in;
    long inStart;
    Bytes out;
    long outStart;
    long nbits;
    Bytes expected;
  } cases[] = {
      {"3 bits to bit 5", {0xE0}, 0, {0x00}, 5, 3, {0x07}},
      {"3 bits to bit 0", {0xE0}, 0, {0x00}, 0, 3, {0xE0}},
      {"12 bits", {0xAB, 0xCD}, 0, {0x00, 0x00}, 0, 12, {0xAB, 0xC0}},
      {"kept leading bits", {0xFF}, 0, {0xA0, 0x00}, 3, 2, {0xB8, 0x00}},
      {"offset input", {0x0F, 0xF0}, 4, {0x00, 0x00}, 0, 8, {0xFF, 0x00}},
      {"across output bytes", {0xFF}, 0, {0x00, 0x00}, 6, 4, {0x03, 0xC0}},
      {"no bits", {0xFF}, 0, {0x12}, 0, 0, {0x12}},
  };
  // Bits count from the most significant bit of the first byte. In the kept-leading-bits case two
  // ones land at bits 3 and 4 of 10100000, giving 10111000 = 0xB8; across output bytes, bits 6 and
  // 7 of the first byte give 0x03 and bits 0 and 1 of the second give 0xC0. Output bits outside
  // the range keep their values.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out = c.out;
    bitcopy(c.in.data(), c.inStart, out.data(), c.outStart, c.nbits);
    EXPECT_EQ(out, c.expected);
  }
  bitcopy(nullptr, 0, nullptr, 0, 8);  // nothing happens
}

TEST(ByteOrder, CaseFolding) {
  unsigned char up[] = "Tiff.Ext1";
  // Both fold in place and return a pointer to the terminating zero, nine characters on here,
  // leaving the digit and the dot unchanged.
  EXPECT_EQ(strtoupper(up), up + 9);
  EXPECT_STREQ(reinterpret_cast<char*>(up), "TIFF.EXT1");
  unsigned char low[] = "JPEG";
  EXPECT_EQ(strtolower(low), low + 4);
  EXPECT_STREQ(reinterpret_cast<char*>(low), "jpeg");
}

}  // namespace
