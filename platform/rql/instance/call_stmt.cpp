// call_stmt.cpp: reading CALL "LIB!entry"(arguments) for rql sql, and the descriptor entry each
// argument becomes. The procedure's name is taken only from between the double quotes and must
// be a plain "LIB!entry"; every argument is data of its own entry, so no literal can change what
// is called or add to the statement.
#include "call_stmt_int.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "procimage.h"

namespace kmx::rql {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

size_t skipSpace(const std::string& s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The part of s from i that names an argument in a message: up to the next ',' or ')', at most
// 40 characters.
std::string shown(const std::string& s, size_t i) {
  size_t e = i;
  while (e < s.size() && s[e] != ',' && s[e] != ')' && e - i < 40) ++e;
  std::string t = s.substr(i, e - i);
  while (!t.empty() && isSpace(t.back())) t.pop_back();
  return t.empty() && i < s.size() ? std::string(1, s[i]) : t;
}

// "LIB!entry": a library name of letters, digits, '_' and '.', one '!', an entry name of
// letters, digits and '_'. Nothing that could name a path or another statement.
bool validName(const std::string& name) {
  const size_t bang = name.find('!');
  if (bang == std::string::npos || bang == 0 || bang + 1 == name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i == bang) continue;
    const bool ok = isLetter(c) || isDigit(c) || c == '_' || (i < bang && c == '.');
    if (!ok) return false;
  }
  return true;
}

// The procedures whose arguments are known: their entry name and one letter per argument, the
// inputs then the outputs in the order the procedure reads and writes them (S a string, written
// as a NUL-terminated string of at most kTextOutputLength bytes; I a 32-bit integer; H a 16-bit
// integer; D a double; L a long string output; B a large object output, shown as its byte count
// and first bytes).
struct KnownProcedure {
  const char* entry;  // the entry in its library, as exported
  const char* args;   // one of S, I, H, D, L, B per argument
};

const KnownProcedure kKnownProcedures[] = {
    // Image: the inputs, then the return code, SQLCODE and message.
    {"dbiEnableDatabaseSP", "SSIIS"},
    {"dbiEnableTableSP", "SSSSIIS"},
    {"dbiEnableColumnSP", "SSSSIIS"},
    {"dbiDisableDatabaseSP", "SIIS"},
    {"dbiDisableTableSP", "SSSIIS"},
    {"dbiDisableColumnSP", "SSSSIIS"},
    // Redistribution: node group, instance, database, continue word; return code, SQLCODE, message.
    {"_dbRedistributeSP", "SSSSIIS"},
    // Audio and video: the inputs, then SQLCODE, message and return code.
    {"dbaEnableDatabaseSP", "SSISI"},
    {"dbaEnableTableSP", "SSSSISI"},
    {"dbaEnableColumnSP", "SSSSISI"},
    {"dbaDisableDatabaseSP", "SISI"},
    {"dbaDisableTableSP", "SSSISI"},
    {"dbaDisableColumnSP", "SSSSISI"},
    {"dbvEnableDatabaseSP", "SSISI"},
    {"dbvEnableTableSP", "SSSSISI"},
    {"dbvEnableColumnSP", "SSSSISI"},
    {"dbvDisableDatabaseSP", "SISI"},
    {"dbvDisableTableSP", "SSSISI"},
    {"dbvDisableColumnSP", "SSSSISI"},
    // The base procedures of kmxbrpc: the inputs, then the return code and texts.
    {"STARTSERVER", "SIS"},
    {"STOPSERVER", "SIS"},
    {"DISABLESERVER", "SIS"},
    {"GETSERVERSTATUS", "SSIS"},
    // Database, node, option (0 stop, 1 start), three texts, return code.
    {"DISCONNECTSERVER", "SIHSSSI"},
    {"GETENV", "S"},
    {"CHECKTABAUTH", "SSSSSIS"},
    // The test procedures: the square of entry 1 into entry 1; a call count into entry 2.
    {"dbiTestSP", "I"},
    {"dbiDebugSP", "II"},
    // Image query, catalog and sampler procedures: their arguments, then the message and the
    // return code as decimal text.
    {"zVCREATECATALOG", "SSISS"},
    {"zVSETAUTOCATALOG", "IISS"},
    {"zVOPENCATALOG", "SSIISS"},
    {"zVCLOSECATALOG", "ISS"},
    {"zVDELETECATALOG", "SSSS"},
    {"zVADDFEATURE", "ISSS"},
    {"zVREMOVEFEATURE", "ISSS"},
    {"zVLISTFEATURES", "ISISS"},
    {"zVGETCATALOGINFO", "ISSIISS"},
    {"zVCATALOGIMAGE", "ISSS"},
    {"zVUNCATALOGIMAGE", "ISSS"},
    {"zVCATALOGCOLUMN", "ISS"},
    {"zVREANALYZECATALOG", "ISSS"},
    {"zVCREATESAMPLER", "SSSSS"},
    {"zVDELETESAMPLER", "SSS"},
    {"zVLISTSAMPLER", "SSSS"},
    {"zVGETSAMPLERINFO", "SSSISS"},
    {"zVADDSAMPLE", "SISSSS"},
    {"zVREMOVESAMPLE", "SISS"},
    {"zVLISTSAMPLEIDS", "SBSS"},
    {"zVGETSAMPLE", "SIISBSS"},
    {"zVDEBUG", "ISSS"},
    // Image query procedures: the return code and message first, then their arguments.
    {"zVQUERYCREATE", "ISI"},
    {"zVQUERYDELETE", "ISI"},
    {"zVQUERYADDFEATURE", "ISIS"},
    {"zVQUERYREMOVEFEATURE", "ISIS"},
    {"zVQUERYGETFEATURECOUNT", "ISII"},
    {"zVQUERYGETFEATUREWEIGHT", "ISISD"},
    {"zVQUERYSETFEATUREWEIGHT", "ISISD"},
    {"zVQUERYSETFEATUREDATA", "ISISIS"},
    {"zVQUERYLISTFEATURES", "ISIIIS"},
    {"zVQUERYNAMECREATE", "ISISS"},
    {"zVQUERYNAMECREATE501", "ISSSS"},
    {"zVQUERYNAMEDELETE", "ISS"},
    {"zVQUERYSEARCH", "ISISSIIILL"},
    {"zVQUERYNAMESEARCH", "ISSSSIIILL"},
    {"zVQUERYSTRINGSEARCH", "ISSSSIIILL"},
    {"zVSTARTDEBUG", "ISS"},
    // The database migration: database, user and password, then the return code, SQLCODE and
    // message.
    {"_dbMigrateDatabaseSP", "SSSIIS"},
};

const KnownProcedure* knownProcedure(const std::string& name) {
  const std::string entry = name.substr(name.find('!') + 1);
  for (const KnownProcedure& k : kKnownProcedures)
    if (entry == k.entry) return &k;
  return nullptr;
}

EntryType textEntry(const CallArg& a) {
  if (a.kind == CallArg::Kind::text) return {'S', static_cast<int32_t>(a.text.size() + 1)};
  return {'S', kTextOutputLength};
}

}  // namespace

CallParse parseLibraryCall(const std::string& sql, CallStatement* out, std::string* error) {
  size_t i = skipSpace(sql, 0);
  if (sql.size() - i < 4) return CallParse::notLibraryCall;
  for (size_t k = 0; k < 4; ++k)
    if (std::toupper(static_cast<unsigned char>(sql[i + k])) != "CALL"[k]) return CallParse::notLibraryCall;
  i += 4;
  if (i < sql.size() && !isSpace(sql[i]) && sql[i] != '"') return CallParse::notLibraryCall;
  i = skipSpace(sql, i);
  if (i >= sql.size() || sql[i] != '"') return CallParse::notLibraryCall;
  const size_t close = sql.find('"', i + 1);
  if (close == std::string::npos) return CallParse::notLibraryCall;
  std::string name = sql.substr(i + 1, close - i - 1);
  if (name.find('!') == std::string::npos) return CallParse::notLibraryCall;
  while (!name.empty() && name.back() == ' ') name.pop_back();  // as the run-time reads a name
  if (!validName(name) || (close + 1 < sql.size() && sql[close + 1] == '"')) {
    *error = "the procedure name \"" + name.substr(0, 60) +
             "\" is not of the form \"LIB!entry\" (letters, digits, '_' and '.' in the library; letters, "
             "digits and '_' in the entry)";
    return CallParse::refused;
  }
  out->name = name;
  out->args.clear();
  i = skipSpace(sql, close + 1);
  if (i >= sql.size() || sql[i] != '(') {
    *error = "the CALL of \"" + name + "\" needs its argument list in parentheses";
    return CallParse::refused;
  }
  i = skipSpace(sql, i + 1);
  bool closed = false;
  if (i < sql.size() && sql[i] == ')') {
    closed = true;
    ++i;
  }
  while (!closed) {
    i = skipSpace(sql, i);
    const size_t start = i;
    if (start >= sql.size()) {
      *error = "the argument list of \"" + name + "\" has no closing parenthesis";
      return CallParse::refused;
    }
    const std::string position = "argument " + std::to_string(out->args.size() + 1);
    CallArg a;
    if (i < sql.size() && sql[i] == '\'') {
      a.kind = CallArg::Kind::text;
      bool ended = false;
      for (++i; i < sql.size(); ++i) {
        if (sql[i] == '\0') {
          *error = "the string of " + position + " of \"" + name + "\" holds a NUL byte";
          return CallParse::refused;
        }
        if (sql[i] != '\'') {
          a.text.push_back(sql[i]);
        } else if (i + 1 < sql.size() && sql[i + 1] == '\'') {
          a.text.push_back('\'');
          ++i;
        } else {
          ended = true;
          ++i;
          break;
        }
      }
      if (!ended) {
        *error = "the string of " + position + " of \"" + name + "\" has no closing quote";
        return CallParse::refused;
      }
      if (a.text.size() >= 32767) {
        *error = "the string of " + position + " of \"" + name + "\" is longer than 32766 bytes";
        return CallParse::refused;
      }
    } else if (i < sql.size() && sql[i] == '?') {
      a.kind = CallArg::Kind::marker;
      ++i;
    } else if (i < sql.size() && (isDigit(sql[i]) || ((sql[i] == '-' || sql[i] == '+') &&
                                                      i + 1 < sql.size() && isDigit(sql[i + 1])))) {
      a.kind = CallArg::Kind::integer;
      const bool negative = sql[i] == '-';
      if (!isDigit(sql[i])) ++i;
      int64_t v = 0;
      bool tooLarge = false;
      for (; i < sql.size() && isDigit(sql[i]); ++i) {
        v = v * 10 + (sql[i] - '0');
        if (v > 2147483648LL) tooLarge = true, v = 2147483648LL;
      }
      if (!negative && v > 2147483647LL) tooLarge = true;
      a.number = static_cast<int32_t>(negative ? -v : v);
      // A decimal number: the digits after the point make it a double.
      if (i + 1 < sql.size() && sql[i] == '.' && isDigit(sql[i + 1])) {
        size_t e = i + 1;
        while (e < sql.size() && isDigit(sql[e])) ++e;
        a.kind = CallArg::Kind::real;
        a.real = std::strtod(sql.substr(start, e - start).c_str(), nullptr);
        i = e;
      } else if (tooLarge) {
        *error = position + " of \"" + name + "\", " + shown(sql, start) +
                 ", is outside the range of a 32-bit integer";
        return CallParse::refused;
      }
    } else if (i < sql.size() && isLetter(sql[i])) {
      size_t e = i;
      while (e < sql.size() && (isLetter(sql[e]) || isDigit(sql[e]) || sql[e] == '_')) ++e;
      std::string word = sql.substr(i, e - i);
      for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (word == "NULL") {
        a.kind = CallArg::Kind::null;
        i = e;
      }
    }
    const size_t after = skipSpace(sql, i);
    if (i != start && after >= sql.size()) {
      *error = "the argument list of \"" + name + "\" has no closing parenthesis";
      return CallParse::refused;
    }
    if (i == start || (sql[after] != ',' && sql[after] != ')')) {
      *error = position + " of \"" + name + "\", " + shown(sql, start) +
               ", is not a string literal ('' for a quote), a number, NULL or the output marker ?";
      return CallParse::refused;
    }
    out->args.push_back(std::move(a));
    i = after + 1;
    closed = sql[after] == ')';
  }
  i = skipSpace(sql, i);
  if (i < sql.size()) {
    *error = "text after the argument list of \"" + name + "\": " + shown(sql, i);
    return CallParse::refused;
  }
  return CallParse::ok;
}

bool typeArguments(const CallStatement& call, std::vector<EntryType>* types, std::string* error) {
  types->clear();
  if (call.args.size() > RQLPROC_MAX_VARS) {
    *error = "\"" + call.name + "\" has more than " + std::to_string(RQLPROC_MAX_VARS) +
             " arguments, more than a CALL passes";
    return false;
  }
  const KnownProcedure* known = knownProcedure(call.name);
  if (known && std::strlen(known->args) != call.args.size()) {
    *error = "\"" + call.name + "\" takes " + std::to_string(std::strlen(known->args)) + " argument" +
             (std::strlen(known->args) == 1 ? "" : "s") + ", not " + std::to_string(call.args.size());
    return false;
  }
  for (size_t i = 0; i < call.args.size(); ++i) {
    const CallArg& a = call.args[i];
    if (!known) {
      // A decimal number only where a known procedure reads a double.
      if (a.kind == CallArg::Kind::real) {
        *error = "argument " + std::to_string(i + 1) + " of \"" + call.name +
                 "\" is a decimal number, which only a procedure known to read a double takes";
        return false;
      }
      types->push_back(a.kind == CallArg::Kind::integer ? EntryType{'I', 4} : textEntry(a));
      continue;
    }
    const char letter = known->args[i];
    // What each letter takes besides the output marker and NULL.
    const bool fits =
        a.kind == CallArg::Kind::marker || a.kind == CallArg::Kind::null ||
        ((letter == 'I' || letter == 'H') && a.kind == CallArg::Kind::integer) ||
        (letter == 'D' && (a.kind == CallArg::Kind::integer || a.kind == CallArg::Kind::real)) ||
        (letter == 'S' && a.kind == CallArg::Kind::text);
    if (!fits) {
      const char* wanted = letter == 'I' || letter == 'H' ? "an integer"
                           : letter == 'D'                ? "a number"
                           : letter == 'S'                ? "a string"
                                                          : "an output marker ?";
      *error = "argument " + std::to_string(i + 1) + " of \"" + call.name + "\" is " + wanted;
      return false;
    }
    switch (letter) {
      case 'I':
        types->push_back(EntryType{'I', 4});
        break;
      case 'H':
        if (a.kind == CallArg::Kind::integer && (a.number < -32768 || a.number > 32767)) {
          *error = "argument " + std::to_string(i + 1) + " of \"" + call.name + "\", " +
                   std::to_string(a.number) + ", is outside the range of a 16-bit integer";
          return false;
        }
        types->push_back(EntryType{'H', 2});
        break;
      case 'D':
        types->push_back(EntryType{'D', 8});
        break;
      case 'L':
      case 'B':
        types->push_back(EntryType{letter, kLongOutputLength});
        break;
      default:
        types->push_back(textEntry(a));
    }
  }
  return true;
}

}  // namespace kmx::rql
