// sqlda_test.cpp: the stored-procedure descriptor helpers of DBConnection on hand-made
// descriptor areas (no database needed: the helpers only touch the areas).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "db_connection.h"

namespace {

// A descriptor area of n variables, each with its own data buffer and indicator.
struct Area {
  // Allocates buffers and indicators for 2n variables, although only the first n are wired. Each
  // buffer is 8 bytes longer than sqllen and filled with '#', so any byte written past the
  // declared length shows. Indicators start at 7, so a write of 0 or -128 is visible. A doubled
  // area gets room for 2n sqlvar entries and the "SQLDA 2 " mark.
  explicit Area(int n, short sqllen, bool doubled = false)
      : data(n * 2, std::vector<char>(sqllen + 8, '#')), ind(n * 2, 7) {
    const size_t count = static_cast<size_t>(doubled ? 2 * n : n);
    mem.resize(sizeof(sqlda) + count * sizeof(sqlvar));
    da = reinterpret_cast<sqlda*>(mem.data());
    std::memcpy(da->sqldaid, doubled ? "SQLDA 2 " : "SQLDA   ", 8);
    da->sqln = static_cast<int16_t>(n);
    da->sqld = static_cast<int16_t>(n);
    for (int i = 0; i < n; ++i) {
      da->sqlvar[i].sqllen = sqllen;
      da->sqlvar[i].sqldata = data[static_cast<size_t>(i)].data();
      da->sqlvar[i].sqlind = &ind[static_cast<size_t>(i)];
    }
  }
  std::vector<unsigned char> mem;
  std::vector<std::vector<char>> data;
  std::vector<int16_t> ind;
  sqlda* da;
};

class Descriptors : public ::testing::Test {
 protected:
  // Runs before any fixture is built, so the environment is already set when the DBConnection
  // member is constructed.
  static void SetUpTestSuite() {
    // No instance: the connection fails at once and only its descriptor helpers are used.
    ::unsetenv("RQLINSTANCE");
    ::setenv("RQLREGISTRY", "/nonexistent-registry", 1);
  }
  DBConnection conn;
};

// setInputOutput sets every output indicator to -128. sqlsdToLong reads input variable 1 as a
// 32-bit integer. longToSqlsd writes output variable 0 and sets its indicator to 0.
TEST_F(Descriptors, OutputsStartNotReturnedAndIntegersRoundTrip) {
  Area in(2, 4), out(3, 4);
  int32_t v = 1234567;
  std::memcpy(in.da->sqlvar[1].sqldata, &v, 4);
  conn.setInputOutput(in.da, out.da);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out.ind[static_cast<size_t>(i)], -128);
  long got = 0;
  conn.sqlsdToLong(got, 1);
  EXPECT_EQ(got, 1234567);
  conn.longToSqlsd(5, 0);
  int32_t five;
  std::memcpy(&five, out.da->sqlvar[0].sqldata, 4);
  EXPECT_EQ(five, 5);
  EXPECT_EQ(out.ind[0], 0);
}

// With sqllen 3, "abc" fills the whole buffer and byte 3 keeps its '#', so there is no terminator.
// With sqllen 4 a terminator fits at byte 3.
TEST_F(Descriptors, StringsStopAtTheDeclaredLength) {
  struct Case {
    short sqllen;
    bool terminated;
  } cases[] = {{3, false}, {4, true}};
  for (const Case& c : cases) {
    Area in(1, c.sqllen), out(1, c.sqllen);
    conn.setInputOutput(in.da, out.da);
    conn.stringToSqlsd(IString("abc"), 0);
    EXPECT_EQ(std::memcmp(out.da->sqlvar[0].sqldata, "abc", 3), 0);
    EXPECT_EQ(out.da->sqlvar[0].sqldata[3], c.terminated ? '\0' : '#') << c.sqllen;
  }
  Area in(1, 5), out(1, 5);
  std::memcpy(in.da->sqlvar[0].sqldata, "hello world", 5);  // no terminator within sqllen
  conn.setInputOutput(in.da, out.da);
  IString s;
  // The input buffer holds no terminator within its 5 bytes, so reading stops at sqllen and gives
  // "hello".
  conn.sqlsdToString(s, 0);
  EXPECT_EQ(s, IString("hello"));
}

// With three outputs, the message goes into variable 1 and the code as decimal text into variable
// 2, each terminated, and their indicators become 0. Variable 0 keeps the -128 from
// setInputOutput.
TEST_F(Descriptors, ErrorGoesIntoTheLastTwoOutputs) {
  Area in(0, 4), out(3, 8);
  conn.setInputOutput(in.da, out.da);
  conn.errorToSQLDA(-10001, IString("oops"));
  EXPECT_EQ(std::string(out.da->sqlvar[1].sqldata, 5), std::string("oops\0", 5));
  EXPECT_EQ(std::string(out.da->sqlvar[2].sqldata, 7), std::string("-10001\0", 7));
  EXPECT_EQ(out.ind[1], 0);
  EXPECT_EQ(out.ind[2], 0);
  EXPECT_EQ(out.ind[0], -128);
}

// With n = 1 the second set starts at sqlvar[1]. Its first 4 bytes declare length 6, and its
// pointer at offset 8 holds the marker 0x1. The 10 bytes are cut to 6 behind a 4-byte length, and
// the marker pointer is cleared.
TEST_F(Descriptors, BlobInADoubledAreaCarriesItsLength) {
  Area in(0, 4), out(1, 16, true);
  // Second set: declared large-object length 6.
  unsigned char* second = reinterpret_cast<unsigned char*>(&out.da->sqlvar[1]);
  uint32_t declared = 6;
  std::memcpy(second, &declared, 4);
  char* marker = reinterpret_cast<char*>(0x1);
  std::memcpy(second + 8, &marker, sizeof marker);
  conn.setInputOutput(in.da, out.da);
  conn.blobToSqlsd("0123456789", 0, 10);
  uint32_t n;
  std::memcpy(&n, out.da->sqlvar[0].sqldata, 4);
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(std::string(out.da->sqlvar[0].sqldata + 4, 6), "012345");
  char* cleared;
  std::memcpy(&cleared, second + 8, sizeof cleared);
  EXPECT_EQ(cleared, nullptr);
}

// Variable 5 and variable -1 both lie outside a one-variable area. Neither call writes anything,
// so the indicator keeps -128.
TEST_F(Descriptors, VariableNumbersOutsideTheAreaAreIgnored) {
  Area in(1, 4), out(1, 4);
  conn.setInputOutput(in.da, out.da);
  conn.longToSqlsd(9, 5);
  conn.stringToSqlsd(IString("x"), -1);
  EXPECT_EQ(out.ind[0], -128);
}

}  // namespace
