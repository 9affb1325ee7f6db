// lexer.cpp: the RQL statement tokenizer and the token-range helpers shared by the rules.
#include <cctype>

#include "dialect_int.h"

namespace kmx::rql::dialect {

namespace {

bool isNameStart(unsigned char c) {
  return std::isalpha(c) || c == '_' || c == '$' || c == '#' || c == '@' || c >= 0x80;
}
bool isNamePart(unsigned char c) { return isNameStart(c) || std::isdigit(c); }

std::string toUpper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// Scans a quoted run starting at i (the quote); a doubled quote stays inside. Returns the index
// after the closing quote, or npos when the text ends first.
size_t scanQuoted(std::string_view s, size_t i) {
  const char q = s[i];
  size_t j = i + 1;
  while (j < s.size()) {
    if (s[j] == q) {
      if (j + 1 < s.size() && s[j + 1] == q) {
        j += 2;
        continue;
      }
      return j + 1;
    }
    ++j;
  }
  return std::string_view::npos;
}

}  // namespace

// Tokenizes a statement, returning nullopt only for an unclosed block comment or quoted run. Each
// token keeps in lead the whitespace and comments before it, so join can rebuild the text from the
// tokens.
std::optional<Tokens> lex(std::string_view s) {
  Tokens out;
  std::string lead;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (std::isspace(c)) {
      lead.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {  // comment to the end of the line
      while (i < s.size() && s[i] != '\n') ++i;
      // The newline that ends a line comment is left for the whitespace branch. A comment with no
      // blank before it still leaves one space, so the tokens on either side stay apart when
      // joined.
      if (lead.empty()) lead = " ";
      continue;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t j = s.find("*/", i + 2);
      // An unterminated block comment rejects the whole statement.
      if (j == std::string_view::npos) return std::nullopt;
      i = j + 2;
      if (lead.empty()) lead = " ";
      continue;
    }
    // A character that no branch below claims becomes a one-character Punct token, since j starts
    // one past it.
    Token tok{Tok::Punct, "", "", lead};
    lead.clear();
    size_t j = i + 1;
    if (c == '\'' || c == '"') {
      // The quote character picks the kind: single quotes give a String literal, double quotes a
      // Quoted name. The text keeps the outer and doubled quotes.
      j = scanQuoted(s, i);
      if (j == std::string_view::npos) return std::nullopt;
      tok.kind = c == '\'' ? Tok::String : Tok::Quoted;
    } else if (isNameStart(c)) {
      while (j < s.size() && isNamePart(static_cast<unsigned char>(s[j]))) ++j;
      tok.kind = Tok::Word;
    } else if (std::isdigit(c) ||
               (c == '.' && j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])))) {
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
      // An exponent is taken only when a digit follows the E, optionally after a sign. For
      // "1.5e-3x" this gives Number "1.5e-3" and then Word "x", while "1e" ends the number before
      // the e.
      if (j < s.size() && (s[j] == 'E' || s[j] == 'e') && j + 1 < s.size() &&
          (std::isdigit(static_cast<unsigned char>(s[j + 1])) ||
           ((s[j + 1] == '+' || s[j + 1] == '-') && j + 2 < s.size() &&
            std::isdigit(static_cast<unsigned char>(s[j + 2]))))) {
        j += 2;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      }
      tok.kind = Tok::Number;
    } else if (c == '?') {
      tok.kind = Tok::Param;
    } else {
      // Only these pairs join into one operator; any other character, such as a lone '<', stays a
      // single Punct.
      static const char* const kTwo[] = {"<>", "<=", ">=", "||", "!=", "::", "^=", "!<", "!>"};
      for (const char* two : kTwo) {
        if (s.substr(i, 2) == two) j = i + 2;
      }
    }
    // upper stays empty for String tokens.
    tok.text = std::string(s.substr(i, j - i));
    // A string literal can be most of a large statement; nothing compares its upper case.
    if (tok.kind == Tok::Word) {
      tok.upper = toUpper(tok.text);
    } else if (tok.kind != Tok::String) {
      tok.upper = tok.text;
    }
    out.push_back(std::move(tok));
    i = j;
  }
  return out;
}

// Joins tokens [begin, end), each with its own leading whitespace except the first's, so the
// result starts at the first token. end is clamped to the token count.
std::string join(const Tokens& t, size_t begin, size_t end) {
  std::string s;
  if (end > t.size()) end = t.size();
  size_t size = 0;  // one allocation: a token can be a literal of megabytes
  for (size_t i = begin; i < end; ++i) size += t[i].lead.size() + t[i].text.size();
  s.reserve(size);
  for (size_t i = begin; i < end; ++i) {
    s += (i == begin ? std::string() : t[i].lead);
    s += t[i].text;
  }
  return s;
}

// Built tokens lead with one space so that joined output keeps them separate.
Token word(std::string_view text) { return Token{Tok::Word, std::string(text), toUpper(text), " "}; }
Token punct(std::string_view text) { return Token{Tok::Punct, std::string(text), std::string(text), " "}; }
Token number(std::string_view text) { return Token{Tok::Number, std::string(text), std::string(text), " "}; }

// Embedded single quotes are doubled: stringLit("it's") gives 'it''s', which lex reads back as one
// String token.
Token stringLit(std::string_view contents) {
  std::string q = "'";
  for (char c : contents) {
    q.push_back(c);
    if (c == '\'') q.push_back(c);
  }
  q.push_back('\'');
  return Token{Tok::String, q, q, " "};
}

// Compares the upper-cased form, so a keyword matches in any case; upperWord must itself be upper
// case.
bool isWord(const Tokens& t, size_t i, std::string_view upperWord) {
  return i < t.size() && t[i].kind == Tok::Word && t[i].upper == upperWord;
}

bool isPunct(const Tokens& t, size_t i, std::string_view p) {
  return i < t.size() && t[i].kind == Tok::Punct && t[i].text == p;
}

// Returns the index of the ')' matching the '(' at i, counting nested pairs. It throws if i is not
// '(' or the pairs never balance: for ( ( ) ) at 0..3 it returns 3.
size_t closeParen(const Tokens& t, size_t i) {
  if (!isPunct(t, i, "(")) throw NotUnderstood{};
  int depth = 0;
  for (size_t j = i; j < t.size(); ++j) {
    if (isPunct(t, j, "(")) ++depth;
    if (isPunct(t, j, ")") && --depth == 0) return j;
  }
  throw NotUnderstood{};
}

// Splits [b, e) at sep tokens outside parentheses and always yields at least one range. For a , f
// ( b , c ) with sep "," this gives [0,1) and [2,8), and a trailing separator gives an empty
// range.
std::vector<std::pair<size_t, size_t>> splitTopLevel(const Tokens& t, size_t b, size_t e,
                                                     std::string_view sep) {
  std::vector<std::pair<size_t, size_t>> items;
  int depth = 0;
  size_t start = b;
  for (size_t i = b; i < e; ++i) {
    if (isPunct(t, i, "(")) ++depth;
    if (isPunct(t, i, ")")) --depth;
    if (depth == 0 && isPunct(t, i, sep)) {
      items.emplace_back(start, i);
      start = i + 1;
    }
  }
  items.emplace_back(start, e);
  return items;
}

// Accepts only letters, digits, '_' and '$', lower-cases them, and throws on an empty result or
// more than 63 bytes.
std::string pgName(const Token& tok) {
  if (tok.kind != Tok::Word) throw NotUnderstood{};
  std::string n;
  for (char c : tok.text) {
    const unsigned char u = static_cast<unsigned char>(c);
    // '#' and '@' are name characters in RQL only: a name holding them cannot be written
    // unquoted for the server, and the translator does not quote.
    if (!(std::isalnum(u) || c == '_' || c == '$')) throw NotUnderstood{};
    n.push_back(static_cast<char>(std::tolower(u)));
  }
  if (n.empty() || n.size() > 63) throw NotUnderstood{};
  return n;
}

// pgName runs only for its checks; the result is the upper-cased spelling.
std::string rqlName(const Token& tok) {
  pgName(tok);  // same checks
  return tok.upper;
}

// A quoted name loses its outer quotes and has doubled quotes undoubled, so "a""b" gives a"b; NUL
// bytes, empty names and names over 63 bytes throw.
std::string serverName(const Token& tok) {
  if (tok.kind == Tok::Word) return pgName(tok);
  if (tok.kind != Tok::Quoted || tok.text.size() < 2) throw NotUnderstood{};
  std::string n;
  for (size_t k = 1; k + 1 < tok.text.size(); ++k) {
    if (tok.text[k] == '\0') throw NotUnderstood{};
    n.push_back(tok.text[k]);
    if (tok.text[k] == '"') ++k;  // the lexer only ends a quoted name at a quote not doubled
  }
  if (n.empty() || n.size() > 63) throw NotUnderstood{};
  return n;
}

// A Quoted token keeps its case; a Word gives the upper-cased RQL name.
std::string authorizationName(const Token& tok) {
  return tok.kind == Tok::Quoted ? serverName(tok) : rqlName(tok);
}

// Reads name or schema.name starting at i, with end the index after it: S . T gives schema S, name
// T, end i+3. A dot not followed by a Word throws.
QualName qualName(const Tokens& t, size_t i) {
  if (i >= t.size() || t[i].kind != Tok::Word) throw NotUnderstood{};
  if (isPunct(t, i + 1, ".")) {
    if (i + 2 >= t.size() || t[i + 2].kind != Tok::Word) throw NotUnderstood{};
    return QualName{t[i], t[i + 2], i + 3};
  }
  return QualName{std::nullopt, t[i], i + 1};
}

}  // namespace kmx::rql::dialect
