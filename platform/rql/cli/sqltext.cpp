// sqltext.cpp: scanning statement text: parameter markers, the FREE LOCATOR statement,
// the leading keyword.
#include <cctype>

#include "cli_int.h"

namespace kmx::rql::cli {

// Copies the text, replacing each ? outside quoted literals and names, comments and dollar-quoted
// bodies with $1, $2, … from left to right, and stores the number of markers in *count: "k=? AND
// b=?" becomes "k=$1 AND b=$2" with count 2.
std::string numberMarkers(std::string_view sql, int* count) {
  std::string out;
  out.reserve(sql.size() + 8);
  int n = 0;
  size_t i = 0;
  const size_t len = sql.size();
  while (i < len) {
    char ch = sql[i];
    // A literal with no closing quote runs to the end of the text and is copied unchanged, so
    // markers inside it are never numbered.
    if (ch == '\'' || ch == '"') {  // literal or quoted name; a doubled quote stays inside
      size_t j = i + 1;
      while (j < len) {
        if (sql[j] == ch) {
          if (j + 1 < len && sql[j + 1] == ch) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // j < len only when the closing quote was found, and the quote is then copied too.
      size_t end = j < len ? j + 1 : len;
      out.append(sql.substr(i, end - i));
      i = end;
    } else if (ch == '-' && i + 1 < len && sql[i + 1] == '-') {
      // The comment is copied up to its line feed; the line feed itself goes out through the
      // plain-character branch.
      size_t j = sql.find('\n', i);
      if (j == std::string_view::npos) j = len;
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (ch == '/' && i + 1 < len && sql[i + 1] == '*') {
      // An unterminated block comment takes the rest of the text with it.
      size_t j = sql.find("*/", i + 2);
      j = j == std::string_view::npos ? len : j + 2;
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (ch == '$' &&
               (i == 0 || !(std::isalnum(static_cast<unsigned char>(sql[i - 1])) || sql[i - 1] == '_'))) {
      // $tag$ ... $tag$ body, as the translator writes function bodies
      size_t j = i + 1;
      while (j < len && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) ++j;
      // A $ after a letter, digit or _ never starts a tag. A digit right after the $ makes it a
      // positional parameter such as $1, not a tag, and $$ is a tag with an empty name. If the
      // closing tag is missing, the rest of the text is copied as the body.
      if (j < len && sql[j] == '$' && !(j > i + 1 && std::isdigit(static_cast<unsigned char>(sql[i + 1])))) {
        std::string_view tag = sql.substr(i, j - i + 1);
        size_t close = sql.find(tag, j + 1);
        close = close == std::string_view::npos ? len : close + tag.size();
        out.append(sql.substr(i, close - i));
        i = close;
      } else {
        out.push_back(ch);
        ++i;
      }
    } else if (ch == '?') {
      // The number is taken before the marker is written, so the first marker becomes $1.
      out.push_back('$');
      out.append(std::to_string(++n));
      ++i;
    } else {
      out.push_back(ch);
      ++i;
    }
  }
  *count = n;
  return out;
}

namespace {
// Splits at white space into upper-case words, with ? and ; each a word of their own, and ignores
// quotes. Because the loop runs while w.size() <= max, it collects at most max + 1 words, which
// lets callers tell that a text has more words than they allow.
std::vector<std::string> words(std::string_view sql, size_t max) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < sql.size() && w.size() <= max) {
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    if (i >= sql.size()) break;
    size_t j = i;
    if (sql[i] == '?' || sql[i] == ';') {
      j = i + 1;
    } else {
      while (j < sql.size() && !std::isspace(static_cast<unsigned char>(sql[j])) && sql[j] != '?' &&
             sql[j] != ';')
        ++j;
    }
    std::string s(sql.substr(i, j - i));
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    w.push_back(std::move(s));
    i = j;
  }
  return w;
}
}  // namespace

// Collects up to five words: "FREE LOCATOR ?, ?" gives FREE, LOCATOR, ?, "," and ?, five in all,
// so it is refused. Only a single final ; is dropped before the count of three is checked.
bool isFreeLocator(std::string_view sql) {
  auto w = words(sql, 4);
  if (!w.empty() && w.back() == ";") w.pop_back();
  return w.size() == 3 && w[0] == "FREE" && w[1] == "LOCATOR" && w[2] == "?";
}

// Upper case, so "  drop specific function x" gives "DROP"; blank text gives an empty string.
std::string firstWord(std::string_view sql) {
  auto w = words(sql, 1);
  return w.empty() ? std::string() : w[0];
}

}  // namespace kmx::rql::cli
