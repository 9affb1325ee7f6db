// routines.cpp: the routine rules: CREATE FUNCTION ... EXTERNAL NAME (a function of the
// procedural language rqlc, every RQL option kept in its source text) and CREATE TRIGGER (a
// PL/pgSQL trigger function plus the trigger).
//
// Divisions: external functions; triggers (header, action body).
#include <cctype>
#include <map>
#include <set>

#include "dialect.h"
#include "dialect_int.h"

namespace kmx::rql::dialect {

namespace {

std::string literal(const std::string& s) { return stringLit(s).text; }

// Text is safe inside the rqlc source encoding: no separators, no quotes.
void checkOptionText(const std::string& s, bool list = false) {
  for (char c : s) {
    if (c == ';' || c == '=' || (c == '|' && !list) || c == '\'' || c == '"' || c == '\\' || c == '\n' ||
        c == '\r')
      throw NotUnderstood{};
  }
}

bool validLibraryEntry(const std::string& s) {
  const size_t bang = s.find('!');
  if (bang == std::string::npos || bang == 0 || bang + 1 == s.size() ||
      s.find('!', bang + 1) != std::string::npos)
    return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (i == bang) continue;
    const bool ok =
        std::isalnum(c) || c == '_' || (i < bang && (c == '.' || c == '-')) || (i > bang && c == '$');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// --- external functions ------------------------------------------------------------------

std::vector<std::string> translateExternalFunction(const Tokens& t) {
  QualName fn = qualName(t, 2);
  const std::string schema = fn.schema ? pgName(*fn.schema) : std::string();
  const std::string name = pgName(fn.name);
  size_t i = fn.end;
  if (!isPunct(t, i, "(")) throw NotUnderstood{};
  const size_t close = closeParen(t, i);
  Tokens pgParams;
  std::string rqlParams;
  if (close > i + 1) {
    auto params = splitTopLevel(t, i + 1, close);
    for (size_t p = 0; p < params.size(); ++p) {
      auto m = mapType(t, params[p].first, true);
      if (!m || m->end != params[p].second) throw NotUnderstood{};  // RQL parameters carry no names
      checkOptionText(m->rql);
      if (p) pgParams.push_back(punct(","));
      pgParams.insert(pgParams.end(), m->pg.begin(), m->pg.end());
      rqlParams += (p ? "|" : "") + m->rql;
    }
  }
  i = close + 1;
  if (!isWord(t, i, "RETURNS")) throw NotUnderstood{};
  ++i;
  Tokens pgReturns;
  std::string rqlReturns;
  bool table = false;
  if (isWord(t, i, "TABLE") && isPunct(t, i + 1, "(")) {
    table = true;
    const size_t tclose = closeParen(t, i + 1);
    pgReturns.push_back(word("TABLE"));
    pgReturns.push_back(punct("("));
    auto cols = splitTopLevel(t, i + 2, tclose);
    for (size_t c = 0; c < cols.size(); ++c) {
      const size_t b = cols[c].first;
      auto m = mapType(t, b + 1, true);
      if (b >= cols[c].second || !m || m->end != cols[c].second) throw NotUnderstood{};
      checkOptionText(m->rql);
      if (c) pgReturns.push_back(punct(","));
      pgReturns.push_back(word(pgName(t[b])));
      pgReturns.insert(pgReturns.end(), m->pg.begin(), m->pg.end());
      rqlReturns += (c ? "|" : "") + rqlName(t[b]) + " " + m->rql;
    }
    pgReturns.push_back(punct(")"));
    i = tclose + 1;
  } else {
    auto m = mapType(t, i, true);
    if (!m) throw NotUnderstood{};
    pgReturns = m->pg;
    // A CHAR(n) result is declared varchar(n): the routine returns it blank-padded, and the
    // padding must survive concatenation (the server drops trailing blanks of char values
    // when it concatenates them).
    if (m->rql.rfind("CHAR", 0) == 0 && m->kind == "char" && isWord(pgReturns, 0, "CHAR")) {
      pgReturns[0].text = "varchar";
      pgReturns[0].upper = "VARCHAR";
    }
    rqlReturns = m->rql;
    i = m->end;
  }

  // Options, in any order. Defaults are RQL's.
  std::map<std::string, std::string> opt = {
      {"variant", "yes"},        {"fenced", "yes"},
      {"nullcall", "no"},        {"sql", "no"},
      {"externalaction", "yes"}, {"scratchpad", "0"},
      {"finalcall", "no"},       {"parallel", table ? "disallow" : "allow"},
      {"dbinfo", "no"}};
  std::string external;
  std::string specific;
  std::string cardinality;
  bool language = false;
  bool style = false;
  while (i < t.size()) {
    const bool no = isWord(t, i, "NOT") || isWord(t, i, "NO");
    const size_t k = no ? i + 1 : i;
    if (isWord(t, i, "SPECIFIC")) {
      QualName s = qualName(t, i + 1);
      if (s.schema && pgName(*s.schema) != schema) throw NotUnderstood{};
      specific = rqlName(s.name);
      i = s.end;
    } else if (isWord(t, i, "EXTERNAL") && isWord(t, i + 1, "NAME") && i + 2 < t.size() &&
               t[i + 2].kind == Tok::String) {
      const std::string& q = t[i + 2].text;
      external = q.substr(1, q.size() - 2);
      if (!validLibraryEntry(external)) throw NotUnderstood{};
      i += 3;
    } else if (isWord(t, i, "LANGUAGE") && isWord(t, i + 1, "C")) {
      language = true;
      i += 2;
    } else if (isWord(t, i, "PARAMETER") && isWord(t, i + 1, "STYLE") && isWord(t, i + 2, "RQLSQL")) {
      style = true;
      i += 3;
    } else if (isWord(t, k, "VARIANT")) {
      opt["variant"] = no ? "no" : "yes";
      i = k + 1;
    } else if (isWord(t, k, "DETERMINISTIC")) {
      opt["variant"] = no ? "yes" : "no";
      i = k + 1;
    } else if (isWord(t, k, "FENCED")) {
      opt["fenced"] = no ? "no" : "yes";
      i = k + 1;
    } else if (isWord(t, k, "NULL") && isWord(t, k + 1, "CALL")) {
      opt["nullcall"] = no ? "no" : "yes";
      i = k + 2;
    } else if (no && isWord(t, k, "SQL")) {
      i = k + 1;
    } else if (isWord(t, k, "EXTERNAL") && isWord(t, k + 1, "ACTION")) {
      opt["externalaction"] = no ? "no" : "yes";
      i = k + 2;
    } else if (isWord(t, k, "SCRATCHPAD")) {
      opt["scratchpad"] = no ? "0" : "100";
      i = k + 1;
      if (!no && i < t.size() && t[i].kind == Tok::Number) opt["scratchpad"] = t[i++].text;
    } else if (isWord(t, k, "FINAL") && isWord(t, k + 1, "CALL")) {
      opt["finalcall"] = no ? "no" : "yes";
      i = k + 2;
    } else if (!no && (isWord(t, i, "ALLOW") || isWord(t, i, "DISALLOW")) && isWord(t, i + 1, "PARALLEL")) {
      opt["parallel"] = isWord(t, i, "ALLOW") ? "allow" : "disallow";
      i += 2;
    } else if (isWord(t, k, "DBINFO")) {
      opt["dbinfo"] = no ? "no" : "yes";
      i = k + 1;
    } else if (!no && isWord(t, i, "CARDINALITY") && i + 1 < t.size() && t[i + 1].kind == Tok::Number) {
      cardinality = t[i + 1].text;
      i += 2;
    } else {
      throw NotUnderstood{};
    }
  }
  if (external.empty() || !language || !style) throw NotUnderstood{};
  checkOptionText(rqlReturns, table);  // the table form's '|' joins checked columns
  checkOptionText(specific);

  // The source text of an rqlc function: "key=value" fields joined by ';' (dialect/README.md).
  std::string src = "external=" + external;
  if (!specific.empty()) src += ";specific=" + specific;
  src += ";function=" + (fn.schema ? rqlName(*fn.schema) + "." : std::string()) + rqlName(fn.name);
  src += ";params=" + rqlParams;
  src += std::string(table ? ";table=" : ";returns=") + rqlReturns;
  src += ";style=RQLSQL";
  for (const auto& [k, v] : opt) src += ";" + k + "=" + v;
  if (!cardinality.empty()) src += ";cardinality=" + cardinality;

  // The server may fold a call whose result depends on its arguments only; everything else
  // (variant, external action, scratchpad state) is called every time. Routines hold sockets
  // and process state: never run them in parallel workers.
  const bool immutable = opt["variant"] == "no" && opt["externalaction"] == "no" && opt["scratchpad"] == "0";
  const std::string qualified = (schema.empty() ? std::string() : schema + ".") + name;
  std::string create = "CREATE FUNCTION " + qualified + "(" + join(pgParams) + ") RETURNS " +
                       join(pgReturns) + " LANGUAGE rqlc " + (immutable ? "IMMUTABLE" : "VOLATILE") +
                       (opt["nullcall"] == "yes" ? " CALLED ON NULL INPUT" : " STRICT") + " PARALLEL UNSAFE" +
                       (cardinality.empty() ? std::string() : " ROWS " + cardinality) + " AS " + literal(src);
  std::vector<std::string> r;
  r.push_back(schema.empty() ? ensureCurrentSchema() : ensureSchema(schema));
  r.push_back(create);  // the same signature again fails here, as RQL reports it first
  if (!specific.empty()) {
    // Specific names are unique in the schema: a second function with this one fails, and the
    // whole translation with it.
    r.push_back("SELECT " + std::string(kSupportSchema) + ".rql_check_specific_name(" +
                (schema.empty() ? std::string("current_schema()") : literal(schema)) + ", " +
                literal(specific) + ")");
  }
  return r;
}

// --- triggers ----------------------------------------------------------------------------

namespace {

struct TriggerHead {
  QualName name;
  bool before = false;
  std::string event;  // INSERT, UPDATE, DELETE
  Tokens updateOf;    // column list of UPDATE OF, as written
  QualName table;
  std::string newRow, oldRow, newTable, oldTable;  // correlation names, upper case
  bool eachRow = true;
  size_t whenBegin = 0, whenEnd = 0;  // the condition inside WHEN ( ... ), if any
  size_t action = 0;
};

constexpr const char* kOldRows = "rql_old_rows";
constexpr const char* kNewRows = "rql_new_rows";

TriggerHead parseHead(const Tokens& t) {
  TriggerHead h{qualName(t, 2), false, "", {}, QualName{std::nullopt, Token{}, 0}, "", "", "", "",
                true,           0,     0,  0};
  size_t i = h.name.end;
  if (isWord(t, i, "NO") && isWord(t, i + 1, "CASCADE")) i += 2;
  if (isWord(t, i, "BEFORE")) {
    h.before = true;
  } else if (!isWord(t, i, "AFTER")) {
    throw NotUnderstood{};
  }
  ++i;
  if (isWord(t, i, "INSERT") || isWord(t, i, "DELETE")) {
    h.event = t[i++].upper;
  } else if (isWord(t, i, "UPDATE")) {
    h.event = "UPDATE";
    ++i;
    if (isWord(t, i, "OF")) {
      ++i;
      while (i < t.size()) {
        pgName(t[i]);
        h.updateOf.push_back(word(pgName(t[i])));
        ++i;
        if (!isPunct(t, i, ",")) break;
        h.updateOf.push_back(punct(","));
        ++i;
      }
    }
  } else {
    throw NotUnderstood{};
  }
  if (!isWord(t, i, "ON")) throw NotUnderstood{};
  h.table = qualName(t, i + 1);
  if (h.table.schema) pgName(*h.table.schema);
  pgName(h.table.name);
  i = h.table.end;
  if (isWord(t, i, "REFERENCING")) {
    ++i;
    while (true) {
      std::string* target = nullptr;
      if ((isWord(t, i, "OLD") || isWord(t, i, "NEW")) && isWord(t, i + 1, "TABLE")) {
        target = isWord(t, i, "OLD") ? &h.oldTable : &h.newTable;
        i += 2;
      } else if (isWord(t, i, "OLD_TABLE") || isWord(t, i, "NEW_TABLE")) {
        target = isWord(t, i, "OLD_TABLE") ? &h.oldTable : &h.newTable;
        i += 1;
      } else if (isWord(t, i, "OLD") || isWord(t, i, "NEW")) {
        target = isWord(t, i, "OLD") ? &h.oldRow : &h.newRow;
        i += 1;
        if (isWord(t, i, "ROW")) ++i;
      } else {
        break;
      }
      if (isWord(t, i, "AS")) ++i;
      if (i >= t.size()) throw NotUnderstood{};
      *target = rqlName(t[i++]);
    }
  }
  if (!isWord(t, i, "FOR") || !isWord(t, i + 1, "EACH")) throw NotUnderstood{};
  if (isWord(t, i + 2, "STATEMENT")) {
    h.eachRow = false;
  } else if (!isWord(t, i + 2, "ROW")) {
    throw NotUnderstood{};
  }
  i += 3;
  if (isWord(t, i, "MODE") && i + 1 < t.size() && t[i + 1].kind == Tok::Word) i += 2;  // MODE RQLSQL
  if (isWord(t, i, "WHEN")) {
    const size_t close = closeParen(t, i + 1);
    h.whenBegin = i + 2;
    h.whenEnd = close;
    i = close + 1;
  }
  h.action = i;
  if (i >= t.size()) throw NotUnderstood{};
  return h;
}

// Correlation names become the server's: NEW and OLD for rows, the renamed transition tables
// for tables (a transition table may not be called old or new inside a PL/pgSQL function).
Tokens correlate(const TriggerHead& h, const Tokens& t, size_t b, size_t e) {
  Tokens out;
  for (size_t i = b; i < e; ++i) {
    Token tok = t[i];
    const bool qualifiedPart = i > 0 && isPunct(t, i - 1, ".");
    if (tok.kind == Tok::Word && !qualifiedPart) {
      const bool dot = isPunct(t, i + 1, ".");
      std::string to;
      if (dot && !h.newRow.empty() && tok.upper == h.newRow) to = "NEW";
      if (dot && !h.oldRow.empty() && tok.upper == h.oldRow) to = "OLD";
      if (!h.oldTable.empty() && tok.upper == h.oldTable) to = kOldRows;
      if (!h.newTable.empty() && tok.upper == h.newTable) to = kNewRows;
      if (!to.empty()) {
        tok.text = to;
        tok.upper = to;
        for (char& c : tok.upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
    }
    out.push_back(std::move(tok));
  }
  return out;
}

std::string rewrite(const Tokens& t, size_t b, size_t e) {
  Tokens out;
  rewriteExpr(t, b, e, out);
  return join(out);
}

// One statement of the triggered action, as PL/pgSQL.
std::string actionStatement(const Tokens& s) {
  if (s.empty()) throw NotUnderstood{};
  if (isWord(s, 0, "SET")) {
    std::string out;
    for (auto [b, e] : splitTopLevel(s, 1, s.size())) {
      // correlation.column = expression
      if (e < b + 4 || !isPunct(s, b + 1, ".") || !isPunct(s, b + 3, "=")) throw NotUnderstood{};
      if (s[b].upper != "NEW") throw NotUnderstood{};
      out += "NEW." + pgName(s[b + 2]) + " := " + rewrite(s, b + 4, e) + ";\n";
    }
    return out;
  }
  if (isWord(s, 0, "SIGNAL") && isWord(s, 1, "SQLSTATE") && s.size() >= 3 && s[2].kind == Tok::String) {
    const std::string state = s[2].text.substr(1, s[2].text.size() - 2);
    if (state.size() != 5) throw NotUnderstood{};
    for (char c : state) {
      if (!(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'Z'))) throw NotUnderstood{};
    }
    // The hint marks the error as signalled: the call-level interface reports SQLCODE -438
    // with the signalled state.
    std::string out = "RAISE EXCEPTION USING ERRCODE = " + s[2].text + ", HINT = 'RQL SIGNAL'";
    if (s.size() > 3) {
      if (!isPunct(s, 3, "(") || closeParen(s, 3) != s.size() - 1) throw NotUnderstood{};
      out += ", MESSAGE = " + rewrite(s, 4, s.size() - 1);
    }
    return out + ";\n";
  }
  if (isWord(s, 0, "VALUES")) {
    // VALUES(f(x)) calls f for its effect. As the condition of an IF it is a simple expression,
    // whose state PL/pgSQL keeps to the end of the transaction: a UDF keeps its scratchpad across
    // the rows of a transaction and gets its final call at its end. PERFORM would run a query
    // with an executor state of its own each time, ending the call site after every row.
    if (!isPunct(s, 1, "(") || closeParen(s, 1) != s.size() - 1) throw NotUnderstood{};
    return "IF (" + rewrite(s, 2, s.size() - 1) + ") IS NULL THEN NULL; END IF;\n";
  }
  if (isWord(s, 0, "INSERT") || isWord(s, 0, "UPDATE") || isWord(s, 0, "DELETE")) {
    std::string text = join(s);
    auto r = translateStatement(text);
    if (r.size() != 1) throw NotUnderstood{};
    return r[0] + ";\n";
  }
  throw NotUnderstood{};
}

// The expression that finds the function a call names, by the types of its arguments, when each
// argument is a column of the trigger's row (NEW.c, OLD.c), a constant, or a CAST of one of those;
// throws NotUnderstood otherwise. open is the index of the call's '('.
std::string callTarget(const Tokens& t, size_t open, const std::string& callee, const std::string& table) {
  const size_t close = closeParen(t, open);
  auto isRowColumn = [&](size_t b, size_t e) {
    return e == b + 3 && (isWord(t, b, "NEW") || isWord(t, b, "OLD")) && isPunct(t, b + 1, ".") &&
           t[b + 2].kind == Tok::Word;
  };
  auto isConstant = [&](size_t b, size_t e) {
    return e == b + 1 && (t[b].kind == Tok::String || t[b].kind == Tok::Number);
  };
  std::string types;
  if (close > open + 1) {
    for (auto [b, e] : splitTopLevel(t, open + 1, close)) {
      std::string type;
      if (isRowColumn(b, e)) {
        type = "pg_typeof((CAST(NULL AS " + table + "))." + pgName(t[b + 2]) + ")";
      } else if (isConstant(b, e)) {
        type = "CAST(NULL AS regtype)";
      } else if (isWord(t, b, "CAST") && isPunct(t, b + 1, "(") && closeParen(t, b + 1) == e - 1) {
        size_t as = b + 2;
        while (as < e - 1 && !isWord(t, as, "AS")) ++as;
        if (!(isRowColumn(b + 2, as) || isConstant(b + 2, as)) || as >= e - 1) throw NotUnderstood{};
        Tokens probe{word("CAST"), punct("("), word("NULL")};
        probe.insert(probe.end(), t.begin() + static_cast<std::ptrdiff_t>(as),
                     t.begin() + static_cast<std::ptrdiff_t>(e));
        type = "pg_typeof(" + rewrite(probe, 0, probe.size()) + ")";
      } else {
        throw NotUnderstood{};
      }
      types += (types.empty() ? "" : ", ") + type;
    }
  }
  return std::string(kSupportSchema) + ".rql_call_target(" + literal(callee) + ", CAST(ARRAY[" + types +
         "] AS regtype[]))";
}

// A dollar-quote tag that does not occur in body.
std::string dollarTag(const std::string& body) {
  std::string tag = "$rql$";
  for (int n = 1; body.find(tag.substr(0, tag.size() - 1)) != std::string::npos; ++n) {
    tag = "$rql" + std::to_string(n) + "$";
  }
  return tag;
}

}  // namespace

std::vector<std::string> translateTrigger(const Tokens& t, std::string_view original) {
  TriggerHead h = parseHead(t);
  if (!h.eachRow && (!h.newRow.empty() || !h.oldRow.empty())) throw NotUnderstood{};
  if (h.before && (!h.oldTable.empty() || !h.newTable.empty())) throw NotUnderstood{};
  const std::string schema = h.name.schema ? pgName(*h.name.schema) : std::string();
  const std::string name = pgName(h.name.name);
  const std::string function = (schema.empty() ? std::string() : schema + ".") + name;
  const std::string tableName =
      (h.table.schema ? pgName(*h.table.schema) + "." : std::string()) + pgName(h.table.name);

  Tokens body = correlate(h, t, h.action, t.size());
  std::vector<Tokens> statements;
  if (isWord(body, 0, "BEGIN") && isWord(body, 1, "ATOMIC")) {
    if (!isWord(body, body.size() - 1, "END")) throw NotUnderstood{};
    for (auto [b, e] : splitTopLevel(body, 2, body.size() - 1, ";")) {
      if (b < e) statements.emplace_back(body.begin() + b, body.begin() + e);
    }
  } else {
    statements.push_back(body);
  }
  const std::string ret = !h.eachRow || !h.before ? "NULL" : h.event == "DELETE" ? "OLD" : "NEW";

  std::string code = "BEGIN\n";
  Tokens when;
  if (h.whenEnd > h.whenBegin) when = correlate(h, t, h.whenBegin, h.whenEnd);
  // The condition is tested first thing in the function, which runs with its creator's rights:
  // the server would evaluate a trigger's own condition with the rights of whoever changes the
  // table (and takes no subqueries there, nor rows per statement).
  if (!when.empty())
    code += "IF (" + rewrite(when, 0, when.size()) + ") IS NOT TRUE THEN RETURN " + ret + "; END IF;\n";
  for (const Tokens& s : statements) code += actionStatement(s);
  code += "RETURN " + ret + ";\nEND";
  const std::string tag = dollarTag(code);

  std::vector<std::string> r;
  r.push_back(schema.empty() ? ensureCurrentSchema() : ensureSchema(schema));
  // Trigger names are unique in their schema, as RQL has them (the server's are per table).
  r.push_back("SELECT " + std::string(kSupportSchema) + ".rql_check_trigger_name(" +
              (schema.empty() ? std::string("current_schema()") : literal(schema)) + ", " + literal(name) +
              ")");
  // The action runs with the rights of the trigger's creator, as RQL runs it, and with the names of
  // the creator's path. A trigger of the extender's schema runs for every user with the
  // extender's rights: its path is the extender's fixed one of trusted schemas, never the path of
  // the session that made it (the request server's), whose schemas are not all the extender's.
  const std::string path = schema == kExtenderSchema ? std::string("= ") + std::string(kExtenderPath)
                                                     : std::string("FROM CURRENT");
  r.push_back("CREATE FUNCTION " + function +
              "() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER SET search_path " + path + " AS " + tag +
              "\n" + code + "\n" + tag);
  // Only its creator may make a trigger of it: another user's trigger on a table of her own would
  // run the action with the creator's rights for rows the creator never saw. (Firing a trigger
  // asks no privilege on its function.)
  r.push_back("REVOKE ALL ON FUNCTION " + function + "() FROM PUBLIC");
  // The functions the action calls by qualified name: DROP SPECIFIC FUNCTION refuses them. A call
  // whose arguments are columns of the trigger's rows, constants or casts of those names its
  // function by the types of the arguments (sysktx.rql_call_target picks the one function of that
  // name taking exactly those types, a constant matching any); any other call counts for every
  // function of its name.
  const Tokens rows = correlate(h, t, 0, t.size());
  std::set<std::pair<std::string, std::string>> callees;  // name, the target expression
  for (size_t k = 0; k + 3 < rows.size(); ++k) {
    if (!(rows[k].kind == Tok::Word && isPunct(rows, k + 1, ".") && rows[k + 2].kind == Tok::Word &&
          isPunct(rows, k + 3, "(") && !(k > 0 && isPunct(rows, k - 1, ".")) && rows[k].upper != "SYSKTX" &&
          rows[k].upper != "NEW" && rows[k].upper != "OLD"))
      continue;
    std::string callee;
    try {
      callee = pgName(rows[k]) + "." + pgName(rows[k + 2]);
    } catch (const NotUnderstood&) {
      continue;
    }
    std::string target = "CAST(NULL AS oid)";
    try {
      target = callTarget(rows, k + 3, callee, tableName);
    } catch (const NotUnderstood&) {
    }
    callees.insert({callee, target});
  }
  if (!callees.empty()) {
    std::string names, targets;
    for (const auto& [name, target] : callees) {
      names += (names.empty() ? "" : ", ") + literal(name);
      targets += (targets.empty() ? "" : ", ") + target;
    }
    r.push_back("SELECT " + std::string(kSupportSchema) + ".rql_record_trigger_calls(CAST(" +
                literal(function + "()") + " AS regprocedure), ARRAY[" + names + "], ARRAY[" + targets +
                "])");
  }
  // The trigger itself is made from its parts by sysktx.rql_create_trigger: with the caller's
  // rights, or, for a trigger of the extender's schema on a table whose TRIGGER privilege its role
  // does not hold, by the one function that may do that for it (10_dialect_support.sql).
  std::string columns = "CAST(NULL AS text[])";
  if (!h.updateOf.empty()) {
    columns.clear();
    for (const Token& c : h.updateOf) {
      if (c.kind == Tok::Word) columns += (columns.empty() ? "ARRAY[" : ", ") + literal(c.text);
    }
    columns += "]";
  }
  r.push_back("SELECT " + std::string(kSupportSchema) + ".rql_create_trigger(" + literal(name) + ", CAST(" +
              literal(tableName) + " AS regclass), CAST(" + literal(function + "()") + " AS regprocedure), " +
              (h.before ? "'BEFORE'" : "'AFTER'") + ", " + literal(h.event) + ", " + columns + ", " +
              (h.eachRow ? "true" : "false") + ", " + (h.oldTable.empty() ? "false" : "true") + ", " +
              (h.newTable.empty() ? "false" : "true") + ")");
  // The statement as written, for the catalog's trigger text.
  r.push_back("COMMENT ON FUNCTION " + function + "() IS " + literal(std::string(original)));
  return r;
}

}  // namespace kmx::rql::dialect
