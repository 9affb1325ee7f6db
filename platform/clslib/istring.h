// istring.h: IString, the class library's byte string with its length.
//
// A thin value type over std::string: embedded NUL bytes are kept, comparison is
// byte-wise on unsigned characters (so "ABC" sorts before "abc"), and c_str() gives
// NUL-terminated text for C interfaces. Positions are 0-based; npos means "not found".
#ifndef KMX_ISTRING_H
#define KMX_ISTRING_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kmxapi.h"

class KMX_API IString {
 public:
  static constexpr size_t npos = std::string::npos;

  IString() = default;
  IString(const char* text) : s_(text ? text : "") {}  // NOLINT: implicit from C text by design
  IString(const char* bytes, size_t length) : s_(bytes ? std::string(bytes, length) : std::string()) {}
  IString(const std::string& s) : s_(s) {}        // NOLINT
  IString(std::string&& s) : s_(std::move(s)) {}  // NOLINT
  explicit IString(std::string_view s) : s_(s) {}
  explicit IString(char c) : s_(1, c) {}
  // Numbers become their decimal text.
  explicit IString(int n) : s_(std::to_string(n)) {}
  explicit IString(unsigned n) : s_(std::to_string(n)) {}
  explicit IString(long n) : s_(std::to_string(n)) {}
  explicit IString(unsigned long n) : s_(std::to_string(n)) {}
  explicit IString(short n) : s_(std::to_string(n)) {}
  explicit IString(unsigned short n) : s_(std::to_string(n)) {}

  size_t length() const noexcept { return s_.size(); }
  size_t size() const noexcept { return s_.size(); }
  bool empty() const noexcept { return s_.empty(); }
  const char* data() const noexcept { return s_.data(); }
  const char* c_str() const noexcept { return s_.c_str(); }
  const std::string& str() const noexcept { return s_; }
  std::string_view view() const noexcept { return s_; }
  char operator[](size_t i) const { return s_[i]; }
  char& operator[](size_t i) { return s_[i]; }

  // Byte-wise ordering on unsigned characters; negative, zero or positive.
  int compare(const IString& o) const noexcept { return s_.compare(o.s_); }

  size_t indexOf(char c, size_t start = 0) const noexcept { return s_.find(c, start); }
  size_t indexOf(std::string_view text, size_t start = 0) const noexcept { return s_.find(text, start); }
  // Bytes from start, at most length of them; empty when start lies past the end.
  IString subString(size_t start, size_t length = npos) const;
  // The text before and after the first occurrence of c (whole string / empty when absent).
  IString before(char c) const;
  IString after(char c) const;

  // Decimal text to number: optional blanks and sign, then leading digits; no digits gives 0,
  // and digits beyond the range of long give the nearest end of it.
  long asLong() const noexcept;
  int asInt() const noexcept { return static_cast<int>(asLong()); }
  unsigned long asUnsigned() const noexcept { return static_cast<unsigned long>(asLong()); }

  IString& upperCase();  // in place, letters only
  IString& lowerCase();
  static IString upperCase(const IString& s) {
    IString r(s);
    return r.upperCase();
  }
  static IString lowerCase(const IString& s) {
    IString r(s);
    return r.lowerCase();
  }

  IString& stripBlanks();  // leading and trailing white space, in place
  IString& stripLeadingBlanks();
  IString& stripTrailingBlanks();

  // The blank-separated words, in order.
  std::vector<IString> words() const;

  IString& operator+=(const IString& o) {
    s_ += o.s_;
    return *this;
  }
  IString& operator+=(const char* o) {
    if (o) s_ += o;
    return *this;
  }
  IString& operator+=(char c) {
    s_ += c;
    return *this;
  }

  friend IString operator+(IString a, const IString& b) {
    a += b;
    return a;
  }
  friend IString operator+(IString a, const char* b) {
    a += b;
    return a;
  }
  friend IString operator+(const char* a, const IString& b) {
    IString r(a);
    r += b;
    return r;
  }
  friend bool operator==(const IString& a, const IString& b) noexcept { return a.s_ == b.s_; }
  friend bool operator!=(const IString& a, const IString& b) noexcept { return a.s_ != b.s_; }
  friend bool operator<(const IString& a, const IString& b) noexcept { return a.s_ < b.s_; }
  friend bool operator==(const IString& a, const char* b) noexcept { return b && a.s_ == b; }
  friend bool operator!=(const IString& a, const char* b) noexcept { return !(a == b); }

 private:
  std::string s_;
};

#endif
