// query_access.cpp: the read check of the image query road (query_access.h).
#include "query_access.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "kmxbrpc.h"
#include "kmxmsg.h"
#include "sqlca.h"
#include "sqludf.h"

// The database server's privilege and row checks (absent outside it: then nothing is allowed).
#pragma weak sqludf_privilege
#pragma weak sqludf_row_visible

namespace kmx::qapi {

namespace {

constexpr size_t kIdentityLength = 33;  // a handle's identity: creation time, column, kind

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return std::string();
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// identity (may be empty: the whole column): the row of one image, the first 33 characters of
// its handle. Where the table's row-level policies limit the user's rows (the upload table of
// query examples shows each user only the rows of his own examples), that row must be one the
// user sees, by the server's own reading in the user's session.
ReadCheck check(const std::string& schema, const std::string& name, const std::string& column,
                const std::string& identity = std::string()) {
  ReadCheck r;
  r.table = schema + "." + name;
  r.column = column;
  if (schema.empty() || name.empty()) {
    r.verdict = ReadCheck::Verdict::noTable;
    return r;
  }
  const int32_t rc =
      sqludf_privilege ? sqludf_privilege(schema.c_str(), name.c_str(), column.c_str(), SQLUDF_PRIVILEGE_READ)
                       : SQLUDF_RC_NOT_IN_CALL;
  if (rc != SQLUDF_RC_OK) {
    r.verdict = rc == SQLUDF_RC_BAD_ARGUMENT ? ReadCheck::Verdict::noTable : ReadCheck::Verdict::noRight;
    return r;
  }
  if (identity.empty()) return r;
  const int32_t seen =
      sqludf_row_visible && identity.size() == kIdentityLength
          ? sqludf_row_visible(schema.c_str(), name.c_str(), column.c_str(), identity.c_str())
          : SQLUDF_RC_NOT_IN_CALL;
  if (seen != SQLUDF_RC_OK) r.verdict = ReadCheck::Verdict::noRight;
  return r;
}

// The tokens of the request server's query-string tokenizer (nsqlserv/query_parser.cpp): a
// quoted text (or a lone quote) and a run of symbol characters are symbols, a run of digits and
// full stops a number, any other character a character token; blanks separate.
enum class Kind { symbol, number, character };
struct Token {
  Kind kind;
  std::string text;
};

std::vector<Token> tokens(const std::string& s) {
  static const char kAlphas[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789:/\\_-.";
  auto isAlpha = [](char x) { return x != '\0' && std::strchr(kAlphas, x) != nullptr; };
  std::vector<Token> out;
  size_t pos = 0;
  for (;;) {
    while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
    if (pos >= s.size()) return out;
    const char c = s[pos];
    if (c == '"' || c == '\'') {
      const size_t close = s.find(c, pos + 1);
      if (close == std::string::npos) {
        out.push_back({Kind::symbol, std::string(1, c)});
        ++pos;
      } else {
        out.push_back({Kind::symbol, s.substr(pos + 1, close - pos - 1)});
        pos = close + 1;
      }
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t end = pos;
      while (end < s.size() && (std::isdigit(static_cast<unsigned char>(s[end])) || s[end] == '.')) ++end;
      out.push_back({Kind::number, s.substr(pos, end - pos)});
      pos = end;
    } else if (isAlpha(c)) {
      size_t end = pos;
      while (end < s.size() && isAlpha(s[end])) ++end;
      out.push_back({Kind::symbol, s.substr(pos, end - pos)});
      pos = end;
    } else {
      out.push_back({Kind::character, std::string(1, c)});
      ++pos;
    }
  }
}

std::string message(unsigned long id, const char* insert1, const char* insert2) {
  const char* full = _bestGetMessage(id, nullptr, "kmxmsg.dll", insert1, insert2, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr);
  size_t length = full ? std::strlen(full) : 0;
  while (length > 10 && full[length - 1] == '\n') --length;
  return length > 10 ? std::string(full + 10, std::min<size_t>(length - 10, 69)) : std::string();
}

}  // namespace

ReadCheck checkReadColumn(const std::string& table, const std::string& column,
                          const std::string& defaultSchema) {
  const std::string t = upper(table);
  const size_t dot = t.find('.');
  const std::string schema =
      dot == std::string::npos ? upper(trimmed(defaultSchema)) : trimmed(t.substr(0, dot));
  const std::string name = trimmed(dot == std::string::npos ? t : t.substr(dot + 1));
  return check(schema, name, upper(trimmed(column)));
}

ReadCheck checkReadImage(const std::string& handle) {
  unsigned char user[28] = {0}, column[19] = {0};
  if (handle.find('\0') != std::string::npos ||
      _bestDecodeHandle(reinterpret_cast<const unsigned char*>(handle.c_str()), nullptr, nullptr, nullptr,
                        user, column, nullptr, nullptr, nullptr) != 0)
    return ReadCheck();
  const std::string table(reinterpret_cast<char*>(user));
  const size_t dot = table.find('.');
  if (dot == std::string::npos) return check(std::string(), table, std::string());
  return check(table.substr(0, dot), table.substr(dot + 1), reinterpret_cast<char*>(column),
               handle.substr(0, kIdentityLength));
}

ReadCheck checkReadQuery(const std::string& query) {
  for (const std::string& h : handlesOfQuery(query))
    if (ReadCheck r = checkReadImage(h); !r.allowed()) return r;
  return ReadCheck();
}

std::vector<std::string> handlesOfQuery(const std::string& query) {
  std::vector<std::string> out;
  const std::vector<Token> t = tokens(query);
  for (size_t i = 0; i + 3 < t.size(); ++i)
    if (t[i].kind == Kind::symbol && upper(t[i].text) == "HANDLE" && t[i + 1].kind == Kind::character &&
        t[i + 1].text == "=" && t[i + 2].kind == Kind::character && t[i + 2].text == "<" &&
        t[i + 3].kind == Kind::symbol)
      out.push_back(t[i + 3].text);
  return out;
}

bool mayDeleteEveryNamedQuery() {
  return sqludf_privilege &&
         sqludf_privilege("TAVOSYS", "VEXOQUERIES", "", SQLUDF_PRIVILEGE_DELETE) == SQLUDF_RC_OK;
}

const char* refusalState(const ReadCheck& check) {
  return check.verdict == ReadCheck::Verdict::noTable ? "38706" : "38704";
}

std::string refusalText(const ReadCheck& check) {
  if (check.verdict == ReadCheck::Verdict::noTable) return message(205, nullptr, nullptr);
  return message(98, "SELECT", check.table.c_str());
}

bool refuseCall(const ReadCheck& check, sqlca* ca, const std::string& user) {
  if (check.verdict != ReadCheck::Verdict::noRight || !ca) return false;
  ca->sqlcode = -551;
  std::memcpy(ca->sqlstate, "38704", 5);
  std::string tokens = trimmed(user) + '\xff' + "SELECT" + '\xff' + check.table;
  tokens.resize(std::min<size_t>(tokens.size(), SQLCA_ERRMC_MAX));
  std::memcpy(ca->sqlerrmc, tokens.data(), tokens.size());
  ca->sqlerrml = static_cast<int16_t>(tokens.size());
  return true;
}

}  // namespace kmx::qapi
