// query_parser.h: the user query string (features joined by "and", each a name, a value
// and an optional weight) and its reader: the tokenizer VexoTokenizer, the parser
// VexoStringParser and the parse error VexoTokenError.
//
// Grammar (keywords compare without regard to case; punctuation are character tokens):
//   query     = clause { "and" clause } end
//   clause    = symbol value [ "weight" ["="] number ]
//   value     = "color" "=" "<" colour ">"
//             | "histogram" "=" "<" item { "," item } ">"
//             | "file" "=" "<" ("server" | "client") "," symbol ">"
//             | "handle" "=" "<" symbol ">"
//   colour    = number "," number "," number
//   item      = "(" number "," colour ")"
// The parser fills a VexoQueryTarget (the query-string client) call by call; a failed
// parse resets it, so no feature of a failed string remains.
#ifndef KMX_NSQLSERV_QUERY_PARSER_H
#define KMX_NSQLSERV_QUERY_PARSER_H

#include <memory>

#include "istring.h"
#include "kmxapi.h"

// published: token kinds of the query-string tokenizer.
enum jTokenType { tokUnknown = 0, tokSymbol = 1, tokNumeric = 2, tokCharacter = 3, tokEnd = 4 };

// What the parser calls on the query object it fills. Each setter returns 0 or a code that
// ends the parse.
class KMX_API VexoQueryTarget {
 public:
  virtual ~VexoQueryTarget();
  virtual long addFeature(const IString& name) = 0;
  virtual void reset() = 0;
  // "255 0 0"
  virtual long setFeatureColor(const IString& name, const IString& colour) = 0;
  // "40 255 0 0 60 0 0 255"
  virtual long setFeatureHistogram(const IString& name, const IString& histogram) = 0;
  // client: 0 for "server", 1 for "client"
  virtual long setFeatureFile(const IString& name, const IString& fileName, int client) = 0;
  virtual long setFeatureHandle(const IString& name, const IString& handle) = 0;
  virtual long setFeatureWeight(const IString& name, double weight) = 0;
};

class KMX_API VexoTokenizer {
 public:
  // Copies the text and reads the first token.
  explicit VexoTokenizer(const IString& text);
  // Reads the next token; at the end nothing changes.
  void nextToken();
  // 1 and the next token read when the current token has that kind and its text equals
  // text without regard to case; else 0 and nothing read.
  int match(jTokenType kind, const IString& text);
  const IString& token() const noexcept { return _token; }
  jTokenType type() const noexcept { return _type; }
  bool isSymbol() const noexcept { return _type == tokSymbol; }
  bool isNumeric() const noexcept { return _type == tokNumeric; }
  bool isEnd() const noexcept { return _type == tokEnd; }

  // published: the characters of a symbol.
  static const char* const alphas;

 private:
  IString _stmt;  // what is not read yet
  size_t _pos = 0;
  IString _token;
  IString _alphas;
  jTokenType _type = tokUnknown;
};

struct KMX_API VexoTokenError {
  IString token;
  jTokenType type = tokUnknown;
  IString text;
  long returnCode = 0;
};

class KMX_API VexoStringParser {
 public:
  explicit VexoStringParser(VexoQueryTarget* query) : _query(query) {}
  // Parses text into the query object: 0, or the code of the first error (the object is
  // then reset). lastError() keeps that error's token and text for diagnostics.
  long setQuery(const IString& text);
  const VexoTokenError* lastError() const noexcept { return _last.get(); }

  // published: the fixed words of the grammar.
  static const char* const ValueIntro;
  static const char* const ValueOpen;
  static const char* const ValueClose;
  static const char* const ItemSeparator;
  static const char* const HistogramOpen;
  static const char* const HistogramClose;
  static const char* const KeywordAnd;
  static const char* const KeywordColor;
  static const char* const KeywordHistogram;
  static const char* const KeywordFile;
  static const char* const KeywordHandle;
  static const char* const KeywordServer;
  static const char* const KeywordClient;
  static const char* const KeywordWeight;

 private:
  using Error = std::unique_ptr<VexoTokenError>;
  Error parseClause(VexoTokenizer& t);
  Error parseConjunction(VexoTokenizer& t);
  Error parseValue(VexoTokenizer& t);
  Error parseValueIntro(VexoTokenizer& t);
  Error parseValueExit(VexoTokenizer& t);
  Error parseColor(VexoTokenizer& t, IString& colour);
  Error parseHistogram(VexoTokenizer& t, IString& histogram);
  Error parseFile(VexoTokenizer& t);
  Error parseHandle(VexoTokenizer& t);
  Error parseWeight(VexoTokenizer& t);
  static Error error(const VexoTokenizer& t, const char* text, long code);

  VexoQueryTarget* _query;
  IString _feature;
  Error _last;
};

namespace kmx::qry {
// The leading decimal number of text (0 when it starts with none): how weights that
// arrive as text are read.
KMX_API double leadingDouble(const IString& text) noexcept;
// A double as the replies carry it: "%g" with 15 significant digits.
KMX_API IString doubleText(double v);
}  // namespace kmx::qry

#endif
