// kmxstr_test.cpp: tokenizer, case-blind comparison and conversion, zero-filled numbers,
// IString formatting and byte reversal.
#include "kmxstr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// All tokens of text split at any of chs.
std::vector<std::string> tokens(std::string text, const char* chs) {
  // The text parameter is a copy, so `_bestStrtok` can write into this copy's buffer without
  // touching the caller's string.
  std::vector<std::string> out;
  // `save` carries the scan position from one call to the next and must start as null.
  char* save = nullptr;
  // Only the first call passes the buffer; each later call passes null so the scan goes on from
  // `save`.
  for (char* t = _bestStrtok(text.data(), chs, &save); t; t = _bestStrtok(nullptr, chs, &save))
    out.emplace_back(t);
  // Once exhausted, it keeps answering null.
  EXPECT_EQ(_bestStrtok(nullptr, chs, &save), nullptr);
  return out;
}

using Words = std::vector<std::string>;

// Runs of delimiters, and delimiters at either end, never yield empty tokens. An empty delimiter
// set returns the whole text as one token.
TEST(BestStrtok, SplitsAtAnyDelimiterSkippingRuns) {
  EXPECT_EQ(tokens("SCHEMA.TABLE", "."), (Words{"SCHEMA", "TABLE"}));
  EXPECT_EQ(tokens(".a..b.", "."), (Words{"a", "b"}));
  EXPECT_EQ(tokens("  prog  -x\targ ", " \t"), (Words{"prog", "-x", "arg"}));
  EXPECT_EQ(tokens("", "."), Words{});
  EXPECT_EQ(tokens("...", "."), Words{});
  EXPECT_EQ(tokens("whole", ""), Words{"whole"});
}

TEST(BestStrtok, NullArgumentsGiveNull) {
  char text[] = "a.b";
  char* save = nullptr;
  // A null `save` pointer yields null before any delimiter in `text` is overwritten.
  EXPECT_EQ(_bestStrtok(text, ".", nullptr), nullptr);
  EXPECT_EQ(_bestStrtok(text, nullptr, &save), nullptr);
  EXPECT_EQ(_bestStrtok(nullptr, ".", &save), nullptr);  // no scan started
  EXPECT_STREQ(text, "a.b");                             // untouched
}

// Each scan keeps its position only in its own `save` pointer, so calls on two buffers can be
// interleaved.
TEST(BestStrtok, TwoScansRunSideBySide) {
  char one[] = "a,b";
  char two[] = "x,y";
  char* s1 = nullptr;
  char* s2 = nullptr;
  EXPECT_STREQ(_bestStrtok(one, ",", &s1), "a");
  EXPECT_STREQ(_bestStrtok(two, ",", &s2), "x");
  EXPECT_STREQ(_bestStrtok(nullptr, ",", &s1), "b");
  EXPECT_STREQ(_bestStrtok(nullptr, ",", &s2), "y");
}

struct CompareCase {
  const char* a;
  const char* b;
  int sign;
};
class StrCompare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(StrCompare, IgnoresCaseAndSortsPrefixFirst) {
  const CompareCase& c = GetParam();
  const int r = strcompare(c.a, c.b);
  // Only the sign of the result is compared: `(r > 0) - (r < 0)` turns, say, r = -32 into -1 and r
  // = 5 into 1.
  EXPECT_EQ((r > 0) - (r < 0), c.sign) << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)");
}

// A proper prefix sorts first. A trailing non-ASCII byte still makes the longer string greater. A
// null pointer sorts before "a" and equals another null.
INSTANTIATE_TEST_SUITE_P(Cases, StrCompare,
                         ::testing::Values(CompareCase{"abc", "ABC", 0}, CompareCase{"abc", "abcd", -1},
                                           CompareCase{"abcd", "abc", 1}, CompareCase{"b", "A", 1},
                                           CompareCase{"", "", 0}, CompareCase{"", "a", -1},
                                           CompareCase{"ENABLE", "enable", 0}, CompareCase{"a\xe9", "a", 1},
                                           CompareCase{nullptr, "a", -1}, CompareCase{nullptr, nullptr, 0}));

// Both conversions work in place and return their argument. Digits, underscore, blank, dash and
// the byte 0xe9 are left as they were.
TEST(CaseConversion, ChangesLettersOnlyInPlace) {
  char text[] = "RqlImage_1 \xe9-x";
  EXPECT_EQ(convertToUpper(text), text);
  EXPECT_STREQ(text, "RQLIMAGE_1 \xe9-X");
  EXPECT_EQ(convertToLower(text), text);
  EXPECT_STREQ(text, "rqlimage_1 \xe9-x");
  EXPECT_EQ(convertToUpper(nullptr), nullptr);
}

struct PadCase {
  long value, columns;
  const char* text;
};
class PadInt : public ::testing::TestWithParam<PadCase> {};

TEST_P(PadInt, ZeroFillsToColumns) {
  char buffer[32];
  // `_bestPadInt` fills `buffer` and returns it. 32 bytes hold the longest case, 11 characters
  // plus the terminator.
  EXPECT_EQ(_bestPadInt(buffer, GetParam().value, GetParam().columns), buffer);
  EXPECT_STREQ(buffer, GetParam().text);
}

// The minus sign is not counted in the columns, so -7 at 4 gives five characters. A value wider
// than the columns is never cut. Zero columns with value 0 gives an empty string.
INSTANTIATE_TEST_SUITE_P(Cases, PadInt,
                         ::testing::Values(PadCase{7, 4, "0007"}, PadCase{-7, 4, "-0007"},
                                           PadCase{12345, 4, "12345"}, PadCase{0, 0, ""}, PadCase{0, 1, "0"},
                                           PadCase{-2147483648L, 4, "-2147483648"}));

// The expected values are fixed, so the swaps must reverse bytes regardless of the host's byte
// order.
TEST(ByteSwap, ReversesBytesWhateverTheHost) {
  EXPECT_EQ(swap_uint32(0x11223344u), 0x44332211u);
  EXPECT_EQ(swap_int32(0x11223344), 0x44332211);
  // The sign byte 0x80 moves to the low end, so a negative input becomes the positive 0x01000080.
  EXPECT_EQ(swap_int32(static_cast<int32_t>(0x80000001u)), 0x01000080);
  EXPECT_EQ(swap_uint16(0x1122), 0x2211);
  EXPECT_EQ(swap_int16(0x1122), 0x2211);
  // This is also checked in the other direction below: a negative 16-bit value swaps to a positive
  // one and back.
  EXPECT_EQ(swap_int16(static_cast<int16_t>(0xff00)), 0x00ff);
  EXPECT_EQ(swap_int16(0x00ff), static_cast<int16_t>(0xff00));
}

TEST(Strip, ClearsTheChosenEnds) {
  const IString s(" \t a b \n");
  // Blanks, tabs and newlines all count as strippable. The untouched end keeps its whitespace.
  EXPECT_EQ(strip(s, stripLeadingX), "a b \n");
  EXPECT_EQ(strip(s, stripTrailingX), " \t a b");
  EXPECT_EQ(strip(s, stripBoth), "a b");
  EXPECT_EQ(strip(IString(" \t\n "), stripBoth), "");
  EXPECT_EQ(strip(IString(" \t\n "), stripLeadingX), "");
}

TEST(Compress, OneBlankBetweenWords) {
  // Leading and trailing whitespace is dropped, and each inner run of blanks, tabs or newlines
  // becomes one blank.
  EXPECT_EQ(compress(IString("   first\t   second  ")), "first second");
  EXPECT_EQ(compress(IString("a \t\n b  c")), "a b c");
  EXPECT_EQ(compress(IString("   ")), "");
}

TEST(Copies, RepeatsCountTimes) {
  EXPECT_EQ(copies(IString("ab"), 3), "ababab");
  // A count of zero, or an empty source, yields an empty string.
  EXPECT_EQ(copies(IString("ab"), 0), "");
  EXPECT_EQ(copies(IString(""), 5), "");
}

struct JustifyCase {
  const char* text;
  uint32_t width;
  const char *left, *right, *centred;
};
class Justify : public ::testing::TestWithParam<JustifyCase> {};

TEST_P(Justify, GivesExactlyWidthCharacters) {
  const JustifyCase& j = GetParam();
  // Only the width-7 case pads with '-'; all the others use '*'.
  const char pad = j.width == 7 ? '-' : '*';
  EXPECT_EQ(leftJustify(IString(j.text), j.width, pad), j.left);
  EXPECT_EQ(rightJustify(IString(j.text), j.width, pad), j.right);
  EXPECT_EQ(center(IString(j.text), j.width, pad), j.centred);
}

// A width below the text length keeps the first `width` characters in all three forms. Centring
// puts the odd pad on the right: "ab" in 7 leaves 5 pads, split 2 left and 3 right.
INSTANTIATE_TEST_SUITE_P(Cases, Justify,
                         ::testing::Values(JustifyCase{"ab", 7, "ab-----", "-----ab", "--ab---"},
                                           JustifyCase{"abc", 5, "abc**", "**abc", "*abc*"},
                                           JustifyCase{"ab", 1, "a", "a", "a"},
                                           JustifyCase{"abc", 0, "", "", ""},
                                           JustifyCase{"abc", 3, "abc", "abc", "abc"},
                                           JustifyCase{"", 2, "**", "**", "**"}));

}  // namespace
