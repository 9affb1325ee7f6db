// dialect_int.h: shared by the files of platform/rql/dialect only: the token model, the lexer and
// the rewrite helpers that the statement rules use.
#ifndef KMX_RQL_DIALECT_INT_H
#define KMX_RQL_DIALECT_INT_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kmx::rql::dialect {

enum class Tok {
  Word,    // unquoted name or keyword; upper holds its upper-case spelling
  Quoted,  // "quoted name", text with its quotes
  String,  // 'literal', text with its quotes
  Number,  // 12, 1.5, 2E3
  Param,   // ?
  Punct,   // ( ) , ; . = <> <= >= || and other operator characters
};

struct Token {
  Tok kind;
  std::string text;   // as written (generated tokens: as they are to be sent)
  std::string upper;  // Word: upper case of text; String: empty; other kinds: text
  std::string lead;   // white space before the token ("" or " " for generated tokens)
};

using Tokens = std::vector<Token>;

// Splits a statement into tokens. Comments are dropped. Returns nothing when the text cannot be
// tokenized (an unterminated literal or quoted name): such a statement passes unchanged.
std::optional<Tokens> lex(std::string_view sql);

// Joins tokens back into text, each with its leading white space.
std::string join(const Tokens& t, size_t begin = 0, size_t end = std::string::npos);

// Makes generated tokens. word() is for keywords and names written by the translator.
Token word(std::string_view text);
Token punct(std::string_view text);
Token number(std::string_view text);
Token stringLit(std::string_view contents);  // quotes contents, doubling quotes inside

// A statement the rules cannot take: the caller passes the original text unchanged.
struct NotUnderstood {};

// A statement of a known form that cannot be carried out as written: it fails on the server
// with this SQLSTATE (42601 syntax, 0A000 not supported) and message, which names the form.
struct Refused {
  std::string sqlstate;
  std::string message;
};

// Token-range helpers; all indexes are into one Tokens vector.
bool isWord(const Tokens& t, size_t i, std::string_view upperWord);
bool isPunct(const Tokens& t, size_t i, std::string_view p);
// Index of the ')' matching the '(' at i, or throws NotUnderstood.
size_t closeParen(const Tokens& t, size_t i);
// Splits [b, e) at commas outside parentheses: the [begin, end) pairs of the items.
std::vector<std::pair<size_t, size_t>> splitTopLevel(const Tokens& t, size_t b, size_t e,
                                                     std::string_view sep = ",");

// A name as PostgreSQL sees it once written unquoted: a regular identifier folded to lower case.
// Throws NotUnderstood for anything else (quoted names, keywords used as names are fine).
std::string pgName(const Token& tok);
// The name as RQL records it (upper case), from the same token.
std::string rqlName(const Token& tok);
// The server's name of a name that is written unquoted (pgName) or quoted: a quoted name is
// the text between its quotes, a doubled quote taken once, case and every character kept. For
// names a rule passes to the server as a value (a literal, a format() argument), never as
// statement text. Throws NotUnderstood for other tokens and for a quoted name that is empty,
// longer than 63 bytes or holds a NUL.
std::string serverName(const Token& tok);
// The authorization id a name token stands for: an unquoted name in upper case (rqlName), a
// quoted one as written (serverName).
std::string authorizationName(const Token& tok);

// A possibly schema-qualified name starting at i: [schema '.'] name.
struct QualName {
  std::optional<Token> schema;
  Token name;
  size_t end;  // index after the name
};
QualName qualName(const Tokens& t, size_t i);

// RQL data type at i, mapped for PostgreSQL.
struct TypeMap {
  Tokens pg;         // the PostgreSQL type
  std::string rql;   // the RQL type, normalised (upper case, single blanks), AS LOCATOR included
  std::string kind;  // "char", "number", "binary", "date", "time", "timestamp", "other"
  size_t end;        // index after the type (and after AS LOCATOR when asLocatorAllowed)
};
// Returns nothing when no RQL type starts at i.
std::optional<TypeMap> mapType(const Tokens& t, size_t i, bool asLocatorAllowed = false);

// Rewrites the expressions of [b, e): special registers, cast functions, CAST targets, CONCAT,
// VALUE. Appends the result to out.
void rewriteExpr(const Tokens& t, size_t b, size_t e, Tokens& out);

// Statement rules of routines.cpp: CREATE FUNCTION ... EXTERNAL and CREATE TRIGGER.
std::vector<std::string> translateExternalFunction(const Tokens& t);
std::vector<std::string> translateTrigger(const Tokens& t, std::string_view original);

// The statement that makes sure schema exists (created on first use, as RQL does implicitly).
std::string ensureSchema(const std::string& pgSchema);
// The statement that makes sure the current schema exists (an unqualified CREATE).
std::string ensureCurrentSchema();

// The schema of the server-side support objects (platform/rql/catalog/*_dialect_support.sql).
inline constexpr std::string_view kSupportSchema = "sysktx";
// The extender's schema (as the server keeps the unquoted name TAVOSYS), and the fixed path its
// trigger functions run with: trusted schemas only, sysktx's operators before pg_catalog's (as
// on every session's path), the temporary schema last (platform/rql/catalog/10_dialect_support.sql
// sets the same path on those made before).
inline constexpr std::string_view kExtenderSchema = "tavosys";
inline constexpr std::string_view kExtenderPath = "tavosys, sysktx, pg_catalog, pg_temp";

}  // namespace kmx::rql::dialect

#endif
