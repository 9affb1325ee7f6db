// statement_translator_fuzz.cpp: fuzz target of the statement translator. The first byte
// chooses how the rest is used: as one statement, or as a part repeated (joined by a comma or
// a plus sign) behind a query head until the statement is large enough to be translated a part
// at a time. Nothing may crash or throw, and what comes out stays within a few times what went
// in: the statements the server gets grow with the statement, never beyond.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dialect.h"

namespace {

constexpr size_t kLarge = 300 * 1024;  // above the translator's threshold for large statements

void check(std::string_view sql) {
  const std::vector<std::string> out = kmx::rql::translateStatement(sql);
  size_t total = 0;
  for (const std::string& s : out) total += s.size();
  // Each rewrite adds a bounded text to a bounded token; 16 times is far above any of them.
  if (out.empty() || total > 16 * sql.size() + 64 * 1024) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
    case 1:
      check(rest);
      break;
    default: {
      if (rest.empty() || rest.size() > 4096) return 0;
      static const char* const kHeads[] = {"INSERT INTO T VALUES ", "VALUES ", "SELECT ",
                                           "UPDATE T SET A = "};
      std::string sql = kHeads[data[0] % 4 == 2 ? (rest[0] & 1) : 2 + (rest[0] & 1)];
      const char* sep = (data[0] & 4) ? " + " : ", ";
      sql.reserve(kLarge + rest.size() + 8);
      sql += rest;
      while (sql.size() < kLarge) {
        sql += sep;
        sql += rest;
      }
      check(sql);
      break;
    }
  }
  return 0;
}
