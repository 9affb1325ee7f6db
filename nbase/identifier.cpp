// identifier.cpp: the test of names that go into statement texts, in the base helpers that
// both the server-side library kmxbrpc and the client administration library kmxbadm carry.
#include <algorithm>
#include <string_view>

#include "kmxbrpc.h"

namespace kmx::nbase {

bool isOrdinaryIdentifier(std::string_view s) noexcept {
  // The name characters of the database manager's lexer: letters, '_', '$', '#', '@' and the
  // bytes of multibyte characters; digits after the first. None of them is a quote.
  auto start = [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$' || c == '#' || c == '@' ||
           u >= 0x80;
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.empty() || !start(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return start(c) || digit(c); });
}

}  // namespace kmx::nbase
