// dialect.cpp: the table of statement rules and the rules for queries, data changes, tables,
// indexes, views, distinct types, drops and privileges. Routines (CREATE FUNCTION, CREATE
// TRIGGER) are in routines.cpp; types and expressions in expr.cpp.
//
// Each rule gets the statement's tokens and returns the PostgreSQL statements, or throws
// NotUnderstood; the statement then passes unchanged.
#include "dialect.h"

#include <cctype>
#include <cstring>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <set>

#include "dialect_int.h"

namespace kmx::rql::dialect {

namespace {

using Result = std::vector<std::string>;

std::string literal(const std::string& s) { return stringLit(s).text; }

// The one statement s as a result, moved in: a braced list would copy it, and a statement can
// be tens of megabytes.
std::vector<std::string> single(std::string s) {
  std::vector<std::string> v;
  v.push_back(std::move(s));
  return v;
}

// A DO block that runs the statement pg_catalog.format() makes of text and args (SQL
// expressions: literals and calls that name roles). Its body is a string literal (its quotes
// doubled), so that no name in it ends the block: a name may hold "$rql$".
std::string formatBlock(const std::string& text, const std::vector<std::string>& args) {
  std::string body = "BEGIN EXECUTE pg_catalog.format(" + literal(text);
  for (const std::string& a : args) body += ", " + a;
  return "DO " + literal(body + "); END");
}

// The role of an authorization id as GRANT finds it (sysktx.rql_role), as an SQL expression.
std::string roleOf(const std::string& authorizationId) {
  return std::string(kSupportSchema) + ".rql_role(" + literal(authorizationId) + ")";
}

// --- queries and data changes -------------------------------------------------------------

// Removes or rewrites the clauses RQL allows at the end of a query: FOR FETCH ONLY (the
// server says FOR READ ONLY), WITH UR/CS/RS/RR (isolation per statement: the server runs the
// connection's isolation), OPTIMIZE FOR n ROWS (a planner hint the server has no use for).
void stripQueryTail(Tokens& t) {
  bool changed = true;
  while (changed) {
    changed = false;
    size_t n = t.size();
    if (n >= 2 && isWord(t, n - 2, "WITH") &&
        (isWord(t, n - 1, "UR") || isWord(t, n - 1, "CS") || isWord(t, n - 1, "RS") ||
         isWord(t, n - 1, "RR"))) {
      t.resize(n - 2);
      changed = true;
    } else if (n >= 4 && isWord(t, n - 4, "OPTIMIZE") && isWord(t, n - 3, "FOR") &&
               t[n - 2].kind == Tok::Number && (isWord(t, n - 1, "ROW") || isWord(t, n - 1, "ROWS"))) {
      t.resize(n - 4);
      changed = true;
    } else if (n >= 3 && isWord(t, n - 3, "FOR") && isWord(t, n - 2, "FETCH") && isWord(t, n - 1, "ONLY")) {
      t[n - 2].text = "READ";
      t[n - 2].upper = "READ";
    }
  }
}

// NODENUMBER(col) names a column of the one table of the statement's FROM: it becomes
// NODENUMBER(ref.col), with the table's correlation name or its own name, so that the server's
// function gets the row (rewriteExpr). Statements with more than one FROM or table are left.
void qualifyNodeNumber(Tokens& t) {
  bool any = false;
  for (size_t i = 0; i < t.size() && !any; ++i) any = isWord(t, i, "NODENUMBER");
  if (!any) return;
  size_t from = std::string::npos;
  for (size_t i = 0; i < t.size(); ++i) {
    if (!isWord(t, i, "FROM")) continue;
    if (from != std::string::npos) return;
    from = i;
  }
  if (from == std::string::npos || from + 1 >= t.size() || t[from + 1].kind != Tok::Word) return;
  QualName q = qualName(t, from + 1);
  Token ref = q.name;
  size_t k = q.end;
  if (isWord(t, k, "AS")) ++k;
  static const std::set<std::string> kAfterTable = {"WHERE",     "GROUP", "ORDER",   "FOR",
                                                    "FETCH",     "UNION", "HAVING",  "EXCEPT",
                                                    "INTERSECT", "WITH",  "OPTIMIZE"};
  if (k < t.size() && t[k].kind == Tok::Word && !kAfterTable.count(t[k].upper)) ref = t[k++];
  if (k < t.size() &&
      (isPunct(t, k, ",") || isWord(t, k, "JOIN") || isWord(t, k, "INNER") || isWord(t, k, "LEFT") ||
       isWord(t, k, "RIGHT") || isWord(t, k, "FULL") || isWord(t, k, "CROSS") || isPunct(t, k, "(")))
    return;
  if (ref.kind != Tok::Word) return;  // a quoted name is left to the server
  ref.lead = "";
  for (size_t i = 0; i + 3 < t.size(); ++i) {
    if (isWord(t, i, "NODENUMBER") && isPunct(t, i + 1, "(") && t[i + 2].kind == Tok::Word &&
        isPunct(t, i + 3, ")") && !(i > 0 && isPunct(t, i - 1, ".") && !isWord(t, i - 2, "SYSKTX"))) {
      Token dot = punct(".");
      dot.lead = "";
      t.insert(t.begin() + static_cast<std::ptrdiff_t>(i + 2), {ref, dot});
      t[i + 4].lead = "";
    }
  }
}

// UPDATE ... SET (c) = (x): one column in parentheses is an ordinary assignment.
void singleColumnSet(Tokens& t) {
  int depth = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (isPunct(t, i, "(")) ++depth;
    if (isPunct(t, i, ")")) --depth;
    if (depth == 0 && isWord(t, i, "SET") && isPunct(t, i + 1, "(") && isPunct(t, i + 3, ")") &&
        isPunct(t, i + 4, "=") && t[i + 2].kind == Tok::Word) {
      t[i + 2].lead = " ";
      t.erase(t.begin() + i + 3);
      t.erase(t.begin() + i + 1);
      break;
    }
  }
}

// SELECT list items that are expressions without a name of their own get their position as
// their name (AS "2"), as RQL names them; the server would name them after a function of the
// translation. Column references, * and named items keep their names.
void numberUnnamedItems(Tokens& t) {
  if (!isWord(t, 0, "SELECT")) return;
  size_t b = 1;
  if (isWord(t, b, "DISTINCT") || isWord(t, b, "ALL")) ++b;
  size_t e = b;
  int depth = 0;
  static const std::set<std::string> kEnd = {"FROM", "INTO",  "UNION", "EXCEPT", "INTERSECT",
                                             "FOR",  "FETCH", "ORDER", "WITH",   "OPTIMIZE"};
  while (e < t.size() && (depth > 0 || !(t[e].kind == Tok::Word && kEnd.count(t[e].upper)))) {
    if (isPunct(t, e, "(")) ++depth;
    if (isPunct(t, e, ")")) --depth;
    ++e;
  }
  auto items = splitTopLevel(t, b, e);
  // Where a name goes (before the token at that index), and the item's number: applied in
  // one pass at the end, as an insert for each item would move the rest of the statement.
  std::vector<std::pair<size_t, size_t>> labels;
  for (size_t k = items.size(); k-- > 0;) {
    auto [ib, ie] = items[k];
    if (ib >= ie) break;
    const size_t n = ie - ib;
    const bool name = t[ie - 1].kind == Tok::Word || t[ie - 1].kind == Tok::Quoted;
    const bool column = (n == 1 && name) || (n == 3 && name && isPunct(t, ib + 1, ".")) ||
                        isPunct(t, ie - 1, "*") ||
                        (n == 5 && name && isPunct(t, ib + 1, ".") && isPunct(t, ib + 3, "."));
    // An item that ends in a name after something other than an operator or '.' is named.
    const bool named = n > 1 && name && !isPunct(t, ie - 2, ".") &&
                       (isWord(t, ie - 2, "AS") || isPunct(t, ie - 2, ")") || t[ie - 2].kind == Tok::Word ||
                        t[ie - 2].kind == Tok::Number || t[ie - 2].kind == Tok::String);
    // Special registers are expressions: CURRENT TIMESTAMP, USER.
    static const std::set<std::string> kRegisters = {"USER",           "SESSION_USER",    "CURRENT_USER",
                                                     "CURRENT_DATE",   "CURRENT_TIME",    "CURRENT_TIMESTAMP",
                                                     "CURRENT_SCHEMA", "CURRENT_TIMEZONE"};
    const bool reg = (n == 1 && t[ib].kind == Tok::Word && kRegisters.count(t[ib].upper)) ||
                     (n == 2 && isWord(t, ib, "CURRENT"));
    if (!reg && (column || named || isWord(t, ie - 1, "END"))) continue;
    labels.emplace_back(ie, k + 1);
  }
  if (labels.empty()) return;
  Tokens named;
  named.reserve(t.size() + 2 * labels.size());
  size_t from = 0;
  for (size_t n = labels.size(); n-- > 0;) {  // the items in order
    const auto [at, number] = labels[n];
    std::move(t.begin() + static_cast<std::ptrdiff_t>(from), t.begin() + static_cast<std::ptrdiff_t>(at),
              std::back_inserter(named));
    const std::string quoted = "\"" + std::to_string(number) + "\"";
    named.push_back(word("AS"));
    named.push_back(Token{Tok::Quoted, quoted, quoted, " "});
    from = at;
  }
  std::move(t.begin() + static_cast<std::ptrdiff_t>(from), t.end(), std::back_inserter(named));
  t = std::move(named);
}

Result dml(Tokens t) {
  stripQueryTail(t);
  qualifyNodeNumber(t);
  // VALUES 1, 2 (rows without parentheses) becomes VALUES (1), (2).
  if (isWord(t, 0, "VALUES")) {
    auto rows = splitTopLevel(t, 1, t.size());
    Tokens v{t[0]};
    for (size_t r = 0; r < rows.size(); ++r) {
      auto [b, e] = rows[r];
      if (b == e) throw NotUnderstood{};
      if (r) v.push_back(punct(","));
      const bool wrapped = isPunct(t, b, "(") && closeParen(t, b) == e - 1;
      if (!wrapped) v.push_back(punct("("));
      v.insert(v.end(), t.begin() + b, t.begin() + e);
      if (!wrapped) v.push_back(punct(")"));
    }
    t = v;
  }
  if (isWord(t, 0, "UPDATE")) singleColumnSet(t);
  numberUnnamedItems(t);
  Tokens out;
  rewriteExpr(t, 0, t.size(), out);
  return single(join(out));
}

// DECLARE name CURSOR FOR query: the query is translated as a query on its own is; the name is
// the caller's own plain identifier.
Result declareCursor(const Tokens& t) {
  if (t.size() < 5 || t[1].kind != Tok::Word || !isWord(t, 2, "CURSOR") || !isWord(t, 3, "FOR"))
    throw NotUnderstood{};
  pgName(t[1]);
  if (!(isWord(t, 4, "SELECT") || isWord(t, 4, "WITH") || isWord(t, 4, "VALUES") || isPunct(t, 4, "(")))
    throw NotUnderstood{};
  Result query = dml(Tokens(t.begin() + 4, t.end()));
  return single(join(t, 0, 4) + " " + query.front());
}

// --- tables ---------------------------------------------------------------------------------

bool isColumnOptionStart(const Tokens& t, size_t i) {
  static const char* const kWords[] = {"NOT",    "PRIMARY", "UNIQUE",    "CHECK", "REFERENCES", "CONSTRAINT",
                                       "LOGGED", "COMPACT", "GENERATED", "WITH",  "DEFAULT",    "NULL"};
  for (const char* w : kWords) {
    if (isWord(t, i, w)) return true;
  }
  return false;
}

// Where a column option that goes on at v ends: at the next option's first word outside
// parentheses, or at e.
size_t optionEnd(const Tokens& t, size_t v, size_t e) {
  int depth = 0;
  while (v < e && (depth > 0 || !isColumnOptionStart(t, v))) {
    if (isPunct(t, v, "(")) ++depth;
    if (isPunct(t, v, ")")) --depth;
    ++v;
  }
  return v;
}

// The value RQL gives a NOT NULL WITH DEFAULT column of this kind when none is written.
std::string typeDefault(const std::string& kind) {
  if (kind == "number") return "0";
  if (kind == "binary") return "''::bytea";
  if (kind == "date") return "CAST(statement_timestamp() AS date)";
  if (kind == "time") return "CAST(statement_timestamp() AS time(0))";
  if (kind == "timestamp") return "CAST(statement_timestamp() AS timestamp(6))";
  return "''";
}

// One column definition [b, e): name, type, options.
void columnDefinition(const Tokens& t, size_t b, size_t e, Tokens& out) {
  if (b >= e) throw NotUnderstood{};
  if (t[b].kind != Tok::Word && t[b].kind != Tok::Quoted) throw NotUnderstood{};
  out.push_back(t[b]);
  auto type = mapType(t, b + 1);
  if (!type || type->end > e) throw NotUnderstood{};
  out.insert(out.end(), type->pg.begin(), type->pg.end());
  size_t i = type->end;
  while (i < e) {
    if (isWord(t, i, "NOT") && (isWord(t, i + 1, "LOGGED") || isWord(t, i + 1, "COMPACT"))) {
      i += 2;  // logging and compression of large objects are the server's business
    } else if (isWord(t, i, "LOGGED") || isWord(t, i, "COMPACT")) {
      i += 1;
    } else if (isWord(t, i, "WITH") && isWord(t, i + 1, "DEFAULT")) {
      i += 1;  // WITH DEFAULT is DEFAULT
    } else if (isWord(t, i, "DEFAULT")) {
      // DEFAULT NULL is a value
      const size_t v = optionEnd(t, isWord(t, i + 1, "NULL") ? i + 2 : i + 1, e);
      out.push_back(t[i]);
      if (v == i + 1) {
        auto dt = lex(typeDefault(type->kind));
        out.insert(out.end(), dt->begin(), dt->end());
        out[out.size() - dt->size()].lead = " ";
      } else {
        rewriteExpr(t, i + 1, v, out);
      }
      i = v;
    } else {
      const size_t v = optionEnd(t, i + 1, e);
      rewriteExpr(t, i, v, out);
      i = v;
    }
  }
}

// The check that unqualified distinct type names of columns are types the user made, not the
// server's own of the same name; nothing when there are none.
std::string checkUserTypes(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : ", ") + literal(n);
  return "SELECT " + std::string(kSupportSchema) + ".rql_check_user_types(ARRAY[" + list + "])";
}

// The unqualified distinct type of the column definition at b, if it has one.
void collectUserType(const Tokens& t, size_t b, std::vector<std::string>* names) {
  if (b + 1 >= t.size() || isPunct(t, b + 2, ".")) return;
  auto m = mapType(t, b + 1);
  if (m && m->kind == "other") names->push_back(pgName(t[b + 1]));
}

bool isTableConstraint(const Tokens& t, size_t i) {
  return isWord(t, i, "CONSTRAINT") || isWord(t, i, "PRIMARY") || isWord(t, i, "UNIQUE") ||
         isWord(t, i, "FOREIGN") || isWord(t, i, "CHECK");
}

void tableElement(const Tokens& t, size_t b, size_t e, Tokens& out) {
  if (b == e) throw NotUnderstood{};
  if (isTableConstraint(t, b)) {
    rewriteExpr(t, b, e, out);
  } else {
    columnDefinition(t, b, e, out);
  }
}

// CREATE TABLE t2 LIKE t1: the columns of t1 (names, types, NOT NULL), as the server's LIKE copies
// them.
Result createTableLike(const Tokens& t, const QualName& q) {
  QualName src = qualName(t, q.end + 1);
  if (src.end != t.size()) throw NotUnderstood{};
  if (src.schema) pgName(*src.schema);
  pgName(src.name);
  Result r;
  r.push_back(q.schema ? ensureSchema(pgName(*q.schema)) : ensureCurrentSchema());
  r.push_back("CREATE TABLE " + join(t, 2, q.end) + " (LIKE " + join(t, q.end + 1, src.end) + ")");
  return r;
}

// An extender's staging table, TAVOSYS.<extender>BASEIMPORT or <extender>ATTRIMPORT: its rows
// live between a statement and its commit only, so it is made unlogged from the start. (Made
// logged and converted afterwards, its storage would be rewritten inside the creating unit of
// work, which a crash of the server must then untangle.)
bool isStagingTable(const QualName& q) {
  if (!q.schema || rqlName(*q.schema) != "TAVOSYS") return false;
  const std::string n = rqlName(q.name);
  for (const char* suffix : {"BASEIMPORT", "ATTRIMPORT"}) {
    const size_t len = std::strlen(suffix);
    if (n.size() > len && n.compare(n.size() - len, len, suffix) == 0) return true;
  }
  return false;
}

Result createTable(const Tokens& t) {
  QualName q = qualName(t, 2);
  if (isWord(t, q.end, "LIKE")) return createTableLike(t, q);
  Result r;
  r.push_back(q.schema ? ensureSchema(pgName(*q.schema)) : ensureCurrentSchema());
  pgName(q.name);
  if (!isPunct(t, q.end, "(")) throw NotUnderstood{};
  const size_t close = closeParen(t, q.end);
  Tokens out(t.begin(), t.begin() + q.end + 1);
  if (isStagingTable(q)) out.insert(out.begin() + 1, word("UNLOGGED"));
  auto items = splitTopLevel(t, q.end + 1, close);
  std::vector<std::string> userTypes;
  for (size_t k = 0; k < items.size(); ++k) {
    if (k) out.push_back(t[items[k].first - 1]);  // the comma
    tableElement(t, items[k].first, items[k].second, out);
    if (!isTableConstraint(t, items[k].first)) collectUserType(t, items[k].first, &userTypes);
  }
  if (!userTypes.empty()) r.push_back(checkUserTypes(userTypes));
  out.push_back(t[close]);
  size_t i = close + 1;
  while (i < t.size()) {
    if (isWord(t, i, "IN") && i + 1 < t.size()) {
      // The data table space; RQL's default USERSPACE1 is the server's default table space.
      // Another is announced before the CREATE: a table space of the catalog (CREATE TABLESPACE)
      // is recorded for the table, whose rows stay in the default one; a server table space is
      // the default for the statement (../catalog/15_partitioning.sql).
      if (t[i + 1].upper != "USERSPACE1") {
        r.push_back("SELECT " + std::string(kSupportSchema) + ".rql_expect_tablespace(" +
                    (q.schema ? literal(pgName(*q.schema)) : std::string("NULL")) + ", " +
                    literal(pgName(q.name)) + ", " + literal(rqlName(t[i + 1])) + ")");
      }
      i += 2;
    } else if ((isWord(t, i, "INDEX") || isWord(t, i, "LONG")) && isWord(t, i + 1, "IN") &&
               i + 2 < t.size()) {
      pgName(t[i + 2]);
      i += 3;  // indexes and large objects live with the table
    } else if (isWord(t, i, "PARTITIONING") && isWord(t, i + 1, "KEY")) {
      // All partitions of an instance share one server, so rows stay where they are; the key is
      // recorded in the catalog (platform/rql/catalog/15_partitioning.sql), where NODENUMBER
      // reads it. It is announced before the CREATE and taken up when the table is made.
      if (!isPunct(t, i + 2, "(")) throw NotUnderstood{};
      const size_t kclose = closeParen(t, i + 2);
      std::string cols;
      for (const auto& [b, e] : splitTopLevel(t, i + 3, kclose)) {
        if (e != b + 1) throw NotUnderstood{};
        cols += (cols.empty() ? "" : ", ") + literal(pgName(t[b]));
      }
      if (cols.empty()) throw NotUnderstood{};
      r.push_back("SELECT " + std::string(kSupportSchema) + ".rql_expect_partitioning_key(" +
                  (q.schema ? literal(pgName(*q.schema)) : std::string("NULL")) + ", " +
                  literal(pgName(q.name)) + ", ARRAY[" + cols + "])");
      i = kclose + 1;
      if (isWord(t, i, "USING") && isWord(t, i + 1, "HASHING")) i += 2;
    } else if (isWord(t, i, "DATA") && isWord(t, i + 1, "CAPTURE") &&
               (isWord(t, i + 2, "NONE") || isWord(t, i + 2, "CHANGES"))) {
      i += 3;
    } else if (isWord(t, i, "NOT") && isWord(t, i + 1, "LOGGED") && isWord(t, i + 2, "INITIALLY")) {
      i += 3;
    } else {
      throw NotUnderstood{};
    }
  }
  r.push_back(join(out));
  return r;
}

// ALTER TABLE t ADD a INTEGER ADD b CHAR(8): RQL allows several ADDs without commas.
Result alterTable(const Tokens& t) {
  QualName q = qualName(t, 2);
  size_t i = q.end;
  if (!isWord(t, i, "ADD")) throw NotUnderstood{};
  std::vector<size_t> adds;
  int depth = 0;
  for (size_t k = i; k < t.size(); ++k) {
    if (isPunct(t, k, "(")) ++depth;
    if (isPunct(t, k, ")")) --depth;
    if (depth == 0 && isWord(t, k, "ADD")) adds.push_back(k);
  }
  Tokens out(t.begin(), t.begin() + q.end);
  for (size_t a = 0; a < adds.size(); ++a) {
    size_t b = adds[a] + 1;
    const size_t e = a + 1 < adds.size() ? adds[a + 1] : t.size();
    if (a) out.push_back(punct(","));
    out.push_back(t[adds[a]]);
    if (isTableConstraint(t, b)) {
      rewriteExpr(t, b, e, out);
      continue;
    }
    out.push_back(word("COLUMN"));
    if (isWord(t, b, "COLUMN")) ++b;
    columnDefinition(t, b, e, out);
  }
  return {join(out)};
}

// CREATE [UNIQUE] INDEX s.n ON t (...): the server keeps an index in its table's schema, so the
// index name loses its schema.
Result createIndex(const Tokens& t) {
  size_t i = isWord(t, 1, "UNIQUE") ? 3 : 2;
  QualName q = qualName(t, i);
  pgName(q.name);
  if (!isWord(t, q.end, "ON")) throw NotUnderstood{};
  QualName tab = qualName(t, q.end + 1);
  if (!isPunct(t, tab.end, "(")) throw NotUnderstood{};
  const size_t close = closeParen(t, tab.end);
  Tokens out(t.begin(), t.begin() + i);
  Token name = q.name;
  name.lead = " ";
  out.push_back(name);
  out.insert(out.end(), t.begin() + q.end, t.begin() + close + 1);
  size_t k = close + 1;
  while (k < t.size()) {
    if (isWord(t, k, "CLUSTER")) {
      k += 1;
    } else if (isWord(t, k, "PCTFREE") && k + 1 < t.size() && t[k + 1].kind == Tok::Number) {
      k += 2;
    } else if ((isWord(t, k, "ALLOW") || isWord(t, k, "DISALLOW")) && isWord(t, k + 1, "REVERSE") &&
               isWord(t, k + 2, "SCANS")) {
      k += 3;
    } else {
      throw NotUnderstood{};
    }
  }
  return {join(out)};
}

Result createView(const Tokens& t) {
  QualName q = qualName(t, 2);
  Result r;
  r.push_back(q.schema ? ensureSchema(pgName(*q.schema)) : ensureCurrentSchema());
  Tokens body(t.begin(), t.end());
  stripQueryTail(body);
  Tokens out;
  rewriteExpr(body, 0, body.size(), out);
  r.push_back(join(out));
  return r;
}

// CREATE DISTINCT TYPE s.n AS VARCHAR(len) [WITH COMPARISONS]: a base type of its own (so that
// functions overloaded on several distinct types resolve), stored as varchar is, with casts to
// and from varchar and text and, with comparisons, its own operators. The support function
// builds it from the checked names.
// Any other source type: a domain over the server's type, with the cast function s.n(x) from the
// source type (CAST(v AS source) and the source type's cast function give the value back).
Result createDistinctDomain(const Tokens& t, const QualName& q) {
  auto m = mapType(t, q.end + 1);
  if (!m || m->kind == "other") throw NotUnderstood{};
  size_t i = m->end;
  if (isWord(t, i, "WITH") && isWord(t, i + 1, "COMPARISONS")) i += 2;  // the base type's own
  if (i != t.size()) throw NotUnderstood{};
  const std::string name = (q.schema ? pgName(*q.schema) + "." : std::string()) + pgName(q.name);
  const std::string pg = join(m->pg);
  Result r;
  r.push_back(q.schema ? ensureSchema(pgName(*q.schema)) : ensureCurrentSchema());
  r.push_back("CREATE DOMAIN " + name + " AS " + pg);
  r.push_back("CREATE FUNCTION " + name + "(" + pg + ") RETURNS " + name +
              " LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS 'SELECT CAST($1 AS " + name + ")'");
  r.push_back("SELECT " + std::string(kSupportSchema) + ".rql_record_distinct_type(CAST(" + literal(name) +
              " AS regtype), " + literal(m->rql) + ")");
  return r;
}

Result createDistinctType(const Tokens& t) {
  QualName q = qualName(t, 3);
  if (isWord(t, q.end, "AS") && !isWord(t, q.end + 1, "VARCHAR")) return createDistinctDomain(t, q);
  if (!isWord(t, q.end, "AS") || !isWord(t, q.end + 1, "VARCHAR") || !isPunct(t, q.end + 2, "(") ||
      q.end + 3 >= t.size() || t[q.end + 3].kind != Tok::Number || !isPunct(t, q.end + 4, ")"))
    throw NotUnderstood{};
  size_t i = q.end + 5;
  bool comparisons = false;
  if (isWord(t, i, "WITH") && isWord(t, i + 1, "COMPARISONS")) {
    comparisons = true;
    i += 2;
  }
  if (i != t.size()) throw NotUnderstood{};
  const std::string len = t[q.end + 3].text;
  if (len.find('.') != std::string::npos || len.size() > 5) throw NotUnderstood{};
  std::string schema = q.schema ? pgName(*q.schema) : std::string();
  Result r;
  r.push_back(q.schema ? ensureSchema(schema) : ensureCurrentSchema());
  r.push_back("SELECT " + std::string(kSupportSchema) + ".rql_create_distinct_type(" +
              (q.schema ? literal(schema) : std::string("current_schema()")) + ", " +
              literal(pgName(q.name)) + ", " + len + ", " + (comparisons ? "true" : "false") + ")");
  return r;
}

// DROP DISTINCT TYPE [s.]n, DROP TYPE [s.]n: refused while something uses the type.
Result dropDistinctType(const Tokens& t, size_t at) {
  QualName q = qualName(t, at);
  size_t end = q.end;
  if (isWord(t, end, "RESTRICT")) ++end;
  if (end != t.size()) throw NotUnderstood{};
  return {
      "SELECT " + std::string(kSupportSchema) + ".rql_drop_distinct_type(" +
      (q.schema ? literal(pgName(*q.schema)) : std::string(kSupportSchema) + ".rql_current_schema_name()") +
      ", " + literal(pgName(q.name)) + ")"};
}

// CREATE ALIAS a FOR t (and CREATE SYNONYM): a view of all of t's columns, through which
// queries and data changes reach t. DROP ALIAS a drops it.
Result createAlias(const Tokens& t) {
  QualName a = qualName(t, 2);
  if (!isWord(t, a.end, "FOR")) throw NotUnderstood{};
  QualName src = qualName(t, a.end + 1);
  if (src.end != t.size()) throw NotUnderstood{};
  if (a.schema) pgName(*a.schema);
  pgName(a.name);
  if (src.schema) pgName(*src.schema);
  pgName(src.name);
  Result r;
  r.push_back(a.schema ? ensureSchema(pgName(*a.schema)) : ensureCurrentSchema());
  r.push_back("CREATE VIEW " + join(t, 2, a.end) + " AS SELECT * FROM " + join(t, a.end + 1, src.end));
  return r;
}

Result dropAlias(const Tokens& t) {
  QualName a = qualName(t, 2);
  if (a.end != t.size()) throw NotUnderstood{};
  if (a.schema) pgName(*a.schema);
  pgName(a.name);
  return {"DROP VIEW " + join(t, 2, a.end)};
}

// RENAME [TABLE] s.a TO b: the new name has no schema (the table stays in its own).
Result renameTable(const Tokens& t) {
  const size_t at = isWord(t, 1, "TABLE") ? 2 : 1;
  QualName from = qualName(t, at);
  if (!isWord(t, from.end, "TO") || from.end + 2 != t.size()) throw NotUnderstood{};
  if (from.schema) pgName(*from.schema);
  pgName(from.name);
  return {"ALTER TABLE " + join(t, at, from.end) + " RENAME TO " + pgName(t[from.end + 1])};
}

// LOCK TABLE t IN <mode> MODE: held to the end of the unit of work (with autocommit, the
// statement's own). RQL's two modes: SHARE lets readers in and keeps writers out, as the
// server's SHARE does; EXCLUSIVE keeps readers out too, as the server's ACCESS EXCLUSIVE does.
// The server's own mode names pass as they are, for our code that needs a mode RQL does not
// have (SHARE ROW EXCLUSIVE: one holder at a time, writers out, readers in); the server's
// EXCLUSIVE is not one of them, its word being RQL's.
Result lockTable(const Tokens& t) {
  QualName q = qualName(t, 2);
  if (!isWord(t, q.end, "IN") || t.size() < q.end + 3 || !isWord(t, t.size() - 1, "MODE"))
    throw NotUnderstood{};
  if (q.schema) pgName(*q.schema);
  pgName(q.name);
  std::string words;
  for (size_t i = q.end + 1; i + 1 < t.size(); ++i) {
    if (t[i].kind != Tok::Word) throw NotUnderstood{};
    words += (words.empty() ? "" : " ") + t[i].upper;
  }
  static const std::pair<const char*, const char*> kModes[] = {
      {"SHARE", "SHARE"},
      {"EXCLUSIVE", "ACCESS EXCLUSIVE"},
      {"ACCESS SHARE", "ACCESS SHARE"},
      {"ROW SHARE", "ROW SHARE"},
      {"ROW EXCLUSIVE", "ROW EXCLUSIVE"},
      {"SHARE UPDATE EXCLUSIVE", "SHARE UPDATE EXCLUSIVE"},
      {"SHARE ROW EXCLUSIVE", "SHARE ROW EXCLUSIVE"},
      {"ACCESS EXCLUSIVE", "ACCESS EXCLUSIVE"},
  };
  std::string mode;
  for (const auto& [written, server] : kModes)
    if (words == written) mode = server;
  if (mode.empty())
    throw Refused{"42601",
                  "LOCK TABLE takes IN SHARE MODE, IN EXCLUSIVE MODE or a mode of the database server "
                  "other than its EXCLUSIVE: " +
                      join(t)};
  // Through a support function: the server refuses a LOCK statement outside a transaction
  // block, which a statement with autocommit does not open.
  const std::string name = (q.schema ? pgName(*q.schema) + "." : std::string()) + pgName(q.name);
  return {"SELECT " + std::string(kSupportSchema) + ".rql_lock_table(CAST(" + literal(name) +
          " AS regclass), " + literal(mode) + ")"};
}

// CREATE NODEGROUP ng ON NODES (0 TO 2, 5) | ON NODE (n) | ON ALL NODES: the node group and its
// partition map in the partitioning catalog (../catalog/15_partitioning.sql).
Result createNodegroup(const Tokens& t) {
  if (t.size() < 4) throw NotUnderstood{};
  const std::string ng = rqlName(t[2]);
  if (!isWord(t, 3, "ON")) throw NotUnderstood{};
  const std::string call =
      "SELECT " + std::string(kSupportSchema) + ".rql_create_nodegroup_statement(" + literal(ng) + ", ";
  if (isWord(t, 4, "ALL") && (isWord(t, 5, "NODES") || isWord(t, 5, "DBPARTITIONNUMS")) && t.size() == 6)
    return {call + std::string(kSupportSchema) + ".rql_instance_nodes())"};
  if (!(isWord(t, 4, "NODES") || isWord(t, 4, "NODE") || isWord(t, 4, "DBPARTITIONNUM") ||
        isWord(t, 4, "DBPARTITIONNUMS")) ||
      !isPunct(t, 5, "(") || closeParen(t, 5) != t.size() - 1)
    throw NotUnderstood{};
  const Refused bad{"42601", "CREATE NODEGROUP takes node numbers 0 to 999 and ranges n TO m: " + join(t)};
  auto nodeNumber = [&](size_t i) {
    if (i >= t.size() || t[i].kind != Tok::Number || t[i].text.size() > 3 ||
        t[i].text.find_first_not_of("0123456789") != std::string::npos)
      throw bad;
    return std::stoi(t[i].text);
  };
  std::string nodes;
  for (auto [b, e] : splitTopLevel(t, 6, t.size() - 1)) {
    int from = nodeNumber(b);
    int to = from;
    if (e == b + 3 && isWord(t, b + 1, "TO")) {
      to = nodeNumber(b + 2);
    } else if (e != b + 1) {
      throw bad;
    }
    if (to < from) throw bad;
    for (int n = from; n <= to; ++n) nodes += (nodes.empty() ? "" : ", ") + std::to_string(n);
  }
  return {call + "CAST(ARRAY[" + nodes + "] AS smallint[]))"};
}

// CREATE [REGULAR|LARGE|LONG|SYSTEM TEMPORARY|USER TEMPORARY] TABLESPACE ts [PAGESIZE n [K]]
// [IN [NODEGROUP|DATABASE PARTITION GROUP] ng] [MANAGED BY ...]: a table space of the catalog in
// node group ng (RQLDEFAULTGROUP when none is named). The server's own table spaces need a
// directory of its account, which SQL cannot make; the storage clauses from MANAGED BY on have
// nothing to describe and are not read. `kind` is the catalog's DATATYPE and `at` the index of
// the name.
Result createTablespace(const Tokens& t, const char* kind, size_t at) {
  if (at >= t.size()) throw NotUnderstood{};
  const std::string ts = rqlName(t[at]);
  if (ts.size() > 18) throw NotUnderstood{};
  std::string ng = "RQLDEFAULTGROUP";
  size_t i = at + 1;
  auto pageSize = [&] {
    if (isWord(t, i, "PAGESIZE") && i + 1 < t.size() && t[i + 1].kind == Tok::Number) {
      i += 2;
      if (isWord(t, i, "K")) ++i;
    }
  };
  pageSize();
  if (isWord(t, i, "IN")) {
    ++i;
    if (isWord(t, i, "NODEGROUP")) {
      ++i;
    } else if (isWord(t, i, "DATABASE") && isWord(t, i + 1, "PARTITION") && isWord(t, i + 2, "GROUP")) {
      i += 3;
    }
    if (i >= t.size()) throw NotUnderstood{};
    ng = rqlName(t[i++]);
    if (ng.size() > 18) throw NotUnderstood{};
  }
  pageSize();
  if (i < t.size() && !(isWord(t, i, "MANAGED") && isWord(t, i + 1, "BY"))) throw NotUnderstood{};
  return {"SELECT " + std::string(kSupportSchema) + ".rql_create_tablespace(" + literal(ts) + ", " +
          literal(ng) + ", '" + kind + "')"};
}

// DROP TABLESPACE ts[, ts2 ...]: table spaces of the catalog.
Result dropTablespace(const Tokens& t) {
  Result r;
  for (auto [b, e] : splitTopLevel(t, 2, t.size())) {
    if (e != b + 1) throw NotUnderstood{};
    r.push_back("SELECT " + std::string(kSupportSchema) + ".rql_drop_tablespace(" + literal(rqlName(t[b])) +
                ")");
  }
  if (r.empty()) throw NotUnderstood{};
  return r;
}

// DROP TRIGGER [s.]n: trigger names are unique in their schema; the support function finds the
// table.
Result dropTrigger(const Tokens& t) {
  QualName q = qualName(t, 2);
  if (q.end != t.size()) throw NotUnderstood{};
  return {"SELECT " + std::string(kSupportSchema) + ".rql_drop_trigger(" +
          (q.schema ? literal(pgName(*q.schema)) : std::string("current_schema()")) + ", " +
          literal(pgName(q.name)) + ")"};
}

// DROP SPECIFIC FUNCTION [s.]n: the specific name is kept with the function's definition.
Result dropSpecificFunction(const Tokens& t) {
  QualName q = qualName(t, 3);
  size_t end = q.end;
  if (isWord(t, end, "RESTRICT")) ++end;
  if (end != t.size()) throw NotUnderstood{};
  return {"SELECT " + std::string(kSupportSchema) + ".rql_drop_specific_function(" +
          (q.schema ? literal(pgName(*q.schema)) : std::string("current_schema()")) + ", " +
          literal(rqlName(q.name)) + ")"};
}

// GRANT privileges ON [TABLE] name TO grantees / REVOKE ... FROM grantees: CONTROL is ALL,
// grantees lose their USER and GROUP keywords. Other objects (packages, the database, indexes)
// are not table privileges and pass unchanged.
// GRANT CONNECT|IMPLICIT_SCHEMA|BINDADD|CREATETAB|DBADM ON DATABASE TO grantees, and REVOKE:
// CONNECT is the server's CONNECT on the database, IMPLICIT_SCHEMA its CREATE (schemas);
// BINDADD and CREATETAB every user holds (packages are bound with the database; tables go to
// the user's own schema), so they change nothing. DBADM (the database's ownership) cannot be
// shared: refused.
Result grantDatabase(const Tokens& t, size_t on) {
  const bool grant = isWord(t, 0, "GRANT");
  std::vector<std::string> privileges;
  for (auto [b, e] : splitTopLevel(t, 1, on)) {
    if (e != b + 1 || t[b].kind != Tok::Word) throw NotUnderstood{};
    const std::string& w = t[b].upper;
    if (w == "CONNECT") {
      privileges.push_back("CONNECT");
    } else if (w == "IMPLICIT_SCHEMA") {
      privileges.push_back("CREATE");
    } else if (w == "DBADM" || w == "SYSADM" || w == "SECADM") {
      throw Refused{
          "0A000",
          w + " ON DATABASE cannot be granted or revoked: it is the database's ownership: " + join(t)};
    } else if (w != "BINDADD" && w != "CREATETAB" && w != "CREATE_NOT_FENCED" && w != "LOAD") {
      throw NotUnderstood{};
    }
  }
  size_t i = on + 2;
  if (!isWord(t, i, grant ? "TO" : "FROM")) throw NotUnderstood{};
  ++i;
  std::string grantees;
  std::vector<std::string> roles;
  for (auto [b, e] : splitTopLevel(t, i, t.size())) {
    if (isWord(t, b, "USER") || isWord(t, b, "GROUP")) ++b;
    if (e != b + 1) throw NotUnderstood{};
    grantees += grantees.empty() ? "" : ", ";
    if (t[b].upper == "PUBLIC") {
      grantees += "PUBLIC";
    } else {
      grantees += "%2$I";  // replaced below, one argument per role
      roles.push_back(authorizationName(t[b]));
    }
  }
  if (privileges.empty()) return {"DO $rql$BEGIN END$rql$"};
  std::string privs;
  for (const std::string& p : privileges) privs += (privs.empty() ? "" : ", ") + p;
  // format('GRANT CONNECT ON DATABASE %1$I TO %2$I, %3$I', current_database(), role, role)
  std::string text =
      (grant ? "GRANT " : "REVOKE ") + privs + " ON DATABASE %1$I " + (grant ? "TO " : "FROM ");
  size_t n = 2;
  for (size_t k = 0; k < grantees.size(); ++k) {
    if (grantees.compare(k, 4, "%2$I") == 0) {
      text += "%" + std::to_string(n++) + "$I";
      k += 3;
    } else {
      text += grantees[k];
    }
  }
  std::vector<std::string> args = {"pg_catalog.current_database()"};
  for (const std::string& r : roles) args.push_back(roleOf(r));
  return {formatBlock(text, args)};
}

Result grantRevoke(const Tokens& t) {
  const bool grant = isWord(t, 0, "GRANT");
  size_t on = 1;
  int depth = 0;
  while (on < t.size() && (depth > 0 || !isWord(t, on, "ON"))) {
    if (isPunct(t, on, "(")) ++depth;
    if (isPunct(t, on, ")")) --depth;
    ++on;
  }
  if (on >= t.size() || on == 1) throw NotUnderstood{};
  if (isWord(t, on + 1, "DATABASE")) return grantDatabase(t, on);
  Tokens out{t[0]};
  auto privs = splitTopLevel(t, 1, on);
  for (size_t p = 0; p < privs.size(); ++p) {
    auto [b, e] = privs[p];
    if (b == e) throw NotUnderstood{};
    if (p) out.push_back(punct(","));
    const std::string& w = t[b].upper;
    if (w == "CONTROL" && e == b + 1) {
      out.push_back(word("ALL"));
    } else if (w == "ALL" || w == "SELECT" || w == "INSERT" || w == "DELETE" || w == "REFERENCES" ||
               w == "UPDATE") {
      out.insert(out.end(), t.begin() + b, t.begin() + e);
    } else {
      throw NotUnderstood{};
    }
  }
  size_t i = on + 1;
  out.push_back(t[on]);
  if (isWord(t, i, "TABLE")) ++i;
  // [schema.]table, each part unquoted or quoted: the statement keeps them as written.
  const size_t tableAt = i;
  if (isPunct(t, i + 1, ".")) i += 2;
  if (i >= t.size()) throw NotUnderstood{};
  for (size_t part = tableAt; part <= i; part += 2) serverName(t[part]);
  ++i;
  out.push_back(word("TABLE"));
  out.insert(out.end(), t.begin() + tableAt, t.begin() + i);
  if (!isWord(t, i, grant ? "TO" : "FROM")) throw NotUnderstood{};
  out.push_back(t[i++]);
  auto grantees = splitTopLevel(t, i, t.size());
  size_t tailFrom = t.size();
  std::vector<std::string> roles;  // the grantees other than PUBLIC, as RQL names them
  for (size_t g = 0; g < grantees.size(); ++g) {
    auto [b, e] = grantees[g];
    if (isWord(t, b, "USER") || isWord(t, b, "GROUP")) ++b;
    if (b >= e) throw NotUnderstood{};
    if (g) out.push_back(punct(","));
    if (t[b].upper == "PUBLIC") {
      out.push_back(t[b]);
    } else {
      roles.push_back(authorizationName(t[b]));
      out.push_back(word("%I"));
    }
    if (e > b + 1) {
      if (g + 1 != grantees.size()) throw NotUnderstood{};
      tailFrom = b + 1;
    }
  }
  if (tailFrom < t.size()) {
    if (grant && isWord(t, tailFrom, "WITH") && isWord(t, tailFrom + 1, "GRANT") &&
        isWord(t, tailFrom + 2, "OPTION") && tailFrom + 3 == t.size()) {
      out.insert(out.end(), t.begin() + tailFrom, t.end());
    } else if (!grant && isWord(t, tailFrom, "BY") && isWord(t, tailFrom + 1, "ALL") &&
               tailFrom + 2 == t.size()) {
      // REVOKE ... BY ALL: the server revokes what the current user granted
    } else {
      throw NotUnderstood{};
    }
  }
  if (roles.empty()) return {join(out)};
  // A user is the login role of its authorization id ("JOE", as rql user add makes it), or a
  // role made by plain SQL under the lower-case name: the support function finds which, and
  // the grant is run with the name quoted by format(). Only the placeholders written above stay
  // format() directives: a '%' of the statement's own (in a quoted name) is doubled.
  for (Token& tok : out) {
    if (tok.kind == Tok::Word && tok.text == "%I") continue;  // no lexed token is this word
    for (size_t k = tok.text.find('%'); k != std::string::npos; k = tok.text.find('%', k + 2))
      tok.text.insert(k, "%");
  }
  std::vector<std::string> args;
  for (const std::string& r : roles) args.push_back(roleOf(r));
  return {formatBlock(join(out), args)};
}

// CREATE SCHEMA [IF NOT EXISTS] [name] AUTHORIZATION user: the user is a role as GRANT finds it
// (rql_role: the login role of the authorization id, or a role made under the lower-case name);
// the schema is named as written, an unquoted name in lower case as unquoted names are written
// for the server and a quoted one exactly; a schema without a name of its own takes the user's,
// written the same way (the user's own schema). Either name may be quoted: both reach the server
// as values of format(), so that neither changes how the other is read. Other forms (without
// AUTHORIZATION, with objects made in the schema) pass unchanged. The schema is made usable by
// everyone by the event trigger of the setup (rql_schema_usage), whichever form made it.
Result createSchema(const Tokens& t) {
  size_t i = 2;
  const bool ifNotExists = isWord(t, i, "IF") && isWord(t, i + 1, "NOT") && isWord(t, i + 2, "EXISTS");
  if (ifNotExists) i += 3;
  std::optional<Token> name;
  if (i >= t.size()) throw NotUnderstood{};
  if (!isWord(t, i, "AUTHORIZATION")) name = t[i++];
  if (!isWord(t, i, "AUTHORIZATION") || i + 2 != t.size()) throw NotUnderstood{};
  const Token& user = t[i + 1];
  const std::string schema = serverName(name ? *name : user);
  return {formatBlock(
      std::string("CREATE SCHEMA ") + (ifNotExists ? "IF NOT EXISTS " : "") + "%I AUTHORIZATION %I",
      {literal(schema), roleOf(authorizationName(user))})};
}

// SET [CURRENT] SCHEMA [=] x, SET CURRENT_SCHEMA [=] x, SET CURRENT SQLID [=] x: x is a name,
// a string ('TAVOSYS', the authorization id as RQL writes it) or USER. The schema is the
// lower-case form of the name, as unquoted names are written for the server.
Result setSchema(const Tokens& t) {
  size_t i = 1;
  if (isWord(t, i, "CURRENT") && (isWord(t, i + 1, "SCHEMA") || isWord(t, i + 1, "SQLID"))) {
    i += 2;
  } else if (isWord(t, i, "SCHEMA") || isWord(t, i, "CURRENT_SCHEMA")) {
    i += 1;
  } else {
    throw NotUnderstood{};
  }
  if (isPunct(t, i, "=")) ++i;
  const Refused bad{"42601", "SET SCHEMA needs a schema name, a string holding one or USER: " + join(t)};
  if (i >= t.size() ||
      (i + 1 != t.size() && !(isWord(t, i, "CURRENT") && isWord(t, i + 1, "USER") && i + 2 == t.size())))
    throw bad;
  std::string value;
  if (isWord(t, i, "USER") || isWord(t, i, "SESSION_USER") || isWord(t, i, "CURRENT")) {
    return {"CALL " + std::string(kSupportSchema) + ".rql_set_schema(lower(session_user))"};
  }
  try {
    if (t[i].kind == Tok::String) {
      const std::string& q = t[i].text;
      auto name = lex(q.substr(1, q.size() - 2));
      if (!name || name->size() != 1) throw bad;
      value = pgName((*name)[0]);
    } else {
      value = pgName(t[i]);
    }
  } catch (const NotUnderstood&) {
    throw bad;
  }
  return {"CALL " + std::string(kSupportSchema) + ".rql_set_schema(" + literal(value) + ")"};
}

struct Rule {
  std::vector<const char*> lead;  // leading words, upper case ("(" for a parenthesised query)
  std::function<Result(const Tokens&, std::string_view)> apply;
};

const std::vector<Rule>& rules() {
  static const std::vector<Rule> r = {
      {{"SELECT"}, [](const Tokens& t, std::string_view) { return dml(t); }},
      {{"WITH"}, [](const Tokens& t, std::string_view) { return dml(t); }},
      {{"("}, [](const Tokens& t, std::string_view) { return dml(t); }},
      {{"VALUES"}, [](const Tokens& t, std::string_view) { return dml(t); }},
      {{"INSERT"}, [](const Tokens& t, std::string_view) { return dml(t); }},
      {{"UPDATE"}, [](const Tokens& t, std::string_view) { return dml(t); }},
      {{"DELETE"}, [](const Tokens& t, std::string_view) { return dml(t); }},
      {{"DECLARE"}, [](const Tokens& t, std::string_view) { return declareCursor(t); }},
      {{"CREATE", "TABLE"}, [](const Tokens& t, std::string_view) { return createTable(t); }},
      {{"ALTER", "TABLE"}, [](const Tokens& t, std::string_view) { return alterTable(t); }},
      {{"CREATE", "INDEX"}, [](const Tokens& t, std::string_view) { return createIndex(t); }},
      {{"CREATE", "SCHEMA"}, [](const Tokens& t, std::string_view) { return createSchema(t); }},
      {{"CREATE", "UNIQUE", "INDEX"}, [](const Tokens& t, std::string_view) { return createIndex(t); }},
      {{"CREATE", "VIEW"}, [](const Tokens& t, std::string_view) { return createView(t); }},
      {{"CREATE", "DISTINCT", "TYPE"},
       [](const Tokens& t, std::string_view) { return createDistinctType(t); }},
      {{"CREATE", "FUNCTION"},
       [](const Tokens& t, std::string_view) { return translateExternalFunction(t); }},
      {{"CREATE", "TRIGGER"}, [](const Tokens& t, std::string_view s) { return translateTrigger(t, s); }},
      {{"DROP", "TRIGGER"}, [](const Tokens& t, std::string_view) { return dropTrigger(t); }},
      {{"DROP", "SPECIFIC", "FUNCTION"},
       [](const Tokens& t, std::string_view) { return dropSpecificFunction(t); }},
      {{"GRANT"}, [](const Tokens& t, std::string_view) { return grantRevoke(t); }},
      {{"SET"}, [](const Tokens& t, std::string_view) { return setSchema(t); }},
      {{"DROP", "DISTINCT", "TYPE"},
       [](const Tokens& t, std::string_view) { return dropDistinctType(t, 3); }},
      {{"DROP", "TYPE"}, [](const Tokens& t, std::string_view) { return dropDistinctType(t, 2); }},
      {{"CREATE", "ALIAS"}, [](const Tokens& t, std::string_view) { return createAlias(t); }},
      {{"CREATE", "SYNONYM"}, [](const Tokens& t, std::string_view) { return createAlias(t); }},
      {{"DROP", "ALIAS"}, [](const Tokens& t, std::string_view) { return dropAlias(t); }},
      {{"DROP", "SYNONYM"}, [](const Tokens& t, std::string_view) { return dropAlias(t); }},
      {{"RENAME"}, [](const Tokens& t, std::string_view) { return renameTable(t); }},
      {{"LOCK", "TABLE"}, [](const Tokens& t, std::string_view) { return lockTable(t); }},
      {{"CREATE", "NODEGROUP"}, [](const Tokens& t, std::string_view) { return createNodegroup(t); }},
      {{"CREATE", "DATABASE", "PARTITION", "GROUP"},
       [](const Tokens& t, std::string_view) {
         Tokens n(t.begin() + 2, t.end());  // CREATE DATABASE PARTITION GROUP is CREATE NODEGROUP
         n[0] = word("CREATE");
         n[1] = word("NODEGROUP");
         return createNodegroup(n);
       }},
      {{"REVOKE"}, [](const Tokens& t, std::string_view) { return grantRevoke(t); }},
      {{"CREATE", "TABLESPACE"},
       [](const Tokens& t, std::string_view) { return createTablespace(t, "A", 2); }},
      {{"CREATE", "REGULAR", "TABLESPACE"},
       [](const Tokens& t, std::string_view) { return createTablespace(t, "A", 3); }},
      {{"CREATE", "LARGE", "TABLESPACE"},
       [](const Tokens& t, std::string_view) { return createTablespace(t, "L", 3); }},
      {{"CREATE", "LONG", "TABLESPACE"},
       [](const Tokens& t, std::string_view) { return createTablespace(t, "L", 3); }},
      {{"CREATE", "SYSTEM", "TEMPORARY", "TABLESPACE"},
       [](const Tokens& t, std::string_view) { return createTablespace(t, "T", 4); }},
      {{"CREATE", "USER", "TEMPORARY", "TABLESPACE"},
       [](const Tokens& t, std::string_view) { return createTablespace(t, "U", 4); }},
      {{"DROP", "TABLESPACE"}, [](const Tokens& t, std::string_view) { return dropTablespace(t); }},
  };
  return r;
}

}  // namespace

std::string ensureSchema(const std::string& pgSchema) {
  return "SELECT " + std::string(kSupportSchema) + ".rql_ensure_schema(" + literal(pgSchema) + ")";
}

std::string ensureCurrentSchema() {
  return "SELECT " + std::string(kSupportSchema) + ".rql_ensure_current_schema()";
}

// ---- large queries and data changes, a part at a time ----------------------------------------

// Where the next character that is not white space or a comment starts; npos at the end or in
// an unterminated comment.
size_t skipBlank(std::string_view s, size_t i) {
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (s.compare(i, 2, "--") == 0) {
      i = s.find('\n', i);
      if (i == std::string_view::npos) return i;
    } else if (s.compare(i, 2, "/*") == 0) {
      i = s.find("*/", i + 2);
      if (i == std::string_view::npos) return i;
      i += 2;
    } else {
      return i;
    }
  }
  return std::string_view::npos;
}

// Walks a statement as the lexer reads it (string literals and quoted names with doubled
// quotes, comments), calling at(i, depth) for each character outside them, with the depth of
// parentheses before it. False for an unterminated literal, name or comment.
template <class At>
bool walk(std::string_view s, At at) {
  int depth = 0;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\'' || c == '"') {
      size_t j = i + 1;
      for (;; ++j) {
        if (j >= s.size()) return false;
        if (s[j] == c) {
          if (j + 1 < s.size() && s[j + 1] == c) {
            ++j;
            continue;
          }
          break;
        }
      }
      i = j + 1;
      continue;
    }
    if (s.compare(i, 2, "--") == 0) {
      i = s.find('\n', i);
      if (i == std::string_view::npos) return true;
      continue;
    }
    if (s.compare(i, 2, "/*") == 0) {
      i = s.find("*/", i + 2);
      if (i == std::string_view::npos) return false;
      i += 2;
      continue;
    }
    if (c == ')') --depth;
    if (!at(i, depth)) return false;
    if (c == '(') ++depth;
    ++i;
  }
  return true;
}

// Where the parts of a large statement begin: at commas and at the signs of addition and
// subtraction outside parentheses (not the sign of a number's exponent). False when the text
// holds a ';' before its end (more than one statement), is not lexable or has unbalanced
// parentheses. *end is where the statement ends (a final ';' dropped).
bool partStarts(std::string_view s, std::vector<uint32_t>* starts, size_t* end) {
  *end = s.size();
  bool ok = true;
  int last = 0;
  const bool walked = walk(s, [&](size_t i, int depth) {
    const char c = s[i];
    if (depth < 0) return ok = false;
    last = depth + (c == '(' ? 1 : 0);
    if (c == ';') {
      if (skipBlank(s, i + 1) != std::string_view::npos) return ok = false;
      *end = i;
      return false;
    }
    if (depth != 0 || *end != s.size()) return true;
    const bool sign = (c == '+' || c == '-') && !(i >= 2 && (s[i - 1] == 'E' || s[i - 1] == 'e') &&
                                                  std::isdigit(static_cast<unsigned char>(s[i - 2])));
    if (c == ',' || sign) starts->push_back(static_cast<uint32_t>(i));
    return true;
  });
  return (walked || *end != s.size()) && ok && last == 0;
}

// Whether the row of VALUES in r (after VALUES or its comma) is one parenthesised expression.
bool wrappedRow(std::string_view r) {
  const size_t first = skipBlank(r, 0);
  if (first == std::string_view::npos || r[first] != '(') return false;
  size_t close = std::string_view::npos;
  walk(r, [&](size_t i, int depth) {
    if (i >= first && r[i] == ')' && depth == 0 && close == std::string_view::npos) close = i;
    return true;
  });
  return close != std::string_view::npos && skipBlank(r, close + 1) == std::string_view::npos;
}

// A large query or data change is translated a part at a time: the parts begin at commas and at
// the signs + and - outside parentheses (the rows of INSERT ... VALUES, the items of a select
// list, the terms of a sum), each lexed and rewritten on its own, so that memory grows with one
// part, not with the statement. A part keeps the comma or sign it begins with, so that it reads
// as within the whole (the rewrites look at one expression, and at the sign before a labelled
// duration). NODENUMBER, which looks at the statement's FROM, takes the ordinary path. Nothing
// when the statement is not such a query; *unchanged is then set when it is a query that no
// rule could translate either (parentheses that do not balance, more than one statement, an
// empty part): it passes as written, without being split into tokens as a whole, which would
// cost a hundred times its size.
std::optional<std::string> translateLargeDml(std::string_view s, bool* unchanged) {
  *unchanged = false;
  const size_t first = skipBlank(s, 0);
  if (first == std::string_view::npos) return std::nullopt;
  size_t w = first;
  while (w < s.size() && std::isalpha(static_cast<unsigned char>(s[w]))) ++w;
  std::string lead(s.substr(first, w - first));
  for (char& c : lead) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::set<std::string> kLeads = {"SELECT", "WITH", "VALUES", "INSERT", "UPDATE", "DELETE"};
  if (!kLeads.count(lead) && s[first] != '(') return std::nullopt;
  if (s.size() > UINT32_MAX) return std::nullopt;
  std::vector<uint32_t> starts;  // four bytes a part: a part can be two characters
  size_t end = 0;
  if (!partStarts(s, &starts, &end)) {
    *unchanged = true;
    return std::nullopt;
  }
  static constexpr std::string_view kNode = "NODENUMBER";
  for (size_t i = 0; i + kNode.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < kNode.size() && std::toupper(static_cast<unsigned char>(s[i + k])) == kNode[k]) ++k;
    if (k == kNode.size()) return std::nullopt;
  }
  const bool values = lead == "VALUES";
  std::string out;
  out.reserve(end + end / 8);
  bool rowOpen = false;  // a row of VALUES given its '(' waits for its ')'
  size_t from = 0;
  for (size_t k = 0; k <= starts.size(); ++k) {
    const size_t to = k < starts.size() ? starts[k] : end;
    auto toks = lex(s.substr(from, to - from));
    if (!toks || toks->empty() || (k > 0 && toks->size() < 2)) {
      *unchanged = true;
      return std::nullopt;
    }
    Tokens& t = *toks;
    const bool lastPart = k == starts.size();
    if (lastPart) stripQueryTail(t);
    if (values) {
      // VALUES 1, 2: each row in parentheses, as dml() writes them.
      const bool rowStart = k == 0 || s[from] == ',';
      const bool rowEnd = lastPart || s[to] == ',';
      if (rowStart) {
        size_t rowTo = end;
        for (size_t n = k; n < starts.size(); ++n)
          if (s[starts[n]] == ',') {
            rowTo = starts[n];
            break;
          }
        const size_t rowFrom = from + (k == 0 ? w - from : 1);
        rowOpen = !wrappedRow(s.substr(rowFrom, rowTo - rowFrom));
        if (rowOpen) t.insert(t.begin() + 1, punct("("));
        if (k > 0) t[0].lead = " ";  // dml() writes the commas between rows so
      }
      if (rowEnd && rowOpen) {
        t.push_back(punct(")"));
        rowOpen = false;
      }
    }
    if (lead == "UPDATE") singleColumnSet(t);
    Tokens part;
    rewriteExpr(t, 0, t.size(), part);
    if (k > 0 && !part.empty()) {
      // join() leaves out the first token's white space: the blanks before the part's sign
      size_t b = from;
      while (b > 0 && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
      out += part.front().lead.empty() ? std::string(s.substr(b, from - b)) : part.front().lead;
    }
    out += join(part);
    from = to;
  }
  return out;
}

}  // namespace kmx::rql::dialect

namespace kmx::rql {

std::vector<std::string> translateStatement(std::string_view rqlSql) {
  using namespace dialect;
  // Statements this large are data changes or queries with many rows or items: a part at a
  // time (see translateLargeDml).
  constexpr size_t kLargeStatement = 256 * 1024;
  // Parentheses nest at most this deep: the rules look into each level again, so deeper
  // nesting would cost time with the square of the statement (and the rewrite of nested
  // calls recurses once a level). The server's own parser stops far earlier than a
  // statement of megabytes could nest.
  constexpr int kMaxNesting = 256;
  int deepest = 0;
  walk(rqlSql, [&](size_t i, int depth) {
    if (rqlSql[i] == '(' && depth >= deepest) deepest = depth + 1;
    return true;
  });
  if (deepest > kMaxNesting) {
    return {"SELECT " + std::string(kSupportSchema) + ".rql_refuse('54001', " +
            literal("the statement nests parentheses more than " + std::to_string(kMaxNesting) + " deep") +
            ")"};
  }
  if (rqlSql.size() >= kLargeStatement) {  // NOLINT
    try {
      bool unchanged = false;
      if (auto large = translateLargeDml(rqlSql, &unchanged)) return single(std::move(*large));
      if (unchanged) return single(std::string(rqlSql));
    } catch (const NotUnderstood&) {
      return single(std::string(rqlSql));
    }
  }
  auto toks = lex(rqlSql);
  if (toks) {
    while (!toks->empty() && isPunct(*toks, toks->size() - 1, ";")) toks->pop_back();
  }
  if (!toks || toks->empty()) return single(std::string(rqlSql));
  for (const Rule& rule : rules()) {
    bool match = rule.lead.size() <= toks->size();
    for (size_t i = 0; match && i < rule.lead.size(); ++i) {
      match = (*toks)[i].upper == rule.lead[i];
    }
    if (!match) continue;
    const bool compound = rule.lead.size() == 2 && std::string_view(rule.lead[1]) == "TRIGGER" &&
                          std::string_view(rule.lead[0]) == "CREATE";
    bool semicolon = false;
    for (const Token& tok : *toks) semicolon = semicolon || (tok.kind == Tok::Punct && tok.text == ";");
    if (semicolon && !compound) break;  // one statement at a time
    try {
      return rule.apply(*toks, rqlSql);
    } catch (const NotUnderstood&) {
      break;
    } catch (const Refused& r) {
      return {"SELECT " + std::string(kSupportSchema) + ".rql_refuse(" + literal(r.sqlstate) + ", " +
              literal(r.message) + ")"};
    }
  }
  return single(std::string(rqlSql));
}

}  // namespace kmx::rql
