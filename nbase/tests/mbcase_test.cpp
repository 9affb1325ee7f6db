// mbcase_test.cpp: in-place case conversion under the locale's case tables.
#include <gtest/gtest.h>

#include <clocale>
#include <ostream>
#include <string>
#include <vector>

#include "kmxbrpc.h"

namespace {

// Switches the process to a locale for one test and back.
class LocaleScope {
 public:
  explicit LocaleScope(const char* name) : old_(std::setlocale(LC_ALL, nullptr)) {
    ok_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  ~LocaleScope() { std::setlocale(LC_ALL, old_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

// Converts s in a buffer of exactly its size plus the NUL and returns the result; fails the
// test when the text changed its length.
std::string convert(const std::string& s, void (*fn)(unsigned char*)) {
  std::vector<unsigned char> buf(s.begin(), s.end());
  buf.push_back('\0');
  fn(buf.data());
  EXPECT_EQ(buf.back(), '\0');
  std::string out(reinterpret_cast<const char*>(buf.data()));
  EXPECT_EQ(out.size(), s.size());
  return out;
}

struct CaseCase {
  const char* name;
  std::string input;
  std::string upper;
  std::string lower;
};
// Failures name the case instead of dumping its bytes.
void PrintTo(const CaseCase& c, std::ostream* os) { *os << c.name; }

class Utf8Case : public ::testing::TestWithParam<CaseCase> {};

TEST_P(Utf8Case, ConvertsWholeCharactersInPlace) {
  LocaleScope utf8("C.UTF-8");
  if (!utf8.ok()) GTEST_SKIP() << "no C.UTF-8 locale";
  const CaseCase& tc = GetParam();
  EXPECT_EQ(convert(tc.input, ConvertToUpper), tc.upper);
  EXPECT_EQ(convert(tc.input, ConvertToLower), tc.lower);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8Case,
    ::testing::Values(CaseCase{"ascii", "Jones.Tab_1", "JONES.TAB_1", "jones.tab_1"},
                      CaseCase{"two_byte_letters", "\xc3\xa9t\xc3\xa9 \xc3\x89T\xc3\x89",
                               "\xc3\x89T\xc3\x89 \xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9 \xc3\xa9t\xc3\xa9"},
                      CaseCase{"cyrillic", "\xd0\xb0\xd0\x91", "\xd0\x90\xd0\x91", "\xd0\xb0\xd0\xb1"},
                      // Dotless i (2 bytes) upper-cases to I (1 byte) and capital A with stroke (2 bytes)
                      // lower-cases to a 3-byte letter: both stay, so the text never changes length.
                      CaseCase{"length_changing_letters_stay", "\xc4\xb1x\xc8\xba", "\xc4\xb1X\xc8\xba",
                               "\xc4\xb1x\xc8\xba"},
                      // A byte that starts no valid character is kept, and conversion goes on after it.
                      CaseCase{"invalid_bytes_kept",
                               "a\xff"
                               "b\xc3",
                               "A\xff"
                               "B\xc3",
                               "a\xff"
                               "b\xc3"},
                      CaseCase{"empty", "", "", ""}),
    [](const ::testing::TestParamInfo<CaseCase>& i) { return std::string(i.param.name); });

TEST(CaseConversion, CLocaleConvertsOnlyAsciiLetters) {
  LocaleScope c("C");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(convert("ab\xc3\xa9Z", ConvertToUpper), "AB\xc3\xa9Z");
  EXPECT_EQ(convert("AB\xc3\x89z", ConvertToLower), "ab\xc3\x89z");
}

TEST(CaseConversion, NullIsIgnored) {
  ConvertToUpper(nullptr);
  ConvertToLower(nullptr);
}

}  // namespace
