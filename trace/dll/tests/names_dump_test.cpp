// names_dump_test.cpp: the component and function names of trace records, and the hex
// and character dump.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kmxtrace.h"

namespace {

// One expected name: what kmxtGetFunctionName should return for a component number and a function
// number.
struct FunctionName {
  unsigned long component;
  unsigned long function;
  const char* name;
};

// A function number past a table's last row, and any component without a table, give "<unknown>".
// The request server's table has one row, and lookup falls back to the first row's name, so every
// number there gives "SQLSERVER".
TEST(TraceNames, FunctionNamesByComponentAndNumber) {
  const FunctionName cases[] = {
      {2, 25, "_rqlaudioFromLoc"},
      {2, 10, "_rqlaudioFromUserBlob"},
      {2, 30, "_replaceFromUserLoc"},
      {2, 31, "<unknown>"},
      {1, 1, "_BESTGETREMARKS"},
      {1, 21, "_GETSERVERSTATUS"},
      {1, 22, "<unknown>"},
      {3, 29, "_dbiExportToBufferWithFormatConversion"},
      {3, 30, "<unknown>"},  // the locator entries have numbers but no names
      {3, 31, "<unknown>"},
      {4, 0, "<unknown>"},
      {4, 1, "<unknown>"},
      {5, 0, "SQLSERVER"},
      {5, 7, "SQLSERVER"},  // every number of the request server names it
      {6, 19, "udfPrepareVideo"},
      {6, 25, "_dbvDisableColumnSP"},
      {6, 26, "<unknown>"},
      {0, 1, "<unknown>"},
      {9, 1, "<unknown>"},
      {0xffffffffUL, 1, "<unknown>"},
  };
  // The component and function numbers are streamed into the failure message, so a failing row can
  // be found among the cases.
  for (const FunctionName& c : cases)
    EXPECT_STREQ(kmxtGetFunctionName(c.component, c.function), c.name) << c.component << "/" << c.function;
  // These calls go straight to the per-component lookups, without the component table; 99 is
  // beyond every row.
  EXPECT_STREQ(kmxtGetVideoComponentFunctionName(99), "<unknown>");
  EXPECT_STREQ(kmxtGetSRVComponentFunctionName(99), "SQLSERVER");
}

TEST(TraceNames, ComponentNames) {
  // The index is the component number. Numbers 0 to 6 follow the rows of the component table; 7
  // and 1000 match no row.
  const char* names[] = {"<unknown>", "base", "audio", "image", "vexo", "SQLSERVER", "video", "<unknown>"};
  for (unsigned long id = 0; id < 8; ++id) EXPECT_STREQ(kmxtGetComponentName(id), names[id]) << id;
  EXPECT_STREQ(kmxtGetComponentName(1000), "<unknown>");
}

TEST(TraceDump, HexDigits) {
  const char* digits = "0123456789abcdef";
  // Digits 0 to 15 map to lowercase characters; any value outside that range, negative or too
  // large, gives a space.
  for (long h = 0; h < 16; ++h) EXPECT_EQ(hextoascii(h), digits[h]);
  for (long h : {-1L, 16L, 255L}) EXPECT_EQ(hextoascii(h), ' ');
}

struct DumpCase {
  std::string data;
  std::string lines;
};

// Each line is a tab, 32 hex columns (two per byte, spaces past the data), four spaces, 16
// character columns and a newline. Seventeen bytes make two lines: the second holds only "10" and
// 30 spaces of padding.
TEST(TraceDump, LinesOfSixteenBytes) {
  std::string seventeen;
  for (int i = 0; i <= 16; ++i) seventeen += static_cast<char>(i);
  const DumpCase cases[] = {
      {seventeen,
       "\t000102030405060708090a0b0c0d0e0f    ................\n"
       "\t10" +
           std::string(30, ' ') + "    ." + std::string(15, ' ') + "\n"},
      {"\xF0\xFF", "\tf0ff" + std::string(28, ' ') + "    .." + std::string(14, ' ') + "\n"},
      {std::string("<null>\0", 7),
       "\t3c6e756c6c3e00" + std::string(18, ' ') + "    <null>." + std::string(9, ' ') + "\n"},
      {" ~\x7f\x1f", "\t207e7f1f" + std::string(24, ' ') + "     ~.." + std::string(12, ' ') + "\n"},
  };
  for (const DumpCase& c : cases) {
    // The buffer starts with text, so the test also checks that the dump is appended after the
    // existing string.
    unsigned char buf[256] = "before:";
    // A copy, because kmxtDumpBinaryData takes a non-const pointer.
    std::string data = c.data;
    kmxtDumpBinaryData(buf, reinterpret_cast<unsigned char*>(&data[0]), static_cast<long>(data.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), "before:" + c.lines);
  }
}

// With a length of 0 or less the dump returns at once, so the buffer is unchanged and no
// terminator or tab is written.
TEST(TraceDump, NothingForLengthZeroOrLess) {
  unsigned char data[] = "abc";
  for (long len : {0L, -1L}) {
    unsigned char buf[64] = "text";
    kmxtDumpBinaryData(buf, data, len);
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "text");
  }
}

}  // namespace
