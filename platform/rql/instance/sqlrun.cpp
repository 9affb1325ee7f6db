// sqlrun.cpp: rql sql: runs RQL statements through the call-level interface, so that
// users and tests see exactly what the system sees. Results are printed as an aligned
// table; an error is one line with the SQLCODE, SQLSTATE and message.
//
// A CALL of a procedure by its library name, CALL "LIB!entry"(literals and ? markers), runs
// through the embedded-SQL run-time's procedure CALL (rqlaCall, package TAVOSYS.KMXCALL3) on a
// connection of the calling account to the same database, as one unit of work committed when
// the CALL succeeds; its outputs are printed as one row (call_stmt.cpp types them).
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "call_stmt_int.h"
#include "profile.h"
#include "rqlapp.h"
#include "rqlcli.h"
#include "tool.h"

namespace kmx::rql {
namespace {

// Prints heads and rows as an aligned table followed by the count of rows.
void printGrid(const std::vector<std::string>& heads, const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width;
  for (const std::string& h : heads) width.push_back(h.size());
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size() && i < width.size(); ++i) width[i] = std::max(width[i], r[i].size());
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i) {
      std::string c = cells[i];
      if (i + 1 < cells.size()) c.resize(width[i], ' ');
      out += c;
      if (i + 1 < cells.size()) out += "  ";
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    std::printf("%s\n", out.c_str());
  };
  line(heads);
  std::vector<std::string> dashes;
  for (size_t w : width) dashes.emplace_back(w, '-');
  line(dashes);
  for (const auto& r : rows) line(r);
  std::printf("\n  %zu record(s) selected.\n\n", rows.size());
}

// An SQLCA's error as one line: SQLCODE, SQLSTATE and the message text.
void printSqlca(const sqlca& ca) {
  std::fflush(stdout);
  sqlca copy = ca;
  char text[1024] = {0};
  if (sqlaintp(text, static_cast<short>(sizeof text), 0, &copy) < 0 && text[0] == '\0')
    std::snprintf(text, sizeof text, "SQL%04dN", ca.sqlcode < 0 ? -ca.sqlcode : ca.sqlcode);
  std::fprintf(stderr, "SQLCODE=%d SQLSTATE=%.5s %s\n", ca.sqlcode, ca.sqlstate, text);
}

// What a procedure left in a text entry, shown on one line: up to its NUL, line ends and tabs
// as blanks, blanks at the end dropped.
std::string shownText(const std::vector<char>& buf) {
  std::string s(buf.data(), strnlen(buf.data(), buf.size()));
  for (char& c : s)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A long string output: its 16-bit length, then the characters (a NUL they end with dropped).
std::string shownLong(const std::vector<char>& buf) {
  int16_t n = 0;
  std::memcpy(&n, buf.data(), sizeof n);
  const size_t len = std::min(static_cast<size_t>(n < 0 ? 0 : n), buf.size() - sizeof n);
  return shownText(std::vector<char>(buf.begin() + 2, buf.begin() + 2 + static_cast<std::ptrdiff_t>(len)));
}

// A large object output: its byte count and its first bytes, printable ones as characters,
// the others as \xNN.
std::string shownLob(const std::vector<char>& buf) {
  int32_t n = 0;
  std::memcpy(&n, buf.data(), sizeof n);
  const size_t len = std::min(static_cast<size_t>(n < 0 ? 0 : n), buf.size() - sizeof n);
  std::string out = std::to_string(len) + " bytes";
  if (len > 0) out += ": ";
  for (size_t i = 0; i < std::min<size_t>(len, 16); ++i) {
    const unsigned char c = static_cast<unsigned char>(buf[sizeof n + i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

class Session {
 public:
  ~Session() {
    if (callConnected_) {
      sqlca ca;
      rqlaConnectReset(&ca);
    }
    if (stmt_) SQLFreeStmt(stmt_, SQL_DROP);
    if (connected_) SQLDisconnect(dbc_);
    if (dbc_) SQLFreeConnect(dbc_);
    if (env_) SQLFreeEnv(env_);
  }

  bool open(const std::string& db) {
    if (SQLAllocEnv(&env_) != SQL_SUCCESS || SQLAllocConnect(env_, &dbc_) != SQL_SUCCESS) {
      fail("could not start the call-level interface");
      return false;
    }
    db_ = db;
    std::string name = db;
    if (SQLConnect(dbc_, reinterpret_cast<SQLCHAR*>(name.data()), SQL_NTS, nullptr, 0, nullptr, 0) !=
        SQL_SUCCESS) {
      printErrors(0, dbc_);
      return false;
    }
    connected_ = true;
    return true;
  }

  // Runs one statement and prints its result; false when it failed.
  bool run(const std::string& text) {
    if (stmt_) SQLFreeStmt(stmt_, SQL_DROP);
    stmt_ = 0;
    CallStatement call;
    std::string error;
    switch (parseLibraryCall(text, &call, &error)) {
      case CallParse::refused:
        fail(error);
        return false;
      case CallParse::ok:
        return runCall(call);
      case CallParse::notLibraryCall:
        break;
    }
    if (SQLAllocStmt(dbc_, &stmt_) != SQL_SUCCESS) {
      printErrors(0, dbc_);
      return false;
    }
    // The interface only reads the text (no copy: a statement can be tens of megabytes).
    SQLRETURN rc = SQLExecDirect(stmt_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.data())),
                                 static_cast<SQLINTEGER>(text.size()));
    if (rc == SQL_NO_DATA_FOUND) {
      std::printf(
          "SQL0100W  No row was found for FETCH, UPDATE or DELETE; or the result of a query is an empty "
          "table.  SQLSTATE=02000\n\n");
      return true;
    }
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
      printErrors(stmt_, 0);
      return false;
    }
    if (rc == SQL_SUCCESS_WITH_INFO) printWarnings();
    SQLSMALLINT ncols = 0;
    SQLNumResultCols(stmt_, &ncols);
    if (ncols == 0) {
      std::printf("The SQL command completed successfully.\n\n");
      return true;
    }
    return printTable(ncols);
  }

 private:
  // Runs a CALL of a library procedure: each argument one descriptor entry (a literal its value,
  // a ? or NULL no value), the call in its own unit of work, then one row of the entries of the
  // ? markers and of the literals whose value the procedure returned (indicator >= 0); "-" for
  // an entry it did not return.
  bool runCall(const CallStatement& call) {
    std::vector<EntryType> types;
    std::string error;
    if (!typeArguments(call, &types, &error)) {
      fail(error);
      return false;
    }
    const int n = static_cast<int>(call.args.size());
    // A large object's declared length lives in the twin of a doubled area.
    const bool doubled =
        std::any_of(types.begin(), types.end(), [](const EntryType& t) { return t.kind == 'B'; });
    std::vector<std::max_align_t> area((sqldaSize(n, doubled) + sizeof(std::max_align_t) - 1) /
                                       sizeof(std::max_align_t));
    sqlda* da = reinterpret_cast<sqlda*>(area.data());
    sqldaInit(da, n, doubled);
    da->sqld = static_cast<int16_t>(n);
    std::vector<std::vector<char>> data(static_cast<size_t>(n));
    std::vector<int16_t> ind(static_cast<size_t>(n), SQL_IND_NULL);
    for (int i = 0; i < n; ++i) {
      const CallArg& a = call.args[static_cast<size_t>(i)];
      const EntryType& t = types[static_cast<size_t>(i)];
      std::vector<char>& buf = data[static_cast<size_t>(i)];
      sqlvar& v = da->sqlvar[i];
      size_t bytes = static_cast<size_t>(t.length);
      switch (t.kind) {
        case 'I':
          v.sqltype = SQL_TYP_NULLABLE(SQL_TYP_INTEGER);
          v.sqllen = 4;
          bytes = 4;
          break;
        case 'H':
          v.sqltype = SQL_TYP_NULLABLE(SQL_TYP_SMALL);
          v.sqllen = 2;
          bytes = 2;
          break;
        case 'D':
          v.sqltype = SQL_TYP_NULLABLE(SQL_TYP_FLOAT);
          v.sqllen = 8;
          bytes = 8;
          break;
        case 'L':
          v.sqltype = SQL_TYP_NULLABLE(SQL_TYP_LONG);
          v.sqllen = static_cast<int16_t>(t.length);
          bytes = 2 + static_cast<size_t>(t.length);
          break;
        case 'B':
          v.sqltype = SQL_TYP_NULLABLE(SQL_TYP_BLOB);
          v.sqllen = 0;
          sqldaTwin(da, i)->sqllonglen = t.length;
          sqldaTwin(da, i)->sqldatalen = nullptr;
          bytes = 4 + static_cast<size_t>(t.length);
          break;
        default:
          v.sqltype = SQL_TYP_NULLABLE(SQL_TYP_CSTR);
          v.sqllen = static_cast<int16_t>(t.length);
      }
      buf.assign(bytes, '\0');
      if (a.kind == CallArg::Kind::integer && t.kind == 'I') {
        std::memcpy(buf.data(), &a.number, sizeof a.number);
        ind[static_cast<size_t>(i)] = 0;
      } else if (a.kind == CallArg::Kind::integer && t.kind == 'H') {
        const int16_t small = static_cast<int16_t>(a.number);  // in range: checked by typeArguments
        std::memcpy(buf.data(), &small, sizeof small);
        ind[static_cast<size_t>(i)] = 0;
      } else if ((a.kind == CallArg::Kind::integer || a.kind == CallArg::Kind::real) && t.kind == 'D') {
        const double d = a.kind == CallArg::Kind::real ? a.real : static_cast<double>(a.number);
        std::memcpy(buf.data(), &d, sizeof d);
        ind[static_cast<size_t>(i)] = 0;
      } else if (a.kind == CallArg::Kind::text) {
        std::memcpy(buf.data(), a.text.data(), a.text.size());
        ind[static_cast<size_t>(i)] = 0;
      }
      v.sqldata = buf.data();
      v.sqlind = &ind[static_cast<size_t>(i)];
      v.sqlname.length = 0;
    }

    sqlca ca;
    if (!callConnected_) {
      if (rqlaConnectTo(db_.c_str(), nullptr, nullptr, &ca) != 0) {
        printSqlca(ca);
        return false;
      }
      callConnected_ = true;
    }
    rqlaCall("KMXCALL3", call.name.c_str(), da, &ca);
    sqlca end;
    if (ca.sqlcode < 0) {
      rqlaRollback(&end);
      printSqlca(ca);
      return false;
    }
    if (rqlaCommit(&end) < 0) {
      printSqlca(end);
      return false;
    }

    std::vector<std::string> heads, row;
    for (int i = 0; i < n; ++i) {
      const size_t k = static_cast<size_t>(i);
      if (call.args[k].kind != CallArg::Kind::marker && ind[k] < 0) continue;
      heads.push_back("ARG" + std::to_string(i + 1));
      if (ind[k] < 0) {
        row.emplace_back("-");
      } else if (types[k].kind == 'I') {
        int32_t v = 0;
        std::memcpy(&v, data[k].data(), sizeof v);
        row.push_back(std::to_string(v));
      } else if (types[k].kind == 'H') {
        int16_t v = 0;
        std::memcpy(&v, data[k].data(), sizeof v);
        row.push_back(std::to_string(v));
      } else if (types[k].kind == 'D') {
        double v = 0;
        std::memcpy(&v, data[k].data(), sizeof v);
        char text[32];
        std::snprintf(text, sizeof text, "%.15g", v);
        row.emplace_back(text);
      } else if (types[k].kind == 'L') {
        row.push_back(shownLong(data[k]));
      } else if (types[k].kind == 'B') {
        row.push_back(shownLob(data[k]));
      } else {
        row.push_back(shownText(data[k]));
      }
    }
    if (heads.empty()) {
      std::printf("The SQL command completed successfully.\n\n");
      return true;
    }
    printGrid(heads, {row});
    return true;
  }

  bool printTable(SQLSMALLINT ncols) {
    std::vector<std::string> heads(static_cast<size_t>(ncols));
    std::vector<size_t> width(static_cast<size_t>(ncols));
    for (SQLSMALLINT i = 0; i < ncols; ++i) {
      SQLCHAR name[256];
      SQLSMALLINT len = 0;
      SQLDescribeCol(stmt_, static_cast<SQLUSMALLINT>(i + 1), name, sizeof name, &len, nullptr, nullptr,
                     nullptr, nullptr);
      heads[static_cast<size_t>(i)] = reinterpret_cast<char*>(name);
      width[static_cast<size_t>(i)] = heads[static_cast<size_t>(i)].size();
    }
    std::vector<std::vector<std::string>> rows;
    SQLRETURN rc;
    while ((rc = SQLFetch(stmt_)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
      if (rc == SQL_SUCCESS_WITH_INFO) printWarnings();
      std::vector<std::string> row;
      for (SQLSMALLINT i = 0; i < ncols; ++i) {
        std::string v;
        char buf[4096];
        SQLINTEGER len = 0;
        bool isNull = false;
        SQLRETURN g;
        while ((g = SQLGetData(stmt_, static_cast<SQLUSMALLINT>(i + 1), SQL_C_CHAR, buf, sizeof buf, &len)) ==
                   SQL_SUCCESS ||
               g == SQL_SUCCESS_WITH_INFO) {
          if (len == SQL_NULL_DATA) {
            isNull = true;
            break;
          }
          v += buf;
          if (g == SQL_SUCCESS) break;
        }
        if (g == SQL_ERROR) {
          printErrors(stmt_, 0);
          return false;
        }
        if (isNull) v = "-";
        width[static_cast<size_t>(i)] = std::max(width[static_cast<size_t>(i)], v.size());
        row.push_back(std::move(v));
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQL_NO_DATA_FOUND) {
      printErrors(stmt_, 0);
      return false;
    }
    printGrid(heads, rows);
    return true;
  }

  // The statement's warnings (a routine's 01Hxx, for instance), each its message on a line of
  // its own, as the statement's result follows.
  void printWarnings() {
    SQLCHAR state[6];
    SQLINTEGER native = 0;
    SQLCHAR msg[SQL_MAX_MESSAGE_LENGTH + 1];
    SQLSMALLINT len = 0;
    while (SQLError(env_, 0, stmt_, state, &native, msg, sizeof msg, &len) == SQL_SUCCESS)
      std::printf("%s\n\n", reinterpret_cast<char*>(msg));
  }

  void printErrors(SQLHSTMT stmt, SQLHDBC dbc) {
    std::fflush(stdout);
    SQLCHAR state[6];
    SQLINTEGER native = 0;
    SQLCHAR msg[SQL_MAX_MESSAGE_LENGTH + 1];
    SQLSMALLINT len = 0;
    bool any = false;
    while (SQLError(env_, dbc, stmt, state, &native, msg, sizeof msg, &len) == SQL_SUCCESS) {
      std::fprintf(stderr, "SQLCODE=%d SQLSTATE=%s %s\n", native, reinterpret_cast<char*>(state),
                   reinterpret_cast<char*>(msg));
      any = true;
    }
    if (!any) std::fprintf(stderr, "rql: the statement failed without a message\n");
  }

  SQLHENV env_ = 0;
  SQLHDBC dbc_ = 0;
  SQLHSTMT stmt_ = 0;
  bool connected_ = false;
  std::string db_;
  bool callConnected_ = false;  // the run-time's connection of this thread, for CALLs
};

void rtrim(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// Reads statements from in: a statement ends with ";" at the end of a line. Lines
// beginning with "--" are comments. Returns the number of failed statements.
int runStream(Session& s, std::istream& in, bool prompt, bool allowQuit) {
  int failed = 0;
  std::string stmt, line;
  if (prompt) std::printf("rql => "), std::fflush(stdout);
  while (std::getline(in, line)) {
    // The line is moved, not copied, into the statement: a statement of one line can be tens
    // of megabytes.
    std::string t = std::move(line);
    line = std::string();
    rtrim(t);
    if (stmt.empty()) {
      size_t b = t.find_first_not_of(" \t");
      const std::string_view head =
          b == std::string::npos ? std::string_view() : std::string_view(t).substr(b);
      if (allowQuit && (head == "quit" || head == "exit" || head == "quit;" || head == "exit;"))
        return failed;
      if (head.rfind("--", 0) == 0 || head.empty()) {
        if (prompt) std::printf("rql => "), std::fflush(stdout);
        continue;
      }
    }
    bool end = !t.empty() && t.back() == ';';
    if (end) t.pop_back();
    if (stmt.empty()) {
      stmt = std::move(t);
    } else {
      stmt += "\n";
      stmt += t;
    }
    if (end) {
      if (!blank(stmt) && !s.run(stmt)) ++failed;
      stmt.clear();
    }
    if (prompt) std::printf(stmt.empty() ? "rql => " : "rql (cont.) => "), std::fflush(stdout);
  }
  if (!blank(stmt) && !s.run(stmt)) ++failed;
  return failed;
}

}  // namespace

int sqlArgument(const std::string& db, const std::string& statement) {
  Session s;
  if (!s.open(db)) return 1;
  std::string t = statement;
  rtrim(t);
  if (!t.empty() && t.back() == ';') t.pop_back();
  return s.run(t) ? 0 : 1;
}

int sqlFile(const std::string& db, const std::string& file) {
  std::ifstream in(file);
  if (!in) {
    fail("could not open \"" + file + "\"");
    return 1;
  }
  Session s;
  if (!s.open(db)) return 1;
  return runStream(s, in, false, false) == 0 ? 0 : 1;
}

int sqlPrompt(const std::string& db) {
  Session s;
  if (!s.open(db)) return 1;
  return runStream(s, std::cin, isatty(0) != 0, true) == 0 ? 0 : 1;
}

}  // namespace kmx::rql
