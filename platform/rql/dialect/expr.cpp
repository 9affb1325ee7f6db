// expr.cpp: RQL data types and expressions rewritten for PostgreSQL: the type map, the special
// registers, the cast functions, CAST targets, CONCAT and VALUE.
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
      "SELECT",  "WHERE",  "AND",    "OR",     "NOT", "ON",     "WHEN",     "THEN",  "ELSE", "SET",
      "BY",      "VALUES", "RETURN", "IN",     "IS",  "HAVING", "DISTINCT", "ALL",   "LIKE", "BETWEEN",
      "DEFAULT", "CHECK",  "CASE",   "EXISTS", "ANY", "SOME",   "PERFORM",  "ESCAPE"};
  return k;
}

bool afterName(const Tokens& t, size_t i) {
  if (i == 0) return false;
  const Token& p = t[i - 1];
  if (p.kind == Tok::Quoted) return true;
  if (p.kind != Tok::Word) return false;
  return expressionKeywords().count(p.upper) == 0;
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

void rewriteExpr(const Tokens& t, size_t b, size_t e, Tokens& out) {
  static const std::set<std::string> kCastFunctions = {
      "INTEGER", "INT",  "SMALLINT", "BIGINT", "DOUBLE", "FLOAT",     "REAL", "DECIMAL",
      "DEC",     "CHAR", "VARCHAR",  "DATE",   "TIME",   "TIMESTAMP", "BLOB", "CLOB"};
  size_t i = b;
  while (i < e) {
    const Token& tok = t[i];
    const bool call = isPunct(t, i + 1, "(") && i + 1 < e;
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
        const size_t close = closeParen(t, i + 1);
        if (close >= e || close == i + 2) throw NotUnderstood{};
        Tokens inner;
        rewriteExpr(t, i + 2, close, inner);
        inner.front().lead = tok.lead;
        out.insert(out.end(), inner.begin(), inner.end());
        i = close + 1;
        continue;
      }
      if (w == "CAST" && call) {
        size_t close = closeParen(t, i + 1);
        if (close >= e) throw NotUnderstood{};
        size_t as = std::string::npos;
        int depth = 0;
        for (size_t k = i + 2; k < close; ++k) {
          if (isPunct(t, k, "(")) ++depth;
          if (isPunct(t, k, ")")) --depth;
          if (depth == 0 && isWord(t, k, "AS")) as = k;
        }
        if (as == std::string::npos) throw NotUnderstood{};
        auto m = mapType(t, as + 1);
        if (!m || m->end != close) throw NotUnderstood{};
        out.push_back(tok);
        out.push_back(t[i + 1]);
        rewriteExpr(t, i + 2, as, out);
        out.push_back(t[as]);
        out.insert(out.end(), m->pg.begin(), m->pg.end());
        out.push_back(t[close]);
        i = close + 1;
        continue;
      }
      if (call && !afterName(t, i) && (kCastFunctions.count(w) || w == "CONCAT" || w == "VALUE")) {
        size_t close = closeParen(t, i + 1);
        if (close >= e) throw NotUnderstood{};
        auto args = splitTopLevel(t, i + 2, close);
        if (w == "VALUE") {  // RQL's VALUE is COALESCE
          appendText(out, "COALESCE", tok.lead);
          out.push_back(t[i + 1]);
          rewriteExpr(t, i + 2, close, out);
          out.push_back(t[close]);
          i = close + 1;
          continue;
        }
        if (w == "CONCAT") {
          // RQL's CONCAT is the || operator: a NULL operand gives NULL (the server's concat()
          // would skip it).
          if (args.size() != 2) throw NotUnderstood{};
          appendText(out, "(", tok.lead);
          rewriteExpr(t, args[0].first, args[0].second, out);
          out.push_back(punct("||"));
          rewriteExpr(t, args[1].first, args[1].second, out);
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
        rewriteExpr(t, args[0].first, args[0].second, out);
        appendText(out, "AS " + target + ")");
        i = close + 1;
        continue;
      }
    }
    out.push_back(tok);
    ++i;
  }
}

}  // namespace kmx::rql::dialect
