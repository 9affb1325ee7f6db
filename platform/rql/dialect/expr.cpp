// expr.cpp: RQL data types and expressions rewritten for PostgreSQL: the type map, the special
// registers, the cast functions, CAST targets, CONCAT and VALUE.
#include <cctype>
#include <map>
#include <set>

#include "dialect_int.h"

namespace kmx::rql::dialect {

namespace {

// Appends generated text (lexed), the first token taking lead.
void appendText(Tokens& out, std::string_view text, std::string lead = " ") {
  auto toks = lex(text);
  bool first = true;
  for (Token& tok : *toks) {
    if (first) tok.lead = lead;
    first = false;
    out.push_back(std::move(tok));
  }
}

// "(n)" or "(n K|M|G)" length of a large-object type at i; returns the index after ')'.
size_t lobLength(const Tokens& t, size_t i, std::string& rql) {
  if (!isPunct(t, i, "(")) return i;
  size_t j = i + 1;
  if (j >= t.size() || t[j].kind != Tok::Number) throw NotUnderstood{};
  rql += "(" + t[j].text;
  ++j;
  if (isWord(t, j, "K") || isWord(t, j, "M") || isWord(t, j, "G")) rql += t[j++].upper;
  if (!isPunct(t, j, ")")) throw NotUnderstood{};
  rql += ")";
  return j + 1;
}

// "(p)" or "(p,s)" at i: appends the numbers to rql and pg; returns the index after ')'.
size_t precision(const Tokens& t, size_t i, std::string& rql, std::string& pg, size_t maxNumbers) {
  if (!isPunct(t, i, "(")) return i;
  size_t j = i + 1;
  std::string nums;
  for (size_t n = 0; n < maxNumbers; ++n) {
    if (j >= t.size() || t[j].kind != Tok::Number) throw NotUnderstood{};
    nums += (n ? "," : "") + t[j].text;
    ++j;
    if (!isPunct(t, j, ",")) break;
    ++j;
  }
  if (!isPunct(t, j, ")")) throw NotUnderstood{};
  rql += "(" + nums + ")";
  pg += "(" + nums + ")";
  return j + 1;
}

bool forBitData(const Tokens& t, size_t& j) {
  if (isWord(t, j, "FOR") && isWord(t, j + 2, "DATA")) {
    if (isWord(t, j + 1, "BIT")) {
      j += 3;
      return true;
    }
    if (isWord(t, j + 1, "SBCS") || isWord(t, j + 1, "MIXED")) j += 3;
  }
  return false;
}

// Words after which a name followed by '(' is a function call, not a column definition.
const std::set<std::string>& expressionKeywords() {
  static const std::set<std::string> k = {
      "SELECT",  "WHERE",  "AND",    "OR",     "NOT", "ON",     "WHEN",     "THEN",   "ELSE",  "SET",
      "BY",      "VALUES", "RETURN", "IN",     "IS",  "HAVING", "DISTINCT", "ALL",    "LIKE",  "BETWEEN",
      "DEFAULT", "CHECK",  "CASE",   "EXISTS", "ANY", "SOME",   "PERFORM",  "ESCAPE", "CONCAT"};
  return k;
}

bool afterName(const Tokens& t, size_t i) {
  if (i == 0) return false;
  const Token& p = t[i - 1];
  if (p.kind == Tok::Quoted) return true;
  if (p.kind != Tok::Word) return false;
  return expressionKeywords().count(p.upper) == 0;
}

// Scalar functions of the dialect that the server lacks or has with another meaning, and the
// function the translator calls instead (platform/rql/catalog/12_dialect_functions.sql).
const std::map<std::string, std::string>& dialectFunctions() {
  static const std::map<std::string, std::string> m = {
      {"UCASE", "upper"},
      {"LCASE", "lower"},
      {"LOG", "ln"},
      {"LENGTH", "sysktx.rql_length"},
      {"SUBSTR", "sysktx.rql_substr"},
      {"LOCATE", "sysktx.rql_locate"},
      {"POSSTR", "sysktx.rql_posstr"},
      {"HEX", "sysktx.rql_hex"},
      {"SPACE", "sysktx.rql_space"},
      {"TRANSLATE", "sysktx.rql_translate"},
      {"INSERT", "sysktx.rql_insert"},
      {"DIGITS", "sysktx.rql_digits"},
      {"RAND", "sysktx.rql_rand"},
      {"GENERATE_UNIQUE", "sysktx.rql_generate_unique"},
      {"YEAR", "sysktx.rql_year"},
      {"MONTH", "sysktx.rql_month"},
      {"DAY", "sysktx.rql_day"},
      {"HOUR", "sysktx.rql_hour"},
      {"MINUTE", "sysktx.rql_minute"},
      {"SECOND", "sysktx.rql_second"},
      {"MICROSECOND", "sysktx.rql_microsecond"},
      {"DAYS", "sysktx.rql_days"},
      {"DAYOFWEEK", "sysktx.rql_dayofweek"},
      {"DAYOFYEAR", "sysktx.rql_dayofyear"},
      {"WEEK", "sysktx.rql_week"},
      {"JULIAN_DAY", "sysktx.rql_julian_day"},
      {"MIDNIGHT_SECONDS", "sysktx.rql_midnight_seconds"},
      {"TIMESTAMP_ISO", "sysktx.rql_timestamp_iso"},
      {"CHAR", "sysktx.rql_char"},
      {"DATE", "sysktx.rql_date"},
      {"TIME", "sysktx.rql_time"},
      {"TIMESTAMP", "sysktx.rql_timestamp"},
  };
  return m;
}

// The labels of durations: "3 MONTHS".
bool isDurationLabel(const std::string& w) {
  static const std::set<std::string> k = {"YEAR",   "YEARS",   "MONTH",       "MONTHS",      "DAY",
                                          "DAYS",   "HOUR",    "HOURS",       "MINUTE",      "MINUTES",
                                          "SECOND", "SECONDS", "MICROSECOND", "MICROSECONDS"};
  return k.count(w) != 0;
}

// Where the operand before a duration label starts in out (a number, a name, a parameter, a
// parenthesised expression or a function call), when it follows a '+' or '-'; npos otherwise.
size_t durationOperand(const Tokens& out) {
  if (out.empty()) return std::string::npos;
  size_t b = out.size() - 1;
  const Token& last = out.back();
  if (isPunct(out, b, ")")) {
    int depth = 0;
    for (size_t k = b + 1; k-- > 0;) {
      if (isPunct(out, k, ")")) ++depth;
      if (isPunct(out, k, "(") && --depth == 0) {
        b = k;
        break;
      }
      if (k == 0) return std::string::npos;
    }
    while (b > 0 && out[b - 1].kind == Tok::Word) {  // a function name, maybe qualified
      --b;
      if (b >= 2 && isPunct(out, b - 1, ".") && out[b - 2].kind == Tok::Word) b -= 2;
      break;
    }
  } else if (last.kind == Tok::Number || last.kind == Tok::Param || last.kind == Tok::Quoted ||
             last.kind == Tok::Word) {
    while (b >= 2 && isPunct(out, b - 1, ".") &&
           (out[b - 2].kind == Tok::Word || out[b - 2].kind == Tok::Quoted))
      b -= 2;
  } else {
    return std::string::npos;
  }
  if (b == 0 || !(isPunct(out, b - 1, "+") || isPunct(out, b - 1, "-"))) return std::string::npos;
  return b;
}

// 'YYYY-MM-DD-HH.MM.SS[.ffffff]': the form the layer prints timestamps in.
bool isTimestampString(const Token& tok) {
  if (tok.kind != Tok::String) return false;
  const std::string& s = tok.text;  // with its quotes
  static const char kForm[] = "'dddd-dd-dd-dd.dd.dd";
  const size_t n = sizeof kForm - 1;
  if (s.size() < n + 1) return false;
  for (size_t i = 0; i < n; ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(s[i])) != 0;
    if (kForm[i] == 'd' ? !digit : s[i] != kForm[i]) return false;
  }
  size_t i = n;
  if (s[i] == '.') {
    size_t digits = 0;
    for (++i; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) ++digits;
    if (digits < 1 || digits > 6) return false;
  }
  return i + 1 == s.size() && s[i] == '\'';
}

// 'HH.MM.SS': the form the layer prints times in.
bool isTimeString(const Token& tok) {
  if (tok.kind != Tok::String || tok.text.size() != 10) return false;
  static const char kForm[] = "'dd.dd.dd'";
  for (size_t i = 0; i < 10; ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(tok.text[i])) != 0;
    if (kForm[i] == 'd' ? !digit : tok.text[i] != kForm[i]) return false;
  }
  return true;
}

// X'4142': an even number of hexadecimal digits.
bool isHexLiteral(const Tokens& t, size_t i) {
  if (!(i + 1 < t.size() && t[i].kind == Tok::Word && t[i].upper == "X" && t[i + 1].kind == Tok::String &&
        t[i + 1].lead.empty()))
    return false;
  const std::string& s = t[i + 1].text;
  if (s.size() % 2 != 0) return false;  // the quotes and pairs of digits
  for (size_t k = 1; k + 1 < s.size(); ++k)
    if (!std::isxdigit(static_cast<unsigned char>(s[k]))) return false;
  return true;
}

}  // namespace

std::optional<TypeMap> mapType(const Tokens& t, size_t i, bool asLocatorAllowed) {
  if (i >= t.size() || t[i].kind != Tok::Word) return std::nullopt;
  const std::string& w = t[i].upper;
  std::string rql;
  std::string pg;
  std::string kind = "other";
  size_t j = i + 1;
  // A character type followed by FOR BIT DATA is binary.
  auto bitDataTail = [&] {
    if (!forBitData(t, j)) return;
    rql += " FOR BIT DATA";
    pg = "bytea";
    kind = "binary";
  };
  if (w == "CHAR" || w == "CHARACTER") {
    bool varying = isWord(t, j, "VARYING");
    if (varying) ++j;
    rql = varying ? "VARCHAR" : "CHAR";
    pg = varying ? "varchar" : "char";
    j = precision(t, j, rql, pg, 1);
    kind = "char";
    bitDataTail();
  } else if (w == "VARCHAR" || w == "GRAPHIC" || w == "VARGRAPHIC") {
    rql = w;
    pg = w == "GRAPHIC" ? "char" : "varchar";
    j = precision(t, j, rql, pg, 1);
    kind = "char";
    bitDataTail();
  } else if (w == "LONG" && (isWord(t, j, "VARCHAR") || isWord(t, j, "VARGRAPHIC"))) {
    rql = "LONG " + t[j].upper;
    ++j;
    pg = "varchar(32700)";  // the RQL limit of a long string
    kind = "char";
    bitDataTail();
  } else if (w == "BLOB" || w == "CLOB" || w == "DBCLOB") {
    rql = w;
    j = lobLength(t, j, rql);
    pg = w == "BLOB" ? "bytea" : "text";
    kind = w == "BLOB" ? "binary" : "char";
  } else if (w == "INTEGER" || w == "INT") {
    rql = "INTEGER", pg = "integer", kind = "number";
  } else if (w == "SMALLINT" || w == "BIGINT" || w == "REAL") {
    rql = w, pg = t[i].text, kind = "number";
    for (char& c : pg) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  } else if (w == "DOUBLE") {
    if (isWord(t, j, "PRECISION")) ++j;
    rql = "DOUBLE", pg = "double precision", kind = "number";
  } else if (w == "FLOAT") {
    std::string ignored;
    rql = "FLOAT";
    j = precision(t, j, rql, ignored, 1);
    pg = "double precision", kind = "number";
  } else if (w == "DECIMAL" || w == "DEC" || w == "NUMERIC") {
    rql = "DECIMAL";
    pg = "numeric";
    const size_t before = j;
    j = precision(t, j, rql, pg, 2);
    if (j == before) {  // RQL's DECIMAL without precision is DECIMAL(5,0)
      rql += "(5,0)";
      pg += "(5,0)";
    }
    kind = "number";
  } else if (w == "DATE") {
    rql = "DATE", pg = "date", kind = "date";
  } else if (w == "TIME") {
    rql = "TIME", pg = "time(0)", kind = "time";
  } else if (w == "TIMESTAMP") {
    rql = "TIMESTAMP", pg = "timestamp(6)", kind = "timestamp";
  } else {
    // a distinct type: [schema.]name, kept as written
    QualName q = qualName(t, i);
    if (q.schema) {
      pgName(*q.schema);
      rql = rqlName(*q.schema) + ".";
    }
    pgName(q.name);
    rql += rqlName(q.name);
    pg = join(t, i, q.end);
    j = q.end;
  }
  TypeMap m;
  if (asLocatorAllowed && isWord(t, j, "AS") && isWord(t, j + 1, "LOCATOR")) {
    rql += " AS LOCATOR";
    j += 2;
  }
  appendText(m.pg, pg);
  m.rql = rql;
  m.kind = kind;
  m.end = j;
  return m;
}

namespace {

// The matching ')' of each '(' of one range of tokens, found once for a whole rewrite: each
// level of nested calls then finds its end and its arguments without reading what lies
// inside them again, so that the rewrite costs time in proportion to the statement.
class ParenMatch {
 public:
  ParenMatch(const Tokens& t, size_t b, size_t e) : b_(b), match_(e > b ? e - b : 0, std::string::npos) {
    std::vector<size_t> open;
    for (size_t i = b; i < e; ++i) {
      if (isPunct(t, i, "(")) open.push_back(i);
      if (isPunct(t, i, ")") && !open.empty()) {
        match_[open.back() - b_] = i;
        open.pop_back();
      }
    }
  }
  // The ')' matching the '(' at i within the range, or throws NotUnderstood.
  size_t close(const Tokens& t, size_t i) const {
    if (!isPunct(t, i, "(") || i < b_ || i - b_ >= match_.size() || match_[i - b_] == std::string::npos)
      throw NotUnderstood{};
    return match_[i - b_];
  }
  // splitTopLevel of [b, e), which lies inside one pair of parentheses (so balanced).
  std::vector<std::pair<size_t, size_t>> split(const Tokens& t, size_t b, size_t e) const {
    std::vector<std::pair<size_t, size_t>> items;
    size_t start = b;
    for (size_t i = b; i < e; ++i) {
      if (isPunct(t, i, "(")) i = close(t, i);
      if (isPunct(t, i, ",")) {
        items.emplace_back(start, i);
        start = i + 1;
      }
    }
    items.emplace_back(start, e);
    return items;
  }

 private:
  size_t b_;
  std::vector<size_t> match_;
};

void rewriteRange(const Tokens& t, const ParenMatch& m, size_t b, size_t e, Tokens& out) {
  static const std::set<std::string> kCastFunctions = {
      "INTEGER", "INT",  "SMALLINT", "BIGINT", "DOUBLE", "FLOAT",     "REAL", "DECIMAL",
      "DEC",     "CHAR", "VARCHAR",  "DATE",   "TIME",   "TIMESTAMP", "BLOB", "CLOB"};
  size_t i = b;
  while (i < e) {
    const Token& tok = t[i];
    const bool call = isPunct(t, i + 1, "(") && i + 1 < e;
    // A string in the form the layer prints timestamps in is a timestamp where one is wanted.
    if (isTimestampString(tok) || isTimeString(tok)) {
      appendText(out, "CAST(", tok.lead);
      Token lit = tok;
      lit.lead = "";
      out.push_back(lit);
      appendText(out, isTimeString(tok) ? "AS sysktx.rql_time_string)" : "AS sysktx.rql_timestamp_string)");
      ++i;
      continue;
    }
    if (isHexLiteral(t, i) && i + 1 < e) {
      const std::string& h = t[i + 1].text;
      appendText(out, "CAST('\\x" + h.substr(1, h.size() - 2) + "' AS sysktx.rql_hex_string)", tok.lead);
      i += 2;
      continue;
    }
    // A labelled duration: the operand before the label becomes a duration of that unit.
    // (Only after an operand as written: a label after a label would wrap the duration just
    // made, and finding its start again each time costs the length of the operand.)
    const bool afterLabel = i > b && t[i - 1].kind == Tok::Word && isDurationLabel(t[i - 1].upper);
    if (tok.kind == Tok::Word && isDurationLabel(tok.upper) && !call && !afterLabel) {
      const size_t from = durationOperand(out);
      if (from != std::string::npos) {
        Tokens head;
        appendText(head, "sysktx.rql_duration(", out[from].lead);
        out[from].lead = "";
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(from), head.begin(), head.end());
        std::string unit = tok.upper;
        if (unit.back() != 'S') unit += "S";
        appendText(out, ", '" + unit + "')", "");
        ++i;
        continue;
      }
    }
    // a CONCAT b
    if (isWord(t, i, "CONCAT") && !call && i > b) {
      Token op = punct("||");
      op.lead = tok.lead;
      out.push_back(op);
      ++i;
      continue;
    }
    if (tok.kind == Tok::Word && !isPunct(t, i - (i > 0 ? 1 : 0), ".")) {
      const std::string& w = tok.upper;
      std::string next = i + 1 < e && t[i + 1].kind == Tok::Word ? t[i + 1].upper : "";
      std::string repl;
      size_t used = 1;
      if (w == "CURRENT" && (next == "TIMESTAMP" || next == "DATE" || next == "TIME" || next == "SERVER" ||
                             next == "SQLID" || next == "TIMEZONE" || next == "SCHEMA" || next == "USER")) {
        used = 2;
      } else if (w == "CURRENT_TIMESTAMP" || w == "CURRENT_DATE" || w == "CURRENT_TIME" ||
                 ((w == "CURRENT_SCHEMA" || w == "CURRENT_USER" || w == "CURRENT_TIMEZONE") &&
                  !isPunct(t, i + 1, "("))) {
        next = w.substr(8);
      } else if (w == "SESSION_USER" && !isPunct(t, i + 1, "(")) {
        next = "USER";
      } else {
        next.clear();
      }
      // Special registers. CURRENT TIMESTAMP is taken once per statement, as in RQL (the
      // server's own CURRENT_TIMESTAMP stands still for the whole transaction).
      if (next == "TIMESTAMP") repl = "CAST(statement_timestamp() AS timestamp(6))";
      if (next == "DATE") repl = "CAST(statement_timestamp() AS date)";
      if (next == "TIME") repl = "CAST(statement_timestamp() AS time(0))";
      if (next == "SERVER") repl = std::string(kSupportSchema) + ".rql_current_server()";
      // The current schema: the first of the session's path, also before it exists.
      if (next == "SQLID" || next == "SCHEMA") repl = std::string(kSupportSchema) + ".rql_current_schema()";
      if (next == "USER") repl = "upper(session_user)";
      if (next == "TIMEZONE") repl = "CAST(EXTRACT(TIMEZONE FROM statement_timestamp()) AS integer)";
      if (w == "USER" && !isPunct(t, i + 1, ".") && !isPunct(t, i + 1, "(")) repl = "upper(session_user)";
      if (!repl.empty()) {
        appendText(out, repl, tok.lead);
        i += used;
        continue;
      }
      // NODENUMBER(q.col) / SYSKTX.NODENUMBER(q.col): the node of the row q, which the server's
      // function finds from the row's table, its partitioning key and node group map
      // (platform/rql/catalog/15_partitioning.sql); it is given the whole row q. PARTITION(q.col)
      // likewise gives the partition of the row q (as the column triggers ask for the user row's
      // partition); PARTITION(col) stays the partition of the value.
      {
        size_t n = w == "SYSKTX" && isPunct(t, i + 1, ".") ? i + 2 : i;
        const bool rowFunction = isWord(t, n, "NODENUMBER") || isWord(t, n, "PARTITION");
        if (rowFunction && isPunct(t, n + 1, "(") && n + 5 < e && t[n + 2].kind == Tok::Word &&
            isPunct(t, n + 3, ".") && t[n + 4].kind == Tok::Word && isPunct(t, n + 5, ")")) {
          appendText(
              out,
              std::string(kSupportSchema) + (isWord(t, n, "NODENUMBER") ? ".nodenumber(" : ".partition("),
              tok.lead);
          Token row = t[n + 2];
          row.lead = "";
          out.push_back(row);
          Token close = punct(")");
          close.lead = "";
          out.push_back(close);
          i = n + 6;
          continue;
        }
      }
      // A table function in FROM: TABLE(f(x)) AS t is the server's f(x) AS t.
      if (w == "TABLE" && call && i > 0 &&
          (isWord(t, i - 1, "FROM") || isWord(t, i - 1, "JOIN") || isPunct(t, i - 1, ","))) {
        const size_t close = m.close(t, i + 1);
        if (close >= e || close == i + 2) throw NotUnderstood{};
        Tokens inner;
        rewriteRange(t, m, i + 2, close, inner);
        inner.front().lead = tok.lead;
        out.insert(out.end(), inner.begin(), inner.end());
        i = close + 1;
        continue;
      }
      if (w == "CAST" && call) {
        size_t close = m.close(t, i + 1);
        if (close >= e) throw NotUnderstood{};
        size_t as = std::string::npos;
        for (size_t k = i + 2; k < close; ++k) {
          if (isPunct(t, k, "(")) k = m.close(t, k);
          if (isWord(t, k, "AS")) as = k;
        }
        if (as == std::string::npos) throw NotUnderstood{};
        auto type = mapType(t, as + 1);
        if (!type || type->end != close) throw NotUnderstood{};
        out.push_back(tok);
        out.push_back(t[i + 1]);
        rewriteRange(t, m, i + 2, as, out);
        out.push_back(t[as]);
        out.insert(out.end(), type->pg.begin(), type->pg.end());
        out.push_back(t[close]);
        i = close + 1;
        continue;
      }
      const bool dialectCall = dialectFunctions().count(w) || w == "MAX" || w == "MIN" || w == "ROUND" ||
                               w == "TRUNCATE" || w == "TRUNC" || w == "STRIP";
      if (call && dialectCall && !afterName(t, i)) {
        const size_t close = m.close(t, i + 1);
        if (close >= e) throw NotUnderstood{};
        auto args = m.split(t, i + 2, close);
        const bool noArgs = close == i + 2;
        std::string fn;
        auto it = dialectFunctions().find(w);
        if (it != dialectFunctions().end()) fn = it->second;
        // MAX and MIN of two or more values are scalar functions; of one, the aggregates.
        if ((w == "MAX" || w == "MIN") && args.size() >= 2)
          fn = w == "MAX" ? "sysktx.rql_max" : "sysktx.rql_min";
        // ROUND and TRUNCATE to a number of places.
        if ((w == "ROUND" || w == "TRUNCATE" || w == "TRUNC") && args.size() == 2)
          fn = w == "ROUND" ? "sysktx.rql_round" : "sysktx.rql_truncate";
        if (w == "STRIP") fn = "sysktx.rql_strip";
        if (!fn.empty() && w == "CHAR" && args.size() == 2 && args[1].second == args[1].first + 1 &&
            t[args[1].first].kind == Tok::Word && t[args[1].first].upper != "VARCHAR") {
          // CHAR(d, ISO|USA|EUR|JIS|LOCAL): the form's name as a string
          static const std::set<std::string> kForms = {"ISO", "USA", "EUR", "JIS", "LOCAL"};
          if (!kForms.count(t[args[1].first].upper)) throw NotUnderstood{};
        }
        if (!fn.empty() &&
            !(noArgs && fn.rfind("sysktx.rql_", 0) == 0 && w != "RAND" && w != "GENERATE_UNIQUE")) {
          appendText(out, fn + "(", tok.lead);
          for (size_t a = 0; a < args.size() && !noArgs; ++a) {
            if (a) out.push_back(t[args[a].first - 1]);  // the comma as written
            const auto [ab, ae] = args[a];
            // Option words (CHAR's date form, STRIP's side) become strings.
            const bool optionWord = ae == ab + 1 && t[ab].kind == Tok::Word && a > 0 &&
                                    ((w == "CHAR" && a == 1) || (w == "STRIP" && a == 1));
            if (optionWord) {
              const std::string& o = t[ab].upper;
              if (w == "STRIP" && o != "B" && o != "L" && o != "T" && o != "BOTH" && o != "LEADING" &&
                  o != "TRAILING")
                throw NotUnderstood{};
              out.push_back(stringLit(o));
            } else {
              if (ab == ae) throw NotUnderstood{};
              rewriteRange(t, m, ab, ae, out);
            }
          }
          out.push_back(t[close]);
          i = close + 1;
          continue;
        }
      }
      if (call && !afterName(t, i) && (kCastFunctions.count(w) || w == "CONCAT" || w == "VALUE")) {
        size_t close = m.close(t, i + 1);
        if (close >= e) throw NotUnderstood{};
        auto args = m.split(t, i + 2, close);
        if (w == "VALUE") {  // RQL's VALUE is COALESCE
          appendText(out, "COALESCE", tok.lead);
          out.push_back(t[i + 1]);
          rewriteRange(t, m, i + 2, close, out);
          out.push_back(t[close]);
          i = close + 1;
          continue;
        }
        if (w == "CONCAT") {
          // RQL's CONCAT is the || operator: a NULL operand gives NULL (the server's concat()
          // would skip it).
          if (args.size() != 2) throw NotUnderstood{};
          appendText(out, "(", tok.lead);
          rewriteRange(t, m, args[0].first, args[0].second, out);
          out.push_back(punct("||"));
          rewriteRange(t, m, args[1].first, args[1].second, out);
          out.push_back(punct(")"));
          i = close + 1;
          continue;
        }
        // Cast functions: INTEGER(x) is CAST(x AS INTEGER); DECIMAL(x,p,s) and VARCHAR(x,n)
        // carry the target's precision or length.
        std::string target;
        if (w == "INTEGER" || w == "INT") target = "integer";
        if (w == "SMALLINT") target = "smallint";
        if (w == "BIGINT") target = "bigint";
        if (w == "DOUBLE" || w == "FLOAT") target = "double precision";
        if (w == "REAL") target = "real";
        if (w == "DECIMAL" || w == "DEC") target = "numeric";
        if (w == "CHAR") target = "text";
        if (w == "VARCHAR") target = "varchar";
        if (w == "DATE") target = "date";
        if (w == "TIME") target = "time(0)";
        if (w == "TIMESTAMP") target = "timestamp(6)";
        if (w == "BLOB") target = "bytea";
        if (w == "CLOB") target = "text";
        size_t extra = target == "numeric" ? 2 : target == "varchar" ? 1 : 0;
        if (args.size() < 1 || args.size() > 1 + extra) throw NotUnderstood{};
        std::string mods;
        for (size_t a = 1; a < args.size(); ++a) {
          if (args[a].second != args[a].first + 1 || t[args[a].first].kind != Tok::Number)
            throw NotUnderstood{};
          mods += (a > 1 ? "," : "") + t[args[a].first].text;
        }
        if (target == "numeric" && mods.empty()) mods = "15,0";  // RQL: DECIMAL(x) of an integer
        if (!mods.empty()) target += "(" + mods + ")";
        appendText(out, "CAST(", tok.lead);
        // The integer of a decimal or floating value drops its fraction (the server rounds).
        const bool whole = target == "integer" || target == "smallint" || target == "bigint";
        if (whole) appendText(out, std::string(kSupportSchema) + ".rql_whole(", "");
        rewriteRange(t, m, args[0].first, args[0].second, out);
        if (whole) appendText(out, ")", "");
        appendText(out, "AS " + target + ")");
        i = close + 1;
        continue;
      }
    }
    out.push_back(tok);
    ++i;
  }
}

}  // namespace

void rewriteExpr(const Tokens& t, size_t b, size_t e, Tokens& out) {
  const ParenMatch m(t, b, e);
  rewriteRange(t, m, b, e, out);
}

}  // namespace kmx::rql::dialect
