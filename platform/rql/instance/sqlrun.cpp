// sqlrun.cpp: rql sql: runs RQL statements through the call-level interface, so that
// users and tests see exactly what the system sees. Results are printed as an aligned
// table; an error is one line with the SQLCODE, SQLSTATE and message.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "profile.h"
#include "rqlcli.h"
#include "tool.h"

namespace kmx::rql {
namespace {

class Session {
 public:
  ~Session() {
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
    if (SQLAllocStmt(dbc_, &stmt_) != SQL_SUCCESS) {
      printErrors(0, dbc_);
      return false;
    }
    std::string t = text;
    SQLRETURN rc =
        SQLExecDirect(stmt_, reinterpret_cast<SQLCHAR*>(t.data()), static_cast<SQLINTEGER>(t.size()));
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
    SQLSMALLINT ncols = 0;
    SQLNumResultCols(stmt_, &ncols);
    if (ncols == 0) {
      std::printf("The SQL command completed successfully.\n\n");
      return true;
    }
    return printTable(ncols);
  }

 private:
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
    return true;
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
};

std::string rtrim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// Reads statements from in: a statement ends with ";" at the end of a line. Lines
// beginning with "--" are comments. Returns the number of failed statements.
int runStream(Session& s, std::istream& in, bool prompt, bool allowQuit) {
  int failed = 0;
  std::string stmt, line;
  if (prompt) std::printf("rql => "), std::fflush(stdout);
  while (std::getline(in, line)) {
    std::string t = rtrim(line);
    if (stmt.empty()) {
      size_t b = t.find_first_not_of(" \t");
      std::string head = b == std::string::npos ? "" : t.substr(b);
      if (allowQuit && (head == "quit" || head == "exit" || head == "quit;" || head == "exit;"))
        return failed;
      if (head.rfind("--", 0) == 0 || head.empty()) {
        if (prompt) std::printf("rql => "), std::fflush(stdout);
        continue;
      }
    }
    bool end = !t.empty() && t.back() == ';';
    if (end) t.pop_back();
    if (!stmt.empty()) stmt += "\n";
    stmt += t;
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
  std::string t = rtrim(statement);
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
