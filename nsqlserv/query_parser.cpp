// query_parser.cpp: the query-string tokenizer and parser.
#include "query_parser.h"

#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

VexoQueryTarget::~VexoQueryTarget() = default;

// Characters that make up a symbol token. Colons, slashes, backslashes, underscores, hyphens and
// full stops let a path such as C:\img\a.bmp read as one symbol. A leading hyphen also makes a
// symbol, so "-2" is the symbol "-2" and not a number, and a negative colour or weight fails as a
// non-numeric token.
const char* const VexoTokenizer::alphas =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789:/\\_-.";

const char* const VexoStringParser::ValueIntro = "=";
const char* const VexoStringParser::ValueOpen = "<";
const char* const VexoStringParser::ValueClose = ">";
const char* const VexoStringParser::ItemSeparator = ",";
const char* const VexoStringParser::HistogramOpen = "(";
const char* const VexoStringParser::HistogramClose = ")";
// match lowercases both sides, so "AND", "Color" and "WEIGHT" match these keywords too.
const char* const VexoStringParser::KeywordAnd = "and";
const char* const VexoStringParser::KeywordColor = "color";
const char* const VexoStringParser::KeywordHistogram = "histogram";
const char* const VexoStringParser::KeywordFile = "file";
const char* const VexoStringParser::KeywordHandle = "handle";
const char* const VexoStringParser::KeywordServer = "server";
const char* const VexoStringParser::KeywordClient = "client";
const char* const VexoStringParser::KeywordWeight = "weight";

namespace {
// Codes of the parse errors (message numbers of the catalogue).
constexpr long kExpectedFeatureName = 366;
constexpr long kExpectedValueKeyword = 367;
constexpr long kExpectedSeparator = 368;
constexpr long kExpectedFileName = 370;
constexpr long kExpectedLocation = 371;
constexpr long kExpectedHistogramOpen = 372;
constexpr long kExpectedHistogramClose = 373;
constexpr long kExpectedPercentage = 374;
constexpr long kExpectedColor = 375;
constexpr long kExpectedValueIntro = 376;
constexpr long kExpectedValueOpen = 377;
constexpr long kExpectedValueClose = 378;
constexpr long kExpectedAnd = 379;
constexpr long kExpectedWeight = 380;
constexpr long kCouldNotBuild = 382;
}  // namespace

namespace kmx::qry {

// Example: " -1.5e3x" skips the blank, takes "-1", ".5" and "e3", and stops at "x", giving -1500.
// In "12e" the exponent has no digits, so only "12" is read.
double leadingDouble(const IString& text) noexcept {
  // Blanks, a sign, digits with at most one full stop, then an exponent with digits: what
  // a decimal reading of the text's start takes. Anything else (also "inf" or "0x10")
  // ends the number.
  const std::string& s = text.str();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  const size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  // Text with no digit, such as "", "-" or ".", gives 0.0 without calling strtod.
  if (digits == 0) return 0.0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    // The exponent is taken only when a digit follows its optional sign, so "5e+" reads as 5.
    if (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) {
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      i = j;
    }
  }
  std::string number = s.substr(start, i - start);
  // The C library reads the decimal point of the locale; ours is always a full stop.
  const char* point = std::localeconv()->decimal_point;
  // In a locale whose decimal point is a comma, "2.5" becomes "2,5" here, so strtod reads 2.5 and
  // not 2.
  if (point && std::strcmp(point, ".") != 0) {
    const size_t dot = number.find('.');
    if (dot != std::string::npos) number.replace(dot, 1, point);
  }
  return std::strtod(number.c_str(), nullptr);
}

// %.15g keeps up to 15 significant digits and drops trailing zeros: 0.5 gives "0.5" and 1e20 gives
// "1e+20".
IString doubleText(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.15g", v);
  return IString(buffer);
}

}  // namespace kmx::qry

// ---- tokenizer ---------------------------------------------------------------------------

VexoTokenizer::VexoTokenizer(const IString& text) : _stmt(text), _alphas(alphas) { nextToken(); }

// Once the end is reached, it stays there. A quoted run becomes a symbol without its quotes. A run
// starting with a digit becomes numeric. A run of alphas becomes a symbol. Any other character
// becomes a one-character token.
void VexoTokenizer::nextToken() {
  if (_type == tokEnd) return;
  const std::string& s = _stmt.str();
  while (_pos < s.size() && std::isspace(static_cast<unsigned char>(s[_pos]))) ++_pos;
  if (_pos >= s.size()) {
    _token = IString();
    _type = tokEnd;
    return;
  }
  const char c = s[_pos];
  auto isAlpha = [&](char x) { return x != '\0' && _alphas.indexOf(x) != IString::npos; };
  if (c == '"' || c == '\'') {
    const size_t close = s.find(c, _pos + 1);
    // With no closing quote, the quote mark itself becomes a symbol token and scanning resumes
    // right after it.
    if (close == std::string::npos) {
      _token = IString(c);
      ++_pos;
    } else {
      // Quoted text may hold blanks or any character, as in 'my file.bmp'. '' gives an empty
      // symbol.
      _token = IString(s.substr(_pos + 1, close - _pos - 1));
      _pos = close + 1;
    }
    _type = tokSymbol;
  } else if (std::isdigit(static_cast<unsigned char>(c))) {
    // Only digits and full stops are taken: "1.2.3" is one numeric token, while "12ab" is "12"
    // followed by the symbol "ab".
    size_t end = _pos;
    while (end < s.size() && (std::isdigit(static_cast<unsigned char>(s[end])) || s[end] == '.')) ++end;
    _token = IString(s.substr(_pos, end - _pos));
    _pos = end;
    _type = tokNumeric;
  } else if (isAlpha(c)) {
    size_t end = _pos;
    while (end < s.size() && isAlpha(s[end])) ++end;
    _token = IString(s.substr(_pos, end - _pos));
    _pos = end;
    _type = tokSymbol;
  } else {
    _token = IString(c);
    ++_pos;
    _type = tokCharacter;
  }
}

// Advances only on a match of both kind and case-insensitive text. Returns 1 or 0 and leaves the
// token unchanged on failure.
int VexoTokenizer::match(jTokenType kind, const IString& text) {
  if (_type != kind) return 0;
  if (IString::lowerCase(_token) != IString::lowerCase(text)) return 0;
  nextToken();
  return 1;
}

// ---- parser ------------------------------------------------------------------------------

VexoStringParser::Error VexoStringParser::error(const VexoTokenizer& t, const char* text, long code) {
  // Keeps the token where parsing stopped and its type, so the caller can show where the string
  // went wrong.
  auto e = std::make_unique<VexoTokenError>();
  e->token = t.token();
  e->type = t.type();
  e->text = IString(text);
  e->returnCode = code;
  return e;
}

// The grammar is clause (and clause)*. Empty text fails at once with 366, because the end token is
// no symbol. The last error is kept for the caller and cleared at the start, so a success leaves
// none.
long VexoStringParser::setQuery(const IString& text) {
  _last.reset();
  VexoTokenizer t(text);
  _query->reset();
  Error e;
  for (;;) {
    e = parseClause(t);
    if (e) break;
    if (t.isEnd()) return 0;
    e = parseConjunction(t);
    if (e) break;
  }
  // Features added by earlier clauses are dropped, so a failed string leaves the query empty.
  _query->reset();
  const long code = e->returnCode;
  _last = std::move(e);
  return code;
}

VexoStringParser::Error VexoStringParser::parseConjunction(VexoTokenizer& t) {
  if (!t.match(tokSymbol, KeywordAnd)) return error(t, "Expected and", kExpectedAnd);
  return nullptr;
}

VexoStringParser::Error VexoStringParser::parseClause(VexoTokenizer& t) {
  if (!t.isSymbol()) return error(t, "Expected feature name", kExpectedFeatureName);
  _feature = t.token();
  // If the feature cannot be added, the error carries the feature name as text and addFeature's
  // own code.
  if (const long rc = _query->addFeature(_feature)) return error(t, _feature.c_str(), rc);
  t.nextToken();
  if (Error e = parseValue(t)) return e;
  return parseWeight(t);
}

VexoStringParser::Error VexoStringParser::parseValue(VexoTokenizer& t) {
  // The value forms are color=<r,g,b>, histogram=<(p,r,g,b),...>, file=<server|client,name> and
  // handle=<name>.
  if (t.match(tokSymbol, KeywordColor)) {
    IString colour;
    if (Error e = parseValueIntro(t)) return e;
    if (Error e = parseColor(t, colour)) return e;
    if (Error e = parseValueExit(t)) return e;
    if (const long rc = _query->setFeatureColor(_feature, colour)) return error(t, "Invalid color", rc);
    return nullptr;
  }
  if (t.match(tokSymbol, KeywordHistogram)) {
    IString histogram;
    if (Error e = parseValueIntro(t)) return e;
    if (Error e = parseHistogram(t, histogram)) return e;
    if (Error e = parseValueExit(t)) return e;
    if (const long rc = _query->setFeatureHistogram(_feature, histogram))
      return error(t, "Invalid histograms", rc);
    return nullptr;
  }
  if (t.match(tokSymbol, KeywordFile)) return parseFile(t);
  if (t.match(tokSymbol, KeywordHandle)) return parseHandle(t);
  return error(t, "Expected color|handle|histogram|file", kExpectedValueKeyword);
}

VexoStringParser::Error VexoStringParser::parseValueIntro(VexoTokenizer& t) {
  if (!t.match(tokCharacter, ValueIntro)) return error(t, "Expected '='", kExpectedValueIntro);
  if (!t.match(tokCharacter, ValueOpen)) return error(t, "Expected '<'", kExpectedValueOpen);
  return nullptr;
}

VexoStringParser::Error VexoStringParser::parseValueExit(VexoTokenizer& t) {
  if (!t.match(tokCharacter, ValueClose)) return error(t, "Expected '>'", kExpectedValueClose);
  return nullptr;
}

VexoStringParser::Error VexoStringParser::parseColor(VexoTokenizer& t, IString& colour) {
  // Reads three comma-separated numeric components joined by blanks: "<255,0,10>" gives "255 0
  // 10".
  for (int i = 0; i < 3; ++i) {
    if (i > 0 && !t.match(tokCharacter, ItemSeparator)) return error(t, "Expected ','", kExpectedSeparator);
    if (!t.isNumeric()) return error(t, "Expected color", kExpectedColor);
    // A component is one byte: a larger one would be taken modulo 256 by the example image.
    const double component = kmx::qry::leadingDouble(t.token());
    // The negated test also rejects NaN. "300" reads as 300 and fails with 382. "1.2.3" reads as
    // 1.2, so it passes, and its text is kept unchanged.
    if (!(component >= 0 && component <= 255))
      return error(t, "Color component outside 0 to 255", kCouldNotBuild);
    if (i > 0) colour += ' ';
    colour += t.token();
    t.nextToken();
  }
  return nullptr;
}

// Each group "(p,r,g,b)" appends "p r g b", and groups are separated by a blank.
// "(50,255,0,0),(50,0,0,255)" gives "50 255 0 0 50 0 0 255". The percentage is not range-checked
// here.
VexoStringParser::Error VexoStringParser::parseHistogram(VexoTokenizer& t, IString& histogram) {
  for (bool first = true;; first = false) {
    if (!first) histogram += ' ';
    if (!t.match(tokCharacter, HistogramOpen)) return error(t, "Expected '('", kExpectedHistogramOpen);
    if (!t.isNumeric()) return error(t, "Expected percentage", kExpectedPercentage);
    histogram += t.token();
    histogram += ' ';
    t.nextToken();
    if (!t.match(tokCharacter, ItemSeparator)) return error(t, "Expected ','", kExpectedSeparator);
    if (Error e = parseColor(t, histogram)) return e;
    if (!t.match(tokCharacter, HistogramClose)) return error(t, "Expected ')'", kExpectedHistogramClose);
    // A comma after ')' starts another group; anything else ends the list.
    if (!t.match(tokCharacter, ItemSeparator)) return nullptr;
  }
}

VexoStringParser::Error VexoStringParser::parseFile(VexoTokenizer& t) {
  if (Error e = parseValueIntro(t)) return e;
  // 0 for server and 1 for client is passed on to setFeatureFile.
  int client;
  if (t.match(tokSymbol, KeywordServer))
    client = 0;
  else if (t.match(tokSymbol, KeywordClient))
    client = 1;
  else
    return error(t, "Expected server|client", kExpectedLocation);
  if (!t.match(tokCharacter, ItemSeparator)) return error(t, "Expected ','", kExpectedSeparator);
  // The name must be a symbol: unquoted alpha characters or a quoted string. "123.bmp" tokenizes
  // as the numeric "123." and fails with 370 unless quoted.
  if (!t.isSymbol()) return error(t, "Expected filename", kExpectedFileName);
  const IString fileName = t.token();
  t.nextToken();
  if (Error e = parseValueExit(t)) return e;
  if (const long rc = _query->setFeatureFile(_feature, fileName, client))
    return error(t, "Invalid or missing file", rc);
  return nullptr;
}

VexoStringParser::Error VexoStringParser::parseHandle(VexoTokenizer& t) {
  if (Error e = parseValueIntro(t)) return e;
  // A missing handle reports the same code, 370, as a missing file name.
  if (!t.isSymbol()) return error(t, "Expected handle", kExpectedFileName);
  const IString handle = t.token();
  t.nextToken();
  if (Error e = parseValueExit(t)) return e;
  if (const long rc = _query->setFeatureHandle(_feature, handle))
    return error(t, "Invalid or missing handle", rc);
  return nullptr;
}

VexoStringParser::Error VexoStringParser::parseWeight(VexoTokenizer& t) {
  // The weight is optional: without the keyword the clause ends and the feature keeps its weight.
  // The '=' is optional too, so "weight 2" and "weight=2" both work.
  if (!t.match(tokSymbol, KeywordWeight)) return nullptr;
  t.match(tokCharacter, ValueIntro);
  if (!t.isNumeric()) return error(t, "Expected weight", kExpectedWeight);
  const double weight = kmx::qry::leadingDouble(t.token());
  t.nextToken();
  if (const long rc = _query->setFeatureWeight(_feature, weight))
    return error(t, "Invalid feature weight", rc);
  return nullptr;
}
