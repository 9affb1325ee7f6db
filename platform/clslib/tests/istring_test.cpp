// istring_test.cpp: the IString operations the system relies on.
#include "istring.h"
#include "imsgtext.h"

#include <gtest/gtest.h>

#include <climits>

TEST(IString, KeepsEmbeddedZeroBytes) {
  // The (bytes, length) constructor keeps the NUL that a plain C-text constructor would stop at.
  IString s("a\0b", 3);
  EXPECT_EQ(s.length(), 3u);
  EXPECT_EQ(s[1], '\0');
  IString copy = s;
  EXPECT_EQ(copy, s);
  // "a" differs because it is one byte long against three.
  EXPECT_NE(IString("a"), s);
}

TEST(IString, OrdersBytewiseWithUpperCaseFirst) {
  // 'A' (0x41) sorts below 'a' (0x61), and a proper prefix sorts before the longer string.
  EXPECT_LT(IString("ABC").compare(IString("abc")), 0);
  EXPECT_LT(IString("ab").compare(IString("abc")), 0);
  // The byte 0xE9 ranks above 'z' (0x7A) only when compared as unsigned.
  EXPECT_GT(IString("\xe9").compare(IString("z")), 0);  // unsigned bytes
}

TEST(IString, SplitsAtFirstColon) {
  IString s("host:5000:x");
  EXPECT_EQ(s.indexOf(':'), 4u);
  EXPECT_EQ(s.before(':'), "host");
  // Only the first colon splits, so the second stays in the after() part.
  EXPECT_EQ(s.after(':'), "5000:x");
  EXPECT_EQ(IString("pipe").before(':'), "pipe");
  EXPECT_EQ(IString("pipe").after(':'), "");
  EXPECT_EQ(IString("pipe").indexOf(':'), IString::npos);
}

TEST(IString, ConvertsNumbers) {
  struct Case {
    const char* text;
    long value;
  } cases[] = {{"42", 42}, {"-17", -17}, {"+8", 8}, {"  12abc", 12}, {"abc", 0}, {"", 0}, {"-", 0}};
  for (const auto& c : cases) EXPECT_EQ(IString(c.text).asLong(), c.value) << c.text;
  EXPECT_EQ(IString(-5L), "-5");
  EXPECT_EQ(IString(LONG_MAX).asLong(), LONG_MAX);
  EXPECT_EQ(IString(LONG_MIN).asLong(), LONG_MIN);
  // With a 64-bit long this is LONG_MAX + 1, and the line below is LONG_MIN - 1; both clamp.
  EXPECT_EQ(IString("9223372036854775808").asLong(), LONG_MAX);
  EXPECT_EQ(IString("-9223372036854775809").asLong(), LONG_MIN);
  EXPECT_EQ(IString("99999999999999999999999").asLong(), LONG_MAX);
  EXPECT_EQ(IString("-99999999999999999999999").asLong(), LONG_MIN);
  // The UL literal selects the unsigned long constructor, beyond what a 32-bit int holds.
  EXPECT_EQ(IString(4000000000UL), "4000000000");
}

TEST(IString, CaseStripAndWords) {
  IString s("  Mixed Case\t");
  EXPECT_EQ(IString::upperCase(s), "  MIXED CASE\t");
  // The static upperCase leaves its argument unchanged.
  EXPECT_EQ(s, "  Mixed Case\t");  // the static form works on a copy
  EXPECT_EQ(IString(s).stripBlanks(), "Mixed Case");
  EXPECT_EQ(IString(s).stripLeadingBlanks(), "Mixed Case\t");
  // Runs of spaces and tabs count as one separator, and edge blanks add no words.
  auto w = IString(" n1  n2\tn3 ").words();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[2], "n3");
  EXPECT_EQ(IString("x").subString(5), "");
  EXPECT_EQ(IString("hello") + " " + IString("world"), "hello world");
}

TEST(IMessageText, YieldsTheDefaultTextWithoutOutsideLibraries) {
  // The test expects the given default text when fromLibrary() is false.
  IMessageText t(9, "kmxm850.dll", "KMX0009E: Memory allocation error.\n");
  EXPECT_EQ(t.text(), "KMX0009E: Memory allocation error.\n");
  EXPECT_FALSE(t.fromLibrary());
  // A null default text is expected to give an empty text.
  EXPECT_EQ(IMessageText(1, "x", nullptr).text(), "");
}
