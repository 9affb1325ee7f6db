// sqlmsg.cpp: message texts of an SQLCA (sqlaintp) and of an SQLSTATE (sqlogstt): one table of
// SQLCODE texts with &1, &2 ... standing for the SQLCA's message tokens, one table of SQLSTATE
// classes, and the line-width rule both share.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app_int.h"
#include "kmxapi.h"
#include "rqlapp.h"

namespace kmx::rql::app {
namespace {

struct CodeText {
  int32_t code;
  const char* text;
};

// Codes this layer and its callers give; any other shows its first token (the server's reason,
// whole while the thread that got it keeps it: see ServerReason).
const CodeText kCodeTexts[] = {
    {-31, "The bind file \"&1\" cannot be read."},
    {100, "No row was found for the fetch, update or delete, or the result of the query is empty."},
    {-204, "\"&1\" is an undefined name."},
    {-452, "Unable to access the file \"&1\" of a host variable: &2."},
    {-551, "\"&1\" does not have the authority to perform \"&2\" on \"&3\"."},
    {-601, "The object to be created has the name \"&1\" of an existing object."},
    {-803, "A value in the insert or update violates a unique index or constraint."},
    {-804, "The parameters of the request are not valid: &1."},
    {-805, "Package \"&1\" was not found."},
    {-818, "The timestamp of package \"&1\" does not match its bind file."},
    {-822, "The descriptor holds an entry with a value and no data address: &1."},
    {-911, "The unit of work was rolled back because of a deadlock or timeout."},
    {-1013, "The database name or alias \"&1\" cannot be found."},
    {-1024, "A database connection does not exist."},
    {-1031, "The database directory cannot be found."},
    {-1106, "The library or entry of procedure \"&1\" cannot be loaded."},
    {-1131, "Procedure \"&1\" ended abnormally."},
};

struct StateText {
  const char* cls;
  const char* text;
};

const StateText kStateTexts[] = {
    {"00", "Execution was successful."},
    {"01", "A warning was returned."},
    {"02", "No data was found."},
    {"07", "A dynamic SQL error occurred."},
    {"08", "A connection error occurred."},
    {"21", "A cardinality violation occurred."},
    {"22", "A data exception occurred."},
    {"23", "A constraint violation occurred."},
    {"24", "The cursor state is not valid."},
    {"38", "An external function or procedure failed."},
    {"39", "An external function call failed."},
    {"40", "The transaction was rolled back."},
    {"42", "A syntax error or access rule violation occurred."},
    {"51", "The application state is not valid."},
    {"54", "An implementation limit was exceeded."},
    {"55", "The object is not in the required state."},
    {"56", "A miscellaneous SQL or product error occurred."},
    {"57", "A resource is not available or an operator intervened."},
    {"58", "A system error occurred."},
};

// Substitutes &1..&9 with the SQLCA's tokens (separated by the byte 0xFF).
std::string substitute(const char* text, const sqlca* ca) {
  std::vector<std::string> tokens(1);
  const int n = std::max(0, std::min<int>(ca->sqlerrml, SQLCA_ERRMC_MAX));
  for (int i = 0; i < n; ++i) {
    if (static_cast<unsigned char>(ca->sqlerrmc[i]) == 0xFF)
      tokens.emplace_back();
    else
      tokens.back().push_back(ca->sqlerrmc[i]);
  }
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (p[0] == '&' && p[1] >= '1' && p[1] <= '9') {
      const size_t k = static_cast<size_t>(p[1] - '1');
      if (k < tokens.size()) out += tokens[k];
      ++p;
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

// Breaks text at blanks into lines of at most width characters, each ending with '\n'; a word
// longer than a line is cut. width 0: the text unchanged.
std::string wrap(const std::string& text, size_t width) {
  if (width == 0) return text;
  std::string out, line;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = text.find(' ', i);
    if (j == std::string::npos) j = text.size();
    std::string word = text.substr(i, j - i);
    i = j;
    while (!word.empty()) {
      const size_t room = line.empty() ? width : (line.size() + 1 < width ? width - line.size() - 1 : 0);
      if (word.size() <= room) {
        if (!line.empty()) line.push_back(' ');
        line += word;
        word.clear();
      } else if (line.empty()) {
        out += word.substr(0, width) + '\n';
        word.erase(0, width);
      } else {
        out += line + '\n';
        line.clear();
      }
    }
  }
  if (!line.empty()) out += line + '\n';
  return out;
}

int deliver(const std::string& text, char* buffer, short size, short width) {
  const std::string t = wrap(text, static_cast<size_t>(width));
  const size_t cap = static_cast<size_t>(size) - 1;
  const size_t n = std::min(t.size(), cap);
  std::memcpy(buffer, t.data(), n);
  buffer[n] = '\0';
  return t.size() > cap ? -1 : static_cast<int>(n);
}

int checkArgs(char* buffer, short size, short width) {
  if (!buffer) return -6;
  if (size <= 0) return -7;
  if (width < 0) return -4;
  return 0;
}

// kmx::guard's answer for the two text entries: an exception (memory running short) leaves an
// empty text and -1, as a text that did not fit.
auto cutShort(char* buffer, short size) noexcept {
  return [buffer, size](const std::exception*) noexcept {
    if (buffer && size > 0) buffer[0] = '\0';
    return -1;
  };
}

}  // namespace
}  // namespace kmx::rql::app

using namespace kmx::rql::app;

extern "C" RQLAPP_API int sqlaintp(char* buffer, short bufferSize, short lineWidth, sqlca* ca) noexcept {
  return kmx::guard(
      [&]() -> int {
        if (int bad = checkArgs(buffer, bufferSize, lineWidth)) return bad;
        if (!ca || std::memcmp(ca->sqlcaid, "SQLCA", 5) != 0) return -5;
        if (ca->sqlcode == 0) return -2;
        const char* text = nullptr;
        for (const CodeText& c : kCodeTexts)
          if (c.code == ca->sqlcode) text = c.text;
        std::string body = substitute(text ? text : (ca->sqlerrml > 0 ? "&1" : "An error occurred."), ca);
        // A server's reason longer than the SQLCA holds, kept whole by the thread that got it.
        const ServerReason& r = tReason;
        if (!r.reason.empty() && r.sqlcode == ca->sqlcode && r.sqlstate.compare(0, 5, ca->sqlstate, 5) == 0 &&
            r.token == std::string(ca->sqlerrmc, static_cast<size_t>(std::max<int16_t>(
                                                     0, std::min<int16_t>(ca->sqlerrml, SQLCA_ERRMC_MAX)))))
          body = r.reason;
        char head[24];
        const int32_t code = ca->sqlcode;
        std::snprintf(head, sizeof head, "SQL%04ld%c  ",
                      static_cast<long>(code < 0 ? -static_cast<int64_t>(code) : code), code < 0 ? 'N' : 'W');
        std::string state(ca->sqlstate, strnlen(ca->sqlstate, 5));
        return deliver(head + body + "  SQLSTATE=" + state, buffer, bufferSize, lineWidth);
      },
      cutShort(buffer, bufferSize));
}

extern "C" RQLAPP_API int sqlogstt(char* buffer, short bufferSize, short lineWidth, char* sqlstate) noexcept {
  return kmx::guard(
      [&]() -> int {
        if (int bad = checkArgs(buffer, bufferSize, lineWidth)) return bad;
        if (!sqlstate) return -2;
        std::string state(sqlstate, strnlen(sqlstate, 5));
        const char* text = "An error of an unknown class occurred.";
        for (const StateText& s : kStateTexts)
          if (state.compare(0, 2, s.cls) == 0) text = s.text;
        return deliver("SQLSTATE " + state + ": " + text, buffer, bufferSize, lineWidth);
      },
      cutShort(buffer, bufferSize));
}
