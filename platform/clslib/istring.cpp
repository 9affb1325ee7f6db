// istring.cpp: the non-inline operations of IString.
#include "istring.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

// A start at or past the end returns empty at once, before std::string::substr would throw
// out_of_range; a length running past the end is cut short by substr, so "hello".subString(3, 10)
// gives "lo".
IString IString::subString(size_t start, size_t length) const {
  if (start >= s_.size()) return IString();
  return IString(s_.substr(start, length));
}

IString IString::before(char c) const {
  size_t i = s_.find(c);
  // With no c the whole string comes back, so "pipe".before(':') is "pipe".
  return i == npos ? *this : IString(s_.substr(0, i));
}

IString IString::after(char c) const {
  size_t i = s_.find(c);
  // i + 1 skips the separator itself; a c in the last position gives an empty result, the same as
  // a missing c.
  return i == npos ? IString() : IString(s_.substr(i + 1));
}

long IString::asLong() const noexcept {
  const char* p = s_.c_str();
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = (*p++ == '-');
  // The largest magnitude a long holds with this sign.
  const unsigned long limit = static_cast<unsigned long>(LONG_MAX) + (neg ? 1u : 0u);
  unsigned long v = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    const auto d = static_cast<unsigned long>(*p - '0');
    // Tests v * 10 + d > limit without overflowing: with limit 9223372036854775807, v
    // 922337203685477580 and d 8, (limit - 8) / 10 is 922337203685477579, so the result clamps to
    // LONG_MAX; a negative limit ends in 808 and lets the same digits through.
    if (v > (limit - d) / 10) return neg ? LONG_MIN : LONG_MAX;
    v = v * 10 + d;
  }
  if (!neg) return static_cast<long>(v);
  // A magnitude equal to limit is LONG_MAX + 1, which cannot be negated as a long, so LONG_MIN is
  // returned directly.
  return v == limit ? LONG_MIN : -static_cast<long>(v);
}

IString& IString::upperCase() {
  // The cast to unsigned char keeps bytes above 0x7F from reaching toupper as negative values;
  // results follow the current C locale.
  for (char& c : s_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return *this;
}

IString& IString::lowerCase() {
  for (char& c : s_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return *this;
}

IString& IString::stripLeadingBlanks() {
  size_t i = 0;
  while (i < s_.size() && std::isspace(static_cast<unsigned char>(s_[i]))) ++i;
  // An all-blank string erases to empty.
  s_.erase(0, i);
  return *this;
}

IString& IString::stripTrailingBlanks() {
  size_t n = s_.size();
  while (n > 0 && std::isspace(static_cast<unsigned char>(s_[n - 1]))) --n;
  s_.resize(n);
  return *this;
}

// Trailing blanks go first, so the bytes that erase shifts down no longer include them.
IString& IString::stripBlanks() { return stripTrailingBlanks().stripLeadingBlanks(); }

std::vector<IString> IString::words() const {
  std::vector<IString> out;
  size_t i = 0;
  while (i < s_.size()) {
    while (i < s_.size() && std::isspace(static_cast<unsigned char>(s_[i]))) ++i;
    size_t j = i;
    while (j < s_.size() && !std::isspace(static_cast<unsigned char>(s_[j]))) ++j;
    // The j > i test drops the empty span that trailing blanks leave, so the result never holds an
    // empty word.
    if (j > i) out.emplace_back(s_.substr(i, j - i));
    i = j;
  }
  return out;
}
